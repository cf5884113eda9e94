// OID request dispatch: request sorting, the handler table, the supported-OID list and the trace.
#pragma once

#include "winvista/mp_main.h"

typedef NDIS_STATUS (*MP_OID_QUERY_FN)(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG written,
                                       PULONG needed);
typedef NDIS_STATUS (*MP_OID_SET_FN)(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG read, PULONG needed);
typedef NDIS_STATUS (*MP_OID_METHOD_FN)(PMP_ADAPTER adapter, PVOID buffer, ULONG inputLength, ULONG outputLength,
                                        PULONG written, PULONG read, PULONG needed);

// One row per OID with a route: the handler of each request kind, or NULL.
typedef struct _MP_OID_HANDLER {
  NDIS_OID Oid;
  MP_OID_QUERY_FN Query;
  MP_OID_SET_FN Set;
  MP_OID_METHOD_FN Method;
} MP_OID_HANDLER, *PMP_OID_HANDLER;

extern const MP_OID_HANDLER MpOidHandlers[];
extern const ULONG MpOidHandlerCount;
// Rows of the power and wake-up OIDs (mp_power.cpp) and of the private OIDs and the tunnel
// (mp_private.cpp), searched after the main table.
extern const MP_OID_HANDLER MpPowerOidHandlers[];
extern const ULONG MpPowerOidHandlerCount;
extern const MP_OID_HANDLER MpPrivateOidHandlers[];
extern const ULONG MpPrivateOidHandlerCount;
const MP_OID_HANDLER* MpFindOidHandler(NDIS_OID oid);

typedef struct _MP_OID_NAME {
  NDIS_OID Oid;
  PCSTR Name;
  UCHAR Trace;
} MP_OID_NAME, *PMP_OID_NAME;

#define MP_SUPPORTED_OID_COUNT 152u
#define MP_OID_NAME_COUNT 135u

NDIS_STATUS MpOidRequest(NDIS_HANDLE adapterContext, PNDIS_OID_REQUEST request);
NDIS_STATUS MpQueryInformation(PMP_ADAPTER adapter, NDIS_OID oid, PVOID buffer, ULONG length, PULONG written,
                               PULONG needed);
NDIS_STATUS MpSetInformation(PMP_ADAPTER adapter, NDIS_OID oid, PVOID buffer, ULONG length, PULONG read,
                             PULONG needed);
NDIS_STATUS MpMethodRequest(PMP_ADAPTER adapter, NDIS_OID oid, PVOID buffer, ULONG inputLength, ULONG outputLength,
                            ULONG methodId, PULONG written, PULONG read, PULONG needed);
void MpTraceOid(NDIS_OID oid, ULONG kind, PVOID buffer, ULONG length);
PCSTR MpGetOidName(NDIS_OID oid, PUCHAR traceFlag);
const NDIS_OID* MpGetSupportedOidList(PULONG size);

// Common tail of inline query answers: copies size bytes of value when they fit.
NDIS_STATUS MpOidAnswer(PVOID buffer, ULONG length, const void* value, ULONG size, PULONG written, PULONG needed);

// Checks an NDIS_PM_PACKET_PATTERN buffer: the record, the mask behind it and the pattern at
// PatternOffset must lie inside the buffer (64-bit sums). On success the mask and pattern are
// returned; otherwise NDIS_STATUS_BUFFER_OVERFLOW with needed set.
NDIS_STATUS MpValidatePmPattern(PVOID buffer, ULONG length, PULONG needed, const UCHAR** mask, ULONG* maskSize,
                                const UCHAR** pattern, ULONG* patternSize);
