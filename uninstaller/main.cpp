// HalvexonUninstaller: removes the installed system with administrator rights. Everything happens
// here, one modal step after the other; the application's event loop is never started.
//
//   HalvexonUninstaller [--help]
#include "uninstaller/JuceAlerts.h"
#include "uninstaller/ProcessRunner.h"
#include "uninstaller/Uninstaller.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Xlib's macros stay below everything else.
#include <X11/Xlib.h>

namespace
{
void printUsage (std::FILE* to, const std::string& script)
{
    std::fprintf (to,
                  "usage: HalvexonUninstaller [--help]\n"
                  "\n"
                  "Removes Halvexon from this computer after asking for confirmation in a window: %s\n"
                  "\n"
                  "It runs %s as root through pkexec, which asks for an administrator's password.\n"
                  "Without a display, run the script yourself as root: bash %s\n",
                  zv::uninstaller::kConfirmationText, script.c_str(), script.c_str());
}

/** Why the windows cannot be shown, or an empty text when a display answers. */
std::string displayProblem()
{
    const char* name = std::getenv ("DISPLAY");
    if (name == nullptr || *name == '\0')
        return "no display (DISPLAY is not set)";
    ::Display* display = XOpenDisplay (name);
    if (display == nullptr)
        return std::string ("cannot open the display \"") + name + "\"";
    XCloseDisplay (display);
    return {};
}
} // namespace

int main (int argc, char** argv)
{
    auto script = zv::uninstaller::scriptBesideExecutable();
    if (script.empty())
        script = "<prefix>/lib/halvexon/uninstall.sh";

    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp (argv[i], "--help") == 0 || std::strcmp (argv[i], "-h") == 0)
        {
            printUsage (stdout, script);
            return 0;
        }
        std::fprintf (stderr, "HalvexonUninstaller: unknown option %s\n\n", argv[i]);
        printUsage (stderr, script);
        return 2;
    }

    // Every question is asked in a window: without a display there is nobody to ask.
    if (const auto problem = displayProblem(); ! problem.empty())
    {
        std::fprintf (stderr,
                      "HalvexonUninstaller: %s; its questions need a window.\n"
                      "To uninstall from a terminal, run as root: bash %s\n",
                      problem.c_str(), script.c_str());
        return 1;
    }

    // A stand-alone application as far as JUCE's platform layer is concerned (X error handlers,
    // display scale, Ctrl-C), although it never creates an application object or runs the
    // event loop: every alert runs a modal loop of its own.
    juce::JUCEApplicationBase::createInstance = [] () -> juce::JUCEApplicationBase* { return nullptr; };
    juce::ScopedJuceInitialiser_GUI gui;

    zv::uninstaller::JuceAlertPresenter alerts;
    zv::uninstaller::ProcessRunner runner;
    const zv::uninstaller::UninstallerSetup setup { alerts, runner, zv::uninstaller::scriptBesideExecutable() };
    return zv::uninstaller::runUninstaller (setup);
}
