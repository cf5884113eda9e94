// Channel-list builds: the 2.4 GHz list of the US and the full list of a world pair with
// extended channels (every mode a register chip and a dual-band chip offer).
#include <benchmark/benchmark.h>

#include <memory>

#include "kyr_hal/kyr_hal.h"
#include "kyr_hal/kyr_hal_template.h"

namespace {

HAL_BOOL Edges(kyr_hal*, USHORT flags, USHORT* low, USHORT* high) {
  *low = (flags & KYR_CHAN_5GHZ) ? 4900 : 2312;
  *high = (flags & KYR_CHAN_5GHZ) ? 5850 : 2484;
  return TRUE;
}
ULONG AllModes(kyr_hal*) { return 0x1FFFF; }
ULONG NoDfs(kyr_hal*) { return 0; }

void Build(benchmark::State& state, USHORT rd, USHORT cc, ULONG modes, ULONG extended) {
  auto obj = std::make_unique<kyr_hal_priv>();
  *obj = kyr_hal_priv{};
  kyr_hal* ah = &obj->ah;
  *ah = kyr_hal_common_template();
  ah->ops.GetChannelEdges = Edges;
  ah->ops.GetWirelessModes = AllModes;
  ah->ops.DfsAttach = NoDfs;
  ah->ops.EepromRead = nullptr;
  obj->ah_caps.eepromRegDomain = rd;
  obj->ah_caps.capBits = (1u << KYR_HAL_CAPBIT_HALF) | (1u << KYR_HAL_CAPBIT_QUARTER);
  kyr_hal_channel chans[255];
  UCHAR ids[32];
  ULONG n = 0, nids = 0;
  for (auto _ : state) {
    nids = 0;
    for (UCHAR& id : ids) id = 0;
    benchmark::DoNotOptimize(kyr_hal_build_channel_list(ah, chans, 255, &n, ids, 32, &nids, cc, modes, 1, extended));
  }
  state.counters["channels"] = static_cast<double>(n);
}

void UsTwoGigahertz(benchmark::State& state) { Build(state, 0, 840, 0x0C, 0); }
void WorldEveryMode(benchmark::State& state) { Build(state, 0x60, 0, 0x1FFFF, 1); }
BENCHMARK(UsTwoGigahertz);
BENCHMARK(WorldEveryMode);

}  // namespace

BENCHMARK_MAIN();
