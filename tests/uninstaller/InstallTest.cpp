// The installation of this build tree into a DESTDIR with a prefix of its own (twice), and the installed
// uninstall script run against that tree: the manifest names exactly what the installation
// added, and the script takes exactly that away again (with the capture application's autostart
// entries, the shared-memory objects and the sentinel), leaving everything else as it was.
#include "tests/uninstaller/UninstallerTestSupport.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <sys/stat.h>

using zv::test::TempDir;

namespace
{
const std::string kPrefix = "/opt/zv";

struct Manifest
{
    std::string prefix;
    std::set<std::string> files, dirs;  // relative to the DESTDIR, as the snapshot names them
};

Manifest readManifest (const std::string& path)
{
    Manifest m;
    std::istringstream lines (zv::test::readFile (path));
    for (std::string line; std::getline (lines, line);)
    {
        if (line.empty() || line[0] == '#')
            continue;
        const auto space = line.find (' ');
        const auto kind = line.substr (0, space), value = line.substr (space + 1);
        if (kind == "prefix")
            m.prefix = value;
        else if (kind == "file")
            m.files.insert (value.substr (1));
        else if (kind == "dir")
            m.dirs.insert (value.substr (1));
        else
            ADD_FAILURE() << "unexpected manifest line: " << line;
    }
    return m;
}

bool isExecutable (const std::string& path)
{
    struct stat st {};
    return ::stat (path.c_str(), &st) == 0 && (st.st_mode & 0111) == 0111;
}
} // namespace

TEST (Install, IntoADestdirAndOutAgainWithTheInstalledScript)
{
    TempDir root;
    const std::string prefix = root / kPrefix.substr (1);

    // What is there before: software of others in the shared folders, autostart entries (one of
    // the capture application, by its command), the device's shared-memory objects and sentinel.
    zv::test::writeFile (prefix + "/lib/vst3/Other.vst3/Contents/x86_64-linux/Other.so", "other");
    zv::test::writeFile (prefix + "/share/applications/other.desktop", "[Desktop Entry]\n");
    zv::test::writeFile (prefix + "/bin/other-tool", "other", 0755);
    zv::test::makeFolders (prefix + "/lib/lv2");
    zv::test::writeFile (root / "home/alice/.config/autostart/capture.desktop",
                         "[Desktop Entry]\nType=Application\nExec=\"" + kPrefix + "/bin/ZelvorinCapture\" --autostart\n");
    zv::test::writeFile (root / "home/alice/.config/autostart/editor.desktop",
                         "[Desktop Entry]\nExec=/usr/bin/ZelvorinCaptureViewer\n");
    zv::test::writeFile (root / "root/.config/autostart/com.zelvorin.capture.desktop", "[Desktop Entry]\n");
    for (const char* name : { "zelvorin_audio", "zelvorin_config", "zelvorin_data_5000", "unrelated" })
        zv::test::writeFile (root / "dev/shm/" + name, "shm");
    zv::test::writeFile (root / "tmp/zelvorin_driver_active", "1");
    zv::test::writeFile (root / "etc/keep.conf", "keep");
    const auto before = zv::test::snapshot (root.path());

    auto install = [&root] {
        return zv::test::runProgram ({ HALVEXON_CMAKE, "-E", "env", "DESTDIR=" + root.path(), HALVEXON_CMAKE, "--install",
                                       HALVEXON_BUILD_DIR, "--prefix", kPrefix });
    };
    const auto first = install();
    ASSERT_EQ (first.status, 0) << first.errors;

    // The manifest names exactly what the installation added: files, and the folders it made,
    // except the shared folders a staged run made (which a package's machine has already).
    const auto installed = zv::test::snapshot (root.path());
    std::set<std::string> addedFiles, addedDirs;
    const std::string p = kPrefix.substr (1) + "/";
    const std::set<std::string> sharedMade { p + "share/icons", p + "share/icons/hicolor", p + "share/icons/hicolor/scalable",
                                             p + "share/icons/hicolor/scalable/apps" };
    for (const auto& [path, kind] : installed)
        if (before.count (path) == 0 && sharedMade.count (path) == 0)
            (kind == "d" ? addedDirs : addedFiles).insert (path);
    for (const auto& dir : sharedMade)
        EXPECT_EQ (installed.count (dir) == 1 ? installed.at (dir) : "missing", "d") << dir;
    const auto manifest = readManifest (prefix + "/lib/halvexon/install-manifest.txt");
    EXPECT_EQ (manifest.prefix, kPrefix);
    EXPECT_EQ (manifest.files, addedFiles);
    EXPECT_EQ (manifest.dirs, addedDirs);

    // The deliverables, where a Linux machine looks for them.
    std::vector<std::string> deliverables = {
        p + "lib/vst3/Halvexon.vst3/Contents/x86_64-linux/Halvexon.so",
        p + "lib/vst3/HalvexonLA.vst3/Contents/x86_64-linux/HalvexonLA.so",
        p + "lib/lv2/Halvexon.lv2/manifest.ttl",
        p + "lib/lv2/Halvexon.lv2/libHalvexon.so",
        p + "lib/lv2/HalvexonLA.lv2/manifest.ttl",
        p + "lib/lv2/HalvexonLA.lv2/libHalvexonLA.so",
        p + "lib/zelvorin/ZelvorinDriver.so",
        p + "bin/zelvorin-audio-server",
        p + "lib/halvexon/HalvexonUninstaller",
        p + "lib/halvexon/uninstall.sh",
        p + "share/applications/com.zelvorin.halvexon.uninstall.desktop",
        p + "share/icons/hicolor/scalable/apps/com.zelvorin.capture.svg",
    };
    std::vector<std::string> programs = { "bin/zelvorin-audio-server", "lib/halvexon/HalvexonUninstaller" };
#if HALVEXON_HAS_CAPTURE_APP
    deliverables.push_back (p + "bin/ZelvorinCapture");
    deliverables.push_back (p + "share/applications/com.zelvorin.capture.desktop");
    programs.push_back ("bin/ZelvorinCapture");
    const auto captureEntry = zv::test::readFile (prefix + "/share/applications/com.zelvorin.capture.desktop");
    EXPECT_NE (captureEntry.find ("\nExec=" + kPrefix + "/bin/ZelvorinCapture\n"), std::string::npos) << captureEntry;
    EXPECT_NE (captureEntry.find ("\nIcon=" + kPrefix + "/share/icons/hicolor/scalable/apps/com.zelvorin.capture.svg\n"),
               std::string::npos);
#endif
    for (const auto& file : deliverables)
        EXPECT_EQ (installed.count (file) == 1 ? installed.at (file) : "missing", "f") << file;
    for (const auto& program : programs)
        EXPECT_TRUE (isExecutable (prefix + "/" + program)) << program;
    EXPECT_NE (zv::test::readFile (prefix + "/share/applications/com.zelvorin.halvexon.uninstall.desktop")
                   .find ("\nExec=" + kPrefix + "/lib/halvexon/HalvexonUninstaller\n"),
               std::string::npos);

    // Every installed program and library finds the libraries it needs.
    for (const auto& file : manifest.files)
        if (zv::test::readFile (root / file).rfind ("\x7f" "ELF", 0) == 0)
        {
            const auto ldd = zv::test::runProgram ({ "/bin/bash", "-c", "/usr/bin/ldd \"$1\" >&2", "ldd", root / file });
            EXPECT_EQ (ldd.status, 0) << file;
            EXPECT_EQ (ldd.errors.find ("not found"), std::string::npos) << file << ":\n" << ldd.errors;
        }

    // The installed audio server loads the installed driver by default (its usage names it).
    const auto usage = zv::test::runProgram ({ prefix + "/bin/zelvorin-audio-server", "--no-such-option" });
    EXPECT_NE (usage.errors.find ("(default: " + prefix + "/lib/zelvorin/ZelvorinDriver.so)"), std::string::npos)
        << usage.errors;

    // Installing again over it changes nothing, the manifest included.
    const auto manifestText = zv::test::readFile (prefix + "/lib/halvexon/install-manifest.txt");
    const auto again = install();
    ASSERT_EQ (again.status, 0) << again.errors;
    EXPECT_EQ (zv::test::readFile (prefix + "/lib/halvexon/install-manifest.txt"), manifestText);
    EXPECT_EQ (zv::test::snapshot (root.path()), installed);

    // Out again: everything as before (with the shared folders the staged run made), less the
    // capture application's autostart entries, the audio ring, the configuration block and the
    // sentinel.
    const auto uninstall = zv::test::runProgram ({ "/bin/bash", prefix + "/lib/halvexon/uninstall.sh", root.path() });
    EXPECT_EQ (uninstall.status, 0) << uninstall.errors;
    EXPECT_EQ (uninstall.errors, "");
    auto expected = before;
    for (const char* gone : { "home/alice/.config/autostart/capture.desktop",
                              "root/.config/autostart/com.zelvorin.capture.desktop", "dev/shm/zelvorin_audio",
                              "dev/shm/zelvorin_config", "tmp/zelvorin_driver_active" })
        EXPECT_EQ (expected.erase (gone), 1u) << gone;
    for (const auto& dir : sharedMade)
        expected[dir] = "d";
    EXPECT_EQ (zv::test::snapshot (root.path()), expected);
}

// A package built from a staged installation for /usr and installed on a machine whose system
// folders are there, some of them empty: uninstalling removes everything of the system and
// leaves every folder the machine had, however empty.
TEST (Install, AStagedPackagesUninstallLeavesTheMachinesEmptyFoldersInPlace)
{
    TempDir stage, machine;
    const auto staged = zv::test::runProgram ({ HALVEXON_CMAKE, "-E", "env", "DESTDIR=" + stage.path(), HALVEXON_CMAKE, "--install",
                                                HALVEXON_BUILD_DIR, "--prefix", "/usr" });
    ASSERT_EQ (staged.status, 0) << staged.errors;

    // The machine: Debian's folders, empty where nothing else has installed into them yet.
    for (const char* folder : { "usr/bin", "usr/lib/lv2", "usr/lib/vst3", "usr/share/applications",
                                "usr/share/icons/hicolor/scalable/apps", "home/alice" })
        zv::test::makeFolders (machine / folder);
    zv::test::writeFile (machine / "usr/bin/bash", "not really", 0755);
    const auto before = zv::test::snapshot (machine.path());

    // The staged manifest claims no folder the machine shares with other software.
    const auto manifest = readManifest (stage / "usr/lib/halvexon/install-manifest.txt");
    EXPECT_EQ (manifest.prefix, "/usr");
    for (const char* shared : { "usr", "usr/bin", "usr/lib", "usr/lib/lv2", "usr/lib/vst3", "usr/share", "usr/share/applications",
                                "usr/share/icons", "usr/share/icons/hicolor", "usr/share/icons/hicolor/scalable",
                                "usr/share/icons/hicolor/scalable/apps" })
        EXPECT_EQ (manifest.dirs.count (shared), 0u) << shared;
    EXPECT_EQ (manifest.dirs.count ("usr/lib/lv2/Halvexon.lv2"), 1u);
    EXPECT_EQ (manifest.dirs.count ("usr/lib/halvexon"), 1u);

    // The package manager unpacks the staged tree onto the machine, then the installed script
    // takes it away again.
    const auto unpack = zv::test::runProgram ({ "/bin/cp", "-a", stage.path() + "/.", machine.path() });
    ASSERT_EQ (unpack.status, 0) << unpack.errors;
    ASSERT_EQ (zv::test::snapshot (machine.path()).count ("usr/lib/lv2/Halvexon.lv2/manifest.ttl"), 1u);
    const auto uninstall = zv::test::runProgram ({ "/bin/bash", machine / "usr/lib/halvexon/uninstall.sh", machine.path() });
    EXPECT_EQ (uninstall.status, 0) << uninstall.errors;
    EXPECT_EQ (zv::test::snapshot (machine.path()), before);
}
