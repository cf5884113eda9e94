// Frames through the receive tasklet by operating mode: short and runt frames, error bits and
// the drop rule, multi-descriptor frames, lengths beyond the buffer, every antenna, negative
// RSSI. Each case reaches the expected entry (or none) and is counted exactly once; the short
// frames also as a plain radio sends them on the medium.
#include <gtest/gtest.h>

#include <numeric>

#include "rx_fixture.h"
#include "world/medium.h"

namespace {

using kyrfake::Entry;
using kyrfake::RxFrame;
using kyrfake::RxN;
using kyrtest::FrameFrom;
using kyrtest::kApMac;
using kyrtest::kStrangerMac;
using kyrtest::Rx;
using kyrtest::RxBed;

constexpr ULONG kStation = IEEE80211_OPMODE_STATION;
constexpr ULONG kIbss = IEEE80211_OPMODE_IBSS;
constexpr ULONG kMonitor = IEEE80211_OPMODE_MONITOR;
constexpr int kNone = -1;
constexpr int kTooLong = 100;  // rxstats.rx_toolong (and the CRC count)

struct Case {
  const char* name;
  ULONG opmode;
  size_t bytes;            // frame bytes without FCS
  ULONG error = 0;
  bool more = false;
  std::optional<ULONG> length;
  int counter = kNone;     // the per-mode counter the frame bumps, or kNone
  bool delivered = false;
  ULONG status = 0;        // the frame buffer's status when delivered
  UCHAR phyerr = 0;
};

std::uint64_t Sum(const RxBed& b) {
  const auto& m = b.sc->modestats[b.sc->curmode];
  return std::accumulate(m + KYR_MODESTAT_RX_SHORT, m + KYR_MODESTAT_WORDS, std::uint64_t{0});
}

TEST(RxFrames, EachCaseReachesItsEntryAndIsCountedOnce) {
  const Case cases[] = {
      {"station 19 bytes with FCS is short", kStation, 15, 0, false, {}, KYR_MODESTAT_RX_SHORT},
      {"station 20 bytes with FCS goes up", kStation, 16, 0, false, {}, kNone, true},
      {"IBSS 19 bytes is short", kIbss, 15, 0, false, {}, KYR_MODESTAT_RX_SHORT},
      {"monitor 13 bytes with FCS is a runt", kMonitor, 9, 0, false, {}, KYR_MODESTAT_RX_RUNT, false, 0},
      {"monitor 14 bytes with FCS is indicated", kMonitor, 10, 0, false, {}, kNone, true},
      {"station CRC error dropped", kStation, 60, KYR_RXS1_CRC_ERR, false, {}, KYR_MODESTAT_RX_CRC},
      {"monitor CRC error indicated with 0x10", kMonitor, 60, KYR_RXS1_CRC_ERR, false, {}, KYR_MODESTAT_RX_CRC, true,
       WBUF_STATUS_RX_CRC},
      {"decryption error reaches the input with 0x04", kStation, 60, KYR_RXS1_DECRYPT_ERR, false, {}, kNone, true,
       WBUF_STATUS_RX_DECRYPT},
      {"MIC error reaches the input with 0x08", kIbss, 60, KYR_RXS1_MIC_ERR, false, {}, kNone, true,
       WBUF_STATUS_RX_MIC},
      {"PHY error dropped into its histogram", kStation, 60, KYR_RXS1_PHY_ERR, false, {}, KYR_MODESTAT_RX_PHY, false, 0,
       23},
      {"monitor PHY error dropped too", kMonitor, 60, KYR_RXS1_PHY_ERR, false, {}, KYR_MODESTAT_RX_PHY, false, 0, 31},
      {"station multi-descriptor dropped", kStation, 60, 0, true, {}, KYR_MODESTAT_RX_MULTIDESC},
      {"monitor multi-descriptor indicated without checks", kMonitor, 60, KYR_RXS1_CRC_ERR, true, {}, kNone, true},
      {"length beyond the buffer dropped", kStation, 60, 0, false, 4095, kTooLong},
      {"monitor length beyond the buffer dropped", kMonitor, 60, 0, false, 3873, kTooLong},
      {"length of the whole buffer goes up", kStation, 3868, 0, false, {}, kNone, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RxBed b(KYR_HAL_DEVID_KV3302, c.opmode);
    ASSERT_EQ(b.Init(4), STATUS_SUCCESS);
    b.StartLog();
    RxFrame f;
    f.bytes = FrameFrom(kStrangerMac, c.bytes);
    f.error = c.error;
    f.phyerr = c.phyerr;
    f.more = c.more;
    f.length = c.length;
    f.rate = 5;
    f.rssi = 33;
    f.tstamp = 0x1234;
    ASSERT_EQ(b.Receive(f), STATUS_SUCCESS);

    EXPECT_EQ(b.LogRecords(), 1u) << "one receive record per frame";
    if (c.counter == kTooLong) {
      EXPECT_EQ(b.sc->rxstats.rx_toolong, 1u);
      EXPECT_EQ(b.Stat(KYR_MODESTAT_RX_CRC), 1u);
      EXPECT_EQ(Sum(b), 1u);
    } else if (c.counter == KYR_MODESTAT_RX_PHY) {
      EXPECT_EQ(b.Stat(KYR_MODESTAT_RX_PHY), 1u);
      EXPECT_EQ(b.Stat(KYR_MODESTAT_RX_PHYHIST + c.phyerr), 1u);
      EXPECT_EQ(Sum(b), 2u);
    } else if (c.counter != kNone) {
      EXPECT_EQ(b.Stat(c.counter), 1u);
      EXPECT_EQ(Sum(b), 1u);
    } else {
      EXPECT_EQ(Sum(b), 0u);
    }
    ASSERT_EQ(RxN().delivered.size(), c.delivered ? 1u : 0u);
    if (c.delivered) {
      const auto& d = RxN().delivered[0];
      EXPECT_EQ(d.entry, c.opmode == kMonitor ? Entry::Monitor : Entry::Bss);
      EXPECT_EQ(d.status, c.status);
      // Every frame loses its FCS, raw monitor frames too.
      const size_t expected = c.bytes;
      EXPECT_EQ(d.bytes.size(), expected);
      EXPECT_TRUE(std::equal(f.bytes.begin(), f.bytes.begin() + (long)std::min(expected, f.bytes.size()),
                             d.bytes.begin()));
      EXPECT_EQ(d.rssi, 33);
      EXPECT_EQ(d.rssi_dbm, 33 - 95);
      EXPECT_EQ(d.rate, b.sc->hwmap[5].ieeerate);
      EXPECT_EQ(d.hwstamp, 0x1234u);
    }
    // A dropped frame's buffer is linked again; the ring loses nothing.
    for (int i = 0; i < 4; i++) b.Receive(Rx(FrameFrom(kStrangerMac, 40)));
    b.ExpectBuffersAccountedFor();
  }
}

TEST(RxFrames, ADroppedFramesStatusDoesNotStickToTheNextFrameInItsBuffer) {
  RxBed b(KYR_HAL_DEVID_KV3302, kStation);
  ASSERT_EQ(b.Init(2), STATUS_SUCCESS);
  RxFrame bad = Rx(FrameFrom(kStrangerMac, 60));
  bad.error = KYR_RXS1_CRC_ERR;
  for (int i = 0; i < 4; i++) {
    ASSERT_EQ(b.Receive(bad), STATUS_SUCCESS);
    ASSERT_EQ(b.Receive(Rx(FrameFrom(kStrangerMac, 60))), STATUS_SUCCESS);
  }
  ASSERT_EQ(RxN().delivered.size(), 4u);
  for (const auto& d : RxN().delivered) EXPECT_EQ(d.status, 0u);
}

TEST(RxFrames, EveryAntennaIsCountedAndNegativeRssiStaysSigned) {
  RxBed b(KYR_HAL_DEVID_KV3302, kStation);
  ASSERT_EQ(b.Init(4), STATUS_SUCCESS);
  kyrtest::Peer& ap = b.AddPeer(kApMac);
  for (UCHAR a = 0; a < 16; a++) {
    RxFrame f = Rx(FrameFrom(kApMac, 40));
    f.antenna = a;
    f.rssi = -1 - a;  // -1 .. -16
    ASSERT_EQ(b.Receive(f), STATUS_SUCCESS);
  }
  for (int a = 0; a < 16; a++) EXPECT_EQ(b.sc->rxstats.ant_rx[a], 1u) << a;
  ASSERT_EQ(RxN().delivered.size(), 16u);
  EXPECT_EQ(RxN().delivered[15].rssi, -16);
  EXPECT_EQ(RxN().delivered[15].rssi_dbm, -16 - 95);
  EXPECT_EQ(b.sc->rxstats.rx_rssi, -16);
  // A weak frame counts as RSSI 0 in the unsigned averages, never as a huge value.
  EXPECT_EQ(ap.an.avgrssi, 0u);
}

}  // namespace

namespace {

// The same length rules for frames a plain radio sends on the medium and the fake device object
// fills as heard (with their FCS): the shortest frames the air carries are 10 bytes (14 with the
// FCS), so the monitor runt exists only injected (above).
TEST(RxFrames, ShortFramesFromTheAirByMode) {
  const struct {
    const char* name;
    ULONG opmode;
    size_t bytes;  // on the air, without the FCS
    int counter;   // the counter it bumps, or kNone
  } cases[] = {
      {"station 19 bytes with FCS is short", kStation, 15, KYR_MODESTAT_RX_SHORT},
      {"station 20 bytes with FCS goes up", kStation, 16, kNone},
      {"IBSS 14 bytes with FCS is short", kIbss, 10, KYR_MODESTAT_RX_SHORT},
      {"monitor 14 bytes with FCS is indicated", kMonitor, 10, kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RxBed b(KYR_HAL_DEVID_KV3302, c.opmode);
    ASSERT_EQ(b.Init(4), STATUS_SUCCESS);
    sim::Medium medium(*b.machine);
    auto me = medium.Attach("kyr", sim::MacAddr::From(kyrtest::kOwnMac));
    auto sender = medium.Attach("sender", sim::MacAddr::From(kStrangerMac));
    me->Tune(6);
    sender->Tune(6);
    b.rx->Listen(*me, b.sc.get());
    std::vector<UCHAR> f = FrameFrom(kStrangerMac, 60);
    f.resize(c.bytes);
    sim::TxParams p;
    p.no_ack = true;
    ASSERT_TRUE(sender->Transmit(sim::Bytes(f.begin(), f.end()), p));
    b.machine->RunFor(10 * plat::kMs);
    ASSERT_EQ(b.rx->filled, 1);
    if (c.counter != kNone) {
      EXPECT_EQ(b.Stat(c.counter), 1u);
      EXPECT_TRUE(RxN().delivered.empty());
    } else {
      EXPECT_EQ(Sum(b), 0u);
      ASSERT_EQ(RxN().delivered.size(), 1u);
      EXPECT_EQ(RxN().delivered[0].bytes, f) << "FCS trimmed";
    }
    b.ExpectBuffersAccountedFor();
  }
}

}  // namespace
