// Hardware key cache: index allocation, key values, writes and deletions; and the TKIP Michael
// MIC that the register chips' transmit side appends.
#include "kyr/kyr_keycache.h"

#include <cstring>

#include "kyr/kyr_core.h"
#include "kyr/kyr_ieee80211.h"
#include "kyr/kyr_softc.h"
#include "kyr/winvista/kyr_hw.h"
#include "net80211/ieee80211_crypto.h"
#include "net80211/ieee80211_node.h"
#include "net80211/ieee80211_var.h"

namespace {

// Marks a key without a cache index: kyr_key_set refuses it, and kyr_key_delete writes it back
// into the key.
constexpr USHORT kNone = 0xFFFF;
// Indices 0 to 3 belong to the interface's shared network keys. kyr_key_alloc derives them from
// the key's position, and kyr_key_delete leaves their map bits alone.
constexpr ULONG kDefaultKeys = 4;
constexpr ULONG kSplitStride = 32;  // a split TKIP key's receive entry, and the pair's partners
constexpr UCHAR kBadType = 0xFF;
constexpr UCHAR kPeerGroupMacBit = 0x80;

// Cipher index -> HAL key type.
constexpr UCHAR kCipherType[] = {KYR_KEYTYPE_WEP, KYR_KEYTYPE_TKIP, KYR_KEYTYPE_AES_OCB, KYR_KEYTYPE_AES_CCM,
                                 kBadType,        KYR_KEYTYPE_CKIP, KYR_KEYTYPE_CLEAR};
// Ordered by HAL key type, not by cipher index as the table above is; the two orders differ from
// the second entry on.
const char* const kTypeName[] = {"WEP", "AES-OCB", "AES-CCM", "CKIP", "TKIP", "CLR"};

kyr_softc* SoftcOf(const ieee80211_vap* vap) { return ieee80211_ic_to_softc(kyr_vap_ic(vap)); }

// One bit per index: index 37 is bit 5 of byte 4. The index is not checked here, so callers must
// keep it inside the map.
bool Test(const kyr_softc* sc, ULONG i) { return (sc->keymap[i / 8] & (1u << (i % 8))) != 0; }
void Set(kyr_softc* sc, ULONG i) { sc->keymap[i / 8] |= (UCHAR)(1u << (i % 8)); }
void Clear(kyr_softc* sc, ULONG i) { sc->keymap[i / 8] &= (UCHAR) ~(1u << (i % 8)); }

// Indices the hardware has: attach caps keymax at the map's size.
ULONG Usable(const kyr_softc* sc) { return sc->keymax < KYR_KEYMAX ? sc->keymax : KYR_KEYMAX; }

// A key with no cipher counts as not TKIP, so deleting one takes the single-entry path.
bool IsTkip(const ieee80211_key* k) { return k->wk_cipher != nullptr && k->wk_cipher->cip_index == IEEE80211_CIPHER_TKIP; }

// A TKIP key the hardware encrypts and checks in split-MIC mode: an index pair.
bool SplitPair(const kyr_softc* sc, const ieee80211_key* k) {
  // kyr_key_alloc and kyr_key_delete both decide by this test. If the flags or the split state
  // changed in between, the deletion would free too few map bits or bits belonging to other keys.
  return IsTkip(k) && (k->wk_flags & (IEEE80211_KEY_SWCRYPT | IEEE80211_KEY_SWMIC)) == 0 &&
         (sc->state & KYR_ST_SPLITMIC) != 0;
}

// Resets one entry and gives up the reference of the node cached for it.
void ResetEntry(kyr_softc* sc, ULONG i) {
  kyr_hal* ah = sc->hal;
  ah->ops.ResetKeyCacheEntry(ah, (USHORT)i);
  KIRQL irql;
  // Taking the pointer out under the lock means just one caller gets it and gives up the
  // reference. The release waits until the lock is dropped, which keeps the node's teardown out of
  // the spinlock.
  KeAcquireSpinLock(&sc->keynodes_lock, &irql);
  ieee80211_node* ni = sc->keynodes[i];
  sc->keynodes[i] = nullptr;
  KeReleaseSpinLock(&sc->keynodes_lock, irql);
  if (ni != nullptr) ieee80211_node_release(ni);
}

// Michael's mixing step on the two halves, modulo 2^32. The masked line swaps the bytes within
// each 16-bit half: 0x11223344 becomes 0x22114433.
void MichaelBlock(ULONG* l, ULONG* r) {
  auto rotl = [](ULONG v, int n) { return (v << n) | (v >> (32 - n)); };
  auto rotr = [](ULONG v, int n) { return (v >> n) | (v << (32 - n)); };
  *r ^= rotl(*l, 17);
  *l += *r;
  *r ^= ((*l & 0xFF00FF00u) >> 8) | ((*l & 0x00FF00FFu) << 8);
  *l += *r;
  *r ^= rotl(*l, 3);
  *l += *r;
  *r ^= rotr(*l, 2);
  *l += *r;
}

// Assembled byte by byte, so the pointer needs no alignment: 01 02 03 04 reads as 0x04030201.
ULONG Le32(const UCHAR* p) { return (ULONG)p[0] | (ULONG)p[1] << 8 | (ULONG)p[2] << 16 | (ULONG)p[3] << 24; }

}  // namespace

// ---- allocation ----

USHORT key_alloc_single(kyr_softc* sc) {
  const ULONG n = Usable(sc);
  for (ULONG i = 0; i < n; i++) {
    if (!Test(sc, i)) {
      Set(sc, i);
      return (USHORT)i;
    }
  }
  kyr_debug_print("%s: out of space\n", sc->name);
  return kNone;
}

USHORT key_alloc_2pair(kyr_softc* sc) {
  if ((sc->state & KYR_ST_SPLITMIC) == 0) kyr_debug_print("key cache !split");
  const ULONG n = Usable(sc);
  // The last of the four indices must exist too: with 128 usable indices i runs from 0 to 31, with
  // 100 only from 0 to 3, and with 96 or fewer nothing is found.
  for (ULONG i = 0; i < kSplitStride && i + 3 * kSplitStride < n; i++) {
    if (Test(sc, i) || Test(sc, i + kSplitStride) || Test(sc, i + 2 * kSplitStride) || Test(sc, i + 3 * kSplitStride))
      continue;
    for (ULONG k = 0; k < 4; k++) Set(sc, i + k * kSplitStride);
    return (USHORT)i;
  }
  kyr_debug_print("%s: out of pair space\n", sc->name);
  return kNone;
}

USHORT kyr_key_alloc(ieee80211_vap* vap, ieee80211_key* key) {
  kyr_softc* sc = SoftcOf(vap);
  const ULONG opmode = ieee80211_vap_get_opmode(vap);
  if (key->wk_flags & IEEE80211_KEY_GROUP) {
    const bool perpeer = (key->wk_flags & IEEE80211_KEY_PERSTA) != 0;
    if (opmode == IEEE80211_OPMODE_STATION || (opmode == IEEE80211_OPMODE_IBSS && !perpeer)) {
      // The index is the key's position, so the third network key gets 2 and the map is not
      // searched. A key stored outside the array is refused.
      if (key >= &vap->iv_nw_keys[0] && key < &vap->iv_nw_keys[kDefaultKeys]) return (USHORT)(key - vap->iv_nw_keys);
      kyr_debug_print("%s: bogus group key\n", sc->name);
      return kNone;
    }
    if (opmode != IEEE80211_OPMODE_IBSS) return kNone;
    if ((key->wk_flags & IEEE80211_KEY_RECV) == 0) return kNone;
    // An installed key keeps its index when it is set again; a fresh allocation would leave the
    // old one marked as taken.
    if (key->wk_installed && key->wk_keyix != kNone) return key->wk_keyix;
  }
  return SplitPair(sc, key) ? key_alloc_2pair(sc) : key_alloc_single(sc);
}

// ---- writing ----

ULONG kyr_keyset_tkip(kyr_softc* sc, const ieee80211_key* key, kyr_hal_keyval* hk, const UCHAR* mac) {
  kyr_hal* ah = sc->hal;
  if (!IsTkip(key)) kyr_debug_print("got a non-TKIP key, cipher %u", key->wk_cipher ? key->wk_cipher->cip_index : 0);
  if ((sc->state & KYR_ST_SPLITMIC) == 0) kyr_debug_print("key cache !split");
  const USHORT i = key->wk_keyix;
  const UCHAR* txmic = key->wk_key + IEEE80211_KEY_TXMIC_OFFSET;
  const UCHAR* rxmic = key->wk_key + IEEE80211_KEY_RXMIC_OFFSET;
  const bool tx = (key->wk_flags & IEEE80211_KEY_XMIT) != 0;
  const bool rx = (key->wk_flags & IEEE80211_KEY_RECV) != 0;
  if (tx && rx) {
    // Checked before the first write, so a pair that does not fit leaves the cache untouched:
    // index 100 of 128 would need 132.
    if ((ULONG)i + kSplitStride >= Usable(sc)) return 0;
    std::memcpy(hk->kv_mic, txmic, sizeof hk->kv_mic);
    kyr_key_dump("kyr_keyset_tkip", i, hk, nullptr);
    // The transmit entry carries no address; only the receive entry gets the peer's. If this write
    // fails, the receive half is not attempted.
    if (!ah->ops.SetKeyCacheEntry(ah, i, hk, nullptr, 0)) return 0;
    // The same record is reused with only the Michael key exchanged, so the caller's hk ends up
    // holding the receive one.
    std::memcpy(hk->kv_mic, rxmic, sizeof hk->kv_mic);
    kyr_key_dump("kyr_keyset_tkip", (USHORT)(i + kSplitStride), hk, mac);
    return ah->ops.SetKeyCacheEntry(ah, (USHORT)(i + kSplitStride), hk, mac, 0);
  }
  // A key for one direction needs a single entry at its own index, with that direction's Michael
  // key.
  if (tx || rx) {
    std::memcpy(hk->kv_mic, tx ? txmic : rxmic, sizeof hk->kv_mic);
    kyr_key_dump("kyr_keyset_tkip", i, hk, mac);
    return ah->ops.SetKeyCacheEntry(ah, i, hk, mac, 0);
  }
  return 0;
}

ULONG kyr_key_set(ieee80211_vap* vap, ieee80211_key* key, const UCHAR* mac, ieee80211_node* ni) {
  (void)ni;
  kyr_softc* sc = SoftcOf(vap);
  kyr_hal* ah = sc->hal;
  constexpr ULONG kRadioOn = KYR_ST_HW_RADIO | KYR_ST_SW_RADIO;
  // Both radio bits must be set; with either one off, the key is refused before any register is
  // touched.
  if (key->wk_cipher == nullptr || key->wk_keyix == kNone || (sc->state & kRadioOn) != kRadioOn) return 0;
  if (key->wk_keyix >= Usable(sc)) return 0;  // not an index of this cache

  kyr_hal_keyval hk;
  // Zeroing matters for the software-encrypted case below, which sets only the type and so writes
  // an entry of length 0.
  std::memset(&hk, 0, sizeof hk);
  if (key->wk_flags & IEEE80211_KEY_SWCRYPT) {
    hk.kv_type = KYR_KEYTYPE_CLEAR;
  } else {
    const ULONG cipher = key->wk_cipher->cip_index;
    // The range test must come first, as it guards the table lookup; index 4 is inside the table
    // but has no hardware type.
    if (cipher >= sizeof kCipherType || kCipherType[cipher] == kBadType) {
      kyr_debug_print("invalid cipher type %u", cipher);
      return 0;  // the hardware has no type for it
    }
    hk.kv_type = kCipherType[cipher];
    // Cut to the size of kv_val so that the copy cannot run past it.
    hk.kv_len = key->wk_keylen < sizeof hk.kv_val ? key->wk_keylen : (std::uint16_t)sizeof hk.kv_val;
    std::memcpy(hk.kv_val, key->wk_key, hk.kv_len);
  }

  const UCHAR* macp = mac;
  UCHAR gmac[6];
  if (key->wk_flags & IEEE80211_KEY_GROUP) {
    // Group keys go in without an address, except an ad hoc peer's receive key, which replaces
    // this below.
    macp = nullptr;
    if (ieee80211_vap_get_opmode(vap) == IEEE80211_OPMODE_IBSS) {
      const UCHAR dir = key->wk_flags & (IEEE80211_KEY_XMIT | IEEE80211_KEY_RECV);
      if ((key->wk_flags & IEEE80211_KEY_RECV) && (key->wk_flags & IEEE80211_KEY_PERSTA)) {
        if (mac == nullptr) return 0;
        std::memcpy(gmac, mac, sizeof gmac);
        // Applied to a local copy, since the caller's address is const: a first byte of 0x02
        // becomes 0x82.
        gmac[0] |= kPeerGroupMacBit;
        macp = gmac;
      } else if (dir == 0) {
        return 0;
      }
    }
  }

  // All refusals above return before the hold. A return added between here and the release would
  // leave the hold unbalanced.
  kyr_power_hold(sc);
  ULONG r;
  // Matches SplitPair without the software-encryption flag, which has already turned the type into
  // CLEAR.
  if (hk.kv_type == KYR_KEYTYPE_TKIP && (key->wk_flags & IEEE80211_KEY_SWMIC) == 0 && (sc->state & KYR_ST_SPLITMIC)) {
    r = kyr_keyset_tkip(sc, key, &hk, macp);
  } else {
    kyr_key_dump("kyr_key_set", key->wk_keyix, &hk, macp);
    r = ah->ops.SetKeyCacheEntry(ah, key->wk_keyix, &hk, macp, 0);
  }
  kyr_power_release(sc);
  return r;
}

// ---- deletion ----

ULONG kyr_key_delete(ieee80211_vap* vap, ieee80211_key* key, ieee80211_node* ni) {
  (void)ni;
  kyr_softc* sc = SoftcOf(vap);
  const ULONG i = key->wk_keyix;
  if (i >= Usable(sc)) return 1;  // holds no entry of this cache
  const bool split = SplitPair(sc, key);
  kyr_power_hold(sc);
  kyr_debug_print("%s: delete key %u\n", sc->name, i);
  {
    // The receive tasklet caches a node only under a key that still has its index.
    KIRQL irql;
    KeAcquireSpinLock(&sc->keynodes_lock, &irql);
    // Must precede the resets: otherwise the tasklet could cache a node again after its reference
    // was given up, and that reference would stay behind.
    key->wk_keyix = kNone;
    KeReleaseSpinLock(&sc->keynodes_lock, irql);
  }
  ResetEntry(sc, i);
  // Only i and i + 32 are ever written for a split key, so the other two indices just have their
  // map bits freed.
  if (split && i + kSplitStride < KYR_KEYMAX) ResetEntry(sc, i + kSplitStride);
  // Bits are freed after the reset, so an index is not offered again while its old entry is still
  // live.
  if (i >= kDefaultKeys) {
    Clear(sc, i);
    if (split)
      for (ULONG k = 1; k < 4 && i + k * kSplitStride < KYR_KEYMAX; k++) Clear(sc, i + k * kSplitStride);
  }
  kyr_power_release(sc);
  return 1;
}

// ---- counts ----

ULONG kyr_get_default_key_count(kyr_softc*) { return kDefaultKeys; }

// Four indices per key, as key_alloc_2pair takes them, less four: 128 indices give 28 keys.
ULONG kyr_get_keymapping_key_count(kyr_softc* sc) { return sc->keymax / 4 - 4; }

// ---- debug dump ----

void kyr_key_dump(const char* name, USHORT index, const kyr_hal_keyval* hk, const UCHAR* mac) {
  // Key and Michael bytes never go to the log: only their lengths.
  const char* type = hk->kv_type < sizeof kTypeName / sizeof kTypeName[0] ? kTypeName[hk->kv_type] : "?";
  kyr_debug_print("%s: [%02u] %-7s ", name, (ULONG)index, type);
  kyr_debug_print("<%u key bytes>", (ULONG)hk->kv_len);
  static const UCHAR zero[6] = {0, 0, 0, 0, 0, 0};
  // An entry without an address is printed as all zeros.
  const UCHAR* m = mac != nullptr ? mac : zero;
  kyr_debug_print(" mac %02x-%02x-%02x-%02x-%02x-%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
  if (hk->kv_type == KYR_KEYTYPE_TKIP) kyr_debug_print(" mic <8 bytes>");
  kyr_debug_print("\n");
}

// ---- Michael ----

ULONG kyr_michael_mic(const UCHAR* data, UCHAR priority, const UCHAR* da, const UCHAR* sa, const ULONG key[2],
                      ULONG len, ULONG out[2]) {
  ULONG l = key[0];
  ULONG r = key[1];
  // Header: destination, source, priority and three zero bytes.
  UCHAR hdr[16];
  std::memcpy(hdr, da, 6);
  std::memcpy(hdr + 6, sa, 6);
  hdr[12] = priority;
  hdr[13] = hdr[14] = hdr[15] = 0;
  for (int i = 0; i < 16; i += 4) {
    l ^= Le32(hdr + i);
    MichaelBlock(&l, &r);
  }
  ULONG n = len;
  // Whole words first: a length of 10 takes two rounds and leaves n at 2.
  for (; n >= 4; n -= 4, data += 4) {
    l ^= Le32(data);
    MichaelBlock(&l, &r);
  }
  // The tail, 0x5A, then zero bytes up to a whole word, and one more zero word.
  UCHAR last[4] = {0, 0, 0, 0};
  if (n != 0) std::memcpy(last, data, n);
  // n is at most 3 here, so the marker always fits: two left-over bytes a, b give a, b, 5A, 00,
  // and none give 5A, 00, 00, 00.
  last[n] = 0x5A;
  l ^= Le32(last);
  MichaelBlock(&l, &r);
  // This second round is the extra zero word; XOR with zero changes nothing, so it is left out.
  MichaelBlock(&l, &r);
  out[0] = l;
  out[1] = r;
  return 0;
}
