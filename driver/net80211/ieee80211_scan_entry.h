// Scan entries: the station's BSS list entries as the 802.11 layer sees them.
#pragma once

#include <platform/nt.h>

struct wbuf;
struct ieee80211_ic;
struct ieee80211_vap;
struct ieee80211_channel;
typedef struct _STA_BSS_ENTRY STA_BSS_ENTRY, *PSTA_BSS_ENTRY;

// 1 done (*out: the entry matching the frame with one reference, or NULL), 0 failed.
int ieee80211_find_update_matched_scan_entry(ieee80211_vap* vap, wbuf* wb, STA_BSS_ENTRY** out);
void ieee80211_release_scan_entry(STA_BSS_ENTRY* se);

// Accessors. Element accessors point at the element's id byte, NULL when absent.
const UCHAR* ieee80211_scan_entry_macaddr(STA_BSS_ENTRY* se);
const UCHAR* ieee80211_scan_entry_bssid(STA_BSS_ENTRY* se);
USHORT ieee80211_scan_entry_capinfo(STA_BSS_ENTRY* se);
USHORT ieee80211_scan_entry_intval(STA_BSS_ENTRY* se);
ULONGLONG ieee80211_scan_entry_tstamp(STA_BSS_ENTRY* se);
const UCHAR* ieee80211_scan_entry_ies(STA_BSS_ENTRY* se);
USHORT ieee80211_scan_entry_ielen(STA_BSS_ENTRY* se);
// Copies the SSID and its length; leaves both alone when the entry's SSID is empty.
void ieee80211_scan_entry_ssid(STA_BSS_ENTRY* se, UCHAR* ssid, UCHAR* len);
ieee80211_channel* ieee80211_scan_entry_channel(ieee80211_ic* ic, STA_BSS_ENTRY* se);
UCHAR ieee80211_scan_entry_erp(STA_BSS_ENTRY* se);
const UCHAR* ieee80211_scan_entry_rates(STA_BSS_ENTRY* se);
const UCHAR* ieee80211_scan_entry_xrates(STA_BSS_ENTRY* se);
const UCHAR* ieee80211_scan_entry_country(STA_BSS_ENTRY* se);
const UCHAR* ieee80211_scan_entry_quiet(STA_BSS_ENTRY* se);
const UCHAR* ieee80211_scan_entry_csa(STA_BSS_ENTRY* se);
const UCHAR* ieee80211_scan_entry_tim(STA_BSS_ENTRY* se);
const UCHAR* ieee80211_scan_entry_vendor_caps(STA_BSS_ENTRY* se);
const UCHAR* ieee80211_scan_entry_wme(STA_BSS_ENTRY* se);
// Bodies of the HT elements (standard or vendor form), NULL when absent or too short.
const UCHAR* ieee80211_scan_entry_htcap_body(ieee80211_vap* vap, STA_BSS_ENTRY* se);
const UCHAR* ieee80211_scan_entry_htinfo_body(ieee80211_vap* vap, STA_BSS_ENTRY* se);
