// Attach of the driver core: the device object, key cache, regulatory set-up, channel table, rate
// sets, the capabilities the chip reports, and the unwinding of every failure.
#include <platform/faults.h>

#include <algorithm>
#include <cstring>

#include "chip_caps.h"
#include "core_fixture.h"

namespace {

using kyrfake::FakeHal;
using kyrfake::HalCall;
using kyrfake::K;

// Adds two readers to the shared fixture: one decodes the reserved-key bitmap that attach leaves
// in `sc->keymap`, the other digs the channel-list request out of the recorded hardware-layer
// calls. The tests use them after `Attach()` has filled in both.
struct AttachTest : CoreTest {
  // The map holds one bit per key entry, lowest bit first: entry 35 is byte 4 (35 / 8), bit 3 (35
  // % 8).
  bool KeyReserved(ULONG i) const { return (sc->keymap[i / 8] >> (i % 8)) & 1; }
  // Returns the first recorded call whose text starts with the function's name. The static empty
  // string gives the returned reference something to bind to when there is no such call, so a
  // `find` on it yields npos and the caller's check fails normally.
  const std::string& ChannelListCall() {
    static const std::string none;
    for (const std::string& c : kyrfake::Calls())
      if (c.rfind("kyr_hal_build_channel_list", 0) == 0) return c;
    return none;
  }
};

// Runs allocation, configuration and attach step by step, so that the fake device object can be
// left out or carry a different ABI word. Only the expected word may leave `sc->hal` set.
TEST_F(AttachTest, AbiWordAndMissingObject) {
  struct Case {
    const char* name;
    bool object;
    ULONG abi;
    NTSTATUS status;
  };
  // The core's own failure code (0x3FFFFFFF) is not an error status, so the answer is
  // STATUS_UNSUCCESSFUL: an initialise that failed must not look like a success to NDIS.
  const Case cases[] = {{"expected word", true, 0x05071100, STATUS_SUCCESS},
                        {"other word", true, 0x05071000, STATUS_UNSUCCESSFUL},
                        {"no object", false, 0, STATUS_UNSUCCESSFUL}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    hal->ah()->ah_abi = c.abi;
    if (!c.object) FakeHal::InstallFailure(HAL_EIO);
    NTSTATUS st = 0;
    Passive([&] {
      kyr_hw_alloc(adapter->handle(), &sc, nullptr, reinterpret_cast<STA_CONTEXT*>(sta.get()));
      sta->Core = sc;
      kyr_hw_set_config(&cfg);
      // Installing the fake object would undo the failure arranged above, so it is skipped for the
      // missing-object case and done just before the attach for the others.
      if (c.object) FakeHal::Install(hal.get());
      st = kyr_hw_attach(sc);
    });
    EXPECT_EQ(st, c.status);
    const bool ok = c.status == STATUS_SUCCESS;
    EXPECT_EQ(sc->hal, ok ? hal->ah() : nullptr);
    // With no object there is nothing to detach, so the flag must stay false there too; only the
    // wrong ABI word expects true.
    EXPECT_EQ(hal->detached, c.object && !ok) << "a refused object is detached again";
    ASSERT_EQ(adapter->error_log().size(), ok ? 0u : 1u);
    if (!ok) {
      EXPECT_EQ(adapter->error_log()[0].code, 0xC000138Bu);
      EXPECT_EQ(kyrfake::Calls().back(), "kyrusb_detach");
    }
  }
}

// The sizes lie below, at and above the limit. For 40 the core resets entries 0 to 39 and for 200
// it resets 0 to 127, one call per entry in use. The reservation does not depend on the size: even
// with 40 entries the map is checked up to 127, with 0-3, 32-35, 64-67 and 96-99 set.
TEST_F(AttachTest, KeyCacheIsCutTo128WithFourEntriesOfEach32Reserved) {
  for (USHORT size : {40, 128, 200}) {
    SCOPED_TRACE(size);
    Fresh();
    hal->SetKeyCacheSize(size);
    ASSERT_EQ(Attach(), STATUS_SUCCESS);
    const ULONG used = size > 128 ? 128 : size;
    EXPECT_EQ(sc->keymax, used);
    const auto resets = hal->All("ResetKeyCacheEntry");
    ASSERT_EQ(resets.size(), used);
    EXPECT_EQ(resets.back()->args[0], used - 1);
    for (ULONG i = 0; i < 128; i++) EXPECT_EQ(KeyReserved(i), (i % 32) < 4) << "entry " << i;
  }
}

// Follows the configured country and domain into the global country code and into the arguments of
// the channel-list call. A country number comes out only when the EEPROM holds 0 and the string is
// known; a configured domain reaches the chip through `SetRegulatoryDomain`, which must not be
// called otherwise.
TEST_F(AttachTest, RegulatoryDomainAndCountryCode) {
  struct Case {
    const char* name;
    ULONG regdmn;
    const char* ccode;
    USHORT eeprom;
    USHORT country;
    bool set_domain;
  };
  const Case cases[] = {
      {"EEPROM 0 takes the configured country", 0, "US", 0, 840, false},
      {"EEPROM value wins over the configured country", 0, "US", 0x10, 0, false},
      {"unknown country", 0, "XX", 0, 0, false},
      {"no country configured", 0, "", 0, 0, false},
      {"configured domain goes to the chip", 0x30, "", 0x10, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    cfg.regdmn = c.regdmn;
    std::memset(cfg.ccode, 0, sizeof cfg.ccode);
    // At most size - 1 bytes are copied over the zeroed array, so the code stays terminated
    // whatever the length of the string.
    std::memcpy(cfg.ccode, c.ccode, std::min(std::strlen(c.ccode), sizeof cfg.ccode - 1));
    hal->SetEepromRegDomain(c.eeprom);
    ASSERT_EQ(Attach(), STATUS_SUCCESS);
    EXPECT_EQ(kyr_countrycode, c.country);
    // The comma ends the number, so an expected 0 cannot match a longer value that merely starts
    // with 0.
    EXPECT_NE(ChannelListCall().find("cc=" + std::to_string(c.country) + ","), std::string::npos) << ChannelListCall();
    EXPECT_NE(ChannelListCall().find("ext=1"), std::string::npos) << "extended-channel mode from the configuration";
    const HalCall* set = hal->Last("SetRegulatoryDomain");
    EXPECT_EQ(set != nullptr, c.set_domain);
    if (set) {
      EXPECT_EQ(set->args[0], c.regdmn);
    }
  }
}

TEST_F(AttachTest, ChannelTableFromTheHardwareList) {
  // Each row gives frequency, flags, private flags, regulatory power, maximum power and minimum
  // power. In the first row 0x0E & 0x0A leaves 0x0A, 88 / 4 gives 22 and -14 / 4 gives -3, where
  // rounding down would give -4. In the second, 61 / 4 gives 15.
  hal->reg.channels = {{2412, 0xA0, 0x0E, 20, 88, -14}, {2417, 0xC0, 0x02, 18, 61, -3}, {5180, 0x140, 0, 17, 40, 2}};
  ASSERT_EQ(Attach(), STATUS_SUCCESS);
  ASSERT_EQ(ic->ic_nchans, 3);
  const ieee80211_channel& c0 = ic->ic_channels[0];
  EXPECT_EQ(c0.chan_freq, 2412);
  EXPECT_EQ(c0.chan_flags, 0xA0u);
  EXPECT_EQ(c0.chan_flagext, 0x0A) << "private flags AND 0x0A";
  EXPECT_EQ(c0.chan_ieee, 1);
  EXPECT_EQ(c0.chan_maxregpower, 20);
  EXPECT_EQ(c0.chan_maxpower, 22) << "half-dB power divided by 4";
  EXPECT_EQ(c0.chan_minpower, -3) << "truncated toward zero";
  EXPECT_EQ(ic->ic_channels[1].chan_maxpower, 15);
  EXPECT_EQ(ic->ic_channels[2].chan_ieee, 36);
  EXPECT_EQ(ic->ic_curchan, &ic->ic_channels[0]);

  // A channel list the hardware layer cannot build fails the attach with that status.
  Fresh();
  hal->reg.build_ok = false;
  EXPECT_EQ(Attach(), STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(hal->detached);
}

// The mask is the AND of `wModeSelect` and `NetBand`, less the modes whose base mode is missing.
// In the last row neither 0x1 nor 0x8 survives the AND: 0x18200 goes with 11a and 0x800 with 11g,
// which leaves 0x4.
TEST_F(AttachTest, ModeMaskAskedOfTheChannelList) {
  struct Case {
    ULONG wmode, netband, asked;
  };
  const Case cases[] = {
      {0x1FE6F, 0x1FE6F, 0x1FE6F},
      {0x1FE6E, 0x1FE6F, 0x6C2C},   // no 11a: every 5 GHz mode goes
      {0x1FE67, 0x1FE6F, 0x19647},  // no 11g: every mode derived from it goes
      {0x1FE6F, 0x0000C, 0x0000C},  // NetBand 11b and 11g
      {0x1FE6F, 0x18A04, 0x00004},  // NetBand without 11a and 11g keeps neither their HT nor turbo modes
  };
  // No attach is needed: the mask comes from the configuration alone, and `kyr_hw_set_config` must
  // run again after each change for the core to see it.
  for (const Case& c : cases) {
    cfg.wModeSelect = c.wmode;
    cfg.NetBand = c.netband;
    kyr_hw_set_config(&cfg);
    EXPECT_EQ(kyr_channel_modes(), c.asked) << std::hex << c.wmode << " " << c.netband;
  }
}

TEST_F(AttachTest, RateTablesForEveryModeButFh) {
  // 11a with 33 rows (XR rows among them): the set keeps at most 30 rows and no XR rate.
  std::vector<kyrfake::RateRow> rows;
  // Rows 10, 21 and 32 are XR. The cut to 30 rows drops row 32, and removing the two XR rows left
  // gives 28. The rate value is 12 + i, so the XR rows carry 22, 33 and 44, the only multiples of
  // 11; the remainder check below relies on that to spot an XR rate in the set.
  for (int i = 0; i < 33; i++)
    rows.push_back({(UCHAR)(i % 11 == 10 ? KYR_PHY_XR : KYR_PHY_OFDM), 6000, (UCHAR)(i % 32), 0, (UCHAR)(12 + i), 0});
  hal->SetRateTable(0x1, kyrfake::MakeRateTable(rows));
  hal->SetRateTable(0x1000, kyrfake::MakeRateTable({{KYR_PHY_OFDM, 6000, 0x0b, 0, 12, 0}, {KYR_PHY_XR, 250, 0x03, 0, 1, 0}}));
  kyr_rate_table half = kyrfake::RateTable11a();
  hal->SetRateTable(0x200, half);
  ASSERT_EQ(Attach(), STATUS_SUCCESS);

  // Mode numbers follow the order of these requests with 4 skipped, which is why the sixth one,
  // 0x1000, fills the sets at index 7.
  std::vector<std::uint64_t> asked;
  for (const auto* c : hal->All("GetRateTable")) asked.push_back(c->args[0]);
  const std::vector<std::uint64_t> expect = {0x1,    0x4,    0x8,    0x2,  0x20,  0x1000, 0x800,
                                             0x8000, 0x10000, 0x2000, 0x4000, 0x200, 0x400};
  // Guards the iterator arithmetic below, which would run past the end of a shorter list. Only the
  // first 13 requests are compared, so later ones are allowed.
  ASSERT_GE(asked.size(), expect.size());
  EXPECT_EQ(std::vector<std::uint64_t>(asked.begin(), asked.begin() + expect.size()), expect) << "never mode 4";
  EXPECT_EQ(sc->rates[4], nullptr);
  EXPECT_EQ(ic->ic_sup_rates[1].rs_nrates, 28) << "30 rows, two of them XR";
  for (int i = 0; i < ic->ic_sup_rates[1].rs_nrates; i++) EXPECT_NE(ic->ic_sup_rates[1].rs_rates[i] % 11, 0);
  EXPECT_EQ(ic->ic_sup_rates[2].rs_nrates, 4);
  EXPECT_EQ(ic->ic_sup_rates[3].rs_nrates, 12);
  EXPECT_EQ(ic->ic_sup_rates[7].rs_nrates, 1);
  EXPECT_EQ(ic->ic_ht_rates[7].rs_nrates, 1) << "XR rows make the HT set of an HT mode";
  EXPECT_EQ(ic->ic_ht_rates[7].rs_rates[0], 1);
  EXPECT_EQ(ic->ic_half_rates.rs_nrates, 8);
  EXPECT_EQ(ic->ic_quarter_rates.rs_nrates, 0);
  EXPECT_EQ(sc->curmode, 1u);
}

// What each chip's capabilities make of the adapter record and the radio record.
struct ChipAttach : CoreTest, ::testing::WithParamInterface<USHORT> {
  void SetUp() override {
    CoreTest::SetUp();
    // The chip's own fake replaces the default one after the base set-up and before any test body
    // attaches.
    MakeHal(GetParam());
  }
};

// The capability and state words are compared whole, so a bit that attach newly sets or loses
// fails here even if no other test names it. The 0x3301 chip alone adds the two TKIP MIC bits and
// the split-MIC state.
TEST_P(ChipAttach, StateBitsAndCapabilityWordFollowTheChip) {
  ASSERT_EQ(Attach(), STATUS_SUCCESS);
  const bool kv3301 = GetParam() == 0x3301;
  // Ciphers WEP, AES-CCM and TKIP on every chip; TKIP MIC (with WME) only where 1/127 and 22 answer.
  ULONG caps = 0x2181C500u | 0x1 | 0x8 | 0x2 | 0x2000 | 0x80000000u;
  if (kv3301) caps |= 0x20000 | 0x10000000;
  EXPECT_EQ(ic->ic_caps, caps);
  ULONG state = KYR_ST_INVALID | KYR_ST_CAP9 | KYR_ST_BSSIDMASK | KYR_ST_CLEAR_KEY | KYR_ST_HW_RADIO | KYR_ST_SW_RADIO;
  if (kv3301) state |= KYR_ST_SPLITMIC;
  EXPECT_EQ(sc->state, state);
  EXPECT_EQ(sc->state2, 0u);
  EXPECT_EQ(ic->ic_vendor_features, kv3301 ? 0x24 : 0x00);
  EXPECT_EQ(ic->ic_htcap, 0);
  EXPECT_EQ(ic->ic_flags, (ULONG)IEEE80211_F_DATAPAD);
  EXPECT_EQ(ic->ic_bcn_chan_check, 2u);
  EXPECT_EQ(sc->bssidmask[0], 0xF1) << "mask bits 1-3 of the first byte cleared";
  // The recorded argument packs the six mask bytes with the first one highest, so 0xF1 stands at
  // the front.
  EXPECT_EQ(hal->Last("SetBssIdMask")->args[0], 0xF1FFFFFFFFFFull);
  EXPECT_EQ(std::memcmp(ic->ic_myaddr, hal->mac, 6), 0);
  EXPECT_EQ(hal->Last("SetCapability")->Text(), "SetCapability(5,1,0)") << "diversity off";
  EXPECT_EQ(hal->Count("SetCapability"), 1) << "no capability 19, 25 or 20 to switch on";
  EXPECT_EQ(sc->ffdepth, 2u);
  EXPECT_EQ(sc->cachelsz, 32);
  EXPECT_TRUE(K().pktlog_ready);
}

INSTANTIATE_TEST_SUITE_P(Chips, ChipAttach, ::testing::Values(0x3301, 0x3302, 0x3303),
                         [](const auto& info) { return std::string(ChipName(info.param)); });

// Turns on optional answers that the chip tests leave off, then checks the bit, value or
// allocation each one produces. Capability 1/127 answers yes and 22 no, so the plain TKIP MIC bit
// is set and the WME one is not.
TEST_F(AttachTest, EveryOptionalCapabilityTheCoreReads) {
  for (ULONG t : {4u, 5u, 16u, 19u, 20u, 25u, 30u, 31u, 37u}) hal->SetCap(t, HAL_OK);
  hal->SetCapSub(1, 127, HAL_OK);
  hal->SetCap(22, HAL_ENOTSUPP);
  // The third argument is the value returned with the status; 3 and 5 come back below as the
  // transmit and receive chain masks.
  hal->SetCap(33, HAL_OK, 3);
  hal->SetCap(34, HAL_OK, 5);
  hal->reg.country_modes = 0x2C;
  cfg.rxAggrEnable = 0;
  cfg.txCoalescingEnable = 2;
  ASSERT_EQ(Attach(), STATUS_SUCCESS);
  EXPECT_TRUE(sc->state & KYR_ST_CAP4);
  EXPECT_EQ(sc->state & (KYR_ST_DIVERSITY_SUP | KYR_ST_DIVERSITY), KYR_ST_DIVERSITY_SUP | KYR_ST_DIVERSITY);
  EXPECT_TRUE(sc->state & KYR_ST_CAP16);
  EXPECT_TRUE(sc->state & KYR_ST_CAP19);
  EXPECT_TRUE(sc->state & KYR_ST_CAP20);
  EXPECT_TRUE(sc->state & KYR_ST_RFKILL);
  EXPECT_TRUE(sc->state & KYR_ST_TX_AGGR);
  EXPECT_FALSE(sc->state & KYR_ST_RX_AGGR) << "rxAggrEnable 0";
  EXPECT_TRUE(sc->state2 & KYR_ST2_WOW);
  EXPECT_NE(sc->wow, nullptr);
  EXPECT_TRUE(ic->ic_caps & IEEE80211_C_HT);
  EXPECT_TRUE(ic->ic_caps & IEEE80211_C_TKIPMIC);
  EXPECT_FALSE(ic->ic_caps & IEEE80211_C_WME_TKIPMIC);
  EXPECT_EQ(ic->ic_htcap, 0x104E);
  EXPECT_EQ(ic->ic_htextcap, 6);
  EXPECT_EQ(ic->ic_maxampdu, 3);
  EXPECT_EQ(ic->ic_htflags, 1) << "HT capability information has 0x40";
  EXPECT_TRUE(ic->ic_flags_ext & 0x20000);
  EXPECT_EQ(ic->ic_aggr_limit, 65535u);
  EXPECT_EQ(ic->ic_aggr_subframes, 32u);
  EXPECT_EQ(ic->ic_tx_chainmask, 3);
  EXPECT_EQ(ic->ic_rx_chainmask, 5);
  EXPECT_EQ(ic->ic_vendor_features & 0x01, 0x01) << "the country allows a turbo mode";
  EXPECT_EQ(sc->coalesce, 4u) << "mode 2 in bits 1-2";
  EXPECT_EQ(sc->rfkilltimer.period, 2000u);
  EXPECT_TRUE(OS_TIMER_IS_INIT(&sc->rfkilltimer));
  Strings sets;
  for (const auto* c : hal->All("SetCapability")) sets.push_back(c->Text());
  // The list is exact and in order: 19 (0x13), then diversity (5) written as 1, then 25 (0x19).
  // Capability 20 sets its state bit without a write.
  EXPECT_EQ(sets, (Strings{"SetCapability(0x13,1,1)", "SetCapability(5,1,1)", "SetCapability(0x19,1,1)"}));
}

// Each hardware cipher on its own, with the TKIP MIC questions asked only when TKIP is there.
TEST_F(AttachTest, EachHardwareCipherSetsItsCapabilityBit) {
  struct Case {
    ULONG keytype;
    ULONG bit;
  };
  const Case cases[] = {{0, 0x1}, {1, 0x4}, {2, 0x8}, {3, 0x20}, {4, 0x2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keytype);
    Fresh();
    // Exactly one key type answers yes in each case; type 5 is refused throughout, and the
    // clear-key state is expected off throughout.
    for (ULONG k = 0; k <= 5; k++) hal->SetCapSub(1, k, k == c.keytype ? HAL_OK : HAL_ENOTSUPP);
    hal->SetCapSub(1, 127, HAL_OK);  // TKIP MIC: counted only with TKIP
    hal->SetCap(3, HAL_OK);          // split keys: likewise
    ASSERT_EQ(Attach(), STATUS_SUCCESS);
    const bool tkip = c.keytype == 4;
    ULONG caps = 0x2181C500u | c.bit | 0x2000 | 0x80000000u;
    // The MIC answer adds 0x20000 only beside TKIP. As 22 answers no, the same case also loses
    // WME, while the other ciphers keep it even though 1/127 answers yes for them too.
    if (tkip) caps = (caps | 0x20000) & ~(ULONG)IEEE80211_C_WME;  // capability 22 answers no on this chip
    EXPECT_EQ(ic->ic_caps, caps);
    EXPECT_EQ((sc->state & KYR_ST_SPLITMIC) != 0, tkip);
    EXPECT_FALSE(sc->state & KYR_ST_CLEAR_KEY);
  }
}

// Each mask is chosen by itself: configured 2/0 against a chip reporting 3/5 gives 2/5. Zero means
// not configured, and when the chip refuses the capability its value is ignored and the mask stays
// 0.
TEST_F(AttachTest, ChainMasksPreferTheConfigurationOverTheChip) {
  struct Case {
    UCHAR cfg_tx, cfg_rx;
    HAL_STATUS cap_status;
    UCHAR tx, rx;
  };
  const Case cases[] = {{0, 0, HAL_OK, 3, 5}, {2, 0, HAL_OK, 2, 5}, {6, 7, HAL_OK, 6, 7}, {0, 0, HAL_ENOTSUPP, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.cfg_tx) << "/" << int(c.cfg_rx) << " " << c.cap_status);
    Fresh();
    cfg.txChainMask = c.cfg_tx;
    cfg.rxChainMask = c.cfg_rx;
    cfg.rxChainDetectRef = 9;
    hal->SetCap(33, c.cap_status, 3);
    hal->SetCap(34, c.cap_status, 5);
    ASSERT_EQ(Attach(), STATUS_SUCCESS);
    EXPECT_EQ(ic->ic_tx_chainmask, c.tx);
    EXPECT_EQ(ic->ic_rx_chainmask, c.rx);
    EXPECT_EQ(std::vector<int>(sc->rxchaindetect, sc->rxchaindetect + 5), (std::vector<int>{9, 35, 35, 30, 30}));
  }
}

// Each failing step (and allocation) unwinds what attach made, leaks nothing and is logged.
TEST_F(AttachTest, EveryFailureUnwindsWithoutLeakAndIsLogged) {
  struct Case {
    const char* name;
    std::function<void(AttachTest&)> arrange;
    const char* fault;  // pool.alloc rule, or nullptr
    NTSTATUS status;
  };
  // The adapter record takes the first three KyrH blocks, so the fourth is the channel table and
  // the fifth the wake-on-wireless record, which is allocated only when capability 37 answers. An
  // allocation added earlier in attach shifts these numbers. The width manager's 0x3FFFFF66 is not
  // an NTSTATUS error, so it too must come back as STATUS_UNSUCCESSFUL.
  const Case cases[] = {
      {"channel table allocation", [](AttachTest&) {}, "pool.alloc key=KyrH nth=4",
       STATUS_INSUFFICIENT_RESOURCES},
      {"channel list", [](AttachTest& t) { t.hal->reg.build_ok = false; }, nullptr, STATUS_INVALID_PARAMETER},
      {"rate control", [](AttachTest&) { K().rate_attach_fails = true; }, nullptr, STATUS_UNSUCCESSFUL},
      {"channel-width manager", [](AttachTest&) { K().cwm_attach = (NTSTATUS)0x3FFFFF66; }, nullptr,
       STATUS_UNSUCCESSFUL},
      {"wake-on-wireless record", [](AttachTest& t) { t.hal->SetCap(37, HAL_OK); }, "pool.alloc key=KyrH nth=5",
       STATUS_UNSUCCESSFUL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    c.arrange(*this);
    // Marked after the fixture is rebuilt and arranged, so that only blocks made from here on
    // count as leaks.
    plat::mem::MarkBaseline();
    std::unique_ptr<plat::faults::ScopedRule> rule;
    if (c.fault) rule = std::make_unique<plat::faults::ScopedRule>(*plat::faults::Parse(c.fault));
    EXPECT_EQ(Attach(), c.status);
    if (rule) {
      // Proves that the planned allocation was reached; without it a case could fail for some
      // other reason unnoticed.
      EXPECT_EQ(rule->fired(), 1u);
    }
    EXPECT_TRUE(hal->detached);
    EXPECT_EQ(sc->hal, nullptr);
    EXPECT_EQ(K().rate_live, 0);
    EXPECT_EQ(K().cwm_live, 0);
    ASSERT_EQ(adapter->error_log().size(), 1u);
    EXPECT_EQ(adapter->error_log()[0].code, 0xC000138Bu);
    // A failed attach undoes its own work but leaves the record to the caller, so it has to be
    // freed before the leak check.
    Passive([&] { kyr_hw_free(sc); });
    sc = nullptr;
    EXPECT_TRUE(plat::mem::LiveSinceBaseline().empty());
  }
  // The record itself: each of its three blocks failing leaves nothing behind.
  for (int nth = 1; nth <= 3; nth++) {
    SCOPED_TRACE(nth);
    Fresh();
    plat::mem::MarkBaseline();
    plat::faults::ScopedRule rule(*plat::faults::Parse("pool.alloc key=KyrH nth=" + std::to_string(nth)));
    // These failures lie inside `kyr_hw_alloc`, so it is called alone. It must hand back a null
    // record, which leaves the caller nothing to free.
    Passive([&] {
      EXPECT_EQ(kyr_hw_alloc(adapter->handle(), &sc, nullptr, nullptr), STATUS_INSUFFICIENT_RESOURCES);
    });
    EXPECT_EQ(sc, nullptr);
    EXPECT_TRUE(plat::mem::LiveSinceBaseline().empty());
  }
}

}  // namespace
