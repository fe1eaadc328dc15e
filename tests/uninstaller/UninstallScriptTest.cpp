// uninstall.sh against trees made by hand: a manifest it must refuse removes nothing, and no
// symbolic link leads it out of the prefix.
#include "tests/uninstaller/UninstallerTestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

using zv::test::TempDir;

namespace
{
const std::string kScript = HALVEXON_SOURCE_DIR "/uninstaller/uninstall.sh";

/** ROOT with the script and a manifest beside it in ROOT/opt/zv/lib/halvexon, an installed file
    and a file outside the prefix. */
struct Tree
{
    explicit Tree (const std::string& manifestBody, mode_t manifestMode = 0644)
    {
        zv::test::writeFile (script, zv::test::readFile (kScript), 0755);
        zv::test::writeFile (dir / "opt/zv/lib/halvexon/install-manifest.txt",
                             "# test\nprefix /opt/zv\n" + manifestBody, manifestMode);
        zv::test::writeFile (dir / "opt/zv/bin/tool", "installed");
        zv::test::writeFile (dir / "etc/passwd", "outside");
        zv::test::writeFile (dir / "opt/zvx/lib/other", "beside the prefix");
    }

    zv::test::Run uninstall() const { return zv::test::runProgram ({ "/bin/bash", script, dir.path() }); }

    TempDir dir;
    const std::string script = dir / "opt/zv/lib/halvexon/uninstall.sh";
};
} // namespace

TEST (UninstallScript, RefusesAManifestWithAnEntryOutsideThePrefixAndRemovesNothing)
{
    struct Case
    {
        const char* line;
        mode_t mode;
        const char* message;  // part of the error output
    };
    const Case cases[] = {
        { "file /opt/zv/../../etc/passwd", 0644, "file /opt/zv/../../etc/passwd" },
        { "file /opt/zv/bin/./tool", 0644, "file /opt/zv/bin/./tool" },
        { "file /opt/zv//bin/tool", 0644, "file /opt/zv//bin/tool" },
        { "file opt/zv/bin/tool", 0644, "file opt/zv/bin/tool" },
        { "file /etc/passwd", 0644, "outside the prefix /opt/zv: /etc/passwd" },
        { "dir /opt/zvx/lib", 0644, "outside the prefix /opt/zv: /opt/zvx/lib" },
        { "dir /opt/zv", 0644, "outside the prefix /opt/zv: /opt/zv" },
        { "link /opt/zv/bin/tool", 0644, "link /opt/zv/bin/tool" },
        { "prefix /", 0644, "a second prefix" },
        { "file /opt/zv/lib/halvexon/uninstall.sh", 0666, "is writable by other users (mode 666)" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.line);
        const Tree tree ("file /opt/zv/bin/tool\nfile /opt/zv/lib/halvexon/install-manifest.txt\n" + std::string (c.line) + "\n",
                         c.mode);
        const auto before = zv::test::snapshot (tree.dir.path());

        const auto run = tree.uninstall();
        EXPECT_EQ (run.status, 1);
        EXPECT_NE (run.errors.find (c.message), std::string::npos) << run.errors;
        EXPECT_EQ (zv::test::snapshot (tree.dir.path()), before);
    }
}

TEST (UninstallScript, FollowsNoLinkOutOfThePrefix)
{
    const Tree tree ("file /opt/zv/lib/vst3/Halvexon.vst3/Contents/x86_64-linux/Halvexon.so\n"
                     "file /opt/zv/bin/tool\n"
                     "file /opt/zv/bin/linked-tool\n"
                     "dir /opt/zv/lib/vst3/Halvexon.vst3/Contents/x86_64-linux\n"
                     "dir /opt/zv/lib/vst3/Halvexon.vst3/Contents\n"
                     "dir /opt/zv/lib/vst3/Halvexon.vst3\n");
    const auto& dir = tree.dir;
    // The bundle folder is a link to a folder outside holding the same names; an installed file
    // is a link to a file outside; a user's autostart folder is a link to one outside that holds
    // an entry of the capture application; /dev/shm is a link too.
    zv::test::writeFile (dir / "victim/bundle/Contents/x86_64-linux/Halvexon.so", "not ours");
    zv::test::makeFolders (dir / "opt/zv/lib/vst3");
    ASSERT_EQ (::symlink ((dir / "victim/bundle").c_str(), (dir / "opt/zv/lib/vst3/Halvexon.vst3").c_str()), 0);
    zv::test::writeFile (dir / "victim/keep.txt", "not ours");
    ASSERT_EQ (::symlink ("../../../victim/keep.txt", (dir / "opt/zv/bin/linked-tool").c_str()), 0);
    zv::test::writeFile (dir / "victim/config/autostart/com.zelvorin.capture.desktop", "[Desktop Entry]\n");
    zv::test::makeFolders (dir / "home/bob");
    ASSERT_EQ (::symlink ((dir / "victim/config").c_str(), (dir / "home/bob/.config").c_str()), 0);
    zv::test::writeFile (dir / "victim/shm/zelvorin_audio", "not ours");
    zv::test::makeFolders (dir / "dev");
    ASSERT_EQ (::symlink ((dir / "victim/shm").c_str(), (dir / "dev/shm").c_str()), 0);

    auto expected = zv::test::snapshot (dir.path());
    expected.erase ("opt/zv/bin/tool");
    expected.erase ("opt/zv/bin/linked-tool");  // the link goes, not what it points to

    const auto run = tree.uninstall();
    EXPECT_EQ (run.status, 1);
    EXPECT_NE (run.errors.find ("/opt/zv/lib/vst3/Halvexon.vst3/Contents/x86_64-linux/Halvexon.so: a folder on its way is a "
                                "symbolic link; left alone"),
               std::string::npos)
        << run.errors;
    EXPECT_EQ (zv::test::snapshot (dir.path()), expected);
}
