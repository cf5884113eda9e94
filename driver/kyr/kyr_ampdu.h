// Transmit A-MPDU aggregation: the entry points the transmit set-up, completion and drains call.
#pragma once

#include <platform/nt.h>

#include <cstdint>

#include "kyr/kyr_tx.h"
#include "kyr/winvista/kyr_osdep.h"

struct kyr_softc;
struct kyr_node;
struct ieee80211_node;
struct wbuf;

#define KYR_TID_MAX_BUFS 128  // block-ack window slots
#define KYR_TID_WINDOW 64     // block-ack window in frames
#define KYR_SEQ_MAX 4096

struct kyr_atx_ac;

// Transmit aggregation state of one traffic identifier (16 per node).
struct kyr_atx_tid {
  std::uint32_t tidno;
  std::uint16_t seq_start;  // oldest sequence number of the window
  std::uint16_t seq_next;   // the counter the transmit set-up draws from
  std::uint16_t baw_size;
  std::int32_t baw_head;
  std::int32_t baw_tail;
  std::int32_t sched;
  kyr_bufhead buf_q;        // frames waiting
  kyr_atx_tid* tid_next;    // in the access category's TID list
  kyr_atx_tid** tid_prevp;
  kyr_node* an;
  kyr_atx_ac* ac;
  kyr_buf* tx_buf[KYR_TID_MAX_BUFS];
  std::int32_t addba_complete;
  volatile LONG addba_pending;  // interlocked compare-exchange
  kyr_os_timer addba_timer;
  std::int32_t addba_requests;
};

// Scheduling record of one access category (4 per node).
struct kyr_atx_ac {
  std::int32_t sched;
  std::int32_t qnum;
  kyr_atx_ac* ac_next;      // in the hardware queue's work list
  kyr_atx_ac** ac_prevp;
  kyr_atx_tid* tid_first;   // TIDs with work
  kyr_atx_tid** tid_last;
};

void kyr_tx_addba_check(kyr_softc* sc, ieee80211_node* ni, wbuf* wb);
// The agreement-complete flag of the traffic identifier.
ULONG kyr_tx_addba_complete(kyr_softc* sc, kyr_node* an, ULONG tid);
// Takes the frame's buffers.
void kyr_tx_send_ampdu(kyr_softc* sc, kyr_node* an, wbuf* wb, kyr_bufhead* head);
// Called with the queue lock held.
void kyr_txq_schedule(kyr_softc* sc, kyr_txq* txq);
void kyr_tx_complete_aggr(kyr_softc* sc, kyr_txq* txq, kyr_buf* bf, kyr_bufhead* head, ULONG ok);
void kyr_tx_complete_single(kyr_softc* sc, kyr_txq* txq, kyr_buf* bf, kyr_bufhead* head, ULONG ok);
// Called with the queue lock held.
void kyr_txq_drain_tids(kyr_softc* sc, kyr_txq* txq);

// Node set-up and release (with A-MPDU on: the 16 TID and 4 access-category records; the ADDBA
// timers are cancelled at release).
void kyr_tx_node_init(kyr_node* an);
void kyr_tx_node_cleanup(kyr_node* an);
