// Rate control's tables, their code maps and the choice of table per wireless mode.
#include <gtest/gtest.h>

#include <vector>

#include "rate_fixture.h"

namespace {

using ratetest::RateBed;

// Base rows run from 0 to top and turbo rows fill the rest, so count must equal top + 1 + turbo;
// for 11g that is 11 + 1 + 7 = 19.
struct Shape {
  const char* name;
  kyr_rate_ctl_table* t;
  ULONG count, probe, decay;
  UCHAR top, turbo;
};
const Shape kShapes[] = {
    {"11a", &kyr_rate_11a_table, 16, 50, 50, 7, 8},     {"half", &kyr_rate_half_table, 8, 50, 50, 7, 0},
    {"quarter", &kyr_rate_quarter_table, 8, 50, 50, 7, 0}, {"11g", &kyr_rate_11g_table, 19, 50, 50, 11, 7},
    {"11b", &kyr_rate_11b_table, 4, 100, 100, 3, 0},    {"XR", &kyr_rate_xr_table, 13, 200, 100, 12, 0},
};

class TableShape : public testing::TestWithParam<Shape> {
 protected:
  // The body reads the code maps and the turbo mask, so the module's initialisation has to run
  // first. It runs again for each table in the list.
  void SetUp() override { kyr_rate_module_init(); }
};

TEST_P(TableShape, CountsIntervalsGroupsAndCodes) {
  const Shape& s = GetParam();
  const kyr_rate_ctl_table& t = *s.t;
  EXPECT_EQ(t.count, s.count);
  EXPECT_EQ(t.probe_interval, s.probe);
  EXPECT_EQ(t.decay_interval, s.decay);
  EXPECT_EQ(t.base_top, s.top);
  EXPECT_EQ(t.turbo_count, s.turbo);
  EXPECT_EQ(t.base_top + 1u + t.turbo_count, t.count);
  // The loop runs to the array's capacity rather than to count, so that a value left in an unused
  // slot is caught too.
  for (ULONG i = 0; i < KYR_RATE_MAX_ROWS; i++) {
    const kyr_rate_ctl_row& r = t.rows[i];
    SCOPED_TRACE(testing::Message() << s.name << " row " << i);
    if (i >= t.count) {
      EXPECT_EQ(r.kbps, 0) << "rows past the count are zero";
      continue;
    }
    // The turbo rows, and only they, are the last turbo_count rows, and the table's mask says so.
    EXPECT_EQ(r.phy == KYR_RATE_MOD_TURBO, i > t.base_top);
    // Bit i of the mask stands for row i. For 11a, with base rows 0 to 7 and 8 turbo rows, bits 8
    // to 15 are set.
    EXPECT_EQ((t.turbo_rows >> i) & 1, i > t.base_top ? 1u : 0u);
    // Codes index the 32-entry map, so both the plain code and the one formed by OR with the
    // short-preamble bits must stay below 32.
    EXPECT_LT(r.code, 32);
    EXPECT_LT(r.code | r.sp_code, 32);
    EXPECT_NE(t.codemap[r.code], KYR_RATE_NO_ROW);
    // Codes are compared, not row numbers, because rows can share a code: 11a rows 0 and 8 both
    // use 0x0B, and the map can name only one of them.
    EXPECT_EQ(t.rows[t.codemap[r.code]].code, r.code) << "the map resolves every code to a row of that code";
    // Every series code of every schedule is a code of this table, and a schedule sends at
    // most the rate itself.
    for (ULONG k = 0; k < KYR_RATE_NUM_SCHED; k++) {
      const kyr_rate_sched& sch = r.sched[k];
      EXPECT_GT(KYR_RATE_TRIES(sch.tries, 0), 0u) << "schedule " << k;
      // The low five bits hold series 0. Odd schedules are the short-preamble ones: 11g row 3
      // starts with 0x18 in schedules 0 and 2, and with 0x18 | 0x04 = 0x1C in schedule 1.
      EXPECT_EQ(sch.codes & 0x1F, r.code | ((k & 1) ? r.sp_code : 0)) << "schedule " << k;
      for (ULONG n = 1; n < 4; n++) {
        if (KYR_RATE_TRIES(sch.tries, n) == 0) continue;
        const UCHAR row = t.codemap[KYR_RATE_CODE(sch.codes, n)];
        // This must stop the test at once, since the no-row marker would otherwise index past the
        // rows on the next line.
        ASSERT_NE(row, KYR_RATE_NO_ROW) << "schedule " << k << " series " << n;
        // Equality is allowed because the lowest rate has nothing slower to fall back to and
        // repeats itself, as 11a row 0 does with 0x0B.
        EXPECT_LE(t.rows[row].kbps, r.kbps) << "schedule " << k << " series " << n << " falls back";
      }
    }
    // Floors and rates rise within a modulation.
    if (i > 0 && t.rows[i - 1].phy == r.phy) {
      EXPECT_GT(r.rssi_floor, t.rows[i - 1].rssi_floor);
      EXPECT_GT(r.kbps, t.rows[i - 1].kbps);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Tables, TableShape, testing::ValuesIn(kShapes),
                         [](const testing::TestParamInfo<Shape>& i) { return std::string(i.param.name); });

struct Telling {
  const char* name;
  kyr_rate_ctl_table* t;
  ULONG row;
  USHORT kbps, user;
  UCHAR code, dot11, ctl;
  signed char floor, step;
  USHORT ackl, acks;
  // Schedules 0, 1 and 2 as (code, tries) pairs.
  std::vector<std::pair<UCHAR, UCHAR>> s0, s1, s2;
};

// Unpacks a schedule up to the first series with zero tries. The result's length is the number of
// series in use, so comparing two lists also catches a series too many or too few.
std::vector<std::pair<UCHAR, UCHAR>> Series(const kyr_rate_sched& s) {
  std::vector<std::pair<UCHAR, UCHAR>> v;
  for (ULONG n = 0; n < 4 && KYR_RATE_TRIES(s.tries, n) != 0; n++)
    v.push_back({KYR_RATE_CODE(s.codes, n), (UCHAR)KYR_RATE_TRIES(s.tries, n)});
  return v;
}

TEST(RateTables, TellingRowsAreExact) {
  using V = std::vector<std::pair<UCHAR, UCHAR>>;
  const V a0 = {{0x0B, 3}, {0x0B, 3}}, a0p = {{0x0B, 1}, {0x0B, 4}};
  // In the short-preamble list the first three codes gain 0x04, while the closing 0x1B stays as it
  // is. The third list gives the rate under test a single try before falling back.
  const V g3 = {{0x18, 4}, {0x19, 3}, {0x1A, 4}, {0x1B, 2}}, g3s = {{0x1C, 4}, {0x1D, 3}, {0x1E, 4}, {0x1B, 2}},
          g3p = {{0x18, 1}, {0x19, 3}, {0x1A, 3}, {0x1B, 4}};
  // Some rows differ only in part, which catches a mix-up between tables: 11a rows 0 and 8 share
  // code and schedules but not user rate, control index or ACK times, and the last two rows differ
  // in the top bit of dot11.
  const Telling rows[] = {
      {"11a 0", &kyr_rate_11a_table, 0, 6000, 5400, 0x0B, 0x8C, 0, 2, 1, 60, 60, a0, a0, a0p},
      {"11a 4", &kyr_rate_11a_table, 4, 24000, 17300, 0x09, 0xB0, 4, 10, 3, 44, 44,
       {{0x09, 4}, {0x0E, 3}, {0x0A, 4}, {0x0B, 2}}, {{0x09, 4}, {0x0E, 3}, {0x0A, 4}, {0x0B, 2}},
       {{0x09, 1}, {0x0E, 3}, {0x0A, 3}, {0x0B, 4}}},
      {"11a 7", &kyr_rate_11a_table, 7, 54000, 29300, 0x0C, 0x6C, 4, 23, 3, 44, 44,
       {{0x0C, 4}, {0x08, 3}, {0x0D, 4}, {0x09, 2}}, {{0x0C, 4}, {0x08, 3}, {0x0D, 4}, {0x09, 2}},
       {{0x0C, 1}, {0x08, 3}, {0x0D, 3}, {0x09, 4}}},
      {"11a 8", &kyr_rate_11a_table, 8, 6000, 10600, 0x0B, 0x8C, 8, 2, 1, 34, 34, a0, a0, a0p},
      {"11g 3", &kyr_rate_11g_table, 3, 11000, 8100, 0x18, 0x16, 3, 3, 2, 213, 117, g3, g3s, g3p},
      {"11b 3", &kyr_rate_11b_table, 3, 11000, 7100, 0x18, 0x96, 1, 4, 100, 258, 162, g3, g3s, g3p},
  };
  for (const Telling& e : rows) {
    SCOPED_TRACE(e.name);
    const kyr_rate_ctl_row& r = e.t->rows[e.row];
    EXPECT_EQ(r.valid, 1u);
    EXPECT_EQ(r.kbps, e.kbps);
    EXPECT_EQ(r.user_kbps, e.user);
    EXPECT_EQ(r.code, e.code);
    EXPECT_EQ(r.dot11rate, e.dot11);
    EXPECT_EQ(r.ctl_index, e.ctl);
    EXPECT_EQ(r.rssi_floor, e.floor);
    EXPECT_EQ(r.rssi_step, e.step);
    EXPECT_EQ(r.ack_long, e.ackl);
    EXPECT_EQ(r.ack_short, e.acks);
    EXPECT_EQ(Series(r.sched[0]), e.s0);
    EXPECT_EQ(Series(r.sched[1]), e.s1);
    EXPECT_EQ(Series(r.sched[2]), e.s2);
  }
  // These floors lie below zero and need a signed type; as an unsigned byte, -9 would read as 247.
  const signed char xrFloors[] = {-9, -8, -4, -2, -1};
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(kyr_rate_xr_table.rows[i].phy, KYR_RATE_MOD_XR);
    EXPECT_EQ(kyr_rate_xr_table.rows[i].rssi_floor, xrFloors[i]);
  }
  // Indexed by retries. A success moves the PER an eighth of the way to this target: from 40 with
  // nine retries, 40 - 5 + 90 / 8 gives 46.
  EXPECT_EQ(kyr_rate_per_target[0], 0u);
  EXPECT_EQ(kyr_rate_per_target[9], 90u);
}

TEST(RateTables, CodeMapFirstRowWinsAndShortPreambleCodesShareTheRow) {
  kyr_rate_module_init();
  const kyr_rate_ctl_table& g = kyr_rate_11g_table;
  EXPECT_EQ(g.codemap[0x18], 3);
  EXPECT_EQ(g.codemap[0x1C], 3);
  EXPECT_EQ(g.codemap[0x1E], 1);
  // 6 and 9 Mb/s OFDM: never usable, yet mapped; their turbo twin maps to the OFDM row.
  EXPECT_EQ(g.rows[4].valid, 0u);
  EXPECT_EQ(g.rows[5].valid, 0u);
  EXPECT_EQ(g.codemap[0x0B], 4);
  EXPECT_EQ(g.codemap[0x0F], 5);
  EXPECT_EQ(kyr_rate_11a_table.codemap[0x0C], 7) << "turbo rows share the OFDM codes; the OFDM row wins";
  EXPECT_EQ(g.codemap[0x05], KYR_RATE_NO_ROW);

  // A table built from scratch: everything else is 0xFF.
  kyr_rate_ctl_table t{};
  // Both rows claim 0x1A and only row 0 has short-preamble bits, so row 1 must not overwrite the
  // entry, and 0x1A | 0x04 = 0x1E must lead to row 0 as well.
  t.count = 2;
  t.rows[0].code = 0x1A;
  t.rows[0].sp_code = 0x04;
  t.rows[1].code = 0x1A;
  kyr_rate_build_code_map(&t);
  EXPECT_EQ(t.codemap[0x1A], 0);
  EXPECT_EQ(t.codemap[0x1E], 0);
  int mapped = 0;
  // Row 0 is a real result, so an unused entry cannot be left at zero; the builder has to
  // overwrite the zeroed map with the marker.
  for (UCHAR m : t.codemap) mapped += m != KYR_RATE_NO_ROW;
  EXPECT_EQ(mapped, 2);
}

TEST(RateTables, ModesGetTheirTablesAndHalfOrQuarterChannelsSwapTheElevenATable) {
  RateBed bed(IEEE80211_MODE_11A);
  kyr_rate_softc* rs = bed.sc->rate;
  // Indexed by wireless mode. Entries not set below stay null, and the loop checks those as well.
  const kyr_rate_ctl_table* want[KYR_RATE_NUM_MODES] = {};
  want[1] = &kyr_rate_11a_table;
  want[2] = &kyr_rate_11b_table;
  want[3] = &kyr_rate_11g_table;
  want[5] = &kyr_rate_11a_table;
  want[6] = &kyr_rate_11g_table;
  want[13] = &kyr_rate_xr_table;
  for (ULONG m = 0; m < KYR_RATE_NUM_MODES; m++) EXPECT_EQ(rs->tables[m], want[m]) << "mode " << m;
  EXPECT_EQ(bed.table(), &kyr_rate_11a_table);
  EXPECT_EQ(rs->fixed_rix, -1);

  // The order of these selections matters: half, then quarter, then full width shows that each
  // swap replaces the one before and that the full table comes back.
  bed.Select(IEEE80211_MODE_11A, KYR_CHAN_OFDM | KYR_CHAN_5GHZ | KYR_CHAN_HALF);
  EXPECT_EQ(bed.table(), &kyr_rate_half_table);
  bed.Select(IEEE80211_MODE_11A, KYR_CHAN_QUARTER);
  EXPECT_EQ(bed.table(), &kyr_rate_quarter_table);
  bed.Select(IEEE80211_MODE_11A, KYR_CHAN_OFDM | KYR_CHAN_5GHZ);
  EXPECT_EQ(bed.table(), &kyr_rate_11a_table) << "restored";
  bed.Select(IEEE80211_MODE_TURBO_A, KYR_CHAN_HALF);
  EXPECT_EQ(bed.table(), &kyr_rate_11a_table) << "turbo A keeps the full 11a table";
  // The fixed index is stored even when the mode has no table, so a null table does not imply that
  // no rate is fixed.
  bed.Select(IEEE80211_MODE_11NA_HT20, 0, 5);
  EXPECT_EQ(bed.table(), nullptr) << "no table for this mode";
  EXPECT_EQ(rs->fixed_rix, 5);
}

TEST(RateTables, ObjectOfAnotherKindGetsNoTablesAndNoneFreesNothing) {
  RateBed bed;
  // Attaching to a hardware object with a different magic still returns a record, but with every
  // table null. The caller owns it and must detach it.
  kyr_hal other{};
  other.ah_magic = 0x12345678;
  kyr_rate_softc* rs = kyr_rate_attach(&other);
  ASSERT_NE(rs, nullptr);
  for (auto* t : rs->tables) EXPECT_EQ(t, nullptr);
  kyr_rate_detach(rs);
  kyr_rate_detach(nullptr);
  kyr_rate_free_vap(nullptr);
  kyr_rate_free_node(nullptr);

  // A node starts zeroed apart from its back pointers and the threshold-decay time.
  EXPECT_EQ(bed.rn->vap, bed.rv);
  EXPECT_EQ(bed.rn->softc, bed.sc->rate);
  EXPECT_EQ(bed.rn->valid_count, 0);
  EXPECT_EQ(bed.rn->per_decay_time, 0u);
  EXPECT_EQ(bed.rn->thres_decay_time, bed.Now());
}

}  // namespace
