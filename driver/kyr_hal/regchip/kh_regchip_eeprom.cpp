// EEPROM image of the register chips, the regulatory code conversion, the EEPROM read slot,
// per-channel transmit power and the statistics reset.
#include "kyr_hal/regchip/kh_regchip.h"

namespace {

// Turns the chip's EEPROM contents into a regulatory code and per-channel transmit power.
// kyr_hal_eeprom_read_image must run first: it fills rc->eeImage, which the code conversion and
// the power calculation read. Power takes two steps, ComputeRaw picking or interpolating
// calibration bytes and Store adjusting them by the powerControl state bits into rc->chanPower.
// The EEPROM read slot goes to the device instead of the copy, and the statistics reset is
// independent of both.
struct RegcodeTable {
  kh_regcode_row rows[KH_REGCODE_ROWS];
};

// EEPROM regulatory code -> country code, searched from the first row.
constexpr RegcodeTable kRegcodeKv3302 = {{
    {0, 0}, {16, 840}, {32, 124}, {33, 32}, {34, 76}, {48, 276}, {49, 724}, {50, 250}, {51, 804}, {52, 40},
    {53, 756}, {54, 56}, {64, 4013}, {65, 4013}, {66, 36}, {67, 156}, {68, 344}, {69, 410}, {70, 554},
    {71, 702}, {72, 158}, {73, 4015}, {80, 376}, {81, 484}, {82, 208}, {83, 246}, {84, 276}, {85, 300},
    {86, 352}, {87, 372}, {88, 380}, {89, 442}, {90, 528}, {91, 578}, {92, 620}, {93, 752}, {94, 826},
    {95, 100}, {96, 191}, {97, 196}, {98, 203}, {99, 233}, {100, 348}, {101, 428}, {102, 440}, {103, 616},
    {104, 642}, {105, 643}, {106, 703}, {107, 705}, {108, 792}, {109, 356}, {110, 360}, {111, 458},
    {112, 608}, {113, 764}, {114, 48}, {115, 818}, {116, 400}, {117, 414}, {118, 422}, {119, 504}, {120, 512},
    {121, 682}, {122, 710}, {123, 784}, {125, 152}, {126, 170}, {127, 218}, {128, 604}, {129, 858},
    {130, 862}, {131, 255}, {132, 255}, {133, 438}, {160, 393}, {161, 394}, {162, 395}, {163, 396},
    {164, 397}, {165, 399}, {166, 4007}, {167, 4008}, {168, 4009}, {169, 4010}, {170, 4011}, {171, 4012},
    {172, 4013}, {173, 4014}, {174, 4015}, {175, 4016}, {176, 4017}, {177, 4018}, {178, 4019}, {179, 4020},
    {180, 4021}, {181, 4022}, {182, 4023}, {183, 4024}, {184, 4025}, {185, 4026}, {186, 4027}, {187, 4028},
    {188, 4029}, {189, 4030}, {190, 4031}, {191, 4032}, {192, 4033}, {193, 4034}, {194, 4035}, {208, 8},
    {209, 12}, {210, 51}, {211, 31}, {212, 112}, {213, 84}, {214, 68}, {215, 96}, {216, 188}, {217, 214},
    {218, 222}, {219, 268}, {220, 320}, {221, 340}, {222, 364}, {223, 398}, {224, 408}, {225, 411},
    {226, 412}, {227, 446}, {228, 807}, {229, 470}, {230, 492}, {231, 586}, {232, 591}, {233, 630},
    {234, 634}, {235, 891}, {236, 760}, {237, 780}, {238, 788}, {239, 840}, {240, 842}, {241, 704},
    {242, 887}, {243, 716},
}};

// KV3303's table differs in one row.
constexpr RegcodeTable MakeKv3303Table() {
  // Wrapping the array in a struct lets it be copied by value in a constant expression. The row is
  // found by its code, not its position, so rows may be added freely.
  RegcodeTable t = kRegcodeKv3302;
  for (kh_regcode_row& r : t.rows)
    if (r.code == 73) r.country = 4013;
  return t;
}
constexpr RegcodeTable kRegcodeKv3303 = MakeKv3303Table();

// KV3302's pair codes for 0x9b..0x9f and 0xf4..0xfb.
struct PairRow {
  // The pair value is returned without bit 15, which is what tells it apart from a country code
  // made by FromTable.
  USHORT code;
  USHORT pair;
};
constexpr PairRow kKv3302Pairs[] = {
    {0x9b, 0x53}, {0x9c, 0x54}, {0x9d, 0x58}, {0x9e, 0x5c}, {0x9f, 0x13}, {0xf4, 0x07}, {0xf5, 0x08},
    {0xf6, 0x32}, {0xf7, 0x38}, {0xf8, 0x39}, {0xf9, 0x40}, {0xfa, 0x42}, {0xfb, 0x46},
};

// Bit 15 marks a country code: code 16 maps to 840 = 0x348 and returns 0x8348. An unknown code
// returns 0x8000, the same as code 0.
USHORT FromTable(const kh_regcode_row* table, ULONG code) {
  for (ULONG i = 0; i < KH_REGCODE_ROWS; i++)
    if (table[i].code == code) return static_cast<USHORT>(0x8000 | table[i].country);
  return 0x8000;
}

// 5 GHz channel power: one calibration point, or a step between two points. Channel 38 takes P0
// from its own point.
struct Cal5Row {
  UCHAR chan;
  UCHAR a;   // first point
  UCHAR b;   // second point
  UCHAR n;   // step n of d (0: point a alone)
  UCHAR d;
};
constexpr Cal5Row kCal5[] = {
    {8, 2, 2, 0, 1},     {12, 2, 2, 0, 1},    {16, 2, 2, 0, 1},    {34, 3, 3, 0, 1},    {36, 3, 3, 0, 1},
    {38, 2, 2, 0, 1},    {40, 5, 5, 0, 1},    {42, 5, 6, 1, 4},    {44, 5, 6, 2, 4},    {46, 5, 6, 3, 4},
    {48, 6, 6, 0, 1},    {52, 7, 7, 0, 1},    {56, 7, 8, 1, 3},    {60, 7, 8, 2, 3},    {64, 8, 8, 0, 1},
    {100, 9, 9, 0, 1},   {104, 9, 10, 1, 3},  {108, 9, 10, 2, 3},  {112, 10, 10, 0, 1}, {116, 10, 11, 1, 4},
    {120, 10, 11, 2, 4}, {124, 10, 11, 3, 4}, {128, 11, 11, 0, 1}, {132, 11, 12, 1, 3}, {136, 11, 12, 2, 3},
    {140, 12, 12, 0, 1}, {149, 13, 13, 0, 1}, {153, 13, 14, 1, 4}, {157, 13, 14, 2, 4}, {161, 14, 14, 0, 1},
    {165, 14, 14, 0, 1}, {184, 0, 0, 0, 1},   {188, 0, 1, 1, 3},   {192, 0, 1, 2, 3},   {196, 1, 1, 0, 1},
};
constexpr UCHAR kChan38P0Point = 3;

UCHAR Step(const UCHAR* points, const Cal5Row& r) {
  // Signed arithmetic lets the second point be lower than the first. Channel 42 with points 40 and
  // 48 gives 40 + 8 * 1 / 4 = 42; multiplying before dividing keeps the fraction from being lost.
  // Rows without a step use d = 1, so the division is defined.
  const int a = points[r.a], b = points[r.b];
  return static_cast<UCHAR>(a + (b - a) * r.n / r.d);
}

// P0..P4 before the power-control adjustments.
void ComputeRaw(const kh_regchip* rc, UCHAR band, UCHAR chan, UCHAR p[5]) {
  for (int i = 0; i < 5; i++) p[i] = 255;
  const UCHAR* img = rc->eeImage;
  if (band == 0) {
    // Keeps the index within 0 to 13; other channels leave with the 255 filler in all five values.
    if (chan < 1 || chan > 14) return;
    const ULONG i = chan - 1u;
    p[0] = img[KH_EE_P0_2G + i];
    p[1] = img[KH_EE_P1_2G + i];
    p[2] = img[KH_EE_P2_2G + i];
    p[3] = img[KH_EE_P3_2G + i];
    p[4] = img[KH_EE_P4_2G + i];
    return;
  }
  if (band != 1) return;
  // Set before the lookup, so a 5 GHz channel without a row ends with P0 to P3 at 255 and P4 at 0.
  p[4] = 0;
  for (const Cal5Row& r : kCal5) {
    if (r.chan != chan) continue;
    p[0] = Step(img + KH_EE_CAL5_P0, r);
    p[1] = p[2] = Step(img + KH_EE_CAL5_P12, r);
    p[3] = Step(img + KH_EE_CAL5_P3, r);
    // The row for channel 38 names point 2, which P1 to P3 keep; P0 is replaced by point 3, the
    // one channels 34 and 36 use.
    if (chan == 38) p[0] = img[KH_EE_CAL5_P0 + kChan38P0Point];
    return;
  }
}

void Store(kh_regchip* rc, UCHAR band, const UCHAR p[5]) {
  const UCHAR pc = rc->powerControl;
  rc->chanPower[0] = ((pc & KH_PC_STATE_B_M) >> KH_PC_STATE_B_S) == 1 ? static_cast<UCHAR>(p[0] - 8) : p[0];
  const bool rescale = ((pc & KH_PC_STATE_A_M) >> KH_PC_STATE_A_S) == 1;
  for (int i = 1; i <= 4; i++) {
    if (rescale && (i < 4 || band == 0)) {
      // Works out as seven eighths of the value less 14: 40 gives (280 - 112) >> 3 = 21. The 255
      // filler is scaled too, to 209, so it cannot be recognised in chanPower afterwards.
      rc->chanPower[i] = static_cast<UCHAR>((p[i] * 7 - 112) >> 3);
    } else if (!rescale) {
      rc->chanPower[i] = p[i];
    }
    // rescaled on 5 GHz: P4 is left as it was
  }
}

HAL_BOOL EepromRead(kyr_hal* ah, ULONG offset, USHORT* value) {
  // The offset names an EEPROM word: the words sit at device address 0xF817 upward.
  ULONG v = 0;
  // With the base at 0xF817 the last offset is 0x7E8, which reaches address 0xFFFF. A larger one
  // touches no register and yields 0.
  if (offset <= 0xFFFFu - KH_EEPROM_DEV_BASE) kh_reg_read(ah, KH_EEPROM_DEV_BASE + offset, &v);
  if (value != nullptr) *value = static_cast<USHORT>(v);
  return TRUE;
}

void ResetStats(kyr_hal* ah) {
  kh_regchip* rc = kh_rc(ah);
  // Must come before the two levels are set, because it zeroes the whole structure.
  rc->stats = kh_stats{};
  rc->stats.level[0] = 20;
  rc->stats.level[1] = 20;
}

}  // namespace

const kh_regcode_row* kh_regcode_table(USHORT devid) {
  // Any id other than KV3303 gets the KV3302 table. The rows are static, so the caller must not
  // free them.
  return devid == KYR_HAL_DEVID_KV3303 ? kRegcodeKv3303.rows : kRegcodeKv3302.rows;
}

HAL_BOOL kyr_hal_eeprom_read_image(kyr_hal* ah) {
  kh_regchip* rc = kh_rc(ah);
  kh_seq_begin(ah);
  bool ok = true;
  for (ULONG k = 0; k < KH_EEPROM_IMAGE_WORDS && ok; k++) {
    ULONG v = 0;
    // A word that got no value ends the read: the image is not the chip's either way.
    ok = kh_reg_read(ah, KH_EEPROM_WINDOW + 4 * k, &v) != FALSE;
    // Lowest byte first: 0x11223344 is stored as 44 33 22 11. Ending the loop through ok, not a
    // return, lets kh_seq_end run after a failure too; the image is then partly overwritten and
    // must not be used.
    for (ULONG b = 0; b < 4; b++) rc->eeImage[4 * k + b] = static_cast<UCHAR>(v >> (8 * b));
  }
  kh_seq_end(ah);
  return ok ? TRUE : FALSE;
}

USHORT kyr_hal_eeprom_regcode(kyr_hal* ah) {
  kh_regchip* rc = kh_rc(ah);
  const USHORT c = kh_ee16(rc, KH_EE_REGCODE);
  if (kh_is_kv3302(ah)) {
    if ((c & 0xf0) == 0x90 || (c >= 0xf4 && c <= 0xfb)) {
      // The mask above looks at one nibble, so both bounds are needed here. 0x90 to 0x9a become
      // 0x60 to 0x6a, while 0x9b to 0x9f go to the pair table.
      if (c >= 0x90 && c <= 0x9a) return static_cast<USHORT>(c - 0x30);
      for (const PairRow& r : kKv3302Pairs)
        if (r.code == c) return r.pair;
    }
    return FromTable(kRegcodeKv3302.rows, c);
  }
  // KV3303 shifts the whole 0x90 to 0x9f range: 0x9b becomes 0x6b here but 0x53 on KV3302.
  if ((c & 0xf0) == 0x90) return static_cast<USHORT>(c - 0x30);
  return FromTable(kRegcodeKv3303.rows, c);
}

void kyr_hal_chan_power(kyr_hal* ah, UCHAR band, UCHAR chan) {
  kh_regchip* rc = kh_rc(ah);
  UCHAR p[5];
  ComputeRaw(rc, band, chan, p);
  Store(rc, band, p);
}

// Computes the normal values first and then subtracts, in units of the stored power bytes: 40
// reduced by 6 gives 34. P0 has its own reduction, and a negative reduce_p1_p4 raises P1 to P4.
void kyr_hal_chan_power_reduced(kyr_hal* ah, UCHAR band, UCHAR chan, LONG reduce_p1_p4, ULONG reduce_p0) {
  kyr_hal_chan_power(ah, band, chan);
  kh_regchip* rc = kh_rc(ah);
  rc->chanPower[0] = static_cast<UCHAR>(rc->chanPower[0] - reduce_p0);
  for (int i = 1; i <= 4; i++) rc->chanPower[i] = static_cast<UCHAR>(rc->chanPower[i] - reduce_p1_p4);
}

HAL_BOOL kv3302EepromRead(kyr_hal* ah, ULONG offset, USHORT* value) { return EepromRead(ah, offset, value); }
HAL_BOOL kv3303EepromRead(kyr_hal* ah, ULONG offset, USHORT* value) { return EepromRead(ah, offset, value); }
void kv3302ResetStats(kyr_hal* ah) { ResetStats(ah); }
void kv3303ResetStats(kyr_hal* ah) { ResetStats(ah); }
