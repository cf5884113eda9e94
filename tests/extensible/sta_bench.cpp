// The station's per-frame and per-decision costs: a beacon of a known BSS into the list (no
// allocation), and ranking a full list of 256 entries.
#include <benchmark/benchmark.h>
#include <platform/faults.h>
#include <platform/machine.h>

#include <cstring>
#include <vector>

#include "extensible/sta_api.h"
#include "extensible/sta_context.h"
#include "fakes/test_layer.h"
#include "kyr/kyr_softc.h"
#include "winvista/mp_wbuf.h"
#include "world/frame.h"

namespace {

// The two bytes end an address that serves as both transmitter and BSSID, so each pair makes its
// own BSS. The SSID element must stay first: 24 bytes of header, 12 of fixed fields and 2 of
// element header put its text at offset 38, where Hear points.
std::vector<UCHAR> Beacon(std::uint8_t a, std::uint8_t b) {
  sim::MacAddr ta{{0x02, 0x00, 0x00, 0x00, a, b}};
  sim::Writer w(sim::MgmtHeader(sim::wifi::kBeacon, sim::MacAddr::Broadcast(), ta, ta));
  w.U64(1).U16(100).U16(sim::wifi::kCapEss);
  w.Elem(sim::wifi::kEidSsid, std::string_view{"kvnet"});
  const std::uint8_t rates[] = {0x82, 0x84, 0x8b, 0x96, 12, 18, 24, 36};
  const std::uint8_t ext[] = {48, 72, 96, 108};
  w.Elem(sim::wifi::kEidRates, rates).Elem(sim::wifi::kEidExtRates, ext);
  const std::uint8_t erp = 0;
  w.Elem(42, std::span(&erp, 1));
  return w.Take();
}

// A station with its radio's rates, inside a PASSIVE context for the whole run.
template <class Body>
void WithStation(Body body) {
  stafake::Reset();
  plat::Machine machine({.preempt = plat::Preempt::Never, .keep_trace = false});
  // Only its address is used, as the handle; the value is never read.
  static int handle;
  kyr_softc core{};
  machine.RunPassive("bench", [&] {
    PSTA_CONTEXT sta = nullptr;
    StaAllocate(&handle, &sta);
    StaInitialize(sta, nullptr, &core);
    sta->Ic.ic_opmode = IEEE80211_OPMODE_STATION;
    sta->Ic.ic_modecaps = (1u << IEEE80211_MODE_11B) | (1u << IEEE80211_MODE_11G) | 1u;
    ieee80211_rateset* rs = &sta->Ic.ic_sup_rates[IEEE80211_MODE_11G];
    const UCHAR g[] = {2, 4, 11, 22, 12, 18, 24, 36, 48, 72, 96, 108};
    // One byte per rate, so the size is also the count, 12.
    rs->rs_nrates = sizeof g;
    std::memcpy(rs->rs_rates, g, sizeof g);
    // The station is halted and freed right after this, so the body must give back any entry it
    // still holds.
    body(sta);
    StaHalt(sta, 0);
    StaFree(sta);
  });
}

// The wbuf lives on this stack and points into the caller's frame without copying it; the list's
// lock is held for writing (TRUE) around the update.
NTSTATUS Hear(PSTA_CONTEXT sta, std::vector<UCHAR>& frame, LONG rssi) {
  wbuf wb;
  std::memset(&wb, 0, sizeof wb);
  wb.begin = wb.data = frame.data();
  wb.len = static_cast<USHORT>(frame.size());
  wb.rssi = rssi;
  PSTA_BSS_ENTRY entry = nullptr;
  LOCK_STATE state;
  NdisAcquireReadWriteLock(&sta->BssList.Lock, TRUE, &state);
  // The body starts after the 24-byte header; 38 and 5 are the place and length of "kvnet" as
  // Beacon lays it out.
  NTSTATUS st = StaAddOrUpdateBssEntry(sta, &wb, frame.data() + 24, static_cast<ULONG>(frame.size() - 24), &entry,
                                       frame.data() + 38, 5);
  NdisReleaseReadWriteLock(&sta->BssList.Lock, &state);
  return st;
}

void BM_KnownBssBeacon(benchmark::State& state) {
  WithStation([&](PSTA_CONTEXT sta) {
    // A full list; the beacon is of the last entry, so the search walks all of it.
    std::vector<std::vector<UCHAR>> frames;
    for (int i = 0; i < 256; ++i) frames.push_back(Beacon(static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)));
    for (auto& f : frames) Hear(sta, f, 30);
    // Read after the list is filled, since adding the 256 entries may allocate; from here on the
    // count must not move.
    const std::uint64_t allocations = plat::faults::Hits("pool.alloc");
    for (auto _ : state) benchmark::DoNotOptimize(Hear(sta, frames.back(), 30));
    if (plat::faults::Hits("pool.alloc") != allocations) state.SkipWithError("a known BSS allocated");
  });
}
BENCHMARK(BM_KnownBssBeacon);

void BM_CandidatesOverAFullList(benchmark::State& state) {
  WithStation([&](PSTA_CONTEXT sta) {
    for (int i = 0; i < 256; ++i) {
      auto f = Beacon(static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i));
      // Signal strengths run from 5 to 44 and repeat every 40 entries: entry 39 gets 44, entry 40
      // gets 5 again.
      Hear(sta, f, 5 + i % 40);
    }
    // Only the last 8 entries match the desired BSSIDs: the walk looks at every entry.
    sta->Config.AcceptAnyBssid = FALSE;
    sta->Config.DesiredBssidCount = 8;
    for (int i = 0; i < 8; ++i) {
      // 248 to 255 are the last address bytes of the final eight beacons above.
      const std::uint8_t mac[6] = {0x02, 0, 0, 0, 0, static_cast<std::uint8_t>(248 + i)};
      std::memcpy(sta->Config.DesiredBssids[i], mac, 6);
    }
    for (auto _ : state) {
      StaBuildCandidateList(sta, FALSE);
      benchmark::DoNotOptimize(sta->CandidateCount);
    }
    // Gives back the entries held by the last list built, before WithStation halts the station;
    // the count is then cleared so that the list names none of them.
    for (ULONG i = 0; i < sta->CandidateCount; ++i) StaReleaseBssEntry(sta->Candidates[i]);
    sta->CandidateCount = 0;
  });
}
BENCHMARK(BM_CandidatesOverAFullList);

}  // namespace

BENCHMARK_MAIN();
