// The sender's node: by hardware key index, by address (which caches it under its key's index),
// or the BSS path for strangers; RSSI averages, antenna diversity and receive-chain detection.
#include <gtest/gtest.h>

#include "rx_fixture.h"

namespace {

using kyrfake::Entry;
using kyrfake::RxFrame;
using kyrfake::RxN;
using kyrtest::FrameFrom;
using kyrtest::kApMac;
using kyrtest::kPeerMac;
using kyrtest::kStrangerMac;
using kyrtest::Peer;
using kyrtest::Rx;
using kyrtest::RxBed;

// A negative index stands for a frame whose status reports no key index, as the "no key index"
// case below uses it.
RxFrame Keyed(const UCHAR* from, int keyix) {
  RxFrame f = Rx(FrameFrom(from, 60));
  f.keyix = keyix;
  return f;
}

TEST(RxNode, KeyIndexFindsTheCachedNodeWithoutALookup) {
  RxBed b;
  ASSERT_EQ(b.Init(4), STATUS_SUCCESS);
  Peer& ap = b.AddPeer(kApMac);
  // The map owns a reference for each node it holds, so planting the node by hand must take one
  // too. A bare pointer would leave the count one short.
  b.sc->keynodes[5] = ieee80211_ref_node(&ap.ni);
  ASSERT_EQ(b.Receive(Keyed(kStrangerMac, 5)), STATUS_SUCCESS);  // address 2 does not matter
  ASSERT_EQ(RxN().delivered.size(), 1u);
  EXPECT_EQ(RxN().delivered[0].entry, Entry::Input);
  EXPECT_EQ(RxN().delivered[0].node, &ap.ni);
  EXPECT_EQ(RxN().delivered[0].node_refs, 3) << "the table's, the map's and the tasklet's own";
  EXPECT_EQ(RxN().find_calls, 0);
  // The tasklet drops its own reference once the frame is delivered, so the 3 seen during delivery
  // falls to 2: the table's and the map's.
  EXPECT_EQ(ap.ni.ni_refcnt, 2);
}

// Each reported index must miss the map, either because its slot is empty or because it is not
// below the device's keymax. With keymax 40, index 40 is the first one out of range. The frame
// then goes by its sender's address, and that lookup fills the map for later frames.
TEST(RxNode, BadKeyIndicesFallBackToTheAddressWhichCaches) {
  const struct {
    const char* name;
    int keyix;
    ULONG keymax;
  } cases[] = {
      {"no key index", -1, 128},
      {"no node at the index", 6, 128},
      {"index at keymax", 40, 40},
      {"index beyond keymax", 100, 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RxBed b;
    b.sc->keymax = c.keymax;
    ASSERT_EQ(b.Init(4), STATUS_SUCCESS);
    Peer& ap = b.AddPeer(kApMac);
    // 7 differs from every index the cases report, so the test can tell caching under the node's
    // own key from caching under the index in the status word.
    ap.ni.ni_ucastkey.wk_keyix = 7;
    ASSERT_EQ(b.Receive(Keyed(kApMac, c.keyix)), STATUS_SUCCESS);
    ASSERT_EQ(RxN().delivered.size(), 1u);
    EXPECT_EQ(RxN().delivered[0].node, &ap.ni);
    EXPECT_EQ(RxN().find_calls, 1);
    EXPECT_EQ(b.sc->keynodes[7], &ap.ni) << "cached under its unicast key's index";
    EXPECT_EQ(ap.ni.ni_refcnt, 2) << "the map holds one reference";
    // A node stored under the reported index, such as 6 in the second case, would show up here.
    for (int i = 0; i < KYR_KEYMAX; i++) {
      if (i == 7) continue;
      EXPECT_EQ(b.sc->keynodes[i], nullptr) << i;
    }
    // The next frame under index 7 needs no lookup.
    ASSERT_EQ(b.Receive(Keyed(kApMac, 7)), STATUS_SUCCESS);
    // Still 1, the lookup of the first frame: the second was answered from the map.
    EXPECT_EQ(RxN().find_calls, 1);
  }
}

TEST(RxNode, AKeyJustDeletedNoLongerFindsItsNode) {
  RxBed b;
  ASSERT_EQ(b.Init(4), STATUS_SUCCESS);
  Peer& ap = b.AddPeer(kApMac);
  Peer& peer = b.AddPeer(kPeerMac);
  ap.ni.ni_ucastkey.wk_keyix = 9;
  ap.ni.ni_ucastkey.wk_cipher = &kyrtest::kCcmp;
  // Nothing is cached at 9 yet, so this frame is resolved by address and fills the slot as a side
  // effect, which the deletion below then has to undo.
  ASSERT_EQ(b.Receive(Keyed(kApMac, 9)), STATUS_SUCCESS);
  ASSERT_EQ(b.sc->keynodes[9], &ap.ni);
  b.Passive([&] { kyr_key_delete(b.vap, &ap.ni.ni_ucastkey, &ap.ni); });
  EXPECT_EQ(b.sc->keynodes[9], nullptr);
  // Deletion gives back the map's reference, so 2 becomes 1 and only the table's remains.
  EXPECT_EQ(ap.ni.ni_refcnt, 1);
  // A stale index in a frame from another sender goes by the sender's address.
  ASSERT_EQ(b.Receive(Keyed(kPeerMac, 9)), STATUS_SUCCESS);
  EXPECT_EQ(RxN().delivered.back().node, &peer.ni);
  EXPECT_EQ(b.sc->keynodes[9], nullptr) << "the deleted key's node is not cached again";
}

TEST(RxNode, StrangersGoThroughTheBssNodeAndHtNodesThroughReordering) {
  RxBed b;
  ASSERT_EQ(b.Init(4), STATUS_SUCCESS);
  Peer& ap = b.AddPeer(kApMac);
  ap.ni.ni_flags = IEEE80211_NODE_HT;
  ASSERT_EQ(b.Receive(Rx(FrameFrom(kStrangerMac, 60))), STATUS_SUCCESS);
  ASSERT_EQ(b.Receive(Rx(FrameFrom(kApMac, 60))), STATUS_SUCCESS);
  ASSERT_EQ(RxN().delivered.size(), 2u);
  EXPECT_EQ(RxN().delivered[0].entry, Entry::Bss);
  EXPECT_EQ(RxN().delivered[1].entry, Entry::Input);

  // With receive aggregation and an agreement on TID 0, QoS data of the HT node goes through the
  // reordering window: the frame after a gap waits for the gap, then both go up in order.
  b.sc->state |= KYR_ST_RX_AGGR;
  // The per-TID receive state must exist before the agreement is opened by hand below, with
  // sequence 10 as the next one expected.
  b.Passive([&] { kyr_rx_node_init(&ap.an); });
  ap.an.rxtid[0].addba_exchangecomplete = 1;
  ap.an.rxtid[0].seq_reset = 0;
  ap.an.rxtid[0].seq_next = 10;
  // The sequence number sits in the upper 12 bits of the little-endian sequence control field,
  // above a 4-bit fragment number. Sequence 11 gives 0xB0 in byte 22 and 0 in byte 23.
  auto qos = [&](USHORT seq) {
    RxFrame f = Rx(FrameFrom(kApMac, 60, 0x88));
    f.bytes[22] = (UCHAR)(seq << 4);
    f.bytes[23] = (UCHAR)(seq >> 4);
    f.bytes[24] = 0;  // TID 0
    f.bytes[25] = 0;
    return f;
  };
  ASSERT_EQ(b.Receive(qos(11)), STATUS_SUCCESS);
  EXPECT_EQ(RxN().delivered.size(), 2u) << "held behind sequence 10";
  ASSERT_EQ(b.Receive(qos(10)), STATUS_SUCCESS);
  ASSERT_EQ(RxN().delivered.size(), 4u);
  for (int i = 2; i < 4; i++) {
    EXPECT_EQ(RxN().delivered[i].entry, Entry::Input);
    EXPECT_EQ(RxN().delivered[i].node, &ap.ni);
    // Undoes the packing above: entry 2 must carry sequence 10 and entry 3 sequence 11, although
    // 11 arrived first.
    EXPECT_EQ((RxN().delivered[i].bytes[22] >> 4) | (RxN().delivered[i].bytes[23] << 4), 8 + i);
  }
  b.Passive([&] { kyr_rx_node_cleanup(&ap.an); });
}

// Averages are kept in units of 1/128. The first sample is taken as it is, and later ones weigh
// one tenth: 40 gives 5120, then a sample of 20 gives (5120 * 9 + 2560) / 10 = 4864.
TEST(RxNode, RssiAveragesFollowTheSamplesAndBeaconsAlsoTheBeaconAverage) {
  RxBed b;
  ASSERT_EQ(b.Init(4), STATUS_SUCCESS);
  Peer& ap = b.AddPeer(kApMac);
  auto frame = [&](UCHAR fc0, int rssi) {
    RxFrame f = Rx(FrameFrom(kApMac, 60, fc0));
    f.rssi = rssi;
    ASSERT_EQ(b.Receive(f), STATUS_SUCCESS);
  };
  frame(0x80, 40);  // beacon: both
  EXPECT_EQ(ap.an.avgrssi, 40u * 128);
  EXPECT_EQ(ap.an.avgbrssi, 40u * 128);
  frame(0x08, 20);  // data: only the receive average
  EXPECT_EQ(ap.an.avgrssi, (40u * 128 * 9 + 20 * 128) / 10);
  EXPECT_EQ(ap.an.avgbrssi, 40u * 128);
  // 0x83 is a beacon's type and subtype with the two version bits set. It still counts as a
  // beacon, so the beacon average goes from 5120 to (46080 + 3840) / 10 = 4992.
  frame(0x83, 30);
  EXPECT_EQ(ap.an.avgbrssi, (40u * 128 * 9 + 30 * 128) / 10);
  const std::uint32_t before = ap.an.avgrssi;
  frame(0x08, -21);  // below -20: no sample
  EXPECT_EQ(ap.an.avgrssi, before);
  frame(0x88, -3);   // not a beacon; -3 counts as 0
  // A sample of 0 adds nothing, so the average just loses a tenth.
  EXPECT_EQ(ap.an.avgrssi, before * 9 / 10);
  EXPECT_EQ(ap.an.avgbrssi, (40u * 128 * 9 + 30 * 128) / 10);
}

TEST(RxNode, DiversitySwitchesAfterThreeFramesOnTheOtherAntenna) {
  RxBed b;
  ASSERT_EQ(b.Init(4), STATUS_SUCCESS);
  b.AddPeer(kApMac);
  b.sc->state |= KYR_ST_DIVERSITY;
  b.sc->defant = 1;
  auto on = [&](UCHAR antenna) {
    RxFrame f = Rx(FrameFrom(kApMac, 60));
    f.antenna = antenna;
    ASSERT_EQ(b.Receive(f), STATUS_SUCCESS);
  };
  on(2);
  on(2);
  on(1);  // the default antenna starts the count again
  on(2);
  on(2);
  // Four frames came in on antenna 2 by now, but never three in a row: the frame on antenna 1
  // cleared the first two.
  EXPECT_EQ(b.hal.Count("SetDefAntenna"), 0);
  on(2);
  EXPECT_EQ(b.hal.Count("SetDefAntenna"), 1);
  EXPECT_EQ(b.hal.Last("SetDefAntenna")->args[0], 2u);
  EXPECT_EQ(b.sc->defant, 2);
  EXPECT_EQ(b.sc->rxotherant, 0);
  // Antenna 2 is the default now, so antenna 1 is the other one, and two frames on it are too few
  // to switch back.
  on(1);
  on(1);
  EXPECT_EQ(b.hal.Count("SetDefAntenna"), 1);
}

// Bit n of the mask stands for chain n. Once the reference RSSI reaches the threshold, a chain
// more than delta below it loses its bit. In the first row 40 - 35 = 5 keeps chain 1 and 40 - 25 =
// 15 clears chain 2, so 0x7 becomes 0x3. A result of 0 means no decision.
TEST(RxChainDetect, DecisionsByReferenceThresholdAndDelta) {
  const struct {
    const char* name;
    UCHAR ref, thresh, delta;
    bool five_ghz;
    int combined, chain1, chain2;
    UCHAR mask;
  } cases[] = {
      {"reference 0 clears only chain 2", 0, 20, 10, false, 40, 35, 25, 0x3},
      {"reference 0 clears both", 0, 20, 10, false, 40, 20, 25, 0x1},
      {"reference 0 below threshold decides nothing", 0, 41, 10, false, 40, 0, 0, 0},
      {"reference 1 compares chain 2 with chain 1", 1, 20, 10, false, 0, 40, 25, 0x3},
      {"reference 2 compares chain 1 with chain 2", 2, 20, 10, false, 0, 25, 40, 0x5},
      {"signed: a negative chain is far below", 0, 20, 10, false, 30, -10, 25, 0x5},
      {"5 GHz takes the A values", 0, 50, 10, true, 40, 35, 25, 0},
      {"another reference keeps the mask", 3, 0, 0, false, 0, 0, 0, 0x7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RxBed b;
    b.sc->rxchainmask = 0x7;
    b.sc->rxchaindetect[0] = c.ref;
    // The band not in use gets threshold 0 and delta 100, which would clear no chain. Reading the
    // wrong band's values would thus return 0x7 and fail every row but the last.
    b.sc->rxchaindetect[1] = c.five_ghz ? c.thresh : 0;  // A
    b.sc->rxchaindetect[2] = c.five_ghz ? 0 : c.thresh;  // G
    b.sc->rxchaindetect[3] = c.five_ghz ? c.delta : 100;
    b.sc->rxchaindetect[4] = c.five_ghz ? 100 : c.delta;
    if (c.five_ghz) b.sc->curchan.channelFlags = KYR_CHAN_5GHZ;
    kyr_desc ds{};
    ds.ds_us.rs_rssi = (std::int8_t)c.combined;
    ds.ds_txext.ts_rssi_ctl[1] = (std::int8_t)c.chain1;
    ds.ds_txext.ts_rssi_ctl[2] = (std::int8_t)c.chain2;
    EXPECT_EQ(kyr_rx_chain_detect(b.sc.get(), &ds), c.mask);
  }
}

TEST(RxChainDetect, ANewMaskEndsDetectionAndAsksForOneResetAfterThePass) {
  RxBed b;
  ASSERT_EQ(b.Init(4), STATUS_SUCCESS);
  b.AddPeer(kApMac);
  b.sc->rxchainmask = 0x7;
  b.sc->rxchaindetect[0] = 0;
  b.sc->rxchaindetect[2] = 20;
  b.sc->rxchaindetect[4] = 10;
  b.sc->state2 |= KYR_ST2_RXCHAIN_DETECT;
  RxFrame f = Rx(FrameFrom(kApMac, 60));
  f.rssi = 40;
  f.chain[1] = 35;
  f.chain[2] = 25;
  // Both frames are ready before the single upcall, so the second is handled in the same pass
  // after the first has decided. It must not ask for another reset.
  ASSERT_TRUE(b.rx->Fill(f));
  ASSERT_TRUE(b.rx->Fill(f));
  kyrfake::Calls().clear();
  ASSERT_EQ(b.Upcall(), STATUS_SUCCESS);
  EXPECT_EQ(b.sc->rxchainmask, 0x3);
  EXPECT_EQ(b.sc->state2 & KYR_ST2_RXCHAIN_DETECT, 0u);
  EXPECT_EQ(std::count(kyrfake::Calls().begin(), kyrfake::Calls().end(), "MpQueueInternalReset"), 1);
  EXPECT_EQ(b.sc->rxstats.rx_rssi_chain[2], 25);
}

}  // namespace
