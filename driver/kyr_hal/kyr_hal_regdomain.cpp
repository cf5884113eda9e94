// Regulatory domains: validity of the EEPROM value, the country and domains it gives, the Japan
// remap and the channel-list builder.
#include "kyr_hal/kyr_hal_regdomain.h"

#include <cstring>

namespace {

// Turns the regulatory value stored in the EEPROM into a country, a domain for each band and the
// sorted channel list the rest of the layer searches. The value is either a country code with bit
// 15 set or a domain pair code. kyr_hal_build_channel_list drives the work: it settles the
// country, applies the Japan remap, resolves both domains, filters the wireless modes and walks
// the band tables. Its results stay in the private part of the device object, where
// kyr_hal_get_regulatory_info and the channel lookups read them, so those give useful answers only
// after a build.
constexpr USHORT kCountryFlag = 0x8000;
// Upper limit in MHz when there is no country row or the caller asks for outdoor use.
constexpr ULONG kMaxFreq = 7000;
constexpr USHORT kDefaultCountry = 840;

// EEPROM words read through slot 128.
constexpr ULONG kEepromVersion = 0xc1;
constexpr ULONG kEepromRegCapOld = 0xcf;  // versions below 0x4000
constexpr ULONG kEepromRegCapNew = 0xca;

bool IsWorldPair(USHORT rd) { return (rd & 0xf0) == 0x60; }

// A chip without a read routine counts as a failed read, so callers need only one test.
bool EepromWord(kyr_hal* ah, ULONG offset, USHORT* value) {
  if (ah->ops.EepromRead == nullptr) return false;
  return ah->ops.EepromRead(ah, offset, value) != FALSE;
}

bool RegCapWord(kyr_hal* ah, USHORT* version, USHORT* cap) {
  // The version has to be read first, because it decides which offset holds the capability word.
  if (!EepromWord(ah, kEepromVersion, version)) return false;
  return EepromWord(ah, *version < 0x4000 ? kEepromRegCapOld : kEepromRegCapNew, cap);
}

// Bit j of a 128-bit mask kept in two words: j 70 is bit 6 of w[1]. j must stay below 128.
bool MaskHas(const kyr_hal_mask128& m, ULONG j) { return (m.w[j / 64] >> (j % 64)) & 1; }

// What the builder takes for one wireless mode.
struct ModeChoice {
  // Both domain and mask point into the caller's domain rows, so a ModeChoice must not outlive
  // them.
  const kyr_hal_domain_row* domain;
  const kyr_hal_mask128* mask;
  const kyr_hal_band_row* band;
  ULONG bandRows;
  ULONG ctl;
};

// Maps one mode bit to its domain, channel mask and band table; 5 GHz modes use rd5 and 2.4 GHz
// modes rd2. Bit j of the mask stands for row j of the table, so the two must stay paired. The low
// digit added to ctl tells the modes of a domain apart, and false means the mode has no table.
bool ChooseForMode(ULONG mode, const kyr_hal_domain_row* rd5, const kyr_hal_domain_row* rd2, ModeChoice* c) {
  switch (mode) {
    case 0x1:
    case 0x1000:
    case 0x8000:
    case 0x10000:
      *c = {rd5, &rd5->chan11a, kyr_hal_band_5g, KYR_HAL_NUM_BAND_5G, rd5->ctl};
      return true;
    case 0x2:
      *c = {rd5, &rd5->chanTurbo, kyr_hal_band_5g_turbo, KYR_HAL_NUM_BAND_5G_TURBO, (ULONG)rd5->ctl | 3};
      return true;
    case 0x40:
      *c = {rd5, &rd5->chan108a, kyr_hal_band_5g_turbo, KYR_HAL_NUM_BAND_5G_TURBO, (ULONG)rd5->ctl | 4};
      return true;
    case 0x4:
      *c = {rd2, &rd2->chan11b, kyr_hal_band_11b, KYR_HAL_NUM_BAND_11B, (ULONG)rd2->ctl | 1};
      return true;
    case 0x8:
    case 0x800:
    case 0x2000:
    case 0x4000:
      *c = {rd2, &rd2->chan11g, kyr_hal_band_11g, KYR_HAL_NUM_BAND_11G, (ULONG)rd2->ctl | 2};
      return true;
    case 0x20:
      *c = {rd2, &rd2->chan108g, kyr_hal_band_108g, KYR_HAL_NUM_BAND_108G, (ULONG)rd2->ctl | 4};
      return true;
    default:
      return false;
  }
}

bool IsDomainCode(USHORT code) {
  for (const kyr_hal_domain_row& d : kyr_hal_domains)
    if (d.code == code) return true;
  return false;
}

}  // namespace

// ---- Table lookups ----

const kyr_hal_country_row* kyr_hal_find_country_row(USHORT cc) {
  for (const kyr_hal_country_row& c : kyr_hal_countries)
    if (c.code == cc) return &c;
  return nullptr;
}

// Hands out a copy, so kyr_hal_get_domain can narrow the masks without touching the shared table.
HAL_BOOL kyr_hal_find_domain(USHORT code, kyr_hal_domain_row* out) {
  for (const kyr_hal_domain_row& d : kyr_hal_domains) {
    if (d.code != code) continue;
    *out = d;
    return TRUE;
  }
  return FALSE;
}

const kyr_hal_pair_row* kyr_hal_find_pair(USHORT code) {
  for (const kyr_hal_pair_row& p : kyr_hal_pairs)
    if (p.code == code) return &p;
  return nullptr;
}

HAL_BOOL kyr_hal_is_pair_code(USHORT code) { return kyr_hal_find_pair(code) != nullptr ? TRUE : FALSE; }

USHORT kyr_hal_find_country(const char* iso) {
  if (iso == nullptr || iso[0] == 0) return 0;
  // Only the first two letters are compared, and case matters. 0 means no match.
  for (const kyr_hal_country_row& c : kyr_hal_countries)
    if (c.iso[0] == iso[0] && c.iso[1] == iso[1]) return c.code;
  return 0;
}

// ---- Validity, country and domains ----

HAL_BOOL kyr_hal_regdomain_valid(USHORT rd) {
  // 0x8348 is looked up as country 840; without bit 15 the value must be a known pair code.
  if (rd & kCountryFlag) return kyr_hal_find_country_row(rd & 0x7fff) != nullptr ? TRUE : FALSE;
  return kyr_hal_is_pair_code(rd);
}

USHORT kyr_hal_regdomain_country(kyr_hal* ah) {
  const USHORT rd = kyr_hal_get_regdomain(ah);
  if (rd & kCountryFlag) return kyr_hal_find_country_row(rd & 0x7fff) != nullptr ? (USHORT)(rd & 0x7fff) : 0;
  const kyr_hal_pair_row* p = kyr_hal_find_pair(rd);
  return p != nullptr ? p->defaultCountry : 0;
}

// Tells whether a requested country fits the EEPROM value. No request (0) fits any value, an
// EEPROM country fits only itself, and 0 or 0x1ff leaves the choice open. A world pair accepts any
// country in the table, and another pair only the countries assigned to it.
HAL_BOOL kyr_hal_country_allowed(kyr_hal* ah, USHORT cc) {
  const USHORT rd = kyr_hal_get_regdomain(ah);
  if (cc == 0) return TRUE;
  if (rd & kCountryFlag) return cc == (rd & 0x7fff) ? TRUE : FALSE;
  if (rd == 0 || rd == 0x1ff) return TRUE;
  const kyr_hal_country_row* row = kyr_hal_find_country_row(cc);
  if (IsWorldPair(rd)) return row != nullptr ? TRUE : FALSE;
  for (const kyr_hal_country_row& c : kyr_hal_countries)
    if (c.code == cc && c.regDmnPair == rd) return TRUE;
  return FALSE;
}

// Resolves a code to the domain row for one band. Codes below 0x100 are pairs and are split into
// their 2.4 or 5 GHz half; larger ones are taken as domain codes directly. FALSE means the pair or
// the domain is unknown.
HAL_BOOL kyr_hal_get_domain(kyr_hal* ah, USHORT code, USHORT band, kyr_hal_domain_row* out) {
  const USHORT rd = kyr_hal_get_regdomain(ah);
  USHORT c = code;
  // Code 0 stands for "whatever the EEPROM says", but only if that value is a known domain or pair
  // and not a country.
  if (c == 0 && !(rd & kCountryFlag) && (IsDomainCode(rd) || kyr_hal_is_pair_code(rd))) c = rd;
  const kyr_hal_pair_row* pair = nullptr;
  USHORT dom = c;
  ULONG pflags = 0;
  if (c < 0x100) {
    pair = kyr_hal_find_pair(c);
    if (pair == nullptr) return FALSE;
    if (band & KYR_HAL_BAND_2GHZ) {
      dom = pair->regDmn2G;
      pflags = pair->flags2G;
    } else {
      dom = pair->regDmn5G;
      pflags = pair->flags5G;
    }
  }
  if (!kyr_hal_find_domain(dom, out)) return FALSE;
  if (pair != nullptr) {
    // A passive-scan bit survives only if the domain and the pair both have it.
    out->passiveMask &= pair->passiveMask;
    // Non-zero flags of the pair replace those of the domain; zero leaves the domain's own.
    if (c < 0x100 && pflags != 0) out->flags = pflags;
  }
  return TRUE;
}

// Starts from what the chip can do and removes what the country forbids, so it never adds a mode.
// A chip without GetWirelessModes ends with none.
ULONG kyr_hal_filter_country_modes(kyr_hal* ah, const kyr_hal_country_row* country, const kyr_hal_domain_row* rd5) {
  ULONG modes = ah->ops.GetWirelessModes != nullptr ? ah->ops.GetWirelessModes(ah) : 0;
  // 0x42 covers both 5 GHz turbo modes, 0x02 and 0x40. In the same way 0x6000 and 0x18000 below
  // each cover the two HT40 modes of a band.
  if (!country->allowTurbo5) modes &= ~0x42u;
  if (!country->allow108g) modes &= ~0x20u;
  if (!country->allow11g) modes &= ~0x08u;
  if (kyr_hal_mask_is_empty(rd5->chan11a.w)) modes &= ~0x01u;
  if (!country->allowHt20_2g) modes &= ~0x800u;
  if (!country->allowHt20_5g) modes &= ~0x1000u;
  if (!country->allowHt40_2g) modes &= ~0x6000u;
  if (!country->allowHt40_5g) modes &= ~0x18000u;
  return modes;
}

ULONG kyr_hal_country_modes(kyr_hal* ah, USHORT cc) {
  const kyr_hal_country_row* row = kyr_hal_find_country_row(cc);
  if (row == nullptr) return 0;
  kyr_hal_domain_row rd5;
  if (!kyr_hal_get_domain(ah, row->regDmnPair, KYR_HAL_BAND_5GHZ, &rd5)) return 0;
  return kyr_hal_filter_country_modes(ah, row, &rd5);
}

// ---- EEPROM regulatory capability ----

HAL_BOOL kyr_hal_eeprom_regcap_bit6(kyr_hal* ah) {
  USHORT version = 0, cap = 0;
  if (!RegCapWord(ah, &version, &cap)) return FALSE;
  return (cap & 0x40) ? TRUE : FALSE;
}

HAL_BOOL kyr_hal_eeprom_japan_flag(kyr_hal* ah) {
  USHORT version = 0, cap = 0;
  if (!RegCapWord(ah, &version, &cap)) return FALSE;
  // The flag moved within the word: bit 15 for versions below 0x4000, bit 11 from there on.
  const HAL_BOOL flag = (cap & (version < 0x4000 ? 0x8000 : 0x0800)) ? TRUE : FALSE;
  // The result is also kept in the device object; a failed read returns earlier and leaves the old
  // value there.
  KYR_HAL_PRIV(ah)->ah_japanFlag = flag;
  return flag;
}

// Replaces certain Japanese EEPROM values with others, in memory only. It may change both
// eepromRegDomain and ah_currentRD, so a caller has to read the domain again afterwards.
void kyr_hal_japan_remap(kyr_hal* ah) {
  kyr_hal_priv* p = KYR_HAL_PRIV(ah);
  const USHORT rd = kyr_hal_get_regdomain(ah);
  static const USHORT kValues[] = {0x40, 0x41, 0x43, 0x48, 0x4a, 0x4b, 0x4c, 0x8188,
                                   0x8189, 0x818a, 0x818b, 0x818c, 0x818d, 0x818f};
  static const USHORT kCountries[] = {392, 393, 394, 395, 396, 397, 399};
  bool applies = false;
  for (USHORT v : kValues) applies = applies || v == rd;
  // With no EEPROM value the country already chosen decides, which is why ah_currentRD must be set
  // before the call.
  if (rd == 0)
    for (USHORT c : kCountries) applies = applies || c == p->ah_currentRD;
  if (!applies) return;
  if (!kyr_hal_eeprom_japan_flag(ah) || !(p->ah_caps.wirelessModes & 0x01)) return;
  USHORT version = 0;
  if (!EepromWord(ah, kEepromVersion, &version)) return;
  const kyr_hal_remap_row* hit = nullptr;
  const USHORT stored = p->ah_caps.eepromRegDomain;
  // A stored value is looked up by itself, and an empty one by country. The test on hit makes the
  // first matching row win.
  if (stored != 0) {
    for (const kyr_hal_remap_row& r : kyr_hal_japan_remap_value)
      if (hit == nullptr && r.key == stored) hit = &r;
  } else {
    for (const kyr_hal_remap_row& r : kyr_hal_japan_remap_country)
      if (hit == nullptr && r.key == p->ah_currentRD) hit = &r;
  }
  if (hit == nullptr) return;
  // Version 0x5002 still takes the first column; 0x5003 takes the second.
  p->ah_caps.eepromRegDomain = version <= 0x5002 ? hit->upTo5002 : hit->above5002;
  p->ah_currentRD = kyr_hal_regdomain_country(ah);
}

// ---- Channel list ----

void kyr_hal_add_class_id(UCHAR* ids, ULONG capacity, ULONG* count, UCHAR id) {
  // The array is used as a set in which 0 marks a free slot, so the caller must pass it zeroed and
  // start the count itself. Repeats are ignored, and an id that finds no room is dropped silently.
  if (id == 0 || ids == nullptr) return;
  for (ULONG i = 0; i < capacity; i++) {
    if (ids[i] == id) return;
    if (ids[i] != 0) continue;
    ids[i] = id;
    if (count != nullptr) (*count)++;
    return;
  }
}

// Insertion sort in place; channels that compare equal keep their order. kyr_hal_find_channel
// needs this order for its binary search.
void kyr_hal_sort_channels(kyr_hal_channel_int* chans, ULONG count) {
  for (ULONG i = 1; i < count; i++) {
    const kyr_hal_channel_int v = chans[i];
    ULONG j = i;
    while (j > 0 && kyr_hal_chan_compare(&chans[j - 1], &v) > 0) {
      chans[j] = chans[j - 1];
      j--;
    }
    chans[j] = v;
  }
}

HAL_BOOL kyr_hal_build_channel_list(kyr_hal* ah, kyr_hal_channel* chans, ULONG max, ULONG* nchans, UCHAR* classids,
                                    ULONG classids_capacity, ULONG* nclassids, USHORT cc, ULONG modes,
                                    ULONG outdoor, ULONG extended) {
  kyr_hal_priv* p = KYR_HAL_PRIV(ah);
  ULONG upperLimit = kMaxFreq;
  ULONG dfsType = 0;
  ULONG n = 0;
  // Cleared first so that each early return below reports no channels.
  if (nchans != nullptr) *nchans = 0;

  USHORT rd = kyr_hal_get_regdomain(ah);
  if (!kyr_hal_regdomain_valid(rd)) return FALSE;

  // The country the EEPROM implies takes precedence over the one asked for.
  p->ah_currentRD = kyr_hal_regdomain_country(ah);
  if (p->ah_currentRD == 0) {
    if (!kyr_hal_country_allowed(ah, cc)) return FALSE;
    // Reached only when the EEPROM implies no country. If the caller names none either and the
    // EEPROM value is 0, 840 is used.
    p->ah_currentRD = cc & 0x3fff;
    if (p->ah_currentRD == 0 && rd == 0) p->ah_currentRD = kDefaultCountry;
  }

  kyr_hal_japan_remap(ah);
  // Read again because the remap may have replaced the value.
  rd = kyr_hal_get_regdomain(ah);

  const kyr_hal_country_row* country = nullptr;
  USHORT pair = rd;
  if (p->ah_currentRD != 0) {
    country = kyr_hal_find_country_row(p->ah_currentRD);
    if (country == nullptr) return FALSE;
    pair = country->regDmnPair;
    // Country 840 asked for on a world adapter does not use its own pair: 0x63 to 0x65 give 0x10,
    // and the other world values give 0x3a or 0x10 by bit 6 of the EEPROM capability word.
    if (IsWorldPair(rd) && cc == kDefaultCountry) {
      if (rd == 0x63 || rd == 0x64 || rd == 0x65)
        pair = 0x10;
      else
        pair = kyr_hal_eeprom_regcap_bit6(ah) ? 0x3a : 0x10;
    }
  } else if (rd & kCountryFlag) {
    // The EEPROM names the "no country set" row (country 0). Taken as a pair code, 0x8000 names no
    // domain and the adapter would have no channel at all: the row is used as for any country the
    // EEPROM names (its pair, mode filter, upper limit and letters).
    country = kyr_hal_find_country_row(rd & 0x7fff);
    if (country == nullptr) return FALSE;
    pair = country->regDmnPair;
  }

  kyr_hal_domain_row rd5, rd2;
  if (!kyr_hal_get_domain(ah, pair, KYR_HAL_BAND_5GHZ, &rd5)) return FALSE;
  if (!kyr_hal_get_domain(ah, pair, KYR_HAL_BAND_2GHZ, &rd2)) return FALSE;

  if (rd5.dfsMask & 0x5) dfsType = 1;
  // Comes second so that bit 1 wins: a mask of 0x3 gives type 2.
  if (rd5.dfsMask & 0x2) dfsType = 2;
  if (dfsType != p->ah_dfsDomain) {
    // The old radar detection is detached before the new type is recorded, and nothing happens
    // here when the type stays the same.
    if (p->ah_dfsDomain != 0 && ah->ops.DfsDetach != nullptr) ah->ops.DfsDetach(ah);
    p->ah_dfsDomain = dfsType;
    if (dfsType != 0 && ah->ops.DfsAttach != nullptr && ah->ops.DfsAttach(ah) != 0) return FALSE;
  }

  ULONG allowed;
  if (country != nullptr) {
    allowed = kyr_hal_filter_country_modes(ah, country, &rd5);
    // Indoors the country's limit applies. The edge test below allows 10 MHz beyond it, so a 20
    // MHz channel may be centred at the limit itself.
    if (outdoor == 0) upperLimit = country->upperLimit;
  } else {
    allowed = ah->ops.GetWirelessModes != nullptr ? ah->ops.GetWirelessModes(ah) : 0;
  }

  // Keeps n within ah_channels whatever the caller says; chans must have room for max entries.
  if (max > KYR_HAL_MAX_CHANNELS) max = KYR_HAL_MAX_CHANNELS;
  const bool halfOk = (p->ah_caps.capBits >> KYR_HAL_CAPBIT_HALF) & 1;
  const bool quarterOk = (p->ah_caps.capBits >> KYR_HAL_CAPBIT_QUARTER) & 1;

  bool full = false;
  for (const kyr_hal_mode_row& m : kyr_hal_modes) {
    if (full) break;
    // A mode must be both asked for by the caller and left over by the country filter.
    if (!(m.mode & modes) || !(m.mode & allowed)) continue;
    USHORT lowEdge = 0, highEdge = 0;
    if (ah->ops.GetChannelEdges == nullptr ||
        !ah->ops.GetChannelEdges(ah, (USHORT)m.channelFlags, &lowEdge, &highEdge))
      continue;
    ModeChoice c;
    if (!ChooseForMode(m.mode, &rd5, &rd2, &c)) continue;
    if (kyr_hal_mask_is_empty(c.mask->w)) continue;
    // HT40 needs 20 MHz more on one side, so these two modes start 20 MHz higher and the next two
    // end 20 MHz lower. A row from 5180 to 5240 in steps of 20 then starts at 5200, or ends at
    // 5220.
    const int startOff = (m.mode == 0x4000 || m.mode == 0x10000) ? 20 : 0;
    const int endOff = (m.mode == 0x2000 || m.mode == 0x8000) ? -20 : 0;
    for (ULONG j = 0; j < 128 && !full; j++) {
      if (!MaskHas(*c.mask, j) || j >= c.bandRows) continue;
      const kyr_hal_band_row& b = c.band[j];
      // Recorded before the channel checks, so a row's class id is listed even if none of its
      // channels passes.
      kyr_hal_add_class_id(classids, classids_capacity, nclassids, b.regClassId);
      // A step of 0 would keep the loop below from ever ending.
      if (b.channelSep == 0) continue;
      for (int f = (int)b.lowChannel + startOff; f <= (int)b.highChannel + endOff; f += b.channelSep) {
        if (f < lowEdge || f > highEdge) continue;
        if (b.channelBW == 10 && !halfOk) continue;
        if (b.channelBW == 5 && !quarterOk) continue;
        // The country's upper limit bounds the channel's upper edge.
        if ((ULONG)f + b.channelBW / 2 > upperLimit + 10) continue;
        if (n >= max) {
          full = true;
          break;
        }
        // Bit 63 marks rows that are given only to callers asking for the extended list.
        if ((b.usePassScan >> 63) && extended == 0) continue;
        kyr_hal_channel_int& ch = p->ah_channels[n++];
        std::memset(&ch, 0, sizeof ch);
        ch.channel = (std::uint16_t)f;
        ch.channelFlags = m.channelFlags;
        if (b.channelBW == 5) ch.channelFlags |= KYR_CHAN_QUARTER;
        if (b.channelBW == 10) ch.channelFlags |= KYR_CHAN_HALF;
        // Passive scan applies when the domain and the band row share at least one bit; the radar
        // flag below works the same way.
        if (c.domain->passiveMask & b.usePassScan) ch.channelFlags |= KYR_CHAN_PASSIVE;
        if (c.domain->dfsMask & b.useDfs) ch.privFlags |= KYR_CHAN_PRIV_DFS;
        if ((c.domain->dfsMask & 0x2) && (b.useDfs & 0x2)) ch.privFlags |= KYR_CHAN_PRIV_DFS2;
        if (c.domain->flags & 0x40) ch.privFlags |= KYR_CHAN_PRIV_DOMAIN40;
        ch.maxRegTxPower = (std::int8_t)b.powerDfs;
        ch.antennaMax = b.antennaMax;
        ch.regDmnFlags = c.domain->flags;
        ch.conformanceTestLimit = c.ctl;
      }
    }
  }

  // With no channel found nothing has been written to ah_channels, so the previous list and its
  // count stay valid.
  if (n != 0) {
    kyr_hal_sort_channels(p->ah_channels, n);
    p->ah_nchan = n;
    kyr_hal_printf(ah, "Channel list:\n");
    for (ULONG i = 0; i < n; i++) {
      const kyr_hal_channel_int& ch = p->ah_channels[i];
      kyr_hal_printf(ah, "chan: %d flags: 0x%x\n", (int)ch.channel, (unsigned)ch.channelFlags);
      // The power limits start at 0 and stay so if the chip has no routine to fill them.
      chans[i] = kyr_hal_channel{ch.channel, ch.channelFlags, ch.privFlags, ch.maxRegTxPower, 0, 0};
    }
    if (ah->ops.GetChipPowerLimits != nullptr) ah->ops.GetChipPowerLimits(ah, chans, n);
    // Entry i is the same channel in both arrays, so the limits the chip filled in can be copied
    // back by index.
    for (ULONG i = 0; i < n; i++) {
      p->ah_channels[i].maxTxPower = chans[i].maxTxPower;
      p->ah_channels[i].minTxPower = chans[i].minTxPower;
    }
  }

  // From here on the country and domains are recorded even if the list came out empty, in which
  // case the return value is FALSE.
  if (nchans != nullptr) *nchans = n;
  ah->ah_countryCode = p->ah_currentRD;
  p->ah_regPair = pair;
  p->ah_currentRD5G = rd5.code;
  p->ah_currentRD2G = rd2.code;
  p->ah_iso[0] = country != nullptr ? country->iso[0] : 0;
  p->ah_iso[1] = country != nullptr ? country->iso[1] : 0;
  p->ah_iso[2] = 0;
  return n != 0 ? TRUE : FALSE;
}

void kyr_hal_get_regulatory_info(kyr_hal* ah, kyr_hal_reginfo* info) {
  const kyr_hal_priv* p = KYR_HAL_PRIV(ah);
  const USHORT rd = kyr_hal_get_regdomain(ah);
  std::memset(info, 0, sizeof *info);
  info->countryCode = p->ah_currentRD;
  info->eepromRegDomain = p->ah_caps.eepromRegDomain;
  info->regDomain5G = p->ah_currentRD5G;
  info->regDomain2G = p->ah_currentRD2G;
  // Value 0, the world pairs 0x60 to 0x6f and 0x199 count as world; a value with the country flag
  // keeps the 0 set by memset.
  if (rd == 0)
    info->world = 1;
  else if (!(rd & kCountryFlag))
    info->world = (IsWorldPair(rd) || rd == 0x199) ? 1 : 0;
  info->iso[0] = p->ah_iso[0];
  info->iso[1] = p->ah_iso[1];
  info->iso[2] = 0;
}
