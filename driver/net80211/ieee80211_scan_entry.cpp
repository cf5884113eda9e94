// Scan entries over the station's BSS list: the frame's SSID, find/update/add under the list's
// lock, the rule that picks the entry a frame belongs to, and the entry accessors.
#include "net80211/ieee80211_scan_entry.h"

#include <platform/ndis_core.h>

#include <cstring>

#include "extensible/sta_context.h"
#include "kyr/winvista/kyr_hw.h"
#include "net80211/ieee80211_hw.h"
#include "net80211/ieee80211_ie.h"
#include "net80211/ieee80211_var.h"
#include "winvista/mp_ie.h"
#include "winvista/mp_wbuf.h"

namespace {

// Matches a received frame to the station's BSS list and reads elements back out of the list's
// entries. ieee80211_find_update_matched_scan_entry drives the first part: it takes the frame's
// SSID, updates the entries found for the frame's transmitter, adds one when none matched, and
// hands out at most one. Find and add return an entry with a reference counted under the list's
// lock, which the caller gives back with ieee80211_release_scan_entry. The element accessors take
// no lock and return pointers into the entry's own element buffer, so these hold only while that
// buffer stays unchanged.
constexpr ULONG kHeaderLength = 24;
constexpr ULONG kFixedBody = 12;  // time stamp, beacon interval, capability
// 24 + 12 = 36, the offset of the first element in the frame.
constexpr ULONG kElementsAt = kHeaderLength + kFixedBody;

constexpr UCHAR kVendorHeader = 4;  // OUI and type

STA_BSS_LIST* list_of(ieee80211_vap* vap) { return &vap->iv_ic->ic_owner->BssList; }

// Length of the well-formed element run of the frame, or false when an element overruns it.
bool frame_elements(wbuf* frame, ULONG* good) {
  return MpIeValidateList(frame->data, frame->len, kElementsAt, good) == STATUS_SUCCESS;
}

// The first element with the id in the entry, as a pointer to its id byte.
const UCHAR* find_element(const STA_BSS_ENTRY* e, UCHAR id) {
  if (e->Ies == nullptr) return nullptr;
  UCHAR len = 0;
  const UCHAR* body = nullptr;
  if (MpIeFindElement(e->Ies, e->IesLength, id, &len, &body) != STATUS_SUCCESS) return nullptr;
  // The body lies behind the id and length bytes, so two back is the id; callers then read ie[1]
  // as the length and ie + 2 as the body.
  return body - 2;
}

// Only the first element with the id is judged: if it is too short the result is null, even when a
// longer one follows. Longer elements than the minimum pass.
const UCHAR* find_min(const STA_BSS_ENTRY* e, UCHAR id, int min_len) {
  const UCHAR* ie = find_element(e, id);
  return (ie != nullptr && ie[1] >= min_len) ? ie : nullptr;
}

// The first vendor element that passes the test, searching on behind each one that does not.
const UCHAR* find_vendor(const STA_BSS_ENTRY* e, int (*test)(const UCHAR*)) {
  if (e->Ies == nullptr) return nullptr;
  const UCHAR* run = e->Ies;
  ULONG remaining = e->IesLength;
  for (;;) {
    UCHAR len = 0;
    const UCHAR* body = nullptr;
    if (MpIeFindElement(run, remaining, IEEE80211_ELEMID_VENDOR, &len, &body) != STATUS_SUCCESS) return nullptr;
    const UCHAR* ie = body - 2;
    if (test(ie)) return ie;
    const UCHAR* next = body + len;
    // Takes off everything passed, including elements skipped before the match. With 60 bytes left
    // and a vendor element of length 7 at offset 20, the body is at 22 and next at 29, which
    // leaves 31.
    remaining -= static_cast<ULONG>(next - run);
    run = next;
  }
}

int is_vendor(const UCHAR* ie, const UCHAR* oui, UCHAR type) {
  // The length test must come before the compare, because bytes 2 to 5 belong to the element only
  // when its length is at least 4.
  return ie[0] == IEEE80211_ELEMID_VENDOR && ie[1] >= kVendorHeader && std::memcmp(ie + 2, oui, 3) == 0 &&
         ie[5] == type;
}

// Returns the bare HT body, without id, length or vendor header, so both forms look the same to
// the caller. The standard element counts only with iv_ht_dup_ie set; if it is missing or short,
// the vendor form is tried.
const UCHAR* ht_body(ieee80211_vap* vap, const STA_BSS_ENTRY* e, UCHAR id, int (*vendor_test)(const UCHAR*),
                     int body_len) {
  if (vap->iv_ht_dup_ie) {
    const UCHAR* ie = find_element(e, id);
    if (ie != nullptr && ie[1] >= body_len) return ie + 2;
  }
  const UCHAR* v = find_vendor(e, vendor_test);
  // The vendor length includes OUI and type: a 26-byte body needs a length of at least 30, and
  // starts at byte 6.
  return (v != nullptr && v[1] >= kVendorHeader + body_len) ? v + 2 + kVendorHeader : nullptr;
}

bool entry_hidden(const STA_BSS_ENTRY* e) { return StaIsSsidEmpty(e->Ssid, e->SsidLength) != FALSE; }

bool has_mode(const ieee80211_ic* ic, ULONG mode) { return (ic->ic_modecaps & (1u << mode)) != 0; }

// The entry's PHY type folded to one whose mode the radio has.
ULONG fold_phy_type(const ieee80211_ic* ic, ULONG type) {
  // The order matters, as each step may feed the next: HT40 falls to HT20 first, and HT20 then to
  // OFDM or ERP. Those last two are returned without a check of the radio's modes.
  if ((type == HW11_PHY_TYPE_11NA_HT40PLUS && !has_mode(ic, IEEE80211_MODE_11NA_HT40PLUS)) ||
      (type == HW11_PHY_TYPE_11NA_HT40MINUS && !has_mode(ic, IEEE80211_MODE_11NA_HT40MINUS)))
    type = HW11_PHY_TYPE_11NA_HT20;
  if ((type == HW11_PHY_TYPE_11NG_HT40PLUS && !has_mode(ic, IEEE80211_MODE_11NG_HT40PLUS)) ||
      (type == HW11_PHY_TYPE_11NG_HT40MINUS && !has_mode(ic, IEEE80211_MODE_11NG_HT40MINUS)))
    type = HW11_PHY_TYPE_11NG_HT20;
  if (type == HW11_PHY_TYPE_11NA_HT20 && !has_mode(ic, IEEE80211_MODE_11NA_HT20)) type = HW11_PHY_TYPE_OFDM;
  if (type == HW11_PHY_TYPE_11NG_HT20 && !has_mode(ic, IEEE80211_MODE_11NG_HT20)) type = HW11_PHY_TYPE_ERP;
  return type;
}

}  // namespace

// Returns 0 only for a malformed element run. A missing, empty or over-long SSID returns 1 with a
// null pointer, though the length is still reported: a 40-byte SSID gives null and 40. The pointer
// leads into the frame and lives no longer than it.
int ieee80211_get_beacon_ssid(wbuf* frame, const UCHAR** ssid, ULONG* ssid_len) {
  *ssid = nullptr;
  *ssid_len = 0;
  ULONG good = 0;
  if (!frame_elements(frame, &good)) return 0;
  UCHAR len = 0;
  const UCHAR* body = nullptr;
  if (MpIeFindElement(frame->data + kElementsAt, good, IEEE80211_ELEMID_SSID, &len, &body) == STATUS_SUCCESS) {
    *ssid_len = len;
    if (len <= IEEE80211_NWID_LEN && !StaIsSsidEmpty(body, len)) *ssid = body;
  }
  return 1;
}

STA_BSS_ENTRY* ieee80211_find_scan_entry(ieee80211_vap* vap, wbuf* frame, BOOLEAN* ssid_match, BOOLEAN restart,
                                         const UCHAR* ssid, ULONG ssid_len) {
  STA_BSS_LIST* list = list_of(vap);
  LOCK_STATE ls;
  NdisAcquireReadWriteLock(&list->Lock, FALSE, &ls);
  // Offset 10 is the transmitter address, behind frame control, duration and the first address (2
  // + 2 + 6).
  STA_BSS_ENTRY* e = StaFindNextBssEntryByAddress(list, frame->data + 10, ssid_match, restart, ssid, ssid_len);
  // Counted before the lock is released, so the caller never holds an uncounted pointer outside
  // it.
  if (e != nullptr) InterlockedIncrement(&e->RefCount);
  NdisReleaseReadWriteLock(&list->Lock, &ls);
  return e;
}

NTSTATUS ieee80211_update_scan_entry(ieee80211_vap* vap, STA_BSS_ENTRY* entry, wbuf* frame, const UCHAR* ssid,
                                     ULONG ssid_len) {
  STA_BSS_LIST* list = list_of(vap);
  LOCK_STATE ls;
  NdisAcquireReadWriteLock(&list->Lock, TRUE, &ls);
  ULONG good = 0;
  NTSTATUS st = MpIeValidateList(frame->data, frame->len, kElementsAt, &good);
  // The body passed on runs from the time stamp to the end of the well-formed elements: with 80
  // bytes of elements, 92 bytes from offset 24.
  if (st == STATUS_SUCCESS)
    st = StaUpdateBssEntry(vap->iv_ic->ic_owner, entry, frame, frame->data + kHeaderLength, kFixedBody + good, ssid,
                           ssid_len);
  NdisReleaseReadWriteLock(&list->Lock, &ls);
  return st;
}

// Returns the entry with a reference the caller must release, or null when the frame is malformed
// or the list gives no entry.
STA_BSS_ENTRY* ieee80211_add_scan_entry(ieee80211_vap* vap, wbuf* frame, const UCHAR* ssid, ULONG ssid_len) {
  STA_BSS_LIST* list = list_of(vap);
  LOCK_STATE ls;
  NdisAcquireReadWriteLock(&list->Lock, TRUE, &ls);
  STA_BSS_ENTRY* e = nullptr;
  ULONG good = 0;
  if (MpIeValidateList(frame->data, frame->len, kElementsAt, &good) == STATUS_SUCCESS &&
      StaAddOrUpdateBssEntry(vap->iv_ic->ic_owner, frame, frame->data + kHeaderLength, kFixedBody + good, &e, ssid,
                             ssid_len) == STATUS_SUCCESS &&
      e != nullptr) {
    InterlockedIncrement(&e->RefCount);
  } else {
    e = nullptr;
  }
  NdisReleaseReadWriteLock(&list->Lock, &ls);
  return e;
}

// Returns 0 when an update or add fails. A return of 1 may still leave *out null, which means the
// frame was recorded but no entry with a visible SSID belongs to it; otherwise the caller owns one
// reference on *out.
int ieee80211_find_update_matched_scan_entry(ieee80211_vap* vap, wbuf* frame, STA_BSS_ENTRY** out) {
  *out = nullptr;
  const UCHAR* ssid = nullptr;
  ULONG ssid_len = 0;
  ieee80211_get_beacon_ssid(frame, &ssid, &ssid_len);  // a malformed run fails the update below
  // An over-long SSID comes back as null with its length, which must not go on to the list calls.
  if (ssid == nullptr) ssid_len = 0;
  const bool hidden = ssid == nullptr;

  STA_BSS_ENTRY* kept = nullptr;
  bool matched = false;
  BOOLEAN match = FALSE;
  // The first call restarts the walk and the later ones continue it. Each entry arrives with a
  // reference that either moves to kept or is dropped in the same pass.
  for (STA_BSS_ENTRY* e = ieee80211_find_scan_entry(vap, frame, &match, TRUE, ssid, ssid_len); e != nullptr;
       e = ieee80211_find_scan_entry(vap, frame, &match, FALSE, ssid, ssid_len)) {
    if (ieee80211_update_scan_entry(vap, e, frame, ssid, ssid_len) != STATUS_SUCCESS) {
      kyr_debug_print("%s: failed to update scan entry.\n", "ieee80211_find_update_matched_scan_entry");
      ieee80211_release_scan_entry(e);
      if (kept != nullptr) ieee80211_release_scan_entry(kept);
      return 0;
    }
    if (match) matched = true;
    // A frame without a usable SSID settles on the first entry from its transmitter that does show
    // one; a frame with an SSID needs the match.
    const bool suitable = hidden ? !entry_hidden(e) : match != FALSE;
    if (kept == nullptr && suitable)
      kept = e;
    else
      ieee80211_release_scan_entry(e);
  }

  // Kept and matched are separate because a hidden frame can keep a named entry that did not
  // match. That entry is then released, the hidden one is added and released too, and the call
  // returns 1 with null.
  if (!matched) {
    if (kept != nullptr) ieee80211_release_scan_entry(kept);
    kept = ieee80211_add_scan_entry(vap, frame, ssid, ssid_len);
    if (kept == nullptr) {
      kyr_debug_print("%s: failed to add a new scan entry.\n", "ieee80211_find_update_matched_scan_entry");
      return 0;
    }
    if (hidden) {
      ieee80211_release_scan_entry(kept);
      kept = nullptr;
    }
  }

  // A matched entry can itself have an empty SSID; it has been updated but is not handed out.
  if (kept != nullptr && entry_hidden(kept)) {
    ieee80211_release_scan_entry(kept);
    kept = nullptr;
  }
  *out = kept;
  return 1;
}

// Only drops the count and frees nothing here; call it exactly once for each reference obtained.
void ieee80211_release_scan_entry(STA_BSS_ENTRY* entry) { InterlockedDecrement(&entry->RefCount); }

// The old IRQL is kept in the entry for the unlock. The lock is not recursive, so the holder must
// not take it again.
void ieee80211_scan_entry_lock(STA_BSS_ENTRY* entry) { KeAcquireSpinLock(&entry->Lock, &entry->LockIrql); }

void ieee80211_scan_entry_unlock(STA_BSS_ENTRY* entry) { KeReleaseSpinLock(&entry->Lock, entry->LockIrql); }

const UCHAR* ieee80211_scan_entry_macaddr(const STA_BSS_ENTRY* entry) { return entry->TransmitterAddress; }
const UCHAR* ieee80211_scan_entry_bssid(const STA_BSS_ENTRY* entry) { return entry->Bssid; }
USHORT ieee80211_scan_entry_capinfo(const STA_BSS_ENTRY* entry) { return entry->CapabilityInformation; }
USHORT ieee80211_scan_entry_intval(const STA_BSS_ENTRY* entry) { return entry->BeaconPeriod; }
ULONGLONG ieee80211_scan_entry_tstamp(const STA_BSS_ENTRY* entry) { return entry->Timestamp; }
const UCHAR* ieee80211_scan_entry_ies(const STA_BSS_ENTRY* entry) { return entry->Ies; }
USHORT ieee80211_scan_entry_ielen(const STA_BSS_ENTRY* entry) { return static_cast<USHORT>(entry->IesLength); }

void ieee80211_scan_entry_ssid(const STA_BSS_ENTRY* entry, UCHAR* ssid, UCHAR* ssid_len) {
  // With no SSID neither output is written, so the caller must preset *ssid_len. The copied bytes
  // get no terminator.
  if (entry->SsidLength == 0) return;
  const ULONG n = entry->SsidLength > IEEE80211_NWID_LEN ? IEEE80211_NWID_LEN : entry->SsidLength;
  std::memcpy(ssid, entry->Ssid, n);
  *ssid_len = static_cast<UCHAR>(n);
}

// The entry's own channel number wins, then the DS element's. With neither, the current channel is
// returned; a DS element that says 0 gives null.
ieee80211_channel* ieee80211_scan_entry_channel(ieee80211_ic* ic, const STA_BSS_ENTRY* entry) {
  int number = entry->Channel;
  if (number == 0) {
    UCHAR ds = 0;
    if (entry->Ies == nullptr || MpIeGetDsChannel(entry->Ies, entry->IesLength, &ds) != STATUS_SUCCESS)
      return ic->ic_curchan;
    number = ds;
  }
  if (number == 0) return nullptr;
  const ULONG mode = Hw11PhyTypeToMode(ic, fold_phy_type(ic, entry->PhyType));
  return Hw11FindChannelByMode(ic, number, mode);
}

// Zero stands for another PHY type, a missing or short element, and an element with no bits set;
// the caller cannot tell them apart.
UCHAR ieee80211_scan_entry_erp(const STA_BSS_ENTRY* entry) {
  if (entry->PhyType != HW11_PHY_TYPE_ERP) return 0;
  const UCHAR* ie = find_min(entry, IEEE80211_ELEMID_ERP, IEEE80211_ERP_MIN_LEN);
  return ie != nullptr ? ie[2] : 0;
}

// The length has an upper limit only, so an element with no rates is still returned.
const UCHAR* ieee80211_scan_entry_rates(const STA_BSS_ENTRY* entry) {
  const UCHAR* ie = find_element(entry, IEEE80211_ELEMID_RATES);
  return (ie != nullptr && ie[1] <= IEEE80211_RATE_ELEM_MAX) ? ie : nullptr;
}

// No length is checked here; the caller must bound its reads by ie[1].
const UCHAR* ieee80211_scan_entry_xrates(const STA_BSS_ENTRY* entry) { return find_element(entry, IEEE80211_ELEMID_XRATES); }

const UCHAR* ieee80211_scan_entry_country(const STA_BSS_ENTRY* entry) {
  return find_min(entry, IEEE80211_ELEMID_COUNTRY, IEEE80211_COUNTRY_MIN_LEN);
}

const UCHAR* ieee80211_scan_entry_quiet(const STA_BSS_ENTRY* entry) {
  return find_min(entry, IEEE80211_ELEMID_QUIET, IEEE80211_QUIET_MIN_LEN);
}

const UCHAR* ieee80211_scan_entry_csa(const STA_BSS_ENTRY* entry) {
  return find_min(entry, IEEE80211_ELEMID_CHANSWITCHANN, IEEE80211_CSA_MIN_LEN);
}

const UCHAR* ieee80211_scan_entry_tim(const STA_BSS_ENTRY* entry) {
  return find_min(entry, IEEE80211_ELEMID_TIM, IEEE80211_TIM_MIN_LEN);
}

const UCHAR* ieee80211_scan_entry_htcap(const STA_BSS_ENTRY* entry) {
  return find_min(entry, IEEE80211_ELEMID_HTCAP, IEEE80211_HTCAP_BODY_LEN);
}

const UCHAR* ieee80211_scan_entry_htinfo(const STA_BSS_ENTRY* entry) {
  return find_min(entry, IEEE80211_ELEMID_HTINFO, IEEE80211_HTINFO_BODY_LEN);
}

const UCHAR* ieee80211_scan_entry_vendor_caps(const STA_BSS_ENTRY* entry) {
  return find_vendor(entry, ieee80211_is_vendor_caps_ie);
}

// Only OUI and type are matched, so check ie[1] before reading past ie[5].
const UCHAR* ieee80211_scan_entry_wme(const STA_BSS_ENTRY* entry) { return find_vendor(entry, ieee80211_is_wme_ie); }

// Points to the id byte, unlike ieee80211_scan_entry_htcap_body, which points behind the vendor
// header.
const UCHAR* ieee80211_scan_entry_vendor_htcap(const STA_BSS_ENTRY* entry) {
  const UCHAR* ie = find_vendor(entry, ieee80211_is_vendor_htcap_ie);
  return (ie != nullptr && ie[1] >= kVendorHeader + IEEE80211_HTCAP_BODY_LEN) ? ie : nullptr;
}

const UCHAR* ieee80211_scan_entry_vendor_htinfo(const STA_BSS_ENTRY* entry) {
  const UCHAR* ie = find_vendor(entry, ieee80211_is_vendor_htinfo_ie);
  return (ie != nullptr && ie[1] >= kVendorHeader + IEEE80211_HTINFO_BODY_LEN) ? ie : nullptr;
}

const UCHAR* ieee80211_scan_entry_htcap_body(ieee80211_vap* vap, const STA_BSS_ENTRY* entry) {
  return ht_body(vap, entry, IEEE80211_ELEMID_HTCAP, ieee80211_is_vendor_htcap_ie, IEEE80211_HTCAP_BODY_LEN);
}

const UCHAR* ieee80211_scan_entry_htinfo_body(ieee80211_vap* vap, const STA_BSS_ENTRY* entry) {
  return ht_body(vap, entry, IEEE80211_ELEMID_HTINFO, ieee80211_is_vendor_htinfo_ie, IEEE80211_HTINFO_BODY_LEN);
}

int ieee80211_is_wme_ie(const UCHAR* ie) { return is_vendor(ie, IEEE80211_WME_OUI, IEEE80211_WME_OUI_TYPE); }
int ieee80211_is_vendor_htcap_ie(const UCHAR* ie) { return is_vendor(ie, IEEE80211_HTVENDOR_OUI, IEEE80211_HTVENDOR_CAP_TYPE); }
int ieee80211_is_vendor_htinfo_ie(const UCHAR* ie) { return is_vendor(ie, IEEE80211_HTVENDOR_OUI, IEEE80211_HTVENDOR_INFO_TYPE); }
