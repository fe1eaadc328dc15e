#pragma once

#include <juce_core/juce_core.h>

#include <array>
#include <optional>
#include <utility>

class LoudnessAnalyzerAudioProcessor;

// What the analyzer's window shows: the published results as numbers (nothing where a
// readout shows "--") and as the eight readout texts. The editor and the results that the
// saved state carries use the same two functions, so both always say the same.
namespace zv::analyzer
{
struct ShownValues
{
    std::optional<double> integrated;                  // of the gating mode shown
    std::array<std::optional<double>, 3> integratedByGate; // G10, G8, ungated
    std::optional<double> loudnessRange;
    std::optional<double> truePeak;
    std::optional<double> dialogueIntegrated;
    std::optional<double> speechPercent;
    std::optional<double> dialogueRange;
    std::optional<double> leq;           // offset of the weighting added
    std::optional<double> leqIntegrated;
    juce::String leqLabel = "(m): ";      // "(a): ", "(c): " or "(m): "
    juce::String leqUnit = " dB";
    juce::String leqWeighting = "M";      // "A", "C" or "M"
};

struct ReadoutTexts
{
    juce::String integrated, loudnessRange, truePeak, dialogueIntegrated, speechPercent, dialogueRange, leq, leqIntegrated;

    /** Each text with a short name ("integrated", "lra", "true_peak", "dialogue_integrated",
        "speech_percent", "dialogue_lra", "leq", "leq_integrated"). */
    std::array<std::pair<const char*, juce::String>, 8> named() const;
};

/** The readouts' values from the processor's published results (atomic reads, no lock). */
ShownValues shownValues (const LoudnessAnalyzerAudioProcessor& processor);

/** The texts: one decimal place, "--" for nothing. */
ReadoutTexts readoutTexts (const ShownValues& values);

/** Leq readout offset for the weighting value of the "leqMode" parameter: +3.0 dB for 0 or
    below, 0 for 1, +102.4 dB for 2 or above (the value rounded first). */
double leqOffsetDb (float leqModeValue) noexcept;
} // namespace zv::analyzer
