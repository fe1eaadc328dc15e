#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

// HalvexonUninstaller: asks for confirmation, runs the uninstall script that lies beside the
// executable as administrator (through pkexec, which asks for the password) and reports the
// result, all with modal alerts. The alerts and the privileged run sit behind the two
// interfaces below, so that the flow can be driven without a screen or a password prompt.
namespace zv::uninstaller
{
enum class AlertStyle
{
    warning = 0,
    informational = 1,
    critical = 2
};

/** The response of an alert's first button; the n-th button answers this plus n. Any other
    way of closing an alert answers something else. */
constexpr int kFirstButtonResponse = 1000;

class AlertPresenter
{
public:
    virtual ~AlertPresenter() = default;

    /** Shows a modal alert: the title as its message text, the message as its informative text,
        one button per title in list order. Returns the response code. */
    virtual int showAlert (AlertStyle style, const std::string& title, const std::string& message,
                           const std::vector<std::string>& buttons) = 0;
};

/** The outcome of one run of a program. */
struct RunResult
{
    bool started = false;     // false: the program could not be started at all
    int exitStatus = 0;       // its exit code (128 + the signal number when a signal ended it)
    std::string errorOutput;  // what it wrote to its error output (or why it did not start)
};

class PrivilegedRunner
{
public:
    virtual ~PrivilegedRunner() = default;

    /** Runs argv[0] (an absolute path) with the whole vector as its arguments, no shell in
        between, and waits for it to end. */
    virtual RunResult run (const std::vector<std::string>& argv) = 0;
};

constexpr const char* kPkexecPath = "/usr/bin/pkexec";
constexpr const char* kBashPath = "/bin/bash";
constexpr const char* kScriptName = "uninstall.sh";

/** pkexec's exit status when the user dismissed its authentication dialogue. */
constexpr int kPkexecDismissed = 126;

struct UninstallerSetup
{
    AlertPresenter& alerts;
    PrivilegedRunner& runner;
    /** Where the script should be (beside the executable); empty when it cannot be told. */
    std::string scriptPath;
    /** The only owner the script may have (and, besides root, its folders). */
    uid_t scriptOwner = 0;
    /** The program that gains administrator rights. */
    std::string launcher = kPkexecPath;
};

/** What the confirmation says the uninstall removes (what the installation put in place). */
constexpr const char* kConfirmationText =
    "This will remove the Halvexon and HalvexonLA plug-ins (their VST3 and LV2 bundles), the capture application "
    "ZelvorinCapture, the audio server zelvorin-audio-server with the ZelvorinDriver virtual output device, and the "
    "capture application's autostart entries.\n\nYour preference and log files will be kept.\n\nThis action cannot "
    "be undone.";

/** The command that runs the script with administrator rights, as an argument vector. */
std::vector<std::string> privilegedCommand (const std::string& launcher, const std::string& script);

/** The error text of a failed run: its error output without surrounding white space, or
    "Unknown error (code N)" when there is none. */
std::string errorTextOf (const RunResult& result);

/** The whole program after the GUI is up; returns the exit code. */
int runUninstaller (const UninstallerSetup& setup);

/** "uninstall.sh" beside the running executable, or an empty text when /proc/self/exe cannot
    be read. */
std::string scriptBesideExecutable();
} // namespace zv::uninstaller
