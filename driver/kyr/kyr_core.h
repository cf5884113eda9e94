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
