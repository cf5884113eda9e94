// Register-chip reset onto a channel, radio off, disable, power mode and the power-state machine.
#include "kyr_hal/regchip/kh_regchip.h"

namespace {

constexpr UCHAR kRfOn = 1, kRfOff = 2;

HAL_BOOL SetPowerState(kyr_hal* ah, UCHAR request) {
  kh_regchip* rc = kh_rc(ah);
  switch (request % 4) {
    case 0:
      rc->powerState &= static_cast<UCHAR>(~KH_PS_DISABLED);
      if (rc->powerState & KH_PS_RF_OFF) {
        if (rc->rfOps.SetRfPower != nullptr) rc->rfOps.SetRfPower(ah, kRfOn);
        rc->powerState &= static_cast<UCHAR>(~KH_PS_RF_OFF);
      }
      return TRUE;
    case 1:
    case 3:
      if (!(rc->powerState & KH_PS_RF_OFF)) {
        if (rc->rfOps.SetRfPower != nullptr) rc->rfOps.SetRfPower(ah, kRfOff);
        rc->powerState |= KH_PS_RF_OFF;
      }
      if (request % 4 == 3)
        rc->powerState |= KH_PS_DISABLED;
      else
        rc->powerState &= static_cast<UCHAR>(~KH_PS_DISABLED);
      return TRUE;
    default:
      return FALSE;
  }
}

HAL_BOOL SetPowerMode(kyr_hal* ah, ULONG mode) {
  kh_rc(ah)->powerMode = mode;
  return TRUE;
}

HAL_BOOL Reset(kyr_hal* ah, ULONG opmode, const kyr_hal_channel* chan, ULONG chanchange, bool kv3302,
               HAL_STATUS* status) {
  kh_regchip* rc = kh_rc(ah);
  if (chan == nullptr) return FALSE;
  // Register traffic of the reset that did not reach the chip fails it.
  const LONG errors = kh_io_errors(ah);
  rc->inReset = 1;
  KYR_HAL_PRIV(ah)->ah_opmode = opmode;
  rc->curChan = *chan;
  const UCHAR num = static_cast<UCHAR>(kyr_hal_freq_to_ieee(ah, chan->channel, 0));
  if (chanchange != 0) {
    UCHAR band;
    if (chan->channelFlags & KYR_CHAN_2GHZ) {
      band = 0;
    } else if (chan->channelFlags & KYR_CHAN_5GHZ) {
      band = 1;
    } else {
      rc->inReset = 0;
      return FALSE;
    }
    kh_seq_begin(ah);
    if (rc->rfOps.SetChannel != nullptr) rc->rfOps.SetChannel(ah, band, num, 1);
    rc->curBand = band;
    rc->curChanNum = num;
    kyr_hal_chan_power(ah, band, num);
    if (rc->rfOps.ApplyTxPower != nullptr) rc->rfOps.ApplyTxPower(ah);
    kh_seq_end(ah);
    rc->rate_cur = 0;
    kv3302 ? kv3302CurrentRate(ah) : kv3303CurrentRate(ah);
    rc->rate_flags &= static_cast<UCHAR>(~KH_RATE_STEP_UP);
    rc->rs_frames = 0;
    rc->rs_retries = 0;
    rc->rs_calls = 0;
    rc->rs_window = 0;
    rc->rs_good = 0;
    rc->rs_bad = 0;
    rc->beaconFlags &= static_cast<UCHAR>(~KH_BCN_PENDING);
    rc->bmissCount = 0;
    if (!kv3302) {
      rc->trackCount = 0;
      rc->sumA = 0;
      rc->ladderTicks = 0;
    }
  }
  const HAL_BOOL ok = kv3302 ? kv3302Wake(ah) : kv3303Wake(ah);
  rc->inReset = 0;
  if (kh_io_errors(ah) != errors) {
    if (status != nullptr) *status = HAL_EIO;
    return FALSE;
  }
  return ok;
}

}  // namespace

HAL_BOOL kv3302Reset(kyr_hal* ah, ULONG opmode, kyr_hal_channel* chan, ULONG, UCHAR, UCHAR, ULONG, ULONG chanchange,
                     HAL_STATUS* status) {
  return Reset(ah, opmode, chan, chanchange, true, status);
}
HAL_BOOL kv3303Reset(kyr_hal* ah, ULONG opmode, kyr_hal_channel* chan, ULONG, UCHAR, UCHAR, ULONG, ULONG chanchange,
                     HAL_STATUS* status) {
  return Reset(ah, opmode, chan, chanchange, false, status);
}

HAL_BOOL kv3302PhyDisable(kyr_hal* ah) { return kv3302SetPowerState(ah, 1); }
HAL_BOOL kv3303PhyDisable(kyr_hal* ah) { return kv3303SetPowerState(ah, 1); }
HAL_BOOL kv3302Disable(kyr_hal* ah) { return kv3302SetPowerState(ah, 3); }
HAL_BOOL kv3303Disable(kyr_hal* ah) { return kv3303SetPowerState(ah, 3); }
HAL_BOOL kv3302SetPowerMode(kyr_hal* ah, ULONG mode, ULONG) { return SetPowerMode(ah, mode); }
HAL_BOOL kv3303SetPowerMode(kyr_hal* ah, ULONG mode, ULONG) { return SetPowerMode(ah, mode); }
HAL_BOOL kv3302Wake(kyr_hal* ah) { return kv3302SetPowerMode(ah, 0, 1) && kv3302SetPowerState(ah, 0); }
HAL_BOOL kv3303Wake(kyr_hal* ah) { return kv3303SetPowerMode(ah, 0, 1) && kv3303SetPowerState(ah, 0); }
HAL_BOOL kv3302SetPowerState(kyr_hal* ah, UCHAR request) { return SetPowerState(ah, request); }
HAL_BOOL kv3303SetPowerState(kyr_hal* ah, UCHAR request) { return SetPowerState(ah, request); }
