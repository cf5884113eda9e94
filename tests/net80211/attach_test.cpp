// Radio record and interface: attach at defaults and at registry bounds, mode switches, reset.
#include <gtest/gtest.h>

#include <platform/faults.h>
#include <platform/verifier.h>

#include <functional>
#include <optional>
#include <string>

#include "fakes/fake_ciphers.h"
#include "net80211/ieee80211_oids.h"
#include "net80211/ieee80211_proto.h"
#include "radio_fixture.h"

using namespace n80test;

namespace {

// Matches any part of a single recorded message, so callers can pass just the fixed words. Text
// spread over two messages is not found.
bool DebugHas(const std::string& text) {
  for (const auto& m : fake::world().debug)
    if (m.find(text) != std::string::npos) return true;
  return false;
}

// Attaches with nothing overridden, checks what the attach filled in on the radio and on its
// interface, then detaches and checks that it was all given back.
TEST(RadioAttach, DefaultsOnBgRadio) {
  Radio r;
  ASSERT_EQ(r.Attach(), STATUS_SUCCESS);
  ieee80211_ic* ic = r.ic();
  ieee80211_vap* vap = r.vap();

  EXPECT_EQ(ic->ic_modecaps, 0x1 | 0x4 | 0x8);
  EXPECT_EQ(ic->ic_curchan, &ic->ic_channels[0]);
  EXPECT_EQ(ic->ic_bsschan, &ic->ic_channels[0]);
  EXPECT_EQ(ic->ic_intval, 100);
  EXPECT_EQ(ic->ic_lintval, 1);
  EXPECT_EQ(ic->ic_bmisstimeout, 1000);
  EXPECT_EQ(ic->ic_txpowlimit, 100);
  EXPECT_EQ(ic->ic_opmode, IEEE80211_OPMODE_STATION);
  // At this point the active channel set is a byte-for-byte copy of the available one.
  EXPECT_EQ(std::memcmp(ic->ic_chan_avail, ic->ic_chan_active, sizeof(ic->ic_chan_avail)), 0);
  // The set is a bitmap indexed by channel number: channel 13 is byte 1, bit 5. Channel 14 is bit
  // 6 of the same byte and must be clear.
  for (int n = 1; n <= 13; ++n) EXPECT_TRUE(ic->ic_chan_avail[n / 8] & (1 << (n % 8))) << n;
  EXPECT_FALSE(ic->ic_chan_avail[14 / 8] & (1 << (14 % 8)));

  // Basic rates marked on 11g only, then copied to the operational sets.
  EXPECT_EQ(ic->ic_op_rates[IEEE80211_MODE_11G].rs_rates[0], 0x82);
  // Rates are in units of 500 kb/s and the top bit marks a basic rate: 0x82 is 1 Mb/s, basic,
  // while 12 is 6 Mb/s without the mark. The 11b set holds a plain 2 for the same 1 Mb/s.
  EXPECT_EQ(ic->ic_op_rates[IEEE80211_MODE_11G].rs_rates[4], 12);
  EXPECT_EQ(ic->ic_op_rates[IEEE80211_MODE_11B].rs_rates[0], 2);

  // The interface: linked, created by the driver core in station mode, with its BSS node.
  EXPECT_EQ(ic->ic_vaps, vap);
  // The tail points at the last interface's own link field, so with one interface it is that one's
  // iv_next.
  EXPECT_EQ(ic->ic_vaps_tail, &vap->iv_next);
  EXPECT_EQ(fake::world().vap_create_modes, std::vector<ULONG>{IEEE80211_OPMODE_STATION});
  ASSERT_NE(vap->iv_bss, nullptr);
  // The BSS node hangs on the interface alone and is entered in no node table.
  EXPECT_EQ(vap->iv_bss->ni_table, nullptr);
  EXPECT_EQ(vap->iv_caps, ic->ic_caps);
  EXPECT_EQ(vap->iv_dtim_period, 1);
  EXPECT_EQ(vap->iv_rtsthreshold, 2346);
  EXPECT_EQ(vap->iv_fragthreshold, 2346);
  EXPECT_EQ(vap->iv_des_chan[IEEE80211_MODE_AUTO], ieee80211_chan_any());
  EXPECT_EQ(vap->iv_des_chan[IEEE80211_MODE_11B], &ic->ic_channels[0]);
  // Each mode that has channels wants the first channel of its kind, here entry 0 for 11b and
  // entry 1 for 11g. Modes without a channel on this radio get null, and the automatic mode gets
  // the "any" channel.
  EXPECT_EQ(vap->iv_des_chan[IEEE80211_MODE_11G], &ic->ic_channels[1]);
  EXPECT_EQ(vap->iv_des_chan[IEEE80211_MODE_11A], nullptr);
  EXPECT_EQ(vap->iv_des_chan[IEEE80211_MODE_FH], nullptr);
  EXPECT_EQ(vap->iv_des_chan[IEEE80211_MODE_TURBO_G], nullptr);
  EXPECT_EQ(vap->iv_def_txkey, 0);
  // Unused key slots point at the "none" cipher rather than at null, and carry the index that
  // means no key.
  for (const ieee80211_key& k : vap->iv_nw_keys) {
    EXPECT_EQ(k.wk_cipher, &ieee80211_cipher_none);
    EXPECT_EQ(k.wk_keyix, IEEE80211_KEYIX_NONE);
  }

  // Registry group 2 at its defaults.
  EXPECT_EQ(vap->iv_des_ibss_chan, 7);
  EXPECT_EQ(vap->iv_rate_ctrl, 1);
  EXPECT_EQ(vap->iv_tx_rateset, 0xFFFFFFFFu);
  EXPECT_EQ(vap->iv_tx_retryset, 0x03030303u);
  EXPECT_EQ(vap->iv_ht_dup_ie, 0);
  EXPECT_EQ(vap->iv_ht_vendor_ie, 1);
  EXPECT_EQ(vap->iv_features, 0x1 | 0x4 | 0x10 | 0x20);
  EXPECT_EQ(ic->ic_cwm_mode, 1u);
  EXPECT_EQ(ic->ic_cwm_extoffset, 255);
  EXPECT_EQ(ic->ic_cwm_enable, 1u);
  EXPECT_EQ(ic->ic_cwm_extbusythreshold, 30u);
  // The last four values are the two sleep times followed by the two awake times, as the low
  // bounds case further down makes visible.
  EXPECT_EQ(fake::world().pwrsave_args, (std::array<ULONG, 5>{1, 1000, 100, 400, 400}));
  EXPECT_EQ(ic->ic_wow_configured, 0);
  EXPECT_EQ(ic->ic_wme.wme_enabled, 1u);

  // Cipher table filled.
  for (ULONG i : {0u, 1u, 3u, 6u}) EXPECT_NE(ieee80211_crypto_cipher(i), nullptr) << i;
  // The gaps are checked too, so a cipher entered under the wrong number is noticed.
  for (ULONG i : {2u, 4u, 5u}) EXPECT_EQ(ieee80211_crypto_cipher(i), nullptr) << i;

  // ic and vap are read again after this call, so their memory must outlive the detach; the links
  // and nodes hanging from them must not.
  r.Detach();
  EXPECT_EQ(fake::world().pwrsave_detach_calls, 1);
  EXPECT_EQ(ic->ic_hw11->Scan.ss_workitem, nullptr);  // the scan engine's work item went with it
  EXPECT_EQ(ieee80211_crypto_cipher(IEEE80211_CIPHER_NONE), nullptr);
  EXPECT_EQ(ic->ic_vaps, nullptr);
  EXPECT_EQ(vap->iv_bss, nullptr);
  EXPECT_EQ(fake::world().live_kyr_nodes, 0);
  EXPECT_EQ(fake::world().allocations.size(), 1u);  // only the Hw11 context, freed with the station
}

// One row of the bounds test: edit changes a default configuration, the next two fields set up the
// hardware, and check looks at the result while the radio is still attached. Both functions are
// plain pointers, so their lambdas cannot capture anything.
struct BoundsCase {
  const char* name;
  void (*edit)(ieee80211_config&);
  // Added to ic_caps before the attach; bits already there stay.
  ULONG caps_extra;
  // What the faked hardware says about wake support, separate from the wowEnable setting in the
  // configuration.
  ULONG wow_capable;
  void (*check)(Radio&);
};

// A field that a row does not mention keeps its default, so a failure points at the values listed
// in that row.
const BoundsCase kBounds[] = {
    {"low bounds",
     [](ieee80211_config& c) {
       c.rateCtrlEnable = 0;
       c.TransmitRateSet = 0;
       c.TransmitRetrySet = 0;
       c.SleepTimePwrSave = 100;
       c.SleepTimePerf = 100;
       c.AwakeTimePwrSave = 1;
       c.AwakeTimePerf = 1;
       c.defaultIbssChannel = 1;
       c.htVendorIeEnable = 0;
       c.cwmMode = 0;
       c.cwmExtOffset = 0;
       c.cwmEnable = 0;
       c.cwmExtBusyThreshold = 0;
       c.kfeat = 0;
     },
     0, 0,
     [](Radio& r) {
       EXPECT_EQ(r.vap()->iv_rate_ctrl, 0);
       EXPECT_EQ(r.vap()->iv_tx_rateset, 0u);
       EXPECT_EQ(r.vap()->iv_des_ibss_chan, 1);
       EXPECT_EQ(r.vap()->iv_ht_vendor_ie, 0);
       EXPECT_EQ(r.vap()->iv_features, 0);
       // Zero has to come through as a real setting here and not be replaced by the default of
       // 255.
       EXPECT_EQ(r.ic()->ic_cwm_extoffset, 0);
       EXPECT_EQ(r.ic()->ic_cwm_enable, 0u);
       // Sleep times of 100 and awake times of 1 arrive as the second to fifth arguments.
       EXPECT_EQ(fake::world().pwrsave_args, (std::array<ULONG, 5>{1, 100, 100, 1, 1}));
     }},
    {"high bounds, HT and wake capable",
     [](ieee80211_config& c) {
       c.SleepTimePwrSave = 65535;
       c.SleepTimePerf = 65535;
       c.AwakeTimePwrSave = 65535;
       c.AwakeTimePerf = 65535;
       c.defaultIbssChannel = 13;
       c.wowEnable = 1;
       c.htDupIeEnable = 1;
       c.cwmMode = 15;
       c.cwmExtProtMode = 15;
       c.cwmExtProtSpacing = 15;
       c.cwmExtBusyThreshold = 100;
       c.kfeat = 0x8A;  // turbo prime (0x8) and 0x2 with 0x80, not 0x10
     },
     IEEE80211_C_HT, 1,
     [](Radio& r) {
       EXPECT_EQ(r.vap()->iv_des_ibss_chan, 13);
       EXPECT_EQ(r.vap()->iv_ht_dup_ie, 1);
       // The configured bits are translated, not copied: 0x8A comes out as 0x15.
       EXPECT_EQ(r.vap()->iv_features, 0x4 | 0x1 | 0x10);
       EXPECT_EQ(r.ic()->ic_cwm_mode, 15u);
       EXPECT_EQ(r.ic()->ic_cwm_extprotmode, 15u);
       EXPECT_EQ(r.ic()->ic_cwm_extprotspacing, 15u);
       EXPECT_EQ(r.ic()->ic_cwm_extbusythreshold, 100u);
       EXPECT_EQ(r.ic()->ic_wow_configured, 1);
       // The largest values pass through without being cut or wrapped. The first argument is 0
       // here, where the defaults and the low bounds give 1.
       EXPECT_EQ(fake::world().pwrsave_args, (std::array<ULONG, 5>{0, 65535, 65535, 65535, 65535}));
     }},
    {"wake enabled without the capability",
     [](ieee80211_config& c) { c.wowEnable = 1; }, 0, 0,
     [](Radio& r) { EXPECT_EQ(r.ic()->ic_wow_configured, 0); }},
};

// Goes through the attach steps one by one instead of calling Radio::Attach, because the
// configuration and the capability bits have to be in place before ieee80211_ic_attach runs.
TEST(RadioAttach, RegistryBlockAtBounds) {
  for (const BoundsCase& bc : kBounds) {
    SCOPED_TRACE(bc.name);
    Radio r;
    ieee80211_config cfg = fake::DefaultConfig();
    bc.edit(cfg);
    ieee80211_set_config(cfg);
    fake::world().wow_capable = bc.wow_capable;
    r.SetChannels(BgChannels());
    r.SetDriverCoreFields();
    r.ic()->ic_caps |= bc.caps_extra;
    ASSERT_EQ(r.Allocate(), STATUS_SUCCESS);
    // Starts as a failure, so the check below cannot pass unless the attach really stored its
    // result.
    NTSTATUS st = STATUS_UNSUCCESSFUL;
    r.Passive([&] { st = ieee80211_ic_attach(r.ic()); });
    ASSERT_EQ(st, STATUS_SUCCESS);
    bc.check(r);
    r.Detach();
  }
}

TEST(RadioAttach, SingleElevenBChannel) {
  Radio r;
  ASSERT_EQ(r.Attach({{2412, IEEE80211_CHAN_B, 1}}), STATUS_SUCCESS);
  // The b/g radio's value without 0x8, the bit that 11g channels bring.
  EXPECT_EQ(r.ic()->ic_modecaps, 0x5);
  EXPECT_EQ(r.ic()->ic_curmode, IEEE80211_MODE_AUTO);
  EXPECT_EQ(r.ic()->ic_curchan, &r.ic()->ic_channels[0]);
  EXPECT_EQ(r.ic()->ic_bsschan, &r.ic()->ic_channels[0]);
  // One mode with channels makes one PHY.
  EXPECT_EQ(r.ic()->ic_hw11->PhyCount, 1u);
}

TEST(RadioAttach, BadChannelTableIsReportedNotFatal) {
  {
    Radio r;
    // The first entry has no flags and the second has a channel number of 255. Each must leave its
    // own message, and the attach must still succeed.
    std::vector<ChanDef> chans = {{2412, 0, 1}, {2417, IEEE80211_CHAN_B, 255}};
    ASSERT_EQ(r.Attach(chans), STATUS_SUCCESS);
    EXPECT_TRUE(DebugHas("channel with no flags"));
    EXPECT_TRUE(DebugHas("channel with bogus ieee number 255"));
  }
  Radio r2;
  // The channel count has to be spoiled between filling the driver core fields and attaching, so
  // the steps are taken singly here.
  r2.SetDriverCoreFields();
  r2.ic()->ic_nchans = 300;  // beyond the table: only the table is read
  ASSERT_EQ(r2.Allocate(), STATUS_SUCCESS);
  NTSTATUS st = STATUS_UNSUCCESSFUL;
  r2.Passive([&] { st = ieee80211_ic_attach(r2.ic()); });
  EXPECT_EQ(st, STATUS_SUCCESS);
  EXPECT_TRUE(DebugHas("invalid number of channels specified: 300"));
  r2.Detach();
}

// Each block breaks a different step and uses a new Radio. After a failed attach the blocks call
// ieee80211_ic_detach directly, so that function has to cope with a radio that was only partly set
// up.
TEST(RadioAttach, FailuresAreReturned) {
  {
    // The scan engine's work item (the second one the attach allocates) cannot be had: the
    // failure is logged (the test owner has no adapter for the log, which the verifier
    // records) and the attach fails with nothing left behind.
    Radio r;
    // Counts allocations with this tag and fails the second, so the channel work item is obtained
    // first and its release can be checked. Declared after the Radio, the rule is lifted before
    // the Radio is destroyed.
    plat::faults::ScopedRule no_item(plat::faults::Rule::NthHit("pool.alloc", 2, "NpWk"));
    plat::verifier::ScopedMode record(plat::verifier::Mode::Record);
    EXPECT_EQ(r.Attach(), STATUS_INSUFFICIENT_RESOURCES);
    bool logged = false;
    // The finding recorded by the verifier is the proof that the error log call was made.
    for (const auto& f : plat::verifier::Findings()) logged = logged || f.call == "NdisWriteErrorLogEntry";
    EXPECT_TRUE(logged);
    // The finding was expected, so it is removed rather than left for whatever looks at the list
    // next.
    plat::verifier::ClearFindings();
    EXPECT_EQ(r.ic()->ic_hw11->ChannelWorkItem, nullptr);  // given back, not left behind
    EXPECT_EQ(r.ic()->ic_hw11->Scan.ss_workitem, nullptr);
    // The failure comes before the driver core is asked for an interface.
    EXPECT_EQ(fake::world().vap_create_calls, 0);
    r.Passive([&] { ieee80211_ic_detach(r.ic()); });
  }
  {
    Radio r;
    fake::world().vap_create_status = STATUS_INSUFFICIENT_RESOURCES;
    EXPECT_EQ(r.Attach(), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(DebugHas("Can't attach vap to kyr layer"));
    r.Passive([&] { ieee80211_ic_detach(r.ic()); });
  }
  {
    // The first interface's BSS node cannot be had: nothing is left linked.
    Radio r;
    fake::world().node_alloc_failures = 1;
    EXPECT_EQ(r.Attach(), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(r.ic()->ic_vaps, nullptr);
    EXPECT_EQ(fake::world().live_kyr_nodes, 0);
    r.Passive([&] { ieee80211_ic_detach(r.ic()); });
  }
  {
    Radio r;
    // Fails the very first allocation, which is the Hw11 context. The owner link is already set by
    // then, and since no attach was run there is nothing to detach.
    fake::world().fail_alloc_at = 0;
    EXPECT_EQ(r.Allocate(), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(r.ic()->ic_hw11, nullptr);
    EXPECT_EQ(r.ic()->ic_owner, r.sta());
  }
}

TEST(RadioMode, SwitchesRecreateTheInterface) {
  Radio r;
  ASSERT_EQ(r.Attach(), STATUS_SUCCESS);
  ieee80211_ic* ic = r.ic();
  NTSTATUS st = STATUS_UNSUCCESSFUL;

  // Asking for the mode already in force succeeds without recreating the interface or touching the
  // hardware.
  r.Passive([&] { st = ieee80211_switch_opmode(ic, IEEE80211_OPMODE_STATION); });
  EXPECT_EQ(st, STATUS_SUCCESS);
  EXPECT_EQ(fake::world().vap_detach_calls, 0);
  EXPECT_EQ(fake::world().init_calls, 0);

  r.Passive([&] { st = ieee80211_switch_opmode(ic, IEEE80211_OPMODE_MONITOR); });
  EXPECT_EQ(st, STATUS_SUCCESS);
  EXPECT_EQ(ic->ic_opmode, IEEE80211_OPMODE_MONITOR);
  // A monitor interface has nothing to join, so it goes straight to the running state.
  EXPECT_EQ(r.vap()->iv_state, IEEE80211_STATE_RUN);
  EXPECT_EQ(fake::world().vap_detach_calls, 1);
  EXPECT_EQ(fake::world().init_calls, 1);
  EXPECT_EQ(ic->ic_vaps, r.vap());
  EXPECT_NE(r.vap()->iv_bss, nullptr);

  // The hardware fails after the interface has been replaced: the error is returned, but the IBSS
  // interface stays and is scanning.
  fake::world().init_status = STATUS_UNSUCCESSFUL;
  r.Passive([&] { st = ieee80211_switch_opmode(ic, IEEE80211_OPMODE_IBSS); });
  EXPECT_EQ(st, STATUS_UNSUCCESSFUL);  // the hardware re-initialisation's result
  EXPECT_EQ(r.vap()->iv_state, IEEE80211_STATE_SCAN);
  fake::world().init_status = STATUS_SUCCESS;

  // BSS type 2 gives IBSS and the other values tried, including 0 and 5, give station mode.
  struct {
    ULONG bss_type;
    ULONG opmode;
  } const kBss[] = {{1, IEEE80211_OPMODE_STATION}, {2, IEEE80211_OPMODE_IBSS}, {3, IEEE80211_OPMODE_STATION},
                    {5, IEEE80211_OPMODE_STATION}, {0, IEEE80211_OPMODE_STATION}};
  for (const auto& c : kBss) {
    r.Passive([&] { Hw11SetBssType(ic, c.bss_type); });
    EXPECT_EQ(ic->ic_opmode, c.opmode) << c.bss_type;
  }
  // The attach and the two real switches make three entries. Types 1, 2 and 3 each change the mode
  // and add three more; 5 and 0 find station mode already in force and add none.
  EXPECT_EQ(fake::world().vap_create_modes,
            (std::vector<ULONG>{IEEE80211_OPMODE_STATION, IEEE80211_OPMODE_MONITOR, IEEE80211_OPMODE_IBSS,
                                IEEE80211_OPMODE_STATION, IEEE80211_OPMODE_IBSS, IEEE80211_OPMODE_STATION}));
  EXPECT_EQ(fake::world().live_kyr_nodes, 1);  // just the interface's BSS node
}

// A change whose new interface cannot be had in full fails before the interface in force is
// touched: that one stays linked, in its state, with its records and BSS node.
TEST(RadioMode, AChangeThatCannotBeMadeLeavesTheInterfaceInForce) {
  // arrange sets up a fault that lives in the fake world. The node record fails through a fault
  // rule instead, which has to be confined to one call, so it is marked by a flag.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool node_record_fails;
  };
  const Case cases[] = {
      {"the driver core's record", [] { fake::world().vap_create_status = STATUS_INSUFFICIENT_RESOURCES; }, false},
      {"the BSS node", [] {}, true},
      {"the BSS node's driver-core part", [] { fake::world().node_alloc_failures = 1; }, false},
  };
  // The second value is the network monitor bit of the Native 802.11 operation modes.
  const DOT11_CURRENT_OPERATION_MODE monitor = {0, 0x80000000u};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Radio r;
    ASSERT_EQ(r.Attach(), STATUS_SUCCESS);
    ieee80211_ic* ic = r.ic();
    ieee80211_vap* vap = r.vap();
    // Moves the interface into the scan state, so that the later check shows this state was kept.
    r.Passive([&] { ieee80211_new_state(vap, IEEE80211_STATE_SCAN, 0); });
    ieee80211_node* bss = vap->iv_bss;
    kyr_vap* kv = vap->iv_kyr;
    // Armed after the attach, which needs the same allocations and would otherwise be the call
    // that fails.
    c.arrange();
    NDIS_STATUS st = NDIS_STATUS_SUCCESS;
    {
      // The optional lets one block serve all the cases, and the rule, where there is one, ends
      // with the block and cannot hit the retry below.
      std::optional<plat::faults::ScopedRule> rule;
      if (c.node_record_fails) rule.emplace(plat::faults::Rule::NthHit("pool.alloc", 1, "Nt11"));
      r.Passive([&] { st = Hw11SetCurrentOperationMode(ic, &monitor); });
    }
    EXPECT_EQ(st, NDIS_STATUS_RESOURCES);
    EXPECT_EQ(ic->ic_opmode, IEEE80211_OPMODE_STATION);
    EXPECT_EQ(ic->ic_vaps, vap);
    EXPECT_EQ(vap->iv_kyr, kv);
    EXPECT_EQ(vap->iv_bss, bss);
    EXPECT_EQ(vap->iv_state, IEEE80211_STATE_SCAN);
    EXPECT_EQ(fake::world().vap_detach_calls, 0);
    EXPECT_EQ(fake::world().init_calls, 0);
    // A count of 1 means that whatever was allocated for the new interface was released and the
    // old node kept.
    EXPECT_EQ(fake::world().live_kyr_nodes, 1);

    // With the memory there, the same change is made.
    fake::world().vap_create_status = STATUS_SUCCESS;
    // The retry runs on the same radio, so it also shows that the failed attempt left nothing
    // behind that blocks a later change.
    r.Passive([&] { st = Hw11SetCurrentOperationMode(ic, &monitor); });
    EXPECT_EQ(st, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ic->ic_opmode, IEEE80211_OPMODE_MONITOR);
    EXPECT_EQ(vap->iv_state, IEEE80211_STATE_RUN);
    EXPECT_NE(vap->iv_bss, nullptr);
    EXPECT_EQ(fake::world().live_kyr_nodes, 1);
  }
}

// Runs three resets on one radio: a radio reset, an adapter reset that fails and one that works.
// The wanted SSID and the pending join are planted first to show what each of them clears.
TEST(RadioReset, KindsAndFailure) {
  Radio r;
  ASSERT_EQ(r.Attach(), STATUS_SUCCESS);
  ieee80211_ic* ic = r.ic();
  ieee80211_vap* vap = r.vap();
  vap->iv_des_nssid = 1;
  vap->iv_des_ssid[0].len = 4;
  std::memcpy(vap->iv_des_ssid[0].ssid, "home", 4);
  ic->ic_hw11->JoinPending = 1;
  ieee80211_node* bss = vap->iv_bss;
  NTSTATUS st;

  r.Passive([&] { st = Hw11Reset(ic, HW11_RESET_RADIO); });
  EXPECT_EQ(st, STATUS_SUCCESS);
  EXPECT_EQ(vap->iv_bss, bss);
  EXPECT_EQ(vap->iv_des_nssid, 1u);
  EXPECT_EQ(ic->ic_hw11->JoinPending, 0);
  // The join the reset ended is completed, as failed, once.
  EXPECT_EQ(fake::world().join_completes, std::vector<NDIS_STATUS>{STATUS_UNSUCCESSFUL});

  // A failed reset must change nothing: the SSID stays, the join stays pending and no second
  // completion is reported.
  fake::world().reset_status = STATUS_UNSUCCESSFUL;
  ic->ic_hw11->JoinPending = 1;
  r.Passive([&] { st = Hw11Reset(ic, HW11_RESET_ADAPTER); });
  EXPECT_EQ(st, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(vap->iv_des_nssid, 1u);
  EXPECT_EQ(ic->ic_hw11->JoinPending, 1);  // its timer still ends it
  EXPECT_EQ(fake::world().join_completes.size(), 1u);

  fake::world().reset_status = STATUS_SUCCESS;
  // Leaves station mode first, so that finding it again afterwards proves the adapter reset
  // restored it.
  r.Passive([&] { Hw11SetBssType(ic, 2); });
  r.Passive([&] { st = Hw11Reset(ic, HW11_RESET_ADAPTER); });
  EXPECT_EQ(st, STATUS_SUCCESS);
  // Unlike the radio reset above, an adapter reset that succeeds also forgets the wanted SSIDs.
  EXPECT_EQ(vap->iv_des_nssid, 0u);
  EXPECT_EQ(vap->iv_des_ssid[0].len, 0u);
  EXPECT_EQ(ic->ic_opmode, IEEE80211_OPMODE_STATION);
  EXPECT_EQ(fake::world().live_kyr_nodes, 1);  // old BSS nodes were released
}

TEST(RadioReset, ConfigurationAndSendFlush) {
  Radio r;
  ASSERT_EQ(r.Attach(), STATUS_SUCCESS);
  ieee80211_ic* ic = r.ic();
  // A made-up address that serves as a mark: the test compares the pointer and does not follow it.
  auto* adapter = reinterpret_cast<MP_ADAPTER*>(0x2000);
  ieee80211_ic_owner(ic)->Adapter = adapter;
  ieee80211_flush_pending_sends(ic);
  EXPECT_EQ(fake::world().flushed, std::vector<MP_ADAPTER*>{adapter});

  // Both values are moved away from what the reset should leave, so the checks below cannot pass
  // by default.
  ic->ic_multi_domain_enabled = 1;
  r.Passive([&] { Hw11SetBssType(ic, 2); });
  r.Passive([&] { Hw11ResetConfiguration(ic); });
  EXPECT_FALSE(ic->ic_flags_ext & IEEE80211_FEXT_REGCLASS);  // no 802.11d: the country stays
  EXPECT_EQ(ic->ic_multi_domain_enabled, 0);
  EXPECT_EQ(ic->ic_opmode, IEEE80211_OPMODE_STATION);
}

}  // namespace
