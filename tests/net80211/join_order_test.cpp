// What a join must get right for the next step to work: an answer that comes while the join's
// directed probe is still being sent completes the join, and the WME parameter set of the access
// point joined before does not stand in for the new one's.
#include "mgmt_fixture.h"
#include "net80211/ieee80211_oids.h"

using namespace n80test;

namespace {

// The join's directed probe whose answer the medium delivers before the send has returned (the
// receive path runs on another processor, or the send path hands the frame over synchronously).
class JoinProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(r.Attach(), STATUS_SUCCESS);
    std::memcpy(entry.TransmitterAddress, kAp.b.data(), 6);
    std::memcpy(entry.Bssid, kAp.b.data(), 6);
    std::memcpy(entry.Ssid, "home", 4);
    entry.SsidLength = 4;
    entry.BeaconPeriod = 100;
    entry.Channel = 6;
    entry.PhyType = 6;
  }
  void TearDown() override { fake::neighbours().on_probe = nullptr; }
  Radio r;
  STA_BSS_ENTRY entry{};
};

TEST_F(JoinProbe, AnAnswerDuringTheProbeSendCompletesTheJoinAtOnce) {
  hw11_context* hw = r.ic()->ic_hw11;
  std::int64_t answered_ms = -1;
  // What the management input does with the BSS's probe response (Hw11 join-pending race).
  fake::neighbours().on_probe = [&] {
    answered_ms = fake::NowMs();
    if (InterlockedCompareExchange(&hw->JoinPending, 0, 1) == 1) {
      BOOLEAN cancelled = FALSE;
      NdisMCancelTimer(&hw->JoinTimer, &cancelled);
      StaJoinComplete(r.sta(), NDIS_STATUS_SUCCESS);
    }
  };
  NDIS_STATUS st = NDIS_STATUS_FAILURE;
  r.machine().RunAsDpc("join", [&] { st = Hw11JoinBss(r.vap(), &entry, 10); });
  ASSERT_EQ(st, NDIS_STATUS_PENDING);
  r.machine().Run();
  ASSERT_EQ(fake::neighbours().probes.size(), 1u);
  // With the pending flag set only after the probe, the answer would be lost and the join would
  // fail 1,024 ms later although the AP answered.
  ASSERT_EQ(fake::world().join_completes, std::vector<NDIS_STATUS>{NDIS_STATUS_SUCCESS});
  EXPECT_EQ(answered_ms, fake::neighbours().probes[0].ms);
  EXPECT_EQ(hw->JoinPending, 0);
}

class JoinWme : public MgmtTest {
 protected:
  STA_BSS_ENTRY* EntryFor(const sim::MacAddr& from) {
    Rx(BeaconFrame(from, from, 0x0001, Cat({Ssid("kvnet"), Rates({0x82, 0x84, 0x8B, 0x96}), Ds(6), WmeParam(1)})));
    return fake::BssEntryOf(r.sta(), from.b.data());
  }
  // Joins the AP and takes its association response, whose WME parameter set carries the count
  // and admission-control bits given.
  void JoinAndAssociate(const sim::MacAddr& ap, UCHAR count, UCHAR acm) {
    STA_BSS_ENTRY* se = EntryFor(ap);
    ASSERT_NE(se, nullptr);
    NTSTATUS st = STATUS_UNSUCCESSFUL;
    P([&] { st = ieee80211_sta_join(vap, se); });
    ASSERT_EQ(st, STATUS_SUCCESS);
    const Bytes ies = Cat({Rates({0x82, 0x84, 0x8B, 0x96}), WmeParam(count, acm)});
    P([&] { st = ieee80211_process_asresp_elements(vap->iv_bss, ies.data(), static_cast<ULONG>(ies.size())); });
    ASSERT_EQ(st, STATUS_SUCCESS);
  }
};

TEST_F(JoinWme, TheNewApsParametersReplaceThoseOfTheApBeforeWhateverTheirCount) {
  // Both APs number their parameter set 1; only the first requires admission control on voice.
  JoinAndAssociate(kAp, 1, 0x8);
  EXPECT_EQ(ic->ic_wme.wme_params[3].acp_acm, 1);
  JoinAndAssociate(kOther, 1, 0x0);
  EXPECT_EQ(ic->ic_wme.wme_params[3].acp_acm, 0) << "the AP before's admission control held the voice queue";
  EXPECT_EQ(ic->ic_wme.wme_param_count, 1);
}

}  // namespace
