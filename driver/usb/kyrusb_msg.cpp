// Message pipes: the ordered message-out write, the synchronous exchange, deferred writes and
// the message-in reader.
#include "kyr/kyr_softc.h"
#include "usb/kyrusb.h"

namespace {

struct kyrusb_msg_work {
  kyrusb_softc* usb;
  PUCHAR msg;
  ULONG length;
};

bool kyrusb_usable(kyr_softc* sc, kyrusb_softc** out) {
  kyrusb_softc* usb = kyrusb_from_sc(sc);
  *out = usb;
  return usb != nullptr && usb->running;
}

// ---- KV3301 command numbering ----
// Every numbered message passes the numbering exactly once, written or not: a message dropped
// before its write (a silent or removed device, a stopped transport, no memory for its deferral)
// still advances the expected sequence, so that no later message waits for a number that will
// never be written.
bool kyrusb_numbered(const kyrusb_softc* usb, ULONG length) { return usb->devid == 0x3301 && length > 8; }

// START1 carrying 1 (re)starts the numbering at 1 before its own turn is looked at.
void kyrusb_seq_restart(kyrusb_softc* usb, const UCHAR* msg) {
  if (msg[7] == 1 && msg[8] == 1) InterlockedExchange(&usb->expected_seq, 1);
}

void kyrusb_seq_advance(kyrusb_softc* usb) {
  for (;;) {
    const LONG old = usb->expected_seq;
    if (old == -1) return;
    const LONG next = old + 1 >= KYRUSB_SEQ_MOD ? 0 : old + 1;
    if (InterlockedCompareExchange(&usb->expected_seq, next, old) == old) return;
  }
}

// Frees a message that is not written; a numbered one gives up its number. Any IRQL.
void kyrusb_drop_msg(kyrusb_softc* usb, PUCHAR msg, ULONG length) {
  if (kyrusb_numbered(usb, length)) {
    kyrusb_seq_restart(usb, msg);
    kyrusb_seq_advance(usb);
  }
  kyrusb_free(msg);
}

void kyrusb_msgout_work(PVOID context, NDIS_HANDLE work_item) {
  auto* work = static_cast<kyrusb_msg_work*>(context);
  kyrusb_softc* usb = work->usb;
  // Its sender was answered STATUS_PENDING and went on: a failure is counted for the chip layer's
  // next operation, and on a device still there reported to the hang check (the chip may not
  // hold what the driver believes it wrote). A transport stopped since (suspend, detach) writes
  // nothing more: the firmware was told to stop, and the next start restarts the numbering.
  if (!usb->running) {
    kyrusb_drop_msg(usb, work->msg, work->length);
  } else if (!NT_SUCCESS(USB_StartMsgOutEP(usb, work->msg, work->length))) {
    InterlockedIncrement(&usb->msgout_deferred_failed);
    if (!kyrusb_is_gone(usb) && usb->running && !usb->halting) kyrusb_mark_failed(usb);
  }
  kyrusb_free(work);
  NdisFreeIoWorkItem(work_item);
  // Last touch of the record: detach may free it once the count is 0.
  InterlockedDecrement(&usb->msgout_work_pending);
}

// ---- a device that stopped answering ----
// Writes the device left untaken for their whole time-out, and exchanges whose reply did not come,
// are counted in a row. Once either run reaches its limit the device is taken as silent:
// every message fails at once (as for a removed device, without marking it gone), so that halt and
// detach do not wait out a time-out per message, and the hang check asks the OS for a reset. A
// reply, or the reset's or the start's revival of the message path, ends it. A message-in reader
// that gave up makes the device silent too: no reply can come, and a write made on a value whose
// read failed would put a made-up value into the chip.
bool kyrusb_silent(const kyrusb_softc* usb) {
  return usb->writes_unanswered >= KYRUSB_SILENT_WRITES || usb->replies_missed >= KYRUSB_SILENT_REPLIES ||
         usb->msgin_gave_up != 0;
}

LONG64 kyrusb_probe_time(LONG64 now) { return now + static_cast<LONG64>(KYRUSB_SILENT_PROBE_MS) * 10000; }

void kyrusb_note_unanswered(kyrusb_softc* usb, volatile LONG* run) {
  const LONG limit = run == &usb->writes_unanswered ? KYRUSB_SILENT_WRITES : KYRUSB_SILENT_REPLIES;
  if (InterlockedIncrement(run) != limit) return;
  InterlockedExchange64(&usb->silent_probe_at, kyrusb_probe_time(static_cast<LONG64>(KeQueryInterruptTime())));
  DbgPrint("%s: fail - the device does not answer; message I/O fails until it does\n", "kyrusb_note_unanswered");
  kyrusb_mark_failed(usb);
}

// A silent device's message goes out as a probe when the interval since the last one (or since
// the silence began) has passed; one caller wins each interval. A reader that gave up brings no
// reply, so nothing is probed then.
bool kyrusb_take_probe(kyrusb_softc* usb) {
  if (usb->msgin_gave_up != 0) return false;
  const LONG64 now = static_cast<LONG64>(KeQueryInterruptTime());
  const LONG64 due = usb->silent_probe_at;
  if (now < due) return false;
  return InterlockedCompareExchange64(&usb->silent_probe_at, kyrusb_probe_time(now), due) == due;
}

// ---- the message-out pipe's writers and its reset ----
// A writer counts itself in while its write is out; a reset of the pipe holds new writers back,
// waits for the ones out, and stops the pipe's target around the reset, so that the reset cancels
// no other thread's write.
void kyrusb_msgout_enter(kyrusb_softc* usb) {
  for (;;) {
    InterlockedIncrement(&usb->msgout_writers);
    if (usb->msgout_resetting == 0) return;
    InterlockedDecrement(&usb->msgout_writers);
    while (usb->msgout_resetting != 0) NdisMSleep(1000);
  }
}

void kyrusb_msgout_leave(kyrusb_softc* usb) { InterlockedDecrement(&usb->msgout_writers); }

// Called by a writer that is not counted in. A writer that finds another thread's reset under
// way waits for it and takes it as its own.
NTSTATUS kyrusb_msgout_reset(kyrusb_softc* usb) {
  if (InterlockedCompareExchange(&usb->msgout_resetting, 1, 0) != 0) {
    while (usb->msgout_resetting != 0) NdisMSleep(1000);
    return kyrusb_is_gone(usb) ? STATUS_NO_SUCH_DEVICE : STATUS_SUCCESS;
  }
  while (usb->msgout_writers != 0) NdisMSleep(1000);
  WDFIOTARGET target = WdfUsbTargetPipeGetIoTarget(usb->pipes[KYRUSB_PIPE_MSGOUT]);
  WdfIoTargetStop(target, WdfIoTargetCancelSentIo);
  NTSTATUS status = kyrusb_reset_pipe(usb, KYRUSB_PIPE_MSGOUT);
  WdfIoTargetStart(target);
  InterlockedExchange(&usb->msgout_resetting, 0);
  return status;
}

// The write itself, with the KV3301 sequence ordering unless `ordered` is false (the firmware
// download's announcements, which carry no number).
NTSTATUS kyrusb_msgout_write(kyrusb_softc* usb, PUCHAR msg, ULONG length, bool ordered) {
  const bool kv3301 = ordered && kyrusb_numbered(usb, length);
  NTSTATUS refused = STATUS_SUCCESS;
  if (usb->pipes[KYRUSB_PIPE_MSGOUT] == nullptr) refused = STATUS_INVALID_DEVICE_STATE;  // a start that failed
  else if (kyrusb_is_gone(usb)) refused = STATUS_NO_SUCH_DEVICE;
  else if (kyrusb_silent(usb) && !kyrusb_take_probe(usb)) refused = STATUS_IO_DEVICE_ERROR;
  if (!NT_SUCCESS(refused)) {
    if (kv3301) kyrusb_drop_msg(usb, msg, length);
    else kyrusb_free(msg);
    return refused;
  }
  LONG seq = kv3301 ? msg[8] : 0;
  if (kv3301) {
    kyrusb_seq_restart(usb, msg);
    int waits = 0;
    for (;;) {
      LONG expected = usb->expected_seq;
      if (expected == -1 || expected == seq) break;
      if (++waits > 10) break;  // written late; the numbering still advances by one
      NdisMSleep(10000);
    }
  }
  // A removal or a new selection (whose failure leaves no pipes) may have come during the wait.
  WDFUSBPIPE pipe = usb->pipes[KYRUSB_PIPE_MSGOUT];
  if (pipe == nullptr || kyrusb_is_gone(usb)) {
    if (kv3301) kyrusb_seq_advance(usb);
    kyrusb_free(msg);
    return pipe == nullptr ? STATUS_INVALID_DEVICE_STATE : STATUS_NO_SUCH_DEVICE;
  }

  WDF_MEMORY_DESCRIPTOR memory;
  WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&memory, msg, length);
  ULONG written = 0;
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  // A write that fails at once (the bus's STATUS_UNSUCCESSFUL: a stall or a transfer error) is
  // sent again after a pipe reset, which clears a stall, a bounded number of times. A write the
  // device left untaken for the whole time-out is not: it would only wait again.
  for (ULONG attempt = 0;; ++attempt) {
    written = 0;
    kyrusb_msgout_enter(usb);
    status = WdfUsbTargetPipeWriteSynchronously(pipe, WDF_NO_HANDLE, &usb->send_options, &memory, &written);
    kyrusb_msgout_leave(usb);
    if (NT_SUCCESS(status)) {
      usb->writes_unanswered = 0;
      break;
    }
    if (kyrusb_status_gone(status, 0)) {
      kyrusb_mark_gone(usb);
      break;
    }
    if (status != STATUS_UNSUCCESSFUL) {
      if (status == STATUS_IO_TIMEOUT) kyrusb_note_unanswered(usb, &usb->writes_unanswered);
      break;
    }
    if (attempt >= KYRUSB_XFER_RETRIES) {
      // Failed at once each time: the device answers (with an error), and the next write may
      // go through, so this is not a run of writes left untaken.
      kyrusb_mark_failed(usb);
      break;
    }
    const NTSTATUS reset = kyrusb_msgout_reset(usb);
    if (!NT_SUCCESS(reset)) {
      if (kyrusb_is_gone(usb)) status = STATUS_NO_SUCH_DEVICE;
      else kyrusb_mark_failed(usb);
      break;
    }
  }

  if (kv3301) kyrusb_seq_advance(usb);
  if (!NT_SUCCESS(status)) {
    DbgPrint("%s: fail - msgout pipe write fail, ret = 0x%x, bytes written = %d\n", "USB_StartMsgOutEP", status,
             static_cast<int>(written));
  }
  kyrusb_free(msg);
  return status;
}

// ---- the readers' owners ----
// A reader's failure callback gets only its pipe. Each transport record with a reader is listed
// (the link is the record's own), and the callback finds the record whose pipe it is.
KSPIN_LOCK g_reader_owners_lock;  // 0: free
kyrusb_softc* g_reader_owners;

kyrusb_softc* kyrusb_reader_owner_of(WDFUSBPIPE pipe, volatile LONG** failures, volatile LONG** gave_up) {
  KIRQL old;
  KeAcquireSpinLock(&g_reader_owners_lock, &old);
  kyrusb_softc* found = nullptr;
  for (kyrusb_softc* usb = g_reader_owners; usb != nullptr && found == nullptr; usb = usb->reader_next) {
    if (pipe == usb->pipes[KYRUSB_PIPE_MSGIN]) {
      *failures = &usb->msgin_failures;
      *gave_up = &usb->msgin_gave_up;
      found = usb;
    } else if (pipe == usb->pipes[KYRUSB_PIPE_RX]) {
      *failures = &usb->rx_failures;
      *gave_up = &usb->rx_gave_up;
      found = usb;
    }
  }
  KeReleaseSpinLock(&g_reader_owners_lock, old);
  return found;
}

// A failed reader: after a removal it stays stopped. Otherwise the TRUE answer has the framework
// reset the pipe and restart it, up to KYRUSB_READER_RESTARTS times without a good read in
// between; the next failure leaves it stopped (restarting for ever would reset the pipe in a loop
// on a device that cannot deliver) and the hang check asks the OS for the reset that starts it
// again. A message-in reader that stops wakes the exchange waiting for a reply it cannot bring.
BOOLEAN kyrusb_reader_failed(WDFUSBPIPE pipe, NTSTATUS status, USBD_STATUS usbd_status) {
  volatile LONG* failures = nullptr;
  volatile LONG* gave_up = nullptr;
  kyrusb_softc* usb = kyrusb_reader_owner_of(pipe, &failures, &gave_up);
  // No owner: the adapter's readers were dropped at detach.
  if (usb == nullptr) return FALSE;
  if (kyrusb_status_gone(status, usbd_status)) kyrusb_mark_gone(usb);
  if (kyrusb_is_gone(usb)) return FALSE;
  if (InterlockedIncrement(failures) > KYRUSB_READER_RESTARTS) {
    InterlockedExchange(gave_up, 1);
    kyrusb_mark_failed(usb);
    if (gave_up == &usb->msgin_gave_up) KeSetEvent(&usb->reply_event, IO_NO_INCREMENT, FALSE);
    return FALSE;
  }
  InterlockedIncrement(&usb->pipe_resets);
  return TRUE;
}

// Starts the message-in reader again: its failures forgotten, and a reader that gave up (whose
// target the framework still counts as started) stopped first so that the start submits its read.
void kyrusb_revive_msgin(kyrusb_softc* usb) {
  usb->msgin_failures = 0;
  const bool stopped = InterlockedExchange(&usb->msgin_gave_up, 0) != 0;
  WDFUSBPIPE pipe = usb->pipes[KYRUSB_PIPE_MSGIN];
  if (pipe == nullptr || !usb->running || usb->msgin_stopping) return;
  WDFIOTARGET target = WdfUsbTargetPipeGetIoTarget(pipe);
  if (stopped) WdfIoTargetStop(target, WdfIoTargetCancelSentIo);
  USB_StartMsgInEP(usb);
  // What the device queued while nobody read is read now, while no exchange waits for a reply
  // (RecvMsg drops it), so that no later exchange takes a stale reply for its own.
  if (stopped && KeGetCurrentIrql() == PASSIVE_LEVEL) NdisMSleep(20000);
}

}  // namespace

NTSTATUS USB_StartMsgOutEP(kyrusb_softc* usb, PUCHAR msg, ULONG length) {
  return kyrusb_msgout_write(usb, msg, length, true);
}

NTSTATUS kyrusb_write_unnumbered(kyrusb_softc* usb, PUCHAR msg, ULONG length) {
  return kyrusb_msgout_write(usb, msg, length, false);
}

PUCHAR kyrusb_alloc_msg(kyr_softc* sc, ULONG) {
  return static_cast<PUCHAR>(kyrusb_alloc(kyrusb_from_sc(sc), KYRUSB_MSG_BUF_LEN));
}

// A write that failed has no reply to wait for, and a message-in reader that gave up brings none:
// both fail at once, with a status other than STATUS_IO_TIMEOUT, so that the caller does not ask
// again. Only a written request whose reply did not come answers STATUS_IO_TIMEOUT.
NTSTATUS kyrusb_send_msg_sync(kyr_softc* sc, PUCHAR msg, ULONG length) {
  kyrusb_softc* usb;
  if (!kyrusb_usable(sc, &usb)) {
    if (usb != nullptr) kyrusb_drop_msg(usb, msg, length);
    else kyrusb_free(msg);
    return usb != nullptr && kyrusb_is_gone(usb) ? STATUS_NO_SUCH_DEVICE : STATUS_INVALID_DEVICE_STATE;
  }
  KeClearEvent(&usb->reply_event);
  NTSTATUS status = USB_StartMsgOutEP(usb, msg, length);
  if (status == STATUS_IO_TIMEOUT) return STATUS_IO_DEVICE_ERROR;
  if (!NT_SUCCESS(status)) return status;
  LARGE_INTEGER timeout;
  timeout.QuadPart = -20000000LL;
  NTSTATUS wait = KeWaitForSingleObject(&usb->reply_event, Executive, KernelMode, FALSE, &timeout);
  if (kyrusb_is_gone(usb)) return STATUS_NO_SUCH_DEVICE;
  if (wait == STATUS_SUCCESS && usb->msgin_gave_up == 0) return STATUS_SUCCESS;
  if (usb->msgin_gave_up != 0) return STATUS_IO_DEVICE_ERROR;
  if (usb->chip_attaching == 0) kyrusb_note_unanswered(usb, &usb->replies_missed);
  return STATUS_IO_TIMEOUT;
}

NTSTATUS kyrusb_send_msg_async(kyr_softc* sc, PUCHAR msg, ULONG length) {
  kyrusb_softc* usb;
  if (!kyrusb_usable(sc, &usb)) {
    if (usb != nullptr) kyrusb_drop_msg(usb, msg, length);
    else kyrusb_free(msg);
    return usb != nullptr && kyrusb_is_gone(usb) ? STATUS_NO_SUCH_DEVICE : STATUS_INVALID_DEVICE_STATE;
  }
  if (kyrusb_is_gone(usb)) {
    kyrusb_drop_msg(usb, msg, length);
    return STATUS_NO_SUCH_DEVICE;
  }
  if (KeGetCurrentIrql() == PASSIVE_LEVEL) return USB_StartMsgOutEP(usb, msg, length);
  auto* work = static_cast<kyrusb_msg_work*>(kyrusb_alloc(usb, sizeof(kyrusb_msg_work)));
  if (work == nullptr) {
    kyrusb_drop_msg(usb, msg, length);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  work->usb = usb;
  work->msg = msg;
  work->length = length;
  // Counted before the running test, so that detach (running = 0, then the count) either
  // sees this write or this sender sees the stop.
  InterlockedIncrement(&usb->msgout_work_pending);
  NDIS_HANDLE item = usb->running ? NdisAllocateIoWorkItem(sc->osdev->adapter) : nullptr;
  if (item == nullptr) {
    InterlockedDecrement(&usb->msgout_work_pending);
    kyrusb_drop_msg(usb, msg, length);
    kyrusb_free(work);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  NdisQueueIoWorkItem(item, kyrusb_msgout_work, work);
  return STATUS_PENDING;
}

LONG kyrusb_deferred_write_failures(kyr_softc* sc) {
  kyrusb_softc* usb = kyrusb_from_sc(sc);
  return usb != nullptr ? usb->msgout_deferred_failed : 0;
}

void kyrusb_start_msgin(kyr_softc* sc) {
  kyrusb_softc* usb = kyrusb_from_sc(sc);
  if (usb == nullptr) return;
  usb->msgin_stopping = 0;
  if (!usb->running) return;
  usb->msgin_ctx.consumer = kyrusb_msgin_consumer;
  // A start gives a silent device its chance again.
  usb->writes_unanswered = 0;
  usb->replies_missed = 0;
  kyrusb_revive_msgin(usb);
}

void kyrusb_chip_attach(kyr_softc* sc, BOOLEAN on) {
  kyrusb_softc* usb = kyrusb_from_sc(sc);
  if (usb != nullptr) InterlockedExchange(&usb->chip_attaching, on ? 1 : 0);
}

void kyrusb_revive(kyr_softc* sc) {
  kyrusb_softc* usb = kyrusb_from_sc(sc);
  if (usb == nullptr || kyrusb_is_gone(usb) || KeGetCurrentIrql() != PASSIVE_LEVEL) return;
  // The reset mends what was reported before it: a failure left untaken would have the next
  // hang check reset the adapter again. A fault the reset leaves in place is reported anew.
  InterlockedExchange(&usb->failed, 0);
  usb->writes_unanswered = 0;
  usb->replies_missed = 0;
  // The receive reader is stopped and started by the reset itself; only its count goes here.
  usb->rx_failures = 0;
  usb->rx_gave_up = 0;
  kyrusb_revive_msgin(usb);
}

void kyrusb_stop_msgin(kyr_softc* sc) {
  kyrusb_softc* usb = kyrusb_from_sc(sc);
  if (usb == nullptr) return;
  usb->msgin_stopping = 1;
  USB_StopMsgInEP(usb);
}

void kyrusb_stop_msgin_ep(kyr_softc* sc) { kyrusb_stop_msgin(sc); }

void kyrusb_stop_msgout(kyr_softc* sc) {
  kyrusb_softc* usb = kyrusb_from_sc(sc);
  if (usb != nullptr) USB_StopMsgOutEP(usb);
}

void kyrusb_stop_msgout_ep(kyr_softc* sc) { kyrusb_stop_msgout(sc); }

NTSTATUS USB_InitMsgInEP(kyrusb_softc* usb, ULONG transfer_length) {
  WDFUSBPIPE pipe = usb->pipes[KYRUSB_PIPE_MSGIN];
  WdfUsbTargetPipeSetNoMaximumPacketSizeCheck(pipe);
  WDF_USB_CONTINUOUS_READER_CONFIG config;
  WDF_USB_CONTINUOUS_READER_CONFIG_INIT(&config, kyrusb_reader_complete, &usb->msgin_ctx, transfer_length);
  config.NumPendingReads = 1;
  config.EvtUsbTargetPipeReadersFailed = USB_RcvFromMsgInEP_Fail;
  NTSTATUS status = WdfUsbTargetPipeConfigContinuousReader(pipe, &config);
  if (!NT_SUCCESS(status))
    DbgPrint("%s: fail - fail to config continuous reader, ret = 0x%x\n", "USB_InitMsgInEP", status);
  else
    kyrusb_register_reader(usb, KYRUSB_PIPE_MSGIN);
  return status;
}

NTSTATUS USB_StartMsgInEP(kyrusb_softc* usb) {
  NTSTATUS status = WdfIoTargetStart(WdfUsbTargetPipeGetIoTarget(usb->pipes[KYRUSB_PIPE_MSGIN]));
  if (!NT_SUCCESS(status)) DbgPrint("%s: fail - fail to start IO target, ret = 0x%x\n", "USB_StartMsgInEP", status);
  return status;
}

void USB_StopMsgInEP(kyrusb_softc* usb) {
  DbgPrint("%s: info - stop msgin endpoint\n", "USB_StopMsgInEP");
  if (usb->pipes[KYRUSB_PIPE_MSGIN] == nullptr) return;
  WdfIoTargetStop(WdfUsbTargetPipeGetIoTarget(usb->pipes[KYRUSB_PIPE_MSGIN]), WdfIoTargetCancelSentIo);
}

void USB_StopMsgOutEP(kyrusb_softc*) { DbgPrint("%s: info - stop msgout endpoint\n", "USB_StopMsgOutEP"); }

BOOLEAN USB_RcvFromMsgInEP_Fail(WDFUSBPIPE pipe, NTSTATUS status, USBD_STATUS usbd_status) {
  DbgPrint("%s: fail - MsgIn continuous reader fail, NTSTATUS = 0x%x, USBD_STATUS = 0x%x\n", "USB_RcvFromMsgInEP_Fail",
           status, usbd_status);
  return kyrusb_reader_failed(pipe, status, usbd_status);
}

BOOLEAN USB_RcvFromRxEP_Fail(WDFUSBPIPE pipe, NTSTATUS status, USBD_STATUS usbd_status) {
  DbgPrint("%s: fail - Rx continuous reader fail, NTSTATUS = 0x%x, USBD_STATUS = 0x%x\n", "USB_RcvFromRxEP_Fail",
           status, usbd_status);
  return kyrusb_reader_failed(pipe, status, usbd_status);
}

void kyrusb_register_reader(kyrusb_softc* usb, UCHAR) {
  KIRQL old;
  KeAcquireSpinLock(&g_reader_owners_lock, &old);
  if (!usb->reader_listed) {
    usb->reader_next = g_reader_owners;
    g_reader_owners = usb;
    usb->reader_listed = 1;
  }
  KeReleaseSpinLock(&g_reader_owners_lock, old);
}

void kyrusb_unregister_readers(kyrusb_softc* usb) {
  KIRQL old;
  KeAcquireSpinLock(&g_reader_owners_lock, &old);
  for (kyrusb_softc** link = &g_reader_owners; *link != nullptr; link = &(*link)->reader_next) {
    if (*link != usb) continue;
    *link = usb->reader_next;
    break;
  }
  usb->reader_next = nullptr;
  usb->reader_listed = 0;
  KeReleaseSpinLock(&g_reader_owners_lock, old);
}

void kyrusb_reader_complete(WDFUSBPIPE, WDFMEMORY buffer, SIZE_T count, WDFCONTEXT context) {
  auto* ctx = static_cast<kyrusb_reader_ctx*>(context);
  // A good read ends a run of failures.
  if (kyrusb_softc* owner = ctx->owner; owner != nullptr) {
    if (ctx == &owner->msgin_ctx) {
      owner->msgin_failures = 0;
      // The device answers (a reply or a report): a run of missed replies ends.
      owner->replies_missed = 0;
    } else {
      owner->rx_failures = 0;
    }
  }
  kyrusb_consumer_fn consumer = ctx->consumer;
  if (consumer == nullptr) return;
  consumer(ctx->owner, static_cast<PUCHAR>(WdfMemoryGetBuffer(buffer, nullptr)), static_cast<ULONG>(count));
}

void kyrusb_msgin_consumer(kyrusb_softc* usb, PUCHAR bytes, ULONG count) {
  if (!usb->running || usb->msgin_stopping) return;
  NdisAcquireSpinLock(&usb->msgin_lock);
  kyrusb_recv_msg_fn recv = usb->RecvMsg;
  if (recv != nullptr && recv(usb->HalHandle, bytes, static_cast<USHORT>(count)) != 0)
    KeSetEvent(&usb->reply_event, IO_NO_INCREMENT, FALSE);
  NdisReleaseSpinLock(&usb->msgin_lock);
}
