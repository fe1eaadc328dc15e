// The analyzer's editor tells the version of the bundle it is in: the number the built LV2
// bundle gives hosts (doap:revision), drawn at the window's bottom right. The picture is written
// next to the program (analyzer-editor.png).
#include "analyzer/LoudnessAnalyzerAudioProcessor.h"

#include <gtest/gtest.h>

#include <juce_gui_basics/juce_gui_basics.h>

#include <cmath>
#include <memory>

namespace
{
/** The bundle's version as its description gives it to hosts. */
juce::String bundleRevision()
{
    const auto ttl = juce::File (HALVEXON_TEST_ANALYZER_LV2).getChildFile ("dsp.ttl").loadFileAsString();
    const auto from = ttl.indexOf ("doap:revision \"");
    if (from < 0)
        return {};
    const auto start = from + 15;
    return ttl.substring (start, ttl.indexOfChar (start, '"'));
}
} // namespace

TEST (AnalyzerEditor, ShowsTheVersionOfItsBundle)
{
    const auto revision = bundleRevision();
    ASSERT_TRUE (revision.isNotEmpty()) << "no doap:revision in the analyzer's LV2 bundle";

    LoudnessAnalyzerAudioProcessor processor;
    std::unique_ptr<juce::AudioProcessorEditor> editor (processor.createEditor());
    ASSERT_NE (editor, nullptr);
    const int w = editor->getWidth(), h = editor->getHeight();
    const auto shot = editor->createComponentSnapshot (editor->getLocalBounds(), true, 1.0f);
    {
        const auto file = juce::File::getCurrentWorkingDirectory().getChildFile ("analyzer-editor.png");
        file.deleteFile();
        juce::FileOutputStream out (file);
        ASSERT_TRUE (out.openedOk() && juce::PNGImageFormat().writeImageToStream (shot, out));
    }

    // The same text drawn alone on the window's background where the editor draws its version:
    // the bottom row, right-aligned 5 points from the edge, light grey, 14 points.
    const auto background = shot.getPixelAt (w - 2, h - 2);
    juce::Image reference (juce::Image::RGB, w, h, false);
    {
        juce::Graphics g (reference);
        g.fillAll (background);
        g.setColour (juce::Colours::lightgrey);
        g.setFont (juce::Font (14.0f));
        g.drawText ("v" + revision, 0, h - 20, w - 5, 20, juce::Justification::centredRight);
    }
    int differing = 0, text = 0;
    for (int y = h - 20; y < h; ++y)
        for (int x = w - 120; x < w; ++x)
        {
            const auto a = shot.getPixelAt (x, y), b = reference.getPixelAt (x, y);
            differing += std::abs (a.getBrightness() - b.getBrightness()) > 0.1f ? 1 : 0;
            text += std::abs (b.getBrightness() - background.getBrightness()) > 0.3f ? 1 : 0;
        }
    EXPECT_GT (text, 20) << "the reference holds the text";
    EXPECT_EQ (differing, 0) << "the editor does not read v" << revision;
}
