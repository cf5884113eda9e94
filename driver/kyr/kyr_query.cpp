// Device queries and the settings the upper layers pass down to the chip.
#include <platform/dot11.h>

#include <cstring>

#include "kyr/kyr_core.h"
#include "kyr/kyr_ieee80211.h"
#include "kyr/kyr_softc.h"
#include "net80211/ieee80211_var.h"

namespace {

constexpr NTSTATUS kBufferTooSmall = (NTSTATUS)0x80000005L;
// The one register the system writes (the connect request's 0x05050505).
constexpr ULONG kWritableRegisters[] = {0xB28};
// Highest transmit power level (half dB) the chips take.
constexpr ULONG kMaxTxPowerLevel = 63;

// An average kept x 128 to the nearest whole value, halves upward.
ULONG Round128(ULONG x) { return (x % 128) >= 64 ? (x + 127) / 128 : x / 128; }

// An RSSI average coded: 295 (no sample) passes through.
LONG CodeAverage(ULONG x) {
  if (x == KYR_RSSI_NONE) return (LONG)KYR_RSSI_NONE;
  return (LONG)Round128(x);
}

kyr_node* BssNode(ieee80211_vap* vap) {
  ieee80211_node* ni = kyr_vap_bss(vap);
  return ni != nullptr ? kyr_node_of(ni) : nullptr;
}

NTSTATUS AntennaList(ULONG capacity, DOT11_SUPPORTED_ANTENNA_LIST* list) {
  list->uTotalNumOfEntries = 2;
  if (capacity < 2) {
    list->uNumOfEntries = 0;
    return kBufferTooSmall;
  }
  list->dot11SupportedAntenna[0] = {1, TRUE};
  list->dot11SupportedAntenna[1] = {2, TRUE};
  list->uNumOfEntries = 2;
  return STATUS_SUCCESS;
}

}  // namespace

void kyr_hw_flush_tx(ieee80211_vap* vap) {
  kyr_softc* sc = ieee80211_ic_to_softc(kyr_vap_ic(vap));
  sc->hal->ops.FlushTx(sc->hal);
}

ULONG kyr_hw_get_diversity_support(kyr_softc* sc) { return (sc->state & KYR_ST_DIVERSITY) ? 3 : 2; }

ULONG kyr_hw_get_retry_limit(kyr_softc*) { return 13; }

NTSTATUS kyr_hw_get_tx_antennas(kyr_softc*, ULONG capacity, DOT11_SUPPORTED_ANTENNA_LIST* list) {
  return AntennaList(capacity, list);
}

NTSTATUS kyr_hw_get_rx_antennas(kyr_softc*, ULONG capacity, DOT11_SUPPORTED_ANTENNA_LIST* list) {
  return AntennaList(capacity, list);
}

NTSTATUS kyr_hw_get_diversity_selection(kyr_softc* sc, ULONG capacity, DOT11_DIVERSITY_SELECTION_RX_LIST* list) {
  const kyr_divsel* d = sc->osdev->divsel;
  const ULONG stored = d->count;
  const ULONG n = capacity < stored ? capacity : stored;
  for (ULONG i = 0; i < n; i++)
    list->dot11DiversitySelectionRx[i] = {d->entries[i].antenna, (BOOLEAN)d->entries[i].selected};
  list->uNumOfEntries = n;
  list->uTotalNumOfEntries = stored;
  return capacity < stored ? kBufferTooSmall : STATUS_SUCCESS;
}

ULONG kyr_hw_get_rf_usage(kyr_softc*) { return 10; }

void kyr_hw_get_phy_stats(ieee80211_ic* ic, DOT11_PHY_FRAME_STATISTICS* stats, ULONG mode) {
  kyr_softc* sc = ieee80211_ic_to_softc(ic);
  if (mode >= KYR_NUM_MODES) return;
  const std::uint64_t* m = sc->modestats[mode];
  stats->ullRTSSuccessCount = m[0];
  stats->ullRTSFailureCount = m[1];
  stats->ullACKFailureCount = m[2];
  stats->ullFCSErrorCount = m[5];
}

LONG kyr_get_bss_beacon_rssi(ieee80211_vap* vap) {
  kyr_node* an = BssNode(vap);
  return CodeAverage(an ? an->avgbrssi : KYR_RSSI_NONE);
}

LONG kyr_node_get_rssi(ieee80211_node* ni) {
  kyr_node* an = kyr_node_of(ni);
  return CodeAverage(an ? an->avgrssi : KYR_RSSI_NONE);
}

void kyr_get_bss_rssi_raw(ieee80211_vap* vap, LONG* value) {
  kyr_node* an = BssNode(vap);
  *value = (LONG)(an ? an->avgrssi : KYR_RSSI_NONE);
}

LONG kyr_get_bss_ack_rssi(ieee80211_vap* vap) {
  kyr_node* an = BssNode(vap);
  return CodeAverage(an ? an->avgtxrssi : KYR_RSSI_NONE);
}

ULONG kyr_get_bss_tx_rate(ieee80211_vap* vap) {
  kyr_node* an = BssNode(vap);
  if (an == nullptr || an->avgtxrate == 0) return 0;
  // 0 marks no sample here; 295 is a rate like any other (2.3 x 500 kb/s).
  return Round128(an->avgtxrate) * 500;
}

ULONG* kyr_hw_get_stats(kyr_softc* sc) { return sc->stats; }

signed char* kyr_hw_get_counters(kyr_softc* sc) { return reinterpret_cast<signed char*>(&sc->counters); }

ULONG kyr_hw_wow_capable(kyr_softc* sc) { return (sc->state2 & KYR_ST2_WOW) ? 1 : 0; }

NTSTATUS kyr_set_txpower_level(ieee80211_ic* ic, ULONG level) {
  kyr_softc* sc = ieee80211_ic_to_softc(ic);
  // The value comes from a private request: one the chips do not take never reaches them.
  if (level > kMaxTxPowerLevel) return STATUS_INVALID_PARAMETER;
  HAL_STATUS status = 0;
  return sc->hal->ops.SetTxPowerLevel(sc->hal, (USHORT)level, &status) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS kyr_set_regdomain(ieee80211_ic* ic, ULONG value) {
  kyr_softc* sc = ieee80211_ic_to_softc(ic);
  // Only a domain or country the regulatory tables know reaches the chip.
  if (value > 0xFFFF || !kyr_hal_regdomain_valid((USHORT)value)) return STATUS_INVALID_PARAMETER;
  HAL_STATUS status = 0;
  return sc->hal->ops.SetRegulatoryDomain(sc->hal, (USHORT)value, &status) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

void kyr_set_quiet(ieee80211_ic* ic, ieee80211_node* ni, const UCHAR* ie) {
  // Element id, length, count, period, duration (2), offset (2): a shorter element is not read.
  if (ie == nullptr || ie[1] < 6) return;
  kyr_softc* sc = ieee80211_ic_to_softc(ic);
  const UCHAR count = ie[2];
  const UCHAR period = ie[3];
  const USHORT duration = (USHORT)(ie[4] | (ie[5] << 8));
  const USHORT start = (USHORT)(count * kyr_node_intval(ni));
  sc->hal->ops.SetQuiet(sc->hal, period, duration, start, 1);
}

NTSTATUS kyr_set_radio_mode(kyr_softc* sc, ULONG mode) {
  if (mode > 2) return STATUS_INVALID_PARAMETER;
  ULONG value = 0;
  if (!sc->hal->ops.SetRadioMode(sc->hal, mode, &value)) return STATUS_UNSUCCESSFUL;
  kyr_hw_queue_reset(sc);
  return STATUS_SUCCESS;
}

NTSTATUS kyr_hw_reg_write(kyr_softc* sc, ULONG reg, ULONG value) {
  bool allowed = false;
  for (ULONG r : kWritableRegisters) allowed = allowed || r == reg;
  if (!allowed) return STATUS_INVALID_PARAMETER;
  return sc->hal->ops.WriteRegister(sc->hal, reg, value) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

UCHAR kyr_get_resync_flag(ieee80211_ic* ic) { return ieee80211_ic_to_softc(ic)->resync; }
