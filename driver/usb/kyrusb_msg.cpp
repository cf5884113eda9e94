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

// The write itself, with the KV3301 sequence ordering.
NTSTATUS kyrusb_msgout_write(kyrusb_softc* usb, PUCHAR msg, ULONG length) {
  if (usb->pipes[KYRUSB_PIPE_MSGOUT] == nullptr) {
    // No configured pipes (a start sequence that failed).
    kyrusb_free(msg);
    return STATUS_INVALID_DEVICE_STATE;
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
  NTSTATUS status = WdfUsbTargetPipeWriteSynchronously(usb->pipes[KYRUSB_PIPE_MSGOUT], WDF_NO_HANDLE,
                                                       &usb->send_options, &memory, &written);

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

}  // namespace

NTSTATUS USB_StartMsgOutEP(kyrusb_softc* usb, PUCHAR msg, ULONG length) {
  return kyrusb_msgout_write(usb, msg, length);
}

PUCHAR kyrusb_alloc_msg(kyr_softc* sc, ULONG) {
  return static_cast<PUCHAR>(kyrusb_alloc(kyrusb_from_sc(sc), KYRUSB_MSG_BUF_LEN));
}

void kyrusb_send_msg_sync(kyr_softc* sc, PUCHAR msg, ULONG length) {
  kyrusb_softc* usb;
  if (!kyrusb_usable(sc, &usb)) {
    kyrusb_free(msg);
    return;
  }
  KeClearEvent(&usb->reply_event);
  USB_StartMsgOutEP(usb, msg, length);
  LARGE_INTEGER timeout;
  timeout.QuadPart = -20000000LL;
  KeWaitForSingleObject(&usb->reply_event, Executive, KernelMode, FALSE, &timeout);
}

void kyrusb_send_msg_async(kyr_softc* sc, PUCHAR msg, ULONG length) {
  kyrusb_softc* usb;
  if (!kyrusb_usable(sc, &usb)) {
    kyrusb_free(msg);
    return;
  }
  if (KeGetCurrentIrql() == PASSIVE_LEVEL) {
    USB_StartMsgOutEP(usb, msg, length);
    return;
  }
  auto* work = static_cast<kyrusb_msg_work*>(kyrusb_alloc(usb, sizeof(kyrusb_msg_work)));
  if (work == nullptr) {
    kyrusb_free(msg);
    return;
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
    return;
  }
  NdisQueueIoWorkItem(item, kyrusb_msgout_work, work);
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

BOOLEAN USB_RcvFromMsgInEP_Fail(WDFUSBPIPE, NTSTATUS status, USBD_STATUS usbd_status) {
  DbgPrint("%s: fail - MsgIn continuous reader fail, NTSTATUS = 0x%x, USBD_STATUS = 0x%x\n", "USB_RcvFromMsgInEP_Fail",
           status, usbd_status);
  return TRUE;
}

void kyrusb_reader_complete(WDFUSBPIPE, WDFMEMORY buffer, SIZE_T count, WDFCONTEXT context) {
  auto* ctx = static_cast<kyrusb_reader_ctx*>(context);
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
