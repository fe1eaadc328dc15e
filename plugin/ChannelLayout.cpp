#include "plugin/ChannelLayout.h"

namespace zv
{
LayoutCode layoutCodeFor (const juce::AudioChannelSet& set, int n, bool hostIsMediaComposer)
{
    using S = juce::AudioChannelSet;
    LayoutCode code;

    if (set == S::mono() || set == S::stereo())          code.mode = 2;
    else if (set == S::create5point0())                  code.mode = 5;
    else if (set == S::create5point1())                  code.mode = 6;
    else if (set == S::create7point0())                  code.mode = 7;
    else if (set == S::create7point1())                  code.mode = 8;
    else if (set == S::create7point0point2())            code.mode = 9;
    else if (set == S::create7point1point2() || n == 10) code.mode = 10;
    else if (set == S::create7point0point4())            code.mode = 11;
    else if (set == S::create7point1point4())            code.mode = 12;
    else if (n >= 12 && n <= 16)                         code.mode = static_cast<uint8_t> (n);
    else if (n == 4 && hostIsMediaComposer)
    {
        code.mode = 6;
        code.quadAsFivePointOne = true;
    }
    else
    {
        code.mode = 2;
        code.recognised = false;
    }
    return code;
}

std::array<double, 16> leqChannelWeights (int n) noexcept
{
    std::array<double, 16> w {};
    w.fill (1.0);

    auto set = [&w] (std::initializer_list<double> values)
    {
        size_t i = 0;
        for (auto v : values)
            w[i++] = v;
    };

    switch (std::min (n, 16))
    {
        case 5:  set ({ 1, 1, 1, 0.5, 0.5 }); break;
        case 6:  set ({ 1, 1, 1, 0, 0.5, 0.5 }); break;
        case 8:  set ({ 1, 1, 1, 0, 0.5, 0.5, 0.5, 0.5 }); break;
        case 10: set ({ 1, 1, 1, 0, 0.5, 0.5, 0.5, 0.5, 1, 1 }); break;
        case 12: set ({ 1, 1, 1, 0, 0.5, 0.5, 0.5, 0.5, 1, 1, 1, 1 }); break;
        case 14: set ({ 1, 1, 1, 0, 1, 1, 0.5, 0.5, 0.5, 0.5, 1, 1, 1, 1 }); break;
        case 16: set ({ 1, 1, 1, 0, 1, 1, 0.5, 0.5, 0.5, 0.5, 1, 1, 1, 1, 1, 1 }); break;
        default: break;
    }
    return w;
}
} // namespace zv
