// Transmit frame set-up and start: the data and management entries, the per-frame set-up into
// the transmit control, the descriptor chain of a mapped frame, and its rate series and
// protection.
#include <cstring>

#include "extensible/sta_api.h"
#include "kyr/kyr_ampdu.h"
#include "kyr/kyr_core.h"
#include "kyr/kyr_ff.h"
#include "kyr/kyr_ieee80211.h"
#include "kyr/kyr_softc.h"
#include "kyr/kyr_tx.h"
#include "net80211/ieee80211_hw.h"
#include "net80211/ieee80211_mgmt.h"
#include "net80211/ieee80211_output.h"
#include "net80211/ieee80211_proto.h"
#include "rate_control/kyr_rate.h"

namespace {

// 802.11 header fields the set-up reads.
constexpr ULONG kFc0TypeMask = IEEE80211_FC0_TYPE_MASK;
constexpr ULONG kFc0TypeMgmt = IEEE80211_FC0_TYPE_MGT;
constexpr ULONG kFc0TypeCtl = IEEE80211_FC0_TYPE_CTL;
constexpr ULONG kFc0TypeData = IEEE80211_FC0_TYPE_DATA;
constexpr ULONG kFc0SubtypeMask = IEEE80211_FC0_SUBTYPE_MASK;
constexpr ULONG kFc0SubtypeQos = 0x80;  // on data frames
constexpr ULONG kSubtypeProbeReq = IEEE80211_FC0_SUBTYPE_PROBE_REQ;
constexpr ULONG kSubtypeProbeResp = IEEE80211_FC0_SUBTYPE_PROBE_RESP;
constexpr ULONG kSubtypeBeacon = IEEE80211_FC0_SUBTYPE_BEACON;
constexpr ULONG kSubtypeAtim = IEEE80211_FC0_SUBTYPE_ATIM;
constexpr UCHAR kFc1MoreFrag = 0x04;
constexpr UCHAR kFc1Protected = IEEE80211_FC1_WEP;
constexpr ULONG kOffDuration = 2;
constexpr ULONG kOffAddr1 = 4;
constexpr ULONG kOffSeqCtl = 22;
constexpr UCHAR kSeqFragMask = 0x0F;

constexpr ULONG kFcsLen = 4;
constexpr ULONG kMaxTxPower = 60;
constexpr ULONG kDefaultCtsRate = 24;  // the RTS/CTS rate passed when none was computed

constexpr ULONG kCapShortPreamble = 0x20;  // node capability information
constexpr UCHAR kVendorFastFrames = 0x04;  // vendor-capability and feature bit shared by both ends
constexpr ULONG kModeStation = 1;
constexpr ULONG kModeAp = 6;
constexpr ULONG kHalCapHt = 30;

// Traffic identifier of an access category of an HT peer.
constexpr UCHAR kAcToTid[KYR_NUM_AC] = {0, 1, 5, 6};

inline kyr_softc* SoftcOf(ieee80211_node* ni) { return ieee80211_ic_to_softc(kyr_node_ic(ni)); }

// May be NULL until the tables are set up. kyr_tx_mpdu_setup checks for that and refuses the
// frame, which is why the later steps use the table unchecked.
const kyr_rate_table* CurrentRateTable(const kyr_softc* sc) { return sc->rates[13]; }

USHORT AckDuration(const kyr_rate_table* rt, UCHAR rix, ULONG shortPreamble) {
  const kyr_rate_table_entry& e = rt->info[rix];
  return shortPreamble ? e.spAckDuration : e.lpAckDuration;
}

// The short preamble variant of a rate is its code with extra bits from the table ORed in; an
// entry with zero there has the same code for both preambles.
UCHAR RateCode(const kyr_rate_table* rt, UCHAR rix, ULONG shortPreamble) {
  const kyr_rate_table_entry& e = rt->info[rix];
  return (UCHAR)(e.rateCode | (shortPreamble ? e.shortPreamble : 0));
}

// Picks the key type written into the descriptor. A cipher not listed counts as clear, so a new
// hardware cipher needs a case here.
ULONG KeyTypeOfCipher(ULONG cipher) {
  switch (cipher) {
    case IEEE80211_CIPHER_WEP:
    case IEEE80211_CIPHER_CKIP:
      return KYR_KEY_TYPE_WEP;
    case IEEE80211_CIPHER_TKIP:
      return KYR_KEY_TYPE_TKIP;
    case IEEE80211_CIPHER_AES_OCB:
    case IEEE80211_CIPHER_AES_CCM:
      return KYR_KEY_TYPE_AES;
    default:
      return KYR_KEY_TYPE_CLEAR;
  }
}

// Completes a chain of frame buffers as failed, from wb on.
void FailChain(wbuf* wb) {
  while (wb != nullptr) {
    // Read before the completion, after which wb may no longer be touched.
    wbuf* next = wbuf_next(wb);
    wbuf_set_status(wb, WBUF_STATUS_TX_FAILED);
    ieee80211_complete_wbuf(wb);
    wb = next;
  }
}

// HT data bits per OFDM symbol of MCS 0-7, at 20 and 40 MHz; MCS 8-15 carry twice as many.
constexpr USHORT kHtBitsPerSymbol[8][2] = {{26, 54},   {52, 108},  {78, 162},  {104, 216},
                                           {156, 324}, {208, 432}, {234, 486}, {260, 540}};
constexpr UCHAR kHtRateFlag = 0x80;

// Takes the first free transmit buffer, or NULL.
kyr_buf* TakeFreeBuf(kyr_softc* sc) {
  KIRQL irql;
  KeAcquireSpinLock(&sc->txbuflock, &irql);
  kyr_buf* bf = kyr_bufq_remove_head(&sc->txbuf);
  KeReleaseSpinLock(&sc->txbuflock, irql);
  return bf;
}

// Puts a whole chain back under one lock hold. An empty chain is possible, when the first buffer
// of a frame could not be had.
void ReturnFreeBufs(kyr_softc* sc, kyr_bufhead* head) {
  KIRQL irql;
  KeAcquireSpinLock(&sc->txbuflock, &irql);
  kyr_bufq_concat(&sc->txbuf, head);
  KeReleaseSpinLock(&sc->txbuflock, irql);
}

}  // namespace

// Falls back to index 0 when no entry has exactly this rate, so a caller can't tell a miss from a
// match on the first entry. The count is capped at the array size.
UCHAR kyr_rate_kbps_to_index(const kyr_rate_table* rt, ULONG kbps) {
  const ULONG n = rt->rateCount < KYR_RATE_TABLE_MAX ? rt->rateCount : KYR_RATE_TABLE_MAX;
  for (ULONG i = 0; i < n; i++)
    if (rt->info[i].rateKbps == kbps) return (UCHAR)i;
  return 0;
}

// Air time of a frame in microseconds at the given rate. An aggregate is timed by its total
// length, a single frame by the packet length, which kyr_tx_mpdu_setup has by then set to the
// length on the air. Rates without the HT flag go to the HAL's own calculation.
ULONG kyr_pkt_duration(kyr_softc* sc, UCHAR rix, kyr_buf* bf, ULONG is40, ULONG halfgi, ULONG shortPreamble) {
  const kyr_rate_table* rt = CurrentRateTable(sc);
  const ULONG len = (bf->bf_state.bfs_flags & KYR_BUF_AGGR) ? bf->bf_state.bfs_al : wbuf_get_pktlen(bf->bf_mpdu);
  const UCHAR code = rt->info[rix].rateCode;
  if ((code & kHtRateFlag) == 0) return kyr_hal_frame_duration(sc->hal, rt, len, rix, shortPreamble);
  const ULONG mcs = code & 0x0F;
  // Bit 3 of the MCS marks the second spatial stream: MCS 15 at 20 MHz gives 260 * 2 = 520 bits a
  // symbol.
  const ULONG bps = (ULONG)kHtBitsPerSymbol[mcs & 7][is40 ? 1 : 0] * ((mcs & 8) ? 2 : 1);
  // Adds the 16 service and 6 tail bits and rounds up to whole symbols. 1500 bytes at MCS 7, 20
  // MHz: (12000 + 22 + 259) / 260 = 47 symbols.
  const ULONG nsymbols = (8 * len + 22 + bps - 1) / bps;
  // A symbol lasts 4 us, or 3.6 us with the short guard interval, rounded up in integers: 47
  // symbols take 188 us or (846 + 4) / 5 = 170 us.
  const ULONG t = halfgi ? (18 * nsymbols + 4) / 5 : 4 * nsymbols;
  // Adds the fixed preamble part and one 4 us training field per stream. Code 0x87 gives one
  // stream, so the 188 us above become 188 + 32 + 4 = 224 us.
  return t + 32 + 4 * (((code >> 3) & 0x0F) + 1);
}

// Fills the frame's transmit control, which kyr_tx_start_dma and kyr_buf_set_rate read later. On
// failure the frame is not completed: that is left to the caller. nextfraglen is the length of the
// following fragment, 0 for none, and counts only when the more-fragments bit is set.
NTSTATUS kyr_tx_mpdu_setup(kyr_softc* sc, wbuf* wb, ULONG nextfraglen) {
  ieee80211_node* ni = wbuf_get_node(wb);
  ieee80211_ic* ic = kyr_node_ic(ni);
  ieee80211_vap* vap = kyr_node_vap(ni);
  kyr_node* an = kyr_node_of(ni);
  kyr_tx_control* tc = KYR_TX_CONTROL(wb);
  // Zeroing also empties the four rate series, and a series with zero tries is unused; the cases
  // below may thus fill series 0 alone.
  std::memset(tc, 0, sizeof(*tc));

  UCHAR* wh = wbuf_get_data(wb);
  const ULONG type = wh[0] & kFc0TypeMask;
  const ULONG subtype = wh[0] & kFc0SubtypeMask;
  const bool isProtected = (wh[1] & kFc1Protected) != 0;
  const bool isGroup = IEEE80211_IS_MULTICAST(wh + kOffAddr1) != 0;
  // Control frames have no sequence control.
  const bool isFragment =
      (wh[1] & kFc1MoreFrag) != 0 || (type != kFc0TypeCtl && (wh[kOffSeqCtl] & kSeqFragMask) != 0);
  ULONG hdrlen = ieee80211_any_hdrsize(wh);
  ULONG kind = (isProtected ? KYR_TXK_PROTECTED : 0) | (isGroup ? KYR_TXK_GROUP : 0) |
               (isFragment ? KYR_TXK_FRAGMENT : 0);

  // The 802.11 layer pads the header to a multiple of four bytes.
  ULONG pktlen = wbuf_get_pktlen(wb) - (hdrlen & 3);
  LONG keyix = -1;
  ULONG keytype = KYR_KEY_TYPE_CLEAR;
  ieee80211_key* key = nullptr;
  if (isProtected) {
    key = ieee80211_crypto_encap(ni, wb);
    // Returned before any sequence number or interrupt count is used up, so a frame without a
    // usable key leaves no trace in the queue state.
    if (key == nullptr) return STATUS_UNSUCCESSFUL;
    wh = wbuf_get_data(wb);  // the security header moved the 802.11 header
    const ieee80211_cipher* cip = key->wk_cipher;
    // From here on hdrlen covers the security header too, while the padding above was worked out
    // from the plain 802.11 header.
    hdrlen += cip->cip_header;
    pktlen += cip->cip_header + cip->cip_trailer;
    // The MIC is added by the hardware unless the key computes it in software; a TKIP fragment
    // carries none of its own.
    if ((key->wk_flags & IEEE80211_KEY_SWMIC) == 0 && !(cip->cip_index == IEEE80211_CIPHER_TKIP && isFragment))
      pktlen += cip->cip_miclen;
    keyix = key->wk_keyix;
    keytype = KeyTypeOfCipher(cip->cip_index);
  } else {
    const ieee80211_key* uk = kyr_node_ucastkey(ni);
    // A peer without a cipher may still own a key cache slot; its index goes into the descriptor
    // although the frame is sent in the clear. -1 means no slot.
    if (uk->wk_cipher == &ieee80211_cipher_none) keyix = (uk->wk_keyix == IEEE80211_KEYIX_NONE) ? -1 : uk->wk_keyix;
  }
  // The FCS is part of the length on the air, which the RTS threshold, the rate choice and the
  // durations all work with.
  pktlen += kFcsLen;

  const kyr_rate_table* rt = CurrentRateTable(sc);
  if (rt == nullptr) {
    kyr_debug_print("no rate table, mode %u", sc->curmode);
    return STATUS_UNSUCCESSFUL;
  }

  // Needs all of it: short preamble enabled, no Barker preamble demanded, and the peer announcing
  // support. One missing condition gives the long preamble.
  const ULONG shortPreamble = (ieee80211_ic_test_flags(ic, IEEE80211_F_SHPREAMBLE) &&
                               !ieee80211_ic_test_flags(ic, IEEE80211_F_USEBARKER) &&
                               (kyr_node_capinfo(ni) & kCapShortPreamble))
                                  ? 1
                                  : 0;
  if (shortPreamble) sc->txstats.tx_shortpre++;

  ULONG flags = KYR_TXDESC_CLRDMASK;
  ULONG atype = KYR_PKT_TYPE_NORMAL;
  kyr_txq* txq = nullptr;
  kyr_txseries* series = tc->series;
  switch (type) {
    case kFc0TypeMgmt:
    case kFc0TypeCtl: {
      if (type == kFc0TypeMgmt) {
        kind |= KYR_TXK_MGMT;
        atype = subtype == kSubtypeBeacon      ? KYR_PKT_TYPE_BEACON
                : subtype == kSubtypeProbeResp ? KYR_PKT_TYPE_PROBE_RESP
                : subtype == kSubtypeAtim      ? KYR_PKT_TYPE_ATIM
                                               : KYR_PKT_TYPE_MGMT;
      } else {
        atype = KYR_PKT_TYPE_PSPOLL;
      }
      // The lowest configured rate is the default. A station uses the peer's own minimum rate if
      // it has one, except for probe requests, which are not tied to one peer.
      UCHAR rix = sc->minrateix;
      if (type == kFc0TypeMgmt && kyr_ic_get_opmode(ic) == kModeStation && subtype != kSubtypeProbeReq &&
          kyr_node_minrate(ni) != 0)
        rix = kyr_rate_code_to_index(sc, an, kyr_node_minrate(ni));
      series[0].rix = rix;
      series[0].tries = KYR_TX_TRIES;
      // Management and control frames take the voice queue towards a QoS peer and the best effort
      // queue otherwise.
      txq = StaNodeHasFlag(ni, IEEE80211_NODE_QOS) ? sc->ac2q[KYR_WME_AC_VO] : sc->ac2q[KYR_WME_AC_BE];
      break;
    }
    case kFc0TypeData: {
      kind |= KYR_TXK_DATA;
      if (isGroup) {
        // Group frames have no ACK to learn from, so rate control is bypassed and the configured
        // multicast rate is used; a rate missing from the table ends up at index 0.
        series[0].rix = kyr_rate_kbps_to_index(rt, kyr_vap_mcast_rate(vap));
        series[0].tries = KYR_TX_TRIES;
      } else {
        ULONG extra = 0;
        kyr_rate_find_rate(sc, an, shortPreamble, pktlen, KYR_TX_TRIES, 1, series, &extra);
        // Rate control may have no answer yet; the last rate used for this peer then stands in,
        // and a real answer is remembered for next time.
        if (series[0].rix == KYR_RIX_NONE)
          series[0].rix = an->lastrix;
        else
          an->lastrix = series[0].rix;
        kyr_node_set_txratecode(ni, RateCode(rt, series[0].rix, shortPreamble));
      }
      ULONG ac = KYR_WME_AC_BE;
      if (subtype & kFc0SubtypeQos) {
        kind |= KYR_TXK_QOS;
        // Masked to 0-3, since the value indexes both the WME parameters and the queue table. Data
        // without the QoS bit stays in best effort.
        ac = wbuf_get_priority(wb) & 3;
        if (kyr_ic_wme_params(ic)[ac].acp_noack) {
          flags |= KYR_TXDESC_NOACK;
          sc->txstats.tx_qosnoack++;
        }
      }
      txq = sc->ac2q[ac];
      // Towards an HT peer the driver numbers data frames itself, per TID, so that the numbers in
      // a block-ack window run on without gaps. This overwrites the sequence control field of the
      // header.
      if (StaNodeHasFlag(ni, IEEE80211_NODE_HT)) {
        const UCHAR tid = kAcToTid[ac];
        kyr_atx_tid* t = &an->tid[tid];
        const USHORT seq = t->seq_next;
        // The number sits above the four fragment bits and is stored low byte first: 0x123 becomes
        // 0x1230, bytes 0x30 and 0x12.
        const USHORT seqctl = (USHORT)(seq << 4);
        wh[kOffSeqCtl] = (UCHAR)seqctl;
        wh[kOffSeqCtl + 1] = (UCHAR)(seqctl >> 8);
        // Kept in the transmit control as well, because the aggregation path needs TID and number
        // without parsing the header again.
        tc->seqno = seq;
        tc->tidno = tid;
        t->seq_next = (USHORT)((seq + 1) % KYR_SEQ_MAX);
      }
      break;
    }
    default:
      kyr_debug_print("bogus frame type 0x%x (%s)\n", type, "kyr_tx_mpdu_setup");
      sc->txstats.tx_badframe++;
      return STATUS_UNSUCCESSFUL;
  }

  // Nobody acknowledges a group frame, so the chip must not wait for an ACK, and RTS is not
  // considered for it either. Unicast frames above the threshold get RTS unless both ends use fast
  // frames.
  if (isGroup) {
    flags |= KYR_TXDESC_NOACK;
    sc->txstats.tx_noack++;
  } else if (pktlen > kyr_vap_rtsthreshold(vap) &&
             !(kyr_ic_test_vendor_features(ic, kVendorFastFrames) && kyr_node_test_vendor_cap(ni, kVendorFastFrames))) {
    flags |= KYR_TXDESC_RTSENA;
  }

  // Control frames are left out because the same two bytes of a PS-Poll carry the association ID.
  // Frames without an ACK keep the duration they came with.
  if ((flags & KYR_TXDESC_NOACK) == 0 && type != kFc0TypeCtl) {
    const UCHAR rix = series[0].rix;
    ULONG dur = AckDuration(rt, rix, shortPreamble);
    // With more fragments to come the medium is reserved through the next fragment and its ACK.
    // With an ACK time of 44 and a next fragment of 300 this is 2 * 44 + 300 = 388, stored as 0x84
    // 0x01.
    if (wh[1] & kFc1MoreFrag) dur = 2 * dur + kyr_hal_frame_duration(sc->hal, rt, nextfraglen, rix, shortPreamble);
    if (isFragment) {
      // Every fragment goes at the first rate only.
      series[0].tries = KYR_TX_TRIES;
      // The duration above was computed for series 0's rate; a fallback to another rate would make
      // it wrong, so the other series are emptied.
      for (int i = 1; i < 4; i++) series[i] = kyr_txseries{};
    }
    wh[kOffDuration] = (UCHAR)dur;
    wh[kOffDuration + 1] = (UCHAR)(dur >> 8);
  }

  KYR_TXQ_LOCK(txq);
  // Asks for a completion interrupt on every txintrperiod-th frame of a queue: with a period of 5,
  // four frames pass without one and the fifth requests it. The lock guards the count, which
  // senders on the same queue share.
  if (++txq->axq_intrcnt >= sc->txintrperiod) {
    flags |= KYR_TXDESC_INTREQ;
    txq->axq_intrcnt = 0;
  }
  KYR_TXQ_UNLOCK(txq);

  // Done after the last failure exit. The length now includes security fields and FCS and no
  // longer matches the bytes in the buffer; kyr_tx_start_dma and kyr_pkt_duration rely on this
  // value.
  wbuf_set_pktlen(wb, (USHORT)pktlen);

  tc->hdrlen = (USHORT)hdrlen;
  tc->txq = txq;
  tc->kind = kind;
  tc->atype = atype;
  tc->shortPreamble = shortPreamble;
  tc->flags = flags;
  tc->keyix = keyix;
  tc->keytype = keytype;
  tc->key = key;
  return STATUS_SUCCESS;
}

// An error means that set-up failed and the caller still has to complete the frame. After success
// the caller must not touch it, even if the mapping went wrong.
NTSTATUS kyr_tx_start(kyr_softc* sc, wbuf* wb, ULONG nextfraglen) {
  const NTSTATUS st = kyr_tx_mpdu_setup(sc, wb, nextfraglen);
  if (st == STATUS_SUCCESS) wbuf_call_map(wb);  // the map operation completes a frame it cannot hand over
  return st;
}

// Takes over the frame whatever the result: on every failure path it has been completed, so the
// caller must not complete it again.
NTSTATUS kyr_tx_send(wbuf* wb) {
  ieee80211_node* ni = wbuf_get_node(wb);
  ieee80211_ic* ic = kyr_node_ic(ni);
  ieee80211_vap* vap = kyr_node_vap(ni);
  kyr_softc* sc = ieee80211_ic_to_softc(ic);
  // Taken before the steps below, which may swap the frame for another or for a chain; the flush
  // at the end needs the queue of the frame handed in.
  kyr_txq* txq = sc->ac2q[wbuf_get_priority(wb) & 3];

  const bool ff = kyr_node_test_vendor_cap(ni, kVendorFastFrames) && kyr_vap_test_features(vap, kVendorFastFrames);
  if (ff) {
    wb = kyr_ff_check(wb);
    if (wb == nullptr) return STATUS_SUCCESS;  // staged
  } else {
    const ULONG mode = (sc->coalesce >> 1) & 3;
    // Mode 2 coalesces in any case, modes 1 and 3 only with bit 0 set: a value of 4 or 3
    // coalesces, a value of 2 or 6 does not.
    if (mode == 2 || ((mode == 1 || mode == 3) && (sc->coalesce & 1))) wb = kyr_tx_coalescing(sc, wb);
  }

  // A NULL encapsulation has already completed the frame.
  wb = ieee80211_encap(ni, wb);
  if (wb == nullptr) return STATUS_UNSUCCESSFUL;

  // Comes before the frames are started, so that the block-ack set-up for this peer can begin with
  // the traffic that will profit from it.
  if (StaNodeHasFlag(ni, IEEE80211_NODE_HT) && (sc->state & KYR_ST_TX_AGGR)) kyr_tx_addba_check(sc, ni, wb);

  for (wbuf* cur = wb; cur != nullptr;) {
    wbuf* next = wbuf_next(cur);  // read first: a failed hand-over completes cur
    // The next fragment's length is read before its own set-up has run, so it lacks the FCS and
    // security bytes added there.
    if (kyr_tx_start(sc, cur, next != nullptr ? wbuf_get_pktlen(next) : 0) != STATUS_SUCCESS) {
      // Fragments before cur were already handed over and complete on their own; only cur and
      // those behind it are failed here.
      FailChain(cur);
      return STATUS_UNSUCCESSFUL;
    }
    cur = next;
  }

  const ULONG opmode = kyr_ic_get_opmode(ic);
  // Sending is a chance to push out fast frames that have been staged on this queue for too long.
  if (ff && txq != nullptr && (opmode == kModeStation || opmode == kModeAp))
    kyr_ffstageq_flush(sc, txq, kyrff_ageflush);
  return STATUS_SUCCESS;
}

// For a single frame: no following fragment is passed and no chain is walked. It completes the
// frame only when set-up failed, since the map operation completes its own failures.
NTSTATUS kyr_tx_mgt_send(wbuf* wb) {
  ieee80211_node* ni = wbuf_get_node(wb);
  kyr_softc* sc = SoftcOf(ni);
  const NTSTATUS st = kyr_tx_start(sc, wb, 0);
  if (st != STATUS_SUCCESS) {
    wbuf_set_status(wb, WBUF_STATUS_TX_FAILED);
    ieee80211_complete_wbuf(wb);
  }
  return st;
}

// Turns the mapped fragments of a frame into a linked chain, one transmit buffer and descriptor
// per fragment, and queues it. On an error all buffers are back in the free list and the frame has
// not been completed here.
NTSTATUS kyr_tx_start_dma(wbuf* wb, SCATTER_GATHER_ELEMENT* frags, ULONG count) {
  ieee80211_node* ni = wbuf_get_node(wb);
  kyr_softc* sc = SoftcOf(ni);
  kyr_hal* ah = sc->hal;
  kyr_tx_control* tc = KYR_TX_CONTROL(wb);
  kyr_txq* txq = tc->txq;
  if (count == 0) return STATUS_INSUFFICIENT_RESOURCES;

  kyr_bufhead bf_head;
  kyr_bufq_init(&bf_head);
  kyr_buf* first = nullptr;
  kyr_buf* prev = nullptr;
  for (ULONG i = 0; i < count; i++) {
    kyr_buf* bf = TakeFreeBuf(sc);
    if (bf == nullptr) {
      sc->txstats.tx_nobuf++;
      // All or nothing: a chain lacking its tail can't be sent, so the buffers gathered so far go
      // back. Nothing has reached the queue yet.
      ReturnFreeBufs(sc, &bf_head);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    kyr_bufq_insert_tail(&bf_head, bf);
    // Buffers are recycled, so everything a former frame left behind is reset, above all the
    // aggregate links and flags.
    bf->bf_status = 0;
    bf->bf_lastbf = nullptr;
    bf->bf_lastfrm = nullptr;
    bf->bf_next_aggr = nullptr;
    std::memset(&bf->bf_state, 0, sizeof(bf->bf_state));
    if (tc->kind & KYR_TXK_DATA) bf->bf_state.bfs_flags |= KYR_BUF_DATA;
    bf->bf_flags = (std::uint16_t)tc->flags;
    // A copy per buffer, as kyr_buf_set_rate reads the rates from the buffer and not from the
    // transmit control.
    std::memcpy(bf->bf_state.bfs_rcs, tc->series, sizeof(tc->series));
    bf->bf_node = ni;
    bf->bf_mpdu = wb;
    const ULONG lo = frags[i].Address.u.LowPart;
    const ULONG hi = (ULONG)frags[i].Address.u.HighPart;
    bf->bf_buf_addr = lo;

    kyr_desc* ds = bf->bf_desc;
    ds->ds_link = 0;
    ds->ds_data = lo;
    ds->ds_next = nullptr;
    ds->ds_vdata = reinterpret_cast<void*>((ULONG_PTR)(((ULONGLONG)hi << 32) | lo));
    if (i == 0) {
      first = bf;
      // The transmit Michael key of the key the frame is protected with; the node's unicast key
      // for a frame sent in the clear.
      const ieee80211_key* mk = tc->key != nullptr ? tc->key : kyr_node_ucastkey(ni);
      // The peer's power limit is capped at the driver's maximum.
      const ULONG power = kyr_node_get_txpower(ni) < kMaxTxPower ? kyr_node_get_txpower(ni) : kMaxTxPower;
      // Only the first descriptor gets the frame-wide settings: length, type, power and key. The
      // others describe just their own piece of data.
      ah->ops.SetupTxDescShort(ah, ds, wbuf_get_pktlen(wb), tc->atype, power, (ULONG)tc->keyix, tc->keytype,
                               tc->flags, const_cast<UCHAR*>(&mk->wk_key[IEEE80211_KEY_TXMIC_OFFSET]));
      ah->ops.FillTxDesc(ah, ds, frags[i].Length, 1, count == 1, ds);
    } else {
      // Both links are needed: ds_link is the bus address the chip follows, ds_next the pointer
      // the driver follows.
      prev->bf_desc->ds_link = bf->bf_daddr;
      prev->bf_desc->ds_next = ds;
      ah->ops.FillTxDesc(ah, ds, frags[i].Length, 0, i == count - 1, first->bf_desc);
    }
    prev = bf;
  }
  kyr_buf* last = prev;
  // Tells kyr_buf_set_rate where the frame's last descriptor is; the frame itself is addressed by
  // its first buffer.
  first->bf_lastfrm = last;

  KYR_TXQ_LOCK(txq);
  kyr_node* an = kyr_node_of(ni);
  // Aggregation needs an acknowledged data frame to an HT peer and a completed block-ack agreement
  // for its TID. That check and the queueing share one lock hold, so the order of frames in the
  // queue stays fixed between them.
  if (StaNodeHasFlag(ni, IEEE80211_NODE_HT) && (sc->state & KYR_ST_TX_AGGR) && (tc->kind & KYR_TXK_DATA) &&
      (tc->flags & KYR_TXDESC_NOACK) == 0 && kyr_tx_addba_complete(sc, an, tc->tidno)) {
    kyr_tx_send_ampdu(sc, an, wb, &bf_head);
  } else {
    first->bf_lastbf = last;
    // Rates go into the descriptor before the buffer is queued, because the chip may fetch it as
    // soon as it is linked in.
    kyr_buf_set_rate(sc, first);
    kyr_tx_txqaddbuf(sc, ni, txq, &bf_head);
  }
  KYR_TXQ_UNLOCK(txq);
  return STATUS_SUCCESS;
}

// Writes rates, retries and RTS/CTS protection into the first descriptor of a frame or aggregate.
// It needs bf_mpdu, bf_flags, the copied series and, for a frame of several buffers, bf_lastfrm to
// be set.
void kyr_buf_set_rate(kyr_softc* sc, kyr_buf* bf) {
  kyr_hal* ah = sc->hal;
  ieee80211_node* ni = bf->bf_node;
  ieee80211_ic* ic = sc->ic;
  const kyr_rate_table* rt = CurrentRateTable(sc);
  const kyr_tx_control* tc = KYR_TX_CONTROL(bf->bf_mpdu);
  const ULONG sp = tc->shortPreamble;
  const kyr_txseries* rcs = bf->bf_state.bfs_rcs;
  const UCHAR rix = rcs[0].rix;
  // Starts from the frame's own RTS/CTS wish; the rules below can add protection but do not take
  // it away.
  ULONG flags = bf->bf_flags & (KYR_TXDESC_RTSENA | KYR_TXDESC_CTSENA);
  UCHAR cix = rt->info[rix].controlRate;

  const UCHAR phy = rt->info[rix].phy;
  // Older stations can't hear OFDM, so such frames are announced first: mode 2 by RTS, mode 1 by
  // CTS. The control rate then comes from the protection rate, which those stations can decode.
  if (ieee80211_ic_test_flags(ic, IEEE80211_F_USEPROT) && (phy == KYR_PHY_OFDM || phy == KYR_PHY_XR) &&
      (bf->bf_flags & KYR_TXDESC_NOACK) == 0) {
    const ULONG protmode = kyr_ic_protmode(ic);
    if (protmode == 2)
      flags |= KYR_TXDESC_RTSENA;
    else if (protmode == 1)
      flags |= KYR_TXDESC_CTSENA;
    cix = rt->info[sc->protrix].controlRate;
    sc->txstats.tx_protect++;
  }
  if (kyr_cfg_derived.aggrProtEnable) {
    const bool aggr = (bf->bf_state.bfs_flags & KYR_BUF_AGGR) != 0;
    // Single frames and aggregates shorter than aggrProtMax get RTS; an aggregate of that length
    // or more keeps the flags it has.
    if (!aggr || bf->bf_state.bfs_al < kyr_cfg_derived.aggrProtMax) {
      flags |= KYR_TXDESC_RTSENA;
      cix = rt->info[sc->protrix].controlRate;
    }
  }

  kyr_hal_rate_series series[KYR_HAL_NUM_RATE_SERIES];
  std::memset(series, 0, sizeof(series));
  const bool ht = ni != nullptr && StaNodeHasFlag(ni, IEEE80211_NODE_HT);
  // A known peer without HT gets the legacy chain mask; HT peers, and buffers without a node, use
  // the interface's mask.
  const ULONG chainmask = (ni != nullptr && !ht) ? kyr_cfg_derived.txChainMaskLegacy : kyr_ic_get_tx_chainmask(ic);
  int lastseries = 0;
  for (int i = 0; i < 4; i++) {
    if (rcs[i].tries == 0) continue;
    // Ends up as the index of the last series in use, whose rate the final ACK is timed with
    // below.
    lastseries = i;
    series[i].Tries = rcs[i].tries;
    series[i].Rate = RateCode(rt, rcs[i].rix, sp);
    series[i].RateFlags = ((rcs[i].flags & KYR_TXSERIES_RTS_CTS) ? KYR_RATESERIES_RTS_CTS : 0) |
                          (rcs[i].flags & (KYR_TXSERIES_2040 | KYR_TXSERIES_HALFGI));
    series[i].PktDuration = kyr_pkt_duration(sc, rcs[i].rix, bf, rcs[i].flags & KYR_TXSERIES_2040,
                                             rcs[i].flags & KYR_TXSERIES_HALFGI, sp);
    series[i].ChSel = chainmask;
    if (flags & (KYR_TXDESC_RTSENA | KYR_TXDESC_CTSENA)) series[i].RateFlags |= KYR_RATESERIES_RTS_CTS;
  }

  ULONG ctsrate = kDefaultCtsRate;
  ULONG ctsduration = 0;
  ULONG capresult = 0;
  // When this condition fails, the default CTS rate and a duration of 0 are passed on and all
  // series are kept.
  if ((flags & (KYR_TXDESC_RTSENA | KYR_TXDESC_CTSENA)) && ah->ops.GetCapability(ah, kHalCapHt, 0, &capresult) != 0) {
    if (cix == KYR_RIX_NONE) {
      // A rate table without a control rate: nothing to time the RTS/CTS with.
      kyr_debug_print("cix not setup");
    } else {
      ctsrate = RateCode(rt, cix, sp);
      if (flags & KYR_TXDESC_RTSENA) ctsduration += AckDuration(rt, cix, sp);
      // Sums what follows the RTS or CTS. With 44 us for each response and a 224 us frame, RTS
      // gives 44 + 224 + 44 = 312, CTS 224 + 44 = 268, and a frame without an ACK drops the last
      // 44.
      ctsduration += series[0].PktDuration;
      if ((bf->bf_flags & KYR_TXDESC_NOACK) == 0) ctsduration += AckDuration(rt, rcs[lastseries].rix, sp);
    }
    // The duration holds for series 0's frame time, so the fallback series are dropped and all
    // tries happen at that rate.
    for (int i = 1; i < 4; i++) series[i] = kyr_hal_rate_series{};
  }

  // The no-ACK flag goes along: the chips send such a frame at series 0's rate (not at the rate
  // of their own rate step) and mark it as one to send without waiting for an ACK.
  kyr_buf* lastfrm = bf->bf_lastfrm != nullptr ? bf->bf_lastfrm : bf;
  // First and last descriptor are both passed; for a frame in a single buffer they are the same
  // one.
  ah->ops.SetupTxRateSeries(ah, bf->bf_desc, lastfrm->bf_desc, 1, ctsrate, ctsduration, series,
                            KYR_HAL_NUM_RATE_SERIES, flags | (bf->bf_flags & KYR_TXDESC_NOACK));
  if (kyr_cfg_derived.aggrProtEnable && flags) ah->ops.SetTxDescOption(ah, bf->bf_desc, kyr_cfg_derived.aggrProtDuration);
}
