// The register chips' receive side on objects in memory: crafted bulk-in transfers in the three
// forms and broken ones, the records as the driver core's descriptors get them, the BSS's signal
// and beacon counts, and the beacon-miss check that reads them.
#include <platform/machine.h>

#include <cstring>
#include <deque>

#include "kyr_hal/kyr_desc.h"
#include "pure_chip.h"

namespace regchiptest {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Feeds crafted bulk-in transfers to the receive hook of each chip and checks what reaches the
// descriptors and the chip object's counters. RecordOf builds one frame record and Tagged packs
// records with a length tail; Chain then hands the chip a fresh list of descriptors, Deliver
// passes the transfer and Filled reads back the frame lengths. Frames carrying this BSSID also
// feed the signal average and the bssFrames count. The beacon-miss test skips the transfers and
// drives that count directly.
constexpr std::uint8_t kBssid[6] = {0x02, 0xB5, 0x51, 0xD0, 0x00, 0x01};

// A frame record of L bytes: 5 PLCP bytes, the frame (first byte fc, address 2 the BSS unless
// `other`), signal byte, frame status.
Bytes RecordOf(std::size_t L, std::uint8_t fc = 0x08, std::uint8_t signal = 40, std::uint8_t fstatus = 0,
               bool other = false) {
  // L must be above 5, since L - 5 is unsigned and r[5] is written. The frame is L - 10 bytes
  // long: a record of 100 holds a frame of 90.
  Bytes r(L, 0);
  // Filling with the position makes a copy from a wrong offset show up in the memcmp checks.
  for (std::size_t i = 5; i < L - 5; i++) r[i] = static_cast<std::uint8_t>(i);
  r[5] = fc;
  // Address 2 starts 10 bytes into the frame, so it ends at byte 21 of the record; shorter records
  // go without it.
  if (L >= 5 + 16 && !other) std::memcpy(&r[5 + 10], kBssid, 6);
  r[L - 4] = signal;
  r[L - 1] = fstatus;
  return r;
}

// Records packed into a tagged transfer (4-aligned, then the tail).
Bytes Tagged(const std::vector<Bytes>& recs, std::vector<std::uint16_t> lens = {}) {
  // Example: records of 100, 61 and 30 bytes take 100, 64 and 32 with padding, and the 8-byte tail
  // brings the transfer to 204.
  Bytes t;
  for (const Bytes& r : recs) {
    // The tail holds three lengths. A caller that passes all three overrides the real sizes, which
    // is how the broken tails are made.
    if (lens.size() < 3) lens.push_back(static_cast<std::uint16_t>(r.size()));
    t.insert(t.end(), r.begin(), r.end());
    while (t.size() % 4) t.push_back(0);
  }
  while (lens.size() < 3) lens.push_back(0);
  for (std::uint16_t l : lens) {
    t.push_back(static_cast<std::uint8_t>(l));
    t.push_back(static_cast<std::uint8_t>(l >> 8));
  }
  t.push_back(0x7E);
  t.push_back(0x69);
  return t;
}

class Recv : public PureChipTest {
 protected:
  static constexpr std::size_t kBuf = 3904;
  // Deques, because emplace_back leaves existing elements in place: the chain links and the chip
  // keep pointers into them.
  std::deque<kyr_desc> ds_;
  std::deque<Bytes> bufs_;

  void SetUp() override {
    KYR_HAL_PRIV(ah())->ah_opmode = 1;
    std::memcpy(rc()->bssid, kBssid, 6);
    Chain(8);
  }
  // Clearing the deques leaves the chip's receive pointer on dead descriptors until SetRxDP at the
  // end installs the new head.
  void Chain(int n, std::size_t buf = kBuf) {
    ds_.clear();
    bufs_.clear();
    kyr_desc* prev = nullptr;
    for (int i = 0; i < n; i++) {
      // The 0xCC fill shows later which bytes the hook left untouched.
      bufs_.emplace_back(buf, 0xCC);
      kyr_desc& d = ds_.emplace_back();
      // The zeroed status marks the descriptor as not yet filled, and the zero ds_next of the last
      // one ends the chain.
      std::memset(&d, 0, sizeof d);
      d.ds_vdata = bufs_.back().data();
      kyr_hal_setup_rx_desc(ah(), &d, static_cast<ULONG>(buf), 0);
      if (prev != nullptr) prev->ds_next = &d;
      prev = &d;
    }
    ah()->ops.SetRxDP(ah(), &ds_.front());
  }
  void Deliver(Bytes t) {
    // The transfer in a buffer of exactly its size, so any read beyond it is caught.
    auto* p = new std::uint8_t[t.empty() ? 1 : t.size()];
    if (!t.empty()) std::memcpy(p, t.data(), t.size());
    kv3302() ? kv3302RecvData(ah(), p, static_cast<USHORT>(t.size()))
             : kv3303RecvData(ah(), p, static_cast<USHORT>(t.size()));
    // The bytes are gone once the hook returns, so the first part of a split transfer has to be
    // kept in the chip object until its tail arrives.
    delete[] p;
  }
  // Frame lengths of the descriptors filled so far.
  std::vector<std::size_t> Filled() {
    std::vector<std::size_t> out;
    for (kyr_desc& d : ds_)
      if (d.ds_rxstatus1 & KYR_RXS1_DONE) out.push_back(KYR_MF(d.ds_rxstatus0, KYR_RXS0_DATA_LEN_M, KYR_RXS0_DATA_LEN_S));
    return out;
  }
};

TEST_P(Recv, TransferFormsAndBrokenTransfers) {
  struct Case {
    const char* name;
    std::vector<Bytes> transfers;
    std::vector<std::size_t> frames;
  };
  Bytes split = Tagged({RecordOf(1000), RecordOf(520)});
  // The two records and the tail make 1,528 bytes; growing them by six zeros also moves the marker
  // away from the end, so this transfer does not end in a tail.
  split.resize(1534);  // the records, as the bus cut them: 1,534 mod 512 = 510
  const Bytes tail = Tagged({}, {1000, 520, 0});
  const Bytes tail8(tail.end() - 8, tail.end());
  // The smallest accepted record is 28 bytes, a frame of 18. A bad length in the tail ends the
  // transfer there, but records before it are still delivered.
  const Case cases[] = {
      {"one untagged record", {RecordOf(100)}, {90}},
      {"untagged, 27 bytes", {RecordOf(27)}, {}},
      {"untagged, 28 bytes", {RecordOf(28)}, {18}},
      {"three tagged records", {Tagged({RecordOf(100), RecordOf(61), RecordOf(30)})}, {90, 51, 20}},
      {"a short record is skipped", {Tagged({RecordOf(20), RecordOf(100)})}, {90}},
      {"split and its tail", {split, tail8}, {990, 510}},
      {"split followed by a transfer: both dropped", {split, RecordOf(100)}, {}},
      {"orphan tail", {tail8}, {}},
      {"empty transfer", {Bytes{}}, {}},
      {"4,201 bytes", {RecordOf(4201)}, {}},
      {"tail length past the transfer", {Tagged({RecordOf(100)}, {100, 4000, 0})}, {90}},
      {"first length past the transfer", {Tagged({RecordOf(100)}, {65535, 0, 0})}, {}},
      {"tail alone with lengths", {Tagged({}, {200, 0, 0})}, {}},
  };
  // The cases share one chip object, so a split part left behind by one would change the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Chain(8);
    for (const Bytes& t : c.transfers) Deliver(t);
    EXPECT_EQ(Filled(), c.frames);
    EXPECT_EQ(rc()->splitLen, 0) << "no split part left";
  }
  // The split case's frames come from their offsets: 990 bytes from 5, 510 from 1,005.
  Chain(2);
  Deliver(split);
  Deliver(tail8);
  EXPECT_EQ(std::memcmp(bufs_[0].data(), split.data() + 5, 990), 0);
  EXPECT_EQ(std::memcmp(bufs_[1].data(), split.data() + 1005, 510), 0);
}

TEST_P(Recv, RecordsLongerThanTheReceiveBufferAreDropped) {
  Chain(2, 512);
  // The first frame is 590 bytes against a buffer of 512, the second is 90.
  Deliver(Tagged({RecordOf(600), RecordOf(100)}));
  EXPECT_EQ(Filled(), std::vector<std::size_t>({90})) << "the next record takes the descriptor";
  EXPECT_EQ(bufs_[0][500], 0xCC) << "nothing written past the frame";
  EXPECT_EQ(ah()->ops.GetRxDP(ah()), &ds_[1]);
}

TEST_P(Recv, RssiKindAndSignalTracking) {
  struct Row {
    std::uint8_t signal, power_control, band, fstatus;
    std::uint32_t rssi3302, rssi3303, kind;
  } rows[] = {
      {40, 1, 0, 0x00, 35, 40, 0x2},  // adjusted by 30 on 2 GHz
      {40, 1, 1, 0x00, 35, 30, 0x2},  // by 10 on 5 GHz
      {20, 0, 0, 0x01, 18, 15, 0x2},
      {90, 0, 0, 0x10, 35, 45, 0x4},
      {20, 0, 0, 0x40, 18, 15, 0x4},
      {20, 0, 0, 0x08, 18, 15, 0x8},
      {20, 0, 0, 0x80, 18, 15, 0x4},
  };
  for (const Row& r : rows) {
    Chain(1);
    rc()->powerControl = r.power_control;
    rc()->curBand = r.band;
    // The chip object is kept across the rows, so the counter is compared with its value before
    // the frame.
    const std::uint32_t frames_before = rc()->bssFrames;
    // 0x80 as first frame byte is a beacon.
    Deliver(RecordOf(60, 0x80, r.signal, r.fstatus));
    const kyr_desc& d = ds_.front();
    EXPECT_EQ(KYR_MF(d.ds_rxstatus0, KYR_RXS0_RSSI_M, KYR_RXS0_RSSI_S), kv3302() ? r.rssi3302 : r.rssi3303)
        << "signal " << int(r.signal);
    EXPECT_EQ(d.ds_rxstatus1, KYR_RXS1_DONE | r.kind);
    EXPECT_EQ(rc()->bssFrames, frames_before + (r.kind == 0x2 ? 1 : 0)) << "beacons of the BSS counted when good";
  }
  // Signal average and diversity groups, from good frames only; other senders feed only the groups.
  PureChip fresh(GetParam());
  // Swapping gives zeroed averages and groups. The object's memory moves along with its vector, so
  // the ah pointer stays valid.
  std::swap(chip_, fresh);
  // Operating mode, BSSID and receive pointer live in the chip object, so the new one needs them
  // set again.
  SetUp();
  for (int i = 0; i < 4; i++) Deliver(RecordOf(60, 0x08, 64, 0x01));
  Deliver(RecordOf(60, 0x08, 32, 0x00, true));
  EXPECT_EQ(rc()->signalCount, 4);
  EXPECT_EQ(rc()->signalSum, 246u);  // 64, 126, 187, 246: sum - sum / 32 + s
  // 246 / 32 is 7 in whole numbers: the average starts low and approaches 64 only after many such
  // frames.
  EXPECT_EQ(rc()->signalAvg, 7);
  // Bit 0 of the frame status picks the group here: the four frames with 0x01 land in group 0, the
  // one with 0x00 in group 1.
  EXPECT_EQ(rc()->divGroup[0].count, 4u);
  EXPECT_EQ(rc()->divGroup[0].sum, 256u);
  EXPECT_EQ(rc()->divGroup[1].count, 1u);
  EXPECT_EQ(rc()->divGroup[1].sum, 32u);
  EXPECT_EQ(rc()->bssFrames, 4u);
  std::swap(chip_, fresh);
}

// The BSS's signal average takes address 2 in station mode and address 3 in ad hoc mode.
TEST_P(Recv, TheSignalAverageTakesTheAddressOfItsMode) {
  struct Row {
    const char* name;
    std::uint32_t opmode;
    bool addr2_bss, addr3_bss, counted;
  } rows[] = {
      {"station, address 2", 1, true, false, true},
      {"station, address 3 only", 1, false, true, false},
      {"ad hoc, address 3", 0, false, true, true},
      {"ad hoc, address 2 only", 0, true, false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    KYR_HAL_PRIV(ah())->ah_opmode = r.opmode;
    Chain(1);
    const int count = rc()->signalCount;
    Bytes rec = RecordOf(60, 0x08, 40, 0x01, !r.addr2_bss);
    // Address 3 starts 16 bytes into the frame, behind the 5 PLCP bytes.
    if (r.addr3_bss) std::memcpy(&rec[5 + 16], kBssid, 6);
    Deliver(rec);
    EXPECT_EQ(rc()->signalCount, count + (r.counted ? 1 : 0));
  }
}

// A QoS data header has 26 bytes. KV3302 inserts two zero bytes after it so that the body starts
// at 28, a multiple of 4, and the 100-byte frame is reported as 102. KV3303 delivers the frame
// unchanged.
TEST_P(Recv, QosDataFramesGetTheirPadOnKv3302) {
  Bytes rec = RecordOf(110, 0x88);
  Deliver(rec);
  const Bytes frame(rec.begin() + 5, rec.end() - 5);
  if (kv3302()) {
    ASSERT_EQ(Filled(), std::vector<std::size_t>({102}));
    EXPECT_EQ(std::memcmp(bufs_[0].data(), frame.data(), 26), 0);
    EXPECT_EQ(bufs_[0][26], 0);
    EXPECT_EQ(bufs_[0][27], 0);
    EXPECT_EQ(std::memcmp(bufs_[0].data() + 28, frame.data() + 26, 74), 0);
    // Shorter than a QoS header: skipped, the descriptor stays for the next record.
    Chain(1);
    // The first record holds a frame of only 20 bytes, less than the 26-byte header.
    Deliver(Tagged({RecordOf(30, 0x88), RecordOf(40)}));
    EXPECT_EQ(Filled(), std::vector<std::size_t>({30}));
  } else {
    ASSERT_EQ(Filled(), std::vector<std::size_t>({100}));
    EXPECT_EQ(std::memcmp(bufs_[0].data(), frame.data(), 100), 0);
  }
}

TEST_P(Recv, ChainRunningOutDropsFramesAndTheMaskIsOnlyStored) {
  Chain(1);
  Deliver(Tagged({RecordOf(100), RecordOf(100)}));
  EXPECT_EQ(Filled().size(), 1u);
  EXPECT_EQ(ah()->ops.GetRxDP(ah()), nullptr) << "frames dropped until the chain is rebuilt";
  Deliver(RecordOf(100));
  // SetInterrupts returns the mask that was set before, so the first call gives 0 and the second
  // 0x40000.
  EXPECT_EQ(ah()->ops.SetInterrupts(ah(), 0x40000), 0u);
  EXPECT_EQ(ah()->ops.SetInterrupts(ah(), 0x40001), 0x40000u);
  EXPECT_EQ(ah()->ops.GetInterrupts(ah()), 0x40001u);
}

struct MissCase {
  const char* name;
  std::uint16_t threshold;
  ULONG mask, opmode;
  int intervals3302, intervals3303;  // 0: never
};

// The limit is the larger of the threshold and a floor of 30 intervals on KV3302 or 50 on KV3303:
// a threshold of 40 gives 40 and 50.
TEST_P(Recv, BeaconMissAfterIntervalsWithoutTheBss) {
  const MissCase cases[] = {
      {"default threshold", 10, 0x40000, 1, 30, 50},
      {"threshold 40", 40, 0x40000, 1, 40, 50},
      {"threshold 60", 60, 0x40000, 1, 60, 60},
      {"interrupt not enabled", 10, 0, 1, 0, 0},
      {"ad hoc", 10, 0x40000, 0, 0, 0},
  };
  for (const MissCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A chip object per case, so that miss counts do not carry over.
    PureChip chip(GetParam());
    kh_regchip* r = kh_rc(chip.ah);
    KYR_HAL_PRIV(chip.ah)->ah_opmode = c.opmode;
    r->intrMask = c.mask;
    r->bmissThreshold = c.threshold;
    r->beaconInterval = 100;
    auto check = [&] { return GetParam() == 0x3302 ? kv3302CheckBeaconMiss(chip.ah) : kv3303CheckBeaconMiss(chip.ah); };
    // Frames of the BSS keep it quiet.
    for (int t = 0; t < 2000; t++) {
      // One new frame before each check keeps the miss from being reported over 2,000 ticks, or
      // 200 intervals.
      r->bssFrames++;
      ASSERT_EQ(check(), 0);
    }
    int ticks = 0;
    while (ticks < 10000 && !check()) ticks++;
    const int want = GetParam() == 0x3302 ? c.intervals3302 : c.intervals3303;
    if (want == 0) {
      // 10,000 ticks are 1,000 intervals, far beyond the largest limit of 60, so this counts as
      // never.
      EXPECT_EQ(ticks, 10000);
    } else {
      // ticks leaves out the check that reported the miss, hence the + 1. The tolerance is one
      // interval: for 30 intervals, 290 to 310 checks pass.
      EXPECT_NEAR(ticks + 1, want * 10, 10) << "about " << want << " intervals of 10 ticks";
      EXPECT_EQ(r->bmissCount, 0) << "restarts after the report";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Chips, Recv, ::testing::Values(0x3302, 0x3303), PureChipName);

}  // namespace
}  // namespace regchiptest
