// Device data of the RF back-ends (kh_rf_data.cpp) and the helpers they share.
#pragma once

#include <cstdint>

#include "kyr_hal/regchip/kh_regchip.h"

// Pairs a power byte from the EEPROM image with the RF word that SetChannel89 sends when the byte
// equals key.
struct kh_rf_power_word {
  std::uint8_t key;
  std::uint32_t word;
};

// The 15-row tables are indexed by channel number; Row() sends numbers above 14 to the last row.
extern const std::uint32_t kh_rf_chan_type4[15][3];
extern const std::uint32_t kh_rf_chan_type10[15][3];
extern const std::uint32_t kh_rf_chan_type5_2g[16][2];
// Rows come from kh_rf_row_5g: channel 36 gives 5, 149 gives 36, 196 gives 48.
extern const std::uint32_t kh_rf_chan_type5_5g[49][4];
extern const std::uint32_t kh_rf_chan_type13[15][2];
// Indexed by set, channel row and word; set 11 is the fallback when no set locks.
extern const std::uint32_t kh_rf_sets_type8[12][15][3];
extern const std::uint32_t kh_rf_sets_type9[12][15][3];
extern const std::uint32_t kh_rf_sets_cck[12][15][3];
extern const kh_rf_power_word kh_rf_power_type8[19];
extern const kh_rf_power_word kh_rf_power_type9[19];

extern const kh_reg_value kh_bb_kv3302_type4[61];
extern const kh_reg_value kh_bb_kv3302_type10[64];
extern const kh_reg_value kh_bb_kv3302_type5[59];
extern const kh_reg_value kh_bb_kv3302_type89[50];
extern const kh_reg_value kh_bb_kv3303_type4[41];
extern const kh_reg_value kh_bb_kv3303_type10[44];
extern const kh_reg_value kh_bb_kv3303_type5[47];
extern const kh_reg_value kh_bb_kv3303_type13[74];

// Row of the type-5 5 GHz table for a channel number.
inline unsigned kh_rf_row_5g(unsigned chan) { return (chan >= 34 && chan <= 48) ? chan / 2 - 13 : chan / 4 - 1; }
