// Key and cipher framework: template table, key allocation, installation and deletion,
// and the choice of key for each transmitted and received frame.
#include "net80211/ieee80211_crypto.h"

#include <cstring>

#include "kyr/winvista/kyr_hw.h"
#include "net80211/ieee80211_hw.h"
#include "net80211/ieee80211_var.h"
#include "winvista/mp_wbuf.h"

namespace {

// Slot n holds the template of cipher number n, or null while none is registered. One table serves
// every radio, so the templates are shared constants and the state of a key lives in wk_private
// instead.
const ieee80211_cipher* g_ciphers[IEEE80211_CIPHER_MAX];

// Radios attached to the template table; the templates stay registered while one is.
int g_crypto_users;

constexpr ULONG kAuthRsnaPsk = 7;  // DOT11_AUTH_ALGO_RSNA_PSK
constexpr USHORT kMinProtectedFrame = 32;
constexpr int kMinHeader = 10;  // frame control, duration, address 1

// Address 1 begins at byte 4 of the header, so wh needs at least 5 readable bytes; the decap path
// checks that before it calls this for a short frame.
ieee80211_mac_stats* mac_stats(ieee80211_vap* vap, const UCHAR* wh) {
  return &vap->iv_mac_stats[IEEE80211_IS_MULTICAST(wh + 4) ? IEEE80211_MAC_STATS_MCAST
                                                           : IEEE80211_MAC_STATS_UCAST];
}

// Bytes of the frame over its whole chain.
ULONG frame_len(wbuf* wb) {
  ULONG total = 0;
  for (; wb != nullptr; wb = wbuf_next(wb)) total += wbuf_get_pktlen(wb);
  return total;
}

// Changes the slot of a template: set stores it, otherwise the slot is cleared.
void crypto_slot(const ieee80211_cipher* cip, bool set, const char* fn) {
  if (cip->cip_index >= IEEE80211_CIPHER_MAX) {
    kyr_debug_print("%s: cipher %s has an invalid cipher index %u\n", fn, cip->cip_name,
                    static_cast<unsigned>(cip->cip_index));
    return;
  }
  const ieee80211_cipher* cur = g_ciphers[cip->cip_index];
  // A slot held by another template is left alone whether the call stores or clears, so a stray
  // unregister cannot remove a cipher that keys still point to. Storing the same template again
  // changes nothing, which is what happens when a second radio attaches.
  if (cur != nullptr && cur != cip) {
    kyr_debug_print("%s: cipher %s registered with a different template\n", fn, cip->cip_name);
    return;
  }
  g_ciphers[cip->cip_index] = set ? cip : nullptr;
}

// The NONE template.
void* none_attach(ieee80211_vap* vap, ieee80211_key* key) {
  (void)key;
  // The interface itself serves as the state: nothing is allocated, so detach has nothing to
  // release, and encap and enmic get back to the counters through wk_private.
  return vap;
}
void none_detach(ieee80211_key* key) { (void)key; }
int none_setkey(ieee80211_key* key) {
  (void)key;
  return 1;
}
int none_encap(ieee80211_key* key, wbuf* wb, UCHAR keyid) {
  (void)wb;
  (void)keyid;
  // The 0 returned below means failure: ieee80211_crypto_encap turns it into a null key, so no
  // frame goes out as protected by this template.
  static_cast<ieee80211_vap*>(key->wk_private)->iv_stats.is_crypto_nocipher++;
  return 0;
}
int none_decap(ieee80211_key* key, wbuf* wb, int hdrlen) {
  (void)key;
  (void)wb;
  (void)hdrlen;
  return 0;
}
int none_enmic(ieee80211_key* key, wbuf* wb, int force) {
  (void)wb;
  (void)force;
  static_cast<ieee80211_vap*>(key->wk_private)->iv_stats.is_crypto_nocipher++;
  return 0;
}
int none_demic(ieee80211_key* key, wbuf* wb, int hdrlen, int force) {
  (void)key;
  (void)wb;
  (void)hdrlen;
  (void)force;
  return 0;
}

}  // namespace

// The zero lengths matter to the framework: the headroom test in ieee80211_crypto_encap always
// passes, and ieee80211_crypto_check_mic answers true without calling none_demic.
const ieee80211_cipher ieee80211_cipher_none = {
    "NONE",     IEEE80211_CIPHER_NONE, 0,          0,          0,          none_attach,
    none_detach, none_setkey,          none_encap, none_decap, none_enmic, none_demic,
};

void ieee80211_none_register() { ieee80211_crypto_register(&ieee80211_cipher_none); }
void ieee80211_none_unregister() { ieee80211_crypto_unregister(&ieee80211_cipher_none); }

void ieee80211_crypto_register(const ieee80211_cipher* cip) {
  crypto_slot(cip, true, "ieee80211_crypto_register");
}

void ieee80211_crypto_unregister(const ieee80211_cipher* cip) {
  crypto_slot(cip, false, "ieee80211_crypto_unregister");
}

const ieee80211_cipher* ieee80211_crypto_cipher(ULONG index) {
  return index < IEEE80211_CIPHER_MAX ? g_ciphers[index] : nullptr;
}

void ieee80211_crypto_attach(ieee80211_ic* ic) {
  (void)ic;
  // Each radio adds one user; registering again for a later radio only rewrites the same pointers.
  ++g_crypto_users;
  ieee80211_none_register();
  ieee80211_wep_register();
  ieee80211_tkip_register();
  ieee80211_ccmp_register();
}

void ieee80211_crypto_detach(ieee80211_ic* ic) {
  (void)ic;
  // The table is shared by every radio: it empties when the last one detaches.
  if (g_crypto_users > 0 && --g_crypto_users > 0) return;
  // Reached by the last radio, and also when the count is already zero, where clearing empty slots
  // changes nothing.
  ieee80211_none_unregister();
  ieee80211_wep_unregister();
  ieee80211_tkip_unregister();
  ieee80211_ccmp_unregister();
}

// The key slots must be zeroed or hold keys set up earlier, because any non-null wk_cipher found
// here is called to detach its state.
void ieee80211_crypto_vap_init(ieee80211_vap* vap) {
  vap->iv_def_txkey = 0;
  for (int i = 0; i < IEEE80211_WEP_NKID; ++i) {
    // An interface set up again (operating-mode switch) gives back its old template states.
    ieee80211_cipher_detach_key(&vap->iv_nw_keys[i]);
    ieee80211_key_reset(vap, &vap->iv_nw_keys[i], IEEE80211_KEYIX_NONE);
  }
}

// Puts the key on the NONE template without detaching the old one, so a caller must release the
// old state first or it is lost. Key bytes and replay counters stay as they are;
// ieee80211_crypto_key_delete clears them itself.
void ieee80211_key_reset(ieee80211_vap* vap, ieee80211_key* key, USHORT keyix) {
  key->wk_cipher = &ieee80211_cipher_none;
  key->wk_private = ieee80211_cipher_none.cip_attach(vap, key);
  key->wk_keyix = keyix;
  key->wk_installed = 0;
  key->wk_flags = IEEE80211_KEY_XMIT | IEEE80211_KEY_RECV;
}

void ieee80211_cipher_detach_key(ieee80211_key* key) {
  if (key->wk_cipher != nullptr) key->wk_cipher->cip_detach(key);
}

// Binds a cipher to the key and gets it a key-cache index, in at most two passes: first with the
// flags the hardware caps allow, then, if no index was given, as a software key. Returns 1 on
// success. The key bytes are not touched; ieee80211_crypto_key_install uses them afterwards.
int ieee80211_crypto_key_alloc(ieee80211_vap* vap, ULONG cipher, UCHAR flags, ieee80211_key* key) {
  if (cipher >= IEEE80211_CIPHER_MAX) {
    vap->iv_stats.is_crypto_badcipher++;
    return 0;
  }
  const ieee80211_cipher* cip = g_ciphers[cipher];
  if (cip == nullptr) {
    kyr_debug_print("No cipher list\n");
    vap->iv_stats.is_crypto_nocipher_reg++;
    return 0;
  }

  // The mask drops SWCRYPT and SWMIC from the request, so software handling is decided here alone.
  UCHAR nflags = flags & IEEE80211_KEY_COMMON;
  // The cipher number is also its caps bit: AES-CCM is 3, so bit 0x08 must be set for hardware
  // use. A per-peer group key is always a software key.
  if (!(vap->iv_caps & (1u << cipher)) || (flags & IEEE80211_KEY_PERSTA)) nflags |= IEEE80211_KEY_SWCRYPT;
  if (cipher == IEEE80211_CIPHER_TKIP && !(vap->iv_caps & IEEE80211_C_TKIPMIC)) nflags |= IEEE80211_KEY_SWMIC;

  // With the same template and the same flags the existing state is kept; otherwise a new one is
  // attached, as the set-key step depends on the flags.
  bool bind = !(key->wk_cipher == cip && key->wk_flags == nflags);
  for (;;) {
    if (bind) {
      const UCHAR oflags = key->wk_flags;
      key->wk_flags = nflags;
      // The new state is made before the old one is released, so a failed attach leaves the key
      // with its former template, state and flags.
      void* state = cip->cip_attach(vap, key);
      if (state == nullptr) {
        key->wk_flags = oflags;
        vap->iv_stats.is_crypto_attachfail++;
        return 0;
      }
      // This must run while wk_cipher and wk_private still name the old template and its state,
      // since detach finds what to free through them.
      ieee80211_cipher_detach_key(key);
      key->wk_cipher = cip;
      key->wk_private = state;
    }
    key->wk_flags = nflags;
    // A key that already has an index keeps it, and the key cache is not asked again.
    if (key->wk_keyix != IEEE80211_KEYIX_NONE) return 1;
    const USHORT ix = ieee80211_crypto_alloc_hwkey(vap, key);
    if (ix != IEEE80211_KEYIX_NONE) {
      key->wk_keyix = ix;
      return 1;
    }
    // A software key needs an index too. When that is refused there is nothing left to try, and
    // the key stays bound to the template but without an index, so a later install returns 0.
    if (nflags & IEEE80211_KEY_SWCRYPT) {
      vap->iv_stats.is_crypto_keyfail++;
      return 0;
    }
    vap->iv_stats.is_crypto_swfallback++;
    // Setting SWCRYPT also ends the loop: a second refusal takes the failure branch above. TKIP
    // then needs its MIC checked in software as well.
    nflags |= IEEE80211_KEY_SWCRYPT;
    if (cipher == IEEE80211_CIPHER_TKIP) nflags |= IEEE80211_KEY_SWMIC;
    bind = true;
  }
}

int ieee80211_crypto_key_set(ieee80211_vap* vap, ieee80211_key* key, const UCHAR* mac, ieee80211_node* ni) {
  return ieee80211_crypto_key_install(vap, key, mac, ni) > 0 ? 1 : 0;
}

int ieee80211_crypto_key_install(ieee80211_vap* vap, ieee80211_key* key, const UCHAR* mac, ieee80211_node* ni) {
  const ieee80211_cipher* cip = key->wk_cipher;
  if (cip == nullptr) {
    kyr_debug_print("No cipher!");
    return 0;
  }
  // The cipher checks the key length and prepares its state before the hardware is written, so
  // refused material never reaches the key cache.
  if (!cip->cip_setkey(key)) {
    vap->iv_stats.is_crypto_setkey_cipher++;
    return -1;
  }
  if (key->wk_keyix == IEEE80211_KEYIX_NONE) {
    vap->iv_stats.is_crypto_setkey_nokey++;
    return 0;
  }
  int rc = 1;
  // A per-peer group key below index 4 lives only in software: no key-cache entry.
  if (!((key->wk_flags & IEEE80211_KEY_PERSTA) && key->wk_keyix < IEEE80211_WEP_NKID))
    rc = ieee80211_crypto_set_hwkey(vap, key, mac, ni);
  // Receive picks a key only with this flag set, and delete uses it to decide whether there is a
  // cache entry to remove.
  if (rc) key->wk_installed = 1;
  return rc;
}

int ieee80211_crypto_key_delete(ieee80211_vap* vap, ieee80211_key* key, ieee80211_node* ni) {
  if (key->wk_cipher == nullptr) {
    kyr_debug_print("No cipher!");
  } else {
    // A per-peer group key below index 4 was never written to the key cache; its index is
    // the slot of our own default key there, which must stay.
    const bool in_cache = !((key->wk_flags & IEEE80211_KEY_PERSTA) && key->wk_keyix < IEEE80211_WEP_NKID);
    // The hardware entry goes first, while the key still holds its index and flags. A failure is
    // only counted, and the software side is cleared regardless.
    if (key->wk_installed && in_cache && !ieee80211_crypto_delete_hwkey(vap, key, ni))
      vap->iv_stats.is_crypto_delkey++;
    ieee80211_cipher_detach_key(key);
  }
  // Wipes the key bytes and both counters; the reset then restores the NONE template, so wk_cipher
  // is not left null.
  std::memset(key, 0, sizeof(*key));
  ieee80211_key_reset(vap, key, IEEE80211_KEYIX_NONE);
  return 1;
}

USHORT ieee80211_crypto_alloc_hwkey(ieee80211_vap* vap, ieee80211_key* key) { return kyr_key_alloc(vap, key); }

int ieee80211_crypto_delete_hwkey(ieee80211_vap* vap, ieee80211_key* key, ieee80211_node* ni) {
  return static_cast<int>(kyr_key_delete(vap, key, ni));
}

int ieee80211_crypto_set_hwkey(ieee80211_vap* vap, ieee80211_key* key, const UCHAR* mac, ieee80211_node* ni) {
  return static_cast<int>(kyr_key_set(vap, key, mac, ni));
}

// Chooses the transmit key and lets its cipher insert the header. Group frames, and unicast frames
// to a node without a pairwise cipher, use the default key; other unicast frames use the pairwise
// key with key id 0. A null result means the frame was not protected.
ieee80211_key* ieee80211_crypto_encap(ieee80211_node* ni, wbuf* wb) {
  ieee80211_vap* vap = ni->ni_vap;
  const UCHAR* wh = wb->data;
  ieee80211_key* k;
  UCHAR keyid;
  if (IEEE80211_IS_MULTICAST(wh + 4) || ni->ni_ucastkey.wk_cipher == &ieee80211_cipher_none) {
    if (vap->iv_def_txkey >= IEEE80211_WEP_NKID) {  // IEEE80211_KEYIX_NONE: no default key
      vap->iv_stats.is_tx_nodefkey++;
      return nullptr;
    }
    keyid = static_cast<UCHAR>(vap->iv_def_txkey);
    k = &vap->iv_nw_keys[keyid];
  } else {
    keyid = 0;
    k = &ni->ni_ucastkey;
  }
  const ieee80211_cipher* cip = k->wk_cipher;
  // The cipher header is put in front of the body, so the room is checked before the frame is
  // changed.
  if (wbuf_headroom(wb) < cip->cip_header) {
    vap->iv_stats.is_tx_noheadroom++;
    return nullptr;
  }
  // The key id sits in the top two bits of its byte: default key 2 becomes 0x80.
  return cip->cip_encap(k, wb, static_cast<UCHAR>(keyid << 6)) ? k : nullptr;
}

ieee80211_key* ieee80211_crypto_decap(ieee80211_node* ni, wbuf* wb, int hdrlen) {
  ieee80211_vap* vap = ni->ni_vap;
  ieee80211_ic* ic = vap->iv_ic;
  const UCHAR* wh = wb->data;
  // The frame may span a chain; the header (at least up to address 1) and the key id, in the
  // fourth byte after it, must lie in the first buffer.
  if (frame_len(wb) < kMinProtectedFrame || hdrlen < kMinHeader || hdrlen + 4 > wb->len) {
    // Address 1 is read only when the first buffer holds its first byte.
    ieee80211_mac_stats* stats =
        wb->len > 4 ? mac_stats(vap, wh)
                    : &vap->iv_mac_stats[wbuf_is_mcast(wb) ? IEEE80211_MAC_STATS_MCAST : IEEE80211_MAC_STATS_UCAST];
    stats->ms_rx_failures++;
    return nullptr;
  }
  // The top two bits give 0 to 3, which always fits the four default keys; a byte of 0x60 selects
  // key 1.
  const int keyid = wh[hdrlen + 3] >> 6;
  const bool group = IEEE80211_IS_MULTICAST(wh + 4);
  ieee80211_key* k;
  if (group && ic->ic_opmode == IEEE80211_OPMODE_IBSS && ic->ic_hw11 != nullptr &&
      ic->ic_hw11->AuthAlgorithm == kAuthRsnaPsk) {
    // In an IBSS with RSNA-PSK each peer sends group frames under its own key, so the key comes
    // from the sender's node and not from the interface.
    k = &ni->ni_persta_keys[keyid];
  } else {
    k = &vap->iv_nw_keys[keyid];
    // A unicast frame falls back to the default key named by its key id until a pairwise key is
    // installed.
    if (!group && ni->ni_ucastkey.wk_installed) k = &ni->ni_ucastkey;
  }
  if (!k->wk_installed) {
    mac_stats(vap, wh)->ms_wep_undecryptable++;
    return nullptr;
  }
  return k->wk_cipher->cip_decap(k, wb, hdrlen) ? k : nullptr;
}

bool ieee80211_crypto_check_mic(ieee80211_vap* vap, ieee80211_key* key, wbuf* wb, int hdrlen, int force) {
  (void)vap;
  const ieee80211_cipher* cip = key->wk_cipher;
  // Ciphers whose integrity check is finished in decap declare no MIC length and pass here.
  if (cip->cip_miclen == 0) return true;
  return cip->cip_demic(key, wb, hdrlen, force) != 0;
}
