// Fuzz entry over what the KV3301 device hands the driver: receive transfers (RecvData) and
// message-in messages (RecvMsg). The first input byte picks the hook and a descriptor buffer size;
// the rest is the transfer. Every descriptor buffer sits in its own exact-size allocation, so a
// write or read past it is caught by the address sanitizer.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "kyr_hal/kv3301/kv3301.h"
#include "kyr_hal/kyr_desc.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static kv3301_hal* h = [] {
    auto* o = new kv3301_hal();
    std::memset(static_cast<void*>(o), 0, sizeof *o);
    o->priv.ah = kv3301_template;
    o->priv.ah_opmode = KV3301_OPMODE_STA;
    std::memset(o->bssid, 0x22, 6);
    return o;
  }();
  kyr_hal* ah = &h->priv.ah;
  const std::uint8_t pick = data[0];
  std::vector<std::uint8_t> transfer(data + 1, data + size);
  if (transfer.size() > 0xFFFF) transfer.resize(0xFFFF);
  if (pick & 1) {
    h->cmd_seq = pick >> 3 & 0x1F;
    h->cmd_code = data[size - 1];
    kv3301RecvMsg(ah, transfer.data(), static_cast<USHORT>(transfer.size()));
    return 0;
  }
  // Two descriptors, so the list's move is exercised too.
  const ULONG sizes[4] = {0, 64, 3904, 4095};
  const ULONG buf_size = sizes[(pick >> 1) & 3];
  std::unique_ptr<std::uint8_t[]> buf0(new std::uint8_t[buf_size]), buf1(new std::uint8_t[buf_size]);
  kyr_desc d[2]{};
  d[0].ds_vdata = buf0.get();
  d[1].ds_vdata = buf1.get();
  kyr_hal_setup_rx_desc(ah, &d[0], buf_size, 0);
  kyr_hal_setup_rx_desc(ah, &d[1], buf_size, 0);
  d[0].ds_next = &d[1];
  kv3301SetRxDP(ah, &d[0]);
  // The transfer in an exact-size copy: a read past its end is caught.
  std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[transfer.size()]);
  if (!transfer.empty()) std::memcpy(copy.get(), transfer.data(), transfer.size());
  kv3301RecvData(ah, copy.get(), static_cast<USHORT>(transfer.size()));
  kv3301RecvData(ah, copy.get(), static_cast<USHORT>(transfer.size()));
  // Whatever was written must decode.
  kyr_desc next{};
  for (kyr_desc& x : d) {
    if (x.ds_rxstatus1 & KYR_RXS1_DONE) {
      kyr_hal_proc_rx_desc(ah, &x, 0, &next);
      if ((x.ds_rxstatus0 & KYR_RXS0_DATA_LEN_M) > buf_size) __builtin_trap();
    }
  }
  return 0;
}
