// The medium's capture of a whole connection (scan, join, handshake, ARP, ping, UDP both ways,
// disconnect) on each chip and each security, read by tshark with the network's passphrase or
// key: nothing malformed, every protected data frame decrypts, and the run's traffic is all
// there by protocol, as many as the service sent and received.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "e2e.h"
#include "tshark.h"
#include "wlan_service.h"
#include "world/capture.h"

namespace {

constexpr const char* kWorld = e2e::kSecuredWorld;

enum class Sec { Open, Wep, Wpa, Wpa2 };

struct Case {
  const char* name;
  const char* ssid;
  Sec sec;
  const char* wep_hex;  // the WEP key, as tshark takes it
  bool shared_key;
};

const Case kCases[] = {
    {"Open", "open", Sec::Open, "", false},
    {"Wep40Open", "wep40", Sec::Wep, "0102030405", false},
    {"Wep40Shared", "wep40", Sec::Wep, "0102030405", true},
    {"Wep104Open", "wep104", Sec::Wep, "0102030405060708090a0b0c0d", false},
    {"Wep104Shared", "wep104", Sec::Wep, "0102030405060708090a0b0c0d", true},
    {"WpaPskTkip", "wpa", Sec::Wpa, "", false},
    {"Wpa2PskCcmp", "wpa2", Sec::Wpa2, "", false},
};
constexpr const char* kPassphrase = "correct horse battery";

std::vector<UCHAR> HexBytes(const std::string& hex) {
  std::vector<UCHAR> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<UCHAR>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// The fields asked of tshark, in this order.
enum Field { kNumber, kTypeSubtype, kProtected, kTa, kDa, kSeq, kProtocols, kIcmpType, kKeyInfo, kAuthSeq, kTags,
             kMalformed, kSeverity, kExpertMessage };
const std::vector<std::string> kFields = {
    "frame.number", "wlan.fc.type_subtype", "wlan.fc.protected", "wlan.ta", "wlan.da", "wlan.seq",
    "frame.protocols", "icmp.type", "wlan_rsna_eapol.keydes.key_info", "wlan.fixed.auth_seq", "wlan.tag.number",
    "_ws.malformed", "_ws.expert.severity", "_ws.expert.message"};

constexpr unsigned long kSeverityError = 0x00800000;  // tshark's PI_ERROR

unsigned long Number(const std::string& s) { return s.empty() ? 0 : std::stoul(s.substr(0, s.find(',')), nullptr, 0); }
bool Has(const std::string& protocols, const char* p) { return (protocols + ":").find(std::string(":") + p + ":") != std::string::npos; }

// What the capture shows, counted once per transmission (a retry of a frame already counted,
// same transmitter and sequence number, is left out).
struct Seen {
  std::vector<std::string> errors;          // frames tshark finds malformed or in error
  std::vector<std::string> undecrypted;     // protected data frames that do not dissect as LLC
  std::vector<std::string> clear_on_secured;  // IP or ARP in the clear on a secured network
  int data = 0, protected_data = 0;
  int echo_requests = 0, echo_replies = 0;  // station to AP, AP to station
  int udp_up = 0, udp_down = 0;
  int eapol_pairwise_from_ap = 0, eapol_pairwise_from_sta = 0, eapol_group_from_ap = 0, eapol_group_from_sta = 0;
  bool challenge_response_decrypted = false;  // shared key: the third authentication frame shows its challenge
};

Seen Count(const std::vector<tshark::Row>& rows, const std::string& sta, const std::string& ap, bool secured) {
  Seen s;
  std::set<std::pair<std::string, std::string>> counted;
  for (const tshark::Row& r : rows) {
    const std::string where = "frame " + r[kNumber];
    if (!r[kMalformed].empty()) s.errors.push_back(where + ": " + r[kExpertMessage]);
    for (std::size_t at = 0; at < r[kSeverity].size();) {
      const std::size_t comma = std::min(r[kSeverity].find(',', at), r[kSeverity].size());
      if (Number(r[kSeverity].substr(at, comma - at)) >= kSeverityError) {
        s.errors.push_back(where + ": " + r[kExpertMessage]);
        break;
      }
      at = comma + 1;
    }
    const unsigned long type_subtype = Number(r[kTypeSubtype]);
    const bool prot = r[kProtected] == "1" || r[kProtected] == "True";
    if (type_subtype == 0x0b && r[kAuthSeq] == "0x0003" && prot &&
        ("," + r[kTags] + ",").find(",16,") != std::string::npos)
      s.challenge_response_decrypted = true;
    // Data frames with a body (not null functions), each transmission once.
    if ((type_subtype & 0xf0) != 0x20 || (type_subtype & 0x04) != 0) continue;
    if (!counted.insert({r[kTa], r[kSeq]}).second) continue;
    const std::string& p = r[kProtocols];
    ++s.data;
    if (prot) ++s.protected_data;
    if (prot && !Has(p, "llc")) s.undecrypted.push_back(where);
    if (!prot && secured && (Has(p, "ip") || Has(p, "arp"))) s.clear_on_secured.push_back(where + " " + p);
    const bool up = r[kTa] == sta, down = r[kTa] == ap && r[kDa] == sta;
    if (Has(p, "icmp")) {
      if (up && Number(r[kIcmpType]) == 8) ++s.echo_requests;
      if (down && r[kIcmpType].substr(0, r[kIcmpType].find(',')) == "0") ++s.echo_replies;
    }
    if (Has(p, "udp")) {
      if (up) ++s.udp_up;
      if (down) ++s.udp_down;
    }
    if (Has(p, "eapol") && !r[kKeyInfo].empty()) {
      const bool pairwise = (Number(r[kKeyInfo]) & 0x0008) != 0;
      if (r[kTa] == ap) ++(pairwise ? s.eapol_pairwise_from_ap : s.eapol_group_from_ap);
      if (up) ++(pairwise ? s.eapol_pairwise_from_sta : s.eapol_group_from_sta);
    }
  }
  return s;
}

using Param = std::tuple<std::uint16_t, Case>;

class PcapDecrypt : public ::testing::TestWithParam<Param> {};

TEST_P(PcapDecrypt, TsharkDecryptsEveryDataFrameOfTheRunAndFindsNothingMalformed) {
  KV_REQUIRE_TSHARK();
  const auto& [chip, c] = GetParam();
  const std::string path = ::testing::TempDir() + "pcap_decrypt_" + kvhost::ChipName(chip) + "_" + c.name + "_" +
                           std::to_string(getpid()) + ".pcap";
  kvhost::Testbed bed(e2e::Options(chip, kWorld));
  auto capture = sim::Capture::OpenMedium(path, bed.medium());
  ASSERT_TRUE(capture) << path;
  ASSERT_EQ(bed.BringUp(), NDIS_STATUS_SUCCESS);

  kvhost::WlanService svc(bed);
  const bool rsn = c.sec == Sec::Wpa || c.sec == Sec::Wpa2;
  std::string error;
  auto profile = kvhost::ProfileFor(svc.Scan(), c.ssid, rsn ? kPassphrase : "", HexBytes(c.wep_hex), c.shared_key, &error);
  ASSERT_TRUE(profile) << error;
  const kvhost::ConnectResult joined = svc.Connect(*profile);
  ASSERT_TRUE(joined.connected) << joined.error;
  EXPECT_TRUE(svc.Arp());
  const kvhost::PingResult ping = svc.Ping(5);
  const kvhost::UdpResult udp = svc.Udp(300 * plat::kMs, 1000, 8.0);
  EXPECT_EQ(ping.received, ping.sent);
  EXPECT_EQ(udp.received, udp.sent);
  EXPECT_EQ(svc.Disconnect(), NDIS_STATUS_SUCCESS);
  const std::string sta = svc.own_address().ToString();
  e2e::TearDownClean(bed);
  capture->Close();

  std::vector<std::string> options =
      rsn ? tshark::DecryptOptions("wpa-pwd", std::string(kPassphrase) + ":" + c.ssid)
          : c.sec == Sec::Wep ? tshark::DecryptOptions("wep", c.wep_hex) : std::vector<std::string>{};
  // The echo service's port as plain data: no heuristic dissector guesses at the payload.
  options.insert(options.end(), {"-d", "udp.port==9,data"});
  auto rows = tshark::Fields(path, options, kFields, &error);
  ASSERT_TRUE(rows) << error;
  const Seen s = Count(*rows, sta, joined.bssid, c.sec != Sec::Open);

  EXPECT_TRUE(s.errors.empty()) << ::testing::PrintToString(s.errors);
  EXPECT_TRUE(s.undecrypted.empty()) << "of " << s.protected_data << ": " << ::testing::PrintToString(s.undecrypted);
  EXPECT_TRUE(s.clear_on_secured.empty()) << ::testing::PrintToString(s.clear_on_secured);
  EXPECT_EQ(s.protected_data == 0, c.sec == Sec::Open) << s.protected_data << " protected of " << s.data;
  EXPECT_EQ(s.echo_requests, ping.sent);
  EXPECT_EQ(s.echo_replies, ping.received);
  EXPECT_EQ(s.udp_up, static_cast<int>(udp.sent));
  EXPECT_EQ(s.udp_down, static_cast<int>(udp.received));
  if (rsn) {
    // The four-way handshake both ways; WPA hands the group key over in a handshake of its own.
    EXPECT_GE(s.eapol_pairwise_from_ap, 2);
    EXPECT_GE(s.eapol_pairwise_from_sta, 2);
    EXPECT_EQ(s.eapol_group_from_ap > 0 && s.eapol_group_from_sta > 0, c.sec == Sec::Wpa)
        << s.eapol_group_from_ap << " group messages from the AP, " << s.eapol_group_from_sta << " from the station";
  } else {
    EXPECT_EQ(s.eapol_pairwise_from_ap + s.eapol_group_from_ap, 0);
  }
  EXPECT_EQ(s.challenge_response_decrypted, c.shared_key);
  if (!HasFailure()) std::filesystem::remove(path);
  else std::fprintf(stderr, "capture kept: %s\n", path.c_str());
}

std::string Name(const ::testing::TestParamInfo<Param>& i) {
  return kvhost::ChipName(std::get<0>(i.param)) + "_" + std::get<1>(i.param).name;
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(Chips, PcapDecrypt,
                         ::testing::Combine(::testing::ValuesIn(kvhost::kChips), ::testing::ValuesIn(kCases)), Name);

}  // namespace
