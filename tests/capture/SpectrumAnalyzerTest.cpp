// The capture spectrum analyser. Expected levels come from a direct double-precision DFT of
// the same windowed block (the analyser's scale: 2 |X[k]| / 1024), not from the FFT under test.
#include "capture/engine/PacketBuilders.h"
#include "capture/engine/SpectrumAnalyzer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

namespace zv::capture
{
namespace
{
constexpr double twoPi = 6.283185307179586;

// Owns one analyser for the length of a test, and the arrow operator lets tests read and set its
// internal state directly. Don't copy it: both copies would pass the same ref to spectrumDestroy.
struct Analyzer
{
    SpectrumRef ref = spectrumCreate();
    ~Analyzer() { spectrumDestroy (ref); }
    SpectrumAnalyzer* operator->() const { return ref; }
};

/** One block of `frames` interleaved frames, channel `channel` carrying f(n), the others -1. */
std::vector<float> interleavedBlock (int channels, int channel, int frames, const std::function<float (int)>& f)
{
    // The -1 filler makes a read from the wrong channel visible, as it differs from the test
    // signal.
    std::vector<float> block (static_cast<size_t> (channels * frames), -1.0f);
    for (int n = 0; n < frames; ++n)
        block[static_cast<size_t> (n * channels + channel)] = f (n);
    return block;
}

/** The analyser's dB value of bin k for these 4096 samples, by a direct DFT. */
double referenceDb (const std::vector<float>& x, int k)
{
    std::complex<double> sum;
    for (int n = 0; n < 4096; ++n)
    {
        // The window spans 4095 intervals, so its first and last samples are zero and its sum is
        // 2047.5, while the transform below still uses 4096.
        const double w = 0.5 - 0.5 * std::cos (twoPi * n / 4095.0);
        sum += w * static_cast<double> (x[static_cast<size_t> (n)]) * std::polar (1.0, -twoPi * k * n / 4096.0);
    }
    const double a = 2.0 * std::abs (sum) / 1024.0;
    // The threshold keeps log10 away from zero, and the clamp mirrors the analyser's range of -120
    // to +6 dB.
    return a > 1e-6 ? std::clamp (20.0 * std::log10 (a), -120.0, 6.0) : -120.0;
}

// Runs one block through a fresh analyser. Enabling must come before the push, and exactly 4096
// samples are needed for a block to be ready to compute. The bins are copied out before the
// analyser is destroyed on return.
std::vector<float> analyse (const std::vector<float>& mono)
{
    Analyzer s;
    spectrumSetEnabled (s.ref, true);
    spectrumPush (s.ref, mono.data(), 1, 4096);
    spectrumCompute (s.ref);
    const auto bins = spectrumBins (s.ref);
    return std::vector<float> (bins.begin(), bins.end());
}

std::vector<float> sineOnBin (double amplitude, int bin)
{
    // A whole number of cycles fits in the 4096 samples, which centres the tone on its bin.
    std::vector<float> x (4096);
    for (int n = 0; n < 4096; ++n)
        x[static_cast<size_t> (n)] = static_cast<float> (amplitude * std::sin (twoPi * bin * n / 4096.0));
    return x;
}

TEST (CaptureSpectrum, SineCentredOnABinReadsItsLevel)
{
    // Amplitude 0.5 on bin 64: 2 x (0.5 / 2) x (window sum 2047.5) / 1024 = 0.99976, 0 dB.
    const auto half = sineOnBin (0.5, 64);
    const auto bins = analyse (half);
    EXPECT_NEAR (bins[64], 0.0, 0.01);
    // Besides the peak and its neighbours, distant bins down to the last one check the floor and
    // the leakage.
    for (const int k : { 0, 1, 62, 63, 64, 65, 66, 200, 1000, 2047 })
        EXPECT_NEAR (bins[static_cast<size_t> (k)], referenceDb (half, k), 0.05) << "bin " << k;

    // Full scale on bin 300: +6.02 dB, limited to +6.
    const auto full = analyse (sineOnBin (1.0, 300));
    // Unlimited, the value would be 2 x 0.5 x 2047.5 / 1024 = 1.9995, or 6.02 dB, so an exact 6
    // proves the limit.
    EXPECT_EQ (full[300], 6.0f);
    // The neighbouring bin is about 6 dB lower, below the limit, so it still shows the true level.
    EXPECT_NEAR (full[299], referenceDb (sineOnBin (1.0, 300), 299), 0.05);

    // Silence: the floor everywhere.
    for (const float v : analyse (std::vector<float> (4096, 0.0f)))
        ASSERT_EQ (v, -120.0f);
}

TEST (CaptureSpectrum, CollectsTheChosenChannelAndHandsOverEvery4096Samples)
{
    Analyzer s;
    const auto block = interleavedBlock (3, 1, 4096, [] (int n) { return static_cast<float> (std::sin (twoPi * 64 * n / 4096.0)); });

    spectrumPush (s.ref, block.data(), 3, 4096);
    EXPECT_FALSE (s->blockReady.load()) << "disabled: pushes are ignored";

    spectrumSetEnabled (s.ref, true);
    spectrumSetChannel (s.ref, 1);
    EXPECT_EQ (spectrumGetChannel (s.ref), 1);
    // One frame short of a block: nothing may be handed over yet.
    spectrumPush (s.ref, block.data(), 3, 4095);
    EXPECT_FALSE (s->blockReady.load());
    EXPECT_EQ (s->fillIndex, 4095);
    // The offset counts floats, not frames: 4095 frames of 3 channels. This last frame completes
    // the block and the fill index wraps to 0.
    spectrumPush (s.ref, block.data() + 3 * 4095, 3, 1);
    EXPECT_TRUE (s->blockReady.load());
    EXPECT_EQ (s->fillIndex, 0);
    // Frame 64 of channel 1 is float 193 of the interleaved block; the other two channels hold -1
    // there.
    EXPECT_EQ (s->handoffBlock[64], block[3 * 64 + 1]);

    // Computing consumes the handed-over block, so the ready flag drops again.
    spectrumCompute (s.ref);
    EXPECT_FALSE (s->blockReady.load());
    EXPECT_NEAR (spectrumBins (s.ref)[64], 6.0, 1e-6);

    // Channels outside the block collect nothing; a channel change restarts the collection.
    for (const int channel : { 3, -1 })
    {
        spectrumSetChannel (s.ref, channel);
        spectrumPush (s.ref, block.data(), 3, 100);
        EXPECT_EQ (s->fillIndex, 0) << channel;
    }
    spectrumSetChannel (s.ref, 0);
    spectrumPush (s.ref, block.data(), 3, 100);
    EXPECT_EQ (s->fillIndex, 100);
    // Switching channel discards the 100 samples collected from channel 0, so the next push counts
    // from 0 to 10.
    spectrumSetChannel (s.ref, 2);
    spectrumPush (s.ref, block.data(), 3, 10);
    EXPECT_EQ (s->fillIndex, 10);

    // A busy hand-over drops the block.
    s->handoffMutex.lock();
    // 4086 frames on top of the 10 already collected complete a block while the mutex is held. The
    // push runs on the thread holding it, so it must give up instead of waiting, and collection
    // starts afresh.
    spectrumPush (s.ref, block.data(), 3, 4086);
    s->handoffMutex.unlock();
    EXPECT_FALSE (s->blockReady.load());
    EXPECT_EQ (s->fillIndex, 0);

    // Null handles.
    spectrumPush (nullptr, block.data(), 3, 10);
    spectrumCompute (nullptr);
    EXPECT_FALSE (spectrumIsEnabled (nullptr));
    EXPECT_EQ (spectrumGetChannel (nullptr), 0);
    // With a null handle no packets are reported, even though the output pointers are null too.
    EXPECT_EQ (spectrumFillPackets (nullptr, true, nullptr, nullptr), 0);
}

TEST (CaptureSpectrum, FourFragmentsAndTheDecayWithoutSignal)
{
    Analyzer s;
    spectrumSetChannel (s.ref, 258); // only the low 8 bits are sent
    // The bins are written directly, so the packet bytes can be checked without running a
    // transform.
    s->binsDb.fill (-120.0f);
    s->binsDb[0] = -10.0f;
    s->binsDb[1] = -119.0f;
    s->binsDb[1024] = -45.678f;
    s->binsDb[1025] = 6.0f;
    s->binsDb[2047] = 0.0f;

    // The filler value exposes bytes that the builder leaves unwritten.
    std::vector<uint8_t> out (4 * 1028, 0xAA);
    int32_t sizes[4] {};
    ASSERT_EQ (buildSpectrumPackets (s.ref, true, out.data(), sizes), 4);
    for (int f = 0; f < 4; ++f)
    {
        // 4 header bytes plus 512 bins of 2 bytes; four such fragments carry all 2048 bins.
        EXPECT_EQ (sizes[f], 1028);
        const uint8_t* p = out.data() + f * 1028;
        EXPECT_EQ (p[0], 0xCB);
        EXPECT_EQ (p[1], f);
        EXPECT_EQ (p[2], 2);
        EXPECT_EQ (p[3], 4);
    }
    auto binBytes = [&] (int bin) {
        // Bin 1025, for example, is the second value of fragment 2, at byte 2 x 1028 + 4 + 2 =
        // 2062.
        const uint8_t* p = out.data() + (bin / 512) * 1028 + 4 + 2 * (bin % 512);
        return std::pair<int, int> { p[0], p[1] };
    };
    // Values are hundredths of a dB as signed 16-bit numbers, high byte first.
    EXPECT_EQ (binBytes (0), (std::pair { 0xFC, 0x18 }));    // -1000
    EXPECT_EQ (binBytes (2), (std::pair { 0xD1, 0x20 }));    // -12000
    EXPECT_EQ (binBytes (1024), (std::pair { 0xEE, 0x29 })); // -4567: truncated toward zero
    EXPECT_EQ (binBytes (1025), (std::pair { 0x02, 0x58 })); // 600
    EXPECT_EQ (binBytes (2047), (std::pair { 0x00, 0x00 }));

    // Without signal the published bins fall 2 dB per call, not below -120.
    for (int i = 0; i < 3; ++i)
        spectrumFillPackets (s.ref, false, out.data(), sizes);
    // Three calls take -10 to -16, while -119 would pass the floor on the first call and stays at
    // -120.
    EXPECT_EQ (s->binsDb[0], -16.0f);
    EXPECT_EQ (s->binsDb[1], -120.0f);
    // The packets of the third call already carry its decay, so the bins fall before they are
    // written out.
    EXPECT_EQ (binBytes (0), (std::pair { 0xF9, 0xC0 }));    // -1600
    spectrumFillPackets (s.ref, true, out.data(), sizes);
    EXPECT_EQ (s->binsDb[0], -16.0f) << "with signal the bins are sent as they are";
}
} // namespace
} // namespace zv::capture
