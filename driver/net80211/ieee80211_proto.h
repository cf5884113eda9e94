// Interface state machine, beacon miss, power save and protocol utilities used by the
// radio record, the interface and the channel code.
#pragma once

#include <platform/nt.h>

struct ieee80211_ic;
struct ieee80211_vap;
struct ieee80211_node;
struct ieee80211_rateset;

// Names of the interface states, indexed by state (the driver core's debug output uses them).
extern const char* const ieee80211_state_name[6];

// State machine and beacon miss.
// The driver core first; then power save on entering or leaving RUN and on INIT. A failing
// driver core leaves the state as it was and its status is returned.
NTSTATUS ieee80211_new_state(ieee80211_vap* vap, LONG nstate, int arg);
// One beacon-miss report of the driver core (DISPATCH_LEVEL): the first probes the access
// point, the next drops the interface to SCAN and tells the station that beacons are lost.
void ieee80211_beacon_miss(ieee80211_ic* ic);

// Header sizes of any frame: control frames 10 (CTS, ACK) or 16, else ieee80211_hdrsize.
ULONG ieee80211_any_hdrsize(const UCHAR* wh);
// The same, rounded up to a multiple of 4 when the radio pads its headers.
ULONG ieee80211_any_hdrspace(ieee80211_ic* ic, const UCHAR* wh);

void ieee80211_set_default_thresholds(ieee80211_vap* vap);
void ieee80211_free_appie(ieee80211_vap* vap);

// Rate sets (500 kb/s units, bit 7 basic).
void ieee80211_sort_rates(ieee80211_rateset* rs);
void ieee80211_intersect_rates(const ieee80211_rateset* a, const ieee80211_rateset* b, ieee80211_rateset* out);
int ieee80211_check_basic_rates(const ieee80211_rateset* rs, const ieee80211_rateset* peer);
int ieee80211_rate_check_stub(ieee80211_node* ni, void* data);
void ieee80211_set_basic_rates(ieee80211_rateset* rs, ULONG mode);
void ieee80211_mark_basic_rates(ieee80211_rateset* rs, const ieee80211_rateset* ref);

// ERP protection, slot time and preamble.
void ieee80211_reset_erp(ieee80211_ic* ic, ULONG mode);
void ieee80211_set_shortslot(ieee80211_ic* ic, int on);

// WME: the radio never has the capability here; these test it and change nothing.
void ieee80211_wme_attach(ieee80211_ic* ic);
void ieee80211_wme_join(ieee80211_vap* vap);
void ieee80211_wme_defaults(ieee80211_vap* vap);
void ieee80211_wme_update_if_enabled(ieee80211_vap* vap);

// Switches to the channel of the BSS channel's frequency with the given flags.
void ieee80211_turbo_switch(ieee80211_ic* ic, ULONG flags);

// "xx:xx:xx:xx:xx:xx" in one static buffer that each call overwrites (debug output only).
const char* ieee80211_macaddr_string(const UCHAR* mac);

// Station power save.
enum : ULONG {
  IEEE80211_PWRSAVE_INIT = 0,
  IEEE80211_PWRSAVE_AWAKE = 1,
  IEEE80211_PWRSAVE_FULL_SLEEP = 2,
  IEEE80211_PWRSAVE_NETWORK_SLEEP = 3,
  IEEE80211_PWRSAVE_SCAN_SLEEP = 4,
};
enum : ULONG {
  IEEE80211_PWRSAVE_MODE_OFF = 0,
  IEEE80211_PWRSAVE_MODE_FAST = 1,
  IEEE80211_PWRSAVE_MODE_MAX = 2,
};
// Wake-up reasons.
enum : ULONG {
  IEEE80211_PWRSAVE_WAKEUP_SCAN_REQUEST = 0,
  IEEE80211_PWRSAVE_WAKEUP_JOIN = 1,
  IEEE80211_PWRSAVE_WAKEUP_SEND = 2,
  IEEE80211_PWRSAVE_WAKEUP_TIM = 3,
  IEEE80211_PWRSAVE_WAKEUP_SCAN_END = 4,
};
void ieee80211_pwrsave_attach(ieee80211_ic* ic, ULONG full_sleep_allowed, ULONG sleep_pwrsave,
                              ULONG sleep_perf, ULONG awake_pwrsave, ULONG awake_perf);
void ieee80211_pwrsave_detach(ieee80211_ic* ic);
// 0, or -1 for a refused transition (the state stays). The caller holds the power-save lock.
int ieee80211_pwrsave_set_state(ieee80211_vap* vap, ULONG nstate);
ULONG ieee80211_pwrsave_get_state(ieee80211_vap* vap);
// The 200 ms inactivity check and its timer callback.
void ieee80211_pwrsave_check(ieee80211_vap* vap);
void ieee80211_pwrsave_timer(PVOID system1, PVOID context, PVOID system2, PVOID system3);
// In RUN with a sleep pending (or in scan sleep): data sends are held.
BOOLEAN ieee80211_pwrsave_sleep_pending(ieee80211_vap* vap);
void ieee80211_pwrsave_txq_drained(ieee80211_ic* ic);
// Completion of a null frame that power save sent; status 0 = sent.
void ieee80211_pwrsave_null_complete(ieee80211_vap* vap, ULONG status);
// A group-addressed frame without More Data arrived.
void ieee80211_pwrsave_resleep(ieee80211_vap* vap);
void ieee80211_pwrsave_init_state(ieee80211_vap* vap);
void ieee80211_pwrsave_run_enter(ieee80211_vap* vap);
void ieee80211_pwrsave_run_leave(ieee80211_vap* vap);
// Reasons: IEEE80211_PWRSAVE_WAKEUP_*.
void ieee80211_pwrsave_wakeup(ieee80211_vap* vap, ULONG reason);
// Scan start (1): 0 = wait for the PM = 1 null frame, non-zero = go on at once. Scan end (0): 0.
int ieee80211_pwrsave_scan(ieee80211_vap* vap, int start);
void ieee80211_pwrsave_set_mode(ieee80211_vap* vap, ULONG mode);
ULONG ieee80211_pwrsave_max_listen_time(ieee80211_vap* vap);
ULONG ieee80211_pwrsave_fast_listen_time(ieee80211_vap* vap);
// The beacon's traffic indication map.
void ieee80211_pwrsave_tim_unicast(ieee80211_ic* ic);
void ieee80211_pwrsave_tim_mcast(ieee80211_ic* ic);

// Element builders and management frames.
void ieee80211_build_countryie(ieee80211_ic* ic);
