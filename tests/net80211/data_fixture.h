// An attached radio in RUN for the data path: station op mode associated to kBssid (or an IBSS),
// with helpers that build 802.11 data frames and run the entries in the contexts they run in.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fakes/fake_data.h"
#include "fakes/fake_world.h"
#include "net80211/ieee80211_hw.h"
#include "net80211/ieee80211_input.h"
#include "net80211/ieee80211_node.h"
#include "net80211/ieee80211_output.h"
#include "radio_fixture.h"

namespace n80test {

inline const UCHAR kBssid[6] = {0x00, 0x1A, 0x2B, 0x00, 0x00, 0x01};
inline const UCHAR kRemote[6] = {0x00, 0x1A, 0x2B, 0x00, 0x00, 0x99};
inline const UCHAR kGroup[6] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
inline const UCHAR kBcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// An 802.11 data or management frame: header (with addresses by DS bits as given), then LLC/SNAP
// with the ether type, then `body` bytes counting up from `tag`.
struct FrameFields {
  UCHAR fc0 = 0x08;
  UCHAR fc1 = 0x02;
  const UCHAR* a1 = kOwnMac;
  const UCHAR* a2 = kBssid;
  const UCHAR* a3 = kRemote;
  USHORT seq = 0;  // Sequence Control as sent
  int qos = -1;    // QoS control byte (QoS subtype) or -1
  USHORT ether = 0x0800;
  size_t body = 60;
  UCHAR tag = 0;
  bool snap = true;
};

inline std::vector<UCHAR> MakeFrame(const FrameFields& s) {
  std::vector<UCHAR> f(24, 0);
  f[0] = s.fc0;
  f[1] = s.fc1;
  std::memcpy(&f[4], s.a1, 6);
  std::memcpy(&f[10], s.a2, 6);
  std::memcpy(&f[16], s.a3, 6);
  f[22] = (UCHAR)s.seq;
  f[23] = (UCHAR)(s.seq >> 8);
  if ((s.fc1 & 3) == 3) f.insert(f.end(), s.a3, s.a3 + 6);
  if (s.qos >= 0) {
    f[0] |= 0x80;
    f.push_back((UCHAR)s.qos);
    f.push_back(0);
  }
  if (s.snap) {
    const UCHAR snap[8] = {0xAA, 0xAA, 0x03, 0, 0, 0, (UCHAR)(s.ether >> 8), (UCHAR)s.ether};
    f.insert(f.end(), snap, snap + 8);
  }
  for (size_t i = 0; i < s.body; i++) f.push_back((UCHAR)(s.tag + i));
  return f;
}

class DataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(r.Attach(), STATUS_SUCCESS);
    ic = r.ic();
    vap = r.vap();
    sta = r.sta();
    bss = vap->iv_bss;
    std::memcpy(bss->ni_macaddr, kBssid, 6);
    std::memcpy(bss->ni_bssid, kBssid, 6);
    bss->ni_associd = 1;
    vap->iv_state = IEEE80211_STATE_RUN;
    vap->iv_def_txkey = IEEE80211_KEYIX_NONE;
    ic->ic_packet_filter = NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_BROADCAST | NDIS_PACKET_TYPE_ALL_MULTICAST;
  }
  void TearDown() override {
    EXPECT_EQ(fake::data().rx_out, 0) << "every receive buffer is given back";
    EXPECT_EQ(fake::data().split_out, 0);
    EXPECT_EQ(fake::data().own_out, 0);
    EXPECT_EQ(fake::data().send_out, 0);
  }
  // Runs fn as the receive tasklet does, at DISPATCH_LEVEL.
  void Dpc(const std::function<void()>& fn) { r.machine().RunAsDpc("rx", fn); }
  // One frame through ieee80211_input with `node` (the BSS node by default); its result.
  int Input(const std::vector<UCHAR>& frame, ieee80211_node* node = nullptr, LONG rssi = 40) {
    int result = 0;
    Dpc([&] {
      ieee80211_node* ni = ieee80211_ref_node(node != nullptr ? node : bss);
      result = ieee80211_input(ni, fake::RxFrame(frame, rssi));
      ieee80211_node_release(ni);
    });
    return result;
  }
  ULONGLONG Phy(int counter) const { return ic->ic_mode_stats[ic->ic_curmode][counter]; }
  const ieee80211_mac_stats& Mac(bool group = false) const {
    return vap->iv_mac_stats[group ? IEEE80211_MAC_STATS_MCAST : IEEE80211_MAC_STATS_UCAST];
  }

  Radio r;
  ieee80211_ic* ic = nullptr;
  ieee80211_vap* vap = nullptr;
  STA_CONTEXT* sta = nullptr;
  ieee80211_node* bss = nullptr;
};

}  // namespace n80test
