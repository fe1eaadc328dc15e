// bs1770_reference FILE.wav [WEIGHTS]: the integrated loudness of a 48 kHz WAV file after
// ITU-R BS.1770-4, computed apart from the meter: the K-weighting as two biquads with the
// coefficients the standard tables for 48 kHz (in double precision), mean squares of 400 ms
// blocks every 100 ms from the first sample, the -70 LUFS absolute and the -10 LU relative
// gate. WEIGHTS is a comma-separated weight per channel (1 front, 1.41 surround, 0 not
// measured); channels past the list weigh 0, and with no list every channel weighs 1. The file
// is read as it goes, so a long programme needs no memory to speak of. Prints the value with
// four decimals (the benchmark script checks the meter against it).
#include "tools/halvexon-host/WavHeader.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace
{
struct Biquad
{
    double b0, b1, b2, a1, a2;
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;

    double run (double x)
    {
        const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return y;
    }
};

double sampleAt (const uint8_t* p, zv::host::WavSampleFormat format)
{
    using F = zv::host::WavSampleFormat;
    switch (format)
    {
        case F::pcm8: return (static_cast<int> (p[0]) - 128) / 128.0;
        case F::pcm16: { int16_t v; std::memcpy (&v, p, 2); return v / 32768.0; }
        case F::pcm24: return static_cast<int32_t> (static_cast<uint32_t> (p[0]) << 8 | static_cast<uint32_t> (p[1]) << 16 | static_cast<uint32_t> (p[2]) << 24) / 2147483648.0;
        case F::pcm32: { int32_t v; std::memcpy (&v, p, 4); return v / 2147483648.0; }
        case F::float32: { float v; std::memcpy (&v, p, 4); return v; }
        case F::float64: { double v; std::memcpy (&v, p, 8); return v; }
    }
    return 0.0;
}

int bytesOf (zv::host::WavSampleFormat format)
{
    using F = zv::host::WavSampleFormat;
    return format == F::pcm8 ? 1 : format == F::pcm16 ? 2 : format == F::pcm24 ? 3 : format == F::float64 ? 8 : 4;
}
} // namespace

int main (int argc, char** argv)
{
    if (argc < 2 || argc > 3)
    {
        std::fprintf (stderr, "usage: bs1770_reference FILE.wav [WEIGHT,WEIGHT,...]\n");
        return 2;
    }
    std::ifstream in (argv[1], std::ios::binary);
    if (! in)
    {
        std::fprintf (stderr, "bs1770_reference: cannot open %s\n", argv[1]);
        return 1;
    }
    in.seekg (0, std::ios::end);
    const auto fileSize = static_cast<uint64_t> (in.tellg());
    in.seekg (0);
    std::vector<uint8_t> header (static_cast<size_t> (std::min<uint64_t> (fileSize, 1 << 20)));
    in.read (reinterpret_cast<char*> (header.data()), static_cast<std::streamsize> (header.size()));
    zv::host::WavLayout layout;
    if (const auto problem = zv::host::readWavHeader (header.data(), header.size(), fileSize, 64, layout); ! problem.empty())
    {
        std::fprintf (stderr, "bs1770_reference: %s: %s\n", argv[1], problem.c_str());
        return 1;
    }
    if (layout.sampleRate != 48000.0)
    {
        std::fprintf (stderr, "bs1770_reference: the filter coefficients are those for 48 kHz\n");
        return 1;
    }

    std::vector<double> weights (static_cast<size_t> (layout.channels), argc == 3 ? 0.0 : 1.0);
    if (argc == 3)
    {
        std::stringstream list (argv[2]);
        std::string item;
        for (size_t c = 0; std::getline (list, item, ',') && c < weights.size(); ++c)
            weights[c] = std::stod (item);
    }

    // BS.1770-4, table 1 (the shelf) and table 2 (the high pass), 48 kHz.
    std::vector<Biquad> shelf (weights.size(), Biquad { 1.53512485958697, -2.69169618940638, 1.19839281085285, -1.69065929318241, 0.73248077421585 });
    std::vector<Biquad> highPass (weights.size(), Biquad { 1.0, -2.0, 1.0, -1.99004745483398, 0.99007225036621 });

    // Weighted energy of each 100 ms step; a gating block is four consecutive steps.
    constexpr uint64_t step = 4800;
    std::vector<double> steps;
    double stepSum = 0.0;
    uint64_t inStep = 0;

    const int width = bytesOf (layout.format);
    std::vector<uint8_t> chunk (static_cast<size_t> (layout.bytesPerFrame) * 4096);
    in.seekg (static_cast<std::streamoff> (layout.dataOffset));
    for (uint64_t done = 0; done < layout.frames;)
    {
        const auto frames = std::min<uint64_t> (4096, layout.frames - done);
        in.read (reinterpret_cast<char*> (chunk.data()), static_cast<std::streamsize> (frames * static_cast<uint64_t> (layout.bytesPerFrame)));
        for (uint64_t f = 0; f < frames; ++f)
        {
            for (size_t c = 0; c < weights.size(); ++c)
            {
                const double y = highPass[c].run (shelf[c].run (sampleAt (chunk.data() + f * static_cast<uint64_t> (layout.bytesPerFrame) + c * static_cast<size_t> (width), layout.format)));
                stepSum += weights[c] * y * y;
            }
            if (++inStep == step)
            {
                steps.push_back (stepSum);
                stepSum = 0.0;
                inStep = 0;
            }
        }
        done += frames;
    }

    std::vector<double> blocks;
    for (size_t i = 3; i < steps.size(); ++i)
        blocks.push_back ((steps[i - 3] + steps[i - 2] + steps[i - 1] + steps[i]) / (4.0 * step));
    const auto loudness = [] (double energy) { return -0.691 + 10.0 * std::log10 (energy); };
    const auto meanAbove = [&] (double gate) {
        double sum = 0.0;
        size_t count = 0;
        for (const double e : blocks)
            if (e > 0.0 && loudness (e) > gate)
            {
                sum += e;
                ++count;
            }
        return count > 0 ? sum / static_cast<double> (count) : 0.0;
    };
    const double ungated = meanAbove (-70.0);
    if (ungated <= 0.0)
    {
        std::printf ("-inf\n");
        return 0;
    }
    std::printf ("%.4f\n", loudness (meanAbove (loudness (ungated) - 10.0)));
    return 0;
}
