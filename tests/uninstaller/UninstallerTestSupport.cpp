/*
 * Sets up throwaway folders, files and modes for tests, runs a program and records what the disk
 * looks like afterwards. A test builds a tree under a TempDir, runs the program, then compares
 * snapshots or file contents. The helpers share no state.
 */
#include "tests/uninstaller/UninstallerTestSupport.h"

#include "uninstaller/ProcessRunner.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace zv::test
{
TempDir::TempDir()
{
    // mkdtemp overwrites the X's in place, so this must be a writable array. On failure dir stays
    // empty, and the destructor then removes nothing.
    char pattern[] = "/tmp/halvexon-uninstaller-test-XXXXXX";
    if (const char* made = ::mkdtemp (pattern))
        dir = made;
    else
        ADD_FAILURE() << "mkdtemp failed";
}

TempDir::~TempDir()
{
    std::error_code ignored;
    if (! dir.empty())
        fs::remove_all (dir, ignored);  // links are removed, never followed
}

void makeFolders (const std::string& path, mode_t mode)
{
    fs::create_directories (path);
    ::chmod (path.c_str(), mode);
}

void writeFile (const std::string& path, const std::string& text, mode_t mode)
{
    fs::create_directories (fs::path (path).parent_path());
    std::ofstream (path, std::ios::binary | std::ios::trunc) << text;
    ::chmod (path.c_str(), mode);
}

std::string readFile (const std::string& path)
{
    std::ifstream in (path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::map<std::string, std::string> snapshot (const std::string& folder)
{
    std::map<std::string, std::string> entries;
    for (auto it = fs::recursive_directory_iterator (folder); it != fs::recursive_directory_iterator(); ++it)
    {
        const auto relative = it->path().lexically_relative (folder).string();
        // Links are tested first because is_directory follows them: a link to a folder would
        // otherwise be recorded as "d".
        if (it->is_symlink())
            entries[relative] = "l -> " + fs::read_symlink (it->path()).string();
        else
            entries[relative] = it->is_directory() ? "d" : "f";
    }
    return entries;
}

Run runProgram (const std::vector<std::string>& argv)
{
    const auto result = zv::uninstaller::ProcessRunner().run (argv);
    // -1 marks a program that did not start.
    return { result.started ? result.exitStatus : -1, result.errorOutput };
}
} // namespace zv::test
