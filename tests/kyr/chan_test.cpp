// Country changes, the current mode's rate maps, channel changes, transmit power, slot time,
// scans and the calibration timer on the virtual clock.
#include <cstring>

#include "core_fixture.h"
#include "kyr_hal/kyr_hal_api.h"
#include "kyr_hal/kyr_hal_params.h"

namespace {

using kyrfake::K;

// Base for the channel tests. Run brings the device up in a given state and then empties both
// records, the chip's calls and the journal of faked driver functions, so a test sees just what it
// caused itself.
struct ChanTest : CoreTest {
  void Run(LONG state) {
    Bring();
    CreateVap(IEEE80211_OPMODE_STATION);
    NewState(state);
    hal->ClearCalls();
    kyrfake::Calls().clear();
  }
  // The lookup may find nothing, so the tests that dereference the result check it for null first.
  ieee80211_channel* Chan(USHORT mhz, ULONG flags) { return ieee80211_find_channel(ic, mhz, flags); }
};

TEST_F(ChanTest, CountryKeepsChannelsItLacksMarkedNotAllowed) {
  hal->reg.channels = {{2412, 0xA0, 0, 20, 60, 0}, {2462, 0xA0, 0, 20, 60, 0}, {2472, 0xA0, 0, 20, 60, 0}};
  // The country's list lacks 2472 and adds the 0x200 bit to 2412. The first must end up marked but
  // still present, the second must be recognised as the channel already in the table and updated
  // in place.
  hal->reg.country_channels = {{2412, 0xA0 | 0x200, 0x02, 17, 40, 4}, {2462, 0xA0, 0x08, 18, 44, 8}};
  Bring();
  ASSERT_EQ(ic->ic_nchans, 3);
  kyrfake::Calls().clear();
  Passive([&] { EXPECT_EQ(kyr_set_country(ic, "DE "), STATUS_SUCCESS); });
  EXPECT_EQ(Journal({"kyr_hal_build_channel_list"}),
            (Strings{"kyr_hal_build_channel_list(max=255,cc=276,modes=0x1fe6f,outdoor=1,ext=1)"}));
  ASSERT_EQ(ic->ic_nchans, 3) << "nothing removed";
  EXPECT_EQ(ic->ic_channels[0].chan_flags, 0x2A0u) << "the passive bit does not tell channels apart";
  EXPECT_EQ(ic->ic_channels[0].chan_flagext, 0x02);
  EXPECT_EQ(ic->ic_channels[0].chan_maxpower, 10);
  EXPECT_EQ(ic->ic_channels[1].chan_flagext, 0x08);
  EXPECT_EQ(ic->ic_channels[2].chan_flagext, IEEE80211_CHAN_DISALLOWED) << "channel 13 is not allowed in the country";
  EXPECT_EQ(kyr_countrycode, 276);

  // No country (or one the tables lack): the table is built again from the list.
  Passive([&] { EXPECT_EQ(kyr_set_country(ic, "XX"), STATUS_SUCCESS); });
  // Rebuilding from the general list removes what the country change left behind: the disallowed
  // mark on the third channel and the 0x200 bit on the first.
  EXPECT_EQ(ic->ic_channels[2].chan_flagext, 0);
  EXPECT_EQ(ic->ic_channels[0].chan_flags, 0xA0u);
  kyrfake::Calls().clear();
  Passive([&] { EXPECT_EQ(kyr_set_country(ic, nullptr), STATUS_SUCCESS); });
  EXPECT_EQ(Journal({"kyr_hal_build_channel_list", "ieee80211_update_mode_caps"}),
            (Strings{"kyr_hal_build_channel_list(max=255,cc=0,modes=0x1fe6f,outdoor=0,ext=1)",
                     "ieee80211_update_mode_caps"}));

  // The build is made to fail, so the error must come back to the caller before the existing table
  // has been altered.
  hal->reg.build_ok = false;
  Passive([&] { EXPECT_EQ(kyr_set_country(ic, "US"), STATUS_INVALID_PARAMETER); });
  EXPECT_EQ(ic->ic_nchans, 3) << "a failed build leaves the table";
}

TEST_F(ChanTest, CountryInfoLetters) {
  // The result is the two letters followed by "I". Country code 0 gives an empty string even
  // though letters are present, so the code decides and not the letters.
  struct Case {
    USHORT cc;
    const char* letters;
    const char* expect;
  };
  const Case cases[] = {{840, "US", "USI"}, {0, "US", ""}, {276, "DE", "DEI"}};
  Bring();
  for (const Case& c : cases) {
    hal->reg.info_country = c.cc;
    // Three bytes are cleared and two copied, which keeps the letters zero-terminated and free of
    // the previous row's text.
    std::memset(hal->reg.info_letters, 0, 3);
    std::memcpy(hal->reg.info_letters, c.letters, 2);
    ieee80211_regdomain_info info{};
    kyr_get_country_info(ic, &info);
    // The three characters of "USI" can fill the field with no terminator, so the length is
    // bounded at 3.
    EXPECT_EQ(std::string(info.country, strnlen(info.country, 3)), c.expect);
    EXPECT_EQ((USHORT)info.regdomain, c.cc);
  }
}

TEST_F(ChanTest, CurrentModeMapsRateCodesAndLedTimes) {
  Bring();
  kyr_setcurmode(sc, 3);
  EXPECT_EQ(sc->curmode, 3u);
  EXPECT_EQ(sc->protrix, 1) << "11g protects at the second rate";
  // rixmap turns a hardware rate code into an index in the mode's rate table, and 0xFF means the
  // mode has no such rate. Code 0x0c is the twelfth entry, index 11.
  EXPECT_EQ(sc->rixmap[0x1b], 0);
  EXPECT_EQ(sc->rixmap[0x0c], 11);
  EXPECT_EQ(sc->rixmap[0x1f], 0xFF);
  // Rates are in units of 500 kb/s, so 22 is 11 Mb/s and 108 is 54 Mb/s. Codes 0x18 and 0x1c
  // differ in one bit and share a rate, so both need an entry. The LED times shrink as the rate
  // grows, and a code without a rate gets the slow 500/130 blink.
  struct Case {
    UCHAR code, rate;
    USHORT on, off;
  };
  const Case cases[] = {{0x1b, 2, 400, 100}, {0x1e, 4, 267, 66}, {0x1c, 22, 100, 25}, {0x18, 22, 100, 25}, {0x0c, 108, 40, 10},
                        {0x0b, 12, 160, 40}, {0x1f, 0, 500, 130}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(sc->hwmap[c.code].ieeerate, c.rate);
    EXPECT_EQ(sc->hwmap[c.code].ledon, c.on);
    EXPECT_EQ(sc->hwmap[c.code].ledoff, c.off);
  }
  // Modes 13 and 3 share one rate table, so the pointers are equal and not just the contents.
  EXPECT_EQ(sc->rates[13], sc->rates[3]);
  kyr_setcurmode(sc, 2);
  EXPECT_EQ(sc->protrix, 0);
  // Code 0x0c had index 11 in mode 3. Changing the mode must reset the whole map, or this stale
  // index would point into the wrong table.
  EXPECT_EQ(sc->rixmap[0x0c], 0xFF);
}

// The hardware channel flags of each wireless mode, with half rate before quarter rate.
TEST_F(ChanTest, ChannelFlagsOfEachModeAndTheNarrowRates) {
  // Recognised combinations pass through unchanged, and 0x880, which matches no mode, gives 0.
  // With both width bits set, 0xC000, only 0x4000 survives because half rate is tested first.
  struct Case {
    ULONG chan_flags;
    ULONG hal_flags;
  };
  const Case cases[] = {
      {0xA0, 0xA0},           {0xC0, 0xC0},           {0x140, 0x140},         {0x150, 0x150},
      {0xD0, 0xD0},           {0x10100, 0x10100},     {0x10080, 0x10080},     {0x20100, 0x20100},
      {0x40100, 0x40100},     {0x20080, 0x20080},     {0x40080, 0x40080},     {0x880, 0},
      {0xC0 | 0x4000, 0xC0 | 0x4000}, {0xC0 | 0x8000, 0xC0 | 0x8000}, {0xC0 | 0xC000, 0xC0 | 0x4000},
  };
  for (const Case& c : cases) {
    ieee80211_channel ch{};
    // The frequency is the same in each row, even for 5 GHz flags, so differences in the result
    // come from the flags alone.
    ch.chan_freq = 2412;
    ch.chan_flags = c.chan_flags;
    EXPECT_EQ(kyr_chan2flags(&ch), c.hal_flags) << std::hex << c.chan_flags;
  }
}

TEST_F(ChanTest, ChannelSetResetsTheChipOnlyForAnotherChannel) {
  Run(IEEE80211_STATE_SCAN);
  sc->imask = 0xC0000071;
  Passive([&] { EXPECT_EQ(kyr_chan_set(sc, ic->ic_curchan), STATUS_SUCCESS); });
  EXPECT_TRUE(hal->calls().empty()) << "same channel, no forced reset: no chip access";

  ieee80211_channel* ch6 = Chan(2437, 0xC0);
  ASSERT_NE(ch6, nullptr);
  Passive([&] { EXPECT_EQ(kyr_chan_set(sc, ch6), STATUS_SUCCESS); });
  // The order matters: interrupts go off first, transmit and receive are stopped before the chip
  // is reset, and the mask returns only once reception runs again. In the reset call, 0x985 is
  // 2437, the new channel.
  EXPECT_EQ(Journal({"hal.SetInterrupts", "kyr_draintxq", "kyr_stoprecv", "hal.NotifyChannelSet", "hal.Reset",
                     "kyr_startrecv"}),
            (Strings{"hal.SetInterrupts(0)", "kyr_draintxq", "kyr_stoprecv", "hal.NotifyChannelSet(0,0)",
                     "hal.Reset(1,0x985,0xc0,0,0,0,0,1)", "kyr_startrecv", "hal.SetInterrupts(0xc0000071)"}));
  EXPECT_EQ(sc->curchan.channel, 2437);
  EXPECT_EQ(sc->curmode, 3u);

  // A chip that refuses the channel: interrupts and reception stay off, the old channel stays.
  hal->reset_results.push_back({0, 3});
  Passive([&] { EXPECT_EQ(kyr_chan_set(sc, Chan(2412, 0xC0)), STATUS_UNSUCCESSFUL); });
  EXPECT_EQ(hal->imask, 0u);
  EXPECT_EQ(sc->curchan.channel, 2437);
  // The journal read after the change to 2437 already contained a kyr_startrecv, so this check
  // depends on that read having taken its entries out.
  EXPECT_TRUE(Journal({"kyr_startrecv"}).empty());
  // A receive start that fails after the reset.
  K().startrecv = STATUS_UNSUCCESSFUL;
  Passive([&] { EXPECT_EQ(kyr_chan_set(sc, Chan(2412, 0xC0)), STATUS_UNSUCCESSFUL); });
  // The reset itself succeeded this time, so the current channel has already moved to 2412
  // although the caller gets an error. Failure therefore doesn't imply that the old channel is
  // still set.
  EXPECT_EQ(sc->curchan.channel, 2412);
}

// Failed channel changes ask the hang check for the OS's reset by their count: the link's own
// channel is tried once more at once and reported when that fails too; off the link a run of
// three failures is reported (not the second, and once, not again at the fourth), and a change
// that works ends the run.
TEST_F(ChanTest, FailedChannelChangesAskForTheResetByTheirCount) {
  Run(IEEE80211_STATE_RUN);
  ieee80211_channel* home = Chan(2437, 0xC0);
  ieee80211_channel* away[2] = {Chan(2412, 0xC0), Chan(2462, 0xC0)};
  ASSERT_TRUE(home != nullptr && away[0] != nullptr && away[1] != nullptr);
  // This assignment makes 2437 the link's own channel. Changes to it get the immediate second
  // attempt, those to the other two don't.
  ic->ic_bsschan = home;
  // Runs on through all the cases, so successive changes off the link alternate between 2412 and
  // 2462. The second failure in a run thus aims at the channel that was last set successfully, and
  // a reset is expected there too.
  int next_away = 0;
  struct Change {
    bool home;
    std::vector<HAL_BOOL> resets;  // the chip's answers to the resets it is asked for
    int resets_asked;
    int reported;
  };
  struct Case {
    const char* name;
    std::vector<Change> changes;
  };
  const Case cases[] = {
      {"the link's channel: the retry works", {{true, {FALSE, TRUE}, 2, 0}}},
      {"the link's channel: the retry fails too", {{true, {FALSE, FALSE}, 2, 1}}},
      {"three failures in a row off the link",
       {{false, {FALSE}, 1, 0}, {false, {FALSE}, 1, 0}, {false, {FALSE}, 1, 1}, {false, {FALSE}, 1, 0}}},
      {"a change that works ends the run",
       {{false, {FALSE}, 1, 0}, {false, {FALSE}, 1, 0}, {false, {TRUE}, 1, 0}, {false, {FALSE}, 1, 0},
        {false, {FALSE}, 1, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A good change first: no run carried over from the case before.
    ic->ic_curchan = away[next_away++ % 2];
    // Because this change succeeds, it sets the failure count back, and each case starts counting
    // at zero.
    Passive([&] { kyr_set_channel(ic); });
    ASSERT_EQ(sc->curchan.channel, ic->ic_curchan->chan_freq);
    for (std::size_t i = 0; i < c.changes.size(); i++) {
      SCOPED_TRACE(i);
      const Change& ch = c.changes[i];
      // One answer is queued for each reset the row expects. The link's channel takes two, the
      // first attempt and its retry.
      for (HAL_BOOL r : ch.resets) hal->reset_results.push_back({r, 3});
      ic->ic_curchan = ch.home ? home : away[next_away++ % 2];
      hal->ClearCalls();
      kyrfake::Calls().clear();
      Passive([&] { kyr_set_channel(ic); });
      EXPECT_EQ(hal->Count("Reset"), ch.resets_asked);
      EXPECT_EQ(static_cast<int>(Journal({"kyrusb_set_failed"}).size()), ch.reported);
      // An answer left over would mean that the driver asked for fewer resets than planned. The
      // clear that follows keeps such a leftover from being consumed by the next change.
      EXPECT_TRUE(hal->reset_results.empty());
      hal->reset_results.clear();
    }
  }
}

TEST_F(ChanTest, ChannelSetNotifiesHtFiveGigahertzAndReprogramsBeaconsOnTheBssChannel) {
  hal->reg.channels = {{2412, 0xC0, 0, 20, 60, 0}, {5180, 0x10140, 0, 17, 40, 2}};
  Run(IEEE80211_STATE_RUN);
  // The value 9 is passed on for the 5 GHz HT channel of the BSS; the checks look for it in the
  // first argument of NotifyChannelSet.
  ic->ic_chan_notify = 9;
  ic->ic_bsschan = Chan(5180, 0x10140);
  // Cleared beforehand so that finding it set afterwards can be put down to the channel change.
  sc->state &= ~KYR_ST_SYNC_BEACON;
  Passive([&] { EXPECT_EQ(kyr_chan_set(sc, ic->ic_bsschan), STATUS_SUCCESS); });
  EXPECT_EQ(hal->Last("NotifyChannelSet")->Text(), "NotifyChannelSet(9,0)");
  EXPECT_EQ(Journal({"kyr_beacon_config"}), (Strings{"kyr_beacon_config"}));
  EXPECT_TRUE(sc->state & KYR_ST_SYNC_BEACON) << "station mode waits for the next beacon";
  // While scanning nothing of the BSS is touched.
  sc->state |= KYR_ST_SCANNING;
  sc->state &= ~KYR_ST_SYNC_BEACON;
  // The hop to 2412 is needed because setting the current channel again does nothing. The last
  // notification then belongs to the BSS channel, which gave 9 before and gives 0 during a scan.
  Passive([&] { EXPECT_EQ(kyr_chan_set(sc, Chan(2412, 0xC0)), STATUS_SUCCESS); });
  Passive([&] { EXPECT_EQ(kyr_chan_set(sc, ic->ic_bsschan), STATUS_SUCCESS); });
  EXPECT_EQ(hal->Last("NotifyChannelSet")->Text(), "NotifyChannelSet(0,0)");
  EXPECT_TRUE(Journal({"kyr_beacon_config"}).empty());
}

TEST_F(ChanTest, ExtendTsfStepsBackOnePeriodWhenTheStampIsAhead) {
  Bring();
  // The stamp has 15 bits, so the rest comes from the TSF. For 0x30010 its low part is 0x0010,
  // below the stamp 0x7FF0: the stamp is from the period before, 0x8000 is subtracted, and 0x28000
  // + 0x7FF0 = 0x2FFF0. An equal stamp, as in the last row, isn't stepped back.
  struct Case {
    ULONGLONG tsf;
    ULONG stamp;
    ULONGLONG expect;
  };
  const Case cases[] = {{0x30010, 0x7FF0, 0x2FFF0}, {0x37FF0, 0x0010, 0x30010}, {0x30010, 0x0010, 0x30010}};
  for (const Case& c : cases) {
    hal->On(&kyr_hal_ops::GetTsf64, [t = c.tsf](kyr_hal*) -> ULONGLONG { return t; });
    EXPECT_EQ(kyr_extend_tsf(hal->ah(), c.stamp), c.expect) << std::hex << c.tsf << " " << c.stamp;
  }
}

TEST_F(ChanTest, TransmitPowerLimitAndTheBssNodesPower) {
  Run(IEEE80211_STATE_SCAN);
  // The fake chip reports 40 although 50 is requested. The driver must store the reported value:
  // if it kept 50, the second call would see a difference and program the chip again.
  hal->priv()->ah_caps.txPowerS16 = 40;
  hal->priv()->ah_caps.txPowerU16 = 17;
  ic->ic_txpowlimit = 50;
  Passive([&] { kyr_update_txpow(sc); });
  EXPECT_EQ(hal->Last("SetTxPowerLimit")->args[0], 50u);
  EXPECT_EQ(sc->curtxpow, 40);
  EXPECT_EQ(ic->ic_txpowlimit, 40) << "what the chip took";
  EXPECT_EQ(vap->iv_bss->ni_txpower, 17);
  hal->ClearCalls();
  Passive([&] { kyr_update_txpow(sc); });
  EXPECT_EQ(hal->Count("SetTxPowerLimit"), 0) << "unchanged limit";
  // The override differs from the stored 40, so the limit is written again. It takes effect
  // through kyr_hw_set_config, not by changing the local structure.
  cfg.overRideTxPower = 30;
  kyr_hw_set_config(&cfg);
  Passive([&] { kyr_update_txpow(sc); });
  EXPECT_EQ(hal->Last("SetTxPowerLimit")->args[0], 30u) << "the override wins";
}

TEST_F(ChanTest, SlotTimeAndDefaultAntenna) {
  Run(IEEE80211_STATE_RUN);
  Passive([&] { kyr_updateslot(ic, 1); });
  // 20 and 9 microseconds are the long and short slot times of 802.11, chosen by the short slot
  // flag.
  EXPECT_EQ(hal->Last("SetSlotTime")->args[0], 20u);
  ic->ic_flags |= IEEE80211_F_SHSLOT;
  Passive([&] { kyr_updateslot(ic, 1); });
  EXPECT_EQ(hal->Last("SetSlotTime")->args[0], 9u);
  hal->ClearCalls();
  Passive([&] { kyr_updateslot(ic, 0); });
  EXPECT_EQ(hal->Count("SetSlotTime"), 0);
  ic->ic_opmode = IEEE80211_OPMODE_AP;
  Passive([&] { kyr_updateslot(ic, 1); });
  EXPECT_EQ(hal->Count("SetSlotTime"), 0) << "an access point only marks the update";
  EXPECT_EQ(sc->updateslot, 1);

  // A nonzero count is planted so that its return to 0 is visible. The antenna is set twice to the
  // same value, and the counter may rise only for the first call, which really switches.
  sc->rxotherant = 5;
  const int before = sc->counters.ant_switches;
  sc->setdefantenna(sc, 1);
  sc->setdefantenna(sc, 1);
  EXPECT_EQ(sc->counters.ant_switches, before + 1);
  EXPECT_EQ(sc->defant, 1);
  EXPECT_EQ(sc->rxotherant, 0);
}

TEST_F(ChanTest, ScanStartAndEndSwitchFilterAndAssociationId) {
  Run(IEEE80211_STATE_RUN);
  // Set by hand so the test can see the scan start withdraw the pending beacon wait, which would
  // make no sense on other channels.
  sc->state |= KYR_ST_SYNC_BEACON;
  Passive([&] { kyr_scan_start(ic); });
  EXPECT_TRUE(sc->state & KYR_ST_SCANNING);
  EXPECT_FALSE(sc->state & KYR_ST_SYNC_BEACON);
  // During the scan the chip gets the broadcast BSSID and association id 0, so it isn't tied to
  // one BSS.
  EXPECT_EQ(hal->Last("WriteAssocId")->args, (std::vector<std::uint64_t>{0xFFFFFFFFFFFFull, 0}));
  // Filled in after the scan has started, so the values written at its end must come from these
  // fields and not from a copy made at the start. The record shows the six bytes as one number,
  // first byte highest.
  std::memcpy(sc->curbssid, "\x00\x0a\x0b\x0c\x0d\x0e", 6);
  sc->curaid = 7;
  Passive([&] { kyr_scan_end(ic); });
  EXPECT_FALSE(sc->state & KYR_ST_SCANNING);
  EXPECT_EQ(hal->Last("WriteAssocId")->args, (std::vector<std::uint64_t>{0x000a0b0c0d0eull, 7}));
  EXPECT_EQ(Journal({"kyr_cwm_scan"}), (Strings{"kyr_cwm_scan_start", "kyr_cwm_scan_end"}));
  EXPECT_EQ(sc->pwr_count, 0u);
}

// Calibration tests run on the virtual clock: RunFor moves time forward and fires due timers, so
// minutes pass without waiting, and the ticks are counted by the chip calls they make.
struct Calibration : ChanTest {
  int Monitors() const { return hal->Count("MonitorChannel"); }
  int Calibrations() const { return hal->Count("Calibrate"); }
  void SetAni(ULONG on) {
    // Starts from the defaults, so a test changes this one tunable and no other parameter.
    kyr_hal_params p = kyr_hal_params_default;
    p.enableANI = on;
    kyr_hal_set_params(&p);
  }
  void TearDown() override {
    // The parameters and kyr_calinterval are global. A test here can leave the tunable off or the
    // interval at 300, which would change the timing of later tests.
    SetAni(1);
    kyr_calinterval = 30;
    ChanTest::TearDown();
  }
};

TEST_F(Calibration, WithTheTunableOnMonitorsEveryTickAndCalibratesEvery300th) {
  SetAni(1);
  kyr_calinterval = 30;
  Run(IEEE80211_STATE_RUN);
  machine->RunFor(30 * plat::kSec);
  EXPECT_EQ(Monitors(), 1) << "first tick after 30 s";
  EXPECT_EQ(Calibrations(), 0);
  // 299 further ticks of 100 ms take 29.9 s. With the first one that makes 300, exactly the tick
  // on which the full calibration is due.
  machine->RunFor(299 * 100 * plat::kMs);
  EXPECT_EQ(Monitors(), 300) << "then every 100 ms";
  EXPECT_EQ(Calibrations(), 1) << "a full pass on the 300th";
  EXPECT_EQ(sc->counters.calpasses, 1);
  EXPECT_EQ(sc->pwr_count, 0u);
}

TEST_F(Calibration, WithTheTunableOffCalibratesEveryTickEvery30Seconds) {
  SetAni(0);
  kyr_calinterval = 30;
  Run(IEEE80211_STATE_RUN);
  // The fake reports the calibration as finished but returns failure, to show that the two results
  // are handled separately: calfails counts up and caldone is still set.
  hal->On(&kyr_hal_ops::Calibrate, [](kyr_hal*, kyr_hal_channel*, UCHAR* done) -> HAL_BOOL {
    *done = 1;
    return 0;
  });
  // 90 seconds hold ticks at 30, 60 and 90. The interval reads 300 afterwards, yet all three
  // passes came 30 seconds apart, so the raised value did not slow down these ticks.
  machine->RunFor(30 * plat::kSec + 2 * 30 * plat::kSec);
  EXPECT_EQ(Monitors(), 0);
  EXPECT_EQ(Calibrations(), 3);
  EXPECT_EQ(sc->counters.calfails, 3) << "a failed calibration is counted";
  EXPECT_EQ(sc->caldone, 1);
  EXPECT_EQ(kyr_calinterval, 300u);
}

TEST_F(Calibration, ScanningSkipsThePassAndRfGainOutOfBoundsResets) {
  SetAni(0);
  kyr_calinterval = 30;
  Run(IEEE80211_STATE_RUN);
  sc->state |= KYR_ST_SCANNING;
  // Two ticks fall into this time and both skip their work, but the timer keeps going: the third
  // tick, at 90 seconds, does the pass without anything starting it again.
  machine->RunFor(60 * plat::kSec);
  EXPECT_EQ(Calibrations(), 0);
  EXPECT_EQ(hal->Count("GetRfGain"), 0);
  sc->state &= ~KYR_ST_SCANNING;
  hal->On(&kyr_hal_ops::GetRfGain, [](kyr_hal*) -> ULONG { return 2; });
  machine->RunFor(30 * plat::kSec);
  EXPECT_EQ(sc->counters.rfgain_resets, 1);
  EXPECT_EQ(hal->Last("Reset")->args.back(), 1u) << "kyr_reset";
  // The tick that resets the chip over its RF gain still goes on to calibrate, so both counts are
  // 1 after a single pass.
  EXPECT_EQ(Calibrations(), 1);
}

TEST_F(Calibration, AccessPointClearsTheChannelsTheChipReportsCleared) {
  SetAni(0);
  kyr_calinterval = 30;
  Bring();
  // The flag is put on each channel first. Only then can the loop at the end show both that 2437
  // lost it and that the others kept it.
  for (LONG i = 0; i < ic->ic_nchans; i++) ic->ic_channels[i].chan_flags |= 0x1000;
  hal->On(&kyr_hal_ops::GetClearedChannels, [](kyr_hal*, kyr_hal_channel* out, ULONG max) -> ULONG {
    EXPECT_EQ(max, 255u);
    out[0] = {2437, 0xC0 | 0x1000, 0, 0, 0, 0};
    return 1;
  });
  ic->ic_opmode = IEEE80211_OPMODE_AP;
  sc->bhalq = 8;
  CreateVap(IEEE80211_OPMODE_AP);
  NewState(IEEE80211_STATE_RUN);
  machine->RunFor(30 * plat::kSec);
  for (LONG i = 0; i < ic->ic_nchans; i++)
    EXPECT_EQ((ic->ic_channels[i].chan_flags & 0x1000) != 0, ic->ic_channels[i].chan_freq != 2437) << i;
}

TEST_F(Calibration, ATickOutsideRunOrAfterHaltNeitherCalibratesNorRearms) {
  SetAni(0);
  Run(IEEE80211_STATE_SCAN);
  // A tick that was already on its way when the state changed.
  Passive([&] { kyr_calibrate(nullptr, sc, nullptr, nullptr); });
  EXPECT_TRUE(hal->calls().empty());
  // 400 seconds is longer than either interval used here, 30 or 300, so a timer that had been
  // armed again would have fired by now.
  machine->RunFor(400 * plat::kSec);
  EXPECT_EQ(Calibrations(), 0) << "not re-armed";
  // And one after the device went away.
  NewState(IEEE80211_STATE_RUN);
  // Entering the run state armed the timer, and the stop has to end that as well. The direct call
  // below then stands for a tick arriving late, which must not touch the stopped chip.
  Passive([&] { kyr_hw_stop(sc, FALSE); });
  hal->ClearCalls();
  Passive([&] { kyr_calibrate(nullptr, sc, nullptr, nullptr); });
  EXPECT_TRUE(hal->calls().empty());
  machine->RunFor(400 * plat::kSec);
  EXPECT_EQ(Calibrations(), 0);
}

}  // namespace
