// One adapter's whole world on the simulated machine, assembled from the real parts: the machine,
// the radio world of a description (medium, access points, ad hoc peers), a simulated USB adapter
// of one of the three chips with its radio on that medium, the host, and the driver loaded
// through its DriverEntry. Tests and kvsim drive it step by step (load, plug, start, ... halt,
// unplug, unload) or through BringUp/TearDown, then read the host's findings.
//
//   kvhost::TestbedOptions o;
//   o.chip = 0x3302;
//   o.world = *sim::LoadWorld("demo-world.json");
//   kvhost::Testbed bed(o);
//   bed.BringUp();                         // load, plug, initialise, restart
//   auto list = kvhost::ScanBssList(*bed.adapter(), bed.machine());
//   bed.TearDown();                        // halt, unplug, unload (with the leak check)
//   bed.findings();                        // contract violations, verifier findings, leaks
#pragma once

#include <platform/faults.h>
#include <platform/machine.h>
#include <platform/verifier.h>

#include <cstdint>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host.h"
#include "world/scenario.h"

namespace kvsim::usb {
class UsbDevice;
}
namespace sim {
class Radio;
}

namespace kvhost {

// The three chips by their device numbers, with the names tests and the command line use.
// The process's resident memory in MiB (0 when it cannot be read), for the long-run memory checks.
inline double ResidentMb() {
  long pages = 0, resident = 0;
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  const int n = std::fscanf(f, "%ld %ld", &pages, &resident);
  std::fclose(f);
  if (n != 2) return 0;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

inline constexpr std::uint16_t kChips[] = {0x3301, 0x3302, 0x3303};
std::string ChipName(std::uint16_t chip);  // "kv3301"
// 0 when the name is not one of the three chips.
std::uint16_t ChipFromName(const std::string& name);

// The smallest receive and transmit rings the registry allows (*ReceiveBuffers, *TransmitBuffers),
// for TestbedOptions::registry: an adapter that never has many frames in flight (a fuzz target's)
// allocates and frees a quarter of the buffers at each initialisation and halt.
inline const std::vector<std::pair<std::string, ULONG>> kSmallRings = {{"*ReceiveBuffers", 64},
                                                                     {"*TransmitBuffers", 64}};

struct TestbedOptions {
  std::uint16_t chip = 0x3301;
  std::uint64_t seed = 1;
  sim::WorldDesc world;
  // Path loss from the adapter to every access point and peer comes from the world description.
  std::FILE* log = nullptr;  // the host's JSON lines (kept in memory either way)
  // Registry values of the adapter's profile (keyword, value), written before the adapter is added.
  std::vector<std::pair<std::string, ULONG>> registry;
  // The platform's verifier: Record keeps findings for findings() instead of aborting the run.
  bool record_verifier = true;
  // Fault rules in force from the driver's load on (added by Load, gone with the machine).
  std::vector<plat::faults::Rule> faults;
  // Keep the machine's trace lines (machine().Trace()); its hash is kept either way.
  bool keep_trace = false;
};

struct TestbedFindings {
  std::vector<std::string> contract_violations;
  std::vector<std::string> verifier_findings;  // "RULE in call: detail"
  std::size_t leaked_blocks = 0;               // pool blocks left at unload
  bool clean() const { return contract_violations.empty() && verifier_findings.empty() && leaked_blocks == 0; }
};

// The driver's tracked blocks still live once every adapter is halted: each a POOL_LEAK_AT_UNLOAD
// finding in DriverUnload (the driver's unload frees them, so the pool's own check would not see
// them). Returns how many. Testbed installs it as its host's unload check.
std::size_t CheckTrackedBlocks(Host& host);

class Testbed {
 public:
  explicit Testbed(TestbedOptions options);
  // Tears down what is still up (halt, unplug, unload), then the world and the machine.
  ~Testbed();
  Testbed(const Testbed&) = delete;
  Testbed& operator=(const Testbed&) = delete;

  // ---- steps ----
  NTSTATUS Load();           // DriverEntry
  HostAdapter& Plug();       // the adapter, bound to the chip's USB device, its radio on the medium
  NDIS_STATUS Initialize();  // MiniportInitializeEx (the adapter is Paused after it)
  NDIS_STATUS Restart();     // MiniportRestart (Running)
  void Halt();               // pause when running, then halt
  void Unplug();             // the adapter goes (halted first when up)
  void Unload();             // what is up goes, then the driver's unload and the leak check
  // Load, Plug, Initialize, Restart; stops at the first failure and returns its status.
  NDIS_STATUS BringUp();
  // Halt, Unplug, Unload (whatever of them is still to do).
  void TearDown();

  // Runs the machine for a span of virtual time (100 ns units; plat::kMs, plat::kSec); nothing
  // once the run ended (Host::ended).
  void RunFor(plat::VTime span);
  // The rules of options().faults, in order, once Load added them.
  const std::vector<plat::faults::RuleId>& fault_rules() const { return fault_rules_; }

  // ---- parts ----
  const TestbedOptions& options() const { return options_; }
  std::uint16_t chip() const { return options_.chip; }
  plat::Machine& machine() { return *machine_; }
  sim::World& world() { return *world_; }
  sim::Medium& medium() { return world_->medium(); }
  Host& host() { return *host_; }
  plat::ndis::Profile& profile() { return profile_; }
  kvsim::usb::UsbDevice& device() { return *device_; }
  sim::Radio* radio();                            // the chip's radio on the medium
  HostAdapter* adapter() { return adapter_; }     // nullptr before Plug / after Unplug
  bool loaded() const { return host_->loaded(); }

  // What the host, the verifier and the leak check found so far (the leak count after Unload).
  TestbedFindings findings() const;

 private:
  TestbedOptions options_;
  std::unique_ptr<plat::Machine> machine_;
  std::unique_ptr<sim::World> world_;
  std::unique_ptr<kvsim::usb::UsbDevice> device_;
  plat::ndis::Profile profile_;
  std::unique_ptr<Host> host_;
  HostAdapter* adapter_ = nullptr;
  std::vector<std::string> removed_adapter_violations_;
  std::size_t leaked_blocks_ = 0;
  bool initialized_ = false;
  std::vector<plat::faults::RuleId> fault_rules_;
  std::unique_ptr<plat::verifier::ScopedMode> verifier_mode_;
};

// One entry of OID_DOT11_ENUM_BSS_LIST as the operating system reads it.
struct BssInfo {
  std::string bssid;       // aa:bb:cc:dd:ee:ff
  std::string ssid;        // from the SSID element ("" when hidden)
  ULONG bss_type = 0;      // 1 infrastructure, 2 independent
  ULONG channel = 0;       // from the DS parameter set element (0 when absent)
  LONG rssi = 0;           // lRSSI, dBm
  ULONG link_quality = 0;  // 0..100
  ULONG phy_id = 0;
  USHORT capability = 0;
  USHORT beacon_period = 0;
  bool privacy = false;    // capability bit 4
  bool rsn = false;        // RSN element present (WPA2)
  bool wpa = false;        // WPA vendor element present
  std::vector<UCHAR> ies;  // the entry's information elements as answered
};

// Parses a DOT11_BYTE_ARRAY of DOT11_BSS_ENTRY records (as OID_DOT11_ENUM_BSS_LIST answers it).
std::vector<BssInfo> ParseBssList(const std::vector<UCHAR>& answer);
// OID_DOT11_ENUM_BSS_LIST, a method request (growing the buffer as the miniport asks) and parses it.
std::vector<BssInfo> QueryBssList(HostAdapter& adapter, NDIS_STATUS* status = nullptr);
// OID_DOT11_SCAN_REQUEST (wildcard SSID unless given), waits for the scan confirmation (at most
// `timeout` of virtual time), then the BSS list.
std::vector<BssInfo> ScanBssList(HostAdapter& adapter, plat::Machine& machine,
                                 const std::vector<std::string>& ssids = {},
                                 plat::VTime timeout = 5 * plat::kSec, NDIS_STATUS* status = nullptr);

}  // namespace kvhost
