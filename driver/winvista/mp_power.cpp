// Device power states, the power-management capabilities and the wake-up OIDs.
#include "winvista/mp_power.h"

#include <cstring>

#include "extensible/sta_api.h"
#include "kyr/winvista/kyr_hw.h"
#include "net80211/ieee80211_hw.h"
#include "winvista/mp_oids.h"
#include "winvista/mp_pnp.h"
#include "winvista/mp_radio.h"

namespace {

constexpr ULONG kResetForPowerUp = 0x2000;

bool StationAssociated(PMP_ADAPTER a) {
  return StaIsConnected(a->Station) && StaIsAssociated(a->Station);
}

ieee80211_ic* Ic(PMP_ADAPTER a) { return StaGetIc(a->Station); }

// Starts the hardware for D0, once more after a failed start (one lost transfer or buffer must
// not leave the adapter dead): the failed start is stopped again first.
constexpr int kWakeAttempts = 3;

NTSTATUS WakeHardware(PMP_ADAPTER a, BOOLEAN resume) {
  NTSTATUS st = kyr_hw_start(a->Core, resume);
  for (int attempt = 1; !NT_SUCCESS(st) && attempt < kWakeAttempts; ++attempt) {
    if (MpTestFlag(a, MP_FLAG_SURPRISE_REMOVED)) break;
    kyr_hw_stop(a->Core, FALSE);
    st = kyr_hw_start(a->Core, FALSE);
  }
  return st;
}

// A wake that did not start the hardware: the request fails, the power state stays, the BSS list
// goes (no scan may report what was heard before the sleep as the dead chip's), and the hang
// check asks NDIS for a reset, which starts the hardware again; its failures end in a request
// for removal.
NDIS_STATUS WakeFailed(PMP_ADAPTER a) {
  StaFlushBssList(a->Station);
  MpSetFlag(a, MP_FLAG_DEVICE_FAILED | MP_FLAG_WAKE_FAILED);
  return NDIS_STATUS_DEVICE_FAILED;
}

// Starts the hardware and the station for D0.
NDIS_STATUS WakeToD0(PMP_ADAPTER a, BOOLEAN resume) {
  kyr_softc* core = a->Core;
  if (MpTestFlag(a, MP_FLAG_RADIO_OFF)) {
    if (!NT_SUCCESS(WakeHardware(a, FALSE))) return WakeFailed(a);
    const ULONG hw = kyr_hw_get_hw_radio(core);
    if (a->RadioOn != hw) {
      MpRadioStateChange(a, hw);
      if (a->RadioOn == 0) kyr_radio_disable(core);
    } else {
      kyr_radio_disable(core);
    }
  } else {
    if (!NT_SUCCESS(WakeHardware(a, resume))) return WakeFailed(a);
    (void)MpReset80211(a, kResetForPowerUp);
    const ULONG hw = kyr_hw_get_hw_radio(core);
    if (a->RadioOn == hw)
      StaPowerUp(a->Station);
    else
      MpRadioStateChange(a, hw);
  }
  MpClearFlag(a, MP_FLAG_WAKE_FAILED);
  a->DevicePowerState = 1;
  return NDIS_STATUS_SUCCESS;
}

}  // namespace

NDIS_STATUS MpSetPower(PMP_ADAPTER a, PVOID buffer, ULONG length, PULONG needed, PULONG read) {
  *needed = 4;
  if (length < 4) return NDIS_STATUS_INVALID_LENGTH;
  LONG target = 0;
  std::memcpy(&target, buffer, 4);
  *read = 4;
  if (target <= 0 || target > 4) return NDIS_STATUS_INVALID_DATA;
  if (target != 1) {
    // A sleep after a failed wake: nothing is left for a reset to start.
    MpClearFlag(a, MP_FLAG_WAKE_FAILED);
    if ((ULONG)target == a->DevicePowerState) return NDIS_STATUS_SUCCESS;
    StaPowerDown(a->Station, (ULONG)target);
    // The station keeps its association over the sleep only when wake-up is armed; the driver
    // core then arms wake on wireless instead of stopping the chip, and the resume below takes
    // it out again under the same condition.
    kyr_hw_stop(a->Core, StationAssociated(a) ? TRUE : FALSE);
    a->DevicePowerState = (ULONG)target;
    return NDIS_STATUS_SUCCESS;
  }
  if (a->DevicePowerState == 1) return NDIS_STATUS_SUCCESS;
  return WakeToD0(a, StationAssociated(a) ? TRUE : FALSE);
}

NDIS_STATUS MpRetryFailedWake(PMP_ADAPTER a) {
  if (!MpTestFlag(a, MP_FLAG_WAKE_FAILED)) return NDIS_STATUS_SUCCESS;
  return WakeToD0(a, FALSE);
}

NDIS_STATUS MpQueryPnpCapabilities(PMP_ADAPTER a, PVOID buffer, ULONG length, PULONG written, PULONG needed) {
  *written = 0;
  *needed = 0;
  if (length < sizeof(NDIS_PNP_CAPABILITIES)) {
    *needed = sizeof(NDIS_PNP_CAPABILITIES);
    return NDIS_STATUS_INVALID_LENGTH;
  }
  // The 802.11 layer fills the wake-up states; the flags word is defined here.
  NDIS_PNP_CAPABILITIES caps;
  std::memset(&caps, 0, sizeof(caps));
  Hw11QueryPnpCapabilities(Ic(a), &caps);
  std::memcpy(buffer, &caps, sizeof(caps));
  *written = sizeof(NDIS_PNP_CAPABILITIES);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpQueryEnableWakeUp(PMP_ADAPTER a, PVOID buffer, ULONG length, PULONG written, PULONG needed) {
  if (!Hw11IsWakeUpSupported(Ic(a))) return NDIS_STATUS_NOT_SUPPORTED;
  const ULONG flags = Hw11QueryWakeUpEnable(Ic(a));
  return MpOidAnswer(buffer, length, &flags, sizeof(flags), written, needed);
}

NDIS_STATUS MpSetEnableWakeUp(PMP_ADAPTER a, PVOID buffer, ULONG length, PULONG read, PULONG needed) {
  UNREFERENCED_PARAMETER(read);
  if (!Hw11IsWakeUpSupported(Ic(a))) return NDIS_STATUS_NOT_SUPPORTED;
  if (length < 4) {
    *needed = 4;
    return NDIS_STATUS_BUFFER_OVERFLOW;
  }
  ULONG flags = 0;
  std::memcpy(&flags, buffer, 4);
  Hw11SetWakeUpEnable(Ic(a), flags);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpAddWakeUpPattern(PMP_ADAPTER a, PVOID buffer, ULONG length, PULONG read, PULONG needed) {
  UNREFERENCED_PARAMETER(read);
  if (!Hw11IsWakeUpSupported(Ic(a))) return NDIS_STATUS_NOT_SUPPORTED;
  const UCHAR *mask = nullptr, *pattern = nullptr;
  ULONG maskSize = 0, patternSize = 0;
  const NDIS_STATUS st = MpValidatePmPattern(buffer, length, needed, &mask, &maskSize, &pattern, &patternSize);
  if (st != NDIS_STATUS_SUCCESS) return st;
  return kyr_wow_add_pattern(a->Core, pattern, patternSize, mask, maskSize, 1) != 0 ? STATUS_INSUFFICIENT_RESOURCES
                                                                                    : NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpRemoveWakeUpPattern(PMP_ADAPTER a, PVOID buffer, ULONG length, PULONG read, PULONG needed) {
  UNREFERENCED_PARAMETER(read);
  if (!Hw11IsWakeUpSupported(Ic(a))) return NDIS_STATUS_NOT_SUPPORTED;
  const UCHAR *mask = nullptr, *pattern = nullptr;
  ULONG maskSize = 0, patternSize = 0;
  const NDIS_STATUS st = MpValidatePmPattern(buffer, length, needed, &mask, &maskSize, &pattern, &patternSize);
  if (st != NDIS_STATUS_SUCCESS) return st;
  return kyr_wow_remove_pattern(a->Core, pattern, patternSize, mask, maskSize) != 0 ? NDIS_STATUS_NOT_ACCEPTED
                                                                                    : NDIS_STATUS_SUCCESS;
}

namespace {
// A power set's I/O, the wake's retries included, is bounded: past 4 s its requests fail at once,
// so that a device that answers slowly or partly fails the set in time. A configuration selection
// begun just before may take its own 5 s: the set still ends within 10 s.
constexpr ULONG kPowerIoMs = 4000;

NDIS_STATUS SetPowerRow(PMP_ADAPTER a, PVOID buffer, ULONG length, PULONG read, PULONG needed) {
  kyr_hw_set_io_deadline(a->Core, kPowerIoMs);
  const NDIS_STATUS status = MpSetPower(a, buffer, length, needed, read);
  kyr_hw_set_io_deadline(a->Core, 0);
  return status;
}
}  // namespace

extern const MP_OID_HANDLER MpPowerOidHandlers[] = {
    {OID_PNP_CAPABILITIES, MpQueryPnpCapabilities, nullptr, nullptr},
    {OID_PNP_SET_POWER, nullptr, SetPowerRow, nullptr},
    {OID_PNP_ENABLE_WAKE_UP, MpQueryEnableWakeUp, MpSetEnableWakeUp, nullptr},
    {OID_PNP_ADD_WAKE_UP_PATTERN, nullptr, MpAddWakeUpPattern, nullptr},
    {OID_PNP_REMOVE_WAKE_UP_PATTERN, nullptr, MpRemoveWakeUpPattern, nullptr},
};
extern const ULONG MpPowerOidHandlerCount = ARRAYSIZE(MpPowerOidHandlers);
