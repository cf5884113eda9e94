// The receive path under the real 802.11 layer: the tasklet finds nodes in the real node table,
// hands frames to the real receive entries, which indicate them to the miniport (faked) or drop
// them; the network monitor's frames come up raw with the radio's TSF; the packet filter and the
// multicast list set through the 802.11 layer's requests reach the device's receive filter.
#include <gtest/gtest.h>

#include <cstring>

#include "kyr/kyr_recv.h"
#include "layer_fixture.h"
#include "net80211/ieee80211_oids.h"
#include "rx_fixture.h"
#include "world/access_point.h"
#include "world/frame.h"
#include "world/medium.h"

namespace {

using kyrfake::Host;
using kyrfake::RxFrame;
using kyrtest::kApMac;
using kyrtest::kOwnMac;
using kyrtest::kStrangerMac;
using kyrtest::LayerBed;

const UCHAR kBroadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
constexpr ULONG kDevicePromiscuous = 0x20;  // the receive filter's promiscuous bit

// A data frame from the distribution system: to us, from `bssid`, from source `sa`, `n` bytes of body.
std::vector<UCHAR> FromDs(const UCHAR* to, const UCHAR* bssid, size_t n = 40) {
  std::vector<UCHAR> f(24 + n);
  f[0] = 0x08;
  f[1] = 0x02;
  std::memcpy(&f[4], to, 6);
  std::memcpy(&f[10], bssid, 6);
  std::memcpy(&f[16], bssid, 6);
  for (size_t i = 0; i < n; i++) f[24 + i] = (UCHAR)(0x41 + i);
  return f;
}

RxFrame Rx(std::vector<UCHAR> bytes, ULONG error = 0) {
  RxFrame f;
  f.bytes = std::move(bytes);
  f.error = error;
  return f;
}

TEST(LayerRx, FramesReachTheMiniportThroughTheRealNodeTableAndInput) {
  LayerBed b;
  b.Bring();
  b.Associate(kApMac);
  ieee80211_node* bss = b.vap->iv_bss;
  ASSERT_NE(bss, nullptr);
  ASSERT_NE(bss->ni_kyr, nullptr) << "the core's record of the node the table made";
  const LONG refs = bss->ni_refcnt;

  struct Case {
    const char* name;
    RxFrame frame;
    bool indicated;
  };
  const UCHAR group[6] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
  Case cases[] = {
      {"directed data from the access point", Rx(FromDs(kOwnMac, kApMac)), true},
      {"broadcast data from the access point", Rx(FromDs(kBroadcast, kApMac)), true},
      {"data from a station outside the BSS", Rx(FromDs(kOwnMac, kStrangerMac)), false},
      {"data with a CRC error", Rx(FromDs(kOwnMac, kApMac), KYR_RXS1_CRC_ERR), false},
      {"multicast not on the list", Rx(FromDs(group, kApMac)), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Host().frames.clear();
    ASSERT_EQ(b.Receive(c.frame), STATUS_SUCCESS);
    ASSERT_EQ(Host().frames.size(), c.indicated ? 1u : 0u);
    if (c.indicated) {
      EXPECT_FALSE(Host().frames[0].raw);
      EXPECT_EQ(Host().frames[0].bytes, c.frame.bytes) << "the frame without its FCS";
    }
    EXPECT_EQ(bss->ni_refcnt, refs) << "the lookup's reference is given back";
  }
  kyr_node* an = bss->ni_kyr;
  EXPECT_NE(an->avgrssi, KYR_RSSI_NONE) << "the BSS node's average follows its frames";
}

TEST(LayerRx, BeaconsOfAWorldAccessPointReachItsNodeAndFollowTheSignal) {
  LayerBed b;
  b.Bring();
  sim::Medium medium(*b.machine);
  auto radio = medium.Attach("kyr", sim::MacAddr::From(kOwnMac));
  radio->Tune(6);
  sim::ApConfig cfg;
  sim::AccessPoint ap(medium, cfg);
  b.Associate(cfg.bssid.b.data());
  kyr_node* an = b.vap->iv_bss->ni_kyr;
  const LONG refs = b.vap->iv_bss->ni_refcnt;
  b.rx->Listen(*radio, b.sc);

  auto beacons = [&] {
    int n = 0;
    for (const auto& f : Host().frames) n += !f.bytes.empty() && f.bytes[0] == 0x80;
    return n;
  };
  b.machine->RunFor(2 * plat::kSec);
  ASSERT_GT(beacons(), 10) << "broadcast management frames pass the packet filter";
  const std::uint32_t near = an->avgbrssi;
  ASSERT_NE(near, KYR_RSSI_NONE);
  const int before = beacons();
  medium.SetPathLoss(*radio, ap.radio(), medium.PathLoss(*radio, ap.radio()) + 20);
  b.machine->RunFor(3 * plat::kSec);
  ASSERT_GT(beacons(), before + 10);
  EXPECT_LT(an->avgbrssi + 15 * 128, near) << "20 dB more path loss lowers the average";
  EXPECT_EQ(b.vap->iv_bss->ni_refcnt, refs);
  EXPECT_EQ(b.rx->overruns, 0);
}

TEST(LayerRx, NetworkMonitorFramesComeUpRawWithTheRadiosTsf) {
  LayerBed b;
  b.Bring(IEEE80211_OPMODE_MONITOR);
  sim::Medium medium(*b.machine);
  auto radio = medium.Attach("kyr", sim::MacAddr::From(kOwnMac));
  radio->Tune(6);
  radio->SetTsf(0x0000'0123'4567'0000ull);
  sim::ApConfig cfg;
  sim::AccessPoint ap(medium, cfg);
  std::vector<std::uint64_t> heard;
  radio->AddTap([&](const sim::Bytes&, const sim::RxInfo& info) { heard.push_back(info.tsf); });
  b.rx->Listen(*radio, b.sc);
  b.machine->RunFor(2 * plat::kSec);

  std::vector<std::uint64_t> indicated;
  for (const auto& f : Host().frames) {
    EXPECT_TRUE(f.raw);
    indicated.push_back(f.tsf);
  }
  ASSERT_GT(indicated.size(), 10u);
  EXPECT_EQ(indicated, heard);
}

// The packet filter and multicast list set through the 802.11 layer's requests are what the core
// programs: the multicast hash at the next initialisation, the promiscuous filter at the next state
// change.
TEST(LayerRx, PacketFilterAndMulticastListReachTheDeviceFilter) {
  LayerBed b;
  b.Bring();
  const UCHAR list[12] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01, 0x01, 0x00, 0x5E, 0x7F, 0xFF, 0xFA};
  NTSTATUS st = STATUS_UNSUCCESSFUL;
  b.hal->ClearCalls();
  b.Passive([&] {
    Hw11SetMulticastList(b.ic, list, sizeof list);
    st = kyr_hw_reinit(b.sc);
  });
  ASSERT_EQ(st, STATUS_SUCCESS);
  const kyrfake::HalCall* mc = b.hal->Last("SetMulticastFilter");
  ASSERT_NE(mc, nullptr);
  auto hash = [](const UCHAR* a) {  // eight 6-bit groups of the address as a little-endian number
    std::uint64_t v = 0;
    for (int i = 5; i >= 0; i--) v = v << 8 | a[i];
    unsigned h = 0;
    for (int g = 0; g < 8; g++) h ^= (unsigned)(v >> (6 * g)) & 0x3F;
    return h;
  };
  std::uint64_t want = 0;
  for (int i = 0; i < 2; i++) want |= 1ull << hash(list + 6 * i);
  EXPECT_EQ(mc->args[0] | (mc->args[1] << 32), want) << mc->Text();

  b.hal->ClearCalls();
  b.Passive([&] {
    Hw11SetPacketFilter(b.ic, b.packet_filter | NDIS_PACKET_TYPE_ALL_MULTICAST);
    st = kyr_hw_reinit(b.sc);
  });
  mc = b.hal->Last("SetMulticastFilter");
  ASSERT_NE(mc, nullptr);
  EXPECT_EQ(mc->args[0], 0xFFFFFFFFu);
  EXPECT_EQ(mc->args[1], 0xFFFFFFFFu);

  const ULONG before = b.hal->rxfilter;
  EXPECT_EQ(before & kDevicePromiscuous, 0u);
  b.Passive([&] { Hw11SetPacketFilter(b.ic, b.packet_filter | NDIS_PACKET_TYPE_PROMISCUOUS); });
  b.NewState(IEEE80211_STATE_SCAN);
  EXPECT_NE(b.hal->rxfilter & kDevicePromiscuous, 0u);
}

}  // namespace
