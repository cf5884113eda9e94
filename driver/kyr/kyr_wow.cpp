// Wake on wireless: the stored wake-up patterns and events, programming the device before a
// wake-enabled suspend and recording the wake reason on resume.
#include <platform/ndis.h>

#include <cstring>

#include "kyr/kyr_core.h"
#include "kyr/kyr_softc.h"
#include "net80211/ieee80211_wow.h"

namespace {

// Config-space offset of the power management control/status register that kyr_wow_enable and
// kyr_wow_wakeup both write.
constexpr ULONG kPmControlOffset = 0x44;
// Bits 0-1 set to 3 select D3hot and bit 8 enables PME, so one write both puts the device to sleep
// and lets it signal a wake.
constexpr USHORT kPmD3WithPme = 0x0103;
// The PME status bit is cleared by writing 1 to it. The other bits of this value are zero, so the
// same write selects D0 and turns PME generation off.
constexpr USHORT kPmStatusClear = 0x8000;

// in_use is tested first because a cleared entry has both lengths zero and would otherwise match a
// request with two zero lengths.
bool Matches(const kyr_wow_pattern& e, const UCHAR* pattern, ULONG pattern_len, const UCHAR* mask, ULONG mask_len) {
  // A stored pattern matches only with the same lengths: a prefix of it is another pattern.
  return e.in_use && e.pattern_len == pattern_len && e.mask_len == mask_len &&
         std::memcmp(e.pattern, pattern, pattern_len) == 0 && std::memcmp(e.mask, mask, mask_len) == 0;
}

// Add and remove both check this before touching an entry, since the copies and compares run over
// the fixed arrays of kyr_wow_pattern. A length equal to KYR_WOW_PATTERN_LEN still fits.
bool LengthsFit(ULONG pattern_len, ULONG mask_len) {
  if (mask_len > KYR_WOW_PATTERN_LEN || pattern_len > KYR_WOW_PATTERN_LEN) {
    kyr_debug_print("Error : Masklen = %d Patterlen = %d : Greater than the supported length =  %d \n", mask_len,
                    pattern_len, KYR_WOW_PATTERN_LEN);
    return false;
  }
  return true;
}

// A fixed pattern: a management frame of the given type from the programmed BSSID.
void ProgramFixed(kyr_softc* sc, UCHAR type, ULONG number) {
  UCHAR pattern[KYR_WOW_PATTERN_LEN] = {};
  UCHAR ignore[KYR_WOW_PATTERN_LEN] = {};
  pattern[0] = type;
  // Bytes 10-15 and 16-21 are address 2 and address 3 of a management frame; both hold the BSSID
  // when the access point is the sender.
  std::memcpy(&pattern[10], sc->curbssid, 6);
  std::memcpy(&pattern[16], sc->curbssid, 6);
  // Compared: frame byte 0 and bytes 10-21 (frame byte p is bit p + 4 of the mask).
  ignore[0] = 0xEF;
  // A clear bit means compare. With the offset of 4, 0xEF clears bit 4 (byte 0), 0x3F clears bits
  // 14 and 15 (bytes 10 and 11), 0x00 covers bytes 12-19 and 0xFC clears bits 24 and 25 (bytes 20
  // and 21).
  ignore[1] = 0x3F;
  ignore[2] = 0x00;
  ignore[3] = 0xFC;
  for (int i = 4; i < 32; i++) ignore[i] = 0xFF;
  sc->hal->ops.SetWowPattern(sc->hal, pattern, ignore, number);
}

// Returns the number of bytes written, not a status: callers take anything below the two bytes of
// the register as a failure.
ULONG WritePmControl(kyr_softc* sc, USHORT value) {
  return NdisMSetBusData(sc->osdev->adapter, PCI_WHICHSPACE_CONFIG, kPmControlOffset, &value, sizeof(value));
}

}  // namespace

// Bit 0 makes kyr_wow_enable program the patterns, and the whole mask goes to the chip. Needs
// sc->wow to be allocated.
void kyr_wow_set_events(kyr_softc* sc, ULONG events) { sc->wow->events = events; }

ULONG kyr_wow_get_events(kyr_softc* sc) { return sc->wow->events; }

// The low 12 bits of the chip's status from the last kyr_wow_wakeup that got past its config-space
// write; a failed one leaves the older value in place.
ULONG kyr_wow_get_wake_reason(kyr_softc* sc) { return sc->wow->wake_status; }

// Returns 0 when the pattern is stored or was stored before, and (ULONG)-1 when a length is too
// large or the table is full. Nothing reaches the chip here: kyr_wow_program_patterns does that at
// suspend.
ULONG kyr_wow_add_pattern(kyr_softc* sc, const UCHAR* pattern, ULONG pattern_len, const UCHAR* mask, ULONG mask_len,
                          ULONG flag) {
  kyr_debug_print("masklen = %d, patternlen = %d\n", mask_len, pattern_len);
  if (!LengthsFit(pattern_len, mask_len)) return (ULONG)-1;
  kyr_wow* w = sc->wow;
  for (const kyr_wow_pattern& e : w->patterns) {
    // The whole table is searched for a duplicate before a free entry is taken, because removals
    // leave gaps and the twin may sit behind one. A duplicate keeps the flag it was first stored
    // with.
    if (Matches(e, pattern, pattern_len, mask, mask_len)) {
      kyr_debug_print("Pattern added already \n");
      return 0;
    }
  }
  for (ULONG i = 0; i < KYR_WOW_MAX_PATTERNS; i++) {
    kyr_wow_pattern& e = w->patterns[i];
    if (e.in_use) continue;
    kyr_debug_print("Pattern added to entry %d \n", i);
    std::memset(e.pattern, 0, sizeof(e.pattern));
    // The tail beyond mask_len has to be zero, as the conversion at suspend gets no mask length
    // and reads zero bits as bytes to skip.
    std::memset(e.mask, 0, sizeof(e.mask));
    e.mask_len = mask_len;
    std::memcpy(e.mask, mask, mask_len);
    e.pattern_len = pattern_len;
    std::memcpy(e.pattern, pattern, pattern_len);
    e.in_use = 1;
    e.convert = flag;
    return 0;
  }
  kyr_debug_print("Error : All the %d pattern are in use. Cannot add a new pattern \n", KYR_WOW_MAX_PATTERNS);
  return (ULONG)-1;
}

ULONG kyr_wow_remove_pattern(kyr_softc* sc, const UCHAR* pattern, ULONG pattern_len, const UCHAR* mask,
                             ULONG mask_len) {
  kyr_debug_print("Remove wake up pattern \n");
  kyr_debug_print("masklen = %d patternlen = %d\n", mask_len, pattern_len);
  kyr_debug_print("mask = %p pat = %p \n", mask, pattern);
  if (!LengthsFit(pattern_len, mask_len)) return (ULONG)-1;
  for (ULONG i = 0; i < KYR_WOW_MAX_PATTERNS; i++) {
    kyr_wow_pattern& e = sc->wow->patterns[i];
    if (!Matches(e, pattern, pattern_len, mask, mask_len)) continue;
    // Clearing the entry also clears in_use, which frees it for the next add. Later entries stay
    // where they are.
    std::memset(&e, 0, sizeof(e));
    kyr_debug_print("Pattern Removed from entry %d \n", i);
    return 0;
  }
  kyr_debug_print("Error : Pattern not found \n");
  return (ULONG)-1;
}

void kyr_wow_program_patterns(kyr_softc* sc) {
  // The two fixed patterns take numbers 0 and 1, so a disconnect by the access point is matched
  // even with no stored pattern.
  ProgramFixed(sc, 0xA0, 0);  // disassociation
  ProgramFixed(sc, 0xC0, 1);  // deauthentication
  ULONG h_d = 0, h_u = 0;
  ieee80211_wow_get_crypto_hdrlen(sc->ic, &h_d, &h_u);
  // Stored patterns follow the fixed ones. The number advances only after a successful conversion,
  // so the numbers stay contiguous.
  ULONG number = 2;
  UCHAR pattern[KYR_WOW_PATTERN_LEN];
  UCHAR ignore[KYR_WOW_PATTERN_LEN];
  for (const kyr_wow_pattern& e : sc->wow->patterns) {
    if (!e.in_use) continue;
    // The stored mask is zero beyond its length, so bytes it does not cover are not compared.
    if (ieee80211_wow_convert_pattern(sc->ic, e.pattern, e.pattern_len, e.mask, pattern, ignore, h_u, e.convert) == 0)
      sc->hal->ops.SetWowPattern(sc->hal, pattern, ignore, number++);
    // When the two crypto header lengths differ, the payload may start at either offset and the
    // pattern is programmed once for each. Two stored patterns then take numbers 2 to 5 if all
    // four conversions succeed.
    if (h_d != h_u &&
        ieee80211_wow_convert_pattern(sc->ic, e.pattern, e.pattern_len, e.mask, pattern, ignore, h_d, e.convert) == 0)
      sc->hal->ops.SetWowPattern(sc->hal, pattern, ignore, number++);
  }
}

NTSTATUS kyr_wow_enable(kyr_softc* sc) {
  kyr_debug_print("Enabling wow mode...\n");
  if (sc->state & KYR_ST_INVALID) return STATUS_UNSUCCESSFUL;
  // The hold and the wake-up come before any chip access, so that the chip is awake while it is
  // programmed.
  kyr_power_hold(sc);
  kyr_pwrsave_awake(sc);
  NTSTATUS st = 0;
  if (sc->wow->events & 0x1) kyr_wow_program_patterns(sc);
  // Patterns are in place before the chip is armed, and the move to D3 comes last, once the chip
  // has accepted wake mode.
  if (sc->hal->ops.WowEnable(sc->hal, sc->wow->events) == 0xFFFFFFFFu) {
    kyr_debug_print("Error entering wow mode\n");
    st = (NTSTATUS)-1;
  } else if (WritePmControl(sc, kPmD3WithPme) < 2) {
    kyr_debug_print("%s, Unable to write to PCI config space!\n", "kyr_wow_enable");
    st = (NTSTATUS)-1;
  }
  // Released on every exit, so the chip can sleep again after a failed arming.
  kyr_power_release(sc);
  return st;
}

LONG kyr_wow_wakeup(kyr_softc* sc) {
  kyr_debug_print("Wakingup due to wow signal\n");
  kyr_power_hold(sc);
  kyr_pwrsave_awake(sc);
  LONG r = 0;
  // The PME status is cleared before the chip is asked for its reason; if that write fails,
  // neither the reason nor the counters change.
  if (WritePmControl(sc, kPmStatusClear) < 2) {
    kyr_debug_print("%s, Unable to write to PCI config space!\n", "kyr_wow_wakeup");
    r = -1;
  } else {
    const ULONG status = sc->hal->ops.WowWakeUp(sc->hal);
    kyr_debug_print("%s, wowStatus = 0x%x\n", "kyr_wow_wakeup", status);
    kyr_wow* w = sc->wow;
    w->wake_status = status & 0xFFF;
    w->wakes++;
    // Tests the full status, so a wake whose only bits lie above the low 12 still counts as one
    // with a reason.
    if (status != 0) w->wakes_reason++;
  }
  kyr_power_release(sc);
  return r;
}
