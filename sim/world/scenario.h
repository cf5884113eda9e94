// World descriptions (in code or a small JSON file) and the world they build.
//
// JSON form:
//   { "medium": { "path_loss_db": 50, "noise_stddev_db": 0, "short_slot": true, "rate_sensitivity": false },
//     "access_points": [ { "ssid": "home", "bssid": "02:00:00:00:01:01", "channel": 6,
//                          "security": "open" | "wep" | "wpa" | "wpa2", "passphrase": "...",
//                          "wep_keys": ["0102030405"], "wep_tx_index": 0, "shared_key": false,
//                          "hidden": false, "echo": true, "beacon_interval": 100, "dtim_period": 2,
//                          "fast_frames": false, "path_loss_db": 55, "ip": "192.168.1.1" } ],
//     "adhoc_peers": [ { "ssid": "party", "addr": "02:00:00:00:03:01", "channel": 1,
//                        "atim_window": 0, "security": "open", "wep_keys": [], "fast_frames": false,
//                        "path_loss_db": 60 } ] }
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "world/access_point.h"
#include "world/adhoc_peer.h"
#include "world/medium.h"

namespace sim {

struct WorldDesc {
  MediumOptions medium;
  struct Ap {
    ApConfig config;
    double path_loss_db = 50;  // to radios placed into the world
  };
  struct Peer {
    AdhocConfig config;
    double path_loss_db = 50;
  };
  std::vector<Ap> access_points;
  std::vector<Peer> adhoc_peers;
};

// nullopt (and *error set) when the text is not a valid description.
std::optional<WorldDesc> ParseWorld(std::string_view json, std::string* error = nullptr);
// The same from a parsed JSON value (a world object inside a kvsim script).
std::optional<WorldDesc> ReadWorld(const nlohmann::json& root, std::string* error = nullptr);
std::optional<WorldDesc> LoadWorld(const std::string& path, std::string* error = nullptr);
std::optional<net::Ipv4> ParseIpv4(std::string_view text);

class World {
 public:
  World(plat::Machine& machine, WorldDesc desc);
  ~World();

  Medium& medium() { return *medium_; }
  const WorldDesc& desc() const { return desc_; }
  std::vector<std::unique_ptr<AccessPoint>>& access_points() { return aps_; }
  std::vector<std::unique_ptr<AdhocPeer>>& adhoc_peers() { return peers_; }
  AccessPoint* FindAp(std::string_view ssid);

  // Sets the path loss between an outside radio (a chip, a test station) and every AP and peer.
  void Place(const Radio& radio);

 private:
  WorldDesc desc_;
  std::unique_ptr<Medium> medium_;
  std::vector<std::unique_ptr<AccessPoint>> aps_;
  std::vector<std::unique_ptr<AdhocPeer>> peers_;
};

}  // namespace sim
