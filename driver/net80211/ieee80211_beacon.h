// The beacon frame an IBSS (or access-point) interface sends: built once, refreshed in place.
#pragma once

#include <platform/nt.h>

struct ieee80211_node;
struct wbuf;

// Where the parts of a beacon that change later lie; kept by the driver core with the beacon.
struct ieee80211_beacon_offsets {
  UCHAR* bo_caps;         // capability information (body byte 10)
  UCHAR* bo_tim;          // TIM, or the IBSS parameter set in IBSS op mode
  UCHAR* bo_wme;          // WME parameter element, when written
  UCHAR* bo_tim_trailer;  // first byte after the TIM / IBSS parameter set
  USHORT bo_tim_present;  // 1 TIM, 0 IBSS parameter set
  USHORT bo_tim_trailerlen;
  UCHAR* bo_pwrcnstr_trailer;  // first byte after the country and power-constraint elements
  UCHAR* bo_ht_trailer;        // first byte after the HT elements (or where they would be)
  UCHAR* bo_vendor_trailer;    // first byte after the vendor capability element (or where it would be)
  UCHAR* bo_erp;               // ERP element, when written
  UCHAR* bo_htinfo;            // HT information element, when written
  USHORT bo_pwrcnstr_trailerlen;
};

// A beacon frame buffer holding a new reference on the node, or NULL when no buffer is free.
wbuf* ieee80211_beacon_alloc(ieee80211_node* ni, ieee80211_beacon_offsets* bo);
// Writes the body at frm (behind the 24-byte header) and answers its end.
UCHAR* ieee80211_beacon_build(ieee80211_node* ni, ieee80211_beacon_offsets* bo, UCHAR* frm);
// Refreshes the beacon in place; answers 0. The multicast flag has no effect (the TIM is not rewritten).
int ieee80211_beacon_update(ieee80211_node* ni, ieee80211_beacon_offsets* bo, wbuf* wb, int mcast);
