// Scan engine: its block in the Hw11 context and its entry points.
#pragma once

#include <platform/ndis_core.h>
#include <platform/nt.h>

struct ieee80211_ic;
struct ieee80211_vap;
struct ieee80211_channel;
typedef struct _DOT11_SCAN_REQUEST_V2 DOT11_SCAN_REQUEST_V2, *PDOT11_SCAN_REQUEST_V2;

enum : ULONG {
  IEEE80211_SCAN_STATE_START = 0,
  IEEE80211_SCAN_STATE_LEAVE_HOME = 1,
  IEEE80211_SCAN_STATE_PROBE = 2,
  IEEE80211_SCAN_STATE_DWELL = 3,
  IEEE80211_SCAN_STATE_HOME = 4,
  IEEE80211_SCAN_STATE_IDLE = 5,
};

// Scan types of a request (dot11ScanType); the forced bit may be added to each.
enum : ULONG {
  IEEE80211_SCAN_TYPE_ACTIVE = 1,
  IEEE80211_SCAN_TYPE_PASSIVE = 2,
  IEEE80211_SCAN_TYPE_AUTO = 3,
  IEEE80211_SCAN_TYPE_FORCED = 0x80000000u,
};

// Times of the engine, in ms.
enum : ULONG {
  IEEE80211_SCAN_MAX_TIME = 60000,
  IEEE80211_SCAN_IO_BOUND = 7000,       // message I/O, from the first channel change on
  IEEE80211_SCAN_HOME_IO_BOUND = 6000,  // message I/O of each way back to the link's channel
  IEEE80211_SCAN_HOME_DWELL = 50,
  IEEE80211_SCAN_LEAVE_RETRY = 100,
  IEEE80211_SCAN_IDLE_BEFORE_LEAVE = 200,
  IEEE80211_SCAN_FORCED_FIRST_LEAVE = 5000,
  IEEE80211_SCAN_FORCED_LEAVE_AGAIN = 500,
  IEEE80211_SCAN_HOME_MAX = 1000,
  IEEE80211_SCAN_PSWAIT = 1000,
  IEEE80211_SCAN_PASSIVE_REDWELL = 105,
};

struct ieee80211_scan_state {
  NDIS_MINIPORT_TIMER ss_timer;
  NDIS_MINIPORT_TIMER ss_pswait_timer;
  NDIS_HANDLE ss_workitem;
  // A scan is outstanding from Hw11StartScan (running 1, done 0) to the end of Hw11ScanComplete
  // (running 0, done 1). The generation counts scan starts, so that the completion of a scan
  // never marks done a scan that was started while it reported; all three change under the
  // module-wide scan spin lock.
  ULONG ss_running;
  volatile LONG ss_done;
  ULONG ss_generation;
  volatile LONG ss_abort;
  ULONG ss_pswait;
  ULONG ss_active;
  volatile LONG ss_forced;
  volatile LONG ss_passive_wait;
  volatile LONG ss_tx_allowed;
  volatile LONG ss_on_home;
  DOT11_SCAN_REQUEST_V2* ss_request;
  ULONGLONG ss_start_time;  // system time, 100 ns
  ULONGLONG ss_io_start;    // system time of the first channel change; 0 before it
  LONG64 ss_io_token;       // the step's bound on the message I/O (kyr_scan_bound_io)
  ULONG ss_max_time;
  ULONG ss_probe_delay;
  ULONG ss_nchans;
  ieee80211_channel** ss_chans;
  ULONG ss_dwell;
  volatile LONG ss_home_beacons;
  volatile LONG ss_last_activity;  // ms up-time
  ULONG ss_home_return_time;       // ms up-time
  ULONG ss_home_dwell;
  ULONG ss_leave_retry;
  ULONG ss_chan_index;
  ULONG ss_state;
};

NTSTATUS ieee80211_scan_attach(ieee80211_ic* ic);
void ieee80211_scan_detach(ieee80211_ic* ic);
void ieee80211_scan_start(ieee80211_ic* ic);
void ieee80211_scan_abort(ieee80211_ic* ic);
void ieee80211_scan_set_forced(ieee80211_ic* ic, ULONG enable);
ULONG ieee80211_scan_tx_allowed(ieee80211_ic* ic);
ULONG ieee80211_scan_on_home_channel(ieee80211_ic* ic);
ULONGLONG ieee80211_scan_start_time(ieee80211_ic* ic);
void ieee80211_scan_beacon_hook(ieee80211_ic* ic, ULONG count_beacon);
void ieee80211_scan_note_activity(ieee80211_ic* ic);
BOOLEAN ieee80211_scan_is_associated(ieee80211_ic* ic);
void ieee80211_scan_pswait_notify(ieee80211_vap* vap, ULONG status);
void ieee80211_scan_pswait_done(ieee80211_ic* ic, ULONG cancel_timer);
// Outstanding-scan flags of the request side: marking a scan outstanding returns its
// generation; marking done takes effect only when no scan was started since that generation.
ULONG ieee80211_scan_mark_outstanding(ieee80211_ic* ic);
ULONG ieee80211_scan_generation(ieee80211_ic* ic);
void ieee80211_scan_mark_done(ieee80211_ic* ic, ULONG generation);
ULONG ieee80211_scan_done(ieee80211_ic* ic);
// Timer callbacks (context: the radio record); they only queue the step.
void ieee80211_scan_timer(PVOID system1, PVOID context, PVOID system2, PVOID system3);
void ieee80211_scan_pswait_timer(PVOID system1, PVOID context, PVOID system2, PVOID system3);
// The work item: runs one step under the module-wide scan mutex (context: the radio record).
void ieee80211_scan_work(PVOID context, NDIS_HANDLE work_item);
