// Key and cipher framework: registration, allocation, installation, per-frame choice, deletion.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "fakes/fake_ciphers.h"
#include "radio_fixture.h"
#include "winvista/mp_wbuf.h"

using namespace n80test;

namespace {

// A frame buffer over a local array with some headroom before the 802.11 header.
struct Frame {
  // Holds the headroom plus the largest frame used here, 16 + 64 bytes, with room to spare. It is
  // zeroed, so a header byte the constructor does not set reads as 0.
  UCHAR storage[128] = {};
  // Points into storage, so a Frame must stay where it was built: a copy's wb would still refer to
  // the original's array.
  wbuf wb{};
  // The headroom is the distance from begin to data, which is what a cipher can use to put its
  // header in front. len counts from data and may be smaller than hdrlen + 4, to build frames that
  // must be refused.
  Frame(const UCHAR* addr1, USHORT len, int keyid = 0, USHORT headroom = 16, int hdrlen = 24) {
    wb.begin = storage;
    wb.data = storage + headroom;
    wb.len = len;
    wb.data[0] = 0x08;
    wb.data[1] = 0x40;  // protected
    std::memcpy(wb.data + 4, addr1, 6);
    std::memcpy(wb.data + 10, kPeer, 6);
    // The key id sits in the top two bits of the fourth byte after the header: with a 24-byte
    // header and key id 1, byte 27 becomes 0x40. The write goes to storage whatever len says, so
    // it stays in bounds even when that byte lies past the frame's end.
    wb.data[hdrlen + 3] = static_cast<UCHAR>(keyid << 6);
  }
  static constexpr UCHAR kPeer[6] = {0x02, 0, 0, 0, 0, 0x77};
};

const UCHAR kGroup[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

class Crypto : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log is shared by the whole test program, so its counts and failure switches are cleared
    // before each test.
    fake::cipher_log() = {};
    ASSERT_EQ(r.Attach(), STATUS_SUCCESS);
    vap = r.vap();
    r.Passive([&] { peer = ieee80211_node_create(&r.ic()->ic_sta, vap, Frame::kPeer); });
    ASSERT_NE(peer, nullptr);
  }
  int Alloc(ULONG cipher, UCHAR flags, ieee80211_key* k) { return ieee80211_crypto_key_alloc(vap, cipher, flags, k); }
  // Runs allocation and key set in the order they depend on each other: the key set needs the
  // template and index that Alloc binds. Returns 0 when either step fails, so a test that must
  // know which one calls them separately. The key bytes are left as they are, because only the
  // bookkeeping is under test.
  int Install(ULONG cipher, UCHAR flags, ieee80211_key* k, const UCHAR* mac, ieee80211_node* ni) {
    if (!Alloc(cipher, flags, k)) return 0;
    k->wk_keylen = 16;
    return ieee80211_crypto_key_set(vap, k, mac, ni);
  }

  Radio r;
  ieee80211_vap* vap = nullptr;
  ieee80211_node* peer = nullptr;
};

TEST_F(Crypto, Registration) {
  const ieee80211_cipher* wep = ieee80211_crypto_cipher(IEEE80211_CIPHER_WEP);
  ASSERT_EQ(wep, &fake::kWep);
  // A copy with only the index changed, so the refusal can come from nothing but the index.
  ieee80211_cipher bad = fake::kWep;
  bad.cip_index = 7;
  ieee80211_crypto_register(&bad);
  EXPECT_EQ(fake::world().debug.back(), "ieee80211_crypto_register: cipher WEP has an invalid cipher index 7\n");
  ieee80211_crypto_register(&fake::kWep);  // the same template again: harmless
  EXPECT_EQ(ieee80211_crypto_cipher(IEEE80211_CIPHER_WEP), &fake::kWep);
  // Equal in content but at another address: templates are told apart by identity, not by their
  // fields.
  ieee80211_cipher other = fake::kWep;
  ieee80211_crypto_register(&other);
  EXPECT_EQ(fake::world().debug.back(), "ieee80211_crypto_register: cipher WEP registered with a different template\n");
  // Unregistering a template that does not own the slot must leave the registered one there.
  ieee80211_crypto_unregister(&other);
  EXPECT_EQ(ieee80211_crypto_cipher(IEEE80211_CIPHER_WEP), &fake::kWep);
}

TEST_F(Crypto, AllocationFlags) {
  struct Case {
    const char* name;
    ULONG caps;
    ULONG cipher;
    // Flags passed to the allocation; the flags field below is what the key must carry afterwards,
    // with software bits added or foreign bits masked off.
    UCHAR wanted;
    int result;
    UCHAR flags;
  };
  const ULONG kAll = IEEE80211_C_WEP | IEEE80211_C_TKIP | IEEE80211_C_AES_CCM | IEEE80211_C_TKIPMIC;
  // The software bits show in the high digit: 0x10 is software encryption and 0x20 software MIC,
  // so TKIP with no capabilities turns 0x03 into 0x33, while losing only the MIC capability gives
  // 0x23. In the masked row 0x7B loses 0x38 and leaves 0x43.
  const Case kCases[] = {
      {"CCM in hardware", kAll, IEEE80211_CIPHER_AES_CCM, 0x03, 1, 0x03},
      {"CCM without hardware", kAll & ~IEEE80211_C_AES_CCM, IEEE80211_CIPHER_AES_CCM, 0x03, 1, 0x13},
      {"TKIP with hardware MIC", kAll, IEEE80211_CIPHER_TKIP, 0x03, 1, 0x03},
      {"TKIP without hardware MIC", kAll & ~IEEE80211_C_TKIPMIC, IEEE80211_CIPHER_TKIP, 0x03, 1, 0x23},
      {"TKIP in software", 0, IEEE80211_CIPHER_TKIP, 0x03, 1, 0x33},
      {"wanted flags masked", kAll, IEEE80211_CIPHER_WEP, 0x7B, 1, 0x43},
      {"per-peer key is software", kAll, IEEE80211_CIPHER_WEP, 0x83, 1, 0x93},
      {"index out of range", kAll, 7, 0x03, 0, 0x03},
      {"not registered", kAll, IEEE80211_CIPHER_AES_OCB, 0x03, 0, 0x03},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    vap->iv_caps = c.caps;
    ieee80211_key k{};
    // Starts each row with no index, so a real index after the call proves that the allocation
    // assigned one.
    ieee80211_key_reset(vap, &k, IEEE80211_KEYIX_NONE);
    EXPECT_EQ(Alloc(c.cipher, c.wanted, &k), c.result);
    EXPECT_EQ(k.wk_flags, c.flags);
    // Refused rows hold no cipher state or index, so only successful ones are deleted. Without the
    // delete the live count checked after the loop would not return to 0.
    if (c.result) {
      EXPECT_EQ(k.wk_cipher->cip_index, c.cipher);
      EXPECT_NE(k.wk_keyix, IEEE80211_KEYIX_NONE);
      ieee80211_crypto_key_delete(vap, &k, nullptr);
    }
  }
  // One row feeds each counter: index 7 counts as a bad cipher, while a valid index with no
  // template counts as not registered.
  EXPECT_EQ(vap->iv_stats.is_crypto_badcipher, 1u);
  EXPECT_EQ(vap->iv_stats.is_crypto_nocipher_reg, 1u);
  EXPECT_EQ(fake::cipher_log().live, 0);
}

TEST_F(Crypto, ReallocationAndFailures) {
  ieee80211_key& k = peer->ni_ucastkey;
  ASSERT_EQ(Alloc(IEEE80211_CIPHER_AES_CCM, 0x03, &k), 1);
  // State pointer and index are kept to show that a repeated allocation reuses both instead of
  // detaching and attaching again.
  const void* state = k.wk_private;
  const USHORT ix = k.wk_keyix;
  ASSERT_EQ(Alloc(IEEE80211_CIPHER_AES_CCM, 0x03, &k), 1);  // same template and flags
  EXPECT_EQ(k.wk_private, state);
  EXPECT_EQ(k.wk_keyix, ix);
  EXPECT_EQ(fake::cipher_log().attaches, 1);

  // Rebinding to another template detaches the old state.
  ASSERT_EQ(Alloc(IEEE80211_CIPHER_TKIP, 0x03, &k), 1);
  EXPECT_EQ(fake::cipher_log().detaches, 1);
  EXPECT_EQ(k.wk_keyix, ix);

  // A failing template attach restores the flags.
  fake::cipher_log().fail_attach = true;
  // Asks for 0x07 while the key holds 0x03, so a restore that did not happen would be visible. The
  // key also stays bound to TKIP with its index, which the key set step further down relies on.
  EXPECT_EQ(Alloc(IEEE80211_CIPHER_WEP, 0x07, &k), 0);
  EXPECT_EQ(k.wk_flags, 0x03);
  EXPECT_EQ(k.wk_cipher, &fake::kTkip);
  EXPECT_EQ(vap->iv_stats.is_crypto_attachfail, 1u);
  fake::cipher_log().fail_attach = false;

  // No key-cache index: one software fallback, then the software key fails too.
  ieee80211_key& k2 = peer->ni_ucastkey2;
  // Pairwise keys take indexes from 4 up, so a limit of 4 leaves none for k2, while k keeps the
  // one it already has.
  fake::world().key_index_limit = 4;
  EXPECT_EQ(Alloc(IEEE80211_CIPHER_TKIP, 0x03, &k2), 0);
  // Unlike after a failed attach, the flags are not rolled back here: the software bits added by
  // the fallback remain.
  EXPECT_EQ(k2.wk_flags, 0x03 | IEEE80211_KEY_SWCRYPT | IEEE80211_KEY_SWMIC);
  EXPECT_EQ(vap->iv_stats.is_crypto_swfallback, 1u);
  EXPECT_EQ(vap->iv_stats.is_crypto_keyfail, 1u);

  // Key set refused by the template, or without an index.
  fake::cipher_log().fail_setkey = true;
  // k is still a complete TKIP key with an index, so the call gets as far as the template, which
  // refuses it.
  EXPECT_EQ(ieee80211_crypto_key_set(vap, &k, Frame::kPeer, peer), 0);
  EXPECT_EQ(vap->iv_stats.is_crypto_setkey_cipher, 1u);
  fake::cipher_log().fail_setkey = false;
  // The template would accept now, so the missing index from the failed allocation is the only
  // reason left to refuse.
  EXPECT_EQ(ieee80211_crypto_key_set(vap, &k2, Frame::kPeer, peer), 0);
  EXPECT_EQ(vap->iv_stats.is_crypto_setkey_nokey, 1u);
  EXPECT_FALSE(k2.wk_installed);
}

TEST_F(Crypto, InstallationIntoTheKeyCache) {
  // Without this capability the CCM pairwise key below becomes a software key, while WEP keeps its
  // hardware support.
  vap->iv_caps &= ~IEEE80211_C_AES_CCM;
  // Default key 2 of the station: its default-key slot.
  ieee80211_key& d2 = vap->iv_nw_keys[2];
  ASSERT_EQ(Install(IEEE80211_CIPHER_WEP, IEEE80211_KEY_XMIT | IEEE80211_KEY_RECV | IEEE80211_KEY_GROUP, &d2,
                    nullptr, nullptr),
            1);
  // The index follows from the key's place in iv_nw_keys, so element 2 lands in slot 2.
  EXPECT_EQ(d2.wk_keyix, 2);
  EXPECT_TRUE(d2.wk_installed);
  EXPECT_EQ(fake::world().cache.at(2).type, 0);
  EXPECT_FALSE(fake::world().cache.at(2).has_mac);

  // A software pairwise key still gets an entry, written as a clear entry with the address.
  ASSERT_EQ(Install(IEEE80211_CIPHER_AES_CCM, 0x03, &peer->ni_ucastkey, Frame::kPeer, peer), 1);
  const int ix = peer->ni_ucastkey.wk_keyix;
  // Slots 0 to 3 belong to the default keys, so a pairwise key must never be given one of them.
  EXPECT_GE(ix, 4);
  EXPECT_EQ(fake::world().cache.at(ix).type, 5);
  EXPECT_TRUE(fake::world().cache.at(ix).has_mac);

  // A failed key-cache write leaves the key not installed.
  fake::world().key_set_fails = true;
  EXPECT_EQ(Install(IEEE80211_CIPHER_WEP, 0x07, &vap->iv_nw_keys[1], nullptr, nullptr), 0);
  EXPECT_FALSE(vap->iv_nw_keys[1].wk_installed);
}

TEST_F(Crypto, TransmitKeyChoice) {
  ASSERT_EQ(Install(IEEE80211_CIPHER_WEP, 0x07, &vap->iv_nw_keys[2], nullptr, nullptr), 1);
  vap->iv_def_txkey = 2;
  struct Case {
    const char* name;
    bool pairwise;
    const UCHAR* addr1;
    ieee80211_key* want;
    // The key id byte handed to the template, already shifted into the top two bits: default key 2
    // gives 0x80, a pairwise key gives 0.
    int keyid;
  };
  // The order of the rows matters: the first needs the peer without a pairwise key, and the key
  // installed for the second stays in place for the third.
  const Case kCases[] = {
      {"unicast, pairwise key still NONE", false, Frame::kPeer, &vap->iv_nw_keys[2], 2 << 6},
      {"unicast with pairwise key", true, Frame::kPeer, &peer->ni_ucastkey, 0},
      {"group frame uses the default key", true, kGroup, &vap->iv_nw_keys[2], 2 << 6},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.pairwise && peer->ni_ucastkey.wk_cipher == &ieee80211_cipher_none) {
      ASSERT_EQ(Install(IEEE80211_CIPHER_TKIP, 0x03, &peer->ni_ucastkey, Frame::kPeer, peer), 1);
    }
    Frame f(c.addr1, 60);
    EXPECT_EQ(ieee80211_crypto_encap(peer, &f.wb), c.want);
    ASSERT_FALSE(fake::cipher_log().encap_keyids.empty());
    EXPECT_EQ(fake::cipher_log().encap_keyids.back(), c.keyid);
  }

  Frame tight(Frame::kPeer, 60, 0, 4);  // 4 bytes of headroom, TKIP needs 8
  EXPECT_EQ(ieee80211_crypto_encap(peer, &tight.wb), nullptr);
  EXPECT_EQ(vap->iv_stats.is_tx_noheadroom, 1u);

  vap->iv_def_txkey = IEEE80211_KEYIX_NONE;
  // A group address is needed here, because a unicast frame would take the peer's pairwise key and
  // never look for a default one.
  Frame g(kGroup, 60);
  EXPECT_EQ(ieee80211_crypto_encap(peer, &g.wb), nullptr);
  EXPECT_EQ(vap->iv_stats.is_tx_nodefkey, 1u);

  // The NONE template refuses and counts.
  vap->iv_def_txkey = 0;
  EXPECT_EQ(ieee80211_crypto_encap(peer, &g.wb), nullptr);
  EXPECT_EQ(vap->iv_stats.is_crypto_nocipher, 1u);
}

TEST_F(Crypto, ReceiveKeyChoice) {
  ASSERT_EQ(Install(IEEE80211_CIPHER_WEP, 0x07, &vap->iv_nw_keys[1], nullptr, nullptr), 1);

  // One byte under the 32-byte minimum: a 24-byte header with 4 bytes each for the IV and the
  // checksum.
  Frame shortf(Frame::kPeer, 31);
  EXPECT_EQ(ieee80211_crypto_decap(peer, &shortf.wb, 24), nullptr);
  EXPECT_EQ(vap->iv_mac_stats[IEEE80211_MAC_STATS_UCAST].ms_rx_failures, 1u);
  Frame shortg(kGroup, 31);
  EXPECT_EQ(ieee80211_crypto_decap(peer, &shortg.wb, 24), nullptr);
  EXPECT_EQ(vap->iv_mac_stats[IEEE80211_MAC_STATS_MCAST].ms_rx_failures, 1u);
  // A header that leaves no room for the key id inside the frame is refused the same way.
  Frame deep(Frame::kPeer, 32, 0, 16, 30);
  EXPECT_EQ(ieee80211_crypto_decap(peer, &deep.wb, 30), nullptr);
  EXPECT_EQ(vap->iv_mac_stats[IEEE80211_MAC_STATS_UCAST].ms_rx_failures, 2u);

  Frame uni1(Frame::kPeer, 64, 1);
  EXPECT_EQ(ieee80211_crypto_decap(peer, &uni1.wb, 24), &vap->iv_nw_keys[1]);  // no pairwise key yet
  Frame uni3(Frame::kPeer, 64, 3);
  EXPECT_EQ(ieee80211_crypto_decap(peer, &uni3.wb, 24), nullptr);  // key 3 not installed
  EXPECT_EQ(vap->iv_mac_stats[IEEE80211_MAC_STATS_UCAST].ms_wep_undecryptable, 1u);

  ASSERT_EQ(Install(IEEE80211_CIPHER_AES_CCM, 0x03, &peer->ni_ucastkey, Frame::kPeer, peer), 1);
  // The same frame still carries key id 1, yet now gets the pairwise key: once that exists, the
  // key id no longer decides for unicast frames.
  EXPECT_EQ(ieee80211_crypto_decap(peer, &uni1.wb, 24), &peer->ni_ucastkey);
  Frame grp1(kGroup, 64, 1);
  EXPECT_EQ(ieee80211_crypto_decap(peer, &grp1.wb, 24), &vap->iv_nw_keys[1]);

  // IBSS with RSNA-PSK: group frames use the sender's per-peer default key of that id.
  r.ic()->ic_opmode = IEEE80211_OPMODE_IBSS;
  r.ic()->ic_hw11->AuthAlgorithm = 7;
  // Default key 1 is still installed and took this same frame a moment ago. In this mode it must
  // not stand in for the peer's own missing group key.
  EXPECT_EQ(ieee80211_crypto_decap(peer, &grp1.wb, 24), nullptr);
  EXPECT_EQ(vap->iv_mac_stats[IEEE80211_MAC_STATS_MCAST].ms_wep_undecryptable, 1u);
  ieee80211_key& pk = peer->ni_persta_keys[1];
  pk.wk_keyix = 1;  // per-peer default keys keep their key id as index
  ASSERT_EQ(Install(IEEE80211_CIPHER_AES_CCM, IEEE80211_KEY_RECV | IEEE80211_KEY_GROUP | IEEE80211_KEY_PERSTA, &pk,
                    Frame::kPeer, peer),
            1);
  EXPECT_EQ(ieee80211_crypto_decap(peer, &grp1.wb, 24), &pk);
  // Only the four calls that returned a key reached a template: uni1 twice and grp1 twice. The
  // refused frames were stopped before it.
  EXPECT_EQ(fake::cipher_log().decaps, 4);
}

// Frames too short for address 1 in their first buffer: the block is chosen by the buffer's group
// flag and nothing past the buffer is read (each buffer is its own exact-size allocation).
TEST_F(Crypto, ShortFirstBufferIsRefusedWithoutReadingPastIt) {
  // The buffers below are zeroed and so name key id 0. Having that key installed means a refusal
  // can only come from the lengths.
  ASSERT_EQ(Install(IEEE80211_CIPHER_WEP, 0x07, &vap->iv_nw_keys[0], nullptr, nullptr), 1);
  struct Case {
    const char* name;
    std::vector<USHORT> lengths;  // the chain's buffers
    ULONG flags;
    int block;
  };
  // Address 1 ends at byte 10 and the key id is byte 27, so the first buffer needs 28 bytes. The
  // last row has 66 bytes in total and passes the 32-byte minimum, but its first buffer stops at
  // 26.
  const Case kCases[] = {
      {"empty frame", {0}, 0, IEEE80211_MAC_STATS_UCAST},
      {"empty group frame", {0}, WBUF_FLAG_GROUP, IEEE80211_MAC_STATS_MCAST},
      {"four bytes", {4}, 0, IEEE80211_MAC_STATS_UCAST},
      {"empty first buffer", {0, 60}, WBUF_FLAG_GROUP, IEEE80211_MAC_STATS_MCAST},
      {"header split before the key id", {26, 40}, 0, IEEE80211_MAC_STATS_UCAST},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<UCHAR[]>> blocks;
    // Sized once before linking, because the next pointers refer to its elements and would dangle
    // if the vector grew.
    std::vector<wbuf> chain(c.lengths.size());
    for (size_t i = 0; i < c.lengths.size(); ++i) {
      // A length of 0 gives a valid pointer with no readable byte behind it, so even a one-byte
      // read is caught under an address sanitizer.
      blocks.emplace_back(new UCHAR[c.lengths[i]]());
      chain[i].begin = chain[i].data = blocks.back().get();
      chain[i].len = c.lengths[i];
      chain[i].flags = c.flags;
      if (i + 1 < chain.size()) chain[i].next = &chain[i + 1];
    }
    // Rows share the two counter blocks, so each checks its own increase rather than a total.
    const ULONG before = vap->iv_mac_stats[c.block].ms_rx_failures;
    EXPECT_EQ(ieee80211_crypto_decap(peer, &chain[0], 24), nullptr);
    EXPECT_EQ(vap->iv_mac_stats[c.block].ms_rx_failures, before + 1);
  }
  EXPECT_EQ(fake::cipher_log().decaps, 0);

  // A frame of 32 bytes or more over a chain reaches the template when its first buffer holds the
  // header and the key id.
  UCHAR head[28] = {0x08, 0x40};
  std::memcpy(head + 4, Frame::kPeer, 6);
  UCHAR tail[8] = {};
  wbuf second{};
  second.data = tail;
  second.len = sizeof(tail);
  wbuf first{};
  first.data = head;
  first.len = sizeof(head);
  first.next = &second;
  EXPECT_EQ(ieee80211_crypto_decap(peer, &first, 24), &vap->iv_nw_keys[0]);
  EXPECT_EQ(fake::cipher_log().decaps, 1);
}

TEST_F(Crypto, DeletionLeavesOtherKeysInPlace) {
  r.ic()->ic_opmode = IEEE80211_OPMODE_STATION;
  for (int i = 0; i < 4; ++i)
    ASSERT_EQ(Install(IEEE80211_CIPHER_WEP, 0x07, &vap->iv_nw_keys[i], nullptr, nullptr), 1);
  ieee80211_node* other = nullptr;
  const UCHAR kOther[6] = {0x02, 0, 0, 0, 0, 0x78};
  r.Passive([&] { other = ieee80211_node_create(&r.ic()->ic_sta, vap, kOther); });
  ASSERT_EQ(Install(IEEE80211_CIPHER_AES_CCM, 0x03, &peer->ni_ucastkey, Frame::kPeer, peer), 1);
  ASSERT_EQ(Install(IEEE80211_CIPHER_AES_CCM, 0x03, &other->ni_ucastkey, kOther, other), 1);
  // Saved now because deletion resets wk_keyix to NONE, and the cache entries are looked up by
  // these numbers afterwards.
  const int pix = peer->ni_ucastkey.wk_keyix, oix = other->ni_ucastkey.wk_keyix;
  ASSERT_NE(pix, oix);

  EXPECT_EQ(ieee80211_crypto_key_delete(vap, &peer->ni_ucastkey, peer), 1);
  EXPECT_EQ(fake::world().cache.count(pix), 0u);
  EXPECT_EQ(fake::world().cache.count(oix), 1u);
  // Deleting a pairwise key with a node given must not sweep the default slots.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(fake::world().cache.count(i), 1u) << i;
  const ieee80211_key& k = peer->ni_ucastkey;
  EXPECT_EQ(k.wk_cipher, &ieee80211_cipher_none);
  EXPECT_EQ(k.wk_keyix, IEEE80211_KEYIX_NONE);
  EXPECT_EQ(k.wk_flags, 0x03);
  EXPECT_FALSE(k.wk_installed);
  EXPECT_EQ(k.wk_keylen, 0);

  // Default key 1 goes; 0, 2, 3 stay.
  ieee80211_crypto_key_delete(vap, &vap->iv_nw_keys[1], nullptr);
  EXPECT_EQ(fake::world().cache.count(1), 0u);
  EXPECT_EQ(fake::world().cache.count(0), 1u);
  EXPECT_EQ(fake::world().cache.count(2), 1u);

  // Freeing a node deletes its installed keys with it.
  r.Passive([&] { ieee80211_node_leave(other); });
  EXPECT_EQ(fake::world().cache.count(oix), 0u);
  EXPECT_EQ(fake::world().cache.count(2), 1u);
  EXPECT_EQ(fake::cipher_log().live, 3);  // default keys 0, 2, 3
}

TEST_F(Crypto, PerPeerGroupKeyNeverTouchesOurDefaultKeySlot) {
  // Our own group key in default-key slot 2 of the key cache.
  ASSERT_EQ(Install(IEEE80211_CIPHER_AES_CCM, 0x07, &vap->iv_nw_keys[2], nullptr, nullptr), 1);
  ASSERT_EQ(fake::world().cache.count(2), 1u);
  r.ic()->ic_opmode = IEEE80211_OPMODE_IBSS;

  // A peer's per-station default key 2 keeps index 2 and lives in software only.
  ieee80211_key& pk = peer->ni_persta_keys[2];
  // The same number as our own slot 2 on purpose: treating this index as a cache slot would
  // overwrite our key on install and erase it on delete.
  pk.wk_keyix = 2;
  // Taken after our own key was written, so any further cache write would come from the peer's
  // key.
  const int sets = fake::world().key_set_calls;
  ASSERT_EQ(Install(IEEE80211_CIPHER_AES_CCM, IEEE80211_KEY_RECV | IEEE80211_KEY_GROUP | IEEE80211_KEY_PERSTA, &pk,
                    Frame::kPeer, peer),
            1);
  EXPECT_TRUE(pk.wk_installed);
  EXPECT_TRUE(pk.wk_flags & IEEE80211_KEY_SWCRYPT);
  EXPECT_EQ(fake::world().key_set_calls, sets);

  // Its deletion (a rekey or the peer leaving) leaves our entry 2 in place.
  const int deletes = fake::world().key_delete_calls;
  EXPECT_EQ(ieee80211_crypto_key_delete(vap, &pk, peer), 1);
  EXPECT_EQ(fake::world().key_delete_calls, deletes);
  EXPECT_EQ(fake::world().cache.count(2), 1u);
  EXPECT_EQ(pk.wk_keyix, IEEE80211_KEYIX_NONE);
}

}  // namespace
