// The world's own ciphers and key hierarchy: reference vectors, then frame protection behaviour.
// (Agreement with real networks' traffic is checked by the capture-based tests.)
#include <gtest/gtest.h>

#include "world/crypto.h"
#include "world/wpa.h"

namespace {

using namespace sim;
using crypto::Cipher;
using crypto::RxResult;

Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Known answers pin these primitives one by one; the round trips further down use the same
// implementation at both ends and would still agree if both were wrong in the same way.
TEST(CryptoVectors, Primitives) {
  EXPECT_EQ(crypto::Crc32(Text("123456789")), 0xcbf43926u);
  EXPECT_EQ(HexString(crypto::Rc4(Text("Key"), Text("Plaintext"))), "bbf316e8d940af0ad3");
  EXPECT_EQ(HexString(crypto::Rc4(Text("Wiki"), Text("pedia"))), "1021bf0420");
  EXPECT_EQ(HexString(wpa::DerivePmk("password", "IEEE")),
            "f42c6fc52df0ebef9ebb4b90b38a5f902e83fe1b135a70e23aed762e9710a12e");
  const Bytes kek = FromHex("000102030405060708090a0b0c0d0e0f");
  const Bytes key = FromHex("00112233445566778899aabbccddeeff");
  auto wrapped = crypto::AesWrap(kek, key);
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(HexString(*wrapped), "1fa68b0a8112b447aef34bd8fb5a7b829d3e862371d2cfe5");
  EXPECT_EQ(crypto::AesUnwrap(kek, *wrapped), key);
  Bytes bad = *wrapped;
  // A single changed bit spoils the check value that unwrapping recovers, so no key comes back at
  // all.
  bad[5] ^= 1;
  EXPECT_FALSE(crypto::AesUnwrap(kek, bad));
  // Key wrap works in 8-byte blocks, and neither 20 nor 12 bytes is a whole number of them, so
  // both calls come back empty.
  EXPECT_FALSE(crypto::AesUnwrap(kek, Bytes(20)));
  EXPECT_FALSE(crypto::AesWrap(kek, Bytes(12)));
}

struct CipherCase {
  const char* name;
  Cipher cipher;
  std::size_t key_len;
  // Picks the expected result when the same frame is decrypted twice: Replay if true, Ok if false.
  bool replay_protected;
  bool header_protected;
};
void PrintTo(const CipherCase& c, std::ostream* os) { *os << c.name; }

class FrameProtection : public ::testing::TestWithParam<CipherCase> {
 protected:
  // The two ends of one link. Encrypt advances the counter kept in tx; gtest builds a new fixture
  // for each test, which starts it afresh.
  crypto::Key tx, rx;
  void SetUp() override {
    const auto& c = GetParam();
    tx.cipher = c.cipher;
    tx.material.resize(c.key_len);
    // Gives distinct bytes 1, 8, 15 and so on; the longest key, 32 bytes, ends at 31 * 7 + 1 =
    // 218, so the cast never truncates.
    for (std::size_t i = 0; i < c.key_len; ++i) tx.material[i] = static_cast<std::uint8_t>(i * 7 + 1);
    tx.index = 1;
    // The ends take opposite roles because TKIP uses a separate MIC key for each direction.
    tx.authenticator = true;
    rx = tx;
    rx.authenticator = false;
  }
  // Builds a plaintext frame with one of three header lengths: 24 bytes for kind 0, 26 with QoS
  // control for kind 1, 30 with a fourth address for kind 2. LLC/SNAP and the payload follow, so
  // kind 0 is 24 + 8 + 60 = 92 bytes by default.
  static Bytes Frame(int kind, std::size_t payload = 60) {
    const MacAddr a1{{2, 0, 0, 0, 0, 1}}, a2{{2, 0, 0, 0, 0, 2}}, a3{{2, 0, 0, 0, 0, 3}};
    Bytes f;
    if (kind == 0) f = DataHeader(wifi::kData, wifi::kFromDs, a1, a2, a3);
    if (kind == 1) {
      f = DataHeader(wifi::kQosData, wifi::kToDs, a1, a2, a3);
      f.push_back(5);  // TID 5
      f.push_back(0);
    }
    if (kind == 2) {
      f = DataHeader(wifi::kData, wifi::kToDs | wifi::kFromDs, a1, a2, a3);
      Writer w(std::move(f));
      w.Addr(MacAddr{{2, 0, 0, 0, 0, 4}});
      f = w.Take();
    }
    AppendSnap(f, wifi::kEtherIpv4);
    for (std::size_t i = 0; i < payload; ++i) f.push_back(static_cast<std::uint8_t>(i));
    return f;
  }
};

TEST_P(FrameProtection, RoundTripsAndRefusesTamperingAndReplays) {
  const auto& c = GetParam();
  for (int kind = 0; kind < 3; ++kind) {
    SCOPED_TRACE(kind);
    const Bytes plain = Frame(kind);
    Bytes enc = crypto::Encrypt(tx, plain);
    ASSERT_GT(enc.size(), plain.size());
    EXPECT_TRUE(enc[1] & wifi::kProtected);
    EXPECT_EQ(crypto::FrameKeyIndex(enc), 1);
    EXPECT_NE(Bytes(enc.end() - 20, enc.end()), Bytes(plain.end() - 20, plain.end()));
    // Decrypt keeps replay state in the key, so each kind starts from its own copy of rx, while tx
    // runs on through all three.
    crypto::Key r = rx;
    Bytes out;
    ASSERT_EQ(crypto::Decrypt(r, enc, &out), RxResult::Ok);
    EXPECT_EQ(out, plain);
    EXPECT_EQ(crypto::Decrypt(r, enc, &out), c.replay_protected ? RxResult::Replay : RxResult::Ok);

    // Every flipped body byte is caught; header bytes too where the cipher covers them.
    Bytes next = crypto::Encrypt(tx, plain);
    // next was encrypted after the frame r has accepted, so its counter is new and a refusal must
    // come from the integrity check. With CCMP and kind 0 it is 92 + 16 = 108 bytes, and the
    // changes fall on bytes 107 (MIC), 99 (last payload byte) and 54 (mid payload).
    for (std::size_t at : {next.size() - 1, next.size() - 9, next.size() / 2}) {
      Bytes t = next;
      t[at] ^= 0x20;
      crypto::Key k = r;
      RxResult res = crypto::Decrypt(k, t, &out);
      EXPECT_TRUE(res == RxResult::BadIcv || res == RxResult::BadMic) << at << " " << crypto::RxResultName(res);
    }
    Bytes t = next;
    t[10] ^= 0x01;  // transmitter address
    crypto::Key k = r;
    RxResult res = crypto::Decrypt(k, t, &out);
    if (c.header_protected) {
      // TKIP and CCMP both feed the transmitter address into the cryptography, so a changed
      // address fails; which error results is left open.
      EXPECT_NE(res, RxResult::Ok);
    } else {
      EXPECT_EQ(res, RxResult::Ok) << "WEP does not cover the header";
    }
    // Truncations are refused, not read past.
    for (std::size_t cut : {std::size_t{1}, std::size_t{4}, next.size() - plain.size() + 8})
      if (cut < next.size()) {
        crypto::Key k2 = r;
        EXPECT_NE(crypto::Decrypt(k2, Bytes(next.begin(), next.end() - static_cast<std::ptrdiff_t>(cut)), &out), RxResult::Ok);
      }
    crypto::Key other = r;
    other.index = 2;
    EXPECT_EQ(crypto::Decrypt(other, next, &out), RxResult::WrongKeyIndex);
  }
}

// A type of its own lets this test run with a different cipher list from the base; WEP has no
// replay counter and is left out.
class ReplayWindow : public FrameProtection {};

TEST_P(ReplayWindow, CountersArePerTrafficIdentifier) {
  auto qos = [](std::uint8_t tid) {
    Bytes f = DataHeader(wifi::kQosData, wifi::kToDs, MacAddr{{2, 0, 0, 0, 0, 1}}, MacAddr{{2, 0, 0, 0, 0, 2}},
                         MacAddr{{2, 0, 0, 0, 0, 3}});
    f.push_back(tid);
    f.push_back(0);
    AppendSnap(f, wifi::kEtherIpv4);
    f.resize(f.size() + 10, 0xee);
    return f;
  };
  Bytes first = crypto::Encrypt(tx, qos(1));   // counter 1
  Bytes second = crypto::Encrypt(tx, qos(6));  // counter 2
  Bytes third = crypto::Encrypt(tx, qos(1));   // counter 3
  Bytes out;
  EXPECT_EQ(crypto::Decrypt(rx, second, &out), RxResult::Ok);
  EXPECT_EQ(crypto::Decrypt(rx, first, &out), RxResult::Ok) << "a lower counter on another TID";
  EXPECT_EQ(crypto::Decrypt(rx, third, &out), RxResult::Ok);
  // After third, TID 1 stands at counter 3, so the frame with counter 1 that was accepted earlier
  // is now old.
  EXPECT_EQ(crypto::Decrypt(rx, first, &out), RxResult::Replay);
  rx.SetReplay(100);
  // This frame carries counter 4, below 100, and TID 2 has received nothing yet, so the refusal
  // shows that SetReplay also covers TIDs not used before.
  EXPECT_EQ(crypto::Decrypt(rx, crypto::Encrypt(tx, qos(2)), &out), RxResult::Replay);
}

INSTANTIATE_TEST_SUITE_P(Ciphers, FrameProtection,
                         ::testing::Values(CipherCase{"wep40", Cipher::Wep40, 5, false, false},
                                           CipherCase{"wep104", Cipher::Wep104, 13, false, false},
                                           CipherCase{"tkip", Cipher::Tkip, 32, true, true},
                                           CipherCase{"ccmp", Cipher::Ccmp, 16, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Ciphers, ReplayWindow,
                         ::testing::Values(CipherCase{"tkip", Cipher::Tkip, 32, true, true},
                                           CipherCase{"ccmp", Cipher::Ccmp, 16, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SecurityElements, BuildParseAndRejectMalformed) {
  for (auto proto : {wpa::Proto::Wpa, wpa::Proto::Rsn}) {
    wpa::SecurityIe ie;
    ie.proto = proto;
    ie.group = Cipher::Tkip;
    ie.pairwise = {Cipher::Ccmp, Cipher::Tkip};
    Bytes b = wpa::BuildIe(ie);
    auto p = wpa::ParseIe(b);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->proto, proto);
    EXPECT_EQ(p->group, Cipher::Tkip);
    EXPECT_EQ(p->pairwise, ie.pairwise);
    // The test never sets akm, so this checks that the default, type 2 (PSK), survives the round
    // trip.
    EXPECT_EQ(p->akm, std::vector<std::uint8_t>{2});
  }
  const Bytes bad[] = {
      FromHex("30"),                                  // no length
      FromHex("3014010000"),                          // length past the end
      FromHex("30020200"),                            // version 2
      FromHex("3006010000501102"),                    // group suite with a foreign OUI
      FromHex("300e0100000fac040500000fac04"),        // five pairwise suites announced, one present
      FromHex("300c0100000fac040000000fac02"),        // zero pairwise suites
      FromHex("dd0400501202"),                        // vendor element that is not WPA
  };
  for (const auto& b : bad) EXPECT_FALSE(wpa::ParseIe(b)) << HexString(b);
}

TEST(EapolKeyFrames, SerializeParseAndRejectOverruns) {
  wpa::EapolKey k;
  k.info = wpa::kInfoPairwise | wpa::kInfoAck | 2;
  k.replay = 0x0102030405060708ull;
  k.nonce[0] = 0xaa;
  k.data = {1, 2, 3};
  Bytes pdu = k.Serialize();
  // The 4-byte 802.1X header and 95 fixed bytes of key descriptor make 99; the key data follows.
  EXPECT_EQ(pdu.size(), 99u + 3);
  auto p = wpa::EapolKey::Parse(pdu);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->replay, k.replay);
  EXPECT_EQ(p->data, k.data);
  Bytes overrun = pdu;
  // This is the low byte of the big-endian length at 97 and 98: it claims 200 bytes where 3
  // follow.
  overrun[98] = 200;  // key data length past the body
  EXPECT_FALSE(wpa::EapolKey::Parse(overrun));
  Bytes body = pdu;
  body[3] = 200;  // 802.1X body length past the frame
  EXPECT_FALSE(wpa::EapolKey::Parse(body));
  EXPECT_FALSE(wpa::EapolKey::Parse(Bytes(pdu.begin(), pdu.begin() + 90)));
  // The GTK KDE finder stops at padding and refuses one that overruns.
  Bytes kde = wpa::GtkKde(2, Bytes(16, 0x33));
  // A 0xdd with length zero marks the start of padding in key data.
  kde.push_back(0xdd);
  kde.push_back(0);
  auto g = wpa::FindGtk(kde);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->index, 2);
  EXPECT_EQ(g->key, Bytes(16, 0x33));
  Bytes cut = wpa::GtkKde(1, Bytes(16, 0x33));
  // The KDE's own length still counts the three bytes that are gone.
  cut.resize(cut.size() - 3);
  EXPECT_FALSE(wpa::FindGtk(cut));
}

}  // namespace
