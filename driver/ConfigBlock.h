#pragma once

#include "driver/DriverGlobals.h"

// The driver's side of the configuration block: opening (creating it when missing) at load,
// and the poll that adopts a new generation of the block.

/** Opens "/zelvorin_config", creating a 372-byte block when it does not exist, maps it and
    initialises it when new or when its magic is wrong. A block shorter than the layout is
    refused. Null without a usable block (logged). */
zv::config::DriverConfigShm* Driver_OpenConfigBlock();

/** Unmaps a block the driver mapped. */
void Driver_CloseConfigBlock (zv::config::DriverConfigShm* block);

/** Adopts the block's fields when its generation differs from the live mirror's: the
    staging copy is filled and published whole; a changed chained-device UID posts a
    synchronisation request at the stream's rate (or the given one without a stream). Runs
    on the poll timer and on the I/O thread; when another poll is updating the copies this
    one returns at once instead of waiting. */
void Driver_PollConfig (double rate);
