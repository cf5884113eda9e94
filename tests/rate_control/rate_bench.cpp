// Rate control's cost per frame: one choice, one update, and both with the packet log writing
// their records; and one packet-log writer with logging off and on. Each batch runs in one DPC so the machine's context switch stays out of it.
#include <benchmark/benchmark.h>

#include "rate_fixture.h"

namespace {

constexpr int kBatch = 256;
const std::vector<UCHAR> k11g = {0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24, 0x30, 0x48, 0x60, 0x6C};

void Prepare(ratetest::RateBed& b, bool log) {
  b.sc->state |= KYR_ST_MRRETRY;
  b.Assoc(k11g);
  if (log) b.StartLog();
}

void BM_Choice(benchmark::State& state) {
  ratetest::RateBed b;
  Prepare(b, state.range(0) != 0);
  kyr_softc* sc = b.sc.get();
  for (auto _ : state) {
    b.Dpc([&] {
      for (int i = 0; i < kBatch; i++) {
        kyr_txseries s[4] = {};
        kyr_rate_find_rate(sc, &b.an, 0, 1500, 13, 1, s, nullptr);
        benchmark::DoNotOptimize(s[0].rix);
      }
    });
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_Choice)->ArgName("log")->Arg(0)->Arg(1);

void BM_Update(benchmark::State& state) {
  ratetest::RateBed b;
  Prepare(b, state.range(0) != 0);
  kyr_softc* sc = b.sc.get();
  // A frame at 54 Mb/s whose first series ran out and whose second delivered it.
  kyr_desc ds{};
  ds.ds_us.ts_rate = (UCHAR)(0x0C | KYR_TXRATE_LATER_SERIES);
  ds.ds_us.ts_longretry = 1;
  ds.ds_us.ts_rssi = 30;
  ds.ds_txstatus1 = KYR_MS(1, KYR_TXS1_FINAL_SERIES_M, KYR_TXS1_FINAL_SERIES_S);
  ds.ds_ctl3 = KYR_MS(0x0C, KYR_TXC3_RATE_M(0), KYR_TXC3_RATE_S(0)) | KYR_MS(0x08, KYR_TXC3_RATE_M(1), KYR_TXC3_RATE_S(1));
  ds.ds_ctl2 = KYR_MS(4, KYR_TXC2_TRIES_M(0), KYR_TXC2_TRIES_S(0)) | KYR_MS(3, KYR_TXC2_TRIES_M(1), KYR_TXC2_TRIES_S(1));
  for (auto _ : state) {
    b.Dpc([&] {
      for (int i = 0; i < kBatch; i++) kyr_rate_tx_complete(sc, &b.an, &ds, 1, nullptr, 1, 0);
    });
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_Update)->ArgName("log")->Arg(0)->Arg(1);

// One packet-log writer per frame (a receive record with its frame summary): with logging off it
// costs a test of the enable word, with logging on a reservation under the ring lock and the copy.
void BM_LogWriter(benchmark::State& state) {
  ratetest::RateBed b;
  if (state.range(0) != 0) b.StartLog();
  kyr_softc* sc = b.sc.get();
  kyr_desc ds{};
  ds.ds_rxstatus0 = KYR_MS(60u, KYR_RXS0_DATA_LEN_M, KYR_RXS0_DATA_LEN_S);
  ds.ds_us.rs_datalen = 60;
  UCHAR frame[60] = {0x08, 0x02};
  const kyr_log_rxinfo info{&ds, &ds.ds_us, nullptr};
  for (auto _ : state) {
    b.Dpc([&] {
      for (int i = 0; i < kBatch; i++) kyr_pktlog_rx(sc, &info, frame, 0);
    });
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_LogWriter)->ArgName("log")->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
