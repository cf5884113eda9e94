// The PHY and MAC MIB objects of the 802.11 layer: capabilities and operation mode, rates,
// channels and PHY options, MAC parameters, packet filter and multicast list, regulatory
// domain and country, statistics.
#include "net80211/ieee80211_oids.h"

#include <cstring>

#include "kyr/winvista/kyr_hw.h"
#include "net80211/ieee80211_proto.h"
#include "net80211/ieee80211_var.h"
#include "winvista/mp_alloc.h"

// Answers and applies 802.11 settings and counters against the radio record, the interface and the
// PHY table in ic_hw11. Many requests just read a field, or clamp and store one; a channel change
// instead returns pending and is finished later through a completion callback. The selected PHY's
// type or mode often decides whether a request is answered and which rate set it uses. Stored
// rates carry flag bits beside the value, so queries mask them and the setter marks them anew.
// Queries of variable length work out the needed size before they write entries.
const ULONG Hw11RegDomainValues[7] = {0x00, 0x10, 0x20, 0x30, 0x31, 0x32, 0x40};

namespace {

constexpr ULONG kOpModeExtSta = DOT11_OPERATION_MODE_EXTENSIBLE_STATION;
constexpr ULONG kOpModeMonitor = DOT11_OPERATION_MODE_NETWORK_MONITOR;
constexpr ULONG kPowerModeActive = 1;   // dot11_power_mode_active
constexpr ULONG kPowerSaveLevelFast = 2;  // DOT11_POWER_SAVING_FAST_PSP
constexpr ULONG kFilterAllMulticast = 0x100004;
constexpr ULONG kFilterPromiscuous = 0x2200020;
constexpr ULONG kSupportedStatistics = 0x471;


// Bounds a stored count by the array size, so that loops over rs_rates stay inside it even when
// rs_nrates is larger.
inline int rate_count(const ieee80211_rateset* rs) {
  return rs->rs_nrates > IEEE80211_RATE_MAXSIZE ? IEEE80211_RATE_MAXSIZE : rs->rs_nrates;
}

// The selected PHY's type, with the message the option queries give for a PHY without one.
ULONG option_phy_type(ieee80211_ic* ic, const char* function) {
  const ULONG type = Hw11GetCurrentPhyType(ic);
  if (type == 0) {
    if (function != nullptr)
      kyr_debug_print("%s: Unsupported PHY mode.\n", function);
    else
      kyr_debug_print("Unsupported PHY type\n");
  }
  return type;
}

inline bool is_hrdsss_or_erp(ULONG type) { return type == HW11_PHY_TYPE_HRDSSS || type == HW11_PHY_TYPE_ERP; }

ULONG clamp(ULONG v, ULONG lo, ULONG hi) { return v < lo ? lo : (v > hi ? hi : v); }

// The channel of a number in a mode; number 0 (which the lookup reads as any) has none.
ieee80211_channel* channel_in_mode(ieee80211_ic* ic, ULONG number, ULONG mode) {
  if (number == 0 || number > 0xFF) return nullptr;
  return Hw11FindChannelByMode(ic, static_cast<int>(number), mode);
}

void fill_mac_stats(DOT11_MAC_FRAME_STATISTICS* out, const ieee80211_mac_stats* in) {
  out->ullTransmittedFrameCount = in->ms_tx_frames;
  out->ullReceivedFrameCount = in->ms_rx_frames;
  out->ullTransmittedFailureFrameCount = in->ms_tx_failures;
  out->ullReceivedFailureFrameCount = in->ms_rx_failures;
  out->ullTKIPLocalMICFailures = in->ms_tkip_local_mic_failures;
  out->ullTKIPReplays = in->ms_tkip_replays;
  out->ullTKIPICVErrorCount = in->ms_tkip_icv_errors;
  out->ullCCMPReplays = in->ms_ccmp_replays;
  out->ullCCMPDecryptErrors = in->ms_ccmp_decrypt_errors;
  out->ullWEPUndecryptableCount = in->ms_wep_undecryptable;
  out->ullWEPICVErrorCount = in->ms_wep_icv_errors;
  out->ullDecryptSuccessCount = in->ms_decrypt_success;
  out->ullDecryptFailureCount = in->ms_decrypt_failure;
}

void fill_phy_stats(ieee80211_ic* ic, DOT11_PHY_FRAME_STATISTICS* out, ULONG mode) {
  // Counters are kept per mode, not per PHY, so the caller turns the PHY type into a mode first.
  // The counters held here are written before kyr_hw_get_phy_stats gets the same record for what
  // the driver core knows.
  const ULONGLONG* c = ic->ic_mode_stats[mode];
  out->ullTransmittedFrameCount = c[IEEE80211_MSTAT_TX_FRAMES];
  out->ullMulticastTransmittedFrameCount = c[IEEE80211_MSTAT_TX_MCAST_FRAMES];
  out->ullFailedCount = c[IEEE80211_MSTAT_TX_FAILED];
  out->ullRetryCount = c[IEEE80211_MSTAT_TX_RETRY];
  out->ullMultipleRetryCount = c[IEEE80211_MSTAT_TX_MULTI_RETRY];
  out->ullMaxTXLifetimeExceededCount = c[IEEE80211_MSTAT_TX_LIFETIME_EXCEEDED];
  out->ullTransmittedFragmentCount = c[IEEE80211_MSTAT_TX_FRAGMENTS];
  out->ullReceivedFrameCount = c[IEEE80211_MSTAT_RX_FRAMES];
  out->ullMulticastReceivedFrameCount = c[IEEE80211_MSTAT_RX_MCAST_FRAMES];
  out->ullPromiscuousReceivedFrameCount = c[IEEE80211_MSTAT_RX_PROMISC_FRAMES];
  out->ullMaxRXLifetimeExceededCount = c[IEEE80211_MSTAT_RX_LIFETIME_EXCEEDED];
  out->ullFrameDuplicateCount = c[IEEE80211_MSTAT_RX_DUPLICATES];
  out->ullReceivedFragmentCount = c[IEEE80211_MSTAT_RX_FRAGMENTS];
  out->ullPromiscuousReceivedFragmentCount = c[IEEE80211_MSTAT_RX_PROMISC_FRAGMENTS];
  kyr_hw_get_phy_stats(ic, out, mode);
}

struct GeneralSums {
  ULONGLONG tx_fragments, rx_fragments, tx_failed, fcs_errors;
};

GeneralSums sum_phys(ieee80211_ic* ic) {
  GeneralSums s{};
  const hw11_context* hw = ic->ic_hw11;
  for (ULONG i = 0; i < hw->PhyCount; ++i) {
    const ULONG mode = Hw11PhyTypeToMode(ic, hw->PhyTypes[i]);
    const ULONGLONG* c = ic->ic_mode_stats[mode];
    s.tx_fragments += c[IEEE80211_MSTAT_TX_FRAGMENTS];
    s.rx_fragments += c[IEEE80211_MSTAT_RX_FRAGMENTS];
    s.tx_failed += c[IEEE80211_MSTAT_TX_FAILED];
    DOT11_PHY_FRAME_STATISTICS phy;
    // Cleared in each round so that one PHY's FCS count cannot be taken for the next one's if the
    // call leaves the field alone. Fragment and failure totals come from the mode counters
    // instead; this record is used for FCS errors only.
    std::memset(&phy, 0, sizeof(phy));
    kyr_hw_get_phy_stats(ic, &phy, mode);
    s.fcs_errors += phy.ullFCSErrorCount;
  }
  return s;
}

}  // namespace

// ---- capabilities and operation mode ----

void Hw11QueryOperationModeCapability(ieee80211_ic* ic, DOT11_OPERATION_MODE_CAPABILITY* out) {
  (void)ic;
  out->uReserved = 0;
  out->uMajorVersion = 2;
  out->uMinorVersion = 0;
  out->uNumOfTXBuffers = 0;
  out->uNumOfRXBuffers = 512;
  out->uOpModeCapability = kOpModeMonitor | kOpModeExtSta;
}

NDIS_STATUS Hw11QueryOptionalCapability(ieee80211_ic* ic, DOT11_OPTIONAL_CAPABILITY* out) {
  (void)ic;
  // An all-zero record reports no optional capability as present.
  std::memset(out, 0, sizeof(*out));
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Hw11QueryCurrentOptionalCapability(ieee80211_ic* ic, DOT11_CURRENT_OPTIONAL_CAPABILITY* out) {
  (void)ic;
  std::memset(out, 0, sizeof(*out));
  return NDIS_STATUS_SUCCESS;
}

void Hw11QueryCurrentOperationMode(ieee80211_ic* ic, DOT11_CURRENT_OPERATION_MODE* out) {
  out->uReserved = 0;
  // Every mode other than monitor, ad hoc included, is reported as extensible station.
  out->uCurrentOpMode = ic->ic_opmode == IEEE80211_OPMODE_MONITOR ? kOpModeMonitor : kOpModeExtSta;
}

NDIS_STATUS Hw11SetCurrentOperationMode(ieee80211_ic* ic, const DOT11_CURRENT_OPERATION_MODE* mode) {
  if (mode->uCurrentOpMode == kOpModeExtSta) return NDIS_STATUS_SUCCESS;
  // The mode is compared as a whole value, so a request that combines both mode bits is refused at
  // the end. A radio already in monitor mode succeeds without a switch.
  if (mode->uCurrentOpMode == kOpModeMonitor) {
    if (ic->ic_opmode != IEEE80211_OPMODE_MONITOR) {
      // A change that could not be made leaves the mode in force, and the request fails.
      const NTSTATUS st = ieee80211_switch_opmode(ic, IEEE80211_OPMODE_MONITOR);
      // A failure status is passed on only when the radio did not reach monitor mode; ic_opmode,
      // not the status alone, decides.
      if (!NT_SUCCESS(st) && ic->ic_opmode != IEEE80211_OPMODE_MONITOR) return st;
    }
    return NDIS_STATUS_SUCCESS;
  }
  return NDIS_STATUS_NOT_ACCEPTED;
}

BOOLEAN Hw11QueryCfPollable(ieee80211_ic* ic) {
  (void)ic;
  return FALSE;
}

ULONG Hw11QueryMsduLifetime(ieee80211_ic* ic) {
  (void)ic;
  return 512;
}

NDIS_STATUS Hw11QueryPnpPower(ieee80211_ic* ic, NDIS_DEVICE_POWER_STATE state) {
  (void)ic;
  return state == NdisDeviceStateD3 ? NDIS_STATUS_SUCCESS : STATUS_NOT_SUPPORTED;
}

NDIS_STATUS Hw11QuerySupportedGuids(ieee80211_ic* ic) {
  (void)ic;
  return STATUS_NOT_SUPPORTED;
}

NDIS_STATUS Hw11QueryDataRateMappingTable(ieee80211_ic* ic, PVOID out, ULONG length) {
  (void)ic;
  (void)out;
  (void)length;
  return STATUS_NOT_SUPPORTED;
}

// ---- rates ----

NDIS_STATUS Hw11QuerySupportedDataRatesValue(ieee80211_ic* ic, DOT11_SUPPORTED_DATA_RATES_VALUE_V2* out) {
  const ULONG type = option_phy_type(ic, nullptr);
  return HwGetSupportedRateValue(ic, type, out->ucSupportedTxDataRatesValue);
}

void Hw11QueryOperationalRateSet(ieee80211_ic* ic, DOT11_RATE_SET* out) {
  const ULONG mode = Hw11GetCurrentMode(ic);
  // An automatic mode is only logged; the answer then comes from the rate set at its own index,
  // and a mode past the table falls back to index 0.
  if (mode == IEEE80211_MODE_AUTO) kyr_debug_print("Unsupported PHY mode\n");
  const ieee80211_rateset* rs = &ic->ic_op_rates[mode < IEEE80211_MODE_MAX ? mode : 0];
  const int n = rate_count(rs);
  for (int i = 0; i < n; ++i) out->ucRateSet[i] = rs->rs_rates[i] & IEEE80211_RATE_VAL;
  out->uRateSetLength = static_cast<ULONG>(n);
}

NDIS_STATUS Hw11SetOperationalRateSet(ieee80211_ic* ic, const DOT11_RATE_SET* rates) {
  // A rate set holds 30 rates; the request may carry up to 126.
  if (rates->uRateSetLength > IEEE80211_RATE_MAXSIZE) return NDIS_STATUS_INVALID_DATA;
  ULONG mode = Hw11GetCurrentMode(ic);
  if (mode == IEEE80211_MODE_AUTO) kyr_debug_print("Unsupported PHY mode\n");
  if (mode >= IEEE80211_MODE_MAX) mode = IEEE80211_MODE_AUTO;
  ieee80211_rateset* rs = &ic->ic_op_rates[mode];
  rs->rs_nrates = static_cast<UCHAR>(rates->uRateSetLength);
  std::memcpy(rs->rs_rates, rates->ucRateSet, rates->uRateSetLength);
  // The copied bytes replaced the earlier marks, so the basic rates are marked again from the
  // supported set of the same mode. This must follow both the new count and the copy.
  ieee80211_mark_basic_rates(rs, &ic->ic_sup_rates[mode]);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Hw11ValidateOperationalRates(ieee80211_ic* ic, ULONG phy_id, const UCHAR* rates, ULONG count) {
  const hw11_context* hw = ic->ic_hw11;
  // A PHY id past the table becomes type 0, which is expected to map to the automatic mode and so
  // to be refused below like a type without a mode.
  const ULONG type = phy_id < hw->PhyCount ? hw->PhyTypes[phy_id] : 0;
  const ULONG mode = Hw11PhyTypeToMode(ic, type);
  if (mode == IEEE80211_MODE_AUTO) {
    kyr_debug_print("%s: Non-supported PHY type.\n", "Hw11ValidateOperationalRates");
    return NDIS_STATUS_INVALID_DATA;
  }
  if (count >= 127) return NDIS_STATUS_INVALID_DATA;
  const ieee80211_rateset* rs = &ic->ic_op_rates[mode];
  const int n = rate_count(rs);
  for (ULONG i = 0; i < count; ++i) {
    bool found = false;
    // Both sides are masked, so a rate matches whether or not it is marked basic. One unknown rate
    // fails the whole list; an empty list passes.
    for (int j = 0; j < n && !found; ++j) found = (rs->rs_rates[j] & IEEE80211_RATE_VAL) == (rates[i] & IEEE80211_RATE_VAL);
    if (!found) return NDIS_STATUS_INVALID_DATA;
  }
  return NDIS_STATUS_SUCCESS;
}

ULONGLONG Hw11QueryLinkSpeed(ieee80211_vap* vap) {
  ieee80211_ic* ic = vap->iv_ic;
  const ieee80211_rateset* rs = nullptr;
  // The rates agreed with the BSS come first. Without them the operational set of the current
  // channel's mode is used, and with no usable channel the speed is 0.
  if (vap->iv_bss != nullptr && vap->iv_bss->ni_rates.rs_nrates > 0) {
    rs = &vap->iv_bss->ni_rates;
  } else if (ic->ic_curchan != nullptr && ic->ic_curchan != ieee80211_chan_any()) {
    rs = &ic->ic_op_rates[ieee80211_chan2mode(ic->ic_curchan)];
  }
  if (rs == nullptr) return 0;
  const int n = rate_count(rs);
  if (n == 0) return 0;  // no rate to report
  // Takes the last entry as the highest rate, which holds only while the set is kept in rising
  // order.
  return ieee80211_rate_to_bps(rs->rs_rates[n - 1] & IEEE80211_RATE_VAL);
}

NDIS_STATUS Hw11QueryRecvSensitivityList(ieee80211_ic* ic, ULONG capacity, DOT11_RECV_SENSITIVITY_LIST* list) {
  const hw11_context* hw = ic->ic_hw11;
  if (list->uPhyId >= hw->PhyCount) return HW11_STATUS_PHY_ID_OUT_OF_RANGE;
  const ULONG mode = Hw11PhyTypeToMode(ic, hw->PhyTypes[list->uPhyId]);
  if (mode == IEEE80211_MODE_AUTO) return NDIS_STATUS_INVALID_DATA;
  const ieee80211_rateset* rs = &ic->ic_sup_rates[mode];
  const ULONG total = static_cast<ULONG>(rate_count(rs));
  // Fills as many entries as fit and still reports the total: with room for 4 of 12 rates, 4 are
  // written, uNumOfEntries is 4, uTotalNumOfEntries is 12 and the status is
  // NDIS_STATUS_INVALID_LENGTH.
  const ULONG n = capacity < total ? capacity : total;
  for (ULONG i = 0; i < n; ++i) {
    const UCHAR rate = rs->rs_rates[i] & IEEE80211_RATE_VAL;
    list->dot11RecvSensitivity[i].ucDataRate = rate;
    list->dot11RecvSensitivity[i].lRSSIMin = Hw11GetRateRssiMin(ic, rate);
    list->dot11RecvSensitivity[i].lRSSIMax = Hw11GetRateRssiMax(ic, rate);
  }
  list->uNumOfEntries = n;
  list->uTotalNumOfEntries = total;
  return capacity < total ? NDIS_STATUS_INVALID_LENGTH : NDIS_STATUS_SUCCESS;
}

LONG Hw11GetRateRssiMin(ieee80211_ic* ic, UCHAR rate) {
  (void)ic;
  (void)rate;
  // One bound serves every rate: together with Hw11GetRateRssiMax, each entry of the sensitivity
  // list reads -200 to -10.
  return -200;
}

LONG Hw11GetRateRssiMax(ieee80211_ic* ic, UCHAR rate) {
  (void)ic;
  (void)rate;
  return -10;
}

// ---- channels, frequency and PHY options ----

NDIS_STATUS Hw11QueryCurrentChannel(ieee80211_ic* ic, ULONG* out) {
  const ULONG mode = Hw11GetCurrentMode(ic);
  // Channel requests serve the 11b and 11g modes only, and 11a goes through the frequency requests
  // below. Any other mode is refused by both.
  if (mode != IEEE80211_MODE_11B && mode != IEEE80211_MODE_11G) return NDIS_STATUS_INVALID_DATA;
  *out = ieee80211_chan2ieee(ic, ic->ic_curchan);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Hw11SetCurrentChannel(ieee80211_ic* ic, ULONG number) {
  const ULONG mode = Hw11GetCurrentMode(ic);
  if (mode != IEEE80211_MODE_11B && mode != IEEE80211_MODE_11G) return NDIS_STATUS_INVALID_DATA;
  ieee80211_channel* c = channel_in_mode(ic, number, mode);
  if (c == nullptr) return NDIS_STATUS_INVALID_DATA;
  // The change runs later, and Hw11CompleteChannelSetOid is handed over to finish the request;
  // NDIS_STATUS_PENDING tells the caller not to treat it as done.
  Hw11QueueChannelChange(ic, c, Hw11CompleteChannelSetOid);
  return NDIS_STATUS_PENDING;
}

NDIS_STATUS Hw11QueryCurrentFrequency(ieee80211_ic* ic, ULONG* out) {
  // Despite the name, the value is a channel number, which Hw11SetCurrentFrequency also takes.
  if (Hw11GetCurrentMode(ic) != IEEE80211_MODE_11A) return NDIS_STATUS_INVALID_DATA;
  *out = ieee80211_chan2ieee(ic, ic->ic_curchan);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Hw11SetCurrentFrequency(ieee80211_ic* ic, ULONG number) {
  if (Hw11GetCurrentMode(ic) != IEEE80211_MODE_11A) return NDIS_STATUS_INVALID_DATA;
  ieee80211_channel* c = channel_in_mode(ic, number, IEEE80211_MODE_11A);
  if (c == nullptr) return NDIS_STATUS_INVALID_DATA;
  // Already on this channel: nothing is queued, so no completion will follow and the request ends
  // here.
  if (c == ic->ic_curchan) return NDIS_STATUS_SUCCESS;
  Hw11QueueChannelChange(ic, c, Hw11CompleteChannelSetOid);
  return NDIS_STATUS_PENDING;
}

NDIS_STATUS Hw11QueryFrequencyBandsSupported(ieee80211_ic* ic, ULONG* out) {
  if (Hw11GetCurrentPhyType(ic) != HW11_PHY_TYPE_OFDM) return NDIS_STATUS_INVALID_DATA;
  *out = 7;  // lower, middle and upper U-NII bands
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Hw11QueryCCAModeSupported(ieee80211_ic* ic, ULONG* out) {
  const ULONG type = option_phy_type(ic, "Hw11QueryCCAModeSupported");
  if (type != HW11_PHY_TYPE_OFDM && !is_hrdsss_or_erp(type)) return STATUS_NOT_SUPPORTED;
  *out = 4;  // energy detect and carrier sense
  return NDIS_STATUS_SUCCESS;
}

// One CCA mode is supported, so the current one is the same value under the same PHY condition.
NDIS_STATUS Hw11QueryCurrentCCAMode(ieee80211_ic* ic, ULONG* out) { return Hw11QueryCCAModeSupported(ic, out); }

NDIS_STATUS Hw11QueryEdThreshold(ieee80211_ic* ic, LONG* out) {
  const ULONG type = option_phy_type(ic, "Hw11QueryEdThreshold");
  if (!is_hrdsss_or_erp(type)) return STATUS_NOT_SUPPORTED;
  *out = -65;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Hw11QueryShortPreambleOptionImplemented(ieee80211_ic* ic, BOOLEAN* out) {
  if (!is_hrdsss_or_erp(option_phy_type(ic, nullptr))) return STATUS_NOT_SUPPORTED;
  *out = (ic->ic_caps & IEEE80211_C_SHPREAMBLE) ? TRUE : FALSE;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Hw11QueryPbccOptionImplemented(ieee80211_ic* ic, BOOLEAN* out) {
  if (!is_hrdsss_or_erp(option_phy_type(ic, nullptr))) return STATUS_NOT_SUPPORTED;
  *out = FALSE;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Hw11QueryErpOption(ieee80211_ic* ic, BOOLEAN* out) {
  if (option_phy_type(ic, nullptr) != HW11_PHY_TYPE_ERP) return STATUS_NOT_SUPPORTED;
  *out = FALSE;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Hw11QueryShortSlotTimeOptionImplemented(ieee80211_ic* ic, BOOLEAN* out) {
  if (option_phy_type(ic, nullptr) != HW11_PHY_TYPE_ERP) return STATUS_NOT_SUPPORTED;
  *out = (ic->ic_caps & IEEE80211_C_SHSLOT) ? TRUE : FALSE;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Hw11QueryShortSlotTimeOptionEnabled(ieee80211_ic* ic, BOOLEAN* out) {
  if (option_phy_type(ic, nullptr) != HW11_PHY_TYPE_ERP) return STATUS_NOT_SUPPORTED;
  *out = (ic->ic_flags & IEEE80211_F_SHSLOT) ? TRUE : FALSE;
  return NDIS_STATUS_SUCCESS;
}

// ---- MAC parameters ----

PUCHAR Hw11GetMacAddress(ieee80211_ic* ic) { return ic->ic_myaddr; }

NDIS_STATUS Hw11SetMacAddress(ieee80211_ic* ic, const UCHAR* addr) {
  // The record takes the address before the driver core is told. ieee80211_reset_bss and
  // ieee80211_create_ibss read ic_myaddr, so BSS nodes they make from now on use it, while an
  // existing node is not changed here.
  std::memcpy(ic->ic_myaddr, addr, IEEE80211_ADDR_LEN);
  return static_cast<NDIS_STATUS>(kyr_set_macaddr(ic, addr));
}

void Hw11QueryStationId(ieee80211_ic* ic, UCHAR* out) { std::memcpy(out, ic->ic_myaddr, IEEE80211_ADDR_LEN); }

USHORT Hw11QueryRtsThreshold(ieee80211_vap* vap) { return vap->iv_rtsthreshold; }

NDIS_STATUS Hw11SetRtsThreshold(ieee80211_vap* vap, ULONG value) {
  // The cap is applied to the full value before it is narrowed to 16 bits: 5000 becomes 2346, and
  // 65537 cannot wrap to 1. There is no lower bound, so 0 is kept.
  vap->iv_rtsthreshold = static_cast<USHORT>(value > DOT11_MAX_PDU_SIZE ? DOT11_MAX_PDU_SIZE : value);
  return NDIS_STATUS_SUCCESS;
}

USHORT Hw11QueryFragmentationThreshold(ieee80211_vap* vap) { return vap->iv_fragthreshold; }

NDIS_STATUS Hw11SetFragmentationThreshold(ieee80211_vap* vap, ULONG value) {
  // Bounded on both sides, so 100 becomes 256 and 5000 becomes 2346.
  vap->iv_fragthreshold = static_cast<USHORT>(clamp(value, DOT11_MIN_PDU_SIZE, DOT11_MAX_PDU_SIZE));
  return NDIS_STATUS_SUCCESS;
}

USHORT Hw11QueryBeaconPeriod(ieee80211_ic* ic) { return ic->ic_intval; }

NDIS_STATUS Hw11SetBeaconPeriod(ieee80211_ic* ic, ULONG value) {
  // Same limits as ieee80211_node_from_scan_entry applies to a beacon interval it hears, so 10 is
  // stored as 25.
  ic->ic_intval = static_cast<USHORT>(clamp(value, 25, 500));
  return NDIS_STATUS_SUCCESS;
}

UCHAR Hw11QueryAtimWindow(ieee80211_vap* vap) { return vap->iv_atim_window; }

NDIS_STATUS Hw11SetAtimWindow(ieee80211_vap* vap, ULONG value) {
  UCHAR w = static_cast<UCHAR>(value);  // the window is kept in a byte
  if (w < 25) w = 25;
  vap->iv_atim_window = w;
  return NDIS_STATUS_SUCCESS;
}

ULONG Hw11QueryCurrentTxPowerLevel(ieee80211_ic* ic) { return ic->ic_hw11->CurrentPowerLevel; }

BOOLEAN Hw11QueryQosImplemented(ieee80211_vap* vap) {
  return (vap->iv_ic->ic_caps & IEEE80211_C_WME) ? TRUE : FALSE;
}

NDIS_STATUS Hw11QueryQosEnabled(ieee80211_vap* vap, DOT11_QOS_PARAMS* params) {
  // Written only when WME is on; otherwise the field keeps what the caller put there, so the
  // caller has to clear it beforehand.
  if (vap->iv_ic->ic_flags & IEEE80211_F_WME) params->ucEnabledQoSProtocolFlags = 1;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Hw11SetQosEnabled(ieee80211_vap* vap, const DOT11_QOS_PARAMS* params) {
  ieee80211_ic* ic = vap->iv_ic;
  // WME goes on only if the radio can do it and the request asks for it. A request the radio
  // cannot meet turns the flag off and still succeeds; Hw11QueryQosEnabled shows the result.
  if ((ic->ic_caps & IEEE80211_C_WME) && (params->ucEnabledQoSProtocolFlags & 1))
    ieee80211_ic_set_flags(ic, IEEE80211_F_WME);
  else
    ieee80211_ic_clear_flags(ic, IEEE80211_F_WME);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Hw11SetPowerMgmtMode(ieee80211_vap* vap, const DOT11_POWER_MGMT_MODE* mode) {
  ieee80211_ic* ic = vap->iv_ic;
  ULONG listen;
  ULONG psmode;
  if (static_cast<ULONG>(mode->dot11PowerMode) == kPowerModeActive) {
    ieee80211_ic_clear_flags(ic, IEEE80211_F_PMGTON);
    listen = 1;
    psmode = IEEE80211_PWRSAVE_MODE_OFF;
  } else {
    // Without power management support the request is accepted and nothing changes, neither the
    // flag nor the listen interval.
    if (!(ic->ic_caps & IEEE80211_C_PMGT)) return NDIS_STATUS_SUCCESS;
    ieee80211_ic_set_flags(ic, IEEE80211_F_PMGTON);
    ULONG time;
    if (mode->uPowerSaveLevel == kPowerSaveLevelFast) {
      time = ieee80211_pwrsave_fast_listen_time(vap);
      psmode = IEEE80211_PWRSAVE_MODE_FAST;
    } else {
      time = ieee80211_pwrsave_max_listen_time(vap);
      psmode = IEEE80211_PWRSAVE_MODE_MAX;
    }
    // Turns the listen time into whole beacon periods: 300 with a period of 100 gives 3. A period
    // of 0 would divide by zero, so the time is then used as it is.
    listen = ic->ic_intval != 0 ? time / ic->ic_intval : time;
  }
  // Reaches the present BSS node only; ieee80211_node_from_scan_entry sets ni_lintval from
  // ic_lintval again at the next join.
  if (vap->iv_bss != nullptr) vap->iv_bss->ni_lintval = static_cast<USHORT>(listen);
  ieee80211_pwrsave_set_mode(vap, psmode);
  return NDIS_STATUS_SUCCESS;
}

// Hands out the interface's own buffer, not a copy. The pointer is good until the next successful
// Hw11SetAdditionalIe, which frees it, and is NULL when no elements are set.
NDIS_STATUS Hw11QueryAdditionalIe(ieee80211_vap* vap, PUCHAR* data, ULONG* length) {
  *data = vap->iv_app_ie;
  *length = vap->iv_app_ie_len;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Hw11SetAdditionalIe(ieee80211_vap* vap, const UCHAR* data, ULONG length) {
  if (length > 0xFFFF) return NDIS_STATUS_INVALID_LENGTH;  // the interface keeps a 16-bit length
  UCHAR* copy = nullptr;
  // Length 0 removes the elements: copy stays NULL and data is not read.
  if (length != 0) {
    copy = static_cast<UCHAR*>(MpAllocTracked(ieee80211_ic_to_handle(vap->iv_ic), length, MP_TAG_NET80211,
                                              MP_PRIORITY_NORMAL, "net80211\\ieee80211_oids", __LINE__, 0));
    if (copy == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memcpy(copy, data, length);
  }
  // The old buffer goes only after the new one is allocated and filled, so a failed request leaves
  // the earlier elements in force.
  if (vap->iv_app_ie != nullptr) MpFreeTracked(vap->iv_app_ie);
  vap->iv_app_ie = copy;
  vap->iv_app_ie_len = static_cast<USHORT>(length);
  return NDIS_STATUS_SUCCESS;
}

// ---- packet filter and multicast ----

NDIS_STATUS Hw11SetPacketFilter(ieee80211_ic* ic, ULONG filter) {
  ic->ic_packet_filter = filter;
  return NDIS_STATUS_SUCCESS;
}

// Any one bit of the mask is enough: a filter of 0x4 or of 0x100000 alone gives TRUE.
BOOLEAN ieee80211_filter_allmulti(ieee80211_ic* ic) { return (ic->ic_packet_filter & kFilterAllMulticast) ? TRUE : FALSE; }

BOOLEAN ieee80211_filter_promisc(ieee80211_ic* ic) { return (ic->ic_packet_filter & kFilterPromiscuous) ? TRUE : FALSE; }

NDIS_STATUS Hw11SetMulticastList(ieee80211_ic* ic, const UCHAR* addresses, ULONG length) {
  hw11_context* hw = ic->ic_hw11;
  // length is in bytes. A partial address at the end is dropped, so 20 bytes give 3 addresses, and
  // the list is cut at HW11_MAX_MCAST entries to fit the table.
  ULONG count = length / 6;
  if (count > HW11_MAX_MCAST) count = HW11_MAX_MCAST;
  // An empty list may come without a buffer.
  if (count != 0) std::memcpy(hw->MulticastList, addresses, count * 6);
  hw->MulticastCount = count;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Hw11QueryMulticastList(ieee80211_ic* ic, PUCHAR out, ULONG* length) {
  const hw11_context* hw = ic->ic_hw11;
  const ULONG needed = hw->MulticastCount * 6;
  // Too short: the length becomes what the list needs. An empty list may go to no buffer.
  if (*length < needed) {
    *length = needed;
    return NDIS_STATUS_BUFFER_OVERFLOW;
  }
  *length = needed;
  if (needed != 0) std::memcpy(out, hw->MulticastList, needed);
  return NDIS_STATUS_SUCCESS;
}

ULONG ieee80211_mcast_count(ieee80211_ic* ic) { return ic->ic_hw11->MulticastCount; }

// Points into the live table, as consecutive 6-byte addresses; ieee80211_mcast_count gives how
// many are valid, and Hw11SetMulticastList overwrites them in place.
const UCHAR* ieee80211_mcast_list(ieee80211_ic* ic) { return &ic->ic_hw11->MulticastList[0][0]; }

// ---- regulatory domain and country ----

UCHAR Hw11QueryMultiDomainCapabilityImplemented(ieee80211_ic* ic) { return ic->ic_reg_info.is_11d; }

UCHAR Hw11QueryMultiDomainCapabilityEnabled(ieee80211_ic* ic) { return ic->ic_multi_domain_enabled; }

NDIS_STATUS Hw11SetMultiDomainCapabilityEnabled(ieee80211_ic* ic, UCHAR enabled) {
  if (!ic->ic_reg_info.is_11d) return HW11_STATUS_11D_NOT_IMPLEMENTED;
  ic->ic_multi_domain_enabled = enabled;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Hw11QueryCountryString(ieee80211_ic* ic, UCHAR* out) {
  // Copies exactly 3 bytes and adds no terminator, so out must not be read as a C string.
  std::memcpy(out, ic->ic_reg_info.country, 3);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Hw11SetCountryString(ieee80211_ic* ic, const char* country) {
  if (!ic->ic_reg_info.is_11d) return HW11_STATUS_11D_NOT_IMPLEMENTED;
  // A country that cannot be set also clears IEEE80211_FEXT_REGCLASS, so this function leaves the
  // flag set only after a named country was accepted. NULL is passed on as well, and on success it
  // clears the flag.
  if (!NT_SUCCESS(ieee80211_set_country(ic, country))) {
    ieee80211_ic_clear_flags_ext(ic, IEEE80211_FEXT_REGCLASS);
    return NDIS_STATUS_INVALID_DATA;
  }
  if (country != nullptr)
    ieee80211_ic_set_flags_ext(ic, IEEE80211_FEXT_REGCLASS);
  else
    ieee80211_ic_clear_flags_ext(ic, IEEE80211_FEXT_REGCLASS);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Hw11QuerySupportedCountryOrRegionString(ieee80211_ic* ic, PVOID out, ULONG length) {
  (void)ic;
  (void)out;
  (void)length;
  return STATUS_NOT_SUPPORTED;
}

NDIS_STATUS Hw11QueryMultiDomainCapability(ieee80211_ic* ic, PVOID out, ULONG length) {
  (void)ic;
  (void)out;
  (void)length;
  return STATUS_NOT_SUPPORTED;
}

NDIS_STATUS Hw11QueryRegDomainsSupportValue(ieee80211_ic* ic, ULONG capacity, DOT11_REG_DOMAINS_SUPPORT_VALUE* out) {
  (void)ic;
  constexpr ULONG n = sizeof(Hw11RegDomainValues) / sizeof(Hw11RegDomainValues[0]);
  // The total is written before the size check, so a caller with too little room learns how much
  // to provide. With room for 6 of the 7 values none is written, unlike the sensitivity list,
  // which is filled in part.
  out->uTotalNumOfEntries = n;
  if (capacity < n) {
    out->uNumOfEntries = 0;
    return NDIS_STATUS_BUFFER_OVERFLOW;
  }
  for (ULONG i = 0; i < n; ++i) {
    out->dot11RegDomainValue[i].uRegDomainsSupportIndex = i;
    out->dot11RegDomainValue[i].uRegDomainsSupportValue = Hw11RegDomainValues[i];
  }
  out->uNumOfEntries = n;
  return NDIS_STATUS_SUCCESS;
}

USHORT Hw11QueryCurrentRegDomain(ieee80211_ic* ic) { return ic->ic_reg_info.cur_regdomain; }

NDIS_STATUS Hw11SetCurrentRegDomain(ieee80211_ic* ic, ULONG value) {
  (void)ic;
  (void)value;
  return STATUS_NOT_SUPPORTED;
}

NDIS_STATUS Hw11SetTxPowerLevel(ieee80211_ic* ic, ULONG value) {
  return NT_SUCCESS(kyr_set_txpower_level(ic, value)) ? NDIS_STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NDIS_STATUS Hw11SetRegulatoryDomainOverride(ieee80211_ic* ic, ULONG value) {
  // The driver core has to accept the domain first, so that Hw11QueryCurrentRegDomain still
  // reports the earlier one after a failure.
  if (!NT_SUCCESS(kyr_set_regdomain(ic, value))) return STATUS_UNSUCCESSFUL;
  ic->ic_reg_info.cur_regdomain = static_cast<USHORT>(value);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Hw11QueryChannelList(ieee80211_ic* ic, PVOID out, ULONG capacity, ULONG* written, ULONG* needed) {
  // The count is held between 0 and IEEE80211_CHAN_MAX before it sizes the answer. With 14
  // channels the size is 8 + 8 * 14 = 120 bytes.
  const ULONG n = ic->ic_nchans < 0 ? 0 : (ic->ic_nchans > IEEE80211_CHAN_MAX ? IEEE80211_CHAN_MAX : ic->ic_nchans);
  *needed = 8 + 8 * n;
  if (capacity < *needed) {
    *written = 0;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  auto* p = static_cast<UCHAR*>(out);
  std::memcpy(p + 4, &n, 4);
  for (ULONG i = 0; i < n; ++i) {
    const ieee80211_channel* c = &ic->ic_channels[i];
    // Each entry takes 8 bytes after an 8-byte head: frequency in 2, channel number in 1,
    // regulatory power in 1 and flags in 4. Entry 2 thus begins at byte 24. The wider fields go in
    // by memcpy, so out needs no particular alignment.
    UCHAR* e = p + 8 + 8 * i;
    std::memcpy(e, &c->chan_freq, 2);
    e[2] = c->chan_ieee;
    e[3] = static_cast<UCHAR>(c->chan_maxregpower);
    std::memcpy(e + 4, &c->chan_flags, 4);
  }
  *written = *needed;
  return NDIS_STATUS_SUCCESS;
}

// ---- statistics ----

NDIS_STATUS Hw11QueryStatistics(ieee80211_vap* vap, DOT11_STATISTICS* out, ULONG length, ULONG* written,
                                ULONG* needed) {
  ieee80211_ic* ic = vap->iv_ic;
  const hw11_context* hw = ic->ic_hw11;
  *needed = static_cast<ULONG>(offsetof(DOT11_STATISTICS, PhyCounters)) +
            hw->PhyCount * static_cast<ULONG>(sizeof(DOT11_PHY_FRAME_STATISTICS));
  // The needed size is already set on this path, so the caller can retry with enough room. It
  // counts PHY records from the offset of PhyCounters, which keeps it right for any PhyCount.
  if (length < *needed) return NDIS_STATUS_BUFFER_OVERFLOW;
  out->ullTKIPCounterMeasuresInvoked = vap->iv_stats.is_crypto_tkipcm;
  fill_mac_stats(&out->MacUcastCounters, &vap->iv_mac_stats[IEEE80211_MAC_STATS_UCAST]);
  fill_mac_stats(&out->MacMcastCounters, &vap->iv_mac_stats[IEEE80211_MAC_STATS_MCAST]);
  for (ULONG i = 0; i < hw->PhyCount; ++i) fill_phy_stats(ic, &out->PhyCounters[i], Hw11PhyTypeToMode(ic, hw->PhyTypes[i]));
  *written = *needed;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Hw11QueryGeneralStatistics(ieee80211_vap* vap, NDIS_OID oid, PVOID out, ULONG* written) {
  ieee80211_ic* ic = vap->iv_ic;
  const ieee80211_mac_stats& uc = vap->iv_mac_stats[IEEE80211_MAC_STATS_UCAST];
  const ieee80211_mac_stats& mc = vap->iv_mac_stats[IEEE80211_MAC_STATS_MCAST];
  const GeneralSums s = sum_phys(ic);
  // Both error totals add errors summed over the PHYs to the unicast and multicast failures of
  // this interface; the PHY part covers the whole radio.
  const ULONGLONG rx_errors = s.fcs_errors + uc.ms_rx_failures + mc.ms_rx_failures;
  const ULONGLONG tx_errors = s.tx_failed + uc.ms_tx_failures + mc.ms_tx_failures;
  // No length is passed in: out must hold an NDIS_STATISTICS_INFO for this OID and 8 bytes for the
  // others.
  if (oid == OID_GEN_STATISTICS) {
    NDIS_STATISTICS_INFO info;
    std::memset(&info, 0, sizeof(info));
    info.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    info.Header.Revision = NDIS_STATISTICS_INFO_REVISION_1;
    info.Header.Size = sizeof(NDIS_STATISTICS_INFO);
    info.SupportedStatistics = kSupportedStatistics;
    info.ifInDiscards = rx_errors;
    info.ifInErrors = rx_errors;
    info.ifHCInUcastPkts = s.rx_fragments;
    info.ifHCOutUcastPkts = s.tx_fragments;
    info.ifOutErrors = tx_errors;
    std::memcpy(out, &info, sizeof(info));
    *written = sizeof(info);
    return NDIS_STATUS_SUCCESS;
  }
  ULONGLONG value = 0;
  switch (oid) {
    case OID_GEN_XMIT_OK:
      value = s.tx_fragments;
      break;
    case OID_GEN_RCV_OK:
      value = s.rx_fragments;
      break;
    case OID_GEN_XMIT_ERROR:
      value = tx_errors;
      break;
    case OID_GEN_RCV_ERROR:
      value = rx_errors;
      break;
    case OID_GEN_RCV_CRC_ERROR:
      value = s.fcs_errors;
      break;
    // An OID not listed here succeeds with the value 0.
    default:
      break;
  }
  std::memcpy(out, &value, sizeof(value));
  *written = sizeof(value);
  return NDIS_STATUS_SUCCESS;
}

NTSTATUS Hw11ResetStatistics(ieee80211_vap* vap) {
  ieee80211_ic* ic = vap->iv_ic;
  // The MAC counters belong to this interface, but the mode counters belong to the radio, so
  // clearing them shows in the totals of other interfaces on it too. The driver core is asked last
  // to reset its own, and its status is the result.
  std::memset(vap->iv_mac_stats, 0, sizeof(vap->iv_mac_stats));
  std::memset(ic->ic_mode_stats, 0, sizeof(ic->ic_mode_stats));
  return kyr_reset_stats(ic);
}
