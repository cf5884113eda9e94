// Transmit A-MPDU aggregation over the real transmit code and the shared fake device object with
// aggregation on (the chips never report the HT capability it needs): the agreement, the window,
// forming aggregates, completion from scripted block-ack status, retries, BARs and drains.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kyr/kyr_ampdu.h"
#include "kyr/kyr_ieee80211.h"
#include "kyr/kyr_softc.h"
#include "kyr/winvista/kyr_hw.h"
#include "net80211/ieee80211_mgmt.h"
#include "net80211/ieee80211_node.h"
#include "fakes/fake_mgmt_send.h"
#include "tx_fixture.h"

namespace {

using kyrfake::Actions;
using kyrfake::Bars;
using kyrfake::SentAction;
using kyrfake::TxDone;
using kyrfake::TxN;
using kyrtest::DataFrame;
using kyrtest::kPeerMac;

constexpr UCHAR kFastRix = 7;  // 54 Mb/s in the 11g table: the byte limit is 27,000
constexpr ULONG kBodyFor100 = 70;  // a QoS data frame of 100 bytes with its FCS

struct AggrBed : kyrtest::TxBed {
  kyr_txq* be = nullptr;
  std::vector<ULONG> delims;  // SetupAggrSubframeDesc arguments in order
  std::vector<kyr_desc*> first_descs;

  explicit AggrBed(ULONG bufs = 32) {
    Actions().clear();
    Bars().clear();
    EXPECT_EQ(Setup(bufs), STATUS_SUCCESS);
    kyrfake::WriteDescriptorWords(hal);
    be = sc->ac2q[KYR_WME_AC_BE];
    sc->state |= KYR_ST_TX_AGGR;
    ni.ni_flags |= IEEE80211_NODE_HT | IEEE80211_NODE_QOS;
    ic->ic_aggr_limit = 65535;
    ic->ic_aggr_subframes = 32;
    // Rates that aggregate.
    for (ULONG i = 0; i < rates.rateCount; i++) rates.info[i].phy = 4;
    TxN().find_rate = [](kyr_node*, ULONG, kyr_txseries* s) { s[0] = {kFastRix, 4, 0}; };
    hal.On(&kyr_hal_ops::SetupAggrSubframeDesc, [this](kyr_hal*, kyr_desc*, ULONG n) { delims.push_back(n); });
    hal.On(&kyr_hal_ops::SetupFirstAggrDesc, [this](kyr_hal*, kyr_desc* ds, ULONG) { first_descs.push_back(ds); });
    Passive([&] { kyr_tx_node_init(&an); });
  }
  ~AggrBed() { Passive([&] { kyr_tx_node_cleanup(&an); }); }

  kyr_atx_tid& Tid(int n = 0) { return an.tid[n]; }
  void Agree(USHORT size = 64) {
    Tid().addba_pending = 1;
    Dpc([&] { kyr_addba_response_process(sc.get(), &ni, 0, (USHORT)(size << 6 | 0 << 2 | 2)); });
  }
  wbuf* Send(ULONG body = kBodyFor100) {
    wbuf* wb = nullptr;
    EXPECT_EQ(SendData(DataFrame(kPeerMac, body, 0x88), &wb), STATUS_SUCCESS);
    return wb;
  }
  size_t Queued(int tid = 0) {
    size_t n = 0;
    for (kyr_buf* bf = kyr_bufq_first(&an.tid[tid].buf_q); bf != nullptr; bf = kyr_bufq_next(bf)) n++;
    return n;
  }
  // The first buffers of the units on the hardware queue (frames or aggregates), oldest first.
  std::vector<kyr_buf*> Units() {
    std::vector<kyr_buf*> v;
    kyr_buf* bf = kyr_bufq_first(&be->axq_q);
    while (bf != nullptr) {
      if (bf->bf_status & KYR_BUFSTATUS_HELD) {
        bf = kyr_bufq_next(bf);
        continue;
      }
      v.push_back(bf);
      bf = kyr_bufq_next(bf->bf_lastbf);
    }
    return v;
  }
  static std::vector<ULONG> SeqsOf(kyr_buf* first) {
    std::vector<ULONG> v;
    for (kyr_buf* s = first; s != nullptr; s = s->bf_next_aggr) {
      v.push_back(s->bf_state.bfs_seqno);
      if (!(first->bf_state.bfs_flags & KYR_BUF_AGGR)) break;
    }
    return v;
  }
  // The chip's answer for a unit: its status and the block-ack window it reports.
  void Finish(kyr_buf* unit, ULONGLONG bitmap, const TxDone& done = {}) {
    kyr_desc* ds = unit->bf_lastbf->bf_desc;
    kyrfake::FinishFrame(ds, done);
    ds->ds_txext.ts_seqstart = (std::uint16_t)unit->bf_state.bfs_seqno;
    ds->ds_txext.ts_ba_bitmap = bitmap;
  }
  void Pass() {
    hal.On(&kyr_hal_ops::GetTxIntrQueue, [](kyr_hal*, ULONG*) {});
    Dpc([&] { kyr_tx_processq(sc.get(), be); });
  }
  // Two lone frames fill the hardware queue; the next ones wait on the TID queue.
  void FillHardware() {
    Send();
    Send();
  }
};

TEST(AmpduAgreement, RequestsWhilePendingAndAtMostTen) {
  AggrBed b;
  b.Send();
  ASSERT_EQ(Actions().size(), 1u);
  const SentAction& a = Actions()[0];
  EXPECT_EQ(a.category, 3);
  EXPECT_EQ(a.action, 0);
  EXPECT_EQ(a.tid, 0u);
  EXPECT_EQ(a.param, (USHORT)(64 << 6 | 0 << 2 | 0x02)) << "immediate policy, TID 0, 64 frames";
  EXPECT_EQ(a.timeout, 0);
  EXPECT_EQ(a.seqctl, 0);
  b.Send();
  EXPECT_EQ(Actions().size(), 1u) << "none while one is pending";
  for (int i = 2; i <= 12; i++) {
    b.machine->RunFor(201 * plat::kMs);  // the response timer gives up
    b.Send();
    EXPECT_EQ(Actions().size(), (size_t)std::min(i, 10)) << "attempt " << i;
  }
  EXPECT_EQ(b.Tid().addba_requests, 10);
  EXPECT_FALSE(b.Tid().addba_complete);
}

TEST(AmpduAgreement, ResponseSetsTheWindow) {
  struct Case {
    USHORT status, size, window;
    bool complete;
  } cases[] = {
      {0, 32, 32, true}, {0, 128, 64, true}, {0, 16, 16, true},
      {0, 0, 64, true},  // no size named: the asked-for window stays
      {0, 1, 1, true},   {37, 32, 64, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "status " << c.status << " size " << c.size);
    AggrBed b;
    b.Send();
    ASSERT_EQ(b.Tid().addba_pending, 1);
    ASSERT_TRUE(OS_TIMER_IS_ARMED(&b.Tid().addba_timer));
    b.Dpc([&] { kyr_addba_response_process(b.sc.get(), &b.ni, c.status, (USHORT)(c.size << 6 | 2)); });
    EXPECT_EQ(b.Tid().addba_pending, 0);
    EXPECT_FALSE(OS_TIMER_IS_ARMED(&b.Tid().addba_timer));
    EXPECT_EQ(b.Tid().baw_size, c.window);
    EXPECT_EQ(kyr_tx_addba_complete(b.sc.get(), &b.an, 0), c.complete ? 1u : 0u);
  }
}

TEST(AmpduSend, LoneFramesUntilTheHardwareQueueHoldsTwo) {
  AggrBed b;
  b.Agree();
  wbuf* w1 = b.Send();
  wbuf* w2 = b.Send();
  wbuf* w3 = b.Send();
  ASSERT_NE(b.FirstBufOf(w1), nullptr);
  ASSERT_NE(b.FirstBufOf(w2), nullptr);
  EXPECT_TRUE(b.FirstBufOf(w1)->bf_state.bfs_flags & KYR_BUF_AMPDU);
  EXPECT_EQ(b.FirstBufOf(w3), nullptr);
  EXPECT_EQ(b.Queued(), 1u);
  EXPECT_TRUE(b.Tid().sched);
  EXPECT_EQ(b.be->axq_acq.tqh_first, &b.an.ac[0]);
  EXPECT_EQ(b.Tid().baw_tail - b.Tid().baw_head, 2) << "two frames in flight";
}

TEST(AmpduSend, FrameSixtyFourPastTheWindowStartWaits) {
  AggrBed b;
  b.Agree();
  b.Tid().seq_next = 64;
  b.Send();
  EXPECT_EQ(b.Queued(), 1u);
  EXPECT_TRUE(b.Units().empty());
  b.Tid().seq_next = 63;
  b.Send();
  EXPECT_EQ(b.Queued(), 2u) << "behind a waiting frame even when it fits";
}

TEST(AmpduForm, AggregatesAfterACompletion) {
  AggrBed b;
  b.Agree();
  b.FillHardware();
  for (int i = 0; i < 5; i++) b.Send();
  ASSERT_EQ(b.Queued(), 5u);
  std::vector<kyr_buf*> u = b.Units();
  ASSERT_EQ(u.size(), 2u);
  b.Finish(u[0], 1);
  b.Pass();
  u = b.Units();
  ASSERT_EQ(u.size(), 2u) << "the second lone frame and one aggregate";
  EXPECT_TRUE(u[1]->bf_state.bfs_flags & KYR_BUF_AGGR);
  EXPECT_EQ(AggrBed::SeqsOf(u[1]), (std::vector<ULONG>{2, 3, 4, 5, 6}));
  EXPECT_EQ(u[1]->bf_state.bfs_nframes, 5u);
  EXPECT_EQ(b.delims, (std::vector<ULONG>(5, 38))) << "100-byte frames";
  // 5 x (100 + 4) and 4 pads of 38 delimiters.
  EXPECT_EQ(u[1]->bf_state.bfs_al, 5 * 104 + 4 * 152);
  ASSERT_EQ(b.first_descs.size(), 1u);
  EXPECT_EQ(b.first_descs[0], u[1]->bf_desc);
  EXPECT_EQ(b.Queued(), 0u);
}

TEST(AmpduForm, SubframeAndByteLimits) {
  struct Case {
    const char* name;
    USHORT window;
    ULONG subframes;
    ULONG kbps;  // of the series rate
    ULONG body;
    ULONG expect;  // subframes of the first aggregate
  } cases[] = {
      {"half the window", 8, 32, 54000, kBodyFor100, 4},
      {"the radio's subframe limit", 64, 3, 54000, kBodyFor100, 3},
      {"a window of one sends one at a time", 1, 32, 54000, kBodyFor100, 1},
      // 4 ms at 1 Mb/s is 500 bytes: 104, then 152 + 104 more, then 616 would pass it.
      {"byte limit", 64, 32, 1000, kBodyFor100, 2},
      {"a first frame over the byte limit goes alone", 64, 32, 1000, 600, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AggrBed b;
    b.ic->ic_aggr_subframes = c.subframes;
    b.rates.info[kFastRix].rateKbps = c.kbps;
    b.Agree(c.window);
    b.FillHardware();
    if (c.window == 1) {
      // Only one frame may be in flight: the second waited.
      ASSERT_EQ(b.Units().size(), 1u);
    }
    for (int i = 0; i < 6; i++) b.Send(c.body);
    std::vector<kyr_buf*> u = b.Units();
    b.Finish(u[0], 1);
    b.Pass();
    u = b.Units();
    ASSERT_FALSE(u.empty());
    kyr_buf* aggr = u.back();
    EXPECT_EQ(AggrBed::SeqsOf(aggr).size(), c.expect);
    if (c.expect > 1) {
      EXPECT_LE(aggr->bf_state.bfs_al, 4 * (c.kbps / 8));
    }
  }
}

TEST(AmpduForm, Delimiters) {
  struct Case {
    ULONG len;
    bool encrypted;
    ULONG delims;
  } cases[] = {{100, false, 38}, {100, true, 48}, {300, false, 0}, {300, true, 10}, {251, false, 0}, {248, false, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.len << (c.encrypted ? " encrypted" : ""));
    AggrBed b;
    b.Agree();
    ULONG body = c.len - 30;
    if (c.encrypted) {
      b.ni.ni_ucastkey.wk_cipher = &kyrfake::kCipherCcmp;
      body -= 16;  // CCMP header and MIC
    }
    b.FillHardware();
    for (int i = 0; i < 2; i++) {
      kyrtest::Frame f = DataFrame(kPeerMac, body, 0x88, c.encrypted ? 0x41 : 0x01);
      ASSERT_EQ(b.SendData(f), STATUS_SUCCESS);
    }
    b.delims.clear();
    std::vector<kyr_buf*> u = b.Units();
    b.Finish(u[0], 1);
    b.Pass();
    ASSERT_EQ(wbuf_get_pktlen(b.Units().back()->bf_mpdu), c.len);
    EXPECT_EQ(b.delims, (std::vector<ULONG>{c.delims, c.delims}));
  }
}

// An aggregate of seqs 2-6 on the hardware queue behind lone frame 1.
struct Completed : testing::Test {
  AggrBed b;
  kyr_buf* aggr = nullptr;
  std::vector<wbuf*> frames;  // by sequence number
  void SetUp() override {
    b.Agree();
    for (int i = 0; i < 7; i++) frames.push_back(b.Send());
    std::vector<kyr_buf*> u = b.Units();
    b.Finish(u[0], 1);
    b.Pass();
    aggr = b.Units().back();
    ASSERT_EQ(AggrBed::SeqsOf(aggr), (std::vector<ULONG>{2, 3, 4, 5, 6}));
    TxN().completed.clear();
  }
  // Completes the lone frame 1 that sits in front of the aggregate, then the aggregate.
  void Answer(kyr_buf* unit, ULONGLONG bitmap, const TxDone& done = {}) {
    b.Finish(unit, bitmap, done);
    b.Pass();
  }
};

TEST_F(Completed, BitmapAcknowledgedSubframesSucceedWhileOthersRetry) {
  Answer(b.Units()[0], 1);  // frame 1
  TxN().completed.clear();
  Answer(aggr, 0b10101);  // 2, 4, 6 acknowledged
  EXPECT_EQ(b.CompletedStatus(frames[2]), 0);
  EXPECT_EQ(b.CompletedStatus(frames[4]), 0);
  EXPECT_EQ(b.CompletedStatus(frames[6]), 0);
  EXPECT_EQ(b.CompletedStatus(frames[3]), -1);
  EXPECT_EQ(b.CompletedStatus(frames[5]), -1);
  EXPECT_TRUE(Bars().empty());
  // The retries went out again at once, in order, with the Retry bit.
  std::vector<kyr_buf*> u = b.Units();
  ASSERT_EQ(u.size(), 1u);
  EXPECT_EQ(AggrBed::SeqsOf(u[0]), (std::vector<ULONG>{3, 5}));
  EXPECT_TRUE(wbuf_get_data(frames[3])[1] & 0x08);
  EXPECT_EQ(u[0]->bf_state.bfs_retries, 1u);
  EXPECT_EQ(b.Tid().seq_start, 3) << "the window waits for 3";
  b.ExpectBuffersAccountedFor();
}

TEST(AmpduRetry, ElevenMissesInAggregatesGiveTheFrameUpWithABar) {
  AggrBed b;
  b.ic->ic_aggr_subframes = 2;  // every retry of 2 rides with one new frame
  b.Agree();
  std::vector<wbuf*> frames;
  for (int i = 0; i < 40; i++) frames.push_back(b.Send());
  for (kyr_buf* u : b.Units()) b.Finish(u, 1);
  b.Pass();  // the lone frames 0 and 1; aggregates {2, 3} and {4, 5} follow
  for (int attempt = 1; attempt <= 11; attempt++) {
    SCOPED_TRACE(attempt);
    for (kyr_buf* u : b.Units()) b.Finish(u, u->bf_state.bfs_seqno == 2 ? ~1ull : ~0ull);
    b.Pass();
    EXPECT_EQ(b.CompletedStatus(frames[2]), attempt == 11 ? 0x3 : -1);
    EXPECT_EQ(Bars().size(), attempt == 11 ? 1u : 0u);
  }
  ASSERT_EQ(Bars().size(), 1u);
  EXPECT_EQ(Bars()[0].tid, 0);
  EXPECT_GT(Bars()[0].start, 2) << "the window moved past the given-up frame";
  b.ExpectBuffersAccountedFor();
}

TEST_F(Completed, ExcessiveRetriesGiveUpAtOnce) {
  Answer(b.Units()[0], 1);
  TxDone x;
  x.ok = false;
  x.xretry = true;
  x.longretries = 7;
  Answer(aggr, 0, x);
  for (int s = 2; s <= 6; s++) EXPECT_EQ(b.CompletedStatus(frames[s]), 0x3);
  EXPECT_EQ(Bars().size(), 1u);
  EXPECT_EQ(TxN().completed.back().retries, 7u);
}

TEST_F(Completed, HeldLastSubframeIsRetriedThroughACopy) {
  Answer(b.Units()[0], 1);
  const size_t free_before = b.FreeTxBufs();
  Answer(aggr, 0b01111);  // 6 missed: its only buffer is the held descriptor
  std::vector<kyr_buf*> u = b.Units();
  ASSERT_EQ(u.size(), 1u);
  EXPECT_NE(u[0], aggr) << "a substitute carries the retry";
  EXPECT_EQ(u[0]->bf_mpdu, frames[6]);
  EXPECT_EQ(u[0]->bf_state.bfs_seqno, 6u);
  EXPECT_EQ(b.Tid().tx_buf[(b.Tid().baw_head) % 128], u[0]);
  // Subframes 2-5 and the descriptor held before the aggregate come back; the copy is taken.
  EXPECT_EQ(b.FreeTxBufs(), free_before + 5 - 1);
  b.ExpectBuffersAccountedFor();
}

TEST(AmpduRetry, HeldLastSubframeWithNoFreeBufferIsGivenUp) {
  AggrBed b;
  b.Agree();
  // Five frames wait on the TID and then leave as the first aggregate on an empty queue, so no
  // descriptor held before it goes back to the free list during its completion.
  b.be->axq_depth = 2;
  std::vector<wbuf*> frames;
  for (int i = 0; i < 5; i++) frames.push_back(b.Send());
  b.be->axq_depth = 0;
  b.Dpc([&] {
    KYR_TXQ_LOCK(b.be);
    kyr_txq_schedule(b.sc.get(), b.be);
    KYR_TXQ_UNLOCK(b.be);
  });
  std::vector<kyr_buf*> u = b.Units();
  ASSERT_EQ(u.size(), 1u);
  ASSERT_EQ(AggrBed::SeqsOf(u[0]).size(), 5u);
  kyr_bufhead taken;
  kyr_bufq_init(&taken);
  kyr_bufq_concat(&taken, &b.sc->txbuf);
  b.Finish(u[0], 0);  // nothing acknowledged: no subframe gives a buffer back before the last
  b.Pass();
  kyr_bufq_concat(&b.sc->txbuf, &taken);
  EXPECT_EQ(b.CompletedStatus(frames[4]), 0x3);
  for (int i = 0; i < 4; i++) EXPECT_EQ(b.CompletedStatus(frames[i]), -1) << "retried";
  ASSERT_EQ(Bars().size(), 1u);
  EXPECT_EQ(Bars()[0].start, 0);
  b.ExpectBuffersAccountedFor();
}

TEST(AmpduDrain, CompletesEverythingAsFailedWithoutABar) {
  AggrBed b;
  b.Agree();
  std::vector<wbuf*> frames;
  for (int i = 0; i < 6; i++) frames.push_back(b.Send());
  ASSERT_EQ(b.Queued(), 4u);
  b.Passive([&] { kyr_tx_drain_all(b.sc.get()); });
  for (wbuf* wb : frames) EXPECT_EQ(b.CompletedStatus(wb), 0x1);
  EXPECT_TRUE(Bars().empty());
  EXPECT_EQ(b.Queued(), 0u);
  EXPECT_FALSE(b.Tid().sched);
  EXPECT_EQ(b.be->axq_acq.tqh_first, nullptr);
  EXPECT_EQ(b.Tid().seq_next, b.Tid().seq_start);
  EXPECT_EQ(b.Tid().seq_start, 2) << "the two frames in flight left the window";
  b.ExpectBuffersAccountedFor();
  EXPECT_EQ(b.ni.ni_refcnt, 1);
}

TEST(AmpduOff, NothingTakesTheRouteWithoutTheCapability) {
  kyrtest::TxBed b;
  ASSERT_EQ(b.Setup(8), STATUS_SUCCESS);
  b.ni.ni_flags |= IEEE80211_NODE_HT;
  Actions().clear();
  b.Passive([&] { kyr_tx_node_init(&b.an); });
  wbuf* wb = nullptr;
  ASSERT_EQ(b.SendData(DataFrame(kPeerMac, 100, 0x88), &wb), STATUS_SUCCESS);
  EXPECT_TRUE(Actions().empty());
  ASSERT_NE(b.FirstBufOf(wb), nullptr);
  EXPECT_FALSE(b.FirstBufOf(wb)->bf_state.bfs_flags & KYR_BUF_AMPDU);
  USHORT p = 1, t = 1, s = 1;
  kyr_addba_request_setup(b.sc.get(), &b.ni, 0, &p, &t, &s);
  EXPECT_EQ(p, 0);
}

}  // namespace
