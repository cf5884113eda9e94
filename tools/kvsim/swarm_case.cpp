/*
 * Turns a seed into a random test case and moves cases to and from JSON. Generate takes its
 * choices from one Draw in a fixed order (chip, world, steps, then fault rules), so a seed gives
 * the same case as long as the world list and that order stay as they are. While it adds steps, a
 * State follows what they should do to the adapter, and LifeStep offers the actions that fit it.
 * LoadWorlds supplies the worlds, ToJson and FromJson write and read the kept form, and PointsOf
 * names a case's fault points for reports.
 */
#include "swarm_case.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "script_steps.h"
#include "world/access_point.h"

namespace kvsim::swarm {

using nlohmann::ordered_json;

// Two sources feed the same generator. With a byte buffer, each draw takes two bytes, low byte
// first, so 34 12 (hex) gives 0x1234; past the end the bytes read as 0, so a short buffer still
// makes a whole case. Otherwise the seeded state is used.
std::uint64_t Draw::Next() {
  if (bytes_ != nullptr) {
    std::uint64_t v = 0;
    for (int i = 0; i < 2; ++i, ++at_) v |= static_cast<std::uint64_t>(at_ < size_ ? bytes_[at_] : 0) << (8 * i);
    return v;
  }
  // This is SplitMix64: the state moves by a fixed step and the output is a mix of it. The
  // unsigned sums and products are meant to wrap.
  std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

namespace {

// LoadWorlds keeps a world only if one access point passes this test, and LifeStep draws from
// those that pass, so its list is never empty for a loaded world.
bool Reachable(const sim::WorldDesc::Ap& ap) { return ap.config.channel >= 1 && ap.config.channel <= 14; }

std::string Hex(const sim::Bytes& b) {
  std::string s;
  char h[3];
  for (auto c : b) {
    std::snprintf(h, sizeof h, "%02x", c);
    s += h;
  }
  return s;
}

// The connect step of an access point, with the credentials its security needs.
ordered_json ConnectStep(const sim::WorldDesc::Ap& ap) {
  ordered_json s = {{"action", "connect"}, {"ssid", ap.config.ssid}};
  switch (ap.config.security) {
    case sim::Security::Wpa:
    case sim::Security::Wpa2: s["passphrase"] = ap.config.passphrase; break;
    case sim::Security::Wep:
      s["wep_key"] = Hex(ap.config.wep_keys[static_cast<std::size_t>(ap.config.wep_tx_index)]);
      if (ap.config.allow_shared_auth) s["shared_key"] = true;
      break;
    case sim::Security::Open: break;
  }
  return s;
}

// The endpoints every chip has: control and two bulk pairs (which pair carries messages and which
// frames differs by chip).
constexpr const char* kEndpoints[] = {"ep00", "ep01", "ep81", "ep02", "ep82"};

// Tags of the driver's pool allocations (memory order), for pool.alloc rules with a key.
constexpr const char* kTags[] = {"KyrM", "KyrH", "RtlS", "Nt11", "halm", "KHmt", "KMsg", "Tryk",
                                 "Kyra", "Kyrb", "usbm", "usbi", "utxp", "KVam"};

// Builds one rule as text: a point drawn by weight, a key where the point takes one, then when and
// how often it strikes, as in "usb.stall key=ep02 every=3 count=2 from=2500ms".
std::string FaultRule(Draw& d, const std::string& chip) {
  // Points by weight: the USB points most, since they have the most keys.
  static constexpr struct {
    const char* point;
    unsigned weight;
  } kPoints[] = {{"usb.transfer", 4}, {"usb.stall", 3},  {"usb.hang", 4},          {"usb.reply", 3},
                 {"pool.alloc", 2},   {"pool.tag", 3},   {"mdl.map", 1},           {"ndis.config.open", 1},
                 {"usb.config_size_query", 1}};
  unsigned total = 0;
  for (const auto& p : kPoints) total += p.weight;
  unsigned pick = static_cast<unsigned>(d.Below(total));
  std::string point;
  // The weights add up to 22. A pick of 9 passes usb.transfer (9 - 4 = 5) and usb.stall (5 - 3 =
  // 2) and stops at usb.hang, since 2 is below 4.
  for (const auto& p : kPoints) {
    if (pick < p.weight) {
      point = p.point;
      break;
    }
    pick -= p.weight;
  }
  std::string rule;
  // pool.tag is a name used only for the draw: the rule it makes is pool.alloc narrowed by a key,
  // which PointsOf later counts apart from plain pool.alloc.
  if (point == "pool.tag") {
    rule = std::string("pool.alloc key=") + kTags[d.Below(std::size(kTags))];
  } else if (point == "usb.reply") {
    static constexpr const char* kChipNames[] = {"kv3301", "kv3302", "kv3303"};
    rule = "usb.reply key=" + (d.Chance(90) ? chip : std::string(kChipNames[d.Below(3)]));
  } else if (point.rfind("usb.", 0) == 0 && point != "usb.config_size_query") {
    rule = point + " key=" + kEndpoints[d.Below(std::size(kEndpoints))];
  } else {
    rule = point;
  }
  // Single faults (nth, count=1) and lasting ones (every, p, no count) about equally often.
  const unsigned mode = static_cast<unsigned>(d.Below(100));
  // Values 0 to 44 give nth, 45 to 74 give every and 75 to 99 give p. The last two get no count in
  // 40 of 100 draws and so go on striking.
  if (mode < 45) {
    const std::uint64_t n = d.Chance(50) ? d.Between(1, 3) : d.Chance(70) ? d.Between(4, 12) : d.Between(13, 60);
    rule += " nth=" + std::to_string(n);
    if (d.Chance(30)) rule += " count=1";
  } else {
    if (mode < 75) {
      const std::uint64_t every = d.Chance(40) ? 1 : d.Between(2, 6);
      rule += " every=" + std::to_string(every);
    } else {
      static constexpr const char* kP[] = {"0.02", "0.05", "0.1", "0.2", "0.5"};
      rule += std::string(" p=") + kP[d.Below(std::size(kP))];
    }
    const unsigned c = static_cast<unsigned>(d.Below(100));
    if (c < 30) rule += " count=1";
    else if (c < 60) rule += " count=" + std::to_string(d.Between(2, 6));
  }
  if (d.Chance(20)) rule += " from=" + std::to_string(d.Between(1, 200) * 100) + "ms";
  return rule;
}

// What the generator knows of the adapter as its steps leave it.
struct State {
  Life life;
  // What the steps should lead to, not what a run shows: a connect sets connected even if a fault
  // would make it fail, and neither a reset nor a sleep clears it.
  bool connected = false, monitor = false, radio_off = false, silent = false;
};

ordered_json LifeStep(Draw& d, const sim::WorldDesc& w, State& st, std::size_t step, std::size_t steps) {
  std::vector<const sim::WorldDesc::Ap*> aps;
  for (const auto& ap : w.access_points)
    if (Reachable(ap)) aps.push_back(&ap);
  const bool running = !st.life.paused_at && !st.life.asleep_at;
  struct Option {
    const char* action;
    unsigned weight;
    bool ok;
  };
  const bool station = running && !st.monitor && !st.radio_off;
  // wait and move fit any state, so the total is never 0. Ways out of a state weigh more than ways
  // in: switching the radio back on has weight 10 against 2 for switching it off. A fresh adapter
  // has a total of 40 before the last step, 12 of it for connect.
  const Option options[] = {
      {"scan", 6, station},
      {"connect", 12, station},
      {"ping", st.connected ? 10u : 1u, running},
      {"udp", st.connected ? 3u : 0u, running},
      {"wait", 5, true},
      {"disconnect", 4, station && st.connected},
      {"reset", 4, !st.life.asleep_at},
      {"pause", 3, running},
      {"restart", 8, st.life.paused_at && !st.life.asleep_at},
      {"D3", 3, !st.life.asleep_at},
      {"D0", 12, st.life.asleep_at != 0},
      {"radio_off", 2, running && !st.radio_off && !st.monitor},
      {"radio_on", 10, running && st.radio_off},
      {"monitor_on", 2, running && !st.monitor && !st.radio_off},
      {"monitor_off", 10, running && st.monitor},
      {"move", 2, true},
      {"ap_silent", 2, st.connected},
      {"ap_deauth", 2, st.connected},
      {"surprise_remove", step == steps ? 3u : 0u, true},
  };
  unsigned total = 0;
  for (const auto& o : options) total += o.ok ? o.weight : 0;
  unsigned pick = static_cast<unsigned>(d.Below(total));
  std::string a;
  for (const auto& o : options) {
    if (!o.ok) continue;
    if (pick < o.weight) {
      a = o.action;
      break;
    }
    pick -= o.weight;
  }
  // Drawn for every step, used or not. Moving this into the branches would shift the draws that
  // follow and change the case behind a seed.
  const sim::WorldDesc::Ap& ap = *aps[d.Below(aps.size())];
  ordered_json s;
  if (a == "scan") {
    s = {{"action", "scan"}};
    if (d.Chance(25)) s["ssids"] = ordered_json::array({ap.config.ssid});
  } else if (a == "connect") {
    s = ConnectStep(ap);
    st.connected = true;
    if (st.silent) st.silent = false;
  } else if (a == "ping") {
    s = {{"action", "ping"}, {"count", d.Between(1, 6)}};
  } else if (a == "udp") {
    s = {{"action", "udp"}, {"seconds", static_cast<double>(d.Between(1, 10)) / 10}};
  } else if (a == "wait") {
    s = {{"action", "wait"}, {"ms", d.Chance(60) ? d.Between(10, 2000) : d.Between(2000, 40000)}};
  } else if (a == "disconnect") {
    s = {{"action", "disconnect"}};
    st.connected = false;
  } else if (a == "reset" || a == "pause" || a == "restart" || a == "surprise_remove") {
    s = {{"action", a}};
  } else if (a == "D3" || a == "D0") {
    s = {{"action", "power"}, {"state", a}};
  } else if (a == "radio_off" || a == "radio_on") {
    s = {{"action", "radio"}, {"on", a == "radio_on"}};
    st.radio_off = a == "radio_off";
    if (st.radio_off) st.connected = false;
  } else if (a == "monitor_on" || a == "monitor_off") {
    s = {{"action", "monitor"}, {"on", a == "monitor_on"}};
    st.monitor = a == "monitor_on";
    if (st.monitor) {
      st.connected = false;
      if (d.Chance(50)) s["channel"] = d.Between(1, 13);
    }
  } else if (a == "move") {
    s = {{"action", "move"}, {"ssid", ap.config.ssid}, {"path_loss_db", d.Between(50, 95)}};
  } else if (a == "ap_silent") {
    st.silent = !st.silent;
    s = {{"action", "ap_silent"}, {"ssid", ap.config.ssid}, {"silent", st.silent}};
  } else {
    s = {{"action", "ap_deauth"}, {"ssid", ap.config.ssid}, {"reason", d.Between(1, 8)}};
  }
  AdvanceLife(s["action"].get<std::string>(), s.value("state", std::string()), step, &st.life);
  return s;
}

}  // namespace

std::vector<World> LoadWorlds(const std::string& folder, std::string* error) {
  std::vector<World> out;
  std::error_code ec;
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec))
    if (e.path().extension() == ".json") names.push_back(e.path().filename().string());
  // Generate picks a world by its index, so the order must not hang on the file system. Adding or
  // removing a file can still change which world a seed gets.
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    std::string why;
    auto w = sim::LoadWorld(folder + "/" + n, &why);
    // A file that does not load is skipped and its reason dropped; the caller hears of trouble
    // only when no world at all is left.
    if (!w) continue;
    if (std::any_of(w->access_points.begin(), w->access_points.end(), Reachable)) out.push_back({n, std::move(*w)});
  }
  if (out.empty()) *error = "no world with an access point on channels 1 to 14 in " + folder;
  return out;
}

Case Generate(std::uint64_t seed, const std::string& chip, const std::vector<World>& worlds) {
  Draw d(seed);
  return Generate(d, seed, chip, worlds);
}

Case Generate(Draw& d, std::uint64_t seed, const std::string& chip, const std::vector<World>& worlds) {
  Case c;
  c.seed = seed;
  static constexpr const char* kChipNames[] = {"kv3301", "kv3302", "kv3303"};
  // Drawn even when the caller names the chip, so the draws after it stay in step: one seed gives
  // the same world and life on each chip.
  const std::string drawn = kChipNames[d.Below(3)];
  c.chip = chip.empty() ? drawn : chip;
  const World& w = worlds[d.Below(worlds.size())];
  c.world = w.name;
  const std::size_t steps = d.Between(4, 15);
  State st;
  for (std::size_t i = 1; i <= steps; ++i) {
    ordered_json s = LifeStep(d, w.desc, st, i, steps);
    // A hidden network is found by a scan that names it.
    if (s["action"] == "connect") {
      // The scan goes in just before its connect and is not counted in steps, so a case can hold
      // more than 15.
      for (const auto& ap : w.desc.access_points)
        if (ap.config.hidden && ap.config.ssid == s["ssid"])
          c.steps.push_back({{"action", "scan"}, {"ssids", ordered_json::array({ap.config.ssid})}});
    }
    c.steps.push_back(std::move(s));
  }
  const std::size_t rules = d.Between(1, 3);
  for (std::size_t i = 0; i < rules; ++i) {
    FaultSpec f;
    f.rule = FaultRule(d, c.chip);
    f.at = d.Chance(50) ? 0 : d.Between(1, c.steps.size());
    c.faults.push_back(std::move(f));
  }
  return c;
}

ordered_json ToJson(const Case& c) {
  ordered_json faults = ordered_json::array();
  for (const FaultSpec& f : c.faults) faults.push_back({{"rule", f.rule}, {"at", f.at}});
  return {{"seed", c.seed}, {"chip", c.chip}, {"world", c.world}, {"faults", faults}, {"steps", c.steps}};
}

// Refuses the first wrong field with a message and returns nullopt. Extra fields such as open,
// verdict and detail are ignored, so kept files read back. The steps themselves are copied
// unchecked; Replay calls CheckCase for the rest.
std::optional<Case> FromJson(const ordered_json& j, std::string* error) {
  auto bad = [&](const std::string& why) -> std::optional<Case> {
    *error = why;
    return std::nullopt;
  };
  if (!j.is_object()) return bad("a JSON object expected");
  Case c;
  if (!j.contains("seed") || !j["seed"].is_number_unsigned()) return bad("\"seed\": a whole number");
  c.seed = j["seed"].get<std::uint64_t>();
  if (!j.contains("chip") || !j["chip"].is_string()) return bad("\"chip\": kv3301, kv3302 or kv3303");
  c.chip = j["chip"].get<std::string>();
  if (c.chip != "kv3301" && c.chip != "kv3302" && c.chip != "kv3303") return bad("\"chip\": kv3301, kv3302 or kv3303");
  if (!j.contains("world") || !j["world"].is_string()) return bad("\"world\": a world file's name");
  c.world = j["world"].get<std::string>();
  if (j.contains("faults")) {
    if (!j["faults"].is_array()) return bad("\"faults\": a list");
    for (const auto& f : j["faults"]) {
      if (!f.is_object() || !f.contains("rule") || !f["rule"].is_string())
        return bad("\"faults\": objects with a \"rule\"");
      FaultSpec s;
      s.rule = f["rule"].get<std::string>();
      if (f.contains("at")) {
        if (!f["at"].is_number_unsigned()) return bad("\"at\": a step number (0: from the load on)");
        s.at = f["at"].get<std::size_t>();
      }
      c.faults.push_back(std::move(s));
    }
  }
  if (!j.contains("steps") || !j["steps"].is_array()) return bad("\"steps\": a list of steps");
  c.steps = j["steps"];
  for (const FaultSpec& f : c.faults)
    if (f.at > c.steps.size()) return bad("fault '" + f.rule + "' at step " + std::to_string(f.at) + ": no such step");
  return c;
}

std::vector<std::string> PointsOf(const Case& c) {
  std::vector<std::string> out;
  for (const FaultSpec& f : c.faults) {
    std::string p = f.rule.substr(0, f.rule.find(' '));
    // "pool.alloc key=KyrM nth=2" becomes "pool.alloc+tag", so failures tied to one tag get a row
    // of their own in the report.
    if (p == "pool.alloc" && f.rule.find("key=") != std::string::npos) p = "pool.alloc+tag";
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  }
  return out;
}

}  // namespace kvsim::swarm
