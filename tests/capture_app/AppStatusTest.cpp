// What the application shows of its state: the status line, the playing label, the chain status
// line, the status item's icon (symbol and colour, checked on its pixels) and the status menu,
// for no ring, an idle ring, audio arriving and a registered client; the open menu drawn to PNG.
#include "WindowTestSupport.h"

#include "capture/app/StatusBarController.h"
#include "platform/appkit/SystemColours.h"
#include "tests/capture/CaptureTestSupport.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
using namespace zv;
using namespace zv::captureapp;
using zv::windowtest::pump;
using zv::windowtest::pumpUntil;
using zv::windowtest::WindowApp;

// The UTF-8 bytes go through CharPointer_UTF8 because juce::String's plain char* constructor
// expects ASCII. Menu titles are compared with these strings in full, so the two spaces after the
// symbol count as well.
const juce::String notConnected (juce::CharPointer_UTF8 ("\xe2\xac\xa4  Not connected"));
const juce::String connected (juce::CharPointer_UTF8 ("\xe2\xac\xa4  Connected"));

/** The icon's pixels: covered ones all in the colour, and how much of the square is covered. */
struct IconPixels
{
    bool valid = false;
    // Starts true and is only ever cleared, so it also holds for an invalid icon and for one with
    // no pixel above half opacity. Read it together with valid and coverage.
    bool allInColour = true;
    double coverage = 0.0;
};

// Returns before the division when the image is invalid, leaving valid false and coverage 0.
IconPixels inspect (const juce::Image& icon, juce::Colour colour)
{
    IconPixels r;
    if (! icon.isValid())
        return r;
    r.valid = true;
    double covered = 0.0;
    for (int y = 0; y < icon.getHeight(); ++y)
        for (int x = 0; x < icon.getWidth(); ++x)
        {
            const auto px = icon.getPixelAt (x, y);
            // Alpha is summed rather than pixels counted, so a smoothed edge pixel at half opacity
            // adds 0.5.
            covered += static_cast<double> (px.getFloatAlpha());
            // Faint edge pixels are skipped, as their colour loses precision at low alpha. The
            // others may differ by 2 levels per channel, which absorbs rounding: for a wanted red
            // of 255, 253 passes and 252 clears the flag.
            if (px.getFloatAlpha() > 0.5f && (std::abs (px.getRed() - colour.getRed()) > 2 || std::abs (px.getGreen() - colour.getGreen()) > 2
                                              || std::abs (px.getBlue() - colour.getBlue()) > 2))
                r.allInColour = false;
        }
    // The mean alpha over the square: in a 10 x 10 icon, 30 opaque pixels and 20 at half opacity
    // give 40 / 100 = 0.4.
    r.coverage = covered / (icon.getWidth() * icon.getHeight());
    return r;
}

/** One state as the display refresh leaves it. */
struct Shown
{
    std::string status, playing, chain, symbol;
    juce::Colour iconColour;
    IconPixels pixels;
    juce::StringArray menu;
};

// Runs the refresh by hand before reading anything, so the labels, icon and menu describe the same
// moment and no timer has to be waited for.
Shown shown (WindowApp& w)
{
    auto& app = w.app();
    app.uiTimerTick();
    Shown s;
    s.status = app.statusLabel->getText().toStdString();
    s.playing = app.playingLabel->getText().toStdString();
    s.chain = app.srStatusLabel->getText().toStdString();
    const auto state = app.statusBar->currentIconState();
    s.symbol = state.symbol;
    s.iconColour = state.colour;
    // Compared with the colour the controller itself reports, so this shows that the drawn image
    // agrees with the reported state; the tests check separately that the colour is the right one.
    s.pixels = inspect (app.statusBar->statusItem->image(), state.colour);
    // The opening hook runs before the titles are read, as it would when a user opens the menu.
    app.statusBar->menu.onWillOpen();
    s.menu = app.statusBar->menu.visibleTitles();
    return s;
}

juce::File besideProgram (const juce::String& name)
{
    return juce::File::getCurrentWorkingDirectory().getChildFile (name);
}

TEST (AppStatus, NoRingAndAnIdleRing)
{
    // Each pass builds its own WindowApp, and both must look the same to the user: a ring without
    // audio shows nothing more than no ring at all.
    for (const bool withRing : { false, true })
    {
        WindowApp w (withRing);
        ASSERT_TRUE (pumpUntil ([&] { return w.app().statusLabel->getText() == "Waiting for client..."; }));
        EXPECT_EQ (w.engine().shmPtr.load() != nullptr, withRing);
        const auto s = shown (w);
        EXPECT_EQ (s.playing, "\xe2\x96\xa0  STOPPED");
        EXPECT_EQ (s.chain, "");   // nothing chained, no block read yet
        EXPECT_EQ (s.symbol, "bolt.horizontal.circle");
        EXPECT_EQ (s.iconColour, appkit::colours::systemGray);
        EXPECT_TRUE (s.pixels.valid && s.pixels.allInColour);
        const juce::String dash (juce::CharPointer_UTF8 ("\xe2\x80\x94"));
        // The dash entries are how visibleTitles reports separators. The client's address line is
        // absent because there is no client.
        juce::StringArray expected;
        for (const auto& t : { juce::String ("Zelvorin Connect           Version " ZELVORIN_CAPTURE_VERSION), dash, notConnected, dash,
                               juce::String ("Show ZelvorinConnect Window"), dash, juce::String ("Quit ZelvorinConnect") })
            expected.add (t);
        EXPECT_EQ (s.menu, expected);
    }
}

TEST (AppStatus, AudioArrivingThenAClientRegistered)
{
    WindowApp w (true);
    auto& app = w.app();
    auto& engine = w.engine();
    w.startFeeding (12, 0.5, 0.5);
    // The pointer is tested first, so the meter is not queried until the engine has its metrics.
    ASSERT_TRUE (pumpUntil ([&] { return engine._metricsRef != nullptr && capture::levelMeterHasSignal (engine._metricsRef); }, 5000));

    auto audio = shown (w);
    // Signal and registration are shown independently: audio alone switches the playing label and
    // the icon, while the status line goes on waiting.
    EXPECT_EQ (audio.status, "Waiting for client...");
    EXPECT_EQ (audio.playing, "\xe2\x96\xb6  PLAYING");
    EXPECT_EQ (audio.chain, "Driver: 48000 Hz \xe2\x80\x94 not chained");
    EXPECT_EQ (audio.symbol, "arrowtriangle.right.square");
    EXPECT_EQ (audio.iconColour, appkit::colours::systemOrange);
    EXPECT_TRUE (audio.pixels.valid && audio.pixels.allInColour);
    EXPECT_TRUE (audio.menu.contains (notConnected));

    // The chain status line with a chained device, as the driver reports back.
    auto& config = w.config();
    // A non-empty UID is what takes the line out of its "not chained" wording; it is cleared again
    // after the cases.
    config.outputDeviceUID = "sim.chained";
    auto* block = config.shmPtr;
    ASSERT_NE (block, nullptr);
    struct ChainCase
    {
        // The flag selects between the plain line and the warning, and a chainedRate of 0 is
        // worded as "unknown rate". The driver's 48000 Hz comes from the audio being fed and is
        // the same in all three cases.
        uint8_t mismatch;
        uint32_t chainedRate;
        const char* text;
        juce::Colour colour;
    };
    for (const auto& c : { ChainCase { 0, 48000, "Driver: 48000 Hz \xe2\x80\x94 chained device: 48000 Hz \xe2\x9c\x93", appkit::colours::secondaryLabel },
                           ChainCase { 1, 44100, "\xe2\x9a\xa0 Driver is 48000 Hz but chained device runs at 44100 Hz \xe2\x80\x94 chain disabled",
                                       appkit::colours::systemOrange },
                           ChainCase { 1, 0, "\xe2\x9a\xa0 Driver is 48000 Hz but chained device runs at unknown rate \xe2\x80\x94 chain disabled",
                                       appkit::colours::systemOrange } })
    {
        block->srMismatch.store (c.mismatch);
        block->chainedSR.store (c.chainedRate);
        // Called directly, so each pair of stored values is shown without waiting for a refresh.
        app.updateChainStatus();
        EXPECT_EQ (app.srStatusLabel->getText().toStdString(), c.text);
        EXPECT_EQ (app.srStatusLabel->findColour (juce::Label::textColourId), c.colour);
    }
    config.outputDeviceUID.clear();

    // A client registers with data port P.
    windowtest::AckClient client;
    ASSERT_TRUE (client.ready());
    // The datagram is handed to the engine without a socket. Its sender port, 40000, differs from
    // client_port on purpose of the check below: the status line must show the data port from the
    // message.
    engine.handleRegistrationDatagram ("{\"type\":\"register_client\",\"client_ip\":\"127.0.0.1\",\"client_port\":" + std::to_string (client.dataPort())
                                           + ",\"name\":\"Test\"}",
                                       "127.0.0.1", 40000);
    ASSERT_TRUE (engine.clientRegistered);
    const std::string connectedLine = "Connected \xe2\x86\x92 127.0.0.1:" + std::to_string (client.dataPort());
    ASSERT_TRUE (pumpUntil ([&] { return app.statusLabel->getText().toStdString() == connectedLine; }));
    const auto registered = shown (w);
    EXPECT_EQ (registered.symbol, "arrowtriangle.right.square.fill");
    EXPECT_EQ (registered.iconColour, appkit::colours::systemGreen);
    EXPECT_TRUE (registered.pixels.valid && registered.pixels.allInColour);
    // Filled symbols cover clearly more of the square than outlined ones.
    EXPECT_GT (registered.pixels.coverage, audio.pixels.coverage * 1.5);
    EXPECT_TRUE (registered.menu.contains (connected));
    EXPECT_TRUE (registered.menu.contains ("    127.0.0.1:" + juce::String (client.dataPort())));
    EXPECT_EQ (app.statusLabel->findColour (juce::Label::textColourId), appkit::colours::systemGreen);

    // The open menu, drawn as the desktop draws it: one line more than without a client.
    const auto open = app.statusBar->menu.renderOpenMenu (2.0f);
    // A juce::FileOutputStream appends to an existing file, so an earlier picture is removed
    // first.
    besideProgram ("capture-app-status-menu.png").deleteFile();
    {
        juce::FileOutputStream out (besideProgram ("capture-app-status-menu.png"));
        ASSERT_TRUE (juce::PNGImageFormat().writeImageToStream (open, out));
    }
    engine.disconnectClient();
    ASSERT_FALSE (engine.clientRegistered);
    // Same menu after the disconnect: the width stays, and the height shrinks by the client's
    // line.
    const auto closed = app.statusBar->menu.renderOpenMenu (2.0f);
    EXPECT_EQ (closed.getWidth(), open.getWidth());
    EXPECT_GT (open.getHeight(), closed.getHeight());
    w.stopFeeding();
}

TEST (AppStatus, TheIconOfEachStateAndTheControllerWithoutItsSources)
{
    // Registration decides the fill and signal the shape, so a registered client in silence gets
    // the filled bolt. Green goes with registration; without it, signal decides between orange and
    // gray.
    struct Case
    {
        bool registered, signal;
        const char* symbol;
        juce::Colour colour;
    };
    for (const auto& c : { Case { true, true, "arrowtriangle.right.square.fill", appkit::colours::systemGreen },
                           Case { true, false, "bolt.horizontal.circle.fill", appkit::colours::systemGreen },
                           Case { false, true, "arrowtriangle.right.square", appkit::colours::systemOrange },
                           Case { false, false, "bolt.horizontal.circle", appkit::colours::systemGray } })
    {
        StatusBarController bar;
        bar.updateStatusIcon (c.registered, c.signal);
        // The symbol is a C string, so its text is compared, not its address.
        EXPECT_STREQ (bar.currentIconState().symbol, c.symbol);
        const auto pixels = inspect (bar.statusItem->image(), c.colour);
        EXPECT_TRUE (pixels.valid && pixels.allInColour) << c.symbol;
        // Rules out an almost empty image, which would pass the colour check.
        EXPECT_GT (pixels.coverage, 0.1) << c.symbol;
    }
    // Without a status source the menu reads "not connected"; without a window "Show" does nothing.
    StatusBarController bar;
    bar.menu.onWillOpen();
    EXPECT_TRUE (bar.menu.visibleTitles().contains (notConnected));
    // True means that the item could be chosen, not that it had an effect.
    EXPECT_TRUE (bar.menu.performItem ("Show ZelvorinConnect Window"));
    int quits = 0;
    // The handler only counts, so choosing Quit leaves the test program running.
    bar.onQuit = [&quits] { ++quits; };
    EXPECT_TRUE (bar.menu.performItem ("Quit ZelvorinConnect"));
    EXPECT_EQ (quits, 1);
    EXPECT_FALSE (bar.menu.performItem (notConnected));   // disabled
}
} // namespace
