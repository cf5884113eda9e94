// Shared bodies of the fixed-value slots and the common slot bodies of the device object.
#include "kyr_hal/kyr_hal.h"

// Supplies slot bodies that touch no hardware: constant answers, no-ops and a few small helpers. A
// slot is a typed function pointer, so each combination of parameters and return type needs its
// own stub, while slots with the same signature and answer can share one. The constant stubs
// ignore their arguments and store nothing through pointer arguments; the helpers read the
// object's private record or fill the caller's buffers.
void kyr_hal_stub_void(kyr_hal*) {}
void kyr_hal_stub_void_1u32(kyr_hal*, ULONG) {}
void kyr_hal_stub_void_u32u32(kyr_hal*, ULONG, ULONG) {}
void kyr_hal_stub_void_ptr(kyr_hal*, PVOID) {}
void kyr_hal_stub_void_uchar(kyr_hal*, UCHAR) {}
void kyr_hal_stub_void_uchar_u32(kyr_hal*, UCHAR, ULONG) {}
void kyr_hal_stub_void_desc(kyr_hal*, kyr_desc*) {}
void kyr_hal_stub_void_desc_u32(kyr_hal*, kyr_desc*, ULONG) {}
void kyr_hal_stub_void_stats_chan(kyr_hal*, kyr_hal_mib_stats*, kyr_hal_channel*) {}
void kyr_hal_stub_void_wow(kyr_hal*, const UCHAR*, const UCHAR*, ULONG) {}
ULONG kyr_hal_stub_ret0(kyr_hal*) { return 0; }
ULONG kyr_hal_stub_ret1(kyr_hal*) { return 1; }
ULONG kyr_hal_stub_ret9(kyr_hal*) { return 9; }
ULONG kyr_hal_stub_ret0_u32(kyr_hal*, ULONG) { return 0; }
ULONG kyr_hal_stub_ret1_u32(kyr_hal*, ULONG) { return 1; }
ULONG kyr_hal_stub_ret0_ptr(kyr_hal*, PVOID) { return 0; }
ULONG kyr_hal_stub_ret1_ptr(kyr_hal*, PVOID) { return 1; }
ULONG kyr_hal_stub_ret0_ptr3(kyr_hal*, PVOID, PVOID, PVOID) { return 0; }
ULONG kyr_hal_stub_ret1_u32u32(kyr_hal*, ULONG, ULONG) { return 1; }
ULONG kyr_hal_stub_ret1_u32ptru32(kyr_hal*, ULONG, PVOID, ULONG) { return 1; }
ULONG kyr_hal_stub_ret0_u16u32(kyr_hal*, USHORT, ULONG) { return 0; }
ULONG kyr_hal_stub_ret0_u16(kyr_hal*, USHORT) { return 0; }
ULONG kyr_hal_stub_ret1_u16_mac(kyr_hal*, USHORT, const UCHAR*) { return 1; }
ULONG kyr_hal_stub_ret1_u32_u16(kyr_hal*, ULONG, USHORT) { return 1; }
ULONG kyr_hal_stub_ret0_u16_status(kyr_hal*, USHORT, HAL_STATUS*) { return 0; }
// Returns 1 without storing to the UCHAR pointer, so a caller that reads that byte must set it
// beforehand.
ULONG kyr_hal_stub_ret1_chan_done(kyr_hal*, kyr_hal_channel*, UCHAR*) { return 1; }
ULONG kyr_hal_stub_ret0_chans(kyr_hal*, kyr_hal_channel*, ULONG) { return 0; }
ULONG kyr_hal_stub_ret1_desc_u32u32(kyr_hal*, kyr_desc*, ULONG, ULONG) { return 1; }
ULONG kyr_hal_stub_ret0_quiet(kyr_hal*, USHORT, USHORT, USHORT, ULONG) { return 0; }
USHORT kyr_hal_stub_ret0_rate_ctl(kyr_hal*) { return 0; }
ULONGLONG kyr_hal_stub_ret0_u64(kyr_hal*) { return 0; }

// Constant bodies the upper layers call.
ULONG kyr_hal_stub_zero(PVOID) { return 0; }
// The first parameter is PVOID, so this cannot stand in for kyr_hal_stub_void_1u32, whose function
// type differs.
void kyr_hal_stub_void_u32(PVOID, ULONG) {}
USHORT kyr_hal_stub_zero16(kyr_hal*) { return 0; }

ULONG kyr_hal_get_current_channel(kyr_hal* ah, kyr_hal_channel* out) {
  kyr_hal_channel_int* c = KYR_HAL_PRIV(ah)->ah_curchan;
  if (c != nullptr && out != nullptr) {
    // The flag is set in the object's own record before the copy, so the caller receives it and it
    // also stays set on the current channel.
    c->privFlags |= KYR_CHAN_PRIV_DFS2;
    out->channel = c->channel;
    out->channelFlags = c->channelFlags;
    out->privFlags = c->privFlags;
    out->maxRegTxPower = c->maxRegTxPower;
  }
  // The answer is 0 whether or not out was filled; with no current channel, out keeps its old
  // contents.
  return 0;
}

// out8 must be non-null and have room for 8 bytes.
UCHAR* kyr_hal_get_desc_info(kyr_hal* ah, UCHAR* out8) {
  (void)ah;
  static constexpr UCHAR kInfo[8] = {2, 8, 10, 10, 3, 1, 4, 9};
  for (int i = 0; i < 8; i++) out8[i] = kInfo[i];
  return out8;
}

USHORT kyr_hal_get_keycache_size(kyr_hal* ah) { return KYR_HAL_PRIV(ah)->ah_caps.keyCacheSize; }

// Every entry gets the same pair of limits, replacing its earlier ones; count 0 touches nothing
// and still answers 1.
HAL_BOOL kyr_hal_get_chip_power_limits(kyr_hal* ah, kyr_hal_channel* chans, ULONG count) {
  (void)ah;
  for (ULONG i = 0; i < count; i++) {
    chans[i].maxTxPower = 88;
    chans[i].minTxPower = -14;
  }
  return 1;
}
