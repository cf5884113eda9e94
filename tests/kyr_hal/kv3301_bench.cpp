// Frames per second through the KV3301 transmit hook (scheduler and transfer build) and the
// receive hook (transfer parse into a descriptor).
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "kyr_hal/kv3301/kv3301.h"
#include "kyr_hal/kyr_desc.h"

namespace {

// Times the KV3301 transmit and receive hooks with no device, each on a single descriptor. Both
// benchmarks start from an Object, whose hal is zeroed first and only then given the chip template
// and its queue marks, since the zeroing would wipe them. All other set-up also runs once, before
// the timed loop, so the loop measures little more than the hook itself.
struct Object {
  std::unique_ptr<kv3301_hal> h = std::make_unique<kv3301_hal>();
  kyr_hal* ah;
  Object() {
    std::memset(static_cast<void*>(h.get()), 0, sizeof(kv3301_hal));
    h->priv.ah = kv3301_template;
    ah = &h->priv.ah;
    for (ULONG& q : h->ac_queue) q = KV3301_EDCA_NONE;
    h->edca_queue = KV3301_EDCA_NONE;
    h->cur_chan.channelFlags = KYR_CHAN_2GHZ | KYR_CHAN_OFDM;
  }
};

void GetTxFrame(benchmark::State& state) {
  Object o;
  kyr_hal_txq_info qi{};
  qi.aifs = 2;
  qi.cwmin = 15;
  qi.cwmax = 1023;
  // The queue set-up sends a command; the benchmark's transport fake drops it.
  const LONG q = kv3301SetupTxQueue(o.ah, KYR_TXQ_DATA, &qi);
  const ULONG len = static_cast<ULONG>(state.range(0));
  std::vector<std::uint8_t> frame(len, 0x42);
  frame[0] = 0x08;
  kyr_desc d{};
  d.ds_vdata = frame.data();
  // The packet length is four more than the buffer holds: for 1500 it is 1504 here and 1500 in the
  // fill below.
  kv3301SetupTxDescShort(o.ah, &d, len + 4, 0, 20, 255, 0, 0, nullptr);
  kyr_hal_fill_tx_desc(o.ah, &d, len, 1, 1, &d);
  kyr_hal_rate_series s[4] = {{1, 0x0C, 0, 1, 0}, {}, {}, {}};
  kv3301SetupTxRateSeries(o.ah, &d, &d, 0, 0, 0, s, 4, 0x2);
  kv3301SetTxDP(o.ah, q, &d);
  o.h->q_active[q] = 1;
  std::vector<UCHAR> slot(KV3301_XFER_MAX);
  for (auto _ : state) {
    // Clears the last pass's completion status, so the same descriptor can be sent again.
    d.ds_txstatus0 = d.ds_txstatus1 = 0;
    USHORT n = 0;
    benchmark::DoNotOptimize(kv3301GetTxFrame(o.ah, slot.data(), &n));
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * len);
}
BENCHMARK(GetTxFrame)->Arg(100)->Arg(1500);

void RecvData(benchmark::State& state) {
  Object o;
  const ULONG len = static_cast<ULONG>(state.range(0));
  std::vector<UCHAR> buf(3904);
  kyr_desc d{};
  d.ds_vdata = buf.data();
  kyr_hal_setup_rx_desc(o.ah, &d, 3904, 0);
  // The descriptor links to itself, so the receive list does not run out however many passes are
  // timed.
  d.ds_next = &d;
  kv3301SetRxDP(o.ah, &d);
  // The big-endian length covers the frame and the 64-byte status block: 1500 gives 1564, bytes
  // 0x06 0x1C.
  std::vector<UCHAR> t = {0, 1, static_cast<UCHAR>((len + 64) >> 8), static_cast<UCHAR>(len + 64)};
  t.resize(4 + len, 0x33);
  std::vector<UCHAR> block(64, 0);
  // Word 6 of the block holds the frame length alone, also big-endian: 1500 is 00 00 05 DC.
  block[24] = static_cast<UCHAR>(len >> 24);
  block[25] = static_cast<UCHAR>(len >> 16);
  block[26] = static_cast<UCHAR>(len >> 8);
  block[27] = static_cast<UCHAR>(len);
  block[39] = 60;
  t.insert(t.end(), block.begin(), block.end());
  for (auto _ : state) {
    kv3301RecvData(o.ah, t.data(), static_cast<USHORT>(t.size()));
    benchmark::DoNotOptimize(d.ds_rxstatus1);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * len);
}
BENCHMARK(RecvData)->Arg(100)->Arg(1500);

}  // namespace

BENCHMARK_MAIN();
