// Management frames: the element builders, the senders of the frames this layer builds itself,
// and the management frame input.
#pragma once

#include <platform/nt.h>

struct wbuf;
struct ieee80211_ic;
struct ieee80211_vap;
struct ieee80211_node;
struct ieee80211_rateset;
typedef struct _DOT11_SSID DOT11_SSID, *PDOT11_SSID;

// Frame control, byte 0: type and subtype.
enum : UCHAR {
  IEEE80211_FC0_TYPE_MGT = 0x00,
  IEEE80211_FC0_TYPE_CTL = 0x04,
  IEEE80211_FC0_TYPE_DATA = 0x08,
  IEEE80211_FC0_TYPE_MASK = 0x0C,
  IEEE80211_FC0_SUBTYPE_MASK = 0xF0,

  IEEE80211_FC0_SUBTYPE_ASSOC_REQ = 0x00,
  IEEE80211_FC0_SUBTYPE_ASSOC_RESP = 0x10,
  IEEE80211_FC0_SUBTYPE_REASSOC_REQ = 0x20,
  IEEE80211_FC0_SUBTYPE_REASSOC_RESP = 0x30,
  IEEE80211_FC0_SUBTYPE_PROBE_REQ = 0x40,
  IEEE80211_FC0_SUBTYPE_PROBE_RESP = 0x50,
  IEEE80211_FC0_SUBTYPE_BEACON = 0x80,
  IEEE80211_FC0_SUBTYPE_ATIM = 0x90,
  IEEE80211_FC0_SUBTYPE_DISASSOC = 0xA0,
  IEEE80211_FC0_SUBTYPE_AUTH = 0xB0,
  IEEE80211_FC0_SUBTYPE_DEAUTH = 0xC0,
  IEEE80211_FC0_SUBTYPE_ACTION = 0xD0,

  IEEE80211_FC0_SUBTYPE_BAR = 0x80,      // control
  IEEE80211_FC0_SUBTYPE_NODATA = 0x40,   // data
};
// Frame control, byte 1.
enum : UCHAR {
  IEEE80211_FC1_PWR_MGT = 0x10,
  IEEE80211_FC1_WEP = 0x40,  // Protected
};

// Capability information bits.
enum : USHORT {
  IEEE80211_CAPINFO_ESS = 0x0001,
  IEEE80211_CAPINFO_IBSS = 0x0002,
  IEEE80211_CAPINFO_PRIVACY = 0x0010,
  IEEE80211_CAPINFO_SHORT_PREAMBLE = 0x0020,
  IEEE80211_CAPINFO_SPECTRUM_MGMT = 0x0100,
  IEEE80211_CAPINFO_SHORT_SLOTTIME = 0x0400,
};

// Authentication algorithm numbers on the air.
enum : USHORT {
  IEEE80211_AUTH_ALG_OPEN = 0,
  IEEE80211_AUTH_ALG_SHARED = 1,
};

// Action categories and actions.
enum : UCHAR {
  IEEE80211_ACTION_CAT_BA = 3,
  IEEE80211_ACTION_CAT_HT = 5,
  IEEE80211_ACTION_BA_ADDBA_REQUEST = 0,
  IEEE80211_ACTION_BA_ADDBA_RESPONSE = 1,
  IEEE80211_ACTION_BA_DELBA = 2,
  IEEE80211_ACTION_HT_TXCHWIDTH = 0,
  IEEE80211_ACTION_HT_SMPOWERSAVE = 1,
};

constexpr ULONG IEEE80211_HDR_LEN = 24;
// Usable bytes of an internal frame buffer (a 2,500-byte block whose data starts 12 bytes in).
constexpr ULONG IEEE80211_MGMT_FRAME_MAX = 2488;
// Largest (re)association request: fixed fields, every element at its longest, and the station's
// RSN and WPA elements at 257 bytes each.
constexpr ULONG IEEE80211_ASSOCREQ_MAX = 24 + 10 + 34 + 10 + 32 + 257 + 32 + 9 + 60 + 11 + 257;

// Which frame a capability information field is written for.
enum : ULONG {
  IEEE80211_CAPINFO_FOR_PROBERESP = 0,
  IEEE80211_CAPINFO_FOR_BEACON = 1,
  IEEE80211_CAPINFO_FOR_ASSOCREQ = 2,
};
USHORT ieee80211_mgmt_capinfo(ieee80211_vap* vap, ULONG frame);

// Element builders: each writes at frm and returns the new cursor.
UCHAR* ieee80211_add_ssid(UCHAR* frm, const UCHAR* ssid, ULONG len);
UCHAR* ieee80211_add_rates(UCHAR* frm, const ieee80211_rateset* rs);
UCHAR* ieee80211_add_xrates(UCHAR* frm, const ieee80211_rateset* rs);
UCHAR* ieee80211_add_erp(UCHAR* frm, ieee80211_ic* ic);
UCHAR* ieee80211_add_wme_info(UCHAR* frm, ieee80211_vap* vap);
UCHAR* ieee80211_add_wme_param(UCHAR* frm, ieee80211_vap* vap, int uapsd);
UCHAR* ieee80211_add_vendor_caps(UCHAR* frm, UCHAR cap, USHORT capword);
UCHAR* ieee80211_add_security_ie(UCHAR* frm, ieee80211_vap* vap, ieee80211_node* ni);
UCHAR* ieee80211_add_country(UCHAR* frm, ieee80211_ic* ic);
UCHAR* ieee80211_add_powercap_chans(UCHAR* frm, ieee80211_ic* ic);
UCHAR* ieee80211_add_htcap(UCHAR* frm, ieee80211_node* ni);
UCHAR* ieee80211_add_htinfo(UCHAR* frm, ieee80211_node* ni);
// ieee80211_build_countryie (the radio's country element image) is in ieee80211_proto.h.

// Senders. STATUS_INSUFFICIENT_RESOURCES when no internal buffer is free, else the result of the
// management transmit; the buffer carries one reference on the node.
NTSTATUS ieee80211_send_probereq(ieee80211_node* ni, const UCHAR* sa, const UCHAR* da, const UCHAR* bssid,
                                 const UCHAR* ssid, ULONG ssid_len, const UCHAR* ie, ULONG ie_len);
NTSTATUS ieee80211_send_probereq_bcast(ieee80211_vap* vap, const UCHAR* bssid, const DOT11_SSID* ssid,
                                       const UCHAR* ie, ULONG ie_len);
NTSTATUS ieee80211_send_proberesp(ieee80211_node* ni);
NTSTATUS ieee80211_send_auth(ieee80211_node* ni, USHORT seq, USHORT status, const UCHAR* challenge,
                             ULONG challenge_len);
NTSTATUS ieee80211_send_deauth(ieee80211_node* ni, USHORT reason);
NTSTATUS ieee80211_send_disassoc(ieee80211_node* ni, USHORT reason);
// Writes a (re)association request into the caller's buffer (IEEE80211_ASSOCREQ_MAX bytes hold
// the largest); returns the frame length, header included.
ULONG ieee80211_build_assocreq(ieee80211_node* ni, UCHAR* buf, BOOLEAN reassoc);
NTSTATUS ieee80211_send_nulldata(ieee80211_node* ni, ULONG pm);

struct ieee80211_action_req {
  UCHAR category;
  UCHAR action;
  ULONG tid;
  ULONG initiator;  // bit 0
  ULONG reason;
};
// STATUS_INVALID_PARAMETER for a category and action this layer does not build.
NTSTATUS ieee80211_send_action(ieee80211_node* ni, const ieee80211_action_req* req);
NTSTATUS ieee80211_send_bar(ieee80211_node* ni, UCHAR tid, USHORT start);
// Sends the caller's frame with the caller's node reference (released when no buffer is free).
NTSTATUS ieee80211_send_rawframe(ieee80211_node* ni, const UCHAR* frame, ULONG len);
// An internal buffer holding an action header (subtype in fc0 bits 4-7) and a node reference;
// *body points at byte 24. NULL when no buffer is free.
wbuf* ieee80211_alloc_action(ieee80211_node* ni, UCHAR subtype, UCHAR** body);

// Management frame input (frames the data input passed: at least 24 bytes, version 0, no DS bits).
void ieee80211_recv_mgmt(ieee80211_node* ni, wbuf* wb, ULONG subtype);
NTSTATUS ieee80211_check_channel_ie(ieee80211_node* ni, wbuf* wb);
void ieee80211_recv_beacon(ieee80211_node* ni, wbuf* wb, ULONG subtype);
void ieee80211_recv_probereq(ieee80211_node* ni, wbuf* wb);
void ieee80211_recv_auth(ieee80211_node* ni, wbuf* wb);
void ieee80211_recv_assocresp(ieee80211_node* ni, wbuf* wb, ULONG subtype);
void ieee80211_recv_deauth(ieee80211_node* ni, wbuf* wb);
void ieee80211_recv_disassoc(ieee80211_node* ni, wbuf* wb);
void ieee80211_recv_action(ieee80211_node* ni, wbuf* wb);
// Rates, WME, vendor capabilities and HT of an association response the station accepted;
// 0 or STATUS_INVALID_PARAMETER.
NTSTATUS ieee80211_process_asresp_elements(ieee80211_node* ni, const UCHAR* ies, ULONG len);
// Completion of the channel change a channel switch announcement started.
void ieee80211_csa_done(ieee80211_ic* ic);
