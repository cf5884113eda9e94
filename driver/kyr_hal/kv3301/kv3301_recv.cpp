// KV3301 receive path: one received frame per USB transfer, parsed into the next software
// receive descriptor as a DMA engine would fill it; the receive and multicast filters.
#include <cstring>

#include "kyr_hal/kv3301/kv3301.h"
#include "kyr_hal/kyr_desc.h"

namespace {

// The scaling in kv3301RecvData reaches this value at a signal of 72 (72 * 5 / 8 = 45) and is held
// there above it.
constexpr ULONG kRssiMax = 45;

struct FilterBit {
  ULONG driver;
  ULONG device;
};
// The low six bits are the same on both sides; the upper four move, and device 0x40 and 0x80 stand
// for other driver bits than the driver's own 0x40 and 0x80.
constexpr FilterBit kFilterMap[] = {{0x1, 0x1},   {0x2, 0x2},   {0x4, 0x4},    {0x8, 0x8},   {0x10, 0x10},
                                    {0x20, 0x20}, {0x40, 0x400}, {0x80, 0x800}, {0x100, 0x40}, {0x200, 0x80}};

// Reads byte by byte, so the status block may start at any alignment.
ULONG Be32At(const UCHAR* p) { return (ULONG)p[0] << 24 | (ULONG)p[1] << 16 | (ULONG)p[2] << 8 | p[3]; }

// Completes the descriptor without a frame: the length is 0, and DONE is still set so that the
// driver gets the descriptor back.
void CrcError(kyr_desc* ds) {
  ds->ds_rxstatus0 = 0;
  ds->ds_rxstatus1 = KYR_RXS1_DONE | KYR_RXS1_CRC_ERR;
}

// The decrypt word counts only when the result is 0; with another result it is ignored.
ULONG ResultBit(ULONG result, ULONG decrypt) {
  switch (result) {
    case 0:
      if (decrypt == 1) return KYR_RXS1_DECRYPT_ERR;
      if (decrypt == 2) return KYR_RXS1_MIC_ERR;
      return KYR_RXS1_FRAME_RX_OK;
    case 3: return KYR_RXS1_PHY_ERR;
    case 4: return KYR_RXS1_DECRYPT_ERR;
    case 5: return KYR_RXS1_MIC_ERR;
    default: return KYR_RXS1_CRC_ERR;  // 1, 2 and 6 up
  }
}

}  // namespace

kyr_desc* kv3301GetRxDP(kyr_hal* ah) { return KV3301(ah)->rxdp; }

void kv3301SetRxDP(kyr_hal* ah, kyr_desc* ds) { KV3301(ah)->rxdp = ds; }

// Builds the device mask in a separate word because the two numberings overlap: driver 0x140
// becomes 0x400 | 0x40 = 0x440. Driver bits outside the table are dropped.
ULONG kv3301MapRxFilter(ULONG bits) {
  ULONG d = 0;
  for (const FilterBit& f : kFilterMap)
    if (bits & f.driver) d |= f.device;
  return d;
}

void kv3301SetRxFilter(kyr_hal* ah, ULONG bits) { kv3301CmdSetRxFilter(ah, kv3301MapRxFilter(bits)); }

void kv3301SetMulticastFilter(kyr_hal* ah, ULONG filter0, ULONG filter1) {
  kv3301CmdSetMcastFilter(ah, filter0, filter1);
}

void kv3301RecvData(kyr_hal* ah, PUCHAR bytes, USHORT count) {
  kv3301_hal* h = KV3301(ah);
  kyr_desc* ds = h->rxdp;
  if (ds == nullptr || bytes == nullptr) return;
  // A transfer refused up to here uses no descriptor.
  if (count == 0 || count > KV3301_XFER_MAX || count < KV3301_RX_MIN) return;
  // The list moves on before the parsing, so each exit below must complete ds, with an error or
  // with a frame.
  h->rxdp = ds->ds_next;

  const UCHAR type = bytes[0];
  const UCHAR flags = bytes[1];
  // Big-endian length of what follows the header, status block included: bytes 0x01 0x2C give 300.
  const ULONG l = (ULONG)bytes[2] << 8 | bytes[3];
  if (type != 0 || (flags & KV3301_RX_FLAG_FRAME) == 0) {
    CrcError(ds);
    return;
  }
  // The device's L must hold the status block and lie inside the transfer.
  if (l < KV3301_RX_STATUS_LEN || l > (ULONG)count - KV3301_RX_HDR_LEN) {
    CrcError(ds);
    return;
  }
  const bool status_first = (flags & KV3301_RX_FLAG_STATUS_FIRST) != 0;
  // With the status last, the block is the final KV3301_RX_STATUS_LEN bytes of L; the lower bound
  // on l checked above keeps this subtraction from wrapping.
  const UCHAR* block = bytes + KV3301_RX_HDR_LEN + (status_first ? 0 : l - KV3301_RX_STATUS_LEN);
  ULONG words[16];
  for (ULONG i = 0; i < 16; i++) words[i] = Be32At(block + 4 * i);

  // The frame lies after the block when the block comes first.
  const UCHAR* frame = bytes + KV3301_RX_HDR_LEN + (status_first ? KV3301_RX_STATUS_LEN : 0);
  const ULONG frame_len = words[KV3301_RXS_LENGTH];
  const ULONG buf_len = KYR_MF(ds->ds_ctl1, KYR_RXC1_BUF_LEN_M, KYR_RXC1_BUF_LEN_S);
  // The length word comes from the device, so it is held against both the bytes that arrived and
  // the descriptor's buffer before the copy.
  if (frame_len > l - KV3301_RX_STATUS_LEN || frame_len > buf_len || (frame_len != 0 && ds->ds_vdata == nullptr)) {
    CrcError(ds);
    return;
  }
  if (frame_len != 0) std::memcpy(ds->ds_vdata, frame, frame_len);

  const ULONG signal = words[KV3301_RXS_SIGNAL];
  // A signal of 40 gives 25. Testing for 72 first also keeps a huge word from overflowing the
  // product.
  const ULONG rssi = signal >= 72 ? kRssiMax : signal * 5 / 8;
  ds->ds_rxstatus0 = KYR_MS(frame_len, KYR_RXS0_DATA_LEN_M, KYR_RXS0_DATA_LEN_S) |
                     KYR_MS(rssi, KYR_RXS0_RSSI_M, KYR_RXS0_RSSI_S) |
                     KYR_MS(words[KV3301_RXS_RATE] & 0x1F, KYR_RXS0_RATE_M, KYR_RXS0_RATE_S);
  const ULONG bit = ResultBit(words[KV3301_RXS_RESULT], words[KV3301_RXS_DECRYPT]);
  // DONE is written last, after the frame and ds_rxstatus0 are in place.
  ds->ds_rxstatus1 = KYR_RXS1_DONE | bit;
  if (bit == KYR_RXS1_FRAME_RX_OK) kv3301CountBssFrame(ah, static_cast<const UCHAR*>(ds->ds_vdata), frame_len);
}
