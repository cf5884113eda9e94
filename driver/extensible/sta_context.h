// The station record (STA_CONTEXT) and the records it embeds: configuration, ad hoc block and
// the BSS list with its entries. One station record per adapter.
#pragma once

#include <platform/dot11.h>
#include <platform/ke.h>
#include <platform/ndis_core.h>

#include <cstddef>

#include "extensible/sta_api.h"
#include "net80211/ieee80211_var.h"

// ---- limits ---------------------------------------------------------------------------------

#define STA_MAX_EXCLUDED_MACS 4
#define STA_MAX_DESIRED_BSSIDS 8
#define STA_MAX_DESIRED_PHYS 11
#define STA_MAX_PMKIDS 3
#define STA_MAX_MULTICAST_CIPHERS 6
#define STA_MAX_CANDIDATES 32
#define STA_MAX_PMKID_CANDIDATES 3
#define STA_BSS_LIST_MAX_ENTRIES 256

// ---- values ---------------------------------------------------------------------------------

// ResetFlags.
#define STA_RESET_IN_PROGRESS 0x1u

// Adhoc.State: one base value and some bits.
#define STA_ADHOC_IDLE 0x1u
#define STA_ADHOC_CONNECT_REQUESTED 0x2u
#define STA_ADHOC_CONNECTED 0x4u
#define STA_ADHOC_DISCONNECT_REQUESTED 0x8u
#define STA_ADHOC_STOPPING 0x10u
#define STA_ADHOC_JOINING 0x20u

// ConnectionState.
#define STA_CONN_IDLE 0u
#define STA_CONN_DISCONNECTING 1u
#define STA_CONN_CONNECTING 2u
#define STA_CONN_CONNECTED 3u

// SubState: where the current connection attempt stands.
#define STA_SUB_IDLE 0u
#define STA_SUB_SELECTING 1u
#define STA_SUB_CANDIDATE 2u
#define STA_SUB_JOINING 3u
#define STA_SUB_JOINED 4u
#define STA_SUB_DEAUTHENTICATED 5u
#define STA_SUB_AUTHENTICATING 6u
#define STA_SUB_AUTHENTICATED 7u
#define STA_SUB_DISASSOCIATED 8u
#define STA_SUB_ASSOCIATING 9u
#define STA_SUB_ASSOC_ACCEPTED 10u
#define STA_SUB_ASSOCIATED 11u

// ScanFlags.
#define STA_SCAN_OS_REQUEST 0x1u         // an operating-system scan request is being served
#define STA_SCAN_OS_HANDED_OVER 0x2u     // that scan was handed to the scan gate
#define STA_SCAN_PASS_RUNNING 0x10u      // a periodic pass decides, or its internal scan runs
#define STA_SCAN_INTERNAL_STARTED 0x20u  // an internal scan was started
#define STA_SCAN_TIMER_ARMED 0x40u       // PeriodicTimer is armed
#define STA_SCAN_FORCED_WANTED 0x80u     // a forced scan is wanted at the next pass
#define STA_SCAN_TIMER_STOPPED 0x100u    // PeriodicTimer is stopped
#define STA_SCAN_LIST_FLUSHED 0x200u     // the BSS list was flushed since the last scan ended
#define STA_SCAN_CONFIRM_OWED 0x400u     // a request answered without scanning awaits its SCAN_CONFIRM

// AttemptIndicated: the start indication of the running attempt.
#define STA_ATTEMPT_NONE 0u
#define STA_ATTEMPT_CONNECTION 1u
#define STA_ATTEMPT_ROAMING 2u

// Reset reasons of StaResetStart/StaResetEnd besides the DOT11_RESET_TYPE values 1..3.
#define STA_RESET_REASON_ADAPTER 0x1000u
#define STA_RESET_REASON_RADIO 0x2000u

// Link values are dB above the noise floor times 128; this marks a missing value.
#define STA_LINK_NONE 295

// Ages in system time (100 ns units).
#define STA_TIME_UNITS_PER_SECOND 10000000ull
#define STA_BSS_MAX_AGE (30ull * STA_TIME_UNITS_PER_SECOND)

// Association states of an entry (DOT11_ASSOCIATION_STATE).
#define STA_ASSOC_STATE_UNAUTHENTICATED 1u
#define STA_ASSOC_STATE_AUTHENTICATED 2u
#define STA_ASSOC_STATE_ASSOCIATED 3u

// The PHY id of a PHY type the radio does not support.
#define STA_PHY_ID_NONE 0x80000000u

// ---- configuration ---------------------------------------------------------------------------

typedef struct _STA_CONFIG {
  ULONG DesiredBssType;  // DOT11_BSS_TYPE
  DOT11_SSID DesiredSsid;
  DOT11_MAC_ADDRESS ExcludedMacs[STA_MAX_EXCLUDED_MACS];
  ULONG ExcludedMacCount;
  BOOLEAN ExcludeAll;
  DOT11_MAC_ADDRESS DesiredBssids[STA_MAX_DESIRED_BSSIDS];
  ULONG DesiredBssidCount;
  BOOLEAN AcceptAnyBssid;
  ULONG DesiredPhyIds[STA_MAX_DESIRED_PHYS];
  ULONG DesiredPhyCount;
  ULONG ActivePhyId;
  DOT11_PMKID_ENTRY Pmkids[STA_MAX_PMKIDS];
  ULONG PmkidCount;
  ULONG AuthAlgorithm;  // DOT11_AUTH_ALGORITHM
  ULONG UnicastCipher;  // DOT11_CIPHER_ALGORITHM
  ULONG MulticastCiphers[STA_MAX_MULTICAST_CIPHERS];
  ULONG MulticastCipherCount;
  ULONG ActiveMulticastCipher;
  ULONG UnreachableThreshold;  // ms
  BOOLEAN ExcludeUnencrypted;
  PDOT11_PRIVACY_EXEMPTION_LIST PrivacyExemptionList;
  BOOLEAN UnicastUseGroup;
  ULONG AutoConfigEnabled;
  USHORT AssociationId;
  USHORT ListenInterval;
  ULONG PowerSaveLevel;
  BOOLEAN IbssJoinOnly;
  BOOLEAN MediaStreaming;
  BOOLEAN BackgroundScan;
  BOOLEAN HiddenNetwork;
  USHORT RssiOffset;
} STA_CONFIG, *PSTA_CONFIG;

// ---- ad hoc block ----------------------------------------------------------------------------

typedef struct _STA_ADHOC {
  KSPIN_LOCK Lock;
  KIRQL LockIrql;
  ULONG State;  // STA_ADHOC_*
  NDIS_MINIPORT_TIMER WatchdogTimer;
  volatile LONG WatchdogArmed;
  NDIS_HANDLE WorkItem;
  NDIS_EVENT JoinEvent;
  ULONG LastLinkQuality;
  // Set by a power-down while CONNECTED: a watchdog pass neither runs nor re-arms until power-up.
  BOOLEAN WatchdogHeld;
} STA_ADHOC, *PSTA_ADHOC;

// ---- BSS list --------------------------------------------------------------------------------

// One network heard: one entry per transmitter and SSID.
typedef struct _STA_BSS_ENTRY {
  LIST_ENTRY ListEntry;
  volatile LONG RefCount;  // the list holds one; every user one more
  KSPIN_LOCK Lock;
  KIRQL LockIrql;
  ULONG PhyType;  // DOT11 PHY type
  ULONG PhyId;    // index in the supported-PHY list, STA_PHY_ID_NONE when unsupported
  LONG LinkValue;  // dB above the noise floor x 128; STA_LINK_NONE when none yet
  ULONG ChCenterFrequency;  // MHz
  ULONG BssType;  // 1 infrastructure, 2 independent
  DOT11_MAC_ADDRESS Bssid;
  DOT11_MAC_ADDRESS TransmitterAddress;
  USHORT BeaconPeriod;  // TU
  ULONGLONG Timestamp;
  ULONGLONG HostTimestamp;  // system time of the last update
  USHORT CapabilityInformation;
  ULONG BufferCapacity;
  PUCHAR Buffer;  // the last matching beacon or probe-response body; grown, never shrunk
  ULONG BodyLength;
  PUCHAR Ies;  // Buffer + 12
  ULONG IesLength;
  UCHAR Channel;
  ULONG SsidLength;  // 0 for a hidden SSID
  UCHAR Ssid[DOT11_SSID_MAX_LENGTH];
  PUCHAR AssocRequest;
  USHORT AssocRequestLength;
  USHORT AssocResponseLength;
  PUCHAR AssocResponse;
  USHORT AssociationId;
  ULONG AssocState;  // STA_ASSOC_STATE_*
  ULONGLONG AssociationTime;
  LONG FailureCount;
  LONG Score;
} STA_BSS_ENTRY, *PSTA_BSS_ENTRY;

typedef struct _STA_BSS_LIST {
  LIST_ENTRY ListHead;  // oldest first, new entries at the tail
  NDIS_RW_LOCK Lock;
  ULONG MaxEntries;
  ULONG Count;
  // Where StaFindNextBssEntryByAddress resumes (the next entry to look at, or ListHead at the
  // end); NULL before the first walk. Kept valid by every removal under the write lock.
  PLIST_ENTRY FindCursor;
} STA_BSS_LIST, *PSTA_BSS_LIST;

// ---- the station -----------------------------------------------------------------------------

typedef struct _STA_PMKID_CANDIDATE {
  DOT11_MAC_ADDRESS Bssid;
  ULONG Flags;  // DOT11_PMKID_CANDIDATE_PREAUTH_ENABLED or 0
} STA_PMKID_CANDIDATE, *PSTA_PMKID_CANDIDATE;

struct _STA_CONTEXT {
  PMP_ADAPTER Adapter;
  NDIS_HANDLE AdapterHandle;
  kyr_softc* Core;
  ieee80211_ic Ic;
  ieee80211_vap Vap;
  ULONG ResetFlags;  // STA_RESET_IN_PROGRESS
  STA_BSS_LIST BssList;
  STA_ADHOC Adhoc;
  STA_CONFIG Config;
  volatile LONG RunningOperations;
  KMUTEX ConnectionMutex;
  // ConnectionLock protects every field from SubState to PmkidCandidates.
  KSPIN_LOCK ConnectionLock;
  KIRQL ConnectionLockIrql;
  ULONG SubState;  // STA_SUB_*
  USHORT PeerDeauthReason;
  USHORT AuthExpectedSequence;
  ULONG ConnectionState;  // STA_CONN_*
  UCHAR BeaconLost;
  PSTA_BSS_ENTRY CurrentAp;  // holds one reference while set
  PSTA_BSS_ENTRY Candidates[STA_MAX_CANDIDATES];
  ULONG CandidateCount;
  ULONG CandidateIndex;
  PVOID AssocCompletionBuffer;  // 88-byte fallback of the association-completion indication
  NDIS_MINIPORT_TIMER AuthTimer;
  ULONG AuthAttempts;
  ULONG AuthTimerPeriod;  // ms
  NDIS_MINIPORT_TIMER AssocTimer;
  ULONG LastLinkQuality;
  PVOID OsScanRequestId;
  PDOT11_SCAN_REQUEST_V2 OsScanRequest;
  NDIS_MINIPORT_TIMER PeriodicTimer;
  PDOT11_SCAN_REQUEST_V2 DefaultScanRequest;
  ULONG DefaultScanRequestLength;
  ULONG ScanFlags;  // STA_SCAN_*
  ULONG BackgroundScanTicks;
  ULONGLONG LastLinkQualityTime;
  ULONG ScanBackoff;  // seconds
  ULONGLONG LastScanTime;
  ULONG ScanTimeValid;  // seconds
  ULONG RoamRssiA;
  ULONG RoamRssiB;
  ULONG RoamRssiBOnly;
  UCHAR RoamWanted;
  UCHAR RoamForBeaconLoss;
  UCHAR DirectedScan;
  ULONGLONG LastPmkidCheckTime;
  ULONG PmkidCandidateCount;
  STA_PMKID_CANDIDATE PmkidCandidates[STA_MAX_PMKID_CANDIDATES];
  ULONGLONG UcastExcludedCount;
  ULONGLONG McastExcludedCount;
  // The confirmation of a scan request answered without scanning, indicated once it returned.
  NDIS_MINIPORT_TIMER ScanConfirmTimer;
  PVOID DeferredScanRequestId;
  NDIS_STATUS DeferredScanStatus;
  // The running connection or roaming attempt: when it started and which start it indicated.
  ULONGLONG AttemptStartTime;
  ULONG AttemptIndicated;  // STA_ATTEMPT_*
  // Bounds the attempt as a whole; once it has fired the attempt is overdue (ConnectionLock): its
  // waits expire at once and no further try starts.
  NDIS_MINIPORT_TIMER AttemptTimer;
  BOOLEAN AttemptOverdue;
  // The OS's connect was accepted and waits for a scan before its CONNECTION_START (ConnectionLock).
  BOOLEAN ConnectAwaitsScan;
  // Bounds that wait: when it fires with the connect still waiting, the connection starts anyway.
  NDIS_MINIPORT_TIMER ConnectStartTimer;
  // Callbacks of the station's timers running now (interlocked); StaFree waits for none.
  volatile LONG TimerCallbacks;
};

inline void StaLockConnection(PSTA_CONTEXT station) {
  KeAcquireSpinLock(&station->ConnectionLock, &station->ConnectionLockIrql);
}
inline void StaUnlockConnection(PSTA_CONTEXT station) {
  KeReleaseSpinLock(&station->ConnectionLock, station->ConnectionLockIrql);
}

// The 802.11 layer reaches the record through this prefix.
static_assert(offsetof(STA_CONTEXT, Adapter) == offsetof(ieee80211_sta_prefix, Adapter));
static_assert(offsetof(STA_CONTEXT, AdapterHandle) == offsetof(ieee80211_sta_prefix, AdapterHandle));
static_assert(offsetof(STA_CONTEXT, Core) == offsetof(ieee80211_sta_prefix, Core));
static_assert(offsetof(STA_CONTEXT, Ic) == offsetof(ieee80211_sta_prefix, Ic));
static_assert(offsetof(STA_CONTEXT, Vap) == offsetof(ieee80211_sta_prefix, Vap));
