// Hw11 context: PHY list and ids, PHY attributes, power levels, channel changes, indications.
#include <gtest/gtest.h>

#include <platform/dot11.h>
#include <platform/ndis.h>

#include "radio_fixture.h"

using namespace n80test;

namespace {

// A PHY id is a position in the context's PhyTypes list, so the ids here follow from the list
// order: 11b first, then 11g.
TEST(Hw11Phy, ListAndIdsForBgRadio) {
  Radio r;
  ASSERT_EQ(r.Attach(), STATUS_SUCCESS);
  ieee80211_ic* ic = r.ic();
  hw11_context* hw = ic->ic_hw11;
  ASSERT_EQ(hw->PhyCount, 2u);
  EXPECT_EQ(hw->PhyTypes[0], HW11_PHY_TYPE_HRDSSS);
  EXPECT_EQ(hw->PhyTypes[1], HW11_PHY_TYPE_ERP);
  EXPECT_EQ(hw->SelectedPhyId, -1);
  EXPECT_EQ(Hw11ModeToPhyId(ic, IEEE80211_MODE_11B), 0u);
  EXPECT_EQ(Hw11ModeToPhyId(ic, IEEE80211_MODE_11G), 1u);
  // A mode the radio lacks falls back to id 0, which is also the id of the first PHY. The result
  // alone cannot tell a caller whether the mode is supported.
  EXPECT_EQ(Hw11ModeToPhyId(ic, IEEE80211_MODE_11A), 0u);
  EXPECT_EQ(Hw11PhyIdToMode(ic, 0), IEEE80211_MODE_11B);
  EXPECT_EQ(Hw11PhyIdToMode(ic, 1), IEEE80211_MODE_11G);
  // In the other direction an id past the end of the list gives the automatic mode.
  EXPECT_EQ(Hw11PhyIdToMode(ic, 2), IEEE80211_MODE_AUTO);

  // Pairs of PHY type and expected mode, checked without regard to what this radio supports. The
  // last row holds types that have no mode and yield 0.
  struct {
    ULONG type, mode;
  } const kTypes[] = {{5, 2},  {4, 1},  {6, 3},  {0x80000000u, 5}, {0x80000002u, 7}, {0x80000003u, 8},
                      {0x80000004u, 9}, {0x80000005u, 10}, {0x80000006u, 11}, {0x80000007u, 12},
                      {1, 0},  {7, 0},  {0x80000001u, 0}};
  for (const auto& t : kTypes) EXPECT_EQ(Hw11PhyTypeToMode(ic, t.type), t.mode) << std::hex << t.type;

  alignas(8) UCHAR buf[sizeof(DOT11_SUPPORTED_PHY_TYPES) + 4 * sizeof(DOT11_PHY_TYPE)] = {};
  auto* types = reinterpret_cast<DOT11_SUPPORTED_PHY_TYPES*>(buf);
  // With room for one of two types the call still fills the first and reports the total, so a
  // caller can size its retry from uTotalNumOfEntries.
  EXPECT_EQ(Hw11QuerySupportedPhyTypes(ic, 1, types), NDIS_STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(types->uNumOfEntries, 1u);
  EXPECT_EQ(types->uTotalNumOfEntries, 2u);
  EXPECT_EQ(static_cast<ULONG>(types->dot11PHYType[0]), HW11_PHY_TYPE_HRDSSS);
  // The capacity of 4 exceeds the list, and the entry count reports the two types written, not the
  // room offered.
  EXPECT_EQ(Hw11QuerySupportedPhyTypes(ic, 4, types), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(types->uNumOfEntries, 2u);
  EXPECT_EQ(static_cast<ULONG>(types->dot11PHYType[1]), HW11_PHY_TYPE_ERP);

  DOT11_SUPPORTED_POWER_LEVELS pl{};
  EXPECT_EQ(Hw11QuerySupportedPowerLevels(ic, &pl), 4u);
  EXPECT_EQ(pl.uTxPowerLevelValues[0], 10u);
  EXPECT_EQ(pl.uTxPowerLevelValues[1], 20u);
  EXPECT_EQ(pl.uTxPowerLevelValues[2], 30u);
  EXPECT_EQ(pl.uTxPowerLevelValues[3], 50u);
  EXPECT_EQ(hw->CurrentPowerLevel, 1u);
}

// More channel modes lengthen the list, and its order fixes the ids. A type added in the middle
// would shift the ids of those after it, so the whole order is pinned here.
TEST(Hw11Phy, ListForRadioWithMoreModes) {
  Radio r;
  ASSERT_EQ(r.Attach(WideChannels()), STATUS_SUCCESS);
  hw11_context* hw = r.ic()->ic_hw11;
  const ULONG want[] = {HW11_PHY_TYPE_HRDSSS, HW11_PHY_TYPE_OFDM, HW11_PHY_TYPE_ERP, HW11_PHY_TYPE_TURBO_A,
                        HW11_PHY_TYPE_11NA_HT20, HW11_PHY_TYPE_11NG_HT20};
  ASSERT_EQ(hw->PhyCount, 6u);
  for (ULONG i = 0; i < 6; ++i) {
    EXPECT_EQ(hw->PhyTypes[i], want[i]) << i;
    // Goes full circle: type to mode, then mode to id, must land on the position the type came
    // from. A mode that fell back to id 0 would show up for every i above 0.
    EXPECT_EQ(Hw11ModeToPhyId(r.ic(), Hw11PhyTypeToMode(r.ic(), want[i])), i);
  }

  NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES attr{};
  ASSERT_EQ(Hw11QueryPhyAttributes(r.ic(), &attr), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(attr.NumSupportedPhys, 6u);
  const DOT11_PHY_ATTRIBUTES* pa = attr.SupportedPhyAttributes;
  EXPECT_EQ(pa[1].PhySpecificAttributes.OFDMAttributes.uFrequencyBandsSupported, 7u);
  // The OFDM PHY has eight rates, the lowest stored as 12, which is 6 Mb/s in units of 500 kb/s.
  EXPECT_EQ(pa[1].uNumDataRateMappingEntries, 8u);
  EXPECT_EQ(pa[1].DataRateMappingEntries[0].usDataRateValue, 12);
  for (int i : {3, 4, 5}) {  // vendor PHY types: no PHY-specific part
    EXPECT_EQ(static_cast<ULONG>(pa[i].PhyType), want[i]);
    // The PHY-specific part is a union, so reading it through the ERP member is enough to see that
    // this field was left zero.
    EXPECT_EQ(pa[i].PhySpecificAttributes.ERPAttributes.HRDSSSAttributes.uHRCCAModeSupported, 0u);
    EXPECT_EQ(pa[i].Header.Size, 1092);
  }
  EXPECT_EQ(pa[5].uNumDataRateMappingEntries, 12u);  // 11ng HT20 legacy rates
  EXPECT_EQ(pa[3].uNumDataRateMappingEntries, 0u);   // turbo A has no rate set here
  // The query allocated the attribute array, so it has to be handed back through this call.
  Hw11FreePhyAttributes(r.ic(), &attr);
}

// Follows two separate settings: the operating PHY, which moves the radio and is kept in
// SelectedPhyId, and the interface's current PHY, which is kept as a desired mode in iv_des_mode.
TEST(Hw11Phy, Selection) {
  Radio r;
  ASSERT_EQ(r.Attach(), STATUS_SUCCESS);
  ieee80211_ic* ic = r.ic();
  hw11_context* hw = ic->ic_hw11;
  NDIS_STATUS st;

  // Id 2 is one past this radio's list. The refusal leaves nothing selected, which the next line
  // sees as type 0.
  EXPECT_EQ(Hw11SetOperatingPhyId(ic, 2), NDIS_STATUS_INVALID_DATA);
  EXPECT_EQ(Hw11GetOperatingPhyType(ic), 0u);  // none selected yet

  r.Passive([&] { st = Hw11SetOperatingPhyId(ic, 1); });
  EXPECT_EQ(st, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(hw->SelectedPhyId, 1);
  EXPECT_EQ(Hw11GetOperatingPhyType(ic), HW11_PHY_TYPE_ERP);
  // Selecting a PHY also moves to the interface's desired channel for that mode, here channel 1,
  // so a single tune is recorded.
  EXPECT_EQ(ic->ic_curchan, r.vap()->iv_des_chan[IEEE80211_MODE_11G]);
  EXPECT_EQ(ic->ic_curmode, IEEE80211_MODE_11G);
  EXPECT_EQ(fake::world().tuned, std::vector<int>{1});
  EXPECT_TRUE(ic->ic_flags & IEEE80211_F_SHPREAMBLE);  // ERP reset for the new mode
  EXPECT_FALSE(ic->ic_flags & IEEE80211_F_USEPROT);

  r.Passive([&] { st = Hw11SetOperatingPhyId(ic, 1); });
  EXPECT_EQ(st, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(fake::world().tuned.size(), 1u);  // already selected: no retune

  EXPECT_EQ(Hw11SelectPhyType(ic, 7), static_cast<NDIS_STATUS>(0xC0001114L));

  // Current PHY id of the interface.
  EXPECT_EQ(Hw11SetCurrentPhyId(r.vap(), 1), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(r.vap()->iv_des_mode, IEEE80211_MODE_11G);
  EXPECT_EQ(Hw11QueryCurrentPhyId(r.vap()), 1u);
  EXPECT_EQ(Hw11GetCurrentPhyType(ic), HW11_PHY_TYPE_ERP);
  // Unlike the operating PHY above, an id outside the list is accepted and turns into the
  // automatic mode. The type read back is then that of the first PHY in the list.
  EXPECT_EQ(Hw11SetCurrentPhyId(r.vap(), 9), NDIS_STATUS_SUCCESS);  // outside the list: mode 0
  EXPECT_EQ(r.vap()->iv_des_mode, IEEE80211_MODE_AUTO);
  EXPECT_EQ(Hw11GetCurrentPhyType(ic), HW11_PHY_TYPE_HRDSSS);

  // Default PHY: the first of the list.
  r.Passive([&] { Hw11SetDefaultPhy(ic); });
  EXPECT_EQ(r.vap()->iv_des_mode, IEEE80211_MODE_11B);
  EXPECT_EQ(hw->SelectedPhyId, 0);
  EXPECT_EQ(ic->ic_curchan, &ic->ic_channels[0]);
  EXPECT_EQ(ic->ic_bsschan, ic->ic_curchan);
}

TEST(Hw11Phy, SupportedRatesAndAttributes) {
  Radio r;
  ASSERT_EQ(r.Attach(), STATUS_SUCCESS);
  ieee80211_ic* ic = r.ic();

  // The buffer holds two runs of 255 bytes, and the same rate list is expected in each: index 11
  // and index 255 + 11 both hold 108, which is 54 Mb/s. The zero at index 12 shows that nothing
  // follows the twelve rates.
  UCHAR rates[510];
  ASSERT_EQ(HwGetSupportedRateValue(ic, HW11_PHY_TYPE_ERP, rates), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(rates[0], 2);  // basic bit cleared
  EXPECT_EQ(rates[11], 108);
  EXPECT_EQ(rates[12], 0);
  EXPECT_EQ(rates[255], 2);
  EXPECT_EQ(rates[255 + 11], 108);
  EXPECT_EQ(HwGetSupportedRateValue(ic, 1, rates), NDIS_STATUS_INVALID_DATA);
  EXPECT_EQ(fake::world().debug.back(), "HwGetSupportedRateValue: Non-supported PHY type 1\n");

  // Both values differ from the fake's defaults of 2 and 1, so the checks below prove that the
  // query asks the driver core. The hardware radio stays on, which keeps the two PHY states
  // distinguishable.
  fake::world().diversity = 3;
  fake::world().sw_radio = 0;
  NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES attr{};
  // Taken just before the query, so the later counts show one block made for both PHYs and none
  // left after the free.
  const size_t before = fake::world().allocations.size();
  ASSERT_EQ(Hw11QueryPhyAttributes(ic, &attr), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(attr.NumOfTXBuffers, 0u);
  EXPECT_EQ(attr.NumOfRXBuffers, 512u);
  EXPECT_TRUE(attr.MultiDomainCapabilityImplemented);
  ASSERT_EQ(attr.NumSupportedPhys, 2u);
  const DOT11_PHY_ATTRIBUTES* b = &attr.SupportedPhyAttributes[0];
  const DOT11_PHY_ATTRIBUTES* g = &attr.SupportedPhyAttributes[1];
  for (const DOT11_PHY_ATTRIBUTES* pa : {b, g}) {
    EXPECT_EQ(pa->Header.Type, 0x80);
    EXPECT_EQ(pa->Header.Revision, 1);
    EXPECT_EQ(pa->Header.Size, 1092);
    EXPECT_TRUE(pa->bHardwarePhyState);
    EXPECT_FALSE(pa->bSoftwarePhyState);
    EXPECT_FALSE(pa->bCFPollable);
    EXPECT_EQ(pa->uMPDUMaxLength, 2346u);
    EXPECT_EQ(static_cast<int>(pa->TempType), 1);
    EXPECT_EQ(static_cast<int>(pa->DiversitySupport), 3);
    EXPECT_EQ(pa->uNumberSupportedPowerLevels, 4u);
    EXPECT_EQ(pa->TxPowerLevels[3], 50u);
  }
  EXPECT_EQ(static_cast<ULONG>(b->PhyType), HW11_PHY_TYPE_HRDSSS);
  EXPECT_FALSE(b->PhySpecificAttributes.HRDSSSAttributes.bShortPreambleOptionImplemented);
  EXPECT_EQ(b->PhySpecificAttributes.HRDSSSAttributes.uHRCCAModeSupported, 4u);
  ASSERT_EQ(b->uNumDataRateMappingEntries, 4u);
  // The 11b rates in units of 500 kb/s: 1, 2, 5.5 and 11 Mb/s. The index, the value and the
  // receive rate list all carry the same number.
  const UCHAR kB[] = {2, 4, 11, 22};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(b->DataRateMappingEntries[i].ucDataRateIndex, kB[i]);
    EXPECT_EQ(b->DataRateMappingEntries[i].ucDataRateFlag, 0);
    EXPECT_EQ(b->DataRateMappingEntries[i].usDataRateValue, kB[i]);
    EXPECT_EQ(b->SupportedDataRatesValue.ucSupportedRxDataRatesValue[i], kB[i]);
  }
  EXPECT_EQ(static_cast<ULONG>(g->PhyType), HW11_PHY_TYPE_ERP);
  EXPECT_TRUE(g->PhySpecificAttributes.ERPAttributes.HRDSSSAttributes.bShortPreambleOptionImplemented);
  EXPECT_TRUE(g->PhySpecificAttributes.ERPAttributes.bShortSlotTimeOptionImplemented);
  EXPECT_FALSE(g->PhySpecificAttributes.ERPAttributes.bDSSSOFDMOptionImplemented);
  EXPECT_EQ(g->uNumDataRateMappingEntries, 12u);
  EXPECT_EQ(fake::world().allocations.size(), before + 1);
  Hw11FreePhyAttributes(ic, &attr);
  EXPECT_EQ(attr.SupportedPhyAttributes, nullptr);
  EXPECT_EQ(fake::world().allocations.size(), before);

  // The ordinal of the next allocation, so the first one the query makes fails and the error must
  // reach the caller.
  fake::world().fail_alloc_at = fake::world().alloc_calls;
  NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES attr2{};
  EXPECT_EQ(Hw11QueryPhyAttributes(ic, &attr2), STATUS_INSUFFICIENT_RESOURCES);
}

// The completion callback is a plain function that receives just the ic, so its results go through
// globals. They outlive a test, and each test that counts completions must zero the counter first.
ieee80211_ic* g_completed = nullptr;
int g_completions = 0;
void OnChannelChanged(ieee80211_ic* ic) {
  g_completed = ic;
  g_completions++;
}

TEST(Hw11Channel, QueuedAndImmediateChanges) {
  Radio r;
  ASSERT_EQ(r.Attach(), STATUS_SUCCESS);
  ieee80211_ic* ic = r.ic();
  g_completed = nullptr;
  g_completions = 0;

  // The channel table alternates 11b and 11g from channel 1 upward: index 11 is channel 6 in 11g,
  // and index 20 below is channel 11 in 11b.
  ieee80211_channel* ch6g = &ic->ic_channels[11];
  r.Passive([&] { Hw11QueueChannelChange(ic, ch6g, OnChannelChanged); });
  // The queued change is carried out by a work item, so the channel and the callback are checked
  // after the machine has run.
  r.machine().Run();
  EXPECT_EQ(g_completions, 1);
  EXPECT_EQ(g_completed, ic);
  EXPECT_EQ(ic->ic_curchan, ch6g);
  EXPECT_EQ(ic->ic_curmode, IEEE80211_MODE_11G);
  EXPECT_EQ(fake::world().tuned.back(), 6);

  ieee80211_channel* ch11b = &ic->ic_channels[20];
  r.Passive([&] { Hw11SetChannelNow(ic, ch11b); });
  EXPECT_EQ(ic->ic_curchan, ch11b);
  EXPECT_EQ(ic->ic_curmode, IEEE80211_MODE_11B);
  // An immediate change reports to nobody: no callback is left pending and the completion count
  // stays at 1.
  EXPECT_EQ(ic->ic_hw11->ChannelChangeComplete, nullptr);
  EXPECT_EQ(g_completions, 1);
}

// A queued change must remember its own target and callback. If the immediate hop overwrote or
// cleared them, the completion would be lost or the radio would stay on channel 2.
TEST(Hw11Channel, ImmediateChangeDoesNotSwallowAQueuedOne) {
  plat::MachineOptions mo;
  mo.preempt = plat::Preempt::Never;  // the hop runs before the work item
  Radio r(mo);
  ASSERT_EQ(r.Attach(), STATUS_SUCCESS);
  ieee80211_ic* ic = r.ic();
  g_completions = 0;
  ieee80211_channel* join = &ic->ic_channels[11];   // channel 6, 11g
  ieee80211_channel* hop = &ic->ic_channels[2];     // channel 2, 11b
  r.Passive([&] {
    Hw11QueueChannelChange(ic, join, OnChannelChanged);
    Hw11SetChannelNow(ic, hop);  // a scan hop before the work item ran
    EXPECT_EQ(ic->ic_curchan, hop);
  });
  r.machine().Run();
  EXPECT_EQ(g_completions, 1);
  EXPECT_EQ(ic->ic_curchan, join);
  // The order proves that the hop was tuned first and the queued channel afterwards.
  EXPECT_EQ(fake::world().tuned, (std::vector<int>{2, 6}));
}

TEST(Hw11Channel, TurboSwitchWorkItem) {
  Radio r;
  ASSERT_EQ(r.Attach(), STATUS_SUCCESS);
  ieee80211_ic* ic = r.ic();
  // An announced switch to the other variant of the same frequency (11b channel 1 -> 11g).
  ic->ic_curchan->chan_pending_flags = IEEE80211_CHAN_G;
  // The pending flags are set on the current channel beforehand because the call takes no target.
  // The switch finds the entry with the same frequency and the announced mode, here index 1, and
  // keeps the old channel in ic_prevchan.
  r.Passive([&] { Hw11QueueTurboSwitch(ic); });
  r.machine().Run();
  EXPECT_EQ(ic->ic_curchan, &ic->ic_channels[1]);
  EXPECT_EQ(ic->ic_bsschan, &ic->ic_channels[1]);
  EXPECT_EQ(ic->ic_prevchan, &ic->ic_channels[0]);
  EXPECT_EQ(ic->ic_curmode, IEEE80211_MODE_11G);
  // The pointer is cleared once the switch has run.
  EXPECT_EQ(ic->ic_hw11->TurboWorkItem, nullptr);
}

TEST(Hw11Indicate, LinkSpeedAndMicFailure) {
  Radio r;
  ASSERT_EQ(r.Attach(), STATUS_SUCCESS);
  Hw11IndicateLinkSpeed(r.ic(), 54000000);
  ASSERT_EQ(fake::world().indications.size(), 1u);
  EXPECT_EQ(fake::world().indications[0].first, static_cast<NDIS_STATUS>(0x40010017));
  const auto& bytes = fake::world().indications[0].second;
  ASSERT_EQ(bytes.size(), sizeof(NDIS_LINK_STATE));
  NDIS_LINK_STATE ls;
  // The indication was recorded as raw bytes, so it is copied into a properly aligned structure
  // rather than read through a cast pointer.
  std::memcpy(&ls, bytes.data(), sizeof(ls));
  EXPECT_EQ(ls.Header.Type, 0x80);
  EXPECT_EQ(ls.Header.Revision, 1);
  EXPECT_EQ(ls.Header.Size, 40);
  EXPECT_EQ(static_cast<int>(ls.MediaConnectState), 1);
  EXPECT_EQ(static_cast<int>(ls.MediaDuplexState), 2);
  EXPECT_EQ(ls.XmitLinkSpeed, 54000000u);
  EXPECT_EQ(ls.RcvLinkSpeed, 54000000u);

  // A bare data frame header with its addresses left zero; the cases below differ just in the key
  // index.
  UCHAR wh[24] = {0x08};
  Hw11IndicateMicFailure(r.vap(), wh, 2);
  Hw11IndicateMicFailure(r.vap(), wh, 4);
  ASSERT_EQ(fake::world().mic_failures.size(), 2u);
  // Index 2 is one of the four default-key slots and is reported as it stands. Index 4 is a
  // key-mapping key, reported below as index 0 with the default flag off.
  EXPECT_EQ(fake::world().mic_failures[0].key_index, 2u);
  EXPECT_TRUE(fake::world().mic_failures[0].default_key);
  EXPECT_EQ(fake::world().mic_failures[1].key_index, 0u);
  EXPECT_FALSE(fake::world().mic_failures[1].default_key);
}

}  // namespace
