// Common receive start and stop: the transport's receive pipe.
#include "kyr/kyr_usb_calls.h"
#include "kyr_hal/kyr_hal.h"

NTSTATUS kyr_hal_start_receive(kyr_hal* ah) { return kyrusb_start_rx(ah->ah_sc); }

NTSTATUS kyr_hal_stop_receive(kyr_hal* ah) { return kyrusb_stop_rx(ah->ah_sc); }
