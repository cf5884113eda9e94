// Finders over raw 802.11 element runs (the element part of a beacon or probe-response body).
// Pure functions: no lock, no allocation; returned pointers point into the caller's buffer.
#pragma once

#include <platform/nt.h>

struct ieee80211_vap;

#define MP_IE_DS_PARAMS 3
#define MP_IE_HT_CAP 45
#define MP_IE_HT_INFO 61
#define MP_IE_VENDOR 221

// Measures the well-formed prefix of the run that starts at startOffset.
// Returns 0 or NDIS_STATUS_NOT_ACCEPTED (an element overruns the run).
NTSTATUS MpIeValidateList(const UCHAR* ies, ULONG totalLength, ULONG startOffset, PULONG goodLength);

// First element with the id that fits in the run. Returns 0 or STATUS_UNSUCCESSFUL.
NTSTATUS MpIeFindElement(const UCHAR* ies, ULONG length, UCHAR id, PUCHAR payloadLength,
                         const UCHAR** payload);

// Channel of the DS parameter set. Returns 0, STATUS_UNSUCCESSFUL or NDIS_STATUS_INVALID_LENGTH.
NTSTATUS MpIeGetDsChannel(const UCHAR* ies, ULONG length, PUCHAR channel);

// Vendor finders: payload after the four bytes of organisation identifier and type.
NTSTATUS MpIeFindWpaElement(const UCHAR* ies, ULONG length, PUCHAR payloadLength, const UCHAR** payload);
NTSTATUS MpIeFindVendorHtCapability(const UCHAR* ies, ULONG length, PUCHAR payloadLength,
                                    const UCHAR** payload);
NTSTATUS MpIeFindVendorHtInformation(const UCHAR* ies, ULONG length, PUCHAR payloadLength,
                                     const UCHAR** payload);

// HT finders: the standard element when the interface allows duplicates, else the vendor form.
// htDupIeEnable is the interface's copy of the registry flag.
NTSTATUS MpIeFindHtCapabilityEx(BOOLEAN htDupIeEnable, const UCHAR* ies, ULONG length,
                                PUCHAR payloadLength, const UCHAR** payload);
NTSTATUS MpIeFindHtInformationEx(BOOLEAN htDupIeEnable, const UCHAR* ies, ULONG length,
                                 PUCHAR payloadLength, const UCHAR** payload);

NTSTATUS MpIeFindHtCapability(ieee80211_vap* vap, const UCHAR* ies, ULONG length, PUCHAR payloadLength,
                              const UCHAR** payload);
NTSTATUS MpIeFindHtInformation(ieee80211_vap* vap, const UCHAR* ies, ULONG length, PUCHAR payloadLength,
                               const UCHAR** payload);

// Shortest HT payload the finders hand out: every reader takes its first 16-bit field.
#define MP_IE_HT_MIN_PAYLOAD 2

inline ULONG MpByteSwap32(ULONG v) {
  return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}
