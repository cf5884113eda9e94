// Management frame input: beacons and probe responses, probe requests, authentication,
// association responses, deauthentication, disassociation and action frames.
#include <cstring>

#include "extensible/sta_api.h"
#include "extensible/sta_context.h"
#include "kyr/winvista/kyr_hw.h"
#include "net80211/ieee80211_hw.h"
#include "net80211/ieee80211_ie.h"
#include "net80211/ieee80211_mgmt.h"
#include "net80211/ieee80211_node.h"
#include "net80211/ieee80211_proto.h"
#include "net80211/ieee80211_scan.h"
#include "net80211/ieee80211_scan_entry.h"
#include "net80211/ieee80211_var.h"
#include "winvista/mp_wbuf.h"

namespace {

// HT20, HT40PLUS and HT40MINUS are tested as a group with a plain AND, so a channel counts as HT
// when one of the three bits is set.
constexpr ULONG kHtFlags = IEEE80211_CHAN_HT20 | IEEE80211_CHAN_HT40PLUS | IEEE80211_CHAN_HT40MINUS;
constexpr ULONG kHt40Flags = IEEE80211_CHAN_HT40PLUS | IEEE80211_CHAN_HT40MINUS;
constexpr ULONG kFixedBeacon = 12;  // time stamp, beacon interval, capability

// DOT11_CIPHER_ALGORITHM values under which HT is not used.
constexpr ULONG kCipherWep40 = 1, kCipherTkip = 2, kCipherWep104 = 5, kCipherWep = 0x101;
// Link speeds in bit/s that are reported for an HT association. They are fixed by channel width,
// not worked out from the negotiated HT rates.
constexpr ULONGLONG kHtLinkSpeed40 = 300000000ull;
constexpr ULONGLONG kHtLinkSpeed20 = 130000000ull;
constexpr ULONG kStaticTurbo = IEEE80211_CHAN_STURBO | IEEE80211_CHAN_T;

// For patterns of several bits: a plain AND would already be true when one of the bits matches.
inline bool has_all(ULONG flags, ULONG pattern) { return (flags & pattern) == pattern; }
inline bool valid_chan(const ieee80211_channel* c) { return c != nullptr && c != ieee80211_chan_any(); }
// Gives 0 for a null or "any" channel, so flag tests on the result come out false and callers need
// no check of their own.
inline ULONG chan_flags(const ieee80211_channel* c) { return valid_chan(c) ? c->chan_flags : 0; }
// Reads byte by byte because frame fields are little-endian and may sit at odd addresses: bytes
// 0x34 0x12 give 0x1234.
inline USHORT le16(const UCHAR* p) { return static_cast<USHORT>(p[0] | (p[1] << 8)); }

inline const UCHAR* addr1(const UCHAR* wh) { return wh + 4; }
inline const UCHAR* addr2(const UCHAR* wh) { return wh + 10; }
inline const UCHAR* addr3(const UCHAR* wh) { return wh + 16; }

// The elements of [p, end): calls fn(element) for each one that fits. False when an element runs
// past the end.
template <typename Fn>
bool walk_elements(const UCHAR* p, const UCHAR* end, Fn&& fn) {
  // An element needs its id and length bytes. A single leftover byte at the end stops the loop and
  // still counts as success.
  while (end - p >= 2) {
    // Checked before fn runs, so a callback may read ie[2] up to ie[1 + ie[1]] without a bounds
    // test. With 6 bytes left and a length byte of 5, the element needs 7 and the walk fails;
    // elements before it have already been handed to fn.
    if (p + 2 + p[1] > end) return false;
    fn(p);
    p += 2 + p[1];
  }
  return true;
}

inline void discard(ieee80211_vap* vap) { vap->iv_stats.is_rx_mgtdiscard++; }

// Address 1 is ours and address 3 is the node's BSSID.
inline bool for_us(const ieee80211_node* ni, const UCHAR* wh) {
  // Group-addressed frames fail this test, since address 1 has to equal our own address.
  return IEEE80211_ADDR_EQ(addr1(wh), ni->ni_ic->ic_myaddr) && IEEE80211_ADDR_EQ(addr3(wh), ni->ni_bssid);
}

inline bool oui_is(const UCHAR* ie, const UCHAR (&oui)[3], UCHAR type) {
  // The length of at least 4 covers the three OUI bytes and the type byte, ie[2] to ie[5], before
  // they are read.
  return ie[1] >= 4 && ie[2] == oui[0] && ie[3] == oui[1] && ie[4] == oui[2] && ie[5] == type;
}

// A vendor capability element of version 1 whose capability byte can be read.
inline bool vendor_caps_v1(const UCHAR* ie) {
  return ie != nullptr && ieee80211_is_vendor_caps_ie(ie) && ie[1] >= IEEE80211_VENDOR_CAPS_MIN_LEN &&
         ie[IEEE80211_VENDOR_CAPS_VERSION_OFFSET] == 1;
}

inline void set_flag(ieee80211_ic* ic, ULONG bit, bool on) {
  if (on)
    ieee80211_ic_set_flags(ic, bit);
  else
    ieee80211_ic_clear_flags(ic, bit);
}

inline ULONGLONG highest_rate_bps(const ieee80211_node* ni) {
  const ieee80211_rateset* rs = &ni->ni_rates;
  // An empty set gives 0, which also keeps the index below from wrapping.
  if (rs->rs_nrates == 0) return 0;
  // Takes the last entry as the highest rate, so the set has to be in ascending order; association
  // asks for that with IEEE80211_F_DOSORT. The mask strips the basic-rate flag from the rate byte.
  return ieee80211_rate_to_bps(rs->rs_rates[rs->rs_nrates - 1] & IEEE80211_RATE_VAL);
}

// What a beacon asks of the channel: a switch target and a Quiet element, copied out of the scan
// entry so that they outlive its reference.
struct SpectrumMgmt {
  // Stays null when no switch was announced or the channel lookup found nothing;
  // ieee80211_recv_beacon then queues no switch.
  ieee80211_channel* target = nullptr;
  bool have_quiet = false;
  // Id, length and the six body bytes of a Quiet element; have_quiet tells whether they are
  // filled.
  UCHAR quiet[8] = {};
};

void take_spectrum_mgmt(ieee80211_vap* vap, STA_BSS_ENTRY* se, SpectrumMgmt* sm) {
  constexpr int kCsaMinLen = 2;    // mode, new channel
  constexpr int kQuietMinLen = 6;  // count, period, duration, offset
  const UCHAR* csa = ieee80211_scan_entry_csa(se);
  if (csa != nullptr) {
    // csa[2] is the mode and csa[3] the new channel number, hence the minimum body length of 2.
    if (csa[1] >= kCsaMinLen) sm->target = ieee80211_find_channel_byieee(vap, csa[3]);
    // A channel switch element takes precedence: when one is present, the Quiet element of the
    // same frame is not looked at.
    return;
  }
  const UCHAR* quiet = ieee80211_scan_entry_quiet(se);
  if (quiet != nullptr && quiet[1] >= kQuietMinLen) {
    // Copies exactly 8 bytes, the size of sm->quiet. The length byte is then set to 6, because a
    // longer element is cut here and its own length would no longer match the copy.
    std::memcpy(sm->quiet, quiet, 2 + kQuietMinLen);
    sm->quiet[1] = kQuietMinLen;
    sm->have_quiet = true;
  }
}

// Traffic indication map of our access point's beacon.
void take_tim(ieee80211_node* ni, const UCHAR* tim) {
  ieee80211_ic* ic = ni->ni_ic;
  const int len = tim[1];
  if (len < 2) return;
  if (len >= 3) {
    const UCHAR bmctl = tim[4];
    if (bmctl & 0x01) ieee80211_pwrsave_tim_mcast(ic);
    // The two top bits of the association ID field are not part of the number, so they are masked
    // off before it is used as a bit index.
    const int aid = ni->ni_associd & 0x3FFF;
    // The upper seven bits of the bitmap control byte give the number of the first bitmap byte
    // sent, which is even. Bit 0 is the multicast flag tested above.
    const int n1 = bmctl & 0xFE;
    // The element holds only bytes n1 to n2 of the full bitmap: its length minus count, period and
    // control. A length of 3 makes n2 = n1 - 1, so no byte matches.
    const int n2 = n1 + len - 4;
    const int byte = aid / 8;
    // The range test has to come first, since it keeps the index inside the element. Example: aid
    // 20 is byte 2, bit 4; with bmctl 0x02 and len 4, n1 = n2 = 2, so tim[5] is tested against
    // 0x10.
    if (n1 <= byte && byte <= n2 && (tim[5 + byte - n1] & (1u << (aid % 8)))) ieee80211_pwrsave_tim_unicast(ic);
  }
  ni->ni_dtim_count = tim[2];
  ni->ni_dtim_period = tim[3];
}

// Dynamic turbo as our access point announces it.
void take_turbo(ieee80211_node* ni, STA_BSS_ENTRY* se) {
  ieee80211_vap* vap = ni->ni_vap;
  ieee80211_ic* ic = vap->iv_ic;
  // Dynamic turbo needs the capability on both sides: in what the access point's node recorded and
  // in our own features.
  if (!(vap->iv_bss->ni_vendor_cap & IEEE80211_VCAP_TURBOP) || !(vap->iv_features & IEEE80211_VCAP_TURBOP)) return;
  const UCHAR* vc = ieee80211_scan_entry_vendor_caps(se);
  if (!vendor_caps_v1(vc)) return;
  ieee80211_channel* cur = ic->ic_curchan;
  if (!valid_chan(cur)) return;
  // One switch at a time: a queued one has not moved the channel yet.
  if (ic->ic_hw11->TurboWorkItem != nullptr) return;
  const bool boost = (vc[IEEE80211_VENDOR_CAPS_CAP_OFFSET] & IEEE80211_VCAP_BOOST) != 0;
  const bool turbo = (cur->chan_flags & IEEE80211_CHAN_TURBO) != 0;
  // Stays 0 when the channel already matches the announcement, and then no link speed is
  // indicated.
  ULONGLONG speed = 0;
  if (boost && !turbo) {
    // The channel's live flags stay as they are; the wanted flags go into the pending fields,
    // filled before the switch is queued.
    cur->chan_pending_flags = cur->chan_flags | IEEE80211_CHAN_TURBO;
    cur->chan_pending_byte = 1;
    Hw11QueueTurboSwitch(ic);
    // Turbo doubles the rate: a highest rate of 54 Mbit/s is indicated as 108 Mbit/s.
    speed = 2 * highest_rate_bps(ni);
  } else if (!boost && turbo) {
    cur->chan_pending_flags = cur->chan_flags & ~static_cast<ULONG>(IEEE80211_CHAN_TURBO);
    cur->chan_pending_byte = 1;
    Hw11QueueTurboSwitch(ic);
    speed = highest_rate_bps(ni);
  }
  if (speed != 0) Hw11IndicateLinkSpeed(ic, speed);
}

// Station op mode: what a beacon or probe response of our access point changes.
void track_bss(ieee80211_node* ni, STA_BSS_ENTRY* se, USHORT capinfo, ULONGLONG tstamp, SpectrumMgmt* sm) {
  ieee80211_vap* vap = ni->ni_vap;
  ieee80211_ic* ic = vap->iv_ic;
  ni->ni_tstamp = tstamp;
  // Restarts the beacon-miss reckoning. A probe response from the access point counts here as
  // well, not only a beacon.
  vap->iv_bmiss_time = OS_GET_TIME();

  const UCHAR erp = ieee80211_scan_entry_erp(se);
  // The ERP byte is compared with the one stored in the node, so the flags are touched only on a
  // change. Bit 0x02 asks for protection, bit 0x04 for the long (Barker) preamble: going from 0x00
  // to 0x06 sets both flags, going back clears both.
  if (erp != ni->ni_erp) {
    set_flag(ic, IEEE80211_F_USEPROT, (erp & 0x02) != 0);
    ni->ni_erp = erp;
    set_flag(ic, IEEE80211_F_USEBARKER, (erp & 0x04) != 0);
  }

  // The XOR leaves the short-slot bit set only if it differs from the value last recorded in the
  // node.
  if ((capinfo ^ ni->ni_capinfo) & IEEE80211_CAPINFO_SHORT_SLOTTIME) {
    const ULONG f = chan_flags(ic->ic_bsschan);
    // 802.11a and 5 GHz HT channels use the short slot whatever the beacon says; elsewhere the
    // capability bit decides.
    const bool on = has_all(f, IEEE80211_CHAN_A) || ((f & IEEE80211_CHAN_5GHZ) && (f & kHtFlags)) ||
                    (capinfo & IEEE80211_CAPINFO_SHORT_SLOTTIME);
    ieee80211_set_shortslot(ic, on ? 1 : 0);
    // Only the short-slot bit is written back. That ends the difference found above, so the next
    // beacon with the same bit does not set the slot time again; the other capability bits keep
    // their recorded values.
    ni->ni_capinfo = static_cast<USHORT>((ni->ni_capinfo & ~IEEE80211_CAPINFO_SHORT_SLOTTIME) |
                                         (capinfo & IEEE80211_CAPINFO_SHORT_SLOTTIME));
  }

  const UCHAR* tim = ieee80211_scan_entry_tim(se);
  if (tim != nullptr) take_tim(ni, tim);

  const UCHAR* wme = ieee80211_scan_entry_wme(se);
  // WME parameters count only if the association negotiated QoS; without that, or without a
  // parameter element, the U-APSD flag is dropped.
  if ((ni->ni_flags & IEEE80211_NODE_QOS) && wme != nullptr && ieee80211_is_wme_param_ie(wme)) {
    UCHAR qos = 0;
    const int r = ieee80211_parse_wmeparams(vap, wme, &qos);
    if (r >= 0 && (qos & 0x80)) ni->ni_flags |= IEEE80211_NODE_UAPSD;
    if (r > 0) ieee80211_wme_update_if_enabled(vap);
  } else {
    ni->ni_flags &= static_cast<USHORT>(~IEEE80211_NODE_UAPSD);
  }

  if (capinfo & IEEE80211_CAPINFO_SPECTRUM_MGMT) take_spectrum_mgmt(vap, se, sm);
  take_turbo(ni, se);

  // HT elements are followed only while the BSS channel itself is an HT channel.
  if (chan_flags(ic->ic_bsschan) & kHtFlags) {
    const UCHAR* htcap = ieee80211_scan_entry_htcap_body(vap, se);
    if (htcap != nullptr) ieee80211_parse_htcap(ni, htcap);
    const UCHAR* htinfo = ieee80211_scan_entry_htinfo_body(vap, se);
    if (htinfo != nullptr) {
      const ULONG old = ni->ni_chwidth;
      ieee80211_parse_htinfo(ni, htinfo);
      // The hardware is told only on a real change of width. ic_cwm_width is updated before
      // kyr_newchwidth is called.
      if (ni->ni_chwidth != old) {
        ic->ic_cwm_width = ni->ni_chwidth;
        kyr_newchwidth(ni);
      }
    }
  }
}

}  // namespace

// Routes a management frame to its handler by subtype and ignores subtypes it does not list. It
// does not free wb, and neither do the handlers in this unit.
void ieee80211_recv_mgmt(ieee80211_node* ni, wbuf* wb, ULONG subtype) {
  switch (subtype) {
    case IEEE80211_FC0_SUBTYPE_ASSOC_RESP:
    case IEEE80211_FC0_SUBTYPE_REASSOC_RESP:
      ieee80211_recv_assocresp(ni, wb, subtype);
      break;
    case IEEE80211_FC0_SUBTYPE_PROBE_REQ:
      ieee80211_recv_probereq(ni, wb);
      break;
    case IEEE80211_FC0_SUBTYPE_PROBE_RESP:
    case IEEE80211_FC0_SUBTYPE_BEACON:
      ieee80211_recv_beacon(ni, wb, subtype);
      break;
    case IEEE80211_FC0_SUBTYPE_DISASSOC:
      ieee80211_recv_disassoc(ni, wb);
      break;
    case IEEE80211_FC0_SUBTYPE_AUTH:
      ieee80211_recv_auth(ni, wb);
      break;
    case IEEE80211_FC0_SUBTYPE_DEAUTH:
      ieee80211_recv_deauth(ni, wb);
      break;
    case IEEE80211_FC0_SUBTYPE_ACTION:
      ieee80211_recv_action(ni, wb);
      break;
    default:
      break;
  }
}

// Tells whether a beacon or probe response belongs to the channel the radio is on. On 2.4 GHz,
// neighbouring channels overlap, so a frame can be heard off its own channel and would otherwise
// be recorded under the wrong one.
NTSTATUS ieee80211_check_channel_ie(ieee80211_node* ni, wbuf* wb) {
  ieee80211_ic* ic = ni->ni_ic;
  const UCHAR* wh = wb->data;
  const UCHAR* end = wh + wbuf_get_pktlen(wb);
  if (wbuf_get_pktlen(wb) < IEEE80211_HDR_LEN + kFixedBeacon) return STATUS_INVALID_PARAMETER;
  int chan = -1;
  const bool ok = walk_elements(wh + IEEE80211_HDR_LEN + kFixedBeacon, end, [&](const UCHAR* ie) {
    // The first byte of both elements is the primary channel number. The first such element in the
    // frame decides; later ones are ignored.
    if (chan < 0 && ie[1] >= 1 && (ie[0] == IEEE80211_ELEMID_DSPARMS || ie[0] == IEEE80211_ELEMID_HTINFO))
      chan = ie[2];
  });
  if (!ok) return STATUS_INVALID_PARAMETER;
  const int cur = valid_chan(ic->ic_curchan) ? ic->ic_curchan->chan_ieee : -1;
  // A frame that names no channel is taken to be on the current one. Example: on channel 6, a
  // frame naming 6 or nothing passes, while one naming 7 passes only if ic_bcn_chan_check is 1.
  if (chan < 0) chan = cur;
  if (chan == cur || ic->ic_bcn_chan_check == 1) return STATUS_SUCCESS;
  return STATUS_INVALID_PARAMETER;
}

// Works in two phases. While the scan entry is held, the frame updates the node, the beacon-miss
// time and a pending join; after its release, the Quiet and channel switch requests collected in
// sm are carried out.
void ieee80211_recv_beacon(ieee80211_node* ni, wbuf* wb, ULONG subtype) {
  ieee80211_vap* vap = ni->ni_vap;
  ieee80211_ic* ic = vap->iv_ic;
  hw11_context* hw = ic->ic_hw11;
  const UCHAR* wh = wb->data;
  if (!NT_SUCCESS(ieee80211_check_channel_ie(ni, wb))) return;

  STA_BSS_ENTRY* se = nullptr;
  if (!ieee80211_find_update_matched_scan_entry(vap, wb, &se)) return;

  const LONG rssi = wbuf_get_rssi(wb);
  ULONG our_beacon = 0;
  SpectrumMgmt sm;
  // The lookup can succeed without yielding an entry. The scan hook below still runs then, with
  // our_beacon at 0.
  if (se != nullptr) {
    const USHORT capinfo = ieee80211_scan_entry_capinfo(se);
    const ULONGLONG tstamp = ieee80211_scan_entry_tstamp(se);
    const ULONG opmode = ic->ic_opmode;
    if (opmode == IEEE80211_OPMODE_STATION) {
      // Only frames sent by the access point we are associated with may change BSS state; before
      // association ni_associd is 0 and nothing is tracked.
      if (ni->ni_associd != 0 && IEEE80211_ADDR_EQ(addr2(wh), ni->ni_bssid)) track_bss(ni, se, capinfo, tstamp, &sm);
      if (ni == vap->iv_bss && IEEE80211_ADDR_EQ(addr3(wh), ni->ni_bssid) && vap->iv_state == IEEE80211_STATE_RUN &&
          subtype == IEEE80211_FC0_SUBTYPE_BEACON) {
        our_beacon = 1;
        kyr_beacon_sync(ni, rssi);
      }
      // The exchange lets exactly one caller take JoinPending from 1 to 0, so a second beacon
      // cannot complete the same join again.
      if (InterlockedCompareExchange(&hw->JoinPending, 0, 1) == 1) {
        BOOLEAN cancelled = FALSE;
        NdisMCancelTimer(&hw->JoinTimer, &cancelled);
        StaJoinComplete(ic->ic_owner, NDIS_STATUS_SUCCESS);
      }
    } else if (opmode == IEEE80211_OPMODE_IBSS) {
      const bool ibss = (capinfo & IEEE80211_CAPINFO_IBSS) != 0;
      if (ibss) {
        // ni is kept if it is already the sender's own node. If it is the BSS node or belongs to
        // another address, a neighbour node is looked up or added, and this may yield null; the
        // code below checks for that.
        if (!(IEEE80211_ADDR_EQ(addr2(wh), ni->ni_macaddr) && ni != vap->iv_bss)) ni = ieee80211_add_neighbor(ni, se);
        if (ni != nullptr) ni->ni_tstamp = tstamp;
      }
      if (ni != nullptr) {
        ni->ni_rssi = rssi;
        ieee80211_node* bss = vap->iv_bss;
        const bool run = vap->iv_state == IEEE80211_STATE_RUN;
        // Compared with the BSS node's BSSID, not ni's, because ni may by now be a neighbour. A
        // beacon from any member of our cell therefore counts as ours.
        if (subtype == IEEE80211_FC0_SUBTYPE_BEACON && run && IEEE80211_ADDR_EQ(addr3(wh), bss->ni_bssid)) {
          bss->ni_tstamp = tstamp;
          vap->iv_bmiss_time = OS_GET_TIME();
          our_beacon = 1;
          kyr_beacon_sync(ni, rssi);
          if (capinfo & IEEE80211_CAPINFO_SPECTRUM_MGMT) take_spectrum_mgmt(vap, se, &sm);
        }
        // Stations of an IBSS adopt the later timer. A merge is considered only when the sender's
        // time stamp has reached or passed our own clock at the moment of reception.
        if (run && ni->ni_tstamp >= kyr_extend_rx_tsf(ic, wbuf_get_hwstamp(wb))) ieee80211_ibss_merge(ni);
        if (ibss) {
          StaAdhocPeerBeacon(ni);
          if (IEEE80211_ADDR_EQ(addr3(wh), ni->ni_bssid) && InterlockedCompareExchange(&hw->JoinPending, 0, 1) == 1)
            StaAdhocJoinComplete(ni, NDIS_STATUS_SUCCESS);
        }
      }
    }
    ieee80211_release_scan_entry(se);
  }

  ieee80211_scan_beacon_hook(ic, our_beacon);
  // ni can be null here if adding the neighbour failed.
  if (sm.have_quiet && ni != nullptr) kyr_set_quiet(ic, ni, sm.quiet);
  // A channel this radio does not have is not switched to.
  if (sm.target != nullptr && !(ic->ic_flags_ext & IEEE80211_FEXT_CSA_PENDING) && sm.target != ic->ic_bsschan) {
    // Set before queuing: if ieee80211_csa_done ran first, a later set would leave the flag on and
    // block further switches.
    ieee80211_ic_set_flags_ext(ic, IEEE80211_FEXT_CSA_PENDING);
    Hw11QueueChannelChange(ic, sm.target, ieee80211_csa_done);
  }
}

// Completion callback of the switch queued in ieee80211_recv_beacon. The BSS channel is updated
// before the flag is cleared, so a repeated announcement then compares equal to ic_bsschan and
// queues nothing.
void ieee80211_csa_done(ieee80211_ic* ic) {
  ic->ic_bsschan = ic->ic_curchan;
  ieee80211_ic_clear_flags_ext(ic, IEEE80211_FEXT_CSA_PENDING);
}

void ieee80211_recv_probereq(ieee80211_node* ni, wbuf* wb) {
  ieee80211_vap* vap = ni->ni_vap;
  ieee80211_ic* ic = vap->iv_ic;
  const UCHAR* wh = wb->data;
  const UCHAR* end = wh + wbuf_get_pktlen(wb);
  // Stations do not answer probes; other modes do so only while running. A group address as sender
  // cannot be replied to.
  if (ic->ic_opmode == IEEE80211_OPMODE_STATION || vap->iv_state != IEEE80211_STATE_RUN ||
      IEEE80211_IS_MULTICAST(addr2(wh))) {
    discard(vap);
    return;
  }

  const UCHAR* ssid = nullptr;
  const UCHAR* rates = nullptr;
  // The first SSID and the first rates element count; duplicates are ignored. A request with a
  // truncated element is dropped as a whole.
  const bool ok = walk_elements(wh + IEEE80211_HDR_LEN, end, [&](const UCHAR* ie) {
    switch (ie[0]) {
      case IEEE80211_ELEMID_SSID:
        if (ssid == nullptr) ssid = ie;
        break;
      case IEEE80211_ELEMID_RATES:
        if (rates == nullptr) rates = ie;
        break;
      default:
        break;
    }
  });
  if (!ok) return;
  if (rates == nullptr) {
    vap->iv_stats.is_rx_elem_missing++;
    return;
  }
  if (rates[1] > IEEE80211_RATE_MAXSIZE) {
    vap->iv_stats.is_rx_elem_toobig++;
    return;
  }
  if (ssid == nullptr) {
    vap->iv_stats.is_rx_elem_missing++;
    return;
  }
  if (ssid[1] > IEEE80211_NWID_LEN) {
    vap->iv_stats.is_rx_elem_toobig++;
    return;
  }
  ieee80211_node* bss = vap->iv_bss;
  const UCHAR ssid_len = ssid[1];
  // A zero-length SSID is the wildcard and matches any network. Otherwise the length is compared
  // first, which also bounds the memcmp.
  if (ssid_len != 0 && (ssid_len != bss->ni_esslen || std::memcmp(ssid + 2, bss->ni_essid, ssid_len) != 0)) {
    vap->iv_stats.is_rx_ssidmismatch++;
    return;
  }
  // With a hidden SSID the wildcard gets no answer, because a reply would reveal the network.
  if (ssid_len == 0 && (ic->ic_flags & IEEE80211_F_HIDESSID)) {
    vap->iv_stats.is_rx_ssidmismatch++;
    return;
  }

  bool temporary = false;
  // ni being the BSS node means the sender has no node of its own, so one is needed to address the
  // reply. A directed request in an IBSS adds a lasting peer; other senders get a temporary node.
  if (ni == bss) {
    if (ic->ic_opmode == IEEE80211_OPMODE_IBSS && IEEE80211_ADDR_EQ(addr1(wh), ic->ic_myaddr)) {
      ni = ieee80211_add_ibss_peer(vap, addr2(wh));
    } else {
      ni = ieee80211_tmp_node(vap, addr2(wh));
      temporary = true;
    }
    if (ni == nullptr) return;
  }
  ni->ni_rssi = wbuf_get_rssi(wb);

  if (ieee80211_scan_tx_allowed(ic)) {
    static const UCHAR kBroadcast[IEEE80211_ADDR_LEN] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    // A request sent to our own address is answered outright. A broadcast one depends on the
    // resync flag and, for the wildcard SSID, also on address 3 being broadcast or our BSSID.
    bool answer = IEEE80211_ADDR_EQ(addr1(wh), ic->ic_myaddr);
    if (!answer && kyr_get_resync_flag(ic)) {
      // A non-empty SSID already matched the BSS node's above.
      answer = ssid_len != 0 || IEEE80211_ADDR_EQ(addr3(wh), kBroadcast) || IEEE80211_ADDR_EQ(addr3(wh), bss->ni_bssid);
    }
    if (answer) ieee80211_send_proberesp(ni);
  }
  // Only the temporary node is released here, after the reply has been sent; the other nodes are
  // left alone.
  if (temporary) ieee80211_node_release(ni);
}

void ieee80211_recv_auth(ieee80211_node* ni, wbuf* wb) {
  ieee80211_vap* vap = ni->ni_vap;
  ieee80211_ic* ic = vap->iv_ic;
  const UCHAR* wh = wb->data;
  const ULONG len = wbuf_get_pktlen(wb);
  if (!for_us(ni, wh)) return;
  // Algorithm, sequence number and status take 2 bytes each and have to be present before they are
  // read.
  if (len < IEEE80211_HDR_LEN + 6) {
    discard(vap);
    return;
  }
  const UCHAR* body = wh + IEEE80211_HDR_LEN;
  const UCHAR* end = wh + len;
  const USHORT alg = le16(body);
  const USHORT seq = le16(body + 2);
  const USHORT status = le16(body + 4);
  const UCHAR* challenge = nullptr;
  ULONG challenge_len = 0;
  if (alg == IEEE80211_AUTH_ALG_SHARED) {
    const UCHAR* ie = body + 6;
    // The challenge element is optional at this point; a frame that ends after the fixed fields is
    // not an error yet.
    if (ie < end) {
      // First makes sure that the id and length bytes exist, then that the element's body ends
      // inside the frame.
      if (end - ie < 2 || ie + 2 + ie[1] > end) {
        vap->iv_stats.is_rx_auth_fail++;
        return;
      }
      if (ie[0] == IEEE80211_ELEMID_CHALLENGE) {
        challenge = ie + 2;
        challenge_len = ie[1];
      }
    }
    // Messages 2 and 3 of shared key authentication carry the challenge text, so they fail without
    // it. Messages 1 and 4 pass with a null challenge and length 0.
    if ((seq == 2 || seq == 3) && (challenge == nullptr || challenge_len == 0)) {
      vap->iv_stats.is_rx_auth_fail++;
      return;
    }
  }
  if (ic->ic_opmode == IEEE80211_OPMODE_IBSS)
    StaAdhocAuthReceived(ni, alg, seq);
  else if (ic->ic_opmode == IEEE80211_OPMODE_STATION)
    StaAuthResponseReceived(ni, alg, seq, status, challenge, challenge_len);
}

void ieee80211_recv_assocresp(ieee80211_node* ni, wbuf* wb, ULONG subtype) {
  (void)subtype;
  ieee80211_vap* vap = ni->ni_vap;
  const UCHAR* wh = wb->data;
  const ULONG len = wbuf_get_pktlen(wb);
  if (vap->iv_ic->ic_opmode != IEEE80211_OPMODE_STATION) {
    discard(vap);
    return;
  }
  if (!for_us(ni, wh)) return;
  if (len < IEEE80211_HDR_LEN + 6) {
    discard(vap);
    return;
  }
  const UCHAR* body = wh + IEEE80211_HDR_LEN;
  // The three fixed fields are capability, status and association ID. The remaining length cannot
  // wrap, since the check above guarantees header plus 6 bytes; it is 0 when no elements follow.
  StaAssocResponseReceived(ni, le16(body), le16(body + 2), le16(body + 4), body + 6, len - IEEE80211_HDR_LEN - 6, wb);
}

void ieee80211_recv_deauth(ieee80211_node* ni, wbuf* wb) {
  ieee80211_vap* vap = ni->ni_vap;
  ieee80211_ic* ic = vap->iv_ic;
  const UCHAR* wh = wb->data;
  if (!for_us(ni, wh)) return;
  if (wbuf_get_pktlen(wb) < IEEE80211_HDR_LEN + 2) {
    discard(vap);
    return;
  }
  const USHORT reason = le16(wh + IEEE80211_HDR_LEN);
  if (ic->ic_opmode == IEEE80211_OPMODE_IBSS)
    StaAdhocPeerLeft(ni, reason);
  else if (ic->ic_opmode == IEEE80211_OPMODE_STATION)
    StaDeauthReceived(ic->ic_owner, reason);
}

void ieee80211_recv_disassoc(ieee80211_node* ni, wbuf* wb) {
  ieee80211_vap* vap = ni->ni_vap;
  const UCHAR* wh = wb->data;
  if (!for_us(ni, wh)) return;
  if (wbuf_get_pktlen(wb) < IEEE80211_HDR_LEN + 2) {
    discard(vap);
    return;
  }
  // Disassociation matters only to a station; in an IBSS there is no association to end, so the
  // frame is ignored.
  if (vap->iv_ic->ic_opmode == IEEE80211_OPMODE_STATION) StaDisassocReceived(ni, le16(wh + IEEE80211_HDR_LEN));
}

void ieee80211_recv_action(ieee80211_node* ni, wbuf* wb) {
  ieee80211_vap* vap = ni->ni_vap;
  ieee80211_ic* ic = vap->iv_ic;
  const UCHAR* wh = wb->data;
  if (!for_us(ni, wh)) return;
  const ULONG len = wbuf_get_pktlen(wb) - IEEE80211_HDR_LEN;
  if (vap->iv_state != IEEE80211_STATE_RUN || len < 2) {
    discard(vap);
    return;
  }
  vap->iv_stats.is_rx_action++;
  const UCHAR* body = wh + IEEE80211_HDR_LEN;
  const bool ht = (ni->ni_flags & IEEE80211_NODE_HT) != 0;
  kyr_softc* sc = ieee80211_ic_to_softc(ic);
  // In this switch, return means the frame was dealt with or deliberately ignored, while break
  // leads to the discard count at the end. A break in the inner switch reaches it through the
  // outer one, so short and unknown frames are counted there.
  switch (body[0]) {
    case IEEE80211_ACTION_CAT_BA:
      if (!ht) return;
      switch (body[1]) {
        case IEEE80211_ACTION_BA_ADDBA_REQUEST: {
          // Category, action and dialog token take 1 byte each, then parameters, timeout and
          // starting sequence 2 bytes each: 9 in all.
          if (len < 9) break;
          USHORT param = le16(body + 3);
          // param is passed by address, so the callee may adjust it; the TID is taken from it
          // afterwards.
          if (kyr_addba_request_process(sc, ni, body[2], &param, le16(body + 5), le16(body + 7)) == 0) {
            ieee80211_action_req req{};
            req.category = IEEE80211_ACTION_CAT_BA;
            req.action = IEEE80211_ACTION_BA_ADDBA_RESPONSE;
            // The TID sits in bits 2 to 5 of the parameter field: 0x000E >> 2 is 3, so TID 3.
            req.tid = (param >> 2) & 0xF;
            ieee80211_send_action(ni, &req);
          }
          return;
        }
        case IEEE80211_ACTION_BA_ADDBA_RESPONSE:
          if (len < 9) break;
          kyr_addba_response_process(sc, ni, le16(body + 3), le16(body + 5));
          return;
        case IEEE80211_ACTION_BA_DELBA:
          if (len < 6) break;
          kyr_delba_process(sc, ni, le16(body + 2), le16(body + 4));
          return;
        default:
          break;
      }
      break;
    case IEEE80211_ACTION_CAT_HT:
      if (!ht) return;
      if (body[1] == IEEE80211_ACTION_HT_TXCHWIDTH) {
        if (len < 3) break;
        // A value of 1 means any supported width; other values are treated as 20 MHz only.
        const ULONG width = body[2] == 1 ? 1 : 0;
        if (width != ni->ni_chwidth) {
          ni->ni_chwidth = width;
          kyr_newchwidth(ni);
        }
        return;
      }
      if (body[1] == IEEE80211_ACTION_HT_SMPOWERSAVE) return;
      break;
    default:
      break;
  }
  discard(vap);
}

// Applies the elements of an association response to the node: first collects them in one walk,
// then sets rates, QoS, vendor capabilities and HT in that order, and last indicates the link
// speed. On failure the steps already done are not undone, so the caller must treat the node as
// not associated.
NTSTATUS ieee80211_process_asresp_elements(ieee80211_node* ni, const UCHAR* ies, ULONG len) {
  ieee80211_vap* vap = ni->ni_vap;
  ieee80211_ic* ic = vap->iv_ic;
  const UCHAR* rates = nullptr;
  const UCHAR* xrates = nullptr;
  const UCHAR* htcap = nullptr;
  const UCHAR* wme = nullptr;
  const UCHAR* vcaps = nullptr;
  const UCHAR* vwme = nullptr;
  walk_elements(ies, ies + len, [&](const UCHAR* ie) {
    switch (ie[0]) {
      case IEEE80211_ELEMID_RATES:
        if (rates == nullptr) rates = ie;
        break;
      case IEEE80211_ELEMID_XRATES:
        if (xrates == nullptr) xrates = ie;
        break;
      case IEEE80211_ELEMID_HTCAP:
        // Points at the body, not the element header. It fills htcap only if that is still empty,
        // whereas the vendor form below overwrites it, so the vendor form wins in either order.
        if (vap->iv_ht_dup_ie && htcap == nullptr && ie[1] >= IEEE80211_HTCAP_BODY_LEN) htcap = ie + 2;
        break;
      case IEEE80211_ELEMID_VENDOR:
        if (oui_is(ie, IEEE80211_WME_OUI, IEEE80211_WME_OUI_TYPE)) {
          if (wme == nullptr) wme = ie;
        } else if (vendor_caps_v1(ie)) {
          if (vcaps == nullptr) vcaps = ie;
        } else if (ieee80211_is_vendor_wme_ie(ie) && (ic->ic_vendor_features & 0x20)) {
          if (vwme == nullptr) vwme = ie;
        } else if (oui_is(ie, IEEE80211_HTVENDOR_OUI, IEEE80211_HTVENDOR_CAP_TYPE) && vap->iv_ht_vendor_ie) {
          // The capability body follows id, length, three OUI bytes and the type byte, so it
          // starts at ie + 6 and the element has to be 4 bytes longer than the body.
          if (ie[1] >= IEEE80211_HTCAP_BODY_LEN + 4) htcap = ie + 6;
        }
        break;
      default:
        break;
    }
  });

  // The rates element is mandatory, and its length is bounded before it goes on to rate setup;
  // extended rates may be null.
  if (rates == nullptr || rates[1] > IEEE80211_RATE_MAXSIZE) return STATUS_INVALID_PARAMETER;
  if (!ieee80211_setup_rates(ni, rates, xrates, IEEE80211_F_DOSORT | IEEE80211_F_DOFRATE | IEEE80211_F_DONEGO)) {
    kyr_debug_print("%s: association failed (rate set mismatch)\n", "ieee80211_process_asresp_elements");
    return STATUS_INVALID_PARAMETER;
  }

  const ULONG bssf = chan_flags(ic->ic_bsschan);
  ic->ic_assoc_5ghz = (has_all(bssf, IEEE80211_CHAN_A) || ((bssf & IEEE80211_CHAN_5GHZ) && (bssf & kHtFlags))) ? 1 : 0;
  const ULONG cipher = ic->ic_hw11->UnicastCipher;
  ic->ic_assoc_ucast_cipher = cipher;

  UCHAR qos = 0;
  if (wme != nullptr && ieee80211_parse_wmeparams(vap, wme, &qos) >= 0) {
    ni->ni_flags |= IEEE80211_NODE_QOS;
    ic->ic_assoc_wme = 1;
    ieee80211_wme_update_if_enabled(vap);
  } else {
    ni->ni_flags &= static_cast<USHORT>(~IEEE80211_NODE_QOS);
    ic->ic_assoc_wme = 0;
  }

  constexpr UCHAR kCopied = IEEE80211_VCAP_TURBOP | IEEE80211_VCAP_FF;
  // Cleared before copying, so that capabilities from an earlier association do not survive when
  // the element is absent.
  ni->ni_vendor_cap &= static_cast<UCHAR>(~kCopied);
  if (vcaps != nullptr) ni->ni_vendor_cap |= vcaps[IEEE80211_VENDOR_CAPS_CAP_OFFSET] & kCopied;

  // The vendor form of WME is a fallback, used only if the standard element did not turn QoS on.
  // This test therefore has to follow the WME step above.
  if (vwme != nullptr && !(ni->ni_flags & IEEE80211_NODE_QOS) && ieee80211_parse_vendor_wme(vap, vwme) > 0) {
    ni->ni_vendor_cap |= IEEE80211_VCAP_WME;
    ieee80211_wme_update_if_enabled(vap);
  } else {
    ni->ni_vendor_cap &= static_cast<UCHAR>(~IEEE80211_VCAP_WME);
  }

  const ULONG cur = chan_flags(ic->ic_curchan);
  // 802.11n does not allow HT rates with WEP or TKIP. With cipher 2 (TKIP) the association goes on
  // with legacy rates; with 4 (CCMP) HT stays possible if the channel and the element allow it.
  const bool use_ht = (cur & kHtFlags) && htcap != nullptr && cipher != kCipherWep && cipher != kCipherWep40 &&
                      cipher != kCipherWep104 && cipher != kCipherTkip;
  if (use_ht) {
    ieee80211_parse_htcap(ni, htcap);
    if (!ieee80211_setup_ht_rates(ni, htcap, IEEE80211_F_DOFRATE | IEEE80211_F_DONEGO | IEEE80211_F_DOBRS)) {
      kyr_debug_print("%s: association failed (rate set mismatch)\n", "ieee80211_process_asresp_elements");
      return STATUS_INVALID_PARAMETER;
    }
  } else {
    // Removes HT state left from an earlier association; ieee80211_recv_action also relies on this
    // flag to ignore block ack and HT frames from a non-HT peer.
    ni->ni_flags &= static_cast<USHORT>(~IEEE80211_NODE_HT);
    ni->ni_htcap = 0;
  }

  ULONGLONG speed;
  if (use_ht && ni->ni_htrates.rs_nrates > 0) {
    speed = (cur & kHt40Flags) ? kHtLinkSpeed40 : kHtLinkSpeed20;
  } else {
    speed = highest_rate_bps(ni);
    // Static turbo runs the channel at twice the rate, so 54 Mbit/s is indicated as 108. All bits
    // of the pattern have to be present.
    if (has_all(cur, kStaticTurbo)) speed *= 2;
  }
  Hw11IndicateLinkSpeed(ic, speed);
  return STATUS_SUCCESS;
}
