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

struct ieee80211_scan_state {
  NDIS_MINIPORT_TIMER ss_timer;
  NDIS_MINIPORT_TIMER ss_pswait_timer;
  NDIS_HANDLE ss_workitem;
  ULONG ss_done;
  volatile LONG ss_abort;
  ULONG ss_pswait;
  ULONG ss_active;
  volatile LONG ss_forced;
  ULONG ss_passive_wait;
  volatile LONG ss_tx_allowed;
  volatile LONG ss_on_home;
  DOT11_SCAN_REQUEST_V2* ss_request;
  ULONGLONG ss_start_time;
  ULONG ss_max_time;
  ULONG ss_probe_delay;
  ULONG ss_nchans;
  ieee80211_channel** ss_chans;
  ULONG ss_dwell;
  volatile LONG ss_home_beacons;
  ULONG ss_last_activity;
  ULONG ss_home_return_time;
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
