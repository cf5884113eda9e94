// Beacon queue and beacon timers.
#pragma once

#include <platform/nt.h>

struct kyr_hal;
struct kyr_softc;
struct kyr_vap;
struct ieee80211_vap;
struct ieee80211_node;

// The beacon queue's HAL number, or -1.
LONG kyr_beaconq_setup(kyr_hal* ah);
// 0 or STATUS_INSUFFICIENT_RESOURCES: the node's vap gets a beacon buffer, a slot and a fresh beacon.
NTSTATUS kyr_beacon_alloc(kyr_softc* sc, ieee80211_node* ni);
void kyr_beacon_return(kyr_softc* sc, kyr_vap* kv);
// Programs the beacon timers; NULL means the radio record's vap.
void kyr_beacon_config(kyr_softc* sc, ieee80211_vap* vap);
