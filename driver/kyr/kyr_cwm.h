// Channel-width manager: the calls the rest of the driver core makes.
#pragma once

#include <platform/nt.h>

#include <cstdint>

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
