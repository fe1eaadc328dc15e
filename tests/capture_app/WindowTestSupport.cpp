/*
 * Launches the capture application inside the test process, tears it down again, and supplies the
 * means to drive and observe it. WindowApp first fixes a unique name suffix, from which the shared
 * memory names are built, then creates the ring, the configuration manager and the application,
 * and releases them in reverse order. Window actions run through the message loop on the test's
 * thread, while a second thread feeds the ring until an atomic flag stops it. The configuration
 * block is read through a fresh mapping, acknowledgements through UDP sockets.
 */
#include "WindowTestSupport.h"

#include "capture/app/PresetPanel.h"
#include "shared/ObjectNames.h"
#include "tests/capture/CaptureTestSupport.h"
#include "tests/support/MessageLoop.h"

#include <chrono>
#include <cmath>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace zv::windowtest
{
void pump (int milliseconds)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
}

bool pumpUntil (const std::function<bool()>& condition, int timeoutMs)
{
    return zv::test::dispatchUntil (condition, timeoutMs);
}

juce::Rectangle<int> partFrame (int x, int y, int w, int h)
{
    // JUCE measures y downwards, so the frame is flipped: y 10 with h 20 starts at 770 - 10 - 20 =
    // 740.
    return { x, 770 - y - h, w, h };
}

void press (juce::Button& button)
{
    button.triggerClick();   // posted: handled once the loop has reached what is posted after it
    // A failure here returns from press() alone; the calling test goes on.
    ASSERT_TRUE (zv::test::dispatchPosted()) << button.getName();
    pump (30);
}

void choose (juce::ComboBox& picker, int index)
{
    // Item ids start at 1, since JUCE keeps 0 for no selection: index 0 becomes id 1. The
    // synchronous notification runs the handler before this returns.
    picker.setSelectedId (index + 1, juce::sendNotificationSync);
}

//==============================================================================
namespace
{
std::string uniqueSuffix()
{
    // The process id keeps parallel test programs apart, the counter the objects within one:
    // _wt77_1, then _wt77_2.
    static int count = 0;
    return "_wt" + std::to_string (::getpid()) + "_" + std::to_string (++count);
}
} // namespace

WindowApp::WindowApp (bool withRing)
{
    suffix = uniqueSuffix();
    testRing = std::make_unique<capturetest::TestRing> (suffix);   // sets the name suffix
    if (withRing)
    {
        EXPECT_TRUE (testRing->create());
    }
    ::shm_unlink (names::withTestSuffix (config::kDriverConfigName).c_str());
    // Built after the unlink, so a block left under this name cannot be opened again.
    configManager = std::make_unique<captureapp::DeviceConfigManager>();

    // Every test starts without presets and without an automatic state.
    for (const auto& f : captureapp::presetsDirectory().findChildFiles (juce::File::findFiles, false, "*"))
        f.deleteFile();

    captureapp::LaunchOptions options;
    options.registerLoginItem = false;
    delegate = std::make_unique<captureapp::AppDelegate> (options);
    delegate->deviceConfig = configManager.get();
    // Set before the launch below, so that lines logged during it are collected too.
    delegate->onControlLogLine = [this] (const std::string& line) { logLines.push_back (line); };
    delegate->applicationDidFinishLaunching();
}

WindowApp::~WindowApp()
{
    // The feeder writes to testRing and must be joined before the ring goes.
    stopFeeding();
    if (delegate != nullptr)
    {
        delegate->closeChannelMatrix();
        captureapp::PresetPanel::close();
        delegate->applicationWillTerminate();
        // The delegate was given a plain pointer to the manager, so it is destroyed first.
        delegate.reset();
    }
    pump (20);
    configManager.reset();
    ::shm_unlink (names::withTestSuffix (config::kDriverConfigName).c_str());
    testRing.reset();
}

DriverView WindowApp::readAsDriver() const
{
    DriverView view;
    const auto name = names::withTestSuffix (config::kDriverConfigName);
    const int fd = ::shm_open (name.c_str(), O_RDONLY, 0);
    if (fd < 0)
        return view;
    void* p = ::mmap (nullptr, config::kLayoutSize, PROT_READ, MAP_SHARED, fd, 0);
    ::close (fd);
    if (p == MAP_FAILED)
        return view;
    const auto* block = static_cast<const config::DriverConfigShm*> (p);
    view.mapped = true;
    // Read first: acquire keeps the reads below from moving ahead of it.
    view.generation = block->generation.load (std::memory_order_acquire);
    std::copy (std::begin (block->channelMap), std::end (block->channelMap), view.channelMap.begin());
    view.storedCount = block->meterChannelCount;
    view.meterChannels = config::effectiveMeterChannels (view.storedCount);
    // Zero-filled and copied one byte short, so that text filling the whole field still ends in a
    // zero.
    char uid[config::kUIDCapacity] = {};
    std::copy (block->outputDeviceUID, block->outputDeviceUID + config::kUIDCapacity - 1, uid);
    view.outputDeviceUID = uid;
    ::munmap (p, config::kLayoutSize);
    return view;
}

juce::File WindowApp::automaticStateFile() const
{
    return captureapp::presetsDirectory().getChildFile (juce::String (captureapp::kAutomaticStateName) + ".json");
}

std::optional<captureapp::CapturePreset> WindowApp::automaticState() const
{
    const auto file = automaticStateFile();
    if (! file.existsAsFile())
        return std::nullopt;
    return captureapp::decodeCapturePreset (file.loadFileAsString());
}

void WindowApp::startFeeding (int channels, double amplitude, double leadSeconds)
{
    // Assigning to a std::thread that is still joinable ends the program, so an earlier feeder is
    // joined first.
    stopFeeding();
    feeding = true;
    feeder = std::thread ([this, channels, amplitude, leadSeconds] {
        constexpr int rate = 48000, frames = 512;
        const double step = 2.0 * juce::MathConstants<double>::pi * 1000.0 / rate;
        uint64_t frame = 0;
        const auto start = std::chrono::steady_clock::now();
        while (feeding)
        {
            const double produced = static_cast<double> (frame) / rate;
            const double elapsed = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
            // With a lead of 2 s, 187 blocks make 1.995 s and one more is sent; 188 make 2.005 s
            // and the loop waits for the clock.
            if (produced > leadSeconds + elapsed)
            {
                std::this_thread::sleep_for (std::chrono::milliseconds (2));
                continue;
            }
            const bool ok = testRing->produce (frames, static_cast<uint32_t> (channels), rate, [&] (int f, int c) {
                // The phase comes from the running frame number, which a refused block leaves
                // unchanged, so the sine continues without a jump.
                return c < 2 ? static_cast<float> (amplitude * std::sin (step * static_cast<double> (frame + static_cast<uint64_t> (f)))) : 0.0f;
            });
            if (ok)
                frame += frames;
            else
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }
    });
}

void WindowApp::stopFeeding()
{
    feeding = false;
    if (feeder.joinable())
        feeder.join();
}

//==============================================================================
AckClient::AckClient()
{
    // A pair of free ports P, P + 2 on loopback.
    for (int attempt = 0; attempt < 200 && port < 0; ++attempt)
    {
        // Ports fall in 20000 to 49999: process id 1 tries 27919, then 42648.
        const int p = 20000 + static_cast<int> ((static_cast<unsigned> (::getpid()) * 7919u + static_cast<unsigned> (attempt) * 104729u) % 30000u);
        if (data.bind ("127.0.0.1", p) && ack.bind ("127.0.0.1", p + 2))
            port = p;
        else
        {
            // The first bind may have succeeded, so both sockets are closed before the next
            // attempt.
            data.close();
            ack.close();
        }
    }
}

void AckClient::drain()
{
    char buffer[2048];
    for (;;)
    {
        const auto r = ack.receive (buffer, sizeof (buffer));
        if (r.status != platform::net::UdpSocket::ReadResult::Status::datagram)
            break;
        acks.emplace_back (buffer, r.bytes);
    }
    // Data packets are read and dropped, so that their queue never fills.
    while (data.receive (buffer, sizeof (buffer)).status == platform::net::UdpSocket::ReadResult::Status::datagram)
    {
    }
}

bool AckClient::waitFor (const std::string& part, int timeoutMs)
{
    // The search covers everything collected so far; an old match counts at once unless acks is
    // cleared first.
    return pumpUntil (
        [&] {
            drain();
            for (const auto& a : acks)
                if (a.find (part) != std::string::npos)
                    return true;
            return false;
        },
        timeoutMs);
}

void AckClient::collect (int milliseconds)
{
    const auto end = juce::Time::getMillisecondCounter() + static_cast<juce::uint32> (milliseconds);
    while (juce::Time::getMillisecondCounter() < end)
    {
        drain();
        pump (10);
    }
    drain();
}
} // namespace zv::windowtest

// Xlib's macros (None, Bool, Status...) stay below everything else.
#include <X11/Xlib.h>

namespace zv::windowtest
{
FakeTray::FakeTray()
{
    ::Display* display = XOpenDisplay (nullptr);
    if (display == nullptr)
        return;
    const int screen = DefaultScreen (display);
    const ::Window root = RootWindow (display, screen);
    window = XCreateSimpleWindow (display, root, 0, 0, 1, 1, 0, 0, 0);
    const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string (screen);
    const Atom selection = XInternAtom (display, name.c_str(), False);
    // Owned before the announcement, so a client that reacts to MANAGER finds the tray window.
    XSetSelectionOwner (display, selection, window, CurrentTime);

    XEvent event {};
    event.xclient.type = ClientMessage;
    event.xclient.window = root;
    event.xclient.message_type = XInternAtom (display, "MANAGER", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = CurrentTime;
    event.xclient.data.l[1] = static_cast<long> (selection);
    event.xclient.data.l[2] = static_cast<long> (window);
    XSendEvent (display, root, False, StructureNotifyMask, &event);
    XSync (display, False);
    // Set last: ok() stays false when no display could be opened.
    connection = display;
}

FakeTray::~FakeTray()
{
    if (auto* display = static_cast<::Display*> (connection))
    {
        XDestroyWindow (display, window);
        XCloseDisplay (display);
    }
}
} // namespace zv::windowtest
