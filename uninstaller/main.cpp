// HalvexonUninstaller: removes the installed system with administrator rights. Everything happens
// here, one modal step after the other; the application's event loop is never started.
#include "uninstaller/JuceAlerts.h"
#include "uninstaller/ProcessRunner.h"
#include "uninstaller/Uninstaller.h"

#include <juce_gui_basics/juce_gui_basics.h>

int main()
{
    juce::ScopedJuceInitialiser_GUI gui;

    zv::uninstaller::JuceAlertPresenter alerts;
    zv::uninstaller::ProcessRunner runner;
    const zv::uninstaller::UninstallerSetup setup { alerts, runner, zv::uninstaller::scriptBesideExecutable() };
    return zv::uninstaller::runUninstaller (setup);
}
