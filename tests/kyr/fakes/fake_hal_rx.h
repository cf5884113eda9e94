// Receive behaviours of the shared fake device object.
//
//   kyrfake::RxHal rx(hal);           // follows the receive list the driver core links
//   rx.Fill(frame);                   // the next linked descriptor gets the frame and status
//   rx.Listen(radio, sc);             // frames the radio hears are filled and the tasklet runs
//
// Fill writes what a chip layer's receive parser writes: the frame bytes (with the FCS) into the
// descriptor's buffer, never more than the buffer length the set-up gave, and the two receive
// status words (length, more flag, rate code, RSSI byte, antenna; done, received-OK or one error
// bit, key index, time stamp) that the common ProcRxDesc decodes. The per-chain RSSI goes to the
// descriptor's per-chain bytes. The descriptor filled is the one after the last one filled
// (following ds_next, as a DMA engine follows its link), or the list head after SetRxDP. With no
// linked descriptor free the frame is lost (overruns).
//
// A frame may carry what only a chip reports: a status length unlike the bytes (up to 4,095),
// error bits, the more flag, antennas 0-15, any RSSI byte and key index.
//
// Key store: SetKeyCacheEntry and ResetKeyCacheEntry are recorded per index (keys()).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "fake_hal.h"
#include "kyr_hal/kyr_desc.h"

struct kyr_softc;
namespace sim {
class Radio;
}

namespace kyrfake {

struct RxFrame {
  std::vector<UCHAR> bytes;           // the frame without FCS
  bool fcs = true;                    // append the 4-byte FCS
  std::optional<ULONG> length;        // status length; default: the bytes written
  int rssi = 40;                      // the status byte (negative values wrap as the chip's do)
  UCHAR rate = 11;                    // rate code
  UCHAR antenna = 0;                  // 0-15
  int keyix = -1;                     // -1: no key index
  ULONG error = 0;                    // one of KYR_RXS1_CRC_ERR / PHY_ERR / DECRYPT_ERR / MIC_ERR
  UCHAR phyerr = 0;                   // with KYR_RXS1_PHY_ERR
  bool more = false;
  ULONG tstamp = 0;                   // 15-bit receive time stamp
  std::int8_t chain[6] = {0, 0, 0, 0, 0, 0};
};

struct KeyEntry {
  bool valid = false;
  kyr_hal_keyval key{};
  bool has_mac = false;
  UCHAR mac[6] = {};
  int writes = 0;
  int resets = 0;
};

class RxHal {
 public:
  explicit RxHal(FakeHal& hal);
  // false when no linked descriptor is free.
  bool Fill(const RxFrame& f);
  // Frames the radio hears go to Fill, then the receive tasklet runs as the upcall would.
  void Listen(sim::Radio& radio, kyr_softc* sc);
  int overruns = 0;
  int filled = 0;
  // Rate code for an 802.11 rate (500 kb/s units) in Listen; unknown rates give code 0.
  std::map<int, UCHAR> rate_codes;
  const std::map<int, KeyEntry>& keys() const { return keys_; }
  std::vector<int> written;  // indices in the order SetKeyCacheEntry wrote them

 private:
  FakeHal& hal_;
  kyr_desc* head_ = nullptr;
  kyr_desc* last_ = nullptr;
  std::map<int, KeyEntry> keys_;
};

// The IEEE 802.3 CRC-32 the FCS carries.
std::uint32_t Crc32(const UCHAR* p, size_t n);

}  // namespace kyrfake
