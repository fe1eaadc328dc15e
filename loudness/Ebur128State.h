#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

// The BS.1770 / EBU R128 meter state: K-weighting, 400 ms gating blocks every 100 ms and 3 s
// short-term blocks every second (each with the host time at which it starts), integrated
// loudness with a caller-chosen relative gate, loudness range, sample and true peak.
//
// The state has no lock: its owner serialises every call. Every operation reports misuse
// (null state, out-of-range index, non-finite times) through its status or its "no value"
// result and leaves the state as it was. Nothing here throws.
namespace zv::loudness
{
/** Mode bits; a feature is on when all bits of its mask are set. */
enum Ebur128Mode : int
{
    ebur128ModeMomentary = 1,
    ebur128ModeShortTerm = 3,
    ebur128ModeIntegrated = 5,
    ebur128ModeLoudnessRange = 11,
    ebur128ModeSamplePeak = 17,
    ebur128ModeTruePeak = 49,
    ebur128ModeHistogram = 64, ///< accepted and ignored: the state always keeps block queues
    ebur128ModeAll = 63
};

/** Status of the operations that return one. */
enum Ebur128Status : int
{
    ebur128Success = 0,
    ebur128ErrorNoMemory = 1,
    ebur128ErrorInvalidMode = 2,
    ebur128ErrorInvalidChannelIndex = 3,
    ebur128ErrorInvalidArgument = 4
};

/** Channel roles and their weight in the energy sums. */
enum Ebur128ChannelRole : int
{
    ebur128RoleUnused = 0,        ///< not measured
    ebur128RoleLeft = 1,          ///< 1.0
    ebur128RoleRight = 2,         ///< 1.0
    ebur128RoleCentre = 3,        ///< 1.0
    ebur128RoleLeftSurround = 4,  ///< 1.41
    ebur128RoleRightSurround = 5, ///< 1.41
    ebur128RoleDualMono = 6,      ///< 2.0
    ebur128RoleOtherLeft = 7,     ///< 1.0
    ebur128RoleOtherRight = 8,    ///< 1.0
    ebur128RoleSideLeft60 = 9,    ///< 1.41
    ebur128RoleSideRight60 = 10,  ///< 1.41
    ebur128RoleSideLeft90 = 11,   ///< 1.41
    ebur128RoleSideRight90 = 12,  ///< 1.41
    ebur128RoleOther = 13         ///< 13 and above: 1.0
};

/** Role that ebur128Init gives channel `index` of a `channels`-channel state: 4 channels
    L R Ls Rs; 5 channels L R C Ls Rs; 7 channels (7.0) L R C, then side and rear surrounds;
    8 channels (7.1) L R C LFE, then side and rear surrounds; any other count L R C, none,
    Ls, Rs and none from the seventh channel on. */
int ebur128DefaultRole (unsigned channels, unsigned index) noexcept;

/** Weight of a role in the energy sums (0 for "not measured"). */
double ebur128RoleWeight (int role) noexcept;

// Gate factors and the absolute gate.
inline constexpr double ebur128GateG10 = 0.1;                      // -10 LU
inline constexpr double ebur128GateG8 = 0.15848931924611134;       // 10^-0.8, -8 LU
inline constexpr double ebur128GateUngated = 1e-7;                 // keeps every stored block
inline constexpr double ebur128LoudnessRangeGate = 0.01;           // -20 LU
inline constexpr double ebur128AbsoluteGateEnergy = 1.1724653045822981e-7; // -70 LUFS

inline constexpr unsigned ebur128MaxChannels = 64;
inline constexpr unsigned long ebur128MinRate = 16;
inline constexpr unsigned long ebur128MaxRate = 2822400;

/** Loudness of a mean weighted energy: 10 log10(e) - 0.691; minus infinity for e <= 0. */
double ebur128EnergyToLoudness (double energy) noexcept;

/** One queued block: its mean weighted energy and the host time at which it starts (-1 none). */
struct GatingBlockEntry
{
    double energy = 0.0;
    double startTime = -1.0;
};

/** Time-ordered block queue kept in fixed-size chunks, so that appending never moves the
    entries already stored and only allocates (one chunk of 64 KB) once the reserved chunks
    are full. The queue is bounded: at its maximum an append drops the oldest entry and the
    chunks are reused, so that memory stops growing. */
class GatingBlockQueue
{
public:
    static constexpr std::size_t chunkEntries = 4096;

    GatingBlockQueue() = default;
    ~GatingBlockQueue();
    GatingBlockQueue (const GatingBlockQueue&) = delete;
    GatingBlockQueue& operator= (const GatingBlockQueue&) = delete;

    /** Allocates chunks until at least `entries` fit without further allocation. */
    bool reserve (std::size_t entries) noexcept;

    /** Largest number of entries kept; appending to a full queue drops the oldest entry.
        Entries beyond a new, smaller maximum are dropped at once, oldest first. */
    void setMaxEntries (std::uint64_t maxEntries) noexcept;
    std::uint64_t maxEntries() const noexcept { return limit; }

    /** Appends at the tail; false (queue unchanged) when a chunk could not be allocated. */
    bool append (double energy, double startTime) noexcept;

    /** Entries appended since the queue was made (clear() and the bound do not lower it), so
        that the entries appended after some moment are the newest appendedCount() - mark. */
    std::uint64_t appendedCount() const noexcept { return appended; }

    /** Removes the entries whose start time is not -1 and lies in [t0, t1), leaving the newest
        `keepNewest` entries alone; keeps the order. Returns how many went. */
    std::size_t eraseStartingIn (double t0, double t1, std::size_t keepNewest = 0) noexcept;

    /** Removes the oldest entry (the queue must not be empty). */
    void dropOldest() noexcept;

    void clear() noexcept { head = 0; count = 0; }

    std::size_t size() const noexcept { return count; }
    std::size_t capacity() const noexcept { return chunks.size() * chunkEntries - head; }
    std::size_t allocatedChunks() const noexcept { return chunks.size(); }
    const GatingBlockEntry& operator[] (std::size_t i) const noexcept { return slot (i); }

private:
    GatingBlockEntry& slot (std::size_t i) const noexcept
    {
        const std::size_t p = head + i;
        return chunks[p / chunkEntries][p % chunkEntries];
    }
    bool addChunk() noexcept;

    std::vector<GatingBlockEntry*> chunks;
    std::size_t head = 0;  // physical index of the oldest entry inside the first chunk
    std::size_t count = 0;
    std::uint64_t appended = 0;
    std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
};

/** The passes a meter makes over the host timeline, so that measuring a stretch of the
    timeline again replaces what an earlier pass measured there, and nothing else.

    A pass is a run of chunks, each starting on the timeline where the one before ended (within
    a millisecond), with no restart of the measurement in between; a start or a jump of the
    transport begins a new one. The blocks a queue stores while a pass is open belong to it.

    Which earlier blocks a pass replaces: those that lie wholly inside the stretch it has
    measured, [start of the pass, end of what it measured), i.e. the blocks whose start time s
    has pass start <= s and s + block length <= measured end (within half a sample for
    rounding). A pass makes one block per 100 ms step of what it measures, starting at its own
    start, so where it repeats audio an earlier pass measured on the same 100 ms grid, each
    replaced block is replaced by the block of the same start, over the same samples: a pure
    repeat leaves the queue as one pass would have left it. The earlier blocks that straddle
    either edge of the replayed stretch also cover audio outside it, which this pass does not
    measure (it starts with empty filters and stops where the transport leaves); they stay,
    as they stand in the one-pass measurement too. Nothing the current pass stored is ever
    erased, nor anything that starts before the pass or ends after what it measured.

    The bookkeeping costs nothing while no earlier pass measured anything near the current
    one (every first pass): the queues are searched only where the hull of the earlier passes'
    time reaches into the newly measured stretch. */
class TimelinePasses
{
public:
    static constexpr int maxQueues = 2;
    /** Two chunks continue one pass when the second starts this close to the end of the first. */
    static constexpr double continuityTolerance = 0.001;

    /** secondsPerFrame gives the rounding tolerance (half a frame); reachBefore how long
        before its start a pass's blocks may begin (a pass that began without a restart of the
        measurement closes its first blocks over audio from before it). Forgets every pass. */
    void setUp (double secondsPerFrame, double reachBeforeSeconds) noexcept;

    /** Forgets every pass (the queues were emptied). */
    void clear() noexcept;

    /** The next chunk starts at host time t (seconds; -1: not on the timeline, which ends the
        open pass). A t that does not continue the open pass begins a new one; `appended` are
        the attached queues' appendedCount() values now. */
    void chunkStarts (double t, const std::uint64_t* appended, int queues) noexcept;

    /** The chunk just measured was this long (seconds). */
    void chunkMeasured (double seconds) noexcept
    {
        if (passOpen)
            fedEnd += seconds;
    }

    /** The open pass ends (the measurement restarts, so what follows is not continuous). */
    void close() noexcept;

    bool isOpen() const noexcept { return passOpen; }
    double passStart() const noexcept { return start; }
    /** Host time just after the last frame fed to the open pass. */
    double fedUpTo() const noexcept { return fedEnd; }

    /** Removes from `queue` (the q-th attached one, blocks of blockSeconds) the blocks of
        earlier passes that lie wholly inside [passStart(), measuredEnd). Returns how many. */
    std::size_t eraseReplaced (GatingBlockQueue& queue, int q, double blockSeconds, double measuredEnd) noexcept;

private:
    bool passOpen = false;
    double start = -1.0;
    double fedEnd = -1.0;
    double halfFrame = 0.0;
    double reachBefore = 3.0;
    double earlierFirst = std::numeric_limits<double>::infinity();  // hull of the start times of
    double earlierLast = -std::numeric_limits<double>::infinity();  // the earlier passes' blocks
    std::uint64_t marks[maxQueues] {};          // appendedCount() of each queue when the pass began
    double erasedUpTo[maxQueues] {};            // each queue is searched only beyond this
};

/** The true-peak interpolator: a 49-tap Hann-windowed sinc split into `factor` phases.
    Each phase is a short FIR over the last `delay` input frames; a chunk is run channel by
    channel over a contiguous copy of the channel (the last delay - 1 frames of the previous
    chunk in front), with consecutive output frames of a phase in the vector lanes. */
struct TruePeakInterpolator
{
    static constexpr std::size_t chunkFrames = 256;
    static constexpr std::size_t maxGroupPhases = 3;
    static constexpr std::size_t rowPadding = 32; // floats after each row of `work` that a block's input window may read

    struct Phase
    {
        unsigned count = 0;
        unsigned index[49] {};
        double coeff[49] {};
        // The same taps as a dense run over delays first..first + dense.size() - 1.
        unsigned first = 0;
        std::vector<float> dense;
    };

    // Phases that share one pass over the input: each phase's dense taps, padded with zero
    // taps to the group's common run of delays first..first + taps - 1, so that every input
    // vector loaded serves all of them. (A zero tap adds an exact zero: the sums stay those
    // of the phase's own taps, in the same order.)
    struct PhaseGroup
    {
        unsigned phaseCount = 0;
        unsigned first = 0;
        unsigned taps = 0;
        std::vector<float> coeff; // taps values per phase, phase after phase, each repeated 8 times (one vector)
    };

    unsigned factor = 4;
    unsigned taps = 49;
    unsigned channels = 0;
    unsigned delay = 0;
    std::vector<Phase> phases;
    std::vector<PhaseGroup> groups;
    std::vector<unsigned> unitPhaseDelays; // phases that are one tap of exactly 1: the input itself
    std::vector<float> history; // per channel the last delay - 1 input samples, oldest first
    std::vector<float> work;    // per channel a row: delay - 1 history samples, up to chunkFrames input samples, padding

    /** Builds the interpolator for `factor` (2 or 4) and `channels`; false when out of memory. */
    bool init (unsigned factorToUse, unsigned channelCount) noexcept;
    void reset() noexcept;

    /** Largest sum of tap magnitudes over the phases (times a margin for rounding): no
        output can exceed it times the largest input magnitude its taps reach. */
    double gainBound = 1.0;

    /** Runs `frames` interleaved frames through the interpolator; raises peaks[c] to the
        largest magnitude of channel c's oversampled output. A channel's chunk whose outputs
        cannot exceed max(known[c], peaks[c]) is not interpolated (only its history kept),
        so peaks[c] then reaches the largest output only where it exceeds known[c]. With
        samplePeaks, raises samplePeaks[c] to the largest input magnitude of channel c. */
    void process (const float* src, std::size_t frames, double* peaks, const double* known,
                  double* samplePeaks = nullptr) noexcept;

    /** Memory that the caller writes after the next process(): that call asks for it to be
        brought into the cache, a little at a time while it computes, so that the writes do
        not wait for memory afterwards. */
    void prefetchForWriting (const void* begin, std::size_t bytes) noexcept;

private:
    const void* prefetchBegin = nullptr;
    std::size_t prefetchBytes = 0;
};

/** Told of every block the state stores and of every stored block that the history bound
    drops on the way (the capture build keeps its integrated values and range current with
    it instead of rereading the queues). Blocks removed by eraseBlocksInTimeRange or by a
    smaller history limit are not reported. Called on the thread that adds frames. */
class Ebur128BlockSink
{
public:
    virtual ~Ebur128BlockSink() = default;
    virtual void gatingBlockStored (double energy, bool droppedOldest, double droppedEnergy) noexcept = 0;
    virtual void shortTermBlockStored (double energy, bool droppedOldest, double droppedEnergy) noexcept = 0;
};

/** The internal record of a meter state. Fields are public for the owner's reads (peaks). */
struct Ebur128Internal
{
    // Ring of K-weighted energies, interleaved like the input, in 100 ms slots cut into
    // sub-blocks of subBlockFrames. The sub-block being written holds the squares of its
    // frames so far; a completed sub-block holds suffix sums within it (entry i: the energy
    // of frames i..end of the sub-block), and a completed slot keeps per sub-block the energy
    // of the sub-blocks after it (subTail). Any window ending inside a slot then reads as:
    // suffix in its oldest slot's sub-block + that sub-block's tail + whole slots + the
    // running sum of the current slot. Each frame is revisited once, while its sub-block is
    // still in the cache; costs stay proportional to the frames added.
    static constexpr std::uint64_t subBlockFrames = 256;
    std::vector<double> audioData;
    std::vector<double> slotEnergy;      // per slot and channel ([slot * channels + c]): energy of the completed slot
    std::vector<double> slotPartial;     // per channel: energy of the current slot so far
    std::vector<double> subTail;         // per slot, sub-block and channel: energy of the slot's later sub-blocks
    std::vector<double> subTotals;       // per sub-block and channel: energies of the current slot's completed sub-blocks
    std::uint64_t subBlocksPerSlot = 0;
    std::uint64_t audioDataFrames = 0;   // ring length in frames, a multiple of samplesIn100ms
    std::uint64_t audioDataIndex = 0;    // next write position, in samples (frames x channels)
    std::uint64_t neededFrames = 0;      // frames missing until the next 100 ms step
    std::vector<int> channelRoles;
    std::uint64_t samplesIn100ms = 0;
    double filterB[5] {};
    double filterA[5] {};
    std::vector<double> filterState;     // filter memories m0..m4, one run of `channels` values each
    GatingBlockQueue blockQueue;         // 400 ms gating blocks
    GatingBlockQueue shortTermQueue;     // 3 s blocks for the loudness range
    std::uint64_t shortTermFrameCounter = 0;
    std::vector<double> samplePeak, prevSamplePeak, truePeak, prevTruePeak; // linear
    std::unique_ptr<TruePeakInterpolator> interpolator; // null at 192 kHz and above
    std::uint64_t window = 0;            // 400 or 3000 ms
    std::uint64_t history = 0;           // ms of programme the queues keep (history / 100 and / 1000 entries)
    double timeStamp = -1.0;             // host time at the end of the audio measured so far
    double secondsPerFrame = 0.0;
    std::vector<double> rangeScratch;    // work array of the loudness range
    Ebur128BlockSink* blockSink = nullptr; // not owned; null: nobody is told
    TimelinePasses passes;               // the passes over the host timeline (see eraseReplacedBlocks)
};

/** The public head of a meter state. */
struct Ebur128State
{
    int mode = 0;
    unsigned channels = 0;
    unsigned long sampleRate = 0;
    Ebur128Internal* internal = nullptr;
};

/** Seconds of audio whose blocks fit in the queues reserved by ebur128Init. */
inline constexpr double ebur128DefaultReservedSeconds = 2.0 * 3600.0;

/** Seconds of above-gate programme the queues keep at most (24 hours): 864000 gating blocks
    and 86400 short-term blocks, 16 bytes each (about 0.63 MB per hour of programme, 15.2 MB
    at the bound). Past it the oldest blocks are dropped as new ones arrive, so integrated
    loudness and loudness range become those of the last 24 hours of measured programme. */
inline constexpr double ebur128DefaultHistorySeconds = 24.0 * 3600.0;

/** Creates a state; null for 0 or more than 64 channels, a rate outside 16..2822400 Hz, a mode
    without bit 0, or exhausted memory. Reserves queue room for ebur128DefaultReservedSeconds. */
Ebur128State* ebur128Init (unsigned channels, unsigned long sampleRate, int mode) noexcept;

/** Frees the state and sets the pointer to null; a null pointer or state is ignored. */
void ebur128Destroy (Ebur128State** state) noexcept;

/** Reserves queue room for `seconds` of audio above the absolute gate (no audio-path
    allocation until then). */
int ebur128ReserveBlocks (Ebur128State* state, double seconds) noexcept;

/** Bounds the queues to `seconds` of above-gate programme (ebur128DefaultHistorySeconds from
    ebur128Init; at least one block each); blocks beyond it are dropped, oldest first. */
int ebur128SetHistoryLimit (Ebur128State* state, double seconds) noexcept;

/** Measures `frames` interleaved frames (any count). Status 1 when a block entry could not be
    allocated: the rest of the chunk is then not measured and its peaks are not merged. */
int ebur128AddFrames (Ebur128State* state, const float* src, std::size_t frames) noexcept;

/** Filters at most neededFrames frames at the current ring position (step of AddFrames). */
int ebur128FilterFrames (Ebur128State* state, const float* src, std::size_t frames) noexcept;

/** Host time of the first frame of the next chunk, in seconds, or -1 for none. */
int ebur128SetTimeStamp (Ebur128State* state, double seconds) noexcept;

/** Sets the role of one channel. */
int ebur128SetChannel (Ebur128State* state, unsigned channelIndex, int role) noexcept;

/** Loudness of the last 400 ms; minus infinity when silent or without a state. */
double ebur128MomentaryLoudness (const Ebur128State* state) noexcept;

/** Loudness of the last 3 s into `out`; status 2 (out untouched) without a 3 s window. */
int ebur128ShortTermLoudness (const Ebur128State* state, double* out) noexcept;

/** Integrated loudness over the gating queue with relative gate factor F (ebur128GateG10,
    ebur128GateG8, ebur128GateUngated); minus infinity when nothing passes or the mode lacks
    the integrated bits; NaN for a null state or a factor that is not a positive number. */
double ebur128GatedLoudness (const Ebur128State* state, double relativeGateFactor) noexcept;

/** Loudness range in LU into `out`. 0 with out = 0 for a null state; 2 when the mode lacks the
    loudness-range bits; 1 when the work array cannot be allocated. */
int ebur128LoudnessRange (Ebur128State* state, double* out) noexcept;

/** -1, 0 or +1 for a < b, a == b, a > b. */
int ebur128CompareDoubles (const void* a, const void* b) noexcept;

/** Clears the filters and the audio ring; queues, peaks and the time stamp stay. */
int resetStreamingState (Ebur128State* state) noexcept;

/** Removes the queued blocks that start in [t0, t1); blocks without a start time stay. */
int eraseBlocksInTimeRange (Ebur128State* state, double t0, double t1) noexcept;

/** Replaces what earlier passes over the host timeline measured where the current pass has
    measured again: removes the gating and short-term blocks of earlier passes that lie wholly
    inside the stretch the current pass has measured (TimelinePasses gives the rule). The owner
    calls it after each chunk it measured with a time stamp. A pass is a run of chunks whose
    time stamps (ebur128SetTimeStamp) each continue the one before; a chunk stamped -1 and
    resetStreamingState end it. */
int eraseReplacedBlocks (Ebur128State* state) noexcept;

/** Largest true peak (or sample peak, whichever is larger) over all channels, linear. */
double ebur128MaxPeak (const Ebur128State* state) noexcept;
} // namespace zv::loudness
