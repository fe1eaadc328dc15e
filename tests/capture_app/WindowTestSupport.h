#pragma once

// The capture window's tests: the application launched in this process as main() launches it
// (its engine reading an audio ring of the test's own, its configuration block of the test's
// own), controls found, pressed and read by their component IDs, the configuration block read
// the way the virtual device reads it, and a client that receives the acknowledgements.
//
// The test program links capture_test_support (the test ring, child processes) and
// halvexon_platform_net (UDP sockets), starts a virtual display before JUCE's GUI, runs in a
// loopback-only network namespace, and defines ZELVORIN_CAPTURE_EXECUTABLE (the application, for
// the --snapshot test; skipped without it).
#include "capture/app/AppDelegate.h"
#include "platform/net/UdpSocket.h"

#include <gtest/gtest.h>

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zv::capturetest
{
class TestRing;
}

namespace zv::windowtest
{
/** Runs the message loop (the main queue) for a while / until the condition holds. */
void pump (int milliseconds);
bool pumpUntil (const std::function<bool()>& condition, int timeoutMs = 20000);

/** The configuration block as the virtual device reads it: generation first (acquire), then
    the map, the count (0 read as 12, above 32 as 32) and the UID, from a mapping of its own. */
struct DriverView
{
    bool mapped = false;
    uint32_t generation = 0;
    std::array<int8_t, 32> channelMap {};
    uint8_t storedCount = 0;
    uint32_t meterChannels = 0;
    std::string outputDeviceUID;
};

/** The application launched (login item left alone), window built and hidden, engine started. */
class WindowApp
{
public:
    /** withRing: an audio ring exists before launch (the engine maps it at start). */
    explicit WindowApp (bool withRing = true);
    ~WindowApp();

    captureapp::AppDelegate& app() { return *delegate; }
    capture::CaptureEngine& engine() { return *delegate->engine; }
    captureapp::DeviceConfigManager& config() { return *configManager; }
    capturetest::TestRing& ring() { return *testRing; }

    /** The control with the component ID in the capture window or the channel matrix window;
        the test fails (and throws) when there is none or it is of another kind. */
    template <typename T>
    T& control (const juce::String& id)
    {
        auto* c = dynamic_cast<T*> (delegate->findWindowControl (id));
        if (c == nullptr)
        {
            ADD_FAILURE() << "no control " << id << " of the expected kind";
            throw std::runtime_error ("missing control");
        }
        return *c;
    }

    DriverView readAsDriver() const;

    /** Control log lines since launch (or the last clear), without time stamps. */
    std::vector<std::string> logLines;

    /** The automatic state's file and its decoded content (none when missing or undecodable). */
    juce::File automaticStateFile() const;
    std::optional<captureapp::CapturePreset> automaticState() const;

    /** Feeds the ring in the background: blocks of `channels` channels at 48 kHz whose channels
        0 and 1 carry a 1 kHz sine of the peak amplitude, the others silence; first `leadSeconds`
        as fast as the ring takes them, then at about real time until stopFeeding(). */
    void startFeeding (int channels, double amplitude, double leadSeconds);
    void stopFeeding();

private:
    std::string suffix;
    std::unique_ptr<capturetest::TestRing> testRing;
    std::unique_ptr<captureapp::DeviceConfigManager> configManager;
    std::unique_ptr<captureapp::AppDelegate> delegate;
    std::thread feeder;
    std::atomic<bool> feeding { false };
};

/** A desktop's system tray, stood in for by a window of the test that owns the screen's tray
    selection and announces it to every client as a tray does (a MANAGER message on the root
    window); the tray goes away with the object. */
class FakeTray
{
public:
    FakeTray();
    ~FakeTray();
    FakeTray (const FakeTray&) = delete;
    FakeTray& operator= (const FakeTray&) = delete;
    bool ok() const { return connection != nullptr; }

private:
    void* connection = nullptr;   // the tray's own display connection
    unsigned long window = 0;
};

/** Presses a button as a click does (the click's message handled). */
void press (juce::Button& button);
/** Chooses a picker item as the menu does (the action runs). */
void choose (juce::ComboBox& picker, int index);

/** A display client that did not register: data port P and acknowledgement port P + 2 bound on
    127.0.0.1; collects the acknowledgements that arrive. */
class AckClient
{
public:
    AckClient();
    bool ready() const { return port > 0; }
    int dataPort() const { return port; }

    /** Reads what has arrived (the main loop pumped meanwhile) until a text containing `part`
        is among the collected ones; whether it came. */
    bool waitFor (const std::string& part, int timeoutMs = 20000);
    /** Reads what has arrived within the time. */
    void collect (int milliseconds);

    std::vector<std::string> acks;

private:
    void drain();
    platform::net::UdpSocket data, ack;
    int port = -1;
};

/** Bottom-left frame of the Parts (content height 770) as JUCE bounds. */
juce::Rectangle<int> partFrame (int x, int y, int w, int h);
} // namespace zv::windowtest
