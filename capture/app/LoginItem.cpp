/*
 * Keeps the desktop's autostart entry pointing at the running executable. registerLoginItem takes
 * the state from loginItemStatus and writes the file only when the entry is missing or names
 * another program. Reading and writing both pass the path through execArgument, so the Exec text
 * can be compared as it stands. The file is the only state: it is read afresh for each status
 * query.
 */
#include "capture/app/LoginItem.h"

#include "capture/app/AppLog.h"
#include "link/UserFiles.h"

#include <cstdlib>

namespace zv::captureapp
{
namespace
{
constexpr const char* kEntryName = "com.zelvorin.capture.desktop";

/** A path as the Exec key of a desktop entry takes it: quoted, with the reserved characters
    escaped. */
juce::String execArgument (const juce::String& path)
{
    // For example, /opt/a$b 5% comes out as "/opt/a\\$b 5%%", quotes included, and a single
    // backslash becomes four.
    juce::String quoted;
    for (auto c : path)
    {
        // Inside quotes '"', '`', '$' and '\\' take a backslash, and the value's own escaping
        // doubles every backslash again; a field code's '%' is doubled.
        if (c == '\\')
            quoted << "\\\\\\\\";
        else if (c == '"' || c == '`' || c == '$')
            quoted << "\\\\" << juce::String::charToString (c);
        else if (c == '%')
            quoted << "%%";
        else
            quoted << juce::String::charToString (c);
    }
    return "\"" + quoted + "\"";
}

juce::String entryValue (const juce::StringArray& lines, const juce::String& key)
{
    // The first matching line wins, whatever group it stands in. A key with a space before its "="
    // is not matched, and a missing key looks the same as an empty value.
    for (const auto& line : lines)
        if (line.startsWith (key + "="))
            return line.fromFirstOccurrenceOf ("=", false, false).trim();
    return {};
}
} // namespace

juce::File currentExecutable() { return juce::File::getSpecialLocation (juce::File::currentExecutableFile); }

juce::File loginItemFile()
{
    juce::File configHome;
    // The XDG base directory rules accept only absolute paths here, so an empty or relative value
    // falls back to ~/.config.
    if (const char* xdg = std::getenv ("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/')
        configHome = juce::File (xdg);
    else
        configHome = juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (".config");
    return configHome.getChildFile ("autostart").getChildFile (kEntryName);
}

LoginItemStatus loginItemStatus (const juce::File& executable)
{
    const auto file = loginItemFile();
    if (! file.existsAsFile())
        return LoginItemStatus::notRegistered;
    juce::StringArray lines;
    file.readLines (lines);
    // The whole value must match: an unquoted path or an added argument also counts as another
    // program, and registerLoginItem then rewrites the entry.
    if (entryValue (lines, "Exec") != execArgument (executable.getFullPathName()))
        return LoginItemStatus::notFound;
    if (entryValue (lines, "Hidden").equalsIgnoreCase ("true") || entryValue (lines, "X-GNOME-Autostart-enabled").equalsIgnoreCase ("false"))
        return LoginItemStatus::requiresApproval;
    return LoginItemStatus::enabled;
}

bool registerLoginItemFile (const juce::File& executable, std::string* error)
{
    const auto file = loginItemFile();
    // The folder has to exist first, because the temporary file below is created beside its
    // target.
    if (! link::createUserFolder (file.getParentDirectory()))
    {
        if (error != nullptr)
            *error = "cannot create " + file.getParentDirectory().getFullPathName().toStdString();
        return false;
    }
    juce::String text;
    text << "[Desktop Entry]\n"
         << "Type=Application\n"
         << "Name=Zelvorin Connect\n"
         << "Comment=Meters any application's output for the display client\n"
         << "Exec=" << execArgument (executable.getFullPathName()) << "\n"
         << "Terminal=false\n"
         << "X-GNOME-Autostart-enabled=true\n";
    // Being in the target's folder, the temporary file can replace it by a rename, and a failed
    // write leaves the previous entry intact. The two false arguments select UTF-8 without a byte
    // order mark.
    juce::TemporaryFile temp (file);
    if (! temp.getFile().replaceWithText (text, false, false, "\n") || ! temp.overwriteTargetFileWithTemporary())
    {
        if (error != nullptr)
            *error = "cannot write " + file.getFullPathName().toStdString();
        return false;
    }
    return true;
}

bool unregisterLoginItem()
{
    const auto file = loginItemFile();
    // A missing file counts as success, so the call can be repeated.
    return ! file.exists() || file.deleteFile();
}

void registerLoginItem()
{
    const auto executable = currentExecutable();
    const auto status = loginItemStatus (executable);
    // Stops for enabled and requiresApproval, so an ordinary launch writes nothing.
    if (status != LoginItemStatus::notRegistered && status != LoginItemStatus::notFound)
        return;
    std::string why;
    if (! registerLoginItemFile (executable, &why))
        appLog ("[Zelvorin] autostart entry register failed: " + why);
}
} // namespace zv::captureapp
