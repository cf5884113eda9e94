// The transmit path's neighbours (see fake_tx_neighbours.h).
#include "fake_tx_neighbours.h"

#include <cstdlib>
#include <cstring>

#include "extensible/sta_api.h"
#include "kyr/kyr_ampdu.h"
#include "kyr/kyr_beacon.h"
#include "kyr/kyr_ff.h"
#include "kyr/kyr_softc.h"
#include "net80211/ieee80211_crypto.h"
#include "net80211/ieee80211_hw.h"
#include "net80211/ieee80211_input.h"
#include "net80211/ieee80211_var.h"
#include "net80211/ieee80211_node.h"
#include "net80211/ieee80211_output.h"
#include "net80211/ieee80211_proto.h"
#include "winvista/mp_buffers.h"
#include "winvista/mp_recv.h"
#include "winvista/mp_send.h"
#include "winvista/mp_wbuf.h"
#include "fake_services.h"

namespace kyrfake {
// Replaces the layers around the transmit path with a single shared record, TxN(), which holds
// both the scripted answers and what was observed. Encapsulation passes a frame through unless a
// test installs a hook, crypto encapsulation makes real room for a security header, and completion
// records the frame before giving up the buffer and its node reference. Buffer kinds outside these
// tests yield null on allocation and abort on free.
TxNeighbours& TxN() {
  static TxNeighbours n;
  return n;
}
constexpr ieee80211_cipher Template(const char* name, ULONG index, ULONG header, ULONG trailer, ULONG mic) {
  ieee80211_cipher c{};
  c.cip_name = name;
  c.cip_index = index;
  c.cip_header = header;
  c.cip_trailer = trailer;
  c.cip_miclen = mic;
  return c;
}
const ieee80211_cipher kCipherWep = Template("WEP", IEEE80211_CIPHER_WEP, 4, 4, 0);
const ieee80211_cipher kCipherTkip = Template("TKIP", IEEE80211_CIPHER_TKIP, 8, 4, 8);
const ieee80211_cipher kCipherCcmp = Template("AES-CCM", IEEE80211_CIPHER_AES_CCM, 8, 8, 0);
}  // namespace kyrfake

// Code compares against this object's address, so a copy with equal fields would count as a real
// cipher.
const ieee80211_cipher ieee80211_cipher_none = kyrfake::Template("NONE", IEEE80211_CIPHER_NONE, 0, 0, 0);

using kyrfake::TxN;

// ---- 802.11 layer ----
wbuf* ieee80211_encap(ieee80211_node* ni, wbuf* wb) { return TxN().encap ? TxN().encap(ni, wb) : wb; }
void ieee80211_pwrsave_txdrained(ieee80211_ic*, ULONG queued) { TxN().txdrained.push_back(queued); }
// As the 802.11 layer does: the buffer goes back to its owner, then its node reference.
void ieee80211_complete_wbuf(wbuf* wb) {
  // Status and retry count are saved now, since the buffer belongs to its owner again after
  // wbuf_complete.
  TxN().completed.push_back({wb, wb->status, wb->hw_stamp});
  // Read before completion for the same reason; the reference is dropped last, so the node
  // outlives the buffer's return.
  ieee80211_node* ni = wb->node;
  wbuf_complete(wb);
  if (ni != nullptr) ieee80211_node_release(ni);
}
ULONG ieee80211_any_hdrsize(const UCHAR* wh) { return MpAnyHeaderSize(wh); }
ieee80211_node* ieee80211_ref_node(ieee80211_node* ni) {
  InterlockedIncrement(&ni->ni_refcnt);
  return ni;
}
void ieee80211_node_release(ieee80211_node* ni) {
  if (InterlockedDecrement(&ni->ni_refcnt) < 0) std::abort();  // released more often than referenced
}
ieee80211_key* ieee80211_crypto_encap(ieee80211_node* ni, wbuf* wb) {
  TxN().crypto_encaps++;
  ieee80211_vap* vap = ni->ni_vap;
  ieee80211_key* k = nullptr;
  // Byte 4 starts address 1, and its lowest bit marks a group destination.
  if ((wb->data[4] & 1) || ni->ni_ucastkey.wk_cipher == &ieee80211_cipher_none) {
    if (vap->iv_def_txkey < IEEE80211_WEP_NKID) k = &vap->iv_nw_keys[vap->iv_def_txkey];
  } else {
    k = &ni->ni_ucastkey;
  }
  // With no usable key the frame stays unchanged, though the call has been counted.
  if (k == nullptr || k->wk_cipher == nullptr || k->wk_cipher == &ieee80211_cipher_none) return nullptr;
  // Measured before the push, which moves the start of the data away from the 802.11 header.
  const ULONG hdrlen = ieee80211_hdrsize(wb->data);
  const USHORT n = (USHORT)k->wk_cipher->cip_header;
  PUCHAR p = wbuf_push(wb, n);
  // Source and target may overlap, hence memmove. With CCMP and a 24-byte header, the header moves
  // from offset 8 to offset 0 and bytes 24 to 31 become the 0xE5 filler.
  std::memmove(p, p + n, hdrlen);
  std::memset(p + hdrlen, 0xE5, n);
  return k;
}

// ---- miniport owners of the kinds these tests do not send through ----
void MpCompleteTxContext(PMP_ADAPTER, PMP_TX_CONTEXT) { std::abort(); }
wbuf_t MpAllocOwnNblSend(PMP_ADAPTER, ULONG) { return nullptr; }
void MpFreeOwnNblSend(PMP_ADAPTER, wbuf_t) { std::abort(); }
wbuf_t MpAllocRecvBuffer(PMP_ADAPTER, ULONG) { return nullptr; }
void MpFreeRecvBuffer(PVOID, wbuf_t) { std::abort(); }
wbuf_t MpAllocSplitBuffer(PMP_ADAPTER, ULONG) { return nullptr; }
void MpFreeSplitBuffer(PMP_ADAPTER, wbuf_t) { std::abort(); }
