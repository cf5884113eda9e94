// Frame output: the data transmit entry, classification, encapsulation (fast-frame join,
// protection, QoS field, sequence numbers), transmit completion and statistics, and the header
// and hand-off shared by management frames.
#include "net80211/ieee80211_output.h"

#include <cstring>

#include "kyr/kyr_ieee80211.h"
#include "kyr/winvista/kyr_hw.h"
#include "net80211/ieee80211_hw.h"
#include "net80211/ieee80211_oids.h"
#include "net80211/ieee80211_input.h"
#include "net80211/ieee80211_proto.h"
#include "net80211/ieee80211_scan.h"
#include "net80211/ieee80211_var.h"
#include "winvista/mp_main.h"
#include "winvista/mp_wbuf.h"

namespace {

constexpr UCHAR kFc0TypeMask = 0x0C;
constexpr UCHAR kFc0TypeData = 0x08;
constexpr UCHAR kFc0SubtypeMask = 0xF0;
constexpr UCHAR kFc0SubtypeNull = 0x40;
constexpr UCHAR kFc0Qos = 0x80;
constexpr UCHAR kFc1ToDs = 0x01;
constexpr UCHAR kFc1FromDs = 0x02;
constexpr UCHAR kFc1DirMask = 0x03;
constexpr UCHAR kFc1Protected = 0x40;
constexpr USHORT kCapPrivacy = 0x0010;
constexpr USHORT kEtherTypeEapol = 0x888E;
constexpr USHORT kEtherTypeFastFrame = 0x88BD;
constexpr ULONG kMinDataFrame = 24;
constexpr UCHAR kQosNoAck = 0x20;
// It adds up to 24 (802.11 header) + 8 (LLC/SNAP) + 6 (fast-frame header) + 2 * 14 (subframe
// headers) + 14 (headroom) = 80. The headroom is what ieee80211_encap later pushes the QoS field
// into.
constexpr ULONG kFastFrameExtra = 80;  // LLC/SNAP, fast-frame and subframe headers, 14 bytes of headroom

// 802.1p user priority -> access category.
constexpr ULONG kUpToAc[8] = {IEEE80211_AC_BE, IEEE80211_AC_BK, IEEE80211_AC_BK, IEEE80211_AC_BE,
                              IEEE80211_AC_VI, IEEE80211_AC_VI, IEEE80211_AC_VO, IEEE80211_AC_VO};
// The category a mandatory admission control lowers a category to (background stays).
constexpr ULONG kAcDowngrade[4] = {IEEE80211_AC_BK, IEEE80211_AC_BK, IEEE80211_AC_BE, IEEE80211_AC_VI};
// Access category -> TID of the QoS field.
constexpr UCHAR kAcToTid[4] = {0, 1, 5, 6};

// Goes by the group mark of the buffer, not by the address, so a frame that fails before
// wbuf_set_group counts as unicast.
ieee80211_mac_stats* MacStats(ieee80211_vap* vap, wbuf_t wb) {
  return &vap->iv_mac_stats[wbuf_is_mcast(wb) ? IEEE80211_MAC_STATS_MCAST : IEEE80211_MAC_STATS_UCAST];
}

// Uses the mode current at the time of counting, which may differ from the one the frame was
// queued in.
ULONGLONG* PhyStats(ieee80211_ic* ic) { return ic->ic_mode_stats[ic->ic_curmode]; }

void NoteActivity(ieee80211_vap* vap) { vap->iv_pwrsave.ips_last_activity = (ULONG)(OS_GET_TIME() / 10000); }

// The next sequence number of a counter. Data frames, management frames and null frames take the
// node's entry 16 from different contexts, so the counter moves atomically.
USHORT NextSeq(USHORT* counter) { return __atomic_fetch_add(counter, (USHORT)1, __ATOMIC_SEQ_CST); }

// The number fills the upper 12 bits of the field and the fragment number below it stays 0. The
// upper four bits of the 16-bit counter fall off, so numbers wrap at 4096: 0x1234 gives 0x2340,
// stored little-endian as 40 23.
void WriteSeq(UCHAR* wh, USHORT seq) {
  const USHORT field = (USHORT)(seq << 4);
  wh[22] = (UCHAR)field;
  wh[23] = (UCHAR)(field >> 8);
}

// Destination (address 3 with To DS, else address 1) and source of a frame by its DS bits, as a
// fast-frame subframe carries them; FALSE for a four-address frame.
BOOLEAN SubframeAddresses(const UCHAR* wh, const UCHAR** da, const UCHAR** sa) {
  switch (wh[1] & kFc1DirMask) {
    case 0:
      *da = wh + 4;
      *sa = wh + 10;
      return TRUE;
    case kFc1ToDs:
      *da = wh + 16;
      *sa = wh + 10;
      return TRUE;
    case kFc1FromDs:
      *da = wh + 4;
      *sa = wh + 16;
      return TRUE;
    default:
      return FALSE;
  }
}

// Pushes a subframe header (destination, source, big-endian MSDU length) for the frame whose
// 802.11 header is wh; FALSE for a four-address frame.
BOOLEAN PushSubframeHeader(wbuf_t ff, const UCHAR* wh, ULONG msdu) {
  const UCHAR *da, *sa;
  if (!SubframeAddresses(wh, &da, &sa)) return FALSE;
  // wbuf_push grows the frame at its front, so the header lands directly before the payload pushed
  // just before it.
  PUCHAR p = wbuf_push(ff, 14);
  std::memcpy(p, da, 6);
  std::memcpy(p + 6, sa, 6);
  p[12] = (UCHAR)(msdu >> 8);
  p[13] = (UCHAR)msdu;
  return TRUE;
}

// Consumes the frame. The status has to be set before completion, because ieee80211_tx_stats reads
// it there to choose the counter.
void FailFrame(wbuf_t wb) {
  wbuf_set_status(wb, WBUF_STATUS_TX_FAILED);
  ieee80211_complete_wbuf(wb);
}

// Builds the fast frame of two frames in an own-NBL buffer (from the back); NULL and the reason
// on failure.
wbuf_t BuildFastFrame(ieee80211_node* ni, wbuf_t first, wbuf_t second, const char** why) {
  // Both frames must have a plain 24-byte header without a QoS field. A shorter frame would make
  // these unsigned lengths wrap.
  const ULONG p1 = wbuf_get_pktlen(first) - kMinDataFrame;
  const ULONG p2 = wbuf_get_pktlen(second) - kMinDataFrame;
  // Pads the first subframe, header included, to a multiple of 4 so that the second starts
  // aligned: p1 = 101 gives 115 bytes and a fill of 1.
  const ULONG fill = ((14 + p1 + 3) & ~3u) - (14 + p1);
  const ULONG size = kFastFrameExtra + p1 + p2 + fill;
  // The limit keeps the USHORT casts of the size and of the pushes below from truncating.
  wbuf_t ff = size <= 0xFFFF ? MpWbufAlloc(ieee80211_ic_to_adapter(ni->ni_ic), WBUF_KIND_OWN_NBL, size) : nullptr;
  if (ff == nullptr) {
    *why = "ieee80211_ff_encap: alloc new wbuf failed.\n";
    return nullptr;
  }
  wbuf_reset(ff, (USHORT)size);
  // ieee80211_encap goes on with the new frame alone, so what it and the completion need is taken
  // over from the first frame; the second frame's values are not used.
  ff->priority = first->priority;
  if (wbuf_is_mcast(first)) wbuf_set_group(ff);
  MpWbufSetExemptionAction(ff, MpWbufGetExemptionAction(first));
  MpWbufCopySendContext(ff, first);

  UCHAR h1[kMinDataFrame];
  UCHAR h2[kMinDataFrame];
  do {
    if (wbuf_copy_data(first, 0, kMinDataFrame, h1) != kMinDataFrame ||
        wbuf_copy_data(second, 0, kMinDataFrame, h2) != kMinDataFrame) {
      *why = "ieee80211_ff_encap: copy payload1 failed\n";
      break;
    }
    // Built back to front: second payload, its header, fill, first payload, its header, then the
    // outer headers. With p1 = 101 and p2 = 200 the size is 382 and the pushes take 368, which
    // leaves the 14 bytes of headroom.
    PUCHAR p = wbuf_push(ff, (USHORT)p2);
    if (wbuf_copy_data(second, kMinDataFrame, (USHORT)p2, p) != p2) {
      *why = "ieee80211_ff_encap: copy payload2 failed.\n";
      break;
    }
    if (!PushSubframeHeader(ff, h2, p2)) {
      *why = "ieee80211_ff_encap: Wrong direction.\n";
      break;
    }
    if (fill != 0) std::memset(wbuf_push(ff, (USHORT)fill), 0, fill);
    p = wbuf_push(ff, (USHORT)p1);
    if (wbuf_copy_data(first, kMinDataFrame, (USHORT)p1, p) != p1) {
      *why = "ieee80211_ff_encap: copy payload1 failed\n";
      break;
    }
    if (!PushSubframeHeader(ff, h1, p1)) {
      *why = "ieee80211_ff_encap: Wrong direction.\n";
      break;
    }
    std::memset(wbuf_push(ff, 6), 0, 6);
    static const UCHAR kSnap[8] = {0xAA, 0xAA, 0x03, 0x00, 0x03, 0x7F, kEtherTypeFastFrame >> 8,
                                   kEtherTypeFastFrame & 0xFF};
    std::memcpy(wbuf_push(ff, 8), kSnap, 8);
    // The first frame's header becomes the outer one, so its receiver address and frame control
    // apply to both payloads.
    std::memcpy(wbuf_push(ff, kMinDataFrame), h1, kMinDataFrame);
    // The reference is taken once the frame exists, so that a failed build has none to give back.
    wbuf_set_node(ff, ieee80211_ref_node(ni));
    return ff;
  } while (FALSE);
  wbuf_release(ff);
  return nullptr;
}

}  // namespace

// On STATUS_PENDING the frame has been neither queued nor completed and is still the caller's. In
// the other cases it is consumed: handed to kyr_tx_send, or completed here with
// STATUS_UNSUCCESSFUL.
NTSTATUS ieee80211_vap_transmit(ieee80211_vap* vap, wbuf_t wb) {
  NdisAcquireSpinLock(&vap->iv_pwrsave.ips_lock);
  const BOOLEAN pending = ieee80211_pwrsave_sleep_pending(vap);
  NdisReleaseSpinLock(&vap->iv_pwrsave.ips_lock);
  if (pending) return STATUS_PENDING;
  ieee80211_pwrsave_wakeup(vap, 2);

  ieee80211_node* ni = nullptr;
  do {
    if (vap->iv_state != IEEE80211_STATE_RUN) break;
    // Addresses are read from the header: a frame from above must at least carry one.
    if (wbuf_get_pktlen(wb) < kMinDataFrame) break;
    const UCHAR* wh = wbuf_get_data(wb);
    const UCHAR* dest = (wh[1] & kFc1ToDs) ? wh + 16 : wh + 4;
    // Marked before the node lookup, so that a failed lookup already counts under the multicast
    // statistics.
    if (IEEE80211_IS_MULTICAST(dest)) wbuf_set_group(wb);
    ni = ieee80211_find_txnode(vap, dest);
    if (ni == nullptr) break;
    // Outside ad hoc mode a peer without an association ID is refused, except the node of the BSS
    // itself.
    if (ieee80211_vap_get_opmode(vap) != IEEE80211_OPMODE_IBSS && ni->ni_associd == 0 && ni != vap->iv_bss) break;
    ieee80211_classify(ni, wb);
    // From here the node reference travels with the frame. No exit to the failure path may follow,
    // since that path releases the reference itself.
    wbuf_set_node(wb, ni);
    NoteActivity(vap);
    return kyr_tx_send(wb);
  } while (FALSE);

  wbuf_set_status(wb, WBUF_STATUS_TX_FAILED);
  // At these exits no node is attached to the frame yet, so ieee80211_tx_stats does not see it and
  // the failure is counted here.
  MacStats(vap, wb)->ms_tx_failures++;
  if (ni != nullptr) ieee80211_node_release(ni);
  wbuf_complete(wb);
  return STATUS_UNSUCCESSFUL;
}

int ieee80211_classify(ieee80211_node* ni, wbuf_t wb) {
  ULONG ac = IEEE80211_AC_BE;
  if (ni->ni_flags & IEEE80211_NODE_QOS) {
    // Example: priority 6 maps to voice. If a station finds admission control mandatory for voice
    // and video, the category drops to video and then to best effort. Background ends the loop
    // whatever its own flag says.
    ac = kUpToAc[MpWbufGetWmmInfo(wb) & 7];
    ieee80211_ic* ic = ni->ni_ic;
    if (ic->ic_opmode == IEEE80211_OPMODE_STATION) {
      while (ac != IEEE80211_AC_BK && ic->ic_wme.wme_params[ac].acp_acm) ac = kAcDowngrade[ac];
    }
  }
  // The value stored is an access category, not a TID; kAcToTid supplies the TID when the QoS
  // field is written.
  wbuf_set_tid(wb, ac);
  return 0;
}

// Returns the frame itself if there is nothing to join, the new fast frame, or NULL. In the last
// two cases both originals have been completed and must not be touched again.
wbuf_t ieee80211_ff_encap(ieee80211_node* ni, wbuf_t wb) {
  if (!wbuf_is_fastframe(wb)) return wb;
  wbuf_t second = wbuf_next(wb);
  if (second == nullptr) return wb;
  // The two frames are completed one by one below, so the link between them is cut first.
  wbuf_set_next(wb, nullptr);
  const char* why = "";
  wbuf_t ff = BuildFastFrame(ni, wb, second, &why);
  if (ff != nullptr) {
    // Both frames are now in the fast frame: they count as sent.
    ieee80211_complete_wbuf(wb);
    ieee80211_complete_wbuf(second);
    return ff;
  }
  kyr_debug_print("%s", why);
  wbuf_set_status(wb, WBUF_STATUS_TX_FAILED);
  wbuf_set_status(second, WBUF_STATUS_TX_FAILED);
  ieee80211_complete_wbuf(wb);
  ieee80211_complete_wbuf(second);
  return nullptr;
}

// The caller must go on with the returned frame, which may be a different one. NULL means that the
// frame has already been completed as failed.
wbuf_t ieee80211_encap(ieee80211_node* ni, wbuf_t wb) {
  // Read before the join, which may complete the original frame.
  const ULONG ac = wbuf_get_priority(wb) & 3;
  wb = ieee80211_ff_encap(ni, wb);
  if (wb == nullptr) return nullptr;
  ieee80211_vap* vap = ni->ni_vap;
  ieee80211_ic* ic = ni->ni_ic;
  UCHAR* wh = wbuf_get_data(wb);
  const BOOLEAN data = (wh[0] & kFc0TypeMask) == kFc0TypeData;

  // In safe mode, or without a unicast cipher, the Protected bit stays as it came from above.
  if (data && !(ic->ic_flags_ext & IEEE80211_FEXT_SAFEMODE) && ic->ic_hw11 != nullptr && ic->ic_hw11->UnicastCipher != 0) {
    // Tests the receiver, address 1. A station's broadcast sent with To DS carries the BSSID there
    // and is therefore treated as unicast.
    const BOOLEAN group = IEEE80211_IS_MULTICAST(wh + 4) ? TRUE : FALSE;
    ieee80211_key* mapping = group ? nullptr : Hw11FindUnicastKey(vap, wh + 4);
    ieee80211_key* key = mapping;
    if (key == nullptr && vap->iv_def_txkey != IEEE80211_KEYIX_NONE && vap->iv_def_txkey < IEEE80211_WEP_NKID &&
        vap->iv_nw_keys[vap->iv_def_txkey].wk_installed)
      key = &vap->iv_nw_keys[vap->iv_def_txkey];
    BOOLEAN protect;
    switch (MpWbufGetExemptionAction(wb)) {
      case DOT11_EXEMPT_ALWAYS:
        protect = FALSE;
        break;
      case DOT11_EXEMPT_ON_KEY_MAPPING_KEY_UNAVAILABLE:
        // Only a key-mapping key counts here; an installed default key does not cause protection.
        protect = mapping != nullptr ? TRUE : FALSE;
        break;
      default:
        protect = TRUE;
        break;
    }
    if (protect) wh[1] |= kFc1Protected;
    else wh[1] &= (UCHAR)~kFc1Protected;
    if (protect && key == nullptr) {
      // Without a key a unicast frame fails, and so does a group frame if the BSS announces
      // privacy. Other group frames go out in the clear.
      if (!group || (ni->ni_capinfo & kCapPrivacy)) {
        FailFrame(wb);
        return nullptr;
      }
      wh[1] &= (UCHAR)~kFc1Protected;
    }
  }

  const ULONG hdrlen = ieee80211_hdrsize(wh);
  const USHORT len = wbuf_get_pktlen(wb);
  // The EtherType is the last two bytes of the 8-byte LLC/SNAP header, at offsets 30 and 31 behind
  // a 24-byte header. EAPOL frames get no QoS field.
  const BOOLEAN eapol = len >= hdrlen + 8 && (USHORT)(wh[hdrlen + 6] << 8 | wh[hdrlen + 7]) == kEtherTypeEapol;
  if (data && !(wh[0] & kFc0Qos) && (ic->ic_flags & IEEE80211_F_WME) && (ni->ni_flags & IEEE80211_NODE_QOS) &&
      !eapol) {
    // 2 bytes, or with padded headers what brings the header to a multiple of 4 (4 behind 24 bytes).
    const USHORT field = (ic->ic_flags & IEEE80211_F_DATAPAD) ? (USHORT)(((hdrlen + 2 + 3) & ~3u) - hdrlen) : 2;
    PUCHAR p = wbuf_push(wb, field);
    if (p == nullptr) {
      FailFrame(wb);
      return nullptr;
    }
    // Moves the header to the new front and opens the gap for the field behind it. Source and
    // destination overlap, hence memmove.
    std::memmove(p, p + field, hdrlen);
    wh = p;
    wh[hdrlen] = (UCHAR)(kAcToTid[ac] | (ic->ic_wme.wme_params[ac].acp_noack ? kQosNoAck : 0));
    // Clears the second QoS byte and any padding.
    std::memset(wh + hdrlen + 1, 0, field - 1);
    wh[0] |= kFc0Qos;
  }

  // Evaluated again, because the QoS bit may have been set just above or have come with the frame.
  const BOOLEAN qos = data && (wh[0] & kFc0Qos);
  // Numbered last, so that a frame failed above uses up no sequence number. QoS frames count per
  // TID, the others share the node's common counter.
  WriteSeq(wh, NextSeq(qos ? &ni->ni_txseqs[kAcToTid[ac]] : &ni->ni_txseq));
  return wb;
}

void ieee80211_complete_wbuf(wbuf_t wb) {
  ieee80211_node* ni = wbuf_get_node(wb);
  ieee80211_vap* vap = ni != nullptr ? ni->ni_vap : nullptr;
  if (vap != nullptr) {
    // The power-save result and the statistics read the frame, so both come before its release. A
    // frame without a node is only released.
    if (wbuf_is_pwrsave(wb)) ieee80211_pwrsave_null_complete(vap, MpWbufGetStatus(wb));
    ieee80211_tx_stats(vap, wb);
  }
  ieee80211_release_wbuf(wb);
}

void ieee80211_tx_stats(ieee80211_vap* vap, wbuf_t wb) {
  ieee80211_ic* ic = vap->iv_ic;
  const ULONG status = MpWbufGetStatus(wb);
  // At completion this field holds the number of retries. Three retries count once in TX_RETRY and
  // once in TX_MULTI_RETRY.
  const ULONG retries = wbuf_get_hwstamp(wb);
  ULONGLONG* phy = PhyStats(ic);
  if (status == 0) {
    phy[IEEE80211_MSTAT_TX_FRAGMENTS]++;
    phy[IEEE80211_MSTAT_TX_FRAMES]++;
    if (wbuf_is_mcast(wb)) phy[IEEE80211_MSTAT_TX_MCAST_FRAMES]++;
    if (retries >= 1) phy[IEEE80211_MSTAT_TX_RETRY]++;
    if (retries > 1) phy[IEEE80211_MSTAT_TX_MULTI_RETRY]++;
    MacStats(vap, wb)->ms_tx_frames++;
    const ULONG ac = wbuf_get_priority(wb);
    if (ac == IEEE80211_AC_VI || ac == IEEE80211_AC_VO) ic->ic_wme.wme_hipri_traffic++;
  } else if (status & WBUF_STATUS_TX_XRETRY) {
    // Running out of retries counts only in the PHY statistics; other failures count only in the
    // MAC statistics.
    phy[IEEE80211_MSTAT_TX_FAILED]++;
  } else {
    MacStats(vap, wb)->ms_tx_failures++;
  }
  const UCHAR* wh = wbuf_get_data(wb);
  // Applies to failed frames too. Plain null frames carry no payload and do not count as traffic.
  if (wh != nullptr && wbuf_get_pktlen(wb) >= 1 && (wh[0] & kFc0TypeMask) == kFc0TypeData &&
      (wh[0] & kFc0SubtypeMask) != kFc0SubtypeNull) {
    ieee80211_scan_note_activity(ic);
    kyr_led_traffic(ic, wbuf_get_pktlen(wb));
  }
}

void ieee80211_pwrsave_txdrained(ieee80211_ic* ic, ULONG queued) {
  if (queued == 0) ieee80211_pwrsave_txq_drained(ic);
}

// Writes a complete 24-byte header, so the buffer must have room for it. Each call takes a
// sequence number from the node, whether or not the frame is sent afterwards.
void ieee80211_send_setup(ieee80211_vap* vap, ieee80211_node* ni, UCHAR* frame, UCHAR fc0, const UCHAR* sa,
                          const UCHAR* da, const UCHAR* bssid) {
  frame[0] = fc0;
  frame[2] = 0;
  frame[3] = 0;
  WriteSeq(frame, NextSeq(&ni->ni_txseq));
  // Management frames keep this order, with both DS bits clear; so do ad hoc data frames.
  const UCHAR *a1 = da, *a2 = sa, *a3 = bssid;
  UCHAR fc1 = 0;
  if ((fc0 & kFc0TypeMask) == kFc0TypeData) {
    switch (ieee80211_vap_get_opmode(vap)) {
      case IEEE80211_OPMODE_STATION:
        fc1 = kFc1ToDs;
        // Towards the access point the BSSID is the receiver, and the final destination moves to
        // address 3.
        a1 = bssid;
        a2 = sa;
        a3 = da;
        break;
      case IEEE80211_OPMODE_IBSS:
      case 3:
        break;
      case IEEE80211_OPMODE_AP:
        fc1 = kFc1FromDs;
        a1 = da;
        a2 = bssid;
        a3 = sa;
        break;
      default:
        return;
    }
  }
  frame[1] = fc1;
  std::memcpy(frame + 4, a1, 6);
  std::memcpy(frame + 10, a2, 6);
  std::memcpy(frame + 16, a3, 6);
}

// Unlike ieee80211_vap_transmit, this does not hold the frame back for a pending sleep; it wakes
// the interface and sends.
NTSTATUS ieee80211_mgmt_output(ieee80211_vap* vap, wbuf_t wb) {
  ieee80211_pwrsave_wakeup(vap, 2);
  NoteActivity(vap);
  return kyr_tx_mgt_send(wb);
}
