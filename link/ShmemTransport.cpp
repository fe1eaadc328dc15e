/*
 * Runs the meter's end of a shared-memory link: two mapped blocks and three named semaphores, all
 * named after a port. open() creates them and raises the active flag, which the write, signal and
 * command calls test first. Frames go into a ring in the data block and are announced separately
 * by signalData(), while acknowledgements and commands use two rings in the ctrl block, each with
 * its own semaphore. close() lowers the flag, releases the mappings and handles, and unlinks the
 * names recorded as this transport's own.
 */
#include "link/ShmemTransport.h"
#include "link/Utf8.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

static_assert (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the blocks' indices are little-endian u16 stored natively");

namespace zv::link
{
namespace shm
{
// Port 5000 gives "/zelvorin_data_5000" and "zelvorin_sig_5000". The block names carry a leading
// slash and the semaphore names do not, which blockPath and semaphorePath take into account.
Names Names::forPort (int port)
{
    const auto n = std::to_string (port);
    return { "/zelvorin_data_" + n, "/zelvorin_ctrl_" + n, "zelvorin_sig_" + n, "zelvorin_cmd_" + n, "zelvorin_ack_" + n };
}

// Slot lengths are stored high byte first, unlike the ring indices, which are native u16. Bytes
// 0x01 0x2C read as 300.
uint16_t readBigEndian16 (const uint8_t* p) noexcept
{
    return static_cast<uint16_t> ((p[0] << 8) | p[1]);
}

void writeBigEndian16 (uint8_t* p, uint16_t v) noexcept
{
    p[0] = static_cast<uint8_t> (v >> 8);
    p[1] = static_cast<uint8_t> (v & 0xff);
}

// Acquire pairs with the release in storeIndex: whoever sees a new index also sees the slot bytes
// written before it. The address must be aligned for a 16-bit access.
uint16_t loadIndex (const uint8_t* p) noexcept
{
    return __atomic_load_n (reinterpret_cast<const uint16_t*> (p), __ATOMIC_ACQUIRE);
}

// Call this after the slot is filled, since the release order covers only writes made earlier.
void storeIndex (uint8_t* p, uint16_t v) noexcept
{
    __atomic_store_n (reinterpret_cast<uint16_t*> (p), v, __ATOMIC_RELEASE);
}
} // namespace shm

namespace
{
/** True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past
    U+10FFFF): a command is text, and its readers take it as such. */
bool isWellFormedUtf8 (const char* text, size_t size) noexcept
{
    return link::isWellFormedUtf8 (text, size);
}

#if defined(__linux__)
/** Where the system keeps a shared-memory object or a named semaphore as a file. */
std::string blockPath (const std::string& name)
{
    // The name brings its own slash, so plain joining gives a path such as
    // /dev/shm/zelvorin_data_5000.
    return "/dev/shm" + name;
}

std::string semaphorePath (const std::string& name)
{
    // The C library stores a named semaphore under a "sem." prefix and without the leading slash,
    // so one is dropped if present.
    return "/dev/shm/sem." + (name.empty() || name[0] != '/' ? name : name.substr (1));
}
#endif
} // namespace

ShmemTransport::ShmemTransport (Build buildToUse, LogCallback callback)
    : build (buildToUse), logCallback (std::move (callback))
{
}

ShmemTransport::~ShmemTransport()
{
    close();
}

void ShmemTransport::log (const std::string& line) const
{
    // Lines are dropped for any build other than plugin, even when a callback was given.
    if (build == Build::plugin && logCallback)
        logCallback (line);
}

bool ShmemTransport::createBlock (const std::string& name, size_t size, uint8_t*& address)
{
    // The identity is discarded, so a block made through this call is not recorded for
    // removeOwnObjects.
    Identity identity;
    return mapNewBlock (name, size, address, identity);
}

// Creates, sizes, maps and zeroes one block. On failure the address is null, lastErrno holds the
// cause and the new object is unlinked again; on success the caller owns the mapping.
bool ShmemTransport::mapNewBlock (const std::string& name, size_t size, uint8_t*& address, Identity& identity)
{
    address = nullptr;

    // Exclusive: a stale object was removed just before, so an object of this name that
    // exists now was put there by somebody else, and is not used.
    const int fd = ::shm_open (name.c_str(), O_CREAT | O_EXCL | O_RDWR, S_IRUSR | S_IWUSR);
    if (fd < 0)
    {
        // Saved at once, because logging and the clean-up calls may change errno.
        lastErrno = errno;
        log ("ShmemTransport: shm_open failed: " + name);
        return false;
    }

    // Owner read and write only, whatever the process's umask took away or left.
    ::fchmod (fd, S_IRUSR | S_IWUSR);

    // A new object has length zero, and touching mapped pages beyond its end would raise a bus
    // error, so the size is set before mapping.
    if (::ftruncate (fd, static_cast<off_t> (size)) != 0)
    {
        lastErrno = errno;
        log ("ShmemTransport: ftruncate failed: " + name);
        ::close (fd);
        ::shm_unlink (name.c_str());
        return false;
    }

    void* mapped = ::mmap (nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED)
    {
        lastErrno = errno;
        log ("ShmemTransport: mmap failed: " + name);
        ::close (fd);
        ::shm_unlink (name.c_str());
        return false;
    }

    struct stat info {};
    // Device and inode identify this very object later, when its name may already belong to
    // another. If the call fails, the identity is not recorded and close() leaves the name in
    // place.
    if (::fstat (fd, &info) == 0)
    {
        identity = { static_cast<unsigned long long> (info.st_dev), static_cast<unsigned long long> (info.st_ino), true };
    }
    ::close (fd);

    // The mapping outlives the descriptor, so closing that above does not affect it.
    address = static_cast<uint8_t*> (mapped);
    std::memset (address, 0, size);
    return true;
}

sem_t* ShmemTransport::createSemaphore (const std::string& name, Identity& identity)
{
    // The count starts at 0, so a waiter blocks until the first post. As with the blocks, an
    // existing name makes the call fail.
    sem_t* semaphore = ::sem_open (name.c_str(), O_CREAT | O_EXCL, S_IRUSR | S_IWUSR, 0u);
    if (semaphore == SEM_FAILED)
    {
        lastErrno = errno;
        return SEM_FAILED;
    }
#if defined(__linux__)
    // sem_open returns no file descriptor, so mode and identity are handled through the path. The
    // chmod sets the mode regardless of the umask.
    const auto path = semaphorePath (name);
    ::chmod (path.c_str(), S_IRUSR | S_IWUSR);
    struct stat info {};
    if (::stat (path.c_str(), &info) == 0)
        identity = { static_cast<unsigned long long> (info.st_dev), static_cast<unsigned long long> (info.st_ino), true };
#else
    (void) identity;
#endif
    return semaphore;
}

bool ShmemTransport::open (int port)
{
    // Opening again releases the previous port's objects first, while their names and identities
    // are still recorded.
    close();
    log ("ShmemTransport: initialising on port " + std::to_string (port));

    claimedPort = port;
    const auto names = shm::Names::forPort (port);

    // Left-overs of a process that used this port before (a crash leaves them behind).
    ::shm_unlink (names.data.c_str());
    ::shm_unlink (names.ctrl.c_str());
    ::sem_unlink (names.sig.c_str());
    ::sem_unlink (names.cmd.c_str());
    ::sem_unlink (names.ack.c_str());

    objectNames = names;   // what removeOwnObjects looks at, should this fail half-way
    // Undoes a partial open. If the ctrl block fails, for example, the data block is unmapped and
    // unlinked because its identity is known, while the ctrl entry has none and is passed over.
    auto fail = [this] {
        active.store (false, std::memory_order_release);
        created = true;     // only objects whose identity was recorded are removed
        close();
        return false;
    };

    log ("ShmemTransport: creating data block " + names.data + " (" + std::to_string (shm::dataBlockSize) + " bytes)");
    if (! mapNewBlock (names.data, shm::dataBlockSize, dataBlock, dataIdentity))
    {
        log ("ShmemTransport: data block failed (errno " + std::to_string (lastErrno) + ")");
        return fail();
    }
    log ("ShmemTransport: data block OK");

    log ("ShmemTransport: creating ctrl block " + names.ctrl + " (" + std::to_string (shm::ctrlBlockSize) + " bytes)");
    if (! mapNewBlock (names.ctrl, shm::ctrlBlockSize, ctrlBlock, ctrlIdentity))
    {
        log ("ShmemTransport: ctrl block failed (errno " + std::to_string (lastErrno) + ")");
        return fail();
    }
    log ("ShmemTransport: ctrl block OK");

    // sem_open reports failure as SEM_FAILED, and the members use that same value for "no
    // semaphore", so close() can tell which handles to release.
    if ((sigSem = createSemaphore (names.sig, sigIdentity)) == SEM_FAILED)
    {
        log ("ShmemTransport: sigSem failed (errno " + std::to_string (lastErrno) + ")");
        return fail();
    }
    if ((cmdSem = createSemaphore (names.cmd, cmdIdentity)) == SEM_FAILED)
    {
        log ("ShmemTransport: cmdSem failed (errno " + std::to_string (lastErrno) + ")");
        return fail();
    }
    if ((ackSem = createSemaphore (names.ack, ackIdentity)) == SEM_FAILED)
    {
        log ("ShmemTransport: ackSem failed (errno " + std::to_string (lastErrno) + ")");
        return fail();
    }
    log ("ShmemTransport: all semaphores OK");

    created = true;
    // Raised last, with release order, so a thread that reads the flag with acquire also sees the
    // pointers and semaphores set above.
    active.store (true, std::memory_order_release);
    log ("ShmemTransport: open on port " + std::to_string (port));
    return true;
}

void ShmemTransport::removeOwnObjects()
{
    struct Entry
    {
        const std::string* name;
        Identity* identity;
        bool semaphore;
    };
    const Entry entries[] = {
        { &objectNames.data, &dataIdentity, false }, { &objectNames.ctrl, &ctrlIdentity, false },
        { &objectNames.sig, &sigIdentity, true },    { &objectNames.cmd, &cmdIdentity, true },
        { &objectNames.ack, &ackIdentity, true },
    };

    for (const auto& entry : entries)
    {
        // An entry without a recorded identity was not created by this transport, or could not be
        // identified, so its name is left alone.
        if (entry.name->empty() || ! entry.identity->known)
            continue;
#if defined(__linux__)
        // Only the object this transport made: another meter that took the name since (after
        // removing this one's as stale) keeps its own.
        const auto path = entry.semaphore ? semaphorePath (*entry.name) : blockPath (*entry.name);
        struct stat info {};
        // Both numbers must match, as an inode number is unique only within its device. A path
        // that has already gone is skipped too.
        if (::stat (path.c_str(), &info) != 0 || static_cast<unsigned long long> (info.st_dev) != entry.identity->device
            || static_cast<unsigned long long> (info.st_ino) != entry.identity->inode)
            continue;
#endif
        if (entry.semaphore)
            ::sem_unlink (entry.name->c_str());
        else
            ::shm_unlink (entry.name->c_str());
    }
}

// Also serves as clean-up for a failed open, and may be called repeatedly: pointers, handles and
// records are reset, so a second call finds nothing to release.
void ShmemTransport::close()
{
    active.store (false, std::memory_order_release);

    // Wakes a command reader waiting for the semaphore; it then finds the transport inactive.
    if (cmdSem != SEM_FAILED)
        ::sem_post (cmdSem);

    if (dataBlock != nullptr)
        ::munmap (dataBlock, shm::dataBlockSize);
    if (ctrlBlock != nullptr)
        ::munmap (ctrlBlock, shm::ctrlBlockSize);
    dataBlock = ctrlBlock = nullptr;

    for (auto* semaphore : { &sigSem, &cmdSem, &ackSem })
    {
        // This releases only the process's handle; the name stays until it is unlinked below.
        if (*semaphore != SEM_FAILED)
            ::sem_close (*semaphore);
        *semaphore = SEM_FAILED;
    }

    // Must run before the names and identities are reset, since it compares against them.
    if (created)
        removeOwnObjects();
    created = false;
    objectNames = {};
    dataIdentity = ctrlIdentity = sigIdentity = cmdIdentity = ackIdentity = {};
}

void ShmemTransport::setInfo (std::string_view name, int portValue, uint8_t layout, uint8_t profile) noexcept
{
    if (! isActive() || dataBlock == nullptr)
        return;
    auto* trailer = dataBlock + shm::trailerNameOffset;
    // Clearing the whole field first removes the tail of a longer earlier name. Copying at most
    // size - 1 bytes then leaves a terminating zero.
    std::memset (trailer, 0, shm::trailerNameSize);
    std::memcpy (trailer, name.data(), std::min (name.size(), shm::trailerNameSize - 1));
    // Keeps the low 16 bits and stores them in native byte order, unlike the slot lengths. memcpy
    // needs no alignment at the trailer offset.
    const auto p = static_cast<uint16_t> (portValue);
    std::memcpy (dataBlock + shm::trailerPortOffset, &p, sizeof (p));
    dataBlock[shm::trailerLayoutOffset] = layout;
    dataBlock[shm::trailerProfileOffset] = profile;
}

void ShmemTransport::setCaptureInfo (int portValue, int layoutChannels) noexcept
{
    // A channel count of zero or less is written as 2.
    setInfo ("ZelvorinCapture", portValue, static_cast<uint8_t> (layoutChannels > 0 ? layoutChannels : 2), 0);
}

// Puts one frame into the next slot without waking the reader. The reader's index is not
// consulted, so a reader that falls a full ring behind has unread slots overwritten. Loading and
// advancing the index are separate steps, so there must be one writer at a time.
void ShmemTransport::writeFrame (const uint8_t* bytes, size_t length) noexcept
{
    if (bytes == nullptr || length == 0 || ! isActive() || dataBlock == nullptr)
        return;
    // A frame longer than the slot's payload is cut to fit, and the stored length is the cut one.
    const auto n = static_cast<uint16_t> (std::min (length, shm::dataSlotPayload));
    // The mask works as a modulo only while the slot count is a power of two. It also keeps a
    // stray index in shared memory inside the ring.
    const int w = shm::loadIndex (dataBlock + shm::dataWriteIndexOffset) & (shm::dataSlots - 1);
    auto* slot = dataBlock + shm::dataSlotOffset (w);
    shm::writeBigEndian16 (slot, n);
    std::memcpy (slot + 2, bytes, n);
    // Published after length and payload, so a reader that sees the new index finds a complete
    // slot. From the last slot the index wraps to 0.
    shm::storeIndex (dataBlock + shm::dataWriteIndexOffset, static_cast<uint16_t> ((w + 1) & (shm::dataSlots - 1)));
}

// Separate from writeFrame, so several frames can be written and announced with one post.
void ShmemTransport::signalData() noexcept
{
    if (isActive() && sigSem != SEM_FAILED)
        ::sem_post (sigSem);
}

// Works like writeFrame but posts its semaphore for each text, after the index is stored, so a
// woken reader finds the slot filled. An empty text is still sent, as a slot of length 0.
void ShmemTransport::pushAck (std::string_view text) noexcept
{
    if (! isActive() || ctrlBlock == nullptr || ackSem == SEM_FAILED)
        return;
    const auto n = static_cast<uint16_t> (std::min (text.size(), shm::maxTextLength));
    const int a = shm::loadIndex (ctrlBlock + shm::ackWriteIndexOffset) & (shm::ackSlots - 1);
    auto* slot = ctrlBlock + shm::ackSlotOffset (a);
    shm::writeBigEndian16 (slot, n);
    std::memcpy (slot + 2, text.data(), n);
    shm::storeIndex (ctrlBlock + shm::ackWriteIndexOffset, static_cast<uint16_t> ((a + 1) & (shm::ackSlots - 1)));
    ::sem_post (ackSem);
}

// Takes at most one command without blocking. The result tells an empty queue (none) from a slot
// that was consumed but held nothing usable (skipped), so a caller can carry on past a bad slot.
ShmemTransport::CommandRead ShmemTransport::popCommand (std::string& text)
{
    text.clear();
    if (! isActive() || ctrlBlock == nullptr || cmdSem == SEM_FAILED)
        return CommandRead::none;
    // One post stands for one filled slot; the count, not the client's write index, decides
    // whether there is something to read.
    if (::sem_trywait (cmdSem) != 0)
        return CommandRead::none;
    if (! isActive())
        return CommandRead::none;   // the post of close()

    const int r = shm::loadIndex (ctrlBlock + shm::commandReadIndexOffset) & (shm::commandSlots - 1);
    auto* slot = ctrlBlock + shm::commandSlotOffset (r);
    const auto length = shm::readBigEndian16 (slot);
    // The length comes from the other process, so it is checked before any bytes are copied. Zero
    // or an oversized value leaves text empty.
    bool usable = length >= 1 && length <= shm::maxTextLength;
    if (usable)
    {
        const auto* begin = reinterpret_cast<const char*> (slot + 2);
        // Stops at the first zero byte within the length: six bytes "ping", zero, "x" give "ping".
        // A leading zero gives an empty text, reported as skipped.
        text.assign (begin, static_cast<size_t> (std::find (begin, begin + length, '\0') - begin));
        // Bytes that are not UTF-8 are no command: skipped like a bad length. (The copy is
        // checked: the client may be rewriting the slot.)
        usable = isWellFormedUtf8 (text.data(), text.size());
        if (! usable)
            text.clear();
    }

    // Taken or not, the slot is cleared and passed, so a bad one never holds up the ring.
    shm::writeBigEndian16 (slot, 0);
    // The index moves after the length is cleared, so the client sees the slot passed only once it
    // is empty.
    shm::storeIndex (ctrlBlock + shm::commandReadIndexOffset, static_cast<uint16_t> ((r + 1) & (shm::commandSlots - 1)));
    return usable && ! text.empty() ? CommandRead::command : CommandRead::skipped;
}

// Copies one command into a C buffer with a terminating zero. False covers both an empty queue and
// a skipped slot, so it does not prove that nothing more is waiting.
bool ShmemTransport::readCommand (char* buffer, size_t capacity)
{
    // Tested before popCommand, so a call with an unusable buffer does not consume a command.
    if (buffer == nullptr || capacity < 1)
        return false;
    std::string text;
    if (popCommand (text) != CommandRead::command)
        return false;
    // One byte is kept for the terminator: with capacity 5, "volume" arrives as "volu". The rest
    // is lost, because the slot has already been passed.
    const auto n = std::min (text.size(), capacity - 1);
    std::memcpy (buffer, text.data(), n);
    buffer[n] = '\0';
    return true;
}

// Returns the stored index without masking, and 0 when no block is mapped, which looks the same as
// a fresh ring.
uint16_t ShmemTransport::dataWriteIndex() const noexcept
{
    return dataBlock != nullptr ? shm::loadIndex (dataBlock + shm::dataWriteIndexOffset) : 0;
}

// After the block is zeroed, nothing in this class writes this index; it shows how far the reading
// side says it has come.
uint16_t ShmemTransport::dataReadIndex() const noexcept
{
    return dataBlock != nullptr ? shm::loadIndex (dataBlock + shm::dataReadIndexOffset) : 0;
}
} // namespace zv::link
