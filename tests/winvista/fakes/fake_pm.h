// Fakes of the power, wake-up and private-OID neighbours of the miniport: the 802.11 layer's
// wake-up, regulatory and channel-list answers, the driver core's wake patterns, link figures,
// statistics, counters, packet log and radio mode, and the radio change of the OID layer. The
// station's connection answers are in fake_station.cpp. Every call is recorded in fake::S().calls
// (with its arguments where a test reads them, "name:args").
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include <platform/ndis.h>

namespace fake {

struct Pm {
  // 802.11 layer
  bool wakeSupported = false;
  ULONG wakeFlags = 0;   // Hw11QueryWakeUpEnable
  ULONG wakeReason = 0;  // Hw11QueryWakeUpReason
  ULONG regDomain = 0x10;
  std::array<UCHAR, 3> country{{'U', 'S', ' '}};
  // Hw11QueryChannelList writes min(capacity, listBytes) bytes of 0xC7 and answers BO when short.
  ULONG listBytes = 40;
  // Driver core
  std::vector<std::vector<UCHAR>> patterns;  // added (pattern bytes), removed ones erased
  std::vector<std::vector<UCHAR>> masks;
  ULONG addAnswer = 0, removeAnswer = 0;
  LONG ackRssi = 40;
  ULONG txRate = 0;
  LONG rssi = 30;
  bool bssNode = true;
  std::array<ULONG, 72> stats{};
  std::array<signed char, 14> counters{};
  ULONG logBytes = 20;  // kyr_pktlog_read_all: bytes in total
  // Station
  bool connected = false, associated = false;
  std::array<UCHAR, 6> bssid{{0x02, 0xAA, 0, 0, 0, 1}};
};
Pm& P();
void ResetPm();

}  // namespace fake
