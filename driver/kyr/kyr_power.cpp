// Chip power hold and the power-mode requests of the 802.11 layer.
#include <platform/ke.h>
#include <platform/ndis.h>

#include "kyr/kyr_beacon.h"
#include "kyr/kyr_core.h"
#include "kyr/kyr_cwm.h"
#include "kyr/kyr_ieee80211.h"
#include "kyr/kyr_led.h"
#include "kyr/kyr_recv.h"
#include "kyr/kyr_softc.h"
#include "kyr/kyr_tx.h"
#include "net80211/ieee80211_var.h"
#include "winvista/mp_radio.h"

namespace {

// Under pwr_lock.
void SetModeLocked(kyr_softc* sc, ULONG mode) {
  sc->pwr_request = mode;
  kyr_pwrsave_set_mode_sync(sc);
}

}  // namespace

// Brings the chip to pwr_request. pwr_mode is the mode last applied, so asking for the current
// mode costs no chip call, and it is updated even when the chip call is skipped.
void kyr_pwrsave_set_mode_sync(kyr_softc* sc) {
  const ULONG to = sc->pwr_request;
  const ULONG from = sc->pwr_mode;
  if (to == from) return;
  // Full sleep to network sleep needs no chip call: the chip sleeps either way.
  if (!(from == KYR_PWR_FULL_SLEEP && to == KYR_PWR_NETWORK_SLEEP)) sc->hal->ops.SetPowerMode(sc->hal, to, 1);
  sc->pwr_mode = to;
}

// Takes no lock itself and leaves pwr_count and pwr_saved alone, so a last kyr_power_release still
// goes to pwr_saved.
void kyr_pwrsave_set_mode(kyr_softc* sc, ULONG mode) {
  sc->pwr_request = mode;
  kyr_pwrsave_set_mode_sync(sc);
}

// Holds nest: the first one wakes the chip and later ones just count. From network sleep, two
// holds and two releases take pwr_count through 1, 2, 1, 0, and the second release restores
// network sleep.
void kyr_power_hold(kyr_softc* sc) {
  const KIRQL irql = KeAcquireSpinLockRaiseToDpc(&sc->pwr_lock);
  sc->pwr_irql = irql;
  if (sc->pwr_count == 0) {
    // Must come before the wake-up, which overwrites pwr_mode.
    sc->pwr_saved = sc->pwr_mode;
    SetModeLocked(sc, KYR_PWR_AWAKE);
  }
  sc->pwr_count++;
  KeReleaseSpinLock(&sc->pwr_lock, irql);
}

void kyr_power_release(kyr_softc* sc) {
  const KIRQL irql = KeAcquireSpinLockRaiseToDpc(&sc->pwr_lock);
  sc->pwr_irql = irql;
  // A release at count 0 does nothing, which covers a holder whose count kyr_pwrsave_reset has
  // cleared in the meantime.
  if (sc->pwr_count != 0 && --sc->pwr_count == 0) SetModeLocked(sc, sc->pwr_saved);
  KeReleaseSpinLock(&sc->pwr_lock, irql);
}

void kyr_pwrsave_awake(kyr_softc* sc) {
  const KIRQL irql = KeAcquireSpinLockRaiseToDpc(&sc->pwr_lock);
  sc->pwr_irql = irql;
  // Replaces the mode a holder saved, so the last release leaves the chip awake instead of putting
  // it back to sleep.
  sc->pwr_saved = KYR_PWR_AWAKE;
  if (sc->pwr_mode != KYR_PWR_AWAKE) SetModeLocked(sc, KYR_PWR_AWAKE);
  KeReleaseSpinLock(&sc->pwr_lock, irql);
}

void kyr_pwrsave_full_sleep(kyr_softc* sc) {
  const KIRQL irql = KeAcquireSpinLockRaiseToDpc(&sc->pwr_lock);
  sc->pwr_irql = irql;
  // While anyone holds the chip the sleep is just recorded; the last release carries it out.
  if (sc->pwr_count != 0)
    sc->pwr_saved = KYR_PWR_FULL_SLEEP;
  else
    SetModeLocked(sc, KYR_PWR_FULL_SLEEP);
  KeReleaseSpinLock(&sc->pwr_lock, irql);
}

void kyr_pwrsave_network_sleep(kyr_softc* sc) {
  const KIRQL irql = KeAcquireSpinLockRaiseToDpc(&sc->pwr_lock);
  sc->pwr_irql = irql;
  // As with full sleep, a held chip stays awake and the wish waits in pwr_saved. Without holders,
  // a chip in full sleep is left there.
  if (sc->pwr_count != 0) {
    // A pending full sleep wins.
    if (sc->pwr_saved != KYR_PWR_FULL_SLEEP) sc->pwr_saved = KYR_PWR_NETWORK_SLEEP;
  } else if (sc->pwr_mode != KYR_PWR_FULL_SLEEP) {
    SetModeLocked(sc, KYR_PWR_NETWORK_SLEEP);
  }
  KeReleaseSpinLock(&sc->pwr_lock, irql);
}

void kyr_pwrsave_reset(kyr_softc* sc) {
  const KIRQL irql = KeAcquireSpinLockRaiseToDpc(&sc->pwr_lock);
  sc->pwr_irql = irql;
  sc->pwr_count = 0;
  sc->pwr_saved = KYR_PWR_AWAKE;
  sc->pwr_mode = KYR_PWR_AWAKE;
  // Calls the chip directly, because kyr_pwrsave_set_mode_sync would skip the call once pwr_mode
  // reads awake.
  sc->hal->ops.SetPowerMode(sc->hal, KYR_PWR_AWAKE, 1);
  KeReleaseSpinLock(&sc->pwr_lock, irql);
}

// ---- Radio off and on, the radio switch, link power management ----

namespace {

void SetCurChanFromRadio(kyr_softc* sc) {
  ieee80211_channel* c = kyr_ic_curchan(sc->ic);
  // Without a current channel, sc->curchan keeps its last value and the chip reset uses that.
  if (c == nullptr) return;
  sc->curchan.channel = c->chan_freq;
  sc->curchan.channelFlags = kyr_chan2flags(c);
}

}  // namespace

NTSTATUS kyr_radio_disable(kyr_softc* sc) {
  if (sc->state & KYR_ST_INVALID) return STATUS_UNSUCCESSFUL;
  kyr_hal* ah = sc->hal;
  // Keeps the chip awake for the register work below; the full sleep requested near the end takes
  // effect at the last release.
  kyr_power_hold(sc);
  kyr_led_radio_disable(&sc->led);
  kyr_cwm_radio_disable(sc);
  SetCurChanFromRadio(sc);
  ah->ops.SetInterrupts(ah, 0);
  kyr_draintxq(sc);
  // Reception stops before the flush, which then drops the frames already finished.
  kyr_stoprecv(sc);
  kyr_rx_flush(sc);
  HAL_STATUS status = 0;
  // A failed reset is logged and the shutdown goes on, so the caller still gets success.
  if (!kyr_chip_reset(sc, &sc->curchan, 0, &status))
    kyr_debug_print("%s: %s: unable to reset hardware; hal status %u\n", sc->name, "kyr_radio_disable", status);
  ah->ops.PhyDisable(ah);
  // All interrupts were masked above; with KYR_ST_RFKILL set, this mask is put back.
  if (sc->state & KYR_ST_RFKILL) ah->ops.SetInterrupts(ah, 0x81000000u);
  kyr_pcie_radio_aspm(sc, 1);
  kyr_pwrsave_full_sleep(sc);
  kyr_power_release(sc);
  return STATUS_SUCCESS;
}

NTSTATUS kyr_radio_enable(kyr_softc* sc) {
  if (sc->state & KYR_ST_INVALID) return STATUS_UNSUCCESSFUL;
  kyr_hal* ah = sc->hal;
  kyr_power_hold(sc);
  // After a radio-off the hold has just saved full sleep; this changes the saved mode to awake so
  // that the release below does not switch the chip off again.
  kyr_pwrsave_awake(sc);
  kyr_pcie_radio_aspm(sc, 0);
  SetCurChanFromRadio(sc);
  HAL_STATUS status = 0;
  if (!kyr_chip_reset(sc, &sc->curchan, 0, &status))
    kyr_debug_print("%s: %s: unable to reset hardware; hal status %u\n", sc->name, "kyr_radio_enable", status);
  kyr_update_txpow(sc);
  if (kyr_startrecv(sc) != STATUS_SUCCESS)
    kyr_debug_print("%s: %s: unable to start recv logic\n", sc->name, "kyr_radio_enable");
  if (sc->state & KYR_ST_BEACON_TIMERS) kyr_beacon_config(sc, nullptr);
  // Interrupts come on after the reset, receive start and beacon set-up, so handlers do not run
  // against a half-started chip.
  ah->ops.SetInterrupts(ah, sc->imask);
  kyr_led_radio_enable(&sc->led);
  kyr_cwm_radio_enable(sc);
  kyr_power_release(sc);
  return STATUS_SUCCESS;
}

void kyr_hw_set_radio_state(kyr_softc* sc, ULONG on) {
  const bool now = on != 0;
  // Compares as booleans, so a repeated report of the same switch position does not reach
  // MpRadioStateChange.
  if (now == ((sc->state & KYR_ST_HW_RADIO) != 0)) return;
  if (now)
    sc->state |= KYR_ST_HW_RADIO;
  else
    sc->state &= ~KYR_ST_HW_RADIO;
  MpRadioStateChange(sc->osdev->mp, now ? 1 : 0);
}

int kyr_rfkill_poll(PVOID arg) {
  kyr_softc* sc = static_cast<kyr_softc*>(arg);
  if (sc->state & KYR_ST_INVALID) return STATUS_UNSUCCESSFUL;  // kyr_init arms the timer again
  kyr_hal* ah = sc->hal;
  if (ah->ops.GetCapability(ah, 25, 3, nullptr) != HAL_OK) {
    const ULONG on = kyr_hal_rfkill_asserted(ah) ? 0 : 1;
    if (on != ((sc->state & KYR_ST_HW_RADIO) ? 1u : 0u)) kyr_hw_set_radio_state(sc, on);
    return 0;
  }
  // The transport's radio-switch upcall reports the switch; keep the chip's clock ticking.
  kyr_power_hold(sc);
  // The hold wakes a sleeping chip, and the stall keeps it awake for at least 2 microseconds
  // before it may sleep again.
  KeStallExecutionProcessor(2);
  kyr_power_release(sc);
  return 0;
}

void kyr_beacon_reconfig(ieee80211_vap* vap) {
  kyr_softc* sc = ieee80211_ic_to_softc(kyr_vap_ic(vap));
  if (kyr_vap_get_state(vap) != IEEE80211_STATE_RUN || (sc->state & KYR_ST_SYNC_BEACON)) return;
  kyr_power_hold(sc);
  kyr_beacon_config(sc, nullptr);
  kyr_power_release(sc);
}

void kyr_pcie_radio_aspm(kyr_softc* sc, ULONG on) {
  if (kyr_cfg.pcieDisableAspmOnRfWake) kyr_pcie_set_aspm(sc, on);
}

void kyr_pcie_set_aspm(kyr_softc* sc, ULONG apply) {
  kyr_hal* ah = sc->hal;
  if (ah->ops.GetCapability(ah, 29, 1, nullptr) != HAL_OK || ah->ops.GetCapability(ah, 29, 0, nullptr) != HAL_OK)
    return;
  UCHAR b = 0;
  NdisMGetBusData(sc->osdev->adapter, PCI_WHICHSPACE_CONFIG, 0x70, &b, 1);
  // Only the low two bits change: 0x43 becomes 0x41 with pcieAspm 1 and apply set, and 0x40 with
  // apply clear.
  b &= (UCHAR)~0x3;
  if (apply) b |= (UCHAR)(kyr_cfg.pcieAspm & 0x3);
  NdisMSetBusData(sc->osdev->adapter, PCI_WHICHSPACE_CONFIG, 0x70, &b, 1);
}
