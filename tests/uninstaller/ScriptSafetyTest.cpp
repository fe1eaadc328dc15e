// The rule for a script that runs as root: owned by the expected owner, and neither it nor any
// folder above it writable by anyone else. The expected owner is the test's own user here (the
// uninstaller passes root), so the rule is exercised without touching system folders.
#include "tests/uninstaller/UninstallerTestSupport.h"
#include "uninstaller/ScriptSafety.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

using zv::test::TempDir;
using zv::uninstaller::checkScriptSafety;

namespace
{
// Expected messages and paths are built from this real path because the check reports paths with
// links resolved, and the temporary folder may itself be reached through one. It gives an empty
// string when the path does not exist, so it only suits files that are in place.
std::string resolved (const std::string& path)
{
    // With a null buffer realpath allocates its result, which has to be freed here; on failure it
    // returns null, and freeing null does nothing.
    char* real = ::realpath (path.c_str(), nullptr);
    std::string result = real != nullptr ? real : "";
    std::free (real);
    return result;
}
} // namespace

TEST (ScriptSafety, OwnershipAndWritePermissionsOfTheScriptAndEveryFolderAbove)
{
    const uid_t me = ::geteuid();
    struct Case
    {
        const char* what;
        mode_t scriptMode, folderMode;
        uid_t owner;            // the expected owner passed to the check
        const char* problem;    // nullptr: safe; otherwise the end of the reason, after the path
        bool aboutFolder;       // the reason names the folder rather than the script
    };
    // Write permission for group or others is enough to refuse, so 0664 and 0646 both fail. Mode
    // 01777 passes because the sticky bit stops other users renaming or deleting a script they do
    // not own. The last row changes the expected owner rather than the file's, so it needs no
    // root.
    const Case cases[] = {
        { "read-only script in a private folder", 0644, 0755, me, nullptr, false },
        { "executable script", 0755, 0755, me, nullptr, false },
        { "script writable by its group", 0664, 0755, me, " is writable by other users (mode 0664)", false },
        { "script writable by anyone", 0646, 0755, me, " is writable by other users (mode 0646)", false },
        { "folder writable by its group", 0644, 0775, me, " is writable by other users (mode 0775)", true },
        { "folder writable by anyone", 0644, 0777, me, " is writable by other users (mode 0777)", true },
        { "sticky folder writable by anyone", 0644, 01777, me, nullptr, false },
        { "script of another owner", 0644, 0755, me + 4242, nullptr, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        TempDir dir;
        const std::string folder = dir / "app";
        const std::string script = folder + "/uninstall.sh";
        // Written before the chmod below, since this call also creates the app folder whose mode
        // is then set.
        zv::test::writeFile (script, "exit 0\n", c.scriptMode);
        ::chmod (folder.c_str(), c.folderMode);

        const auto check = checkScriptSafety (script, c.owner);
        // The owner row has to be tested first: its problem is nullptr too, yet it expects a
        // refusal.
        if (c.owner != me)
        {
            EXPECT_FALSE (check.safe);
            EXPECT_EQ (check.problem, resolved (script) + " is owned by uid " + std::to_string (me) + ", not by uid "
                                          + std::to_string (c.owner));
        }
        else if (c.problem == nullptr)
        {
            EXPECT_TRUE (check.safe) << check.problem;
            EXPECT_EQ (check.resolvedPath, resolved (script));
        }
        else
        {
            EXPECT_FALSE (check.safe);
            // For mode 0775 on the folder, the expected text is the real path of app followed by "
            // is writable by other users (mode 0775)".
            EXPECT_EQ (check.problem, resolved (c.aboutFolder ? folder : script) + c.problem);
        }
    }
}

TEST (ScriptSafety, LinksAreResolvedAndTheTargetIsWhatIsChecked)
{
    const uid_t me = ::geteuid();
    TempDir dir;
    zv::test::writeFile (dir / "safe/uninstall.sh", "exit 0\n");
    zv::test::writeFile (dir / "open/uninstall.sh", "exit 0\n");
    ::chmod ((dir / "open").c_str(), 0777);
    // Both links sit in the same folder, so the different outcomes below can only come from where
    // they point.
    zv::test::makeFolders (dir / "links");
    ::symlink ((dir / "safe/uninstall.sh").c_str(), (dir / "links/to-safe.sh").c_str());
    ::symlink ((dir / "open/uninstall.sh").c_str(), (dir / "links/to-open.sh").c_str());

    const auto toSafe = checkScriptSafety (dir / "links/to-safe.sh", me);
    EXPECT_TRUE (toSafe.safe) << toSafe.problem;
    EXPECT_EQ (toSafe.resolvedPath, resolved (dir / "safe/uninstall.sh"));

    const auto toOpen = checkScriptSafety (dir / "links/to-open.sh", me);
    EXPECT_FALSE (toOpen.safe);
    EXPECT_EQ (toOpen.problem, resolved (dir / "open") + " is writable by other users (mode 0777)");
}

TEST (ScriptSafety, WhatIsNotAScriptOrNotThereIsRefused)
{
    const uid_t me = ::geteuid();
    TempDir dir;
    // A folder carrying the script's name shows that the name alone is not enough.
    zv::test::makeFolders (dir / "uninstall.sh");

    const auto folder = checkScriptSafety (dir / "uninstall.sh", me);
    EXPECT_FALSE (folder.safe);
    EXPECT_EQ (folder.problem, resolved (dir / "uninstall.sh") + " is not a regular file");

    const auto missing = checkScriptSafety (dir / "gone.sh", me);
    EXPECT_FALSE (missing.safe);
    // A path that cannot be resolved is reported as it was passed in; resolved() would give an
    // empty string here.
    EXPECT_EQ (missing.problem, (dir / "gone.sh") + " cannot be resolved: No such file or directory");
}

TEST (ScriptSafety, AFolderAboveOwnedBySomeoneElseIsRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a folder to another user needs root";
    TempDir dir;
    zv::test::writeFile (dir / "app/uninstall.sh", "exit 0\n");
    // The script stays root's own, so the folder alone can cause the refusal. The ids need no
    // matching account.
    ASSERT_EQ (::chown ((dir / "app").c_str(), 4242, 4242), 0);

    const auto check = checkScriptSafety (dir / "app/uninstall.sh", 0);
    EXPECT_FALSE (check.safe);
    EXPECT_EQ (check.problem, resolved (dir / "app") + " is owned by uid 4242, not by uid 0");
}
