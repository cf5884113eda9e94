// Frame input steps whose only trace is outside the frame's own fate: a frame from the BSS
// cancelling a pending beacon miss, the probe-request row of the packet filter, the management
// frames' own duplicate slot, the address rule of reassembly, the fast-frame subframe limit and the
// ad hoc data rules (BSSID and peer node).
#include "data_fixture.h"

#include "net80211/ieee80211_proto.h"
#include "kyr/kyr_ieee80211.h"

using namespace n80test;

namespace {

// Checks receive steps whose effect shows in counters, node state or the link rather than in the
// frame itself. Frames built by the two helpers, or field by field for fragments, fast frames and
// ad hoc data, go through Input, whose result is the frame type (0 management, 4 control, 8 data)
// even when the frame is dropped. The tests then read the beacon-miss count, duplicate slots,
// fragment chain, indications or peer nodes. Radio, vap and BSS node are shared within a test, so
// rows either set the state they need again or compare with values taken just before.
const UCHAR kElsewhere[6] = {0x00, 0x1A, 0x2B, 0x00, 0x00, 0x42};
const UCHAR kStranger[6] = {0x00, 0x1A, 0x2B, 0x00, 0x00, 0x77};
const UCHAR kOtherBssid[6] = {0x02, 0x1A, 0x2B, 0x00, 0x00, 0x66};

class InputSteps : public DataTest {
 protected:
  size_t Indicated() const { return fake::data().indications.size(); }
  // A management frame of `subtype` from `from` (BSSID the same) to `to`.
  static std::vector<UCHAR> Mgmt(UCHAR subtype, const UCHAR* from, const UCHAR* to, USHORT seq, bool retry = false) {
    FrameFields s;
    s.fc0 = subtype;
    // 0x08 is the Retry bit, without which an equal Sequence Control is not treated as a
    // duplicate.
    s.fc1 = retry ? 0x08 : 0x00;
    s.a1 = to;
    s.a2 = from;
    s.a3 = from;
    s.seq = seq;
    s.snap = false;
    s.body = 40;
    return MakeFrame(s);
  }
  // In a From-DS frame address 2 is the BSSID and address 3 the source, so `from` names the access
  // point and the stranger is the station behind it.
  static std::vector<UCHAR> Data(const UCHAR* from, USHORT seq, bool retry = false) {
    FrameFields s;
    s.a2 = from;
    s.a3 = kStranger;
    s.seq = seq;
    // Retry is or-ed in to keep the From DS bit that the default fields carry.
    if (retry) s.fc1 |= 0x08;
    return MakeFrame(s);
  }
};

// A pending miss is cancelled when four things hold together: home channel, RUN state, our BSS as
// the sender, and a frame other than a probe request. Each refusing row breaks one of them.
TEST_F(InputSteps, OnlyAFrameFromTheBssInRunCancelsAPendingBeaconMiss) {
  struct Row {
    const char* name;
    std::vector<UCHAR> frame;
    bool home;
    ULONG state;
    bool cancels;
  };
  const Row rows[] = {
      {"data from the AP", Data(kBssid, 0x10), true, IEEE80211_STATE_RUN, true},
      {"beacon of the AP", Mgmt(0x80, kBssid, kBcast, 0x20), true, IEEE80211_STATE_RUN, true},
      {"probe response of the AP", Mgmt(0x50, kBssid, kOwnMac, 0x30), true, IEEE80211_STATE_RUN, true},
      {"probe request from the AP's address", Mgmt(0x40, kBssid, kBcast, 0x40), true, IEEE80211_STATE_RUN, false},
      {"beacon of another BSS", Mgmt(0x80, kElsewhere, kBcast, 0x50), true, IEEE80211_STATE_RUN, false},
      {"data of another BSS", Data(kElsewhere, 0x60), true, IEEE80211_STATE_RUN, false},
      {"beacon of the AP on a scan channel", Mgmt(0x80, kBssid, kBcast, 0x70), false, IEEE80211_STATE_RUN, false},
      {"data from the AP while associating", Data(kBssid, 0x80), true, IEEE80211_STATE_ASSOC, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fake::SetOnHomeChannel(ic, row.home);
    // Being off the home channel takes both the flag and a current channel that differs from the
    // BSS channel.
    ic->ic_curchan = row.home ? ic->ic_bsschan : &ic->ic_channels[2];
    vap->iv_state = row.state;
    // A miss is made pending again for every row, since an earlier cancelling row leaves the count
    // at 0.
    vap->iv_bmiss_count = 1;
    Input(row.frame);
    EXPECT_EQ(vap->iv_bmiss_count, row.cancels ? 0u : 1u);
  }
}

// Two reports in a row drop the link, and a frame from the access point in between starts the
// count again. The second report here therefore counts as a first one and the state stays RUN; the
// third follows a mere probe request and ends in SCAN.
TEST_F(InputSteps, TwoIsolatedBeaconMissesKeepAWorkingLink) {
  STA_BSS_ENTRY entry{};
  sta->CurrentAp = &entry;
  auto miss = [&] { r.machine().RunAsDpc("bmiss", [&] { ieee80211_beacon_miss(ic); }); };
  miss();
  ASSERT_EQ(vap->iv_bmiss_count, 1u) << "the first report probes the AP";
  // This data frame takes the count back to 0, which is why the next report does not drop the
  // link.
  EXPECT_EQ(Input(Data(kBssid, 0x10)), 8);
  miss();
  EXPECT_EQ(vap->iv_state, IEEE80211_STATE_RUN);
  EXPECT_EQ(sta->BeaconLost, 0);
  // A probe request heard in between is not a sign of the AP: the second report drops the link.
  EXPECT_EQ(vap->iv_bmiss_count, 1u);
  Input(Mgmt(0x40, kBssid, kBcast, 0x20));
  miss();
  EXPECT_EQ(vap->iv_state, IEEE80211_STATE_SCAN);
  EXPECT_EQ(sta->BeaconLost, 1);
  // The entry lives on this test's stack, so the pointer must be gone before the fixture is taken
  // down.
  sta->CurrentAp = nullptr;
}

TEST_F(InputSteps, ProbeRequestsPassTheFilterOnlyInAdHocOrPromiscuous) {
  struct Row {
    ULONG opmode;
    ULONG filter;
    bool indicated;
  };
  // Every management bit used here except the promiscuous one, to show that a station refuses
  // probe requests even with the broadcast bit set.
  const ULONG all = NDIS_PACKET_TYPE_802_11_DIRECTED_MGMT | NDIS_PACKET_TYPE_802_11_BROADCAST_MGMT |
                    NDIS_PACKET_TYPE_802_11_ALL_MULTICAST_MGMT;
  const Row rows[] = {
      {IEEE80211_OPMODE_STATION, all, false},
      {IEEE80211_OPMODE_STATION, NDIS_PACKET_TYPE_802_11_PROMISCUOUS_MGMT, true},
      {IEEE80211_OPMODE_IBSS, all, true},
      {IEEE80211_OPMODE_IBSS, NDIS_PACKET_TYPE_802_11_DIRECTED_MGMT, false},  // broadcast: needs its own bit
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "op mode " << row.opmode << " filter " << std::hex << row.filter);
    ic->ic_opmode = row.opmode;
    ic->ic_packet_filter = row.filter;
    const std::vector<UCHAR> f = Mgmt(0x40, kBssid, kBcast, 0x10);
    bool accepted = false;
    // The filter is called directly and does not consume the frame, so the test releases it.
    Dpc([&] {
      wbuf* wb = fake::RxFrame(f);
      accepted = ieee80211_recv_filter(vap, wb);
      wbuf_release(wb);
    });
    EXPECT_EQ(accepted, row.indicated);
    // Another management subtype with the same addresses is not refused by that row.
    const std::vector<UCHAR> beacon = Mgmt(0x80, kBssid, kBcast, 0x10);
    Dpc([&] {
      wbuf* wb = fake::RxFrame(beacon);
      accepted = ieee80211_recv_filter(vap, wb);
      wbuf_release(wb);
    });
    // The beacon is a broadcast frame, so it needs the broadcast or the promiscuous bit whatever
    // the op mode; the directed bit alone refuses it.
    EXPECT_EQ(accepted, (row.filter & (NDIS_PACKET_TYPE_802_11_PROMISCUOUS_MGMT |
                                       NDIS_PACKET_TYPE_802_11_BROADCAST_MGMT)) != 0);
  }
}

TEST_F(InputSteps, ManagementFramesKeepTheirOwnDuplicateSlot) {
  // Lets the beacons through the packet filter, so that a missing indication can only mean a
  // duplicate.
  ic->ic_packet_filter |= NDIS_PACKET_TYPE_802_11_PROMISCUOUS_MGMT;
  const ULONGLONG dups = Phy(IEEE80211_MSTAT_RX_DUPLICATES);
  EXPECT_EQ(Input(Data(kBssid, 0x120)), 8);
  // A management retry with the data frame's Sequence Control is no duplicate of it.
  Input(Mgmt(0x80, kBssid, kBcast, 0x120, true));
  EXPECT_EQ(Indicated(), 2u);
  EXPECT_EQ(Phy(IEEE80211_MSTAT_RX_DUPLICATES), dups);
  // A data retry still matches the data slot, untouched by the management frame.
  Input(Data(kBssid, 0x120, true));
  EXPECT_EQ(Indicated(), 2u);
  EXPECT_EQ(Phy(IEEE80211_MSTAT_RX_DUPLICATES), dups + 1);
  // A management retry of the last management frame is one.
  Input(Mgmt(0x80, kBssid, kBcast, 0x120, true));
  EXPECT_EQ(Indicated(), 2u);
  EXPECT_EQ(Phy(IEEE80211_MSTAT_RX_DUPLICATES), dups + 2);
  // The non-QoS data frame and the beacon carried the same Sequence Control, and each left it in a
  // slot of its own.
  EXPECT_EQ(bss->ni_rxseqs[16], 0x120);
  EXPECT_EQ(bss->ni_rxseqs[17], 0x120);
}

TEST_F(InputSteps, AFragmentFromAnotherTransmitterOrReceiverEndsTheChain) {
  ic->ic_opmode = IEEE80211_OPMODE_IBSS;
  ieee80211_node* peer = nullptr;
  r.Passive([&] { peer = ieee80211_node_create(&ic->ic_sta, vap, kStranger); });
  // The peer joins the BSSID that the fragments carry in address 3.
  std::memcpy(peer->ni_bssid, kBssid, 6);
  auto fragment = [&](USHORT frag, bool more, const UCHAR* a1, const UCHAR* a2) {
    FrameFields s;
    s.fc1 = more ? 0x04 : 0x00;
    s.a1 = a1;
    s.a2 = a2;
    s.a3 = kBssid;
    // Sequence 5 with the fragment number in the low four bits: fragment 1 is 0x51. The rows can
    // reuse the sequence because Retry is never set.
    s.seq = (USHORT)(5 << 4 | frag);
    // Only the first fragment carries the LLC/SNAP header; the later ones go on with payload.
    s.snap = frag == 0;
    s.body = 80;
    return MakeFrame(s);
  };
  const struct {
    const char* name;
    const UCHAR* a1;
    const UCHAR* a2;
    bool joined;
  } rows[] = {
      {"same addresses", kOwnMac, kStranger, true},
      {"another address 2", kOwnMac, kElsewhere, false},
      {"another address 1", kBcast, kStranger, false},
  };
  // Only the middle fragment varies. If its addresses differ the chain is released at once, so the
  // last fragment, correct in itself, finds nothing to join and no frame goes up.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fake::data().indications.clear();
    Input(fragment(0, true, kOwnMac, kStranger), peer);
    ASSERT_NE(peer->ni_rxfrag, nullptr);
    Input(fragment(1, true, row.a1, row.a2), peer);
    EXPECT_EQ(peer->ni_rxfrag != nullptr, row.joined);
    Input(fragment(2, false, kOwnMac, kStranger), peer);
    ASSERT_EQ(Indicated(), row.joined ? 1u : 0u);
    if (row.joined) {
      EXPECT_EQ(fake::data().indications[0].buffers, 3);
    }
    EXPECT_EQ(peer->ni_rxfrag, nullptr);
  }
}

TEST_F(InputSteps, FastFrameSubframesAreAtMost1522Bytes) {
  // Builds one subframe after the 6-byte header: destination, source, a big-endian length (1508 is
  // 0x05 0xE4) and the payload.
  auto fast = [&](ULONG msdu, USHORT seq) {
    FrameFields s;
    s.seq = seq;
    s.ether = 0x88BD;
    s.body = 0;
    std::vector<UCHAR> f = MakeFrame(s);
    f.insert(f.end(), 6, 0);  // fast-frame header
    f.insert(f.end(), kOwnMac, kOwnMac + 6);
    f.insert(f.end(), kStranger, kStranger + 6);
    f.push_back((UCHAR)(msdu >> 8));
    f.push_back((UCHAR)msdu);
    for (ULONG i = 0; i < msdu; i++) f.push_back((UCHAR)i);
    return f;
  };
  const struct {
    ULONG msdu;
    // The limit counts the 14-byte subframe header: 14 + 1508 = 1522 passes and 14 + 1509 = 1523
    // is dropped.
    size_t indicated;
  } rows[] = {{1507, 1}, {1508, 1}, {1509, 0}, {1600, 0}};
  USHORT seq = 0x10;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.msdu + 14);
    fake::data().indications.clear();
    EXPECT_EQ(Input(fast(row.msdu, seq += 0x10)), 8);
    ASSERT_EQ(Indicated(), row.indicated);
    if (row.indicated != 0) {
      // The 14-byte subframe header is replaced by a 24-byte 802.11 header, so 1508 bytes of
      // payload go up as 1532.
      EXPECT_EQ(fake::data().indications[0].bytes.size(), 24 + row.msdu);
    }
  }
}

TEST_F(InputSteps, AdHocDataComesFromOurBssidOrTheBroadcastOneAndGetsAPeerNode) {
  ic->ic_opmode = IEEE80211_OPMODE_IBSS;
  // Starting from 0 makes it visible if the signal of 33 is stored in the BSS node instead of the
  // peer.
  bss->ni_rssi = 0;
  const struct {
    const char* name;
    const UCHAR* from;
    const UCHAR* bssid;
    bool indicated;
  } rows[] = {
      {"our BSSID", kStranger, kBssid, true},
      {"the broadcast BSSID", kElsewhere, kBcast, true},
      {"another BSSID", kOtherBssid, kOtherBssid, false},
  };
  USHORT seq = 0x10;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FrameFields s;
    // Without DS bits address 2 is the transmitter and address 3 the BSSID, the two values the
    // rows vary.
    s.fc1 = 0x00;
    s.a2 = row.from;
    s.a3 = row.bssid;
    s.seq = seq += 0x10;
    const size_t indicated = Indicated();
    const ULONGLONG failures = Mac().ms_rx_failures;
    EXPECT_EQ(Input(MakeFrame(s), nullptr, 33), 8);
    EXPECT_EQ(Indicated(), indicated + (row.indicated ? 1 : 0));
    // A foreign BSSID counts as one receive failure and must not create a node for its transmitter
    // either.
    EXPECT_EQ(Mac().ms_rx_failures, failures + (row.indicated ? 0 : 1));
    ieee80211_node* peer = nullptr;
    r.Passive([&] { peer = ieee80211_find_node(&ic->ic_sta, row.from); });
    if (row.indicated) {
      ASSERT_NE(peer, nullptr) << "a node for the transmitter";
      EXPECT_EQ(peer->ni_rssi, 33) << "the frame's signal goes to the peer";
      // The peer gets our BSSID even when its frame carried the broadcast one.
      EXPECT_EQ(std::memcmp(peer->ni_bssid, kBssid, 6), 0);
      // The lookup returned the node with a reference, which has to be given back.
      r.Passive([&] { ieee80211_node_release(peer); });
    } else {
      EXPECT_EQ(peer, nullptr);
    }
  }
  EXPECT_EQ(bss->ni_rssi, 0) << "not the BSS node's";
}

}  // namespace
