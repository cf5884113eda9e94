/*
 * Turns command-line text into a network and a list of traffic, then drives one adapter on a
 * simulated machine through scan, connect, traffic and disconnect, printing each step with its
 * virtual time. Start has to succeed before the step methods run, since they use bed_ and service_
 * unchecked. Scan leaves its list in summary_, and a Connect that is not ad hoc builds its profile
 * from that list. The steps also gather their results in summary_, which Finish writes as JSON
 * after tearing the machine down. Finish copes with a Start that stopped early and turns findings
 * into a failed exit status.
 */
#include "session.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>

#include "fault_args.h"
#include "wlan_modes.h"
#include "world/json.h"

namespace kvsim {

// Splits at the first colon, so "ping:3:4" has the value "3:4" and fails the digits check.
// "ping:5" gives a count of 5, and "udp:0.5" gives a span of half a plat::kSec. Unknown kinds, and
// text without a colon, give nullopt.
std::optional<Traffic> ParseTraffic(const std::string& text) {
  const auto colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::string kind = text.substr(0, colon), value = text.substr(colon + 1);
  Traffic t;
  if (kind == "ping") {
    auto n = ParseNumber(value, 1, 100000);
    if (!n || value.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    t.kind = Traffic::Kind::Ping;
    t.count = static_cast<int>(*n);
    return t;
  }
  if (kind == "udp") {
    // strtod by itself would also take signs, exponents, hex, "inf" and leading blanks; this
    // filter leaves only digits and dots. "1.2.3" still passes it, but strtod stops at the second
    // dot and the test of *end refuses it.
    if (value.empty() || value.find_first_not_of("0123456789.") != std::string::npos) return std::nullopt;
    char* end = nullptr;
    const double seconds = std::strtod(value.c_str(), &end);
    if (end == value.c_str() || *end != '\0' || !(seconds > 0) || seconds > 3600) return std::nullopt;
    t.kind = Traffic::Kind::Udp;
    t.span = static_cast<plat::VTime>(std::llround(seconds * plat::kSec));
    // A positive time too short for one unit of VTime rounds to 0 and is refused here, so a parsed
    // UDP span is at least 1.
    return t.span > 0 ? std::optional<Traffic>(t) : std::nullopt;
  }
  return std::nullopt;
}

// Ten digits give a 5-byte key and 26 give 13 bytes. Both lengths are even, so hex[i + 1] stays
// inside the string.
std::optional<std::vector<UCHAR>> ParseWepKey(const std::string& hex) {
  if (hex.size() != 10 && hex.size() != 26) return std::nullopt;
  std::vector<UCHAR> key;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    // The casts matter: isxdigit is undefined for a negative char, which a non-ASCII byte can be.
    if (!std::isxdigit(static_cast<unsigned char>(hex[i])) || !std::isxdigit(static_cast<unsigned char>(hex[i + 1])))
      return std::nullopt;
    key.push_back(static_cast<UCHAR>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
  }
  return key;
}

// Stops at the first bad option: UsageError reports it and the caller gets nullopt. With neither a
// passphrase nor a WEP key given, both stay empty in the result.
std::optional<NetworkArgs> NetworkArgsOf(const Usage& usage, const Args& a, const Io& io) {
  auto bad = [&](const std::string& why) -> std::optional<NetworkArgs> {
    UsageError(usage, io, why);
    return std::nullopt;
  };
  NetworkArgs n;
  n.ssid = a.Get("ssid");
  if (n.ssid.empty() || n.ssid.size() > 32) return bad("--ssid: 1 to 32 bytes");
  n.passphrase = a.Get("passphrase");
  if (a.Has("passphrase") && a.Has("wep-key"))
    return bad("--passphrase and --wep-key exclude each other");
  // Tests whether the option was given, not whether it has text, so an explicitly empty passphrase
  // is refused instead of being taken for an open network.
  if (a.Has("passphrase") && (n.passphrase.size() < 8 || n.passphrase.size() > 63))
    return bad("--passphrase: 8 to 63 characters");
  if (a.Has("wep-key")) {
    auto k = ParseWepKey(a.Get("wep-key"));
    if (!k) return bad("--wep-key: 10 or 26 hex digits");
    n.wep = *k;
  }
  for (const std::string& t : a.All("traffic")) {
    auto parsed = ParseTraffic(t);
    if (!parsed) return bad("--traffic: ping:N or udp:SECONDS, not '" + Printable(t) + "'");
    n.traffic.push_back(*parsed);
  }
  return n;
}

Session::Session(const Usage& usage, const Io& io) : usage_(usage), io_(io) {}

// The progress event and the air tap hold a pointer to this Session, so they are withdrawn while
// bed_ still exists. The service and the capture were built on bed_ and go before it. After Finish
// the event id is 0 and is not cancelled a second time.
Session::~Session() {
  if (bed_ != nullptr && progress_event_ != 0) bed_->machine().Cancel(progress_event_);
  if (bed_ != nullptr && air_tap_ != 0) bed_->medium().RemoveTap(air_tap_);
  service_.reset();
  pcap_.reset();
  bed_.reset();
}

// Returns false at the first thing that fails, after a message. What was made up to then stays in
// the members, and Finish or the destructor clears it away.
bool Session::Start(SessionOptions options) {
  options_ = std::move(options);
  if (!options_.log_path.empty() && !log_.Open(options_.log_path, usage_, io_)) return false;
  if (!options_.summary_path.empty()) {
    // Said now rather than after the run.
    std::FILE* f = std::fopen(options_.summary_path.c_str(), "wb");
    if (f == nullptr) {
      std::fprintf(io_.err, "kvsim %s: cannot write %s\n", usage_.command.c_str(), options_.summary_path.c_str());
      return false;
    }
    // Opening with "wb" has created the file or emptied an existing one; Finish opens it again to
    // write the result.
    std::fclose(f);
  }
  kvhost::TestbedOptions o;
  o.chip = options_.chip;
  o.seed = options_.seed;
  o.world = options_.world;
  o.log = log_.get();
  o.faults = options_.faults;
  bed_ = std::make_unique<kvhost::Testbed>(o);
  // The capture is attached before BringUp, so frames sent while the adapter starts are recorded
  // too.
  if (!options_.pcap_path.empty()) {
    pcap_ = sim::Capture::OpenMedium(options_.pcap_path, bed_->medium());
    if (pcap_ == nullptr) {
      std::fprintf(io_.err, "kvsim %s: cannot write %s\n", usage_.command.c_str(), options_.pcap_path.c_str());
      return false;
    }
  }
  StartProgress();
  std::fprintf(io_.out, "%s, seed %llu\n", kvhost::ChipName(options_.chip).c_str(),
               static_cast<unsigned long long>(options_.seed));
  Say("load the driver, plug in the adapter, initialise, restart");
  const NDIS_STATUS up = bed_->BringUp();
  if (up != NDIS_STATUS_SUCCESS) {
    std::fprintf(io_.err, "kvsim %s: the adapter did not start: %s\n", usage_.command.c_str(), StatusText(up).c_str());
    return false;
  }
  // Made only once the adapter is up. Until then PrintTimeline has no timeline to read, and the
  // Say calls above print just their own line.
  service_ = std::make_unique<kvhost::WlanService>(*bed_);
  PrintTimeline();
  return true;
}

// On a terminal, virtual time and frames on the air every half second of virtual time, on one
// line of stderr that the next output overwrites.
void Session::StartProgress() {
  progress_ = isatty(fileno(io_.err)) != 0;
  if (!progress_) return;
  // The count feeds only the progress line; without a terminal neither the tap nor the event is
  // made.
  air_tap_ = bed_->medium().AddTap([this](const sim::AirFrame&) { ++air_frames_; });
  // A lambda cannot name itself, so a static function does the re-arming. Each tick schedules the
  // next one and stores its id in progress_event_, which therefore names the pending event
  // whenever it has to be cancelled.
  struct Tick {
    static void Arm(Session* s) {
      s->progress_event_ = s->bed_->machine().After(500 * plat::kMs, "kvsim progress", [s] {
        std::fprintf(s->io_.err, "\r  ... virtual time %.1f s, %llu frames on the air ", 
                     static_cast<double>(s->bed_->machine().Now()) / plat::kSec,
                     static_cast<unsigned long long>(s->air_frames_));
        std::fflush(s->io_.err);
        // Tells PrintTimeline that there is a line on stderr to erase before other output.
        s->progress_shown_ = true;
        Arm(s);
      });
    }
  };
  Tick::Arm(this);
}

// Called before other output so that it starts on a clean line. The 60 blanks cover the progress
// text: its fixed part takes 42 columns, which leaves 18 for the two numbers. In brief mode
// printed_ still advances, though the entries are not shown.
void Session::PrintTimeline() {
  if (progress_shown_) {
    std::fprintf(io_.err, "\r%60s\r", "");
    progress_shown_ = false;
  }
  if (service_ == nullptr) return;
  // Only what is new since the last call.
  for (; printed_ < service_->timeline().size(); ++printed_)
    if (!options_.brief) std::fprintf(io_.out, "  %s\n", service_->TimelineLine(printed_).c_str());
}

// Prints pending timeline entries first, so the output stays in the order of events. Needs bed_
// for the clock, and brief mode does not silence it.
void Session::Say(const std::string& text) {
  PrintTimeline();
  std::fprintf(io_.out, "  %11.6f s  %-10s %s\n", static_cast<double>(bed_->machine().Now()) / plat::kSec, "kvsim",
               text.c_str());
}

bool Session::Scan(const std::vector<std::string>& ssids) {
  Say(ssids.empty() ? "scan" : "directed scan");
  NDIS_STATUS st = NDIS_STATUS_SUCCESS;
  auto list = service_->Scan(ssids, &st);
  PrintTimeline();
  if (st != NDIS_STATUS_SUCCESS) {
    std::fprintf(io_.err, "kvsim %s: the scan failed: %s\n", usage_.command.c_str(), StatusText(st).c_str());
    return false;
  }
  // Replaced only by a successful scan; after a failed one Connect still works from the earlier
  // list.
  summary_.scan = SortedAsShown(list);
  std::fprintf(io_.out, "\n");
  PrintBssTable(summary_.scan, io_.out);
  std::fprintf(io_.out, "\n");
  return true;
}

bool Session::Connect(const std::string& ssid, const std::string& passphrase, const std::vector<UCHAR>& wep_key,
                      bool shared_key, bool adhoc) {
  // The ad hoc path uses the SSID alone: keys and the scan list play no part in it.
  if (adhoc) return StartAdhoc(ssid);
  std::string error;
  std::optional<kvhost::ConnectionProfile> profile =
      kvhost::ProfileFor(summary_.scan, ssid, passphrase, wep_key, shared_key, &error);
  // Returns before summary_ is touched, so the results of an earlier connection stay in it.
  if (!profile) {
    std::fprintf(io_.err, "kvsim %s: no profile for '%s': %s\n", usage_.command.c_str(), Printable(ssid).c_str(),
                 error.c_str());
    return false;
  }
  Say("connect to '" + Printable(ssid) + "' (auth " + kvhost::AuthName(profile->auth) +
      ", unicast " + kvhost::CipherName(profile->unicast_cipher) + ", multicast " +
      kvhost::CipherName(profile->multicast_cipher) + ")");
  const kvhost::ConnectResult c = service_->Connect(*profile);
  PrintTimeline();
  // Stored for failed attempts as well, so the summary describes the last attempt and its
  // association status.
  summary_.connected = c.connected;
  summary_.association_status = c.association_status;
  summary_.auth = c.auth;
  summary_.unicast_cipher = c.unicast_cipher;
  summary_.multicast_cipher = c.multicast_cipher;
  std::string keys = c.pairwise_key && c.group_key ? "pairwise and group keys installed"
                     : c.pairwise_key              ? "pairwise key installed"
                     : c.group_key                 ? "group key installed"
                                                   : "no keys installed";
  char status[16];
  std::snprintf(status, sizeof status, "0x%08X", static_cast<unsigned>(c.association_status));
  if (c.connected) {
    Say("connected to " + c.bssid + ": association status " + status + ", auth " + kvhost::AuthName(c.auth) + ", unicast " +
        kvhost::CipherName(c.unicast_cipher) + ", multicast " + kvhost::CipherName(c.multicast_cipher) + ", " + keys);
    // As the IP stack does on a new link: resolve the gateway, up to three requests.
    service_->Arp(plat::kSec, 3);
    // The outcome of the address resolution is not examined: a gateway that stays silent does not
    // make the connect fail.
    PrintTimeline();
    return true;
  }
  Say(std::string("not connected: ") + (c.error.empty() ? "no reason given" : c.error) + " (association status " +
      status + ", " + keys + ")");
  return false;
}

// Open ad hoc networks, the way the operating system joins or starts one (kvhost::Modes).
bool Session::StartAdhoc(const std::string& ssid) {
  Say("join or start the ad hoc network '" + Printable(ssid) + "' (open)");
  // Modes works on the adapter directly and lives only for this call. What Disconnect needs to
  // know later is kept in adhoc_.
  kvhost::Modes modes(*bed_->adapter(), bed_->machine());
  kvhost::AdhocProfile p;
  p.ssid = ssid;
  const kvhost::AdhocResult r = modes.StartAdhoc(p);
  service_->RunFor(0);
  PrintTimeline();
  // Three things have to hold: the request was accepted, its completion arrived, and that
  // completion carries status 0.
  summary_.connected = r.status == NDIS_STATUS_SUCCESS && r.completed && r.completion_status == 0;
  summary_.association_status = r.completion_status;
  char status[16];
  std::snprintf(status, sizeof status, "0x%08X", static_cast<unsigned>(r.completion_status));
  if (summary_.connected) {
    adhoc_ = true;
    // SummaryJson shows algorithm names only when auth is not 0, so it is set here along with the
    // ciphers.
    summary_.auth = DOT11_AUTH_ALGO_80211_OPEN;
    summary_.unicast_cipher = summary_.multicast_cipher = DOT11_CIPHER_ALGO_NONE;
    Say("in the ad hoc network " + r.bssid + ": connection status " + status);
    return true;
  }
  // A refused request is explained by its NDIS status, an accepted one that did not succeed by its
  // connection status.
  Say("not in an ad hoc network: " + (r.status != NDIS_STATUS_SUCCESS ? StatusText(r.status)
                                                                       : std::string("connection status ") + status));
  return false;
}

// The two kinds are judged differently. Ping needs every request answered, so 4 of 5 is a failure;
// UDP passes as soon as one datagram comes back. Ping counts add up over calls, while the goodput
// is that of the latest UDP run.
bool Session::RunTraffic(const Traffic& t) {
  if (t.kind == Traffic::Kind::Ping) {
    Say("ping the access point " + std::to_string(t.count) + " time" + (t.count == 1 ? "" : "s"));
    const kvhost::PingResult p = service_->Ping(t.count);
    PrintTimeline();
    summary_.ping_sent += p.sent;
    summary_.ping_received += p.received;
    // With no replies, minmax_element would return end iterators that must not be dereferenced,
    // and the average would divide by zero.
    if (!p.rtt.empty()) {
      const auto [lo, hi] = std::minmax_element(p.rtt.begin(), p.rtt.end());
      double sum = 0;
      for (plat::VTime r : p.rtt) sum += static_cast<double>(r);
      char text[128];
      std::snprintf(text, sizeof text, "ping: %d/%d answered, round trip %.3f/%.3f/%.3f ms (min/avg/max)", p.received,
                    p.sent, static_cast<double>(*lo) / plat::kMs, sum / p.rtt.size() / plat::kMs,
                    static_cast<double>(*hi) / plat::kMs);
      Say(text);
    } else {
      Say("ping: " + std::to_string(p.received) + "/" + std::to_string(p.sent) + " answered");
    }
    return p.sent > 0 && p.received == p.sent;
  }
  char text[128];
  std::snprintf(text, sizeof text, "UDP to the access point's echo service for %.3f s", static_cast<double>(t.span) / plat::kSec);
  Say(text);
  const kvhost::UdpResult u = service_->Udp(t.span);
  PrintTimeline();
  summary_.udp_goodput_mbps = u.down_mbps;
  std::snprintf(text, sizeof text, "UDP: %llu sent, %llu echoed back, %llu lost; goodput %.3f Mb/s",
                static_cast<unsigned long long>(u.sent), static_cast<unsigned long long>(u.received),
                static_cast<unsigned long long>(u.lost()), u.down_mbps);
  Say(text);
  return u.sent > 0 && u.received > 0;
}

bool Session::Disconnect() {
  Say("disconnect");
  if (adhoc_) {
    // Cleared before the attempt, so after a failed leave the next Disconnect goes through
    // service_.
    adhoc_ = false;
    kvhost::Modes modes(*bed_->adapter(), bed_->machine());
    const NDIS_STATUS st = modes.LeaveAdhoc();
    service_->RunFor(0);
    PrintTimeline();
    if (st != NDIS_STATUS_SUCCESS)
      std::fprintf(io_.err, "kvsim %s: leaving the ad hoc network: %s\n", usage_.command.c_str(), StatusText(st).c_str());
    return st == NDIS_STATUS_SUCCESS;
  }
  const NDIS_STATUS st = service_->Disconnect();
  PrintTimeline();
  if (st != NDIS_STATUS_SUCCESS) {
    std::fprintf(io_.err, "kvsim %s: disconnect: %s\n", usage_.command.c_str(), StatusText(st).c_str());
    return false;
  }
  return true;
}

// Ends the run in a fixed order: counters are read, the service goes, the adapter is torn down,
// then findings are collected and the summary written. An earlier failure passed in as `failed` is
// kept, whatever the findings say.
int Session::Finish(bool failed) {
  std::uint64_t sent = 0, received = 0;
  if (bed_ != nullptr) {
    if (service_ != nullptr) {
      // Copied now because the service is gone by the time the summary is written.
      sent = service_->frames_sent();
      received = service_->frames_received();
    }
    Say("halt, unplug, unload");
    // The tick re-arms itself without end, so it is withdrawn before the teardown; the zero keeps
    // the destructor from cancelling it again.
    if (progress_event_ != 0) bed_->machine().Cancel(progress_event_);
    progress_event_ = 0;
    service_.reset();
    // What the operating system did by itself, read before the adapter goes.
    std::size_t hangs = 0, resets = 0;
    bool removal = false, removed = false;
    if (const kvhost::HostAdapter* a = bed_->adapter()) {
      hangs = a->hang_reports();
      resets = a->resets_by_os();
      removal = a->removal_requested();
      removed = a->removed_by_os();
    }
    bed_->TearDown();
    PrintTimeline();
    // Closed after TearDown, so frames sent while the adapter halts still reach the capture.
    if (pcap_ != nullptr) pcap_->Close();
    PrintFaultCounts(*bed_, io_);
    if (hangs != 0 || resets != 0 || removal)
      std::fprintf(io_.out, "recovery by the OS: %zu hang check%s reported a hang, %zu reset%s asked for%s\n", hangs,
                   hangs == 1 ? "" : "s", resets, resets == 1 ? "" : "s",
                   removal ? (removed ? "; the adapter asked for its removal and was paused and halted"
                                      : "; the adapter asked for its removal")
                           : "");
  }
  // Taken after TearDown, so that problems which show only at halt or unload are included. If
  // Start stopped before making bed_, the findings are empty.
  const kvhost::TestbedFindings f = bed_ != nullptr ? bed_->findings() : kvhost::TestbedFindings{};
  std::fprintf(io_.out, "\n");
  if (!PrintFindings(f, io_)) failed = true;
  if (!options_.summary_path.empty() && bed_ != nullptr) {
    std::FILE* out = std::fopen(options_.summary_path.c_str(), "wb");
    if (out == nullptr) {
      std::fprintf(io_.err, "kvsim %s: cannot write %s\n", usage_.command.c_str(), options_.summary_path.c_str());
      failed = true;
    } else {
      summary_.peak_rss_mb = PeakRssMb();
      const std::string json = SummaryJson(summary_, options_.chip, options_.seed, sent, received, f);
      std::fwrite(json.data(), 1, json.size(), out);
      std::fclose(out);
    }
  }
  return failed ? kExitFailed : kExitOk;
}

// Builds the text without writing it anywhere. The scan entries keep the order of the printed
// table, as Scan stores the sorted list.
std::string SummaryJson(const Summary& s, std::uint16_t chip, std::uint64_t seed, std::uint64_t frames_sent,
                        std::uint64_t frames_received, const kvhost::TestbedFindings& f) {
  using sim::json::Record;
  using sim::json::Text;
  Record scan = Record::array();
  for (const auto& b : s.scan)
    scan.push_back({{"bssid", Text(b.bssid)}, {"ssid", Text(b.ssid)}, {"channel", b.channel}, {"signal_dbm", b.rssi}});
  auto texts = [](const std::vector<std::string>& items) {
    Record list = Record::array();
    for (const std::string& item : items) list.push_back(Text(item));
    return list;
  };
  // Algorithms of the association completion; "" when none was seen.
  auto algorithm = [&](std::string (*name)(ULONG), ULONG value) { return Text(s.auth != 0 ? name(value) : ""); };
  // s.auth decides for all three algorithm fields: while it is 0, the ciphers come out as empty
  // text too, whatever values they hold.
  const Record o = {{"chip", Text(kvhost::ChipName(chip))},
                    {"seed", seed},
                    {"scan", std::move(scan)},
                    {"connected", s.connected},
                    {"association_status", s.association_status},
                    {"auth", algorithm(kvhost::AuthName, s.auth)},
                    {"unicast_cipher", algorithm(kvhost::CipherName, s.unicast_cipher)},
                    {"multicast_cipher", algorithm(kvhost::CipherName, s.multicast_cipher)},
                    {"ping_sent", s.ping_sent},
                    {"ping_received", s.ping_received},
                    {"udp_goodput_mbps", sim::json::Fixed(s.udp_goodput_mbps, 3)},
                    {"frames_sent", frames_sent},
                    {"frames_received", frames_received},
                    {"contract_violations", texts(f.contract_violations)},
                    {"verifier_findings", texts(f.verifier_findings)},
                    {"leaked_blocks", f.leaked_blocks},
                    {"peak_rss_mb", sim::json::Fixed(s.peak_rss_mb, 1)}};
  return sim::json::Dump(o) + "\n";
}

// The peak belongs to the whole process, not to one Session, and does not fall when memory is
// released. 51200 KiB gives 50.0; a failed query gives 0.
double PeakRssMb() {
  rusage u{};
  if (getrusage(RUSAGE_SELF, &u) != 0) return 0;
  return static_cast<double>(u.ru_maxrss) / 1024.0;  // ru_maxrss: KiB
}

}  // namespace kvsim
