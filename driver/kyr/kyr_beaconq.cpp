// The beacon transmit queue and its contention parameters.
#include "kyr/kyr_beacon.h"
#include "kyr/kyr_ieee80211.h"
#include "kyr/kyr_softc.h"

// Creates the beacon transmit queue and tunes its contention to the operating mode. An AP's beacon
// goes out without backoff, while in other modes it contends with values derived from the
// best-effort parameters.
LONG kyr_beaconq_setup(kyr_hal* ah) {
  kyr_hal_txq_info qi{};
  qi.aifs = 1;
  qi.cwmin = 0;
  qi.cwmax = 0;
  return ah->ops.SetupTxQueue(ah, KYR_TXQ_BEACON, &qi);
}

int kyr_beaconq_config(kyr_softc* sc) {
  kyr_hal* ah = sc->hal;
  const ULONG q = (ULONG)sc->bhalq;
  kyr_hal_txq_info qi{};
  ah->ops.GetTxQueueProps(ah, q, &qi);
  if (kyr_ic_get_opmode(sc->ic) == IEEE80211_OPMODE_AP) {
    qi.aifs = 1;
    qi.cwmin = 0;
    qi.cwmax = 0;
  } else {
    // IBSS: the channel's best-effort parameters.
    const ieee80211_wme_acparams* wp = &kyr_ic_wme_params(sc->ic)[0];
    qi.aifs = wp->acp_aifsn;
    // With acp_logcwmin 4 this is 2 * 15 = 30; acp_logcwmax 10 gives 1023.
    qi.cwmin = 2 * ((1u << wp->acp_logcwmin) - 1);
    qi.cwmax = (1u << wp->acp_logcwmax) - 1;
  }
  if (!ah->ops.SetTxQueueProps(ah, q, &qi)) {
    kyr_debug_print("%s: unable to update h/w beacon queue parameters\n", "kyr_beaconq_config");
    return 0;
  }
  ah->ops.ResetTxQueue(ah, q);
  return 1;
}
