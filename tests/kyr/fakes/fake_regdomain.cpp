// Fakes of the hardware layer's regulatory services (the channel-list builder and its getters),
// answered from the object's RegulatoryScript (the FakeHal's, or ChipRegulatory() for an object
// of a real chip attach).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "fake_regdomain.h"
#include "fake_services.h"

namespace {

// Answers regulatory queries from scripted data and logs the five hardware-layer calls in Calls(),
// so a test fills the script first and then checks the results and the log. Queries that take an
// object read its script; the country lookup and the domain check take none and search fixed
// tables instead. Building a channel list also changes the object, replacing its own channel copy
// and its current domain.
struct Country {
  const char* iso;
  USHORT code;
};
// JP is listed twice and lookup by letters stops at the first match, so it gives 392; 393 is
// reachable only through kyr_hal_regdomain_valid.
const Country kCountries[] = {{"US", 840}, {"DE", 276}, {"JP", 392}, {"JP", 393}, {"GB", 826},
                              {"FR", 250}, {"CA", 124}};

}  // namespace

namespace kyrfake {

RegulatoryScript& ChipRegulatory() {
  // Built once per process, so a change made by one test stays until something sets it back.
  static RegulatoryScript script = [] {
    RegulatoryScript r;
    for (USHORT ch = 1; ch <= 11; ch++) {
      // Channel 1 gives 2412 MHz and channel 11 gives 2462 MHz.
      const USHORT mhz = (USHORT)(2407 + 5 * ch);
      r.channels.push_back({mhz, 0xA0, 0, 20, 60, 0});
      r.channels.push_back({mhz, 0xC0, 0, 20, 60, 0});
    }
    return r;
  }();
  return script;
}

// Binaries with the fake device object replace this with the FakeHal's script (fake_hal.cpp).
__attribute__((weak)) RegulatoryScript& RegulatoryOf(kyr_hal*) { return ChipRegulatory(); }

}  // namespace kyrfake

HAL_BOOL kyr_hal_build_channel_list(kyr_hal* ah, kyr_hal_channel* chans, ULONG max, ULONG* nchans, UCHAR* classids,
                                    ULONG classids_capacity, ULONG* nclassids, USHORT cc, ULONG modes, ULONG outdoor,
                                    ULONG extended) {
  char b[96];
  std::snprintf(b, sizeof b, "kyr_hal_build_channel_list(max=%u,cc=%u,modes=0x%x,outdoor=%u,ext=%u)", max, cc,
                modes, outdoor, extended);
  kyrfake::Calls().push_back(b);
  const kyrfake::RegulatoryScript& r = kyrfake::RegulatoryOf(ah);
  // A scripted failure leaves every output and the object's channel list as they were; only the
  // call is logged.
  if (!r.build_ok) return 0;
  const auto& list = (cc != 0 && !r.country_channels.empty()) ? r.country_channels : r.channels;
  ULONG n = 0;
  for (const kyr_hal_channel& c : list) {
    if (n >= max) break;
    chans[n++] = c;
  }
  *nchans = n;
  // The object keeps the list too, sorted as the chips' channel lookup expects.
  kyr_hal_priv* p = KYR_HAL_PRIV(ah);
  // The object's copy has its own limit, KYR_HAL_MAX_CHANNELS, apart from the caller's max.
  p->ah_nchan = 0;
  for (ULONG i = 0; i < n && i < KYR_HAL_MAX_CHANNELS; i++) {
    kyr_hal_channel_int& c = p->ah_channels[p->ah_nchan++];
    c = {};
    c.channel = chans[i].channel;
    c.channelFlags = chans[i].channelFlags;
    c.privFlags = chans[i].privFlags;
    c.maxRegTxPower = chans[i].maxRegTxPower;
    c.maxTxPower = chans[i].maxTxPower;
    c.minTxPower = chans[i].minTxPower;
  }
  // Only the object's copy is sorted; the caller's array keeps the script's order.
  std::sort(p->ah_channels, p->ah_channels + p->ah_nchan,
            [](const kyr_hal_channel_int& a, const kyr_hal_channel_int& b) { return kyr_hal_chan_compare(&a, &b) < 0; });
  for (UCHAR id : r.class_ids) {
    // A zero marks a free slot, so the caller must clear the array and set *nclassids beforehand.
    // With {12, 0, 0}, id 12 changes nothing and id 5 lands in slot 1 and raises the count by one.
    // An id that finds no free slot is dropped.
    for (ULONG i = 0; i < classids_capacity; i++) {
      if (classids[i] == id) break;
      if (classids[i] == 0) {
        classids[i] = id;
        (*nclassids)++;
        break;
      }
    }
  }
  KYR_HAL_PRIV(ah)->ah_currentRD = cc;
  return n != 0;
}

void kyr_hal_get_regulatory_info(kyr_hal* ah, kyr_hal_reginfo* info) {
  const kyrfake::RegulatoryScript& r = kyrfake::RegulatoryOf(ah);
  kyrfake::Calls().push_back("kyr_hal_get_regulatory_info");
  std::memset(info, 0, sizeof *info);
  info->countryCode = r.info_country;
  info->eepromRegDomain = KYR_HAL_PRIV(ah)->ah_caps.eepromRegDomain;
  info->world = r.info_world;
  std::memcpy(info->iso, r.info_letters, 3);
}

ULONG kyr_hal_country_modes(kyr_hal* ah, USHORT cc) {
  kyrfake::Calls().push_back("kyr_hal_country_modes(" + std::to_string(cc) + ")");
  return kyrfake::RegulatoryOf(ah).country_modes;
}

USHORT kyr_hal_find_country(const char* iso) {
  kyrfake::Calls().push_back(std::string("kyr_hal_find_country(") + iso + ")");
  // Only the first two letters count, so "USA" also gives 840.
  for (const Country& c : kCountries)
    if (iso[0] == c.iso[0] && iso[1] == c.iso[1]) return c.code;
  return 0;
}

HAL_BOOL kyr_hal_regdomain_valid(USHORT rd) {
  kyrfake::Calls().push_back("kyr_hal_regdomain_valid(" + std::to_string(rd) + ")");
  // Bit 15 marks a country code: 0x8348 is 0x8000 plus 840 and is valid, while plain 0x348 is
  // sought among the pair codes and rejected.
  if (rd & 0x8000) {
    for (const Country& c : kCountries)
      if (c.code == (rd & 0x7fff)) return 1;
    return 0;
  }
  // A few pair codes of the tables: world pairs, FCC, ETSI, MKK.
  static const USHORT pairs[] = {0x00, 0x10, 0x30, 0x3a, 0x40, 0x60, 0x63, 0x64, 0x65};
  for (USHORT p : pairs)
    if (p == rd) return 1;
  return 0;
}
