// Transmit completion and the drains: the held descriptor, what is counted, averaged and
// reported, the coalescing trigger, buffers running out, and frames completed exactly once by
// every drain.
#include <gtest/gtest.h>

#include <cstring>

#include "kyr/kyr_tx.h"
#include "net80211/ieee80211_hw.h"
#include "tx_fixture.h"

namespace {

using kyrfake::TxDone;
using kyrfake::TxN;
using kyrtest::DataFrame;
using kyrtest::Frame;
using kyrtest::kGroupMac;
using kyrtest::kPeerMac;
using kyrtest::MgmtFrame;
using kyrtest::TxBed;

// The fixture reaps one queue, best effort. be can be read only after b.Setup, because the TxBed
// constructor leaves every ac2q entry null.
struct Completion : testing::Test {
  TxBed b;
  kyr_txq* be = nullptr;
  void SetUp() override {
    ASSERT_EQ(b.Setup(4), STATUS_SUCCESS);
    kyrfake::WriteDescriptorWords(b.hal);
    be = b.sc->ac2q[KYR_WME_AC_BE];
  }
  wbuf* Send(const Frame& f = DataFrame(kPeerMac, 100)) {
    wbuf* wb = nullptr;
    EXPECT_EQ(b.SendData(f, &wb), STATUS_SUCCESS);
    return wb;
  }
  // Reaps be through kyr_tx_processq directly, without kyr_tx_tasklet, so that a test can check
  // the count it returns. The empty GetTxIntrQueue hook leaves the caller's queue mask as it was,
  // so queues asked about read as done.
  ULONG Pass() {
    ULONG n = 0;
    b.hal.On(&kyr_hal_ops::GetTxIntrQueue, [](kyr_hal*, ULONG*) {});
    b.Dpc([&] { n = kyr_tx_processq(b.sc.get(), be); });
    return n;
  }
};

// Follows one buffer through its whole life: queued, completed, held, and freed by the next
// completion. The free count stays at total - 1 after each of the two completions, because exactly
// one buffer is held each time.
TEST_F(Completion, HeldDescriptorStaysUntilTheNextFrameCompletes) {
  const size_t total = b.FreeTxBufs();
  wbuf* a = Send();
  EXPECT_EQ(b.hal.Count("SetTxDP"), 1) << "the first frame on an empty queue is the list head";
  b.Finish(a);
  EXPECT_EQ(Pass(), 1u);
  EXPECT_EQ(b.CompletedStatus(a), 0);
  kyr_buf* held = kyr_bufq_first(&be->axq_q);
  ASSERT_NE(held, nullptr);
  EXPECT_TRUE(held->bf_status & KYR_BUFSTATUS_HELD);
  EXPECT_EQ(kyr_bufq_next(held), nullptr);
  EXPECT_EQ(be->axq_depth, 0u);
  EXPECT_EQ(kyr_tx_pending(b.sc.get()), 0u);
  EXPECT_EQ(b.FreeTxBufs(), total - 1);
  EXPECT_NE(be->axq_link, nullptr) << "later frames are linked behind the held descriptor";

  // Nothing more to reap: the held buffer alone counts as an empty queue.
  EXPECT_EQ(Pass(), 0u);
  EXPECT_EQ(kyr_bufq_first(&be->axq_q), held);

  // The second frame is chained through the held descriptor, by bus address in ds_link and by
  // pointer in ds_next. That is why SetTxDP stays at one call while StartTxDma goes up to two.
  wbuf* c = Send();
  EXPECT_EQ(b.hal.Count("SetTxDP"), 1);
  kyr_buf* cb = b.FirstBufOf(c);
  EXPECT_EQ(held->bf_desc->ds_link, cb->bf_daddr);
  EXPECT_EQ(held->bf_desc->ds_next, cb->bf_desc);
  EXPECT_EQ(b.hal.Count("StartTxDma"), 2);
  b.Finish(c);
  EXPECT_EQ(Pass(), 1u);
  EXPECT_EQ(b.FreeTxBufs(), total - 1) << "the old held buffer is back, the new one held";
  // Each frame here has one buffer, so cb is both the first and the last buffer of its frame and
  // becomes the held one.
  EXPECT_EQ(kyr_bufq_first(&be->axq_q), cb);
  b.ExpectBuffersAccountedFor();
}

TEST_F(Completion, ThreeSegmentFrameIsLinkedInOrderAndKeepsOnlyItsLastBuffer) {
  wbuf* wb = b.MakeWbuf(DataFrame(kPeerMac, 300));
  NTSTATUS st = STATUS_UNSUCCESSFUL;
  b.Dpc([&] {
    // Set-up and DMA start are called separately here, so that the test can choose the pieces
    // itself instead of taking those of the normal send path.
    ASSERT_EQ(kyr_tx_mpdu_setup(b.sc.get(), wb, 0), STATUS_SUCCESS);
    SCATTER_GATHER_ELEMENT frags[3] = {};
    // The first two pieces cover 24 + 200 = 224 bytes, and the third takes what is left. The
    // pieces follow each other in wb->data without a gap.
    const ULONG lens[3] = {24, 200, (ULONG)wbuf_get_pktlen(wb) - 4 - 224};
    ULONG off = 0;
    for (int i = 0; i < 3; i++) {
      frags[i].Address.QuadPart = (LONGLONG)(ULONG_PTR)(wb->data + off);
      frags[i].Length = lens[i];
      off += lens[i];
    }
    // Drops the calls made during set-up, so that the FillTxDesc list below holds only those of
    // kyr_tx_start_dma.
    b.hal.ClearCalls();
    st = kyr_tx_start_dma(wb, frags, 3);
  });
  ASSERT_EQ(st, STATUS_SUCCESS);
  // Arguments 2 and 3 are the first-piece and last-piece marks. Only the first descriptor may
  // carry the one and only the last the other; the middle one has neither.
  std::vector<std::vector<std::uint64_t>> fills;
  for (const auto* c : b.hal.All("FillTxDesc")) fills.push_back({c->args[2], c->args[3]});
  EXPECT_EQ(fills, (std::vector<std::vector<std::uint64_t>>{{1, 0}, {0, 0}, {0, 1}}));
  kyr_buf* first = b.FirstBufOf(wb);
  kyr_buf* second = kyr_bufq_next(first);
  kyr_buf* third = kyr_bufq_next(second);
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(first->bf_lastbf, third);
  EXPECT_EQ(first->bf_desc->ds_next, second->bf_desc);
  EXPECT_EQ(first->bf_desc->ds_link, second->bf_daddr);
  EXPECT_EQ(second->bf_desc->ds_next, third->bf_desc);
  EXPECT_EQ(third->bf_desc->ds_next, nullptr);
  EXPECT_EQ(third->bf_desc->ds_ctl3, first->bf_desc->ds_ctl3) << "the last descriptor carries the rate words";
  EXPECT_EQ((void*)first->bf_desc->ds_vdata, (void*)wb->data);

  // Counted while the frame still has its three buffers. Completion frees the first two and keeps
  // the third as the held descriptor, hence before + 2.
  const size_t before = b.FreeTxBufs();
  b.Finish(wb);
  EXPECT_EQ(Pass(), 1u);
  EXPECT_EQ(b.FreeTxBufs(), before + 2);
  EXPECT_EQ(TxN().log_txctl.size(), 3u) << "one transmit-control record per descriptor";
  EXPECT_EQ(TxN().log_txctl[2], third->bf_desc);
  EXPECT_EQ(TxN().log_txstatus, (std::vector<const kyr_desc*>{third->bf_desc}));
}

// Frames are reaped strictly in queue order. The finished second frame has to wait behind the
// unfinished first, and once that one is done a single pass takes both and returns 2.
TEST_F(Completion, NotDoneDescriptorEndsThePass) {
  wbuf* a = Send();
  wbuf* c = Send();
  b.Finish(c);  // the second is done, the first is not
  EXPECT_EQ(Pass(), 0u);
  EXPECT_EQ(b.CompletedStatus(a), -1);
  EXPECT_EQ(b.CompletedStatus(c), -1);
  EXPECT_EQ(be->axq_depth, 2u);
  b.Finish(a);
  EXPECT_EQ(Pass(), 2u);
  EXPECT_EQ(be->axq_depth, 0u);
}

struct OutcomeCase {
  const char* name;
  Frame frame;
  TxDone done;
  long status;        // of the completed frame buffer
  ULONG counted;      // in the pass's result
  size_t rate_calls;  // completions rate control learns from
  ULONG retries;      // the frame buffer's retry count
};

// All rows run on one bed, so the totals after the loop are sums over the table. A frame that ran
// out of retries is not counted in the pass's result, yet rate control still learns from it; a
// filtered one is left out of both.
TEST_F(Completion, OutcomesCountedAndReported) {
  TxDone ok;
  ok.longretries = 2;
  TxDone xretry;
  xretry.ok = false;
  xretry.xretry = true;
  xretry.longretries = 12;
  TxDone filtered;
  filtered.ok = false;
  filtered.filtered = true;
  const OutcomeCase cases[] = {
      {"sent", DataFrame(kPeerMac, 100), ok, 0, 1, 1, 2},
      {"retries exhausted", DataFrame(kPeerMac, 100), xretry, 0x1 | 0x2, 0, 1, 12},
      {"filtered: no result, no rate control", DataFrame(kPeerMac, 100), filtered, 0x1, 0, 0, 0},
      {"group data: never reported", DataFrame(kGroupMac, 100, 0x08, 0x02), ok, 0, 0, 0, 2},
      {"management: not a data frame", MgmtFrame(0xB0, kPeerMac, 6), ok, 0, 1, 0, 2},
  };
  for (const OutcomeCase& c : cases) {
    SCOPED_TRACE(c.name);
    TxN().rate_completions.clear();
    wbuf* wb = nullptr;
    // Picks the send path from the frame type: bit 0x08 is set in a data frame's first byte and
    // clear in the management frame's 0xB0.
    if (c.frame.bytes[0] & 0x08)
      ASSERT_EQ(b.SendData(c.frame, &wb), STATUS_SUCCESS);
    else
      ASSERT_EQ(b.SendMgt(c.frame, &wb), STATUS_SUCCESS);
    b.Finish(wb, c.done);
    EXPECT_EQ(Pass(), c.counted);
    EXPECT_EQ(b.CompletedStatus(wb), c.status);
    EXPECT_EQ(TxN().completed.back().retries, c.retries);
    EXPECT_EQ(TxN().rate_completions.size(), c.rate_calls);
    // CompletedStatus looks frames up by pointer and accepts one record at most, so old records
    // must go in case a later row gets the same pool buffer.
    TxN().completed.clear();
  }
  EXPECT_EQ(b.sc->txstats.tx_xretries, 1u);
  EXPECT_EQ(b.sc->txstats.tx_filtered, 1u);
  // Index 3 is the curmode that TxBed sets. The terms are the sent, exhausted, group and
  // management rows, 18 in all; the filtered row adds nothing.
  EXPECT_EQ(b.sc->modestats[3][KYR_MODESTAT_TX_LONGRETRY], 2u + 12 + 2 + 2);
}

TEST_F(Completion, AckRssiAndRateAverages) {
  struct Step {
    std::int8_t rssi;
    ULONG avgtxrssi;
  };
  // 295 marks no sample; 9:1 weighting of RSSI x 128. A sample below -20 is not taken, one
  // between -20 and -1 counts as 0 in the unsigned average.
  const Step steps[] = {{40, 5120}, {40, 5120}, {-21, 5120}, {-5, (5120 * 9 + 0) / 10}};
  TxN().find_rate = [](kyr_node*, ULONG, kyr_txseries* s) { s[0] = {11, 4, 0}; };
  // The steps build on each other, so their order matters. The first 40 replaces the marker with
  // 40 * 128 = 5120, the second keeps it at (46080 + 5120) / 10 = 5120, -21 is skipped, and -5
  // gives 46080 / 10 = 4608.
  for (const Step& s : steps) {
    SCOPED_TRACE((int)s.rssi);
    wbuf* wb = Send();
    TxDone d;
    d.rssi = s.rssi;
    b.Finish(wb, d);
    Pass();
    EXPECT_EQ(b.an.avgtxrssi, s.avgtxrssi);
    // The last raw value is stored even when the average refuses it, as with -21.
    EXPECT_EQ(b.sc->txstats.tx_rssi, s.rssi);
  }
  // Four frames at 54 Mb/s (rate 108): the average starts at the first sample.
  EXPECT_EQ(b.an.avgtxrate, 108u * 128);
  EXPECT_EQ(b.sc->txstats.last_txant, 1);
  EXPECT_EQ(b.sc->txstats.ant_tx[1], 4u);
}

// The frame ends in the third series after one retry there. The tries of the two series before it
// count as retries too, so the total is 1 + 4 + 3 = 8. The 0x80 added to the rate code goes with a
// rate taken from a later series.
TEST_F(Completion, LaterSeriesRateAndRetriesAreDecodedFromTheRateWords) {
  TxN().find_rate = [](kyr_node*, ULONG, kyr_txseries* s) {
    s[0] = {11, 4, 0};
    s[1] = {9, 3, 0};
    s[2] = {6, 2, 0};
  };
  wbuf* wb = Send();
  TxDone d;
  d.series = 2;
  d.longretries = 1;
  b.Finish(wb, d);
  Pass();
  ASSERT_EQ(TxN().rate_completions.size(), 1u);
  const kyr_desc_status& ts = TxN().rate_completions[0].ts;
  EXPECT_EQ(ts.ts_rate, b.rates.info[6].rateCode | 0x80);
  EXPECT_EQ(ts.ts_longretry, 1 + 4 + 3);
  EXPECT_EQ(b.sc->txstats.tx_altrate, 1u);
  // The top bit of dot11Rate is masked off before the rate is scaled by 128. This is the node's
  // first rate sample, so the average equals it.
  EXPECT_EQ(b.an.avgtxrate, (ULONG)(b.rates.info[6].dot11Rate & 0x7f) * 128);
}

TEST(Coalescing, UnderrunsSwitchItOnInModeOneOnly) {
  for (ULONG mode : {0u, 1u}) {
    SCOPED_TRACE(mode);
    // A new bed for each mode, so that underruns from the first round cannot count towards the
    // second.
    TxBed b;
    ASSERT_EQ(b.Setup(4), STATUS_SUCCESS);
    // The mode sits above bit 0, and bit 0 tells whether coalescing is on. Mode 1 therefore starts
    // as 2 and becomes 3 once the trigger fires.
    b.sc->coalesce = mode << 1;
    TxDone underrun;
    underrun.ok = false;
    underrun.underrun = true;
    for (int i = 0; i < 5; i++) {
      // Checked before each send, so the bit must still be clear after four underruns; the check
      // after the loop shows that the fifth one sets it.
      EXPECT_EQ(b.sc->coalesce & 1, 0u) << "after " << i << " underruns";
      wbuf* wb = nullptr;
      ASSERT_EQ(b.SendData(DataFrame(kPeerMac, 100), &wb), STATUS_SUCCESS);
      b.Finish(wb, underrun);
      b.Tasklet();
    }
    EXPECT_EQ(b.sc->coalesce & 1, mode == 1 ? 1u : 0u);
    EXPECT_EQ(b.sc->txstats.tx_fifoerr, 5u);
    TxN().coalesced.clear();
    ASSERT_EQ(b.SendData(DataFrame(kPeerMac, 100)), STATUS_SUCCESS);
    EXPECT_EQ(TxN().coalesced.size(), mode == 1 ? 1u : 0u) << "every later data frame is coalesced";
  }
}

TEST_F(Completion, TaskletReportsWhatIsStillQueuedAndStampsThePass) {
  // The value needs 33 bits, so a stamp cut down to 32 bits would fail the comparison with lasttx
  // below.
  b.hal.tsf = 0x123456789;
  b.hal.On(&kyr_hal_ops::GetTsf64, [](kyr_hal* ah) -> ULONGLONG { return kyrfake::FakeHal::Of(ah).tsf; });
  wbuf* a = Send();
  Send();
  b.Finish(a);
  b.Tasklet();
  EXPECT_EQ(TxN().txdrained, (std::vector<ULONG>{1}));
  EXPECT_EQ(b.sc->lasttx, 0x123456789u);
  // A queue that reports nothing done is not reaped.
  b.hal.Off(&kyr_hal_ops::GetTxIntrQueue);
  // Called directly because b.Tasklet would install the GetTxIntrQueue hook again, which the line
  // above has just removed.
  b.Dpc([&] { kyr_tx_tasklet(b.sc.get()); });
  EXPECT_EQ(TxN().completed.size(), 1u);
}

TEST_F(Completion, EmptyFreeListGivesEveryBufferBack) {
  // Three pieces with two buffers left: nothing is queued, both buffers are back.
  while (b.FreeTxBufs() > 2) Send();
  // Taken after the filler frames are queued, so an unchanged depth proves that no part of the
  // failed frame was linked in.
  const size_t queued = be->axq_depth;
  wbuf* wb = b.MakeWbuf(DataFrame(kPeerMac, 100));
  NTSTATUS st = STATUS_SUCCESS;
  b.Dpc([&] {
    ASSERT_EQ(kyr_tx_mpdu_setup(b.sc.get(), wb, 0), STATUS_SUCCESS);
    SCATTER_GATHER_ELEMENT frags[3] = {};
    for (auto& f : frags) {
      f.Address.QuadPart = (LONGLONG)(ULONG_PTR)wb->data;
      f.Length = 10;
    }
    st = kyr_tx_start_dma(wb, frags, 3);
  });
  EXPECT_EQ(st, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(b.FreeTxBufs(), 2u);
  EXPECT_EQ(be->axq_depth, queued);
  EXPECT_EQ(b.CompletedStatus(wb), -1) << "the caller completes it";
  // kyr_tx_start_dma reported the failure without completing the frame, so the frame still belongs
  // to the test, which marks it failed and completes it.
  b.Dpc([&] {
    wb->status |= WBUF_STATUS_TX_FAILED;
    ieee80211_complete_wbuf(wb);
  });

  // Through the internal kind's map operation: the frame comes back failed, once.
  while (b.FreeTxBufs() > 0) Send();
  // Here the send itself returns success although no buffer is free. The failure shows only in the
  // completion status, so a caller that also completed the frame on its own would do so twice.
  wbuf* last = nullptr;
  EXPECT_EQ(b.SendData(DataFrame(kPeerMac, 100), &last), STATUS_SUCCESS) << "the map operation completes it";
  EXPECT_EQ(b.CompletedStatus(last), 0x1);
  b.ExpectBuffersAccountedFor();
}

// ---- drains ----

struct DrainCase {
  const char* name;
  bool invalid;  // surprise removal: the chip is not touched
  bool ht;       // capability 30: A-MPDU on
  std::function<void(TxBed&)> drain;
};

TEST(Drains, EveryQueuedFrameCompletesOnceAsFailedAndTheFreeListRefills) {
  const DrainCase cases[] = {
      {"radio off", false, false, [](TxBed& b) { b.Passive([&] { kyr_radio_disable(b.sc.get()); }); }},
      {"channel change", false, false,
       [](TxBed& b) {
         // Moves from the first channel, which TxBed makes current, to the second, so that
         // kyr_set_channel is given a different channel.
         b.ic->ic_curchan = &b.ic->ic_channels[1];
         b.Passive([&] { kyr_set_channel(b.ic); });
       }},
      {"stop", false, false, [](TxBed& b) { b.Passive([&] { kyr_stop(b.ic); }); }},
      {"the miniport's pause", false, false, [](TxBed& b) { b.Passive([&] { kyr_hw_drain_tx(b.sc.get(), nullptr); }); }},
      {"surprise removal", true, false, [](TxBed& b) { b.Passive([&] { kyr_tx_drain_all(b.sc.get()); }); }},
      {"stop after surprise removal", true, false, [](TxBed& b) { b.Passive([&] { kyr_stop(b.ic); }); }},
      {"with A-MPDU on", false, true, [](TxBed& b) { b.Passive([&] { kyr_draintxq(b.sc.get()); }); }},
  };
  for (const DrainCase& c : cases) {
    SCOPED_TRACE(c.name);
    TxBed b;
    ASSERT_EQ(b.Setup(4), STATUS_SUCCESS);
    b.sc->state |= KYR_ST_SW_RADIO | KYR_ST_HW_RADIO;
    // Counted before any frame is sent, so the comparison after the drain also covers the buffer
    // held on BE.
    const size_t total = b.FreeTxBufs();
    if (c.ht) b.sc->state |= KYR_ST_TX_AGGR;
    // A completed frame leaves a held buffer on BE; frames wait on BE and VO; one is staged for a
    // fast frame on VI.
    wbuf* done = nullptr;
    ASSERT_EQ(b.SendData(DataFrame(kPeerMac, 100), &done), STATUS_SUCCESS);
    b.Finish(done);
    b.Tasklet();
    std::vector<wbuf*> waiting;
    for (ULONG ac : {KYR_WME_AC_BE, KYR_WME_AC_BE, KYR_WME_AC_VO}) {
      Frame f = DataFrame(kPeerMac, 100, 0x88);
      f.priority = ac;
      wbuf* wb = nullptr;
      ASSERT_EQ(b.SendData(f, &wb), STATUS_SUCCESS);
      waiting.push_back(wb);
    }
    Frame staged_frame = DataFrame(kPeerMac, 100);
    staged_frame.priority = KYR_WME_AC_VI;
    wbuf* staged = b.MakeWbuf(staged_frame);
    kyr_txq* vi = b.sc->ac2q[KYR_WME_AC_VI];
    // The frame is staged by hand in both places that refer to it, the queue's stage list and the
    // node's ffbuf slot. A drain has to clear both. It was never sent, so it has no transmit
    // buffer and does not affect the free count.
    kyr_stageq_insert_head(&vi->axq_stageq, staged);
    b.an.ffbuf[KYR_WME_AC_VI] = staged;
    // Only queue 3 claims a pending descriptor, which is enough for the drain to call FlushTx
    // once.
    b.hal.On(&kyr_hal_ops::NumTxPending, [](kyr_hal*, ULONG q) -> ULONG { return q == 3 ? 1 : 0; });
    // Set only now, because the frames above have to be queued while the device still counts as
    // present.
    if (c.invalid) b.sc->state |= KYR_ST_INVALID;
    // Saved before the drain, since FirstBufOf finds nothing once the buffer has left its queue.
    // The second entry is the last frame on BE.
    kyr_desc* last_be = b.FirstBufOf(waiting[1])->bf_desc;
    b.hal.ClearCalls();
    TxN().completed.clear();

    c.drain(b);

    for (wbuf* wb : waiting) EXPECT_EQ(b.CompletedStatus(wb), 0x1);
    EXPECT_EQ(b.CompletedStatus(staged), 0x1) << "a staged frame does not outlive the drain";
    EXPECT_EQ(b.an.ffbuf[KYR_WME_AC_VI], nullptr);
    // Three waiting frames and the staged one. The held buffer's frame was completed before the
    // journal was cleared and must not show up again.
    EXPECT_EQ(TxN().completed.size(), 4u);
    EXPECT_EQ(last_be->ds_txext.ts_flags, 0x40) << "marked as flushed";
    EXPECT_EQ(b.FreeTxBufs(), total) << "the held buffer too";
    EXPECT_EQ(kyr_tx_pending(b.sc.get()), 0u);
    for (ULONG q = 0; q < KYR_NUM_TX_QUEUES; q++) {
      if ((b.sc->txqsetup & (1u << q)) == 0) continue;
      EXPECT_TRUE(kyr_bufq_empty(&b.sc->txq[q].axq_q));
      EXPECT_EQ(b.sc->txq[q].axq_link, nullptr);
    }
    if (c.invalid) {
      EXPECT_EQ(b.hal.Count("StopTxDma"), 0);
      EXPECT_EQ(b.hal.Count("FlushTx"), 0);
    } else {
      EXPECT_GE(b.hal.Count("StopTxDma"), 5);
      EXPECT_EQ(b.hal.Count("FlushTx"), 1) << "descriptors still pending";
    }
    b.sc->state &= ~KYR_ST_INVALID;
    EXPECT_EQ(TxN().drain_tids, c.ht ? 5 : 0);
    EXPECT_EQ(b.sc->pwr_count, 0u);
    // A later frame starts a fresh list.
    const int heads = b.hal.Count("SetTxDP");
    ASSERT_EQ(b.SendData(DataFrame(kPeerMac, 100)), STATUS_SUCCESS);
    EXPECT_EQ(b.hal.Count("SetTxDP"), heads + 1);
  }
}

TEST(Drains, QueueWithOnlyTheHeldBufferBecomesEmpty) {
  TxBed b;
  ASSERT_EQ(b.Setup(4), STATUS_SUCCESS);
  const size_t total = b.FreeTxBufs();
  wbuf* wb = nullptr;
  ASSERT_EQ(b.SendData(DataFrame(kPeerMac, 100), &wb), STATUS_SUCCESS);
  b.Finish(wb);
  b.Tasklet();
  kyr_txq* be = b.sc->ac2q[KYR_WME_AC_BE];
  ASSERT_FALSE(kyr_bufq_empty(&be->axq_q));
  TxN().completed.clear();
  // The frame of the held buffer has already completed, so this drain must free the buffer without
  // completing anything. The link has to be cleared as well, or a later frame would be chained to
  // a descriptor already back on the free list.
  b.Passive([&] { kyr_tx_draintxq(b.sc.get(), be); });
  EXPECT_TRUE(TxN().completed.empty());
  EXPECT_TRUE(kyr_bufq_empty(&be->axq_q));
  EXPECT_EQ(be->axq_link, nullptr);
  EXPECT_EQ(b.FreeTxBufs(), total);
}

TEST_F(Completion, ShallowQueueFlushesTheFastFrameStageOrSchedulesWithAmpdu) {
  // Depth 2, 1, 0 after each completion: the stage is flushed whole once the depth is at most
  // ffdepth - 1.
  wbuf* f[3] = {Send(), Send(), Send()};
  // TxBed sets ffdepth to 2, so the limit is a depth of 1. The first completion leaves depth 2 and
  // no flush; the next two leave 1 and 0 and flush once each.
  const size_t flushes[3] = {0, 1, 2};
  TxN().ff_flushes.clear();
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    b.Finish(f[i]);
    Pass();
    ASSERT_EQ(TxN().ff_flushes.size(), flushes[i]);
    if (flushes[i] != 0) {
      EXPECT_EQ(TxN().ff_flushes.back().txq, be);
      EXPECT_EQ(TxN().ff_flushes.back().rule, &kyr_zero_op);
    }
  }
  // With A-MPDU on the queue is scheduled instead.
  b.sc->state |= KYR_ST_TX_AGGR;
  wbuf* wb = Send();
  b.Finish(wb);
  TxN().schedules = 0;
  Pass();
  EXPECT_EQ(TxN().schedules, 1);
  // The depth has fallen to 0 again, yet the number of flushes stays at two: scheduling replaces
  // the flush and is not added to it.
  EXPECT_EQ(TxN().ff_flushes.size(), 2u);
  b.sc->state &= ~KYR_ST_TX_AGGR;
}

TEST_F(Completion, AggregateAndBlockAckFramesTakeTheirOwnCompletion) {
  b.sc->coalesce = 1u << 1;  // automatic coalescing
  // Aggregates: status bits 0x04, 0x08 and 0x10 counted, no transmit-control record; 0x08 and 0x10
  // count towards the coalescing trigger (2 a frame: set at the third).
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(b.sc->coalesce & 1, 0u);
    wbuf* wb = Send();
    kyr_buf* bf = b.FirstBufOf(wb);
    // Send queues an ordinary frame, and the flag is set on its buffer afterwards. This makes the
    // completion pass treat it as an aggregate without building one.
    bf->bf_state.bfs_flags |= KYR_BUF_AGGR;
    b.Finish(wb);
    bf->bf_lastbf->bf_desc->ds_txext.ts_flags = KYR_TXAGGR_04 | KYR_TXAGGR_08 | KYR_TXAGGR_10;
    TxN().log_txctl.clear();
    EXPECT_EQ(Pass(), 1u);
    EXPECT_TRUE(TxN().log_txctl.empty());
    EXPECT_EQ(b.CompletedStatus(wb), 0);
  }
  EXPECT_EQ(TxN().aggr_completions, 3);
  EXPECT_EQ(b.sc->txstats.txaggr_04, 3u);
  EXPECT_EQ(b.sc->txstats.txaggr_08, 3u);
  EXPECT_EQ(b.sc->txstats.txaggr_10, 3u);
  // The trigger count goes 2, 4, 6, and the third frame takes it past the five events that the
  // underrun test needs. Bit 0x04 is counted in its own statistic only.
  EXPECT_EQ(b.sc->coalesce & 1, 1u);

  // A lone frame on a block-ack traffic identifier: its record, then the block-ack completion.
  wbuf* wb = Send();
  kyr_buf* bf = b.FirstBufOf(wb);
  // With KYR_BUF_AMPDU but not KYR_BUF_AGGR the frame takes the single-frame completion, so the
  // aggregate counters must keep their values of three.
  bf->bf_state.bfs_flags |= KYR_BUF_AMPDU;
  bf->bf_lastbf->bf_desc->ds_txext.ts_flags = KYR_TXAGGR_08;  // not an aggregate: not counted
  b.Finish(wb);
  TxN().log_txctl.clear();
  EXPECT_EQ(Pass(), 1u);
  EXPECT_EQ(TxN().log_txctl.size(), 1u);
  EXPECT_EQ(TxN().single_completions, 1);
  EXPECT_EQ(TxN().aggr_completions, 3);
  EXPECT_EQ(b.sc->txstats.txaggr_08, 3u);
  b.ExpectBuffersAccountedFor();
}

TEST_F(Completion, SentFrameStatisticsForAnyAntenna) {
  // Low enough for the test frame to need RTS protection; the assertion on RTSENA below confirms
  // it before the statistic is checked.
  b.vap->iv_rtsthreshold = 50;
  // A decoder that reports antenna 255 and the per-chain RSSI.
  b.hal.On(&kyr_hal_ops::ProcTxDesc, [](kyr_hal* ah, kyr_desc* ds) -> HAL_STATUS {
    // The normal decoder runs first, and its result is overwritten only on HAL_OK, so a descriptor
    // that is not done still reads as such.
    const HAL_STATUS st = kyr_hal_proc_tx_desc(ah, ds);
    if (st == HAL_OK) {
      ds->ds_us.ts_antenna = 255;
      const std::int8_t ctl[3] = {-1, 2, 3}, ext[3] = {4, 5, -6};
      std::memcpy(ds->ds_txext.ts_rssi_ctl, ctl, 3);
      std::memcpy(ds->ds_txext.ts_rssi_ext, ext, 3);
    }
    return st;
  });
  wbuf* wb = Send();
  // Read before the pass, because completion hands the frame buffer back.
  const ULONG len = wbuf_get_pktlen(wb);
  ASSERT_TRUE(KYR_TX_CONTROL(wb)->flags & KYR_TXDESC_RTSENA);
  b.Finish(wb);
  EXPECT_EQ(Pass(), 1u);
  const kyr_txstats& st = b.sc->txstats;
  EXPECT_EQ(st.last_txant, 255);
  // The antenna number is used directly as an index, so both per-antenna arrays must have an entry
  // 255.
  EXPECT_EQ(st.ant_tx[255], 1u);
  EXPECT_EQ(st.ant_txok[255], 1u);
  EXPECT_EQ(st.tx_bytes, len);
  EXPECT_EQ(b.sc->modestats[3][KYR_MODESTAT_TX_RTS], 1u);
  EXPECT_EQ(st.tx_rssi_ctl[0], -1);
  EXPECT_EQ(st.tx_rssi_ext[2], -6);
}

}  // namespace
