// Register-chip receive side: bulk-in transfers split into frame records, each copied into the
// next receive descriptor with its length, RSSI and kind; the BSS's signal average, the antenna
// diversity groups and the count of frames from the BSS; the receive filter and the stored
// interrupt mask.
#include <cstring>

#include "kyr_hal/kyr_desc.h"
#include "kyr_hal/regchip/kh_regchip.h"

namespace {

constexpr USHORT kTag = 0x697E;
constexpr ULONG kTailLen = 8;
constexpr ULONG kMinRecord = 24;
constexpr ULONG kMinUntagged = 28;
constexpr ULONG kRecordOverhead = 10;  // 5 PLCP bytes in front, 5 status bytes behind
constexpr ULONG kQosHeader = 26;

constexpr ULONG kKindGood = 0x2, kKindCrc = 0x4, kKindDecrypt = 0x8;

// The record's first byte names the rate the frame came at, coded as the transmit header's rate
// byte: 0-3 CCK 1, 2, 5.5, 11 Mb/s, 0x21-0x23 the short-preamble forms, OFDM rate code | 0x10.
// It becomes the descriptor's rate code (the codes of the chips' rate tables); an unknown byte
// leaves the rate 0.
constexpr UCHAR kCckCodes[4] = {0x1B, 0x1A, 0x19, 0x18};
constexpr UCHAR kShortPreambleCode = 0x04;

UCHAR RateCodeOf(UCHAR b) {
  if (b <= 3) return kCckCodes[b];
  if (b >= 0x21 && b <= 0x23) return kCckCodes[b - 0x20] | kShortPreambleCode;
  if (b >= 0x18 && b <= 0x1F) return b & 0x0F;
  return 0;
}

inline USHORT Le16(const UCHAR* p) { return static_cast<USHORT>(p[0] | p[1] << 8); }
inline bool Tagged(const UCHAR* b, ULONG n) { return n >= kTailLen && Le16(b + n - 2) == kTag; }

// The signal byte as the chip's formulas take it.
ULONG Adjusted(kh_regchip* rc, UCHAR s) {
  if ((rc->powerControl & KH_PC_GAIN_STATE_M) == 1) return s + (rc->curBand == 0 ? 30u : 10u);
  return s;
}

void TrackRssi(kyr_hal* ah, const UCHAR* frame, ULONG f, UCHAR raw, UCHAR fstatus) {
  kh_regchip* rc = kh_rc(ah);
  const ULONG opmode = KYR_HAL_PRIV(ah)->ah_opmode;
  ULONG s = raw;
  const bool from_bss = (opmode == 1 && f >= 16 && std::memcmp(frame + 10, rc->bssid, 6) == 0) ||
                        (opmode == 0 && f >= 22 && std::memcmp(frame + 16, rc->bssid, 6) == 0);
  if (from_bss) {
    s = static_cast<UCHAR>(Adjusted(rc, raw));
    rc->signalSum = rc->signalSum - rc->signalSum / 32 + s;
    rc->signalAvg = static_cast<std::uint8_t>(rc->signalSum / 32);
    rc->signalCount++;
  }
  kh_div_group& g = rc->divGroup[(fstatus & 0x01) ? 0 : 1];
  g.count++;
  g.sum += s;
}

void CountBeacon(kyr_hal* ah, const UCHAR* frame, ULONG f) {
  kh_regchip* rc = kh_rc(ah);
  if ((frame[0] == 0x80 || frame[0] == 0x08) && KYR_HAL_PRIV(ah)->ah_opmode == 1 && f >= 16 &&
      std::memcmp(frame + 10, rc->bssid, 6) == 0)
    rc->bssFrames++;
}

// Fills RxDP's descriptor from the record of L bytes at rec (L >= 24, inside the transfer).
// False when the descriptor was not used.
bool FillRxDesc(kyr_hal* ah, const UCHAR* rec, ULONG L) {
  kh_regchip* rc = kh_rc(ah);
  kyr_desc* ds = rc->rxdp;
  const bool kv3302 = kh_is_kv3302(ah);
  const UCHAR raw = rec[L - 4];
  const UCHAR t = rec[L - 1];
  const ULONG s = Adjusted(rc, raw);
  const ULONG rssi = kv3302 ? (s * 9 / 10 < 35 ? s * 9 / 10 : 35) : ((s + 10) / 2 < 45 ? (s + 10) / 2 : 45);
  const UCHAR* frame = rec + 5;
  ULONG f = L - kRecordOverhead;
  // The pad aligns the body for the 802.11 layer; a monitor's raw frames go up as on the air.
  const bool pad = kv3302 && (frame[0] & 0x88) == 0x88 && KYR_HAL_PRIV(ah)->ah_opmode != 8;
  if (pad && f < kQosHeader) return false;
  // The frame (with the pad) must fit the descriptor's buffer.
  const ULONG room = KYR_MF(ds->ds_ctl1, KYR_RXC1_BUF_LEN_M, KYR_RXC1_BUF_LEN_S);
  if (ds->ds_vdata == nullptr || f + (pad ? 2 : 0) > room) {
    kyr_hal_printf(ah, "%s: received frame of %u bytes does not fit a receive buffer of %u\n", rc->desc->name, f, room);
    return false;
  }
  auto* out = static_cast<UCHAR*>(ds->ds_vdata);
  if (pad) {
    std::memcpy(out, frame, kQosHeader);
    out[kQosHeader] = 0;
    out[kQosHeader + 1] = 0;
    std::memcpy(out + kQosHeader + 2, frame + kQosHeader, f - kQosHeader);
    f += 2;
  } else {
    std::memcpy(out, frame, f);
  }
  ULONG kind;
  if (t & (0x10 | 0x40)) {
    kind = kKindCrc;
  } else if (t & 0x08) {
    kind = kKindDecrypt;
  } else if (t & 0x80) {
    kind = kKindCrc;
  } else {
    kind = kKindGood;
    TrackRssi(ah, frame, L - kRecordOverhead, raw, t);
    CountBeacon(ah, frame, L - kRecordOverhead);
  }
  ds->ds_rxstatus0 = KYR_MS(f, KYR_RXS0_DATA_LEN_M, KYR_RXS0_DATA_LEN_S) | KYR_MS(rssi, KYR_RXS0_RSSI_M, KYR_RXS0_RSSI_S) |
                     KYR_MS(RateCodeOf(rec[0]), KYR_RXS0_RATE_M, KYR_RXS0_RATE_S);
  ds->ds_rxstatus1 = KYR_RXS1_DONE | kind;
  return true;
}

void Record(kyr_hal* ah, const UCHAR* rec, ULONG L) {
  kh_regchip* rc = kh_rc(ah);
  if (rc->rxdp == nullptr) return;
  // The fill uses the descriptor unless the record is a KV3302 QoS frame too short for its
  // header, or a frame larger than the descriptor's buffer (on either chip).
  if (FillRxDesc(ah, rec, L)) rc->rxdp = rc->rxdp->ds_next;
}

// A tagged transfer of n bytes: up to three records, each inside the transfer before the tail.
void ParseTagged(kyr_hal* ah, const UCHAR* b, ULONG n) {
  const ULONG body = n - kTailLen;
  ULONG start = 0;
  for (ULONG i = 0; i < 3; i++) {
    const ULONG L = Le16(b + body + 2 * i);
    if (L == 0) break;
    if (start > body || L > body - start) break;  // a length the transfer does not hold
    if (L >= kMinRecord) Record(ah, b + start, L);
    start += (L + 3) & ~3u;
  }
}

void RecvTransfer(kyr_hal* ah, const UCHAR* b, ULONG n) {
  kh_regchip* rc = kh_rc(ah);
  if (rc->splitLen != 0) {
    if (n != kTailLen || !Tagged(b, n)) {
      rc->splitLen = 0;
      return;
    }
    const ULONG held = rc->splitLen;
    std::memcpy(rc->splitBuf + held, b, kTailLen);
    rc->splitLen = 0;
    ParseTagged(ah, rc->splitBuf, held + kTailLen);
    return;
  }
  if (n == 0 || n > KH_SPLIT_BUF_LEN) return;
  if (n % 512 > 508) {
    std::memcpy(rc->splitBuf, b, n);
    rc->splitLen = static_cast<std::uint16_t>(n);
    return;
  }
  if (Tagged(b, n)) {
    if (n > kTailLen) ParseTagged(ah, b, n);
    return;
  }
  if (n >= kMinUntagged && rc->rxdp != nullptr) Record(ah, b, n);
}

void SetRxFilter(kyr_hal* ah, ULONG bits) {
  kh_regchip* rc = kh_rc(ah);
  const bool all = KYR_HAL_PRIV(ah)->ah_opmode == 8 || (bits & 0x20) != 0;
  const ULONG v = (all ? 1u : 0u) | (rc->kh_IsUSB2_0 ? 0u : 0x10000u);
  kh_seq_begin(ah);
  kh_reg_queue(ah, KH_REG_RX_CTRL, v);
  kh_reg_flush(ah);
  kh_seq_end(ah);
}

ULONG SetInterrupts(kyr_hal* ah, ULONG mask) {
  kh_regchip* rc = kh_rc(ah);
  const ULONG old = rc->intrMask;
  rc->intrMask = mask;
  return old;
}

}  // namespace

static_assert(KH_SPLIT_BUF_LEN >= 4095 + 8, "the largest split part and its tail fit the split buffer");

kyr_desc* kv3302GetRxDP(kyr_hal* ah) { return kh_rc(ah)->rxdp; }
kyr_desc* kv3303GetRxDP(kyr_hal* ah) { return kh_rc(ah)->rxdp; }
void kv3302SetRxDP(kyr_hal* ah, kyr_desc* ds) { kh_rc(ah)->rxdp = ds; }
void kv3303SetRxDP(kyr_hal* ah, kyr_desc* ds) { kh_rc(ah)->rxdp = ds; }
void kv3302SetRxFilter(kyr_hal* ah, ULONG bits) { SetRxFilter(ah, bits); }
void kv3303SetRxFilter(kyr_hal* ah, ULONG bits) { SetRxFilter(ah, bits); }
ULONG kv3302GetInterrupts(kyr_hal* ah) { return kh_rc(ah)->intrMask; }
ULONG kv3303GetInterrupts(kyr_hal* ah) { return kh_rc(ah)->intrMask; }
ULONG kv3302SetInterrupts(kyr_hal* ah, ULONG mask) { return SetInterrupts(ah, mask); }
ULONG kv3303SetInterrupts(kyr_hal* ah, ULONG mask) { return SetInterrupts(ah, mask); }

void kv3302RecvData(kyr_hal* ah, PUCHAR bytes, USHORT count) {
  kh_ref_take(ah, FALSE);
  RecvTransfer(ah, bytes, count);
  kh_ref_drop(ah);
}
void kv3303RecvData(kyr_hal* ah, PUCHAR bytes, USHORT count) { RecvTransfer(ah, bytes, count); }
