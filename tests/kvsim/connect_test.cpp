// `kvsim connect` and `kvsim run` over the real stack: the summary's fields after a WPA2
// connection with ping and UDP, failures that exit non-zero and say so, scripts checked before
// they run, and reruns that are the same byte for byte (output, log, capture, summary).
#include <optional>

#include "kvsim_test.h"
#include "testbed.h"
#include "world/json.h"

namespace {

using kvsimtest::Kvsim;
using sim::json::BoolOr;
using sim::json::Get;
using sim::json::NumberOr;
using sim::json::StringOr;
using sim::json::Value;

// With the noise at 0 the path losses alone decide which network is stronger: kvhome at 60 dB
// arrives above kvopen at 65 dB. The scan order checked below depends on that gap, so keep it when
// changing the numbers.
constexpr const char* kWorld = R"({
  "medium": { "path_loss_db": 60, "noise_stddev_db": 0 },
  "access_points": [
    { "ssid": "kvhome", "bssid": "02:00:00:00:01:01", "channel": 6, "security": "wpa2",
      "passphrase": "correct horse battery", "path_loss_db": 60 },
    { "ssid": "kvopen", "bssid": "02:00:00:00:01:02", "channel": 1, "security": "open", "path_loss_db": 65 }
  ]
})";

// Parses a summary file. The check on the parse is an EXPECT because gtest's ASSERT macros need a
// function returning void; a failed parse therefore comes back as an empty optional, and callers
// assert on it before they dereference it.
std::optional<Value> Summary(const std::string& path) {
  std::string error;
  auto v = sim::json::Parse(kvsimtest::ReadFile(path), &error);
  EXPECT_TRUE(v) << error;
  return v;
}

class Connect : public ::testing::TestWithParam<std::uint16_t> {
 protected:
  std::string world_ = kvsimtest::WriteTemp("connect-world.json", kWorld);
  std::string chip_ = kvhost::ChipName(GetParam());
  // Built from chip_, which has to stay declared above it, since members are initialised in
  // declaration order.
  std::string summary_ = kvsimtest::TempPath("summary_" + chip_ + ".json");
};

TEST_P(Connect, Wpa2WithPingAndUdpFillsEverySummaryField) {
  // --traffic may be repeated: the ping:3 here is what the ping counts of 3 below refer to, and
  // the udp item is what makes the goodput positive.
  auto r = Kvsim({"connect", "--world", world_, "--chip", chip_, "--ssid", "kvhome", "--passphrase",
                  "correct horse battery", "--traffic", "ping:3", "--traffic", "udp:0.5", "--summary", summary_});
  EXPECT_EQ(r.rc, 0) << r.out << r.err;
  auto s = Summary(summary_);
  ASSERT_TRUE(s);
  EXPECT_EQ(StringOr(*s, "chip", ""), chip_);
  // No --seed was given, so 1 is the default seed. The fallback of -1, here and below, is a value
  // the field is not expected to have, so a missing field fails instead of passing by accident.
  EXPECT_EQ(NumberOr(*s, "seed", -1), 1);
  const Value* scan = Get(*s, "scan");
  ASSERT_TRUE(scan && scan->is_array());
  // One entry for each access point in the world. The count is asserted because the first entry is
  // indexed below.
  ASSERT_EQ(scan->size(), 2u) << kvsimtest::ReadFile(summary_);
  for (const Value& b : *scan) {
    for (const char* k : {"bssid", "ssid"}) EXPECT_TRUE(Get(b, k) && Get(b, k)->is_string()) << k;
    for (const char* k : {"channel", "signal_dbm"}) EXPECT_TRUE(Get(b, k) && Get(b, k)->is_number()) << k;
  }
  EXPECT_EQ(StringOr((*scan)[0], "ssid", ""), "kvhome") << "strongest first";
  EXPECT_TRUE(BoolOr(*s, "connected", false));
  EXPECT_EQ(NumberOr(*s, "association_status", -1), 0);
  EXPECT_EQ(StringOr(*s, "auth", ""), "rsna_psk");
  EXPECT_EQ(StringOr(*s, "unicast_cipher", ""), "ccmp");
  EXPECT_EQ(StringOr(*s, "multicast_cipher", ""), "ccmp");
  EXPECT_EQ(NumberOr(*s, "ping_sent", -1), 3);
  EXPECT_EQ(NumberOr(*s, "ping_received", -1), 3);
  EXPECT_GT(NumberOr(*s, "udp_goodput_mbps", 0), 0);
  EXPECT_GT(NumberOr(*s, "frames_sent", 0), 0);
  EXPECT_GT(NumberOr(*s, "frames_received", 0), 0);
  // Both arrays must be present as well as empty: a summary that left one out would otherwise look
  // like a run without findings. The ASSERT also protects the dereference after it.
  for (const char* k : {"contract_violations", "verifier_findings"}) {
    const Value* v = Get(*s, k);
    ASSERT_TRUE(v && v->is_array()) << k;
    EXPECT_TRUE(v->empty()) << k << ": " << kvsimtest::ReadFile(summary_);
  }
  EXPECT_EQ(NumberOr(*s, "leaked_blocks", -1), 0);
  EXPECT_GT(NumberOr(*s, "peak_rss_mb", 0), 0);
  // The timeline names what happened.
  for (const char* line : {"NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION", "NDIS_STATUS_DOT11_CONNECTION_COMPLETION",
                           "connected to 02:00:00:00:01:01", "ping: 3/3 answered", "driver checks: clean"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
}

// A failed connection still has to leave a readable summary, which is why the file is parsed here
// although the exit code is 1.
TEST_P(Connect, WrongPassphraseFailsWithoutKeysAndSaysSo) {
  auto r = Kvsim({"connect", "--world", world_, "--chip", chip_, "--ssid", "kvhome", "--passphrase",
                  "not the passphrase", "--traffic", "ping:1", "--summary", summary_});
  EXPECT_EQ(r.rc, 1) << r.out;
  EXPECT_NE(r.out.find("not connected"), std::string::npos) << r.out;
  auto s = Summary(summary_);
  ASSERT_TRUE(s);
  // The fallback is true here, the opposite of the expected value, so a missing field fails the
  // check.
  EXPECT_FALSE(BoolOr(*s, "connected", true));
  // A ping was asked for on the command line, but without a connection it must not be sent at all.
  EXPECT_EQ(NumberOr(*s, "ping_sent", -1), 0);
}

TEST_P(Connect, AdhocJoinsTheWorldsNetworkOrStartsOne) {
  // The only network here is the ad hoc peer's "party". Asking for "ourown" finds nobody to join,
  // so that round covers the station starting a network itself; both rounds must end with the same
  // message and a connected summary.
  const std::string world = kvsimtest::WriteTemp("adhoc-world.json", R"({
    "adhoc_peers": [ { "ssid": "party", "addr": "02:00:00:00:03:01", "channel": 3, "path_loss_db": 60 } ] })");
  for (const char* ssid : {"party", "ourown"}) {
    // Both rounds write to the same summary path, so the file is read back before the next round
    // starts.
    auto r = Kvsim({"connect", "--world", world, "--chip", chip_, "--ssid", ssid, "--adhoc", "--brief", "--summary", summary_});
    EXPECT_EQ(r.rc, 0) << ssid << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find("in the ad hoc network"), std::string::npos) << r.out;
    auto s = Summary(summary_);
    ASSERT_TRUE(s);
    EXPECT_TRUE(BoolOr(*s, "connected", false)) << ssid;
    EXPECT_EQ(StringOr(*s, "auth", ""), "open");
  }
}

// One instance per entry of kChips. The chip's name becomes part of the test name, so it has to be
// unique and made of characters gtest accepts there.
INSTANTIATE_TEST_SUITE_P(Chips, Connect, ::testing::ValuesIn(kvhost::kChips),
                         [](const auto& i) { return kvhost::ChipName(i.param); });

TEST(ConnectRerun, SameSeedGivesTheSameOutputLogCaptureAndSummary) {
  const std::string world = kvsimtest::WriteTemp("rerun-connect-world.json", kWorld);
  // Indexed by run, then by artifact; the second index follows the order of names[] below.
  std::string files[2][4];
  for (int i = 0; i < 2; ++i) {
    // Each run gets its own file names, rerun0 and rerun1, so the second does not overwrite the
    // first. As stdout is compared byte for byte, it must not mention these paths.
    const std::string base = kvsimtest::TempPath("rerun" + std::to_string(i));
    auto r = Kvsim({"connect", "--world", world, "--chip", "kv3303", "--ssid", "kvhome", "--passphrase",
                    "correct horse battery", "--traffic", "ping:2", "--traffic", "udp:0.2", "--seed", "5", "--log",
                    base + ".log", "--pcap", base + ".pcap", "--summary", base + ".json"});
    ASSERT_EQ(r.rc, 0) << r.out << r.err;
    files[i][0] = r.out;
    files[i][1] = kvsimtest::ReadFile(base + ".log");
    files[i][2] = kvsimtest::ReadFile(base + ".pcap");
    // The process's peak memory is measured, not simulated: the one field left out.
    files[i][3] = kvsimtest::ReadFile(base + ".json");
    // The cut starts at the comma before the field and runs to the end of the text, so peak_rss_mb
    // has to stay the last field for the rest of the summary to be compared. The ASSERT comes
    // first because erasing at npos would throw.
    const std::size_t rss = files[i][3].find(",\"peak_rss_mb\":");
    ASSERT_NE(rss, std::string::npos) << files[i][3];
    files[i][3].erase(rss);
  }
  const char* names[] = {"output", "log", "capture", "summary"};
  for (int k = 0; k < 4; ++k) {
    // Two empty artifacts would compare equal, so emptiness is checked on its own.
    EXPECT_FALSE(files[0][k].empty()) << names[k];
    // Compared with == inside EXPECT_TRUE so that a mismatch prints the artifact's name and not
    // two whole captures.
    EXPECT_TRUE(files[0][k] == files[1][k]) << names[k] << " differs between two runs of the same seed";
  }
}

TEST(Run, ScriptedScenarioRunsItsStepsInOrder) {
  const std::string world = kvsimtest::WriteTemp("script-world.json", kWorld);
  const std::string script = kvsimtest::WriteTemp("script.json", R"({
    "world": "@WORLD@", "chip": "kv3302", "seed": 3,
    "steps": [ { "action": "scan" },
               { "action": "connect", "ssid": "kvopen" },
               { "action": "ping", "count": 2 },
               { "action": "wait", "ms": 200 },
               { "action": "disconnect" } ] })", world);
  const std::string summary = kvsimtest::TempPath("script_summary.json");
  // Neither --chip nor --seed is passed: the kv3302 and the 3 expected below can only come from
  // the script.
  auto r = Kvsim({"run", script, "--summary", summary});
  EXPECT_EQ(r.rc, 0) << r.out << r.err;
  auto s = Summary(summary);
  ASSERT_TRUE(s);
  EXPECT_EQ(StringOr(*s, "chip", ""), "kv3302");
  EXPECT_EQ(NumberOr(*s, "seed", -1), 3);
  // Still true although the script ends with a disconnect: the field tells that a connection was
  // made, not the state at the end.
  EXPECT_TRUE(BoolOr(*s, "connected", false));
  EXPECT_EQ(StringOr(*s, "auth", ""), "open");
  EXPECT_EQ(NumberOr(*s, "ping_received", -1), 2);
  const auto scan_at = r.out.find("kvsim      scan"), connect_at = r.out.find("kvsim      connect"),
             wait_at = r.out.find("kvsim      wait 200 ms"), disconnect_at = r.out.find("kvsim      disconnect");
  // Only the last position needs its own check. If an earlier step's line is missing, its position
  // is npos, the largest size_t, and the less-than comparison that has it on the left fails.
  ASSERT_NE(disconnect_at, std::string::npos) << r.out;
  EXPECT_LT(scan_at, connect_at);
  EXPECT_LT(connect_at, wait_at);
  EXPECT_LT(wait_at, disconnect_at);
}

// A world object inline, two access points of one network; the station's link to the one it
// joined weakens, the driver roams and traffic goes on over the other.
TEST(Run, RoamsWhenTheLinkWeakensAndTrafficResumes) {
  // The path losses drive the story: 70 dB against 80 dB makes the access point ending in 01 the
  // better one at first, and moving it to 95 dB leaves it 15 dB worse than the other. The ping
  // comes after roam_expected, so its answers have to travel over the new link.
  const std::string script = kvsimtest::WriteTemp("roam.json", R"({
    "world": { "medium": { "path_loss_db": 60, "noise_stddev_db": 0 },
      "access_points": [
        { "ssid": "kvhome", "bssid": "02:00:00:00:01:01", "channel": 6, "security": "wpa2",
          "passphrase": "correct horse battery", "path_loss_db": 70 },
        { "ssid": "kvhome", "bssid": "02:00:00:00:01:02", "channel": 11, "security": "wpa2",
          "passphrase": "correct horse battery", "path_loss_db": 80 } ] },
    "chip": "kv3303",
    "steps": [ { "action": "connect", "ssid": "kvhome", "passphrase": "correct horse battery" },
               { "action": "move", "bssid": "02:00:00:00:01:01", "path_loss_db": 95 },
               { "action": "roam_expected", "within_ms": 5000 },
               { "action": "ping", "count": 4 } ] })");
  auto r = Kvsim({"run", script, "--brief"});
  EXPECT_EQ(r.rc, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("connected to 02:00:00:00:01:01"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("roamed to 02:00:00:00:01:02"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("ping: 4/4 answered"), std::string::npos) << r.out;
}

// The adapter's life-cycle events one after another, then pulled out: each step succeeds and
// the driver's checks stay clean. (The radio's software switch is left out: the set of
// OID_DOT11_NIC_POWER_STATE is refused for its length on every chip.)
class RunLifeCycle : public ::testing::TestWithParam<std::uint16_t> {};

TEST_P(RunLifeCycle, EveryStepSucceedsAndTheChecksStayClean) {
  const std::string world = kvsimtest::WriteTemp("life-world.json", kWorld);
  // The order matters: the deauthentication needs a connection to end, restart needs the pause
  // before it, and D0 needs the D3. Monitor mode is switched off again before the second connect,
  // and the removal comes last because the steps before it need the adapter. The script names no
  // chip, so that --chip can supply it.
  const std::string script = kvsimtest::WriteTemp("life.json", R"({
    "world": "@WORLD@",
    "steps": [ { "action": "connect", "ssid": "kvhome", "passphrase": "correct horse battery" },
               { "action": "ping", "count": 2 },
               { "action": "ap_deauth", "ssid": "kvhome", "reason": 3 },
               { "action": "wait", "ms": 300 },
               { "action": "reset" },
               { "action": "pause" },
               { "action": "restart" },
               { "action": "power", "state": "D3" },
               { "action": "power", "state": "D0" },
               { "action": "scan" },
               { "action": "monitor", "on": true },
               { "action": "monitor", "on": false },
               { "action": "connect", "ssid": "kvopen" },
               { "action": "ping", "count": 2 },
               { "action": "surprise_remove" } ] })", world);
  auto r = Kvsim({"run", script, "--chip", kvhost::ChipName(GetParam()), "--brief"});
  EXPECT_EQ(r.rc, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("driver checks: clean"), std::string::npos) << r.out << r.err;
}

INSTANTIATE_TEST_SUITE_P(Chips, RunLifeCycle, ::testing::ValuesIn(kvhost::kChips),
                         [](const auto& i) { return kvhost::ChipName(i.param); });

// Steps are numbered from 1 in the messages. In the "unknown field" row the first step is a valid
// scan and the mistake sits in step 2, yet nothing may run: the whole script is checked before its
// first step.
TEST(Run, ScriptMistakesAreRefusedBeforeAnythingRuns) {
  const std::string world = kvsimtest::WriteTemp("bad-world.json", kWorld);
  const struct {
    const char* what;
    const char* script;
    const char* message;
  } cases[] = {
      {"not JSON", "{ steps", ""},
      {"no world", R"({"chip":"kv3301","steps":[{"action":"scan"}]})", "needs \"world\""},
      {"no steps", R"({"world":"@WORLD@","chip":"kv3301"})", "\"steps\""},
      {"unknown action", R"({"world":"@WORLD@","chip":"kv3301","steps":[{"action":"teleport"}]})",
       "step 1 (teleport): unknown action"},
      {"unknown field", R"({"world":"@WORLD@","chip":"kv3301","steps":[{"action":"scan"},{"action":"ping","cuont":3}]})",
       "step 2 (ping): unknown field \"cuont\""},
      {"missing field", R"({"world":"@WORLD@","chip":"kv3301","steps":[{"action":"wait"}]})",
       "step 1 (wait): needs \"ms\""},
      {"no such access point", R"({"world":"@WORLD@","chip":"kv3301","steps":[{"action":"ap_silent","ssid":"nope"}]})",
       "no access point 'nope'"},
      {"bad fault rule", R"({"world":"@WORLD@","chip":"kv3301","steps":[{"action":"fault","rule":"pool.alloc p=lots"}]})",
       "not a fault rule"},
      {"bad power state", R"({"world":"@WORLD@","chip":"kv3301","steps":[{"action":"power","state":"D2"}]})",
       "\"D0\" or \"D3\""},
      {"unknown chip", R"({"world":"@WORLD@","chip":"kv1234","steps":[{"action":"scan"}]})",
       "unknown chip 'kv1234'"},
  };
  for (const auto& c : cases) {
    // Each case rewrites the same file, so it has to be run before the next one is written.
    const std::string path = kvsimtest::WriteTemp("bad-script.json", c.script, world);
    auto r = Kvsim({"run", path});
    EXPECT_NE(r.rc, 0) << c.what;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": stderr was\n" << r.err;
    // This text in the output is taken as the sign that a run has begun.
    EXPECT_EQ(r.out.find("load the driver"), std::string::npos) << c.what << ": ran anyway";
  }
}

}  // namespace
