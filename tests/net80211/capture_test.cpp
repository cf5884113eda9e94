// Frames of real captures through management input and node set-up, checked against tshark's
// decoding of the same frames; every management frame of every capture, cut at every length.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "../world/pcap_frames.h"
#include "mgmt_fixture.h"

using namespace n80test;

namespace {

// The shared folder beside the source tree, or where KV_SHARED_DIR in the environment points.
const std::string kDir = std::string(std::getenv("KV_SHARED_DIR") ? std::getenv("KV_SHARED_DIR") : KV_SHARED_DIR) + "/captures/";

// 2.4 GHz 1-14 in 11b, 11g and HT20; 5 GHz 36-165 in 11a and HT20.
std::vector<ChanDef> CaptureChannels() {
  std::vector<ChanDef> v;
  for (int n = 1; n <= 14; ++n) {
    const USHORT f = static_cast<USHORT>(n == 14 ? 2484 : 2407 + 5 * n);
    for (ULONG flags : {ULONG{IEEE80211_CHAN_B}, ULONG{IEEE80211_CHAN_G}, ULONG{IEEE80211_CHAN_11NG_HT20}})
      v.push_back({f, flags, static_cast<UCHAR>(n)});
  }
  for (int n : {36, 40, 44, 48, 52, 56, 60, 64, 100, 104, 108, 112, 116, 120, 124, 128, 132, 136, 140, 149, 153, 157,
                161, 165}) {
    const USHORT f = static_cast<USHORT>(5000 + 5 * n);
    for (ULONG flags : {ULONG{IEEE80211_CHAN_A}, ULONG{IEEE80211_CHAN_11NA_HT20}}) v.push_back({f, flags, static_cast<UCHAR>(n)});
  }
  return v;
}

// tshark's fields of the frames of a capture, by frame number (from 1).
std::map<int, std::vector<std::string>> Tshark(const std::string& file, const std::string& filter,
                                               const std::vector<std::string>& fields) {
  std::map<int, std::vector<std::string>> rows;
  if (!std::filesystem::exists(KV_TSHARK)) return rows;
  std::string cmd = std::string(KV_TSHARK) + " -r '" + file + "' -Y '" + filter + "' -T fields -E separator='|' -e frame.number";
  for (const auto& f : fields) cmd += " -e " + f;
  cmd += " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return rows;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, p)) {
    std::string line(buf);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    std::vector<std::string> cols;
    std::stringstream ss(line);
    std::string c;
    while (std::getline(ss, c, '|')) cols.push_back(c);
    while (cols.size() < fields.size() + 1) cols.emplace_back();
    const int n = std::stoi(cols[0]);
    rows[n] = std::vector<std::string>(cols.begin() + 1, cols.end());
  }
  pclose(p);
  return rows;
}

std::string First(const std::string& list) { return list.substr(0, list.find(',')); }
long Num(const std::string& s) { return std::stol(First(s), nullptr, 0); }
std::string Hex(const UCHAR* p, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

struct CaptureCase {
  const char* file;
  int beacons;  // beacons and probe responses of the network followed
};
void PrintTo(const CaptureCase& c, std::ostream* os) { *os << c.file; }

class RealCapture : public MgmtTest, public ::testing::WithParamInterface<CaptureCase> {
 protected:
  std::vector<ChanDef> Channels() override { return CaptureChannels(); }
};

TEST_P(RealCapture, BeaconsThroughInputAndNodeSetupMatchTshark) {
  const std::string path = kDir + GetParam().file;
  std::vector<worldtest::CapturedFrame> frames;
  if (!std::filesystem::exists(path) || !worldtest::ReadFrames(path, &frames)) GTEST_SKIP() << "no capture " << path;
  const auto rows = Tshark(path, "wlan.fc.type_subtype == 8 || wlan.fc.type_subtype == 5",
                           {"wlan.sa", "wlan.ssid", "wlan.ds.current_channel", "wlan.supported_rates", "wlan.erp_info",
                            "wlan.tim.dtim_count", "wlan.tim.dtim_period", "wlan.ht.ampduparam.maxlength",
                            "wlan.ht.ampduparam.mpdudensity", "wlan.wfa.ie.wme.qos_info", "wlan.extended_supported_rates"});
  if (rows.empty()) GTEST_SKIP() << "tshark not installed";
  ic->ic_bcn_chan_check = 1;
  vap->iv_ht_dup_ie = 1;
  const std::string bss = rows.begin()->second[0];
  ieee80211_node* ap = nullptr;
  // The ERP byte counts only for a network of the ERP PHY type (an 11b rate set or an HT network
  // carries none that we follow).
  bool erp_phy = false;
  auto erp_of = [&](const std::string& field) { return erp_phy && !field.empty() ? Num(field) : 0; };
  int followed = 0;
  for (const auto& [number, f] : rows) {
    SCOPED_TRACE(testing::Message() << GetParam().file << " frame " << number);
    if (f[0] != bss) continue;
    ++followed;
    const Bytes& frame = frames[static_cast<size_t>(number - 1)].frame;
    const int chan = static_cast<int>(Num(f[2]));
    if (ap == nullptr) {
      // The first frame of the network: its scan entry, the join, as associated.
      const ULONG flags = chan > 14 ? IEEE80211_CHAN_A : IEEE80211_CHAN_G;
      TuneTo(chan, flags);
      Rx(frame);
      STA_BSS_ENTRY* se = fake::BssEntryOf(r.sta(), frame.data() + 10);
      ASSERT_NE(se, nullptr);
      erp_phy = se->PhyType == HW11_PHY_TYPE_ERP;
      NTSTATUS st;
      P([&] { st = ieee80211_sta_join(vap, se); });
      ASSERT_EQ(st, STATUS_SUCCESS);
      ap = vap->iv_bss;
      EXPECT_EQ(Hex(ap->ni_essid, ap->ni_esslen), f[1]);
      EXPECT_EQ(ap->ni_chan->chan_ieee, chan);
      // Our rates for the channel's mode that the network lists, in our order.
      std::set<int> theirs;
      std::stringstream rs(f[3] + "," + f[10]);
      std::string one;
      while (std::getline(rs, one, ','))
        if (!one.empty()) theirs.insert(static_cast<int>(std::stol(one, nullptr, 0) & 0x7F));
      const ieee80211_rateset& ours = ic->ic_sup_rates[ieee80211_chan2mode(ap->ni_chan)];
      std::vector<int> want, got;
      for (int i = 0; i < ours.rs_nrates; ++i)
        if (theirs.count(ours.rs_rates[i] & 0x7F)) want.push_back(ours.rs_rates[i] & 0x7F);
      for (int i = 0; i < ap->ni_rates.rs_nrates; ++i) got.push_back(ap->ni_rates.rs_rates[i] & 0x7F);
      EXPECT_EQ(got, want);
      EXPECT_EQ(ap->ni_erp, erp_of(f[4]));
      EXPECT_EQ((ap->ni_elem_flags & IEEE80211_NODE_ELEM_WME) != 0, !f[9].empty());
      if (!f[7].empty() && (ap->ni_chan->chan_flags & IEEE80211_CHAN_HT20)) {
        EXPECT_TRUE(ap->ni_flags & IEEE80211_NODE_HT);
        EXPECT_EQ(ap->ni_maxampdu, 1u << (13 + Num(f[7])));
        EXPECT_EQ(ap->ni_mpdudensity, Num(f[8]));
      }
      ap->ni_associd = 1;
      if (!f[9].empty()) ap->ni_flags |= IEEE80211_NODE_QOS;
      ic->ic_wme.wme_param_count = IEEE80211_WME_COUNT_NONE;
      vap->iv_state = IEEE80211_STATE_RUN;
    }
    ap->ni_erp = 0xEE;  // each beacon's ERP byte reaches the radio's flags
    Rx(frame);
    {
      const long erp = erp_of(f[4]);
      EXPECT_EQ((ic->ic_flags & IEEE80211_F_USEPROT) != 0, (erp & 2) != 0);
      EXPECT_EQ((ic->ic_flags & IEEE80211_F_USEBARKER) != 0, (erp & 4) != 0);
    }
    if (!f[6].empty()) {
      EXPECT_EQ(ap->ni_dtim_period, Num(f[6]));
      EXPECT_EQ(ap->ni_dtim_count, Num(f[5]));
    }
    if (!f[9].empty()) {
      EXPECT_EQ((ap->ni_flags & IEEE80211_NODE_UAPSD) != 0, (Num(f[9]) & 0x80) != 0);
    }
  }
  EXPECT_EQ(followed, GetParam().beacons);
}

INSTANTIATE_TEST_SUITE_P(Captures, RealCapture,
                         ::testing::Values(CaptureCase{"wpa2-psk-linksys.cap", 91}, CaptureCase{"n-02.cap", 10},
                                           CaptureCase{"Chinese-SSID-Name.pcap", 1}, CaptureCase{"wps2.0.pcap", 1},
                                           CaptureCase{"wpa3-psk.pcap", 2}),
                         [](const auto& info) {
                           std::string n = info.param.file;
                           for (char& c : n)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

class CaptureActions : public MgmtTest {
 protected:
  std::vector<ChanDef> Channels() override { return CaptureChannels(); }
};

// n-02.cap: the block-ack request and the association response of an 802.11n network.
TEST_F(CaptureActions, BlockAckRequestAndAssociationResponseOfAnHtNetwork) {
  const std::string path = kDir + "n-02.cap";
  std::vector<worldtest::CapturedFrame> frames;
  if (!std::filesystem::exists(path) || !worldtest::ReadFrames(path, &frames)) GTEST_SKIP() << "no capture";
  const auto addba = Tshark(path, "wlan.fixed.category_code == 3 && wlan.fixed.action_code == 0",
                            {"wlan.da", "wlan.fixed.dialog_token", "wlan.fixed.baparams", "wlan.fixed.batimeout", "wlan.fixed.ssc"});
  const auto assoc = Tshark(path, "wlan.fc.type_subtype == 1", {"wlan.da", "wlan.fixed.aid", "wlan.ht.ampduparam.maxlength"});
  if (addba.empty() || assoc.empty()) GTEST_SKIP() << "tshark not installed";
  // We are the capture's station; its access point's first beacon makes the BSS node.
  const auto sta = sim::MacAddr::Parse(assoc.begin()->second[0]);
  ASSERT_TRUE(sta);
  std::memcpy(ic->ic_myaddr, sta->b.data(), 6);
  ic->ic_bcn_chan_check = 1;
  vap->iv_ht_dup_ie = 1;
  TuneTo(64, IEEE80211_CHAN_11NA_HT20);
  for (const auto& cf : frames) {
    const Bytes& f = cf.frame;
    if (f.size() >= 24 && f[0] == 0x80) {
      Rx(f);
      break;
    }
  }
  ASSERT_FALSE(fake::BssEntries(r.sta()).empty());
  P([&] { ieee80211_sta_join(vap, fake::BssEntries(r.sta())[0]); });
  ieee80211_node* ap = vap->iv_bss;
  ASSERT_TRUE(ap->ni_flags & IEEE80211_NODE_HT);
  vap->iv_state = IEEE80211_STATE_RUN;

  fake::world().on_assoc_response = [](ieee80211_node* ni, const UCHAR* ies, ULONG len) {
    EXPECT_EQ(ieee80211_process_asresp_elements(ni, ies, len), STATUS_SUCCESS);
  };
  const auto& [an, a] = *assoc.begin();
  Rx(frames[static_cast<size_t>(an - 1)].frame);
  ASSERT_EQ(fake::world().assoc_responses.size(), 1u);
  EXPECT_EQ(fake::world().assoc_responses[0].aid & 0x3FFF, Num(a[1]));
  EXPECT_EQ(ap->ni_maxampdu, 1u << (13 + Num(a[2])));

  // The station's block-ack request to its access point, received in the access point's place.
  const auto& [bn, b] = *addba.begin();
  const auto apaddr = sim::MacAddr::Parse(b[0]);
  ASSERT_TRUE(apaddr);
  std::memcpy(ic->ic_myaddr, apaddr->b.data(), 6);
  Rx(frames[static_cast<size_t>(bn - 1)].frame);
  ASSERT_EQ(fake::world().addba_requests.size(), 1u);
  const auto& req = fake::world().addba_requests[0];
  EXPECT_EQ(req.token, Num(b[1]));
  EXPECT_EQ(req.param, Num(b[2]));
  EXPECT_EQ(req.timeout, Num(b[3]));
  EXPECT_EQ(req.seq, Num(b[4]));
  // Accepted: our ADDBA response for the request's TID.
  ASSERT_FALSE(bridge().sent.empty());
  EXPECT_EQ(Bytes(LastSent().bytes.begin() + 24, LastSent().bytes.begin() + 26), (Bytes{3, 1}));
}

// Every management frame of every capture, whole and cut at every length, in station and IBSS
// op mode: nothing read past the frame (the sanitizers watch), nothing left referenced.
class CaptureCuts : public MgmtTest {
 protected:
  std::vector<ChanDef> Channels() override { return CaptureChannels(); }
};

TEST_F(CaptureCuts, EveryManagementFrameCutAtEveryLength) {
  if (!std::filesystem::exists(kDir)) GTEST_SKIP() << "no captures";
  std::vector<Bytes> mgmt;
  for (const auto& entry : std::filesystem::directory_iterator(kDir)) {
    const std::string ext = entry.path().extension();
    if (ext != ".cap" && ext != ".pcap") continue;
    std::vector<worldtest::CapturedFrame> frames;
    if (!worldtest::ReadFrames(entry.path(), &frames)) continue;
    for (auto& f : frames)
      if (f.frame.size() >= 24 && (f.frame[0] & 0x0C) == 0) mgmt.push_back(std::move(f.frame));
  }
  ASSERT_FALSE(mgmt.empty());
  // Our address as the frames' receiver and their BSS joined, so that every handler runs.
  for (ULONG opmode : {ULONG{IEEE80211_OPMODE_STATION}, ULONG{IEEE80211_OPMODE_IBSS}}) {
    SCOPED_TRACE(opmode);
    if (opmode == IEEE80211_OPMODE_IBSS) {
      P([&] { ieee80211_switch_opmode(ic, IEEE80211_OPMODE_IBSS); });
      TuneTo(6, IEEE80211_CHAN_G);
    }
    ic->ic_bcn_chan_check = 1;
    for (const Bytes& f : mgmt) {
      std::memcpy(ic->ic_myaddr, f.data() + 4, 6);
      if (!(f[4] & 1)) vap->iv_bss->ni_flags |= IEEE80211_NODE_HT | IEEE80211_NODE_QOS;
      std::memcpy(vap->iv_bss->ni_bssid, f.data() + 16, 6);
      vap->iv_bss->ni_associd = 0xC005;
      vap->iv_state = IEEE80211_STATE_RUN;
      for (size_t len = 24; len <= f.size(); ++len) Rx(Bytes(f.begin(), f.begin() + static_cast<long>(len)));
      r.machine().RunFor(plat::kMs);  // queued channel and turbo changes run
      ic->ic_flags_ext &= ~static_cast<ULONG>(IEEE80211_FEXT_CSA_PENDING);
    }
  }
  std::memcpy(ic->ic_myaddr, kOwnMac, 6);
}

}  // namespace
