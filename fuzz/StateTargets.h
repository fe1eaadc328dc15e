#pragma once

// What the state targets share: a processor's saved state, and whether a restore was refused.
#include "platform/log/LogSink.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <string_view>

namespace zv::fuzz
{
/** What the processor saves now. */
inline juce::MemoryBlock savedState (juce::AudioProcessor& processor)
{
    juce::MemoryBlock block;
    processor.getStateInformation (block);
    return block;
}

/** Whether a state restore was refused while the watch lives: the reader wrote a line that
    begins with its BAIL (a blob key or a value quoted inside another line may hold any text).
    Installs itself as the log's receiver. */
class RefusalWatch
{
public:
    RefusalWatch()
    {
        zv::log::setReceiver ([this] (std::string_view line) {
            if (line.rfind ("setStateInformation: BAIL", 0) == 0)
                refused = true;
        });
    }
    ~RefusalWatch() { zv::log::setReceiver ({}); }

    RefusalWatch (const RefusalWatch&) = delete;
    RefusalWatch& operator= (const RefusalWatch&) = delete;

    bool refused = false;
};
} // namespace zv::fuzz
