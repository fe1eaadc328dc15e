/*
 * Starts a program with the parent's environment plus extra variables, sends both its output
 * streams to one log file and collects its exit status. running() polls the process without
 * blocking and remembers its end, wait() repeats that poll up to a deadline, and the destructor
 * ends a child that is still alive.
 */
#pragma once

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

extern char** environ;

namespace zv::drivertest
{
/** A child process with extra environment variables and its output in a file. */
class Child
{
public:
    Child (const std::vector<std::string>& args, const std::vector<std::string>& extraEnvironment, const std::string& logPath)
    {
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e)
            env.emplace_back (*e);
        for (const auto& e : extraEnvironment)
            env.push_back (e);
        // These pointers lead into the strings of args and env, so env must be complete before
        // they are taken: growing it later could move the strings.
        std::vector<char*> argv, envp;
        for (const auto& a : args)
            argv.push_back (const_cast<char*> (a.c_str()));
        argv.push_back (nullptr);
        for (auto& e : env)
            envp.push_back (e.data());
        envp.push_back (nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init (&actions);
        posix_spawn_file_actions_addopen (&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Standard error is copied from descriptor 1, so this has to follow the action that opens
        // the log there.
        posix_spawn_file_actions_adddup2 (&actions, 1, 2);
        if (posix_spawn (&pid_, args[0].c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy (&actions);
    }

    ~Child()
    {
        if (pid_ > 0 && running())
        {
            // Asked first, so that a JACK server removes its shared memory; then forced.
            kill (pid_, SIGTERM);
            // wait() also returns -1 for a child ended by a signal, as SIGTERM may do, so
            // running() decides whether force is needed.
            if (wait (std::chrono::seconds (3)) == -1 && running())
            {
                kill (pid_, SIGKILL);
                waitpid (pid_, nullptr, 0);
            }
        }
    }

    bool started() const { return pid_ > 0; }
    void signal (int s) const { kill (pid_, s); }

    /** The exit status, or -1 when it does not end in time (or ends by a signal). */
    int wait (std::chrono::milliseconds timeout = std::chrono::seconds (30))
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline)
        {
            if (running())
            {
                std::this_thread::sleep_for (std::chrono::milliseconds (10));
                continue;
            }
            return WIFEXITED (status_) ? WEXITSTATUS (status_) : -1;
        }
        return -1;
    }

    bool running()
    {
        // A child can be reaped only once. Another waitpid would fail, and the ended child would
        // look alive.
        if (exited_)
            return false;
        if (waitpid (pid_, &status_, WNOHANG) == pid_)
            exited_ = true;
        return ! exited_;
    }

private:
    pid_t pid_ = -1;
    int status_ = 0;
    bool exited_ = false;
};

} // namespace zv::drivertest
