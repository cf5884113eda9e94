// Capture link headers, and `kvsim replay --monitor` of real captures on each chip: every frame
// of the capture is indicated, in order and whole, with raw receive data, and the run is clean;
// station mode decrypts what tshark decrypts; the networks the driver takes from a capture's
// beacons are what tshark reads in them.
#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <utility>

#include "../e2e/tshark.h"
#include "capture_file.h"
#include "capture_keys.h"
#include "kvsim_test.h"
#include "testbed.h"
#include "world/crypto.h"

namespace {

using kvsim::FromLinkLayer;
using kvsimtest::Kvsim;
using Bytes = std::vector<std::uint8_t>;

const Bytes kBeaconHead = {0x80, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(LinkHeader, RadiotapFieldsAtTheirAlignmentAndTheFcsRemoved) {
  // Present: TSFT, flags (FCS at end), rate, channel, dBm signal; TSFT aligned to 8 after the
  // second (extended) presence word.
  const Bytes rt = {0x00, 0x00, 32, 0x00,  0x2f, 0x00, 0x00, 0x80,  0x00, 0x00, 0x00, 0x00,
                    0xee, 0xee, 0xee, 0xee,  // padding to TSFT's alignment
                    1, 2, 3, 4, 5, 6, 7, 8,  // TSFT
                    0x10, 22,                // flags: FCS at end; rate 11 Mb/s
                    0x85, 0x09, 0xa0, 0x00,  // channel 2437 MHz
                    0xc4, 0x00};             // -60 dBm; one byte of padding
  const Bytes frame = Cat(kBeaconHead, {0xde, 0xad, 0xbe, 0xef});
  const Bytes record = Cat(rt, frame);
  auto r = FromLinkLayer(kvsim::kLinkRadiotap, record.data(), record.size());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->frame, kBeaconHead);
  EXPECT_TRUE(r->fcs_removed);
  EXPECT_EQ(r->rate, 22);
  EXPECT_EQ(r->freq_mhz, 2437);
  EXPECT_TRUE(r->has_signal);
  EXPECT_EQ(r->signal_dbm, -60);
}

TEST(LinkHeader, HeadersThatDoNotFitTheRecordAreRefused) {
  Bytes long_radiotap = {0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00};  // says 64 bytes, has 8
  Bytes prism(144, 0);
  prism[4] = 0x00;
  prism[5] = 0x02;  // message length 512
  Bytes fcs_only = {0x00, 0x00, 0x0a, 0x00, 0x02, 0x00, 0x00, 0x00, 0x10, 0x00, 0xaa, 0xbb};  // FCS flag, 2 bytes left
  const struct {
    const char* what;
    int link;
    Bytes record;
  } cases[] = {
      {"radiotap longer than the record", kvsim::kLinkRadiotap, long_radiotap},
      {"radiotap too short", kvsim::kLinkRadiotap, {0x00, 0x00, 0x08}},
      {"radiotap of another version", kvsim::kLinkRadiotap, Cat({0x01, 0x00, 0x08, 0x00, 0, 0, 0, 0}, kBeaconHead)},
      {"an FCS longer than what follows", kvsim::kLinkRadiotap, fcs_only},
      {"prism longer than the record", kvsim::kLinkPrism, prism},
      {"an unknown link type", 1, kBeaconHead},
  };
  for (const auto& c : cases) EXPECT_FALSE(FromLinkLayer(c.link, c.record.data(), c.record.size())) << c.what;
  auto plain = FromLinkLayer(kvsim::kLinkIeee80211, kBeaconHead.data(), kBeaconHead.size());
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->frame, kBeaconHead);
}

TEST(LinkHeader, PrismGivesChannelAndRate) {
  Bytes prism(144, 0);
  prism[4] = 144;
  prism[48 + 8] = 6;    // channel
  prism[108 + 8] = 108; // rate, 500 kb/s units
  const Bytes record = Cat(prism, kBeaconHead);
  auto r = FromLinkLayer(kvsim::kLinkPrism, record.data(), record.size());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->frame, kBeaconHead);
  EXPECT_EQ(r->freq_mhz, 2437);
  EXPECT_EQ(r->rate, 108);
}

TEST(LinkHeader, PlainFramesThatKeptTheirFcsLoseIt) {
  Bytes frame = Cat(kBeaconHead, {0x00, 0x00, 0x00, 0x00, 0x11, 0x22});
  const std::uint32_t crc = sim::crypto::Crc32(frame);
  const Bytes with_fcs = Cat(frame, {static_cast<std::uint8_t>(crc), static_cast<std::uint8_t>(crc >> 8),
                                     static_cast<std::uint8_t>(crc >> 16), static_cast<std::uint8_t>(crc >> 24)});
  auto r = FromLinkLayer(kvsim::kLinkIeee80211, with_fcs.data(), with_fcs.size());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->frame, frame);
  EXPECT_TRUE(r->fcs_removed);
  Bytes wrong = with_fcs;
  wrong.back() ^= 1;
  r = FromLinkLayer(kvsim::kLinkIeee80211, wrong.data(), wrong.size());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->frame, wrong) << "four bytes that are not the CRC stay";
}

bool IsFrameRow(const std::string& line) {
  return line.size() > 8 && line.rfind("  ", 0) == 0 && line.find_first_not_of(' ') < 8 &&
         std::isdigit(static_cast<unsigned char>(line[line.find_first_not_of(' ')]));
}

struct ReplayCase {
  std::uint16_t chip;
  const char* file;
};

void PrintTo(const ReplayCase& c, std::ostream* os) { *os << kvhost::ChipName(c.chip) << " " << c.file; }

class ReplayMonitor : public ::testing::TestWithParam<ReplayCase> {};

// Plain 802.11, Prism, radiotap with FCS, ACKs of other stations, a UTF-8 SSID, one that once
// crashed a parser.
TEST_P(ReplayMonitor, EveryFrameIsIndicatedAsHeardInOrderWithRawReceiveData) {
  if (!kvsimtest::HaveCaptures()) GTEST_SKIP() << "no captures folder";
  const std::string path = kvsimtest::Capture(GetParam().file);
  std::string error;
  auto capture = kvsim::ReadCapture(path, &error);
  ASSERT_TRUE(capture) << error;
  auto r = Kvsim({"replay", path, "--chip", kvhost::ChipName(GetParam().chip), "--monitor"});
  // A capture with unreadable records is replayed as far as it reads and exits 3.
  const bool damaged = capture->unreadable != 0 || capture->truncated;
  ASSERT_EQ(r.rc, damaged ? 3 : 0) << r.out << r.err;
  EXPECT_NE(r.out.find("driver checks: clean"), std::string::npos) << r.err;
  auto rows = kvsimtest::Rows(r.out, IsFrameRow);
  // KV3301 drops receive transfers under 86 bytes: frames under 14 bytes (ACK, CTS) with their FCS.
  std::vector<std::size_t> heard;
  for (const auto& rec : capture->records)
    if (GetParam().chip != 0x3301 || rec.frame.size() >= 14) heard.push_back(rec.frame.size());
  ASSERT_EQ(rows.size(), heard.size()) << r.out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ASSERT_GE(rows[i].size(), 10u);
    EXPECT_EQ(rows[i][0], std::to_string(i + 1));
    EXPECT_EQ(rows[i][2], std::to_string(heard[i])) << "frame " << i + 1;
    EXPECT_NE(rows[i][3].find("raw"), std::string::npos) << "frame " << i + 1;
    EXPECT_EQ(rows[i][8], "1") << "MPDUs of frame " << i + 1;
  }
}

std::vector<ReplayCase> Cases() {
  std::vector<ReplayCase> v;
  for (std::uint16_t chip : kvhost::kChips) {
    for (const char* f : {"wpa2.eapol.cap", "wpa.cap", "zn2i.pcap", "wep.open.system.authentication.cap",
                          "Chinese-SSID-Name.pcap", "wpaclean_crash.pcap", "test-pmkid.pcap"})
      v.push_back({chip, f});
  }
  return v;
}

INSTANTIATE_TEST_SUITE_P(Captures, ReplayMonitor, ::testing::ValuesIn(Cases()), [](const auto& i) {
  std::string name = kvhost::ChipName(i.param.chip) + "_" + i.param.file;
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
});

// The keys of a capture's own handshake, as the station mode of replay installs them.
TEST(CaptureKeys, FromTheFirstHandshakeThatVerifies) {
  if (!kvsimtest::HaveCaptures()) GTEST_SKIP() << "no captures folder";
  using sim::crypto::Cipher;
  const struct {
    const char *file, *ssid, *passphrase;
    Cipher pairwise, group;  // None: no keys (the error names why)
    std::size_t handshakes, groups;
    const char* error;
  } cases[] = {
      {"wpa2-psk-linksys.cap", "linksys", "dictionary", Cipher::Ccmp, Cipher::Ccmp, 3, 3, ""},
      {"wpa-psk-linksys.cap", "linksys", "dictionary", Cipher::Tkip, Cipher::Tkip, 1, 1, ""},
      {"wpa.cap", "test", "biscotte", Cipher::Tkip, Cipher::Tkip, 1, 1, ""},
      {"wpa2-psk-linksys.cap", "linksys", "not the passphrase", Cipher::None, Cipher::None, 0, 0, "verifies"},
      {"wpa2-psk-linksys.cap", "other", "dictionary", Cipher::None, Cipher::None, 0, 0, "verifies"},
      {"wep.shared.key.authentication.cap", "x", "whatever1", Cipher::None, Cipher::None, 0, 0, "no EAPOL-Key frames"},
  };
  for (const auto& c : cases) {
    std::string error;
    auto capture = kvsim::ReadCapture(kvsimtest::Capture(c.file), &error);
    ASSERT_TRUE(capture) << error;
    auto keys = kvsim::KeysFromCapture(*capture, c.ssid, c.passphrase, &error);
    if (c.pairwise == Cipher::None) {
      EXPECT_FALSE(keys) << c.file << " " << c.passphrase;
      EXPECT_NE(error.find(c.error), std::string::npos) << c.file << ": " << error;
      continue;
    }
    ASSERT_TRUE(keys) << c.file << ": " << error;
    ASSERT_EQ(keys->handshakes.size(), c.handshakes) << c.file;
    std::size_t groups = 0;
    for (const auto& h : keys->handshakes) {
      EXPECT_EQ(h.pairwise.cipher, c.pairwise) << c.file;
      EXPECT_TRUE(h.pairwise.valid()) << c.file;
      EXPECT_FALSE(h.groups.empty()) << c.file << ": no group key after the handshake at record " << h.pairwise_at;
      for (const auto& g : h.groups) {
        EXPECT_EQ(g.key.cipher, c.group) << c.file;
        EXPECT_TRUE(g.key.valid()) << c.file;
        EXPECT_GT(g.at, h.pairwise_at);
        ++groups;
      }
    }
    EXPECT_EQ(groups, c.groups) << c.file;
  }
}

// What tshark decrypts, with the passphrase, of what the capture's station keeps: the BSS's
// protected data frames to the station or a group that dissect as LLC once decrypted, each
// transmission once (a retry of a sequence number already counted is left out), and not the
// station's own group frames that the access point relays back. Their payloads as replay
// prints them, in capture order.
std::optional<std::vector<std::string>> TsharkKept(const std::string& path, const std::string& ssid,
                                                   const std::string& passphrase, const kvsim::CaptureKeys& keys,
                                                   std::string* error) {
  enum { kTypeSubtype, kDs, kProtected, kTa, kRa, kSa, kSeq, kProtocols, kEtherType, kIpSrc, kIpDst, kIpProto };
  auto rows = tshark::Fields(path, tshark::DecryptOptions("wpa-pwd", passphrase + ":" + ssid),
                             {"wlan.fc.type_subtype", "wlan.fc.ds", "wlan.fc.protected", "wlan.ta", "wlan.ra", "wlan.sa",
                              "wlan.seq", "frame.protocols", "llc.type", "ip.src", "ip.dst", "ip.proto"},
                             error);
  if (!rows) return std::nullopt;
  auto number = [](const std::string& f) { return f.empty() ? 0ul : std::stoul(f.substr(0, f.find(',')), nullptr, 0); };
  auto first = [](const std::string& f) { return f.substr(0, f.find(',')); };
  const std::string station = keys.station.ToString(), bssid = keys.bssid.ToString();
  std::vector<std::string> kept;
  std::set<std::pair<std::string, std::string>> counted;
  for (const tshark::Row& r : *rows) {
    const unsigned long ts = number(r[kTypeSubtype]);
    if ((ts & 0xf0) != 0x20 || (ts & 0x04) != 0 || number(r[kDs]) != 2 || r[kTa] != bssid) continue;
    const bool group = (std::stoul(r[kRa].substr(0, 2), nullptr, 16) & 1) != 0;
    if (r[kRa] != station && !group) continue;
    if (r[kProtected] != "1" || (r[kProtocols] + ":").find(":llc:") == std::string::npos) continue;
    if (!counted.insert({r[kTa], r[kSeq]}).second) continue;
    if (group && r[kSa] == station) continue;
    const unsigned long type = number(r[kEtherType]);
    char b[96];
    if (type == 0x888e)
      std::snprintf(b, sizeof b, "EAPOL");
    else if (type == 0x0800 && !r[kIpSrc].empty())
      std::snprintf(b, sizeof b, "IPv4 %s -> %s protocol %lu", first(r[kIpSrc]).c_str(), first(r[kIpDst]).c_str(),
                    number(r[kIpProto]));
    else
      std::snprintf(b, sizeof b, "EtherType 0x%04lX", type);
    kept.push_back(b);
  }
  return kept;
}

// The payloads of the frames station-mode replay prints as indicated in the clear.
std::vector<std::string> IndicatedPayloads(const std::string& out) {
  std::vector<std::string> payloads;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    if (IsFrameRow(line) && line.find(" data ") != std::string::npos) payloads.push_back(line.substr(line.rfind("  ") + 2));
  return payloads;
}

// Station mode: the capture's station joined to its BSS with the capture's own keys; the driver
// decrypts and indicates the data frames tshark decrypts of those a station keeps, the same
// frames in the same order.
class ReplayStation : public ::testing::TestWithParam<std::uint16_t> {};

TEST_P(ReplayStation, DecryptsWhatTsharkDecryptsOfWhatAStationKeeps) {
  if (!kvsimtest::HaveCaptures()) GTEST_SKIP() << "no captures folder";
  KV_REQUIRE_TSHARK();
  const struct {
    const char *file, *ssid, *passphrase;
    std::size_t at_least;  // what the rule gives today, so that a tshark that decrypts less is seen
  } cases[] = {{"wpa2-psk-linksys.cap", "linksys", "dictionary", 13},  // CCMP, three handshakes
               {"wpa-psk-linksys.cap", "linksys", "dictionary", 21}};  // TKIP, a group message again later
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = kvsimtest::Capture(c.file);
    std::string error;
    auto capture = kvsim::ReadCapture(path, &error);
    ASSERT_TRUE(capture) << error;
    auto keys = kvsim::KeysFromCapture(*capture, c.ssid, c.passphrase, &error);
    ASSERT_TRUE(keys) << error;
    auto want = TsharkKept(path, c.ssid, c.passphrase, *keys, &error);
    ASSERT_TRUE(want) << error;
    EXPECT_GE(want->size(), c.at_least);
    auto r = Kvsim({"replay", path, "--chip", kvhost::ChipName(GetParam()), "--ssid", c.ssid, "--passphrase", c.passphrase});
    ASSERT_EQ(r.rc, 0) << r.out << r.err;
    EXPECT_EQ(IndicatedPayloads(r.out), *want) << r.out;
    EXPECT_NE(r.out.find(", " + std::to_string(want->size()) + " indicated in the clear"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("driver checks: clean"), std::string::npos) << r.err;
  }
}

// tshark 4.0 decrypts nothing of wpa.cap; the driver takes its group-key message (the capture's
// own tool decrypts it too). KV3302 switches its front end off for about 11 ms after a key is
// installed, and the group message comes 1.3 ms after the handshake in this capture.
TEST(ReplayStationKv3303, DecryptsTheGroupMessageOfAPrismCapture) {
  if (!kvsimtest::HaveCaptures()) GTEST_SKIP() << "no captures folder";
  auto r = Kvsim({"replay", kvsimtest::Capture("wpa.cap"), "--chip", "kv3303", "--ssid", "test", "--passphrase", "biscotte"});
  ASSERT_EQ(r.rc, 0) << r.out << r.err;
  EXPECT_EQ(IndicatedPayloads(r.out), std::vector<std::string>{"EAPOL"}) << r.out;
  EXPECT_NE(r.out.find("driver checks: clean"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Chips, ReplayStation, ::testing::Values(0x3302, 0x3303),
                         [](const auto& i) { return kvhost::ChipName(i.param); });

TEST(ReplayStationKv3301, SaysItCannotTakeTheStationsAddress) {
  if (!kvsimtest::HaveCaptures()) GTEST_SKIP() << "no captures folder";
  auto r = Kvsim({"replay", kvsimtest::Capture("wpa2-psk-linksys.cap"), "--chip", "kv3301", "--ssid", "linksys",
                  "--passphrase", "dictionary"});
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.err.find("not to the capture's station 00:13:ce:55:98:ef"), std::string::npos) << r.err;
}

TEST(ReplayRerun, SameSeedGivesTheSameOutputAndLogByteForByte) {
  if (!kvsimtest::HaveCaptures()) GTEST_SKIP() << "no captures folder";
  std::string out[2], log[2];
  for (int i = 0; i < 2; ++i) {
    const std::string path = kvsimtest::TempPath("replay_log" + std::to_string(i) + ".json");
    auto r = Kvsim({"replay", kvsimtest::Capture("wep.shared.key.authentication.cap"), "--chip", "kv3303", "--monitor",
                    "--seed", "9", "--log", path});
    ASSERT_EQ(r.rc, 0) << r.err;
    out[i] = r.out;
    log[i] = kvsimtest::ReadFile(path);
  }
  EXPECT_EQ(out[0], out[1]);
  EXPECT_EQ(log[0], log[1]);
}

// The networks the driver takes from a capture's beacons and probe responses (its BSS list after
// a scan that heard them) against tshark's reading of the same frames: SSID, channel, the rates
// with their basic marks, an ERP the network sent, country, HT and WME.
struct NetworksCase {
  std::uint16_t chip;
  const char* file;
  std::size_t networks;
};

void PrintTo(const NetworksCase& c, std::ostream* os) { *os << kvhost::ChipName(c.chip) << " " << c.file; }

class ReplayNetworks : public ::testing::TestWithParam<NetworksCase> {};

std::vector<std::string> Split(const std::string& text, char by) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, by);) out.push_back(item);
  return out;
}

std::string Unescaped(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
      out += static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

TEST_P(ReplayNetworks, WhatTheDriverTookIsWhatTsharkReads) {
  if (!kvsimtest::HaveCaptures()) GTEST_SKIP() << "no captures folder";
  KV_REQUIRE_TSHARK();
  const std::string path = kvsimtest::Capture(GetParam().file);
  std::string error;
  auto beacons = tshark::Fields(path, {"-Y", "wlan.fc.type_subtype == 8 || wlan.fc.type_subtype == 5"},
                                {"wlan.bssid", "wlan.ssid", "wlan.ds.current_channel", "wlan.supported_rates",
                                 "wlan.extended_supported_rates", "wlan.erp_info", "wlan.country_info.code",
                                 "wlan.ht.capabilities", "wlan.wfa.ie.type"},
                                &error);
  ASSERT_TRUE(beacons) << error;
  struct Expected {
    std::string ssid, channel, rates, country, ht, wme;
    std::set<std::string> erps;
  };
  std::map<std::string, Expected> want;
  for (const tshark::Row& b : *beacons) {
    Expected e;
    for (std::size_t i = 0; i + 1 < b[1].size(); i += 2) e.ssid += static_cast<char>(std::stoi(b[1].substr(i, 2), nullptr, 16));
    e.channel = b[2];
    for (const std::string& code : Split(b[3] + (b[4].empty() ? "" : "," + b[4]), ',')) {
      const unsigned v = static_cast<unsigned>(std::stoul(code, nullptr, 16));
      const unsigned rate = v & 0x7F;
      if (!e.rates.empty()) e.rates += ' ';
      e.rates += std::to_string(rate / 2) + (rate % 2 ? ".5" : "") + ((v & 0x80) ? "*" : "");
    }
    e.country = b[6].empty() ? "-" : b[6];
    e.ht = b[7].empty() ? "no" : "yes";
    const auto types = Split(b[8], ',');
    e.wme = std::find(types.begin(), types.end(), "0x02") != types.end() ? "yes" : "no";
    auto [it, fresh] = want.try_emplace(b[0], e);
    for (const std::string& erp : Split(b[5], ',')) {
      char text[8];
      std::snprintf(text, sizeof text, "0x%02X", static_cast<unsigned>(std::stoul(erp, nullptr, 16)));
      it->second.erps.insert(text);
    }
    if (b[5].empty()) it->second.erps.insert("-");
  }
  ASSERT_EQ(want.size(), GetParam().networks);

  auto r = Kvsim({"replay", path, "--chip", kvhost::ChipName(GetParam().chip), "--monitor", "--networks"});
  ASSERT_EQ(r.rc, 0) << r.out << r.err;
  std::istringstream lines(r.out);
  std::size_t rows = 0;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream in(line);
    std::string bssid, ssid, channel, erp, wme, ht, country;
    in >> bssid >> ssid >> channel >> erp >> wme >> ht >> country;
    auto e = want.find(bssid);
    if (e == want.end()) continue;
    ++rows;
    std::string rates, rate;
    while (in >> rate) rates += (rates.empty() ? "" : " ") + rate;
    SCOPED_TRACE(line);
    EXPECT_EQ(Unescaped(ssid), e->second.ssid);
    EXPECT_EQ(channel, e->second.channel);
    EXPECT_EQ(rates, e->second.rates);
    EXPECT_EQ(e->second.erps.count(erp), 1u);
    EXPECT_EQ(wme, e->second.wme);
    EXPECT_EQ(ht, e->second.ht);
    EXPECT_EQ(country, e->second.country);
  }
  EXPECT_EQ(rows, want.size()) << r.out;
  EXPECT_NE(r.out.find(std::to_string(want.size()) + " of " + std::to_string(want.size()) + " network"),
            std::string::npos)
      << r.out;
}

INSTANTIATE_TEST_SUITE_P(Captures, ReplayNetworks,
                         ::testing::Values(NetworksCase{0x3301, "test1.pcap", 7}, NetworksCase{0x3302, "test1.pcap", 7},
                                           NetworksCase{0x3303, "test1.pcap", 7},
                                           NetworksCase{0x3302, "wpa2-psk-linksys.cap", 1},
                                           NetworksCase{0x3303, "Chinese-SSID-Name.pcap", 1},
                                           NetworksCase{0x3302, "wpa3-psk.pcap", 1}),
                         [](const auto& i) {
                           std::string name = kvhost::ChipName(i.param.chip) + "_" + i.param.file;
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

}  // namespace
