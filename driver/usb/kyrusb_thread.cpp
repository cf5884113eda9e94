// The transport's system thread and the upcall dispatcher.
#include "kyr/kyr_softc.h"
#include "kyr/winvista/kyr_hw.h"
#include "kyr_hal/kyr_hal.h"
#include "usb/kyrusb.h"
#include "winvista/mp_recv.h"
#include "winvista/mp_send.h"

static_assert(KYR_HW_FAULT_MSGIN == KYRUSB_FAULT_MSGIN && KYR_HW_FAULT_MSGOUT == KYRUSB_FAULT_MSGOUT &&
              KYR_HW_FAULT_RX == KYRUSB_FAULT_RX && KYR_HW_FAULT_TX == KYRUSB_FAULT_TX &&
              KYR_HW_FAULT_CHIP == KYRUSB_FAULT_CHIP);

void kyrusb_upcall(kyrusb_softc* usb, UCHAR type) {
  kyr_softc* sc = usb->sc;
  KIRQL old = KeGetCurrentIrql();
  bool raised = false;
  if (old == PASSIVE_LEVEL) {
    old = KfRaiseIrql(DISPATCH_LEVEL);
    raised = true;
  }
  switch (type) {
    case KYRUSB_UPCALL_TX_DONE:
      MpProcessSendCompletions(sc->osdev->mp);
      break;
    case KYRUSB_UPCALL_RX:
      MpFlushReceiveIndications(sc->osdev->mp);
      break;
    case KYRUSB_UPCALL_BMISS:
      sc->counters.bmiss++;
      kyr_beacon_miss(sc);
      break;
    case KYRUSB_UPCALL_RADIO_SWITCH:
      if (sc->hal != nullptr && sc->hal->ops.GetCapability != nullptr &&
          sc->hal->ops.GetCapability(sc->hal, 25, 3, nullptr) == HAL_OK)
        kyr_hw_set_radio_state(sc, kyr_hal_rfkill_asserted(sc->hal) ? 0 : 1);
      break;
    case KYRUSB_UPCALL_RESYNC:
      sc->resync = 1;
      break;
    default:
      break;
  }
  if (raised && KeGetCurrentIrql() != old) KeLowerIrql(old);
}

void kyrusb_request_resync(kyr_softc* sc) {
  kyrusb_softc* usb = kyrusb_from_sc(sc);
  if (usb != nullptr) kyrusb_upcall(usb, KYRUSB_UPCALL_RESYNC);
}

NTSTATUS kyrusb_start_thread(kyrusb_softc* usb) {
  usb->stop_flag = 0;
  HANDLE handle = nullptr;
  NTSTATUS status = PsCreateSystemThread(&handle, 0, nullptr, nullptr, nullptr, kyrusb_thread, usb);
  if (!NT_SUCCESS(status)) {
    DbgPrint("%s: fail - fail to create system thread, ret = 0x%x\n", "kyrusb_start_thread", status);
    usb->thread_handle = nullptr;
    return status;
  }
  usb->thread_handle = handle;
  return STATUS_SUCCESS;
}

void kyrusb_stop_thread(kyrusb_softc* usb) {
  HANDLE handle = usb->thread_handle;
  if (handle == nullptr) return;
  usb->stop_flag = 1;
  while (usb->thread_handle != nullptr) NdisMSleep(10000);
  ZwClose(handle);
}

namespace {

// A receive reader whose reads never complete reads nothing while the device goes on answering
// on its other pipes: its reads are cancelled and made again. (A quiet medium costs a restart of
// the reader now and then, nothing more.)
void kyrusb_watch_rx(kyrusb_softc* usb, ULONG pass) {
  const LONG reads = usb->health.good[KYRUSB_PIPE_RX];
  const LONG others = usb->health.good[KYRUSB_PIPE_TX] + usb->health.good[KYRUSB_PIPE_MSGIN];
  const bool watching = usb->running && !usb->halting && !usb->rx_stopping && usb->pipes[KYRUSB_PIPE_RX] != nullptr &&
                        usb->health.reader_gave_up[KYRUSB_PIPE_RX] == 0;
  if (watching && reads == usb->rx_watch_reads && pass - usb->rx_watch_pass < KYRUSB_RX_WATCH_PASSES) return;
  if (watching && reads == usb->rx_watch_reads && others != usb->rx_watch_others) {
    InterlockedIncrement(&usb->health.rx_restarts);
    WDFIOTARGET target = WdfUsbTargetPipeGetIoTarget(usb->pipes[KYRUSB_PIPE_RX]);
    WdfIoTargetStop(target, WdfIoTargetCancelSentIo);
    if (!usb->rx_stopping) WdfIoTargetStart(target);
  }
  usb->rx_watch_reads = reads;
  usb->rx_watch_others = others;
  usb->rx_watch_pass = pass;
}

// A transmit write waits on the bus while the device's FIFO is full, behind every write before
// it, so a write is not judged by its own age: while writes are out and the pipe takes none for
// KYRUSB_TX_WATCH_PASSES, the oldest, which the device holds the pipe on, is cancelled and
// completes as timed out (USB_SendToTxEP_Complete counts it). The next one gets a bound of its own.
void kyrusb_watch_tx(kyrusb_softc* usb, ULONG pass) {
  const LONG done = usb->tx_completions;
  kyrusb_tx_slot* oldest = nullptr;
  NdisAcquireSpinLock(&usb->tx_lock);
  if (usb->running && !usb->halting && !usb->tx_resetting) {
    for (kyrusb_tx_slot& slot : usb->tx_slots) {
      if (!slot.busy || slot.retry_pending || slot.cancel || slot.timed_out) continue;
      if (oldest == nullptr || static_cast<LONG>(slot.order - oldest->order) < 0) oldest = &slot;
    }
  }
  const bool stuck = oldest != nullptr && done == usb->tx_watch_done;
  if (stuck && pass - usb->tx_watch_pass >= KYRUSB_TX_WATCH_PASSES) oldest->timed_out = 1;
  NdisReleaseSpinLock(&usb->tx_lock);
  if (stuck && pass - usb->tx_watch_pass < KYRUSB_TX_WATCH_PASSES) return;
  usb->tx_watch_done = done;
  usb->tx_watch_pass = pass;
  if (stuck) WdfRequestCancelSentRequest(oldest->request);
}

}  // namespace

void kyrusb_wait_hooks_idle(kyrusb_softc* usb) {
  if (usb == nullptr || KeGetCurrentIrql() != PASSIVE_LEVEL) return;
  // Not from the thread's own hooks: that pass is the caller's.
  if (usb->thread_handle != nullptr && PsGetCurrentThreadId() == usb->thread_id) return;
  while (usb->hooks_busy != 0) NdisMSleep(1000);
}

void kyrusb_thread(PVOID context) {
  auto* usb = static_cast<kyrusb_softc*>(context);
  usb->thread_id = PsGetCurrentThreadId();
  ULONG pass = 0;
  for (;;) {
    ++pass;
    NdisMSleep(10000);
    if (usb->stop_flag) {
      usb->thread_handle = nullptr;
      PsTerminateSystemThread(STATUS_SUCCESS);
    }
    // A device that is gone is not touched again: no tick, no checks, no polls.
    if (kyrusb_is_gone(usb)) continue;
    kyrusb_watch_rx(usb, pass);
    kyrusb_watch_tx(usb, pass);
    // The hooks are read once counted in: a chip layer that clears them waits for the pass under
    // way (kyrusb_wait_hooks_idle) before it frees what they use.
    InterlockedIncrement(&usb->hooks_busy);
    kyr_hal* hal = usb->HalHandle;
    kyrusb_void_fn tick = usb->Tick;
    if (tick != nullptr) tick(hal);
    kyrusb_check_fn bmiss = usb->CheckBeaconMiss;
    if (bmiss != nullptr && bmiss(hal) != 0) kyrusb_upcall(usb, KYRUSB_UPCALL_BMISS);
    if (pass % 100 == 0) {
      kyrusb_check_fn poll = usb->PollRadioSwitch;
      if (poll != nullptr && poll(hal) != 0) kyrusb_upcall(usb, KYRUSB_UPCALL_RADIO_SWITCH);
    }
    InterlockedDecrement(&usb->hooks_busy);
  }
}
