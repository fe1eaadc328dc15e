// The window's readouts and its picture: empty after launch, and while the engine meters a
// -23 LUFS programme (a 1 kHz sine of -23 dBFS peak on L and R, EBU Tech 3341 case 1); the
// readouts' off texts, the pickers left alone while their menu is open, the studio name taken
// over while typed, and `ZelvorinCapture --snapshot`.
#include "WindowTestSupport.h"

#include "platform/appkit/SystemColours.h"
#include "tests/capture/CaptureTestSupport.h"

#include <cmath>
#include <csignal>

#include <juce_audio_formats/juce_audio_formats.h>

namespace zv::windowtest
{
namespace
{
namespace colours = appkit::colours;

juce::Image readPng (const juce::File& file)
{
    juce::FileInputStream in (file);
    if (! in.openedOk())
        return {};
    juce::PNGImageFormat png;
    return png.decodeImage (in);
}

/** The pixel at the centre of a control's frame in a picture of the whole content. */
juce::Colour centreOf (const juce::Image& picture, juce::Rectangle<int> frame)
{
    return picture.getPixelAt (frame.getCentreX(), frame.getCentreY());
}

bool near (juce::Colour a, juce::Colour b, int tolerance = 3)
{
    return std::abs (a.getRed() - b.getRed()) <= tolerance && std::abs (a.getGreen() - b.getGreen()) <= tolerance
           && std::abs (a.getBlue() - b.getBlue()) <= tolerance;
}

std::string describe (juce::Colour c)
{
    return c.toDisplayString (false).toStdString();
}

juce::File outputFile (const char* name)
{
    return juce::File::getCurrentWorkingDirectory().getChildFile (name);
}

const juce::Colour kBackground = colours::windowBackground;
const juce::Colour kIdleCell = kBackground.overlaidWith (colours::systemGray.withAlpha (0.35f));
const juce::Colour kUnusedCell = kBackground.overlaidWith (colours::systemGray.withAlpha (0.05f));
} // namespace

TEST (WindowReadouts, PictureEmptyAndWhileMeteringMinus23Lufs)
{
    WindowApp w;
    auto& app = w.app();

    // Empty: the picture of the content, 530 x 770, every cell idle grey.
    const auto empty = outputFile ("capture-window-empty.png");
    ASSERT_TRUE (app.renderWindowSnapshot (empty));
    auto picture = readPng (empty);
    ASSERT_TRUE (picture.isValid());
    EXPECT_EQ (picture.getWidth(), 530);
    EXPECT_EQ (picture.getHeight(), 770);
    EXPECT_TRUE (near (picture.getPixelAt (5, 5), kBackground)) << describe (picture.getPixelAt (5, 5));
    for (int i : { 0, 5, 15 })
        EXPECT_TRUE (near (centreOf (picture, partFrame (11 + 32 * i, 534, 28, 28)), kIdleCell)) << i;

    // A -23 LUFS programme on L and R of 12-channel blocks (the 7.1.4 format).
    w.startFeeding (12, std::pow (10.0, -23.0 / 20.0), 3.0);
    auto& momentary = w.control<juce::Label> ("loudMLabel");
    auto& integrated = w.control<juce::Label> ("loudILabel");
    const bool settled = pumpUntil (
        [&] {
            app.uiTimerTick();
            return integrated.getText() == "I:  -23.0 LUFS" && momentary.getText() == "M:  -23.0 LUFS";
        },
        8000);
    EXPECT_TRUE (settled) << momentary.getText() << " / " << integrated.getText();
    app.uiTimerTick();
    EXPECT_EQ (w.control<juce::Label> ("loudTPLabel").getText(), "TP: -23.0 dBTP");
    EXPECT_EQ (w.control<juce::Label> ("loudLRALabel").getText(), "LRA: 0.0 LU");
    EXPECT_EQ (w.control<juce::Label> ("playingLabel").getText(), juce::String::fromUTF8 ("\xe2\x96\xb6  PLAYING"));
    EXPECT_EQ (w.control<juce::Label> ("playingLabel").findColour (juce::Label::textColourId), colours::systemGreen);
    EXPECT_EQ (w.control<juce::Label> ("leqALabel").getText(), juce::String::fromUTF8 ("Leq M: \xe2\x80\x94")) << "Leq is off";
    EXPECT_EQ (w.control<juce::Label> ("leqALabel").findColour (juce::Label::textColourId), colours::tertiaryLabel);
    EXPECT_TRUE (w.control<juce::Label> ("srStatusLabel").getText().startsWith ("Driver: 48000 Hz"))
        << w.control<juce::Label> ("srStatusLabel").getText();

    const auto metering = outputFile ("capture-window-metering.png");
    ASSERT_TRUE (app.renderWindowSnapshot (metering));
    w.stopFeeding();
    picture = readPng (metering);
    ASSERT_TRUE (picture.isValid());
    for (int i = 0; i < 16; ++i)
    {
        SCOPED_TRACE (i);
        const auto pixel = centreOf (picture, partFrame (11 + 32 * i, 534, 28, 28));
        const auto expected = i < 2 ? colours::systemGreen : (i < 12 ? kIdleCell : kUnusedCell);
        EXPECT_TRUE (near (pixel, expected)) << describe (pixel) << " expected " << describe (expected);
        EXPECT_EQ (w.control<juce::Label> ("signalCellLabel" + juce::String (i)).getText(),
                   i < 12 ? juce::String (capture::matrixRowLabel (capture::MeterFormat::atmos7_1_4, i)) : juce::String());
    }
}

TEST (WindowReadouts, OffTextsOpenMenusAndTypedStudioName)
{
    WindowApp w;
    auto& app = w.app();
    auto& engine = w.engine();
    const auto le = engine._loudnessRef;
    ASSERT_NE (le, nullptr);

    // Metering switched off by a client: the readouts show their off texts, greyed; the switches
    // follow the engine.
    capture::loudnessEngineSetLoudnessEnabled (le, 0);
    capture::loudnessEngineSetDialogueEnabled (le, 0);
    capture::loudnessEngineSetLeqEnabled (le, 1);
    capture::loudnessEngineSetLeqMode (le, 2);
    app.uiTimerTick();
    const juce::String dash = juce::String::fromUTF8 ("\xe2\x80\x94");
    struct Row
    {
        const char* id;
        juce::String text;
        juce::Colour colour;
    };
    const Row rows[] = {
        { "loudMLabel", "M:  " + dash, colours::tertiaryLabel },       { "loudILabel", "I:  " + dash, colours::tertiaryLabel },
        { "loudLRALabel", "LRA: " + dash, colours::tertiaryLabel },    { "loudTPLabel", "TP: " + dash, colours::tertiaryLabel },
        { "loudDPLabel", "DX%: " + dash, colours::tertiaryLabel },     { "loudDILabel", "DX I: " + dash, colours::tertiaryLabel },
        { "loudDMLabel", "DX M: " + dash, colours::tertiaryLabel },    { "leqALabel", "Leq(m) M: " + dash + " dB", colours::label },
        { "leqCLabel", "Leq(m) I: " + dash + " dB", colours::label },
    };
    for (const auto& r : rows)
    {
        SCOPED_TRACE (r.id);
        auto& label = w.control<juce::Label> (r.id);
        EXPECT_EQ (label.getText(), r.text);
        EXPECT_EQ (label.findColour (juce::Label::textColourId), r.colour);
    }
    EXPECT_FALSE (w.control<juce::ToggleButton> ("loudEnableBtn").getToggleState());
    EXPECT_FALSE (w.control<juce::ToggleButton> ("diEnableBtn").getToggleState());
    EXPECT_TRUE (w.control<juce::ToggleButton> ("leqEnableBtn").getToggleState());
    EXPECT_EQ (w.control<appkit::PopUpButton> ("leqModePicker").indexOfSelectedItem(), 2);

    // While the gate picker's menu is open a client's gating change leaves it alone; it catches
    // up at the first tick after the menu closed.
    auto& gate = w.control<appkit::PopUpButton> ("gatingPicker");
    app.menuWillOpen (gate);
    capture::loudnessEngineSetGatingMode (le, 1);
    app.uiTimerTick();
    EXPECT_EQ (gate.indexOfSelectedItem(), 0);
    app.menuDidClose (gate);
    app.uiTimerTick();
    EXPECT_EQ (gate.indexOfSelectedItem(), 1);

    // A typed studio name reaches the announce message and the saved state without Return.
    ASSERT_TRUE (pumpUntil ([&] { return app.prefsManager->automaticStateWrites > 0; }));
    w.control<juce::TextEditor> ("nameField").setText ("Stage 4", true);
    app.uiTimerTick();
    EXPECT_EQ (engine.beacon.studioName, "Stage 4");
    EXPECT_NE (engine.beacon.announceJSON.find ("\"device\":\"ZelvorinCapture Stage 4\""), std::string::npos) << engine.beacon.announceJSON;
    EXPECT_TRUE (pumpUntil ([&] { return w.automaticState() && w.automaticState()->studioName == "Stage 4"; }));

    // No loudness engine (the engine stopped): only the momentary label says so.
    engine.stop();
    app.updateLoudnessLabels();
    EXPECT_EQ (w.control<juce::Label> ("loudMLabel").getText(), "M: (no engine)");
    EXPECT_EQ (w.control<juce::Label> ("loudILabel").getText(), "I:  " + dash);
}

TEST (WindowReadouts, TheAudioServerStandInPlaysMinus23LufsThroughTheDriverIntoTheWindow)
{
#ifndef ZELVORIN_CAPTURE_EXECUTABLE
    GTEST_SKIP() << "the build folder is not known to this build";
#else
    // The audio server stand-in of the same build, with the driver it loads by default.
    const auto buildRoot = juce::File (ZELVORIN_CAPTURE_EXECUTABLE).getParentDirectory().getParentDirectory().getParentDirectory();
    const auto server = buildRoot.getChildFile ("tools/zelvorin-audio-server/zelvorin-audio-server");
    if (! server.existsAsFile())
        GTEST_SKIP() << "zelvorin-audio-server is not built";

    // 4 s of a stereo 1 kHz sine of -23 dBFS peak at 48 kHz, 32-bit float.
    const auto wav = outputFile ("minus23.wav");
    wav.deleteFile();
    {
        constexpr int rate = 48000, frames = 4 * rate;
        juce::AudioBuffer<float> audio (2, frames);
        const double amplitude = std::pow (10.0, -23.0 / 20.0);
        for (int f = 0; f < frames; ++f)
        {
            const auto v = static_cast<float> (amplitude * std::sin (2.0 * juce::MathConstants<double>::pi * 1000.0 * f / rate));
            audio.setSample (0, f, v);
            audio.setSample (1, f, v);
        }
        std::unique_ptr<juce::OutputStream> out = std::make_unique<juce::FileOutputStream> (wav);
        juce::WavAudioFormat format;
        std::unique_ptr<juce::AudioFormatWriter> writer (format.createWriterFor (out.get(), rate, 2, 32, {}, 0));
        ASSERT_NE (writer, nullptr);
        out.release();
        ASSERT_TRUE (writer->writeFromAudioSampleBuffer (audio, 0, frames));
    }

    WindowApp w;   // its ring exists; the driver resets it at load and writes the configured 12 channels
    auto& app = w.app();
    capturetest::ChildProcess audioServer;
    ASSERT_TRUE (audioServer.start (server.getFullPathName().toStdString(), { "--input", wav.getFullPathName().toStdString(), "--speed", "1" }));
    auto& momentary = w.control<juce::Label> ("loudMLabel");
    auto& integrated = w.control<juce::Label> ("loudILabel");
    const bool settled = pumpUntil (
        [&] {
            app.uiTimerTick();
            return integrated.getText() == "I:  -23.0 LUFS" && momentary.getText() == "M:  -23.0 LUFS";
        },
        8000);
    EXPECT_TRUE (settled) << momentary.getText() << " / " << integrated.getText() << "\n" << audioServer.allText();
    EXPECT_EQ (w.engine().lastNumChannels.load(), 12) << "the driver wrote the meter channels the window's format set";
    EXPECT_EQ (w.engine().lastSampleRate.load(), 48000);
    EXPECT_EQ (w.control<juce::Label> ("playingLabel").getText(), juce::String::fromUTF8 ("\xe2\x96\xb6  PLAYING"));
    audioServer.signal (SIGTERM);
    audioServer.waitForExit (5000);
#endif
}

TEST (WindowReadouts, SnapshotOptionWritesTheWindowAndQuits)
{
#ifndef ZELVORIN_CAPTURE_EXECUTABLE
    GTEST_SKIP() << "the application's path is not known to this build";
#else
    capturetest::ChildProcess child;
    const auto file = outputFile ("capture-window-snapshot.png");
    file.deleteFile();
    ASSERT_TRUE (child.start (ZELVORIN_CAPTURE_EXECUTABLE, { "--snapshot", file.getFullPathName().toStdString() },
                              { "ZELVORIN_TEST_NAME_SUFFIX=_wtsnap" + std::to_string (::getpid()) }));
    EXPECT_EQ (child.waitForExit (30000), 0) << child.allText();
    const auto picture = readPng (file);
    ASSERT_TRUE (picture.isValid()) << child.allText();
    EXPECT_EQ (picture.getWidth(), 530);
    EXPECT_EQ (picture.getHeight(), 770);
    EXPECT_TRUE (near (centreOf (picture, partFrame (11, 534, 28, 28)), kIdleCell));
#endif
}
} // namespace zv::windowtest
