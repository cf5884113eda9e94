// Transmit completion and draining: the completion pass over the queues with finished
// descriptors, the statistics and averages it keeps, the hand-back of frames to the 802.11 layer
// and of buffers to the free list, and the drains that complete everything still queued.
#include <cstring>

#include "kyr/kyr_ampdu.h"
#include "kyr/kyr_core.h"
#include "kyr/kyr_ff.h"
#include "kyr/kyr_ieee80211.h"
#include "kyr/kyr_pktlog.h"
#include "kyr/kyr_softc.h"
#include "kyr/kyr_tx.h"
#include "net80211/ieee80211_hw.h"
#include "net80211/ieee80211_output.h"
#include "rate_control/kyr_rate.h"

namespace {

constexpr ULONG kNoSample = 295;      // RSSI average without samples
constexpr LONG kMinAckRssi = -20;     // lowest ACK RSSI taken into the average
constexpr ULONG kCoalesceTrigger = 5; // errors that switch automatic coalescing on

// 9:1 average of a value kept times 128.
ULONG Average(ULONG avg, ULONG sample, ULONG none) {
  // The first sample seeds the average, after which each new one weighs a tenth. With a stored
  // 1280 (a value of 10) and a sample of 20, (1280 * 9 + 20 * 128) / 10 gives 1408, which is 11
  // times 128. The caller chooses the marker for "no samples yet".
  return avg == none ? sample * 128 : (avg * 9 + sample * 128) / 10;
}

// The buffer must already be off every list, because the insertion overwrites both of its links.
// Callers drop the queue lock first, so the two locks are not nested here.
void FreeBuf(kyr_softc* sc, kyr_buf* bf) {
  KIRQL irql;
  KeAcquireSpinLock(&sc->txbuflock, &irql);
  kyr_bufq_insert_tail(&sc->txbuf, bf);
  KeReleaseSpinLock(&sc->txbuflock, irql);
}

// The buffers of one frame in chain order: bf, the rest of the local list, then lastbf when it
// stayed on the queue as the held descriptor.
kyr_buf* NextInChain(kyr_buf* cur, kyr_buf* lastbf) {
  // For pieces A, B and C with C held on the queue, the local list is A, B: the walk goes A, B,
  // finds no next link, steps to C and ends. A one-piece frame ends at once, as bf is lastbf.
  if (cur == lastbf) return nullptr;
  kyr_buf* n = kyr_bufq_next(cur);
  return n != nullptr ? n : lastbf;
}

// Bits 1 and 2 hold the mode, while bit 0 says whether coalescing is on. A value of 2 is mode 1
// switched off, and 3 is the same mode switched on.
ULONG CoalesceMode(const kyr_softc* sc) { return (sc->coalesce >> 1) & 3; }

}  // namespace

// The mask goes in with only this queue's bit set, and the call may rewrite it. The result is that
// bit, not 1: queue 3 yields 8 or 0.
ULONG kyr_tx_intr_pending(kyr_hal* ah, ULONG qnum) {
  ULONG mask = 1u << qnum;
  ah->ops.GetTxIntrQueue(ah, &mask);
  return mask & (1u << qnum);
}

// Completes one frame and takes over the buffers in head, which ends empty. head may be empty from
// the start: the only buffer of a one-piece frame stays on the queue as the held descriptor, so bf
// need not be on head.
void kyr_tx_complete_buf(kyr_softc* sc, kyr_buf* bf, kyr_bufhead* head, ULONG ok) {
  wbuf* wb = bf->bf_mpdu;
  wbuf_set_retries(wb, bf->bf_state.bfs_retries);
  if (ok) {
    wbuf_clear_status(wb);
    // The length is read before ieee80211_complete_wbuf, since the frame buffer belongs to the
    // 802.11 layer from then on.
    sc->txstats.tx_bytes += wbuf_get_pktlen(wb);
  } else {
    wbuf_set_status(wb, WBUF_STATUS_TX_FAILED);
    if (bf->bf_state.bfs_flags & KYR_BUF_XRETRY) wbuf_set_status(wb, WBUF_STATUS_TX_XRETRY);
  }
  wbuf_call_unmap(wb);
  ieee80211_complete_wbuf(wb);
  KIRQL irql;
  KeAcquireSpinLock(&sc->txbuflock, &irql);
  kyr_bufq_concat(&sc->txbuf, head);
  KeReleaseSpinLock(&sc->txbuflock, irql);
}

// Retires one frame per turn until the queue is empty, only the held descriptor is left, or the
// oldest frame is unfinished. The queue lock covers just the unlinking; statistics and completion
// run without it. Returns how many frames that expected an ACK were sent without error.
ULONG kyr_tx_processq(kyr_softc* sc, kyr_txq* txq) {
  kyr_hal* ah = sc->hal;
  ULONG nacked = 0;
  for (;;) {
    KYR_TXQ_LOCK(txq);
    txq->axq_intrcnt = 0;
    kyr_buf* bf = kyr_bufq_first(&txq->axq_q);
    if (bf == nullptr) {
      // With the links cleared, the next kyr_tx_txqaddbuf hands its chain to SetTxDP instead of
      // writing through a stale pointer.
      txq->axq_link = nullptr;
      txq->axq_swlink = nullptr;
      txq->axq_linkbuf = nullptr;
      KYR_TXQ_UNLOCK(txq);
      break;
    }
    kyr_buf* bf_held = nullptr;
    if (bf->bf_status & KYR_BUFSTATUS_HELD) {
      bf_held = bf;
      bf = kyr_bufq_next(bf);
      // Only the held descriptor is left. The links stay set, because the next frame is still
      // chained behind this descriptor.
      if (bf == nullptr) {
        KYR_TXQ_UNLOCK(txq);
        break;
      }
    }
    kyr_buf* lastbf = bf->bf_lastbf;
    kyr_desc* ds = lastbf->bf_desc;
    // Only the frame's last descriptor is asked, so a frame retires as a whole, and frames behind
    // an unfinished one wait for it.
    if (ah->ops.ProcTxDesc(ah, ds) == HAL_EINPROGRESS) {
      KYR_TXQ_UNLOCK(txq);
      break;
    }
    // The last descriptor stays on the queue: the hardware layer may still follow its link.
    lastbf->bf_status |= KYR_BUFSTATUS_HELD;
    kyr_bufhead bf_head;
    kyr_bufq_init(&bf_head);
    // With H held and a frame A, B, C followed by D, the local list gets H, A, B and the queue
    // keeps C, D. On the next turn C is the held one and D the frame to check.
    kyr_bufq_split_before(&txq->axq_q, lastbf, &bf_head);
    txq->axq_depth--;
    KYR_TXQ_UNLOCK(txq);

    if (bf_held != nullptr) {
      // The old held descriptor came along with the split but is not part of this frame. It has to
      // leave the list before FreeBuf relinks it.
      kyr_bufq_remove(&bf_head, bf_held);
      FreeBuf(sc, bf_held);
    }

    // What the rest of the pass needs of the frame, taken before its buffers and its frame
    // buffer go back; the node stays referenced until the pass is done with it.
    ieee80211_node* ni = ieee80211_ref_node(bf->bf_node);
    kyr_node* an = kyr_node_of(ni);
    // These references stay readable after the completion below because lastbf remains on the
    // queue. The flags and rate series are copied instead, as bf itself may be back on the free
    // list by then.
    const kyr_desc_status& ts = ds->ds_us;
    const kyr_desc_txext& tx = ds->ds_txext;
    const std::uint16_t dflags = bf->bf_flags;
    const bool isData = (bf->bf_state.bfs_flags & KYR_BUF_DATA) != 0;
    kyr_txseries rcs[4];
    std::memcpy(rcs, bf->bf_state.bfs_rcs, sizeof(rcs));
    const ULONG ok = ts.ts_status == 0;
    const ULONG mode = sc->curmode < KYR_NUM_MODES ? sc->curmode : 0;

    kyr_txstats& st = sc->txstats;
    if (ok) {
      st.last_txant = ts.ts_antenna;
      st.ant_tx[ts.ts_antenna]++;
      st.ant_txok[ts.ts_antenna]++;
      if (ts.ts_rate & KYR_TXRATE_LATER_SERIES) st.tx_altrate++;
      st.tx_rssi = ts.ts_rssi;
      // A sample of -25 leaves the average alone, while -5 is taken as 0 and pulls a stored 1280
      // down to 1152.
      if (ts.ts_rssi >= kMinAckRssi) {
        // The average is unsigned: a sample below 0 counts as 0.
        const ULONG sample = ts.ts_rssi < 0 ? 0 : (ULONG)ts.ts_rssi;
        an->avgtxrssi = Average(an->avgtxrssi, sample, kNoSample);
      }
      std::memcpy(st.tx_rssi_ctl, tx.ts_rssi_ctl, sizeof(st.tx_rssi_ctl));
      std::memcpy(st.tx_rssi_ext, tx.ts_rssi_ext, sizeof(st.tx_rssi_ext));
      if (isData) {
        const ULONG rate = sc->hwmap[ts.ts_rate & 0x1F].ieeerate;
        an->avgtxrate = Average(an->avgtxrate, rate, 0);
      }
      if (dflags & KYR_TXDESC_RTSENA) sc->modestats[mode][KYR_MODESTAT_TX_RTS]++;
    } else {
      // The status is a bit mask, so one failed frame can raise several counters.
      if (ts.ts_status & 0x01) st.tx_xretries++;
      if (ts.ts_status & 0x04) st.tx_fifoerr++;
      if (ts.ts_status & 0x02) st.tx_filtered++;
      if (ts.ts_status & 0x08) st.tx_err08++;
      if (ts.ts_status & 0x10) st.tx_err10++;
    }
    sc->modestats[mode][KYR_MODESTAT_TX_SHORTRETRY] += ts.ts_shortretry;
    sc->modestats[mode][KYR_MODESTAT_TX_LONGRETRY] += ts.ts_longretry;

    if (bf->bf_state.bfs_flags & KYR_BUF_AGGR) {
      if (tx.ts_flags & KYR_TXAGGR_04) st.txaggr_04++;
      if (tx.ts_flags & KYR_TXAGGR_08) st.txaggr_08++;
      if (tx.ts_flags & KYR_TXAGGR_10) st.txaggr_10++;
      kyr_tx_complete_aggr(sc, txq, bf, &bf_head, ok);
    } else {
      bf->bf_state.bfs_retries = ts.ts_longretry;
      if (ts.ts_status & KYR_TXERR_XRETRY) bf->bf_state.bfs_flags |= KYR_BUF_XRETRY;
      // The header and descriptors are logged before the completion, which gives away both the
      // frame buffer and the pieces.
      const UCHAR* wh = wbuf_get_data(bf->bf_mpdu);
      for (kyr_buf* b = bf; b != nullptr; b = NextInChain(b, lastbf)) {
        const kyr_log_txinfo info = {b->bf_desc, nullptr};
        kyr_pktlog_txctl(sc, &info, wh, 0);
      }
      if (bf->bf_state.bfs_flags & KYR_BUF_AMPDU)
        kyr_tx_complete_single(sc, txq, bf, &bf_head, ok);
      else
        kyr_tx_complete_buf(sc, bf, &bf_head, ok);
    }

    // The counters are running totals, so two FIFO errors, two 0x08 and one 0x10 aggregate status
    // reach the trigger however far apart they occur. Once bit 0 is set, the test no longer
    // passes.
    if (CoalesceMode(sc) != 0 && (sc->coalesce & 1) == 0 &&
        st.tx_fifoerr + st.txaggr_08 + st.txaggr_10 >= kCoalesceTrigger)
      sc->coalesce |= 1;

    const kyr_log_txinfo info = {ds, nullptr};
    kyr_pktlog_txstatus(sc, &info, 0);

    // Filtered frames and frames sent without ACK say nothing about the rate, so they reach
    // neither the count nor rate control. Failed data frames do reach rate control.
    if ((ts.ts_status & KYR_TXERR_FILT) == 0 && (dflags & KYR_TXDESC_NOACK) == 0) {
      if (ok) nacked++;
      if (isData) kyr_rate_tx_complete(sc, an, ds, kyr_ic_get_opmode(sc->ic), rcs, 1, 0);
    }
    ieee80211_node_release(ni);

    if (sc->state & KYR_ST_TX_AGGR) {
      KYR_TXQ_LOCK(txq);
      kyr_txq_schedule(sc, txq);
      KYR_TXQ_UNLOCK(txq);
    } else if (txq->axq_depth <= sc->ffdepth - 1) {
      kyr_ffstageq_flush(sc, txq, kyr_zero_op);
    }
  }
  return nacked;
}

void kyr_tx_tasklet(kyr_softc* sc) {
  kyr_hal* ah = sc->hal;
  const ULONGLONG t = ah->ops.GetTsf64(ah);
  ULONG n = 0;
  for (ULONG i = 0; i < KYR_NUM_TX_QUEUES; i++)
    if ((sc->txqsetup & (1u << i)) && kyr_tx_intr_pending(ah, i)) n += kyr_tx_processq(sc, &sc->txq[i]);
  // The time was read before the queues were processed, and it is stored only if some frame was
  // sent without error.
  if (n > 0) sc->lasttx = t;
  ieee80211_pwrsave_txdrained(sc->ic, kyr_tx_pending(sc));
}

ULONG kyr_tx_pending(kyr_softc* sc) {
  ULONG n = 0;
  for (ULONG i = 0; i < KYR_NUM_TX_QUEUES; i++)
    if (sc->txqsetup & (1u << i)) n += sc->txq[i].axq_depth;
  return n;
}

// Completes every queued frame as failed without asking whether its descriptor is finished, so
// transmit DMA has to be stopped first, as kyr_drain_txdataq does. Unlike the completion pass it
// leaves no held descriptor behind.
void kyr_tx_draintxq(kyr_softc* sc, kyr_txq* txq) {
  for (;;) {
    KYR_TXQ_LOCK(txq);
    kyr_buf* bf = kyr_bufq_first(&txq->axq_q);
    if (bf == nullptr) break;  // the lock stays held for the reset below
    if (bf->bf_status & KYR_BUFSTATUS_HELD) {
      kyr_bufq_remove(&txq->axq_q, bf);
      KYR_TXQ_UNLOCK(txq);
      FreeBuf(sc, bf);
      continue;
    }
    kyr_buf* lastbf = bf->bf_lastbf;
    lastbf->bf_desc->ds_txext.ts_flags = KYR_TXAGGR_FLUSHED;
    kyr_bufhead bf_head;
    kyr_bufq_init(&bf_head);
    // The split takes lastbf as well. When the frame is the last one queued, the stop is NULL,
    // which the head becomes once the queue is empty.
    kyr_bufq_split_before(&txq->axq_q, kyr_bufq_next(lastbf), &bf_head);
    txq->axq_depth--;
    KYR_TXQ_UNLOCK(txq);
    if (bf->bf_state.bfs_flags & KYR_BUF_AGGR)
      kyr_tx_complete_aggr(sc, txq, bf, &bf_head, 0);
    else if (bf->bf_state.bfs_flags & KYR_BUF_AMPDU)
      kyr_tx_complete_single(sc, txq, bf, &bf_head, 0);
    else
      kyr_tx_complete_buf(sc, bf, &bf_head, 0);
  }
  // The links pointed into descriptors that are now given back. They are reset under the same lock
  // hold that found the queue empty, so no frame can be appended in between.
  txq->axq_link = nullptr;
  txq->axq_swlink = nullptr;
  txq->axq_linkbuf = nullptr;
  if (sc->state & KYR_ST_TX_AGGR) kyr_txq_drain_tids(sc, txq);
  KYR_TXQ_UNLOCK(txq);
}

// Completes every frame staged for fast-frame pairing on the queue as failed: a drain must leave
// nothing behind that waits for later traffic.
static void DrainStage(kyr_softc* sc, kyr_txq* txq) {
  (void)sc;
  for (;;) {
    KYR_TXQ_LOCK(txq);
    wbuf* wb = kyr_stageq_last(&txq->axq_stageq);
    if (wb == nullptr) {
      KYR_TXQ_UNLOCK(txq);
      return;
    }
    kyr_stageq_remove(&txq->axq_stageq, wb);
    kyr_node* an = kyr_node_of(wbuf_get_node(wb));
    wbuf** slot = &an->ffbuf[wbuf_get_priority(wb) & 3];
    // The slot is cleared only if it still names this frame; left set, it would point at a
    // completed frame buffer.
    if (*slot == wb) *slot = nullptr;
    KYR_TXQ_UNLOCK(txq);
    wbuf_set_status(wb, WBUF_STATUS_TX_FAILED);
    ieee80211_complete_wbuf(wb);
  }
}

void kyr_tx_stopdma(kyr_softc* sc, kyr_txq* txq) {
  kyr_hal* ah = sc->hal;
  ah->ops.StopTxDma(ah, txq->axq_qnum);
}

void kyr_drain_txdataq(kyr_softc* sc) {
  kyr_hal* ah = sc->hal;
  // On an invalid device the hardware layer is left alone and only the software queues are
  // emptied.
  if ((sc->state & KYR_ST_INVALID) == 0) {
    ULONG npend = 0;
    for (ULONG i = 0; i < KYR_NUM_TX_QUEUES; i++) {
      if ((sc->txqsetup & (1u << i)) == 0) continue;
      kyr_tx_stopdma(sc, &sc->txq[i]);
      npend += ah->ops.NumTxPending(ah, sc->txq[i].axq_qnum);
    }
    // All queues are stopped before the sum is judged, so a single flush serves them all.
    if (npend != 0) {
      kyr_debug_print("%s: Unable to stop TxDMA. Reset HAL!\n", sc->name);
      ah->ops.FlushTx(ah);
    }
  }
  for (ULONG i = 0; i < KYR_NUM_TX_QUEUES; i++) {
    if ((sc->txqsetup & (1u << i)) == 0) continue;
    kyr_tx_draintxq(sc, &sc->txq[i]);
    DrainStage(sc, &sc->txq[i]);
  }
}

// The beacon queue has only a HAL number in bhalq, so it is stopped separately and has no buffer
// list to drain here.
void kyr_draintxq(kyr_softc* sc) {
  kyr_hal* ah = sc->hal;
  if ((sc->state & KYR_ST_INVALID) == 0) ah->ops.StopTxDma(ah, (ULONG)sc->bhalq);
  kyr_drain_txdataq(sc);
}

void kyr_tx_drain_all(kyr_softc* sc) {
  kyr_power_hold(sc);
  kyr_drain_txdataq(sc);
  kyr_power_release(sc);
}

void kyr_hw_drain_tx(kyr_softc* sc, PVOID pause_params) {
  (void)pause_params;
  kyr_tx_drain_all(sc);
}
