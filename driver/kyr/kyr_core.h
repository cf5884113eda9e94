// Portable driver-core entry points that the Windows glue forwards to.
#pragma once

#include <platform/nt.h>

struct kyr_softc;
struct kyrusb_softc;
struct ieee80211_ic;
struct wbuf;

// Attach: hardware layer, channels, rate tables, rate control, 802.11 layer. 0, a step's failure
// status, or 0x3FFFFFFF.
NTSTATUS kyr_attach(USHORT devid, kyrusb_softc* usb, kyr_softc* sc, ieee80211_ic* ic);
NTSTATUS kyr_detach(kyr_softc* sc);
void kyr_hw_suspend(kyr_softc* sc);
// Wake on wireless: 0, -1 or STATUS_UNSUCCESSFUL; 0 or -1.
NTSTATUS kyr_wow_enable(kyr_softc* sc);
LONG kyr_wow_wakeup(kyr_softc* sc);
// Receive and transmit tasklets.
int kyr_rx_tasklet(kyr_softc* sc, int flush);
void kyr_rx_buf_return(kyr_softc* sc, wbuf* buf);
void kyr_tx_tasklet(kyr_softc* sc);

// ---- Chip power hold and power modes ----
// Power modes of the chip.
enum : ULONG {
  KYR_PWR_AWAKE = 0,
  KYR_PWR_FULL_SLEEP = 1,
  KYR_PWR_NETWORK_SLEEP = 2,
};
// The first holder saves the chosen mode and wakes the chip; the last one restores it.
void kyr_power_hold(kyr_softc* sc);
void kyr_power_release(kyr_softc* sc);
void kyr_pwrsave_set_mode(kyr_softc* sc, ULONG mode);
void kyr_pwrsave_set_mode_sync(kyr_softc* sc);
void kyr_pwrsave_reset(kyr_softc* sc);

// ---- Attach, start, stop ----
struct kyr_hal;
struct kyr_hal_channel;
struct kyr_vap;
struct ieee80211_node;
struct ieee80211_channel;
struct ieee80211_rateset;
typedef ULONG HAL_STATUS;
// Failure of a step that has no status of its own.
constexpr NTSTATUS KYR_ATTACH_FAILED = (NTSTATUS)0x3FFFFFFF;
// The driver core's Reset of the chip: operating mode, channel, channel-width state, chain masks
// and the channel-change flag (0 at start and radio on/off, 1 at reset and channel change).
ULONG kyr_chip_reset(kyr_softc* sc, kyr_hal_channel* chan, ULONG chanchange, HAL_STATUS* status);
NTSTATUS kyr_stop_locked(kyr_softc* sc);
NTSTATUS kyr_stop(ieee80211_ic* ic);

// ---- Channels, rate sets and calibration ----
// Driver-wide values taken at attach: country code (kyr_set_country updates it), outdoor flag,
// extended-channel mode; and the calibration interval (30 at load, then 1 or 300).
extern USHORT kyr_countrycode;
extern ULONG kyr_outdoor;
extern ULONG kyr_xchanmode;
extern ULONG kyr_calinterval;
// Wireless modes asked of the channel list (wModeSelect and NetBand with the mode-mask rule).
ULONG kyr_channel_modes();
// 0, STATUS_INSUFFICIENT_RESOURCES or STATUS_INVALID_PARAMETER.
NTSTATUS kyr_getchannels(kyr_softc* sc, USHORT cc, ULONG outdoor, ULONG xchanmode);
ULONG kyr_chan2flags(const ieee80211_channel* chan);
BOOLEAN kyr_rate_setup(kyr_softc* sc, ULONG mode);
void kyr_setup_subrates(kyr_softc* sc);
void kyr_setcurmode(kyr_softc* sc, ULONG mode);
void kyr_chan_change(kyr_softc* sc, ieee80211_channel* chan);
NTSTATUS kyr_chan_set(kyr_softc* sc, ieee80211_channel* chan);
void kyr_update_txpow(kyr_softc* sc);
void kyr_setslottime(kyr_softc* sc);
void kyr_setdefantenna(kyr_softc* sc, ULONG antenna);
ULONGLONG kyr_extend_tsf(kyr_hal* ah, ULONG stamp);
// The calibration timer's function (context: the softc).
VOID kyr_calibrate(PVOID s1, PVOID context, PVOID s2, PVOID s3);

// ---- State changes, vaps and nodes ----
kyr_vap* kyr_vap_alloc(kyr_softc* sc);
// Node iterator callback (arg: the softc).
void kyr_node_rate_update(void* arg, ieee80211_node* ni);

// ---- Radio, RF-kill and link power management ----
// The RF-kill timer callback: 0 to run again.
int kyr_rfkill_poll(PVOID sc);
void kyr_pcie_radio_aspm(kyr_softc* sc, ULONG on);
void kyr_pcie_set_aspm(kyr_softc* sc, ULONG apply);
