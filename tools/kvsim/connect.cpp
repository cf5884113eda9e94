// `kvsim connect`: the whole life of one connection as the operating system runs it: load the
// driver, plug the adapter in, scan, connect from a profile, carry traffic, disconnect, unplug,
// unload; printed as a timeline, with the host's log, a capture of the medium and a summary.
#include <string>
#include <vector>

#include "args.h"
#include "command.h"
#include "fault_args.h"
#include "session.h"

namespace kvsim {
namespace {

const Usage kUsage{
    "connect",
    "--world FILE --chip C --ssid S [--passphrase P | --wep-key HEX [--shared-key]] [--adhoc]\n"
    "       [--traffic ping:N | udp:SECONDS]... [--seed N] [--fault RULE]... [--pcap FILE] [--log FILE]\n"
    "       [--summary FILE] [--brief]",
    "Loads the driver, plugs in the adapter in the world of FILE, scans, connects to the network\n"
    "named S from a profile built from the scan (WPA2-PSK or WPA-PSK with a passphrase, WEP with a\n"
    "key, open otherwise), runs the traffic in order, disconnects, unplugs and unloads. Prints a\n"
    "timeline: OID requests, indications by name, the association result, the keys installed,\n"
    "the traffic results, then the driver checks. The exit status is 1 when the connection or\n"
    "the traffic fails or the checks find anything. The same seed and inputs give the same\n"
    "output, log, capture and summary, byte for byte.\n\n" + FaultHelp(),
    {{"world", "FILE", "world description (JSON, see sim/world/scenario.h)", Opt::Required},
     {"chip", "C", "kv3301, kv3302 or kv3303", Opt::Required},
     {"ssid", "S", "the network to join", Opt::Required},
     {"passphrase", "P", "WPA-PSK / WPA2-PSK passphrase, 8 to 63 characters"},
     {"wep-key", "HEX", "WEP key: 10 hex digits (WEP-40) or 26 (WEP-104)"},
     {"shared-key", "", "WEP with shared-key authentication"},
     {"adhoc", "", "join the open ad hoc network S, or start it when none is heard (no traffic)"},
     {"traffic", "T", "ping:N (N echo requests) or udp:SECONDS (UDP echo both ways)", Opt::Repeated},
     {"seed", "N", "seed of the simulated machine (default 1)"},
     FaultOption(),
     {"pcap", "FILE", "every frame on the medium, with radiotap headers, to FILE"},
     {"log", "FILE", "the host's JSON log (indications, error-log entries, contract findings) to FILE"},
     {"summary", "FILE", "one JSON object with the run's results to FILE (fields: sim/host/README.md)"},
     {"brief", "", "print the run's steps and results, not the service's timeline"}},
    0,
    0,
    "kvsim connect --world sim/world/demo-world.json --chip kv3302 --ssid kvhome \\\n"
    "      --passphrase 'correct horse battery' --traffic ping:4 --traffic udp:1 --summary run.json"};

int Run(const std::vector<std::string>& argv, const Io& io) {
  Args a;
  if (int rc = 0; !Parse(kUsage, argv, io, &a, &rc)) return rc;
  auto chip_seed = ChipAndSeedArgs(kUsage, a, io);
  if (!chip_seed) return kExitUsage;
  auto net = NetworkArgsOf(kUsage, a, io);
  if (!net) return kExitUsage;
  if (a.Has("shared-key") && net->wep.empty()) return UsageError(kUsage, io, "--shared-key needs --wep-key");
  if (a.Has("adhoc") && (a.Has("passphrase") || a.Has("wep-key")))
    return UsageError(kUsage, io, "--adhoc: open ad hoc networks only (no --passphrase or --wep-key)");
  if (a.Has("adhoc") && a.Has("traffic"))
    return UsageError(kUsage, io, "--adhoc: the service carries traffic to an access point only (no --traffic)");
  auto faults = FaultArgs(kUsage, a, io);
  if (!faults) return kExitUsage;
  auto world = WorldArg(kUsage, a, io);
  if (!world) return kExitFailed;

  Session s(kUsage, io);
  SessionOptions o;
  o.chip = chip_seed->chip;
  o.seed = chip_seed->seed;
  o.world = std::move(*world);
  o.log_path = a.Get("log");
  o.pcap_path = a.Get("pcap");
  o.summary_path = a.Get("summary");
  o.brief = a.Has("brief");
  o.faults = std::move(*faults);
  if (!s.Start(std::move(o))) return s.Finish(true);
  bool ok = s.Scan();
  if (ok) ok = s.Connect(net->ssid, net->passphrase, net->wep, a.Has("shared-key"), a.Has("adhoc"));
  if (ok)
    for (const Traffic& t : net->traffic) ok = s.RunTraffic(t) && ok;
  if (s.connected()) ok = s.Disconnect() && ok;
  return s.Finish(!ok);
}

const Registration reg{"connect", "scans, connects to a network, runs traffic, disconnects, on one chip", Run};

}  // namespace
}  // namespace kvsim
