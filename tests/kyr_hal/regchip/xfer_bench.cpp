// Transfers per second through the register chips' transmit and receive hooks: a 1,500-byte
// frame built into a transfer (KV3302's scheduler included), and a tagged transfer of three
// records parsed into descriptors.
#include <benchmark/benchmark.h>
#include <platform/machine.h>

#include <cstring>
#include <vector>

#include "kyr_hal/kyr_desc.h"
#include "pure_chip.h"

namespace {

void BM_TransmitTransfer(benchmark::State& state) {
  plat::Machine machine;
  const std::uint16_t chip = static_cast<std::uint16_t>(state.range(0));
  regchiptest::PureChip c(chip);
  kyr_hal* ah = c.ah;
  const LONG q = ah->ops.SetupTxQueue(ah, KYR_TXQ_DATA, nullptr);
  std::vector<std::uint8_t> frame(1500, 0x5A);
  frame[0] = 0x08;
  kyr_desc ds{};
  ds.ds_vdata = frame.data();
  // The set-up length counts a 4-byte trailer that the buffer does not hold, hence 1,504 for 1,500
  // bytes of frame.
  ah->ops.SetupTxDescShort(ah, &ds, 1504, 0, 20, 255, 0, 0, nullptr);
  ah->ops.FillTxDesc(ah, &ds, 1500, 1, 1, &ds);
  kyr_hal_rate_series series[4] = {{4, 0x0B, 0, 1, 0}};
  ah->ops.SetupTxRateSeries(ah, &ds, &ds, 0, 0, 0, series, 1, 0x2);
  ah->ops.SetTxDP(ah, static_cast<ULONG>(q), &ds);
  ah->ops.StartTxDma(ah, static_cast<ULONG>(q));
  std::vector<std::uint8_t> buf(KH_SPLIT_BUF_LEN);
  for (auto _ : state) {
    // Sending marks the descriptor done, and a done frame is not sent again. Clearing both status
    // words makes the same frame pending once more, so each pass measures a full build and not the
    // early return of an empty queue.
    ds.ds_txstatus0 = ds.ds_txstatus1 = 0;
    USHORT len = 0;
    const UCHAR got = chip == 0x3302 ? kv3302GetTxFrame(ah, buf.data(), &len) : kv3303GetTxFrame(ah, buf.data(), &len);
    benchmark::DoNotOptimize(got);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TransmitTransfer)->Arg(0x3302)->Arg(0x3303);

void BM_ReceiveParse(benchmark::State& state) {
  plat::Machine machine;
  const std::uint16_t chip = static_cast<std::uint16_t>(state.range(0));
  regchiptest::PureChip c(chip);
  kyr_hal* ah = c.ah;
  KYR_HAL_PRIV(ah)->ah_opmode = 1;
  std::vector<std::uint8_t> t;
  const std::uint16_t lens[3] = {1510, 1010, 210};
  for (std::uint16_t L : lens) {
    const std::size_t start = t.size();
    // Records start on 4-byte boundaries: the first pads from 1,510 to 1,512, the second ends at
    // 2,522 and pads to 2,524, the third ends at 2,734 and pads to 2,736. The length list after
    // them keeps the unpadded lengths, low byte first. Six length bytes and two closing bytes
    // bring the transfer to 2,744.
    t.resize(start + L, 0x33);
    t[start + 5] = 0x08;
    while (t.size() % 4) t.push_back(0);
  }
  for (std::uint16_t L : lens) {
    t.push_back(static_cast<std::uint8_t>(L));
    t.push_back(static_cast<std::uint8_t>(L >> 8));
  }
  t.push_back(0x7E);
  t.push_back(0x69);
  std::vector<std::vector<std::uint8_t>> bufs(3, std::vector<std::uint8_t>(3904));
  kyr_desc ds[3] = {};
  for (int i = 0; i < 3; i++) {
    ds[i].ds_vdata = bufs[i].data();
    kyr_hal_setup_rx_desc(ah, &ds[i], 3904, 0);
    ds[i].ds_next = i < 2 ? &ds[i + 1] : nullptr;
  }
  for (auto _ : state) {
    // Each pass points the receive side back at the first descriptor, so all three records find
    // one; the chain ends in null after the third.
    ah->ops.SetRxDP(ah, &ds[0]);
    chip == 0x3302 ? kv3302RecvData(ah, t.data(), static_cast<USHORT>(t.size()))
                   : kv3303RecvData(ah, t.data(), static_cast<USHORT>(t.size()));
    benchmark::DoNotOptimize(ds[2].ds_rxstatus0);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReceiveParse)->Arg(0x3302)->Arg(0x3303);

}  // namespace
