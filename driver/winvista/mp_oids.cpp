// OID request dispatch and the general and 802.3 answers.
#include "winvista/mp_oids.h"

#include <cstring>

#include "kyr/winvista/kyr_hw.h"
#include "winvista/mp_connect.h"
#include "winvista/mp_oid_names.h"
#include "winvista/mp_oids_dot11.h"
#include "winvista/mp_oids_extsta.h"
#include "winvista/mp_radio.h"
#include "winvista/mp_scan.h"

namespace {

// Sorts an OID request by kind, finds the function that answers it and passes its status and byte
// counts back. MpOidRequest hands it to MpQueryInformation, MpSetInformation or MpMethodRequest;
// these trace the OID, offer it to the extension functions and, on NDIS_STATUS_INVALID_OID, look
// for a row through MpFindOidHandler. The simple answers are built here and end in MpOidAnswer,
// which checks the length and copies. The adapter's PendingOidRequest holds the request meanwhile
// and is cleared here unless the status is NDIS_STATUS_PENDING. The name table and the
// supported-OID list are expanded from one macro list.
#define MP_OID_NAME_ENTRY(n) {n, #n, 1},
const MP_OID_NAME kOidNames[] = {MP_OID_NAME_LIST(MP_OID_NAME_ENTRY)};
// Stops the build when the list and MP_OID_NAME_COUNT part ways; a name added to the list must
// raise that count, and MP_SUPPORTED_OID_COUNT with it.
static_assert(ARRAYSIZE(kOidNames) == MP_OID_NAME_COUNT);

#define MP_OID_VALUE(n) n,
// 17 literal OIDs come first and the 135 named ones follow, which makes 152. An extra element
// fails to compile, but a missing one would leave a zero OID at the end without any message, so
// keep the count exact.
const NDIS_OID kSupportedOids[MP_SUPPORTED_OID_COUNT] = {
    0xFF500000u, 0xFF500001u, 0xFF500002u, 0xFF220000u, 0xFF500004u, 0xFF00001Fu, 0xFF000022u, 0xFF00001Cu,
    0xFF000003u, 0xFF00000Au, 0xFF210004u, 0xFF000052u, 0xFF000051u, 0xFF100018u, 0xFF210000u, 0xFF000009u,
    0xFD020202u, MP_OID_NAME_LIST(MP_OID_VALUE)};

}  // namespace

// The size comes back in bytes, not in elements: 152 OIDs of 4 bytes give 608. The list is static,
// so the caller must not free it.
const NDIS_OID* MpGetSupportedOidList(PULONG size) {
  *size = (ULONG)sizeof(kSupportedOids);
  return kSupportedOids;
}

// Searches the name table from the front and returns the static name, or null for an OID without
// an entry. traceFlag may be null; otherwise it is written on both paths.
PCSTR MpGetOidName(NDIS_OID oid, PUCHAR traceFlag) {
  for (const MP_OID_NAME& n : kOidNames) {
    if (n.Oid == oid) {
      // OID_GEN_STATISTICS is the one named OID reported with flag 0, which keeps it out of the
      // trace at levels below 10.
      if (traceFlag != nullptr) *traceFlag = (n.Oid == OID_GEN_STATISTICS) ? 0 : n.Trace;
      return n.Name;
    }
  }
  if (traceFlag != nullptr) *traceFlag = 0;
  return nullptr;
}

void MpTraceOid(NDIS_OID oid, ULONG kind, PVOID buffer, ULONG length) {
  UNREFERENCED_PARAMETER(kind);
  UNREFERENCED_PARAMETER(buffer);
  UNREFERENCED_PARAMETER(length);
  if (MpOidTraceLevel == 0) return;
  UCHAR trace = 0;
  MpGetOidName(oid, &trace);
  // Levels 1 to 9 let through only OIDs with a trace flag; from 10 on the flag no longer counts,
  // so unnamed OIDs and OID_GEN_STATISTICS pass too.
  if (MpOidTraceLevel < 10 && trace == 0) return;
  if (MpOidTraceLevel > 1) (void)MpGetUpTimeMs();
}

// Searches the main, power and private tables in that order. The first match wins, so a row in the
// main table hides one for the same OID in the other two. Null means that no row exists; callers
// must also check the column they want, as a row may leave it null.
const MP_OID_HANDLER* MpFindOidHandler(NDIS_OID oid) {
  for (ULONG i = 0; i < MpOidHandlerCount; i++) {
    if (MpOidHandlers[i].Oid == oid) return &MpOidHandlers[i];
  }
  for (ULONG i = 0; i < MpPowerOidHandlerCount; i++) {
    if (MpPowerOidHandlers[i].Oid == oid) return &MpPowerOidHandlers[i];
  }
  for (ULONG i = 0; i < MpPrivateOidHandlerCount; i++) {
    if (MpPrivateOidHandlers[i].Oid == oid) return &MpPrivateOidHandlers[i];
  }
  return nullptr;
}

NDIS_STATUS MpOidAnswer(PVOID buffer, ULONG length, const void* value, ULONG size, PULONG written, PULONG needed) {
  // A value that does not fit is not copied in part: the buffer stays as it was and needed tells
  // the size for the next try. A 4-byte answer to a 2-byte buffer gives needed 4.
  if (size > length) {
    *needed = size;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  // An empty value succeeds without touching buffer or written, so buffer may be null then, but
  // written must already be zero; MpQueryInformation sees to that.
  if (size != 0) {
    std::memcpy(buffer, value, size);
    *written = size;
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpOidRequest(NDIS_HANDLE adapterContext, PNDIS_OID_REQUEST request) {
  PMP_ADAPTER a = (PMP_ADAPTER)adapterContext;
  // This exit comes before PendingOidRequest is stored, so after a surprise removal no handler
  // runs and the field is left alone.
  if (MpTestFlag(a, MP_FLAG_SURPRISE_REMOVED)) return NDIS_STATUS_FAILURE;
  // Stored before the dispatch, since a handler that answers NDIS_STATUS_PENDING may have its work
  // finished before control comes back here.
  a->PendingOidRequest = request;
  NDIS_STATUS status;
  // The counts go straight into the request: a handler that answers NDIS_STATUS_PENDING may have
  // its work item complete (and the caller free) the request before this returns.
  switch (request->RequestType) {
    case NdisRequestQueryInformation:
    case NdisRequestQueryStatistics: {
      auto& q = request->DATA.QUERY_INFORMATION;
      status = MpQueryInformation(a, q.Oid, q.InformationBuffer, q.InformationBufferLength, &q.BytesWritten,
                                  &q.BytesNeeded);
      break;
    }
    case NdisRequestSetInformation: {
      auto& s = request->DATA.SET_INFORMATION;
      status = MpSetInformation(a, s.Oid, s.InformationBuffer, s.InformationBufferLength, &s.BytesRead,
                                &s.BytesNeeded);
      break;
    }
    case NdisRequestMethod: {
      auto& m = request->DATA.METHOD_INFORMATION;
      // MpMethodRequest clears only the written and read counts, and not before the extension has
      // declined, so all three are cleared here. The query and set paths clear theirs themselves.
      m.BytesWritten = 0;
      m.BytesRead = 0;
      m.BytesNeeded = 0;
      status = MpMethodRequest(a, m.Oid, m.InformationBuffer, m.InputBufferLength, m.OutputBufferLength, m.MethodId,
                               &m.BytesWritten, &m.BytesRead, &m.BytesNeeded);
      break;
    }
    default:
      status = NDIS_STATUS_NOT_SUPPORTED;
      break;
  }
  // Only the adapter is touched after the dispatch, because a pending request may already have
  // been completed and freed.
  if (status != NDIS_STATUS_PENDING) a->PendingOidRequest = nullptr;
  return status;
}

NDIS_STATUS MpQueryInformation(PMP_ADAPTER a, NDIS_OID oid, PVOID buffer, ULONG length, PULONG written,
                               PULONG needed) {
  *written = 0;
  *needed = 0;
  MpTraceOid(oid, 0, buffer, length);
  NDIS_STATUS status = MpExtQueryInformation(a, oid, buffer, length, written, needed);
  // NDIS_STATUS_INVALID_OID from the extension is the only status that leads on to the tables. Any
  // other one, failures included, is the final answer, and the row in the table is then not
  // consulted.
  if (status != NDIS_STATUS_INVALID_OID) return status;
  const MP_OID_HANDLER* h = MpFindOidHandler(oid);
  // A row without a Query function is refused like a missing row: OID_DOT11_SCAN_REQUEST has a
  // row, but its Query is null, so a query that gets this far ends in NDIS_STATUS_INVALID_OID.
  if (h == nullptr || h->Query == nullptr) return NDIS_STATUS_INVALID_OID;
  return h->Query(a, buffer, length, written, needed);
}

NDIS_STATUS MpSetInformation(PMP_ADAPTER a, NDIS_OID oid, PVOID buffer, ULONG length, PULONG read, PULONG needed) {
  *read = 0;
  *needed = 0;
  MpTraceOid(oid, 1, buffer, length);
  // The extension's set function receives no count pointers, so a request it answers leaves read
  // and needed at zero.
  NDIS_STATUS status = MpExtSetInformation(a, oid, buffer, length);
  if (status != NDIS_STATUS_INVALID_OID) return status;
  const MP_OID_HANDLER* h = MpFindOidHandler(oid);
  if (h == nullptr || h->Set == nullptr) return NDIS_STATUS_INVALID_OID;
  return h->Set(a, buffer, length, read, needed);
}

NDIS_STATUS MpMethodRequest(PMP_ADAPTER a, NDIS_OID oid, PVOID buffer, ULONG inputLength, ULONG outputLength,
                            ULONG methodId, PULONG written, PULONG read, PULONG needed) {
  UNREFERENCED_PARAMETER(methodId);
  MpTraceOid(oid, 1, buffer, outputLength);
  // The extension gets a method request as a set over the input length. If it answers, written and
  // read are not cleared below and keep what the caller put there, which is zero when the call
  // comes from MpOidRequest.
  NDIS_STATUS status = MpExtSetInformation(a, oid, buffer, inputLength);
  if (status != NDIS_STATUS_INVALID_OID) return status;
  *written = 0;
  *read = 0;
  const MP_OID_HANDLER* h = MpFindOidHandler(oid);
  if (h == nullptr || h->Method == nullptr) return NDIS_STATUS_INVALID_OID;
  return h->Method(a, buffer, inputLength, outputLength, written, read, needed);
}

NDIS_STATUS MpValidatePmPattern(PVOID buffer, ULONG length, PULONG needed, const UCHAR** mask, ULONG* maskSize,
                                const UCHAR** pattern, ULONG* patternSize) {
  if (length < sizeof(NDIS_PM_PACKET_PATTERN)) {
    *needed = sizeof(NDIS_PM_PACKET_PATTERN);
    return NDIS_STATUS_BUFFER_OVERFLOW;
  }
  // Copied out because the buffer need not be aligned for the record, and so that the sizes
  // checked are the ones returned.
  NDIS_PM_PACKET_PATTERN p;
  std::memcpy(&p, buffer, sizeof(p));
  // In 32 bits an offset of 0xFFFFFFF0 plus a size of 0x20 would wrap to 0x10 and pass the check;
  // in 64 bits the sum is 0x100000010 and fails it.
  ULONGLONG maskEnd = (ULONGLONG)sizeof(NDIS_PM_PACKET_PATTERN) + p.MaskSize;
  ULONGLONG patternEnd = (ULONGLONG)p.PatternOffset + p.PatternSize;
  ULONGLONG end = maskEnd > patternEnd ? maskEnd : patternEnd;
  // needed has to cover both parts, so the larger end is reported: ends at 60 and 100 make a
  // 90-byte buffer fail with needed 100. An end beyond 32 bits is reported as 0xFFFFFFFF, not cut
  // to a small number.
  if (end > length) {
    *needed = end > 0xFFFFFFFFull ? 0xFFFFFFFFu : (ULONG)end;
    return NDIS_STATUS_BUFFER_OVERFLOW;
  }
  *mask = (const UCHAR*)buffer + sizeof(NDIS_PM_PACKET_PATTERN);
  *maskSize = p.MaskSize;
  *pattern = (const UCHAR*)buffer + p.PatternOffset;
  *patternSize = p.PatternSize;
  // The returned pointers lead into the caller's buffer, so they last only as long as it does.
  return NDIS_STATUS_SUCCESS;
}

// ---- Inline answers ----

namespace {

NDIS_STATUS AnswerUlong(PVOID buffer, ULONG length, ULONG value, PULONG written, PULONG needed) {
  return MpOidAnswer(buffer, length, &value, sizeof(value), written, needed);
}

// Each distinct constant gives a function of its own with the MP_OID_QUERY_FN signature, so
// QueryConst<2342> fits into a table row without any data beside it.
template <ULONG Value>
NDIS_STATUS QueryConst(PMP_ADAPTER, PVOID buffer, ULONG length, PULONG written, PULONG needed) {
  return AnswerUlong(buffer, length, Value, written, needed);
}

NDIS_STATUS QuerySupportedList(PMP_ADAPTER, PVOID buffer, ULONG length, PULONG written, PULONG needed) {
  return MpOidAnswer(buffer, length, kSupportedOids, sizeof(kSupportedOids), written, needed);
}

// Contexts times 2342, the size that the block size and maximum total size rows also answer; 256
// contexts give 599552 bytes. Change the number in all these places together, or the answers no
// longer agree.
NDIS_STATUS QueryTxBufferSpace(PMP_ADAPTER a, PVOID buffer, ULONG length, PULONG written, PULONG needed) {
  return AnswerUlong(buffer, length, a->TxContextCount * 2342u, written, needed);
}

NDIS_STATUS QueryRxBufferSpace(PMP_ADAPTER a, PVOID buffer, ULONG length, PULONG written, PULONG needed) {
  return AnswerUlong(buffer, length, a->RxBufferCount * 2342u, written, needed);
}

NDIS_STATUS QueryVendorDescription(PMP_ADAPTER, PVOID buffer, ULONG length, PULONG written, PULONG needed) {
  // sizeof counts the terminator, so the answer takes 8 bytes for 7 characters and the caller gets
  // a terminated string.
  static const char kDescription[] = "Kyrmont";
  return MpOidAnswer(buffer, length, kDescription, sizeof(kDescription), written, needed);
}

NDIS_STATUS QueryDriverVersion(PMP_ADAPTER, PVOID buffer, ULONG length, PULONG written, PULONG needed) {
  // A USHORT, so this answer takes 2 bytes where the constant rows take 4; widening the variable
  // would change written and needed.
  USHORT version = 0x0600;
  return MpOidAnswer(buffer, length, &version, sizeof(version), written, needed);
}

NDIS_STATUS QueryTxQueueLength(PMP_ADAPTER a, PVOID buffer, ULONG length, PULONG written, PULONG needed) {
  // Waiting frames plus those in flight. The two parts are read one after the other with no lock
  // taken here, so the sum is a momentary figure while sending goes on.
  return AnswerUlong(buffer, length, MpQueueDepth(&a->PendingSendQueue) + (ULONG)a->TxInFlight, written, needed);
}

NDIS_STATUS QueryPermanentAddress(PMP_ADAPTER a, PVOID buffer, ULONG length, PULONG written, PULONG needed) {
  return MpOidAnswer(buffer, length, a->PermanentAddress, 6, written, needed);
}

// Three rows lead here, so the 802.3 address and both 802.11 forms report the same CurrentAddress.
NDIS_STATUS QueryCurrentAddress(PMP_ADAPTER a, PVOID buffer, ULONG length, PULONG written, PULONG needed) {
  return MpOidAnswer(buffer, length, a->CurrentAddress, 6, written, needed);
}

NDIS_STATUS QueryRfUsage(PMP_ADAPTER a, PVOID buffer, ULONG length, PULONG written, PULONG needed) {
  // The argument is evaluated first, so the core is asked even when the buffer turns out too
  // short.
  return AnswerUlong(buffer, length, kyr_hw_get_rf_usage(a->Core), written, needed);
}

NDIS_STATUS SetCurrentLookahead(PMP_ADAPTER a, PVOID buffer, ULONG length, PULONG read, PULONG needed) {
  // Longer buffers are accepted and only their first 4 bytes used; a shorter one leaves the
  // adapter's value unchanged.
  if (length < 4) {
    *needed = 4;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  std::memcpy(&a->CurrentLookahead, buffer, 4);
  *read = 4;
  return NDIS_STATUS_SUCCESS;
}

// Fills the Set column of OID_DOT11_COUNTRY_STRING. With null there, MpSetInformation would answer
// NDIS_STATUS_INVALID_OID, as if the OID were unknown.
NDIS_STATUS SetNotSupported(PMP_ADAPTER, PVOID, ULONG, PULONG, PULONG) { return NDIS_STATUS_NOT_SUPPORTED; }

}  // namespace

// Routes of the general, 802.3 and inline Native 802.11 OIDs. Handlers of the other layers join
// this table as rows; an OID without a row answers NDIS_STATUS_INVALID_OID.
const MP_OID_HANDLER MpOidHandlers[] = {
    {OID_GEN_SUPPORTED_LIST, QuerySupportedList, nullptr, nullptr},
    {OID_GEN_HARDWARE_STATUS, QueryConst<0>, nullptr, nullptr},
    {OID_GEN_MEDIA_SUPPORTED, QueryConst<16>, nullptr, nullptr},
    {OID_GEN_MEDIA_IN_USE, QueryConst<16>, nullptr, nullptr},
    {OID_GEN_PHYSICAL_MEDIUM, QueryConst<9>, nullptr, nullptr},
    {OID_GEN_MAXIMUM_LOOKAHEAD, QueryConst<220>, nullptr, nullptr},
    {OID_GEN_CURRENT_LOOKAHEAD, QueryConst<220>, SetCurrentLookahead, nullptr},
    {OID_GEN_MAXIMUM_FRAME_SIZE, QueryConst<2318>, nullptr, nullptr},
    {OID_GEN_TRANSMIT_BUFFER_SPACE, QueryTxBufferSpace, nullptr, nullptr},
    {OID_GEN_RECEIVE_BUFFER_SPACE, QueryRxBufferSpace, nullptr, nullptr},
    {OID_GEN_TRANSMIT_BLOCK_SIZE, QueryConst<2342>, nullptr, nullptr},
    {OID_GEN_RECEIVE_BLOCK_SIZE, QueryConst<2342>, nullptr, nullptr},
    {OID_GEN_MAXIMUM_TOTAL_SIZE, QueryConst<2342>, nullptr, nullptr},
    {OID_GEN_VENDOR_ID, QueryConst<0xFFFFFF>, nullptr, nullptr},
    {OID_GEN_VENDOR_DRIVER_VERSION, QueryConst<0xFFFFFF>, nullptr, nullptr},
    {OID_GEN_VENDOR_DESCRIPTION, QueryVendorDescription, nullptr, nullptr},
    {OID_GEN_DRIVER_VERSION, QueryDriverVersion, nullptr, nullptr},
    {OID_GEN_MAC_OPTIONS, QueryConst<0x4D>, nullptr, nullptr},
    {OID_GEN_MEDIA_CONNECT_STATUS, QueryConst<0>, nullptr, nullptr},
    {OID_GEN_TRANSMIT_QUEUE_LENGTH, QueryTxQueueLength, nullptr, nullptr},
    {OID_802_3_PERMANENT_ADDRESS, QueryPermanentAddress, nullptr, nullptr},
    {OID_DOT11_PERMANENT_ADDRESS, QueryPermanentAddress, nullptr, nullptr},
    {OID_802_3_CURRENT_ADDRESS, QueryCurrentAddress, nullptr, nullptr},
    {OID_DOT11_CURRENT_ADDRESS, QueryCurrentAddress, nullptr, nullptr},
    {OID_DOT11_MAC_ADDRESS, QueryCurrentAddress, nullptr, nullptr},
    {OID_802_3_MAXIMUM_LIST_SIZE, QueryConst<32>, nullptr, nullptr},
    {OID_DOT11_MAXIMUM_LIST_SIZE, QueryConst<32>, nullptr, nullptr},
    {OID_DOT11_RF_USAGE, QueryRfUsage, nullptr, nullptr},
    {OID_DOT11_MAX_MAC_ADDRESS_STATES, QueryConst<0>, nullptr, nullptr},
    {OID_DOT11_COUNTRY_STRING, MpQueryCountryString, SetNotSupported, nullptr},
    {OID_DOT11_SCAN_REQUEST, nullptr, MpSetScanRequest, nullptr},
    {OID_DOT11_CURRENT_OPERATION_MODE, MpQueryCurrentOperationMode, MpSetCurrentOperationMode, nullptr},
    {OID_DOT11_DESIRED_BSS_TYPE, MpQueryDesiredBssType, MpSetDesiredBssType, nullptr},
    {OID_DOT11_CONNECT_REQUEST, nullptr, MpConnectRequest, nullptr},
    {OID_DOT11_DISCONNECT_REQUEST, nullptr, MpDisconnectRequest, nullptr},
    // Native 802.11 MAC and PHY.
    {OID_GEN_CURRENT_PACKET_FILTER, MpQueryPacketFilter, MpSetPacketFilter, nullptr},
    {OID_GEN_STATISTICS, MpQueryGeneralStatistics, nullptr, nullptr},
    {OID_PNP_QUERY_POWER, MpQueryPnpPower, nullptr, nullptr},
    {OID_802_3_MULTICAST_LIST, nullptr, MpSetMulticastList, nullptr},
    {OID_DOT11_MULTICAST_LIST, MpQueryMulticastList, MpSetMulticastList, nullptr},
    {OID_DOT11_MPDU_MAX_LENGTH, MpQueryMpduMaxLength, nullptr, nullptr},
    {OID_DOT11_OPERATION_MODE_CAPABILITY, MpQueryOperationModeCapability, nullptr, nullptr},
    {OID_DOT11_ATIM_WINDOW, MpQueryAtimWindow, MpSetAtimWindow, nullptr},
    {OID_DOT11_NIC_POWER_STATE, MpQueryNicPowerState, MpSetNicPowerState, nullptr},
    {OID_DOT11_OPTIONAL_CAPABILITY, MpQueryOptionalCapability, nullptr, nullptr},
    {OID_DOT11_CURRENT_OPTIONAL_CAPABILITY, MpQueryCurrentOptionalCapability, nullptr, nullptr},
    {OID_DOT11_STATION_ID, MpQueryStationId, nullptr, nullptr},
    {OID_DOT11_CF_POLLABLE, MpQueryCfPollable, nullptr, nullptr},
    {OID_DOT11_OPERATIONAL_RATE_SET, MpQueryOperationalRateSet, MpSetOperationalRateSet, nullptr},
    {OID_DOT11_BEACON_PERIOD, MpQueryBeaconPeriod, MpSetBeaconPeriod, nullptr},
    {OID_DOT11_RTS_THRESHOLD, MpQueryRtsThreshold, MpSetRtsThreshold, nullptr},
    {OID_DOT11_SHORT_RETRY_LIMIT, MpQueryRetryLimit, nullptr, nullptr},
    {OID_DOT11_LONG_RETRY_LIMIT, MpQueryRetryLimit, nullptr, nullptr},
    {OID_DOT11_FRAGMENTATION_THRESHOLD, MpQueryFragmentationThreshold, MpSetFragmentationThreshold, nullptr},
    {OID_DOT11_MAX_TRANSMIT_MSDU_LIFETIME, MpQueryMsduLifetime, nullptr, nullptr},
    {OID_DOT11_MAX_RECEIVE_LIFETIME, MpQueryMsduLifetime, nullptr, nullptr},
    {OID_DOT11_SUPPORTED_PHY_TYPES, MpQuerySupportedPhyTypes, nullptr, nullptr},
    {OID_DOT11_CURRENT_REG_DOMAIN, MpQueryCurrentRegDomain, MpSetCurrentRegDomain, nullptr},
    {OID_DOT11_TEMP_TYPE, MpQueryTempType, nullptr, nullptr},
    {OID_DOT11_DIVERSITY_SUPPORT, MpQueryDiversitySupport, nullptr, nullptr},
    {OID_DOT11_SUPPORTED_POWER_LEVELS, MpQuerySupportedPowerLevels, nullptr, nullptr},
    {OID_DOT11_CURRENT_TX_POWER_LEVEL, MpQueryCurrentTxPowerLevel, nullptr, nullptr},
    {OID_DOT11_CURRENT_CHANNEL, MpQueryCurrentChannel, MpSetCurrentChannel, nullptr},
    {OID_DOT11_CCA_MODE_SUPPORTED, MpQueryCcaModeSupported, nullptr, nullptr},
    {OID_DOT11_CURRENT_CCA_MODE, MpQueryCurrentCcaMode, nullptr, nullptr},
    {OID_DOT11_ED_THRESHOLD, MpQueryEdThreshold, nullptr, nullptr},
    {OID_DOT11_REG_DOMAINS_SUPPORT_VALUE, MpQueryRegDomainsSupportValue, nullptr, nullptr},
    {OID_DOT11_SUPPORTED_TX_ANTENNA, MpQuerySupportedTxAntenna, nullptr, nullptr},
    {OID_DOT11_SUPPORTED_RX_ANTENNA, MpQuerySupportedRxAntenna, nullptr, nullptr},
    {OID_DOT11_DIVERSITY_SELECTION_RX, MpQueryDiversitySelectionRx, nullptr, nullptr},
    {OID_DOT11_CURRENT_FREQUENCY, MpQueryCurrentFrequency, MpSetCurrentFrequency, nullptr},
    {OID_DOT11_FREQUENCY_BANDS_SUPPORTED, MpQueryFrequencyBandsSupported, nullptr, nullptr},
    {OID_DOT11_SUPPORTED_DATA_RATES_VALUE, MpQuerySupportedDataRatesValue, nullptr, nullptr},
    {OID_DOT11_MULTI_DOMAIN_CAPABILITY_ENABLED, MpQueryMultiDomainCapabilityEnabled,
     MpSetMultiDomainCapabilityEnabled, nullptr},
    {OID_DOT11_RESET_REQUEST, nullptr, nullptr, MpDot11ResetRequest},
    {OID_DOT11_RECV_SENSITIVITY_LIST, nullptr, nullptr, MpQueryRecvSensitivityList},
    // Extensible station.
    {OID_DOT11_FLUSH_BSS_LIST, nullptr, MpSetFlushBssList, nullptr},
    {OID_DOT11_ENUM_BSS_LIST, nullptr, nullptr, MpEnumBssList},
    {OID_DOT11_POWER_MGMT_REQUEST, MpQueryPowerMgmtRequest, MpSetPowerMgmtRequest, nullptr},
    {OID_DOT11_DESIRED_SSID_LIST, MpQueryDesiredSsidList, MpSetDesiredSsidList, nullptr},
    {OID_DOT11_EXCLUDED_MAC_ADDRESS_LIST, MpQueryExcludedMacAddressList, MpSetExcludedMacAddressList, nullptr},
    {OID_DOT11_DESIRED_BSSID_LIST, MpQueryDesiredBssidList, MpSetDesiredBssidList, nullptr},
    {OID_DOT11_EXCLUDE_UNENCRYPTED, MpQueryExcludeUnencrypted, MpSetExcludeUnencrypted, nullptr},
    {OID_DOT11_PRIVACY_EXEMPTION_LIST, MpQueryPrivacyExemptionList, MpSetPrivacyExemptionList, nullptr},
    {OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM, MpQueryEnabledAuthenticationAlgorithm,
     MpSetEnabledAuthenticationAlgorithm, nullptr},
    {OID_DOT11_SUPPORTED_UNICAST_ALGORITHM_PAIR, MpQuerySupportedUnicastAlgorithmPair, nullptr, nullptr},
    {OID_DOT11_SUPPORTED_MULTICAST_ALGORITHM_PAIR, MpQuerySupportedMulticastAlgorithmPair, nullptr, nullptr},
    {OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM, MpQueryEnabledUnicastCipherAlgorithm,
     MpSetEnabledUnicastCipherAlgorithm, nullptr},
    {OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM, MpQueryEnabledMulticastCipherAlgorithm,
     MpSetEnabledMulticastCipherAlgorithm, nullptr},
    {OID_DOT11_CIPHER_DEFAULT_KEY_ID, MpQueryCipherDefaultKeyId, MpSetCipherDefaultKeyId, nullptr},
    {OID_DOT11_CIPHER_DEFAULT_KEY, nullptr, MpSetCipherDefaultKey, nullptr},
    {OID_DOT11_CIPHER_KEY_MAPPING_KEY, nullptr, MpSetCipherKeyMappingKey, nullptr},
    {OID_DOT11_ENUM_ASSOCIATION_INFO, MpQueryEnumAssociationInfo, nullptr, nullptr},
    {OID_DOT11_HARDWARE_PHY_STATE, MpQueryHardwarePhyState, nullptr, nullptr},
    {OID_DOT11_DESIRED_PHY_LIST, MpQueryDesiredPhyList, MpSetDesiredPhyList, nullptr},
    {OID_DOT11_CURRENT_PHY_ID, MpQueryCurrentPhyId, MpSetCurrentPhyId, nullptr},
    {OID_DOT11_PMKID_LIST, MpQueryPmkidList, MpSetPmkidList, nullptr},
    {OID_DOT11_MEDIA_STREAMING_ENABLED, MpQueryMediaStreamingEnabled, MpSetMediaStreamingEnabled, nullptr},
    {OID_DOT11_UNICAST_USE_GROUP_ENABLED, MpQueryUnicastUseGroupEnabled, MpSetUnicastUseGroupEnabled, nullptr},
    {OID_DOT11_AUTO_CONFIG_ENABLED, MpQueryAutoConfigEnabled, MpSetAutoConfigEnabled, nullptr},
    {OID_DOT11_UNREACHABLE_DETECTION_THRESHOLD, MpQueryUnreachableDetectionThreshold,
     MpSetUnreachableDetectionThreshold, nullptr},
    {OID_DOT11_ACTIVE_PHY_LIST, MpQueryActivePhyList, nullptr, nullptr},
    {OID_DOT11_EXTSTA_CAPABILITY, MpQueryExtStaCapability, nullptr, nullptr},
    {OID_DOT11_DATA_RATE_MAPPING_TABLE, MpQueryDataRateMappingTable, nullptr, nullptr},
    {OID_DOT11_SUPPORTED_COUNTRY_OR_REGION_STRING, MpQuerySupportedCountryOrRegionString, nullptr, nullptr},
    {OID_DOT11_DESIRED_COUNTRY_OR_REGION_STRING, MpQueryDesiredCountryOrRegionString,
     MpSetDesiredCountryOrRegionString, nullptr},
    {OID_DOT11_IBSS_PARAMS, MpQueryIbssParams, MpSetIbssParams, nullptr},
    {OID_DOT11_SAFE_MODE_ENABLED, MpQuerySafeModeEnabled, MpSetSafeModeEnabled, nullptr},
    {OID_DOT11_HIDDEN_NETWORK_ENABLED, MpQueryHiddenNetworkEnabled, MpSetHiddenNetworkEnabled, nullptr},
    {OID_DOT11_STATISTICS, MpQueryStatistics, nullptr, nullptr},
    {OID_DOT11_QOS_PARAMS, MpQueryQosParams, MpSetQosParams, nullptr},
    {OID_DOT11_PORT_STATE_NOTIFICATION, nullptr, MpSetPortStateNotification, nullptr},
};
// Counted here, where the array bound is known; the header declares the array without one, so
// ARRAYSIZE cannot be used on it elsewhere.
const ULONG MpOidHandlerCount = ARRAYSIZE(MpOidHandlers);
