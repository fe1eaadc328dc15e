// The announce reader, as a client meets its text: a datagram (bytes up to the first NUL) and
// a beacon file (read as the file reader decodes it: UTF-8, or UTF-16 with a byte-order mark,
// or Windows-1252 when it is no valid UTF-8).
#include "fuzz/FuzzSupport.h"
#include "link/Announce.h"
#include "link/JsonText.h"

#include <juce_core/juce_core.h>

using namespace zv::link;

namespace
{
void check (std::string_view text)
{
    AnnounceInfo info;
    if (parseAnnounceMessage (text, info))
    {
        ZV_FUZZ_CHECK (info.port >= 1 && info.port <= 65535);
        ZV_FUZZ_CHECK (info.device.size() <= text.size() && info.ip.size() <= text.size());
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    // Beacon files larger than this are not read.
    if (size > 4096)
        return 0;

    check (datagramText (data, size));

    // As File::loadFileAsString reads a beacon file: the whole stream through a memory stream.
    juce::MemoryInputStream file (data, size, false);
    check (file.readEntireStreamAsString().toStdString());
    return 0;
}
