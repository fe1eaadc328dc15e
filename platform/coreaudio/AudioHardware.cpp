/*
 * Every C hardware call below lands on one process-wide backend: the one given to useBackend, or
 * the simulated one until then. Beside that routing stand two helpers. Notifier runs queued jobs
 * on its own thread in order of due time, and ListenerRegistry keeps the property listeners and
 * delivers changes by posting a job to a Notifier. Listener procedures therefore run on the
 * notifier's thread, after the notify call has queued the job, and with neither class's mutex
 * held, so they may add or remove listeners or post further jobs.
 */
#include "platform/coreaudio/AudioHardware.h"

#include "platform/coreaudio/HardwareBackend.h"
#include "platform/coreaudio/JackHardware.h"

#include <algorithm>
#include <pthread.h>

namespace zv::coreaudio
{
namespace
{
// Null means that no backend has been chosen. The pointer is not owned.
std::atomic<HardwareBackend*> chosenBackend { nullptr };

// The choice is read again at each call, so a switch takes effect at the next hardware call. The
// acquire load pairs with the release store in useBackend: a thread that sees the new pointer also
// sees the backend fully built.
HardwareBackend& backend()
{
    HardwareBackend* b = chosenBackend.load (std::memory_order_acquire);
    return b != nullptr ? *b : simulatedBackend();
}
} // namespace

// Only the address is kept, so the backend must outlive every later hardware call. Objects,
// listeners and procedure IDs are not carried over from the backend used before.
void useBackend (HardwareBackend& b)
{
    chosenBackend.store (&b, std::memory_order_release);
}

// ---------------------------------------------------------------------------------------
// Notifier

Notifier::Notifier() = default;

// Jobs still queued are dropped, but one already running is waited for. The destructor must not
// run on the notifier's own thread, which cannot join itself.
Notifier::~Notifier()
{
    {
        // Setting the flag under the mutex keeps it from falling between run's test of stopping_
        // and its wait, where the wake-up would be lost and the join would hang.
        std::lock_guard<std::mutex> lock (mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

// Repeated or concurrent calls are harmless: the joinable test is made under the mutex, so just
// one thread is created.
void Notifier::start()
{
    std::lock_guard<std::mutex> lock (mutex_);
    if (! thread_.joinable())
        thread_ = std::thread ([this] { run(); });
}

void Notifier::post (std::function<void()> job, std::chrono::steady_clock::duration delay)
{
    start();   // at the first job at the latest: a process sets its signal mask before
    {
        // Taken only after start has returned, because start locks the same mutex.
        std::lock_guard<std::mutex> lock (mutex_);
        jobs_.push_back ({ std::chrono::steady_clock::now() + delay, std::move (job) });
        // The front is the job due first, and the stable sort keeps posting order among equal
        // times. With jobs due at 10 and 30 ms, a new one due at 10 ms goes between them.
        std::stable_sort (jobs_.begin(), jobs_.end(), [] (const Job& a, const Job& b) { return a.due < b.due; });
    }
    wake_.notify_all();
}

// Holds the mutex except while waiting or running a job. After each wait the loop starts over, so
// a spurious wake-up, a newly posted earlier job or a stop request is handled by the same tests.
void Notifier::run()
{
    pthread_setname_np (pthread_self(), "hal.notify");
    std::unique_lock<std::mutex> lock (mutex_);
    while (! stopping_)
    {
        if (jobs_.empty())
        {
            wake_.wait (lock);
            continue;
        }
        if (std::chrono::steady_clock::now() < jobs_.front().due)
        {
            wake_.wait_until (lock, jobs_.front().due);
            continue;
        }
        // The job is moved out and removed before the unlock, since a post made meanwhile can
        // re-sort the queue. Running it unlocked lets the job itself call post.
        auto job = std::move (jobs_.front().work);
        jobs_.pop_front();
        lock.unlock();
        job();
        lock.lock();
    }
}

// ---------------------------------------------------------------------------------------
// Listeners

OSStatus ListenerRegistry::add (AudioObjectID object, AudioObjectPropertySelector selector, AudioObjectPropertyListenerProc proc,
                                void* clientData)
{
    std::lock_guard<std::mutex> lock (mutex_);
    // Duplicates are not filtered: a listener added twice is called twice per change and needs two
    // removals.
    listeners_.push_back ({ object, selector, proc, clientData });
    return kAudioHardwareNoError;
}

OSStatus ListenerRegistry::remove (AudioObjectID object, AudioObjectPropertySelector selector, AudioObjectPropertyListenerProc proc,
                                   void* clientData)
{
    // All four values must match those given to add. The wildcard selector gets no special
    // treatment here, so it removes only a listener that was added with the wildcard.
    std::lock_guard<std::mutex> lock (mutex_);
    const auto it = std::find_if (listeners_.begin(), listeners_.end(), [&] (const Listener& l) {
        return l.object == object && l.selector == selector && l.proc == proc && l.clientData == clientData;
    });
    if (it == listeners_.end())
        return kAudioHardwareIllegalOperationError;
    listeners_.erase (it);
    return kAudioHardwareNoError;
}

size_t ListenerRegistry::count (AudioObjectID object) const
{
    std::lock_guard<std::mutex> lock (mutex_);
    return static_cast<size_t> (std::count_if (listeners_.begin(), listeners_.end(), [object] (const Listener& l) { return l.object == object; }));
}

bool ListenerRegistry::registered (const Listener& l) const
{
    std::lock_guard<std::mutex> lock (mutex_);
    return std::any_of (listeners_.begin(), listeners_.end(), [&l] (const Listener& m) {
        return m.object == l.object && m.selector == l.selector && m.proc == l.proc && m.clientData == l.clientData;
    });
}

// Targets are collected when the job runs, not when notify is called, so a listener added in
// between is called too. The registry must still exist when the job runs, because the job captures
// this.
void ListenerRegistry::notify (AudioObjectID object, AudioObjectPropertySelector selector)
{
    notifier_.post ([this, object, selector] {
        std::vector<Listener> targets;
        {
            std::lock_guard<std::mutex> lock (mutex_);
            for (const auto& l : listeners_)
                if (l.object == object && (l.selector == selector || l.selector == kAudioObjectPropertySelectorWildcard))
                    targets.push_back (l);
        }
        // The address reported has global scope and the main element, whatever address the
        // listener was registered with.
        const AudioObjectPropertyAddress address { selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain };
        // Each target is checked again just before its call, so one removed by an earlier listener
        // in this round is skipped.
        for (const auto& l : targets)
            if (registered (l))
                l.proc (object, 1, &address, l.clientData);
    });
}
} // namespace zv::coreaudio

// ---------------------------------------------------------------------------------------
// The hardware calls.

using zv::coreaudio::backend;

extern "C"
{
// Having a property means that its size can be queried: a size of 0 still counts as present, while
// a null address or any error gives false.
Boolean AudioObjectHasProperty (AudioObjectID objectID, const AudioObjectPropertyAddress* address)
{
    UInt32 size = 0;
    return AudioObjectGetPropertyDataSize (objectID, address, 0, nullptr, &size) == kAudioHardwareNoError;
}

// The qualifier arguments are accepted but ignored, here and in the two data calls below.
OSStatus AudioObjectGetPropertyDataSize (AudioObjectID objectID, const AudioObjectPropertyAddress* address, UInt32, const void*,
                                         UInt32* outDataSize)
{
    if (address == nullptr || outDataSize == nullptr)
        return kAudioHardwareIllegalOperationError;
    return backend().getPropertyDataSize (objectID, *address, *outDataSize);
}

OSStatus AudioObjectGetPropertyData (AudioObjectID objectID, const AudioObjectPropertyAddress* address, UInt32, const void*,
                                     UInt32* ioDataSize, void* outData)
{
    if (address == nullptr || ioDataSize == nullptr || outData == nullptr)
        return kAudioHardwareIllegalOperationError;
    // The size is passed by reference, so the backend can read the caller's capacity and write
    // back the byte count in the same variable.
    return backend().getPropertyData (objectID, *address, *ioDataSize, outData);
}

OSStatus AudioObjectSetPropertyData (AudioObjectID objectID, const AudioObjectPropertyAddress* address, UInt32, const void*,
                                     UInt32 dataSize, const void* data)
{
    if (address == nullptr)
        return kAudioHardwareIllegalOperationError;
    // A null data pointer is not refused here; it reaches the backend together with dataSize.
    return backend().setPropertyData (objectID, *address, dataSize, data);
}

OSStatus AudioObjectAddPropertyListener (AudioObjectID objectID, const AudioObjectPropertyAddress* address,
                                         AudioObjectPropertyListenerProc listener, void* clientData)
{
    if (address == nullptr || listener == nullptr)
        return kAudioHardwareIllegalOperationError;
    return backend().addPropertyListener (objectID, *address, listener, clientData);
}

// Unlike the add call, this passes a null listener on to the backend.
OSStatus AudioObjectRemovePropertyListener (AudioObjectID objectID, const AudioObjectPropertyAddress* address,
                                            AudioObjectPropertyListenerProc listener, void* clientData)
{
    if (address == nullptr)
        return kAudioHardwareIllegalOperationError;
    return backend().removePropertyListener (objectID, *address, listener, clientData);
}

OSStatus AudioDeviceCreateIOProcID (AudioObjectID device, AudioDeviceIOProc proc, void* clientData, AudioDeviceIOProcID* outProcID)
{
    if (proc == nullptr || outProcID == nullptr)
        return kAudioHardwareIllegalOperationError;
    return backend().createIOProcID (device, proc, clientData, *outProcID);
}

OSStatus AudioDeviceDestroyIOProcID (AudioObjectID device, AudioDeviceIOProcID procID)
{
    return backend().destroyIOProcID (device, procID);
}

OSStatus AudioDeviceStart (AudioObjectID device, AudioDeviceIOProcID procID)
{
    return backend().startDevice (device, procID);
}

OSStatus AudioDeviceStop (AudioObjectID device, AudioDeviceIOProcID procID)
{
    return backend().stopDevice (device, procID);
}
}
