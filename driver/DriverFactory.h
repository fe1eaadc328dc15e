#pragma once

#include "platform/aspl/Driver.h"
#include "platform/coreaudio/AudioServerPlugIn.h"

#include <memory>

/** The driver object the audio server talks to; null before the factory ran. */
extern std::shared_ptr<aspl::Driver> gDriver;

/** What ZelvorinDriverCreate does: builds the shared memory, the chainer, the kit's object
    graph, the synchronisation queue and the poll timer, and returns the driver interface
    reference; null for any plug-in type but the audio server's. A second call while the
    audio server holds the driver returns the same driver with one more reference; once the
    server has released its last reference the driver is taken down and a later call builds
    it anew. */
void* Driver_Create (CFAllocatorRef allocator, CFUUIDRef requestedTypeUUID);
