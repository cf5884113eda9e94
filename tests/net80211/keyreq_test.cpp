// Key requests into the key framework and the (fake) key cache: default, key-mapping and
// per-station default keys; material checks; the unicast key count; deletions and restore.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "net80211/ieee80211_oids.h"
#include "fakes/fake_ciphers.h"
#include "radio_fixture.h"

using namespace n80test;

namespace {

const UCHAR kAp[6] = {0x02, 0xAA, 0, 0, 0, 6};
const UCHAR kPeer[6] = {0x02, 0xBB, 0, 0, 0, 7};
// As the address of a default-key request this selects our own slots in iv_nw_keys; a peer's
// address selects that peer's ni_persta_keys instead.
const UCHAR kZeroMac[6] = {};

// Consecutive values make a shifted or swapped copy show up in a comparison: Bytes(5, 9) gives 9
// to 13. Values wrap at 256.
std::vector<UCHAR> Bytes(size_t n, UCHAR first) {
  std::vector<UCHAR> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<UCHAR>(first + i);
  return v;
}

// The TKIP key material record: IV counter, key and MIC key lengths, then the keys.
std::vector<UCHAR> Tkip(ULONG key_len, ULONG mic_len, ULONGLONG iv = 0x0000665544332211ull, size_t outer = 0) {
  std::vector<UCHAR> v(offsetof(DOT11_KEY_ALGO_TKIP_MIC, ucTKIPMICKeys), 0);
  // The IV counter goes in least significant byte first: the default value gives 11 22 33 44 55 66
  // (hex), and the top two bytes of the ULONGLONG are dropped.
  for (int i = 0; i < 6; ++i) v[i] = static_cast<UCHAR>(iv >> (8 * i));
  std::memcpy(&v[offsetof(DOT11_KEY_ALGO_TKIP_MIC, ulTKIPKeyLength)], &key_len, 4);
  std::memcpy(&v[offsetof(DOT11_KEY_ALGO_TKIP_MIC, ulMICKeyLength)], &mic_len, 4);
  // One run of bytes covers both keys, so with lengths 16 and 16 the TKIP key is 0x40 to 0x4F and
  // the MIC key 0x50 to 0x5F.
  std::vector<UCHAR> keys = Bytes(key_len + mic_len, 0x40);
  v.insert(v.end(), keys.begin(), keys.end());
  // Resizing comes after the length fields are written, so they keep claiming the full keys:
  // Tkip(16, 16, 0, 20) is 20 bytes long yet announces 32 bytes of keys. With outer 0 the record
  // keeps its natural size.
  if (outer != 0) v.resize(outer);
  return v;
}

// Same scheme as Tkip() with a single key, whose bytes start at 0x70; a nonzero outer resizes the
// record while its length field still says key_len.
std::vector<UCHAR> Ccmp(ULONG key_len, size_t outer = 0) {
  std::vector<UCHAR> v(offsetof(DOT11_KEY_ALGO_CCMP, ucCCMPKey), 0);
  v[0] = 9;  // IV counter 9
  std::memcpy(&v[offsetof(DOT11_KEY_ALGO_CCMP, ulCCMPKeyLength)], &key_len, 4);
  std::vector<UCHAR> key = Bytes(key_len, 0x70);
  v.insert(v.end(), key.begin(), key.end());
  if (outer != 0) v.resize(outer);
  return v;
}

// A station associated with kAp, whose node is the BSS node in the table.
class Keys : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_EQ(r.Attach(), STATUS_SUCCESS);
    ieee80211_node* ap = ieee80211_node_create(&r.ic()->ic_sta, r.vap(), kAp);
    ieee80211_node* old = r.vap()->iv_bss;
    // iv_bss holds a reference of its own, so one is taken for the new node, and the old node is
    // released once the pointer no longer leads to it.
    r.vap()->iv_bss = ieee80211_ref_node(ap);
    ieee80211_node_release(old);
    hw = r.ic()->ic_hw11;
  }
  void Ciphers(ULONG unicast, ULONG multicast) {
    Hw11SetCipherAlgorithm(r.vap(), TRUE, unicast);
    Hw11SetCipherAlgorithm(r.vap(), FALSE, multicast);
  }
  // An empty m passes length 0, which deletes the key. Direction 3 is the one the tests get
  // accepted; the refusal table shows 1 answered with STATUS_NOT_SUPPORTED.
  NDIS_STATUS Mapping(const UCHAR* mac, ULONG cipher, const std::vector<UCHAR>& m, ULONG dir = 3) {
    return Hw11SetKeyMappingKey(r.vap(), mac, dir, FALSE, cipher, static_cast<ULONG>(m.size()), m.data());
  }
  // is_static settles whether the key survives Hw11DeleteNonStaticKeys. As with Mapping(), empty
  // material deletes the key in that slot.
  NDIS_STATUS Default(ULONG index, ULONG cipher, const std::vector<UCHAR>& m, BOOLEAN is_static = FALSE,
                      const UCHAR* mac = kZeroMac) {
    return Hw11SetDefaultKey(r.vap(), mac, index, is_static, cipher, static_cast<ULONG>(m.size()), m.data());
  }
  ieee80211_node* Ap() { return r.vap()->iv_bss; }
  Radio r;
  hw11_context* hw = nullptr;
};

struct RefusalCase {
  const char* name;
  ULONG unicast, multicast;
  std::function<NDIS_STATUS(Keys&)> request;
  NDIS_STATUS status;
};

// The rows share one radio, so a refusal that left a key or a count behind would also show in the
// rows after it.
TEST_F(Keys, Refusals) {
  const RefusalCase kCases[] = {
      {"TKIP with an 8-byte MIC key", HW11_CIPHER_TKIP, HW11_CIPHER_TKIP,
       [](Keys& k) { return k.Mapping(kAp, HW11_CIPHER_TKIP, Tkip(16, 8)); }, NDIS_STATUS_INVALID_DATA},
      {"TKIP key over 16 bytes", HW11_CIPHER_TKIP, HW11_CIPHER_TKIP,
       [](Keys& k) { return k.Mapping(kAp, HW11_CIPHER_TKIP, Tkip(17, 16)); }, NDIS_STATUS_INVALID_DATA},
      {"TKIP record claiming more than it carries", HW11_CIPHER_TKIP, HW11_CIPHER_TKIP,
       [](Keys& k) { return k.Mapping(kAp, HW11_CIPHER_TKIP, Tkip(16, 16, 0, 20)); }, NDIS_STATUS_INVALID_DATA},
      {"TKIP record shorter than its header", HW11_CIPHER_TKIP, HW11_CIPHER_TKIP,
       [](Keys& k) { return k.Mapping(kAp, HW11_CIPHER_TKIP, Bytes(10, 0)); }, NDIS_STATUS_INVALID_DATA},
      {"CCMP record claiming more than it carries", HW11_CIPHER_CCMP, HW11_CIPHER_CCMP,
       [](Keys& k) { return k.Mapping(kAp, HW11_CIPHER_CCMP, Ccmp(16, 20)); }, NDIS_STATUS_INVALID_DATA},
      {"WEP of either length with 8 bytes", HW11_CIPHER_WEP, HW11_CIPHER_WEP,
       [](Keys& k) { return k.Default(0, HW11_CIPHER_WEP, Bytes(8, 1)); }, NDIS_STATUS_INVALID_DATA},
      {"WEP-104 over 16 bytes", HW11_CIPHER_WEP104, HW11_CIPHER_WEP104,
       [](Keys& k) { return k.Default(0, HW11_CIPHER_WEP104, Bytes(17, 1)); }, NDIS_STATUS_INVALID_DATA},
      {"unknown cipher", 3, 3, [](Keys& k) { return k.Default(0, 3, Bytes(16, 1)); }, NDIS_STATUS_INVALID_DATA},
      {"default key index 4", HW11_CIPHER_WEP, HW11_CIPHER_WEP,
       [](Keys& k) { return k.Default(4, HW11_CIPHER_WEP, Bytes(5, 1)); }, NDIS_STATUS_INVALID_DATA},
      {"key-mapping key not of the unicast cipher", HW11_CIPHER_CCMP, HW11_CIPHER_TKIP,
       [](Keys& k) { return k.Mapping(kAp, HW11_CIPHER_TKIP, Tkip(16, 16)); }, NDIS_STATUS_INVALID_DATA},
      {"group key not of the multicast cipher", HW11_CIPHER_CCMP, HW11_CIPHER_TKIP,
       [](Keys& k) {
         // CCMP is enabled here, but for unicast; the broadcast address makes this a group key,
         // which has to match the multicast cipher TKIP.
         const UCHAR bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
         return k.Default(1, HW11_CIPHER_CCMP, Ccmp(16), FALSE, bcast);
       },
       NDIS_STATUS_INVALID_DATA},
      {"a cipher neither enabled", HW11_CIPHER_CCMP, HW11_CIPHER_CCMP,
       [](Keys& k) { return k.Default(1, HW11_CIPHER_WEP40, Bytes(5, 1)); }, NDIS_STATUS_INVALID_DATA},
      {"station mode: key-mapping key for another address", HW11_CIPHER_CCMP, HW11_CIPHER_CCMP,
       [](Keys& k) { return k.Mapping(kPeer, HW11_CIPHER_CCMP, Ccmp(16)); }, NDIS_STATUS_INVALID_DATA},
      {"key-mapping key one way only", HW11_CIPHER_CCMP, HW11_CIPHER_CCMP,
       [](Keys& k) { return k.Mapping(kAp, HW11_CIPHER_CCMP, Ccmp(16), 1); }, STATUS_NOT_SUPPORTED},
      {"per-station default key with WEP", HW11_CIPHER_WEP, HW11_CIPHER_WEP,
       [](Keys& k) {
         // The setting is not put back. This is the last row, so no other row runs with it; a row
         // added below would inherit it.
         k.hw->AuthAlgorithm = HW11_AUTH_RSNA_PSK;
         return Hw11SetPerStaDefaultKey(k.r.vap(), kPeer, 0, FALSE, HW11_CIPHER_WEP40, 5, Bytes(5, 1).data());
       },
       STATUS_NOT_SUPPORTED},
  };
  for (const RefusalCase& c : kCases) {
    Ciphers(c.unicast, c.multicast);
    const int sets = fake::world().key_set_calls;
    EXPECT_EQ(c.request(*this), c.status) << c.name;
    EXPECT_EQ(fake::world().key_set_calls, sets) << c.name;  // nothing reached the key cache
    EXPECT_EQ(hw->UnicastKeyCount, 0u) << c.name;
    EXPECT_EQ(Hw11FindUnicastKey(r.vap(), kAp), nullptr) << c.name;
  }
  EXPECT_EQ(ieee80211_find_node(&r.ic()->ic_sta, kPeer), nullptr);  // no node made for the refused address
}

// The generic WEP cipher leaves the length open; 13 bytes settle it as WEP-104, and both cipher
// settings are narrowed by this one default key.
TEST_F(Keys, WepOfEitherLengthBecomesWep104) {
  Ciphers(HW11_CIPHER_WEP, HW11_CIPHER_WEP);
  ASSERT_EQ(Default(2, HW11_CIPHER_WEP, Bytes(13, 1), TRUE), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(hw->UnicastCipher, HW11_CIPHER_WEP104);
  EXPECT_EQ(hw->MulticastCipher, HW11_CIPHER_WEP104);
  const ieee80211_key& k = r.vap()->iv_nw_keys[2];
  EXPECT_TRUE(k.wk_installed);
  EXPECT_EQ(k.wk_keylen, 13);
  // The mask leaves out flag bits that are of no interest here. XMIT is absent: the key starts as
  // receive only, until Hw11SetDefaultKeyId picks it.
  EXPECT_EQ(k.wk_flags & 0xC7, IEEE80211_KEY_RECV | IEEE80211_KEY_GROUP | IEEE80211_KEY_STATIC);
  ASSERT_TRUE(fake::world().cache.count(2));
  EXPECT_EQ(fake::world().cache[2].type, 0);
  EXPECT_EQ(fake::world().cache[2].len, 13);
}

TEST_F(Keys, DefaultKeyIdMovesTheTransmitFlag) {
  Ciphers(HW11_CIPHER_WEP, HW11_CIPHER_WEP);
  ASSERT_EQ(Default(0, HW11_CIPHER_WEP, Bytes(5, 1)), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Default(2, HW11_CIPHER_WEP40, Bytes(5, 9)), NDIS_STATUS_SUCCESS);
  // Set by hand so that key 0 starts as the transmit key and the change to key 2 has a flag to
  // clear.
  r.vap()->iv_nw_keys[0].wk_flags |= IEEE80211_KEY_XMIT;
  Hw11SetDefaultKeyId(r.vap(), 2);
  EXPECT_EQ(Hw11QueryDefaultKeyId(r.vap()), 2);
  EXPECT_TRUE(r.vap()->iv_nw_keys[2].wk_flags & IEEE80211_KEY_XMIT);
  EXPECT_FALSE(r.vap()->iv_nw_keys[0].wk_flags & IEEE80211_KEY_XMIT);
  EXPECT_FALSE(r.vap()->iv_nw_keys[1].wk_installed);
}

TEST_F(Keys, TkipKeyMappingKeyMaterial) {
  Ciphers(HW11_CIPHER_TKIP, HW11_CIPHER_TKIP);
  ASSERT_EQ(Mapping(kAp, HW11_CIPHER_TKIP, Tkip(16, 16)), NDIS_STATUS_SUCCESS);
  const ieee80211_key& k = Ap()->ni_ucastkey;
  EXPECT_TRUE(k.wk_installed);
  EXPECT_EQ(k.wk_keylen, 16);
  EXPECT_EQ(k.wk_flags & 0xC7, IEEE80211_KEY_XMIT | IEEE80211_KEY_RECV);
  // Repeats the run that Tkip() wrote: bytes 0 to 15 are the key, 16 to 23 and 24 to 31 the two
  // halves of the MIC key.
  const std::vector<UCHAR> all = Bytes(32, 0x40);
  EXPECT_EQ(std::memcmp(k.wk_key, all.data(), 16), 0);
  EXPECT_EQ(std::memcmp(k.wk_key + IEEE80211_KEY_RXMIC_OFFSET, all.data() + 16, 8), 0);  // first 8 MIC bytes
  EXPECT_EQ(std::memcmp(k.wk_key + IEEE80211_KEY_TXMIC_OFFSET, all.data() + 24, 8), 0);  // last 8
  // Every receive counter starts from the record's IV, read back least significant byte first,
  // while the transmit counter starts at 1.
  for (ULONGLONG rsc : k.wk_keyrsc) EXPECT_EQ(rsc, 0x665544332211ull);
  EXPECT_EQ(k.wk_keytsc, 1u);
  ASSERT_TRUE(fake::world().cache.count(k.wk_keyix));
  EXPECT_EQ(fake::world().cache[k.wk_keyix].type, 4);
  EXPECT_EQ(std::memcmp(fake::world().cache[k.wk_keyix].mac.data(), kAp, 6), 0);
  EXPECT_EQ(Hw11FindUnicastKey(r.vap(), kAp), &k);
}

// The count follows installed keys, not requests: over the five requests below it goes 0, 1, 1, 0,
// 0.
TEST_F(Keys, UnicastKeyCountIsExact) {
  Ciphers(HW11_CIPHER_CCMP, HW11_CIPHER_CCMP);
  EXPECT_EQ(Mapping(kAp, HW11_CIPHER_CCMP, {}), NDIS_STATUS_SUCCESS);  // deleting an empty slot
  EXPECT_EQ(hw->UnicastKeyCount, 0u);
  ASSERT_EQ(Mapping(kAp, HW11_CIPHER_CCMP, Ccmp(16)), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Mapping(kAp, HW11_CIPHER_CCMP, Ccmp(16)), NDIS_STATUS_SUCCESS);  // rekey over the installed key
  EXPECT_EQ(hw->UnicastKeyCount, 1u);
  EXPECT_EQ(Ap()->ni_ucastkey.wk_keyrsc[0], 9u);
  ASSERT_EQ(Mapping(kAp, HW11_CIPHER_CCMP, {}), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(hw->UnicastKeyCount, 0u);
  EXPECT_FALSE(Ap()->ni_ucastkey.wk_installed);
  EXPECT_EQ(Mapping(kAp, HW11_CIPHER_CCMP, {}), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(hw->UnicastKeyCount, 0u);  // no drift below zero
  EXPECT_EQ(Hw11FindUnicastKey(r.vap(), kAp), nullptr);
}

// In station mode the same address is refused, as the table above shows; in an ad hoc network the
// request itself makes the node, so no join has to come first.
TEST_F(Keys, AdHocKeyMappingKeyCreatesThePeer) {
  r.Passive([&] { Hw11SetBssType(r.ic(), 2); });
  Ciphers(HW11_CIPHER_CCMP, HW11_CIPHER_CCMP);
  ASSERT_EQ(Mapping(kPeer, HW11_CIPHER_CCMP, Ccmp(16)), NDIS_STATUS_SUCCESS);
  ieee80211_node* peer = ieee80211_find_node(&r.ic()->ic_sta, kPeer);
  ASSERT_NE(peer, nullptr);
  EXPECT_TRUE(peer->ni_ucastkey.wk_installed);
  EXPECT_EQ(peer->ni_refcnt, 2);  // the table's and ours: the request gave its own back
  ieee80211_node_release(peer);
}

// Two things change together here: the peer's per-station slots and its second key, which stays
// installed as long as one of the slots is filled.
TEST_F(Keys, PerStationDefaultKeysForAnRsnaAdHocPeer) {
  r.Passive([&] { Hw11SetBssType(r.ic(), 2); });
  Ciphers(HW11_CIPHER_CCMP, HW11_CIPHER_CCMP);
  Hw11SetAuthAlgorithm(r.vap(), HW11_AUTH_RSNA_PSK);
  // Unlike a key-mapping request, a per-station default key does not create the node.
  EXPECT_EQ(Default(1, HW11_CIPHER_CCMP, Ccmp(16), FALSE, kPeer), NDIS_STATUS_INVALID_DATA);  // no such peer yet
  ieee80211_node* peer = ieee80211_node_create(&r.ic()->ic_sta, r.vap(), kPeer);
  ASSERT_NE(peer, nullptr);

  const size_t cache_before = fake::world().cache.size();
  ASSERT_EQ(Default(1, HW11_CIPHER_CCMP, Ccmp(16), TRUE, kPeer), NDIS_STATUS_SUCCESS);
  const ieee80211_key& k = peer->ni_persta_keys[1];
  EXPECT_TRUE(k.wk_installed);
  EXPECT_EQ(k.wk_keyix, 1);  // its slot, with no key-cache entry of its own
  EXPECT_EQ(k.wk_flags & 0xC7, IEEE80211_KEY_PERSTA | IEEE80211_KEY_RECV | IEEE80211_KEY_GROUP | IEEE80211_KEY_STATIC);
  // The second key gives the peer a clear key-cache entry.
  const ieee80211_key& second = peer->ni_ucastkey2;
  ASSERT_TRUE(second.wk_installed);
  EXPECT_EQ(second.wk_keylen, 16);
  ASSERT_EQ(fake::world().cache.size(), cache_before + 1);
  EXPECT_EQ(fake::world().cache[second.wk_keyix].type, 5);
  EXPECT_EQ(std::memcmp(fake::world().cache[second.wk_keyix].mac.data(), kPeer, 6), 0);
  EXPECT_FALSE(fake::world().cache.count(1));  // our own default key slot 1 untouched

  // With slots 1 and 3 filled, deleting 1 leaves the second key in place; deleting 3 empties the
  // last slot and takes the peer's cache entry away as well.
  ASSERT_EQ(Default(3, HW11_CIPHER_CCMP, Ccmp(16), FALSE, kPeer), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Default(1, HW11_CIPHER_CCMP, {}, FALSE, kPeer), NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(second.wk_installed);  // key 3 still there
  ASSERT_EQ(Default(3, HW11_CIPHER_CCMP, {}, FALSE, kPeer), NDIS_STATUS_SUCCESS);
  EXPECT_FALSE(second.wk_installed);
  EXPECT_EQ(fake::world().cache.size(), cache_before);
}

// Three kinds of key are needed to tell the deletions apart: a static default key, a non-static
// one that is also the transmit key, and a key-mapping key.
TEST_F(Keys, DeletionsAndRestore) {
  Ciphers(HW11_CIPHER_WEP, HW11_CIPHER_WEP);
  ASSERT_EQ(Default(0, HW11_CIPHER_WEP40, Bytes(5, 1), TRUE), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Default(1, HW11_CIPHER_WEP40, Bytes(5, 2)), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Mapping(kAp, HW11_CIPHER_WEP40, Bytes(5, 3)), NDIS_STATUS_SUCCESS);
  Hw11SetDefaultKeyId(r.vap(), 1);

  // The chip lost its key cache: everything installed goes back.
  fake::world().cache.clear();
  // Restoring works from the keys held in software, as the cache is empty by now; the 3 entries
  // are default keys 0 and 1 and the key-mapping key.
  r.Passive([&] { Hw11RestoreKeys(r.ic()); });
  EXPECT_EQ(fake::world().cache.size(), 3u);

  EXPECT_EQ(Hw11DeleteKeysForAddress(r.vap(), kPeer), 1u);  // no such node
  r.Passive([&] { Hw11DeleteNonStaticKeys(r.vap()); });
  EXPECT_TRUE(r.vap()->iv_nw_keys[0].wk_installed);  // static
  EXPECT_FALSE(r.vap()->iv_nw_keys[1].wk_installed);
  EXPECT_EQ(r.vap()->iv_def_txkey, IEEE80211_KEYIX_NONE);  // the transmit key went
  EXPECT_FALSE(Ap()->ni_ucastkey.wk_installed);
  EXPECT_EQ(hw->UnicastKeyCount, 0u);

  // This one also takes static keys and puts the transmit index back to 0, where the non-static
  // deletion left IEEE80211_KEYIX_NONE.
  r.Passive([&] { Hw11DeleteAllKeys(r.vap()); });
  EXPECT_FALSE(r.vap()->iv_nw_keys[0].wk_installed);
  EXPECT_EQ(r.vap()->iv_def_txkey, 0);
  EXPECT_TRUE(fake::world().cache.empty());

  // Without a unicast cipher nothing is restored.
  Ciphers(HW11_CIPHER_NONE, HW11_CIPHER_NONE);
  r.Passive([&] { Hw11RestoreKeys(r.ic()); });
  EXPECT_TRUE(fake::world().cache.empty());
  EXPECT_EQ(Hw11QueryMaxPerStaDefaultKeyTables(r.ic()), 32u);
}

// CCMP in an ad hoc network stands out: our own default key is for sending, because what a peer
// sends to the group is received with that peer's per-station keys.
TEST(KeyFlags, DefaultKeysPerModeAndCipher) {
  struct {
    const char* name;
    ULONG bss_type;
    ULONG cipher;
    std::vector<UCHAR> material;
    UCHAR flags;
  } const kCases[] = {
      {"station WEP", 1, HW11_CIPHER_WEP40, Bytes(5, 1), IEEE80211_KEY_RECV | IEEE80211_KEY_GROUP},
      {"station CCMP", 1, HW11_CIPHER_CCMP, Ccmp(16), IEEE80211_KEY_RECV | IEEE80211_KEY_GROUP},
      {"ad hoc WEP", 2, HW11_CIPHER_WEP40, Bytes(5, 1), IEEE80211_KEY_RECV | IEEE80211_KEY_GROUP},
      {"ad hoc CCMP", 2, HW11_CIPHER_CCMP, Ccmp(16), IEEE80211_KEY_XMIT | IEEE80211_KEY_GROUP},
  };
  for (const auto& c : kCases) {
    // A new radio for each row keeps ciphers, mode and keys from carrying over.
    Radio r;
    ASSERT_EQ(r.Attach(), STATUS_SUCCESS);
    r.Passive([&] { Hw11SetBssType(r.ic(), c.bss_type); });
    Hw11SetCipherAlgorithm(r.vap(), TRUE, c.cipher);
    Hw11SetCipherAlgorithm(r.vap(), FALSE, c.cipher);
    EXPECT_EQ(Hw11SetDefaultKey(r.vap(), kZeroMac, 0, FALSE, c.cipher, static_cast<ULONG>(c.material.size()),
                                c.material.data()),
              NDIS_STATUS_SUCCESS)
        << c.name;
    EXPECT_EQ(r.vap()->iv_nw_keys[0].wk_flags & (IEEE80211_KEY_XMIT | IEEE80211_KEY_RECV | IEEE80211_KEY_GROUP),
              c.flags)
        << c.name;
  }
}

}  // namespace

namespace {

// A key the cipher refuses is bad data; one the key cache did not take is a failure of the
// install, also while another context's refused key moves the shared statistic meanwhile.
TEST_F(Keys, ARefusedKeyIsToldFromAKeyTheHardwareDidNotTake) {
  Ciphers(HW11_CIPHER_TKIP, HW11_CIPHER_TKIP);
  // The switches here live in the global fakes and not in the radio, so the test has to turn each
  // off again before the next step.
  fake::cipher_log().fail_setkey = true;
  EXPECT_EQ(Mapping(kAp, HW11_CIPHER_TKIP, Tkip(16, 16)), NDIS_STATUS_INVALID_DATA);
  fake::cipher_log().fail_setkey = false;
  fake::world().key_set_fails = true;
  // Bumps the shared counter in the middle of our install. Code that compared the counter before
  // and after would take the cache failure for a refused key.
  fake::world().on_key_set = [this] { r.vap()->iv_stats.is_crypto_setkey_cipher++; };
  EXPECT_EQ(Mapping(kAp, HW11_CIPHER_TKIP, Tkip(16, 16)), STATUS_INSUFFICIENT_RESOURCES);
  // The hook captures this and the fake does not belong to the fixture, so it is cleared before
  // the fixture goes.
  fake::world().on_key_set = nullptr;
  fake::world().key_set_fails = false;
  EXPECT_EQ(Mapping(kAp, HW11_CIPHER_TKIP, Tkip(16, 16)), NDIS_STATUS_SUCCESS);
}

}  // namespace
