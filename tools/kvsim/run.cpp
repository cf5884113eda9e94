// `kvsim run SCRIPT.json`: a scenario written down as steps, for tests and for reproducing a
// report: the same steps `connect` takes, plus waits, access-point and path-loss changes, the
// adapter's life-cycle events, monitor mode and fault rules, each checked before anything runs.
#include <platform/faults.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "args.h"
#include "command.h"
#include "fault_args.h"
#include "script_steps.h"
#include "session.h"
#include "wlan_modes.h"
#include "world/json.h"

namespace kvsim {
namespace {

// ReadStep decides what a script may hold, and this text lists the same actions and fields by
// hand, so change both together. FaultHelp() is called while the program's static objects are
// being built.
const Usage kUsage{
    "run",
    "SCRIPT.json [--chip C] [--seed N] [--fault RULE]... [--pcap FILE] [--log FILE] [--summary FILE] [--brief]",
    "Runs a scripted scenario. The script is one JSON object:\n"
    "  { \"world\": \"demo-world.json\" (relative to the script) or a world object,\n"
    "    \"chip\": \"kv3302\", \"seed\": 1,\n"
    "    \"steps\": [ { \"action\": \"scan\" },\n"
    "               { \"action\": \"connect\", \"ssid\": \"kvhome\", \"passphrase\": \"...\" },\n"
    "               { \"action\": \"ping\", \"count\": 4 }, ... ] }\n"
    "Actions and their fields:\n"
    "  scan [ssids: [..]]             connect ssid [passphrase | wep_key [shared_key]] [adhoc]\n"
    "  ping [count]                   udp [seconds]             disconnect\n"
    "  wait ms                        ap_silent ssid|bssid [silent]\n"
    "  ap_deauth ssid|bssid [reason]  move ssid|bssid path_loss_db (the adapter's link to that AP)\n"
    "  roam_expected [within_ms]      (a roaming completion, and its keys, must come in time)\n"
    "  surprise_remove                reset                     pause    restart\n"
    "  power state (\"D0\" | \"D3\")      radio on                  monitor on [channel]\n"
    "  fault rule (the platform's text form, e.g. \"usb.transfer p=0.1 from=2s count=5\")\n"
    "The whole script is checked before it runs, steps the operating system would not issue in\n"
    "that state too (a second pause, a restart while running, a second surprise removal); a step\n"
    "that fails stops the run (exit 1).\n"
    "Options on the command line override the script's chip and seed.\n\n" + FaultHelp() +
        "\nA fault step's rule is in force from that step on.",
    {{"chip", "C", "kv3301, kv3302 or kv3303 (overrides the script's)"},
     {"seed", "N", "seed of the simulated machine (overrides the script's; default 1)"},
     FaultOption(),
     {"pcap", "FILE", "every frame on the medium, with radiotap headers, to FILE"},
     {"log", "FILE", "the host's JSON log (indications, error-log entries, contract findings) to FILE"},
     {"summary", "FILE", "one JSON object with the run's results to FILE (fields: sim/host/README.md)"},
     {"brief", "", "print the run's steps and results, not the service's timeline"}},
    1,
    1,
    "kvsim run roam.json --seed 3 --summary roam-summary.json"};

using sim::json::Value;

using Step = ScriptStep;

// The checks of one step's fields; every message names the step.
class StepReader {
 public:
  // Keeps a reference to the step's JSON, so that value must outlive the reader. The getters do
  // not stop at a bad field: they record the error through Fail and still return a value, so the
  // caller can read on and ask ok() once at the end.
  StepReader(const Value& v, std::size_t index) : v_(v), index_(index) {}
  std::string action() const { return sim::json::StringOr(v_, "action", ""); }
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  std::string String(const char* key, bool required, const std::string& fallback = "") {
    const Value* m = sim::json::Get(v_, key);
    if (m == nullptr) {
      if (required) Fail(std::string("needs \"") + key + "\"");
      return fallback;
    }
    // A value of the wrong type gives an empty string, not the fallback.
    if (!m->is_string()) Fail(std::string("\"") + key + "\" is a string");
    return m->is_string() ? m->get<std::string>() : std::string();
  }
  double Number(const char* key, bool required, double fallback, double min, double max) {
    const Value* m = sim::json::Get(v_, key);
    if (m == nullptr) {
      if (required) Fail(std::string("needs \"") + key + "\"");
      return fallback;
    }
    const double n = m->is_number() ? m->get<double>() : 0;
    // The negated range test also refuses a NaN, which compares false with both limits. The limits
    // themselves are allowed.
    if (!m->is_number() || !(n >= min && n <= max)) {
      std::ostringstream s;
      s << "\"" << key << "\": a number from " << min << " to " << max;
      Fail(s.str());
      return fallback;
    }
    return n;
  }
  bool Bool(const char* key, bool required, bool fallback) {
    const Value* m = sim::json::Get(v_, key);
    if (m == nullptr) {
      if (required) Fail(std::string("needs \"") + key + "\"");
      return fallback;
    }
    if (!m->is_boolean()) Fail(std::string("\"") + key + "\" is true or false");
    // The type test comes first, so get<bool>() is not reached for a value of another type.
    return m->is_boolean() && m->get<bool>();
  }
  std::vector<std::string> Strings(const char* key) {
    std::vector<std::string> out;
    const Value* m = sim::json::Get(v_, key);
    if (m == nullptr) return out;
    if (!m->is_array()) {
      Fail(std::string("\"") + key + "\" is a list of strings");
      return out;
    }
    for (const Value& e : *m) {
      if (!e.is_string()) Fail(std::string("\"") + key + "\" is a list of strings");
      // A wrong element still takes its place as an empty string; the recorded error keeps the
      // step from being used.
      out.push_back(e.is_string() ? e.get<std::string>() : std::string());
    }
    return out;
  }
  void Fail(const std::string& why) {
    // Keeps the first error only, so that a later check on the same field does not hide the cause:
    // a missing "ssid" is reported as needed, not as having the wrong length. The index counts
    // from 0 and the message from 1, so index 2 reads "step 3".
    if (error_.empty()) error_ = "step " + std::to_string(index_ + 1) + " (" + action() + "): " + why;
  }
  // Fields the action does not take are mistakes worth naming.
  void Only(std::initializer_list<const char*> keys) {
    for (const auto& [k, m] : v_.items()) {
      (void)m;
      // "action" is accepted everywhere, so callers list just the other fields; an empty list
      // means the step takes nothing more.
      bool known = k == "action";
      for (const char* key : keys) known = known || k == key;
      if (!known) Fail("unknown field \"" + k + "\"");
    }
  }

 private:
  const Value& v_;
  std::size_t index_;
  std::string error_;
};

// An access point by BSSID ("aa:bb:cc:dd:ee:ff") or, failing that, the first with the SSID.
sim::AccessPoint* FindAp(Session& s, const std::string& name) {
  // The comparison is on text, so a BSSID must be written the way ToString prints it. Every BSSID
  // is tried before the name is taken as an SSID.
  for (auto& ap : s.bed().world().access_points())
    if (ap->config().bssid.ToString() == name) return ap.get();
  return s.bed().world().FindAp(name);
}

// Says the text whether or not the step succeeded and passes ok through, so a step can report and
// end in one return.
bool Note(Session& s, bool ok, const std::string& what) {
  s.Say(what);
  return ok;
}

// Only NDIS_STATUS_SUCCESS passes; another status fails the step, and that ends the run.
bool Oid(Session& s, const std::string& what, NDIS_STATUS st) {
  return Note(s, st == NDIS_STATUS_SUCCESS, what + ": " + StatusText(st));
}

}  // namespace

// Tests the action against the state the earlier steps left, then records the change. A refusal
// returns its reason before anything in *life is written. The fields ending in _at hold the number
// of the step that caused the state, and 0 means not in that state, so step must count from 1.
// Actions not named here pass without effect.
std::optional<std::string> AdvanceLife(const std::string& action, const std::string& state, std::size_t step, Life* life) {
  auto since = [](std::size_t at) { return " (since step " + std::to_string(at) + ")"; };
  if (action == "pause") {
    // Sleep is tested before pause because D3 leaves paused_at set as well; the other way round, a
    // sleeping adapter would be reported as merely paused.
    if (life->asleep_at) return "the adapter sleeps in D3" + since(life->asleep_at) + ": only a running adapter is paused";
    if (life->paused_at) return "the adapter is already paused" + since(life->paused_at);
    life->paused_at = step;
  } else if (action == "restart") {
    if (life->removed_at) return "the adapter was surprise-removed at step " + std::to_string(life->removed_at);
    if (life->asleep_at) return "the adapter sleeps in D3" + since(life->asleep_at) + ": it is woken, not restarted";
    if (!life->paused_at) return "the adapter is running: only a paused adapter is restarted";
    life->paused_at = 0;
  } else if (action == "surprise_remove") {
    if (life->removed_at) return "the adapter was already surprise-removed at step " + std::to_string(life->removed_at);
    life->removed_at = step;
  } else if (action == "power" && state == "D3") {
    if (life->asleep_at) return "the adapter already sleeps in D3" + since(life->asleep_at);
    life->asleep_at = step;
    // Must be worked out before paused_at is set on the next line. After a pause at step 2 and D3
    // at step 3 it is false, so D0 leaves the adapter paused since step 2 and a restart is
    // accepted. Without that pause it is true, D0 clears paused_at, and a restart is refused.
    life->paused_for_sleep = !life->paused_at;
    if (!life->paused_at) life->paused_at = step;
  } else if (action == "power" && state == "D0") {
    if (!life->asleep_at) return std::string("the adapter is already in D0: only a sleeping adapter is woken");
    life->asleep_at = 0;
    if (life->paused_for_sleep) life->paused_at = 0;
    life->paused_for_sleep = false;
  }
  return std::nullopt;
}

namespace {

// Turns one JSON step into a closure to be run later, or returns nothing with the reason in
// *error. Fields are checked first, then the adapter's life cycle; no Session is touched here. The
// closures run after this function has returned, so they capture copies of what they need and not
// the reader or the world.
std::optional<Step> ReadStep(const Value& v, std::size_t index, const sim::WorldDesc& world, Life* life,
                             std::string* error) {
  if (!v.is_object()) {
    *error = "step " + std::to_string(index + 1) + ": an object with an \"action\" expected";
    return std::nullopt;
  }
  StepReader r(v, index);
  const std::string a = r.action();
  // "bssid" names one access point, "ssid" the first with that SSID.
  auto ap_named = [&]() {
    const std::string bssid = r.String("bssid", false), ssid = r.String("ssid", false);
    // True when both are missing and also when both are given; an empty string counts as missing.
    if (bssid.empty() == ssid.empty()) {
      r.Fail("needs \"ssid\" or \"bssid\"");
      return std::string();
    }
    bool found = false;
    for (const auto& ap : world.access_points)
      found = found || (bssid.empty() ? ap.config.ssid == ssid : ap.config.bssid.ToString() == bssid);
    // Found out while reading, so a wrong name shows before the run. The steps that use the name
    // dereference the result of FindAp directly and rely on this check.
    if (!found) r.Fail("the world has no access point '" + Printable(bssid.empty() ? ssid : bssid) + "'");
    return bssid.empty() ? ssid : bssid;
  };
  // An unknown action leaves run null, but it is also recorded as an error in r, so such a step is
  // not returned.
  Step step{a, nullptr};
  if (a == "scan") {
    r.Only({"ssids"});
    auto ssids = r.Strings("ssids");
    step.run = [ssids](Session& s) { return s.Scan(ssids); };
  } else if (a == "connect") {
    r.Only({"ssid", "passphrase", "wep_key", "shared_key", "adhoc"});
    const std::string ssid = r.String("ssid", true), pass = r.String("passphrase", false);
    const std::string hex = r.String("wep_key", false);
    const bool shared = r.Bool("shared_key", false, false), adhoc = r.Bool("adhoc", false, false);
    std::vector<UCHAR> wep;
    if (!hex.empty()) {
      auto k = ParseWepKey(hex);
      if (!k) r.Fail("\"wep_key\": 10 or 26 hex digits");
      if (k) wep = *k;
    }
    if (!pass.empty() && !hex.empty()) r.Fail("\"passphrase\" and \"wep_key\" exclude each other");
    if (adhoc && (!pass.empty() || !hex.empty())) r.Fail("\"adhoc\": open ad hoc networks only");
    // An empty passphrase skips this check, since it stands for joining without one; the limits
    // are those of a WPA passphrase.
    if (!pass.empty() && (pass.size() < 8 || pass.size() > 63)) r.Fail("\"passphrase\": 8 to 63 characters");
    if (ssid.empty() || ssid.size() > 32) r.Fail("\"ssid\": 1 to 32 bytes");
    step.run = [=](Session& s) {
      // Scans first when the summary holds no scan results yet, so a script may begin with a
      // connect step. If that scan fails, Connect is not tried.
      if (s.summary().scan.empty() && !s.Scan()) return false;
      return s.Connect(ssid, pass, wep, shared, adhoc);
    };
  } else if (a == "ping") {
    r.Only({"count"});
    // The range is checked before the cast to int, which drops a fraction: 2.5 sends 2.
    const int count = static_cast<int>(r.Number("count", false, 4, 1, 100000));
    step.run = [count](Session& s) { return s.RunTraffic(Traffic{Traffic::Kind::Ping, count, 0}); };
  } else if (a == "udp") {
    r.Only({"seconds"});
    const double seconds = r.Number("seconds", false, 1, 0.001, 3600);
    // Rounded rather than cut, since a product of doubles can land just under the whole number
    // that was meant.
    const auto span = static_cast<plat::VTime>(std::llround(seconds * plat::kSec));
    step.run = [span](Session& s) { return s.RunTraffic(Traffic{Traffic::Kind::Udp, 0, span}); };
  } else if (a == "disconnect") {
    r.Only({});
    step.run = [](Session& s) { return s.Disconnect(); };
  } else if (a == "wait") {
    r.Only({"ms"});
    const double ms = r.Number("ms", true, 0, 0, 3600e3);
    step.run = [ms](Session& s) {
      s.Say("wait " + std::to_string(static_cast<long long>(ms)) + " ms");
      // Time on the simulated clock passes here; the timeline is printed afterwards, so that what
      // happened during the wait appears under this step.
      s.service().RunFor(static_cast<plat::VTime>(std::llround(ms * plat::kMs)));
      s.PrintTimeline();
      return true;
    };
  } else if (a == "ap_silent") {
    r.Only({"ssid", "bssid", "silent"});
    const std::string ssid = ap_named();
    const bool silent = r.Bool("silent", false, true);
    step.run = [=](Session& s) {
      FindAp(s, ssid)->SetSilent(silent);
      return Note(s, true, "access point '" + Printable(ssid) + (silent ? "' falls silent" : "' speaks again"));
    };
  } else if (a == "ap_deauth") {
    r.Only({"ssid", "bssid", "reason"});
    const std::string ssid = ap_named();
    // The limits match the range of std::uint16_t, so the cast can lose only a fraction.
    const auto reason = static_cast<std::uint16_t>(r.Number("reason", false, 1, 0, 65535));
    step.run = [=](Session& s) {
      FindAp(s, ssid)->Deauthenticate(s.service().own_address(), reason);
      return Note(s, true, "access point '" + Printable(ssid) + "' deauthenticates us, reason " + std::to_string(reason));
    };
  } else if (a == "move") {
    r.Only({"ssid", "bssid", "path_loss_db"});
    const std::string ssid = ap_named();
    const double db = r.Number("path_loss_db", true, 0, 0, 200);
    step.run = [=](Session& s) {
      // The number is the new loss itself, not a change added to the old one.
      s.bed().medium().SetPathLoss(*s.bed().radio(), FindAp(s, ssid)->radio(), db);
      std::ostringstream t;
      t << "path loss to '" << Printable(ssid) << "' now " << db << " dB";
      return Note(s, true, t.str());
    };
  } else if (a == "roam_expected") {
    r.Only({"within_ms"});
    const double ms = r.Number("within_ms", false, 5000, 1, 3600e3);
    step.run = [ms](Session& s) {
      kvhost::HostAdapter& ad = *s.bed().adapter();
      // Counted at the start of the step, so a completion that came during an earlier step does
      // not satisfy this one.
      const std::size_t before = ad.CountStatus(NDIS_STATUS_DOT11_ROAMING_COMPLETION);
      // One deadline covers both waits. With within_ms at 5000 and a completion after 1200 ms, the
      // handshake gets the remaining 3800 ms; the second wait is held at 0 or above in case the
      // first used up the time.
      const plat::VTime limit = s.bed().machine().Now() + static_cast<plat::VTime>(std::llround(ms * plat::kMs));
      bool roamed = s.service().RunUntil([&] { return ad.CountStatus(NDIS_STATUS_DOT11_ROAMING_COMPLETION) > before; },
                                         limit - s.bed().machine().Now());
      // With WPA or WPA2 the new association is ready once its handshake has installed the keys.
      const ULONG auth = s.summary().auth;
      if (roamed && (auth == DOT11_AUTH_ALGO_WPA_PSK || auth == DOT11_AUTH_ALGO_RSNA_PSK))
        roamed = s.service().RunUntil([&] { return s.service().handshake_complete(); },
                                      std::max<plat::VTime>(limit - s.bed().machine().Now(), 0));
      s.PrintTimeline();
      return Note(s, roamed, roamed ? "roamed to " + s.service().bssid().ToString() : "no roaming completion in time");
    };
  } else if (a == "surprise_remove") {
    r.Only({});
    step.run = [](Session& s) {
      s.bed().adapter()->SurpriseRemove();
      s.PrintTimeline();
      return Note(s, true, "the adapter was pulled out");
    };
  } else if (a == "reset") {
    r.Only({});
    step.run = [](Session& s) { return Oid(s, "reset", s.bed().adapter()->Reset()); };
  } else if (a == "pause") {
    r.Only({});
    step.run = [](Session& s) { return Oid(s, "pause", s.bed().adapter()->Pause()); };
  } else if (a == "restart") {
    r.Only({});
    step.run = [](Session& s) { return Oid(s, "restart", s.bed().adapter()->Restart()); };
  } else if (a == "power") {
    r.Only({"state"});
    const std::string state = r.String("state", true);
    // Checked here because the closure below treats whatever is not "D3" as D0.
    if (state != "D0" && state != "D3") r.Fail("\"state\": \"D0\" or \"D3\"");
    step.run = [state](Session& s) {
      return Oid(s, "OID_PNP_SET_POWER " + state,
                 s.bed().adapter()->SetPower(state == "D3" ? NdisDeviceStateD3 : NdisDeviceStateD0).status);
    };
  } else if (a == "radio") {
    r.Only({"on"});
    const bool on = r.Bool("on", true, true);
    step.run = [on](Session& s) {
      // A new Modes is built for each radio or monitor step, so nothing kept inside the object
      // carries over to a later step.
      kvhost::Modes modes(*s.bed().adapter(), s.bed().machine());
      const NDIS_STATUS st = modes.SetRadio(on);
      s.PrintTimeline();
      return Oid(s, std::string("radio ") + (on ? "on" : "off") + " (OID_DOT11_NIC_POWER_STATE)", st);
    };
  } else if (a == "monitor") {
    r.Only({"on", "channel"});
    const bool on = r.Bool("on", true, true);
    // The fallback 0 lies outside the accepted 1 to 14, so in the closure it can only mean that no
    // channel was given.
    const auto channel = static_cast<ULONG>(r.Number("channel", false, 0, 1, 14));
    step.run = [on, channel](Session& s) {
      kvhost::Modes modes(*s.bed().adapter(), s.bed().machine());
      if (!on) return Oid(s, "network monitor mode off (extensible station again)", modes.LeaveMonitor());
      // The channel given, else the one the radio is on.
      ULONG ch = channel;
      // The radio's own channel is used only if it lies in 1 to 14: a radio on 11 gives 11, and
      // one on 0 or 36 gives 6.
      if (ch == 0) ch = s.bed().radio()->channel() >= 1 && s.bed().radio()->channel() <= 14 ? s.bed().radio()->channel() : 6;
      const NDIS_STATUS st = modes.EnterMonitor(ch);
      s.PrintTimeline();
      return Oid(s, "network monitor mode on channel " + std::to_string(ch), st);
    };
  } else if (a == "fault") {
    r.Only({"rule"});
    const std::string text = r.String("rule", true);
    std::string why;
    // Parsed while reading, so a malformed rule is refused before the run starts; the rule is
    // added only when the step's turn comes.
    auto rule = ParseFaultRule(text, &why);
    if (!rule) r.Fail("\"rule\": not a fault rule: '" + Printable(text) + "': " + why);
    step.run = [rule](Session& s) {
      plat::faults::Add(*rule);
      return Note(s, true, "fault rule " + plat::faults::Describe(*rule));
    };
  } else if (a.empty()) {
    r.Fail("no \"action\"");
  } else {
    r.Fail("unknown action");
  }
  if (r.ok()) {
    // Reached only when the fields are good, so a step with a bad field does not change *life. The
    // index is raised by one because AdvanceLife keeps 0 for a state that does not hold.
    if (auto why = AdvanceLife(a, sim::json::StringOr(v, "state", ""), index + 1, life)) r.Fail(*why);
  }
  if (!r.ok()) {
    *error = r.error();
    return std::nullopt;
  }
  return step;
}

// Keeps the slash so that a file name can be appended directly: "a/b/run.json" gives "a/b/", and a
// bare "run.json" gives an empty string, which leaves the name relative to the current folder.
std::string Folder(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

// Checks the whole script before a Session exists, so an error found here leaves nothing started.
// Problems in the script's contents return kExitFailed through bad, while command-line errors and
// a missing or unknown chip are treated as usage errors.
int Run(const std::vector<std::string>& argv, const Io& io) {
  Args a;
  if (int rc = 0; !Parse(kUsage, argv, io, &a, &rc)) return rc;
  const std::string path = a.operands()[0];
  auto bad = [&](const std::string& why) {
    std::fprintf(io.err, "kvsim run: %s: %s\n", path.c_str(), why.c_str());
    return kExitFailed;
  };
  // Tested before opening because some systems let a folder be opened for reading, and the failure
  // would then show up later as bad JSON. The error_code form does not throw for a missing path,
  // which falls through to the next check.
  if (std::error_code ec; std::filesystem::is_directory(path, ec)) return bad("a folder, not a script");
  std::ifstream in(path, std::ios::binary);
  if (!in) return bad("cannot read it");
  std::stringstream text;
  text << in.rdbuf();
  std::string error;
  auto script = sim::json::Parse(text.str(), &error);
  if (!script) return bad(error);
  if (!script->is_object()) return bad("a JSON object expected");
  for (const auto& [k, v] : script->items()) {
    (void)v;
    if (k != "world" && k != "chip" && k != "seed" && k != "steps") return bad("unknown field \"" + k + "\"");
  }

  // The world: a file next to the script, or the description itself.
  const Value* w = sim::json::Get(*script, "world");
  std::optional<sim::WorldDesc> world;
  if (w == nullptr) return bad("needs \"world\"");
  if (w->is_string()) {
    const std::string name = w->get<std::string>();
    // A name that starts with a slash is used as it stands. Otherwise "world.json" named in
    // "tests/run.json" becomes "tests/world.json", whatever the current folder is.
    const std::string file = !name.empty() && name[0] == '/' ? name : Folder(path) + name;
    world = sim::LoadWorld(file, &error);
  } else if (w->is_object()) {
    world = sim::ReadWorld(*w, &error);
  } else {
    return bad("\"world\": a file name or a world object");
  }
  if (!world) return bad("world: " + error);

  std::string chip_name = a.Has("chip") ? a.Get("chip") : sim::json::StringOr(*script, "chip", "");
  if (chip_name.empty()) return UsageError(kUsage, io, "no chip: give --chip or \"chip\" in the script");
  const std::uint16_t chip = kvhost::ChipFromName(chip_name);
  if (chip == 0) return UsageError(kUsage, io, "unknown chip '" + Printable(chip_name) + "' (kv3301, kv3302 or kv3303)");
  std::uint64_t seed = 1;
  if (a.Has("seed")) {
    auto s = SeedArg(kUsage, a, io);
    if (!s) return kExitUsage;
    seed = *s;
  } else if (const Value* s = sim::json::Get(*script, "seed")) {
    // A seed that is not a number becomes -1 and is refused along with the negative ones. The
    // value is read as a double, which holds every whole number up to 9007199254740992 (2 to the
    // power 53) exactly; beyond that, neighbouring seeds could merge into one.
    const double n = s->is_number() ? s->get<double>() : -1;
    if (n < 0 || n > 9007199254740992.0 || n != std::floor(n)) return bad("\"seed\": a whole number");
    seed = static_cast<std::uint64_t>(n);
  }

  const Value* steps_v = sim::json::Get(*script, "steps");
  if (steps_v == nullptr || !steps_v->is_array() || steps_v->empty())
    return bad("\"steps\": a list of at least one step");
  std::vector<Step> steps;
  // One Life is carried through the whole list, so the steps must be read in the order in which
  // they will run.
  Life life;
  for (std::size_t i = 0; i < steps_v->size(); ++i) {
    auto step = ReadStep((*steps_v)[i], i, *world, &life, &error);
    if (!step) return bad(error);
    steps.push_back(std::move(*step));
  }

  auto faults = FaultArgs(kUsage, a, io);
  if (!faults) return kExitUsage;

  Session s(kUsage, io);
  SessionOptions o;
  o.chip = chip;
  o.seed = seed;
  // Moved only after the steps have been read, since ReadStep checks names against the world. The
  // steps hold copies of those names, not references into it.
  o.world = std::move(*world);
  o.log_path = a.Get("log");
  o.pcap_path = a.Get("pcap");
  o.summary_path = a.Get("summary");
  o.brief = a.Has("brief");
  // These rules go in with the options, before the first step, while a "fault" step adds its rule
  // during the run.
  o.faults = std::move(*faults);
  // Finish is called on this path too and supplies the exit status; its argument says whether the
  // run failed.
  if (!s.Start(std::move(o))) return s.Finish(true);
  bool ok = true;
  // The steps share one session, so each starts from the state the one before left, and the first
  // failure ends the loop.
  for (std::size_t i = 0; i < steps.size() && ok; ++i) {
    ok = steps[i].run(s);
    if (!ok) std::fprintf(io.err, "kvsim run: step %zu (%s) failed; the run stops\n", i + 1, steps[i].action.c_str());
  }
  return s.Finish(!ok);
}

// Being a namespace-scope object, it is constructed during static initialisation, after kUsage,
// which stands earlier in the same file.
const Registration reg{"run", "runs a scripted scenario (JSON steps) on one chip", Run};

}  // namespace

// Puts steps held in a string through the same ReadStep checks as the command, with a Life of its
// own. Unlike the command, it accepts an empty list and returns an empty vector. A bad step
// returns nothing at all rather than the steps read so far, with the reason in *error.
std::optional<std::vector<ScriptStep>> ReadScriptSteps(const std::string& steps_json, const sim::WorldDesc& world,
                                                       std::string* error) {
  auto v = sim::json::Parse(steps_json, error);
  if (!v) return std::nullopt;
  if (!v->is_array()) {
    *error = "\"steps\": a list of steps";
    return std::nullopt;
  }
  std::vector<ScriptStep> steps;
  Life life;
  for (std::size_t i = 0; i < v->size(); ++i) {
    auto step = ReadStep((*v)[i], i, world, &life, error);
    if (!step) return std::nullopt;
    steps.push_back(std::move(*step));
  }
  return steps;
}
}  // namespace kvsim
