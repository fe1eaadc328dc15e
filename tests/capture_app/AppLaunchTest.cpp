// The launch sequence and the preset wiring: the automatic state restored at launch (and a
// damaged one refused with a log line, defaults used), the application of a preset to the
// engine, the configuration block and the window's controls, and the acknowledgements it sends.
#include "WindowTestSupport.h"

#include "capture/app/AppDelegate.h"
#include "platform/coreaudio/SimulatedHardware.h"
#include "platform/oslog/OSLog.h"
#include "shared/ObjectNames.h"
#include "tests/capture/CaptureTestSupport.h"
#include "tests/support/TestMain.h"
#include "tools/virtual-display/VirtualDisplay.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace
{
using namespace zv;
using namespace zv::captureapp;
using zv::windowtest::pump;
using zv::windowtest::pumpUntil;

// The window needs a display: a private one for the whole program, before JUCE opens one.
std::unique_ptr<display::VirtualDisplay>& virtualDisplay()
{
    // A function-local static is built on first use, so the initializer below can register its
    // callback whatever order the namespace-scope objects are set up in.
    static std::unique_ptr<display::VirtualDisplay> d;
    return d;
}
// The bool exists for its initializer, which makes the call during static initialization, ahead of
// any test body.
const bool displayStarted = test::runBeforeJuceGui ([] { virtualDisplay() = std::make_unique<display::VirtualDisplay> (display::VirtualDisplay::Use::alwaysPrivate); });

/** Lines of the application's log while it lives. */
class LogWatch
{
public:
    // The members are complete before this body runs, so the callback may fire as soon as it is
    // installed. It captures this, so the watch must stay where it is until the destructor puts
    // the previous observer back. Nested watches have to end in reverse order, or an older one
    // would be reinstated after its death.
    LogWatch()
    {
        previous = oslog::setObserver ([this] (const oslog::Log& log, std::string_view text) {
            if (log.subsystem != "com.zelvorin.capture")
                return;
            const std::lock_guard<std::mutex> lock (mutex);
            // The view is copied into a string because the line has to outlive the callback.
            lines.emplace_back (text);
        });
    }
    ~LogWatch() { oslog::setObserver (previous); }
    // Returns a copy made under the lock, so a caller can walk the lines while more are being
    // logged.
    std::vector<std::string> all()
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return lines;
    }

private:
    oslog::Observer previous;
    std::mutex mutex;
    std::vector<std::string> lines;
};

/** The application launched as main() launches it, with whatever the presets folder holds. */
class Launch
{
public:
    // The ring name joins the process id and a running count, so parallel processes and successive
    // launches within one do not meet in the same shared memory. The ring is built in the
    // initializer list and therefore exists before the application starts.
    explicit Launch (const juce::String& automaticState = {})
        : ring ("_al" + std::to_string (::getpid()) + "_" + std::to_string (++count))
    {
        ::shm_unlink (names::withTestSuffix (config::kDriverConfigName).c_str());
        // Goes over every file, including a refused state set aside by an earlier launch, so that
        // each launch sees no more than the text it was given.
        for (const auto& f : presetsDirectory().findChildFiles (juce::File::findFiles, false, "*"))
            f.deleteFile();
        if (automaticState.isNotEmpty())
        {
            EXPECT_TRUE (automaticStateFile().replaceWithText (automaticState));
        }
        // The delegate gets a raw pointer to this manager, so the manager is made first and has to
        // be in place before the launch call.
        configManager = std::make_unique<DeviceConfigManager>();
        LaunchOptions options;
        options.registerLoginItem = false;
        app = std::make_unique<AppDelegate> (options);
        app->deviceConfig = configManager.get();
        app->applicationDidFinishLaunching();
    }

    // Teardown runs opposite to construction. The delegate is terminated and destroyed, then the
    // loop runs for 20 ms so that messages it left behind are handled while the configuration
    // manager still exists. The null check serves a test that has already destroyed the delegate
    // itself.
    ~Launch()
    {
        if (app != nullptr)
            app->applicationWillTerminate();
        app.reset();
        pump (20);
        configManager.reset();
        ::shm_unlink (names::withTestSuffix (config::kDriverConfigName).c_str());
    }

    static juce::File automaticStateFile() { return presetsDirectory().getChildFile ("__default__.json"); }

    // Declared first so that it is destroyed last, after the delegate and the manager.
    capturetest::TestRing ring;
    std::unique_ptr<DeviceConfigManager> configManager;
    std::unique_ptr<AppDelegate> app;

private:
    static inline int count = 0;
};

// Most values differ from the defaults, so a field that was dropped on the way would show. The
// first two map entries are swapped for the same reason. The values also fit what the window
// offers (45 Hz, 130 ms, format 6 with 6 channels), so applying the preset does not alter it.
CapturePreset restoredPreset()
{
    CapturePreset p;
    p.outputDeviceUID = "sim.speakers";
    p.channelMap = CapturePreset::defaultMapEntries();
    p.channelMap[0] = 1;
    p.channelMap[1] = 0;
    p.meterChannelCount = 6;
    p.meterFormat = 6;
    p.loudnessEnabled = false;
    p.diEnabled = true;
    p.gatingMode = 1;
    p.leqEnabled = true;
    p.leqMode = 2;
    p.rmsWindowMs = 130.0f;
    p.updateRateHz = 45.0;
    p.studioName = "Studio A";
    return p;
}

TEST (AppLaunch, TheAutomaticStateIsRestoredAtLaunchAndWrittenBackUnchanged)
{
    // Devices are global to the simulation, so earlier ones are cleared and the speakers are the
    // sole device. They are added before the launch so that the restored UID finds them.
    coreaudio::sim::removeAllDevices();
    coreaudio::sim::DeviceSpec speakers;
    speakers.uid = "sim.speakers";
    speakers.name = "Speakers";
    coreaudio::sim::addDevice (speakers);

    const auto expected = restoredPreset();
    Launch launch (encodeCapturePreset (expected));
    auto& app = *launch.app;
    auto& engine = *app.engine;

    EXPECT_EQ (engine.currentMeterFormat(), capture::MeterFormat::film5_1);
    EXPECT_EQ (app.formatPicker->titleOfSelectedItem(), "5.1 (6ch)");
    ASSERT_NE (engine._loudnessRef, nullptr);
    EXPECT_EQ (capture::loudnessEngineLoudnessEnabled (engine._loudnessRef), 0);
    EXPECT_EQ (capture::loudnessEngineGatingMode (engine._loudnessRef), 1);
    EXPECT_EQ (capture::loudnessEngineLeqEnabled (engine._loudnessRef), 1);
    EXPECT_EQ (capture::loudnessEngineLeqMode (engine._loudnessRef), 2);
    EXPECT_FLOAT_EQ (capture::levelMeterRmsWindow (engine._metricsRef), 130.0f);
    EXPECT_EQ (app.rmsPicker->titleOfSelectedItem(), "130 ms");
    EXPECT_EQ (app.updateRateHz, 45.0);
    EXPECT_EQ (app.updateRateLabel->getText(), "45 Hz");
    EXPECT_EQ (engine.beacon.studioName, "Studio A");
    EXPECT_EQ (app.nameField->getText(), "Studio A");
    EXPECT_EQ (app.outputDevicePicker->titleOfSelectedItem(), "Speakers  [2ch]");
    // The automatic state is not a named preset, so restoring it marks none as active.
    EXPECT_FALSE (app.prefsManager->activePresetName.has_value());

    // What the virtual device reads.
    auto* block = launch.configManager->shmPtr;
    ASSERT_NE (block, nullptr);
    EXPECT_STREQ (block->outputDeviceUID, "sim.speakers");
    EXPECT_EQ (block->channelMap[0], 1);
    EXPECT_EQ (block->channelMap[1], 0);
    EXPECT_EQ (block->meterChannelCount, 6);

    // Applying counts as a change: half a second later the same state is written back.
    ASSERT_TRUE (pumpUntil ([&] { return app.prefsManager->automaticStateWrites > 0; }, 3000));
    const auto written = readCapturePreset (Launch::automaticStateFile());
    ASSERT_TRUE (written.has_value());
    EXPECT_TRUE (*written == expected) << encodeCapturePreset (*written);
    coreaudio::sim::removeAllDevices();
}

TEST (AppLaunch, ADamagedAutomaticStateIsRefusedWithALogLineAndDefaultsAreUsed)
{
    const juce::String good = encodeCapturePreset (restoredPreset());
    // One kind of damage a row: a channel count of 300, a map entry of 200, a negative format,
    // text cut in half, and bytes that are not JSON. A replacement whose pattern is missing would
    // leave valid text, and the row would then fail for want of a refusal. The second member is
    // the word the log line must contain.
    const std::vector<std::pair<juce::String, std::string>> damaged {
        { good.replace ("\"meterChannelCount\":6", "\"meterChannelCount\":300"), "meterChannelCount" },
        { good.replace ("[1,0,2,", "[1,0,200,"), "channelMap" },
        { good.replace ("\"meterFormat\":6", "\"meterFormat\":-6"), "meterFormat" },
        { good.substring (0, good.length() / 2), "not JSON" },
        { "\x01\x02garbage", "not JSON" },
    };
    for (const auto& [text, reason] : damaged)
    {
        // Made before the launch so that it hears the lines logged during it.
        LogWatch log;
        Launch launch (text);
        auto& app = *launch.app;
        // The default layout is 7.1.4, hence the 12 channels expected in the block below.
        EXPECT_EQ (app.engine->currentMeterFormat(), capture::MeterFormat::atmos7_1_4) << reason;
        EXPECT_EQ (app.updateRateHz, 30.0);
        EXPECT_EQ (app.updateRateLabel->getText(), "30 Hz");
        EXPECT_EQ (capture::loudnessEngineGatingMode (app.engine->_loudnessRef), 0);
        EXPECT_EQ (app.engine->beacon.studioName, "");
        EXPECT_EQ (launch.configManager->shmPtr->meterChannelCount, 12);

        bool refused = false;
        // All three parts must stand in one line; parts spread over several lines do not count.
        for (const auto& line : log.all())
            refused = refused || (line.find ("__default__.json refused") != std::string::npos && line.find (reason) != std::string::npos
                                  && line.find ("defaults used") != std::string::npos);
        EXPECT_TRUE (refused) << reason;

        // The next change of a setting (here the window's format selection) writes the defaults;
        // what the user had is kept aside, never listed.
        ASSERT_TRUE (pumpUntil ([] { return readCapturePreset (Launch::automaticStateFile()).has_value(); }, 3000)) << reason;
        EXPECT_EQ (readCapturePreset (Launch::automaticStateFile())->meterChannelCount, 12);
        EXPECT_EQ (presetsDirectory().getChildFile ("__default__.refused.json").loadFileAsString(), text) << reason;
    }
}

TEST (AppLaunch, APresetIsLimitedToWhatTheControlsOfferAndSendsFiveAcknowledgementsInOrder)
{
    // No state text, so this launch starts from the defaults.
    Launch launch;
    auto& app = *launch.app;
    windowtest::AckClient client;
    ASSERT_TRUE (client.ready());
    ASSERT_TRUE (app.engine->connectManually ("127.0.0.1", client.dataPort()));
    // Whatever the connection itself brings in is collected and dropped, so that the order checked
    // later holds just what the preset caused.
    client.collect (100);
    client.acks.clear();

    const uint32_t generationBefore = launch.configManager->generation();
    // Four values the window cannot show as they are. The rate of 5 is raised to 10, the lowest
    // offered. The window length of 115 ms still reaches the meter although the picker has no such
    // item. Format 7 leaves 7.1.4, and the unknown UID is written to the block as given.
    auto p = restoredPreset();
    p.updateRateHz = 5;
    p.rmsWindowMs = 115.0f;
    p.meterFormat = 7;   // no format
    p.outputDeviceUID = "unplugged.device";
    app.applyCapturePreset (p);
    EXPECT_EQ (app.updateRateLabel->getText(), "10 Hz");
    EXPECT_EQ (app.updateRateSlider->getValue(), 10.0);
    EXPECT_EQ (app.rmsPicker->titleOfSelectedItem(), "100 ms");   // no item within 1 ms: left as it was
    EXPECT_FLOAT_EQ (capture::levelMeterRmsWindow (app.engine->_metricsRef), 115.0f);
    EXPECT_EQ (app.engine->currentMeterFormat(), capture::MeterFormat::atmos7_1_4);
    EXPECT_EQ (app.formatPicker->titleOfSelectedItem(), "7.1.4 Atmos (12ch)");
    // UID and map each bump the generation once; the unplugged device is not selectable.
    EXPECT_EQ (launch.configManager->generation(), generationBefore + 2);
    EXPECT_STREQ (launch.configManager->shmPtr->outputDeviceUID, "unplugged.device");
    EXPECT_EQ (app.outputDevicePicker->indexOfSelectedItem(), 0);

    // The last of the five in the expected order, so once it is here the earlier ones should be
    // too.
    ASSERT_TRUE (client.waitFor ("leq_mode_ack"));
    const std::vector<std::string> order { "loudness_ack", "dialogue_anchor_ack", "loudness_gating_mode_ack", "leq_ack", "leq_mode_ack" };
    std::vector<std::string> seen;
    // Arrival order is kept and other message types are passed over. A repeated or missing
    // acknowledgement makes the lists differ as surely as a swapped one.
    for (const auto& ack : client.acks)
        for (const auto& type : order)
            if (ack.find ("\"type\":\"" + type + "\"") != std::string::npos)
                seen.push_back (type);
    EXPECT_EQ (seen, order);

    struct RateCase
    {
        double rate;
        const char* label;
    };
    // Above the range the label stops at 60; 30.9 is cut to 30, not rounded to 31; 10 is the lower
    // bound itself and is accepted.
    for (const auto& c : { RateCase { 120.0, "60 Hz" }, RateCase { 30.9, "30 Hz" }, RateCase { 10.0, "10 Hz" } })
    {
        p.updateRateHz = c.rate;
        // Lies 0.4 ms from the 130 ms item, inside the 1 ms within which an item is selected.
        p.rmsWindowMs = 130.4f;
        p.meterFormat = 16;
        app.applyCapturePreset (p);
        EXPECT_EQ (app.updateRateLabel->getText(), c.label);
        EXPECT_EQ (app.rmsPicker->titleOfSelectedItem(), "130 ms");
        EXPECT_EQ (app.formatPicker->titleOfSelectedItem(), "9.1.6 Atmos (16ch)");
        // The preset still says 6 channels, but the block gets 16: the count follows the chosen
        // format.
        EXPECT_EQ (launch.configManager->shmPtr->meterChannelCount, 16);
    }
}

TEST (AppLaunch, TheCurrentSettingsMakeThePresetTheyCameFrom)
{
    Launch launch;
    auto& app = *launch.app;
    auto p = restoredPreset();
    p.outputDeviceUID = "";
    p.pinnedNIC = "";
    app.applyCapturePreset (p);
    // Equality holds because no value of this preset is limited or replaced on the way in.
    EXPECT_TRUE (app.currentCapturePreset() == p) << encodeCapturePreset (app.currentCapturePreset());
    // The closure the preferences hold gives the defaults once the delegate is gone.
    auto collect = app.prefsManager->captureState;
    auto apply = app.prefsManager->applyState;
    launch.app->applicationWillTerminate();
    launch.app.reset();
    EXPECT_TRUE (collect() == CapturePreset {});
    apply (p);   // does nothing
}
} // namespace
