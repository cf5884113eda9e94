// Speed of the management frames: our access point's beacon through the input (target: 100,000
// beacons per second on one core, release build) and the probe-response builder.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "mgmt_fixture.h"
#include "net80211/ieee80211_proto.h"
#include "winvista/mp_wbuf.h"

namespace {

using namespace n80test;

// A radio in station mode, joined to kAp and associated.
struct Joined {
  Radio r;
  Bytes beacon;
  Joined() {
    ResetBridge();
    r.Attach();
    ieee80211_ic* ic = r.ic();
    ieee80211_vap* vap = r.vap();
    for (int i = 0; i < ic->ic_nchans; ++i)
      if (ic->ic_channels[i].chan_ieee == 6 && ic->ic_channels[i].chan_flags == IEEE80211_CHAN_G)
        ic->ic_curchan = ic->ic_bsschan = &ic->ic_channels[i];
    beacon = BeaconFrame(kAp, kAp, 0x0401,
                         Cat({Ssid("kvnet"), Rates({0x82, 0x84, 0x8B, 0x96, 12, 18, 24, 36}), Ds(6),
                              Elem(5, {0, 2, 0, 0}), Elem(7, {'U', 'S', ' ', 1, 11, 20}), Elem(42, {0}),
                              Elem(50, {48, 72, 96, 108}), WmeParam(1)}));
    // As during a scan: the beacon reaches the BSS list.
    fake::SetOnHomeChannel(ic, false);
    Deliver(ic, beacon);
    if (fake::BssEntries(r.sta()).empty()) std::abort();
    r.Passive([&] { ieee80211_sta_join(vap, fake::BssEntries(r.sta())[0]); });
    fake::SetOnHomeChannel(ic, true);
    vap->iv_bss->ni_associd = 1;
    vap->iv_bss->ni_flags |= IEEE80211_NODE_QOS;
    vap->iv_state = IEEE80211_STATE_RUN;
  }
};

void BM_BeaconInput(benchmark::State& state) {
  Joined j;
  ieee80211_ic* ic = j.r.ic();
  wbuf wb{};
  wb.data = j.beacon.data();
  wb.len = static_cast<USHORT>(j.beacon.size());
  wb.rssi = 40;
  ieee80211_node* ap = j.r.vap()->iv_bss;
  j.r.machine().RunAsDpc("rx", [&] {
    for (auto _ : state) {
      // Each beacon a little older: the time stamp changes as on the air.
      ++j.beacon[24];
      ieee80211_recv_mgmt(ap, &wb, IEEE80211_FC0_SUBTYPE_BEACON);
      fake::world().beacon_syncs.clear();
    }
  });
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  (void)ic;
}
BENCHMARK(BM_BeaconInput);

void BM_ProbeResponseBuild(benchmark::State& state) {
  Joined j;
  ieee80211_ic* ic = j.r.ic();
  ieee80211_vap* vap = j.r.vap();
  ic->ic_opmode = IEEE80211_OPMODE_IBSS;
  std::memcpy(ic->ic_country, "US ", 3);
  ieee80211_build_countryie(ic);
  ieee80211_node* peer = nullptr;
  j.r.Passive([&] { peer = ieee80211_tmp_node(vap, kPeer.b.data()); });
  j.r.machine().RunAsDpc("tx", [&] {
    for (auto _ : state) {
      ieee80211_send_proberesp(peer);
      bridge().sent.clear();
    }
  });
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  j.r.Passive([&] { ieee80211_node_release(peer); });
}
BENCHMARK(BM_ProbeResponseBuild);

}  // namespace

BENCHMARK_MAIN();
