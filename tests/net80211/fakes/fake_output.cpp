// Fakes of the frame output the management frames use: the header writer, the management
// transmit and the transmit completion.
#include <cstring>

#include "fakes/fake_world.h"
#include "net80211/ieee80211_hw.h"
#include "net80211/ieee80211_mgmt.h"
#include "net80211/ieee80211_output.h"
#include "kyr/winvista/kyr_hw.h"
#include "winvista/mp_wbuf.h"

void ieee80211_send_setup(ieee80211_vap* vap, ieee80211_node* ni, UCHAR* frame, UCHAR fc0, const UCHAR* sa,
                          const UCHAR* da, const UCHAR* bssid) {
  frame[0] = fc0;
  frame[2] = frame[3] = 0;
  // The low four bits are the fragment number, left at 0. Counter 0x123 becomes 0x1230, stored low
  // byte first as 0x30, 0x12.
  const USHORT seq = static_cast<USHORT>(ni->ni_txseq++ << 4);
  frame[22] = static_cast<UCHAR>(seq);
  frame[23] = static_cast<UCHAR>(seq >> 8);
  const UCHAR *a1 = da, *a2 = sa, *a3 = bssid;
  if ((fc0 & IEEE80211_FC0_TYPE_MASK) == IEEE80211_FC0_TYPE_DATA) {
    // Data frames order their addresses by direction: a station sends to the BSSID with the
    // destination third, and an access point sends from the BSSID with the source third.
    // Management frames and IBSS data keep destination, source, BSSID.
    switch (vap->iv_ic->ic_opmode) {
      case IEEE80211_OPMODE_STATION:
        frame[1] = 0x01;
        a1 = bssid;
        a3 = da;
        break;
      case IEEE80211_OPMODE_IBSS:
        frame[1] = 0x00;
        break;
      case IEEE80211_OPMODE_AP:
        frame[1] = 0x02;
        a2 = bssid;
        a3 = sa;
        break;
      default:
        return;
    }
  } else {
    frame[1] = 0x00;
  }
  std::memcpy(frame + 4, a1, 6);
  std::memcpy(frame + 10, a2, 6);
  std::memcpy(frame + 16, a3, 6);
}

NTSTATUS ieee80211_mgmt_output(ieee80211_vap* vap, wbuf* wb) {
  vap->iv_pwrsave.ips_last_activity = static_cast<ULONG>(OS_GET_TIME() / 10000);
  return kyr_tx_mgt_send(wb);
}

void ieee80211_complete_wbuf(wbuf* wb) {
  // Saved before completion, which may free the wbuf.
  ieee80211_node* ni = wb->node;
  wb->ops->complete(wb);
  if (ni != nullptr) ieee80211_node_release(ni);
}
