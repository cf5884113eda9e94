// Frame input: the checks and counters of each step, duplicates, the packet filter, the privacy
// exemption grid, reassembly and ageing, the A-MSDU and fast-frame splits, the monitor entry and
// malformed frames from the air.
#include "data_fixture.h"

#include <numeric>

#include "kyr/kyr_ieee80211.h"
#include "net80211/ieee80211_proto.h"

using namespace n80test;

namespace {

// Runs built frames through the receive path and checks, step by step, whether they are dropped,
// counted or indicated, and in what form. Most tests use Input; the privacy check, monitor entry,
// BSS entry, signal conversion and receive context are called directly. The fixtures share one
// radio per test, so sequence numbers, op mode, packet filter and counters carry over between
// frames, and the tests compare counter differences or clear the indications. The reassembly tests
// add an ad hoc peer node, because fragments are held in a node of the table and not in the access
// point's node. Buffer counts of zero afterwards show that nothing received is still held.
const UCHAR kOtherAp[6] = {0x00, 0x1A, 0x2B, 0x00, 0x00, 0x02};

// A data frame from our access point to us.
FrameFields FromAp(USHORT seq = 0x10, size_t body = 60) {
  FrameFields s;
  s.seq = seq;
  s.body = body;
  return s;
}

class FrameInput : public DataTest {
 protected:
  size_t Indicated() const { return fake::data().indications.size(); }
};

TEST_F(FrameInput, EachStepDropsCountsOrIndicates) {
  struct Row {
    const char* name;
    std::function<std::vector<UCHAR>()> frame;
    // Rows without a setup run in the state the previous rows left, so their order is part of the
    // test.
    std::function<void()> setup;  // before the frame (state is kept from row to row)
    int result;
    bool indicated;
    int failures, frames, decryptFailures, duplicates;
  };
  // Returns a factory rather than a frame, so the frame is built when its row runs. The edit is
  // captured by value because the parameter is gone by then.
  auto edited = [](auto edit) {
    return [edit] {
      FrameFields s = FromAp();
      edit(s);
      return MakeFrame(s);
    };
  };
  auto beacon = [](const UCHAR* from) {
    return [from] {
      FrameFields s;
      s.fc0 = 0x80;
      s.fc1 = 0x00;
      s.a1 = kBcast;
      s.a2 = from;
      s.a3 = from;
      s.snap = false;
      s.body = 40;
      return MakeFrame(s);
    };
  };
  // A duplicate needs both the sequence of the last frame in the same slot and the Retry bit: rows
  // three to six all use 0x10 and only the plain retry is dropped. A wrong version returns -1 and
  // touches no counter; the other rows return the frame type, dropped or not.
  const Row rows[] = {
      {"version 1", edited([](FrameFields& s) { s.fc0 |= 1; }), nullptr, -1, false, 0, 0, 0, 0},
      {"version 3", edited([](FrameFields& s) { s.fc0 |= 3; }), nullptr, -1, false, 0, 0, 0, 0},
      {"data from our access point", edited([](FrameFields&) {}), nullptr, 8, true, 0, 1, 0, 0},
      {"retry of the same frame", edited([](FrameFields& s) { s.fc1 |= 0x08; }), nullptr, 8, false, 0, 0, 0, 1},
      {"same sequence without Retry", edited([](FrameFields&) {}), nullptr, 8, true, 0, 1, 0, 0},
      {"same sequence, Retry, another TID", edited([](FrameFields& s) {
         // Same sequence and Retry bit as the dropped row, but QoS frames are compared per TID,
         // and TID 5 has not seen this sequence.
         s.fc1 |= 0x08;
         s.qos = 5;
       }),
       nullptr, 8, true, 0, 1, 0, 0},
      {"beacon of another AP at home", beacon(kOtherAp),
       [this] { ic->ic_packet_filter |= NDIS_PACKET_TYPE_802_11_PROMISCUOUS_MGMT; }, 0, false, 1, 0, 0, 0},
      {"the same beacon on a scan channel", beacon(kOtherAp),
       [this] {
         // Away from the home channel a beacon of another access point is wanted for the scan, so
         // the frame that failed in the row before is now indicated.
         fake::SetOnHomeChannel(ic, false);
         ic->ic_curchan = &ic->ic_channels[2];
       },
       0, true, 0, 1, 0, 0},
      {"management frame with a DS bit", edited([](FrameFields& s) {
         // The default From DS bit stays set, and a management frame may not carry one; it counts
         // as a failure.
         s.fc0 = 0xD0;
         s.seq = 0x20;
       }),
       [this] {
         // Back to the home channel for this and the remaining rows, which would otherwise be
         // judged as scan traffic.
         fake::SetOnHomeChannel(ic, true);
         ic->ic_curchan = ic->ic_bsschan;
       },
       0, false, 1, 0, 0, 0},
      {"management frame of 20 bytes", [] {
         FrameFields s;
         s.fc0 = 0xD0;
         s.fc1 = 0;
         s.snap = false;
         s.body = 0;
         std::vector<UCHAR> f = MakeFrame(s);
         // Four bytes short of the 24-byte management header.
         f.resize(20);
         return f;
       },
       nullptr, 0, false, 1, 0, 0, 0},
      {"data with To DS", edited([](FrameFields& s) {
         // To DS marks traffic towards an access point, which a station must not accept; the next
         // row drops the frame for having neither bit.
         s.fc1 = 0x01;
         s.seq = 0x30;
       }),
       nullptr, 8, false, 1, 0, 0, 0},
      {"data without a DS bit", edited([](FrameFields& s) {
         s.fc1 = 0x00;
         s.seq = 0x40;
       }),
       nullptr, 8, false, 1, 0, 0, 0},
      {"our own group frame echoed", edited([](FrameFields& s) {
         // With From DS address 3 is the source, so a group frame with our own address there is
         // our transmission relayed by the access point. It is dropped without counting a failure.
         s.a1 = kGroup;
         s.a3 = kOwnMac;
         s.seq = 0x50;
       }),
       nullptr, 8, false, 0, 0, 0, 0},
      {"group data", edited([](FrameFields& s) {
         s.a1 = kGroup;
         s.seq = 0x60;
       }),
       nullptr, 8, true, 0, 1, 0, 0},
      {"null data", edited([](FrameFields& s) {
         // Null data has no payload to pass up, so it is neither indicated nor counted as a
         // received frame.
         s.fc0 = 0x48;
         s.snap = false;
         s.body = 0;
         s.seq = 0x70;
       }),
       nullptr, 8, false, 0, 0, 0, 0},
      {"protected without a key", edited([](FrameFields& s) {
         // With no key the Protected bit leads to a decrypt failure, which is kept apart from the
         // receive failures.
         s.fc1 |= 0x40;
         s.seq = 0x80;
       }),
       nullptr, 8, false, 0, 0, 1, 0},
      {"data of another BSS", edited([](FrameFields& s) {
         s.a2 = kOtherAp;
         s.seq = 0x90;
       }),
       nullptr, 8, false, 1, 0, 0, 0},
      {"refused by the packet filter", edited([](FrameFields& s) {
         // A unicast frame for another station from our own BSS is well formed, so the filter
         // drops it and no failure is counted.
         s.a1 = kRemote;
         s.seq = 0xA0;
       }),
       nullptr, 8, false, 0, 0, 0, 0},
      {"PS-Poll not in the filter", [] {
         // Sixteen bytes is a whole PS-Poll: frame control, two bytes, then two addresses at
         // offsets 4 and 10. It is dropped by the filter without a failure, unlike the 10-byte
         // runt after it.
         std::vector<UCHAR> f(16, 0);
         f[0] = 0xA4;
         std::memcpy(&f[4], kBssid, 6);
         std::memcpy(&f[10], kBssid, 6);
         return f;
       },
       nullptr, 4, false, 0, 0, 0, 0},
      {"ACK-sized runt", [] { return std::vector<UCHAR>(10, 0xD4); }, nullptr, 4, false, 1, 0, 0, 0},
      {"From-DS data cut before address 3", [] {
         // The group address matters: telling our own echo needs address 3, which starts at byte
         // 16, just past the end of this frame.
         FrameFields s = FromAp();
         s.a1 = kGroup;
         std::vector<UCHAR> f = MakeFrame(s);
         f.resize(16);
         return f;
       },
       nullptr, 8, false, 1, 0, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.setup) row.setup();
    // The unicast and multicast sets are added up, so a row need not say which of them counts its
    // frame.
    const ULONGLONG failures = Mac(false).ms_rx_failures + Mac(true).ms_rx_failures;
    const ULONGLONG frames = Mac(false).ms_rx_frames + Mac(true).ms_rx_frames;
    const ULONGLONG decrypt = Mac(false).ms_decrypt_failure + Mac(true).ms_decrypt_failure;
    const ULONGLONG dups = Phy(IEEE80211_MSTAT_RX_DUPLICATES);
    const size_t indicated = Indicated();
    EXPECT_EQ(Input(row.frame()), row.result);
    EXPECT_EQ(Indicated(), indicated + (row.indicated ? 1 : 0));
    EXPECT_EQ((int)(Mac(false).ms_rx_failures + Mac(true).ms_rx_failures - failures), row.failures);
    EXPECT_EQ((int)(Mac(false).ms_rx_frames + Mac(true).ms_rx_frames - frames), row.frames);
    EXPECT_EQ((int)(Mac(false).ms_decrypt_failure + Mac(true).ms_decrypt_failure - decrypt), row.decryptFailures);
    EXPECT_EQ((int)(Phy(IEEE80211_MSTAT_RX_DUPLICATES) - dups), row.duplicates);
    // Checked after every row, so a drop path that forgets to release its buffer is caught at the
    // row that caused it.
    EXPECT_EQ(fake::data().rx_out, 0);
  }
}

TEST_F(FrameInput, IndicatedFramesHaveAPlainHeader) {
  FrameFields s = FromAp(0x10, 50);
  s.qos = 6;
  s.tag = 9;
  // A marker value that the data frame has to replace; the check below looks for that change.
  ic->ic_hw11->Scan.ss_last_activity = -1;  // no activity noted yet
  EXPECT_EQ(Input(MakeFrame(s), nullptr, 33), 8);
  ASSERT_EQ(Indicated(), 1u);
  const fake::Indication& in = fake::data().indications[0];
  FrameFields plain = FromAp(0x10, 50);
  plain.tag = 9;
  EXPECT_EQ(in.bytes, MakeFrame(plain)) << "the QoS field is gone and the frame is non-QoS data";
  EXPECT_TRUE(in.qos);
  EXPECT_EQ(in.tid, 6u);
  EXPECT_EQ(in.rssi, 33);
  // The frame's signal is stored in the transmitter's node as well as passed up with the
  // indication.
  EXPECT_EQ(bss->ni_rssi, 33);
  EXPECT_EQ(ic->ic_wme.wme_hipri_traffic, 1u) << "TID 6 is high-priority traffic";
  EXPECT_EQ(vap->iv_bmiss_count, 0u);
  EXPECT_NE(fake::ScanActivity(ic), -1) << "the scan engine saw the data frame";
  // The LED gets the length as received, with the 2-byte QoS field that is stripped before the
  // frame goes up.
  EXPECT_EQ(fake::data().led_bytes, (std::vector<ULONG>{(ULONG)MakeFrame(s).size()}));

  // With padded headers the QoS field takes 4 bytes.
  ic->ic_flags |= IEEE80211_F_DATAPAD;
  std::vector<UCHAR> padded = MakeFrame(s);
  // Moves on to sequence 2, with fragment number 0 in the low four bits.
  padded[22] = 0x20;
  // The header ends at 24 + 2 = 26 and two bytes of padding bring it to 28, a multiple of 4. Both
  // the QoS field and the padding must be gone from the indicated frame.
  padded.insert(padded.begin() + 26, {0, 0});
  EXPECT_EQ(Input(padded), 8);
  ASSERT_EQ(Indicated(), 2u);
  std::vector<UCHAR> expect = MakeFrame(plain);
  expect[22] = 0x20;
  EXPECT_EQ(fake::data().indications[1].bytes, expect);
}

TEST_F(FrameInput, PrivacyExemptionGrid) {
  // The list structure ends in a variable number of entries, so the buffer leaves room for one
  // more and starts zeroed.
  std::vector<UCHAR> list(sizeof(DOT11_PRIVACY_EXEMPTION_LIST) + sizeof(DOT11_PRIVACY_EXEMPTION), 0);
  auto* l = reinterpret_cast<DOT11_PRIVACY_EXEMPTION_LIST*>(list.data());
  // With no list, or with action 0, an unprotected frame is refused only if unencrypted frames are
  // excluded. Action 1 accepts a matching unprotected frame in spite of that and refuses a
  // protected one. Action 2 insists on protection only for a unicast frame whose sender has a
  // mapping key; without such a key, or for group frames, it accepts plain ones.
  const struct {
    int action;  // -1: no list
    // Type 1 covers unicast frames, 2 group frames and 3 both. An entry of the wrong type is
    // passed over and the general exclusion rule decides.
    USHORT packetType;
    bool isProtected, unicast, mappingKey, exclude;
    bool accepted;
    // Set only for refusals by the general exclusion rule; a refusal by an exemption entry leaves
    // the counters alone.
    bool excluded;  // counted as unencrypted
  } cases[] = {
      {-1, 0, false, true, false, false, true, false},
      {-1, 0, false, true, false, true, false, true},
      {-1, 0, true, true, false, true, true, false},
      {-1, 0, false, false, false, true, false, true},
      {1, 3, true, true, false, false, false, false},
      {1, 3, false, true, false, true, true, false},
      {1, 1, false, false, false, true, false, true},  // a unicast-only entry does not cover group frames
      {1, 2, false, false, false, true, true, false},
      {2, 3, false, true, true, false, false, false},
      {2, 3, false, true, false, true, true, false},
      {2, 3, false, false, true, true, true, false},
      {2, 3, true, true, true, true, true, false},
      {0, 3, false, true, false, true, false, true},
      {0, 3, true, true, false, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "action " << c.action << " type " << c.packetType << " protected "
                                    << c.isProtected << " unicast " << c.unicast << " mapping " << c.mappingKey
                                    << " exclude " << c.exclude);
    sta->Config.PrivacyExemptionList = c.action < 0 ? nullptr : l;
    l->uNumOfEntries = 1;
    l->uTotalNumOfEntries = 1;
    // The entry holds the EtherType in network byte order, as the two bytes lie in the frame.
    l->PrivacyExemptionEntries[0].usEtherType = 0x8E88;  // 0x888E as stored
    l->PrivacyExemptionEntries[0].usExemptionActionType = (USHORT)(c.action < 0 ? 0 : c.action);
    l->PrivacyExemptionEntries[0].usExemptionPacketType = c.packetType;
    sta->Config.ExcludeUnencrypted = c.exclude;
    // Keys from an earlier row would change the outcome of the action 2 rows.
    fake::ClearMappingKeys(vap);
    if (c.mappingKey) fake::SetMappingKey(vap, kBssid);
    FrameFields s = FromAp();
    s.ether = 0x888E;
    s.a1 = c.unicast ? kOwnMac : kGroup;
    if (c.isProtected) s.fc1 |= 0x40;
    std::vector<UCHAR> f = MakeFrame(s);
    const ULONGLONG excluded = sta->UcastExcludedCount + sta->McastExcludedCount;
    const ULONGLONG decrypt = Mac(!c.unicast).ms_decrypt_failure;
    NDIS_STATUS st;
    Dpc([&] { st = ieee80211_check_privacy_exemption(sta, nullptr, f.data(), (USHORT)f.size()); });
    EXPECT_EQ(st, c.accepted ? 0 : NDIS_STATUS_NOT_ACCEPTED);
    if (c.accepted) {
      // The check clears the Protected bit in the caller's buffer, so the upper layer is not told
      // to expect encryption.
      EXPECT_EQ(f[1] & 0x40, 0) << "accepted frames go up unprotected";
    }
    EXPECT_EQ(sta->UcastExcludedCount + sta->McastExcludedCount - excluded, c.excluded ? 1u : 0u);
    EXPECT_EQ(Mac(!c.unicast).ms_decrypt_failure - decrypt, c.excluded ? 1u : 0u);
    if (c.excluded) {
      // An exact value is possible here because both counters are reset at the end of each row.
      EXPECT_EQ(c.unicast ? sta->UcastExcludedCount : sta->McastExcludedCount, 1u);
    }
    sta->UcastExcludedCount = sta->McastExcludedCount = 0;
  }
  // The list lives in a local buffer, so the pointer must be cleared before the test ends.
  sta->Config.PrivacyExemptionList = nullptr;
  // The EtherType lies at bytes 30 and 31, after a 24-byte header and 6 bytes of LLC/SNAP, so 31
  // bytes cannot hold it. Exclusion is off after the last row, which leaves the length as the
  // reason for the refusal.
  std::vector<UCHAR> runt(31, 0x08);
  EXPECT_EQ(ieee80211_check_privacy_exemption(sta, nullptr, runt.data(), 31), NDIS_STATUS_NOT_ACCEPTED);
}

class Reassembly : public FrameInput {
 protected:
  // Fragment `frag` of sequence `seq` from `from` (IBSS: no DS bit, BSSID address 3).
  std::vector<UCHAR> Fragment(USHORT seq, USHORT frag, bool more, UCHAR tag, bool ibss = true) {
    FrameFields s;
    if (ibss) {
      s.fc1 = 0x00;
      s.a2 = kRemote;
      s.a3 = kBssid;
    }
    if (more) s.fc1 |= 0x04;
    // The fragment number takes the low four bits: sequence 7, fragment 2 is 0x72.
    s.seq = (USHORT)(seq << 4 | frag);
    s.snap = frag == 0;
    s.body = 100;
    s.tag = tag;
    return MakeFrame(s);
  }
  ieee80211_node* Peer() {
    // Fragments are reassembled for nodes in the station table, so the fixture goes to ad hoc mode
    // and creates the peer there.
    ic->ic_opmode = IEEE80211_OPMODE_IBSS;
    ieee80211_node* peer = nullptr;
    r.Passive([&] { peer = ieee80211_node_create(&ic->ic_sta, vap, kRemote); });
    std::memcpy(peer->ni_bssid, kBssid, 6);
    return peer;
  }
};

TEST_F(Reassembly, FragmentsOfAnAdHocPeerBecomeOneFrame) {
  ieee80211_node* peer = Peer();
  EXPECT_EQ(Input(Fragment(7, 0, true, 0), peer), 8);
  EXPECT_EQ(Input(Fragment(7, 1, true, 100), peer), 8);
  EXPECT_EQ(Indicated(), 0u) << "held in the node's chain";
  EXPECT_EQ(Input(Fragment(7, 2, false, 200), peer), 8);
  ASSERT_EQ(Indicated(), 1u);
  const fake::Indication& in = fake::data().indications[0];
  // The fragments are chained, not copied together: one indication with a buffer for each of the
  // three.
  EXPECT_EQ(in.buffers, 3);
  // The result has the first fragment's header with More Fragments clear, followed by the payloads
  // of the later ones without their 24-byte headers.
  std::vector<UCHAR> expect = Fragment(7, 0, false, 0);
  for (UCHAR tag : {100, 200}) {
    // Only the bytes after the header are used, so fragment number 1 serves for both tags; it
    // merely has to be non-zero to leave out LLC/SNAP.
    std::vector<UCHAR> f = Fragment(7, 1, false, tag);
    expect.insert(expect.end(), f.begin() + 24, f.end());
  }
  expect[22] = 0x70;  // the fragment number cleared
  EXPECT_EQ(in.bytes, expect);
  EXPECT_EQ(peer->ni_rxfrag, nullptr);
}

TEST_F(Reassembly, BrokenTrainsAreReleased) {
  ieee80211_node* peer = Peer();
  // Fragment 2 without fragment 1.
  Input(Fragment(7, 0, true, 0), peer);
  // The gap ends the chain at once, so neither fragment is kept or indicated.
  Input(Fragment(7, 2, false, 0), peer);
  EXPECT_EQ(peer->ni_rxfrag, nullptr);
  // A new sequence while a chain is pending replaces it.
  Input(Fragment(8, 0, true, 0), peer);
  // A first fragment is never refused because of an old chain: sequence 8 is released and sequence
  // 9 starts its own.
  Input(Fragment(9, 0, true, 50), peer);
  Input(Fragment(9, 1, false, 60), peer);
  ASSERT_EQ(Indicated(), 1u);
  // Byte 32 is the first after 24 bytes of header and 8 of LLC/SNAP, so it shows the tag of the
  // fragment that was kept.
  EXPECT_EQ(fake::data().indications[0].bytes[32], 50) << "the frame of the new sequence";
  EXPECT_EQ(fake::data().indications[0].buffers, 2);
  // A lone non-first fragment.
  Input(Fragment(10, 1, false, 0), peer);
  EXPECT_EQ(Indicated(), 1u);
  // Through a node outside the table (our access point): each fragment is released.
  ic->ic_opmode = IEEE80211_OPMODE_STATION;
  // These are From-DS fragments delivered through the BSS node, where no chain may build up even
  // though the numbers follow on.
  Input(Fragment(11, 0, true, 0, false));
  Input(Fragment(11, 1, false, 0, false));
  EXPECT_EQ(Indicated(), 1u);
  EXPECT_EQ(bss->ni_rxfrag, nullptr);
}

TEST_F(Reassembly, AgeingReleasesOnlyOldChains) {
  ieee80211_node* peer = Peer();
  fake::data().ticks = 1000;
  Input(Fragment(7, 0, true, 0), peer);
  // The age is counted from tick 1000. At 1512 it equals the limit of 512 and the chain stays; at
  // 1513 it is 513 and the chain goes.
  fake::data().ticks = 1512;
  Dpc([&] { ieee80211_defrag_age(vap, 512); });
  EXPECT_NE(peer->ni_rxfrag, nullptr) << "512 ticks old: kept";
  fake::data().ticks = 1513;
  Dpc([&] { ieee80211_defrag_age(vap, 512); });
  EXPECT_EQ(peer->ni_rxfrag, nullptr);
  // The chain is not just unlinked from the node: its buffer has to be given back too.
  EXPECT_EQ(fake::data().rx_out, 0);
}

// An A-MSDU body: subframes of destination, source, big-endian length and MSDU, each but the last
// padded to 4 bytes.
std::vector<UCHAR> Amsdu(const std::vector<std::pair<const UCHAR*, size_t>>& subframes, ULONG claim = 0) {
  std::vector<UCHAR> body;
  for (size_t i = 0; i < subframes.size(); i++) {
    const size_t len = subframes[i].second;
    body.insert(body.end(), subframes[i].first, subframes[i].first + 6);
    body.insert(body.end(), kRemote, kRemote + 6);
    // A non-zero claim overrides the length field of the last subframe alone; the bytes that
    // follow stay as they are.
    const ULONG l = claim != 0 && i + 1 == subframes.size() ? claim : (ULONG)len;
    body.push_back((UCHAR)(l >> 8));
    body.push_back((UCHAR)l);
    // The first byte of subframe i is i * 16, which lets the tests tell the subframes apart after
    // the split.
    for (size_t k = 0; k < len; k++) body.push_back((UCHAR)(i * 16 + k));
    // Padding counts the 14-byte subframe header: 14 + 41 = 55 gets one byte, while 14 + 30 = 44
    // needs none.
    if (i + 1 < subframes.size())
      while (body.size() % 4) body.push_back(0xEE);
  }
  return body;
}

std::vector<UCHAR> WithBody(std::vector<UCHAR> header, const std::vector<UCHAR>& body) {
  header.insert(header.end(), body.begin(), body.end());
  return header;
}

TEST_F(FrameInput, AmsduSubframesAreIndicatedOneByOne) {
  FrameFields s = FromAp();
  // Bit 0x80 of the QoS field marks an A-MSDU. The LLC/SNAP header is left out because the
  // subframes follow the header directly.
  s.qos = 0x80;
  s.snap = false;
  s.body = 0;
  const std::vector<UCHAR> header = MakeFrame(s);
  const std::vector<UCHAR> frame = WithBody(header, Amsdu({{kOwnMac, 30}, {kGroup, 41}, {kOwnMac, 9}}));
  EXPECT_EQ(Input(frame), 8);
  ASSERT_EQ(Indicated(), 3u);
  const size_t lens[] = {30, 41, 9};
  const UCHAR* dests[] = {kOwnMac, kGroup, kOwnMac};
  for (int i = 0; i < 3; i++) {
    const fake::Indication& in = fake::data().indications[i];
    EXPECT_EQ(in.kind, (ULONG)WBUF_KIND_RECV_SPLIT);
    // Each subframe loses its 14-byte header and gets a 24-byte 802.11 header, so the 30-byte one
    // goes up as 54.
    ASSERT_EQ(in.bytes.size(), 24 + lens[i]);
    EXPECT_EQ(in.bytes[0], 0x08) << "non-QoS data";
    EXPECT_EQ(0, std::memcmp(&in.bytes[4], dests[i], 6));
    EXPECT_EQ(0, std::memcmp(&in.bytes[16], kRemote, 6)) << "From DS: the source as address 3";
    EXPECT_EQ(in.bytes[24], (UCHAR)(i * 16));
    EXPECT_TRUE(in.qos);
  }
  EXPECT_EQ(fake::data().rx_out, 0) << "the received frame is released";

  // Subframes that claim more than the frame holds stop the walk there.
  const struct {
    ULONG claim;
    size_t indicated;
  } bad[] = {{3000, 1}, {60000, 1}, {35, 1}};
  for (const auto& b : bad) {
    SCOPED_TRACE(b.claim);
    fake::data().indications.clear();
    std::vector<UCHAR> f = WithBody(header, Amsdu({{kOwnMac, 30}, {kOwnMac, 30}}, b.claim));
    EXPECT_EQ(Input(f), 8);
    EXPECT_EQ(Indicated(), b.indicated);
  }
}

// An A-MSDU in two fragments: after reassembly the walk goes on into the second buffer.
TEST_F(Reassembly, AmsduSubframesContinueInTheNextBufferOfTheReassembledFrame) {
  ieee80211_node* peer = Peer();
  const std::vector<UCHAR> body = Amsdu({{kOwnMac, 30}, {kGroup, 41}, {kOwnMac, 9}});
  // The first subframe takes 14 + 30 = 44 bytes and the second 14 + 41 = 55, padded to 56. A cut
  // at 100 thus falls exactly between two subframes.
  const size_t cut = 44 + 56;  // the third subframe starts the second fragment
  FrameFields s;
  s.fc1 = 0x04;  // more fragments; no DS bit
  s.a2 = kRemote;
  s.a3 = kBssid;
  // Both fragments carry the QoS field with the A-MSDU bit, and the field is part of the header
  // each of them starts with.
  s.qos = 0x80;
  s.snap = false;
  s.body = 0;
  s.seq = 5 << 4;
  const std::vector<UCHAR> first = WithBody(MakeFrame(s), std::vector<UCHAR>(body.begin(), body.begin() + cut));
  s.fc1 = 0x00;
  s.seq = 5 << 4 | 1;
  const std::vector<UCHAR> second = WithBody(MakeFrame(s), std::vector<UCHAR>(body.begin() + cut, body.end()));
  EXPECT_EQ(Input(first, peer), 8);
  // The split has to wait for the whole frame, even though two complete subframes have already
  // arrived.
  EXPECT_EQ(Indicated(), 0u);
  EXPECT_EQ(Input(second, peer), 8);
  ASSERT_EQ(Indicated(), 3u);
  const size_t lens[] = {30, 41, 9};
  for (int i = 0; i < 3; i++) {
    const fake::Indication& in = fake::data().indications[i];
    ASSERT_EQ(in.bytes.size(), 24 + lens[i]);
    // The value for the third subframe, 32, comes from the second buffer, so the walk did go on
    // past the first.
    EXPECT_EQ(in.bytes[24], (UCHAR)(i * 16));
  }
}

TEST_F(FrameInput, FastFramesSplitIntoTheirSubframesForUs) {
  auto fast = [&](ULONG word, const UCHAR* second, ULONG claim, USHORT seq) {
    FrameFields s = FromAp(seq);
    s.ether = 0x88BD;
    s.body = 0;
    std::vector<UCHAR> f = MakeFrame(s);
    // The header word goes in little-endian and two zero bytes complete the 6-byte fast-frame
    // header.
    for (int i = 0; i < 4; i++) f.push_back((UCHAR)(word >> (8 * i)));
    f.push_back(0);
    f.push_back(0);
    // The subframe layout is that of an A-MSDU, so the same builder serves: the first takes 14 +
    // 100 = 114 bytes and is padded to 116.
    std::vector<UCHAR> body = Amsdu({{kOwnMac, 100}, {second, 100}}, claim);
    f.insert(f.end(), body.begin(), body.end());
    return f;
  };
  EXPECT_EQ(Input(fast(0, kOwnMac, 0, 0x10)), 8);
  EXPECT_EQ(Indicated(), 2u);
  EXPECT_EQ(vap->iv_stats.is_rx_ff, 1u);
  fake::data().indications.clear();
  EXPECT_EQ(Input(fast(0, kRemote, 0, 0x20)), 8);
  EXPECT_EQ(Indicated(), 1u) << "the second subframe is for another station";
  fake::data().indications.clear();
  // One bit set in the header word is enough to refuse the whole frame; it is counted as a bad
  // header and no subframe goes up.
  EXPECT_EQ(Input(fast(1u << 26, kOwnMac, 0, 0x30)), 8);
  EXPECT_EQ(Indicated(), 0u);
  EXPECT_EQ(vap->iv_stats.is_rx_ff_badhdr, 1u);
  EXPECT_EQ(Input(fast(0, kOwnMac, 1400, 0x40)), 8);
  EXPECT_EQ(Indicated(), 1u) << "a subframe past the frame's end is not read";
}

TEST_F(FrameInput, MonitorAndBssEntries) {
  std::vector<UCHAR> f = MakeFrame(FromAp());
  Dpc([&] { ieee80211_input_monitor(ic, fake::RxFrame(f), 99); });
  EXPECT_EQ(Indicated(), 0u) << "not in monitor mode";
  ic->ic_opmode = IEEE80211_OPMODE_MONITOR;
  // Monitor mode alone is not enough: the entry also wants the RUN state, so the op mode is set
  // first and the state is then tried both ways.
  vap->iv_state = IEEE80211_STATE_SCAN;
  Dpc([&] { ieee80211_input_monitor(ic, fake::RxFrame(f), 99); });
  EXPECT_EQ(Indicated(), 0u) << "not in RUN";
  vap->iv_state = IEEE80211_STATE_RUN;
  // A 14-byte control frame goes up raw with its timestamp, although it is far shorter than a data
  // header.
  Dpc([&] { ieee80211_input_monitor(ic, fake::RxFrame(std::vector<UCHAR>(14, 0xC4)), 99); });
  ASSERT_EQ(Indicated(), 1u);
  EXPECT_TRUE(fake::data().indications[0].raw);
  EXPECT_EQ(fake::data().indications[0].tstamp, 99u);
  ic->ic_opmode = IEEE80211_OPMODE_STATION;

  // The BSS entry may hold the BSS node while it works, but the reference count must end where it
  // began.
  const LONG refs = bss->ni_refcnt;
  int result = 0;
  Dpc([&] { result = ieee80211_input_bss(ic, fake::RxFrame(f)); });
  EXPECT_EQ(result, 8);
  EXPECT_EQ(bss->ni_refcnt, refs);
  // The raw monitor frame and this data frame; the two refused monitor calls added nothing.
  EXPECT_EQ(Indicated(), 2u);
}

TEST_F(FrameInput, QualityAndReceiveContext) {
  const struct {
    LONG rssi;
    ULONG quality;
  } q[] = {{44, 98}, {45, 100}, {-4, 2}, {-5, 0}, {0, 10}, {300, 100}};
  for (const auto& c : q) EXPECT_EQ(ieee80211_rssi_to_quality(c.rssi), c.quality) << c.rssi;
  wbuf* wb = fake::RxFrame(MakeFrame(FromAp()), 40, 22);
  wbuf_set_node(wb, bss);
  DOT11_EXTSTA_RECV_CONTEXT ctx{};
  ieee80211_fill_recv_context(vap, wb, &ctx);
  EXPECT_EQ(ctx.Header.Type, NDIS_OBJECT_TYPE_DEFAULT);
  EXPECT_EQ(ctx.Header.Revision, 1);
  EXPECT_EQ(ctx.Header.Size, 48);
  // The signal is given relative to a floor of -95, so 40 becomes -55.
  EXPECT_EQ(ctx.lRSSI, -55);
  EXPECT_EQ(ctx.ucDataRate, 22);
  EXPECT_EQ(ctx.uChCenterFrequency, ic->ic_curchan->chan_freq);
  EXPECT_EQ(ctx.uPhyId, Hw11ModeToPhyId(ic, ic->ic_curmode));
  EXPECT_EQ(ieee80211_wbuf_chan_freq(wb), ic->ic_curchan->chan_freq);
  // Filling the context only reads the frame, so it is still the test's to release.
  wbuf_release(wb);
}

// Every header kind cut at every length from 16 to 40 bytes, in station and ad hoc op mode: no read
// past the frame (the buffers are exactly the frame's size), every buffer given back, and only
// frames with their whole header indicated.
TEST_F(FrameInput, MalformedFramesFromTheAir) {
  struct Kind {
    const char* name;
    FrameFields fields;
  };
  std::vector<Kind> kinds;
  auto add = [&](const char* name, auto edit) {
    // Starts from a data frame of the access point, so each kind differs from an acceptable frame
    // only by its own edit.
    FrameFields s = FromAp();
    edit(s);
    kinds.push_back({name, s});
  };
  add("data", [](FrameFields&) {});
  add("QoS data", [](FrameFields& s) { s.qos = 3; });
  add("A-MSDU", [](FrameFields& s) { s.qos = 0x80; });
  add("four addresses", [](FrameFields& s) { s.fc1 = 0x03; });
  add("four-address QoS", [](FrameFields& s) {
    s.fc1 = 0x03;
    s.qos = 0x85;
  });
  add("protected", [](FrameFields& s) { s.fc1 |= 0x40; });
  add("more fragments", [](FrameFields& s) { s.fc1 |= 0x04; });
  add("fast frame", [](FrameFields& s) { s.ether = 0x88BD; });
  add("management", [](FrameFields& s) {
    s.fc0 = 0x50;
    s.fc1 = 0;
  });
  add("control", [](FrameFields& s) {
    s.fc0 = 0xB4;
    s.fc1 = 0;
  });
  add("type 3", [](FrameFields& s) { s.fc0 = 0x0C; });
  // With all filter bits set, the cut frames are not turned away by the filter before they reach
  // the later header checks.
  ic->ic_packet_filter = 0xFFFFFFFF;
  USHORT seq = 0;
  for (ULONG opmode : {IEEE80211_OPMODE_STATION, IEEE80211_OPMODE_IBSS}) {
    ic->ic_opmode = opmode;
    for (const Kind& k : kinds) {
      const std::vector<UCHAR> whole = MakeFrame(k.fields);
      for (size_t len = 16; len <= 40 && len <= whole.size(); len++) {
        SCOPED_TRACE(testing::Message() << k.name << " " << len << " bytes, op mode " << opmode);
        // The copy is exactly as long as the cut, so a read past its end leaves the buffer.
        std::vector<UCHAR> f(whole.begin(), whole.begin() + (long)len);
        ++seq;
        // The Sequence Control bytes exist only from 24 bytes on. A counter of 17 becomes 0x110,
        // stored as 0x10 and 0x01, with fragment number 0.
        if (len >= 24) {
          f[22] = (UCHAR)(seq << 4);
          f[23] = (UCHAR)(seq >> 4);
        }
        fake::data().indications.clear();
        const int result = Input(f);
        EXPECT_EQ(result, (f[0] & 0x0C)) << "the frame type";
        for (const auto& in : fake::data().indications) {
          // A data frame must have its whole plain header to go up; other frame types may be
          // indicated shorter.
          if ((f[0] & 0x0C) == 0x08) {
            EXPECT_GE(in.bytes.size(), 24u);
          }
          // Stripping can only shorten a frame, so a longer indication would hold bytes that were
          // never received.
          EXPECT_LE(in.bytes.size(), len);
        }
        // Asserted per length, so a leaked buffer stops the test at the kind and length that
        // caused it.
        ASSERT_EQ(fake::data().rx_out, 0);
        ASSERT_EQ(fake::data().split_out, 0);
      }
    }
  }
}

}  // namespace
