// Ad hoc peers: beaconing with TSF adoption and merging, probe answers, data with keys, leaving.
#include <gtest/gtest.h>

#include <map>

#include "world/adhoc_peer.h"
#include "world/net.h"
#include "world/wpa.h"
#include "world_fixture.h"

namespace {

using namespace worldtest;
using plat::kMs;
using plat::kSec;

// Puts ad hoc peers on one simulated medium and judges them from outside, through a tap on the
// frames in the air, the peers' counters and a station's scan. The peers come from the function
// below, so they share SSID and channel and differ in the last address byte and in IP. The tests
// alternate between changing a peer and running the machine, and read results after the run.
// Lambdas given to the medium capture test locals by reference, so those locals must outlive each
// later run.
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
  // TSF counts microseconds, so a starts 50 s ahead. It is set before the first run because the
  // higher TSF decides which peer adopts the other's network.
  a.radio().SetTsf(50 * 1000 * 1000);  // the older network
  int beacons_b = 0;
  std::map<std::uint64_t, std::pair<int, int>> per_tbtt;  // target beacon time -> {heard, collided}
  medium.AddTap([&](const AirFrame& f) {
    auto v = FrameView::Parse(*f.frame);
    if (!v || !v->IsMgmt(wifi::kBeacon)) return;
    beacons_b += v->a2 == b.config().addr;
    if (f.start < 300 * kMs) return;  // the networks merge in the first interval
    // 100 * 1024 microseconds is one beacon interval, so the division numbers the intervals: a TSF
    // of 50,300,000 gives 491. A beacon sent a little after its target time still lands in the
    // same entry.
    auto& [heard, collided] = per_tbtt[f.tsf / (100 * 1024)];
    ++(f.collided ? collided : heard);
  });
  machine.RunFor(2 * kSec);
  EXPECT_EQ(b.bssid(), a.bssid()) << "the younger peer joins the older network";
  EXPECT_GE(b.counters().tsf_adoptions, 1u);
  const auto ta = a.radio().Tsf(), tb = b.radio().Tsf();
  // The values are unsigned, so the smaller is subtracted from the larger; the other way round
  // would wrap to a huge number.
  EXPECT_LT(ta > tb ? ta - tb : tb - ta, 1000u);
  // One beacon per target beacon time, not one per member: at every target beacon time since the
  // merge exactly one member's beacon is heard, unless both members' beacons collided (sent once).
  ASSERT_GE(per_tbtt.size(), 15u);
  // The map is sorted and has entries only for intervals with a beacon, so a gap makes the span
  // larger than the size: keys 491 to 506 with none missing are 16 entries.
  EXPECT_EQ(per_tbtt.rbegin()->first - per_tbtt.begin()->first + 1, per_tbtt.size()) << "a target beacon time without a beacon";
  int heard_total = 0;
  for (const auto& [tbtt, n] : per_tbtt) {
    EXPECT_TRUE((n.first == 1 && n.second == 0) || (n.first == 0 && n.second == 2))
        << "at target beacon time " << tbtt << ": " << n.first << " heard, " << n.second << " collided";
    heard_total += n.first;
  }
  // A clean interval adds one and a collided one adds nothing, so this tolerates at most five
  // collisions.
  EXPECT_GE(heard_total, static_cast<int>(per_tbtt.size()) - 5);
  // A peer that hears the other's beacon first drops its own. Which peer does so varies, hence the
  // sum.
  EXPECT_GT(a.counters().beacons_suppressed + b.counters().beacons_suppressed, 5u);

  // A station's scan finds the IBSS and its ATIM window.
  auto sta = NewStation(kSta1);
  sta->Scan({3});
  machine.RunUntil([&] { return !sta->scanning(); }, kSec);
  // Both peers beacon under one BSSID, so the scan must list one network, not two. The assertion
  // also guards the index below.
  ASSERT_EQ(sta->scan_results().size(), 1u);
  EXPECT_TRUE(sta->scan_results()[0].capability & wifi::kCapIbss);
  EXPECT_EQ(sta->scan_results()[0].bssid, a.bssid());

  // Data: a ping from one peer is answered by the other.
  a.SendData(b.config().addr, wifi::kEtherIpv4, net::IcmpEcho(a.config().ip, b.config().ip, 1, 1, Bytes(20, 3)));
  machine.RunFor(50 * kMs);
  EXPECT_EQ(b.counters().echoed, 1u);
  // The one data frame a receives is the echo reply.
  EXPECT_EQ(a.counters().rx_data, 1u);

  b.Leave();
  beacons_b = 0;
  const auto before = b.counters().beacons_sent;
  machine.RunFor(kSec);
  // Silence is checked twice: on the air through the tap and, below, in b's own counter.
  EXPECT_EQ(beacons_b, 0);
  EXPECT_EQ(b.counters().beacons_sent, before);
  EXPECT_GE(a.counters().beacons_sent, 9u);
}

TEST_F(WorldFixture, AdhocBeaconContentChangesAtAnyTime) {
  AdhocPeer a(medium, Peer(1));
  std::vector<FrameView> beacons;
  std::vector<Bytes> frames;
  medium.AddTap([&](const AirFrame& f) {
    auto v = FrameView::Parse(*f.frame);
    if (v && v->IsMgmt(wifi::kBeacon)) frames.push_back(*f.frame);
  });
  machine.RunFor(150 * kMs);
  ASSERT_FALSE(frames.empty());
  // The view refers to bytes owned by frames, so it must not be used after frames is cleared.
  auto last = [&] {
    auto v = FrameView::Parse(frames.back());
    EXPECT_TRUE(v);
    return *v;
  };
  EXPECT_EQ(last().a3, a.bssid());
  const MacAddr other{{0x02, 0, 0, 0, 0x09, 0x09}};
  a.SetBssid(other);
  a.SetSsid("renamed");
  a.SetPrivacy(true);
  a.SetRsn(true);
  // Drops beacons with the old content, so the last frame was sent after the setters ran. The 150
  // ms that follow are longer than one 102.4 ms interval.
  frames.clear();
  machine.RunFor(150 * kMs);
  ASSERT_FALSE(frames.empty());
  const FrameView v = last();
  EXPECT_EQ(v.a3, other);
  EXPECT_EQ(a.bssid(), other);
  const Bytes& f = frames.back();
  // 24 header bytes, 8 of timestamp and 2 of interval put the little-endian capability field at 34
  // and the first element at 36. Bytes 0x12 0x00 read as 0x0012, IBSS plus privacy.
  const std::uint16_t cap = static_cast<std::uint16_t>(f[34] | f[35] << 8);
  EXPECT_EQ(cap, wifi::kCapIbss | wifi::kCapPrivacy);
  auto el = ParseElements(std::span(f).subspan(36));
  ASSERT_TRUE(el);
  const Element* ssid = FindElement(*el, wifi::kEidSsid);
  ASSERT_NE(ssid, nullptr);
  EXPECT_EQ(std::string(ssid->data.begin(), ssid->data.end()), "renamed");
  const Element* rsn = FindElement(*el, wifi::kEidRsn);
  ASSERT_NE(rsn, nullptr);
  // The whole element: id and length in front of its data.
  auto ie = wpa::ParseIe(std::span(rsn->data.data() - 2, rsn->data.size() + 2));
  ASSERT_TRUE(ie);
  EXPECT_EQ(ie->group, crypto::Cipher::Ccmp);
  EXPECT_EQ(ie->pairwise, (std::vector<crypto::Cipher>{crypto::Cipher::Ccmp}));
  EXPECT_EQ(ie->akm, (std::vector<std::uint8_t>{2}));
  // And back.
  a.SetPrivacy(false);
  a.SetRsn(false);
  frames.clear();
  machine.RunFor(150 * kMs);
  ASSERT_FALSE(frames.empty());
  // Reassigning el ends the use of ssid and rsn, which point into its former elements.
  el = ParseElements(std::span(frames.back()).subspan(36));
  ASSERT_TRUE(el);
  EXPECT_EQ(FindElement(*el, wifi::kEidRsn), nullptr);
  EXPECT_EQ(frames.back()[34] & wifi::kCapPrivacy, 0);
}

TEST_F(WorldFixture, ThirtyThreeAdhocPeersInOneWorld) {
  std::vector<std::unique_ptr<AdhocPeer>> peers;
  // Each n gives an address and IP of its own, and unique_ptr keeps a peer in place while the
  // vector grows.
  for (std::uint8_t n = 1; n <= 33; ++n) peers.push_back(std::make_unique<AdhocPeer>(medium, Peer(n)));
  peers[0]->radio().SetTsf(50 * 1000 * 1000);  // the oldest network: everyone merges into it
  std::map<MacAddr, int> heard;
  medium.AddTap([&](const AirFrame& f) {
    auto v = FrameView::Parse(*f.frame);
    if (v && v->IsMgmt(wifi::kBeacon) && !f.collided) heard[v->a2]++;
  });
  machine.RunFor(5 * kSec);
  for (const auto& p : peers) {
    EXPECT_EQ(p->bssid(), peers[0]->bssid());
    EXPECT_GT(p->counters().beacons_sent, 0u);
  }
  // Collided beacons are left out of heard, so only two distinct senders are demanded of the 33.
  EXPECT_GE(heard.size(), 2u);
  // The network answers a probe of its SSID.
  auto sta = NewStation(kSta1);
  sta->Scan({3});
  machine.RunUntil([&] { return !sta->scanning(); }, kSec);
  ASSERT_EQ(sta->scan_results().size(), 1u);
  EXPECT_EQ(sta->scan_results()[0].bssid, peers[0]->bssid());
}

TEST_F(WorldFixture, AdhocPerPeerKeys) {
  AdhocConfig ca = Peer(1), cb = Peer(2);
  // With the BSSID given to both, the peers are in one network without a merge.
  ca.bssid = cb.bssid = MacAddr{{0x02, 0xbb, 0, 0, 0, 1}};
  AdhocPeer a(medium, ca), b(medium, cb);
  crypto::Key k;
  k.cipher = crypto::Cipher::Ccmp;
  k.material = Bytes(16, 0x42);
  // Each side files the key under the other's address, and both need the same one for the ping and
  // its reply.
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
  // Only b gets the changed key, with 0x43 for 0x42 in its first byte, so b can't open what a
  // sends. The echo count stays at 1 from the first ping.
  b.SetPeerKey(a.config().addr, k);
  a.SendData(b.config().addr, wifi::kEtherIpv4, net::IcmpEcho(a.config().ip, b.config().ip, 1, 2, Bytes(20, 3)));
  machine.RunFor(50 * kMs);
  EXPECT_EQ(b.counters().echoed, 1u);
  EXPECT_EQ(b.counters().decrypt_errors, 1u);
}

}  // namespace
