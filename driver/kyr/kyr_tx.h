// Transmit side of the driver core: descriptor blocks, buffer records and their lists, the
// transmit queues, the per-frame transmit control, and the set-up, start, completion and drain
// entry points the rest of the driver core calls.
#pragma once

#include <platform/ke.h>
#include <platform/nt.h>

#include <cstddef>
#include <cstdint>

#include "kyr_hal/kyr_desc.h"
#include "winvista/mp_wbuf.h"

struct kyr_softc;
struct kyr_node;
struct kyr_atx_ac;
struct ieee80211_ic;
struct ieee80211_node;

#define KYR_NUM_TX_QUEUES 10  // HAL queue numbers 0..9
#define KYR_NUM_AC 4          // WME access categories
#define KYR_TX_TRIES 13       // tries of a single rate series
#define KYR_TXBUF_PER_FRAME 4 // transmit descriptors per frame buffer
#define KYR_BEACON_BUFS 4

// WME access categories, in the order of the 802.11 layer's names.
constexpr ULONG KYR_WME_AC_BE = 0;
constexpr ULONG KYR_WME_AC_BK = 1;
constexpr ULONG KYR_WME_AC_VI = 2;
constexpr ULONG KYR_WME_AC_VO = 3;

// One rate series entry as rate control fills it: rate index, tries (0 ends the list), flags.
struct kyr_txseries {
  std::uint8_t rix;
  std::uint8_t tries;
  std::uint8_t flags;  // KYR_TXSERIES_*
};
constexpr std::uint8_t KYR_TXSERIES_RTS_CTS = 0x10;
constexpr std::uint8_t KYR_TXSERIES_2040 = 0x02;
constexpr std::uint8_t KYR_TXSERIES_HALFGI = 0x04;
constexpr std::uint8_t KYR_RIX_NONE = 0xFF;  // rate control made no choice

// ---- buffer records ----

struct kyr_buf;

// Per-use transmit state, cleared each time the buffer is taken for a frame (36 bytes).
struct kyr_buf_state {
  std::uint32_t bfs_nframes;  // subframes of an aggregate
  std::uint16_t bfs_al;       // aggregate length in bytes
  std::uint16_t bfs_pad;
  std::uint32_t bfs_seqno;
  std::uint32_t bfs_tidno;
  std::uint32_t bfs_retries;  // long retries of the last attempt; software retries of an aggregate
  kyr_txseries bfs_rcs[4];
  std::uint32_t bfs_flags;    // KYR_BUF_*
};
static_assert(sizeof(kyr_buf_state) == 36);

constexpr std::uint32_t KYR_BUF_DATA = 0x01;      // data frame
constexpr std::uint32_t KYR_BUF_AGGR = 0x02;      // sent inside an aggregate
constexpr std::uint32_t KYR_BUF_AMPDU = 0x04;     // sent outside an aggregate on a block-ack traffic identifier
constexpr std::uint32_t KYR_BUF_RETRY = 0x08;     // software retry
constexpr std::uint32_t KYR_BUF_XRETRY = 0x10;    // retries exhausted
constexpr std::uint32_t KYR_BUFSTATUS_HELD = 0x2;  // the kept last descriptor of a completed frame

struct kyr_buf {
  kyr_buf* bf_next;       // list link
  kyr_buf** bf_prevp;     // back-link: the pointer that points at this buffer
  kyr_buf* bf_lastbf;     // on a frame's first buffer: the buffer whose descriptor ends the chain
  kyr_buf* bf_lastfrm;    // the same for the aggregate view
  kyr_buf* bf_next_aggr;  // first buffer of the next subframe of an aggregate
  wbuf* bf_mpdu;          // the frame buffer this piece belongs to
  ieee80211_node* bf_node;
  kyr_desc* bf_desc;
  std::uint32_t bf_daddr;     // link address of bf_desc
  std::uint32_t bf_buf_addr;  // low half of the piece's address
  std::uint32_t bf_status;    // KYR_BUFSTATUS_*
  std::uint16_t bf_flags;     // the frame's descriptor flags
  kyr_buf_state bf_state;
};

// Tail queue of buffers.
struct kyr_bufhead {
  kyr_buf* tqh_first;
  kyr_buf** tqh_last;  // the last buffer's bf_next, or tqh_first when empty
};

inline void kyr_bufq_init(kyr_bufhead* h) {
  h->tqh_first = nullptr;
  h->tqh_last = &h->tqh_first;
}
inline kyr_buf* kyr_bufq_first(const kyr_bufhead* h) { return h->tqh_first; }
inline bool kyr_bufq_empty(const kyr_bufhead* h) { return h->tqh_first == nullptr; }
inline kyr_buf* kyr_bufq_next(const kyr_buf* bf) { return bf->bf_next; }
inline kyr_buf* kyr_bufq_last(const kyr_bufhead* h) {
  if (h->tqh_first == nullptr) return nullptr;
  return reinterpret_cast<kyr_buf*>(reinterpret_cast<char*>(h->tqh_last) - offsetof(kyr_buf, bf_next));
}
inline void kyr_bufq_insert_tail(kyr_bufhead* h, kyr_buf* bf) {
  bf->bf_next = nullptr;
  bf->bf_prevp = h->tqh_last;
  *h->tqh_last = bf;
  h->tqh_last = &bf->bf_next;
}
inline void kyr_bufq_remove(kyr_bufhead* h, kyr_buf* bf) {
  if (bf->bf_next != nullptr)
    bf->bf_next->bf_prevp = bf->bf_prevp;
  else
    h->tqh_last = bf->bf_prevp;
  *bf->bf_prevp = bf->bf_next;
  bf->bf_next = nullptr;
  bf->bf_prevp = nullptr;
}
inline kyr_buf* kyr_bufq_remove_head(kyr_bufhead* h) {
  kyr_buf* bf = h->tqh_first;
  if (bf != nullptr) kyr_bufq_remove(h, bf);
  return bf;
}
// Moves every buffer of src to the tail of dst; src ends empty.
inline void kyr_bufq_concat(kyr_bufhead* dst, kyr_bufhead* src) {
  if (src->tqh_first == nullptr) return;
  *dst->tqh_last = src->tqh_first;
  src->tqh_first->bf_prevp = dst->tqh_last;
  dst->tqh_last = src->tqh_last;
  kyr_bufq_init(src);
}
// Moves the buffers of src in front of stop (not included) to the tail of dst. stop must be on
// src.
inline void kyr_bufq_split_before(kyr_bufhead* src, kyr_buf* stop, kyr_bufhead* dst) {
  while (src->tqh_first != stop) kyr_bufq_insert_tail(dst, kyr_bufq_remove_head(src));
}

// ---- descriptor blocks ----

struct kyr_descdma {
  const char* dd_name;          // "rx", "tx" or "beacon"
  kyr_desc* dd_desc;            // count x descriptors-per-buffer descriptors
  std::uint32_t dd_desc_paddr;  // link address of the first descriptor: 0
  std::uint32_t dd_desc_len;    // bytes
  kyr_buf* dd_bufptr;           // one kyr_buf per buffer
};

// ---- transmit queues ----

// Fast-frame stage list: staged frame buffers, newest at the head, linked through the frame
// buffer's stage links.
struct kyr_stagehead {
  wbuf* tqh_first;
  wbuf** tqh_last;  // the last frame's stage_next, or tqh_first when empty
};

inline void kyr_stageq_init(kyr_stagehead* h) {
  h->tqh_first = nullptr;
  h->tqh_last = &h->tqh_first;
}
inline bool kyr_stageq_empty(const kyr_stagehead* h) { return h->tqh_first == nullptr; }
// The newest staged frame goes to the head.
inline void kyr_stageq_insert_head(kyr_stagehead* h, wbuf* wb) {
  wb->stage_next = h->tqh_first;
  if (h->tqh_first != nullptr)
    h->tqh_first->stage_prev = &wb->stage_next;
  else
    h->tqh_last = &wb->stage_next;
  h->tqh_first = wb;
  wb->stage_prev = &h->tqh_first;
}
// The oldest staged frame, or NULL.
inline wbuf* kyr_stageq_last(const kyr_stagehead* h) {
  if (h->tqh_first == nullptr) return nullptr;
  return reinterpret_cast<wbuf*>(reinterpret_cast<char*>(h->tqh_last) - offsetof(wbuf, stage_next));
}
inline void kyr_stageq_remove(kyr_stagehead* h, wbuf* wb) {
  if (wb->stage_next != nullptr)
    wb->stage_next->stage_prev = wb->stage_prev;
  else
    h->tqh_last = wb->stage_prev;
  *wb->stage_prev = wb->stage_next;
  wb->stage_next = nullptr;
  wb->stage_prev = nullptr;
}

// Aggregation work list: the access categories with A-MPDU work.
struct kyr_aclist {
  kyr_atx_ac* tqh_first;
  kyr_atx_ac** tqh_last;
};

struct kyr_txq {
  std::uint32_t axq_qnum;       // HAL queue number
  std::uint32_t* axq_link;      // hardware link of the last descriptor on the queue; NULL when empty
  kyr_desc** axq_swlink;        // next-descriptor field of that descriptor
  kyr_bufhead axq_q;            // buffers of every frame on the queue, the held descriptor included
  KSPIN_LOCK axq_lock;
  KIRQL axq_lockirql;
  std::uint32_t axq_depth;      // frames not yet completed
  std::uint32_t axq_totalqueued;
  std::uint32_t axq_intrcnt;
  kyr_buf* axq_linkbuf;         // last buffer appended
  kyr_stagehead axq_stageq;
  kyr_aclist axq_acq;
  void* axq_aggr_ptr;
  std::uint32_t axq_aggr_word0;
  std::uint32_t axq_aggr_word1;
};

inline void KYR_TXQ_LOCK(kyr_txq* q) { KeAcquireSpinLock(&q->axq_lock, &q->axq_lockirql); }
inline void KYR_TXQ_UNLOCK(kyr_txq* q) { KeReleaseSpinLock(&q->axq_lock, q->axq_lockirql); }

// ---- the per-frame transmit control behind every transmit frame buffer ----

constexpr std::uint32_t KYR_TXK_PROTECTED = 0x01;
constexpr std::uint32_t KYR_TXK_GROUP = 0x02;
constexpr std::uint32_t KYR_TXK_FRAGMENT = 0x04;
constexpr std::uint32_t KYR_TXK_MGMT = 0x08;
constexpr std::uint32_t KYR_TXK_DATA = 0x10;
constexpr std::uint32_t KYR_TXK_QOS = 0x20;

// HAL packet types.
constexpr std::uint32_t KYR_PKT_TYPE_NORMAL = 0;
constexpr std::uint32_t KYR_PKT_TYPE_ATIM = 1;
constexpr std::uint32_t KYR_PKT_TYPE_PSPOLL = 2;  // control frames
constexpr std::uint32_t KYR_PKT_TYPE_BEACON = 3;
constexpr std::uint32_t KYR_PKT_TYPE_PROBE_RESP = 4;
constexpr std::uint32_t KYR_PKT_TYPE_MGMT = 7;

// Descriptor flags.
constexpr std::uint32_t KYR_TXDESC_CLRDMASK = 0x01;  // always set
constexpr std::uint32_t KYR_TXDESC_NOACK = 0x02;
constexpr std::uint32_t KYR_TXDESC_RTSENA = 0x04;
constexpr std::uint32_t KYR_TXDESC_CTSENA = 0x08;    // chosen by kyr_buf_set_rate, passed only to the hardware layer
constexpr std::uint32_t KYR_TXDESC_INTREQ = 0x10;

// Key types.
constexpr std::uint32_t KYR_KEY_TYPE_CLEAR = 0;
constexpr std::uint32_t KYR_KEY_TYPE_WEP = 1;
constexpr std::uint32_t KYR_KEY_TYPE_AES = 2;
constexpr std::uint32_t KYR_KEY_TYPE_TKIP = 3;

struct ieee80211_key;

struct kyr_tx_control {
  kyr_txq* txq;
  std::uint32_t kind;           // KYR_TXK_*
  std::uint16_t hdrlen;         // 802.11 header with the security header
  std::uint32_t atype;          // KYR_PKT_TYPE_*
  std::uint32_t shortPreamble;
  std::uint32_t flags;          // KYR_TXDESC_*
  std::int32_t keyix;           // -1 none; 0xFFFF when the key has no key-cache entry
  std::uint32_t keytype;        // KYR_KEY_TYPE_*
  std::uint16_t seqno;          // HT peers
  std::uint8_t tidno;           // HT peers
  kyr_txseries series[4];
  // The key the security header was written with, for its transmit Michael key (NULL when the
  // frame is not protected).
  ieee80211_key* key;
};
static_assert(sizeof(kyr_tx_control) <= MP_TX_PRIVATE_SIZE);

// The 64-byte private area directly behind a transmit frame buffer.
inline kyr_tx_control* KYR_TX_CONTROL(wbuf* wb) {
  return reinterpret_cast<kyr_tx_control*>(reinterpret_cast<unsigned char*>(wb) + sizeof(wbuf));
}

// Transmit statistics of the adapter.
struct kyr_txstats {
  std::uint64_t tx_bytes;         // frames sent without error
  std::uint32_t ant_tx[256];      // per transmit antenna
  std::uint32_t ant_txok[256];    // per transmit antenna, the antenna-diversity view
  std::uint8_t last_txant;
  std::uint32_t tx_altrate;       // last attempt on a later rate series
  std::int8_t tx_rssi;            // last ACK RSSI
  std::int8_t tx_rssi_ctl[3];
  std::int8_t tx_rssi_ext[3];
  std::uint32_t tx_xretries;      // error bit 0x01
  std::uint32_t tx_fifoerr;       // error bit 0x04
  std::uint32_t tx_filtered;      // error bit 0x02
  std::uint32_t tx_err08;         // error bit 0x08
  std::uint32_t tx_err10;         // error bit 0x10
  std::uint32_t txaggr_04;        // aggregate status 0x04
  std::uint32_t txaggr_08;        // aggregate status 0x08
  std::uint32_t txaggr_10;        // aggregate status 0x10
  std::uint32_t tx_shortpre;      // frames sent with short preamble
  std::uint32_t tx_noack;         // group-addressed frames, sent without ACK
  std::uint32_t tx_qosnoack;      // QoS data of a no-ACK access category
  std::uint32_t tx_protect;       // protected by RTS or CTS-to-self
  std::uint32_t tx_nobuf;         // descriptor set-ups refused for want of buffers
  std::uint32_t tx_badframe;      // frames of no known type
};

// Per-mode counters written by the completion (kyr_softc::modestats[mode][...]).
enum : int {
  KYR_MODESTAT_TX_RTS = 0,        // frames sent with RTS
  KYR_MODESTAT_TX_SHORTRETRY = 1, // sum of short retries
  KYR_MODESTAT_TX_LONGRETRY = 2,  // sum of long retries
};

// ---- set-up and queues ----
NTSTATUS kyr_descdma_setup(kyr_softc* sc, kyr_descdma* dd, kyr_bufhead* head, const char* name, ULONG nbuf,
                           ULONG ndesc);
void kyr_descdma_cleanup(kyr_softc* sc, kyr_descdma* dd, kyr_bufhead* head);
// Initialises a queue record (also the vap's own queue, which takes no HAL number).
void kyr_txq_init(kyr_txq* txq, ULONG qnum);
kyr_txq* kyr_txq_setup(kyr_softc* sc, ULONG qtype, ULONG subtype);
void kyr_txq_release(kyr_softc* sc, kyr_txq* txq);
ULONG kyr_tx_setup_ac(kyr_softc* sc, ULONG ac, ULONG subtype);
ULONG kyr_txq_update(kyr_softc* sc, kyr_txq* txq, ULONG ac);
// Appends one frame's buffers (the first buffer's bf_lastbf ends the chain) and starts the queue;
// the caller holds the queue lock.
void kyr_tx_txqaddbuf(kyr_softc* sc, ieee80211_node* ni, kyr_txq* txq, kyr_bufhead* head);

// ---- frame set-up and start ----
NTSTATUS kyr_tx_start(kyr_softc* sc, wbuf* wb, ULONG nextfraglen);
NTSTATUS kyr_tx_mpdu_setup(kyr_softc* sc, wbuf* wb, ULONG nextfraglen);
void kyr_buf_set_rate(kyr_softc* sc, kyr_buf* bf);
ULONG kyr_pkt_duration(kyr_softc* sc, UCHAR rix, kyr_buf* bf, ULONG is40, ULONG halfgi, ULONG shortPreamble);
UCHAR kyr_rate_kbps_to_index(const kyr_rate_table* rt, ULONG kbps);

// ---- completion and drains ----
ULONG kyr_tx_intr_pending(kyr_hal* ah, ULONG qnum);
ULONG kyr_tx_processq(kyr_softc* sc, kyr_txq* txq);
void kyr_tx_complete_buf(kyr_softc* sc, kyr_buf* bf, kyr_bufhead* head, ULONG ok);
void kyr_tx_draintxq(kyr_softc* sc, kyr_txq* txq);
void kyr_tx_stopdma(kyr_softc* sc, kyr_txq* txq);
void kyr_drain_txdataq(kyr_softc* sc);
void kyr_draintxq(kyr_softc* sc);
