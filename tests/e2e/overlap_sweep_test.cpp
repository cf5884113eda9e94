// OS requests that overlap, swept over their timing on each chip: while one request (a sleep and
// wake, the OS's reset, a pause and restart, halt, a connect, a disconnect, a scan, radio off and
// on, a change to monitor mode and back) runs, a second one (any of those, or a surprise removal)
// is issued at each offset from the first one's start to 50 ms past the end of what it set going
// (the wake's roam join, the join, authentication, association, the four-way and the group key
// handshakes). Each offset runs on a
// bed of its own: no hang, every request completed within the OS's bounds, no verifier finding,
// contract violation or leak, the station's and the transport's counts back to rest, and a connect
// and a ping working afterwards unless the adapter was removed.
//
// The requests are made as the OS makes them: the host serialises OID requests, and the sweep runs
// the OS's PnP and power operations (pause and restart, a sleep and wake, halt, the removal's
// notice) one at a time, as the PnP manager does; a halt waits until no request or reset is with
// the miniport. A surprise removal takes the device off the bus at its offset, whatever else runs.
//
// Offsets: a run of the first request alone gives the times of what the host saw of it and of what
// it set going (OID completions, resets, life-cycle calls, indications, the handshakes' key
// requests). Every 1 ms is swept from 2 ms before each of them to 10 ms past it (the roam's, the
// join's, the authentication's and the association's steps and each handshake fall in these), and
// every 100 ms across the quiet stretches between (a scan's dwell, the access point's 1 s
// retransmission of a lost group key message). KV_OVERLAP_FULL=1 sweeps every 1 ms of every window
// instead: about 113,000 runs, some hours of one core in the debug build. KV_OVERLAP_REPORT=1
// prints each pair's offsets and what each cause found; KV_OVERLAP_AT=<ms> runs that offset alone.
#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <platform/wdf.h>

#include "e2e.h"
#include "usb/usb_device.h"
#include "wlan_service.h"

#include "extensible/sta_context.h"
#include "kyr/kyr_softc.h"
#include "usb/kyrusb.h"
#include "winvista/mp_main.h"

namespace {

// One WPA access point: the connect runs the four-way handshake and then the group key handshake.
constexpr const char* kWorld = R"({
  "medium": { "path_loss_db": 60, "noise_stddev_db": 0 },
  "access_points": [
    { "ssid": "kvnet", "bssid": "02:00:00:00:0b:01", "channel": 6, "security": "wpa",
      "passphrase": "correct horse battery", "path_loss_db": 60 }
  ]
})";
constexpr const char* kPassphrase = "correct horse battery";

enum class Req { Sleep, Reset, PauseRestart, Halt, Connect, Disconnect, Scan, Radio, Monitor, Removal };
constexpr Req kFirsts[] = {Req::Sleep,      Req::Reset, Req::PauseRestart, Req::Halt,   Req::Connect,
                           Req::Disconnect, Req::Scan,  Req::Radio,        Req::Monitor};
constexpr Req kSeconds[] = {Req::Sleep,      Req::Reset, Req::PauseRestart, Req::Halt,    Req::Connect,
                            Req::Disconnect, Req::Scan,  Req::Radio,        Req::Monitor, Req::Removal};

const char* Name(Req r) {
  switch (r) {
    case Req::Sleep: return "Sleep";
    case Req::Reset: return "Reset";
    case Req::PauseRestart: return "PauseRestart";
    case Req::Halt: return "Halt";
    case Req::Connect: return "Connect";
    case Req::Disconnect: return "Disconnect";
    case Req::Scan: return "Scan";
    case Req::Radio: return "Radio";
    case Req::Monitor: return "Monitor";
    case Req::Removal: return "Removal";
  }
  return "?";
}
// The driver's records the rest check reads.
struct Counts {
  LONG running_operations = 0;
  ULONG tx_slots_busy = 0;
  LONG msgout_work = 0, msgout_writers = 0, tx_sending = 0, tx_reset_queued = 0;
  LONG quiesced = 0, senders = 0, tx_in_flight = 0;  // senders beyond the running adapter's own
  bool oid_with_miniport = false;
  std::string Busy() const {
    std::string s;
    auto add = [&](const char* name, long v) {
      if (v != 0) s += std::string(s.empty() ? "" : ", ") + name + " " + std::to_string(v);
    };
    add("station running operations", running_operations);
    add("transmit slots busy", tx_slots_busy);
    add("message-out work", msgout_work);
    add("message-out writers", msgout_writers);
    add("transport sends", tx_sending);
    add("transmit pipe resets queued", tx_reset_queued);
    add("quiesce count", quiesced);
    add("active senders", senders);
    add("transmits in flight", tx_in_flight);
    add("OID request with the miniport", oid_with_miniport);
    return s;
  }
};

Counts ReadCounts(kvhost::HostAdapter& a) {
  Counts c;
  auto* mp = static_cast<MP_ADAPTER*>(a.ndis().context());
  c.oid_with_miniport = a.ndis().oid_outstanding() || a.ndis().reset_outstanding();
  if (mp == nullptr) return c;
  if (mp->Station != nullptr) c.running_operations = mp->Station->RunningOperations;
  // A running adapter that is not quiesced holds one sender reference of its own.
  c.quiesced = mp->QuiesceCount;
  c.senders = mp->ActiveSenders - (mp->QuiesceCount == 0 ? 1 : 0);
  c.tx_in_flight = mp->TxInFlight;
  if (mp->Core != nullptr && mp->Core->hal != nullptr && mp->Core->hal->ah_usb != nullptr) {
    const kyrusb_softc* usb = mp->Core->hal->ah_usb;
    for (UCHAR b : usb->tx_busy) c.tx_slots_busy += b;
    c.msgout_work = usb->msgout_work_pending;
    c.msgout_writers = usb->msgout_writers;
    c.tx_sending = usb->tx_sending;
    c.tx_reset_queued = usb->tx_reset_queued;
  }
  return c;
}

// The smallest rings: a bed per offset allocates and frees a quarter of the buffers.
kvhost::TestbedOptions Options(std::uint16_t chip) {
  kvhost::TestbedOptions o = e2e::Options(chip, kWorld);
  o.registry = kvhost::kSmallRings;
  return o;
}

// One offset's run: a bed, a connection (unless the first request is the connect), the two
// requests, then the checks.
class OverlapRun {
 public:
  OverlapRun(std::uint16_t chip, Req first) : bed_(Options(chip)), first_(first) {}

  // Brings the bed to where the first request starts; an empty string when it got there.
  std::string Prepare() {
    if (bed_.BringUp() != NDIS_STATUS_SUCCESS) return "bring-up failed";
    svc_ = std::make_unique<kvhost::WlanService>(bed_);
    std::string error;
    auto profile = kvhost::ProfileFor(svc_->Scan(), "kvnet", kPassphrase, {}, false, &error);
    if (!profile) return "scan: " + error;
    profile_ = *profile;
    if (first_ != Req::Connect) {
      const kvhost::ConnectResult c = svc_->Connect(profile_);
      if (!c.connected) return "connect: " + c.error;
    }
    return "";
  }

  // The first request alone: the times (ms from its start) of what the host saw of it and of what
  // it set going (each OID completion, reset, life-cycle call and indication, link-quality reports
  // aside), up to its return and 1.5 s past it.
  std::vector<plat::VTime> Reference() {
    const plat::VTime t0 = Now();
    const std::size_t from = bed_.host().log_lines().size();
    if (first_ == Req::Connect) {
      svc_->Connect(profile_);
      first_done_ = true;
    } else {
      Issue(first_, t0, &first_done_);
    }
    svc_->RunUntil([&] { return first_done_; }, 2 * kvhost::Host::kWaitBound);
    std::vector<plat::VTime> at{(Now() - t0) / plat::kMs};
    svc_->RunFor(1500 * plat::kMs);
    const auto& lines = bed_.host().log_lines();
    for (std::size_t i = from; i < lines.size(); ++i) {
      const std::string& l = lines[i];
      if (l.rfind("{\"t\":", 0) != 0 || l.find("NDIS_STATUS_DOT11_LINK_QUALITY") != std::string::npos) continue;
      at.push_back((std::atoll(l.c_str() + 5) - t0) / plat::kMs);
    }
    std::sort(at.begin(), at.end());
    at.erase(std::unique(at.begin(), at.end()), at.end());
    return at;
  }

  // The pair, then the checks; an empty string when all held.
  std::string Pair(Req second, plat::VTime offset) {
    const plat::VTime t0 = Now();
    second_ = second;
    if (first_ == Req::Connect) {
      Issue(second, t0 + offset, &second_done_);
      if (second == Req::Removal) RemoveAt(t0 + offset);
      const kvhost::ConnectResult c = svc_->Connect(profile_);
      (void)c;  // overlapped: it may fail
      first_done_ = true;
    } else if (second == Req::Connect) {
      Issue(first_, t0, &first_done_);
      svc_->RunUntil([] { return false; }, offset);
      if (!bed_.host().ended()) svc_->Connect(profile_);
      second_done_ = true;
    } else {
      Issue(first_, t0, &first_done_);
      Issue(second, t0 + offset, &second_done_);
      if (second == Req::Removal) RemoveAt(t0 + offset);
    }
    svc_->RunUntil([&] { return (first_done_ && second_done_) || bed_.host().ended(); }, 2 * kvhost::Host::kWaitBound);
    if (bed_.host().ended()) return Findings(bed_.host().end_reason());
    if (!first_done_ || !second_done_) {
      std::string blocked;
      for (const std::string& c : bed_.machine().BlockedContexts()) blocked += (blocked.empty() ? "" : ", ") + c;
      bed_.host().EndRun(plat::ndis::rule::kHandlerHung, std::string("os-") + Name(first_done_ ? second : first_),
                         "the request did not end; blocked: " + blocked);
      return Findings(bed_.host().end_reason());
    }
    return Settle();
  }

  plat::VTime Now() { return bed_.machine().Now(); }
  bool ended() { return bed_.host().ended(); }

 private:
  kvhost::HostAdapter& a() { return *bed_.adapter(); }

  // Starts a request in a context of its own at `at` (now when it is now); `done` is set when it
  // returned.
  void Issue(Req r, plat::VTime at, bool* done) {
    bed_.machine().At(at, std::string("os-") + Name(r), [this, r, done] {
      bed_.machine().Spawn(std::string("os-") + Name(r), [this, r, done] {
        Body(r);
        *done = true;
      });
    });
  }

  // The device leaves the bus at `at`, whatever else runs; the OS hears of it in its turn (Body).
  void RemoveAt(plat::VTime at) {
    bed_.machine().At(at, "device-gone", [this] { bed_.device().SurpriseRemove(); });
  }

  // The OS's PnP manager runs one PnP or power operation at a time.
  // False when the adapter is halted: its stack is gone, and PnP operations no longer reach it.
  bool PnpEnter() {
    bed_.host().WaitUntil([this] { return !pnp_busy_; }, kvhost::Host::kWaitBound);
    pnp_busy_ = true;
    return a().ndis().state() != plat::ndis::State::Halted;
  }
  void PnpLeave() {
    pnp_busy_ = false;
    bed_.host().WakeWaiters();  // a context waiting in PnpEnter looks again
  }

  void Body(Req r) {
    kvhost::Host& host = bed_.host();
    switch (r) {
      case Req::Sleep:
        if (PnpEnter()) {
          a().SetPower(NdisDeviceStateD3);
          a().SetPower(NdisDeviceStateD0);
        }
        PnpLeave();
        break;
      case Req::Reset:
        a().Reset();
        break;
      case Req::PauseRestart:
        if (PnpEnter() && a().Pause() == NDIS_STATUS_SUCCESS) a().Restart();
        PnpLeave();
        break;
      case Req::Halt:
        if (PnpEnter()) {
          // The OS halts once no request or reset is with the miniport.
          host.WaitUntil([this] { return !a().ndis().oid_outstanding() && !a().ndis().reset_outstanding(); },
                         kvhost::Host::kWaitBound);
          a().Halt();
        }
        halted_ = true;
        PnpLeave();
        break;
      case Req::Connect:
        break;  // made by the service in host code
      case Req::Disconnect:
        a().Disconnect();
        break;
      case Req::Scan: {
        const std::size_t confirms = a().CountStatus(NDIS_STATUS_DOT11_SCAN_CONFIRM);
        if (a().Scan({""}).status == NDIS_STATUS_SUCCESS)
          host.WaitUntil([&] { return a().CountStatus(NDIS_STATUS_DOT11_SCAN_CONFIRM) > confirms; }, 10 * plat::kSec);
        break;
      }
      case Req::Radio:
        a().SetNicPowerState(false);
        a().SetNicPowerState(true);
        break;
      case Req::Monitor:
        // The OS leaves the network before it changes the mode.
        a().Disconnect();
        a().SetOperationMode(DOT11_OPERATION_MODE_NETWORK_MONITOR);
        a().SetOperationMode(DOT11_OPERATION_MODE_EXTENSIBLE_STATION);
        break;
      case Req::Removal:
        removed_ = true;
        if (PnpEnter()) a().SurpriseRemove();
        PnpLeave();
        break;
    }
  }

  // After both requests: what they set going settles, the counts come back to rest, the OS halts
  // a removed adapter and brings a halted one up again, then a connect and a ping.
  std::string Settle() {
    if (removed_) {
      a().Halt();
      return Findings("");
    }
    if (a().removed_by_os() && !halted_) return Findings("the adapter asked for its removal");
    if (halted_) {
      if (bed_.Initialize() != NDIS_STATUS_SUCCESS || bed_.Restart() != NDIS_STATUS_SUCCESS)
        return Findings("initialisation after the halt failed");
      // The OS wants the radio on: a radio request the halt cut short is made again.
      if (first_ == Req::Radio || second_ == Req::Radio) a().SetNicPowerState(true);
    }
    // The OS wants a station: a change back from monitor mode that another request refused (a scan
    // under way answers NDIS_STATUS_DOT11_MEDIA_IN_USE) is made again.
    if (first_ == Req::Monitor || second_ == Req::Monitor)
      a().SetOperationMode(DOT11_OPERATION_MODE_EXTENSIBLE_STATION);
    auto rest = [&] { return ReadCounts(a()).Busy().empty(); };
    svc_->RunUntil(rest, 10 * plat::kSec);
    if (std::string busy = ReadCounts(a()).Busy(); !busy.empty()) return Findings("not at rest: " + busy);
    kvhost::WlanService svc(bed_);
    const kvhost::ConnectResult c = svc.Connect(profile_);
    if (!c.connected) {
      // A BSS list the requests emptied is filled again by a scan first, as the service does.
      svc.Scan();
      const kvhost::ConnectResult again = svc.Connect(profile_);
      if (!again.connected) return Findings("connect afterwards: " + again.error);
    }
    const kvhost::PingResult p = svc.Ping(2);
    if (p.received != p.sent)
      return Findings("ping afterwards " + std::to_string(p.received) + "/" + std::to_string(p.sent));
    return Findings("");
  }

  // The teardown's findings after `first` (the run's own failure, if any).
  std::string Findings(std::string first) {
    svc_.reset();
    bed_.TearDown();
    std::string found = e2e::MatrixFindings(bed_.findings());
    if (!first.empty()) found = first + "\n" + found;
    return found;
  }

  kvhost::Testbed bed_;
  Req first_;
  Req second_ = Req::Reset;
  std::unique_ptr<kvhost::WlanService> svc_;
  kvhost::ConnectionProfile profile_;
  bool first_done_ = false, second_done_ = false;
  bool pnp_busy_ = false, halted_ = false, removed_ = false;
};

// A finding's text with its numbers and addresses taken out, to group offsets by cause.
std::string Cause(const std::string& found) {
  std::string line = found.substr(0, found.find('\n'));
  std::string out;
  for (char c : line) {
    if (c >= '0' && c <= '9') {
      if (out.empty() || out.back() != '#') out += '#';
    } else {
      out += c;
    }
  }
  return out;
}

// The offsets (ms) to sweep: every 1 ms from 2 ms before each of the first request's events to
// kDenseMs past it, and every kIdleMs between, up to kTailMs past the last (every 1 ms of it all
// with KV_OVERLAP_FULL=1).
constexpr plat::VTime kDenseMs = 10, kIdleMs = 100, kTailMs = 50;
std::vector<plat::VTime> Offsets(const std::vector<plat::VTime>& events) {
  const plat::VTime window = events.back() + kTailMs;
  const char* env = std::getenv("KV_OVERLAP_FULL");
  const bool full = env != nullptr && std::string(env) == "1";
  std::vector<bool> take(static_cast<std::size_t>(window) + 1, full);
  for (plat::VTime ms = 0; ms <= window; ms += kIdleMs) take[static_cast<std::size_t>(ms)] = true;
  take.back() = true;
  for (plat::VTime e : events)
    for (plat::VTime ms = std::max<plat::VTime>(0, e - 2); ms <= std::min(window, e + kDenseMs); ++ms)
      take[static_cast<std::size_t>(ms)] = true;
  std::vector<plat::VTime> out;
  if (const char* at = std::getenv("KV_OVERLAP_AT"); at != nullptr) {
    out.push_back(static_cast<plat::VTime>(std::atoll(at)));
    return out;
  }
  for (std::size_t ms = 0; ms < take.size(); ++ms)
    if (take[ms]) out.push_back(static_cast<plat::VTime>(ms));
  return out;
}

std::string Ranges(const std::vector<plat::VTime>& ms) {
  std::string s;
  for (std::size_t i = 0; i < ms.size();) {
    std::size_t j = i;
    while (j + 1 < ms.size() && ms[j + 1] == ms[j] + 1) ++j;
    s += (s.empty() ? "" : ",") + std::to_string(ms[i]) + (j > i ? "-" + std::to_string(ms[j]) : "");
    i = j + 1;
  }
  return s + " ms";
}

struct Case {
  std::uint16_t chip;
  Req first, second;
};

class OverlapSweep : public ::testing::TestWithParam<Case> {};

TEST_P(OverlapSweep, SecondRequestAtEachOffset) {
  const auto [chip, first, second] = GetParam();
  std::vector<plat::VTime> events;
  {
    OverlapRun ref(chip, first);
    ASSERT_EQ(ref.Prepare(), "");
    events = ref.Reference();
  }
  const std::vector<plat::VTime> offsets = Offsets(events);
  std::map<std::string, std::vector<plat::VTime>> causes;
  std::map<std::string, std::string> example;
  for (plat::VTime ms : offsets) {
    std::string found;
    bool ended = false;
    {
      OverlapRun run(chip, first);
      found = run.Prepare();
      if (found.empty()) found = run.Pair(second, ms * plat::kMs);
      ended = run.ended();
    }
    // A run that ended inside the miniport left its framework objects: the next starts afresh.
    if (ended) plat::usb::ResetFramework();
    if (found.empty()) continue;
    const std::string cause = Cause(found);
    causes[cause].push_back(ms);
    if (!example.count(cause)) example[cause] = found;
  }
  std::string summary;
  for (const auto& [cause, at] : causes)
    summary += "  " + cause + "\n    at " + Ranges(at) + "\n    e.g. " + example[cause].substr(0, 800) + "\n";
  const std::string head = kvhost::ChipName(chip) + " " + Name(first) + " then " + Name(second) + ": " +
                           std::to_string(offsets.size()) + " offsets in 0-" + std::to_string(offsets.back()) +
                           " ms (1 ms steps at " + Ranges(offsets) + ")";
  if (std::getenv("KV_OVERLAP_REPORT") != nullptr)
    std::printf("%s: %s\n%s", head.c_str(), causes.empty() ? "clean" : "findings", summary.c_str());
  EXPECT_TRUE(causes.empty()) << head << ":\n" << summary;
}

// What the sweep stands on: host calls made from a context at an exact virtual time, while host
// code runs the machine, wait there for their completions and indications.
TEST(OverlapHost, RequestsFromAContextAtAnExactTime) {
  kvhost::Testbed bed(Options(0x3302));
  ASSERT_EQ(bed.BringUp(), NDIS_STATUS_SUCCESS);
  kvhost::HostAdapter& a = *bed.adapter();
  const plat::VTime at = bed.machine().Now() + 5 * plat::kMs;
  plat::VTime started = 0;
  bool confirmed = false, done = false;
  NDIS_STATUS reset = NDIS_STATUS_FAILURE, scan = NDIS_STATUS_FAILURE;
  bed.machine().At(at, "os-second", [&] {
    bed.machine().Spawn("os-second", [&] {
      started = bed.machine().Now();
      reset = a.Reset();
      const std::size_t confirms = a.CountStatus(NDIS_STATUS_DOT11_SCAN_CONFIRM);
      scan = a.Scan({""}).status;
      confirmed = bed.host().WaitUntil([&] { return a.CountStatus(NDIS_STATUS_DOT11_SCAN_CONFIRM) > confirms; },
                                       5 * plat::kSec);
      done = true;
    });
  });
  // Host code meanwhile: a request of its own, then the machine runs until the context is done.
  EXPECT_EQ(a.Query(OID_DOT11_CURRENT_ADDRESS, 6).status, NDIS_STATUS_SUCCESS);
  ASSERT_TRUE(bed.machine().RunUntil([&] { return done; }, 10 * plat::kSec));
  EXPECT_EQ(started, at);
  EXPECT_EQ(reset, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(scan, NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(confirmed) << "the context's wait saw the scan confirmation";
  e2e::TearDownClean(bed);
}

std::vector<Case> Cases() {
  std::vector<Case> v;
  for (std::uint16_t chip : kvhost::kChips)
    for (Req f : kFirsts)
      for (Req s : kSeconds)
        if (f != Req::Connect || s != Req::Connect) v.push_back({chip, f, s});  // the service connects once at a time
  return v;
}

INSTANTIATE_TEST_SUITE_P(Pairs, OverlapSweep, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& i) {
                           return kvhost::ChipName(i.param.chip) + "_" + Name(i.param.first) + "_" + Name(i.param.second);
                         });

}  // namespace
