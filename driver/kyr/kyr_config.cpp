// The driver core's configuration block and the values derived from it for the hot paths.
#include "kyr/kyr_softc.h"

kyr_config kyr_cfg;
kyr_config_derived kyr_cfg_derived = {0, 8192, 8192, 1, 0};

namespace {
const kyr_config* g_config_block;
}  // namespace

// The registry reader has already kept every key within its bounds.
NTSTATUS kyr_config_load(const kyr_config* config) {
  g_config_block = config;
  kyr_cfg = *config;
  kyr_cfg_derived.aggrProtEnable = config->aggrProtEnable;
  kyr_cfg_derived.aggrProtDuration = config->aggrProtDuration;
  kyr_cfg_derived.aggrProtMax = config->aggrProtMax;
  kyr_cfg_derived.txChainMaskLegacy = config->txChainMaskLegacy;
  kyr_cfg_derived.chipId = config->chipId;
  return STATUS_SUCCESS;
}
