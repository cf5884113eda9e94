// A KV3302 and a KV3303 device object for the fuzz bodies of the register chips' hooks: zeroed,
// initialised from their chip descriptions and marked attached, made once per process.
#pragma once

#include <cstdint>
#include <vector>

#include "kyr_hal/regchip/kh_regchip.h"

namespace khfuzz {

struct Chips {
  std::vector<std::uint8_t> mem[2];
  kyr_hal* ah[2];
  Chips() {
    for (int i = 0; i < 2; i++) {
      mem[i].assign(sizeof(kv3302_hal), 0);
      ah[i] = reinterpret_cast<kyr_hal*>(mem[i].data());
      KYR_HAL_PRIV(ah[i])->ah_devid = i == 0 ? KYR_HAL_DEVID_KV3302 : KYR_HAL_DEVID_KV3303;
      kh_regchip_init(ah[i], i == 0 ? &kh_kv3302_desc : &kh_kv3303_desc);
      if (kh_guard* g = kh_guard_of(ah[i])) {
        g->attached = 1;
        g->refCount = 1;
      }
    }
  }
};

}  // namespace khfuzz
