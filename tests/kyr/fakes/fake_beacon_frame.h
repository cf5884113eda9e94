// The 802.11 layer's beacon builder, update and beacon-miss entry as the driver core's beacon
// code calls them, for the driver-core binaries that do not link the 802.11 layer's management
// frames (the real builder is tested with that layer in tests/net80211).
#pragma once

#include <platform/nt.h>

#include <vector>

struct ieee80211_node;
struct wbuf;

namespace kyrfake {

struct BeaconFrameFake {
  ULONG length = 61;        // frame length of each beacon built
  bool no_buffer = false;   // ieee80211_beacon_alloc answers NULL
  int update_answer = 0;    // ieee80211_beacon_update's answer
  std::vector<ieee80211_node*> allocs;   // node of each build
  std::vector<ieee80211_node*> updates;  // node of each update
  int misses = 0;           // ieee80211_beacon_miss calls
  void Reset() { *this = BeaconFrameFake{}; }
};
BeaconFrameFake& BF();

}  // namespace kyrfake
