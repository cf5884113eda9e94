// The swarm's rules over records built to break each one, and over sound ones.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "swarm_judge.h"

namespace {

using kvsim::swarm::kSecond;
using kvsim::swarm::Record;

// A record of a sound life: started, a scan confirmed, a connect checked by a ping, halted in time,
// recovered by itself.
Record Sound() {
  Record r;
  r.started = true;
  r.ops = {{"initialize", 0, 2 * kSecond, false, ""},
           {"scan", 3 * kSecond, 5 * kSecond, false, ""},
           {"reset", 10 * kSecond, 11 * kSecond, false, "caller"},
           {"pause", 12 * kSecond, 12 * kSecond + 1000, false, ""},
           {"power", 13 * kSecond, 14 * kSecond, false, "D3"},
           {"halt", 40 * kSecond, 41 * kSecond, false, ""}};
  r.open_until = 41 * kSecond;
  r.links = {{3, "connect", true}};
  r.recovery_tried = r.recovered = true;
  r.recovery = "by itself";
  return r;
}

std::string Verdicts(const Record& r) {
  std::string s;
  for (const auto& v : kvsim::swarm::Judge(r)) s += (s.empty() ? "" : ",") + v.name;
  return s;
}

TEST(SwarmJudge, SoundRecordsPass) {
  EXPECT_EQ(Verdicts(Sound()), "");
  Record removed = Sound();  // a removal asked for while a rule was armed is allowed
  removed.removal_requested = removed.armed_at_removal = true;
  removed.recovery_tried = removed.recovered = false;
  EXPECT_EQ(Verdicts(removed), "");
  Record failed_start;  // an initialise that failed in time, cleanly
  failed_start.ops = {{"initialize", 0, 3 * kSecond, false, ""}};
  EXPECT_EQ(Verdicts(failed_start), "");
  Record quick_halt = Sound();  // within 1 s after a surprise removal
  quick_halt.ops.back() = {"halt", 40 * kSecond, 40 * kSecond + kSecond - 1, true, ""};
  EXPECT_EQ(Verdicts(quick_halt), "");
}

TEST(SwarmJudge, EachRuleFailsOnARecordBuiltToBreakIt) {
  struct Case {
    const char* name;
    std::function<void(Record&)> breaks;
    const char* verdicts;
  };
  const Case cases[] = {
      {"sanitizer report", [](Record& r) { r.crashed = true; r.crash_report = "ERROR: AddressSanitizer: heap-use-after-free"; }, "sanitizer"},
      {"verifier finding", [](Record& r) { r.verifier = {"NBL_COMPLETED_TWICE in send: x"}; }, "finding"},
      {"contract finding", [](Record& r) { r.contract = {"connection start without completion"}; }, "finding"},
      {"leak", [](Record& r) { r.leaked_blocks = 3; }, "leak"},
      {"host's bound ended the run",
       [](Record& r) {
         r.ended = "HANDLER_DID_NOT_RETURN in MiniportInitializeEx: 120 s";
         r.verifier = {r.ended};  // judged as the bound only
       },
       "bound"},
      {"killed after its wall time", [](Record& r) { r.timed_out = true; }, "bound"},
      {"slow initialise", [](Record& r) { r.ops[0].end = 61 * kSecond; }, "bound"},
      {"slow reset", [](Record& r) { r.ops[2].end = r.ops[2].start + 31 * kSecond; }, "bound"},
      {"slow pause", [](Record& r) { r.ops[3].end = r.ops[3].start + 11 * kSecond; }, "bound"},
      {"slow power set", [](Record& r) { r.ops[4].end = r.ops[4].start + 11 * kSecond; }, "bound"},
      {"scan never confirmed", [](Record& r) { r.ops[1].end = -1; r.open_until = r.ops[1].start + 16 * kSecond; }, "bound"},
      {"slow halt", [](Record& r) { r.ops[5].end = r.ops[5].start + 6 * kSecond; }, "halt"},
      {"slow halt after a removal", [](Record& r) { r.ops[5].after_removal = true; r.ops[5].end = r.ops[5].start + 2 * kSecond; }, "halt"},
      {"success over a dead link", [](Record& r) { r.links.push_back({7, "reset", false}); }, "dead_link"},
      {"no recovery", [](Record& r) { r.recovered = false; r.recovery = "the connect failed"; }, "recovery"},
      {"removal with no fault armed", [](Record& r) { r.removal_requested = true; r.recovery_tried = false; }, "recovery"},
      {"several at once", [](Record& r) { r.leaked_blocks = 1; r.links.push_back({2, "connect", false}); }, "leak,dead_link"},
  };
  for (const Case& c : cases) {
    Record r = Sound();
    c.breaks(r);
    EXPECT_EQ(Verdicts(r), c.verdicts) << c.name;
    // The verdict survives the record's trip through JSON (the case's process writes it).
    EXPECT_EQ(Verdicts(kvsim::swarm::RecordFromJson(kvsim::swarm::ToJson(r))), c.verdicts) << c.name;
  }
}

TEST(SwarmJudge, BoundsAreInclusive) {
  Record r = Sound();
  r.ops[0].end = kvsim::swarm::kInitializeBound;
  r.ops[5].end = r.ops[5].start + kvsim::swarm::kHaltBound;
  EXPECT_EQ(Verdicts(r), "");
}

}  // namespace
