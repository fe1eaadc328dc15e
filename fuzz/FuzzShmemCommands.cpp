// The meter link's shared-memory command ring, read by both builds on whatever a local client
// could write into it: any read index, any slot length, any text, any number of posts.
//
// One transport of each build is opened once, on ports of this process's own (names no meter
// uses), and its control block is mapped a second time as a client maps it; the objects' names
// are removed as soon as both sides hold them. The input is a
// selector, a post count and the client-written part of the control block (the read index and
// the 16 command slots). Each input writes that part, posts the command semaphore, and lets the
// chosen build take commands until the semaphore has no count left:
//   - the plug-in's command thread: popCommand, then the text as the message thread gets it
//     (a JUCE string from UTF-8) and the shared-memory command table;
//   - the capture build's reader thread: readCommand into its 512-byte buffer (or one of any
//     capacity), then its UTF-8 check and the capture application's command table.
// The slot and index rules are checked against the bytes written; JUCE assertions fail the run.
#include "capture/engine/CaptureEngine.h"
#include "fuzz/FuzzSupport.h"
#include "link/ControlMessages.h"
#include "link/ShmemTransport.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <unistd.h>

using namespace zv::link;

namespace
{
/** The client's part of the control block: read index, its padding and the command slots. */
constexpr size_t kClientPart = shm::commandSlotOffset (shm::commandSlots);
constexpr int kMaxPosts = 20;

struct Side
{
    std::unique_ptr<ShmemTransport> transport;
    uint8_t* client = nullptr;   // the control block as the client maps it
    sem_t* commandPost = SEM_FAILED;
};

Side plugin, capture;

void openSide (Side& side, ShmemTransport::Build build, int port)
{
    side.transport = std::make_unique<ShmemTransport> (build);
    ZV_FUZZ_CHECK (side.transport->open (port));
    const auto& names = side.transport->names();
    const int fd = ::shm_open (names.ctrl.c_str(), O_RDWR, 0);
    ZV_FUZZ_CHECK (fd >= 0);
    void* mapped = ::mmap (nullptr, shm::ctrlBlockSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close (fd);
    ZV_FUZZ_CHECK (mapped != MAP_FAILED);
    side.client = static_cast<uint8_t*> (mapped);
    side.commandPost = ::sem_open (names.cmd.c_str(), 0);
    ZV_FUZZ_CHECK (side.commandPost != SEM_FAILED);

    // Both sides hold what they use: the names go at once, so that no run, however it ends,
    // leaves objects behind.
    ::shm_unlink (names.data.c_str());
    ::shm_unlink (names.ctrl.c_str());
    ::sem_unlink (names.sig.c_str());
    ::sem_unlink (names.cmd.c_str());
    ::sem_unlink (names.ack.c_str());
}

/** What the meter must take from the slot at the read index: the text up to the first NUL of
    a length of 1..510 when it is UTF-8 (by the capture engine's own check), nothing else. */
std::string expectedText (const uint8_t* slot, bool& usable)
{
    const auto length = shm::readBigEndian16 (slot);
    usable = length >= 1 && length <= shm::maxTextLength;
    if (! usable)
        return {};
    const auto* text = reinterpret_cast<const char*> (slot + 2);
    std::string taken (text, static_cast<size_t> (std::find (text, text + length, '\0') - text));
    usable = zv::capture::isValidUtf8 (taken.data(), taken.size());
    return usable ? taken : std::string();
}

/** One look at the ring as the given build takes it. Returns false when the semaphore had no
    count (nothing taken). */
bool takeOne (Side& side, bool captureBuild, char* buffer, size_t capacity)
{
    const uint8_t* ctrl = side.client;
    const int r = shm::loadIndex (ctrl + shm::commandReadIndexOffset) & (shm::commandSlots - 1);
    const uint8_t* slot = ctrl + shm::commandSlotOffset (r);
    bool usable = false;
    const std::string expected = expectedText (slot, usable);
    const uint16_t indexBefore = shm::loadIndex (ctrl + shm::commandReadIndexOffset);

    bool taken = false;
    std::string text;
    if (! captureBuild)
    {
        const auto read = side.transport->popCommand (text);
        taken = read != ShmemTransport::CommandRead::none;
        if (taken)
        {
            ZV_FUZZ_CHECK ((read == ShmemTransport::CommandRead::command) == (usable && ! expected.empty()));
            if (read == ShmemTransport::CommandRead::command)
            {
                ZV_FUZZ_CHECK (text == expected);
                // The message thread's side: the text as a JUCE string, then the command table.
                const auto command = juce::String::fromUTF8 (text.data(), static_cast<int> (text.size()));
                const auto request = parseShmemCommand (command.toStdString());
                ZV_FUZZ_CHECK (request.label.size() <= text.size());
            }
        }
    }
    else
    {
        const bool got = side.transport->readCommand (buffer, capacity);
        if (capacity < 1)
        {
            ZV_FUZZ_CHECK (! got);
            return false;   // nothing taken: the semaphore keeps its count
        }
        // Whether the semaphore had a count shows in the read index.
        taken = shm::loadIndex (ctrl + shm::commandReadIndexOffset) != indexBefore;
        ZV_FUZZ_CHECK (got == (taken && usable && ! expected.empty()));
        if (got)
        {
            text.assign (buffer);
            ZV_FUZZ_CHECK (text == expected.substr (0, capacity - 1));
            // The reader thread's side: only non-empty UTF-8 text goes on to the command table
            // (a cut may have split a character).
            if (! text.empty() && zv::capture::isValidUtf8 (text.data(), text.size()))
                (void) parseCaptureControl (text);
        }
    }

    if (! taken)
    {
        ZV_FUZZ_CHECK (shm::loadIndex (ctrl + shm::commandReadIndexOffset) == indexBefore);
        return false;
    }
    // Taken or skipped, the slot is cleared and passed.
    ZV_FUZZ_CHECK (shm::readBigEndian16 (slot) == 0);
    ZV_FUZZ_CHECK (shm::loadIndex (ctrl + shm::commandReadIndexOffset) == ((r + 1) & (shm::commandSlots - 1)));
    return true;
}
} // namespace

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    zv::fuzz::failOnJuceAssertions();
    // Port numbers no meter claims, so no running meter's objects are met or removed.
    const int base = 2000000 + 2 * (static_cast<int> (::getpid()) % 1000000);
    openSide (plugin, ShmemTransport::Build::plugin, base);
    openSide (capture, ShmemTransport::Build::capture, base + 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    zv::fuzz::Input in (data, size);
    const uint8_t selector = in.byte();
    const bool captureBuild = (selector & 1) != 0;
    // The capture engine reads into 512 bytes; other capacities try the cut.
    const size_t capacity = (selector & 2) != 0 ? in.byte() : 512;
    const int posts = in.byte() % (kMaxPosts + 1);

    Side& side = captureBuild ? capture : plugin;
    while (::sem_trywait (side.commandPost) == 0) {}
    for (size_t i = 0; i < kClientPart; ++i)
        side.client[i] = in.byte();
    for (int i = 0; i < posts; ++i)
        ZV_FUZZ_CHECK (::sem_post (side.commandPost) == 0);

    // The buffer of exactly its capacity: a write past it shows.
    auto* buffer = static_cast<char*> (std::malloc (std::max<size_t> (capacity, 1)));
    int taken = 0;
    while (takeOne (side, captureBuild, buffer, capacity))
        ++taken;
    ZV_FUZZ_CHECK (taken == (captureBuild && capacity < 1 ? 0 : posts));
    std::free (buffer);
    return 0;
}
