#include "tests/support/TestMain.h"
#include "tests/uninstaller/UninstallerTestSupport.h"
#include "tools/virtual-display/VirtualDisplay.h"

#include <memory>

namespace zv::test
{
namespace
{
std::unique_ptr<zv::display::VirtualDisplay>& display()
{
    static std::unique_ptr<zv::display::VirtualDisplay> d;
    return d;
}

// The display must exist before JUCE's GUI opens one: the runner starts it first.
const bool displayStarted = runBeforeJuceGui ([] { display() = std::make_unique<zv::display::VirtualDisplay> (zv::display::VirtualDisplay::Use::alwaysPrivate); });
} // namespace

bool displayAvailable()
{
    return display() != nullptr && display()->available();
}

std::string displayProblem()
{
    return display() == nullptr ? std::string ("the display was not started") : display()->error();
}
} // namespace zv::test
