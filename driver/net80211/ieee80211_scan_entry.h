// Scan entries: the 802.11 layer's view of the station's BSS list entries. Lookups and updates
// take the list's read-write lock; entries handed out carry one reference, given back with
// ieee80211_release_scan_entry.
//
// The accessors read the entry without a lock. An entry is refreshed by every beacon and probe
// response of its transmitter, which may replace its element buffer; code outside the receive
// path that reads the elements holds the entry's lock around the reads
// (ieee80211_scan_entry_lock / _unlock) and copies what it keeps.
#pragma once

#include <platform/nt.h>

#include "net80211/ieee80211_ie.h"

struct wbuf;
struct ieee80211_ic;
struct ieee80211_vap;
struct ieee80211_channel;
typedef struct _STA_BSS_ENTRY STA_BSS_ENTRY, *PSTA_BSS_ENTRY;

// Shortest elements the readers take (element ids and HT body lengths: ieee80211_ie.h); a
// shorter element counts as absent.
enum : UCHAR {
  IEEE80211_COUNTRY_MIN_LEN = 3,
  IEEE80211_ERP_MIN_LEN = 1,
  IEEE80211_TIM_MIN_LEN = 4,
  IEEE80211_QUIET_MIN_LEN = 6,
  IEEE80211_CSA_MIN_LEN = 3,
  IEEE80211_RATE_ELEM_MAX = 30,
};

// The frame's SSID element (elements from byte 36). 0 when the element run is malformed, else 1;
// *ssid is NULL when the frame has no SSID element, one longer than 32 bytes, or a hidden one.
int ieee80211_get_beacon_ssid(wbuf* frame, const UCHAR** ssid, ULONG* ssid_len);
// The next entry of the frame's transmitter (restart TRUE begins a new walk), with one reference;
// *ssid_match tells whether its SSID matches the given one (or both are hidden).
STA_BSS_ENTRY* ieee80211_find_scan_entry(ieee80211_vap* vap, wbuf* frame, BOOLEAN* ssid_match, BOOLEAN restart,
                                         const UCHAR* ssid, ULONG ssid_len);
NTSTATUS ieee80211_update_scan_entry(ieee80211_vap* vap, STA_BSS_ENTRY* entry, wbuf* frame, const UCHAR* ssid,
                                     ULONG ssid_len);
STA_BSS_ENTRY* ieee80211_add_scan_entry(ieee80211_vap* vap, wbuf* frame, const UCHAR* ssid, ULONG ssid_len);
// Refreshes every entry of the frame's transmitter from a beacon or probe response and adds one
// when none matches its SSID. 1 done (*out: the entry the frame belongs to, with one reference,
// or NULL), 0 failed.
int ieee80211_find_update_matched_scan_entry(ieee80211_vap* vap, wbuf* frame, STA_BSS_ENTRY** out);
void ieee80211_release_scan_entry(STA_BSS_ENTRY* entry);

void ieee80211_scan_entry_lock(STA_BSS_ENTRY* entry);
void ieee80211_scan_entry_unlock(STA_BSS_ENTRY* entry);

// Fields.
const UCHAR* ieee80211_scan_entry_macaddr(const STA_BSS_ENTRY* entry);
const UCHAR* ieee80211_scan_entry_bssid(const STA_BSS_ENTRY* entry);
USHORT ieee80211_scan_entry_capinfo(const STA_BSS_ENTRY* entry);
USHORT ieee80211_scan_entry_intval(const STA_BSS_ENTRY* entry);
ULONGLONG ieee80211_scan_entry_tstamp(const STA_BSS_ENTRY* entry);
const UCHAR* ieee80211_scan_entry_ies(const STA_BSS_ENTRY* entry);
USHORT ieee80211_scan_entry_ielen(const STA_BSS_ENTRY* entry);
// Copies the SSID (at most 32 bytes) and its length; leaves both alone for a hidden entry.
void ieee80211_scan_entry_ssid(const STA_BSS_ENTRY* entry, UCHAR* ssid, UCHAR* ssid_len);
// The entry's channel record: its number (else the DS element's, else the current channel) in
// the mode of its PHY type folded to the modes the radio has; NULL when there is none.
ieee80211_channel* ieee80211_scan_entry_channel(ieee80211_ic* ic, const STA_BSS_ENTRY* entry);

// Elements: pointers to the id byte, NULL when absent (or too short for their readers).
UCHAR ieee80211_scan_entry_erp(const STA_BSS_ENTRY* entry);  // 0 unless ERP PHY with an ERP element
const UCHAR* ieee80211_scan_entry_rates(const STA_BSS_ENTRY* entry);  // NULL above 30 rates
const UCHAR* ieee80211_scan_entry_xrates(const STA_BSS_ENTRY* entry);
const UCHAR* ieee80211_scan_entry_country(const STA_BSS_ENTRY* entry);
const UCHAR* ieee80211_scan_entry_quiet(const STA_BSS_ENTRY* entry);
const UCHAR* ieee80211_scan_entry_csa(const STA_BSS_ENTRY* entry);
const UCHAR* ieee80211_scan_entry_tim(const STA_BSS_ENTRY* entry);
const UCHAR* ieee80211_scan_entry_htcap(const STA_BSS_ENTRY* entry);
const UCHAR* ieee80211_scan_entry_htinfo(const STA_BSS_ENTRY* entry);
const UCHAR* ieee80211_scan_entry_vendor_caps(const STA_BSS_ENTRY* entry);
const UCHAR* ieee80211_scan_entry_wme(const STA_BSS_ENTRY* entry);
const UCHAR* ieee80211_scan_entry_vendor_htcap(const STA_BSS_ENTRY* entry);
const UCHAR* ieee80211_scan_entry_vendor_htinfo(const STA_BSS_ENTRY* entry);
// HT bodies: the standard element when the interface sends duplicates (htDupIeEnable) and it is
// present, else the vendor form (after its OUI and type); NULL when neither is long enough.
const UCHAR* ieee80211_scan_entry_htcap_body(ieee80211_vap* vap, const STA_BSS_ENTRY* entry);
const UCHAR* ieee80211_scan_entry_htinfo_body(ieee80211_vap* vap, const STA_BSS_ENTRY* entry);

// Vendor element tests (element 221 with OUI and type, length byte at least 4).
int ieee80211_is_wme_ie(const UCHAR* ie);
int ieee80211_is_vendor_htcap_ie(const UCHAR* ie);
int ieee80211_is_vendor_htinfo_ie(const UCHAR* ie);
