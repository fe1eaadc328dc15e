// The "MRH4" history blob reader: a refused blob leaves an empty store, an accepted one holds
// ordered records and writes back to the same bytes.
#include "fuzz/FuzzSupport.h"
#include "loudness/LoudnessHistoryStore.h"

#include <cstring>

using zv::loudness::LoudnessHistoryStore;

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    LoudnessHistoryStore store;
    store.appendToBucket (3.5, -20.0);
    store.flush();

    const bool accepted = store.readBlob (data, size);
    const auto records = store.copyAll();
    if (! accepted)
    {
        ZV_FUZZ_CHECK (records.empty());
        return 0;
    }

    ZV_FUZZ_CHECK (16 + 32 * records.size() <= size);
    for (size_t i = 1; i < records.size(); ++i)
        ZV_FUZZ_CHECK (records[i - 1].time < records[i].time);

    const auto again = store.writeBlob();
    ZV_FUZZ_CHECK (again.getSize() == 16 + 32 * records.size());
    ZV_FUZZ_CHECK (std::memcmp (static_cast<const uint8_t*> (again.getData()) + 16, data + 16, again.getSize() - 16) == 0);

    // Lookups on what was read.
    zv::loudness::LoudnessHistoryRecord r;
    // (Where time + 1 still differs from time: beyond 2^52 a second has no width.)
    if (! records.empty() && records.front().time < 4.0e15)
        ZV_FUZZ_CHECK (store.valueAt (records.front().time, r));
    (void) store.copyRange (0.0, 1.0e9);
    return 0;
}
