// Register-chip beacons (the beacon-interval register, the ad hoc beacon upload through the
// beacon FIFO, the interval dither), the 10 ms tick and the beacon-miss check.
#include <cstring>

#include "kyr_hal/kyr_desc.h"
#include "kyr_hal/kyr_hal_params.h"
#include "kyr_hal/regchip/kh_regchip.h"
#include "usb/kyrusb.h"

namespace {

// Keeps beacon state in kh_regchip and moves it to the chip from the periodic tick. CopyBeacon
// stages a frame and sets KH_BCN_PENDING; the next tick uploads it, using the mode and interval
// that BeaconInit stored. Station operation sets beaconMode to 0 instead and counts beacon
// intervals that pass without a frame. Both chips share these helpers but differ in upload
// handshake, tick work and miss floor.
constexpr ULONG kModeAdhoc = 0x2000000;
constexpr ULONG kModeAp = 0x1000000;
constexpr ULONG kBeaconFlag = 0x800000;
constexpr ULONG kRegUpload = 0x694;
constexpr ULONG kRegBeaconRate = 0x620;
constexpr ULONG kRegBeaconLen = 0x664;
constexpr ULONG kRegBeaconFifo = 0x670;
constexpr ULONG kUploadBusy = 0x2;
constexpr int kPollSleeps = 301;
constexpr ULONG kIntrBmiss = 0x40000;

inline bool AllOf(ULONG flags, ULONG bits) { return (flags & bits) == bits; }

// Rate and length word of register 0x620 for a beacon of len bytes on the current channel.
ULONG BeaconRateWord(kh_regchip* rc, ULONG len) {
  const ULONG f = rc->curChan.channelFlags;
  if (AllOf(f, 0x140) || AllOf(f, 0x10100) || AllOf(f, 0x20100) || AllOf(f, 0x40100)) return (len << 16) | 0x3B;
  ULONG r;
  // Test order matters: the masked test below takes 0xC0 with bit 0x10 clear, so the 0x1B case is
  // reached only when 0x10 is set as well.
  if (AllOf(f, 0xA0))
    r = 0x400;
  else if ((f & 0xD0) == 0xC0 || AllOf(f, 0x10080) || AllOf(f, 0x20080) || AllOf(f, 0x40080))
    r = 0x400;
  else if (AllOf(f, 0xC0))
    r = 0x1B;
  else
    r = 0x400;
  // Here the length counts bits, while the early return above counts bytes: 100 bytes with r =
  // 0x400 give 800 << 16 | 0x400 = 0x03200400, against 0x0064003B.
  return ((len * 8) << 16) | r;
}

// Polls register 0x694 until bit 1 reads `busy`, sleeping 1 ms between reads.
void PollUpload(kyr_hal* ah, bool busy) {
  // Makes at most 302 reads with 301 sleeps between them, then gives up without telling the
  // caller. NdisMSleep requires PASSIVE_LEVEL, so the 3302 tick must run there.
  for (int sleeps = 0;; sleeps++) {
    ULONG v = 0;
    kh_reg_read(ah, kRegUpload, &v);
    if (((v & kUploadBusy) != 0) == busy) return;
    if (sleeps >= kPollSleeps) return;
    NdisMSleep(1000);
  }
}

// Needs beaconLen of at least 1, because len - 1 would wrap at 0; both callers check. The FIFO
// takes len - 1 first, then one byte per write, so 100 bytes make 101 FIFO writes. The closing 1
// to 0x694 follows the data.
void QueueBeacon(kyr_hal* ah) {
  kh_regchip* rc = kh_rc(ah);
  const ULONG len = rc->beaconLen;
  kh_seq_begin(ah);
  kh_reg_queue(ah, kRegBeaconRate, BeaconRateWord(rc, len));
  kh_reg_queue(ah, kRegBeaconLen, len - 1);
  kh_reg_queue(ah, kRegBeaconFifo, len - 1);
  for (ULONG i = 0; i < len; i++) kh_reg_queue(ah, kRegBeaconFifo, rc->beaconBuf[i]);
  kh_reg_queue(ah, kRegUpload, 1);
  kh_reg_flush(ah);
  kh_seq_end(ah);
}

void UploadBeacon3302(kyr_hal* ah) {
  kh_regchip* rc = kh_rc(ah);
  // Cleared before the mode check, so a frame staged outside ad hoc mode is dropped rather than
  // retried on the next tick.
  rc->beaconFlags &= static_cast<UCHAR>(~KH_BCN_PENDING);
  if (rc->beaconMode != kModeAdhoc || rc->beaconLen == 0) return;
  kh_reg_write(ah, kRegUpload, 0);
  PollUpload(ah, false);
  QueueBeacon(ah);
  PollUpload(ah, true);
  kyrusb_request_resync(ah->ah_sc);
}

void UploadBeacon3303(kyr_hal* ah) {
  kh_regchip* rc = kh_rc(ah);
  if (!(rc->beaconFlags & KH_BCN_PENDING)) return;
  // The mode bits stay out of the control register while the FIFO is filled; the last control
  // write puts them back.
  kh_reg_write(ah, KH_REG_BEACON_CTRL, rc->beaconInterval);
  kh_reg_write(ah, kRegUpload, 0);
  if (rc->beaconLen != 0) QueueBeacon(ah);
  rc->beaconFlags &= static_cast<UCHAR>(~KH_BCN_PENDING);
  kh_reg_write(ah, KH_REG_BEACON_CTRL, rc->beaconMode | rc->beaconInterval);
  kyrusb_request_resync(ah->ah_sc);
}

void Dither(kyr_hal* ah) {
  kh_regchip* rc = kh_rc(ah);
  if (rc->beaconMode != kModeAdhoc) return;
  rc->ditherCount++;
  ULONG interval;
  if (rc->ditherState == 0) {
    rc->ditherState = 1;
    interval = rc->beaconInterval + 1;
  } else {
    rc->ditherState = 0;
    interval = rc->beaconInterval - 1;
  }
  // Alternates around the stored interval, which itself stays unchanged: 100 gives 101, then 99.
  // The mask keeps a carry or borrow out of the mode bits, as 0xFFFF + 1 would otherwise reach bit
  // 16.
  kh_reg_write(ah, KH_REG_BEACON_CTRL, rc->beaconMode | (interval & 0xFFFF));
  rc->ditherCount = 0;
}

void TickRfOps(kyr_hal* ah) {
  kh_regchip* rc = kh_rc(ah);
  if ((rc->powerControl & KH_PC_TICK_POWER) && rc->rfOps.TxPowerControl != nullptr) rc->rfOps.TxPowerControl(ah);
  if ((rc->powerControl & KH_PC_TICK_GAIN) && rc->rfOps.GainControl != nullptr) rc->rfOps.GainControl(ah);
}

void BeaconInit(kyr_hal* ah, ULONG intval) {
  kh_regchip* rc = kh_rc(ah);
  kh_seq_begin(ah);
  if (intval & kBeaconFlag) {
    rc->beaconInterval = intval & 0xFFFF;
    const ULONG opmode = KYR_HAL_PRIV(ah)->ah_opmode;
    if (opmode == 0 || opmode == 6) {
      rc->beaconMode = opmode == 0 ? kModeAdhoc : kModeAp;
      kh_reg_queue(ah, KH_REG_BEACON_CTRL, rc->beaconMode | rc->beaconInterval);
    } else {
      rc->beaconMode = 0;
    }
  } else {
    rc->beaconMode = 0;
    // Without the flag the interval in intval is ignored and the previously stored one is written,
    // with no mode bits.
    kh_reg_queue(ah, KH_REG_BEACON_CTRL, rc->beaconInterval);
  }
  kh_reg_flush(ah);
  kh_seq_end(ah);
}

void SetStationBeaconTimers(kyr_hal* ah, const kyr_beacon_state* bs) {
  kh_regchip* rc = kh_rc(ah);
  // The driver core's beacon state: its interval word at bytes 8-11 and its beacon-miss
  // threshold at bytes 26-27.
  const auto* b = reinterpret_cast<const UCHAR*>(bs);
  ULONG word;
  USHORT threshold;
  std::memcpy(&word, b + 8, sizeof word);
  std::memcpy(&threshold, b + 26, sizeof threshold);
  const ULONG interval = word & 0xFFFF;
  // A nonzero beaconMode forces the write even with equal values, since the mode bits may still be
  // in the register.
  if (rc->beaconMode == 0 && interval == rc->beaconInterval && threshold == rc->bmissThreshold) return;
  rc->beaconMode = 0;
  rc->beaconInterval = interval;
  rc->bmissThreshold = threshold;
  kh_reg_write(ah, KH_REG_BEACON_CTRL, interval);
}

void CopyBeacon(kyr_hal* ah, const UCHAR* frame, USHORT length) {
  kh_regchip* rc = kh_rc(ah);
  const USHORT len = length < KH_BEACON_BUF_LEN ? length : static_cast<USHORT>(KH_BEACON_BUF_LEN);
  std::memcpy(rc->beaconBuf, frame, len);
  rc->beaconLen = len;
  rc->beaconFlags |= KH_BCN_PENDING;
}

UCHAR CheckBeaconMiss(kyr_hal* ah, ULONG floor) {
  kh_regchip* rc = kh_rc(ah);
  const ULONG threshold = rc->bmissThreshold > floor ? rc->bmissThreshold : floor;
  rc->bmissTicks++;
  if (!(rc->intrMask & kIntrBmiss) || KYR_HAL_PRIV(ah)->ah_opmode != 1) return 0;
  // Counts a call as 10 ms: an interval of 100 closes a window every 10 calls. One frame in a
  // window resets bmissCount, so with the 3302 floor of 30 a miss takes 30 empty windows in a row,
  // 300 calls.
  if (static_cast<ULONG>(rc->bmissTicks) * 10 >= rc->beaconInterval) {
    rc->bmissTicks = 0;
    if (rc->bssFrames == 0)
      rc->bmissCount++;
    else
      rc->bmissCount = 0;
    rc->bssFrames = 0;
  }
  if (rc->bmissCount >= threshold) {
    rc->bmissCount = 0;
    rc->bmissTicks = 0;
    return 1;
  }
  return 0;
}

}  // namespace

void kv3302BeaconInit(kyr_hal* ah, ULONG, ULONG intval) { BeaconInit(ah, intval); }
void kv3303BeaconInit(kyr_hal* ah, ULONG, ULONG intval) { BeaconInit(ah, intval); }
void kv3302SetStationBeaconTimers(kyr_hal* ah, const kyr_beacon_state* bs) { SetStationBeaconTimers(ah, bs); }
void kv3303SetStationBeaconTimers(kyr_hal* ah, const kyr_beacon_state* bs) { SetStationBeaconTimers(ah, bs); }
void kv3302CopyBeacon(kyr_hal* ah, const UCHAR* frame, USHORT length) { CopyBeacon(ah, frame, length); }
void kv3303CopyBeacon(kyr_hal* ah, const UCHAR* frame, USHORT length) { CopyBeacon(ah, frame, length); }

// Work is spread by tick count: every 10th tick is 100 ms, every 20th 200 ms, every 100th one
// second. A pending upload can hold up the tick for two full polls.
void kv3302Tick(kyr_hal* ah) {
  kh_ref_take(ah, FALSE);
  kh_regchip* rc = kh_rc(ah);
  const ULONG n = ++rc->tickCount;
  if (rc->beaconFlags & KH_BCN_PENDING) UploadBeacon3302(ah);
  if (rc->beaconFlags & KH_BCN_REWRITE) {
    rc->beaconFlags &= static_cast<UCHAR>(~KH_BCN_REWRITE);
    kh_reg_write(ah, KH_REG_BEACON_CTRL, rc->beaconMode | rc->beaconInterval);
  }
  if (rc->edcaPending == 1) kv3302ProgramEdca(ah);
  if (kyr_hal_tunables.antDiversityEnable) kv3302AntennaDiversity(ah, n);
  if (rc->rfOps.RfTick != nullptr) rc->rfOps.RfTick(ah);
  if (n % 10 == 0) {
    TickRfOps(ah);
    kv3302LedDrive(ah);
  }
  if (n % 20 == 0 && (rc->rate_flags & KH_RATE_STEP_ON)) kv3302RateStep(ah);
  if (n % 100 == 0) Dither(ah);
  kh_ref_drop(ah);
}

void kv3303Tick(kyr_hal* ah) {
  kh_regchip* rc = kh_rc(ah);
  const ULONG n = ++rc->tickCount;
  UploadBeacon3303(ah);
  if (kyr_hal_tunables.antDiversityEnable) kv3303AntennaDiversity(ah, n);
  if (rc->rfOps.RfTick != nullptr) rc->rfOps.RfTick(ah);
  if (n % 10 == 0) {
    TickRfOps(ah);
    kv3303LedDrive(ah);
  }
  if (n % 20 == 0) {
    if (rc->rate_flags & KH_RATE_STEP_ON) kv3303RateStep(ah);
    // Advances even when rate stepping is off.
    rc->ladderTicks++;
  }
  if (n % 64 == 0 && rc->trackEnable == 1 && rc->rfOps.TxPowerTrack != nullptr) rc->rfOps.TxPowerTrack(ah);
  if (n % 100 == 0) Dither(ah);
}

UCHAR kv3302CheckBeaconMiss(kyr_hal* ah) {
  kh_ref_take(ah, FALSE);
  const UCHAR miss = CheckBeaconMiss(ah, 30);
  kh_ref_drop(ah);
  return miss;
}
UCHAR kv3303CheckBeaconMiss(kyr_hal* ah) { return CheckBeaconMiss(ah, 50); }
