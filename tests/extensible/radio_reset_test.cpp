// The software radio, the hardware switch and the dot11 reset through the real miniport and
// station (driver core and 802.11 layer faked): work items, what they close, what they indicate
// and what the state, MIB and addresses are afterwards.
#include <gtest/gtest.h>
#include <platform/faults.h>
#include <platform/machine.h>

#include <cstring>
#include <vector>

#include "extensible/sta_context.h"
#include "fakes/fakes.h"
#include "fakes/test_layer.h"
#include "fakes/test_layer_mib.h"
#include "host.h"
#include "winvista/mp_main.h"
#include "winvista/mp_radio.h"

namespace {

using Bytes = std::vector<UCHAR>;

// Each test gets its own machine and host with one initialized adapter, while the fakes record the
// driver's calls in global state that SetUp clears. Power and Reset go through OIDs; Mp and
// Station reach into the miniport's structures, so a test can plant flags beforehand and inspect
// them afterwards.
class RadioAndReset : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::Reset();
    stafake::Reset();
    mibfake::Reset();
    machine_ = std::make_unique<plat::Machine>();
    host_ = std::make_unique<kvhost::Host>();
    ASSERT_EQ(host_->LoadDriver(DriverEntry), STATUS_SUCCESS);
    adapter_ = &host_->AddAdapter(profile_);
    ASSERT_EQ(adapter_->Initialize(), NDIS_STATUS_SUCCESS);
    Station()->Ic.ic_opmode = IEEE80211_OPMODE_STATION;
    ASSERT_EQ(fake::S().swRadio, 1u);
    // Loading and initializing have already recorded calls; without this, Called and IndexOf could
    // find one of those instead of a call the test caused.
    fake::S().calls.clear();
  }
  void TearDown() override {
    // TearDown also runs when an ASSERT in SetUp failed, so the driver may not be loaded.
    // Violations are read after the unload, so that those raised while unloading count too.
    if (host_->loaded()) host_->Unload();
    EXPECT_TRUE(fake::S().violations.empty());
    host_.reset();
    machine_.reset();
  }
  PMP_ADAPTER Mp() { return static_cast<PMP_ADAPTER>(adapter_->ndis().context()); }
  PSTA_CONTEXT Station() { return Mp()->Station; }
  // Counts from the moment the adapter was added, initialization included, so tests compare
  // against a count taken first rather than against fixed numbers.
  size_t PhyStates() {
    size_t n = 0;
    for (const auto& i : adapter_->indications) n += i.first == NDIS_STATUS_DOT11_PHY_STATE_CHANGED;
    return n;
  }
  kvhost::OidResult Power(ULONG on) {
    ULONG v = on;
    return adapter_->Set(OID_DOT11_NIC_POWER_STATE, &v, 4);
  }
  // One buffer serves both directions: the request goes in and the status indication comes back in
  // its place. Without mac the address stays zero, and the table test below expects a MAC reset to
  // take that as the permanent address.
  kvhost::OidResult Reset(ULONG type, BOOLEAN defaultMib, const UCHAR* mac = nullptr) {
    DOT11_RESET_REQUEST r{};
    r.dot11ResetType = static_cast<DOT11_RESET_TYPE>(type);
    if (mac != nullptr) std::memcpy(r.dot11MacAddress, mac, 6);
    r.bSetDefaultMIB = defaultMib;
    return adapter_->Method(OID_DOT11_RESET_REQUEST, &r, sizeof(r), sizeof(r));
  }

  plat::ndis::Profile profile_;
  std::unique_ptr<plat::Machine> machine_;
  std::unique_ptr<kvhost::Host> host_;
  kvhost::HostAdapter* adapter_ = nullptr;
};

TEST_F(RadioAndReset, NicPowerStateOffOnAndUnchanged) {
  const size_t before = PhyStates();
  kvhost::OidResult r = Power(1);
  EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
  EXPECT_FALSE(r.pended) << "unchanged: answered at once";
  EXPECT_EQ(PhyStates(), before) << "and nothing indicated";

  MpSetFlag(Mp(), MP_FLAG_SCANNING);
  r = Power(0);
  EXPECT_TRUE(r.pended);
  EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(r.bytes_read, 4u);
  EXPECT_LT(fake::IndexOf("Hw11StopScan"), fake::IndexOf("kyr_radio_disable")) << "the scan ends first";
  EXPECT_TRUE(MpTestFlag(Mp(), MP_FLAG_RADIO_OFF));
  EXPECT_EQ(fake::S().swRadio, 0u);
  EXPECT_EQ(Mp()->RadioEnable, 0u);
  EXPECT_EQ(PhyStates(), before + 1);
  EXPECT_EQ(adapter_->Query(OID_DOT11_NIC_POWER_STATE, 1).data, Bytes{0});
  EXPECT_EQ(Mp()->PendingOidRequest, nullptr);
  MpClearFlag(Mp(), MP_FLAG_SCANNING);

  MpSetFlag(Mp(), MP_FLAG_HARDWARE_ERROR | MP_FLAG_DEVICE_FAILED);
  r = Power(1);
  EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(fake::Called("kyr_radio_enable"));
  EXPECT_FALSE(MpTestFlag(Mp(), MP_FLAG_RADIO_OFF | MP_FLAG_HARDWARE_ERROR | MP_FLAG_DEVICE_FAILED));
  EXPECT_EQ(Mp()->RadioEnable, 1u);
  EXPECT_EQ(PhyStates(), before + 2);
  EXPECT_EQ(adapter_->Query(OID_DOT11_HARDWARE_PHY_STATE, 1).data, Bytes{1});

  // Without a work item the request fails at once and nothing changes.
  {
    // Pool allocations fail inside this block, so no work item can be had. The rule ends with the
    // scope, before the results are checked and the adapter is torn down.
    plat::faults::ScopedRule rule(plat::faults::Rule::EveryHit("pool.alloc"));
    r = Power(0);
  }
  EXPECT_EQ(r.status, NDIS_STATUS_RESOURCES);
  EXPECT_FALSE(r.pended);
  EXPECT_EQ(fake::S().swRadio, 1u);
  // A record left at 1 would look like an OID change still waiting, which is what the switch test
  // below sees while one really is.
  EXPECT_EQ(Mp()->RadioChangeFromOid, 0);
}

TEST_F(RadioAndReset, WithTheSwitchOffOnlyTheSoftwareStateChanges) {
  // The switch goes off without the driver being told, so RadioEnable is still 1. The request then
  // has no hardware to change: it stores the software state and answers at once.
  fake::S().hwRadio = 0;
  const size_t before = PhyStates();
  const kvhost::OidResult r = Power(0);
  EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
  EXPECT_FALSE(r.pended);
  EXPECT_EQ(fake::S().swRadio, 0u);
  EXPECT_EQ(Mp()->RadioEnable, 1u) << "kept";
  EXPECT_FALSE(fake::Called("kyr_radio_disable"));
  ASSERT_EQ(PhyStates(), before + 1);
  // The payload opens with a 4-byte header and a 4-byte PHY id, so the hardware state sits at
  // offset 8 and the software state at 9.
  const Bytes& p = adapter_->indications.back().second;
  EXPECT_EQ(p[8], 0) << "hardware off";
  EXPECT_EQ(p[9], 0) << "software now off";
  EXPECT_EQ(adapter_->Query(OID_DOT11_HARDWARE_PHY_STATE, 1).data, Bytes{0}) << "the last indicated";
}

TEST_F(RadioAndReset, TheSwitchFlippingWhileAnOidWaitsIsAppliedAfterIt) {
  ULONG off = 0;
  // Off first, because a request for the state already in force is answered at once and would
  // leave nothing waiting for the switch to overlap with.
  ASSERT_EQ(adapter_->Set(OID_DOT11_NIC_POWER_STATE, &off, 4).status, NDIS_STATUS_SUCCESS);
  fake::S().calls.clear();
  bool done = false;
  ULONG on = 1;
  // StartOid returns before the request completes, which leaves the window in which the switch can
  // act.
  adapter_->StartOid(NdisRequestSetInformation, OID_DOT11_NIC_POWER_STATE, Bytes((UCHAR*)&on, (UCHAR*)&on + 4),
                     [&](const kvhost::OidResult&) { done = true; });
  // The switch goes off before the OID's work item ran: the change does not take over its record.
  fake::S().hwRadio = 0;
  host_->RunPassive([&] { MpRadioStateChange(Mp(), 0); }, false, "switch");
  EXPECT_EQ(Mp()->RadioChangeFromOid, 1);
  machine_->RunUntil([&] { return done; }, plat::kSec);
  ASSERT_TRUE(done);
  // done covers the OID alone. The switch's change is applied afterwards, so the machine must run
  // on before its effects can be checked.
  machine_->RunFor(100 * plat::kMs);
  EXPECT_EQ(fake::S().swRadio, 1u) << "the operating system's state";
  EXPECT_LT(fake::IndexOf("kyr_radio_enable"), fake::IndexOf("kyr_radio_disable"))
      << "the switch's change followed the OID's";
  EXPECT_TRUE(MpTestFlag(Mp(), MP_FLAG_RADIO_OFF));
  EXPECT_EQ(Mp()->PendingOidRequest, nullptr);
}

// The rows share one adapter and run in order, so the address one row leaves is where the next
// begins: the last row, a type 1 reset, expects the unicast address set by the row before. Types
// 1, 2 and 3 reset the PHY, the MAC and both; type 1 ignores the address in the request.
TEST_F(RadioAndReset, Dot11ResetsReturnToInitWithTheStatedMibModeAndAddress) {
  PMP_ADAPTER a = Mp();
  const Bytes permanent(a->PermanentAddress, a->PermanentAddress + 6);
  const UCHAR unicast[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  // The lowest bit of the first byte marks a group address: 0x03 has it, 0x02 does not. A station
  // cannot own a group address, so that row falls back to the permanent one.
  const UCHAR group[6] = {0x03, 0x11, 0x22, 0x33, 0x44, 0x55};
  struct Case {
    ULONG type;
    BOOLEAN mib;
    const UCHAR* mac;
    Bytes address;  // the current address afterwards
    bool macSet;    // the 802.11 layer told the address
  } cases[] = {
      {1, TRUE, unicast, permanent, false},
      {2, FALSE, nullptr, permanent, true},
      {2, FALSE, group, permanent, true},
      {2, FALSE, unicast, Bytes(unicast, unicast + 6), true},
      {2, TRUE, nullptr, permanent, true},
      {3, TRUE, unicast, Bytes(unicast, unicast + 6), true},
      {1, FALSE, nullptr, Bytes(unicast, unicast + 6), false},
  };
  for (const Case& c : cases) {
    // The states a reset must put back are first moved away from their reset values, so a reset
    // that did nothing would be noticed.
    a->Dot11State = MP_DOT11_STATE_OP;
    a->BssKind = MP_BSS_INFRA;
    a->OperationMode = MP_OPMODE_NETMON;
    StaSetSafeModeEnabled(Station(), TRUE);
    mibfake::M().mac_addresses.clear();
    const ULONG resets = mibfake::M().stats_resets;
    const kvhost::OidResult r = Reset(c.type, c.mib, c.mac);
    ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS) << c.type;
    // The request is 4 bytes of type, 6 of address and 1 of flag, padded to 12; the reply is two
    // 4-byte fields.
    EXPECT_EQ(r.bytes_read, 12u);
    EXPECT_EQ(r.bytes_written, 8u);
    DOT11_STATUS_INDICATION s;
    std::memcpy(&s, r.data.data(), sizeof(s));
    EXPECT_EQ(s.uStatusType, 4u);
    EXPECT_EQ(s.ndisStatus, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(a->Dot11State, MP_DOT11_STATE_INIT);
    EXPECT_EQ(a->BssKind, MP_BSS_NONE);
    EXPECT_EQ(a->OperationMode, MP_OPMODE_NETMON) << "the mode survives the reset";
    EXPECT_FALSE(StaQuerySafeModeEnabled(Station()));
    EXPECT_EQ(mibfake::M().stats_resets, resets + 1) << "statistics cleared";
    EXPECT_EQ(Bytes(a->CurrentAddress, a->CurrentAddress + 6), c.address) << c.type << " " << (int)c.mib;
    EXPECT_EQ(!mibfake::M().mac_addresses.empty(), c.macSet) << c.type;
    if (c.macSet && !mibfake::M().mac_addresses.empty()) {
      EXPECT_EQ(mibfake::M().mac_addresses.back(), c.address) << "the 802.11 layer uses the current address";
    }
    EXPECT_FALSE(MpTestFlag(a, MP_FLAG_DOT11_RESET));
  }
  a->OperationMode = MP_OPMODE_EXTSTA;
}

TEST_F(RadioAndReset, ADefaultMibResetWithTheRadioOffRestoresTheStationDefaults) {
  ULONG off = 0;
  ASSERT_EQ(adapter_->Set(OID_DOT11_NIC_POWER_STATE, &off, 4).status, NDIS_STATUS_SUCCESS);
  PSTA_CONTEXT sta = Station();
  sta->Config.ExcludeUnencrypted = TRUE;
  sta->Config.HiddenNetwork = TRUE;
  fake::S().calls.clear();
  // With the radio off, the default MIB flag decides whether the defaults return. With the radio
  // on, StaResetStart restores them even without it, as the last test shows.
  kvhost::OidResult r = Reset(3, TRUE);
  ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
  DOT11_STATUS_INDICATION s;
  std::memcpy(&s, r.data.data(), sizeof(s));
  EXPECT_EQ(s.ndisStatus, NDIS_STATUS_SUCCESS);
  EXPECT_FALSE(fake::Called("Hw11Reset")) << "the radio stays off: no 802.11 reset";
  EXPECT_FALSE(sta->Config.ExcludeUnencrypted);
  EXPECT_FALSE(sta->Config.HiddenNetwork);
  EXPECT_EQ(sta->Config.AuthAlgorithm, (ULONG)DOT11_AUTH_ALGO_RSNA) << "the default selection";
  // Without default MIB the configuration stays.
  sta->Config.ExcludeUnencrypted = TRUE;
  r = Reset(3, FALSE);
  EXPECT_TRUE(sta->Config.ExcludeUnencrypted);
}

// The reset's own outcome travels in its confirmation; the request itself completes with success.
// Only a failure other than soft errors keeps the error flags for the hang check.
TEST_F(RadioAndReset, AFailedDot11ResetIsReportedInItsConfirmAndKeepsTheErrorFlags) {
  PMP_ADAPTER a = Mp();
  struct Case {
    NDIS_STATUS reset;
    bool flagsKept;
  } const cases[] = {{NDIS_STATUS_FAILURE, true}, {NDIS_STATUS_SOFT_ERRORS, false}, {NDIS_STATUS_SUCCESS, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reset);
    a->Dot11State = MP_DOT11_STATE_OP;
    // Planted again for each row, because a reset ending in success or soft errors clears both
    // flags and the next row must not start from that.
    MpSetFlag(a, MP_FLAG_HARDWARE_ERROR | MP_FLAG_DEVICE_FAILED);
    StaSetSafeModeEnabled(Station(), TRUE);
    fake::S().resetStatuses = {c.reset};
    const kvhost::OidResult r = Reset(3, FALSE);
    ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
    DOT11_STATUS_INDICATION s;
    ASSERT_GE(r.data.size(), sizeof(s));
    std::memcpy(&s, r.data.data(), sizeof(s));
    EXPECT_EQ(s.uStatusType, (ULONG)DOT11_STATUS_RESET_CONFIRM);
    EXPECT_EQ(s.ndisStatus, c.reset);
    EXPECT_EQ(MpTestFlag(a, MP_FLAG_HARDWARE_ERROR), c.flagsKept);
    EXPECT_EQ(MpTestFlag(a, MP_FLAG_DEVICE_FAILED), c.flagsKept);
    EXPECT_FALSE(MpTestFlag(a, MP_FLAG_DOT11_RESET));
    EXPECT_EQ(a->Dot11State, MP_DOT11_STATE_INIT) << "INIT whatever the outcome";
    EXPECT_FALSE(StaQuerySafeModeEnabled(Station()));
    EXPECT_EQ(Station()->ResetFlags & STA_RESET_IN_PROGRESS, 0u) << "the station's reset ended";
    EXPECT_EQ(a->PendingOidRequest, nullptr);
  }
  MpClearFlag(a, MP_FLAG_HARDWARE_ERROR | MP_FLAG_DEVICE_FAILED);
}

TEST_F(RadioAndReset, AResetWithTheRadioOnResetsTheStationAndTheLayer) {
  PSTA_CONTEXT sta = Station();
  sta->Config.ExcludeUnencrypted = TRUE;
  sta->UcastExcludedCount = 3;
  const kvhost::OidResult r = Reset(2, FALSE);
  ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(fake::Called("Hw11Reset"));
  EXPECT_FALSE(sta->Config.ExcludeUnencrypted) << "StaResetStart restores the defaults";
  EXPECT_EQ(sta->UcastExcludedCount, 0u);
  EXPECT_EQ(sta->ResetFlags & STA_RESET_IN_PROGRESS, 0u) << "and StaResetEnd ran";
  EXPECT_EQ(Mp()->PendingOidRequest, nullptr);
}

}  // namespace
