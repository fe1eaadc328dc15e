/*
 * Brings the measuring objects to the host's rate, channel count and block size before a render.
 * The loudness state, dialogue meters, Leq meters and oversampler are rebuilt in one go under the
 * meter lock, then the working storage is sized and the counters start at zero.
 */
#include "analyzer/LoudnessAnalyzerAudioProcessor.h"

#include <algorithm>

void LoudnessAnalyzerAudioProcessor::prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock)
{
    const int c = std::clamp (getTotalNumInputChannels(), 1, maxMeasuredChannels);
    const int maxBlock = maximumExpectedSamplesPerBlock > 0 ? maximumExpectedSamplesPerBlock : 4096;

    // The host renders nothing meanwhile, but the editor's reset and result computation may
    // run at the same moment: every measuring object is replaced under the meter lock.
    const juce::ScopedLock lock (meterMutex);

    initLoudnessState (static_cast<unsigned> (c), sampleRate);
    // The state just built has read the current true-peak switch, so a rebuild still pending would
    // only repeat the work.
    loudnessStateRebuildRequested = false;

    if (dialogueDetector != nullptr)
        dialogueDetector->prepare (c, sampleRate);
    if (dialogueAnchorMeter != nullptr)
    {
        dialogueAnchorMeter->prepare (c, sampleRate);
        dialogueAnchorMeter->setOfflineMode (true);
    }

    leqMeterA.prepare (zv::capture::designLeqWeightingA (sampleRate), sampleRate, c);
    leqMeterC.prepare (zv::capture::designLeqWeightingC (sampleRate), sampleRate, c);
    leqValue = noValue;
    leqIntegratedValue = noValue;

    using Oversampling = juce::dsp::Oversampling<float>;
    auto oversampler = std::make_unique<Oversampling> (static_cast<size_t> (c));
    oversampler->addOversamplingStage (Oversampling::filterHalfBandPolyphaseIIR, 0.05f, -90.0f, 0.06f, -75.0f);
    oversampler->addOversamplingStage (Oversampling::filterHalfBandPolyphaseIIR, 0.10f, -80.0f, 0.12f, -65.0f);
    oversampler->initProcessing (static_cast<size_t> (maxBlock));
    oversampler->reset();
    // Stored only once its stages and buffers are complete.
    leqOversampler = std::move (oversampler);

    // Two oversampling stages double the rate twice, so this meter's filter is designed for 192
    // kHz when the host runs at 48 kHz.
    leqMeterM.prepare (zv::capture::designLeqWeightingM (4.0 * sampleRate), 4.0 * sampleRate, c);
    leqClearRequested = false;

    // Working storage of the render pass, so that it allocates nothing.
    if (interleavedBlock.size() < static_cast<size_t> (c) * static_cast<size_t> (maxBlock))
        interleavedBlock.resize (static_cast<size_t> (c) * static_cast<size_t> (maxBlock));
    // Capacity only: the detector sets the length for each piece it processes.
    speechMask.reserve (static_cast<size_t> (maxBlock));

    preparedRate = sampleRate;
    preparedMaxBlock = maxBlock;
    unmeasuredBlocks = 0;
    measuredBlocks = 0;
    // Set last, because processBlock returns early until this is true.
    enginePrepared = true;
}
