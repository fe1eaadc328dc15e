/*
 * Wraps the classifier core for the plug-in: a host format is mapped onto a classifier rate,
 * blocks become per-sample speech masks, and diagnostics leave as text. prepare allocates the core
 * and then re-initialises it; release undoes that. The vector form of process sizes the mask and
 * hands over to the pointer form, which runs the core or, while disabled, writes zeros. Diagnostic
 * lines are built only after wantsReports agrees, and report delivers them to the callback or else
 * to the log sink.
 */
#include "loudness/dialogue/DialogueDetector.h"

#include "platform/log/LogSink.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace zv::dialogue
{
namespace
{
// One status line every 50 calls, counted over every detector of the process.
std::atomic<uint32_t> statusCallCounter { 0 };

std::string formatFixed (double value, int decimals)
{
    char text[64];
    std::snprintf (text, sizeof (text), "%.*f", decimals, value);
    return text;
}
} // namespace

DialogueDetector::~DialogueDetector()
{
    release();
    logCallback = nullptr;
}

bool DialogueDetector::wantsReports() const noexcept
{
    if (logCallback)
        return logListening == nullptr || logListening();
    return zv::log::enabled();
}

void DialogueDetector::report (std::string_view line) const
{
    if (logCallback)
        logCallback (line);
    else
        ZV_LOG (std::string (line));
}

bool DialogueDetector::prepare (double hostSampleRate, int numInputChannels)
{
    // A partial allocation leaves allInstances false, so a repeated call with the same format
    // tries again. A NaN rate never equals itself and therefore re-prepares on each call.
    if (hostSampleRate == rate && numInputChannels == channels && core.instanceMemorySize() != 0 && allInstances)
        return false;

    // The host's own rate is kept, not the mapped one, because the next call compares against the
    // host's value.
    rate = hostSampleRate;
    channels = numInputChannels;

    const auto mapped = mapClassifierRate (hostSampleRate);
    // std::llround has no defined result for NaN or infinity, so such a rate is reported as 0 Hz.
    if (! mapped.supported && wantsReports())
        report ("DialogueDetector: unsupported sample rate " + std::to_string (std::llround (std::isfinite (hostSampleRate) ? hostSampleRate : 0.0))
                + " Hz, analysing as 48000 Hz");

    const int allocated = core.allocate (mapped.rate, SpeechDetectorCore::kDefaultMaxBlock);
    allInstances = allocated == SpeechDetectorCore::kInstances;
    // One line per missing instance: with one of three allocated, i runs over 1 and 2 and two
    // lines appear.
    if (! allInstances && wantsReports())
        for (int i = allocated; i < SpeechDetectorCore::kInstances; ++i)
            report ("DialogueDetector: ERROR: per-channel instance allocation failed");

    const int initialised = core.reinitialise();

    if (wantsReports())
    {
        report ("DialogueDetector: DI reinitialised (clean state, " + std::to_string (initialised) + " channel instance(s))");
        // The duration is 128 samples in milliseconds: at 48000 Hz, 128000 / 48000 gives 2.67 ms.
        report ("DialogueDetector: classifier v1, " + std::to_string (core.classifierRate()) + " Hz, "
                + std::to_string (core.instanceMemorySize()) + " bytes per instance, sub-block 128 ("
                + formatFixed (128000.0 / core.classifierRate(), 2) + " ms)");
    }
    return true;
}

void DialogueDetector::process (const juce::AudioBuffer<float>& buffer, std::vector<float>& speechMask) noexcept
{
    const int n = buffer.getNumSamples();
    // A negative count is clamped first, since the cast to size_t would turn it into a huge
    // length.
    speechMask.resize (static_cast<std::size_t> (std::max (0, n)));
    process (buffer.getArrayOfReadPointers(), buffer.getNumChannels(), n, speechMask.data());
}

void DialogueDetector::process (const float* const* channelData, int numChannels, int numSamples,
                                float* speechMask, int stride) noexcept
{
    if (numSamples <= 0)
        return;

    if (! enabled.load (std::memory_order_relaxed))
        std::fill (speechMask, speechMask + numSamples, 0.0f);
    else
        core.process (channelData, numChannels, std::max (1, stride), numSamples, speechMask);

    // No text is built unless someone reads it; then the line is written into a buffer on the stack.
    if ((statusCallCounter.fetch_add (1, std::memory_order_relaxed) + 1) % 50 == 0 && wantsReports())
    {
        char line[64];
        const int length = std::snprintf (line, sizeof (line), "%s  %.1f%% dialogue",
                                          core.speechFlag() ? "SPEECH" : "OTHER", core.speechPercentage());
        // snprintf returns the untruncated length, or a negative value on error, so the view is
        // capped at the 63 characters the buffer can hold before its terminator.
        if (length > 0)
            report (std::string_view (line, std::min (static_cast<std::size_t> (length), sizeof (line) - 1)));
    }
}

void DialogueDetector::release() noexcept
{
    core.release();
    // Makes the next prepare allocate again even when rate and channel count are unchanged.
    allInstances = false;
}
} // namespace zv::dialogue
