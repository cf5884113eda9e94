// Adapter initialisation and halt.
#include "winvista/mp_init.h"

#include <cstring>

#include "extensible/sta_api.h"
#include "kyr/winvista/kyr_hw.h"
#include "kyr_hal/kyr_hal_api.h"
#include "net80211/ieee80211_config.h"
#include "net80211/ieee80211_hw.h"
#include "net80211/ieee80211_node.h"
#include "net80211/ieee80211_var.h"
#include "usb/kyrusb.h"
#include "net80211/ieee80211_hw.h"
#include "winvista/mp_indicate.h"
#include "winvista/mp_oids.h"
#include "winvista/mp_radio.h"
#include "winvista/mp_recv.h"
#include "winvista/mp_registry.h"
#include "winvista/mp_send.h"

namespace {

// Gives NDIS the adapter pointer as the miniport context, the value that MpHalt and MpShutdown get
// back as adapterContext.
void SetRegistrationAttributes(PMP_ADAPTER a) {
  NDIS_MINIPORT_ADAPTER_ATTRIBUTES attr;
  std::memset(&attr, 0, sizeof(attr));
  NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES& r = attr.RegistrationAttributes;
  r.Header.Type = 0x9E;
  r.Header.Revision = 1;
  r.Header.Size = 32;
  r.MiniportAdapterContext = a;
  r.AttributeFlags = NDIS_MINIPORT_ATTRIBUTES_NDIS_WDM;
  // The option comes from the registry, so MpApplyAdapterConfig must have run before this.
  if (a->SurpriseRemoveOk != 0) r.AttributeFlags |= NDIS_MINIPORT_ATTRIBUTES_SURPRISE_REMOVE_OK;
  r.CheckForHangTimeInSeconds = 6;
  r.InterfaceType = (NDIS_INTERFACE_TYPE)0;
  NdisMSetMiniportAttributes(a->AdapterHandle, &attr);
}

// NdisMSleep counts microseconds, so 20 ms becomes 20000. It blocks the thread and may only be
// called at PASSIVE_LEVEL.
void SleepMs(ULONG ms) { NdisMSleep(ms * 1000); }

}  // namespace

// Overwrites the driver-wide copy, so with several adapters it holds what the latest
// initialisation read.
NDIS_STATUS MpSaveAdapterConfig(const MP_ADAPTER_CONFIG* group0) {
  MpAdapterConfig = *group0;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpApplyAdapterConfig(PMP_ADAPTER adapter, const MP_ADAPTER_CONFIG* config) {
  adapter->RxBufferCount = config->RxBufferCount;
  adapter->TxContextCount = config->TxContextCount;
  adapter->RadioEnable = config->RadioEnable;
  adapter->RadioEnableInterval = config->RadioEnableInterval;
  adapter->SurpriseRemoveOk = config->SurpriseRemoveOk;
  adapter->DtmTestMode = config->DtmTestMode;
  StaGetIc(adapter->Station)->ic_dtm_test_mode = config->DtmTestMode;
  return NDIS_STATUS_SUCCESS;
}

ULONG MpResetMacDefaults(PMP_ADAPTER adapter) {
  static const UCHAR kZero[6] = {0};
  Hw11ResetConfiguration(StaGetIc(adapter->Station));
  // An address already in place, such as one read from the registry, is kept; only an all-zero one
  // falls back to the permanent address. PermanentAddress must therefore be filled in before this
  // call.
  if (std::memcmp(adapter->CurrentAddress, kZero, 6) == 0)
    std::memcpy(adapter->CurrentAddress, adapter->PermanentAddress, 6);
  adapter->OperationMode = MP_OPMODE_EXTSTA;
  adapter->Dot11State = MP_DOT11_STATE_INIT;
  adapter->BssKind = MP_BSS_NONE;
  adapter->FragmentAgeingTicks = 512;
  adapter->TxCompletedCount = 0;
  adapter->HangSnapshot = 0;
  adapter->HangCount = 0;
  adapter->MaxMpduLength = kyr_hw_get_max_mpdu_len(adapter->Core);
  return adapter->MaxMpduLength;
}

void MpResetPhyDefaults(PMP_ADAPTER adapter) { Hw11SetDefaultPhy(StaGetIc(adapter->Station)); }

NDIS_STATUS MpSetGeneralAttributes(PMP_ADAPTER a) {
  NDIS_MINIPORT_ADAPTER_ATTRIBUTES attr;
  std::memset(&attr, 0, sizeof(attr));
  NDIS_PNP_CAPABILITIES pnp;
  std::memset(&pnp, 0, sizeof(pnp));
  NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES& g = attr.GeneralAttributes;
  g.Header.Type = 0x9F;
  g.Header.Revision = 1;
  g.Header.Size = 0xD8;
  g.Flags = 0;
  g.MediaType = (NDIS_MEDIUM)16;
  g.PhysicalMediumType = (NDIS_PHYSICAL_MEDIUM)9;
  g.MtuSize = 2318;
  g.MaxXmitLinkSpeed = 54000000;
  g.MaxRcvLinkSpeed = 54000000;
  g.XmitLinkSpeed = 0xFFFFFFFFFFFFFFFFull;
  g.RcvLinkSpeed = 0xFFFFFFFFFFFFFFFFull;
  g.MediaConnectState = (NDIS_MEDIA_CONNECT_STATE)1;
  g.MediaDuplexState = (NDIS_MEDIA_DUPLEX_STATE)2;
  g.LookaheadSize = 220;
  // Without test mode the capabilities pointer stays null from the memset. With it, the pointer
  // refers to the local pnp, which must stay in scope until the attributes call at the end of this
  // function.
  if (a->DtmTestMode == 1) {
    Hw11QueryPnpCapabilities(StaGetIc(a->Station), &pnp);
    g.PowerManagementCapabilities = &pnp;
  }
  g.MacOptions = 0x4D;
  g.SupportedPacketFilters = 0xF;
  g.MaxMulticastListSize = 32;
  g.MacAddressLength = 6;
  std::memcpy(g.PermanentMacAddress, a->PermanentAddress, 6);
  std::memcpy(g.CurrentMacAddress, a->CurrentAddress, 6);
  g.RecvScaleCapabilities = nullptr;
  g.AccessType = (NET_IF_ACCESS_TYPE)2;
  g.DirectionType = (NET_IF_DIRECTION_TYPE)0;
  g.ConnectionType = (NET_IF_CONNECTION_TYPE)0;
  g.IfType = (NET_IFTYPE)71;
  g.IfConnectorPresent = TRUE;
  g.SupportedStatistics = 0;
  g.SupportedPauseFunctions = 0;
  g.DataBackFillSize = 12;
  g.ContextBackFillSize = 0;
  ULONG size = 0;
  g.SupportedOidList = (PNDIS_OID)MpGetSupportedOidList(&size);
  g.SupportedOidListLength = size;
  return NdisMSetMiniportAttributes(a->AdapterHandle, &attr);
}

// Two layers fill the same record in turn, the PHY part first and the station part second; NDIS
// sees it only if both succeed.
NDIS_STATUS MpSetNative80211Attributes(PMP_ADAPTER a) {
  NDIS_MINIPORT_ADAPTER_ATTRIBUTES attr;
  std::memset(&attr, 0, sizeof(attr));
  NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES& n = attr.Native_802_11_Attributes;
  n.Header.Type = 0xA1;
  n.Header.Revision = 1;
  n.Header.Size = 40;
  n.OpModeCapability = 0x80000004u;
  ieee80211_ic* ic = StaGetIc(a->Station);
  NDIS_STATUS status = Hw11QueryPhyAttributes(ic, &n);
  if (status == NDIS_STATUS_SUCCESS) status = StaBuildExtStaAttributes(a->Station, &n);
  if (status == NDIS_STATUS_SUCCESS) NdisMSetMiniportAttributes(a->AdapterHandle, &attr);
  // Both frees run on every path, even when the PHY query failed and the station part was never
  // built. The memset above ensures that they then find zeroes, not stack garbage. They come after
  // the NDIS call because that call still reads the record.
  Hw11FreePhyAttributes(ic, &n);
  StaFreeExtStaAttributes(a->Station, &n);
  return status;
}

// Brings an adapter up in three stages: allocate the record, load the registry settings, then
// start the hardware step by step. On success the adapter is left in the paused state. On failure
// the steps that completed are undone, the record is freed and the failing step's status is
// returned.
NDIS_STATUS MpInitialize(NDIS_HANDLE adapterHandle, NDIS_HANDLE driverContext, PNDIS_MINIPORT_INIT_PARAMETERS params) {
  UNREFERENCED_PARAMETER(driverContext);
  UNREFERENCED_PARAMETER(params);
  PMP_ADAPTER a = nullptr;
  NDIS_STATUS status = MpAllocateAdapter(adapterHandle, &a);
  if (status != NDIS_STATUS_SUCCESS) return status;
  a->AdapterHandle = adapterHandle;

  // The settings are handed to each layer before the core is attached below. CurrentAddress is
  // filled here too, which is why MpResetMacDefaults later tests it for zero.
  MpReadRegistryParameters(adapterHandle, a->CurrentAddress);
  MpSaveAdapterConfig((const MP_ADAPTER_CONFIG*)MpGetRegistryGroupData(0));
  ieee80211_set_config(*(const ieee80211_config*)MpGetRegistryGroupData(2));
  kyr_hw_set_config((const kyr_config*)MpGetRegistryGroupData(3));
  kyr_hal_set_params((const kyr_hal_params*)MpGetRegistryGroupData(4));
  StaLoadRegistryParameters((const STA_REG_PARAMS*)MpGetRegistryGroupData(1));
  MpApplyAdapterConfig(a, &MpAdapterConfig);
  SetRegistrationAttributes(a);

  ULONG errorCode = 0;
  ULONG errorValue = 0;
  // Each flag records one completed step, so the undo code below touches only what was really set
  // up. A new step that needs undoing needs its own flag.
  BOOLEAN attached = FALSE, sendCreated = FALSE, recvCreated = FALSE, hookStarted = FALSE, coreStarted = FALSE;
  BOOLEAN timerArmed = FALSE;
  // The loop body runs once: a break jumps to the undo code, and success returns from inside.
  do {
    status = kyr_hw_preattach(a->Core, &errorCode, &errorValue);
    if (status != 0) break;
    status = kyr_hw_attach(a->Core);
    if (status != 0) break;
    attached = TRUE;
    status = MpSetNative80211Attributes(a);
    if (status != 0) break;
    status = MpInitializeSend(a);
    if (status != 0) break;
    sendCreated = TRUE;
    status = MpInitializeReceive(a, a->RxBufferCount);
    if (status != 0) break;
    recvCreated = TRUE;
    status = kyrusb_return_zero(a->Core);
    if (status != 0) break;
    hookStarted = TRUE;
    status = kyr_hw_start(a->Core, FALSE);
    if (status != 0) break;
    coreStarted = TRUE;
    // The address is copied before MpResetMacDefaults, which may fall back to it, and
    // MpSetGeneralAttributes then reports both addresses to NDIS.
    std::memcpy(a->PermanentAddress, Hw11GetMacAddress(StaGetIc(a->Station)), 6);
    MpResetMacDefaults(a);
    MpResetPhyDefaults(a);
    status = MpSetGeneralAttributes(a);
    if (status != 0) break;
    a->State = MP_STATE_PAUSED;
    InterlockedIncrement(&a->QuiesceCount);
    // This is the adapter's own halt reference. The count stays at 1 or more until MpHalt drops
    // it, and each queued work item adds one on top.
    InterlockedIncrement(&a->HaltRefs);
    status = (NDIS_STATUS)kyr_hal_stub_zero(a->Core);
    if (status != 0) break;
    // With a delay configured, the radio starts off and the timer turns it on later. The interval
    // is in seconds and the timer takes milliseconds, so 5 becomes 5000. RadioEnable is cleared so
    // that the software radio is set to off below.
    if (a->RadioEnableInterval != 0 && a->RadioEnable != 0) {
      NdisMInitializeTimer(&a->RadioEnableTimer, a->AdapterHandle, MpRadioEnableTimer, a);
      NdisMSetTimer(&a->RadioEnableTimer, a->RadioEnableInterval * 1000);
      timerArmed = TRUE;
      a->RadioEnable = 0;
    } else {
      // A zero interval also tells MpHalt that the timer was never initialised and must not be
      // cancelled.
      a->RadioEnableInterval = 0;
    }
    kyr_hw_set_sw_radio(a->Core, a->RadioEnable);
    // The radio counts as on only when both switches are on: hardware 1 with software 0 gives
    // RadioOn 0.
    a->RadioOn = (kyr_hw_get_hw_radio(a->Core) != 0 && kyr_hw_get_sw_radio(a->Core) != 0) ? 1 : 0;
    if (a->RadioOn == 0) {
      kyr_radio_disable(a->Core);
      MpSetFlag(a, MP_FLAG_RADIO_OFF);
    }
    // With the radio off the station is not started here, yet initialisation still succeeds.
    if (!MpTestFlag(a, MP_FLAG_RADIO_OFF)) {
      status = StaStart(a->Station);
      if (status != 0) break;
    }
    return NDIS_STATUS_SUCCESS;
  } while (FALSE);

  // Undo in the reverse order of dependence: the send and receive teardown still use the driver
  // core, so a started core is stopped first and the core is detached last.
  if (timerArmed) {
    BOOLEAN cancelled = FALSE;
    NdisMCancelTimer(&a->RadioEnableTimer, &cancelled);
  }
  if (coreStarted) kyr_hw_stop(a->Core, FALSE);
  if (recvCreated) {
    ieee80211_node_release_rxfrags(StaGetIc(a->Station));
    MpFreeReceive(a);
  }
  if (sendCreated) MpFreeSend(a);
  if (hookStarted) kyr_null_op(a->Core);
  if (attached) kyr_hw_detach(a->Core);
  MpFreeAdapter(a);
  // Only kyr_hw_preattach is given errorCode to fill, so a failure in a later step normally writes
  // no log entry. The handle is NDIS's own, still usable after the adapter record is freed.
  if (errorCode != 0) NdisWriteErrorLogEntry(adapterHandle, (NDIS_ERROR_CODE)errorCode, 1, errorValue);
  return status;
}

// Called by NDIS and also directly by MpHalt. A device that was pulled out is not touched.
void MpShutdown(NDIS_HANDLE adapterContext, NDIS_SHUTDOWN_ACTION action) {
  UNREFERENCED_PARAMETER(action);
  PMP_ADAPTER a = (PMP_ADAPTER)adapterContext;
  if (!MpTestFlag(a, MP_FLAG_SURPRISE_REMOVED)) kyr_hw_shutdown(a->Core);
}

// Tears the adapter down in order: block new work, drain queued work, quiet the hardware, halt the
// station, then free the rings, the core and the record. The adapter pointer is invalid on return.
void MpHalt(NDIS_HANDLE adapterContext, NDIS_HALT_ACTION action) {
  PMP_ADAPTER a = (PMP_ADAPTER)adapterContext;
  // Setting the flag first makes MpQueueAdapterWorkItem refuse new items. The old value shows
  // whether a reset was under way at that moment, in which case halt waits for it to end.
  ULONG previous = MpInterlockedSetClearBits(&a->Flags, MP_FLAG_HALTING, 0);
  if (previous & MP_FLAG_RESET_IN_PROGRESS) {
    while (MpTestFlag(a, MP_FLAG_RESET_IN_PROGRESS)) SleepMs(20);
  }
  // Work items already queued finish before the hardware goes away; later ones skip their work.
  while (a->HaltRefs > 1) SleepMs(20);
  // Halt's message I/O is bounded: a device that answers slowly or partly cannot hold it.
  kyr_hw_set_io_deadline(a->Core, 3000);
  // No connection attempt starts from the station's timer while the hardware is shut down: a
  // node it joins then would outlive the station's teardown.
  StaStopPeriodicTimer(a->Station);
  MpShutdown(a, NdisShutdownPowerOff);
  // Nonzero only if MpInitialize set the timer up, since it clears the interval otherwise.
  if (a->RadioEnableInterval != 0) {
    BOOLEAN cancelled = FALSE;
    NdisMCancelTimer(&a->RadioEnableTimer, &cancelled);
  }
  if (!MpTestFlag(a, MP_FLAG_SURPRISE_REMOVED)) Hw11LeaveIbss(StaGetVap(a->Station));
  MpAgeRecvFragments(a);
  kyr_null_op(a->Core);
  StaHalt(a->Station, (ULONG)action);
  // Drops the reference taken in MpInitialize; going from 1 to 0 signals HaltEvent. The loop below
  // tests the count again after each wait, so a 2000 ms timeout is not mistaken for the last
  // release.
  MpReleaseHaltRef(a);
  while (a->HaltRefs > 0) NdisWaitEvent(&a->HaltEvent, 2000);
  if (!MpTestFlag(a, MP_FLAG_SURPRISE_REMOVED)) kyr_hw_stop(a->Core, FALSE);
  // Fragments the nodes still hold go back to the receive ring before it is freed; the nodes
  // themselves go with the detach.
  ieee80211_node_release_rxfrags(StaGetIc(a->Station));
  MpFreeReceive(a);
  MpFreeSend(a);
  kyr_hw_detach(a->Core);
  MpFreeAdapter(a);
}

// Turns the software radio on once the configured delay has passed. If it is already on, nothing
// happens. If the hardware switch is off, only the software state changes and is indicated, as the
// radio as a whole stays off. If the hardware switch is on, a work item applies the change.
void MpRadioEnableTimer(PVOID s1, PVOID context, PVOID s2, PVOID s3) {
  UNREFERENCED_PARAMETER(s1);
  UNREFERENCED_PARAMETER(s2);
  UNREFERENCED_PARAMETER(s3);
  PMP_ADAPTER a = (PMP_ADAPTER)context;
  ULONG hw = kyr_hw_get_hw_radio(a->Core);
  ULONG sw = kyr_hw_get_sw_radio(a->Core);
  if (sw != 0) return;
  if (hw == 0) {
    kyr_hw_set_sw_radio(a->Core, 1);
    MpIndicatePhyState(a);
    return;
  }
  // The radio state is committed only once the work item that applies it is queued; without a
  // work item the radio stays off as recorded, and a later request can still turn it on.
  a->RadioOn = 1;
  ULONG savedEnable = a->RadioEnable;
  a->RadioEnable = 1;
  kyr_hw_set_sw_radio(a->Core, 1);
  // Queueing fails when halt has begun or no work item can be allocated; all three changes made
  // above are then rolled back.
  if (!MpQueueAdapterWorkItem<MpRadioWorkItem>(a)) {
    a->RadioOn = 0;
    a->RadioEnable = savedEnable;
    kyr_hw_set_sw_radio(a->Core, 0);
  }
}
