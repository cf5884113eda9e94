// The EEPROM block of the device object: what the hardware layer keeps of the adapter's EEPROM,
// with the defaults every chip attach fills in before it reads its own EEPROM contents.
#pragma once

#include "kyr_hal/kyr_hal.h"

#define KYR_HAL_EEPROM_VERSION_DEFAULT 0x4008
// Default capability word: bits 0-2 the 11a, 11b and 11g flags, bit 3 108g off, bit 15 5 GHz
// turbo off.
#define KYR_HAL_EEPROM_CAPS_DEFAULT 0x0a07

struct kyr_hal_eeprom {
  std::uint16_t ee_version;        // 0x4008 from every chip attach
  std::uint16_t ee_regdomain;      // EEPROM regulatory value the chip attach derives
  std::uint16_t ee_turbo5Disable;  // 5 GHz turbo off
  std::uint16_t ee_turbo2Disable;  // 108g off
  std::uint16_t ee_Amode;          // 11a supported
  std::uint16_t ee_Bmode;          // 11b supported
  std::uint16_t ee_Gmode;          // 11g supported
  std::uint16_t ee_calBufFlag;     // 1 when the calibration buffers below are the block's own
  PVOID ee_calBuf[3];              // per-mode calibration buffers; none on these chips
};

// The block's place in the object: right behind the common part (kyr_hal_priv) on KV3301 and
// KV3303, behind KV3302's two register-guard words on KV3302. Chosen by the private device code.
kyr_hal_eeprom* kyr_hal_eeprom_block(kyr_hal* ah);

// Fills the defaults (version already set by the caller); TRUE.
HAL_BOOL kyr_hal_eeprom_set_defaults(kyr_hal* ah, kyr_hal_eeprom* ee);
// Frees the block's own calibration buffers (version above 0x3fff and the flag 1).
void kyr_hal_eeprom_detach(kyr_hal* ah, kyr_hal_eeprom* ee);
