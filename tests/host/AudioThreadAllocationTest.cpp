// The audio thread of a plug-in instance allocates nothing: the built VST3 and LV2 bundles are
// loaded in this process through JUCE's hosting classes, as a DAW loads them, and played on an
// audio thread of the test's own. This program replaces the C allocator (and so operator new,
// which calls it) with a counting one; it counts only on the audio thread and only while that
// thread is inside processBlock, and it tells the plug-in's allocations (those with a frame of
// the plug-in's module on the stack) from the hosting code's. Its own executable: the
// replacement is process-wide.
#include "tests/support/TestPlayHead.h"
#include "tools/halvexon-host/PluginLoader.h"

#include <gtest/gtest.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>

#include <execinfo.h>
#include <link.h>

//==============================================================================
// The counting allocator. It forwards to glibc's own entry points; the plug-in modules, loaded
// later, bind their malloc and free to these (the executable exports them).

extern "C"
{
void* __libc_malloc (size_t);
void* __libc_calloc (size_t, size_t);
void* __libc_realloc (void*, size_t);
void* __libc_memalign (size_t, size_t);
void* __libc_valloc (size_t);
void* __libc_pvalloc (size_t);
void __libc_free (void*);
}

namespace
{
thread_local bool countingOnThisThread = false;
thread_local bool insideHook = false;

struct Tally
{
    std::atomic<long> pluginAllocations { 0 }, pluginFrees { 0 }, hostAllocations { 0 }, hostFrees { 0 };
};
Tally tally;

/** The address ranges of the plug-in module, found once it is loaded (fixed storage: the hook
    must not allocate). */
struct ModuleRanges
{
    std::array<std::pair<uintptr_t, uintptr_t>, 16> ranges {};
    std::atomic<int> count { 0 };

    bool contains (uintptr_t address) const noexcept
    {
        for (int i = 0, n = count.load (std::memory_order_acquire); i < n; ++i)
            if (address >= ranges[static_cast<size_t> (i)].first && address < ranges[static_cast<size_t> (i)].second)
                return true;
        return false;
    }
};
ModuleRanges pluginModule;

/** Whether the calling code has a frame in the plug-in's module. */
bool calledFromPlugin() noexcept
{
    void* frames[64];
    const int n = backtrace (frames, 64);
    for (int i = 0; i < n; ++i)
        if (pluginModule.contains (reinterpret_cast<uintptr_t> (frames[i])))
            return true;
    return false;
}

inline void note (bool allocation, const void* p) noexcept
{
    if (! countingOnThisThread || insideHook || (! allocation && p == nullptr))
        return;
    insideHook = true;
    const bool plugin = calledFromPlugin();
    auto& counter = allocation ? (plugin ? tally.pluginAllocations : tally.hostAllocations)
                               : (plugin ? tally.pluginFrees : tally.hostFrees);
    counter.fetch_add (1, std::memory_order_relaxed);
    insideHook = false;
}

inline void noteAllocation() noexcept { note (true, nullptr); }
inline void noteDeallocation (void* p) noexcept { note (false, p); }

bool isValidAlignment (size_t alignment) noexcept
{
    return alignment >= sizeof (void*) && (alignment & (alignment - 1)) == 0;
}
} // namespace

extern "C"
{
void* malloc (size_t size)
{
    noteAllocation();
    return __libc_malloc (size);
}

void* calloc (size_t count, size_t size)
{
    noteAllocation();
    return __libc_calloc (count, size);
}

void* realloc (void* p, size_t size)
{
    noteAllocation();
    return __libc_realloc (p, size);
}

void free (void* p)
{
    noteDeallocation (p);
    __libc_free (p);
}

void* memalign (size_t alignment, size_t size)
{
    noteAllocation();
    return __libc_memalign (alignment, size);
}

void* aligned_alloc (size_t alignment, size_t size)
{
    noteAllocation();
    return __libc_memalign (alignment, size);
}

int posix_memalign (void** out, size_t alignment, size_t size)
{
    if (! isValidAlignment (alignment))
        return EINVAL;
    noteAllocation();
    void* p = __libc_memalign (alignment, size);
    if (p == nullptr)
        return ENOMEM;
    *out = p;
    return 0;
}

void* valloc (size_t size)
{
    noteAllocation();
    return __libc_valloc (size);
}

void* pvalloc (size_t size)
{
    noteAllocation();
    return __libc_pvalloc (size);
}
}

namespace
{
struct Counts
{
    long pluginAllocations = 0, pluginFrees = 0, hostAllocations = 0, hostFrees = 0;

    Counts& operator+= (const Counts& o)
    {
        pluginAllocations += o.pluginAllocations;
        pluginFrees += o.pluginFrees;
        hostAllocations += o.hostAllocations;
        hostFrees += o.hostFrees;
        return *this;
    }
};

Counts snapshot()
{
    return { tally.pluginAllocations.load(), tally.pluginFrees.load(), tally.hostAllocations.load(), tally.hostFrees.load() };
}

/** Counts what the calling thread allocates and frees while `fn` runs. */
template <typename Fn>
Counts countOnThisThread (Fn&& fn)
{
    const auto before = snapshot();
    countingOnThisThread = true;
    fn();
    countingOnThisThread = false;
    const auto after = snapshot();
    return { after.pluginAllocations - before.pluginAllocations, after.pluginFrees - before.pluginFrees,
             after.hostAllocations - before.hostAllocations, after.hostFrees - before.hostFrees };
}

/** Records the loaded segments of the module whose file name is `name` as the plug-in's. */
int findPluginModule (const char* name)
{
    struct Search
    {
        const char* name;
        int found = 0;
    } search { name };

    pluginModule.count = 0;
    dl_iterate_phdr ([] (dl_phdr_info* info, size_t, void* data)
    {
        auto& s = *static_cast<Search*> (data);
        const std::string path (info->dlpi_name != nullptr ? info->dlpi_name : "");
        if (path.substr (path.find_last_of ('/') + 1) != s.name)
            return 0;
        for (int i = 0; i < info->dlpi_phnum; ++i)
        {
            const auto& segment = info->dlpi_phdr[i];
            const auto n = pluginModule.count.load();
            if (segment.p_type != PT_LOAD || n >= static_cast<int> (pluginModule.ranges.size()))
                continue;
            const auto start = static_cast<uintptr_t> (info->dlpi_addr + segment.p_vaddr);
            pluginModule.ranges[static_cast<size_t> (n)] = { start, start + segment.p_memsz };
            pluginModule.count = n + 1;
        }
        ++s.found;
        return 0;
    }, &search);
    return search.found;
}

//==============================================================================
constexpr double sampleRate = 48000.0;
constexpr int blockSize = 512;

/** One stretch of playing: the transport, the signal and how many blocks. */
struct Stretch
{
    const char* name;
    bool playing;
    bool signal;
    int blocks;
};

struct StretchResult
{
    const char* name;
    Counts counts;
    int blocks;
};

/** Plays the stretches on an audio thread of its own, at eight times real time (the loudness
    thread keeps up, as it does in a real host), counting on that thread inside processBlock. */
std::vector<StretchResult> play (juce::AudioPluginInstance& instance, const std::vector<Stretch>& stretches)
{
    zv::test::TestPlayHead playHead;
    playHead.rate = sampleRate;
    instance.setPlayHead (&playHead);
    instance.prepareToPlay (sampleRate, blockSize);
    // A device starts a moment after prepareToPlay; the message thread runs meanwhile.
    juce::MessageManager::getInstance()->runDispatchLoopUntil (100);

    std::vector<StretchResult> results;
    results.reserve (stretches.size());

    std::atomic<bool> finished { false };
    std::thread audioThread ([&]
    {
        juce::AudioBuffer<float> buffer (2, blockSize);
        juce::MidiBuffer midi;
        const auto blockDuration = std::chrono::duration<double> (blockSize / sampleRate / 8.0);
        auto next = std::chrono::steady_clock::now();
        int64_t frame = 0;

        for (const auto& stretch : stretches)
        {
            playHead.playing = stretch.playing;
            Counts total;
            for (int b = 0; b < stretch.blocks; ++b)
            {
                // -20 dBFS at 997 Hz, continuous across blocks.
                for (int ch = 0; ch < 2; ++ch)
                    for (int i = 0; i < blockSize; ++i)
                        buffer.setSample (ch, i, stretch.signal ? 0.1f * static_cast<float> (std::sin (2.0 * juce::MathConstants<double>::pi * 997.0 * static_cast<double> (frame + i) / sampleRate)) : 0.0f);

                total += countOnThisThread ([&] { instance.processBlock (buffer, midi); });

                frame += blockSize;
                if (stretch.playing)
                    playHead.samples += blockSize;

                next += std::chrono::duration_cast<std::chrono::steady_clock::duration> (blockDuration);
                std::this_thread::sleep_until (next);
            }
            results.push_back ({ stretch.name, total, stretch.blocks });
        }
        finished = true;
    });

    while (! finished)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    audioThread.join();

    instance.releaseResources();
    instance.setPlayHead (nullptr);
    return results;
}
} // namespace

//==============================================================================
TEST (AudioThreadAllocations, TheCounterSeesAllocationsOnlyWhereItCounts)
{
    { void* frames[4]; backtrace (frames, 4); } // loads the unwinder before anything is counted

    void* (*volatile allocate) (size_t) = std::malloc;
    auto counts = countOnThisThread ([&]
    {
        std::free (allocate (24));
        int* volatile p = new int (3);
        delete p;
    });
    EXPECT_EQ (counts.hostAllocations, 2);
    EXPECT_EQ (counts.hostFrees, 2);
    EXPECT_EQ (counts.pluginAllocations, 0);

    // Another thread's allocations are not counted (only the start of the thread itself is).
    counts = countOnThisThread ([]
    {
        std::thread other ([]
        {
            for (int i = 0; i < 100; ++i)
            {
                int* volatile p = new int (i);
                delete p;
            }
        });
        other.join();
    });
    EXPECT_LT (counts.hostAllocations, 10);
}

class AudioThreadAllocationsOfBundle : public ::testing::TestWithParam<zv::host::PluginFormat>
{
};

TEST_P (AudioThreadAllocationsOfBundle, NoBlockAllocatesOrFrees)
{
    const auto format = GetParam();
    const juce::File bundle (format == zv::host::PluginFormat::vst3 ? HALVEXON_TEST_VST3_BUNDLE : HALVEXON_TEST_LV2_BUNDLE);

    zv::host::PluginLoader loader;
    auto instance = loader.load (bundle, format, sampleRate, blockSize);
    ASSERT_NE (instance, nullptr);
    ASSERT_EQ (findPluginModule (format == zv::host::PluginFormat::vst3 ? "Halvexon.so" : "libHalvexon.so"), 1);
    { void* frames[4]; backtrace (frames, 4); }

    // Every path of the audio callback: live metering while stopped, the loudness thread's
    // path while playing, silence while playing, and the transport changes between them. About
    // 43 s of audio; the first block after prepareToPlay is counted too.
    const std::vector<Stretch> stretches {
        { "stopped, tone", false, true, 800 },
        { "playing, tone", true, true, 1600 },
        { "playing, silence", true, false, 800 },
        { "stopped, silence", false, false, 400 },
        { "playing again, tone", true, true, 400 },
    };
    const auto results = play (*instance, stretches);

    for (const auto& r : results)
    {
        std::cout << "[ counted  ] " << r.name << ": " << r.blocks << " blocks; plug-in: " << r.counts.pluginAllocations
                  << " allocations, " << r.counts.pluginFrees << " frees; hosting code: " << r.counts.hostAllocations
                  << " allocations, " << r.counts.hostFrees << " frees" << std::endl;
        EXPECT_EQ (r.counts.pluginAllocations, 0) << r.name;
        EXPECT_EQ (r.counts.pluginFrees, 0) << r.name;
    }
}

INSTANTIATE_TEST_SUITE_P (Bundles, AudioThreadAllocationsOfBundle,
                          ::testing::Values (zv::host::PluginFormat::vst3, zv::host::PluginFormat::lv2),
                          [] (const auto& param) { return std::string (param.param == zv::host::PluginFormat::vst3 ? "Vst3" : "Lv2"); });
