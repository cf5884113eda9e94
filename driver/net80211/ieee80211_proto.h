// Interface state machine, beacon miss, power save and protocol utilities used by the
// radio record, the interface and the channel code.
#pragma once

#include <platform/nt.h>

struct ieee80211_ic;
struct ieee80211_vap;
struct ieee80211_node;
struct ieee80211_rateset;

// State machine and protocol utilities.
NTSTATUS ieee80211_new_state(ieee80211_vap* vap, LONG nstate, int arg);
void ieee80211_set_basic_rates(ieee80211_rateset* rs, ULONG mode);
void ieee80211_reset_erp(ieee80211_ic* ic, ULONG mode);
void ieee80211_wme_attach(ieee80211_ic* ic);
void ieee80211_wme_join(ieee80211_vap* vap);
void ieee80211_turbo_switch(ieee80211_ic* ic, ULONG flags);
// Header length of any frame: CTS and ACK 10, other control frames 16, the others by their type.
ULONG ieee80211_any_hdrsize(const UCHAR* wh);

// Station power save.
void ieee80211_pwrsave_attach(ieee80211_ic* ic, ULONG full_sleep_allowed, ULONG sleep_pwrsave,
                              ULONG sleep_perf, ULONG awake_pwrsave, ULONG awake_perf);
void ieee80211_pwrsave_detach(ieee80211_ic* ic);
// In RUN with a sleep pending (or in scan sleep): data sends are held.
BOOLEAN ieee80211_pwrsave_sleep_pending(ieee80211_vap* vap);
// Reasons: 0 scan request, 1 join or ad hoc start, 2 a frame is sent, 3 TIM traffic, 4 scan home.
void ieee80211_pwrsave_wakeup(ieee80211_vap* vap, ULONG reason);
void ieee80211_pwrsave_txq_drained(ieee80211_ic* ic);
// Completion of a null frame that power save sent; status 0 = sent.
void ieee80211_pwrsave_null_complete(ieee80211_vap* vap, ULONG status);
// A group-addressed frame without More Data arrived.
void ieee80211_pwrsave_resleep(ieee80211_vap* vap);

// Element builders.
void ieee80211_build_countryie(ieee80211_ic* ic);

// Rate-set utilities, slot time, WME and the MAC-address text.
void ieee80211_sort_rates(ieee80211_rateset* rs);
// out = the rates of a (with a's basic bits) whose value occurs in b, in a's order.
void ieee80211_intersect_rates(const ieee80211_rateset* a, const ieee80211_rateset* b, ieee80211_rateset* out);
// 1 when every basic rate of rs occurs in peer.
int ieee80211_check_basic_rates(const ieee80211_rateset* rs, const ieee80211_rateset* peer);
int ieee80211_rate_check_stub(ieee80211_node* ni, void* data);
void ieee80211_set_shortslot(ieee80211_ic* ic, int on);
void ieee80211_wme_update_if_enabled(ieee80211_vap* vap);
const char* ieee80211_macaddr_string(const UCHAR* mac);

// Station power save: the beacon's traffic indication map.
void ieee80211_pwrsave_tim_unicast(ieee80211_ic* ic);
void ieee80211_pwrsave_tim_mcast(ieee80211_ic* ic);
