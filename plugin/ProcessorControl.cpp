// The client's control messages (control port and shared-memory command ring), the
// acknowledgements, the loudness reset, the history burst and the shared-memory transport.
// Everything here runs on the message thread, except the command thread, which only copies
// commands out of the ring and posts them here.
#include "plugin/ZelvorinAudioProcessor.h"

#include "link/ControlMessages.h"
#include "link/HistoryFragments.h"
#include "link/InterfaceChoice.h"
#include "platform/clock/Clock.h"
#include "platform/log/LogSink.h"
#include "shared/MeterProtocol.h"

#include <cmath>

using zv::link::ControlCommand;

namespace
{
const juce::String frameLine (std::string (40, '='));

// Takes pointer and length, so the text needs no terminator, and decodes it as UTF-8, so a label
// or acknowledgement with characters beyond ASCII survives the conversion.
juce::String textOf (const std::string& s)
{
    return juce::String::fromUTF8 (s.data(), static_cast<int> (s.size()));
}
} // namespace

//==============================================================================
namespace
{
/** The delayed calls of every processor, as one-shot timers owned here: a call that has not
    fired when the framework shuts down is destroyed with its function, where the framework's
    own callAfterDelay would leave it behind for ever. */
class DelayedCalls final : private juce::DeletedAtShutdown
{
public:
    // May be called from any thread: the list is created on first use and filled under the static
    // mutex. A call added from inside a running call also works, because a fired function runs
    // after that lock has been released.
    static void add (int milliseconds, std::function<void()> function)
    {
        const std::lock_guard<std::mutex> lock (mutex);
        if (instance == nullptr)
            instance = new DelayedCalls();
        auto call = std::make_unique<Call> (std::move (function));
        // The timer starts before the call is in the list. If it fires at once on the message
        // thread, take() blocks on the mutex held here and finds the call once it has been added.
        call->startTimer (milliseconds);
        instance->pending.push_back (std::move (call));
    }

private:
    // A timer that fires once: take() stops it and removes it from the list, so there is no second
    // tick even though a juce::Timer repeats by itself.
    struct Call final : juce::Timer
    {
        explicit Call (std::function<void()> f) : function (std::move (f)) {}

        // After take() has returned, this object may already be destroyed, so the function runs
        // from a local copy and no member may be used past that point.
        void timerCallback() override
        {
            // Nothing of this call is touched outside the list's lock: the framework may be
            // destroying the list on another thread right now.
            if (auto f = DelayedCalls::take (this))
                f();
        }

        std::function<void()> function;
    };

    ~DelayedCalls() override
    {
        // The framework shuts down on whatever thread the host unloads the plug-in from. The
        // timers still pending are stopped here, under the list's lock, before they are
        // destroyed: a timer destroyed while it runs could fire on the message thread while
        // its function goes away.
        std::vector<std::unique_ptr<Call>> calls;
        {
            const std::lock_guard<std::mutex> lock (mutex);
            instance = nullptr;
            // The calls move to a local vector declared outside the locked scope. Their functions,
            // and whatever those captured, are therefore destroyed after the mutex is released, so
            // a captured object whose destructor schedules another call cannot deadlock on it.
            calls.swap (pending);
            for (auto& call : calls)
                call->stopTimer();
        }
    }

    /** Takes a call that fired off the list and returns its function; empty if the list is
        already gone (the call is then destroyed with it). The call is gone on return. */
    static std::function<void()> take (Call* call)
    {
        // Declared before the lock, so it is destroyed after it: the Call and its timer go away
        // with the mutex already free. The search below compares addresses only and does not
        // dereference the pointer until it is found in the list.
        std::unique_ptr<Call> gone;
        std::function<void()> function;
        const std::lock_guard<std::mutex> lock (mutex);
        if (instance == nullptr)
            return {};
        auto& list = instance->pending;
        for (auto it = list.begin(); it != list.end(); ++it)
            if (it->get() == call)
            {
                call->stopTimer();
                function = std::move (call->function);
                gone = std::move (*it);
                list.erase (it);
                break;
            }
        return function;
    }

    // Owns the calls that have not fired yet. The mutex guards both this list and the instance
    // pointer; it is static because a late timer may still need it after the list object is gone.
    std::vector<std::unique_ptr<Call>> pending;
    static inline std::mutex mutex;
    static inline DelayedCalls* instance = nullptr;
};
} // namespace

// The delayed function keeps its own copy of the life token, so the token can still be asked when
// the processor is gone. The token's mutex is held for the whole call, which keeps the alive flag
// from changing under it. The mutex is not recursive, so the call itself must not lock the token
// again.
void ZelvorinAudioProcessor::callAfterDelayWhileAlive (int milliseconds, std::function<void()> call)
{
    auto token = lifeToken;
    DelayedCalls::add (milliseconds, [token, call = std::move (call)]
    {
        const std::lock_guard<std::mutex> lock (token->mutex);
        if (token->alive)
            call();
    });
}

//==============================================================================
void ZelvorinAudioProcessor::writeToDataRing (const uint8_t* data, size_t size) noexcept
{
    // Writing a frame and signalling the reader are separate steps, so a sender can put a run of
    // frames into the ring and wake the reader once for all of them. Without a transport both do
    // nothing.
    if (shmTransport != nullptr)
        shmTransport->writeFrame (data, size);
}

void ZelvorinAudioProcessor::signalDataRing() noexcept
{
    if (shmTransport != nullptr)
        shmTransport->signalData();
}

//==============================================================================
void ZelvorinAudioProcessor::sendAck (const char* json)
{
    sendAck (juce::String::fromUTF8 (json));
}

// Tries both paths independently: the ring while it is active and its acknowledgement semaphore is
// open, the socket while a client is registered with an address. A client reachable both ways gets
// the text twice. Over the socket it goes to the client's port plus the fixed acknowledgement
// offset, not to the port that receives meter data.
void ZelvorinAudioProcessor::sendAck (const juce::String& json)
{
    // Message thread only, so the ring and the socket have one writer.
    jassert (onMessageThread() || messageThreadId.load() == nullptr);
    const auto text = json.toStdString();
    if (shmTransport != nullptr && shmTransport->isActive() && shmTransport->ackSemaphoreOpen())
        shmTransport->pushAck (text);
    if (clientRegistered && clientIP.isNotEmpty())
        meterSocket.sendTo (clientIP.toStdString(), clientPort + zv::proto::kAckPortOffset, text.data(), text.size());
}

// Answers a reset that came through the command ring, and logs the byte count the socket reported.
// A reset from the control port is answered in handleControlMessage, over the socket alone.
void ZelvorinAudioProcessor::sendLoudnessResetAck()
{
    const auto text = zv::link::loudnessResetAck();
    if (clientRegistered && clientIP.isNotEmpty())
    {
        const int port = clientPort + zv::proto::kAckPortOffset;
        const auto sent = meterSocket.sendTo (clientIP.toStdString(), port, text.data(), text.size());
        ZV_LOG ("ACK sent to " + clientIP + ":" + juce::String (port) + " (" + juce::String (static_cast<int> (sent)) + " bytes)");
    }
    if (shmTransport != nullptr)
        shmTransport->pushAck (text);
}

void ZelvorinAudioProcessor::sendHistoTargetAcks()
{
    // The clamps keep a stored value outside the known choices from reaching the client: an index
    // of 9 is reported as 7, a zone of 0 as 1. Index 7 counts as custom only if a custom target
    // has been stored; otherwise the acknowledgement is built with custom false and the -24 set
    // below.
    const int index = juce::jlimit (0, 7, histoTargetIdx.load());
    double lufs = -24.0;
    juce::String label;
    const bool custom = index >= 7 && getCustomTarget (lufs, label);
    sendAck (textOf (zv::link::histoTargetAck (index, custom, lufs, label.toStdString())));
    sendAck (textOf (zv::link::histoZoneAck (juce::jlimit (1, 3, histoZoneLU.load()))));
}

// Brings a new client up to date by sending the current state in the form of ordinary
// acknowledgements. A parameter that does not exist is reported with the fallback given to raw: on
// for loudness and dialogue anchor, off or the first choice for the others. The spectrum switch is
// read from its own flag, as it is not looked up among the parameters.
void ZelvorinAudioProcessor::sendToggleSync()
{
    ZV_LOG ("Sending toggle state sync to new client...");
    auto raw = [this] (const char* id, float missing) {
        auto* value = parameters.getRawParameterValue (id);
        return value != nullptr ? value->load() : missing;
    };
    using namespace zv::link;
    sendAck (textOf (switchAck (ack::loudness, zv::isOn (raw (zv::ParamID::loudnessEnabled, 1.0f)))));
    sendAck (textOf (switchAck (ack::dialogueAnchor, zv::isOn (raw (zv::ParamID::dialogueAnchorEnabled, 1.0f)))));
    sendAck (textOf (modeAck (ack::loudnessGatingMode, zv::choiceIndex (raw (zv::ParamID::loudnessGatingMode, 0.0f), 3))));
    sendAck (textOf (switchAck (ack::timecode, zv::isOn (raw (zv::ParamID::timecodeEnabled, 0.0f)))));
    sendAck (textOf (switchAck (ack::leq, zv::isOn (raw (zv::ParamID::leqEnabled, 0.0f)))));
    sendAck (textOf (modeAck (ack::leqMode, zv::choiceIndex (raw (zv::ParamID::leqMode, 0.0f), 3))));
    sendHistoTargetAcks();
    sendAck (textOf (switchAck (ack::spectrumEnabled, spectrumEnabled.load())));
    ZV_LOG ("Toggle sync sent.");
}

// Label, level and the flag change under one lock, so a reader never pairs the label of one target
// with the level of another.
void ZelvorinAudioProcessor::setCustomTarget (const juce::String& label, double lufs)
{
    const juce::ScopedLock lock (customTargetMutex);
    customTargetLabel = label;
    customTargetLUFS = lufs;
    hasCustomTarget = true;
}

// Leaves both outputs untouched when no custom target has been stored, so callers give them their
// fallback values first.
bool ZelvorinAudioProcessor::getCustomTarget (double& lufs, juce::String& label)
{
    const juce::ScopedLock lock (customTargetMutex);
    if (hasCustomTarget)
    {
        lufs = customTargetLUFS;
        label = customTargetLabel;
    }
    return hasCustomTarget;
}

void ZelvorinAudioProcessor::pinMulticastInterface (const juce::String& address)
{
    // The choice is kept even while the socket is closed. An empty address means automatic
    // selection.
    pinnedNicAddress = address;
    if (address.isEmpty())
        ZV_LOG ("NIC: auto-select");
    else
        ZV_LOG ("NIC pinned to: " + address);
    const auto chosen = zv::link::chooseSystemLocalAddress (pinnedNicAddress.toStdString());
    // The wildcard address names no particular interface, so in that case the socket keeps the
    // interface it has.
    if (multicastSocket.isOpen() && chosen != "0.0.0.0")
        multicastSocket.setMulticastInterface (chosen);
}

//==============================================================================
namespace
{
// Takes the value in the parameter's own units and converts it, because the host is notified with
// a normalised one: index 1 of a three-entry choice parameter becomes 0.5. An unknown id is
// ignored.
void setParameterFromClient (juce::AudioProcessorValueTreeState& tree, const char* id, float plainValue)
{
    if (auto* parameter = tree.getParameter (id))
        parameter->setValueNotifyingHost (parameter->convertTo0to1 (plainValue));
}
} // namespace

// The dashboard's target and zone, from either path: stored, shown, acknowledged.
void ZelvorinAudioProcessor::applyHistoTarget (const zv::link::ControlRequest& request)
{
    using namespace zv::link;
    // Stored before the acknowledgement is built, so the answer below already carries the new
    // label and level. A request for index 7 without a custom target of its own falls back on the
    // one stored earlier, if there is one.
    if (request.customTarget)
        setCustomTarget (textOf (request.label), request.lufs);
    histoTargetIdx = request.value;
    if (onRemoteTargetChanged)
        onRemoteTargetChanged (request.value);
    double lufs = -24.0;
    juce::String label;
    const bool custom = request.value >= 7 && getCustomTarget (lufs, label);
    sendAck (textOf (histoTargetAck (request.value, custom, lufs, label.toStdString())));
}

void ZelvorinAudioProcessor::applyHistoZone (const zv::link::ControlRequest& request)
{
    using namespace zv::link;
    // The callback may be unset, for example while nothing displays the zone; the value is stored
    // and acknowledged all the same.
    histoZoneLU = request.value;
    if (onRemoteZoneChanged)
        onRemoteZoneChanged (request.value);
    sendAck (textOf (histoZoneAck (request.value)));
}

// Carries out one message from the control port. The cases that only set a host parameter go
// through the parameter tree, so the host sees the change as well, and apart from the gating mode
// they send no acknowledgement from here.
void ZelvorinAudioProcessor::handleControlMessage (std::string_view text)
{
    const auto request = zv::link::parseNetworkControl (text);
    using namespace zv::link;

    switch (request.command)
    {
        case ControlCommand::loudnessReset:
            // This only files the request. The acknowledgement below therefore means that the
            // reset was accepted; the measuring state starts again later, when its marker has
            // passed through the FIFO.
            resetLoudnessMeasurements();
            if (clientRegistered && clientIP.isNotEmpty())
            {
                const auto ackText = loudnessResetAck();
                meterSocket.sendTo (clientIP.toStdString(), clientPort + zv::proto::kAckPortOffset, ackText.data(), ackText.size());
            }
            break;

        case ControlCommand::loudnessGatingMode:
            setParameterFromClient (parameters, zv::ParamID::loudnessGatingMode, static_cast<float> (request.value));
            if (clientRegistered && clientIP.isNotEmpty())
            {
                const auto ackText = modeAck (ack::loudnessGatingMode, request.value);
                meterSocket.sendTo (clientIP.toStdString(), clientPort + zv::proto::kAckPortOffset, ackText.data(), ackText.size());
            }
            break;

        case ControlCommand::histoTarget:
            applyHistoTarget (request);
            break;

        case ControlCommand::histoZone:
            applyHistoZone (request);
            break;

        case ControlCommand::loudness:
            setParameterFromClient (parameters, zv::ParamID::loudnessEnabled, request.enabled ? 1.0f : 0.0f);
            break;

        case ControlCommand::dialAnchor:
            setParameterFromClient (parameters, zv::ParamID::dialogueAnchorEnabled, request.enabled ? 1.0f : 0.0f);
            break;

        case ControlCommand::spectrumChannel:
        {
            const int count = getTotalNumInputChannels();
            // The check uses the number as it was read and the current input count: with 6 inputs,
            // 0 to 5 are accepted and 6 is logged and ignored.
            if (request.read >= 0 && request.read < count)
            {
                // The channel is stored before the restart is requested. The capture position
                // belongs to the audio thread, which sets it back to zero at the start of its next
                // block; by then it also sees the new channel, so the capture it begins does not
                // mix samples of two channels.
                spectrumChannel = request.value;
                spectrumCaptureRestart = true;
                sendAck (textOf (spectrumChannelAck (request.value)));
            }
            else
            {
                ZV_LOG ("Invalid channel: " + juce::String (request.read) + " (valid: 0-" + juce::String (count - 1) + ")");
            }
            break;
        }

        case ControlCommand::goniometerPair:
            if (request.valid)
            {
                // The new pair is set first and the waiting points are dropped after it, so points
                // of the old pair do not linger in the trace under the new pair's acknowledgement.
                goniometerPair = request.value;
                discardGoniometerPoints();
                sendAck (textOf (goniometerPairAck (request.value)));
            }
            else
            {
                ZV_LOG ("Invalid goniometer pair: " + juce::String (request.read));
            }
            break;

        case ControlCommand::gonioEnabled:
            goniometerEnabled = request.enabled;
            discardGoniometerPoints();
            sendAck (textOf (switchAck (ack::gonioEnabled, request.enabled)));
            break;

        case ControlCommand::spectrumEnabled:
            spectrumEnabled = request.enabled;
            // The feeder ticks every 20 ms while the spectrum is on and is stopped with it, so a
            // disabled spectrum costs the message thread nothing.
            if (request.enabled)
                spectrumFeeder.startTimer (20);
            else
                spectrumFeeder.stopTimer();
            sendAck (textOf (switchAck (ack::spectrumEnabled, request.enabled)));
            break;

        case ControlCommand::timecode:
            setParameterFromClient (parameters, zv::ParamID::timecodeEnabled, request.enabled ? 1.0f : 0.0f);
            break;

        case ControlCommand::leqMode:
            setParameterFromClient (parameters, zv::ParamID::leqMode, static_cast<float> (request.value));
            break;

        case ControlCommand::leq:
            setParameterFromClient (parameters, zv::ParamID::leqEnabled, request.enabled ? 1.0f : 0.0f);
            break;

        // History and settings requests are served only for the command ring, by
        // dispatchShmemCommand; arriving here they are logged like an unreadable message.
        case ControlCommand::none:
        case ControlCommand::historyRequest:
        case ControlCommand::syncSettings:
            ZV_LOG ("Unknown or malformed control message");
            break;
    }
}

// The ring's counterpart to handleControlMessage. It runs on the message thread, posted by
// runCommandThread, with the life token's mutex held throughout, so nothing called from here may
// lock that token again.
void ZelvorinAudioProcessor::dispatchShmemCommand (const juce::String& text)
{
    ZV_LOG ("ShmCtrl: " + text);
    const auto utf8 = text.toStdString();
    const auto request = zv::link::parseShmemCommand (utf8);
    using namespace zv::link;

    switch (request.command)
    {
        case ControlCommand::loudnessReset:
            resetLoudnessMeasurements();
            sendLoudnessResetAck();
            break;

        case ControlCommand::historyRequest:
            sendHistoryBurst();
            break;

        case ControlCommand::loudness:
            setParameterFromClient (parameters, zv::ParamID::loudnessEnabled, request.enabled ? 1.0f : 0.0f);
            break;

        case ControlCommand::dialAnchor:
            setParameterFromClient (parameters, zv::ParamID::dialogueAnchorEnabled, request.enabled ? 1.0f : 0.0f);
            break;

        case ControlCommand::loudnessGatingMode:
            setParameterFromClient (parameters, zv::ParamID::loudnessGatingMode, static_cast<float> (request.value));
            break;

        case ControlCommand::histoTarget:
            applyHistoTarget (request);
            break;

        case ControlCommand::histoZone:
            applyHistoZone (request);
            break;

        case ControlCommand::timecode:
            setParameterFromClient (parameters, zv::ParamID::timecodeEnabled, request.enabled ? 1.0f : 0.0f);
            break;

        case ControlCommand::leqMode:
            setParameterFromClient (parameters, zv::ParamID::leqMode, static_cast<float> (request.value));
            break;

        case ControlCommand::leq:
            setParameterFromClient (parameters, zv::ParamID::leqEnabled, request.enabled ? 1.0f : 0.0f);
            break;

        case ControlCommand::spectrumEnabled:
            spectrumEnabled = request.enabled;
            if (request.enabled)
            {
                spectrumFeeder.startTimer (20);
                // Sends a first set at once instead of leaving the client to wait for the feeder's
                // first tick 20 ms later.
                sendSpectrumPackets();
            }
            else
            {
                spectrumFeeder.stopTimer();
            }
            sendAck (textOf (switchAck (ack::spectrumEnabled, request.enabled)));
            break;

        case ControlCommand::spectrumChannel:
            if (request.valid)
            {
                spectrumChannel = request.value;
                sendAck (textOf (spectrumChannelAck (request.value)));
            }
            break;

        case ControlCommand::gonioEnabled:
            goniometerEnabled = request.enabled;
            discardGoniometerPoints();
            sendAck (textOf (switchAck (ack::gonioEnabled, request.enabled)));
            break;

        case ControlCommand::goniometerPair:
            if (request.valid)
            {
                goniometerPair = request.value;
                discardGoniometerPoints();
                sendAck (textOf (goniometerPairAck (request.value)));
            }
            break;

        case ControlCommand::syncSettings:
            sendToggleSync();
            // The settings go out immediately and the history half a second later, so the client
            // knows the switches before the bulk of the data arrives. Scheduling only copies the
            // life token; the lock is taken when the timer fires, so it does not collide with the
            // one held during this command.
            callAfterDelayWhileAlive (500, [this] { sendHistoryBurst(); });
            syncTimer.restart();
            ZV_LOG (juce::String::fromUTF8 ("ShmCtrl: sync_settings — sent toggle sync + scheduled history burst"));
            break;

        case ControlCommand::none:
            ZV_LOG ("ShmCtrl: unhandled: " + text.substring (0, 60));
            break;
    }
}

void ZelvorinAudioProcessor::discardGoniometerPoints() noexcept
{
    // The trace is emptied by taking its points into a local array and dropping them. The array
    // has the trace's full capacity, so it holds whatever is waiting, and it needs no heap memory.
    std::array<zv::GoniometerTrace::Point, zv::GoniometerTrace::capacity> dropped {};
    goniometerPoints.take (dropped.data());
}

//==============================================================================
void ZelvorinAudioProcessor::resetLoudnessMeasurements()
{
    {
        // A rebuild swaps the state to null and back while holding this lock, so null seen here
        // means that there are no meters, not that a swap is under way. The early return then also
        // skips the Leq request and the generation below.
        const juce::ScopedLock lock (meterMutex);
        if (loudnessState.load() == nullptr)
            return;

        // The histories and everything the publisher shows start again now. The measuring
        // state belongs to the audio and loudness threads: they start it again at a marker in
        // the FIFO (and the publisher shows nothing from the old state meanwhile).
        ebuHistory.clear();
        anchorHistory.clear();
        momentaryHistory.clear();

        publishedLoudness = noLoudness;
        momentaryLoudness = noLoudness;
        for (auto& value : integratedLoudness)
            value = noLoudness;
        loudnessRange = 0.0;
        integratedFromHistory = false;
        lastTickTime = -1.0;
        lastPlayedSeconds = 0.0;
        settling.reset();
        transport.postEventTicks = 0;
        ZV_LOG ("Loudness measurements reset");
    }

    // A flag rather than a direct reset, because the Leq meters belong to the audio thread, which
    // takes the request at the start of its next block.
    leqResetRequested = true;
    // A counter instead of a flag, so that requests can be told apart and merged. If it goes from
    // 5 to 7 before the next block, the audio thread queues one marker with generation 7, and
    // handling that one settles both requests.
    loudnessResetRequested.fetch_add (1);
    ZV_LOG ("Dialogue anchor measurements reset");
}

// Restarts the measurement by building a new meter state, under the lock that the publisher's
// histories also use. The generation says which request this answers, so a reset requested
// meanwhile is not mistaken for done.
void ZelvorinAudioProcessor::performLoudnessReset (uint32_t generation)
{
    using namespace zv::loudness;
    {
        const juce::ScopedLock lock (meterMutex);
        // The same limits as in prepareToPlay: no inputs still gives a one-channel meter, and 24
        // inputs give 16.
        const int channels = juce::jlimit (1, 16, getTotalNumInputChannels());
        const double rate = getSampleRate() > 0.0 ? getSampleRate() : 48000.0;
        // The pointer becomes null before the old state is destroyed, so a load during the swap
        // yields null instead of a state that is going away.
        auto* old = loudnessState.exchange (nullptr);
        ebur128Destroy (&old);
        auto* state = ebur128Init (static_cast<unsigned> (channels), static_cast<unsigned long> (rate), ebur128ModeAll);
        // A fresh state knows nothing of the bus layout, so the channel roles must be applied
        // again before any audio is measured. If creation failed, null is stored and
        // resetLoudnessMeasurements returns early from then on, until a state exists again.
        if (state != nullptr)
            applyWideLayoutRoles (state, channels);
        loudnessState = state;

        threadShortTermLoudness = noLoudness;
        lastMeasuredPosition = -1.0;
        lastMeasuredDuration = 0.0;

        if (dialogueAnchorMeter != nullptr)
            dialogueAnchorMeter->reset();
        if (dialogueDetector != nullptr)
            dialogueDetector->resetCounters();
    }

    // Later generations stay pending; an earlier one never moves the mark back.
    auto handled = loudnessResetHandled.load();
    // The signed difference keeps the order right when the counter wraps: with 0xFFFFFFFF handled,
    // generation 0 gives a difference of 1 and counts as newer. A failed exchange reloads the
    // handled value, so the comparison is repeated against what another thread has just stored.
    while (static_cast<int32_t> (generation - handled) > 0 && ! loudnessResetHandled.compare_exchange_weak (handled, generation))
    {
    }
}

//==============================================================================
void ZelvorinAudioProcessor::sendHistoryBurst()
{
    // There must be someone to send to: a registered client or an active ring, and a network side
    // that is up.
    if (! networkReady.load() || ! (clientRegistered || shmActive()))
        return;

    const auto now = zv::platform::wallClockMs();
    // Zero means that no burst has been sent yet. The wall clock can be set back; the middle test
    // then lets the burst go out at once instead of blocking it until the clock has caught up.
    if (lastHistoryBurstMs != 0 && now >= lastHistoryBurstMs && now - lastHistoryBurstMs < minHistoryBurstIntervalMs)
    {
        // Bursts are not sent back to back: this one follows when the interval has passed.
        historyRequestPending = true;
        return;
    }

    const bool includeEbu = loudnessEnabledParam == nullptr || zv::isOn (loudnessEnabledParam->load());
    const bool includeAnchor = dialogueAnchorActive.load();
    if (! includeEbu && ! includeAnchor)
        return;
    // Stamped only after the checks above, so a request that finds both measurements switched off
    // does not delay the next one.
    lastHistoryBurstMs = now;

    std::vector<zv::link::HistoryValue> ebu, anchor;
    {
        // The lock covers only the copying. Merging and sending come after it, because the pauses
        // below would otherwise keep the threads that measure waiting for the histories.
        const juce::ScopedLock lock (meterMutex);
        const auto all = std::numeric_limits<double>::max();
        for (const auto& r : ebuHistory.copyRange (0.0, all))
            ebu.push_back ({ r.time, r.loudness });
        for (const auto& r : anchorHistory.copyRange (0.0, all))
            anchor.push_back ({ r.time, r.loudness });
    }

    const auto samples = zv::link::mergeHistories (ebu, anchor, includeEbu, includeAnchor);
    // The identifier is the counter after its increase, cut to 16 bits: a counter that stood at 0
    // gives 1, and one at 65535 wraps to 0. All fragments of a burst carry the same identifier.
    const auto burstId = static_cast<uint16_t> (historyBurstCounter.fetch_add (1) + 1);
    const int fragments = zv::link::historyFragmentCount (samples.size());
    const uint8_t flags = static_cast<uint8_t> ((includeEbu ? zv::link::kHistoryFlagShortTerm : 0)
                                                | (includeAnchor ? zv::link::kHistoryFlagAnchor : 0));

    // The local reader gets a chance to catch up every 32 fragments; a reader that does not
    // (or none at all) is waited for once, not at every pause, so the message thread is
    // held for at most 50 ms per burst.
    bool readerKeepsUp = true;
    std::array<uint8_t, zv::link::kHistoryFragmentMaxSize> bytes {};
    for (int k = 0; k < fragments; ++k)
    {
        const auto size = zv::link::encodeHistoryFragment (burstId, k, samples, flags, bytes.data(), bytes.size());
        // A fragment that could not be encoded ends the burst, but the final signal is still
        // given. The count in the log line is the planned one.
        if (size == 0)
            break;
        // The same encoded bytes go to the socket and to the ring. The history uses the client's
        // data port, without the acknowledgement offset.
        if (clientRegistered && clientIP.isNotEmpty())
            meterSocket.sendTo (clientIP.toStdString(), clientPort, bytes.data(), size);
        if (shmActive())
        {
            shmTransport->writeFrame (bytes.data(), size);
            if (k % 32 == 31)
            {
                shmTransport->signalData();
                auto backlog = [this] {
                    // Number of frames written but not yet read, correct across the wrap because
                    // the slot count must be a power of two. In a ring of 256 slots, write index 4
                    // and read index 250 give (4 - 250) & 255 = 10.
                    return (shmTransport->dataWriteIndex() - shmTransport->dataReadIndex()) & (zv::link::shm::dataSlots - 1);
                };
                for (int wait = 0; readerKeepsUp && wait < 50 && backlog() >= 32; ++wait)
                    zv::platform::sleepMilliseconds (1);
                // Checked once more after the wait, so a reader that caught up in the last
                // millisecond still counts. Once false it stays false, and later pauses signal
                // without waiting.
                readerKeepsUp = readerKeepsUp && backlog() < 32;
            }
        }
    }
    // Wakes the reader for the frames after the last full group: of 70 fragments, 32 and 64 were
    // signalled in the loop and the remaining 6 are announced here.
    if (shmActive())
        shmTransport->signalData();

    ZV_LOG ("History burst sent: id=" + juce::String (burstId) + " fragCount=" + juce::String (fragments)
            + " samples=" + juce::String (static_cast<int> (samples.size())));
}

//==============================================================================
void ZelvorinAudioProcessor::setUpShmemTransport()
{
    const int port = claimedPort;
    shmTransport = std::make_unique<zv::link::ShmemTransport> (zv::link::ShmemTransport::Build::plugin,
                                                               [] (std::string_view line) { zv::log::write (line); });
    if (! shmTransport->open (port))
    {
        ZV_LOG (juce::String::fromUTF8 ("ShmemTransport: ❌ init failed — local IPC unavailable"));
        // A null transport is how the rest of the class knows that there is no ring, so a failed
        // one is not kept. The plug-in goes on with the socket alone.
        shmTransport.reset();
        return;
    }
    ZV_LOG (juce::String::fromUTF8 ("ShmemTransport: ✅ active on port ") + juce::String (port));
    shmTransport->setInfo (getName().toStdString(), port, layoutMode.load(), hostProfile.load());
    startShmemControlThread();
}

void ZelvorinAudioProcessor::startShmemControlThread()
{
    // A second start is ignored: assigning to a std::thread that is still joinable would terminate
    // the process. The transport must exist first, because the thread takes its pointer once, at
    // the start.
    if (shmCtrlThread.joinable() || shmTransport == nullptr)
        return;
    // Raised before the thread is created; otherwise the thread could read false and leave at
    // once.
    shmCtrlRunning = true;
    shmCtrlThread = std::thread ([this] { runCommandThread(); });
}

void ZelvorinAudioProcessor::runCommandThread()
{
    juce::Thread::setCurrentThreadName ("ShmemCommands");
    // The token is copied because posted commands can outlive both this thread and the processor.
    // The plain ring pointer stays valid for the thread's lifetime, since stopShmemTransport joins
    // before it releases the transport.
    auto token = lifeToken;
    auto* ring = shmTransport.get();
    std::string text;

    while (shmCtrlRunning.load())
    {
        // An inactive ring does not end the thread; it looks again every 50 ms until it is told to
        // stop.
        if (ring == nullptr || ! ring->isActive())
        {
            zv::platform::sleepMilliseconds (50);
            continue;
        }

        // Up to 200 empty polls of 10 ms, about two seconds, before the outer loop starts over.
        // Any result other than none leaves this loop without sleeping, so waiting commands are
        // taken one after another without a pause.
        for (int poll = 0; poll < 200 && shmCtrlRunning.load() && ring->isActive(); ++poll)
        {
            const auto read = ring->popCommand (text);
            if (read == zv::link::ShmemTransport::CommandRead::none)
            {
                zv::platform::sleepMilliseconds (10);
                continue;
            }
            if (read == zv::link::ShmemTransport::CommandRead::command)
            {
                // Carried out on the message thread, and only while the processor lives.
                auto command = juce::String::fromUTF8 (text.data(), static_cast<int> (text.size()));
                // The command is captured as a copy, because the text buffer is overwritten by the
                // next read, possibly before the message thread gets here. The lock is held for
                // the whole dispatch, and the processor is touched only if it is still alive.
                juce::MessageManager::callAsync ([this, token, command]
                {
                    const std::lock_guard<std::mutex> lock (token->mutex);
                    if (token->alive)
                        dispatchShmemCommand (command);
                });
            }
            break;
        }
    }
}

void ZelvorinAudioProcessor::stopShmemTransport()
{
    // The thread looks at the flag between polls (10 ms apart): it has left the ring before
    // the transport unmaps it.
    shmCtrlRunning = false;
    // The join can take up to about 50 ms if the thread is sleeping on an inactive ring. Commands
    // already posted may still arrive afterwards; sendAck then finds a null transport and uses the
    // socket alone.
    if (shmCtrlThread.joinable())
        shmCtrlThread.join();
    if (shmTransport != nullptr)
        shmTransport->close();
    shmTransport.reset();
}
