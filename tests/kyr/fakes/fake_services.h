// Fakes of the services of other subsystems that the driver core and the hardware layer call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <platform/nt.h>

namespace kyrfake {

struct Alloc {
  PVOID handle;
  ULONG size;
  ULONG tag;
  std::string file;
  PVOID block;
};

// Tracked allocator: every live block, and a countdown that makes the Nth next call fail
// (0 = never).
struct AllocState {
  std::vector<Alloc> live;
  std::vector<Alloc> history;
  int fail_after = 0;
  void Reset() { *this = AllocState(); }
};
AllocState& Allocs();

// Calls recorded by the fakes, in order ("kyrusb_attach", "kyr_attach:3302", ...).
std::vector<std::string>& Calls();

// Results and knobs of the faked services.
struct Knobs {
  NTSTATUS usb_attach = 0;
  NTSTATUS core_attach = 0;
  NTSTATUS core_init = 0;
  NTSTATUS usb_resume = 0;
  int rx_tasklet = 0;
  USHORT devid = 0x3302;
  NTSTATUS start_rx = 0;
  std::vector<ULONG> error_log;  // NdisWriteErrorLogEntry codes
  // Driver-core neighbours (tests/kyr/fakes/fake_*.cpp).
  bool rate_attach_fails = false;
  bool rate_vap_fails = false;
  bool rate_node_fails = false;
  ULONG rate_assoc_rix = 3;    // what kyr_rate_node_assoc answers
  int rate_live = 0;           // rate-control records not freed
  NTSTATUS cwm_attach = 0;
  int cwm_live = 0;
  NTSTATUS beacon_alloc = 0;
  NTSTATUS startrecv = 0;
  ULONG rxfilter = 0x17;       // what kyr_calcrxfilter answers
  std::vector<void*> nodes;    // what ieee80211_iterate_nodes walks (ieee80211_node*)
  bool pktlog_ready = false;
  void Reset() { *this = Knobs(); }
};
Knobs& K();

}  // namespace kyrfake
