// Wake on wireless: availability, enable flags, wake reason and the conversion of wake-up
// patterns from Ethernet to 802.11 form.
#include "net80211/ieee80211_wow.h"

#include <cstring>

#include "kyr/winvista/kyr_hw.h"
#include "net80211/ieee80211_crypto.h"
#include "net80211/ieee80211_hw.h"
#include "net80211/ieee80211_node.h"
#include "net80211/ieee80211_var.h"

namespace {

// NDIS wake-up flags and the driver core's event bits.
constexpr ULONG kNdisMagicPacket = 0x1;
constexpr ULONG kNdisPatternMatch = 0x2;
constexpr ULONG kEventPattern = 0x1;
constexpr ULONG kEventMagic = 0x2;

kyr_softc* Core(ieee80211_ic* ic) { return ieee80211_ic_to_softc(ic); }

}  // namespace

// Needs both the configuration switch and capable hardware; the enable calls below test the
// hardware alone.
BOOLEAN Hw11IsWakeUpSupported(ieee80211_ic* ic) {
  return (ic->ic_wow_configured && kyr_hw_wow_capable(Core(ic))) ? TRUE : FALSE;
}

NDIS_STATUS Hw11QueryPnpCapabilities(ieee80211_ic* ic, PNDIS_PNP_CAPABILITIES caps) {
  // 4 is NdisDeviceStateD3, the deepest device state; 0 is NdisDeviceStateUnspecified, which tells
  // NDIS the wake-up method is not supported.
  const NDIS_DEVICE_POWER_STATE d = Hw11IsWakeUpSupported(ic) ? (NDIS_DEVICE_POWER_STATE)4 : (NDIS_DEVICE_POWER_STATE)0;
  caps->WakeUpCapabilities.MinMagicPacketWakeUp = d;
  caps->WakeUpCapabilities.MinPatternWakeUp = d;
  caps->WakeUpCapabilities.MinLinkChangeWakeUp = (NDIS_DEVICE_POWER_STATE)0;
  return NDIS_STATUS_SUCCESS;
}

void Hw11SetWakeUpEnable(ieee80211_ic* ic, ULONG flags) {
  kyr_softc* sc = Core(ic);
  if (!kyr_hw_wow_capable(sc)) return;
  kyr_wow_set_events(sc, (flags & kNdisPatternMatch) ? (kEventPattern | kEventMagic) : kEventMagic);
}

ULONG Hw11QueryWakeUpEnable(ieee80211_ic* ic) {
  kyr_softc* sc = Core(ic);
  if (!kyr_hw_wow_capable(sc)) return 0;
  const ULONG ev = kyr_wow_get_events(sc);
  // The two numberings are crossed: event 0x1 (pattern) becomes NDIS 0x2 and event 0x2 (magic)
  // becomes NDIS 0x1. Other event bits pass through unchanged.
  ULONG flags = ev & ~(kEventPattern | kEventMagic);
  if (ev & kEventPattern) flags |= kNdisPatternMatch;
  if (ev & kEventMagic) flags |= kNdisMagicPacket;
  return flags;
}

ULONG Hw11QueryWakeUpReason(ieee80211_ic* ic) { return kyr_wow_get_wake_reason(Core(ic)); }

// Length of the cipher header between the 802.11 header and the payload: 8 bytes with an extended
// IV, else 4. A key without a cipher also counts as 4; only a null key gives 0.
ULONG ieee80211_key_hdrlen(const ieee80211_key* key) {
  if (key == nullptr) return 0;
  const ULONG ix = key->wk_cipher != nullptr ? key->wk_cipher->cip_index : IEEE80211_CIPHER_NONE;
  switch (ix) {
    case IEEE80211_CIPHER_TKIP:
    case IEEE80211_CIPHER_AES_OCB:
    case IEEE80211_CIPHER_AES_CCM:
      return 8;
    default:
      return 4;
  }
}

void ieee80211_wow_crypto_hdrlen(ieee80211_ic* ic, ULONG* default_len, ULONG* unicast_len) {
  *default_len = 0;
  *unicast_len = 0;
  if (!(ic->ic_flags & IEEE80211_F_PRIVACY)) return;
  ieee80211_vap* vap = ic->ic_vaps;
  if (vap == nullptr) return;
  // The first installed key in index order decides, not the default transmit key.
  for (const ieee80211_key& k : vap->iv_nw_keys) {
    if (k.wk_installed) {
      *default_len = ieee80211_key_hdrlen(&k);
      break;
    }
  }
  if (vap->iv_bss != nullptr) *unicast_len = ieee80211_key_hdrlen(&vap->iv_bss->ni_ucastkey);
}

void ieee80211_wow_get_crypto_hdrlen(ieee80211_ic* ic, ULONG* default_len, ULONG* unicast_len) {
  ieee80211_wow_crypto_hdrlen(ic, default_len, unicast_len);
}

// Returns 0, or -1 with both outputs zeroed. Both outputs must hold IEEE80211_WOW_PATTERN_LEN
// bytes whatever the length, since they are cleared and filled in full.
LONG ieee80211_wow_convert_pattern(ieee80211_ic* ic, const UCHAR* pattern, ULONG length, const UCHAR* mask,
                                   UCHAR* out_pattern, UCHAR* out_mask, ULONG hdrlen, ULONG convert) {
  constexpr ULONG N = IEEE80211_WOW_PATTERN_LEN;
  std::memset(out_pattern, 0, N);
  std::memset(out_mask, 0, N);
  // The expansion never reads more pattern or mask bytes than the 256 its outputs can hold.
  if (length > N) return -1;
  UCHAR eth[N] = {};
  UCHAR sel[N] = {};
  for (ULONG i = 0; i < length; i++) {
    // The input mask has one bit per pattern byte, lowest bit first: byte 10 is bit 2 of mask[1].
    // Unselected bytes stay 0 in eth.
    if (mask[i / 8] & (1u << (i % 8))) {
      eth[i] = pattern[i];
      sel[i] = 1;
    }
  }
  // Without conversion the output mask holds one byte per pattern byte, 1 where selected, unlike
  // the bit mask built below.
  if (!convert) {
    std::memcpy(out_pattern, eth, N);
    std::memcpy(out_mask, sel, N);
    return 0;
  }
  // The last payload byte lands at 18 + hdrlen + length - 1; with hdrlen 8 the longest pattern is
  // 230. The 64-bit sum cannot wrap.
  if ((ULONGLONG)length + hdrlen + 18 > N) {
    kyr_debug_print("Wow :: Error : Cannot convert DIX to 802.11 pattern. Exceeding the pattern size \n");
    return -1;
  }
  UCHAR pat[N] = {};
  UCHAR cmp[N] = {};
  pat[0] = (ic->ic_flags & IEEE80211_F_WME) ? 0x88 : 0x08;
  cmp[0] = 1;
  // ARP is recognised only if the mask selects both EtherType bytes, as eth holds 0 for the
  // others. It then matches as a plain data frame, with the protected bit following the privacy
  // flag.
  if (eth[12] == 0x08 && eth[13] == 0x06) {
    pat[0] = 0x08;
    pat[1] = (ic->ic_flags & IEEE80211_F_PRIVACY) ? 0x42 : 0x02;
    pat[2] = pat[3] = 0;
    cmp[1] = cmp[2] = cmp[3] = 1;
  }
  auto put = [&](ULONG to, ULONG from) {
    pat[to] = eth[from];
    cmp[to] = sel[from];
  };
  for (ULONG i = 0; i < 6 && i < length; i++) put(4 + i, i);           // address 1 = destination
  for (ULONG i = 6; i < 12 && i < length; i++) put(16 + i - 6, i);     // address 3 = source
  // With hdrlen 8 the EtherType goes to 38 and the payload starts at 40. The six LLC/SNAP bytes
  // before the EtherType and address 2 are left uncompared.
  for (ULONG i = 12; i < 14 && i < length; i++) put(30 + hdrlen + i - 12, i);  // EtherType
  for (ULONG i = 14; i < length; i++) put(18 + hdrlen + i, i);         // payload
  std::memcpy(out_pattern, pat, N);
  out_mask[0] = 0x0F;
  ULONG bit = 4;
  for (ULONG p = 0; p < N; p++, bit++) {
    // A set bit marks a byte that is not compared, and pat[p] owns bit p + 4. A non-ARP pattern
    // compares pat[0] but not pat[1] to pat[3], so out_mask[0] becomes 0xEF; for ARP it stays
    // 0x0F.
    if (!cmp[p] && bit / 8 < N) out_mask[bit / 8] |= (UCHAR)(1u << (bit % 8));
  }
  return 0;
}
