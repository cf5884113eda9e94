// Fakes of the hardware layer's regulatory services (the channel-list builder and its getters),
// answered from the FakeHal's RegulatoryScript.
#include <cstdio>
#include <cstring>
#include <string>

#include "fake_hal.h"
#include "fake_services.h"

namespace {

struct Country {
  const char* iso;
  USHORT code;
};
const Country kCountries[] = {{"US", 840}, {"DE", 276}, {"JP", 392}, {"JP", 393}, {"GB", 826},
                              {"FR", 250}, {"CA", 124}};

}  // namespace

HAL_BOOL kyr_hal_build_channel_list(kyr_hal* ah, kyr_hal_channel* chans, ULONG max, ULONG* nchans, UCHAR* classids,
                                    ULONG classids_capacity, ULONG* nclassids, USHORT cc, ULONG modes, ULONG outdoor,
                                    ULONG extended) {
  kyrfake::FakeHal& f = kyrfake::FakeHal::Of(ah);
  char b[96];
  std::snprintf(b, sizeof b, "kyr_hal_build_channel_list(max=%u,cc=%u,modes=0x%x,outdoor=%u,ext=%u)", max, cc,
                modes, outdoor, extended);
  kyrfake::Calls().push_back(b);
  const kyrfake::RegulatoryScript& r = f.reg;
  if (!r.build_ok) return 0;
  const auto& list = (cc != 0 && !r.country_channels.empty()) ? r.country_channels : r.channels;
  ULONG n = 0;
  for (const kyr_hal_channel& c : list) {
    if (n >= max) break;
    chans[n++] = c;
  }
  *nchans = n;
  for (UCHAR id : r.class_ids) {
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
  kyrfake::FakeHal& f = kyrfake::FakeHal::Of(ah);
  kyrfake::Calls().push_back("kyr_hal_get_regulatory_info");
  std::memset(info, 0, sizeof *info);
  info->countryCode = f.reg.info_country;
  info->eepromRegDomain = KYR_HAL_PRIV(ah)->ah_caps.eepromRegDomain;
  info->world = f.reg.info_world;
  std::memcpy(info->iso, f.reg.info_letters, 3);
}

ULONG kyr_hal_country_modes(kyr_hal* ah, USHORT cc) {
  kyrfake::Calls().push_back("kyr_hal_country_modes(" + std::to_string(cc) + ")");
  return kyrfake::FakeHal::Of(ah).reg.country_modes;
}

USHORT kyr_hal_find_country(const char* iso) {
  kyrfake::Calls().push_back(std::string("kyr_hal_find_country(") + iso + ")");
  for (const Country& c : kCountries)
    if (iso[0] == c.iso[0] && iso[1] == c.iso[1]) return c.code;
  return 0;
}

HAL_BOOL kyr_hal_regdomain_valid(USHORT rd) {
  kyrfake::Calls().push_back("kyr_hal_regdomain_valid(" + std::to_string(rd) + ")");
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
