// Capture files: what the tap writes reads back with libpcap, and tshark finds nothing malformed.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "pcap_frames.h"
#include "world/capture.h"
#include "world/net.h"
#include "world_fixture.h"

namespace {

using namespace worldtest;

// Output lines of a tshark run over a file, or -1 when tshark is not installed.
int TsharkLines(const std::string& file, const std::string& args) {
  if (!std::filesystem::exists(KV_TSHARK)) return -1;
  std::string cmd = std::string(KV_TSHARK) + " -r '" + file + "' " + args + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  int lines = 0;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) ++lines;
  return pclose(p) == 0 ? lines : -1;
}

TEST(Radiotap, HeaderLayout) {
  Bytes h = Capture::RadiotapHeader(0x0102030405060708ull, 108, 6, -40, -95, false);
  ASSERT_EQ(h.size(), 24u);
  EXPECT_EQ(Le16(&h[2]), 24);
  EXPECT_EQ(Le32(&h[4]), 0x6fu);  // TSFT, flags, rate, channel, signal, noise
  EXPECT_EQ(Le64(&h[8]), 0x0102030405060708ull);
  EXPECT_EQ(h[17], 108);
  EXPECT_EQ(Le16(&h[18]), 2437);
  EXPECT_EQ(Le16(&h[20]), 0x00c0);  // 2 GHz, OFDM
  EXPECT_EQ(static_cast<std::int8_t>(h[22]), -40);
  Bytes b = Capture::RadiotapHeader(0, 22, 36, -60, -95, true);
  EXPECT_EQ(Le16(&b[18]), 5180);
  EXPECT_EQ(Le16(&b[20]), 0x0120);  // 5 GHz, CCK flag follows the rate
  EXPECT_EQ(b[16], 0x02);           // short preamble
}

TEST_F(WorldFixture, CaptureOfAHandshakeAndTrafficReadsBack) {
  // Names of this process's own: other builds may run this test at the same time.
  const std::string stem = ::testing::TempDir() + "world-capture-" + std::to_string(getpid());
  const std::string path = stem + ".pcap", sta_path = stem + "-sta.pcap";
  struct Remove {
    std::string a, b;
    ~Remove() {
      if (::testing::Test::HasFailure()) return;  // kept for a look
      std::remove(a.c_str());
      std::remove(b.c_str());
    }
  } remove_files{path, sta_path};
  Security_ s{"wpa2", Security::Wpa2, false, crypto::Cipher::Ccmp};
  AccessPoint ap(medium, MakeAp(s));
  AccessPoint other(medium, [] {
    ApConfig c;
    c.ssid = "elsewhere";
    c.channel = 36;
    c.bssid.b[5] = 0x77;
    return c;
  }());
  auto sta = NewStation(kSta1);
  medium.SetPathLoss(sta->radio(), ap.radio(), 58);
  auto cap = Capture::OpenMedium(path, medium);
  auto sta_cap = Capture::OpenRadio(sta_path, sta->radio());
  ASSERT_TRUE(cap && sta_cap);
  ASSERT_TRUE(Join(*sta, ap, MakeCreds(s)));
  sta->SendData(ap.config().bssid, wifi::kEtherIpv4, net::IcmpEcho(sta->config().ip, ap.config().ip, 1, 1, Bytes(56, 0)));
  machine.RunFor(300 * plat::kMs);
  const auto written = cap->frames(), sta_written = sta_cap->frames();
  cap->Close();
  sta_cap->Close();

  std::vector<CapturedFrame> all, heard;
  ASSERT_TRUE(ReadFrames(path, &all));
  ASSERT_TRUE(ReadFrames(sta_path, &heard));
  EXPECT_EQ(all.size(), written);
  EXPECT_EQ(heard.size(), sta_written);
  EXPECT_GT(all.size(), heard.size()) << "the station does not hear the 5 GHz AP nor its own frames";
  int acks = 0;
  for (const auto& f : all) acks += f.frame.size() == 10 && f.frame[0] == 0xd4;
  EXPECT_GT(acks, 4);

  const int malformed = TsharkLines(path, "-Y '_ws.malformed || _ws.expert.severity == \"error\"'");
  if (malformed < 0) GTEST_SKIP() << "tshark not installed";
  EXPECT_EQ(malformed, 0);
  EXPECT_EQ(TsharkLines(sta_path, "-Y _ws.malformed"), 0);
  EXPECT_EQ(TsharkLines(path, ""), static_cast<int>(written));
  EXPECT_EQ(TsharkLines(path, "-Y eapol"), 4);
  EXPECT_GT(TsharkLines(path, "-Y 'wlan.fc.type_subtype == 8 && wlan.ssid == \"net-wpa2\" && wlan.rsn.version == 1'"), 0);
  EXPECT_GT(TsharkLines(path, "-Y 'radiotap.channel.freq == 5180 && wlan.ssid == \"elsewhere\"'"), 0);
  // Frames the station heard carry the signal of its link to the AP.
  EXPECT_GT(TsharkLines(sta_path, "-Y 'radiotap.dbm_antsignal == -43 && wlan.fc.type_subtype == 8'"), 0);
  // With the passphrase, tshark decrypts the protected data the world sent.
  EXPECT_GT(TsharkLines(path, "-o wlan.enable_decryption:TRUE -o 'uat:80211_keys:\"wpa-pwd\",\"correct horse battery:net-wpa2\"' -Y 'icmp.type == 0'"), 0);
}

}  // namespace
