// Speed of beacon matching over the BSS list (target: 50,000 beacons per second with 64 entries
// on one core, release build): the beacon of the last of 64 known transmitters, each refreshing
// its entry and handing it out.
#include <benchmark/benchmark.h>

#include "mgmt_fixture.h"
#include "net80211/ieee80211_scan_entry.h"
#include "winvista/mp_wbuf.h"

namespace {

using namespace n80test;

Bytes BeaconOf(int n) {
  sim::MacAddr a = kAp;
  a.b[4] = static_cast<std::uint8_t>(n);
  const std::string name = "net" + std::to_string(n);
  return BeaconFrame(a, a, 0x0401,
                     Cat({Ssid(name.c_str()), Rates({0x82, 0x84, 0x8B, 0x96, 12, 18, 24, 36}), Ds(6),
                          Elem(5, {0, 2, 0, 0}), Elem(7, {'U', 'S', ' ', 1, 11, 20}), Elem(42, {0}),
                          Elem(50, {48, 72, 96, 108}), WmeParam(1)}));
}

void BM_BeaconMatch64(benchmark::State& state) {
  ResetBridge();
  Radio r;
  r.Attach();
  ieee80211_vap* vap = r.vap();
  int failures = 0;
  r.machine().RunAsDpc("rx", [&] {
    for (int n = 0; n < 64; ++n) {
      Bytes f = BeaconOf(n);
      wbuf* wb = fake::RxFrame(f);
      STA_BSS_ENTRY* e = nullptr;
      if (ieee80211_find_update_matched_scan_entry(vap, wb, &e) != 1 || e == nullptr) ++failures;
      if (e != nullptr) ieee80211_release_scan_entry(e);
      MpWbufRelease(wb);
    }
    Bytes last = BeaconOf(63);
    wbuf* wb = fake::RxFrame(last);
    for (auto _ : state) {
      ++wb->data[24];  // each beacon a little older, as on the air
      STA_BSS_ENTRY* e = nullptr;
      if (ieee80211_find_update_matched_scan_entry(vap, wb, &e) != 1 || e == nullptr) ++failures;
      else ieee80211_release_scan_entry(e);
    }
    MpWbufRelease(wb);
  });
  if (failures != 0) state.SkipWithError("a beacon was not matched");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_BeaconMatch64);

}  // namespace
BENCHMARK_MAIN();
