// Bad input to kvsim: world values out of range and folders given as files, script steps the
// operating system would not issue in that state or with a key given twice, and damaged
// captures. Each is refused (or, for a capture, used as far as it reads) with a message naming
// what was wrong and a non-zero exit.
#include <filesystem>

#include "kvsim_test.h"

namespace {

using kvsimtest::Kvsim;

// Noise and security are left out, so these runs rely on the defaults for both.
constexpr const char* kWorld = R"({
  "medium": { "path_loss_db": 60 },
  "access_points": [ { "ssid": "kvopen", "bssid": "02:00:00:00:01:02", "channel": 1, "path_loss_db": 65 } ]
})";

// create_directories accepts a folder that already exists, so a leftover from an earlier run does
// no harm.
std::string Folder(const std::string& name) {
  const std::string dir = kvsimtest::TempPath(name);
  std::filesystem::create_directories(dir);
  return dir;
}

// Wraps a comma-separated list of step objects into a whole script. The chip is fixed here, so the
// runs need no --chip; @WORLD@ stays in the text until WriteTemp is given the world's path.
std::string Script(const std::string& steps) {
  return R"({"world": "@WORLD@", "chip": "kv3301", "steps": [)" + steps + "]}";
}

TEST(Input, WorldValuesAndFoldersAreRefusedNamingTheField) {
  const std::string folder = Folder("world-folder");
  // 1e10 is valid JSON and a whole number, but too large for a 32-bit integer, so it tests that
  // the value is refused and not narrowed into some other channel.
  const std::string huge = kvsimtest::WriteTemp("huge-channel.json", R"({"access_points":[{"ssid":"a","channel":1e10}]})");
  const std::string noise = kvsimtest::WriteTemp("noise.json", R"({"medium":{"noise_stddev_db":-3}})");
  // Many JSON parsers silently keep one of two equal keys; here the repetition itself is the
  // error.
  const std::string twice = kvsimtest::WriteTemp("twice.json", R"({"access_points":[{"ssid":"a","ssid":"b"}]})");
  const struct {
    const char* what;
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {"world is a folder", {"scan", "--world", folder, "--chip", "kv3301"}, "is a folder, not a world file"},
      {"huge channel", {"scan", "--world", huge, "--chip", "kv3301"}, "access_points[0].channel: a whole number"},
      {"negative noise", {"connect", "--world", noise, "--chip", "kv3301", "--ssid", "a"}, "medium.noise_stddev_db"},
      {"key given twice", {"adapter", "--world", twice, "--chip", "kv3301"}, "duplicate key \"ssid\""},
  };
  for (const auto& c : cases) {
    auto r = Kvsim(c.args);
    // The code is 1 and not 2 because the command lines are well formed and only the world is at
    // fault.
    EXPECT_EQ(r.rc, 1) << c.what << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": stderr was\n" << r.err;
    EXPECT_EQ(r.out.find("load the driver"), std::string::npos) << c.what << ": ran anyway";
  }
}

// The messages name both the offending step and the step that put the adapter in its present
// state. In "surprise removal twice" the wait at step 2 changes nothing, so step 3 is still told
// about step 1. Where two states overlap, the rows fix which is reported: a restart of a paused
// adapter that then went to sleep or was removed is refused for the sleep or the removal.
TEST(Input, StepsTheSystemWouldNotIssueAreTheScriptsMistake) {
  const std::string world = kvsimtest::WriteTemp("input-world.json", kWorld);
  const std::string folder = Folder("script-folder");
  const struct {
    const char* what;
    // An owning string, because Script() returns a temporary that a plain pointer would outlive.
    std::string script;
    const char* message;
  } cases[] = {
      {"pause twice", Script(R"({"action":"pause"},{"action":"pause"})"),
       "step 2 (pause): the adapter is already paused (since step 1)"},
      {"restart while running", Script(R"({"action":"scan"},{"action":"restart"})"),
       "step 2 (restart): the adapter is running: only a paused adapter is restarted"},
      {"surprise removal twice", Script(R"({"action":"surprise_remove"},{"action":"wait","ms":5},{"action":"surprise_remove"})"),
       "step 3 (surprise_remove): the adapter was already surprise-removed at step 1"},
      {"restart after removal", Script(R"({"action":"pause"},{"action":"surprise_remove"},{"action":"restart"})"),
       "step 3 (restart): the adapter was surprise-removed at step 2"},
      {"pause while asleep", Script(R"({"action":"power","state":"D3"},{"action":"pause"})"),
       "step 2 (pause): the adapter sleeps in D3 (since step 1)"},
      {"restart while asleep", Script(R"({"action":"pause"},{"action":"power","state":"D3"},{"action":"restart"})"),
       "step 3 (restart): the adapter sleeps in D3 (since step 2): it is woken, not restarted"},
      {"sleep twice", Script(R"({"action":"power","state":"D3"},{"action":"power","state":"D3"})"),
       "step 2 (power): the adapter already sleeps in D3 (since step 1)"},
      {"wake while awake", Script(R"({"action":"power","state":"D0"})"), "step 1 (power): the adapter is already in D0"},
      {"a step's key twice", Script(R"({"action":"ping","count":2,"count":3})"), "duplicate key \"count\""},
      {"the action twice", Script(R"({"action":"scan","action":"pause"})"), "duplicate key \"action\""},
      {"world value", R"({"world": {"medium": {"path_loss_db": -500}}, "chip": "kv3301", "steps": [{"action":"scan"}]})",
       "world: medium.path_loss_db"},
      {"world is a folder", R"({"world": ".", "chip": "kv3301", "steps": [{"action":"scan"}]})",
       "is a folder, not a world file"},
  };
  for (const auto& c : cases) {
    const std::string path = kvsimtest::WriteTemp("input-script.json", c.script, world);
    auto r = Kvsim({"run", path});
    EXPECT_EQ(r.rc, 1) << c.what << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": stderr was\n" << r.err;
    EXPECT_EQ(r.out.find("load the driver"), std::string::npos) << c.what << ": ran anyway";
  }
  // Here the script argument itself is a folder, while the row above has a folder as the world
  // inside a valid script.
  auto r = Kvsim({"run", folder});
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.err.find("a folder, not a script"), std::string::npos) << r.err;
}

// Paused by the script, then asleep and awake again: still paused, so the restart that follows
// is one the system would issue, and the driver's checks stay clean.
TEST(Input, APauseOutlastsSleepAndTheRestartAfterItIsTaken) {
  const std::string world = kvsimtest::WriteTemp("input-life-world.json", kWorld);
  // The second sleep, at steps 5 and 6, starts from a running adapter and must leave it running,
  // or the pause at step 7 would be refused as a repeat. The removal then hits a paused adapter.
  const std::string path = kvsimtest::WriteTemp(
      "input-life.json",
      Script(R"({"action":"pause"},{"action":"power","state":"D3"},{"action":"power","state":"D0"},
                {"action":"restart"},{"action":"power","state":"D3"},{"action":"power","state":"D0"},
                {"action":"pause"},{"action":"surprise_remove"})"),
      world);
  auto r = Kvsim({"run", path, "--brief"});
  EXPECT_EQ(r.rc, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("driver checks: clean"), std::string::npos) << r.out << r.err;
}

// A pcap file of probe requests: link type 105 (plain 802.11) or 127 (radiotap, 8-byte header).
struct Pcap {
  // Writes the 24-byte pcap file header: magic, version 2.4, two zero fields, the snapshot length
  // and the link type. Every number goes out low byte first, which makes this a little-endian
  // capture.
  explicit Pcap(std::uint32_t link) : link_(link) {
    Put32(0xa1b2c3d4);
    Put16(2);
    Put16(4);
    Put32(0);
    Put32(0);
    Put32(65535);
    Put32(link);
  }
  // One record; `header_len` is the radiotap length field, `cut` drops that many bytes of the end.
  void Frame(std::uint8_t seq, std::uint16_t header_len = 8, std::size_t cut = 0) {
    std::vector<std::uint8_t> d;
    // The header is 8 bytes long whatever header_len says; only the length field inside it
    // changes, which is how a record can claim a header longer than itself.
    if (link_ == 127) d = {0, 0, static_cast<std::uint8_t>(header_len), static_cast<std::uint8_t>(header_len >> 8), 0, 0, 0, 0};
    // seq sets the frames apart, in an address byte and, shifted left by 4, in the sequence field,
    // whose low four bits are the fragment number. Values up to 15 survive the shift in one byte:
    // 3 becomes 0x30.
    const std::uint8_t frame[] = {0x40, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0, 0, 0, 0x05, seq,
                                  0xff, 0xff, 0xff, 0xff, 0xff, 0xff, static_cast<std::uint8_t>(seq << 4), 0,
                                  0, 0, 1, 4, 0x82, 0x84, 0x8b, 0x96};
    d.insert(d.end(), std::begin(frame), std::end(frame));
    // seq is also the timestamp in seconds, so records added in rising order lie one second apart.
    Put32(seq);
    Put32(0);
    // Both lengths are those of the uncut record. With a cut of 20 the header promises 32 bytes
    // and only 12 follow, so a reader runs into the end of the file. cut must not exceed the
    // record's size.
    Put32(static_cast<std::uint32_t>(d.size()));
    Put32(static_cast<std::uint32_t>(d.size()));
    bytes.insert(bytes.end(), d.begin(), d.end() - static_cast<std::ptrdiff_t>(cut));
  }
  void Put16(std::uint16_t v) { bytes.insert(bytes.end(), {static_cast<char>(v), static_cast<char>(v >> 8)}); }
  // Low half first, to match the byte order of Put16: 65535 is written as ff ff 00 00.
  void Put32(std::uint32_t v) {
    Put16(static_cast<std::uint16_t>(v));
    Put16(static_cast<std::uint16_t>(v >> 16));
  }
  std::uint32_t link_;
  std::string bytes;
};

// A frame row is indented by at least two spaces, has a digit as its first visible character
// before column 8 and contains "raw". The npos test stands before the indexing, so a blank line is
// rejected without reading past its end.
bool IsFrameRow(const std::string& line) {
  const auto first = line.find_first_not_of(' ');
  return line.rfind("  ", 0) == 0 && first != std::string::npos && first < 8 &&
         std::isdigit(static_cast<unsigned char>(line[first])) && line.find("raw") != std::string::npos;
}

TEST(Input, ADamagedCaptureIsReplayedAsFarAsItReadsAndExitsThree) {
  Pcap whole(105), cut(105), unreadable(127);
  for (std::uint8_t i = 1; i <= 3; ++i) whole.Frame(i), cut.Frame(i);
  cut.Frame(4, 8, 20);  // the file ends inside the fourth record
  unreadable.Frame(1);
  // The record claims a 200-byte header but holds 40 bytes, 8 of radiotap and 32 of frame. Its
  // pcap length is still right, so a reader can step over it and reach the third record; that is
  // why two rows are expected.
  unreadable.Frame(2, 200);  // its radiotap header is longer than the record
  unreadable.Frame(3);
  const struct {
    const char* what;
    // Refers to the captures built above, which outlive the table.
    const Pcap& file;
    int rc;
    std::size_t rows;
    const char* message;  // in stderr; empty: stderr clean of "damaged"
  } cases[] = {
      {"whole", whole, 0, 3, ""},
      {"cut short", cut, 3, 3, "the capture is damaged (the file ends inside a record); the 3 readable records were used"},
      {"unreadable record", unreadable, 3, 2, "the capture is damaged (1 unreadable record); the 2 readable records were used"},
  };
  for (const auto& c : cases) {
    const std::string path = kvsimtest::WriteTemp(std::string("input-") + c.what + ".pcap", c.file.bytes);
    auto r = Kvsim({"replay", path, "--chip", "kv3301", "--monitor"});
    EXPECT_EQ(r.rc, c.rc) << c.what << "\n" << r.out << r.err;
    EXPECT_EQ(kvsimtest::Rows(r.out, IsFrameRow).size(), c.rows) << c.what << "\n" << r.out;
    // Damage in the file must not show up as a finding against the driver, so this holds for each
    // case.
    EXPECT_NE(r.out.find("driver checks: clean"), std::string::npos) << c.what << "\n" << r.out;
    if (*c.message)
      EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": stderr was\n" << r.err;
    else
      EXPECT_EQ(r.err.find("damaged"), std::string::npos) << c.what << ": stderr was\n" << r.err;
  }
}

}  // namespace
