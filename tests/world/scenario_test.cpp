// World descriptions in JSON and the world they build.
#include <gtest/gtest.h>

#include "world/json.h"
#include "world/scenario.h"
#include "world/station.h"

namespace {

using namespace sim;

// Shared by the parsing and the scanning tests. home sets its own path loss while cafe leaves it
// out, so both the explicit value and the medium's default can be seen. The three networks sit on
// channels 1, 6 and 11, one each, which the scan test relies on.
const char* kWorld = R"({
  "medium": { "path_loss_db": 60, "rate_sensitivity": true },
  "access_points": [
    { "ssid": "home", "bssid": "02:00:00:00:01:01", "channel": 6, "security": "wpa2",
      "passphrase": "correct horse battery", "path_loss_db": 55, "ip": "10.0.0.1", "fast_frames": true },
    { "ssid": "cafe", "bssid": "02:00:00:00:01:02", "channel": 11, "security": "wep",
      "wep_keys": ["0102030405"], "shared_key": true, "hidden": true, "dtim_period": 3, "echo": false }
  ],
  "adhoc_peers": [ { "ssid": "party", "addr": "02:00:00:00:03:01", "channel": 1, "atim_window": 4, "fast_frames": true } ]
})";

TEST(WorldDescription, ParsesEveryField) {
  std::string error;
  auto d = ParseWorld(kWorld, &error);
  ASSERT_TRUE(d) << error;
  ASSERT_EQ(d->access_points.size(), 2u);
  EXPECT_TRUE(d->medium.rate_sensitivity);
  const auto& home = d->access_points[0];
  EXPECT_EQ(home.config.ssid, "home");
  EXPECT_EQ(home.config.security, Security::Wpa2);
  EXPECT_EQ(home.config.ip, 0x0a000001u);
  EXPECT_EQ(home.path_loss_db, 55);
  const auto& cafe = d->access_points[1];
  EXPECT_EQ(cafe.config.bssid.ToString(), "02:00:00:00:01:02");
  EXPECT_EQ(cafe.config.wep_keys[0], (Bytes{1, 2, 3, 4, 5}));
  EXPECT_TRUE(cafe.config.allow_shared_auth && cafe.config.hidden);
  // home says nothing about echo, so this is the default; cafe turns it off.
  EXPECT_TRUE(home.config.echo);
  EXPECT_FALSE(cafe.config.echo);
  EXPECT_TRUE(home.config.fast_frames);
  EXPECT_FALSE(cafe.config.fast_frames) << "off unless asked for";
  EXPECT_EQ(cafe.config.dtim_period, 3);
  EXPECT_EQ(cafe.path_loss_db, 60) << "the medium's default";
  ASSERT_EQ(d->adhoc_peers.size(), 1u);
  EXPECT_EQ(d->adhoc_peers[0].config.atim_window, 4);
  EXPECT_TRUE(d->adhoc_peers[0].config.fast_frames);
}

TEST(WorldDescription, RejectsBadInput) {
  struct Row {
    const char* json;
    // Part of the message, enough to name the offending field or position without fixing the full
    // wording.
    const char* error;
  };
  const Row rows[] = {
      {R"({"access_points": [{"channel": 15}]})", "channel 15"},
      {R"({"access_points": [{"security": "wpa2", "passphrase": "short"}]})", "passphrase"},
      {R"({"access_points": [{"security": "wep"}]})", "transmit key"},
      {R"({"access_points": [{"wep_keys": ["0102"]}]})", "5 or 13"},
      {R"({"access_points": [{"bssid": "ff:ff:ff:ff:ff:ff"}]})", "bssid"},
      {R"({"access_points": [{"ip": "10.0.0.256"}]})", "ip"},
      {R"({"access_points": [{"security": "rot13"}]})", "security"},
      {R"({"adhoc_peers": [{"security": "wpa2"}]})", "ad hoc security"},
      {R"({"access_points": {}})", "array"},
      {R"({"access_points": [)", "line 1, column 20"},
      {R"([1, 2])", "object"},
      {R"({"a": "\u12"})", "'\\u' must be followed by 4 hex digits"},
      {R"({"access_points": [{"ssid": "a", "ssid": "b"}]})", "access_points[0]: duplicate key \"ssid\""},
      {R"({"medium": {}} {})", "line 1, column 16"},
  };
  for (const auto& r : rows) {
    std::string error;
    EXPECT_FALSE(ParseWorld(r.json, &error)) << r.json;
    EXPECT_NE(error.find(r.error), std::string::npos) << r.json << " -> " << error;
  }
  std::string deep(200, '[');
  // The 200 open brackets go past the reader's limit of 64 levels and are never closed either, so
  // the result is empty.
  EXPECT_FALSE(json::Parse(deep));
}

TEST(WorldDescription, ShippedDemoWorldLoads) {
  std::string error;
  auto d = LoadWorld(KV_SOURCE_DIR "/sim/world/demo-world.json", &error);
  ASSERT_TRUE(d) << error;
  // The counts follow the contents of the demo file: adding a network there means changing them
  // here.
  EXPECT_EQ(d->access_points.size(), 4u);
  EXPECT_EQ(d->adhoc_peers.size(), 1u);
  EXPECT_FALSE(LoadWorld(KV_SOURCE_DIR "/no/such/world.json", &error));
  EXPECT_NE(error.find("cannot read"), std::string::npos);
}

TEST(WorldDescription, BuildsAWorldStationsCanScan) {
  plat::Machine machine;
  auto d = ParseWorld(kWorld);
  ASSERT_TRUE(d);
  World world(machine, *d);
  ASSERT_NE(world.FindAp("home"), nullptr);
  StationConfig sc;
  Station sta(world.medium(), sc);
  // The station comes from the test, not from the description, so its radio is handed to the world
  // before the scan; the signal expected below depends on home's 55 dB applying to it.
  world.Place(sta.radio());
  sta.Scan({1, 6, 11}, {}, 120 * plat::kMs);
  // The scan needs the machine's clock to move; the run ends when the scan does, with one second
  // as the bound.
  machine.RunUntil([&] { return !sta.scanning(); }, plat::kSec);
  // The checks in the loop apply only to channels that turn up, so the count comes first: one
  // result for each network in kWorld.
  ASSERT_EQ(sta.scan_results().size(), 3u);
  for (const auto& r : sta.scan_results()) {
    if (r.channel == 6) {
      EXPECT_EQ(r.ssid, "home");
      // Sent at 15 dBm and weakened by 55 dB, the signal arrives at -40 dBm.
      EXPECT_EQ(r.signal_dbm, 15 - 55);
    }
    if (r.channel == 11) {
      // A hidden access point is still heard and listed, but with an empty name.
      EXPECT_EQ(r.ssid, "");
    }
    if (r.channel == 1) {
      EXPECT_TRUE(r.capability & wifi::kCapIbss);
    }
  }
}

}  // namespace
