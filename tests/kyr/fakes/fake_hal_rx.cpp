/*
 * Plays the receive half of the device behind the fake hal, keeping a descriptor list position, a
 * key store and a clock offset in RxHal. The constructor hooks the slots through which the driver
 * sets the list head and the keys, and nothing can be filled before that head is set. A frame
 * heard through Listen goes to Decrypt, which picks an entry with FindKey and rewrites the frame's
 * bytes, key index and error; Fill then puts it in a descriptor and the driver's receive
 * processing runs at once. Calling Fill directly skips decryption.
 */
#include "fake_hal_rx.h"

#include <algorithm>
#include <cstring>

#include <platform/machine.h>

#include "kyr/kyr_core.h"
#include "kyr/winvista/kyr_hw.h"
#include "kyr/kyr_keycache.h"
#include "world/crypto.h"
#include "world/frame.h"
#include "world/medium.h"

namespace kyrfake {

// Bitwise, low bit first: 0u - (c & 1) is all ones when the outgoing bit is set, so the polynomial
// is applied only then. Empty input gives 0.
std::uint32_t Crc32(const UCHAR* p, size_t n) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; i++) {
    c ^= p[i];
    for (int k = 0; k < 8; k++) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return ~c;
}

// The handlers capture this object, so it must outlive the last call the hal makes to these slots.
RxHal::RxHal(FakeHal& hal) : hal_(hal) {
  hal.On(&kyr_hal_ops::SetRxDP, [this](kyr_hal*, kyr_desc* ds) {
    head_ = ds;
    // Forgetting the last filled descriptor makes the next Fill start at the new head instead of
    // following the old link.
    last_ = nullptr;
  });
  hal.On(&kyr_hal_ops::GetRxDP, [this](kyr_hal*) { return head_; });
  hal.On(&kyr_hal_ops::SetKeyCacheEntry,
         [this](kyr_hal*, USHORT i, const kyr_hal_keyval* k, const UCHAR* mac, ULONG) -> HAL_BOOL {
           KeyEntry& e = keys_[i];
           e.valid = true;
           e.key = *k;
           e.has_mac = mac != nullptr;
           // Without an address the old bytes stay in e.mac, so read them only when has_mac is
           // set.
           if (mac) std::memcpy(e.mac, mac, 6);
           e.writes++;
           written.push_back(i);
           return 1;
         });
  // The entry stays in the map with its counters; lookups skip it because valid is false.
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
  // The link is read now, not when the last descriptor was filled, so descriptors appended since
  // are found. An overrun leaves last_ alone, and the next Fill tries the same place again.
  kyr_desc* ds = last_ != nullptr ? last_->ds_next : head_;
  if (ds == nullptr || (ds->ds_rxstatus1 & KYR_RXS1_DONE)) {
    overruns++;
    return false;
  }
  std::vector<UCHAR> b = f.bytes;
  if (f.fcs) {
    const std::uint32_t c = Crc32(b.data(), b.size());
    // Low byte first: 0x12345678 is appended as 78 56 34 12.
    for (int i = 0; i < 4; i++) b.push_back((UCHAR)(c >> (8 * i)));
  }
  const ULONG buflen = KYR_MF(ds->ds_ctl1, KYR_RXC1_BUF_LEN_M, KYR_RXC1_BUF_LEN_S);
  if (ds->ds_vdata != nullptr) std::memcpy(ds->ds_vdata, b.data(), std::min<size_t>(b.size(), buflen));
  // The default length counts the FCS and is not cut to the buffer: a 100-byte frame reports 104
  // even if fewer bytes were copied.
  const ULONG len = f.length ? *f.length : (ULONG)b.size();
  ds->ds_rxstatus0 = KYR_MS(len, KYR_RXS0_DATA_LEN_M, KYR_RXS0_DATA_LEN_S) | (f.more ? KYR_RXS0_MORE : 0) |
                     KYR_MS(f.rate, KYR_RXS0_RATE_M, KYR_RXS0_RATE_S) |
                     KYR_MS((std::uint32_t)(f.rssi & 0xFF), KYR_RXS0_RSSI_M, KYR_RXS0_RSSI_S) |
                     KYR_MS(f.antenna, KYR_RXS0_ANTENNA_M, KYR_RXS0_ANTENNA_S);
  std::uint32_t r1 = KYR_RXS1_DONE | KYR_MS(f.tstamp, KYR_RXS1_TIMESTAMP_M, KYR_RXS1_TIMESTAMP_S);
  r1 |= f.error != 0 ? f.error : KYR_RXS1_FRAME_RX_OK;
  // A PHY error reports its code and drops the key index; other errors keep the index.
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

// Needs four body bytes because the key id is the top two bits of the fourth: 0x60 means key 1.
// Sets index only on success. Among several matching addresses the lowest cache index wins.
const KeyEntry* RxHal::FindKey(const sim::FrameView& v, int* index) const {
  if (v.body.size() < 4) return nullptr;
  if (!v.a1.IsGroup()) {
    // A key-mapping key: the entry holding the transmitter's address (the receive half of a
    // split pair carries it); else the default key of the frame's key id.
    for (const auto& [i, e] : keys_)
      if (e.valid && e.has_mac && std::memcmp(e.mac, v.a2.b.data(), 6) == 0) {
        *index = i;
        return &e;
      }
  } else {
    // A group frame: the peer's own group key (address with the 0x80 bit) of the key id, or the
    // default key.
    UCHAR peer[6];
    std::memcpy(peer, v.a2.b.data(), 6);
    peer[0] |= 0x80;
    // Cache slots repeat the key ids in fours, so slot 6 serves key id 2.
    for (const auto& [i, e] : keys_)
      if (e.valid && e.has_mac && std::memcmp(e.mac, peer, 6) == 0 && i % 4 == (v.body[3] >> 6)) {
        *index = i;
        return &e;
      }
  }
  auto it = keys_.find(v.body[3] >> 6);
  // An entry with an address belongs to one peer and must not serve as a default key.
  if (it == keys_.end() || !it->second.valid || it->second.has_mac) return nullptr;
  *index = it->first;
  return &it->second;
}

void RxHal::Decrypt(RxFrame& f) {
  const auto v = sim::FrameView::Parse(f.bytes);
  if (!v || !v->Protected()) return;
  int index = -1;
  const KeyEntry* e = FindKey(*v, &index);
  if (e == nullptr) {
    f.error = KYR_RXS1_DECRYPT_ERR;
    verdicts.push_back({-1, KeyVerdict::kNoKey});
    return;
  }
  // Set before any check, so a failed decryption still reports which key was tried.
  f.keyix = index;
  const kyr_hal_keyval& k = e->key;
  const size_t hl = v->header_len;
  const std::span<const std::uint8_t> body = v->body;
  sim::Bytes out;
  auto fail = [&](KeyVerdict::Result r) {
    f.error = r == KeyVerdict::kBadMic ? KYR_RXS1_MIC_ERR : KYR_RXS1_DECRYPT_ERR;
    verdicts.push_back({index, r});
  };
  switch (k.kv_type) {
    case KYR_KEYTYPE_CLEAR:
      verdicts.push_back({index, KeyVerdict::kClear});  // passed as received; software decrypts
      return;
    case KYR_KEYTYPE_TKIP: {
      // The minimum is the 8-byte security header plus 8 of MIC and 4 of ICV; bit 0x20 marks the
      // extended IV.
      if (body.size() < 8 + 12 || !(body[3] & 0x20)) return fail(KeyVerdict::kBadIcv);
      // The counter's low byte is body[2] and the next is body[0]; body[1] is not part of it. With
      // body[0] = 1, body[2] = 5 and the rest 0, tsc is 0x0105.
      const std::uint64_t tsc = (std::uint64_t)body[2] | (std::uint64_t)body[0] << 8 | (std::uint64_t)body[4] << 16 |
                                (std::uint64_t)body[5] << 24 | (std::uint64_t)body[6] << 32 |
                                (std::uint64_t)body[7] << 40;
      const auto rc4key = sim::crypto::TkipMixKey(std::span<const std::uint8_t>(k.kv_val, 16), v->a2, tsc);
      sim::Bytes p = sim::crypto::Rc4(rc4key, body.subspan(8));
      const std::uint32_t icv = sim::Le32(&p[p.size() - 4]);
      p.resize(p.size() - 4);
      if (sim::crypto::Crc32(p) != icv) return fail(KeyVerdict::kBadIcv);
      out.assign(f.bytes.begin(), f.bytes.begin() + (long)(hl + 8));
      out.insert(out.end(), p.begin(), p.end());  // body and its MIC in the clear
      out.insert(out.end(), 4, 0);                // the ICV's place
      f.bytes = std::move(out);
      // A device without TKIP MIC in hardware leaves the Michael check to the 802.11 layer.
      kyr_hal* ah = hal_.ah();
      if (ah->ops.GetCapability(ah, 1, 127, nullptr) != HAL_OK) {
        verdicts.push_back({index, KeyVerdict::kDecrypted});
        return;
      }
      const auto msdu = std::span<const std::uint8_t>(p).first(p.size() - 8);
      const auto mic = sim::crypto::Michael(std::span<const std::uint8_t>(k.kv_mic, 8), v->Da(), v->Sa(), v->Tid(), msdu);
      if (!std::equal(mic.begin(), mic.end(), p.end() - 8)) return fail(KeyVerdict::kBadMic);
      verdicts.push_back({index, KeyVerdict::kDecrypted});
      return;
    }
    case KYR_KEYTYPE_WEP:
    case KYR_KEYTYPE_AES_CCM: {
      sim::crypto::Key wk;
      wk.index = body[3] >> 6;
      const bool ccm = k.kv_type == KYR_KEYTYPE_AES_CCM;
      wk.cipher = ccm ? sim::crypto::Cipher::Ccmp : k.kv_len == 5 ? sim::crypto::Cipher::Wep40 : sim::crypto::Cipher::Wep104;
      wk.material.assign(k.kv_val, k.kv_val + std::min<size_t>(k.kv_len, sizeof k.kv_val));
      sim::Bytes plain;
      if (!wk.valid() || sim::crypto::Decrypt(wk, f.bytes, &plain, false) != sim::crypto::RxResult::Ok)
        return fail(KeyVerdict::kBadIcv);
      // Sizes of the security header, 8 for CCMP and 4 for WEP; the trailer has the same sizes, so
      // the frame keeps its received length.
      const size_t iv = ccm ? 8 : 4;
      // As the hardware leaves it: security header kept, body in the clear, the trailer's place kept.
      out.assign(f.bytes.begin(), f.bytes.begin() + (long)(hl + iv));
      out.insert(out.end(), plain.begin() + (long)hl, plain.end());
      out.insert(out.end(), ccm ? 8 : 4, 0);
      f.bytes = std::move(out);
      verdicts.push_back({index, KeyVerdict::kDecrypted});
      return;
    }
    default:
      return fail(KeyVerdict::kBadIcv);  // a type the world has no cipher for
  }
}

void RxHal::Listen(sim::Radio& radio, kyr_softc* sc) {
  // The chip's TSF runs as the radio's (taken again at every frame, so that it follows a radio's
  // SetTsf; the radio may be gone before the driver core's last read).
  tsf_offset_ = (std::int64_t)radio.Tsf() - (std::int64_t)(plat::Machine::Current().Now() / plat::kUs);
  hal_.On(&kyr_hal_ops::GetTsf64, [this](kyr_hal*) -> ULONGLONG {
    return (ULONGLONG)((std::int64_t)(plat::Machine::Current().Now() / plat::kUs) + tsf_offset_);
  });
  radio.OnReceive([this, sc](const sim::Bytes& frame, const sim::RxInfo& info) {
    tsf_offset_ = (std::int64_t)info.tsf - (std::int64_t)(info.start / plat::kUs);
    RxFrame f;
    f.bytes.assign(frame.begin(), frame.end());
    // Must come before Fill, which computes the FCS over the decrypted bytes.
    Decrypt(f);
    // Signal above noise: -55 dBm over -95 dBm gives 40.
    f.rssi = std::clamp(info.signal_dbm - info.noise_dbm, -128, 127);
    auto it = rate_codes.find(info.rate);
    f.rate = it != rate_codes.end() ? it->second : 0;
    // Wraps every 32768 us: a TSF of 40000 gives 7232.
    f.tstamp = (ULONG)(info.tsf & 0x7FFF);
    Fill(f);
    kyr_hw_rx_process(sc);  // the medium's callbacks run at DISPATCH_LEVEL, as the upcall does
  });
}

}  // namespace kyrfake
