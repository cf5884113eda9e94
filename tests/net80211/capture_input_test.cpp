// Captures of real networks through the frame input, as the driver core's receive tasklet hands
// them over: in station mode as the handshake's station, with the keys of each handshake installed
// as software keys when it completes, the indicated data frames match what tshark decrypts (and the
// world's own ciphers, byte for byte); in network-monitor mode every frame goes up raw.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "capture_keys.h"
#include "data_fixture.h"
#include "kyr/kyr_ieee80211.h"
#include "pcap_frames.h"

using namespace n80test;

namespace {

std::string SharedPath(const char* file) {
  const char* env = std::getenv("KV_SHARED_DIR");
  return std::string(env != nullptr ? env : KV_SHARED_DIR) + "/captures/" + file;
}

bool HaveTshark() { return std::filesystem::exists(KV_TSHARK); }

std::vector<std::string> Tshark(const std::string& args) {
  std::vector<std::string> lines;
  FILE* p = popen((std::string(KV_TSHARK) + " " + args + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return lines;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) {
    std::string l(buf);
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    lines.push_back(l);
  }
  pclose(p);
  return lines;
}

std::string MacText(const sim::MacAddr& m) {
  char t[18];
  std::snprintf(t, sizeof t, "%02x:%02x:%02x:%02x:%02x:%02x", m.b[0], m.b[1], m.b[2], m.b[3], m.b[4], m.b[5]);
  return t;
}

bool IsGroupText(const std::string& mac) { return mac.size() >= 2 && (std::stoi(mac.substr(0, 2), nullptr, 16) & 1); }

struct Case {
  const char* file;
  const char* ssid;
  const char* passphrase;
  sim::crypto::Cipher cipher;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.file; }

// Data frames tshark decrypts or finds in the clear, From DS, of the BSS to the station or a group
// and not the station's own group frames, less retries of a sequence already seen.
int TsharkDataFrames(const Case& c, const std::string& aa, const std::string& spa) {
  const std::string args = "-r '" + SharedPath(c.file) +
                           "' -o wlan.enable_decryption:TRUE -o 'uat:80211_keys:\"wpa-pwd\",\"" + c.passphrase +
                           ":" + c.ssid +
                           "\"' -Y 'wlan.fc.type==2 && wlan.fc.ds==2 && llc' -T fields -E separator=, "
                           "-e wlan.bssid -e wlan.da -e wlan.sa -e wlan.fc.retry -e wlan.seq -e wlan.qos.tid";
  std::map<int, int> last;
  int n = 0;
  for (const std::string& line : Tshark(args)) {
    std::vector<std::string> f;
    std::stringstream ss(line);
    for (std::string x; std::getline(ss, x, ',');) f.push_back(x);
    if (f.size() < 5 || f[0] != aa || f[2] == spa || (f[1] != spa && !IsGroupText(f[1]))) continue;
    const bool retry = f[3] == "1" || f[3] == "True";
    const int seq = std::stoi(f[4]);
    const int tid = f.size() > 5 && !f[5].empty() ? std::stoi(f[5]) : 16;
    auto it = last.find(tid);
    const bool dup = retry && it != last.end() && it->second == seq;
    last[tid] = seq;
    if (!dup) n++;
  }
  return n;
}

// The frame as the operating system gets it: no QoS field, no Protected bit.
sim::Bytes Plain(sim::Bytes f) {
  f[1] &= (UCHAR)~0x40;
  if ((f[0] & 0x8C) == 0x88) {
    const size_t q = (f[1] & 3) == 3 ? 30 : 24;
    f.erase(f.begin() + (long)q, f.begin() + (long)q + 2);
    f[0] &= (UCHAR)~0x80;
  }
  return f;
}

class CaptureInput : public ::testing::TestWithParam<Case> {
 protected:
  // Installs a handshake's key as a software key, as the operating system does through its key OIDs.
  void Install(ieee80211_vap* vap, ieee80211_node* bss, const worldtest::HandshakeKey& hk) {
    const bool tkip = hk.key.cipher == sim::crypto::Cipher::Tkip;
    ieee80211_key* k = hk.pairwise ? &bss->ni_ucastkey : &vap->iv_nw_keys[hk.key.index & 3];
    const UCHAR flags = IEEE80211_KEY_RECV | (hk.pairwise ? IEEE80211_KEY_XMIT : IEEE80211_KEY_GROUP);
    r.Passive([&] {
      ASSERT_NE(ieee80211_crypto_key_alloc(vap, tkip ? IEEE80211_CIPHER_TKIP : IEEE80211_CIPHER_AES_CCM, flags, k), 0);
      const auto& m = hk.key.material;
      std::memcpy(k->wk_key, m.data(), 16);
      if (tkip) {
        std::memcpy(k->wk_key + IEEE80211_KEY_TXMIC_OFFSET, m.data() + 24, 8);  // station to AP
        std::memcpy(k->wk_key + IEEE80211_KEY_RXMIC_OFFSET, m.data() + 16, 8);  // AP to station
      }
      k->wk_keylen = 16;
      std::memset(k->wk_keyrsc, 0, sizeof(k->wk_keyrsc));
      ASSERT_NE(ieee80211_crypto_key_set(vap, k, hk.pairwise ? bss->ni_macaddr : nullptr, hk.pairwise ? bss : nullptr), 0);
    });
  }
  // One frame as the driver core's tasklet hands it over.
  void Deliver(ieee80211_ic* ic, const sim::Bytes& f) {
    if (f.size() < 16) return;
    r.machine().RunAsDpc("rx", [&] { fake::TaskletInput(ic, fake::RxFrame(std::vector<UCHAR>(f.begin(), f.end()))); });
  }

  Radio r;
};

TEST_P(CaptureInput, StationIndicatesWhatTheNetworkSentIt) {
  const Case& c = GetParam();
  const std::string path = SharedPath(c.file);
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "capture not present: " << path;
  if (!HaveTshark()) GTEST_SKIP() << "tshark not installed";
  std::vector<worldtest::CapturedFrame> frames;
  ASSERT_TRUE(worldtest::ReadFrames(path, &frames));

  // The station of the capture: the first handshake that completes.
  worldtest::HandshakeKeys probe(c.ssid, c.passphrase, c.cipher);
  sim::MacAddr aa, spa;
  bool found = false;
  for (const auto& cf : frames) {
    for (const auto& k : probe.Feed(cf.frame)) {
      if (k.pairwise && !found) {
        aa = k.aa;
        spa = k.spa;
        found = true;
      }
    }
  }
  ASSERT_TRUE(found) << "no handshake completes";

  // Our radio is that station, associated to that access point, with software ciphers.
  ASSERT_EQ(r.Attach(), STATUS_SUCCESS);
  ieee80211_ic* ic = r.ic();
  ieee80211_vap* vap = r.vap();
  ic->ic_caps = 0;
  vap->iv_caps = 0;
  std::memcpy(ic->ic_myaddr, spa.b.data(), 6);
  ieee80211_node* bss = vap->iv_bss;
  std::memcpy(bss->ni_macaddr, aa.b.data(), 6);
  std::memcpy(bss->ni_bssid, aa.b.data(), 6);
  bss->ni_associd = 1;
  vap->iv_state = IEEE80211_STATE_RUN;
  ic->ic_packet_filter = NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_BROADCAST | NDIS_PACKET_TYPE_ALL_MULTICAST;

  // The world's view of the same frames, with the same keys at the same times.
  worldtest::HandshakeKeys keys(c.ssid, c.passphrase, c.cipher);
  std::vector<sim::Bytes> expected;
  std::map<int, int> lastSeq;
  int undecryptable = 0;
  for (const auto& cf : frames) {
    Deliver(ic, cf.frame);
    sim::Bytes plain;
    auto v = sim::FrameView::Parse(cf.frame);
    const auto added = keys.Feed(cf.frame, &plain);
    if (v && v->IsData() && v->FromDs() && !v->ToDs() && v->a2 == aa && cf.frame.size() >= 24) {
      const bool group = v->a1.b[0] & 1;
      const int tid = (cf.frame[0] & 0x8C) == 0x88 ? (cf.frame[24] & 0x0F) : 16;
      const int seq = sim::Le16(&cf.frame[22]);
      auto it = lastSeq.find(tid);
      const bool dup = (cf.frame[1] & 0x08) && it != lastSeq.end() && it->second == seq;
      lastSeq[tid] = seq;
      const bool echo = group && v->a3 == spa;
      if (!dup && !echo && (group || v->a1 == spa)) {
        if (v->Protected() && plain.empty()) {
          undecryptable++;
        } else {
          const sim::Bytes f = v->Protected() ? plain : cf.frame;
          const size_t hdr = (f[0] & 0x8C) == 0x88 ? 26 : 24;
          if (f.size() >= hdr + 8 && f[hdr] == 0xAA && f[hdr + 1] == 0xAA && f[hdr + 2] == 0x03)
            expected.push_back(Plain(f));
        }
      }
    }
    for (const auto& k : added)
      if (k.spa == spa) Install(vap, bss, k);
  }

  std::vector<sim::Bytes> got;
  for (const auto& in : fake::data().indications)
    if (!in.raw && (in.bytes[0] & 0x0C) == 0x08) got.emplace_back(in.bytes.begin(), in.bytes.end());
  EXPECT_EQ((int)got.size(), TsharkDataFrames(c, MacText(aa), MacText(spa)));
  EXPECT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size() && i < expected.size(); i++) ASSERT_EQ(got[i], expected[i]) << "frame " << i;
  const ULONGLONG failures = vap->iv_mac_stats[0].ms_decrypt_failure + vap->iv_mac_stats[1].ms_decrypt_failure;
  EXPECT_EQ((int)failures, undecryptable) << "undecryptable frames count as decrypt failures";
  EXPECT_EQ(fake::data().rx_out, 0);
  // The default keys go as the station deletes them at disconnect.
  r.Passive([&] {
    for (auto& k : vap->iv_nw_keys)
      if (k.wk_installed) ieee80211_crypto_key_delete(vap, &k, nullptr);
  });
}

INSTANTIATE_TEST_SUITE_P(
    RealCaptures, CaptureInput,
    ::testing::Values(Case{"wpa2-psk-linksys.cap", "linksys", "dictionary", sim::crypto::Cipher::Ccmp},
                      Case{"wpa-psk-linksys.cap", "linksys", "dictionary", sim::crypto::Cipher::Tkip},
                      Case{"wpa.cap", "test", "biscotte", sim::crypto::Cipher::Tkip},
                      Case{"zn2i.pcap", "dlink", "12345678", sim::crypto::Cipher::Ccmp}),
    [](const ::testing::TestParamInfo<Case>& i) {
      std::string n = i.param.file;
      for (char& ch : n)
        if (!std::isalnum((unsigned char)ch)) ch = '_';
      return n;
    });

// Every frame of every capture goes up raw in network-monitor mode, byte for byte; the driver core
// delivers nothing shorter than 14 bytes there.
TEST(CaptureMonitor, EveryFrameOfEveryCaptureGoesUpRaw) {
  const std::string dir = SharedPath("");
  if (!std::filesystem::exists(dir)) GTEST_SKIP() << "captures not present: " << dir;
  if (!HaveTshark()) GTEST_SKIP() << "tshark not installed";
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string file = entry.path().filename().string();
    if (file.find(".cap") == std::string::npos && file.find(".pcap") == std::string::npos) continue;
    SCOPED_TRACE(file);
    std::vector<worldtest::CapturedFrame> frames;
    int unreadable = 0;  // records without an 802.11 frame: nothing a chip would deliver
    if (!worldtest::ReadFrames(entry.path().string(), &frames, &unreadable)) continue;
    files++;
    Radio r;
    ASSERT_EQ(r.Attach(), STATUS_SUCCESS);
    r.ic()->ic_opmode = IEEE80211_OPMODE_MONITOR;
    r.vap()->iv_state = IEEE80211_STATE_RUN;
    int runts = 0;
    std::vector<sim::Bytes> sent;
    for (const auto& cf : frames) {
      if (cf.frame.size() < 14) {
        runts++;
        continue;
      }
      sent.push_back(cf.frame);
      r.machine().RunAsDpc("rx", [&] {
        ieee80211_input_monitor(r.ic(), fake::RxFrame(std::vector<UCHAR>(cf.frame.begin(), cf.frame.end())), 7);
      });
    }
    const auto listed = Tshark("-r '" + entry.path().string() + "' -T fields -e frame.number");
    ASSERT_EQ(fake::data().indications.size() + (size_t)runts + (size_t)unreadable, listed.size());
    for (size_t i = 0; i < sent.size(); i++) {
      const auto& in = fake::data().indications[i];
      EXPECT_TRUE(in.raw);
      EXPECT_EQ(in.tstamp, 7u);
      ASSERT_EQ(sim::Bytes(in.bytes.begin(), in.bytes.end()), sent[i]) << "frame " << i;
    }
    EXPECT_EQ(fake::data().rx_out, 0);
  }
  EXPECT_GT(files, 0);
}

// The same frames through station-mode input: whatever they hold, nothing is read past a frame and
// every buffer comes back.
TEST(CaptureSurvival, EveryCaptureThroughStationInput) {
  const std::string dir = SharedPath("");
  if (!std::filesystem::exists(dir)) GTEST_SKIP() << "captures not present: " << dir;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::vector<worldtest::CapturedFrame> frames;
    if (!worldtest::ReadFrames(entry.path().string(), &frames)) continue;
    SCOPED_TRACE(entry.path().filename().string());
    Radio r;
    ASSERT_EQ(r.Attach(), STATUS_SUCCESS);
    r.vap()->iv_state = IEEE80211_STATE_RUN;
    r.ic()->ic_packet_filter = 0xFFFFFFFF;
    for (const auto& cf : frames) {
      if (cf.frame.size() < 16) continue;
      r.machine().RunAsDpc("rx", [&] {
        ieee80211_input_bss(r.ic(), fake::RxFrame(std::vector<UCHAR>(cf.frame.begin(), cf.frame.end())));
      });
    }
    EXPECT_EQ(fake::data().rx_out, 0);
    EXPECT_EQ(fake::data().split_out, 0);
  }
}

}  // namespace
