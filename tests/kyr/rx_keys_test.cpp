// Keys set through the key cache's entry points reach the device with their type, bytes, Michael
// halves and address: the fake device object's key store decrypts a world peer's frames, encrypted
// by the world's ciphers, with exactly what was written (the receive Michael half checks TKIP's
// MIC), and the tasklet hands them up under the peer's node as the hardware leaves them: security
// header kept, body in the clear. A software key is written as a clear entry and the frame comes
// up as it was sent.
#include <gtest/gtest.h>

#include <cstring>

#include "kyr/kyr_keycache.h"
#include "rx_fixture.h"
#include "world/crypto.h"
#include "world/frame.h"
#include "world/medium.h"

namespace {

using kyrfake::KeyVerdict;
using kyrfake::RxN;
using kyrtest::kApMac;
using kyrtest::kOwnMac;
using kyrtest::RxBed;
using sim::crypto::Cipher;

sim::Bytes Seq(UCHAR from, size_t n) {
  sim::Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = (UCHAR)(from + i);
  return b;
}

struct KeyCase {
  const char* name;
  Cipher world;
  const ieee80211_cipher* cipher;  // the 802.11 layer's template
  UCHAR keylen;
  int keyid;           // 0-3 for a default key; -1 for the peer's key-mapping key
  bool software;       // the 802.11 layer encrypts and decrypts
  UCHAR type;          // the entry's type
  std::vector<int> entries;  // indices written, in order
};

// The station side of a WPA/RSN link or a WEP network, with the key cache as attach leaves it
// (reserved 0-3, 32-35, 64-67, 96-99; split TKIP MIC) and the access point as a world radio.
struct KeyWorld : RxBed {
  KeyWorld() : RxBed(KYR_HAL_DEVID_KV3301) {
    sc->state |= KYR_ST_SPLITMIC;
    for (ULONG base = 0; base < KYR_KEYMAX; base += 32)
      for (ULONG i = 0; i < 4; i++) sc->keymap[(base + i) / 8] |= (UCHAR)(1u << ((base + i) % 8));
    peer = &AddPeer(kApMac);
    me = medium.Attach("kyr", sim::MacAddr::From(kOwnMac));
    ap = medium.Attach("ap", sim::MacAddr::From(kApMac));
    me->Tune(6);
    ap->Tune(6);
  }
  // Allocates and sets the key as the 802.11 layer's key framework asks; 1 when written.
  ULONG Install(ieee80211_key* key, const UCHAR* mac, ieee80211_node* ni) {
    ULONG r = 0;
    Passive([&] {
      key->wk_keyix = kyr_key_alloc(vap, key);
      if (key->wk_keyix != IEEE80211_KEYIX_NONE) r = kyr_key_set(vap, key, mac, ni);
    });
    return r;
  }

  kyrtest::Peer* peer = nullptr;
  sim::Medium medium{*machine};
  std::unique_ptr<sim::Radio> me, ap;
};

// The frame a station hears from its access point: data to us, then a payload.
sim::Bytes Plain(const sim::MacAddr& to, size_t n = 64) {
  sim::Bytes f = sim::DataHeader(sim::wifi::kData, sim::wifi::kFromDs, to, sim::MacAddr::From(kApMac),
                                 sim::MacAddr::From(kApMac));
  sim::Bytes p = Seq(0x41, n);
  f.insert(f.end(), p.begin(), p.end());
  return f;
}

class KeysThroughTheCache : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeysThroughTheCache, ReachTheStoreAndDecryptTheWorldsFrames) {
  const KeyCase& c = GetParam();
  KeyWorld w;
  ASSERT_EQ(w.Init(8), STATUS_SUCCESS);

  // The key as the 802.11 layer hands it down; the world peer's key of the same bytes.
  const bool group = c.keyid >= 0;
  ieee80211_key* key = group ? &w.vap->iv_nw_keys[c.keyid] : &w.peer->ni.ni_ucastkey;
  const sim::Bytes tk = Seq(0x20, c.keylen);
  const sim::Bytes rxmic = Seq(0x80, 8), txmic = Seq(0x90, 8);  // authenticator to us, us to it
  sim::crypto::Key world;
  world.cipher = c.world;
  world.index = group ? c.keyid : 0;
  world.material = tk;
  if (c.world == Cipher::Tkip) {
    world.material.insert(world.material.end(), rxmic.begin(), rxmic.end());
    world.material.insert(world.material.end(), txmic.begin(), txmic.end());
    world.authenticator = true;
  }
  *key = ieee80211_key{};
  key->wk_cipher = c.cipher;
  key->wk_flags = (UCHAR)(IEEE80211_KEY_XMIT | IEEE80211_KEY_RECV | (group ? IEEE80211_KEY_GROUP : 0) |
                          (c.software ? IEEE80211_KEY_SWCRYPT : 0));
  key->wk_keyix = IEEE80211_KEYIX_NONE;
  key->wk_keylen = c.keylen;
  std::memcpy(key->wk_key, tk.data(), tk.size());
  if (c.world == Cipher::Tkip) {
    std::memcpy(key->wk_key + IEEE80211_KEY_TXMIC_OFFSET, txmic.data(), 8);
    std::memcpy(key->wk_key + IEEE80211_KEY_RXMIC_OFFSET, rxmic.data(), 8);
  }
  ASSERT_EQ(w.Install(key, group ? nullptr : kApMac, group ? nullptr : &w.peer->ni), 1u);
  EXPECT_EQ(w.rx->written, c.entries);

  // What the store holds: type, bytes, Michael halves, address.
  for (size_t n = 0; n < c.entries.size(); n++) {
    SCOPED_TRACE(c.entries[n]);
    const kyrfake::KeyEntry& e = w.rx->keys().at(c.entries[n]);
    EXPECT_EQ(e.key.kv_type, c.type);
    const bool last = n + 1 == c.entries.size();
    EXPECT_EQ(e.has_mac, !group && last) << "the address goes with the receive half only";
    if (e.has_mac) {
      EXPECT_EQ(0, std::memcmp(e.mac, kApMac, 6));
    }
    if (c.type == KYR_KEYTYPE_CLEAR) continue;
    EXPECT_EQ(e.key.kv_len, c.keylen);
    EXPECT_EQ(sim::Bytes(e.key.kv_val, e.key.kv_val + c.keylen), tk);
    if (c.world == Cipher::Tkip) {
      EXPECT_EQ(sim::Bytes(e.key.kv_mic, e.key.kv_mic + 8), last ? rxmic : txmic);
    }
  }

  // Three frames from the access point.
  w.rx->Listen(*w.me, w.sc.get());
  world.tx_seq = 7;
  std::vector<sim::Bytes> air;
  for (int i = 0; i < 3; i++) {
    air.push_back(sim::crypto::Encrypt(world, Plain(w.me->address())));
    ASSERT_TRUE(w.ap->Transmit(air.back(), {}));
  }
  w.machine->RunFor(50 * plat::kMs);

  ASSERT_EQ(w.rx->verdicts.size(), 3u);
  for (const KeyVerdict& v : w.rx->verdicts) {
    EXPECT_EQ(v.index, c.entries.back());
    EXPECT_EQ(v.result, c.software ? KeyVerdict::kClear : KeyVerdict::kDecrypted);
  }
  const size_t iv = c.world == Cipher::Wep40 || c.world == Cipher::Wep104 ? 4 : 8;
  const sim::Bytes payload = Seq(0x41, 64);
  ASSERT_EQ(RxN().delivered.size(), 3u);
  for (size_t i = 0; i < 3; i++) {
    const auto& d = RxN().delivered[i];
    EXPECT_EQ(d.entry, kyrfake::Entry::Input);
    EXPECT_EQ(d.node, &w.peer->ni);
    EXPECT_EQ(d.status & (WBUF_STATUS_RX_DECRYPT | WBUF_STATUS_RX_MIC), 0u);
    ASSERT_EQ(d.bytes.size(), air[i].size()) << "security header and trailer kept";
    if (c.software) {
      EXPECT_EQ(d.bytes, air[i]) << "a clear entry passes the frame as it was sent";
      continue;
    }
    EXPECT_EQ(sim::Bytes(d.bytes.begin(), d.bytes.begin() + (long)(24 + iv)),
              sim::Bytes(air[i].begin(), air[i].begin() + (long)(24 + iv)));
    EXPECT_EQ(sim::Bytes(d.bytes.begin() + (long)(24 + iv), d.bytes.begin() + (long)(24 + iv + 64)), payload)
        << "the body in the clear";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ciphers, KeysThroughTheCache,
    ::testing::Values(KeyCase{"Wep40DefaultKey0", Cipher::Wep40, &kyrtest::kWep, 5, 0, false, KYR_KEYTYPE_WEP, {0}},
                      KeyCase{"Wep104DefaultKey2", Cipher::Wep104, &kyrtest::kWep, 13, 2, false, KYR_KEYTYPE_WEP, {2}},
                      KeyCase{"TkipPairwiseSplit", Cipher::Tkip, &kyrtest::kTkip, 16, -1, false, KYR_KEYTYPE_TKIP,
                              {4, 36}},
                      KeyCase{"CcmpPairwise", Cipher::Ccmp, &kyrtest::kCcmp, 16, -1, false, KYR_KEYTYPE_AES_CCM, {4}},
                      KeyCase{"CcmpInSoftware", Cipher::Ccmp, &kyrtest::kCcmp, 16, -1, true, KYR_KEYTYPE_CLEAR, {4}},
                      KeyCase{"WepInSoftware", Cipher::Wep104, &kyrtest::kWep, 13, 1, true, KYR_KEYTYPE_CLEAR, {1}}),
    [](const auto& info) { return std::string(info.param.name); });

// A frame under a key the store does not hold, or whose bytes differ from the peer's, is
// reported with the decryption error and reaches no template.
TEST(KeysThroughTheCache, AWrongOrMissingKeyGivesTheDecryptionError) {
  KeyWorld w;
  ASSERT_EQ(w.Init(8), STATUS_SUCCESS);
  ieee80211_key* key = &w.peer->ni.ni_ucastkey;
  *key = ieee80211_key{};
  key->wk_cipher = &kyrtest::kCcmp;
  key->wk_flags = IEEE80211_KEY_XMIT | IEEE80211_KEY_RECV;
  key->wk_keylen = 16;
  std::memcpy(key->wk_key, Seq(0x20, 16).data(), 16);
  ASSERT_EQ(w.Install(key, kApMac, &w.peer->ni), 1u);
  w.rx->Listen(*w.me, w.sc.get());
  sim::crypto::Key other{Cipher::Ccmp, Seq(0x21, 16), 0};
  sim::crypto::Key group{Cipher::Ccmp, Seq(0x20, 16), 1};
  ASSERT_TRUE(w.ap->Transmit(sim::crypto::Encrypt(other, Plain(w.me->address())), {}));
  ASSERT_TRUE(w.ap->Transmit(sim::crypto::Encrypt(group, Plain(sim::MacAddr::Broadcast())), {}));
  w.machine->RunFor(50 * plat::kMs);
  ASSERT_EQ(w.rx->verdicts.size(), 2u);
  EXPECT_EQ(w.rx->verdicts[0].result, KeyVerdict::kBadIcv);
  EXPECT_EQ(w.rx->verdicts[0].index, 4);
  EXPECT_EQ(w.rx->verdicts[1].result, KeyVerdict::kNoKey) << "no group key 1";
  ASSERT_EQ(RxN().delivered.size(), 2u);
  for (const auto& d : RxN().delivered) EXPECT_NE(d.status & WBUF_STATUS_RX_DECRYPT, 0u);
}

}  // namespace
