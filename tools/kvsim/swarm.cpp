// `kvsim swarm`: random whole lives under random faults, each in a process of its own, judged by
// the rules of swarm_judge.h; failing cases shrunk to short scripts and, when asked, kept as
// regressions; a report of verdicts by fault point and chip.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "args.h"
#include "command.h"
#include "swarm_case.h"
#include "swarm_judge.h"
#include "swarm_run.h"
#include "swarm_shrink.h"
#include "testbed.h"

#ifndef KV_SWARM_WORLDS
// Used when --worlds is not given and the build does not define its own folder. It is a relative
// path, so it is looked up from the working directory.
#define KV_SWARM_WORLDS "sim/world"
#endif

namespace kvsim {
namespace {

using nlohmann::ordered_json;
using namespace kvsim::swarm;

#if defined(__SANITIZE_ADDRESS__)
// GCC defines this macro under -fsanitize=address. Replay reads the constant to decide whether an
// open sanitizer case can be judged at all.
constexpr bool kSanitizerBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitizerBuild = true;
#else
constexpr bool kSanitizerBuild = false;
#endif
#else
constexpr bool kSanitizerBuild = false;
#endif

// The defaults in these texts are words only: the values in force are the fallbacks passed to
// number() in Run, so a default has to be changed in both places.
const Usage kUsage{
    "swarm",
    "[--cases N] [--seed S] [--chip C|all] [--jobs J] [--worlds DIR] [--keep DIR] [--shrink N] "
    "[--shrink-seconds S] [--wall-limit SECONDS] [--report FILE] [--open DIR] [--replay FILE|DIR]... [--print-case S | --show S]",
    "Generates N cases per chip from seeds S, S+1, ...: a world, a life of 4 to 15 steps in an\n"
    "order the operating system would issue them, 1 to 3 fault rules at the load or mid-life.\n"
    "Each case runs in a process of its own (J at a time) and is judged by the rules:\n"
    "  sanitizer, finding (verifier, contract), leak, bound (initialise 60 s, reset 30 s; pause, a\n"
    "  power set 10 s; a scan's confirmation 15 s; the host's 120 s for every handler and request),\n"
    "  halt (5 s, 1 s after a surprise removal), dead_link (a connect, reset or wake answers success\n"
    "  with no fault in force, and a ping right after it fails), recovery (with every fault lifted the\n"
    "  adapter scans, connects and pings, by itself, after the hang check's reset or after one reset;\n"
    "  a removal it asks for only while a fault is in force: a rule armed, or a transfer it hung not\n"
    "  yet ended).\n"
    "Failing cases are shrunk (steps and rules dropped, counts lowered, while the same verdict\n"
    "fails), at most --shrink of them (one per verdict, chip and fault point), and written to\n"
    "--keep DIR as JSON. The report gives the verdicts by fault point and chip, each failing seed,\n"
    "the shrunk scripts and the wall time. --replay runs kept cases: a case marked \"open\" must\n"
    "still fail with its verdict, any other must be sound. Exit 1 when a case failed.",
    {{"cases", "N", "cases per chip (default 100)"},
     {"seed", "S", "first seed (default 1)"},
     {"chip", "C", "kv3301, kv3302, kv3303 or all (default all)"},
     {"jobs", "J", "cases at a time (default: the cores)"},
     {"worlds", "DIR", "the worlds to draw from (default: the source tree's sim/world)"},
     {"keep", "DIR", "write each shrunk failing case to DIR"},
     {"shrink", "N", "shrink at most N failing cases (default 12; 0: none)"},
     {"shrink-seconds", "S", "wall time each shrink may take (default 600)"},
     {"report", "FILE", "the report as JSON to FILE"},
     {"replay", "FILE", "run a kept case, or every *.json of a folder (repeatable)", Opt::Repeated},
     {"open", "DIR", "leave out the seeds of DIR's open cases (faults known and kept, which --replay judges)"},
     {"print-case", "S", "print the case of seed S (with --chip) and exit"},
     {"show", "S", "run the case of seed S (with --chip) and print its record and verdicts"},
     {"wall-limit", "SECONDS", "kill a case still running after this wall time (default 300)"}},
    0,
    0,
    "kvsim swarm --cases 300 --seed 1 --jobs 6 --keep tests/swarm/regressions"};

std::string Names(const std::vector<Verdict>& v) {
  std::string s;
  for (const Verdict& x : v) s += (s.empty() ? "" : ",") + x.name;
  return s;
}

// Judges kept cases against what their files say. All files are read and checked before the first
// case runs, so one bad file ends the command with nothing run. An open case passes while its
// recorded verdict is still among those found; any other passes with no verdict at all.
int Replay(const Args& a, const std::vector<World>& worlds, unsigned jobs, double wall, const Io& io) {
  std::vector<std::string> files;
  for (const std::string& p : a.All("replay")) {
    std::error_code ec;
    if (std::filesystem::is_directory(p, ec)) {
      std::vector<std::string> in;
      for (const auto& e : std::filesystem::directory_iterator(p, ec))
        if (e.path().extension() == ".json") in.push_back(e.path().string());
      // directory_iterator gives entries in no set order, so each folder is sorted to keep the run
      // and its printed lines in a stable order. The paths themselves stay in the order of the
      // command line.
      std::sort(in.begin(), in.end());
      files.insert(files.end(), in.begin(), in.end());
    } else {
      files.push_back(p);
    }
  }
  std::vector<Case> cases;
  std::vector<std::string> expect;  // the verdict an open case must still show ("" : sound)
  for (const std::string& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    auto j = ordered_json::parse(text.str(), nullptr, false);
    std::string error;
    auto c = j.is_discarded() ? std::nullopt : FromJson(j, &error);
    if (c) {
      if (auto why = CheckCase(*c, worlds)) error = *why, c.reset();
    }
    if (!c) {
      std::fprintf(io.err, "kvsim swarm: %s: %s\n", f.c_str(), j.is_discarded() ? "not JSON" : error.c_str());
      return kExitFailed;
    }
    cases.push_back(*c);
    // An empty string stands for a case that must be sound. The pushes to cases and expect stay
    // paired, since the result loop reads both, and files, by the same index.
    expect.push_back(j.value("open", false) ? j.value("verdict", std::string()) : "");
  }
  RunOptions o;
  o.jobs = jobs;
  o.wall_limit_seconds = wall;
  const auto outcomes = RunCases(cases, worlds, o);
  int failed = 0;
  // The index ties outcomes to cases, so this relies on RunCases returning its results in the
  // order the cases were given, whatever order they end in.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& v = outcomes[i].verdicts;
    const bool still = std::any_of(v.begin(), v.end(), [&](const Verdict& x) { return x.name == expect[i]; });
    // Without the sanitizers a use after free may pass unseen: an open sanitizer case is then not judged.
    const bool unjudged = expect[i] == "sanitizer" && !kSanitizerBuild;
    // An open case may show further verdicts beside the recorded one and still pass. Once the
    // recorded one is gone it fails, even when the case is now sound, so that the file gets marked
    // as mended.
    const bool ok = expect[i].empty() ? v.empty() : still || unjudged;
    std::fprintf(io.out, "%s %s: %s%s\n", ok ? "ok  " : "FAIL", files[i].c_str(),
                 v.empty() ? "sound" : Names(v).c_str(),
                 expect[i].empty() ? ""
                 : unjudged     ? " (open: sanitizer, not judged in a build without sanitizers)"
                                : (" (open: " + expect[i] + (still ? " still found)" : " no longer found: mark it mended)")).c_str());
    if (!ok) {
      ++failed;
      for (const Verdict& x : v) std::fprintf(io.out, "      %s: %s\n", x.name.c_str(), x.detail.c_str());
    }
  }
  return failed ? kExitFailed : kExitOk;
}

int Run(const std::vector<std::string>& argv, const Io& io) {
  Args a;
  if (int rc = 0; !Parse(kUsage, argv, io, &a, &rc)) return rc;
  // Reads one numeric option. An absent one takes the fallback without a range check; a bad one
  // prints a usage error and comes back empty.
  auto number = [&](const char* name, std::uint64_t fallback, std::uint64_t min, std::uint64_t max) -> std::optional<std::uint64_t> {
    if (!a.Has(name)) return fallback;
    auto n = ParseNumber(a.Get(name), min, max);
    if (!n) UsageError(kUsage, io, std::string("--") + name + ": a whole number from " + std::to_string(min) + " to " + std::to_string(max));
    return n;
  };
  // hardware_concurrency may return 0 when the count is unknown, and a swarm needs at least one
  // job.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  // Seeds stop at 2^52 - 1, so adding the index of up to 10,000,000 cases cannot overflow 64 bits.
  // All six options are read before the test below, so each bad one gets its own message.
  auto cases_n = number("cases", 100, 1, 10'000'000), seed = number("seed", 1, 0, ~0ull >> 12),
       jobs = number("jobs", cores, 1, 1024), shrink_n = number("shrink", 12, 0, 100000),
       wall = number("wall-limit", 300, 1, 86400), shrink_s = number("shrink-seconds", 600, 1, 86400);
  if (!cases_n || !seed || !jobs || !shrink_n || !wall || !shrink_s) return kExitUsage;
  std::vector<std::string> chips = {"kv3301", "kv3302", "kv3303"};
  if (a.Has("chip") && a.Get("chip") != "all") {
    if (kvhost::ChipFromName(a.Get("chip")) == 0) return UsageError(kUsage, io, "--chip: kv3301, kv3302, kv3303 or all");
    // From here on, a list of one means the user named a chip; --print-case and --show rely on
    // that to tell it from "all".
    chips = {a.Get("chip")};
  }
  std::string error;
  const std::string folder = a.Get("worlds", KV_SWARM_WORLDS);
  const auto worlds = LoadWorlds(folder, &error);
  if (worlds.empty()) {
    std::fprintf(io.err, "kvsim swarm: %s\n", error.c_str());
    return kExitFailed;
  }
  // Replay takes its cases from files, so --cases, --seed, --keep and --report have no effect with
  // it.
  if (!a.All("replay").empty()) return Replay(a, worlds, static_cast<unsigned>(*jobs), static_cast<double>(*wall), io);
  if (a.Has("print-case")) {
    auto s = ParseNumber(a.Get("print-case"), 0, ~0ull >> 12);
    if (!s) return UsageError(kUsage, io, "--print-case: a seed");
    // With no single chip named, the empty string lets the seed draw its own. To see a case from a
    // swarm over all chips, pass its chip as well as its seed, or another chip may come up.
    std::fprintf(io.out, "%s\n", ToJson(Generate(*s, chips.size() == 1 ? chips[0] : "", worlds)).dump().c_str());
    return kExitOk;
  }

  if (a.Has("show")) {
    auto s = ParseNumber(a.Get("show"), 0, ~0ull >> 12);
    if (!s) return UsageError(kUsage, io, "--show: a seed");
    const Case c = Generate(*s, chips.size() == 1 ? chips[0] : "", worlds);
    RunOptions o;
    o.wall_limit_seconds = static_cast<double>(*wall);
    const Outcome oc = RunCases({c}, worlds, o).front();
    std::fprintf(io.out, "%s\n%s\n", ToJson(c).dump().c_str(), ToJson(oc.record).dump(2).c_str());
    for (const Verdict& v : oc.verdicts) std::fprintf(io.out, "%s: %s\n", v.name.c_str(), v.detail.c_str());
    return oc.verdicts.empty() ? kExitOk : kExitFailed;
  }
  // Seeds of the open cases kept in --open: known faults, judged by --replay, not counted again.
  std::set<std::pair<std::string, std::uint64_t>> open;
  if (a.Has("open")) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(a.Get("open"), ec)) {
      if (e.path().extension() != ".json") continue;
      std::ifstream in(e.path(), std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      auto j = ordered_json::parse(text.str(), nullptr, false);
      // The type is tested before the get, which would throw on a seed written as text. Files that
      // are not open cases are passed over silently, unlike in Replay, where a bad file ends the
      // run.
      if (j.is_object() && j.value("open", false) && j.contains("seed") && j["seed"].is_number_unsigned())
        open.insert({j.value("chip", std::string()), j["seed"].get<std::uint64_t>()});
    }
    // A folder that cannot be opened gives an end iterator, so the loop above ran no times and the
    // error shows only here. Going on would count the known faults as new failures.
    if (ec) {
      std::fprintf(io.err, "kvsim swarm: --open %s: %s\n", a.Get("open").c_str(), ec.message().c_str());
      return kExitFailed;
    }
  }
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<Case> cases;
  for (const std::string& chip : chips)
    for (std::uint64_t i = 0; i < *cases_n; ++i) {
      // The key is chip and seed together: seed 7 kept open for kv3301 is still run on kv3302 and
      // kv3303.
      if (open.count({chip, *seed + i}) != 0) {
        std::fprintf(io.out, "seed %llu %s left out: an open case of %s\n", static_cast<unsigned long long>(*seed + i),
                     chip.c_str(), a.Get("open").c_str());
        continue;
      }
      cases.push_back(Generate(*seed + i, chip, worlds));
    }
  // Generated cases go through the same check as kept ones, all before the first run. A failure
  // here points at the generator rather than the driver, hence the error exit without a report.
  for (const Case& c : cases)
    if (auto why = CheckCase(c, worlds)) {
      std::fprintf(io.err, "kvsim swarm: the case of seed %llu (%s) is not valid: %s\n",
                   static_cast<unsigned long long>(c.seed), c.chip.c_str(), why->c_str());
      return kExitFailed;
    }
  const bool terminal = isatty(fileno(io.err)) != 0;
  std::size_t finished = 0, failing = 0;
  RunOptions o;
  o.jobs = static_cast<unsigned>(*jobs);
  o.wall_limit_seconds = static_cast<double>(*wall);
  o.done = [&](std::size_t, const Outcome& oc) {
    ++finished;
    failing += oc.verdicts.empty() ? 0 : 1;
    if (terminal) {
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      std::fprintf(io.err, "\r  swarm: %zu/%zu cases, %zu failing, %.0f s ", finished, cases.size(), failing, s);
      std::fflush(io.err);
    }
  };
  const auto outcomes = RunCases(cases, worlds, o);
  if (terminal) std::fprintf(io.err, "\r%70s\r", "");

  const double run_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Shrink one failing case per verdict and chip first, then one per verdict, chip and fault point.
  std::map<std::size_t, std::pair<Case, std::string>> shrunk;  // case index -> shrunk case, verdict
  std::set<std::string> signatures;
  // Two passes spread the budget. With a kv3301 leak on usb.hang and a later one on pool.alloc,
  // the first pass shrinks the earlier under "leak kv3301"; the second takes the other under "leak
  // kv3301 pool.alloc", if --shrink still allows it.
  for (int pass = 0; pass < 2; ++pass)
    for (std::size_t i = 0; i < cases.size() && shrunk.size() < *shrink_n; ++i) {
      if (outcomes[i].verdicts.empty() || shrunk.count(i)) continue;
      const std::string verdict = outcomes[i].verdicts.front().name;
      const auto points = PointsOf(cases[i]);
      const std::string sig =
          verdict + " " + cases[i].chip + (pass == 0 ? "" : " " + (points.empty() ? "" : points.front()));
      // insert reports whether the signature was new, so the test and the record are one step. A
      // signature from the first pass lacks the point and never blocks one of the second.
      if (!signatures.insert(sig).second) continue;
      if (terminal) {
        std::fprintf(io.err, "\r  swarm: shrinking seed %llu (%s, %s) ", static_cast<unsigned long long>(cases[i].seed),
                     cases[i].chip.c_str(), verdict.c_str());
        std::fflush(io.err);
      }
      RunOptions so = o;
      // A smaller case may hang where the first one did not: it gets a few times the first's time.
      so.wall_limit_seconds = std::min(o.wall_limit_seconds, std::max(20.0, 4 * outcomes[i].wall_seconds));
      shrunk[i] = {Shrink(cases[i], verdict, worlds, so, static_cast<double>(*shrink_s)), verdict};
    }
  if (terminal) std::fprintf(io.err, "\r%70s\r", "");
  const double wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  // The report.
  std::map<std::string, std::size_t> by_verdict;
  std::map<std::string, std::map<std::string, std::pair<std::size_t, std::size_t>>> table;  // point -> chip -> cases, failing
  std::map<std::string, std::map<std::string, std::map<std::string, std::size_t>>> cells;   // point -> chip -> verdict -> n
  std::size_t sound = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& v = outcomes[i].verdicts;
    if (v.empty()) ++sound;
    for (const Verdict& x : v) ++by_verdict[x.name];
    for (const std::string& p : PointsOf(cases[i])) {
      auto& cell = table[p][cases[i].chip];
      // PointsOf lists a point once per case, so two usb.hang rules add one here. A case with
      // rules at two points counts in both rows, and the rows can sum to more than the number of
      // cases.
      ++cell.first;
      cell.second += v.empty() ? 0 : 1;
      for (const Verdict& x : v) ++cells[p][cases[i].chip][x.name];
    }
  }
  std::FILE* out = io.out;
  std::fprintf(out, "swarm: %zu cases (%zu per chip, seeds %llu to %llu), %u jobs, %.1f s wall (cases %.1f s, shrinking %.1f s)\n",
               cases.size(), static_cast<std::size_t>(*cases_n), static_cast<unsigned long long>(*seed),
               static_cast<unsigned long long>(*seed + *cases_n - 1), o.jobs, wall_s, run_s, wall_s - run_s);
  std::fprintf(out, "%zu sound, %zu failing", sound, cases.size() - sound);
  for (const auto& [name, n] : by_verdict) std::fprintf(out, "; %s %zu", name.c_str(), n);
  std::fprintf(out, "\n\nfailing/cases by fault point (a case counts under each point of its rules):\n");
  std::fprintf(out, "  %-22s", "point");
  for (const std::string& c : chips) std::fprintf(out, " %12s", c.c_str());
  std::fprintf(out, "\n");
  for (const auto& [point, per_chip] : table) {
    std::fprintf(out, "  %-22s", point.c_str());
    for (const std::string& c : chips) {
      auto it = per_chip.find(c);
      char cell[32];
      // The pair is made into one text first so that %12s can align it as a whole. A chip with no
      // case under this point shows 0/0.
      std::snprintf(cell, sizeof cell, "%zu/%zu", it == per_chip.end() ? 0 : it->second.second,
                    it == per_chip.end() ? 0 : it->second.first);
      std::fprintf(out, " %12s", cell);
    }
    std::fprintf(out, "\n");
  }
  std::fprintf(out, "\nverdicts by fault point and chip:\n");
  for (const auto& [point, per_chip] : cells)
    for (const auto& [chip, verdicts] : per_chip) {
      std::string line;
      for (const auto& [name, n] : verdicts) line += (line.empty() ? "" : ", ") + name + " " + std::to_string(n);
      std::fprintf(out, "  %-22s %s: %s\n", point.c_str(), chip.c_str(), line.c_str());
    }
  std::fprintf(out, "\nfailing cases:%s\n", sound == cases.size() ? " none" : "");
  ordered_json report = {{"cases", cases.size()}, {"sound", sound}, {"wall_seconds", wall_s}, {"failing", ordered_json::array()}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& v = outcomes[i].verdicts;
    if (v.empty()) continue;
    std::string rules;
    // Gives the step each rule starts at, as in "usb.hang key=ep81 nth=2 @0", where 0 means from
    // the load on.
    for (const auto& f : cases[i].faults) rules += (rules.empty() ? "" : " | ") + f.rule + " @" + std::to_string(f.at);
    std::fprintf(out, "  seed %llu %s: %s (%s)\n", static_cast<unsigned long long>(cases[i].seed), cases[i].chip.c_str(),
                 Names(v).c_str(), rules.c_str());
    ordered_json entry = {{"seed", cases[i].seed}, {"chip", cases[i].chip}, {"verdicts", ordered_json::array()}};
    for (const Verdict& x : v) entry["verdicts"].push_back({{"name", x.name}, {"detail", x.detail}});
    if (auto it = shrunk.find(i); it != shrunk.end()) {
      const auto& [sc, verdict] = it->second;
      ordered_json kept = ToJson(sc);
      kept["verdict"] = verdict;
      // Runs the shrunk case once more, because the detail of the first outcome describes the
      // larger case. If the verdict does not show this time, no detail is stored and the line that
      // prints it is skipped.
      const Outcome check = RunCases({sc}, worlds, o).front();
      for (const Verdict& x : check.verdicts)
        if (x.name == verdict) kept["detail"] = x.detail;
      // Marks the case for later runs: --replay then expects this verdict, and --open leaves its
      // seed out for its chip.
      kept["open"] = true;
      std::fprintf(out, "    shrunk (%s): %s\n", verdict.c_str(), ToJson(sc).dump().c_str());
      if (kept.contains("detail")) std::fprintf(out, "      %s\n", kept["detail"].get<std::string>().c_str());
      entry["shrunk"] = kept;
      if (a.Has("keep")) {
        std::error_code ec;
        std::filesystem::create_directories(a.Get("keep"), ec);
        // Verdict, chip and seed make the name, such as leak-kv3302-17.json, so a later run that
        // finds the same again replaces the file.
        const std::string file =
            a.Get("keep") + "/" + verdict + "-" + sc.chip + "-" + std::to_string(sc.seed) + ".json";
        std::ofstream f(file, std::ios::binary);
        f << kept.dump(2) << "\n";
        std::fprintf(out, "      kept as %s\n", file.c_str());
      }
    }
    report["failing"].push_back(entry);
  }
  if (a.Has("report")) {
    std::ofstream f(a.Get("report"), std::ios::binary);
    f << report.dump(2) << "\n";
  }
  return sound == cases.size() ? kExitOk : kExitFailed;
}

// Run has internal linkage, so this object is what makes it reachable from outside the file.
const Registration reg{"swarm", "random lives under random faults, judged, shrunk and kept", Run};

}  // namespace
}  // namespace kvsim
