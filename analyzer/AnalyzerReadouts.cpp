/*
 * Converts the processor's published results into optional numbers and those into readout texts. A
 * value at or below its floor, or not finite, becomes an empty optional, which the text step
 * prints as two dashes. The weighting mode picks the Leq label, unit and offset together. Speech
 * share comes from the anchor meter when there is one, otherwise from the detector's decision
 * counts.
 */
#include "analyzer/AnalyzerReadouts.h"

#include "analyzer/LoudnessAnalyzerAudioProcessor.h"

#include <algorithm>
#include <cmath>

namespace zv::analyzer
{
namespace
{
// The comparison is strict, so a value equal to the floor is dropped too: a loudness range or
// speech share of exactly 0 shows dashes, as do the -999 placeholders.
std::optional<double> above (double value, double floor)
{
    if (std::isfinite (value) && value > floor)
        return value;
    return std::nullopt;
}

juce::String number (double value)
{
    return juce::String (value, 1);
}

juce::String text (const juce::String& head, const std::optional<double>& value, const juce::String& unit)
{
    return value.has_value() ? head + number (*value) + unit : head + "--";
}
} // namespace

double leqOffsetDb (float leqModeValue) noexcept
{
    // Halves round away from zero, so 0.5 counts as 1 and gives 0 dB, while 0.4 counts as 0 and
    // gives +3 dB. A value that is not finite is taken as 0.
    const long m = std::isfinite (leqModeValue) ? std::lround (leqModeValue) : 0;
    if (m <= 0)
        return 3.0;
    if (m == 1)
        return 0.0;
    return 102.4;
}

std::array<std::pair<const char*, juce::String>, 8> ReadoutTexts::named() const
{
    return { { { "integrated", integrated },
               { "lra", loudnessRange },
               { "true_peak", truePeak },
               { "dialogue_integrated", dialogueIntegrated },
               { "speech_percent", speechPercent },
               { "dialogue_lra", dialogueRange },
               { "leq", leq },
               { "leq_integrated", leqIntegrated } } };
}

ShownValues shownValues (const LoudnessAnalyzerAudioProcessor& p)
{
    ShownValues v;
    for (size_t g = 0; g < 3; ++g)
        v.integratedByGate[g] = above (p.integratedLoudness[g].load(), -120.0);
    // The index is clamped because it addresses a three-element array.
    v.integrated = v.integratedByGate[static_cast<size_t> (std::clamp (p.gatingModeIndex.load(), 0, 2))];
    v.loudnessRange = above (p.loudnessRange.load(), 0.0);
    v.truePeak = above (p.truePeakDb.load(), -120.0);

    if (const auto* anchor = p.dialogueAnchorMeter.get())
    {
        v.dialogueIntegrated = above (anchor->integratedDialogueLoudness(), -120.0);
        const auto frames = anchor->framesSeen();
        // With 96000 frames seen and 24000 of them speech, this gives 25 percent; no frames gives
        // 0 and so no value.
        const double percent = frames == 0 ? 0.0 : 100.0 * static_cast<double> (anchor->speechSamples()) / static_cast<double> (frames);
        v.speechPercent = above (percent, 0.0);
        v.dialogueRange = above (anchor->publishedDialogueLoudnessRange(), 0.0);
    }
    else if (const auto* detector = p.dialogueDetector.get())
    {
        const auto decisions = detector->decisions();
        // One second's worth of 128-sample decisions: 375 at 48000 Hz, and 345 at 44100 Hz after
        // rounding up. Until then the share is -1, which the floor below turns into no value.
        const auto needed = static_cast<uint64_t> (std::ceil (detector->sampleRate() / 128.0));
        const double percent = decisions < needed || decisions == 0
                                   ? -1.0
                                   : 100.0 * static_cast<double> (detector->speechDecisions()) / static_cast<double> (decisions);
        v.speechPercent = above (percent, 0.0);
    }

    const float modeValue = p.leqModeValue != nullptr ? p.leqModeValue->load() : 0.0f;
    const long rounded = p.leqModeValue != nullptr && std::isfinite (modeValue) ? std::lround (modeValue) : 0;
    // Follows the same rounding as leqOffsetDb, so that label, unit and offset belong to one
    // weighting; a missing parameter gives mode 0 and its 3 dB in both places.
    const auto m = std::clamp (rounded, 0L, 2L);
    static const char* labels[] = { "(a): ", "(c): ", "(m): " };
    static const char* units[] = { " dBFS", " dBFS", " dB" };
    static const char* names[] = { "A", "C", "M" };
    v.leqLabel = labels[m];
    v.leqUnit = units[m];
    v.leqWeighting = names[m];
    const double offset = p.leqModeValue != nullptr ? leqOffsetDb (modeValue) : 3.0;
    // The offset goes in before the floor test: in mode 2 a raw level of -150 becomes -47.6 and is
    // shown, although the raw figure lies below -120.
    v.leq = above (static_cast<double> (p.leqValue.load()) + offset, -120.0);
    v.leqIntegrated = above (static_cast<double> (p.leqIntegratedValue.load()) + offset, -120.0);
    return v;
}

ReadoutTexts readoutTexts (const ShownValues& v)
{
    ReadoutTexts t;
    t.integrated = text ("I: ", v.integrated, " LUFS");
    t.loudnessRange = text ("LRA: ", v.loudnessRange, " LU");
    t.truePeak = text ("TP: ", v.truePeak, " dBTP");
    t.dialogueIntegrated = text ("I Dx: ", v.dialogueIntegrated, " LUFS");
    t.speechPercent = text ("%: ", v.speechPercent, "%");
    t.dialogueRange = text ("LRA Dx: ", v.dialogueRange, " LU");
    t.leq = text ("Leq" + v.leqLabel, v.leq, v.leqUnit);
    t.leqIntegrated = text ("I Leq" + v.leqLabel, v.leqIntegrated, v.leqUnit);
    return t;
}
} // namespace zv::analyzer
