// The application's ties to the system: the output devices of the (simulated) audio hardware and
// the picker that shows them, the autostart entry, and the configuration block as the
// application creates, checks and writes it.
#include "capture/app/DeviceConfigManager.h"
#include "capture/app/LoginItem.h"
#include "capture/app/OutputDevices.h"
#include "platform/coreaudio/SimulatedHardware.h"
#include "shared/ObjectNames.h"

#include <gtest/gtest.h>

#include <juce_core/juce_core.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{
using namespace zv;
using namespace zv::captureapp;
namespace sim = zv::coreaudio::sim;

sim::DeviceSpec device (const std::string& uid, const std::string& name, std::vector<UInt32> buffers)
{
    sim::DeviceSpec spec;
    spec.uid = uid;
    spec.name = name;
    spec.outputBuffers = std::move (buffers);
    return spec;
}

TEST (AppOutputDevices, TheHardwareListWithoutTheVirtualDeviceAggregatesAndInputsSortedByName)
{
    sim::removeAllDevices();
    EXPECT_TRUE (listOutputDevices().empty());

    sim::addDevice (device ("usb.speakers", "Speakers", { 2 }));
    sim::addDevice (device ("com.zelvorin.output", "Zelvorin", { 16 }));
    auto aggregate = device ("agg.1", "All Outputs", { 2, 2 });
    aggregate.classID = kAudioAggregateDeviceClassID;
    sim::addDevice (aggregate);
    sim::addDevice (device ("mic.1", "Microphone", {}));
    sim::addDevice (device ("dante.1", "Multi", { 2, 6 }));
    sim::addDevice (device ("hdmi.1", "hdmi out", { 8 }));
    sim::addDevice (device ("usb.speakers.2", "Speakers", { 4 }));   // same name: kept after the first

    const auto devices = listOutputDevices();
    std::vector<std::string> titles, uids;
    for (const auto& d : devices)
    {
        titles.push_back (outputDeviceTitle (d));
        uids.push_back (d.uid);
    }
    EXPECT_EQ (titles, (std::vector<std::string> { "Multi  [8ch]", "Speakers  [2ch]", "Speakers  [4ch]", "hdmi out  [8ch]" }));
    EXPECT_EQ (uids, (std::vector<std::string> { "dante.1", "usb.speakers", "usb.speakers.2", "hdmi.1" }));
    sim::removeAllDevices();
}

/** The autostart folder of the test's own. */
class Autostart : public ::testing::Test
{
protected:
    void SetUp() override
    {
        folder = juce::File::createTempFile ("config");
        ASSERT_TRUE (folder.createDirectory());
        ::setenv ("XDG_CONFIG_HOME", folder.getFullPathName().toRawUTF8(), 1);
    }
    void TearDown() override
    {
        ::unsetenv ("XDG_CONFIG_HOME");
        folder.deleteRecursively();
    }
    juce::File folder;
};

TEST_F (Autostart, TheEntryIsWrittenOnceQueriedAndRemoved)
{
    const auto self = currentExecutable();
    const auto entry = loginItemFile();
    EXPECT_EQ (entry, folder.getChildFile ("autostart/com.zelvorin.capture.desktop"));
    EXPECT_EQ (loginItemStatus (self), LoginItemStatus::notRegistered);

    registerLoginItem();
    ASSERT_TRUE (entry.existsAsFile());
    juce::StringArray lines;
    entry.readLines (lines);
    EXPECT_EQ (lines[0], "[Desktop Entry]");
    EXPECT_TRUE (lines.contains ("Type=Application"));
    EXPECT_TRUE (lines.contains ("Exec=\"" + self.getFullPathName() + "\""));
    EXPECT_EQ (loginItemStatus (self), LoginItemStatus::enabled);

    // Switched off by the user: left alone at the next launch.
    const juce::String off = entry.loadFileAsString().replace ("X-GNOME-Autostart-enabled=true", "X-GNOME-Autostart-enabled=false");
    ASSERT_TRUE (entry.replaceWithText (off, false, false, "\n"));
    EXPECT_EQ (loginItemStatus (self), LoginItemStatus::requiresApproval);
    registerLoginItem();
    EXPECT_EQ (entry.loadFileAsString(), off);

    // Naming a program that is not this one (moved, removed): written anew.
    ASSERT_TRUE (entry.replaceWithText ("[Desktop Entry]\nType=Application\nExec=\"/nowhere/ZelvorinCapture\"\n"));
    EXPECT_EQ (loginItemStatus (self), LoginItemStatus::notFound);
    registerLoginItem();
    EXPECT_EQ (loginItemStatus (self), LoginItemStatus::enabled);

    EXPECT_TRUE (unregisterLoginItem());
    EXPECT_FALSE (entry.exists());
    EXPECT_EQ (loginItemStatus (self), LoginItemStatus::notRegistered);
    EXPECT_TRUE (unregisterLoginItem());
}

TEST_F (Autostart, APathWithReservedCharactersIsQuotedAsTheEntryFormatWants)
{
    const juce::File odd ("/opt/a \"b\" $c\\d 100%/ZelvorinCapture");
    ASSERT_TRUE (registerLoginItemFile (odd));
    juce::StringArray lines;
    loginItemFile().readLines (lines);
    // Inside quotes '"', '$' and '\' take a backslash, and each backslash is doubled again by
    // the value's own escaping; '%' is doubled.
    EXPECT_TRUE (lines.contains ("Exec=\"/opt/a \\\\\"b\\\\\" \\\\$c\\\\\\\\d 100%%/ZelvorinCapture\"")) << lines.joinIntoString ("\n");
    EXPECT_EQ (loginItemStatus (odd), LoginItemStatus::enabled);
}

/** The configuration block under the test's own name. */
class ConfigBlock : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ::setenv (names::kTestSuffixVariable, ("_cb" + std::to_string (::getpid())).c_str(), 1);
        name = names::withTestSuffix (config::kDriverConfigName);
        ::shm_unlink (name.c_str());
    }
    void TearDown() override
    {
        ::shm_unlink (name.c_str());
        ::unsetenv (names::kTestSuffixVariable);
    }

    /** An object made by someone else: size bytes, the first bytes given. */
    void makeObject (size_t size, const std::vector<uint8_t>& head)
    {
        const int fd = ::shm_open (name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        ASSERT_GE (fd, 0);
        ASSERT_EQ (::ftruncate (fd, static_cast<off_t> (size)), 0);
        if (! head.empty())
        {
            ASSERT_EQ (::write (fd, head.data(), head.size()), static_cast<ssize_t> (head.size()));
        }
        ::close (fd);
    }

    struct stat objectStat() const
    {
        struct stat st {};
        const int fd = ::shm_open (name.c_str(), O_RDONLY, 0);
        EXPECT_GE (fd, 0);
        ::fstat (fd, &st);
        ::close (fd);
        return st;
    }

    std::string name;
};

TEST_F (ConfigBlock, CreatedPrivateToTheUserWhateverTheUmask)
{
    const mode_t previous = ::umask (077);
    {
        DeviceConfigManager manager;
        ASSERT_TRUE (manager.isMapped());
        EXPECT_EQ (manager.shmPtr->magic, config::kDriverConfigMagic);
        EXPECT_EQ (manager.shmPtr->meterChannelCount, 16);
        EXPECT_EQ (manager.meterChannelCount, 16);
        EXPECT_EQ (manager.generation(), 0u);
    }
    ::umask (previous);
    const auto st = objectStat();
    EXPECT_EQ (st.st_mode & 0777, 0600u);
    EXPECT_EQ (st.st_size, static_cast<off_t> (config::kAppBlockSize));
}

TEST_F (ConfigBlock, WhatItHoldsIsCheckedBeforeItIsUsed)
{
    // A driver-sized block with a long UID without its NUL: adopted, the text cut at 255 bytes,
    // and the object grown so that every mapped byte is backed.
    std::vector<uint8_t> head (config::kLayoutSize, 0);
    const uint32_t magic = config::kDriverConfigMagic;
    std::memcpy (head.data(), &magic, 4);
    std::memset (head.data() + 8, 'u', 256);
    for (int i = 0; i < 32; ++i)
        head[264 + static_cast<size_t> (i)] = static_cast<uint8_t> (31 - i);
    head[296] = 200;
    makeObject (config::kDriverBlockSize, head);
    {
        DeviceConfigManager manager;
        ASSERT_TRUE (manager.isMapped());
        EXPECT_EQ (manager.outputDeviceUID, std::string (255, 'u'));
        EXPECT_EQ (manager.channelMap[0], 31);
        EXPECT_EQ (manager.meterChannelCount, 200);
        EXPECT_EQ (objectStat().st_size, static_cast<off_t> (config::kAppBlockSize));

        // A count that does not fit the byte is refused: no write, no generation change.
        manager.setChannelMap ({ 1, 0 }, 300);
        EXPECT_EQ (manager.generation(), 0u);
        EXPECT_EQ (manager.meterChannelCount, 200);
        manager.setChannelMap ({ 1, 0, 2, 3, 4, 5 }, 6);
        EXPECT_EQ (manager.generation(), 1u);
        EXPECT_EQ (manager.shmPtr->channelMap[0], 1);
        EXPECT_EQ (manager.shmPtr->channelMap[6], 6);
        EXPECT_EQ (manager.shmPtr->meterChannelCount, 6);
    }
    ::shm_unlink (name.c_str());

    // Garbage in an object too small for the layout: grown and initialised anew.
    makeObject (100, std::vector<uint8_t> (100, 0xee));
    {
        DeviceConfigManager manager;
        ASSERT_TRUE (manager.isMapped());
        EXPECT_EQ (manager.shmPtr->magic, config::kDriverConfigMagic);
        EXPECT_EQ (manager.meterChannelCount, 16);
        EXPECT_EQ (manager.outputDeviceUID, "");
        EXPECT_EQ (manager.shmPtr->channelMap[5], 5);
    }
}
} // namespace
