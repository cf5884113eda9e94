// Fuzz body of the register chips' receive hook (RecvData), shared by the libFuzzer binary and
// the replay in regchip_tests. Input: byte 0 bit 0 the chip (KV3302 or KV3303), bit 1 the
// power-control gain state 1, bit 2 the 5 GHz band, bit 3 station mode (else monitor); then
// transfers, each a 16-bit little-endian length and that many bytes (the last takes what is left).
// Four receive descriptors with buffers of 64, 512, 3,904 and 100 bytes, each allocated at its
// exact size, take the records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_chips.h"
#include "kyr_hal/kyr_desc.h"
#include "kyr_hal/regchip/kh_regchip.h"

int RegchipRecvDataFuzz(const std::uint8_t* data, std::size_t size) {
  static khfuzz::Chips objects;
  if (size < 1) return 0;
  kyr_hal* ah = objects.ah[data[0] & 1];
  kh_regchip* rc = kh_rc(ah);
  rc->powerControl = (data[0] & 2) ? 1 : 0;
  rc->curBand = (data[0] & 4) ? 1 : 0;
  KYR_HAL_PRIV(ah)->ah_opmode = (data[0] & 8) ? 1 : 8;
  rc->splitLen = 0;

  constexpr std::size_t kSizes[4] = {64, 512, 3904, 100};
  std::unique_ptr<std::uint8_t[]> bufs[4];
  kyr_desc ds[4] = {};
  for (int i = 0; i < 4; i++) {
    bufs[i] = std::make_unique<std::uint8_t[]>(kSizes[i]);
    ds[i].ds_vdata = bufs[i].get();
    kyr_hal_setup_rx_desc(ah, &ds[i], static_cast<ULONG>(kSizes[i]), 0);
    ds[i].ds_next = i < 3 ? &ds[i + 1] : nullptr;
  }
  rc->rxdp = &ds[0];

  std::size_t at = 1;
  while (at < size) {
    std::size_t n = size - at;
    if (n >= 2) {
      const std::size_t want = data[at] | data[at + 1] << 8;
      at += 2;
      n = want < size - at ? want : size - at;
    } else {
      at = size;
      break;
    }
    // Exactly the transfer's bytes, so a read past them is caught.
    std::unique_ptr<std::uint8_t[]> t = std::make_unique<std::uint8_t[]>(n ? n : 1);
    if (n) std::memcpy(t.get(), data + at, n);
    if (data[0] & 1)
      kv3303RecvData(ah, t.get(), static_cast<USHORT>(n > 0xFFFF ? 0xFFFF : n));
    else
      kv3302RecvData(ah, t.get(), static_cast<USHORT>(n > 0xFFFF ? 0xFFFF : n));
    at += n;
  }
  for (int i = 0; i < 4; i++) {
    if (!(ds[i].ds_rxstatus1 & KYR_RXS1_DONE)) continue;
    const std::size_t len = KYR_MF(ds[i].ds_rxstatus0, KYR_RXS0_DATA_LEN_M, KYR_RXS0_DATA_LEN_S);
    if (len > kSizes[i]) std::abort();
  }
  if (rc->splitLen > KH_SPLIT_BUF_LEN) std::abort();
  if (kh_guard* g = kh_guard_of(ah); g != nullptr && g->refCount != 1) std::abort();
  rc->rxdp = nullptr;
  return 0;
}
