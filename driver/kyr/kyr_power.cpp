// Chip power hold and the power-mode requests of the 802.11 layer.
#include <platform/ke.h>

#include "kyr/kyr_core.h"
#include "kyr/kyr_softc.h"

namespace {

// Under pwr_lock.
void SetModeLocked(kyr_softc* sc, ULONG mode) {
  sc->pwr_request = mode;
  kyr_pwrsave_set_mode_sync(sc);
}

}  // namespace

void kyr_pwrsave_set_mode_sync(kyr_softc* sc) {
  const ULONG to = sc->pwr_request;
  const ULONG from = sc->pwr_mode;
  if (to == from) return;
  // Full sleep to network sleep needs no chip call: the chip sleeps either way.
  if (!(from == KYR_PWR_FULL_SLEEP && to == KYR_PWR_NETWORK_SLEEP)) sc->hal->ops.SetPowerMode(sc->hal, to, 1);
  sc->pwr_mode = to;
}

void kyr_pwrsave_set_mode(kyr_softc* sc, ULONG mode) {
  sc->pwr_request = mode;
  kyr_pwrsave_set_mode_sync(sc);
}

void kyr_power_hold(kyr_softc* sc) {
  const KIRQL irql = KeAcquireSpinLockRaiseToDpc(&sc->pwr_lock);
  sc->pwr_irql = irql;
  if (sc->pwr_count == 0) {
    sc->pwr_saved = sc->pwr_mode;
    SetModeLocked(sc, KYR_PWR_AWAKE);
  }
  sc->pwr_count++;
  KeReleaseSpinLock(&sc->pwr_lock, irql);
}

void kyr_power_release(kyr_softc* sc) {
  const KIRQL irql = KeAcquireSpinLockRaiseToDpc(&sc->pwr_lock);
  sc->pwr_irql = irql;
  if (sc->pwr_count != 0 && --sc->pwr_count == 0) SetModeLocked(sc, sc->pwr_saved);
  KeReleaseSpinLock(&sc->pwr_lock, irql);
}

void kyr_pwrsave_awake(kyr_softc* sc) {
  const KIRQL irql = KeAcquireSpinLockRaiseToDpc(&sc->pwr_lock);
  sc->pwr_irql = irql;
  sc->pwr_saved = KYR_PWR_AWAKE;
  if (sc->pwr_mode != KYR_PWR_AWAKE) SetModeLocked(sc, KYR_PWR_AWAKE);
  KeReleaseSpinLock(&sc->pwr_lock, irql);
}

void kyr_pwrsave_full_sleep(kyr_softc* sc) {
  const KIRQL irql = KeAcquireSpinLockRaiseToDpc(&sc->pwr_lock);
  sc->pwr_irql = irql;
  if (sc->pwr_count != 0)
    sc->pwr_saved = KYR_PWR_FULL_SLEEP;
  else
    SetModeLocked(sc, KYR_PWR_FULL_SLEEP);
  KeReleaseSpinLock(&sc->pwr_lock, irql);
}

void kyr_pwrsave_network_sleep(kyr_softc* sc) {
  const KIRQL irql = KeAcquireSpinLockRaiseToDpc(&sc->pwr_lock);
  sc->pwr_irql = irql;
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
  sc->hal->ops.SetPowerMode(sc->hal, KYR_PWR_AWAKE, 1);
  KeReleaseSpinLock(&sc->pwr_lock, irql);
}
