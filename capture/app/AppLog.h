#pragma once

#include "platform/oslog/OSLog.h"

#include <string>

// The capture application's lines in the system log ("com.zelvorin.capture [app] ...").
namespace zv::captureapp
{
inline void appLog (const std::string& line)
{
    static const oslog::LogRef log = oslog::create ("com.zelvorin.capture", "app");
    oslog::write (log, "%s", line.c_str());
}
} // namespace zv::captureapp
