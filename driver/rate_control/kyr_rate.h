// Rate control: the choice of every unicast data frame's rate series and the learning from its
// completion. Module kyr_rate_kyrmont.
#pragma once

#include <platform/ke.h>
#include <platform/nt.h>

#include <cstdint>

struct kyr_softc;
struct kyr_node;
struct kyr_desc;
struct kyr_txseries;
struct kyr_hal;
struct kyr_hal_channel;
struct ieee80211_rateset;

// ---- tables ----

constexpr ULONG KYR_RATE_MAX_ROWS = 32;
constexpr ULONG KYR_RATE_NUM_MODES = 14;  // wireless modes 0..13
constexpr UCHAR KYR_RATE_NO_ROW = 0xFF;   // code map: no row has the code

// Modulations of a row.
enum : UCHAR {
  KYR_RATE_MOD_CCK = 0,
  KYR_RATE_MOD_OFDM = 2,
  KYR_RATE_MOD_TURBO = 3,
  KYR_RATE_MOD_XR = 4,
};

// Retry schedules of a row.
enum : ULONG {
  KYR_RATE_SCHED_LONG = 0,
  KYR_RATE_SCHED_SHORT = 1,
  KYR_RATE_SCHED_PROBE_LONG = 2,
  KYR_RATE_SCHED_PROBE_SHORT = 3,
  KYR_RATE_NUM_SCHED = 4,
};

// Tries word: bits 16-19, 20-23, 24-27, 28-31 = tries of series 0..3.
constexpr ULONG KYR_RATE_TRIES(ULONG tries_word, ULONG series) { return (tries_word >> (16 + 4 * series)) & 0xF; }
// Codes word: bits 0-4, 5-9, 10-14, 15-19 = rate codes of series 0..3 (series 0's is replaced by
// the choice).
constexpr UCHAR KYR_RATE_CODE(ULONG codes_word, ULONG series) { return (UCHAR)((codes_word >> (5 * series)) & 0x1F); }

struct kyr_rate_sched {
  std::uint32_t tries;  // KYR_RATE_TRIES
  std::uint32_t codes;  // KYR_RATE_CODE
};

struct kyr_rate_ctl_row {
  std::uint32_t valid;        // 1 = usable
  std::uint8_t phy;           // KYR_RATE_MOD_*
  std::uint8_t spare;
  std::uint16_t kbps;         // on air
  std::uint16_t user_kbps;    // expected throughput, what the choice weighs
  std::uint8_t code;          // hardware rate code (below 32)
  std::uint8_t sp_code;       // ORed into the code for short preamble
  std::uint8_t dot11rate;     // 500 kb/s units, 0x80 = basic
  std::uint8_t ctl_index;     // row whose rate answers this one
  std::int8_t rssi_floor;     // lowest value of the rate's threshold
  std::int8_t rssi_step;      // least spacing to the next higher rate's threshold
  std::uint16_t ack_long;     // ACK duration, us
  std::uint16_t ack_short;
  kyr_rate_sched sched[KYR_RATE_NUM_SCHED];
};

struct kyr_rate_ctl_table {
  std::uint32_t count;                     // rows in use
  std::uint8_t codemap[KYR_RATE_MAX_ROWS]; // rate code -> row; built at module start
  kyr_rate_ctl_row rows[KYR_RATE_MAX_ROWS];
  std::uint32_t probe_interval;            // ms between probes
  std::uint32_t decay_interval;            // ms between threshold decays; PER decays twice as often
  std::uint8_t base_top;                   // highest row of the non-turbo group
  std::uint8_t turbo_count;                // turbo rows at the end of the table
  std::uint32_t turbo_rows;                // bit i: row i has turbo modulation; built with the code map
};

// The six tables (the code maps are built by kyr_rate_module_init).
extern kyr_rate_ctl_table kyr_rate_11a_table;
extern kyr_rate_ctl_table kyr_rate_half_table;
extern kyr_rate_ctl_table kyr_rate_quarter_table;
extern kyr_rate_ctl_table kyr_rate_11g_table;
extern kyr_rate_ctl_table kyr_rate_11b_table;
extern kyr_rate_ctl_table kyr_rate_xr_table;

// Packet-error targets by long-retry count (counts above 9 take index 9).
constexpr ULONG KYR_RATE_NUM_PER_TARGETS = 10;
extern const std::uint32_t kyr_rate_per_target[KYR_RATE_NUM_PER_TARGETS];

// ---- records ----

struct kyr_rate_softc {
  kyr_rate_ctl_table* tables[KYR_RATE_NUM_MODES];  // by wireless mode; NULL for modes without one
  std::int32_t fixed_rix;                          // -1 = automatic choice
};

struct kyr_rate_vap {
  kyr_rate_ctl_table* table;  // the current wireless mode's table, NULL before the first state change
  kyr_rate_softc* softc;
};

struct kyr_rate_pair {
  std::int8_t rssi_thres;  // the rate may be chosen at or above this RSSI
  std::uint8_t per;        // packet-error rate, percent
};

constexpr ULONG KYR_RATE_NUM_PAIRS = 64;

struct kyr_rate_node {
  kyr_rate_pair state[KYR_RATE_NUM_PAIRS];  // by rate index; 0..31 used
  std::int8_t rssi;              // newest ACK RSSI of a successful frame
  std::int8_t rssi_use;          // RSSI the last choice used, after its penalties
  std::int8_t rssi2;             // the two samples before the newest
  std::int8_t rssi3;
  std::int32_t learn_count;      // clean samples of the learning rate
  std::int32_t learn_rate;
  std::int32_t learn_sum;
  std::uint32_t valid_mask;      // bit i: rate index i usable with this peer
  std::uint8_t rate_count;       // highest usable index + 1
  std::uint8_t ceiling;          // highest index the choice returns without probing
  std::uint8_t probe_rate;       // index being probed, 0 = none
  std::uint8_t ant_streak;       // consecutive successes on one antenna
  std::uint32_t rssi_time;       // up-time (ms) of the newest RSSI sample
  std::uint32_t thres_decay_time;
  std::uint32_t probe_time;      // last probe started or deferred
  std::uint8_t last_adjusted;    // index whose threshold the last failure raised
  std::uint8_t clean_count;      // successes without retry since the last probe, saturating
  std::uint8_t valid_count;      // entries of valid_list
  std::uint8_t turbo_count;      // entries of valid_list with turbo modulation
  std::uint8_t valid_list[KYR_RATE_MAX_ROWS];  // usable indexes, ascending
  std::uint32_t per_decay_time;
  std::uint8_t last_antenna;     // antenna of the last successful frame
  kyr_rate_softc* softc;
  kyr_rate_vap* vap;
  // Keeps the choice, the update and the association of this peer apart (they run from the
  // transmit set-up, the completion tasklet and the state changes, possibly on different
  // processors). Innermost: nothing else is taken under it but the packet log's ring lock.
  KSPIN_LOCK lock;
};

// ---- operations ----

// Fills up to four rate series (rate index, tries) for one frame; tries, flags and extra are
// not used.
void kyr_rate_find_rate(kyr_softc* sc, kyr_node* an, ULONG shortPreamble, ULONG frameLen, ULONG tries,
                        ULONG flags, kyr_txseries* series, ULONG* extra);
// Index of the first row of the interface's current table with that 802.11 rate; 0 when none.
UCHAR kyr_rate_code_to_index(kyr_softc* sc, kyr_node* an, UCHAR rate);
// Learns from one completed data frame; series and the two further values are not used.
void kyr_rate_tx_complete(kyr_softc* sc, kyr_node* an, const kyr_desc* ds, ULONG opmode, const kyr_txseries* series,
                          ULONG a, ULONG b);

// Prints the module's banner and builds the code map of every table; 0.
ULONG kyr_rate_module_init();
// Code map of one table: the first row with a code wins, for the code and code | short-preamble code.
void kyr_rate_build_code_map(kyr_rate_ctl_table* rt);
kyr_rate_softc* kyr_rate_attach(kyr_hal* ah);
void kyr_rate_detach(kyr_rate_softc* rs);
kyr_rate_vap* kyr_rate_create_vap(kyr_rate_softc* rs);
void kyr_rate_free_vap(kyr_rate_vap* rv);
kyr_rate_node* kyr_rate_create_node(kyr_rate_vap* rv);
void kyr_rate_free_node(kyr_rate_node* rn);
// Starts the node's threshold-decay time; returns it.
ULONG kyr_rate_node_init(kyr_rate_node* rn);
// The interface's current table for the mode; fixrix -1 or the configured rate's index.
void kyr_rate_select_table(kyr_rate_vap* rv, ULONG state, kyr_hal* ah, const kyr_hal_channel* chan, ULONG mode,
                           LONG fixrix);
// The peer's usable rates (when is_new); returns the initial rate index. flags are not used.
ULONG kyr_rate_node_assoc(kyr_softc* sc, kyr_node* an, ULONG is_new, const ieee80211_rateset* rs, ULONG flags);
