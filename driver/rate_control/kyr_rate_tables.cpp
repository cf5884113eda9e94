// Rate control's own tables, one per wireless mode. They share rate codes and 802.11 rate bytes
// with the hardware layer's tables; the rest (expected throughput, RSSI floors and steps, retry
// schedules, intervals) is rate control's. Code maps are built by kyr_rate_module_init.
#include "rate_control/kyr_rate.h"

#include <initializer_list>

namespace {

// Tries word of tries t0..t3 and codes word of codes c0..c3.
constexpr std::uint32_t T(std::uint32_t t0, std::uint32_t t1 = 0, std::uint32_t t2 = 0, std::uint32_t t3 = 0) {
  // T(4, 3, 4, 2) gives 0x24340000, from which KYR_RATE_TRIES reads 3 for series 1. Each field has
  // four bits and nothing is masked, so a count above 15 would spill into the next series.
  return (t0 << 16) | (t1 << 20) | (t2 << 24) | (t3 << 28);
}
constexpr std::uint32_t C(std::uint32_t c0, std::uint32_t c1 = 0, std::uint32_t c2 = 0, std::uint32_t c3 = 0) {
  // C(OFDM6, OFDM6) is 0x0B | 0x0B << 5 = 0x16B. Omitted codes are 0, a code no row uses, so
  // kyr_rate_find_rate gives those series no tries.
  return c0 | (c1 << 5) | (c2 << 10) | (c3 << 15);
}

// Hardware rate codes.
enum : std::uint32_t {
  CCK1 = 0x1B, CCK2 = 0x1A, CCK5 = 0x19, CCK11 = 0x18,
  // The short-preamble codes are the long ones with kSp set, such as 0x1A | 0x04 = 0x1E. The code
  // map leads both forms to the same row. 1 Mb/s has no short form.
  CCK2S = 0x1E, CCK5S = 0x1D, CCK11S = 0x1C,
  OFDM6 = 0x0B, OFDM9 = 0x0F, OFDM12 = 0x0A, OFDM18 = 0x0E,
  OFDM24 = 0x09, OFDM36 = 0x0D, OFDM48 = 0x08, OFDM54 = 0x0C,
  XR025 = 0x03, XR05 = 0x07, XR1 = 0x02, XR2 = 0x06, XR3 = 0x01,
};
constexpr std::uint8_t kSp = 0x04;

// A row with its four schedules; short-preamble schedules equal the long ones where the rate has
// no short preamble.
constexpr kyr_rate_ctl_row Row(std::uint32_t valid, std::uint8_t phy, std::uint16_t kbps, std::uint16_t user,
                               std::uint8_t code, std::uint8_t sp, std::uint8_t dot11, std::uint8_t ctl,
                               std::int8_t floor, std::int8_t step, std::uint16_t ackl, std::uint16_t acks,
                               kyr_rate_sched s0, kyr_rate_sched s1, kyr_rate_sched s2, kyr_rate_sched s3) {
  kyr_rate_ctl_row r{};
  r.valid = valid;
  r.phy = phy;
  r.kbps = kbps;
  r.user_kbps = user;
  r.code = code;
  r.sp_code = sp;
  r.dot11rate = dot11;
  r.ctl_index = ctl;
  r.rssi_floor = floor;
  r.rssi_step = step;
  r.ack_long = ackl;
  r.ack_short = acks;
  // The order must match KYR_RATE_SCHED_LONG, SHORT, PROBE_LONG and PROBE_SHORT, because the
  // choice computes the index from the probe and preamble state.
  r.sched[0] = s0;
  r.sched[1] = s1;
  r.sched[2] = s2;
  r.sched[3] = s3;
  return r;
}

// Schedules of one OFDM rate (also used for its half, quarter and turbo forms): normal and
// probing, the same for both preambles.
struct OfdmSched {
  kyr_rate_sched normal;
  kyr_rate_sched probe;
};
// Indexed like kOfdm, so both arrays must keep the same rate order. Each series falls back to a
// slower rate or repeats the lowest: 54 Mb/s goes 54, 48, 36, 24. Its normal tries add up to 4 + 3
// + 4 + 2 = 13, as many as a single-series frame gets; a probe spends one try on the new rate, 1 +
// 3 + 3 + 4 = 11 in all.
constexpr OfdmSched kOfdmSched[8] = {
    {{T(3, 3), C(OFDM6, OFDM6)}, {T(1, 4), C(OFDM6, OFDM6)}},
    {{T(4, 3, 4), C(OFDM9, OFDM6, OFDM6)}, {T(1, 3, 4), C(OFDM9, OFDM6, OFDM6)}},
    {{T(4, 3, 4), C(OFDM12, OFDM9, OFDM6)}, {T(1, 3, 4), C(OFDM12, OFDM9, OFDM6)}},
    {{T(4, 3, 4, 2), C(OFDM18, OFDM12, OFDM9, OFDM6)}, {T(1, 3, 3, 4), C(OFDM18, OFDM12, OFDM9, OFDM6)}},
    {{T(4, 3, 4, 2), C(OFDM24, OFDM18, OFDM12, OFDM6)}, {T(1, 3, 3, 4), C(OFDM24, OFDM18, OFDM12, OFDM6)}},
    {{T(4, 3, 4, 2), C(OFDM36, OFDM24, OFDM18, OFDM12)}, {T(1, 3, 3, 4), C(OFDM36, OFDM24, OFDM18, OFDM12)}},
    {{T(4, 3, 4, 2), C(OFDM48, OFDM36, OFDM24, OFDM18)}, {T(1, 3, 3, 4), C(OFDM48, OFDM36, OFDM24, OFDM18)}},
    {{T(4, 3, 4, 2), C(OFDM54, OFDM48, OFDM36, OFDM24)}, {T(1, 3, 3, 4), C(OFDM54, OFDM48, OFDM36, OFDM24)}},
};

// The eight OFDM rates: code, 11a 802.11 rate, control row (within the group), floor, step,
// ACK duration and expected throughput.
struct Ofdm {
  std::uint8_t code;
  std::uint16_t kbps;
  std::uint16_t user;
  std::uint8_t dot11;
  std::uint8_t ctl;
  std::int8_t floor;
  std::int8_t step;
  std::uint16_t ack;
  std::uint16_t turbo_user;
};
// A row's floor plus its step does not exceed the next row's floor, for instance 8 + 2 = 10 for 18
// and 24 Mb/s and 20 + 3 = 23 for 48 and 54. The thresholds set at association therefore already
// have the spacing Update maintains; changed values should keep this relation.
constexpr Ofdm kOfdm[8] = {
    {OFDM6, 6000, 5400, 0x8C, 0, 2, 1, 60, 10600},   {OFDM9, 9000, 7800, 0x12, 0, 4, 1, 60, 15000},
    {OFDM12, 12000, 10000, 0x98, 2, 6, 1, 48, 19600}, {OFDM18, 18000, 13900, 0x24, 2, 8, 2, 48, 26800},
    {OFDM24, 24000, 17300, 0xB0, 4, 10, 3, 44, 33400}, {OFDM36, 36000, 23000, 0x48, 4, 14, 3, 44, 44200},
    {OFDM48, 48000, 27400, 0x60, 4, 20, 3, 44, 52500}, {OFDM54, 54000, 29300, 0x6C, 4, 23, 3, 44, 56000},
};

// OFDM rate i as a row: modulation, on-air rate and throughput divided by div, its 802.11 rate,
// ACK time and control row.
constexpr kyr_rate_ctl_row OfdmRow(int i, std::uint32_t valid, std::uint8_t phy, int div,
                                   std::uint8_t dot11, bool turbo, std::uint16_t ack, std::uint8_t ctl) {
  // Only kbps and throughput are divided: 54 Mb/s at quarter rate becomes 13500 and 29300 / 4 =
  // 7325. Code, floor, step and schedules stay those of the full rate, and the caller passes the
  // ACK time already scaled.
  const Ofdm& o = kOfdm[i];
  const OfdmSched& s = kOfdmSched[i];
  return Row(valid, phy, (std::uint16_t)(o.kbps / div), (std::uint16_t)((turbo ? o.turbo_user : o.user) / div),
             o.code, 0, dot11, ctl, o.floor, o.step, ack, ack, s.normal, s.normal, s.probe, s.probe);
}

constexpr kyr_rate_ctl_row A(int i) {  // 11a OFDM row i
  return OfdmRow(i, 1, KYR_RATE_MOD_OFDM, 1, kOfdm[i].dot11, false, kOfdm[i].ack, kOfdm[i].ctl);
}
constexpr kyr_rate_ctl_row AT(int i) {  // 11a turbo row 8 + i
  constexpr std::uint16_t kTurboAck[8] = {34, 34, 30, 30, 28, 28, 28, 28};
  // The control row is offset by 8 because the turbo rows follow the eight base rows: AT(7) names
  // row 8 + 4 = 12. With div 1 the kbps value equals the base row's, and only the expected
  // throughput tells the two apart.
  return OfdmRow(i, 1, KYR_RATE_MOD_TURBO, 1, kOfdm[i].dot11, true, kTurboAck[i], (std::uint8_t)(8 + kOfdm[i].ctl));
}
constexpr std::uint8_t kHalfDot11[8] = {0x86, 0x09, 0x8C, 0x12, 0x98, 0x24, 0x30, 0x36};
// In 500 kb/s units, so 13.5 Mb/s is 27 = 0x1B. A quarter of 9 Mb/s is 2.25 Mb/s, which the unit
// cannot express, and is entered as 0x04.
constexpr std::uint8_t kQuarterDot11[8] = {0x83, 0x04, 0x86, 0x09, 0x8C, 0x12, 0x18, 0x1B};
constexpr kyr_rate_ctl_row H(int i) {
  // Symbols last twice as long at half rate, so the ACK time doubles: 44 us becomes 88. The
  // quarter-rate rows multiply it by 4.
  return OfdmRow(i, 1, KYR_RATE_MOD_OFDM, 2, kHalfDot11[i], false, (std::uint16_t)(kOfdm[i].ack * 2), kOfdm[i].ctl);
}
constexpr kyr_rate_ctl_row Q(int i) {
  return OfdmRow(i, 1, KYR_RATE_MOD_OFDM, 4, kQuarterDot11[i], false, (std::uint16_t)(kOfdm[i].ack * 4),
                 kOfdm[i].ctl);
}
// 11g OFDM row 4 + i (6 and 9 Mb/s not usable: 11 Mb/s CCK carries more) and turbo rows.
constexpr std::uint8_t kGDot11[8] = {0x0C, 0x12, 0x18, 0x24, 0x30, 0x48, 0x60, 0x6C};
// Row numbers of the whole 11g table, not positions in the OFDM group: 12 and 18 Mb/s point to row
// 6, the faster rates to row 8.
constexpr std::uint8_t kGCtl[8] = {4, 4, 6, 6, 8, 8, 8, 8};
constexpr kyr_rate_ctl_row G(int i) {
  // The two rows with valid 0 are left out of a peer's usable rows but stay in the code map. The
  // schedule of 12 Mb/s falls back to 9 and 6 Mb/s, and those series need rows 5 and 4 to resolve.
  return OfdmRow(i, i >= 2 ? 1 : 0, KYR_RATE_MOD_OFDM, 1, kGDot11[i], false, kOfdm[i].ack, kGCtl[i]);
}
// 11g turbo rows 12..18 are the OFDM rates without 9 Mb/s.
constexpr int kGTurbo[7] = {0, 2, 3, 4, 5, 6, 7};
constexpr std::uint8_t kGTurboCtl[7] = {12, 12, 13, 13, 13, 13, 13};
constexpr kyr_rate_ctl_row GT(int j) {
  constexpr std::uint16_t kTurboAck[8] = {34, 34, 30, 30, 28, 28, 28, 28};
  const int i = kGTurbo[j];
  // j counts turbo rows and i OFDM rates. The control row goes by j, the rest by i: GT(1) is 12
  // Mb/s, with ACK time kTurboAck[2] = 30.
  return OfdmRow(i, 1, KYR_RATE_MOD_TURBO, 1, kGDot11[i], true, kTurboAck[i], kGTurboCtl[j]);
}

// CCK schedules: normal long, normal short, probing long, probing short.
constexpr kyr_rate_sched kCck1 = {T(3, 3), C(CCK1, CCK1)};
constexpr kyr_rate_sched kCck1P = {T(1, 4), C(CCK1, CCK1)};
// Entries follow the KYR_RATE_SCHED_ order. The short-preamble forms still end in CCK1, which
// exists with a long preamble only.
constexpr kyr_rate_sched kCck2[4] = {{T(4, 3, 4), C(CCK2, CCK1, CCK1)},
                                     {T(4, 3, 4), C(CCK2S, CCK1, CCK1)},
                                     {T(1, 3, 4), C(CCK2, CCK1, CCK1)},
                                     {T(1, 3, 4), C(CCK2S, CCK1, CCK1)}};
constexpr kyr_rate_sched kCck5[4] = {{T(4, 3, 4), C(CCK5, CCK2, CCK1)},
                                     {T(4, 3, 4), C(CCK5S, CCK2S, CCK1)},
                                     {T(1, 3, 4), C(CCK5, CCK2, CCK1)},
                                     {T(1, 3, 4), C(CCK5S, CCK2S, CCK1)}};
constexpr kyr_rate_sched kCck11[4] = {{T(4, 3, 4, 2), C(CCK11, CCK5, CCK2, CCK1)},
                                      {T(4, 3, 4, 2), C(CCK11S, CCK5S, CCK2S, CCK1)},
                                      {T(1, 3, 3, 4), C(CCK11, CCK5, CCK2, CCK1)},
                                      {T(1, 3, 3, 4), C(CCK11S, CCK5S, CCK2S, CCK1)}};

// XR rows 0..4 (floors below 0: these rates carry the weakest links).
constexpr kyr_rate_sched kXr[5][2] = {
    {{T(3, 3), C(XR025, XR025)}, {T(1, 4), C(XR025, XR025)}},
    {{T(4, 3, 4), C(XR05, XR025, XR025)}, {T(1, 3, 4), C(XR05, XR025, XR025)}},
    {{T(4, 3, 4), C(XR1, XR05, XR025)}, {T(1, 3, 4), C(XR1, XR05, XR025)}},
    {{T(4, 3, 4, 2), C(XR2, XR1, XR05, XR025)}, {T(1, 3, 3, 4), C(XR2, XR1, XR05, XR025)}},
    {{T(4, 3, 4, 2), C(XR3, XR2, XR1, XR05)}, {T(1, 3, 3, 4), C(XR3, XR2, XR1, XR05)}},
};
constexpr kyr_rate_ctl_row X(int i) {
  constexpr std::uint16_t kKbps[5] = {250, 500, 1000, 2000, 3000};
  constexpr std::uint16_t kUser[5] = {200, 400, 850, 1700, 2500};
  constexpr std::uint8_t kCode[5] = {XR025, XR05, XR1, XR2, XR3};
  // The two slowest rows share 0x81, since 250 kb/s is below the 500 kb/s unit. A lookup by 802.11
  // rate returns the first of them, row 0, while a peer listing that rate gets both.
  constexpr std::uint8_t kDot11[5] = {0x81, 0x81, 0x82, 0x84, 0x86};
  constexpr std::uint8_t kCtl[5] = {0, 0, 1, 2, 3};
  // Negative floors obey the same spacing as the OFDM ones: -9 + 1 = -8 and -4 + 2 = -2.
  constexpr std::int8_t kFloor[5] = {-9, -8, -4, -2, -1};
  constexpr std::int8_t kStep[5] = {1, 2, 2, 1, 1};
  constexpr std::uint16_t kAck[5] = {612, 457, 228, 160, 140};
  return Row(1, KYR_RATE_MOD_XR, kKbps[i], kUser[i], kCode[i], 0, kDot11[i], kCtl[i], kFloor[i], kStep[i], kAck[i],
             kAck[i], kXr[i][0], kXr[i][0], kXr[i][1], kXr[i][1]);
}
// XR OFDM rows 5 + i.
constexpr kyr_rate_ctl_row XO(int i) {
  constexpr std::uint8_t kCtl[8] = {4, 4, 6, 6, 8, 8, 8, 8};
  return OfdmRow(i, 1, KYR_RATE_MOD_OFDM, 1, kOfdm[i].dot11, false, kOfdm[i].ack, kCtl[i]);
}

constexpr kyr_rate_ctl_table Table(std::uint32_t probe, std::uint32_t decay, std::uint8_t top, std::uint8_t turbo,
                                   std::initializer_list<kyr_rate_ctl_row> rows) {
  kyr_rate_ctl_table t{};
  // A row's index is its place in the list, and control rows, base_top and turbo_count are written
  // to fit that order, so inserting a row means renumbering them. Unused rows stay zero, with
  // valid 0 and a modulation that is not turbo.
  for (const kyr_rate_ctl_row& r : rows) t.rows[t.count++] = r;
  // Marks every code as unknown until kyr_rate_build_code_map fills the map and turbo_rows, which
  // is why the tables are constant-initialized but not const.
  for (std::uint8_t& m : t.codemap) m = KYR_RATE_NO_ROW;
  t.probe_interval = probe;
  t.decay_interval = decay;
  t.base_top = top;
  t.turbo_count = turbo;
  return t;
}

}  // namespace

// Rows 0..7 are base and 8..15 turbo. The turbo rows have to stay last, since their start is
// computed as count - turbo_count. Thresholds decay every 50 ms and error rates every 25.
constinit kyr_rate_ctl_table kyr_rate_11a_table = Table(50, 50, 7, 8,
                                              {A(0), A(1), A(2), A(3), A(4), A(5), A(6), A(7),
                                               AT(0), AT(1), AT(2), AT(3), AT(4), AT(5), AT(6), AT(7)});

// kyr_rate_select_table puts this table or the quarter-rate one into the 11a slot according to the
// channel's flags. Without turbo rows, the whole list is searched.
constinit kyr_rate_ctl_table kyr_rate_half_table = Table(50, 50, 7, 0, {H(0), H(1), H(2), H(3), H(4), H(5), H(6), H(7)});

constinit kyr_rate_ctl_table kyr_rate_quarter_table = Table(50, 50, 7, 0, {Q(0), Q(1), Q(2), Q(3), Q(4), Q(5), Q(6), Q(7)});

// Four CCK rows, eight OFDM rows and seven turbo rows make 19, so the turbo group starts at 19 - 7
// = 12, just above base_top. Threshold and error-rate spreading stops between rows 3 and 4, where
// the modulation changes.
constinit kyr_rate_ctl_table kyr_rate_11g_table = Table(
    50, 50, 11, 7,
    {Row(1, KYR_RATE_MOD_CCK, 1000, 900, CCK1, 0, 0x02, 0, 0, 1, 314, 314, kCck1, kCck1, kCck1P, kCck1P),
     Row(1, KYR_RATE_MOD_CCK, 2000, 1900, CCK2, kSp, 0x04, 1, 1, 1, 258, 162, kCck2[0], kCck2[1], kCck2[2], kCck2[3]),
     Row(1, KYR_RATE_MOD_CCK, 5500, 4900, CCK5, kSp, 0x0B, 2, 2, 1, 223, 127, kCck5[0], kCck5[1], kCck5[2], kCck5[3]),
     Row(1, KYR_RATE_MOD_CCK, 11000, 8100, CCK11, kSp, 0x16, 3, 3, 2, 213, 117, kCck11[0], kCck11[1], kCck11[2],
         kCck11[3]),
     G(0), G(1), G(2), G(3), G(4), G(5), G(6), G(7),
     GT(0), GT(1), GT(2), GT(3), GT(4), GT(5), GT(6)});

// The step of 100 in the last row has no effect, as there is no higher row to space.
constinit kyr_rate_ctl_table kyr_rate_11b_table = Table(
    100, 100, 3, 0,
    {Row(1, KYR_RATE_MOD_CCK, 1000, 900, CCK1, 0, 0x82, 0, 1, 1, 364, 364, kCck1, kCck1, kCck1P, kCck1P),
     Row(1, KYR_RATE_MOD_CCK, 2000, 1800, CCK2, kSp, 0x84, 1, 2, 1, 308, 212, kCck2[0], kCck2[1], kCck2[2], kCck2[3]),
     Row(1, KYR_RATE_MOD_CCK, 5500, 4300, CCK5, kSp, 0x8B, 1, 3, 1, 268, 172, kCck5[0], kCck5[1], kCck5[2], kCck5[3]),
     Row(1, KYR_RATE_MOD_CCK, 11000, 7100, CCK11, kSp, 0x96, 1, 4, 100, 258, 162, kCck11[0], kCck11[1], kCck11[2],
         kCck11[3])});

constinit kyr_rate_ctl_table kyr_rate_xr_table = Table(200, 100, 12, 0,
                                             {X(0), X(1), X(2), X(3), X(4), XO(0), XO(1), XO(2), XO(3), XO(4), XO(5),
                                              XO(6), XO(7)});

// A frame without a retry has target 0 and can only pull the error rate down. Two retries before a
// success add 50 >> 3 = 6 points, while an earlier series that used up 4 tries adds 80 >> 2 = 20.
const std::uint32_t kyr_rate_per_target[KYR_RATE_NUM_PER_TARGETS] = {0, 12, 50, 75, 80, 83, 85, 87, 88, 90};
