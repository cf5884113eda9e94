// Every subcommand's --help, and the errors for bad or missing arguments: a message that names
// what was wrong and a non-zero exit, before anything is run.
#include "kvsim_test.h"

namespace {

using kvsimtest::Kvsim;

// The command list comes from kvsim::Commands(), so a newly added command is held to the same help
// rules without an edit here.
TEST(Args, EveryCommandHasHelpNamingItsOwnUsage) {
  // With an empty table both loops would pass without checking anything, so this stops the test
  // first.
  ASSERT_FALSE(kvsim::Commands().empty());
  for (const auto& c : kvsim::Commands()) {
    auto r = Kvsim({c.name, "--help"});
    EXPECT_EQ(r.rc, 0) << c.name;
    EXPECT_NE(r.out.find("usage: kvsim " + c.name), std::string::npos) << c.name << ":\n" << r.out;
    // Help that was asked for is a result and belongs on stdout; anything on stderr counts as a
    // failure.
    EXPECT_TRUE(r.err.empty()) << c.name << ": " << r.err;
  }
  auto top = Kvsim({"--help"});
  EXPECT_EQ(top.rc, 0);
  for (const auto& c : kvsim::Commands()) EXPECT_NE(top.out.find(c.name), std::string::npos);
}

// In the table the exit code separates two kinds of mistake: 2 when the command line itself is
// wrong, 1 when it is well formed but a file it names cannot be read or holds bad content.
struct BadCase {
  const char* what;
  std::vector<std::string> args;
  int rc;
  // Matched as a substring, so a short entry such as "--seed" pins only the option named, not the
  // wording around it.
  std::string message;  // expected in stderr
};

TEST(Args, BadArgumentsSayWhatIsWrongAndExitNonZero) {
  // A valid world, so that a row which breaks an option has nothing else wrong with it.
  const std::string world = kvsimtest::WriteTemp("args-world.json", R"({"access_points":[{"ssid":"a","channel":6}]})");
  const std::string broken = kvsimtest::WriteTemp("args-broken.json", R"({"access_points":[{"ssid":"a","channel":99}]})");
  const std::string notjson = kvsimtest::WriteTemp("args-notjson.json", "{ access points");
  // Two rows share this file: without --monitor the expected code is 2, with it 1, so the missing
  // option has to be noticed before the capture's content is judged.
  const std::string cap = kvsimtest::WriteTemp("args-empty.pcap", "not a capture at all, just text");
  // Some rows also fix which mistake is reported first: plain `scan` lacks both --world and
  // --chip, and the message must name --world. The 33-character SSID is one over the 32 bytes
  // 802.11 allows.
  const BadCase cases[] = {
      {"no command", {}, 2, "usage: kvsim <command>"},
      {"unknown command", {"frobnicate"}, 2, "unknown command 'frobnicate'"},
      {"nothing given", {"scan"}, 2, "missing --world"},
      {"no chip", {"scan", "--world", world}, 2, "missing --chip"},
      {"unknown chip", {"scan", "--world", world, "--chip", "kv9999"}, 2, "unknown chip 'kv9999'"},
      {"value missing", {"scan", "--chip", "kv3301", "--world"}, 2, "--world needs a value"},
      {"unknown option", {"scan", "--world", world, "--chip", "kv3301", "--bogus"}, 2, "unknown option --bogus"},
      {"flag with a value", {"replay", "x.pcap", "--chip", "kv3301", "--monitor=yes"}, 2, "--monitor takes no value"},
      {"given twice", {"scan", "--world", world, "--chip", "kv3301", "--chip=kv3302"}, 2, "--chip given twice"},
      {"operand", {"scan", "--world", world, "--chip", "kv3301", "extra"}, 2, "unexpected operand 'extra'"},
      {"bad seed", {"scan", "--world", world, "--chip", "kv3301", "--seed", "12x"}, 2, "--seed: a whole number"},
      {"negative seed", {"scan", "--world", world, "--chip", "kv3301", "--seed", "-1"}, 2, "--seed"},
      {"ssid too long", {"scan", "--world", world, "--chip", "kv3301", "--ssid", std::string(33, 's')}, 2, "--ssid"},
      {"unreadable world", {"scan", "--world", "/nonexistent/w.json", "--chip", "kv3301"}, 1, "cannot read /nonexistent/w.json"},
      {"invalid world", {"scan", "--world", broken, "--chip", "kv3301"}, 1, "channel 99 does not exist"},
      {"world not JSON", {"scan", "--world", notjson, "--chip", "kv3301"}, 1, "world " + notjson},
      {"no capture", {"replay", "--chip", "kv3301", "--monitor"}, 2, "missing operand"},
      {"station replay", {"replay", cap, "--chip", "kv3301"}, 2, "use --monitor"},
      {"bad channel", {"replay", cap, "--chip", "kv3301", "--monitor", "--channel", "15"}, 2, "--channel: 1 to 14"},
      {"unreadable capture", {"replay", "/nonexistent/c.pcap", "--chip", "kv3301", "--monitor"}, 1, "/nonexistent/c.pcap"},
      {"not a capture", {"replay", cap, "--chip", "kv3301", "--monitor"}, 1, cap},
      {"usb takes nothing", {"usb", "now"}, 2, "unexpected operand 'now'"},
      {"demo seed", {"demo", "--seed", "x"}, 2, "--seed"},
  };
  for (const BadCase& c : cases) {
    auto r = Kvsim(c.args);
    EXPECT_EQ(r.rc, c.rc) << c.what << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": stderr was\n" << r.err;
  }
}

}  // namespace
