// Station configuration OIDs: BSS type, desired SSID, excluded and desired addresses, PHY lists,
// privacy exemptions, power management, ad hoc parameters, the simple switches, statistics and
// the data-rate mapping table. The OID layer has checked the buffers' headers and sizes.
#include <platform/dot11.h>
#include <platform/ndis.h>

#include <cstring>

#include "extensible/sta_api.h"
#include "extensible/sta_context.h"
#include "net80211/ieee80211_hw.h"
#include "net80211/ieee80211_oids.h"
#include "winvista/mp_alloc.h"

namespace {

// Keeps the station's settings in station->Config: setters check a request and store it, and list
// queries copy it out through StaAnswerList. Where the hardware layer is involved, a setting is
// generally stored after that layer has accepted it. Candidate selection reads the BSS type, SSID,
// address and PHY lists stored here. Two requests also depend on the live connection: a new
// exclusion list can end it, and a power level that arrives during an attempt is just noted for
// later.
constexpr ULONG kListHead = 12;  // NDIS object header and the two counts
constexpr ULONG kMaxPrivacyExemptions = 32;
// The exemption block: a link to the block it replaced (freed with the configuration), then the list.
constexpr ULONG kExemptionLink = 8;

// As the sole entry of an address list this is a wildcard for every address.
const UCHAR kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// In units of 500 kb/s: 2 is 1 Mb/s and 108 is 54 Mb/s.
const USHORT kDataRates[17] = {2, 4, 6, 9, 11, 12, 18, 22, 24, 36, 44, 48, 54, 66, 72, 96, 108};

// Relies on the numeric order of the connection states. StaSetPowerMgmtRequest calls it under the
// connection lock, so that both fields belong to the same moment.
BOOLEAN AttemptInProgress(PSTA_CONTEXT station) {
  return station->ConnectionState >= STA_CONN_CONNECTING && station->SubState != STA_SUB_IDLE &&
                 station->SubState != STA_SUB_ASSOCIATED
             ? TRUE
             : FALSE;
}

// The exemption list that the receive filter reads, inside its block.
PDOT11_PRIVACY_EXEMPTION_LIST ExemptionListOf(PUCHAR block) {
  return reinterpret_cast<PDOT11_PRIVACY_EXEMPTION_LIST>(block + kExemptionLink);
}
// Config stores the list pointer, not the start of the allocation, so linking and freeing have to
// step back over the link first. Valid just for lists laid out by ExemptionListOf.
PUCHAR BlockOf(PDOT11_PRIVACY_EXEMPTION_LIST list) { return reinterpret_cast<PUCHAR>(list) - kExemptionLink; }

}  // namespace

// The list must have room for the 12 header bytes, which are written before the size is checked.
// On overflow the caller sees zero entries present and the full total. Three addresses need 12 + 3
// * 6 = 30 bytes, so a length of 29 gives present 0, total 3.
NDIS_STATUS StaAnswerList(PVOID list, ULONG length, const void* entries, ULONG count, ULONG entrySize) {
  PUCHAR p = static_cast<PUCHAR>(list);
  const ULONG zero = 0;
  std::memcpy(p + 4, &zero, 4);
  std::memcpy(p + 8, &count, 4);
  // Computed in 64 bits, so a large count cannot wrap round and pass the check.
  if (static_cast<ULONGLONG>(kListHead) + static_cast<ULONGLONG>(count) * entrySize > length)
    return NDIS_STATUS_BUFFER_OVERFLOW;
  // With a count of zero, entries may be null, as it is for an absent exemption list.
  if (count != 0) std::memcpy(p + kListHead, entries, static_cast<size_t>(count) * entrySize);
  std::memcpy(p + 4, &count, 4);
  return NDIS_STATUS_SUCCESS;
}

// ---- scalar settings ------------------------------------------------------------------------------

ULONG StaQueryDesiredBssType(PSTA_CONTEXT station) { return station->Config.DesiredBssType; }
BOOLEAN StaQueryExcludeUnencrypted(PSTA_CONTEXT station) { return station->Config.ExcludeUnencrypted; }
NDIS_STATUS StaSetExcludeUnencrypted(PSTA_CONTEXT station, BOOLEAN value) {
  station->Config.ExcludeUnencrypted = value;
  return NDIS_STATUS_SUCCESS;
}
ULONG StaQueryPowerMgmtRequest(PSTA_CONTEXT station) { return station->Config.PowerSaveLevel; }
ULONG StaQueryUnreachableDetectionThreshold(PSTA_CONTEXT station) { return station->Config.UnreachableThreshold; }
NDIS_STATUS StaSetUnreachableDetectionThreshold(PSTA_CONTEXT station, ULONG value) {
  station->Config.UnreachableThreshold = value;
  return NDIS_STATUS_SUCCESS;
}
BOOLEAN StaQueryMediaStreamingEnabled(PSTA_CONTEXT station) { return station->Config.MediaStreaming; }
NDIS_STATUS StaSetMediaStreamingEnabled(PSTA_CONTEXT station, BOOLEAN value) {
  station->Config.MediaStreaming = value;
  return NDIS_STATUS_SUCCESS;
}
BOOLEAN StaQueryUnicastUseGroupEnabled(PSTA_CONTEXT station) { return station->Config.UnicastUseGroup; }
NDIS_STATUS StaSetUnicastUseGroupEnabled(PSTA_CONTEXT station, BOOLEAN value) {
  station->Config.UnicastUseGroup = value;
  return NDIS_STATUS_SUCCESS;
}
ULONG StaQueryAutoConfigEnabled(PSTA_CONTEXT station) { return station->Config.AutoConfigEnabled; }
NDIS_STATUS StaSetAutoConfigEnabled(PSTA_CONTEXT station, ULONG value) {
  // The two flags are bits 0 and 1, so 0 to 3 pass and a higher bit is refused.
  if (value > (DOT11_PHY_AUTO_CONFIG_ENABLED_FLAG | DOT11_MAC_AUTO_CONFIG_ENABLED_FLAG)) return NDIS_STATUS_INVALID_DATA;
  station->Config.AutoConfigEnabled = value;
  return NDIS_STATUS_SUCCESS;
}
BOOLEAN StaQueryHiddenNetworkEnabled(PSTA_CONTEXT station) { return station->Config.HiddenNetwork; }
NDIS_STATUS StaSetHiddenNetworkEnabled(PSTA_CONTEXT station, BOOLEAN value) {
  station->Config.HiddenNetwork = value;
  return NDIS_STATUS_SUCCESS;
}
NDIS_STATUS StaSetPortStateNotification(PSTA_CONTEXT station, BOOLEAN open) {
  UNREFERENCED_PARAMETER(station);
  UNREFERENCED_PARAMETER(open);
  return NDIS_STATUS_SUCCESS;
}

// ---- BSS type, SSID and addresses ----------------------------------------------------------------

NDIS_STATUS StaSetDesiredBssType(PSTA_CONTEXT station, ULONG bssType) {
  // StaIsCandidate compares the type for equality, so a stored "any" would match no real BSS.
  if (bssType == dot11_BSS_type_any) bssType = dot11_BSS_type_infrastructure;
  STA_CONFIG* c = &station->Config;
  // Repeating the current type must not run the steps below again, which would put the
  // authentication algorithm back to its default.
  if (c->DesiredBssType == bssType) return NDIS_STATUS_SUCCESS;
  c->DesiredBssType = bssType;
  Hw11SetBssType(&station->Ic, bssType);
  // Outside infrastructure mode the station runs without power saving. A failure here does not
  // undo the change of type.
  if (c->PowerSaveLevel != 0)
    (void)StaApplyPowerMgmtRequest(station,
                                   bssType == dot11_BSS_type_infrastructure ? c->PowerSaveLevel
                                                                            : DOT11_POWER_SAVING_NO_POWER_SAVING);
  StaSetDefaultAuthAlgorithm(station);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS StaQueryDesiredSsidList(PSTA_CONTEXT station, PDOT11_SSID_LIST list, ULONG length) {
  return StaAnswerList(list, length, &station->Config.DesiredSsid, 1, sizeof(DOT11_SSID));
}

NDIS_STATUS StaSetDesiredSsidList(PSTA_CONTEXT station, const DOT11_SSID_LIST* list, PULONG read) {
  // The configuration has room for a single SSID, so a list of any other size is refused.
  if (list->uNumOfEntries != 1) return NDIS_STATUS_INVALID_LENGTH;
  DOT11_SSID ssid;
  std::memcpy(&ssid, &list->SSIDs[0], sizeof(ssid));
  // The SSID is stored and later used as a length into its 32 bytes.
  if (ssid.uSSIDLength > DOT11_SSID_MAX_LENGTH) return NDIS_STATUS_INVALID_DATA;
  const NDIS_STATUS status = Hw11SetDesiredSsidList(&station->Vap, list);
  if (status != NDIS_STATUS_SUCCESS) return status;
  // Stored after the hardware layer has accepted the list, so a refusal leaves the earlier SSID in
  // Config.
  station->Config.DesiredSsid = ssid;
  *read = kListHead + sizeof(DOT11_SSID);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS StaQueryExcludedMacAddressList(PSTA_CONTEXT station, PDOT11_MAC_ADDRESS_LIST list, ULONG length) {
  return StaAnswerList(list, length, station->Config.ExcludedMacs, station->Config.ExcludedMacCount,
                       sizeof(DOT11_MAC_ADDRESS));
}

NDIS_STATUS StaSetExcludedMacAddressList(PSTA_CONTEXT station, const DOT11_MAC_ADDRESS_LIST* list, PULONG read) {
  const ULONG count = list->uNumOfEntries;
  // Refused before anything is changed, so the earlier list stays in force.
  if (count > STA_MAX_EXCLUDED_MACS) return NDIS_STATUS_INVALID_LENGTH;
  STA_CONFIG* c = &station->Config;
  // Cleared first, so that a wildcard from an earlier request does not outlive its list.
  c->ExcludeAll = FALSE;
  if (count != 0) std::memcpy(c->ExcludedMacs, list->MacAddrs, count * sizeof(DOT11_MAC_ADDRESS));
  c->ExcludedMacCount = count;
  // The broadcast address is a wildcard only when it stands alone; among other addresses it is an
  // ordinary entry.
  if (count == 1 && std::memcmp(c->ExcludedMacs[0], kBroadcast, 6) == 0) c->ExcludeAll = TRUE;
  *read = kListHead + count * sizeof(DOT11_MAC_ADDRESS);

  // The access point in use that is now excluded is left at once.
  StaLockConnection(station);
  // The entry and the substate are read under one hold of the connection lock, so the choice
  // between the two ways of leaving rests on a consistent pair.
  PSTA_BSS_ENTRY entry = station->CurrentAp;
  BOOLEAN drop = FALSE;
  if (entry != nullptr) {
    for (ULONG i = 0; i < count && !drop; i++)
      if (std::memcmp(entry->Bssid, c->ExcludedMacs[i], 6) == 0) drop = TRUE;
  }
  if (!drop) {
    StaUnlockConnection(station);
    return NDIS_STATUS_SUCCESS;
  }
  // Kept in a local because the field is reset below, while StaLeaveAccessPoint still needs the
  // state that was left.
  const ULONG subState = station->SubState;
  if (subState != STA_SUB_ASSOCIATED) {
    // An attempt owns CurrentAp, its join, its timers and a count of running operations: it is
    // ended through the teardown (which indicates its completions) rather than cut from under it.
    InterlockedIncrement(&entry->RefCount);
    // The teardown may drop the reference that CurrentAp holds. The one just taken keeps the entry
    // alive until this path has finished with it.
    StaUnlockConnection(station);
    StaDropAccessPointInAttempt(station, entry, subState);
    StaReleaseBssEntry(entry);
    return NDIS_STATUS_SUCCESS;
  }
  // Clearing the pointer under the lock hands its reference to this function, which gives it back
  // at the end. From here on nobody finds the entry through CurrentAp.
  station->CurrentAp = nullptr;
  station->ConnectionState = STA_CONN_IDLE;
  station->SubState = STA_SUB_IDLE;
  StaUnlockConnection(station);
  // Taken after the connection lock has been released, so the two locks are not nested here.
  KeAcquireSpinLock(&entry->Lock, &entry->LockIrql);
  entry->AssocState = STA_ASSOC_STATE_UNAUTHENTICATED;
  KeReleaseSpinLock(&entry->Lock, entry->LockIrql);
  StaLeaveAccessPoint(station, entry, subState);
  Hw11CompleteAssociation(&station->Vap, STATUS_UNSUCCESSFUL);
  // Comes last because the steps above still use the entry; this is the reference CurrentAp held.
  StaReleaseBssEntry(entry);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS StaQueryDesiredBssidList(PSTA_CONTEXT station, PDOT11_BSSID_LIST list, ULONG length) {
  return StaAnswerList(list, length, station->Config.DesiredBssids, station->Config.DesiredBssidCount,
                       sizeof(DOT11_MAC_ADDRESS));
}

NDIS_STATUS StaSetDesiredBssidList(PSTA_CONTEXT station, const DOT11_BSSID_LIST* list, PULONG read) {
  const ULONG count = list->uNumOfEntries;
  if (count > STA_MAX_DESIRED_BSSIDS) return NDIS_STATUS_INVALID_LENGTH;
  STA_CONFIG* c = &station->Config;
  // The wildcard works as in the exclusion list. An empty list leaves this FALSE with no
  // addresses, so StaIsCandidate then accepts no BSS at all. The connection in use is not touched.
  c->AcceptAnyBssid = FALSE;
  if (count != 0) std::memcpy(c->DesiredBssids, list->BSSIDs, count * sizeof(DOT11_MAC_ADDRESS));
  c->DesiredBssidCount = count;
  if (count == 1 && std::memcmp(c->DesiredBssids[0], kBroadcast, 6) == 0) c->AcceptAnyBssid = TRUE;
  *read = kListHead + count * sizeof(DOT11_MAC_ADDRESS);
  return NDIS_STATUS_SUCCESS;
}

// ---- privacy exemptions ----------------------------------------------------------------------------

NDIS_STATUS StaQueryPrivacyExemptionList(PSTA_CONTEXT station, PDOT11_PRIVACY_EXEMPTION_LIST list, ULONG length,
                                         PULONG written, PULONG needed) {
  // No list set yet is answered as an empty one. The caller gets the full size in needed even on
  // overflow, while written then covers the header alone.
  const DOT11_PRIVACY_EXEMPTION_LIST* copy = station->Config.PrivacyExemptionList;
  const ULONG count = copy != nullptr ? copy->uNumOfEntries : 0;
  const NDIS_STATUS status =
      StaAnswerList(list, length, count != 0 ? copy->PrivacyExemptionEntries : nullptr, count,
                    sizeof(DOT11_PRIVACY_EXEMPTION));
  *needed = kListHead + count * sizeof(DOT11_PRIVACY_EXEMPTION);
  *written = status == NDIS_STATUS_SUCCESS ? *needed : kListHead;
  return status;
}

NDIS_STATUS StaSetPrivacyExemptionList(PSTA_CONTEXT station, const DOT11_PRIVACY_EXEMPTION_LIST* list, PULONG read) {
  const ULONG count = list->uNumOfEntries;
  // The capability announces 32 entries; more would only grow a block the filter walks.
  if (count > kMaxPrivacyExemptions) return NDIS_STATUS_INVALID_LENGTH;
  STA_CONFIG* c = &station->Config;
  PDOT11_PRIVACY_EXEMPTION_LIST copy = c->PrivacyExemptionList;
  const ULONG bytes = count * sizeof(DOT11_PRIVACY_EXEMPTION);
  // uTotalNumOfEntries is the capacity of the block. One made for 4 entries serves later lists of
  // 2 or 4, and a list of 5 gets a new block. Each replacement is larger than the block before it,
  // so with a limit of 32 the chain cannot grow past 33 blocks (capacities 0 to 32).
  if (copy == nullptr || copy->uTotalNumOfEntries < count) {
    PUCHAR block = static_cast<PUCHAR>(MpAllocTracked(station->AdapterHandle, kExemptionLink + kListHead + bytes,
                                                      MP_TAG_STATION, MP_PRIORITY_NORMAL, "extensible\\sta_config",
                                                      __LINE__, 0));
    // The list in force has not been touched yet and stays valid when memory runs out.
    if (block == nullptr) {
      *read = kListHead;
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Clears the link and the list header; the entries are filled from the request below.
    std::memset(block, 0, kExemptionLink + kListHead);
    // The receive filter may still be reading the old block: it is kept, linked from the new one,
    // until the configuration is reset.
    PUCHAR previous = copy != nullptr ? BlockOf(copy) : nullptr;
    // Copied as bytes into the link slot, whose 8 bytes hold a pointer on 32-bit and 64-bit
    // systems alike. The first block gets a null link, which ends the chain.
    std::memcpy(block, &previous, sizeof(previous));
    PDOT11_PRIVACY_EXEMPTION_LIST fresh = ExemptionListOf(block);
    fresh->uTotalNumOfEntries = count;
    if (bytes != 0) std::memcpy(fresh->PrivacyExemptionEntries, list->PrivacyExemptionEntries, bytes);
    fresh->uNumOfEntries = count;
    // Set last, because the receive filter follows this pointer and must find the entries and the
    // count already filled in.
    c->PrivacyExemptionList = fresh;
  } else {
    // The block is reused: a reader sees no more entries than are written.
    if (count < copy->uNumOfEntries) copy->uNumOfEntries = count;
    if (bytes != 0) std::memcpy(copy->PrivacyExemptionEntries, list->PrivacyExemptionEntries, bytes);
    // A longer list becomes visible only now, after its entries have been copied.
    copy->uNumOfEntries = count;
  }
  *read = kListHead + bytes;
  return NDIS_STATUS_SUCCESS;
}

// Frees the current block and every older one linked from it. The receive filter must have stopped
// reading by then, since the blocks kept for its sake go too. With no list it does nothing, so a
// second call is harmless.
void StaFreePrivacyExemptionList(PSTA_CONTEXT station) {
  PDOT11_PRIVACY_EXEMPTION_LIST list = station->Config.PrivacyExemptionList;
  station->Config.PrivacyExemptionList = nullptr;
  PUCHAR block = list != nullptr ? BlockOf(list) : nullptr;
  while (block != nullptr) {
    PUCHAR previous;
    // The link lies inside the block, so it has to be read before the block is freed.
    std::memcpy(&previous, block, sizeof(previous));
    MpFreeTracked(block);
    block = previous;
  }
}

// ---- power management ------------------------------------------------------------------------------

NDIS_STATUS StaSetPowerMgmtRequest(PSTA_CONTEXT station, ULONG level) {
  STA_CONFIG* c = &station->Config;
  // In ad hoc mode the level is merely remembered. StaSetDesiredBssType applies a nonzero one when
  // the type changes to infrastructure.
  if (c->DesiredBssType == dot11_BSS_type_independent) {
    c->PowerSaveLevel = level;
    return NDIS_STATUS_SUCCESS;
  }
  StaLockConnection(station);
  // The lock covers the look at the state alone and is released before the hardware layer is
  // called.
  const BOOLEAN attempt = AttemptInProgress(station);
  StaUnlockConnection(station);
  if (attempt) {
    // Applied by the connection logic when the attempt ends.
    c->PowerSaveLevel = level;
    return NDIS_STATUS_SUCCESS;
  }
  return StaApplyPowerMgmtRequest(station, level);
}

// Translates a level into a mode for the hardware layer. Fast power saving uses a listen interval
// of 1, so the station wakes for each beacon; the two maximum levels use the configured interval
// and may sleep through several. StaSetDesiredBssType and StaSetPowerMgmtRequest both end here.
NDIS_STATUS StaApplyPowerMgmtRequest(PSTA_CONTEXT station, ULONG level) {
  DOT11_POWER_MGMT_MODE mode;
  std::memset(&mode, 0, sizeof(mode));
  switch (level) {
    case DOT11_POWER_SAVING_NO_POWER_SAVING:
      mode.dot11PowerMode = dot11_power_mode_active;
      break;
    case DOT11_POWER_SAVING_FAST_PSP:
      mode.dot11PowerMode = dot11_power_mode_powersave;
      mode.uPowerSaveLevel = 2;
      mode.usListenInterval = 1;
      // Read at call time, so the mode carries the association id stored at this moment.
      mode.usAID = station->Config.AssociationId;
      mode.bReceiveDTIMs = TRUE;
      break;
    case DOT11_POWER_SAVING_MAX_PSP:
    case DOT11_POWER_SAVING_MAXIMUM_LEVEL:
      mode.dot11PowerMode = dot11_power_mode_powersave;
      mode.uPowerSaveLevel = 1;
      mode.usListenInterval = station->Config.ListenInterval;
      mode.usAID = station->Config.AssociationId;
      mode.bReceiveDTIMs = TRUE;
      break;
    default:
      // An unknown level changes neither the hardware nor the stored setting.
      return NDIS_STATUS_INVALID_DATA;
  }
  const NDIS_STATUS status = Hw11SetPowerMgmtMode(&station->Vap, &mode);
  // Stored on success alone, so after a refusal the query still reports the earlier level.
  if (status == NDIS_STATUS_SUCCESS) station->Config.PowerSaveLevel = level;
  return status;
}

// ---- ad hoc parameters -----------------------------------------------------------------------------

NDIS_STATUS StaQueryIbssParams(PSTA_CONTEXT station, PDOT11_IBSS_PARAMS params, ULONG length, PULONG written,
                               PULONG needed) {
  // The blob is only borrowed: its bytes are copied out below and it is not freed here.
  PUCHAR blob = nullptr;
  ULONG blobLength = 0;
  const NDIS_STATUS status = Hw11QueryAdditionalIe(&station->Vap, &blob, &blobLength);
  if (status != NDIS_STATUS_SUCCESS) return status;
  *needed = blobLength + sizeof(DOT11_IBSS_PARAMS);
  // When the buffer is too small nothing is written into the record; the caller learns the size
  // from needed and can ask again.
  if (length < *needed) {
    *written = 0;
    return NDIS_STATUS_BUFFER_OVERFLOW;
  }
  params->bJoinOnly = station->Config.IbssJoinOnly;
  // The offset counts from the start of the record, and the elements follow directly behind it.
  params->uIEsOffset = sizeof(DOT11_IBSS_PARAMS);
  params->uIEsLength = blobLength;
  if (blob != nullptr && blobLength != 0)
    std::memcpy(reinterpret_cast<PUCHAR>(params) + sizeof(DOT11_IBSS_PARAMS), blob, blobLength);
  *written = *needed;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS StaSetIbssParams(PSTA_CONTEXT station, const DOT11_IBSS_PARAMS* params, ULONG length, PULONG read) {
  // Added in 64 bits: an offset of 0xFFFFFFF0 with a length of 0x20 would come to 0x10 in 32 bits
  // and pass the bounds check.
  const ULONGLONG end = static_cast<ULONGLONG>(params->uIEsOffset) + params->uIEsLength;
  if (params->uIEsLength != 0) {
    // The elements lie behind the record and inside the buffer the OID layer checked.
    if (params->uIEsOffset < sizeof(DOT11_IBSS_PARAMS) || end > length) {
      *read = sizeof(DOT11_IBSS_PARAMS);
      return NDIS_STATUS_INVALID_DATA;
    }
    const NDIS_STATUS status = Hw11SetAdditionalIe(
        &station->Vap, reinterpret_cast<const UCHAR*>(params) + params->uIEsOffset, params->uIEsLength);
    if (status != NDIS_STATUS_SUCCESS) {
      *read = sizeof(DOT11_IBSS_PARAMS);
      return status;
    }
  }
  // Reached after the elements were accepted, so a refused request leaves the join setting as it
  // was.
  station->Config.IbssJoinOnly = params->bJoinOnly;
  *read = static_cast<ULONG>(end < sizeof(DOT11_IBSS_PARAMS) ? sizeof(DOT11_IBSS_PARAMS) : end);
  return NDIS_STATUS_SUCCESS;
}

// ---- PHY lists -------------------------------------------------------------------------------------

NDIS_STATUS StaQueryDesiredPhyList(PSTA_CONTEXT station, PDOT11_PHY_ID_LIST list, ULONG length) {
  return StaAnswerList(list, length, station->Config.DesiredPhyIds, station->Config.DesiredPhyCount, sizeof(ULONG));
}

// Just the total is wanted, so the status is dropped. Because the structure is zeroed first, a
// query that fills in nothing gives 0, and the callers then refuse every concrete PHY id.
ULONG StaSupportedPhyCount(PSTA_CONTEXT station) {
  DOT11_SUPPORTED_PHY_TYPES types;
  std::memset(&types, 0, sizeof(types));
  (void)Hw11QuerySupportedPhyTypes(&station->Ic, 0, &types);
  return types.uTotalNumOfEntries;
}

NDIS_STATUS StaSetDesiredPhyList(PSTA_CONTEXT station, const DOT11_PHY_ID_LIST* list, PULONG read) {
  const ULONG count = list->uNumOfEntries;
  // An empty list is refused as well, so a successful request leaves at least one id stored.
  if (count == 0 || count > STA_MAX_DESIRED_PHYS) {
    *read = kListHead;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  *read = kListHead + count * sizeof(ULONG);
  const ULONG supported = StaSupportedPhyCount(station);
  BOOLEAN any = FALSE;
  // Every id is checked before any is stored, so one bad id leaves the earlier list whole. With 3
  // supported PHYs the ids 0 to 2 pass, and the list 0, 3 is refused.
  for (ULONG i = 0; i < count; i++) {
    const ULONG id = list->dot11PhyId[i];
    // Tested before the range, which the wildcard would fail.
    if (id == DOT11_PHY_ID_ANY) any = TRUE;
    else if (id >= supported) return NDIS_STATUS_INVALID_DATA;
  }
  STA_CONFIG* c = &station->Config;
  if (any) {
    // A wildcard anywhere makes the other ids pointless, so the list shrinks to this one entry in
    // the slot StaIsPhyIdDesired looks at.
    c->DesiredPhyIds[0] = DOT11_PHY_ID_ANY;
    c->DesiredPhyCount = 1;
  } else {
    std::memcpy(c->DesiredPhyIds, list->dot11PhyId, count * sizeof(ULONG));
    c->DesiredPhyCount = count;
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS StaQueryActivePhyList(PSTA_CONTEXT station, PDOT11_PHY_ID_LIST list, ULONG length) {
  return StaAnswerList(list, length, &station->Config.ActivePhyId, 1, sizeof(ULONG));
}

ULONG StaQueryCurrentPhyId(PSTA_CONTEXT station) { return Hw11QueryCurrentPhyId(&station->Vap); }

NDIS_STATUS StaSetCurrentPhyId(PSTA_CONTEXT station, ULONG phyId) {
  // PHY ids are indexes into the supported types, so the count itself is already out of range.
  if (phyId >= StaSupportedPhyCount(station)) return NDIS_STATUS_INVALID_DATA;
  return Hw11SetCurrentPhyId(&station->Vap, phyId);
}

// ---- statistics and the data-rate table ------------------------------------------------------------

NDIS_STATUS StaQueryStatistics(PSTA_CONTEXT station, PDOT11_STATISTICS stats, ULONG length, PULONG written,
                               PULONG needed) {
  const NDIS_STATUS status = Hw11QueryStatistics(&station->Vap, stats, length, written, needed);
  if (status == NDIS_STATUS_SUCCESS) {
    // The station counts excluded frames itself, so its numbers replace what the hardware layer
    // put in these two fields. Done on success alone, when the buffer is known to hold the
    // structure.
    stats->MacUcastCounters.ullWEPExcludedCount = station->UcastExcludedCount;
    stats->MacMcastCounters.ullWEPExcludedCount = station->McastExcludedCount;
  }
  return status;
}

NDIS_STATUS StaQueryDataRateMappingTable(PSTA_CONTEXT station, PDOT11_DATA_RATE_MAPPING_TABLE table, ULONG length) {
  const NDIS_STATUS status = Hw11QueryDataRateMappingTable(&station->Ic, table, length);
  // The built-in table is used only when the hardware layer has none to offer; its success and its
  // other errors go back unchanged.
  if (status != STATUS_NOT_SUPPORTED) return status;
  // Set before the size check, so a caller whose buffer is too short still learns how many entries
  // there are. The 8 header bytes must be present.
  table->uDataRateMappingLength = ARRAYSIZE(kDataRates);
  // An entry takes 4 bytes, twice the size of a rate: 8 + 34 * 2 = 76 bytes for the 17 rates.
  if (length < 8 + sizeof(kDataRates) * 2) return NDIS_STATUS_BUFFER_OVERFLOW;
  for (ULONG i = 0; i < ARRAYSIZE(kDataRates); i++) {
    // The rate value serves as its own index, so 11 maps to 11. The highest rate, 108, still fits
    // the one-byte index.
    table->DataRateMappingEntries[i].ucDataRateIndex = static_cast<UCHAR>(kDataRates[i]);
    table->DataRateMappingEntries[i].ucDataRateFlag = 0;
    table->DataRateMappingEntries[i].usDataRateValue = kDataRates[i];
  }
  return NDIS_STATUS_SUCCESS;
}
