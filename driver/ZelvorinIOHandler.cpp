/*
 * Carries each mixed output buffer from the device's stream to the audio ring and the chained
 * device, using a privately held copy of the configuration. A cycle first validates the buffer and
 * format, then posts a sync request if rate or channel count moved, and only then writes audio.
 * Polling and ring header updates come after the audio, so new settings take effect from the next
 * block.
 */
#include "driver/ZelvorinIOHandler.h"

#include "driver/ConfigBlock.h"
#include "driver/DeviceChainer.h"
#include "platform/aspl/Stream.h"
#include "shared/ObjectNames.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

void Driver_TouchActiveSentinel()
{
    // /tmp is shared with every user: the file is created private and new, or taken only when
    // it is a plain file of ours with one name; a link, a FIFO or another user's file at the
    // path is left alone (nothing in the system reads the sentinel).
    const std::string path = zv::names::withTestSuffix (zv::names::kSentinelPath);
    // O_EXCL makes creation fail if anything already has this name, and O_NONBLOCK keeps a FIFO
    // from stalling the open.
    int fd = open (path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST)
    {
        // Opened without O_TRUNC, so nothing is emptied until the checks below have passed. They
        // use the descriptor, not the path, so the file checked is the file written.
        fd = open (path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        struct stat info {};
        if (fd >= 0 && (fstat (fd, &info) != 0 || ! S_ISREG (info.st_mode) || info.st_uid != geteuid() || info.st_nlink != 1))
        {
            close (fd);
            DRIVER_LOG ("[ZelvorinDriver] Sentinel: %s is not a plain file of this user — left alone", path.c_str());
            return;
        }
        if (fd >= 0 && ftruncate (fd, 0) != 0)
        {
            close (fd);
            fd = -1;
        }
    }
    if (fd < 0)
    {
        DRIVER_LOG ("[ZelvorinDriver] Sentinel: open failed errno=%d", errno);
        return;
    }
    (void) fchmod (fd, 0600);
    const ssize_t written = write (fd, "1", 1);
    (void) written;
    close (fd);
    DRIVER_LOG ("[ZelvorinDriver] Driver active sentinel touched: %s", path.c_str());
}

void ZelvorinIOHandler::refreshMirror() noexcept
{
    // Read before the copy: if the generation advances in between, the older number is recorded
    // and the next call copies again.
    const uint64_t generation = gLiveGeneration.load (std::memory_order_acquire);
    if (generation == mirrorGeneration_)
        return;
    ConfigMirror fresh;
    if (gLiveMirror.TryLoad (fresh))   // a poll storing right now: keep the last whole copy
    {
        mirror_ = fresh;
        mirrorGeneration_ = generation;
    }
}

void ZelvorinIOHandler::OnWriteMixedOutput (const std::shared_ptr<aspl::Stream>& stream, Float64, Float64, const void* bytes,
                                            UInt32 byteCount)
{
    zv::ring::AudioShmRing* ring = gAudioRing;
    if (byteCount == 0 || bytes == nullptr || ring == nullptr)
        return;

    // The exchange returns false to one caller only, so later cycles skip the file work.
    if (! gSentinelDone.exchange (true, std::memory_order_relaxed))
        Driver_TouchActiveSentinel();

    if (! stream)
        return;
    const AudioStreamBasicDescription format = stream->GetPhysicalFormat();
    const uint32_t channels = format.mChannelsPerFrame;
    if (channels == 0 || channels > zv::ring::kMaxChannels)
        return;
    gSourceChannelCount.store (channels, std::memory_order_relaxed);

    // The fraction is dropped, and a zero or negative rate becomes 48000.
    const uint32_t rate = format.mSampleRate > 0.0 ? static_cast<uint32_t> (format.mSampleRate) : 48000u;

    bool postRequest = false;
    // lastSampleRate starts at 0, so the first valid cycle posts a request; a first channel count
    // alone does not. If both change together, one request covers them.
    if (rate != 0 && rate != lastSampleRate)
    {
        DRIVER_LOG ("[ZelvorinDriver] SR change detected in I/O loop: %u → %u", lastSampleRate, rate);
        lastSampleRate = rate;
        postRequest = true;
    }
    if (channels != lastChannelCount_)
    {
        // The chain reads as many channels as the stream had when it was opened: a new count
        // must reach it (the synchroniser reopens the chain with it).
        if (lastChannelCount_ != 0)
        {
            DRIVER_LOG ("[ZelvorinDriver] Channel count change detected in I/O loop: %u → %u", lastChannelCount_, channels);
            postRequest = true;
        }
        lastChannelCount_ = channels;
    }
    if (postRequest)
        postSyncRequest (rate);

    // Samples are four-byte floats: 4096 bytes of stereo at 8 bytes a frame give 512 frames. A
    // trailing partial frame is ignored.
    const uint64_t bytesPerFrame = 4ull * channels;
    if (bytesPerFrame > byteCount)
        return;
    const uint32_t frames = static_cast<uint32_t> (byteCount / bytesPerFrame);
    // An oversized buffer is dropped whole, not split, although any rate or channel change has
    // already been posted.
    if (frames > zv::ring::kMaxFrames)
        return;

    gIOActive.store (true, std::memory_order_relaxed);

    refreshMirror();
    uint32_t meterChannels = zv::config::effectiveMeterChannels (mirror_.meterChannelCount);
    const auto* source = static_cast<const float*> (bytes);
    Driver_WriteRingBlock (*ring, gRingProducer, source, frames, channels, mirror_.channelMap, meterChannels,
                           Driver_RingRate (*ring));

    if (DeviceChainer* chainer = gChainer)
        chainer->push (source, frames, channels);

    // At 512 frames and 48000 Hz, 256 cycles take about 2.7 seconds, which is roughly how long a
    // configuration change can wait to be noticed.
    if ((++gIOCycleCount & 0xFFu) == 0)
        Driver_PollConfig (rate);

    // The poll may have stored a new configuration, so the mirror is refreshed again before the
    // header's channel count is compared.
    refreshMirror();
    meterChannels = zv::config::effectiveMeterChannels (mirror_.meterChannelCount);
    if (ring->header.channelCount != meterChannels)
        ring->header.channelCount = meterChannels;
    // Updated after the write, because the block above was given the rate the ring held at that
    // time.
    if (Driver_RingRate (*ring) != rate)
        Driver_SetRingRate (*ring, rate);

    if (gIOLogCount.fetch_add (1, std::memory_order_relaxed) < 3)
        DRIVER_LOG ("[ZelvorinDriver] I/O: srcCh=%u meterCh=%u frames=%u sr=%u", channels, meterChannels, frames, rate);
}
