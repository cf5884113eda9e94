// Fakes of what lies above and beside the 802.11 layer when the driver core runs under the real
// one (tests/kyr/layer_fixture.h): the miniport's indications, frame-buffer accessors and
// services, and the station's entries. Each records what it was given in Host(). An indicated
// frame is copied and released at once (the miniport's return path).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <platform/nt.h>

namespace kyrfake {

struct Indicated {
  std::vector<UCHAR> bytes;  // the frame as handed up (data, len)
  bool raw;                  // MpIndicateRawReceive (network monitor)
  ULONGLONG tsf;             // raw frames only
  LONG rssi;
  ULONG status;
};

struct MicFailure {
  std::vector<UCHAR> header;  // the first 24 bytes of the frame
  ULONG keyix;
  BOOLEAN default_key;
};

struct HostRecord {
  std::vector<Indicated> frames;
  std::vector<MicFailure> mic_failures;
  std::vector<std::string> events;  // other miniport and station entries, in order
  int bss_entries = 0;              // beacons and probe responses offered to the BSS list
  void Reset() { *this = HostRecord(); }
};
HostRecord& Host();

}  // namespace kyrfake
