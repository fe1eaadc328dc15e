// The bundle's one exported symbol: the factory the audio server calls when it loads it.
#include "driver/DriverFactory.h"

extern "C" __attribute__ ((visibility ("default"))) void* ZelvorinDriverCreate (CFAllocatorRef allocator, CFUUIDRef requestedTypeUUID)
{
    return Driver_Create (allocator, requestedTypeUUID);
}
