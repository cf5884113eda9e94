// Keys through the 802.11 layer's key framework: ieee80211_crypto_key_alloc and _set with the
// registered cipher templates allocate and write the hardware key cache; a world peer's frames,
// encrypted by the world's ciphers, are decrypted by the device from what was written (the fake
// device object's key store), found under their node and stripped by the real templates' decap,
// and come up to the miniport as the clear frame. A frame under a wrong key is dropped; a TKIP
// frame whose MIC fails is reported to the station and dropped.
#include <gtest/gtest.h>

#include <cstring>

#include "layer_fixture.h"
#include "net80211/ieee80211_crypto.h"
#include "rx_fixture.h"
#include "world/crypto.h"
#include "world/frame.h"
#include "world/medium.h"

namespace {

using kyrfake::Host;
using kyrfake::KeyVerdict;
using kyrtest::kApMac;
using kyrtest::LayerBed;
using sim::crypto::Cipher;

sim::Bytes Seq(UCHAR from, size_t n) {
  sim::Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = (UCHAR)(from + i);
  return b;
}

// Data from the access point to `to`, with a 64-byte payload.
sim::Bytes Plain(const sim::MacAddr& to) {
  sim::Bytes f = sim::DataHeader(sim::wifi::kData, sim::wifi::kFromDs, to, sim::MacAddr::From(kApMac),
                                 sim::MacAddr::From(kApMac));
  const sim::Bytes p = Seq(0x41, 64);
  f.insert(f.end(), p.begin(), p.end());
  return f;
}

struct KeyCase {
  const char* name;
  Cipher world;
  ULONG cipher;  // IEEE80211_CIPHER_*
  UCHAR keylen;
  int keyid;  // 0-3: a group/default key; -1: the access point's pairwise key
};

// The station associated to the access point (a world radio at its address), receiving.
struct KeyBed : LayerBed {
  explicit KeyBed(USHORT devid = KYR_HAL_DEVID_KV3302) : LayerBed(devid) {
    Bring();
    Associate(kApMac);
    me = medium.Attach("kyr", sim::MacAddr::From(ic->ic_myaddr));  // the chip's own address
    ap = medium.Attach("ap", sim::MacAddr::From(kApMac));
    me->Tune(6);
    ap->Tune(6);
    rx->Listen(*me, sc);
  }
  // The key as the supplicant hands it to the 802.11 layer; 1 when allocated and set.
  int Install(const KeyCase& c, const sim::Bytes& tk, const sim::Bytes& rxmic, const sim::Bytes& txmic) {
    const bool group = c.keyid >= 0;
    key = group ? &vap->iv_nw_keys[c.keyid] : &vap->iv_bss->ni_ucastkey;
    int r = 0;
    Passive([&] {
      const UCHAR flags = (UCHAR)(IEEE80211_KEY_XMIT | IEEE80211_KEY_RECV | (group ? IEEE80211_KEY_GROUP : 0));
      if (!ieee80211_crypto_key_alloc(vap, c.cipher, flags, key)) return;
      key->wk_keylen = c.keylen;
      std::memcpy(key->wk_key, tk.data(), tk.size());
      if (c.world == Cipher::Tkip) {
        std::memcpy(key->wk_key + IEEE80211_KEY_TXMIC_OFFSET, txmic.data(), 8);
        std::memcpy(key->wk_key + IEEE80211_KEY_RXMIC_OFFSET, rxmic.data(), 8);
      }
      r = ieee80211_crypto_key_set(vap, key, group ? nullptr : kApMac, group ? nullptr : vap->iv_bss);
    });
    return r;
  }
  sim::Medium medium{*machine};
  std::unique_ptr<sim::Radio> me, ap;
  ieee80211_key* key = nullptr;
};

class LayerKeys : public ::testing::TestWithParam<KeyCase> {};

TEST_P(LayerKeys, WorldFramesComeUpClearThroughTheCacheAndTheTemplates) {
  const KeyCase& c = GetParam();
  KeyBed b;
  const sim::Bytes tk = Seq(0x20, c.keylen), rxmic = Seq(0x80, 8), txmic = Seq(0x90, 8);
  ASSERT_EQ(b.Install(c, tk, rxmic, txmic), 1);
  ASSERT_NE(b.key->wk_keyix, IEEE80211_KEYIX_NONE);
  EXPECT_EQ(b.key->wk_flags & IEEE80211_KEY_SWCRYPT, 0) << "the chip decrypts";
  ASSERT_EQ(b.rx->keys().count(b.key->wk_keyix), 1u);
  EXPECT_EQ(sim::Bytes(b.rx->keys().at(b.key->wk_keyix).key.kv_val, b.rx->keys().at(b.key->wk_keyix).key.kv_val + c.keylen), tk);

  const bool group = c.keyid >= 0;
  sim::crypto::Key world;
  world.cipher = c.world;
  world.index = group ? c.keyid : 0;
  world.material = tk;
  if (c.world == Cipher::Tkip) {
    world.material.insert(world.material.end(), rxmic.begin(), rxmic.end());
    world.material.insert(world.material.end(), txmic.begin(), txmic.end());
    world.authenticator = true;
  }
  world.tx_seq = 7;
  const sim::MacAddr to = group ? sim::MacAddr::Broadcast() : b.me->address();
  for (int i = 0; i < 3; i++) ASSERT_TRUE(b.ap->Transmit(sim::crypto::Encrypt(world, Plain(to)), {}));
  b.machine->RunFor(50 * plat::kMs);

  ASSERT_EQ(b.rx->verdicts.size(), 3u);
  for (const KeyVerdict& v : b.rx->verdicts) EXPECT_EQ(v.result, KeyVerdict::kDecrypted);
  ASSERT_EQ(Host().frames.size(), 3u) << "each frame indicated once";
  const sim::Bytes clear = Plain(to);
  for (const auto& f : Host().frames) {
    ASSERT_EQ(f.bytes.size(), clear.size()) << "security header and trailer removed";
    EXPECT_EQ(sim::Bytes(f.bytes.begin() + 24, f.bytes.end()), sim::Bytes(clear.begin() + 24, clear.end()));
    EXPECT_EQ(f.bytes[1] & sim::wifi::kProtected, 0) << "no longer marked protected";
  }
  EXPECT_EQ(Host().mic_failures.size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Ciphers, LayerKeys,
                         ::testing::Values(KeyCase{"Wep40DefaultKey0", Cipher::Wep40, IEEE80211_CIPHER_WEP, 5, 0},
                                           KeyCase{"Wep104DefaultKey2", Cipher::Wep104, IEEE80211_CIPHER_WEP, 13, 2},
                                           KeyCase{"TkipPairwise", Cipher::Tkip, IEEE80211_CIPHER_TKIP, 16, -1},
                                           KeyCase{"CcmpPairwise", Cipher::Ccmp, IEEE80211_CIPHER_AES_CCM, 16, -1},
                                           KeyCase{"CcmpGroupKey1", Cipher::Ccmp, IEEE80211_CIPHER_AES_CCM, 16, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// A frame under other key bytes is dropped after the device's decryption error.
TEST(LayerKeys, AFrameUnderAnotherKeyIsDropped) {
  KeyBed b;
  const KeyCase ccmp{"ccmp", Cipher::Ccmp, IEEE80211_CIPHER_AES_CCM, 16, -1};
  ASSERT_EQ(b.Install(ccmp, Seq(0x20, 16), {}, {}), 1);
  sim::crypto::Key other{Cipher::Ccmp, Seq(0x21, 16), 0};
  ASSERT_TRUE(b.ap->Transmit(sim::crypto::Encrypt(other, Plain(b.me->address())), {}));
  b.machine->RunFor(50 * plat::kMs);
  ASSERT_EQ(b.rx->verdicts.size(), 1u);
  EXPECT_EQ(b.rx->verdicts[0].result, KeyVerdict::kBadIcv);
  EXPECT_EQ(Host().frames.size(), 0u);
}

// A TKIP frame whose MIC does not check is reported to the station once and dropped, whether the
// device checks the MIC (KV3301, split MIC keys) or the 802.11 layer does (the register chips).
class LayerTkipMic : public ::testing::TestWithParam<USHORT> {};

TEST_P(LayerTkipMic, AFailingMicIsReportedOnceAndDropped) {
  KeyBed b(GetParam());
  const bool hw = GetParam() == KYR_HAL_DEVID_KV3301;
  const KeyCase tkip{"tkip", Cipher::Tkip, IEEE80211_CIPHER_TKIP, 16, -1};
  ASSERT_EQ(b.Install(tkip, Seq(0x20, 16), Seq(0x80, 8), Seq(0x90, 8)), 1);
  EXPECT_EQ((b.key->wk_flags & IEEE80211_KEY_SWMIC) != 0, !hw);
  sim::crypto::Key world{Cipher::Tkip, Seq(0x20, 16), 0};
  const sim::Bytes badmic = Seq(0x81, 8), txmic = Seq(0x90, 8);
  world.material.insert(world.material.end(), badmic.begin(), badmic.end());
  world.material.insert(world.material.end(), txmic.begin(), txmic.end());
  world.authenticator = true;
  ASSERT_TRUE(b.ap->Transmit(sim::crypto::Encrypt(world, Plain(b.me->address())), {}));
  b.machine->RunFor(50 * plat::kMs);
  ASSERT_EQ(b.rx->verdicts.size(), 1u);
  EXPECT_EQ(b.rx->verdicts[0].result, hw ? KeyVerdict::kBadMic : KeyVerdict::kDecrypted);
  EXPECT_EQ(Host().frames.size(), 0u);
  ASSERT_EQ(Host().mic_failures.size(), 1u);
  EXPECT_EQ(0, std::memcmp(Host().mic_failures[0].header.data() + 10, kApMac, 6));
  EXPECT_FALSE(Host().mic_failures[0].default_key);
}

INSTANTIATE_TEST_SUITE_P(Chips, LayerTkipMic, ::testing::Values(KYR_HAL_DEVID_KV3301, KYR_HAL_DEVID_KV3302),
                         [](const auto& info) { return std::string(kyrtest::ChipName(info.param)); });

}  // namespace
