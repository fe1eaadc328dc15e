// The uninstaller's flow: confirmation, the privileged command, and the alerts for every ending,
// with alerts and runner replaced; then with the real runner and a stand-in for pkexec.
#include "tests/uninstaller/UninstallerTestSupport.h"
#include "uninstaller/ProcessRunner.h"
#include "uninstaller/Uninstaller.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <unistd.h>

using namespace zv::uninstaller;
using zv::test::TempDir;

namespace
{
// One recorded call to showAlert, with its arguments as the flow passed them.
struct Alert
{
    AlertStyle style;
    std::string title, message;
    std::vector<std::string> buttons;
};

// Stands in for the user: it records each alert and answers at once from a queue, so a whole flow
// runs without a display.
class FakeAlerts final : public AlertPresenter
{
public:
    int showAlert (AlertStyle style, const std::string& title, const std::string& message,
                   const std::vector<std::string>& buttons) override
    {
        shown.push_back ({ style, title, message, buttons });
        // With nothing queued the first button is pressed, which is "Uninstall" on the
        // confirmation and "OK" on the others. Tests that want the flow to go ahead therefore
        // queue nothing.
        if (responses.empty())
            return kFirstButtonResponse;
        const int r = responses.front();
        responses.pop_front();
        return r;
    }

    std::vector<Alert> shown;
    std::deque<int> responses;
};

// Records each command without starting a process and hands back whatever result the test has set,
// the same one until it is changed.
class FakeRunner final : public PrivilegedRunner
{
public:
    RunResult run (const std::vector<std::string>& argv) override
    {
        calls.push_back (argv);
        return result;
    }

    // By default the command started, exited with 0 and wrote no errors, which the flow takes as
    // success.
    RunResult result { true, 0, {} };
    std::vector<std::vector<std::string>> calls;
};

// What the installation puts in place on Linux, and nothing it does not.
const std::string kConfirmMessage =
    "This will remove the Halvexon and HalvexonLA plug-ins (their VST3 and LV2 bundles), the capture application "
    "ZelvorinCapture, the audio server zelvorin-audio-server with the ZelvorinDriver virtual output device, and the "
    "capture application's autostart entries.\n\nYour preference and log files will be kept.\n\nThis action cannot "
    "be undone.";

/** The failure alert's text: the error, then how to run this very script by hand. */
std::string failedMessage (const std::string& text, const std::string& script)
{
    return "The uninstaller script returned an error:\n\n" + text + "\n\nYou can run it yourself from a terminal, as root:\nbash "
           + script;
}

void expectConfirmation (const Alert& a)
{
    EXPECT_EQ (a.style, AlertStyle::warning);
    EXPECT_EQ (a.title, "Uninstall Halvexon?");
    EXPECT_EQ (a.message, kConfirmMessage);
    // The order matters: "Uninstall" comes first and so matches kFirstButtonResponse, while
    // "Cancel" is one above it.
    EXPECT_EQ (a.buttons, (std::vector<std::string> { "Uninstall", "Cancel" }));
}

/** A script in a folder whose name has every character a shell would take specially. */
class UninstallerFlow : public ::testing::Test
{
protected:
    UninstallerFlow()
    {
        zv::test::makeFolders (folder);
        zv::test::writeFile (script, "#!/bin/bash\nexit 0\n");
    }

    int run (const std::string& path)
    {
        // The expected owner is the test's own user, because the script made by the fixture
        // belongs to it. The launcher is left to its default, which the tests expect to be
        // /usr/bin/pkexec.
        return runUninstaller ({ alerts, runner, path, ::geteuid() });
    }

    // These three stay in this order, since each is initialised from the one before it.
    TempDir dir;
    const std::string folder = dir / "it's a \"quoted\" $HOME `x` \\ folder; rm -rf ~";
    const std::string script = folder + "/uninstall.sh";
    FakeAlerts alerts;
    FakeRunner runner;
};
} // namespace

TEST_F (UninstallerFlow, AMissingScriptIsReportedAndNothingRuns)
{
    // An empty path and a path to a file that is not there must end the same way: one alert, no
    // confirmation and exit status 1.
    for (const auto& path : { std::string(), folder + "/gone.sh" })
    {
        alerts.shown.clear();
        EXPECT_EQ (run (path), 1);
        ASSERT_EQ (alerts.shown.size(), 1u);
        EXPECT_EQ (alerts.shown[0].style, AlertStyle::critical);
        EXPECT_EQ (alerts.shown[0].title, "Uninstaller Error");
        EXPECT_EQ (alerts.shown[0].message,
                   "uninstall.sh was not found beside the uninstaller.\n\n"
                   "Please install Halvexon again (its package, or cmake --install) to restore it.");
        EXPECT_EQ (alerts.shown[0].buttons, std::vector<std::string> { "OK" });
    }
    EXPECT_TRUE (runner.calls.empty());
}

TEST_F (UninstallerFlow, DecliningTheConfirmationRemovesNothing)
{
    // "Cancel", and the alert closed in any other way.
    for (const int response : { kFirstButtonResponse + 1, 0 })
    {
        // Both rounds share one fixture, so the alerts of the first must go before the second is
        // counted.
        alerts.shown.clear();
        alerts.responses = { response };
        // Declining is a normal ending, hence status 0, unlike the missing script's 1.
        EXPECT_EQ (run (script), 0);
        ASSERT_EQ (alerts.shown.size(), 1u);
        expectConfirmation (alerts.shown[0]);
    }
    EXPECT_TRUE (runner.calls.empty());
}

TEST_F (UninstallerFlow, RunsBashOnTheScriptThroughPkexecAndReportsEachEnding)
{
    // The command and the failure text carry the script's real path, not the one passed to run().
    char* real = ::realpath (script.c_str(), nullptr);
    ASSERT_NE (real, nullptr);
    const std::string resolved = real;
    std::free (real);

    struct Case
    {
        const char* what;
        bool started;
        int status;
        const char* errors;
        const char* title;  // nullptr: no alert after the confirmation
        // In the row without a title, the style and message are only fillers and are not compared.
        AlertStyle style;
        std::string message;
    };
    // The error text is trimmed at both ends but keeps its inner blank lines: "  uninstall.sh:
    // could not remove /usr/bin/x\n\n" loses its two spaces and two newlines. If only white space
    // is left, as with " \n" and status 1, the text becomes "Unknown error (code 1)". A command
    // that did not start is a failure even though its status is 0, so started has to be looked at
    // before the status.
    const Case cases[] = {
        { "success", true, 0, "", "Uninstall Complete", AlertStyle::informational,
          "Halvexon has been successfully removed from this computer." },
        { "password prompt dismissed", true, kPkexecDismissed, "", nullptr, AlertStyle::warning, "" },
        { "authorisation refused", true, 127, "Error executing command as another user: Not authorized\n\nThis incident has been reported.\n",
          "Uninstall Failed", AlertStyle::critical,
          failedMessage ("Error executing command as another user: Not authorized\n\nThis incident has been reported.", resolved) },
        { "script failed with a message", true, 3, "  uninstall.sh: could not remove /usr/bin/x\n\n",
          "Uninstall Failed", AlertStyle::critical, failedMessage ("uninstall.sh: could not remove /usr/bin/x", resolved) },
        { "script failed silently", true, 1, " \n", "Uninstall Failed", AlertStyle::critical,
          failedMessage ("Unknown error (code 1)", resolved) },
        { "pkexec missing", false, 0, "Could not start /usr/bin/pkexec: No such file or directory",
          "Uninstall Failed", AlertStyle::critical,
          failedMessage ("Could not start /usr/bin/pkexec: No such file or directory", resolved) },
        { "not started, no reason", false, 0, "", "Uninstall Failed", AlertStyle::critical,
          failedMessage ("Unknown error (code 0)", resolved) },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        alerts.shown.clear();
        runner.calls.clear();
        runner.result = { c.started, c.status, c.errors };

        // The return value is 0 for failures as well: once the command has been tried, only the
        // alert tells how it ended.
        EXPECT_EQ (run (script), 0);
        ASSERT_EQ (runner.calls.size(), 1u);
        // Three separate arguments with no shell command line between them, so the special
        // characters in the folder name need no quoting.
        EXPECT_EQ (runner.calls[0], (std::vector<std::string> { "/usr/bin/pkexec", "/bin/bash", resolved }));

        ASSERT_EQ (alerts.shown.size(), c.title == nullptr ? 1u : 2u);
        expectConfirmation (alerts.shown[0]);
        if (c.title != nullptr)
        {
            EXPECT_EQ (alerts.shown[1].title, c.title);
            EXPECT_EQ (alerts.shown[1].style, c.style);
            EXPECT_EQ (alerts.shown[1].message, c.message);
            EXPECT_EQ (alerts.shown[1].buttons, std::vector<std::string> { "OK" });
        }
    }
}

TEST_F (UninstallerFlow, AnUnsafeScriptIsRefusedBeforeAnythingIsAsked)
{
    // Rewrites the fixture's script with write permission for group and others, which the safety
    // check refuses.
    zv::test::writeFile (script, "#!/bin/bash\nexit 0\n", 0666);
    EXPECT_EQ (run (script), 1);
    // A single alert means the refusal came before the confirmation, so the user is not asked to
    // agree to something that cannot run.
    ASSERT_EQ (alerts.shown.size(), 1u);
    EXPECT_EQ (alerts.shown[0].style, AlertStyle::critical);
    EXPECT_EQ (alerts.shown[0].title, "Uninstaller Error");
    // Searching backwards from position 0 can only match at the start, so this tests for a prefix.
    EXPECT_EQ (alerts.shown[0].message.rfind ("uninstall.sh will not be run with administrator rights: ", 0), 0u)
        << alerts.shown[0].message;
    EXPECT_NE (alerts.shown[0].message.find (script + " is writable by other users (mode 0666)"), std::string::npos)
        << alerts.shown[0].message;
    EXPECT_TRUE (runner.calls.empty());
}

// The real runner, with a stand-in for pkexec that notes its arguments and runs them, or answers
// like pkexec when the password prompt is dismissed.
TEST_F (UninstallerFlow, RealProcessesCarryThePathUnchangedAndTheScriptsErrorOutput)
{
    const std::string launcher = dir / "pkexec";
    const std::string argsFile = dir / "args";
    // The arguments are noted one to a line before the dismiss file is looked for, so a dismissed
    // run is noted too. Otherwise exec replaces the launcher with the command, whose exit status
    // and error output then reach the runner directly.
    zv::test::writeFile (launcher,
                         "#!/bin/bash\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"\n"
                         "[[ -e \"$(dirname \"$0\")/dismiss\" ]] && exit 126\nexec \"$@\"\n",
                         0755);
    ProcessRunner processes;
    // Each call starts with no recorded alerts and goes through the confirmation with the default
    // answer; via takes the place of pkexec.
    auto runReal = [&] (const std::string& via) {
        alerts.shown.clear();
        return runUninstaller ({ alerts, processes, script, ::geteuid(), via });
    };

    // Resolved once for all the runs below, as they rewrite the script at the same path.
    char* real = ::realpath (script.c_str(), nullptr);
    ASSERT_NE (real, nullptr);
    const std::string resolved = real;
    std::free (real);

    // Success: the script ran (it leaves a mark) with its path as bash's one argument.
    zv::test::writeFile (script, "#!/bin/bash\ntouch \"$(dirname \"$0\")/ran\"\n");
    EXPECT_EQ (runReal (launcher), 0);
    // Exactly two lines: a path split or expanded on the way would change them.
    EXPECT_EQ (zv::test::readFile (argsFile), "/bin/bash\n" + resolved + "\n");
    // The script makes its mark beside itself through $0, so finding it in the oddly named folder
    // shows that bash received the right path.
    EXPECT_EQ (::access ((folder + "/ran").c_str(), F_OK), 0);
    ASSERT_EQ (alerts.shown.size(), 2u);
    EXPECT_EQ (alerts.shown[1].title, "Uninstall Complete");

    // A failing script: its error output is the error text.
    zv::test::writeFile (script, "#!/bin/bash\necho progress\necho 'uninstall.sh: could not remove /opt/x' >&2\nexit 3\n");
    EXPECT_EQ (runReal (launcher), 0);
    ASSERT_EQ (alerts.shown.size(), 2u);
    EXPECT_EQ (alerts.shown[1].title, "Uninstall Failed");
    // The exact comparison also shows that "progress", written to the standard output, stays out
    // of the alert.
    EXPECT_EQ (alerts.shown[1].message, failedMessage ("uninstall.sh: could not remove /opt/x", resolved));

    // The password prompt dismissed: no alert after the confirmation.
    zv::test::writeFile (dir / "dismiss", "");
    // The launcher now exits with 126, which the flow treats as the user's own choice and not as a
    // failure.
    EXPECT_EQ (runReal (launcher), 0);
    EXPECT_EQ (alerts.shown.size(), 1u);

    // No launcher at all.
    EXPECT_EQ (runReal (dir / "no-such-pkexec"), 0);
    // The dismiss file is still there but has no effect, as this launcher does not exist. The
    // runner's own reason takes the place of the script's error output.
    ASSERT_EQ (alerts.shown.size(), 2u);
    EXPECT_EQ (alerts.shown[1].message,
               failedMessage ("Could not start " + (dir / "no-such-pkexec") + ": No such file or directory", resolved));
}
