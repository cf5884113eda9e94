// KV3301 key cache: each key goes to the firmware as one 368-byte entry.
#include <cstring>

#include "kyr_hal/kv3301/kv3301.h"

namespace {

// HAL key types.
enum : UCHAR { kKeyWep = 0, kKeyAesOcb = 1, kKeyAesCcm = 2, kKeyCkip = 3, kKeyTkip = 4, kKeyClear = 5 };
// Firmware key types.
enum : USHORT { kFwWep = 0, kFwAesOcb = 2, kFwAesCcm = 3, kFwTkip = 0x10, kFwCkip = 0x20, kFwClear = 7 };

// Entry offsets.
constexpr ULONG kOffMac = 0, kOffBits = 18, kOffType = 20, kOffKey = 28, kOffBits2 = 60, kOffKey2 = 62,
                kOffTxMic = 78, kOffMic = 86;
constexpr USHORT kNoOwner = 0xFFFF;

void PutBe16(UCHAR* p, USHORT v) {
  p[0] = (UCHAR)(v >> 8);
  p[1] = (UCHAR)v;
}

}  // namespace

HAL_BOOL kv3301ResetKeyCacheEntry(kyr_hal* ah, USHORT index) {
  kv3301_hal* h = KV3301(ah);
  // Pairwise keys all live at the firmware's index 4, whatever the driver's index: the entry is
  // removed there when its own key goes, and left alone when an older key at index 4 goes after a
  // newer pairwise key took the place.
  if (index == h->pairwise_owner) {
    h->pairwise_owner = kNoOwner;
    kv3301CmdResetKey(ah, KV3301_KEY_PAIRWISE_INDEX);
  } else if (index == KV3301_KEY_PAIRWISE_INDEX && h->pairwise_owner != kNoOwner) {
    // the firmware's index 4 holds another key now
  } else {
    kv3301CmdResetKey(ah, index);
  }
  return TRUE;
}

HAL_BOOL kv3301SetKeyCacheEntry(kyr_hal* ah, USHORT index, const kyr_hal_keyval* key, const UCHAR* mac, ULONG xor_flag) {
  kv3301_hal* h = KV3301(ah);
  UCHAR entry[KV3301_KEY_ENTRY_LEN] = {};
  USHORT fw_index = index;
  if (mac != nullptr) {
    std::memcpy(entry + kOffMac, mac, 6);
    fw_index = KV3301_KEY_PAIRWISE_INDEX;
  } else if (key->kv_type == kKeyTkip && index >= KV3301_KEY_PAIRWISE_INDEX && !h->held_mic_valid) {
    // The transmit half of a split TKIP pair: held for the receive entry with the address.
    std::memcpy(h->held_mic, key->kv_mic, 8);
    h->held_mic_valid = 1;
    h->held_index = KV3301_KEY_PAIRWISE_INDEX;
    return TRUE;
  }
  const ULONG len = key->kv_len < sizeof key->kv_val ? key->kv_len : sizeof key->kv_val;
  bool wep_copy = false;
  switch (key->kv_type) {
    case kKeyWep:
      if (key->kv_len < 5) return FALSE;
      PutBe16(entry + kOffType, kFwWep);
      PutBe16(entry + kOffBits, (USHORT)(len * 8));
      std::memcpy(entry + kOffKey, key->kv_val, len);
      wep_copy = true;
      break;
    case kKeyAesOcb:
    case kKeyAesCcm:
      PutBe16(entry + kOffType, key->kv_type == kKeyAesOcb ? kFwAesOcb : kFwAesCcm);
      PutBe16(entry + kOffBits, (USHORT)(len * 8));
      std::memcpy(entry + kOffKey, key->kv_val, len);
      PutBe16(entry + kOffBits2, (USHORT)(len * 8));
      std::memcpy(entry + kOffKey2, key->kv_val, len);
      break;
    case kKeyCkip:
      PutBe16(entry + kOffType, kFwCkip);
      PutBe16(entry + kOffBits, (USHORT)(len * 8));
      std::memcpy(entry + kOffKey, key->kv_val, len);
      break;
    case kKeyTkip:
      PutBe16(entry + kOffType, kFwTkip);
      PutBe16(entry + kOffBits, (USHORT)(len * 8));
      std::memcpy(entry + kOffKey, key->kv_val, len);
      std::memcpy(entry + kOffMic, key->kv_mic, 8);
      if (h->held_mic_valid) {
        std::memcpy(entry + kOffTxMic, h->held_mic, 8);
        fw_index = h->held_index;
        h->held_mic_valid = 0;
      }
      break;
    case kKeyClear:
      PutBe16(entry + kOffType, kFwClear);
      break;
    default:
      return FALSE;
  }
  // A key whose command did not reach the firmware is not in place: the caller learns it.
  if (wep_copy) {
    if (!kv3301CmdSetKey(ah, KV3301_KEY_PAIRWISE_INDEX, xor_flag, entry)) return FALSE;
    if (mac == nullptr) h->pairwise_owner = kNoOwner;
  }
  if (!kv3301CmdSetKey(ah, fw_index, xor_flag, entry)) return FALSE;
  if (mac != nullptr)
    h->pairwise_owner = index;
  else if (fw_index == KV3301_KEY_PAIRWISE_INDEX)
    h->pairwise_owner = kNoOwner;
  return TRUE;
}
