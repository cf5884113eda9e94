// One run of the driver in a world as `connect` and `run` make it: the testbed with its host log
// and medium capture, the wireless service over it, the timeline printed as it grows, progress
// on a terminal, and the summary written at the end.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "args.h"
#include "report.h"
#include "testbed.h"
#include "wlan_service.h"
#include "world/capture.h"

namespace kvsim {

struct SessionOptions {
  std::uint16_t chip = 0x3301;
  std::uint64_t seed = 1;
  sim::WorldDesc world;
  std::string log_path, pcap_path, summary_path;  // empty: none
  bool brief = false;  // the service's timeline not printed, only the run's own steps and results
  std::vector<plat::faults::Rule> faults;  // --fault: in force from the driver's load on
};

// What the summary holds (sim/host/README.md lists the fields).
struct Summary {
  std::vector<kvhost::BssInfo> scan;
  bool connected = false;
  ULONG association_status = 0xFFFFFFFF;
  ULONG auth = 0, unicast_cipher = 0, multicast_cipher = 0;
  int ping_sent = 0, ping_received = 0;
  double udp_goodput_mbps = 0;
  // The process's peak resident set size so far, in MiB: a measure of the host, not of the run.
  double peak_rss_mb = 0;
};
// The peak resident set size of this process so far, in MiB.
double PeakRssMb();

// "ping:N" and "udp:SECONDS".
struct Traffic {
  enum class Kind { Ping, Udp } kind = Kind::Ping;
  int count = 0;
  plat::VTime span = 0;
};
// nullopt when the text is neither form (ping 1..100000 echoes, udp above 0 and up to 3600 s).
std::optional<Traffic> ParseTraffic(const std::string& text);
// A WEP key of 10 or 26 hex digits; nullopt otherwise.
std::optional<std::vector<UCHAR>> ParseWepKey(const std::string& hex);

// The network of a run and its traffic: --ssid, --passphrase or --wep-key, every --traffic.
struct NetworkArgs {
  std::string ssid, passphrase;
  std::vector<UCHAR> wep;
  std::vector<Traffic> traffic;
};
// nullopt after a usage error naming what is wrong.
std::optional<NetworkArgs> NetworkArgsOf(const Usage& usage, const Args& a, const Io& io);

class Session {
 public:
  Session(const Usage& usage, const Io& io);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Opens the files, builds the testbed and brings the adapter up; false (after saying why) when
  // a file cannot be written or the adapter does not start.
  bool Start(SessionOptions options);

  kvhost::Testbed& bed() { return *bed_; }
  kvhost::WlanService& service() { return *service_; }
  Summary& summary() { return summary_; }
  const Io& io() const { return io_; }

  // The timeline lines the service added since the last call.
  void PrintTimeline();
  // A heading line in the timeline's format.
  void Say(const std::string& text);

  // Steps shared by `connect` and `run`; each prints its result and returns false on failure.
  bool Scan(const std::vector<std::string>& ssids = {});
  bool Connect(const std::string& ssid, const std::string& passphrase, const std::vector<UCHAR>& wep_key,
               bool shared_key, bool adhoc);
  bool RunTraffic(const Traffic& t);
  bool Disconnect();
  // Whether a connection (infrastructure or ad hoc) of this session is up.
  bool connected() const { return adhoc_ || (service_ != nullptr && service_->associated()); }

  // Disconnects what is connected, halts, unplugs and unloads, prints the driver checks, writes
  // the summary; returns the exit code (`failed` or a finding make it 1).
  int Finish(bool failed);

 private:
  void StartProgress();
  bool StartAdhoc(const std::string& ssid);

  const Usage& usage_;
  Io io_;
  SessionOptions options_;
  LogFile log_;
  std::unique_ptr<kvhost::Testbed> bed_;
  std::unique_ptr<sim::Capture> pcap_;
  std::unique_ptr<kvhost::WlanService> service_;
  Summary summary_;
  std::size_t printed_ = 0;
  bool adhoc_ = false;  // in an ad hoc network we joined or started
  bool progress_ = false;
  bool progress_shown_ = false;
  std::uint64_t air_frames_ = 0;
  int air_tap_ = 0;
  plat::EventId progress_event_ = 0;
};

// The summary as one JSON object (fields in the documented order), with a newline.
std::string SummaryJson(const Summary& s, std::uint16_t chip, std::uint64_t seed, std::uint64_t frames_sent,
                        std::uint64_t frames_received, const kvhost::TestbedFindings& findings);

}  // namespace kvsim
