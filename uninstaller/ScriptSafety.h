#pragma once

#include <string>
#include <sys/types.h>

// A script that runs as root must not be changeable by anyone else: whoever can write it, or
// rename any folder above it, could put commands into it.
namespace zv::uninstaller
{
struct ScriptCheck
{
    bool safe = false;
    std::string resolvedPath;  // the script's path with every symbolic link resolved
    std::string problem;       // why it is not safe
};

/** Resolves the path, then requires: the script is a regular file owned by `owner`; every
    folder above it up to "/" is owned by root or by `owner`; neither the script nor any of
    those folders is writable by its group or by others, except a folder with the sticky bit
    (such as /tmp), where nobody but the owner of an entry can rename or remove it. The
    uninstaller passes root (0) as the owner. */
ScriptCheck checkScriptSafety (const std::string& path, uid_t owner);
} // namespace zv::uninstaller
