// Windows glue of the driver core: what the miniport calls, forwarded to the portable core, the
// USB transport and the hardware layer.
#include "kyr/winvista/kyr_hw.h"

#include <platform/dot11.h>
#include <platform/ndis.h>

#include <cstring>

#include "extensible/sta_api.h"
#include "kyr/kyr_core.h"
#include "kyr/kyr_softc.h"
#include "kyr/kyr_usb_calls.h"
#include "winvista/mp_alloc.h"
#include "winvista/mp_main.h"
#include "winvista/mp_pnp.h"
#include "winvista/mp_wbuf.h"

namespace {

constexpr const char kSourceUnit[] = "kyr\\winvista\\kyr_hw";
constexpr NDIS_ERROR_CODE kErrorAdapterNotFound = 0xC000138B;

// The zeroing matters to kyr_hw_free, which tells from NULL pointers how far an allocation got.
// Size and line are recorded with the tracked block.
PVOID AllocZeroed(NDIS_HANDLE adapter, ULONG size, ULONG line) {
  PVOID p = MpAllocTracked(adapter, size, KYR_POOL_TAG, NormalPoolPriority, kSourceUnit, line, 0);
  if (p != nullptr) std::memset(p, 0, size);
  return p;
}

// Wake needs the capability bit, the wake record and at least one event. The pointer is tested
// before the events are read through it.
bool WowArmed(const kyr_softc* sc) {
  return (sc->state2 & KYR_ST2_WOW) && sc->wow != nullptr && sc->wow->events != 0;
}

}  // namespace

// Allocates the softc, its OS record and the divsel table. *out_sc is set only on full success, so
// a caller that finds NULL has nothing to free.
NTSTATUS kyr_hw_alloc(PVOID adapter_handle, kyr_softc** out_sc, MP_ADAPTER* mp, STA_CONTEXT* sta) {
  *out_sc = nullptr;
  kyr_softc* sc = static_cast<kyr_softc*>(AllocZeroed(adapter_handle, sizeof(kyr_softc), __LINE__));
  if (sc == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  kyr_osdev* osdev = static_cast<kyr_osdev*>(AllocZeroed(adapter_handle, sizeof(kyr_osdev), __LINE__));
  if (osdev == nullptr) {
    // osdev is still NULL in the zeroed softc, so this releases the softc alone.
    kyr_hw_free(sc);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  sc->osdev = osdev;
  osdev->adapter = adapter_handle;
  osdev->mp = mp;
  osdev->sta = sta;
  osdev->divsel = static_cast<kyr_divsel*>(AllocZeroed(adapter_handle, sizeof(kyr_divsel), __LINE__));
  if (osdev->divsel == nullptr) {
    // The caller keeps no record on failure, so what was allocated goes back here.
    kyr_hw_free(sc);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // Comes after all allocations because the defaults are written into the OS record and the divsel
  // table.
  kyr_hw_set_defaults(sc);
  *out_sc = sc;
  return STATUS_SUCCESS;
}

void kyr_hw_set_defaults(kyr_softc* sc) {
  kyr_osdev* osdev = sc->osdev;
  osdev->maxmpdu = DOT11_MAX_PDU_SIZE;
  sc->imask = 0xC0000071u;
  kyr_divsel* d = osdev->divsel;
  // A missing table is tolerated, but sc->osdev must exist.
  if (d != nullptr) {
    d->count = 2;
    d->total = 256;
    d->entries[0] = {1, TRUE};
    d->entries[1] = {2, TRUE};
  }
}

// Accepts NULL and half-built records. Inner blocks go first, as their pointers live in the outer
// ones. It frees memory only; kyr_hw_detach has to run before it on an attached device.
void kyr_hw_free(kyr_softc* sc) {
  if (sc == nullptr) return;
  if (sc->osdev != nullptr) {
    if (sc->osdev->divsel != nullptr) MpFreeTracked(sc->osdev->divsel);
    MpFreeTracked(sc->osdev);
  }
  MpFreeTracked(sc);
}

NTSTATUS kyr_hw_set_config(const kyr_config* config) {
  if (config == nullptr) return STATUS_INVALID_PARAMETER;
  return kyr_config_load(config);
}

NTSTATUS kyr_hw_preattach(kyr_softc*, ULONG*, ULONG*) { return STATUS_SUCCESS; }

NTSTATUS kyr_hw_attach(kyr_softc* sc) {
  // The transport comes first because the core's attach takes its record and the device code read
  // from it.
  NTSTATUS st = kyrusb_attach(sc);
  if (!NT_SUCCESS(st)) return st;
  kyr_osdev* osdev = sc->osdev;
  st = kyr_attach(kyrusb_devid(osdev->usb), osdev->usb, sc, StaGetIc(osdev->sta));
  if (st == STATUS_SUCCESS && kyrusb_device_gone(sc)) {
    // The device left while the chip was set up: what was set up is not the device's.
    kyr_detach(sc);
    st = STATUS_UNSUCCESSFUL;
  }
  if (st != STATUS_SUCCESS) {
    // Undoes the transport on every core failure. kyr_detach has run before this only if the core
    // attach had succeeded.
    kyrusb_detach(sc);
    NdisWriteErrorLogEntry(osdev->adapter, kErrorAdapterNotFound, 0);
    // The core's own failure code (KYR_ATTACH_FAILED) is not an error status: the initialise
    // answer must be one.
    if (!NT_ERROR(st)) st = STATUS_UNSUCCESSFUL;
  }
  return st;
}

// Brings the device up after a stop: transport first, then the chip.
NTSTATUS kyr_hw_start(kyr_softc* sc, BOOLEAN resume_from_wake) {
  if (resume_from_wake && WowArmed(sc)) {
    // The wake reason is read before anything is reset, since the restart would lose it; the
    // suspend then brings the core to the same state as after a normal stop.
    kyr_wow_wakeup(sc);
    kyr_hw_suspend(sc);
  }
  // A transport or chip that did not start is reported: the record then stays invalid.
  const NTSTATUS st = kyrusb_resume_status(sc);
  if (!NT_SUCCESS(st)) return st;
  const NTSTATUS init = kyr_hw_reinit(sc);
  // The start may report success although the device left meanwhile, so presence is checked once
  // more. A failure code of the start itself is passed on unchanged.
  if (NT_SUCCESS(init) && kyrusb_device_gone(sc)) return STATUS_UNSUCCESSFUL;
  return init;
}

NTSTATUS kyr_hw_reinit(kyr_softc* sc) {
  // Without a HAL there is no chip to start, which counts as success.
  if (sc->hal == nullptr) return STATUS_SUCCESS;
  return kyr_init(sc->ic, 1);
}

ULONG kyr_hw_get_max_mpdu_len(kyr_softc* sc) { return sc->osdev->maxmpdu; }

void kyr_hw_stop(kyr_softc* sc, BOOLEAN suspend_with_wake) {
  // A record marked invalid is left alone entirely, transport included.
  if (sc->state & KYR_ST_INVALID) return;
  // The core is armed or suspended while the transport still runs; kyr_hw_start goes the other way
  // round. A failed arming does not stop the suspend.
  if (suspend_with_wake && WowArmed(sc))
    kyr_wow_enable(sc);
  else
    kyr_hw_suspend(sc);
  kyrusb_suspend(sc);
}

// Goes down without wake, even when wake events are armed.
void kyr_hw_shutdown(kyr_softc* sc) { kyr_hw_stop(sc, FALSE); }

// Reverse order of kyr_hw_attach: the core lets go of the transport record before that is torn
// down.
void kyr_hw_detach(kyr_softc* sc) {
  kyr_detach(sc);
  kyrusb_detach(sc);
}

void kyr_hw_set_invalid(kyr_softc* sc) {
  // From here on kyr_hw_stop and kyr_wow_enable return at once. The flag stays until code
  // elsewhere clears it.
  sc->state |= KYR_ST_INVALID;
  // The device is gone (surprise removal): the transport does no more device I/O.
  kyrusb_set_gone(sc);
}

// Reading clears the failure, so a second call in a row returns FALSE unless a new one came in
// between. The caller has to act on the answer it gets.
BOOLEAN kyr_hw_take_device_failure(kyr_softc* sc) { return kyrusb_take_failure(sc); }

ULONG kyr_hw_take_device_faults(kyr_softc* sc) { return static_cast<ULONG>(kyrusb_take_faults(sc)); }

ULONG kyr_hw_device_progress(kyr_softc* sc, ULONG kinds) {
  return static_cast<ULONG>(kyrusb_progress(sc, static_cast<LONG>(kinds)));
}

void kyr_hw_restart_transport(kyr_softc* sc) { kyrusb_restart(sc); }

void kyr_hw_set_io_deadline(kyr_softc* sc, ULONG ms) { kyrusb_set_deadline(sc, ms); }

ULONG kyr_hw_get_sw_radio(kyr_softc* sc) { return (sc->state & KYR_ST_SW_RADIO) ? 1 : 0; }

ULONG kyr_hw_get_hw_radio(kyr_softc* sc) { return (sc->state & KYR_ST_HW_RADIO) ? 1 : 0; }

// Only bit 0 of the argument counts: 1 and 3 switch the flag on, 0 and 2 switch it off. The
// hardware radio flag is kept separately and is not touched.
void kyr_hw_set_sw_radio(kyr_softc* sc, ULONG on) {
  if (on & 1)
    sc->state |= KYR_ST_SW_RADIO;
  else
    sc->state &= ~KYR_ST_SW_RADIO;
}

wbuf* kyr_rxbuf_alloc(kyr_softc* sc, ULONG size) { return MpWbufAlloc(sc->osdev->mp, 3, size); }

void kyr_rxbuf_free(kyr_softc*, wbuf* buf) { MpWbufFreeRecv(nullptr, nullptr, buf); }

// Folds any nonzero result of the receive pass into STATUS_UNSUCCESSFUL, so callers can't tell the
// causes apart.
NTSTATUS kyr_hw_rx_process(kyr_softc* sc) { return kyr_rx_tasklet(sc, 0) != 0 ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS; }

void kyr_hw_rx_return(kyr_softc* sc, wbuf* buf) { kyr_rx_buf_return(sc, buf); }

void kyr_hw_tx_complete(kyr_softc* sc) { kyr_tx_tasklet(sc); }

// Queues the reset with the miniport instead of performing it in the caller's context.
void kyr_hw_queue_reset(kyr_softc* sc) { MpQueueInternalReset(sc->osdev->mp); }

UCHAR kyr_get_tx_coalescing(kyr_softc*) { return kyr_cfg.txCoalescingEnable; }

ULONG kyr_get_tx_private_size(kyr_softc*) { return 64; }

ULONG kyr_get_rx_private_size(kyr_softc*) { return 16; }
