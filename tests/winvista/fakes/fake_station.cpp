// The station as the miniport tests fake it: a record holding the radio record and the interface.
#include <cstring>

#include "fakes.h"
#include "winvista/mp_alloc.h"

struct _STA_CONTEXT {
  // The 802.11 layer's view of the station record starts with these fields.
  ieee80211_sta_prefix prefix;
  PMP_ADAPTER adapter;
};

using fake::Call;
using fake::S;

// ---- station ----
NTSTATUS StaAllocate(NDIS_HANDLE adapterHandle, PSTA_CONTEXT* out) {
  NTSTATUS st = Call("StaAllocate");
  if (st != 0) return st;
  auto* sta = (PSTA_CONTEXT)MpAllocTracked(adapterHandle, sizeof(STA_CONTEXT), MP_TAG_STATION, MP_PRIORITY_NORMAL,
                                           "extensible\\sta", 1, 0);
  if (sta == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset((void*)sta, 0, sizeof(*sta));
  sta->prefix.Ic.ic_owner = sta;
  sta->prefix.Vap.iv_ic = &sta->prefix.Ic;
  *out = sta;
  return 0;
}
void StaFree(PSTA_CONTEXT station) {
  Call("StaFree");
  MpFreeTracked(station);
}
NTSTATUS StaInitialize(PSTA_CONTEXT station, PMP_ADAPTER adapter, kyr_softc*) {
  station->adapter = adapter;
  S().adapter = adapter;
  return Call("StaInitialize");
}
NDIS_STATUS StaStart(PSTA_CONTEXT) { return Call("StaStart"); }
void StaHalt(PSTA_CONTEXT, ULONG) { Call("StaHalt"); }
NDIS_STATUS StaLoadRegistryParameters(const STA_REG_PARAMS* params) {
  S().group1 = *params;
  return Call("StaLoadRegistryParameters");
}
void StaResetStart(PSTA_CONTEXT, ULONG) { Call("StaResetStart"); }
void StaResetEnd(PSTA_CONTEXT, ULONG) { Call("StaResetEnd"); }
void StaHandleSurpriseRemoval(PSTA_CONTEXT) { Call("StaHandleSurpriseRemoval"); }
NDIS_STATUS StaBuildExtStaAttributes(PSTA_CONTEXT, PNDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES) {
  return Call("StaBuildExtStaAttributes");
}
void StaFreeExtStaAttributes(PSTA_CONTEXT, PNDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES) {
  Call("StaFreeExtStaAttributes");
}
ieee80211_ic* StaGetIc(PSTA_CONTEXT station) { return &station->prefix.Ic; }
ieee80211_vap* StaGetVap(PSTA_CONTEXT station) { return &station->prefix.Vap; }


// ---- station: send gate ----
BOOLEAN StaCanSend(PSTA_CONTEXT) { return S().staCanSend ? TRUE : FALSE; }
NDIS_STATUS StaSendFilter(PSTA_CONTEXT, PNET_BUFFER_LIST, ULONG, PVOID) { return S().staSendFilter; }

// ---- station: scans, connection and the desired BSS type ----
NDIS_STATUS StaScanRequest(PSTA_CONTEXT, PVOID requestId, PDOT11_SCAN_REQUEST_V2, ULONG length) {
  S().staScanIds.push_back(requestId);
  S().staScanLength = length;
  return Call("StaScanRequest");
}
void StaScanComplete(PSTA_CONTEXT, NDIS_STATUS status) { Call("StaScanComplete:" + std::to_string(status)); }
NDIS_STATUS StaConnect(PSTA_CONTEXT) { return Call("StaConnect"); }
NDIS_STATUS StaDisconnect(PSTA_CONTEXT) { return Call("StaDisconnect"); }
NDIS_STATUS StaAdhocConnect(PSTA_CONTEXT) { return Call("StaAdhocConnect"); }
NDIS_STATUS StaAdhocDisconnect(PSTA_CONTEXT) { return Call("StaAdhocDisconnect"); }
NDIS_STATUS StaSetDesiredBssType(PSTA_CONTEXT, ULONG type) { return Call("StaSetDesiredBssType:" + std::to_string(type)); }

// ---- station: power and connection answers ----
#include "fake_pm.h"
void StaPowerDown(PSTA_CONTEXT, ULONG target) { Call("StaPowerDown:" + std::to_string(target)); }
void StaPowerUp(PSTA_CONTEXT) { Call("StaPowerUp"); }
BOOLEAN StaIsConnected(PSTA_CONTEXT) { return fake::P().connected ? TRUE : FALSE; }
BOOLEAN StaIsAssociated(PSTA_CONTEXT) { return fake::P().associated ? TRUE : FALSE; }
BOOLEAN StaGetCurrentBssid(PSTA_CONTEXT, UCHAR* bssid) {
  std::memcpy(bssid, fake::P().bssid.data(), 6);
  return TRUE;
}
ieee80211_node* StaGetBssNode(PSTA_CONTEXT station) {
  return fake::P().bssNode ? reinterpret_cast<ieee80211_node*>(&station->prefix) : nullptr;
}
