#pragma once

#include <juce_core/juce_core.h>

// The capture application's version as users read it, in every place that shows it (the
// capture window, the status menu, the About box). The number is the project's version
// (CMakeLists.txt, passed in as ZELVORIN_CAPTURE_VERSION).
namespace zv::captureapp
{
inline juce::String versionText()
{
    return "Version " ZELVORIN_CAPTURE_VERSION;
}
} // namespace zv::captureapp
