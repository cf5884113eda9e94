// Beacon buffers and slots, the beacon descriptor, the ad hoc beacon start, the station and
// IBSS beacon timers and the resynchronisation, over the shared fake device object.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "fakes/fake_beacon_frame.h"
#include "kyr/kyr_beacon.h"
#include "kyr/kyr_ieee80211.h"
#include "kyr/winvista/kyr_hw.h"
#include "tx_fixture.h"

namespace {

using kyrfake::BF;
using kyrfake::HalCall;
using kyrtest::TxBed;

// A second interface (vap, its driver-core extension and BSS node) on the bed's radio.
struct ExtraVap {
  ieee80211_vap vap{};
  kyr_vap kv{};
  ieee80211_node ni{};
  explicit ExtraVap(TxBed& b) {
    vap.iv_ic = b.ic;
    vap.iv_kyr = &kv;
    vap.iv_bss = &ni;
    kv.vap = &vap;
    // Slot -1 stands for "no slot". The tests compare against it, both after giving a beacon back
    // and for beacons that are allocated without one.
    kv.bslot = -1;
    ni.ni_ic = b.ic;
    ni.ni_vap = &vap;
    // The node starts with one reference of its own, so a count of 1 after a beacon is returned
    // means that the beacon's extra reference went with it.
    ni.ni_refcnt = 1;
    ni.ni_intval = 100;
  }
};

// Fixture around one interface on the fake radio. Tests set the mode and the node's fields, drive
// the code through Alloc and Config, then read the recorded hardware calls, the timer records or
// the frame state. The interface's beacon is given back in TearDown.
class Beacon : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake behind BF() is reached through a global accessor, so its counters and switches,
    // such as no_buffer, would carry over from one test to the next without this reset.
    BF().Reset();
    ASSERT_EQ(b.Setup(4), STATUS_SUCCESS);
    sc = b.sc.get();
    ah = b.hal.ah();
    b.kvap.bslot = -1;
    b.ni.ni_intval = 100;
    b.ic->ic_bmisstimeout = 1000;
    b.ic->ic_vaps = b.vap;
    sc->state |= KYR_ST_HW_RADIO | KYR_ST_SW_RADIO;
    // A recognisable starting mask. The timer tests expect it back with just one bit added:
    // 0x40000 for a station, 0x10000 for beacons that the driver queues itself.
    sc->imask = 0xC0000071;
    // The clock is read from b.hal.tsf at call time, so a test moves the TSF by assigning that
    // field and need not install a new handler.
    b.hal.On(&kyr_hal_ops::GetTsf64, [this](kyr_hal*) { return b.hal.tsf; });
    // The record is copied during the call, because the tests look at it after kyr_beacon_config
    // has returned and can't rely on the caller's structure still being there.
    b.hal.On(&kyr_hal_ops::SetStationBeaconTimers, [this](kyr_hal*, const kyr_beacon_state* bs) { timers.push_back(*bs); });
    // Setup makes hardware calls of its own. Dropping them here lets the tests count from zero.
    b.hal.ClearCalls();
  }
  void TearDown() override {
    // This also runs for tests that allocated nothing or have already given the beacon back, so
    // kyr_beacon_return must accept an interface without a beacon and leave the node count alone.
    b.Passive([&] { kyr_beacon_return(sc, &b.kvap); });
    EXPECT_EQ(b.ni.ni_refcnt, 1) << "every beacon gave its node reference back";
  }
  NTSTATUS Alloc(ieee80211_node* ni) {
    NTSTATUS st;
    b.Passive([&] { st = kyr_beacon_alloc(sc, ni); });
    return st;
  }
  void Config(ieee80211_vap* vap) {
    b.Passive([&] { kyr_beacon_config(sc, vap); });
  }
  // Clock reads are left out, so the order checks cover just the calls that change the hardware
  // and don't depend on how often the TSF is read.
  std::vector<std::string> Names() { return b.hal.Names({"GetTsf64"}); }

  TxBed b;
  kyr_softc* sc = nullptr;
  kyr_hal* ah = nullptr;
  std::vector<kyr_beacon_state> timers;
};

TEST_F(Beacon, QueueParametersByModeAndRefused) {
  // What the driver core hands the hardware layer (which rounds windows to its own steps).
  std::vector<kyr_hal_txq_info> set;
  // Captured by reference in the handler below, so setting it to 0 later makes the same handler
  // refuse the parameters.
  HAL_BOOL answer = 1;
  b.hal.On(&kyr_hal_ops::SetTxQueueProps, [&](kyr_hal*, ULONG q, const kyr_hal_txq_info* qi) {
    EXPECT_EQ(q, (ULONG)sc->bhalq);
    set.push_back(*qi);
    return answer;
  });
  // IBSS: the best-effort channel parameters; access point: AIFS 1, no window.
  ieee80211_wme_acparams& be = kyr_ic_wme_params(b.ic)[0];
  be.acp_aifsn = 2;
  be.acp_logcwmin = 4;
  be.acp_logcwmax = 10;
  // The windows come from exponents. The minimum 4 gives 2^4 - 1 = 15, doubled to 30 for IBSS,
  // while the maximum 10 gives 2^10 - 1 = 1023 without doubling. The access point row ignores
  // these parameters entirely.
  struct Case {
    ULONG opmode;
    ULONG aifs, cwmin, cwmax;
  } const kCases[] = {{IEEE80211_OPMODE_IBSS, 2, 30, 1023}, {IEEE80211_OPMODE_AP, 1, 0, 0}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.opmode);
    b.ic->ic_opmode = c.opmode;
    b.hal.ClearCalls();
    set.clear();
    int ok = 0;
    b.Passive([&] { ok = kyr_beaconq_config(sc); });
    EXPECT_EQ(ok, 1);
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(set[0].aifs, c.aifs);
    EXPECT_EQ(set[0].cwmin, c.cwmin);
    EXPECT_EQ(set[0].cwmax, c.cwmax);
    // The properties are read before they are written, so fields the beacon code doesn't choose
    // keep their values, and the queue is reset last so that the new ones take effect.
    EXPECT_EQ(b.hal.Names(), (std::vector<std::string>{"GetTxQueueProps", "SetTxQueueProps", "ResetTxQueue"}));
  }

  // Refused parameters: 0, no queue reset, and the IBSS timers are still programmed.
  answer = 0;
  b.ic->ic_opmode = IEEE80211_OPMODE_IBSS;
  b.hal.ClearCalls();
  int ok = 1;
  b.Passive([&] { ok = kyr_beaconq_config(sc); });
  EXPECT_EQ(ok, 0);
  EXPECT_EQ(b.hal.Count("ResetTxQueue"), 0);
  Config(b.vap);
  EXPECT_EQ(b.hal.Count("BeaconInit"), 1);
}

TEST_F(Beacon, SlotsInOrderOneThreeTwoZeroAndGivenBack) {
  b.ic->ic_opmode = IEEE80211_OPMODE_AP;
  std::vector<std::unique_ptr<ExtraVap>> vaps;
  // With four slots spread over the beacon interval, taking 1 and then 3 puts the first two
  // interfaces half an interval apart, before the places between them are filled.
  const LONG kOrder[4] = {1, 3, 2, 0};
  for (LONG want : kOrder) {
    vaps.push_back(std::make_unique<ExtraVap>(b));
    ASSERT_EQ(Alloc(&vaps.back()->ni), STATUS_SUCCESS);
    EXPECT_EQ(vaps.back()->kv.bslot, want);
    EXPECT_EQ(sc->bslot[want], &vaps.back()->vap);
  }
  EXPECT_EQ(sc->nbcnvaps, 4);
  EXPECT_TRUE(kyr_bufq_empty(&sc->bbuf));
  // A fifth vap finds no buffer.
  ExtraVap fifth(b);
  // All four buffers are in use and the free list is empty, so the allocation fails with an error
  // and the four existing beacons stay as they are.
  EXPECT_EQ(Alloc(&fifth.ni), STATUS_INSUFFICIENT_RESOURCES);

  // Giving back: the slot empties, the buffer returns to the tail, the frame and its reference go;
  // staggering ends with the last slot.
  sc->state |= KYR_ST_STAGGER;
  // Kept before the return, which clears bcbuf. Without the copy there would be nothing to compare
  // with the tail of the free list. vaps[1] is the holder of slot 3, the second in the order.
  kyr_buf* bf3 = vaps[1]->kv.bcbuf;
  b.Passive([&] { kyr_beacon_return(sc, &vaps[1]->kv); });
  EXPECT_EQ(sc->bslot[3], nullptr);
  EXPECT_EQ(vaps[1]->kv.bslot, -1);
  EXPECT_EQ(vaps[1]->kv.bcbuf, nullptr);
  EXPECT_EQ(kyr_bufq_last(&sc->bbuf), bf3);
  EXPECT_EQ(bf3->bf_mpdu, nullptr);
  EXPECT_EQ(vaps[1]->ni.ni_refcnt, 1);
  // The freed slot 3 is the next one taken.
  ExtraVap again(b);
  // The search starts from the front of the same order each time: slot 1 is still taken, so 3 is
  // the first free one.
  ASSERT_EQ(Alloc(&again.ni), STATUS_SUCCESS);
  EXPECT_EQ(again.kv.bslot, 3);
  // vaps[1] is returned a second time here. The second return must change nothing: the count went
  // 4, 3, then 4 again with the new interface, and the four real returns bring it to 0. Counting
  // the extra one would leave it wrong.
  for (auto& v : vaps) b.Passive([&] { kyr_beacon_return(sc, &v->kv); });
  b.Passive([&] { kyr_beacon_return(sc, &again.kv); });
  EXPECT_EQ(sc->nbcnvaps, 0);
  EXPECT_FALSE(sc->state & KYR_ST_STAGGER);
  // As many buffers are free as the pool holds, so no beacon frame was left behind by the returns
  // or by the failed fifth allocation.
  EXPECT_EQ(b.FreeInternal(), b.pool.size());
}

TEST_F(Beacon, IbssOnSelfLinkingHardwareTakesNoSlot) {
  b.ic->ic_opmode = IEEE80211_OPMODE_IBSS;
  // Both conditions matter: IBSS mode together with this capability bit. Such a beacon needs a
  // buffer and a frame but no slot, so it isn't counted in nbcnvaps either.
  sc->state |= KYR_ST_CAP9;
  ASSERT_EQ(Alloc(&b.ni), STATUS_SUCCESS);
  EXPECT_EQ(b.kvap.bslot, -1);
  EXPECT_EQ(sc->nbcnvaps, 0);
  ASSERT_NE(b.kvap.bcbuf, nullptr);
  EXPECT_NE(b.kvap.bcbuf->bf_mpdu, nullptr);
  EXPECT_EQ(b.ni.ni_refcnt, 2) << "the beacon holds a reference";
  // A second allocation replaces the frame, keeping the buffer.
  kyr_buf* bf = b.kvap.bcbuf;
  // The count stays at 2 because the old frame's reference is dropped as the new frame takes its
  // own. Missing that release would make it 3.
  ASSERT_EQ(Alloc(&b.ni), STATUS_SUCCESS);
  EXPECT_EQ(b.kvap.bcbuf, bf);
  EXPECT_EQ(b.ni.ni_refcnt, 2);
}

TEST_F(Beacon, StaggeredBeaconPresetsItsTimestamp) {
  b.ic->ic_opmode = IEEE80211_OPMODE_AP;
  sc->state |= KYR_ST_STAGGER;
  ASSERT_EQ(Alloc(&b.ni), STATUS_SUCCESS);
  ASSERT_EQ(b.kvap.bslot, 1);
  std::uint64_t ts = 0;
  // The timestamp is the first field of a beacon body, right after the 24-byte management header,
  // and is 8 bytes long. It is copied out because the frame data need not be aligned for a 64-bit
  // read.
  std::memcpy(&ts, b.kvap.bcbuf->bf_mpdu->data + 24, 8);
  // Slot 1 of four with an interval of 100 TU gives 75 TU, and one TU is 1024 microseconds, so the
  // expected value is 76800.
  EXPECT_EQ(ts, 75u * 1024u);  // 100 x 3/4 TU in microseconds
}

TEST_F(Beacon, NoFrameKeepsBufferAndSlot) {
  b.ic->ic_opmode = IEEE80211_OPMODE_AP;
  BF().no_buffer = true;
  const ULONG before = sc->txstats.tx_nobuf;
  EXPECT_EQ(Alloc(&b.ni), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(sc->txstats.tx_nobuf, before + 1);
  // The buffer and slot are taken before the frame is requested and stay with the interface after
  // the failure, so a later attempt can reuse them. The node count is still 1 because no frame
  // exists to hold a reference.
  EXPECT_NE(b.kvap.bcbuf, nullptr);
  EXPECT_EQ(b.kvap.bslot, 1);
  EXPECT_EQ(b.ni.ni_refcnt, 1);
}

TEST_F(Beacon, DescriptorOfA61ByteBeacon) {
  // The descriptor links to itself just when IBSS and the capability bit come together; that row
  // also gains flag 0x20, so 0x02 becomes 0x22. The access point row has the bit but no self link,
  // and short preamble leaves the flags unchanged.
  struct Case {
    ULONG opmode;
    bool cap9;
    bool shpreamble;
    ULONG flags;
    bool self;
  } const kCases[] = {
      {IEEE80211_OPMODE_IBSS, true, false, 0x22, true},
      {IEEE80211_OPMODE_IBSS, false, true, 0x02, false},
      {IEEE80211_OPMODE_AP, true, false, 0x02, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.opmode << " cap9 " << c.cap9);
    b.ic->ic_opmode = c.opmode;
    // Each bit is set or cleared explicitly, since the state carries over from the row before.
    if (c.cap9) sc->state |= KYR_ST_CAP9; else sc->state &= ~KYR_ST_CAP9;
    if (c.shpreamble) b.ic->ic_flags |= 0x40000; else b.ic->ic_flags &= ~0x40000u;
    ASSERT_EQ(Alloc(&b.ni), STATUS_SUCCESS);
    kyr_buf* bf = b.kvap.bcbuf;
    b.hal.ClearCalls();
    b.Passive([&] { kyr_beacon_setup(sc, bf); });
    kyr_desc* ds = bf->bf_desc;
    // The link exists twice: ds_next is the driver's own pointer and ds_link the device address
    // the hardware follows. The two must agree, with null and 0 both ending the chain.
    EXPECT_EQ(ds->ds_next, c.self ? ds : nullptr);
    EXPECT_EQ(ds->ds_link, c.self ? bf->bf_daddr : 0u);
    EXPECT_EQ(ds->ds_data, bf->bf_buf_addr);
    EXPECT_EQ(ds->ds_vdata, bf->bf_mpdu->begin + 12);
    const HalCall* d = b.hal.Last("SetupTxDescShort");
    ASSERT_NE(d, nullptr);
    // length + 4, packet type 3, the BSS node's power, key index -1, key type 0, flags
    EXPECT_EQ(d->args[1], 65u);
    EXPECT_EQ(d->args[2], 3u);
    EXPECT_EQ(d->args[3], 63u);
    EXPECT_EQ(d->args[4], 0xFFFFFFFFu);
    EXPECT_EQ(d->args[5], 0u);
    EXPECT_EQ(d->args[6], c.flags);
    const HalCall* f = b.hal.Last("FillTxDesc");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->args[1], 64u);  // segment rounded up to 4
    EXPECT_EQ(f->args[2], 1u);
    EXPECT_EQ(f->args[3], 1u);
    ASSERT_EQ(b.hal.Count("SetupTxRateSeries"), 1);
  }
}

TEST_F(Beacon, RateSeriesIsTheManagementRateOnce) {
  b.ic->ic_opmode = IEEE80211_OPMODE_IBSS;
  b.ic->ic_flags |= 0x40000;  // short preamble
  // The radio record's transmit chain mask, which the driver core's copy need not follow.
  b.ic->ic_tx_chainmask = 5;
  sc->txchainmask = 3;
  std::vector<kyr_hal_rate_series> got;
  b.hal.On(&kyr_hal_ops::SetupTxRateSeries,
           [&](kyr_hal*, kyr_desc*, kyr_desc*, ULONG, ULONG, ULONG, const kyr_hal_rate_series* s, ULONG n, ULONG) {
             // All entries are copied during the call, so the unused ones can be checked for zero
             // tries as well as the first.
             got.assign(s, s + n);
             return HAL_BOOL(1);
           });
  ASSERT_EQ(Alloc(&b.ni), STATUS_SUCCESS);
  for (bool barker : {false, true}) {
    SCOPED_TRACE(barker);
    // Once set, this flag stays for the rest of the test. It overrides the short preamble flag, so
    // the rate code must go out without the shortPreamble bits.
    if (barker) b.ic->ic_flags |= 0x200000;
    b.Passive([&] { kyr_beacon_setup(sc, b.kvap.bcbuf); });
    ASSERT_EQ(got.size(), 4u);
    const kyr_rate_table_entry& r0 = b.rates.info[0];
    EXPECT_EQ(got[0].Tries, 1u);
    EXPECT_EQ(got[0].Rate, (ULONG)(r0.rateCode | (barker ? 0 : r0.shortPreamble)));
    EXPECT_EQ(got[0].ChSel, 5u);
    for (int i = 1; i < 4; i++) EXPECT_EQ(got[i].Tries, 0u);
  }
}

TEST_F(Beacon, StationTimerRecord) {
  // The last beacon's time is rounded up to a whole interval and then advanced. For dtim3, 1050
  // becomes 1100 and then 1200. In bmiss1 the TSF stands at 5000 TU, so the next beacon is the one
  // after it, 6000.
  struct Case {
    const char* name;
    USHORT intval;
    UCHAR dtim_period, dtim_count;
    USHORT lintval;
    USHORT bmiss_ms;
    std::uint64_t last_beacon_us;
    std::uint64_t tsf_us;
    // expected
    ULONG nexttbtt, nextdtim, dtimperiod, cfpperiod, bmiss, sleep;
  } const kCases[] = {
      // 1050 TU rounds to 1100, advanced once to 1200; DTIM count 2 -> 1.
      {"dtim3", 100, 3, 2, 1, 1000, 1050ull * 1024, 0, 1200, 1300, 300, 300, 10, 100},
      {"listen3", 100, 3, 0, 3, 1000, 1050ull * 1024, 0, 1200, 1400, 300, 300, 15, 300},
      // Short beacon-miss time: at least one beacon; now beyond the last beacon pulls TBTT ahead.
      {"bmiss1", 1000, 1, 0, 1, 100, 0, 5000ull * 1024, 6000, 6000, 1000, 1000, 1, 1000},
      // No DTIM period counts as 1; no listen interval sleeps one interval; 97 TU minimum.
      {"nodtim", 40, 0, 0, 0, 1000, 400ull * 1024, 0, 440, 440, 40, 40, 10, 120},
      // The sleep raised past the DTIM period goes to its next multiple.
      {"dtim2", 40, 2, 1, 1, 1000, 400ull * 1024, 0, 440, 440, 80, 80, 10, 160},
  };
  b.ic->ic_opmode = IEEE80211_OPMODE_STATION;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    b.ni.ni_intval = c.intval;
    b.ni.ni_dtim_period = c.dtim_period;
    b.ni.ni_dtim_count = c.dtim_count;
    b.ni.ni_lintval = c.lintval;
    b.ni.ni_tstamp = c.last_beacon_us;
    b.ic->ic_bmisstimeout = c.bmiss_ms;
    b.hal.tsf = c.tsf_us;
    timers.clear();
    b.hal.ClearCalls();
    // The mask and the waiting flag are set again for each row, so the added bit and the cleared
    // flag seen below must come from this row's call.
    sc->imask = 0xC0000071;
    sc->state |= KYR_ST_SYNC_BEACON;
    Config(b.vap);
    ASSERT_EQ(timers.size(), 1u);
    const kyr_beacon_state& bs = timers[0];
    EXPECT_EQ(bs.bs_intval, c.intval);
    EXPECT_EQ(bs.bs_nexttbtt, c.nexttbtt);
    // The next DTIM lies the remaining count of intervals after the next beacon. In listen3 the
    // count 0 wraps to 2 as one beacon passes, giving 1200 + 2 x 100 = 1400; in dtim2 the count 1
    // drops to 0, so both times are 440.
    EXPECT_EQ(bs.bs_nextdtim, c.nextdtim);
    EXPECT_EQ(bs.bs_dtimperiod, c.dtimperiod);
    EXPECT_EQ(bs.bs_cfpperiod, c.cfpperiod);
    EXPECT_EQ(bs.bs_cfpnext, c.nextdtim);
    EXPECT_EQ(bs.bs_cfpmaxduration, 0);
    EXPECT_EQ(bs.bs_timoffset, 0);
    EXPECT_EQ(bs.bs_bmissthreshold, c.bmiss);
    // The sleep starts as the listen interval in TU and is raised to whole intervals of at least
    // 97: 40 becomes 120. With a DTIM period of 80, 120 is past it and not a multiple, so dtim2
    // expects 160.
    EXPECT_EQ(bs.bs_sleepduration, c.sleep);
    // Interrupts masked around the change, then the kept mask with beacon miss.
    EXPECT_EQ(Names(), (std::vector<std::string>{"SetInterrupts", "SetStationBeaconTimers", "SetInterrupts"}));
    EXPECT_EQ(b.hal.All("SetInterrupts").front()->args[0], 0u);
    EXPECT_EQ(b.hal.Last("SetInterrupts")->args[0], 0xC0040071u);
    EXPECT_FALSE(sc->state & KYR_ST_SYNC_BEACON);
  }
}

TEST_F(Beacon, IbssAndAccessPointTimers) {
  // The next beacon follows the last one: 250 TU gives 300. For IBSS it must also lie beyond the
  // TSF, so at 1000 TU it moves on to 1100, while the access point row stays at 300 with the same
  // clock. The interval word has the additional bit 0x1000000 in the rows that start from time 0.
  struct Case {
    const char* name;
    ULONG opmode;
    bool cap9;
    std::uint64_t last_beacon_us, tsf_us;
    ULONG nexttbtt, word, imask_add;
    bool started;
  } const kCases[] = {
      {"ibss-tsf0", IEEE80211_OPMODE_IBSS, false, 0, 0, 100, 100 | 0x1800000, 0x10000, false},
      {"ibss-behind", IEEE80211_OPMODE_IBSS, false, 250ull * 1024, 1000ull * 1024, 1100, 100 | 0x800000, 0x10000, false},
      {"ibss-selflinked", IEEE80211_OPMODE_IBSS, true, 0, 0, 100, 100 | 0x1800000, 0, true},
      {"ap", IEEE80211_OPMODE_AP, false, 250ull * 1024, 1000ull * 1024, 300, 100 | 0x800000, 0x10000, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    b.ic->ic_opmode = c.opmode;
    b.ic->ic_intval = 100;
    if (c.cap9) sc->state |= KYR_ST_CAP9; else sc->state &= ~KYR_ST_CAP9;
    // Allocated after the mode and capability are set, because these decide whether the beacon
    // takes a slot.
    ASSERT_EQ(Alloc(&b.ni), STATUS_SUCCESS);
    b.ni.ni_tstamp = c.last_beacon_us;
    b.hal.tsf = c.tsf_us;
    sc->imask = 0xC0000071;
    BF().updates.clear();
    b.hal.ClearCalls();
    // With no interface given, the one in ic_vaps is used, which SetUp pointed at the bed's own.
    Config(nullptr);  // the radio record's vap
    const HalCall* init = b.hal.Last("BeaconInit");
    ASSERT_NE(init, nullptr);
    EXPECT_EQ(init->args[0], c.nexttbtt);
    EXPECT_EQ(init->args[1], c.word);
    EXPECT_EQ(sc->imask, 0xC0000071u | c.imask_add);
    EXPECT_EQ(b.hal.All("SetInterrupts").front()->Text(), "SetInterrupts(0)");
    EXPECT_EQ(b.hal.Count("SetTxQueueProps"), 1);
    // Self-linked IBSS beacon: refreshed and handed to the beacon queue once.
    EXPECT_EQ(b.hal.Count("StartTxDma"), c.started ? 1 : 0);
    EXPECT_EQ(BF().updates.size(), c.started ? 1u : 0u);
    if (c.started) {
      EXPECT_EQ(b.hal.Last("SetTxDP")->args[0], (ULONG)sc->bhalq);
      EXPECT_EQ(b.hal.Last("StartTxDma")->args[0], (ULONG)sc->bhalq);
    }
    // Returned in each round so the next row allocates from a clean start and doesn't inherit a
    // slot or frame chosen for another mode.
    b.Passive([&] { kyr_beacon_return(sc, &b.kvap); });
  }
}

TEST_F(Beacon, NothingToTimeWithoutVapOrInterval) {
  b.ic->ic_vaps = nullptr;
  Config(nullptr);
  b.ic->ic_vaps = b.vap;
  b.ic->ic_opmode = IEEE80211_OPMODE_STATION;
  b.ni.ni_intval = 0;  // a beacon without an interval
  Config(b.vap);
  // Nothing was cleared between the two calls, so this covers both: with no interface or a zero
  // interval the function leaves before it masks interrupts.
  EXPECT_TRUE(Names().empty());
  EXPECT_TRUE(timers.empty());
}

TEST_F(Beacon, ResyncProgramsOnlyWhileWaitingForABeacon) {
  b.ic->ic_opmode = IEEE80211_OPMODE_STATION;
  b.ni.ni_tstamp = 1000ull * 1024;
  // A row shows how far the call gets. With the radio off in software it stops before touching
  // resync; with the radio on but no beacon awaited it clears resync and programs nothing.
  struct Case {
    ULONG radio;
    bool waiting;
    bool programs;
    UCHAR resync_after;
  } const kCases[] = {
      {KYR_ST_HW_RADIO, true, false, 1},  // radio off in software: nothing, the request stays
      {KYR_ST_HW_RADIO | KYR_ST_SW_RADIO, false, false, 0},
      {KYR_ST_HW_RADIO | KYR_ST_SW_RADIO, true, true, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.radio << " " << c.waiting);
    // The timer flag is cleared as well, so finding it set afterwards proves that this round's
    // call programmed the timers.
    sc->state &= ~(KYR_ST_HW_RADIO | KYR_ST_SW_RADIO | KYR_ST_SYNC_BEACON | KYR_ST_BEACON_TIMERS);
    sc->state |= c.radio | (c.waiting ? (ULONG)KYR_ST_SYNC_BEACON : 0u);
    sc->resync = 1;
    timers.clear();
    b.Dpc([&] { kyr_beacon_sync(&b.ni, -40); });
    EXPECT_EQ(sc->resync, c.resync_after);
    EXPECT_EQ(timers.size(), c.programs ? 1u : 0u);
    EXPECT_EQ((sc->state & KYR_ST_BEACON_TIMERS) != 0, c.programs);
    if (c.programs) {
      EXPECT_FALSE(sc->state & KYR_ST_SYNC_BEACON);
    }
    EXPECT_EQ(sc->pwr_count, 0u) << "the power hold is given back";
  }
}

TEST_F(Beacon, BeaconMissReachesThe80211Layer) {
  b.Dpc([&] { kyr_beacon_miss(sc); });
  EXPECT_EQ(BF().misses, 1);
}

}  // namespace
