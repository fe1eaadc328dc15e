/*
 * Turns layout codes, meter values, timecodes and network interfaces into the text the editor
 * shows, and reads ports and addresses back out of text. The functions share no mutable state and
 * can be called in any order. Two of them form a round trip: interfaceEntries builds labels with
 * the address in brackets, and addressOfInterfaceItem cuts it out again.
 */
#include "plugin_ui/EditorText.h"

#include "link/InterfaceChoice.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace zv::ui
{
juce::String channelFormatName (int layoutMode)
{
    static constexpr std::array<const char*, 15> names { "Stereo",      "Unknown",     "Unknown",     "5.0 Film",
                                                          "5.1 Film",    "7.0 Film",    "7.1 Film",    "7.0.2 Atmos",
                                                          "7.1.2 Atmos", "7.0.4 Atmos", "7.1.4 Atmos", "9.0.4 Atmos",
                                                          "9.1.4 Atmos", "9.0.6 Atmos", "9.1.6 Atmos" };
    // The check comes before the subtraction below, so the index stays within 0..14; code 5, for
    // example, reads entry 3, "5.0 Film".
    if (layoutMode < 2 || layoutMode > 16)
        return "Unknown";
    return names[static_cast<size_t> (layoutMode - 2)];
}

juce::String oneDecimal (double value)
{
    return juce::String (value, 1);
}

bool isShown (double value) noexcept
{
    // The limit itself is hidden: -120.0 gives false, -119.9 gives true. The finite test is what
    // rejects positive infinity.
    return std::isfinite (value) && value > -120.0;
}

int portFromText (const juce::String& text)
{
    // Leading blanks and a sign, then digits, as C's atoi reads them (the field takes digits only).
    auto t = text.getCharPointer();
    while (*t == ' ' || *t == '\t')
        ++t;
    bool negative = false;
    if (*t == '-' || *t == '+')
        negative = (*t++ == '-');
    long long value = 0;
    for (; *t >= '0' && *t <= '9'; ++t)
    {
        // For "80a" the value goes 8, then 80, and the loop ends at the letter.
        value = value * 10 + (*t - '0');
        if (value > 1000000000LL)
            break;
    }
    return static_cast<int> (negative ? -value : value);
}

std::vector<NetworkInterfaceEntry> interfaceEntries (const std::optional<std::vector<zv::platform::net::NetInterface>>& interfaces,
                                                     const juce::StringArray& fallbackAddresses)
{
    const auto unusable = [] (const juce::String& address) { return address == "127.0.0.1" || address == "0.0.0.0"; };

    std::vector<NetworkInterfaceEntry> entries;
    // The fallback depends on the list as read, before filtering: a machine reporting only
    // loopback yields an empty result, not the fallback addresses.
    if (interfaces && ! interfaces->empty())
    {
        for (const auto& i : *interfaces)
        {
            const auto address = juce::String (i.ip);
            if (unusable (address))
                continue;
            entries.push_back ({ address, juce::String (i.name) + "  (" + address + ")", zv::link::scoreInterfaceAddress (i.ip, i.name) });
        }
    }
    else
    {
        for (const auto& address : fallbackAddresses)
            if (! unusable (address))
                entries.push_back ({ address, "(" + address + ")", 30 });
    }

    // The sort must be stable to keep equal scores in the order they were added; the fallback
    // entries all score 30, so theirs never changes.
    std::stable_sort (entries.begin(), entries.end(), [] (const auto& a, const auto& b) { return a.priority > b.priority; });
    return entries;
}

juce::String addressOfInterfaceItem (const juce::String& itemText)
{
    return itemText.fromFirstOccurrenceOf ("(", false, false).upToFirstOccurrenceOf (")", false, false).trim();
}

const LeqWording& leqWording (int mode) noexcept
{
    static constexpr std::array<LeqWording, 3> wordings { { { "(a): ", " dBFS", " (dBFS)", 3.0 },
                                                            { "(c): ", " dBFS", " (dBFS)", 0.0 },
                                                            { "(m): ", " dB", " (dB)", 102.4 } } };
    // Modes out of range take the nearest entry, so -1 reads as 0 and 7 as 2. The table is static,
    // so the returned reference stays valid.
    return wordings[static_cast<size_t> (std::clamp (mode, 0, 2))];
}

juce::String timecodeText (int hours, int minutes, int seconds, int frames)
{
    // Padding only widens: 7 becomes "07", while 100 keeps its three digits.
    const auto two = [] (int v) { return juce::String (v).paddedLeft ('0', 2); };
    return two (hours) + ":" + two (minutes) + ":" + two (seconds) + ":" + two (frames);
}

juce::String frameRateText (double fps)
{
    // The tolerance lets a rate with a tiny rounding error still print as whole: 25.0000001 gives
    // "25", 23.976 gives "23.98".
    if (std::abs (fps - std::round (fps)) < 1.0e-6)
        return juce::String (static_cast<int> (std::lround (fps)));
    return juce::String (fps, 2);
}
} // namespace zv::ui
