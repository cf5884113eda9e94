// Element tests, rate negotiation and the WME and HT element parsers.
#include "net80211/ieee80211_ie.h"

#include <cstring>

#include "net80211/ieee80211_node.h"
#include "net80211/ieee80211_proto.h"
#include "net80211/ieee80211_var.h"

namespace {

// Turns received information elements into node state and into the radio's WME record. Both rate
// setups build the peer's set, pick the radio's set by channel mode and run them through
// negotiate, then store the outcome in the node even when it is refused. The basic HT marking
// works on that stored set, so it has to follow the HT rate setup. The two WME parsers share
// ic_wme and its parameter count. The HT parsers and rate setups read fixed offsets without a
// length test, which leaves body lengths to the caller.
inline USHORT le16(const UCHAR* p) { return static_cast<USHORT>(p[0] | (p[1] << 8)); }

// Reads bytes 2 to 5 without looking at the length, so callers test ie[1] first and rely on && to
// stop there.
inline bool oui_type(const UCHAR* ie, const UCHAR (&oui)[3], UCHAR type) {
  return ie[2] == oui[0] && ie[3] == oui[1] && ie[4] == oui[2] && ie[5] == type;
}

// Appends the rates of an element to the set, as many as fit in 30. Returns how many did not fit.
int append_rates(ieee80211_rateset* rs, const UCHAR* ie) {
  const int n = ie[1];
  // With 8 rates held and 25 offered, room is 22: 22 are copied and 3 are reported as left out.
  int room = IEEE80211_RATE_MAXSIZE - rs->rs_nrates;
  const int take = n < room ? n : room;
  std::memcpy(rs->rs_rates + rs->rs_nrates, ie + 2, static_cast<size_t>(take));
  rs->rs_nrates = static_cast<UCHAR>(rs->rs_nrates + take);
  return n - take;
}

// The radio's set of the given kind for the mode of the node's channel; empty without a channel.
const ieee80211_rateset* radio_set(const ieee80211_node* ni, const ieee80211_rateset* sets) {
  // Static, because the caller keeps using the returned pointer after this function ends.
  static const ieee80211_rateset kEmpty = {};
  const ieee80211_channel* c = ni->ni_chan;
  if (c == nullptr || c == ieee80211_chan_any()) return &kEmpty;
  return &sets[ieee80211_chan2mode(c)];
}

// Steps shared by both negotiations once the peer's set is known.
int negotiate(ieee80211_node* ni, ieee80211_rateset* peer, const ieee80211_rateset* ours,
              ieee80211_rateset* result, int flags) {
  if (flags & IEEE80211_F_DOSORT) ieee80211_sort_rates(peer);
  if (flags & IEEE80211_F_DOFRATE) ieee80211_rate_check_stub(ni, nullptr);
  // The intersection follows our order, not the peer's, so sorting the peer beforehand does not
  // order this result; the plain copy does inherit the sort.
  if (flags & IEEE80211_F_DONEGO)
    ieee80211_intersect_rates(ours, peer, result);
  else
    *result = *peer;
  // A refusal still leaves result filled in, and both callers store it.
  if ((flags & IEEE80211_F_DOBRS) && !ieee80211_check_basic_rates(ours, result)) return 0;
  return 1;
}

}  // namespace

int ieee80211_is_vendor_caps_ie(const UCHAR* ie) {
  // A length of 4 is the least that covers the identifier and type in bytes 2 to 5.
  return ie[1] > 3 && oui_type(ie, IEEE80211_VENDOR_OUI, IEEE80211_VENDOR_CAPS_TYPE);
}

int ieee80211_is_vendor_wme_ie(const UCHAR* ie) {
  return ie[1] > 3 && oui_type(ie, IEEE80211_VENDOR_OUI, IEEE80211_VENDOR_WME_TYPE);
}

int ieee80211_is_wme_param_ie(const UCHAR* ie) {
  return ie[1] > 5 && oui_type(ie, IEEE80211_WME_OUI, IEEE80211_WME_OUI_TYPE) &&
         ie[6] == IEEE80211_WME_PARAM_SUBTYPE;
}

int ieee80211_ic_test_features(const ieee80211_ic* ic, UCHAR bits) { return (ic->ic_vendor_features & bits) != 0; }
int ieee80211_ic_test_htcaps(const ieee80211_ic* ic, USHORT bits) { return (ic->ic_htflags & bits) != 0; }
void ieee80211_node_set_flags(ieee80211_node* ni, USHORT bits) { ni->ni_flags |= bits; }
// The complement is computed as int; the cast brings it back to the 16 bits of the flags.
void ieee80211_node_clear_flags(ieee80211_node* ni, USHORT bits) { ni->ni_flags &= static_cast<USHORT>(~bits); }
const UCHAR* ieee80211_node_bssid(const ieee80211_node* ni) { return ni->ni_bssid; }
void ieee80211_node_clear_htcaps(ieee80211_node* ni, USHORT bits) { ni->ni_htcap &= static_cast<USHORT>(~bits); }
int ieee80211_node_test_htcaps(const ieee80211_node* ni, USHORT bits) { return (ni->ni_htcap & bits) != 0; }

int ieee80211_setup_rates(ieee80211_node* ni, const UCHAR* rates, const UCHAR* xrates, int flags) {
  ieee80211_rateset peer{};
  append_rates(&peer, rates);
  // Counts once per oversized element, not per lost rate, and negotiation goes on with the rates
  // that fitted.
  if (xrates != nullptr && append_rates(&peer, xrates) > 0) ni->ni_vap->iv_stats.is_rx_rstoobig++;

  const ieee80211_rateset* ours = radio_set(ni, ni->ni_ic->ic_sup_rates);
  ieee80211_rateset result{};
  const int ok = negotiate(ni, &peer, ours, &result, flags);
  ni->ni_rates = result;
  if (!ok) return 0;
  // An intersected result comes in the radio's order, hence a second sort.
  if (flags & IEEE80211_F_DOSORT) ieee80211_sort_rates(&ni->ni_rates);
  return 1;
}

int ieee80211_setup_ht_rates(ieee80211_node* ni, const UCHAR* htcap_body, int flags) {
  ieee80211_rateset peer{};
  if (htcap_body != nullptr) {
    // The MCS bitmap is 16 bytes from body byte 3. MCS 9, for example, is bit 1 of its second
    // byte.
    const UCHAR* mcs = htcap_body + 3;
    for (int i = 0; i < 128; ++i) {
      if (!(mcs[i / 8] & (1u << (i % 8)))) continue;
      peer.rs_rates[peer.rs_nrates++] = static_cast<UCHAR>(i);
      // The set is full: without leaving here the next MCS would be written past the array.
      if (peer.rs_nrates == IEEE80211_RATE_MAXSIZE) {
        ni->ni_vap->iv_stats.is_rx_rstoobig++;
        break;
      }
    }
  }
  const ieee80211_rateset* ours = radio_set(ni, ni->ni_ic->ic_ht_rates);
  ieee80211_rateset result{};
  const int ok = negotiate(ni, &peer, ours, &result, flags);
  ni->ni_htrates = result;
  return ok;
}

void ieee80211_setup_basic_ht_rates(ieee80211_node* ni, const UCHAR* htinfo_body) {
  const UCHAR* basic = htinfo_body + 6;
  ieee80211_rateset* rs = &ni->ni_htrates;
  for (int i = 0; i < rs->rs_nrates; ++i) {
    // The mask strips a basic mark already present, which would otherwise spoil the bitmap index.
    const int m = rs->rs_rates[i] & IEEE80211_RATE_VAL;
    if (basic[m / 8] & (1u << (m % 8))) rs->rs_rates[i] |= IEEE80211_RATE_BASIC;
  }
}

int ieee80211_parse_wmeparams(ieee80211_vap* vap, const UCHAR* ie, UCHAR* qosinfo) {
  constexpr int kMinLen = 24;
  // Length 24 ends at element byte 25, the last byte of the fourth record (10 + 4 * 3 + 3).
  if (ie[1] < kMinLen) {
    *qosinfo = 0;
    return -1;
  }
  *qosinfo = ie[8];
  ieee80211_wme_state* wme = &vap->iv_ic->ic_wme;
  const UCHAR count = ie[8] & 0x0F;
  // An unchanged count means the stored parameters still apply; the caller has its QoS info byte
  // by then.
  if (count == wme->wme_param_count) return 0;
  for (int i = 0; i < IEEE80211_WME_NUM_AC; ++i) {
    const UCHAR* r = ie + 10 + 4 * i;
    ieee80211_wme_acparams* ac = &wme->wme_params[i];
    // Record bytes 03 A4 give acm 0, aifsn 3, logcwmin 4 and logcwmax 10. The record's position
    // picks the entry.
    ac->acp_acm = (r[0] >> 4) & 1;
    ac->acp_aifsn = r[0] & 0x0F;
    ac->acp_logcwmin = r[1] & 0x0F;
    ac->acp_logcwmax = r[1] >> 4;
    ac->acp_txop = le16(r + 2);
  }
  wme->wme_param_count = count;
  return 1;
}

int ieee80211_parse_vendor_wme(ieee80211_vap* vap, const UCHAR* ie) {
  constexpr int kMinLen = 12;
  // The last byte read is 13, which a length of 12 just covers.
  if (ie[1] < kMinLen) return -1;
  ieee80211_wme_state* wme = &vap->iv_ic->ic_wme;
  ieee80211_wme_acparams* be = &wme->wme_params[0];
  be->acp_acm = (ie[10] >> 4) & 1;
  be->acp_aifsn = ie[10] & 0x0F;
  be->acp_logcwmin = ie[11] & 0x0F;
  be->acp_logcwmax = ie[11] >> 4;
  be->acp_txop = le16(ie + 12);
  // Entry 0 is replaced without comparing counts. Storing the count makes
  // ieee80211_parse_wmeparams skip a later element that carries the same one.
  wme->wme_param_count = ie[8] & 0x0F;
  return 1;
}

void ieee80211_parse_htcap(ieee80211_node* ni, const UCHAR* body) {
  USHORT cap = le16(body);
  // Short guard interval at 40 MHz stays set only if the radio has it too.
  if ((cap & IEEE80211_HTCAP_C_SHORTGI40) && !ieee80211_ic_test_htcaps(ni->ni_ic, IEEE80211_HTF_SHORTGI40))
    cap &= static_cast<USHORT>(~IEEE80211_HTCAP_C_SHORTGI40);
  ni->ni_htcap = cap;
  // This can only clear the width; the value 1 comes from ieee80211_parse_htinfo.
  if (!(cap & IEEE80211_HTCAP_C_CHWIDTH40)) ni->ni_chwidth = 0;
  // A byte of 0x17 gives exponent 13 + 3, so 65536 bytes, and density 5.
  ni->ni_maxampdu = 1u << (13 + (body[2] & 3));
  ni->ni_mpdudensity = (body[2] >> 2) & 7;
  ni->ni_flags |= IEEE80211_NODE_HT;
}

void ieee80211_parse_htinfo(ieee80211_node* ni, const UCHAR* body) { ni->ni_chwidth = (body[1] >> 2) & 1; }
