// The EEPROM block: its place in the object, its defaults and its release.
#include "kyr_hal/kyr_hal_eeprom.h"

#include <cstddef>

#include "kyr_hal/regchip/kh_regchip.h"

// Locates the EEPROM block inside the device object by chip type, fills it from the default
// capability word, and at release frees the calibration buffers it owns.
kyr_hal_eeprom* kyr_hal_eeprom_block(kyr_hal* ah) {
  auto* base = reinterpret_cast<UCHAR*>(ah);
  if (kh_is_kv3302(ah)) return reinterpret_cast<kyr_hal_eeprom*>(base + offsetof(kv3302_hal, ee));
  return reinterpret_cast<kyr_hal_eeprom*>(base + sizeof(kyr_hal_priv));
}
static_assert(offsetof(kv3303_hal, ee) == sizeof(kyr_hal_priv));

HAL_BOOL kyr_hal_eeprom_set_defaults(kyr_hal* ah, kyr_hal_eeprom* ee) {
  (void)ah;
  const USHORT caps = KYR_HAL_EEPROM_CAPS_DEFAULT;
  ee->ee_turbo5Disable = (caps >> 15) & 1;
  // Needs ee_version set beforehand: below 0x4000 the result is 1 whatever the word says, while
  // 0x4008 takes bit 3 of 0x0a07, which is 0.
  ee->ee_turbo2Disable = ee->ee_version < 0x4000 ? 1 : (caps >> 3) & 1;
  ee->ee_Amode = caps & 1;
  ee->ee_Bmode = (caps >> 1) & 1;
  ee->ee_Gmode = (caps >> 2) & 1;
  ee->ee_calBufFlag = 0;
  for (PVOID& buf : ee->ee_calBuf) buf = nullptr;
  return TRUE;
}

void kyr_hal_eeprom_detach(kyr_hal* ah, kyr_hal_eeprom* ee) {
  (void)ah;
  if (ee == nullptr || ee->ee_version <= 0x3fff || ee->ee_calBufFlag != 1) return;
  for (PVOID& buf : ee->ee_calBuf) {
    if (buf != nullptr) {
      kyr_hal_free(buf);
      // Clearing the pointer keeps a second detach from freeing it again, since ee_calBufFlag
      // stays 1.
      buf = nullptr;
    }
  }
}
