#pragma once

#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace zv::test
{
/** A fresh folder under /tmp (mode 0700), removed with everything in it at the end. */
class TempDir
{
public:
    TempDir();
    ~TempDir();
    TempDir (const TempDir&) = delete;
    TempDir& operator= (const TempDir&) = delete;

    const std::string& path() const noexcept { return dir; }
    std::string operator/ (const std::string& relative) const { return dir + "/" + relative; }

private:
    std::string dir;
};

/** Writes the file (creating its folders, mode 0755) and sets its mode. */
void writeFile (const std::string& path, const std::string& text, mode_t mode = 0644);
std::string readFile (const std::string& path);
void makeFolders (const std::string& path, mode_t mode = 0755);

/** Every entry under the folder, by path relative to it: "d" folder, "f" file, "l -> target"
    symbolic link (never followed). */
std::map<std::string, std::string> snapshot (const std::string& folder);

/** Runs the program through the uninstaller's own runner (error output collected). */
struct Run
{
    int status = -1;
    std::string errors;
};
Run runProgram (const std::vector<std::string>& argv);

/** The private virtual display the runner starts before JUCE's GUI (DISPLAY points at it for
    this program and its children). */
bool displayAvailable();
std::string displayProblem();
} // namespace zv::test
