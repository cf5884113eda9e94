// Fast frames and transmit coalescing at the head of the data transmit path, over the real
// transmit code and the shared fake device object.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kyr/kyr_core.h"
#include "kyr/kyr_ff.h"
#include "kyr/kyr_softc.h"
#include "kyr/winvista/kyr_hw.h"
#include "net80211/ieee80211_node.h"
#include "tx_fixture.h"

using kyrfake::TxN;
using kyrtest::DataFrame;
using kyrtest::Frame;
using kyrtest::kGroupMac;
using kyrtest::kPeerMac;
using kyrtest::TxBed;

namespace {

// FfBed sets this bit in both iv_features and ni_vendor_cap, because staging needs both sides;
// PeersThatNeverStage clears them one at a time.
constexpr UCHAR kFastFrames = 0x04;

// Returns a copy, so later writes into the frame buffer do not change what a test has captured.
std::vector<UCHAR> DataOf(wbuf* wb) { return std::vector<UCHAR>(wb->data, wb->data + wb->len); }

// A bed whose interface and peer both allow fast frames.
struct FfBed : TxBed {
  // EXPECT and not ASSERT, because a fatal assertion returns from the function and cannot be used
  // in a constructor.
  FfBed() {
    EXPECT_EQ(Setup(16), STATUS_SUCCESS);
    vap->iv_features |= kFastFrames;
    ni.ni_vendor_cap |= kFastFrames;
  }
  // Sends one frame to the bed's own peer, or to another node if one is given, and returns the
  // buffer so the test can ask where it ended up.
  wbuf* Send(const Frame& f, ieee80211_node* to = nullptr) {
    wbuf* wb = MakeWbuf(f);
    if (to != nullptr) {
      // The buffer already holds a reference on its first node. Swapping the pointer alone would
      // leave that node's count one too high and the new node's one too low.
      ieee80211_node_release(wb->node);
      wb->node = ieee80211_ref_node(to);
    }
    // Starts as a failure, so the check below cannot pass unless the send really returned success.
    NTSTATUS st = STATUS_UNSUCCESSFUL;
    Dpc([&] { st = kyr_tx_send(wb); });
    EXPECT_EQ(st, STATUS_SUCCESS);
    return wb;
  }
  // Two frames on the hardware queue: the next one may be staged.
  void FillQueue() {
    Send(DataFrame(kPeerMac, 100));
    Send(DataFrame(kPeerMac, 100));
  }
  kyr_txq* Be() { return sc->ac2q[KYR_WME_AC_BE]; }
  // The mask keeps the index within slots 0 to 3. The comparison is with this very buffer, so
  // another frame in the same slot does not count.
  bool Staged(wbuf* wb) { return an.ffbuf[wb->priority & 3] == wb; }
  // Looks for a transmit buffer that holds the frame. A staged frame has none until it is flushed
  // or paired.
  bool OnQueue(wbuf* wb) { return FirstBufOf(wb) != nullptr; }
};

TEST(FastFrames, ThirdFrameWaitsAndTheFourthJoinsIt) {
  FfBed b;
  std::vector<wbuf*> encapped;
  // Logs the frame it is handed and passes it through unchanged. A pair arrives as one call with
  // the second frame linked behind the first, so the vector counts calls and not frames.
  TxN().encap = [&](ieee80211_node*, wbuf* wb) {
    encapped.push_back(wb);
    return wb;
  };
  wbuf* w1 = b.Send(DataFrame(kPeerMac, 100));
  wbuf* w2 = b.Send(DataFrame(kPeerMac, 100));
  EXPECT_TRUE(b.OnQueue(w1) && b.OnQueue(w2)) << "a queue below depth 2 stages nothing";
  wbuf* w3 = b.Send(DataFrame(kPeerMac, 100));
  EXPECT_TRUE(b.Staged(w3));
  EXPECT_FALSE(b.OnQueue(w3));
  // The peer's slot and the queue's stage list must name the same frame; both are checked empty
  // again once the pair has left.
  EXPECT_EQ(kyr_stageq_last(&b.Be()->axq_stageq), w3);
  EXPECT_EQ(encapped.size(), 2u) << "a staged frame is not encapsulated";

  wbuf* w4 = b.Send(DataFrame(kPeerMac, 100));
  // Four frames make three calls: one each for the first two and a single one for the pair.
  ASSERT_EQ(encapped.size(), 3u);
  EXPECT_EQ(encapped[2], w3) << "the pair goes to the encapsulation, staged frame first";
  EXPECT_EQ(wbuf_next(w3), w4);
  // Just the head carries the mark; the second frame is reached through the link.
  EXPECT_TRUE(wbuf_is_fastframe(w3));
  EXPECT_FALSE(wbuf_is_fastframe(w4));
  EXPECT_EQ(b.an.ffbuf[KYR_WME_AC_BE], nullptr);
  EXPECT_TRUE(kyr_stageq_empty(&b.Be()->axq_stageq));
}

TEST(FastFrames, PeersThatNeverStage) {
  struct Case {
    const char* name;
    void (*set)(FfBed&);
  };
  // Each row breaks one condition of a bed that otherwise stages, so that condition alone must be
  // enough. The threshold of 2345 is one below the limit, and a TXOP of 1 is 32 us, far less than
  // the air time of a 100-byte frame at 1 Mb/s.
  const Case cases[] = {
      {"peer without the capability", [](FfBed& b) { b.ni.ni_vendor_cap = 0; }},
      {"interface without the feature", [](FfBed& b) { b.vap->iv_features = 0; }},
      {"HT peer", [](FfBed& b) { b.ni.ni_flags |= IEEE80211_NODE_HT; }},
      {"fragmentation threshold below 2346", [](FfBed& b) { b.vap->iv_fragthreshold = 2345; }},
      {"ad hoc interface", [](FfBed& b) { b.ic->ic_opmode = IEEE80211_OPMODE_IBSS; }},
      {"TXOP shorter than the pair", [](FfBed& b) { b.ic->ic_wme.wme_params[0].acp_txop = 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FfBed b;
    // Applied before the queue is filled, so no frame in the bed is sent under staging conditions.
    c.set(b);
    b.FillQueue();
    // The queue is already two deep, so its depth cannot be why these frames go straight through.
    // Repeating the send also shows that none of them is held for a later one.
    for (int i = 0; i < 3; i++) {
      wbuf* wb = b.Send(DataFrame(kPeerMac, 100));
      EXPECT_TRUE(b.OnQueue(wb));
      EXPECT_FALSE(wbuf_is_fastframe(wb));
    }
    EXPECT_TRUE(kyr_stageq_empty(&b.Be()->axq_stageq));
  }
}

TEST(FastFrames, AccessPointStagesUnicastOnly) {
  FfBed b;
  b.ic->ic_opmode = IEEE80211_OPMODE_AP;
  b.FillQueue();
  // Sent with the queue already deep enough, so the refusal comes from the group address; the
  // unicast frame below differs from it in nothing else.
  wbuf* group = b.Send(DataFrame(kGroupMac, 100, 0x08, 0x02));
  EXPECT_FALSE(b.Staged(group));
  wbuf* unicast = b.Send(DataFrame(kPeerMac, 100, 0x08, 0x02));
  EXPECT_TRUE(b.Staged(unicast));
}

TEST(FastFrames, TxopLimitAgainstThePairsAirTime) {
  // 1 Mb/s (rate index 0): a 100-byte frame takes about 1.6 ms with the fast-frame overhead, a
  // 500-byte one about 4.8 ms.
  struct Case {
    USHORT txop;  // units of 32 us
    UCHAR privflags;
    ULONG body;
    bool staged;
  } cases[] = {
      {0, 0, 500, true},        // no limit
      {0, 0x04, 500, true},     // no limit even with the channel's cap
      {200, 0, 500, true},      // 6,400 us
      {200, 0x04, 500, false},  // capped at 4,000 us
      {200, 0x04, 100, true},
      {30, 0, 100, false},      // 960 us
  };
  // Limits are compared in microseconds: 200 x 32 = 6,400 admits the 4.8 ms of a 500-byte body,
  // the 4,000 cap refuses it but still admits the 1.6 ms of a 100-byte body, and 30 x 32 = 960
  // refuses even that. A TXOP of 0 means no limit, and the cap does not turn it into one.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "txop " << c.txop << " flags " << (int)c.privflags << " body " << c.body);
    FfBed b;
    b.ic->ic_wme.wme_params[0].acp_txop = c.txop;
    b.sc->curchan.privFlags = c.privflags;
    b.FillQueue();
    wbuf* wb = b.Send(DataFrame(kPeerMac, c.body));
    EXPECT_EQ(b.Staged(wb), c.staged);
  }
}

TEST(FastFrames, PrivacyCountsTwentyFourBytesMoreAgainstTheTxop) {
  // A TXOP the frame fits with the 72 bytes of fast-frame framing, but not with the 96 of a
  // protected pair.
  const Frame f = DataFrame(kPeerMac, 100);
  for (bool privacy : {false, true}) {
    SCOPED_TRACE(privacy ? "privacy" : "clear");
    FfBed b;
    const ULONG len = (ULONG)f.bytes.size();
    // Both durations come from the HAL, with the bed's rate table and the peer's last rate index,
    // so the limit below follows the frame's computed air time and not a fixed figure.
    const ULONG clear_us = kyr_hal_frame_duration(b.sc->hal, b.sc->rates[13], len + 72, b.an.lastrix, 0);
    const ULONG protected_us = kyr_hal_frame_duration(b.sc->hal, b.sc->rates[13], len + 96, b.an.lastrix, 0);
    // Rounds up to whole 32 us units, so the limit is not below the unprotected time: 1,600 us
    // gives 50 units, 1,601 us gives 51. Rounding down could refuse the clear case too.
    const USHORT txop = (USHORT)((clear_us + 31) / 32);
    // Rounding up can add as much as 31 us. This makes sure the 24 extra bytes still exceed the
    // limit; otherwise the privacy case would prove nothing.
    ASSERT_GT(protected_us, txop * 32u);
    b.ic->ic_wme.wme_params[0].acp_txop = txop;
    if (privacy) b.ic->ic_flags |= IEEE80211_F_PRIVACY;
    b.FillQueue();
    EXPECT_EQ(b.Staged(b.Send(f)), !privacy);
  }
}

TEST(FastFrames, TxopViolationWithAStagedFrameFlushesIt) {
  FfBed b;
  b.FillQueue();
  wbuf* staged = b.Send(DataFrame(kPeerMac, 100));
  ASSERT_TRUE(b.Staged(staged));
  // Changed after the first frame was staged, so the limit is met by the second frame while the
  // slot is occupied.
  b.ic->ic_wme.wme_params[0].acp_txop = 30;  // 960 us: the pair no longer fits
  wbuf* next = b.Send(DataFrame(kPeerMac, 100));
  // Each frame has its own transmit buffer, so they went out separately, and the second was not
  // staged in its turn.
  EXPECT_TRUE(b.OnQueue(staged) && b.OnQueue(next));
  EXPECT_FALSE(wbuf_is_fastframe(staged));
  EXPECT_EQ(b.an.ffbuf[KYR_WME_AC_BE], nullptr);
}

TEST(FastFrames, DifferingExemptionActionsAreNeverJoined) {
  FfBed b;
  b.FillQueue();
  wbuf* staged = b.Send(DataFrame(kPeerMac, 100));
  ASSERT_TRUE(b.Staged(staged));
  // Built and sent by hand, because the exemption action has to be set between the two steps that
  // Send() joins.
  wbuf* other = b.MakeWbuf(DataFrame(kPeerMac, 100));
  MpWbufSetExemptionAction(other, 1);
  b.Dpc([&] { EXPECT_EQ(kyr_tx_send(other), STATUS_SUCCESS); });
  EXPECT_TRUE(b.OnQueue(staged)) << "the staged frame is flushed alone";
  EXPECT_TRUE(b.OnQueue(other));
  EXPECT_FALSE(wbuf_is_fastframe(staged));
  // No link may remain, or the transmit path would take the other frame as part of this one.
  EXPECT_EQ(wbuf_next(staged), nullptr);
}

// The age flush after a send runs on the queue of the frame's own access category.
TEST(FastFrames, StagedFrameGoesAloneOnceFiveFramesPassedIt) {
  for (ULONG ac = 0; ac < KYR_NUM_AC; ac++) {
    SCOPED_TRACE(testing::Message() << "access category " << ac);
    FfBed b;
    // A second peer on the same queue that never stages (HT) but still runs the age flush.
    ieee80211_node ht = b.ni;
    // The copied node still points at the first peer's kyr_node. Without a record of its own, the
    // second peer would share the slot that this test watches.
    kyr_node an2{};
    an2.node = &ht;
    ht.ni_kyr = &an2;
    // The copy carries over the first peer's count; it starts again at 1 so that references taken
    // and released for this node are counted on their own.
    ht.ni_refcnt = 1;
    ht.ni_flags |= IEEE80211_NODE_HT;
    Frame f = DataFrame(kPeerMac, 100, 0x88);  // QoS data goes to the queue of its category
    // Selects both the hardware queue and the ffbuf slot, so each round checks the flush on a
    // different queue.
    f.priority = ac;
    b.Send(f);
    b.Send(f);
    wbuf* staged = b.Send(f);
    ASSERT_EQ(b.an.ffbuf[ac], staged);
    // The HT frames go straight to the queue and age the staged one: after the first four it still
    // waits, and the fifth pushes it out.
    for (int i = 1; i <= 5; i++) {
      b.Send(f, &ht);
      EXPECT_EQ(b.OnQueue(staged), i == 5) << "after " << i << " frames";
    }
    EXPECT_FALSE(wbuf_is_fastframe(staged));
    EXPECT_EQ(b.an.ffbuf[ac], nullptr);
  }
}

TEST(FastFrames, StartFailureWhileFlushingCompletesTheFrameAsFailed) {
  FfBed b;
  b.FillQueue();
  wbuf* staged = b.Send(DataFrame(kPeerMac, 100));
  ASSERT_TRUE(b.Staged(staged));
  // Cleared after staging, since the sends that fill the queue need the table as well.
  b.sc->rates[13] = nullptr;  // the set-up refuses every frame
  // With kyr_zero_op the flush takes the staged frame at once, without the five passing frames
  // that the age flush waits for.
  b.Dpc([&] { kyr_ffstageq_flush(b.sc.get(), b.Be(), kyr_zero_op); });
  b.sc->rates[13] = &b.rates;
  // The frame has left the stage but could not reach the queue. Completing it as failed is what
  // returns it to its sender; otherwise nothing would hold it any more.
  EXPECT_EQ(b.CompletedStatus(staged), 0x1);
  EXPECT_TRUE(kyr_stageq_empty(&b.Be()->axq_stageq));
}

// A frame staged for pairing holds an NDIS send and its node reference: every drain completes it
// as failed and empties its slot, so pause and halt never wait for it.
TEST(FastFrames, DrainsEmptyTheStages) {
  struct Case {
    const char* name;
    void (*drain)(FfBed&);
  };
  const Case cases[] = {
      {"radio off", [](FfBed& b) { b.Passive([&] { kyr_radio_disable(b.sc.get()); }); }},
      {"reset", [](FfBed& b) { b.Passive([&] { kyr_reset(b.ic); }); }},
      {"the miniport's pause", [](FfBed& b) { b.Passive([&] { kyr_hw_drain_tx(b.sc.get(), nullptr); }); }},
      {"halt", [](FfBed& b) { b.Passive([&] { kyr_stop(b.ic); }); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FfBed b;
    // Both radio bits are set so that the radio counts as on and the radio-off case has something
    // to switch off.
    b.sc->state |= KYR_ST_SW_RADIO | KYR_ST_HW_RADIO;
    b.FillQueue();
    wbuf* staged = b.Send(DataFrame(kPeerMac, 100));
    // Makes sure the frame is in the stage and not on the hardware queue, whose own drain could
    // satisfy the completion check as well.
    ASSERT_TRUE(b.Staged(staged));
    c.drain(b);
    EXPECT_EQ(b.CompletedStatus(staged), 0x1);
    EXPECT_EQ(b.an.ffbuf[KYR_WME_AC_BE], nullptr);
    EXPECT_TRUE(kyr_stageq_empty(&b.Be()->axq_stageq));
    EXPECT_EQ(b.ni.ni_refcnt, 1) << "every frame gave its node reference back";
  }
}

// ---- coalescing ----

// A send frame whose data lies in several pieces: the frame buffer reads its header from the
// first piece and copies the whole frame with copy_data.
struct PieceFrame {
  // Must stay the first member: Of() casts a wbuf pointer straight back to its PieceFrame. The
  // private area follows directly behind it.
  wbuf wb{};
  unsigned char priv[MP_TX_PRIVATE_SIZE]{};
  std::vector<std::vector<UCHAR>> pieces;
  ULONG copy_limit = ~0u;  // copy_data stops after this many bytes
  int completions = 0;
  // Starts at a value that differs from success, so a frame that was not completed cannot be taken
  // for one completed with status 0.
  ULONG status_at_completion = ~0u;

  static PieceFrame* Of(wbuf_t wb) { return reinterpret_cast<PieceFrame*>(wb); }
  // Records the completion and frees nothing, because the object belongs to the test's stack
  // frame. It clears the node pointer without releasing, so the transmit code must have settled
  // the reference itself for the counts in the tests to hold.
  static void Complete(wbuf_t wb) {
    Of(wb)->completions++;
    Of(wb)->status_at_completion = wb->status;
    wb->node = nullptr;
  }
  // Used for the map as well, so an original that was not copied gets as far as the encapsulation
  // but is not put on a queue.
  static void Nop(wbuf_t) {}
  // Treats the pieces as one run of bytes. With pieces of 24 and 76 bytes, offset 30 and length 10
  // skip the whole first piece and 6 bytes of the second, then copy 10 bytes. An offset past the
  // end gives 0.
  static ULONG Copy(wbuf_t wb, USHORT offset, USHORT length, PVOID dest) {
    PieceFrame* p = Of(wb);
    ULONG skip = offset, copied = 0;
    for (const auto& piece : p->pieces) {
      for (UCHAR byte : piece) {
        if (skip > 0) {
          skip--;
          continue;
        }
        // Tested before the write, so dest receives no byte beyond length. The returned count is
        // how the caller learns that a copy fell short.
        if (copied == length || copied == p->copy_limit) return copied;
        static_cast<UCHAR*>(dest)[copied++] = byte;
      }
    }
    return copied;
  }
  // Slots are filled by position and must follow the order of wbuf_ops. The address of this table
  // also tells an original from a copy in the encapsulation hooks.
  static constexpr wbuf_ops kOps = {nullptr, nullptr, Complete, Nop, Nop, nullptr, nullptr,
                                    nullptr, nullptr, nullptr, Copy};

  // Cuts are offsets from the start of the frame, in ascending order and within it: {24, 100, 200}
  // gives pieces of 24, 76 and 100 bytes and then the rest.
  PieceFrame(TxBed& b, const Frame& f, std::initializer_list<size_t> cuts) {
    size_t at = 0;
    for (size_t cut : cuts) {
      pieces.emplace_back(f.bytes.begin() + at, f.bytes.begin() + cut);
      at = cut;
    }
    pieces.emplace_back(f.bytes.begin() + at, f.bytes.end());
    wb.ops = &kOps;
    wb.begin = wb.data = pieces[0].data();
    // The length covers the whole frame while data points at the first piece alone, so reading len
    // bytes from data would run past that piece.
    wb.len = (USHORT)f.bytes.size();
    wb.priority = f.priority;
    wb.node = ieee80211_ref_node(&b.ni);
  }
  std::vector<UCHAR> Bytes() const {
    std::vector<UCHAR> v;
    for (const auto& p : pieces) v.insert(v.end(), p.begin(), p.end());
    return v;
  }
};


TEST(Coalescing, ModeTwoCopiesEveryMultiPieceFrameIntact) {
  for (ULONG mode : {0u, 2u}) {
    SCOPED_TRACE(mode);
    TxBed b;
    ASSERT_EQ(b.Setup(8), STATUS_SUCCESS);
    // The mode sits above bit 0, which is the switch that underruns turn on; mode 2 is stored as
    // 4.
    b.sc->coalesce = mode << 1;
    PieceFrame pf(b, DataFrame(kPeerMac, 300), {24, 100, 200});
    const std::vector<UCHAR> expect = pf.Bytes();
    const size_t free_before = b.FreeInternal();
    std::vector<wbuf*> sent;
    std::vector<UCHAR> bytes;  // as the encapsulation gets them, before the set-up writes the duration
    TxN().encap = [&](ieee80211_node*, wbuf* wb) {
      sent.push_back(wb);
      // DataOf reads len bytes in one run, which is valid for the copy but not for an original in
      // pieces.
      if (wb->ops != &PieceFrame::kOps) bytes = DataOf(wb);
      return wb;
    };
    b.Dpc([&] { kyr_tx_send(&pf.wb); });
    ASSERT_EQ(sent.size(), 1u);
    if (mode == 0) {
      EXPECT_EQ(sent[0], &pf.wb) << "mode 0 never copies";
      EXPECT_EQ(pf.completions, 0);
      EXPECT_EQ(b.FreeInternal(), free_before);
      continue;
    }
    wbuf* copy = sent[0];
    ASSERT_NE(copy, &pf.wb);
    EXPECT_EQ(bytes, expect);
    EXPECT_EQ(copy->node, &b.ni);
    EXPECT_EQ(pf.completions, 1) << "the original is completed";
    EXPECT_EQ(pf.status_at_completion, 0u);
    EXPECT_TRUE(b.FirstBufOf(copy) != nullptr);
    // The copy is still queued and holds an internal buffer and a node reference; draining returns
    // both, so the two counts below can be compared.
    b.Passive([&] { kyr_tx_drain_all(b.sc.get()); });
    EXPECT_EQ(b.ni.ni_refcnt, 1) << "no node reference left behind";
    EXPECT_EQ(b.FreeInternal(), free_before);
  }
}

TEST(Coalescing, FramesTheCopyCannotTakeGoAsTheyAre) {
  struct Case {
    const char* name;
    ULONG body;
    ULONG copy_limit;
    bool pool_empty;
  } cases[] = {
      {"too long for an internal buffer with its trailer", 2460, ~0u, false},
      {"short copy", 300, 100, false},
      {"no internal buffer", 300, ~0u, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TxBed b;
    b.sc->coalesce = 2 << 1;
    PieceFrame pf(b, DataFrame(kPeerMac, c.body), {24});
    pf.copy_limit = c.copy_limit;
    std::vector<wbuf*> taken;
    // Empties the pool by allocating until it refuses; the buffers are kept so that they can be
    // completed at the end of the case.
    if (c.pool_empty)
      while (wbuf* w = MpWbufAlloc(b.mp.get(), WBUF_KIND_INTERNAL, 100)) taken.push_back(w);
    const size_t free_before = b.FreeInternal();
    wbuf* out = nullptr;
    b.Dpc([&] { out = kyr_tx_coalescing(b.sc.get(), &pf.wb); });
    EXPECT_EQ(out, &pf.wb);
    EXPECT_EQ(pf.completions, 0);
    EXPECT_EQ(b.FreeInternal(), free_before) << "a failed copy goes back to the pool";
    // One reference is the bed's own and one the frame's. A third would mean that the abandoned
    // copy kept its reference.
    EXPECT_EQ(b.ni.ni_refcnt, 2) << "only the frame's own reference remains";
    for (wbuf* w : taken) wbuf_complete(w);
    // Nothing completed this frame, so the test drops the reference the constructor took.
    ieee80211_node_release(pf.wb.node);
  }
}

TEST(Coalescing, AutomaticModeCopiesOnceUnderrunsSwitchedItOn) {
  TxBed b;
  ASSERT_EQ(b.Setup(8), STATUS_SUCCESS);
  // Mode 1 with bit 0 clear: automatic copying that has not been switched on yet.
  b.sc->coalesce = 1 << 1;
  std::vector<wbuf*> sent;
  std::vector<UCHAR> bytes;
  TxN().encap = [&](ieee80211_node*, wbuf* wb) {
    sent.push_back(wb);
    if (wb->ops != &PieceFrame::kOps) bytes = DataOf(wb);
    return wb;
  };
  PieceFrame before(b, DataFrame(kPeerMac, 100), {24});
  b.Dpc([&] { kyr_tx_send(&before.wb); });
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], &before.wb) << "not copied before the trigger";
  ieee80211_node_release(before.wb.node);  // its map does nothing: it never reaches a queue
  kyrfake::TxDone underrun;
  underrun.ok = false;
  underrun.underrun = true;
  // Each round sends a frame, ends it with an underrun and lets the tasklet reap it; after five of
  // them bit 0 must be set.
  for (int i = 0; i < 5; i++) {
    wbuf* wb = nullptr;
    ASSERT_EQ(b.SendData(DataFrame(kPeerMac, 100), &wb), STATUS_SUCCESS);
    b.Finish(wb, underrun);
    b.Tasklet();
  }
  ASSERT_EQ(b.sc->coalesce & 1, 1u);
  PieceFrame after(b, DataFrame(kPeerMac, 100), {24});
  const std::vector<UCHAR> expect = after.Bytes();
  b.Dpc([&] { kyr_tx_send(&after.wb); });
  // One frame before the trigger, five that ran under and this one make seven.
  ASSERT_EQ(sent.size(), 7u);
  EXPECT_NE(sent.back(), &after.wb);
  EXPECT_EQ(bytes, expect);
  EXPECT_EQ(after.completions, 1);
}

}  // namespace
