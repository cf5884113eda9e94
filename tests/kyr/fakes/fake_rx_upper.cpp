// The fake 802.11 layer's receive entries, node lookup, node references, packet filter and
// multicast list (see fake_rx_neighbours.h). A binary under the real
// 802.11 layer leaves this file out and keeps the miniport's frame buffers.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fake_rx_neighbours.h"
#include "kyr/kyr_softc.h"
#include "net80211/ieee80211_input.h"
#include "net80211/ieee80211_node.h"
#include "net80211/ieee80211_oids.h"

using kyrfake::RxN;

// ---- 802.11 layer ----
int ieee80211_input(ieee80211_node* ni, wbuf* wb) {
  kyrfake::Deliver(kyrfake::Entry::Input, ni, wb, 0);
  return 8;
}
int ieee80211_input_bss(ieee80211_ic*, wbuf* wb) {
  kyrfake::Deliver(kyrfake::Entry::Bss, nullptr, wb, 0);
  return 8;
}
void ieee80211_input_monitor(ieee80211_ic*, wbuf* wb, ULONGLONG tstamp) {
  kyrfake::Deliver(kyrfake::Entry::Monitor, nullptr, wb, tstamp);
}
ieee80211_node* ieee80211_find_rxnode(ieee80211_ic*, const UCHAR* wh) {
  RxN().find_calls++;
  const bool ctl = (wh[0] & 0x0C) == 0x04;
  const UCHAR* addr = (ctl && (wh[0] & 0xF0) != 0xA0) ? wh + 4 : wh + 10;
  for (ieee80211_node* ni : RxN().nodes)
    if (std::memcmp(ni->ni_macaddr, addr, 6) == 0) return ieee80211_ref_node(ni);
  return nullptr;
}
ieee80211_node* ieee80211_ref_node(ieee80211_node* ni) {
  InterlockedIncrement(&ni->ni_refcnt);
  return ni;
}
void ieee80211_node_release(ieee80211_node* ni) {
  if (InterlockedDecrement(&ni->ni_refcnt) < 0) std::abort();  // released more often than referenced
}
BOOLEAN ieee80211_filter_allmulti(ieee80211_ic*) { return RxN().allmulti; }
BOOLEAN ieee80211_filter_promisc(ieee80211_ic*) { return RxN().promisc; }
ULONG ieee80211_mcast_count(ieee80211_ic*) { return (ULONG)RxN().mcast.size(); }
const UCHAR* ieee80211_mcast_list(ieee80211_ic*) {
  static std::vector<UCHAR> flat;
  flat.clear();
  for (auto& a : RxN().mcast) flat.insert(flat.end(), a.begin(), a.end());
  return flat.data();
}
