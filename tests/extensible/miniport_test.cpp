// The station inside the real miniport on the simulated host, with the miniport's fakes of the
// driver core and the data paths and the test 802.11 layer: its life through initialise,
// restart, pause, reset, halt and unload, initialisation failures, and its indications as the
// host sees them.
#include <gtest/gtest.h>
#include <platform/faults.h>
#include <platform/machine.h>
#include <platform/verifier.h>

#include <cstring>

#include "extensible/sta_context.h"
#include "fakes/fakes.h"
#include "fakes/test_air.h"
#include "fakes/test_layer.h"
#include "host.h"
#include "winvista/mp_alloc.h"
#include "winvista/mp_main.h"
#include "world/access_point.h"

namespace {

class MiniportStation : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::Reset();
    stafake::Reset();
    machine_ = std::make_unique<plat::Machine>();
    host_ = std::make_unique<kvhost::Host>();
    ASSERT_EQ(host_->LoadDriver(DriverEntry), STATUS_SUCCESS);
    adapter_ = &host_->AddAdapter(profile_);
  }
  void TearDown() override {
    air_.reset();
    aps_.clear();
    medium_.reset();
    if (host_->loaded()) host_->Unload();
    EXPECT_TRUE(fake::S().violations.empty());
    host_.reset();
    machine_.reset();
  }
  PSTA_CONTEXT Station() { return static_cast<PMP_ADAPTER>(adapter_->ndis().context())->Station; }
  void Initialize() {
    ASSERT_EQ(adapter_->Initialize(), NDIS_STATUS_SUCCESS);
    Station()->Ic.ic_opmode = IEEE80211_OPMODE_STATION;  // as the driver core's attach leaves it
  }
  void AtDispatch(const std::function<void()>& fn) { host_->RunPassive(fn, true, "station"); }

  plat::ndis::Profile profile_;
  std::unique_ptr<plat::Machine> machine_;
  std::unique_ptr<kvhost::Host> host_;
  kvhost::HostAdapter* adapter_ = nullptr;
  std::unique_ptr<sim::Medium> medium_;
  std::vector<std::unique_ptr<sim::AccessPoint>> aps_;
  std::unique_ptr<stafake::Air> air_;
};

TEST_F(MiniportStation, LivesThroughInitialiseRestartPauseResetHaltAndUnload) {
  Initialize();
  PSTA_CONTEXT sta = Station();
  EXPECT_EQ(sta->Adapter, static_cast<PMP_ADAPTER>(adapter_->ndis().context()));
  EXPECT_EQ(sta->AdapterHandle, adapter_->ndis().handle());
  // The first adapter since the driver loaded: the registry's tunables are not there yet.
  EXPECT_EQ(sta->ScanTimeValid, 0u);
  EXPECT_EQ(sta->RoamRssiB, 0u);
  EXPECT_FALSE(sta->Config.BackgroundScan);
  EXPECT_EQ(sta->Config.AuthAlgorithm, (ULONG)DOT11_AUTH_ALGO_80211_OPEN);
  EXPECT_NE(sta->ScanFlags & STA_SCAN_TIMER_ARMED, 0u);

  // With background scans on, every periodic pass counts.
  sta->Config.BackgroundScan = TRUE;
  sta->ScanTimeValid = 100;
  ASSERT_EQ(adapter_->Restart(), NDIS_STATUS_SUCCESS);
  machine_->RunFor(2500 * plat::kMs);
  EXPECT_EQ(sta->BackgroundScanTicks, 2u);
  ASSERT_EQ(adapter_->Pause(), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(adapter_->Restart(), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(adapter_->Reset(), NDIS_STATUS_SUCCESS);
  // The reset brought the registry's values (the defaults of an empty profile).
  EXPECT_EQ(sta->ScanTimeValid, 60u);
  EXPECT_EQ(sta->RoamRssiA, 24u);
  EXPECT_EQ(sta->RoamRssiB, 24u);
  EXPECT_EQ(sta->RoamRssiBOnly, 24u);
  EXPECT_TRUE(sta->Config.BackgroundScan);
  EXPECT_EQ(sta->Config.AuthAlgorithm, (ULONG)DOT11_AUTH_ALGO_RSNA);
  EXPECT_EQ(sta->ResetFlags, 0u);
  EXPECT_EQ(sta->ConnectionState, STA_CONN_IDLE);

  adapter_->Halt();
  // Halt freed the station with everything it held (unload would sweep tracked blocks).
  auto live = plat::mem::LiveSinceBaseline();
  EXPECT_TRUE(live.empty()) << live.size() << " blocks, the first " << plat::mem::Describe(live[0]);
  machine_->RunFor(3 * plat::kSec);  // halt stopped the timer: nothing runs on the freed record
  EXPECT_TRUE(adapter_->contract_violations().empty());
  host_->Unload();
}

TEST_F(MiniportStation, InitialisationFailingInsideTheStationUnwindsWithoutLeak) {
  struct Case {
    const char* key;
    std::uint64_t nth;
  };
  // The station record, its scan request and completion block; the Hw11 context; the ad hoc work
  // item (the third work item: the adapter's two come first).
  const Case cases[] = {{"RtlS", 1}, {"RtlS", 2}, {"RtlS", 3}, {"Nt11", 1}, {"NpWk", 3}};
  for (Case c : cases) {
    plat::mem::MarkBaseline();
    NDIS_STATUS st;
    {
      plat::faults::ScopedRule rule(plat::faults::Rule::NthHit("pool.alloc", c.nth, c.key));
      st = adapter_->Initialize();
      EXPECT_EQ(rule.fired(), 1u) << c.key << " " << c.nth;
    }
    EXPECT_EQ(st, NDIS_STATUS_RESOURCES) << c.key << " " << c.nth;
    auto live = plat::mem::LiveSinceBaseline();
    EXPECT_TRUE(live.empty()) << c.key << " " << c.nth << ": " << plat::mem::Describe(live[0]);
  }
  // And the next initialisation succeeds.
  Initialize();
  adapter_->Halt();
}

TEST_F(MiniportStation, IndicationsReachTheHostAsTheContractWantsThem) {
  Initialize();
  ASSERT_EQ(adapter_->Restart(), NDIS_STATUS_SUCCESS);
  PSTA_CONTEXT sta = Station();
  medium_ = std::make_unique<sim::Medium>(*machine_);
  air_ = std::make_unique<stafake::Air>(*medium_, sta, 6);
  sim::ApConfig c;
  aps_.push_back(std::make_unique<sim::AccessPoint>(*medium_, c));
  machine_->RunFor(250 * plat::kMs);
  ASSERT_EQ(sta->BssList.Count, 1u);
  PSTA_BSS_ENTRY ap = CONTAINING_RECORD(sta->BssList.ListHead.Flink, STA_BSS_ENTRY, ListEntry);
  const ULONG body = ap->BodyLength;
  auto save = [&](USHORT request, USHORT response) {
    ap->AssocRequest = static_cast<PUCHAR>(
        MpAllocTracked(sta->AdapterHandle, request, MP_TAG_STATION, MP_PRIORITY_NORMAL, "test", 1, 0));
    std::memset(ap->AssocRequest, 0x11, request);
    ap->AssocRequestLength = request;
    if (response != 0) {
      ap->AssocResponse = static_cast<PUCHAR>(
          MpAllocTracked(sta->AdapterHandle, response, MP_TAG_STATION, MP_PRIORITY_NORMAL, "test", 1, 0));
      std::memset(ap->AssocResponse, 0x22, response);
      ap->AssocResponseLength = response;
    }
  };
  const UCHAR wh[24] = {0x08, 0x42, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0, 0, 0, 0x01, 0x01};
  const UCHAR peer[6] = {0x02, 0, 0, 0, 0x01, 0x01};
  sta->PmkidCandidateCount = 2;
  sta->PmkidCandidates[0].Flags = DOT11_PMKID_CANDIDATE_PREAUTH_ENABLED;
  const size_t before = adapter_->indications.size();

  // The story below is hand-made in OP, without the connect request that would lead there.
  adapter_->AssumeOp();
  AtDispatch([&] {
    StaIndicateConnectionStart(sta);
    StaIndicateAssociationStart(sta, ap);
    save(90, 70);
    StaIndicateAssociationCompletion(sta, ap, 0);
    StaIndicateConnectionCompletion(sta, 0);
    StaIndicateLinkQuality(sta, peer, 70);
    StaIndicatePmkidCandidateList(sta);
    StaIndicateTkipMicFailure(sta, wh, 2, TRUE);
    StaIndicateTkipMicFailure(sta, wh, 0, FALSE);
    StaIndicateRoamingStart(sta, 12);
    StaIndicateAssociationStart(sta, ap);
    save(90, 0);
    StaIndicateAssociationCompletion(sta, ap, 2);
    StaIndicateRoamingCompletion(sta, 6);
    StaIndicateDisassociation(sta, ap, 7);
  });
  {
    // Without memory the completion still goes, as its fixed part (a connection of a new OP period).
    adapter_->AssumeOp();
    AtDispatch([&] {
      StaIndicateConnectionStart(sta);
      StaIndicateAssociationStart(sta, ap);
      save(90, 70);
    });
    plat::faults::ScopedRule rule(plat::faults::Rule::EveryHit("pool.alloc", "RtlS"));
    AtDispatch([&] { StaIndicateAssociationCompletion(sta, ap, 0); });
  }
  AtDispatch([&] { StaIndicateConnectionCompletion(sta, 6); });

  struct Seen {
    NDIS_STATUS code;
    size_t size;
  };
  const std::vector<Seen> expected = {
      {NDIS_STATUS_DOT11_CONNECTION_START, 52},    {NDIS_STATUS_DOT11_ASSOCIATION_START, 56},
      {NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION, 88 + 4 + body + 66 + 46},
      {NDIS_STATUS_DOT11_CONNECTION_COMPLETION, 8}, {NDIS_STATUS_DOT11_LINK_QUALITY, 19},
      {NDIS_STATUS_DOT11_PMKID_CANDIDATE_LIST, 36}, {NDIS_STATUS_DOT11_TKIPMIC_FAILURE, 20},
      {NDIS_STATUS_DOT11_TKIPMIC_FAILURE, 20},      {NDIS_STATUS_DOT11_ROAMING_START, 52},
      {NDIS_STATUS_DOT11_ASSOCIATION_START, 56},    {NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION, 88 + 4 + body + 66},
      {NDIS_STATUS_DOT11_ROAMING_COMPLETION, 8},    {NDIS_STATUS_DOT11_DISASSOCIATION, 24},
      {NDIS_STATUS_DOT11_CONNECTION_START, 52},     {NDIS_STATUS_DOT11_ASSOCIATION_START, 56},
      {NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION, 88}, {NDIS_STATUS_DOT11_CONNECTION_COMPLETION, 8},
  };
  ASSERT_EQ(adapter_->indications.size() - before, expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(adapter_->indications[before + i].first, expected[i].code) << i;
    EXPECT_EQ(adapter_->indications[before + i].second.size(), expected[i].size) << i;
  }
  const auto& completion = adapter_->indications[before + 2].second;
  DOT11_ASSOCIATION_COMPLETION_PARAMETERS p;
  std::memcpy(&p, completion.data(), sizeof p);
  EXPECT_EQ(p.uBeaconOffset, 92u);
  EXPECT_EQ(p.uAssocReqOffset, 92u + body);
  EXPECT_EQ(p.uAssocRespOffset, 92u + body + 66);
  EXPECT_EQ(std::memcmp(completion.data() + 92, ap->Buffer, body), 0);

  // The decoded log carries the same.
  std::string log;
  for (const auto& l : host_->log_lines()) log += l + "\n";
  EXPECT_NE(log.find("\"beacon_bytes\":" + std::to_string(body)), std::string::npos);
  EXPECT_NE(log.find("\"default_key\":true,\"key_index\":2,\"peer\":\"02:00:00:00:01:01\""), std::string::npos);
  EXPECT_NE(log.find("\"default_key\":false,\"key_index\":0"), std::string::npos);
  EXPECT_NE(log.find("\"entries\":[{\"peer\":\"02:00:00:00:01:01\",\"quality\":70}]"), std::string::npos);
  EXPECT_TRUE(adapter_->contract_violations().empty()) << adapter_->contract_violations()[0];

  air_.reset();
  adapter_->Halt();
  auto live = plat::mem::LiveSinceBaseline();
  EXPECT_TRUE(live.empty()) << plat::mem::Describe(live[0]);
}

}  // namespace
