// Rate tables of KV3302 and KV3303, the current transmit rate code and the 200 ms rate step
// that chooses it from the transfer and retry counts.
#include "kyr_hal/regchip/kh_regchip.h"

namespace {

// Holds the rate tables and chooses the transmit rate, kept as a code in rate_cur. A step picks
// the ladder of codes the channel allows, finds rate_cur on it and judges the frames and retries
// counted since the last verdict. It then moves by at most one position, or jumps by signal
// strength when the link has long been quiet. The ladders use the codes of the table rows, so the
// two must change together.
constexpr UCHAR kSp = 0x04;  // short-preamble code of the CCK rates above 1 Mb/s

#define R(phy, kbps, code, sp, rate, ctl) {1, phy, kbps, code, sp, rate, ctl, 0, 0}
// The leading number must equal the count of rows. The rate column is the 802.11 rate byte, in
// units of 500 kb/s with 0x80 marking a basic rate: 0x8C is 0x80 + 12, a basic 6 Mb/s.
#define TABLE_11A                                                                                            \
  {8,                                                                                                        \
   {},                                                                                                       \
   {R(KYR_PHY_OFDM, 6000, 0x0B, 0, 0x8C, 0), R(KYR_PHY_OFDM, 9000, 0x0F, 0, 0x12, 0),                        \
    R(KYR_PHY_OFDM, 12000, 0x0A, 0, 0x98, 2), R(KYR_PHY_OFDM, 18000, 0x0E, 0, 0x24, 2),                      \
    R(KYR_PHY_OFDM, 24000, 0x09, 0, 0xB0, 4), R(KYR_PHY_OFDM, 36000, 0x0D, 0, 0x48, 4),                      \
    R(KYR_PHY_OFDM, 48000, 0x08, 0, 0x60, 4), R(KYR_PHY_OFDM, 54000, 0x0C, 0, 0x6C, 4)}}
#define TABLE_11B                                                                                            \
  {4,                                                                                                        \
   {},                                                                                                       \
   {R(KYR_PHY_CCK, 1000, 0x1B, 0, 0x82, 0), R(KYR_PHY_CCK, 2000, 0x1A, kSp, 0x84, 1),                        \
    R(KYR_PHY_CCK, 5500, 0x19, kSp, 0x8B, 1), R(KYR_PHY_CCK, 11000, 0x18, kSp, 0x96, 1)}}
#define TABLE_11G                                                                                            \
  {12,                                                                                                       \
   {},                                                                                                       \
   {R(KYR_PHY_CCK, 1000, 0x1B, 0, 0x82, 0), R(KYR_PHY_CCK, 2000, 0x1A, kSp, 0x84, 1),                        \
    R(KYR_PHY_CCK, 5500, 0x19, kSp, 0x8B, 2), R(KYR_PHY_CCK, 11000, 0x18, kSp, 0x96, 3),                     \
    R(KYR_PHY_OFDM, 6000, 0x0B, 0, 0x0C, 4), R(KYR_PHY_OFDM, 9000, 0x0F, 0, 0x12, 4),                        \
    R(KYR_PHY_OFDM, 12000, 0x0A, 0, 0x18, 6), R(KYR_PHY_OFDM, 18000, 0x0E, 0, 0x24, 6),                      \
    R(KYR_PHY_OFDM, 24000, 0x09, 0, 0x30, 8), R(KYR_PHY_OFDM, 36000, 0x0D, 0, 0x48, 8),                      \
    R(KYR_PHY_OFDM, 48000, 0x08, 0, 0x60, 8), R(KYR_PHY_OFDM, 54000, 0x0C, 0, 0x6C, 8)}}

// Each chip has its own copies: the index maps are built into them on first use.
kyr_rate_table kv3302_11a = TABLE_11A;
kyr_rate_table kv3302_11b = TABLE_11B;
kyr_rate_table kv3302_11g = TABLE_11G;
kyr_rate_table kv3303_11a = TABLE_11A;
kyr_rate_table kv3303_11b = TABLE_11B;
kyr_rate_table kv3303_11g = TABLE_11G;

#undef TABLE_11G
#undef TABLE_11B
#undef TABLE_11A
#undef R

kyr_rate_table* RateTable(kyr_hal* ah, ULONG mode, kyr_rate_table* t11a, kyr_rate_table* t11b,
                          kyr_rate_table* t11g) {
  kyr_rate_table* t = nullptr;
  switch (mode) {
    case 0x1: t = t11a; break;
    case 0x4: t = t11b; break;
    case 0x8: t = t11g; break;
    default: return nullptr;  // turbo, 108g, XR, half and quarter rate: not on these chips
  }
  kyr_hal_build_rate_map(ah, t);
  return t;
}

// ---- Rate step ----

constexpr UCHAR kOfdm[] = {0x0B, 0x0F, 0x0A, 0x0E, 0x09, 0x0D, 0x08, 0x0C};
constexpr UCHAR kCck[] = {0x1B, 0x1A, 0x19, 0x18};
constexpr UCHAR kMixedG[] = {0x1B, 0x1A, 0x19, 0x18, 0x0B, 0x0F, 0x0A, 0x0E, 0x09, 0x0D, 0x08, 0x0C};

constexpr UCHAR kRate24 = 0x09;
constexpr UCHAR kRate36 = 0x0D;
constexpr UCHAR kRate18 = 0x0E;

struct Ladder {
  const UCHAR* codes;
  ULONG top;  // last position
};

bool Has(ULONG f, ULONG bits) { return (f & bits) == bits; }

bool Is5GhzOfdm(ULONG f) {
  return Has(f, 0x140) || Has(f, 0x10100) || Has(f, 0x20100) || Has(f, 0x40100);
}

// Bit 0x10 must be clear in the first test: 0xC0 passes, while 0xD0 without the higher flags falls
// through to the last test of ChooseLadder and gets the pure OFDM ladder.
bool IsG(ULONG f) { return (f & 0xD0) == 0xC0 || Has(f, 0x10080) || Has(f, 0x20080) || Has(f, 0x40080); }

// The order of the tests matters: flags 0xE0 meet both the CCK and the G test, and the earlier one
// gives them the CCK ladder. On false, l is left unset.
bool ChooseLadder(kyr_hal* ah, const kyr_hal_channel& c, Ladder* l) {
  const ULONG f = c.channelFlags;
  if (Is5GhzOfdm(f)) {
    *l = {kOfdm, 7};
  } else if (Has(f, 0xA0)) {
    *l = {kCck, 3};
  } else if (IsG(f)) {
    // Channel 14 takes CCK rates only, so its ladder must hold no OFDM code.
    if (kyr_hal_freq_to_ieee(ah, c.channel, f) == 14)
      *l = {kCck, 3};
    else
      *l = {kMixedG, 11};
  } else if (Has(f, 0xC0)) {
    *l = {kOfdm, 7};
  } else {
    return false;
  }
  return true;
}

// Position of a code on the ladder; a code the ladder lacks counts at the top.
ULONG PositionOf(const Ladder& l, UCHAR code) {
  for (ULONG i = 0; i < l.top; i++)
    if (l.codes[i] == code) return i;
  return l.top;
}

// Where a ladder holds that code at all (the top counts too).
bool Holds(const Ladder& l, UCHAR code, ULONG* pos) {
  for (ULONG i = 0; i <= l.top; i++) {
    if (l.codes[i] != code) continue;
    *pos = i;
    return true;
  }
  return false;
}

UCHAR CurrentRate(kyr_hal* ah) {
  kh_regchip* rc = kh_rc(ah);
  // A rate of 0 means none was chosen yet. Without KH_RATE_STEP_ON each call goes back to the
  // fastest rate.
  if ((rc->rate_flags & KH_RATE_STEP_ON) && rc->rate_cur != 0) return rc->rate_cur;
  const ULONG f = rc->curChan.channelFlags;
  rc->rate_cur = (Has(f, 0xA0) && !Is5GhzOfdm(f)) ? 0x18 : 0x0C;
  return rc->rate_cur;
}

enum class Verdict { Good, Bad, Neutral };

// Above the reference code the rate is too fast for the link, below it there is room. The CCK
// ladder has none of the three reference codes, so its top stands in: Neutral at 11 Mb/s, Good
// below.
Verdict Compare(const Ladder& l, ULONG p, UCHAR code) {
  const ULONG at = PositionOf(l, code);
  if (p > at) return Verdict::Bad;
  if (p == at) return Verdict::Neutral;
  return Verdict::Good;
}

void RateStep(kyr_hal* ah) {
  kh_regchip* rc = kh_rc(ah);
  if (rc->rate_cur == 0) {
    CurrentRate(ah);
    return;
  }
  Ladder l;
  if (!ChooseLadder(ah, rc->curChan, &l)) return;
  // Looked up afresh on each step, as a channel change can bring another ladder: 0x0C on the CCK
  // ladder becomes position 3, which is code 0x18.
  ULONG p = PositionOf(l, rc->rate_cur);
  rc->rs_calls++;
  rc->rs_window = (std::uint8_t)(rc->rs_window + rc->rs_frames + rc->rs_retries);

  bool done = false;
  // Judged steps reset rs_calls, so 25 is reached only after a run of steps with too little
  // traffic, about 5 s at 200 ms each. The signal average then stands in for the retry ratio.
  if (rc->rs_calls >= 25 && rc->rs_window >= 100) {
    ULONG at24 = 0;
    if (rc->signalAvg > 44) {
      p = l.top;
      done = true;
    } else if (rc->signalAvg >= 32 && Holds(l, kRate24, &at24) && at24 > p) {
      p = at24;
      done = true;
    }
    if (done) {
      rc->rs_good = rc->rs_bad = 0;
      rc->rate_flags |= KH_RATE_STEP_UP;
    } else {
      rc->rs_calls = 0;
      rc->rs_window = 0;
    }
  }

  if (!done) {
    const ULONG F = rc->rs_frames;
    // This is not the sum of retries: kh_recv_msg adds one for each report whose count reaches
    // KH_RATE_STEP_MIN_RETRIES.
    const ULONG R = rc->rs_retries;
    if (F + R < 20) return;  // too few to judge: the counts carry over
    // With F = 200 and R = 9, 24 * 9 = 216 is too much but 21 * 9 = 189 fits, so 24 Mb/s is the
    // reference. On the mixed ladder position 11 is then Bad, 8 Neutral and 5 Good.
    Verdict v;
    if ((F > 0 && R == 0) || (F > 300 && R <= 2))
      v = Verdict::Good;
    else if (F >= 24 * R)
      v = Compare(l, p, kRate36);
    else if (F >= 21 * R)
      v = Compare(l, p, kRate24);
    else if (F >= 16 * R)
      v = Compare(l, p, kRate18);
    else
      v = Verdict::Bad;
    if (v == Verdict::Good) {
      rc->rs_good++;
      rc->rs_bad = 0;
    } else if (v == Verdict::Bad) {
      rc->rs_good = 0;
      rc->rs_bad++;
    } else {
      // Neutral breaks both runs, so the five Good or three Bad needed below must follow each
      // other directly.
      rc->rs_good = rc->rs_bad = 0;
    }

    bool decided = false;
    // The first verdict after a move up is a trial: a single Bad takes the step back at once. The
    // flag is spent whatever the verdict.
    if (rc->rate_flags & KH_RATE_STEP_UP) {
      rc->rate_flags &= (std::uint8_t)~KH_RATE_STEP_UP;
      if (rc->rs_bad > 0) {
        if (p > 0) p--;
        rc->rs_bad = 0;
        decided = true;
      }
    }
    if (!decided) {
      if (rc->rs_good >= 5) {
        // At the top the position stays but the flag is still set, so one Bad right after five
        // Good steps down there too.
        if (p < l.top) p++;
        rc->rs_good = rc->rs_bad = 0;
        rc->rate_flags |= KH_RATE_STEP_UP;
      } else if (rc->rs_bad >= 3) {
        if (p > 0) p--;
        rc->rs_good = rc->rs_bad = 0;
      }
    }
  }

  rc->rs_calls = 0;
  rc->rs_window = 0;
  rc->rs_frames = 0;
  rc->rs_retries = 0;
  rc->rate_cur = l.codes[p];
}

}  // namespace

kyr_rate_table* kv3302GetRateTable(kyr_hal* ah, ULONG mode) {
  return RateTable(ah, mode, &kv3302_11a, &kv3302_11b, &kv3302_11g);
}
kyr_rate_table* kv3303GetRateTable(kyr_hal* ah, ULONG mode) {
  return RateTable(ah, mode, &kv3303_11a, &kv3303_11b, &kv3303_11g);
}
UCHAR kv3302CurrentRate(kyr_hal* ah) { return CurrentRate(ah); }
UCHAR kv3303CurrentRate(kyr_hal* ah) { return CurrentRate(ah); }
void kv3302RateStep(kyr_hal* ah) { RateStep(ah); }
void kv3303RateStep(kyr_hal* ah) { RateStep(ah); }
