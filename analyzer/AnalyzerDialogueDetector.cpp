/*
 * Prepares the loudness core's speech classifiers for a sample rate and turns a block of audio
 * into a mask with one value per frame. Preparation allocates and then initialises, while a reset
 * repeats just the second step on the memory already there. Processing either hands the block to
 * the core or fills the mask with zeros, so the caller gets a mask of the block's length both
 * ways.
 */
#include "analyzer/AnalyzerDialogueDetector.h"

#include <algorithm>
#include <cstdio>

namespace zv::analyzer
{
void AnalyzerDialogueDetector::report (const std::string& line) const
{
    if (log)
        log (line);
}

void AnalyzerDialogueDetector::prepare (int channels, double sampleRate)
{
    rate = sampleRate;
    channelCount = channels;
    const auto mapped = dialogue::mapClassifierRate (sampleRate);
    if (! mapped.supported)
        report ("Warning: Sample rate " + std::to_string (sampleRate) + " not supported by the speech classifier. Using 48kHz.");

    const int allocated = core.allocate (mapped.rate, maxBlock);
    // A shortfall is logged but does not stop the preparation; process asks readyFor on each block
    // and writes zeros where it says no.
    if (allocated < dialogue::SpeechDetectorCore::kInstances)
        report ("ERROR: Failed to allocate speech classifier memory (per-channel instance)");
    core.reinitialise();

    char resolution[32];
    // At a classifier rate of 48000 Hz this is 128000 / 48000 = 2.67 ms.
    std::snprintf (resolution, sizeof (resolution), "%.2f", 128000.0 / core.classifierRate());
    report ("DialogueDetector (speech classifier v1.0.0) initialized:");
    report ("   Sample rate: " + std::to_string (core.classifierRate()) + " Hz");
    report ("   Memory: " + std::to_string (core.instanceMemorySize()) + " bytes x 3 channel instances (L/R/C)");
    report (std::string ("   Sub-block size: 128 samples (") + resolution + " ms gate resolution)");
}

void AnalyzerDialogueDetector::reset() noexcept
{
    if (core.instanceMemorySize() == 0)
        return;
    core.reinitialise();
}

void AnalyzerDialogueDetector::process (const float* const* channels, int numChannels, int frames,
                                        std::vector<float>& mask) noexcept
{
    frames = std::max (frames, 0);
    // Within the reserved capacity this allocates nothing; beyond it a failed allocation would end
    // the program, as the method is noexcept.
    mask.resize (static_cast<std::size_t> (frames));
    if (channels == nullptr || numChannels <= 0 || frames == 0 || ! enabled.load() || ! core.readyFor (numChannels))
    {
        std::fill (mask.begin(), mask.end(), 0.0f);
        return;
    }
    core.process (channels, numChannels, 1, frames, mask.data());
}
} // namespace zv::analyzer
