// A peer's receive reordering on the driver core over the deterministic machine, with the 802.11
// input faked: received frames are kept here, and the fake input records which of them reached it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "kyr/kyr_reorder.h"
#include "kyr/kyr_softc.h"
#include "tx_fixture.h"

namespace kyrtest {

// Frames the 802.11 input received, in order.
std::vector<wbuf*>& Delivered();
// Their sequence numbers.
std::vector<int> DeliveredSeqs();
// What the fake 802.11 input answers.
constexpr int kInputResult = 42;

// A received frame: its bytes behind a frame buffer with the receive private area.
struct RxFrame {
  wbuf wb{};
  unsigned char priv[MP_RX_PRIVATE_SIZE]{};
  std::vector<UCHAR> bytes;
  int releases = 0;

  explicit RxFrame(std::vector<UCHAR> b);
};

std::vector<UCHAR> QosData(int seq, int tid = 0, bool group = false);
std::vector<UCHAR> Bar(int ssn, int tid = 0);

struct ReorderBed : TxBed {
  std::vector<std::unique_ptr<RxFrame>> frames;
  bool cleaned = false;

  explicit ReorderBed(bool on = true);
  ~ReorderBed();
  void Cleanup();
  ULONG Addba(int ssn, int size, int tid = 0, UCHAR token = 7);
  RxFrame* Make(std::vector<UCHAR> bytes);
  int In(std::vector<UCHAR> bytes);
  void Data(const std::vector<int>& seqs);
  int Released() const;
  USHORT WindowStart(int tid = 0) const { return an.rxtid[tid].seq_next; }
};

// Feeds a sequence of frames, BARs, agreements and pauses decoded from the bytes to one node and
// releases it; true when every frame reached the 802.11 input or was released exactly once.
bool RunReorderSequence(const std::uint8_t* data, std::size_t size);

}  // namespace kyrtest
