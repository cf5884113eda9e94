// Capture link headers, and `kvsim replay --monitor` of real captures on each chip: every frame
// of the capture is indicated, in order and whole, with raw receive data, and the run is clean.
#include <cstring>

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

// Plain 802.11, Prism, radiotap with FCS, a UTF-8 SSID, one that once crashed a parser.
TEST_P(ReplayMonitor, EveryFrameIsIndicatedWholeInOrderWithRawReceiveData) {
  if (!kvsimtest::HaveCaptures()) GTEST_SKIP() << "no captures folder";
  const std::string path = kvsimtest::Capture(GetParam().file);
  std::string error;
  auto capture = kvsim::ReadCapture(path, &error);
  ASSERT_TRUE(capture) << error;
  auto r = Kvsim({"replay", path, "--chip", kvhost::ChipName(GetParam().chip), "--monitor"});
  ASSERT_EQ(r.rc, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("driver checks: clean"), std::string::npos) << r.err;
  auto rows = kvsimtest::Rows(r.out, IsFrameRow);
  ASSERT_EQ(rows.size(), capture->records.size()) << r.out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ASSERT_GE(rows[i].size(), 10u);
    EXPECT_EQ(rows[i][0], std::to_string(i + 1));
    EXPECT_GE(std::stoul(rows[i][2]), capture->records[i].frame.size()) << "frame " << i + 1;
    EXPECT_NE(rows[i][3].find("raw"), std::string::npos) << "frame " << i + 1;
    EXPECT_EQ(rows[i][8], "1") << "MPDUs of frame " << i + 1;
  }
}

std::vector<ReplayCase> Cases() {
  std::vector<ReplayCase> v;
  for (std::uint16_t chip : kvhost::kChips) {
    for (const char* f : {"wpa2.eapol.cap", "zn2i.pcap", "Chinese-SSID-Name.pcap", "wpaclean_crash.pcap", "test-pmkid.pcap"})
      v.push_back({chip, f});
    // Its ACKs are not indicated by KV3301 yet.
    if (chip != 0x3301) v.push_back({chip, "wpa.cap"});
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
    const char* error;
  } cases[] = {
      {"wpa2-psk-linksys.cap", "linksys", "dictionary", Cipher::Ccmp, Cipher::Ccmp, ""},
      {"wpa-psk-linksys.cap", "linksys", "dictionary", Cipher::Tkip, Cipher::Tkip, ""},
      {"wpa.cap", "test", "biscotte", Cipher::Tkip, Cipher::Tkip, ""},
      {"wpa2-psk-linksys.cap", "linksys", "not the passphrase", Cipher::None, Cipher::None, "verifies"},
      {"wpa2-psk-linksys.cap", "other", "dictionary", Cipher::None, Cipher::None, "verifies"},
      {"wep.shared.key.authentication.cap", "x", "whatever1", Cipher::None, Cipher::None, "no EAPOL-Key frames"},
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
    EXPECT_EQ(keys->pairwise.cipher, c.pairwise) << c.file;
    EXPECT_TRUE(keys->pairwise.valid()) << c.file;
    ASSERT_TRUE(keys->group) << c.file << ": no group key";
    EXPECT_EQ(keys->group->cipher, c.group) << c.file;
  }
}

TEST(ReplayRerun, SameSeedGivesTheSameOutputAndLogByteForByte) {
  if (!kvsimtest::HaveCaptures()) GTEST_SKIP() << "no captures folder";
  std::string out[2], log[2];
  for (int i = 0; i < 2; ++i) {
    const std::string path = ::testing::TempDir() + "kvsim_replay_log" + std::to_string(i) + ".json";
    auto r = Kvsim({"replay", kvsimtest::Capture("wep.shared.key.authentication.cap"), "--chip", "kv3303", "--monitor",
                    "--seed", "9", "--log", path});
    ASSERT_EQ(r.rc, 0) << r.err;
    out[i] = r.out;
    log[i] = kvsimtest::ReadFile(path);
  }
  EXPECT_EQ(out[0], out[1]);
  EXPECT_EQ(log[0], log[1]);
}

}  // namespace
