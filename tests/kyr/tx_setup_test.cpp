// Transmit set-up: descriptor blocks, the queues on four- and six-queue chips, failures of every
// step, and the WME parameters pushed into the queues.
#include <gtest/gtest.h>

#include <platform/faults.h>
#include <platform/verifier.h>

#include "kyr/kyr_tx.h"
#include "tx_fixture.h"

namespace {

using kyrfake::FakeHal;
using kyrtest::TxBed;

// What the hardware layer keeps of a queue the driver core set up.
kyr_hal_txq_info Props(TxBed& b, ULONG q) {
  // Zeroed first, so a refused query yields an all-zero record along with the failure. EXPECT is
  // used because ASSERT cannot return from a function that has a result.
  kyr_hal_txq_info qi{};
  EXPECT_TRUE(b.hal.ah()->ops.GetTxQueueProps(b.hal.ah(), q, &qi)) << "queue " << q;
  return qi;
}

// The reference to an array of five characters admits just four-character tags with their
// terminator; any other length does not compile. Blocks that existed before the baseline are not
// counted.
size_t LiveTagged(const char (&tag)[5]) {
  size_t n = 0;
  for (const auto& blk : plat::mem::LiveSinceBaseline()) n += blk.tag == MpPoolTag(tag);
  return n;
}

struct ChipSetup : testing::TestWithParam<USHORT> {};

TEST_P(ChipSetup, BlocksQueuesAndTheAccessCategoryMap) {
  TxBed b(GetParam());
  ASSERT_EQ(b.Setup(8), STATUS_SUCCESS);
  kyr_softc* sc = b.sc.get();

  // 4 x 8 transmit and 4 beacon descriptors; a descriptor's link address is its offset.
  EXPECT_EQ(sc->txdma.dd_desc_len, 32 * sizeof(kyr_desc));
  EXPECT_EQ(sc->bdma.dd_desc_len, 4 * sizeof(kyr_desc));
  EXPECT_STREQ(sc->txdma.dd_name, "tx");
  EXPECT_STREQ(sc->bdma.dd_name, "beacon");
  EXPECT_EQ(b.FreeTxBufs(), 32u);
  // The free list has to run in descriptor order: buffer i owns descriptor i, and its link address
  // is i times the descriptor size, so the third buffer sits at 2 * sizeof(kyr_desc).
  ULONG i = 0;
  for (kyr_buf* bf = kyr_bufq_first(&sc->txbuf); bf != nullptr; bf = kyr_bufq_next(bf), i++) {
    EXPECT_EQ(bf->bf_desc, &sc->txdma.dd_desc[i]);
    EXPECT_EQ(bf->bf_daddr, i * sizeof(kyr_desc));
  }
  EXPECT_EQ(LiveTagged("KVam"), 2u) << "the two descriptor blocks";
  EXPECT_TRUE(sc->state & KYR_ST_MRRETRY) << "every chip takes multi-rate series";

  // Beacon, CAB, then the data queues; the CAB queue takes subtype 0.
  EXPECT_EQ(sc->bhalq, 0);
  ASSERT_NE(sc->cabq, nullptr);
  EXPECT_EQ(sc->cabq->axq_qnum, 1u);
  const kyr_hal_txq_info cab = Props(b, 1);
  EXPECT_EQ(cab.qflags, 6u);
  EXPECT_EQ(cab.aifs, 2u) << "AIFS -1 asks the hardware layer's default";
  // The minimum window reads back as the all-ones value it was set up with, whereas AIFS and the
  // maximum window read back as resolved numbers.
  EXPECT_EQ(cab.cwmin, 0xFFFFFFFFu);
  EXPECT_EQ(cab.cwmax, 1023u);

  if (GetParam() == KYR_HAL_DEVID_KV3303) {
    // Beacon, CAB and two data queues: one data queue serves every category, WME is gone.
    for (kyr_txq* q : sc->ac2q) EXPECT_EQ(q, &sc->txq[2]);
    // The mask has one bit per queue number: 0x6 is bit 1 for CAB and bit 2 for the data queue.
    // The beacon queue, number 0, is not recorded in it, and bit 3 is gone again after the
    // release.
    EXPECT_EQ(sc->txqsetup, 0x6u) << "CAB and the first data queue stay; the second is given back";
    EXPECT_EQ(b.hal.Last("ReleaseTxQueue")->args, (std::vector<std::uint64_t>{3}));
    EXPECT_FALSE(b.ic->ic_caps & IEEE80211_C_WME);
    EXPECT_FALSE(b.ic->ic_flags & IEEE80211_F_WME);
  } else {
    // BK first (subtype 0), then BE, VI, VO with subtypes 1, 2, 3.
    const ULONG qnum[KYR_NUM_AC] = {3, 2, 4, 5};
    for (ULONG ac = 0; ac < KYR_NUM_AC; ac++) {
      SCOPED_TRACE(ac);
      ASSERT_NE(sc->ac2q[ac], nullptr);
      EXPECT_EQ(sc->ac2q[ac]->axq_qnum, qnum[ac]);
      // Data queues are numbered from 2 in the order they were set up, so number minus 2 gives the
      // subtype: BE on queue 3 has subtype 1, BK on queue 2 has subtype 0.
      EXPECT_EQ(Props(b, qnum[ac]).subtype, qnum[ac] - 2);
    }
    // Bits 1 to 5: CAB and four data queues, again without the beacon queue.
    EXPECT_EQ(sc->txqsetup, 0x3Eu);
    EXPECT_EQ(b.hal.Count("ReleaseTxQueue"), 0);
    EXPECT_TRUE(b.ic->ic_caps & IEEE80211_C_WME);
  }

  b.Cleanup();
  // The softc belongs to the bed and outlives Cleanup, so its fields can still be read here.
  EXPECT_EQ(sc->txqsetup, 0u);
  EXPECT_EQ(sc->txdma.dd_desc, nullptr);
  EXPECT_EQ(sc->pwr_count, 0u);
  EXPECT_TRUE(plat::mem::LiveSinceBaseline().empty());
}

INSTANTIATE_TEST_SUITE_P(Chips, ChipSetup, testing::Values(0x3301, 0x3302, 0x3303), kyrtest::ChipParamName);

// The beacon queue gets number 0 and any other request gets 10. CAB is the first to meet it, so
// the set-up ends there: the number goes back to the hardware layer without entering the mask, and
// the descriptor blocks made earlier are undone.
TEST(TxSetup, QueueNumberTenIsGivenBackAndFailsTheSetUp) {
  TxBed b;
  b.hal.On(&kyr_hal_ops::SetupTxQueue, [](kyr_hal*, ULONG type, const kyr_hal_txq_info*) -> LONG {
    return type == KYR_TXQ_BEACON ? 0 : 10;
  });
  EXPECT_EQ(b.Setup(2), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(b.hal.All("ReleaseTxQueue").front()->args, (std::vector<std::uint64_t>{10}));
  EXPECT_EQ(b.sc->txqsetup, 0u);
  EXPECT_EQ(b.sc->txdma.dd_desc_len, 0u);
  EXPECT_TRUE(plat::mem::LiveSinceBaseline().empty());
}

// Depth 5 and total 7 are marks planted in the record of queue 2. When the hardware layer answers
// 2 once more, a set-up that initialised the record again would wipe them and lose track of frames
// already queued.
TEST(TxSetup, ANumberHandedOutTwiceKeepsItsRecord) {
  TxBed b;
  ASSERT_EQ(b.Setup(2), STATUS_SUCCESS);
  kyr_txq* q = &b.sc->txq[2];
  q->axq_depth = 5;
  q->axq_totalqueued = 7;
  b.hal.On(&kyr_hal_ops::SetupTxQueue, [](kyr_hal*, ULONG, const kyr_hal_txq_info*) -> LONG { return 2; });
  kyr_txq* again = nullptr;
  b.Passive([&] { again = kyr_txq_setup(b.sc.get(), KYR_TXQ_DATA, 1); });
  EXPECT_EQ(again, q);
  EXPECT_EQ(q->axq_depth, 5u);
  EXPECT_EQ(q->axq_totalqueued, 7u);
  // The 5 was a mark with no buffers behind it, so it is taken back before the bed goes away.
  q->axq_depth = 0;
}

// BK receives number 2, BE receives 2 again and VI receives -1, which starts the fallback to a
// single data queue. Giving back BE's number at that point would release the very queue that BK
// and, from then on, the other categories use.
TEST(TxSetup, NumberReusedForAFallbackCategoryIsNotGivenBack) {
  // A hardware layer that answers the first data queue's number again for BE, then runs out.
  TxBed b;
  int data = 0;
  b.hal.On(&kyr_hal_ops::SetupTxQueue, [&](kyr_hal*, ULONG type, const kyr_hal_txq_info*) -> LONG {
    if (type != KYR_TXQ_DATA) return type == KYR_TXQ_BEACON ? 0 : 1;
    return ++data <= 2 ? 2 : -1;
  });
  ASSERT_EQ(b.Setup(2), STATUS_SUCCESS);
  EXPECT_EQ(b.hal.Count("ReleaseTxQueue"), 0);
  EXPECT_TRUE(b.sc->txqsetup & (1u << 2));
  for (kyr_txq* q : b.sc->ac2q) EXPECT_EQ(q, &b.sc->txq[2]);
}

// A row describes one of two kinds of failure: with a tag, the nth pool allocation under that tag
// fails; without one, the nth set-up request for failing_type is answered with -1.
struct StepFailure {
  const char* name;
  const char* tag;       // pool tag whose allocation fails, or NULL
  int nth;               // which allocation of that tag, or which queue of that type
  ULONG failing_type;    // queue type whose set-up answers -1 (tag NULL)
  NTSTATUS status;
};

// A new bed for each row keeps one failure's leftovers out of the next. The rows follow the order
// of the set-up, so each later row has more finished steps to undo.
TEST(TxSetup, EachFailingStepUnwindsAndLeaksNothing) {
  using plat::faults::Rule;
  const StepFailure steps[] = {
      {"transmit descriptor block", "KVam", 1, 0, STATUS_INSUFFICIENT_RESOURCES},
      {"transmit buffer records", "KyrH", 1, 0, STATUS_INSUFFICIENT_RESOURCES},
      {"beacon descriptor block", "KVam", 2, 0, STATUS_INSUFFICIENT_RESOURCES},
      {"beacon buffer records", "KyrH", 2, 0, STATUS_INSUFFICIENT_RESOURCES},
      {"beacon queue", nullptr, 1, KYR_TXQ_BEACON, STATUS_UNSUCCESSFUL},
      {"CAB queue", nullptr, 1, KYR_TXQ_CAB, STATUS_UNSUCCESSFUL},
      {"first data queue", nullptr, 1, KYR_TXQ_DATA, STATUS_UNSUCCESSFUL},
  };
  for (const StepFailure& s : steps) {
    SCOPED_TRACE(s.name);
    TxBed b;
    std::unique_ptr<plat::faults::ScopedRule> rule;
    std::vector<std::uint64_t> handed;  // numbers the driver core's queue list received
    int seen = 0;
    LONG next = 0;
    if (s.tag != nullptr) {
      // The rule stays in force as long as this object lives, which is why it is held outside the
      // branch, past the Setup call.
      rule = std::make_unique<plat::faults::ScopedRule>(Rule::NthHit("pool.alloc", s.nth, s.tag));
    } else {
      b.hal.On(&kyr_hal_ops::SetupTxQueue, [&, s](kyr_hal*, ULONG type, const kyr_hal_txq_info*) -> LONG {
        // The type is compared first, so seen counts requests of the failing type alone.
        if (type == s.failing_type && ++seen == s.nth) return -1;
        // When the first data queue fails, beacon has taken 0 and CAB 1, so handed holds {1} and
        // exactly that release is expected. The beacon number is left out because the unwinding
        // does not pass it to ReleaseTxQueue.
        if (type != KYR_TXQ_BEACON) handed.push_back((std::uint64_t)next);
        return next++;
      });
    }
    EXPECT_EQ(b.Setup(4), s.status);
    if (rule) {
      // Shows that the intended allocation was reached and failed once; otherwise the status could
      // stem from something else.
      EXPECT_EQ(rule->fired(), 1u);
    }
    EXPECT_EQ(b.sc->txqsetup, 0u);
    EXPECT_EQ(b.sc->txdma.dd_desc_len, 0u);
    EXPECT_EQ(b.sc->bdma.dd_desc_len, 0u);
    EXPECT_EQ(b.sc->pwr_count, 0u);
    std::vector<std::uint64_t> released;
    for (const auto* c : b.hal.All("ReleaseTxQueue")) released.push_back(c->args[0]);
    // The comparison covers order and count as well, so a number released twice or not at all
    // fails. In the allocation rows both lists are empty.
    EXPECT_EQ(released, handed);
    EXPECT_TRUE(plat::mem::LiveSinceBaseline().empty());
  }
}

// The windows are given as exponents, the form WME carries them in, and the burst limit in units
// of 32 us.
struct Wme {
  UCHAR aifsn, logcwmin, logcwmax;
  USHORT txop;
  UCHAR acm;
};

// Traced for VI: exponents 3 and 4 become windows of 7 and 15, and a burst limit of 94 becomes 94
// * 32 = 3008 us. The four rows differ from one another, so parameters sent to the wrong
// category's queue show up.
TEST(TxSetup, WmeParametersReachEveryQueue) {
  TxBed b;
  ASSERT_EQ(b.Setup(2), STATUS_SUCCESS);
  const Wme wme[KYR_NUM_AC] = {{3, 4, 10, 0, 0}, {7, 4, 10, 0, 0}, {2, 3, 4, 94, 0}, {2, 2, 3, 47, 1}};
  ieee80211_wme_state& ws = b.ic->ic_wme;
  for (ULONG ac = 0; ac < KYR_NUM_AC; ac++)
    ws.wme_params[ac] = {wme[ac].aifsn, wme[ac].logcwmin, wme[ac].logcwmax, wme[ac].txop, wme[ac].acm, 0};
  ws.wme_params_received = 1;
  ws.wme_band = 1;
  ws.wme_hw11 = 0x1234;
  // Setup has made calls of its own; they are dropped so that the counts below belong to the
  // update.
  b.hal.ClearCalls();
  NTSTATUS st = STATUS_UNSUCCESSFUL;
  b.Passive([&] { st = kyr_wme_update(b.ic); });
  EXPECT_EQ(st, STATUS_SUCCESS);
  EXPECT_EQ(ws.wme_params_received, 0);
  EXPECT_EQ(b.hal.Count("ResetTxQueue"), 4);
  for (ULONG ac = 0; ac < KYR_NUM_AC; ac++) {
    SCOPED_TRACE(ac);
    const kyr_hal_txq_info qi = Props(b, b.sc->ac2q[ac]->axq_qnum);
    EXPECT_EQ(qi.aifs, wme[ac].aifsn);
    EXPECT_EQ(qi.cwmin, (1u << wme[ac].logcwmin) - 1);
    EXPECT_EQ(qi.cwmax, (1u << wme[ac].logcwmax) - 1);
    EXPECT_EQ(qi.qwords[2], (ULONG)wme[ac].txop * 32) << "burst time in microseconds";
    EXPECT_EQ(qi.acm, wme[ac].acm);
    EXPECT_EQ(qi.wmeParams, 1);
    EXPECT_EQ(qi.band, 1);
    EXPECT_EQ(qi.hw11, 0x1234u);
  }
  EXPECT_EQ(b.sc->pwr_count, 0u);
}

// The categories go in index order, BE, BK, VI, VO. Two resets against three property calls show
// that a queue is reset after its properties were accepted, and not when they were refused.
TEST(TxSetup, RefusedWmeUpdateStopsThereAndStillClearsTheReceivedMark) {
  TxBed b;
  ASSERT_EQ(b.Setup(2), STATUS_SUCCESS);
  const ULONG vi = b.sc->ac2q[KYR_WME_AC_VI]->axq_qnum;
  b.hal.On(&kyr_hal_ops::SetTxQueueProps, [vi](kyr_hal*, ULONG q, const kyr_hal_txq_info*) -> HAL_BOOL { return q != vi; });
  b.ic->ic_wme.wme_params_received = 1;
  b.hal.ClearCalls();
  NTSTATUS st = STATUS_SUCCESS;
  b.Passive([&] { st = kyr_wme_update(b.ic); });
  EXPECT_EQ(st, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(b.hal.Count("SetTxQueueProps"), 3) << "BE, BK, then the refused VI; VO is not tried";
  EXPECT_EQ(b.hal.Count("ResetTxQueue"), 2);
  EXPECT_EQ(b.ic->ic_wme.wme_params_received, 0);
}

// The fake answers 7, a number the set-up left free, and copies each request, so the test sees
// exactly what the driver core asks for.
TEST(TxSetup, QueueRecordByTypeAndTheCategoryRange) {
  TxBed b;
  ASSERT_EQ(b.Setup(2), STATUS_SUCCESS);
  std::vector<std::pair<ULONG, kyr_hal_txq_info>> asked;
  b.hal.On(&kyr_hal_ops::SetupTxQueue, [&](kyr_hal*, ULONG type, const kyr_hal_txq_info* qi) -> LONG {
    asked.push_back({type, *qi});
    return 7;
  });
  struct Row {
    ULONG type, subtype, qflags;
  };
  const Row rows[] = {{KYR_TXQ_DATA, 2, 6}, {KYR_TXQ_CAB, 0, 6}, {KYR_TXQ_UAPSD, 3, 2}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.type);
    asked.clear();
    kyr_txq* q = nullptr;
    b.Passive([&] { q = kyr_txq_setup(b.sc.get(), r.type, r.subtype); });
    EXPECT_EQ(q, &b.sc->txq[7]);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].first, r.type);
    kyr_hal_txq_info want{};
    want.subtype = r.subtype;
    want.qflags = r.qflags;
    want.aifs = want.cwmin = want.cwmax = 0xFFFFFFFFu;  // the hardware layer's defaults
    // Comparing the whole record catches a field that was filled in without being expected, which
    // field-by-field checks would miss.
    EXPECT_EQ(0, std::memcmp(&asked[0].second, &want, sizeof want)) << "every other field 0";
  }
  // A category past VO is refused before the hardware layer is asked.
  asked.clear();
  // Starts at 1 so that the 0 checked below must come from the call.
  ULONG made = 1;
  b.Passive([&] { made = kyr_tx_setup_ac(b.sc.get(), KYR_NUM_AC, 0); });
  EXPECT_EQ(made, 0u);
  EXPECT_TRUE(asked.empty());
}

TEST(TxSetup, TeardownAndWmeUpdateTalkToTheChipInsideThePowerHold) {
  TxBed b;
  ASSERT_EQ(b.Setup(2), STATUS_SUCCESS);
  kyr_softc* sc = b.sc.get();
  // With both the current and the saved mode at network sleep, the hold has to wake the chip, and
  // the end of the hold has to send it back.
  sc->pwr_mode = sc->pwr_saved = KYR_PWR_NETWORK_SLEEP;
  std::vector<ULONG> holds;  // the hold count at each call that reaches the chip
  b.hal.On(&kyr_hal_ops::SetTxQueueProps, [&](kyr_hal*, ULONG, const kyr_hal_txq_info*) -> HAL_BOOL {
    holds.push_back(sc->pwr_count);
    return 1;
  });
  b.Passive([&] { kyr_wme_update(b.ic); });
  b.hal.On(&kyr_hal_ops::ReleaseTxQueue, [&](kyr_hal*, ULONG) -> HAL_BOOL {
    holds.push_back(sc->pwr_count);
    return 1;
  });
  b.Cleanup();
  // The same vector gathers both phases, update first. The beacon queue adds no entry, as its
  // number is not released through this call.
  ASSERT_EQ(holds.size(), 4u + 5u) << "four categories, then the CAB queue and the four data queues";
  for (ULONG h : holds) EXPECT_EQ(h, 1u);
  EXPECT_EQ(sc->pwr_count, 0u);
  EXPECT_EQ(sc->pwr_mode, (ULONG)KYR_PWR_NETWORK_SLEEP) << "the chip goes back to sleep";
  EXPECT_TRUE(plat::mem::LiveSinceBaseline().empty());
}

}  // namespace
