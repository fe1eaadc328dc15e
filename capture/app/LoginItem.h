#pragma once

#include <juce_core/juce_core.h>

#include <string>

// Starting at login: the desktop's autostart entry for the application, a .desktop file in
// $XDG_CONFIG_HOME/autostart (~/.config/autostart by default).
namespace zv::captureapp
{
enum class LoginItemStatus
{
    notRegistered = 0,   // no entry
    enabled = 1,         // an entry that starts this application
    requiresApproval = 2,// an entry the user switched off (Hidden=true or X-GNOME-Autostart-enabled=false)
    notFound = 3         // an entry that names another program (moved or removed executable)
};

/** The autostart entry's file. */
juce::File loginItemFile();

/** The entry's state for this executable. */
LoginItemStatus loginItemStatus (const juce::File& executable);

/** Writes the entry (atomically) for this executable; false with the reason in *error. */
bool registerLoginItemFile (const juce::File& executable, std::string* error = nullptr);

/** Removes the entry; true when none is left. */
bool unregisterLoginItem();

/** Once per launch: registers the entry when it is missing or names another program; one log
    line when that fails. An entry the user switched off is left alone. */
void registerLoginItem();

/** The running executable (the one the entry starts). */
juce::File currentExecutable();
} // namespace zv::captureapp
