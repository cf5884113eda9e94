// Rate control: life cycle, association, the choice of a frame's rate series and the learning
// from its completion.
#include "rate_control/kyr_rate.h"

#include <platform/ndis_core.h>

#include <cstring>

#include "kyr/kyr_pktlog.h"
#include "kyr/kyr_softc.h"
#include "kyr_hal/kyr_desc.h"
#include "net80211/ieee80211_channel.h"
#include "winvista/mp_main.h"

namespace {

// Picks a row of the peer's rate table for each frame and corrects the per-row RSSI thresholds and
// packet-error percentages from the completions. kyr_rate_module_init has to build the code maps
// first, because completions and retry series name rates by hardware code. kyr_rate_select_table
// then gives the interface its table and kyr_rate_node_assoc gives the peer its usable rows.
// kyr_rate_find_rate runs Choose and kyr_rate_tx_complete runs Update, both on the same
// kyr_rate_node under its spin lock. Choose leaves the outstanding probe and the RSSI it used in
// that record, and Update judges the result against them.
constexpr ULONG kTag = 0x4D746172u;  // 'ratM'
constexpr UCHAR kSingleTries = 13;    // tries of a fixed-rate or single-series frame
constexpr ULONG kOpmodeHostAp = 6;
constexpr std::int32_t kRssiMax = 127;

enum UpdateKind : UCHAR { kSuccess = 0, kFailure = 1, kEarlierSeries = 2 };

kyr_rate_ctl_table* const kAllTables[] = {&kyr_rate_11a_table, &kyr_rate_half_table, &kyr_rate_quarter_table,
                                          &kyr_rate_11g_table, &kyr_rate_11b_table,  &kyr_rate_xr_table};

std::int8_t ClampRssi(std::int32_t v) {
  if (v > kRssiMax) return (std::int8_t)kRssiMax;
  if (v < -128) return -128;
  return (std::int8_t)v;
}

const kyr_rate_ctl_table* NodeTable(const kyr_rate_node* rn) { return rn->vap != nullptr ? rn->vap->table : nullptr; }

bool TurboChannel(const kyr_softc* sc) { return (sc->curchan.channelFlags & KYR_CHAN_TURBO) != 0; }

void NodeLock(kyr_rate_node* rn, KIRQL* irql) { KeAcquireSpinLock(&rn->lock, irql); }
void NodeUnlock(kyr_rate_node* rn, KIRQL irql) { KeReleaseSpinLock(&rn->lock, irql); }

void Log(kyr_softc* sc, const kyr_rate_node* rn, bool update, UCHAR a, UCHAR b, UCHAR c, UCHAR d, UCHAR e, UCHAR f,
         UCHAR g) {
  kyr_log_rcinfo info{rn, a, b, c, d, e, f, g};
  if (update)
    kyr_pktlog_rcupdate(sc, &info, 0);
  else
    kyr_pktlog_rcfind(sc, &info, 0);
}

// Clamps the third sample between the other two: 20, 35 and 28 give lo 20, hi 35 and so 28. The
// result travels as UCHAR, so the caller casts it back to a signed byte to keep negative values.
UCHAR Median3(std::int8_t a, std::int8_t b, std::int8_t c) {
  std::int8_t lo = a < b ? a : b;
  std::int8_t hi = a < b ? b : a;
  std::int8_t m = c < lo ? lo : (c > hi ? hi : c);
  return (UCHAR)m;
}

// The choice: a row of the node's table (node lock held). Writes the rate-find record.
UCHAR Choose(kyr_softc* sc, kyr_rate_node* rn, const kyr_rate_ctl_table* rt, ULONG frameLen) {
  const ULONG now = MpGetUpTimeMs();
  const bool turbo = TurboChannel(sc);
  // The ceiling stays from association and the updates between choices, so probing works. It
  // counts base rows: on a turbo channel, where only turbo rows are candidates, the choice may go
  // up to the highest usable row.
  const std::int32_t ceiling = turbo ? (std::int32_t)rn->rate_count - 1 : rn->ceiling;

  const std::int32_t rssi = (std::int8_t)Median3(rn->rssi, rn->rssi2, rn->rssi3);
  // Unsigned subtraction keeps the age right across a wrap of the millisecond counter. An older
  // sample costs more: 100 ms gives (100 - 25) >> 4 = 4, 184 ms gives 9, and from 185 ms on it is
  // 10.
  const ULONG age = now - rn->rssi_time;
  std::int32_t penalty = age >= 185 ? 10 : (age >= 25 ? (std::int32_t)((age - 25) >> 4) : 0);
  if (frameLen > 800) penalty++;
  const std::int32_t rssiUse = rssi < penalty ? 0 : rssi - penalty;

  std::int32_t first = 0;
  std::int32_t last = (std::int32_t)rn->valid_count - 1;
  // valid_list is ascending and turbo rows end the table, so turbo entries are the tail of the
  // list. With 16 usable 11a rows, 8 of them turbo, positions 0..7 are searched off a turbo
  // channel and 8..15 on one.
  if (rn->turbo_count != 0) {
    if (!turbo) {
      last -= rn->turbo_count;
      if (last <= 0) return 0;  // only the lowest base rate (or none) is left
    } else if (rn->valid_count > rn->turbo_count) {
      first = rn->valid_count - rn->turbo_count;
    }
  }

  // The lowest candidate stands when the RSSI meets no threshold; before an association the zeroed
  // list yields row 0.
  std::int32_t best = rn->valid_list[first < (std::int32_t)KYR_RATE_MAX_ROWS ? first : 0];
  ULONG max = 0;
  for (std::int32_t pos = last; pos >= first; pos--) {
    const UCHAR i = rn->valid_list[pos];
    if (rssiUse >= rn->state[i].rssi_thres) {
      // Throughput weighted by the share of frames that get through. In 11a, row 7 at 50 percent
      // errors scores 29300 * 50 = 1465000 and loses to row 6 at 20 percent with 27400 * 80 =
      // 2192000. The walk goes downwards and accepts equality, so a tie goes to the lower row.
      const ULONG v = (ULONG)rt->rows[i].user_kbps * (100u - (rn->state[i].per > 100 ? 100 : rn->state[i].per));
      if (v >= max) {
        max = v;
        best = i;
      }
    }
  }
  // Update needs this value after a failure, to lift the row's threshold above the RSSI at which
  // it was chosen.
  rn->rssi_use = (std::int8_t)rssiUse;

  UCHAR isProbe = 0;
  if (best > ceiling) best = ceiling;
  // The lowest usable row above the ceiling (turbo rows only on a turbo channel) may be probed.
  const std::int32_t from = ceiling + 1 < 0 ? 0 : ceiling + 1;
  const std::int32_t to = rn->rate_count < KYR_RATE_MAX_ROWS ? rn->rate_count : (std::int32_t)KYR_RATE_MAX_ROWS;
  if (from < to) {
    // The mask covers indexes from..to-1: 5 and 8 give 0xFF & ~0x1F = 0xE0. It is built in 64 bits
    // because to can be 32, and shifting a 32-bit value by 32 is undefined.
    const std::uint64_t span = ((std::uint64_t{1} << to) - 1) & ~((std::uint64_t{1} << from) - 1);
    const std::uint64_t candidates = span & rn->valid_mask & (turbo ? ~0u : ~rt->turbo_rows);
    // A probe needs a usable row above the ceiling, more than probe_interval since the last one,
    // and four retry-free successes. The candidate index is at least 1, which leaves 0 free to
    // mean "no probe" in probe_rate. The ceiling itself stays put here; Update raises it once the
    // probe succeeds.
    if (candidates != 0 && now - rn->probe_time > rt->probe_interval && rn->clean_count >= 4) {
      const std::int32_t j = __builtin_ctzll(candidates);
      best = j;
      rn->probe_rate = (UCHAR)j;
      rn->probe_time = now;
      rn->clean_count = 0;
      isProbe = 1;
    }
  }
  if (best > (std::int32_t)rn->rate_count - 1) best = rn->rate_count != 0 ? rn->rate_count - 1 : 0;

  Log(sc, rn, false, (UCHAR)best, 0, (UCHAR)penalty, isProbe, (sc->state & KYR_ST_BSS_FEAT1) ? 1 : 0, turbo ? 1 : 0,
      0);
  return (UCHAR)best;
}

// Lowers a turbo row's index into the hardware layer's turbo table on a turbo channel.
void TurboLower(const kyr_softc* sc, const kyr_rate_ctl_table* rt, kyr_txseries* s0) {
  if (rt == nullptr || !TurboChannel(sc)) return;
  // Turbo rows are the last turbo_count rows: in 11a base is 16 - 8 = 8, so row 10 becomes 2. An
  // index below base is left as it is.
  const ULONG base = rt->count - rt->turbo_count;
  if (s0->rix >= base) s0->rix = (UCHAR)(s0->rix - base);
}

void Update(kyr_softc* sc, kyr_rate_node* rn, const kyr_rate_ctl_table* rt, ULONG b, UpdateKind kind, ULONG c,
            std::int8_t d, UCHAR e, ULONG opmode) {
  const ULONG now = MpGetUpTimeMs();
  const bool turbo = TurboChannel(sc);
  const bool diversity = (sc->state & KYR_ST_DIVERSITY) != 0;

  // Turbo credit: the completion's code names the base row; the frame went at the turbo row.
  if (turbo && b <= rt->base_top) {
    // The code map holds the first row of a code, which is the base row. In 11a the turbo row is a
    // fixed distance away: row 3 goes to 3 + 8 = 11. 11g has no turbo form of 9 Mb/s, so row 4
    // plus 7 lands on row 11 with another code, and the scan finds row 12. A rate without a turbo
    // row keeps its base row.
    const ULONG b2 = b + rt->turbo_count;
    if (b2 < rt->count && rt->rows[b2].code == rt->rows[b].code) {
      b = b2;
    } else {
      for (ULONG i = b2 + 1; i < rt->count; i++) {
        if (rt->rows[i].code == rt->rows[b].code) {
          b = i;
          break;
        }
      }
    }
  }
  const kyr_rate_ctl_row& row = rt->rows[b];
  kyr_rate_pair* st = rn->state;
  const UCHAR oldPer = st[b].per;
  bool changed = false;
  const std::int32_t topIndex = (std::int32_t)rn->rate_count - 1;

  if (kind != kSuccess) {
    if (kind == kFailure) {
      // From 0, failures in a row give 35, 70 and 100, so the second one already passes the 60
      // percent that drops the ceiling below.
      const ULONG p = (ULONG)st[b].per + 35;
      st[b].per = (UCHAR)(p > 100 ? 100 : p);
    } else {
      if (c > 9) c = 9;
      // An earlier series moves the error rate a quarter of the way to the target for its tries:
      // 40 percent after 4 tries becomes 40 - 10 + 20 = 50.
      st[b].per = (UCHAR)(st[b].per - (st[b].per >> 2) + (kyr_rate_per_target[c] >> 2));
    }
    // A faster rate of the same modulation is taken to be at least as error-prone as the one that
    // just failed.
    for (std::int32_t i = (std::int32_t)b + 1; i <= topIndex && rt->rows[i].phy == row.phy; i++) {
      if (st[i].per < st[b].per) st[i].per = st[b].per;
    }
    if (b > 0) {
      // The threshold moves above r, but a large gap is closed in steps. With r = 20, a threshold
      // of 10 becomes 14, 19 becomes 22 and 25 becomes 27. Row 0 is exempt, so its threshold is
      // not raised by its own failures.
      const std::int32_t r = rn->rssi_use > rn->rssi - 2 ? rn->rssi_use : rn->rssi - 2;
      const std::int32_t t = st[b].rssi_thres;
      std::int32_t nt;
      if (t + 2 < r)
        nt = t + 4;
      else if (t < r + 2)
        nt = r + 2;
      else
        nt = t + 2;
      st[b].rssi_thres = ClampRssi(nt);  // saturates: a wrapped threshold would qualify at any RSSI
      rn->last_adjusted = (UCHAR)b;
      changed = true;
    }
    // A failed probe says nothing against the current rate, so it leaves the samples alone. Other
    // failures overwrite all three, since a single changed sample could be outvoted by the median:
    // a threshold of 22 gives 22 * 10 / 16 = 13, which steers the next choice to lower rows.
    if (rn->probe_rate == 0 || rn->probe_rate != b) {
      rn->rssi = (std::int8_t)((std::int32_t)st[b].rssi_thres * 10 / 16);
      rn->rssi2 = rn->rssi;
      rn->rssi3 = rn->rssi;
    }
    rn->probe_rate = 0;
  } else {
    if (c > 9) c = 9;
    // A success weighs an eighth, half as much as an earlier series: 40 percent without a retry
    // becomes 40 - 5 + 0 = 35.
    st[b].per = (UCHAR)(st[b].per - (st[b].per >> 3) + (kyr_rate_per_target[c] >> 3));

    const ULONG defant = e == 0 ? 1 : 2;
    // This block has to run before the samples shift below, because d is compared with the
    // previous success's RSSI in rn->rssi. On a change of antenna the default follows at once only
    // after two retries with a signal at least 2 higher; otherwise it waits for the third success
    // in a row. The streak stops at 3, so a long run sets it once.
    if (e != rn->last_antenna) {
      rn->last_antenna = e;
      rn->ant_streak = 1;
      if (opmode != kOpmodeHostAp && !diversity && c == 2 && d >= rn->rssi + 2 && sc->setdefantenna != nullptr)
        sc->setdefantenna(sc, defant);
    } else if (opmode != kOpmodeHostAp && !diversity && rn->ant_streak < 3) {
      if (++rn->ant_streak == 3 && sc->setdefantenna != nullptr) sc->setdefantenna(sc, defant);
    }

    rn->rssi3 = rn->rssi2;
    rn->rssi2 = rn->rssi;
    rn->rssi = d;
    rn->rssi_time = now;

    // A probe that needed at most one retry raises the ceiling to its row; with more retries it is
    // dropped and the ceiling stays. Backdating probe_time by half the interval lets the next
    // probe come sooner, in 11a after about 25 ms instead of 50.
    if (rn->probe_rate != 0 && rn->probe_rate == b) {
      if (c > 1) {
        rn->probe_rate = 0;
      } else {
        rn->ceiling = rn->probe_rate;
        if (st[rn->probe_rate].per > 45) st[rn->probe_rate].per = 20;
        rn->probe_rate = 0;
        rn->probe_time = now - rt->probe_interval / 2;
      }
    }

    if (c == 0) {
      if (rn->clean_count < 255) rn->clean_count++;
      // Four clean samples of one row in succession are averaged, and clean samples of another row
      // restart the count. Samples 20, 21, 21 and 22 give (84 + 2) / 4 = 21; against a threshold
      // of 20 that is below 22, so the threshold drops to 19, though not under the row's floor.
      if (d >= row.rssi_floor) {
        if (rn->learn_rate != (std::int32_t)b) {
          rn->learn_rate = (std::int32_t)b;
          rn->learn_count = 0;
          rn->learn_sum = 0;
        }
        rn->learn_sum += d;
        if (++rn->learn_count == 4) {
          const std::int32_t avg = (rn->learn_sum + 2) / 4;
          rn->learn_count = 0;
          rn->learn_sum = 0;
          if (avg < st[b].rssi_thres + 2 && st[b].rssi_thres > row.rssi_floor) {
            st[b].rssi_thres--;
            changed = true;
          }
        }
      }
    }
  }

  // Ceiling drop: a failing rate at or below the ceiling pulls it under that rate.
  if (st[b].per > 60 && b > 0 && row.kbps <= rt->rows[rn->ceiling].kbps) {
    std::int32_t pick = -1;
    for (std::int32_t j = 1; j <= topIndex; j++) {
      if ((rn->valid_mask & (1u << j)) == 0 || rt->rows[j].kbps >= row.kbps) continue;
      if (pick < 0 || rt->rows[j].kbps > rt->rows[pick].kbps) pick = j;
    }
    rn->ceiling = (UCHAR)(pick >= 0 ? pick : (std::int32_t)b);
    rn->probe_time = now;
  }

  // Restores the spacing around the changed row within its modulation: higher rows are pushed up,
  // lower rows pulled down as far as their floors. If 11a row 3 rises to 12, its step of 2 makes
  // row 4 at least 14, and row 4's step of 3 makes row 5 at least 17.
  if (changed) {
    for (std::int32_t i = (std::int32_t)b; i < topIndex && rt->rows[i + 1].phy == row.phy; i++) {
      const std::int32_t want = st[i].rssi_thres + rt->rows[i].rssi_step;
      if (want > st[i + 1].rssi_thres) st[i + 1].rssi_thres = ClampRssi(want);
    }
    for (std::int32_t i = (std::int32_t)b - 1; i >= 0 && rt->rows[i].phy == row.phy; i--) {
      const std::int32_t step = rt->rows[i].rssi_step;
      if (st[i].rssi_thres + step > st[i + 1].rssi_thres) {
        std::int32_t nt = st[i + 1].rssi_thres < step ? 0 : st[i + 1].rssi_thres - step;
        if (nt < rt->rows[i].rssi_floor) nt = rt->rows[i].rssi_floor;
        st[i].rssi_thres = ClampRssi(nt);
      }
    }
  }
  // The counterpart of the spreading after a failure: when a row's error rate falls, slower rows
  // of its modulation are capped at the rate of the row above.
  if (st[b].per < oldPer) {
    for (std::int32_t i = (std::int32_t)b - 1; i >= 0 && rt->rows[i].phy == row.phy; i--) {
      if (st[i].per > st[i + 1].per) st[i].per = st[i + 1].per;
    }
  }
  // Raised thresholds fade so that a rate gets another chance. Decay runs from completions and
  // takes one step per call, however long the peer was idle.
  if (now - rn->thres_decay_time >= rt->decay_interval) {
    for (ULONG i = 0; i < rn->rate_count; i++) {
      if (st[i].rssi_thres > rt->rows[i].rssi_floor) st[i].rssi_thres--;
    }
    rn->thres_decay_time = now;
  }
  if (now - rn->per_decay_time >= rt->decay_interval / 2) {
    for (ULONG i = 0; i < rn->rate_count; i++) {
      // Multiplying before dividing rounds down, so small values still reach 0 (1 * 7 / 8 = 0),
      // which the shift by 3 on success cannot do for values below 8.
      if (st[i].per != 0) st[i].per = (UCHAR)(st[i].per * 7u / 8u);
    }
    rn->per_decay_time = now;
  }

  Log(sc, rn, true, turbo ? 1 : 0, (sc->state & KYR_ST_BSS_FEAT1) ? 1 : 0, (UCHAR)b, 0, kind, (UCHAR)c, (UCHAR)d);
}

UCHAR RowOfCode(const kyr_rate_ctl_table* rt, ULONG code) {
  return code < KYR_RATE_MAX_ROWS ? rt->codemap[code] : KYR_RATE_NO_ROW;
}

}  // namespace

// ---- life cycle ----

void kyr_rate_build_code_map(kyr_rate_ctl_table* rt) {
  std::memset(rt->codemap, KYR_RATE_NO_ROW, sizeof rt->codemap);
  for (ULONG i = 0; i < rt->count && i < KYR_RATE_MAX_ROWS; i++) {
    const kyr_rate_ctl_row& r = rt->rows[i];
    // Turbo rows repeat the codes of their base rows and are skipped here: in 11a, code 0x0B stays
    // with row 0, not row 8. With short preamble, 11g row 1 is entered under 0x1A and 0x1A | 0x04
    // = 0x1E.
    if (r.code >= KYR_RATE_MAX_ROWS || rt->codemap[r.code] != KYR_RATE_NO_ROW) continue;
    rt->codemap[r.code] = (UCHAR)i;
    const UCHAR sp = (UCHAR)(r.code | r.sp_code);
    if (sp < KYR_RATE_MAX_ROWS) rt->codemap[sp] = (UCHAR)i;
  }
  rt->turbo_rows = 0;
  for (ULONG i = 0; i < KYR_RATE_MAX_ROWS; i++)
    if (rt->rows[i].phy == KYR_RATE_MOD_TURBO) rt->turbo_rows |= 1u << i;
}

// Until this has run the maps hold no rows, so completions teach nothing and retry series 1 to 3
// get zero tries.
ULONG kyr_rate_module_init() {
  kyr_debug_print("kyr_rate_kyrmont: per-peer RSSI thresholds and packet-error rates\n");
  for (kyr_rate_ctl_table* rt : kAllTables) kyr_rate_build_code_map(rt);
  return 0;
}

kyr_rate_softc* kyr_rate_attach(kyr_hal* ah) {
  PVOID p = nullptr;
  if (NdisAllocateMemoryWithTag(&p, sizeof(kyr_rate_softc), kTag) != NDIS_STATUS_SUCCESS || p == nullptr)
    return nullptr;
  auto* rs = static_cast<kyr_rate_softc*>(p);
  std::memset(rs, 0, sizeof *rs);
  rs->fixed_rix = -1;
  // Modes left without a table stay NULL from the memset, and kyr_rate_find_rate then sends at row
  // 0. The turbo modes share the base tables, whose tail holds the turbo rows.
  if (ah != nullptr && ah->ah_magic == KYR_HAL_MAGIC) {
    rs->tables[IEEE80211_MODE_11A] = &kyr_rate_11a_table;
    rs->tables[IEEE80211_MODE_11B] = &kyr_rate_11b_table;
    rs->tables[IEEE80211_MODE_11G] = &kyr_rate_11g_table;
    rs->tables[IEEE80211_MODE_TURBO_A] = &kyr_rate_11a_table;
    rs->tables[IEEE80211_MODE_TURBO_G] = &kyr_rate_11g_table;
    rs->tables[13] = &kyr_rate_xr_table;
  }
  return rs;
}

void kyr_rate_detach(kyr_rate_softc* rs) {
  if (rs != nullptr) NdisFreeMemory(rs, sizeof *rs, 0);
}

kyr_rate_vap* kyr_rate_create_vap(kyr_rate_softc* rs) {
  PVOID p = nullptr;
  if (NdisAllocateMemoryWithTag(&p, sizeof(kyr_rate_vap), kTag) != NDIS_STATUS_SUCCESS || p == nullptr)
    return nullptr;
  auto* rv = static_cast<kyr_rate_vap*>(p);
  std::memset(rv, 0, sizeof *rv);
  rv->softc = rs;
  return rv;
}

void kyr_rate_free_vap(kyr_rate_vap* rv) {
  if (rv != nullptr) NdisFreeMemory(rv, sizeof *rv, 0);
}

kyr_rate_node* kyr_rate_create_node(kyr_rate_vap* rv) {
  PVOID p = nullptr;
  if (NdisAllocateMemoryWithTag(&p, sizeof(kyr_rate_node), kTag) != NDIS_STATUS_SUCCESS || p == nullptr)
    return nullptr;
  auto* rn = static_cast<kyr_rate_node*>(p);
  std::memset(rn, 0, sizeof *rn);
  rn->vap = rv;
  rn->softc = rv != nullptr ? rv->softc : nullptr;
  KeInitializeSpinLock(&rn->lock);
  return rn;
}

void kyr_rate_free_node(kyr_rate_node* rn) {
  if (rn != nullptr) NdisFreeMemory(rn, sizeof *rn, 0);
}

ULONG kyr_rate_node_init(kyr_rate_node* rn) {
  const ULONG now = MpGetUpTimeMs();
  if (rn != nullptr) rn->thres_decay_time = now;
  return now;
}

void kyr_rate_select_table(kyr_rate_vap* rv, ULONG, kyr_hal* ah, const kyr_hal_channel* chan, ULONG mode,
                           LONG fixrix) {
  if (rv == nullptr || rv->softc == nullptr) return;
  kyr_rate_softc* rs = rv->softc;
  // The 11a slot is replaced before rv->table is read from it, so a half- or quarter-rate channel
  // takes effect in this call. The slot and fixed_rix live in the shared softc and so affect the
  // other interfaces attached to it.
  if (ah != nullptr && ah->ah_magic == KYR_HAL_MAGIC) {
    const ULONG flags = chan != nullptr ? chan->channelFlags : 0;
    rs->tables[IEEE80211_MODE_11A] = (flags & KYR_CHAN_HALF)      ? &kyr_rate_half_table
                                     : (flags & KYR_CHAN_QUARTER) ? &kyr_rate_quarter_table
                                                                  : &kyr_rate_11a_table;
  }
  rv->table = mode < KYR_RATE_NUM_MODES ? rs->tables[mode] : nullptr;
  rs->fixed_rix = fixrix;
}

// ---- association ----

ULONG kyr_rate_node_assoc(kyr_softc* sc, kyr_node* an, ULONG is_new, const ieee80211_rateset* rates, ULONG) {
  if (!is_new || an == nullptr || an->ratenode == nullptr) return 0;
  kyr_rate_node* rn = an->ratenode;
  const kyr_rate_softc* rs = sc->rate;
  const kyr_rate_ctl_table* rt = (rs != nullptr && sc->curmode < KYR_RATE_NUM_MODES) ? rs->tables[sc->curmode] : nullptr;

  KIRQL irql;
  NodeLock(rn, &irql);
  for (ULONG i = 0; i < KYR_RATE_NUM_PAIRS; i++) {
    rn->state[i].rssi_thres = (rt != nullptr && i < KYR_RATE_MAX_ROWS) ? rt->rows[i].rssi_floor : 0;
    rn->state[i].per = 0;
  }
  ULONG mask = 0;
  ULONG highest = 0;
  UCHAR turbo = 0;
  if (rt != nullptr) {
    const ULONG count = rt->count < KYR_RATE_MAX_ROWS ? rt->count : KYR_RATE_MAX_ROWS;
    if (rates == nullptr || rates->rs_nrates == 0) {
      for (ULONG i = 0; i < count; i++) {
        if (rt->rows[i].valid != 1) continue;
        mask |= 1u << i;
        highest = i;
      }
      turbo = rt->turbo_count;
    } else {
      const ULONG n = rates->rs_nrates < IEEE80211_RATE_MAXSIZE ? rates->rs_nrates : IEEE80211_RATE_MAXSIZE;
      for (ULONG k = 0; k < n; k++) {
        for (ULONG i = 0; i < count; i++) {
          // Bit 7 marks a basic rate and is ignored. One peer rate can select several rows: 0x0C
          // in 11a matches row 0 and turbo row 8.
          if ((rates->rs_rates[k] & 0x7F) != (rt->rows[i].dot11rate & 0x7F) || rt->rows[i].valid != 1) continue;
          mask |= 1u << i;
          if (i > highest) highest = i;
        }
      }
    }
  }
  UCHAR n = 0;
  UCHAR turboListed = 0;
  // Ascending order matters: Choose finds the turbo entries by their position at the end of the
  // list. rt is not NULL where it is read, since without a table the mask is 0.
  for (ULONG i = 0; i < KYR_RATE_MAX_ROWS; i++) {
    if ((mask & (1u << i)) == 0) continue;
    rn->valid_list[n++] = (UCHAR)i;
    if (rt->rows[i].phy == KYR_RATE_MOD_TURBO) turboListed++;
  }
  rn->valid_mask = mask;
  rn->valid_count = n;
  rn->turbo_count = (rates == nullptr || rates->rs_nrates == 0) ? turbo : turboListed;
  rn->rate_count = (UCHAR)(highest + 1);
  // Keeps turbo rows out of reach off a turbo channel: with all 11a rates, highest is 15 and the
  // ceiling becomes 7.
  rn->ceiling = (UCHAR)(rt != nullptr && highest > rt->base_top ? rt->base_top : highest);
  NodeUnlock(rn, irql);

  if (rs != nullptr && rs->fixed_rix >= 0 && rs->fixed_rix < 256 && sc->rixmap[rs->fixed_rix] != 255)
    return sc->rixmap[rs->fixed_rix];
  return 0;
}

// ---- choice ----

void kyr_rate_find_rate(kyr_softc* sc, kyr_node* an, ULONG shortPreamble, ULONG frameLen, ULONG, ULONG,
                        kyr_txseries* series, ULONG*) {
  kyr_rate_node* rn = an != nullptr ? an->ratenode : nullptr;
  const kyr_rate_softc* rs = sc->rate;
  const kyr_rate_ctl_table* rt = rn != nullptr ? NodeTable(rn) : nullptr;

  // A fixed rate bypasses the peer's record altogether. Here, as in the other single-series cases,
  // series 1 to 3 are left as the caller filled them.
  if (rs != nullptr && rs->fixed_rix != -1) {
    series[0].rix = (UCHAR)rs->fixed_rix;
    series[0].tries = kSingleTries;
    TurboLower(sc, rt, &series[0]);
    return;
  }
  if (rn == nullptr || rt == nullptr) {
    // No table for the interface's mode: the lowest rate, one series.
    series[0].rix = 0;
    series[0].tries = kSingleTries;
    return;
  }

  KIRQL irql;
  NodeLock(rn, &irql);
  const UCHAR rix = Choose(sc, rn, rt, frameLen);
  series[0].rix = rix;
  if ((sc->state & KYR_ST_MRRETRY) == 0) {
    series[0].tries = kSingleTries;
  } else {
    // The sum is a KYR_RATE_SCHED_ index: an outstanding probe with short preamble gives 2 + 1 =
    // 3. Probing schedules try series 0 once and then fall back to slower rates.
    const ULONG sched = (rn->probe_rate != 0 ? 2u : 0u) + (shortPreamble ? 1u : 0u);
    const kyr_rate_sched& s = rt->rows[rix].sched[sched];
    series[0].tries = (UCHAR)KYR_RATE_TRIES(s.tries, 0);
    for (ULONG k = 1; k < 4; k++) {
      const UCHAR row = RowOfCode(rt, KYR_RATE_CODE(s.codes, k));
      const UCHAR tries = (UCHAR)KYR_RATE_TRIES(s.tries, k);
      // Unused series carry code 0, which no table has, so they come out with zero tries. The map
      // yields base rows, which is why TurboLower handles series 0 alone.
      series[k].rix = row == KYR_RATE_NO_ROW ? 0 : row;
      series[k].tries = row == KYR_RATE_NO_ROW ? 0 : tries;
    }
  }
  TurboLower(sc, rt, &series[0]);
  NodeUnlock(rn, irql);
}

UCHAR kyr_rate_code_to_index(kyr_softc*, kyr_node* an, UCHAR rate) {
  const kyr_rate_ctl_table* rt = (an != nullptr && an->ratenode != nullptr) ? NodeTable(an->ratenode) : nullptr;
  if (rt == nullptr) return 0;
  for (ULONG i = 0; i < rt->count && i < KYR_RATE_MAX_ROWS; i++) {
    if ((rt->rows[i].dot11rate & 0x7F) == (rate & 0x7F)) return (UCHAR)i;
  }
  return 0;
}

// ---- completion ----

void kyr_rate_tx_complete(kyr_softc* sc, kyr_node* an, const kyr_desc* ds, ULONG opmode, const kyr_txseries*, ULONG,
                          ULONG) {
  kyr_rate_node* rn = an != nullptr ? an->ratenode : nullptr;
  const kyr_rate_ctl_table* rt = rn != nullptr ? NodeTable(rn) : nullptr;
  if (rt == nullptr || ds == nullptr) return;
  const kyr_desc_status& ts = ds->ds_us;
  const UCHAR row = RowOfCode(rt, ts.ts_rate & 0x7F);
  if (row == KYR_RATE_NO_ROW) return;

  KIRQL irql;
  NodeLock(rn, &irql);
  if (ts.ts_rate & KYR_TXRATE_LATER_SERIES) {
    const ULONG final = KYR_MF(ds->ds_txstatus1, KYR_TXS1_FINAL_SERIES_M, KYR_TXS1_FINAL_SERIES_S);
    // Each series before the final one was used up without success, so with final = 2 series 0 and
    // 1 are charged with their programmed tries. They go before the final result so that a probe
    // that failed in series 0 is cleared and a later series' success cannot raise the ceiling for
    // it.
    for (ULONG s = 0; s < final && s < 3; s++) {
      const UCHAR r = RowOfCode(rt, KYR_MF(ds->ds_ctl3, KYR_TXC3_RATE_M(s), KYR_TXC3_RATE_S(s)));
      if (r == KYR_RATE_NO_ROW) continue;
      Update(sc, rn, rt, r, kEarlierSeries, KYR_MF(ds->ds_ctl2, KYR_TXC2_TRIES_M(s), KYR_TXC2_TRIES_S(s)), ts.ts_rssi,
             ts.ts_antenna, opmode);
    }
  }
  Update(sc, rn, rt, row, (ts.ts_status & KYR_TXERR_XRETRY) ? kFailure : kSuccess, ts.ts_longretry, ts.ts_rssi,
         ts.ts_antenna, opmode);
  NodeUnlock(rn, irql);
}
