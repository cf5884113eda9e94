// The station's life cycle with the test 802.11 layer: initialisation and its unwinding, the
// configuration defaults and when the registry tunables arrive, resets, halt, surprise removal,
// device power changes with and without wake armed, and the TKIP MIC failure indication.
#include <gtest/gtest.h>
#include <platform/faults.h>

#include <cstring>

#include "station_fixture.h"

namespace {

using statest::StationTest;

STA_REG_PARAMS RegistryDefaults() {
  STA_REG_PARAMS r{};
  r.roamRssiA = 24;
  r.roamRssiB = 24;
  r.roamRssiBOnly = 24;
  r.roamRateA = 24000;
  r.roamRateB = 9000;
  r.roamRateBOnly = 5000;
  r.bssAgingPeriod = 120;
  r.bkScanEnable = 1;
  r.bkScanMaxDeferralTime = 500;
  r.scanTimeValid = 60;
  return r;
}

void ExpectConfigDefaults(const STA_CONFIG& c) {
  static const UCHAR kBroadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(c.DesiredBssType, 1u);
  EXPECT_EQ(c.DesiredSsid.uSSIDLength, 0u);
  EXPECT_EQ(c.ExcludedMacCount, 0u);
  EXPECT_FALSE(c.ExcludeAll);
  EXPECT_EQ(c.DesiredBssidCount, 1u);
  EXPECT_EQ(std::memcmp(c.DesiredBssids[0], kBroadcast, 6), 0);
  EXPECT_TRUE(c.AcceptAnyBssid);
  EXPECT_EQ(c.DesiredPhyCount, 1u);
  EXPECT_EQ(c.DesiredPhyIds[0], 0xFFFFFFFFu);
  EXPECT_EQ(c.ActivePhyId, 0xFFFFFFFFu);
  EXPECT_EQ(c.PmkidCount, 0u);
  EXPECT_EQ(c.UnreachableThreshold, 2000u);
  EXPECT_FALSE(c.ExcludeUnencrypted);
  EXPECT_EQ(c.PrivacyExemptionList, nullptr);
  EXPECT_TRUE(c.UnicastUseGroup);
  EXPECT_EQ(c.AutoConfigEnabled, 3u);
  EXPECT_EQ(c.AssociationId, 0u);
  EXPECT_EQ(c.ListenInterval, 3u);
  EXPECT_EQ(c.PowerSaveLevel, 0u);
  EXPECT_FALSE(c.IbssJoinOnly);
  EXPECT_FALSE(c.MediaStreaming);
  EXPECT_FALSE(c.HiddenNetwork);
  EXPECT_EQ(c.RssiOffset, 6u);
}

void ExpectOpenSystem(const STA_CONFIG& c) {
  EXPECT_EQ(c.AuthAlgorithm, (ULONG)DOT11_AUTH_ALGO_80211_OPEN);
  EXPECT_EQ(c.UnicastCipher, 0u);
  EXPECT_EQ(c.MulticastCipherCount, 1u);
  EXPECT_EQ(c.MulticastCiphers[0], 0u);
  EXPECT_EQ(c.ActiveMulticastCipher, 0u);
}

TEST_F(StationTest, TunablesArriveOnlyWithTheNextResetStart) {
  // Initialisation ran before the registry was read: the block of the previous load (zeros).
  const STA_REG_PARAMS loaded = RegistryDefaults();
  StaLoadRegistryParameters(&loaded);
  ExpectConfigDefaults(sta_->Config);
  ExpectOpenSystem(sta_->Config);
  EXPECT_EQ(sta_->ScanTimeValid, 0u);
  EXPECT_EQ(sta_->RoamRssiA, 0u);
  EXPECT_EQ(sta_->RoamRssiB, 0u);
  EXPECT_EQ(sta_->RoamRssiBOnly, 0u);
  EXPECT_FALSE(sta_->Config.BackgroundScan);
  EXPECT_EQ(sta_->DirectedScan, 1);

  sta_->Config.HiddenNetwork = TRUE;
  sta_->DirectedScan = 0;
  sta_->UcastExcludedCount = 5;
  sta_->McastExcludedCount = 6;
  sta_->PmkidCandidateCount = 2;
  sta_->LastPmkidCheckTime = 99;
  Passive([&] { StaResetStart(sta_, 0x1000); });
  EXPECT_EQ(sta_->ResetFlags & STA_RESET_IN_PROGRESS, STA_RESET_IN_PROGRESS);
  ExpectConfigDefaults(sta_->Config);
  EXPECT_EQ(sta_->ScanTimeValid, 60u);
  EXPECT_EQ(sta_->RoamRssiA, 24u);
  EXPECT_EQ(sta_->RoamRssiB, 24u);
  EXPECT_EQ(sta_->RoamRssiBOnly, 24u);
  EXPECT_TRUE(sta_->Config.BackgroundScan);
  EXPECT_EQ(sta_->DirectedScan, 1);
  EXPECT_EQ(sta_->UcastExcludedCount, 0u);
  EXPECT_EQ(sta_->McastExcludedCount, 0u);
  EXPECT_EQ(sta_->PmkidCandidateCount, 0u);
  EXPECT_EQ(sta_->LastPmkidCheckTime, 0u);
  // The reset leaves the default security selection, not open system.
  EXPECT_EQ(sta_->Config.AuthAlgorithm, (ULONG)DOT11_AUTH_ALGO_RSNA);
  EXPECT_EQ(stafake::L().calls, (std::vector<std::string>{"Hw11LeaveIbss", "Hw11SetCipherAlgorithm:1:0x4",
                                                          "Hw11SetCipherAlgorithm:0:0x0"}));
  ASSERT_FALSE(mibfake::M().power_modes.empty());
  EXPECT_EQ(mibfake::M().power_modes.back().dot11PowerMode, dot11_power_mode_active) << "no power saving";
  EXPECT_NE(sta_->ScanFlags & STA_SCAN_TIMER_STOPPED, 0u);
  EXPECT_EQ(sta_->ScanBackoff, 1u);  // the candidate history went

  stafake::L().calls.clear();
  Passive([&] { StaResetEnd(sta_, 0x1000); });
  EXPECT_EQ(sta_->ResetFlags & STA_RESET_IN_PROGRESS, 0u);
  EXPECT_EQ(sta_->ScanFlags & STA_SCAN_TIMER_STOPPED, 0u);
  EXPECT_NE(sta_->ScanFlags & STA_SCAN_TIMER_ARMED, 0u);

  // Halt leaves open system with no cipher again.
  stafake::L().calls.clear();
  Passive([&] { StaHalt(sta_, 0); });
  ExpectConfigDefaults(sta_->Config);
  ExpectOpenSystem(sta_->Config);
  EXPECT_TRUE(stafake::L().calls.empty());
  EXPECT_NE(sta_->ScanFlags & STA_SCAN_TIMER_STOPPED, 0u);
}

TEST_F(StationTest, ResetStartAndHaltStopTheAdhocNetworkOnlyInIbssMode) {
  // The ad hoc stop leaves the IBSS (a second time for the reset start); only halt resets the
  // BSS, and both happen before the defaults come back.
  sta_->Ic.ic_opmode = IEEE80211_OPMODE_IBSS;
  Passive([&] { StaResetStart(sta_, 3); });
  EXPECT_EQ(stafake::Count("Hw11LeaveIbss"), 2);
  EXPECT_FALSE(stafake::Called("ieee80211_reset_bss"));
  EXPECT_EQ(sta_->Adhoc.State, STA_ADHOC_IDLE);
  Passive([&] { StaResetEnd(sta_, 3); });
  stafake::L().calls.clear();
  Passive([&] { StaHalt(sta_, 0); });
  EXPECT_TRUE(stafake::Called("ieee80211_reset_bss"));
  EXPECT_TRUE(stafake::Called("Hw11LeaveIbss"));
  stafake::L().calls.clear();
  sta_->Ic.ic_opmode = IEEE80211_OPMODE_STATION;
  Passive([&] { StaHalt(sta_, 0); });
  EXPECT_FALSE(stafake::Called("ieee80211_reset_bss"));
  EXPECT_FALSE(stafake::Called("Hw11LeaveIbss"));
}

TEST_F(StationTest, StartArmsThePeriodicTimerUntilHaltStopsIt) {
  // With background scans on, every pass counts towards the next one.
  sta_->Config.BackgroundScan = TRUE;
  sta_->ScanTimeValid = 100;
  Passive([&] { StaStart(sta_); });
  machine().RunFor(3500 * plat::kMs);
  EXPECT_EQ(sta_->BackgroundScanTicks, 3u);
  Passive([&] { StaHalt(sta_, 0); });
  sta_->Config.BackgroundScan = TRUE;
  machine().RunFor(5 * plat::kSec);
  EXPECT_EQ(sta_->BackgroundScanTicks, 3u);
}

TEST_F(StationTest, SurpriseRemovalLeavesTheIbssAndStopsTheTimer) {
  Passive([&] { StaStart(sta_); });
  stafake::L().calls.clear();
  Passive([&] { StaHandleSurpriseRemoval(sta_); });
  EXPECT_EQ(stafake::L().calls, (std::vector<std::string>{"Hw11LeaveIbss"}));
  EXPECT_NE(sta_->ScanFlags & STA_SCAN_TIMER_STOPPED, 0u);
  sta_->Config.BackgroundScan = TRUE;
  machine().RunFor(3 * plat::kSec);
  EXPECT_EQ(sta_->BackgroundScanTicks, 0u);
}

TEST_F(StationTest, FreeCancelsATimerANeighbourLeftArmed) {
  // A connection timer still queued when the record goes: freeing it would leave the timer in
  // freed memory (the verifier stops the run on that).
  Passive([&] {
    NdisMSetTimer(&sta_->AuthTimer, 1000);
    NdisMSetTimer(&sta_->Adhoc.WatchdogTimer, 2000);
    StaHalt(sta_, 0);
    StaFree(sta_);
  });
  sta_ = nullptr;
  machine().RunFor(3 * plat::kSec);
}

TEST_F(StationTest, FreeWaitsForATimerCallbackThatIsRunning) {
  // A station timer's callback has started (cancelling no longer stops it) and ends 5 ms later:
  // the record goes only after it.
  const plat::VTime start = machine().Now();
  plat::VTime ended = 0, freed = 0;
  PSTA_CONTEXT sta = sta_;
  InterlockedIncrement(&sta->TimerCallbacks);
  machine().After(5 * plat::kMs, "callback ends", [&] {
    ended = machine().Now();
    InterlockedDecrement(&sta->TimerCallbacks);
  });
  Passive([&] {
    StaHalt(sta, 0);
    StaFree(sta);
    freed = machine().Now();
  });
  sta_ = nullptr;
  ASSERT_NE(ended, 0);
  EXPECT_GE(freed, ended);
  EXPECT_GE(freed - start, 5 * plat::kMs);
}

// ---- initialisation failures ------------------------------------------------------------------

TEST(StationInit, EveryAllocationFailureUnwindsWithoutLeak) {
  int failures = 0;
  for (std::uint64_t n = 1;; ++n) {
    stafake::Reset();
    plat::Machine machine;
    int handle = 0;
    NTSTATUS allocated = STATUS_UNSUCCESSFUL, initialised = STATUS_UNSUCCESSFUL;
    kyr_softc core{};
    machine.RunPassive("init", [&] {
      plat::faults::ScopedRule rule(plat::faults::Rule::NthHit("pool.alloc", n));
      PSTA_CONTEXT sta = nullptr;
      allocated = StaAllocate(&handle, &sta);
      if (NT_SUCCESS(allocated)) {
        EXPECT_NE(sta, nullptr);
        initialised = StaInitialize(sta, nullptr, &core);
        // The adapter frees its station whatever the initialisation answered.
        StaFree(sta);
      } else {
        EXPECT_EQ(sta, nullptr);
      }
    });
    auto live = plat::mem::LiveSinceBaseline();
    EXPECT_TRUE(live.empty()) << "allocation " << n << ":\n" << statest::Describe(live);
    if (NT_SUCCESS(allocated) && NT_SUCCESS(initialised)) break;
    EXPECT_EQ(NT_SUCCESS(allocated) ? initialised : allocated, STATUS_INSUFFICIENT_RESOURCES) << n;
    failures++;
    ASSERT_LT(n, 20u);
  }
  // The record, the Hw11 context, the ad hoc work item, the default scan request and the
  // association-completion block.
  EXPECT_EQ(failures, 5);
}

// ---- power ------------------------------------------------------------------------------------

class PowerTest : public StationTest {
 protected:
  // An associated infrastructure station on an AP of the list.
  void Associate() {
    ap_ = Add(statest::GNetwork("kvnet").Build());
    ASSERT_NE(ap_, nullptr);
    InterlockedIncrement(&ap_->RefCount);
    ap_->AssocState = STA_ASSOC_STATE_ASSOCIATED;
    sta_->CurrentAp = ap_;
    sta_->ConnectionState = STA_CONN_CONNECTED;
    sta_->SubState = STA_SUB_ASSOCIATED;
    stafake::L().calls.clear();
  }
  void ExpectDropped() {
    EXPECT_EQ(sta_->CurrentAp, nullptr);
    EXPECT_EQ(sta_->SubState, STA_SUB_IDLE);
    EXPECT_EQ(sta_->ConnectionState, STA_CONN_CONNECTED);  // the scheduler roams from here
    EXPECT_EQ(ap_->RefCount, 1);
    EXPECT_EQ(ap_->AssocState, STA_ASSOC_STATE_UNAUTHENTICATED);
    auto d = stafake::Of(NDIS_STATUS_DOT11_DISASSOCIATION);
    ASSERT_EQ(d.size(), 1u);
    DOT11_DISASSOCIATION_PARAMETERS p;
    std::memcpy(&p, d[0].bytes.data(), sizeof p);
    EXPECT_EQ(p.uReason, DOT11_ASSOC_STATUS_DISASSOCIATED_BY_OS);
    EXPECT_EQ(std::memcmp(p.MacAddr, ap_->TransmitterAddress, 6), 0);
    // The goodbye of an associated station: disassociation 8, then deauthentication 3.
    ASSERT_EQ(stafake::L().sent.size(), 2u);
    EXPECT_EQ(stafake::L().sent[0].kind, "disassoc");
    EXPECT_EQ(stafake::L().sent[0].reason, 8);
    EXPECT_EQ(stafake::L().sent[1].kind, "deauth");
    EXPECT_EQ(stafake::L().sent[1].reason, 3);
    EXPECT_TRUE(stafake::Called("Hw11CompleteAssociation:0xC0000001"));
  }
  PSTA_BSS_ENTRY ap_ = nullptr;
};

TEST_F(PowerTest, WithoutWakeTheAssociationEndsOnTheWayDown) {
  Associate();
  sta_->Config.HiddenNetwork = TRUE;
  Passive([&] { StaPowerDown(sta_, 4); });
  ExpectDropped();
  EXPECT_NE(sta_->ScanFlags & STA_SCAN_TIMER_STOPPED, 0u);
  EXPECT_EQ(sta_->DirectedScan, 1);
  EXPECT_EQ(sta_->RunningOperations, 0);
  stafake::L().indications.clear();
  Passive([&] { StaPowerUp(sta_); });
  EXPECT_TRUE(stafake::Of(NDIS_STATUS_DOT11_DISASSOCIATION).empty());
  EXPECT_TRUE(stafake::Called("Hw11RestoreKeys"));
  EXPECT_NE(sta_->ScanFlags & STA_SCAN_TIMER_ARMED, 0u);
}

TEST_F(PowerTest, WithWakeArmedTheAssociationLastsUntilTheWayUp) {
  Associate();
  stafake::L().wake_enable = 0x3;
  Passive([&] { StaPowerDown(sta_, 4); });
  EXPECT_EQ(sta_->CurrentAp, ap_);
  EXPECT_EQ(sta_->SubState, STA_SUB_ASSOCIATED);
  EXPECT_TRUE(stafake::L().indications.empty());
  EXPECT_EQ(sta_->DirectedScan, 0);
  Passive([&] { StaPowerUp(sta_); });
  ExpectDropped();
  EXPECT_EQ(sta_->RunningOperations, 0);
}

TEST_F(PowerTest, AdhocGoesThroughTheAdhocBlockOnly) {
  sta_->Config.DesiredBssType = dot11_BSS_type_independent;
  Passive([&] {
    StaPowerDown(sta_, 4);
    StaPowerUp(sta_);
  });
  // Not connected: the IBSS stops and nothing comes back up.
  EXPECT_EQ(stafake::L().calls, (std::vector<std::string>{"Hw11StopIbss", "Hw11RestoreKeys"}));
}

// ---- indications of the life cycle ------------------------------------------------------------

TEST_F(StationTest, EveryIndicationIsWrappedForPortZeroWithTheAdapterHandle) {
  const UCHAR wh[24] = {0x08, 0x42, 0, 0, 1, 2, 3, 4, 5, 6, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
  struct Case {
    ULONG keyIndex;
    BOOLEAN defaultKey;
  };
  // What the 802.11 layer hands over for hardware key index 2, and for index 5.
  for (Case c : {Case{2, TRUE}, Case{0, FALSE}}) {
    stafake::L().indications.clear();
    AtDispatch([&] { StaIndicateTkipMicFailure(sta_, wh, c.keyIndex, c.defaultKey); });
    ASSERT_EQ(stafake::L().indications.size(), 1u);
    const stafake::Indication& i = stafake::L().indications[0];
    EXPECT_EQ(i.code, NDIS_STATUS_DOT11_TKIPMIC_FAILURE);
    EXPECT_EQ(i.header.Type, 0x98);
    EXPECT_EQ(i.header.Revision, 1);
    EXPECT_EQ(i.header.Size, 112);
    EXPECT_EQ(i.source, Handle());
    EXPECT_EQ(i.port, 0u);
    EXPECT_EQ(i.request_id, nullptr);
    const std::vector<UCHAR> expected = {0x80, 1, 20, 0, c.defaultKey, 0, 0, 0, (UCHAR)c.keyIndex, 0, 0, 0,
                                         0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0, 0};
    EXPECT_EQ(i.bytes, expected);
  }
}

}  // namespace
