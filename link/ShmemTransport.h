#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <semaphore.h>

// The meter's shared-memory transport for a client on the same machine: per claimed port a data
// block (a ring of 64 packet slots and a trailer naming the meter), a control block (a ring of
// 16 command slots from the client and a ring of 16 acknowledgement slots to it) and three named
// semaphores (data written, command written, acknowledgement written).
//
// The plug-in and the capture application use this one class; they differ only in what it
// reports (the plug-in's build logs every step, the capture build is silent) and in the trailer
// values they write (setInfo). The objects are created exclusively with mode 0600 after any
// stale objects of the same names were removed, and on close only objects this transport
// created, and that still are the ones it created, are removed.
namespace zv::link
{
namespace shm
{
// ShmemDataBlock
constexpr size_t dataBlockSize = 78400;
constexpr size_t dataReadIndexOffset = 0;
constexpr size_t dataWriteIndexOffset = 2;
constexpr size_t dataSlotsOffset = 64;
constexpr int dataSlots = 64;
constexpr size_t dataSlotSize = 1222;
constexpr size_t dataSlotPayload = 1220;
constexpr size_t trailerNameOffset = 78272;
constexpr size_t trailerNameSize = 64;
constexpr size_t trailerPortOffset = 78336;
constexpr size_t trailerLayoutOffset = 78338;
constexpr size_t trailerProfileOffset = 78339;

// ShmemCtrlBlock
constexpr size_t ctrlBlockSize = 16448;
constexpr size_t commandReadIndexOffset = 0;
constexpr size_t commandSlotsOffset = 4;
constexpr int commandSlots = 16;
constexpr size_t textSlotSize = 512;
constexpr size_t maxTextLength = 510;
constexpr size_t ackWriteIndexOffset = 8198;
constexpr size_t ackSlotsOffset = 8200;
constexpr int ackSlots = 16;

/** Address of data slot i (0..63) from the block's start. */
constexpr size_t dataSlotOffset (int i) noexcept { return dataSlotsOffset + dataSlotSize * static_cast<size_t> (i); }
constexpr size_t commandSlotOffset (int i) noexcept { return commandSlotsOffset + textSlotSize * static_cast<size_t> (i); }
constexpr size_t ackSlotOffset (int i) noexcept { return ackSlotsOffset + textSlotSize * static_cast<size_t> (i); }

/** The five object names of a port. */
struct Names
{
    std::string data, ctrl, sig, cmd, ack;
    static Names forPort (int port);
};

/** Big-endian u16 (slot lengths) and little-endian u16 (indices and the port). */
uint16_t readBigEndian16 (const uint8_t* p) noexcept;
void writeBigEndian16 (uint8_t* p, uint16_t v) noexcept;
uint16_t loadIndex (const uint8_t* p) noexcept;
void storeIndex (uint8_t* p, uint16_t v) noexcept;
} // namespace shm

class ShmemTransport
{
public:
    /** Which program the transport belongs to. */
    enum class Build
    {
        plugin,   // reports every step of the set-up to its log callback
        capture   // reports nothing; its owner reports success or failure
    };

    using LogCallback = std::function<void (std::string_view)>;

    explicit ShmemTransport (Build build = Build::plugin, LogCallback log = {});
    ~ShmemTransport();

    ShmemTransport (const ShmemTransport&) = delete;
    ShmemTransport& operator= (const ShmemTransport&) = delete;

    /** Removes stale objects of the port's names and creates both blocks and the three
        semaphores exclusively. On failure everything opened is closed again and the objects
        this call made are removed; false. */
    bool open (int port);

    /** Opens (creates exclusively, mode 0600), sizes and maps one block and zero-fills it.
        The block is not one of the transport's own objects: the caller removes it. */
    bool createBlock (const std::string& name, size_t size, uint8_t*& address);

    /** Unmaps, closes and (when it created them) removes the objects; idempotent. Wakes a
        command reader first. */
    void close();

    bool isActive() const noexcept { return active.load (std::memory_order_acquire); }
    int port() const noexcept { return claimedPort; }
    int lastError() const noexcept { return lastErrno; }
    const shm::Names& names() const noexcept { return objectNames; }
    bool ackSemaphoreOpen() const noexcept { return ackSem != SEM_FAILED; }

    /** The data block's trailer: name (at most 63 bytes), port, layout byte, host profile. */
    void setInfo (std::string_view name, int port, uint8_t layout, uint8_t profile) noexcept;

    /** The capture build's trailer values for a port and its level meter's layout channels
        (0: no level meter, written as 2). */
    void setCaptureInfo (int port, int layoutChannels) noexcept;

    /** One packet into the next data slot (cut to 1220 bytes); the write index advances and
        unread slots are overwritten. Does not post the data semaphore. */
    void writeFrame (const uint8_t* bytes, size_t length) noexcept;

    /** Posts the data semaphore once (after a batch of packets). */
    void signalData() noexcept;

    /** One acknowledgement into the next acknowledgement slot (cut to 510 bytes), then the
        acknowledgement semaphore is posted. */
    void pushAck (std::string_view text) noexcept;

    /** Result of one look at the command ring. */
    enum class CommandRead
    {
        none,      // the command semaphore had no count
        command,   // a command was taken (text holds it)
        skipped    // the semaphore had a count but the slot's length was 0 or above 510, or its text
                   // was not UTF-8: cleared and passed
    };

    /** Takes the command semaphore without waiting and reads the slot at the read index. */
    CommandRead popCommand (std::string& text);

    /** The capture build's form: a non-empty command copied into buffer, cut to capacity - 1
        bytes and terminated; false when there is none. */
    bool readCommand (char* buffer, size_t capacity);

    // Ring positions (for the history burst's pacing and for tests).
    uint16_t dataWriteIndex() const noexcept;
    uint16_t dataReadIndex() const noexcept;
    const uint8_t* dataBlockAddress() const noexcept { return dataBlock; }
    const uint8_t* ctrlBlockAddress() const noexcept { return ctrlBlock; }

private:
    struct Identity
    {
        unsigned long long device = 0, inode = 0;
        bool known = false;
    };

    void log (const std::string& line) const;
    bool mapNewBlock (const std::string& name, size_t size, uint8_t*& address, Identity& identity);
    sem_t* createSemaphore (const std::string& name, Identity& identity);
    void removeOwnObjects();

    Build build;
    LogCallback logCallback;

    uint8_t* dataBlock = nullptr;
    uint8_t* ctrlBlock = nullptr;
    sem_t* sigSem = SEM_FAILED;
    sem_t* cmdSem = SEM_FAILED;
    sem_t* ackSem = SEM_FAILED;
    shm::Names objectNames;
    int claimedPort = 0;
    std::atomic<bool> active { false };
    bool created = false;
    int lastErrno = 0;

    // Which objects this transport made: the identities of the five objects.
    Identity dataIdentity, ctrlIdentity, sigIdentity, cmdIdentity, ackIdentity;
};
} // namespace zv::link
