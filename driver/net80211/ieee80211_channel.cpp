// Channels, modes and country.
#include "net80211/ieee80211_channel.h"

#include <cstring>

#include "kyr/winvista/kyr_hw.h"
#include "net80211/ieee80211_proto.h"
#include "net80211/ieee80211_var.h"

// Maps channel flags to wireless modes, converts channel numbers to frequencies, searches the
// radio's channel table, and applies country settings. The pattern table below, indexed by mode,
// drives both the mode mapping and the lookups by mode. Searches return pointers to existing
// records, not copies, or null when nothing fits. ieee80211_update_mode_caps rebuilds the mode
// mask and channel maps from the table, and the automatic branch of Hw11FindChannelByMode then
// relies on that mask. ieee80211_check_country follows the country announced by the current BSS
// and may pass it to ieee80211_set_country.
const ULONG ieee80211_mode_chanflags[IEEE80211_MODE_MAX] = {
    0,                              // auto
    IEEE80211_CHAN_A,               // 11a
    IEEE80211_CHAN_B,               // 11b
    IEEE80211_CHAN_G,               // 11g (0x480 also maps here)
    IEEE80211_CHAN_FHSS,            // FH
    IEEE80211_CHAN_T,               // turbo A
    IEEE80211_CHAN_108G,            // turbo G
    IEEE80211_CHAN_11NA_HT20,       //
    IEEE80211_CHAN_11NG_HT20,       //
    IEEE80211_CHAN_11NA_HT40PLUS,   //
    IEEE80211_CHAN_11NA_HT40MINUS,  //
    IEEE80211_CHAN_11NG_HT40PLUS,   //
    IEEE80211_CHAN_11NG_HT40MINUS,  //
};

namespace {

// Every bit of the pattern must be present, since patterns share bits: 0x100 alone is not 11a
// (0x140). A pattern of 0 matches any flags.
inline bool has_all(ULONG flags, ULONG pattern) { return (flags & pattern) == pattern; }

// Entries of the channel table that may be read: the count bounded by the table.
inline int usable_channels(const ieee80211_ic* ic) {
  if (ic->ic_nchans <= 0) return 0;
  return ic->ic_nchans > IEEE80211_CHAN_MAX ? IEEE80211_CHAN_MAX : ic->ic_nchans;
}

// Bit n % 8 of byte n / 8: channel 36 sets 0x10 in byte 4.
inline void setbit(UCHAR* map, unsigned n) { map[n / 8] |= static_cast<UCHAR>(1u << (n % 8)); }

}  // namespace

ULONG ieee80211_chan_modebits(ULONG flags, bool with_dyn) {
  ULONG bits = 0;
  // Starts at 1 because the zero pattern of the auto mode would match every channel. Several bits
  // may result: flags 0x150 contain both 0x140 and 0x150, giving the 11a and turbo A bits, 0x22.
  for (ULONG m = 1; m < IEEE80211_MODE_MAX; ++m) {
    if (has_all(flags, ieee80211_mode_chanflags[m])) bits |= 1u << m;
  }
  if (with_dyn && has_all(flags, IEEE80211_CHAN_PUREG)) bits |= 1u << IEEE80211_MODE_11G;
  return bits;
}

// Picks a single mode, so the order of the tests decides. Turbo comes first because 0x150 also
// contains the 11a pattern 0x140. The HT modes come last: 0x10100 gives 11NA_HT20, but 0x10140
// already stops at 11a.
ULONG ieee80211_chan2mode(const ieee80211_channel* c) {
  const ULONG f = c->chan_flags;
  if (has_all(f, IEEE80211_CHAN_108G)) return IEEE80211_MODE_TURBO_G;
  if (f & IEEE80211_CHAN_TURBO) return IEEE80211_MODE_TURBO_A;
  if (has_all(f, IEEE80211_CHAN_A)) return IEEE80211_MODE_11A;
  if (has_all(f, IEEE80211_CHAN_G) || has_all(f, IEEE80211_CHAN_PUREG)) return IEEE80211_MODE_11G;
  if (has_all(f, IEEE80211_CHAN_B)) return IEEE80211_MODE_11B;
  if (has_all(f, IEEE80211_CHAN_FHSS)) return IEEE80211_MODE_FH;
  for (ULONG m = IEEE80211_MODE_11NA_HT20; m < IEEE80211_MODE_MAX; ++m) {
    if (has_all(f, ieee80211_mode_chanflags[m])) return m;
  }
  kyr_debug_print("%s: cannot map channel to mode; freq %u flags 0x%x\n", "ieee80211_chan2mode",
                  static_cast<unsigned>(c->chan_freq), static_cast<unsigned>(f));
  return IEEE80211_MODE_11B;
}

USHORT ieee80211_chan2ieee(ieee80211_ic* ic, const ieee80211_channel* c) {
  (void)ic;
  // Must be tested before any field is read, as this value is the integer 0xFFFF cast to a
  // pointer, not the address of a record.
  if (c == ieee80211_chan_any()) return IEEE80211_CHAN_ANY;
  if (c == nullptr) {
    kyr_debug_print("invalid channel (NULL)\n");
    return 0;
  }
  return c->chan_ieee;
}

int ieee80211_mhz2ieee(ieee80211_ic* ic, ULONG freq, ULONG flags) {
  return static_cast<int>(kyr_mhz2ieee(ic, freq, flags));
}

// A band flag selects the formula; with neither flag, the number alone decides. Channel 6 gives
// 2437 and 36 gives 5180. Channel 14 lies off the 5 MHz grid. Number 20 gives 2612 without a band
// but 5100 with the 5 GHz flag.
ULONG ieee80211_ieee2mhz(ULONG chan, ULONG flags) {
  if (flags & IEEE80211_CHAN_2GHZ) {
    if (chan == 14) return 2484;
    if (chan < 14) return 2407 + chan * 5;
    return 2512 + (chan - 15) * 20;
  }
  if (flags & IEEE80211_CHAN_5GHZ) return 5000 + chan * 5;
  if (chan == 14) return 2484;
  if (chan < 14) return 2407 + chan * 5;
  if (chan < 27) return 2512 + (chan - 15) * 20;
  return 5000 + chan * 5;
}

ieee80211_channel* ieee80211_find_channel(ieee80211_ic* ic, int freq, ULONG flags) {
  // Leaves PASSIVE, HALF and QUARTER out of the comparison. The remaining bits must be equal, not
  // merely included, unlike in Hw11FindChannelByFlags.
  constexpr ULONG kMask = 0x72DF0;
  flags &= kMask;
  ieee80211_channel* c = ic->ic_prevchan;
  // The previous channel is tried first, which saves the scan when it still fits.
  if (c != nullptr && c->chan_freq == freq && (c->chan_flags & kMask) == flags) return c;
  const int n = usable_channels(ic);
  for (int i = 0; i < n; ++i) {
    c = &ic->ic_channels[i];
    if (c->chan_freq == freq && (c->chan_flags & kMask) == flags) return c;
  }
  return nullptr;
}

ieee80211_channel* ieee80211_find_channel_byieee(ieee80211_vap* vap, int ieee) {
  ieee80211_ic* ic = vap->iv_ic;
  const int freq = static_cast<int>(ieee80211_ieee2mhz(static_cast<ULONG>(ieee), 0));
  ULONG flags = 0;
  // The any-channel value has no record behind it, so its flags must not be read.
  if (ic->ic_bsschan != nullptr && ic->ic_bsschan != ieee80211_chan_any())
    flags = ic->ic_bsschan->chan_flags & 0x70DE0;
  ieee80211_channel* c = ieee80211_find_channel(ic, freq, flags);
  if (c == nullptr) c = ieee80211_find_channel(ic, freq, 0);
  return c;
}

ieee80211_channel* Hw11FindChannelByFlags(ieee80211_ic* ic, int freq, ULONG flags) {
  const int n = usable_channels(ic);
  for (int i = 0; i < n; ++i) {
    ieee80211_channel* c = &ic->ic_channels[i];
    if (c->chan_freq == freq && has_all(c->chan_flags, flags)) return c;
  }
  return nullptr;
}

// An ieee of 0 accepts any channel number. A fixed mode returns the first entry containing its
// pattern; auto picks by capability.
ieee80211_channel* Hw11FindChannelByMode(ieee80211_ic* ic, int ieee, ULONG mode) {
  const int n = usable_channels(ic);
  if (mode >= IEEE80211_MODE_MAX) return nullptr;
  if (mode != IEEE80211_MODE_AUTO) {
    for (int i = 0; i < n; ++i) {
      ieee80211_channel* c = &ic->ic_channels[i];
      if (ieee != 0 && c->chan_ieee != ieee) continue;
      if (has_all(c->chan_flags, ieee80211_mode_chanflags[mode])) return c;
    }
    return nullptr;
  }
  // For auto, each table entry only supplies a band and frequency; the record returned may be
  // another one at that frequency. HT20 is preferred, except in IBSS, then the older modes. If
  // ic_modecaps permits none of them, the scan moves on.
  const ULONG caps = ic->ic_modecaps;
  const bool ibss = ic->ic_opmode == IEEE80211_OPMODE_IBSS;
  for (int i = 0; i < n; ++i) {
    ieee80211_channel* c = &ic->ic_channels[i];
    if (ieee != 0 && c->chan_ieee != ieee) continue;
    if (c->chan_flags & IEEE80211_CHAN_TURBO) continue;
    const int freq = c->chan_freq;
    ieee80211_channel* v = nullptr;
    if (c->chan_flags & IEEE80211_CHAN_2GHZ) {
      if ((caps & (1u << IEEE80211_MODE_11NG_HT20)) && !ibss)
        v = Hw11FindChannelByFlags(ic, freq, IEEE80211_CHAN_11NG_HT20);
      if (v == nullptr && (caps & (1u << IEEE80211_MODE_11G))) {
        v = Hw11FindChannelByFlags(ic, freq, IEEE80211_CHAN_G);
        if (v == nullptr) v = Hw11FindChannelByFlags(ic, freq, IEEE80211_CHAN_PUREG);
      }
      if (v == nullptr && (caps & (1u << IEEE80211_MODE_11B)))
        v = Hw11FindChannelByFlags(ic, freq, IEEE80211_CHAN_B);
    } else if (c->chan_flags & IEEE80211_CHAN_5GHZ) {
      if ((caps & (1u << IEEE80211_MODE_11NA_HT20)) && !ibss)
        v = Hw11FindChannelByFlags(ic, freq, IEEE80211_CHAN_11NA_HT20);
      if (v == nullptr && (caps & (1u << IEEE80211_MODE_11A)))
        v = Hw11FindChannelByFlags(ic, freq, IEEE80211_CHAN_A);
    }
    if (v != nullptr) return v;
  }
  return nullptr;
}

void ieee80211_update_mode_caps(ieee80211_ic* ic) {
  // Modes 0 to 12 occupy the low 13 bits and are recomputed, with bit 0 (auto) kept set; bits 13
  // to 15 survive unchanged.
  ULONG caps = (ic->ic_modecaps & 0xE000u) | 1u;
  std::memset(ic->ic_chan_avail, 0, sizeof(ic->ic_chan_avail));
  kyr_get_country_info(ic, &ic->ic_reg_info);
  const int n = usable_channels(ic);
  for (int i = 0; i < n; ++i) {
    const ieee80211_channel* c = &ic->ic_channels[i];
    if (c->chan_flagext & IEEE80211_CHAN_DISALLOWED) continue;
    setbit(ic->ic_chan_avail, c->chan_ieee);
    caps |= ieee80211_chan_modebits(c->chan_flags, false);
  }
  ic->ic_modecaps = static_cast<USHORT>(caps);
  // The active map restarts as the full available map, so its former contents are lost.
  std::memcpy(ic->ic_chan_active, ic->ic_chan_avail, sizeof(ic->ic_chan_active));
}

NTSTATUS ieee80211_set_country(ieee80211_ic* ic, const char* country) {
  if (country == nullptr) {
    // Null changes nothing unless COUNTRY_AP is set. A non-null country must have as many readable
    // bytes as ic_country, since all of them are compared.
    if (!ieee80211_ic_test_flags_ext(ic, IEEE80211_FEXT_COUNTRY_AP)) return STATUS_SUCCESS;
  } else if (std::memcmp(country, ic->ic_country, sizeof(ic->ic_country)) == 0) {
    return STATUS_SUCCESS;
  }
  ieee80211_ic_clear_flags_ext(ic, IEEE80211_FEXT_COUNTRY_AP);
  const NTSTATUS st = kyr_set_country(ic, country);
  if (!NT_SUCCESS(st)) return st;
  // Taken from the regulatory record because the argument may be null. After a failure above,
  // ic_country keeps its old value and COUNTRY_AP stays clear.
  std::memcpy(ic->ic_country, ic->ic_reg_info.country, sizeof(ic->ic_country));
  ieee80211_build_countryie(ic);
  if (ieee80211_ic_test_flags_ext(ic, IEEE80211_FEXT_COUNTRYIE))
    ieee80211_ic_set_flags_ext(ic, IEEE80211_FEXT_COUNTRY_AP);
  return STATUS_SUCCESS;
}

void ieee80211_check_country(ieee80211_ic* ic, ieee80211_vap* vap) {
  constexpr USHORT kCapSpectrumMgmt = 0x0100;
  const ieee80211_node* ni = vap->iv_bss;
  if (ni == nullptr || !(ni->ni_capinfo & kCapSpectrumMgmt) || ni->ni_cc[0] == 0 || ni->ni_cc[1] == 0) {
    ieee80211_ic_clear_flags(ic, IEEE80211_F_DOTH);
    return;
  }
  if (ic->ic_reg_info.is_11d) {
    // Only the two country letters are compared here; a match enables DOTH without setting the
    // country again.
    if (ieee80211_ic_test_flags_ext(ic, IEEE80211_FEXT_REGCLASS) &&
        std::memcmp(ic->ic_country, ni->ni_cc, 2) == 0) {
      ieee80211_ic_set_flags(ic, IEEE80211_F_DOTH);
      ieee80211_ic_set_flags_ext(ic, IEEE80211_FEXT_COUNTRY_AP);
      return;
    }
    // Cleared first so that an ignored beacon or a failed country change leaves DOTH off.
    ieee80211_ic_clear_flags(ic, IEEE80211_F_DOTH);
    if (ieee80211_get_config()->ignore11dBeacon) return;
    char cc[3];
    std::memcpy(cc, ni->ni_cc, sizeof(cc));
    if (!NT_SUCCESS(ieee80211_set_country(ic, cc))) return;
    ieee80211_ic_set_flags(ic, IEEE80211_F_DOTH);
    return;
  }
  if (!ieee80211_ic_test_flags_ext(ic, IEEE80211_FEXT_COUNTRYIE)) {
    std::memcpy(ic->ic_country, ic->ic_reg_info.country, sizeof(ic->ic_country));
    ieee80211_build_countryie(ic);
  }
  ieee80211_ic_set_flags(ic, IEEE80211_F_DOTH);
}
