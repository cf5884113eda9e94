// Ad hoc peers: beaconing with TSF adoption and merging, probe answers, data with keys, leaving.
#include <gtest/gtest.h>

#include <map>

#include "world/adhoc_peer.h"
#include "world/net.h"
#include "world_fixture.h"

namespace {

using namespace worldtest;
using plat::kMs;
using plat::kSec;

AdhocConfig Peer(std::uint8_t n) {
  AdhocConfig c;
  c.ssid = "party";
  c.addr = MacAddr{{0x02, 0, 0, 0, 0x03, n}};
  c.channel = 3;
  c.atim_window = 10;
  c.ip = 0xc0a80200u + n;
  return c;
}

TEST_F(WorldFixture, AdhocPeersMergeShareBeaconingAndLeave) {
  AdhocPeer a(medium, Peer(1)), b(medium, Peer(2));
  a.radio().SetTsf(50 * 1000 * 1000);  // the older network
  int beacons_b = 0;
  std::map<std::uint64_t, std::pair<int, int>> per_tbtt;  // target beacon time -> {heard, collided}
  medium.AddTap([&](const AirFrame& f) {
    auto v = FrameView::Parse(*f.frame);
    if (!v || !v->IsMgmt(wifi::kBeacon)) return;
    beacons_b += v->a2 == b.config().addr;
    if (f.start < 300 * kMs) return;  // the networks merge in the first interval
    auto& [heard, collided] = per_tbtt[f.tsf / (100 * 1024)];
    ++(f.collided ? collided : heard);
  });
  machine.RunFor(2 * kSec);
  EXPECT_EQ(b.bssid(), a.bssid()) << "the younger peer joins the older network";
  EXPECT_GE(b.counters().tsf_adoptions, 1u);
  const auto ta = a.radio().Tsf(), tb = b.radio().Tsf();
  EXPECT_LT(ta > tb ? ta - tb : tb - ta, 1000u);
  // One beacon per target beacon time, not one per member: at every target beacon time since the
  // merge exactly one member's beacon is heard, unless both members' beacons collided (sent once).
  ASSERT_GE(per_tbtt.size(), 15u);
  EXPECT_EQ(per_tbtt.rbegin()->first - per_tbtt.begin()->first + 1, per_tbtt.size()) << "a target beacon time without a beacon";
  int heard_total = 0;
  for (const auto& [tbtt, n] : per_tbtt) {
    EXPECT_TRUE((n.first == 1 && n.second == 0) || (n.first == 0 && n.second == 2))
        << "at target beacon time " << tbtt << ": " << n.first << " heard, " << n.second << " collided";
    heard_total += n.first;
  }
  EXPECT_GE(heard_total, static_cast<int>(per_tbtt.size()) - 5);
  EXPECT_GT(a.counters().beacons_suppressed + b.counters().beacons_suppressed, 5u);

  // A station's scan finds the IBSS and its ATIM window.
  auto sta = NewStation(kSta1);
  sta->Scan({3});
  machine.RunUntil([&] { return !sta->scanning(); }, kSec);
  ASSERT_EQ(sta->scan_results().size(), 1u);
  EXPECT_TRUE(sta->scan_results()[0].capability & wifi::kCapIbss);
  EXPECT_EQ(sta->scan_results()[0].bssid, a.bssid());

  // Data: a ping from one peer is answered by the other.
  a.SendData(b.config().addr, wifi::kEtherIpv4, net::IcmpEcho(a.config().ip, b.config().ip, 1, 1, Bytes(20, 3)));
  machine.RunFor(50 * kMs);
  EXPECT_EQ(b.counters().echoed, 1u);
  EXPECT_EQ(a.counters().rx_data, 1u);

  b.Leave();
  beacons_b = 0;
  const auto before = b.counters().beacons_sent;
  machine.RunFor(kSec);
  EXPECT_EQ(beacons_b, 0);
  EXPECT_EQ(b.counters().beacons_sent, before);
  EXPECT_GE(a.counters().beacons_sent, 9u);
}

TEST_F(WorldFixture, AdhocPerPeerKeys) {
  AdhocConfig ca = Peer(1), cb = Peer(2);
  ca.bssid = cb.bssid = MacAddr{{0x02, 0xbb, 0, 0, 0, 1}};
  AdhocPeer a(medium, ca), b(medium, cb);
  crypto::Key k;
  k.cipher = crypto::Cipher::Ccmp;
  k.material = Bytes(16, 0x42);
  a.SetPeerKey(b.config().addr, k);
  b.SetPeerKey(a.config().addr, k);
  bool protected_seen = false;
  medium.AddTap([&](const AirFrame& f) {
    auto v = FrameView::Parse(*f.frame);
    if (v && v->IsData()) protected_seen |= v->Protected();
  });
  machine.RunFor(300 * kMs);
  a.SendData(b.config().addr, wifi::kEtherIpv4, net::IcmpEcho(a.config().ip, b.config().ip, 1, 1, Bytes(20, 3)));
  machine.RunFor(50 * kMs);
  EXPECT_TRUE(protected_seen);
  EXPECT_EQ(b.counters().echoed, 1u);
  EXPECT_EQ(a.counters().rx_data, 1u);
  // Keys that differ: nothing gets through.
  k.material[0] ^= 1;
  b.SetPeerKey(a.config().addr, k);
  a.SendData(b.config().addr, wifi::kEtherIpv4, net::IcmpEcho(a.config().ip, b.config().ip, 1, 2, Bytes(20, 3)));
  machine.RunFor(50 * kMs);
  EXPECT_EQ(b.counters().echoed, 1u);
  EXPECT_EQ(b.counters().decrypt_errors, 1u);
}

}  // namespace
