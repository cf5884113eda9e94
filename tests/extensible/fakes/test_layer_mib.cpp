// The 802.11 layer's MIB requests (see test_layer_mib.h).
#include "fakes/test_layer_mib.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "net80211/ieee80211_var.h"

namespace mibfake {

Mib& M() {
  // This state is separate from the one in stafake, with its own log and failure map. Each needs
  // its own Reset, and a failure meant for a request in this file belongs in this map.
  static Mib m;
  return m;
}
void Reset() { M() = Mib{}; }
bool Called(const std::string& name) { return Count(name) > 0; }
// Compares whole strings, so a request logged with its argument is counted only under that
// argument: "Hw11SetBeaconPeriod:100" is not found as "Hw11SetBeaconPeriod".
int Count(const std::string& name) { return static_cast<int>(std::count(M().calls.begin(), M().calls.end(), name)); }

namespace {
// The entry is logged even when the call is made to fail. Functions that do not come through here
// can neither be counted nor be failed by name.
NDIS_STATUS Call(const std::string& name) {
  M().calls.push_back(name);
  auto it = M().fail.find(name);
  return it == M().fail.end() ? NDIS_STATUS_SUCCESS : it->second;
}
}  // namespace

}  // namespace mibfake

using mibfake::Call;
using mibfake::M;

NDIS_STATUS Hw11QuerySupportedPhyTypes(ieee80211_ic* ic, ULONG capacity, DOT11_SUPPORTED_PHY_TYPES* out) {
  std::vector<ULONG> types = M().phy_types;
  // Once the hardware context exists, its PHY list takes precedence, so this answer agrees with
  // the ids the station uses elsewhere. The list in this state serves only when there is no
  // context.
  if (ic->ic_hw11 != nullptr) types.assign(ic->ic_hw11->PhyTypes, ic->ic_hw11->PhyTypes + ic->ic_hw11->PhyCount);
  const ULONG total = static_cast<ULONG>(types.size());
  const ULONG n = std::min(capacity, total);
  out->uTotalNumOfEntries = total;
  out->uNumOfEntries = n;
  for (ULONG i = 0; i < n; ++i) out->dot11PHYType[i] = static_cast<DOT11_PHY_TYPE>(types[i]);
  // The total is reported even when the list is cut, so the caller can size a second try. With two
  // PHYs and capacity 1, the total is 2, one entry is written and the status is overflow.
  return capacity < total ? NDIS_STATUS_BUFFER_OVERFLOW : NDIS_STATUS_SUCCESS;
}
// The return value is the id, so a failure set for this name is logged but cannot reach the
// caller.
ULONG Hw11QueryCurrentPhyId(ieee80211_vap*) { Call("Hw11QueryCurrentPhyId"); return M().current_phy_id; }
NDIS_STATUS Hw11SetCurrentPhyId(ieee80211_vap*, ULONG id) {
  const NDIS_STATUS st = Call("Hw11SetCurrentPhyId:" + std::to_string(id));
  // The stored id changes only on success (0), so a query after a refused set still gives the old
  // value.
  if (st == 0) M().current_phy_id = id;
  return st;
}
void Hw11SetBssType(ieee80211_ic*, ULONG type) { Call("Hw11SetBssType:" + std::to_string(type)); }
NDIS_STATUS Hw11SetPowerMgmtMode(ieee80211_vap*, const DOT11_POWER_MGMT_MODE* mode) {
  const NDIS_STATUS st = Call("Hw11SetPowerMgmtMode:" + std::to_string(mode->dot11PowerMode));
  if (st == 0) M().power_modes.push_back(*mode);
  return st;
}
NDIS_STATUS Hw11SetDesiredSsidList(ieee80211_vap*, const DOT11_SSID_LIST*) { return Call("Hw11SetDesiredSsidList"); }
// Hands out a pointer into the stored vector, not a copy. It is good until the next
// Hw11SetAdditionalIe or Reset, and the caller must not free it. With nothing stored, the pointer
// is null and the length 0. Both outputs are written even when a failure is injected.
NDIS_STATUS Hw11QueryAdditionalIe(ieee80211_vap*, PUCHAR* data, ULONG* length) {
  *data = M().additional_ie.empty() ? nullptr : M().additional_ie.data();
  *length = static_cast<ULONG>(M().additional_ie.size());
  return Call("Hw11QueryAdditionalIe");
}
NDIS_STATUS Hw11SetAdditionalIe(ieee80211_vap*, const UCHAR* data, ULONG length) {
  const NDIS_STATUS st = Call("Hw11SetAdditionalIe:" + std::to_string(length));
  if (st == 0) M().additional_ie.assign(data, data + length);
  return st;
}
NDIS_STATUS Hw11QueryStatistics(ieee80211_vap*, DOT11_STATISTICS* out, ULONG length, ULONG* written, ULONG* needed) {
  // The structure ends in an array with one element per PHY, so the size is the offset of that
  // array plus the configured number of entries, not the sizeof of the whole structure.
  const ULONG size = offsetof(DOT11_STATISTICS, PhyCounters) + M().statistics_phys * sizeof(DOT11_PHY_FRAME_STATISTICS);
  *needed = size;
  // The needed size is already set at this point, while the written size is left alone. A request
  // with a short buffer does not appear in the log.
  if (length < size) return NDIS_STATUS_BUFFER_OVERFLOW;
  out->MacUcastCounters.ullWEPExcludedCount = 77;  // overwritten by the station
  // Only these two counters are filled in; the rest of the caller's buffer keeps what it held.
  out->MacUcastCounters.ullReceivedFrameCount = 5;
  *written = size;
  return Call("Hw11QueryStatistics");
}
NTSTATUS Hw11ResetStatistics(ieee80211_vap*) {
  // Counts attempts: the increment comes before the status is chosen, so a failed reset is
  // included.
  M().stats_resets++;
  return Call("Hw11ResetStatistics");
}
// Reports only a length, the structure's size for OID_GEN_STATISTICS and 8 for any other OID. The
// buffer itself is not touched.
NDIS_STATUS Hw11QueryGeneralStatistics(ieee80211_vap*, NDIS_OID oid, PVOID, ULONG* written) {
  *written = oid == OID_GEN_STATISTICS ? sizeof(NDIS_STATISTICS_INFO) : 8;
  return Call("Hw11QueryGeneralStatistics");
}
UCHAR Hw11QueryMultiDomainCapabilityImplemented(ieee80211_ic*) { return M().multi_domain_implemented; }
UCHAR Hw11QueryMultiDomainCapabilityEnabled(ieee80211_ic*) { return M().multi_domain_enabled; }
NDIS_STATUS Hw11SetMultiDomainCapabilityEnabled(ieee80211_ic*, UCHAR enabled) {
  const NDIS_STATUS st = Call("Hw11SetMultiDomainCapabilityEnabled:" + std::to_string(enabled));
  if (st == 0) M().multi_domain_enabled = enabled;
  return st;
}
NDIS_STATUS Hw11QueryDataRateMappingTable(ieee80211_ic*, PVOID, ULONG) {
  const NDIS_STATUS st = Call("Hw11QueryDataRateMappingTable");
  // Success from the map lookup is turned into "not supported", the normal answer here. An entry
  // in the failure map replaces it with another status.
  return st == 0 ? STATUS_NOT_SUPPORTED : st;
}
NDIS_STATUS Hw11QueryCountryString(ieee80211_ic*, UCHAR* out) {
  // Exactly three bytes are copied and no terminator is added, so the caller must not treat the
  // result as a C string. The copy happens whatever status follows.
  std::memcpy(out, M().country, 3);
  return Call("Hw11QueryCountryString");
}
NDIS_STATUS Hw11SetCountryString(ieee80211_ic*, const char* country) {
  const NDIS_STATUS st = Call("Hw11SetCountryString");
  if (st == 0) std::memcpy(M().country, country, 3);
  return st;
}
NDIS_STATUS Hw11QuerySupportedCountryOrRegionString(ieee80211_ic*, PVOID, ULONG) {
  Call("Hw11QuerySupportedCountryOrRegionString");
  // The answer is fixed, so the failure map has no effect on it; the log still shows that the
  // request arrived.
  return NDIS_STATUS_NOT_SUPPORTED;
}
USHORT Hw11QueryRtsThreshold(ieee80211_vap*) { return static_cast<USHORT>(M().rts); }
NDIS_STATUS Hw11SetRtsThreshold(ieee80211_vap*, ULONG v) {
  const NDIS_STATUS st = Call("Hw11SetRtsThreshold:" + std::to_string(v));
  // 2347 is stored as 2346, and other values are kept as given. After setting 2347 the query
  // returns 2346, while the log entry still ends in 2347.
  if (st == 0) M().rts = v == 2347 ? 2346 : v;
  return st;
}
USHORT Hw11QueryFragmentationThreshold(ieee80211_vap*) { return static_cast<USHORT>(M().frag); }
NDIS_STATUS Hw11SetFragmentationThreshold(ieee80211_vap*, ULONG v) {
  const NDIS_STATUS st = Call("Hw11SetFragmentationThreshold:" + std::to_string(v));
  if (st == 0) M().frag = v;
  return st;
}
USHORT Hw11QueryBeaconPeriod(ieee80211_ic*) { return static_cast<USHORT>(M().beacon); }
NDIS_STATUS Hw11SetBeaconPeriod(ieee80211_ic*, ULONG v) {
  const NDIS_STATUS st = Call("Hw11SetBeaconPeriod:" + std::to_string(v));
  if (st == 0) M().beacon = v;
  return st;
}
UCHAR Hw11QueryAtimWindow(ieee80211_vap*) { return static_cast<UCHAR>(M().atim); }
// The window is logged but not stored, so Hw11QueryAtimWindow goes on returning the value the test
// configured.
NDIS_STATUS Hw11SetAtimWindow(ieee80211_vap*, ULONG v) { return Call("Hw11SetAtimWindow:" + std::to_string(v)); }
NDIS_STATUS Hw11SetQosEnabled(ieee80211_vap*, const DOT11_QOS_PARAMS* p) {
  return Call("Hw11SetQosEnabled:" + std::to_string(p->ucEnabledQoSProtocolFlags));
}
NDIS_STATUS Hw11QueryQosEnabled(ieee80211_vap*, DOT11_QOS_PARAMS* p) {
  // The flags are fixed at 1 and do not follow an earlier Hw11SetQosEnabled.
  p->ucEnabledQoSProtocolFlags = 1;
  return Call("Hw11QueryQosEnabled");
}
BOOLEAN Hw11QueryQosImplemented(ieee80211_vap*) { return M().qos_implemented; }
NDIS_STATUS Hw11SetPacketFilter(ieee80211_ic*, ULONG filter) {
  const NDIS_STATUS st = Call("Hw11SetPacketFilter:" + std::to_string(filter));
  if (st == 0) M().packet_filter = filter;
  return st;
}
NDIS_STATUS Hw11SetMulticastList(ieee80211_ic*, const UCHAR* addresses, ULONG length) {
  const NDIS_STATUS st = Call("Hw11SetMulticastList:" + std::to_string(length));
  // The length is in bytes, not addresses: two addresses arrive as 12 and are logged as
  // "Hw11SetMulticastList:12".
  if (st == 0) M().multicast.assign(addresses, addresses + length);
  return st;
}
NDIS_STATUS Hw11QueryMulticastList(ieee80211_ic*, PUCHAR out, ULONG* length) {
  const ULONG needed = static_cast<ULONG>(M().multicast.size());
  // The length is the buffer's capacity on entry and the size of the list on return. With 12 bytes
  // stored and room for 6, it becomes 12, nothing is copied and the status is overflow.
  if (*length < needed) {
    *length = needed;
    return NDIS_STATUS_BUFFER_OVERFLOW;
  }
  *length = needed;
  // An empty vector may have a null data pointer, which must not be handed to memcpy even for zero
  // bytes.
  if (needed != 0) std::memcpy(out, M().multicast.data(), needed);
  return NDIS_STATUS_SUCCESS;
}
NDIS_STATUS Hw11SetOperationalRateSet(ieee80211_ic*, const DOT11_RATE_SET* rates) {
  return Call("Hw11SetOperationalRateSet:" + std::to_string(rates->uRateSetLength));
}
void Hw11QueryOperationalRateSet(ieee80211_ic*, DOT11_RATE_SET* out) {
  std::memset(out, 0, sizeof(*out));
  out->uRateSetLength = 4;
  // Rates are in units of 500 kb/s, so these are 1, 2, 5.5 and 11 Mb/s. The set is fixed and does
  // not reflect Hw11SetOperationalRateSet.
  const UCHAR r[4] = {2, 4, 11, 22};
  std::memcpy(out->ucRateSet, r, 4);
}
NDIS_STATUS Hw11SetMacAddress(ieee80211_ic*, const UCHAR* addr) {
  // Recorded before the status is chosen, so an address that is then refused is in the list too.
  M().mac_addresses.emplace_back(addr, addr + 6);
  return Call("Hw11SetMacAddress");
}
NDIS_STATUS Hw11SetDefaultKey(ieee80211_vap*, const UCHAR* mac, ULONG index, BOOLEAN is_static, ULONG cipher,
                              ULONG key_length, const UCHAR* material) {
  const NDIS_STATUS st = Call("Hw11SetDefaultKey:" + std::to_string(index));
  // The key bytes are copied, so a test can compare them after the caller's buffer is gone.
  // Entries are appended: setting the same index twice keeps both, the newer one last. A refused
  // key leaves only its log entry.
  if (st == 0) M().default_keys.push_back({{mac, mac + 6}, index, is_static, cipher, key_length, {material, material + key_length}});
  return st;
}
NDIS_STATUS Hw11SetKeyMappingKey(ieee80211_vap*, const UCHAR* mac, ULONG direction, BOOLEAN is_static, ULONG cipher,
                                 ULONG key_length, const UCHAR* material) {
  const NDIS_STATUS st = Call("Hw11SetKeyMappingKey");
  // The entry has the same shape as a default key's, with the direction in place of the index. The
  // log name carries no argument, so keys are told apart through this list.
  if (st == 0) M().mapping_keys.push_back({{mac, mac + 6}, direction, is_static, cipher, key_length, {material, material + key_length}});
  return st;
}
void Hw11SetDefaultKeyId(ieee80211_vap*, ULONG index) {
  Call("Hw11SetDefaultKeyId:" + std::to_string(index));
  // There is no status to return, so the index is stored even if the failure map names this call.
  M().default_key_id = index;
}
USHORT Hw11QueryDefaultKeyId(ieee80211_vap*) { return static_cast<USHORT>(M().default_key_id); }
void Hw11SetAuthAlgorithm(ieee80211_vap*, ULONG algorithm) {
  Call("Hw11SetAuthAlgorithm:" + std::to_string(algorithm));
  M().auth_algorithm = algorithm;
}
ULONG Hw11QueryMaxPerStaDefaultKeyTables(ieee80211_ic*) { return 32; }
NDIS_STATUS Hw11SetCurrentRegDomain(ieee80211_ic*, ULONG) {
  Call("Hw11SetCurrentRegDomain");
  return NDIS_STATUS_NOT_SUPPORTED;
}
USHORT Hw11QueryCurrentRegDomain(ieee80211_ic*) { return 0x10; }
NDIS_STATUS Hw11SetCurrentChannel(ieee80211_ic*, ULONG number) {
  const NDIS_STATUS st = Call("Hw11SetCurrentChannel:" + std::to_string(number));
  // Success is reported as pending. The stored channel does not change here, so
  // Hw11QueryCurrentChannel gives the old number until the test updates it.
  return st == 0 ? NDIS_STATUS_PENDING : st;
}
NDIS_STATUS Hw11SetCurrentFrequency(ieee80211_ic*, ULONG number) {
  const NDIS_STATUS st = Call("Hw11SetCurrentFrequency:" + std::to_string(number));
  // Pending on success as for the channel, and the stored frequency likewise stays as it was.
  return st == 0 ? NDIS_STATUS_PENDING : st;
}
// The value is written before the status is chosen, so the output is filled in even when the query
// is made to fail.
NDIS_STATUS Hw11QueryCurrentChannel(ieee80211_ic*, ULONG* out) { *out = M().channel; return Call("Hw11QueryCurrentChannel"); }
NDIS_STATUS Hw11QueryCurrentFrequency(ieee80211_ic*, ULONG* out) { *out = M().frequency; return Call("Hw11QueryCurrentFrequency"); }
NDIS_STATUS Hw11QueryFrequencyBandsSupported(ieee80211_ic*, ULONG* out) { *out = 1; return Call("Hw11QueryFrequencyBandsSupported"); }
NDIS_STATUS Hw11QueryCCAModeSupported(ieee80211_ic*, ULONG* out) { *out = 1; return Call("Hw11QueryCCAModeSupported"); }
NDIS_STATUS Hw11QueryCurrentCCAMode(ieee80211_ic*, ULONG* out) { *out = 1; return Call("Hw11QueryCurrentCCAMode"); }
NDIS_STATUS Hw11QueryEdThreshold(ieee80211_ic*, LONG* out) { *out = -80; return Call("Hw11QueryEdThreshold"); }
ULONG Hw11QuerySupportedPowerLevels(ieee80211_ic*, DOT11_SUPPORTED_POWER_LEVELS* out) {
  std::memset(out, 0, sizeof(*out));
  out->uNumOfSupportedPowerLevels = 2;
  out->uTxPowerLevelValues[0] = 10;
  out->uTxPowerLevelValues[1] = 50;
  // The returned count matches the count in the structure; the entries after the first two are
  // zero from the memset.
  return 2;
}
ULONG Hw11QueryCurrentTxPowerLevel(ieee80211_ic*) { return 2; }
NDIS_STATUS Hw11QuerySupportedDataRatesValue(ieee80211_ic*, DOT11_SUPPORTED_DATA_RATES_VALUE_V2* out) {
  std::memset(out, 0, sizeof(*out));
  // One rate in each direction, 2 or 1 Mb/s; the remaining entries stay zero.
  out->ucSupportedTxDataRatesValue[0] = 2;
  out->ucSupportedRxDataRatesValue[0] = 2;
  return Call("Hw11QuerySupportedDataRatesValue");
}
void Hw11QueryStationId(ieee80211_ic*, UCHAR* out) {
  // A fixed address, independent of those recorded by Hw11SetMacAddress.
  const UCHAR id[6] = {0x00, 0x0B, 0x6B, 0x01, 0x02, 0x03};
  std::memcpy(out, id, 6);
}
NDIS_STATUS Hw11QueryRegDomainsSupportValue(ieee80211_ic*, ULONG capacity, DOT11_REG_DOMAINS_SUPPORT_VALUE* out) {
  const ULONG total = M().reg_domains;
  const ULONG n = std::min(capacity, total);
  out->uTotalNumOfEntries = total;
  out->uNumOfEntries = n;
  // Each entry pairs its index with a value counting up from 0x10, so three domains give 0x10,
  // 0x11 and 0x12. The first equals what Hw11QueryCurrentRegDomain returns.
  for (ULONG i = 0; i < n; i++) out->dot11RegDomainValue[i] = {i, 0x10 + i};
  return n < total ? NDIS_STATUS_BUFFER_OVERFLOW : NDIS_STATUS_SUCCESS;
}
NDIS_STATUS Hw11QueryRecvSensitivityList(ieee80211_ic*, ULONG capacity, DOT11_RECV_SENSITIVITY_LIST* list) {
  const ULONG total = M().recv_sensitivity_entries;
  const ULONG n = std::min(capacity, total);
  list->uTotalNumOfEntries = total;
  list->uNumOfEntries = n;
  for (ULONG i = 0; i < n; i++) list->dot11RecvSensitivity[i] = {static_cast<UCHAR>(2 + i), -90, -20};
  // The PHY id is an input that the caller places in the output structure. For that reason the
  // structure is not cleared first, unlike in several other queries here.
  Call("Hw11QueryRecvSensitivityList:" + std::to_string(list->uPhyId));
  return n < total ? NDIS_STATUS_BUFFER_OVERFLOW : NDIS_STATUS_SUCCESS;
}
// The state is part of the name, so a test can refuse one power state and accept the others.
NDIS_STATUS Hw11QueryPnpPower(ieee80211_ic*, NDIS_DEVICE_POWER_STATE state) {
  return Call("Hw11QueryPnpPower:" + std::to_string(state));
}
NDIS_STATUS Hw11QueryOptionalCapability(ieee80211_ic*, DOT11_OPTIONAL_CAPABILITY* out) {
  std::memset(out, 0, sizeof(*out));
  return Call("Hw11QueryOptionalCapability");
}
NDIS_STATUS Hw11QueryCurrentOptionalCapability(ieee80211_ic*, DOT11_CURRENT_OPTIONAL_CAPABILITY* out) {
  std::memset(out, 0, sizeof(*out));
  return Call("Hw11QueryCurrentOptionalCapability");
}
void Hw11QueryOperationModeCapability(ieee80211_ic*, DOT11_OPERATION_MODE_CAPABILITY* out) {
  std::memset(out, 0, sizeof(*out));
  // The bits include 4, the value that Hw11QueryCurrentOperationMode reports, so the current mode
  // is among the modes offered.
  out->uOpModeCapability = 0x80000004u;
}
void Hw11QueryCurrentOperationMode(ieee80211_ic*, DOT11_CURRENT_OPERATION_MODE* out) {
  out->uReserved = 0;
  out->uCurrentOpMode = 4;
}
ULONG Hw11QueryMsduLifetime(ieee80211_ic*) { return 512; }
BOOLEAN Hw11QueryCfPollable(ieee80211_ic*) { return FALSE; }
