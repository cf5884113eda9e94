// Fake of the hardware layer's RF-kill answer, for binaries that do not link the hardware layer.
#include "fakes/fake_upper.h"
#include "kyr_hal/kyr_hal.h"

HAL_BOOL kyr_hal_rfkill_asserted(kyr_hal*) {
  usbfake::Record("kyr_hal_rfkill_asserted");
  return usbfake::rfkill_asserted ? 1 : 0;
}
