// Transmit A-MPDU aggregation: the originator's block-ack agreement per traffic identifier, the
// block-ack window (64 sequence numbers in 128 slots), the TID queues and their scheduling per
// hardware queue, forming aggregates within their byte and subframe limits, and completion from
// the block-ack bitmap with software retries and BlockAckReqs.
#include "kyr/kyr_ampdu.h"

#include <cstring>

#include "kyr/kyr_core.h"
#include "kyr/kyr_ieee80211.h"
#include "kyr/kyr_pktlog.h"
#include "kyr/kyr_softc.h"
#include "kyr/kyr_tx.h"
#include "kyr/winvista/kyr_hw.h"
#include "net80211/ieee80211_mgmt.h"
#include "rate_control/kyr_rate.h"

namespace {

// Moves aggregated traffic from the transmit set-up to a hardware queue and back. A frame handed
// to kyr_tx_send_ampdu goes straight out when nothing is in its way; otherwise it waits on its
// TID, the TID is listed on its access category and the category on the hardware queue.
// kyr_txq_schedule later takes one category and one TID from those lists and turns waiting frames
// into aggregates. Completion frees the window slots of finished frames and puts the others back
// at the front of their TID queue. Sending and completion share the window and the lists, which
// the queue lock guards.
constexpr ULONG kNumTids = 16;
constexpr ULONG kAddbaTimeoutMs = 200;
// The count is cleared only when the node's records are set up, so after ten requests without an
// agreement the TID stops asking.
constexpr LONG kMaxAddbaRequests = 10;
constexpr ULONG kMaxSwRetries = 10;
constexpr ULONG kMinQueuedForAggr = 2;  // hardware-queue depth from which frames wait on their TID
constexpr UCHAR kActionCatBa = 3;
constexpr UCHAR kActionAddbaRequest = 0;
constexpr USHORT kBaPolicyImmediate = 0x02;
constexpr ULONG kDelimLen = 4;
constexpr ULONG kMinSubframe = 252;     // frames shorter than this are padded with delimiters
constexpr ULONG kEncryptDelims = 10;
constexpr ULONG kAggrMaxBytes = 65535;
constexpr UCHAR kPhyKindAggregating = 4;  // the rate kind that aggregates
constexpr UCHAR kFc1Retry = 0x08;

// The TID that speaks for each category in an ADDBA request. Each entry must map back to its own
// category through kTidToAc: category 2 gives TID 5, and TID 5 gives category 2.
constexpr UCHAR kAcToTid[KYR_NUM_AC] = {0, 1, 5, 6};
constexpr UCHAR kTidToAc[kNumTids] = {0, 1, 1, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3};

inline kyr_softc* SoftcOf(kyr_node* an) { return ieee80211_ic_to_softc(kyr_vap_ic(kyr_node_vap(an->node))); }
// Forward distance from b to a on the 4096-number circle. The mask works because KYR_SEQ_MAX is a
// power of two: from 4094 to 2 the distance is 4.
inline ULONG SeqSub(ULONG a, ULONG b) { return (a - b) & (KYR_SEQ_MAX - 1); }
// The slot ring turns independently of the sequence numbers, so a slot is found by its distance
// from the window start. With baw_head 120 and seq_start 100, sequence 110 lands in slot (120 +
// 10) % 128 = 2.
inline LONG SlotOf(const kyr_atx_tid* t, ULONG seq) {
  return (LONG)(((ULONG)t->baw_head + SeqSub(seq, t->seq_start)) % KYR_TID_MAX_BUFS);
}
// A number just behind the start counts as far ahead: with seq_start 100, sequence 99 is at
// distance 4095 and so outside the window.
inline bool InWindow(const kyr_atx_tid* t, ULONG seq) { return SeqSub(seq, t->seq_start) < t->baw_size; }
// Slots from the head up to the tail, which lies one past the newest slot used; completed slots in
// between still count. Head 120 and tail 4 give 12. Equal head and tail mean an empty window,
// which is unambiguous because a window is at most 64 of the 128 slots.
inline ULONG Span(const kyr_atx_tid* t) { return (ULONG)(t->baw_tail - t->baw_head) & (KYR_TID_MAX_BUFS - 1); }

// ---- TID and access-category lists ----

void TidListAppend(kyr_atx_ac* ac, kyr_atx_tid* t) {
  t->tid_next = nullptr;
  // tid_last holds the address of the pointer that ends the list: tid_first when it is empty,
  // otherwise the last entry's tid_next. One store therefore links the TID in both cases.
  t->tid_prevp = ac->tid_last;
  *ac->tid_last = t;
  ac->tid_last = &t->tid_next;
}
kyr_atx_tid* TidListTake(kyr_atx_ac* ac) {
  kyr_atx_tid* t = ac->tid_first;
  if (t == nullptr) return nullptr;
  ac->tid_first = t->tid_next;
  // Taking the only entry must point the tail back at tid_first, or the next append would write
  // through the TID that has just left the list.
  if (t->tid_next != nullptr)
    t->tid_next->tid_prevp = &ac->tid_first;
  else
    ac->tid_last = &ac->tid_first;
  t->tid_next = nullptr;
  t->tid_prevp = nullptr;
  return t;
}
void AcListAppend(kyr_aclist* l, kyr_atx_ac* ac) {
  ac->ac_next = nullptr;
  ac->ac_prevp = l->tqh_last;
  *l->tqh_last = ac;
  l->tqh_last = &ac->ac_next;
}
kyr_atx_ac* AcListTake(kyr_aclist* l) {
  kyr_atx_ac* ac = l->tqh_first;
  if (ac == nullptr) return nullptr;
  l->tqh_first = ac->ac_next;
  if (ac->ac_next != nullptr)
    ac->ac_next->ac_prevp = &l->tqh_first;
  else
    l->tqh_last = &l->tqh_first;
  ac->ac_next = nullptr;
  ac->ac_prevp = nullptr;
  return ac;
}

// The flag keeps a category on the list once at most; a second append would overwrite its links
// and break the chain.
void ScheduleAc(kyr_txq* txq, kyr_atx_ac* ac) {
  if (ac->sched) return;
  ac->sched = 1;
  AcListAppend(&txq->axq_acq, ac);
}

// The two flags are tested separately: a category already listed for another TID gains this TID
// without being listed again.
void kyr_tx_queue_tid(kyr_txq* txq, kyr_atx_tid* t) {
  if (t->sched) return;
  t->sched = 1;
  TidListAppend(t->ac, t);
  ScheduleAc(txq, t->ac);
}

// ---- window ----

void kyr_tx_addto_baw(kyr_atx_tid* t, kyr_buf* bf) {
  if (bf->bf_state.bfs_flags & KYR_BUF_RETRY) return;  // it kept its slot
  const ULONG seq = bf->bf_state.bfs_seqno;
  const LONG index = SlotOf(t, seq);
  t->tx_buf[index] = bf;
  // The tail moves only for a number at or past it. With seq_start 100, head 0 and tail 3,
  // sequence 103 takes slot 3 and moves the tail to 4.
  if (SeqSub(seq, t->seq_start) >= Span(t)) t->baw_tail = (index + 1) % KYR_TID_MAX_BUFS;
}

// The queue lock is held.
void kyr_tx_update_baw(kyr_atx_tid* t, ULONG seq) {
  t->tx_buf[SlotOf(t, seq)] = nullptr;
  // The window slides only over completed slots at its head. With 100, 101 and 102 outstanding,
  // completing 101 leaves the start at 100; completing 100 then moves it to 102. The tail test
  // ends the loop when nothing is outstanding.
  while (t->baw_head != t->baw_tail && t->tx_buf[t->baw_head] == nullptr) {
    t->seq_start = (USHORT)((t->seq_start + 1) % KYR_SEQ_MAX);
    t->baw_head = (t->baw_head + 1) % KYR_TID_MAX_BUFS;
  }
}

// Carries the current window start, which lets the receiver move past frames that were given up.
// Call it after kyr_tx_update_baw, or it names the old start.
void kyr_tx_send_bar(kyr_atx_tid* t) { ieee80211_send_bar(t->an->node, (UCHAR)t->tidno, t->seq_start); }

// An unanswered request only clears the pending mark, so kyr_tx_addba_check may ask again as long
// as requests are left.
int kyr_addba_timeout(PVOID arg) {
  kyr_atx_tid* t = static_cast<kyr_atx_tid*>(arg);
  InterlockedExchange(&t->addba_pending, 0);
  return 1;  // not re-armed
}

// Moves one frame (its first buffer up to its last) from the head of src to the tail of dst.
void MoveFrame(kyr_bufhead* src, kyr_bufhead* dst) {
  kyr_buf* bf = kyr_bufq_first(src);
  // A null bf_lastfrm stands for a frame of one buffer.
  kyr_buf* last = bf->bf_lastfrm != nullptr ? bf->bf_lastfrm : bf;
  for (;;) {
    kyr_buf* b = kyr_bufq_remove_head(src);
    kyr_bufq_insert_tail(dst, b);
    if (b == last || kyr_bufq_empty(src)) return;
  }
}

// ---- forming and sending aggregates ----

ULONG kyr_tx_aggr_limit(kyr_softc* sc, kyr_node* an, kyr_buf* bf) {
  const kyr_rate_table* rt = sc->rates[13];
  const kyr_tx_control* tc = KYR_TX_CONTROL(bf->bf_mpdu);
  kyr_txseries series[4] = {};
  ULONG extra = 0;
  kyr_rate_find_rate(sc, an, tc->shortPreamble, wbuf_get_pktlen(bf->bf_mpdu), KYR_TX_TRIES, 1, series, &extra);
  ULONG slowest = ~0u;
  for (const kyr_txseries& s : series) {
    if (s.tries == 0) continue;
    // An aggregate needs every series in use to be of the aggregating kind, as any of them may end
    // up carrying it. A limit of 0 makes kyr_tx_form_aggr stop after one frame.
    if (rt == nullptr || s.rix >= KYR_RATE_TABLE_MAX || rt->info[s.rix].phy != kPhyKindAggregating) return 0;
    ULONG kbps = rt->info[s.rix].rateKbps;
    // Integer scaling of the table rate: 65000 kbps becomes 135000 with the 40 MHz flag, and
    // 150000 with the short guard interval on top.
    if (s.flags & KYR_TXSERIES_2040) kbps = kbps * 27 / 13;
    if (s.flags & KYR_TXSERIES_HALFGI) kbps = kbps * 10 / 9;
    if (kbps < slowest) slowest = kbps;
  }
  if (slowest == ~0u) return 0;
  // The slowest series sets the size, so that a fallback rate keeps to 4 ms too. At 65000 kbps
  // this is 4 * 8125 = 32500 bytes; at 135000 it would be 67500, which the next line cuts to
  // 65535.
  ULONG limit = 4 * (slowest / 8);  // bytes of 4 ms
  if (limit > kAggrMaxBytes) limit = kAggrMaxBytes;
  const ULONG radio = kyr_ic_get_aggr_limit(sc->ic);
  if (limit > radio) limit = radio;
  const ULONG peer = an->node->ni_maxampdu;
  // A peer value of 0 sets no limit.
  if (peer != 0 && limit > peer) limit = peer;
  return limit;
}

enum FormResult { kQueueEmpty = 0, kWindowClosed = 1, kLimitReached = 2 };

// Takes frames from the head of the TID queue into one aggregate (q). *last: the first buffer of
// the last subframe. The queue lock is held.
FormResult kyr_tx_form_aggr(kyr_softc* sc, kyr_atx_tid* t, kyr_bufhead* q, kyr_buf** last) {
  kyr_hal* ah = sc->hal;
  ULONG nframes = 0;
  ULONG al = 0;
  ULONG prev_pad = 0;
  ULONG limit = 0;
  kyr_buf* first = nullptr;
  kyr_buf* prev = nullptr;
  FormResult result = kQueueEmpty;
  // A window of one frame still sends one frame at a time.
  ULONG max_frames = t->baw_size / 2;
  // Half the window per aggregate leaves room for a second one while the first is in flight: a
  // window of 64 gives 32 subframes, before the radio's own cap.
  if (max_frames == 0) max_frames = 1;
  if (max_frames > kyr_ic_get_aggr_subframes(sc->ic)) max_frames = kyr_ic_get_aggr_subframes(sc->ic);

  while (kyr_buf* bf = kyr_bufq_first(&t->buf_q)) {
    // Frames leave in queue order, so a head frame outside the window holds back everything behind
    // it until completions move the start.
    if (!InWindow(t, bf->bf_state.bfs_seqno)) {
      result = kWindowClosed;
      break;
    }
    // The limit is worked out once per aggregate, from its first frame.
    if (first == nullptr) limit = kyr_tx_aggr_limit(sc, t->an, bf);
    const ULONG len = wbuf_get_pktlen(bf->bf_mpdu);
    const ULONG sublen = len + kDelimLen;
    // The first frame is exempt from the byte limit; otherwise a limit of 0 would leave the TID
    // stuck.
    if (first != nullptr && limit < al + prev_pad + sublen) {
      result = kLimitReached;
      break;
    }
    if (nframes >= max_frames) {
      result = kLimitReached;
      break;
    }
    al += prev_pad + sublen;
    // Padding is added to al only when another subframe follows. A 101-byte frame has sublen 105
    // and gets (252 - 101) / 4 = 37 delimiters plus 3 bytes to reach a multiple of four, so
    // prev_pad is 151. Encryption adds ten delimiters, or 40 bytes.
    ULONG ndelim = len < kMinSubframe ? (kMinSubframe - len) / kDelimLen : 0;
    if (KYR_TX_CONTROL(bf->bf_mpdu)->keytype != KYR_KEY_TYPE_CLEAR) ndelim += kEncryptDelims;
    prev_pad = ndelim * kDelimLen + ((kDelimLen - (sublen & (kDelimLen - 1))) & (kDelimLen - 1));

    kyr_bufhead frame;
    kyr_bufq_init(&frame);
    MoveFrame(&t->buf_q, &frame);
    // The slot is taken while the queue lock is still held, before the frame can complete.
    kyr_tx_addto_baw(t, bf);
    for (kyr_buf* b = kyr_bufq_first(&frame); b != nullptr; b = kyr_bufq_next(b))
      ah->ops.SetupAggrSubframeDesc(ah, b->bf_desc, ndelim);
    kyr_buf* lastfrm = kyr_bufq_last(&frame);
    kyr_bufq_concat(q, &frame);

    if (prev != nullptr) {
      prev->bf_next_aggr = bf;
      // bf_lastfrm of the previous subframe was set in its own round, so this is its last
      // descriptor. The link joins the subframes into one descriptor chain, while bf_next_aggr
      // lets completion step from frame to frame.
      kyr_desc* pd = prev->bf_lastfrm->bf_desc;
      pd->ds_link = bf->bf_daddr;
      pd->ds_next = bf->bf_desc;
    }
    bf->bf_lastfrm = lastfrm;
    bf->bf_next_aggr = nullptr;
    // A retried frame may still carry links from its earlier aggregate. They are cut here, and the
    // next round sets them again if another subframe follows.
    lastfrm->bf_desc->ds_link = 0;
    lastfrm->bf_desc->ds_next = nullptr;
    if (first == nullptr) first = bf;
    prev = bf;
    nframes++;
  }
  if (first != nullptr) {
    // Only the first buffer holds the totals. With two or more subframes al has passed the limit
    // test, so it is at most 65535 and fits 16 bits.
    first->bf_state.bfs_nframes = nframes;
    first->bf_state.bfs_al = (std::uint16_t)al;
  }
  *last = prev;
  return result;
}

// The queue lock is held.
void kyr_tx_sched_aggr(kyr_softc* sc, kyr_txq* txq, kyr_atx_tid* t) {
  kyr_hal* ah = sc->hal;
  while (!kyr_bufq_empty(&t->buf_q)) {
    kyr_bufhead q;
    kyr_bufq_init(&q);
    kyr_buf* lastsub = nullptr;
    const FormResult r = kyr_tx_form_aggr(sc, t, &q, &lastsub);
    kyr_buf* bf = kyr_bufq_first(&q);
    // Nothing was taken, as when the head frame lies outside the window.
    if (bf == nullptr) break;
    // Completion reads the status from this last buffer's descriptor.
    bf->bf_lastbf = kyr_bufq_last(&q);
    // A lone frame goes out as an ordinary one, so the aggregate marks just set on its
    // descriptors, and a flag left from an earlier attempt, are removed.
    if (bf->bf_state.bfs_nframes == 1) {
      bf->bf_state.bfs_flags &= ~KYR_BUF_AGGR;
      for (kyr_buf* b = bf; b != nullptr; b = kyr_bufq_next(b)) ah->ops.ClearAggrDesc(ah, b->bf_desc);
      kyr_buf_set_rate(sc, bf);
    } else {
      bf->bf_state.bfs_flags |= KYR_BUF_AGGR;
      kyr_buf_set_rate(sc, bf);
      ah->ops.SetupFirstAggrDesc(ah, bf->bf_desc, bf->bf_state.bfs_al);
      // lastsub starts the last subframe, so this loop covers that subframe's descriptors alone.
      for (kyr_buf* b = lastsub; b != nullptr; b = kyr_bufq_next(b)) ah->ops.SetupMidAggrDesc(ah, b->bf_desc);
    }
    kyr_tx_txqaddbuf(sc, bf->bf_node, txq, &q);
    // Stopping at a depth of two lets later frames gather into larger aggregates. A closed window
    // cannot open before a completion, so trying again here would be useless.
    if (txq->axq_depth >= kMinQueuedForAggr || r == kWindowClosed) break;
  }
}

// Completes every frame waiting on the TID as failed; the window restarts at its start.
void kyr_tx_tid_drain(kyr_softc* sc, kyr_atx_tid* t) {
  while (!kyr_bufq_empty(&t->buf_q)) {
    kyr_bufhead frame;
    kyr_bufq_init(&frame);
    kyr_buf* bf = kyr_bufq_first(&t->buf_q);
    MoveFrame(&t->buf_q, &frame);
    kyr_tx_complete_buf(sc, bf, &frame, 0);
  }
  // The dropped frames' numbers are drawn again from the window start, so the receiver sees no
  // gap.
  t->seq_next = t->seq_start;
  t->baw_tail = t->baw_head;
}

kyr_buf* TakeFreeBuf(kyr_softc* sc) {
  KIRQL irql;
  KeAcquireSpinLock(&sc->txbuflock, &irql);
  kyr_buf* bf = kyr_bufq_remove_head(&sc->txbuf);
  KeReleaseSpinLock(&sc->txbuflock, irql);
  return bf;
}

void LogSubframe(kyr_softc* sc, const kyr_bufhead* sub, const kyr_buf* held) {
  const UCHAR* wh = nullptr;
  for (kyr_buf* b = kyr_bufq_first(sub); b != nullptr; b = kyr_bufq_next(b)) {
    wh = wbuf_get_data(b->bf_mpdu);
    const kyr_log_txinfo info = {b->bf_desc, nullptr};
    kyr_pktlog_txctl(sc, &info, wh, 0);
  }
  // A held last buffer is not in the sub list, so it is logged separately.
  if (held != nullptr) {
    const kyr_log_txinfo info = {held->bf_desc, nullptr};
    kyr_pktlog_txctl(sc, &info, wbuf_get_data(held->bf_mpdu), 0);
  }
}

}  // namespace

// ---- node records ----

void kyr_tx_node_init(kyr_node* an) {
  kyr_softc* sc = SoftcOf(an);
  // Without transmit aggregation the records and timers stay untouched, which is why cleanup and
  // the ADDBA handlers test the same flag.
  if ((sc->state & KYR_ST_TX_AGGR) == 0) return;
  for (ULONG i = 0; i < kNumTids; i++) {
    kyr_atx_tid* t = &an->tid[i];
    t->tidno = i;
    t->seq_start = 0;
    t->seq_next = 0;
    t->baw_size = KYR_TID_WINDOW;
    t->baw_head = t->baw_tail = 0;
    t->sched = 0;
    kyr_bufq_init(&t->buf_q);
    t->tid_next = nullptr;
    t->tid_prevp = nullptr;
    t->an = an;
    t->ac = &an->ac[kTidToAc[i]];
    for (kyr_buf*& slot : t->tx_buf) slot = nullptr;
    t->addba_complete = 0;
    t->addba_pending = 0;
    t->addba_requests = 0;
    OS_INIT_TIMER(&t->addba_timer, sc->osdev, kAddbaTimeoutMs, kyr_addba_timeout, t);
  }
  for (ULONG ac = 0; ac < KYR_NUM_AC; ac++) {
    kyr_atx_ac* a = &an->ac[ac];
    a->sched = 0;
    a->qnum = (std::int32_t)ac;
    a->ac_next = nullptr;
    a->ac_prevp = nullptr;
    a->tid_first = nullptr;
    // The tail must point at tid_first before the first append, which stores through it.
    a->tid_last = &a->tid_first;
  }
}

void kyr_tx_node_cleanup(kyr_node* an) {
  kyr_softc* sc = SoftcOf(an);
  if ((sc->state & KYR_ST_TX_AGGR) == 0) return;
  // The timer's argument lies inside the node, so it must not fire once the node is gone.
  for (kyr_atx_tid& t : an->tid) OS_CANCEL_TIMER(&t.addba_timer, 1);
}

// ---- agreement ----

void kyr_tx_addba_check(kyr_softc* sc, ieee80211_node* ni, wbuf* wb) {
  (void)sc;
  kyr_atx_tid* t = &kyr_node_of(ni)->tid[kAcToTid[wbuf_get_priority(wb) & 3]];
  // One request at a time: the pending mark is set in kyr_addba_request_setup, when the request's
  // fields are filled in, and not here.
  if (t->addba_complete || t->addba_pending) return;
  if (t->addba_requests >= kMaxAddbaRequests) return;
  t->addba_requests++;
  ieee80211_action_req req = {};
  req.category = kActionCatBa;
  req.action = kActionAddbaRequest;
  req.tid = t->tidno;
  ieee80211_send_action(ni, &req);
}

// Fills in the ADDBA request fields and starts the response timer; all three stay 0 when the TID
// is out of range or aggregation is off. For TID 5 the parameter set is 64 << 6 | 5 << 2 | 2 =
// 0x1016. A start of 100 becomes 0x640, since the low four bits belong to the fragment number.
void kyr_addba_request_setup(kyr_softc* sc, ieee80211_node* ni, UCHAR tid, USHORT* baparamset, USHORT* batimeout,
                             USHORT* basequencectrl) {
  *baparamset = 0;
  *batimeout = 0;
  *basequencectrl = 0;
  if ((sc->state & KYR_ST_TX_AGGR) == 0 || tid >= kNumTids) return;
  kyr_atx_tid* t = &kyr_node_of(ni)->tid[tid];
  *baparamset = (USHORT)((KYR_TID_WINDOW << 6) | (tid << 2) | kBaPolicyImmediate);
  *basequencectrl = (USHORT)(t->seq_start << 4);
  // Only the caller that turns the mark from 0 to 1 starts the timer.
  if (InterlockedCompareExchange(&t->addba_pending, 1, 0) == 0 && !OS_TIMER_IS_ARMED(&t->addba_timer))
    OS_SET_TIMER(&t->addba_timer);
}

void kyr_addba_response_process(kyr_softc* sc, ieee80211_node* ni, USHORT status, USHORT baparamset) {
  if ((sc->state & KYR_ST_TX_AGGR) == 0) return;
  kyr_atx_tid* t = &kyr_node_of(ni)->tid[(baparamset >> 2) & 0x0F];
  // The exchange decides between response and timeout; a response after the timeout is still
  // accepted below.
  if (InterlockedCompareExchange(&t->addba_pending, 0, 1) == 1) OS_CANCEL_TIMER(&t->addba_timer, 1);
  if (status != 0) return;
  t->addba_complete = 1;
  // A buffer size of 0 names no window: the one we asked for stays.
  const ULONG size = baparamset >> 6;
  // The peer can only shrink the window: an answer of 32 sets 32, while 128 leaves 64.
  if (size != 0 && size < t->baw_size) t->baw_size = (USHORT)size;
}

ULONG kyr_tx_addba_complete(kyr_softc* sc, kyr_node* an, ULONG tid) {
  (void)sc;
  return tid < kNumTids ? (ULONG)an->tid[tid].addba_complete : 0;
}

// ---- sending ----

void kyr_tx_send_ampdu(kyr_softc* sc, kyr_node* an, wbuf* wb, kyr_bufhead* head) {
  const kyr_tx_control* tc = KYR_TX_CONTROL(wb);
  kyr_txq* txq = tc->txq;
  kyr_buf* bf = kyr_bufq_first(head);
  bf->bf_state.bfs_flags |= KYR_BUF_AMPDU;
  bf->bf_state.bfs_seqno = tc->seqno;
  bf->bf_state.bfs_tidno = tc->tidno;
  kyr_atx_tid* t = &an->tid[tc->tidno & 0x0F];
  // A frame may pass the TID queue only when it is empty; otherwise it would overtake older
  // frames.
  if (kyr_bufq_empty(&t->buf_q) && InWindow(t, tc->seqno) && txq->axq_depth < kMinQueuedForAggr) {
    kyr_tx_addto_baw(t, bf);
    bf->bf_lastbf = bf->bf_lastfrm;
    kyr_buf_set_rate(sc, bf);
    kyr_tx_txqaddbuf(sc, an->node, txq, head);
  } else {
    kyr_bufq_concat(&t->buf_q, head);
    kyr_tx_queue_tid(txq, t);
  }
}

void kyr_txq_schedule(kyr_softc* sc, kyr_txq* txq) {
  kyr_atx_ac* ac = AcListTake(&txq->axq_acq);
  if (ac == nullptr) return;
  // Both flags are cleared before anything is listed again, since the queueing helpers ignore
  // entries still marked. A TID with frames left goes to the tail, so TIDs and categories take
  // turns.
  ac->sched = 0;
  kyr_atx_tid* t = TidListTake(ac);
  if (t != nullptr) {
    t->sched = 0;
    kyr_tx_sched_aggr(sc, txq, t);
    if (!kyr_bufq_empty(&t->buf_q)) kyr_tx_queue_tid(txq, t);
  }
  // Other TIDs of the category still have work: the category stays on the list.
  if (ac->tid_first != nullptr) ScheduleAc(txq, ac);
}

// ---- completion ----

void kyr_tx_complete_aggr(kyr_softc* sc, kyr_txq* txq, kyr_buf* bf, kyr_bufhead* head, ULONG ok) {
  kyr_hal* ah = sc->hal;
  kyr_node* an = kyr_node_of(bf->bf_node);
  kyr_atx_tid* t = &an->tid[bf->bf_state.bfs_tidno & 0x0F];
  // The status sits in the aggregate's last descriptor and is copied out before the loop, which
  // may clear that descriptor for a retry or give its buffer back.
  kyr_buf* lastbf = bf->bf_lastbf;
  const kyr_desc* ds = lastbf->bf_desc;
  const ULONG seqstart = ds->ds_txext.ts_seqstart;
  const ULONGLONG bitmap = ds->ds_txext.ts_ba_bitmap;
  const bool flushed = (ds->ds_txext.ts_flags & KYR_TXAGGR_FLUSHED) != 0;
  const bool xretry = (ds->ds_us.ts_status & KYR_TXERR_XRETRY) != 0;
  const ULONG longretry = ds->ds_us.ts_longretry;
  // The aggregate's last buffer stays on the hardware queue unless a drain took it.
  kyr_buf* held = (lastbf->bf_status & KYR_BUFSTATUS_HELD) ? lastbf : nullptr;

  bool bar = false;
  kyr_bufhead retries;
  kyr_bufq_init(&retries);
  for (kyr_buf* sub = bf; sub != nullptr;) {
    // Read first, because completing the subframe gives its buffers away.
    kyr_buf* next = sub->bf_next_aggr;
    kyr_bufhead buffers;
    kyr_bufq_init(&buffers);
    kyr_buf* subl = sub->bf_lastfrm != nullptr ? sub->bf_lastfrm : sub;
    // A held last buffer is not in head, so for the last subframe the loop may end by running out
    // of buffers instead of meeting subl.
    while (kyr_buf* b = kyr_bufq_first(head)) {
      kyr_bufq_remove(head, b);
      kyr_bufq_insert_tail(&buffers, b);
      if (b == subl) break;
    }
    const bool is_last = next == nullptr;
    const ULONG seq = sub->bf_state.bfs_seqno;
    const ULONG bit = SeqSub(seq, seqstart);
    kyr_buf_state& st = sub->bf_state;
    bool done = true;
    bool success = false;
    // Bit n stands for sequence seqstart + n: with a start of 100, sequence 103 is bit 3. Sequence
    // 99 gives 4095 and counts as not acknowledged; the bound also keeps the shift valid. A
    // flushed frame fails with neither a retry nor a BlockAckReq.
    if (ok && bit < 64 && ((bitmap >> bit) & 1)) {
      success = true;
    } else if (flushed) {
    } else if (xretry) {
      // The hardware has used up its own tries, so software does not add more.
      st.bfs_flags |= KYR_BUF_XRETRY;
      st.bfs_retries = longretry;
      bar = true;
    } else if (st.bfs_retries >= kMaxSwRetries) {
      st.bfs_flags |= KYR_BUF_XRETRY;
      bar = true;
    } else {
      done = false;
      // The flag tells kyr_tx_addto_baw that the slot is already taken. The retry bit in the
      // header lets the receiver recognise a duplicate.
      st.bfs_flags |= KYR_BUF_RETRY;
      st.bfs_retries++;
      wbuf_get_data(sub->bf_mpdu)[1] |= kFc1Retry;
    }
    if (!flushed) LogSubframe(sc, &buffers, is_last ? held : nullptr);

    kyr_buf* first = sub;
    if (!done && is_last && held != nullptr && subl == held) {
      // The held descriptor stays on the hardware queue: a copy takes its place in the retry.
      kyr_buf* nb = TakeFreeBuf(sc);
      if (nb == nullptr) {
        // Nothing to carry the retry: the frame is given up.
        done = true;
        st.bfs_flags |= KYR_BUF_XRETRY;
        bar = true;
      } else {
        nb->bf_status = 0;
        nb->bf_lastbf = nullptr;
        nb->bf_lastfrm = nullptr;
        nb->bf_next_aggr = nullptr;
        std::memset(&nb->bf_state, 0, sizeof(nb->bf_state));
        nb->bf_mpdu = held->bf_mpdu;
        nb->bf_node = held->bf_node;
        nb->bf_flags = held->bf_flags;
        nb->bf_buf_addr = held->bf_buf_addr;
        *nb->bf_desc = *held->bf_desc;
        // Here the held buffer was the whole frame, so the copy becomes its first buffer: it
        // inherits the sequence number and retry count, and the window slot must point to it.
        if (kyr_bufq_empty(&buffers)) {
          nb->bf_state = held->bf_state;
          nb->bf_lastfrm = nb;
          first = nb;
          KYR_TXQ_LOCK(txq);
          t->tx_buf[SlotOf(t, seq)] = nb;
          KYR_TXQ_UNLOCK(txq);
        } else {
          kyr_buf* prev = kyr_bufq_last(&buffers);
          prev->bf_desc->ds_link = nb->bf_daddr;
          prev->bf_desc->ds_next = nb->bf_desc;
          sub->bf_lastfrm = nb;
        }
        kyr_bufq_insert_tail(&buffers, nb);
        // The status is cleared below on the copy, not on the descriptor the hardware queue still
        // holds.
        subl = nb;
      }
    }

    if (done) {
      // The lock covers only the window change; the frame is completed after it is released.
      KYR_TXQ_LOCK(txq);
      kyr_tx_update_baw(t, seq);
      KYR_TXQ_UNLOCK(txq);
      // A frame carried by the held descriptor alone gives no buffer back: that one stays queued.
      kyr_tx_complete_buf(sc, first, &buffers, success ? 1 : 0);
    } else {
      ah->ops.ClearTxDescStatus(ah, subl->bf_desc);
      kyr_bufq_concat(&retries, &buffers);
    }
    sub = next;
  }

  // Sent after the loop, so that one request carries the start left by all the subframes.
  if (bar) kyr_tx_send_bar(t);
  if (!kyr_bufq_empty(&retries)) {
    KYR_TXQ_LOCK(txq);
    // Retries must go ahead of newer frames, because the window cannot move past them. With 101
    // and 103 to retry and 110 waiting, the queue becomes 101, 103, 110.
    kyr_bufq_concat(&retries, &t->buf_q);
    kyr_bufq_concat(&t->buf_q, &retries);
    kyr_tx_queue_tid(txq, t);
    KYR_TXQ_UNLOCK(txq);
  }
}

void kyr_tx_complete_single(kyr_softc* sc, kyr_txq* txq, kyr_buf* bf, kyr_bufhead* head, ULONG ok) {
  kyr_atx_tid* t = &kyr_node_of(bf->bf_node)->tid[bf->bf_state.bfs_tidno & 0x0F];
  // Read before kyr_tx_complete_buf, which takes the buffers.
  const bool flushed = (bf->bf_lastbf->bf_desc->ds_txext.ts_flags & KYR_TXAGGR_FLUSHED) != 0;
  KYR_TXQ_LOCK(txq);
  kyr_tx_update_baw(t, bf->bf_state.bfs_seqno);
  KYR_TXQ_UNLOCK(txq);
  kyr_tx_complete_buf(sc, bf, head, ok);
  // A single frame gets no software retry. Its slot is already free here, so the request carries
  // the new start.
  if (!ok && !flushed) kyr_tx_send_bar(t);
}

// ---- draining ----

void kyr_txq_drain_tids(kyr_softc* sc, kyr_txq* txq) {
  // Taking entries until the lists are empty and clearing both flags leaves each TID and category
  // ready to be queued again.
  while (kyr_atx_ac* ac = AcListTake(&txq->axq_acq)) {
    ac->sched = 0;
    while (kyr_atx_tid* t = TidListTake(ac)) {
      t->sched = 0;
      kyr_tx_tid_drain(sc, t);
    }
  }
}
