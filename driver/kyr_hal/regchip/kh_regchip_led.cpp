// Register-chip GPIO, the hardware radio switch (register 0x85C0 bit 0) and the LED drive with
// its three wirings: method A (register 0x644), B (processor port 0x44C4), C (register 0x85C0).
#include <platform/ndis.h>

#include "kyr_hal/kyr_hal_params.h"
#include "kyr_hal/regchip/kh_regchip.h"

namespace {

// Drives the LED and follows the radio switch, with thin kv3302 and kv3303 wrappers around shared
// helpers. Setting a LED state stores ledState and runs a drive pass at once, which picks the
// wiring from EEPROM words. The switch poll only sets radioOff and the radio power; the LED goes
// dark on the next drive pass. ledOn holds the last light chosen, for whichever method runs.
constexpr ULONG kRegGpio = 0x85C0;      // bit 0 radio switch input, bit 8 output enable of pin 0
constexpr ULONG kGpioPin0Input = 0x100;
constexpr ULONG kRegLedA = 0x644;
constexpr ULONG kLedALit = 0x300, kLedADark = 0;
constexpr ULONG kPortLedB = 0x44C4;
constexpr UCHAR kLedBLit = 0x05, kLedBDark = 0x04;
constexpr ULONG kLedCLit = 0x100, kLedCDark = 0x101;
constexpr UCHAR kRfOn = 1, kRfOff = 2;

// Adapters whose LED is not on register 0x644, by the USB vendor and product words of their
// EEPROM. The numbers are our own, listed beside the chips' USB identifiers.
constexpr USHORT kLedVendorB = 0x3E10;
constexpr USHORT kLedProductB = 0x2010;
constexpr USHORT kLedVendorC = 0x3E41;
constexpr USHORT kLedProductC0 = 0x0210, kLedProductC1 = 0x0211;  // the range of two values

enum LedMethod { kMethodA, kMethodB, kMethodC };

LedMethod MethodOf(kh_regchip* rc) {
  const USHORT vendor = kh_ee16(rc, KH_EE_USB_VENDOR);
  const USHORT product = kh_ee16(rc, KH_EE_USB_PRODUCT);
  if (vendor == kLedVendorB && product == kLedProductB) return kMethodB;
  // The product alone does not settle it: bits 4 and 5 of the flags word must read 1. Flags 0x0010
  // give method C, while 0x0030 reads 3 and gives method A.
  if (vendor == kLedVendorC && product >= kLedProductC0 && product <= kLedProductC1)
    return ((kh_ee16(rc, KH_EE_RFFLAGS) >> 4) & 3) == 1 ? kMethodC : kMethodA;
  return kMethodA;
}

void LedA(kyr_hal* ah) {
  kh_regchip* rc = kh_rc(ah);
  ULONG mode = rc->ledState == 0 ? 0 : rc->ledState <= 5 ? 1 : rc->ledState == 6 ? 2 : 0;
  if (rc->radioOff) mode = 0;
  rc->ledPassCount++;
  switch (mode) {
    case 1:
      rc->ledBlinkCount++;
      // A dark LED lights on the next pass and goes dark on the tenth pass after that, so a cycle
      // is eleven passes.
      if (!rc->ledOn && rc->ledBlinkCount >= 1) {
        kh_reg_write(ah, kRegLedA, kLedALit);
        rc->ledOn = 1;
        rc->ledBlinkCount = 0;
      } else if (rc->ledOn && rc->ledBlinkCount >= 10) {
        kh_reg_write(ah, kRegLedA, kLedADark);
        rc->ledOn = 0;
        rc->ledBlinkCount = 0;
      }
      break;
    case 2:
      // Odd passes darken the LED only if txActivity was set, and even passes light it again, so
      // it flickers with traffic and stays lit without it.
      if (rc->ledPassCount % 2 == 0) {
        if (!rc->ledOn) {
          kh_reg_write(ah, kRegLedA, kLedALit);
          rc->ledOn = 1;
        }
      } else if (rc->txActivity != 0) {
        kh_reg_write(ah, kRegLedA, kLedADark);
        rc->ledOn = 0;
        rc->txActivity = 0;
      }
      break;
    default:
      kh_reg_write(ah, kRegLedA, kLedADark);
      rc->ledOn = 0;
      break;
  }
}

// Methods B and C: a steady light, written only when it changes.
void LedSteady(kyr_hal* ah, LedMethod method) {
  kh_regchip* rc = kh_rc(ah);
  const UCHAR lit = rc->ledState >= 1 && rc->ledState <= 6 && !rc->radioOff ? 1 : 0;
  if (lit == rc->ledOn) return;
  rc->ledOn = lit;
  if (method == kMethodB)
    NdisRawWritePortUchar(kPortLedB, lit ? kLedBLit : kLedBDark);
  else
    kh_reg_write(ah, kRegGpio, lit ? kLedCLit : kLedCDark);
}

// Both chips come through here, so the kv3303 methods serve the KV3302 too.
void LedDrive(kyr_hal* ah) {
  switch (MethodOf(kh_rc(ah))) {
    case kMethodB:
      kv3303LedMethodB(ah);
      break;
    case kMethodC:
      kv3303LedMethodC(ah);
      break;
    default:
      kv3303LedMethodA(ah);
      break;
  }
}

HAL_BOOL GpioCfgOutput(kyr_hal* ah, ULONG pin) {
  if (pin == 0) {
    // At PASSIVE_LEVEL the sequence lock spans the read and the write, so no other sequence can
    // change the register in between; the register calls nest inside it.
    kh_seq_begin(ah);
    ULONG v = 0;
    kh_reg_read(ah, kRegGpio, &v);
    kh_reg_write(ah, kRegGpio, v & ~kGpioPin0Input);
    kh_seq_end(ah);
  }
  return TRUE;
}

ULONG GpioGet(kyr_hal* ah, ULONG pin) {
  // The answer is the stored radioOff, so 1 means switched off and the pin is not read. All ones
  // means there is no answer for this pin.
  if (pin == 0 && kyr_hal_tunables.radioSwitch) return kh_rc(ah)->radioOff;
  return 0xFFFFFFFFu;
}

UCHAR ReadSwitch(kyr_hal* ah, ULONG pin) {
  if (pin != 0) return 0;
  ULONG v = 0;
  kh_reg_read(ah, kRegGpio, &v);
  return static_cast<UCHAR>(v & 1);
}

UCHAR PollRadioSwitch(kyr_hal* ah) {
  kh_regchip* rc = kh_rc(ah);
  if (!kyr_hal_tunables.radioSwitch || rc->inReset) return 0;
  const UCHAR input = ReadSwitch(ah, 0);
  // Only a change counts. Going from 1 to 0 sets radioOff and calls SetRfPower with kRfOff; the
  // next poll that reads 0 stops here. A change returns 1 even when radioOff already agreed, but
  // then the power call is skipped.
  if (input == rc->switchInput) return 0;
  rc->switchInput = input;
  if (input) {
    if (rc->radioOff) {
      rc->radioOff = 0;
      if (rc->rfOps.SetRfPower != nullptr) rc->rfOps.SetRfPower(ah, kRfOn);
    }
  } else if (!rc->radioOff) {
    rc->radioOff = 1;
    if (rc->rfOps.SetRfPower != nullptr) rc->rfOps.SetRfPower(ah, kRfOff);
  }
  return 1;
}

}  // namespace

HAL_BOOL kv3302GpioCfgOutput(kyr_hal* ah, ULONG pin) { return GpioCfgOutput(ah, pin); }
HAL_BOOL kv3303GpioCfgOutput(kyr_hal* ah, ULONG pin) { return GpioCfgOutput(ah, pin); }
ULONG kv3302GpioGet(kyr_hal* ah, ULONG pin) { return GpioGet(ah, pin); }
ULONG kv3303GpioGet(kyr_hal* ah, ULONG pin) { return GpioGet(ah, pin); }
UCHAR kv3302ReadSwitch(kyr_hal* ah, ULONG pin) { return ReadSwitch(ah, pin); }
UCHAR kv3303ReadSwitch(kyr_hal* ah, ULONG pin) { return ReadSwitch(ah, pin); }
void kv3303LedMethodA(kyr_hal* ah) { LedA(ah); }
void kv3303LedMethodB(kyr_hal* ah) { LedSteady(ah, kMethodB); }
void kv3303LedMethodC(kyr_hal* ah) { LedSteady(ah, kMethodC); }
void kv3302LedDrive(kyr_hal* ah) { LedDrive(ah); }
void kv3303LedDrive(kyr_hal* ah) { LedDrive(ah); }

void kv3302SetLedState(kyr_hal* ah, ULONG state) {
  kh_rc(ah)->ledState = state;
  kv3302LedDrive(ah);
}
void kv3303SetLedState(kyr_hal* ah, ULONG state) {
  kh_rc(ah)->ledState = state;
  kv3303LedDrive(ah);
}

UCHAR kv3302PollRadioSwitch(kyr_hal* ah) {
  // With FALSE the reference is granted even when detached, so the result needs no check and the
  // drop below has its match.
  kh_ref_take(ah, FALSE);
  const UCHAR changed = PollRadioSwitch(ah);
  kh_ref_drop(ah);
  return changed;
}
UCHAR kv3303PollRadioSwitch(kyr_hal* ah) { return PollRadioSwitch(ah); }
