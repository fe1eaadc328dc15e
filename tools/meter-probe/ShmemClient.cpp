#include "ShmemClient.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace zv::probe
{
namespace shm = link::shm;

namespace
{
uint8_t* mapExisting (const std::string& name, size_t size, std::string& error)
{
    const int fd = ::shm_open (name.c_str(), O_RDWR, 0);
    if (fd < 0)
    {
        error = name + ": " + std::strerror (errno);
        return nullptr;
    }
    void* mapped = ::mmap (nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close (fd);
    if (mapped == MAP_FAILED)
    {
        error = name + ": " + std::strerror (errno);
        return nullptr;
    }
    return static_cast<uint8_t*> (mapped);
}

bool timedWait (sem_t* semaphore, int ms)
{
    if (semaphore == SEM_FAILED)
        return false;
    timespec deadline {};
    ::clock_gettime (CLOCK_REALTIME, &deadline);
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += static_cast<long> (ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L)
    {
        ++deadline.tv_sec;
        deadline.tv_nsec -= 1000000000L;
    }
    while (::sem_timedwait (semaphore, &deadline) != 0)
        if (errno != EINTR)
            return false;
    return true;
}

int drain (sem_t* semaphore)
{
    int n = 0;
    while (semaphore != SEM_FAILED && ::sem_trywait (semaphore) == 0)
        ++n;
    return n;
}
} // namespace

ShmemClient::~ShmemClient()
{
    close();
}

bool ShmemClient::open (int port, std::string& error)
{
    close();
    const auto names = shm::Names::forPort (port);
    data = mapExisting (names.data, shm::dataBlockSize, error);
    if (data != nullptr)
        ctrl = mapExisting (names.ctrl, shm::ctrlBlockSize, error);
    for (auto [semaphore, name] : { std::pair { &sigSem, &names.sig }, std::pair { &cmdSem, &names.cmd }, std::pair { &ackSem, &names.ack } })
    {
        if (ctrl == nullptr)
            break;
        *semaphore = ::sem_open (name->c_str(), 0);
        if (*semaphore == SEM_FAILED)
        {
            error = *name + ": " + std::strerror (errno);
            break;
        }
    }
    if (data == nullptr || ctrl == nullptr || sigSem == SEM_FAILED || cmdSem == SEM_FAILED || ackSem == SEM_FAILED)
    {
        close();
        return false;
    }
    // New acknowledgements from now on; commands go where the meter reads next.
    ackReadIndex = shm::loadIndex (ctrl + shm::ackWriteIndexOffset) & (shm::ackSlots - 1);
    commandWriteIndex = shm::loadIndex (ctrl + shm::commandReadIndexOffset) & (shm::commandSlots - 1);
    return true;
}

void ShmemClient::close()
{
    if (data != nullptr)
        ::munmap (data, shm::dataBlockSize);
    if (ctrl != nullptr)
        ::munmap (ctrl, shm::ctrlBlockSize);
    data = ctrl = nullptr;
    for (auto* semaphore : { &sigSem, &cmdSem, &ackSem })
    {
        if (*semaphore != SEM_FAILED)
            ::sem_close (*semaphore);
        *semaphore = SEM_FAILED;
    }
}

std::vector<std::vector<uint8_t>> ShmemClient::takePackets()
{
    std::vector<std::vector<uint8_t>> packets;
    if (data == nullptr)
        return packets;
    int r = shm::loadIndex (data + shm::dataReadIndexOffset) & (shm::dataSlots - 1);
    const int w = shm::loadIndex (data + shm::dataWriteIndexOffset) & (shm::dataSlots - 1);
    while (r != w)
    {
        const auto* slot = data + shm::dataSlotOffset (r);
        const auto length = std::min<size_t> (shm::readBigEndian16 (slot), shm::dataSlotPayload);
        packets.emplace_back (slot + 2, slot + 2 + length);
        r = (r + 1) & (shm::dataSlots - 1);
    }
    shm::storeIndex (data + shm::dataReadIndexOffset, static_cast<uint16_t> (r));
    return packets;
}

std::vector<std::string> ShmemClient::takeAcks()
{
    std::vector<std::string> acks;
    if (ctrl == nullptr)
        return acks;
    const int w = shm::loadIndex (ctrl + shm::ackWriteIndexOffset) & (shm::ackSlots - 1);
    while (ackReadIndex != w)
    {
        const auto* slot = ctrl + shm::ackSlotOffset (ackReadIndex);
        const auto length = std::min<size_t> (shm::readBigEndian16 (slot), shm::maxTextLength);
        acks.emplace_back (reinterpret_cast<const char*> (slot + 2), length);
        ackReadIndex = (ackReadIndex + 1) & (shm::ackSlots - 1);
    }
    return acks;
}

int ShmemClient::takeDataPosts() { return drain (sigSem); }
int ShmemClient::takeAckPosts() { return drain (ackSem); }
bool ShmemClient::waitAckPost (int ms) { return timedWait (ackSem, ms); }
bool ShmemClient::waitDataPost (int ms) { return timedWait (sigSem, ms); }

bool ShmemClient::sendCommand (std::string_view text)
{
    if (ctrl == nullptr || text.empty() || text.size() > shm::maxTextLength)
        return false;
    writeCommandSlot (commandWriteIndex, static_cast<uint16_t> (text.size()), text);
    return true;
}

void ShmemClient::writeCommandSlot (int slot, uint16_t lengthField, std::string_view text, bool post)
{
    if (ctrl == nullptr || slot < 0 || slot >= shm::commandSlots)
        return;
    auto* p = ctrl + shm::commandSlotOffset (slot);
    const auto n = std::min (text.size(), shm::textSlotSize - 2);
    std::memcpy (p + 2, text.data(), n);
    shm::writeBigEndian16 (p, lengthField);
    commandWriteIndex = (slot + 1) & (shm::commandSlots - 1);
    if (post)
        ::sem_post (cmdSem);
}

std::string ShmemClient::trailerName() const
{
    if (data == nullptr)
        return {};
    const auto* p = reinterpret_cast<const char*> (data + shm::trailerNameOffset);
    return std::string (p, ::strnlen (p, shm::trailerNameSize));
}

int ShmemClient::trailerPort() const
{
    return data != nullptr ? data[shm::trailerPortOffset] | (data[shm::trailerPortOffset + 1] << 8) : 0;
}

int ShmemClient::trailerLayout() const { return data != nullptr ? data[shm::trailerLayoutOffset] : 0; }
int ShmemClient::trailerProfile() const { return data != nullptr ? data[shm::trailerProfileOffset] : 0; }
} // namespace zv::probe
