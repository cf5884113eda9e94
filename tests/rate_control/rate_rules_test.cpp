// The rules of the choice, the series and the learning, from a node state and a synthetic
// completion.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "rate_fixture.h"

namespace {

using ratetest::Completion;
using ratetest::RateBed;

// Node state shortcuts.
void Rssi(RateBed& b, signed char n, signed char s, signed char t, ULONG age) {
  b.rn->rssi = n;
  b.rn->rssi2 = s;
  b.rn->rssi3 = t;
  b.rn->rssi_time = b.Now() - age;
}
// No decay is due at the next update.
void Fresh(RateBed& b) {
  b.rn->thres_decay_time = b.Now();
  b.rn->per_decay_time = b.Now();
}

struct RuleCase {
  const char* name;
  ULONG mode;
  std::vector<UCHAR> rates;  // the peer's rate set (empty: every valid row)
  std::function<void(RateBed&)> act;
};

class Rules : public testing::TestWithParam<RuleCase> {};

TEST_P(Rules, Hold) {
  const RuleCase& c = GetParam();
  RateBed b(c.mode);
  b.sc->state |= KYR_ST_MRRETRY;
  b.Assoc(c.rates);
  Fresh(b);
  c.act(b);
}

const RuleCase kRules[] = {
    {"MedianOfThreeLessAgeAndLengthPenalty", IEEE80211_MODE_11A, {},
     [](RateBed& b) {
       Rssi(b, 30, 10, 20, 100);  // median 20, age 100: (100 - 25) >> 4 = 4, +1 for 1,500 bytes
       b.StartLog();
       auto s = b.Find(1500);
       EXPECT_EQ(b.rn->rssi_use, 15);
       EXPECT_EQ(s[0].rix, 5) << "36 Mb/s (floor 14) is the fastest rate 15 reaches";
       auto log = b.Log();
       ASSERT_EQ(log.size(), 1u);
       EXPECT_EQ(log[0].type, KYR_PKTLOG_TYPE_RCFIND);
       EXPECT_EQ(log[0].payload[0], 5);  // A: the choice
       EXPECT_EQ(log[0].payload[5], 5);  // C: the penalty
     }},
    {"PenaltyTable", IEEE80211_MODE_11A, {},
     [](RateBed& b) {
       struct {
         signed char median;
         ULONG age, len;
         signed char want;
       } cases[] = {{30, 24, 800, 30}, {30, 25, 801, 29}, {30, 184, 100, 21}, {30, 185, 100, 20},
                    {30, 100000, 1500, 19}, {5, 200, 1500, 0}, {-5, 0, 100, 0}};
       for (auto& e : cases) {
         Rssi(b, e.median, e.median, e.median, e.age);
         b.Find(e.len);
         EXPECT_EQ(b.rn->rssi_use, e.want) << "median " << (int)e.median << " age " << e.age << " len " << e.len;
       }
     }},
    {"EqualWeightedValuesGoToTheLowerRate", IEEE80211_MODE_11A, {},
     [](RateBed& b) {
       // 5400 x (100 - 35) = 7800 x (100 - 55); 5 reaches rows 0 and 1 only.
       b.rn->state[0].per = 35;
       b.rn->state[1].per = 55;
       Rssi(b, 5, 5, 5, 0);
       EXPECT_EQ(b.Find(100)[0].rix, 0);
       b.rn->state[1].per = 54;
       EXPECT_EQ(b.Find(100)[0].rix, 1);
     }},
    {"NothingQualifiesTakesTheLowestCandidate", IEEE80211_MODE_11A, {0x18, 0x24, 0x30},
     [](RateBed& b) {
       Rssi(b, -20, -20, -20, 0);
       EXPECT_EQ(b.Find(100)[0].rix, 2);
     }},
    {"FailurePerPlus35CappedAt100AndMonotonicAbove", IEEE80211_MODE_11A, {},
     [](RateBed& b) {
       b.rn->state[6].per = 80;
       b.Complete({.code = 0x08, .failed = true, .longretry = 10});
       EXPECT_EQ(b.rn->state[6].per, 100);
       EXPECT_EQ(b.rn->state[7].per, 100) << "a faster rate of the modulation is no better";
       EXPECT_EQ(b.rn->state[8].per, 0) << "turbo is another modulation";
     }},
    {"SuccessMovesPerAnEighthTowardTheRetryTarget", IEEE80211_MODE_11A, {},
     [](RateBed& b) {
       struct {
         UCHAR retries, want;
       } cases[] = {{0, 35}, {2, 41}, {9, 46}, {15, 46}};
       for (auto& e : cases) {
         b.rn->state[7].per = 40;
         b.Complete({.code = 0x0C, .longretry = e.retries});
         EXPECT_EQ(b.rn->state[7].per, e.want) << "retries " << (int)e.retries;
       }
     }},
    {"FailureAtRateZeroChangesNoThresholdButResetsTheRssiHistory", IEEE80211_MODE_11A, {},
     [](RateBed& b) {
       Rssi(b, 30, 30, 30, 0);
       b.rn->state[0].rssi_thres = 9;
       b.Complete({.code = 0x0B, .failed = true});
       EXPECT_EQ(b.rn->state[0].per, 35);
       EXPECT_EQ(b.rn->state[0].rssi_thres, 9);
       EXPECT_EQ(b.rn->rssi, 5);  // 9 x 10 / 16
       EXPECT_EQ(b.rn->rssi2, 5);
       EXPECT_EQ(b.rn->rssi3, 5);
     }},
    {"FailureRaisesTheThresholdAndKeepsSpacingAbove", IEEE80211_MODE_11A, {},
     [](RateBed& b) {
       struct {
         signed char thres, use, newest, want;
       } cases[] = {
           {10, 20, 0, 14},   // threshold + 2 below r = 20: + 4
           {10, 11, 0, 13},   // threshold below r + 2: r + 2
           {10, 5, 0, 12},    // else + 2
           {10, 0, 20, 14},   // r is the newest RSSI - 2 when larger
       };
       for (auto& e : cases) {
         b.rn->state[4].rssi_thres = e.thres;
         b.rn->rssi_use = e.use;
         b.rn->rssi = e.newest;
         b.Complete({.code = 0x09, .failed = true});
         EXPECT_EQ(b.rn->state[4].rssi_thres, e.want) << (int)e.thres << "/" << (int)e.use << "/" << (int)e.newest;
         EXPECT_EQ(b.rn->last_adjusted, 4);
         EXPECT_GE(b.rn->state[5].rssi_thres, e.want + 3) << "step of 24 Mb/s is 3";
         EXPECT_GE(b.rn->state[3].rssi_thres, 8) << "the floor below";
       }
     }},
    {"FourCleanSamplesLowerTheThreshold", IEEE80211_MODE_11A, {},
     [](RateBed& b) {
       b.rn->state[1].rssi_thres = 12;  // 9 Mb/s, floor 4
       b.rn->state[2].rssi_thres = 13;
       for (signed char r : {10, 11, 12}) b.Complete({.code = 0x0F, .rssi = r});
       EXPECT_EQ(b.rn->state[1].rssi_thres, 12) << "three samples are not enough";
       b.Complete({.code = 0x0F, .rssi = 13});  // (46 + 2) / 4 = 12 < 14
       EXPECT_EQ(b.rn->state[1].rssi_thres, 11);
       EXPECT_EQ(b.rn->learn_count, 0);
       // A retried success neither counts nor learns; a sample below the floor does not count.
       b.Complete({.code = 0x0F, .longretry = 1, .rssi = 5});
       b.Complete({.code = 0x0F, .rssi = 3});
       EXPECT_EQ(b.rn->learn_count, 0);
     }},
    {"FixedRateIsOneSeriesOfThirteenWithoutAChoice", IEEE80211_MODE_11G, {},
     [](RateBed& b) {
       b.Select(IEEE80211_MODE_11G, 0, 3);
       b.StartLog();
       Rssi(b, 30, 30, 30, 1000);
       b.rn->rssi_use = 77;
       auto s = b.Find(1500);
       EXPECT_EQ(s[0].rix, 3);
       EXPECT_EQ(s[0].tries, 13);
       EXPECT_EQ(s[1].tries, 0) << "later series as the caller set them";
       EXPECT_EQ(s[1].flags, 0x10);
       EXPECT_EQ(b.rn->rssi_use, 77) << "no penalty computed";
       EXPECT_TRUE(b.Log().empty());
     }},
    {"SingleSeriesWithoutMultiRateRetry", IEEE80211_MODE_11G, {},
     [](RateBed& b) {
       b.sc->state &= ~KYR_ST_MRRETRY;
       Rssi(b, 4, 4, 4, 0);
       auto s = b.Find(100);
       EXPECT_EQ(s[0].rix, 3);
       EXPECT_EQ(s[0].tries, 13);
       EXPECT_EQ(s[1].tries, 0);
       EXPECT_EQ(s[0].flags, 0x10) << "flags stay the caller's";
     }},
    {"SchedulesByPreambleThroughTheCodeMap", IEEE80211_MODE_11G, {0x82, 0x84, 0x8B, 0x96},
     [](RateBed& b) {
       Rssi(b, 40, 40, 40, 0);
       for (bool sp : {false, true}) {
         auto s = b.Find(100, sp);
         EXPECT_EQ(s[0].rix, 3);
         EXPECT_EQ(s[0].tries, 4);
         EXPECT_EQ(s[1].rix, 2);
         EXPECT_EQ(s[1].tries, 3);
         EXPECT_EQ(s[2].rix, 1);
         EXPECT_EQ(s[2].tries, 4);
         EXPECT_EQ(s[3].rix, 0);
         EXPECT_EQ(s[3].tries, 2);
       }
     }},
    {"UnknownFinalCodeChangesNothing", IEEE80211_MODE_11G, {},
     [](RateBed& b) {
       b.StartLog();
       kyr_rate_node before;
       std::memcpy(&before, b.rn, sizeof before);
       b.Complete({.code = 0x05, .failed = true});
       b.Complete({.code = 0x7F});  // beyond the 32-entry map
       EXPECT_EQ(std::memcmp(&before, b.rn, sizeof before), 0);
       EXPECT_TRUE(b.Log().empty());
     }},
    {"EmptyRateSetMakesEveryValidRowUsable", IEEE80211_MODE_11G, {},
     [](RateBed& b) {
       EXPECT_EQ(b.rn->valid_count, 17);
       EXPECT_EQ(b.rn->valid_mask, 0x7FFCFu);
       EXPECT_EQ(b.rn->turbo_count, 7);
       EXPECT_EQ(b.rn->rate_count, 19);
       EXPECT_EQ(b.rn->ceiling, 11);
       EXPECT_EQ(b.rn->state[11].rssi_thres, 23);
     }},
    {"PeerRateSetPicksMatchingValidRows", IEEE80211_MODE_11G, {0x82, 0x0C, 0x12, 0x18, 0x60},
     [](RateBed& b) {
       // 6 and 9 Mb/s OFDM are not valid; their turbo twin (6 Mb/s) is.
       EXPECT_EQ(b.rn->valid_mask, (1u << 0) | (1u << 6) | (1u << 10) | (1u << 12) | (1u << 13) | (1u << 17));
       EXPECT_EQ(b.rn->turbo_count, 3);
       EXPECT_EQ(b.rn->rate_count, 18);
       EXPECT_EQ(b.rn->ceiling, 11);
       Rssi(b, 60, 60, 60, 0);
       EXPECT_EQ(b.Find(100)[0].rix, 10) << "turbo rows only on a turbo channel";
     }},
    {"EarlierSeriesLearnAsFailuresWithTheirTries", IEEE80211_MODE_11A, {},
     [](RateBed& b) {
       b.StartLog();
       // Final rate 24 Mb/s from series 2, after 54 (4 tries) and 48 Mb/s (3 tries).
       b.Complete({.code = 0x09, .longretry = 1, .final_series = 2, .codes = {0x0C, 0x08, 0x09}, .tries = {4, 3, 4}});
       EXPECT_EQ(b.rn->state[7].per, 20);  // 0 + target(4 tries) / 4
       EXPECT_EQ(b.rn->state[6].per, 18);  // 0 + target(3 tries) / 4
       EXPECT_EQ(b.rn->state[4].per, 1);   // success with a retry: 12 / 8
       auto log = b.Log();
       ASSERT_EQ(log.size(), 3u);
       EXPECT_EQ(log[0].payload[0], 7);  // C: the rate
       EXPECT_EQ(log[0].payload[3], 2);  // E: an earlier series
       EXPECT_EQ(log[0].payload[4], 4);  // F: its tries
       EXPECT_EQ(log[2].payload[0], 4);
       EXPECT_EQ(log[2].payload[3], 0);
     }},
    {"FailingRateAtTheCeilingPullsItBelow", IEEE80211_MODE_11A, {},
     [](RateBed& b) {
       b.rn->state[7].per = 40;
       b.Complete({.code = 0x0C, .failed = true});
       EXPECT_EQ(b.rn->ceiling, 6);
       EXPECT_EQ(b.rn->probe_time, b.Now());
       b.rn->state[2].per = 50;
       b.Complete({.code = 0x0A, .failed = true});  // 12 Mb/s: the ceiling drops to 9 Mb/s
       EXPECT_EQ(b.rn->ceiling, 1);
       b.rn->state[8].per = 0;
     }},
    {"TurboChannelCreditsTheTurboRowAndLowersTheSeries", IEEE80211_MODE_TURBO_G, {},
     [](RateBed& b) {
       b.sc->curchan.channelFlags = KYR_CHAN_TURBO;
       b.Complete({.code = 0x0A, .failed = true});  // 12 Mb/s: row 6, credited to turbo row 13
       EXPECT_EQ(b.rn->state[13].per, 35);
       EXPECT_EQ(b.rn->state[6].per, 0);
       Rssi(b, 60, 60, 60, 0);
       auto s = b.Find(100);
       EXPECT_EQ(s[0].rix, 18 - 12) << "the turbo 54 Mb/s row as the hardware's turbo index";
     }},
    {"ProbesPassOverTurboRowsOffATurboChannel", IEEE80211_MODE_11G, {},
     [](RateBed& b) {
       Rssi(b, 60, 60, 60, 0);
       b.rn->clean_count = 4;
       b.Advance(51);
       EXPECT_EQ(b.Find(100)[0].rix, 11) << "every row above the ceiling is a turbo row: no probe";
       EXPECT_EQ(b.rn->probe_rate, 0);
       b.rn->ceiling = 10;
       EXPECT_EQ(b.Find(100)[0].rix, 11) << "the lowest usable base row above the ceiling is probed";
       EXPECT_EQ(b.rn->probe_rate, 11);
     }},
    {"AntennaStreakSetsTheDefaultAntenna", IEEE80211_MODE_11A, {},
     [](RateBed& b) {
       b.Complete({.code = 0x0B, .antenna = 1});  // new antenna: streak 1
       b.Complete({.code = 0x0B, .antenna = 1});
       EXPECT_TRUE(b.defant.empty());
       b.Complete({.code = 0x0B, .antenna = 1});
       EXPECT_EQ(b.defant, std::vector<ULONG>{2});
       b.Complete({.code = 0x0B, .antenna = 1});
       EXPECT_EQ(b.defant.size(), 1u) << "once per streak";
       // A switch with two retries and an ACK 2 above the newest RSSI moves at once.
       b.Complete({.code = 0x0B, .longretry = 2, .rssi = 2, .antenna = 0});
       EXPECT_EQ(b.defant, (std::vector<ULONG>{2, 1}));
       // Not in access-point mode, nor with diversity on.
       b.defant.clear();
       for (int i = 0; i < 3; i++) b.Complete({.code = 0x0B, .antenna = 1}, 6);
       b.sc->state |= KYR_ST_DIVERSITY;
       for (int i = 0; i < 3; i++) b.Complete({.code = 0x0B, .antenna = 0});
       EXPECT_TRUE(b.defant.empty());
     }},
};

INSTANTIATE_TEST_SUITE_P(RateControl, Rules, testing::ValuesIn(kRules),
                         [](const testing::TestParamInfo<RuleCase>& i) { return std::string(i.param.name); });

TEST(RateControl, NodeWithoutUsableRatesOrTableGetsTheLowestRate) {
  RateBed b(IEEE80211_MODE_11G);
  b.sc->state |= KYR_ST_MRRETRY;
  auto s = b.Find(100);  // before association
  EXPECT_EQ(s[0].rix, 0);
  EXPECT_GT(s[0].tries, 0);
  b.Select(IEEE80211_MODE_11NG_HT20, 0);  // a mode without a table
  s = b.Find(100);
  EXPECT_EQ(s[0].rix, 0);
  EXPECT_EQ(s[0].tries, 13);
  EXPECT_EQ(kyr_rate_code_to_index(b.sc.get(), &b.an, 0x96), 0);
  b.Complete({.code = 0x18, .failed = true});
  EXPECT_EQ(b.rn->state[3].per, 0);
  // An association of a known node (new = 0) changes nothing.
  EXPECT_EQ(kyr_rate_node_assoc(b.sc.get(), &b.an, 0, nullptr, 0), 0u);
  EXPECT_EQ(b.rn->valid_count, 0);
}

TEST(RateControl, CodeToIndexAndTheInitialIndexOfAFixedRate) {
  RateBed b(IEEE80211_MODE_11G);
  EXPECT_EQ(kyr_rate_code_to_index(b.sc.get(), &b.an, 0x96), 3) << "basic bit ignored";
  EXPECT_EQ(kyr_rate_code_to_index(b.sc.get(), &b.an, 0x6C), 11);
  EXPECT_EQ(kyr_rate_code_to_index(b.sc.get(), &b.an, 0x0C | 0x80), 4);
  EXPECT_EQ(kyr_rate_code_to_index(b.sc.get(), &b.an, 0x03), 0);
  EXPECT_EQ(b.Assoc({}), 0u);
  b.Select(IEEE80211_MODE_11G, 0, 7);
  b.sc->rixmap[7] = 9;
  EXPECT_EQ(b.Assoc({}), 9u);
  b.sc->rixmap[7] = 255;
  EXPECT_EQ(b.Assoc({}), 0u);
}

// A probe starts once the ceiling sits below a usable rate, the probe interval has passed and four
// clean frames went out; a clean success at the probed rate raises the ceiling, a retried one ends
// the probe, a failure anywhere ends it.
TEST(RateControl, ProbeLifeCycle) {
  RateBed b(IEEE80211_MODE_11A);
  b.sc->state |= KYR_ST_MRRETRY;
  b.Assoc({});
  Fresh(b);
  b.rn->state[7].per = 40;
  b.Complete({.code = 0x0C, .failed = true});  // 54 Mb/s fails: ceiling 48 Mb/s
  ASSERT_EQ(b.rn->ceiling, 6);
  auto clean = [&](int n) {
    for (int i = 0; i < n; i++) b.Complete({.code = 0x08, .rssi = 60});
  };
  clean(4);
  auto s = b.Find(100);
  EXPECT_EQ(s[0].rix, 6) << "the probe interval has not passed";
  b.Advance(51);
  s = b.Find(100);
  EXPECT_EQ(s[0].rix, 7) << "probe";
  EXPECT_EQ(b.rn->probe_rate, 7);
  EXPECT_EQ(s[0].tries, 1) << "probing schedule";
  EXPECT_EQ(b.rn->clean_count, 0);
  EXPECT_EQ(b.Find(100)[0].rix, 6) << "one probe per interval and four clean frames";

  // A success at the probe with two retries ends it without raising the ceiling.
  b.Complete({.code = 0x0C, .longretry = 2, .rssi = 60});
  EXPECT_EQ(b.rn->probe_rate, 0);
  EXPECT_EQ(b.rn->ceiling, 6);

  // A failure elsewhere ends the next probe.
  clean(4);
  b.Advance(51);
  ASSERT_EQ(b.Find(100)[0].rix, 7);
  b.Complete({.code = 0x0B, .failed = true});
  EXPECT_EQ(b.rn->probe_rate, 0);
  EXPECT_EQ(b.rn->ceiling, 6);

  // A clean success at the probed rate raises the ceiling and resets a high PER.
  clean(4);
  b.Advance(51);
  ASSERT_EQ(b.Find(100)[0].rix, 7);
  b.rn->state[7].per = 60;
  b.Complete({.code = 0x0C, .rssi = 60});  // 60 - 7 = 53 > 45: 20, then the half-interval decay
  EXPECT_EQ(b.rn->ceiling, 7);
  EXPECT_EQ(b.rn->state[7].per, 17);
  EXPECT_EQ(b.rn->probe_time, b.Now() - 25);
  b.rn->state[6].per = 30;
  EXPECT_EQ(b.Find(100)[0].rix, 7) << "the raised ceiling lets the choice take the probed rate";
}

TEST(RateControl, ThresholdsAndPersDecayOnlyInsideUpdates) {
  RateBed b(IEEE80211_MODE_11B);
  b.Assoc({});
  Fresh(b);
  b.rn->state[2].rssi_thres = 20;
  b.rn->state[2].per = 80;
  b.Advance(500);
  EXPECT_EQ(b.rn->state[2].rssi_thres, 20) << "nothing sent, nothing decays";
  b.Complete({.code = 0x1B, .rssi = 0});
  EXPECT_EQ(b.rn->state[2].rssi_thres, 19);
  EXPECT_EQ(b.rn->state[2].per, 70);
  EXPECT_EQ(b.rn->state[0].rssi_thres, 1) << "floors hold";
  b.Advance(50);  // half the decay interval: PER only
  b.Complete({.code = 0x1B, .rssi = 0});
  EXPECT_EQ(b.rn->state[2].rssi_thres, 19);
  EXPECT_EQ(b.rn->state[2].per, 61);
  b.Advance(50);
  b.Complete({.code = 0x1B, .rssi = 0});
  EXPECT_EQ(b.rn->state[2].rssi_thres, 18);
  EXPECT_EQ(b.rn->state[2].per, 53);
}

// A dead link to a peer without the lowest rows: failures must saturate the thresholds rather than
// wrap them into negatives that any RSSI would reach.
TEST(RateControl, ThresholdsNeverWrap) {
  RateBed b(IEEE80211_MODE_11G);
  b.sc->state |= KYR_ST_MRRETRY;
  b.Assoc({0x0C, 0x12, 0x18, 0x24, 0x30, 0x48, 0x60, 0x6C});
  for (int i = 0; i < 300; i++) {
    b.rn->rssi_use = 100;
    b.Complete({.code = (UCHAR)(i % 2 ? 0x0C : 0x08), .failed = true});
  }
  for (ULONG i = 6; i <= 11; i++) {
    EXPECT_GE(b.rn->state[i].rssi_thres, kyr_rate_11g_table.rows[i].rssi_floor) << "row " << i;
    EXPECT_LE(b.rn->state[i].rssi_thres, 127) << "row " << i;
  }
  EXPECT_EQ(b.rn->state[11].rssi_thres, 127);
  Rssi(b, 100, 100, 100, 0);
  EXPECT_LT(b.Find(100)[0].rix, 10) << "the failing rates stay out of reach";
}

}  // namespace
