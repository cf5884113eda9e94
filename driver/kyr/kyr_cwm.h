// Channel-width manager: the calls the rest of the driver core makes.
#pragma once

#include <platform/ke.h>
#include <platform/nt.h>

#include <cstdint>

#include "kyr/winvista/kyr_osdep.h"

struct kyr_softc;
struct kyr_cwm;
struct ieee80211_vap;
struct ieee80211_node;

// What the manager has the chip programmed with (kyr_cwm_gethwstate).
struct kyr_cwm_hwstate {
  std::uint32_t ht_macmode;         // 0 20 MHz, 1 40 MHz
  std::uint32_t ht_extprotspacing;  // extension-channel protection spacing
};
static_assert(sizeof(kyr_cwm_hwstate) == 8);

// A queued event: the event number and its node (with a reference), or nothing.
struct kyr_cwm_event {
  LIST_ENTRY ce_list;
  LONG ce_event;
  ieee80211_node* ce_arg;  // referenced while queued
};
static_assert(sizeof(kyr_cwm_event) == 32);

// The manager's record (kyr_softc::cwm).
struct kyr_cwm {
  kyr_os_timer ac_timer;
  LONG ac_timer_prevstate;
  UCHAR ac_timer_statetime;
  ULONG ac_extchbusy;
  KSPIN_LOCK ac_lock;
  KIRQL ac_lockirql;
  LIST_ENTRY ac_eventq;
  volatile LONG ac_draining;
  UCHAR ac_running;
  LONG ac_state;
  kyr_cwm_hwstate ac_hwstate;
  // Set while the manager's own actions refresh the rates through kyr_newstate: those calls come
  // back here and must not stop or restart the manager from inside its timer.
  UCHAR ac_inaction;
};


// 0, or 0x3FFFFF66 when the record cannot be allocated.
NTSTATUS kyr_cwm_attach(kyr_softc* sc);
void kyr_cwm_detach(kyr_softc* sc);
void kyr_cwm_init(kyr_softc* sc);
void kyr_cwm_stop(kyr_softc* sc);
void kyr_cwm_newstate(ieee80211_vap* vap, LONG state);
void kyr_cwm_scan_start(kyr_softc* sc);
void kyr_cwm_scan_end(kyr_softc* sc);
void kyr_cwm_scan_resume_traffic(kyr_softc* sc);
void kyr_cwm_radio_disable(kyr_softc* sc);
void kyr_cwm_radio_enable(kyr_softc* sc);
void kyr_cwm_newchwidth(ieee80211_node* ni);
void kyr_cwm_gethwstate(kyr_softc* sc, kyr_cwm_hwstate* out);
BOOLEAN kyr_cwm_ht40allowed(kyr_softc* sc);
