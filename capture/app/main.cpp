// ZelvorinCapture: the capture application. One instance per user session: a second start asks
// the running one to show its windows and ends with status 0. Without a display it draws on a
// private virtual one. Its window starts hidden where a system tray holds its status item, and
// open where there is none. SIGTERM, SIGINT and SIGHUP quit it in order (display timer, engine,
// beacon file).
//
//   ZelvorinCapture [--show] [--no-login-item] [--snapshot FILE.png] [--menu-snapshot FILE.png]
//   ZelvorinCapture --unregister-login-item
//   ZelvorinCapture --list-output-devices
//   ZelvorinCapture [--output-device UID|none] ...
#include "capture/app/AppDelegate.h"
#include "capture/app/AppLog.h"
#include "capture/app/LoginItem.h"
#include "capture/app/OutputDevices.h"
#include "capture/app/SingleInstance.h"
#include "capture/app/Version.h"
#include "platform/appkit/Menu.h"
#include "platform/coreaudio/JackHardware.h"
#include "tools/virtual-display/VirtualDisplay.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <pthread.h>
#include <thread>

namespace
{
using namespace zv::captureapp;

// Filled once by parse at the top of main and only read after that. The two snapshot files stay
// empty juce::File objects unless their options were given, and that is how initialise and
// takeSnapshots tell whether there is anything to draw.
struct CommandLine
{
    LaunchOptions launch;
    juce::File snapshot, menuSnapshot;
    bool unregisterLoginItem = false;
    bool help = false;
    bool bad = false;
    bool listOutputDevices = false;
    std::optional<std::string> outputDevice;   // as given on the command line
};

// A termination signal that came before the message loop could take it.
std::atomic<bool> terminationRequested { false };

CommandLine commandLine;
// No value means the option was not given, which leaves the automatic state alone; an empty string
// is a real choice and is passed on.
std::optional<std::string> chosenOutputDevice;   // a listed device's UID, or empty for none

// Reads on after a bad argument and leaves the verdict to main. When an option with a value is
// repeated, the last one wins.
CommandLine parse (int argc, char** argv)
{
    CommandLine c;
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        // Moves i past the path it takes, so the loop does not read that path as an option. A
        // relative path is resolved against the working directory, an absolute one is kept as it
        // is.
        auto value = [&] () -> juce::File {
            if (i + 1 >= argc)
            {
                c.bad = true;
                return {};
            }
            return juce::File::getCurrentWorkingDirectory().getChildFile (argv[++i]);
        };
        if (a == "--show")
            c.launch.showWindowAtLaunch = true;
        else if (a == "--no-login-item")
            c.launch.registerLoginItem = false;
        else if (a == "--snapshot")
            c.snapshot = value();
        else if (a == "--menu-snapshot")
            c.menuSnapshot = value();
        else if (a == "--unregister-login-item")
            c.unregisterLoginItem = true;
        else if (a == "--list-output-devices")
            c.listOutputDevices = true;
        else if (a == "--output-device")
        {
            if (i + 1 < argc)
                c.outputDevice = std::string (argv[++i]);
            else
                c.bad = true;
        }
        else if (a == "--help" || a == "-h")
            c.help = true;
        else if (a.rfind ("-psn", 0) == 0)
            continue;   // a launcher's process serial number: not ours to read
        else
            c.bad = true;
    }
    return c;
}

/** The application's main menu: application, Edit and Window submenus. Edit's commands act on
    the focused text field through its own keys; the others are served here by key. */
struct MainMenu : public juce::KeyListener
{
    zv::appkit::Menu application, edit, windowMenu;
    std::function<void()> showMainWindow;

    MainMenu()
    {
        using juce::String;
        application.addItem ("About Zelvorin Connect", [] { about(); });
        application.addSeparator();
        application.addItem ("Hide Zelvorin Connect", [] { hideAll(); }, "h");
        application.addItem ("Hide Others");
        application.addItem ("Show All", [] { showAllWindows(); });
        application.addSeparator();
        application.addItem ("Quit Zelvorin Connect", [] { juce::JUCEApplicationBase::getInstance()->systemRequestedQuit(); }, "q");
        for (const char* title : { "Undo", "Redo", "-", "Cut", "Copy", "Paste", "Select All" })
            if (std::strcmp (title, "-") == 0)
                edit.addSeparator();
            else
                edit.addItem (title);
        windowMenu.addItem ("Close", [] { closeKeyWindow(); }, "w");
        windowMenu.addItem ("Minimize", [] { minimiseKeyWindow(); }, "m");
        windowMenu.addSeparator();
        // Captures this, so a MainMenu must stay at one address. showMainWindow is looked up when
        // the item is chosen, which lets initialise set it after construction.
        windowMenu.addItem ("Show Capture Window", [this] {
            if (showMainWindow)
                showMainWindow();
        });
    }

    static juce::TopLevelWindow* keyWindow()
    {
        if (auto* w = juce::TopLevelWindow::getActiveTopLevelWindow())
            return w;
        return nullptr;
    }
    static void closeKeyWindow()
    {
        // With no active window, or one that is not a DocumentWindow, the cast gives null and
        // nothing happens. closeButtonPressed leaves it to the window's own class what closing
        // means.
        if (auto* w = dynamic_cast<juce::DocumentWindow*> (keyWindow()))
            w->closeButtonPressed();
    }
    static void minimiseKeyWindow()
    {
        if (auto* w = dynamic_cast<juce::DocumentWindow*> (keyWindow()))
            w->minimiseButtonPressed();
    }
    static void hideAll()
    {
        for (int i = 0; i < juce::TopLevelWindow::getNumTopLevelWindows(); ++i)
            juce::TopLevelWindow::getTopLevelWindow (i)->setVisible (false);
    }
    static void about()
    {
        juce::AlertWindow::showMessageBoxAsync (juce::MessageBoxIconType::NoIcon, "Zelvorin Connect", versionText());
    }

    // Returning true consumes the key; false lets JUCE offer it further. The titles given to
    // performItem repeat those from the constructor, so a renamed item must be renamed here as
    // well.
    bool keyPressed (const juce::KeyPress& key, juce::Component*) override
    {
        const auto mods = key.getModifiers();
        const auto code = juce::CharacterFunctions::toLowerCase (static_cast<juce::juce_wchar> (key.getKeyCode()));
        // Must come before the next test, which turns away anything with Alt held. On Linux,
        // JUCE's command key is Ctrl, so Ctrl+Alt+U would otherwise fall out there.
        if (mods.isCtrlDown() && mods.isAltDown() && code == 'u')
            return windowMenu.performItem ("Show Capture Window");
        if (! mods.isCommandDown() || mods.isAltDown() || mods.isShiftDown())
            return false;
        switch (code)
        {
            case 'q': return application.performItem ("Quit Zelvorin Connect");
            case 'h': return application.performItem ("Hide Zelvorin Connect");
            case 'w': return windowMenu.performItem ("Close");
            case 'm': return windowMenu.performItem ("Minimize");
            default: return false;
        }
    }
};

// Set in main before the application object exists. It is null when the claim failed, so
// initialise and shutdown test it before use.
std::unique_ptr<SingleInstance> instanceGuard;

// The JUCE side of the program's life: initialise builds the delegate, then attaches keys, guard
// and snapshots to it; shutdown takes it down. Menu, signal and snapshot quits all go through
// quit(), so shutdown runs for each of them.
class ZelvorinApplication : public juce::JUCEApplication
{
public:
    const juce::String getApplicationName() override { return "Zelvorin Connect"; }
    const juce::String getApplicationVersion() override { return ZELVORIN_CAPTURE_VERSION; }
    bool moreThanOneInstanceAllowed() override { return true; }   // the instance guard decides

    void initialise (const juce::String&) override
    {
        delegate = std::make_unique<AppDelegate> (commandLine.launch);
        menu.showMainWindow = [this] {
            if (delegate != nullptr)
                delegate->showMainWindow();
        };
        delegate->applicationDidFinishLaunching();
        if (chosenOutputDevice.has_value())
            chooseOutputDevice (*delegate, *chosenOutputDevice);   // after the automatic state: the command line wins
        if (delegate->window != nullptr)
            delegate->window->addKeyListener (&menu);

        if (instanceGuard != nullptr)
        {
            // Listening starts only after launch has finished, so a second launch finds windows to
            // show. The callback only posts to the main queue, since JUCE components belong to the
            // message thread, and it answers true before the windows have come up.
            instanceGuard->startListening ([] {
                zv::dispatch::main::async ([] {
                    appLog ("Windows shown on request of a second launch");
                    showAllWindows();
                });
                return true;
            });
        }
        appLog ("Launched (version " + getApplicationVersion().toStdString() + ")");

        if (terminationRequested.load())
        {
            // A signal caught before the loop ran may have posted its call too early to take
            // effect; the flag makes up for that. Quitting this way still runs shutdown.
            quit();
            return;
        }
        if (commandLine.snapshot != juce::File() || commandLine.menuSnapshot != juce::File())
            zv::dispatch::main::asyncAfter (zv::dispatch::Seconds (0.7), [this] { takeSnapshots(); });
    }

    void takeSnapshots()
    {
        if (delegate == nullptr)
            return;
        bool ok = true;
        if (commandLine.snapshot != juce::File())
        {
            ok = delegate->renderWindowSnapshot (commandLine.snapshot) && ok;
            // ok still speaks for the window picture alone here; the menu picture has its own
            // flag, so one failure is not reported against the other file.
            std::printf ("%s %s\n", ok ? "wrote" : "FAILED", commandLine.snapshot.getFullPathName().toRawUTF8());
        }
        if (commandLine.menuSnapshot != juce::File() && delegate->statusBar != nullptr)
        {
            const auto image = delegate->statusBar->menu.renderOpenMenu (2.0f);
            juce::PNGImageFormat png;
            (void) commandLine.menuSnapshot.deleteFile();
            // FileOutputStream opens an existing file at its end, so the old file is deleted
            // first; otherwise the new PNG would follow the old bytes.
            juce::FileOutputStream out (commandLine.menuSnapshot);
            const bool written = out.openedOk() && png.writeImageToStream (image, out);
            ok = written && ok;
            std::printf ("%s %s\n", written ? "wrote" : "FAILED", commandLine.menuSnapshot.getFullPathName().toRawUTF8());
        }
        std::fflush (stdout);
        // This value becomes the result of JUCEApplicationBase::main and so the exit status of the
        // process: 1 if a picture attempted above failed.
        setApplicationReturnValue (ok ? 0 : 1);
        quit();
    }

    void shutdown() override
    {
        // The guard is let go first, so that a new launch is not handed to an instance whose
        // windows are about to go.
        if (instanceGuard != nullptr)
            instanceGuard->release();
        if (delegate != nullptr)
            delegate->applicationWillTerminate();
        delegate.reset();
        appLog ("Terminated");
    }

    void systemRequestedQuit() override { quit(); }

    void anotherInstanceStarted (const juce::String&) override {}

private:
    // Declared before delegate and so destroyed after it: the capture window holds a bare pointer
    // to menu as its key listener.
    MainMenu menu;
    std::unique_ptr<AppDelegate> delegate;
};

juce::JUCEApplicationBase* createApplication() { return new ZelvorinApplication(); }

/** Termination signals quit the application on its message thread. They are blocked in every
    thread (the mask is inherited) and taken by one thread that waits for them. */
void watchTerminationSignals()
{
    sigset_t set;
    sigemptyset (&set);
    sigaddset (&set, SIGTERM);
    sigaddset (&set, SIGINT);
    sigaddset (&set, SIGHUP);
    // sigwait needs the signals blocked. The mask reaches this thread and those it starts later,
    // so a thread started earlier could still take a signal with its default action.
    pthread_sigmask (SIG_BLOCK, &set, nullptr);
    // set is copied into the thread, which outlives this function. The loop has no exit, so the
    // thread is detached and ends with the process.
    std::thread ([set] {
        for (;;)
        {
            int signal = 0;
            if (sigwait (&set, &signal) != 0)
                continue;
            // Set before the call is posted, so initialise can see the request even when the
            // posted call comes to nothing.
            terminationRequested = true;
            // Through the main queue: it drops the call once the framework has begun to shut
            // the message loop down (a second signal while quitting).
            zv::dispatch::main::async ([signal] {
                appLog ("Signal " + std::to_string (signal) + ": quitting");
                if (auto* app = juce::JUCEApplicationBase::getInstance())
                    app->systemRequestedQuit();
            });
        }
    }).detach();
}
} // namespace

int main (int argc, char** argv)
{
    commandLine = parse (argc, argv);
    // Help wins over a bad argument: with both, the text goes to stdout and the status is 0. A bad
    // argument alone gives stderr and 2.
    if (commandLine.bad || commandLine.help)
    {
        std::fprintf (commandLine.help ? stdout : stderr,
                      "usage: ZelvorinCapture [--show] [--no-login-item] [--snapshot FILE.png] [--menu-snapshot FILE.png]\n"
                      "       ZelvorinCapture --unregister-login-item\n"
                      "       ZelvorinCapture --list-output-devices\n"
                      "\n"
                      "The capture application: meters the virtual output device's audio ring and serves the\n"
                      "display client. One instance per session: a second start brings the running one's\n"
                      "windows forward and ends with status 0. Without DISPLAY it draws on a private\n"
                      "virtual display. SIGTERM, SIGINT and SIGHUP quit it in order.\n"
                      "\n"
                      "  --show                   show the capture window at launch (it starts hidden where the\n"
                      "                           desktop has a system tray, and shown where it has none)\n"
                      "  --no-login-item          leave the autostart entry alone (normally written at launch)\n"
                      "  --snapshot FILE.png      draw the capture window into FILE.png after launch, then quit\n"
                      "  --menu-snapshot FILE.png draw the open status menu into FILE.png, then quit\n"
                      "  --unregister-login-item  remove the autostart entry and end\n"
                      "  --list-output-devices    print the output devices the virtual device can chain to, one a\n"
                      "                           line: UID, a tab, the name; then end\n"
                      "  --output-device UID      chain the virtual device to that output device (none: meter only),\n"
                      "                           as choosing it in the window does\n");
        return commandLine.help ? 0 : 2;
    }
    // Handled before the instance claim and the display, so it works beside a running instance and
    // without a desktop.
    if (commandLine.unregisterLoginItem)
        return unregisterLoginItem() ? 0 : 1;

    // Output devices: the JACK server's playback devices.
    zv::coreaudio::useJackHardware ("ZelvorinCapture");
    if (commandLine.listOutputDevices)
    {
        std::fputs (outputDeviceListing().c_str(), stdout);
        return 0;
    }

    instanceGuard = std::make_unique<SingleInstance>();
    switch (instanceGuard->claim())
    {
        case SingleInstance::Claim::handedOver:
            // The running instance is not told the device, so reporting success would hide that
            // the option had no effect.
            if (commandLine.outputDevice.has_value())
            {
                std::fprintf (stderr, "ZelvorinCapture: already running; choose the output device in its window\n");
                return 1;
            }
            return 0;
        case SingleInstance::Claim::failed:
            // Without a private runtime folder nobody can hand over to us; run all the same.
            appLog ("Instance guard: " + instanceGuard->error());
            // A null guard makes initialise skip listening and shutdown skip the release.
            instanceGuard.reset();
            break;
        case SingleInstance::Claim::first:
            if (! instanceGuard->error().empty())
                appLog ("Instance guard: " + instanceGuard->error());
            break;
    }

    // A local of main, so it stays alive until after JUCEApplicationBase::main has returned.
    zv::display::VirtualDisplay display;
    if (! display.available())
    {
        std::fprintf (stderr, "ZelvorinCapture: no display: %s\n", display.error().c_str());
        return 1;
    }
    // After the display server has started: it must not inherit the blocked signals.
    watchTerminationSignals();

    // After the signal mask: the JACK client that looks the device up starts threads.
    if (commandLine.outputDevice.has_value())
    {
        // Looked up before the application starts, so an unknown UID ends the program with status
        // 2 and no window ever opens.
        chosenOutputDevice = outputDeviceChoice (*commandLine.outputDevice);
        if (! chosenOutputDevice.has_value())
        {
            std::fprintf (stderr, "ZelvorinCapture: no output device has the UID %s (--list-output-devices lists them)\n",
                          commandLine.outputDevice->c_str());
            return 2;
        }
    }

    juce::JUCEApplicationBase::createInstance = &createApplication;
    const int status = juce::JUCEApplicationBase::main (argc, const_cast<const char**> (argv));
    instanceGuard.reset();
    return status;
}
