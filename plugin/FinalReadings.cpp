// The meter's readings once everything the host handed over has been measured: what a host
// reads after an offline render (through the saved state), and what the editor shows then.
#include "plugin/ZelvorinAudioProcessor.h"

#include <cmath>

using namespace zv::loudness;

LoudnessPacketBytes ZelvorinAudioProcessor::finalReadings (int timeoutMs)
{
    waitUntilLoudnessMeasured (timeoutMs);

    LoudnessPacketInput in;
    in.loudnessOn = loudnessEnabledParam == nullptr || zv::isOn (loudnessEnabledParam->load());
    in.anchorActive = dialogueAnchorActive.load();
    in.leqOn = leqEnabledParam != nullptr && zv::isOn (leqEnabledParam->load());
    in.leqModeIndex = zv::choiceIndex (leqModeParam != nullptr ? leqModeParam->load() : 0.0f, 3);

    // The short-term value the loudness thread measured with the last block (the publisher's
    // silence handling may have cleared the state's window since).
    in.publishedLoudness = threadShortTermLoudness.load();
    in.gatingModeIndex = gatingModeIndex.load();
    {
        const juce::ScopedLock lock (meterMutex);
        if (auto* state = loudnessState.load())
        {
            // A measurement replaces the values a restored history gave; with nothing measured
            // those stay.
            const std::array<double, 3> measured { ebur128GatedLoudness (state, ebur128GateG10),
                                                   ebur128GatedLoudness (state, ebur128GateG8),
                                                   ebur128GatedLoudness (state, ebur128GateUngated) };
            if (std::isfinite (measured[2]))
            {
                for (size_t i = 0; i < measured.size(); ++i)
                    integratedLoudness[i] = measured[i];
                integratedFromHistory = false;
            }
            double range = 0.0;
            if (ebur128LoudnessRange (state, &range) == ebur128Success && std::isfinite (range) && range >= 0.0)
                loudnessRange = range;
        }
        if (std::isfinite (in.publishedLoudness))
            publishedLoudness = in.publishedLoudness;
    }
    for (size_t i = 0; i < in.integratedLoudness.size(); ++i)
        in.integratedLoudness[i] = integratedLoudness[i].load();
    in.range = loudnessRange.load();
    in.truePeakDb = maxTruePeakDb();

    in.hostProfile = hostProfile.load();
    in.realtimePlayback = transport.realtimePlayback.load();
    in.lastBlockSize = transport.lastBlockSize.load();
    if (dialogueAnchorMeter != nullptr)
    {
        in.anchorShortTerm = dialogueAnchorMeter->shortTermDialogueLoudness();
        in.anchorIntegrated = dialogueAnchorMeter->integratedDialogueLoudness();
    }
    if (dialogueDetector != nullptr)
        in.speechPercent = speechPercent (static_cast<int64_t> (dialogueDetector->speechSubBlocks()),
                                          static_cast<int64_t> (dialogueDetector->decidedSubBlocks()));
    in.leqValue = leq.leqValue;
    in.leqIntegratedValue = leq.leqIntegratedValue;
    in.hostPositionSeconds = transport.hostPositionSeconds.load();
    in.sampleRate = getSampleRate();
    in.inputSilent = inputSilent.load();
    return encodeLoudnessPacket (in);
}
