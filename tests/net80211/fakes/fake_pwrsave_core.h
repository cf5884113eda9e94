// The driver-core services station power save calls, for the binary that links the real power
// save (net80211_pwrsave_tests). kyr_pwrsave_awake is fake_world.cpp's (pwrsave_awake_calls).
#pragma once

#include <platform/nt.h>

namespace fake {

struct PwrsaveCore {
  int full_sleeps = 0;
  int network_sleeps = 0;
  int flushes = 0;          // kyr_hw_flush_tx
  int beacon_reconfigs = 0;
  ULONG tx_pending = 0;     // kyr_tx_pending's answer
  BOOLEAN active_users = FALSE;
};
PwrsaveCore& pscore();

}  // namespace fake
