// The station's ad hoc connection, until it is built: weak definitions, so the real ones win as
// soon as the station library has them. Initialise sets up what the rest of the station touches
// (lock, watchdog timer, work item); connect and disconnect refuse.
#include "extensible/sta_api.h"
#include "extensible/sta_context.h"

namespace {
VOID NoTimer(PVOID, PVOID, PVOID, PVOID) {}
}  // namespace

#define KV_WEAK __attribute__((weak))

KV_WEAK NTSTATUS StaAdhocInitialize(PSTA_CONTEXT station) {
  STA_ADHOC* a = &station->Adhoc;
  a->State = STA_ADHOC_IDLE;
  KeInitializeSpinLock(&a->Lock);
  a->WorkItem = NdisAllocateIoWorkItem(station->AdapterHandle);
  if (a->WorkItem == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  NdisInitializeEvent(&a->JoinEvent);
  NdisMInitializeTimer(&a->WatchdogTimer, station->AdapterHandle, NoTimer, &station->Ic);
  a->WatchdogArmed = 0;
  return STATUS_SUCCESS;
}
KV_WEAK void StaAdhocFreeWorkItem(PSTA_CONTEXT station) {
  if (station->Adhoc.WorkItem != nullptr) NdisFreeIoWorkItem(station->Adhoc.WorkItem);
  station->Adhoc.WorkItem = nullptr;
}
KV_WEAK void StaAdhocStop(ieee80211_vap*, BOOLEAN) {}
KV_WEAK void StaAdhocPowerDown(PSTA_CONTEXT) {}
KV_WEAK void StaAdhocPowerUp(PSTA_CONTEXT) {}
KV_WEAK void StaAdhocPeerBeacon(ieee80211_node*) {}
KV_WEAK void StaAdhocJoinComplete(ieee80211_node*, NDIS_STATUS) {}
KV_WEAK void StaAdhocAuthReceived(ieee80211_node*, USHORT, USHORT) {}
KV_WEAK void StaAdhocPeerLeft(ieee80211_node*, USHORT) {}
KV_WEAK NDIS_STATUS StaAdhocConnect(PSTA_CONTEXT) { return NDIS_STATUS_NOT_SUPPORTED; }
KV_WEAK NDIS_STATUS StaAdhocDisconnect(PSTA_CONTEXT) { return NDIS_STATUS_NOT_SUPPORTED; }
KV_WEAK NDIS_STATUS StaAdhocEnumAssociationInfo(ieee80211_vap*, PDOT11_ASSOCIATION_INFO_LIST list, ULONG) {
  list->uNumOfEntries = 0;
  list->uTotalNumOfEntries = 0;
  return NDIS_STATUS_SUCCESS;
}
KV_WEAK NTSTATUS StaAdhocGetLinkRssi(PSTA_CONTEXT, LONG* link) {
  *link = 0;
  return STATUS_SUCCESS;
}
