// Data pipes: the receive reader and the transmit slots with the pump.
#include "kyr/kyr_softc.h"
#include "usb/kyrusb.h"

// ---- receive ------------------------------------------------------------------------------------

NTSTATUS kyrusb_start_rx(kyr_softc* sc) {
  kyrusb_softc* usb = kyrusb_from_sc(sc);
  if (usb == nullptr) return STATUS_UNSUCCESSFUL;
  usb->rx_stopping = 0;
  if (!usb->running) return STATUS_SUCCESS;
  usb->rx_ctx.consumer = kyrusb_rx_consumer;
  // A start begins a new run of tries: a reader that gave up before (its failures spent) clears
  // the next stall with a pipe reset again instead of giving up at once, so that an endpoint the
  // device left halted is mended by the next start, not only by the OS's reset.
  if (kyrusb_reader_new_run(usb, KYRUSB_PIPE_RX) && usb->pipes[KYRUSB_PIPE_RX] != nullptr)
    WdfIoTargetStop(WdfUsbTargetPipeGetIoTarget(usb->pipes[KYRUSB_PIPE_RX]), WdfIoTargetCancelSentIo);
  return USB_StartRxEP(usb);
}

NTSTATUS kyrusb_stop_rx(kyr_softc* sc) {
  kyrusb_softc* usb = kyrusb_from_sc(sc);
  if (usb == nullptr) return STATUS_UNSUCCESSFUL;
  usb->rx_stopping = 1;
  USB_StopRxEP(usb);
  return STATUS_SUCCESS;
}

NTSTATUS kyrusb_stop_rx_ep(kyr_softc* sc) { return kyrusb_stop_rx(sc); }

NTSTATUS USB_InitRxEP(kyrusb_softc* usb, ULONG transfer_length) {
  WDFUSBPIPE pipe = usb->pipes[KYRUSB_PIPE_RX];
  WdfUsbTargetPipeSetNoMaximumPacketSizeCheck(pipe);
  WDF_USB_CONTINUOUS_READER_CONFIG config;
  WDF_USB_CONTINUOUS_READER_CONFIG_INIT(&config, kyrusb_reader_complete, &usb->rx_ctx, transfer_length);
  config.NumPendingReads = KYRUSB_RX_PENDING_READS;
  config.EvtUsbTargetPipeReadersFailed = USB_RcvFromRxEP_Fail;
  NTSTATUS status = WdfUsbTargetPipeConfigContinuousReader(pipe, &config);
  if (!NT_SUCCESS(status))
    DbgPrint("%s: fail - fail to config continuous reader, ret = 0x%x\n", "USB_InitRxEP", status);
  else
    kyrusb_register_reader(usb);
  return status;
}

NTSTATUS USB_StartRxEP(kyrusb_softc* usb) {
  NTSTATUS status = WdfIoTargetStart(WdfUsbTargetPipeGetIoTarget(usb->pipes[KYRUSB_PIPE_RX]));
  if (!NT_SUCCESS(status)) DbgPrint("%s: fail - fail to start IO target, ret = 0x%x\n", "USB_StartRxEP", status);
  return status;
}

void USB_StopRxEP(kyrusb_softc* usb) {
  DbgPrint("%s: info - stop rx endpoint\n", "USB_StopRxEP");
  if (usb->pipes[KYRUSB_PIPE_RX] == nullptr) return;
  WdfIoTargetStop(WdfUsbTargetPipeGetIoTarget(usb->pipes[KYRUSB_PIPE_RX]), WdfIoTargetCancelSentIo);
}

void kyrusb_rx_consumer(kyrusb_softc* usb, PUCHAR bytes, ULONG count) {
  if (!usb->running || usb->rx_stopping) return;
  NdisAcquireSpinLock(&usb->rx_lock);
  kyrusb_recv_data_fn recv = usb->RecvData;
  if (recv != nullptr) recv(usb->HalHandle, bytes, static_cast<USHORT>(count));
  NdisReleaseSpinLock(&usb->rx_lock);
  kyrusb_upcall(usb, KYRUSB_UPCALL_RX);
}

// ---- transmit -----------------------------------------------------------------------------------

static_assert(KYRUSB_NUM_TX_SLOTS % 8 == 0, "the busy mirror is read eight slots at a time");

kyrusb_tx_slot* kyrusb_idle_slot(kyrusb_softc* usb, int first) {
  constexpr ULONG64 kLowBits = 0x0101010101010101ull;
  for (int base = first & ~7; base < KYRUSB_NUM_TX_SLOTS; base += 8) {
    ULONG64 word;
    NdisMoveMemory(&word, usb->tx_busy + base, sizeof word);
    // One bit per slot the mirror shows idle, at the low bit of its byte (bytes are 0 or 1).
    ULONG64 idle = ~word & kLowBits;
    if (base < first) idle &= ~0ull << (8 * (first - base));
    while (idle != 0) {
      const int i = base + __builtin_ctzll(idle) / 8;
      if (!usb->tx_slots[i].busy) return &usb->tx_slots[i];
      idle &= idle - 1;
    }
  }
  return nullptr;
}

namespace {

// Fills `slot` from a transmit hook; true when a transfer was placed. Called with the transmit
// lock held. A length past the slot buffer is refused (the slot stays idle).
bool kyrusb_fill_slot(kyrusb_softc* usb, kyrusb_tx_slot* slot, kyrusb_get_tx_fn hook, bool* refused) {
  *refused = false;
  if (hook == nullptr) return false;
  USHORT length = 0;
  slot->write_length = 0;
  if (hook(usb->HalHandle, slot->buffer, &length) != 1) return false;
  if (length > KYRUSB_TX_BUF_LEN) {
    DbgPrint("%s: fail - transfer of %u bytes does not fit the slot\n", "kyrusb_tx_pump", length);
    NdisZeroMemory(slot->buffer, KYRUSB_TX_BUF_LEN);
    *refused = true;
    return false;
  }
  slot->write_length = length;
  return true;
}

}  // namespace

LONG kyrusb_tx_in_flight(kyr_softc* sc) {
  kyrusb_softc* usb = kyrusb_from_sc(sc);
  if (usb == nullptr) return 0;
  LONG n = 0;
  NdisAcquireSpinLock(&usb->tx_lock);
  for (int i = 0; i < KYRUSB_NUM_TX_SLOTS; i++) n += usb->tx_slots[i].busy ? 1 : 0;
  NdisReleaseSpinLock(&usb->tx_lock);
  return n;
}

void kyrusb_tx_pump(kyr_softc* sc) {
  kyrusb_softc* usb = kyrusb_from_sc(sc);
  if (usb == nullptr || !usb->running || usb->halting) return;
  int refusals = 0;
  NdisAcquireSpinLock(&usb->tx_lock);
  for (;;) {
    kyrusb_tx_slot* slot = kyrusb_idle_slot(usb, 1);
    if (slot == nullptr) break;
    bool refused;
    if (!kyrusb_fill_slot(usb, slot, usb->GetTxFrame, &refused)) {
      // A refused transfer is dropped and the next one asked for, a bounded number of times.
      if (refused && ++refusals < KYRUSB_NUM_TX_SLOTS) continue;
      break;
    }
    slot->completion = kyrusb_tx_done;
    KeClearEvent(&slot->event);
    kyrusb_slot_set_busy(usb, slot);
    NdisReleaseSpinLock(&usb->tx_lock);
    USB_StartTxEP(usb, slot);
    NdisAcquireSpinLock(&usb->tx_lock);
  }
  NdisReleaseSpinLock(&usb->tx_lock);
}

void kyrusb_tx_pump_once(kyr_softc* sc) {
  kyrusb_softc* usb = kyrusb_from_sc(sc);
  if (usb == nullptr || !usb->running || usb->halting) return;
  NdisAcquireSpinLock(&usb->tx_lock);
  kyrusb_tx_slot* slot = kyrusb_idle_slot(usb, 0);
  bool refused;
  if (slot != nullptr && kyrusb_fill_slot(usb, slot, usb->GetTxFlushFrame, &refused)) {
    slot->completion = nullptr;
    KeClearEvent(&slot->event);
    kyrusb_slot_set_busy(usb, slot);
    NdisReleaseSpinLock(&usb->tx_lock);
    USB_StartTxEP(usb, slot);
    NdisAcquireSpinLock(&usb->tx_lock);
  }
  NdisReleaseSpinLock(&usb->tx_lock);
}

namespace {

// A firmware chunk (a flush write while the download runs): the download fails when one is lost.
bool kyrusb_fw_chunk(const kyrusb_softc* usb, const kyrusb_tx_slot* slot) {
  return usb->fw_loading && slot->completion == nullptr;
}
void kyrusb_fw_chunk_lost(kyrusb_softc* usb, const kyrusb_tx_slot* slot) {
  if (kyrusb_fw_chunk(usb, slot)) InterlockedIncrement(&usb->fw_errors);
}

// Releases a slot whose transfer goes no further; a firmware chunk among them fails the download.
void kyrusb_release_unsent(kyrusb_softc* usb, kyrusb_tx_slot* slot) {
  kyrusb_fw_chunk_lost(usb, slot);
  USB_FreeTxEPResource(slot);
}

// Ends a held transfer that is not sent again. As after a failed write, its completion still runs,
// so the layers above reap what the chip layer marked done and go on with the next frame.
void kyrusb_complete_unsent(kyrusb_softc* usb, kyrusb_tx_slot* slot) {
  kyrusb_fw_chunk_lost(usb, slot);
  if (slot->completion != nullptr) {
    const KIRQL old = KfRaiseIrql(DISPATCH_LEVEL);
    slot->completion(usb);
    KeLowerIrql(old);
  }
  USB_FreeTxEPResource(slot);
}

// Takes the held slots (retry_pending cleared), in the order their transfers were placed, and
// ends the hold; `idle` also marks the reset work as no longer queued. Returns how many.
int kyrusb_take_held(kyrusb_softc* usb, kyrusb_tx_slot** held, bool idle) {
  int n = 0;
  NdisAcquireSpinLock(&usb->tx_lock);
  for (kyrusb_tx_slot& slot : usb->tx_slots) {
    if (!slot.retry_pending) continue;
    slot.retry_pending = 0;
    int at = n++;
    for (; at > 0 && static_cast<LONG>(held[at - 1]->order - slot.order) > 0; --at) held[at] = held[at - 1];
    held[at] = &slot;
  }
  usb->tx_resetting = 0;
  if (idle) usb->tx_reset_queued = 0;
  NdisReleaseSpinLock(&usb->tx_lock);
  return n;
}

// Formats and sends the slot's write. STATUS_PENDING: under way, or held in its slot while the
// pipe is reset (the reset work sends it after). STATUS_CANCELLED: a stop cancelled it and the
// slot was released. Any other status: not sent; the slot is the caller's.
NTSTATUS kyrusb_send_slot(kyrusb_softc* usb, kyrusb_tx_slot* slot) {
  NdisAcquireSpinLock(&usb->tx_lock);
  if (slot->cancel) {
    NdisReleaseSpinLock(&usb->tx_lock);
    kyrusb_release_unsent(usb, slot);
    return STATUS_CANCELLED;
  }
  if (usb->tx_resetting) {
    slot->retry_pending = 1;
    NdisReleaseSpinLock(&usb->tx_lock);
    return STATUS_PENDING;
  }
  InterlockedIncrement(&usb->tx_sending);
  NdisReleaseSpinLock(&usb->tx_lock);

  WDFUSBPIPE pipe = usb->pipes[KYRUSB_PIPE_TX];
  WDFMEMORY_OFFSET range;
  range.BufferOffset = slot->write_offset;
  range.BufferLength = slot->write_length;
  NTSTATUS status = WdfUsbTargetPipeFormatRequestForWrite(pipe, slot->request, slot->memory, &range);
  if (!NT_SUCCESS(status)) {
    DbgPrint("%s: fail - fail to format request for write, ret = %x\n", "USB_StartTxEP", status);
  } else {
    WdfRequestSetCompletionRoutine(slot->request, USB_SendToTxEP_Complete, slot);
    // No time-out of its own: a write waits behind the ones before it while the device's FIFO is
    // full. The system thread bounds the pipe instead (kyrusb_watch_tx): a write that holds it
    // with nothing taken for KYRUSB_TX_WATCH_PASSES completes with STATUS_IO_TIMEOUT.
    slot->timed_out = 0;
    if (WdfRequestSend(slot->request, WdfUsbTargetPipeGetIoTarget(pipe), WDF_NO_SEND_OPTIONS)) {
      status = STATUS_PENDING;
    } else {
      status = WdfRequestGetStatus(slot->request);
      DbgPrint("%s: fail - fail to send the write request, ret = %x\n", "USB_StartTxEP", status);
    }
  }
  InterlockedDecrement(&usb->tx_sending);
  return status;
}

// Queues the transmit pipe's reset; false when no work item could be had.
bool kyrusb_queue_tx_reset(kyrusb_softc* usb) {
  InterlockedIncrement(&usb->msgout_work_pending);
  NDIS_HANDLE item = usb->sc != nullptr && usb->sc->osdev != nullptr ? NdisAllocateIoWorkItem(usb->sc->osdev->adapter)
                                                                      : nullptr;
  if (item == nullptr) {
    InterlockedDecrement(&usb->msgout_work_pending);
    return false;
  }
  NdisQueueIoWorkItem(item, kyrusb_tx_reset_work, usb);
  return true;
}

// Whether a failed write stays in its slot to go out again after the pipe's reset (true), or is
// left to the caller to release (false). A stall or a transfer error is retried, a bounded number
// of times, instead of dropping the frame: a write that failed never reached the chip, so no
// 802.11 retry covers it (a lost EAPOL-Key reply would leave the handshake to the access point's
// time-out), and the endpoint is halted after such an error until the reset clears it. A write the
// reset itself cancelled goes out again uncounted. A removal, a stop's cancel, a time-out and a
// firmware chunk (the device pairs chunks with the announcements already written, so the download
// fails instead) release the slot. Past the bound the write is reaped with the failure recorded.
bool kyrusb_keep_for_retry(kyrusb_softc* usb, kyrusb_tx_slot* slot, NTSTATUS status, USBD_STATUS usbd_status) {
  if (kyrusb_status_gone(status, usbd_status)) {
    kyrusb_mark_gone(usb);
    return false;
  }
  if (kyrusb_is_gone(usb)) return false;
  if (kyrusb_fw_chunk(usb, slot)) return false;
  bool kept = false, bound = false, queue = false;
  NdisAcquireSpinLock(&usb->tx_lock);
  if (slot->cancel) {
    // A stop's cancel: released.
  } else if (status == STATUS_CANCELLED) {
    kept = usb->tx_resetting != 0;
  } else if (status != STATUS_IO_TIMEOUT && usbd_status != USBD_STATUS_TIMEOUT && usbd_status != USBD_STATUS_CANCELED) {
    if (slot->retries >= KYRUSB_XFER_RETRIES) {
      bound = true;
    } else {
      slot->retries++;
      kept = true;
    }
  }
  if (kept) {
    slot->retry_pending = 1;
    queue = usb->tx_reset_queued == 0;
    usb->tx_reset_queued = 1;
  }
  NdisReleaseSpinLock(&usb->tx_lock);
  if (bound) kyrusb_mark_fault(usb, KYRUSB_FAULT_TX);
  if (queue && !kyrusb_queue_tx_reset(usb)) {
    // No reset can run: every held transfer, this one included, ends here.
    kyrusb_mark_fault(usb, KYRUSB_FAULT_TX);
    kyrusb_tx_slot* held[KYRUSB_NUM_TX_SLOTS];
    const int n = kyrusb_take_held(usb, held, true);
    for (int i = 0; i < n; ++i) kyrusb_complete_unsent(usb, held[i]);
  }
  return kept;
}

}  // namespace

NTSTATUS USB_StartTxEP(kyrusb_softc* usb, kyrusb_tx_slot* slot) {
  const NTSTATUS status = kyrusb_send_slot(usb, slot);
  if (status != STATUS_PENDING && status != STATUS_CANCELLED) USB_FreeTxEPResource(slot);
  return status;
}

void kyrusb_tx_reset_work(PVOID context, NDIS_HANDLE work_item) {
  auto* usb = static_cast<kyrusb_softc*>(context);
  for (;;) {
    NdisAcquireSpinLock(&usb->tx_lock);
    usb->tx_resetting = 1;
    NdisReleaseSpinLock(&usb->tx_lock);
    // The transmit pipe is otherwise never stopped; its reset is made stopped, with nothing out,
    // and nothing is sent until it returned: a send under way ends first, the writes still out
    // are cancelled (held, to go out again), and transfers placed meanwhile wait in their slots.
    while (usb->tx_sending != 0) NdisMSleep(1000);
    NTSTATUS reset = STATUS_INVALID_DEVICE_STATE;
    if (usb->pipes[KYRUSB_PIPE_TX] != nullptr) {
      WDFIOTARGET target = WdfUsbTargetPipeGetIoTarget(usb->pipes[KYRUSB_PIPE_TX]);
      WdfIoTargetStop(target, WdfIoTargetCancelSentIo);
      reset = kyrusb_reset_pipe(usb, KYRUSB_PIPE_TX);
      WdfIoTargetStart(target);
    }
    if (!NT_SUCCESS(reset) && !kyrusb_is_gone(usb)) kyrusb_mark_fault(usb, KYRUSB_FAULT_TX);
    kyrusb_tx_slot* held[KYRUSB_NUM_TX_SLOTS];
    const int n = kyrusb_take_held(usb, held, false);
    for (int i = 0; i < n; ++i) {
      kyrusb_tx_slot* slot = held[i];
      WDF_REQUEST_REUSE_PARAMS params;
      WDF_REQUEST_REUSE_PARAMS_INIT(&params, WDF_REQUEST_REUSE_NO_FLAGS, STATUS_SUCCESS);
      NTSTATUS status = reset;
      if (NT_SUCCESS(status)) status = WdfRequestReuse(slot->request, &params);
      if (NT_SUCCESS(status)) status = kyrusb_send_slot(usb, slot);
      // A transfer not sent again (the pipe could not be cleared, or the write not sent) still
      // completes.
      if (status != STATUS_PENDING && status != STATUS_CANCELLED) kyrusb_complete_unsent(usb, slot);
    }
    // Writes that failed (or were held) since the slots were taken need another reset.
    NdisAcquireSpinLock(&usb->tx_lock);
    bool again = false;
    for (const kyrusb_tx_slot& slot : usb->tx_slots) again = again || slot.retry_pending != 0;
    if (!again) usb->tx_reset_queued = 0;
    NdisReleaseSpinLock(&usb->tx_lock);
    if (!again) break;
  }
  NdisFreeIoWorkItem(work_item);
  // Last touch of the record: detach may free it once the count is 0.
  InterlockedDecrement(&usb->msgout_work_pending);
}

void USB_SendToTxEP_Complete(WDFREQUEST request, WDFIOTARGET, PWDF_REQUEST_COMPLETION_PARAMS params,
                             WDFCONTEXT context) {
  auto* slot = static_cast<kyrusb_tx_slot*>(context);
  kyrusb_softc* usb = slot->owner;
  NTSTATUS status = WdfRequestGetStatus(request);
  InterlockedIncrement(&usb->tx_completions);
  if (status == STATUS_CANCELLED && slot->timed_out && !slot->cancel) status = STATUS_IO_TIMEOUT;
  if (NT_SUCCESS(status)) {
    InterlockedIncrement(&usb->health.good[KYRUSB_PIPE_TX]);
    usb->health.tx_unanswered = 0;
  } else if (status == STATUS_IO_TIMEOUT && !kyrusb_is_gone(usb)) {
    // Counted as a message write left untaken: writes timing out in a row, with none taken
    // between, are a transmit pipe the OS's reset must start over.
    InterlockedIncrement(&usb->health.tx_timeouts);
    if (InterlockedIncrement(&usb->health.tx_unanswered) == KYRUSB_SILENT_WRITES) kyrusb_mark_fault(usb, KYRUSB_FAULT_TX);
  }
  if (!NT_SUCCESS(status)) {
    DbgPrint("%s: fail - write request return fail, ret = %x\n", "USB_SendToTxEP_Complete", status);
    const USBD_STATUS usbd = params != nullptr && params->Parameters.Usb.Completion != nullptr
                                 ? params->Parameters.Usb.Completion->UsbdStatus
                                 : 0;
    if (kyrusb_keep_for_retry(usb, slot, status, usbd)) return;
    kyrusb_fw_chunk_lost(usb, slot);
  }
  // A failed write still lets the layers above reap what the chip layer marked done and go on
  // with the next frame; only a cancelled one (a stop) does not pump again.
  if (slot->completion != nullptr && status != STATUS_CANCELLED) slot->completion(usb);
  USB_FreeTxEPResource(slot);
}

void USB_FreeTxEPResource(kyrusb_tx_slot* slot) {
  SIZE_T length = slot->write_length;
  if (length > KYRUSB_TX_BUF_LEN) length = KYRUSB_TX_BUF_LEN;
  NdisZeroMemory(slot->buffer, length);
  slot->write_length = 0;
  slot->completion = nullptr;
  if (slot->owner != nullptr) NdisAcquireSpinLock(&slot->owner->tx_lock);
  slot->retries = 0;
  slot->retry_pending = 0;
  slot->timed_out = 0;
  if (slot->owner != nullptr) NdisReleaseSpinLock(&slot->owner->tx_lock);
  WDF_REQUEST_REUSE_PARAMS params;
  WDF_REQUEST_REUSE_PARAMS_INIT(&params, WDF_REQUEST_REUSE_NO_FLAGS, STATUS_SUCCESS);
  NTSTATUS status = WdfRequestReuse(slot->request, &params);
  if (!NT_SUCCESS(status)) DbgPrint("%s: fail - reuse write request fail, ret = %x\n", "USB_FreeTxEPResource", status);
  KeSetEvent(&slot->event, IO_NO_INCREMENT, FALSE);
  kyrusb_slot_set_idle(slot->owner, slot);
}

void kyrusb_tx_done(kyrusb_softc* usb) {
  if (!usb->running || usb->halting) return;
  kyrusb_upcall(usb, KYRUSB_UPCALL_TX_DONE);
  kyrusb_tx_pump_once(usb->sc);
  kyrusb_tx_pump(usb->sc);
}

NTSTATUS USB_StopTxEP(kyrusb_softc* usb) {
  DbgPrint("%s: info - stop tx endpoint\n", "USB_StopTxEP");
  PVOID events[KYRUSB_NUM_TX_SLOTS];
  kyrusb_tx_slot* held[KYRUSB_NUM_TX_SLOTS];
  kyrusb_tx_slot* sent[KYRUSB_NUM_TX_SLOTS];
  int n_held = 0, n_sent = 0;
  NdisAcquireSpinLock(&usb->tx_lock);
  for (kyrusb_tx_slot& slot : usb->tx_slots) {
    if (slot.retry_pending) {
      slot.retry_pending = 0;
      held[n_held++] = &slot;
    } else if (slot.busy) {
      slot.cancel = 1;
      sent[n_sent++] = &slot;
    }
  }
  NdisReleaseSpinLock(&usb->tx_lock);
  // A transfer held for the pipe reset is not sent; one the reset work holds now, it releases.
  for (int i = 0; i < n_held; ++i) kyrusb_release_unsent(usb, held[i]);
  for (int i = 0; i < n_sent; ++i) WdfRequestCancelSentRequest(sent[i]->request);
  for (int i = 0; i < KYRUSB_NUM_TX_SLOTS; ++i) events[i] = &usb->tx_slots[i].event;
  if (KeGetCurrentIrql() > PASSIVE_LEVEL) return STATUS_SUCCESS;
  LARGE_INTEGER timeout;
  timeout.QuadPart = -20000000LL;
  NTSTATUS status = KeWaitForMultipleObjects(KYRUSB_NUM_TX_SLOTS, events, WaitAll, Executive, KernelMode, FALSE,
                                             &timeout, usb->wait_blocks);
  NdisZeroMemory(usb->wait_blocks, sizeof(usb->wait_blocks));
  return status;
}

NTSTATUS kyrusb_stop_tx(kyr_softc* sc) {
  kyrusb_softc* usb = kyrusb_from_sc(sc);
  if (usb == nullptr) return STATUS_UNSUCCESSFUL;
  return USB_StopTxEP(usb);
}

NTSTATUS kyrusb_stop_tx_ep(kyr_softc* sc) { return kyrusb_stop_tx(sc); }
