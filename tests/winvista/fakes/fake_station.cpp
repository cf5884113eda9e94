// The station as the miniport tests fake it: a record holding the radio record and the interface.
#include <cstring>

#include "fakes.h"
#include "winvista/mp_alloc.h"

// Allocated zeroed by StaAllocate and released by StaFree. Pointers into it are handed out below,
// so they are valid only between those two calls.
struct _STA_CONTEXT {
  // The 802.11 layer's view of the station record starts with these fields.
  ieee80211_sta_prefix prefix;
  // Null until StaInitialize fills it in.
  PMP_ADAPTER adapter;
};

using fake::Call;
using fake::S;

// ---- station ----
NTSTATUS StaAllocate(NDIS_HANDLE adapterHandle, PSTA_CONTEXT* out) {
  // Recorded before anything is allocated, so a failure status set for this call returns with no
  // memory held and the output pointer untouched.
  NTSTATUS st = Call("StaAllocate");
  if (st != 0) return st;
  // Uses the driver's tracked allocator, so a station the miniport forgets to free shows up in the
  // pool's leak check.
  auto* sta = (PSTA_CONTEXT)MpAllocTracked(adapterHandle, sizeof(STA_CONTEXT), MP_TAG_STATION, MP_PRIORITY_NORMAL,
                                           "extensible\\sta", 1, 0);
  if (sta == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  // Clears the whole record first; the links set below would be lost if this came after them.
  std::memset((void*)sta, 0, sizeof(*sta));
  // The radio record points back to its station and the interface points to the radio record. Both
  // targets lie in this same block, so the links live as long as it does.
  sta->prefix.Ic.ic_owner = sta;
  sta->prefix.Vap.iv_ic = &sta->prefix.Ic;
  *out = sta;
  return 0;
}
// The block must come from StaAllocate, because the tracked free expects the allocator's header in
// front of it.
void StaFree(PSTA_CONTEXT station) {
  Call("StaFree");
  MpFreeTracked(station);
}
NTSTATUS StaInitialize(PSTA_CONTEXT station, PMP_ADAPTER adapter, kyr_softc*) {
  station->adapter = adapter;
  // Publishes the adapter to the tests. This happens before the status is taken, so it is set even
  // when the call is made to fail.
  S().adapter = adapter;
  return Call("StaInitialize");
}
NDIS_STATUS StaStart(PSTA_CONTEXT) { return Call("StaStart"); }
// The second argument is dropped here, so tests can check that the halt happened and where, but
// not the value passed.
void StaHalt(PSTA_CONTEXT, ULONG) { Call("StaHalt"); }
void StaStopPeriodicTimer(PSTA_CONTEXT) { Call("StaStopPeriodicTimer"); }
NDIS_STATUS StaLoadRegistryParameters(const STA_REG_PARAMS* params) {
  // Keeps a copy of the parameter record, so a test can inspect the values after the caller's own
  // record is gone.
  S().group1 = *params;
  return Call("StaLoadRegistryParameters");
}
// The start and end notices are recorded by name alone, which is enough for the life-cycle test to
// place the hardware reset between them.
void StaResetStart(PSTA_CONTEXT, ULONG) { Call("StaResetStart"); }
void StaResetEnd(PSTA_CONTEXT, ULONG) { Call("StaResetEnd"); }
void StaHandleSurpriseRemoval(PSTA_CONTEXT) {
  Call("StaHandleSurpriseRemoval");
  // The hook is optional and calling an empty std::function would throw, hence the test. It runs
  // after the call is recorded, so it already finds this entry in the list.
  if (S().onSurpriseRemoval) S().onSurpriseRemoval();
}
// The attribute record is left as the caller prepared it; only the call and its status matter
// here.
NDIS_STATUS StaBuildExtStaAttributes(PSTA_CONTEXT, PNDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES) {
  return Call("StaBuildExtStaAttributes");
}
void StaFreeExtStaAttributes(PSTA_CONTEXT, PNDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES) {
  Call("StaFreeExtStaAttributes");
}
// Returns an address inside the station record and not a separate object, so it must not be used
// after StaFree.
ieee80211_ic* StaGetIc(PSTA_CONTEXT station) { return &station->prefix.Ic; }
ieee80211_vap* StaGetVap(PSTA_CONTEXT station) { return &station->prefix.Vap; }


// ---- station: send gate ----
BOOLEAN StaCanSend(PSTA_CONTEXT) { return S().staCanSend ? TRUE : FALSE; }
// The send gate's two answers are read from the shared settings and not recorded, so frames
// passing through add no entries to the call list.
NDIS_STATUS StaSendFilter(PSTA_CONTEXT, PNET_BUFFER_LIST, ULONG, PVOID) { return S().staSendFilter; }

// ---- station: scans, connection and the desired BSS type ----
NDIS_STATUS StaScanRequest(PSTA_CONTEXT, PVOID requestId, PDOT11_SCAN_REQUEST_V2, ULONG length) {
  // Request ids are kept in order of arrival, so a test can match each scan with its later
  // confirmation.
  S().staScanIds.push_back(requestId);
  S().staScanLength = length;
  return Call("StaScanRequest");
}
// The status is written as a signed decimal: 0 gives "StaScanComplete:0", and error codes come out
// negative, for example -1073741823 for 0xC0000001.
void StaScanComplete(PSTA_CONTEXT, NDIS_STATUS status) { Call("StaScanComplete:" + std::to_string(status)); }
// No confirmation is ever owed by this station, so code that asks takes the path without one.
BOOLEAN StaScanConfirmOwed(PSTA_CONTEXT) { return FALSE; }
// Connecting and disconnecting change no state. A test that needs a connected station sets the
// flag in the Pm record itself.
NDIS_STATUS StaConnect(PSTA_CONTEXT) { return Call("StaConnect"); }
NDIS_STATUS StaDisconnect(PSTA_CONTEXT) { return Call("StaDisconnect"); }
NDIS_STATUS StaAdhocConnect(PSTA_CONTEXT) { return Call("StaAdhocConnect"); }
NDIS_STATUS StaAdhocDisconnect(PSTA_CONTEXT) { return Call("StaAdhocDisconnect"); }
NDIS_STATUS StaSetDesiredBssType(PSTA_CONTEXT, ULONG type) { return Call("StaSetDesiredBssType:" + std::to_string(type)); }

// ---- station: configuration and security settings (each records its call; list queries answer empty) ----
ULONG StaQueryDesiredBssType(PSTA_CONTEXT) { Call("StaQueryDesiredBssType"); return S().staValue; }
// The list queries do not write to the caller's buffer, so what is found there afterwards is what
// the caller put in.
NDIS_STATUS StaQueryDesiredSsidList(PSTA_CONTEXT, PDOT11_SSID_LIST, ULONG) { return Call("StaQueryDesiredSsidList"); }
// The PULONG output of the list setters is not written either; a caller that reads it sees its own
// starting value.
NDIS_STATUS StaSetDesiredSsidList(PSTA_CONTEXT, const DOT11_SSID_LIST*, PULONG) { return Call("StaSetDesiredSsidList"); }
NDIS_STATUS StaQueryExcludedMacAddressList(PSTA_CONTEXT, PDOT11_MAC_ADDRESS_LIST, ULONG) { return Call("StaQueryExcludedMacAddressList"); }
NDIS_STATUS StaSetExcludedMacAddressList(PSTA_CONTEXT, const DOT11_MAC_ADDRESS_LIST*, PULONG) { return Call("StaSetExcludedMacAddressList"); }
NDIS_STATUS StaQueryDesiredBssidList(PSTA_CONTEXT, PDOT11_BSSID_LIST, ULONG) { return Call("StaQueryDesiredBssidList"); }
NDIS_STATUS StaSetDesiredBssidList(PSTA_CONTEXT, const DOT11_BSSID_LIST*, PULONG) { return Call("StaSetDesiredBssidList"); }
// One staValue serves all the scalar queries. Flag queries reduce it to TRUE or FALSE, so 5 gives
// TRUE here but 5 from a ULONG query.
BOOLEAN StaQueryExcludeUnencrypted(PSTA_CONTEXT) { Call("StaQueryExcludeUnencrypted"); return S().staValue != 0 ? TRUE : FALSE; }
NDIS_STATUS StaSetExcludeUnencrypted(PSTA_CONTEXT, BOOLEAN) { return Call("StaSetExcludeUnencrypted"); }
NDIS_STATUS StaQueryPrivacyExemptionList(PSTA_CONTEXT, PDOT11_PRIVACY_EXEMPTION_LIST, ULONG, PULONG, PULONG) { return Call("StaQueryPrivacyExemptionList"); }
NDIS_STATUS StaSetPrivacyExemptionList(PSTA_CONTEXT, const DOT11_PRIVACY_EXEMPTION_LIST*, PULONG) { return Call("StaSetPrivacyExemptionList"); }
ULONG StaQueryPowerMgmtRequest(PSTA_CONTEXT) { Call("StaQueryPowerMgmtRequest"); return S().staValue; }
// The new value is not stored: a query after this set still answers staValue, so a read-back test
// must change that field itself.
NDIS_STATUS StaSetPowerMgmtRequest(PSTA_CONTEXT, ULONG) { return Call("StaSetPowerMgmtRequest"); }
NDIS_STATUS StaQueryIbssParams(PSTA_CONTEXT, PDOT11_IBSS_PARAMS, ULONG, PULONG, PULONG) { return Call("StaQueryIbssParams"); }
NDIS_STATUS StaSetIbssParams(PSTA_CONTEXT, const DOT11_IBSS_PARAMS*, ULONG, PULONG) { return Call("StaSetIbssParams"); }
NDIS_STATUS StaQueryDesiredPhyList(PSTA_CONTEXT, PDOT11_PHY_ID_LIST, ULONG) { return Call("StaQueryDesiredPhyList"); }
NDIS_STATUS StaSetDesiredPhyList(PSTA_CONTEXT, const DOT11_PHY_ID_LIST*, PULONG) { return Call("StaSetDesiredPhyList"); }
NDIS_STATUS StaQueryActivePhyList(PSTA_CONTEXT, PDOT11_PHY_ID_LIST, ULONG) { return Call("StaQueryActivePhyList"); }
ULONG StaQueryCurrentPhyId(PSTA_CONTEXT) { Call("StaQueryCurrentPhyId"); return S().staValue; }
NDIS_STATUS StaSetCurrentPhyId(PSTA_CONTEXT, ULONG) { return Call("StaSetCurrentPhyId"); }
ULONG StaQueryUnreachableDetectionThreshold(PSTA_CONTEXT) { Call("StaQueryUnreachableDetectionThreshold"); return S().staValue; }
NDIS_STATUS StaSetUnreachableDetectionThreshold(PSTA_CONTEXT, ULONG) { return Call("StaSetUnreachableDetectionThreshold"); }
BOOLEAN StaQueryMediaStreamingEnabled(PSTA_CONTEXT) { Call("StaQueryMediaStreamingEnabled"); return S().staValue != 0 ? TRUE : FALSE; }
NDIS_STATUS StaSetMediaStreamingEnabled(PSTA_CONTEXT, BOOLEAN) { return Call("StaSetMediaStreamingEnabled"); }
BOOLEAN StaQueryUnicastUseGroupEnabled(PSTA_CONTEXT) { Call("StaQueryUnicastUseGroupEnabled"); return S().staValue != 0 ? TRUE : FALSE; }
NDIS_STATUS StaSetUnicastUseGroupEnabled(PSTA_CONTEXT, BOOLEAN) { return Call("StaSetUnicastUseGroupEnabled"); }
// Answers a ULONG, so staValue passes through unreduced, unlike in the BOOLEAN queries around it.
ULONG StaQueryAutoConfigEnabled(PSTA_CONTEXT) { Call("StaQueryAutoConfigEnabled"); return S().staValue; }
NDIS_STATUS StaSetAutoConfigEnabled(PSTA_CONTEXT, ULONG) { return Call("StaSetAutoConfigEnabled"); }
BOOLEAN StaQueryHiddenNetworkEnabled(PSTA_CONTEXT) { Call("StaQueryHiddenNetworkEnabled"); return S().staValue != 0 ? TRUE : FALSE; }
NDIS_STATUS StaSetHiddenNetworkEnabled(PSTA_CONTEXT, BOOLEAN) { return Call("StaSetHiddenNetworkEnabled"); }
// Neither the statistics nor the two size outputs are filled in; only the recorded name and the
// status come back.
NDIS_STATUS StaQueryStatistics(PSTA_CONTEXT, PDOT11_STATISTICS, ULONG, PULONG, PULONG) { return Call("StaQueryStatistics"); }
NDIS_STATUS StaQueryDataRateMappingTable(PSTA_CONTEXT, PDOT11_DATA_RATE_MAPPING_TABLE, ULONG) { return Call("StaQueryDataRateMappingTable"); }
NDIS_STATUS StaSetPortStateNotification(PSTA_CONTEXT, BOOLEAN) { return Call("StaSetPortStateNotification"); }
NDIS_STATUS StaQuerySupportedUnicastAlgorithmPairs(PSTA_CONTEXT, PDOT11_AUTH_CIPHER_PAIR_LIST, ULONG) { return Call("StaQuerySupportedUnicastAlgorithmPairs"); }
NDIS_STATUS StaQuerySupportedMulticastAlgorithmPairs(PSTA_CONTEXT, PDOT11_AUTH_CIPHER_PAIR_LIST, ULONG) { return Call("StaQuerySupportedMulticastAlgorithmPairs"); }
NDIS_STATUS StaSetEnabledAuthenticationAlgorithm(PSTA_CONTEXT, const DOT11_AUTH_ALGORITHM_LIST*, PULONG) { return Call("StaSetEnabledAuthenticationAlgorithm"); }
NDIS_STATUS StaQueryEnabledAuthenticationAlgorithm(PSTA_CONTEXT, PDOT11_AUTH_ALGORITHM_LIST, ULONG) { return Call("StaQueryEnabledAuthenticationAlgorithm"); }
NDIS_STATUS StaSetEnabledUnicastCipherAlgorithm(PSTA_CONTEXT, const DOT11_CIPHER_ALGORITHM_LIST*, PULONG) { return Call("StaSetEnabledUnicastCipherAlgorithm"); }
NDIS_STATUS StaQueryEnabledUnicastCipherAlgorithm(PSTA_CONTEXT, PDOT11_CIPHER_ALGORITHM_LIST, ULONG) { return Call("StaQueryEnabledUnicastCipherAlgorithm"); }
NDIS_STATUS StaSetEnabledMulticastCipherAlgorithm(PSTA_CONTEXT, const DOT11_CIPHER_ALGORITHM_LIST*, PULONG) { return Call("StaSetEnabledMulticastCipherAlgorithm"); }
NDIS_STATUS StaQueryEnabledMulticastCipherAlgorithm(PSTA_CONTEXT, PDOT11_CIPHER_ALGORITHM_LIST, ULONG) { return Call("StaQueryEnabledMulticastCipherAlgorithm"); }
ULONG StaQueryCipherDefaultKeyId(PSTA_CONTEXT) { Call("StaQueryCipherDefaultKeyId"); return S().staValue; }
NDIS_STATUS StaSetCipherDefaultKeyId(PSTA_CONTEXT, ULONG) { return Call("StaSetCipherDefaultKeyId"); }
// The key is neither read nor kept; a test can tell only that the setter was reached.
NDIS_STATUS StaSetCipherDefaultKey(PSTA_CONTEXT, const DOT11_CIPHER_DEFAULT_KEY_VALUE*) { return Call("StaSetCipherDefaultKey"); }
NDIS_STATUS StaSetCipherKeyMappingKey(PSTA_CONTEXT, const UCHAR*, ULONG) { return Call("StaSetCipherKeyMappingKey"); }
NDIS_STATUS StaQueryPmkidList(PSTA_CONTEXT, PDOT11_PMKID_LIST, ULONG) { return Call("StaQueryPmkidList"); }
NDIS_STATUS StaSetPmkidList(PSTA_CONTEXT, const DOT11_PMKID_LIST*, PULONG) { return Call("StaSetPmkidList"); }
BOOLEAN StaQuerySafeModeEnabled(PSTA_CONTEXT) { Call("StaQuerySafeModeEnabled"); return S().staValue != 0 ? TRUE : FALSE; }
NDIS_STATUS StaSetSafeModeEnabled(PSTA_CONTEXT, BOOLEAN) { return Call("StaSetSafeModeEnabled"); }
// Has no status to return and leaves the capability record untouched, so the caller's own initial
// contents remain.
void StaQueryExtStaCapability(PSTA_CONTEXT, PDOT11_EXTSTA_CAPABILITY) { Call("StaQueryExtStaCapability"); }
// Records the request only. staValue and the other settings keep what the test gave them.
void StaRestoreDefaults(PSTA_CONTEXT) { Call("StaRestoreDefaults"); }
NDIS_STATUS StaFlushBssList(PSTA_CONTEXT) { return Call("StaFlushBssList"); }
NDIS_STATUS StaEnumBssList(PSTA_CONTEXT, PDOT11_BYTE_ARRAY, ULONG) { return Call("StaEnumBssList"); }
NDIS_STATUS StaEnumAssociationInfo(PSTA_CONTEXT, PDOT11_ASSOCIATION_INFO_LIST, ULONG) { return Call("StaEnumAssociationInfo"); }
// Takes the interface and not the station, and records a name of its own, so a test can tell this
// enumeration from the infrastructure one above.
NDIS_STATUS StaAdhocEnumAssociationInfo(ieee80211_vap*, PDOT11_ASSOCIATION_INFO_LIST, ULONG) {
  return Call("StaAdhocEnumAssociationInfo");
}

// ---- station: power and connection answers ----
#include "fake_pm.h"
// The target goes into the recorded name in decimal, so a target of 4 is found as
// "StaPowerDown:4".
void StaPowerDown(PSTA_CONTEXT, ULONG target) { Call("StaPowerDown:" + std::to_string(target)); }
void StaPowerUp(PSTA_CONTEXT) { Call("StaPowerUp"); }
// The connection answers come from the Pm record and not from fake::S(), so ResetPm() is what
// returns them to not connected.
BOOLEAN StaIsConnected(PSTA_CONTEXT) { return fake::P().connected ? TRUE : FALSE; }
BOOLEAN StaIsAssociated(PSTA_CONTEXT) { return fake::P().associated ? TRUE : FALSE; }
// Copies six bytes and answers TRUE whatever the connected flag says; the two settings are
// independent.
BOOLEAN StaGetCurrentBssid(PSTA_CONTEXT, UCHAR* bssid) {
  std::memcpy(bssid, fake::P().bssid.data(), 6);
  return TRUE;
}
// The result is the station's own address under another type and serves only as a non-null token.
// It must not be read as a node; kyr_node_get_rssi in the other fake ignores its argument.
// Clearing bssNode gives the null case.
ieee80211_node* StaGetBssNode(PSTA_CONTEXT station) {
  return fake::P().bssNode ? reinterpret_cast<ieee80211_node*>(&station->prefix) : nullptr;
}
