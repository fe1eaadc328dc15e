// The window of the built plug-in, opened by halvexon-host through the host's editor API after it
// has played a -23 LUFS programme (a 1 kHz sine at -23 dBFS peak on both channels, BS.1770): the
// readouts show what the refresh makes of it, compared pixel for pixel with labels of the
// expected texts over the editor's background.
#include "tests/editor/EditorHarness.h"
#include "tests/host/HostProcess.h"

#include <gtest/gtest.h>

using namespace zv::test;

TEST (EditorSnapshotHost, WindowShowsTheProgrammeItMeasured)
{
    REQUIRE_DISPLAY();
    // The editor of an idle instance in this program gives the background and the bounds.
    EditorSession local (false);
    auto& e = local.editor();
    const juce::Colour white (0xffffffff);

    for (const char* format : { "vst3", "lv2" })
    {
        ScratchFolder scratch;
        const auto png = scratch.path ("editor.png");
        // --report keeps the host playing (silence) until the meter has measured and published
        // the whole programme, as the audio of a DAW goes on after a clip.
        const auto run = runHost ({ "--format", format, "--tone", "1000:-23:4", "--report", "--editor-snapshot", png });
        expectClean (run);
        const auto picture = juce::ImageFileFormat::loadFrom (scratch.file ("editor.png"));
        ASSERT_TRUE (picture.isValid()) << format;
        ASSERT_EQ (picture.getWidth(), 600) << format;
        ASSERT_EQ (picture.getHeight(), 630) << format;
        scratch.file ("editor.png").copyFileTo (juce::File::getCurrentWorkingDirectory().getChildFile (juce::String ("host-") + format + "-editor.png"));

        EXPECT_EQ (differingPixels (areaOf (picture, e.integratedReadout), referenceLabel (e, e.integratedReadout, "I: -23.0 LUFS", white, true)), 0)
            << format;
        EXPECT_EQ (differingPixels (areaOf (picture, e.truePeakReadout), referenceLabel (e, e.truePeakReadout, "-23.0 dBTP", white, true)), 0)
            << format;
        // A near miss is told apart.
        EXPECT_GT (differingPixels (areaOf (picture, e.integratedReadout), referenceLabel (e, e.integratedReadout, "I: -23.9 LUFS", white, true)), 0)
            << format;
        EXPECT_EQ (differingPixels (areaOf (picture, e.connectionStatusLabel),
                                    referenceLabel (e, e.connectionStatusLabel, "Waiting for client...", juce::Colour (0xffffa500), true)),
                   0)
            << format;
    }
}
