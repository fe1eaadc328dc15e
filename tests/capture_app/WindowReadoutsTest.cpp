// The window's readouts and its picture: empty after launch, and while the engine meters a
// -23 LUFS programme (a 1 kHz sine of -23 dBFS peak on L and R, EBU Tech 3341 case 1) that the
// audio server stand-in plays through the driver; the readouts' off texts, the pickers left alone
// while their menu is open, and the studio name taken over while typed.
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

/** The audio server stand-in of the same build (it loads the build's driver by default). */
juce::File audioServerProgram()
{
#ifdef ZELVORIN_CAPTURE_EXECUTABLE
    const auto buildRoot = juce::File (ZELVORIN_CAPTURE_EXECUTABLE).getParentDirectory().getParentDirectory().getParentDirectory();
    return buildRoot.getChildFile ("tools/zelvorin-audio-server/zelvorin-audio-server");
#else
    return {};
#endif
}

/** A stereo 1 kHz sine of the peak amplitude at 48 kHz, 32-bit float. */
bool writeSineWav (const juce::File& file, double amplitude, double seconds)
{
    constexpr int rate = 48000;
    const int frames = static_cast<int> (seconds * rate);
    juce::AudioBuffer<float> audio (2, frames);
    for (int f = 0; f < frames; ++f)
    {
        const auto v = static_cast<float> (amplitude * std::sin (2.0 * juce::MathConstants<double>::pi * 1000.0 * f / rate));
        audio.setSample (0, f, v);
        audio.setSample (1, f, v);
    }
    file.deleteFile();
    auto out = std::make_unique<juce::FileOutputStream> (file);
    juce::WavAudioFormat format;
    std::unique_ptr<juce::AudioFormatWriter> writer (format.createWriterFor (out.get(), rate, 2, 32, {}, 0));
    if (writer == nullptr)
        return false;
    out.release();
    return writer->writeFromAudioSampleBuffer (audio, 0, frames);
}

const juce::Colour kBackground = colours::windowBackground;
const juce::Colour kIdleCell = kBackground.overlaidWith (colours::systemGray.withAlpha (0.35f));
const juce::Colour kUnusedCell = kBackground.overlaidWith (colours::systemGray.withAlpha (0.05f));
} // namespace

TEST (WindowReadouts, PictureEmptyAndWhileMeteringMinus23LufsFromTheAudioServerStandIn)
{
    const auto server = audioServerProgram();
    if (! server.existsAsFile())
        GTEST_SKIP() << "zelvorin-audio-server is not built";
    const auto wav = outputFile ("minus23.wav");
    ASSERT_TRUE (writeSineWav (wav, std::pow (10.0, -23.0 / 20.0), 60.0));   // playing still while the window is checked, however slowly it starts

    WindowApp w;   // its ring exists; the driver resets it at load and writes the configured channels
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

    // The programme played into the virtual device: the driver reduces it to the 12 meter
    // channels that the window's format put into the configuration block (L and R carry it).
    capturetest::ChildProcess audioServer;
    ASSERT_TRUE (audioServer.start (server.getFullPathName().toStdString(), { "--input", wav.getFullPathName().toStdString(), "--speed", "1" }));
    auto& momentary = w.control<juce::Label> ("loudMLabel");
    auto& integrated = w.control<juce::Label> ("loudILabel");
    const bool settled = pumpUntil (
        [&] {
            app.uiTimerTick();
            return integrated.getText() == "I:  -23.0 LUFS" && momentary.getText() == "M:  -23.0 LUFS";
        },
        60000);
    EXPECT_TRUE (settled) << momentary.getText() << " / " << integrated.getText() << "\n" << audioServer.allText();
    EXPECT_EQ (w.engine().lastNumChannels.load(), 12) << "the driver wrote the meter channels the window's format set";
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
    audioServer.signal (SIGTERM);
    audioServer.waitForExit (5000);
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

// Dialogue on but nothing measured yet: the engine reports the protocol's "no value" (-1 for
// the speech share and the dialogue momentary loudness); the window shows its dash for each,
// never "-1.0".
TEST (WindowReadouts, DialogueWithoutAValueShowsTheDash)
{
    WindowApp w;
    auto& app = w.app();
    const auto le = w.engine()._loudnessRef;
    ASSERT_NE (le, nullptr);
    capture::loudnessEngineSetDialogueEnabled (le, 1);
    ASSERT_EQ (capture::loudnessEngineDialoguePercent (le), -1.0f);
    ASSERT_EQ (capture::loudnessEngineDialogueMomentary (le), -1.0);
    app.uiTimerTick();
    const juce::String dash = juce::String::fromUTF8 ("\xe2\x80\x94");
    EXPECT_EQ (w.control<juce::Label> ("loudDPLabel").getText(), "DX%: " + dash);
    EXPECT_EQ (w.control<juce::Label> ("loudDMLabel").getText(), "DX M: " + dash);
    EXPECT_EQ (w.control<juce::Label> ("loudDILabel").getText(), "DX I: " + dash);
    EXPECT_EQ (w.control<juce::Label> ("loudDPLabel").findColour (juce::Label::textColourId), colours::label);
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

} // namespace zv::windowtest
