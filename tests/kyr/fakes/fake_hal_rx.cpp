#include "fake_hal_rx.h"

#include <algorithm>
#include <cstring>

#include "kyr/kyr_core.h"
#include "kyr/winvista/kyr_hw.h"
#include "world/medium.h"

namespace kyrfake {

std::uint32_t Crc32(const UCHAR* p, size_t n) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; i++) {
    c ^= p[i];
    for (int k = 0; k < 8; k++) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return ~c;
}

RxHal::RxHal(FakeHal& hal) : hal_(hal) {
  hal.On(&kyr_hal_ops::SetRxDP, [this](kyr_hal*, kyr_desc* ds) {
    head_ = ds;
    last_ = nullptr;
  });
  hal.On(&kyr_hal_ops::GetRxDP, [this](kyr_hal*) { return head_; });
  hal.On(&kyr_hal_ops::SetKeyCacheEntry,
         [this](kyr_hal*, USHORT i, const kyr_hal_keyval* k, const UCHAR* mac, ULONG) -> HAL_BOOL {
           KeyEntry& e = keys_[i];
           e.valid = true;
           e.key = *k;
           e.has_mac = mac != nullptr;
           if (mac) std::memcpy(e.mac, mac, 6);
           e.writes++;
           written.push_back(i);
           return 1;
         });
  hal.On(&kyr_hal_ops::ResetKeyCacheEntry, [this](kyr_hal*, USHORT i) -> HAL_BOOL {
    KeyEntry& e = keys_[i];
    e.valid = false;
    e.key = {};
    e.has_mac = false;
    e.resets++;
    return 1;
  });
}

bool RxHal::Fill(const RxFrame& f) {
  kyr_desc* ds = last_ != nullptr ? last_->ds_next : head_;
  if (ds == nullptr || (ds->ds_rxstatus1 & KYR_RXS1_DONE)) {
    overruns++;
    return false;
  }
  std::vector<UCHAR> b = f.bytes;
  if (f.fcs) {
    const std::uint32_t c = Crc32(b.data(), b.size());
    for (int i = 0; i < 4; i++) b.push_back((UCHAR)(c >> (8 * i)));
  }
  const ULONG buflen = KYR_MF(ds->ds_ctl1, KYR_RXC1_BUF_LEN_M, KYR_RXC1_BUF_LEN_S);
  if (ds->ds_vdata != nullptr) std::memcpy(ds->ds_vdata, b.data(), std::min<size_t>(b.size(), buflen));
  const ULONG len = f.length ? *f.length : (ULONG)b.size();
  ds->ds_rxstatus0 = KYR_MS(len, KYR_RXS0_DATA_LEN_M, KYR_RXS0_DATA_LEN_S) | (f.more ? KYR_RXS0_MORE : 0) |
                     KYR_MS(f.rate, KYR_RXS0_RATE_M, KYR_RXS0_RATE_S) |
                     KYR_MS((std::uint32_t)(f.rssi & 0xFF), KYR_RXS0_RSSI_M, KYR_RXS0_RSSI_S) |
                     KYR_MS(f.antenna, KYR_RXS0_ANTENNA_M, KYR_RXS0_ANTENNA_S);
  std::uint32_t r1 = KYR_RXS1_DONE | KYR_MS(f.tstamp, KYR_RXS1_TIMESTAMP_M, KYR_RXS1_TIMESTAMP_S);
  r1 |= f.error != 0 ? f.error : KYR_RXS1_FRAME_RX_OK;
  if (f.error & KYR_RXS1_PHY_ERR)
    r1 |= KYR_MS(f.phyerr, KYR_RXS1_PHY_ERR_CODE_M, KYR_RXS1_PHY_ERR_CODE_S);
  else if (f.keyix >= 0)
    r1 |= KYR_RXS1_KEYIX_VALID | KYR_MS((std::uint32_t)f.keyix, KYR_RXS1_KEYIX_M, KYR_RXS1_KEYIX_S);
  ds->ds_rxstatus1 = r1;
  for (int i = 0; i < 3; i++) {
    ds->ds_txext.ts_rssi_ctl[i] = f.chain[i];
    ds->ds_txext.ts_rssi_ext[i] = f.chain[3 + i];
  }
  last_ = ds;
  filled++;
  return true;
}

void RxHal::Listen(sim::Radio& radio, kyr_softc* sc) {
  radio.OnReceive([this, sc](const sim::Bytes& frame, const sim::RxInfo& info) {
    RxFrame f;
    f.bytes.assign(frame.begin(), frame.end());
    f.rssi = std::clamp(info.signal_dbm - info.noise_dbm, -128, 127);
    auto it = rate_codes.find(info.rate);
    f.rate = it != rate_codes.end() ? it->second : 0;
    f.tstamp = (ULONG)(info.tsf & 0x7FFF);
    Fill(f);
    kyr_hw_rx_process(sc);  // the medium's callbacks run at DISPATCH_LEVEL, as the upcall does
  });
}

}  // namespace kyrfake
