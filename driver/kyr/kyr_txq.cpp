// Transmit queues and descriptor memory: the descriptor blocks and their buffer records, the
// queue records that mirror the hardware layer's queues, the WME parameters pushed into them,
// and the hand-over of a descriptor chain to a queue.
#include <cstring>

#include "kyr/kyr_beacon.h"
#include "kyr/kyr_core.h"
#include "kyr/kyr_ieee80211.h"
#include "kyr/kyr_softc.h"
#include "kyr/kyr_tx.h"
#include "winvista/mp_alloc.h"

namespace {

// Indexed by WME access category, so the order must match the KYR_WME_AC_* values.
const char* const kAcNames[KYR_NUM_AC] = {"WME_AC_BE", "WME_AC_BK", "WME_AC_VI", "WME_AC_VO"};

// The first data queue, which every category falls back to, and the categories set up after it,
// with their HAL data-queue subtypes (0 BK, 1 BE, 2 VI, 3 VO).
struct AcRow {
  ULONG ac;
  ULONG subtype;
};
constexpr AcRow kFirstAc = {KYR_WME_AC_BK, 0};
// kyr_tx_setup walks this in order and stops at the first failure; its fallback relies on best
// effort being first and voice last.
constexpr AcRow kMoreAcs[] = {{KYR_WME_AC_BE, 1}, {KYR_WME_AC_VI, 2}, {KYR_WME_AC_VO, 3}};

constexpr ULONG kQueueFlags = 6;
constexpr ULONG kQueueFlagsUapsd = 2;
constexpr ULONG kHalDefault = 0xFFFFFFFFu;

}  // namespace

// Allocates one block of nbuf * ndesc descriptors and one record per buffer, then queues all
// records on head. Every failure leaves dd zeroed, and kyr_tx_cleanup takes a zero dd_desc_len to
// mean that there is nothing to free. head is touched only on success.
NTSTATUS kyr_descdma_setup(kyr_softc* sc, kyr_descdma* dd, kyr_bufhead* head, const char* name, ULONG nbuf,
                           ULONG ndesc) {
  dd->dd_name = name;
  // The product is formed in 64 bits: 65536 buffers of 65536 descriptors would wrap to 0 in 32
  // bits and pass the size check.
  const ULONGLONG ndescs = (ULONGLONG)nbuf * ndesc;
  const ULONGLONG bytes = ndescs * sizeof(kyr_desc);
  const ULONGLONG bufbytes = (ULONGLONG)nbuf * sizeof(kyr_buf);
  if (nbuf == 0 || ndesc == 0 || bytes > 0xFFFFFFFFull || bufbytes > 0xFFFFFFFFull) {
    std::memset(dd, 0, sizeof(*dd));
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  dd->dd_desc_len = (std::uint32_t)bytes;
  dd->dd_desc = static_cast<kyr_desc*>(kyr_os_dma_alloc(sc->osdev, dd->dd_desc_len));
  if (dd->dd_desc == nullptr) {
    std::memset(dd, 0, sizeof(*dd));
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  std::memset(dd->dd_desc, 0, dd->dd_desc_len);
  dd->dd_desc_paddr = 0;  // host memory: a descriptor's link address is its offset in the block

  kyr_buf* bufs = static_cast<kyr_buf*>(kyr_os_malloc(sc->osdev, (ULONG)bufbytes, NormalPoolPriority));
  if (bufs == nullptr) {
    kyr_os_dma_free(dd->dd_desc, dd->dd_desc_len);
    std::memset(dd, 0, sizeof(*dd));
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  std::memset(bufs, 0, (size_t)bufbytes);
  dd->dd_bufptr = bufs;

  kyr_bufq_init(head);
  for (ULONG i = 0; i < nbuf; i++) {
    kyr_buf* bf = &bufs[i];
    bf->bf_desc = &dd->dd_desc[(size_t)i * ndesc];
    // With two descriptors per buffer, buffer 3 starts at descriptor 6 and its link address is 6 *
    // sizeof(kyr_desc). Buffer 0 has address 0, so 0 is a valid link address.
    bf->bf_daddr = dd->dd_desc_paddr + (std::uint32_t)((size_t)i * ndesc * sizeof(kyr_desc));
    kyr_bufq_insert_tail(head, bf);
  }
  return STATUS_SUCCESS;
}

// Frees the records wherever they are linked, and resets only head. No queue may still use a
// buffer of this block. Zeroing dd keeps a second kyr_tx_cleanup from freeing it again.
void kyr_descdma_cleanup(kyr_softc* sc, kyr_descdma* dd, kyr_bufhead* head) {
  (void)sc;
  kyr_os_dma_free(dd->dd_desc, dd->dd_desc_len);
  kyr_bufq_init(head);
  if (dd->dd_bufptr != nullptr) MpFreeTracked(dd->dd_bufptr);
  std::memset(dd, 0, sizeof(*dd));
}

// The empty lists hold pointers into the record itself, so an initialised record must not be
// copied or moved. The zeroed axq_link makes the first append go through SetTxDP.
void kyr_txq_init(kyr_txq* txq, ULONG qnum) {
  std::memset(txq, 0, sizeof(*txq));
  txq->axq_qnum = qnum;
  kyr_bufq_init(&txq->axq_q);
  KeInitializeSpinLock(&txq->axq_lock);
  kyr_stageq_init(&txq->axq_stageq);
  txq->axq_acq.tqh_first = nullptr;
  txq->axq_acq.tqh_last = &txq->axq_acq.tqh_first;
}

// The HAL number picks the record in sc->txq, and NULL means no queue was obtained. The contention
// values are only placeholders here; kyr_txq_update sets the WME ones later.
kyr_txq* kyr_txq_setup(kyr_softc* sc, ULONG qtype, ULONG subtype) {
  kyr_hal* ah = sc->hal;
  kyr_hal_txq_info qi;
  std::memset(&qi, 0, sizeof(qi));
  qi.subtype = subtype;
  qi.qflags = (qtype == KYR_TXQ_UAPSD) ? kQueueFlagsUapsd : kQueueFlags;
  qi.aifs = kHalDefault;
  qi.cwmin = kHalDefault;
  qi.cwmax = kHalDefault;
  const LONG qnum = ah->ops.SetupTxQueue(ah, qtype, &qi);
  if (qnum == -1) return nullptr;
  // The cast turns any other negative number into a large one, so this test catches it too.
  if ((ULONG)qnum >= KYR_NUM_TX_QUEUES) {
    kyr_debug_print("hal qnum %u out of range, max %u!\n", (ULONG)qnum, (ULONG)KYR_NUM_TX_QUEUES);
    ah->ops.ReleaseTxQueue(ah, (ULONG)qnum);
    return nullptr;
  }
  kyr_txq* txq = &sc->txq[qnum];
  // A number the hardware layer hands out again keeps its record as it is.
  if ((sc->txqsetup & (1u << qnum)) == 0) {
    kyr_txq_init(txq, (ULONG)qnum);
    sc->txqsetup |= 1u << qnum;
  }
  return txq;
}

// Only the bit is cleared; buffers still on the queue are not given back. A later set-up that gets
// the same number initialises the record afresh.
void kyr_txq_release(kyr_softc* sc, kyr_txq* txq) {
  kyr_hal* ah = sc->hal;
  ah->ops.ReleaseTxQueue(ah, txq->axq_qnum);
  sc->txqsetup &= ~(1u << txq->axq_qnum);
}

ULONG kyr_tx_setup_ac(kyr_softc* sc, ULONG ac, ULONG subtype) {
  if (ac >= KYR_NUM_AC) {
    kyr_debug_print("AC %u out of range, max %zu!\n", ac, (size_t)KYR_NUM_AC);
    return 0;
  }
  kyr_txq* txq = kyr_txq_setup(sc, KYR_TXQ_DATA, subtype);
  if (txq == nullptr) return 0;
  // Stored only on success, so a category that failed keeps the NULL from kyr_tx_setup, which its
  // fallback tests for.
  sc->ac2q[ac] = txq;
  return 1;
}

// Lists, queue numbers and pointers get their empty values before the first step that can fail,
// and each failure then goes through kyr_tx_cleanup. Falling back to a single data queue still
// counts as success.
NTSTATUS kyr_tx_setup(kyr_softc* sc, ULONG frame_count) {
  kyr_hal* ah = sc->hal;
  KeInitializeSpinLock(&sc->txbuflock);
  kyr_bufq_init(&sc->txbuf);
  kyr_bufq_init(&sc->bbuf);
  sc->bhalq = -1;
  sc->cabq = nullptr;
  for (kyr_txq*& q : sc->ac2q) q = nullptr;

  // Called without a descriptor, this serves as a query: bit 0 of the answer decides whether
  // multi-rate retry is used.
  if (ah->ops.SetupTxDescExt(ah, nullptr, 0, 0) & 1)
    sc->state |= KYR_ST_MRRETRY;
  else
    sc->state &= ~KYR_ST_MRRETRY;

  // 256 frames give 1024 buffers of one descriptor each. A frame count of 0 is refused by
  // kyr_descdma_setup.
  NTSTATUS st = kyr_descdma_setup(sc, &sc->txdma, &sc->txbuf, "tx", KYR_TXBUF_PER_FRAME * frame_count, 1);
  if (st != STATUS_SUCCESS) {
    kyr_debug_print("failed to allocate tx descriptors: %d\n", st);
    kyr_tx_cleanup(sc);
    return st;
  }
  st = kyr_descdma_setup(sc, &sc->bdma, &sc->bbuf, "beacon", KYR_BEACON_BUFS, 1);
  if (st != STATUS_SUCCESS) {
    kyr_debug_print("failed to allocate beacon descripotrs: %d\n", st);
    kyr_tx_cleanup(sc);
    return st;
  }
  sc->bhalq = kyr_beaconq_setup(ah);
  if (sc->bhalq == -1) {
    kyr_debug_print("unable to setup a beacon xmit queue!\n");
    kyr_tx_cleanup(sc);
    return STATUS_UNSUCCESSFUL;
  }
  sc->cabq = kyr_txq_setup(sc, KYR_TXQ_CAB, 0);
  if (sc->cabq == nullptr) {
    kyr_debug_print("unable to setup CAB xmit queue!\n");
    kyr_tx_cleanup(sc);
    return STATUS_UNSUCCESSFUL;
  }
  if (!kyr_tx_setup_ac(sc, kFirstAc.ac, kFirstAc.subtype)) {
    kyr_debug_print("unable to setup xmit queue for BE traffic!\n");
    kyr_tx_cleanup(sc);
    return STATUS_UNSUCCESSFUL;
  }
  bool all = true;
  for (const AcRow& r : kMoreAcs) {
    if (!kyr_tx_setup_ac(sc, r.ac, r.subtype)) {
      all = false;
      break;
    }
  }
  if (!all) {
    // One data queue for every category, and no WME. A queue that is the first data queue's
    // own record (the hardware layer handed the number out again) is not given back.
    kyr_txq* first = sc->ac2q[kFirstAc.ac];
    // Voice is absent because it is set up last: if anything failed, voice has no queue. When
    // video fails, for example, only best effort is released here.
    const ULONG release[] = {KYR_WME_AC_VI, KYR_WME_AC_BE};
    for (ULONG ac : release) {
      kyr_txq* q = sc->ac2q[ac];
      if (q != nullptr && q != first && q != sc->cabq) kyr_txq_release(sc, q);
    }
    // Every category now has a queue, so users of ac2q, such as kyr_wme_update, need no NULL
    // check.
    for (kyr_txq*& q : sc->ac2q) q = first;
    kyr_ic_clear_caps(sc->ic, IEEE80211_C_WME);
    ieee80211_ic_clear_flags(sc->ic, IEEE80211_F_WME);
  }
  return STATUS_SUCCESS;
}

// Undoes a partial or full set-up, going by the txqsetup bits and the two block lengths. These
// must be zero before the first kyr_tx_setup, since a failure of the first block already tests the
// second. Queues are released before the descriptor memory they may refer to.
void kyr_tx_cleanup(kyr_softc* sc) {
  kyr_power_hold(sc);
  for (ULONG i = 0; i < KYR_NUM_TX_QUEUES; i++)
    if (sc->txqsetup & (1u << i)) kyr_txq_release(sc, &sc->txq[i]);
  if (sc->bdma.dd_desc_len != 0) kyr_descdma_cleanup(sc, &sc->bdma, &sc->bbuf);
  if (sc->txdma.dd_desc_len != 0) kyr_descdma_cleanup(sc, &sc->txdma, &sc->txbuf);
  kyr_power_release(sc);
}

ULONG kyr_txq_update(kyr_softc* sc, kyr_txq* txq, ULONG ac) {
  kyr_hal* ah = sc->hal;
  ieee80211_ic* ic = sc->ic;
  const ieee80211_wme_state* wme = kyr_ic_wme_state(ic);
  const ieee80211_wme_acparams* wmep = &wme->wme_params[ac];
  kyr_hal_txq_info qi;
  std::memset(&qi, 0, sizeof(qi));
  // The current properties are read first, so that fields not set below keep their values.
  ah->ops.GetTxQueueProps(ah, txq->axq_qnum, &qi);
  qi.aifs = wmep->acp_aifsn;
  // WME carries the contention windows as exponents: 4 becomes 15 and 10 becomes 1023. The burst
  // limit below is in units of 32 microseconds, so 47 becomes 1504.
  qi.cwmin = (1u << wmep->acp_logcwmin) - 1;
  qi.cwmax = (1u << wmep->acp_logcwmax) - 1;
  qi.qwords[2] = (ULONG)wmep->acp_txop << 5;  // burst time, microseconds
  qi.acm = wmep->acp_acm;
  qi.wmeParams = wme->wme_params_received;
  qi.band = wme->wme_band;
  qi.hw11 = wme->wme_hw11;
  if (!ah->ops.SetTxQueueProps(ah, txq->axq_qnum, &qi)) {
    kyr_debug_print("%s: unable to update hardware queue parameters for %s traffic!\n", sc->name, kAcNames[ac]);
    return 0;
  }
  ah->ops.ResetTxQueue(ah, txq->axq_qnum);
  return 1;
}

// Stops at the first queue that refuses its parameters; earlier ones keep the new values.
NTSTATUS kyr_wme_update(ieee80211_ic* ic) {
  kyr_softc* sc = ieee80211_ic_to_softc(ic);
  bool ok = true;
  kyr_power_hold(sc);
  for (ULONG ac = 0; ac < KYR_NUM_AC && ok; ac++) ok = kyr_txq_update(sc, sc->ac2q[ac], ac) != 0;
  kyr_power_release(sc);
  // Cleared only after the loop, because kyr_txq_update passes this flag on to each queue.
  kyr_ic_wme_state(ic)->wme_params_received = 0;
  return ok ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

void kyr_tx_txqaddbuf(kyr_softc* sc, ieee80211_node* ni, kyr_txq* txq, kyr_bufhead* head) {
  (void)ni;
  kyr_hal* ah = sc->hal;
  kyr_buf* bf = kyr_bufq_first(head);
  if (bf == nullptr) return;
  kyr_buf* lastbf = bf->bf_lastbf;
  kyr_bufq_concat(&txq->axq_q, head);
  txq->axq_depth++;
  txq->axq_totalqueued++;
  txq->axq_linkbuf = kyr_bufq_last(&txq->axq_q);
  // A set link means an earlier descriptor is still on the queue, finished or not, and the chain
  // is hooked behind it through both its hardware and software links. Otherwise the queue is
  // pointed at the chain's first descriptor.
  if (txq->axq_link != nullptr) {
    *txq->axq_link = bf->bf_daddr;
    *txq->axq_swlink = bf->bf_desc;
  } else {
    ah->ops.SetTxDP(ah, txq->axq_qnum, bf->bf_desc);
  }
  // Moved only after the old link has been used; from here on, the next frame is chained to the
  // end of this one.
  txq->axq_link = &lastbf->bf_desc->ds_link;
  txq->axq_swlink = &lastbf->bf_desc->ds_next;
  ah->ops.StartTxDma(ah, txq->axq_qnum);
}
