// Receive tasklet frames per second (descriptor decode, checks, node by address, hand-off and the
// buffer's return) and the driver core's Michael MIC in bytes per second.
#include <benchmark/benchmark.h>

#include <vector>

#include "kyr/kyr_keycache.h"
#include "rx_fixture.h"

namespace {

void BM_TaskletFrames(benchmark::State& state) {
  kyrtest::RxBed b;
  b.Init(64);
  b.AddPeer(kyrtest::kApMac);
  const kyrfake::RxFrame f = kyrtest::Rx(kyrtest::FrameFrom(kyrtest::kApMac, 1500));
  for (auto _ : state) {
    for (int i = 0; i < 32; i++) b.rx->Fill(f);
    b.Upcall();
    kyrfake::RxN().delivered.clear();
    b.hal.ClearCalls();
    kyrfake::Calls().clear();
  }
  state.SetItemsProcessed(state.iterations() * 32);
}
BENCHMARK(BM_TaskletFrames);

void BM_Michael(benchmark::State& state) {
  std::vector<UCHAR> data((size_t)state.range(0), 0x5C);
  const UCHAR da[6] = {1, 2, 3, 4, 5, 6}, sa[6] = {7, 8, 9, 10, 11, 12};
  const ULONG key[2] = {0x01234567, 0x89ABCDEF};
  ULONG out[2];
  for (auto _ : state) {
    kyr_michael_mic(data.data(), 0, da, sa, key, (ULONG)data.size(), out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Michael)->Arg(64)->Arg(1500)->Arg(2400);

}  // namespace

BENCHMARK_MAIN();
