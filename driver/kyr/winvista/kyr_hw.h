// Driver-core services called by the miniport, the 802.11 layer and the station.
//
// This is the one set of declarations for the driver core's Windows glue (kyr_hw) and the
// portable-core entry points the upper layers call. Records the callers only pass through are
// opaque here; their owners define them.
#pragma once

#include <platform/nt.h>

#include <cstddef>
#include <cstdint>

// Records owned by other subsystems (opaque to the callers of this header).
typedef struct _MP_ADAPTER MP_ADAPTER, *PMP_ADAPTER;
typedef struct _STA_CONTEXT STA_CONTEXT, *PSTA_CONTEXT;
typedef struct _SCATTER_GATHER_ELEMENT SCATTER_GATHER_ELEMENT, *PSCATTER_GATHER_ELEMENT;
typedef struct _DOT11_PHY_FRAME_STATISTICS DOT11_PHY_FRAME_STATISTICS, *PDOT11_PHY_FRAME_STATISTICS;
typedef struct _DOT11_SUPPORTED_ANTENNA_LIST DOT11_SUPPORTED_ANTENNA_LIST, *PDOT11_SUPPORTED_ANTENNA_LIST;
typedef struct _DOT11_DIVERSITY_SELECTION_RX_LIST DOT11_DIVERSITY_SELECTION_RX_LIST,
    *PDOT11_DIVERSITY_SELECTION_RX_LIST;
struct wbuf;
struct ieee80211_ic;
struct ieee80211_vap;
struct ieee80211_node;
struct ieee80211_key;
struct ieee80211_regdomain_info;
struct kyrusb_softc;

// Driver-core records (defined in kyr/kyr_softc.h).
struct kyr_softc;
struct kyr_node;
struct kyr_vap;

// Driver-core configuration: registry group 3, filled field by field by the miniport's registry
// table (each key stored at its width). 112 bytes; the driver core keeps its own copy.
struct kyr_config {
  std::uint16_t BusConfig;
  std::uint8_t NetworkAddress[6];
  std::uint16_t CalibrationTime;
  std::uint8_t gpioPinFunc0;
  std::uint8_t gpioPinFunc1;
  std::uint8_t gpioPinFunc2;
  std::uint8_t gpioFunc0ActHi;
  std::uint8_t gpioFunc1ActHi;
  std::uint8_t gpioFunc2ActHi;
  std::uint8_t WiFiLEDEnable;
  std::uint8_t softLEDEnable;
  std::uint8_t swapDefaultLED;
  std::uint16_t LinkLEDFunc;
  std::uint16_t ActivityLEDFunc;
  std::uint16_t ConnectionLEDFunc;
  std::uint8_t gpioLedCustom;
  std::uint8_t LinkLEDDefaultOn;
  std::uint32_t reserved0;  // no key fills it; stays 0
  std::uint32_t HwTxRetries;
  std::uint16_t tpc;
  std::uint8_t extendedChanMode;
  std::uint16_t overRideTxPower;
  std::uint8_t enableFCC3;
  std::uint32_t DmaStopWaitTime;
  std::uint8_t pciDetectEnable;
  std::uint8_t singleWriteKC;
  std::uint32_t smbiosEnable;
  std::uint8_t userCoverageClass;
  std::uint16_t pciCacheLineSize;
  std::uint32_t regdmn;
  char ccode[4];
  std::uint32_t wModeSelect;
  std::uint32_t NetBand;
  std::uint8_t pcieDisableAspmOnRfWake;
  std::uint8_t pcieAspm;
  std::uint8_t txAggrEnable;
  std::uint8_t rxAggrEnable;
  std::uint32_t aggrLimit;
  std::uint32_t aggrSubframes;
  std::uint8_t aggrProtEnable;
  std::uint32_t aggrProtDuration;
  std::uint32_t aggrProtMax;
  std::uint8_t txChainMask;
  std::uint8_t rxChainMask;
  std::uint8_t txChainMaskLegacy;
  std::uint8_t rxChainMaskLegacy;
  std::uint8_t rxChainDetect;
  std::uint8_t rxChainDetectRef;
  std::uint8_t rxChainDetectThreshA;
  std::uint8_t rxChainDetectThreshG;
  std::uint8_t rxChainDetectDeltaA;
  std::uint8_t rxChainDetectDeltaG;
  std::uint8_t txCoalescingEnable;
  std::uint8_t chipId;
};
static_assert(sizeof(kyr_config) == 112, "registry group 3 block is 112 bytes");
static_assert(offsetof(kyr_config, HwTxRetries) == 32);
static_assert(offsetof(kyr_config, ccode) == 64);
static_assert(offsetof(kyr_config, chipId) == 111);

// ---- Life cycle (miniport) ----
NTSTATUS kyr_hw_alloc(PVOID adapter_handle, kyr_softc** out_sc, MP_ADAPTER* mp, STA_CONTEXT* sta);
void kyr_hw_set_defaults(kyr_softc* sc);
void kyr_hw_free(kyr_softc* sc);
// Keeps the pointer and copies the block into the driver core's configuration; 0, or
// STATUS_INVALID_PARAMETER for a NULL block.
NTSTATUS kyr_hw_set_config(const kyr_config* config);
// Does nothing; both out values stay as the caller set them.
NTSTATUS kyr_hw_preattach(kyr_softc* sc, ULONG* error_code, ULONG* error_value);
NTSTATUS kyr_hw_attach(kyr_softc* sc);
// 0, or the failure of the transport start or of the chip initialisation (the record then stays
// marked invalid).
NTSTATUS kyr_hw_start(kyr_softc* sc, BOOLEAN resume_from_wake);
NTSTATUS kyr_hw_reinit(kyr_softc* sc);
void kyr_hw_stop(kyr_softc* sc, BOOLEAN suspend_with_wake);
void kyr_hw_shutdown(kyr_softc* sc);
void kyr_hw_detach(kyr_softc* sc);
void kyr_hw_set_invalid(kyr_softc* sc);
// True once after the transport found a pipe it could not recover: the adapter needs a reset.
BOOLEAN kyr_hw_take_device_failure(kyr_softc* sc);
// Kinds of device fault: the transport's pipes and the chip.
#define KYR_HW_FAULT_MSGIN 0x01u
#define KYR_HW_FAULT_MSGOUT 0x02u
#define KYR_HW_FAULT_RX 0x04u
#define KYR_HW_FAULT_TX 0x08u
#define KYR_HW_FAULT_CHIP 0x10u
// As kyr_hw_take_device_failure, with the kinds of the faults (0: none).
ULONG kyr_hw_take_device_faults(kyr_softc* sc);
// Good transfers so far on the pipes of these kinds: the adapter seen working.
ULONG kyr_hw_device_progress(kyr_softc* sc, ULONG kinds);
// The OS's reset: the transport starts over (see kyrusb_restart).
void kyr_hw_restart_transport(kyr_softc* sc);
// Bounds the message I/O of the operation under way to `ms` milliseconds from now (0: lifted).
void kyr_hw_set_io_deadline(kyr_softc* sc, ULONG ms);
ULONG kyr_hw_get_max_mpdu_len(kyr_softc* sc);
NTSTATUS kyr_init(ieee80211_ic* ic, ULONG activate_chip);
NTSTATUS kyr_reset(ieee80211_ic* ic);
void kyr_hw_queue_reset(kyr_softc* sc);

// Shared constant bodies.
void kyr_null_op(PVOID any);
ULONG kyr_true_op(PVOID any);
ULONG kyr_zero_op(PVOID any, PVOID any2);
inline std::uint32_t kyr_cpu_to_le32(std::uint32_t v) { return v; }

// ---- Radio state ----
ULONG kyr_hw_get_hw_radio(kyr_softc* sc);
ULONG kyr_hw_get_sw_radio(kyr_softc* sc);
void kyr_hw_set_sw_radio(kyr_softc* sc, ULONG on);
NTSTATUS kyr_radio_enable(kyr_softc* sc);
NTSTATUS kyr_radio_disable(kyr_softc* sc);
void kyr_hw_set_radio_state(kyr_softc* sc, ULONG on);
NTSTATUS kyr_set_radio_mode(kyr_softc* sc, ULONG mode);

// ---- Transmit ----
UCHAR kyr_get_tx_coalescing(kyr_softc* sc);
ULONG kyr_get_tx_private_size(kyr_softc* sc);  // 64
NTSTATUS kyr_tx_setup(kyr_softc* sc, ULONG frame_count);
void kyr_tx_cleanup(kyr_softc* sc);
NTSTATUS kyr_tx_start_dma(wbuf* buf, SCATTER_GATHER_ELEMENT* frags, ULONG count);
void kyr_hw_tx_complete(kyr_softc* sc);
void kyr_tx_drain_all(kyr_softc* sc);
void kyr_hw_drain_tx(kyr_softc* sc, PVOID pause_params);
void kyr_hw_flush_tx(ieee80211_vap* vap);
ULONG kyr_tx_pending(kyr_softc* sc);
NTSTATUS kyr_tx_send(wbuf* buf);
NTSTATUS kyr_tx_mgt_send(wbuf* buf);
// The 802.11 layer's WME parameters to every hardware queue; 0 or STATUS_UNSUCCESSFUL.
NTSTATUS kyr_wme_update(ieee80211_ic* ic);

// ---- Receive ----
ULONG kyr_get_rx_private_size(kyr_softc* sc);  // 16
NTSTATUS kyr_rx_init(kyr_softc* sc, ULONG buffer_count);
void kyr_rx_cleanup(kyr_softc* sc);
NTSTATUS kyr_hw_rx_process(kyr_softc* sc);
void kyr_hw_rx_return(kyr_softc* sc, wbuf* buf);
wbuf* kyr_rxbuf_alloc(kyr_softc* sc, ULONG size);
void kyr_rxbuf_free(kyr_softc* sc, wbuf* buf);
ULONGLONG kyr_extend_rx_tsf(ieee80211_ic* ic, ULONG rstamp);

// ---- Interfaces, nodes and state ----
// An interface is made in two steps: kyr_vap_prepare admits it and allocates the driver core's
// record (nothing else changes); once the 802.11 layer has attached the interface with that record,
// kyr_vap_commit counts it and sets the hardware up for it, and cannot fail. `replacing`: the
// interface in force is detached before the attach and does not count against the new one.
NTSTATUS kyr_vap_prepare(ieee80211_vap* vap, ULONG opmode, ULONG replacing, kyr_vap** out);
void kyr_vap_discard(kyr_vap* kv);  // a prepared record never attached
void kyr_vap_commit(ieee80211_vap* vap, ULONG opmode);
// Both steps with the 802.11 layer's attach between them, where no interface is in force.
NTSTATUS kyr_vap_create(ieee80211_vap* vap, ULONG opmode, ULONG flags);
void kyr_vap_detach(ieee80211_vap* vap, ULONG restart);
kyr_node* kyr_node_alloc(ieee80211_node* ni);
kyr_node* kyr_node_alloc_for(ieee80211_node* ni, kyr_vap* kv);  // for an interface whose record is kv
void kyr_node_free(ieee80211_node* ni);
void kyr_node_cleanup(ieee80211_node* ni);
void kyr_newassoc(ieee80211_node* ni, ULONG is_new);
NTSTATUS kyr_newstate(ieee80211_vap* vap, ULONG state, ULONG arg);
void kyr_beacon_miss(kyr_softc* sc);
ULONG kyr_set_macaddr(ieee80211_ic* ic, const UCHAR* addr);
ULONG kyr_mhz2ieee(ieee80211_ic* ic, ULONG mhz, ULONG flags);

// ---- Channels, scan, country and medium ----
void kyr_set_channel(ieee80211_ic* ic);
void kyr_scan_start(ieee80211_ic* ic);
void kyr_scan_end(ieee80211_ic* ic);
void kyr_scan_resume_traffic(ieee80211_ic* ic, ULONG associated);
// Bounds a scan step's message I/O by `ms` from now unless another operation's bound is in
// force; the token (0: none set) lifts it again.
LONG64 kyr_scan_bound_io(ieee80211_ic* ic, ULONG ms);
void kyr_scan_unbound_io(ieee80211_ic* ic, LONG64 token);
// Bounds the message I/O while a connection attempt is open by `ms` from now, beside any
// operation's bound; 0 lifts it.
void kyr_attempt_bound_io(ieee80211_ic* ic, ULONG ms);
void kyr_get_country_info(ieee80211_ic* ic, ieee80211_regdomain_info* info);
NTSTATUS kyr_set_country(ieee80211_ic* ic, const char* country);
NTSTATUS kyr_set_regdomain(ieee80211_ic* ic, ULONG value);
NTSTATUS kyr_set_txpower_level(ieee80211_ic* ic, ULONG level);
void kyr_updateslot(ieee80211_ic* ic, ULONG now);
void kyr_newchwidth(ieee80211_node* ni);
// The Quiet element as received (id, length, body); one shorter than 6 body bytes is ignored.
void kyr_set_quiet(ieee80211_ic* ic, ieee80211_node* ni, const UCHAR* quiet_ie);
void kyr_led_scan_start(ieee80211_ic* ic);
void kyr_led_scan_end(ieee80211_ic* ic);
void kyr_led_traffic(ieee80211_ic* ic, ULONG bytes);

// ---- Beacon timing ----
void kyr_beacon_reconfig(ieee80211_vap* vap);
void kyr_beacon_sync(ieee80211_node* ni, LONG rssi);
UCHAR kyr_get_resync_flag(ieee80211_ic* ic);

// ---- Chip power ----
void kyr_pwrsave_awake(kyr_softc* sc);
void kyr_pwrsave_full_sleep(kyr_softc* sc);
void kyr_pwrsave_network_sleep(kyr_softc* sc);

// ---- Keys and cipher support ----
USHORT kyr_key_alloc(ieee80211_vap* vap, ieee80211_key* key);
ULONG kyr_key_delete(ieee80211_vap* vap, ieee80211_key* key, ieee80211_node* ni);
ULONG kyr_key_set(ieee80211_vap* vap, ieee80211_key* key, const UCHAR* mac, ieee80211_node* ni);
ULONG kyr_get_default_key_count(kyr_softc* sc);
ULONG kyr_get_keymapping_key_count(kyr_softc* sc);
BOOLEAN kyr_wep40_supported(kyr_softc* sc);
BOOLEAN kyr_wep104_supported(kyr_softc* sc);
BOOLEAN kyr_tkip_supported(kyr_softc* sc);
BOOLEAN kyr_ccmp_supported(kyr_softc* sc);

// ---- Block acknowledgement ----
ULONG kyr_addba_request_process(kyr_softc* sc, ieee80211_node* ni, UCHAR dialog_token, USHORT* baparamset,
                                USHORT batimeout, USHORT basequencectrl);
void kyr_addba_response_setup(kyr_softc* sc, ieee80211_node* ni, UCHAR tid, UCHAR* dialog_token,
                              USHORT* status, USHORT* baparamset, USHORT* batimeout);
void kyr_addba_request_setup(kyr_softc* sc, ieee80211_node* ni, UCHAR tid, USHORT* baparamset,
                             USHORT* batimeout, USHORT* basequencectrl);
void kyr_addba_response_process(kyr_softc* sc, ieee80211_node* ni, USHORT status, USHORT baparamset);
void kyr_delba_process(kyr_softc* sc, ieee80211_node* ni, USHORT delbaparamset, USHORT reason);

// ---- Link measurements, statistics and device queries ----
LONG kyr_get_bss_ack_rssi(ieee80211_vap* vap);
LONG kyr_get_bss_beacon_rssi(ieee80211_vap* vap);
void kyr_get_bss_rssi_raw(ieee80211_vap* vap, LONG* value);
ULONG kyr_get_bss_tx_rate(ieee80211_vap* vap);
LONG kyr_node_get_rssi(ieee80211_node* ni);
ULONG* kyr_hw_get_stats(kyr_softc* sc);
signed char* kyr_hw_get_counters(kyr_softc* sc);
void kyr_hw_get_phy_stats(ieee80211_ic* ic, DOT11_PHY_FRAME_STATISTICS* stats, ULONG mode);
NTSTATUS kyr_reset_stats(ieee80211_ic* ic);
ULONG kyr_hw_get_retry_limit(kyr_softc* sc);
ULONG kyr_hw_get_diversity_support(kyr_softc* sc);
NTSTATUS kyr_hw_get_tx_antennas(kyr_softc* sc, ULONG capacity, DOT11_SUPPORTED_ANTENNA_LIST* list);
NTSTATUS kyr_hw_get_rx_antennas(kyr_softc* sc, ULONG capacity, DOT11_SUPPORTED_ANTENNA_LIST* list);
NTSTATUS kyr_hw_get_diversity_selection(kyr_softc* sc, ULONG capacity, DOT11_DIVERSITY_SELECTION_RX_LIST* list);
ULONG kyr_hw_get_rf_usage(kyr_softc* sc);
NTSTATUS kyr_hw_reg_write(kyr_softc* sc, ULONG reg, ULONG value);

// ---- Wake on wireless ----
ULONG kyr_hw_wow_capable(kyr_softc* sc);
void kyr_wow_set_events(kyr_softc* sc, ULONG events);
ULONG kyr_wow_get_events(kyr_softc* sc);
ULONG kyr_wow_get_wake_reason(kyr_softc* sc);
ULONG kyr_wow_add_pattern(kyr_softc* sc, const UCHAR* pattern, ULONG pattern_len, const UCHAR* mask,
                          ULONG mask_len, ULONG flag);
ULONG kyr_wow_remove_pattern(kyr_softc* sc, const UCHAR* pattern, ULONG pattern_len, const UCHAR* mask,
                             ULONG mask_len);
void kyr_wow_program_patterns(kyr_softc* sc);

// ---- Packet log ----
NTSTATUS kyr_pktlog_start(kyr_softc* sc);
NTSTATUS kyr_pktlog_read_header(kyr_softc* sc, PVOID buf, ULONG len, PULONG written, PULONG needed);
NTSTATUS kyr_pktlog_read(kyr_softc* sc, PVOID buf, ULONG len, PULONG written, PULONG needed);
NTSTATUS kyr_pktlog_read_all(kyr_softc* sc, PVOID buf, ULONG len, PULONG written, PULONG needed);

// ---- Time and diagnostics ----
// System time in 100 ns units.
ULONGLONG OS_GET_TIME();
// Discards its arguments; message wording lives in the callers.
void kyr_debug_print(const char* format, ...);
// An invariant of the driver core; a broken one stops the machine as a bug check would.
#define KYR_ASSERT(e) \
  do {                \
    if (!(e)) __builtin_trap(); \
  } while (0)
