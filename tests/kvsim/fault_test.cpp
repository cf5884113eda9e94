// --fault on `scan`, `connect` and `run`: rules the platform cannot mean or points nothing hits
// are refused as usage errors naming the field; a rule is in force from the driver's load on, so
// that it reaches initialisation; and a run whose miniport stops answering ends with a finding.
#include "kvsim_test.h"
#include "testbed.h"

namespace {

using kvsimtest::Kvsim;

constexpr const char* kWorld = R"({
  "medium": { "path_loss_db": 60, "noise_stddev_db": 0 },
  "access_points": [ { "ssid": "kvopen", "bssid": "02:00:00:00:01:02", "channel": 1, "security": "open",
                       "path_loss_db": 60 } ]
})";

TEST(Fault, BadRulesAreUsageErrorsNamingTheField) {
  const std::string world = kvsimtest::WriteTemp("fault-world.json", kWorld);
  const std::string script = kvsimtest::WriteTemp("fault-script.json", R"({"world":"@WORLD@","steps":[{"action":"scan"}]})", world);
  const std::vector<std::vector<std::string>> commands = {
      {"scan", "--world", world, "--chip", "kv3301"},
      {"connect", "--world", world, "--chip", "kv3301", "--ssid", "kvopen"},
      {"run", script, "--chip", "kv3301"},
  };
  const struct {
    const char* rule;
    const char* message;
  } cases[] = {
      {"pool.alloc p=nan", "p=nan: a probability from 0 to 1"},
      {"pool.alloc p=2", "p=2"},
      {"pool.alloc from=99999999999999999999s", "from=99999999999999999999s: too large for the virtual clock"},
      {"pool.alloc from=1000000000000s", "from=1000000000000s: too large"},
      {"pool.alloc nth=0", "nth=0: at least 1"},
      {"pool.aloc nth=1", "no fault point 'pool.aloc'"},
      {"usb.stal key=ep02", "no fault point 'usb.stal'"},
  };
  for (const auto& command : commands) {
    for (const auto& c : cases) {
      std::vector<std::string> args = command;
      args.insert(args.end(), {"--fault", c.rule});
      auto r = Kvsim(args);
      EXPECT_EQ(r.rc, 2) << command[0] << " " << c.rule << "\n" << r.err;
      EXPECT_NE(r.err.find(c.message), std::string::npos) << command[0] << " " << c.rule << ": stderr was\n" << r.err;
      EXPECT_NE(r.err.find("--fault"), std::string::npos) << r.err;
    }
  }
  // A script's fault step is checked with the script.
  const std::string bad = kvsimtest::WriteTemp(
      "fault-step.json", R"({"world":"@WORLD@","steps":[{"action":"fault","rule":"usb.reply p=nan"}]})", world);
  auto r = Kvsim({"run", bad, "--chip", "kv3301"});
  EXPECT_EQ(r.rc, 1) << r.err;
  EXPECT_NE(r.err.find("p=nan: a probability from 0 to 1"), std::string::npos) << r.err;
}

TEST(Fault, ARuleIsInForceFromTheLoadOn) {
  const std::string world = kvsimtest::WriteTemp("fault-load-world.json", kWorld);
  // The first allocation of all: the driver's load or its initialisation fails, cleanly.
  auto r = Kvsim({"scan", "--world", world, "--chip", "kv3302", "--fault", "pool.alloc nth=1"});
  EXPECT_EQ(r.rc, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("the adapter did not start"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("fault rule pool.alloc nth=1: fired 1 time\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("driver checks: clean"), std::string::npos) << r.out << r.err;
  // Repeated rules, each counted; one that matches nothing fires never.
  r = Kvsim({"connect", "--world", world, "--chip", "kv3301", "--ssid", "kvopen", "--brief", "--fault",
             "usb.reply key=nochip", "--fault", "mdl.map count=1 from=3600s"});
  EXPECT_EQ(r.rc, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("fault rule usb.reply key=nochip every=1: fired 0 times\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("fault rule mdl.map every=1 from=36000000000 count=1: fired 0 times\n"), std::string::npos) << r.out;
}

// Surprise removal, then a reset: the miniport completes the reset at once (a removed device has
// nothing to reset) with success, at the virtual time of the removal, and the run ends clean.
double StepTime(const std::string& out, const std::string& step) {
  const std::size_t at = out.find(step);
  if (at == std::string::npos) return -1;
  const std::size_t line = out.rfind('\n', at) + 1;
  return std::stod(out.substr(line, at - line));
}

TEST(Fault, AResetAfterSurpriseRemovalEnds) {
  const std::string world = kvsimtest::WriteTemp("fault-removal-world.json", kWorld);
  const std::string script = kvsimtest::WriteTemp(
      "fault-removal.json", R"({"world":"@WORLD@","steps":[{"action":"surprise_remove"},{"action":"reset"}]})", world);
  for (const char* chip : {"kv3301", "kv3302", "kv3303"}) {
    auto r = Kvsim({"run", script, "--chip", chip, "--brief"});
    EXPECT_EQ(r.rc, 0) << chip << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find("driver checks: clean"), std::string::npos) << chip << "\n" << r.out << r.err;
    const double removed = StepTime(r.out, "kvsim      the adapter was pulled out");
    const double reset = StepTime(r.out, "kvsim      reset: NDIS_STATUS_SUCCESS (0x00000000)");
    ASSERT_GE(removed, 0) << chip << "\n" << r.out;
    ASSERT_GE(reset, 0) << chip << ": the reset did not complete with success\n" << r.out << r.err;
    EXPECT_LT(reset - removed, 0.001) << chip << ": the reset took " << reset - removed << " s";
  }
}

}  // namespace
