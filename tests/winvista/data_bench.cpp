// The miniport's data path: send completions and receive indications per second, batches of 32,
// with the 802.11 layer and the driver core faked.
#include <benchmark/benchmark.h>
#include <platform/machine.h>

#include <cstring>
#include <memory>

#include "fakes/fakes.h"
#include "host.h"
#include "winvista/mp_main.h"
#include "winvista/mp_recv.h"
#include "winvista/mp_send.h"

namespace {

constexpr int kBatch = 32;

struct Stack {
  // Preemption and tracing are off so that their cost stays out of the measured rates.
  Stack() : machine({.preempt = plat::Preempt::Never, .keep_trace = false}) {
    fake::Reset();
    host.LoadDriver(DriverEntry);
    // The profile must be filled before AddAdapter takes it. 64 buffers leave room for two batches
    // of 32.
    profile.SetDword("*TransmitBuffers", 64);
    profile.SetDword("*ReceiveBuffers", 64);
    ad = &host.AddAdapter(profile);
    ad->Initialize();
    ad->Restart();
    // Read after Initialize, which is when the miniport has given NDIS its context.
    mp = (PMP_ADAPTER)ad->ndis().context();
  }
  ~Stack() {
    ad->Halt();
    host.Unload();
  }
  // Declared first, so it is built before the host and destroyed after it.
  plat::Machine machine;
  kvhost::Host host;
  plat::ndis::Profile profile;
  kvhost::HostAdapter* ad = nullptr;
  PMP_ADAPTER mp = nullptr;
};

std::vector<UCHAR> Frame(size_t length) {
  // The length must be at least 2, since the first two bytes are written unconditionally.
  std::vector<UCHAR> f(length, 0x5A);
  f[0] = 0x08;
  f[1] = 0x01;
  return f;
}

void BM_SendCompletions(benchmark::State& state) {
  Stack s;
  const std::vector<std::vector<UCHAR>> frames(kBatch, Frame(1500));
  // Completes the whole batch from inside the miniport's completion pass, so each iteration ends
  // with no frame outstanding.
  fake::S().onTxComplete = [] { fake::CompleteOutstanding(kBatch, 0); };
  for (auto _ : state) {
    s.ad->SendChain(frames);
    s.host.RunPassive([&] { MpProcessSendCompletions(s.mp); }, true);
    // The fake keeps what was sent; without clearing, both lists would grow with the iteration
    // count.
    fake::S().transmitted.clear();
    fake::S().transmittedBytes.clear();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_SendCompletions);

void BM_ReceiveIndications(benchmark::State& state) {
  Stack s;
  const std::vector<UCHAR> frame = Frame(1500);
  fake::S().onRxProcess = [&] {
    for (int i = 0; i < kBatch; i++) MpIndicateReceive(s.mp, fake::TakeRxBuffer(frame));
  };
  for (auto _ : state) s.host.RunPassive([&] { MpFlushReceiveIndications(s.mp); }, true);
  state.SetItemsProcessed(state.iterations() * kBatch);
  // The hook holds references to the local stack and frame, so it is removed before they go out of
  // scope.
  fake::S().onRxProcess = {};
}
BENCHMARK(BM_ReceiveIndications);

}  // namespace

BENCHMARK_MAIN();
