// Handlers of the extensible-station OIDs (query, set and method forms of MpOidHandlers).
#pragma once

#include "winvista/mp_oids.h"

// Declares the entry points that answer 802.11 station requests, each taking the adapter, an
// untyped request buffer and byte counts, and reporting its outcome as an NDIS status. A query
// fills the buffer and reports through written, a set consumes it and reports through read, and
// the one method request at the end does both. In all three forms needed comes last and is
// separate from the status, so a caller can learn a size from a call that failed. The functions
// share no state through this header except the adapter passed to each. Many settings come as a
// query and set pair, so a change to the layout one of them uses has to be matched in the other.
NDIS_STATUS MpQueryPowerMgmtRequest(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG written, PULONG needed);
NDIS_STATUS MpQueryDesiredSsidList(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG written, PULONG needed);
NDIS_STATUS MpQueryExcludedMacAddressList(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG written, PULONG needed);
NDIS_STATUS MpQueryDesiredBssidList(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG written, PULONG needed);
// Unlike the desired SSID, BSSID and PHY lists, this setting has no set form in this header, so
// the query has no partner here to keep in step with.
NDIS_STATUS MpQueryDesiredBssType(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG written, PULONG needed);
NDIS_STATUS MpQueryExcludeUnencrypted(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG written, PULONG needed);
NDIS_STATUS MpQueryPrivacyExemptionList(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG written, PULONG needed);
NDIS_STATUS MpQueryEnabledAuthenticationAlgorithm(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG written, PULONG needed);
// The supported pairs, unicast here and multicast next, can only be queried through this header.
// What is chosen goes through the enabled authentication and cipher requests, which have both
// forms.
NDIS_STATUS MpQuerySupportedUnicastAlgorithmPair(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG written, PULONG needed);
NDIS_STATUS MpQuerySupportedMulticastAlgorithmPair(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG written, PULONG needed);
NDIS_STATUS MpQueryEnabledUnicastCipherAlgorithm(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG written, PULONG needed);
NDIS_STATUS MpQueryEnabledMulticastCipherAlgorithm(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG written, PULONG needed);
NDIS_STATUS MpQueryCipherDefaultKeyId(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG written, PULONG needed);
NDIS_STATUS MpQueryEnumAssociationInfo(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG written, PULONG needed);
NDIS_STATUS MpQueryDesiredPhyList(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG written, PULONG needed);
NDIS_STATUS MpQueryCurrentPhyId(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG written, PULONG needed);
NDIS_STATUS MpQueryPmkidList(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG written, PULONG needed);
NDIS_STATUS MpQueryMediaStreamingEnabled(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG written, PULONG needed);
NDIS_STATUS MpQueryUnicastUseGroupEnabled(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG written, PULONG needed);
NDIS_STATUS MpQueryAutoConfigEnabled(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG written, PULONG needed);
NDIS_STATUS MpQueryUnreachableDetectionThreshold(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG written, PULONG needed);
// Query only, whereas the desired PHY list and the current PHY id can also be set.
NDIS_STATUS MpQueryActivePhyList(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG written, PULONG needed);
NDIS_STATUS MpQuerySafeModeEnabled(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG written, PULONG needed);
NDIS_STATUS MpQueryExtStaCapability(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG written, PULONG needed);
NDIS_STATUS MpQueryDataRateMappingTable(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG written, PULONG needed);
// The supported strings can only be read, while the desired string declared next also has a set
// form.
NDIS_STATUS MpQuerySupportedCountryOrRegionString(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG written, PULONG needed);
NDIS_STATUS MpQueryDesiredCountryOrRegionString(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG written, PULONG needed);
NDIS_STATUS MpQueryIbssParams(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG written, PULONG needed);
NDIS_STATUS MpQueryHiddenNetworkEnabled(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG written, PULONG needed);
NDIS_STATUS MpQueryStatistics(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG written, PULONG needed);
NDIS_STATUS MpQueryQosParams(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG written, PULONG needed);
// From here on the fourth parameter counts bytes read instead of bytes written. The types are the
// same as in the query form, so the compiler accepts a query handler in the set column of a
// handler table, or the reverse; only the position in the row tells them apart. The order of read
// and needed is equally unchecked: MpSetPower takes them the other way round and therefore goes
// into its table through a wrapper, SetPowerRow.
NDIS_STATUS MpSetFlushBssList(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG read, PULONG needed);
NDIS_STATUS MpSetPowerMgmtRequest(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG read, PULONG needed);
NDIS_STATUS MpSetDesiredSsidList(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG read, PULONG needed);
NDIS_STATUS MpSetExcludedMacAddressList(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG read, PULONG needed);
NDIS_STATUS MpSetDesiredBssidList(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG read, PULONG needed);
NDIS_STATUS MpSetExcludeUnencrypted(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG read, PULONG needed);
NDIS_STATUS MpSetPrivacyExemptionList(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG read, PULONG needed);
NDIS_STATUS MpSetEnabledAuthenticationAlgorithm(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG read, PULONG needed);
NDIS_STATUS MpSetEnabledUnicastCipherAlgorithm(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG read, PULONG needed);
NDIS_STATUS MpSetEnabledMulticastCipherAlgorithm(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG read, PULONG needed);
NDIS_STATUS MpSetCipherDefaultKeyId(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG read, PULONG needed);
// This request and the key mapping one below have no query form here, so key material passed in
// cannot be read back through these handlers. The default key id, by contrast, can be both set and
// queried.
NDIS_STATUS MpSetCipherDefaultKey(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG read, PULONG needed);
NDIS_STATUS MpSetCipherKeyMappingKey(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG read, PULONG needed);
NDIS_STATUS MpSetUnicastUseGroupEnabled(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG read, PULONG needed);
NDIS_STATUS MpSetDesiredPhyList(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG read, PULONG needed);
NDIS_STATUS MpSetCurrentPhyId(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG read, PULONG needed);
NDIS_STATUS MpSetMediaStreamingEnabled(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG read, PULONG needed);
NDIS_STATUS MpSetUnreachableDetectionThreshold(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG read, PULONG needed);
NDIS_STATUS MpSetDesiredCountryOrRegionString(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG read, PULONG needed);
NDIS_STATUS MpSetIbssParams(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG read, PULONG needed);
NDIS_STATUS MpSetSafeModeEnabled(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG read, PULONG needed);
NDIS_STATUS MpSetHiddenNetworkEnabled(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG read, PULONG needed);
NDIS_STATUS MpSetAutoConfigEnabled(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG read, PULONG needed);
NDIS_STATUS MpSetPmkidList(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG read, PULONG needed);
// Set only: it has no query counterpart in this header, so its table row needs a null query entry,
// as the set-only rows of the power table have.
NDIS_STATUS MpSetPortStateNotification(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG read, PULONG needed);
NDIS_STATUS MpSetQosParams(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG read, PULONG needed);
// The method form uses one buffer for both directions: the first length bounds the request in it
// and the second bounds the answer. Input has to be taken out of the buffer before output is
// written over it. Both lengths are ULONG and the three counts are all PULONG, in the order
// written, read, needed, so swapped arguments compile without complaint. With its extra parameters
// it does not fit the query or set column of a handler table, only the method column, the last in
// a row.
NDIS_STATUS MpEnumBssList(PMP_ADAPTER adapter, PVOID buffer, ULONG inputLength, ULONG outputLength, PULONG written,
                          PULONG read, PULONG needed);
