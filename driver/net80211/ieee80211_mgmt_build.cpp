// Element builders, the capability rules and the radio's country element image.
#include <cstring>

#include "extensible/sta_api.h"
#include "net80211/ieee80211_ie.h"
#include "net80211/ieee80211_mgmt.h"
#include "net80211/ieee80211_node.h"
#include "net80211/ieee80211_proto.h"
#include "net80211/ieee80211_var.h"

namespace {

// Writes the information elements and the capability field of management frames. Each builder
// writes at a cursor and returns the position after its last byte, so calls can be chained; an
// unchanged cursor means the element was left out. The builders take no buffer length, so the
// caller must provide room for the largest form of each. Both HT builders fill a zeroed body and
// pass it to add_ht_element, which picks the vendor or standard form. The country element is
// prepared once in the radio's state by ieee80211_build_countryie and copied from there until the
// band changes. 16-bit fields go out low byte first.
inline UCHAR* put16(UCHAR* p, USHORT v) {
  p[0] = static_cast<UCHAR>(v);
  p[1] = static_cast<UCHAR>(v >> 8);
  return p + 2;
}

inline UCHAR* put_oui(UCHAR* p, const UCHAR (&oui)[3], UCHAR type) {
  p[0] = oui[0];
  p[1] = oui[1];
  p[2] = oui[2];
  p[3] = type;
  return p + 4;
}

// Both a null pointer and the any-channel wildcard count as having no channel.
inline bool valid_chan(const ieee80211_channel* c) { return c != nullptr && c != ieee80211_chan_any(); }
// Zero flags make every band or width test fail, so the country code falls back to 5 GHz without a
// channel.
inline ULONG chan_flags(const ieee80211_channel* c) { return valid_chan(c) ? c->chan_flags : 0; }

constexpr ULONG kHt40Flags = IEEE80211_CHAN_HT40PLUS | IEEE80211_CHAN_HT40MINUS;

// One bit per MCS of the set: all of them, or only the basic ones.
void mcs_bitmap(UCHAR* map, const ieee80211_rateset* rs, bool basic_only) {
  for (int i = 0; i < rs->rs_nrates; ++i) {
    if (basic_only && !(rs->rs_rates[i] & IEEE80211_RATE_BASIC)) continue;
    // The basic mark shares the byte with the MCS number and has to be masked off before it is
    // used as an index.
    const int m = rs->rs_rates[i] & IEEE80211_RATE_VAL;
    // MCS 13 sets bit 5 of byte 1. Bits are only added, so the caller's map must start zeroed.
    map[m >> 3] |= static_cast<UCHAR>(1u << (m & 7));
  }
}

// Writes an HT element in the vendor or the standard form, and the standard duplicate behind a
// vendor form when asked.
UCHAR* add_ht_element(UCHAR* frm, const ieee80211_vap* vap, UCHAR std_id, UCHAR vendor_type, const UCHAR* body,
                      int body_len) {
  // The vendor form takes body_len + 6 bytes and the standard one body_len + 2. A 26-byte body
  // sent in both forms needs 32 + 28 = 60 bytes.
  if (vap->iv_ht_vendor_ie) {
    *frm++ = IEEE80211_ELEMID_VENDOR;
    *frm++ = static_cast<UCHAR>(body_len + 4);
    frm = put_oui(frm, IEEE80211_HTVENDOR_OUI, vendor_type);
    std::memcpy(frm, body, static_cast<size_t>(body_len));
    frm += body_len;
    if (!vap->iv_ht_dup_ie) return frm;
  }
  *frm++ = std_id;
  *frm++ = static_cast<UCHAR>(body_len);
  std::memcpy(frm, body, static_cast<size_t>(body_len));
  return frm + body_len;
}

}  // namespace

USHORT ieee80211_mgmt_capinfo(ieee80211_vap* vap, ULONG frame) {
  ieee80211_ic* ic = vap->iv_ic;
  const ULONG opmode = ic->ic_opmode;
  USHORT cap;
  // An association request sets neither ESS nor IBSS in other operating modes, whereas the
  // remaining frames use ESS for everything but an IBSS.
  if (frame == IEEE80211_CAPINFO_FOR_ASSOCREQ)
    cap = opmode == IEEE80211_OPMODE_STATION ? IEEE80211_CAPINFO_ESS
          : opmode == IEEE80211_OPMODE_IBSS  ? IEEE80211_CAPINFO_IBSS
                                             : 0;
  else
    cap = opmode == IEEE80211_OPMODE_IBSS ? IEEE80211_CAPINFO_IBSS : IEEE80211_CAPINFO_ESS;
  if (ic->ic_flags & IEEE80211_F_PRIVACY) cap |= IEEE80211_CAPINFO_PRIVACY;
  // A beacon describes the BSS channel; other frames go by the channel the radio is on now.
  const ieee80211_channel* c = frame == IEEE80211_CAPINFO_FOR_BEACON ? ic->ic_bsschan : ic->ic_curchan;
  if ((ic->ic_flags & IEEE80211_F_SHPREAMBLE) && (chan_flags(c) & IEEE80211_CHAN_2GHZ))
    cap |= IEEE80211_CAPINFO_SHORT_PREAMBLE;
  // A joining station states what its radio can do, while beacons and probe responses state what
  // is in use.
  const bool shslot = frame == IEEE80211_CAPINFO_FOR_ASSOCREQ ? (ic->ic_caps & IEEE80211_C_SHSLOT) != 0
                                                               : (ic->ic_flags & IEEE80211_F_SHSLOT) != 0;
  if (shslot) cap |= IEEE80211_CAPINFO_SHORT_SLOTTIME;
  if (ic->ic_flags & IEEE80211_F_DOTH) cap |= IEEE80211_CAPINFO_SPECTRUM_MGMT;
  return cap;
}

UCHAR* ieee80211_add_ssid(UCHAR* frm, const UCHAR* ssid, ULONG len) {
  // Clamped before the length byte is written, so the byte and the copy agree.
  if (len > IEEE80211_NWID_LEN) len = IEEE80211_NWID_LEN;
  *frm++ = IEEE80211_ELEMID_SSID;
  *frm++ = static_cast<UCHAR>(len);
  // With length 0 the pointer is not touched and may be null; the result is a two-byte element.
  if (len != 0) std::memcpy(frm, ssid, len);
  return frm + len;
}

UCHAR* ieee80211_add_rates(UCHAR* frm, const ieee80211_rateset* rs) {
  constexpr int kMaxRates = 8;
  // The first eight rates go here and ieee80211_add_xrates takes up the rest: 12 rates split into
  // 8 and 4. Both need the same limit or rates would be lost or repeated.
  const int n = rs->rs_nrates > kMaxRates ? kMaxRates : rs->rs_nrates;
  *frm++ = IEEE80211_ELEMID_RATES;
  *frm++ = static_cast<UCHAR>(n);
  std::memcpy(frm, rs->rs_rates, static_cast<size_t>(n));
  return frm + n;
}

UCHAR* ieee80211_add_xrates(UCHAR* frm, const ieee80211_rateset* rs) {
  constexpr int kMaxRates = 8;
  if (rs->rs_nrates <= kMaxRates) return frm;
  const int n = rs->rs_nrates - kMaxRates;
  *frm++ = IEEE80211_ELEMID_XRATES;
  *frm++ = static_cast<UCHAR>(n);
  std::memcpy(frm, rs->rs_rates + kMaxRates, static_cast<size_t>(n));
  return frm + n;
}

UCHAR* ieee80211_add_erp(UCHAR* frm, ieee80211_ic* ic) {
  UCHAR erp = 0;
  // The three bits are independent and may be set together.
  if (ic->ic_nonerpsta != 0) erp |= 0x01;
  if (ic->ic_flags & IEEE80211_F_USEPROT) erp |= 0x02;
  if (ic->ic_flags & IEEE80211_F_USEBARKER) erp |= 0x04;
  *frm++ = IEEE80211_ELEMID_ERP;
  *frm++ = 1;
  *frm++ = erp;
  return frm;
}

UCHAR* ieee80211_add_wme_info(UCHAR* frm, ieee80211_vap* vap) {
  ieee80211_ic* ic = vap->iv_ic;
  // Stays zero in modes other than station and AP.
  UCHAR qos = 0;
  if (ic->ic_opmode == IEEE80211_OPMODE_STATION) {
    qos = vap->iv_qosinfo;
  } else if (ic->ic_opmode == IEEE80211_OPMODE_AP) {
    qos = ic->ic_wme.wme_qosinfo;
    if (vap->iv_flags_ext & IEEE80211_VAP_FEXT_UAPSD) qos |= 0x80;
  }
  *frm++ = IEEE80211_ELEMID_VENDOR;
  *frm++ = 7;
  // The length byte of 7 covers the four bytes written here and the three that follow.
  frm = put_oui(frm, IEEE80211_WME_OUI, IEEE80211_WME_OUI_TYPE);
  *frm++ = IEEE80211_WME_INFO_SUBTYPE;
  *frm++ = 1;  // version
  *frm++ = qos;
  return frm;
}

UCHAR* ieee80211_add_wme_param(UCHAR* frm, ieee80211_vap* vap, int uapsd) {
  const ieee80211_wme_state* wme = &vap->iv_ic->ic_wme;
  *frm++ = IEEE80211_ELEMID_VENDOR;
  *frm++ = 24;
  frm = put_oui(frm, IEEE80211_WME_OUI, IEEE80211_WME_OUI_TYPE);
  *frm++ = IEEE80211_WME_PARAM_SUBTYPE;
  *frm++ = 1;  // version
  *frm++ = static_cast<UCHAR>(wme->wme_qosinfo | (uapsd ? 0x80 : 0));
  *frm++ = 0;  // reserved
  // The length of 24 is fixed: four OUI and type bytes, four header bytes, and four bytes for each
  // of four access categories.
  for (int i = 0; i < IEEE80211_WME_NUM_AC; ++i) {
    // For category 2 with acm 1 and aifsn 2 the first byte is 0x40 | 0x10 | 0x02 = 0x52. Window
    // exponents 4 (max) and 3 (min) give 0x43.
    const ieee80211_wme_acparams* ac = &wme->wme_adv_params[i];
    *frm++ = static_cast<UCHAR>(((i << 5) & 0x60) | ((ac->acp_acm & 1) << 4) | (ac->acp_aifsn & 0x0F));
    *frm++ = static_cast<UCHAR>((ac->acp_logcwmax << 4) | (ac->acp_logcwmin & 0x0F));
    frm = put16(frm, ac->acp_txop);
  }
  return frm;
}

UCHAR* ieee80211_add_vendor_caps(UCHAR* frm, UCHAR cap, USHORT capword) {
  *frm++ = IEEE80211_ELEMID_VENDOR;
  *frm++ = 9;
  // Four bytes here, three single ones and the 16-bit word make up the length of 9.
  frm = put_oui(frm, IEEE80211_VENDOR_OUI, IEEE80211_VENDOR_CAPS_TYPE);
  *frm++ = 1;  // version
  *frm++ = 0;  // reserved
  *frm++ = cap;
  return put16(frm, capword);
}

UCHAR* ieee80211_add_security_ie(UCHAR* frm, ieee80211_vap* vap, ieee80211_node* ni) {
  ieee80211_ic* ic = vap->iv_ic;
  // The append calls move this copy, so after a failure the caller gets its own cursor back and
  // partial output is overwritten by the next element.
  UCHAR* cursor = frm;
  // The frame buffers are sized for every element at its largest: the room is one whole element.
  ULONG remaining = 2 + 255;
  NDIS_STATUS st;
  if (ic->ic_opmode == IEEE80211_OPMODE_STATION)
    st = StaAppendRsnElement(ic->ic_owner, ni->ni_elems, ni->ni_elems_len, &cursor, &remaining);
  else if (ic->ic_opmode == IEEE80211_OPMODE_IBSS)
    st = StaAppendConfiguredRsnElement(ic->ic_owner, &cursor, &remaining);
  else
    return frm;
  return st == NDIS_STATUS_SUCCESS ? cursor : frm;
}

UCHAR* ieee80211_add_country(UCHAR* frm, ieee80211_ic* ic) {
  const USHORT band = (chan_flags(ic->ic_bsschan) & IEEE80211_CHAN_2GHZ) ? IEEE80211_CHAN_2GHZ : IEEE80211_CHAN_5GHZ;
  // The stored image covers one band, so it is rebuilt when the BSS has moved to the other.
  if (band != ic->ic_country_ie_band) ieee80211_build_countryie(ic);
  // Read after the possible rebuild; zero is the mark that no country is set.
  const ULONG len = ic->ic_country_ie[1];
  if (len == 0) return frm;
  std::memcpy(frm, ic->ic_country_ie, 2 + len);
  return frm + 2 + len;
}

UCHAR* ieee80211_add_powercap_chans(UCHAR* frm, ieee80211_ic* ic) {
  constexpr int kChanBytes = 26;  // IEEE channels 0-207
  const ieee80211_channel* c = ic->ic_bsschan;
  *frm++ = IEEE80211_ELEMID_PWRCAP;
  *frm++ = 2;
  *frm++ = valid_chan(c) ? static_cast<UCHAR>(c->chan_minpower) : 0;
  *frm++ = valid_chan(c) ? static_cast<UCHAR>(c->chan_maxpower) : 0;
  *frm++ = IEEE80211_ELEMID_SUPPCHAN;
  *frm++ = kChanBytes;
  std::memcpy(frm, ic->ic_chan_avail, kChanBytes);
  return frm + kChanBytes;
}

UCHAR* ieee80211_add_htcap(UCHAR* frm, ieee80211_node* ni) {
  ieee80211_vap* vap = ni->ni_vap;
  ieee80211_ic* ic = vap->iv_ic;
  UCHAR body[IEEE80211_HTCAP_BODY_LEN] = {};
  USHORT cap = ic->ic_htcap;
  if (!(ic->ic_htflags & IEEE80211_HTF_SHORTGI40)) cap &= static_cast<USHORT>(~IEEE80211_HTCAP_C_SHORTGI40);
  // The 40 MHz capability is withdrawn while the BSS channel is not an HT40 one, even if the radio
  // supports it.
  if (!(chan_flags(ic->ic_bsschan) & kHt40Flags)) cap &= static_cast<USHORT>(~IEEE80211_HTCAP_C_CHWIDTH40);
  put16(body, cap);
  // An A-MPDU value of 3 with density 5 gives 3 | 5 << 2 = 0x17.
  body[2] = static_cast<UCHAR>((ic->ic_maxampdu & 3) | ((ic->ic_mpdudensity & 7) << 2));
  // The MCS map starts after the two capability bytes and the parameter byte, and lists all rates
  // of the node.
  mcs_bitmap(body + 3, &ni->ni_htrates, false);
  return add_ht_element(frm, vap, IEEE80211_ELEMID_HTCAP, IEEE80211_HTVENDOR_CAP_TYPE, body, sizeof(body));
}

UCHAR* ieee80211_add_htinfo(UCHAR* frm, ieee80211_node* ni) {
  ieee80211_vap* vap = ni->ni_vap;
  ieee80211_ic* ic = vap->iv_ic;
  UCHAR body[IEEE80211_HTINFO_BODY_LEN] = {};
  body[0] = valid_chan(ic->ic_bsschan) ? ic->ic_bsschan->chan_ieee : 0;
  // An offset of 1 is sent as 1, 255 as 3 and anything else as 0. With the width bit added below,
  // 255 becomes 7.
  UCHAR b1 = ic->ic_cwm_extoffset == 1 ? 1 : ic->ic_cwm_extoffset == 255 ? 3 : 0;
  if (ic->ic_cwm_width == 1) b1 |= 0x04;
  body[1] = b1;
  if (ic->ic_flags_ext & IEEE80211_FEXT_HTPROT) body[2] = 3;
  // Only basic rates are listed here, unlike in the capability element.
  mcs_bitmap(body + 6, &ni->ni_htrates, true);
  return add_ht_element(frm, vap, IEEE80211_ELEMID_HTINFO, IEEE80211_HTVENDOR_INFO_TYPE, body, sizeof(body));
}

void ieee80211_build_countryie(ieee80211_ic* ic) {
  UCHAR* ie = ic->ic_country_ie;
  // All three characters must be present. Otherwise the length is set to zero, which
  // ieee80211_add_country checks.
  if (ic->ic_country[0] == 0 || ic->ic_country[1] == 0 || ic->ic_country[2] == 0) {
    ie[1] = 0;
    ieee80211_ic_clear_flags_ext(ic, IEEE80211_FEXT_COUNTRYIE);
    return;
  }
  ieee80211_ic_set_flags_ext(ic, IEEE80211_FEXT_COUNTRYIE);
  // Clears the triplets of the previous band; the size comes from the array itself, since ie is
  // only a pointer.
  std::memset(ie, 0, sizeof(ic->ic_country_ie));
  ie[0] = IEEE80211_ELEMID_COUNTRY;
  ie[1] = 3;
  std::memcpy(ie + 2, ic->ic_country, 3);

  const USHORT band = (chan_flags(ic->ic_bsschan) & IEEE80211_CHAN_2GHZ) ? IEEE80211_CHAN_2GHZ : IEEE80211_CHAN_5GHZ;
  ic->ic_country_ie_band = band;

  // The image holds id, length and at most 252 bytes (an even count: room for the pad byte).
  constexpr int kMaxLen = IEEE80211_COUNTRY_IE_MAX - 2;
  // One bit per channel number, because the channel list may hold the same number more than once.
  UCHAR seen[IEEE80211_CHAN_MAX / 8] = {};
  UCHAR* triplet = nullptr;
  int prev = -1;
  int len = 3;
  const int nchans = ic->ic_nchans < 0 ? 0 : (ic->ic_nchans > IEEE80211_CHAN_MAX ? IEEE80211_CHAN_MAX : ic->ic_nchans);
  for (int i = 0; i < nchans; ++i) {
    const ieee80211_channel* c = &ic->ic_channels[i];
    if (!(c->chan_flags & band)) continue;
    const UCHAR n = c->chan_ieee;
    if (seen[n / 8] & (1u << (n % 8))) continue;
    seen[n / 8] |= static_cast<UCHAR>(1u << (n % 8));
    if (c->chan_flags & (IEEE80211_CHAN_TURBO | IEEE80211_CHAN_HALF | IEEE80211_CHAN_QUARTER)) continue;
    // A run grows while numbers are consecutive and the power is equal. Channels 1-11 at 30 and
    // 12-13 at 20 give (1, 11, 30) and (12, 2, 20), while 36 and 40 get a triplet each. The cast
    // restores the sign of a negative power.
    if (triplet != nullptr && n == prev + 1 && static_cast<signed char>(triplet[2]) == c->chan_maxregpower) {
      triplet[1]++;
    } else {
      // When the image is full the remaining channels are left out and the triplets so far are
      // kept.
      if (len + 3 > kMaxLen) break;
      triplet = ie + 2 + len;
      triplet[0] = n;
      triplet[1] = 1;
      triplet[2] = static_cast<UCHAR>(c->chan_maxregpower);
      len += 3;
    }
    prev = n;
  }
  // Pads to an even length: two triplets give 3 + 6 = 9, so a zero goes to ie[11] and the length
  // becomes 10.
  if (len & 1) ie[2 + len++] = 0;
  ie[1] = static_cast<UCHAR>(len);
}
