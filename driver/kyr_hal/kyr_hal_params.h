// The hardware layer's module values taken from the tunables block.
#pragma once

#include "kyr_hal/kyr_hal_api.h"

// Copy of the block as handed over (antMonitorDur1 0 replaced by its default, see
// kyr_hal_set_params).
extern kyr_hal_params kyr_hal_tunables;
// Values kept apart from the block.
extern ULONG kyr_hal_disable_turbo_g;
extern UCHAR kyr_hal_ant_nice_sig_thr[2];

// Defaults of the block, as the registry table gives them.
extern const kyr_hal_params kyr_hal_params_default;
