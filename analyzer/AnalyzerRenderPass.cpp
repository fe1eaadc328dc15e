/*
 * Measures the blocks of an offline render and leaves their samples unchanged. Each block first
 * updates the signal flag, then feeds the Leq meter of the chosen weighting, then, under the meter
 * lock, the loudness state and the dialogue meters. Leq levels are published block by block,
 * whereas the other results are only marked as due or as newly measured, for the processor to
 * compute later.
 */
#include "analyzer/LoudnessAnalyzerAudioProcessor.h"

#include <algorithm>
#include <cmath>

namespace
{
// A missing or non-finite value gives 0 and the rest is clamped to 0..2, so callers can branch on
// three modes without a further check.
int roundedMode (const std::atomic<float>* value) noexcept
{
    if (value == nullptr)
        return 0;
    const float v = value->load();
    return static_cast<int> (std::clamp (std::isfinite (v) ? std::lround (v) : 0L, 0L, 2L));
}
} // namespace

void LoudnessAnalyzerAudioProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    // The analyzer measures what the host renders offline (an export: VST3's offline
    // processing, LV2's free-wheeling) and nothing of ordinary playback, not even the signal
    // flag: playing the session after an export leaves the export's results as they are.
    if (! isNonRealtime() || ! enginePrepared.load())
        return;

    const int n = buffer.getNumSamples();
    const int channels = buffer.getNumChannels();
    const int m = std::min (channels, maxMeasuredChannels);

    bool signal = false;
    for (int c = 0; c < m && n > 0 && ! signal; ++c)
    {
        const float* x = buffer.getReadPointer (c);
        // The threshold is -100 dBFS, and one sample above it in a measured channel settles the
        // question for the whole block.
        for (int i = 0; i < n; ++i)
            if (std::abs (x[i]) > 1.0e-5f)
            {
                signal = true;
                break;
            }
    }
    // The exchange returns the previous flag, so only the step from signal to silence counts: for
    // the blocks loud, silent, silent the results become due once, at the second.
    if (signalPresent.exchange (signal) && ! signal)
        resultsPending = true; // the rendered audio fell silent

    // Must follow the flag update, since leqStep falls back on the flag when the host gives no
    // play position.
    leqStep (buffer, m);

    const bool loudnessOn = isOn (loudnessEnabledValue, true);
    const bool dialogueOn = isOn (dialogueAnchorEnabledValue, true);
    if ((loudnessOn || dialogueOn) && m > 0 && n > 0)
        loudnessStep (buffer, m, loudnessOn, dialogueOn);
}

void LoudnessAnalyzerAudioProcessor::leqStep (const juce::AudioBuffer<float>& buffer, int m) noexcept
{
    // While Leq is off, a requested clear stays pending and is carried out on the first block
    // after it is switched on.
    if (! isOn (leqEnabledValue, false))
    {
        leqValue = noValue;
        leqIntegratedValue = noValue;
        return;
    }
    // Clearing here, on the thread that feeds the meters, keeps parameter changes and resets from
    // touching them in the middle of a block.
    if (leqClearRequested.exchange (false))
        clearLeqMeters();

    const int n = buffer.getNumSamples();
    bool running = signalPresent.load();
    if (auto* head = getPlayHead())
        if (const auto position = head->getPosition())
            running = position->getIsPlaying();

    const int mode = roundedMode (leqModeValue);
    // Only the selected meter is fed. A change of mode also requests a clear, so a meter does not
    // resume with levels from an earlier selection.
    auto& meter = mode == 0 ? leqMeterA : (mode == 1 ? leqMeterC : leqMeterM);

    if (running && m > 0)
    {
        double weights[maxMeasuredChannels];
        for (int c = 0; c < m; ++c)
            weights[c] = zv::loudness::leqChannelWeight (m, c);
        double frame[maxMeasuredChannels];

        if (mode != 2)
        {
            for (int i = 0; i < n; ++i)
            {
                for (int c = 0; c < m; ++c)
                    frame[c] = static_cast<double> (buffer.getSample (c, i));
                meter.addLeqFrame (frame, weights, m);
            }
        }
        else if (leqOversampler != nullptr)
        {
            // Four frames per input sample, in pieces no longer than the oversampler was made for.
            const auto upChannels = std::min (static_cast<size_t> (buffer.getNumChannels()), leqOversampler->numChannels);
            // The lower bound of 1 keeps the loop advancing. With a prepared size of 512, a block
            // of 1200 samples goes in as 512, 512 and 176, giving 2048, 2048 and 704 oversampled
            // frames.
            const int piece = std::max (1, preparedMaxBlock.load());
            for (int start = 0; start < n; start += piece)
            {
                const int len = std::min (piece, n - start);
                const juce::dsp::AudioBlock<const float> input (buffer.getArrayOfReadPointers(), upChannels,
                                                                static_cast<size_t> (start), static_cast<size_t> (len));
                const auto up = leqOversampler->processSamplesUp (input);
                // The oversampler may hold fewer channels than the buffer offers, so frames are
                // read only as wide as its output.
                const int k = std::min (m, static_cast<int> (up.getNumChannels()));
                const auto frames = static_cast<int> (up.getNumSamples());
                for (int i = 0; i < frames; ++i)
                {
                    for (int c = 0; c < k; ++c)
                        frame[c] = static_cast<double> (up.getSample (c, i));
                    meter.addLeqFrame (frame, weights, k);
                }
            }
        }
        leqValue = static_cast<float> (meter.leqLevelDb());
        leqIntegratedValue = static_cast<float> (meter.leqIntegratedDb());
    }
    else
    {
        // With the transport stopped only the momentary readout is refreshed; the integrated one
        // keeps its last published value.
        meter.ringOutLeq (n);
        leqValue = static_cast<float> (meter.leqLevelDb());
    }

    // A clear asked for while this block was measured: its readouts are stale already.
    if (leqClearRequested.load())
    {
        leqValue = noValue;
        leqIntegratedValue = noValue;
    }
}

void LoudnessAnalyzerAudioProcessor::loudnessStep (const juce::AudioBuffer<float>& buffer, int m, bool loudnessOn,
                                                   bool dialogueOn) noexcept
{
    // Only offline renders get here: the render may wait for the editor or a reset.
    const juce::ScopedLock hold (meterMutex);
    // Without a loudness state the dialogue meters are skipped as well, and neither block counter
    // moves.
    if (loudnessState == nullptr)
        return;

    const int n = buffer.getNumSamples();
    const auto needed = static_cast<size_t> (m) * static_cast<size_t> (n);
    if (interleavedBlock.size() < needed)
    {
        // A block longer than the host announced: offline the storage may grow.
        try
        {
            // A failed allocation has to be caught here, because this method is noexcept; the
            // block then falls back to smaller pieces.
            interleavedBlock.resize (needed);
            speechMask.reserve (static_cast<size_t> (n));
        }
        catch (...)
        {
        }
    }
    // Otherwise the block is measured in pieces that fit the storage prepared for it.
    const bool dialogue = dialogueOn && dialogueDetector != nullptr && dialogueAnchorMeter != nullptr;
    // Storage for 8192 values holds 4096 stereo frames, so a block of 10000 frames would be
    // measured as 4096, 4096 and 1808.
    const int piece = std::min (n, static_cast<int> (interleavedBlock.size() / static_cast<size_t> (m)));
    // Not even one frame fits, so the block is counted as unmeasured instead of being dropped
    // silently.
    if (piece < 1)
    {
        unmeasuredBlocks.fetch_add (1);
        return;
    }

    const float* pieceChannels[maxMeasuredChannels] {};
    for (int start = 0; start < n; start += piece)
    {
        const int len = std::min (piece, n - start);
        float* out = interleavedBlock.data();
        for (int c = 0; c < m; ++c)
        {
            const float* x = buffer.getReadPointer (c, start);
            // Frame by frame, channels side by side: with two channels, sample 2 of channel 1
            // lands at index 2 * 2 + 1 = 5.
            for (int i = 0; i < len; ++i)
                out[static_cast<size_t> (i) * static_cast<size_t> (m) + static_cast<size_t> (c)] = x[i];
        }

        if (loudnessOn)
            zv::loudness::ebur128AddFrames (loudnessState, interleavedBlock.data(), static_cast<size_t> (len));

        if (dialogue)
        {
            // The detector reads the same frames as the interleaved copy, but from the separate
            // channels, so both start at the same offset.
            for (int c = 0; c < m; ++c)
                pieceChannels[c] = buffer.getReadPointer (c, start);
            dialogueDetector->process (pieceChannels, m, len, speechMask);
            // Needs the mask and the flags the detector has just produced for this piece, so the
            // two calls cannot change places.
            dialogueAnchorMeter->process (interleavedBlock.data(), m, len, speechMask, dialogueDetector->instanceFlags());
        }
    }
    // Counts host blocks, not pieces; the flag after it makes the next state save compute fresh
    // results even if the render has not ended.
    measuredBlocks.fetch_add (1);
    measuredSinceResults = true;
}
