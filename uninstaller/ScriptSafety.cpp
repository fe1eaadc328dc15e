/*
 * Decides whether a script may run with elevated rights by examining the file first and then each
 * folder above it. Links are resolved beforehand, so the walk covers the real location. The first
 * entry that fails ends the walk and leaves its reason in the result; the result turns safe only
 * once "/" itself has passed.
 */
#include "uninstaller/ScriptSafety.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

namespace zv::uninstaller
{
namespace
{
std::string octalMode (mode_t mode)
{
    char text[8];
    // The mask drops the file type bits, leaving at most four octal digits: 0100664 becomes
    // "0664".
    std::snprintf (text, sizeof (text), "%04o", unsigned (mode & 07777));
    return text;
}

std::string parentOf (const std::string& path)
{
    const auto slash = path.find_last_of ('/');
    // A slash at index 0 must give "/", not an empty text: "/opt/app" leads to "/opt", then "/",
    // which ends the caller's loop.
    return slash == 0 || slash == std::string::npos ? std::string ("/") : path.substr (0, slash);
}

/** Empty when the entry passes; otherwise the reason. */
std::string problemWith (const std::string& path, const struct stat& st, uid_t owner, bool isScript)
{
    if (isScript ? ! S_ISREG (st.st_mode) : ! S_ISDIR (st.st_mode))
        return path + (isScript ? " is not a regular file" : " is not a folder");

    const bool ownerTrusted = isScript ? st.st_uid == owner : (st.st_uid == 0 || st.st_uid == owner);
    if (! ownerTrusted)
        return path + " is owned by uid " + std::to_string (st.st_uid) + ", not by uid "
               + std::to_string (owner) + (isScript || owner == 0 ? "" : " or root");

    // A folder with mode 1777 passes while 0777 fails; a script gets no such exemption.
    const bool stickyFolder = ! isScript && (st.st_mode & S_ISVTX) != 0;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && ! stickyFolder)
        return path + " is writable by other users (mode " + octalMode (st.st_mode) + ")";
    return {};
}
} // namespace

ScriptCheck checkScriptSafety (const std::string& path, uid_t owner)
{
    ScriptCheck check;
    char* real = ::realpath (path.c_str(), nullptr);
    if (real == nullptr)
    {
        check.problem = path + " cannot be resolved: " + std::strerror (errno);
        return check;
    }
    check.resolvedPath = real;
    std::free (real);

    std::string entry = check.resolvedPath;
    for (bool isScript = true;; isScript = false)
    {
        struct stat st {};
        if (::lstat (entry.c_str(), &st) != 0)
        {
            check.problem = entry + " cannot be examined: " + std::strerror (errno);
            return check;
        }
        if (auto problem = problemWith (entry, st, owner, isScript); ! problem.empty())
        {
            check.problem = std::move (problem);
            return check;
        }
        if (entry == "/")
            break;
        entry = parentOf (entry);
    }
    check.safe = true;
    return check;
}
} // namespace zv::uninstaller
