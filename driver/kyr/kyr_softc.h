// The driver core's per-adapter record.
#pragma once

#include <platform/ke.h>
#include <platform/ndis_core.h>

#include <cstdint>

#include "kyr/kyr_led.h"
#include "kyr/kyr_ampdu.h"
#include "kyr/kyr_reorder.h"
#include "kyr/kyr_tx.h"
#include "kyr/winvista/kyr_hw.h"
#include "kyr/winvista/kyr_osdep.h"
#include "kyr_hal/kyr_hal.h"
#include "net80211/ieee80211_beacon.h"

struct kyr_rate_softc;
struct kyr_rate_vap;
struct kyr_rate_node;
struct ieee80211_vap;
struct ieee80211_node;
struct kyr_cwm;

// A stored wake-up pattern: bit k of mask byte j selects pattern byte 8j + k.
#define KYR_WOW_MAX_PATTERNS 6
#define KYR_WOW_PATTERN_LEN 256
struct kyr_wow_pattern {
  std::uint32_t in_use;
  std::uint32_t unused;
  std::uint32_t pattern_len;
  std::uint32_t mask_len;
  std::uint32_t convert;  // 1: an Ethernet pattern to convert to 802.11 form
  std::uint8_t pattern[KYR_WOW_PATTERN_LEN];
  std::uint8_t mask[KYR_WOW_PATTERN_LEN];
};

// Wake-on-wireless record (only with wake on wireless).
struct kyr_wow {
  std::uint32_t events;  // bit 0 pattern match, bit 1 magic packet
  std::uint32_t unused0;
  std::uint32_t wake_status;
  std::uint32_t wakes;
  std::uint32_t wakes_reason;
  std::uint32_t unused1;
  kyr_wow_pattern patterns[KYR_WOW_MAX_PATTERNS];
};

#define KYR_NUM_MODES 13
#define KYR_MODESTAT_WORDS 43
#define KYR_KEYMAX 128

// Bits of kyr_softc::state.
enum : ULONG {
  KYR_ST_INVALID = 1u << 0,     // no chip access
  KYR_ST_MRRETRY = 1u << 1,     // chip takes multi-rate series
  KYR_ST_SPLITMIC = 1u << 2,    // TKIP split keys (capability 3)
  KYR_ST_CAP4 = 1u << 3,
  KYR_ST_DIVERSITY_SUP = 1u << 4,
  KYR_ST_DIVERSITY = 1u << 5,
  KYR_ST_CAP9 = 1u << 7,
  KYR_ST_CAP16 = 1u << 8,
  KYR_ST_BSS_FEAT1 = 1u << 9,
  KYR_ST_BEACON_TIMERS = 1u << 13,
  KYR_ST_BSSIDMASK = 1u << 14,
  KYR_ST_CAP19 = 1u << 15,
  KYR_ST_CAP20 = 1u << 16,
  KYR_ST_SCANNING = 1u << 17,
  KYR_ST_SYNC_BEACON = 1u << 20,
  KYR_ST_CLEAR_KEY = 1u << 21,
  KYR_ST_STAGGER = 1u << 23,
  KYR_ST_RFKILL = 1u << 27,
  KYR_ST_HW_RADIO = 1u << 28,
  KYR_ST_SW_RADIO = 1u << 29,
  KYR_ST_TX_AGGR = 1u << 30,
  KYR_ST_RX_AGGR = 1u << 31,
};

// Bits of kyr_softc::state2.
enum : ULONG {
  KYR_ST2_RESET_ON_CHAN = 1u << 0,
  KYR_ST2_RXCHAIN_DETECT = 1u << 1,
  KYR_ST2_WOW = 1u << 2,
};

// Driver counters; a private OID reports the block's first fourteen bytes as signed bytes.
// Fourteen signed 8-bit counters, reported as they are by the private counter OID (block value 0,
// the beacon-miss count, is its fourth word).
struct kyr_counters {
  std::int8_t bmiss;  // beacon misses raised by the transport's upcall
  std::int8_t calpasses;
  std::int8_t calfails;
  std::int8_t rfgain_resets;
  std::int8_t ant_switches;
  std::int8_t more[9];
};
static_assert(sizeof(kyr_counters) == 14, "the counter OID reports a block of fourteen signed bytes");

struct kyr_hwmap_entry {
  std::uint8_t ieeerate;
  std::uint8_t reserved;
  std::uint16_t ledon;
  std::uint16_t ledoff;
};

// Receive reordering counters.
struct kyr_reorder_stats {
  std::uint32_t rx_badversion;         // frames of a protocol version other than 0
  std::uint32_t rx_behind;             // frames behind the window, dropped
  std::uint32_t rx_dup;                // duplicates of a held frame, dropped
  std::uint32_t rx_bar_stale;          // BARs behind the window, ignored
  std::uint32_t rx_bar_short;          // BARs too short for their fields, ignored
  std::uint32_t rx_gap_skipped;        // missing frames given up by the flush timer
  std::uint32_t rx_timeout_released;   // held frames the flush timer handed up
};

#define KYR_RX_ANTENNAS 16  // a receive status names antennas 0-15

// Receive statistics beside the per-mode counters.
struct kyr_rxstats {
  std::uint64_t rx_bytes;                  // bytes of frames passed up
  std::uint32_t ant_rx[KYR_RX_ANTENNAS];   // frames per receive antenna
  std::int8_t rx_rssi;                     // last frame's RSSI
  std::int8_t rx_rssi_chain[6];            // its per-chain RSSI (control 0-2, extension 0-2)
  std::uint32_t rx_toolong;                // status lengths beyond the frame buffer (dropped)
};

struct kyr_softc {
  ieee80211_ic* ic;
  char name[32];
  kyr_osdev* osdev;
  kyr_counters counters;
  std::uint32_t stats[72];  // 288 bytes
  std::uint64_t modestats[KYR_NUM_MODES][KYR_MODESTAT_WORDS];
  void (*setdefantenna)(kyr_softc* sc, ULONG antenna);
  kyr_hal* hal;
  kyr_rate_softc* rate;
  std::uint32_t state;
  std::uint32_t state2;
  kyr_rate_table* rates[17];
  std::uint32_t curmode;
  std::uint16_t curtxpow;
  std::uint16_t curaid;
  kyr_hal_channel curchan;
  std::uint8_t curbssid[6];
  std::uint8_t rixmap[256];
  kyr_hwmap_entry hwmap[32];
  std::uint8_t minrateix;
  std::uint8_t protrix;
  std::uint32_t nvaps;
  std::uint32_t nstavaps;
  std::uint32_t ffdepth;
  std::uint32_t imask;
  std::uint32_t keymax;
  std::uint8_t keymap[KYR_KEYMAX / 8];
  ieee80211_node* keynodes[KYR_KEYMAX];
  KSPIN_LOCK keynodes_lock;  // entries change (and are read with a new reference) only under it
  std::uint8_t bssidmask[6];
  kyr_led led;
  // receive state
  kyr_descdma rxdma;      // "rx" descriptor block, one descriptor per buffer
  kyr_bufhead rxbuf;      // receive buffers in ring order
  KSPIN_LOCK rxlock;      // outer lock: one whole tasklet pass
  KIRQL rxlock_irql;
  KSPIN_LOCK rxbuflock;   // the list, the buffers' status bits and the link pointers
  KIRQL rxbuflock_irql;
  std::uint32_t* rxlink;  // hardware link of the last linked descriptor, NULL when none
  PVOID rxswlink;         // that descriptor's next-descriptor field
  std::uint32_t rxbufsize;
  std::uint16_t cachelsz; // cache-line size in bytes
  std::uint8_t defant;    // default antenna
  std::uint8_t rxotherant;  // frames heard on the other antenna
  kyr_rxstats rxstats;
  // transmit state
  kyr_descdma txdma;            // "tx" descriptor block
  kyr_bufhead txbuf;            // free transmit buffers
  KSPIN_LOCK txbuflock;
  KIRQL txbuflock_irql;
  kyr_descdma bdma;             // "beacon" descriptor block
  kyr_bufhead bbuf;             // beacon buffers
  kyr_txq txq[KYR_NUM_TX_QUEUES];  // indexed by HAL queue number
  std::uint32_t txqsetup;       // bit n: queue n is set up
  kyr_txq* ac2q[KYR_NUM_AC];    // access category -> queue
  kyr_txq* cabq;
  std::int32_t bhalq;           // beacon queue number, -1 when none
  ieee80211_vap* bslot[KYR_BEACON_BUFS];  // vap beaconing in each slot
  std::uint8_t nbcnvaps;                  // slots in use
  std::uint32_t txintrperiod;   // 0: a completion interrupt on every frame
  kyr_txstats txstats;
  std::uint64_t lasttx;         // TSF of the last completion pass that completed a frame
  NDIS_MINIPORT_TIMER caltimer;
  kyr_cwm* cwm;
  std::uint8_t txchainmask;
  std::uint8_t rxchainmask;
  std::uint8_t rxchaindetect[5];
  kyr_os_timer rfkilltimer;
  std::uint32_t pwr_count;
  std::uint32_t pwr_saved;
  std::uint32_t pwr_mode;
  std::uint32_t pwr_request;
  KSPIN_LOCK pwr_lock;
  KIRQL pwr_irql;
  std::uint32_t pktlog;
  std::uint32_t calcount;
  std::uint8_t caldone;
  std::uint8_t resync;
  kyr_wow* wow;
  std::uint32_t coalesce;
  std::uint8_t updateslot;  // slot time to apply later (access point: by the beacon code)
  kyr_reorder_stats reorder;
  std::uint32_t chan_failures;  // channel changes failed in a row
};

// The driver core's extension of an 802.11 interface (the first word of ieee80211_vap).
struct kyr_vap {
  ieee80211_vap* vap;
  kyr_buf* bcbuf;                  // beacon buffer, NULL when none
  ieee80211_beacon_offsets boff;   // positions in the beacon the 802.11 layer built
  std::int32_t bslot;  // -1 = none
  kyr_txq mcastq;      // not a hardware queue; nothing puts a frame on it
  kyr_rate_vap* rate;
};

// A list of frame buffers: head, tail link and count.
struct kyr_wbuf_list {
  wbuf* head;
  wbuf** tail;
  std::uint32_t count;
};

// The driver core's extension of a peer record.
struct kyr_node {
  ieee80211_node* node;
  std::uint32_t avgbrssi;   // beacon RSSI x 128; 295 = no sample
  std::uint32_t avgrssi;    // receive RSSI x 128
  std::uint32_t avgtxrssi;  // ACK RSSI x 128, from transmit completions
  std::uint32_t avgtxrate;  // transmit rate, 500 kb/s units x 128; 0 = no sample
  std::uint8_t lastrix;     // rate index of the last frame sent
  wbuf* ffbuf[KYR_NUM_AC];  // fast-frame stage, one frame per access category
  kyr_wbuf_list frames[2];
  kyr_atx_tid tid[16];
  kyr_atx_ac ac[KYR_NUM_AC];
  kyr_arx_tid rxtid[16];
  kyr_rate_node* ratenode;
};

#define KYR_RSSI_NONE 295u  // an average without samples

// The driver core's copy of its configuration (registry group 3) and the values derived from it.
struct kyr_config_derived {
  std::uint8_t aggrProtEnable;
  std::uint32_t aggrProtDuration;
  std::uint32_t aggrProtMax;
  std::uint8_t txChainMaskLegacy;
  std::uint8_t chipId;
};
extern kyr_config kyr_cfg;
extern kyr_config_derived kyr_cfg_derived;
NTSTATUS kyr_config_load(const kyr_config* config);
