/*
 * Runs a program, waits for it to end and collects what it writes to stderr, along with its exit
 * status. The parent reads the pipe to its end before it waits for the child, so a child that
 * writes a lot is not left blocked on a full pipe.
 */
#include "uninstaller/ProcessRunner.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zv::uninstaller
{
namespace
{
constexpr size_t kMaxErrorOutput = 64 * 1024;

class Pipe
{
public:
    // Close-on-exec on both ends: the child keeps just the copy made as its stderr.
    Pipe() { ok = ::pipe2 (fds, O_CLOEXEC) == 0; }
    ~Pipe()
    {
        closeRead();
        closeWrite();
    }
    Pipe (const Pipe&) = delete;
    Pipe& operator= (const Pipe&) = delete;

    void closeRead() { closeEnd (fds[0]); }
    void closeWrite() { closeEnd (fds[1]); }

    bool ok = false;
    int fds[2] = { -1, -1 };

private:
    static void closeEnd (int& fd)
    {
        if (fd >= 0)
            ::close (fd);
        fd = -1;
    }
};
} // namespace

RunResult ProcessRunner::run (const std::vector<std::string>& argv)
{
    RunResult result;
    // posix_spawn does not search PATH, so the program must be given by its full path.
    if (argv.empty() || argv.front().empty() || argv.front().front() != '/')
    {
        result.errorOutput = "Not an absolute program path: " + (argv.empty() ? std::string() : argv.front());
        return result;
    }

    Pipe errors;
    if (! errors.ok)
    {
        result.errorOutput = std::string ("Could not create a pipe: ") + std::strerror (errno);
        return result;
    }

    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back (const_cast<char*> (a.c_str()));
    args.push_back (nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_adddup2 (&actions, errors.fds[1], STDERR_FILENO);

    pid_t pid = -1;
    const int spawnError = ::posix_spawn (&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy (&actions);
    // Must come before the reading: while the parent holds a write end, read would never report
    // the end.
    errors.closeWrite();

    if (spawnError != 0)
    {
        result.errorOutput = "Could not start " + argv.front() + ": " + std::strerror (spawnError);
        return result;
    }
    result.started = true;

    char buffer[4096];
    for (;;)
    {
        const auto n = ::read (errors.fds[0], buffer, sizeof (buffer));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        // Beyond the limit the output is still read but dropped, so the child can go on writing.
        if (result.errorOutput.size() < kMaxErrorOutput)
            result.errorOutput.append (buffer, std::min (size_t (n), kMaxErrorOutput - result.errorOutput.size()));
    }

    int status = 0;
    while (::waitpid (pid, &status, 0) < 0)
        if (errno != EINTR)
        {
            result.exitStatus = -1;
            return result;
        }
    // A child ended by a signal gives 128 plus its number, as in a shell: SIGKILL, 9, gives 137.
    result.exitStatus = WIFEXITED (status) ? WEXITSTATUS (status) : 128 + WTERMSIG (status);
    return result;
}
} // namespace zv::uninstaller
