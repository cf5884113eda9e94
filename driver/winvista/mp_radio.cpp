// Radio on and off (the operating system's software radio, the hardware switch, the enable
// timer) and the dot11 reset, each carried out by a work item under the adapter mutex while the
// adapter is quiesced; and the completion of a request the 802.11 layer left pending.
#include "winvista/mp_radio.h"

#include <platform/dot11.h>

#include <cstring>

#include "extensible/sta_api.h"
#include "kyr/winvista/kyr_hw.h"
#include "net80211/ieee80211_hw.h"
#include "net80211/ieee80211_oids.h"
#include "winvista/mp_connect.h"
#include "winvista/mp_indicate.h"
#include "winvista/mp_init.h"
#include "winvista/mp_pnp.h"
#include "winvista/mp_registry.h"
#include "winvista/mp_send.h"

namespace {

constexpr ULONG kRadioResetReason = 0x2000;  // the station's reason for a radio change
// Bound over the message I/O of a dot11 reset, as over a pause's or an adapter reset's.
constexpr ULONG kDot11ResetIoMs = 3000;


void CompletePending(PMP_ADAPTER a, NDIS_STATUS status) {
  PNDIS_OID_REQUEST request = a->PendingOidRequest;
  a->PendingOidRequest = nullptr;
  if (request != nullptr) NdisMOidRequestComplete(a->AdapterHandle, request, status);
}

BOOLEAN IsUnicastAddress(const UCHAR* mac) {
  static const UCHAR kZero[6] = {0};
  return std::memcmp(mac, kZero, 6) != 0 && (mac[0] & 0x01) == 0 ? TRUE : FALSE;
}

void Dot11ResetWorkItem(PVOID context, NDIS_HANDLE workItem) {
  UNREFERENCED_PARAMETER(workItem);
  PMP_ADAPTER a = (PMP_ADAPTER)context;
  MpDot11ResetWorkItem(a);
  MpReleaseHaltRef(a);
}

}  // namespace

// ---- software radio and hardware switch --------------------------------------------------------

NDIS_STATUS MpQueryNicPowerState(PMP_ADAPTER a, PVOID buffer, ULONG length, PULONG written, PULONG needed) {
  if (length < 1) {
    *needed = 1;
    return NDIS_STATUS_BUFFER_OVERFLOW;
  }
  *(PUCHAR)buffer = kyr_hw_get_sw_radio(a->Core) != 0 ? 1 : 0;
  *written = 1;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpQueryHardwarePhyState(PMP_ADAPTER a, PVOID buffer, ULONG length, PULONG written, PULONG needed) {
  *needed = 1;
  if (length < 1) return NDIS_STATUS_BUFFER_OVERFLOW;
  *(PUCHAR)buffer = kyr_hw_get_hw_radio(a->Core) == 1 ? 1 : 0;
  *written = 1;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpSetNicPowerState(PMP_ADAPTER a, PVOID buffer, ULONG length, PULONG read, PULONG needed) {
  *read = 0;
  *needed = 0;
  if (length < 4) {
    *needed = 4;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  ULONG requested;
  std::memcpy(&requested, buffer, 4);
  *read = 4;
  requested = requested != 0 ? 1 : 0;
  if (requested == (kyr_hw_get_sw_radio(a->Core) != 0 ? 1u : 0u)) return NDIS_STATUS_SUCCESS;
  if (kyr_hw_get_hw_radio(a->Core) == 0) {
    kyr_hw_set_sw_radio(a->Core, requested);
    MpIndicatePhyState(a);
    return NDIS_STATUS_SUCCESS;
  }
  a->RadioChangeFromOid = 1;
  a->RadioOn = (UCHAR)requested;
  if (!MpQueueAdapterWorkItem<MpRadioWorkItem>(a)) {
    // Nothing will complete the request later: it fails now and nothing changes.
    a->RadioChangeFromOid = 0;
    return NDIS_STATUS_RESOURCES;
  }
  return NDIS_STATUS_PENDING;
}

void MpRadioStateChange(PMP_ADAPTER a, ULONG on) {
  // With the software radio off, or while an OID's radio change waits for its work item (which
  // follows the switch when it ends), only the state is reported.
  if (kyr_hw_get_sw_radio(a->Core) == 0 || a->RadioChangeFromOid != 0) {
    MpIndicatePhyState(a);
    return;
  }
  a->RadioChangeFromOid = 0;
  a->RadioOn = on != 0 ? 1 : 0;
  (void)MpQueueAdapterWorkItem<MpRadioWorkItem>(a);
}

void MpRadioWorkItem(PMP_ADAPTER a) {
  MpAcquireMutex(a);
  const UCHAR on = a->RadioOn;
  const BOOLEAN fromOid = a->RadioChangeFromOid != 0 ? TRUE : FALSE;
  if (on) {
    (void)kyr_radio_enable(a->Core);
    MpClearFlag(a, MP_FLAG_RADIO_OFF | MP_FLAG_HARDWARE_ERROR | MP_FLAG_DEVICE_FAILED);
    StaResetEnd(a->Station, kRadioResetReason);
    MpKeepOperationMode(a);
  } else {
    MpAcquireAdapterLock(a);
    MpSetFlag(a, MP_FLAG_RADIO_OFF);
    MpReleaseAdapterLock(a);
    if (MpTestFlag(a, MP_FLAG_SCANNING)) Hw11StopScan(StaGetIc(a->Station));
    MpQuiesce(a);
    StaResetStart(a->Station, kRadioResetReason);
    MpKeepOperationMode(a);
    MpFailReadySends(a);
    // The driver core gives back the frames it holds before their send contexts are reset.
    kyr_hw_drain_tx(a->Core, nullptr);
    MpFailPendingSends(a);
    MpResetTxContexts(a);
    (void)kyr_radio_disable(a->Core);
    MpResume(a);
  }
  if (fromOid) {
    kyr_hw_set_sw_radio(a->Core, on);
    a->RadioEnable = on;
    MpWriteRegistryParameters(a->AdapterHandle, a, MpRadioEnableWriteTable, ARRAYSIZE(MpRadioEnableWriteTable));
    a->RadioChangeFromOid = 0;
    CompletePending(a, NDIS_STATUS_SUCCESS);
  }
  MpIndicatePhyState(a);
  MpReleaseMutex(a);
  // A switch change that came while the OID's change waited is applied now.
  if (fromOid && on) {
    const ULONG hw = kyr_hw_get_hw_radio(a->Core);
    if (hw == 0) MpRadioStateChange(a, 0);
  }
}

// ---- dot11 reset -------------------------------------------------------------------------------

NDIS_STATUS MpDot11ResetRequest(PMP_ADAPTER a, PVOID buffer, ULONG inputLength, ULONG outputLength, PULONG written,
                                PULONG read, PULONG needed) {
  if (outputLength < sizeof(DOT11_STATUS_INDICATION)) {
    *needed = sizeof(DOT11_STATUS_INDICATION);
    return NDIS_STATUS_INVALID_LENGTH;
  }
  if (inputLength < sizeof(DOT11_RESET_REQUEST)) {
    *needed = sizeof(DOT11_RESET_REQUEST);
    return NDIS_STATUS_INVALID_LENGTH;
  }
  DOT11_RESET_REQUEST request;
  std::memcpy(&request, buffer, sizeof(request));
  if (request.dot11ResetType < dot11_reset_type_phy || request.dot11ResetType > dot11_reset_type_phy_and_mac)
    return NDIS_STATUS_INVALID_DATA;
  *read = sizeof(DOT11_RESET_REQUEST);
  *written = sizeof(DOT11_STATUS_INDICATION);
  if (a->Dot11State == MP_DOT11_STATE_OP && a->BssKind == MP_BSS_ADHOC) StaAdhocDisconnect(a->Station);
  // Held until the work item has completed the request, so that halt cannot free the adapter under it.
  InterlockedIncrement(&a->HaltRefs);
  NdisQueueIoWorkItem(a->Dot11ResetWorkItem, Dot11ResetWorkItem, a);
  return NDIS_STATUS_PENDING;
}

void MpDot11ResetWorkItem(PMP_ADAPTER a) {
  PNDIS_OID_REQUEST pending = a->PendingOidRequest;
  PVOID buffer = pending->DATA.METHOD_INFORMATION.InformationBuffer;
  DOT11_RESET_REQUEST request;
  std::memcpy(&request, buffer, sizeof(request));
  MpAcquireMutex(a);
  kyr_hw_set_io_deadline(a->Core, kDot11ResetIoMs);
  MpAcquireAdapterLock(a);
  MpSetFlag(a, MP_FLAG_DOT11_RESET);
  MpReleaseAdapterLock(a);
  if (MpTestFlag(a, MP_FLAG_SCANNING)) Hw11StopScan(StaGetIc(a->Station));
  MpQuiesce(a);
  const BOOLEAN radioOff = MpTestFlag(a, MP_FLAG_RADIO_OFF);
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  if (!radioOff) {
    StaResetStart(a->Station, (ULONG)request.dot11ResetType);
    status = MpReset80211(a, (ULONG)request.dot11ResetType);
  } else if (request.bSetDefaultMIB) {
    // The station's configuration is at its defaults after a default-MIB reset, radio on or off.
    StaRestoreDefaults(a->Station);
  }
  MpApplyDot11Reset(a, &request);
  MpResume(a);
  if (status == NDIS_STATUS_SUCCESS || status == NDIS_STATUS_SOFT_ERRORS)
    MpClearFlag(a, MP_FLAG_DOT11_RESET | MP_FLAG_HARDWARE_ERROR | MP_FLAG_DEVICE_FAILED);
  else MpClearFlag(a, MP_FLAG_DOT11_RESET);
  StaSetSafeModeEnabled(a->Station, FALSE);
  if (!radioOff) StaResetEnd(a->Station, (ULONG)request.dot11ResetType);
  MpKeepOperationMode(a);
  DOT11_STATUS_INDICATION indication;
  indication.uStatusType = DOT11_STATUS_RESET_CONFIRM;
  indication.ndisStatus = status;
  std::memcpy(buffer, &indication, sizeof(indication));
  kyr_hw_set_io_deadline(a->Core, 0);
  MpReleaseMutex(a);
  CompletePending(a, NDIS_STATUS_SUCCESS);
}

void MpApplyDot11Reset(PMP_ADAPTER a, const DOT11_RESET_REQUEST* request) {
  ieee80211_ic* ic = StaGetIc(a->Station);
  a->Dot11State = MP_DOT11_STATE_INIT;
  a->BssKind = MP_BSS_NONE;
  const ULONG type = (ULONG)request->dot11ResetType;
  const BOOLEAN macReset = type != dot11_reset_type_phy ? TRUE : FALSE;
  if (request->bSetDefaultMIB) {
    if (macReset) {
      // The operation mode is kept over the MAC defaults.
      const ULONG mode = a->OperationMode;
      MpResetMacDefaults(a);
      a->OperationMode = mode;
    }
    if (type != dot11_reset_type_mac) MpResetPhyDefaults(a);
    if (type == dot11_reset_type_mac) std::memcpy(a->CurrentAddress, a->PermanentAddress, 6);
  }
  // A valid unicast address of a MAC reset becomes the current address.
  if (macReset && IsUnicastAddress(request->dot11MacAddress)) std::memcpy(a->CurrentAddress, request->dot11MacAddress, 6);
  if (macReset) Hw11SetMacAddress(ic, a->CurrentAddress);
  Hw11ResetStatistics(StaGetVap(a->Station));
}

void MpCompletePendingOid(PMP_ADAPTER a, NDIS_STATUS status) { CompletePending(a, status); }
