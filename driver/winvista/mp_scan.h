// Scan gate: every scan of the operating system and of the station passes here.
#pragma once

#include "winvista/mp_main.h"

typedef struct _DOT11_SCAN_REQUEST_V2 DOT11_SCAN_REQUEST_V2, *PDOT11_SCAN_REQUEST_V2;

// Refuses while paused or resetting, lets one scan run at a time and hands the request to the
// 802.11 layer's scan start.
NDIS_STATUS MpStartScan(PMP_ADAPTER adapter, PDOT11_SCAN_REQUEST_V2 request, ULONG length);
// The radio is back on the home channel between scan channels: restart the held sends.
void MpResumeSends(PMP_ADAPTER adapter);
// The scan ended with success or NDIS_STATUS_REQUEST_ABORTED.
void MpScanComplete(PMP_ADAPTER adapter, NDIS_STATUS status);

// OID_DOT11_SCAN_REQUEST (set) and its checks; length: the bytes of the request buffer.
NDIS_STATUS MpSetScanRequest(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG read, PULONG needed);
NDIS_STATUS MpValidateScanRequest(PMP_ADAPTER adapter, const DOT11_SCAN_REQUEST_V2* request, ULONG length,
                                  PULONG needed);
