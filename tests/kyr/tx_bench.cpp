// Frames per second from kyr_tx_send to completion on the fake device object: set-up, one
// descriptor, the chip's status words, the completion pass and the return of the frame buffer.
#include <benchmark/benchmark.h>

#include "kyr/kyr_tx.h"
#include "tx_fixture.h"

namespace {

void BM_SendToCompletion(benchmark::State& state) {
  kyrtest::TxBed b;
  b.Setup(64);
  kyrfake::WriteDescriptorWords(b.hal);
  b.hal.On(&kyr_hal_ops::GetTxIntrQueue, [](kyr_hal*, ULONG*) {});
  const kyrtest::Frame f = kyrtest::DataFrame(kyrtest::kPeerMac, 1400);
  kyr_softc* sc = b.sc.get();
  for (auto _ : state) {
    b.Dpc([&] {
      wbuf* wb = b.MakeWbuf(f);
      kyr_tx_send(wb);
      kyrfake::FinishFrame(b.FirstBufOf(wb)->bf_desc, {});
      kyr_tx_tasklet(sc);
    });
    kyrfake::TxN().completed.clear();
    kyrfake::TxN().rate_completions.clear();
    kyrfake::TxN().log_txctl.clear();
    kyrfake::TxN().log_txctl_hdr.clear();
    kyrfake::TxN().log_txstatus.clear();
    kyrfake::TxN().txdrained.clear();
    b.hal.ClearCalls();
    kyrfake::Calls().clear();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SendToCompletion);

}  // namespace

BENCHMARK_MAIN();
