// The hardware key cache: index allocation (split TKIP pairs, singles, group
// keys by position), the key values and MAC addresses written, radio off,
// deletion and its map bits, and the counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "kyr/kyr_keycache.h"
#include "rx_fixture.h"

namespace {

using kyrtest::kCcmp;
using kyrtest::kPeerMac;
using kyrtest::kTkip;
using kyrtest::kWep;
using kyrtest::RxBed;

// The index that stands for "none allocated": the tests expect kyr_key_alloc to return it on
// refusal, and Key() starts each key with it, so a key that never went through Alloc has no index.
constexpr USHORT kNone = 0xFFFF;

// An adapter record as attach leaves it: reserved bits 0-3, 32-35, 64-67,
// 96-99.
struct KeyBed : RxBed {
  // The split flag sets two things together: the device id handed to RxBed and the KYR_ST_SPLITMIC
  // state bit, which decides whether a TKIP key takes a pair. keymax limits the indices open to
  // allocation, while the map itself covers KYR_KEYMAX entries.
  explicit KeyBed(bool split = true, ULONG keymax = 128,
                  ULONG opmode = IEEE80211_OPMODE_STATION)
      : RxBed(split ? KYR_HAL_DEVID_KV3301 : KYR_HAL_DEVID_KV3302, opmode) {
    sc->keymax = keymax;
    if (split)
      sc->state |= KYR_ST_SPLITMIC;
    // Marks the low four entries of each block of 32 as taken, one bit per entry. Index 33, for
    // example, is byte 33 / 8 = 4, bit 33 % 8 = 1. Without these bits the first single key would
    // not land on 4, as the tests expect.
    for (ULONG base = 0; base < KYR_KEYMAX; base += 32)
      for (ULONG i = 0; i < 4; i++)
        sc->keymap[(base + i) / 8] |= (UCHAR)(1u << ((base + i) % 8));
  }
  bool Bit(ULONG i) const { return (sc->keymap[i / 8] >> (i % 8)) & 1; }
  // Lists the allocated indices in rising order and leaves out the four reserved ones of each
  // block, so a fresh bed gives an empty list. A check on a reserved entry has to go through Bit()
  // instead.
  std::vector<ULONG> Bits() const {
    std::vector<ULONG> v;
    for (ULONG i = 0; i < KYR_KEYMAX; i++)
      if (Bit(i) && !((i % 32) < 4))
        v.push_back(i);
    return v;
  }
  // Stores the result in wk_keyix even when it is kNone, because Set and Delete get nothing but
  // the key and find the entry through that field. The key goes by reference: for group keys its
  // address decides the index.
  USHORT Alloc(ieee80211_key &k) {
    USHORT i = kNone;
    Passive([&] { i = kyr_key_alloc(vap, &k); });
    k.wk_keyix = i;
    return i;
  }
  // Returns the driver's own result, 1 when the key was written and 0 when it was refused, so that
  // tests can expect either.
  ULONG Set(ieee80211_key &k, const UCHAR *mac) {
    ULONG r = 0;
    Passive([&] { r = kyr_key_set(vap, &k, mac, nullptr); });
    return r;
  }
  void Delete(ieee80211_key &k) {
    Passive([&] { EXPECT_EQ(kyr_key_delete(vap, &k, nullptr), 1u); });
  }
};

// Fills all 32 bytes with 0xA0 to 0xBF whatever the length: the key is at 0-15, the transmit
// Michael key at 16-23 (from 0xB0) and the receive one at 24-31 (from 0xB8). Distinct bytes show
// which part was copied, and bytes beyond wk_keylen would show up if they were written. The cipher
// is kept by pointer and must outlive the key.
ieee80211_key Key(const ieee80211_cipher &c, UCHAR flags, UCHAR len = 16) {
  ieee80211_key k{};
  k.wk_cipher = &c;
  k.wk_flags = flags;
  k.wk_keylen = len;
  k.wk_keyix = kNone;
  for (int i = 0; i < 32; i++)
    k.wk_key[i] = (UCHAR)(0xA0 + i);
  return k;
}
constexpr UCHAR kPair = IEEE80211_KEY_XMIT | IEEE80211_KEY_RECV;

TEST(KeyAlloc, SplitTkipTakesAPairAndTheNextKeyTheNextIndex) {
  {
    KeyBed b;
    ieee80211_key tkip = Key(kTkip, kPair), ccmp = Key(kCcmp, kPair);
    EXPECT_EQ(b.Alloc(tkip), 4);
    // A pair takes its base index and the entries 32, 64 and 96 above it: 4, 36, 68 and 100.
    EXPECT_EQ(b.Bits(), (std::vector<ULONG>{4, 36, 68, 100}));
    EXPECT_EQ(b.Alloc(ccmp), 5);
    // Software MIC or software crypto: one index.
    ieee80211_key swmic = Key(kTkip, kPair | IEEE80211_KEY_SWMIC),
                  swcrypt = Key(kTkip, kPair | IEEE80211_KEY_SWCRYPT);
    EXPECT_EQ(b.Alloc(swmic), 6);
    EXPECT_EQ(b.Alloc(swcrypt), 7);
  }
  // Without split mode a TKIP key is a single too.
  KeyBed nosplit(false);
  ieee80211_key t2 = Key(kTkip, kPair);
  EXPECT_EQ(nosplit.Alloc(t2), 4);
  EXPECT_EQ(nosplit.Bits(), (std::vector<ULONG>{4}));
}

TEST(KeyAlloc, SinglesOnEveryLowIndexBlockPairsThoughFortyIsFree) {
  KeyBed b;
  // 28 single keys are exactly what the low block holds, 32 entries less the 4 reserved, so they
  // end at index 31.
  std::vector<ieee80211_key> keys(28, Key(kCcmp, kPair));
  for (auto &k : keys)
    b.Alloc(k);
  EXPECT_EQ(keys.back().wk_keyix, 31);
  ieee80211_key tkip = Key(kTkip, kPair);
  // A pair at 40 would need 40, 72, 104 and 136, or as the upper half of a pair at 8 it would need
  // 8, which is taken. The search for a pair gives up after the low block instead of moving on,
  // and it leaves no bit set behind.
  EXPECT_EQ(b.Alloc(tkip), kNone);
  EXPECT_FALSE(b.Bit(40));
  ieee80211_key one = Key(kCcmp, kPair);
  EXPECT_EQ(b.Alloc(one), 36) << "singles go on above the low block";
}

TEST(KeyAlloc, SinglesStayBelowKeymaxAndRunOut) {
  {
    KeyBed b(false, 40);
    std::vector<USHORT> got;
    for (int i = 0; i < 40; i++) {
      ieee80211_key k = Key(kCcmp, kPair);
      got.push_back(b.Alloc(k));
    }
    // The position of the first refusal equals the number of keys that fitted: 4-31 gives 28 and
    // 36-39 gives 4, together 32. The loop asks 40 times so that the last 8 requests meet a full
    // map.
    const auto full = std::find(got.begin(), got.end(), kNone);
    ASSERT_NE(full, got.end());
    EXPECT_EQ(full - got.begin(), 40 - 8)
        << "40 entries less the reserved 0-3 and 32-35";
    for (USHORT i : got)
      EXPECT_TRUE(i == kNone || i < 40) << i;
    // Both expected counts fit keymax / 4 - 4: 40 / 4 - 4 = 6 here, and 128 / 4 - 4 = 28 for the
    // full cache below.
    EXPECT_EQ(kyr_get_keymapping_key_count(b.sc.get()), 6u);
  }
  KeyBed big;
  EXPECT_EQ(kyr_get_keymapping_key_count(big.sc.get()), 28u);
  EXPECT_EQ(kyr_get_default_key_count(big.sc.get()), 4u);
}

TEST(KeyAlloc, GroupKeysByModeAndPosition) {
  {
    KeyBed b;
    for (int i = 0; i < 4; i++) {
      // The key has to sit in iv_nw_keys before Alloc, since its position there becomes its index,
      // 0 to 3. Those are reserved entries, so the search for free indices never hands them to
      // another key.
      b.vap->iv_nw_keys[i] =
          Key(kWep, IEEE80211_KEY_GROUP | IEEE80211_KEY_RECV, 5);
      EXPECT_EQ(b.Alloc(b.vap->iv_nw_keys[i]), i);
    }
    // The same contents as the keys above, but held in a local variable, so there is no position
    // to turn into an index.
    ieee80211_key stray =
        Key(kWep, IEEE80211_KEY_GROUP | IEEE80211_KEY_RECV, 5);
    EXPECT_EQ(b.Alloc(stray), kNone) << "bogus group key";
  }
  {

    KeyBed ibss(true, 128, IEEE80211_OPMODE_IBSS);
    ieee80211_key peer =
        Key(kTkip, IEEE80211_KEY_GROUP | IEEE80211_KEY_RECV |
                       IEEE80211_KEY_PERSTA | IEEE80211_KEY_SWCRYPT);
    EXPECT_EQ(ibss.Alloc(peer), 4)
        << "a per-peer group key is allocated like a pairwise key";
    peer.wk_installed = 1;
    EXPECT_EQ(ibss.Alloc(peer), 4) << "already in hardware: the same index";
    // The per-station key above was accepted with the receive flag; this one can only transmit and
    // is refused.
    ieee80211_key txonly = Key(kTkip, IEEE80211_KEY_GROUP | IEEE80211_KEY_XMIT |
                                          IEEE80211_KEY_PERSTA);
    EXPECT_EQ(ibss.Alloc(txonly), kNone);
  }

  KeyBed ap(true, 128, IEEE80211_OPMODE_AP);
  ieee80211_key g = Key(kWep, IEEE80211_KEY_GROUP | IEEE80211_KEY_XMIT, 5);
  EXPECT_EQ(ap.Alloc(g), kNone);
}

TEST(KeySet, ValuesTypesAndAddressesWritten) {
  KeyBed b;
  ieee80211_key tkip = Key(kTkip, kPair), ccmp = Key(kCcmp, kPair),
                wep = Key(kWep, kPair, 5);
  ieee80211_key sw = Key(kCcmp, kPair | IEEE80211_KEY_SWCRYPT);
  // The order fixes the indices checked below. With the CCMP key first, the TKIP pair starts at 5,
  // so its halves are 5 and 37.
  b.Alloc(ccmp); // 4
  b.Alloc(tkip); // 5, 37, 69, 101
  b.Alloc(wep);  // 6
  b.Alloc(sw);   // 7
  ASSERT_EQ(tkip.wk_keyix, 5);
  EXPECT_EQ(b.Set(tkip, kPeerMac), 1u);
  EXPECT_EQ(b.rx->written, (std::vector<int>{5, 37}));
  // Bound once and read after later Set calls as well, so it has to refer to the live key store.
  // at() throws if an entry was never written, which fails the test.
  const auto &k = b.rx->keys();
  const kyrfake::KeyEntry &tx = k.at(5);
  const kyrfake::KeyEntry &rx = k.at(37);
  EXPECT_EQ(tx.key.kv_type, KYR_KEYTYPE_TKIP);
  EXPECT_EQ(tx.key.kv_len, 16);
  EXPECT_TRUE(std::equal(tx.key.kv_val, tx.key.kv_val + 16, tkip.wk_key));
  EXPECT_TRUE(std::equal(tx.key.kv_mic, tx.key.kv_mic + 8, tkip.wk_key + 16))
      << "transmit Michael key";
  // In a pair the address belongs to the receive half, 32 above the base; the transmit half is
  // written without one.
  EXPECT_FALSE(tx.has_mac);
  EXPECT_TRUE(std::equal(rx.key.kv_mic, rx.key.kv_mic + 8, tkip.wk_key + 24))
      << "receive Michael key";
  EXPECT_TRUE(rx.has_mac);
  EXPECT_TRUE(std::equal(rx.mac, rx.mac + 6, kPeerMac));

  EXPECT_EQ(b.Set(ccmp, kPeerMac), 1u);
  EXPECT_EQ(k.at(4).key.kv_type, KYR_KEYTYPE_AES_CCM);
  // The source key has nonzero bytes from 16 on, so zeros here prove that no Michael key was
  // copied for a cipher that has none.
  EXPECT_TRUE(std::all_of(k.at(4).key.kv_mic, k.at(4).key.kv_mic + 8,
                          [](UCHAR c) { return c == 0; }));
  EXPECT_EQ(b.Set(wep, kPeerMac), 1u);
  EXPECT_EQ(k.at(6).key.kv_type, KYR_KEYTYPE_WEP);
  EXPECT_EQ(k.at(6).key.kv_len, 5);
  EXPECT_TRUE(std::all_of(k.at(6).key.kv_val + 5, k.at(6).key.kv_val + 16,
                          [](UCHAR c) { return c == 0; }));
  // A software key still gets its entry written, but as type CLEAR with length 0 and no key bytes.
  EXPECT_EQ(b.Set(sw, kPeerMac), 1u);
  EXPECT_EQ(k.at(7).key.kv_type, KYR_KEYTYPE_CLEAR);
  EXPECT_EQ(k.at(7).key.kv_len, 0);
  EXPECT_TRUE(std::all_of(k.at(7).key.kv_val, k.at(7).key.kv_val + 16,
                          [](UCHAR c) { return c == 0; }))
      << "a software key's bytes never reach the chip";
  EXPECT_EQ(b.sc->pwr_count, 0u) << "the power hold is given back";

  // One direction only: one entry with the MAC.
  ieee80211_key rxonly = Key(kTkip, IEEE80211_KEY_RECV);
  b.Alloc(rxonly);
  b.rx->written.clear();
  EXPECT_EQ(b.Set(rxonly, kPeerMac), 1u);
  EXPECT_EQ(b.rx->written, (std::vector<int>{rxonly.wk_keyix}));
  EXPECT_TRUE(std::equal(k.at(rxonly.wk_keyix).key.kv_mic,
                         k.at(rxonly.wk_keyix).key.kv_mic + 8,
                         rxonly.wk_key + 24));
}

TEST(KeySet, GroupKeyAddressesInIbssAndNothingWithTheRadioOff) {
  KeyBed b(true, 128, IEEE80211_OPMODE_IBSS);
  ieee80211_key peer = Key(kCcmp, IEEE80211_KEY_GROUP | IEEE80211_KEY_RECV |
                                      IEEE80211_KEY_PERSTA);
  b.Alloc(peer);
  EXPECT_EQ(b.Set(peer, kPeerMac), 1u);
  const kyrfake::KeyEntry &e = b.rx->keys().at(peer.wk_keyix);
  ASSERT_TRUE(e.has_mac);
  // The entry for a peer's group key carries the peer's address with the top bit of the first byte
  // set, so 0x00 becomes 0x80; the other five bytes stay as they are.
  EXPECT_EQ(e.mac[0], kPeerMac[0] | 0x80);
  EXPECT_TRUE(std::equal(e.mac + 1, e.mac + 6, kPeerMac + 1));
  b.vap->iv_nw_keys[1] = Key(kCcmp, IEEE80211_KEY_GROUP | IEEE80211_KEY_XMIT);
  b.Alloc(b.vap->iv_nw_keys[1]);
  EXPECT_EQ(b.Set(b.vap->iv_nw_keys[1], kPeerMac), 1u);
  EXPECT_FALSE(b.rx->keys().at(1).has_mac);
  b.vap->iv_nw_keys[2] = Key(kCcmp, IEEE80211_KEY_GROUP);
  b.Alloc(b.vap->iv_nw_keys[2]);
  EXPECT_EQ(b.Set(b.vap->iv_nw_keys[2], kPeerMac), 0u)
      << "a group key with neither direction";

  // One radio flag is cleared at a time and put back at the end of the pass, so each is shown to
  // block the write on its own. The key was written successfully before, which rules out other
  // reasons for the 0.
  for (ULONG off : {KYR_ST_HW_RADIO, KYR_ST_SW_RADIO}) {
    SCOPED_TRACE(off);
    b.sc->state &= ~off;
    b.rx->written.clear();
    EXPECT_EQ(b.Set(peer, kPeerMac), 0u);
    EXPECT_TRUE(b.rx->written.empty());
    b.sc->state |= off;
  }
  // This key skips Alloc and still holds kNone. Both radio flags are set again by now, so the
  // refusal comes from the missing index.
  ieee80211_key none = Key(kCcmp, kPair);
  EXPECT_EQ(b.Set(none, kPeerMac), 0u) << "no index";
}

TEST(KeyDelete, MapBitsNodesAndEntries) {
  KeyBed b;
  kyrtest::Peer &p = b.AddPeer(kPeerMac);
  ieee80211_key tkip = Key(kTkip, kPair);
  b.Alloc(tkip); // 4
  // Each slot holds a counted reference, taken by hand here as the test sets the slots itself.
  // Delete must drop both, which brings ni_refcnt back to 1.
  b.sc->keynodes[4] = ieee80211_ref_node(&p.ni);
  b.sc->keynodes[36] = ieee80211_ref_node(&p.ni);
  b.Delete(tkip);
  EXPECT_TRUE(b.Bits().empty());
  EXPECT_EQ(b.rx->keys().at(4).resets, 1);
  EXPECT_EQ(b.rx->keys().at(36).resets, 1);
  EXPECT_EQ(b.sc->keynodes[4], nullptr);
  EXPECT_EQ(b.sc->keynodes[36], nullptr);
  EXPECT_EQ(p.ni.ni_refcnt, 1);

  // A group key resets its entry and keeps its reserved bit.
  b.vap->iv_nw_keys[2] = Key(kWep, IEEE80211_KEY_GROUP | IEEE80211_KEY_RECV, 5);
  b.Alloc(b.vap->iv_nw_keys[2]);
  b.Delete(b.vap->iv_nw_keys[2]);
  EXPECT_EQ(b.rx->keys().at(2).resets, 1);
  EXPECT_TRUE(b.Bit(2));
}

TEST(KeyDelete, APerPeerKeyAllocatedSinglyIsDeletedSingly) {
  // Per-peer IBSS group keys use software crypto: allocated alone even in split
  // mode.
  KeyBed b(true, 128, IEEE80211_OPMODE_IBSS);
  kyrtest::Peer &other = b.AddPeer(kPeerMac);
  // Filling 4-31 pushes the peer's key up to 36, where entries 32 and 64 higher, 68 and 100, also
  // exist and could be cleared by mistake.
  std::vector<ieee80211_key> fill(28, Key(kCcmp, kPair));
  for (auto &k : fill)
    b.Alloc(k); // 4-31
  ieee80211_key peer =
      Key(kTkip, IEEE80211_KEY_GROUP | IEEE80211_KEY_RECV |
                     IEEE80211_KEY_PERSTA | IEEE80211_KEY_SWCRYPT);
  ASSERT_EQ(b.Alloc(peer), 36);
  ieee80211_key neighbour = Key(kCcmp, kPair);
  ASSERT_EQ(b.Alloc(neighbour), 37);
  // wk_installed is not set, so a second request takes a new index instead of returning the old
  // one. Bit 37 stays set although no key names it any more.
  b.Alloc(neighbour); // 38
  ASSERT_EQ(neighbour.wk_keyix, 38);
  // Keys of other peers at 68 and 100, the entries a pair at 36 would have as partners.
  b.sc->keymap[68 / 8] |= 1u << (68 % 8);
  b.sc->keymap[100 / 8] |= 1u << (100 % 8);
  b.sc->keynodes[68] = ieee80211_ref_node(&other.ni);
  b.Delete(peer);
  EXPECT_FALSE(b.Bit(36));
  EXPECT_TRUE(b.Bit(37));
  EXPECT_TRUE(b.Bit(68));
  EXPECT_TRUE(b.Bit(100));
  EXPECT_EQ(b.rx->keys().count(68), 0u) << "no other entry is reset";
  EXPECT_EQ(b.sc->keynodes[68], &other.ni);
  // Delete left this reference alone, so the test gives it back and clears the slot to leave no
  // stale pointer behind.
  ieee80211_node_release(&other.ni);
  b.sc->keynodes[68] = nullptr;
}

} // namespace

// The driver core's debug output, as this binary links it (kyr_debug_print wrapped).
std::string g_debug;
// The linker's --wrap option sends calls for a symbol to the same name with __wrap_ in front, here
// the mangled name of kyr_debug_print(const char*, ...). extern "C" keeps this name from being
// mangled again. A message longer than 511 characters is cut off.
extern "C" void __wrap__Z15kyr_debug_printPKcz(const char* format, ...) {
  char line[512];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  g_debug += line;
}

namespace {

// Debug output of every entry written names its index, type, length and address, never the key
// bytes or the Michael halves: a port that routes the debug prints to a log writes no secret.
TEST(KeyDump, EntriesAreNamedWithoutTheirKeyMaterial) {
  KeyBed b;
  ieee80211_key tkip = Key(kTkip, kPair), wep = Key(kWep, kPair, 13);
  b.Alloc(tkip);  // 4, 36, 68, 100
  b.Alloc(wep);   // 5
  // The buffer collects output from every test run before this one in the same process, so it is
  // emptied just before the writes under test.
  g_debug.clear();
  ASSERT_EQ(b.Set(tkip, kPeerMac), 1u);
  ASSERT_EQ(b.Set(wep, kPeerMac), 1u);
  EXPECT_NE(g_debug.find("[04] TKIP"), std::string::npos) << g_debug;
  EXPECT_NE(g_debug.find("[36] TKIP"), std::string::npos) << g_debug;
  EXPECT_NE(g_debug.find("[05] WEP"), std::string::npos) << g_debug;
  EXPECT_NE(g_debug.find("mac 00-11-22-33-44-66"), std::string::npos) << g_debug;
  // Key bytes 0xa0..0xaf, transmit Michael key 0xb0..0xb7, receive Michael key 0xb8..0xbf: no two
  // consecutive ones in hex, with or without separators.
  for (int i = 0xa0; i < 0xbf; i++) {
    // The loop ends at 0xbe because i + 1 then reaches 0xbf, the last byte Key() fills. The first
    // pass looks for "a0a1" and "a0 a1".
    char pair[8], spaced[8];
    std::snprintf(pair, sizeof pair, "%02x%02x", i, i + 1);
    std::snprintf(spaced, sizeof spaced, "%02x %02x", i, i + 1);
    EXPECT_EQ(g_debug.find(pair), std::string::npos) << pair << " in " << g_debug;
    EXPECT_EQ(g_debug.find(spaced), std::string::npos) << spaced << " in " << g_debug;
  }
}

}  // namespace
