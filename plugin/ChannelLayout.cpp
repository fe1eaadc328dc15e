/*
 * Maps a channel set to the meter's layout code, trying named sets from small to large and using
 * the channel count where no name fits.
 */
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
        // Four channels share the 5.1 code, so the flag is what tells them from a real 5.1 bus.
        code.mode = 6;
        code.quadAsFivePointOne = true;
    }
    else
    {
        // An unnamed three-channel set ends here, as does quad in another host.
        code.mode = 2;
        code.recognised = false;
    }
    return code;
}

} // namespace zv
