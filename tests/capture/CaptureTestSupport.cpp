/*
 * Lets a test stand in for the audio driver and watch other programs from outside. TestRing and
 * ScratchHome work through process-wide environment variables, and ChildProcess::start copies the
 * environment at the moment of the call, so both must be built before a child that should see
 * them. Each child's output passes through one pipe to a reader thread, which appends finished
 * lines to a list guarded by a mutex; waiting and listing calls read that list from the test's
 * thread. The destructors undo everything: mappings, shared-memory names, child, thread, variables
 * and folder.
 */
#include "CaptureTestSupport.h"

#include "shared/ObjectNames.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zv::capturetest
{
TestRing::TestRing (const std::string& suffix)
{
    ::setenv (names::kTestSuffixVariable, suffix.c_str(), 1);
    // The suffix must already be in the environment here, since the name is derived after it is
    // set. Unlinking then gives create() a fresh object.
    objectName = names::withTestSuffix (ring::kAudioRingName);
    ::shm_unlink (objectName.c_str());
}

TestRing::~TestRing()
{
    destroy();
    ::unsetenv (names::kTestSuffixVariable);
}

bool TestRing::create()
{
    if (ring != nullptr)
        return true;
    const int fd = ::shm_open (objectName.c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0)
        return false;
    ::fchmod (fd, 0600);
    // A new shared-memory object has length zero, so it needs its full size before the mapping is
    // touched.
    if (::ftruncate (fd, static_cast<off_t> (ring::kAudioRingSize)) != 0)
    {
        ::close (fd);
        return false;
    }
    void* p = ::mmap (nullptr, ring::kAudioRingSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close (fd);
    if (p == MAP_FAILED)
        return false;
    ring = static_cast<ring::AudioShmRing*> (p);
    auto& h = ring->header;
    h.sampleRate = ring::kInitialSampleRate;
    h.channelCount = ring::kInitialChannelCount;
    h.writeIndex.store (0);
    h.readIndex.store (0);
    h.producerClaim.store (ring::kProducerClaimFree);
    h.version = ring::kAudioRingVersion;
    // The magic is written last, behind the fence, so that the rest of the header is in place
    // before the ring is marked as valid.
    std::atomic_thread_fence (std::memory_order_release);
    h.magic = ring::kAudioRingMagic;
    return true;
}

// Unlinks the name even if create() never ran. A process that still has the ring mapped keeps its
// mapping; only the name goes.
void TestRing::destroy()
{
    if (ring != nullptr)
        ::munmap (ring, ring::kAudioRingSize);
    ring = nullptr;
    ::shm_unlink (objectName.c_str());
}

bool TestRing::produce (uint32_t frames, uint32_t channels, uint32_t rate, const std::function<float (int, int)>& value)
{
    if (ring == nullptr)
        return false;
    auto& h = ring->header;
    uint32_t expected = ring::kProducerClaimFree;
    // Spins until the claim is free. A failed exchange overwrites expected with the value it
    // found, so it must be reset, or the next try could succeed against another producer's claim.
    while (! h.producerClaim.compare_exchange_weak (expected, ring::kProducerClaimDriver, std::memory_order_acquire))
        expected = ring::kProducerClaimFree;
    const uint32_t w = h.writeIndex.load (std::memory_order_acquire);
    const uint32_t r = h.readIndex.load (std::memory_order_acquire);
    if (ring::ringFull (w, r))
    {
        h.producerClaim.store (ring::kProducerClaimFree, std::memory_order_release);
        return false;
    }
    // The indices run on freely and are masked only to pick a slot.
    auto& block = ring->blocks[w & ring::kIndexMask];
    block.frames = frames;
    block.channels = channels;
    block.sampleRate = rate;
    // With w = 5 and droppedBefore = 3 the block is numbered 8, so raising droppedBefore between
    // blocks shows the reader a gap.
    block.sequence = (w + droppedBefore) & ring::kSequenceMask;
    for (uint32_t f = 0; f < frames; ++f)
        for (uint32_t c = 0; c < channels; ++c)
            block.samples[f * channels + c] = value (static_cast<int> (f), static_cast<int> (c));
    // The release store comes after the samples, so a reader that acquires the new index sees a
    // complete block.
    h.writeIndex.store (w + 1, std::memory_order_release);
    h.producerClaim.store (ring::kProducerClaimFree, std::memory_order_release);
    return true;
}

uint32_t TestRing::unread() const
{
    // Unsigned subtraction stays right when the write index wraps: 2 - 0xFFFFFFFE gives 4.
    return ring == nullptr ? 0 : ring->header.writeIndex.load() - ring->header.readIndex.load();
}

//==============================================================================
void runMainLoop (double ms)
{
    runMainLoopUntil (ms, [] { return false; });
}

bool runMainLoopUntil (double ms, const std::function<bool()>& done)
{
    const auto end = Clock::now() + std::chrono::microseconds (static_cast<int64_t> (ms * 1000.0));
    while (Clock::now() < end)
    {
        // Short slices of 2 ms let the condition be checked often; with ms of 0 the loop is not
        // run and the condition is just evaluated once.
        juce::MessageManager::getInstance()->runDispatchLoopUntil (2);
        if (done())
            return true;
    }
    return done();
}

//==============================================================================
ChildProcess::~ChildProcess()
{
    if (child > 0 && ! exited)
    {
        ::kill (child, SIGKILL);
        waitForExit (5000.0);
    }
    // The reader uses pipeRead, so it must finish before the descriptor is closed.
    if (reader.joinable())
        reader.join();
    if (pipeRead >= 0)
        ::close (pipeRead);
}

bool ChildProcess::start (const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env)
{
    int fds[2];
    if (::pipe2 (fds, O_CLOEXEC) != 0)
        return false;

    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e)
        environment.emplace_back (*e);
    for (const auto& entry : env)
    {
        // The name keeps its '=', so "HOME=/x" replaces "HOME=..." but leaves "HOMEDIR=..." alone.
        const auto name = entry.substr (0, entry.find ('=') + 1);
        environment.erase (std::remove_if (environment.begin(), environment.end(),
                                           [&name] (const std::string& e) { return e.rfind (name, 0) == 0; }),
                           environment.end());
        environment.push_back (entry);
    }
    std::vector<std::string> argv { program };
    argv.insert (argv.end(), args.begin(), args.end());
    // These pointers refer into the strings above, which must not change until the exec. All
    // allocation happens before the fork, because the child of a threaded process may only make
    // async-signal-safe calls.
    std::vector<char*> argp, envp;
    for (auto& a : argv)
        argp.push_back (a.data());
    argp.push_back (nullptr);
    for (auto& e : environment)
        envp.push_back (e.data());
    envp.push_back (nullptr);

    child = ::fork();
    if (child < 0)
        return false;
    // dup2 leaves its copies without close-on-exec, so descriptors 1 and 2 survive the exec while
    // the pipe's own two close.
    if (child == 0)
    {
        ::dup2 (fds[1], 1);
        ::dup2 (fds[1], 2);
        ::execve (program.c_str(), argp.data(), envp.data());
        // A program that cannot be run still makes start() return true; it shows up as exit status
        // 127.
        _exit (127);
    }
    ::close (fds[1]);
    // The parent has given up its write end, otherwise the reader would never see end of file.
    pipeRead = fds[0];
    reader = std::thread ([this] { readOutput(); });
    return true;
}

void ChildProcess::readOutput()
{
    std::string pending;
    char buffer[4096];
    for (;;)
    {
        const auto n = ::read (pipeRead, buffer, sizeof (buffer));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        pending.append (buffer, static_cast<size_t> (n));
        // Lines completed by the same read share one arrival time; a partial line stays in pending
        // for the next read.
        const auto now = Clock::now();
        for (auto end = pending.find ('\n'); end != std::string::npos; end = pending.find ('\n'))
        {
            {
                const std::lock_guard<std::mutex> lock (mutex);
                collected.push_back ({ pending.substr (0, end), now });
            }
            pending.erase (0, end + 1);
            arrived.notify_all();
        }
    }
    // Output that ends without a newline still counts as a line.
    if (! pending.empty())
    {
        const std::lock_guard<std::mutex> lock (mutex);
        collected.push_back ({ pending, Clock::now() });
    }
    arrived.notify_all();
}

void ChildProcess::signal (int number)
{
    // Once the child is reaped its number may belong to another process, so nothing is sent.
    if (child > 0 && ! exited)
        ::kill (child, number);
}

int ChildProcess::waitForExit (double ms)
{
    if (child <= 0)
        return -1;
    const auto end = Clock::now() + std::chrono::microseconds (static_cast<int64_t> (ms * 1000.0));
    while (! exited)
    {
        int status = 0;
        const auto r = ::waitpid (child, &status, WNOHANG);
        if (r == child)
        {
            exited = true;
            // Death by signal is reported the shell's way: SIGKILL (9) gives 137.
            exitStatus = WIFEXITED (status) ? WEXITSTATUS (status) : 128 + WTERMSIG (status);
            break;
        }
        if (Clock::now() >= end)
            return -1;
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }
    // Joining the reader means the whole output is collected before the status is returned. A
    // timeout leaves exited false, so the call can be repeated.
    if (reader.joinable())
        reader.join();
    return exitStatus;
}

int ChildProcess::waitForLine (const std::string& text, double ms, size_t from)
{
    const auto end = Clock::now() + std::chrono::microseconds (static_cast<int64_t> (ms * 1000.0));
    std::unique_lock<std::mutex> lock (mutex);
    for (;;)
    {
        for (size_t i = from; i < collected.size(); ++i)
            if (collected[i].text.find (text) != std::string::npos)
                return static_cast<int> (i);
        if (arrived.wait_until (lock, end) == std::cv_status::timeout)
        {
            // A line may have arrived just as the time ran out, so the list is searched once more.
            for (size_t i = from; i < collected.size(); ++i)
                if (collected[i].text.find (text) != std::string::npos)
                    return static_cast<int> (i);
            return -1;
        }
    }
}

std::vector<ChildProcess::Line> ChildProcess::lines() const
{
    const std::lock_guard<std::mutex> lock (mutex);
    return collected;
}

std::string ChildProcess::allText() const
{
    std::string all;
    for (const auto& line : lines())
        all += line.text + "\n";
    return all;
}

//==============================================================================
ScratchHome::ScratchHome()
{
    if (const char* current = std::getenv ("HOME"))
    {
        // Copied, because the setenv below may invalidate the pointer from getenv.
        previous = current;
        hadPrevious = true;
    }
    char pattern[] = "/tmp/zelvorin-capture-home-XXXXXX";
    if (const char* dir = ::mkdtemp (pattern))
        folder = dir;
    ::setenv ("HOME", folder.c_str(), 1);
}

ScratchHome::~ScratchHome()
{
    if (hadPrevious)
        ::setenv ("HOME", previous.c_str(), 1);
    else
        ::unsetenv ("HOME");
    // The folder name is empty when mkdtemp failed, and then there is nothing to delete.
    if (! folder.empty())
        juce::File (folder).deleteRecursively();
}
} // namespace zv::capturetest
