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

NTSTATUS kyrusb_msgout_write(kyrusb_softc* usb, PUCHAR msg, ULONG length, bool ordered, bool deferred);

void kyrusb_msgout_work(PVOID context, NDIS_HANDLE work_item) {
  auto* work = static_cast<kyrusb_msg_work*>(context);
  kyrusb_softc* usb = work->usb;
  // Its sender was answered STATUS_PENDING and went on: a failure is counted for the chip layer's
  // next operation, and on a device still there reported to the hang check (the chip may not
  // hold what the driver believes it wrote). A transport stopped since (suspend, detach) writes
  // nothing more: the firmware was told to stop, and the next start restarts the numbering.
  if (!usb->running) {
    kyrusb_drop_msg(usb, work->msg, work->length);
  } else if (!NT_SUCCESS(kyrusb_msgout_write(usb, work->msg, work->length, true, true))) {
    InterlockedIncrement(&usb->health.msgout_deferred_failed);
    if (!kyrusb_is_gone(usb) && usb->running && !usb->halting) kyrusb_mark_fault(usb, KYRUSB_FAULT_MSGOUT);
  }
  kyrusb_free(work);
  NdisFreeIoWorkItem(work_item);
  // Last touch of the record: detach may free it once the count is 0.
  InterlockedDecrement(&usb->msgout_work_pending);
}

// ---- a device that stopped answering ----
// Writes the device left untaken for their whole time-out, and whole requests that went
// unanswered (every try of a multi-try request, or a single exchange), are counted in a row. Once
// either run reaches its limit the device is taken as silent: every message fails at once (as for
// a removed device, without marking it gone), so that halt and detach do not wait out a time-out
// per message. A lost reply here and there costs its request a retry and nothing more. A silence
// that outlasts a probe is reported to the hang check. A reply, or the OS's reset, ends it. A
// message-in reader that gave up makes the device silent too: no reply can come.
bool kyrusb_silent(const kyrusb_softc* usb) {
  return (usb->health.state & KYRUSB_HEALTH_SILENT) != 0 || usb->health.reader_gave_up[KYRUSB_PIPE_MSGIN] != 0;
}

LONG64 kyrusb_probe_time(LONG64 now) { return now + static_cast<LONG64>(KYRUSB_SILENT_PROBE_MS) * 10000; }

void kyrusb_note_unanswered(kyrusb_softc* usb, volatile LONG* run, LONG kind) {
  const LONG limit = run == &usb->health.writes_unanswered ? KYRUSB_SILENT_WRITES : KYRUSB_SILENT_REQUESTS;
  const LONG n = InterlockedIncrement(run);
  if (n < limit) return;
  if (n > limit) {
    // A probe went unanswered too: the silence lasts, and the OS's reset is asked for.
    kyrusb_mark_fault(usb, kind);
    return;
  }
  InterlockedExchange64(&usb->health.silent_probe_at,
                        kyrusb_probe_time(static_cast<LONG64>(KeQueryInterruptTime())));
  InterlockedOr(&usb->health.state, KYRUSB_HEALTH_SILENT);
  DbgPrint("%s: fail - the device does not answer; message I/O fails until it does\n", "kyrusb_note_unanswered");
}

// The device answered: a silence and its runs end.
void kyrusb_note_answered(kyrusb_softc* usb) {
  usb->health.requests_unanswered = 0;
  usb->health.writes_unanswered = 0;
  if ((usb->health.state & KYRUSB_HEALTH_SILENT) != 0) InterlockedAnd(&usb->health.state, ~KYRUSB_HEALTH_SILENT);
}

// A silent device's message goes out as a probe when the interval since the last one (or since
// the silence began) has passed; one caller wins each interval. A reader that gave up brings no
// reply, so nothing is probed then.
bool kyrusb_take_probe(kyrusb_softc* usb) {
  if (usb->health.reader_gave_up[KYRUSB_PIPE_MSGIN] != 0) return false;
  const LONG64 now = static_cast<LONG64>(KeQueryInterruptTime());
  const LONG64 due = usb->health.silent_probe_at;
  if (now < due) return false;
  return InterlockedCompareExchange64(&usb->health.silent_probe_at, kyrusb_probe_time(now), due) == due;
}

// The deadline over the message I/O now: the earlier of the operation's (kyrusb_set_deadline) and
// the connection attempt's (kyrusb_set_attempt_deadline); 0 for none.
LONG64 kyrusb_deadline(const kyrusb_softc* usb) {
  const LONG64 op = usb->deadline_at;
  const LONG64 attempt = usb->attempt_deadline_at;
  if (op == 0) return attempt;
  return attempt != 0 && attempt < op ? attempt : op;
}

bool kyrusb_past_deadline(const kyrusb_softc* usb) {
  const LONG64 at = kyrusb_deadline(usb);
  return at != 0 && static_cast<LONG64>(KeQueryInterruptTime()) >= at;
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
NTSTATUS kyrusb_msgout_write(kyrusb_softc* usb, PUCHAR msg, ULONG length, bool ordered, bool deferred) {
  const bool kv3301 = ordered && kyrusb_numbered(usb, length);
  NTSTATUS refused = STATUS_SUCCESS;
  if (usb->pipes[KYRUSB_PIPE_MSGOUT] == nullptr) refused = STATUS_INVALID_DEVICE_STATE;  // a start that failed
  else if (kyrusb_is_gone(usb)) refused = STATUS_NO_SUCH_DEVICE;
  else if ((kyrusb_silent(usb) && !kyrusb_take_probe(usb)) || kyrusb_past_deadline(usb)) refused = STATUS_IO_DEVICE_ERROR;
  if (!NT_SUCCESS(refused)) {
    if (kv3301) kyrusb_drop_msg(usb, msg, length);
    else kyrusb_free(msg);
    return refused;
  }
  LONG seq = kv3301 ? msg[8] : 0;
  bool late = false;
  if (kv3301) {
    kyrusb_seq_restart(usb, msg);
    // The first command after the OS's reset restarts the ordering at its own number: what was
    // numbered before it may never come.
    if (usb->seq_resync != 0 && InterlockedExchange(&usb->seq_resync, 0) != 0 && usb->expected_seq != -1)
      InterlockedExchange(&usb->expected_seq, seq);
    int waits = 0;
    for (;;) {
      LONG expected = usb->expected_seq;
      if (expected == -1 || expected == seq) break;
      // Written late. The numbering then follows this message, so that numbers out of step with
      // the chip layer's (a number that never comes, one given twice) cost one wait, not one
      // for every later message.
      if (++waits > 10) {
        late = true;
        break;
      }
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
  // device left untaken for the whole time-out is not: its sender hears of it and asks again, and
  // it would only wait again. A deferred write has no sender waiting: one it left wholly untaken
  // (nothing written) goes out once more, in its place in the numbering, before it counts as a
  // write the device did not take. A transient hang then costs one time-out, not the reset that
  // a lost write asks for.
  bool resent = false;
  for (ULONG attempt = 0;; ++attempt) {
    written = 0;
    kyrusb_msgout_enter(usb);
    WDF_REQUEST_SEND_OPTIONS options;
    status = kyrusb_bounded_options(usb, &options)
                 ? WdfUsbTargetPipeWriteSynchronously(pipe, WDF_NO_HANDLE, &options, &memory, &written)
                 : STATUS_IO_TIMEOUT;
    kyrusb_msgout_leave(usb);
    if (NT_SUCCESS(status)) {
      usb->health.writes_unanswered = 0;
      usb->health.writes_failed = 0;
      InterlockedIncrement(&usb->health.good[KYRUSB_PIPE_MSGOUT]);
      // A write the device took ends a silence that writes it left untaken began; one that
      // unanswered requests began ends only with an answer.
      if (usb->health.requests_unanswered < KYRUSB_SILENT_REQUESTS && (usb->health.state & KYRUSB_HEALTH_SILENT) != 0)
        InterlockedAnd(&usb->health.state, ~KYRUSB_HEALTH_SILENT);
      break;
    }
    if (kyrusb_status_gone(status, 0)) {
      kyrusb_mark_gone(usb);
      break;
    }
    if (status == STATUS_IO_TIMEOUT && deferred && !resent && written == 0 && usb->running && !usb->halting &&
        !kyrusb_past_deadline(usb)) {
      resent = true;
      continue;
    }
    if (status != STATUS_UNSUCCESSFUL) {
      if (status == STATUS_IO_TIMEOUT) kyrusb_note_unanswered(usb, &usb->health.writes_unanswered, KYRUSB_FAULT_MSGOUT);
      break;
    }
    if (attempt >= KYRUSB_XFER_RETRIES) {
      // Failed at once each time: the device answers (with an error), and the next write may
      // go through, so this is not a run of writes left untaken. The write's sender hears of
      // it; only a run of such writes is the hang check's business.
      if (InterlockedIncrement(&usb->health.writes_failed) >= KYRUSB_SILENT_WRITES)
        kyrusb_mark_fault(usb, KYRUSB_FAULT_MSGOUT);
      break;
    }
    const NTSTATUS reset = kyrusb_msgout_reset(usb);
    if (!NT_SUCCESS(reset)) {
      if (kyrusb_is_gone(usb)) status = STATUS_NO_SUCH_DEVICE;
      else kyrusb_mark_fault(usb, KYRUSB_FAULT_MSGOUT);
      break;
    }
  }

  if (late && usb->expected_seq != -1) InterlockedExchange(&usb->expected_seq, seq + 1 >= KYRUSB_SEQ_MOD ? 0 : seq + 1);
  else if (kv3301) kyrusb_seq_advance(usb);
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

}  // namespace

kyrusb_softc* kyrusb_reader_owner_of(WDFUSBPIPE pipe, UCHAR* role) {
  KIRQL old;
  KeAcquireSpinLock(&g_reader_owners_lock, &old);
  kyrusb_softc* found = nullptr;
  for (kyrusb_softc* usb = g_reader_owners; usb != nullptr && found == nullptr; usb = usb->reader_next) {
    static const UCHAR kReaders[2] = {KYRUSB_PIPE_MSGIN, KYRUSB_PIPE_RX};
    for (UCHAR r : kReaders) {
      if (pipe != usb->pipes[r]) continue;
      *role = r;
      found = usb;
    }
  }
  KeReleaseSpinLock(&g_reader_owners_lock, old);
  return found;
}

bool kyrusb_reader_new_run(kyrusb_softc* usb, UCHAR role) {
  usb->health.reader_failures[role] = 0;
  return InterlockedExchange(&usb->health.reader_gave_up[role], 0) != 0;
}

namespace {

// A failed reader: after a removal it stays stopped. Otherwise the TRUE answer has the framework
// reset the pipe and restart it, up to KYRUSB_READER_RESTARTS times without a good read in
// between; the next failure leaves it stopped (restarting for ever would reset the pipe in a loop
// on a device that cannot deliver) and the hang check asks the OS for the reset that starts it
// again. A message-in reader that stops wakes the exchange waiting for a reply it cannot bring.
BOOLEAN kyrusb_reader_failed(WDFUSBPIPE pipe, NTSTATUS status, USBD_STATUS usbd_status) {
  UCHAR role = KYRUSB_PIPE_MSGIN;
  kyrusb_softc* usb = kyrusb_reader_owner_of(pipe, &role);
  // No owner: the adapter's readers were dropped at detach.
  if (usb == nullptr) return FALSE;
  if (kyrusb_status_gone(status, usbd_status)) kyrusb_mark_gone(usb);
  if (kyrusb_is_gone(usb)) return FALSE;
  if (InterlockedIncrement(&usb->health.reader_failures[role]) > KYRUSB_READER_RESTARTS) {
    InterlockedExchange(&usb->health.reader_gave_up[role], 1);
    kyrusb_mark_fault(usb, 1 << role);
    if (role == KYRUSB_PIPE_MSGIN) KeSetEvent(&usb->reply_event, IO_NO_INCREMENT, FALSE);
    return FALSE;
  }
  InterlockedIncrement(&usb->health.pipe_resets);
  return TRUE;
}

// Starts the message-in reader over: stopped with its read cancelled (`cancel`: a read that never
// completes, or a reader that gave up and whose target the framework still counts as started),
// then started, so that it submits a fresh read. Replies the device queued meanwhile reach no
// waiting exchange: the chip layer matches each reply to its own request.
void kyrusb_restart_msgin(kyrusb_softc* usb, bool cancel) {
  const bool gave_up = kyrusb_reader_new_run(usb, KYRUSB_PIPE_MSGIN);
  WDFUSBPIPE pipe = usb->pipes[KYRUSB_PIPE_MSGIN];
  if (pipe == nullptr || !usb->running || usb->msgin_stopping) return;
  if (cancel || gave_up) WdfIoTargetStop(WdfUsbTargetPipeGetIoTarget(pipe), WdfIoTargetCancelSentIo);
  USB_StartMsgInEP(usb);
}

}  // namespace

NTSTATUS USB_StartMsgOutEP(kyrusb_softc* usb, PUCHAR msg, ULONG length) {
  return kyrusb_msgout_write(usb, msg, length, true, false);
}

NTSTATUS kyrusb_write_unnumbered(kyrusb_softc* usb, PUCHAR msg, ULONG length) {
  return kyrusb_msgout_write(usb, msg, length, false, false);
}

PUCHAR kyrusb_alloc_msg(kyr_softc* sc, ULONG) {
  return static_cast<PUCHAR>(kyrusb_alloc(kyrusb_from_sc(sc), KYRUSB_MSG_BUF_LEN));
}

// A write that failed has no reply to wait for, and a message-in reader that gave up brings none:
// both fail at once, with a status other than STATUS_IO_TIMEOUT, so that the caller does not ask
// again. Only a written request whose reply did not come answers STATUS_IO_TIMEOUT.
NTSTATUS kyrusb_send_msg_sync(kyr_softc* sc, PUCHAR msg, ULONG length) {
  return kyrusb_send_msg_wait(sc, msg, length, KYRUSB_REPLY_WAIT_MS);
}

NTSTATUS kyrusb_send_msg_wait(kyr_softc* sc, PUCHAR msg, ULONG length, ULONG wait_ms) {
  kyrusb_softc* usb;
  if (!kyrusb_usable(sc, &usb)) {
    if (usb != nullptr) kyrusb_drop_msg(usb, msg, length);
    else kyrusb_free(msg);
    return usb != nullptr && kyrusb_is_gone(usb) ? STATUS_NO_SUCH_DEVICE : STATUS_INVALID_DEVICE_STATE;
  }
  if (usb->msgin_stopping) {
    // The message-in reader was stopped on purpose: no reply can come, and the device is not
    // to blame for that.
    kyrusb_drop_msg(usb, msg, length);
    return STATUS_INVALID_DEVICE_STATE;
  }
  KeClearEvent(&usb->reply_event);
  const LONG reads = usb->health.good[KYRUSB_PIPE_MSGIN];
  NTSTATUS status = USB_StartMsgOutEP(usb, msg, length);
  if (status == STATUS_IO_TIMEOUT) return STATUS_IO_DEVICE_ERROR;
  if (!NT_SUCCESS(status)) return status;
  // The reply is waited for up to `wait_ms` (at most 2 s), and never past the operation's deadline.
  LONG64 wait_for = static_cast<LONG64>(wait_ms < KYRUSB_REPLY_WAIT_MS ? wait_ms : KYRUSB_REPLY_WAIT_MS) * 10000;
  if (const LONG64 at = kyrusb_deadline(usb); at != 0) {
    const LONG64 left = at - static_cast<LONG64>(KeQueryInterruptTime());
    if (left < wait_for) wait_for = left > 0 ? left : 0;
  }
  LARGE_INTEGER timeout;
  timeout.QuadPart = -wait_for;
  NTSTATUS wait = KeWaitForSingleObject(&usb->reply_event, Executive, KernelMode, FALSE, &timeout);
  if (kyrusb_is_gone(usb)) return STATUS_NO_SUCH_DEVICE;
  const bool gave_up = usb->health.reader_gave_up[KYRUSB_PIPE_MSGIN] != 0;
  if (wait == STATUS_SUCCESS && !gave_up) return STATUS_SUCCESS;
  if (gave_up) return STATUS_IO_DEVICE_ERROR;
  // The device took the write but its reader read nothing at all meanwhile: the one read out may
  // be one that never completes, and is cancelled and made again for the next try.
  if (usb->health.good[KYRUSB_PIPE_MSGIN] == reads && KeGetCurrentIrql() == PASSIVE_LEVEL) {
    InterlockedIncrement(&usb->health.reader_restarts);
    kyrusb_restart_msgin(usb, true);
  }
  // A try inside a multi-try request is judged with its request (kyrusb_request_end).
  if (usb->requests_open == 0)
    kyrusb_note_unanswered(usb, &usb->health.requests_unanswered, KYRUSB_FAULT_MSGIN);
  else
    InterlockedExchange(&usb->request_missed, 1);
  return kyrusb_past_deadline(usb) ? STATUS_IO_DEVICE_ERROR : STATUS_IO_TIMEOUT;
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
  return usb != nullptr ? usb->health.msgout_deferred_failed : 0;
}

void kyrusb_start_msgin(kyr_softc* sc) {
  kyrusb_softc* usb = kyrusb_from_sc(sc);
  if (usb == nullptr) return;
  usb->msgin_stopping = 0;
  if (!usb->running) return;
  usb->msgin_ctx.consumer = kyrusb_msgin_consumer;
  // A reader that gave up is started over; its counts go with it. The device's other health is
  // the OS's reset's to clear.
  kyrusb_restart_msgin(usb, false);
}

void kyrusb_chip_attach(kyr_softc* sc, BOOLEAN on) {
  // The chip's attach is bounded over all its I/O: past the bound its queries fail at once, so
  // that a device that answers slowly, partly or not at all fails the initialisation in time.
  kyrusb_set_deadline(sc, on ? KYRUSB_CHIP_ATTACH_MS : 0);
}

void kyrusb_set_deadline(kyr_softc* sc, ULONG ms) {
  kyrusb_softc* usb = kyrusb_from_sc(sc);
  if (usb == nullptr) return;
  const LONG64 at = ms == 0 ? 0 : static_cast<LONG64>(KeQueryInterruptTime()) + static_cast<LONG64>(ms) * 10000;
  InterlockedExchange64(&usb->deadline_at, at);
}

LONG64 kyrusb_begin_step_deadline(kyr_softc* sc, ULONG ms) {
  kyrusb_softc* usb = kyrusb_from_sc(sc);
  if (usb == nullptr) return 0;
  const LONG64 at = static_cast<LONG64>(KeQueryInterruptTime()) + static_cast<LONG64>(ms) * 10000 + 1;
  return InterlockedCompareExchange64(&usb->deadline_at, at, 0) == 0 ? at : 0;
}

void kyrusb_set_attempt_deadline(kyr_softc* sc, ULONG ms) {
  kyrusb_softc* usb = kyrusb_from_sc(sc);
  if (usb == nullptr) return;
  const LONG64 at = ms == 0 ? 0 : static_cast<LONG64>(KeQueryInterruptTime()) + static_cast<LONG64>(ms) * 10000;
  InterlockedExchange64(&usb->attempt_deadline_at, at);
}

// Lifts a step's bound, unless another operation has set its own meanwhile.
void kyrusb_end_step_deadline(kyr_softc* sc, LONG64 token) {
  kyrusb_softc* usb = kyrusb_from_sc(sc);
  if (usb == nullptr || token == 0) return;
  InterlockedCompareExchange64(&usb->deadline_at, 0, token);
}

void kyrusb_request_begin(kyr_softc* sc) {
  kyrusb_softc* usb = kyrusb_from_sc(sc);
  if (usb == nullptr) return;
  // Requests nest (a query of several tries inside a loop of its own): the outermost one counts.
  if (InterlockedIncrement(&usb->requests_open) == 1) InterlockedExchange(&usb->request_missed, 0);
}

LONG kyrusb_request_depth(kyr_softc* sc) {
  kyrusb_softc* usb = kyrusb_from_sc(sc);
  return usb != nullptr ? usb->requests_open : 0;
}

void kyrusb_request_end(kyr_softc* sc, BOOLEAN answered) {
  kyrusb_softc* usb = kyrusb_from_sc(sc);
  if (usb == nullptr) return;
  if (answered) InterlockedExchange(&usb->request_missed, 0);
  if (InterlockedDecrement(&usb->requests_open) != 0) return;
  // Only a request whose tries went out and got no reply counts: one that failed at once (a
  // silent device, a failed write) asked the device nothing.
  if (InterlockedExchange(&usb->request_missed, 0) == 0) return;
  if (!kyrusb_is_gone(usb)) kyrusb_note_unanswered(usb, &usb->health.requests_unanswered, KYRUSB_FAULT_MSGIN);
}

void kyrusb_resync_seq(kyr_softc* sc, LONG next) {
  kyrusb_softc* usb = kyrusb_from_sc(sc);
  if (usb != nullptr && usb->devid == 0x3301) InterlockedExchange(&usb->expected_seq, next % KYRUSB_SEQ_MOD);
}

void kyrusb_restart(kyr_softc* sc) {
  kyrusb_softc* usb = kyrusb_from_sc(sc);
  if (usb == nullptr || KeGetCurrentIrql() != PASSIVE_LEVEL) return;
  InterlockedOr(&usb->health.state, KYRUSB_HEALTH_RESETTING);
  if (!kyrusb_is_gone(usb) && usb->running) {
    // Every pipe stopped with its transfers cancelled, reset, started. The transmit slots'
    // writes are cancelled and released unsent: the reset that follows fails every send still
    // queued, so none goes out twice.
    if (usb->pipes[KYRUSB_PIPE_TX] != nullptr) {
      // A transmit pipe reset under way (after a stall) ends first: one reset at a time.
      for (int i = 0; i < 2000 && usb->tx_reset_queued != 0; ++i) NdisMSleep(1000);
      USB_StopTxEP(usb);
      WDFIOTARGET target = WdfUsbTargetPipeGetIoTarget(usb->pipes[KYRUSB_PIPE_TX]);
      while (usb->tx_sending != 0) NdisMSleep(1000);
      WdfIoTargetStop(target, WdfIoTargetCancelSentIo);
      if (!NT_SUCCESS(kyrusb_reset_pipe(usb, KYRUSB_PIPE_TX)) && !kyrusb_is_gone(usb))
        kyrusb_mark_fault(usb, KYRUSB_FAULT_TX);
      WdfIoTargetStart(target);
    }
    if (usb->pipes[KYRUSB_PIPE_MSGOUT] != nullptr && !NT_SUCCESS(kyrusb_msgout_reset(usb)) && !kyrusb_is_gone(usb))
      kyrusb_mark_fault(usb, KYRUSB_FAULT_MSGOUT);
  }
  // Every count cleared (gone stays): a fault the reset leaves in place is reported anew. The
  // receive reader is stopped and started by the chip reset that follows.
  const LONG deferred = usb->health.msgout_deferred_failed;
  LONG good[4];
  for (int i = 0; i < 4; ++i) good[i] = usb->health.good[i];
  const LONG gone = usb->health.state & KYRUSB_HEALTH_GONE;
  NdisZeroMemory(&usb->health, sizeof usb->health);
  usb->health.msgout_deferred_failed = deferred;
  for (int i = 0; i < 4; ++i) usb->health.good[i] = good[i];
  InterlockedExchange(&usb->health.state, gone | KYRUSB_HEALTH_RESETTING);
  if (usb->expected_seq != -1) InterlockedExchange(&usb->seq_resync, 1);
  if (!kyrusb_is_gone(usb)) {
    kyrusb_restart_msgin(usb, true);
    // The chip's own state tied to the transport (the KV3301's command numbering) starts over.
    kyrusb_void_fn restart = usb->Restart;
    if (restart != nullptr && usb->running) restart(usb->HalHandle);
  }
  InterlockedAnd(&usb->health.state, ~KYRUSB_HEALTH_RESETTING);
}

void kyrusb_revive(kyr_softc* sc) { kyrusb_restart(sc); }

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
    kyrusb_register_reader(usb);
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

void kyrusb_register_reader(kyrusb_softc* usb) {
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
    const UCHAR role = ctx == &owner->msgin_ctx ? KYRUSB_PIPE_MSGIN : KYRUSB_PIPE_RX;
    owner->health.reader_failures[role] = 0;
    InterlockedIncrement(&owner->health.good[role]);
    // The device answers (a reply or a report): a silence ends.
    if (role == KYRUSB_PIPE_MSGIN) kyrusb_note_answered(owner);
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

bool kyrusb_bounded_options(const kyrusb_softc* usb, WDF_REQUEST_SEND_OPTIONS* options) {
  *options = usb->send_options;
  const LONG64 at = kyrusb_deadline(usb);
  if (at == 0) return true;
  const LONG64 left = at - static_cast<LONG64>(KeQueryInterruptTime());
  if (left <= 0) return false;
  if (left < -options->Timeout) WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(options, -left);
  return true;
}
