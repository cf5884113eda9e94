// Regulatory tables and the internal steps of the channel-list builder. The public entry points
// (builder, lookups, summary) are in kyr_hal.h.
#pragma once

#include <platform/nt.h>

#include <cstdint>

#include "kyr_hal/kyr_hal.h"

// Wireless mode and the channel flags its channels carry, in the order the builder walks them.
struct kyr_hal_mode_row {
  std::uint32_t mode;
  std::uint32_t channelFlags;
};

// A country: its domain pair, letters, name, what it allows and its upper frequency limit.
struct kyr_hal_country_row {
  std::uint16_t code;
  std::uint16_t regDmnPair;
  char iso[3];
  const char* name;
  std::uint32_t allow11g;
  std::uint32_t allowTurbo5;
  std::uint32_t allow108g;
  std::uint32_t allowHt20_2g;
  std::uint32_t allowHt40_2g;
  std::uint32_t allowHt20_5g;
  std::uint32_t allowHt40_5g;
  std::uint32_t upperLimit;  // MHz
};

// A domain pair: one 5 GHz and one 2.4 GHz domain.
struct kyr_hal_pair_row {
  std::uint16_t code;
  std::uint16_t regDmn5G;
  std::uint16_t regDmn2G;
  std::uint16_t reserved0;
  std::uint32_t flags5G;
  std::uint32_t flags2G;
  std::uint64_t passiveMask;
  std::uint16_t defaultCountry;
  std::uint8_t reserved1[6];
};

// 128 bits over the rows of a band table (word 0 holds rows 0-63).
struct kyr_hal_mask128 {
  std::uint64_t w[2];
};

// A regulatory domain; each mask selects rows of one band table.
struct kyr_hal_domain_row {
  std::uint16_t code;
  std::uint8_t ctl;
  std::uint8_t reserved0;
  std::uint32_t reserved1;
  std::uint64_t dfsMask;
  std::uint64_t passiveMask;
  std::uint32_t flags;
  std::uint32_t reserved2;
  kyr_hal_mask128 chan11a;    // over the 5 GHz table
  kyr_hal_mask128 chanTurbo;  // over the 5 GHz turbo table
  kyr_hal_mask128 chan108a;   // over the 5 GHz turbo table
  kyr_hal_mask128 chan11b;    // over the 11b table
  kyr_hal_mask128 chan11g;    // over the 11g table
  kyr_hal_mask128 chan108g;   // over the 108g table
};

// One row of a band table: channels low, low + step, ... up to high.
struct kyr_hal_band_row {
  std::uint16_t lowChannel;   // MHz
  std::uint16_t highChannel;  // MHz
  std::uint8_t powerDfs;      // dBm
  std::uint8_t antennaMax;    // dBi
  std::uint8_t channelBW;     // 20, 40, 10 (half rate) or 5 (quarter rate) MHz
  std::uint8_t channelSep;    // MHz
  std::uint64_t useDfs;
  std::uint64_t usePassScan;  // bit 63: only with the extended-channel flag
  std::uint8_t regClassId;
  std::uint8_t reserved[7];
};

// Japan remap: key, replacement for EEPROM versions up to 0x5002, replacement above.
struct kyr_hal_remap_row {
  std::uint16_t key;
  std::uint16_t upTo5002;
  std::uint16_t above5002;
};

#define KYR_HAL_NUM_MODES 12
#define KYR_HAL_NUM_COUNTRIES 144
#define KYR_HAL_NUM_PAIRS 80
#define KYR_HAL_NUM_DOMAINS 50
#define KYR_HAL_NUM_BAND_11B 25
#define KYR_HAL_NUM_BAND_11G 16
#define KYR_HAL_NUM_BAND_108G 5
#define KYR_HAL_NUM_BAND_5G 50
#define KYR_HAL_NUM_BAND_5G_TURBO 64
#define KYR_HAL_NUM_REMAP_VALUE 14
#define KYR_HAL_NUM_REMAP_COUNTRY 7

extern const kyr_hal_mode_row kyr_hal_modes[KYR_HAL_NUM_MODES];
extern const kyr_hal_country_row kyr_hal_countries[KYR_HAL_NUM_COUNTRIES];
extern const kyr_hal_pair_row kyr_hal_pairs[KYR_HAL_NUM_PAIRS];
extern const kyr_hal_domain_row kyr_hal_domains[KYR_HAL_NUM_DOMAINS];
extern const kyr_hal_band_row kyr_hal_band_11b[KYR_HAL_NUM_BAND_11B];
extern const kyr_hal_band_row kyr_hal_band_11g[KYR_HAL_NUM_BAND_11G];
extern const kyr_hal_band_row kyr_hal_band_108g[KYR_HAL_NUM_BAND_108G];
extern const kyr_hal_band_row kyr_hal_band_5g[KYR_HAL_NUM_BAND_5G];
extern const kyr_hal_band_row kyr_hal_band_5g_turbo[KYR_HAL_NUM_BAND_5G_TURBO];
extern const kyr_hal_remap_row kyr_hal_japan_remap_value[KYR_HAL_NUM_REMAP_VALUE];
extern const kyr_hal_remap_row kyr_hal_japan_remap_country[KYR_HAL_NUM_REMAP_COUNTRY];

// Band selectors of kyr_hal_get_domain.
#define KYR_HAL_BAND_2GHZ 0x80
#define KYR_HAL_BAND_5GHZ 0xff7f

// ---- Table lookups ----
const kyr_hal_country_row* kyr_hal_find_country_row(USHORT cc);
// Copies the whole domain row of that code; FALSE when there is none.
HAL_BOOL kyr_hal_find_domain(USHORT code, kyr_hal_domain_row* out);
HAL_BOOL kyr_hal_is_pair_code(USHORT code);
const kyr_hal_pair_row* kyr_hal_find_pair(USHORT code);

// ---- Steps of the builder ----
USHORT kyr_hal_regdomain_country(kyr_hal* ah);
HAL_BOOL kyr_hal_country_allowed(kyr_hal* ah, USHORT cc);
HAL_BOOL kyr_hal_get_domain(kyr_hal* ah, USHORT code, USHORT band, kyr_hal_domain_row* out);
ULONG kyr_hal_filter_country_modes(kyr_hal* ah, const kyr_hal_country_row* country, const kyr_hal_domain_row* rd5);
HAL_BOOL kyr_hal_eeprom_regcap_bit6(kyr_hal* ah);
HAL_BOOL kyr_hal_eeprom_japan_flag(kyr_hal* ah);
void kyr_hal_japan_remap(kyr_hal* ah);
void kyr_hal_add_class_id(UCHAR* ids, ULONG capacity, ULONG* count, UCHAR id);
void kyr_hal_sort_channels(kyr_hal_channel_int* chans, ULONG count);
