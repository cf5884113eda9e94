// Station services the miniport calls, and the station's registry block (registry group 1).
#pragma once

#include <platform/ndis.h>

struct ieee80211_ic;
struct ieee80211_vap;
struct kyr_softc;
typedef struct _MP_ADAPTER MP_ADAPTER, *PMP_ADAPTER;
typedef struct _STA_CONTEXT STA_CONTEXT, *PSTA_CONTEXT;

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

// Life cycle.
NTSTATUS StaAllocate(NDIS_HANDLE adapterHandle, PSTA_CONTEXT* out);
void StaFree(PSTA_CONTEXT station);
NTSTATUS StaInitialize(PSTA_CONTEXT station, PMP_ADAPTER adapter, kyr_softc* core);
NDIS_STATUS StaStart(PSTA_CONTEXT station);
void StaHalt(PSTA_CONTEXT station, ULONG haltAction);
NDIS_STATUS StaLoadRegistryParameters(const STA_REG_PARAMS* params);
void StaResetStart(PSTA_CONTEXT station, ULONG reason);
void StaResetEnd(PSTA_CONTEXT station, ULONG reason);
void StaHandleSurpriseRemoval(PSTA_CONTEXT station);

// Extensible-station part of the Native 802.11 attributes.
NDIS_STATUS StaBuildExtStaAttributes(PSTA_CONTEXT station, PNDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES attr);
void StaFreeExtStaAttributes(PSTA_CONTEXT station, PNDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES attr);

// The radio record and the interface embedded in the station.
ieee80211_ic* StaGetIc(PSTA_CONTEXT station);
ieee80211_vap* StaGetVap(PSTA_CONTEXT station);
