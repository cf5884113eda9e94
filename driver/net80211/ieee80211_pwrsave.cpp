// Station power save: the per-interface state machine, its 200 ms inactivity check, the null
// frames that tell the access point we sleep or wake, and the scan's sleep away from home.
#include <platform/ndis.h>

#include "kyr/winvista/kyr_hw.h"
#include "net80211/ieee80211_mgmt.h"
#include "net80211/ieee80211_node.h"
#include "net80211/ieee80211_proto.h"
#include "net80211/ieee80211_scan.h"
#include "net80211/ieee80211_var.h"
#include "winvista/mp_recv.h"

namespace {

// Lets an idle station doze, but only after the access point has been told. The periodic check
// sets ips_sleep_pending; a null frame with PM = 1 goes out once the transmit queues are empty,
// and its completion moves the state to network sleep. A scan uses the same frame but waits on
// ips_scan_wait and learns the outcome through ieee80211_scan_pswait_notify. After attach, the
// state and both flags are written under ips_lock, while null frames and scan notifications go out
// after it is released.
constexpr ULONG kCheckMs = 200;
constexpr ULONG kInitialTimeoutMs = 400;
constexpr ULONG kDetachPollUs = 100 * 1000;
constexpr ULONG kCapPmgt = 0x200;       // radio capability: power management
constexpr ULONG kVapCapPwrsave = 0x40000;
constexpr ULONG kNullFailed = 1;        // status handed to the scan when no null frame went out

inline ieee80211_pwrsave_state* ps_of(ieee80211_vap* vap) { return &vap->iv_pwrsave; }
inline void ps_lock(ieee80211_pwrsave_state* ps) { NdisAcquireSpinLock(&ps->ips_lock); }
inline void ps_unlock(ieee80211_pwrsave_state* ps) { NdisReleaseSpinLock(&ps->ips_lock); }
// Converts 100 ns units to milliseconds. The ULONG wraps after about 49.7 days, so times must be
// compared by their signed difference.
inline ULONG now_ms() { return (ULONG)(OS_GET_TIME() / 10000); }
inline bool is_station(const ieee80211_vap* vap) { return vap->iv_ic->ic_opmode == IEEE80211_OPMODE_STATION; }
inline kyr_softc* sc_of(ieee80211_vap* vap) { return ieee80211_ic_to_softc(vap->iv_ic); }

// pm is 1 to announce sleep and 0 to announce being awake. False means no completion should be
// waited for, so the caller has to undo its pending flag itself.
bool send_null(ieee80211_vap* vap, ULONG pm) {
  ieee80211_node* bss = vap->iv_bss;
  if (bss == nullptr) return false;
  return NT_SUCCESS(ieee80211_send_nulldata(bss, pm));
}

// Arms the check timer once: an arming still pending is replaced, not counted twice.
void arm_check(ieee80211_pwrsave_state* ps, ULONG ms) {
  BOOLEAN cancelled = FALSE;
  NdisMCancelTimer(&ps->ips_timer, &cancelled);
  // ips_timer_runs counts armings whose callback has not started. A cancelled one will never
  // decrement the count itself, so it is done here.
  if (cancelled) InterlockedDecrement(&ps->ips_timer_runs);
  InterlockedIncrement(&ps->ips_timer_runs);
  NdisMSetTimer(&ps->ips_timer, ms);
}

void cancel_check(ieee80211_pwrsave_state* ps) {
  BOOLEAN cancelled = FALSE;
  NdisMCancelTimer(&ps->ips_timer, &cancelled);
  if (cancelled) InterlockedDecrement(&ps->ips_timer_runs);
}

}  // namespace

// Applies a transition to the radio and records it; asking for the current state succeeds without
// touching the radio.
int ieee80211_pwrsave_set_state(ieee80211_vap* vap, ULONG nstate) {
  ieee80211_pwrsave_state* ps = ps_of(vap);
  const ULONG cur = ps->ips_state;
  if (cur == nstate) return 0;
  kyr_softc* sc = sc_of(vap);
  const bool full_ok = ps->ips_full_sleep_allowed != 0;
  bool ok = false;
  switch (nstate) {
    case IEEE80211_PWRSAVE_AWAKE:
      ok = cur != IEEE80211_PWRSAVE_AWAKE;
      if (ok) kyr_pwrsave_awake(sc);
      break;
    case IEEE80211_PWRSAVE_FULL_SLEEP:
      ok = true;
      // The state is recorded even when the radio stays up, either because full sleep is not
      // allowed or because the interface is awake and running. Leaving RUN therefore clears
      // ips_run before asking for this state.
      if (full_ok && (cur != IEEE80211_PWRSAVE_AWAKE || !ps->ips_run)) kyr_pwrsave_full_sleep(sc);
      break;
    case IEEE80211_PWRSAVE_NETWORK_SLEEP:
      // Network sleep is entered only from AWAKE, so a late request cannot pull the radio out of
      // full or scan sleep.
      ok = cur == IEEE80211_PWRSAVE_AWAKE;
      if (ok) kyr_pwrsave_network_sleep(sc);
      break;
    case IEEE80211_PWRSAVE_SCAN_SLEEP:
      ok = cur == IEEE80211_PWRSAVE_AWAKE || cur == IEEE80211_PWRSAVE_NETWORK_SLEEP;
      // Scan sleep is a sleep only towards the access point: the radio itself has to be up to
      // scan, so it is woken from network sleep.
      if (ok && cur == IEEE80211_PWRSAVE_NETWORK_SLEEP) kyr_pwrsave_awake(sc);
      break;
    default:  // INIT is never entered again
      break;
  }
  if (!ok) {
    kyr_debug_print("%s: wrong state transition from %d to %d\n", "ieee80211_pwrsave_set_state", (int)cur,
                    (int)nstate);
    return -1;
  }
  ps->ips_state = nstate;
  return 0;
}

ULONG ieee80211_pwrsave_get_state(ieee80211_vap* vap) { return ps_of(vap)->ips_state; }

// Sets up the state of the interface embedded in ic. The listen times and timeouts are stored as a
// pair each, for the maximum and the fast mode; the initial inactivity timeout holds until
// ieee80211_pwrsave_set_mode picks one of them.
void ieee80211_pwrsave_attach(ieee80211_ic* ic, ULONG full_sleep_allowed, ULONG sleep_pwrsave, ULONG sleep_perf,
                              ULONG awake_pwrsave, ULONG awake_perf) {
  ieee80211_vap* vap = ieee80211_ic_embedded_vap(ic);
  ieee80211_pwrsave_state* ps = ps_of(vap);
  ps->ips_inact_timeout = kInitialTimeoutMs;
  ps->ips_mode = IEEE80211_PWRSAVE_MODE_OFF;
  ps->ips_state = IEEE80211_PWRSAVE_INIT;
  ps->ips_run = 0;
  ps->ips_sleep_pending = 0;
  ps->ips_scan_wait = 0;
  ps->ips_full_sleep_allowed = full_sleep_allowed;
  ps->ips_max_listen_time = sleep_pwrsave;
  ps->ips_fast_listen_time = sleep_perf;
  ps->ips_max_timeout = awake_pwrsave;
  ps->ips_fast_timeout = awake_perf;
  ps->ips_timer_runs = 0;
  NdisMInitializeTimer(&ps->ips_timer, ieee80211_ic_to_handle(ic), ieee80211_pwrsave_timer, vap);
  NdisAllocateSpinLock(&ps->ips_lock);
  ieee80211_ic_set_caps(ic, kCapPmgt);
  vap->iv_caps |= kVapCapPwrsave;
}

// ips_run is cleared first so that a check starting now returns without arming again. Then the
// pending arming is cancelled and the count polled every 100 ms until it reaches zero. NdisMSleep
// requires PASSIVE_LEVEL.
void ieee80211_pwrsave_detach(ieee80211_ic* ic) {
  ieee80211_pwrsave_state* ps = ps_of(ieee80211_ic_embedded_vap(ic));
  ps_lock(ps);
  ps->ips_run = 0;
  ps_unlock(ps);
  cancel_check(ps);
  while (ps->ips_timer_runs > 0) NdisMSleep(kDetachPollUs);
}

void ieee80211_pwrsave_init_state(ieee80211_vap* vap) {
  ieee80211_pwrsave_state* ps = ps_of(vap);
  ps_lock(ps);
  ieee80211_pwrsave_set_state(vap, IEEE80211_PWRSAVE_FULL_SLEEP);
  ps_unlock(ps);
}

void ieee80211_pwrsave_run_enter(ieee80211_vap* vap) {
  ieee80211_pwrsave_state* ps = ps_of(vap);
  ps_lock(ps);
  // Set before the change to AWAKE, and the flags of an earlier run are dropped before a check can
  // use them.
  ps->ips_run = 1;
  ieee80211_pwrsave_set_state(vap, IEEE80211_PWRSAVE_AWAKE);
  if (is_station(vap)) {
    ps->ips_sleep_pending = 0;
    ps->ips_scan_wait = 0;
    if (ps->ips_mode != IEEE80211_PWRSAVE_MODE_OFF) arm_check(ps, 0);
  }
  ps_unlock(ps);
}

void ieee80211_pwrsave_run_leave(ieee80211_vap* vap) {
  ieee80211_pwrsave_state* ps = ps_of(vap);
  ps_lock(ps);
  if (ps->ips_run) {
    if (is_station(vap)) cancel_check(ps);
    // Must precede the full-sleep request below: with ips_run still set, an awake radio would not
    // be powered down.
    ps->ips_run = 0;
  }
  ieee80211_pwrsave_set_state(vap, IEEE80211_PWRSAVE_FULL_SLEEP);
  ps_unlock(ps);
}

void ieee80211_pwrsave_timer(PVOID system1, PVOID context, PVOID system2, PVOID system3) {
  (void)system1;
  (void)system2;
  (void)system3;
  auto* vap = static_cast<ieee80211_vap*>(context);
  // Balances the increment made when this run was armed.
  InterlockedDecrement(&ps_of(vap)->ips_timer_runs);
  ieee80211_pwrsave_check(vap);
}

// One pass of the inactivity check. Outside RUN, on a non-station or with power save off it
// returns without arming again, which ends the cycle.
void ieee80211_pwrsave_check(ieee80211_vap* vap) {
  ieee80211_pwrsave_state* ps = ps_of(vap);
  ps_lock(ps);
  if (!ps->ips_run || vap->iv_state != IEEE80211_STATE_RUN || !is_station(vap) ||
      ps->ips_mode == IEEE80211_PWRSAVE_MODE_OFF) {
    ps_unlock(ps);
    return;
  }
  bool send = false;
  // The signed difference survives a wrap of the clock. With last activity at 1000 and a timeout
  // of 400, time 1400 gives 0 and is not yet idle; 1401 gives -1 and is.
  const LONG left = (LONG)(ps->ips_last_activity + ps->ips_inact_timeout - now_ms());
  if (left < 0 && ps->ips_state == IEEE80211_PWRSAVE_AWAKE &&
      !MpHasActiveUsers(ieee80211_ic_to_adapter(vap->iv_ic))) {
    // Set even when frames are still queued: data sends are held from here on, and
    // ieee80211_pwrsave_txq_drained sends the null frame once the queues are empty.
    ps->ips_sleep_pending = 1;
    if (kyr_tx_pending(sc_of(vap)) == 0) send = true;
  }
  ps_unlock(ps);
  // Sent without the lock, because ieee80211_pwrsave_null_complete takes the same lock. If the
  // send fails, the flag is cleared so that data is not held, and a later pass tries again.
  if (send && !send_null(vap, 1)) {
    ps_lock(ps);
    ps->ips_sleep_pending = 0;
    ps_unlock(ps);
  }
  // A mode change may have armed the timer meanwhile: the arming replaces it.
  ps_lock(ps);
  arm_check(ps, kCheckMs);
  ps_unlock(ps);
}

BOOLEAN ieee80211_pwrsave_sleep_pending(ieee80211_vap* vap) {
  const ieee80211_pwrsave_state* ps = ps_of(vap);
  return ps->ips_run && (ps->ips_sleep_pending || ps->ips_state == IEEE80211_PWRSAVE_SCAN_SLEEP);
}

void ieee80211_pwrsave_null_complete(ieee80211_vap* vap, ULONG status) {
  ieee80211_pwrsave_state* ps = ps_of(vap);
  bool notify = false;
  ps_lock(ps);
  // A wake-up in the meantime has cleared this flag, and the late completion then no longer puts
  // the radio to sleep.
  if (ps->ips_sleep_pending) {
    ps->ips_sleep_pending = 0;
    ieee80211_pwrsave_set_state(vap, status == 0 ? IEEE80211_PWRSAVE_NETWORK_SLEEP : IEEE80211_PWRSAVE_AWAKE);
  }
  if (ps->ips_scan_wait) {
    ps->ips_scan_wait = 0;
    // On success the state stays SCAN_SLEEP; on failure the access point does not know we are
    // away, so the interface returns to AWAKE and the scan is told.
    if (status != 0) ieee80211_pwrsave_set_state(vap, IEEE80211_PWRSAVE_AWAKE);
    notify = true;
  }
  ps_unlock(ps);
  if (notify) ieee80211_scan_pswait_notify(vap, status);
}

// Continues a sleep or scan that found frames still queued. If the interface left RUN meanwhile,
// no null frame is sent and a waiting scan is released with a failure status.
void ieee80211_pwrsave_txq_drained(ieee80211_ic* ic) {
  ieee80211_vap* vap = ieee80211_ic_embedded_vap(ic);
  ieee80211_pwrsave_state* ps = ps_of(vap);
  bool send = false, notify = false;
  ps_lock(ps);
  if (ps->ips_run && (ps->ips_sleep_pending || ps->ips_scan_wait)) {
    send = true;
  } else if (!ps->ips_run && ps->ips_scan_wait) {
    ps->ips_scan_wait = 0;
    notify = true;
  }
  ps_unlock(ps);
  if (send && !send_null(vap, 1)) {
    ps_lock(ps);
    // The send failed. A pending sleep is simply dropped, as nobody waits for it; a scan has to be
    // woken and notified or it would go on waiting.
    if (ps->ips_sleep_pending) {
      ps->ips_sleep_pending = 0;
    } else {
      ieee80211_pwrsave_set_state(vap, IEEE80211_PWRSAVE_AWAKE);
      ps->ips_scan_wait = 0;
      notify = true;
    }
    ps_unlock(ps);
  }
  if (notify) ieee80211_scan_pswait_notify(vap, kNullFailed);
}

void ieee80211_pwrsave_wakeup(ieee80211_vap* vap, ULONG reason) {
  ieee80211_pwrsave_state* ps = ps_of(vap);
  ps_lock(ps);
  // Cleared before the scan-sleep test, so any wake-up reason cancels a pending sleep even when
  // the state then stays as it is.
  ps->ips_sleep_pending = 0;
  // During a scan only its end may wake the interface; sends and TIM reports must not.
  if (ps->ips_state == IEEE80211_PWRSAVE_SCAN_SLEEP && reason != IEEE80211_PWRSAVE_WAKEUP_SCAN_END) {
    ps_unlock(ps);
    return;
  }
  ieee80211_pwrsave_set_state(vap, IEEE80211_PWRSAVE_AWAKE);
  // Only these two reasons announce the wake-up with a PM = 0 null frame, and only for a running
  // station. The decision is taken under the lock, the frame sent after it.
  const bool tell = (reason == IEEE80211_PWRSAVE_WAKEUP_TIM || reason == IEEE80211_PWRSAVE_WAKEUP_SCAN_END) &&
                    ps->ips_run && is_station(vap);
  ps_unlock(ps);
  if (tell) send_null(vap, 0);
}

// Start returns 0 when ieee80211_scan_pswait_notify reports the outcome, and -1 when no
// notification will follow. The end puts a running station back to AWAKE, or an interface outside
// RUN into full sleep, without sending a null frame.
int ieee80211_pwrsave_scan(ieee80211_vap* vap, int start) {
  ieee80211_pwrsave_state* ps = ps_of(vap);
  if (!start) {
    ps_lock(ps);
    if (!ps->ips_run)
      ieee80211_pwrsave_set_state(vap, IEEE80211_PWRSAVE_FULL_SLEEP);
    else if (is_station(vap) && ps->ips_state == IEEE80211_PWRSAVE_SCAN_SLEEP)
      ieee80211_pwrsave_set_state(vap, IEEE80211_PWRSAVE_AWAKE);
    ps_unlock(ps);
    return 0;
  }

  kyr_hw_flush_tx(vap);
  const ULONG opmode = vap->iv_ic->ic_opmode;
  if (opmode == IEEE80211_OPMODE_STATION) {
    ps_lock(ps);
    if (!ps->ips_run) {
      ps_unlock(ps);
      return -1;
    }
    ieee80211_pwrsave_set_state(vap, IEEE80211_PWRSAVE_SCAN_SLEEP);
    // Set before the queues are examined: if they drain right after the test,
    // ieee80211_pwrsave_txq_drained must already find the scan waiting.
    ps->ips_scan_wait = 1;
    ps->ips_sleep_pending = 0;
    ps_unlock(ps);
    if (kyr_tx_pending(sc_of(vap)) != 0) return 0;  // the null frame follows when the queues drain
    if (send_null(vap, 1)) return 0;
    ps_lock(ps);
    ieee80211_pwrsave_set_state(vap, IEEE80211_PWRSAVE_AWAKE);
    ps->ips_scan_wait = 0;
    ps_unlock(ps);
    return -1;
  }
  if (opmode == IEEE80211_OPMODE_IBSS) {
    ps_lock(ps);
    if (!ps->ips_run) {
      ps_unlock(ps);
      return -1;
    }
    ieee80211_pwrsave_set_state(vap, IEEE80211_PWRSAVE_SCAN_SLEEP);
    ps_unlock(ps);
    // An IBSS has no access point to inform, so success is reported at once. The notification runs
    // before this function returns 0, and the caller must be ready for it by then.
    ieee80211_scan_pswait_notify(vap, 0);
    return 0;
  }
  return -1;
}

// Changes the mode for stations only; values above MAX are ignored. Switching to OFF cancels
// nothing here: the next check sees the mode and stops.
void ieee80211_pwrsave_set_mode(ieee80211_vap* vap, ULONG mode) {
  if (!is_station(vap) || mode > IEEE80211_PWRSAVE_MODE_MAX) return;
  ieee80211_pwrsave_state* ps = ps_of(vap);
  ps_lock(ps);
  if (mode != ps->ips_mode) {
    if (mode != IEEE80211_PWRSAVE_MODE_OFF) {
      ps->ips_inact_timeout = mode == IEEE80211_PWRSAVE_MODE_FAST ? ps->ips_fast_timeout : ps->ips_max_timeout;
      kyr_beacon_reconfig(vap);
      // The check stopped with OFF (or stops at its next pass): start it again.
      if (ps->ips_run && ps->ips_mode == IEEE80211_PWRSAVE_MODE_OFF) arm_check(ps, 0);
    }
    // Stored after the arming, yet still under the lock. A check that fires at once waits for the
    // lock and so sees the new mode, not OFF.
    ps->ips_mode = mode;
  }
  ps_unlock(ps);
}

void ieee80211_pwrsave_tim_unicast(ieee80211_ic* ic) {
  ieee80211_vap* vap = ieee80211_ic_embedded_vap(ic);
  // The buffered unicast traffic counts as activity, so the full inactivity timeout runs again
  // before the next sleep.
  ps_of(vap)->ips_last_activity = now_ms();
  ieee80211_pwrsave_wakeup(vap, IEEE80211_PWRSAVE_WAKEUP_TIM);
}

// Wakes only the radio; ips_state stays NETWORK_SLEEP, which is how ieee80211_pwrsave_resleep
// knows to put it back.
void ieee80211_pwrsave_tim_mcast(ieee80211_ic* ic) { kyr_pwrsave_awake(ieee80211_ic_to_softc(ic)); }

void ieee80211_pwrsave_resleep(ieee80211_vap* vap) {
  ieee80211_pwrsave_state* ps = ps_of(vap);
  ps_lock(ps);
  // Calls the driver core directly, since ieee80211_pwrsave_set_state would return early for an
  // unchanged state. In any other state the radio is left alone.
  if (ps->ips_state == IEEE80211_PWRSAVE_NETWORK_SLEEP) kyr_pwrsave_network_sleep(sc_of(vap));
  ps_unlock(ps);
}

ULONG ieee80211_pwrsave_max_listen_time(ieee80211_vap* vap) { return ps_of(vap)->ips_max_listen_time; }
ULONG ieee80211_pwrsave_fast_listen_time(ieee80211_vap* vap) { return ps_of(vap)->ips_fast_listen_time; }
