/*
 * Turns a JSON world description into a WorldDesc and builds the simulated world from it.
 * LoadWorld reads a file and hands the text to ParseWorld, which parses it for ReadWorld;
 * ReadWorld goes through the medium, the access points and the ad hoc peers in that order and
 * stops at the first part that fails. Fields does the type and range checks and remembers whether
 * one failed. World then creates the medium and attaches the described devices to it, keeping the
 * description because Place later needs its path losses by index.
 */
#include "world/scenario.h"

#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "world/json.h"

namespace sim {
namespace {

// Returns false so that a caller can report and leave in one statement. A null `error` means the
// caller does not want the message.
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

// Default stream formatting drops trailing zeros, so a limit of 200 reads "200" in messages where
// std::to_string would give "200.000000".
std::string NumberText(double v) {
  std::ostringstream s;
  s << v;
  return s.str();
}

// The fields of one object, each checked for its type and range; the first mistake is kept, its
// message led by the object's place in the description ("access_points[1].channel: ...").
class Fields {
 public:
  // Keeps a reference to the JSON value and the raw error pointer, so both must outlive this
  // object.
  Fields(const json::Value& v, std::string where, std::string* error) : v_(v), where_(std::move(where)), error_(error) {}
  bool ok() const { return ok_; }
  // Later failures leave the message alone but ok() stays false, so a parser can go on reading
  // fields and test ok() once at the end. The constant false allows `return f.Fail(...)`.
  bool Fail(const std::string& field, const std::string& why) {
    if (ok_) sim::Fail(error_, where_ + field + why);
    ok_ = false;
    return false;
  }
  // A wrong type records the mistake and still returns the fallback, so the caller gets a usable
  // string and must look at ok() to learn of the error.
  std::string String(const char* key, std::string fallback) {
    const json::Value* m = json::Get(v_, key);
    if (m == nullptr) return fallback;
    if (!m->is_string()) Fail(key, ": a string expected");
    return m->is_string() ? m->get<std::string>() : fallback;
  }
  bool Bool(const char* key, bool fallback) {
    const json::Value* m = json::Get(v_, key);
    if (m == nullptr) return fallback;
    if (!m->is_boolean()) Fail(key, ": true or false expected");
    return m->is_boolean() ? m->get<bool>() : fallback;
  }
  // A finite number in [min, max] (a whole one when `whole`); the fallback when absent or wrong.
  double Number(const char* key, double fallback, double min, double max, bool whole) {
    const json::Value* m = json::Get(v_, key);
    if (m == nullptr) return fallback;
    const double n = m->is_number() ? m->get<double>() : 0;
    // The number test comes first because `n` is a mere 0 for other types. With `whole`, 6.0
    // passes and 6.5 does not.
    const bool fits =
        m->is_number() && std::isfinite(n) && n >= min && n <= max && (!whole || n == std::floor(n));
    if (!fits) {
      // For a wep_tx_index of 7 in the first access point this reads
      // "access_points[0].wep_tx_index: a whole number from 0 to 3 expected, not 7".
      Fail(key, std::string(": ") + (whole ? "a whole number" : "a number") + " from " + NumberText(min) + " to " +
                    NumberText(max) + " expected" + (m->is_number() ? ", not " + NumberText(n) : ""));
      return fallback;
    }
    return n;
  }

 private:
  const json::Value& v_;
  std::string where_;
  std::string* error_;
  bool ok_ = true;
};

// Path loss between two radios, in dB: from none to far beyond any receiver's reach.
constexpr double kMaxPathLossDb = 200;
// The medium's Gaussian spread of every signal, in dB.
constexpr double kMaxNoiseStddevDb = 40;

// A WEP key: 10 or 26 hex digits and nothing else (the empty key stands for no key).
std::optional<Bytes> StrictWepKey(const std::string& hex) {
  if (!hex.empty() && hex.size() != 10 && hex.size() != 26) return std::nullopt;
  // The cast matters: isxdigit is undefined for negative values, which a plain char can hold for
  // non-ASCII bytes.
  for (char c : hex)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
  return FromHex(hex);
}

// Keys go into the slot matching their place in the list, and slots past its end keep what they
// had. Mistakes are written straight to `error`, not through Fields, so callers check ok() first;
// otherwise an earlier message would be overwritten.
bool ParseWepKeys(const json::Value& v, const std::string& where, std::array<Bytes, 4>* keys, std::string* error) {
  const json::Value* list = json::Get(v, "wep_keys");
  if (!list) return true;
  // The limit of four also keeps the index into `keys` within the array below.
  if (!list->is_array() || list->size() > 4) return Fail(error, where + "wep_keys: up to four hex strings");
  for (std::size_t i = 0; i < list->size(); ++i) {
    const auto& k = (*list)[i];
    const std::string field = where + "wep_keys[" + std::to_string(i) + "]";
    if (!k.is_string()) return Fail(error, field + ": hex strings");
    auto b = StrictWepKey(k.get<std::string>());
    if (!b) return Fail(error, field + ": 5 or 13 bytes as 10 or 26 hex digits");
    (*keys)[i] = *b;
  }
  return true;
}

// Two checks: the number must be whole and from 0 to 255, then ChannelFrequency must know it,
// where 0 means no such channel. The second check is skipped after an earlier mistake and also
// covers a fallback used for an absent field.
int ReadChannel(Fields& f, int fallback) {
  const double ch = f.Number("channel", fallback, 0, 255, true);
  if (f.ok() && ChannelFrequency(static_cast<int>(ch)) == 0)
    f.Fail("channel", " " + NumberText(ch) + " does not exist");
  return static_cast<int>(ch);
}

// `out` arrives filled with defaults, and most absent fields keep them. Security, passphrase,
// wep_tx_index, shared_key and hidden instead fall back to the fixed values given here. On false,
// `out` may be partly filled and should be dropped.
bool ParseAp(const json::Value& v, const std::string& where, WorldDesc::Ap* out, std::string* error) {
  if (!v.is_object()) return Fail(error, where + "access point: object expected");
  Fields f(v, where, error);
  ApConfig& c = out->config;
  c.ssid = f.String("ssid", c.ssid);
  if (c.ssid.size() > 32) f.Fail("ssid", " longer than 32 bytes");
  if (auto b = json::Get(v, "bssid")) {
    auto a = b->is_string() ? MacAddr::Parse(b->get<std::string>()) : std::nullopt;
    if (!a || a->IsGroup()) return f.Fail("bssid", ": unicast address expected");
    c.bssid = *a;
  }
  c.channel = ReadChannel(f, c.channel);
  auto sec = ParseSecurity(f.String("security", "open"));
  // Must return here, since the next line dereferences `sec`.
  if (!sec) return f.Fail("security", ": open, wep, wpa or wpa2");
  c.security = *sec;
  c.passphrase = f.String("passphrase", "");
  if ((c.security == Security::Wpa || c.security == Security::Wpa2) && (c.passphrase.size() < 8 || c.passphrase.size() > 63))
    f.Fail("passphrase", ": 8 to 63 characters");
  // WPA uses TKIP for both pairwise and group traffic; the other modes keep the ciphers ApConfig
  // starts with.
  if (c.security == Security::Wpa) c.pairwise = c.group = crypto::Cipher::Tkip;
  // ParseWepKeys writes to `error` directly, so leave now to keep the first message.
  if (!f.ok()) return false;
  if (!ParseWepKeys(v, where, &c.wep_keys, error)) return false;
  // The range 0 to 3, with 0 as the fallback, keeps the index valid for the four-entry key array
  // on the next line.
  c.wep_tx_index = static_cast<int>(f.Number("wep_tx_index", 0, 0, 3, true));
  if (f.ok() && c.security == Security::Wep && c.wep_keys[c.wep_tx_index].empty())
    f.Fail("wep_keys", ": no transmit key at wep_tx_index " + std::to_string(c.wep_tx_index));
  c.allow_shared_auth = f.Bool("shared_key", false);
  c.hidden = f.Bool("hidden", false);
  c.echo = f.Bool("echo", c.echo);
  c.fast_frames = f.Bool("fast_frames", c.fast_frames);
  // The upper limits here and for dtim_period are the largest values of their target types, so the
  // casts lose nothing. The lower limit of 1 rules out a zero period.
  c.beacon_interval_tu = static_cast<std::uint16_t>(f.Number("beacon_interval", c.beacon_interval_tu, 1, 65535, true));
  c.dtim_period = static_cast<std::uint8_t>(f.Number("dtim_period", c.dtim_period, 1, 255, true));
  if (auto ip = json::Get(v, "ip")) {
    auto a = ip->is_string() ? ParseIpv4(ip->get<std::string>()) : std::nullopt;
    if (!a) return f.Fail("ip", ": dotted quad expected");
    c.ip = *a;
  }
  out->path_loss_db = f.Number("path_loss_db", out->path_loss_db, 0, kMaxPathLossDb, false);
  return f.ok();
}

// Follows ParseAp with fewer fields: a peer can be open or WEP, so there is no passphrase to read,
// and no check that a WEP transmit key is present.
bool ParsePeer(const json::Value& v, const std::string& where, WorldDesc::Peer* out, std::string* error) {
  if (!v.is_object()) return Fail(error, where + "ad hoc peer: object expected");
  Fields f(v, where, error);
  AdhocConfig& c = out->config;
  c.ssid = f.String("ssid", c.ssid);
  if (c.ssid.size() > 32) f.Fail("ssid", " longer than 32 bytes");
  if (auto b = json::Get(v, "addr")) {
    auto a = b->is_string() ? MacAddr::Parse(b->get<std::string>()) : std::nullopt;
    if (!a || a->IsGroup()) return f.Fail("addr", ": unicast address expected");
    c.addr = *a;
  }
  c.channel = ReadChannel(f, c.channel);
  c.atim_window = static_cast<std::uint16_t>(f.Number("atim_window", 0, 0, 65535, true));
  auto sec = ParseSecurity(f.String("security", "open"));
  // Checked before the security value is judged and before ParseWepKeys, which bypasses Fields and
  // would replace an earlier message.
  if (!f.ok()) return false;
  if (!sec || (*sec != Security::Open && *sec != Security::Wep)) return f.Fail("security", ": ad hoc security: open or wep");
  c.security = *sec;
  if (!ParseWepKeys(v, where, &c.wep_keys, error)) return false;
  c.fast_frames = f.Bool("fast_frames", c.fast_frames);
  out->path_loss_db = f.Number("path_loss_db", out->path_loss_db, 0, kMaxPathLossDb, false);
  return f.ok();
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
    // Stopping after four digits keeps `v` at 9999 or less, so it cannot overflow before the 255
    // check. A fifth digit then fails as a missing dot or as trailing text.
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
  return ReadWorld(*root, error);
}

// The medium must be read first, because its path loss becomes the default for the access points
// and peers after it. Each section may be absent, so an empty object gives a world with default
// medium options and no devices.
std::optional<WorldDesc> ReadWorld(const nlohmann::json& root, std::string* error) {
  if (!root.is_object()) {
    Fail(error, "world: object expected");
    return std::nullopt;
  }
  WorldDesc d;
  if (const json::Value* m = json::Get(root, "medium")) {
    if (!m->is_object()) {
      Fail(error, "medium: object expected");
      return std::nullopt;
    }
    Fields f(*m, "medium.", error);
    d.medium.default_path_loss_db = f.Number("path_loss_db", d.medium.default_path_loss_db, 0, kMaxPathLossDb, false);
    d.medium.noise_stddev_db = f.Number("noise_stddev_db", d.medium.noise_stddev_db, 0, kMaxNoiseStddevDb, false);
    d.medium.short_slot = f.Bool("short_slot", d.medium.short_slot);
    d.medium.rate_sensitivity = f.Bool("rate_sensitivity", d.medium.rate_sensitivity);
    if (!f.ok()) return std::nullopt;
  }
  if (const json::Value* aps = json::Get(root, "access_points")) {
    if (!aps->is_array()) {
      Fail(error, "access_points: array expected");
      return std::nullopt;
    }
    for (std::size_t i = 0; i < aps->size(); ++i) {
      WorldDesc::Ap ap;
      // With a medium path loss of 60, an access point without its own value gets 60, and one that
      // says 55 gets 55.
      ap.path_loss_db = d.medium.default_path_loss_db;
      if (!ParseAp((*aps)[i], "access_points[" + std::to_string(i) + "].", &ap, error)) return std::nullopt;
      d.access_points.push_back(std::move(ap));
    }
  }
  if (const json::Value* peers = json::Get(root, "adhoc_peers")) {
    if (!peers->is_array()) {
      Fail(error, "adhoc_peers: array expected");
      return std::nullopt;
    }
    for (std::size_t i = 0; i < peers->size(); ++i) {
      WorldDesc::Peer peer;
      peer.path_loss_db = d.medium.default_path_loss_db;
      if (!ParsePeer((*peers)[i], "adhoc_peers[" + std::to_string(i) + "].", &peer, error)) return std::nullopt;
      d.adhoc_peers.push_back(std::move(peer));
    }
  }
  return d;
}

std::optional<WorldDesc> LoadWorld(const std::string& path, std::string* error) {
  std::error_code ec;
  // Tested apart because some systems let a stream open on a directory and fail only when reading.
  // The error_code overload does not throw; a path that does not exist gives false here and is
  // reported by the open below.
  if (std::filesystem::is_directory(path, ec)) {
    Fail(error, path + " is a folder, not a world file");
    return std::nullopt;
  }
  std::ifstream in(path);
  if (!in) {
    Fail(error, "cannot read " + path);
    return std::nullopt;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  return ParseWorld(ss.str(), error);
}

// The configs are read from `desc_`, since `desc` has been moved from. The medium comes first
// because the devices attach to it. Building in list order makes aps_[i] match
// desc_.access_points[i], and likewise for the peers.
World::World(plat::Machine& machine, WorldDesc desc) : desc_(std::move(desc)) {
  medium_ = std::make_unique<Medium>(machine, desc_.medium);
  for (const auto& a : desc_.access_points) aps_.push_back(std::make_unique<AccessPoint>(*medium_, a.config));
  for (const auto& p : desc_.adhoc_peers) peers_.push_back(std::make_unique<AdhocPeer>(*medium_, p.config));
}

// The devices hold a reference to the medium, so they go before it, whatever the order in which
// the members are declared.
World::~World() {
  peers_.clear();
  aps_.clear();
}

// Returns the first match in description order when several share a name, or null. The World keeps
// ownership.
AccessPoint* World::FindAp(std::string_view ssid) {
  for (auto& ap : aps_)
    if (ap->config().ssid == ssid) return ap.get();
  return nullptr;
}

// Pairs devices with descriptions by index, so both lists must keep the order and length the
// constructor gave them. Call it once the radio is attached; losses between the world's own
// devices are not set here.
void World::Place(const Radio& radio) {
  for (std::size_t i = 0; i < aps_.size(); ++i) medium_->SetPathLoss(radio, aps_[i]->radio(), desc_.access_points[i].path_loss_db);
  for (std::size_t i = 0; i < peers_.size(); ++i)
    medium_->SetPathLoss(radio, peers_[i]->radio(), desc_.adhoc_peers[i].path_loss_db);
}

}  // namespace sim
