// Management, null-data and control frames this layer builds and sends itself.
#include <cstring>

#include <platform/dot11.h>

#include "kyr/winvista/kyr_hw.h"
#include "net80211/ieee80211_hw.h"
#include "net80211/ieee80211_ie.h"
#include "net80211/ieee80211_mgmt.h"
#include "net80211/ieee80211_node.h"
#include "net80211/ieee80211_output.h"
#include "net80211/ieee80211_var.h"
#include "winvista/mp_wbuf.h"

namespace {

// DOT11_AUTH_ALGORITHM values the builders test.
enum : ULONG {
  // The values are compared directly with AuthAlgorithm in ic_hw11, so they must stay equal to the
  // platform's numbering; renumbering them would silently change which security elements go out.
  kAuth80211SharedKey = 2,
  kAuthWpa = 3,
  kAuthWpaPsk = 4,
  kAuthRsna = 6,
  kAuthRsnaPsk = 7,
};
constexpr ULONG kCipherCcmp = 4;

// A set of alternatives, not a pattern: it is tested with a plain AND, so one HT width flag is
// enough. Passing it to has_all would demand all three at once.
constexpr ULONG kHtFlags = IEEE80211_CHAN_HT20 | IEEE80211_CHAN_HT40PLUS | IEEE80211_CHAN_HT40MINUS;

// Needed for channel constants made of several bits, where a plain AND would already accept a
// partial match.
inline bool has_all(ULONG flags, ULONG pattern) { return (flags & pattern) == pattern; }
inline bool valid_chan(const ieee80211_channel* c) { return c != nullptr && c != ieee80211_chan_any(); }
// A missing channel and the "any" channel both read as no flags, so callers can test flags without
// checking the pointer first.
inline ULONG chan_flags(const ieee80211_channel* c) { return valid_chan(c) ? c->chan_flags : 0; }

// Writes the low byte first whatever the host byte order, as 802.11 fields require: 0x1234 becomes
// 34 12. Returns the position behind the field, so calls can be chained.
inline UCHAR* put16(UCHAR* p, USHORT v) {
  p[0] = static_cast<UCHAR>(v);
  p[1] = static_cast<UCHAR>(v >> 8);
  return p + 2;
}

// The cast keeps the low 32 bits, so a millisecond count wraps after about 49.7 days; compare two
// values by unsigned difference, not by size.
inline ULONG now_ms() { return static_cast<ULONG>(OS_GET_TIME() / 10000); }

wbuf* alloc_frame(ieee80211_ic* ic, ULONG size) {
  return MpWbufAlloc(ieee80211_ic_to_adapter(ic), WBUF_KIND_INTERNAL, size);
}

// Stores the length and a new node reference, and hands the frame to the management transmit.
NTSTATUS output(ieee80211_node* ni, wbuf* wb, const UCHAR* end) {
  // The length is the distance from the start of the buffer, so end must point into this same
  // frame, just behind the last byte written.
  wbuf_set_pktlen(wb, static_cast<USHORT>(end - wb->data));
  // The frame gets a reference of its own, and the caller keeps the one it holds on ni. A frame
  // that already carries a node must not come through here, or the node would be referenced twice.
  wbuf_set_node(wb, ieee80211_ref_node(ni));
  return ieee80211_mgmt_output(ni->ni_vap, wb);
}

// A management frame with the usual addresses: our address, the node's, the node's BSSID.
UCHAR* setup_mgmt(ieee80211_node* ni, wbuf* wb, UCHAR fc0) {
  ieee80211_vap* vap = ni->ni_vap;
  UCHAR* frm = wb->data;
  ieee80211_send_setup(vap, ni, frm, static_cast<UCHAR>(IEEE80211_FC0_TYPE_MGT | fc0), vap->iv_ic->ic_myaddr,
                       ni->ni_macaddr, ni->ni_bssid);
  return frm + IEEE80211_HDR_LEN;
}

// Shared by deauthentication and disassociation, whose body is just the two-byte reason code; only
// the subtype differs.
NTSTATUS send_reason(ieee80211_node* ni, UCHAR subtype, USHORT reason) {
  wbuf* wb = alloc_frame(ni->ni_ic, IEEE80211_HDR_LEN + 2);
  if (wb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  UCHAR* frm = setup_mgmt(ni, wb, subtype);
  frm = put16(frm, reason);
  return output(ni, wb, frm);
}

// On success *rs points into the rate table of the ic, so it is borrowed and must not be freed.
// Without a valid current channel it returns false and leaves *rs untouched.
bool rates_of_mode(const ieee80211_ic* ic, const ieee80211_rateset** rs) {
  const ieee80211_channel* c = ic->ic_curchan;
  if (!valid_chan(c)) return false;
  *rs = &ic->ic_sup_rates[ieee80211_chan2mode(c)];
  return true;
}

}  // namespace

NTSTATUS ieee80211_send_probereq(ieee80211_node* ni, const UCHAR* sa, const UCHAR* da, const UCHAR* bssid,
                                 const UCHAR* ssid, ULONG ssid_len, const UCHAR* ie, ULONG ie_len) {
  ieee80211_vap* vap = ni->ni_vap;
  ieee80211_ic* ic = vap->iv_ic;
  // An overlong SSID is cut, not refused. This has to come before the size calculation, which
  // relies on the final length.
  if (ssid_len > IEEE80211_NWID_LEN) ssid_len = IEEE80211_NWID_LEN;
  // Header, SSID, both rate elements at their longest: the extra elements must fit behind them.
  const ULONG fixed = IEEE80211_HDR_LEN + 2 + ssid_len + 2 + 8 + 2 + (IEEE80211_RATE_MAXSIZE - 8);
  // Comparing against the remaining room, instead of adding ie_len to fixed, keeps a huge ie_len
  // from wrapping the sum and passing the test.
  if (ie_len > IEEE80211_MGMT_FRAME_MAX - fixed) return STATUS_INVALID_PARAMETER;

  wbuf* wb = alloc_frame(ic, fixed + ie_len);
  if (wb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  UCHAR* frm = wb->data;
  ieee80211_send_setup(vap, ni, frm, IEEE80211_FC0_TYPE_MGT | IEEE80211_FC0_SUBTYPE_PROBE_REQ, sa, da, bssid);
  frm += IEEE80211_HDR_LEN;
  frm = ieee80211_add_ssid(frm, ssid, ssid_len);
  const ieee80211_rateset* rs = nullptr;
  // Without a valid channel both rate elements are left out. The buffer is then larger than
  // needed, which does no harm because output() takes the length from frm.
  if (rates_of_mode(ic, &rs)) {
    frm = ieee80211_add_rates(frm, rs);
    frm = ieee80211_add_xrates(frm, rs);
  }
  if (ie != nullptr && ie_len != 0) {
    std::memcpy(frm, ie, ie_len);
    frm += ie_len;
  }
  return output(ni, wb, frm);
}

// The vap's BSS node serves as the sending node, so iv_bss must be set. Only the receiver address
// is fixed to broadcast; the BSSID is the caller's choice.
NTSTATUS ieee80211_send_probereq_bcast(ieee80211_vap* vap, const UCHAR* bssid, const DOT11_SSID* ssid,
                                       const UCHAR* ie, ULONG ie_len) {
  static const UCHAR kBroadcast[IEEE80211_ADDR_LEN] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  return ieee80211_send_probereq(vap->iv_bss, vap->iv_ic->ic_myaddr, kBroadcast, bssid, ssid->ucSSID,
                                 ssid->uSSIDLength, ie, ie_len);
}

// Two nodes are involved: ni is the station being answered and supplies the destination and the
// rates, while the vap's BSS node supplies the BSSID, beacon interval, SSID and vendor
// capabilities.
NTSTATUS ieee80211_send_proberesp(ieee80211_node* ni) {
  ieee80211_vap* vap = ni->ni_vap;
  ieee80211_ic* ic = vap->iv_ic;
  ieee80211_node* bss = vap->iv_bss;
  wbuf* wb = alloc_frame(ic, IEEE80211_MGMT_FRAME_MAX);
  if (wb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  UCHAR* start = wb->data;
  ieee80211_send_setup(vap, ni, start, IEEE80211_FC0_TYPE_MGT | IEEE80211_FC0_SUBTYPE_PROBE_RESP, ic->ic_myaddr,
                       ni->ni_macaddr, bss->ni_bssid);
  UCHAR* frm = start + IEEE80211_HDR_LEN;

  // The elements below depend on two channels that can differ: the current one decides ERP and HT,
  // the BSS channel decides the FHSS test and the power constraint.
  const ULONG cur = chan_flags(ic->ic_curchan);
  const ULONG bssf = chan_flags(ic->ic_bsschan);
  const bool ibss = ic->ic_opmode == IEEE80211_OPMODE_IBSS;

  std::memset(frm, 0, 8);  // time stamp: the device writes its TSF
  frm += 8;
  frm = put16(frm, bss->ni_intval);
  frm = put16(frm, ieee80211_mgmt_capinfo(vap, IEEE80211_CAPINFO_FOR_PROBERESP));
  frm = ieee80211_add_ssid(frm, bss->ni_essid, bss->ni_esslen);
  frm = ieee80211_add_rates(frm, &ni->ni_rates);
  // With no valid BSS channel the flags are 0, so the DS element is still written; its channel
  // number falls back to 0 only when the current channel is invalid too.
  if (!has_all(bssf, IEEE80211_CHAN_FHSS)) {
    *frm++ = IEEE80211_ELEMID_DSPARMS;
    *frm++ = 1;
    *frm++ = valid_chan(ic->ic_curchan) ? ic->ic_curchan->chan_ieee : 0;
  }
  if (ibss) {
    *frm++ = IEEE80211_ELEMID_IBSSPARMS;
    *frm++ = 2;
    *frm++ = 0;  // ATIM window
    *frm++ = 0;
  }
  if (ic->ic_flags_ext & IEEE80211_FEXT_COUNTRYIE) frm = ieee80211_add_country(frm, ic);
  // The constraint is how far the reference power lies below the channel's regulatory maximum,
  // never negative: a maximum of 20 and a reference of 17 give 3, while 17 and 20 give 0.
  if (ic->ic_flags & IEEE80211_F_DOTH) {
    const int maxreg = valid_chan(ic->ic_bsschan) ? ic->ic_bsschan->chan_maxregpower : 0;
    *frm++ = IEEE80211_ELEMID_PWRCNSTR;
    *frm++ = 1;
    *frm++ = maxreg > ic->ic_power_ref ? static_cast<UCHAR>(maxreg - ic->ic_power_ref) : 0;
  }
  // ERP information belongs to 2.4 GHz operation, so an HT channel counts only together with the 2
  // GHz flag; an HT channel without that flag gets no ERP element.
  if (has_all(cur, IEEE80211_CHAN_G) || has_all(cur, IEEE80211_CHAN_PUREG) ||
      ((cur & IEEE80211_CHAN_2GHZ) && (cur & kHtFlags)))
    frm = ieee80211_add_erp(frm, ic);
  if (ibss && ic->ic_hw11->AuthAlgorithm == kAuthRsnaPsk && ic->ic_hw11->UnicastCipher == kCipherCcmp)
    frm = ieee80211_add_security_ie(frm, vap, bss);
  frm = ieee80211_add_xrates(frm, &ni->ni_rates);
  if (ic->ic_opmode == IEEE80211_OPMODE_AP && (ic->ic_flags & IEEE80211_F_WME))
    frm = ieee80211_add_wme_param(frm, vap, (vap->iv_flags_ext & IEEE80211_VAP_FEXT_UAPSD) != 0);
  if (cur & kHtFlags) {
    frm = ieee80211_add_htcap(frm, ni);
    frm = ieee80211_add_htinfo(frm, ni);
  }
  if (bss->ni_vendor_cap != 0) frm = ieee80211_add_vendor_caps(frm, bss->ni_vendor_cap, bss->ni_vendor_capword);
  // The operating system's additional elements go last, and only when they fit the buffer.
  const ULONG used = static_cast<ULONG>(frm - start);
  // Elements that are too long are dropped whole and the response still goes out without them.
  if (vap->iv_app_ie != nullptr && vap->iv_app_ie_len != 0 && vap->iv_app_ie_len <= IEEE80211_MGMT_FRAME_MAX - used) {
    std::memcpy(frm, vap->iv_app_ie, vap->iv_app_ie_len);
    frm += vap->iv_app_ie_len;
  }
  return output(ni, wb, frm);
}

NTSTATUS ieee80211_send_auth(ieee80211_node* ni, USHORT seq, USHORT status, const UCHAR* challenge,
                             ULONG challenge_len) {
  ieee80211_ic* ic = ni->ni_ic;
  // The mask keeps the length within the element's one-byte length field. A null challenge gives
  // 0, and then no challenge element is written.
  const ULONG clen = challenge != nullptr ? (challenge_len & 0xFF) : 0;
  wbuf* wb = alloc_frame(ic, IEEE80211_HDR_LEN + 6 + 2 + clen);
  if (wb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  UCHAR* frm = setup_mgmt(ni, wb, IEEE80211_FC0_SUBTYPE_AUTH);
  // Shared key is announced only when that algorithm is configured. WPA and RSNA use open
  // authentication here, since their keys are negotiated after association.
  const USHORT alg =
      ic->ic_hw11->AuthAlgorithm == kAuth80211SharedKey ? IEEE80211_AUTH_ALG_SHARED : IEEE80211_AUTH_ALG_OPEN;
  frm = put16(frm, alg);
  frm = put16(frm, seq);
  frm = put16(frm, status);
  if (clen != 0) {
    *frm++ = IEEE80211_ELEMID_CHALLENGE;
    *frm++ = static_cast<UCHAR>(clen);
    std::memcpy(frm, challenge, clen);
    frm += clen;
  }
  // The third frame of a shared-key exchange returns the challenge encrypted, so the protected bit
  // is set in the second frame control byte. It must follow setup_mgmt, which builds the header.
  if (challenge != nullptr && seq == 3) wb->data[1] |= IEEE80211_FC1_WEP;
  return output(ni, wb, frm);
}

NTSTATUS ieee80211_send_deauth(ieee80211_node* ni, USHORT reason) {
  return send_reason(ni, IEEE80211_FC0_SUBTYPE_DEAUTH, reason);
}

NTSTATUS ieee80211_send_disassoc(ieee80211_node* ni, USHORT reason) {
  return send_reason(ni, IEEE80211_FC0_SUBTYPE_DISASSOC, reason);
}

// Only builds the request and returns its length; nothing is sent. No buffer size is passed, so
// the caller must provide room for the longest possible set of elements.
ULONG ieee80211_build_assocreq(ieee80211_node* ni, UCHAR* buf, BOOLEAN reassoc) {
  ieee80211_vap* vap = ni->ni_vap;
  ieee80211_ic* ic = vap->iv_ic;
  const hw11_context* hw = ic->ic_hw11;
  ieee80211_send_setup(vap, ni, buf,
                       IEEE80211_FC0_TYPE_MGT | (reassoc ? IEEE80211_FC0_SUBTYPE_REASSOC_REQ
                                                         : IEEE80211_FC0_SUBTYPE_ASSOC_REQ),
                       ic->ic_myaddr, ni->ni_macaddr, ni->ni_bssid);
  UCHAR* frm = buf + IEEE80211_HDR_LEN;
  frm = put16(frm, ieee80211_mgmt_capinfo(vap, IEEE80211_CAPINFO_FOR_ASSOCREQ));
  frm = put16(frm, ic->ic_lintval);
  if (reassoc) {
    std::memcpy(frm, ni->ni_bssid, IEEE80211_ADDR_LEN);
    frm += IEEE80211_ADDR_LEN;
  }
  frm = ieee80211_add_ssid(frm, vap->iv_des_ssid[0].ssid, vap->iv_des_ssid[0].len);
  frm = ieee80211_add_rates(frm, &ni->ni_rates);
  if (ic->ic_flags & IEEE80211_F_DOTH) frm = ieee80211_add_powercap_chans(frm, ic);
  // The RSN element goes between the rate elements, whereas the WPA element, which is vendor
  // specific, is added at the very end. The two conditions exclude each other, so at most one is
  // written.
  if (hw->AuthAlgorithm == kAuthRsna || hw->AuthAlgorithm == kAuthRsnaPsk)
    frm = ieee80211_add_security_ie(frm, vap, ni);
  frm = ieee80211_add_xrates(frm, &ni->ni_rates);
  // WME is offered only when it is enabled locally, the node's elements showed it, and safe mode
  // is off.
  if ((ic->ic_flags & IEEE80211_F_WME) && (ni->ni_elem_flags & IEEE80211_NODE_ELEM_WME) &&
      !(ic->ic_flags_ext & IEEE80211_FEXT_SAFEMODE))
    frm = ieee80211_add_wme_info(frm, vap);
  if (chan_flags(ic->ic_curchan) & kHtFlags) frm = ieee80211_add_htcap(frm, ni);
  if (ic->ic_vendor_features & (IEEE80211_VCAP_TURBOP | IEEE80211_VCAP_FF)) {
    const ieee80211_node* bss = vap->iv_bss;
    // Only features that both the BSS and this vap have survive the AND; when none is left, the
    // element is omitted.
    UCHAR cap = static_cast<UCHAR>(bss->ni_vendor_cap & vap->iv_features);
    if (cap & IEEE80211_VCAP_TURBOP) {
      const ieee80211_channel* c = ni->ni_chan;
      // Turbo is claimed only if a turbo channel exists at the node's frequency; otherwise both
      // turbo bits are cleared and the remaining capabilities are kept.
      if (!valid_chan(c) || ieee80211_find_channel(ic, c->chan_freq, c->chan_flags | IEEE80211_CHAN_TURBO) == nullptr)
        cap &= static_cast<UCHAR>(~(IEEE80211_VCAP_TURBOP | IEEE80211_VCAP_TURBO_PRIME));
    }
    if (cap != 0) frm = ieee80211_add_vendor_caps(frm, cap, bss->ni_vendor_capword);
  }
  if ((hw->AuthAlgorithm == kAuthWpa || hw->AuthAlgorithm == kAuthWpaPsk) && ic->ic_opmode != IEEE80211_OPMODE_IBSS)
    frm = ieee80211_add_security_ie(frm, vap, ni);
  return static_cast<ULONG>(frm - buf);
}

NTSTATUS ieee80211_send_nulldata(ieee80211_node* ni, ULONG pm) {
  ieee80211_vap* vap = ni->ni_vap;
  ieee80211_ic* ic = vap->iv_ic;
  wbuf* wb = alloc_frame(ic, IEEE80211_HDR_LEN);
  if (wb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  UCHAR* frm = wb->data;
  ieee80211_send_setup(vap, ni, frm, IEEE80211_FC0_TYPE_DATA | IEEE80211_FC0_SUBTYPE_NODATA, ic->ic_myaddr,
                       ni->ni_macaddr, ni->ni_bssid);
  // A nonzero pm announces power save in the header and marks the wbuf as well, so the transmit
  // path can tell this frame from an ordinary null frame.
  if (pm) {
    frm[1] |= IEEE80211_FC1_PWR_MGT;
    wbuf_set_pwrsave(wb);
  }
  wbuf_set_tid(wb, 0);
  wbuf_set_pktlen(wb, IEEE80211_HDR_LEN);
  // This frame goes straight to kyr_tx_mgt_send and not through output(), so length and node
  // reference have to be set here.
  wbuf_set_node(wb, ieee80211_ref_node(ni));
  kyr_pwrsave_awake(ieee80211_ic_to_softc(ic));
  vap->iv_pwrsave.ips_last_activity = now_ms();
  return kyr_tx_mgt_send(wb);
}

// The returned frame already holds its node reference but has no length yet. The caller fills in
// *body, sets the length and sends it without output(). On failure *body is left unchanged.
wbuf* ieee80211_alloc_action(ieee80211_node* ni, UCHAR subtype, UCHAR** body) {
  // Both ADDBA frames reach this: category and action, a one-byte token and three 16-bit fields, 2
  // + 1 + 6 = 9. A longer action body needs a larger value.
  constexpr ULONG kLongestBody = 9;
  wbuf* wb = alloc_frame(ni->ni_ic, IEEE80211_HDR_LEN + kLongestBody);
  if (wb == nullptr) return nullptr;
  *body = setup_mgmt(ni, wb, subtype);
  wbuf_set_node(wb, ieee80211_ref_node(ni));
  return wb;
}

NTSTATUS ieee80211_send_action(ieee80211_node* ni, const ieee80211_action_req* req) {
  const bool ba = req->category == IEEE80211_ACTION_CAT_BA && req->action <= IEEE80211_ACTION_BA_DELBA;
  const bool ht = req->category == IEEE80211_ACTION_CAT_HT && req->action == IEEE80211_ACTION_HT_TXCHWIDTH;
  // Unsupported requests are refused before allocation, so no frame or node reference has to be
  // undone.
  if (!ba && !ht) return STATUS_INVALID_PARAMETER;

  ieee80211_ic* ic = ni->ni_ic;
  UCHAR* frm = nullptr;
  wbuf* wb = ieee80211_alloc_action(ni, IEEE80211_FC0_SUBTYPE_ACTION, &frm);
  if (wb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  *frm++ = req->category;
  *frm++ = req->action;
  kyr_softc* sc = ieee80211_ic_to_softc(ic);
  const UCHAR tid = static_cast<UCHAR>(req->tid);
  if (ht) {
    *frm++ = ic->ic_cwm_width == 1 ? 1 : 0;
  } else if (req->action == IEEE80211_ACTION_BA_ADDBA_REQUEST) {
    USHORT param = 0, timeout = 0, seqctl = 0;
    // The driver core supplies the block-ack values; the zeros above are only starting values.
    kyr_addba_request_setup(sc, ni, tid, &param, &timeout, &seqctl);
    *frm++ = static_cast<UCHAR>(tid + 1);  // dialog token
    frm = put16(frm, param);
    frm = put16(frm, timeout);
    frm = put16(frm, seqctl);
  } else if (req->action == IEEE80211_ACTION_BA_ADDBA_RESPONSE) {
    UCHAR token = 0;
    USHORT status = 0, param = 0, timeout = 0;
    kyr_addba_response_setup(sc, ni, tid, &token, &status, &param, &timeout);
    *frm++ = token;
    frm = put16(frm, status);
    frm = put16(frm, param);
    frm = put16(frm, timeout);
  } else {
    // DELBA parameters: initiator in bit 11, TID in bits 12 to 15. TID 5 from the initiator gives
    // 0x0800 | 0x5000 = 0x5800, sent as 00 58.
    frm = put16(frm, static_cast<USHORT>(((req->initiator & 1) << 11) | ((req->tid & 0xF) << 12)));
    frm = put16(frm, static_cast<USHORT>(req->reason));
  }
  wbuf_set_pktlen(wb, static_cast<USHORT>(frm - wb->data));
  // Calls the management transmit directly because ieee80211_alloc_action has already taken the
  // reference that output() would add.
  return ieee80211_mgmt_output(ni->ni_vap, wb);
}

NTSTATUS ieee80211_send_bar(ieee80211_node* ni, UCHAR tid, USHORT start) {
  // Frame control 2, duration 2, two addresses of 6, control 2 and starting sequence 2 make 20
  // bytes. With only two addresses the header is written by hand.
  constexpr ULONG kBarLen = 20;
  ieee80211_ic* ic = ni->ni_ic;
  wbuf* wb = alloc_frame(ic, kBarLen);
  if (wb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  UCHAR* frm = wb->data;
  *frm++ = IEEE80211_FC0_TYPE_CTL | IEEE80211_FC0_SUBTYPE_BAR;
  *frm++ = 0;
  frm = put16(frm, 0);  // duration: the driver core's
  std::memcpy(frm, ni->ni_macaddr, IEEE80211_ADDR_LEN);
  frm += IEEE80211_ADDR_LEN;
  std::memcpy(frm, ic->ic_myaddr, IEEE80211_ADDR_LEN);
  frm += IEEE80211_ADDR_LEN;
  // The TID sits in the top four bits: TID 5 gives 0x5004.
  frm = put16(frm, static_cast<USHORT>((tid << 12) | 0x0004));
  // The low four bits are the fragment number, left at 0. Sequence 100 becomes 0x0640, and the
  // cast drops anything above 12 bits of sequence number.
  frm = put16(frm, static_cast<USHORT>(start << 4));
  return output(ni, wb, frm);
}

// Takes over the caller's node reference: it travels with the frame, or is released here when the
// frame is too long or allocation fails. The caller must not release it in either case.
NTSTATUS ieee80211_send_rawframe(ieee80211_node* ni, const UCHAR* frame, ULONG len) {
  wbuf* wb = len <= IEEE80211_MGMT_FRAME_MAX ? alloc_frame(ni->ni_ic, len) : nullptr;
  if (wb == nullptr) {
    ieee80211_node_release(ni);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  std::memcpy(wb->data, frame, len);
  wbuf_set_pktlen(wb, static_cast<USHORT>(len));
  wbuf_set_node(wb, ni);
  return ieee80211_mgmt_output(ni->ni_vap, wb);
}
