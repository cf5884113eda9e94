// Channel-width manager: decides between 20 and 40 MHz on a 40 MHz capable BSS channel. A one-second
// timer measures how busy the extension channel is, peers report their width, and a table-driven
// state machine switches the MAC mode, refreshes the rates and tells the access point.
#include "kyr/kyr_cwm.h"

#include "kyr/kyr_core.h"
#include "kyr/kyr_ieee80211.h"
#include "kyr/kyr_softc.h"
#include "kyr/winvista/kyr_hw.h"
#include "net80211/ieee80211_mgmt.h"
#include "net80211/ieee80211_node.h"
#include "rate_control/kyr_rate.h"

namespace {

// The values index both kTable and kStateNames, so the order must stay the same in all three. EXT
// CLEAR goes with a 40 MHz MAC and EXT BUSY with 20 MHz: cwm_start picks between them from the
// current width, and the moves between them go through SetWidth.
enum CwmState : LONG { kExtClear = 0, kExtBusy = 1, kExtUnavail = 2, kNumStates = 3 };
// Column index of kTable and index of kEventNames. cwm_timer raises the EXTCH events and
// kyr_cwm_newchwidth the DESTCW ones.
enum CwmEvent : LONG {
  kTxTimeout = 0,
  kExtChClear = 1,
  kExtChBusy = 2,
  kExtChStop = 3,
  kExtChResume = 4,
  kDestCw20 = 5,
  kDestCw40 = 6,
  kNumEvents = 7,
};

// Indexed by the 802.11 state number. kyr_cwm_newstate prints "?" for a number outside INIT to
// RUN, which keeps the lookup inside the six entries.
const char* const kVapStateNames[6] = {"INIT", "SCAN", "JOIN", "AUTH", "ASSOC", "RUN"};
const char* const kStateNames[kNumStates] = {"EXT CLEAR", "EXT BUSY", "EXT UNAVAIL"};
const char* const kEventNames[kNumEvents] = {"TXTIMEOUT",   "EXTCHCLEAR", "EXTCHBUSY", "EXTCHSTOP",
                                             "EXTCHRESUME", "DESTCW20",   "DESTCW40"};

constexpr ULONG kTimerMs = 1000;
constexpr UCHAR kStateTimeout = 10;   // ticks in one state
// Both widths are compared with the peer's ni_chwidth as well as with ic_cwm_width, so the two
// fields must use the same numbers.
constexpr ULONG kWidth20 = 0;
constexpr ULONG kWidth40 = 1;
constexpr USHORT kHtFlag40Allowed = 0x0002;
constexpr ULONG kChan40Flags = IEEE80211_CHAN_HT40PLUS | IEEE80211_CHAN_HT40MINUS;
constexpr USHORT kHtCapShortGi40 = 0x0040;
constexpr NTSTATUS kNoMemory = (NTSTATUS)0x3FFFFF66;
constexpr ULONG kModeStation = IEEE80211_OPMODE_STATION;
constexpr ULONG kModeAp = IEEE80211_OPMODE_AP;

typedef void (*cwm_action)(kyr_softc* sc, ieee80211_node* ni);

void cwm_action_mac40to20(kyr_softc* sc, ieee80211_node* ni);
void cwm_action_mac20to40(kyr_softc* sc, ieee80211_node* ni);
void cwm_action_invalid(kyr_softc* sc, ieee80211_node* ni);
void cwm_action_phy20to40(kyr_softc* sc, ieee80211_node* ni);
void cwm_action_requeue(kyr_softc* sc, ieee80211_node* ni);

// One cell of the state machine. A null action means that the event changes at most the state and
// leaves the hardware and the rates alone.
struct Transition {
  LONG next;
  cwm_action action;
};

// Rows are the current state, columns the event, both in enum order. For example, EXTCHBUSY in EXT
// CLEAR selects row 0, column 2: the next state is EXT BUSY and cwm_action_mac40to20 drops the MAC
// to 20 MHz. EXTCHCLEAR in EXT BUSY, row 1, column 1, reverses that.
const Transition kTable[kNumStates][kNumEvents] = {
    // EXT CLEAR
    {{kExtBusy, cwm_action_mac40to20},
     {kExtClear, nullptr},
     {kExtBusy, cwm_action_mac40to20},
     {kExtClear, cwm_action_invalid},
     {kExtClear, cwm_action_invalid},
     {kExtClear, cwm_action_requeue},
     {kExtClear, nullptr}},
    // EXT BUSY
    {{kExtBusy, nullptr},
     {kExtClear, cwm_action_mac20to40},
     {kExtBusy, nullptr},
     {kExtBusy, nullptr},
     {kExtBusy, cwm_action_invalid},
     {kExtBusy, nullptr},
     {kExtBusy, nullptr}},
    // EXT UNAVAIL
    {{kExtUnavail, nullptr},
     {kExtUnavail, cwm_action_invalid},
     {kExtUnavail, cwm_action_invalid},
     {kExtUnavail, cwm_action_invalid},
     {kExtBusy, cwm_action_phy20to40},
     {kExtUnavail, nullptr},
     {kExtBusy, cwm_action_phy20to40}},
};
// Replaces the table cell for an access point: a peer that moves to 40 MHz does not take it out of
// EXT UNAVAIL, while in other operating modes the same event leads to EXT BUSY.
const Transition kApUnavailDestCw40 = {kExtUnavail, nullptr};

}  // namespace

namespace {

// The old IRQL is kept in the manager itself, so a Lock must be paired with its Unlock before the
// same path locks again. Spin locks are not recursive; a nested Lock would hang the processor.
inline void Lock(kyr_cwm* cw) { KeAcquireSpinLock(&cw->ac_lock, &cw->ac_lockirql); }
inline void Unlock(kyr_cwm* cw) { KeReleaseSpinLock(&cw->ac_lock, cw->ac_lockirql); }

// Guard for the public entry points. True means there is no softc or no manager, as after a failed
// attach or after detach, and the caller must return without touching sc->cwm.
bool Missing(kyr_softc* sc, const char* fn) {
  if (sc != nullptr && sc->cwm != nullptr) return false;
  kyr_debug_print("%s: error - acw NULL. Possible attach failure\n", fn);
  return true;
}

// Rebuilds the cached hardware state from the configured width and protection spacing. It does not
// program the chip; readers fetch the copy through kyr_cwm_gethwstate.
void cwm_sethwstate(kyr_softc* sc) {
  kyr_cwm* cw = sc->cwm;
  ieee80211_ic* ic = sc->ic;
  Lock(cw);
  cw->ac_hwstate.ht_macmode = ic->ic_cwm_width == kWidth40 ? 1 : 0;
  cw->ac_hwstate.ht_extprotspacing = ic->ic_cwm_extprotspacing != 0 ? 1 : 0;
  Unlock(cw);
}

// Needs sc->cwm set and its lock initialized, because cwm_sethwstate takes that lock. The width is
// written first since the cached MAC mode is derived from it.
void cwm_attach(kyr_softc* sc) {
  kyr_cwm* cw = sc->cwm;
  sc->ic->ic_cwm_width = kWidth20;
  cw->ac_running = 0;
  cw->ac_state = kExtClear;
  cw->ac_timer_prevstate = 0;
  cw->ac_timer_statetime = 0;
  cw->ac_extchbusy = 0;
  cwm_sethwstate(sc);
}

// Makes offset, width and enable flag agree with the configured mode. Mode 0 is fixed 20 MHz, mode
// 1 is 40 MHz with the state machine left as configured, mode 2 is 40 MHz with the machine off,
// and other values fall back to mode 0. A 40 MHz mode with offset 0 gets offset 1.
void cwm_init(kyr_softc* sc) {
  kyr_cwm* cw = sc->cwm;
  ieee80211_ic* ic = sc->ic;
  Lock(cw);
  switch (ic->ic_cwm_mode) {
    case 0:
      if (ic->ic_cwm_extoffset != 0) {
        kyr_debug_print("%s: Invalid configuration. Forcing extoffset to 0\n", "cwm_init");
        ic->ic_cwm_extoffset = 0;
      }
      ic->ic_cwm_width = kWidth20;
      ic->ic_cwm_enable = 0;
      ic->ic_htflags &= (USHORT)~kHtFlag40Allowed;
      break;
    case 1:
    case 2:
      if (ic->ic_cwm_extoffset == 0) {
        kyr_debug_print("%s: Invalid configuration. Forcing extoffset to 1\n", "cwm_init");
        ic->ic_cwm_extoffset = 1;
      }
      ic->ic_cwm_width = kWidth40;
      if (ic->ic_cwm_mode == 2) ic->ic_cwm_enable = 0;
      break;
    default:
      kyr_debug_print("%s: Invalid cwm mode. Forcing to 20MHz only\n", "cwm_init");
      ic->ic_cwm_mode = 0;
      ic->ic_cwm_extoffset = 0;
      ic->ic_cwm_width = kWidth20;
      ic->ic_cwm_enable = 0;
      break;
  }
  Unlock(cw);
  kyr_debug_print("%s: cw_mode %d\n", "cwm_init", ic->ic_cwm_mode);
  kyr_debug_print("%s: cw_extoffset %d\n", "cwm_init", (signed char)ic->ic_cwm_extoffset);
  kyr_debug_print("%s: cw_extprotmode %d\n", "cwm_init", ic->ic_cwm_extprotmode);
  kyr_debug_print("%s: cw_extprotspacing %d\n", "cwm_init", ic->ic_cwm_extprotspacing);
  kyr_debug_print("%s: cw_enable %d\n", "cwm_init", ic->ic_cwm_enable);
}

void cwm_debuginfo(kyr_softc* sc) {
  kyr_cwm* cw = sc->cwm;
  kyr_debug_print("%s: ac_running %d\n", "cwm_debuginfo", cw->ac_running);
  kyr_debug_print("%s: ac_state %s\n", "cwm_debuginfo", kStateNames[cw->ac_state]);
  kyr_debug_print("%s: ac_hwstate.ht_macmode %d\n", "cwm_debuginfo", cw->ac_hwstate.ht_macmode);
  kyr_debug_print("%s: ac_hwstate.ht_extprotspacing %d\n", "cwm_debuginfo", cw->ac_hwstate.ht_extprotspacing);
  kyr_debug_print("%s: ac_timer_prevstate %s\n", "cwm_debuginfo", kStateNames[cw->ac_timer_prevstate]);
  kyr_debug_print("%s: ac_timer_statetime %d\n", "cwm_debuginfo", cw->ac_timer_statetime);
}

// Starts the machine only when it is enabled and the BSS channel permits 40 MHz. A second call
// while it runs returns at once, so several vaps reaching RUN share one timer.
void cwm_start(kyr_softc* sc) {
  kyr_cwm* cw = sc->cwm;
  ieee80211_ic* ic = sc->ic;
  if (cw->ac_running) return;
  if (ic->ic_cwm_enable == 0) {
    kyr_debug_print("%s: CWM state machine disabled via configuration\n", "cwm_start");
    return;
  }
  if (!kyr_cwm_ht40allowed(sc)) {
    kyr_debug_print("%s: CWM state machine disabled because of BSS/regulatory restrictions\n", "cwm_start");
    return;
  }
  Lock(cw);
  cw->ac_running = 1;
  // The first state must match the width already in use. Starting at 20 MHz in EXT BUSY lets the
  // first clear reading raise the width; in EXT CLEAR, that event has no action.
  cw->ac_state = ic->ic_cwm_width == kWidth40 ? kExtClear : kExtBusy;
  Unlock(cw);
  cwm_debuginfo(sc);
  OS_SET_TIMER(&cw->ac_timer);
}

void cwm_stop(kyr_softc* sc) {
  kyr_cwm* cw = sc->cwm;
  if (!cw->ac_running) return;
  // Cleared before the timer is cancelled, so that a tick already under way sees it and asks not
  // to be run again.
  cw->ac_running = 0;
  OS_CANCEL_TIMER(&cw->ac_timer, 1);
}

// Called from the drain loop in cwm_queueevent, which keeps transitions one at a time. Events that
// arrive while the machine is stopped are dropped here; the loop still releases their node and
// memory.
void cwm_statetransition(kyr_softc* sc, LONG event, ieee80211_node* ni) {
  kyr_cwm* cw = sc->cwm;
  if (!cw->ac_running) {
    kyr_debug_print("%s: event received but cwm fsm not running\n", "cwm_statetransition");
    return;
  }
  if (event < 0 || event >= kNumEvents) {
    kyr_debug_print("%s: invalid event %d\n", "cwm_statetransition", event);
    return;
  }
  const LONG state = cw->ac_state;
  Transition tr = kTable[state][event];
  if (kyr_ic_get_opmode(sc->ic) == kModeAp && state == kExtUnavail && event == kDestCw40) tr = kApUnavailDestCw40;
  kyr_debug_print("%s: Event %s. State %s => %s\n", "cwm_statetransition", kEventNames[event], kStateNames[state],
                  kStateNames[tr.next]);
  // Stored before the action runs, so that anything the action triggers already sees the new
  // state.
  cw->ac_state = tr.next;
  if (tr.action != nullptr)
    tr.action(sc, ni);
  else
    kyr_debug_print("%s: no associated action\n", "cwm_statetransition");
}

// Runs every queued event; only one caller drains at a time. An event queued just as the
// draining caller found the queue empty is picked up by the re-check after the flag is cleared.
void cwm_queueevent(kyr_softc* sc, LONG event, ieee80211_node* ni) {
  kyr_cwm* cw = sc->cwm;
  kyr_debug_print("%s: %s\n", "cwm_queueevent", event >= 0 && event < kNumEvents ? kEventNames[event] : "?");
  auto* ev = static_cast<kyr_cwm_event*>(kyr_os_malloc(sc->osdev, sizeof(kyr_cwm_event), NormalPoolPriority));
  // Without memory the event is dropped. The timer raises its busy and clear events again on a
  // later tick if the condition persists.
  if (ev == nullptr) return;
  ev->ce_event = event;
  // The reference keeps the node alive until the event has been run, which may happen on another
  // caller's thread. The drain loop or kyr_cwm_detach gives it back.
  ev->ce_arg = ni != nullptr ? ieee80211_ref_node(ni) : nullptr;
  Lock(cw);
  InsertTailList(&cw->ac_eventq, &ev->ce_list);
  Unlock(cw);

  for (;;) {
    // This also covers an event queued from inside an action: the nested call leaves it on the
    // list and the outer loop runs it after the current transition.
    if (InterlockedCompareExchange(&cw->ac_draining, 1, 0) != 0) return;  // the drainer runs it
    for (;;) {
      Lock(cw);
      if (IsListEmpty(&cw->ac_eventq)) {
        Unlock(cw);
        break;
      }
      kyr_cwm_event* e = CONTAINING_RECORD(RemoveHeadList(&cw->ac_eventq), kyr_cwm_event, ce_list);
      // The lock must be free before the transition, because SetWidth takes it again.
      Unlock(cw);
      cwm_statetransition(sc, e->ce_event, e->ce_arg);
      if (e->ce_arg != nullptr) ieee80211_node_release(e->ce_arg);
      kyr_os_free(e);
    }
    InterlockedExchange(&cw->ac_draining, 0);
    Lock(cw);
    const bool more = !IsListEmpty(&cw->ac_eventq);
    Unlock(cw);
    if (!more) return;
  }
}

// Re-enters each vap's current state to have its rates rebuilt for the new width. While
// ac_inaction is set, kyr_cwm_newstate ignores such a same-state change; otherwise refreshing a
// vap in SCAN would stop the machine in the middle of a switch.
void cwm_rate_updateallnodes(kyr_softc* sc) {
  kyr_cwm* cw = sc->cwm;
  cw->ac_inaction = 1;
  for (ieee80211_vap* vap = sc->ic->ic_vaps; vap != nullptr; vap = vap->iv_next) {
    if (kyr_vap_get_state(vap) != IEEE80211_STATE_RUN)
      kyr_debug_print("cwm_rate_updateallnodes: vap not in run state");
    kyr_newstate(vap, (ULONG)kyr_vap_get_state(vap), 0);
  }
  cw->ac_inaction = 0;
}

// Sends an HT channel-width action frame to the BSS node of each vap that is not an access point.
// Vaps without a BSS node are skipped.
void cwm_sendactionmgmt(kyr_softc* sc) {
  for (ieee80211_vap* vap = sc->ic->ic_vaps; vap != nullptr; vap = vap->iv_next) {
    if (kyr_vap_get_opmode(vap) == kModeAp) {
      kyr_debug_print("%s: AP support not implemented yet\n", "cwm_sendactionmgmt");
      continue;
    }
    ieee80211_node* ni = kyr_vap_bss(vap);
    if (ni == nullptr) continue;
    ieee80211_action_req req = {};
    req.category = IEEE80211_ACTION_CAT_HT;
    req.action = IEEE80211_ACTION_HT_TXCHWIDTH;
    ieee80211_send_action(ni, &req);
  }
}

// Common path of both MAC switches. The recorded width and the cached state change first, then the
// chip, then the rates, and the peer is told last, once the local side has switched.
void SetWidth(kyr_softc* sc, ULONG width) {
  kyr_cwm* cw = sc->cwm;
  kyr_hal* ah = sc->hal;
  sc->ic->ic_cwm_width = width;
  Lock(cw);
  cw->ac_hwstate.ht_macmode = width == kWidth40 ? 1 : 0;
  Unlock(cw);
  ah->ops.SetMacMode(ah, width == kWidth40 ? 1 : 0);
  cwm_rate_updateallnodes(sc);
  cwm_sendactionmgmt(sc);
}

void cwm_action_mac40to20(kyr_softc* sc, ieee80211_node*) {
  kyr_debug_print("%s\n", "cwm_action_mac40to20");
  SetWidth(sc, kWidth20);
}

void cwm_action_mac20to40(kyr_softc* sc, ieee80211_node*) {
  kyr_debug_print("%s\n", "cwm_action_mac20to40");
  SetWidth(sc, kWidth40);
}

void cwm_action_invalid(kyr_softc*, ieee80211_node*) { kyr_debug_print("%s\n", "cwm_action_invalid"); }

void cwm_action_phy20to40(kyr_softc*, ieee80211_node*) { kyr_debug_print("%s\n", "cwm_action_phy20to40"); }

// Hands the peer's rates to rate control again with flags rebuilt from its present abilities. An
// HT peer with short guard interval gives 4 | 9 = 13; if both it and this side are at 40 MHz, bit
// 2 is added and the result is 15.
void cwm_action_requeue(kyr_softc* sc, ieee80211_node* ni) {
  if (ni == nullptr) {
    kyr_debug_print("%s: error node is null\n", "cwm_action_requeue");
    return;
  }
  ULONG flags = 0;
  if (ni->ni_chwidth == kWidth40 && sc->ic->ic_cwm_width == kWidth40) flags |= 2;
  if (kyr_node_htcap(ni) & kHtCapShortGi40) flags |= 4;
  if (kyr_node_test_flags(ni, IEEE80211_NODE_HT)) flags |= 9;
  kyr_node* an = kyr_node_of(ni);
  kyr_rate_node_assoc(sc, an, 1, kyr_node_rates(ni), flags);
}

// Reads the chip, so the caller must hold it awake, as cwm_timer does. The comparison is strict:
// with the attach default of 30, a reading of 30 counts as clear and 31 as busy.
ULONG cwm_get_extchbusy(kyr_softc* sc) {
  kyr_cwm* cw = sc->cwm;
  kyr_hal* ah = sc->hal;
  cw->ac_extchbusy = ah->ops.GetExtChanBusy(ah);
  return cw->ac_extchbusy > sc->ic->ic_cwm_extbusythreshold ? 1 : 0;
}

// One-second tick; returning 0 keeps the timer going and 1 ends it. A single busy or clear reading
// is enough to change the width, while the timeout counts ticks spent in an unchanged state.
int cwm_timer(PVOID arg) {
  kyr_softc* sc = static_cast<kyr_softc*>(arg);
  kyr_cwm* cw = sc->cwm;
  if (!cw->ac_running) return 1;
  // Held until the end of the tick because cwm_queueevent normally runs the event right here, and
  // a width switch writes to the chip too.
  kyr_power_hold(sc);
  const LONG state = cw->ac_state;
  const bool busy = state == kExtUnavail ? false : cwm_get_extchbusy(sc) != 0;
  bool timedout = false;
  if (state == cw->ac_timer_prevstate) {
    cw->ac_timer_statetime++;
    // Equality makes this true on one tick rather than on each later one. When a tick finds a new
    // state the count becomes 0, so the tenth tick after that one reports the timeout.
    timedout = cw->ac_timer_statetime == kStateTimeout;
  } else {
    cw->ac_timer_statetime = 0;
    cw->ac_timer_prevstate = state;
  }
  switch (state) {
    case kExtClear:
      if (busy) cwm_queueevent(sc, kExtChBusy, nullptr);
      break;
    case kExtBusy:
      if (busy && timedout)
        cwm_queueevent(sc, kExtChStop, nullptr);
      else if (!busy)
        cwm_queueevent(sc, kExtChClear, nullptr);
      break;
    case kExtUnavail:
      if (timedout) cwm_queueevent(sc, kExtChResume, nullptr);
      break;
    default:
      kyr_debug_print("%s: invalid state, %d\n", "cwm_timer", state);
      break;
  }
  kyr_power_release(sc);
  // Read again because the machine may have been stopped while this tick was running.
  return cw->ac_running ? 0 : 1;
}

}  // namespace

// Creates the manager in mode 0 with the state machine disabled, so a 20 MHz setup holds until the
// configuration is changed and kyr_cwm_init is called. The timer is only prepared here; cwm_start
// arms it.
NTSTATUS kyr_cwm_attach(kyr_softc* sc) {
  kyr_debug_print("%s\n", "kyr_cwm_attach");
  auto* cw = static_cast<kyr_cwm*>(kyr_os_malloc(sc->osdev, sizeof(kyr_cwm), NormalPoolPriority));
  if (cw == nullptr) {
    kyr_debug_print("%s: no memory for cwm attach\n", "kyr_cwm_attach");
    return kNoMemory;
  }
  RtlZeroMemory(cw, sizeof(*cw));
  // Published before cwm_attach, which finds the manager through the softc.
  sc->cwm = cw;
  ieee80211_ic* ic = sc->ic;
  ic->ic_cwm_mode = 0;
  ic->ic_cwm_extoffset = 0;
  ic->ic_cwm_extprotmode = 0;
  ic->ic_cwm_extprotspacing = 1;
  ic->ic_cwm_enable = 0;
  ic->ic_cwm_extbusythreshold = 30;
  KeInitializeSpinLock(&cw->ac_lock);
  InitializeListHead(&cw->ac_eventq);
  cwm_attach(sc);
  OS_INIT_TIMER(&cw->ac_timer, sc->osdev, kTimerMs, cwm_timer, sc);
  return 0;
}

void kyr_cwm_detach(kyr_softc* sc) {
  if (Missing(sc, "kyr_cwm_detach")) return;
  kyr_debug_print("%s\n", "kyr_cwm_detach");
  kyr_cwm* cw = sc->cwm;
  // Cancelled before the queue is emptied, since a tick could add events. The list is then walked
  // without the lock, so no other caller may be using the manager by now.
  OS_CANCEL_TIMER(&cw->ac_timer, 0);
  while (!IsListEmpty(&cw->ac_eventq)) {
    kyr_cwm_event* e = CONTAINING_RECORD(RemoveHeadList(&cw->ac_eventq), kyr_cwm_event, ce_list);
    if (e->ce_arg != nullptr) ieee80211_node_release(e->ce_arg);
    kyr_os_free(e);
  }
  kyr_os_free(cw);
  // Later calls to the entry points now stop at the Missing check instead of using freed memory.
  sc->cwm = nullptr;
}

void kyr_cwm_init(kyr_softc* sc) {
  if (Missing(sc, "kyr_cwm_init")) return;
  kyr_debug_print("%s\n", "kyr_cwm_init");
  cwm_init(sc);
}

void kyr_cwm_stop(kyr_softc* sc) {
  if (Missing(sc, "kyr_cwm_stop")) return;
  kyr_debug_print("%s\n", "kyr_cwm_stop");
  cwm_stop(sc);
}

// Called with the state a vap is about to enter, while the vap still reports its old one. SCAN and
// INIT stop the machine, JOIN settles the width for the BSS channel, and RUN starts the machine
// from that width.
void kyr_cwm_newstate(ieee80211_vap* vap, LONG state) {
  kyr_softc* sc = ieee80211_ic_to_softc(kyr_vap_ic(vap));
  if (Missing(sc, "kyr_cwm_newstate")) return;
  kyr_cwm* cw = sc->cwm;
  if (cw->ac_inaction && state == kyr_vap_get_state(vap)) return;  // the manager's own rate refresh
  ieee80211_ic* ic = sc->ic;
  const LONG old = kyr_vap_get_state(vap);
  kyr_debug_print("%s: vap: %s -> %s\n", "kyr_cwm_newstate",
                  old >= 0 && old <= IEEE80211_STATE_RUN ? kVapStateNames[old] : "?",
                  state >= 0 && state <= IEEE80211_STATE_RUN ? kVapStateNames[state] : "?");
  const ULONG opmode = kyr_vap_get_opmode(vap);
  const bool sta_or_ap = opmode == kModeStation || opmode == kModeAp;
  switch (state) {
    case IEEE80211_STATE_INIT:
      if (sta_or_ap) {
        cwm_stop(sc);
        cwm_init(sc);
      }
      break;
    case IEEE80211_STATE_SCAN:
      if (sta_or_ap) {
        Lock(cw);
        // Scanning uses 20 MHz in the cached state only. ic_cwm_width is left alone, and JOIN
        // rebuilds the cache afterwards.
        cw->ac_hwstate.ht_macmode = 0;
        Unlock(cw);
        cwm_stop(sc);
      }
      break;
    case IEEE80211_STATE_JOIN:
      if (ic->ic_cwm_mode == 1 || ic->ic_cwm_mode == 2) {
        if (kyr_cwm_ht40allowed(sc)) {
          ic->ic_cwm_width = kWidth40;
        } else {
          kyr_debug_print("%s: BSS/Regulatory does not allow 40MHz.\n", "kyr_cwm_newstate");
          ic->ic_cwm_width = kWidth20;
          // The offset is cleared along with the width. The next INIT runs cwm_init, which puts it
          // back to 1 for modes 1 and 2.
          ic->ic_cwm_extoffset = 0;
        }
        cwm_sethwstate(sc);
      }
      break;
    case IEEE80211_STATE_AUTH:
    case IEEE80211_STATE_ASSOC:
      break;
    case IEEE80211_STATE_RUN:
      if (sta_or_ap) cwm_start(sc);
      break;
    default:
      kyr_debug_print("%s: unrecognized state %d\n", "kyr_cwm_newstate", state);
      break;
  }
}

namespace {
// Replays a state change to the manager for each vap without changing the vaps' own states. Scan
// and radio events use it to reuse the logic of kyr_cwm_newstate.
void ForEachVap(kyr_softc* sc, LONG state) {
  for (ieee80211_vap* vap = sc->ic->ic_vaps; vap != nullptr; vap = vap->iv_next) kyr_cwm_newstate(vap, state);
}
}  // namespace

void kyr_cwm_scan_start(kyr_softc* sc) {
  if (Missing(sc, "kyr_cwm_scan_start")) return;
  ForEachVap(sc, IEEE80211_STATE_SCAN);
}

// Only the width is settled here. The machine stays stopped until kyr_cwm_scan_resume_traffic
// replays RUN.
void kyr_cwm_scan_end(kyr_softc* sc) {
  if (Missing(sc, "kyr_cwm_scan_end")) return;
  ForEachVap(sc, IEEE80211_STATE_JOIN);
}

void kyr_cwm_scan_resume_traffic(kyr_softc* sc) {
  if (Missing(sc, "kyr_cwm_scan_resume_traffic")) return;
  ForEachVap(sc, IEEE80211_STATE_RUN);
}

void kyr_cwm_radio_disable(kyr_softc* sc) {
  if (Missing(sc, "kyr_cwm_radio_disable")) return;
  cwm_stop(sc);
}

void kyr_cwm_radio_enable(kyr_softc* sc) {
  if (Missing(sc, "kyr_cwm_radio_enable")) return;
  // JOIN must come before RUN, because cwm_start derives its first state from the width that JOIN
  // chooses.
  ForEachVap(sc, IEEE80211_STATE_JOIN);
  ForEachVap(sc, IEEE80211_STATE_RUN);
}

void kyr_cwm_newchwidth(ieee80211_node* ni) {
  kyr_softc* sc = ieee80211_ic_to_softc(kyr_node_ic(ni));
  if (Missing(sc, "kyr_cwm_newchwidth")) return;
  kyr_debug_print("%s: chwidth = %d\n", "kyr_cwm_newchwidth", ni->ni_chwidth);
  if (!sc->cwm->ac_running) return;
  cwm_queueevent(sc, ni->ni_chwidth == kWidth40 ? kDestCw40 : kDestCw20, ni);
  // Called directly because the table reaches this action only for DESTCW20 in EXT CLEAR, whereas
  // the peer's rates must follow its new width in the other states as well.
  cwm_action_requeue(sc, ni);
}

// Copies both fields under the lock, so the caller cannot see a half-updated pair. Without a
// manager the answer is zeros, meaning a 20 MHz MAC.
void kyr_cwm_gethwstate(kyr_softc* sc, kyr_cwm_hwstate* out) {
  if (Missing(sc, "kyr_cwm_gethwstate")) {
    *out = {0, 0};
    return;
  }
  kyr_cwm* cw = sc->cwm;
  Lock(cw);
  *out = cw->ac_hwstate;
  Unlock(cw);
}

// Requires both the 40 MHz flag in the HT flags, which mode 0 clears in cwm_init, and a BSS
// channel marked HT40 plus or minus. No channel, or the "any" placeholder, counts as not allowed.
BOOLEAN kyr_cwm_ht40allowed(kyr_softc* sc) {
  if (Missing(sc, "kyr_cwm_ht40allowed")) return FALSE;
  ieee80211_ic* ic = sc->ic;
  const ieee80211_channel* c = kyr_ic_bsschan(ic);
  if (c == nullptr || c == ieee80211_chan_any()) return FALSE;
  kyr_debug_print("%s: IC BSS channel: chfreq %d, chflags 0x%X\n", "kyr_cwm_ht40allowed", c->chan_freq, c->chan_flags);
  return kyr_ic_test_htflags(ic, kHtFlag40Allowed) && (c->chan_flags & kChan40Flags) ? TRUE : FALSE;
}
