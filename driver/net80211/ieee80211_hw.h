// Hw11 context: the glue between the Native 802.11 model (PHY ids and types) and the
// 802.11 layer (wireless modes and channels).
#pragma once

#include <platform/ndis.h>
#include <platform/ndis_core.h>
#include <platform/nt.h>

#include "net80211/ieee80211_channel.h"
#include "net80211/ieee80211_scan.h"

struct ieee80211_ic;
struct ieee80211_vap;
typedef struct _STA_CONTEXT STA_CONTEXT, *PSTA_CONTEXT;
typedef struct _DOT11_SUPPORTED_PHY_TYPES DOT11_SUPPORTED_PHY_TYPES, *PDOT11_SUPPORTED_PHY_TYPES;
typedef struct _DOT11_SUPPORTED_POWER_LEVELS DOT11_SUPPORTED_POWER_LEVELS,
    *PDOT11_SUPPORTED_POWER_LEVELS;
typedef struct _NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES
    NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES, *PNDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES;

// DOT11 PHY types of this driver.
enum : ULONG {
  HW11_PHY_TYPE_OFDM = 4,
  HW11_PHY_TYPE_HRDSSS = 5,
  HW11_PHY_TYPE_ERP = 6,
  HW11_PHY_TYPE_TURBO_A = 0x80000000u,
  HW11_PHY_TYPE_11NA_HT20 = 0x80000002u,
  HW11_PHY_TYPE_11NG_HT20 = 0x80000003u,
  HW11_PHY_TYPE_11NA_HT40PLUS = 0x80000004u,
  HW11_PHY_TYPE_11NA_HT40MINUS = 0x80000005u,
  HW11_PHY_TYPE_11NG_HT40PLUS = 0x80000006u,
  HW11_PHY_TYPE_11NG_HT40MINUS = 0x80000007u,
};

constexpr int HW11_MAX_PHYS = 16;
constexpr int HW11_MAX_POWER_LEVELS = 8;
constexpr int HW11_MAX_MCAST = 32;
constexpr int HW11_RATE_HALF = 255;  // transmit or receive half of a supported-rate value

struct hw11_context {
  LONG SelectedPhyId;  // -1 until a PHY is selected
  ULONG PhyCount;
  ULONG PhyTypes[HW11_MAX_PHYS];
  ULONG PhyIdOfMode[IEEE80211_MODE_MAX];
  ULONG PowerLevelCount;
  ULONG PowerLevels[HW11_MAX_POWER_LEVELS];  // mW
  ULONG CurrentPowerLevel;
  void (*ChannelChangeComplete)(ieee80211_ic* ic);  // NULL when none
  ieee80211_channel* TargetChannel;
  NDIS_HANDLE ChannelWorkItem;
  NDIS_HANDLE TurboWorkItem;
  ieee80211_scan_state Scan;
  ULONG JoinBeaconCount;
  NDIS_MINIPORT_TIMER JoinTimer;
  volatile LONG JoinPending;  // HW11_JOIN_*: whoever moves it to NONE completes the join
  ULONG MulticastCount;
  UCHAR MulticastList[HW11_MAX_MCAST][6];
  ULONG UnicastKeyCount;
  ULONG AuthAlgorithm;
  ULONG UnicastCipher;
  ULONG MulticastCipher;
  // 1 from Hw11QueueChannelChange until its work item has tuned: the target channel and the
  // completion belong to the queued change until then.
  volatile LONG ChannelChangeQueued;
  // 1 from Hw11QueueChannelChange until its work item has returned: the item is not freed before.
  volatile LONG ChannelWorkBusy;
};

// JoinPending of an infrastructure join: none, waiting for its channel, waiting for the AP (a
// beacon or probe response, or the join timer). An ad hoc join uses NONE and WAITING_AP.
constexpr LONG HW11_JOIN_NONE = 0;
constexpr LONG HW11_JOIN_WAITING_AP = 1;
constexpr LONG HW11_JOIN_WAITING_CHANNEL = 2;

// Context life.
NTSTATUS Hw11AllocateContext(STA_CONTEXT* sta);
void Hw11FreeContext(STA_CONTEXT* sta);
NTSTATUS Hw11Initialize(ieee80211_ic* ic);
void Hw11Terminate(ieee80211_ic* ic);

// PHY ids, types and modes.
ULONG Hw11PhyTypeToMode(ieee80211_ic* ic, ULONG phy_type);
ULONG Hw11PhyIdToMode(ieee80211_ic* ic, ULONG phy_id);
ULONG Hw11ModeToPhyId(ieee80211_ic* ic, ULONG mode);
ULONG Hw11GetCurrentPhyType(ieee80211_ic* ic);
ULONG Hw11GetCurrentMode(ieee80211_ic* ic);
NDIS_STATUS HwGetSupportedRateValue(ieee80211_ic* ic, ULONG phy_type, UCHAR* rates /* 510 bytes */);
NDIS_STATUS Hw11QuerySupportedPhyTypes(ieee80211_ic* ic, ULONG capacity, DOT11_SUPPORTED_PHY_TYPES* out);
ULONG Hw11GetOperatingPhyType(ieee80211_ic* ic);
LONG Hw11GetOperatingPhyId(ieee80211_ic* ic);
NDIS_STATUS Hw11SetOperatingPhyId(ieee80211_ic* ic, ULONG phy_id);
NDIS_STATUS Hw11SelectPhyType(ieee80211_ic* ic, ULONG phy_type);
ULONG Hw11QueryCurrentPhyId(ieee80211_vap* vap);
NDIS_STATUS Hw11SetCurrentPhyId(ieee80211_vap* vap, ULONG phy_id);
ULONG Hw11QuerySupportedPowerLevels(ieee80211_ic* ic, DOT11_SUPPORTED_POWER_LEVELS* out);
NDIS_STATUS Hw11QueryPhyAttributes(ieee80211_ic* ic, NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES* attr);
void Hw11FreePhyAttributes(ieee80211_ic* ic, NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES* attr);

// Channel changes.
typedef void (*Hw11ChannelCompletion)(ieee80211_ic* ic);
void Hw11QueueChannelChange(ieee80211_ic* ic, ieee80211_channel* chan, Hw11ChannelCompletion done);
void Hw11SetChannelNow(ieee80211_ic* ic, ieee80211_channel* chan);
void Hw11SetChannel(ieee80211_ic* ic);
void Hw11QueueTurboSwitch(ieee80211_ic* ic);
void Hw11ChannelWorkItem(PVOID ic, NDIS_HANDLE work_item);
void Hw11CompleteChannelSetOid(ieee80211_ic* ic);

// Indications.
void Hw11IndicateLinkSpeed(ieee80211_ic* ic, ULONGLONG bps);
void Hw11IndicateMicFailure(ieee80211_vap* vap, const UCHAR* wh, ULONG keyix);

// Radio-record level requests.
void Hw11SetBssType(ieee80211_ic* ic, ULONG bss_type);
NTSTATUS Hw11Reset(ieee80211_ic* ic, ULONG kind);
void Hw11ResetConfiguration(ieee80211_ic* ic);
ieee80211_ic* Hw11SetDefaultPhy(ieee80211_ic* ic);

// Requests built with the MIB and join code.
NDIS_STATUS Hw11SetCountryString(ieee80211_ic* ic, const char* country);
void Hw11JoinTimeout(PVOID system1, PVOID context, PVOID system2, PVOID system3);
// Takes the infrastructure join under way from its channel change, its answer and its timer:
// TRUE when there was one, which the caller then completes (StaJoinComplete) exactly once.
BOOLEAN Hw11TakePendingJoin(ieee80211_ic* ic);
// The join's wait for its access point (once its channel is set) expires now, as its timer would
// have it; a join still setting its channel is left to that.
void Hw11ExpireJoinWait(ieee80211_ic* ic);

// Requests the station makes of the 802.11 layer (the scan, join, key and MIB requests are in
// ieee80211_oids.h).
// NDIS wake-up flags armed on the adapter; 0 when none (or the driver core cannot wake).
ULONG Hw11QueryWakeUpEnable(ieee80211_ic* ic);
// Wake on wireless: configured and the driver core capable.
BOOLEAN Hw11IsWakeUpSupported(ieee80211_ic* ic);
// NDIS wake-up flags: pattern match (0x2) arms pattern and magic-packet wake, anything else magic
// packet alone; nothing when the driver core cannot wake.
void Hw11SetWakeUpEnable(ieee80211_ic* ic, ULONG flags);
// The driver core's last wake status.
ULONG Hw11QueryWakeUpReason(ieee80211_ic* ic);

// Services of the scan engine, the interface state machine and frame output that the miniport calls.
struct wbuf;
// The radio record's 6-byte MAC address.
PUCHAR Hw11GetMacAddress(ieee80211_ic* ic);
// Leaves an ad hoc network (IBSS operating mode only).
void Hw11LeaveIbss(ieee80211_vap* vap);
// Aborts a running scan and returns when it has ended.
void Hw11StopScan(ieee80211_ic* ic);
// The wake-up states of the power-management capabilities (D3 with wake on wireless, else 0); the
// flags word is the caller's.
NDIS_STATUS Hw11QueryPnpCapabilities(ieee80211_ic* ic, PNDIS_PNP_CAPABILITIES caps);
// The 802.11 transmit completion of a frame buffer (towards its owner).
void ieee80211_complete_wbuf(wbuf* wb);
