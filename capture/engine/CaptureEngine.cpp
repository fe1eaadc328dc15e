/*
 * Reads audio blocks from a shared-memory ring on a capture thread, runs them through the level,
 * loudness and spectrum meters, and sends the results from main-thread timers over UDP and, when
 * open, a shared-memory transport. Two socket threads and one command thread only receive; they
 * post to the main thread, where registration, settings and client state are handled. Ring
 * mappings pass between the periodic look and the capture thread through atomic pointers. start
 * creates the meters before the threads that use them, and stop joins the capture thread before it
 * frees them.
 */
#include "capture/engine/CaptureEngine.h"
#include "link/Utf8.h"

#include "capture/engine/NetworkInterfaces.h"
#include "capture/engine/PacketBuilders.h"
#include "link/ControlMessages.h"
#include "link/Ipv4Text.h"
#include "link/JsonText.h"
#include "link/Registration.h"
#include "platform/net/InterfaceList.h"
#include "shared/MeterMessages.h"
#include "platform/clock/Clock.h"
#include "platform/dispatch/Dispatch.h"
#include "shared/MeterProtocol.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <arpa/inet.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zv::capture
{
namespace
{
constexpr double minusInfinity = -std::numeric_limits<double>::infinity();

/** A sample as a 16-bit goniometer coordinate: x 32767, halves away from zero, within +-32767. */
int16_t gonioCoordinate (float sample) noexcept
{
    const double scaled = std::round (static_cast<double> (sample) * 32767.0);
    return static_cast<int16_t> (std::clamp (scaled, -32767.0, 32767.0));
}
} // namespace

bool isValidUtf8 (const void* data, size_t size) noexcept
{
    return link::isWellFormedUtf8 (data, size);
}

// Shows a falling value after the signal stops. The first usable value is latched as the start and
// later ones are ignored; the distance to the gate then shrinks with a 0.3 s time constant. With a
// gate of -70, a start of -20 and ticks of 0.25 s, the first call gives about -48.3, and the fifth
// comes within 1 of the gate and returns minus infinity. The caller starts a new decay by
// replacing the state.
double decayShownLoudness (SilenceDecayState& state, double value, double dt) noexcept
{
    const double gate = state.absGateLUFS;
    if (! state.initialized)
    {
        if (! std::isfinite (value) || value <= gate || state.fullyDecayed)
        {
            state.fullyDecayed = true;
            return minusInfinity;
        }
        state.initialized = true;
        state.currentLUFS = value;
    }
    state.currentLUFS = std::exp (dt / -0.3) * (state.currentLUFS - gate) + gate;
    if (! std::isfinite (state.currentLUFS) || ! (state.currentLUFS > gate + 1.0))
    {
        state.fullyDecayed = true;
        return minusInfinity;
    }
    return state.currentLUFS;
}

// Packs hours, minutes, seconds and frames into the three bytes after the type; minutes and
// seconds each straddle a byte boundary. For 1:23:45 and frame 10 they are 10 (8 + 2), 246 (7 x 32
// + 22) and 138 (128 for the odd second + 10).
std::array<uint8_t, 4> timecodePacket (const SMPTETime& t) noexcept
{
    return { proto::kTimecodeType, static_cast<uint8_t> (t.hours * 8 + t.minutes / 8),
             static_cast<uint8_t> ((t.minutes * 32 + t.seconds / 2) % 256),
             static_cast<uint8_t> ((t.seconds * 128) % 256 + (t.frames & 0x7F)) };
}

// Holds the rate within 10..60 Hz: 100 gives 1/60 s, and 0 or a negative rate gives 0.1 s. The
// negated comparison sends NaN to the 60 Hz branch.
double levelTickInterval (double hz) noexcept
{
    if (! (hz < 60.0))
        return 1.0 / 60.0;
    return 1.0 / std::max (hz, 10.0);
}

// Returns a descriptor the caller must close, or -1. Port 0 is refused because the system would
// then pick a port of its own. The descriptor is closed when the bind fails, so
// startRegistrationListener can try port after port without using descriptors up.
int bindUdpSocket (int port)
{
    if (port < 1 || port > 65535)
        return -1;
    const int fd = ::socket (AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0)
        return -1;
    // Neither SO_REUSEADDR nor SO_REUSEPORT: on this system either lets a second socket bind
    // the same UDP port and take datagrams meant for this one.
    const int queueBytes = 1 << 20;   // room for a client's datagrams behind whatever junk arrives
    ::setsockopt (fd, SOL_SOCKET, SO_RCVBUF, &queueBytes, sizeof (queueBytes));
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl (INADDR_ANY);
    address.sin_port = htons (static_cast<uint16_t> (port));
    if (::bind (fd, reinterpret_cast<const sockaddr*> (&address), sizeof (address)) != 0)
    {
        ::close (fd);
        return -1;
    }
    return fd;
}

//==============================================================================
CaptureEngine::CaptureEngine (TextCallback statusCallback)
    : onStatusChange (std::move (statusCallback)),
      sampleBuf (kSampleBufferSize, 0.0f),
      loudnessBuf (kSampleBufferSize, 0.0f)
{
    // Gives the first loudness tick a starting point for its elapsed time.
    lastLoudnessTick = currentTime();
}

CaptureEngine::~CaptureEngine()
{
    // Nothing handed out may run from here on; a holder under way on another thread is waited for.
    life.end();
    if (running.load())
        stop();
    udpSender.disconnect();
}

void CaptureEngine::trace (const std::string& step)
{
    if (onTrace)
        onTrace (step);
}

// Every job carries a weak hold on the engine's lifetime, so one still queued when the engine is
// destroyed does nothing. That is why callers may capture `this`. The hold is kept while the job
// runs.
void CaptureEngine::onMain (std::function<void()> work)
{
    dispatch::main::async ([weak = life.weak(), w = std::move (work)] {
        if (auto alive = weak.lock())
            w();
    });
}

void CaptureEngine::postStatus (const std::string& text)
{
    onMain ([this, text] {
        if (onStatusChange)
            onStatusChange (text);
    });
}

//==============================================================================
void CaptureEngine::start()
{
    // The exchange makes a second start a no-op, so the meters and threads below are created once
    // per run.
    if (running.exchange (true))
        return;

    _metricsRef = levelMeterCreate();
    _loudnessRef = loudnessEngineCreate();
    _spectrumRef = spectrumCreate();
    levelMeterSetLayoutChannels (_metricsRef, rawValue (currentMeterFormat()));
    trace ("meters created");

    // Tried before the capture thread starts, but it need not succeed: captureLoop sleeps until a
    // ring is published, and the look scheduled at the end tries again.
    openAudioRing();

    captureThread = std::thread ([this] {
        dispatch::setCurrentThreadName ("ZelvorinCapture");
        captureLoop();
    });
    trace ("capture thread started");

    // Wraps a member function as a timer callback that first checks the lifetime, as onMain does
    // for queued jobs.
    auto tick = [weak = life.weak(), this] (void (CaptureEngine::*body)()) {
        return [weak, this, body] {
            if (auto alive = weak.lock())
                (this->*body)();
        };
    };
    senderTimer = std::make_unique<dispatch::MainTimer> (dispatch::Seconds (1.0 / 30.0), tick (&CaptureEngine::sendLevels));
    loudnessTimer = std::make_unique<dispatch::MainTimer> (dispatch::Seconds (0.25), tick (&CaptureEngine::sendLoudness));
    spectrumTimer = std::make_unique<dispatch::MainTimer> (dispatch::Seconds (0.04), tick (&CaptureEngine::sendSpectrum));
    watchdogTimer = std::make_unique<dispatch::MainTimer> (dispatch::Seconds (watchdogIntervalSeconds), tick (&CaptureEngine::checkHeartbeat));
    lossTimer = std::make_unique<dispatch::MainTimer> (dispatch::Seconds (1.0), tick (&CaptureEngine::reportLosses));
    trace ("timers created");

    // Set before the listener starts, because the listener raises both port values when this one
    // is taken. Each run therefore begins its search at the first port of the range.
    announcePort = proto::kAnnouncePortFirst;
    beacon.announcePort = static_cast<uint16_t> (announcePort);
    beacon.buildAnnounceJSON();
    refreshLocalAddresses();
    startRegistrationListener (announcePort);
    trace ("registration listener started");

    // The control port while no client is registered; only senders on this machine are heard on
    // it. A registration moves the listener to a port derived from the client's.
    startControlListener (6001);
    trace ("control listener started");

    beacon.studioName.clear();
    beacon.buildAnnounceJSON();
    // A port that is not held is never announced.
    if (registrationSocket >= 0)
    {
        beacon.start();
        trace ("beacon started");
    }

    postStatus ("Waiting for client...");
    trace ("status posted");
}

// Called by start and then from a global queue. The lock keeps it apart from stop and
// primeAudioRing, and the check of `running` ends the chain: after stop it neither maps a ring nor
// schedules another look.
void CaptureEngine::openAudioRing()
{
    {
        const std::lock_guard<std::mutex> lock (ringMutex);
        if (! running.load())
            return;
        if (auto* old = retiredRing.exchange (nullptr))   // the capture thread gave it up
            audioShmClose (old);
        if (shmPtr.load() == nullptr && pendingRing.load() == nullptr)
        {
            ++ringOpenAttempts;
            AudioRingIdentity identity;
            if (auto* ring = audioShmOpen (&identity))
            {
                // The identity is kept so that later looks can tell whether the object behind the
                // mapping has been replaced.
                ringIdentity = identity;
                // Must precede the store: once the pointer is published, the capture thread reads
                // from this ring and moves its read index itself.
                skipBacklog (ring);
                shmPtr.store (ring, std::memory_order_release);
                trace ("audio ring mapped");
            }
            else
            {
                trace ("audio ring retry scheduled");
            }
        }
        else if (pendingRing.load() == nullptr && audioShmReplaced (ringIdentity))
        {
            // The driver replaced the ring (or it moved to an earlier place): the old mapping
            // gets no more blocks. The capture thread takes the new one between two passes.
            AudioRingIdentity identity;
            if (auto* ring = audioShmOpen (&identity))
            {
                ringIdentity = identity;
                skipBacklog (ring);
                // Offered through pendingRing and not put straight into shmPtr, because the
                // capture thread may be in the middle of reading the old mapping. It swaps the two
                // itself and parks the old one in retiredRing for a later look to unmap.
                pendingRing.store (ring, std::memory_order_release);
                ++ringRemaps;
                trace ("audio ring mapped again");
                onMain ([this, path = identity.path] { log ("Audio ring replaced: mapped again (" + path + ")"); });
            }
        }
    }
    scheduleRingLook();
}

void CaptureEngine::skipBacklog (AudioRingHandle ring) noexcept
{
    // What a ring holds when it is mapped was played before this engine read it, and the
    // driver dropped what came while it was full: the engine meters from now on, so neither
    // counts as audio it lost. (No capture thread reads this ring yet.)
    ring->header.readIndex.store (ring->header.writeIndex.load (std::memory_order_acquire), std::memory_order_release);
}

void CaptureEngine::scheduleRingLook()
{
    // Every 2 s while the engine runs: the ring is looked for until it exists, and then looked
    // at, off the capture thread, for a replacement.
    dispatch::globalAsyncAfter (dispatch::Seconds (ringRetrySeconds), [weak = life.weak(), this] {
        if (auto alive = weak.lock())
            openAudioRing();
    });
}

void CaptureEngine::takeCaptureThreadPriority()
{
    // Real-time scheduling where the user may have it (root, CAP_SYS_NICE, or RLIMIT_RTPRIO as
    // the audio group grants it), below the audio threads that fill the ring: the capture
    // thread only has to keep up with them, and the ring's slack covers a short delay.
    constexpr int wanted = 10;
    rlimit limit {};
    const bool haveLimit = ::getrlimit (RLIMIT_RTPRIO, &limit) == 0;
    int priority = std::min (wanted, ::sched_get_priority_max (SCHED_FIFO));
    // Lowers the request to what the user may have: a limit of 5 gives priority 5. A limit of 0
    // leaves the request at 10, because a privileged process may still be granted it; otherwise
    // the call fails and the reason goes into the note.
    if (haveLimit && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur >= 1 && static_cast<rlim_t> (priority) > limit.rlim_cur)
        priority = static_cast<int> (limit.rlim_cur);
    sched_param param {};
    param.sched_priority = priority;
    const int error = ::pthread_setschedparam (::pthread_self(), SCHED_FIFO, &param);
    std::string note;
    if (error == 0)
        note = "real-time (SCHED_FIFO, priority " + std::to_string (priority) + ")";
    else
        note = "normal (real-time scheduling not permitted: " + std::string (std::strerror (error)) + ", RLIMIT_RTPRIO "
               + (haveLimit ? (limit.rlim_cur == RLIM_INFINITY ? std::string ("unlimited") : std::to_string (limit.rlim_cur)) : std::string ("?"))
               + "; a loaded machine may delay the capture thread until the driver drops blocks — grant the user real-time"
                 " priority, e.g. through the audio group)";
    {
        // Written on the capture thread and read through captureScheduling from others, hence a
        // mutex of its own.
        const std::lock_guard<std::mutex> lock (schedulingMutex);
        schedulingNote = note;
    }
    onMain ([this, note] { log ("Capture thread scheduling: " + note); });
}

std::string CaptureEngine::captureScheduling() const
{
    const std::lock_guard<std::mutex> lock (schedulingMutex);
    return schedulingNote;
}

void CaptureEngine::log (const std::string& line)
{
    if (onLog)
        onLog (line);
}

// Runs on the capture thread and compares each block's number with the one expected after the
// last. The first block after a start or a ring change only sets the expectation, since there is
// nothing to compare it with. A gap is added to the loss count and also sets streamGap, which
// makes measureBlock restart the filters before it measures this block.
void CaptureEngine::noteSequence (uint32_t sequence) noexcept
{
    if ((sequence & ring::kFillerSequenceFlag) != 0)
        return;   // the application's own filler: outside the driver's count
    if (haveSequence)
    {
        const uint32_t missed = ring::missedBlocks (expectedSequence, sequence);
        if (missed != 0)
        {
            lostBlocks.fetch_add (missed, std::memory_order_relaxed);
            streamGap = true;
        }
    }
    // Masked so that the expectation wraps together with the driver's count and stays clear of the
    // filler flag.
    expectedSequence = (sequence + 1) & ring::kSequenceMask;
    haveSequence = true;
}

// Called once a second, but writes a line only when the sum of both counters has moved, so a
// steady stream logs nothing.
void CaptureEngine::reportLosses()
{
    const uint64_t lost = lostBlocks.load(), invalid = invalidBlocks.load();
    if (lost + invalid == reportedLosses)
        return;
    reportedLosses = lost + invalid;
    log ("Audio not measured: " + std::to_string (lost) + " blocks lost (the driver found the ring full), " + std::to_string (invalid)
         + " invalid blocks skipped");
}

// Takes over a replaced ring only here, between two passes, so the pointer used in the inner loop
// stays valid for the whole pass. The inner loop then empties the ring before the thread sleeps
// again.
void CaptureEngine::captureLoop()
{
    takeCaptureThreadPriority();
    while (running.load (std::memory_order_acquire))
    {
        if (auto* fresh = pendingRing.exchange (nullptr, std::memory_order_acq_rel))
        {
            // The old mapping is only parked: unmapping is left to openAudioRing or stop, away
            // from this thread.
            retiredRing.store (shmPtr.exchange (fresh, std::memory_order_acq_rel), std::memory_order_release);
            haveSequence = false;   // another object: its count is not the old one's
            streamGap = true;
        }
        auto* ring = shmPtr.load (std::memory_order_acquire);
        if (ring == nullptr || _metricsRef == nullptr || _loudnessRef == nullptr)
        {
            platform::sleepMilliseconds (10);
            continue;
        }

        bool any = false;
        for (;;)
        {
            RingBlockInfo info;
            const RingRead read = audioShmNextBlock (ring, sampleBuf.data(), info);
            if (read == RingRead::empty)
                break;
            any = true;
            if (read == RingRead::invalid)
            {
                // A skipped block leaves a hole in the audio just as a lost one does, so the
                // filters must restart here as well.
                invalidBlocks.fetch_add (1, std::memory_order_relaxed);
                streamGap = true;
                continue;
            }
            ++blocksRead;
            noteSequence (info.sequence);
            measureBlock (sampleBuf.data(), static_cast<int> (info.channels), static_cast<int> (info.frames), static_cast<int> (info.sampleRate));
            // Checked after every block, so that stop does not have to wait for a full ring to be
            // worked through.
            if (! running.load (std::memory_order_acquire))
                break;
        }
        if (! any)
            platform::sleepMilliseconds (1);
    }
}

// Here F is the channel count of the chosen layout, C that of the block, N its frames, R its rate,
// and M = min(F, C) the channels metered for loudness. A layout of 6 with a block of 8 meters the
// first 6; a layout of 8 with a block of 2 meters 2. The level meter and the spectrum get all C
// channels.
void CaptureEngine::measureBlock (const float* block, int C, int N, int R)
{
    const int F = static_cast<int> (meterFormat.load (std::memory_order_relaxed));

    if (gonioEnabled.load (std::memory_order_relaxed))
        accumulateGoniometer (block, C, N);

    const int M = std::min (F, C);
    // Preparing happens on this thread, with the block that brings the change. setMeterFormat
    // relies on it: it zeroes lastFmtCh, so the next block cannot match and prepares the meters
    // for the new layout.
    if (R != lastSampleRate.load (std::memory_order_relaxed) || C != lastNumChannels.load (std::memory_order_relaxed)
        || M != lastFmtCh.load (std::memory_order_relaxed))
    {
        const double prepareRate = R == 0 ? 48000.0 : static_cast<double> (R);
        levelMeterPrepare (_metricsRef, C, prepareRate);
        loudnessEnginePrepare (_loudnessRef, M, prepareRate, F);
        // Stores the rate as it came, even 0, and not the 48000 that stands in for it; otherwise a
        // rate of 0 would differ again at the next block and prepare the meters each time.
        lastSampleRate.store (R, std::memory_order_relaxed);
        lastNumChannels.store (C, std::memory_order_relaxed);
        lastFmtCh.store (M, std::memory_order_relaxed);
        streamGap = false;   // prepared afresh
        ++preparations;
        if (onTrace)
            onTrace ("meters prepared: " + std::to_string (C) + " channels, " + std::to_string (M) + " metered, "
                     + std::to_string (static_cast<int> (prepareRate)) + " Hz");
    }

    if (streamGap)
    {
        // Audio is missing before this block: the filters and the true-peak interpolator must
        // not join the two sides of the gap (a step there reads as a false peak).
        loudnessEngineRestartStream (_loudnessRef);
        streamGap = false;
    }

    levelMeterPush (_metricsRef, block, C, N);

    // The level meter has just seen this block and decides for all: without a signal the loudness
    // engine is only told so, and the spectrum gets nothing.
    if (levelMeterHasSignal (_metricsRef))
    {
        if (F < C)
        {
            // The block's frames are wider than the loudness engine expects, so the first M
            // samples of each are packed together. With C = 8 and M = 6, frame 1 moves from offset
            // 8 to offset 6.
            for (int f = 0; f < N; ++f)
                std::memcpy (loudnessBuf.data() + static_cast<size_t> (f * M), block + static_cast<size_t> (f * C),
                             sizeof (float) * static_cast<size_t> (M));
            loudnessEngineProcess (_loudnessRef, loudnessBuf.data(), M, N);
        }
        else
        {
            loudnessEngineProcess (_loudnessRef, block, M, N);
        }
        if (_spectrumRef != nullptr)
            spectrumPush (_spectrumRef, block, C, N);
    }
    else
    {
        loudnessEngineSetSignalPresent (_loudnessRef, 0);
    }
    blocksMeasured.fetch_add (1, std::memory_order_release);
}

void CaptureEngine::accumulateGoniometer (const float* samples, int C, int N) noexcept
{
    const int P = gonioPairIndex.load (std::memory_order_relaxed);
    // The pair is channel P and the one after it, so both must exist in this block; a pair beyond
    // a narrower block adds no points.
    if (N <= 0 || P < 0 || P + 1 >= C)
        return;

    // The main thread holds the lock only while it copies the points out; a block that meets
    // it adds no points (the trace is a display, and the next block comes within milliseconds).
    if (! gonioLock.try_lock())
        return;
    float xy = 0.0f, xx = 0.0f, yy = 0.0f;
    // Takes every 32nd frame, 16 points from a block of 512. The store holds 64 points until
    // sendGoniometer empties it; once it is full, further points are dropped, but the correlation
    // is still taken from the current block.
    for (int j = 0; j < N; j += 32)
    {
        const float x = samples[static_cast<size_t> (j * C + P)];
        const float y = samples[static_cast<size_t> (j * C + P + 1)];
        if (gonioWriteIndex <= 63)
        {
            gonioSamples[static_cast<size_t> (2 * gonioWriteIndex)] = gonioCoordinate (x);
            gonioSamples[static_cast<size_t> (2 * gonioWriteIndex + 1)] = gonioCoordinate (y);
            ++gonioWriteIndex;
        }
        xy += x * y;
        xx += x * x;
        yy += y * y;
    }
    const float root = std::sqrt (xx * yy);
    // Near silence the divisor approaches zero, so the correlation is set to 0 there; the clamp
    // removes rounding just beyond 1.
    gonioCorrelation = root > 1.0e-9f ? std::clamp (xy / root, -1.0f, 1.0f) : 0.0f;
    gonioLock.unlock();
}

// The order matters: clearing `running` lets the capture thread leave, then whatever could start
// new work (timers, sockets, beacon) goes, and only after the join are the ring and the meters
// freed, since that thread uses both without a lock.
void CaptureEngine::stop()
{
    if (! running.load())
        return;

    running.store (false, std::memory_order_release);
    trace ("running cleared");

    for (auto* timer : { &senderTimer, &loudnessTimer, &spectrumTimer, &watchdogTimer, &timecodeTimer, &lossTimer })
    {
        if (*timer != nullptr)
            (*timer)->invalidate();
        timer->reset();
    }
    trace ("timers invalidated");

    closeRegistrationSocket();
    closeControlSocket();
    trace ("sockets closed");

    beacon.stop();
    // Removed after the beacon has stopped; a file timer still running would write it again.
    beacon.removeBeaconFile();
    trace ("beacon stopped");

    if (captureThread.joinable())
        captureThread.join();
    trace ("capture thread left");

    {
        // Waits for a ring look that is under way. A later one finds `running` false and maps
        // nothing, so no mapping is left behind.
        const std::lock_guard<std::mutex> lock (ringMutex);
        audioShmClose (pendingRing.exchange (nullptr));
        audioShmClose (retiredRing.exchange (nullptr));
        if (auto* ring = shmPtr.exchange (nullptr))
        {
            audioShmClose (ring);
            trace ("audio ring unmapped");
        }
    }

    levelMeterDestroy (_metricsRef);
    loudnessEngineDestroy (_loudnessRef);
    spectrumDestroy (_spectrumRef);
    _metricsRef = nullptr;
    _loudnessRef = nullptr;
    _spectrumRef = nullptr;
    trace ("meters destroyed");

    // The command thread works with a plain pointer to the transport, so it has to end before the
    // transport is closed and released.
    shmCtrlRunning.store (false);
    if (shmCtrlThread.joinable())
        shmCtrlThread.join();
    if (shmTransport != nullptr)
    {
        shmTransport->close();
        shmTransport.reset();
        trace ("transport closed");
    }

    postStatus ("Stopped");
    trace ("stopped");
}

//==============================================================================
void CaptureEngine::setMeterFormat (MeterFormat format)
{
    meterFormat.store (rawValue (format));
    // Forces measureBlock to prepare the meters again at the next block, on the capture thread.
    // Until they settle, sendLevels skips the number of ticks set below.
    lastFmtCh.store (0);
    formatSettleTicks = kFormatSettleTicks;
    if (_metricsRef != nullptr)
        levelMeterSetLayoutChannels (_metricsRef, rawValue (format));
    if (onMeterChannelCount)
        onMeterChannelCount (rawValue (format));
}

// Writes filler blocks in the current layout at the last measured rate, or at 48000 before any
// block was measured. noteSequence leaves blocks with the filler flag out of the loss count.
void CaptureEngine::primeAudioRing()
{
    const std::lock_guard<std::mutex> lock (ringMutex);   // the look-again unmaps a ring the capture thread gave up
    auto* ring = shmPtr.load();
    if (ring == nullptr)
        return;
    const int32_t last = lastSampleRate.load();
    const uint32_t rate = last == 0 ? 48000u : static_cast<uint32_t> (last);
    audioShmFillBlocks (ring, rawValue (currentMeterFormat()), 512, rate, fillerBlockCount (rate));
}

void CaptureEngine::setUpdateRate (double hz)
{
    if (senderTimer != nullptr)
        senderTimer->invalidate();
    senderTimer = std::make_unique<dispatch::MainTimer> (dispatch::Seconds (levelTickInterval (hz)),
                                                         [weak = life.weak(), this] {
                                                             if (auto alive = weak.lock())
                                                                 sendLevels();
                                                         });
}

// Enabling twice keeps the running timer. The acknowledgement is sent in either case, so a
// repeated request is answered too.
void CaptureEngine::setTimecodeEnabled (bool enabled)
{
    timecodeEnabled = enabled;
    if (! enabled)
    {
        if (timecodeTimer != nullptr)
            timecodeTimer->invalidate();
        timecodeTimer.reset();
    }
    else if (timecodeTimer == nullptr)
    {
        timecodeTimer = std::make_unique<dispatch::MainTimer> (dispatch::Seconds (1.0 / 30.0), [weak = life.weak(), this] {
            if (auto alive = weak.lock())
                sendTimecode();
        });
    }
    sendAck (link::switchAck (link::ack::timecode, enabled));
}

bool CaptureEngine::connectManually (const std::string& address, int port)
{
    return udpSender.connect (address, port);
}

//==============================================================================
void CaptureEngine::deliver (const uint8_t* bytes, size_t length)
{
    // The two routes are independent, and a packet goes to both when both are up. The transport's
    // signal is not given here: sendLevels, sendLoudness and sendSpectrum call signalData once,
    // after their last packet.
    if (transportActive())
        shmTransport->writeFrame (bytes, length);
    if (clientReady() && length > 0)
        udpSender.sendData (bytes, length);
}

void CaptureEngine::sendLevels()
{
    if (_metricsRef == nullptr)
        return;
    if (! clientReady() && ! transportActive())
        return;
    // Holds levels back for a few ticks after a layout change, while the capture thread may not
    // yet have prepared the meters for it.
    if (formatSettleTicks > 0)
    {
        --formatSettleTicks;
        return;
    }

    const bool signal = levelMeterHasSignal (_metricsRef);
    const auto t = currentTime();
    // The first silent tick after a signal notes the time. If silence lasts 3 s the meter is reset
    // once; clearing stoppedSince prevents another reset until a signal has come and gone again.
    if (signal)
    {
        stoppedSince.reset();
    }
    else if (wasPlaying)
    {
        stoppedSince = t;
    }
    else if (stoppedSince && std::chrono::duration<double> (t - *stoppedSince).count() >= 3.0)
    {
        levelMeterReset (_metricsRef);
        stoppedSince.reset();
    }
    wasPlaying = signal;

    const int count = buildLevelPackets (_metricsRef, packetBuf.data(), static_cast<int32_t> (packetBuf.size()));
    for (int i = 0; i < count; ++i)
        deliver (packetBuf[static_cast<size_t> (i)].data, static_cast<size_t> (std::max (0, packetBuf[static_cast<size_t> (i)].size)));

    if (gonioEnabled.load())
        sendGoniometer();

    if (transportActive())
        shmTransport->signalData();
}

// Sends the points gathered since the last call: four header bytes (type, pair, count,
// correlation), then four bytes a point, x before y, low byte first. Point i starts at 4 + 4i, so
// a full store of 64 points makes 260 bytes. With no points, nothing is sent.
void CaptureEngine::sendGoniometer()
{
    std::array<uint8_t, proto::kGoniometerMaxSize> packet {};
    gonioLock.lock();
    const int n = gonioWriteIndex;
    if (n == 0)
    {
        gonioLock.unlock();
        return;
    }
    packet[0] = proto::kGoniometerType;
    packet[1] = static_cast<uint8_t> (std::clamp (gonioPairIndex.load(), 0, 255));
    packet[2] = static_cast<uint8_t> (n);
    // Maps -1..1 to -127..127 in one signed byte; 0.5 becomes 64, since halves round away from
    // zero.
    const double correlation = std::clamp (std::round (static_cast<double> (gonioCorrelation) * 127.0), -127.0, 127.0);
    packet[3] = static_cast<uint8_t> (static_cast<int8_t> (correlation));
    for (int i = 0; i < n; ++i)
        for (int k = 0; k < 2; ++k)
        {
            const auto v = static_cast<uint16_t> (gonioSamples[static_cast<size_t> (2 * i + k)]);
            packet[static_cast<size_t> (4 + 4 * i + 2 * k)] = static_cast<uint8_t> (v & 0xFF);
            packet[static_cast<size_t> (5 + 4 * i + 2 * k)] = static_cast<uint8_t> (v >> 8);
        }
    gonioWriteIndex = 0;
    // Released before sending, because accumulateGoniometer drops its points whenever it meets the
    // lock.
    gonioLock.unlock();
    deliver (packet.data(), static_cast<size_t> (4 + 4 * n));
}

// Sends the measured values while there is a signal and falling ones during silence. The elapsed
// time is measured, not assumed to be the timer's interval, so a late tick moves the decay on by
// the right amount.
void CaptureEngine::sendLoudness()
{
    if (_loudnessRef == nullptr || loudnessEngineAnyEnabled (_loudnessRef) == 0)
        return;
    if (! clientReady() && ! transportActive())
        return;

    const auto t = currentTime();
    const double dt = std::chrono::duration<double> (t - lastLoudnessTick).count();
    lastLoudnessTick = t;

    const bool silent = ! (_metricsRef != nullptr && levelMeterHasSignal (_metricsRef));
    // Needs two ticks with signal in a row: the decay states start afresh only then, so a single
    // such tick between silent ones leaves a decay where it was.
    if (! silent && ! lastSilenceState)
    {
        ebuSilenceDecay = {};
        anchorSilenceDecay = {};
        anchorSilenceDelayTicks = kAnchorSilenceDelayTicks;
    }
    lastSilenceState = silent;

    const double st = loudnessEngineShortTerm (_loudnessRef);
    const double dial = loudnessEngineDialogueMomentary (_loudnessRef);

    double shownShortTerm = minusInfinity;
    if (loudnessEngineLoudnessEnabled (_loudnessRef) != 0)
        shownShortTerm = ! silent ? (std::isfinite (st) ? st : minusInfinity) : decayShownLoudness (ebuSilenceDecay, st, dt);

    double shownDialogue = minusInfinity;
    if (loudnessEngineDialogueEnabled (_loudnessRef) != 0)
    {
        if (! silent)
            shownDialogue = std::isfinite (dial) ? dial : minusInfinity;
        else if (anchorSilenceDelayTicks > 0)
        {
            // The dialogue value is held as measured for a number of silent ticks before its decay
            // begins; the short-term value has no such delay.
            --anchorSilenceDelayTicks;
            shownDialogue = std::isfinite (dial) ? dial : minusInfinity;
        }
        else
            shownDialogue = decayShownLoudness (anchorSilenceDecay, dial, dt);
    }

    // A position of -1 tells that there is no valid timecode. Timecode counts as running only
    // while a quarter frame arrived within the last 0.15 s.
    double position = -1.0;
    bool timecodeRunning = false;
    if (mtc.isOpen())
    {
        if (const auto time = mtc.committed(); time.valid)
            position = time.positionSeconds();
        timecodeRunning = mtc.quarterFrameWithin (t, 0.15);
    }

    std::array<uint8_t, proto::kLoudnessPacketSize> packet {};
    if (buildLoudnessPacket (_loudnessRef, packet.data(), timecodeRunning ? 1 : 0, static_cast<float> (position),
                             static_cast<float> (shownShortTerm), static_cast<float> (shownDialogue))
        == static_cast<int32_t> (proto::kLoudnessPacketSize))
    {
        deliver (packet.data(), packet.size());
        if (transportActive())
            shmTransport->signalData();
    }
}

// Sends one packet outside the timer's rhythm for a client that has just asked for the settings.
// It goes out even with every loudness measurement switched off, carries the engine's values
// without decay and leaves the tick time and decay states untouched, so the regular ticks are not
// disturbed.
void CaptureEngine::sendLoudnessNow()
{
    if (_loudnessRef == nullptr)
        return;
    if (! clientReady() && ! transportActive())
        return;

    double position = -1.0;
    if (mtc.isOpen())
        if (const auto time = mtc.committed(); time.valid)
            position = time.positionSeconds();

    std::array<uint8_t, proto::kLoudnessPacketSize> packet {};
    if (buildLoudnessPacket (_loudnessRef, packet.data(), 0, static_cast<float> (position),
                             static_cast<float> (loudnessEngineShortTerm (_loudnessRef)),
                             static_cast<float> (loudnessEngineDialogueMomentary (_loudnessRef)))
        == static_cast<int32_t> (proto::kLoudnessPacketSize))
    {
        deliver (packet.data(), packet.size());
        if (transportActive())
            shmTransport->signalData();
    }
}

void CaptureEngine::sendSpectrum()
{
    if (_spectrumRef == nullptr || ! spectrumIsEnabled (_spectrumRef))
        return;
    if (! clientReady() && ! transportActive())
        return;

    spectrumCompute (_spectrumRef);
    const bool signal = _metricsRef != nullptr && levelMeterHasSignal (_metricsRef);
    const int count = buildSpectrumPackets (_spectrumRef, signal, spectrumBuf.data(), spectrumSizes.data());
    if (count < 1)
        return;
    // Packet i lies in a slot of fixed width at i x spectrumPacketBytes, with its real length in
    // spectrumSizes; the second bound keeps the loop within the slots.
    for (int i = 0; i < count && i < spectrumPacketCount; ++i)
        deliver (spectrumBuf.data() + static_cast<size_t> (i * spectrumPacketBytes),
                 static_cast<size_t> (std::max (0, spectrumSizes[static_cast<size_t> (i)])));
    if (transportActive())
        shmTransport->signalData();
}

void CaptureEngine::sendTimecode()
{
    if (! timecodeEnabled || ! mtc.isOpen())
        return;
    const auto time = mtc.committed();
    if (! time.valid)
        return;
    const auto packet = timecodePacket (time);
    deliver (packet.data(), packet.size());
}

//==============================================================================
void CaptureEngine::sendAck (const std::string& text)
{
    // Acknowledgements go out on each route that is up. Sending has no result here, so callers
    // cannot tell whether a client got one.
    if (transportActive())
        shmTransport->pushAck (text);
    if (udpSender.isConnected() && ! text.empty())
        udpSender.sendAck (text.data(), text.size());
}

void CaptureEngine::sendLoudnessAck (bool enabled) { sendAck (link::switchAck (link::ack::loudness, enabled)); }
void CaptureEngine::sendDialogueAnchorAck (bool enabled) { sendAck (link::switchAck (link::ack::dialogueAnchor, enabled)); }
void CaptureEngine::sendGatingModeAck (int mode) { sendAck (link::modeAck (link::ack::loudnessGatingMode, mode)); }
void CaptureEngine::sendLeqAck (bool enabled) { sendAck (link::switchAck (link::ack::leq, enabled)); }
void CaptureEngine::sendLeqModeAck (int mode) { sendAck (link::modeAck (link::ack::leqMode, mode)); }

void CaptureEngine::sendHistoTargetAcks()
{
    sendAck (link::histoTargetAck (histoTargetIdx, false, 0.0, {}));
    sendAck (link::histoZoneAck (histoZoneLU));
}

void CaptureEngine::setSpectrumChannel (int channel)
{
    if (_spectrumRef == nullptr)
        return;
    spectrumSetChannel (_spectrumRef, channel);
    // Answers with the channel read back from the spectrum, not the one asked for, so the client
    // shows what is in force.
    sendAck (link::spectrumChannelAck (spectrumGetChannel (_spectrumRef)));
}

void CaptureEngine::setGoniometerPair (int pair)
{
    // A pair is named by its first channel, so 30 stands for channels 30 and 31. Anything outside
    // is dropped without an answer.
    if (pair < 0 || pair > 30)
        return;
    gonioLock.lock();
    gonioPairIndex.store (pair);
    // Drops the points gathered for the old pair, so they are not sent under the new index.
    gonioWriteIndex = 0;
    gonioLock.unlock();
    sendAck (link::goniometerPairAck (pair));
}

// Runs on the main thread for commands from both the control socket and the shared-memory
// transport. Most commands change the setting and then acknowledge the state read back from the
// meter, so a refused value shows in the answer. Only the cases that set settingsChanged lead to
// onSettingsChanged; the histogram, spectrum and goniometer choices do not.
void CaptureEngine::handleControlMessage (const std::string& text)
{
    if (_loudnessRef == nullptr)
        return;

    using link::ControlCommand;
    const auto request = link::parseCaptureControl (text);
    bool settingsChanged = false;
    switch (request.command)
    {
        case ControlCommand::loudnessReset:
            loudnessEngineReset (_loudnessRef);
            sendAck (link::loudnessResetAck());
            break;
        case ControlCommand::loudnessGatingMode:
            loudnessEngineSetGatingMode (_loudnessRef, request.value);
            sendGatingModeAck (loudnessEngineGatingMode (_loudnessRef));   // what the engine took
            settingsChanged = true;
            break;
        case ControlCommand::loudness:
            loudnessEngineSetLoudnessEnabled (_loudnessRef, request.enabled ? 1 : 0);
            sendLoudnessAck (loudnessEngineLoudnessEnabled (_loudnessRef) != 0);
            settingsChanged = true;
            break;
        case ControlCommand::dialAnchor:
            loudnessEngineSetDialogueEnabled (_loudnessRef, request.enabled ? 1 : 0);
            sendDialogueAnchorAck (loudnessEngineDialogueEnabled (_loudnessRef) != 0);
            settingsChanged = true;
            break;
        case ControlCommand::timecode:
            setTimecodeEnabled (request.enabled);
            settingsChanged = true;
            break;
        case ControlCommand::histoTarget:
            histoTargetIdx = request.value;
            sendHistoTargetAcks();
            break;
        case ControlCommand::histoZone:
            histoZoneLU = request.value;
            sendHistoTargetAcks();
            break;
        case ControlCommand::spectrumChannel:
            setSpectrumChannel (request.value);
            break;
        case ControlCommand::gonioEnabled:
            gonioEnabled.store (request.enabled);
            sendAck (link::switchAck ("gonio_enabled_ack", request.enabled));
            break;
        case ControlCommand::goniometerPair:
            if (request.valid)
                setGoniometerPair (request.value);
            break;
        case ControlCommand::leq:
            loudnessEngineSetLeqEnabled (_loudnessRef, request.enabled ? 1 : 0);
            sendLeqAck (loudnessEngineLeqEnabled (_loudnessRef) != 0);
            settingsChanged = true;
            break;
        case ControlCommand::leqMode:
            loudnessEngineSetLeqMode (_loudnessRef, request.value);
            sendLeqModeAck (loudnessEngineLeqMode (_loudnessRef));
            settingsChanged = true;
            break;
        case ControlCommand::spectrumEnabled:
            if (_spectrumRef != nullptr)
                spectrumSetEnabled (_spectrumRef, request.enabled);
            sendAck (link::switchAck (link::ack::spectrumEnabled, _spectrumRef != nullptr && spectrumIsEnabled (_spectrumRef)));
            break;
        case ControlCommand::syncSettings:
            sendToggleSync();
            // sendToggleSync has already sent one loudness packet; this sends a second with the
            // values of half a second later.
            dispatch::main::asyncAfter (dispatch::Seconds (0.5), [weak = life.weak(), this] {
                if (auto alive = weak.lock())
                    sendLoudnessNow();
            });
            break;
        default:
            onControlMessage ("?? unhandled: " + text);
            break;
    }
    if (settingsChanged)
        onSettingsChanged();
}

void CaptureEngine::sendToggleSync()
{
    if (_loudnessRef == nullptr)
        return;
    sendLoudnessAck (loudnessEngineLoudnessEnabled (_loudnessRef) != 0);
    sendGatingModeAck (loudnessEngineGatingMode (_loudnessRef));
    sendDialogueAnchorAck (loudnessEngineDialogueEnabled (_loudnessRef) != 0);
    sendAck (link::switchAck (link::ack::timecode, timecodeEnabled));
    sendLeqAck (loudnessEngineLeqEnabled (_loudnessRef) != 0);
    sendLeqModeAck (loudnessEngineLeqMode (_loudnessRef));
    if (_spectrumRef != nullptr)
        sendAck (link::spectrumChannelAck (spectrumGetChannel (_spectrumRef)));
    sendAck (link::goniometerPairAck (gonioPairIndex.load()));
    sendLoudnessNow();
}

void CaptureEngine::scheduleSyncSettings()
{
    // The settings go out three times, so one lost datagram does not leave the client without
    // them. Each run checks again for a receiver, because the client may have left during the
    // delay.
    for (const double delay : { 0.5, 0.58, 0.66 })
        dispatch::main::asyncAfter (dispatch::Seconds (delay), [weak = life.weak(), this] {
            if (auto alive = weak.lock())
                if (clientRegistered || transportActive())
                    sendToggleSync();
        });
}

// The acknowledgement needs the connection that disconnectClient closes, so the disconnect follows
// 0.1 s later.
void CaptureEngine::requestDisconnect()
{
    sendAck (link::disconnectAckMessage());
    dispatch::main::asyncAfter (dispatch::Seconds (0.1), [weak = life.weak(), this] {
        if (auto alive = weak.lock())
            disconnectClient();
    });
}

// A registration sets lastHeartbeatDate too, so a new client has the full timeout before its first
// heartbeat is due.
void CaptureEngine::checkHeartbeat()
{
    if (! clientRegistered || ! lastHeartbeatDate)
        return;
    if (std::chrono::duration<double> (currentTime() - *lastHeartbeatDate).count() > heartbeatTimeoutSeconds)
    {
        onControlMessage ("⚠️ Heartbeat timeout — disconnecting");
        disconnectClient();
    }
}

// The rebuilt message goes out at the beacon's next tick, and the address is stored there because
// every tick chooses the local address again from it.
void CaptureEngine::setPinnedNIC (const std::string& address)
{
    pinnedNIC = address;
    beacon.pinnedNIC = address;
    beacon.localIP = chooseLocalAddress (address);
    beacon.buildAnnounceJSON();
}

//==============================================================================
void CaptureEngine::refreshLocalAddresses()
{
    // Builds a new list and swaps the pointer under the lock, never changing a published list.
    // isLocalSender can therefore take the pointer and search without holding the lock. If the
    // interfaces cannot be listed, the list is empty.
    auto addresses = std::make_shared<std::vector<uint32_t>>();
    if (const auto list = platform::net::listInterfaceAddresses())
        for (const auto& entry : *list)
            if (const auto parsed = link::parseIPv4 (entry.ip))
                addresses->push_back (*parsed);
    const std::lock_guard<std::mutex> lock (localAddressesMutex);
    localAddresses = std::move (addresses);
}

bool CaptureEngine::isLocalSender (uint32_t address) const
{
    // The whole 127.x.x.x range is loopback; in host byte order its first number is the top byte.
    if ((address >> 24) == 127)
        return true;
    std::shared_ptr<const std::vector<uint32_t>> own;
    {
        const std::lock_guard<std::mutex> lock (localAddressesMutex);
        own = localAddresses;
    }
    return address != 0 && std::find (own->begin(), own->end(), address) != own->end();
}

void CaptureEngine::handleRegistrationDatagram (const std::string& text, const std::string& senderIp, int senderPort)
{
    // The two names exclude each other: "unregister_client" does not contain "register_client"
    // with its quotes. The decision tells them apart.
    if (link::containsQuoted (text, msg::kRegisterClient) || link::containsQuoted (text, msg::kUnregisterClient))
        handleClientRegistration (text, senderIp, senderPort);
}

void CaptureEngine::handleClientRegistration (const std::string& text, const std::string& senderIp, int senderPort)
{
    // Client state is changed only on the main thread, so a call from elsewhere posts itself there
    // and returns before anything is decided.
    if (! dispatch::main::isMainThread())
    {
        onMain ([this, text, senderIp, senderPort] { handleClientRegistration (text, senderIp, senderPort); });
        return;
    }

    // The capture build's readers and defaults, but a registered client keeps its place: a
    // registration from another address is refused as busy, so that nobody else on the network
    // can take the stream (or a flood of registrations move it about).
    auto rules = link::RegistrationRules::capture();
    rules.rejectWhenBusy = true;
    const link::CurrentClient current { clientRegistered, clientIP, clientPort };
    const auto decision = link::evaluateRegistration (text, { senderIp, senderPort }, current, rules);
    switch (decision.action)
    {
        case link::RegistrationAction::ignore:
            return;
        case link::RegistrationAction::unregister:
            disconnectClient();
            return;
        case link::RegistrationAction::reject:
            // Reported and answered at most ten times a second: a flood is neither logged
            // line by line nor reflected.
            if (! rejectionAllowed())
                return;
            // A missing port falls back to the default, so this message is kept for a port given
            // as 0.
            if (link::readJsonInt (text, msg::kClientPort, link::IntRule::strict).value_or (proto::kDefaultClientPort) == 0)
                onControlMessage ("Registration failed — no client_port in JSON");
            else
                onControlMessage (decision.note);
            if (! decision.reply.empty())
                sendRejection (decision.reply, decision.replyTo.ip, decision.replyTo.port);
            return;
        case link::RegistrationAction::accept:
            break;
    }

    const auto& ip = decision.clientIp;
    const int port = decision.clientPort;
    udpSender.connect (ip, port);
    clientRegistered = true;
    clientIP = ip;
    clientPort = static_cast<uint16_t> (port);
    lastHeartbeatDate = currentTime();
    // Set before the new control listener starts, so its reader already filters for this client.
    // Zero stands for no client.
    controlClientAddress.store (link::parseIPv4 (ip).value_or (0));

    beacon.stopAnnouncing();
    // Also ends the listener used before the registration, since there is one control socket at a
    // time.
    startControlListener (port + proto::kControlPortOffset);
    onControlMessage ("✓ Registered: " + decision.clientName + " @ " + ip + ":" + std::to_string (port) + "  ctrl:"
                      + std::to_string (port + proto::kControlPortOffset));
    postStatus ("Connected → " + ip + ":" + std::to_string (port));
    scheduleSyncSettings();
}

// Counts in windows of one second: the eleventh call in a window gets false, and the first call
// after the window has run out starts a new one.
bool CaptureEngine::rejectionAllowed()
{
    const auto t = Clock::now();
    if (t - rejectionWindowStart >= std::chrono::seconds (1))
    {
        rejectionWindowStart = t;
        rejectionsInWindow = 0;
    }
    return ++rejectionsInWindow <= 10;
}

// Uses a socket of its own, opened at the first rejection on a port the system picks, because
// udpSender stays connected to the registered client while another sender is answered.
void CaptureEngine::sendRejection (const std::string& reply, const std::string& ip, int port)
{
    if (! replySocket.isOpen())
    {
        platform::net::UdpSocket::Options options;
        options.sendOnly = true;
        replySocket.bind ("0.0.0.0", 0, options);
    }
    replySocket.sendTo (ip, port, reply.data(), reply.size());
}

void CaptureEngine::disconnectClient()
{
    if (! dispatch::main::isMainThread())
    {
        onMain ([this] { disconnectClient(); });
        return;
    }

    // The client state is cleared before the listeners restart, so their readers start out hearing
    // local senders only and the next registration is not refused as busy.
    udpSender.disconnect();
    clientRegistered = false;
    clientIP.clear();
    clientPort = 0;
    lastHeartbeatDate.reset();
    controlClientAddress.store (0);
    if (_metricsRef != nullptr)
        levelMeterReset (_metricsRef);

    startControlListener (6001);
    // Binds again from the port last held, which may move announcePort up if it is no longer free.
    // The beacon is therefore started only afterwards, when the port to announce is known.
    startRegistrationListener (announcePort);
    if (registrationSocket >= 0)
        beacon.start();
    else
        beacon.stop();   // no port held: nothing is announced
    onControlMessage ("Client disconnected — beaconing on port " + std::to_string (announcePort));
    postStatus ("Waiting…");
}

// Runs on the main thread, some time after the reader let the datagram through. With a client
// registered, only its address counts; without one, only senders on this machine do.
void CaptureEngine::handleControlDatagram (const std::vector<uint8_t>& bytes, uint32_t senderAddress)
{
    // The reader let it through; the client may have changed since.
    const bool fromClient = clientRegistered && controlClientAddress.load() == senderAddress;
    if (! fromClient && (clientRegistered || ! isLocalSender (senderAddress)))
        return;

    // Tested before the text check because a heartbeat is a single byte and not a command.
    if (bytes.size() == 1 && bytes[0] == proto::kHeartbeatByte)
    {
        lastHeartbeatDate = currentTime();
        return;
    }
    if (bytes.empty() || ! isValidUtf8 (bytes.data(), bytes.size()))
        return;
    handleControlMessage (std::string (bytes.begin(), bytes.end()));
}

//==============================================================================
namespace
{
/** Ends a reader blocked on the socket (shutting it down wakes the receive), waits for the
    reader, then closes the socket, so that its descriptor is never reused under the reader. */
void closeListener (int& fd, std::thread& reader)
{
    // Joining cannot deadlock with the main thread: the readers post their work there without
    // waiting for it.
    if (fd >= 0)
        ::shutdown (fd, SHUT_RDWR);
    if (reader.joinable())
        reader.join();
    if (fd >= 0)
        ::close (fd);
    fd = -1;
}
} // namespace

void CaptureEngine::closeRegistrationSocket()
{
    closeListener (registrationSocket, registrationThread);
}

void CaptureEngine::closeControlSocket()
{
    closeListener (controlSocket, controlThread);
    controlPort = 0;
}

// Works on its own copy of the descriptor, since registrationSocket belongs to the main thread. It
// leaves when closeListener shuts the socket down or the receive fails.
void CaptureEngine::registrationLoop (int fd)
{
    dispatch::setCurrentThreadName ("com.zelvorin.reg");
    std::vector<uint8_t> buffer (4096);
    static constexpr char name[] = "register_client";   // also inside "unregister_client"
    for (;;)
    {
        sockaddr_in sender {};
        socklen_t length = sizeof (sender);
        const auto n = ::recvfrom (fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*> (&sender), &length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
        {
            // 0: shut down by the engine (an empty datagram is skipped: the socket is still open).
            if (n == 0 && length > 0 && sender.sin_family == AF_INET && sender.sin_port != 0)
                continue;
            return;
        }
        // Everything is read; what cannot be a registration is dropped before anything else.
        if (sender.sin_family != AF_INET || ::memmem (buffer.data(), static_cast<size_t> (n), name, sizeof (name) - 1) == nullptr
            || ! isValidUtf8 (buffer.data(), static_cast<size_t> (n)))
            continue;
        char ip[INET_ADDRSTRLEN] = {};
        ::inet_ntop (AF_INET, &sender.sin_addr, ip, sizeof (ip));
        // The text is copied into the job because the buffer is overwritten by the next receive,
        // possibly before the main thread gets to it.
        onMain ([this, text = std::string (reinterpret_cast<const char*> (buffer.data()), static_cast<size_t> (n)),
                 senderIp = std::string (ip), port = static_cast<int> (ntohs (sender.sin_port))] {
            handleRegistrationDatagram (text, senderIp, port);
        });
    }
}

void CaptureEngine::controlLoop (int fd)
{
    dispatch::setCurrentThreadName ("com.zelvorin.ctrl");
    std::vector<uint8_t> buffer (4096);
    for (;;)
    {
        sockaddr_in sender {};
        socklen_t length = sizeof (sender);
        const auto n = ::recvfrom (fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*> (&sender), &length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
        {
            if (n == 0 && length > 0 && sender.sin_family == AF_INET && sender.sin_port != 0)
                continue;
            return;
        }
        if (sender.sin_family != AF_INET)
            continue;
        // Only the registered client, or before a registration this machine, is heard; the
        // rest is dropped here, so a flood of it never reaches the main queue.
        const uint32_t address = ntohl (sender.sin_addr.s_addr);
        const uint32_t client = controlClientAddress.load();
        if (client != 0 ? address != client : ! isLocalSender (address))
            continue;
        onMain ([this, bytes = std::vector<uint8_t> (buffer.begin(), buffer.begin() + n), address] {
            handleControlDatagram (bytes, address);
        });
    }
}

void CaptureEngine::startControlListener (int port)
{
    // Closed first, so that the same port can be bound again; the old reader has ended by the time
    // the new socket opens. If the bind fails, controlPort stays 0.
    closeControlSocket();
    const int fd = bindUdpSocket (port);
    if (fd < 0)
    {
        onControlMessage ("Control listener failed to bind on port " + std::to_string (port));
        return;
    }
    controlSocket = fd;
    controlPort = port;
    controlThread = std::thread ([this, fd] { controlLoop (fd); });
    onControlMessage ("Control listener on port " + std::to_string (port));
}

// Tries ports upwards until one can be bound, raising announcePort and the beacon's port with each
// step so that the announced port is the one held. When the range is used up it returns with
// registrationSocket at -1, which start and disconnectClient test before they announce anything.
void CaptureEngine::startRegistrationListener (int port)
{
    for (int p = port;; ++p)
    {
        closeRegistrationSocket();
        const int fd = bindUdpSocket (p);
        if (fd >= 0)
        {
            registrationSocket = fd;
            registrationThread = std::thread ([this, fd] { registrationLoop (fd); });
            onControlMessage ("Registration listener on port " + std::to_string (p));
            // The transport outlives the clients: it is opened for the first port held and kept
            // when the listener restarts after a disconnect.
            if (shmTransport == nullptr)
                startShmemTransport (p);
            return;
        }
        if (p + 1 > proto::kAnnouncePortLast)
        {
            onControlMessage ("ERROR: no free announce port in range");
            return;
        }
        announcePort = p + 1;
        beacon.announcePort = static_cast<uint16_t> (announcePort);
        beacon.buildAnnounceJSON();
    }
}

void CaptureEngine::startShmemTransport (int port)
{
    // Kept local until it is open, so shmTransport stays null on failure and the next listener
    // start tries again.
    auto transport = std::make_unique<link::ShmemTransport> (link::ShmemTransport::Build::capture);
    if (! transport->open (port))
    {
        onControlMessage ("ShmemTransport: ❌ failed on port " + std::to_string (port));
        return;
    }
    shmTransport = std::move (transport);
    shmTransport->setCaptureInfo (port, _metricsRef != nullptr ? levelMeterLayoutChannels (_metricsRef) : 0);
    beacon.shmemActive = true;
    beacon.buildAnnounceJSON();
    beacon.writeBeaconFile();
    onControlMessage ("ShmemTransport: ✅ active on port " + std::to_string (port));
    startShmemCommandThread();
}

void CaptureEngine::startShmemCommandThread()
{
    // Set before the thread exists; the loop would otherwise find it false and end at once.
    shmCtrlRunning.store (true);
    shmCtrlThread = std::thread ([this] {
        dispatch::setCurrentThreadName ("com.zelvorin.shmctrl");
        shmemCommandLoop();
    });
}

// Polls the transport for commands. After a good one it looks again at once, so a run of commands
// is taken without delay; with nothing to read, or with text that is empty or not UTF-8, it waits
// 10 ms. The text is built up to its first zero byte.
void CaptureEngine::shmemCommandLoop()
{
    char buffer[512];
    while (shmCtrlRunning.load())
    {
        auto* transport = shmTransport.get();
        if (transport == nullptr || ! transport->isActive())
        {
            platform::sleepMilliseconds (50);
            continue;
        }
        if (transport->readCommand (buffer, sizeof (buffer)))
        {
            std::string text (buffer);
            if (! text.empty() && isValidUtf8 (text.data(), text.size()))
            {
                deliverShmemCommand (text);
                continue;
            }
        }
        platform::sleepMilliseconds (10);
    }
}

void CaptureEngine::deliverShmemCommand (const std::string& text)
{
    // Posted so that these commands run on the main thread in turn with those from the control
    // socket, and handleControlMessage needs no lock of its own.
    onMain ([this, text] { handleControlMessage (text); });
}
} // namespace zv::capture
