// The beacon frame: built into a beacon buffer with the positions of its changing parts recorded,
// and refreshed in place before the driver core (re)starts it.
#include "net80211/ieee80211_beacon.h"

#include <cstring>

#include "kyr/winvista/kyr_hw.h"
#include "net80211/ieee80211_channel.h"
#include "net80211/ieee80211_hw.h"
#include "net80211/ieee80211_ie.h"
#include "net80211/ieee80211_mgmt.h"
#include "net80211/ieee80211_node.h"
#include "net80211/ieee80211_proto.h"
#include "net80211/ieee80211_var.h"
#include "winvista/mp_wbuf.h"

namespace {

// Authentication and cipher of an RSN IBSS that advertises its security element.
constexpr ULONG kAuthRsnaPsk = 7;
constexpr ULONG kCipherCcmp = 4;
constexpr UCHAR kVendorAggrMode = 0x40;  // vendor feature: WME aggressive mode

// Tested with a plain &, so one of the three bits is enough to count as HT.
constexpr ULONG kHtFlags = IEEE80211_CHAN_HT20 | IEEE80211_CHAN_HT40PLUS | IEEE80211_CHAN_HT40MINUS;
// Distance from the start of the HT information element to its body. The vendor form wraps the
// same body behind a longer prefix, so the width bit is in byte 3 of the standard form and byte 7
// of the vendor form.
constexpr ULONG kHtInfoStdBody = 2;     // element id and length
constexpr ULONG kHtInfoVendorBody = 6;  // id, length, OUI and type

inline bool valid_chan(const ieee80211_channel* c) { return c != nullptr && c != ieee80211_chan_any(); }
// Answers 0 for a null or "any" channel, so callers can test flags without checking the pointer
// first.
inline ULONG chan_flags(const ieee80211_channel* c) { return valid_chan(c) ? c->chan_flags : 0; }
// Demands every bit of the pattern, where a plain & would pass on one.
inline bool has_all(ULONG flags, ULONG pattern) { return (flags & pattern) == pattern; }

// Writes the low byte first, whatever the alignment of p, and answers the position after it.
inline UCHAR* put16(UCHAR* p, USHORT v) {
  p[0] = static_cast<UCHAR>(v);
  p[1] = static_cast<UCHAR>(v >> 8);
  return p + 2;
}

// 2 GHz OFDM, dynamic CCK-OFDM, or 2 GHz HT.
bool wants_erp(ULONG f) {
  return has_all(f, IEEE80211_CHAN_G) || has_all(f, IEEE80211_CHAN_PUREG) ||
         ((f & IEEE80211_CHAN_2GHZ) && (f & kHtFlags));
}

// Sets or clears the 40 MHz bit (bit 2 of body byte 1) of the HT information body at body.
void set_ht_width(UCHAR* body, bool wide) {
  if (wide)
    body[1] |= 0x04;
  else
    body[1] &= static_cast<UCHAR>(~0x04);
}

struct ieee80211_beacon_update_args {
  ieee80211_node* ni;
  ieee80211_beacon_offsets* bo;
  wbuf* wb;
  int mcast;
};

// Handles a due channel switch first, since that rebuilds the body and moves the recorded
// positions, then patches the changing fields through those positions. Elements are overwritten
// where they stand, so nothing here may change their length.
void ieee80211_beacon_update_locked(ieee80211_beacon_update_args* a) {
  ieee80211_node* ni = a->ni;
  ieee80211_beacon_offsets* bo = a->bo;
  ieee80211_vap* vap = ni->ni_vap;
  ieee80211_ic* ic = vap->iv_ic;

  // A channel switch announced in our beacons is due: rebuild the body on the new channel.
  if (has_all(ic->ic_flags, IEEE80211_F_DOTH | IEEE80211_F_CHANSWITCH) &&
      vap->iv_chanchange_count == ic->ic_chanswitch_count) {
    vap->iv_chanchange_count = 0;
    ieee80211_channel* c = ieee80211_find_channel_byieee(vap, ic->ic_chanswitch_ieee);
    if (c == nullptr) return;
    // Set before the rebuild, because ieee80211_beacon_build takes the channel number, ERP and HT
    // decisions from ic_bsschan.
    ic->ic_bsschan = c;
    UCHAR* frame = a->wb->data;
    UCHAR* end = ieee80211_beacon_build(ni, bo, frame + IEEE80211_HDR_LEN);
    // The new channel can add or drop elements, so the packet length has to follow the new end.
    wbuf_set_pktlen(a->wb, static_cast<USHORT>(end - frame));
    ic->ic_flags &= ~IEEE80211_F_CHANSWITCH;
    // The device is retuned only when the channel really differs from the current one.
    if (c != ic->ic_curchan) {
      ic->ic_curchan = c;
      kyr_set_channel(ic);
    }
  }

  put16(bo->bo_caps, ieee80211_mgmt_capinfo(vap, IEEE80211_CAPINFO_FOR_BEACON));

  if (ic->ic_flags & IEEE80211_F_WME) {
    ieee80211_wme_state* wme = &ic->ic_wme;
    if (ic->ic_vendor_features & kVendorAggrMode) {
      // Aggressive mode is on while high-priority traffic stays at or below the threshold and goes
      // off once it exceeds it.
      const bool busy = wme->wme_hipri_traffic > wme->wme_hipri_switch_thresh;
      if (wme->wme_flags & IEEE80211_WME_F_AGGRMODE) {
        if (busy) {
          wme->wme_flags &= ~IEEE80211_WME_F_AGGRMODE;
          ieee80211_wme_update_if_enabled(vap);
          // Restarting from the hysteresis value instead of 0 makes the mode slower to return.
          // With a threshold of 10 and a hysteresis of 4, a count of 11 switches it off, and a
          // rise of 7 from the new start is enough to count as busy again.
          wme->wme_hipri_traffic = wme->wme_hipri_switch_hysteresis;
        } else {
          wme->wme_hipri_traffic = 0;
        }
      } else if (busy) {
        // Still busy with the mode already off: only the counter restarts, again with its head
        // start.
        wme->wme_hipri_traffic = wme->wme_hipri_switch_hysteresis;
      } else {
        wme->wme_flags |= IEEE80211_WME_F_AGGRMODE;
        ieee80211_wme_update_if_enabled(vap);
        wme->wme_hipri_traffic = 0;
      }
    }
    // bo_wme is null when the body was built without WME. Clearing the flag afterwards keeps later
    // refreshes from rewriting the element until another change is flagged.
    if ((ic->ic_flags & IEEE80211_F_WMEUPDATE) && bo->bo_wme != nullptr) {
      ieee80211_add_wme_param(bo->bo_wme, vap, (vap->iv_flags_ext & IEEE80211_VAP_FEXT_UAPSD) != 0);
      ic->ic_flags &= ~IEEE80211_F_WMEUPDATE;
    }
  }

  if ((chan_flags(ic->ic_bsschan) & kHtFlags) && bo->bo_htinfo != nullptr) {
    const bool wide = ic->ic_cwm_width == 1;
    UCHAR* e = bo->bo_htinfo;
    // The element id tells which of the two forms was written, and with it where the body starts.
    const bool vendor = e[0] == IEEE80211_ELEMID_VENDOR;
    set_ht_width(e + (vendor ? kHtInfoVendorBody : kHtInfoStdBody), wide);
    if (vendor && vap->iv_ht_dup_ie) {
      // Steps over the vendor element by its own length byte: with e[1] = 26 the next element
      // starts at e + 28. Its id is checked before the width bit is changed, so both copies agree.
      UCHAR* dup = e + 2 + e[1];
      if (dup[0] == IEEE80211_ELEMID_HTINFO) set_ht_width(dup + kHtInfoStdBody, wide);
    }
  }
}

}  // namespace

// Writes the elements one after another, moving frm along and noting positions in bo. frm must lie
// IEEE80211_HDR_LEN bytes into the frame, because the start of the frame is worked out from it.
UCHAR* ieee80211_beacon_build(ieee80211_node* ni, ieee80211_beacon_offsets* bo, UCHAR* frm) {
  ieee80211_vap* vap = ni->ni_vap;
  ieee80211_ic* ic = vap->iv_ic;
  ieee80211_node* bss = vap->iv_bss;
  UCHAR* const start = frm - IEEE80211_HDR_LEN;
  const bool ibss = ic->ic_opmode == IEEE80211_OPMODE_IBSS;

  // Without a BSS channel the frame is still built; the channel-dependent parts are left out
  // or carry 0.
  if (!valid_chan(ic->ic_bsschan)) kyr_debug_print("no bss chan\n");
  const ULONG bssf = chan_flags(ic->ic_bsschan);

  std::memset(frm, 0, 8);  // time stamp: the device writes its TSF
  frm += 8;
  frm = put16(frm, ieee80211_node_intval(ni));
  // After 8 bytes of time stamp and 2 of interval, so always at body byte 10.
  bo->bo_caps = frm;
  frm = put16(frm, ieee80211_mgmt_capinfo(vap, IEEE80211_CAPINFO_FOR_BEACON));
  // A hidden network still sends the SSID element, but with length 0.
  if (ic->ic_flags & IEEE80211_F_HIDESSID)
    frm = ieee80211_add_ssid(frm, nullptr, 0);
  else
    frm = ieee80211_add_ssid(frm, ni->ni_essid, ni->ni_esslen);
  frm = ieee80211_add_rates(frm, &ni->ni_rates);
  if (!has_all(bssf, IEEE80211_CHAN_FHSS)) {
    *frm++ = IEEE80211_ELEMID_DSPARMS;
    *frm++ = 1;
    *frm++ = valid_chan(ic->ic_bsschan) ? ic->ic_bsschan->chan_ieee : 0;
  }

  // Recorded before the branch, so it marks whichever element follows: 4 bytes for an IBSS, 6 for
  // a TIM.
  bo->bo_tim = frm;
  if (ibss) {
    *frm++ = IEEE80211_ELEMID_IBSSPARMS;
    *frm++ = 2;
    *frm++ = 0;  // ATIM window
    *frm++ = 0;
    bo->bo_tim_present = 0;
  } else {
    *frm++ = IEEE80211_ELEMID_TIM;
    *frm++ = 4;
    *frm++ = 0;  // DTIM count
    *frm++ = vap->iv_dtim_period;
    *frm++ = 0;  // bitmap control
    *frm++ = 0;  // one bitmap byte
    bo->bo_tim_present = 1;
  }
  bo->bo_tim_trailer = frm;

  if (ic->ic_flags_ext & IEEE80211_FEXT_COUNTRYIE) frm = ieee80211_add_country(frm, ic);
  if (ic->ic_flags & IEEE80211_F_DOTH) {
    // The constraint is how far the regulatory maximum exceeds the reference power, never below 0:
    // a maximum of 20 with a reference of 17 gives 3, and a reference of 20 or more gives 0.
    const int maxreg = valid_chan(ic->ic_bsschan) ? ic->ic_bsschan->chan_maxregpower : 0;
    *frm++ = IEEE80211_ELEMID_PWRCNSTR;
    *frm++ = 1;
    *frm++ = maxreg > ic->ic_power_ref ? static_cast<UCHAR>(maxreg - ic->ic_power_ref) : 0;
  }
  bo->bo_pwrcnstr_trailer = frm;

  // Cleared first, as are bo_wme and bo_htinfo below, so a rebuild without the element leaves no
  // position from the earlier body.
  bo->bo_erp = nullptr;
  if (wants_erp(bssf)) {
    bo->bo_erp = frm;
    frm = ieee80211_add_erp(frm, ic);
  }
  if (ibss && ic->ic_hw11->AuthAlgorithm == kAuthRsnaPsk && ic->ic_hw11->UnicastCipher == kCipherCcmp)
    frm = ieee80211_add_security_ie(frm, vap, bss);
  frm = ieee80211_add_xrates(frm, &ni->ni_rates);

  bo->bo_wme = nullptr;
  if (ic->ic_flags & IEEE80211_F_WME) {
    bo->bo_wme = frm;
    frm = ieee80211_add_wme_param(frm, vap, (vap->iv_flags_ext & IEEE80211_VAP_FEXT_UAPSD) != 0);
    // The element just written holds the current parameters, so a pending update is already
    // satisfied.
    ic->ic_flags &= ~IEEE80211_F_WMEUPDATE;
  }

  bo->bo_htinfo = nullptr;
  if (bssf & kHtFlags) {
    frm = ieee80211_add_htcap(frm, ni);
    bo->bo_htinfo = frm;
    frm = ieee80211_add_htinfo(frm, ni);
  }
  bo->bo_ht_trailer = frm;

  if (bss->ni_vendor_cap != 0) frm = ieee80211_add_vendor_caps(frm, bss->ni_vendor_cap, bss->ni_vendor_capword);
  bo->bo_vendor_trailer = frm;

  // The operating system's additional elements go last, and only when they fit the buffer.
  const ULONG used = static_cast<ULONG>(frm - start);
  // Compares with the room left after header and body, since used counts from the start of the
  // frame. Elements that do not fit are left out whole, not cut short.
  if (vap->iv_app_ie != nullptr && vap->iv_app_ie_len != 0 && vap->iv_app_ie_len <= IEEE80211_MGMT_FRAME_MAX - used) {
    std::memcpy(frm, vap->iv_app_ie, vap->iv_app_ie_len);
    frm += vap->iv_app_ie_len;
  }

  // Both trailer lengths run to the end of the frame, so they can be taken only after the last
  // element is in.
  bo->bo_tim_trailerlen = static_cast<USHORT>(frm - bo->bo_tim_trailer);
  bo->bo_pwrcnstr_trailerlen = static_cast<USHORT>(frm - bo->bo_pwrcnstr_trailer);
  return frm;
}

wbuf* ieee80211_beacon_alloc(ieee80211_node* ni, ieee80211_beacon_offsets* bo) {
  ieee80211_vap* vap = ni->ni_vap;
  ieee80211_ic* ic = vap->iv_ic;
  wbuf* wb = MpWbufAlloc(ieee80211_ic_to_adapter(ic), WBUF_KIND_BEACON, IEEE80211_MGMT_FRAME_MAX);
  // Leaves before the node reference is taken, so the caller has nothing to release.
  if (wb == nullptr) return nullptr;
  static const UCHAR kBroadcast[IEEE80211_ADDR_LEN] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  UCHAR* frame = wb->data;
  frame[0] = IEEE80211_FC0_TYPE_MGT | IEEE80211_FC0_SUBTYPE_BEACON;
  frame[1] = 0;
  frame[2] = 0;  // duration
  frame[3] = 0;
  // The three addresses are the broadcast receiver at 4, this station at 10 and the BSSID at 16.
  std::memcpy(frame + 4, kBroadcast, IEEE80211_ADDR_LEN);
  std::memcpy(frame + 10, ic->ic_myaddr, IEEE80211_ADDR_LEN);
  std::memcpy(frame + 16, ni->ni_bssid, IEEE80211_ADDR_LEN);
  frame[22] = 0;  // sequence control
  frame[23] = 0;
  UCHAR* end = ieee80211_beacon_build(ni, bo, frame + IEEE80211_HDR_LEN);
  // The length covers the header as well, so it is measured from frame and not from the body.
  wbuf_set_pktlen(wb, static_cast<USHORT>(end - frame));
  wbuf_set_node(wb, ieee80211_ref_node(ni));
  return wb;
}

int ieee80211_beacon_update(ieee80211_node* ni, ieee80211_beacon_offsets* bo, wbuf* wb, int mcast) {
  // The arguments can live on the stack because the call below finishes before this function
  // returns.
  ieee80211_beacon_update_args args{ni, bo, wb, mcast};
  ieee80211_beacon_update_locked(&args);
  return 0;
}
