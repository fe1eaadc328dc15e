/*
 * Supplies the fuzz targets with loud failure, private shared-memory names and byte-exact building
 * and checking of shared-memory objects. A failed check goes to fail(), whose abort() the fuzzer
 * sees as a crash, and a JUCE assertion ends the same way once the logger is installed.
 * useOwnObjectNames() works through environment variables, so it has to run before code that reads
 * them.
 */
#include "fuzz/FuzzSupport.h"

#include "platform/oslog/OSLog.h"
#include "shared/DriverConfig.h"
#include "shared/ObjectNames.h"

#include <juce_core/juce_core.h>

#include <algorithm>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace zv::fuzz
{
void fail (const char* what)
{
    std::fprintf (stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

void useOwnObjectNames (const char* tag)
{
    const std::string suffix = std::string ("_fuzz_") + tag + "_" + std::to_string (::getpid());
    ::setenv (zv::names::kTestSuffixVariable, suffix.c_str(), 1);
    if (std::getenv (zv::oslog::kLogFileVariable) == nullptr)
        ::setenv (zv::oslog::kLogFileVariable, "/dev/null", 1);
}

void createObject (const std::string& name, size_t size, const uint8_t* content, size_t contentSize)
{
    ::shm_unlink (name.c_str());
    // O_EXCL makes the open fail if the name exists again after the unlink, so the object is new
    // and ftruncate fills it with zeros.
    const int fd = ::shm_open (name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ZV_FUZZ_CHECK (fd >= 0);
    ZV_FUZZ_CHECK (::ftruncate (fd, static_cast<off_t> (size)) == 0);
    const size_t n = std::min (size, contentSize);
    // With n == 0 nothing is written, so `content` may be null when `contentSize` is 0.
    ZV_FUZZ_CHECK (n == 0 || ::pwrite (fd, content, n, 0) == static_cast<ssize_t> (n));
    ::close (fd);
}

bool holdsInitialConfig (const uint8_t* bytes, size_t size, uint8_t meterChannels)
{
    using namespace zv::config;
    // The fields are read before `size` is looked at, so `bytes` must hold a whole, suitably
    // aligned DriverConfigShm.
    const auto* b = reinterpret_cast<const DriverConfigShm*> (bytes);
    if (b->magic != kDriverConfigMagic || b->version != kDriverConfigVersion || b->meterChannelCount != meterChannels
        || b->generation.load() != 0)
        return false;
    for (size_t i = 0; i < kChannelMapSize; ++i)
        if (b->channelMap[i] != static_cast<int8_t> (i))
            return false;
    // Bytes from 8 on are scanned raw, past the fields checked above, so a nonzero padding byte
    // fails too.
    for (size_t i = 8; i < size; ++i)
        if ((i < offsetof (DriverConfigShm, channelMap) || i >= offsetof (DriverConfigShm, channelMap) + kChannelMapSize)
            && i != offsetof (DriverConfigShm, meterChannelCount) && bytes[i] != 0)
            return false;
    return true;
}

namespace
{
class AssertionLogger : public juce::Logger
{
protected:
    void logMessage (const juce::String& message) override
    {
        if (message.contains ("JUCE Assertion failure") && ! message.contains ("juce_XmlElement.cpp")
            && ! message.contains ("juce_XmlDocument.cpp"))
        {
            std::fprintf (stderr, "%s\n", message.toRawUTF8());
            std::abort();
        }
    }
};
} // namespace

void failOnJuceAssertions()
{
    // Never destroyed: JUCE may still log while the program exits.
    static auto* logger = new AssertionLogger();
    juce::Logger::setCurrentLogger (logger);
}
} // namespace zv::fuzz
