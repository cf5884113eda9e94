// Fast frames (pairing two data frames to one peer and access category into one frame on the air)
// and transmit coalescing (copying a frame spread over several pieces into one internal buffer).
#include "kyr/kyr_ff.h"

#include <platform/dot11.h>

#include "extensible/sta_api.h"
#include "kyr/kyr_core.h"
#include "kyr/kyr_ieee80211.h"
#include "kyr/kyr_softc.h"
#include "kyr/kyr_tx.h"
#include "net80211/ieee80211_hw.h"
#include "net80211/ieee80211_output.h"
#include "winvista/mp_wbuf.h"

namespace {

constexpr USHORT kFragThresholdOff = DOT11_MAX_PDU_SIZE;  // fragmentation off: the only threshold fast frames allow
constexpr UCHAR kVendorFastFrames = 0x04;   // vap feature bit and peer vendor-capability bit
constexpr ULONG kModeStation = 1;
constexpr ULONG kModeAp = 6;
constexpr ULONG kTxopUnitUs = 32;
constexpr ULONG kTxopCapUs = 4000;          // with the channel's private flag 0x04
constexpr UCHAR kChanPrivTxopCap = 0x04;
constexpr ULONG kFfOverhead = 72;           // fast-frame and 802.11 framing around the first frame
constexpr ULONG kFfPrivacyOverhead = 24;    // security headers and trailers of both frames
constexpr ULONG kAgeFrames = 5;             // frames queued behind a staged one before it goes alone
// Room a coalesced frame must keep behind its data for the security trailer (MIC and ICV) the
// encapsulation appends; the headers go into the buffer's headroom.
constexpr ULONG kCoalesceTrailerRoom = 16;
constexpr ULONG kInternalUsable = MP_INTERNAL_BLOCK_SIZE - MP_INTERNAL_HEADROOM;

inline kyr_softc* SoftcOf(ieee80211_node* ni) { return ieee80211_ic_to_softc(kyr_node_ic(ni)); }
inline ULONG AcOf(wbuf* wb) { return wbuf_get_priority(wb) & 3; }

}  // namespace

ULONG kyrff_approx_txtime(kyr_softc* sc, kyr_node* an, wbuf* wb) {
  ieee80211_ic* ic = sc->ic;
  ULONG len = (ULONG)wbuf_get_pktlen(wb) + kFfOverhead;
  if (kyr_ic_test_flags(ic, IEEE80211_F_PRIVACY)) len += kFfPrivacyOverhead;
  wbuf* staged = an->ffbuf[AcOf(wb)];
  if (staged != nullptr) len += wbuf_get_pktlen(staged);
  return kyr_hal_frame_duration(sc->hal, sc->rates[13], len, an->lastrix, 0);
}

ULONG kyrff_can_aggregate(kyr_softc* sc, wbuf* wb, ULONG* flush) {
  *flush = 0;
  ieee80211_node* ni = wbuf_get_node(wb);
  ieee80211_vap* vap = kyr_node_vap(ni);
  kyr_node* an = kyr_node_of(ni);
  const ULONG ac = AcOf(wb);
  kyr_txq* txq = sc->ac2q[ac];
  const bool staged = an->ffbuf[ac] != nullptr;

  if (kyr_vap_fragthreshold(vap) < kFragThresholdOff) return 0;
  if (!staged && txq->axq_depth < sc->ffdepth) return 0;
  if (!kyr_vap_test_features(vap, kVendorFastFrames) || !kyr_node_test_vendor_cap(ni, kVendorFastFrames)) return 0;
  const ULONG opmode = kyr_vap_get_opmode(vap);
  if (opmode != kModeStation && opmode != kModeAp) return 0;
  if (opmode == kModeAp && IEEE80211_IS_MULTICAST(wbuf_get_data(wb) + 4)) return 0;

  ULONG txop = (ULONG)kyr_ic_wme_params(sc->ic)[ac].acp_txop * kTxopUnitUs;
  if ((sc->curchan.privFlags & kChanPrivTxopCap) && txop > kTxopCapUs) txop = kTxopCapUs;
  if (txop == 0 || txop >= kyrff_approx_txtime(sc, an, wb)) return 1;
  kyr_debug_print("%s: FF TxOp violation\n", "kyrff_can_aggregate");
  if (staged) *flush = 1;
  return 0;
}

ULONG kyrff_ageflush(PVOID txq, PVOID wb) {
  const ULONG queued = static_cast<kyr_txq*>(txq)->axq_totalqueued;
  return (queued - wbuf_get_stage_mark(static_cast<wbuf*>(wb))) < kAgeFrames ? 1 : 0;
}

wbuf* kyr_ff_check(wbuf* wb) {
  ieee80211_node* ni = wbuf_get_node(wb);
  if (StaNodeHasFlag(ni, IEEE80211_NODE_HT)) return wb;
  kyr_softc* sc = SoftcOf(ni);
  kyr_node* an = kyr_node_of(ni);
  const ULONG ac = AcOf(wb);
  kyr_txq* txq = sc->ac2q[ac];

  KYR_TXQ_LOCK(txq);
  wbuf* staged = an->ffbuf[ac];
  if (staged != nullptr && MpWbufGetExemptionAction(staged) != MpWbufGetExemptionAction(wb)) {
    KYR_TXQ_UNLOCK(txq);
    kyr_ffstageq_flush(sc, txq, kyr_zero_op);
    return wb;
  }
  ULONG flush = 0;
  if (kyrff_can_aggregate(sc, wb, &flush)) {
    if (staged != nullptr) {
      kyr_stageq_remove(&txq->axq_stageq, staged);
      an->ffbuf[ac] = nullptr;
      KYR_TXQ_UNLOCK(txq);
      wbuf_set_next(staged, wb);
      wbuf_set_fastframe(staged);
      kyr_debug_print("%s: aggregating fast-frame\n", "kyr_ff_check");
      return staged;
    }
    wbuf_set_stage_mark(wb, txq->axq_totalqueued);
    an->ffbuf[ac] = wb;
    kyr_stageq_insert_head(&txq->axq_stageq, wb);
    KYR_TXQ_UNLOCK(txq);
    kyr_debug_print("%s: adding to fast-frame stage Q\n", "kyr_ff_check");
    return nullptr;
  }
  KYR_TXQ_UNLOCK(txq);
  if (flush) {
    kyr_ffstageq_flush(sc, txq, kyr_zero_op);
  } else if (staged != nullptr) {
    kyr_debug_print("%s: Out-Of-Order fast-frame\n", "kyr_ff_check");
  }
  return wb;
}

void kyr_ffstageq_flush(kyr_softc* sc, kyr_txq* txq, kyr_ff_flush_rule rule) {
  for (;;) {
    KYR_TXQ_LOCK(txq);
    wbuf* wb = kyr_stageq_last(&txq->axq_stageq);
    if (wb == nullptr || rule(txq, wb) != 0) {
      KYR_TXQ_UNLOCK(txq);
      return;
    }
    ieee80211_node* ni = wbuf_get_node(wb);
    kyr_node* an = kyr_node_of(ni);
    wbuf** slot = &an->ffbuf[AcOf(wb)];
    if (*slot == wb) *slot = nullptr;
    kyr_stageq_remove(&txq->axq_stageq, wb);
    KYR_TXQ_UNLOCK(txq);

    wbuf* out = ieee80211_encap(ni, wb);
    if (out == nullptr) return;
    for (wbuf* cur = out; cur != nullptr;) {
      wbuf* next = wbuf_next(cur);  // read first: a failed hand-over completes cur
      if (kyr_tx_start(sc, cur, next != nullptr ? wbuf_get_pktlen(next) : 0) != STATUS_SUCCESS) {
        kyr_debug_print("kyr_ffstageq_flush: kyr_tx_start failed.\n");
        while (cur != nullptr) {
          next = wbuf_next(cur);
          wbuf_set_status(cur, WBUF_STATUS_TX_FAILED);
          ieee80211_complete_wbuf(cur);
          cur = next;
        }
        return;
      }
      cur = next;
    }
  }
}

wbuf* kyr_tx_coalescing(kyr_softc* sc, wbuf* wb) {
  const USHORT len = wbuf_get_pktlen(wb);
  // A frame of one piece has nothing to gain; one that would not leave the security trailer room
  // in the internal buffer is sent as it is.
  if (wb->ops->copy_data == nullptr || (ULONG)len + kCoalesceTrailerRoom > kInternalUsable) return wb;
  wbuf* copy = MpWbufAlloc(sc->osdev->mp, WBUF_KIND_INTERNAL, len);
  if (copy == nullptr) {
    kyr_debug_print("%s: alloc new wbuf failed.\n", "kyr_tx_coalescing");
    return wb;
  }
  ieee80211_node* ni = wbuf_get_node(wb);
  wbuf_set_tid(copy, wbuf_get_priority(wb));
  if (wbuf_is_mcast(wb)) wbuf_set_group(copy);
  MpWbufSetExemptionAction(copy, MpWbufGetExemptionAction(wb));
  wbuf_set_node(copy, ieee80211_ref_node(ni));

  if (wbuf_copy_data(wb, 0, len, wbuf_get_data(copy)) == len) {
    wbuf_set_pktlen(copy, len);
    wbuf_clear_status(wb);
    ieee80211_complete_wbuf(wb);
    return copy;
  }
  kyr_debug_print("%s: wbuf copy failed.\n", "kyr_tx_coalescing");
  // The internal kind has no release of its own: its completion returns it to the pool, and the
  // node reference the copy took goes back with it.
  ieee80211_release_wbuf(copy);
  return wb;
}
