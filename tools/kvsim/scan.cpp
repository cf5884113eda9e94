// `kvsim scan`: loads the driver on one chip in a world, scans, prints the BSS list as a table.
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "args.h"
#include "command.h"
#include "fault_args.h"
#include "report.h"
#include "testbed.h"

namespace kvsim {
namespace {

// A hidden network that answered a directed scan has two entries in the driver's list: the
// nameless one of its beacons and the named one of its probe response. It is one network: the
// table shows it once, by name.
void DropNamelessTwins(std::vector<kvhost::BssInfo>& list) {
  std::set<std::string> named;
  for (const auto& b : list)
    if (!b.ssid.empty()) named.insert(b.bssid);
  std::erase_if(list, [&](const kvhost::BssInfo& b) { return b.ssid.empty() && named.count(b.bssid) != 0; });
}

const Usage kUsage{
    "scan",
    "--world FILE --chip kv3301|kv3302|kv3303 [--seed N] [--ssid S]... [--fault RULE]... [--log FILE]",
    "Loads the driver, plugs in the chosen adapter in the world of FILE, asks for a scan\n"
    "(OID_DOT11_SCAN_REQUEST), reads the BSS list (OID_DOT11_ENUM_BSS_LIST) and prints it as a\n"
    "table, strongest first. Then unplugs and unloads; any contract violation, verifier\n"
    "finding or leak is reported and makes the exit status 1.\n\n" + FaultHelp(),
    {{"world", "FILE", "world description (JSON, see sim/world/scenario.h)", Opt::Required},
     {"chip", "C", "kv3301, kv3302 or kv3303", Opt::Required},
     {"seed", "N", "seed of the simulated machine (default 1)"},
     {"ssid", "S", "directed scan for this SSID (finds hidden networks)", Opt::Repeated},
     FaultOption(),
     {"log", "FILE", "the host's JSON log (indications, error-log entries, contract findings) to FILE"}},
    0,
    0,
    "kvsim scan --world sim/world/demo-world.json --chip kv3302"};

int Run(const std::vector<std::string>& argv, const Io& io) {
  Args a;
  if (int rc = 0; !Parse(kUsage, argv, io, &a, &rc)) return rc;
  for (const std::string& s : a.All("ssid"))
    if (s.size() > 32) return UsageError(kUsage, io, "--ssid: at most 32 bytes");
  LogFile log;
  int rc = kExitOk;
  std::unique_ptr<kvhost::Testbed> started = StartTestbed(kUsage, a, io, &log, &rc);
  if (started == nullptr) return rc;
  kvhost::Testbed& bed = *started;
  NDIS_STATUS st = NDIS_STATUS_SUCCESS;
  const plat::VTime begun = bed.machine().Now();
  auto list = kvhost::ScanBssList(*bed.adapter(), bed.machine(), a.All("ssid"), 5 * plat::kSec, &st);
  DropNamelessTwins(list);
  const plat::VTime took = bed.machine().Now() - begun;
  bed.TearDown();
  PrintFaultCounts(bed, io);

  if (st != NDIS_STATUS_SUCCESS) {
    std::fprintf(io.err, "kvsim scan: the scan failed: %s\n", StatusText(st).c_str());
    rc = kExitFailed;
  } else {
    std::fprintf(io.out, "%s scan (seed %llu): %zu network%s in %.3f s\n\n", kvhost::ChipName(bed.chip()).c_str(),
                 static_cast<unsigned long long>(bed.options().seed), list.size(), list.size() == 1 ? "" : "s",
                 static_cast<double>(took) / plat::kSec);
    PrintBssTable(SortedAsShown(list), io.out);
  }
  if (!PrintFindings(bed.findings(), io)) rc = kExitFailed;
  return rc;
}

const Registration reg{"scan", "scans a world on one chip and prints the networks found", Run};

}  // namespace
}  // namespace kvsim
