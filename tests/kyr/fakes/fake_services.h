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
  void Reset() { *this = Knobs(); }
};
Knobs& K();

}  // namespace kyrfake
