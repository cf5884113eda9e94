// Frame output: the data transmit entry, classification, protection, the QoS field, sequence
// numbers, the fast-frame join, transmit statistics and the header of frames the layer builds.
#include "data_fixture.h"

#include "net80211/ieee80211_proto.h"

using namespace n80test;

namespace {

// A frame from above to the access point (To DS), 24-byte header.
std::vector<UCHAR> Up(const UCHAR* a1 = kBssid, const UCHAR* a3 = kRemote, USHORT ether = 0x0800, size_t body = 100,
                      UCHAR fc1 = 0x01) {
  FrameFields s;
  s.fc1 = fc1;
  s.a1 = a1;
  s.a2 = kOwnMac;
  s.a3 = a3;
  s.ether = ether;
  // The body length leaves out the 8 bytes of LLC/SNAP. A default frame is therefore 24 + 8 + 100
  // = 132 bytes, and fc1 = 0x03 adds 6 for the fourth address.
  s.body = body;
  return MakeFrame(s);
}

// Adds the transmit steps to the data fixture, whose r, vap, ic and bss the helpers use. Transmit
// covers the entry from above, Encap the step after the driver core has the frame, and Finish the
// completion. A frame that Encap returns still has to go through Finish, or its node reference
// stays behind.
class Output : public DataTest {
 protected:
  // ieee80211_vap_transmit as the send pump calls it.
  NTSTATUS Transmit(wbuf* wb) {
    NTSTATUS st = 0;
    r.Passive([&] { st = ieee80211_vap_transmit(vap, wb); });
    return st;
  }
  // ieee80211_encap as the driver core calls it, for a frame holding a BSS-node reference.
  wbuf* Encap(wbuf* wb, ieee80211_node* ni = nullptr) {
    if (ni == nullptr) ni = bss;
    // The reference is taken on behalf of the frame. If ieee80211_encap fails it completes the
    // frame and the reference goes with it; otherwise completing the returned frame drops it.
    wbuf_set_node(wb, ieee80211_ref_node(ni));
    wbuf* out = nullptr;
    r.Passive([&] { out = ieee80211_encap(ni, wb); });
    return out;
  }
  void Finish(wbuf* wb) {
    r.Passive([&] { ieee80211_complete_wbuf(wb); });
  }
};

TEST_F(Output, UserPriorityToAccessCategoryUnderAdmissionControl) {
  bss->ni_flags |= IEEE80211_NODE_QOS;
  // ACM bits: 1 best effort, 2 background, 4 video, 8 voice.
  const struct {
    ULONG up;
    // Priority 7 starts at voice and steps down past each barred class: 8 moves it to video, 8 | 4
    // to best effort and 8 | 4 | 1 to background. Background is the end of the line, so with 15
    // the frame stays there although that class is barred too. A bit for a higher class has no
    // effect, as {5, 8} shows.
    int acm;
    ULONG ac;
  } cases[] = {
      {0, 0, IEEE80211_AC_BE}, {1, 0, IEEE80211_AC_BK}, {2, 0, IEEE80211_AC_BK}, {3, 0, IEEE80211_AC_BE},
      {4, 0, IEEE80211_AC_VI}, {5, 0, IEEE80211_AC_VI}, {6, 0, IEEE80211_AC_VO}, {7, 0, IEEE80211_AC_VO},
      {7, 8, IEEE80211_AC_VI}, {7, 8 | 4, IEEE80211_AC_BE}, {7, 8 | 4 | 1, IEEE80211_AC_BK},
      {7, 15, IEEE80211_AC_BK}, {5, 8, IEEE80211_AC_VI}, {0, 1, IEEE80211_AC_BK}, {1, 2, IEEE80211_AC_BK},
  };
  // Indexed by access category, so entry 0 is the bit for best effort and entry 3 the one for
  // voice.
  const int kBit[4] = {1, 2, 4, 8};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "up " << c.up << " acm " << c.acm);
    // All four parameters are written on each pass, which also clears the bits that the previous
    // row set.
    for (int ac = 0; ac < 4; ac++) ic->ic_wme.wme_params[ac].acp_acm = (c.acm & kBit[ac]) ? 1 : 0;
    wbuf* wb = fake::TxFrame(Up(), c.up);
    ieee80211_classify(bss, wb);
    EXPECT_EQ(wb->priority, c.ac);
    wbuf_complete(wb);
  }
  // Outside station mode the access point's admission control does not apply; a node without
  // QoS always gets best effort.
  ic->ic_opmode = IEEE80211_OPMODE_IBSS;
  wbuf* wb = fake::TxFrame(Up(), 7);
  ieee80211_classify(bss, wb);
  EXPECT_EQ(wb->priority, IEEE80211_AC_VO);
  // The same frame is classified again, so the second call has to replace the voice result with
  // best effort.
  bss->ni_flags &= (USHORT)~IEEE80211_NODE_QOS;
  ieee80211_classify(bss, wb);
  EXPECT_EQ(wb->priority, IEEE80211_AC_BE);
  wbuf_complete(wb);
  ic->ic_opmode = IEEE80211_OPMODE_STATION;
}

TEST_F(Output, ProtectionByExemptionKeysAndPrivacy) {
  ic->ic_hw11->UnicastCipher = DOT11_CIPHER_ALGO_CCMP;
  const struct {
    // Action 0 wants a key: a mapping or default key protects the frame, and a unicast frame
    // without either fails. Action 1 leaves the frame clear even with keys present. Action 2
    // protects a unicast frame only if a mapping key exists; a default key is not enough. The row
    // with 7 comes out as action 0 does.
    ULONG action;
    // For a group frame without a key the privacy bit of the BSS decides: without it the frame
    // goes out clear, with it action 0 fails. A mapping key does not protect a group frame under
    // action 2.
    bool mappingKey, defaultKey, group, privacy;
    int result;  // 1 protected, 0 clear, -1 failed
  } cases[] = {
      {0, true, false, false, false, 1},  {0, false, true, false, false, 1},  {0, false, false, false, false, -1},
      {1, true, true, false, false, 0},   {1, false, false, false, false, 0}, {2, true, false, false, false, 1},
      {2, false, true, false, false, 0},  {2, false, false, false, false, 0}, {7, false, true, false, false, 1},
      {0, false, true, true, false, 1},   {0, false, false, true, false, 0},  {0, false, false, true, true, -1},
      {2, true, false, true, true, 0},    {1, false, false, true, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "action " << c.action << " mapping " << c.mappingKey << " default "
                                    << c.defaultKey << " group " << c.group << " privacy " << c.privacy);
    // Keys from the previous row would otherwise remain and protect a frame that is meant to have
    // none.
    fake::ClearMappingKeys(vap);
    const UCHAR* a1 = c.group ? kBcast : kBssid;
    // The key is stored under the receiver address, so in a group row it belongs to the broadcast
    // address.
    if (c.mappingKey) fake::SetMappingKey(vap, a1);
    // A default key takes both an index and an installed key at that index, so the two fields
    // change together.
    vap->iv_def_txkey = c.defaultKey ? 1 : IEEE80211_KEYIX_NONE;
    vap->iv_nw_keys[1].wk_installed = c.defaultKey ? 1 : 0;
    // The two values differ in 0x0010, the privacy bit of the capability field.
    bss->ni_capinfo = c.privacy ? 0x0011 : 0x0001;
    // Completions pile up over the rows, so the check is made against the count before this frame.
    const size_t completed = fake::data().send_completed.size();
    wbuf* wb = Encap(fake::TxFrame(Up(a1, kRemote, 0x0800, 100, 0x01), 0, c.action));
    if (c.result < 0) {
      // A null result means the frame has already been completed as failed. Finish must not run on
      // it again, hence the continue below.
      EXPECT_EQ(wb, nullptr);
      ASSERT_EQ(fake::data().send_completed.size(), completed + 1);
      EXPECT_EQ(fake::data().send_completed.back().status, WBUF_STATUS_TX_FAILED);
      continue;
    }
    ASSERT_NE(wb, nullptr);
    // 0x40 in the second frame control byte is the Protected Frame bit.
    EXPECT_EQ((wb->data[1] & 0x40) != 0, c.result == 1);
    Finish(wb);
  }
  // Safe mode or no unicast cipher: the host decides nothing.
  for (int i = 0; i < 2; i++) {
    // The last row above left no keys, so this unicast frame with action 0 would fail if the host
    // decided. Safe mode has to be the first pass because the cipher is still set then, and the
    // second pass sets it to 0 without restoring it.
    if (i == 0) ic->ic_flags_ext |= IEEE80211_FEXT_SAFEMODE;
    else ic->ic_hw11->UnicastCipher = 0;
    wbuf* wb = Encap(fake::TxFrame(Up(), 0, 0));
    ASSERT_NE(wb, nullptr);
    EXPECT_EQ(wb->data[1] & 0x40, 0);
    Finish(wb);
    ic->ic_flags_ext &= ~IEEE80211_FEXT_SAFEMODE;
  }
}

TEST_F(Output, QosFieldAndSequenceNumbers) {
  bss->ni_flags |= IEEE80211_NODE_QOS;
  ic->ic_flags |= IEEE80211_F_WME;
  const struct {
    const char* name;
    ULONG up;
    USHORT ether;
    bool pad, noack;
    // The QoS field adds 2 bytes. With alignment on, 24 + 2 = 26 is filled up to 28, so the frame
    // grows by 4.
    size_t grow;
    // The TID follows from the access category and not from the priority handed in: priority 4 is
    // video and goes out as 5. A missing acknowledgement adds 0x20, giving 0x21 for background.
    // EAPOL gets no QoS field even at priority 6.
    int qos;  // first QoS byte, or -1: no QoS field
    UCHAR fc1 = 0x01;
  } cases[] = {
      {"voice", 6, 0x0800, false, false, 2, 6},
      {"video aligned", 4, 0x0800, true, false, 4, 5},
      {"background without ack", 1, 0x0800, false, true, 2, 1 | 0x20},
      {"best effort", 0, 0x0800, false, false, 2, 0},
      {"EAPOL", 6, 0x888E, false, false, 0, -1},
      // 30 + 2 bytes is already a multiple of 4: the aligned field stays 2 bytes.
      {"four addresses aligned", 4, 0x0800, true, false, 2, 5, 0x03},
      {"four addresses", 6, 0x0800, false, false, 2, 6, 0x03},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.pad) ic->ic_flags |= IEEE80211_F_DATAPAD;
    // The no-ack setting is written to all categories on each pass, so the row need not know which
    // one its frame ends up in.
    for (auto& p : ic->ic_wme.wme_params) p.acp_noack = c.noack ? 1 : 0;
    // Kept as a separate copy, since the wbuf's own bytes move when the QoS field is put in.
    const std::vector<UCHAR> in = Up(kBssid, kRemote, c.ether, 100, c.fc1);
    const size_t hdr = c.fc1 == 0x03 ? 30 : 24;
    wbuf* wb = fake::TxFrame(in, c.up);
    // Has to come before Encap, because the class chosen here determines the TID in the QoS field.
    ieee80211_classify(bss, wb);
    // The low four bits of the QoS byte are the TID, so 0x21 gives 1. The value 16 stands for a
    // frame without a QoS field, which uses the node's general counter.
    const ULONG tid = c.qos >= 0 ? (ULONG)(c.qos & 0x0F) : 16;
    USHORT* counter = tid < 16 ? &bss->ni_txseqs[tid] : &bss->ni_txseq;
    *counter = 0x123;
    wb = Encap(wb);
    ASSERT_NE(wb, nullptr);
    EXPECT_EQ(wb->len, in.size() + c.grow);
    // The sequence control field is little-endian, with the number in the upper 12 bits and the
    // fragment number in the lower 4. A counter of 0x123 therefore reads as 0x1230.
    const USHORT seq = (USHORT)(wb->data[22] | wb->data[23] << 8);
    EXPECT_EQ(seq, 0x123 << 4) << "counter of TID " << tid;
    EXPECT_EQ(*counter, 0x124);
    if (c.qos >= 0) {
      EXPECT_EQ(wb->data[0], 0x88);
      EXPECT_EQ(wb->data[hdr], c.qos);
      EXPECT_EQ(wb->data[hdr + 1], 0);
      EXPECT_EQ(0, std::memcmp(wb->data + hdr + c.grow, in.data() + hdr, in.size() - hdr)) << "body moved whole";
    } else {
      EXPECT_EQ(wb->data[0], 0x08);
    }
    // Eighteen bytes cover the three addresses and stop just before the sequence control field,
    // which is meant to change.
    EXPECT_EQ(0, std::memcmp(wb->data + 4, in.data() + 4, 18)) << "addresses kept";
    // With a 24-byte header the length is 0 and the comparison passes trivially; it matters in the
    // four-address rows.
    EXPECT_EQ(0, std::memcmp(wb->data + 24, in.data() + 24, hdr - 24)) << "address 4 kept";
    Finish(wb);
    ic->ic_flags &= ~IEEE80211_F_DATAPAD;
  }
  // 16-bit wrap: the field shows the low 12 bits.
  bss->ni_txseq = 0xFFFF;
  // Without QoS the frames draw on ni_txseq, the counter that was just set.
  bss->ni_flags &= (USHORT)~IEEE80211_NODE_QOS;
  for (USHORT expect : {(USHORT)0xFFF0, (USHORT)0x0000}) {
    wbuf* wb = Encap(fake::TxFrame(Up()));
    EXPECT_EQ((USHORT)(wb->data[22] | wb->data[23] << 8), expect);
    Finish(wb);
  }
}

TEST_F(Output, FastFrameOfTwoFrames) {
  // Bodies of 100 bytes after the header: LLC/SNAP and 92 bytes.
  wbuf* first = fake::TxFrame(Up(kBssid, kRemote, 0x0800, 92), 0, 1);
  wbuf* second = fake::TxFrame(Up(kBssid, kGroup, 0x0800, 92));
  first->flags |= WBUF_FLAG_FASTFRAME;
  first->priority = IEEE80211_AC_VI;
  // Only the first frame is handed to Encap. The second travels behind it and needs a node
  // reference of its own, taken below, because the helper references just the frame it is given.
  wbuf_set_next(first, second);
  wbuf_set_node(second, ieee80211_ref_node(bss));
  // The sources are completed inside Encap, so what the joined frame is compared with must be
  // copied beforehand.
  const std::vector<UCHAR> h1(first->data, first->data + 24);
  const std::vector<UCHAR> b1(first->data + 24, first->data + 124);
  const std::vector<UCHAR> b2(second->data + 24, second->data + 124);
  // The second frame's reference is already counted here. Encap adds one for the first, the join
  // releases both, and the new frame holds one, which brings the count back to this value.
  const LONG refs = bss->ni_refcnt;
  wbuf* ff = Encap(first);
  ASSERT_NE(ff, nullptr);
  // The length is 24 of header, 8 of SNAP and 6 zero bytes, then 14 + 100 + 2 for the first
  // subframe and 14 + 100 for the second: 38 + 116 + 114 = 268.
  EXPECT_EQ(ff->len, 268u);
  EXPECT_EQ(wbuf_headroom(ff), 14u) << "room for the QoS field and the security header";
  const UCHAR* p = ff->data;
  EXPECT_EQ(0, std::memcmp(p + 4, h1.data() + 4, 18)) << "the first frame's header";
  const UCHAR snap[8] = {0xAA, 0xAA, 0x03, 0x00, 0x03, 0x7F, 0x88, 0xBD};
  EXPECT_EQ(0, std::memcmp(p + 24, snap, 8));
  for (int i = 32; i < 38; i++) EXPECT_EQ(p[i], 0) << i;
  // Subframe 1 (To DS: destination address 3, source address 2), its body, two bytes of fill.
  EXPECT_EQ(0, std::memcmp(p + 38, kRemote, 6));
  EXPECT_EQ(0, std::memcmp(p + 44, kOwnMac, 6));
  // The subframe length is big-endian and counts the 100 bytes of the body, without the 14-byte
  // subframe header or the fill.
  EXPECT_EQ(p[50], 0);
  EXPECT_EQ(p[51], 100);
  EXPECT_EQ(std::vector<UCHAR>(p + 52, p + 152), b1);
  // The first subframe takes 14 + 100 = 114 bytes, and two bytes of fill make it 116, a multiple
  // of 4. The second one thus starts at 38 + 116 = 154.
  EXPECT_EQ(0, std::memcmp(p + 154, kGroup, 6));
  EXPECT_EQ(0, std::memcmp(p + 160, kOwnMac, 6));
  EXPECT_EQ(p[167], 100);
  EXPECT_EQ(std::vector<UCHAR>(p + 168, p + 268), b2);
  EXPECT_EQ(ff->priority, (ULONG)IEEE80211_AC_VI);
  // The exemption action 1 was given to the first frame only, so the joined frame must have
  // inherited it from there.
  EXPECT_EQ(MpWbufGetExemptionAction(ff), 1u);
  EXPECT_EQ(ff->node, bss);
  ASSERT_EQ(fake::data().send_completed.size(), 2u);
  EXPECT_EQ(fake::data().send_completed[0].status, 0u) << "both sources count as sent";
  EXPECT_EQ(fake::data().send_completed[1].status, 0u);
  EXPECT_EQ(bss->ni_refcnt, refs) << "the sources' references went, the fast frame holds one";
  Finish(ff);

  // Failures fail both frames: no buffer, or a four-address frame.
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    fake::data().send_completed.clear();
    wbuf* a = fake::TxFrame(Up());
    wbuf* b = fake::TxFrame(i == 0 ? Up() : Up(kBssid, kRemote, 0x0800, 100, 0x03));
    a->flags |= WBUF_FLAG_FASTFRAME;
    wbuf_set_next(a, b);
    wbuf_set_node(b, ieee80211_ref_node(bss));
    // The first pass allows no buffer. The second sets a limit far out of reach, so the
    // four-address frame is the cause of the failure there.
    fake::data().own_nbl_limit = i == 0 ? 0 : 1 << 30;
    // Includes the reference of b but not yet that of a. Encap adds one and the failure drops two,
    // which leaves one less than before.
    const LONG before = bss->ni_refcnt;
    EXPECT_EQ(Encap(a), nullptr);
    ASSERT_EQ(fake::data().send_completed.size(), 2u);
    for (const auto& c : fake::data().send_completed) EXPECT_EQ(c.status, WBUF_STATUS_TX_FAILED);
    EXPECT_EQ(bss->ni_refcnt, before - 1) << "no reference left behind";
  }
}

TEST_F(Output, TransmitStatistics) {
  const struct {
    ULONG status, retries;
    bool group;
    ULONG ac;
    // One retry counts as a retry, and three count as a multiple retry as well, in both cases once
    // for the frame and not once for each attempt. A failure with XRETRY goes to the PHY's failed
    // counter, and one without it to the MAC failures. A frame sent in category 2 or 3 also counts
    // as high-priority traffic.
    int frames, mcast, retry, multi, failed, macOk, macFail, hipri;
  } cases[] = {
      {0, 0, false, 0, 1, 0, 0, 0, 0, 1, 0, 0},
      {0, 1, false, 0, 1, 0, 1, 0, 0, 1, 0, 0},
      {0, 3, true, 3, 1, 1, 1, 1, 0, 1, 0, 1},
      {0, 0, false, 2, 1, 0, 0, 0, 0, 1, 0, 1},
      {WBUF_STATUS_TX_FAILED | WBUF_STATUS_TX_XRETRY, 7, false, 0, 0, 0, 0, 0, 1, 0, 0, 0},
      {WBUF_STATUS_TX_FAILED, 0, true, 0, 0, 0, 0, 0, 0, 0, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "status " << c.status << " retries " << c.retries);
    ULONGLONG before[IEEE80211_MODE_COUNTERS];
    // The counters run on from row to row, so the expectations are differences from this snapshot.
    std::memcpy(before, ic->ic_mode_stats[ic->ic_curmode], sizeof(before));
    const ieee80211_mac_stats mac = Mac(c.group);
    const ULONG hipri = ic->ic_wme.wme_hipri_traffic;
    ic->ic_hw11->Scan.ss_last_activity = -1;  // no activity noted yet
    wbuf* wb = fake::TxFrame(Up());
    if (c.group) wbuf_set_group(wb);
    wb->status = c.status;
    // The statistics take the retry count from hw_stamp.
    wb->hw_stamp = c.retries;
    wb->priority = c.ac;
    r.Passive([&] { ieee80211_tx_stats(vap, wb); });
    auto delta = [&](int k) { return (int)(Phy(k) - before[k]); };
    EXPECT_EQ(delta(IEEE80211_MSTAT_TX_FRAMES), c.frames);
    EXPECT_EQ(delta(IEEE80211_MSTAT_TX_FRAGMENTS), c.frames);
    EXPECT_EQ(delta(IEEE80211_MSTAT_TX_MCAST_FRAMES), c.mcast);
    EXPECT_EQ(delta(IEEE80211_MSTAT_TX_RETRY), c.retry);
    EXPECT_EQ(delta(IEEE80211_MSTAT_TX_MULTI_RETRY), c.multi);
    EXPECT_EQ(delta(IEEE80211_MSTAT_TX_FAILED), c.failed);
    EXPECT_EQ((int)(Mac(c.group).ms_tx_frames - mac.ms_tx_frames), c.macOk);
    EXPECT_EQ((int)(Mac(c.group).ms_tx_failures - mac.ms_tx_failures), c.macFail);
    EXPECT_EQ((int)(ic->ic_wme.wme_hipri_traffic - hipri), c.hipri);
    EXPECT_NE(fake::ScanActivity(ic), -1) << "every data frame whatever its status";
    wb->status = 0;
    wbuf_complete(wb);
  }
  // Null data moves no scan activity and no LED traffic; its completion reaches power save.
  FrameFields null;
  // 0x48 is a null data frame, and 0x11 combines To DS with the power management bit.
  null.fc0 = 0x48;
  null.fc1 = 0x11;
  null.snap = false;
  null.body = 0;
  wbuf* wb = fake::TxFrame(MakeFrame(null));
  wbuf_set_pwrsave(wb);
  wbuf_set_node(wb, ieee80211_ref_node(bss));
  ic->ic_hw11->Scan.ss_last_activity = -1;
  const size_t led = fake::data().led_bytes.size();
  Finish(wb);
  EXPECT_EQ(fake::ScanActivity(ic), -1);
  EXPECT_EQ(fake::data().led_bytes.size(), led);
  // Exactly one completion has reached power save, carrying the successful status 0.
  EXPECT_EQ(fake::data().null_completes, (std::vector<ULONG>{0}));
}

TEST_F(Output, TransmitEntryGates) {
  // A sleep pending keeps the frame with the caller, untouched.
  fake::data().sleep_pending = TRUE;
  wbuf* wb = fake::TxFrame(Up());
  // On STATUS_PENDING the caller still owns the frame, which is why the test completes it itself
  // further down. It has neither a node nor a failure status at this point.
  EXPECT_EQ(Transmit(wb), STATUS_PENDING);
  EXPECT_EQ(wb->status, 0u);
  EXPECT_EQ(wb->node, nullptr);
  EXPECT_TRUE(fake::data().wakeups.empty());
  fake::data().sleep_pending = FALSE;
  wbuf_complete(wb);

  // Outside RUN, or with no node for the destination: failed at once and counted.
  const struct {
    const char* why;
    LONG state;
    ULONG opmode;
    const UCHAR* a1;
    UCHAR fc1;
  } cases[] = {
      {"scan", IEEE80211_STATE_SCAN, IEEE80211_OPMODE_STATION, kBssid, 0x01},
      {"assoc", IEEE80211_STATE_ASSOC, IEEE80211_OPMODE_STATION, kBssid, 0x01},
      {"unknown ad hoc peer", IEEE80211_STATE_RUN, IEEE80211_OPMODE_IBSS, kRemote, 0x00},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    vap->iv_state = c.state;
    ic->ic_opmode = c.opmode;
    fake::data().send_completed.clear();
    const ULONGLONG failures = Mac(false).ms_tx_failures;
    // A refused frame is completed by the transmit entry itself, so the test must not complete it
    // a second time.
    EXPECT_EQ(Transmit(fake::TxFrame(Up(c.a1, kRemote, 0x0800, 100, c.fc1))), STATUS_UNSUCCESSFUL);
    ASSERT_EQ(fake::data().send_completed.size(), 1u);
    EXPECT_EQ(fake::data().send_completed[0].status, WBUF_STATUS_TX_FAILED);
    EXPECT_EQ(Mac(false).ms_tx_failures, failures + 1);
  }
  ic->ic_opmode = IEEE80211_OPMODE_STATION;
  vap->iv_state = IEEE80211_STATE_RUN;

  // In RUN the frame goes to the driver core with the node's reference, and power save wakes.
  const LONG refs = bss->ni_refcnt;
  // Holding the frame in the fake driver core allows a look at it between the handover and the
  // completion.
  fake::data().hold_data = true;
  // Address 1 is the access point, so the multicast mark must come from the destination, which a
  // To DS frame carries in address 3.
  EXPECT_EQ(Transmit(fake::TxFrame(Up(kBssid, kBcast))), STATUS_SUCCESS);
  ASSERT_EQ(fake::data().held.size(), 1u);
  EXPECT_TRUE(wbuf_is_mcast(fake::data().held[0]));
  EXPECT_EQ(fake::data().held[0]->node, bss);
  EXPECT_EQ(bss->ni_refcnt, refs + 1);
  EXPECT_EQ(fake::data().wakeups.back(), 2u);
  Finish(fake::data().held[0]);
  EXPECT_EQ(bss->ni_refcnt, refs);
  // A frame too short for the header it must carry is refused.
  EXPECT_EQ(Transmit(fake::TxFrame(std::vector<UCHAR>(20, 0x08))), STATUS_UNSUCCESSFUL);
}

TEST_F(Output, HeaderOfFramesTheLayerBuilds) {
  // Each address is filled with a different value, so an address in the wrong slot cannot pass.
  const UCHAR sa[6] = {1, 1, 1, 1, 1, 1}, da[6] = {2, 2, 2, 2, 2, 2}, bssid[6] = {3, 3, 3, 3, 3, 3};
  const struct {
    UCHAR fc0;
    ULONG opmode;
    int fc1;  // -1: not written
    // Data frames follow the mode: a station sends to the BSSID with the destination in address 3,
    // an access point sends from the BSSID with the source in address 3, and the other two modes
    // with addresses use no DS bit. The rows with 0x40 and 0xB4 are not data and keep the plain
    // order of destination, source and BSSID, even for an access point.
    const UCHAR *a1, *a2, *a3;
  } cases[] = {
      {0x48, IEEE80211_OPMODE_STATION, 0x01, bssid, sa, da},
      {0x08, IEEE80211_OPMODE_IBSS, 0x00, da, sa, bssid},
      {0x08, 3, 0x00, da, sa, bssid},
      {0x08, IEEE80211_OPMODE_AP, 0x02, da, bssid, sa},
      {0x08, IEEE80211_OPMODE_MONITOR, -1, nullptr, nullptr, nullptr},
      {0x40, IEEE80211_OPMODE_STATION, 0x00, da, sa, bssid},
      {0xB4, IEEE80211_OPMODE_AP, 0x00, da, sa, bssid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "fc0 " << (int)c.fc0 << " opmode " << c.opmode);
    ic->ic_opmode = c.opmode;
    bss->ni_txseq = 0x42;
    UCHAR frame[24];
    // The 0xEE fill shows which bytes the setup leaves unwritten in the monitor row.
    std::memset(frame, 0xEE, sizeof frame);
    ieee80211_send_setup(vap, bss, frame, c.fc0, sa, da, bssid);
    EXPECT_EQ(frame[0], c.fc0);
    EXPECT_EQ(frame[2], 0);
    EXPECT_EQ(frame[3], 0);
    // The number is taken from the node's counter in the monitor row too, although the addresses
    // are not written there: 0x42 becomes 0x420 and the counter moves to 0x43.
    EXPECT_EQ((USHORT)(frame[22] | frame[23] << 8), 0x42 << 4);
    EXPECT_EQ(bss->ni_txseq, 0x43);
    if (c.fc1 < 0) {
      EXPECT_EQ(frame[1], 0xEE);
      EXPECT_EQ(frame[4], 0xEE);
      continue;
    }
    EXPECT_EQ(frame[1], c.fc1);
    EXPECT_EQ(0, std::memcmp(frame + 4, c.a1, 6));
    EXPECT_EQ(0, std::memcmp(frame + 10, c.a2, 6));
    EXPECT_EQ(0, std::memcmp(frame + 16, c.a3, 6));
  }
  ic->ic_opmode = IEEE80211_OPMODE_STATION;
  // A call with 3 passes nothing on to the driver side, and the call with 0 is passed on once.
  ieee80211_pwrsave_txdrained(ic, 3);
  EXPECT_EQ(fake::data().txq_drained, 0);
  ieee80211_pwrsave_txdrained(ic, 0);
  EXPECT_EQ(fake::data().txq_drained, 1);
}

}  // namespace
