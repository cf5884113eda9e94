// The world's supplicant and ciphers against handshakes and traffic captured on real networks.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>

#include "pcap_frames.h"
#include "world/supplicant.h"

namespace {

using namespace sim;

struct Case {
  const char* file;
  const char* ssid;
  const char* passphrase;
  crypto::Cipher cipher;
  int tool_decrypts;  // what the capture's own tool decrypts; a floor when tshark is absent
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.file; }

std::string SharedPath(const char* file) { return std::string(KV_SHARED_DIR) + "/captures/" + file; }

// Frames tshark decrypts with the passphrase (protected data frames that dissect as LLC), or -1.
int TsharkDecrypts(const Case& c) {
  if (!std::filesystem::exists(KV_TSHARK)) return -1;
  std::string cmd = std::string(KV_TSHARK) + " -r '" + SharedPath(c.file) +
                    "' -o wlan.enable_decryption:TRUE -o 'uat:80211_keys:\"wpa-pwd\",\"" + c.passphrase + ":" +
                    c.ssid + "\"' -Y 'wlan.fc.protected==1 && wlan.fc.type==2 && llc' -T fields -e frame.number 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  int lines = 0;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) ++lines;
  return pclose(p) == 0 ? lines : -1;
}

struct Replay {
  int msg2_seen = 0, msg2_verified = 0, decrypted = 0, protected_data = 0;
};

// Runs the supplicant over each captured message 1 with the station's captured SNonce, checks its
// PTK against the captured message 2's MIC, and decrypts the protected data with the keys it gets.
Replay RunCapture(const Case& c, const std::vector<worldtest::CapturedFrame>& frames) {
  Replay r;
  Bytes pmk = wpa::DerivePmk(c.passphrase, c.ssid);
  std::map<std::pair<MacAddr, MacAddr>, Bytes> msg1;  // (AA, SPA) -> message 1 PDU
  std::map<std::pair<MacAddr, MacAddr>, Bytes> ptks;
  std::vector<crypto::Key> keys;
  for (const auto& cf : frames) {
    auto v = FrameView::Parse(cf.frame);
    if (!v || !v->IsData()) continue;
    Bytes plain;
    if (v->Protected()) {
      ++r.protected_data;
      for (auto k : keys) {
        k.authenticator = !v->FromDs();
        if (k.index != crypto::FrameKeyIndex(cf.frame)) continue;
        if (crypto::Decrypt(k, cf.frame, &plain, false) == crypto::RxResult::Ok) {
          ++r.decrypted;
          break;
        }
      }
      // Group-key messages travel under the pairwise key.
      if (plain.empty() || !(v = FrameView::Parse(plain))) continue;
    }
    auto snap = ParseSnap(v->body);
    if (!snap || snap->first != wifi::kEtherEapol) continue;
    auto k = wpa::EapolKey::Parse(snap->second);
    if (!k) continue;
    MacAddr aa = v->FromDs() ? v->a2 : v->a1, spa = v->FromDs() ? v->a1 : v->a2;
    Bytes pdu(snap->second.begin(), snap->second.end());
    pdu.resize(4 + Be16(&pdu[2]));
    bool pairwise = k->info & wpa::kInfoPairwise, ack = k->info & wpa::kInfoAck, mic = k->info & wpa::kInfoMic;
    if (pairwise && ack && !mic) {
      msg1[{aa, spa}] = pdu;
    } else if (pairwise && !ack && mic && !k->data.empty()) {
      ++r.msg2_seen;
      auto m1 = msg1.find({aa, spa});
      if (m1 == msg1.end()) continue;
      SupplicantConfig sc;
      sc.ssid = c.ssid;
      sc.passphrase = c.passphrase;
      sc.own = spa;
      sc.authenticator = aa;
      sc.proto = k->descriptor == wpa::kDescWpa ? wpa::Proto::Wpa : wpa::Proto::Rsn;
      sc.pairwise = sc.group = c.cipher;
      sc.own_ie = k->data;
      auto snonce = k->nonce;
      sc.random = [snonce](std::span<std::uint8_t> out) { std::copy(snonce.begin(), snonce.end(), out.begin()); };
      Supplicant sup(sc);
      EXPECT_EQ(sup.pmk(), pmk);
      auto reply = sup.Receive(m1->second);
      if (!reply) continue;
      // The captured message 2 carries the MIC our PTK gives, and ours matches it.
      if (wpa::VerifyPdu(std::span(sup.ptk()).first(16), k->version(), pdu)) {
        ++r.msg2_verified;
        ptks[{aa, spa}] = sup.ptk();
        keys.push_back(wpa::PairwiseKey(c.cipher, sup.ptk(), false));
      }
    } else if (ack && mic) {
      // Message 3 (RSN carries the GTK) or the WPA group message: unwrap the group key.
      auto ptk = ptks.find({aa, spa});
      if (ptk == ptks.end() || !wpa::VerifyPdu(std::span(ptk->second).first(16), k->version(), pdu)) continue;
      auto kek = std::span(ptk->second).subspan(16, 16);
      std::optional<wpa::Gtk> gtk;
      if (k->descriptor == wpa::kDescRsn && (k->info & wpa::kInfoEncrypted)) {
        auto plain = wpa::DecryptKeyData(kek, k->version(), k->iv, k->data);
        if (plain) gtk = wpa::FindGtk(*plain);
      } else if (!pairwise) {
        auto plain = wpa::DecryptKeyData(kek, k->version(), k->iv, k->data);
        if (plain && plain->size() >= k->key_length) {
          gtk = wpa::Gtk{(k->info & wpa::kInfoIndexMask) >> 4, Bytes(plain->begin(), plain->begin() + k->key_length)};
        }
      }
      if (gtk) {
        crypto::Key g;
        g.cipher = gtk->key.size() == 32 ? crypto::Cipher::Tkip : crypto::Cipher::Ccmp;
        g.material = gtk->key;
        g.index = gtk->index;
        keys.push_back(g);
      }
    }
  }
  return r;
}

class CaptureReplay : public ::testing::TestWithParam<Case> {};

TEST_P(CaptureReplay, HandshakeMicAndProtectedDataMatchTheCapture) {
  const Case& c = GetParam();
  std::string path = SharedPath(c.file);
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "capture not present: " << path;
  std::vector<worldtest::CapturedFrame> frames;
  ASSERT_TRUE(worldtest::ReadFrames(path, &frames));
  Replay r = RunCapture(c, frames);
  ASSERT_GT(r.msg2_seen, 0);
  EXPECT_EQ(r.msg2_verified, r.msg2_seen) << "every captured message 2 carries the MIC of our PTK";
  int tshark = TsharkDecrypts(c);
  if (tshark >= 0) {
    EXPECT_EQ(r.decrypted, tshark) << "of " << r.protected_data << " protected data frames";
  } else {
    EXPECT_GE(r.decrypted, c.tool_decrypts);
  }
}

TEST_P(CaptureReplay, WrongPassphraseVerifiesNothing) {
  Case c = GetParam();
  std::string path = SharedPath(c.file);
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "capture not present: " << path;
  std::vector<worldtest::CapturedFrame> frames;
  ASSERT_TRUE(worldtest::ReadFrames(path, &frames));
  c.passphrase = "dictionarz";
  Replay r = RunCapture(c, frames);
  EXPECT_EQ(r.msg2_verified, 0);
  EXPECT_EQ(r.decrypted, 0);
}

INSTANTIATE_TEST_SUITE_P(RealCaptures, CaptureReplay,
                         ::testing::Values(Case{"wpa2-psk-linksys.cap", "linksys", "dictionary", crypto::Cipher::Ccmp, 25},
                                           Case{"wpa-psk-linksys.cap", "linksys", "dictionary", crypto::Cipher::Tkip, 53}),
                         [](const auto& info) { return info.param.cipher == crypto::Cipher::Ccmp ? "Wpa2Ccmp" : "WpaTkip"; });

}  // namespace
