// The driver core's configuration block and the values derived from it for the hot paths.
#include "kyr/kyr_softc.h"

kyr_config kyr_cfg;
kyr_config_derived kyr_cfg_derived = {0, 8192, 8192, 1, 0};

namespace {
const kyr_config* g_config_block;

// The registry reader keeps every key within its bounds; a block filled some other way still
// gives the hot paths values they can use.
template <typename T>
T InRange(T v, T lo, T hi, T def) {
  return (v < lo || v > hi) ? def : v;
}
}  // namespace

NTSTATUS kyr_config_load(const kyr_config* config) {
  g_config_block = config;
  kyr_cfg = *config;
  kyr_cfg_derived.aggrProtEnable = InRange<std::uint8_t>(config->aggrProtEnable, 0, 1, 0);
  kyr_cfg_derived.aggrProtDuration = InRange<std::uint32_t>(config->aggrProtDuration, 0, 32767, 8192);
  kyr_cfg_derived.aggrProtMax = InRange<std::uint32_t>(config->aggrProtMax, 0, 65535, 8192);
  kyr_cfg_derived.txChainMaskLegacy = InRange<std::uint8_t>(config->txChainMaskLegacy, 0, 5, 1);
  kyr_cfg_derived.chipId = InRange<std::uint8_t>(config->chipId, 0, 3, 0);
  return STATUS_SUCCESS;
}
