#include "swarm_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <platform/faults.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "fault_args.h"
#include "script_steps.h"
#include "session.h"
#include "usb/usb_device.h"
#include "wlan_modes.h"
#include "world/access_point.h"

namespace kvsim::swarm {

namespace {

using nlohmann::ordered_json;

const Usage kCaseUsage{"swarm", "", "", {}, 0, 0, ""};

const World* WorldNamed(const std::vector<World>& worlds, const std::string& name) {
  for (const World& w : worlds)
    if (w.name == name) return &w;
  return nullptr;
}

// The case's steps with its mid-life fault rules as fault steps, and for each the case's step
// number (0 for a fault step).
ordered_json ScriptOf(const Case& c, std::vector<std::size_t>* life_step) {
  ordered_json all = ordered_json::array();
  for (std::size_t k = 1; k <= c.steps.size(); ++k) {
    for (const FaultSpec& f : c.faults)
      if (f.at == k) {
        all.push_back({{"action", "fault"}, {"rule", f.rule}});
        life_step->push_back(0);
      }
    all.push_back(c.steps[k - 1]);
    life_step->push_back(k);
  }
  return all;
}

// A rule that can still fire: an nth rule until it fired, others until their count is spent.
bool Armed(const plat::faults::Rule& rule, plat::faults::RuleId id) {
  const std::uint64_t fired = plat::faults::Fired(id);
  if (rule.mode == plat::faults::Mode::Nth) return fired == 0;
  return rule.count == 0 || fired < rule.count;
}

// The first access point of the world an 11b/g adapter reaches without a directed scan.
const sim::WorldDesc::Ap* RecoveryAp(const sim::WorldDesc& w) {
  for (const auto& ap : w.access_points)
    if (ap.config.channel >= 1 && ap.config.channel <= 14 && !ap.config.hidden) return &ap;
  return nullptr;
}

// One scan, connect and ping of the recovery network; "" when all worked.
std::string ScanConnectPing(Session& s, const sim::WorldDesc::Ap& ap) {
  if (s.connected()) s.Disconnect();
  if (!s.Scan()) return "the scan failed";
  const auto& cfg = ap.config;
  std::vector<UCHAR> wep;
  if (cfg.security == sim::Security::Wep) {
    const auto& k = cfg.wep_keys[static_cast<std::size_t>(cfg.wep_tx_index)];
    wep.assign(k.begin(), k.end());
  }
  const bool wpa = cfg.security == sim::Security::Wpa || cfg.security == sim::Security::Wpa2;
  if (!s.Connect(cfg.ssid, wpa ? cfg.passphrase : "", wep, cfg.allow_shared_auth && !wep.empty(), false))
    return "the connect failed";
  const kvhost::PingResult p = s.service().Ping(4);
  if (p.received < 3) return "the ping got " + std::to_string(p.received) + " of " + std::to_string(p.sent) + " answers";
  return "";
}

// Reads the bounded operations out of the host's log; `finish` is when the teardown began.
void OpsFromLog(const std::vector<std::string>& lines, std::int64_t finish, Record* r) {
  std::int64_t load = -1, last_pause = -1, last_t = 0;
  bool surprise = false, init_seen = false;
  struct Scan {
    std::int64_t issued;
  };
  std::vector<Scan> scans;  // confirmations outstanding
  auto end_scans = [&](std::int64_t) { scans.clear(); };
  for (const std::string& line : lines) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) continue;
    const std::int64_t t = j.value("t", std::int64_t{0});
    last_t = std::max(last_t, t);
    const std::string ev = j.value("event", std::string());
    if (ev == "load") {
      load = t;
    } else if (ev == "initialize") {
      init_seen = true;
      if (load >= 0) r->ops.push_back({"initialize", load, t, false, ""});
      end_scans(t);
    } else if (ev == "reset") {
      r->ops.push_back({"reset", j.value("issued", t), t, false, j.value("reason", std::string())});
      end_scans(t);
    } else if (ev == "pause") {
      last_pause = t;
      end_scans(t);
    } else if (ev == "surprise_removal") {
      surprise = true;
      end_scans(t);
    } else if (ev == "halt") {
      std::int64_t start = last_pause;
      if (t >= finish) start = std::max(start, finish);
      if (start >= 0) r->ops.push_back({"halt", start, t, surprise, j.value("action", std::string())});
      end_scans(t);
    } else if (ev == "oid_request" && j.value("oid", std::string()) == "OID_DOT11_SCAN_REQUEST" &&
               j.value("status", std::string()) == "NDIS_STATUS_SUCCESS") {
      scans.push_back({j.value("issued", t)});
    } else if (ev == "status" && j.value("code", std::string()) == "NDIS_STATUS_DOT11_SCAN_CONFIRM" && !scans.empty()) {
      r->ops.push_back({"scan", scans.front().issued, t, false, "its confirmation"});
      scans.erase(scans.begin());
    } else if (ev == "run_ended") {
      end_scans(t);
    }
  }
  if (load >= 0 && !init_seen) r->ops.push_back({"initialize", load, -1, false, ""});
  for (const Scan& s : scans) r->ops.push_back({"scan", s.issued, -1, false, "its confirmation"});
  r->open_until = last_t;
}

}  // namespace

std::optional<std::string> CheckCase(const Case& c, const std::vector<World>& worlds) {
  const World* w = WorldNamed(worlds, c.world);
  if (w == nullptr) return "no world '" + c.world + "'";
  if (kvhost::ChipFromName(c.chip) == 0) return "no chip '" + c.chip + "'";
  for (const FaultSpec& f : c.faults) {
    std::string why;
    if (!ParseFaultRule(f.rule, &why)) return "fault '" + f.rule + "': " + why;
    if (f.at > c.steps.size()) return "fault '" + f.rule + "': no step " + std::to_string(f.at);
  }
  std::vector<std::size_t> map;
  std::string error;
  if (!ReadScriptSteps(ScriptOf(c, &map).dump(), w->desc, &error)) return error;
  return std::nullopt;
}

Record RunCaseHere(const Case& c, const std::vector<World>& worlds) {
  Record r;
  const World& w = *WorldNamed(worlds, c.world);
  std::vector<std::size_t> life_step;
  std::string error;
  const ordered_json script = ScriptOf(c, &life_step);
  auto steps = ReadScriptSteps(script.dump(), w.desc, &error);
  std::vector<plat::faults::Rule> load_rules, step_rules;
  // The mid-life rules in the order their fault steps come.
  for (std::size_t k = 0; k <= c.steps.size(); ++k)
    for (const FaultSpec& f : c.faults)
      if (f.at == k) (k == 0 ? load_rules : step_rules).push_back(*ParseFaultRule(f.rule, &error));
  // Rule ids are handed out in order: the load's rules, then the fault steps'.
  const plat::faults::RuleId before = plat::faults::Add(plat::faults::Rule::NthHit("swarm.none", 1));
  plat::faults::Remove(before);
  std::vector<std::pair<plat::faults::Rule, plat::faults::RuleId>> rules;
  for (const auto& rule : load_rules) rules.push_back({rule, before + 1 + rules.size()});
  auto any_armed = [&] {
    for (const auto& [rule, id] : rules)
      if (Armed(rule, id)) return true;
    return false;
  };

  // KV_SWARM_TRACE=FILE writes the case's timeline and the driver's debug output to FILE, the
  // host's JSON log to FILE.log and the medium's frames to FILE.pcap (to follow one case by hand).
  const char* trace_path = std::getenv("KV_SWARM_TRACE");
  std::FILE* trace = trace_path != nullptr ? std::fopen(trace_path, "w") : nullptr;
  std::FILE* null = std::fopen("/dev/null", "w");
  Io io{trace != nullptr ? trace : null, trace != nullptr ? trace : null};
  {
    Session s(kCaseUsage, io);
    SessionOptions o;
    o.chip = kvhost::ChipFromName(c.chip);
    o.seed = c.seed;
    o.world = w.desc;
    o.brief = trace == nullptr;
    o.faults = load_rules;
    if (trace != nullptr) {
      o.log_path = std::string(trace_path) + ".log";
      o.pcap_path = std::string(trace_path) + ".pcap";
    }
    r.started = s.Start(std::move(o));
    kvhost::Testbed& bed = s.bed();
    // A hang is in force until the transfers it hung end, its rule lifted or not: whether one
    // held a transfer at any time from `since` on.
    auto hang_held_since = [&](std::int64_t since) {
      const kvsim::usb::UsbDevice& d = bed.device();
      return d.hung_transfers() != 0 || (d.last_hung_end() >= 0 && d.last_hung_end() >= since);
    };
    // The first sight of a removal request, and whether a fault was in force then (the request
    // may come from a hung transfer's time-out, within this poll's 10 ms).
    plat::EventId poll = 0;
    auto check_removal = [&] {
      if (!r.removal_requested && bed.adapter() != nullptr && bed.adapter()->removal_requested()) {
        r.removal_requested = true;
        r.armed_at_removal = any_armed() || hang_held_since(bed.machine().Now() - 10 * plat::kMs);
      }
    };
    std::function<void()> watch = [&] {
      poll = 0;
      check_removal();
      if (!r.removal_requested) poll = bed.machine().After(10 * plat::kMs, "swarm removal watch", watch);
    };
    Life life;
    bool monitor = false, radio_off = false;
    // Access points the life silenced or moved out of reach: a ping may fail for the world's sake.
    std::set<std::string> world_down;
    if (r.started) {
      watch();
      for (std::size_t i = 0; i < steps->size() && !bed.host().ended(); ++i) {
        const ScriptStep& step = (*steps)[i];
        if (life_step[i] == 0) {
          rules.push_back({step_rules[rules.size() - load_rules.size()], before + 1 + rules.size()});
          step.run(s);
          continue;
        }
        const ordered_json& js = c.steps[life_step[i] - 1];
        const std::string state = js.value("state", std::string());
        AdvanceLife(step.action, state, life_step[i], &life);
        if (step.action == "monitor") monitor = js.value("on", true);
        if (step.action == "ap_silent" || step.action == "move") {
          const std::string ap = js.value("ssid", js.value("bssid", std::string()));
          const bool down = step.action == "ap_silent" ? js.value("silent", true) : js.value("path_loss_db", 0.0) > 75;
          if (down) world_down.insert(ap);
          else world_down.erase(ap);
        }
        const std::int64_t t0 = bed.machine().Now();
        const bool ok = step.run(s);
        const std::int64_t t1 = bed.machine().Now();
        // A radio change that failed leaves the radio as it was, as the OS knows. (A monitor step
        // may fail at its channel with the mode changed: the mode is taken as asked for.)
        if (step.action == "radio" && ok) radio_off = !js.value("on", true);
        if (step.action == "pause") r.ops.push_back({"pause", t0, t1, false, "step " + std::to_string(life_step[i])});
        if (step.action == "power")
          r.ops.push_back({"power", t0, t1, false, state + ", step " + std::to_string(life_step[i])});
        if (step.action == "surprise_remove") r.surprise_removed = true;
        const bool linking = step.action == "connect" || step.action == "reset" || (step.action == "power" && state == "D0");
        // The service takes in the indications the step left (a disassociation after a reset).
        if (ok && linking && !bed.host().ended()) s.service().RunFor(0);
        // A step during which a hang held a transfer may have lost a frame of its handshake to
        // it, which only the peer's time-out mends.
        if (ok && linking && !r.surprise_removed && !bed.host().ended() && !r.removal_requested && s.connected() &&
            world_down.empty() && !any_armed() && !hang_held_since(t0)) {
          const kvhost::PingResult p = s.service().Ping(3);
          r.links.push_back({life_step[i], step.action, p.received > 0});
        }
      }
      // A removal the last step asked for is seen before the faults are lifted.
      check_removal();
      // Recovery: every fault lifted, the world as described, the adapter running again.
      if (!bed.host().ended() && !r.surprise_removed && !r.removal_requested && bed.adapter() != nullptr) {
        r.recovery_tried = true;
        plat::faults::Clear();
        rules.clear();
        for (auto& ap : bed.world().access_points()) {
          ap->SetSilent(false);
          for (const auto& d : w.desc.access_points)
            if (d.config.bssid == ap->config().bssid) bed.medium().SetPathLoss(*bed.radio(), ap->radio(), d.path_loss_db);
        }
        kvhost::HostAdapter& ad = *bed.adapter();
        // Woken, then restarted when it was paused before it went to sleep.
        if (life.asleep_at) ad.SetPower(NdisDeviceStateD0);
        if (life.paused_at && !(life.asleep_at && life.paused_for_sleep)) ad.Restart();
        kvhost::Modes modes(ad, bed.machine());
        if (monitor) modes.LeaveMonitor();
        if (radio_off) modes.SetRadio(true);
        const sim::WorldDesc::Ap* ap = RecoveryAp(w.desc);
        const std::size_t resets_before = ad.resets_by_os();
        std::string why = ScanConnectPing(s, *ap);
        if (why.empty()) {
          r.recovery = "by itself";
        } else if (!ad.removal_requested() && !bed.host().ended()) {
          s.service().RunFor(30 * plat::kSec);
          const std::string second = ScanConnectPing(s, *ap);
          if (second.empty()) {
            r.recovery = ad.resets_by_os() > resets_before ? "after the hang check's reset" : "by itself, later";
          } else if (!ad.removal_requested() && !bed.host().ended()) {
            const NDIS_STATUS st = ad.Reset();
            const std::string third = ScanConnectPing(s, *ap);
            if (third.empty()) r.recovery = "after one reset";
            else
              r.recovery = "faults lifted: " + why + "; 30 s later: " + second + "; after a reset (" + StatusText(st) +
                           "): " + third;
          } else {
            r.recovery = "faults lifted: " + why + "; then 30 s later: " + second;
          }
        } else {
          r.recovery = "faults lifted: " + why;
        }
        r.recovered = r.recovery.rfind("by itself", 0) == 0 || r.recovery.rfind("after", 0) == 0;
        if (ad.removal_requested()) {
          check_removal();
          // Allowed while a hang was still in force (its transfers not yet ended).
          r.recovered = r.armed_at_removal;
          r.recovery = r.armed_at_removal ? "asked for its removal while a hang was in force (" + why + ")"
                                          : "asked for its removal with every fault lifted (" + why + ")";
        }
      }
      if (poll != 0) bed.machine().Cancel(poll);
    }
    const std::int64_t finish = bed.machine().Now();
    if (trace != nullptr) bed.machine().DumpDebugLog(trace);
    s.Finish(false);
    r.ended = bed.host().end_reason();
    const kvhost::TestbedFindings f = bed.findings();
    r.verifier = f.verifier_findings;
    r.contract = f.contract_violations;
    r.leaked_blocks = f.leaked_blocks;
    OpsFromLog(bed.host().log_lines(), finish, &r);
  }
  std::fclose(null);
  if (trace != nullptr) std::fclose(trace);
  return r;
}

namespace {

struct Running {
  pid_t pid = 0;
  std::size_t index = 0;
  std::string record_path, err_path;
  std::chrono::steady_clock::time_point started;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The sanitizer's own lines of a report (the ones that name what happened), at most a few.
std::string ReportOf(const std::string& err) {
  std::string out;
  std::istringstream in(err);
  std::string line;
  int kept = 0;
  while (std::getline(in, line) && kept < 3) {
    if (line.find("ERROR: ") != std::string::npos || line.find("runtime error:") != std::string::npos ||
        line.find("SUMMARY: ") != std::string::npos) {
      // "==1234==ERROR: ...": the process number differs from run to run.
      if (line.rfind("==", 0) == 0) {
        const auto end = line.find("==", 2);
        if (end != std::string::npos) line = line.substr(end + 2);
      }
      out += (out.empty() ? "" : " | ") + line;
      ++kept;
    }
  }
  return out;
}

}  // namespace

std::vector<Outcome> RunCases(const std::vector<Case>& cases, const std::vector<World>& worlds, const RunOptions& o) {
  std::vector<Outcome> out(cases.size());
  std::error_code ec;
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path(ec) / ("kvsim-swarm-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir, ec);
  std::vector<Running> running;
  std::size_t next = 0;
  std::fflush(nullptr);
  while (next < cases.size() || !running.empty()) {
    while (next < cases.size() && running.size() < std::max(1u, o.jobs)) {
      Running run;
      run.index = next++;
      run.record_path = (dir / ("case-" + std::to_string(run.index) + ".json")).string();
      run.err_path = (dir / ("case-" + std::to_string(run.index) + ".err")).string();
      run.started = std::chrono::steady_clock::now();
      const pid_t pid = fork();
      if (pid == 0) {
        const int err = open(run.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (err >= 0) {
          dup2(err, 2);
          close(err);
        }
        const Record r = RunCaseHere(cases[run.index], worlds);
        const std::string text = ToJson(r).dump();
        std::FILE* f = std::fopen(run.record_path.c_str(), "wb");
        if (f != nullptr) {
          std::fwrite(text.data(), 1, text.size(), f);
          std::fclose(f);
        }
        // No exit handlers: the leak check of the simulated machine already ran.
        _exit(f != nullptr ? 0 : 3);
      }
      run.pid = pid;
      running.push_back(run);
    }
    bool reaped = false;
    for (std::size_t i = 0; i < running.size();) {
      Running& run = running[i];
      int status = 0;
      const pid_t done = waitpid(run.pid, &status, WNOHANG);
      const double wall =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - run.started).count();
      bool killed = false;
      if (done == 0 && wall > o.wall_limit_seconds) {
        kill(run.pid, SIGKILL);
        waitpid(run.pid, &status, 0);
        killed = true;
      } else if (done == 0) {
        ++i;
        continue;
      }
      Outcome& oc = out[run.index];
      oc.wall_seconds = wall;
      const std::string text = ReadFile(run.record_path);
      auto j = nlohmann::json::parse(text, nullptr, false);
      const bool clean_exit = !killed && WIFEXITED(status) && WEXITSTATUS(status) == 0 && !j.is_discarded();
      if (clean_exit) oc.record = RecordFromJson(j);
      if (killed) {
        oc.record.timed_out = true;
      } else if (!clean_exit) {
        oc.record.crashed = true;
        oc.record.crash_report = ReportOf(ReadFile(run.err_path));
        if (oc.record.crash_report.empty())
          oc.record.crash_report = WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                                       : "exit status " + std::to_string(WEXITSTATUS(status));
      }
      oc.verdicts = Judge(oc.record);
      std::filesystem::remove(run.record_path, ec);
      std::filesystem::remove(run.err_path, ec);
      if (o.done) o.done(run.index, oc);
      running.erase(running.begin() + static_cast<std::ptrdiff_t>(i));
      reaped = true;
    }
    if (!reaped) usleep(2000);
  }
  std::filesystem::remove_all(dir, ec);
  return out;
}

}  // namespace kvsim::swarm
