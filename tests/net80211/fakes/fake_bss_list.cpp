// A fake of the station's BSS list services the scan entries call (find by transmitter with a
// resuming cursor, add or update from a frame body, the hidden-SSID test), with the station's
// matching and refresh rules, over entries the tests can inspect.
#include "fakes/fake_bss_list.h"

#include <cstring>

#include "extensible/sta_context.h"
#include "net80211/ieee80211_channel.h"
#include "net80211/ieee80211_var.h"
#include "winvista/mp_ie.h"
#include "winvista/mp_wbuf.h"

namespace fake {

// One instance serves the whole program, so a switch or forced PHY type set by one test stays in
// force until it is reset.
BssListFake& bss_list_fake() {
  static BssListFake f;
  return f;
}

// Must run before any other list function, since they all walk from ListHead. It frees nothing, so
// entries of a list already in use have to go through FreeBssList first.
void InitBssList(STA_CONTEXT* sta) {
  STA_BSS_LIST* list = &sta->BssList;
  InitializeListHead(&list->ListHead);
  NdisInitializeReadWriteLock(&list->Lock);
  list->MaxEntries = STA_BSS_LIST_MAX_ENTRIES;
  list->Count = 0;
  list->FindCursor = nullptr;
}

// Returns a snapshot of the pointers, which lets a caller unlink and delete entries while looping
// over it. The list lock is not taken.
std::vector<STA_BSS_ENTRY*> BssEntries(STA_CONTEXT* sta) {
  std::vector<STA_BSS_ENTRY*> v;
  for (PLIST_ENTRY l = sta->BssList.ListHead.Flink; l != &sta->BssList.ListHead; l = l->Flink)
    v.push_back(CONTAINING_RECORD(l, STA_BSS_ENTRY, ListEntry));
  return v;
}

// Deletes entries whatever their RefCount, so no pointer from an earlier lookup may be used
// afterwards. The cursor is cleared because it could point into a deleted entry.
void FreeBssList(STA_CONTEXT* sta) {
  for (STA_BSS_ENTRY* e : BssEntries(sta)) {
    RemoveEntryList(&e->ListEntry);
    delete[] e->Buffer;
    delete e;
  }
  sta->BssList.Count = 0;
  sta->BssList.FindCursor = nullptr;
}

// One transmitter can have both a hidden and a named entry. The first named one wins, a hidden one
// is returned only when there is no other, and null means no entry at all.
STA_BSS_ENTRY* BssEntryOf(STA_CONTEXT* sta, const UCHAR* transmitter) {
  STA_BSS_ENTRY* first = nullptr;
  for (STA_BSS_ENTRY* e : BssEntries(sta)) {
    if (std::memcmp(e->TransmitterAddress, transmitter, 6) != 0) continue;
    if (e->SsidLength != 0) return e;
    if (first == nullptr) first = e;
  }
  return first;
}

}  // namespace fake

using fake::bss_list_fake;

BOOLEAN StaIsSsidEmpty(const UCHAR* ssid, ULONG length) {
  if (ssid == nullptr || length == 0) return TRUE;
  for (ULONG i = 0; i < length; ++i)
    if (ssid[i] != 0) return FALSE;
  return TRUE;
}

namespace {

// The station's PHY type rule: HT when both HT elements are there (and the radio has the mode),
// else by band, static turbo, extended or OFDM rates.
ULONG PhyTypeOf(STA_CONTEXT* sta, const UCHAR* body, ULONG length) {
  // A nonzero value set by the test overrides the rule entirely.
  if (bss_list_fake().phy_type != 0) return bss_list_fake().phy_type;
  ieee80211_ic* ic = &sta->Ic;
  // Skips the fixed fields: 8 bytes of timestamp, 2 of beacon interval and 2 of capabilities. The
  // body must be at least these 12 bytes long, as the subtraction below is unsigned.
  const UCHAR* ies = body + 12;
  const ULONG len = length - 12;
  UCHAR n = 0;
  const UCHAR* p = nullptr;
  // On success n and p describe the element just found; the rate loop below depends on has(1)
  // having been the last lookup.
  auto has = [&](UCHAR id) { return MpIeFindElement(ies, len, id, &n, &p) == STATUS_SUCCESS; };
  const bool ht = (has(45) || MpIeFindVendorHtCapability(ies, len, &n, &p) == STATUS_SUCCESS) &&
                  (has(61) || MpIeFindVendorHtInformation(ies, len, &n, &p) == STATUS_SUCCESS);
  const ULONG flags = ic->ic_curchan->chan_flags;
  if (flags & IEEE80211_CHAN_5GHZ) {
    if (ht && (ic->ic_modecaps & (1u << IEEE80211_MODE_11NA_HT20))) return 0x80000002u;
    return (flags & IEEE80211_CHAN_STURBO) && !ht ? 0x80000000u : 4u;
  }
  if (ht && (ic->ic_modecaps & (1u << IEEE80211_MODE_11NG_HT20))) return 0x80000003u;
  if (has(50)) return 6;
  if (has(1)) {
    for (UCHAR i = 0; i < n; ++i) {
      // Rates are in units of 500 kb/s with the top bit marking a basic rate: 0x8C becomes 12,
      // which is 6 Mb/s and an OFDM rate.
      const UCHAR r = p[i] & 0x7F;
      if (r == 12 || r == 18 || r == 24 || r == 36 || r == 48 || r == 72 || r == 96 || r == 108) return 6;
    }
  }
  return 5;
}

// Two empty SSIDs match even when their lengths differ, such as zero bytes against five zero
// bytes. An empty one never matches a named one.
bool SsidMatches(const UCHAR* a, ULONG la, const UCHAR* b, ULONG lb) {
  const bool ha = StaIsSsidEmpty(a, la), hb = StaIsSsidEmpty(b, lb);
  if (ha || hb) return ha && hb;
  return la == lb && std::memcmp(a, b, la) == 0;
}

}  // namespace

PSTA_BSS_ENTRY StaFindNextBssEntryByAddress(PSTA_BSS_LIST list, const UCHAR* address, BOOLEAN* ssidMatch,
                                            BOOLEAN restart, const UCHAR* ssid, ULONG ssidLength) {
  // Without restart the search resumes after the entry returned last. Once it reaches the end the
  // cursor stays on the list head, so further calls return null until one asks for a restart.
  if (restart || list->FindCursor == nullptr) list->FindCursor = list->ListHead.Flink;
  while (list->FindCursor != &list->ListHead) {
    STA_BSS_ENTRY* e = CONTAINING_RECORD(list->FindCursor, STA_BSS_ENTRY, ListEntry);
    // Advanced before the comparison, so that the next call does not return the same entry again.
    list->FindCursor = list->FindCursor->Flink;
    if (std::memcmp(e->TransmitterAddress, address, 6) != 0) continue;
    // An entry is returned on its address alone; the SSID result is only reported. With no SSID
    // given, it tells whether the entry is a hidden one.
    if (ssidMatch != nullptr)
      *ssidMatch = ssid != nullptr ? (e->SsidLength == ssidLength && std::memcmp(e->Ssid, ssid, ssidLength) == 0)
                                   : StaIsSsidEmpty(e->Ssid, e->SsidLength);
    return e;
  }
  return nullptr;
}

NTSTATUS StaUpdateBssEntry(PSTA_CONTEXT station, PSTA_BSS_ENTRY e, wbuf* frame, const UCHAR* body,
                           ULONG bodyLength, const UCHAR* ssid, ULONG ssidLength) {
  // Counts attempts, including those made to fail below, which leave the entry untouched.
  bss_list_fake().updates++;
  if (bss_list_fake().fail_updates) return STATUS_INSUFFICIENT_RESOURCES;
  ieee80211_ic* ic = &station->Ic;
  const UCHAR* wh = frame->data;
  std::memcpy(&e->CapabilityInformation, body + 10, 2);
  const USHORT cap = e->CapabilityInformation;
  e->BssType = (cap & 0x0002) ? 2 : 1;
  if (cap & 0x0002) std::memcpy(e->Bssid, wh + 16, 6);
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  e->HostTimestamp = static_cast<ULONGLONG>(now.QuadPart);
  std::memcpy(&e->Timestamp, body, 8);
  std::memcpy(&e->BeaconPeriod, body + 8, 2);
  e->LinkValue = frame->rssi * 128;
  // A frame with another SSID, such as a hidden beacon for a named entry, refreshes only the
  // fields above. The stored body, channel and PHY type stay, and the call still succeeds.
  if (!SsidMatches(e->Ssid, e->SsidLength, ssid, ssidLength)) return STATUS_SUCCESS;
  e->PhyType = PhyTypeOf(station, body, bodyLength);
  e->Channel = static_cast<UCHAR>(ieee80211_chan2ieee(ic, ic->ic_curchan));
  e->ChCenterFrequency = ic->ic_curchan->chan_freq;
  // The buffer only grows. Replacing it invalidates earlier pointers into it, which is why Ies is
  // set again below.
  if (e->BufferCapacity < bodyLength) {
    delete[] e->Buffer;
    e->Buffer = new UCHAR[bodyLength];
    e->BufferCapacity = bodyLength;
  }
  std::memcpy(e->Buffer, body, bodyLength);
  e->BodyLength = bodyLength;
  e->Ies = e->Buffer + 12;
  e->IesLength = bodyLength - 12;
  return STATUS_SUCCESS;
}

NTSTATUS StaAddOrUpdateBssEntry(PSTA_CONTEXT station, wbuf* frame, const UCHAR* body, ULONG bodyLength,
                                PSTA_BSS_ENTRY* out, const UCHAR* ssid, ULONG ssidLength) {
  STA_BSS_LIST* list = &station->BssList;
  const UCHAR* wh = frame->data;
  // An empty SSID skips the search, so such a call always tries to add an entry; a caller wanting
  // to refresh a hidden one has to find it first.
  if (!StaIsSsidEmpty(ssid, ssidLength)) {
    for (STA_BSS_ENTRY* e : fake::BssEntries(station)) {
      if (std::memcmp(e->TransmitterAddress, wh + 10, 6) == 0 && e->SsidLength == ssidLength &&
          std::memcmp(e->Ssid, ssid, ssidLength) == 0) {
        NTSTATUS st = StaUpdateBssEntry(station, e, frame, body, bodyLength, ssid, ssidLength);
        if (st == STATUS_SUCCESS) *out = e;
        return st;
      }
    }
  }
  if (list->Count >= list->MaxEntries || bss_list_fake().fail_adds) return STATUS_INSUFFICIENT_RESOURCES;
  auto* e = new STA_BSS_ENTRY{};
  e->RefCount = 1;
  e->LinkValue = STA_LINK_NONE;
  std::memcpy(e->Bssid, wh + 16, 6);
  std::memcpy(e->TransmitterAddress, wh + 10, 6);
  // Set before the update, which stores the body only if the SSIDs match. An all-zero SSID is kept
  // as length 0.
  if (!StaIsSsidEmpty(ssid, ssidLength)) {
    e->SsidLength = ssidLength;
    std::memcpy(e->Ssid, ssid, ssidLength);
  }
  e->PhyType = PhyTypeOf(station, body, bodyLength);
  NTSTATUS st = StaUpdateBssEntry(station, e, frame, body, bodyLength, ssid, ssidLength);
  // The entry is not linked yet, so a failed update can simply delete it, with the list and its
  // count unchanged.
  if (st != STATUS_SUCCESS) {
    delete[] e->Buffer;
    delete e;
    return st;
  }
  InsertTailList(&list->ListHead, &e->ListEntry);
  list->Count++;
  *out = e;
  return STATUS_SUCCESS;
}
