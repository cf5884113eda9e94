// Fuzz target of the register chips' message-in hook (RecvMsg). Input: byte 0 bit 0 the chip
// (KV3302 or KV3303), bit 1 a READ in flight, bytes 1-2 its low address; the rest is the message
// as the transport hands it over (any length the 16-bit count can say).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_chips.h"
#include "kyr_hal/regchip/kh_regchip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static khfuzz::Chips objects;
  if (size < 3) return 0;
  kyr_hal* ah = objects.ah[data[0] & 1];
  kh_regchip* rc = kh_rc(ah);
  const LONG wanted = (data[0] & 2) ? static_cast<LONG>(data[1] | data[2] << 8) + 1 : 0;
  rc->replyWanted = wanted;
  rc->replyLen = 0;
  const std::size_t length = size - 3 > 0xFFFF ? 0xFFFF : size - 3;
  std::vector<std::uint8_t> msg(data + 3, data + 3 + length);  // exactly the bytes given
  const std::uint32_t replies = rc->msgReply;
  const UCHAR answer = kh_recv_msg(ah, msg.data(), static_cast<USHORT>(length));
  // A reply is taken only for the READ in flight, into the 64-byte buffer, and then only once.
  if (rc->replyLen > KH_REPLY_BUF_LEN) std::abort();
  if (answer && (wanted == 0 || rc->replyWanted != 0 || rc->replyLen == 0 || rc->msgReply != replies + 1)) std::abort();
  if (!answer && rc->replyLen != 0) std::abort();
  if (kh_guard* g = kh_guard_of(ah); g != nullptr && g->refCount != 1) std::abort();
  return 0;
}
