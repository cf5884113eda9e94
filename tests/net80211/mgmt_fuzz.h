// One input of the management-input fuzz target: byte 0 picks the op mode and whether we are the
// frame's receiver in its BSS, the rest is a management frame handed to the 802.11 input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "bridge.h"
#include "net80211/ieee80211_node.h"
#include "net80211/ieee80211_var.h"
#include "radio_fixture.h"

namespace n80test {

inline void FuzzMgmtInput(Radio& r, const std::uint8_t* data, std::size_t size) {
  if (size < 1 + 24) return;
  ieee80211_ic* ic = r.ic();
  ieee80211_vap* vap = r.vap();
  const std::uint8_t mode = data[0];
  std::vector<UCHAR> frame(data + 1, data + size);
  frame[0] &= 0xF3;  // a management frame, as the data input passes them
  frame[1] &= 0xFC;
  if (static_cast<ULONG>(mode & 1) != (ic->ic_opmode == IEEE80211_OPMODE_IBSS ? 1u : 0u))
    r.Passive([&] { ieee80211_switch_opmode(ic, (mode & 1) ? IEEE80211_OPMODE_IBSS : IEEE80211_OPMODE_STATION); });
  ic->ic_bcn_chan_check = (mode & 2) ? 1 : 2;
  vap->iv_state = (mode & 4) ? IEEE80211_STATE_RUN : IEEE80211_STATE_JOIN;
  if (mode & 8) {
    std::memcpy(ic->ic_myaddr, frame.data() + 4, 6);
    std::memcpy(vap->iv_bss->ni_bssid, frame.data() + 16, 6);
    vap->iv_bss->ni_associd = 0xC005;
    vap->iv_bss->ni_flags |= IEEE80211_NODE_HT | IEEE80211_NODE_QOS;
  }
  ic->ic_hw11->JoinPending = (mode & 16) ? 1 : 0;
  Deliver(ic, frame, 40, 0);
  r.machine().RunFor(plat::kMs);
  ic->ic_flags_ext &= ~static_cast<ULONG>(IEEE80211_FEXT_CSA_PENDING);
}

}  // namespace n80test
