// BSS list: one entry per transmitter and SSID, refreshed from every beacon and probe response,
// read for the candidates, the OS's BSS list and the association indications.
#include <platform/dot11.h>
#include <platform/ke.h>
#include <platform/ndis_core.h>

#include <cstring>

#include "extensible/sta_api.h"
#include "extensible/sta_context.h"
#include "kyr/kyr_ieee80211.h"
#include "kyr/winvista/kyr_hw.h"
#include "net80211/ieee80211_input.h"
#include "net80211/ieee80211_var.h"
#include "winvista/mp_alloc.h"
#include "winvista/mp_ie.h"

namespace {

constexpr ULONG kFixedBodyLength = 12;  // timestamp, beacon interval, capability
// Measured with offsetof, not sizeof, because the elements start at ucBuffer itself.
// StaEnumBssList uses it both as the size of the copied header and as the position of the elements
// behind it.
constexpr ULONG kBssEntryFixedPart = offsetof(DOT11_BSS_ENTRY, ucBuffer);
constexpr UCHAR kElementRates = 1;
constexpr UCHAR kElementExtendedRates = 50;
constexpr USHORT kHtCapWide = 0x0002;  // 20/40 MHz supported
// StaEnumBssList subtracts this from the link value in dB to get lRSSI, so a link value of 40 is
// reported as -55.
constexpr LONG kRssiFloor = 95;

constexpr char kSource[] = "extensible\\sta_aplist";

USHORT ReadLe16(const UCHAR* p) { return static_cast<USHORT>(p[0] | (p[1] << 8)); }

// Starts at p[7], so that byte is shifted up into the top position and p[0] stays lowest. Reading
// byte by byte also means p needs no alignment inside the frame.
ULONGLONG ReadLe64(const UCHAR* p) {
  ULONGLONG v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The SSID as kept in an entry: nothing for a hidden one, and nothing for one longer than the
// 32 bytes an SSID may have.
ULONG KeptSsidLength(const UCHAR* ssid, ULONG length) {
  // The result 0 covers both cases, so a 33-byte SSID is handled like a hidden one from here on.
  // Callers compare or copy the returned number of bytes, not the length received in the frame.
  if (length > DOT11_SSID_MAX_LENGTH || StaIsSsidEmpty(ssid, length)) return 0;
  return length;
}

ULONGLONG AgeCutoff(ULONGLONG now) { return now < STA_BSS_MAX_AGE ? now : now - STA_BSS_MAX_AGE; }

BOOLEAN ModeSupported(const ieee80211_ic* ic, ULONG mode) { return (ic->ic_modecaps & (1u << mode)) != 0; }

// Rates are in units of 500 kbit/s with the top bit marking a basic rate, hence the mask: 0x8C
// becomes 12, which is 6 Mbit/s and counts as an ERP rate.
BOOLEAN HasErpRate(const UCHAR* rates, ULONG count) {
  static constexpr UCHAR kErpRates[] = {12, 18, 24, 36, 48, 72, 96, 108};
  for (UCHAR erp : kErpRates)
    for (ULONG i = 0; i < count; ++i)
      if ((rates[i] & IEEE80211_RATE_VAL) == erp) return TRUE;
  return FALSE;
}

// Pointers and lengths are cleared because a recycled entry lives on after this call, and a later
// FreeEntry must not free the same blocks again.
void FreeEntryFrames(PSTA_BSS_ENTRY e) {
  if (e->AssocRequest != nullptr) MpFreeTracked(e->AssocRequest);
  if (e->AssocResponse != nullptr) MpFreeTracked(e->AssocResponse);
  e->AssocRequest = nullptr;
  e->AssocResponse = nullptr;
  e->AssocRequestLength = 0;
  e->AssocResponseLength = 0;
}

// Neither unlinks the entry nor looks at RefCount. The entry must already be off the list, or
// never have been on it.
void FreeEntry(PSTA_BSS_ENTRY e) {
  FreeEntryFrames(e);
  if (e->Buffer != nullptr) MpFreeTracked(e->Buffer);
  MpFreeTracked(e);
}

// Takes an entry off the list; a walk of StaFindNextBssEntryByAddress that stood on it goes on
// with its successor.
void UnlinkEntry(PSTA_BSS_LIST list, PSTA_BSS_ENTRY e) {
  // Must come before the entry is reused: StaAddOrUpdateBssEntry puts a recycled entry back at the
  // tail, and a cursor left on it would skip everything in between.
  if (list->FindCursor == &e->ListEntry) list->FindCursor = e->ListEntry.Flink;
  RemoveEntryList(&e->ListEntry);
  list->Count--;
}

// Fields of the current channel: PHY type and id, channel number and frequency.
void SetChannelFields(PSTA_CONTEXT station, PSTA_BSS_ENTRY e, wbuf* frame, const UCHAR* body, ULONG length) {
  // PhyType has to be stored first, since the PhyId lookup on the next line reads it.
  e->PhyType = StaGetBssPhyType(station, body, length);
  e->PhyId = StaGetPhyIdForType(&station->Ic, e->PhyType);
  e->Channel = static_cast<UCHAR>(ieee80211_chan2ieee(&station->Ic, station->Ic.ic_curchan));
  e->ChCenterFrequency = ieee80211_wbuf_chan_freq(frame);
}

}  // namespace

void StaBssListInitialize(PSTA_BSS_LIST list) {
  InitializeListHead(&list->ListHead);
  NdisInitializeReadWriteLock(&list->Lock);
  list->MaxEntries = STA_BSS_LIST_MAX_ENTRIES;
  list->Count = 0;
  list->FindCursor = nullptr;
}

BOOLEAN StaIsSsidEmpty(const UCHAR* ssid, ULONG length) {
  if (length == 0 || ssid == nullptr) return TRUE;
  for (ULONG i = 0; i < length; ++i)
    if (ssid[i] != 0) return FALSE;
  return TRUE;
}

// Two hidden SSIDs match whatever their lengths, so six zero bytes match an SSID of length 0. A
// hidden one does not match a named one.
BOOLEAN StaSsidMatches(const UCHAR* a, ULONG aLength, const UCHAR* b, ULONG bLength) {
  const BOOLEAN aHidden = StaIsSsidEmpty(a, aLength);
  const BOOLEAN bHidden = StaIsSsidEmpty(b, bLength);
  if (aHidden || bHidden) return aHidden && bHidden;
  return aLength == bLength && std::memcmp(a, b, aLength) == 0;
}

// Frees nothing, even if the count reaches zero. The list holds one reference of its own from
// StaAddOrUpdateBssEntry, and StaRecycleBssEntry and StaFlushBssList test for that last one before
// they take an entry away.
void StaReleaseBssEntry(PSTA_BSS_ENTRY entry) { InterlockedDecrement(&entry->RefCount); }

// Link values are in 1/128 dB. Positive values round to nearest: 5183 is 40 * 128 + 63 and gives
// 40, while 5184 gives 41. STA_LINK_NONE is a marker rather than a reading, so it passes through
// undivided.
LONG StaLinkToDb(LONG linkValue) {
  if (linkValue == STA_LINK_NONE) return STA_LINK_NONE;
  LONG db = linkValue / 128;
  if (linkValue % 128 >= 64) db++;
  return db;
}

// Does not take list->Lock and adds no reference to the entry it returns. The caller has to keep
// the list from changing during the walk and for as long as it uses the result.
PSTA_BSS_ENTRY StaFindBssEntry(PSTA_BSS_LIST list, const UCHAR* address, const UCHAR* ssid, ULONG ssidLength) {
  const ULONG kept = KeptSsidLength(ssid, ssidLength);
  if (kept == 0) return nullptr;
  for (PLIST_ENTRY l = list->ListHead.Flink; l != &list->ListHead; l = l->Flink) {
    PSTA_BSS_ENTRY e = CONTAINING_RECORD(l, STA_BSS_ENTRY, ListEntry);
    KeAcquireSpinLock(&e->Lock, &e->LockIrql);
    const bool match = std::memcmp(e->TransmitterAddress, address, sizeof(DOT11_MAC_ADDRESS)) == 0 &&
                       e->SsidLength == kept && std::memcmp(e->Ssid, ssid, kept) == 0;
    KeReleaseSpinLock(&e->Lock, e->LockIrql);
    if (match) return e;
  }
  return nullptr;
}

PSTA_BSS_ENTRY StaFindNextBssEntryByAddress(PSTA_BSS_LIST list, const UCHAR* address, BOOLEAN* ssidMatch,
                                            BOOLEAN restart, const UCHAR* ssid, ULONG ssidLength) {
  // The cursor belongs to the list, not to the caller, so one walk can be under way at a time.
  // Start with restart set, then call with it clear until nullptr comes back.
  if (restart) list->FindCursor = list->ListHead.Flink;
  if (list->FindCursor == nullptr) return nullptr;  // no walk of this list was started
  const ULONG kept = KeptSsidLength(ssid, ssidLength);
  while (list->FindCursor != &list->ListHead) {
    PSTA_BSS_ENTRY e = CONTAINING_RECORD(list->FindCursor, STA_BSS_ENTRY, ListEntry);
    // The cursor moves on before the comparison, so the next call resumes behind the entry
    // returned here. At the end it rests on the list head, and further calls without restart keep
    // returning nullptr.
    list->FindCursor = list->FindCursor->Flink;
    KeAcquireSpinLock(&e->Lock, &e->LockIrql);
    if (std::memcmp(e->TransmitterAddress, address, sizeof(DOT11_MAC_ADDRESS)) == 0) {
      // An entry is returned on its address alone; this flag tells the caller whether the SSID
      // fits too. Without a usable SSID to compare, an entry that has none counts as the match.
      if (ssidMatch != nullptr) {
        if (kept != 0)
          *ssidMatch = (e->SsidLength == kept && std::memcmp(e->Ssid, ssid, kept) == 0) ? TRUE : FALSE;
        else
          *ssidMatch = e->SsidLength == 0 ? TRUE : FALSE;
      }
      KeReleaseSpinLock(&e->Lock, e->LockIrql);
      return e;
    }
    KeReleaseSpinLock(&e->Lock, e->LockIrql);
  }
  return nullptr;
}

ULONG StaGetBssPhyType(PSTA_CONTEXT station, const UCHAR* body, ULONG bodyLength) {
  const ieee80211_ic* ic = &station->Ic;
  const UCHAR* ies = body + kFixedBodyLength;
  // A body of 12 bytes or less gives length 0 here instead of an unsigned wrap, so the element
  // searches below have nothing to look through.
  const ULONG iesLength = bodyLength > kFixedBodyLength ? bodyLength - kFixedBodyLength : 0;
  UCHAR capLength = 0, infoLength = 0;
  const UCHAR* cap = nullptr;
  const UCHAR* info = nullptr;
  // The finders hand out only HT payloads long enough for the fields read here.
  const bool ht = MpIeFindHtCapability(&station->Vap, ies, iesLength, &capLength, &cap) == STATUS_SUCCESS &&
                  MpIeFindHtInformation(&station->Vap, ies, iesLength, &infoLength, &info) == STATUS_SUCCESS;
  const bool wide = ht && (ReadLe16(cap) & kHtCapWide) != 0;
  // The low two bits give the place of the secondary channel: 1 is above the primary, 3 is below,
  // 0 means there is none. They choose between the HT40PLUS and HT40MINUS types below.
  const UCHAR offset = ht ? static_cast<UCHAR>(info[1] & 0x3) : 0;
  // Without a current channel the flags are 0, and the frame is then judged by the rules that
  // follow the 5 GHz branch.
  const ULONG flags = ic->ic_curchan != nullptr ? ic->ic_curchan->chan_flags : 0;

  if (flags & IEEE80211_CHAN_5GHZ) {
    if (ht) {
      // The result is limited by what the radio can do as well as by what the network offers. A 40
      // MHz network with offset 1 gives 0x80000004 if the radio has HT40PLUS, 0x80000002 if it has
      // just HT20, and plain OFDM if it has neither.
      if (wide && offset == 1 && ModeSupported(ic, IEEE80211_MODE_11NA_HT40PLUS)) return 0x80000004u;
      if (wide && offset == 3 && ModeSupported(ic, IEEE80211_MODE_11NA_HT40MINUS)) return 0x80000005u;
      if (ModeSupported(ic, IEEE80211_MODE_11NA_HT20)) return 0x80000002u;
      return dot11_phy_type_ofdm;
    }
    return (flags & IEEE80211_CHAN_STURBO) ? 0x80000000u : static_cast<ULONG>(dot11_phy_type_ofdm);
  }
  // Here HT20 support is the condition for the 40 MHz types too. A radio without it falls through
  // to the legacy tests, even when the network sends HT elements.
  if (ht && ModeSupported(ic, IEEE80211_MODE_11NG_HT20)) {
    if (wide && offset == 1 && ModeSupported(ic, IEEE80211_MODE_11NG_HT40PLUS)) return 0x80000006u;
    if (wide && offset == 3 && ModeSupported(ic, IEEE80211_MODE_11NG_HT40MINUS)) return 0x80000007u;
    return 0x80000003u;
  }
  // An 11b/g network is joined at 11b rates by a radio without 11g: its PHY is the one the radio has.
  if (!ModeSupported(ic, IEEE80211_MODE_11G) && ModeSupported(ic, IEEE80211_MODE_11B)) return dot11_phy_type_hrdsss;
  UCHAR length = 0;
  const UCHAR* rates = nullptr;
  // The presence of the extended rates element is enough for ERP. Failing that, one OFDM rate
  // among the supported rates decides: 2, 4, 11, 22 alone gives HR/DSSS, and adding 12 makes it
  // ERP.
  if (MpIeFindElement(ies, iesLength, kElementExtendedRates, &length, &rates) == STATUS_SUCCESS)
    return dot11_phy_type_erp;
  if (MpIeFindElement(ies, iesLength, kElementRates, &length, &rates) == STATUS_SUCCESS && HasErpRate(rates, length))
    return dot11_phy_type_erp;
  return dot11_phy_type_hrdsss;
}

NTSTATUS StaUpdateBssEntry(PSTA_CONTEXT station, PSTA_BSS_ENTRY entry, wbuf* frame, const UCHAR* body,
                           ULONG bodyLength, const UCHAR* ssid, ULONG ssidLength) {
  // The fixed fields come first in every beacon and probe-response body.
  if (bodyLength < kFixedBodyLength) return NDIS_STATUS_INVALID_DATA;
  const UCHAR* header = wbuf_get_data(frame);
  const USHORT capability = ReadLe16(body + 10);
  NTSTATUS status = STATUS_SUCCESS;

  KeAcquireSpinLock(&entry->Lock, &entry->LockIrql);
  // The BSSID, address 3 at offset 16 of the header, is refreshed for ad hoc networks because it
  // can change while the transmitter stays the same. For infrastructure networks the value set by
  // StaAddOrUpdateBssEntry stays.
  if (capability & DOT11_CAPABILITY_INFO_IBSS) {
    entry->BssType = dot11_BSS_type_independent;
    std::memcpy(entry->Bssid, header + 16, sizeof(DOT11_MAC_ADDRESS));
  } else {
    entry->BssType = dot11_BSS_type_infrastructure;
  }
  entry->HostTimestamp = OS_GET_TIME();
  entry->Timestamp = ReadLe64(body);
  entry->BeaconPeriod = ReadLe16(body + 8);
  if (entry == station->CurrentAp) {
    // Preset so that "no reading" is stored if the call leaves the value untouched.
    LONG raw = STA_LINK_NONE;
    kyr_get_bss_rssi_raw(&station->Vap, &raw);
    entry->LinkValue = raw;
  } else {
    // Scaled to the 1/128 dB units that StaLinkToDb divides out again: an RSSI of 40 is stored as
    // 5120.
    entry->LinkValue = wbuf_get_rssi(frame) * 128;
  }
  // Time, beacon period and signal above are refreshed in any case, but capability, channel and
  // body are replaced only by a frame with the entry's own SSID. A beacon that hides the name thus
  // cannot overwrite the stored elements of a named entry.
  if (StaSsidMatches(entry->Ssid, entry->SsidLength, ssid, KeptSsidLength(ssid, ssidLength))) {
    entry->CapabilityInformation = capability;
    SetChannelFields(station, entry, frame, body, bodyLength);
    // The buffer grows and is not shrunk: a 200-byte body goes into a 300-byte block as it is. The
    // new block is allocated before the old one is freed, so a failed allocation leaves the old
    // body and its lengths in place.
    if (entry->BufferCapacity < bodyLength) {
      auto* block = static_cast<PUCHAR>(
          MpAllocTracked(station->AdapterHandle, bodyLength, MP_TAG_STATION, MP_PRIORITY_NORMAL, kSource, __LINE__, 0));
      if (block == nullptr) {
        status = STATUS_INSUFFICIENT_RESOURCES;
      } else {
        if (entry->Buffer != nullptr) MpFreeTracked(entry->Buffer);
        entry->Buffer = block;
        // Ies points into Buffer, so it has to be moved whenever Buffer is replaced.
        entry->Ies = block + kFixedBodyLength;
        entry->BufferCapacity = bodyLength;
      }
    }
    if (status == STATUS_SUCCESS) {
      entry->BodyLength = bodyLength;
      entry->IesLength = bodyLength - kFixedBodyLength;
      std::memcpy(entry->Buffer, body, bodyLength);
    }
  }
  KeReleaseSpinLock(&entry->Lock, entry->LockIrql);
  return status;
}

// Returns the first stale, unreferenced entry in list order, which need not be the oldest, since
// updates do not move entries. It comes back unlinked and with RefCount 0; the caller owns it and
// must insert it again or free it.
PSTA_BSS_ENTRY StaRecycleBssEntry(PSTA_BSS_LIST list, ULONGLONG now) {
  const ULONGLONG cutoff = AgeCutoff(now);
  for (PLIST_ENTRY l = list->ListHead.Flink; l != &list->ListHead; l = l->Flink) {
    PSTA_BSS_ENTRY e = CONTAINING_RECORD(l, STA_BSS_ENTRY, ListEntry);
    KeAcquireSpinLock(&e->Lock, &e->LockIrql);
    if (e->HostTimestamp < cutoff) {
      // Gives up the list's own reference as a test. Zero means nobody else holds the entry;
      // otherwise the reference is put back below and the search goes on.
      if (InterlockedDecrement(&e->RefCount) == 0) {
        UnlinkEntry(list, e);
        KeReleaseSpinLock(&e->Lock, e->LockIrql);
        return e;
      }
      InterlockedIncrement(&e->RefCount);
    }
    KeReleaseSpinLock(&e->Lock, e->LockIrql);
  }
  return nullptr;
}

NTSTATUS StaAddOrUpdateBssEntry(PSTA_CONTEXT station, wbuf* frame, const UCHAR* body, ULONG bodyLength,
                                PSTA_BSS_ENTRY* out, const UCHAR* ssid, ULONG ssidLength) {
  if (bodyLength < kFixedBodyLength) return NDIS_STATUS_INVALID_DATA;
  PSTA_BSS_LIST list = &station->BssList;
  const ULONGLONG now = OS_GET_TIME();
  const UCHAR* header = wbuf_get_data(frame);
  // Offset 10 of the header is address 2, the transmitter.
  PSTA_BSS_ENTRY entry = StaFindBssEntry(list, header + 10, ssid, ssidLength);
  if (entry != nullptr) {
    NTSTATUS status = StaUpdateBssEntry(station, entry, frame, body, bodyLength, ssid, ssidLength);
    // The caller's pointer is written on success alone, here and at the end, and no reference is
    // added for the caller.
    if (status == STATUS_SUCCESS) *out = entry;
    return status;
  }

  if (list->Count < list->MaxEntries) {
    entry = static_cast<PSTA_BSS_ENTRY>(MpAllocTracked(station->AdapterHandle, sizeof(STA_BSS_ENTRY), MP_TAG_STATION,
                                                       MP_PRIORITY_NORMAL, kSource, __LINE__, 0));
    if (entry == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // Zeroing leaves the pointers null and BufferCapacity 0, so the first StaUpdateBssEntry
    // allocates the body buffer and FreeEntry can cope with an entry that was only partly filled.
    // LinkValue is set apart because 0 would be a valid reading.
    std::memset(static_cast<void*>(entry), 0, sizeof(*entry));
    entry->LinkValue = STA_LINK_NONE;
    KeInitializeSpinLock(&entry->Lock);
  } else {
    // With the list full and no entry both stale and unreferenced, the new BSS is turned away.
    entry = StaRecycleBssEntry(list, now);
    if (entry == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // The association data belonged to the BSS the entry described; its body buffer is reused.
    FreeEntryFrames(entry);
    entry->AssociationId = 0;
    entry->AssocState = 0;
    entry->AssociationTime = 0;
  }
  // This is the list's reference. A recycled entry arrives with 0 and needs it as much as a new
  // one.
  entry->RefCount = 1;

  entry->BodyLength = 0;
  entry->IesLength = 0;
  entry->FailureCount = 0;
  entry->SsidLength = 0;
  entry->Score = 0;
  SetChannelFields(station, entry, frame, body, bodyLength);
  std::memcpy(entry->Bssid, header + 16, sizeof(DOT11_MAC_ADDRESS));
  std::memcpy(entry->TransmitterAddress, header + 10, sizeof(DOT11_MAC_ADDRESS));
  // The SSID has to be in place before StaUpdateBssEntry runs, which compares it with the frame's
  // and would otherwise leave the body out.
  const ULONG kept = KeptSsidLength(ssid, ssidLength);
  if (kept != 0) {
    entry->SsidLength = kept;
    std::memcpy(entry->Ssid, ssid, kept);
  }
  NTSTATUS status = StaUpdateBssEntry(station, entry, frame, body, bodyLength, ssid, ssidLength);
  if (status != STATUS_SUCCESS) {
    // The entry is not on the list yet, and for a recycled one UnlinkEntry has already lowered
    // Count, so freeing it needs no further bookkeeping.
    FreeEntry(entry);
    return status;
  }
  InsertTailList(&list->ListHead, &entry->ListEntry);
  list->Count++;
  *out = entry;
  return STATUS_SUCCESS;
}

NDIS_STATUS StaEnumBssList(PSTA_CONTEXT station, PDOT11_BYTE_ARRAY array, ULONG length) {
  PSTA_BSS_LIST list = &station->BssList;
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  // Both counts are written whatever length says, so the array must have room for at least these
  // fields.
  array->uNumOfBytes = 0;
  array->uTotalNumOfBytes = 0;
  const ULONG head = offsetof(DOT11_BYTE_ARRAY, ucBuffer);
  ULONG room = length > head ? length - head : 0;
  PUCHAR at = reinterpret_cast<PUCHAR>(array) + head;
  const ULONGLONG cutoff = AgeCutoff(OS_GET_TIME());

  LOCK_STATE state;
  // Shared access is enough to walk the list; each entry's own spin lock keeps its fields and its
  // buffer steady while they are copied.
  NdisAcquireReadWriteLock(&list->Lock, FALSE, &state);
  for (PLIST_ENTRY l = list->ListHead.Flink; l != &list->ListHead; l = l->Flink) {
    PSTA_BSS_ENTRY e = CONTAINING_RECORD(l, STA_BSS_ENTRY, ListEntry);
    KeAcquireSpinLock(&e->Lock, &e->LockIrql);
    if (e->HostTimestamp >= cutoff) {
      const ULONG need = kBssEntryFixedPart + e->IesLength;
      array->uTotalNumOfBytes += need;
      if (room < need) {
        status = NDIS_STATUS_BUFFER_OVERFLOW;
        // Once one entry does not fit, no later one is written, while the total goes on growing.
        // With room for 500 and needs of 300, 250 and 100, uNumOfBytes ends at 300 and
        // uTotalNumOfBytes at 650.
        room = 0;
      } else {
        // Built on the stack and copied, because element lengths vary and the next position in the
        // array may not be aligned for this structure.
        DOT11_BSS_ENTRY fixed;
        std::memset(&fixed, 0, sizeof(fixed));
        LONG link = StaLinkToDb(e->LinkValue);
        // An entry without a reading is reported as 0 dB, that is an lRSSI of -95, rather than
        // passing the marker into the arithmetic.
        if (link == STA_LINK_NONE) link = 0;
        fixed.uPhyId = StaReportedPhyId(station, e->PhyId);
        fixed.PhySpecificInfo.uChCenterFrequency = e->ChCenterFrequency;
        std::memcpy(fixed.dot11BSSID, e->Bssid, sizeof(DOT11_MAC_ADDRESS));
        fixed.dot11BSSType = static_cast<DOT11_BSS_TYPE>(e->BssType);
        fixed.lRSSI = link - kRssiFloor;
        fixed.uLinkQuality = ieee80211_rssi_to_quality(link);
        fixed.bInRegDomain = TRUE;
        fixed.usBeaconPeriod = e->BeaconPeriod;
        fixed.ullTimestamp = e->Timestamp;
        fixed.ullHostTimestamp = e->HostTimestamp;
        fixed.usCapabilityInformation = e->CapabilityInformation;
        fixed.uBufferLength = e->IesLength;
        std::memcpy(at, &fixed, kBssEntryFixedPart);
        if (e->IesLength != 0) std::memcpy(at + kBssEntryFixedPart, e->Ies, e->IesLength);
        at += need;
        room -= need;
        array->uNumOfBytes += need;
      }
    }
    KeReleaseSpinLock(&e->Lock, e->LockIrql);
  }
  NdisReleaseReadWriteLock(&list->Lock, &state);
  return status;
}

// Takes no lock and ignores RefCount, so nobody may still be using the list or holding one of its
// entries. The list is left empty and usable.
void StaBssListFree(PSTA_BSS_LIST list) {
  while (!IsListEmpty(&list->ListHead))
    FreeEntry(CONTAINING_RECORD(RemoveHeadList(&list->ListHead), STA_BSS_ENTRY, ListEntry));
  list->Count = 0;
  list->FindCursor = nullptr;
}

NDIS_STATUS StaFlushBssList(PSTA_CONTEXT station) {
  PSTA_BSS_LIST list = &station->BssList;
  // Entries that are still referenced wait here while the list is emptied, then go back in their
  // old order.
  LIST_ENTRY kept;
  InitializeListHead(&kept);
  LOCK_STATE state;
  NdisAcquireReadWriteLock(&list->Lock, TRUE, &state);
  while (!IsListEmpty(&list->ListHead)) {
    PLIST_ENTRY l = RemoveHeadList(&list->ListHead);
    PSTA_BSS_ENTRY e = CONTAINING_RECORD(l, STA_BSS_ENTRY, ListEntry);
    if (InterlockedDecrement(&e->RefCount) == 0) {
      // A walk of StaFindNextBssEntryByAddress that stood on it ends.
      if (list->FindCursor == l) list->FindCursor = &list->ListHead;
      KeAcquireSpinLock(&e->Lock, &e->LockIrql);
      FreeEntryFrames(e);
      if (e->Buffer != nullptr) MpFreeTracked(e->Buffer);
      e->Buffer = nullptr;
      KeReleaseSpinLock(&e->Lock, e->LockIrql);
      MpFreeTracked(e);
    } else {
      InterlockedIncrement(&e->RefCount);
      // A cursor that stands on this entry needs no change, because the entry is back on the same
      // list before the lock is released.
      InsertTailList(&kept, l);
    }
  }
  list->Count = 0;
  while (!IsListEmpty(&kept)) {
    InsertTailList(&list->ListHead, RemoveHeadList(&kept));
    list->Count++;
  }
  // Released before ConnectionLock is taken, so this function does not hold both and sets no lock
  // order between them.
  NdisReleaseReadWriteLock(&list->Lock, &state);
  // The next periodic pass scans. ScanFlags changes only under ConnectionLock.
  KeAcquireSpinLock(&station->ConnectionLock, &station->ConnectionLockIrql);
  station->ScanFlags |= STA_SCAN_LIST_FLUSHED;
  KeReleaseSpinLock(&station->ConnectionLock, station->ConnectionLockIrql);
  return NDIS_STATUS_SUCCESS;
}
