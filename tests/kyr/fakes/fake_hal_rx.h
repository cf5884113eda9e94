// Receive behaviours of the shared fake device object.
//
//   kyrfake::RxHal rx(hal);           // follows the receive list the driver core links
//   rx.Fill(frame);                   // the next linked descriptor gets the frame and status
//   rx.Listen(radio, sc);             // frames the radio hears are filled and the tasklet runs;
//                                     // GetTsf64 answers the radio's TSF from then on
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
// Key store: SetKeyCacheEntry and ResetKeyCacheEntry are recorded per index (keys()). A protected
// frame the radio hears is decrypted with the entry of its transmitter (the entry with address 2
// for a unicast frame, a peer's group key with the 0x80 address bit for a group frame, else the
// default key of the frame's key id) through the world's ciphers and filled as the hardware leaves it: security
// header kept, body (and TKIP's MIC) in the clear, the trailer's place zero, the entry's index in
// the status. No entry or a failing ICV gives the decryption error bit, a failing Michael check of
// a TKIP entry (its MIC key: the entry's Michael half; only on a device answering capability 1
// subtype 127, TKIP MIC in hardware) the MIC error bit with the index; a clear
// entry passes the frame as received with its index.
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
struct FrameView;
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

struct KeyVerdict {
  enum Result { kDecrypted, kClear, kNoKey, kBadIcv, kBadMic };
  int index;  // -1: no entry
  Result result;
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
  // Frames the radio hears go to Fill (time stamp: the low 15 bits of the radio's TSF at the
  // first bit), then the receive tasklet runs as the upcall would. GetTsf64 reads the radio's TSF.
  void Listen(sim::Radio& radio, kyr_softc* sc);
  int overruns = 0;
  int filled = 0;
  // Rate code for an 802.11 rate (500 kb/s units) in Listen; unknown rates give code 0.
  std::map<int, UCHAR> rate_codes;
  const std::map<int, KeyEntry>& keys() const { return keys_; }
  std::vector<int> written;  // indices in the order SetKeyCacheEntry wrote them
  std::vector<KeyVerdict> verdicts;  // one per protected frame heard

 private:
  const KeyEntry* FindKey(const sim::FrameView& v, int* index) const;
  void Decrypt(RxFrame& f);

  FakeHal& hal_;
  std::int64_t tsf_offset_ = 0;  // radio TSF less virtual time (us)
  kyr_desc* head_ = nullptr;
  kyr_desc* last_ = nullptr;
  std::map<int, KeyEntry> keys_;
};

// The IEEE 802.3 CRC-32 the FCS carries.
std::uint32_t Crc32(const UCHAR* p, size_t n);

}  // namespace kyrfake
