/*
 * Counts the sleep, flush and beacon calls of the power-save code and answers its queries from the
 * single object behind pscore(), whose counts add up until a test clears them.
 */
#include "fakes/fake_pwrsave_core.h"

#include "kyr/winvista/kyr_hw.h"
#include "winvista/mp_recv.h"

namespace fake {
PwrsaveCore& pscore() {
  static PwrsaveCore c;
  return c;
}
}  // namespace fake

using fake::pscore;

void kyr_pwrsave_full_sleep(kyr_softc*) { pscore().full_sleeps++; }
void kyr_pwrsave_network_sleep(kyr_softc*) { pscore().network_sleeps++; }
void kyr_hw_flush_tx(ieee80211_vap*) { pscore().flushes++; }
ULONG kyr_tx_pending(kyr_softc*) { return pscore().tx_pending; }
void kyr_beacon_reconfig(ieee80211_vap*) { pscore().beacon_reconfigs++; }
BOOLEAN MpHasActiveUsers(PMP_ADAPTER) { return pscore().active_users; }
