// Beacon queue and beacon timers.
#pragma once

#include <platform/nt.h>

struct kyr_hal;

// The beacon queue's HAL number, or -1.
LONG kyr_beaconq_setup(kyr_hal* ah);
