// Native 802.11 key requests: default, key-mapping and per-station default keys, their
// installation into the key framework, lookup, deletion and restore.
#include <platform/dot11.h>

#include <cstddef>
#include <cstring>

#include "net80211/ieee80211_crypto.h"
#include "net80211/ieee80211_hw.h"
#include "net80211/ieee80211_node.h"
#include "net80211/ieee80211_oids.h"
#include "net80211/ieee80211_var.h"

namespace {

// Turns key requests into keys held in three places: the vap's default slots (iv_nw_keys), a
// node's key-mapping key (ni_ucastkey) and a node's per-station default keys (ni_persta_keys).
// Each setter picks the slot, allocates it in the key framework and hands it to Hw11InstallKey,
// which checks the material, fills the slot and installs it; a key length of zero means delete.
// The default and key-mapping setters undo a failed set through discard_failed_key.
// UnicastKeyCount follows the installed key-mapping keys and gates Hw11FindUnicastKey, so code
// that adds or removes such a key must adjust it.
constexpr ULONG kDirectionBoth = 3;  // DOT11_DIR_BOTH
// The offset of the key bytes is the length of the fixed part in front of them. Hw11InstallKey
// checks and copies that part before it looks at the variable bytes.
constexpr ULONG kTkipHeader = offsetof(DOT11_KEY_ALGO_TKIP_MIC, ucTKIPMICKeys);
constexpr ULONG kCcmpHeader = offsetof(DOT11_KEY_ALGO_CCMP, ucCCMPKey);
// Two 8-byte halves, receive first and then transmit.
constexpr ULONG kMicKeyLength = 16;
const UCHAR kBroadcast[IEEE80211_ADDR_LEN] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

inline bool is_wep(ULONG cipher) { return cipher == HW11_CIPHER_WEP40 || cipher == HW11_CIPHER_WEP104; }

// Reads six bytes, least significant first, by shifting from p[5] down to p[0]: 01 02 00 00 00 00
// gives 0x0201, which is 513.
ULONGLONG iv48(const UCHAR* p) {
  ULONGLONG v = 0;
  for (int i = 5; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Every receive counter starts at the value the request supplied and the transmit counter restarts
// at 1, so a refilled slot carries no count over from its previous key.
void set_counters(ieee80211_key* key, ULONGLONG rsc) {
  for (ULONGLONG& c : key->wk_keyrsc) c = rsc;
  key->wk_keytsc = 1;
}

bool is_unicast_station(const UCHAR* mac) {
  return mac != nullptr && !IEEE80211_IS_MULTICAST(mac);
}

// The test keeps the count from passing below zero.
void count_unicast_key_deleted(hw11_context* hw) {
  if (hw->UnicastKeyCount > 0) hw->UnicastKeyCount--;
}

// Deletes the node's key in a slot when it is installed and (when only_non_static) not static.
// Returns true when a key was deleted.
bool delete_node_key(ieee80211_vap* vap, ieee80211_node* ni, ieee80211_key* key, bool only_non_static) {
  // The false result lets delete_keys_of_node lower the unicast count only for a key that was
  // really in place.
  if (!key->wk_installed) return false;
  if (only_non_static && (key->wk_flags & IEEE80211_KEY_STATIC)) return false;
  ieee80211_crypto_key_delete(vap, key, ni);
  return true;
}

// A key whose install failed after its slot was taken: what may have been written of it goes,
// with its key-cache index and the node reference the receive path may have cached there, and its
// cipher state (a key left allocated but not installed is never deleted later).
void discard_failed_key(ieee80211_vap* vap, ieee80211_key* key, bool key_mapping) {
  // Must be read before the next line forces the flag, or a first install that failed would be
  // taken for a counted key.
  const bool was_installed = key->wk_installed != 0;
  if (key->wk_keyix != IEEE80211_KEYIX_NONE) key->wk_installed = 1;
  ieee80211_crypto_key_delete(vap, key, vap->iv_bss);
  // Hw11InstallKey raises the count only after success. With a count of 2, a failed first install
  // leaves 2, while a failed replacement of an installed key gives 1 because the old key is gone
  // too.
  if (key_mapping && was_installed) count_unicast_key_deleted(vap->iv_ic->ic_hw11);
}

// Carries two values through the single pointer the node iterator passes on.
struct NodeKeysArg {
  ieee80211_vap* vap;
  bool only_non_static;
};

void delete_keys_of_node(void* arg, ieee80211_node* ni) {
  const auto* a = static_cast<const NodeKeysArg*>(arg);
  ieee80211_vap* vap = a->vap;
  // Only ni_ucastkey is part of UnicastKeyCount; the second key and the per-station keys are
  // deleted without touching it.
  if (delete_node_key(vap, ni, &ni->ni_ucastkey, a->only_non_static)) count_unicast_key_deleted(vap->iv_ic->ic_hw11);
  delete_node_key(vap, ni, &ni->ni_ucastkey2, a->only_non_static);
  for (ieee80211_key& k : ni->ni_persta_keys) delete_node_key(vap, ni, &k, a->only_non_static);
}

void restore_node_keys(void* arg, ieee80211_node* ni) {
  auto* vap = static_cast<ieee80211_vap*>(arg);
  // Starts at 1 so that a node with no first key still gets its second one restored; a failure of
  // the first skips the second.
  int ok = 1;
  if (ni->ni_ucastkey.wk_installed) ok = ieee80211_crypto_key_set(vap, &ni->ni_ucastkey, ni->ni_macaddr, ni);
  if (ok && ni->ni_ucastkey2.wk_installed) ieee80211_crypto_key_set(vap, &ni->ni_ucastkey2, ni->ni_macaddr, ni);
}

}  // namespace

ULONG Hw11CipherAlgoToIndex(ULONG cipher) {
  switch (cipher) {
    case HW11_CIPHER_NONE:
      return IEEE80211_CIPHER_NONE;
    case HW11_CIPHER_TKIP:
      return IEEE80211_CIPHER_TKIP;
    case HW11_CIPHER_CCMP:
      return IEEE80211_CIPHER_AES_CCM;
    // Takes in all WEP forms and also any unknown cipher, which Hw11InstallKey refuses later in
    // its own switch.
    default:
      return IEEE80211_CIPHER_WEP;
  }
}

NDIS_STATUS Hw11SetDefaultKey(ieee80211_vap* vap, const UCHAR* mac, ULONG index, BOOLEAN is_static, ULONG cipher,
                              ULONG key_length, const UCHAR* material) {
  // Must come before the index is used on iv_nw_keys.
  if (index >= IEEE80211_WEP_NKID) return NDIS_STATUS_INVALID_DATA;
  const bool ibss = vap->iv_ic->ic_opmode == IEEE80211_OPMODE_IBSS;
  static const UCHAR kZero[IEEE80211_ADDR_LEN] = {};
  // In an IBSS a non-zero address names the peer the key belongs to. A null or all-zero address
  // means the vap's own slot.
  if (ibss && mac != nullptr && std::memcmp(mac, kZero, IEEE80211_ADDR_LEN) != 0)
    return Hw11SetPerStaDefaultKey(vap, mac, index, is_static, cipher, key_length, material);

  ieee80211_key* key = &vap->iv_nw_keys[index];
  const ULONG cidx = Hw11CipherAlgoToIndex(cipher);
  // An IBSS group key other than WEP is marked for transmit at once. The others start as receive
  // keys, and Hw11SetDefaultKeyId marks the one to send with.
  UCHAR flags = (ibss && cidx != IEEE80211_CIPHER_WEP) ? (IEEE80211_KEY_XMIT | IEEE80211_KEY_GROUP)
                                                        : (IEEE80211_KEY_RECV | IEEE80211_KEY_GROUP);
  if (is_static) flags |= IEEE80211_KEY_STATIC;
  // A zero length is a deletion, so nothing is allocated for it and no failed key has to be
  // discarded.
  if (key_length != 0 && !ieee80211_crypto_key_alloc(vap, cidx, flags, key)) {
    discard_failed_key(vap, key, false);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  const NDIS_STATUS st = Hw11InstallKey(vap, key, index, FALSE, is_static, cipher, key_length, material, mac);
  if (st != NDIS_STATUS_SUCCESS && key_length != 0) discard_failed_key(vap, key, false);
  return st;
}

void Hw11SetDefaultKeyId(ieee80211_vap* vap, ULONG index) {
  vap->iv_def_txkey = static_cast<USHORT>(index);
  // Moves the transmit mark so that among the installed slots only the chosen one has it: going
  // from 0 to 2 clears it on slot 0 and sets it on slot 2. Empty slots are passed over.
  for (ULONG i = 0; i < IEEE80211_WEP_NKID; ++i) {
    ieee80211_key* k = &vap->iv_nw_keys[i];
    if (!k->wk_installed) continue;
    if (i == index)
      k->wk_flags |= IEEE80211_KEY_XMIT;
    else
      k->wk_flags &= static_cast<UCHAR>(~IEEE80211_KEY_XMIT);
  }
}

USHORT Hw11QueryDefaultKeyId(ieee80211_vap* vap) { return vap->iv_def_txkey; }

NDIS_STATUS Hw11SetKeyMappingKey(ieee80211_vap* vap, const UCHAR* mac, ULONG direction, BOOLEAN is_static,
                                 ULONG cipher, ULONG key_length, const UCHAR* material) {
  if (direction != kDirectionBoth) return STATUS_NOT_SUPPORTED;
  ieee80211_ic* ic = vap->iv_ic;
  // The lookup returns a referenced node, so each way out below has to release it.
  ieee80211_node* ni = ieee80211_find_node(&ic->ic_sta, mac);
  if (ic->ic_opmode == IEEE80211_OPMODE_STATION) {
    // Only the BSS node may carry one; a node made for another address could never be it.
    if (ni == nullptr || ni != vap->iv_bss) {
      if (ni != nullptr) ieee80211_node_release(ni);
      return NDIS_STATUS_INVALID_DATA;
    }
  } else if (ni == nullptr) {
    ni = ieee80211_node_create(&ic->ic_sta, vap, mac);
    if (ni == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // A created node gets its reference here, matching the one a lookup gives, so the single
    // release at the end fits both cases.
    ieee80211_ref_node(ni);
  }

  ieee80211_key* key = &ni->ni_ucastkey;
  NDIS_STATUS st = NDIS_STATUS_SUCCESS;
  if (key_length != 0) {
    UCHAR flags = IEEE80211_KEY_XMIT | IEEE80211_KEY_RECV;
    if (is_static) flags |= IEEE80211_KEY_STATIC;
    if (!ieee80211_crypto_key_alloc(vap, Hw11CipherAlgoToIndex(cipher), flags, key))
      st = STATUS_INSUFFICIENT_RESOURCES;
  }
  // The index handed on is the one the allocation left in the key. Hw11InstallKey tells a
  // key-mapping key by an index at or above IEEE80211_WEP_NKID.
  if (st == NDIS_STATUS_SUCCESS)
    st = Hw11InstallKey(vap, key, key->wk_keyix, FALSE, is_static, cipher, key_length, material, mac);
  // The node left while its key was written (a reset or a disconnect): its cleanup found no key
  // in place, so the key goes here, with the reference the key cache may hold to the node.
  if (st == NDIS_STATUS_SUCCESS && key_length != 0 && ni->ni_table == nullptr) st = NDIS_STATUS_INVALID_DATA;
  // Runs while the node reference is still held, since the key lives inside the node.
  if (st != NDIS_STATUS_SUCCESS && key_length != 0) discard_failed_key(vap, key, true);
  ieee80211_node_release(ni);
  return st;
}

NDIS_STATUS Hw11SetPerStaDefaultKey(ieee80211_vap* vap, const UCHAR* mac, ULONG index, BOOLEAN is_static,
                                    ULONG cipher, ULONG key_length, const UCHAR* material) {
  ieee80211_ic* ic = vap->iv_ic;
  // Per-station group keys are taken only for RSNA-PSK with CCMP; the allocation below relies on
  // this and names AES-CCM directly.
  if (ic->ic_hw11->AuthAlgorithm != HW11_AUTH_RSNA_PSK || cipher != HW11_CIPHER_CCMP) return STATUS_NOT_SUPPORTED;
  if (index >= IEEE80211_WEP_NKID) return NDIS_STATUS_INVALID_DATA;
  ieee80211_node* ni = ieee80211_find_node(&ic->ic_sta, mac);
  // Unlike the key-mapping path, an unknown peer is refused and no node is created for it.
  if (ni == nullptr) return NDIS_STATUS_INVALID_DATA;

  ieee80211_key* key = &ni->ni_persta_keys[index];
  UCHAR flags = IEEE80211_KEY_PERSTA | IEEE80211_KEY_RECV | IEEE80211_KEY_GROUP;
  if (is_static) flags |= IEEE80211_KEY_STATIC;
  NDIS_STATUS st = NDIS_STATUS_SUCCESS;
  if (key_length != 0) {
    key->wk_keyix = static_cast<USHORT>(index);  // no key-cache entry of its own
    if (!ieee80211_crypto_key_alloc(vap, IEEE80211_CIPHER_AES_CCM, flags, key)) st = STATUS_INSUFFICIENT_RESOURCES;
  }
  // The TRUE argument makes the install compare against the multicast cipher and keeps this key
  // out of the unicast count.
  if (st == NDIS_STATUS_SUCCESS) st = Hw11InstallKey(vap, key, index, TRUE, is_static, cipher, key_length, material, mac);

  if (st == NDIS_STATUS_SUCCESS) {
    ieee80211_key* second = &ni->ni_ucastkey2;
    if (key_length == 0) {
      // The second key serves all per-station keys of the node, so it goes only with the last of
      // them. With slots 1 and 2 filled, deleting 1 keeps it and deleting 2 removes it.
      bool any = false;
      for (const ieee80211_key& k : ni->ni_persta_keys) any = any || k.wk_installed;
      if (!any) ieee80211_crypto_key_delete(vap, second, ni);
    } else if (!second->wk_installed) {
      // A clear key-cache entry for the peer, so that its frames find the node by key index.
      if (!ieee80211_crypto_key_alloc(vap, IEEE80211_CIPHER_NONE, flags, second)) {
        st = STATUS_INSUFFICIENT_RESOURCES;
      } else {
        std::memset(second->wk_key, 0, sizeof(second->wk_key));
        second->wk_keylen = 16;
        if (!ieee80211_crypto_key_set(vap, second, ni->ni_macaddr, ni)) st = STATUS_INSUFFICIENT_RESOURCES;
      }
    }
  }
  ieee80211_node_release(ni);
  return st;
}

// Parses and checks the material, matches its cipher against the configured ones, fills the slot
// and installs it. The slot must already be allocated unless the length is zero.
NDIS_STATUS Hw11InstallKey(ieee80211_vap* vap, ieee80211_key* key, ULONG index, BOOLEAN per_sta, BOOLEAN is_static,
                           ULONG cipher, ULONG key_length, const UCHAR* material, const UCHAR* mac) {
  (void)is_static;
  hw11_context* hw = vap->iv_ic->ic_hw11;
  const bool key_mapping = !per_sta && index >= IEEE80211_WEP_NKID;
  // Taken before the delete or install below can change the flag; the count depends on the earlier
  // state.
  const bool was_installed = key->wk_installed != 0;

  // Handled before the material is read, so a deletion may come without any.
  if (key_length == 0) {
    ieee80211_crypto_key_delete(vap, key, vap->iv_bss);
    // Only a key that was in place counts; deleting an empty slot leaves the count alone.
    if (key_mapping && was_installed) count_unicast_key_deleted(hw);
    return NDIS_STATUS_SUCCESS;
  }

  // The material: its inner lengths must fit the record the request carried.
  const UCHAR* bytes = material;
  ULONG len = key_length;
  ULONGLONG rsc = 0;
  const UCHAR* mic = nullptr;
  switch (cipher) {
    case HW11_CIPHER_TKIP: {
      if (key_length < kTkipHeader) return NDIS_STATUS_INVALID_DATA;
      DOT11_KEY_ALGO_TKIP_MIC rec;
      std::memcpy(&rec, material, kTkipHeader);
      // Each length is bounded on its own before the sum is formed, so a huge value cannot wrap
      // the addition and pass. A 16-byte key needs the fixed part plus 32 bytes.
      if (rec.ulTKIPKeyLength > IEEE80211_KEYBUF_SIZE || rec.ulMICKeyLength != kMicKeyLength ||
          kTkipHeader + rec.ulTKIPKeyLength + rec.ulMICKeyLength > key_length)
        return NDIS_STATUS_INVALID_DATA;
      rsc = iv48(rec.ucIV48Counter);
      bytes = material + kTkipHeader;
      len = rec.ulTKIPKeyLength;
      // The MIC keys follow the cipher key directly: with a 16-byte key they start at offset 16
      // from it.
      mic = bytes + len;
      break;
    }
    case HW11_CIPHER_CCMP: {
      if (key_length < kCcmpHeader) return NDIS_STATUS_INVALID_DATA;
      DOT11_KEY_ALGO_CCMP rec;
      std::memcpy(&rec, material, kCcmpHeader);
      // The key length is capped first, so the sum cannot wrap and the later copy fits wk_key.
      if (rec.ulCCMPKeyLength > IEEE80211_KEYBUF_SIZE || kCcmpHeader + rec.ulCCMPKeyLength > key_length)
        return NDIS_STATUS_INVALID_DATA;
      rsc = iv48(rec.ucIV48Counter);
      bytes = material + kCcmpHeader;
      len = rec.ulCCMPKeyLength;
      break;
    }
    case HW11_CIPHER_WEP:
      // Generic WEP gets its exact cipher from the length, 5 bytes or 13, because the comparisons
      // below need one value.
      if (key_length == 5)
        cipher = HW11_CIPHER_WEP40;
      else if (key_length == 13)
        cipher = HW11_CIPHER_WEP104;
      else
        return NDIS_STATUS_INVALID_DATA;
      break;
    case HW11_CIPHER_WEP40:
    case HW11_CIPHER_WEP104:
      if (key_length > IEEE80211_KEYBUF_SIZE) return NDIS_STATUS_INVALID_DATA;
      break;
    default:
      return NDIS_STATUS_INVALID_DATA;
  }

  if (is_wep(cipher)) {
    // A configuration that says only WEP is narrowed to the size of the first key. If both ciphers
    // are generic, a 5-byte key turns both into WEP40, and a 13-byte key after it matches neither
    // and is refused.
    if (hw->UnicastCipher == HW11_CIPHER_WEP) hw->UnicastCipher = cipher;
    if (hw->MulticastCipher == HW11_CIPHER_WEP) hw->MulticastCipher = cipher;
  }

  const bool group_addr = mac != nullptr && IEEE80211_IS_MULTICAST(mac);
  // A key-mapping key for a single station has to use the unicast cipher; matching the multicast
  // one is not enough.
  if (is_unicast_station(mac) && !IEEE80211_ADDR_EQ(mac, kBroadcast) && index >= IEEE80211_WEP_NKID &&
      cipher != hw->UnicastCipher)
    return NDIS_STATUS_INVALID_DATA;
  // Per-station and group-addressed keys are held to the multicast cipher. Whatever remains, such
  // as a default key without an address, may match either one.
  if ((per_sta || group_addr) && cipher != hw->MulticastCipher) return NDIS_STATUS_INVALID_DATA;
  if (cipher != hw->UnicastCipher && cipher != hw->MulticastCipher) return NDIS_STATUS_INVALID_DATA;

  // The whole buffer is cleared first so that a shorter key leaves no bytes of a longer one, nor
  // old MIC keys, behind it.
  std::memset(key->wk_key, 0, sizeof(key->wk_key));
  key->wk_keylen = static_cast<UCHAR>(len);
  std::memcpy(key->wk_key, bytes, len);
  if (cipher == HW11_CIPHER_TKIP) {
    set_counters(key, rsc);
    // The first half goes to the receive offset and the second to the transmit offset; swapping
    // them would make the MIC fail in both directions.
    std::memcpy(key->wk_key + IEEE80211_KEY_RXMIC_OFFSET, mic, 8);
    std::memcpy(key->wk_key + IEEE80211_KEY_TXMIC_OFFSET, mic + 8, 8);
  } else if (cipher == HW11_CIPHER_CCMP) {
    set_counters(key, rsc);
  }

  const int set = ieee80211_crypto_key_install(vap, key, mac, nullptr);
  if (set <= 0) {
    // The cipher refusing the material is bad data; a key the hardware did not take is a failure
    // of the install, which the request must not answer as done.
    return set < 0 ? NDIS_STATUS_INVALID_DATA : STATUS_INSUFFICIENT_RESOURCES;
  }
  // Replacing a key that was already in place does not count it twice.
  if (key_mapping && !was_installed) hw->UnicastKeyCount++;
  return NDIS_STATUS_SUCCESS;
}

ieee80211_key* Hw11FindUnicastKey(ieee80211_vap* vap, const UCHAR* mac) {
  ieee80211_ic* ic = vap->iv_ic;
  // Spares the node search when no key-mapping key exists, which is why the count must never fall
  // behind the installed keys.
  if (ic->ic_hw11->UnicastKeyCount == 0) return nullptr;
  ieee80211_node* ni = ieee80211_find_node(&ic->ic_sta, mac);
  if (ni == nullptr) return nullptr;
  ieee80211_key* key = ni->ni_ucastkey.wk_installed ? &ni->ni_ucastkey : nullptr;
  ieee80211_node_release(ni);
  return key;
}

void Hw11DeleteAllKeys(ieee80211_vap* vap) {
  for (ieee80211_key& k : vap->iv_nw_keys)
    if (k.wk_installed) ieee80211_crypto_key_delete(vap, &k, nullptr);
  vap->iv_def_txkey = 0;
  // With false, static keys are deleted as well.
  NodeKeysArg arg{vap, false};
  ieee80211_iterate_nodes(vap->iv_ic, delete_keys_of_node, &arg);
}

void Hw11DeleteNonStaticKeys(ieee80211_vap* vap) {
  for (ULONG i = 0; i < IEEE80211_WEP_NKID; ++i) {
    ieee80211_key* k = &vap->iv_nw_keys[i];
    if (!k->wk_installed || (k->wk_flags & IEEE80211_KEY_STATIC)) continue;
    ieee80211_crypto_key_delete(vap, k, nullptr);
    // The default transmit index is dropped only when its own key was deleted; if that key is
    // static, both stay.
    if (vap->iv_def_txkey == i) vap->iv_def_txkey = IEEE80211_KEYIX_NONE;
  }
  // A group address stands for every node here.
  Hw11DeleteKeysForAddress(vap, kBroadcast);
}

// Deletes non-static keys only. Returns 1 when a unicast address has no node, and 0 otherwise,
// even if there was nothing to delete.
ULONG Hw11DeleteKeysForAddress(ieee80211_vap* vap, const UCHAR* mac) {
  ieee80211_ic* ic = vap->iv_ic;
  NodeKeysArg arg{vap, true};
  if (IEEE80211_IS_MULTICAST(mac)) {
    ieee80211_iterate_nodes(ic, delete_keys_of_node, &arg);
    return 0;
  }
  ieee80211_node* ni = ieee80211_find_node(&ic->ic_sta, mac);
  if (ni == nullptr) return 1;
  delete_keys_of_node(&arg, ni);
  ieee80211_node_release(ni);
  return 0;
}

void Hw11RestoreKeys(ieee80211_ic* ic) {
  // With no unicast cipher configured nothing is written back.
  if (ic->ic_hw11->UnicastCipher == HW11_CIPHER_NONE) return;
  for (ieee80211_vap* vap = ic->ic_vaps; vap != nullptr; vap = vap->iv_next) {
    // The slots still hold their key material, so installed keys are set again from memory without
    // a new request or allocation.
    for (ieee80211_key& k : vap->iv_nw_keys)
      if (k.wk_installed) ieee80211_crypto_key_set(vap, &k, nullptr, nullptr);
  }
  ieee80211_iterate_nodes(ic, restore_node_keys, ieee80211_ic_embedded_vap(ic));
}

ULONG Hw11QueryMaxPerStaDefaultKeyTables(ieee80211_ic* ic) {
  (void)ic;
  return 32;
}
