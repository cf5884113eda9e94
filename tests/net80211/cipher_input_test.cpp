// Short protected frames through the frame input and the real ciphers, with a software receive
// key in place: frames the ciphers accept but that leave less than a header behind, fragment trains of
// such frames and protected frames cut at every length. Nothing is read past a frame (each is its
// own exact-size buffer under the address sanitizer), nothing indicated is longer than what was
// decrypted, and every buffer goes back.
#include <algorithm>

#include "data_fixture.h"
#include "net80211/ieee80211_crypto.h"
#include "world/crypto.h"

namespace {

using namespace n80test;
namespace crypto = sim::crypto;

struct CipherCase {
  const char* name;
  crypto::Cipher cipher;
  size_t overhead;  // security header and trailer (with the MIC for TKIP)
};

const CipherCase kCiphers[] = {
    {"WEP-104", crypto::Cipher::Wep104, 8},
    {"TKIP", crypto::Cipher::Tkip, 8 + 4 + 8},
    {"CCMP", crypto::Cipher::Ccmp, 8 + 8},
};

class CipherInput : public DataTest, public ::testing::WithParamInterface<CipherCase> {
 protected:
  void SetUp() override {
    DataTest::SetUp();
    const CipherCase& c = GetParam();
    ap_key_.cipher = c.cipher;
    ap_key_.authenticator = true;
    const size_t len = c.cipher == crypto::Cipher::Wep104 ? 13 : c.cipher == crypto::Cipher::Tkip ? 32 : 16;
    for (size_t i = 0; i < len; i++) ap_key_.material.push_back((std::uint8_t)(0x30 + i));
    const bool wep = c.cipher == crypto::Cipher::Wep104;
    ieee80211_key* k = wep ? &vap->iv_nw_keys[0] : &bss->ni_ucastkey;
    const int cipher = wep ? IEEE80211_CIPHER_WEP
                           : c.cipher == crypto::Cipher::Tkip ? IEEE80211_CIPHER_TKIP : IEEE80211_CIPHER_AES_CCM;
    vap->iv_caps = 0;  // software keys: the ciphers decrypt and check every frame here
    const UCHAR flags = IEEE80211_KEY_RECV | IEEE80211_KEY_XMIT | (wep ? IEEE80211_KEY_GROUP : 0);
    r.Passive([&] {
      ASSERT_NE(ieee80211_crypto_key_alloc(vap, cipher, flags, k), 0);
      std::memcpy(k->wk_key, ap_key_.material.data(), std::min<size_t>(len, 16));
      if (c.cipher == crypto::Cipher::Tkip) {
        std::memcpy(k->wk_key + IEEE80211_KEY_TXMIC_OFFSET, ap_key_.material.data() + 24, 8);
        std::memcpy(k->wk_key + IEEE80211_KEY_RXMIC_OFFSET, ap_key_.material.data() + 16, 8);
      }
      k->wk_keylen = (USHORT)std::min<size_t>(len, 16);
      std::memset(k->wk_keyrsc, 0, sizeof(k->wk_keyrsc));
      ASSERT_NE(ieee80211_crypto_key_set(vap, k, wep ? nullptr : bss->ni_macaddr, wep ? nullptr : bss), 0);
    });
    if (wep) vap->iv_def_txkey = 0;
    ic->ic_packet_filter = 0xFFFFFFFF;
  }
  void TearDown() override {
    r.Passive([&] {
      for (auto& k : vap->iv_nw_keys)
        if (k.wk_installed) ieee80211_crypto_key_delete(vap, &k, nullptr);
      if (bss->ni_ucastkey.wk_installed) ieee80211_crypto_key_delete(vap, &bss->ni_ucastkey, bss);
    });
    DataTest::TearDown();
  }
  // A frame of our access point with `body` bytes after the header (no LLC), encrypted.
  std::vector<UCHAR> Protected(size_t body, USHORT seq, UCHAR frag, bool more) {
    FrameFields s;
    s.snap = false;
    s.body = body;
    s.seq = (USHORT)(seq << 4 | frag);
    if (more) s.fc1 |= 0x04;
    const std::vector<UCHAR> plain = MakeFrame(s);
    const sim::Bytes enc = crypto::Encrypt(ap_key_, crypto::ByteSpan(plain.data(), plain.size()));
    return std::vector<UCHAR>(enc.begin(), enc.end());
  }
  // Each indication since `from` holds at least a header and at most `limit` bytes.
  void ExpectIndicationsWithin(size_t from, size_t limit) {
    const auto& ins = fake::data().indications;
    for (size_t i = from; i < ins.size(); i++) {
      EXPECT_GE(ins[i].bytes.size(), 24u);
      EXPECT_LE(ins[i].bytes.size(), limit);
    }
  }

  crypto::Key ap_key_;
};

TEST_P(CipherInput, ShortProtectedFramesAndFragmentsStayInsideTheirBuffers) {
  USHORT seq = 1;
  // Whole frames the cipher accepts with 0 to 12 bytes of body.
  for (size_t body = 0; body <= 12; body++) {
    SCOPED_TRACE(testing::Message() << "whole frame, body " << body);
    const size_t from = fake::data().indications.size();
    Input(Protected(body, seq++, 0, false));
    ExpectIndicationsWithin(from, 24 + body);
    // 32 bytes and more pass the privacy exemption's length check.
    EXPECT_EQ(fake::data().indications.size(), from + (body >= 8 ? 1 : 0));
    ASSERT_EQ(fake::data().rx_out, 0);
  }
  // Two-fragment trains of short fragments.
  for (size_t first : {0u, 1u, 4u, 8u}) {
    for (size_t second : {0u, 1u, 4u, 8u}) {
      SCOPED_TRACE(testing::Message() << "fragments of " << first << " and " << second);
      const size_t from = fake::data().indications.size();
      Input(Protected(first, seq, 0, true));
      Input(Protected(second, seq, 1, false));
      seq++;
      ExpectIndicationsWithin(from, 24 + first + second);
      EXPECT_EQ(bss->ni_rxfrag, nullptr);
      ASSERT_EQ(fake::data().rx_out, 0);
    }
  }
}

TEST_P(CipherInput, ProtectedFramesCutAtEveryLengthAreNotIndicated) {
  USHORT seq = 100;
  for (bool more : {false, true}) {
    const size_t whole = 24 + GetParam().overhead + 40;
    for (size_t len = 24; len < whole; len++) {
      SCOPED_TRACE(testing::Message() << len << " bytes, more fragments " << more);
      std::vector<UCHAR> f = Protected(40, seq++, 0, more);
      ASSERT_EQ(f.size(), whole);
      f.resize(len);
      const size_t from = fake::data().indications.size();
      Input(f);
      EXPECT_EQ(fake::data().indications.size(), from);
      ASSERT_EQ(fake::data().rx_out, 0) << "nothing held but a fragment";
    }
  }
  // A whole frame still goes up after all of them.
  const size_t from = fake::data().indications.size();
  Input(Protected(40, seq++, 0, false));
  EXPECT_EQ(fake::data().indications.size(), from + 1);
}

INSTANTIATE_TEST_SUITE_P(Ciphers, CipherInput, ::testing::ValuesIn(kCiphers),
                         [](const auto& i) { return std::string(i.param.name[0] == 'W' ? "Wep104" : i.param.name); });

}  // namespace
