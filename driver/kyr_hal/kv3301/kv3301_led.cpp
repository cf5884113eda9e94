// KV3301 GPIO and LEDs: no radio switch; the LEDs are firmware commands chosen by product.
#include "kyr_hal/kv3301/kv3301.h"
#include "kyr_hal/kyr_hal_params.h"

namespace {

// Products with two discrete LEDs (EEPROM word 1, EEPROM word 64 + 1). The numbers are our own
// placeholders beside the chip identifiers; any other product of these vendors has no LED.
struct LedProduct {
  USHORT vendor;
  USHORT product;
};
constexpr LedProduct kDiscreteLeds[] = {
    {0x3E10, 0x1001}, {0x3E10, 0x1002}, {0x3E10, 0x1003}, {0x3E10, 0x1004},
    {0x3E52, 0x7010}, {0x3E52, 0x7011}, {0x3E52, 0x7012}, {0x3E52, 0x7013},
    {0x3E41, 0x0300},
};

constexpr ULONG kLedPower = 0;
constexpr ULONG kLedLink = 1;
constexpr ULONG kStateAssoc = 5;
constexpr ULONG kStateRun = 6;

bool Linked(ULONG state) { return state == kStateAssoc || state == kStateRun; }

void LinkStep(kyr_hal* ah, ULONG state) {
  if (state == kStateRun) {
    kv3301CmdSetLedState(ah, 1);
    kv3301CmdBlinkLed(ah, 1, 1, 2, 0);
  } else {
    kv3301CmdSetLed(ah, kLedLink, 0);
  }
}

}  // namespace

ULONG kv3301LedMethod(USHORT vendor, USHORT product) {
  bool listed_vendor = false;
  for (const LedProduct& p : kDiscreteLeds) {
    if (p.vendor != vendor) continue;
    listed_vendor = true;
    if (p.product == product) return KV3301_LED_DISCRETE;
  }
  return listed_vendor ? KV3301_LED_NONE : KV3301_LED_FIRMWARE;
}

HAL_BOOL kv3301GpioCfgOutput(kyr_hal*, ULONG) { return TRUE; }

ULONG kv3301GpioGet(kyr_hal* ah, ULONG pin) {
  if (pin == 0 && kyr_hal_tunables.radioSwitch) return KV3301(ah)->switch_byte;
  return 0xFFFFFFFFu;
}

void kv3301SetLedState(kyr_hal* ah, ULONG state) {
  kv3301_hal* h = KV3301(ah);
  h->led_state = state;
  switch (kv3301LedMethod(h->product_vendor, h->product_id)) {
    case KV3301_LED_DISCRETE:
      kv3301CmdSetLed(ah, kLedPower, state != 0 ? 1 : 0);
      LinkStep(ah, state);
      break;
    case KV3301_LED_NONE:
      break;
    default:
      kv3301CmdSetLedState(ah, Linked(state) ? 1 : 0);
      break;
  }
}

void kv3301LedRefresh(kyr_hal* ah) {
  kv3301_hal* h = KV3301(ah);
  switch (kv3301LedMethod(h->product_vendor, h->product_id)) {
    case KV3301_LED_DISCRETE:
      LinkStep(ah, h->led_state);
      break;
    case KV3301_LED_NONE:
      break;
    default:
      kv3301CmdSetLedState(ah, Linked(h->led_state) ? 1 : 0);
      break;
  }
}
