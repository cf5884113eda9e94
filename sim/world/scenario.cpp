#include "world/scenario.h"

#include <fstream>
#include <sstream>

#include "world/json.h"

namespace sim {
namespace {

bool Fail(std::string* error, std::string why) {
  if (error) *error = std::move(why);
  return false;
}

std::optional<Security> ParseSecurity(const std::string& s) {
  if (s == "open") return Security::Open;
  if (s == "wep") return Security::Wep;
  if (s == "wpa") return Security::Wpa;
  if (s == "wpa2") return Security::Wpa2;
  return std::nullopt;
}

bool ParseWepKeys(const json::Value& v, std::array<Bytes, 4>* keys, std::string* error) {
  const json::Value* list = v.Get("wep_keys");
  if (!list) return true;
  if (!list->is(json::Value::Type::Array) || list->array.size() > 4) return Fail(error, "wep_keys: up to four hex strings");
  for (std::size_t i = 0; i < list->array.size(); ++i) {
    const auto& k = list->array[i];
    if (!k.is(json::Value::Type::String)) return Fail(error, "wep_keys: hex strings");
    Bytes b = FromHex(k.string);
    if (!b.empty() && b.size() != 5 && b.size() != 13) return Fail(error, "wep_keys: 5 or 13 bytes");
    (*keys)[i] = b;
  }
  return true;
}

bool ParseAp(const json::Value& v, WorldDesc::Ap* out, std::string* error) {
  if (!v.is(json::Value::Type::Object)) return Fail(error, "access point: object expected");
  ApConfig& c = out->config;
  c.ssid = v.StringOr("ssid", c.ssid);
  if (c.ssid.size() > 32) return Fail(error, "ssid longer than 32 bytes");
  if (auto b = v.Get("bssid")) {
    auto a = b->is(json::Value::Type::String) ? MacAddr::Parse(b->string) : std::nullopt;
    if (!a || a->IsGroup()) return Fail(error, "bssid: unicast address expected");
    c.bssid = *a;
  }
  c.channel = static_cast<int>(v.NumberOr("channel", c.channel));
  if (ChannelFrequency(c.channel) == 0) return Fail(error, "channel " + std::to_string(c.channel) + " does not exist");
  auto sec = ParseSecurity(v.StringOr("security", "open"));
  if (!sec) return Fail(error, "security: open, wep, wpa or wpa2");
  c.security = *sec;
  c.passphrase = v.StringOr("passphrase", "");
  if ((c.security == Security::Wpa || c.security == Security::Wpa2) && (c.passphrase.size() < 8 || c.passphrase.size() > 63))
    return Fail(error, "passphrase: 8 to 63 characters");
  if (c.security == Security::Wpa) c.pairwise = c.group = crypto::Cipher::Tkip;
  if (!ParseWepKeys(v, &c.wep_keys, error)) return false;
  c.wep_tx_index = static_cast<int>(v.NumberOr("wep_tx_index", 0));
  if (c.wep_tx_index < 0 || c.wep_tx_index > 3) return Fail(error, "wep_tx_index: 0 to 3");
  if (c.security == Security::Wep && c.wep_keys[c.wep_tx_index].empty()) return Fail(error, "wep: no transmit key");
  c.allow_shared_auth = v.BoolOr("shared_key", false);
  c.hidden = v.BoolOr("hidden", false);
  c.echo = v.BoolOr("echo", c.echo);
  c.fast_frames = v.BoolOr("fast_frames", c.fast_frames);
  double bi = v.NumberOr("beacon_interval", c.beacon_interval_tu);
  if (bi < 1 || bi > 65535) return Fail(error, "beacon_interval: 1 to 65535");
  c.beacon_interval_tu = static_cast<std::uint16_t>(bi);
  double dtim = v.NumberOr("dtim_period", c.dtim_period);
  if (dtim < 1 || dtim > 255) return Fail(error, "dtim_period: 1 to 255");
  c.dtim_period = static_cast<std::uint8_t>(dtim);
  if (auto ip = v.Get("ip")) {
    auto a = ip->is(json::Value::Type::String) ? ParseIpv4(ip->string) : std::nullopt;
    if (!a) return Fail(error, "ip: dotted quad expected");
    c.ip = *a;
  }
  out->path_loss_db = v.NumberOr("path_loss_db", out->path_loss_db);
  return true;
}

bool ParsePeer(const json::Value& v, WorldDesc::Peer* out, std::string* error) {
  if (!v.is(json::Value::Type::Object)) return Fail(error, "ad hoc peer: object expected");
  AdhocConfig& c = out->config;
  c.ssid = v.StringOr("ssid", c.ssid);
  if (c.ssid.size() > 32) return Fail(error, "ssid longer than 32 bytes");
  if (auto b = v.Get("addr")) {
    auto a = b->is(json::Value::Type::String) ? MacAddr::Parse(b->string) : std::nullopt;
    if (!a || a->IsGroup()) return Fail(error, "addr: unicast address expected");
    c.addr = *a;
  }
  c.channel = static_cast<int>(v.NumberOr("channel", c.channel));
  if (ChannelFrequency(c.channel) == 0) return Fail(error, "channel " + std::to_string(c.channel) + " does not exist");
  c.atim_window = static_cast<std::uint16_t>(v.NumberOr("atim_window", 0));
  auto sec = ParseSecurity(v.StringOr("security", "open"));
  if (!sec || (*sec != Security::Open && *sec != Security::Wep)) return Fail(error, "ad hoc security: open or wep");
  c.security = *sec;
  if (!ParseWepKeys(v, &c.wep_keys, error)) return false;
  c.fast_frames = v.BoolOr("fast_frames", c.fast_frames);
  out->path_loss_db = v.NumberOr("path_loss_db", out->path_loss_db);
  return true;
}

}  // namespace

std::optional<net::Ipv4> ParseIpv4(std::string_view text) {
  net::Ipv4 ip = 0;
  int parts = 0;
  std::size_t i = 0;
  while (parts < 4) {
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
    unsigned v = 0;
    int digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4) {
      v = v * 10 + static_cast<unsigned>(text[i++] - '0');
      ++digits;
    }
    if (v > 255) return std::nullopt;
    ip = (ip << 8) | v;
    if (++parts < 4) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
  }
  if (i != text.size()) return std::nullopt;
  return ip;
}

std::optional<WorldDesc> ParseWorld(std::string_view text, std::string* error) {
  auto root = json::Parse(text, error);
  if (!root) return std::nullopt;
  if (!root->is(json::Value::Type::Object)) {
    Fail(error, "world: object expected");
    return std::nullopt;
  }
  WorldDesc d;
  if (const json::Value* m = root->Get("medium")) {
    d.medium.default_path_loss_db = m->NumberOr("path_loss_db", d.medium.default_path_loss_db);
    d.medium.noise_stddev_db = m->NumberOr("noise_stddev_db", d.medium.noise_stddev_db);
    d.medium.short_slot = m->BoolOr("short_slot", d.medium.short_slot);
    d.medium.rate_sensitivity = m->BoolOr("rate_sensitivity", d.medium.rate_sensitivity);
  }
  if (const json::Value* aps = root->Get("access_points")) {
    if (!aps->is(json::Value::Type::Array)) {
      Fail(error, "access_points: array expected");
      return std::nullopt;
    }
    for (const auto& a : aps->array) {
      WorldDesc::Ap ap;
      ap.path_loss_db = d.medium.default_path_loss_db;
      if (!ParseAp(a, &ap, error)) return std::nullopt;
      d.access_points.push_back(std::move(ap));
    }
  }
  if (const json::Value* peers = root->Get("adhoc_peers")) {
    if (!peers->is(json::Value::Type::Array)) {
      Fail(error, "adhoc_peers: array expected");
      return std::nullopt;
    }
    for (const auto& p : peers->array) {
      WorldDesc::Peer peer;
      peer.path_loss_db = d.medium.default_path_loss_db;
      if (!ParsePeer(p, &peer, error)) return std::nullopt;
      d.adhoc_peers.push_back(std::move(peer));
    }
  }
  return d;
}

std::optional<WorldDesc> LoadWorld(const std::string& path, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    Fail(error, "cannot read " + path);
    return std::nullopt;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  return ParseWorld(ss.str(), error);
}

World::World(plat::Machine& machine, WorldDesc desc) : desc_(std::move(desc)) {
  medium_ = std::make_unique<Medium>(machine, desc_.medium);
  for (const auto& a : desc_.access_points) aps_.push_back(std::make_unique<AccessPoint>(*medium_, a.config));
  for (const auto& p : desc_.adhoc_peers) peers_.push_back(std::make_unique<AdhocPeer>(*medium_, p.config));
}

World::~World() {
  peers_.clear();
  aps_.clear();
}

AccessPoint* World::FindAp(std::string_view ssid) {
  for (auto& ap : aps_)
    if (ap->config().ssid == ssid) return ap.get();
  return nullptr;
}

void World::Place(const Radio& radio) {
  for (std::size_t i = 0; i < aps_.size(); ++i) medium_->SetPathLoss(radio, aps_[i]->radio(), desc_.access_points[i].path_loss_db);
  for (std::size_t i = 0; i < peers_.size(); ++i)
    medium_->SetPathLoss(radio, peers_[i]->radio(), desc_.adhoc_peers[i].path_loss_db);
}

}  // namespace sim
