// Frames from the air into a station connected to an open access point, the whole driver below
// the simulated host on one of the three chips, then (when asked, and after every 200th input) a
// halt and an unload. Oracle: no verifier finding and no host contract violation after each
// input, and no pool block left at unload; the sanitizers catch a buffer given back into freed
// memory (a fragment a node still held when halt freed the receive ring).
//
// Input: byte 0: bits 0-1 the chip (KV3301, KV3302, KV3303, KV3302), bit 6 writes each frame's
// addresses as from our access point to us (From DS), bit 7 ends the input with a halt and an
// unload; then records: a length (2 bytes LE, % 1601; frames below 16 bytes are skipped), then
// that many frame bytes (what the input lacks is zero).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_coverage.h"
#include "fuzz_stats.h"
#include "testbed.h"
#include "wlan_service.h"
#include "world/access_point.h"
#include "world/frame.h"
#include "world/medium.h"

namespace {

constexpr const char* kWorld = R"({
  "medium": { "path_loss_db": 60, "noise_stddev_db": 0 },
  "access_points": [
    { "ssid": "kvnet", "bssid": "02:00:00:00:0c:01", "channel": 6, "security": "open", "path_loss_db": 60 }
  ]
})";

fuzzstats::Counter g_frames("frames sent"), g_indicated("frames indicated"), g_halts("halts and unloads without a leak");

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "air frames target: %s\n", what);
  std::abort();
}

struct Env {
  std::unique_ptr<kvhost::Testbed> bed;
  std::unique_ptr<kvhost::WlanService> svc;
  std::unique_ptr<sim::Radio> raw;
  std::optional<kvhost::ConnectionProfile> profile;
  sim::MacAddr ap, me;

  unsigned chips_up = 0;  // a bit per chip brought up before in this process

  // Whether this is the chip's first bring-up in the process.
  bool Up(std::uint16_t chip) {
    const unsigned bit = 1u << (chip & 0xF);
    const bool first = (chips_up & bit) == 0;
    chips_up |= bit;
    kvhost::TestbedOptions o;
    o.chip = chip;
    o.registry = kvhost::kSmallRings;
    std::string error;
    auto w = sim::ParseWorld(kWorld, &error);
    if (!w) Fail("world");
    o.world = *w;
    bed = std::make_unique<kvhost::Testbed>(o);
    if (bed->BringUp() != NDIS_STATUS_SUCCESS) Fail("bring-up");
    svc = std::make_unique<kvhost::WlanService>(*bed);
    // The service scans once per process; later bring-ups connect from the profile it kept.
    if (!profile) profile = kvhost::ProfileFor(svc->Scan(), "kvnet");
    if (!profile || !svc->Connect(*profile).connected) Fail("connect");
    ap = bed->world().FindAp("kvnet")->config().bssid;
    me = svc->own_address();
    raw = bed->medium().Attach("raw sender", *sim::MacAddr::Parse("02:00:00:00:0c:02"));
    raw->Tune(6);
    return first;
  }
  void Down() {
    raw.reset();
    bed->Halt();
    svc.reset();
    bed->TearDown();
    Check();
    if (bed->findings().leaked_blocks != 0) Fail("pool blocks left at unload");
    bed.reset();
    ++g_halts;
  }
  void Check() {
    const kvhost::TestbedFindings f = bed->findings();
    if (!f.verifier_findings.empty()) {
      std::fprintf(stderr, "%s\n", f.verifier_findings.front().c_str());
      Fail("verifier finding");
    }
    if (!f.contract_violations.empty()) {
      std::fprintf(stderr, "%s\n", f.contract_violations.front().c_str());
      Fail("host contract violation");
    }
  }
};

Env& TheEnv() {
  static Env* env = new Env;
  return *env;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 8192) return 0;
  static const std::uint16_t kChip[4] = {0x3301, 0x3302, 0x3303, 0x3302};
  const std::uint16_t chip = kChip[data[0] & 3];
  const bool stamp = (data[0] & 0x40) != 0;
  Env& e = TheEnv();
  // A change of chip, or a halt by an earlier input, costs this input a bring-up and a connect: the
  // harness's work, not the input's, except the first on each chip.
  if (e.bed && e.bed->chip() != chip) e.Down();
  if (!e.bed && !e.Up(chip)) fuzzstats::ForgetCoverage();
  // The same scheduling and fault draws for this input whether the adapter is fresh or kept.
  e.bed->machine().Reseed(e.bed->options().seed);
  const std::size_t heard = e.bed->adapter()->received().size();
  std::size_t at = 1;
  for (int records = 0; records < 16 && at + 2 <= size; ++records) {
    const std::size_t length = (data[at] | std::size_t{data[at + 1]} << 8) % 1601;
    at += 2;
    sim::Bytes f(length, 0);
    const std::size_t take = std::min(length, size - at);
    if (take != 0) std::memcpy(f.data(), data + at, take);
    at += take;
    if (f.size() < 16) continue;
    if (stamp && f.size() >= 24) {
      f[1] = (std::uint8_t)((f[1] & ~0x03) | 0x02);  // From DS
      std::memcpy(&f[4], e.me.b.data(), 6);
      std::memcpy(&f[10], e.ap.b.data(), 6);
      std::memcpy(&f[16], e.ap.b.data(), 6);
    }
    sim::TxParams p;
    p.rate = 24;
    p.no_ack = true;
    e.raw->Transmit(f, p);
    e.bed->RunFor(5 * plat::kMs);
    ++g_frames;
  }
  e.bed->RunFor(20 * plat::kMs);
  for (std::size_t i = heard; i < e.bed->adapter()->received().size(); i++) ++g_indicated;
  e.Check();
  static unsigned inputs = 0;
  if ((data[0] & 0x80) != 0 || ++inputs % 200 == 0) e.Down();
  return 0;
}
