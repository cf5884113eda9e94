// The world's supplicant and ciphers against handshakes and traffic captured on real networks.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>

#include "capture_keys.h"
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

// Runs the handshake keys over the capture (the supplicant over each captured message 1, its PTK
// checked against message 2's MIC) and decrypts the protected data with the keys they give.
Replay RunCapture(const Case& c, const std::vector<worldtest::CapturedFrame>& frames) {
  Replay r;
  worldtest::HandshakeKeys keys(c.ssid, c.passphrase, c.cipher);
  for (const auto& cf : frames) {
    auto v = FrameView::Parse(cf.frame);
    if (!v || !v->IsData()) continue;
    if (v->Protected()) ++r.protected_data;
    Bytes plain;
    keys.Feed(cf.frame, &plain);
    if (v->Protected() && !plain.empty()) ++r.decrypted;
  }
  EXPECT_TRUE(keys.pmk_matches());
  r.msg2_seen = keys.msg2_seen();
  r.msg2_verified = keys.msg2_verified();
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
