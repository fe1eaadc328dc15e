#pragma once

#include "link/ShmemTransport.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <semaphore.h>

namespace zv::probe
{
/** The client's side of a meter's shared-memory transport: maps the data and control blocks of
    a port that a meter created, takes the packets of the data ring (advancing the ring's read
    index), reads the acknowledgement ring from where it stood when opened, and writes commands
    into the command ring, posting the command semaphore for each. */
class ShmemClient
{
public:
    ShmemClient() = default;
    ~ShmemClient();

    ShmemClient (const ShmemClient&) = delete;
    ShmemClient& operator= (const ShmemClient&) = delete;

    /** Maps the objects of the port; false with a reason when any is missing. */
    bool open (int port, std::string& error);
    void close();
    bool isOpen() const noexcept { return data != nullptr; }

    /** Packets written since the last call, oldest first (at most the 63 newest). */
    std::vector<std::vector<uint8_t>> takePackets();

    /** Acknowledgements written since the last call, oldest first. */
    std::vector<std::string> takeAcks();

    /** Counts taken from the data or acknowledgement semaphore without waiting. */
    int takeDataPosts();
    int takeAckPosts();

    /** Waits up to ms for one post of the acknowledgement (or data) semaphore. */
    bool waitAckPost (int ms);
    bool waitDataPost (int ms);

    /** Writes a command into the next command slot and posts the command semaphore. */
    bool sendCommand (std::string_view text);

    /** Writes a command slot as given (any length field, the text cut to the slot) and posts;
        the next command goes into the slot after it. */
    void writeCommandSlot (int slot, uint16_t lengthField, std::string_view text, bool post = true);

    /** The block trailer: the meter's name, port, layout and host profile. */
    std::string trailerName() const;
    int trailerPort() const;
    int trailerLayout() const;
    int trailerProfile() const;

    const uint8_t* dataBlock() const noexcept { return data; }
    const uint8_t* ctrlBlock() const noexcept { return ctrl; }

private:
    uint8_t* data = nullptr;
    uint8_t* ctrl = nullptr;
    sem_t* sigSem = SEM_FAILED;
    sem_t* cmdSem = SEM_FAILED;
    sem_t* ackSem = SEM_FAILED;
    int ackReadIndex = 0;
    int commandWriteIndex = 0;
};
} // namespace zv::probe
