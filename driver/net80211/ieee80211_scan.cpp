// Scan engine: six states whose steps run one at a time in the scan work item under one
// module-wide guarded mutex. Each step ends by arming the scan timer (or the power-save wait
// timer) for the next one; the timers only queue the work item.
#include "net80211/ieee80211_scan.h"

#include <platform/dot11.h>
#include <platform/ke.h>

#include <cstring>

#include "extensible/sta_context.h"
#include "kyr/winvista/kyr_hw.h"
#include "net80211/ieee80211_hw.h"
#include "net80211/ieee80211_oids.h"
#include "net80211/ieee80211_mgmt.h"
#include "net80211/ieee80211_proto.h"
#include "net80211/ieee80211_var.h"
#include "winvista/mp_main.h"
#include "winvista/mp_scan.h"

namespace {

constexpr NDIS_ERROR_CODE kErrorOutOfResources = static_cast<NDIS_ERROR_CODE>(0xC0001389L);

// Shared by every adapter: the mutex every step holds and the spin lock of the power-save wait
// flag (and of the outstanding-scan flags). Initialised once, by the first attach.
struct ScanModule {
  KGUARDED_MUTEX mutex;
  KSPIN_LOCK lock;
  KIRQL lock_irql;
  volatile LONG ready;  // 0 not initialised, 1 initialising, 2 ready
};
ScanModule g_scan;

void scan_module_init() {
  if (InterlockedCompareExchange(&g_scan.ready, 1, 0) == 0) {
    KeInitializeGuardedMutex(&g_scan.mutex);
    KeInitializeSpinLock(&g_scan.lock);
    InterlockedExchange(&g_scan.ready, 2);
    return;
  }
  while (InterlockedCompareExchange(&g_scan.ready, 2, 2) != 2) {
    // another adapter's attach is initialising the module's objects
  }
}

void scan_lock() { KeAcquireSpinLock(&g_scan.lock, &g_scan.lock_irql); }
void scan_unlock() { KeReleaseSpinLock(&g_scan.lock, g_scan.lock_irql); }

inline ieee80211_scan_state* scan_of(ieee80211_ic* ic) { return &ic->ic_hw11->Scan; }
inline ieee80211_vap* vap_of(ieee80211_ic* ic) { return ieee80211_ic_embedded_vap(ic); }
inline LONG read_interlocked(volatile LONG* p) { return InterlockedCompareExchange(p, 0, 0); }

// Milliseconds since the scan started, from the system time.
ULONGLONG ms_since_start(const ieee80211_scan_state* ss) { return (OS_GET_TIME() - ss->ss_start_time) / 10000; }

void queue_step(ieee80211_ic* ic) {
  NdisQueueIoWorkItem(scan_of(ic)->ss_workitem, ieee80211_scan_work, ic);
}

void arm(ieee80211_ic* ic, ULONG ms) { NdisMSetTimer(&scan_of(ic)->ss_timer, ms); }

// The scan's message I/O is bounded from its first channel change on: past
// IEEE80211_SCAN_IO_BOUND its channel changes fail at once, and the scan ends, aborted, at its
// next step, so that a device that answers slowly or partly has it confirmed in time.
ULONGLONG ms_since_io_start(const ieee80211_scan_state* ss) { return (OS_GET_TIME() - ss->ss_io_start) / 10000; }

void bound_io(ieee80211_ic* ic) {
  ieee80211_scan_state* ss = scan_of(ic);
  if (ss->ss_io_start == 0 || ss->ss_io_token != 0) return;
  const ULONGLONG spent = ms_since_io_start(ss);
  if (spent < IEEE80211_SCAN_IO_BOUND)
    ss->ss_io_token = kyr_scan_bound_io(ic, static_cast<ULONG>(IEEE80211_SCAN_IO_BOUND - spent));
}

void unbound_io(ieee80211_ic* ic) {
  ieee80211_scan_state* ss = scan_of(ic);
  kyr_scan_unbound_io(ic, ss->ss_io_token);
  ss->ss_io_token = 0;
}

// Each way back to the link (its filter, association and channel) has a bound of its own, so
// that a scan that ran out of time still returns to the link.
void bound_home_io(ieee80211_ic* ic) {
  unbound_io(ic);
  scan_of(ic)->ss_io_token = kyr_scan_bound_io(ic, IEEE80211_SCAN_HOME_IO_BOUND);
}

bool time_over(ieee80211_scan_state* ss) {
  if (ss->ss_io_start != 0 && ms_since_io_start(ss) >= IEEE80211_SCAN_IO_BOUND) InterlockedExchange(&ss->ss_abort, 1);
  if (read_interlocked(&ss->ss_abort)) return true;
  return ss->ss_max_time != 0 && ms_since_start(ss) >= ss->ss_max_time;
}

bool can_leave(ieee80211_ic* ic) {
  ieee80211_scan_state* ss = scan_of(ic);
  if (!ieee80211_scan_is_associated(ic)) return true;
  if (read_interlocked(&ss->ss_forced) && ms_since_start(ss) >= IEEE80211_SCAN_FORCED_FIRST_LEAVE) return true;
  return MpGetUpTimeMs() - static_cast<ULONG>(read_interlocked(&ss->ss_last_activity)) >=
         IEEE80211_SCAN_IDLE_BEFORE_LEAVE;
}

bool can_leave_again(ieee80211_ic* ic) {
  ieee80211_scan_state* ss = scan_of(ic);
  const ULONG now = MpGetUpTimeMs();
  const ULONG since_home = now - ss->ss_home_return_time;
  if (!ieee80211_scan_is_associated(ic)) return true;
  if (read_interlocked(&ss->ss_forced) && since_home >= IEEE80211_SCAN_FORCED_LEAVE_AGAIN) return true;
  const LONG needed = ic->ic_opmode == IEEE80211_OPMODE_IBSS ? 3 : 1;
  return now - static_cast<ULONG>(read_interlocked(&ss->ss_last_activity)) >= IEEE80211_SCAN_IDLE_BEFORE_LEAVE &&
         since_home >= IEEE80211_SCAN_HOME_DWELL &&
         (read_interlocked(&ss->ss_home_beacons) >= needed || since_home >= IEEE80211_SCAN_HOME_MAX);
}

// One probe request per SSID entry of the request, with its BSSID and extra elements. The
// request's offsets were checked against its length by Hw11StartScan.
void send_probes(ieee80211_ic* ic) {
  ieee80211_scan_state* ss = scan_of(ic);
  const DOT11_SCAN_REQUEST_V2* req = ss->ss_request;
  if (req == nullptr) return;
  const UCHAR* ssids = req->ucBuffer + req->udot11SSIDsOffset;
  const UCHAR* ies = req->uIEsLength != 0 ? req->ucBuffer + req->uIEsOffset : nullptr;
  for (ULONG i = 0; i < req->uNumOfdot11SSIDs; ++i) {
    DOT11_SSID ssid;
    std::memcpy(&ssid, ssids + i * sizeof(DOT11_SSID), sizeof(ssid));
    ieee80211_send_probereq_bcast(vap_of(ic), req->dot11BSSID, &ssid, ies, req->uIEsLength);
  }
}

void resume_traffic(ieee80211_ic* ic) {
  kyr_scan_resume_traffic(ic, ieee80211_scan_is_associated(ic) ? 1 : 0);
  ieee80211_pwrsave_wakeup(vap_of(ic), IEEE80211_PWRSAVE_WAKEUP_SCAN_END);
}

void scan_complete(ieee80211_ic* ic) {
  ieee80211_scan_state* ss = scan_of(ic);
  ss->ss_state = IEEE80211_SCAN_STATE_IDLE;
  kyr_led_scan_end(ic);
  Hw11ScanComplete(ic, read_interlocked(&ss->ss_abort) ? TRUE : FALSE);
}

bool bss_channel_valid(const ieee80211_ic* ic) {
  return ic->ic_bsschan != nullptr && ic->ic_bsschan != ieee80211_chan_any();
}

void scan_finish(ieee80211_ic* ic) {
  ieee80211_scan_state* ss = scan_of(ic);
  bound_home_io(ic);
  kyr_scan_end(ic);
  if (bss_channel_valid(ic) && ic->ic_curchan != ic->ic_bsschan) Hw11SetChannelNow(ic, ic->ic_bsschan);
  InterlockedExchange(&ss->ss_on_home, 1);
  InterlockedExchange(&ss->ss_tx_allowed, 1);
  resume_traffic(ic);
  scan_complete(ic);
}

void probe_channel(ieee80211_ic* ic) {
  ieee80211_scan_state* ss = scan_of(ic);
  const bool passive_chan = (ic->ic_curchan->chan_flags & IEEE80211_CHAN_PASSIVE) != 0;
  if (ss->ss_active && !passive_chan) send_probes(ic);
  ss->ss_state = IEEE80211_SCAN_STATE_DWELL;
  arm(ic, ss->ss_dwell);
  // A passive channel is probed only when a beacon arrives while this dwell is pending; the
  // flag goes up after the timer so that a beacon always finds the dwell armed.
  if (ss->ss_active && passive_chan) InterlockedExchange(&ss->ss_passive_wait, 1);
}

enum LeaveFrom { kFromStart, kFromHome, kFromScanChannel };

void goto_channel(ieee80211_ic* ic, LeaveFrom from) {
  ieee80211_scan_state* ss = scan_of(ic);
  if (from != kFromScanChannel) kyr_scan_start(ic);
  InterlockedExchange(&ss->ss_passive_wait, 0);
  InterlockedExchange(&ss->ss_on_home, 0);
  Hw11SetChannelNow(ic, ss->ss_chans[ss->ss_chan_index]);
  if (ss->ss_active && ss->ss_probe_delay != 0) {
    ss->ss_state = IEEE80211_SCAN_STATE_PROBE;
    arm(ic, ss->ss_probe_delay);
    return;
  }
  probe_channel(ic);
}

void return_home(ieee80211_ic* ic) {
  ieee80211_scan_state* ss = scan_of(ic);
  bound_home_io(ic);
  kyr_scan_end(ic);
  if (bss_channel_valid(ic)) Hw11SetChannelNow(ic, ic->ic_bsschan);
  InterlockedExchange(&ss->ss_home_beacons, 0);
  ss->ss_home_return_time = MpGetUpTimeMs();
  InterlockedExchange(&ss->ss_on_home, 1);
  InterlockedExchange(&ss->ss_tx_allowed, 1);
  resume_traffic(ic);
  MpResumeSends(ieee80211_ic_to_adapter(ic));
  ss->ss_state = IEEE80211_SCAN_STATE_HOME;
  arm(ic, ss->ss_home_dwell);
}

// Tells power save that the radio is about to leave; the step goes on when it reports the
// PM = 1 null frame done, at once when there is nothing to wait for, or after 1,000 ms.
void pswait_start(ieee80211_ic* ic) {
  ieee80211_scan_state* ss = scan_of(ic);
  scan_lock();
  ss->ss_pswait = 1;
  scan_unlock();
  if (ieee80211_pwrsave_scan(vap_of(ic), 1) != 0) {
    ieee80211_scan_pswait_done(ic, FALSE);
    return;
  }
  // Power save may already have reported (ad hoc); then there is no wait left to time.
  scan_lock();
  if (ss->ss_pswait) NdisMSetTimer(&ss->ss_pswait_timer, IEEE80211_SCAN_PSWAIT);
  scan_unlock();
}

void ieee80211_scan_state_start(ieee80211_ic* ic) {
  ieee80211_scan_state* ss = scan_of(ic);
  if (time_over(ss)) {
    scan_finish(ic);
    return;
  }
  if (!can_leave(ic)) {
    arm(ic, ss->ss_leave_retry);
    return;
  }
  InterlockedExchange(&ss->ss_tx_allowed, 0);
  ss->ss_io_start = OS_GET_TIME();
  bound_io(ic);
  if (!ieee80211_scan_is_associated(ic)) {
    goto_channel(ic, kFromStart);
    return;
  }
  ss->ss_state = IEEE80211_SCAN_STATE_LEAVE_HOME;
  pswait_start(ic);
}

void ieee80211_scan_state_leave_home(ieee80211_ic* ic) {
  ieee80211_scan_state* ss = scan_of(ic);
  if (time_over(ss)) {
    scan_finish(ic);
    return;
  }
  // Under the test harness a station that wants a connection scans without leaving home.
  const STA_CONTEXT* sta = ic->ic_owner;
  if (ic->ic_dtm_test_mode == 1 && ic->ic_packet_filter != 0 && sta->ConnectionState > 0) {
    scan_finish(ic);
    return;
  }
  goto_channel(ic, kFromHome);
}

void ieee80211_scan_state_probe(ieee80211_ic* ic) {
  if (time_over(scan_of(ic))) {
    scan_finish(ic);
    return;
  }
  probe_channel(ic);
}

void ieee80211_scan_state_dwell(ieee80211_ic* ic) {
  ieee80211_scan_state* ss = scan_of(ic);
  if (time_over(ss)) {
    scan_finish(ic);
    return;
  }
  if (++ss->ss_chan_index >= ss->ss_nchans) {
    scan_finish(ic);
    return;
  }
  if (ieee80211_scan_is_associated(ic))
    return_home(ic);
  else
    goto_channel(ic, kFromScanChannel);
}

void ieee80211_scan_state_home(ieee80211_ic* ic) {
  ieee80211_scan_state* ss = scan_of(ic);
  if (time_over(ss)) {
    scan_finish(ic);
    return;
  }
  if (!can_leave_again(ic)) {
    arm(ic, ss->ss_home_dwell);
    return;
  }
  InterlockedExchange(&ss->ss_tx_allowed, 0);
  ss->ss_state = IEEE80211_SCAN_STATE_LEAVE_HOME;
  pswait_start(ic);
}

void ieee80211_scan_state_idle(ieee80211_ic* ic) { (void)ic; }

typedef void (*scan_state_fn)(ieee80211_ic* ic);
const scan_state_fn kScanStates[6] = {
    ieee80211_scan_state_start, ieee80211_scan_state_leave_home, ieee80211_scan_state_probe,
    ieee80211_scan_state_dwell, ieee80211_scan_state_home,       ieee80211_scan_state_idle,
};

}  // namespace

NTSTATUS ieee80211_scan_attach(ieee80211_ic* ic) {
  ieee80211_scan_state* ss = scan_of(ic);
  const NDIS_HANDLE handle = ieee80211_ic_to_handle(ic);
  InterlockedExchange(&ss->ss_tx_allowed, 1);
  InterlockedExchange(&ss->ss_on_home, 1);
  InterlockedExchange(&ss->ss_last_activity, static_cast<LONG>(MpGetUpTimeMs()));
  InterlockedExchange(&ss->ss_done, 1);
  NdisMInitializeTimer(&ss->ss_timer, handle, ieee80211_scan_timer, ic);
  NdisMInitializeTimer(&ss->ss_pswait_timer, handle, ieee80211_scan_pswait_timer, ic);
  ss->ss_workitem = NdisAllocateIoWorkItem(handle);
  scan_module_init();
  if (ss->ss_workitem == nullptr) {
    NdisWriteErrorLogEntry(handle, kErrorOutOfResources, 0);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  return STATUS_SUCCESS;
}

void ieee80211_scan_detach(ieee80211_ic* ic) {
  ieee80211_scan_state* ss = scan_of(ic);
  BOOLEAN cancelled = FALSE;
  NdisMCancelTimer(&ss->ss_timer, &cancelled);
  NdisMCancelTimer(&ss->ss_pswait_timer, &cancelled);
  if (ss->ss_workitem != nullptr) {
    NdisFreeIoWorkItem(ss->ss_workitem);
    ss->ss_workitem = nullptr;
  }
}

void ieee80211_scan_start(ieee80211_ic* ic) {
  ieee80211_scan_state* ss = scan_of(ic);
  const ULONG type = ss->ss_request->dot11ScanType;
  ss->ss_chan_index = 0;
  ss->ss_state = IEEE80211_SCAN_STATE_START;
  ss->ss_start_time = OS_GET_TIME();
  ss->ss_home_dwell = IEEE80211_SCAN_HOME_DWELL;
  ss->ss_leave_retry = IEEE80211_SCAN_LEAVE_RETRY;
  ss->ss_max_time = IEEE80211_SCAN_MAX_TIME;
  ss->ss_io_start = 0;
  ss->ss_io_token = 0;
  InterlockedExchange(&ss->ss_abort, 0);
  InterlockedExchange(&ss->ss_forced, (type & IEEE80211_SCAN_TYPE_FORCED) ? 1 : 0);

  ieee80211_vap* vap = vap_of(ic);
  if (vap->iv_state == IEEE80211_STATE_INIT) ieee80211_new_state(vap, IEEE80211_STATE_SCAN, 0);

  const ULONG kind = type & ~IEEE80211_SCAN_TYPE_FORCED;
  ss->ss_active = (kind == IEEE80211_SCAN_TYPE_ACTIVE || kind == IEEE80211_SCAN_TYPE_AUTO) ? 1 : 0;
  if (StaIsScanInProgress(ic->ic_owner)) kyr_led_scan_start(ic);
  arm(ic, 0);
}

void ieee80211_scan_abort(ieee80211_ic* ic) { InterlockedExchange(&scan_of(ic)->ss_abort, 1); }

void ieee80211_scan_set_forced(ieee80211_ic* ic, ULONG enable) {
  if (enable) InterlockedExchange(&scan_of(ic)->ss_forced, 1);
}

ULONG ieee80211_scan_tx_allowed(ieee80211_ic* ic) {
  return static_cast<ULONG>(read_interlocked(&scan_of(ic)->ss_tx_allowed));
}

ULONG ieee80211_scan_on_home_channel(ieee80211_ic* ic) {
  return static_cast<ULONG>(read_interlocked(&scan_of(ic)->ss_on_home));
}

ULONGLONG ieee80211_scan_start_time(ieee80211_ic* ic) { return scan_of(ic)->ss_start_time; }

void ieee80211_scan_beacon_hook(ieee80211_ic* ic, ULONG count_beacon) {
  ieee80211_scan_state* ss = scan_of(ic);
  if (ss->ss_state == IEEE80211_SCAN_STATE_HOME && count_beacon) InterlockedIncrement(&ss->ss_home_beacons);
  if (InterlockedExchange(&ss->ss_passive_wait, 0) == 1) {
    BOOLEAN pending = FALSE;
    NdisMCancelTimer(&ss->ss_timer, &pending);
    if (pending) {
      send_probes(ic);
      arm(ic, IEEE80211_SCAN_PASSIVE_REDWELL);
    }
  }
}

void ieee80211_scan_note_activity(ieee80211_ic* ic) {
  ieee80211_scan_state* ss = scan_of(ic);
  const ULONG state = ss->ss_state;
  if (state == IEEE80211_SCAN_STATE_START || state == IEEE80211_SCAN_STATE_HOME)
    InterlockedExchange(&ss->ss_last_activity, static_cast<LONG>(MpGetUpTimeMs()));
}

BOOLEAN ieee80211_scan_is_associated(ieee80211_ic* ic) {
  const STA_CONTEXT* sta = ic->ic_owner;
  return vap_of(ic)->iv_state == IEEE80211_STATE_RUN && bss_channel_valid(ic) && !sta->RoamForBeaconLoss
             ? TRUE
             : FALSE;
}

void ieee80211_scan_pswait_notify(ieee80211_vap* vap, ULONG status) {
  (void)status;  // a failed null frame ends the wait just the same
  ieee80211_scan_pswait_done(vap->iv_ic, TRUE);
}

void ieee80211_scan_pswait_done(ieee80211_ic* ic, ULONG cancel_timer) {
  ieee80211_scan_state* ss = scan_of(ic);
  bool queue = false;
  scan_lock();
  if (ss->ss_pswait) {
    ss->ss_pswait = 0;
    if (cancel_timer) {
      BOOLEAN cancelled = FALSE;
      NdisMCancelTimer(&ss->ss_pswait_timer, &cancelled);
    }
    queue = true;
  }
  scan_unlock();
  if (queue) queue_step(ic);
}

void ieee80211_scan_timer(PVOID system1, PVOID context, PVOID system2, PVOID system3) {
  (void)system1;
  (void)system2;
  (void)system3;
  queue_step(static_cast<ieee80211_ic*>(context));
}

void ieee80211_scan_pswait_timer(PVOID system1, PVOID context, PVOID system2, PVOID system3) {
  (void)system1;
  (void)system2;
  (void)system3;
  auto* ic = static_cast<ieee80211_ic*>(context);
  ieee80211_scan_state* ss = scan_of(ic);
  bool queue = false;
  scan_lock();
  if (ss->ss_pswait) {
    ss->ss_pswait = 0;
    queue = true;
  }
  scan_unlock();
  if (queue) queue_step(ic);
}

void ieee80211_scan_work(PVOID context, NDIS_HANDLE work_item) {
  (void)work_item;
  auto* ic = static_cast<ieee80211_ic*>(context);
  KeAcquireGuardedMutex(&g_scan.mutex);
  const ULONG state = scan_of(ic)->ss_state;
  if (state < sizeof(kScanStates) / sizeof(kScanStates[0])) {
    bound_io(ic);
    kScanStates[state](ic);
    unbound_io(ic);
  }
  KeReleaseGuardedMutex(&g_scan.mutex);
}

ULONG ieee80211_scan_mark_outstanding(ieee80211_ic* ic) {
  ieee80211_scan_state* ss = scan_of(ic);
  scan_lock();
  const ULONG generation = ++ss->ss_generation;
  InterlockedExchange(&ss->ss_done, 0);
  ss->ss_running = 1;
  scan_unlock();
  return generation;
}

ULONG ieee80211_scan_generation(ieee80211_ic* ic) {
  scan_lock();
  const ULONG generation = scan_of(ic)->ss_generation;
  scan_unlock();
  return generation;
}

void ieee80211_scan_mark_done(ieee80211_ic* ic, ULONG generation) {
  ieee80211_scan_state* ss = scan_of(ic);
  scan_lock();
  if (ss->ss_generation == generation) {
    ss->ss_running = 0;
    InterlockedExchange(&ss->ss_done, 1);
  }
  scan_unlock();
}

ULONG ieee80211_scan_done(ieee80211_ic* ic) { return static_cast<ULONG>(read_interlocked(&scan_of(ic)->ss_done)); }
