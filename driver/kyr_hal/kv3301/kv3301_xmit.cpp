// KV3301 transmit path: queue records told to the firmware, descriptor set-up, the software EDCA
// scheduler and the transfers the transport's pump takes (one frame per USB transfer), beacons
// as commands, and the flush.
#include <cstring>

#include "kyr_hal/kv3301/kv3301.h"
#include "kyr_hal/kyr_desc.h"
#include "usb/kyrusb.h"

namespace {

// Key index that means no key; kv3301SetupTxDescShort then leaves the key fields clear.
constexpr ULONG kKeyNone = 255;
// Slot length for both the random backoff and the AIFS part of the scheduler's wait.
constexpr ULONG kSlotUs = 9;
constexpr ULONG kDefaultCwMin = 15;

// The frame-class word.
constexpr ULONG kClassSpecialType = 0x1;  // frame type 1, 3, 4 or 7
// Set beside the special type when the frame has a key; BuildTransfer then writes 0 instead of all
// ones in header word 20.
constexpr ULONG kClassKeyGiven = 0x2;

// SetupTxRateSeries flags.
constexpr ULONG kSeriesRateGiven = 0x2;
constexpr ULONG kSeriesRts = 0x4;
constexpr ULONG kSeriesCts = 0x8;

inline bool InRange(ULONG q) { return q < KV3301_NUM_TXQ; }

// Our use of the descriptor's chip area: the frame's air time for the scheduler.
inline USHORT TxDuration(const kyr_desc* ds) {
  // Valid only after kv3301SetupTxRateSeries has stored it. The scheduler compares it directly
  // with qwords[2] and txop_left, so all three must share a unit.
  USHORT d;
  std::memcpy(&d, ds->ds_chip, sizeof d);
  return d;
}
inline void SetTxDuration(kyr_desc* ds, USHORT d) { std::memcpy(ds->ds_chip, &d, sizeof d); }

inline bool Done(const kyr_desc* ds) { return (ds->ds_txstatus1 & KYR_TXS1_DONE) != 0; }

// First descriptor of the queue not yet handed over (the list keeps the last one handed over).
kyr_desc* Pending(kv3301_hal* h, ULONG q) {
  // Nullptr means that everything on the list has been handed over.
  kyr_desc* ds = h->txdp[q];
  while (ds != nullptr && Done(ds)) ds = ds->ds_next;
  return ds;
}

// All ones marks a CWmin that was not set.
ULONG EffectiveCwMin(const kyr_hal_txq& r) { return r.cwmin == 0xFFFFFFFFu ? kDefaultCwMin : r.cwmin; }

bool IsQosData(const kyr_desc* ds) {
  // The first byte of an 802.11 header holds type and subtype: 0x88 (QoS data) passes, 0x08 (plain
  // data) does not. A descriptor without a buffer counts as not QoS.
  const auto* f = static_cast<const UCHAR*>(ds->ds_vdata);
  return f != nullptr && (f[0] & 0x88) == 0x88;
}

// A QoS data frame the queue's admission control or burst time holds back.
bool Gated(const kyr_hal_txq& r, const kyr_desc* ds) {
  if (!IsQosData(ds)) return false;
  // A burst limit of 0 means no limit, so such a queue is held back only by acm.
  return r.acm != 0 || (r.qwords[2] != 0 && TxDuration(ds) > r.qwords[2]);
}

USHORT Draw(kv3301_hal* h, ULONG cw) {
  // A window of 0 (a CWmin of 0 from the access point) gives no backoff.
  if (cw == 0) return 0;
  // Yields 0 to cw - 1 slots: a window of 15 gives 0 to 126 in steps of 9.
  return (USHORT)((RtlRandomEx(&h->rand_seed) % cw) * kSlotUs);
}

void PutBe32(UCHAR* p, ULONG v) {
  p[0] = (UCHAR)(v >> 24);
  p[1] = (UCHAR)(v >> 16);
  p[2] = (UCHAR)(v >> 8);
  p[3] = (UCHAR)v;
}

// Sends the queue's current record to the firmware; later changes to the record need
// kv3301ResetTxQueue to reach it.
void SendSetup(kyr_hal* ah, ULONG q) {
  const kyr_hal_txq& r = KV3301(ah)->txq[q];
  const ULONG words[7] = {q,
                          r.aifs,
                          kv3301WindowExponent((LONG)r.cwmin),
                          kv3301WindowExponent((LONG)r.cwmax),
                          r.qwords[2],
                          r.type,
                          kv3301QueueFlagBits(r.qflags)};
  kv3301CmdSetupTxq(ah, q, words);
}

void BeaconStart(kyr_hal* ah, ULONG q) {
  kv3301_hal* h = KV3301(ah);
  kyr_desc* ds = h->txdp[q];
  if (ds == nullptr || ds->ds_vdata == nullptr) return;
  ULONG len = KYR_MF(ds->ds_ctl0, KYR_TXC0_FRAME_LEN_M, KYR_TXC0_FRAME_LEN_S);
  // The descriptor's length counts 4 bytes more than the buffer supplies, the size of the 802.11
  // checksum.
  len = len >= 4 ? len - 4 : 0;
  const ULONG seg = KYR_MF(ds->ds_ctl1, KYR_TXC1_SEG_LEN_M, KYR_TXC1_SEG_LEN_S);
  // Never read past the first segment's buffer.
  if (len > seg) len = seg;
  // A beacon the command cannot carry (OS-supplied elements can make it large) is refused whole;
  // a cut beacon would announce broken elements.
  if (len > KV3301_BEACON_MAX) {
    kyr_hal_printf(ah, "kv3301: beacon of %u bytes does not fit a command\n", len);
    return;
  }
  // The order matters: the ad-hoc preparation and the beacon contents go out before the interval
  // that starts the beaconing.
  if (h->priv.ah_opmode == KV3301_OPMODE_IBSS) kv3301CmdAdhocPrepare(ah);
  kv3301CmdSetBeacon(ah, static_cast<const UCHAR*>(ds->ds_vdata), len);
  // The beacon frame counts as complete once its command is sent; kv3301GetTxIntrQueue reports the
  // bit.
  InterlockedOr(&h->txdone_mask, (LONG)(1u << q));
  kv3301CmdStartBeacons(ah, h->beacon_interval);
  kyrusb_request_resync(ah->ah_sc);
}

// Copies the frame of `first` behind the header. False (and the chain marked done, failed) when
// it does not fit the transport's slot.
bool BuildTransfer(kv3301_hal* h, ULONG q, kyr_desc* first, PUCHAR buffer, USHORT* length) {
  const ULONG room = KV3301_XFER_MAX - KV3301_TX_HDR_LEN;
  ULONG bytes = 0;
  bool fits = true;
  // Walks the whole frame even after a segment failed to fit, so that txdp ends on its last
  // descriptor and the next Pending call starts at the following frame. Once false, fits stays
  // false, and no later segment is copied.
  for (kyr_desc* ds = first; ds != nullptr; ds = ds->ds_next) {
    const ULONG seg = KYR_MF(ds->ds_ctl1, KYR_TXC1_SEG_LEN_M, KYR_TXC1_SEG_LEN_S);
    if (fits && bytes + seg <= room && (seg == 0 || ds->ds_vdata != nullptr)) {
      if (seg != 0) std::memcpy(buffer + KV3301_TX_HDR_LEN + bytes, ds->ds_vdata, seg);
    } else {
      fits = false;
    }
    bytes += seg;
    h->txdp[q] = ds;
    ds->ds_txstatus0 |= fits ? KYR_TXS0_FRM_XMIT_OK : 0;
    ds->ds_txstatus1 |= KYR_TXS1_DONE;
    if ((ds->ds_ctl1 & KYR_TXC1_MORE) == 0) break;
  }
  const ULONG frame_len = KYR_MF(first->ds_ctl0, KYR_TXC0_FRAME_LEN_M, KYR_TXC0_FRAME_LEN_S);
  if (!fits) {
    // Completed as failed: the driver core reaps it with the next completion.
    for (kyr_desc* ds = first; ds != nullptr; ds = ds->ds_next) {
      // An assignment, not an OR: it wipes the success bit that earlier segments of this frame may
      // already have received.
      ds->ds_txstatus0 = KYR_TXS0_FILTERED;
      if (ds == h->txdp[q]) break;
    }
    kyr_hal_printf(nullptr, "kv3301: frame of %u bytes does not fit a transfer\n", bytes);
    std::memset(buffer, 0, KV3301_TX_HDR_LEN);
    *length = 0;
    return false;
  }
  buffer[0] = 0;
  buffer[1] = 1;
  // Big-endian count of everything after the first four bytes: 28 header bytes (4 to 31) plus the
  // frame. A frame of 1500 bytes gives 1528, stored as 0x05 0xF8.
  buffer[2] = (UCHAR)((bytes + 28) >> 8);
  buffer[3] = (UCHAR)(bytes + 28);
  PutBe32(buffer + 4, (frame_len >= 4 ? frame_len - 4 : 0) + 32);
  // The low 32 bits of the descriptor's address, stored low byte first, unlike the big-endian
  // words around it. On a 64-bit build it cannot be turned back into a pointer.
  const ULONG cookie = (ULONG)(uintptr_t)first;
  for (int i = 0; i < 4; i++) buffer[8 + i] = (UCHAR)(cookie >> (8 * i));
  PutBe32(buffer + 12, KV3301_TX_CMD_FRAME);
  PutBe32(buffer + 16, (q & 0xF) | (frame_len > KV3301_LARGE_FRAME ? KV3301_TX_QUEUE_LARGE : 0));
  const ULONG cls = first->ds_frameclass;
  // All ones only for a special frame type sent without a key; other frames get 0.
  PutBe32(buffer + 20, ((cls & kClassSpecialType) && !(cls & kClassKeyGiven)) ? 0xFFFFFFFFu : 0);
  PutBe32(buffer + 24, 0);
  PutBe32(buffer + 28, bytes);
  ULONG total = bytes + KV3301_TX_HDR_LEN;
  // A USB bulk transfer ends with a packet shorter than the maximum, 512 bytes at high speed. A
  // total of 1024 therefore goes out as 1025; the length fields in the header do not count the
  // extra byte.
  if (total % 512 == 0) buffer[total++] = 0;
  *length = (USHORT)total;
  h->tx_frames++;
  if (frame_len > KV3301_LARGE_FRAME) {
    InterlockedExchange(&h->large_frames, 1);
    InterlockedIncrement(&h->large_count);
  }
  return true;
}

}  // namespace

// Translates queue flags to the firmware's numbering. The default of 11 (0x1 | 0x2 | 0x8) gives 3,
// as 0x8 has no counterpart.
ULONG kv3301QueueFlagBits(ULONG qflags) {
  static constexpr ULONG kMap[6][2] = {{0x1, 0x1}, {0x2, 0x2}, {0x10, 0x4}, {0x20, 0x8}, {0x40, 0x10}, {0x80, 0x20}};
  ULONG bits = 0;
  for (const auto& m : kMap)
    if (qflags & m[0]) bits |= m[1];
  return bits;
}

// Smallest n with 2^n >= window, at most 10: 15 gives 4, 16 gives 4 and 1023 gives 10. An unset
// CWmin of 0xFFFFFFFF arrives as -1 and gives 0.
ULONG kv3301WindowExponent(LONG window) {
  if (window <= 0) return 0;
  for (ULONG n = 0; n < 10; n++)
    if ((1L << n) >= window) return n;
  return 10;
}

// ---- queues ---------------------------------------------------------------------------------------

LONG kv3301SetupTxQueue(kyr_hal* ah, ULONG type, const kyr_hal_txq_info* info) {
  kv3301_hal* h = KV3301(ah);
  LONG q = -1;
  switch (type) {
    case KYR_TXQ_DATA:
      // Takes the lowest inactive slot. The scan does not skip the fixed slots 3, 4 and 5.
      for (ULONG i = 0; i < KV3301_NUM_TXQ; i++)
        if (h->txq[i].type == KYR_TXQ_INACTIVE) {
          q = (LONG)i;
          break;
        }
      break;
    case KYR_TXQ_BEACON: q = 5; break;
    case KYR_TXQ_CAB: q = 4; break;
    case KYR_TXQ_UAPSD: q = 3; break;
    default: return -1;
  }
  if (q < 0 || h->txq[q].type != KYR_TXQ_INACTIVE) return -1;
  kyr_hal_txq& r = h->txq[q];
  // Clears what an earlier owner left behind. Without info the subtype therefore stays 0, and a
  // data queue is entered as ac_queue[0] below.
  std::memset(&r, 0, sizeof r);
  r.type = type;
  if (info != nullptr) {
    r.setup = info->setup;
    kyr_hal_set_txq_props(ah, &r, info);
  } else {
    r.qflags = 11;
    r.aifs = 2;
    r.cwmin = 0xFFFFFFFFu;
    r.cwmax = 1023;
    r.shretry = 10;
    r.lgretry = 10;
  }
  // The scheduler finds data queues only through ac_queue; a second queue of the same subtype
  // replaces the first there.
  if (type == KYR_TXQ_DATA && r.subtype < KV3301_NUM_AC) h->ac_queue[r.subtype] = (ULONG)q;
  SendSetup(ah, (ULONG)q);
  return q;
}

// Changes the record without sending a command from here; kv3301ResetTxQueue passes the new values
// on.
HAL_BOOL kv3301SetTxQueueProps(kyr_hal* ah, ULONG q, const kyr_hal_txq_info* info) {
  if (!InRange(q)) return FALSE;
  return kyr_hal_set_txq_props(ah, &KV3301(ah)->txq[q], info);
}

HAL_BOOL kv3301GetTxQueueProps(kyr_hal* ah, ULONG q, kyr_hal_txq_info* info) {
  if (!InRange(q)) return FALSE;
  return kyr_hal_get_txq_props(ah, info, &KV3301(ah)->txq[q]);
}

HAL_BOOL kv3301ReleaseTxQueue(kyr_hal* ah, ULONG q) {
  kv3301_hal* h = KV3301(ah);
  if (!InRange(q) || h->txq[q].type == KYR_TXQ_INACTIVE) return FALSE;
  // The inactive type is enough to keep the scheduler away, although ac_queue and txdp still hold
  // their old values.
  h->txq[q].type = KYR_TXQ_INACTIVE;
  kv3301CmdReleaseTxq(ah, q);
  return TRUE;
}

// Starts contention afresh (no backoff, smallest window) and sends the record to the firmware. An
// inactive queue succeeds with nothing sent.
HAL_BOOL kv3301ResetTxQueue(kyr_hal* ah, ULONG q) {
  kv3301_hal* h = KV3301(ah);
  if (!InRange(q)) return FALSE;
  const kyr_hal_txq& r = h->txq[q];
  if (r.type == KYR_TXQ_INACTIVE) return TRUE;
  const ULONG cwmin = EffectiveCwMin(r);
  if (r.type == KYR_TXQ_DATA && r.subtype < KV3301_NUM_AC) {
    h->ac_backoff[r.subtype] = 0;
    h->ac_cw[r.subtype] = (USHORT)cwmin;
    h->ac_queue[r.subtype] = q;
  }
  const ULONG words[6] = {q, r.aifs, kv3301WindowExponent((LONG)cwmin), kv3301WindowExponent((LONG)r.cwmax),
                          r.qwords[2], kv3301QueueFlagBits(r.qflags)};
  kv3301CmdResetTxq(ah, words);
  return TRUE;
}

kyr_desc* kv3301GetTxDP(kyr_hal* ah, ULONG q) {
  kyr_hal_printf(ah, "kv3301GetTxDP() q=0x%x\n", q);
  return InRange(q) ? KV3301(ah)->txdp[q] : nullptr;
}

HAL_BOOL kv3301SetTxDP(kyr_hal* ah, ULONG q, kyr_desc* ds) {
  kyr_hal_printf(ah, "kv3301SetTxDP() txdp=0x%x q=0x%x\n", (ULONG)(uintptr_t)ds, q);
  if (!InRange(q)) return FALSE;
  KV3301(ah)->txdp[q] = ds;
  return TRUE;
}

HAL_BOOL kv3301StartTxDma(kyr_hal* ah, ULONG q) {
  kyr_hal_printf(ah, "kv3301StartTxDma() q=0x%x\n", q);
  kv3301_hal* h = KV3301(ah);
  if (!InRange(q)) return FALSE;
  // Must precede the pump: kv3301EdcaSchedule and kv3301GetTxFrame pass over a queue that is not
  // active.
  h->q_active[q] = 1;
  switch (h->txq[q].type) {
    case KYR_TXQ_DATA:
    case KYR_TXQ_CAB:
      kyrusb_tx_pump(ah->ah_sc);
      break;
    case KYR_TXQ_BEACON:
      BeaconStart(ah, q);
      break;
    default:
      break;
  }
  return TRUE;
}

HAL_BOOL kv3301StopTxDma(kyr_hal* ah, ULONG q) {
  if (!InRange(q)) return TRUE;
  kv3301_hal* h = KV3301(ah);
  // The firmware beacons by itself once started: a stopped beacon queue stops it (interval 0), so
  // that a station that left its IBSS no longer announces it.
  if (h->q_active[q] && h->txq[q].type == KYR_TXQ_BEACON) kv3301CmdStartBeacons(ah, 0);
  // Descriptors not yet handed over stay on the list and go out if the queue is started again.
  h->q_active[q] = 0;
  return TRUE;
}

// Counts frames, not descriptors: only the last segment of a frame, the one without MORE, is
// counted, and only while it is not done.
ULONG kv3301NumTxPending(kyr_hal* ah, ULONG q) {
  kv3301_hal* h = KV3301(ah);
  if (!InRange(q) || (h->txq[q].type != KYR_TXQ_DATA && h->txq[q].type != KYR_TXQ_CAB)) return 0;
  ULONG n = 0;
  for (kyr_desc* ds = h->txdp[q]; ds != nullptr; ds = ds->ds_next)
    if ((ds->ds_ctl1 & KYR_TXC1_MORE) == 0 && !Done(ds)) n++;
  return n;
}

void kv3301GetTxIntrQueue(kyr_hal* ah, ULONG* mask) {
  kv3301_hal* h = KV3301(ah);
  const ULONG want = *mask;
  // Takes and clears the requested bits in one atomic step, so a completion set meanwhile is not
  // lost. Asking for 0x3 when 0x6 is set returns 0x2 and leaves 0x4.
  const ULONG had = (ULONG)InterlockedAnd(&h->txdone_mask, (LONG)~want);
  *mask = want & had;
}

// ---- descriptor set-up ------------------------------------------------------------------------------

HAL_BOOL kv3301SetupTxDescShort(kyr_hal*, kyr_desc* ds, ULONG pktlen, ULONG type, ULONG txpower, ULONG keyix, ULONG,
                                ULONG flags, PVOID) {
  // Both control words are assigned, not OR-ed, so this must run before any step that adds to
  // them; the segment length and MORE are cleared here too.
  const bool key = keyix != kKeyNone;
  ds->ds_ctl0 = KYR_MS(pktlen, KYR_TXC0_FRAME_LEN_M, KYR_TXC0_FRAME_LEN_S) |
                KYR_MS(txpower > 63 ? 63 : txpower, KYR_TXC0_TXPOWER_M, KYR_TXC0_TXPOWER_S) |
                ((flags & 0x20) ? KYR_TXC0_SETUP_FLAG_20 : 0) | ((flags & 0x01) ? KYR_TXC0_SETUP_FLAG_01 : 0) |
                ((flags & 0x10) ? KYR_TXC0_INTREQ : 0) | (key ? KYR_TXC0_KEYIX_VALID : 0);
  ds->ds_ctl1 = (key ? KYR_MS(keyix, KYR_TXC1_KEYIX_M, KYR_TXC1_KEYIX_S) : 0) |
                KYR_MS(type, KYR_TXC1_FRAME_TYPE_M, KYR_TXC1_FRAME_TYPE_S) | ((flags & 0x02) ? KYR_TXC1_NOACK : 0);
  // Read later by kv3301SetupTxRateSeries to choose the rate and by BuildTransfer for the header.
  ds->ds_frameclass = ((type == 1 || type == 3 || type == 4 || type == 7) ? kClassSpecialType : 0) |
                      (key ? kClassKeyGiven : 0);
  return TRUE;
}

namespace {

// Rate code -> the PLCP-length rate type (CCK long and short preamble; OFDM codes are their own).
UCHAR RateIndex(ULONG code) {
  switch (code) {
    case 24: case 28: return KYR_PLCP_CCK_11;
    case 25: case 29: return KYR_PLCP_CCK_5_5;
    case 26: case 30: return KYR_PLCP_CCK_2;
    case 27: return KYR_PLCP_CCK_1;
    default: return (UCHAR)code;
  }
}

// RTS wins when both flags are set. The duration and rate are OR-ed into ds_ctl2 and ds_ctl3, so
// those words must already hold their new values.
void ProtectionBits(kyr_desc* ds, ULONG flags, ULONG rtsrate, ULONG rtsdur) {
  if (flags & kSeriesRts) {
    ds->ds_ctl0 = (ds->ds_ctl0 | KYR_TXC0_RTS_ENABLE) & ~KYR_TXC0_CTS_ENABLE;
  } else if (flags & kSeriesCts) {
    ds->ds_ctl0 = (ds->ds_ctl0 | KYR_TXC0_CTS_ENABLE) & ~KYR_TXC0_RTS_ENABLE;
  }
  if (flags & (kSeriesRts | kSeriesCts)) {
    ds->ds_ctl2 |= KYR_MS(rtsdur, KYR_TXC2_RTSCTS_DUR_M, KYR_TXC2_RTSCTS_DUR_S);
    ds->ds_ctl3 |= KYR_MS(rtsrate, KYR_TXC3_RTSCTS_RATE_M, KYR_TXC3_RTSCTS_RATE_S);
  }
}

}  // namespace

HAL_BOOL kv3301SetupTxRateSeries(kyr_hal* ah, kyr_desc* ds, kyr_desc* last, ULONG durflag, ULONG rtsrate, ULONG rtsdur,
                                 const kyr_hal_rate_series* series, ULONG nseries, ULONG flags) {
  // The caller's first rate counts only when it is flagged as given or the frame is of a special
  // type; otherwise, or without a series, the air time is worked out at the top rate.
  const ULONG code = ((flags & kSeriesRateGiven) || (ds->ds_frameclass & kClassSpecialType)) && series != nullptr
                         ? series[0].Rate
                         : kv3301TopRate(ah);
  USHORT plcp = 0;
  UCHAR service = 0;
  // Takes the frame length from ds_ctl0, so the descriptor must have been set up first.
  kyr_hal_plcp_length(RateIndex(code), (USHORT)KYR_MF(ds->ds_ctl0, KYR_TXC0_FRAME_LEN_M, KYR_TXC0_FRAME_LEN_S), &plcp,
                      &service);
  SetTxDuration(ds, plcp);
  kyr_hal_set_rate_series(ds, durflag, series, nseries);
  ProtectionBits(ds, flags, rtsrate, rtsdur);
  // Comes last so that the final descriptor of the frame also receives the protection fields.
  kyr_hal_copy_rate_series(ds, last);
  return TRUE;
}

HAL_BOOL kv3301SetupTxDesc(kyr_hal* ah, kyr_desc* ds, ULONG pktlen, ULONG, ULONG type, ULONG txpower, ULONG rate0,
                           ULONG tries0, ULONG keyix, ULONG antmode, ULONG flags, ULONG rtsrate, ULONG rtsdur) {
  kv3301SetupTxDescShort(ah, ds, pktlen, type, txpower, keyix, antmode, flags, nullptr);
  ds->ds_ctl0 |= KYR_MS(antmode, KYR_TXC0_ANT_MODE_M, KYR_TXC0_ANT_MODE_S);
  // Plain assignments that clear the old contents before ProtectionBits ORs its fields in.
  ds->ds_ctl2 = KYR_MS(tries0, KYR_TXC2_TRIES0_M, KYR_TXC2_TRIES0_S);
  ds->ds_ctl3 = KYR_MS(rate0, KYR_TXC3_RATE0_M, KYR_TXC3_RATE0_S);
  ProtectionBits(ds, flags, rtsrate, rtsdur);
  return TRUE;
}

// ---- the scheduler and the transmit hooks -------------------------------------------------------

void kv3301EdcaSchedule(kyr_hal* ah) {
  // Picks the data queue that sends next and leaves it in edca_queue. Each call changes the
  // backoff state, so call it once for each frame to be taken.
  kv3301_hal* h = KV3301(ah);
  kyr_desc* head[KV3301_NUM_AC] = {};
  bool ready[KV3301_NUM_AC] = {};
  bool any = false;
  for (ULONG i = 0; i < KV3301_NUM_AC; i++) {
    const ULONG q = h->ac_queue[i];
    // Only active data queues with a descriptor list compete.
    if (!InRange(q) || h->txq[q].type != KYR_TXQ_DATA || h->txdp[q] == nullptr || !h->q_active[q]) continue;
    head[i] = Pending(h, q);
    ready[i] = head[i] != nullptr;
    any = any || ready[i];
  }
  if (!any) {
    h->edca_queue = KV3301_EDCA_NONE;
    return;
  }

  // A burst goes on with the next QoS data frame of the same queue while its time lasts; a frame
  // the queue's admission control or burst time holds back, or one that is not QoS data, ends it.
  if (h->txop_left > 0) {
    for (LONG i = KV3301_NUM_AC - 1; i >= 0; i--) {
      const ULONG q = h->ac_queue[i];
      if (!ready[i] || q != h->edca_queue) continue;
      if (IsQosData(head[i]) && !Gated(h->txq[q], head[i])) {
        // With 1500 left, a frame of 400 keeps the queue and leaves 1100. A frame that would use
        // up the rest ends the burst, and the queues compete again.
        const LONG left = (LONG)h->txop_left - (LONG)TxDuration(head[i]);
        if (left > 0) {
          h->txop_left = (SHORT)left;
          return;
        }
      }
      break;
    }
    h->txop_left = 0;
  }

  // The 802.11 short interframe space in microseconds: 10 in the 2.4 GHz band, 16 in the 5 GHz
  // band.
  const ULONG sifs = (h->cur_chan.channelFlags & KYR_CHAN_2GHZ) ? 10 : 16;
  LONG winner = -1;
  ULONG best = 0;
  for (LONG i = KV3301_NUM_AC - 1; i >= 0; i--) {
    if (!ready[i]) continue;
    // At 2.4 GHz with an AIFS of 2 and a backoff of 45 this is 45 + 10 + 18 = 73.
    const ULONG wait = h->ac_backoff[i] + sifs + kSlotUs * h->txq[h->ac_queue[i]].aifs;
    // The strict comparison, going down from the highest index, gives a tie to the higher one.
    if (winner < 0 || wait < best) {
      winner = i;
      best = wait;
    }
  }
  h->edca_queue = h->ac_queue[winner];

  for (LONG i = KV3301_NUM_AC - 1; i >= 0; i--) {
    const ULONG q = h->ac_queue[i];
    const kyr_hal_txq* r = InRange(q) ? &h->txq[q] : nullptr;
    if (ready[i] && i != winner) {
      // A loser with backoff left has waited through the winner's time, so that much is taken off.
      if (h->ac_backoff[i] > best) {
        h->ac_backoff[i] = (USHORT)(h->ac_backoff[i] - best);
      } else {
        // A loser whose backoff ran out as well is treated as a collision: its window grows from
        // 15 to 31 to 63 while below CWmax, and it draws anew.
        if (h->ac_cw[i] < r->cwmax) h->ac_cw[i] = (USHORT)(2 * h->ac_cw[i] + 1);
        h->ac_backoff[i] = Draw(h, h->ac_cw[i]);
      }
    } else {
      // The winner and the queues with nothing to send return to the smallest window.
      h->ac_backoff[i] = 0;
      h->ac_cw[i] = r != nullptr ? (USHORT)EffectiveCwMin(*r) : (USHORT)kDefaultCwMin;
      // The winner draws a backoff for its next frame, except the highest index, which competes
      // again with none.
      if (i == winner && i != KV3301_NUM_AC - 1) h->ac_backoff[i] = Draw(h, h->ac_cw[i]);
    }
  }
  const kyr_hal_txq& w = h->txq[h->edca_queue];
  // The limit is stored whole; the time of this first frame is not taken off. A limit of 0 leaves
  // no burst.
  if (IsQosData(head[winner]) && !Gated(w, head[winner])) h->txop_left = (SHORT)w.qwords[2];
}

// Hands the transport one frame. Returns 0 with length 0 when nothing can be sent.
UCHAR kv3301GetTxFrame(kyr_hal* ah, PUCHAR buffer, USHORT* length) {
  kv3301_hal* h = KV3301(ah);
  // A frame too large for one transfer is completed as failed and the next one taken.
  for (int tries = 0; tries < 64; tries++) {
    *length = 0;
    kv3301EdcaSchedule(ah);
    const ULONG q = h->edca_queue;
    if (!InRange(q) || h->txq[q].type != KYR_TXQ_DATA || !h->q_active[q]) return 0;
    kyr_desc* first = Pending(h, q);
    if (first == nullptr) return 0;
    // Set before the frame is built, so that one refused by BuildTransfer is reported and reaped
    // too.
    InterlockedOr(&h->txdone_mask, (LONG)(1u << q));
    if (BuildTransfer(h, q, first, buffer, length)) return 1;
  }
  *length = 0;
  return 0;
}

HAL_BOOL kv3301FlushTx(kyr_hal* ah) {
  // Counted before the pump runs, so that kv3301GetTxFlushFrame finds a flush to hand out.
  InterlockedIncrement(&KV3301(ah)->flush_count);
  kyrusb_tx_pump_once(ah->ah_sc);
  kv3301CmdFlush(ah);
  return TRUE;
}

UCHAR kv3301GetTxFlushFrame(kyr_hal* ah, PUCHAR buffer, USHORT* length) {
  kv3301_hal* h = KV3301(ah);
  for (;;) {
    LONG n = h->flush_count;
    if (n <= 0) {
      *length = 0;
      return 0;
    }
    // Takes one flush from the count atomically and retries if another thread changed it; two
    // callers cannot take the same one.
    if (InterlockedCompareExchange(&h->flush_count, n - 1, n) == n) break;
  }
  std::memset(buffer, 0, KV3301_TX_HDR_LEN);
  buffer[1] = 1;
  // The same length that BuildTransfer writes, with no frame bytes behind the header.
  buffer[3] = 28;
  PutBe32(buffer + 4, 28);
  PutBe32(buffer + 12, KV3301_TX_CMD_FLUSH);
  *length = KV3301_TX_HDR_LEN;
  return 1;
}
