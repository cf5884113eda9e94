// Shared pieces of the end-to-end scenarios: the chip parameter's readable names, worlds from
// JSON text, the machine's seed, and the closing checks every scenario makes.
#pragma once

#include <gtest/gtest.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "testbed.h"
#include "wlan_service.h"

namespace e2e {

struct ChipName {
  std::string operator()(const ::testing::TestParamInfo<std::uint16_t>& i) const { return kvhost::ChipName(i.param); }
};

// One access point of each security on its own channel: open, WEP-40 and WEP-104 (shared key), WPA
// and WPA2 (one passphrase).
inline constexpr const char* kSecuredWorld = R"({
  "medium": { "path_loss_db": 60, "noise_stddev_db": 0 },
  "access_points": [
    { "ssid": "open", "bssid": "02:00:00:00:02:01", "channel": 1, "security": "open", "path_loss_db": 60 },
    { "ssid": "wep40", "bssid": "02:00:00:00:02:02", "channel": 6, "security": "wep",
      "wep_keys": ["0102030405"], "shared_key": true, "path_loss_db": 60 },
    { "ssid": "wep104", "bssid": "02:00:00:00:02:03", "channel": 11, "security": "wep",
      "wep_keys": ["0102030405060708090a0b0c0d"], "shared_key": true, "path_loss_db": 60 },
    { "ssid": "wpa", "bssid": "02:00:00:00:02:04", "channel": 3, "security": "wpa",
      "passphrase": "correct horse battery", "path_loss_db": 60 },
    { "ssid": "wpa2", "bssid": "02:00:00:00:02:05", "channel": 9, "security": "wpa2",
      "passphrase": "correct horse battery", "path_loss_db": 60 }
  ]
})";

// The simulated machine's seed for the scenarios: KV_SEED from the environment (a decimal
// number), else 1. Every scenario is expected to pass whatever the seed.
inline std::uint64_t Seed() {
  const char* v = std::getenv("KV_SEED");
  if (v == nullptr || *v == 0) return 1;
  std::uint64_t seed = 0;
  const char* end = v + std::strlen(v);
  if (auto [at, ec] = std::from_chars(v, end, seed); ec != std::errc() || at != end) {
    ADD_FAILURE() << "KV_SEED is not a decimal number: " << v;
    return 1;
  }
  return seed;
}

// Options for the chip over a world given as JSON (the test fails when the text is not valid).
inline kvhost::TestbedOptions Options(std::uint16_t chip, const char* world_json, std::uint64_t seed = Seed()) {
  kvhost::TestbedOptions o;
  o.chip = chip;
  o.seed = seed;
  std::string error;
  auto w = sim::ParseWorld(world_json, &error);
  EXPECT_TRUE(w) << error;
  if (w) o.world = *w;
  return o;
}

// The fault matrices' world: one WPA2 access point on channel 6, a clean medium.
inline constexpr const char* kMatrixWorld = R"({
  "medium": { "path_loss_db": 60, "noise_stddev_db": 0 },
  "access_points": [
    { "ssid": "kvnet", "bssid": "02:00:00:00:03:01", "channel": 6, "security": "wpa2",
      "passphrase": "correct horse battery", "path_loss_db": 60 }
  ]
})";

// One open access point on channel 6, a clean medium: a join without handshakes, for the tests
// that time what happens across it.
inline constexpr const char* kOpenWorld = R"({
  "medium": { "path_loss_db": 60, "noise_stddev_db": 0 },
  "access_points": [
    { "ssid": "kvnet", "bssid": "02:00:00:00:04:01", "channel": 6, "security": "open", "path_loss_db": 60 }
  ]
})";

// Scan and connect to the open world's network; an empty string when both worked.
inline std::string OpenConnect(kvhost::WlanService& svc) {
  auto list = svc.Scan();
  auto profile = kvhost::ProfileFor(list, "kvnet");
  if (!profile) return "kvnet not found";
  const kvhost::ConnectResult c = svc.Connect(*profile);
  return c.connected ? "" : "connect: " + c.error;
}

// What the checks found, one line each (empty: clean).
inline std::string MatrixFindings(const kvhost::TestbedFindings& f) {
  std::string s;
  for (const auto& v : f.verifier_findings) s += "verifier: " + v + "\n";
  for (const auto& v : f.contract_violations) s += "contract: " + v + "\n";
  if (f.leaked_blocks != 0) s += std::to_string(f.leaked_blocks) + " pool blocks left at unload\n";
  return s;
}

// Scan and a WPA2 connect to the matrices' network; an empty string when both worked.
inline std::string MatrixConnect(kvhost::WlanService& svc) {
  NDIS_STATUS scan = NDIS_STATUS_FAILURE;
  auto list = svc.Scan({}, &scan);
  if (scan != NDIS_STATUS_SUCCESS) return "scan confirmed with " + std::to_string(scan);
  std::string error;
  auto profile = kvhost::ProfileFor(list, "kvnet", "correct horse battery", {}, false, &error);
  if (!profile) return "scan: " + error;
  kvhost::ConnectResult c = svc.Connect(*profile);
  return c.connected ? "" : "connect: " + c.error;
}

// Scan, connect, `pings` pings and a disconnect; an empty string when all worked.
inline std::string MatrixScanConnectPing(kvhost::Testbed& bed, int pings) {
  kvhost::WlanService svc(bed);
  if (std::string e = MatrixConnect(svc); !e.empty()) return e;
  kvhost::PingResult p = svc.Ping(pings);
  if (p.received != p.sent) return "ping " + std::to_string(p.received) + "/" + std::to_string(p.sent);
  svc.Disconnect();
  return "";
}

// The host's log, for a failing scenario.
inline void DumpLog(kvhost::Testbed& bed) {
  for (const auto& l : bed.host().log_lines()) std::fprintf(stderr, "%s\n", l.c_str());
}

// Tears the bed down (halt, unplug, unload) and checks the contract, the verifier and the leaks.
inline void TearDownClean(kvhost::Testbed& bed) {
  bed.TearDown();
  const kvhost::TestbedFindings f = bed.findings();
  EXPECT_TRUE(f.contract_violations.empty()) << ::testing::PrintToString(f.contract_violations);
  EXPECT_TRUE(f.verifier_findings.empty()) << ::testing::PrintToString(f.verifier_findings);
  EXPECT_EQ(f.leaked_blocks, 0u) << "pool blocks left at unload";
  if (!f.clean()) DumpLog(bed);
}

}  // namespace e2e
