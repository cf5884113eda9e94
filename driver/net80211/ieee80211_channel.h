// Channels, rate sets, wireless modes and the channel functions.
#pragma once

#include <platform/nt.h>

struct ieee80211_ic;
struct ieee80211_vap;

// Channel flags.
enum : ULONG {
  IEEE80211_CHAN_TURBO = 0x00010,
  IEEE80211_CHAN_CCK = 0x00020,
  IEEE80211_CHAN_OFDM = 0x00040,
  IEEE80211_CHAN_2GHZ = 0x00080,
  IEEE80211_CHAN_5GHZ = 0x00100,
  IEEE80211_CHAN_PASSIVE = 0x00200,
  IEEE80211_CHAN_DYN = 0x00400,
  IEEE80211_CHAN_GFSK = 0x00800,
  IEEE80211_CHAN_STURBO = 0x02000,
  IEEE80211_CHAN_HALF = 0x04000,
  IEEE80211_CHAN_QUARTER = 0x08000,
  IEEE80211_CHAN_HT20 = 0x10000,
  IEEE80211_CHAN_HT40PLUS = 0x20000,
  IEEE80211_CHAN_HT40MINUS = 0x40000,

  IEEE80211_CHAN_A = IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_OFDM,
  IEEE80211_CHAN_B = IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_CCK,
  IEEE80211_CHAN_G = IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_OFDM,
  IEEE80211_CHAN_PUREG = IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_DYN,
  IEEE80211_CHAN_FHSS = IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_GFSK,
  IEEE80211_CHAN_T = IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_OFDM | IEEE80211_CHAN_TURBO,
  IEEE80211_CHAN_108G = IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_OFDM | IEEE80211_CHAN_TURBO,
  IEEE80211_CHAN_11NA_HT20 = IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_HT20,
  IEEE80211_CHAN_11NG_HT20 = IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_HT20,
  IEEE80211_CHAN_11NA_HT40PLUS = IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_HT40PLUS,
  IEEE80211_CHAN_11NA_HT40MINUS = IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_HT40MINUS,
  IEEE80211_CHAN_11NG_HT40PLUS = IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_HT40PLUS,
  IEEE80211_CHAN_11NG_HT40MINUS = IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_HT40MINUS,
};

// Extra channel flags.
enum : UCHAR {
  IEEE80211_CHAN_DISALLOWED = 0x10,  // not usable under the current country
};

constexpr UCHAR IEEE80211_CHAN_BOGUS_IEEE = 255;
constexpr USHORT IEEE80211_CHAN_ANY = 0xFFFF;
constexpr int IEEE80211_CHAN_MAX = 256;

// Channel record, written by the driver core from the hardware layer's lists.
struct ieee80211_channel {
  USHORT chan_freq;  // MHz
  ULONG chan_flags;  // IEEE80211_CHAN_*
  UCHAR chan_flagext;
  UCHAR chan_ieee;  // 255 = bogus
  signed char chan_maxregpower;
  signed char chan_maxpower;
  signed char chan_minpower;
  ULONG chan_pending_flags;  // flags a turbo switch announced by the AP moves to
  UCHAR chan_pending_byte;
};

// The "any channel" value stored where a channel pointer is expected.
inline ieee80211_channel* ieee80211_chan_any() {
  return reinterpret_cast<ieee80211_channel*>(static_cast<ULONG_PTR>(IEEE80211_CHAN_ANY));
}

constexpr int IEEE80211_RATE_MAXSIZE = 30;
constexpr UCHAR IEEE80211_RATE_BASIC = 0x80;
constexpr UCHAR IEEE80211_RATE_VAL = 0x7F;

struct ieee80211_rateset {
  UCHAR rs_nrates;
  UCHAR rs_rates[IEEE80211_RATE_MAXSIZE];  // 500 kb/s units (MCS in HT sets), bit 7 basic
};

// Wireless modes: index of every per-mode array.
enum ieee80211_phymode : ULONG {
  IEEE80211_MODE_AUTO = 0,
  IEEE80211_MODE_11A = 1,
  IEEE80211_MODE_11B = 2,
  IEEE80211_MODE_11G = 3,
  IEEE80211_MODE_FH = 4,
  IEEE80211_MODE_TURBO_A = 5,
  IEEE80211_MODE_TURBO_G = 6,
  IEEE80211_MODE_11NA_HT20 = 7,
  IEEE80211_MODE_11NG_HT20 = 8,
  IEEE80211_MODE_11NA_HT40PLUS = 9,
  IEEE80211_MODE_11NA_HT40MINUS = 10,
  IEEE80211_MODE_11NG_HT40PLUS = 11,
  IEEE80211_MODE_11NG_HT40MINUS = 12,
};
constexpr int IEEE80211_MODE_MAX = 13;

// Channel flags of each mode (0 for auto: any channel).
extern const ULONG ieee80211_mode_chanflags[IEEE80211_MODE_MAX];

// Mode of a channel, 1..12 (2 when the flags map to no mode).
ULONG ieee80211_chan2mode(const ieee80211_channel* c);
// IEEE number; the "any channel" value passes through as 0xFFFF, NULL gives 0.
USHORT ieee80211_chan2ieee(ieee80211_ic* ic, const ieee80211_channel* c);
// Number for a frequency, computed by the driver core.
int ieee80211_mhz2ieee(ieee80211_ic* ic, ULONG freq, ULONG flags);
ULONG ieee80211_ieee2mhz(ULONG chan, ULONG flags);

ieee80211_channel* ieee80211_find_channel(ieee80211_ic* ic, int freq, ULONG flags);
ieee80211_channel* ieee80211_find_channel_byieee(ieee80211_vap* vap, int ieee);
ieee80211_channel* Hw11FindChannelByFlags(ieee80211_ic* ic, int freq, ULONG flags);
ieee80211_channel* Hw11FindChannelByMode(ieee80211_ic* ic, int ieee, ULONG mode);

// Mode bits of a channel's flags as radio attach counts them (0x480 counts
// for 11g when with_dyn is set).
ULONG ieee80211_chan_modebits(ULONG flags, bool with_dyn);

// Recomputes the mode mask and the channel maps after a country change.
void ieee80211_update_mode_caps(ieee80211_ic* ic);

// Country.
NTSTATUS ieee80211_set_country(ieee80211_ic* ic, const char* country);
void ieee80211_check_country(ieee80211_ic* ic, ieee80211_vap* vap);
