// HalvexonUninstaller: removes the installed system with administrator rights. Everything happens
// here, one modal step after the other; the application's event loop is never started.
#include "uninstaller/JuceAlerts.h"
#include "uninstaller/ProcessRunner.h"
#include "uninstaller/Uninstaller.h"

#include <juce_gui_basics/juce_gui_basics.h>

int main()
{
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
