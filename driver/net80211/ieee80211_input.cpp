// Frame input: the three receive entries, address and duplicate checks, dispatch of management
// frames, and for data frames decryption, the packet filter, reassembly, the MIC check, QoS
// removal, the privacy-exemption filter and the A-MSDU and fast-frame splits, then indication.
#include "net80211/ieee80211_input.h"

#include <cstring>

#include "extensible/sta_context.h"
#include "kyr/kyr_ieee80211.h"
#include "kyr/winvista/kyr_hw.h"
#include "net80211/ieee80211_hw.h"
#include "net80211/ieee80211_oids.h"
#include "net80211/ieee80211_mgmt.h"
#include "net80211/ieee80211_node.h"
#include "net80211/ieee80211_proto.h"
#include "net80211/ieee80211_scan.h"
#include "net80211/ieee80211_var.h"
#include "winvista/mp_recv.h"
#include "winvista/mp_wbuf.h"

namespace {

// Takes a received frame buffer through to the miniport's indication, or releases it, so a caller
// gives the buffer up by calling in. Management and control frames leave after the packet filter,
// while data frames go through a chain whose order matters: each step relies on the header layout
// the previous one left. Duplicate detection and reassembly keep their state in the node, the
// latter under the node table's lock, which ieee80211_defrag_age also takes. Splits indicate
// copies and release the original. Counters follow the current mode and the buffer's group flag.
constexpr UCHAR kFc0VersionMask = 0x03;
constexpr UCHAR kFc0TypeMask = 0x0C;
constexpr UCHAR kTypeMgmt = 0x00;
constexpr UCHAR kTypeCtl = 0x04;
constexpr UCHAR kTypeData = 0x08;
constexpr UCHAR kFc0SubtypeMask = 0xF0;
constexpr UCHAR kSubtypeProbeReq = 0x40;
// Same value as the probe request subtype: a subtype means something only together with the frame
// type.
constexpr UCHAR kSubtypeNull = 0x40;
constexpr UCHAR kSubtypeQos = 0x80;
constexpr UCHAR kFc0Qos = 0x80;
constexpr UCHAR kFc1DirMask = 0x03;
constexpr UCHAR kFc1ToDs = 0x01;
constexpr UCHAR kFc1FromDs = 0x02;
constexpr UCHAR kFc1DsToDs = 0x03;
constexpr UCHAR kFc1MoreFrag = 0x04;
constexpr UCHAR kFc1Retry = 0x08;
constexpr UCHAR kFc1MoreData = 0x20;
constexpr UCHAR kFc1Protected = 0x40;
// Covers frame control, duration and the first two addresses (4 + 6 + 6), which the checks read
// before the type is handled.
constexpr USHORT kMinFrame = 16;
constexpr USHORT kMinHeader = 24;
// The privacy check reads an EtherType at bytes 30 and 31.
constexpr USHORT kMinExemptionFrame = 32;
constexpr ULONG kMinSubframe = 22;
constexpr ULONG kSubframeHeader = 14;
// Includes the 14-byte subframe header, so the payload may be at most 1508 bytes.
constexpr ULONG kMaxFastSubframe = 1522;
constexpr USHORT kEtherTypeFastFrame = 0x88BD;
// In ni_rxseqs slots 0 to 15 belong to the TIDs, so these two come behind them.
constexpr int kRxSeqNonQos = 16;
constexpr int kRxSeqMgmt = 17;

const UCHAR kBroadcast[IEEE80211_ADDR_LEN] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// The frame counters one frame touches: the PHY record of the current mode and the MAC record
// chosen by the group flag.
struct Counters {
  ULONGLONG* phy;
  ieee80211_mac_stats* mac;
};

Counters CountersOf(ieee80211_vap* vap, wbuf_t wb) {
  ieee80211_ic* ic = vap->iv_ic;
  // The row is picked when this is called, and the record by the group flag, so ieee80211_input
  // sets that flag before it takes its own pair.
  return {ic->ic_mode_stats[ic->ic_curmode],
          &vap->iv_mac_stats[wbuf_is_mcast(wb) ? IEEE80211_MAC_STATS_MCAST : IEEE80211_MAC_STATS_UCAST]};
}

USHORT Le16(const UCHAR* p) { return (USHORT)(p[0] | p[1] << 8); }
USHORT Be16(const UCHAR* p) { return (USHORT)(p[0] << 8 | p[1]); }

// Offset of the first QoS-control byte.
ULONG QosOffset(const UCHAR* wh) { return (wh[1] & kFc1DirMask) == kFc1DsToDs ? 30 : 24; }

// Other subtype bits are ignored, so a QoS frame without data (first byte 0xC8) matches as well.
BOOLEAN IsQosData(const UCHAR* wh) { return (wh[0] & (kFc0TypeMask | kFc0Qos)) == (kTypeData | kFc0Qos); }

// Bytes of the QoS field in a frame buffer's layout: 2, or with padded headers what brings the
// header to a multiple of 4.
ULONG QosFieldLength(const ieee80211_ic* ic, const UCHAR* wh) {
  const ULONG base = ieee80211_hdrsize(wh) - 2;  // the header without its QoS field
  // With padding, a base of 24 gives 28 - 24 = 4 bytes, while a base of 30 gives 32 - 30 = 2.
  return (ic->ic_flags & IEEE80211_F_DATAPAD) ? ((base + 2 + 3) & ~3u) - base : 2;
}

ULONG ChainLength(wbuf_t wb) {
  ULONG total = 0;
  for (; wb != nullptr; wb = wbuf_next(wb)) total += wbuf_get_pktlen(wb);
  return total;
}

int Drop(wbuf_t wb, int type) {
  wbuf_release(wb);
  return type;
}

int DropAndCount(ieee80211_vap* vap, wbuf_t wb, int type) {
  // The counter lookup reads the buffer's group flag, so it has to come before the release.
  CountersOf(vap, wb).mac->ms_rx_failures++;
  return Drop(wb, type);
}

int Indicate(ieee80211_vap* vap, wbuf_t wb, int type) {
  Counters c = CountersOf(vap, wb);
  c.phy[IEEE80211_MSTAT_RX_FRAMES]++;
  if (wbuf_is_mcast(wb)) c.phy[IEEE80211_MSTAT_RX_MCAST_FRAMES]++;
  c.mac->ms_rx_frames++;
  // The buffer goes to the miniport here, which is why its flags are read and counted above.
  MpIndicateReceive(ieee80211_ic_to_adapter(vap->iv_ic), wb);
  return type;
}

// One subframe of an A-MSDU or a fast frame, lying wholly in the buffer `cur` at its data: a new
// split buffer with the saved header (addresses rewritten by its DS bits), indicated. FALSE when
// the walk must stop.
BOOLEAN SplitOne(ieee80211_vap* vap, wbuf_t cur, UCHAR* hdr, ULONG hdrlen, ULONG msdu, ULONGLONG* phy,
                 ieee80211_mac_stats* mac) {
  const UCHAR* sub = wbuf_get_data(cur);
  ieee80211_ic* ic = vap->iv_ic;
  // The subframe's destination and source go where the DS bits place them: addresses 1 and 2
  // without DS, 1 and 3 from the DS, 3 and 4 between DS. The header copy is reused, so the next
  // subframe overwrites the same fields. A to-DS frame ends the walk.
  switch (hdr[1] & kFc1DirMask) {
    case 0:
      std::memcpy(hdr + 4, sub, 6);
      std::memcpy(hdr + 10, sub + 6, 6);
      break;
    case kFc1FromDs:
      std::memcpy(hdr + 4, sub, 6);
      std::memcpy(hdr + 16, sub + 6, 6);
      break;
    case kFc1DsToDs:
      std::memcpy(hdr + 16, sub, 6);
      std::memcpy(hdr + 24, sub + 6, 6);
      break;
    default:
      return FALSE;
  }
  wbuf_t nb = MpWbufAlloc(ieee80211_ic_to_adapter(ic), WBUF_KIND_RECV_SPLIT, hdrlen + msdu);
  // Subframes indicated earlier stay delivered; the rest of the frame is given up, and the caller
  // of the walk releases the original.
  if (nb == nullptr) return FALSE;
  wbuf_reset(nb, (USHORT)(hdrlen + msdu));
  // The new buffer starts without the reception details, and ieee80211_fill_recv_context reads
  // rate and signal from the buffer it is given.
  wbuf_set_rate(nb, wbuf_get_rate(cur));
  wbuf_set_rssi(nb, wbuf_get_rssi(cur));
  wbuf_set_tid(nb, wbuf_get_priority(cur));
  if (wbuf_is_qos(cur)) wbuf_set_qos(nb);
  PUCHAR out = wbuf_get_data(nb);
  std::memcpy(out, hdr, hdrlen);
  // The 14-byte subframe header is left out: its addresses now sit in the 802.11 header and its
  // length in the buffer size.
  std::memcpy(out + hdrlen, sub + kSubframeHeader, msdu);
  phy[IEEE80211_MSTAT_RX_FRAMES]++;
  mac->ms_rx_frames++;
  MpIndicateReceive(ieee80211_ic_to_adapter(ic), nb);
  return TRUE;
}

// Walks the subframes of a split from the current data of `cur`. Each subframe lies wholly in
// the buffer it starts in; the walk stops at the first that does not. fast: fast-frame rules
// (subframes addressed to us, at most 1522 bytes, one buffer only).
void SplitWalk(ieee80211_vap* vap, wbuf_t cur, UCHAR* hdr, ULONG hdrlen, BOOLEAN fast, ULONGLONG* phy,
               ieee80211_mac_stats* mac) {
  ULONG remaining = ChainLength(cur);
  while (remaining >= kMinSubframe) {
    // A reassembled A-MSDU is a chain of buffers, so the next subframe may start in the following
    // one. Only one step is taken: a second buffer that is too short ends the walk.
    if (!fast && wbuf_get_pktlen(cur) < kMinSubframe) {
      cur = wbuf_next(cur);
      if (cur == nullptr || wbuf_get_pktlen(cur) < kMinSubframe) return;
    }
    const ULONG have = wbuf_get_pktlen(cur);
    if (have < kSubframeHeader) return;
    const UCHAR* sub = wbuf_get_data(cur);
    const ULONG msdu = Be16(sub + 12);
    const ULONG size = msdu + kSubframeHeader;
    // Subframes start on multiples of 4. Two payloads of 100 bytes take 230 in all: the first has
    // size 114 and advances 116, the second ends exactly at the remaining 114.
    const ULONG aligned = (size + 3) & ~3u;
    if (fast && (!IEEE80211_ADDR_EQ(sub, vap->iv_ic->ic_myaddr) || size > kMaxFastSubframe)) return;
    // The length comes from the frame itself; this keeps the copy in SplitOne within the buffer.
    if (size > have) return;
    // The last subframe may come without fill; an earlier one needs its fill within what remains.
    if (size != remaining && remaining < aligned) return;
    if (!SplitOne(vap, cur, hdr, hdrlen, msdu, phy, mac)) return;
    if (remaining <= size) return;
    // The fill behind the subframe must lie in the same buffer too.
    if (aligned > have) return;
    wbuf_pull(cur, (USHORT)aligned);
    remaining -= aligned;
  }
}

}  // namespace

int ieee80211_input(ieee80211_node* ni, wbuf_t wb) {
  ieee80211_vap* vap = ni->ni_vap;
  ieee80211_ic* ic = ni->ni_ic;
  const USHORT len = wbuf_get_pktlen(wb);
  UCHAR* wh = wbuf_get_data(wb);

  wbuf_set_node(wb, ni);
  if (len < kMinFrame) {
    // Nothing this short is a frame the checks below may read; the driver core delivers none.
    kyr_debug_print("frame length too short: %u", (unsigned)len);
    // The length is tested first because an empty buffer has no first byte to read. A foreign
    // protocol version is dropped without touching the failure counters.
    if (len == 0 || (wh[0] & kFc0VersionMask) != 0) return Drop(wb, -1);
    return DropAndCount(vap, wb, wh[0] & kFc0TypeMask);
  }
  if ((wh[0] & kFc0VersionMask) != 0) return Drop(wb, -1);

  const int type = wh[0] & kFc0TypeMask;
  const UCHAR subtype = wh[0] & kFc0SubtypeMask;
  const UCHAR dir = wh[1] & kFc1DirMask;
  // With to-DS set the destination is address 3 at bytes 16 to 21, which the 16-byte minimum does
  // not cover.
  if ((dir & kFc1ToDs) && len < kMinHeader) return DropAndCount(vap, wb, type);
  const UCHAR* dest = (dir & kFc1ToDs) ? wh + 16 : wh + 4;
  // Needed before the counters are chosen below, or group frames would be booked as unicast.
  if (IEEE80211_IS_MULTICAST(dest)) wbuf_set_group(wb);
  Counters c = CountersOf(vap, wb);

  // Away from the home channel this block is skipped, apart from data while the current channel is
  // the BSS channel. A scan can then pass management frames of other networks on, as the BSSID
  // test would refuse them.
  if (ieee80211_scan_on_home_channel(ic) || (ic->ic_curchan == ic->ic_bsschan && type == kTypeData)) {
    switch (ic->ic_opmode) {
      case IEEE80211_OPMODE_STATION:
        if (!IEEE80211_ADDR_EQ(wh + 10, ni->ni_bssid)) return DropAndCount(vap, wb, type);
        // Frames from the access point other than probe requests show it is still there, so the
        // missed-beacon count starts over.
        if (vap->iv_state == IEEE80211_STATE_RUN && !(type == kTypeMgmt && subtype == kSubtypeProbeReq))
          vap->iv_bmiss_count = 0;
        break;
      case IEEE80211_OPMODE_IBSS:
      case IEEE80211_OPMODE_AP: {
        const UCHAR* bssid;
        // The BSSID is address 1 when a DS bit is set or the frame is control, else address 3,
        // which needs the full 24-byte header. It is compared for data frames only.
        if (dir != 0 || type == kTypeCtl) {
          bssid = wh + 4;
        } else {
          if (len < kMinHeader) return DropAndCount(vap, wb, type);
          bssid = wh + 16;
        }
        if (type == kTypeData) {
          if (!IEEE80211_ADDR_EQ(bssid, vap->iv_bss->ni_bssid) && !IEEE80211_ADDR_EQ(bssid, kBroadcast))
            return DropAndCount(vap, wb, type);
          // The frame came in under the BSS's own node, so the real sender is looked up by address
          // 2. From here on signal, sequence numbers and fragments belong to that peer.
          if (ni == vap->iv_bss) {
            ieee80211_node* peer = ieee80211_add_ibss_peer(vap, wh + 10);
            if (peer == nullptr) return DropAndCount(vap, wb, type);
            ni = peer;
            wbuf_set_node(wb, ni);
          }
        }
        break;
      }
      default:
        return Drop(wb, type);
    }
    ni->ni_rssi = wbuf_get_rssi(wb);
    // Duplicates, for frames long enough to carry the fields the test reads; shorter ones are
    // refused by the length checks of their type below.
    if (!(type & kTypeCtl) && len >= ieee80211_hdrsize(wh)) {
      int slot;
      if (IsQosData(wh)) {
        const int tid = wh[QosOffset(wh)] & 0x0F;
        // TID 0 is class 0, 1 and 2 are class 1, 3 to 5 are class 2 and the rest class 3. The
        // class only feeds the high-priority count; the sequence slot is the TID itself.
        const int klass = tid == 0 ? 0 : tid <= 2 ? 1 : tid <= 5 ? 2 : 3;
        if (klass >= 2) ic->ic_wme.wme_hipri_traffic++;
        slot = tid;
      } else {
        slot = type == kTypeData ? kRxSeqNonQos : kRxSeqMgmt;
      }
      const USHORT seq = Le16(wh + 22);
      // The value compared includes the fragment number, so a retried fragment 1 does not match
      // fragment 0 of the same frame. Without the retry bit an equal value is accepted.
      if ((wh[1] & kFc1Retry) && seq == ni->ni_rxseqs[slot]) {
        c.phy[IEEE80211_MSTAT_RX_DUPLICATES]++;
        return Drop(wb, type);
      }
      ni->ni_rxseqs[slot] = seq;
    }
  }

  switch (type) {
    case kTypeMgmt:
      c.phy[IEEE80211_MSTAT_RX_FRAGMENTS]++;
      // With the SAFEMODE flag nothing is decrypted here, so a protected management frame could
      // not be read. Management frames also carry no DS bits.
      if (((ic->ic_flags_ext & IEEE80211_FEXT_SAFEMODE) && (wh[1] & kFc1Protected)) || dir != 0 || len < kMinHeader)
        return DropAndCount(vap, wb, type);
      // Runs before the packet filter, so the driver's own management handling sees frames that
      // the filter then withholds from the system.
      ieee80211_recv_mgmt(ni, wb, subtype);
      if (!ieee80211_recv_filter(vap, wb)) return Drop(wb, type);
      return Indicate(vap, wb, type);
    case kTypeCtl:
      if (!ieee80211_recv_filter(vap, wb)) return Drop(wb, type);
      return Indicate(vap, wb, type);
    case kTypeData:
      break;
    default:
      return Drop(wb, type);
  }

  // Data frames.
  vap->iv_pwrsave.ips_last_activity = (ULONG)(OS_GET_TIME() / 10000);
  c.phy[IEEE80211_MSTAT_RX_FRAGMENTS]++;
  if (ic->ic_opmode == IEEE80211_OPMODE_STATION) {
    // Address 3 (the source) is read for our own group frames relayed back: a shorter frame has none.
    if (dir != kFc1FromDs || len < kMinHeader) return DropAndCount(vap, wb, type);
    // The access point relays our own group frames back to the cell; they would otherwise come up
    // as received traffic.
    if (IEEE80211_IS_MULTICAST(wh + 4) && IEEE80211_ADDR_EQ(wh + 16, ic->ic_myaddr)) return Drop(wb, type);
  } else if (ic->ic_opmode == IEEE80211_OPMODE_IBSS) {
    if (dir != 0) return DropAndCount(vap, wb, type);
  }
  // A group frame without the more-data bit announces no further buffered group traffic, so power
  // save may resume.
  if (IEEE80211_IS_MULTICAST(wh + 4) && !(wh[1] & kFc1MoreData)) ieee80211_pwrsave_resleep(vap);
  const ULONG hdrspace = ieee80211_hdrspace(ic, wh);
  // The header space counts padding too. Later steps read the QoS byte and strip headers up to
  // this length.
  if (len < hdrspace) return DropAndCount(vap, wb, type);
  ieee80211_scan_note_activity(ic);
  if (subtype != kSubtypeNull) kyr_led_traffic(ic, len);

  ieee80211_key* key = nullptr;
  if (!(ic->ic_flags_ext & IEEE80211_FEXT_SAFEMODE) && (wh[1] & kFc1Protected)) {
    // The key is kept because the MIC can be checked only after reassembly, further down.
    key = ieee80211_crypto_decap(ni, wb, (int)hdrspace);
    if (key == nullptr) {
      c.mac->ms_decrypt_failure++;
      return Drop(wb, type);
    }
    c.mac->ms_decrypt_success++;
    // Decryption may have moved the start of the data, so the header pointer is fetched again.
    wh = wbuf_get_data(wb);
    // The cipher removed its header and trailer: what is left must still hold the 802.11 header.
    if (wbuf_get_pktlen(wb) < hdrspace) return DropAndCount(vap, wb, type);
  }
  if (!ieee80211_recv_filter(vap, wb)) return Drop(wb, type);
  if (!(ic->ic_flags_ext & IEEE80211_FEXT_SAFEMODE)) {
    // Takes the buffer over: NULL means it was stored in the node's chain or released, and either
    // way it may no longer be used here. The result can be a different buffer, the first of the
    // chain.
    wb = ieee80211_defrag(ni, wb, hdrspace);
    if (wb == nullptr) return type;
    wh = wbuf_get_data(wb);
  }
  // Bit 7 of the QoS byte marks an A-MSDU. It is read now because ieee80211_decap_qos removes the
  // field.
  const BOOLEAN amsdu = (subtype == kSubtypeQos) && (wh[QosOffset(wh)] & 0x80);
  // Works on the whole reassembled frame and while the header still has its QoS field.
  if (key != nullptr && !ieee80211_crypto_check_mic(vap, key, wb, (int)hdrspace, 0)) return Drop(wb, type);
  ieee80211_decap_qos(vap, wb, hdrspace);
  wh = wbuf_get_data(wb);
  // Has to follow the QoS removal: its fixed EtherType offset of 30 fits a 24-byte header plus 6
  // bytes.
  if (ieee80211_check_privacy_exemption(ic->ic_owner, wb, wh, wbuf_get_pktlen(wb)) != 0) return Drop(wb, type);
  if (amsdu) return ieee80211_amsdu_split(ni, wb);
  // A result of 0 leaves the buffer with this function, and 1 means the split has released it.
  if (ieee80211_ff_split(ni, wb) == 1) return kTypeData;
  return Indicate(vap, wb, type);
}

int ieee80211_input_bss(ieee80211_ic* ic, wbuf_t wb) {
  ieee80211_vap* vap = ic->ic_vaps;
  if (vap == nullptr || vap->iv_bss == nullptr) {
    wbuf_release(wb);
    return -1;
  }
  // The reference keeps the BSS node alive while the frame is processed, during which the input
  // code may store it in the buffer.
  ieee80211_node* ni = ieee80211_ref_node(vap->iv_bss);
  const int result = ieee80211_input(ni, wb);
  ieee80211_node_release(ni);
  return result;
}

void ieee80211_input_monitor(ieee80211_ic* ic, wbuf_t wb, ULONGLONG tstamp) {
  ieee80211_vap* vap = ic->ic_vaps;
  if (vap != nullptr && ic->ic_opmode == IEEE80211_OPMODE_MONITOR && vap->iv_state == IEEE80211_STATE_RUN) {
    MpIndicateRawReceive(ieee80211_ic_to_adapter(ic), wb, tstamp);
    return;
  }
  wbuf_release(wb);
}

// Decides only; the buffer stays with the caller on either answer. It reads no further than
// address 1, so the 16-byte minimum is enough.
BOOLEAN ieee80211_recv_filter(ieee80211_vap* vap, wbuf_t wb) {
  ieee80211_ic* ic = vap->iv_ic;
  const UCHAR* wh = wbuf_get_data(wb);
  const ULONG filter = ic->ic_packet_filter;
  const UCHAR* a1 = wh + 4;
  const BOOLEAN directed = IEEE80211_ADDR_EQ(a1, ic->ic_myaddr) ? TRUE : FALSE;
  const BOOLEAN broadcast = IEEE80211_ADDR_EQ(a1, kBroadcast) ? TRUE : FALSE;
  const BOOLEAN group = IEEE80211_IS_MULTICAST(a1) ? TRUE : FALSE;
  switch (wh[0] & kFc0TypeMask) {
    case kTypeMgmt:
      if (filter & NDIS_PACKET_TYPE_802_11_PROMISCUOUS_MGMT) return TRUE;
      // Outside ad hoc mode, probe requests go up only with the promiscuous management bit tested
      // above.
      if ((wh[0] & kFc0SubtypeMask) == kSubtypeProbeReq && ic->ic_opmode != IEEE80211_OPMODE_IBSS) return FALSE;
      if (directed && (filter & NDIS_PACKET_TYPE_802_11_DIRECTED_MGMT)) return TRUE;
      if (broadcast && (filter & NDIS_PACKET_TYPE_802_11_BROADCAST_MGMT)) return TRUE;
      // Broadcast counts as a group address too, so either multicast bit lets broadcast management
      // frames through. The multicast list is not consulted.
      if (group && (filter & (NDIS_PACKET_TYPE_802_11_MULTICAST_MGMT | NDIS_PACKET_TYPE_802_11_ALL_MULTICAST_MGMT)))
        return TRUE;
      return FALSE;
    case kTypeCtl:
      if (filter & NDIS_PACKET_TYPE_802_11_PROMISCUOUS_CTRL) return TRUE;
      if (directed && (filter & NDIS_PACKET_TYPE_802_11_DIRECTED_CTRL)) return TRUE;
      if (broadcast && (filter & NDIS_PACKET_TYPE_802_11_BROADCAST_CTRL)) return TRUE;
      return FALSE;
    case kTypeData: {
      if (directed && (filter & NDIS_PACKET_TYPE_DIRECTED)) return TRUE;
      if (broadcast && (filter & NDIS_PACKET_TYPE_BROADCAST)) return TRUE;
      // Unlike management frames, broadcast data stops here when its own bit is off, so the
      // all-multicast bit cannot let it in.
      if (!group || broadcast) return FALSE;
      if (filter & NDIS_PACKET_TYPE_ALL_MULTICAST) return TRUE;
      const hw11_context* hw = ic->ic_hw11;
      if (!(filter & NDIS_PACKET_TYPE_MULTICAST) || hw == nullptr) return FALSE;
      // The count is capped at the 32 entries of the array before it bounds the loop.
      const ULONG count = hw->MulticastCount < HW11_MAX_MCAST ? hw->MulticastCount : HW11_MAX_MCAST;
      for (ULONG i = 0; i < count; i++)
        if (IEEE80211_ADDR_EQ(a1, hw->MulticastList[i])) return TRUE;
      return FALSE;
    }
    default:
      return FALSE;
  }
}

wbuf_t ieee80211_defrag(ieee80211_node* ni, wbuf_t wb, ULONG hdrlen) {
  const UCHAR* wh = wbuf_get_data(wb);
  const USHORT seqctl = Le16(wh + 22);
  // A sequence control value of 0x1232 means sequence 0x123, fragment 2.
  const USHORT seq = seqctl >> 4;
  const USHORT frag = seqctl & 0x0F;
  const BOOLEAN more = (wh[1] & kFc1MoreFrag) ? TRUE : FALSE;
  // An unfragmented frame with no chain pending skips the lock. With one pending it goes on, fails
  // the match below, and takes the old chain's place as the result.
  if (!more && frag == 0 && ni->ni_rxfrag == nullptr) return wb;
  ieee80211_node_table* nt = ni->ni_table;
  if (nt == nullptr) {
    wbuf_release(wb);
    return nullptr;
  }
  // The chain changes under the table's lock, which the ageing takes for writing; buffers are
  // given back after the lock is released.
  wbuf_t stale = nullptr;
  wbuf_t result = nullptr;
  LOCK_STATE ls;
  NdisAcquireReadWriteLock(&nt->nt_lock, FALSE, &ls);
  ni->ni_rxfragstamp = ieee80211_tick_count();
  wbuf_t chain = ni->ni_rxfrag;
  if (chain != nullptr) {
    UCHAR* fh = wbuf_get_data(chain);
    const USHORT first = Le16(fh + 22);
    // A fragment continues the chain only with the same sequence number, the next fragment number,
    // the same two addresses and a full header to strip. Anything else makes the chain stale.
    if (seq != (first >> 4) || frag != (first & 0x0F) + 1 || !IEEE80211_ADDR_EQ(wh + 4, fh + 4) ||
        !IEEE80211_ADDR_EQ(wh + 10, fh + 10) || wbuf_get_pktlen(wb) < hdrlen) {
      stale = chain;
      ni->ni_rxfrag = nullptr;
      chain = nullptr;
    }
  }
  if (chain == nullptr) {
    // A later fragment without its beginning can never be completed, so it is released together
    // with any stale chain.
    if (frag != 0) {
      NdisReleaseReadWriteLock(&nt->nt_lock, &ls);
      if (stale != nullptr) wbuf_release(stale);
      wbuf_release(wb);
      return nullptr;
    }
    chain = wb;
  } else {
    UCHAR* fh = wbuf_get_data(chain);
    // The first buffer's header carries the latest sequence control, so the next fragment is
    // compared with the one just added: after 0 and 1 it expects 2.
    fh[22] = wh[22];
    fh[23] = wh[23];
    // Only the first fragment keeps its header; the others contribute their payload.
    wbuf_pull(wb, (USHORT)hdrlen);
    wbuf_append(chain, wb);
  }
  if (more) {
    ni->ni_rxfrag = chain;
  } else {
    ni->ni_rxfrag = nullptr;
    // The whole frame goes up: fragment number 0, and no more fragments to come.
    UCHAR* fh = wbuf_get_data(chain);
    fh[22] &= 0xF0;
    fh[1] &= (UCHAR)~kFc1MoreFrag;
    result = chain;
  }
  NdisReleaseReadWriteLock(&nt->nt_lock, &ls);
  if (stale != nullptr) wbuf_release(stale);
  return result;
}

void ieee80211_defrag_age(ieee80211_vap* vap, ULONGLONG age) {
  ieee80211_node_table* nt = &vap->iv_ic->ic_sta;
  const ULONGLONG now = ieee80211_tick_count();
  // Chains are taken off under the lock and released after it, a few at a time.
  constexpr int kBatch = 16;
  for (;;) {
    wbuf_t expired[kBatch];
    int n = 0;
    LOCK_STATE ls;
    // Exclusive, since chains are detached from nodes while the list is walked.
    NdisAcquireReadWriteLock(&nt->nt_lock, TRUE, &ls);
    for (ieee80211_node* ni = nt->nt_node; ni != nullptr && n < kBatch; ni = ni->ni_list_next) {
      // The age is in the unit of ieee80211_tick_count. The stamp is renewed on each pass of
      // ieee80211_defrag through its lock, so a chain still receiving fragments does not expire.
      if (ni->ni_rxfrag != nullptr && ni->ni_rxfragstamp + age < now) {
        expired[n++] = ni->ni_rxfrag;
        ni->ni_rxfrag = nullptr;
      }
    }
    NdisReleaseReadWriteLock(&nt->nt_lock, &ls);
    for (int i = 0; i < n; i++) wbuf_release(expired[i]);
    // Fewer than 16 means the walk reached the end of the list. A full batch starts again from the
    // head, where nodes already handled no longer have a chain.
    if (n < kBatch) return;
  }
}

int ieee80211_decap_qos(ieee80211_vap* vap, wbuf_t wb, ULONG hdrspace) {
  UCHAR* wh = wbuf_get_data(wb);
  if (!IsQosData(wh)) return 0;
  const ULONG field = QosFieldLength(vap->iv_ic, wh);
  wbuf_set_qos(wb);
  // Flag and TID go into the buffer first, because the next step overwrites the field they come
  // from.
  wbuf_set_tid(wb, wh[QosOffset(wh)] & 0x0F);
  // The header slides forward over the QoS field: with a 26-byte header, 24 bytes move up by 2 and
  // the pull drops the first 2. The ranges overlap, hence memmove.
  std::memmove(wh + field, wh, hdrspace - field);
  wh = wbuf_pull(wb, (USHORT)field);
  // Clearing the bit makes ieee80211_hdrsize agree with the shortened header, which the splits
  // rely on.
  wh[0] &= (UCHAR)~kFc0Qos;
  return 0;
}

NDIS_STATUS ieee80211_check_privacy_exemption(STA_CONTEXT* sta, wbuf_t wb, UCHAR* wh, USHORT len) {
  (void)wb;
  if (len < kMinExemptionFrame) return NDIS_STATUS_NOT_ACCEPTED;
  ieee80211_vap* vap = &sta->Vap;
  if (vap->iv_ic->ic_flags_ext & IEEE80211_FEXT_SAFEMODE) return 0;
  const BOOLEAN group = IEEE80211_IS_MULTICAST(wh + 4) ? TRUE : FALSE;
  // Remembered here because the bit is cleared in the header before the last test uses it.
  const BOOLEAN wasProtected = (wh[1] & kFc1Protected) ? TRUE : FALSE;
  const DOT11_PRIVACY_EXEMPTION_LIST* list = sta->Config.PrivacyExemptionList;
  if (list != nullptr && list->uNumOfEntries >= 1) {
    const USHORT packetType = group ? DOT11_EXEMPT_MULTICAST : DOT11_EXEMPT_UNICAST;
    USHORT etherType;
    // Taken in wire order and compared with the entry without a swap; the copy avoids an unaligned
    // read.
    std::memcpy(&etherType, wh + 30, sizeof etherType);
    // The station keeps the list's capacity in uTotalNumOfEntries.
    const ULONG count = list->uNumOfEntries < list->uTotalNumOfEntries ? list->uNumOfEntries : list->uTotalNumOfEntries;
    for (ULONG i = 0; i < count; i++) {
      const DOT11_PRIVACY_EXEMPTION& e = list->PrivacyExemptionEntries[i];
      if (e.usEtherType != etherType ||
          (e.usExemptionPacketType != packetType && e.usExemptionPacketType != DOT11_EXEMPT_BOTH))
        continue;
      // This action accepts plain frames and refuses protected ones.
      if (e.usExemptionActionType == DOT11_EXEMPT_ALWAYS) return wasProtected ? NDIS_STATUS_NOT_ACCEPTED : 0;
      if (e.usExemptionActionType == DOT11_EXEMPT_ON_KEY_MAPPING_KEY_UNAVAILABLE) {
        // A plain unicast frame is refused once a key for its sender exists. Group frames are
        // accepted without a key lookup.
        if (!wasProtected && !group && Hw11FindUnicastKey(vap, wh + 10) != nullptr) return NDIS_STATUS_NOT_ACCEPTED;
        // Accepted frames go up with a plain header, decrypted ones too.
        wh[1] &= (UCHAR)~kFc1Protected;
        return 0;
      }
      // Another action ends the search, since the first matching entry decides, and the general
      // rule below applies.
      break;
    }
  }
  wh[1] &= (UCHAR)~kFc1Protected;
  // Without an exemption, a plain frame is refused only if the station excludes unencrypted
  // traffic; that refusal is also counted as a decryption failure.
  if (!sta->Config.ExcludeUnencrypted || wasProtected) return 0;
  if (group) sta->McastExcludedCount++;
  else sta->UcastExcludedCount++;
  vap->iv_mac_stats[group ? IEEE80211_MAC_STATS_MCAST : IEEE80211_MAC_STATS_UCAST].ms_decrypt_failure++;
  return NDIS_STATUS_NOT_ACCEPTED;
}

int ieee80211_amsdu_split(ieee80211_node* ni, wbuf_t wb) {
  ieee80211_vap* vap = ni->ni_vap;
  Counters c = CountersOf(vap, wb);
  // Without its QoS field a data header has 24 bytes, or 30 with four addresses, so 32 is enough.
  UCHAR hdr[32];
  const ULONG hdrlen = ieee80211_hdrsize(wbuf_get_data(wb));
  // Saved before the pull, as each new buffer needs this header with its own addresses.
  std::memcpy(hdr, wbuf_get_data(wb), hdrlen);
  wbuf_pull(wb, (USHORT)hdrlen);
  SplitWalk(vap, wb, hdr, hdrlen, FALSE, c.phy, c.mac);
  // The subframes went up as copies, so the original is released however far the walk came.
  wbuf_release(wb);
  return kTypeData;
}

int ieee80211_ff_split(ieee80211_node* ni, wbuf_t wb) {
  ieee80211_vap* vap = ni->ni_vap;
  const UCHAR* wh = wbuf_get_data(wb);
  const ULONG hdrlen = ieee80211_hdrsize(wh);
  // The EtherType sits 6 bytes into the 8 that follow the header. Testing the length first covers
  // that read, and on 0 the buffer has not been changed.
  if (wbuf_get_pktlen(wb) < hdrlen + 8 || Be16(wh + hdrlen + 6) != kEtherTypeFastFrame) return 0;
  Counters c = CountersOf(vap, wb);
  UCHAR hdr[32];
  std::memcpy(hdr, wh, hdrlen);
  wbuf_pull(wb, (USHORT)(hdrlen + 8));
  // The fast-frame header is 6 bytes; a frame that ends inside it carries nothing.
  if (wbuf_get_pktlen(wb) < 6) {
    wbuf_release(wb);
    return 1;
  }
  const UCHAR* ffh = wbuf_get_data(wb);
  const ULONG word = (ULONG)ffh[0] | (ULONG)ffh[1] << 8 | (ULONG)ffh[2] << 16 | (ULONG)ffh[3] << 24;
  // The top 6 bits of the little-endian word must be zero, so a fourth byte of 4 or more is
  // refused.
  if (word >> 26) {
    vap->iv_stats.is_rx_ff_badhdr++;
    wbuf_release(wb);
    return 1;
  }
  vap->iv_stats.is_rx_ff++;
  // Skips the whole 6-byte header, though only its first four bytes were examined.
  wbuf_pull(wb, 6);
  SplitWalk(vap, wb, hdr, hdrlen, TRUE, c.phy, c.mac);
  wbuf_release(wb);
  return 1;
}

void ieee80211_fill_recv_context(ieee80211_vap* vap, wbuf_t wb, DOT11_EXTSTA_RECV_CONTEXT* ctx) {
  ieee80211_ic* ic = vap->iv_ic;
  ctx->Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
  ctx->Header.Revision = DOT11_EXTSTA_RECV_CONTEXT_REVISION_1;
  static_assert(sizeof(DOT11_EXTSTA_RECV_CONTEXT) == 48);
  ctx->Header.Size = (USHORT)sizeof(DOT11_EXTSTA_RECV_CONTEXT);
  // Mode and channel are those current when the context is filled; nothing about them is read from
  // the buffer.
  ctx->uPhyId = ic->ic_hw11 != nullptr ? Hw11ModeToPhyId(ic, ic->ic_curmode) : 0;
  ctx->uChCenterFrequency = ic->ic_curchan != nullptr ? ic->ic_curchan->chan_freq : 0;
  // Shifts the buffer's relative signal value by 95, so 40 is reported as -55.
  ctx->lRSSI = wbuf_get_rssi(wb) - 95;
  ctx->ucDataRate = (UCHAR)wbuf_get_rate(wb);
}

// Gives the channel the radio is on at the time of the call, and 0 when the buffer has no node or
// the radio no channel.
ULONG ieee80211_wbuf_chan_freq(wbuf_t wb) {
  ieee80211_node* ni = wbuf_get_node(wb);
  if (ni == nullptr || ni->ni_ic->ic_curchan == nullptr) return 0;
  return ni->ni_ic->ic_curchan->chan_freq;
}
