// The frames the operating system sends, the whole driver below the simulated host on one of the
// three chips: NET_BUFFER_LISTs with any 802.11 header and body (an LLC/SNAP 802.3 payload or
// anything else), alone or in chains, with the send options a stack uses (exemption action, user
// priority, backfill, a frame over two MDLs, MDLs the miniport must map, at DISPATCH_LEVEL, a
// cancel identifier cancelled at once), while a scan runs or not, in four modes: a station connected to an open access
// point sending what the input holds, the same with each frame made a data frame to the access
// point, network monitor mode, and a station that started an IBSS alone.
// Oracle: every list completes, while any is pending one does within 2 s of virtual time (10 s
// with a scan), with NDIS_STATUS_SUCCESS or
// NDIS_STATUS_FAILURE (NDIS_STATUS_REQUEST_ABORTED when cancelled), in monitor mode never with
// success; no verifier finding or host contract violation; after data frames to the access point
// the station still reaches it (an ARP answered); every halt and unload leaves no pool block.
//
// The adapter is kept over inputs of the same chip and mode; byte 0 bit 7, and every 200th
// input, ends with a halt and an unload.
//
// Input: byte 0: bits 0-1 the chip (KV3301, KV3302, KV3303, KV3302), bits 2-3 the mode (as
// above), bit 4 a scan request first (lists wait while it is off the home channel) and 40 ms x
// (1 + bits 5-6) before the sends, bit 7 as above; then records: options (bits 0-1 the exemption
// action % 3, bit 2 at DISPATCH_LEVEL, bit 3 unmapped MDLs, bit 4 split in the middle, bit 5
// cancelled, bits 6-7 the chain's length: 1, 2, 4 or 80, more than the adapter's 64 TX contexts),
// a byte (bits 0-2 the priority, bits 3-7 backfill / 4), the frame's length (2 bytes LE, % 2401),
// its bytes (what the input lacks is zero; each frame of a chain gets its number in its last byte).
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
#include "wlan_modes.h"
#include "wlan_service.h"
#include "world/access_point.h"

namespace {

constexpr const char* kWorld = R"({
  "medium": { "path_loss_db": 60, "noise_stddev_db": 0 },
  "access_points": [
    { "ssid": "kvnet", "bssid": "02:00:00:00:0c:01", "channel": 6, "security": "open", "path_loss_db": 60 }
  ]
})";

enum Mode { kStation, kStationData, kMonitor, kAdhoc };

fuzzstats::Counter g_lists("lists sent"), g_success("lists completed with success"),
    g_failure("lists completed with failure"), g_aborted("lists cancelled"), g_arps("ARPs answered after sends"),
    g_halts("halts and unloads without a leak");

[[noreturn]] void Fail(std::uint16_t chip, int mode, const std::string& what) {
  std::fprintf(stderr, "send frames target, KV%x mode %d: %s\n", chip, mode, what.c_str());
  std::abort();
}

struct Env {
  std::unique_ptr<kvhost::Testbed> bed;
  std::unique_ptr<kvhost::WlanService> svc;
  std::unique_ptr<kvhost::Modes> modes;
  std::optional<kvhost::ConnectionProfile> profile;
  sim::MacAddr ap, me;
  int mode = 0;
  unsigned ups = 0;  // a bit per chip and mode brought up before

  bool Up(std::uint16_t chip, int m) {
    const unsigned bit = 1u << ((chip & 0xF) * 4 + m);
    const bool first = (ups & bit) == 0;
    ups |= bit;
    mode = m;
    kvhost::TestbedOptions o;
    o.chip = chip;
    o.registry = kvhost::kSmallRings;
    std::string error;
    auto w = sim::ParseWorld(kWorld, &error);
    if (!w) Fail(chip, m, "world");
    o.world = *w;
    bed = std::make_unique<kvhost::Testbed>(o);
    if (bed->BringUp() != NDIS_STATUS_SUCCESS) Fail(chip, m, "bring-up");
    svc = std::make_unique<kvhost::WlanService>(*bed);
    modes = std::make_unique<kvhost::Modes>(*bed->adapter(), bed->machine());
    me = svc->own_address();
    ap = bed->world().FindAp("kvnet")->config().bssid;
    if (m == kStation || m == kStationData) {
      if (!profile) profile = kvhost::ProfileFor(svc->Scan(), "kvnet");
      if (!profile || !svc->Connect(*profile).connected) Fail(chip, m, "connect");
    } else if (m == kMonitor) {
      if (modes->EnterMonitor(6) != NDIS_STATUS_SUCCESS) Fail(chip, m, "monitor mode");
    } else {
      kvhost::AdhocProfile p;
      p.ssid = "kvparty";
      const kvhost::AdhocResult r = modes->StartAdhoc(p);
      if (r.status != NDIS_STATUS_SUCCESS) Fail(chip, m, "IBSS start");
    }
    return first;
  }
  void Down() {
    const std::uint16_t chip = bed->chip();
    bed->Halt();
    Check();
    modes.reset();
    svc.reset();
    bed->TearDown();
    Check();
    if (bed->findings().leaked_blocks != 0) Fail(chip, mode, "pool blocks left at unload");
    bed.reset();
    ++g_halts;
  }
  void Check() {
    const kvhost::TestbedFindings f = bed->findings();
    if (!f.verifier_findings.empty()) Fail(bed->chip(), mode, "verifier finding: " + f.verifier_findings.front());
    if (!f.contract_violations.empty())
      Fail(bed->chip(), mode, "host contract violation: " + f.contract_violations.front());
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
  const int mode = data[0] >> 2 & 3;
  Env& e = TheEnv();
  if (e.bed && (e.bed->chip() != chip || e.mode != mode)) e.Down();
  if (!e.bed && !e.Up(chip, mode)) fuzzstats::ForgetCoverage();
  kvhost::Testbed& bed = *e.bed;
  bed.machine().Reseed(bed.options().seed);
  kvhost::HostAdapter& a = *bed.adapter();

  const bool scan = (data[0] & 0x10) != 0;
  if (scan) {
    a.Scan({});  // the request completes at once; the scan goes on behind the sends
    bed.RunFor(40 * plat::kMs * (1 + (data[0] >> 5 & 3)));
  }
  const std::uint64_t first = a.sent_total();
  std::vector<std::uint64_t> cancelled;  // numbers of the frames sent with a cancel identifier
  std::size_t at = 1;
  for (int records = 0; records < 16 && at + 4 <= size; ++records) {
    const std::uint8_t opts = data[at], more = data[at + 1];
    const std::size_t length = (data[at + 2] | std::size_t{data[at + 3]} << 8) % 2401;
    at += 4;
    std::vector<UCHAR> f(length, 0);
    const std::size_t take = std::min(length, size - at);
    if (take != 0) std::memcpy(f.data(), data + at, take);
    at += take;
    if (mode == kStationData && f.size() >= 24) {
      f[0] = static_cast<UCHAR>((f[0] & 0xF0) | 0x08);  // data, any subtype
      f[1] = static_cast<UCHAR>((f[1] & ~0x17) | 0x01);  // To DS; no power management or more fragments
      std::memcpy(&f[4], e.ap.b.data(), 6);
      std::memcpy(&f[10], e.me.b.data(), 6);
    }
    kvhost::SendOptions so;
    so.exemption_action = static_cast<USHORT>((opts & 3) % 3);
    so.at_dispatch = (opts & 4) != 0;
    so.unmapped = (opts & 8) != 0;
    if ((opts & 0x10) != 0 && f.size() >= 2) so.split_at = static_cast<ULONG>(f.size() / 2);
    so.priority = more & 7;
    so.backfill = (more >> 3) * 4u;
    static int cancel_tag;
    if ((opts & 0x20) != 0) so.cancel_id = &cancel_tag;
    static const std::size_t kChain[4] = {1, 2, 4, 80};
    const std::size_t chain = kChain[opts >> 6];
    std::vector<std::vector<UCHAR>> frames(chain, f);
    for (std::size_t i = 0; i < chain; ++i)
      if (!frames[i].empty()) frames[i].back() = static_cast<UCHAR>(records * 80 + i);
    const std::uint64_t before = a.sent_total();
    if (chain == 1) a.SendFrame(frames[0], so);
    else a.SendChain(frames, so);
    for (std::uint64_t n = before; n < a.sent_total(); ++n) {
      ++g_lists;
      if (so.cancel_id != nullptr) cancelled.push_back(n);
    }
    if (so.cancel_id != nullptr) a.CancelSend(so.cancel_id, so.at_dispatch);
    bed.RunFor(2 * plat::kMs);
    e.Check();
  }
  // Every list comes back, with a status the send path gives.
  // The air may take its time (a retried frame at 1 Mb/s, a scan away from the home channel), but
  // some list completes in every span while any is pending.
  while (a.sends_pending() != 0) {
    const std::size_t pending = a.sends_pending();
    if (!e.svc->RunUntil([&] { return a.sends_pending() < pending; }, (scan ? 10 : 2) * plat::kSec))
      Fail(chip, mode, std::to_string(pending) + " lists pending, none completed in " + (scan ? "10" : "2") + " s");
  }
  if (scan) e.svc->RunFor(5 * plat::kSec);  // the scan ends before the next input
  for (std::uint64_t n = std::max(first, a.sent_first()); n < a.sent_total(); ++n) {
    const kvhost::SentFrame& s = a.sent()[n - a.sent_first()];
    const bool was_cancelled = std::find(cancelled.begin(), cancelled.end(), n) != cancelled.end();
    if (s.status == NDIS_STATUS_SUCCESS) {
      if (mode == kMonitor) Fail(chip, mode, "a send completed with success in monitor mode");
      ++g_success;
    } else if (s.status == NDIS_STATUS_FAILURE) {
      ++g_failure;
    } else if (s.status == NDIS_STATUS_REQUEST_ABORTED && was_cancelled) {
      ++g_aborted;
    } else {
      char status[16];
      std::snprintf(status, sizeof status, "0x%08X", s.status);
      Fail(chip, mode,
           std::string("a list completed with ") + status + " (hang checks that answered TRUE: " +
               std::to_string(a.hang_reports()) + ", resets the host asked for: " + std::to_string(a.resets_by_os()) +
               ")");
    }
  }
  e.Check();
  if (mode == kStationData && e.svc->associated()) {
    if (!e.svc->Arp()) Fail(chip, mode, "data frames to the access point, then no ARP answer");
    ++g_arps;
    e.Check();
  }
  static unsigned inputs = 0;
  if ((data[0] & 0x80) != 0 || ++inputs % 200 == 0) e.Down();
  return 0;
}
