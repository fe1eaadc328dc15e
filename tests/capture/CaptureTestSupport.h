#pragma once

// Helpers of the capture engine's tests: a producer that creates and writes the audio ring the
// way the virtual device does, the message loop run for a while, and child processes whose
// output lines are collected with their arrival times.
#include "shared/AudioRing.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zv::capturetest
{
using Clock = std::chrono::steady_clock;

/** The audio ring of this test's name suffix, created and reset as the driver does. */
class TestRing
{
public:
    /** Sets the name suffix (this process and the children it starts use it) and removes a
        ring of that name that is left over. */
    explicit TestRing (const std::string& suffix);
    ~TestRing();

    /** Creates the object (mode 0600, header written). */
    bool create();
    void destroy();
    bool exists() const { return ring != nullptr; }

    /** Publishes one block; the sample of frame f, channel c is value (f, c). False when the
        ring is full (the block is dropped, as the driver drops it). */
    bool produce (uint32_t frames, uint32_t channels, uint32_t rate, const std::function<float (int, int)>& value);

    uint32_t unread() const;
    ring::AudioShmRing* view() const { return ring; }

    /** Blocks numbered as a driver numbers them: from here on each block's sequence is its
        write index plus this many (blocks the "driver" dropped). */
    uint32_t droppedBefore = 0;
    const std::string& name() const { return objectName; }

private:
    std::string objectName;
    ring::AudioShmRing* ring = nullptr;
};

/** Runs the message loop (the engine's main queue) for ms milliseconds. */
void runMainLoop (double ms);

/** Runs it until the condition holds or ms pass; returns the condition. */
bool runMainLoopUntil (double ms, const std::function<bool()>& done);

/** A child process whose standard output and error are read line by line. */
class ChildProcess
{
public:
    struct Line
    {
        std::string text;
        Clock::time_point at;
    };

    ChildProcess() = default;
    ~ChildProcess();

    /** Starts the program with the arguments and extra environment entries ("NAME=value"). */
    bool start (const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env = {});

    /** Sends a signal; waits for the exit and returns its status (-1 when it did not end within
        the time). */
    void signal (int number);
    int waitForExit (double ms = 10000.0);

    /** Waits until a line containing the text has arrived (the first at or after index from);
        returns its index or -1. */
    int waitForLine (const std::string& text, double ms, size_t from = 0);

    std::vector<Line> lines() const;
    std::string allText() const;
    int pid() const { return child; }

private:
    void readOutput();

    int child = -1;
    int pipeRead = -1;
    int exitStatus = -1;
    bool exited = false;
    std::thread reader;
    mutable std::mutex mutex;
    std::condition_variable arrived;
    std::vector<Line> collected;
};

/** A home folder of the test's own for the beacon files and presets (HOME points at it). */
class ScratchHome
{
public:
    ScratchHome();
    ~ScratchHome();
    const std::string& path() const { return folder; }

private:
    std::string folder, previous;
    bool hadPrevious = false;
};
} // namespace zv::capturetest
