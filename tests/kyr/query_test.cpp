// Device queries and the settings passed down to the chip.
#include <platform/dot11.h>

#include "core_fixture.h"

namespace {

using kyrfake::K;

// Brings the device up with one station vap, then empties both the chip log and the service log.
// Tests can then compare whole logs, since no bring-up calls remain in them.
struct QueryTest : CoreTest {
  void SetUp() override {
    CoreTest::SetUp();
    Bring();
    CreateVap(IEEE80211_OPMODE_STATION);
    hal->ClearCalls();
    kyrfake::Calls().clear();
  }
  // The driver's per-node data for the vap's BSS node, where the tests plant the averages that the
  // getters read.
  kyr_node* bss() { return vap->iv_bss->ni_kyr; }
};

TEST_F(QueryTest, AveragesAreCodedToTheNearestWholeValueHalvesUp) {
  // Averages are kept in units of 1/128, and coding adds 64 before dividing: 128 * 60 + 64 is
  // 7744, and 7808 / 128 gives 61. The value 295 comes back unchanged, where the plain rule would
  // give 2.
  struct Case {
    ULONG avg;
    LONG coded;
  };
  // 191 is 1.49 x 128 and codes to 1; 192 (1.5 x 128) is the first to code to 2.
  const Case cases[] = {{295, 295}, {0, 0}, {63, 0}, {64, 1}, {191, 1}, {192, 2}, {128 * 60 + 64, 61}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.avg);
    bss()->avgbrssi = bss()->avgrssi = bss()->avgtxrssi = c.avg;
    EXPECT_EQ(kyr_get_bss_beacon_rssi(vap), c.coded);
    EXPECT_EQ(kyr_node_get_rssi(vap->iv_bss), c.coded);
    EXPECT_EQ(kyr_get_bss_ack_rssi(vap), c.coded);
    // The raw getter skips the rounding, so it must return the planted average itself.
    LONG raw = 0;
    kyr_get_bss_rssi_raw(vap, &raw);
    EXPECT_EQ(raw, (LONG)c.avg);
  }
  bss()->avgtxrate = 0;
  EXPECT_EQ(kyr_get_bss_tx_rate(vap), 0u);
  bss()->avgtxrate = 108 * 128;
  EXPECT_EQ(kyr_get_bss_tx_rate(vap), 54000u);
  // This is 22.5 in units of 500 kb/s. Rounding to whole units comes before the scaling, so it
  // becomes 23 and gives 11500, not 11250.
  bss()->avgtxrate = 22 * 128 + 64;
  EXPECT_EQ(kyr_get_bss_tx_rate(vap), 11500u);
  // 295 marks no RSSI sample only: as a rate average it is 2.3 x 500 kb/s, not 295 x 500.
  bss()->avgtxrate = 295;
  EXPECT_EQ(kyr_get_bss_tx_rate(vap), 1000u);
}

TEST_F(QueryTest, AntennaListsAtCapacityOneAndTwo) {
  // The list type ends in a one-element array, and more[] gives it room to grow. The second
  // antenna therefore lands in more[0], directly behind the list's own element.
  struct {
    DOT11_SUPPORTED_ANTENNA_LIST list;
    DOT11_SUPPORTED_ANTENNA more[3];
  } a{};
  for (ULONG cap : {1u, 2u}) {
    SCOPED_TRACE(cap);
    // Cleared on each pass, so entries or counts left from the shorter capacity cannot satisfy the
    // checks for the longer one.
    a = {};
    const NTSTATUS st = kyr_hw_get_tx_antennas(sc, cap, &a.list);
    EXPECT_EQ(st, cap < 2 ? (NTSTATUS)0x80000005 : STATUS_SUCCESS);
    // The total is filled in even when the list is too short, which tells a caller what capacity
    // to ask for next.
    EXPECT_EQ(a.list.uTotalNumOfEntries, 2u);
    EXPECT_EQ(a.list.uNumOfEntries, cap < 2 ? 0u : 2u) << "nothing copied into a short list";
    if (cap == 2) {
      EXPECT_EQ(a.list.dot11SupportedAntenna[0].uAntennaListIndex, 1u);
      EXPECT_EQ(a.more[0].uAntennaListIndex, 2u);
      EXPECT_TRUE(a.more[0].bSupportedAntenna);
    }
    EXPECT_EQ(kyr_hw_get_rx_antennas(sc, cap, &a.list), st);
  }
  struct {
    DOT11_DIVERSITY_SELECTION_RX_LIST list;
    DOT11_DIVERSITY_SELECTION_RX more[3];
  } d{};
  // Unlike the antenna lists, this one is filled as far as it goes: at capacity 1 the first entry
  // is written, although the status is the same short-list one.
  EXPECT_EQ(kyr_hw_get_diversity_selection(sc, 1, &d.list), (NTSTATUS)0x80000005);
  EXPECT_EQ(d.list.uNumOfEntries, 1u) << "as many as fit";
  EXPECT_EQ(d.list.uTotalNumOfEntries, 2u);
  EXPECT_EQ(d.list.dot11DiversitySelectionRx[0].uAntennaListIndex, 1u);
  // Real entries count from 1, so a 0 here is the initial value and shows that nothing was written
  // past the capacity.
  EXPECT_EQ(d.more[0].uAntennaListIndex, 0u);
  EXPECT_EQ(kyr_hw_get_diversity_selection(sc, 2, &d.list), STATUS_SUCCESS);
  EXPECT_EQ(d.list.uNumOfEntries, 2u);
  EXPECT_EQ(d.more[0].uAntennaListIndex, 2u);
}

TEST_F(QueryTest, FixedAnswersAndStatistics) {
  EXPECT_EQ(kyr_hw_get_retry_limit(sc), 13u);
  EXPECT_EQ(kyr_hw_get_rf_usage(sc), 10u);
  EXPECT_EQ(kyr_hw_get_diversity_support(sc), 2u);
  sc->state |= KYR_ST_DIVERSITY;
  EXPECT_EQ(kyr_hw_get_diversity_support(sc), 3u);
  EXPECT_EQ(kyr_hw_wow_capable(sc), 0u);
  EXPECT_EQ(kyr_hw_get_stats(sc), sc->stats);
  EXPECT_EQ(kyr_hw_get_counters(sc), reinterpret_cast<signed char*>(&sc->counters));
  // Each column gets its own value, so a swapped counter would show: columns 0, 1, 2 and 5 must
  // arrive as 10, 11, 12 and 15. Row 3 matches the PHY index passed below.
  for (int i = 0; i < 6; i++) sc->modestats[3][i] = 10 + i;
  DOT11_PHY_FRAME_STATISTICS s{};
  kyr_hw_get_phy_stats(ic, &s, 3);
  EXPECT_EQ(s.ullRTSSuccessCount, 10u);
  EXPECT_EQ(s.ullRTSFailureCount, 11u);
  EXPECT_EQ(s.ullACKFailureCount, 12u);
  EXPECT_EQ(s.ullFCSErrorCount, 15u);
  EXPECT_EQ(s.ullTransmittedFrameCount, 0u);
  sc->resync = 1;
  EXPECT_EQ(kyr_get_resync_flag(ic), 1);
  kyr_hw_flush_tx(vap);
  EXPECT_EQ(hal->Count("FlushTx"), 1);
}

TEST_F(QueryTest, RadioModeRequestsAResetOnlyWhenTheChipTakesIt) {
  EXPECT_EQ(kyr_set_radio_mode(sc, 1), STATUS_SUCCESS);
  EXPECT_EQ(Journal({"MpQueueInternalReset"}), (Strings{"MpQueueInternalReset"}));
  // From here the chip refuses the mode. The caller must see a failure and no reset may be queued,
  // since nothing changed on the chip.
  hal->On(&kyr_hal_ops::SetRadioMode, [](kyr_hal*, ULONG, ULONG*) -> HAL_BOOL { return 0; });
  EXPECT_EQ(kyr_set_radio_mode(sc, 2), STATUS_UNSUCCESSFUL);
  EXPECT_TRUE(Journal({"MpQueueInternalReset"}).empty());
  EXPECT_EQ(kyr_set_radio_mode(sc, 3), STATUS_INVALID_PARAMETER);
  // Only modes 1 and 2 got as far as the chip. Mode 3 was turned down by the argument check before
  // any call.
  EXPECT_EQ(hal->Count("SetRadioMode"), 2);
}

// Values from private requests and from the air: what the chip does not take never reaches it.
TEST_F(QueryTest, BadInputIsRefusedWithoutChipAccess) {
  struct Case {
    const char* name;
    // The fixture is passed in as an argument, so the table's lambdas need no captures and can
    // still reach ic and sc.
    std::function<NTSTATUS(QueryTest&)> call;
    NTSTATUS status;
    const char* slot;  // the slot reached, or nullptr
  };
  // The row with 0x10010 matters because its low 16 bits are 0x10, a known domain. The chip call
  // takes a USHORT, so the range has to be checked before the value is narrowed.
  const Case cases[] = {
      {"known domain", [](QueryTest& t) { return kyr_set_regdomain(t.ic, 0x10); }, STATUS_SUCCESS,
       "SetRegulatoryDomain"},
      {"known country", [](QueryTest& t) { return kyr_set_regdomain(t.ic, 0x8000 | 276); }, STATUS_SUCCESS,
       "SetRegulatoryDomain"},
      {"unknown domain", [](QueryTest& t) { return kyr_set_regdomain(t.ic, 0x77); }, STATUS_INVALID_PARAMETER,
       nullptr},
      {"domain wider than 16 bits", [](QueryTest& t) { return kyr_set_regdomain(t.ic, 0x10010); },
       STATUS_INVALID_PARAMETER, nullptr},
      {"power level", [](QueryTest& t) { return kyr_set_txpower_level(t.ic, 30); }, STATUS_SUCCESS,
       "SetTxPowerLevel"},
      {"power level above the chips' range", [](QueryTest& t) { return kyr_set_txpower_level(t.ic, 64); },
       STATUS_INVALID_PARAMETER, nullptr},
      {"the connect request's register", [](QueryTest& t) { return kyr_hw_reg_write(t.sc, 0xB28, 0x05050505); },
       STATUS_SUCCESS, "WriteRegister"},
      {"any other register", [](QueryTest& t) { return kyr_hw_reg_write(t.sc, 0x8000, 1); },
       STATUS_INVALID_PARAMETER, nullptr},
  };
  // As on KV3301, which takes a domain (the register chips refuse every one).
  hal->On(&kyr_hal_ops::SetRegulatoryDomain, [](kyr_hal*, USHORT, HAL_STATUS*) -> HAL_BOOL { return 1; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hal->ClearCalls();
    EXPECT_EQ(c.call(*this), c.status);
    if (c.slot) {
      // Compares the whole log, so an accepted request must make exactly this one chip call and no
      // other.
      ASSERT_EQ(hal->Names(), (Strings{c.slot}));
    } else {
      EXPECT_TRUE(hal->calls().empty());
    }
  }
  // The chip's refusal is reported.
  hal->On(&kyr_hal_ops::SetTxPowerLevel, [](kyr_hal*, USHORT, HAL_STATUS*) -> HAL_BOOL { return 0; });
  EXPECT_EQ(kyr_set_txpower_level(ic, 30), STATUS_UNSUCCESSFUL);
  // Domain 0x10 was accepted above, so this failure can come only from the chip's answer. It has a
  // different status from the one for a bad argument.
  hal->On(&kyr_hal_ops::SetRegulatoryDomain, [](kyr_hal*, USHORT, HAL_STATUS*) -> HAL_BOOL { return 0; });
  EXPECT_EQ(kyr_set_regdomain(ic, 0x10), STATUS_UNSUCCESSFUL);
}

TEST_F(QueryTest, QuietElementIsReadOnlyWhenLongEnough) {
  vap->iv_bss->ni_intval = 100;
  // After the ID and length come count 3, period 2, duration 0x1234 with its low byte first, and
  // offset 0. With a beacon interval of 100 the start is 3 * 100 + 0 = 300, the 0x12c in the
  // expected call.
  const UCHAR good[8] = {40, 6, 3, 2, 0x34, 0x12, 0, 0};
  kyr_set_quiet(ic, vap->iv_bss, good);
  ASSERT_NE(hal->Last("SetQuiet"), nullptr);
  EXPECT_EQ(hal->Last("SetQuiet")->Text(), "SetQuiet(2,0x1234,0x12c,1)");
  hal->ClearCalls();
  // A short element: only its two header bytes exist.
  const UCHAR shortie[2] = {40, 2};
  // The function is given no buffer size, so the element's own length byte, here 2 instead of 6,
  // is all that can stop it from reading past the array.
  kyr_set_quiet(ic, vap->iv_bss, shortie);
  EXPECT_TRUE(hal->calls().empty());
}

}  // namespace
