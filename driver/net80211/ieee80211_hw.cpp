// Hw11 context: PHY list and ids, power levels, channel changes, PHY attributes and the
// link-speed and MIC-failure indications.
#include "net80211/ieee80211_hw.h"

#include <platform/dot11.h>
#include <platform/ndis.h>

#include <cstring>

#include "extensible/sta_api.h"
#include "kyr/winvista/kyr_hw.h"
#include "net80211/ieee80211_proto.h"
#include "net80211/ieee80211_var.h"
#include "winvista/mp_alloc.h"
#include "winvista/mp_indicate.h"
#include "winvista/mp_main.h"

namespace {

// Keeps the radio's PHY list and moves it between channels, and reports both to NDIS.
// Hw11Initialize builds the list from the mode capabilities, and a PHY id is simply a position in
// it; the query and select functions translate between id, type and mode. Channel changes either
// run at once or go through a work item, sharing one target and completion slot in the
// hw11_context. Allocation must precede Hw11Initialize, and Hw11Terminate must run before
// Hw11FreeContext because it still uses the context.
constexpr NDIS_STATUS kStatusNoModeForPhy = static_cast<NDIS_STATUS>(0xC0001114L);
constexpr NDIS_ERROR_CODE kErrorOutOfResources = static_cast<NDIS_ERROR_CODE>(0xC0001389L);
// NdisMSleep takes microseconds, so Hw11Terminate polls once per millisecond.
constexpr ULONG kChannelWorkPollUs = 1000;

struct PhyRow {
  ULONG type;
  ULONG mode;
};

// PHY types in list order; each is in the list when its mode has a channel.
constexpr PhyRow kPhyRows[] = {
    {HW11_PHY_TYPE_HRDSSS, IEEE80211_MODE_11B},
    {HW11_PHY_TYPE_OFDM, IEEE80211_MODE_11A},
    {HW11_PHY_TYPE_ERP, IEEE80211_MODE_11G},
    {HW11_PHY_TYPE_TURBO_A, IEEE80211_MODE_TURBO_A},
    {HW11_PHY_TYPE_11NA_HT20, IEEE80211_MODE_11NA_HT20},
    {HW11_PHY_TYPE_11NG_HT20, IEEE80211_MODE_11NG_HT20},
    {HW11_PHY_TYPE_11NA_HT40PLUS, IEEE80211_MODE_11NA_HT40PLUS},
    {HW11_PHY_TYPE_11NA_HT40MINUS, IEEE80211_MODE_11NA_HT40MINUS},
    {HW11_PHY_TYPE_11NG_HT40PLUS, IEEE80211_MODE_11NG_HT40PLUS},
    {HW11_PHY_TYPE_11NG_HT40MINUS, IEEE80211_MODE_11NG_HT40MINUS},
};

// Null means the type has no row in the table; whether the radio supports a listed type is a
// separate question, answered by ic_modecaps.
const PhyRow* phy_row(ULONG type) {
  for (const PhyRow& r : kPhyRows)
    if (r.type == type) return &r;
  return nullptr;
}

// A queued change (a join's, an IBSS start's) is bounded over its message I/O as a scan's steps
// are: a device that answers slowly or partly cannot hold the operation waiting on it past the
// time the OS gives it.
constexpr ULONG kQueuedChannelIoMs = 3000;

void hw11_set_channel_work(PVOID context, NDIS_HANDLE work_item) {
  (void)work_item;
  // ChannelWorkBusy is cleared as the very last step, since Hw11Terminate frees the work item as
  // soon as it reads 0. The I/O bound also covers the completion that Hw11SetChannel runs.
  auto* ic = static_cast<ieee80211_ic*>(context);
  const LONG64 token = kyr_scan_bound_io(ic, kQueuedChannelIoMs);
  Hw11SetChannel(ic);
  kyr_scan_unbound_io(ic, token);
  InterlockedExchange(&ic->ic_hw11->ChannelWorkBusy, 0);
}

// Tunes to chan: current channel, driver core, current mode.
void hw11_tune(ieee80211_ic* ic, ieee80211_channel* chan) {
  // kyr_set_channel is given no channel argument, so ic_curchan has to be set before the call.
  ic->ic_curchan = chan;
  kyr_set_channel(ic);
  ic->ic_curmode = static_cast<USHORT>(ieee80211_chan2mode(chan));
}

}  // namespace

NTSTATUS Hw11AllocateContext(STA_CONTEXT* sta) {
  ieee80211_sta_prefix* p = ieee80211_sta_prefix_of(sta);
  ieee80211_ic* ic = &p->Ic;
  // The back pointer to the station is what Hw11IndicateMicFailure later reports through.
  ic->ic_owner = sta;
  auto* hw = static_cast<hw11_context*>(MpAllocTracked(p->AdapterHandle, sizeof(hw11_context), MP_TAG_NET80211,
                                                        MP_PRIORITY_NORMAL, "net80211\\ieee80211_hw", __LINE__, 0));
  if (hw == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  // Zeroing leaves both work item pointers null and the channel flags clear.
  std::memset(hw, 0, sizeof(*hw));
  ic->ic_hw11 = hw;
  return STATUS_SUCCESS;
}

void Hw11FreeContext(STA_CONTEXT* sta) {
  ieee80211_ic* ic = &ieee80211_sta_prefix_of(sta)->Ic;
  if (ic->ic_hw11 != nullptr) {
    MpFreeTracked(ic->ic_hw11);
    ic->ic_hw11 = nullptr;
  }
}

NTSTATUS Hw11Initialize(ieee80211_ic* ic) {
  hw11_context* hw = ic->ic_hw11;
  const NDIS_HANDLE handle = ieee80211_ic_to_handle(ic);

  hw->PhyCount = 0;
  std::memset(hw->PhyIdOfMode, 0, sizeof(hw->PhyIdOfMode));
  for (const PhyRow& r : kPhyRows) {
    // Modes the radio lacks get no id. With only 11A and 11G present, OFDM becomes id 0 and ERP id
    // 1. A missing mode keeps 0 in PhyIdOfMode, the same value as the first PHY, so 0 alone does
    // not prove support.
    if (!(ic->ic_modecaps & (1u << r.mode))) continue;
    hw->PhyIdOfMode[r.mode] = hw->PhyCount;
    hw->PhyTypes[hw->PhyCount++] = r.type;
  }
  // No PHY is selected yet. Using -1 rather than 0 keeps the first Hw11SetOperatingPhyId(0) from
  // being taken as already done.
  hw->SelectedPhyId = -1;

  hw->PowerLevelCount = 4;
  hw->PowerLevels[0] = 10;
  hw->PowerLevels[1] = 20;
  hw->PowerLevels[2] = 30;
  hw->PowerLevels[3] = 50;
  hw->CurrentPowerLevel = 1;

  NdisMInitializeTimer(&hw->JoinTimer, handle, Hw11JoinTimeout, ic);

  // Allocated once up front, so Hw11QueueChannelChange needs no allocation and has no failure to
  // report.
  hw->ChannelWorkItem = NdisAllocateIoWorkItem(handle);
  if (hw->ChannelWorkItem == nullptr) {
    NdisWriteErrorLogEntry(handle, kErrorOutOfResources, 0);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  hw->TurboWorkItem = nullptr;
  // A scan engine that cannot run (no work item) fails the attach.
  const NTSTATUS st = ieee80211_scan_attach(ic);
  if (!NT_SUCCESS(st)) {
    NdisFreeIoWorkItem(hw->ChannelWorkItem);
    // Cleared so that Hw11Terminate would not wait on or free it again.
    hw->ChannelWorkItem = nullptr;
    return st;
  }
  return STATUS_SUCCESS;
}

// Has to run at PASSIVE_LEVEL, as NdisMSleep requires. The compare-exchange of 0 with 0 is just an
// atomic read of the busy flag.
void Hw11Terminate(ieee80211_ic* ic) {
  hw11_context* hw = ic->ic_hw11;
  BOOLEAN cancelled = FALSE;
  NdisMCancelTimer(&hw->JoinTimer, &cancelled);
  if (hw->ChannelWorkItem != nullptr) {
    // A channel change still queued or running (its I/O is bounded) finishes first.
    while (InterlockedCompareExchange(&hw->ChannelWorkBusy, 0, 0) != 0) NdisMSleep(kChannelWorkPollUs);
    NdisFreeIoWorkItem(hw->ChannelWorkItem);
    hw->ChannelWorkItem = nullptr;
  }
  ieee80211_scan_detach(ic);
}

ULONG Hw11PhyTypeToMode(ieee80211_ic* ic, ULONG phy_type) {
  (void)ic;
  const PhyRow* r = phy_row(phy_type);
  // IEEE80211_MODE_AUTO doubles as the "no such PHY" answer, here and in Hw11PhyIdToMode for an id
  // past the list.
  return r != nullptr ? r->mode : IEEE80211_MODE_AUTO;
}

ULONG Hw11PhyIdToMode(ieee80211_ic* ic, ULONG phy_id) {
  const hw11_context* hw = ic->ic_hw11;
  return phy_id < hw->PhyCount ? Hw11PhyTypeToMode(ic, hw->PhyTypes[phy_id]) : IEEE80211_MODE_AUTO;
}

ULONG Hw11ModeToPhyId(ieee80211_ic* ic, ULONG mode) {
  // Returns 0 for an out-of-range mode as well as for the first PHY, so the result is always a
  // usable index but not a support test.
  return mode < IEEE80211_MODE_MAX ? ic->ic_hw11->PhyIdOfMode[mode] : 0;
}

// This is the desired mode of the embedded vap, not ic_curmode, which hw11_tune derives from the
// tuned channel.
ULONG Hw11GetCurrentMode(ieee80211_ic* ic) { return ieee80211_ic_embedded_vap(ic)->iv_des_mode; }

ULONG Hw11GetCurrentPhyType(ieee80211_ic* ic) {
  return ic->ic_hw11->PhyTypes[Hw11ModeToPhyId(ic, Hw11GetCurrentMode(ic))];
}

NDIS_STATUS HwGetSupportedRateValue(ieee80211_ic* ic, ULONG phy_type, UCHAR* rates) {
  // The caller's buffer must hold two halves of HW11_RATE_HALF bytes. Clearing it before the
  // lookup means an unknown type leaves an empty, zero-terminated list even if the status is
  // ignored.
  std::memset(rates, 0, 2 * HW11_RATE_HALF);
  const PhyRow* r = phy_row(phy_type);
  if (r == nullptr) {
    kyr_debug_print("%s: Non-supported PHY type %d\n", "HwGetSupportedRateValue", static_cast<int>(phy_type));
    return NDIS_STATUS_INVALID_DATA;
  }
  const ieee80211_rateset* rs = &ic->ic_sup_rates[r->mode];
  const int n = rs->rs_nrates < IEEE80211_RATE_MAXSIZE ? rs->rs_nrates : IEEE80211_RATE_MAXSIZE;
  for (int i = 0; i < n; ++i) {
    // The mask drops the flag bits kept beside the rate value. The same list goes into both
    // halves.
    rates[i] = rs->rs_rates[i] & IEEE80211_RATE_VAL;
    rates[HW11_RATE_HALF + i] = rates[i];
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Hw11QuerySupportedPhyTypes(ieee80211_ic* ic, ULONG capacity, DOT11_SUPPORTED_PHY_TYPES* out) {
  const hw11_context* hw = ic->ic_hw11;
  // With capacity 2 and three PHYs, two entries are written, the total says 3 and the status is
  // NDIS_STATUS_BUFFER_OVERFLOW, which tells the caller how much room to bring.
  const ULONG n = capacity < hw->PhyCount ? capacity : hw->PhyCount;
  out->uTotalNumOfEntries = hw->PhyCount;
  for (ULONG i = 0; i < n; ++i) out->dot11PHYType[i] = static_cast<DOT11_PHY_TYPE>(hw->PhyTypes[i]);
  out->uNumOfEntries = n;
  return capacity < hw->PhyCount ? NDIS_STATUS_BUFFER_OVERFLOW : NDIS_STATUS_SUCCESS;
}

ULONG Hw11GetOperatingPhyType(ieee80211_ic* ic) {
  const hw11_context* hw = ic->ic_hw11;
  // 0 stands for no selection.
  if (hw->SelectedPhyId < 0 || static_cast<ULONG>(hw->SelectedPhyId) >= hw->PhyCount) return 0;
  return hw->PhyTypes[hw->SelectedPhyId];
}

LONG Hw11GetOperatingPhyId(ieee80211_ic* ic) { return ic->ic_hw11->SelectedPhyId; }

NDIS_STATUS Hw11SetOperatingPhyId(ieee80211_ic* ic, ULONG phy_id) {
  hw11_context* hw = ic->ic_hw11;
  if (phy_id >= hw->PhyCount) return NDIS_STATUS_INVALID_DATA;
  // Selecting the current PHY again returns early and does not retune the radio.
  if (static_cast<LONG>(phy_id) == hw->SelectedPhyId) return NDIS_STATUS_SUCCESS;
  return Hw11SelectPhyType(ic, hw->PhyTypes[phy_id]);
}

NDIS_STATUS Hw11SelectPhyType(ieee80211_ic* ic, ULONG phy_type) {
  const ULONG mode = Hw11PhyTypeToMode(ic, phy_type);
  // Rejected before anything is changed, so a failed selection leaves mode, channel and
  // SelectedPhyId as they were.
  if (mode == IEEE80211_MODE_AUTO) return kStatusNoModeForPhy;
  ieee80211_set_current_mode(ic, mode);
  ieee80211_channel* chan = ieee80211_ic_embedded_vap(ic)->iv_des_chan[mode];
  // Without a concrete desired channel (null or the "any" placeholder) only the mode changes and
  // the radio stays where it is.
  if (chan != nullptr && chan != ieee80211_chan_any()) Hw11SetChannelNow(ic, chan);
  ic->ic_hw11->SelectedPhyId = static_cast<LONG>(ic->ic_hw11->PhyIdOfMode[mode]);
  return NDIS_STATUS_SUCCESS;
}

ULONG Hw11QueryCurrentPhyId(ieee80211_vap* vap) { return Hw11ModeToPhyId(vap->iv_ic, vap->iv_des_mode); }

NDIS_STATUS Hw11SetCurrentPhyId(ieee80211_vap* vap, ULONG phy_id) {
  const ULONG mode = Hw11PhyIdToMode(vap->iv_ic, phy_id);
  if (!(vap->iv_ic->ic_modecaps & (1u << mode))) return NDIS_STATUS_INVALID_DATA;
  // Only records the desired mode; unlike Hw11SetOperatingPhyId, no tuning happens here.
  vap->iv_des_mode = mode;
  return NDIS_STATUS_SUCCESS;
}

ULONG Hw11QuerySupportedPowerLevels(ieee80211_ic* ic, DOT11_SUPPORTED_POWER_LEVELS* out) {
  const hw11_context* hw = ic->ic_hw11;
  out->uNumOfSupportedPowerLevels = hw->PowerLevelCount;
  // The copy length is that of the destination array, so hw->PowerLevels must be at least as long.
  // Entries past the count are still zero from the context allocation.
  std::memcpy(out->uTxPowerLevelValues, hw->PowerLevels, sizeof(out->uTxPowerLevelValues));
  return hw->PowerLevelCount;
}

NDIS_STATUS Hw11QueryPhyAttributes(ieee80211_ic* ic, NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES* attr) {
  const hw11_context* hw = ic->ic_hw11;
  kyr_softc* sc = ieee80211_ic_to_softc(ic);

  attr->NumOfTXBuffers = 0;
  attr->NumOfRXBuffers = 512;
  attr->MultiDomainCapabilityImplemented = TRUE;
  attr->NumSupportedPhys = hw->PhyCount;

  const ULONG size = hw->PhyCount * static_cast<ULONG>(sizeof(DOT11_PHY_ATTRIBUTES));
  auto* phys = static_cast<DOT11_PHY_ATTRIBUTES*>(MpAllocTracked(ieee80211_ic_to_handle(ic), size, MP_TAG_NET80211,
                                                                  MP_PRIORITY_NORMAL, "net80211\\ieee80211_oids",
                                                                  __LINE__, 0));
  if (phys == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(phys, 0, size);
  // The array now belongs to attr and is released by Hw11FreePhyAttributes.
  attr->SupportedPhyAttributes = phys;

  for (ULONG i = 0; i < hw->PhyCount; ++i) {
    DOT11_PHY_ATTRIBUTES* pa = &phys[i];
    const ULONG type = hw->PhyTypes[i];
    pa->Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    pa->Header.Revision = DOT11_PHY_ATTRIBUTES_REVISION_1;
    pa->Header.Size = sizeof(DOT11_PHY_ATTRIBUTES);
    pa->PhyType = static_cast<DOT11_PHY_TYPE>(type);
    pa->bHardwarePhyState = kyr_hw_get_hw_radio(sc) == 1 ? TRUE : FALSE;
    pa->bSoftwarePhyState = kyr_hw_get_sw_radio(sc) == 1 ? TRUE : FALSE;
    pa->bCFPollable = FALSE;
    pa->uMPDUMaxLength = kyr_hw_get_max_mpdu_len(sc);
    pa->TempType = static_cast<DOT11_TEMP_TYPE>(1);
    pa->DiversitySupport = static_cast<DOT11_DIVERSITY_SUPPORT>(kyr_hw_get_diversity_support(sc));
    pa->uNumberSupportedPowerLevels = hw->PowerLevelCount;
    std::memcpy(pa->TxPowerLevels, hw->PowerLevels, sizeof(pa->TxPowerLevels));

    // PHY types without a case keep the zeroed specific attributes.
    switch (type) {
      case HW11_PHY_TYPE_OFDM:
        pa->PhySpecificAttributes.OFDMAttributes.uFrequencyBandsSupported = 7;
        break;
      case HW11_PHY_TYPE_HRDSSS: {
        DOT11_HRDSSS_PHY_ATTRIBUTES* h = &pa->PhySpecificAttributes.HRDSSSAttributes;
        h->bShortPreambleOptionImplemented = FALSE;
        h->bPBCCOptionImplemented = FALSE;
        h->bChannelAgilityPresent = FALSE;
        h->uHRCCAModeSupported = 4;
        break;
      }
      case HW11_PHY_TYPE_ERP: {
        DOT11_ERP_PHY_ATTRIBUTES* e = &pa->PhySpecificAttributes.ERPAttributes;
        e->HRDSSSAttributes.bShortPreambleOptionImplemented = TRUE;
        e->HRDSSSAttributes.bPBCCOptionImplemented = FALSE;
        e->HRDSSSAttributes.bChannelAgilityPresent = FALSE;
        e->HRDSSSAttributes.uHRCCAModeSupported = 4;
        e->bERPPBCCOptionImplemented = FALSE;
        e->bDSSSOFDMOptionImplemented = FALSE;
        e->bShortSlotTimeOptionImplemented = TRUE;
        break;
      }
      default:
        break;
    }

    UCHAR* tx = pa->SupportedDataRatesValue.ucSupportedTxDataRatesValue;
    // Writes past the transmit array on purpose: the second half fills the receive rates that
    // follow it in the NDIS structure.
    HwGetSupportedRateValue(ic, type, tx);
    ULONG n = 0;
    // The first zero ends the list. Index and value are both the rate in 500 kb/s units, so 54
    // Mb/s gives an entry with 108 in each.
    while (n < DOT11_RATE_SET_MAX_LENGTH && tx[n] != 0) {
      pa->DataRateMappingEntries[n].ucDataRateIndex = tx[n];
      pa->DataRateMappingEntries[n].ucDataRateFlag = 0;
      pa->DataRateMappingEntries[n].usDataRateValue = tx[n];
      ++n;
    }
    pa->uNumDataRateMappingEntries = n;
  }
  return NDIS_STATUS_SUCCESS;
}

void Hw11FreePhyAttributes(ieee80211_ic* ic, NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES* attr) {
  (void)ic;
  if (attr->SupportedPhyAttributes != nullptr) {
    MpFreeTracked(attr->SupportedPhyAttributes);
    attr->SupportedPhyAttributes = nullptr;
  }
}

void Hw11QueueChannelChange(ieee80211_ic* ic, ieee80211_channel* chan, Hw11ChannelCompletion done) {
  hw11_context* hw = ic->ic_hw11;
  // There is one slot for target and completion, so a second change queued before the first has
  // run would replace it. Both fields and both flags must be set before queueing: a work item that
  // ran earlier would clear ChannelWorkBusy first, and setting it afterwards would leave
  // Hw11Terminate waiting forever.
  hw->TargetChannel = chan;
  hw->ChannelChangeComplete = done;
  InterlockedExchange(&hw->ChannelChangeQueued, 1);
  InterlockedExchange(&hw->ChannelWorkBusy, 1);
  NdisQueueIoWorkItem(hw->ChannelWorkItem, hw11_set_channel_work, ic);
}

void Hw11SetChannelNow(ieee80211_ic* ic, ieee80211_channel* chan) {
  hw11_context* hw = ic->ic_hw11;
  // ChannelChangeQueued drops when Hw11SetChannel takes up the change, while ChannelWorkBusy lasts
  // until the work item is finished.
  if (hw->ChannelChangeQueued) {
    // A queued change owns the target and its completion until its work item runs; tune
    // without touching them, the queued change still lands afterwards.
    hw11_tune(ic, chan);
    return;
  }
  hw->TargetChannel = chan;
  // Cleared so that a completion left from an earlier queued change is not run a second time.
  hw->ChannelChangeComplete = nullptr;
  Hw11SetChannel(ic);
}

void Hw11SetChannel(ieee80211_ic* ic) {
  hw11_context* hw = ic->ic_hw11;
  // Copied to a local first, so the call at the end does not depend on the shared slot. It runs
  // after tuning and therefore sees the new ic_curchan and ic_curmode.
  Hw11ChannelCompletion done = hw->ChannelChangeComplete;
  InterlockedExchange(&hw->ChannelChangeQueued, 0);
  hw11_tune(ic, hw->TargetChannel);
  // Only a queued change's completion ends an operation of the station; a change
  // without one has no count to give back.
  if (done != nullptr) done(ic);
}

void Hw11QueueTurboSwitch(ieee80211_ic* ic) {
  hw11_context* hw = ic->ic_hw11;
  NDIS_HANDLE wi = NdisAllocateIoWorkItem(ieee80211_ic_to_handle(ic));
  // Without a work item the turbo switch is dropped silently.
  if (wi == nullptr) return;
  // Stored before queueing, because Hw11ChannelWorkItem compares it with its own handle and clears
  // it.
  hw->TurboWorkItem = wi;
  NdisQueueIoWorkItem(wi, Hw11ChannelWorkItem, ic);
}

void Hw11ChannelWorkItem(PVOID context, NDIS_HANDLE work_item) {
  auto* ic = static_cast<ieee80211_ic*>(context);
  // The pending flags are read when the item runs, not when it was queued.
  ieee80211_turbo_switch(ic, ic->ic_curchan->chan_pending_flags);
  // A later Hw11QueueTurboSwitch may have stored a newer item; that pointer must survive. Each
  // item frees itself.
  if (ic->ic_hw11->TurboWorkItem == work_item) ic->ic_hw11->TurboWorkItem = nullptr;
  NdisFreeIoWorkItem(work_item);
}

void Hw11IndicateLinkSpeed(ieee80211_ic* ic, ULONGLONG bps) {
  NDIS_LINK_STATE ls;
  std::memset(&ls, 0, sizeof(ls));
  ls.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
  ls.Header.Revision = NDIS_LINK_STATE_REVISION_1;
  ls.Header.Size = sizeof(NDIS_LINK_STATE);
  // Reports the link as connected whatever the speed, so this is for use while a link is up.
  ls.MediaConnectState = MediaConnectStateConnected;
  ls.MediaDuplexState = static_cast<NDIS_MEDIA_DUPLEX_STATE>(2);  // full duplex
  // Speeds are in bits per second, the same both ways: 54 Mb/s is passed as 54000000.
  ls.XmitLinkSpeed = bps;
  ls.RcvLinkSpeed = bps;
  MpIndicateStatus(ieee80211_ic_to_adapter(ic), NDIS_STATUS_LINK_STATE, nullptr, &ls, sizeof(ls));
}

void Hw11IndicateMicFailure(ieee80211_vap* vap, const UCHAR* wh, ULONG keyix) {
  // Indexes below IEEE80211_WEP_NKID are default keys: with its usual value of 4, keyix 2 is
  // reported as 2 with TRUE. A higher one, such as 7, is a key-cache slot that means nothing to
  // the OS and is reported as 0 with FALSE.
  const bool def = keyix < IEEE80211_WEP_NKID;
  StaIndicateTkipMicFailure(vap->iv_ic->ic_owner, wh, def ? keyix : 0, def ? TRUE : FALSE);
}
