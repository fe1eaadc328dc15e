// Diagnostic lines of the dialogue detector and anchor meter: built and delivered when the
// log sink has a receiver, never built (no allocation at all) when nobody listens.
#include "loudness/dialogue/DialogueAnchorMeter.h"
#include "loudness/dialogue/DialogueDetector.h"
#include "platform/log/LogSink.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
 #define HALVEXON_SANITIZED_ALLOCATOR 1
#elif defined(__has_feature)
 #if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  #define HALVEXON_SANITIZED_ALLOCATOR 1
 #endif
#endif

#if HALVEXON_SANITIZED_ALLOCATOR
 #include <sanitizer/allocator_interface.h>
#endif

namespace
{
// Allocations made by this thread while counting is on.
thread_local bool countingAllocations = false;
thread_local long long allocationCount = 0;

#if HALVEXON_SANITIZED_ALLOCATOR
// A sanitizer brings its own operator new, which this program must not replace: it counts
// through the sanitizer's allocation hook instead, which sees every allocation, new included.
void countAllocation (const volatile void*, std::size_t)
{
    if (countingAllocations)
        ++allocationCount;
}

void ignoreRelease (const volatile void*) {}

[[maybe_unused]] const int allocationHookInstalled = __sanitizer_install_malloc_and_free_hooks (countAllocation, ignoreRelease);
#endif
} // namespace

#if ! HALVEXON_SANITIZED_ALLOCATOR
void* operator new (std::size_t size)
{
    if (countingAllocations)
        ++allocationCount;
    if (void* p = std::malloc (size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

void operator delete (void* p) noexcept { std::free (p); }
void operator delete (void* p, std::size_t) noexcept { std::free (p); }
#endif

namespace zv::dialogue
{
namespace
{
// The callback the processor hands both objects: forward to the log sink, listening while
// the sink has a receiver.
void forwardToLogSink (std::string_view line) { zv::log::write (line); }

struct DetectorRun
{
    DetectorRun()
    {
        detector.setLogCallback (forwardToLogSink, &zv::log::enabled);
        detector.prepare (48000.0, 2);
        for (std::size_t i = 0; i < left.size(); ++i)
        {
            left[i] = 0.1f * static_cast<float> ((i * 7919) % 201) / 100.0f - 0.1f;
            right[i] = -left[i];
        }
    }

    // Runs `calls` blocks of 512 frames; returns the allocations made meanwhile.
    long long run (int calls)
    {
        const float* channels[] = { left.data(), right.data() };
        allocationCount = 0;
        countingAllocations = true;
        for (int i = 0; i < calls; ++i)
            detector.process (channels, 2, 512, mask.data());
        countingAllocations = false;
        return allocationCount;
    }

    DialogueDetector detector;
    std::vector<float> left = std::vector<float> (512), right = std::vector<float> (512), mask = std::vector<float> (512);
};

TEST (DialogueReports, DetectorBuildsNoStatusLineWhileNobodyListens)
{
    ASSERT_FALSE (zv::log::enabled());
    DetectorRun r;
    EXPECT_FALSE (r.detector.wantsReports());
    // 200 calls span four status lines; none may be built.
    EXPECT_EQ (r.run (200), 0);
}

TEST (DialogueReports, DetectorStatusLinesReachACapturedLogSink)
{
    DetectorRun r;
    zv::log::ScopedCapture capture;
    EXPECT_TRUE (r.detector.wantsReports());
    EXPECT_GT (r.run (100), 0) << "building the lines allocates, and the count sees it";
    int statusLines = 0;
    for (const auto& line : capture.lines())
        statusLines += line.find ("% dialogue") != std::string::npos ? 1 : 0;
    EXPECT_EQ (statusLines, 2);
}

TEST (DialogueReports, AnchorMeterReportsItsPreparationOnlyToAListener)
{
    int delivered = 0;
    DialogueAnchorMeter meter;
    meter.setLogCallback ([&delivered] (std::string_view line) {
        ++delivered;
        zv::log::write (line);
    },
                          &zv::log::enabled);
    meter.prepare (2, 48000.0);
    EXPECT_FALSE (meter.wantsReports());
    EXPECT_EQ (delivered, 0);

    zv::log::ScopedCapture capture;
    meter.prepare (2, 48000.0);
    EXPECT_TRUE (capture.contains ("DialogueAnchorMeter prepared:"));
    EXPECT_TRUE (capture.contains ("   Delay buffer: 98304"));
    EXPECT_GT (delivered, 0);
}

TEST (DialogueReports, ACallbackWithoutAListeningQueryAlwaysListens)
{
    std::vector<std::string> lines;
    DialogueAnchorMeter meter;
    meter.setLogCallback ([&lines] (std::string_view line) { lines.emplace_back (line); });
    EXPECT_TRUE (meter.wantsReports());
    meter.prepare (1, 44100.0);
    ASSERT_FALSE (lines.empty());
    EXPECT_EQ (lines.front(), "DialogueAnchorMeter prepared:");
}
} // namespace
} // namespace zv::dialogue
