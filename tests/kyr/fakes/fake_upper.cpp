// Fakes of what lies above the driver core in its tests: the 802.11 layer's services it calls,
// the station's two services, the miniport's radio, reset and buffer calls and the upcalls the
// USB transport makes (the transport's own fakes are in fake_usb_calls.cpp). The interface list
// is the radio record's own; the nodes ieee80211_iterate_nodes walks are K().nodes.
#include <cstdio>
#include <cstring>
#include <string>

#include "extensible/sta_api.h"
#include "fake_services.h"
#include "kyr/kyr_core.h"
#include "kyr/kyr_softc.h"
#include "net80211/ieee80211_proto.h"
#include "net80211/ieee80211_var.h"
#include "winvista/mp_pnp.h"
#include "winvista/mp_radio.h"
#include "winvista/mp_recv.h"
#include "winvista/mp_send.h"
#include "winvista/mp_wbuf.h"

using kyrfake::Calls;
using kyrfake::K;

// ---- 802.11 layer ----
NTSTATUS ieee80211_ic_attach(ieee80211_ic* ic) {
  Calls().push_back("ieee80211_ic_attach");
  kyr_get_country_info(ic, &ic->ic_reg_info);
  // With an empty channel list both pointers keep their earlier values.
  if (ic->ic_nchans > 0) ic->ic_curchan = ic->ic_bsschan = &ic->ic_channels[0];
  return STATUS_SUCCESS;
}
void ieee80211_ic_detach(ieee80211_ic* ic) {
  // The loop below ends only because detaching an interface unlinks it from ic_vaps, which
  // ieee80211_vap_detach does.
  Calls().push_back("ieee80211_ic_detach");
  while (ic->ic_vaps != nullptr) kyr_vap_detach(ic->ic_vaps, 0);
}
void ieee80211_stop_all_vaps(ieee80211_ic* ic) {
  Calls().push_back("ieee80211_stop_all_vaps");
  for (ieee80211_vap* vap = ic->ic_vaps; vap != nullptr; vap = vap->iv_next) {
    // The driver is called while iv_state still holds the old state; the new one is stored
    // afterwards.
    kyr_newstate(vap, IEEE80211_STATE_INIT, 0);
    vap->iv_state = IEEE80211_STATE_INIT;
  }
}
void ieee80211_flush_pending_sends(ieee80211_ic*) { Calls().push_back("ieee80211_flush_pending_sends"); }
void ieee80211_update_mode_caps(ieee80211_ic*) { Calls().push_back("ieee80211_update_mode_caps"); }

ULONG ieee80211_chan2mode(const ieee80211_channel* c) {
  struct Row {
    ULONG bits, mode;
  };
  // The first row whose bits are all set wins, so wider patterns must precede their subsets: flags
  // 0xD0 give mode 6, but would give 5 if the 0x10 row came first.
  static const Row rows[] = {{0xD0, 6},      {0x10, 5},      {0x140, 1},     {0xC0, 3},     {0x480, 3},
                             {0xA0, 2},      {0x880, 4},     {0x10100, 7},   {0x10080, 8},  {0x20100, 9},
                             {0x40100, 10},  {0x20080, 11},  {0x40080, 12}};
  for (const Row& r : rows)
    if ((c->chan_flags & r.bits) == r.bits) return r.mode;
  return 2;
}
ieee80211_channel* ieee80211_find_channel(ieee80211_ic* ic, int freq, ULONG flags) {
  for (LONG i = 0; i < ic->ic_nchans; i++) {
    ieee80211_channel* c = &ic->ic_channels[i];
    // Only the masked bits must agree, and exactly: 0xA2 finds a channel flagged 0xA0 because the
    // low four bits are ignored, while 0xC0 does not.
    if (c->chan_freq == freq && (c->chan_flags & 0x72DF0) == (flags & 0x72DF0)) return c;
  }
  return nullptr;
}

void ieee80211_null_callback(void) {}

NTSTATUS ieee80211_vap_attach(ieee80211_vap* vap, kyr_vap* kv, ieee80211_vap_callback, ieee80211_vap_callback) {
  Calls().push_back("ieee80211_vap_attach");
  ieee80211_ic* ic = vap->iv_ic;
  vap->iv_kyr = kv;
  vap->iv_next = nullptr;
  // Appending at the tail keeps interfaces in attach order.
  ieee80211_vap** tail = &ic->ic_vaps;
  while (*tail != nullptr) tail = &(*tail)->iv_next;
  *tail = vap;
  // Holds the address of the link that points at this interface, either ic_vaps or the previous
  // entry's iv_next.
  vap->iv_prevp = tail;
  // The first BSS node.
  auto* ni = new ieee80211_node{};
  ni->ni_vap = vap;
  ni->ni_ic = ic;
  ni->ni_refcnt = 1;
  // The node's interface, radio and first reference are set beforehand, because the driver
  // receives the node here.
  ni->ni_kyr = kyr_node_alloc(ni);
  if (ni->ni_kyr == nullptr) {  // as the layer does: the interface stays listed, without a BSS node
    delete ni;
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  vap->iv_bss = ni;
  return STATUS_SUCCESS;
}
void ieee80211_vap_detach(ieee80211_vap* vap) {
  Calls().push_back("ieee80211_vap_detach");
  ieee80211_ic* ic = vap->iv_ic;
  // An interface whose node allocation failed has no BSS node to free.
  if (vap->iv_bss != nullptr) {
    kyr_node_free(vap->iv_bss);
    vap->iv_bss = nullptr;
  }
  // Walking the links rather than the entries lets the first interface be removed like the others;
  // one that is not listed changes nothing.
  for (ieee80211_vap** p = &ic->ic_vaps; *p != nullptr; p = &(*p)->iv_next) {
    if (*p == vap) {
      *p = vap->iv_next;
      break;
    }
  }
  vap->iv_next = nullptr;
  // Removing the last interface returns the radio to station mode.
  if (ic->ic_vaps == nullptr) ic->ic_opmode = IEEE80211_OPMODE_STATION;
}
void ieee80211_iterate_nodes(ieee80211_ic*, ieee80211_iter_func f, void* arg) {
  Calls().push_back("ieee80211_iterate_nodes");
  // The callback must not add or remove entries in K().nodes, since the loop walks that vector
  // directly.
  for (void* n : K().nodes) f(arg, static_cast<ieee80211_node*>(n));
}
ieee80211_node* ieee80211_node_cleanup(ieee80211_node* ni) {
  Calls().push_back("ieee80211_node_cleanup");
  return ni;
}
void ieee80211_node_free(ieee80211_node* ni) {
  Calls().push_back("ieee80211_node_free");
  // The node must come from new, as the one made in ieee80211_vap_attach does.
  delete ni;
}
const char* ieee80211_macaddr_string(const UCHAR* mac) {
  // Six pairs of digits, five colons and the terminator make 18. The buffer is shared, so the next
  // call overwrites the returned string.
  static char b[18];
  std::snprintf(b, sizeof b, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return b;
}

// ---- station ----
ieee80211_ic* StaGetIc(PSTA_CONTEXT sta) { return &ieee80211_sta_prefix_of(sta)->Ic; }
// One matching bit is enough, and the answer is 1 rather than the bit itself: flags 6 with mask 4
// give 1.
ULONG StaNodeHasFlag(const ieee80211_node* node, USHORT mask) { return (node->ni_flags & mask) ? 1 : 0; }

// ---- miniport ----
void MpRadioStateChange(PMP_ADAPTER, ULONG on) { Calls().push_back("MpRadioStateChange:" + std::to_string(on)); }
void MpQueueInternalReset(PMP_ADAPTER) { Calls().push_back("MpQueueInternalReset"); }

// ---- the miniport's upcalls from the USB transport ----
void MpProcessSendCompletions(PMP_ADAPTER) { Calls().push_back("MpProcessSendCompletions"); }
void MpFlushReceiveIndications(PMP_ADAPTER) { Calls().push_back("MpFlushReceiveIndications"); }
