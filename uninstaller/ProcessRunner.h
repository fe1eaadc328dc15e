#pragma once

#include "uninstaller/Uninstaller.h"

namespace zv::uninstaller
{
/** Starts the program with posix_spawn (no shell, no search of PATH), with the caller's
    environment, standard input and output; collects its error output (the first 64 KiB) and
    waits for it to end. */
class ProcessRunner final : public PrivilegedRunner
{
public:
    RunResult run (const std::vector<std::string>& argv) override;
};
} // namespace zv::uninstaller
