// OID request dispatch and the general and 802.3 answers.
#include "winvista/mp_oids.h"

#include <cstring>

#include "kyr/winvista/kyr_hw.h"
#include "winvista/mp_connect.h"
#include "winvista/mp_oid_names.h"
#include "winvista/mp_scan.h"

namespace {

#define MP_OID_NAME_ENTRY(n) {n, #n, 1},
const MP_OID_NAME kOidNames[] = {MP_OID_NAME_LIST(MP_OID_NAME_ENTRY)};
static_assert(ARRAYSIZE(kOidNames) == MP_OID_NAME_COUNT);

#define MP_OID_VALUE(n) n,
const NDIS_OID kSupportedOids[MP_SUPPORTED_OID_COUNT] = {
    0xFF500000u, 0xFF500001u, 0xFF500002u, 0xFF220000u, 0xFF500004u, 0xFF00001Fu, 0xFF000022u, 0xFF00001Cu,
    0xFF000003u, 0xFF00000Au, 0xFF210004u, 0xFF000052u, 0xFF000051u, 0xFF100018u, 0xFF210000u, 0xFF000009u,
    0xFD020202u, MP_OID_NAME_LIST(MP_OID_VALUE)};

}  // namespace

const NDIS_OID* MpGetSupportedOidList(PULONG size) {
  *size = (ULONG)sizeof(kSupportedOids);
  return kSupportedOids;
}

PCSTR MpGetOidName(NDIS_OID oid, PUCHAR traceFlag) {
  for (const MP_OID_NAME& n : kOidNames) {
    if (n.Oid == oid) {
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
  if (MpOidTraceLevel < 10 && trace == 0) return;
  if (MpOidTraceLevel > 1) (void)MpGetUpTimeMs();
}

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
  if (size > length) {
    *needed = size;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  if (size != 0) {
    std::memcpy(buffer, value, size);
    *written = size;
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpOidRequest(NDIS_HANDLE adapterContext, PNDIS_OID_REQUEST request) {
  PMP_ADAPTER a = (PMP_ADAPTER)adapterContext;
  if (MpTestFlag(a, MP_FLAG_SURPRISE_REMOVED)) return NDIS_STATUS_FAILURE;
  a->PendingOidRequest = request;
  NDIS_STATUS status;
  ULONG w = 0, r = 0, n = 0;
  switch (request->RequestType) {
    case NdisRequestQueryInformation:
    case NdisRequestQueryStatistics: {
      auto& q = request->DATA.QUERY_INFORMATION;
      status = MpQueryInformation(a, q.Oid, q.InformationBuffer, q.InformationBufferLength, &w, &n);
      q.BytesWritten = w;
      q.BytesNeeded = n;
      break;
    }
    case NdisRequestSetInformation: {
      auto& s = request->DATA.SET_INFORMATION;
      status = MpSetInformation(a, s.Oid, s.InformationBuffer, s.InformationBufferLength, &r, &n);
      s.BytesRead = r;
      s.BytesNeeded = n;
      break;
    }
    case NdisRequestMethod: {
      auto& m = request->DATA.METHOD_INFORMATION;
      status = MpMethodRequest(a, m.Oid, m.InformationBuffer, m.InputBufferLength, m.OutputBufferLength, m.MethodId,
                               &w, &r, &n);
      m.BytesWritten = w;
      m.BytesRead = r;
      m.BytesNeeded = n;
      break;
    }
    default:
      status = NDIS_STATUS_NOT_SUPPORTED;
      break;
  }
  if (status != NDIS_STATUS_PENDING) a->PendingOidRequest = nullptr;
  return status;
}

NDIS_STATUS MpQueryInformation(PMP_ADAPTER a, NDIS_OID oid, PVOID buffer, ULONG length, PULONG written,
                               PULONG needed) {
  *written = 0;
  *needed = 0;
  MpTraceOid(oid, 0, buffer, length);
  NDIS_STATUS status = MpExtQueryInformation(a, oid, buffer, length, written, needed);
  if (status != NDIS_STATUS_INVALID_OID) return status;
  const MP_OID_HANDLER* h = MpFindOidHandler(oid);
  if (h == nullptr || h->Query == nullptr) return NDIS_STATUS_INVALID_OID;
  return h->Query(a, buffer, length, written, needed);
}

NDIS_STATUS MpSetInformation(PMP_ADAPTER a, NDIS_OID oid, PVOID buffer, ULONG length, PULONG read, PULONG needed) {
  *read = 0;
  *needed = 0;
  MpTraceOid(oid, 1, buffer, length);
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
  NDIS_PM_PACKET_PATTERN p;
  std::memcpy(&p, buffer, sizeof(p));
  ULONGLONG maskEnd = (ULONGLONG)sizeof(NDIS_PM_PACKET_PATTERN) + p.MaskSize;
  ULONGLONG patternEnd = (ULONGLONG)p.PatternOffset + p.PatternSize;
  ULONGLONG end = maskEnd > patternEnd ? maskEnd : patternEnd;
  if (end > length) {
    *needed = end > 0xFFFFFFFFull ? 0xFFFFFFFFu : (ULONG)end;
    return NDIS_STATUS_BUFFER_OVERFLOW;
  }
  *mask = (const UCHAR*)buffer + sizeof(NDIS_PM_PACKET_PATTERN);
  *maskSize = p.MaskSize;
  *pattern = (const UCHAR*)buffer + p.PatternOffset;
  *patternSize = p.PatternSize;
  return NDIS_STATUS_SUCCESS;
}

// ---- Inline answers ----

namespace {

NDIS_STATUS AnswerUlong(PVOID buffer, ULONG length, ULONG value, PULONG written, PULONG needed) {
  return MpOidAnswer(buffer, length, &value, sizeof(value), written, needed);
}

template <ULONG Value>
NDIS_STATUS QueryConst(PMP_ADAPTER, PVOID buffer, ULONG length, PULONG written, PULONG needed) {
  return AnswerUlong(buffer, length, Value, written, needed);
}

NDIS_STATUS QuerySupportedList(PMP_ADAPTER, PVOID buffer, ULONG length, PULONG written, PULONG needed) {
  return MpOidAnswer(buffer, length, kSupportedOids, sizeof(kSupportedOids), written, needed);
}

NDIS_STATUS QueryTxBufferSpace(PMP_ADAPTER a, PVOID buffer, ULONG length, PULONG written, PULONG needed) {
  return AnswerUlong(buffer, length, a->TxContextCount * 2342u, written, needed);
}

NDIS_STATUS QueryRxBufferSpace(PMP_ADAPTER a, PVOID buffer, ULONG length, PULONG written, PULONG needed) {
  return AnswerUlong(buffer, length, a->RxBufferCount * 2342u, written, needed);
}

NDIS_STATUS QueryVendorDescription(PMP_ADAPTER, PVOID buffer, ULONG length, PULONG written, PULONG needed) {
  static const char kDescription[] = "Kyrmont";
  return MpOidAnswer(buffer, length, kDescription, sizeof(kDescription), written, needed);
}

NDIS_STATUS QueryDriverVersion(PMP_ADAPTER, PVOID buffer, ULONG length, PULONG written, PULONG needed) {
  USHORT version = 0x0600;
  return MpOidAnswer(buffer, length, &version, sizeof(version), written, needed);
}

NDIS_STATUS QueryTxQueueLength(PMP_ADAPTER a, PVOID buffer, ULONG length, PULONG written, PULONG needed) {
  return AnswerUlong(buffer, length, MpQueueDepth(&a->PendingSendQueue) + (ULONG)a->TxInFlight, written, needed);
}

NDIS_STATUS QueryPermanentAddress(PMP_ADAPTER a, PVOID buffer, ULONG length, PULONG written, PULONG needed) {
  return MpOidAnswer(buffer, length, a->PermanentAddress, 6, written, needed);
}

NDIS_STATUS QueryCurrentAddress(PMP_ADAPTER a, PVOID buffer, ULONG length, PULONG written, PULONG needed) {
  return MpOidAnswer(buffer, length, a->CurrentAddress, 6, written, needed);
}

NDIS_STATUS QueryRfUsage(PMP_ADAPTER a, PVOID buffer, ULONG length, PULONG written, PULONG needed) {
  return AnswerUlong(buffer, length, kyr_hw_get_rf_usage(a->Core), written, needed);
}

NDIS_STATUS SetCurrentLookahead(PMP_ADAPTER a, PVOID buffer, ULONG length, PULONG read, PULONG needed) {
  if (length < 4) {
    *needed = 4;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  std::memcpy(&a->CurrentLookahead, buffer, 4);
  *read = 4;
  return NDIS_STATUS_SUCCESS;
}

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
    {OID_DOT11_COUNTRY_STRING, nullptr, SetNotSupported, nullptr},
    {OID_DOT11_SCAN_REQUEST, nullptr, MpSetScanRequest, nullptr},
    {OID_DOT11_CURRENT_OPERATION_MODE, nullptr, MpSetCurrentOperationMode, nullptr},
    {OID_DOT11_DESIRED_BSS_TYPE, nullptr, MpSetDesiredBssType, nullptr},
    {OID_DOT11_CONNECT_REQUEST, nullptr, MpConnectRequest, nullptr},
    {OID_DOT11_DISCONNECT_REQUEST, nullptr, MpDisconnectRequest, nullptr},
};
const ULONG MpOidHandlerCount = ARRAYSIZE(MpOidHandlers);
