// The adapter's Native 802.11 state and the four requests that change it: operation mode,
// desired BSS type, connect and disconnect.
#include "winvista/mp_connect.h"

#include <platform/dot11.h>

#include <cstring>

#include "extensible/sta_api.h"
#include "kyr/winvista/kyr_hw.h"
#include "net80211/ieee80211_hw.h"
#include "net80211/ieee80211_oids.h"
#include "net80211/ieee80211_scan.h"
#include "winvista/mp_pnp.h"

namespace {

constexpr ULONG kScanBits = MP_FLAG_SCAN_FULL | MP_FLAG_SCAN_RESTRICTED | MP_FLAG_SCANNING;
constexpr ULONG kConnectRegister = 0xB28;
constexpr ULONG kConnectRegisterValue = 0x05050505u;

BOOLEAN Accepted(NDIS_STATUS status) {
  return status == NDIS_STATUS_SUCCESS || status == NDIS_STATUS_PENDING ? TRUE : FALSE;
}

}  // namespace

NDIS_STATUS MpSetCurrentOperationMode(PMP_ADAPTER a, PVOID buffer, ULONG length, PULONG read, PULONG needed) {
  if (MpTestFlag(a, kScanBits)) {
    ieee80211_scan_set_forced(StaGetIc(a->Station), 1);
    return NDIS_STATUS_DOT11_MEDIA_IN_USE;
  }
  if (StaScanConfirmOwed(a->Station)) return NDIS_STATUS_DOT11_MEDIA_IN_USE;
  if (a->Dot11State != MP_DOT11_STATE_INIT) return STATUS_INVALID_DEVICE_STATE;
  if (length < sizeof(DOT11_CURRENT_OPERATION_MODE)) {
    *needed = sizeof(DOT11_CURRENT_OPERATION_MODE);
    return NDIS_STATUS_INVALID_LENGTH;
  }
  *read = sizeof(DOT11_CURRENT_OPERATION_MODE);
  DOT11_CURRENT_OPERATION_MODE mode;
  std::memcpy(&mode, buffer, sizeof(mode));
  if (mode.uCurrentOpMode != MP_OPMODE_EXTSTA && mode.uCurrentOpMode != MP_OPMODE_NETMON)
    return NDIS_STATUS_INVALID_DATA;
  // The change replaces the 802.11 layer's interface, as the resets' change back to a station
  // does: under the adapter mutex, so that a reset neither frees the interface this change is
  // setting up nor reads the mode before it is recorded.
  MpAcquireMutex(a);
  const NDIS_STATUS status = Hw11SetCurrentOperationMode(StaGetIc(a->Station), &mode);
  if (status == NDIS_STATUS_SUCCESS) {
    a->OperationMode = mode.uCurrentOpMode;
    a->Dot11State = MP_DOT11_STATE_INIT;
    if (mode.uCurrentOpMode == MP_OPMODE_NETMON) {
      MpSetFlag(a, MP_FLAG_NETMON);
    } else {
      MpClearFlag(a, MP_FLAG_NETMON);
    }
  }
  MpReleaseMutex(a);
  return status;
}

void MpKeepOperationMode(PMP_ADAPTER a) {
  if (a->OperationMode != MP_OPMODE_NETMON) return;
  ieee80211_ic* ic = StaGetIc(a->Station);
  DOT11_CURRENT_OPERATION_MODE current;
  Hw11QueryCurrentOperationMode(ic, &current);
  if (current.uCurrentOpMode == MP_OPMODE_NETMON) return;
  const DOT11_CURRENT_OPERATION_MODE mode = {0, MP_OPMODE_NETMON};
  (void)Hw11SetCurrentOperationMode(ic, &mode);
}

NDIS_STATUS MpSetDesiredBssType(PMP_ADAPTER a, PVOID buffer, ULONG length, PULONG read, PULONG needed) {
  if (a->Dot11State != MP_DOT11_STATE_INIT) return STATUS_INVALID_DEVICE_STATE;
  if (length < sizeof(ULONG)) {
    *needed = sizeof(ULONG);
    return NDIS_STATUS_BUFFER_OVERFLOW;
  }
  ULONG type;
  std::memcpy(&type, buffer, sizeof(type));
  if (type != dot11_BSS_type_infrastructure && type != dot11_BSS_type_independent && type != dot11_BSS_type_any)
    return NDIS_STATUS_INVALID_DATA;
  // "Any" is refused before the station takes it, so the station keeps the type it had.
  if (type == dot11_BSS_type_any) return STATUS_NOT_SUPPORTED;
  MpAcquireMutex(a);  // the BSS type's interface change, as the operation mode's
  const NDIS_STATUS status = StaSetDesiredBssType(a->Station, type);
  MpReleaseMutex(a);
  if (status != NDIS_STATUS_SUCCESS) return status;
  a->BssKind = type == dot11_BSS_type_independent ? MP_BSS_ADHOC : MP_BSS_INFRA;
  *read = sizeof(ULONG);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpConnectRequest(PMP_ADAPTER a, PVOID buffer, ULONG length, PULONG read, PULONG needed) {
  UNREFERENCED_PARAMETER(buffer);
  UNREFERENCED_PARAMETER(length);
  UNREFERENCED_PARAMETER(read);
  UNREFERENCED_PARAMETER(needed);
  (void)kyr_hw_reg_write(a->Core, kConnectRegister, kConnectRegisterValue);
  if (a->Dot11State != MP_DOT11_STATE_INIT) return STATUS_INVALID_DEVICE_STATE;
  // A monitor joins nothing: a connection and its indications belong to the station mode.
  if (a->OperationMode == MP_OPMODE_NETMON) return STATUS_INVALID_DEVICE_STATE;
  if (MpTestFlag(a, MP_FLAG_RESET_IN_PROGRESS)) return NDIS_STATUS_RESET_IN_PROGRESS;
  if (MpTestFlag(a, MP_FLAG_HALTING)) return NDIS_STATUS_DOT11_MEDIA_IN_USE;
  if (MpTestFlag(a, MP_FLAG_HARDWARE_ERROR)) return NDIS_STATUS_HARD_ERRORS;
  if (MpTestFlag(a, MP_FLAG_RADIO_OFF)) return NDIS_STATUS_DOT11_POWER_STATE_INVALID;
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  if (a->BssKind != MP_BSS_ADHOC) {
    status = StaConnect(a->Station);
    if (Accepted(status)) {
      a->Dot11State = MP_DOT11_STATE_OP;
      a->BssKind = MP_BSS_INFRA;
    }
  }
  if (a->BssKind == MP_BSS_INFRA) return status;
  status = StaAdhocConnect(a->Station);
  if (Accepted(status)) {
    a->Dot11State = MP_DOT11_STATE_OP;
    a->BssKind = MP_BSS_ADHOC;
  }
  return status;
}

NDIS_STATUS MpDisconnectRequest(PMP_ADAPTER a, PVOID buffer, ULONG length, PULONG read, PULONG needed) {
  UNREFERENCED_PARAMETER(buffer);
  UNREFERENCED_PARAMETER(length);
  UNREFERENCED_PARAMETER(read);
  UNREFERENCED_PARAMETER(needed);
  if (a->Dot11State != MP_DOT11_STATE_OP) return STATUS_INVALID_DEVICE_STATE;
  if (MpTestFlag(a, MP_FLAG_SCANNING)) Hw11StopScan(StaGetIc(a->Station));
  if (a->BssKind == MP_BSS_INFRA) {
    StaDisconnect(a->Station);
  } else {
    StaAdhocDisconnect(a->Station);
  }
  // The adapter is back in INIT whatever the station found to tear down, and says so.
  a->Dot11State = MP_DOT11_STATE_INIT;
  return NDIS_STATUS_SUCCESS;
}
