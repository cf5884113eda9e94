// Channel table, rate sets, channel changes, transmit power, slot time, scans and calibration.
#include <platform/ke.h>

#include <cstring>

#include "kyr/kyr_beacon.h"
#include "kyr/kyr_core.h"
#include "kyr/kyr_cwm.h"
#include "kyr/kyr_ieee80211.h"
#include "kyr/kyr_led.h"
#include "kyr/kyr_recv.h"
#include "kyr/kyr_softc.h"
#include "kyr/kyr_tx.h"
#include "kyr/kyr_usb_calls.h"
#include "net80211/ieee80211_proto.h"
#include "net80211/ieee80211_var.h"

// Builds the radio's channel table from the HAL's list, moves the chip between channels, and keeps
// rates, transmit power, slot time, scan filters and calibration in step. kyr_set_channel calls
// kyr_chan_set, which stops traffic, resets the chip, restarts reception and then loads the mode's
// rates through kyr_chan_change. These paths meet in the softc: curchan is the channel last taken,
// KYR_ST2_RESET_ON_CHAN forces a reset even to that one, and KYR_ST_SCANNING holds back
// calibration and the beacon restart.
USHORT kyr_countrycode;
ULONG kyr_outdoor;
ULONG kyr_xchanmode;
// In units of 100 ms, since kyr_calibrate multiplies it by 100 for NdisMSetTimer. The first
// completed tick replaces the 30 with 1 or 300.
ULONG kyr_calinterval = 30;

namespace {

constexpr ULONG kMaxHalChans = 255;
constexpr ULONG kMaxRates = 30;
// At a tick of 100 ms, 300 ticks put 30 s between full passes, the same spacing as the single 300
// * 100 ms timer used when ani is off.
constexpr ULONG kCalFullPassTicks = 300;

// Per wireless mode: HAL channel flags and the HAL mode bit of its rate table (0: none).
struct ModeRow {
  ULONG chanflags;
  ULONG modebit;
};
// Indexed by wireless mode, so rows must stay in the order of the mode numbers. A modebit of 0
// makes kyr_rate_setup refuse the mode.
constexpr ModeRow kModes[KYR_NUM_MODES] = {
    {0, 0},            // none
    {0x140, 0x1},      // 11a
    {0xA0, 0x4},       // 11b
    {0xC0, 0x8},       // 11g
    {0, 0},            // FH
    {0x150, 0x2},      // turbo-A
    {0xD0, 0x20},      // turbo-G
    {0x10100, 0x1000}, // 5 GHz HT20
    {0x10080, 0x800},  // 2.4 GHz HT20
    {0x20100, 0x8000}, // 5 GHz HT40+
    {0x40100, 0x10000},// 5 GHz HT40-
    {0x20080, 0x2000}, // 2.4 GHz HT40+
    {0x40080, 0x4000}, // 2.4 GHz HT40-
};
constexpr ULONG kHalfRateModeBit = 0x200;
constexpr ULONG kQuarterRateModeBit = 0x400;

// LED blink times by rate (500 kb/s units).
struct BlinkRow {
  UCHAR rate;
  USHORT on, off;
};
// kyr_setcurmode looks for an exact match: 108, which is 54 Mb/s, gives 40 on and 10 off. A rate
// without a row keeps the two defaults below.
constexpr BlinkRow kBlink[] = {{108, 40, 10}, {96, 44, 11}, {72, 50, 13}, {48, 57, 14}, {36, 67, 16},
                               {24, 80, 20},  {22, 100, 25}, {18, 133, 34}, {12, 160, 40}, {10, 200, 50},
                               {6, 240, 58},  {4, 267, 66},  {2, 400, 100}};
constexpr USHORT kBlinkOtherOn = 500, kBlinkOtherOff = 130;

const UCHAR kBroadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

bool BothRadiosOn(const kyr_softc* sc) {
  return (sc->state & KYR_ST_HW_RADIO) && (sc->state & KYR_ST_SW_RADIO);
}

// A HAL channel record into a radio-record channel.
void FillChannel(kyr_softc* sc, ieee80211_channel* c, const kyr_hal_channel& h) {
  c->chan_freq = h.channel;
  c->chan_flags = h.channelFlags;
  c->chan_flagext = h.privFlags & 0x0A;
  c->chan_ieee = (UCHAR)kyr_hal_freq_to_ieee(sc->hal, h.channel, h.channelFlags);
  c->chan_maxregpower = h.maxRegTxPower;
  c->chan_maxpower = (signed char)(h.maxTxPower / 4);  // half dB in, truncated toward zero
  c->chan_minpower = (signed char)(h.minTxPower / 4);
}

// The caller owns the zeroed array and must free it with kyr_os_free on each path.
kyr_hal_channel* AllocChannelArray(kyr_softc* sc) {
  auto* a = static_cast<kyr_hal_channel*>(
      kyr_os_malloc(sc->osdev, kMaxHalChans * sizeof(kyr_hal_channel), NormalPoolPriority));
  if (a == nullptr) {
    kyr_debug_print("%s: unable to allocate channel table\n", sc->name);
    return nullptr;
  }
  std::memset(a, 0, kMaxHalChans * sizeof(kyr_hal_channel));
  return a;
}

HAL_BOOL BuildList(kyr_softc* sc, kyr_hal_channel* chans, ULONG* n, USHORT cc, ULONG outdoor, ULONG xchanmode) {
  ieee80211_ic* ic = sc->ic;
  *n = 0;
  return kyr_hal_build_channel_list(sc->hal, chans, kMaxHalChans, n, kyr_ic_regclassids(ic),
                                    IEEE80211_REGCLASSIDS_MAX, kyr_ic_nregclass(ic), cc, kyr_channel_modes(),
                                    outdoor, xchanmode);
}

// Overwrites entries in place from index 0. A channel pointer kept elsewhere stays valid as an
// address but then names whatever the new list holds at that index.
void CopyChannelTable(kyr_softc* sc, const kyr_hal_channel* chans, ULONG n) {
  ieee80211_ic* ic = sc->ic;
  if (n > kMaxHalChans) n = kMaxHalChans;
  for (ULONG i = 0; i < n; i++) FillChannel(sc, &kyr_ic_channels(ic)[i], chans[i]);
  kyr_ic_set_nchans(ic, (LONG)n);
}

// Copies at most 30 rows' rate bytes of a table into a rate set; XR rows only when xr is set.
void CopyRates(kyr_softc* sc, const kyr_rate_table* rt, ieee80211_rateset* rs, bool xr, bool all) {
  ULONG count = rt->rateCount;
  if (count > kMaxRates) {
    kyr_debug_print("%s: rate table too small (%u > %u)\n", sc->name, count, kMaxRates);
    count = kMaxRates;
  }
  rs->rs_nrates = 0;
  for (ULONG i = 0; i < count; i++) {
    // With all set, xr has no effect. Otherwise a row is taken when being XR equals xr, so two
    // calls with opposite xr split one table into two sets without overlap.
    if (!all && ((rt->info[i].phy == KYR_PHY_XR) != xr)) continue;
    rs->rs_rates[rs->rs_nrates++] = rt->info[i].dot11Rate;
  }
}

bool AnyVapInRun(ieee80211_ic* ic) {
  for (ieee80211_vap* v = ic->ic_vaps; v != nullptr; v = v->iv_next)
    if (v->iv_state == IEEE80211_STATE_RUN) return true;
  return false;
}

}  // namespace

// A mode survives only if both configuration words keep it, and each word is first stripped of
// modes whose base mode it lacks. With wModeSelect 0x9 and NetBand 0x8, the second word has no
// 11a, so the result is 0x8.
ULONG kyr_channel_modes() {
  ULONG m[2] = {kyr_cfg.wModeSelect, kyr_cfg.NetBand};
  for (ULONG& v : m) {
    if (!(v & 0x1)) v &= ~0x19242u;  // no 11a: no 5 GHz mode
    if (!(v & 0x8)) v &= ~0x6820u;   // no 11g: no mode derived from it
  }
  return m[0] & m[1];
}

// The radio's table is rewritten only after the HAL has delivered a list; on either error it stays
// as it was.
NTSTATUS kyr_getchannels(kyr_softc* sc, USHORT cc, ULONG outdoor, ULONG xchanmode) {
  kyr_hal_channel* chans = AllocChannelArray(sc);
  if (chans == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  ULONG n = 0;
  NTSTATUS st = STATUS_SUCCESS;
  if (!BuildList(sc, chans, &n, cc, outdoor, xchanmode)) {
    ULONG rd = 0;
    sc->hal->ops.GetCapability(sc->hal, 0, 0, &rd);
    kyr_debug_print("%s: unable to collect channel list from hal; regdomain likely %u country code %u\n", sc->name,
                    rd, cc);
    st = STATUS_INVALID_PARAMETER;
  } else {
    CopyChannelTable(sc, chans, n);
  }
  kyr_os_free(chans);
  return st;
}

// A null string or one shorter than two characters selects country 0 and the kyr_outdoor setting.
// The globals and the table change only once the HAL has built a list, so a failure leaves the old
// country in force.
NTSTATUS kyr_set_country(ieee80211_ic* ic, const char* country) {
  kyr_softc* sc = ieee80211_ic_to_softc(ic);
  USHORT cc = 0;
  ULONG outdoor = kyr_outdoor;
  if (country != nullptr && country[0] != 0 && country[1] != 0) {
    cc = kyr_hal_find_country(country);
    // The third character is the environment: "US " and "USO" give outdoor 1, while "USI" and a
    // bare "US", whose terminator is read here, give 0.
    outdoor = (country[2] == ' ' || country[2] == 'O') ? 1 : 0;
  }
  kyr_hal_channel* chans = AllocChannelArray(sc);
  if (chans == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  ULONG n = 0;
  if (!BuildList(sc, chans, &n, cc, outdoor, kyr_xchanmode)) {
    kyr_os_free(chans);
    return STATUS_INVALID_PARAMETER;
  }
  kyr_countrycode = cc;
  if (cc != 0) {
    // Channels the country lacks stay in the table, marked not allowed.
    for (LONG i = 0; i < kyr_ic_get_nchans(ic); i++) {
      ieee80211_channel* c = &kyr_ic_channels(ic)[i];
      // Each entry starts out as not allowed, and a match below lifts the mark by assigning
      // chan_flagext anew. Channels of the country that have no entry in the table are not added.
      c->chan_flagext |= IEEE80211_CHAN_DISALLOWED;
      for (ULONG j = 0; j < n; j++) {
        const kyr_hal_channel& h = chans[j];
        // The XOR keeps the bits that differ, and the mask drops the passive bit. An entry that
        // differs only in passive scanning therefore still matches and takes over the country's
        // setting.
        if (h.channel != c->chan_freq || ((h.channelFlags ^ c->chan_flags) & ~(ULONG)KYR_CHAN_PASSIVE)) continue;
        c->chan_flags = h.channelFlags;
        c->chan_flagext = h.privFlags & 0x0A;
        c->chan_maxregpower = h.maxRegTxPower;
        c->chan_maxpower = (signed char)(h.maxTxPower / 4);
        c->chan_minpower = (signed char)(h.minTxPower / 4);
        break;
      }
    }
  } else {
    CopyChannelTable(sc, chans, n);
  }
  kyr_os_free(chans);
  ieee80211_update_mode_caps(ic);
  return STATUS_SUCCESS;
}

void kyr_get_country_info(ieee80211_ic* ic, ieee80211_regdomain_info* info) {
  static_assert(sizeof(ieee80211_regdomain_info) == sizeof(kyr_hal_reginfo));
  kyr_softc* sc = ieee80211_ic_to_softc(ic);
  kyr_hal_reginfo r{};
  kyr_hal_get_regulatory_info(sc->hal, &r);
  // Country 0 is reported without letters, whatever the HAL filled in. A real code with an empty
  // third character gets 'I' for indoor.
  if (r.countryCode == 0) {
    r.iso[0] = 0;
    r.iso[1] = 0;
  }
  if (r.iso[0] != 0 && r.iso[1] != 0 && r.iso[2] == 0) r.iso[2] = 'I';
  // The raw copy needs both structs to agree in field order too; the assertion compares their
  // sizes alone.
  std::memcpy(info, &r, sizeof r);
}

ULONG kyr_mhz2ieee(ieee80211_ic* ic, ULONG mhz, ULONG flags) {
  return kyr_hal_freq_to_ieee(ieee80211_ic_to_softc(ic)->hal, mhz, flags);
}

// A mode outside the table contributes no flags. If a channel has both width bits, half wins over
// quarter.
ULONG kyr_chan2flags(const ieee80211_channel* chan) {
  const ULONG mode = ieee80211_chan2mode(chan);
  ULONG f = mode < KYR_NUM_MODES ? kModes[mode].chanflags : 0;
  if (chan->chan_flags & IEEE80211_CHAN_HALF)
    f |= KYR_CHAN_HALF;
  else if (chan->chan_flags & IEEE80211_CHAN_QUARTER)
    f |= KYR_CHAN_QUARTER;
  return f;
}

BOOLEAN kyr_rate_setup(kyr_softc* sc, ULONG mode) {
  if (mode >= KYR_NUM_MODES || kModes[mode].modebit == 0) {
    kyr_debug_print("%s: invalid mode %u\n", sc->name, mode);
    return FALSE;
  }
  kyr_rate_table* rt = sc->hal->ops.GetRateTable(sc->hal, kModes[mode].modebit);
  // Stored even when null, so the entry reflects the HAL's last answer; kyr_setcurmode has a path
  // for a null table.
  sc->rates[mode] = rt;
  if (rt == nullptr) return FALSE;
  ieee80211_ic* ic = sc->ic;
  CopyRates(sc, rt, kyr_ic_sup_rates(ic, mode), false, false);
  // Rows 7 and up of kModes are the HT modes. For the others the HT set is emptied, so no rates of
  // an earlier setup linger.
  if (mode >= 7)
    CopyRates(sc, rt, kyr_ic_ht_rates(ic, mode), true, false);
  else
    kyr_ic_ht_rates(ic, mode)->rs_nrates = 0;
  return TRUE;
}

void kyr_setup_subrates(kyr_softc* sc) {
  kyr_hal* ah = sc->hal;
  // Entries 15 and 16 are no wireless modes but hold the half and quarter rate tables. If the HAL
  // has no such table, the matching rate set is left untouched.
  sc->rates[15] = ah->ops.GetRateTable(ah, kHalfRateModeBit);
  sc->rates[16] = ah->ops.GetRateTable(ah, kQuarterRateModeBit);
  if (sc->rates[15] != nullptr) CopyRates(sc, sc->rates[15], &sc->ic->ic_half_rates, false, true);
  if (sc->rates[16] != nullptr) CopyRates(sc, sc->rates[16], &sc->ic->ic_quarter_rates, false, true);
}

// Rebuilds two lookups from the mode's table: rixmap goes from rate code to table index, with 0xFF
// for codes not in use, and hwmap from rate code to the rate and its LED times. Without a table,
// rixmap stays all 0xFF and the LED gets its default times.
void kyr_setcurmode(kyr_softc* sc, ULONG mode) {
  const kyr_rate_table* rt = mode < KYR_NUM_MODES ? sc->rates[mode] : nullptr;
  std::memset(sc->rixmap, 0xFF, sizeof sc->rixmap);
  std::memset(sc->hwmap, 0, sizeof sc->hwmap);
  if (rt == nullptr) {
    kyr_debug_print("no h/w rate set for phy mode %u", mode);
    for (kyr_hwmap_entry& h : sc->hwmap) {
      h.ledon = kBlinkOtherOn;
      h.ledoff = kBlinkOtherOff;
    }
  } else {
    for (ULONG i = 0; i < rt->rateCount && i < KYR_RATE_TABLE_MAX; i++) sc->rixmap[rt->info[i].rateCode] = (UCHAR)i;
    for (ULONG code = 0; code < 32; code++) {
      kyr_hwmap_entry& h = sc->hwmap[code];
      const UCHAR ix = rt->rateCodeToIndex[code];
      h.ledon = kBlinkOtherOn;
      h.ledoff = kBlinkOtherOff;
      // The defaults are set before this check, so a code with no usable row still blinks.
      if (ix == 0xFF || ix >= rt->rateCount) continue;
      // The mask drops the basic-rate bit, which would otherwise prevent a match in kBlink.
      h.ieeerate = rt->info[ix].dot11Rate & IEEE80211_RATE_VAL;
      for (const BlinkRow& b : kBlink) {
        if (b.rate != h.ieeerate) continue;
        h.ledon = b.on;
        h.ledoff = b.off;
        break;
      }
    }
  }
  // Entry 13 is the current table that kyr_beacon_setup reads its rate from; it becomes null when
  // the mode has none.
  sc->rates[13] = const_cast<kyr_rate_table*>(rt);
  sc->curmode = mode;
  sc->protrix = mode == 3 ? 1 : 0;
  sc->minrateix = 0;
}

void kyr_chan_change(kyr_softc* sc, ieee80211_channel* chan) {
  if (chan == nullptr) return;
  const ULONG mode = ieee80211_chan2mode(chan);
  // Must come first: it fills the sc->rates entry that kyr_setcurmode reads.
  kyr_rate_setup(sc, mode);
  kyr_setcurmode(sc, mode);
  kyr_ic_set_power_ref(sc->ic, (UCHAR)chan->chan_maxregpower);
}

// Runs with the power held by the caller. A failure return leaves interrupts masked, and the
// caller must set KYR_ST2_RESET_ON_CHAN so that the next change does not stop at the same-channel
// check.
NTSTATUS kyr_chan_set(kyr_softc* sc, ieee80211_channel* chan) {
  kyr_hal* ah = sc->hal;
  ieee80211_ic* ic = sc->ic;
  kyr_hal_channel hchan{};
  hchan.channel = chan->chan_freq;
  hchan.channelFlags = kyr_chan2flags(chan);
  if (hchan.channel == 0) kyr_debug_print("bogus channel %u/0x%x", hchan.channel, hchan.channelFlags);
  kyr_debug_print("%s: %u (%u MHz) -> %u (%u MHz)\n", sc->name,
                  kyr_hal_freq_to_ieee(ah, sc->curchan.channel, sc->curchan.channelFlags), sc->curchan.channel,
                  kyr_hal_freq_to_ieee(ah, hchan.channel, hchan.channelFlags), hchan.channel);
  if (hchan.channel == sc->curchan.channel && hchan.channelFlags == sc->curchan.channelFlags &&
      !(sc->state2 & KYR_ST2_RESET_ON_CHAN))
    return STATUS_SUCCESS;

  // Interrupts, transmit and receive are stopped in this order before the reset, so that no DMA is
  // in progress when the chip goes down.
  ah->ops.SetInterrupts(ah, 0);
  kyr_draintxq(sc);
  kyr_stoprecv(sc);
  const bool scanning = (sc->state & KYR_ST_SCANNING) != 0;
  // Needs both bits of 0x140, which kModes gives 11a, and one of the 0x70000 bits it uses for
  // HT20, HT40+ and HT40-. A scan passes 0 even on such a channel.
  if (!scanning && (chan->chan_flags & 0x140) == 0x140 && (chan->chan_flags & 0x70000))
    ah->ops.NotifyChannelSet(ah, ic->ic_chan_notify, 0);
  else
    ah->ops.NotifyChannelSet(ah, 0, 0);

  HAL_STATUS status = 0;
  if (!kyr_chip_reset(sc, &hchan, 1, &status)) {
    kyr_debug_print("%s: unable to reset channel %u (%uMhz) flags 0x%x hal status %u\n", sc->name,
                    kyr_hal_freq_to_ieee(ah, hchan.channel, hchan.channelFlags), hchan.channel,
                    hchan.channelFlags, status);
    return STATUS_UNSUCCESSFUL;
  }
  // Recorded before reception restarts, so if kyr_startrecv fails, curchan already names the new
  // channel.
  sc->curchan = hchan;
  sc->state2 &= ~KYR_ST2_RESET_ON_CHAN;
  if (kyr_startrecv(sc) != STATUS_SUCCESS) {
    kyr_debug_print("%s: unable to restart recv logic\n", sc->name);
    return STATUS_UNSUCCESSFUL;
  }
  kyr_chan_change(sc, chan);
  kyr_update_txpow(sc);

  ieee80211_vap* vap = ic->ic_vaps;
  if (!scanning && chan == kyr_ic_bsschan(ic) && vap != nullptr && vap->iv_state == IEEE80211_STATE_RUN) {
    kyr_beacon_config(sc, nullptr);
    // Set after kyr_beacon_config because that call clears the flag. The next kyr_beacon_sync then
    // times the beacons again; an IBSS without a timestamp has nothing to follow and is left out.
    if (kyr_ic_get_opmode(ic) != IEEE80211_OPMODE_IBSS ||
        (vap->iv_bss != nullptr && *kyr_node_tstamp(vap->iv_bss) != 0))
      sc->state |= KYR_ST_SYNC_BEACON;
  }
  // Read from sc->imask at the end, since kyr_beacon_config may just have added its beacon bits.
  ah->ops.SetInterrupts(ah, sc->imask);
  return STATUS_SUCCESS;
}

namespace {
// Channel changes failed in a row that ask for the OS's reset.
constexpr std::uint32_t kChanFailuresToReport = 3;
}  // namespace

void kyr_set_channel(ieee80211_ic* ic) {
  kyr_softc* sc = ieee80211_ic_to_softc(ic);
  if ((sc->state & KYR_ST_INVALID) || !BothRadiosOn(sc)) return;
  kyr_power_hold(sc);
  ieee80211_channel* chan = kyr_ic_curchan(ic);
  NTSTATUS st = kyr_chan_set(sc, chan);
  // The link's own channel has no later change to bring it back: it is tried once more at once.
  const ieee80211_vap* vap = ic->ic_vaps;
  const bool home = chan == kyr_ic_bsschan(ic) && vap != nullptr && vap->iv_state == IEEE80211_STATE_RUN;
  if (st != STATUS_SUCCESS && home) {
    // Without the flag the second try could return success at once, as curchan may already match
    // after a failed receive restart.
    sc->state2 |= KYR_ST2_RESET_ON_CHAN;
    st = kyr_chan_set(sc, chan);
  }
  if (st == STATUS_SUCCESS) {
    sc->chan_failures = 0;
  } else {
    // A failed change leaves the chip with interrupts and reception off on a channel it may not
    // be on: the next change resets it even to the channel it last took. Only a fault that change
    // cannot mend (the link's channel lost, or changes failing in a row) has the hang check ask
    // the OS for a reset. A run reported starts over: the reset it asks for is its mend, and
    // each further failure of the same run would ask again.
    sc->state2 |= KYR_ST2_RESET_ON_CHAN;
    if (home) {
      kyrusb_set_failed(sc);
    } else if (++sc->chan_failures >= kChanFailuresToReport) {
      sc->chan_failures = 0;
      kyrusb_set_failed(sc);
    }
  }
  kyr_power_release(sc);
}

void kyr_update_txpow(kyr_softc* sc) {
  kyr_hal* ah = sc->hal;
  ieee80211_ic* ic = sc->ic;
  // A nonzero override from the configuration wins over the radio record's limit.
  const USHORT limit = kyr_cfg.overRideTxPower ? kyr_cfg.overRideTxPower : kyr_ic_get_txpowlimit(ic);
  ULONG v = 0;
  if (limit != sc->curtxpow) {
    ah->ops.SetTxPowerLimit(ah, limit);
    // Reads back the limit the HAL settled on, and that value, not the requested one, is kept in
    // the softc and the radio record.
    ah->ops.GetCapability(ah, 15, 1, &v);
    sc->curtxpow = (USHORT)v;
    kyr_ic_set_txpowlimit(ic, (USHORT)v);
  }
  v = 0;
  ah->ops.GetCapability(ah, 15, 2, &v);
  for (ieee80211_vap* vap = ic->ic_vaps; vap != nullptr; vap = vap->iv_next)
    if (vap->iv_bss != nullptr) kyr_node_set_txpower(vap->iv_bss, (USHORT)v);
}

void kyr_setslottime(kyr_softc* sc) {
  if (!BothRadiosOn(sc)) return;
  kyr_power_hold(sc);
  // Slot times in microseconds: 9 for the 802.11 short slot, 20 for the long one.
  sc->hal->ops.SetSlotTime(sc->hal, kyr_ic_test_flags(sc->ic, IEEE80211_F_SHSLOT) ? 9 : 20);
  sc->updateslot = 0;
  kyr_power_release(sc);
}

void kyr_updateslot(ieee80211_ic* ic, ULONG now) {
  kyr_softc* sc = ieee80211_ic_to_softc(ic);
  if (!BothRadiosOn(sc)) return;
  // kyr_setslottime takes a hold of its own inside this one, so holds have to nest.
  kyr_power_hold(sc);
  if (kyr_ic_get_opmode(ic) == IEEE80211_OPMODE_AP)
    sc->updateslot = 1;  // the beacon code applies it
  else if (now)
    kyr_setslottime(sc);
  kyr_power_release(sc);
}

void kyr_setdefantenna(kyr_softc* sc, ULONG antenna) {
  sc->hal->ops.SetDefAntenna(sc->hal, antenna);
  if (sc->defant != antenna) sc->counters.ant_switches++;
  sc->defant = (UCHAR)antenna;
  sc->rxotherant = 0;
}

// Completes a 15-bit stamp with the upper bits of the current TSF. If the low bits are already
// below the stamp, they wrapped since and one period of 0x8000 is taken off: TSF 0x18005 and stamp
// 0x7FF0 give 0x17FF0. The stamp must fit in 15 bits and be less than 32768 us old.
ULONGLONG kyr_extend_tsf(kyr_hal* ah, ULONG stamp) {
  ULONGLONG tsf = ah->ops.GetTsf64(ah);
  if ((tsf & 0x7FFF) < stamp) tsf -= 0x8000;
  return (tsf & ~0x7FFFull) | stamp;
}

ULONGLONG kyr_extend_rx_tsf(ieee80211_ic* ic, ULONG rstamp) {
  return kyr_extend_tsf(ieee80211_ic_to_softc(ic)->hal, rstamp);
}

void kyr_scan_start(ieee80211_ic* ic) {
  kyr_softc* sc = ieee80211_ic_to_softc(ic);
  kyr_hal* ah = sc->hal;
  kyr_power_hold(sc);
  sc->state |= KYR_ST_SCANNING;
  // Keeps a beacon heard during the scan from reprogramming the timers through kyr_beacon_sync.
  sc->state &= ~KYR_ST_SYNC_BEACON;
  const ULONG rfilt = kyr_calcrxfilter(sc);
  ah->ops.SetRxFilter(ah, rfilt);
  // The broadcast address and association id 0 stand in for the link's own until kyr_scan_end
  // writes those back.
  ah->ops.WriteAssocId(ah, kBroadcast, 0);
  kyr_cwm_scan_start(sc);
  const ULONG ms = kyr_os_get_uptime_ms();
  kyr_debug_print("%d.%03d | %s: RX filter 0x%x aid 0\n", ms / 1000, ms % 1000, sc->name, rfilt);
  kyr_power_release(sc);
}

void kyr_scan_end(ieee80211_ic* ic) {
  kyr_softc* sc = ieee80211_ic_to_softc(ic);
  kyr_hal* ah = sc->hal;
  kyr_power_hold(sc);
  // Once this is clear, a kyr_chan_set that moves to the link's channel can restart the beacon
  // timers and request a sync again; nothing here does so.
  sc->state &= ~KYR_ST_SCANNING;
  const ULONG rfilt = kyr_calcrxfilter(sc);
  ah->ops.SetRxFilter(ah, rfilt);
  ah->ops.WriteAssocId(ah, sc->curbssid, sc->curaid);
  kyr_cwm_scan_end(sc);
  const ULONG ms = kyr_os_get_uptime_ms();
  kyr_debug_print("%d.%03d | %s: RX filter 0x%x aid 0x%x\n", ms / 1000, ms % 1000, sc->name, rfilt, sc->curaid);
  kyr_power_release(sc);
}

// The returned token belongs to this deadline and is what kyr_scan_unbound_io needs to end it.
LONG64 kyr_scan_bound_io(ieee80211_ic* ic, ULONG ms) {
  return kyrusb_begin_step_deadline(ieee80211_ic_to_softc(ic), ms);
}

void kyr_scan_unbound_io(ieee80211_ic* ic, LONG64 token) {
  kyrusb_end_step_deadline(ieee80211_ic_to_softc(ic), token);
}

void kyr_attempt_bound_io(ieee80211_ic* ic, ULONG ms) {
  kyrusb_set_attempt_deadline(ieee80211_ic_to_softc(ic), ms);
}

void kyr_scan_resume_traffic(ieee80211_ic* ic, ULONG flag) {
  if (flag) kyr_cwm_scan_resume_traffic(ieee80211_ic_to_softc(ic));
}

void kyr_newchwidth(ieee80211_node* ni) { kyr_cwm_newchwidth(ni); }

ULONG kyr_set_macaddr(ieee80211_ic* ic, const UCHAR* addr) {
  kyr_softc* sc = ieee80211_ic_to_softc(ic);
  return sc->hal->ops.SetMacAddress(sc->hal, addr);
}

void kyr_led_scan_start(ieee80211_ic* ic) { kyr_led_push_scan_state(&ieee80211_ic_to_softc(ic)->led); }
void kyr_led_scan_end(ieee80211_ic* ic) { kyr_led_pop_scan_state(&ieee80211_ic_to_softc(ic)->led); }
void kyr_led_traffic(ieee80211_ic* ic, ULONG bytes) { kyr_led_add_traffic(&ieee80211_ic_to_softc(ic)->led, bytes); }

// Timer callback that runs in two grades. With ani set, each tick outside a scan monitors the
// channel and the 300th goes on to a full calibration; without it, each tick outside a scan is a
// full pass.
VOID kyr_calibrate(PVOID, PVOID context, PVOID, PVOID) {
  kyr_softc* sc = static_cast<kyr_softc*>(context);
  ieee80211_ic* ic = sc->ic;
  kyr_hal* ah = sc->hal;
  // Calibration belongs to RUN on a live chip: a tick that outlived the state change or the
  // device neither calibrates nor re-arms.
  if ((sc->state & KYR_ST_INVALID) || !AnyVapInRun(ic)) return;

  kyr_power_hold(sc);
  const bool ani = kyr_hal_get_param(ah) != 0;
  // During a scan neither monitoring nor calibration runs and calcount stands still, but the timer
  // is still armed again.
  bool pass = !(sc->state & KYR_ST_SCANNING);
  if (pass && ani) {
    ah->ops.MonitorChannel(ah, reinterpret_cast<kyr_hal_mib_stats*>(sc->stats), &sc->curchan);
    if (++sc->calcount < kCalFullPassTicks)
      pass = false;
    else
      sc->calcount = 0;
  }
  if (pass) {
    sc->counters.calpasses++;
    const ULONG ms = kyr_os_get_uptime_ms();
    kyr_debug_print("%d.%03d | %s: channel %u/%x\n", ms / 1000, ms % 1000, sc->name, sc->curchan.channel,
                    sc->curchan.channelFlags);
    if (ah->ops.GetRfGain(ah) == 2) {
      kyr_debug_print("%s: RFgain out of bounds, resetting device.\n", sc->name);
      sc->counters.rfgain_resets++;
      // The reset comes before Calibrate, so the calibration works on the freshly reset chip.
      kyr_reset(ic);
    }
    UCHAR done = 0;
    if (!ah->ops.Calibrate(ah, &sc->curchan, &done)) {
      kyr_debug_print("%s: calibration of channel %u failed\n", sc->name, sc->curchan.channel);
      sc->counters.calfails++;
    }
    bool keep_done = false;
    if (kyr_ic_get_opmode(ic) == IEEE80211_OPMODE_AP) {
      kyr_hal_channel* chans = AllocChannelArray(sc);
      if (chans == nullptr) {
        // Without the array the cleared channels can't be processed, so caldone keeps its previous
        // value.
        keep_done = true;
      } else {
        const ULONG n = ah->ops.GetClearedChannels(ah, chans, kMaxHalChans);
        for (ULONG i = 0; i < n && i < kMaxHalChans; i++) {
          // Several entries can share a frequency in different modes, so the flag is cleared on
          // all of them, not just on the one ieee80211_find_channel returns.
          for (LONG j = 0; j < kyr_ic_get_nchans(ic); j++)
            if (kyr_ic_channels(ic)[j].chan_freq == chans[i].channel) kyr_ic_channels(ic)[j].chan_flags &= ~0x1000u;
          ieee80211_channel* c = ieee80211_find_channel(ic, chans[i].channel, chans[i].channelFlags);
          if (c != nullptr) c->chan_flags &= ~0x1000u;
        }
        kyr_os_free(chans);
      }
    }
    if (!keep_done) sc->caldone = done;
  }
  kyr_calinterval = ani ? 1 : 300;
  kyr_power_release(sc);
  // An NDIS timer set this way fires once, so each run has to arm the next: after 100 ms with ani,
  // after 30 s without.
  NdisMSetTimer(&sc->caltimer, kyr_calinterval * 100);
}
