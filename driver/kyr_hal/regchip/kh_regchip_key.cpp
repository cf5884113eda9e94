// Register-chip key cache: the driver's key-cache indices mapped onto the chip's small key RAM
// (one pairwise key, one group key, four default WEP keys), written through five registers.
#include <cstring>

#include "kyr_hal/regchip/kh_regchip.h"
#include "usb/kyrusb.h"

namespace {

constexpr ULONG kRegKeyCtl = 0x700;     // 0x102 opens a key RAM sequence, 2 closes it
constexpr ULONG kRegKeyEnable = 0x704;
constexpr ULONG kRegKeyWord2 = 0x708;
constexpr ULONG kRegKeyAddr = 0x70C;    // address | 0x80000000 stores the data word there
constexpr ULONG kRegKeyData = 0x710;
constexpr ULONG kKeyOpen = 0x102, kKeyClose = 2;
constexpr ULONG kStrobe = 0x80000000u;

constexpr ULONG kAddrPairCode = 0x3C, kAddrGroupCode = 0x3D, kAddrDefCode = 0x41;
constexpr ULONG kAddrPairMac = 0, kAddrGroupMac = 12;
constexpr ULONG kAddrPairKey = 0x42, kAddrGroupKey = 0x82, kAddrDefKey = 0x182;

constexpr ULONG kEnablePair = 0x001, kEnableGroup = 0x100;

constexpr UCHAR kWep = 0, kCcm = 2, kTkip = 4, kNone = 5;
constexpr UCHAR kEmpty = 0xFF;
// Longest wait for the frames handed over before the front end goes off for a key write: the
// bus's transfers and the chip's FIFO at the lowest rate.
constexpr ULONG kDrainMs = 100;

void KeyWrite(kyr_hal* ah, ULONG address, ULONG data) {
  kh_reg_queue(ah, kRegKeyData, data);
  kh_reg_queue(ah, kRegKeyAddr, address | kStrobe);
}

void WriteEnables(kyr_hal* ah) {
  kh_regchip* rc = kh_rc(ah);
  kh_reg_queue(ah, kRegKeyEnable, rc->keyEnable);
  kh_reg_queue(ah, kRegKeyWord2, rc->keyWord2);
}

HAL_BOOL ResetEntry(kyr_hal* ah, USHORT index) {
  kh_regchip* rc = kh_rc(ah);
  if (index < KH_KEYCACHE_SIZE) rc->keyType[index] = kEmpty;
  bool applied = false;
  kh_seq_begin(ah);
  if (index == rc->pairIndex) {
    if (rc->pairType == kWep || rc->pairType == kCcm || rc->pairType == kTkip) {
      rc->keyEnable &= ~kEnablePair;
      WriteEnables(ah);
    }
    rc->pairType = kNone;
    rc->pairIndex = kEmpty;
    applied = true;
  } else if (index == rc->groupIndex) {
    if (rc->groupType == kCcm || rc->groupType == kTkip) {
      rc->keyEnable &= ~kEnableGroup;
      WriteEnables(ah);
    }
    rc->groupType = kNone;
    rc->groupIndex = kEmpty;
    applied = true;
  } else if (index < 4 && rc->defKeyIndex[index] == index) {
    rc->defKeyIndex[index] = kEmpty;
    if (rc->groupType != kWep) {
      rc->groupType = kNone;
    } else {
      kh_reg_queue(ah, kRegKeyCtl, kKeyOpen);
      for (ULONG i = 0; i < 4; i++) KeyWrite(ah, kAddrDefKey + 8 * index + i, 0);
      bool all_empty = true;
      for (int i = 0; i < 4; i++) all_empty = all_empty && rc->defKeyIndex[i] == kEmpty;
      if (all_empty) {
        KeyWrite(ah, kAddrDefCode, 0);
        rc->groupType = kNone;
        if (rc->pairIndex == kEmpty && rc->pairType == kWep) rc->pairType = kNone;
      }
      kh_reg_queue(ah, kRegKeyCtl, kKeyClose);
    }
    applied = true;
  }
  if (applied) kh_reg_flush(ah);
  kh_seq_end(ah);
  return TRUE;
}

HAL_BOOL SetEntry(kyr_hal* ah, USHORT index, const kyr_hal_keyval* key, const UCHAR* mac) {
  kh_regchip* rc = kh_rc(ah);
  ResetEntry(ah, index);
  // The chip keeps types for its 40 indices only; a key beyond them is refused.
  if (index >= KH_KEYCACHE_SIZE || key == nullptr) return FALSE;
  const UCHAR type = key->kv_type;
  const ULONG len = key->kv_len;
  ULONG code, words;
  switch (type) {
    case kWep:
      // Five bytes (40-bit) or up to 13 (104-bit, zero-padded); the key RAM holds no longer WEP key.
      if (len < 5 || len > 13) return FALSE;
      code = len == 5 ? 1 : 5;
      words = len == 5 ? 2 : 4;
      break;
    case kCcm:
      code = 4;
      words = 4;
      break;
    case kTkip:
      code = 2;
      words = 4;
      break;
    default:
      return FALSE;
  }
  if (mac == nullptr && type == kWep && index >= 4) return FALSE;

  rc->keyType[index] = type;
  enum { kDefault, kPair, kGroup } place;
  if (mac != nullptr) {
    rc->pairType = type;
    rc->pairIndex = static_cast<UCHAR>(index);
    place = kPair;
  } else {
    rc->groupType = type;
    if (rc->pairType == kNone && type == kWep) rc->pairType = kWep;
    if (type == kWep) {
      rc->defKeyIndex[index] = static_cast<UCHAR>(index);
      place = kDefault;
    } else {
      rc->groupIndex = static_cast<UCHAR>(index);
      place = kGroup;
    }
  }

  // Key bytes as little-endian words (zero beyond the key's length).
  UCHAR bytes[16] = {};
  std::memcpy(bytes, key->kv_val, len < sizeof bytes ? len : sizeof bytes);
  ULONG kw[4];
  for (int i = 0; i < 4; i++)
    kw[i] = static_cast<ULONG>(bytes[4 * i]) | static_cast<ULONG>(bytes[4 * i + 1]) << 8 |
            static_cast<ULONG>(bytes[4 * i + 2]) << 16 | static_cast<ULONG>(bytes[4 * i + 3]) << 24;

  // A key whose register writes did not all reach the chip is not reported as set.
  kh_op op;
  kh_op_begin(ah, &op);
  if (place == kPair) rc->keyEnable |= kEnablePair;
  if (place == kGroup) rc->keyEnable |= kEnableGroup;
  WriteEnables(ah);
  kh_reg_queue(ah, kRegKeyCtl, kKeyOpen);
  ULONG key_base;
  switch (place) {
    case kDefault:
      KeyWrite(ah, kAddrDefCode, code);
      key_base = kAddrDefKey + 8 * index;
      break;
    case kPair:
      KeyWrite(ah, kAddrPairCode, code);
      for (ULONG i = 0; i < 6; i++) KeyWrite(ah, kAddrPairMac + i, mac[i]);
      key_base = kAddrPairKey;
      break;
    default:
      KeyWrite(ah, kAddrGroupCode, code);
      for (ULONG i = 0; i < 6; i++) KeyWrite(ah, kAddrGroupMac + i, 0xFF);
      key_base = kAddrGroupKey;
      break;
  }
  for (ULONG i = 0; i < words; i++) KeyWrite(ah, key_base + i, kw[i]);
  kh_reg_queue(ah, kRegKeyCtl, kKeyClose);
  kh_reg_flush(ah);
  return kh_op_end(ah, &op);
}

// Frames already handed over (on the bus, in the chip's FIFO) are lost when the front end goes
// off: a bounded wait lets them leave first (an EAPOL reply handed over just before its key is
// installed is one). At DISPATCH_LEVEL nothing waits.
void DrainTransmit(kyr_hal* ah) {
  kh_regchip* rc = kh_rc(ah);
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) return;
  for (ULONG ms = 0; ms < kDrainMs && (kyrusb_tx_in_flight(ah->ah_sc) > 0 || rc->txOnChip > 0); ms++) NdisMSleep(1000);
  // A transfer the chip dropped brings no notice: the count starts over.
  InterlockedExchange(&rc->txOnChip, 0);
}

}  // namespace

HAL_BOOL kv3302ResetKeyCacheEntry(kyr_hal* ah, USHORT index) { return ResetEntry(ah, index); }
HAL_BOOL kv3303ResetKeyCacheEntry(kyr_hal* ah, USHORT index) { return ResetEntry(ah, index); }

HAL_BOOL kv3302SetKeyCacheEntry(kyr_hal* ah, USHORT index, const kyr_hal_keyval* key, const UCHAR* mac, ULONG) {
  // The radio front end is off while the key RAM is written; the power timer turns it on again,
  // also after a refused key.
  kh_regchip* rc = kh_rc(ah);
  const bool radio_was_on = (rc->powerState & KH_PS_RF_OFF) == 0;
  if (radio_was_on) {
    // A frame handed to the chip meanwhile would go out with the front end off and be lost; the
    // ones handed over before leave first.
    rc->keyWriteRfOff = 1;
    DrainTransmit(ah);
    kv3302SetPowerState(ah, static_cast<UCHAR>(rc->powerState | KH_PS_RF_OFF));
  }
  const HAL_BOOL ok = SetEntry(ah, index, key, mac);
  if (radio_was_on) kv3302ArmPowerTimer(ah);
  return ok;
}

HAL_BOOL kv3303SetKeyCacheEntry(kyr_hal* ah, USHORT index, const kyr_hal_keyval* key, const UCHAR* mac, ULONG) {
  return SetEntry(ah, index, key, mac);
}
