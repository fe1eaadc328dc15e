// The shared-memory transport against the system's real objects (/dev/shm): names, sizes and
// modes, stale objects, the rings' rules, and which objects a transport removes. The ports used
// here are far from the announce ports, so a meter of a test running beside these is not met.
#include "link/ShmemTransport.h"

#include "ShmemClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace zv::link
{
namespace
{
// What stat tells about one object. The defaults stand for an absent one, with size -1 to differ
// from an existing empty object. The inode tells a recreated object from an earlier one of the
// same name.
struct ObjectInfo
{
    bool exists = false;
    long long size = -1;
    unsigned mode = 0;
    unsigned long long inode = 0;
};

ObjectInfo statPath (const std::string& path)
{
    struct stat info {};
    // Any stat failure counts as absent, not just a missing path.
    if (::stat (path.c_str(), &info) != 0)
        return {};
    // The mask drops the file type bits, so the mode compares directly with 0600.
    return { true, static_cast<long long> (info.st_size), static_cast<unsigned> (info.st_mode & 07777),
             static_cast<unsigned long long> (info.st_ino) };
}

// Block names carry their own leading slash; semaphore names have none and appear on disk behind
// the "sem." prefix.
ObjectInfo block (const std::string& name) { return statPath ("/dev/shm" + name); }
ObjectInfo semaphore (const std::string& name) { return statPath ("/dev/shm/sem." + name); }

// The order is fixed, because the stale-object test compares two of these lists index by index.
std::vector<ObjectInfo> allObjects (int port)
{
    const auto n = shm::Names::forPort (port);
    return { block (n.data), block (n.ctrl), semaphore (n.sig), semaphore (n.cmd), semaphore (n.ack) };
}

// Gives 5 for a complete set and 0 when nothing is left. Whatever holds a name counts, even a
// directory.
int existing (int port)
{
    int count = 0;
    for (const auto& o : allObjects (port))
        count += o.exists ? 1 : 0;
    return count;
}

/** Leaves no object of a port behind, whatever a test did. */
struct PortCleaner
{
    // Cleans at the start too, so leftovers of an aborted run cannot affect the test. Declare it
    // before the transport: it is then destroyed after it.
    explicit PortCleaner (int p) : port (p) { clean(); }
    ~PortCleaner() { clean(); }
    void clean() const
    {
        // Results are ignored because names are usually gone already. The rmdir below is for the
        // directory one test plants under a semaphore's name, which sem_unlink cannot remove.
        const auto n = shm::Names::forPort (port);
        ::shm_unlink (n.data.c_str());
        ::shm_unlink (n.ctrl.c_str());
        for (const auto* s : { &n.sig, &n.cmd, &n.ack })
        {
            ::sem_unlink (s->c_str());
            ::rmdir (("/dev/shm/sem." + *s).c_str());
        }
    }
    int port;
};

TEST (ShmemTransport, ObjectsHaveTheirNamesSizesAndModeWhateverTheUmask)
{
    PortCleaner cleaner (47001);
    // A mode of 0600 passed at creation would come out as 0600 & ~0277 = 0400, so the 0600
    // expected below has to be set explicitly. The umask belongs to the whole process, hence it is
    // restored before any assertion can leave the test.
    const auto previous = ::umask (0277); // would take the owner's write permission
    std::vector<std::string> lines;
    ShmemTransport transport (ShmemTransport::Build::plugin, [&] (std::string_view l) { lines.emplace_back (l); });
    const bool opened = transport.open (47001);
    ::umask (previous);
    ASSERT_TRUE (opened);
    EXPECT_TRUE (transport.isActive());

    const auto names = shm::Names::forPort (47001);
    EXPECT_EQ (names.data, "/zelvorin_data_47001");
    EXPECT_EQ (names.ctrl, "/zelvorin_ctrl_47001");
    EXPECT_EQ (names.sig, "zelvorin_sig_47001");
    EXPECT_EQ (names.cmd, "zelvorin_cmd_47001");
    EXPECT_EQ (names.ack, "zelvorin_ack_47001");
    EXPECT_EQ (block (names.data).size, 78400);
    EXPECT_EQ (block (names.ctrl).size, 16448);
    for (const auto& object : allObjects (47001))
    {
        EXPECT_TRUE (object.exists);
        EXPECT_EQ (object.mode, 0600u);
    }
    EXPECT_NE (std::find (lines.begin(), lines.end(), "ShmemTransport: open on port 47001"), lines.end());

    transport.setInfo ("Halvexon", 47001, 6, 2);
    // The client opens the port by itself, so the trailer is checked as another process would read
    // it.
    probe::ShmemClient client;
    std::string error;
    ASSERT_TRUE (client.open (47001, error)) << error;
    EXPECT_EQ (client.trailerName(), "Halvexon");
    EXPECT_EQ (client.trailerPort(), 47001);
    EXPECT_EQ (client.trailerLayout(), 6);
    EXPECT_EQ (client.trailerProfile(), 2);

    client.close();
    transport.close();
    EXPECT_EQ (existing (47001), 0);
    transport.close(); // idempotent
}

TEST (ShmemTransport, StaleObjectsAreReplacedAndEachTransportRemovesOnlyItsOwn)
{
    PortCleaner cleaner (47002);
    const auto names = shm::Names::forPort (47002);

    // Left by a crashed process: a data block of the wrong size and a semaphore.
    const int fd = ::shm_open (names.data.c_str(), O_CREAT | O_RDWR, 0644);
    ASSERT_GE (fd, 0);
    ASSERT_EQ (::ftruncate (fd, 100), 0);
    ::close (fd);
    // The count of 5 and the mode 0644 would survive a plain reopen: sem_open ignores both
    // arguments when the name already exists.
    sem_t* stale = ::sem_open (names.sig.c_str(), O_CREAT, 0644, 5u);
    ASSERT_NE (stale, SEM_FAILED);
    ::sem_close (stale);

    ShmemTransport first (ShmemTransport::Build::capture);
    ASSERT_TRUE (first.open (47002));
    EXPECT_EQ (block (names.data).size, 78400);
    EXPECT_EQ (block (names.data).mode, 0600u);
    const auto firstObjects = allObjects (47002);

    // Another transport takes the names (the first's objects are removed as stale) ...
    ShmemTransport second (ShmemTransport::Build::capture);
    ASSERT_TRUE (second.open (47002));
    const auto secondObjects = allObjects (47002);
    // Names are equal in both sets, so only the inode shows that an object was recreated.
    for (size_t i = 0; i < secondObjects.size(); ++i)
        EXPECT_NE (secondObjects[i].inode, firstObjects[i].inode) << i;

    // ... and the first, closing, leaves the second's alone.
    first.close();
    // Removing by name alone would give 0 here, since both transports use the same five names.
    EXPECT_EQ (existing (47002), 5);
    second.close();
    EXPECT_EQ (existing (47002), 0);
}

TEST (ShmemTransport, TwoPortsKeepTheirObjectsApart)
{
    PortCleaner a (47003), b (47004);
    // Held by pointer so that reset() tests removal by the destructor, without a call to close().
    auto first = std::make_unique<ShmemTransport>();
    auto second = std::make_unique<ShmemTransport>();
    ASSERT_TRUE (first->open (47003));
    ASSERT_TRUE (second->open (47004));
    EXPECT_EQ (existing (47003), 5);
    EXPECT_EQ (existing (47004), 5);
    first.reset();
    EXPECT_EQ (existing (47003), 0);
    EXPECT_EQ (existing (47004), 5);
    second.reset();
    EXPECT_EQ (existing (47004), 0);
}

TEST (ShmemTransport, ASemaphoreThatCannotBeCreatedLeavesNoTransportAndNoObjects)
{
    PortCleaner cleaner (47005);
    const auto names = shm::Names::forPort (47005);
    // Something that is not a semaphore and cannot be removed as one holds the name.
    ASSERT_EQ (::mkdir (("/dev/shm/sem." + names.sig).c_str(), 0700), 0);

    std::vector<std::string> lines;
    ShmemTransport transport (ShmemTransport::Build::plugin, [&] (std::string_view l) { lines.emplace_back (l); });
    EXPECT_FALSE (transport.open (47005));
    EXPECT_FALSE (transport.isActive());
    bool logged = false;
    // Only the start of the line is compared, as the errno value after it depends on the system.
    for (const auto& line : lines)
        logged = logged || line.rfind ("ShmemTransport: sigSem failed (errno ", 0) == 0;
    EXPECT_TRUE (logged);
    // The blocks must be gone although the failure came from a semaphore. They are checked singly
    // because existing() would count the planted directory.
    EXPECT_FALSE (block (names.data).exists);
    EXPECT_FALSE (block (names.ctrl).exists);
}

TEST (ShmemTransport, DataRingOverwritesUnreadSlotsAndCutsLongPackets)
{
    PortCleaner cleaner (47006);
    ShmemTransport transport (ShmemTransport::Build::capture);
    ASSERT_TRUE (transport.open (47006));
    const auto* data = transport.dataBlockAddress();

    for (int i = 0; i < 70; ++i)
    {
        // The counter is the packet's second byte. Behind the slot's two length bytes it lands at
        // offset 3, which the checks below read.
        const uint8_t packet[3] = { 0xE1, static_cast<uint8_t> (i), 0x55 };
        transport.writeFrame (packet, sizeof (packet));
    }
    // The ring has 64 slots: 70 - 64 = 6, so packets 64 to 69 replaced packets 0 to 5 and slot 6
    // still holds packet 6.
    EXPECT_EQ (transport.dataWriteIndex(), 6);
    EXPECT_EQ (data[shm::dataSlotOffset (0) + 3], 64); // packet 64 in slot 0
    EXPECT_EQ (data[shm::dataSlotOffset (5) + 3], 69);
    EXPECT_EQ (data[shm::dataSlotOffset (6) + 3], 6);  // the oldest still held
    EXPECT_EQ (shm::readBigEndian16 (data + shm::dataSlotOffset (6)), 3);

    const std::vector<uint8_t> longPacket (1300, 0x42);
    transport.writeFrame (longPacket.data(), longPacket.size());
    // The long packet went to slot 6, the next in turn. The stored length is the one after the
    // cut, not 1300.
    EXPECT_EQ (shm::readBigEndian16 (data + shm::dataSlotOffset (6)), 1220);
    // The writer passed a reader that never read, without waiting for it or moving its index.
    EXPECT_EQ (transport.dataReadIndex(), 0); // the meter never moves the reader's index
}

TEST (ShmemTransport, CommandsAreTakenInOrderAndBadSlotsAreSkipped)
{
    PortCleaner cleaner (47007);
    ShmemTransport transport (ShmemTransport::Build::plugin);
    ASSERT_TRUE (transport.open (47007));
    probe::ShmemClient client;
    std::string error, text;
    ASSERT_TRUE (client.open (47007, error)) << error;

    EXPECT_EQ (transport.popCommand (text), ShmemTransport::CommandRead::none);

    // Slot, length and bytes are given separately, so a slot can claim a length the transport must
    // refuse.
    client.writeCommandSlot (0, 0, "");                   // length 0
    client.writeCommandSlot (1, 600, std::string (600, 'x')); // above 510
    client.writeCommandSlot (2, 21, R"({"type":"leq_mode"}xx)");
    // A bad slot uses up one call and does not lead on to the next command, so a caller has to
    // continue past "skipped" and stop at "none".
    EXPECT_EQ (transport.popCommand (text), ShmemTransport::CommandRead::skipped);
    EXPECT_EQ (transport.popCommand (text), ShmemTransport::CommandRead::skipped);
    EXPECT_EQ (transport.popCommand (text), ShmemTransport::CommandRead::command);
    // The trailing "xx" is kept: 19 bytes of JSON plus 2 make the stated 21. The transport does
    // not check the JSON.
    EXPECT_EQ (text, R"({"type":"leq_mode"}xx)");
    const auto* ctrl = transport.ctrlBlockAddress();
    for (int slot = 0; slot < 3; ++slot)
        EXPECT_EQ (shm::readBigEndian16 (ctrl + shm::commandSlotOffset (slot)), 0) << "cleared after reading";
    // The read index counts skipped slots as well: two bad and one good make 3.
    EXPECT_EQ (shm::loadIndex (ctrl), 3);

    // The capture build's reader: cut to the buffer, terminated.
    client.writeCommandSlot (3, 10, "0123456789");
    // Five bytes hold four characters and the terminator.
    char small[5] {};
    EXPECT_TRUE (transport.readCommand (small, sizeof (small)));
    EXPECT_STREQ (small, "0123");

    // Acknowledgements: cut to 510 bytes, the index wraps at 16, one post each.
    transport.pushAck (std::string (600, 'a'));
    EXPECT_EQ (shm::readBigEndian16 (ctrl + shm::ackSlotOffset (0)), 510);
    for (int i = 1; i < 17; ++i)
        transport.pushAck ("{\"i\":" + std::to_string (i) + "}");
    // The 17th acknowledgement is {"i":16}, 8 bytes long, and replaces the 510 bytes in slot 0.
    // The write index is then 17 mod 16 = 1.
    EXPECT_EQ (shm::readBigEndian16 (ctrl + shm::ackSlotOffset (0)), 8); // slot 0 rewritten by the 17th
    EXPECT_EQ (shm::loadIndex (ctrl + shm::ackWriteIndexOffset), 1);
    // Posts are counted apart from slots, so the overwritten acknowledgement still has its post.
    EXPECT_EQ (client.takeAckPosts(), 17);
}

TEST (ShmemTransport, CommandTextThatIsNotUtf8IsSkippedByBothBuilds)
{
    // Each slot: bytes that are not UTF-8 somewhere in a command; then a command with two-,
    // three- and four-byte characters, which is taken whole.
    const std::vector<std::string> bad {
        "{\"type\":\"leq\"}\x80",              // lone continuation byte
        "{\"label\":\"\xc3\"}",                // lead byte without its continuation
        "{\"type\":\"leq\"}\xe2\x82",          // sequence cut by the end of the text
        "{\"label\":\"\xc0\xaf\"}",            // overlong '/'
        "{\"label\":\"\xed\xa0\x80\"}",        // surrogate U+D800
        "{\"label\":\"\xf4\x90\x80\x80\"}",    // past U+10FFFF
        "{\"label\":\"\xf8\x88\x80\x80\x80\"}",// five-byte form
        "\xff{\"type\":\"loudness_reset\"}",
    };
    const std::string good = "{\"type\":\"histo_target\",\"label\":\"Caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xa7\"}";

    for (const auto build : { ShmemTransport::Build::plugin, ShmemTransport::Build::capture })
    {
        SCOPED_TRACE (build == ShmemTransport::Build::plugin ? "plugin" : "capture");
        // Cleaner and transport end with each pass, so the second build reuses the port with new
        // objects and indices from 0.
        PortCleaner cleaner (47009);
        ShmemTransport transport (build);
        ASSERT_TRUE (transport.open (47009));
        probe::ShmemClient client;
        std::string error, text;
        ASSERT_TRUE (client.open (47009, error)) << error;

        // All commands are queued before the first read, so a rejected one must not disturb those
        // behind it.
        for (const auto& command : bad)
            client.sendCommand (command);
        client.sendCommand (good);
        for (size_t i = 0; i < bad.size(); ++i)
        {
            SCOPED_TRACE (i);
            if (build == ShmemTransport::Build::plugin)
            {
                EXPECT_EQ (transport.popCommand (text), ShmemTransport::CommandRead::skipped);
                EXPECT_EQ (text, "");
            }
            else
            {
                char buffer[512];
                // False alone could also mean an empty ring. The cleared length below and the
                // final index show that the slot was really consumed.
                EXPECT_FALSE (transport.readCommand (buffer, sizeof (buffer)));
            }
            EXPECT_EQ (shm::readBigEndian16 (transport.ctrlBlockAddress() + shm::commandSlotOffset (static_cast<int> (i))), 0);
        }
        // popCommand works for the capture build too and continues from where readCommand stopped.
        EXPECT_EQ (transport.popCommand (text), ShmemTransport::CommandRead::command);
        EXPECT_EQ (text, good);
        // Eight bad commands and one good one move the index to 9.
        EXPECT_EQ (shm::loadIndex (transport.ctrlBlockAddress()), bad.size() + 1);
    }
}

TEST (ShmemTransport, CaptureBuildReportsNothingAndWritesItsOwnTrailer)
{
    PortCleaner cleaner (47008);
    int lines = 0;
    // The callback is given only to prove that this build leaves it uncalled; the plugin build
    // logs its opening through the same parameter.
    ShmemTransport transport (ShmemTransport::Build::capture, [&] (std::string_view) { ++lines; });
    ASSERT_TRUE (transport.open (47008));
    transport.setCaptureInfo (47008, 0);
    probe::ShmemClient client;
    std::string error;
    ASSERT_TRUE (client.open (47008, error)) << error;
    EXPECT_EQ (client.trailerName(), "ZelvorinCapture");
    // A layout argument of 0 is stored as 2, while 12 below is stored as given.
    EXPECT_EQ (client.trailerLayout(), 2);
    EXPECT_EQ (client.trailerProfile(), 0);
    transport.setCaptureInfo (47008, 12);
    // The open client sees the new value without reopening.
    EXPECT_EQ (client.trailerLayout(), 12);
    EXPECT_EQ (lines, 0);
}
} // namespace
} // namespace zv::link
