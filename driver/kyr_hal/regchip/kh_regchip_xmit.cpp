// Register-chip transmit side: queues, descriptor set-up with the 11-byte device transmit header,
// KV3302's software contention scheduler, the contention registers, and the transfers the
// transport's pump takes (one frame per transfer).
#include <cstring>

#include "kyr_hal/kyr_desc.h"
#include "kyr_hal/regchip/kh_regchip.h"
#include "usb/kyrusb.h"

// The driver core's Michael MIC (its key cache).
ULONG kyr_michael_mic(const UCHAR* data, UCHAR priority, const UCHAR* da, const UCHAR* sa, const ULONG key[2],
                      ULONG len, ULONG out[2]);

namespace {

// Key index 255 means the frame has no key. The set-up then leaves the key index fields of both
// control words clear.
constexpr ULONG kKeyNone = 255;
constexpr ULONG kSlotUs = 9;
// Stands for a CW min the queue owner left open. It is stored as it is and resolved by CwMinOf at
// use, because the answer depends on the channel set at that moment.
constexpr ULONG kCwUnset = 0xFFFFFFFFu;

// Header flags word (ds_frameclass).
constexpr ULONG kHdrSpecialType = 0x1;  // HAL packet type 1, 3, 4 or 7
constexpr ULONG kHdrEncrypt = 0x2;

// Set-up flags.
constexpr ULONG kFlagNoAck = 0x2;
constexpr ULONG kFlagRts = 0x4;
constexpr ULONG kFlagCts = 0x8;

// Header byte 3.
constexpr UCHAR kH3Always = 0x01;
constexpr UCHAR kH3NoAck = 0x02;
constexpr UCHAR kH3Rts = 0x20;
constexpr UCHAR kH3Encrypt = 0x40;
constexpr UCHAR kH3Cts = 0x80;

constexpr UCHAR kKeyWep = 0, kKeyCcm = 2, kKeyTkip = 4, kKeyClear = 5;

inline ULONG NumQueues(kh_regchip* rc) { return rc->desc->numTxQueues; }
// Both bounds are needed: the first is the chip's own queue count, the second the driver's limit
// on queue indices. Check it before indexing txq, txdp or txActive with a queue number from
// outside.
inline bool InRange(kh_regchip* rc, ULONG q) { return q < NumQueues(rc) && q < KH_MAX_TXQ; }
inline UCHAR* Hdr(kyr_desc* ds) { return ds->ds_chip; }
// The length is stored low byte first: 1500 (0x05DC) is 0xDC in byte 1 and 0x05 in byte 2. It
// counts the trailer as well as the frame bytes.
inline USHORT HdrLen(const kyr_desc* ds) { return static_cast<USHORT>(ds->ds_chip[1] | ds->ds_chip[2] << 8); }
inline USHORT HdrPlcp(const kyr_desc* ds) { return static_cast<USHORT>(ds->ds_chip[6] | ds->ds_chip[7] << 8); }
inline bool Done(const kyr_desc* ds) { return (ds->ds_txstatus1 & KYR_TXS1_DONE) != 0; }
inline bool IsSpecialType(ULONG type) { return type == 1 || type == 3 || type == 4 || type == 7; }

// 0xFF for an index outside the key cache matches none of the key types, so a caller's switch
// falls to its default.
inline UCHAR KeyTypeOf(kh_regchip* rc, ULONG keyix) {
  return keyix < KH_KEYCACHE_SIZE ? rc->keyType[keyix] : static_cast<UCHAR>(0xFF);
}

// First descriptor of the queue's chain not yet copied into a transfer.
kyr_desc* Pending(kh_regchip* rc, ULONG q) {
  // TxDP rests on the last descriptor of the frame completed last, not behind it. Skipping done
  // descriptors therefore also finds frames linked to that descriptor later. Null means that
  // nothing is waiting.
  kyr_desc* ds = rc->txdp[q];
  while (ds != nullptr && Done(ds)) ds = ds->ds_next;
  return ds;
}

bool IsQosData(const kyr_desc* ds) {
  const auto* f = static_cast<const UCHAR*>(ds->ds_vdata);
  // The length test comes before f[0] is read. In the 802.11 frame control byte 0x08 marks a data
  // frame and 0x80 the QoS subtype, and both must be set.
  return f != nullptr && (KYR_MF(ds->ds_ctl1, KYR_TXC1_SEG_LEN_M, KYR_TXC1_SEG_LEN_S) > 0) && (f[0] & 0x88) == 0x88;
}

// The contention window a CW min of "unset" stands for: 31 on an 11b channel, else 15.
ULONG DerivedCw(kh_regchip* rc) {
  // Both bits of 0xA0 must be set for the 11b window; one alone gives 15.
  const ULONG limit = (rc->curChan.channelFlags & 0xA0) == 0xA0 ? 31 : 15;
  // Grows through the values a contention window can take, 1, 3, 7, 15 and, for the 11b limit, 31.
  ULONG cw = 1;
  while (cw < limit) cw = 2 * cw + 1;
  return cw;
}
ULONG CwMinOf(kh_regchip* rc, const kyr_hal_txq& r) { return r.cwmin == kCwUnset ? DerivedCw(rc) : r.cwmin; }

USHORT Draw(kh_regchip* rc, ULONG cw) {
  // A window of 0 would divide by zero in the modulo below.
  if (cw == 0) return 0;
  // A whole number of slots from 0 to cw - 1, in microseconds: a window of 15 gives 0 to 14 slots,
  // so 0 to 126.
  return static_cast<USHORT>(kSlotUs * (RtlRandomEx(&rc->randSeed) % cw));
}

// Header byte 0 from a rate code.
UCHAR RateByte(ULONG code) {
  // The low nibble is the rate index that RateAndPlcp takes out again. Codes 28 to 30 have the
  // same indices as 24 to 26, with 0x20 added. Other codes keep their low byte and get 0x10, so 11
  // becomes 0x1B.
  switch (code) {
    case 27: return 0;
    case 26: return 1;
    case 25: return 2;
    case 24: return 3;
    case 30: return 0x21;
    case 29: return 0x22;
    case 28: return 0x23;
    default: return static_cast<UCHAR>((code & 0xFF) | 0x10);
  }
}

// Header bytes 0 and 6-8 for a rate code and a length.
void RateAndPlcp(kyr_desc* ds, ULONG code, ULONG len) {
  UCHAR* h = Hdr(ds);
  h[0] = RateByte(code);
  // Drops the 0x10 and 0x20 marks, so 0x1B gives index 11 and 0x22 gives index 2.
  const UCHAR index = static_cast<UCHAR>(h[0] & 0x0F);
  USHORT plcp = 0;
  UCHAR service = 0;
  kyr_hal_plcp_length(index, static_cast<USHORT>(len), &plcp, &service);
  h[6] = static_cast<UCHAR>(plcp);
  h[7] = static_cast<UCHAR>(plcp >> 8);
  // The service byte has a meaning for the CCK rates only; the others send 0.
  h[8] = index <= KYR_PLCP_CCK_11 ? service : 0;
}

// Header byte 3's protection bits and the protection fields of the control words.
void Protection(kyr_desc* ds, ULONG flags, ULONG rtsrate, ULONG rtsdur) {
  // Bits are only ORed into byte 3 and control words 2 and 3, so the caller must have started
  // these afresh for this frame. If both protection flags are given, RTS wins and CTS is ignored.
  UCHAR* h = Hdr(ds);
  if (flags & kFlagNoAck) h[3] |= kH3NoAck;
  if (flags & kFlagRts) {
    h[3] |= kH3Rts;
    // The two enable bits exclude each other: setting one takes the other away.
    ds->ds_ctl0 = (ds->ds_ctl0 | KYR_TXC0_RTS_ENABLE) & ~KYR_TXC0_CTS_ENABLE;
  } else if (flags & kFlagCts) {
    h[3] |= kH3Cts;
    ds->ds_ctl0 = (ds->ds_ctl0 | KYR_TXC0_CTS_ENABLE) & ~KYR_TXC0_RTS_ENABLE;
  }
  if (flags & (kFlagRts | kFlagCts)) {
    ds->ds_ctl2 |= KYR_MS(rtsdur, KYR_TXC2_RTSCTS_DUR_M, KYR_TXC2_RTSCTS_DUR_S);
    ds->ds_ctl3 |= KYR_MS(rtsrate, KYR_TXC3_RTSCTS_RATE_M, KYR_TXC3_RTSCTS_RATE_S);
  }
}

UCHAR CurrentRate(kyr_hal* ah) { return kh_is_kv3302(ah) ? kv3302CurrentRate(ah) : kv3303CurrentRate(ah); }

// Frame bytes the chip adds behind the copied frame (FCS and crypto trailer).
ULONG Trailer(kh_regchip* rc, const kyr_desc* ds) {
  // The result is what BuildTransfer takes off the header length to get the bytes to copy. Special
  // packet types are settled by the encrypt flag alone, without looking at the key type.
  const ULONG cls = ds->ds_frameclass;
  if (cls & kHdrSpecialType) return (cls & kHdrEncrypt) ? 8 : 4;
  if (!(cls & kHdrEncrypt)) return 4;
  switch (KeyTypeOf(rc, KYR_MF(ds->ds_ctl1, KYR_TXC1_KEYIX_M, KYR_TXC1_KEYIX_S))) {
    case kKeyWep: return 8;
    case kKeyCcm: return 12;
    // 16 is 4 bytes of FCS, 4 of ICV and the 8-byte Michael MIC. SetupTxDescShort counted the MIC
    // into the header length, but it is not in the frame's segments: BuildTransfer computes it and
    // puts it behind the frame.
    case kKeyTkip: return 16;
    default: return 4;
  }
}

// Marks the frame of `first` done (and, when `sent` is false, failed) and advances TxDP to its
// last descriptor. The number of segment bytes of the frame.
ULONG Complete(kh_regchip* rc, ULONG q, kyr_desc* first, bool sent) {
  ULONG bytes = 0;
  for (kyr_desc* ds = first; ds != nullptr; ds = ds->ds_next) {
    bytes += KYR_MF(ds->ds_ctl1, KYR_TXC1_SEG_LEN_M, KYR_TXC1_SEG_LEN_S);
    // A failed frame has its whole status word replaced, while a sent one keeps the bits it had.
    ds->ds_txstatus0 = sent ? (ds->ds_txstatus0 | KYR_TXS0_FRM_XMIT_OK) : KYR_TXS0_FILTERED;
    ds->ds_txstatus1 |= KYR_TXS1_DONE;
    // TxDP stops on the frame's last descriptor rather than on its successor, which may not be
    // linked yet. Pending steps over it by its done bit.
    rc->txdp[q] = ds;
    if ((ds->ds_ctl1 & KYR_TXC1_MORE) == 0) break;
  }
  return bytes;
}

void PutMic(PUCHAR out, const ULONG mic[2]) {
  for (int i = 0; i < 4; i++) {
    // Both MIC words go out low byte first, the first word in bytes 0 to 3 and the second in 4 to
    // 7.
    out[i] = static_cast<UCHAR>(mic[0] >> (8 * i));
    out[4 + i] = static_cast<UCHAR>(mic[1] >> (8 * i));
  }
}

// Builds the transfer of the frame starting at `first` on queue q. False (the frame completed as
// failed) when the frame does not fit the transport's slot or has no bytes.
bool BuildTransfer(kyr_hal* ah, ULONG q, kyr_desc* first, PUCHAR buffer, USHORT* length) {
  // Works in two passes over the chain: the first only measures, so that a frame that does not fit
  // is refused before a byte is written, and the second copies. The header and the frame are then
  // patched in the transfer buffer, so the descriptor's own copy stays as the set-up left it.
  kh_regchip* rc = kh_rc(ah);
  const bool kv3302 = kh_is_kv3302(ah);
  const bool tkip_mic = rc->pairType == kKeyTkip && (first->ds_chip[3] & kH3Encrypt) != 0;
  // Room for the frame in the transport's slot behind the header, with the MIC and the two
  // bytes the QoS pad removal reads beyond e.
  const ULONG room = KH_SPLIT_BUF_LEN - KH_TX_HDR_LEN - KH_MIC_LEN - 2;
  const ULONG hdrlen = HdrLen(first);
  const ULONG t = Trailer(rc, first);
  // The bytes of the frame proper: a header length of 104 with a 4-byte trailer gives 100. A
  // length no longer than the trailer gives 0 instead of wrapping round, and is refused below.
  const ULONG e = hdrlen > t ? hdrlen - t : 0;

  // The chain's segments must fit the slot (with the header and the MIC), and so must e.
  ULONG bytes = 0;
  bool ok = e > 0 && e <= room;
  for (kyr_desc* ds = first; ds != nullptr; ds = ds->ds_next) {
    const ULONG seg = KYR_MF(ds->ds_ctl1, KYR_TXC1_SEG_LEN_M, KYR_TXC1_SEG_LEN_S);
    if (seg != 0 && ds->ds_vdata == nullptr) ok = false;
    bytes += seg;
    if ((ds->ds_ctl1 & KYR_TXC1_MORE) == 0) break;
  }
  if (bytes > room) ok = false;
  if (!ok) {
    // The frame must be completed here too. Otherwise Pending would hand GetTxFrame the same frame
    // on each try and the queue would never get past it.
    Complete(rc, q, first, false);
    kyr_hal_printf(ah, "%s: frame of %u bytes (e=%u) does not fit a transfer\n", rc->desc->name, bytes, e);
    *length = 0;
    return false;
  }

  std::memcpy(buffer, first->ds_chip, KH_TX_HDR_LEN);
  PUCHAR frame = buffer + KH_TX_HDR_LEN;
  ULONG at = 0;
  for (kyr_desc* ds = first; ds != nullptr; ds = ds->ds_next) {
    const ULONG seg = KYR_MF(ds->ds_ctl1, KYR_TXC1_SEG_LEN_M, KYR_TXC1_SEG_LEN_S);
    if (seg != 0) std::memcpy(frame + at, ds->ds_vdata, seg);
    at += seg;
    if ((ds->ds_ctl1 & KYR_TXC1_MORE) == 0) break;
  }
  // Bytes the chain does not supply are sent as zeros, never as the slot's previous contents.
  if (at < e + 2) std::memset(frame + at, 0, e + 2 - at);
  // Frames count as sent once they are copied, not when the chip has sent them. The segments are
  // not read after this point; what follows works on the copy.
  Complete(rc, q, first, true);

  const bool qos = (frame[0] & 0x88) == 0x88;
  const kyr_hal_txq& r = rc->txq[q];
  // The top two bits of header byte 4 carry the queue number: 0x15 on queue 2 becomes 0x95.
  if (kv3302 && q < 4 && r.wmeParams) buffer[4] = static_cast<UCHAR>((buffer[4] & 0x3F) | (q << 6));
  // Bytes 2 and 3 are the 802.11 duration field. It is cleared first, and only the burst category
  // below gets a value, its queue's TXOP limit.
  if (e >= 4) {
    frame[2] = 0;
    frame[3] = 0;
  }
  if (kv3302 && qos && e >= 4 &&
      ((q == rc->acToQueue[3] && rc->burst3) || (q == rc->acToQueue[2] && rc->burst2))) {
    frame[2] = static_cast<UCHAR>(r.qwords[2]);
    frame[3] = static_cast<UCHAR>(r.qwords[2] >> 8);
  }
  // The QoS header is 26 bytes, padded to 28 in the driver's buffer. When the chain supplied more
  // than e bytes, the payload moves down by two over the pad, so byte 28 lands on 26. The last
  // step reads frame[e + 1], which is why the room and the zero fill reach two bytes beyond e.
  if (kv3302 && qos && at > e)
    for (ULONG i = 26; i < e; i++) frame[i] = frame[i + 2];

  ULONG len = KH_TX_HDR_LEN + e;
  if (tkip_mic) {
    // The MIC covers the payload only. It starts behind the MAC header, 26 bytes with QoS or 24
    // without, and the 8 bytes of TKIP IV and extended IV.
    const ULONG off = kv3302 && qos ? 34 : 32;
    // The priority is the low three bits of the QoS control field at byte 24; frames handled as
    // non-QoS use 0.
    const UCHAR prio = kv3302 && qos && e > 24 ? static_cast<UCHAR>(frame[24] & 7) : 0;
    ULONG key[2];
    std::memcpy(key, first->ds_mickey, sizeof key);
    ULONG mic[2] = {0, 0};
    // The addresses passed in end at byte 22 (source at 10, destination at 16). A shorter frame
    // skips the computation and gets a MIC of zeros. A frame that ends before the payload offset
    // is hashed with length 0.
    if (e >= 22) kyr_michael_mic(frame + (off < e ? off : e), prio, frame + 16, frame + 10, key, e > off ? e - off : 0, mic);
    PutMic(buffer + len, mic);
    len += KH_MIC_LEN;
  }
  if (!kv3302) {
    // On KV3303, bytes 4 and 5 hold the transfer length plus 14, low byte first, in place of the
    // key-type value from the set-up. It comes after the MIC so that its bytes are counted: 111
    // bytes give 125.
    buffer[4] = static_cast<UCHAR>(len + 14);
    buffer[5] = static_cast<UCHAR>((len + 14) >> 8);
  }
  // Only a transfer that was really built is counted; the refusal above returns before this.
  rc->rs_frames++;
  rc->txActivity++;
  InterlockedIncrement(&rc->txOnChip);
  *length = static_cast<USHORT>(len);
  return true;
}

// Readiness of access category c (KV3302 scheduler): the head frame, or nullptr.
kyr_desc* ReadyHead(kh_regchip* rc, ULONG c) {
  // The category map can name a queue that does not exist, so the index is checked before use. A
  // queue counts only if it is a started data queue with a chain.
  const ULONG q = rc->acToQueue[c];
  if (!InRange(rc, q)) return nullptr;
  const kyr_hal_txq& r = rc->txq[q];
  if (r.type != KYR_TXQ_DATA || rc->txdp[q] == nullptr || !rc->txActive[q]) return nullptr;
  return Pending(rc, q);
}

// A QoS data frame its queue's admission control or TXOP limit holds back. Such a frame is still
// sent, on its own: it never starts or continues a TXOP burst.
bool Held(const kyr_hal_txq& r, const kyr_desc* ds) {
  if (!IsQosData(ds)) return false;
  // A TXOP limit of 0 means no limit, so the length comparison is skipped for it.
  return r.acm != 0 || (r.qwords[2] != 0 && HdrPlcp(ds) > r.qwords[2]);
}

// One bit per queue, set atomically because GetTxIntrQueue takes bits out of the same word.
void TxFrameDone(kyr_hal* ah, ULONG q) { InterlockedOr(reinterpret_cast<volatile LONG*>(&kh_rc(ah)->txDoneMask), static_cast<LONG>(1u << q)); }

UCHAR GetTxFrame(kyr_hal* ah, PUCHAR buffer, USHORT* length) {
  kh_regchip* rc = kh_rc(ah);
  const bool kv3302 = kh_is_kv3302(ah);
  // A frame that does not fit a transfer is completed as failed and the next one taken.
  for (int tries = 0; tries < 64; tries++) {
    *length = 0;
    ULONG q = 255;
    kyr_desc* first = nullptr;
    if (kv3302) {
      // This call does more than pick a queue: it moves the backoffs, windows and burst time on. A
      // retry after a refused frame is therefore a new round of contention.
      kv3302SelectTxQueue(ah);
      q = rc->chosenQueue;
      // The scheduler leaves 255 when nothing is ready; that ends here.
      if (!InRange(rc, q) || rc->txq[q].type != KYR_TXQ_DATA || rc->txdp[q] == nullptr || !rc->txActive[q]) return 0;
      first = Pending(rc, q);
    } else {
      // KV3303 has no software contention: the lowest-numbered queue with a waiting frame goes
      // first.
      for (ULONG i = 0; i < NumQueues(rc) && first == nullptr; i++) {
        if (rc->txq[i].type != KYR_TXQ_DATA || !rc->txActive[i] || rc->txdp[i] == nullptr) continue;
        first = Pending(rc, i);
        q = i;
      }
    }
    if (first == nullptr) return 0;
    const bool built = BuildTransfer(ah, q, first, buffer, length);
    // Raised for a refused frame as well, because its descriptors are also done and have to be
    // collected.
    TxFrameDone(ah, q);
    if (built) return 1;
  }
  *length = 0;
  return 0;
}

LONG SetupTxQueue(kyr_hal* ah, ULONG type, const kyr_hal_txq_info* info) {
  kh_regchip* rc = kh_rc(ah);
  const ULONG n = NumQueues(rc);
  LONG q = -1;
  switch (type) {
    case KYR_TXQ_DATA:
      for (ULONG i = 0; i < n; i++)
        if (rc->txq[i].type == KYR_TXQ_INACTIVE) {
          // Data queues take the lowest free index, while the other types below have fixed places
          // at the top: with 10 queues, beacon is 9, CAB 8 and UAPSD 7.
          q = static_cast<LONG>(i);
          break;
        }
      break;
    case KYR_TXQ_BEACON: q = static_cast<LONG>(n - 1); break;
    case KYR_TXQ_CAB: q = static_cast<LONG>(n - 2); break;
    case KYR_TXQ_UAPSD: q = static_cast<LONG>(n - 3); break;
    default: return -1;
  }
  // Catches a full set of data queues, a chip with too few queues for the fixed place, and a place
  // already in use.
  if (q < 0 || rc->txq[q].type != KYR_TXQ_INACTIVE) return -1;
  kyr_hal_txq& r = rc->txq[q];
  std::memset(&r, 0, sizeof r);
  r.type = type;
  if (info != nullptr) {
    r.setup = info->setup;
    kyr_hal_set_txq_props(ah, &r, info);
  } else {
    // Defaults for a caller that gives no properties. CW min stays open and follows the channel.
    r.qflags = 11;
    r.aifs = 2;
    r.cwmin = kCwUnset;
    r.cwmax = 1023;
    r.shretry = 10;
    r.lgretry = 10;
  }
  // The KV3302 scheduler finds queues through this map only. A later queue of the same subtype
  // replaces the earlier one, and a queue set up without properties has subtype 0.
  if (kh_is_kv3302(ah) && type == KYR_TXQ_DATA && r.subtype < 4) rc->acToQueue[r.subtype] = static_cast<ULONG>(q);
  return q;
}

HAL_BOOL SetTxDP(kyr_hal* ah, ULONG q, kyr_desc* ds) {
  kh_regchip* rc = kh_rc(ah);
  if (!InRange(rc, q)) return FALSE;
  rc->txdp[q] = ds;
  return TRUE;
}

ULONG NumTxPending(kyr_hal* ah, ULONG q) {
  kh_regchip* rc = kh_rc(ah);
  if (!InRange(rc, q) || (rc->txq[q].type != KYR_TXQ_DATA && rc->txq[q].type != KYR_TXQ_CAB)) return 0;
  // Counts frames, not descriptors: only the last descriptor of a frame has MORE clear, so a frame
  // of three segments counts once.
  ULONG count = 0;
  for (kyr_desc* ds = rc->txdp[q]; ds != nullptr; ds = ds->ds_next)
    if ((ds->ds_ctl1 & KYR_TXC1_MORE) == 0 && !Done(ds)) count++;
  return count;
}

HAL_BOOL StartTxDma(kyr_hal* ah, ULONG q) {
  kh_regchip* rc = kh_rc(ah);
  if (!InRange(rc, q)) return FALSE;
  // Must come before the pump: GetTxFrame passes over queues that are not active, so the pump
  // would find nothing.
  rc->txActive[q] = 1;
  switch (rc->txq[q].type) {
    case KYR_TXQ_DATA:
    case KYR_TXQ_CAB:
      kyrusb_tx_pump(ah->ah_sc);
      break;
    case KYR_TXQ_BEACON:
      kh_is_kv3302(ah) ? kv3302StartBeacon(ah, q) : kv3303StartBeacon(ah, q);
      break;
    default:
      break;
  }
  return TRUE;
}

HAL_BOOL StopTxDma(kyr_hal* ah, ULONG q) {
  kh_regchip* rc = kh_rc(ah);
  if (!InRange(rc, q)) return TRUE;
  // The chain and TxDP stay in place, so a later start goes on with the first frame not yet done.
  rc->txActive[q] = 0;
  if (rc->txq[q].type == KYR_TXQ_BEACON) {
    rc->beaconMode = 0;
    // KV3302 only marks the beacon for rewriting, while KV3303 writes its beacon control register
    // at once.
    if (kh_is_kv3302(ah))
      rc->beaconFlags |= KH_BCN_REWRITE;
    else
      kh_reg_write(ah, KH_REG_BEACON_CTRL, rc->beaconInterval);
  }
  return TRUE;
}

void GetTxIntrQueue(kyr_hal* ah, ULONG* mask) {
  kh_regchip* rc = kh_rc(ah);
  // Takes only the bits asked for and leaves the rest for a later call. Asking for 0x3 while 0x6
  // is set returns 0x2 and leaves 0x4. Reading and clearing are one atomic step, so a bit raised
  // meanwhile is not lost.
  const ULONG want = *mask;
  const ULONG had = static_cast<ULONG>(
      InterlockedAnd(reinterpret_cast<volatile LONG*>(&rc->txDoneMask), static_cast<LONG>(~want)));
  *mask = want & had;
}

HAL_BOOL SetupTxDescShort(kyr_hal* ah, kyr_desc* ds, ULONG pktlen, ULONG type, ULONG txpower, ULONG keyix,
                          ULONG flags, PVOID mic_key) {
  kh_regchip* rc = kh_rc(ah);
  const bool key = keyix != kKeyNone;
  const UCHAR ktype = key ? KeyTypeOf(rc, keyix) : kKeyClear;
  // A key index can be given without encryption: the control words still name the key, but the
  // header and the frame class treat the frame as clear. An index beyond the cache ends up the
  // same way.
  const bool encrypt = key && keyix < KH_KEYCACHE_SIZE && ktype != kKeyClear;
  // TKIP adds room for the MIC: a pktlen of 130 becomes 138, from which Trailer later takes 16.
  const ULONG hdrlen = pktlen + (encrypt && ktype == kKeyTkip ? KH_MIC_LEN : 0);
  UCHAR* h = Hdr(ds);
  // The descriptor is reused, and both Protection and the scheduler change bits of the header in
  // place, so marks of the previous frame must go.
  std::memset(h, 0, KYR_DESC_CHIP_AREA);
  h[1] = static_cast<UCHAR>(hdrlen);
  h[2] = static_cast<UCHAR>(hdrlen >> 8);
  h[3] = static_cast<UCHAR>(kH3Always | (encrypt ? kH3Encrypt : 0));
  h[4] = !encrypt ? 0x15 : (ktype == kKeyWep || ktype == kKeyTkip) ? 0x11 : ktype == kKeyCcm ? 0x0D : 0x15;
  ds->ds_ctl0 = KYR_MS(hdrlen, KYR_TXC0_FRAME_LEN_M, KYR_TXC0_FRAME_LEN_S) |
                KYR_MS(txpower > 63 ? 63 : txpower, KYR_TXC0_TXPOWER_M, KYR_TXC0_TXPOWER_S) |
                ((flags & 0x20) ? KYR_TXC0_SETUP_FLAG_20 : 0) | ((flags & 0x01) ? KYR_TXC0_SETUP_FLAG_01 : 0) |
                ((flags & 0x10) ? KYR_TXC0_INTREQ : 0) | (key ? KYR_TXC0_KEYIX_VALID : 0);
  // Word 1 starts afresh: FillTxDesc ORs this use's segment length into it, so a length left from
  // the descriptor's previous frame would make the copy read past the frame's buffer.
  ds->ds_ctl1 = (key ? KYR_MS(keyix, KYR_TXC1_KEYIX_M, KYR_TXC1_KEYIX_S) : 0) |
                KYR_MS(type, KYR_TXC1_FRAME_TYPE_M, KYR_TXC1_FRAME_TYPE_S) | ((flags & kFlagNoAck) ? KYR_TXC1_NOACK : 0);
  // Kept outside the control words for the steps that follow: the rate set-up reads the
  // special-type bit and Trailer reads both.
  ds->ds_frameclass = (IsSpecialType(type) ? kHdrSpecialType : 0) | (encrypt ? kHdrEncrypt : 0);
  if (mic_key != nullptr) std::memcpy(ds->ds_mickey, mic_key, sizeof ds->ds_mickey);
  return TRUE;
}

HAL_BOOL SetupTxRateSeries(kyr_hal* ah, kyr_desc* ds, kyr_desc* last, ULONG durflag, ULONG rtsrate, ULONG rtsdur,
                           const kyr_hal_rate_series* series, ULONG nseries, ULONG flags) {
  const bool given = (flags & kFlagNoAck) || (ds->ds_frameclass & kHdrSpecialType);
  // Without a series even a frame entitled to its own rate gets the current one.
  const ULONG code = given && series != nullptr ? series[0].Rate : CurrentRate(ah);
  RateAndPlcp(ds, code, KYR_MF(ds->ds_ctl0, KYR_TXC0_FRAME_LEN_M, KYR_TXC0_FRAME_LEN_S));
  kyr_hal_set_rate_series(ds, durflag, series, nseries);
  // Protection ORs its fields into control words 2 and 3, so the series goes in before it.
  Protection(ds, flags, rtsrate, rtsdur);
  kyr_hal_copy_rate_series(ds, last);
  return TRUE;
}

HAL_BOOL SetupTxDesc(kyr_hal* ah, kyr_desc* ds, ULONG pktlen, ULONG type, ULONG txpower, ULONG rate0, ULONG tries0,
                     ULONG keyix, ULONG antmode, ULONG flags, ULONG rtsrate, ULONG rtsdur) {
  // Has to be first: it assigns control word 0 and clears the header, which the steps below add
  // to.
  SetupTxDescShort(ah, ds, pktlen, type, txpower, keyix, flags, nullptr);
  ds->ds_ctl0 |= KYR_MS(antmode, KYR_TXC0_ANT_MODE_M, KYR_TXC0_ANT_MODE_S);
  // The rate rule of the rate-series set-up: the given rate only without ACK or for a special
  // packet type, else the rate step's current rate.
  const bool given = (flags & kFlagNoAck) || (ds->ds_frameclass & kHdrSpecialType);
  RateAndPlcp(ds, given ? rate0 : CurrentRate(ah), HdrLen(ds));
  // Words 2 and 3 are assigned, not ORed, which clears the previous frame's protection fields
  // before Protection adds new ones.
  ds->ds_ctl2 = KYR_MS(tries0, KYR_TXC2_TRIES0_M, KYR_TXC2_TRIES0_S);
  ds->ds_ctl3 = KYR_MS(rate0, KYR_TXC3_RATE0_M, KYR_TXC3_RATE0_S);
  Protection(ds, flags, rtsrate, rtsdur);
  return TRUE;
}

void StartBeacon(kyr_hal* ah, ULONG q) {
  kh_regchip* rc = kh_rc(ah);
  kyr_desc* ds = rc->txdp[q];
  // Without a beacon nothing is copied and the queue's done bit is not raised.
  if (ds == nullptr || ds->ds_vdata == nullptr) return;
  // The header length counts the FCS the chip adds: the FIFO takes the frame without it, and
  // never more than the beacon's own buffer.
  const ULONG hdrlen = HdrLen(ds);
  // A header length of 104 gives 100 bytes for the FIFO, and one below 4 gives 0 rather than
  // wrapping round.
  ULONG len = hdrlen >= 4 ? hdrlen - 4 : 0;
  const ULONG seg = KYR_MF(ds->ds_ctl1, KYR_TXC1_SEG_LEN_M, KYR_TXC1_SEG_LEN_S);
  if (len > seg) len = seg;
  kh_is_kv3302(ah) ? kv3302CopyBeacon(ah, static_cast<const UCHAR*>(ds->ds_vdata), static_cast<USHORT>(len))
                   : kv3303CopyBeacon(ah, static_cast<const UCHAR*>(ds->ds_vdata), static_cast<USHORT>(len));
  TxFrameDone(ah, q);
}

}  // namespace

// ---- queues -------------------------------------------------------------------------------------

LONG kv3302SetupTxQueue(kyr_hal* ah, ULONG type, const kyr_hal_txq_info* info) { return SetupTxQueue(ah, type, info); }
LONG kv3303SetupTxQueue(kyr_hal* ah, ULONG type, const kyr_hal_txq_info* info) { return SetupTxQueue(ah, type, info); }

HAL_BOOL kv3302SetTxQueueProps(kyr_hal* ah, ULONG q, const kyr_hal_txq_info* info) {
  kh_regchip* rc = kh_rc(ah);
  return InRange(rc, q) ? kyr_hal_set_txq_props(ah, &rc->txq[q], info) : FALSE;
}
HAL_BOOL kv3303SetTxQueueProps(kyr_hal* ah, ULONG q, const kyr_hal_txq_info* info) {
  return kv3302SetTxQueueProps(ah, q, info);
}
HAL_BOOL kv3302GetTxQueueProps(kyr_hal* ah, ULONG q, kyr_hal_txq_info* info) {
  kh_regchip* rc = kh_rc(ah);
  return InRange(rc, q) ? kyr_hal_get_txq_props(ah, info, &rc->txq[q]) : FALSE;
}
HAL_BOOL kv3303GetTxQueueProps(kyr_hal* ah, ULONG q, kyr_hal_txq_info* info) {
  return kv3302GetTxQueueProps(ah, q, info);
}

HAL_BOOL kv3302ResetTxQueue(kyr_hal* ah, ULONG q) {
  kh_regchip* rc = kh_rc(ah);
  // Set before the index is checked, so even a call with a bad queue number asks for the
  // contention registers to be written again. kv3302ProgramEdca clears it.
  rc->edcaPending = 1;
  if (!InRange(rc, q)) return FALSE;
  const kyr_hal_txq& r = rc->txq[q];
  if (r.type == KYR_TXQ_INACTIVE) return TRUE;
  const ULONG cw = CwMinOf(rc, r);
  if (r.subtype < 4) {
    // The category starts afresh, with no backoff and the smallest window. An open CW min is
    // resolved for the present channel here.
    rc->backoff[r.subtype] = 0;
    rc->cw[r.subtype] = static_cast<std::uint16_t>(cw);
    rc->acToQueue[r.subtype] = q;
  }
  return TRUE;
}

kyr_desc* kv3302GetTxDP(kyr_hal* ah, ULONG q) {
  kyr_hal_printf(ah, "kv3302GetTxDP() q=0x%x\n", q);
  return InRange(kh_rc(ah), q) ? kh_rc(ah)->txdp[q] : nullptr;
}
kyr_desc* kv3303GetTxDP(kyr_hal* ah, ULONG q) {
  kyr_hal_printf(ah, "kv3303GetTxDP() q=0x%x\n", q);
  return InRange(kh_rc(ah), q) ? kh_rc(ah)->txdp[q] : nullptr;
}
HAL_BOOL kv3302SetTxDP(kyr_hal* ah, ULONG q, kyr_desc* ds) {
  kyr_hal_printf(ah, "kv3302SetTxDP() txdp=0x%x q=0x%x\n", static_cast<ULONG>(reinterpret_cast<uintptr_t>(ds)), q);
  return SetTxDP(ah, q, ds);
}
HAL_BOOL kv3303SetTxDP(kyr_hal* ah, ULONG q, kyr_desc* ds) {
  kyr_hal_printf(ah, "kv3303SetTxDP() txdp=0x%x q=0x%x\n", static_cast<ULONG>(reinterpret_cast<uintptr_t>(ds)), q);
  return SetTxDP(ah, q, ds);
}
ULONG kv3302NumTxPending(kyr_hal* ah, ULONG q) { return NumTxPending(ah, q); }
ULONG kv3303NumTxPending(kyr_hal* ah, ULONG q) { return NumTxPending(ah, q); }
HAL_BOOL kv3302StartTxDma(kyr_hal* ah, ULONG q) {
  kyr_hal_printf(ah, "kv3302StartTxDma() q=0x%x\n", q);
  return StartTxDma(ah, q);
}
HAL_BOOL kv3303StartTxDma(kyr_hal* ah, ULONG q) {
  kyr_hal_printf(ah, "kv3303StartTxDma() q=0x%x\n", q);
  return StartTxDma(ah, q);
}
HAL_BOOL kv3302StopTxDma(kyr_hal* ah, ULONG q) { return StopTxDma(ah, q); }
HAL_BOOL kv3303StopTxDma(kyr_hal* ah, ULONG q) { return StopTxDma(ah, q); }
void kv3302GetTxIntrQueue(kyr_hal* ah, ULONG* mask) { GetTxIntrQueue(ah, mask); }
void kv3303GetTxIntrQueue(kyr_hal* ah, ULONG* mask) { GetTxIntrQueue(ah, mask); }
void kv3302StartBeacon(kyr_hal* ah, ULONG q) { StartBeacon(ah, q); }
void kv3303StartBeacon(kyr_hal* ah, ULONG q) { StartBeacon(ah, q); }

// ---- descriptor set-up --------------------------------------------------------------------------

HAL_BOOL kv3302SetupTxDescShort(kyr_hal* ah, kyr_desc* ds, ULONG pktlen, ULONG type, ULONG txpower, ULONG keyix, ULONG,
                                ULONG flags, PVOID mic_key) {
  return SetupTxDescShort(ah, ds, pktlen, type, txpower, keyix, flags, mic_key);
}
HAL_BOOL kv3303SetupTxDescShort(kyr_hal* ah, kyr_desc* ds, ULONG pktlen, ULONG type, ULONG txpower, ULONG keyix, ULONG,
                                ULONG flags, PVOID mic_key) {
  return SetupTxDescShort(ah, ds, pktlen, type, txpower, keyix, flags, mic_key);
}
HAL_BOOL kv3302SetupTxRateSeries(kyr_hal* ah, kyr_desc* ds, kyr_desc* last, ULONG durflag, ULONG rtsrate,
                                 ULONG rtsdur, const kyr_hal_rate_series* series, ULONG nseries, ULONG flags) {
  return SetupTxRateSeries(ah, ds, last, durflag, rtsrate, rtsdur, series, nseries, flags);
}
HAL_BOOL kv3303SetupTxRateSeries(kyr_hal* ah, kyr_desc* ds, kyr_desc* last, ULONG durflag, ULONG rtsrate,
                                 ULONG rtsdur, const kyr_hal_rate_series* series, ULONG nseries, ULONG flags) {
  return SetupTxRateSeries(ah, ds, last, durflag, rtsrate, rtsdur, series, nseries, flags);
}
HAL_BOOL kv3302SetupTxDesc(kyr_hal* ah, kyr_desc* ds, ULONG pktlen, ULONG, ULONG type, ULONG txpower, ULONG rate0,
                           ULONG tries0, ULONG keyix, ULONG antmode, ULONG flags, ULONG rtsrate, ULONG rtsdur) {
  return SetupTxDesc(ah, ds, pktlen, type, txpower, rate0, tries0, keyix, antmode, flags, rtsrate, rtsdur);
}
HAL_BOOL kv3303SetupTxDesc(kyr_hal* ah, kyr_desc* ds, ULONG pktlen, ULONG, ULONG type, ULONG txpower, ULONG rate0,
                           ULONG tries0, ULONG keyix, ULONG antmode, ULONG flags, ULONG rtsrate, ULONG rtsdur) {
  return SetupTxDesc(ah, ds, pktlen, type, txpower, rate0, tries0, keyix, antmode, flags, rtsrate, rtsdur);
}

// ---- the KV3302 scheduler and contention registers ----------------------------------------------

void kv3302SelectTxQueue(kyr_hal* ah) {
  // Plays the contention between the four access categories in software. A running TXOP burst is
  // served first; otherwise the ready category with the shortest wait wins, and the backoff and
  // window of all four are updated. The result is left in chosenQueue, with 255 for none.
  kh_regchip* rc = kh_rc(ah);
  kyr_desc* head[4] = {};
  bool ready[4] = {};
  bool any = false;
  for (ULONG c = 0; c < 4; c++) {
    head[c] = ReadyHead(rc, c);
    ready[c] = head[c] != nullptr;
    any = any || ready[c];
  }
  if (!any) {
    rc->chosenQueue = 255;
    return;
  }

  // A TXOP burst goes on with the next frame of the chosen queue while its time lasts.
  if (rc->txopRemaining > 0) {
    for (LONG c = 3; c >= 0; c--) {
      const ULONG q = rc->acToQueue[c];
      // Only the category that owns the burst may go on with it; others wait until it ends.
      if (!ready[c] || q != rc->chosenQueue) continue;
      if (!Held(rc->txq[q], head[c])) {
        // Signed, because the frame may need more than is left: 1500 with a frame of 400 leaves
        // 1100, but 300 leaves -100. Zero or less ends the burst and sends the frame through
        // normal contention.
        const LONG left = static_cast<LONG>(rc->txopRemaining) - static_cast<LONG>(HdrPlcp(head[c]));
        if (left > 0) {
          rc->txopRemaining = static_cast<std::int16_t>(left);
          if (!((c == 3 && rc->burst3) || (c == 2 && rc->burst2))) {
            head[c]->ds_chip[0] |= 0x80;
            head[c]->ds_chip[3] &= static_cast<UCHAR>(~(kH3Always | kH3Cts));
          }
          return;
        }
      }
      break;
    }
    // Reached when the burst's owner has nothing ready, its frame is held back or the time is used
    // up.
    rc->txopRemaining = 0;
  }

  const ULONG sifs = (rc->curChan.channelFlags & KYR_CHAN_2GHZ) ? 10 : 16;
  LONG winner = -1;
  ULONG best = 0;
  // Goes from category 3 down and replaces the winner only on a strictly smaller value, so a tie
  // goes to the higher category. On 2.4 GHz, no backoff and an AIFS of 2 give 10 + 18 = 28.
  for (LONG c = 3; c >= 0; c--) {
    if (!ready[c]) continue;
    const ULONG value = rc->backoff[c] + sifs + kSlotUs * rc->txq[rc->acToQueue[c]].aifs;
    if (winner < 0 || value < best) {
      winner = c;
      best = value;
    }
  }
  rc->chosenQueue = rc->acToQueue[winner];

  for (LONG c = 3; c >= 0; c--) {
    const ULONG q = rc->acToQueue[c];
    const kyr_hal_txq* r = InRange(rc, q) ? &rc->txq[q] : nullptr;
    if (ready[c] && c != winner) {
      // A loser with a longer backoff has waited through the winner's time: 126 less 28 leaves 98.
      // One whose backoff would have run out by then is treated as a collision: its window grows,
      // 15 to 31, and it draws again.
      if (rc->backoff[c] > best) {
        rc->backoff[c] = static_cast<std::uint16_t>(rc->backoff[c] - best);
      } else {
        // r cannot be null here, since ReadyHead returns a head only for a queue in range.
        if (rc->cw[c] < r->cwmax) rc->cw[c] = static_cast<std::uint16_t>(2 * rc->cw[c] + 1);
        rc->backoff[c] = Draw(rc, rc->cw[c]);
      }
    } else {
      // The winner and the categories with nothing to send go back to the smallest window. The
      // winner also draws a backoff for its next frame, except category 3, which may contend again
      // at once.
      rc->backoff[c] = 0;
      rc->cw[c] = static_cast<std::uint16_t>(r != nullptr ? CwMinOf(rc, *r) : DerivedCw(rc));
      if (c == winner && c != 3) rc->backoff[c] = Draw(rc, rc->cw[c]);
    }
  }
  const kyr_hal_txq& w = rc->txq[rc->chosenQueue];
  // Opens a burst for the next calls. A limit of 0 opens none, and neither does a held frame.
  if (IsQosData(head[winner]) && !Held(w, head[winner])) rc->txopRemaining = static_cast<std::int16_t>(w.qwords[2]);
}

void kv3302ProgramEdca(kyr_hal* ah) {
  kh_regchip* rc = kh_rc(ah);
  rc->edcaPending = 0;
  // Both burst marks are decided anew below. BuildTransfer and the scheduler read them, so they
  // must match the registers written here.
  rc->burst3 = 0;
  rc->burst2 = 0;
  kh_seq_begin(ah);
  const kyr_hal_txq* t = rc->txq;
  // All four queues need WME parameters; if one lacks them, the fixed set in the other branch is
  // used for all.
  if (t[0].wmeParams && t[1].wmeParams && t[2].wmeParams && t[3].wmeParams) {
    ULONG aifs[4];
    for (LONG i = 3; i >= 0; i--) {
      const ULONG s = t[i].band ? 16 : 10;
      // SIFS plus AIFS slots: an AIFS of 2 gives 28 with band 0 and 34 otherwise.
      aifs[i] = (s + kSlotUs * t[i].aifs) & 0xFFFF;
      // CW max is in the upper half and CW min in the lower: 1023 and 15 give 0x03FF000F.
      kh_reg_queue(ah, 0xB00 + 4 * static_cast<ULONG>(i), (t[i].cwmax << 16) + t[i].cwmin);
      // One register holds the values of two queues. The loop runs downwards so that both halves
      // are known when the lower queue of the pair is reached.
      if (i == 2) kh_reg_queue(ah, 0xB14, aifs[2] | aifs[3] << 16);
      if (i == 0) kh_reg_queue(ah, 0xB10, aifs[0] | aifs[1] << 16);
    }
    kh_reg_queue(ah, 0xB20, 0x1430824);
    kh_reg_queue(ah, 0xB28, 0x3030303);
    kh_reg_queue(ah, 0x6F0, 0x2400);
    // The value by band comes first; some cases below queue a second write to the same register,
    // which must stay behind this one to take effect.
    kh_reg_queue(ah, 0x698, t[0].band == 0 ? 0xA47C000 : 0x1047C000);
    switch (t[0].hw11) {
      case 1:
      case 5:
      case 0x101:
        kh_reg_queue(ah, 0x698, 0x1547C000);
        break;
      case 2:
      case 4:
        kh_reg_queue(ah, 0x698, 0x1A47C000);
        rc->burst2 = 1;
        break;
      default: {
        // With the same window on all four queues the burst goes to category 2, otherwise to
        // category 3.
        bool equal = true;
        for (int i = 1; i < 4; i++) equal = equal && t[i].cwmin == t[0].cwmin && t[i].cwmax == t[0].cwmax;
        if (equal)
          rc->burst2 = 1;
        else
          rc->burst3 = 1;
        break;
      }
    }
  } else {
    // In the same layout as above, a CW max of 127 and a CW min of 63 for each queue.
    for (ULONG i = 0; i < 4; i++) kh_reg_queue(ah, 0xB00 + 4 * i, 0x7F003F);
    kh_reg_queue(ah, 0xB10, 0xA000A);
    kh_reg_queue(ah, 0xB14, 0xA000A);
    kh_reg_queue(ah, 0xB20, 0x1400824);
    kh_reg_queue(ah, 0xB28, 0x2020202);
    kh_reg_queue(ah, 0x6F0, 0x400);
  }
  kh_reg_flush(ah);
  kh_seq_end(ah);
}

// ---- the transport's transmit hook --------------------------------------------------------------

UCHAR kv3302GetTxFrame(kyr_hal* ah, PUCHAR buffer, USHORT* length) {
  // Nothing while the front end is off for a key write: the power timer pumps again.
  if (kh_rc(ah)->keyWriteRfOff) {
    *length = 0;
    return 0;
  }
  // The reference is held for the whole build and given back whether or not a frame was found.
  kh_ref_take(ah, FALSE);
  const UCHAR got = GetTxFrame(ah, buffer, length);
  kh_ref_drop(ah);
  return got;
}
UCHAR kv3303GetTxFrame(kyr_hal* ah, PUCHAR buffer, USHORT* length) { return GetTxFrame(ah, buffer, length); }
