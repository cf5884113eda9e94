/*
 * Turns the record of one run into the named verdicts it breaks, and carries records to and from
 * JSON. Judge keeps no state: it takes the rules in a fixed order and joins repeated breaches of a
 * rule into one text, so a name appears at most once. RunCases has its child process write
 * ToJson's output to a file, reads it back with RecordFromJson, sets the crash or time-out fields
 * itself, and only then calls Judge. The keys of the two JSON functions must therefore stay the
 * same.
 */
#include "swarm_judge.h"

#include <cstdio>

namespace kvsim::swarm {

namespace {

// The cast keeps the fraction: 12'345'678 units give "1.235 s", where an integer division would
// give 1.
std::string Seconds(std::int64_t t) {
  char b[32];
  std::snprintf(b, sizeof b, "%.3f s", static_cast<double>(t) / kSecond);
  return b;
}

// 0 means "no bound", and Judge skips such an operation, so a new kind is not judged until it has
// a line here.
std::int64_t BoundOf(const TimedOp& op) {
  if (op.kind == "initialize") return kInitializeBound;
  if (op.kind == "reset") return kResetBound;
  if (op.kind == "pause") return kPauseBound;
  if (op.kind == "power") return kPowerBound;
  if (op.kind == "scan") return kScanConfirmBound;
  if (op.kind == "halt") return op.after_removal ? kHaltAfterRemovalBound : kHaltBound;
  return 0;
}

// Verifier findings that are the host's bound: judged as "bound", not as "finding".
bool IsBoundFinding(const std::string& f) {
  // rfind from position 0 matches a prefix only; a finding that mentions a rule's name further on
  // is still a finding.
  for (const char* rule : {"HANDLER_DID_NOT_RETURN", "REQUEST_NOT_COMPLETED", "DEADLOCK"})
    if (f.rfind(rule, 0) == 0) return true;
  return false;
}

}  // namespace

std::vector<Verdict> Judge(const Record& r) {
  std::vector<Verdict> out;
  if (r.crashed) out.push_back({"sanitizer", r.crash_report.empty() ? "the case's process crashed" : r.crash_report});
  std::string findings;
  for (const auto& v : r.verifier)
    if (!IsBoundFinding(v)) findings += (findings.empty() ? "verifier: " : "; verifier: ") + v;
  for (const auto& v : r.contract) findings += (findings.empty() ? "contract: " : "; contract: ") + v;
  if (!findings.empty()) out.push_back({"finding", findings});
  // A crashed run may not have got through its unload, so its block count is not held against it.
  if (r.leaked_blocks != 0 && !r.crashed)
    out.push_back({"leak", std::to_string(r.leaked_blocks) + " pool blocks left at unload"});
  // Halt has a rule of its own; every other bounded operation is "bound".
  std::string bound, halt;
  if (r.timed_out) bound = "the case did not finish in its wall-clock time";
  if (!r.ended.empty()) bound += (bound.empty() ? "" : "; ") + std::string("the host's bound: ") + r.ended;
  for (const TimedOp& op : r.ops) {
    const std::int64_t limit = BoundOf(op);
    // An operation that never ended is measured up to the record's end. A scan started at 20 s in
    // a record open until 40 s took 20 s, over its 15 s; with the record ending at 30 s it would
    // pass. Exactly the limit passes too.
    const std::int64_t took = (op.end >= 0 ? op.end : r.open_until) - op.start;
    if (limit == 0 || took <= limit) continue;
    std::string text = op.kind + (op.what.empty() ? "" : " (" + op.what + ")") +
                       (op.end >= 0 ? " took " + Seconds(took) : " not done after " + Seconds(took)) + ", bound " +
                       Seconds(limit);
    std::string& to = op.kind == "halt" ? halt : bound;
    to += (to.empty() ? "" : "; ") + text;
  }
  if (!bound.empty()) out.push_back({"bound", bound});
  if (!halt.empty()) out.push_back({"halt", halt});
  std::string dead;
  // No fault state is checked here: RunCaseHere adds a link only when none was in force.
  for (const LinkCheck& l : r.links)
    if (!l.ping_answered)
      dead += (dead.empty() ? "" : "; ") + ("step " + std::to_string(l.step) + " (" + l.action +
                                            ") answered success, no fault in force, and the ping after it got no answer");
  if (!dead.empty()) out.push_back({"dead_link", dead});
  // A removal asked for with a fault armed is no breach in itself; it falls through to the
  // recovery result, which counts only if recovery was tried.
  if (r.removal_requested && !r.armed_at_removal)
    out.push_back({"recovery", "the adapter asked for its removal while no fault was in force"});
  else if (r.recovery_tried && !r.recovered)
    out.push_back({"recovery", r.recovery.empty() ? "no scan, connect and ping once the faults were lifted" : r.recovery});
  return out;
}

// The arrays are made explicitly so that a record without operations or links gives [] and not
// null.
nlohmann::ordered_json ToJson(const Record& r) {
  nlohmann::ordered_json ops = nlohmann::ordered_json::array(), links = nlohmann::ordered_json::array();
  for (const TimedOp& op : r.ops)
    ops.push_back({{"kind", op.kind}, {"start", op.start}, {"end", op.end}, {"after_removal", op.after_removal},
                   {"what", op.what}});
  for (const LinkCheck& l : r.links) links.push_back({{"step", l.step}, {"action", l.action}, {"ping_answered", l.ping_answered}});
  return {{"crashed", r.crashed},
          {"timed_out", r.timed_out},
          {"crash_report", r.crash_report},
          {"started", r.started},
          {"ended", r.ended},
          {"verifier", r.verifier},
          {"contract", r.contract},
          {"leaked_blocks", r.leaked_blocks},
          {"ops", ops},
          {"open_until", r.open_until},
          {"links", links},
          {"removal_requested", r.removal_requested},
          {"armed_at_removal", r.armed_at_removal},
          {"surprise_removed", r.surprise_removed},
          {"recovery_tried", r.recovery_tried},
          {"recovered", r.recovered},
          {"recovery", r.recovery}};
}

// A missing key takes the field's default, but a key of the wrong type, or a j that is not an
// object, makes value() throw.
Record RecordFromJson(const nlohmann::json& j) {
  Record r;
  r.crashed = j.value("crashed", false);
  r.timed_out = j.value("timed_out", false);
  r.crash_report = j.value("crash_report", std::string());
  r.started = j.value("started", false);
  r.ended = j.value("ended", std::string());
  r.verifier = j.value("verifier", std::vector<std::string>());
  r.contract = j.value("contract", std::vector<std::string>());
  r.leaked_blocks = j.value("leaked_blocks", std::uint64_t{0});
  // operator[] on a const json needs the key to exist, hence contains(). An operation without
  // "end" reads as -1, never finished.
  if (j.contains("ops"))
    for (const auto& o : j["ops"])
      r.ops.push_back({o.value("kind", std::string()), o.value("start", std::int64_t{0}), o.value("end", std::int64_t{-1}),
                       o.value("after_removal", false), o.value("what", std::string())});
  r.open_until = j.value("open_until", std::int64_t{0});
  if (j.contains("links"))
    for (const auto& l : j["links"])
      r.links.push_back({l.value("step", std::size_t{0}), l.value("action", std::string()), l.value("ping_answered", false)});
  r.removal_requested = j.value("removal_requested", false);
  r.armed_at_removal = j.value("armed_at_removal", false);
  r.surprise_removed = j.value("surprise_removed", false);
  r.recovery_tried = j.value("recovery_tried", false);
  r.recovered = j.value("recovered", false);
  r.recovery = j.value("recovery", std::string());
  return r;
}

}  // namespace kvsim::swarm
