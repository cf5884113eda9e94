// Services of the station: what the miniport and the 802.11 layer call, and what the station's
// modules call in each other. The records are in sta_context.h.
#pragma once

#include <platform/dot11.h>
#include <platform/ndis.h>

struct ieee80211_ic;
struct ieee80211_vap;
struct ieee80211_node;
struct kyr_softc;
struct wbuf;
typedef struct _MP_ADAPTER MP_ADAPTER, *PMP_ADAPTER;
typedef struct _STA_CONTEXT STA_CONTEXT, *PSTA_CONTEXT;
typedef struct _STA_BSS_ENTRY STA_BSS_ENTRY, *PSTA_BSS_ENTRY;
typedef struct _STA_BSS_LIST STA_BSS_LIST, *PSTA_BSS_LIST;

// Registry group 1: one field per key, of the key's width, in table order.
typedef struct _STA_REG_PARAMS {
  ULONG roamRssiA;
  ULONG roamRssiB;
  ULONG roamRssiBOnly;
  ULONG roamRateA;
  ULONG roamRateB;
  ULONG roamRateBOnly;
  ULONG bssAgingPeriod;
  ULONG clearListOnScan;
  ULONG bkScanEnable;
  USHORT bkScanMaxDeferralTime;
  ULONG scanTimeValid;
  ULONG debugMode;
  ULONG prohibitAny;
} STA_REG_PARAMS, *PSTA_REG_PARAMS;

// ---- life cycle -----------------------------------------------------------------------------

NTSTATUS StaAllocate(NDIS_HANDLE adapterHandle, PSTA_CONTEXT* out);
void StaFree(PSTA_CONTEXT station);
NTSTATUS StaInitialize(PSTA_CONTEXT station, PMP_ADAPTER adapter, kyr_softc* core);
NDIS_STATUS StaStart(PSTA_CONTEXT station);
void StaHalt(PSTA_CONTEXT station, ULONG haltAction);
NDIS_STATUS StaLoadRegistryParameters(const STA_REG_PARAMS* params);
void StaResetStart(PSTA_CONTEXT station, ULONG reason);
void StaResetEnd(PSTA_CONTEXT station, ULONG reason);
void StaHandleSurpriseRemoval(PSTA_CONTEXT station);
void StaPowerDown(PSTA_CONTEXT station, ULONG targetState);
void StaPowerUp(PSTA_CONTEXT station);
// Configuration defaults (no word to the 802.11 layer), and defaults with the default security
// selection and no power saving.
void StaResetConfiguration(PSTA_CONTEXT station);
void StaRestoreDefaults(PSTA_CONTEXT station);

// Send path: the station's gate and its per-list hook (NDIS_STATUS_NOT_RECOGNIZED: not taken).
BOOLEAN StaCanSend(PSTA_CONTEXT station);
NDIS_STATUS StaSendFilter(PSTA_CONTEXT station, PNET_BUFFER_LIST nbl, ULONG sendFlags, PVOID sendContext);

// The radio record and the interface embedded in the station; the interface's BSS node.
ieee80211_ic* StaGetIc(PSTA_CONTEXT station);
ieee80211_vap* StaGetVap(PSTA_CONTEXT station);
ieee80211_node* StaGetBssNode(PSTA_CONTEXT station);
// ConnectionState is STA_CONN_CONNECTED; SubState is STA_SUB_ASSOCIATED; the BSSID of the current
// BSS entry (FALSE and six zero bytes when there is none).
BOOLEAN StaIsConnected(PSTA_CONTEXT station);
BOOLEAN StaIsAssociated(PSTA_CONTEXT station);
BOOLEAN StaGetCurrentBssid(PSTA_CONTEXT station, UCHAR* bssid);

// ---- indications -----------------------------------------------------------------------------

// Wraps the payload in an NDIS_STATUS_INDICATION (port 0) and hands it to the miniport.
void StaIndicateStatus(PSTA_CONTEXT station, NDIS_STATUS code, PVOID requestId, PVOID buffer, ULONG size);
// wh: the 802.11 header of the frame that failed its Michael check.
void StaIndicateTkipMicFailure(PSTA_CONTEXT station, const UCHAR* wh, ULONG keyIndex, BOOLEAN defaultKey);
NTSTATUS StaIndicateAssociationStart(PSTA_CONTEXT station, PSTA_BSS_ENTRY entry);
NTSTATUS StaIndicateAssociationCompletion(PSTA_CONTEXT station, PSTA_BSS_ENTRY entry, ULONG status);
NTSTATUS StaIndicateConnectionStart(PSTA_CONTEXT station);
NTSTATUS StaIndicateConnectionCompletion(PSTA_CONTEXT station, ULONG status);
NTSTATUS StaIndicateRoamingStart(PSTA_CONTEXT station, ULONG reason);
NTSTATUS StaIndicateRoamingCompletion(PSTA_CONTEXT station, ULONG status);
void StaIndicateDisassociation(PSTA_CONTEXT station, PSTA_BSS_ENTRY entry, ULONG reason);
NTSTATUS StaIndicateLinkQuality(PSTA_CONTEXT station, const UCHAR* peer, ULONG quality);
// SCAN_CONFIRM of the operating system's scan, with OsScanRequestId as its request id.
void StaIndicateScanConfirm(PSTA_CONTEXT station, NDIS_STATUS status);
// PMKID_CANDIDATE_LIST from PmkidCandidates and PmkidCandidateCount (ConnectionLock held).
void StaIndicatePmkidCandidateList(PSTA_CONTEXT station);

// ---- BSS list --------------------------------------------------------------------------------

void StaBssListInitialize(PSTA_BSS_LIST list);
// Frees every entry still listed, referenced or not: the station record is going.
void StaBssListFree(PSTA_BSS_LIST list);
// TRUE for a hidden SSID: length 0, all bytes zero, or no bytes given.
BOOLEAN StaIsSsidEmpty(const UCHAR* ssid, ULONG length);
BOOLEAN StaSsidMatches(const UCHAR* a, ULONG aLength, const UCHAR* b, ULONG bLength);
// The 802.11 layer calls these three with the list lock held (read for the find, write for the
// others); none takes a reference for the caller. body: the beacon or probe-response body.
PSTA_BSS_ENTRY StaFindNextBssEntryByAddress(PSTA_BSS_LIST list, const UCHAR* address, BOOLEAN* ssidMatch,
                                            BOOLEAN restart, const UCHAR* ssid, ULONG ssidLength);
NTSTATUS StaAddOrUpdateBssEntry(PSTA_CONTEXT station, wbuf* frame, const UCHAR* body, ULONG bodyLength,
                                PSTA_BSS_ENTRY* out, const UCHAR* ssid, ULONG ssidLength);
NTSTATUS StaUpdateBssEntry(PSTA_CONTEXT station, PSTA_BSS_ENTRY entry, wbuf* frame, const UCHAR* body,
                           ULONG bodyLength, const UCHAR* ssid, ULONG ssidLength);
// OID_DOT11_ENUM_BSS_LIST: the wrapper has checked 12 bytes and written the array's header.
NDIS_STATUS StaEnumBssList(PSTA_CONTEXT station, PDOT11_BYTE_ARRAY array, ULONG length);
NDIS_STATUS StaFlushBssList(PSTA_CONTEXT station);
// Internal to the list; list lock held.
PSTA_BSS_ENTRY StaFindBssEntry(PSTA_BSS_LIST list, const UCHAR* address, const UCHAR* ssid, ULONG ssidLength);
PSTA_BSS_ENTRY StaRecycleBssEntry(PSTA_BSS_LIST list, ULONGLONG now);
ULONG StaGetBssPhyType(PSTA_CONTEXT station, const UCHAR* body, ULONG bodyLength);
// Drops a reference a user holds; the last one goes only through the flush or the recycle.
void StaReleaseBssEntry(PSTA_BSS_ENTRY entry);
// A link value (x 128, STA_LINK_NONE when missing) in whole dB, rounded to the nearest integer.
LONG StaLinkToDb(LONG linkValue);

// ---- security elements and rate utilities ----------------------------------------------------

#define STA_OUI_RSN 0x00AC0F00u  // 00-0F-AC read as a little-endian word
#define STA_OUI_WPA 0x00F25000u  // 00-50-F2
#define STA_SUITE(oui, type) ((ULONG)(oui) + (ULONG)(type) * 0x1000000u)
#define STA_RSN_ELEMENT_ID 48
#define STA_WPA_ELEMENT_SIZE 26
#define STA_RSN_ELEMENT_SIZE 22
#define STA_RATE_SET_MAX 140

// An AP's RSN or WPA element as StaParseRsnElement found it; the pointers point into the element.
typedef struct _STA_RSN_ELEMENT {
  ULONG Oui;
  USHORT Version;
  USHORT GroupPresent;
  USHORT PairwiseCount;
  USHORT AkmCount;
  USHORT Capabilities;
  USHORT PmkidCount;
  const UCHAR* GroupSuite;
  const UCHAR* PairwiseSuites;
  const UCHAR* AkmSuites;
  const UCHAR* Pmkids;
} STA_RSN_ELEMENT, *PSTA_RSN_ELEMENT;

typedef struct _STA_RATE_SET {
  ULONG Count;
  UCHAR Rates[STA_RATE_SET_MAX];
} STA_RATE_SET, *PSTA_RATE_SET;

// body: the element after its id and length (for WPA also after 00-50-F2-01).
NDIS_STATUS StaParseRsnElement(const UCHAR* body, ULONG oui, ULONG length, PSTA_RSN_ELEMENT out);
BOOLEAN StaCheckRsnElement(PSTA_CONTEXT station, const STA_RSN_ELEMENT* parsed);
ULONG StaRsnGroupCipher(const STA_RSN_ELEMENT* parsed);
ULONG StaRsnPairwiseCipher(const STA_RSN_ELEMENT* parsed, ULONG index);
ULONG StaRsnAkmAuth(const STA_RSN_ELEMENT* parsed, ULONG index);
ULONG StaCipherFromSuite(ULONG oui, ULONG suite);
ULONG StaSuiteFromCipher(ULONG oui, ULONG cipher);
ULONG StaAuthFromAkmSuite(ULONG suite);
ULONG StaAkmSuiteFromAuth(ULONG algorithm);
// Append the station's element at *cursor; on success the cursor moves on and *remaining drops by
// the element's size. On failure nothing is written.
NDIS_STATUS StaAppendRsnElement(PSTA_CONTEXT station, const UCHAR* apElements, ULONG apLength, UCHAR** cursor,
                                ULONG* remaining);
NDIS_STATUS StaAppendConfiguredRsnElement(PSTA_CONTEXT station, UCHAR** cursor, ULONG* remaining);
NTSTATUS StaGetElementRates(const UCHAR* elements, ULONG length, BOOLEAN basicOnly, PSTA_RATE_SET set);
ULONG StaGetPhyIdForType(ieee80211_ic* ic, ULONG phyType);
ULONG StaReportedPhyId(PSTA_CONTEXT station, ULONG phyId);
void StaMakeAdhocBssid(const UCHAR* mac, UCHAR* bssid);
ULONG StaNodeHasFlag(const ieee80211_node* node, USHORT mask);

// ---- candidates ------------------------------------------------------------------------------

NDIS_STATUS StaBuildCandidateList(PSTA_CONTEXT station, BOOLEAN fresh);
ULONG StaCountCandidates(PSTA_CONTEXT station, BOOLEAN fresh);
ULONG StaCollectCandidates(PSTA_CONTEXT station, BOOLEAN fresh, PSTA_BSS_LIST list, PSTA_BSS_ENTRY* array,
                           ULONG* count);
// Entry's Lock held; scores an accepted entry.
BOOLEAN StaIsCandidate(PSTA_CONTEXT station, PSTA_BSS_ENTRY entry, BOOLEAN fresh, ULONGLONG cutoff);
void StaScoreCandidate(PSTA_CONTEXT station, PSTA_BSS_ENTRY entry, PSTA_BSS_ENTRY currentAp);
// points: pairs of (signal in dB, score), by falling signal.
LONG StaInterpolateCurve(LONG x, const LONG (*points)[2], ULONG count);
void StaSortCandidates(PSTA_CONTEXT station, PSTA_BSS_ENTRY* array, ULONG count);
BOOLEAN StaIsPhyIdDesired(PSTA_CONTEXT station, ULONG phyId);
BOOLEAN StaHasSupportedBasicRates(PSTA_BSS_ENTRY entry, PSTA_CONTEXT station);
BOOLEAN StaMatchesPrivacy(PSTA_BSS_ENTRY entry, PSTA_CONTEXT station);

// ---- extensible-station attributes, configuration and security settings ---------------------

// The OID layer has checked each record's header and the size its counts imply; list queries
// answer the whole list or none of it (uNumOfEntries 0 and NDIS_STATUS_BUFFER_OVERFLOW), and
// sets that report BytesRead take it as their last argument.
NDIS_STATUS StaBuildExtStaAttributes(PSTA_CONTEXT station, PNDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES attr);
void StaFreeExtStaAttributes(PSTA_CONTEXT station, PNDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES attr);
typedef NDIS_STATUS (*STA_PAIR_LIST_BUILDER)(PSTA_CONTEXT station, PDOT11_AUTH_CIPHER_PAIR_LIST list, ULONG length);
// A plain pair array in its own tracked block, from one of the two supported-pair queries.
NDIS_STATUS StaBuildAlgorithmPairArray(PSTA_CONTEXT station, STA_PAIR_LIST_BUILDER builder,
                                       PDOT11_AUTH_CIPHER_PAIR* array, PULONG count);
void StaSetDefaultAuthAlgorithm(PSTA_CONTEXT station);
void StaSetDefaultCipherAlgorithms(PSTA_CONTEXT station);
NDIS_STATUS StaApplyPowerMgmtRequest(PSTA_CONTEXT station, ULONG level);
// Counts of a list record at offsets 4 and 8, entries behind its 12-byte head.
NDIS_STATUS StaAnswerList(PVOID list, ULONG length, const void* entries, ULONG count, ULONG entrySize);

ULONG StaQueryDesiredBssType(PSTA_CONTEXT station);
NDIS_STATUS StaSetDesiredBssType(PSTA_CONTEXT station, ULONG bssType);
NDIS_STATUS StaQueryDesiredSsidList(PSTA_CONTEXT station, PDOT11_SSID_LIST list, ULONG length);
NDIS_STATUS StaSetDesiredSsidList(PSTA_CONTEXT station, const DOT11_SSID_LIST* list, PULONG read);
NDIS_STATUS StaQueryExcludedMacAddressList(PSTA_CONTEXT station, PDOT11_MAC_ADDRESS_LIST list, ULONG length);
NDIS_STATUS StaSetExcludedMacAddressList(PSTA_CONTEXT station, const DOT11_MAC_ADDRESS_LIST* list, PULONG read);
NDIS_STATUS StaQueryDesiredBssidList(PSTA_CONTEXT station, PDOT11_BSSID_LIST list, ULONG length);
NDIS_STATUS StaSetDesiredBssidList(PSTA_CONTEXT station, const DOT11_BSSID_LIST* list, PULONG read);
BOOLEAN StaQueryExcludeUnencrypted(PSTA_CONTEXT station);
NDIS_STATUS StaSetExcludeUnencrypted(PSTA_CONTEXT station, BOOLEAN value);
NDIS_STATUS StaQueryPrivacyExemptionList(PSTA_CONTEXT station, PDOT11_PRIVACY_EXEMPTION_LIST list, ULONG length,
                                         PULONG written, PULONG needed);
NDIS_STATUS StaSetPrivacyExemptionList(PSTA_CONTEXT station, const DOT11_PRIVACY_EXEMPTION_LIST* list, PULONG read);
// Frees the exemption copy and the blocks it replaced (the receive path is quiet then).
void StaFreePrivacyExemptionList(PSTA_CONTEXT station);
ULONG StaQueryPowerMgmtRequest(PSTA_CONTEXT station);
NDIS_STATUS StaSetPowerMgmtRequest(PSTA_CONTEXT station, ULONG level);
// length: the whole OID buffer, which must hold the elements at uIEsOffset.
NDIS_STATUS StaQueryIbssParams(PSTA_CONTEXT station, PDOT11_IBSS_PARAMS params, ULONG length, PULONG written,
                               PULONG needed);
NDIS_STATUS StaSetIbssParams(PSTA_CONTEXT station, const DOT11_IBSS_PARAMS* params, ULONG length, PULONG read);
NDIS_STATUS StaQueryDesiredPhyList(PSTA_CONTEXT station, PDOT11_PHY_ID_LIST list, ULONG length);
NDIS_STATUS StaSetDesiredPhyList(PSTA_CONTEXT station, const DOT11_PHY_ID_LIST* list, PULONG read);
NDIS_STATUS StaQueryActivePhyList(PSTA_CONTEXT station, PDOT11_PHY_ID_LIST list, ULONG length);
ULONG StaSupportedPhyCount(PSTA_CONTEXT station);
ULONG StaQueryCurrentPhyId(PSTA_CONTEXT station);
NDIS_STATUS StaSetCurrentPhyId(PSTA_CONTEXT station, ULONG phyId);
ULONG StaQueryUnreachableDetectionThreshold(PSTA_CONTEXT station);
NDIS_STATUS StaSetUnreachableDetectionThreshold(PSTA_CONTEXT station, ULONG value);
BOOLEAN StaQueryMediaStreamingEnabled(PSTA_CONTEXT station);
NDIS_STATUS StaSetMediaStreamingEnabled(PSTA_CONTEXT station, BOOLEAN value);
BOOLEAN StaQueryUnicastUseGroupEnabled(PSTA_CONTEXT station);
NDIS_STATUS StaSetUnicastUseGroupEnabled(PSTA_CONTEXT station, BOOLEAN value);
ULONG StaQueryAutoConfigEnabled(PSTA_CONTEXT station);
NDIS_STATUS StaSetAutoConfigEnabled(PSTA_CONTEXT station, ULONG value);
BOOLEAN StaQueryHiddenNetworkEnabled(PSTA_CONTEXT station);
NDIS_STATUS StaSetHiddenNetworkEnabled(PSTA_CONTEXT station, BOOLEAN value);
NDIS_STATUS StaQueryStatistics(PSTA_CONTEXT station, PDOT11_STATISTICS stats, ULONG length, PULONG written,
                               PULONG needed);
NDIS_STATUS StaQueryDataRateMappingTable(PSTA_CONTEXT station, PDOT11_DATA_RATE_MAPPING_TABLE table, ULONG length);
NDIS_STATUS StaSetPortStateNotification(PSTA_CONTEXT station, BOOLEAN open);

NDIS_STATUS StaQuerySupportedUnicastAlgorithmPairs(PSTA_CONTEXT station, PDOT11_AUTH_CIPHER_PAIR_LIST list,
                                                   ULONG length);
NDIS_STATUS StaQuerySupportedMulticastAlgorithmPairs(PSTA_CONTEXT station, PDOT11_AUTH_CIPHER_PAIR_LIST list,
                                                     ULONG length);
BOOLEAN StaIsUnicastCipherAllowed(PSTA_CONTEXT station, ULONG algorithm, ULONG cipher);
BOOLEAN StaIsMulticastCipherAllowed(PSTA_CONTEXT station, ULONG algorithm, ULONG cipher);
NDIS_STATUS StaSetEnabledAuthenticationAlgorithm(PSTA_CONTEXT station, const DOT11_AUTH_ALGORITHM_LIST* list,
                                                 PULONG read);
NDIS_STATUS StaQueryEnabledAuthenticationAlgorithm(PSTA_CONTEXT station, PDOT11_AUTH_ALGORITHM_LIST list,
                                                   ULONG length);
NDIS_STATUS StaSetEnabledUnicastCipherAlgorithm(PSTA_CONTEXT station, const DOT11_CIPHER_ALGORITHM_LIST* list,
                                                PULONG read);
NDIS_STATUS StaQueryEnabledUnicastCipherAlgorithm(PSTA_CONTEXT station, PDOT11_CIPHER_ALGORITHM_LIST list,
                                                  ULONG length);
NDIS_STATUS StaSetEnabledMulticastCipherAlgorithm(PSTA_CONTEXT station, const DOT11_CIPHER_ALGORITHM_LIST* list,
                                                  PULONG read);
NDIS_STATUS StaQueryEnabledMulticastCipherAlgorithm(PSTA_CONTEXT station, PDOT11_CIPHER_ALGORITHM_LIST list,
                                                    ULONG length);
ULONG StaQueryCipherDefaultKeyId(PSTA_CONTEXT station);
NDIS_STATUS StaSetCipherDefaultKeyId(PSTA_CONTEXT station, ULONG index);
NDIS_STATUS StaSetCipherDefaultKey(PSTA_CONTEXT station, const DOT11_CIPHER_DEFAULT_KEY_VALUE* key);
// data: the DOT11_CIPHER_KEY_MAPPING_KEY_VALUE records of a DOT11_BYTE_ARRAY, length their bytes.
NDIS_STATUS StaSetCipherKeyMappingKey(PSTA_CONTEXT station, const UCHAR* data, ULONG length);
NDIS_STATUS StaQueryPmkidList(PSTA_CONTEXT station, PDOT11_PMKID_LIST list, ULONG length);
NDIS_STATUS StaSetPmkidList(PSTA_CONTEXT station, const DOT11_PMKID_LIST* list, PULONG read);
BOOLEAN StaQuerySafeModeEnabled(PSTA_CONTEXT station);
NDIS_STATUS StaSetSafeModeEnabled(PSTA_CONTEXT station, BOOLEAN enabled);
void StaQueryExtStaCapability(PSTA_CONTEXT station, PDOT11_EXTSTA_CAPABILITY cap);

// ---- scan and roam scheduling ----------------------------------------------------------------

NTSTATUS StaScanInitialize(PSTA_CONTEXT station);
void StaScanFree(PSTA_CONTEXT station);
void StaStartPeriodicTimer(PSTA_CONTEXT station);
void StaStopPeriodicTimer(PSTA_CONTEXT station);
// TRUE while an operating-system scan is being served (the scan engine's LED start).
BOOLEAN StaIsScanInProgress(PSTA_CONTEXT station);
// TRUE from a scan request answered without scanning until its SCAN_CONFIRM is indicated.
BOOLEAN StaScanConfirmOwed(PSTA_CONTEXT station);
// OID_DOT11_SCAN_REQUEST: requestId is the OID request's, for its SCAN_CONFIRM.
NDIS_STATUS StaScanRequest(PSTA_CONTEXT station, PVOID requestId, PDOT11_SCAN_REQUEST_V2 request, ULONG length);
// The end of every scan the gate started.
void StaScanComplete(PSTA_CONTEXT station, NDIS_STATUS status);
// A forced scan at the next pass; ConnectionLock held.
void StaRequestScan(PSTA_CONTEXT station);
// Stops a running internal scan and waits for its end (PASSIVE_LEVEL).
void StaWaitInternalScanEnd(PSTA_CONTEXT station);
void StaCheckLinkQuality(PSTA_CONTEXT station, BOOLEAN forced);
void StaCheckPmkidCandidates(PSTA_CONTEXT station);
// The entries the station's timers are initialised with: each runs its handler (named after
// the timer) inside the station's count of running timer callbacks.
VOID StaAuthTimerEntry(PVOID systemSpecific1, PVOID context, PVOID systemSpecific2, PVOID systemSpecific3);
VOID StaAssocTimerEntry(PVOID systemSpecific1, PVOID context, PVOID systemSpecific2, PVOID systemSpecific3);
VOID StaPeriodicTimerEntry(PVOID systemSpecific1, PVOID context, PVOID systemSpecific2, PVOID systemSpecific3);
VOID StaScanConfirmTimerEntry(PVOID systemSpecific1, PVOID context, PVOID systemSpecific2, PVOID systemSpecific3);
VOID StaWatchdogTimerEntry(PVOID systemSpecific1, PVOID context, PVOID systemSpecific2, PVOID systemSpecific3);
VOID StaConnectStartTimerEntry(PVOID systemSpecific1, PVOID context, PVOID systemSpecific2, PVOID systemSpecific3);
VOID StaAttemptTimerEntry(PVOID systemSpecific1, PVOID context, PVOID systemSpecific2, PVOID systemSpecific3);
// Timer handlers (context: the station).
VOID StaPeriodicTimer(PVOID systemSpecific1, PVOID context, PVOID systemSpecific2, PVOID systemSpecific3);
VOID StaDeferredScanConfirm(PVOID systemSpecific1, PVOID context, PVOID systemSpecific2, PVOID systemSpecific3);
// Steps of a pass; ConnectionLock held except for the link test.
BOOLEAN StaScanOrRoamDue(PSTA_CONTEXT station);
BOOLEAN StaMayScanNow(PSTA_CONTEXT station, BOOLEAN roamWanted);
BOOLEAN StaCachedCandidatesSuffice(PSTA_CONTEXT station);
BOOLEAN StaIsLinkAboveRoamThreshold(PSTA_CONTEXT station);
void StaUpdateScanBackoff(PSTA_CONTEXT station, BOOLEAN twice);

// ---- infrastructure connection ---------------------------------------------------------------

NTSTATUS StaConnectionInitialize(PSTA_CONTEXT station);
void StaConnectionFree(PSTA_CONTEXT station);
void StaDisconnectInternal(PSTA_CONTEXT station, BOOLEAN indicate);
// PASSIVE_LEVEL. Drops the access point of the attempt in progress (entry referenced by the
// caller, subState the attempt's sub-state when it was dropped): the attempt ends through the
// teardown, the station is left IDLE, then the AP gets the frames of as far as the attempt went.
void StaDropAccessPointInAttempt(PSTA_CONTEXT station, PSTA_BSS_ENTRY entry, ULONG subState);
NTSTATUS StaLeaveAccessPoint(PSTA_CONTEXT station, PSTA_BSS_ENTRY entry, ULONG subState);
void StaClearCandidateHistory(PSTA_CONTEXT station);
// The join's outcome from the 802.11 layer: 0 when the BSS's beacon arrived, else the failure.
void StaJoinComplete(PSTA_CONTEXT station, NDIS_STATUS status);
void StaEndTakenJoin(PSTA_CONTEXT station, ULONG outcome);
// A join under way at a sleep ends, and its attempt with it.
void StaEndJoinForSleep(PSTA_CONTEXT station);
// OID_DOT11_CONNECT_REQUEST and OID_DOT11_DISCONNECT_REQUEST for the infrastructure BSS type.
NDIS_STATUS StaConnect(PSTA_CONTEXT station);
NDIS_STATUS StaDisconnect(PSTA_CONTEXT station);
// fromOs FALSE: the scheduler's step after the scan a connect request had to wait for.
NDIS_STATUS StaBeginConnection(PSTA_CONTEXT station, BOOLEAN fromOs);
NTSTATUS StaTryCandidate(PSTA_CONTEXT station, PSTA_BSS_ENTRY entry);
// Ends the try of CurrentAp with a DOT11 association status.
void StaEndAttempt(PSTA_CONTEXT station, ULONG status);
void StaCompleteConnection(PSTA_CONTEXT station, ULONG status);
NDIS_STATUS StaRoam(PSTA_CONTEXT station);
// OID_DOT11_ENUM_ASSOCIATION_INFO: the wrapper has checked the length and written the header.
NDIS_STATUS StaEnumAssociationInfo(PSTA_CONTEXT station, PDOT11_ASSOCIATION_INFO_LIST list, ULONG length);

// ---- authentication and association exchanges (frames from the BSS) ---------------------------

void StaAuthResponseReceived(ieee80211_node* node, USHORT algorithm, USHORT sequence, USHORT status,
                             const UCHAR* challenge, ULONG challengeLength);
void StaAssocResponseReceived(ieee80211_node* node, USHORT capability, USHORT status, USHORT aid,
                              const UCHAR* elements, ULONG elementsLength, wbuf* frame);
void StaDeauthReceived(PSTA_CONTEXT station, USHORT reason);
void StaDisassocReceived(ieee80211_node* node, USHORT reason);
NTSTATUS StaStartAuthentication(PSTA_CONTEXT station, PSTA_BSS_ENTRY entry, ULONG periodMs);
NTSTATUS StaSendAuthRequest(PSTA_CONTEXT station, PSTA_BSS_ENTRY entry, ULONG periodMs);
void StaAuthenticationDone(PSTA_CONTEXT station, ULONG status);
void StaAuthFailed(PSTA_CONTEXT station);
NTSTATUS StaStartAssociation(PSTA_CONTEXT station, PSTA_BSS_ENTRY entry, ULONG periodMs);
// A zeroed tracked buffer of the largest request with the frame in it; *length: the frame's.
NTSTATUS StaBuildAssocRequest(PSTA_CONTEXT station, ieee80211_node* bss, PUCHAR* out, ULONG* length);
void StaAssociationDone(PSTA_CONTEXT station, ULONG status);
// Timer handlers (context: the station); the teardown also calls them after a cancel.
VOID StaAuthTimeout(PVOID systemSpecific1, PVOID context, PVOID systemSpecific2, PVOID systemSpecific3);
VOID StaAssocTimeout(PVOID systemSpecific1, PVOID context, PVOID systemSpecific2, PVOID systemSpecific3);
// The bound of a connect's wait for its scan (ConnectStartTimer).
VOID StaConnectStartTimeout(PVOID systemSpecific1, PVOID context, PVOID systemSpecific2, PVOID systemSpecific3);
// The bound of a connection or roaming attempt as a whole (AttemptTimer).
VOID StaAttemptTimeout(PVOID systemSpecific1, PVOID context, PVOID systemSpecific2, PVOID systemSpecific3);

// ---- ad hoc ----------------------------------------------------------------------------------

NTSTATUS StaAdhocInitialize(PSTA_CONTEXT station);
void StaAdhocFreeWorkItem(PSTA_CONTEXT station);
void StaAdhocStop(ieee80211_vap* vap, BOOLEAN resetBss);
void StaAdhocPowerDown(PSTA_CONTEXT station);
void StaAdhocPowerUp(PSTA_CONTEXT station);
// Frames of the IBSS, from the 802.11 layer's frame input.
void StaAdhocPeerBeacon(ieee80211_node* node);
void StaAdhocJoinComplete(ieee80211_node* node, NDIS_STATUS status);
void StaAdhocAuthReceived(ieee80211_node* node, USHORT algorithm, USHORT sequence);
void StaAdhocPeerLeft(ieee80211_node* node, USHORT reason);
// OID_DOT11_CONNECT_REQUEST and OID_DOT11_DISCONNECT_REQUEST for the independent BSS type.
NDIS_STATUS StaAdhocConnect(PSTA_CONTEXT station);
NDIS_STATUS StaAdhocDisconnect(PSTA_CONTEXT station);
// OID_DOT11_ENUM_ASSOCIATION_INFO for the independent BSS type: the wrapper has checked the
// length and written the header.
NDIS_STATUS StaAdhocEnumAssociationInfo(ieee80211_vap* vap, PDOT11_ASSOCIATION_INFO_LIST list, ULONG length);
// The link value of the IBSS in dB (the first node's receive average); 0 when there is one.
NTSTATUS StaAdhocGetLinkRssi(PSTA_CONTEXT station, LONG* link);
// Steps of a connection, run by the connect work item (context: the interface).
void StaAdhocConnectWorkItem(ieee80211_vap* vap);
// Referenced peers to join, in table order; at most STA_MAX_CANDIDATES.
NTSTATUS StaAdhocCollectCandidates(ieee80211_ic* ic, ieee80211_node** array, ULONG* count);
BOOLEAN StaAdhocIsPeerAcceptable(ieee80211_node* node);
NDIS_STATUS StaAdhocJoinPeer(ieee80211_node* node);
// node: the peer already joined, or NULL for a new IBSS with that BSSID.
NDIS_STATUS StaAdhocStartIbss(ieee80211_vap* vap, ieee80211_node* node, const UCHAR* bssid);
// Every peer back to state 1; sendDeauth: a deauthentication to each associated one first.
void StaAdhocResetPeers(ieee80211_vap* vap, BOOLEAN sendDeauth);
// Timer handler (context: the radio record).
VOID StaAdhocWatchdog(PVOID systemSpecific1, PVOID context, PVOID systemSpecific2, PVOID systemSpecific3);
