// World descriptions with values out of range, of the wrong type, or given twice: each refused
// with a message naming the field and its place; the values at the ends of each range are taken.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "world/scenario.h"

namespace {

using sim::ParseWorld;

// Feeds world descriptions as JSON text to the parser and checks which are refused, with what
// message, and which values arrive in the result. The three helpers wrap extra fields in an
// otherwise valid access point, ad hoc peer or medium, so a refusal can be put down to the added
// field. One test runs a table of bad inputs, one takes values at the ends of the ranges, and the
// last gives the loader a folder instead of a file.
std::string Ap(const std::string& fields) { return R"({"access_points": [{"ssid": "a", "channel": 6)" + fields + "}]}"; }
// The fields follow others already written, so the argument has to start with a comma.
std::string Peer(const std::string& fields) { return R"({"adhoc_peers": [{"ssid": "p", "channel": 1)" + fields + "}]}"; }
// Nothing comes before the fields here, so the argument starts without a comma.
std::string Medium(const std::string& fields) { return R"({"medium": {)" + fields + "}}"; }

TEST(WorldValues, OutOfRangeWrongTypeAndRepeatedFieldsAreRefusedByName) {
  // Rows that need another channel or ssid spell out the whole document, since the helpers already
  // set both and a second one would be refused as a duplicate. Some numbers test the conversion as
  // well as the range: 1e999 is too large for a double, and 1e10 does not fit in a 32-bit integer.
  // Rows with several entries check the index in the message, such as wep_keys[1] for a bad second
  // key.
  const struct {
    const char* what;
    std::string json;
    // Part of the expected error text. It may be just the path of the field, so the rest of the
    // wording can change without breaking the row.
    const char* message;
  } rows[] = {
      {"huge channel", R"({"access_points": [{"ssid": "a", "channel": 1e10}]})", "access_points[0].channel: a whole number"},
      {"fractional channel", R"({"access_points": [{"ssid": "a", "channel": 6.5}]})", "access_points[0].channel"},
      {"channel as text", R"({"access_points": [{"ssid": "a", "channel": "6"}]})", "access_points[0].channel"},
      {"huge peer channel", R"({"adhoc_peers": [{"ssid": "p", "channel": 1e10}]})", "adhoc_peers[0].channel"},
      {"huge wep_tx_index", Ap(R"(, "security": "wep", "wep_keys": ["0102030405"], "wep_tx_index": 1e10)"),
       "access_points[0].wep_tx_index: a whole number from 0 to 3"},
      {"negative wep_tx_index", Ap(R"(, "wep_tx_index": -1)"), "wep_tx_index"},
      {"negative atim_window", Peer(R"(, "atim_window": -1)"), "adhoc_peers[0].atim_window"},
      {"huge atim_window", Peer(R"(, "atim_window": 65536)"), "adhoc_peers[0].atim_window"},
      {"negative AP path loss", Ap(R"(, "path_loss_db": -500)"), "access_points[0].path_loss_db"},
      {"infinite AP path loss", Ap(R"(, "path_loss_db": 1e999)"), "access_points[0].path_loss_db"},
      {"negative peer path loss", Peer(R"(, "path_loss_db": -1)"), "adhoc_peers[0].path_loss_db"},
      {"negative medium path loss", Medium(R"("path_loss_db": -500)"), "medium.path_loss_db"},
      {"infinite medium path loss", Medium(R"("path_loss_db": -1e999)"), "medium.path_loss_db"},
      {"negative noise", Medium(R"("noise_stddev_db": -1)"), "medium.noise_stddev_db"},
      {"huge noise", Medium(R"("noise_stddev_db": 1e6)"), "medium.noise_stddev_db"},
      {"medium not an object", R"({"medium": 3})", "medium: object expected"},
      {"fractional beacon interval", Ap(R"(, "beacon_interval": 100.5)"), "access_points[0].beacon_interval"},
      {"flag as text", Ap(R"(, "hidden": "yes")"), "access_points[0].hidden: true or false"},
      {"ssid as number", R"({"access_points": [{"ssid": 5, "channel": 6}]})", "access_points[0].ssid: a string"},
      {"WEP key with stray characters", Ap(R"(, "wep_keys": ["01:02:03:04:05"])"), "access_points[0].wep_keys[0]"},
      {"WEP key with an odd digit", Ap(R"(, "wep_keys": ["0102030405", "01020304050"])"), "access_points[0].wep_keys[1]"},
      {"peer WEP key with an odd digit", Peer(R"(, "wep_keys": ["01020304050"])"), "adhoc_peers[0].wep_keys[0]"},
      {"no key at the transmit index", Ap(R"(, "security": "wep", "wep_keys": ["0102030405"], "wep_tx_index": 1)"),
       "no transmit key at wep_tx_index 1"},
      {"second AP named", R"({"access_points": [{"ssid": "a"}, {"ssid": "b", "channel": 0}]})",
       "access_points[1].channel 0 does not exist"},
      {"key given twice", R"({"access_points": [{"ssid": "a", "channel": 6, "channel": 1}]})", "duplicate key \"channel\""},
      {"top-level key given twice", R"({"medium": {}, "medium": {}})", "duplicate key \"medium\""},
  };
  for (const auto& r : rows) {
    // Declared inside the loop, so a message left by an earlier row cannot satisfy this one.
    std::string error;
    EXPECT_FALSE(ParseWorld(r.json, &error)) << r.what << ": " << r.json;
    EXPECT_NE(error.find(r.message), std::string::npos) << r.what << " -> " << error;
  }
}

TEST(WorldValues, TheEndsOfEachRangeAreTaken) {
  std::string error;
  // The transmit key is the fourth, matching wep_tx_index 3, the highest index allowed. 65535 is
  // the largest 16-bit value and 255 the largest 8-bit one; the table above refuses 65536 for
  // atim_window and -1 for a path loss, just outside the values taken here.
  auto d = ParseWorld(R"({"medium": {"path_loss_db": 0, "noise_stddev_db": 40},
    "access_points": [{"ssid": "a", "channel": 14, "path_loss_db": 200, "security": "wep",
                       "wep_keys": ["", "", "", "0102030405060708090A0B0C0D"], "wep_tx_index": 3,
                       "beacon_interval": 65535, "dtim_period": 255}],
    "adhoc_peers": [{"ssid": "p", "channel": 1, "atim_window": 65535, "path_loss_db": 0}]})",
                      &error);
  ASSERT_TRUE(d) << error;
  EXPECT_EQ(d->medium.default_path_loss_db, 0);
  EXPECT_EQ(d->medium.noise_stddev_db, 40);
  const auto& ap = d->access_points[0];
  EXPECT_EQ(ap.path_loss_db, 200);
  EXPECT_EQ(ap.config.wep_tx_index, 3);
  // Two digits make a byte, so the 26 digits of the fourth key give 13 bytes, the length of a
  // 104-bit key.
  EXPECT_EQ(ap.config.wep_keys[3].size(), 13u);
  // Byte 9 is the tenth pair of digits, 0A, the first one with a letter.
  EXPECT_EQ(ap.config.wep_keys[3][9], 0x0A) << "upper-case digits";
  EXPECT_EQ(ap.config.beacon_interval_tu, 65535);
  EXPECT_EQ(d->adhoc_peers[0].config.atim_window, 65535);
  EXPECT_EQ(d->adhoc_peers[0].path_loss_db, 0);
}

TEST(WorldValues, AFolderIsNotAWorldFile) {
  // The process ID keeps test processes running at the same time from using one folder.
  const std::string dir = ::testing::TempDir() + "world_values_" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  std::string error;
  EXPECT_FALSE(sim::LoadWorld(dir, &error));
  // The message has to name the path, so that a user can see which argument was wrong.
  EXPECT_NE(error.find(dir + " is a folder"), std::string::npos) << error;
  // This removes the folder only while it is empty, which holds because the test puts nothing in
  // it.
  std::filesystem::remove(dir);
}

}  // namespace
