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

void kyrusb_msgout_work(PVOID context, NDIS_HANDLE work_item) {
  auto* work = static_cast<kyrusb_msg_work*>(context);
  kyrusb_softc* usb = work->usb;
  USB_StartMsgOutEP(usb, work->msg, work->length);
  kyrusb_free(work);
  NdisFreeIoWorkItem(work_item);
  // Last touch of the record: detach may free it once the count is 0.
  InterlockedDecrement(&usb->msgout_work_pending);
}

// The write itself, with the KV3301 sequence ordering. A write that fails other than by a removal
// resets the pipe (clearing a stall) and goes again, a bounded number of times.
NTSTATUS kyrusb_msgout_write(kyrusb_softc* usb, PUCHAR msg, ULONG length) {
  if (usb->pipes[KYRUSB_PIPE_MSGOUT] == nullptr) {
    // No configured pipes (a start sequence that failed).
    kyrusb_free(msg);
    return STATUS_INVALID_DEVICE_STATE;
  }
  if (kyrusb_is_gone(usb)) {
    kyrusb_free(msg);
    return STATUS_NO_SUCH_DEVICE;
  }
  bool kv3301 = usb->devid == 0x3301 && length > 8;
  LONG seq = kv3301 ? msg[8] : 0;
  if (kv3301) {
    // The first command after the chip's attach restarts the numbering.
    if (msg[7] == 1 && msg[8] == 1) InterlockedExchange(&usb->expected_seq, 1);
    int waits = 0;
    for (;;) {
      LONG expected = usb->expected_seq;
      if (expected == -1 || expected == seq) break;
      if (++waits > 10) break;  // written late; the numbering still advances by one
      NdisMSleep(10000);
    }
  }

  WDF_MEMORY_DESCRIPTOR memory;
  WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&memory, msg, length);
  ULONG written = 0;
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  for (ULONG attempt = 0;; ++attempt) {
    written = 0;
    status = WdfUsbTargetPipeWriteSynchronously(usb->pipes[KYRUSB_PIPE_MSGOUT], WDF_NO_HANDLE, &usb->send_options,
                                                &memory, &written);
    if (NT_SUCCESS(status)) break;
    if (kyrusb_status_gone(status, 0)) {
      kyrusb_mark_gone(usb);
      break;
    }
    if (attempt >= KYRUSB_XFER_RETRIES) {
      kyrusb_mark_failed(usb);
      break;
    }
    if (!NT_SUCCESS(kyrusb_reset_pipe(usb, KYRUSB_PIPE_MSGOUT)) && kyrusb_is_gone(usb)) {
      status = STATUS_NO_SUCH_DEVICE;
      break;
    }
  }

  if (kv3301 && usb->expected_seq != -1) {
    LONG next = InterlockedIncrement(&usb->expected_seq);
    if (next >= KYRUSB_SEQ_MOD) usb->expected_seq = next % KYRUSB_SEQ_MOD;
  }
  if (!NT_SUCCESS(status)) {
    DbgPrint("%s: fail - msgout pipe write fail, ret = 0x%x, bytes written = %d\n", "USB_StartMsgOutEP", status,
             static_cast<int>(written));
  }
  kyrusb_free(msg);
  return status;
}

// Readers whose failure callback needs the transport record: the callback gets only the pipe.
struct kyrusb_reader_owner {
  kyrusb_softc* usb;
  UCHAR role;
  WDFUSBPIPE pipe;
};
constexpr int kReaderOwners = 16;
kyrusb_reader_owner g_reader_owners[kReaderOwners];

kyrusb_softc* kyrusb_reader_owner_of(WDFUSBPIPE pipe) {
  for (const kyrusb_reader_owner& o : g_reader_owners)
    if (o.usb != nullptr && o.pipe == pipe) return o.usb;
  return nullptr;
}

// A failed reader: after a removal, or too many failures in a row, it stays stopped; otherwise
// the TRUE answer has the framework reset the pipe and restart it.
BOOLEAN kyrusb_reader_failed(kyrusb_softc* usb, volatile LONG* failures, NTSTATUS status, USBD_STATUS usbd_status) {
  if (kyrusb_status_gone(status, usbd_status)) kyrusb_mark_gone(usb);
  if (kyrusb_is_gone(usb)) return FALSE;
  if (InterlockedIncrement(failures) > KYRUSB_READER_RESTARTS) {
    kyrusb_mark_failed(usb);
    return FALSE;
  }
  InterlockedIncrement(&usb->pipe_resets);
  return TRUE;
}

}  // namespace

NTSTATUS USB_StartMsgOutEP(kyrusb_softc* usb, PUCHAR msg, ULONG length) {
  return kyrusb_msgout_write(usb, msg, length);
}

PUCHAR kyrusb_alloc_msg(kyr_softc* sc, ULONG) {
  return static_cast<PUCHAR>(kyrusb_alloc(kyrusb_from_sc(sc), KYRUSB_MSG_BUF_LEN));
}

NTSTATUS kyrusb_send_msg_sync(kyr_softc* sc, PUCHAR msg, ULONG length) {
  kyrusb_softc* usb;
  if (!kyrusb_usable(sc, &usb)) {
    kyrusb_free(msg);
    return usb != nullptr && kyrusb_is_gone(usb) ? STATUS_NO_SUCH_DEVICE : STATUS_INVALID_DEVICE_STATE;
  }
  KeClearEvent(&usb->reply_event);
  // A write that failed has no reply to wait for.
  NTSTATUS status = USB_StartMsgOutEP(usb, msg, length);
  if (!NT_SUCCESS(status)) return status;
  LARGE_INTEGER timeout;
  timeout.QuadPart = -20000000LL;
  NTSTATUS wait = KeWaitForSingleObject(&usb->reply_event, Executive, KernelMode, FALSE, &timeout);
  if (kyrusb_is_gone(usb)) return STATUS_NO_SUCH_DEVICE;
  return wait == STATUS_SUCCESS ? STATUS_SUCCESS : STATUS_IO_TIMEOUT;
}

NTSTATUS kyrusb_send_msg_async(kyr_softc* sc, PUCHAR msg, ULONG length) {
  kyrusb_softc* usb;
  if (!kyrusb_usable(sc, &usb)) {
    kyrusb_free(msg);
    return usb != nullptr && kyrusb_is_gone(usb) ? STATUS_NO_SUCH_DEVICE : STATUS_INVALID_DEVICE_STATE;
  }
  if (kyrusb_is_gone(usb)) {
    kyrusb_free(msg);
    return STATUS_NO_SUCH_DEVICE;
  }
  if (KeGetCurrentIrql() == PASSIVE_LEVEL) return USB_StartMsgOutEP(usb, msg, length);
  auto* work = static_cast<kyrusb_msg_work*>(kyrusb_alloc(usb, sizeof(kyrusb_msg_work)));
  if (work == nullptr) {
    kyrusb_free(msg);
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
    kyrusb_free(msg);
    kyrusb_free(work);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  NdisQueueIoWorkItem(item, kyrusb_msgout_work, work);
  return STATUS_PENDING;
}

void kyrusb_start_msgin(kyr_softc* sc) {
  kyrusb_softc* usb = kyrusb_from_sc(sc);
  if (usb == nullptr) return;
  usb->msgin_stopping = 0;
  if (!usb->running) return;
  usb->msgin_ctx.consumer = kyrusb_msgin_consumer;
  USB_StartMsgInEP(usb);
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
  kyrusb_softc* usb = kyrusb_reader_owner_of(pipe);
  return usb == nullptr ? TRUE : kyrusb_reader_failed(usb, &usb->msgin_failures, status, usbd_status);
}

BOOLEAN USB_RcvFromRxEP_Fail(WDFUSBPIPE pipe, NTSTATUS status, USBD_STATUS usbd_status) {
  DbgPrint("%s: fail - Rx continuous reader fail, NTSTATUS = 0x%x, USBD_STATUS = 0x%x\n", "USB_RcvFromRxEP_Fail",
           status, usbd_status);
  kyrusb_softc* usb = kyrusb_reader_owner_of(pipe);
  return usb == nullptr ? TRUE : kyrusb_reader_failed(usb, &usb->rx_failures, status, usbd_status);
}

void kyrusb_register_reader(kyrusb_softc* usb, UCHAR role) {
  kyrusb_reader_owner* free_entry = nullptr;
  for (kyrusb_reader_owner& o : g_reader_owners) {
    if (o.usb == usb && o.role == role) {
      o.pipe = usb->pipes[role];
      return;
    }
    if (o.usb == nullptr && free_entry == nullptr) free_entry = &o;
  }
  if (free_entry == nullptr) return;  // the failures of this reader are not bounded
  free_entry->role = role;
  free_entry->pipe = usb->pipes[role];
  free_entry->usb = usb;
}

void kyrusb_unregister_readers(kyrusb_softc* usb) {
  for (kyrusb_reader_owner& o : g_reader_owners)
    if (o.usb == usb) o = kyrusb_reader_owner{};
}

void kyrusb_reader_complete(WDFUSBPIPE, WDFMEMORY buffer, SIZE_T count, WDFCONTEXT context) {
  auto* ctx = static_cast<kyrusb_reader_ctx*>(context);
  // A good read ends a run of failures.
  if (kyrusb_softc* owner = ctx->owner; owner != nullptr) {
    if (ctx == &owner->msgin_ctx) owner->msgin_failures = 0;
    else owner->rx_failures = 0;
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
