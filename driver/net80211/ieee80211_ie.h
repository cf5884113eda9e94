// Element tests and accessors, rate negotiation and the parsers of the WME and HT elements.
#pragma once

#include <platform/nt.h>

struct ieee80211_ic;
struct ieee80211_vap;
struct ieee80211_node;

// Element ids.
enum : UCHAR {
  IEEE80211_ELEMID_SSID = 0,
  IEEE80211_ELEMID_RATES = 1,
  IEEE80211_ELEMID_FHPARMS = 2,
  IEEE80211_ELEMID_DSPARMS = 3,
  IEEE80211_ELEMID_TIM = 5,
  IEEE80211_ELEMID_IBSSPARMS = 6,
  IEEE80211_ELEMID_COUNTRY = 7,
  IEEE80211_ELEMID_CHALLENGE = 16,
  IEEE80211_ELEMID_PWRCNSTR = 32,
  IEEE80211_ELEMID_PWRCAP = 33,
  IEEE80211_ELEMID_SUPPCHAN = 36,
  IEEE80211_ELEMID_CHANSWITCHANN = 37,
  IEEE80211_ELEMID_QUIET = 40,
  IEEE80211_ELEMID_ERP = 42,
  IEEE80211_ELEMID_HTCAP = 45,
  IEEE80211_ELEMID_RSN = 48,
  IEEE80211_ELEMID_XRATES = 50,
  IEEE80211_ELEMID_HTINFO = 61,
  IEEE80211_ELEMID_VENDOR = 221,
};

// Organisation identifiers and types of the vendor elements (bytes 2-5 of the element).
constexpr UCHAR IEEE80211_WME_OUI[3] = {0x00, 0x50, 0xF2};
constexpr UCHAR IEEE80211_WME_OUI_TYPE = 2;
constexpr UCHAR IEEE80211_WME_INFO_SUBTYPE = 0;
constexpr UCHAR IEEE80211_WME_PARAM_SUBTYPE = 1;
constexpr UCHAR IEEE80211_WPA_OUI_TYPE = 1;
constexpr UCHAR IEEE80211_VENDOR_OUI[3] = {0x00, 0x03, 0x7F};
constexpr UCHAR IEEE80211_VENDOR_CAPS_TYPE = 1;
constexpr UCHAR IEEE80211_VENDOR_WME_TYPE = 2;
constexpr UCHAR IEEE80211_HTVENDOR_OUI[3] = {0x00, 0x90, 0x4C};
constexpr UCHAR IEEE80211_HTVENDOR_CAP_TYPE = 0x33;
constexpr UCHAR IEEE80211_HTVENDOR_INFO_TYPE = 0x34;

// Body lengths of the HT elements (standard form; the vendor form adds 4).
constexpr int IEEE80211_HTCAP_BODY_LEN = 26;
constexpr int IEEE80211_HTINFO_BODY_LEN = 22;
// Shortest vendor capability element whose capability byte (element byte 8) can be read.
constexpr int IEEE80211_VENDOR_CAPS_MIN_LEN = 7;
constexpr int IEEE80211_VENDOR_CAPS_CAP_OFFSET = 8;
constexpr int IEEE80211_VENDOR_CAPS_VERSION_OFFSET = 6;

// HT capability information bits.
enum : USHORT {
  IEEE80211_HTCAP_C_CHWIDTH40 = 0x0002,
  IEEE80211_HTCAP_C_SHORTGI40 = 0x0040,
};
// HT flags of the radio record.
enum : USHORT {
  IEEE80211_HTF_SHORTGI40 = 0x0001,
};

// Vendor capability bits (node vendor capability byte, interface features).
enum : UCHAR {
  IEEE80211_VCAP_TURBOP = 0x01,
  IEEE80211_VCAP_COMP = 0x02,
  IEEE80211_VCAP_FF = 0x04,
  IEEE80211_VCAP_TURBO_PRIME = 0x10,
  IEEE80211_VCAP_WME = 0x40,
  IEEE80211_VCAP_BOOST = 0x80,  // element byte 8: dynamic turbo in use
};

// Flags of the rate negotiations.
enum : int {
  IEEE80211_F_DOSORT = 0x1,  // sort the peer's rates (legacy: the result too)
  IEEE80211_F_DOFRATE = 0x2,  // node check
  IEEE80211_F_DONEGO = 0x4,  // keep our rates the peer also lists, in our order, with our basic bits
  IEEE80211_F_DOBRS = 0x8,  // every basic rate of ours must be in the result
};

// Element tests (element = pointer to its id byte; byte 1 is the length).
int ieee80211_is_vendor_caps_ie(const UCHAR* ie);
int ieee80211_is_vendor_wme_ie(const UCHAR* ie);
int ieee80211_is_wme_param_ie(const UCHAR* ie);

// Accessors.
int ieee80211_ic_test_features(const ieee80211_ic* ic, UCHAR bits);
int ieee80211_ic_test_htcaps(const ieee80211_ic* ic, USHORT bits);
void ieee80211_node_set_flags(ieee80211_node* ni, USHORT bits);
void ieee80211_node_clear_flags(ieee80211_node* ni, USHORT bits);
const UCHAR* ieee80211_node_bssid(const ieee80211_node* ni);
void ieee80211_node_clear_htcaps(ieee80211_node* ni, USHORT bits);
int ieee80211_node_test_htcaps(const ieee80211_node* ni, USHORT bits);

// Legacy rates from a Supported Rates element (at most 30 rates, the caller's check) and an
// optional Extended Supported Rates element. 1 accepted, 0 refused.
int ieee80211_setup_rates(ieee80211_node* ni, const UCHAR* rates, const UCHAR* xrates, int flags);
// HT rates from the supported MCS set of an HT capability body (26 bytes) or NULL. 1 or 0.
int ieee80211_setup_ht_rates(ieee80211_node* ni, const UCHAR* htcap_body, int flags);
// Marks the node's MCS that the basic MCS set of an HT information body (22 bytes) lists.
void ieee80211_setup_basic_ht_rates(ieee80211_node* ni, const UCHAR* htinfo_body);

// -1 too short, 0 parameter set unchanged, 1 parameters taken.
int ieee80211_parse_wmeparams(ieee80211_vap* vap, const UCHAR* ie, UCHAR* qosinfo);
// -1 too short, 1 taken.
int ieee80211_parse_vendor_wme(ieee80211_vap* vap, const UCHAR* ie);
// HT capability body (26 bytes) and HT information body (22 bytes).
void ieee80211_parse_htcap(ieee80211_node* ni, const UCHAR* body);
void ieee80211_parse_htinfo(ieee80211_node* ni, const UCHAR* body);
