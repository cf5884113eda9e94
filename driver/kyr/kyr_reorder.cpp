// Receive reordering: the recipient's side of a block-ack agreement. QoS data frames of an active
// traffic identifier are held in a 64-frame window (128 slots) and handed to the 802.11 input in
// sequence order; a BlockAckReq moves the window, and a 40 ms timer releases frames held behind a
// missing one.
#include "kyr/kyr_reorder.h"

#include "kyr/kyr_core.h"
#include "kyr/kyr_ieee80211.h"
#include "kyr/kyr_softc.h"
#include "net80211/ieee80211_input.h"

namespace {

constexpr ULONG kSeqMod = 4096;
constexpr ULONG kFlushMs = 40;
constexpr ULONG kNumTids = 16;

constexpr UCHAR kFc0VersionMask = 0x03;
constexpr UCHAR kFc0TypeMask = 0x0C;
constexpr UCHAR kFc0TypeCtl = 0x04;
constexpr UCHAR kFc0TypeData = 0x08;
constexpr UCHAR kFc0SubtypeMask = 0xF0;
constexpr UCHAR kFc0SubtypeBar = 0x80;
constexpr UCHAR kFc0SubtypeQos = 0x80;
constexpr ULONG kOffAddr1 = 4;
constexpr ULONG kOffSeqCtl = 22;
constexpr ULONG kOffQos = 24;
constexpr ULONG kOffBarCtl = 16;
constexpr ULONG kOffBarSeq = 18;
// Bytes a frame must have for the fields read from it.
constexpr ULONG kQosDataMin = kOffQos + 2;
constexpr ULONG kBarMin = kOffBarSeq + 2;

constexpr int kDataTaken = 8;
constexpr int kBarTaken = 4;
constexpr int kBadVersion = -1;

inline kyr_softc* SoftcOf(kyr_node* an) {
  return ieee80211_ic_to_softc(kyr_vap_ic(kyr_node_vap(an->node)));
}
inline USHORT Le16(const UCHAR* p) { return (USHORT)(p[0] | (p[1] << 8)); }
inline ULONG SeqSub(ULONG a, ULONG b) { return (a - b) & (kSeqMod - 1); }
inline LONG SlotAdd(LONG i, ULONG n) { return (LONG)(((ULONG)i + n) % KYR_RX_TID_SLOTS); }

// Arrival time in ms, behind the receive buffer back pointer in the driver core's private area.
inline std::uint32_t* ArrivalOf(wbuf* wb) {
  return reinterpret_cast<std::uint32_t*>(reinterpret_cast<PUCHAR>(wb) + sizeof(wbuf) + sizeof(void*));
}
inline std::uint32_t NowMs() { return (std::uint32_t)(OS_GET_TIME() / 10000); }

inline void Lock(kyr_arx_tid* t) { KeAcquireSpinLock(&t->lock, &t->lockirql); }
inline void Unlock(kyr_arx_tid* t) { KeReleaseSpinLock(&t->lock, t->lockirql); }

// Hands the head slot's frame (if any) up, empties the slot and moves the window on by one.
// A window that was empty moves its tail along, so it never trails the head.
void AdvanceHead(kyr_arx_tid* t, bool deliver) {
  const bool empty = t->baw_head == t->baw_tail;
  wbuf* wb = t->rxbuf[t->baw_head];
  t->rxbuf[t->baw_head] = nullptr;
  if (wb != nullptr) {
    if (deliver)
      ieee80211_input(t->an->node, wb);
    else
      wbuf_release(wb);
  }
  t->baw_head = SlotAdd(t->baw_head, 1);
  t->seq_next = (USHORT)((t->seq_next + 1) % kSeqMod);
  if (empty) t->baw_tail = t->baw_head;
}

void DeliverInOrder(kyr_arx_tid* t) {
  while (t->baw_head != t->baw_tail && t->rxbuf[t->baw_head] != nullptr) AdvanceHead(t, true);
}

void UpdateTimer(kyr_arx_tid* t) {
  if (t->baw_head == t->baw_tail)
    OS_CANCEL_TIMER(&t->timer, 1);
  else if (!OS_TIMER_IS_ARMED(&t->timer))
    OS_SET_TIMER(&t->timer);
}

int kyr_rx_reorder_timeout(PVOID arg) {
  kyr_arx_tid* t = static_cast<kyr_arx_tid*>(arg);
  kyr_softc* sc = SoftcOf(t->an);
  Lock(t);
  const std::uint32_t now = NowMs();
  while (t->baw_head != t->baw_tail) {
    wbuf* wb = t->rxbuf[t->baw_head];
    if (wb == nullptr) {
      sc->reorder.rx_gap_skipped++;
    } else {
      if (now - *ArrivalOf(wb) < kFlushMs) break;
      sc->reorder.rx_timeout_released++;
    }
    AdvanceHead(t, true);
  }
  const int stop = t->baw_head == t->baw_tail ? 1 : 0;
  Unlock(t);
  return stop;
}

void BarInput(kyr_softc* sc, kyr_node* an, wbuf* wb) {
  const UCHAR* wh = wbuf_get_data(wb);
  if (wbuf_get_pktlen(wb) < kBarMin) {
    sc->reorder.rx_bar_short++;
    return;
  }
  kyr_arx_tid* t = &an->rxtid[Le16(wh + kOffBarCtl) >> 12];
  const ULONG ssn = Le16(wh + kOffBarSeq) >> 4;
  Lock(t);
  if (!t->addba_exchangecomplete) {
    Unlock(t);
    return;
  }
  const ULONG w = t->baw_size;
  ULONG c = SeqSub(ssn, t->seq_next);
  if (c > w && c > kSeqMod - 4 * w) {
    sc->reorder.rx_bar_stale++;
    Unlock(t);
    return;
  }
  // Every frame before the BAR's start goes up; once nothing is held the window start jumps the
  // rest of the way, so the frames from the BAR's start on are in order at once.
  while (c > 0 && t->baw_head != t->baw_tail) {
    AdvanceHead(t, true);
    c--;
  }
  if (c > 0) t->seq_next = (USHORT)((t->seq_next + c) % kSeqMod);
  DeliverInOrder(t);
  UpdateTimer(t);
  Unlock(t);
}

}  // namespace

void kyr_rx_node_init(kyr_node* an) {
  kyr_softc* sc = SoftcOf(an);
  if ((sc->state & KYR_ST_RX_AGGR) == 0) return;
  for (ULONG i = 0; i < kNumTids; i++) {
    kyr_arx_tid* t = &an->rxtid[i];
    t->an = an;
    t->seq_reset = 1;
    t->seq_next = 0;
    t->baw_size = KYR_RX_WINDOW;
    t->baw_head = t->baw_tail = 0;
    OS_INIT_TIMER(&t->timer, sc->osdev, kFlushMs, kyr_rx_reorder_timeout, t);
    KeInitializeSpinLock(&t->lock);
    for (wbuf*& slot : t->rxbuf) slot = nullptr;
    t->addba_exchangecomplete = 0;
  }
}

void kyr_rx_node_cleanup(kyr_node* an) {
  kyr_softc* sc = SoftcOf(an);
  if ((sc->state & KYR_ST_RX_AGGR) == 0) return;
  for (ULONG i = 0; i < kNumTids; i++) {
    kyr_arx_tid* t = &an->rxtid[i];
    OS_CANCEL_TIMER(&t->timer, 1);
    Lock(t);
    while (t->baw_head != t->baw_tail) AdvanceHead(t, false);
    Unlock(t);
  }
}

ULONG kyr_addba_request_process(kyr_softc* sc, ieee80211_node* ni, UCHAR dialog_token, USHORT* baparamset,
                                USHORT batimeout, USHORT basequencectrl) {
  (void)batimeout;
  if ((sc->state & KYR_ST_RX_AGGR) == 0) return (ULONG)STATUS_INVALID_PARAMETER;
  const USHORT param = *baparamset;
  const ULONG tid = (param >> 2) & 0x0F;
  kyr_arx_tid* t = &kyr_node_of(ni)->rxtid[tid];
  Lock(t);
  const ULONG size = param >> 6;
  if (size != 0 && size < t->baw_size) t->baw_size = (USHORT)size;
  t->seq_next = (USHORT)(basequencectrl >> 4);
  t->dialogtoken = dialog_token;
  t->statuscode = 0;
  t->baparamset = (USHORT)((t->baw_size << 6) | (tid << 2) | 0x02);
  t->batimeout = 0;
  t->addba_exchangecomplete = 1;
  Unlock(t);
  return 0;
}

void kyr_addba_response_setup(kyr_softc* sc, ieee80211_node* ni, UCHAR tid, UCHAR* dialog_token, USHORT* status,
                              USHORT* baparamset, USHORT* batimeout) {
  if ((sc->state & KYR_ST_RX_AGGR) == 0 || tid >= kNumTids) return;
  kyr_arx_tid* t = &kyr_node_of(ni)->rxtid[tid];
  *dialog_token = (UCHAR)t->dialogtoken;
  *status = t->statuscode;
  *baparamset = t->baparamset;
  *batimeout = t->batimeout;
}

void kyr_delba_process(kyr_softc* sc, ieee80211_node* ni, USHORT delbaparamset, USHORT reason) {
  (void)reason;
  if ((sc->state & KYR_ST_RX_AGGR) == 0) return;
  kyr_arx_tid* t = &kyr_node_of(ni)->rxtid[delbaparamset >> 12];
  Lock(t);
  t->addba_exchangecomplete = 0;
  Unlock(t);
}

int kyr_rx_reorder(kyr_softc* sc, ieee80211_node* ni, wbuf* wb) {
  const UCHAR* wh = wbuf_get_data(wb);
  const ULONG len = wbuf_get_pktlen(wb);
  if (len == 0) return ieee80211_input(ni, wb);
  if ((wh[0] & kFc0VersionMask) != 0) {
    sc->reorder.rx_badversion++;
    wbuf_release(wb);
    return kBadVersion;
  }
  const UCHAR type = wh[0] & kFc0TypeMask;
  const UCHAR subtype = wh[0] & kFc0SubtypeMask;
  kyr_node* an = kyr_node_of(ni);
  if (type == kFc0TypeCtl && subtype == kFc0SubtypeBar) {
    BarInput(sc, an, wb);
    wbuf_release(wb);
    return kBarTaken;
  }
  // A frame too short for its QoS control goes up as it is: the 802.11 input judges it.
  if (type != kFc0TypeData || subtype != kFc0SubtypeQos || len < kQosDataMin || IEEE80211_IS_MULTICAST(wh + kOffAddr1))
    return ieee80211_input(ni, wb);

  kyr_arx_tid* t = &an->rxtid[wh[kOffQos] & 0x0F];
  Lock(t);
  if (!t->addba_exchangecomplete) {
    Unlock(t);
    return ieee80211_input(ni, wb);
  }
  const ULONG seq = Le16(wh + kOffSeqCtl) >> 4;
  if (t->seq_reset) {
    t->seq_reset = 0;
    t->seq_next = (USHORT)seq;
  }
  ULONG i = SeqSub(seq, t->seq_next);
  const ULONG w = t->baw_size;
  if (i > kSeqMod - 4 * w) {
    sc->reorder.rx_behind++;
    Unlock(t);
    wbuf_release(wb);
    return kDataTaken;
  }
  // Beyond the window: slide it until the frame is its last position.
  for (; i >= w; i--) AdvanceHead(t, true);
  const LONG index = SlotAdd(t->baw_head, i);
  if (t->rxbuf[index] != nullptr) {
    sc->reorder.rx_dup++;
    Unlock(t);
    wbuf_release(wb);
    return kDataTaken;
  }
  *ArrivalOf(wb) = NowMs();
  t->rxbuf[index] = wb;
  if (i >= (ULONG)((t->baw_tail - t->baw_head) & (KYR_RX_TID_SLOTS - 1))) t->baw_tail = SlotAdd(index, 1);
  DeliverInOrder(t);
  UpdateTimer(t);
  Unlock(t);
  return kDataTaken;
}
