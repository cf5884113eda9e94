// `kvsim scan` over the real stack on each chip: the table lists exactly the world's 2.4 GHz
// networks, strongest first, with their channel and security; a hidden one only when asked for
// by name; the same seed gives the same output and log, byte for byte.
#include "kvsim_test.h"
#include "testbed.h"

namespace {

using kvsimtest::Kvsim;

// Path losses far enough apart that every chip's signal reading orders them.
constexpr const char* kWorld = R"({
  "medium": { "path_loss_db": 60, "noise_stddev_db": 0 },
  "access_points": [
    { "ssid": "far", "bssid": "02:00:00:00:01:02", "channel": 1, "security": "open", "path_loss_db": 90 },
    { "ssid": "near", "bssid": "02:00:00:00:01:01", "channel": 6, "security": "wpa2",
      "passphrase": "correct horse battery", "path_loss_db": 78 },
    { "ssid": "mid", "bssid": "02:00:00:00:01:03", "channel": 11, "security": "wep",
      "wep_keys": ["0102030405"], "path_loss_db": 84 },
    { "ssid": "tkip", "bssid": "02:00:00:00:01:05", "channel": 3, "security": "wpa",
      "passphrase": "correct horse battery", "path_loss_db": 87 },
    { "ssid": "fivegig", "bssid": "02:00:00:00:01:04", "channel": 36, "security": "open", "path_loss_db": 70 },
    { "ssid": "secret", "bssid": "02:00:00:00:01:06", "channel": 6, "security": "open", "hidden": true,
      "path_loss_db": 81 }
  ]
})";

bool IsBssRow(const std::string& line) { return line.rfind("  02:", 0) == 0; }

class Scan : public ::testing::TestWithParam<std::uint16_t> {
 protected:
  std::string world_ = kvsimtest::WriteTemp("scan-world.json", kWorld);
  std::string chip_ = kvhost::ChipName(GetParam());
};

TEST_P(Scan, TableListsTheTwoPointFourGigahertzNetworksStrongestFirst) {
  auto r = Kvsim({"scan", "--world", world_, "--chip", chip_});
  ASSERT_EQ(r.rc, 0) << r.out << r.err;
  auto rows = kvsimtest::Rows(r.out, IsBssRow);
  // BSSID, SSID, channel, signal dBm, "dBm", quality, security, type.
  struct Want {
    const char *bssid, *ssid, *channel, *security;
  };
  const Want want[] = {{"02:00:00:00:01:01", "near", "6", "WPA2"},
                       {"02:00:00:00:01:06", "(hidden)", "6", "open"},
                       {"02:00:00:00:01:03", "mid", "11", "WEP"},
                       {"02:00:00:00:01:05", "tkip", "3", "WPA"},
                       {"02:00:00:00:01:02", "far", "1", "open"}};
  ASSERT_EQ(rows.size(), std::size(want)) << r.out;
  int last_dbm = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ASSERT_EQ(rows[i].size(), 8u) << r.out;
    EXPECT_EQ(rows[i][0], want[i].bssid) << r.out;
    EXPECT_EQ(rows[i][1], want[i].ssid);
    EXPECT_EQ(rows[i][2], want[i].channel);
    EXPECT_EQ(rows[i][6], want[i].security);
    EXPECT_EQ(rows[i][7], "infrastructure");
    const int dbm = std::stoi(rows[i][3]);
    if (i > 0) {
      EXPECT_LE(dbm, last_dbm) << "row " << i;
    }
    last_dbm = dbm;
  }
  EXPECT_NE(r.out.find("driver checks: clean"), std::string::npos) << r.err;
}

TEST_P(Scan, DirectedScanNamesTheHiddenNetwork) {
  auto r = Kvsim({"scan", "--world", world_, "--chip", chip_, "--ssid", "secret"});
  ASSERT_EQ(r.rc, 0) << r.out << r.err;
  // Once, by name (the driver keeps a nameless entry of its beacons beside the named one).
  std::vector<std::string> names;
  for (const auto& row : kvsimtest::Rows(r.out, IsBssRow))
    if (row[0] == "02:00:00:00:01:06") names.push_back(row[1]);
  EXPECT_EQ(names, std::vector<std::string>{"secret"}) << r.out;
  EXPECT_NE(r.out.find(": 5 networks in"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Chips, Scan, ::testing::ValuesIn(kvhost::kChips),
                         [](const auto& i) { return kvhost::ChipName(i.param); });

TEST(ScanRerun, SameSeedGivesTheSameTableAndLogByteForByte) {
  const std::string world = kvsimtest::WriteTemp("rerun-world.json", kWorld);
  std::string out[2], log[2];
  for (int i = 0; i < 2; ++i) {
    const std::string path = kvsimtest::TempPath("scan_log" + std::to_string(i) + ".json");
    auto r = Kvsim({"scan", "--world", world, "--chip", "kv3302", "--seed", "42", "--log", path});
    ASSERT_EQ(r.rc, 0) << r.err;
    out[i] = r.out;
    log[i] = kvsimtest::ReadFile(path);
  }
  EXPECT_EQ(out[0], out[1]);
  EXPECT_FALSE(log[0].empty());
  EXPECT_EQ(log[0], log[1]);
}

}  // namespace
