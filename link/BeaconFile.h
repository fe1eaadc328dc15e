#pragma once

#include <juce_core/juce_core.h>

#include <string>
#include <string_view>
#include <vector>

// The beacon file: the announce text written to a file per claimed port, so that a client on
// the same machine finds the meter without multicast.
namespace zv::link
{
/** <home>/Library/Preferences/Halvexon */
juce::File beaconFolder (const juce::File& home);

/** "zelvorin_beacon_<port>.json" in the beacon folder under home. */
juce::File beaconFile (const juce::File& home, int port);

/** The beacon file of a port under the user's home folder. */
juce::File beaconFileForUser (int port);

/** Replaces the file's content with text, creating the folder (and its parents, each
    owner-only) when missing. The text goes to a
    temporary file in the same folder that is then renamed over the file, so a reader sees the
    old or the new content, never a part. False when the folder or the file cannot be written. */
bool writeBeaconFile (const juce::File& file, std::string_view text);

/** Removes the file; true when it is gone afterwards. */
bool removeBeaconFile (const juce::File& file);

/** The beacon files found in a folder (any port), sorted by name. */
std::vector<juce::File> findBeaconFiles (const juce::File& folder);
} // namespace zv::link
