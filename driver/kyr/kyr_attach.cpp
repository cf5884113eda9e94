// Attach, start, reset, stop and detach of the driver core.
#include <platform/ke.h>
#include <platform/ndis.h>

#include <cstring>

#include "kyr/kyr_beacon.h"
#include "kyr/kyr_core.h"
#include "kyr/kyr_cwm.h"
#include "kyr/kyr_ieee80211.h"
#include "kyr/kyr_led.h"
#include "kyr/kyr_pktlog.h"
#include "kyr/kyr_recv.h"
#include "kyr/kyr_softc.h"
#include "kyr/kyr_tx.h"
#include "kyr/kyr_usb_calls.h"
#include "net80211/ieee80211_proto.h"
#include "net80211/ieee80211_var.h"
#include "rate_control/kyr_rate.h"

namespace {

constexpr ULONG KYR_ABI_EXPECTED = KYR_HAL_ABI_VERSION;
constexpr ULONG KYR_HAL_KEYTYPE_CLEAR = 5;
constexpr ULONG KYR_HAL_KEYTYPE_TKIP = 4;

bool Cap(kyr_hal* ah, ULONG type, ULONG subtype = 0, ULONG* value = nullptr) {
  return ah->ops.GetCapability(ah, type, subtype, value) == HAL_OK;
}

// bit may hold several flags, which then change together.
void SetBit(kyr_softc* sc, ULONG bit, bool on) {
  if (on)
    sc->state |= bit;
  else
    sc->state &= ~bit;
}

// One bit per key-cache entry: entry 35 is bit 3 of byte 4.
void KeymapSet(kyr_softc* sc, ULONG i) { sc->keymap[i / 8] |= (UCHAR)(1u << (i % 8)); }

void SetCurChan(kyr_softc* sc) {
  ieee80211_channel* c = kyr_ic_curchan(sc->ic);
  // Cleared first, so without a current channel the record is all zero instead of naming the
  // previous one.
  sc->curchan = {};
  if (c == nullptr) return;
  sc->curchan.channel = c->chan_freq;
  sc->curchan.channelFlags = kyr_chan2flags(c);
}

// What a failed attach undoes: everything made so far, the hardware object last.
NTSTATUS AttachFailed(kyr_softc* sc, kyr_hal* ah, NTSTATUS status) {
  // Each step tests its pointer, so this serves a failure at any stage, provided wow, cwm and rate
  // are null when the attach begins. ah is passed in because sc->hal is not yet set when the ABI
  // check fails.
  if (sc->wow != nullptr) {
    kyr_os_free(sc->wow);
    sc->wow = nullptr;
  }
  if (sc->cwm != nullptr) kyr_cwm_detach(sc);
  if (sc->rate != nullptr) {
    kyr_rate_detach(sc->rate);
    sc->rate = nullptr;
  }
  if (ah != nullptr) kyr_hal_detach(ah);
  sc->hal = nullptr;
  return status;
}

}  // namespace

ULONG kyr_chip_reset(kyr_softc* sc, kyr_hal_channel* chan, ULONG chanchange, HAL_STATUS* status) {
  kyr_hal* ah = sc->hal;
  kyr_cwm_hwstate hw{};
  // The channel-width state is read at each reset, so a change of width reaches the chip with the
  // next one. The chain masks must already be in the softc.
  kyr_cwm_gethwstate(sc, &hw);
  return ah->ops.Reset(ah, kyr_ic_get_opmode(sc->ic), chan, hw.ht_macmode, sc->txchainmask, sc->rxchainmask,
                       hw.ht_extprotspacing, chanchange, status);
}

NTSTATUS kyr_attach(USHORT devid, kyrusb_softc* usb, kyr_softc* sc, ieee80211_ic* ic) {
  // Set until kyr_init has started the chip, so that a stop before then touches no hardware.
  sc->state |= KYR_ST_INVALID;
  std::memset(sc->name, 0, sizeof sc->name);
  std::memcpy(sc->name, "kyr0", 4);
  sc->ic = ic;
  kyr_debug_print("%s: devid 0x%x\n", sc->name, devid);

  ULONG words = 0;
  kyr_os_get_cachewords(sc->osdev, &words);
  // The size arrives in 4-byte words: 16 words make a 64-byte line.
  sc->cachelsz = (USHORT)(words * 4);
  KeInitializeSpinLock(&sc->pwr_lock);

  kyr_hal_attach_args args = {0, usb, sc->osdev->adapter, reinterpret_cast<PVOID>(&kyr_os_read_pci_config)};
  HAL_STATUS status = 0;
  kyr_hal* ah = kyr_hal_attach(devid, sc, &args, &status);
  if (ah == nullptr) {
    kyr_debug_print("%s: unable to attach hardware; HAL status %u\n", sc->name, status);
    return AttachFailed(sc, nullptr, KYR_ATTACH_FAILED);
  }
  // With another ABI the operations table may be laid out differently, so nothing is called
  // through it here except the detach.
  if (ah->ah_abi != KYR_ABI_EXPECTED) {
    kyr_debug_print("%s: HAL ABI msmatch; driver expects 0x%x, HAL reports 0x%x\n", sc->name, KYR_ABI_EXPECTED,
                    ah->ah_abi);
    return AttachFailed(sc, ah, KYR_ATTACH_FAILED);
  }
  sc->hal = ah;

  if (Cap(ah, 4)) sc->state |= KYR_ST_CAP4;

  // Key cache: entries 0-3, 32-35, 64-67 and 96-99 stay reserved.
  sc->keymax = ah->ops.GetKeyCacheSize(ah);
  // The cache is cut to the size the key map covers; the loop below then clears every entry in
  // use.
  if (sc->keymax > KYR_KEYMAX) {
    kyr_debug_print("%s: Warning, using only %u entries in %u key cache\n", sc->name, KYR_KEYMAX, sc->keymax);
    sc->keymax = KYR_KEYMAX;
  }
  for (ULONG i = 0; i < sc->keymax; i++) ah->ops.ResetKeyCacheEntry(ah, (USHORT)i);
  for (ULONG base = 0; base < KYR_KEYMAX; base += 32)
    for (ULONG i = 0; i < 4; i++) KeymapSet(sc, base + i);

  // Regulatory domain and country.
  ULONG eeprom_rd = 0;
  // Read before the configured domain is written, so it shows the EEPROM's own value. It stays 0
  // if the chip reports none, and only then does the configured country code count.
  ah->ops.GetCapability(ah, 0, 0, &eeprom_rd);
  if (kyr_cfg.regdmn != 0) ah->ops.SetRegulatoryDomain(ah, (USHORT)kyr_cfg.regdmn, &status);
  kyr_countrycode = 0;
  if (eeprom_rd == 0 && kyr_cfg.ccode[0] != 0) kyr_countrycode = kyr_hal_find_country(kyr_cfg.ccode);
  kyr_outdoor = 0;
  kyr_xchanmode = kyr_cfg.extendedChanMode;

  // Must follow the country, outdoor and channel-mode choices above, which decide the channel
  // list.
  NTSTATUS st = kyr_getchannels(sc, kyr_countrycode, kyr_outdoor, kyr_xchanmode);
  if (st != STATUS_SUCCESS) return AttachFailed(sc, ah, st);

  // Rate tables: every mode but FH.
  kyr_rate_module_init();
  for (ULONG mode = 1; mode < KYR_NUM_MODES; mode++)
    if (mode != 4) kyr_rate_setup(sc, mode);
  kyr_setup_subrates(sc);
  kyr_setcurmode(sc, 1);

  ic->ic_caps = 0;
  sc->setdefantenna = kyr_setdefantenna;

  sc->rate = kyr_rate_attach(ah);
  if (sc->rate == nullptr) return AttachFailed(sc, ah, KYR_ATTACH_FAILED);

  OS_INIT_NDIS_TIMER(sc->osdev, &sc->caltimer, kyr_calibrate, sc);
  kyr_led_init(sc, sc->osdev, ah, &sc->led, &kyr_cfg);

  sc->state |= KYR_ST_HW_RADIO | KYR_ST_SW_RADIO;

  // Radio record: PHY type word, vendor features.
  kyr_ic_set_bcn_chan_check(ic, 2);
  kyr_ic_clear_vendor_features(ic, 0xFF);
  if (Cap(ah, 14)) kyr_ic_set_vendor_features(ic, 0x04);
  if (Cap(ah, 13)) kyr_ic_set_vendor_features(ic, 0x20);
  if (kyr_hal_country_modes(ah, kyr_countrycode) & 0x22) kyr_ic_set_vendor_features(ic, 0x01);
  sc->ffdepth = 2;

  // Capability word and hardware ciphers (HAL key types 0 WEP, 1 AES-OCB, 2 AES-CCM, 3 CKIP, 4 TKIP).
  kyr_ic_set_caps(ic, 0x2181C500);
  static const ULONG kCipherCaps[] = {IEEE80211_C_WEP, IEEE80211_C_AES, IEEE80211_C_AES_CCM, IEEE80211_C_CKIP,
                                      IEEE80211_C_TKIP};
  // k is both the HAL key type and the index into kCipherCaps, so the table must keep the order of
  // the HAL types.
  for (ULONG k = 0; k < 5; k++)
    if (Cap(ah, 1, k)) kyr_ic_set_caps(ic, kCipherCaps[k]);
  if (kyr_ic_test_caps(ic, IEEE80211_C_TKIP)) {
    // TKIP also needs its MIC. If the hardware computes it but not for WME frames, WME is
    // withdrawn.
    if (Cap(ah, 1, 127)) {
      kyr_ic_set_caps(ic, IEEE80211_C_TKIPMIC);
      if (Cap(ah, 22))
        kyr_ic_set_caps(ic, IEEE80211_C_WME_TKIPMIC);
      else
        kyr_ic_clear_caps(ic, IEEE80211_C_WME);
    }
    if (Cap(ah, 3)) sc->state |= KYR_ST_SPLITMIC;
  }
  if (Cap(ah, 1, KYR_HAL_KEYTYPE_CLEAR)) sc->state |= KYR_ST_CLEAR_KEY;
  (void)KYR_HAL_KEYTYPE_TKIP;

  // The feature is switched on first and then read back, so the state bit shows what the chip
  // accepted.
  if (Cap(ah, 19)) ah->ops.SetCapability(ah, 19, 1, 1, nullptr);
  SetBit(sc, KYR_ST_CAP19, Cap(ah, 19, 1));
  SetBit(sc, KYR_ST_CAP16, Cap(ah, 16));
  if ((sc->state & KYR_ST_CAP16) || Cap(ah, 15)) kyr_ic_set_caps(ic, 0x2000);
  kyr_ic_set_caps(ic, 0x80000000u);

  // HT.
  ic->ic_htcap = 0;
  ic->ic_htextcap = 0;
  // Without HT the aggregation settings are skipped, so the configuration cannot switch
  // aggregation on for such a chip.
  if (Cap(ah, 30)) {
    kyr_ic_set_caps(ic, IEEE80211_C_HT);
    kyr_ic_set_htcap(ic, 0x104E);
    kyr_ic_set_htextcap(ic, 6);
    kyr_ic_set_maxampdu(ic, 3);
    kyr_ic_set_mpdudensity(ic, 0);
    kyr_ic_set_flags_ext(ic, IEEE80211_FEXT_HTCAP);
    kyr_ic_set_aggr_limit(ic, kyr_cfg.aggrLimit);
    kyr_ic_set_aggr_subframes(ic, kyr_cfg.aggrSubframes);
    // The transmit aggregation code tests this bit before it sets up a node's TID records.
    SetBit(sc, KYR_ST_TX_AGGR, kyr_cfg.txAggrEnable != 0);
    SetBit(sc, KYR_ST_RX_AGGR, kyr_cfg.rxAggrEnable != 0);
  }
  kyr_ic_clear_htflags(ic, 0xFFFF);
  if (kyr_ic_test_htcap(ic, 0x40)) kyr_ic_set_htflags(ic, 0x1);

  st = kyr_cwm_attach(sc);
  if (st != STATUS_SUCCESS) return AttachFailed(sc, ah, st);

  SetBit(sc, KYR_ST_BSSIDMASK, Cap(ah, 18));
  SetBit(sc, KYR_ST_CAP20, Cap(ah, 20));
  if (Cap(ah, 37)) {
    sc->state2 |= KYR_ST2_WOW;
    sc->wow = static_cast<kyr_wow*>(kyr_os_malloc(sc->osdev, sizeof(kyr_wow), NormalPoolPriority));
    if (sc->wow == nullptr) return AttachFailed(sc, ah, KYR_ATTACH_FAILED);
    // Zeroed before use. Both AttachFailed and kyr_detach free the record when the pointer is set.
    std::memset(sc->wow, 0, sizeof(kyr_wow));
  } else {
    sc->state2 &= ~KYR_ST2_WOW;
  }

  ieee80211_ic_set_flags(ic, IEEE80211_F_DATAPAD);

  // Chain masks: the configured ones, or what the chip reports.
  ULONG v = 0;
  // A configured mask other than 0 wins; otherwise the chip's report is used, or 0 if it gives
  // none. v is cleared between the two queries so the transmit value cannot leak into the receive
  // mask.
  kyr_ic_set_tx_chainmask(ic, kyr_cfg.txChainMask ? kyr_cfg.txChainMask : (Cap(ah, 33, 0, &v) ? (UCHAR)v : 0));
  v = 0;
  kyr_ic_set_rx_chainmask(ic, kyr_cfg.rxChainMask ? kyr_cfg.rxChainMask : (Cap(ah, 34, 0, &v) ? (UCHAR)v : 0));
  sc->rxchaindetect[0] = kyr_cfg.rxChainDetectRef;
  sc->rxchaindetect[1] = kyr_cfg.rxChainDetectThreshA;
  sc->rxchaindetect[2] = kyr_cfg.rxChainDetectThreshG;
  sc->rxchaindetect[3] = kyr_cfg.rxChainDetectDeltaA;
  sc->rxchaindetect[4] = kyr_cfg.rxChainDetectDeltaG;

  // Antenna diversity.
  const bool diversity = Cap(ah, 5);
  // Both bits follow the one capability, and the chip is then told the same choice.
  SetBit(sc, KYR_ST_DIVERSITY_SUP | KYR_ST_DIVERSITY, diversity);
  ah->ops.SetCapability(ah, 5, 1, diversity ? 1 : 0, nullptr);
  sc->defant = (UCHAR)ah->ops.GetDefAntenna(ah);
  SetBit(sc, KYR_ST_CAP9, Cap(ah, 9));

  // Addresses.
  ah->ops.GetMacAddress(ah, ic->ic_myaddr);
  if (sc->state & KYR_ST_BSSIDMASK) {
    ah->ops.GetBssIdMask(ah, sc->bssidmask);
    // Clears bits 1 to 3 of the first byte and keeps the rest, so 0xFF becomes 0xF1, before the
    // mask goes back to the chip.
    sc->bssidmask[0] &= 0xF1;
    ah->ops.SetBssIdMask(ah, sc->bssidmask);
  }

  // RF-kill polling; kyr_init arms the timer.
  if (Cap(ah, 25)) {
    // kyr_init and kyr_stop test this flag before they touch the timer, which is set up only here.
    sc->state |= KYR_ST_RFKILL;
    ah->ops.SetCapability(ah, 25, 1, 1, nullptr);
    OS_INIT_TIMER(&sc->rfkilltimer, sc->osdev, 2000, kyr_rfkill_poll, sc);
  }

  // Without its interface the radio cannot run: a failed 802.11 attach fails this one.
  const NTSTATUS attached = ieee80211_ic_attach(ic);
  // Joined after every other step that can fail, as AttachFailed does not undo a completed 802.11
  // attach.
  if (!NT_SUCCESS(attached)) {
    kyr_debug_print("%s: 802.11 layer attach failed, status 0x%x\n", sc->name, attached);
    return AttachFailed(sc, ah, attached);
  }
  kyr_pktlog_init();
  // The two-bit setting goes into bits 1 and 2 and the other bits are kept: a setting of 3 gives
  // 6.
  sc->coalesce = (sc->coalesce & ~6u) | ((ULONG)(kyr_cfg.txCoalescingEnable & 3) << 1);
  return STATUS_SUCCESS;
}

// Starts the chip, from a first start or a running state. The order matters: everything is
// stopped, the chain masks and channel are set, the chip is activated and reset, and receive
// starts last. A failed reset or receive start returns before KYR_ST_INVALID is cleared.
NTSTATUS kyr_init(ieee80211_ic* ic, ULONG activate_chip) {
  kyr_softc* sc = ieee80211_ic_to_softc(ic);
  kyr_hal* ah = sc->hal;
  kyr_debug_print("%s: mode %d\n", sc->name, kyr_ic_get_opmode(ic));

  kyr_pwrsave_reset(sc);
  // On a first start the flag is still set, so this clears only the software side.
  kyr_stop_locked(sc);

  // Hardware TKIP MIC when it serves WME too, or without WME.
  const bool hw_mic = kyr_ic_test_caps(ic, IEEE80211_C_WME_TKIPMIC) || !kyr_ic_test_flags(ic, IEEE80211_F_WME);
  ah->ops.SetCapability(ah, 2, 0, hw_mic ? 1 : 0, nullptr);

  kyr_cwm_init(sc);
  // Copied before the reset below, which hands both masks to the chip.
  sc->txchainmask = kyr_ic_get_tx_chainmask(ic);
  sc->rxchainmask = kyr_ic_get_rx_chainmask(ic);
  if (activate_chip) ah->ops.SetChipActive(ah, 1);

  SetCurChan(sc);
  HAL_STATUS status = 0;
  if (!kyr_chip_reset(sc, &sc->curchan, 0, &status)) {
    kyr_debug_print("%s: unable to reset hardware; hal status %u (freq %u flags 0x%x)\n", sc->name, status,
                    sc->curchan.channel, sc->curchan.channelFlags);
    return STATUS_UNSUCCESSFUL;
  }
  kyr_update_txpow(sc);
  if (kyr_startrecv(sc) != STATUS_SUCCESS) {
    kyr_debug_print("%s: unable to start recv logic\n", sc->name);
    return STATUS_UNSUCCESSFUL;
  }

  // The mask goes to the chip with the next radio on, reset, state change or beacon set-up.
  sc->imask = 0xC0000071u;
  if (Cap(ah, 31)) sc->imask |= 0x20000000u;
  if (Cap(ah, 30)) sc->imask |= 0x10000000u;
  if ((sc->state & KYR_ST_CAP4) && kyr_ic_get_opmode(ic) == IEEE80211_OPMODE_STATION) sc->imask |= 0x1000u;
  if (sc->state & KYR_ST_RFKILL) {
    sc->imask |= 0x1000000u;
    // The switch is read once now, so the radio state is right before the first poll.
    SetBit(sc, KYR_ST_HW_RADIO, !kyr_hal_rfkill_asserted(ah));
    OS_SET_TIMER(&sc->rfkilltimer);
  }

  kyr_chan_change(sc, kyr_ic_curchan(ic));
  kyr_pcie_set_aspm(sc, kyr_cfg.pcieDisableAspmOnRfWake ? 0 : 1);
  // Cleared only when the chip is running; from here on a stop also shuts down the hardware.
  sc->state &= ~KYR_ST_INVALID;
  ieee80211_stop_all_vaps(ic);
  // The LED shows the radio as on only when both the hardware and the software switch are.
  kyr_led_start(&sc->led, (sc->state & KYR_ST_HW_RADIO) && (sc->state & KYR_ST_SW_RADIO));
  return STATUS_SUCCESS;
}

NTSTATUS kyr_reset(ieee80211_ic* ic) {
  kyr_softc* sc = ieee80211_ic_to_softc(ic);
  kyr_hal* ah = sc->hal;
  // The transport is started over by the OS's reset alone (kyrusb_restart, before this): the
  // chip's own resets keep what the transport has to report.
  kyr_power_hold(sc);
  SetCurChan(sc);
  // Interrupts go off before the queues are emptied and come back as the last step, when receive
  // and beacons are set up again.
  ah->ops.SetInterrupts(ah, 0);
  kyr_draintxq(sc);
  ieee80211_flush_pending_sends(ic);
  kyr_stoprecv(sc);
  kyr_rx_flush(sc);
  HAL_STATUS status = 0;
  // Asks for a channel-change reset, where kyr_init passes 0. The failure path must still release
  // the power hold.
  if (!kyr_chip_reset(sc, &sc->curchan, 1, &status)) {
    kyr_debug_print("%s: %s: unable to reset hardware; hal status %u\n", sc->name, "kyr_reset", status);
    kyr_power_release(sc);
    return STATUS_UNSUCCESSFUL;
  }
  if (kyr_startrecv(sc) != STATUS_SUCCESS)
    kyr_debug_print("%s: %s: unable to start recv logic\n", sc->name, "kyr_reset");
  kyr_chan_change(sc, kyr_ic_curchan(ic));
  kyr_update_txpow(sc);
  // The reset loses the beacon timers, so they are programmed again if they were running.
  if (sc->state & KYR_ST_BEACON_TIMERS) kyr_beacon_config(sc, nullptr);
  ah->ops.SetInterrupts(ah, sc->imask);
  kyr_power_release(sc);
  return STATUS_SUCCESS;
}

NTSTATUS kyr_stop_locked(kyr_softc* sc) {
  kyr_hal* ah = sc->hal;
  // Paired with the release at the end; both branches below run with the chip held awake.
  kyr_power_hold(sc);
  kyr_debug_print("%s: invalid %u\n", sc->name, sc->state & KYR_ST_INVALID);
  ieee80211_stop_all_vaps(sc->ic);
  if (sc->state & KYR_ST_INVALID) {
    // The chip is gone: nothing of it is touched.
    kyr_led_stop(&sc->led);
    kyr_draintxq(sc);
    // The receive unit is not stopped in this branch, so the list pointers are cleared by hand.
    sc->rxlink = nullptr;
    sc->rxswlink = nullptr;
  } else {
    ah->ops.SetInterrupts(ah, 0);
    kyr_draintxq(sc);
    kyr_stoprecv(sc);
    // The PHY goes off last, after transmit and receive have been shut down.
    ah->ops.PhyDisable(ah);
  }
  kyr_power_release(sc);
  return STATUS_SUCCESS;
}

NTSTATUS kyr_stop(ieee80211_ic* ic) {
  kyr_softc* sc = ieee80211_ic_to_softc(ic);
  kyr_cwm_stop(sc);
  if (!(sc->state & KYR_ST_INVALID)) {
    // The chip must be awake before the LED code and the stop below reach its registers.
    kyr_pwrsave_awake(sc);
    kyr_led_radio_disable(&sc->led);
  }
  const NTSTATUS st = kyr_stop_locked(sc);
  // Cancelled after the stop, so that no poll runs while the radio is down; kyr_init arms it
  // again.
  if (sc->state & KYR_ST_RFKILL) OS_CANCEL_TIMER(&sc->rfkilltimer, 1);
  return st;
}

void kyr_hw_suspend(kyr_softc* sc) {
  kyr_hal* ah = sc->hal;
  // With a radio switch off the stop is skipped and the chip only woken, as the calls below still
  // need it to answer.
  if ((sc->state & KYR_ST_SW_RADIO) && (sc->state & KYR_ST_HW_RADIO))
    kyr_stop(sc->ic);
  else
    kyr_pwrsave_awake(sc);
  // Set after kyr_stop, which would otherwise skip the hardware part of its work.
  sc->state |= KYR_ST_INVALID;
  ah->ops.SetChipActive(ah, 0);
  ah->ops.Disable(ah);
  kyr_pwrsave_full_sleep(sc);
}

NTSTATUS kyr_detach(kyr_softc* sc) {
  kyr_debug_print("%s\n", sc->name);
  // A null hardware object means the attach failed or a detach already ran, so a second call does
  // nothing.
  if (sc->hal == nullptr) return STATUS_SUCCESS;
  kyr_stop(sc->ic);
  // No calibration tick may run on the records freed below.
  OS_CANCEL_NDIS_TIMER(&sc->caltimer);
  if (!(sc->state & KYR_ST_INVALID)) sc->hal->ops.SetPowerMode(sc->hal, KYR_PWR_AWAKE, 1);
  // The 802.11 layer leaves first, while the rate and hardware objects it may call are still
  // there; the hardware object goes after those built on it.
  ieee80211_ic_detach(sc->ic);
  kyr_cwm_detach(sc);
  kyr_rate_detach(sc->rate);
  sc->rate = nullptr;
  kyr_hal_detach(sc->hal);
  sc->hal = nullptr;
  kyr_pktlog_free();
  if (sc->wow != nullptr) {
    kyr_os_free(sc->wow);
    sc->wow = nullptr;
  }
  return STATUS_SUCCESS;
}

NTSTATUS kyr_reset_stats(ieee80211_ic* ic) {
  kyr_softc* sc = ieee80211_ic_to_softc(ic);
  std::memset(sc->modestats, 0, sizeof sc->modestats);
  return STATUS_SUCCESS;
}
