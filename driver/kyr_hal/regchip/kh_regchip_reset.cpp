// Register-chip reset onto a channel, radio off, disable, power mode and the power-state machine.
#include "kyr_hal/regchip/kh_regchip.h"
#include "usb/kyrusb.h"

namespace {

constexpr UCHAR kRfOn = 1, kRfOff = 2;

// Switches the front end; FALSE when its register traffic did not all reach the chip.
bool SetRfPower(kyr_hal* ah, UCHAR request) {
  kh_regchip* rc = kh_rc(ah);
  if (rc->rfOps.SetRfPower == nullptr) return true;
  kh_op op;
  kh_op_begin(ah, &op);
  rc->rfOps.SetRfPower(ah, request);
  return kh_op_end(ah, &op) != FALSE;
}

HAL_BOOL SetPowerState(kyr_hal* ah, UCHAR request) {
  kh_regchip* rc = kh_rc(ah);
  switch (request % 4) {
    case 0:
      rc->powerState &= static_cast<UCHAR>(~KH_PS_DISABLED);
      if (rc->powerState & KH_PS_RF_OFF) {
        // A front end that may still be off stays marked off, so the next wake (the power timer,
        // a reset) switches it on again.
        if (!SetRfPower(ah, kRfOn)) return FALSE;
        rc->powerState &= static_cast<UCHAR>(~KH_PS_RF_OFF);
      }
      return TRUE;
    case 1:
    case 3:
      if (!(rc->powerState & KH_PS_RF_OFF)) {
        // Marked off even when the switch did not get through: the next wake writes it on.
        SetRfPower(ah, kRfOff);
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
  // Register traffic of the reset that did not reach the chip fails it: the chip would run on a
  // channel, power or front-end state it was never given. The caller logs the status, so an I/O
  // failure is told from a refused channel record (which leaves the caller's status as it was).
  kh_op op;
  kh_op_begin(ah, &op);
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
      kh_op_end(ah, &op);
      return FALSE;
    }
    if (rc->rfOps.SetChannel != nullptr) rc->rfOps.SetChannel(ah, band, num, 1);
    rc->curBand = band;
    rc->curChanNum = num;
    kyr_hal_chan_power(ah, band, num);
    if (rc->rfOps.ApplyTxPower != nullptr) rc->rfOps.ApplyTxPower(ah);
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
  if (!kh_op_end(ah, &op)) {
    if (status != nullptr) *status = HAL_EIO;
    return FALSE;
  }
  if (ok && rc->keyWriteRfOff) {
    // The front end a key write left off is on again: what waited for it goes out.
    rc->keyWriteRfOff = 0;
    kyrusb_tx_pump(ah->ah_sc);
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
