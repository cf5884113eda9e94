// Native 802.11 requests of the 802.11 layer: the PHY and MAC MIB objects, scans, joins, ad hoc
// networks, ciphers and keys. Each answers for the PHY the interface has selected. The requests
// already declared in ieee80211_hw.h (Hw11StopScan, Hw11LeaveIbss, Hw11GetMacAddress,
// Hw11SetCountryString, Hw11JoinTimeout) belong to the same family.
#pragma once

#include <platform/dot11.h>
#include <platform/ndis.h>
#include <platform/nt.h>

#include "net80211/ieee80211_hw.h"

struct ieee80211_ic;
struct ieee80211_vap;
struct ieee80211_node;
struct ieee80211_key;
typedef struct _STA_BSS_ENTRY STA_BSS_ENTRY, *PSTA_BSS_ENTRY;

// Status values of this family that NDIS does not name.
constexpr NDIS_STATUS HW11_STATUS_11D_NOT_IMPLEMENTED = static_cast<NDIS_STATUS>(0xC0010004L);
constexpr NDIS_STATUS HW11_STATUS_PHY_ID_OUT_OF_RANGE = static_cast<NDIS_STATUS>(0xC0001114L);

// DOT11 cipher values of the requests.
enum : ULONG {
  HW11_CIPHER_NONE = 0,
  HW11_CIPHER_WEP40 = 1,
  HW11_CIPHER_TKIP = 2,
  HW11_CIPHER_CCMP = 4,
  HW11_CIPHER_WEP104 = 5,
  HW11_CIPHER_WEP = 0x101,
};
constexpr ULONG HW11_AUTH_RSNA_PSK = 7;

// ---- capabilities and operation mode ----
void Hw11QueryOperationModeCapability(ieee80211_ic* ic, DOT11_OPERATION_MODE_CAPABILITY* out);
NDIS_STATUS Hw11QueryOptionalCapability(ieee80211_ic* ic, DOT11_OPTIONAL_CAPABILITY* out);
NDIS_STATUS Hw11QueryCurrentOptionalCapability(ieee80211_ic* ic, DOT11_CURRENT_OPTIONAL_CAPABILITY* out);
void Hw11QueryCurrentOperationMode(ieee80211_ic* ic, DOT11_CURRENT_OPERATION_MODE* out);
NDIS_STATUS Hw11SetCurrentOperationMode(ieee80211_ic* ic, const DOT11_CURRENT_OPERATION_MODE* mode);
BOOLEAN Hw11QueryCfPollable(ieee80211_ic* ic);
ULONG Hw11QueryMsduLifetime(ieee80211_ic* ic);
NDIS_STATUS Hw11QueryPnpPower(ieee80211_ic* ic, NDIS_DEVICE_POWER_STATE state);
NDIS_STATUS Hw11QuerySupportedGuids(ieee80211_ic* ic);
NDIS_STATUS Hw11QueryDataRateMappingTable(ieee80211_ic* ic, PVOID out, ULONG length);

// ---- rates ----
NDIS_STATUS Hw11QuerySupportedDataRatesValue(ieee80211_ic* ic, DOT11_SUPPORTED_DATA_RATES_VALUE_V2* out);
void Hw11QueryOperationalRateSet(ieee80211_ic* ic, DOT11_RATE_SET* out);
// NDIS_STATUS_INVALID_DATA for more rates than a rate set holds (30); the set is unchanged then.
NDIS_STATUS Hw11SetOperationalRateSet(ieee80211_ic* ic, const DOT11_RATE_SET* rates);
NDIS_STATUS Hw11ValidateOperationalRates(ieee80211_ic* ic, ULONG phy_id, const UCHAR* rates, ULONG count);
ULONGLONG Hw11QueryLinkSpeed(ieee80211_vap* vap);
// capacity: entries that fit behind the list's fixed part.
NDIS_STATUS Hw11QueryRecvSensitivityList(ieee80211_ic* ic, ULONG capacity, DOT11_RECV_SENSITIVITY_LIST* list);
LONG Hw11GetRateRssiMin(ieee80211_ic* ic, UCHAR rate);
LONG Hw11GetRateRssiMax(ieee80211_ic* ic, UCHAR rate);

// ---- channels, frequency and PHY options ----
NDIS_STATUS Hw11QueryCurrentChannel(ieee80211_ic* ic, ULONG* out);
// NDIS_STATUS_PENDING: the change is queued and completes the pending OID request.
NDIS_STATUS Hw11SetCurrentChannel(ieee80211_ic* ic, ULONG number);
NDIS_STATUS Hw11QueryCurrentFrequency(ieee80211_ic* ic, ULONG* out);
NDIS_STATUS Hw11SetCurrentFrequency(ieee80211_ic* ic, ULONG number);
NDIS_STATUS Hw11QueryFrequencyBandsSupported(ieee80211_ic* ic, ULONG* out);
NDIS_STATUS Hw11QueryCCAModeSupported(ieee80211_ic* ic, ULONG* out);
NDIS_STATUS Hw11QueryCurrentCCAMode(ieee80211_ic* ic, ULONG* out);
NDIS_STATUS Hw11QueryEdThreshold(ieee80211_ic* ic, LONG* out);
NDIS_STATUS Hw11QueryShortPreambleOptionImplemented(ieee80211_ic* ic, BOOLEAN* out);
NDIS_STATUS Hw11QueryPbccOptionImplemented(ieee80211_ic* ic, BOOLEAN* out);
NDIS_STATUS Hw11QueryErpOption(ieee80211_ic* ic, BOOLEAN* out);
NDIS_STATUS Hw11QueryShortSlotTimeOptionImplemented(ieee80211_ic* ic, BOOLEAN* out);
NDIS_STATUS Hw11QueryShortSlotTimeOptionEnabled(ieee80211_ic* ic, BOOLEAN* out);

// ---- MAC parameters ----
NDIS_STATUS Hw11SetMacAddress(ieee80211_ic* ic, const UCHAR* addr);
void Hw11QueryStationId(ieee80211_ic* ic, UCHAR* out);
USHORT Hw11QueryRtsThreshold(ieee80211_vap* vap);
NDIS_STATUS Hw11SetRtsThreshold(ieee80211_vap* vap, ULONG value);
USHORT Hw11QueryFragmentationThreshold(ieee80211_vap* vap);
NDIS_STATUS Hw11SetFragmentationThreshold(ieee80211_vap* vap, ULONG value);
USHORT Hw11QueryBeaconPeriod(ieee80211_ic* ic);
NDIS_STATUS Hw11SetBeaconPeriod(ieee80211_ic* ic, ULONG value);
UCHAR Hw11QueryAtimWindow(ieee80211_vap* vap);
NDIS_STATUS Hw11SetAtimWindow(ieee80211_vap* vap, ULONG value);
ULONG Hw11QueryCurrentTxPowerLevel(ieee80211_ic* ic);
BOOLEAN Hw11QueryQosImplemented(ieee80211_vap* vap);
NDIS_STATUS Hw11QueryQosEnabled(ieee80211_vap* vap, DOT11_QOS_PARAMS* params);
NDIS_STATUS Hw11SetQosEnabled(ieee80211_vap* vap, const DOT11_QOS_PARAMS* params);
NDIS_STATUS Hw11SetPowerMgmtMode(ieee80211_vap* vap, const DOT11_POWER_MGMT_MODE* mode);
NDIS_STATUS Hw11QueryAdditionalIe(ieee80211_vap* vap, PUCHAR* data, ULONG* length);
NDIS_STATUS Hw11SetAdditionalIe(ieee80211_vap* vap, const UCHAR* data, ULONG length);

// ---- packet filter and multicast ----
NDIS_STATUS Hw11SetPacketFilter(ieee80211_ic* ic, ULONG filter);
BOOLEAN ieee80211_filter_allmulti(ieee80211_ic* ic);
BOOLEAN ieee80211_filter_promisc(ieee80211_ic* ic);
// length: a multiple of 6, at most 192 (the handler checks it; a longer list is cut at 32).
NDIS_STATUS Hw11SetMulticastList(ieee80211_ic* ic, const UCHAR* addresses, ULONG length);
NDIS_STATUS Hw11QueryMulticastList(ieee80211_ic* ic, PUCHAR out, ULONG* length);
ULONG ieee80211_mcast_count(ieee80211_ic* ic);
const UCHAR* ieee80211_mcast_list(ieee80211_ic* ic);

// ---- regulatory domain and country ----
extern const ULONG Hw11RegDomainValues[7];
UCHAR Hw11QueryMultiDomainCapabilityImplemented(ieee80211_ic* ic);
UCHAR Hw11QueryMultiDomainCapabilityEnabled(ieee80211_ic* ic);
NDIS_STATUS Hw11SetMultiDomainCapabilityEnabled(ieee80211_ic* ic, UCHAR enabled);
NDIS_STATUS Hw11QueryCountryString(ieee80211_ic* ic, UCHAR* out /* 3 bytes */);
NDIS_STATUS Hw11QuerySupportedCountryOrRegionString(ieee80211_ic* ic, PVOID out, ULONG length);
NDIS_STATUS Hw11QueryMultiDomainCapability(ieee80211_ic* ic, PVOID out, ULONG length);
NDIS_STATUS Hw11QueryRegDomainsSupportValue(ieee80211_ic* ic, ULONG capacity, DOT11_REG_DOMAINS_SUPPORT_VALUE* out);
USHORT Hw11QueryCurrentRegDomain(ieee80211_ic* ic);
NDIS_STATUS Hw11SetCurrentRegDomain(ieee80211_ic* ic, ULONG value);
NDIS_STATUS Hw11SetTxPowerLevel(ieee80211_ic* ic, ULONG value);
NDIS_STATUS Hw11SetRegulatoryDomainOverride(ieee80211_ic* ic, ULONG value);
// Private channel list: a 32-bit field the caller owns, the count, then per channel {16-bit MHz,
// 8-bit number, 8-bit maximum regulatory power, 32-bit flags}.
NDIS_STATUS Hw11QueryChannelList(ieee80211_ic* ic, PVOID out, ULONG capacity, ULONG* written, ULONG* needed);

// ---- statistics ----
NDIS_STATUS Hw11QueryStatistics(ieee80211_vap* vap, DOT11_STATISTICS* out, ULONG length, ULONG* written,
                                ULONG* needed);
NDIS_STATUS Hw11QueryGeneralStatistics(ieee80211_vap* vap, NDIS_OID oid, PVOID out, ULONG* written);
NTSTATUS Hw11ResetStatistics(ieee80211_vap* vap);

// ---- scan ----
// Called by the scan gate at DISPATCH_LEVEL. The request stays the caller's until the scan ends.
NDIS_STATUS Hw11StartScan(ieee80211_ic* ic, PDOT11_SCAN_REQUEST_V2 request, ULONG length);
void Hw11ScanComplete(ieee80211_ic* ic, BOOLEAN aborted);
ULONGLONG Hw11GetLastScanStartTime(ieee80211_ic* ic);

// ---- join and association ----
NDIS_STATUS Hw11JoinBss(ieee80211_vap* vap, STA_BSS_ENTRY* entry, ULONG beacon_count);
void Hw11JoinChannelReady(ieee80211_ic* ic);
void Hw11CompleteAssociation(ieee80211_vap* vap, NTSTATUS status);
NDIS_STATUS Hw11SetDesiredSsidList(ieee80211_vap* vap, const DOT11_SSID_LIST* list);

// ---- ad hoc ----
NDIS_STATUS Hw11StartIbss(ieee80211_vap* vap, ieee80211_node* ni, const UCHAR* bssid);
NDIS_STATUS Hw11StopIbss(ieee80211_vap* vap);
NDIS_STATUS Hw11JoinIbss(ieee80211_node* ni);

// ---- ciphers, authentication and keys ----
ULONG Hw11CipherAlgoToIndex(ULONG cipher);
void Hw11SetAuthAlgorithm(ieee80211_vap* vap, ULONG algorithm);
void Hw11SetCipherAlgorithm(ieee80211_vap* vap, BOOLEAN unicast, ULONG cipher);
// material: the key bytes (WEP) or a DOT11_KEY_ALGO_TKIP_MIC / DOT11_KEY_ALGO_CCMP record of
// key_length bytes; key_length 0 deletes the key.
NDIS_STATUS Hw11SetDefaultKey(ieee80211_vap* vap, const UCHAR* mac, ULONG index, BOOLEAN is_static, ULONG cipher,
                              ULONG key_length, const UCHAR* material);
void Hw11SetDefaultKeyId(ieee80211_vap* vap, ULONG index);
USHORT Hw11QueryDefaultKeyId(ieee80211_vap* vap);
NDIS_STATUS Hw11SetKeyMappingKey(ieee80211_vap* vap, const UCHAR* mac, ULONG direction, BOOLEAN is_static,
                                 ULONG cipher, ULONG key_length, const UCHAR* material);
NDIS_STATUS Hw11SetPerStaDefaultKey(ieee80211_vap* vap, const UCHAR* mac, ULONG index, BOOLEAN is_static,
                                    ULONG cipher, ULONG key_length, const UCHAR* material);
NDIS_STATUS Hw11InstallKey(ieee80211_vap* vap, ieee80211_key* key, ULONG index, BOOLEAN per_sta, BOOLEAN is_static,
                           ULONG cipher, ULONG key_length, const UCHAR* material, const UCHAR* mac);
// The installed key-mapping key of a peer, or NULL (no lookup while no such key is installed).
ieee80211_key* Hw11FindUnicastKey(ieee80211_vap* vap, const UCHAR* mac);
void Hw11DeleteAllKeys(ieee80211_vap* vap);
void Hw11DeleteNonStaticKeys(ieee80211_vap* vap);
ULONG Hw11DeleteKeysForAddress(ieee80211_vap* vap, const UCHAR* mac);
void Hw11RestoreKeys(ieee80211_ic* ic);
ULONG Hw11QueryMaxPerStaDefaultKeyTables(ieee80211_ic* ic);
