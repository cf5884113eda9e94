// The fake channel-list builder and regulatory getters of the hardware layer (fake_regdomain.cpp):
// what they answer, per device object.
#pragma once

#include <vector>

#include "kyr_hal/kyr_hal.h"

namespace kyrfake {

// What the fake channel-list builder and regulatory getters answer.
struct RegulatoryScript {
  bool build_ok = true;                  // FALSE from kyr_hal_build_channel_list
  std::vector<kyr_hal_channel> channels; // the list it produces (capped at the caller's maximum)
  std::vector<kyr_hal_channel> country_channels;  // the list for a non-zero country, when set
  std::vector<UCHAR> class_ids;          // regulatory class ids it adds
  ULONG country_modes = 0x0C;            // kyr_hal_country_modes for any country
  USHORT info_country = 0;               // kyr_hal_get_regulatory_info: country code in use
  char info_letters[3] = {0, 0, 0};
  UCHAR info_world = 0;
};

// The script answered for an object: a FakeHal's own (fake_hal.cpp), else ChipRegulatory().
RegulatoryScript& RegulatoryOf(kyr_hal* ah);
// The script for objects a real chip attach made (channels 1 to 11 of 2.4 GHz until set).
RegulatoryScript& ChipRegulatory();

}  // namespace kyrfake
