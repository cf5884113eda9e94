// Routines the three chip layers share and the driver core calls directly.
#include "kyr_hal/kyr_hal.h"
#include "kyr_hal/kyr_hal_params.h"

namespace {

// Default noise floor (dBm) by mode index.
constexpr SHORT kDefaultNoiseFloor[6] = {-96, -93, -98, -96, -93, -96};

inline bool CapBit(const kyr_hal* ah, ULONG bit) {
  return (KYR_HAL_PRIV(ah)->ah_caps.capBits >> bit) & 1u;
}

inline HAL_STATUS AnswerBit(const kyr_hal* ah, ULONG bit) { return CapBit(ah, bit) ? HAL_OK : HAL_ENOTSUPP; }

// Smallest 2^k - 1 (k >= 1) not below v.
inline ULONG StepUpWindow(ULONG v) {
  // Starting at 1 means 0 also gives 1. A value of 10 steps through 1, 3, 7 to 15, and 1024 ends
  // at 2047.
  ULONG x = 1;
  while (x < v) x = 2 * x + 1;
  return x;
}

}  // namespace

// Shifts the low n bits out of value and into r, so the first bit taken ends up highest: value 1
// with n 3 gives 4. Bits from n upward are dropped, and an n above 32 counts as 32.
ULONG kyr_hal_reverse_bits(ULONG value, ULONG n) {
  ULONG r = 0;
  for (ULONG i = 0; i < n && i < 32; i++) {
    r = (r << 1) | (value & 1u);
    value >>= 1;
  }
  return r;
}

// Airtime of one frame in microseconds, worked out from the rate entry's PHY type and speed. A
// null table, an index out of range, a zero rate or an unknown PHY gives 0, so callers must read 0
// as "no duration".
USHORT kyr_hal_frame_duration(kyr_hal* ah, const kyr_rate_table* rt, ULONG frame_len, USHORT rix,
                              ULONG short_preamble) {
  (void)ah;
  if (rt == nullptr || rix >= KYR_RATE_TABLE_MAX) return 0;
  const kyr_rate_table_entry& e = rt->info[rix];
  const ULONG kbps = e.rateKbps;
  if (kbps == 0) return 0;
  ULONG dur = 0;
  switch (e.phy) {
    case KYR_PHY_CCK: {
      const ULONG preamble = (short_preamble && e.shortPreamble) ? 96 : 192;
      // 14 bytes at 1000 kbps with the long preamble give 192 + 112 + 10 = 314. The short preamble
      // counts only if both the caller asks for it and the rate has one.
      dur = preamble + (frame_len * 8 * 1000) / kbps + 10;
      break;
    }
    case KYR_PHY_OFDM: {
      // Data bits per 4 us symbol. Rates below 250 kbps round down to 0 here, and the test that
      // follows keeps them out of the division.
      const ULONG b = kbps * 4 / 1000;
      if (b == 0) return 0;
      // Rounds up to whole symbols, with 22 bits added to the payload. For 14 bytes at 6000 kbps,
      // b is 24 and n is (112 + 22 + 23) / 24 = 6, so the duration is 4 * 6 + 36 = 60.
      const ULONG n = (8 * frame_len + 22 + b - 1) / b;
      dur = 4 * n + 36;
      break;
    }
    case KYR_PHY_TURBO: {
      const ULONG b = kbps * 8 / 1000;
      if (b == 0) return 0;
      const ULONG n = (8 * frame_len + 22 + b - 1) / b;
      dur = 4 * n + 22;
      break;
    }
    case KYR_PHY_XR: {
      const ULONG b = kbps * 4 / 1000;
      if (b == 0) return 0;
      const ULONG n = (8 * frame_len + 22 + b - 1) / b;
      dur = 4 * n + 16 + (kbps < 1000 ? 173 : 76);
      break;
    }
    default:
      return 0;
  }
  return (USHORT)dur;
}

// The first matching test wins, so the order matters: a channel with bits 4, 6 and 7 all set
// answers 4 before the plain turbo test could answer 1. The result stays within 0 to 5, which
// kyr_hal_get_chan_noise relies on to index its six-entry table.
ULONG kyr_hal_chan_mode_index(kyr_hal* ah, const kyr_hal_channel* chan) {
  (void)ah;
  const ULONG f = chan->channelFlags;
  if (f & KYR_CHAN_CCK) return 2;
  if ((f & 0xd0) == 0xc0 ||
      ((f & KYR_CHAN_2GHZ) && (f & (KYR_CHAN_HT20 | KYR_CHAN_HT40PLUS | KYR_CHAN_HT40MINUS))))
    return 3;
  if ((f & 0xd0) == 0xd0) return 4;
  if (f & KYR_CHAN_TURBO) return 1;
  if (f & KYR_CHAN_XR) return 5;
  return 0;
}

namespace {
// Works in tenths of a megahertz so that centres ending in 2 or 7, which stand for a half, come
// out right: 4942 gives (49420 + 5 - 49400) / 5 = 5, and 4945 gives 10. Callers pass 4941 to 4989
// only, which keeps the unsigned subtraction from going below zero.
inline ULONG Ieee49(ULONG mhz) { return (10 * mhz + ((mhz % 5) == 2 ? 5 : 0) - 49400) / 5; }
}  // namespace

// The band flag decides the numbering when there is one; otherwise the frequency alone does. 2412
// gives 1 and 5180 gives 36, while 4920 counts from 4000 and gives 184. 2484 is tested by itself
// because 14 does not follow the 5 MHz steps.
ULONG kyr_hal_freq_to_ieee(kyr_hal* ah, ULONG mhz, ULONG flags) {
  if (flags & KYR_CHAN_2GHZ) {
    if (mhz == 2484) return 14;
    if (mhz < 2484) return (mhz - 2407) / 5;
    return 15 + (mhz - 2512) / 20;
  }
  if (flags & KYR_CHAN_5GHZ) {
    if (kyr_hal_use_49ghz_numbering(ah) && mhz > 4940 && mhz < 4990) return Ieee49(mhz);
    if (mhz <= 5000) return (mhz - 4000) / 5;
    return (mhz - 5000) / 5;
  }
  if (mhz == 2484) return 14;
  if (mhz < 2484) return (mhz - 2407) / 5;
  // Without a band flag 5000 itself counts from 5000 and gives 0, whereas the 5 GHz branch above
  // gives 200 for it.
  if (mhz >= 5000) return (mhz - 5000) / 5;
  if (kyr_hal_use_49ghz_numbering(ah) && mhz > 4940 && mhz < 4990) return Ieee49(mhz);
  if (mhz > 4900) return (mhz - 4000) / 5;
  return 15 + (mhz - 2512) / 20;
}

ULONG kyr_hal_clocks_to_usec(kyr_hal* ah, ULONG clocks) {
  (void)ah;
  return clocks / 22;
}

void kyr_hal_build_rate_map(kyr_hal* ah, kyr_rate_table* rt) {
  // A filled map normally has 255 or an index in slot 0, so later calls return here and the work
  // is done once per table.
  if (rt->rateCodeToIndex[0] != 0) return;
  // 255 marks a rate code that no entry of the table uses.
  for (UCHAR& m : rt->rateCodeToIndex) m = 255;
  const ULONG count = rt->rateCount < KYR_RATE_TABLE_MAX ? rt->rateCount : KYR_RATE_TABLE_MAX;
  for (ULONG i = 0; i < count; i++) {
    kyr_rate_table_entry& e = rt->info[i];
    rt->rateCodeToIndex[e.rateCode & 31] = (UCHAR)i;
    // The short-preamble form of the code leads to the same entry: code 0x1b with shortPreamble
    // 0x04 also fills slot 0x1f.
    rt->rateCodeToIndex[(e.rateCode | e.shortPreamble) & 31] = (UCHAR)i;
    // An ACK is 14 bytes long and goes out at the entry's control rate, not at its own. Only the
    // rate and PHY fields of that control entry are read, so it need not have been visited yet.
    e.lpAckDuration = kyr_hal_frame_duration(ah, rt, 14, e.controlRate, 0);
    e.spAckDuration = kyr_hal_frame_duration(ah, rt, 14, e.controlRate, 1);
  }
}

// Yes-or-no capabilities answer through the status alone, HAL_OK or HAL_ENOTSUPP, and leave
// *result untouched. Capabilities with a value write it to *result, which may be null when only
// the status matters. A type that is not handled gives HAL_EINVAL instead of HAL_ENOTSUPP.
HAL_STATUS kyr_hal_get_capability(kyr_hal* ah, ULONG type, ULONG subtype, ULONG* result) {
  const kyr_hal_priv* p = KYR_HAL_PRIV(ah);
  const kyr_hal_caps& c = p->ah_caps;
  switch (type) {
    case 0:
      // The raw stored value, with bit 14 still in it; kyr_hal_get_regdomain is the one that masks
      // that bit.
      if (result) *result = c.eepromRegDomain;
      return HAL_OK;
    case 1: case 2: case 3: case 5:
    case 20: case 22:
      return HAL_ENOTSUPP;
    case 6:
      if (result) *result = c.keyCacheSize;
      return HAL_OK;
    case 7:
      if (result) *result = c.totalQueues;
      return HAL_OK;
    case 9: return AnswerBit(ah, KYR_HAL_CAPBIT_9);
    // Inverted compared with its neighbours: here a set bit means not supported.
    case 10: return CapBit(ah, KYR_HAL_CAPBIT_10) ? HAL_ENOTSUPP : HAL_OK;
    case 11:
      if (result) *result = c.cap11;
      return HAL_OK;
    case 12: return AnswerBit(ah, 2);
    case 13: return AnswerBit(ah, KYR_HAL_CAPBIT_SPLIT_MIC);
    case 14: return AnswerBit(ah, KYR_HAL_CAPBIT_TKIP_WME);
    case 15:
      switch (subtype) {
        case 0: return HAL_OK;
        // Sign-extended, so -1 arrives as 0xFFFFFFFF and the caller has to read the result as
        // signed.
        case 1: if (result) *result = (ULONG)(LONG)c.txPowerS16; return HAL_OK;
        case 2: if (result) *result = c.txPowerU16; return HAL_OK;
        case 3: if (result) *result = c.txPowerU32; return HAL_OK;
        default: return HAL_ENOTSUPP;
      }
    case 18: return AnswerBit(ah, KYR_HAL_CAPBIT_BSSIDMASK);
    case 19: return AnswerBit(ah, KYR_HAL_CAPBIT_19);
    case 21: return AnswerBit(ah, KYR_HAL_CAPBIT_AUX);
    case 23: return AnswerBit(ah, KYR_HAL_CAPBIT_HALF);
    case 24: return AnswerBit(ah, KYR_HAL_CAPBIT_QUARTER);
    case 25:
      switch (subtype) {
        case 0: return AnswerBit(ah, KYR_HAL_CAPBIT_RFSILENT);
        case 1: return p->ah_rfsilentEnabled ? HAL_OK : HAL_ENOTSUPP;
        case 2: if (result) *result = p->ah_gpioSelect; return HAL_OK;
        default: return HAL_ENOTSUPP;
      }
    case 28: return HAL_OK;
    case 29:
      switch (subtype) {
        case 0: return p->ah_rfsilent2 ? HAL_OK : HAL_ENOTSUPP;
        case 1: return kyr_hal_tunables.halPciePowerSaveEnable == 1 ? HAL_OK : HAL_ENOTSUPP;
        default: return HAL_ENOTSUPP;
      }
    case 30: return AnswerBit(ah, KYR_HAL_CAPBIT_HT);
    case 31: return AnswerBit(ah, KYR_HAL_CAPBIT_31);
    case 32: return AnswerBit(ah, KYR_HAL_CAPBIT_32);
    case 33: if (result) *result = c.cap33; return HAL_OK;
    case 34: if (result) *result = c.cap34; return HAL_OK;
    case 35: if (result) *result = c.cap35; return HAL_OK;
    case 36: if (result) *result = c.cap36; return HAL_OK;
    case 37: return AnswerBit(ah, KYR_HAL_CAPBIT_WOW);
    default:  // 4, 8, 16, 17, 26, 27 and above 37
      return HAL_EINVAL;
  }
}

// Stores the three settings that can be changed at run time. *status is written on failure only,
// so a caller must look at the return value first.
HAL_BOOL kyr_hal_set_capability(kyr_hal* ah, ULONG type, ULONG subtype, ULONG value, HAL_STATUS* status) {
  kyr_hal_priv* p = KYR_HAL_PRIV(ah);
  // A value above 4 fails this test, matches nothing below and ends as HAL_EINVAL with the old
  // setting kept.
  if (type == 15 && subtype == 3 && value <= 4) {
    p->ah_caps.txPowerU32 = value;
    return TRUE;
  }
  if (type == 25 && subtype == 1) {
    p->ah_rfsilentEnabled = (value != 0);
    return TRUE;
  }
  if (type == 25 && subtype == 2) {
    p->ah_gpioSelect = (USHORT)value;
    return TRUE;
  }
  if (status) *status = HAL_EINVAL;
  return FALSE;
}

HAL_BOOL kyr_hal_set_capability_chip(kyr_hal* ah, ULONG type, ULONG subtype, ULONG value, HAL_STATUS* status) {
  switch (type) {
    // These types are accepted without storing anything; the caller sees TRUE, and the state that
    // kyr_hal_get_capability reports does not change.
    case 2: case 5: case 11: case 16: case 19: case 20: case 26: case 27:
      return TRUE;
    default:
      return kyr_hal_set_capability(ah, type, subtype, value, status);
  }
}

// Copies a queue's settings in, replacing "use the default" markers and bringing numbers into
// range. An inactive queue is refused before anything is written.
HAL_BOOL kyr_hal_set_txq_props(kyr_hal* ah, kyr_hal_txq* q, const kyr_hal_txq_info* info) {
  (void)ah;
  if (q->type == KYR_TXQ_INACTIVE) return FALSE;
  q->qword0 = info->qword0;
  q->subtype = info->subtype;
  q->qflags = info->qflags;
  // The field has another name on each side; kyr_hal_get_txq_props maps qword4 back to qword3, so
  // the two must change together.
  q->qword4 = info->qword3;
  if (info->aifs == 0xFFFFFFFFu)
    q->aifs = 2;
  else
    q->aifs = info->aifs >= 255 ? 255 : info->aifs;
  // The default marker for cwmin is stored as it is, not turned into a number, so whoever reads
  // q->cwmin must expect 0xFFFFFFFF.
  if (info->cwmin == 0xFFFFFFFFu)
    q->cwmin = 0xFFFFFFFFu;
  else
    q->cwmin = StepUpWindow(info->cwmin < 1024 ? info->cwmin : 1024);
  // Here the marker does become a number, 1023. Others are capped at 1024 and then stepped up, so
  // 1000 gives 1023 but 1024 and above give 2047.
  if (info->cwmax == 0xFFFFFFFFu)
    q->cwmax = 1023;
  else
    q->cwmax = StepUpWindow(info->cwmax < 1024 ? info->cwmax : 1024);
  // 0 asks for the default of 10; others are capped at 15.
  q->shretry = info->shretry == 0 ? 10 : (info->shretry >= 15 ? 15 : info->shretry);
  q->lgretry = info->lgretry == 0 ? 10 : (info->lgretry >= 15 ? 15 : info->lgretry);
  for (int i = 0; i < 4; i++) q->qwords[i] = info->qwords[i];
  if (info->subtype == KYR_TXQ_UAPSD && q->type == KYR_TXQ_DATA) q->uapsd = 1;
  q->acm = info->acm;
  q->wmeParams = info->wmeParams;
  q->band = info->band;
  q->hw11 = info->hw11;
  return TRUE;
}

// Returns the adjusted values, not those first asked for. Passing them back to
// kyr_hal_set_txq_props changes none of the limits: a cwmin of 2047 is capped to 1024 and steps up
// to 2047 again.
HAL_BOOL kyr_hal_get_txq_props(kyr_hal* ah, kyr_hal_txq_info* info, const kyr_hal_txq* q) {
  (void)ah;
  if (q->type == KYR_TXQ_INACTIVE) return FALSE;
  info->qword0 = q->qword0;
  info->subtype = q->subtype;
  info->qflags = q->qflags;
  info->qword3 = q->qword4;
  info->aifs = q->aifs;
  info->cwmin = q->cwmin;
  info->cwmax = q->cwmax;
  info->shretry = q->shretry;
  info->lgretry = q->lgretry;
  for (int i = 0; i < 4; i++) info->qwords[i] = q->qwords[i];
  info->acm = q->acm;
  info->wmeParams = q->wmeParams;
  info->band = q->band;
  info->hw11 = q->hw11;
  return TRUE;
}

// Gives the mode's default plus the chip's adjustment, if the chip has one: -98 for mode 2 with an
// adjustment of 3 gives -95. A channel that is not in the list gives 0.
SHORT kyr_hal_get_chan_noise(kyr_hal* ah, kyr_hal_channel* chan) {
  const kyr_hal_channel_int* ichan = kyr_hal_find_channel(ah, chan);
  if (ichan == nullptr) return 0;
  // Built from the list entry and not from the caller's channel, because the lookup compares only
  // the masked flags and the entry may carry others.
  kyr_hal_channel pub{ichan->channel, ichan->channelFlags, ichan->privFlags,
                      ichan->maxRegTxPower, ichan->maxTxPower, ichan->minTxPower};
  SHORT nf = kDefaultNoiseFloor[kyr_hal_chan_mode_index(ah, &pub)];
  if (ah->GetNoiseAdjust != nullptr) nf = (SHORT)(nf + ah->GetNoiseAdjust(ah, &pub));
  return nf;
}

// Reads the pin only while capability 25, subtype 1 is switched on; a chip without the GPIO
// routine reports not asserted.
HAL_BOOL kyr_hal_rfkill_asserted(kyr_hal* ah) {
  if (KYR_HAL_PRIV(ah)->ah_rfsilentEnabled == 0) return FALSE;
  if (ah->ops.GpioGetPriv == nullptr) return FALSE;
  return ah->ops.GpioGetPriv(ah, 0) == 1 ? TRUE : FALSE;
}

// Orders by frequency, then by the flags within KYR_CHAN_DISTINCT_MASK; 0 means the same channel.
// kyr_hal_sort_channels and kyr_hal_find_channel both depend on this order, so a change here
// affects both.
int kyr_hal_chan_compare(const kyr_hal_channel_int* a, const kyr_hal_channel_int* b) {
  if (a->channel != b->channel) return (int)a->channel - (int)b->channel;
  return (int)(a->channelFlags & KYR_CHAN_DISTINCT_MASK) - (int)(b->channelFlags & KYR_CHAN_DISTINCT_MASK);
}

// Clears bit 14 and keeps bit 15, the country flag: 0xc348 becomes 0x8348, which is country 840.
USHORT kyr_hal_get_regdomain(kyr_hal* ah) { return KYR_HAL_PRIV(ah)->ah_caps.eepromRegDomain & 0xbfff; }

HAL_BOOL kyr_hal_mask_is_empty(const std::uint64_t* mask) { return mask[0] == 0 && mask[1] == 0; }

// Binary search over the half-open range lo to hi. It works only while ah_channels is sorted by
// kyr_hal_chan_compare, as kyr_hal_build_channel_list leaves it.
kyr_hal_channel_int* kyr_hal_find_channel(kyr_hal* ah, const kyr_hal_channel* chan) {
  kyr_hal_priv* p = KYR_HAL_PRIV(ah);
  kyr_hal_channel_int key{};
  key.channel = chan->channel;
  key.channelFlags = chan->channelFlags;
  ULONG lo = 0;
  ULONG hi = p->ah_nchan < KYR_HAL_MAX_CHANNELS ? p->ah_nchan : KYR_HAL_MAX_CHANNELS;
  while (lo < hi) {
    const ULONG mid = lo + (hi - lo) / 2;
    const int c = kyr_hal_chan_compare(&key, &p->ah_channels[mid]);
    if (c == 0) return &p->ah_channels[mid];
    if (c < 0)
      hi = mid;
    else
      lo = mid + 1;
  }
  return nullptr;
}

HAL_BOOL kyr_hal_use_49ghz_numbering(kyr_hal* ah) {
  const USHORT rd = kyr_hal_get_regdomain(ah);
  // 0x834a is the country flag plus 842. The second test covers EEPROM values that name no
  // country, where the current country decides instead.
  if (rd == 0x12 || rd == 0x834a) return TRUE;
  if ((rd == 0 || rd == 0x1ff) && KYR_HAL_PRIV(ah)->ah_currentRD == 842) return TRUE;
  return FALSE;
}

UCHAR kyr_hal_get_channel_ctl(kyr_hal* ah, const kyr_hal_channel* chan) {
  const USHORT rd = kyr_hal_get_regdomain(ah);
  const ULONG f = chan->channelFlags;
  // With no country set and one of these domain values, the answer comes from the channel flags
  // alone and the channel list is not consulted.
  if (KYR_HAL_PRIV(ah)->ah_currentRD == 0 && ((rd & 0xf0) == 0x60 || rd == 0x199)) {
    if ((f & 0xa0) == 0xa0) return 0xe1;
    if (kyr_hal_chan_mode_index(ah, chan) == 3) return 0xe2;
    if ((f & 0xd0) == 0xd0) return 0xe4;
    if ((f & 0x150) == 0x150) return 0xe3;
    return 0xe0;
  }
  const kyr_hal_channel_int* c = kyr_hal_find_channel(ah, chan);
  // 255 means the channel is not in the list.
  if (c == nullptr) return 255;
  UCHAR ctl = (UCHAR)c->conformanceTestLimit;
  // An OFDM channel in 2.4 GHz answers the 11g mode code where its domain gives the 11b one.
  if ((f & KYR_CHAN_OFDM) && (f & KYR_CHAN_2GHZ) && (ctl & 0x0f) == 1) ctl = (UCHAR)((ctl & 0xf0) | 2);
  return ctl;
}

std::int8_t kyr_hal_antenna_reduction(kyr_hal* ah, const kyr_hal_channel* chan, std::int8_t power) {
  const kyr_hal_channel_int* c = kyr_hal_find_channel(ah, chan);
  if (c == nullptr) return 0;
  // Takes twice the antenna value off the power and stops at 0: power 40 with antennaMax 6 gives
  // 28, power 10 gives 0.
  const int r = (int)power - 2 * (int)c->antennaMax;
  return (std::int8_t)(r < 0 ? 0 : r);
}
