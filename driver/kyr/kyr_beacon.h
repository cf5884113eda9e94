// Beacon queue, beacon buffers and slots, and the beacon timers.
#pragma once

#include <platform/nt.h>

#include <cstdint>

struct kyr_hal;
struct kyr_softc;
struct kyr_vap;
struct kyr_buf;
struct ieee80211_vap;
struct ieee80211_node;

// Station beacon timers handed to kyr_hal::SetStationBeaconTimers (times in TU).
struct kyr_beacon_state {
  std::uint32_t bs_nexttbtt;
  std::uint32_t bs_nextdtim;
  std::uint32_t bs_intval;
  std::uint32_t bs_dtimperiod;
  std::uint16_t bs_cfpperiod;
  std::uint16_t bs_cfpmaxduration;
  std::uint32_t bs_cfpnext;
  std::uint16_t bs_timoffset;
  std::uint16_t bs_bmissthreshold;  // beacons
  std::uint32_t bs_sleepduration;
};
static_assert(sizeof(kyr_beacon_state) == 32);

// Bits of the interval word kyr_hal::BeaconInit takes (the interval is in the low 16 bits).
constexpr ULONG KYR_BEACON_ENA = 0x00800000;
constexpr ULONG KYR_BEACON_RESET_TSF = 0x01000000;  // the timers start from TSF 0

// Interrupt-mask bits the beacon code adds.
constexpr ULONG KYR_INT_SWBA = 0x00010000;   // software beacon alert
constexpr ULONG KYR_INT_BMISS = 0x00040000;  // beacon miss

// The beacon queue's HAL number, or -1.
LONG kyr_beaconq_setup(kyr_hal* ah);
// 1, or 0 when the hardware layer refuses the beacon queue's contention parameters.
int kyr_beaconq_config(kyr_softc* sc);
// 0 or STATUS_INSUFFICIENT_RESOURCES: the node's vap gets a beacon buffer, a slot and a fresh beacon.
NTSTATUS kyr_beacon_alloc(kyr_softc* sc, ieee80211_node* ni);
void kyr_beacon_return(kyr_softc* sc, kyr_vap* kv);
// Fills the beacon descriptor of the buffer.
void kyr_beacon_setup(kyr_softc* sc, kyr_buf* bf);
// Refreshes the vap's beacon and hands it to the beacon queue.
void kyr_beacon_start_adhoc(kyr_softc* sc, ieee80211_vap* vap);
// Programs the beacon timers; NULL means the radio record's vap.
void kyr_beacon_config(kyr_softc* sc, ieee80211_vap* vap);
