// The capability answers of the three chips with the tunables at their defaults, as the hardware
// layer documents them: the expectations the driver-core attach cases are computed from, and a
// check of the fake HAL's chip profiles.
#pragma once

#include <platform/nt.h>

#include <vector>

struct ChipCapRow {
  ULONG type;
  ULONG subtype;
  ULONG status[3];  // KV3301, KV3302, KV3303
  ULONG value[3];   // the result word where the answer carries one (status 0)
  bool has_value;
};

inline int ChipIndex(USHORT devid) { return devid == 0x3301 ? 0 : devid == 0x3302 ? 1 : 2; }

inline const std::vector<ChipCapRow>& ChipCapTable() {
  static const std::vector<ChipCapRow> rows = {
      {0, 0, {0, 0, 0}, {0x10, 0x10, 0x10}, true},  // EEPROM regulatory value (as scripted)
      {1, 0, {0, 0, 0}, {}, false},     {1, 1, {13, 13, 13}, {}, false}, {1, 2, {0, 0, 0}, {}, false},
      {1, 3, {13, 13, 13}, {}, false},  {1, 4, {0, 0, 0}, {}, false},    {1, 5, {0, 0, 0}, {}, false},
      {1, 127, {0, 13, 13}, {}, false}, {2, 0, {0, 13, 13}, {}, false},  {3, 0, {0, 13, 13}, {}, false},
      {4, 0, {1, 1, 1}, {}, false},     {5, 0, {13, 13, 13}, {}, false},
      {6, 0, {0, 0, 0}, {128, 40, 40}, true},
      {7, 0, {0, 0, 0}, {6, 6, 4}, true},
      {8, 0, {12, 12, 12}, {}, false},  {9, 0, {0, 0, 0}, {}, false},    {10, 0, {13, 13, 13}, {}, false},
      {11, 0, {0, 0, 0}, {0, 0, 0}, true},
      {12, 0, {13, 13, 13}, {}, false}, {13, 0, {0, 13, 13}, {}, false}, {14, 0, {0, 13, 13}, {}, false},
      {15, 0, {0, 0, 0}, {}, false},    {15, 1, {0, 0, 0}, {63, 63, 63}, true},
      {15, 2, {0, 0, 0}, {0, 0, 0}, true}, {15, 3, {0, 0, 0}, {0, 0, 0}, true},
      {15, 4, {13, 13, 13}, {}, false}, {16, 0, {13, 13, 13}, {}, false}, {17, 0, {13, 13, 13}, {}, false},
      {18, 0, {0, 0, 0}, {}, false},    {19, 0, {13, 13, 13}, {}, false}, {19, 1, {13, 13, 13}, {}, false},
      {20, 0, {13, 13, 13}, {}, false}, {21, 0, {13, 13, 13}, {}, false}, {22, 0, {0, 13, 13}, {}, false},
      {23, 0, {0, 0, 0}, {}, false},    {24, 0, {13, 13, 13}, {}, false},
      {25, 0, {13, 13, 13}, {}, false}, {25, 1, {13, 13, 13}, {}, false}, {25, 2, {0, 0, 0}, {0, 0, 0}, true},
      {25, 3, {13, 13, 13}, {}, false}, {26, 0, {13, 13, 13}, {}, false}, {27, 0, {13, 13, 13}, {}, false},
      {28, 0, {0, 0, 0}, {}, false},    {29, 0, {13, 13, 13}, {}, false}, {29, 1, {13, 13, 13}, {}, false},
      {30, 0, {13, 13, 13}, {}, false}, {31, 0, {13, 13, 13}, {}, false}, {32, 0, {13, 13, 13}, {}, false},
      {33, 0, {0, 0, 0}, {0, 0, 0}, true}, {34, 0, {0, 0, 0}, {0, 0, 0}, true},
      {35, 0, {0, 0, 0}, {0, 0, 0}, true}, {36, 0, {0, 0, 0}, {6, 6, 6}, true},
      {37, 0, {13, 13, 13}, {}, false}, {38, 0, {12, 12, 12}, {}, false},
  };
  return rows;
}
