/*
 * Runs the uninstall as a straight sequence of two checks, one question and one privileged run,
 * where each step can end the program early. The path resolved by the safety check, not the one in
 * the setup, goes into the command and into the manual instructions shown after a failure. The
 * run's outcome then selects a success alert, a silent end or an error alert.
 */
#include "uninstaller/Uninstaller.h"

#include "uninstaller/ScriptSafety.h"

#include <climits>
#include <unistd.h>

namespace zv::uninstaller
{
namespace
{
constexpr const char* kErrorTitle = "Uninstaller Error";
constexpr const char* kReinstall = "Please install Halvexon again (its package, or cmake --install) to restore it.";

std::string trimmed (const std::string& text)
{
    const char* space = " \t\r\n";
    const auto first = text.find_first_not_of (space);
    if (first == std::string::npos)
        return {};
    // For "  a b\n" first is 2 and the last kept index is 4, so three characters remain; the inner
    // space survives.
    return text.substr (first, text.find_last_not_of (space) - first + 1);
}

bool exists (const std::string& path)
{
    // access follows links, so a dangling link counts as missing, as does the empty path of an
    // undeterminable location.
    return ! path.empty() && ::access (path.c_str(), F_OK) == 0;
}
} // namespace

std::vector<std::string> privilegedCommand (const std::string& launcher, const std::string& script)
{
    // Naming bash explicitly means the script needs no execute permission.
    return { launcher, kBashPath, script };
}

std::string errorTextOf (const RunResult& result)
{
    auto text = trimmed (result.errorOutput);
    // Output of white space alone also lands here. A run that never started reports code 0, since
    // its exit status carries no meaning.
    if (text.empty())
        text = "Unknown error (code " + std::to_string (result.started ? result.exitStatus : 0) + ")";
    return text;
}

int runUninstaller (const UninstallerSetup& setup)
{
    auto& alerts = setup.alerts;

    if (! exists (setup.scriptPath))
    {
        alerts.showAlert (AlertStyle::critical, kErrorTitle,
                          "uninstall.sh was not found beside the uninstaller.\n\n" + std::string (kReinstall),
                          { "OK" });
        return 1;
    }

    // The script runs as root: it must be as well guarded as root's own files. Checked before
    // the user is asked anything, and what was checked (every link resolved) is what runs.
    const auto check = checkScriptSafety (setup.scriptPath, setup.scriptOwner);
    if (! check.safe)
    {
        alerts.showAlert (AlertStyle::critical, kErrorTitle,
                          "uninstall.sh will not be run with administrator rights: " + check.problem
                              + ".\n\nThe script must be owned by root, and neither it nor any folder above it may be "
                                "writable by other users.\n\n" + std::string (kReinstall),
                          { "OK" });
        return 1;
    }

    const int confirmation = alerts.showAlert (AlertStyle::warning, "Uninstall Halvexon?", kConfirmationText,
                                               { "Uninstall", "Cancel" });
    // Closing the alert in another way answers something else too, so only an explicit click on
    // "Uninstall" goes on.
    if (confirmation != kFirstButtonResponse)
        return 0;

    const auto result = setup.runner.run (privilegedCommand (setup.launcher, check.resolvedPath));

    if (result.started && result.exitStatus == 0)
    {
        alerts.showAlert (AlertStyle::informational, "Uninstall Complete",
                          "Halvexon has been successfully removed from this computer.", { "OK" });
        return 0;
    }
    // Tested before the failure alert, because status 126 would otherwise be reported as a script
    // error.
    if (result.started && result.exitStatus == kPkexecDismissed)
        return 0;  // the user dismissed the password prompt

    alerts.showAlert (AlertStyle::critical, "Uninstall Failed",
                      "The uninstaller script returned an error:\n\n" + errorTextOf (result)
                          + "\n\nYou can run it yourself from a terminal, as root:\nbash " + check.resolvedPath,
                      { "OK" });
    return 0;
}

std::string scriptBesideExecutable()
{
    char buffer[PATH_MAX];
    const auto length = ::readlink ("/proc/self/exe", buffer, sizeof (buffer) - 1);
    if (length <= 0)
        return {};
    // readlink adds no terminating null, so the text is built from the returned length.
    std::string executable (buffer, size_t (length));
    const auto slash = executable.find_last_of ('/');
    if (slash == std::string::npos)
        return {};
    // Keeping the slash turns "/opt/x/app" into "/opt/x/uninstall.sh".
    return executable.substr (0, slash + 1) + kScriptName;
}
} // namespace zv::uninstaller
