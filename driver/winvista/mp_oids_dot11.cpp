// Handlers of the Native 802.11 MAC and PHY OIDs and of the general OIDs with a handler: buffer
// and state checks in front of the 802.11 layer and the driver core.
#include "winvista/mp_oids_dot11.h"

#include <platform/dot11.h>

#include <cstring>

#include "extensible/sta_api.h"
#include "kyr/winvista/kyr_hw.h"
#include "net80211/ieee80211_oids.h"
#include "net80211/ieee80211_scan.h"

namespace {

// Answers general and 802.11 OIDs that the handler table routes here. A query checks the buffer
// length, gets the value from the adapter, the core or the 802.11 layer (through Ic and Vap) and
// returns it with the written or needed count; a set checks the length and, where it matters,
// state and range before it hands the value on. Handlers often leave a count untouched, so they
// rely on the dispatch functions to zero the counts first. Some requests are refused during a
// scan, which MpScanBlocksChange decides.
constexpr ULONG kScanBits = MP_FLAG_SCAN_FULL | MP_FLAG_SCAN_RESTRICTED | MP_FLAG_SCANNING;
// Filter bits that are accepted. One bit outside the mask makes MpSetPacketFilter refuse the whole
// filter: 0x11 fails because of 0x10, although 0x01 is covered.
constexpr ULONG kPacketFilterBits = 0x03FF002Fu;
constexpr NDIS_STATUS kIL = NDIS_STATUS_INVALID_LENGTH;
constexpr NDIS_STATUS kBO = NDIS_STATUS_BUFFER_OVERFLOW;

ieee80211_ic* Ic(PMP_ADAPTER a) { return StaGetIc(a->Station); }
ieee80211_vap* Vap(PMP_ADAPTER a) { return StaGetVap(a->Station); }

NDIS_STATUS Short(PULONG needed, ULONG n, NDIS_STATUS status) {
  *needed = n;
  return status;
}

// The caller must have checked for 4 bytes of room. Here and in GetUlong the value is copied with
// memcpy, as the buffer need not be aligned for a ULONG.
NDIS_STATUS PutUlong(PVOID buffer, ULONG value, PULONG written) {
  std::memcpy(buffer, &value, 4);
  *written = 4;
  return NDIS_STATUS_SUCCESS;
}

ULONG GetUlong(const void* buffer) {
  ULONG v;
  std::memcpy(&v, buffer, 4);
  return v;
}

// List answers: W from the entries returned, N from the entries in total, whatever the status.
void ListSizes(const void* list, ULONG head, ULONG entrySize, PULONG written, PULONG needed) {
  // The two counts are read from the first 8 bytes of the list, so this must run after the call
  // that fills them in. With 3 entries returned of 5, a head of 8 and entries of 4 bytes, written
  // becomes 20 and needed 28.
  const ULONG returned = GetUlong(list);
  const ULONG total = GetUlong(static_cast<const UCHAR*>(list) + 4);
  // Multiplied in 64 bits, since 0x40000000 entries of 4 bytes would come out as 0 in 32 bits.
  // Results too large for a ULONG are then reported as 0xFFFFFFFF.
  const ULONGLONG w = static_cast<ULONGLONG>(returned) * entrySize + head;
  const ULONGLONG n = static_cast<ULONGLONG>(total) * entrySize + head;
  *written = w > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(w);
  *needed = n > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(n);
}

// A fixed-size query: a short buffer gets (needed, status); the answer fills size bytes.
template <ULONG Size, NDIS_STATUS ShortStatus>
NDIS_STATUS Fixed(PVOID buffer, ULONG length, PULONG written, PULONG needed, ULONG value) {
  static_assert(Size == 4);
  // The value is an argument, so callers have already fetched it by now, even when the buffer
  // turns out too short.
  if (length < Size) return Short(needed, Size, ShortStatus);
  return PutUlong(buffer, value, written);
}

}  // namespace

// More than a test: when the bits are found it also calls ieee80211_scan_set_forced with 1. Use it
// only where TRUE leads to a refusal, which the handlers here answer as
// NDIS_STATUS_DOT11_MEDIA_IN_USE.
BOOLEAN MpScanBlocksChange(PMP_ADAPTER a, ULONG bits) {
  if (!MpTestFlag(a, bits)) return FALSE;
  ieee80211_scan_set_forced(Ic(a), 1);
  return TRUE;
}

// ---- queries ------------------------------------------------------------------------------------

NDIS_STATUS MpQueryPacketFilter(PMP_ADAPTER a, PVOID b, ULONG l, PULONG w, PULONG n) {
  // Answers from the adapter's copy, which MpSetPacketFilter renews only after the layer has
  // accepted a filter.
  return Fixed<4, kIL>(b, l, w, n, a->PacketFilter);
}

NDIS_STATUS MpQueryGeneralStatistics(PMP_ADAPTER a, PVOID b, ULONG l, PULONG w, PULONG n) {
  if (l < sizeof(NDIS_STATISTICS_INFO)) return Short(n, sizeof(NDIS_STATISTICS_INFO), kBO);
  // Cleared first, so that fields nobody fills in read as zero and no old buffer content passes
  // for a counter.
  std::memset(b, 0, sizeof(NDIS_STATISTICS_INFO));
  auto* info = static_cast<PNDIS_STATISTICS_INFO>(b);
  info->Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
  info->Header.Revision = NDIS_STATISTICS_INFO_REVISION_1;
  info->Header.Size = sizeof(NDIS_STATISTICS_INFO);
  return Hw11QueryGeneralStatistics(Vap(a), OID_GEN_STATISTICS, b, w);
}

NDIS_STATUS MpQueryPnpPower(PMP_ADAPTER a, PVOID b, ULONG l, PULONG w, PULONG n) {
  UNREFERENCED_PARAMETER(w);
  // A short buffer is told the 4 bytes the state takes, so that the caller can ask again.
  if (l < 4) return Short(n, 4, kIL);
  // The buffer is input here: it holds the power state asked about. The answer is the status
  // alone, and written stays at the zero set by MpQueryInformation.
  const ULONG state = GetUlong(b);
  // Only D0 to D3, numerically 1 to 4, reach the cast below; the unspecified state 0 is refused.
  if (state < NdisDeviceStateD0 || state > NdisDeviceStateD3) return NDIS_STATUS_INVALID_DATA;
  return Hw11QueryPnpPower(Ic(a), static_cast<NDIS_DEVICE_POWER_STATE>(state));
}

NDIS_STATUS MpQueryMulticastList(PMP_ADAPTER a, PVOID b, ULONG l, PULONG w, PULONG n) {
  // Only whole 6-byte addresses: 12 bytes hold two, 13 are refused with needed left at zero.
  // Length 0 passes and goes on to the layer.
  if (l % 6 != 0) return kIL;
  ULONG length = l;
  const NDIS_STATUS status = Hw11QueryMulticastList(Ic(a), static_cast<PUCHAR>(b), &length);
  // length goes in as the room in the buffer; what the layer leaves in it counts as bytes written
  // on success and as bytes needed otherwise.
  if (status == NDIS_STATUS_SUCCESS) *w = length;
  else *n = length;
  return status;
}

NDIS_STATUS MpQueryMpduMaxLength(PMP_ADAPTER a, PVOID b, ULONG l, PULONG w, PULONG n) {
  return Fixed<4, kIL>(b, l, w, n, a->MaxMpduLength);
}

NDIS_STATUS MpQueryOperationModeCapability(PMP_ADAPTER a, PVOID b, ULONG l, PULONG w, PULONG n) {
  if (l < sizeof(DOT11_OPERATION_MODE_CAPABILITY)) return Short(n, sizeof(DOT11_OPERATION_MODE_CAPABILITY), kIL);
  Hw11QueryOperationModeCapability(Ic(a), static_cast<PDOT11_OPERATION_MODE_CAPABILITY>(b));
  *w = sizeof(DOT11_OPERATION_MODE_CAPABILITY);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpQueryCurrentOperationMode(PMP_ADAPTER a, PVOID b, ULONG l, PULONG w, PULONG n) {
  if (l < sizeof(DOT11_CURRENT_OPERATION_MODE)) return Short(n, sizeof(DOT11_CURRENT_OPERATION_MODE), kBO);
  Hw11QueryCurrentOperationMode(Ic(a), static_cast<PDOT11_CURRENT_OPERATION_MODE>(b));
  *w = sizeof(DOT11_CURRENT_OPERATION_MODE);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpQueryAtimWindow(PMP_ADAPTER a, PVOID b, ULONG l, PULONG w, PULONG n) {
  return Fixed<4, kIL>(b, l, w, n, Hw11QueryAtimWindow(Vap(a)));
}

NDIS_STATUS MpQueryOptionalCapability(PMP_ADAPTER a, PVOID b, ULONG l, PULONG w, PULONG n) {
  if (l < sizeof(DOT11_OPTIONAL_CAPABILITY)) return Short(n, sizeof(DOT11_OPTIONAL_CAPABILITY), kIL);
  const NDIS_STATUS status = Hw11QueryOptionalCapability(Ic(a), static_cast<PDOT11_OPTIONAL_CAPABILITY>(b));
  if (status == NDIS_STATUS_SUCCESS) *w = sizeof(DOT11_OPTIONAL_CAPABILITY);
  return status;
}

NDIS_STATUS MpQueryCurrentOptionalCapability(PMP_ADAPTER a, PVOID b, ULONG l, PULONG w, PULONG n) {
  if (l < sizeof(DOT11_CURRENT_OPTIONAL_CAPABILITY))
    return Short(n, sizeof(DOT11_CURRENT_OPTIONAL_CAPABILITY), kIL);
  const NDIS_STATUS status =
      Hw11QueryCurrentOptionalCapability(Ic(a), static_cast<PDOT11_CURRENT_OPTIONAL_CAPABILITY>(b));
  if (status == NDIS_STATUS_SUCCESS) *w = sizeof(DOT11_CURRENT_OPTIONAL_CAPABILITY);
  return status;
}

NDIS_STATUS MpQueryStationId(PMP_ADAPTER a, PVOID b, ULONG l, PULONG w, PULONG n) {
  if (l < 6) return Short(n, 6, kIL);
  Hw11QueryStationId(Ic(a), static_cast<PUCHAR>(b));
  *w = 6;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpQueryCfPollable(PMP_ADAPTER a, PVOID b, ULONG l, PULONG w, PULONG n) {
  return Fixed<4, kIL>(b, l, w, n, Hw11QueryCfPollable(Ic(a)) ? 1u : 0u);
}

NDIS_STATUS MpQueryOperationalRateSet(PMP_ADAPTER a, PVOID b, ULONG l, PULONG w, PULONG n) {
  if (l < sizeof(DOT11_RATE_SET)) return Short(n, sizeof(DOT11_RATE_SET), kBO);
  Hw11QueryOperationalRateSet(Ic(a), static_cast<PDOT11_RATE_SET>(b));
  *w = sizeof(DOT11_RATE_SET);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpQueryBeaconPeriod(PMP_ADAPTER a, PVOID b, ULONG l, PULONG w, PULONG n) {
  return Fixed<4, kBO>(b, l, w, n, Hw11QueryBeaconPeriod(Ic(a)));
}

NDIS_STATUS MpQueryRtsThreshold(PMP_ADAPTER a, PVOID b, ULONG l, PULONG w, PULONG n) {
  return Fixed<4, kBO>(b, l, w, n, Hw11QueryRtsThreshold(Vap(a)));
}

NDIS_STATUS MpQueryRetryLimit(PMP_ADAPTER a, PVOID b, ULONG l, PULONG w, PULONG n) {
  // Both the short and the long retry limit are routed here, so the two OIDs report the same
  // value. MpQueryMsduLifetime serves its transmit and receive OIDs in the same way.
  return Fixed<4, kIL>(b, l, w, n, kyr_hw_get_retry_limit(a->Core));
}

NDIS_STATUS MpQueryFragmentationThreshold(PMP_ADAPTER a, PVOID b, ULONG l, PULONG w, PULONG n) {
  return Fixed<4, kBO>(b, l, w, n, Hw11QueryFragmentationThreshold(Vap(a)));
}

NDIS_STATUS MpQueryMsduLifetime(PMP_ADAPTER a, PVOID b, ULONG l, PULONG w, PULONG n) {
  return Fixed<4, kIL>(b, l, w, n, Hw11QueryMsduLifetime(Ic(a)));
}

NDIS_STATUS MpQuerySupportedPhyTypes(PMP_ADAPTER a, PVOID b, ULONG l, PULONG w, PULONG n) {
  if (l < 8) return Short(n, 8, kIL);
  // Behind the 8-byte head each PHY type takes 4 bytes: a buffer of 19 has room for (19 - 8) / 4 =
  // 2. The check above keeps the subtraction from wrapping.
  const NDIS_STATUS status = Hw11QuerySupportedPhyTypes(Ic(a), (l - 8) / 4, static_cast<PDOT11_SUPPORTED_PHY_TYPES>(b));
  // Runs for refusals too, so a caller whose buffer held too few entries learns the full size from
  // the total count.
  ListSizes(b, 8, 4, w, n);
  return status;
}

NDIS_STATUS MpQueryCurrentRegDomain(PMP_ADAPTER a, PVOID b, ULONG l, PULONG w, PULONG n) {
  return Fixed<4, kBO>(b, l, w, n, Hw11QueryCurrentRegDomain(Ic(a)));
}

NDIS_STATUS MpQueryTempType(PMP_ADAPTER, PVOID b, ULONG l, PULONG w, PULONG n) {
  return Fixed<4, kIL>(b, l, w, n, dot11_temp_type_1);
}

NDIS_STATUS MpQueryDiversitySupport(PMP_ADAPTER a, PVOID b, ULONG l, PULONG w, PULONG n) {
  return Fixed<4, kIL>(b, l, w, n, kyr_hw_get_diversity_support(a->Core));
}

NDIS_STATUS MpQuerySupportedPowerLevels(PMP_ADAPTER a, PVOID b, ULONG l, PULONG w, PULONG n) {
  if (l < sizeof(DOT11_SUPPORTED_POWER_LEVELS)) return Short(n, sizeof(DOT11_SUPPORTED_POWER_LEVELS), kIL);
  Hw11QuerySupportedPowerLevels(Ic(a), static_cast<PDOT11_SUPPORTED_POWER_LEVELS>(b));
  *w = sizeof(DOT11_SUPPORTED_POWER_LEVELS);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpQueryCurrentTxPowerLevel(PMP_ADAPTER a, PVOID b, ULONG l, PULONG w, PULONG n) {
  return Fixed<4, kIL>(b, l, w, n, Hw11QueryCurrentTxPowerLevel(Ic(a)));
}

NDIS_STATUS MpQueryCurrentChannel(PMP_ADAPTER a, PVOID b, ULONG l, PULONG w, PULONG n) {
  if (l < 4) return Short(n, 4, kBO);
  const NDIS_STATUS status = Hw11QueryCurrentChannel(Ic(a), static_cast<PULONG>(b));
  *w = 4;
  return status;
}

namespace {
// The layer function is a template argument, so the ULONG queries below differ only in that
// function and in the status for a short buffer.
template <NDIS_STATUS (*Query)(ieee80211_ic*, ULONG*)>
NDIS_STATUS UlongFromLayer(PMP_ADAPTER a, PVOID b, ULONG l, PULONG w, PULONG n, NDIS_STATUS shortStatus) {
  if (l < 4) return Short(n, 4, shortStatus);
  // The layer writes to a local, so a failed query leaves the caller's buffer and written as they
  // were.
  ULONG v = 0;
  const NDIS_STATUS status = Query(Ic(a), &v);
  if (status == NDIS_STATUS_SUCCESS) PutUlong(b, v, w);
  return status;
}
// The layer wants a LONG pointer and UlongFromLayer passes a ULONG one. The bits go through
// unchanged, so a reader of the answer has to take the 4 bytes as signed.
NDIS_STATUS QueryEd(ieee80211_ic* ic, ULONG* out) { return Hw11QueryEdThreshold(ic, reinterpret_cast<LONG*>(out)); }
}  // namespace

NDIS_STATUS MpQueryCcaModeSupported(PMP_ADAPTER a, PVOID b, ULONG l, PULONG w, PULONG n) {
  return UlongFromLayer<Hw11QueryCCAModeSupported>(a, b, l, w, n, kIL);
}
NDIS_STATUS MpQueryCurrentCcaMode(PMP_ADAPTER a, PVOID b, ULONG l, PULONG w, PULONG n) {
  return UlongFromLayer<Hw11QueryCurrentCCAMode>(a, b, l, w, n, kIL);
}
NDIS_STATUS MpQueryEdThreshold(PMP_ADAPTER a, PVOID b, ULONG l, PULONG w, PULONG n) {
  return UlongFromLayer<QueryEd>(a, b, l, w, n, kIL);
}
NDIS_STATUS MpQueryCurrentFrequency(PMP_ADAPTER a, PVOID b, ULONG l, PULONG w, PULONG n) {
  return UlongFromLayer<Hw11QueryCurrentFrequency>(a, b, l, w, n, kBO);
}
NDIS_STATUS MpQueryFrequencyBandsSupported(PMP_ADAPTER a, PVOID b, ULONG l, PULONG w, PULONG n) {
  return UlongFromLayer<Hw11QueryFrequencyBandsSupported>(a, b, l, w, n, kIL);
}

NDIS_STATUS MpQueryRegDomainsSupportValue(PMP_ADAPTER a, PVOID b, ULONG l, PULONG w, PULONG n) {
  // Head and entry are 8 bytes each, so the 16 asked for covers one entry. Below 8 bytes, l / 8 -
  // 1 would wrap to a huge capacity; at 8 it is 0 and at 31 it is 2.
  if (l < 8) return Short(n, 16, kBO);
  const NDIS_STATUS status =
      Hw11QueryRegDomainsSupportValue(Ic(a), l / 8 - 1, static_cast<PDOT11_REG_DOMAINS_SUPPORT_VALUE>(b));
  ListSizes(b, 8, 8, w, n);
  return status;
}

namespace {
template <typename List, NTSTATUS (*Get)(kyr_softc*, ULONG, List*)>
NDIS_STATUS AntennaList(PMP_ADAPTER a, PVOID b, ULONG l, PULONG w, PULONG n) {
  // Same size arithmetic as for the regulatory domain list, but the entries come from the core,
  // not from the 802.11 layer.
  if (l < 8) return Short(n, 16, kIL);
  const NDIS_STATUS status = Get(a->Core, l / 8 - 1, static_cast<List*>(b));
  ListSizes(b, 8, 8, w, n);
  return status;
}
}  // namespace

NDIS_STATUS MpQuerySupportedTxAntenna(PMP_ADAPTER a, PVOID b, ULONG l, PULONG w, PULONG n) {
  return AntennaList<DOT11_SUPPORTED_ANTENNA_LIST, kyr_hw_get_tx_antennas>(a, b, l, w, n);
}
NDIS_STATUS MpQuerySupportedRxAntenna(PMP_ADAPTER a, PVOID b, ULONG l, PULONG w, PULONG n) {
  return AntennaList<DOT11_SUPPORTED_ANTENNA_LIST, kyr_hw_get_rx_antennas>(a, b, l, w, n);
}
NDIS_STATUS MpQueryDiversitySelectionRx(PMP_ADAPTER a, PVOID b, ULONG l, PULONG w, PULONG n) {
  return AntennaList<DOT11_DIVERSITY_SELECTION_RX_LIST, kyr_hw_get_diversity_selection>(a, b, l, w, n);
}

NDIS_STATUS MpQuerySupportedDataRatesValue(PMP_ADAPTER a, PVOID b, ULONG l, PULONG w, PULONG n) {
  if (l < sizeof(DOT11_SUPPORTED_DATA_RATES_VALUE_V2))
    return Short(n, sizeof(DOT11_SUPPORTED_DATA_RATES_VALUE_V2), kIL);
  const NDIS_STATUS status =
      Hw11QuerySupportedDataRatesValue(Ic(a), static_cast<PDOT11_SUPPORTED_DATA_RATES_VALUE_V2>(b));
  if (status == NDIS_STATUS_SUCCESS) *w = sizeof(DOT11_SUPPORTED_DATA_RATES_VALUE_V2);
  return status;
}

NDIS_STATUS MpQueryMultiDomainCapabilityEnabled(PMP_ADAPTER a, PVOID b, ULONG l, PULONG w, PULONG n) {
  if (l < 1) return Short(n, 1, kBO);
  if (!Hw11QueryMultiDomainCapabilityImplemented(Ic(a))) return HW11_STATUS_11D_NOT_IMPLEMENTED;
  *static_cast<PUCHAR>(b) = Hw11QueryMultiDomainCapabilityEnabled(Ic(a));
  *w = 1;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpQueryCountryString(PMP_ADAPTER a, PVOID b, ULONG l, PULONG w, PULONG n) {
  *n = 3;
  // needed is already 3 here and stays so on every path, success included.
  if (l < 3) return kBO;
  if (!Hw11QueryMultiDomainCapabilityImplemented(Ic(a))) return HW11_STATUS_11D_NOT_IMPLEMENTED;
  if (!Hw11QueryMultiDomainCapabilityEnabled(Ic(a))) return NDIS_STATUS_INVALID_DATA;
  // Stands last because it has a side effect in the layer: requests that fail for length or for a
  // feature that is absent or switched off must not trigger it.
  if (MpScanBlocksChange(a, MP_FLAG_SCANNING)) return NDIS_STATUS_DOT11_MEDIA_IN_USE;
  const NDIS_STATUS status = Hw11QueryCountryString(Ic(a), static_cast<PUCHAR>(b));
  if (status == NDIS_STATUS_SUCCESS) *w = 3;
  return status;
}

// ---- sets ---------------------------------------------------------------------------------------

NDIS_STATUS MpSetPacketFilter(PMP_ADAPTER a, PVOID b, ULONG l, PULONG r, PULONG n) {
  // Exactly 4 bytes; a longer buffer is refused as well, unlike in the threshold sets below.
  if (l != 4) return Short(n, 4, kIL);
  *r = 4;
  const ULONG filter = GetUlong(b);
  if ((filter & ~kPacketFilterBits) != 0) return NDIS_STATUS_NOT_SUPPORTED;
  const NDIS_STATUS status = Hw11SetPacketFilter(Ic(a), filter);
  // Stored only after the layer took it, so the adapter does not show a filter that was refused.
  // The exchange makes a concurrent reader see either the old or the new value.
  if (status == NDIS_STATUS_SUCCESS) InterlockedExchange((volatile LONG*)&a->PacketFilter, (LONG)filter);
  return status;
}

NDIS_STATUS MpSetMulticastList(PMP_ADAPTER a, PVOID b, ULONG l, PULONG r, PULONG n) {
  *n = 6;
  if (l % 6 != 0) return kIL;
  // 192 bytes are 32 addresses, the number the maximum list size rows report; 198 bytes would be
  // 33 and are refused. Length 0 passes as an empty list.
  if (l > 192) return Short(n, 192, NDIS_STATUS_MULTICAST_FULL);
  *r = l;
  return Hw11SetMulticastList(Ic(a), static_cast<const UCHAR*>(b), l);
}

NDIS_STATUS MpSetAtimWindow(PMP_ADAPTER a, PVOID b, ULONG l, PULONG r, PULONG n) {
  // Only the plain station mode would take it; the adapter holds extensible station or monitor.
  if (a->OperationMode != 1 || a->Dot11State != MP_DOT11_STATE_INIT) return STATUS_INVALID_DEVICE_STATE;
  if (l < 4) return Short(n, 4, kIL);
  const NDIS_STATUS status = Hw11SetAtimWindow(Vap(a), GetUlong(b));
  *r = 4;
  return status;
}

NDIS_STATUS MpSetOperationalRateSet(PMP_ADAPTER a, PVOID b, ULONG l, PULONG r, PULONG n) {
  // The state is checked before the buffer, so in the wrong state a short buffer gets the state
  // error and needed stays zero.
  if (a->Dot11State != MP_DOT11_STATE_INIT) return STATUS_INVALID_DEVICE_STATE;
  if (l < 4) return Short(n, 4, kIL);
  const ULONG count = GetUlong(b);
  // The range also protects the sums below: a count of 0xFFFFFFFE plus 4 would wrap to 2 and slip
  // past the length check.
  if (count < 1 || count > 126) return Short(n, 4, NDIS_STATUS_INVALID_DATA);
  if (l < count + 4) return Short(n, count + 4, kIL);
  DOT11_RATE_SET set;
  std::memset(&set, 0, sizeof(set));
  // A set longer than the record keeps its count; the 802.11 layer refuses it.
  std::memcpy(&set, b, count + 4 < sizeof(set) ? count + 4 : sizeof(set));
  *r = count + 4;
  return Hw11SetOperationalRateSet(Ic(a), &set);
}

NDIS_STATUS MpSetBeaconPeriod(PMP_ADAPTER a, PVOID b, ULONG l, PULONG r, PULONG n) {
  if (a->Dot11State != MP_DOT11_STATE_INIT) return STATUS_INVALID_DEVICE_STATE;
  if (l < 4) return Short(n, 4, kIL);
  const ULONG v = GetUlong(b);
  // The beacon interval is a 16-bit field in 802.11 frames, which sets the upper limit.
  if (v == 0 || v > 65535) return NDIS_STATUS_INVALID_DATA;
  const NDIS_STATUS status = Hw11SetBeaconPeriod(Ic(a), v);
  *r = 4;
  return status;
}

NDIS_STATUS MpSetRtsThreshold(PMP_ADAPTER a, PVOID b, ULONG l, PULONG r, PULONG n) {
  if (l < 4) return Short(n, 4, kIL);
  const ULONG v = GetUlong(b);
  // Zero is allowed, and Dot11State is not checked, so the threshold can be set outside the INIT
  // state too.
  if (v > 2347) return NDIS_STATUS_INVALID_DATA;
  const NDIS_STATUS status = Hw11SetRtsThreshold(Vap(a), v);
  *r = 4;
  return status;
}

NDIS_STATUS MpSetFragmentationThreshold(PMP_ADAPTER a, PVOID b, ULONG l, PULONG r, PULONG n) {
  if (l < 4) return Short(n, 4, kIL);
  const ULONG v = GetUlong(b);
  // Both limits are themselves valid; unlike the RTS threshold, values that are too small are
  // refused.
  if (v < DOT11_MIN_PDU_SIZE || v > DOT11_MAX_PDU_SIZE) return NDIS_STATUS_INVALID_DATA;
  const NDIS_STATUS status = Hw11SetFragmentationThreshold(Vap(a), v);
  *r = 4;
  return status;
}

NDIS_STATUS MpSetCurrentRegDomain(PMP_ADAPTER a, PVOID b, ULONG l, PULONG r, PULONG n) {
  if (a->Dot11State != MP_DOT11_STATE_INIT) return STATUS_INVALID_DEVICE_STATE;
  if (l < 4) return Short(n, 4, kIL);
  const NDIS_STATUS status = Hw11SetCurrentRegDomain(Ic(a), GetUlong(b));
  *r = 4;
  return status;
}

namespace {
NDIS_STATUS SetTuning(PMP_ADAPTER a, PVOID b, ULONG l, PULONG r, PULONG n, ULONG maximum,
                      NDIS_STATUS (*set)(ieee80211_ic*, ULONG)) {
  // Refusals come in the order state, radio, scan, length, value. MpScanBlocksChange has a side
  // effect, so it stands behind the two checks that would refuse the request anyway.
  if (a->Dot11State != MP_DOT11_STATE_INIT) return STATUS_INVALID_DEVICE_STATE;
  if (MpTestFlag(a, MP_FLAG_RADIO_OFF)) return STATUS_NDIS_DOT11_POWER_STATE_INVALID;
  if (MpScanBlocksChange(a, kScanBits)) return NDIS_STATUS_DOT11_MEDIA_IN_USE;
  if (l < 4) return Short(n, 4, kIL);
  const ULONG v = GetUlong(b);
  // Zero is out of range for both users: channels run from 1 to 14 and frequency values from 1 to
  // 200.
  if (v == 0 || v > maximum) return Short(n, 4, NDIS_STATUS_INVALID_DATA);
  *r = 4;
  return set(Ic(a), v);
}
}  // namespace

NDIS_STATUS MpSetCurrentChannel(PMP_ADAPTER a, PVOID b, ULONG l, PULONG r, PULONG n) {
  return SetTuning(a, b, l, r, n, 14, Hw11SetCurrentChannel);
}

NDIS_STATUS MpSetCurrentFrequency(PMP_ADAPTER a, PVOID b, ULONG l, PULONG r, PULONG n) {
  return SetTuning(a, b, l, r, n, 200, Hw11SetCurrentFrequency);
}

NDIS_STATUS MpSetMultiDomainCapabilityEnabled(PMP_ADAPTER a, PVOID b, ULONG l, PULONG r, PULONG n) {
  if (l < 1) return Short(n, 1, kBO);
  *r = 1;
  if (MpScanBlocksChange(a, MP_FLAG_SCANNING)) return NDIS_STATUS_DOT11_MEDIA_IN_USE;
  return Hw11SetMultiDomainCapabilityEnabled(Ic(a), *static_cast<const UCHAR*>(b));
}

// ---- methods ------------------------------------------------------------------------------------

NDIS_STATUS MpQueryRecvSensitivityList(PMP_ADAPTER a, PVOID b, ULONG in, ULONG out, PULONG w, PULONG r, PULONG n) {
  UNREFERENCED_PARAMETER(r);
  // 24 bytes are a 4-byte id, two 4-byte counts and one 12-byte entry. Both lengths are checked
  // because the same buffer carries the request in and the list out.
  if (in < 24 || out < 24) return Short(n, 24, kIL);
  const NDIS_STATUS status =
      Hw11QueryRecvSensitivityList(Ic(a), (out - 12) / 12, static_cast<PDOT11_RECV_SENSITIVITY_LIST>(b));
  // A refused PHY id leaves the caller's counts in the buffer: they size no answer.
  if (status != NDIS_STATUS_SUCCESS && status != NDIS_STATUS_INVALID_LENGTH && status != NDIS_STATUS_BUFFER_OVERFLOW) {
    *w = 0;
    *n = 0;
    return status;
  }
  // The counts start behind the id, hence the offset of 4, while the head of 12 includes the id.
  // With 2 entries returned of 5, written is 36 and needed 72.
  ListSizes(static_cast<PUCHAR>(b) + 4, 12, 12, w, n);
  return status;
}
