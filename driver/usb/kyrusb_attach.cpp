// Transport record, attach, detach, suspend and resume, the chip choice and the chip start
// sequences.
#include <platform/ndis.h>

#include <cstring>

#include "firmware/kyrusb_firmware.h"
#include "kyr/kyr_softc.h"
#include "usb/kyrusb.h"

// Known adapters (vendor, product, chip). The identifiers are the project's own placeholders.
namespace {
// Counts the table rows of one chip at compile time. The three asserts below add up to 38 + 10 + 9
// = 57, the table's size: a row left out would be zero-filled with devid 0 and counted for no
// chip, so adding an adapter means changing KYRUSB_NUM_IDS and that chip's count together.
constexpr int kyrusb_id_rows_check(const kyrusb_id* t, USHORT devid) {
  int n = 0;
  for (int i = 0; i < KYRUSB_NUM_IDS; ++i) n += t[i].devid == devid ? 1 : 0;
  return n;
}

#define KV2(p) {0x3E10, p, 0x3302}
#define KV3(p) {0x3E10, p, 0x3303}
#define KV1(p) {0x3E10, p, 0x3301}
}  // namespace

constexpr kyrusb_id kyrusb_id_table[KYRUSB_NUM_IDS] = {
    // KV3302: the chip maker's own products, then two board makers.
    KV2(0x2001), KV2(0x2002), KV2(0x2003), KV2(0x2004), KV2(0x2005), KV2(0x2006), KV2(0x2007), KV2(0x2008),
    KV2(0x2009), KV2(0x200A), KV2(0x200B), KV2(0x200C), KV2(0x200D), KV2(0x200E), KV2(0x200F), KV2(0x2010),
    KV2(0x2011), KV2(0x2012), KV2(0x2013), KV2(0x2014), KV2(0x2015), KV2(0x2016), KV2(0x2017), KV2(0x2018),
    KV2(0x2019), KV2(0x201A), KV2(0x201B), KV2(0x201C), KV2(0x201D), KV2(0x201E),
    {0x3E41, 0x0100, 0x3302}, {0x3E41, 0x0101, 0x3302}, {0x3E41, 0x0102, 0x3302}, {0x3E41, 0x0103, 0x3302},
    {0x3E41, 0x0104, 0x3302}, {0x3E52, 0x7020, 0x3302}, {0x3E52, 0x7021, 0x3302}, {0x3E52, 0x7022, 0x3302},
    // KV3303
    KV3(0x3001), KV3(0x3002), KV3(0x3003), KV3(0x3004), KV3(0x3005), KV3(0x3006), KV3(0x3007),
    {0x3E41, 0x0200, 0x3303}, {0x3E41, 0x0201, 0x3303}, {0x3E41, 0x0202, 0x3303},
    // KV3301
    KV1(0x1001), KV1(0x1002), KV1(0x1003), KV1(0x1004), KV1(0x1005), KV1(0x1006),
    {0x3E52, 0x7010, 0x3301}, {0x3E52, 0x7011, 0x3301}, {0x3E52, 0x7012, 0x3301},
};
#undef KV1
#undef KV2
#undef KV3

static_assert(kyrusb_id_rows_check(kyrusb_id_table, 0x3302) == 38);
static_assert(kyrusb_id_rows_check(kyrusb_id_table, 0x3303) == 10);
static_assert(kyrusb_id_rows_check(kyrusb_id_table, 0x3301) == 9);

ULONG kyrusb_return_zero(PVOID) { return 0; }

// NULL when the adapter has no OS record or no transport, before attach or after detach. Entry
// points that take a kyr_softc go through here and must test the result.
kyrusb_softc* kyrusb_from_sc(kyr_softc* sc) {
  if (sc == nullptr || sc->osdev == nullptr) return nullptr;
  return sc->osdev->usb;
}

// The block comes back zeroed, or NULL when the pool has none. A NULL `usb`, or one not linked to
// its adapter yet, is accepted: the allocation then carries a NULL adapter handle.
PVOID kyrusb_alloc(kyrusb_softc* usb, ULONG length) {
  NDIS_HANDLE adapter = nullptr;
  if (usb != nullptr && usb->sc != nullptr && usb->sc->osdev != nullptr) adapter = usb->sc->osdev->adapter;
  PVOID block = NdisAllocateMemoryWithTagPriority(adapter, length, KYRUSB_POOL_TAG, NormalPoolPriority);
  if (block != nullptr) NdisZeroMemory(block, length);
  return block;
}

void kyrusb_free(PVOID block) {
  if (block != nullptr) NdisFreeMemory(block, 0, 0);
}

// A caller that has only one of the two codes passes 0 for the USBD status, as the synchronous
// transfers here do; the NTSTATUS alone then decides.
BOOLEAN kyrusb_status_gone(NTSTATUS status, USBD_STATUS usbd_status) {
  return status == STATUS_NO_SUCH_DEVICE || status == STATUS_DEVICE_NOT_CONNECTED ||
         usbd_status == USBD_STATUS_DEVICE_GONE;
}

void kyrusb_mark_gone(kyrusb_softc* usb) {
  // InterlockedOr returns the old bits, so of several paths that see the removal at once just the
  // first one logs and signals. The event must already be initialised, which attach does before
  // the start sequence.
  if ((InterlockedOr(&usb->health.state, KYRUSB_HEALTH_GONE) & KYRUSB_HEALTH_GONE) != 0) return;
  DbgPrint("%s: info - device gone\n", "kyrusb_mark_gone");
  // An exchange waiting for its reply learns it now instead of after its time-out.
  KeSetEvent(&usb->reply_event, IO_NO_INCREMENT, FALSE);
}

BOOLEAN kyrusb_is_gone(const kyrusb_softc* usb) { return (usb->health.state & KYRUSB_HEALTH_GONE) != 0; }

void kyrusb_mark_fault(kyrusb_softc* usb, LONG kind) {
  // A device that has left gets no fault report, since the hang check's reset could not bring it
  // back.
  if (kyrusb_is_gone(usb)) return;
  DbgPrint("%s: fail - fault 0x%x not recovered, the adapter needs a reset\n", "kyrusb_mark_fault",
           static_cast<unsigned>(kind));
  // The kind goes in before the FAILED bit, because kyrusb_take_faults looks at the bit first:
  // whoever sees the bit of a new report also finds its kind.
  InterlockedOr(&usb->health.faults, kind);
  InterlockedOr(&usb->health.state, KYRUSB_HEALTH_FAILED);
}

// Fails without touching the bus when the device is gone, when the role has no pipe (before the
// pipes are fetched, or after a failed selection), or when the operation's deadline has passed. It
// waits for the framework's answer, so it needs PASSIVE_LEVEL.
NTSTATUS kyrusb_reset_pipe(kyrusb_softc* usb, UCHAR role) {
  if (kyrusb_is_gone(usb)) return STATUS_NO_SUCH_DEVICE;
  WDFUSBPIPE pipe = usb->pipes[role];
  if (pipe == nullptr) return STATUS_INVALID_DEVICE_STATE;
  InterlockedIncrement(&usb->health.pipe_resets);
  WDF_REQUEST_SEND_OPTIONS options;
  if (!kyrusb_bounded_options(usb, &options)) return STATUS_IO_TIMEOUT;
  NTSTATUS status = WdfUsbTargetPipeResetSynchronously(pipe, WDF_NO_HANDLE, &options);
  if (kyrusb_status_gone(status, 0)) kyrusb_mark_gone(usb);
  if (!NT_SUCCESS(status))
    DbgPrint("%s: fail - reset of pipe %u, ret = 0x%x\n", "kyrusb_reset_pipe", static_cast<unsigned>(role), status);
  return status;
}

void kyrusb_set_gone(kyr_softc* sc) {
  kyrusb_softc* usb = kyrusb_from_sc(sc);
  if (usb != nullptr) kyrusb_mark_gone(usb);
}

BOOLEAN kyrusb_device_gone(kyr_softc* sc) {
  kyrusb_softc* usb = kyrusb_from_sc(sc);
  return usb != nullptr && kyrusb_is_gone(usb);
}

void kyrusb_set_failed(kyr_softc* sc) {
  kyrusb_softc* usb = kyrusb_from_sc(sc);
  if (usb != nullptr) kyrusb_mark_fault(usb, KYRUSB_FAULT_CHIP);
}

// Returns the kinds reported since the last call and forgets them, so a second call in a row gives
// 0.
LONG kyrusb_take_faults(kyr_softc* sc) {
  kyrusb_softc* usb = kyrusb_from_sc(sc);
  if (usb == nullptr || (usb->health.state & KYRUSB_HEALTH_FAILED) == 0) return 0;
  // The bit is cleared before the kinds are fetched. A fault reported in between then at worst
  // leaves the bit set with no kinds, and the next call returns 0. The other way round, its kind
  // would stay behind with the bit cleared, unseen until another fault came.
  InterlockedAnd(&usb->health.state, ~KYRUSB_HEALTH_FAILED);
  return InterlockedExchange(&usb->health.faults, 0);
}

// Consumes the report as kyrusb_take_faults does, but drops the kinds: a caller that must know
// which pipe failed has to call that function instead, not afterwards.
BOOLEAN kyrusb_take_failure(kyr_softc* sc) { return kyrusb_take_faults(sc) != 0 ? TRUE : FALSE; }

// A running total of good transfers on the pipes named by `kinds`; two readings that differ mean
// one of those pipes worked in between. KYRUSB_FAULT_CHIP alone (0x10) becomes 0x13 and sums
// good[0] and good[1], as bit 0x10 itself matches no pipe role. A start zeroes the counts, so
// readings from before and after it do not compare.
LONG kyrusb_progress(kyr_softc* sc, LONG kinds) {
  kyrusb_softc* usb = kyrusb_from_sc(sc);
  if (usb == nullptr) return 0;
  // A chip step is seen working from its message exchanges.
  if ((kinds & KYRUSB_FAULT_CHIP) != 0) kinds |= KYRUSB_FAULT_MSGIN | KYRUSB_FAULT_MSGOUT;
  LONG sum = 0;
  for (int role = 0; role < 4; ++role)
    if ((kinds & (1 << role)) != 0) sum += usb->health.good[role];
  return sum;
}

NTSTATUS kyrusb_control_transfer(kyrusb_softc* usb, UCHAR recipient, UCHAR type, UCHAR direction, PVOID buffer,
                                 ULONG length, UCHAR request, USHORT value, USHORT index, ULONG* transferred) {
  // Set first, so that the early returns below also leave the caller a count of 0.
  if (transferred != nullptr) *transferred = 0;
  // The type field of a USB request has two bits, and its fourth value is reserved.
  if (type > 2) return STATUS_UNSUCCESSFUL;
  if (kyrusb_is_gone(usb)) return STATUS_NO_SUCH_DEVICE;
  WDF_USB_CONTROL_SETUP_PACKET setup;
  WDF_USB_CONTROL_SETUP_PACKET_INIT(&setup, static_cast<WDF_USB_BMREQUEST_DIRECTION>(direction & 1),
                                    static_cast<WDF_USB_BMREQUEST_RECIPIENT>(recipient & 3), request, value, index);
  // The initialiser above is given no request type, so the whole bmRequestType byte is built here:
  // direction in bit 7, type in bits 5 and 6, recipient in the low bits. A vendor read from the
  // device (direction 1, type 2, recipient 0) gives 0x80 | 0x40 = 0xC0.
  setup.Packet.bm.Byte = static_cast<BYTE>(((direction & 1) << 7) | (type << 5) | (recipient & 3));
  WDF_MEMORY_DESCRIPTOR memory;
  PWDF_MEMORY_DESCRIPTOR described = nullptr;
  // With length 0 the descriptor pointer stays NULL and the request has no data stage; `buffer` is
  // then not looked at and may be NULL.
  if (length != 0) {
    WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&memory, buffer, length);
    described = &memory;
  }
  ULONG moved = 0;
  // Bounded by the operation's deadline as message I/O is: past it nothing is sent.
  WDF_REQUEST_SEND_OPTIONS options;
  if (!kyrusb_bounded_options(usb, &options)) return STATUS_IO_TIMEOUT;
  NTSTATUS status = WdfUsbTargetDeviceSendControlTransferSynchronously(usb->usb_device, WDF_NO_HANDLE, &options,
                                                                       &setup, described, &moved);
  if (kyrusb_status_gone(status, 0)) kyrusb_mark_gone(usb);
  if (transferred != nullptr) *transferred = moved;
  return status;
}

// A configured chipId of 1 to 3 overrides the table, whatever the device's identifiers are.
// Otherwise the first row matching both vendor and product decides: 0x3E52/0x7011 gives 0x3301. An
// adapter the table does not know is driven as a 0x3302. The result selects the pipe order, the
// start sequence and the stop message, so it must be set before kyrusb_chip_start.
void kyrusb_chip_from_ids(kyrusb_softc* usb) {
  switch (kyr_cfg_derived.chipId) {
    case 1:
      usb->devid = 0x3301;
      return;
    case 2:
      usb->devid = 0x3302;
      return;
    case 3:
      usb->devid = 0x3303;
      return;
    default:
      break;
  }
  usb->devid = 0x3302;
  for (const kyrusb_id& row : kyrusb_id_table) {
    if (row.vendor == usb->vendor && row.product == usb->product) {
      usb->devid = row.devid;
      return;
    }
  }
}

// ---- start-sequence steps ---------------------------------------------------------------------

namespace {

NTSTATUS kyrusb_config_descriptor(kyrusb_softc* usb) {
  USHORT size = 0;
  // Asked with no buffer, the framework answers STATUS_BUFFER_TOO_SMALL and stores the needed
  // size. That is the expected answer here; another status is handed back as it is.
  NTSTATUS status = WdfUsbTargetDeviceRetrieveConfigDescriptor(usb->usb_device, nullptr, &size);
  if (status != STATUS_BUFFER_TOO_SMALL) return status;
  WDF_OBJECT_ATTRIBUTES attributes;
  WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
  attributes.ParentObject = usb->usb_device;
  WDFMEMORY memory = nullptr;
  PVOID buffer = nullptr;
  status = WdfMemoryCreate(&attributes, NonPagedPool, KYRUSB_CFG_POOL_TAG, size, &memory, &buffer);
  if (!NT_SUCCESS(status)) return status;
  status = WdfUsbTargetDeviceRetrieveConfigDescriptor(usb->usb_device, buffer, &size);
  // Nothing reads the descriptor later: its memory goes now, not with the USB device, so that
  // every start (each wake from D3) leaves nothing behind.
  WdfObjectDelete(memory);
  return status;
}

NTSTATUS kyrusb_select_config(kyrusb_softc* usb) {
  // A selection takes no send options (the framework bounds it by KYRUSB_SELECT_CONFIG_MS): it is
  // not begun past the operation's deadline.
  WDF_REQUEST_SEND_OPTIONS options;
  if (!kyrusb_bounded_options(usb, &options)) return STATUS_IO_TIMEOUT;
  // A new selection deletes the pipes of the earlier one.
  for (WDFUSBPIPE& pipe : usb->pipes) pipe = nullptr;
  WDF_USB_DEVICE_SELECT_CONFIG_PARAMS params;
  WDF_USB_DEVICE_SELECT_CONFIG_PARAMS_INIT_SINGLE_INTERFACE(&params);
  NTSTATUS status = WdfUsbTargetDeviceSelectConfig(usb->usb_device, WDF_NO_OBJECT_ATTRIBUTES, &params);
  if (!NT_SUCCESS(status)) return status;
  // A configuration without interfaces still returns success from here; the NULL interface makes
  // kyrusb_get_pipes, or the device reset before it, fail the start.
  if (WdfUsbTargetDeviceGetNumInterfaces(usb->usb_device) > 0) {
    usb->iface = params.Types.SingleInterface.ConfiguredUsbInterface;
  } else {
    // The pipes of the earlier selection are gone with it.
    usb->iface = nullptr;
  }
  return status;
}

// Fills the pipe array by role through pipe_index, so the rest of the transport never deals with
// the chip's own pipe order. On a KV3302 role 0 (message-in) takes configured pipe 2 and role 3
// (transmit) takes pipe 0. One missing pipe fails the start.
NTSTATUS kyrusb_get_pipes(kyrusb_softc* usb) {
  for (WDFUSBPIPE& pipe : usb->pipes) pipe = nullptr;
  if (usb->iface == nullptr) return STATUS_UNSUCCESSFUL;
  for (int role = 0; role < 4; ++role) {
    usb->pipes[role] = WdfUsbInterfaceGetConfiguredPipe(usb->iface, usb->pipe_index[role], nullptr);
    if (usb->pipes[role] == nullptr) return STATUS_UNSUCCESSFUL;
  }
  return STATUS_SUCCESS;
}

NTSTATUS kyrusb_device_reset(kyrusb_softc* usb) {
  // A vendor request to the device, direction out, with no data: request 0, value 1, index 0.
  NTSTATUS status = kyrusb_control_transfer(usb, 0, 2, 0, nullptr, 0, 0, 1, 0);
  if (!NT_SUCCESS(status)) return status;
  if (usb->iface == nullptr) return STATUS_UNSUCCESSFUL;
  // The pipes are walked by their index in the interface, not through usb->pipes: the selection
  // has just cleared that array, and kyrusb_get_pipes fills it after this step.
  BYTE count = WdfUsbInterfaceGetNumConfiguredPipes(usb->iface);
  for (BYTE i = 0; i < count; ++i) {
    WDFUSBPIPE pipe = WdfUsbInterfaceGetConfiguredPipe(usb->iface, i, nullptr);
    if (pipe == nullptr) return STATUS_UNSUCCESSFUL;
    // With the record's 2 s time-out as every other control request, never past the
    // operation's deadline: a device that never answers fails the start instead of holding it.
    WDF_REQUEST_SEND_OPTIONS options;
    if (!kyrusb_bounded_options(usb, &options)) return STATUS_IO_TIMEOUT;
    status = WdfUsbTargetPipeResetSynchronously(pipe, WDF_NO_HANDLE, &options);
    if (!NT_SUCCESS(status)) return status;
  }
  return STATUS_SUCCESS;
}

// Configuration descriptor, selection, (KV3301) device reset, pipes, message-in reader.
NTSTATUS kyrusb_configure(kyrusb_softc* usb, BOOLEAN reset, ULONG msgin_length) {
  // Each step runs only if those before it succeeded, and the order matters: the selection
  // replaces the pipes, the reset needs the new interface, and the message-in reader needs the
  // pipe handles fetched just before it. The first failure is what the caller gets.
  NTSTATUS status = kyrusb_config_descriptor(usb);
  if (NT_SUCCESS(status)) status = kyrusb_select_config(usb);
  if (NT_SUCCESS(status) && reset) status = kyrusb_device_reset(usb);
  if (NT_SUCCESS(status)) status = kyrusb_get_pipes(usb);
  if (NT_SUCCESS(status)) status = USB_InitMsgInEP(usb, msgin_length);
  return status;
}

void kyrusb_set_pipe_indices(kyrusb_softc* usb) {
  // Both tables are indexed by pipe role: message-in, message-out, receive, transmit. Transmit,
  // for instance, is configured pipe 3 on the KV3301 and pipe 0 on the other chips.
  static const UCHAR kFirmwareChip[4] = {0, 1, 2, 3};
  static const UCHAR kRegisterChip[4] = {2, 3, 1, 0};
  std::memcpy(usb->pipe_index, usb->devid == 0x3301 ? kFirmwareChip : kRegisterChip, 4);
}

}  // namespace

// Brings the device from its bare USB state to configured pipes with both readers set up; attach
// and every wake run it. It needs devid and the send options set beforehand. On failure it undoes
// nothing itself: attach releases the record, and resume leaves the transport stopped.
NTSTATUS kyrusb_chip_start(kyrusb_softc* usb) {
  kyrusb_set_pipe_indices(usb);
  NTSTATUS status;
  if (usb->devid == 0x3301) {
    // The KV3301 is configured on both sides of its firmware load. The second pass selects the
    // configuration again, which deletes the first pass's pipes, so handles and the message-in
    // reader are set up anew. A pipe handle kept from before the load is invalid afterwards.
    status = kyrusb_configure(usb, TRUE, 512);
    if (NT_SUCCESS(status)) status = kyrusb_load_firmware(usb);
    if (NT_SUCCESS(status)) status = kyrusb_configure(usb, TRUE, 512);
  } else {
    const UCHAR* image = usb->devid == 0x3303 ? kyrusb_ucode_kv3303 : kyrusb_ucode_kv3302;
    // The register chips take their microcode before the configuration is selected: at attach no
    // pipe handle exists at this point, so the load cannot rely on one.
    status = kyrusb_load_microcode(usb, image, KYRUSB_UCODE_LEN, 0xEE00);
    if (NT_SUCCESS(status)) status = kyrusb_configure(usb, FALSE, 64);
  }
  // Comes last on both paths, because the receive reader is built on the pipe handle of the final
  // selection.
  if (NT_SUCCESS(status)) status = USB_InitRxEP(usb, KYRUSB_RX_XFER_LEN);
  return status;
}

// The KV3301 gets no stop message; the other chips get one of two bytes. Its result is not looked
// at, and when no buffer can be had it is skipped, since detach goes on either way.
void kyrusb_chip_stop(kyrusb_softc* usb) {
  if (usb->devid == 0x3301) return;
  PUCHAR msg = static_cast<PUCHAR>(kyrusb_alloc(usb, KYRUSB_MSG_BUF_LEN));
  if (msg == nullptr) return;
  msg[0] = 0x25;
  msg[1] = 0x00;
  USB_StartMsgOutEP(usb, msg, 2);
}

// ---- I/O set-up and tear-down -------------------------------------------------------------------

NTSTATUS kyrusb_init_io(kyrusb_softc* usb) {
  WDF_REQUEST_SEND_OPTIONS_INIT(&usb->send_options, 0);
  // A relative time-out of 2 s, the base that kyrusb_bounded_options shortens when a deadline is
  // nearer. It has to be in place before the start sequence sends anything.
  WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(&usb->send_options, WDF_REL_TIMEOUT_IN_MS(2000));
  usb->msgin_ctx.owner = usb;
  usb->msgin_ctx.consumer = nullptr;
  // The requests and memories are created without a parent of their own choosing, so they do not
  // go with the USB device: kyrusb_free_io has to delete them. They are made once at attach and
  // kept over suspend and resume.
  for (kyrusb_tx_slot& slot : usb->tx_slots) {
    slot.owner = usb;
    PVOID buffer = nullptr;
    if (!NT_SUCCESS(WdfRequestCreate(WDF_NO_OBJECT_ATTRIBUTES, nullptr, &slot.request)) ||
        !NT_SUCCESS(WdfMemoryCreate(WDF_NO_OBJECT_ATTRIBUTES, NonPagedPool, KYRUSB_TXP_POOL_TAG, KYRUSB_TX_BUF_LEN,
                                    &slot.memory, &buffer))) {
      // Slots not reached yet are still zero from the record's allocation, so freeing a half-built
      // set deletes just what was created.
      kyrusb_free_io(usb);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    slot.buffer = static_cast<PUCHAR>(buffer);
    NdisZeroMemory(slot.buffer, KYRUSB_TX_BUF_LEN);
    slot.write_offset = 0;
    slot.write_length = 0;
    kyrusb_slot_set_idle(usb, &slot);
    KeInitializeEvent(&slot.event, NotificationEvent, FALSE);
    // Signalled means idle: a wait on the events of all slots returns at once while nothing has
    // been sent.
    KeSetEvent(&slot.event, IO_NO_INCREMENT, FALSE);
    slot.completion = nullptr;
  }
  usb->rx_ctx.owner = usb;
  usb->rx_ctx.consumer = nullptr;
  return STATUS_SUCCESS;
}

// May run twice: when kyrusb_init_io fails it calls this itself, and attach then calls it again
// through kyrusb_release. The handles are set to NULL as they are deleted, so the second pass
// finds nothing to delete.
void kyrusb_free_io(kyrusb_softc* usb) {
  usb->msgin_ctx = kyrusb_reader_ctx{};
  usb->rx_ctx = kyrusb_reader_ctx{};
  for (kyrusb_tx_slot& slot : usb->tx_slots) {
    slot.owner = nullptr;
    if (slot.request != nullptr) {
      WdfObjectDelete(slot.request);
      slot.request = nullptr;
    }
    slot.buffer = nullptr;
    if (slot.memory != nullptr) {
      WdfObjectDelete(slot.memory);
      slot.memory = nullptr;
    }
    slot.write_offset = 0;
    slot.write_length = 0;
    kyrusb_slot_set_idle(usb, &slot);
    KeInitializeEvent(&slot.event, NotificationEvent, FALSE);
    slot.completion = nullptr;
  }
}

// ---- attach, detach, suspend, resume -------------------------------------------------------------

namespace {

// The common end of detach and of every failed attach once the record exists, so it must cope with
// a record at any stage of set-up. What can still run goes first (writes, deferred work, the
// readers' failure callbacks), then the objects they use, and the record last.
void kyrusb_release(kyr_softc* sc, kyrusb_softc* usb) {
  // Writes still in flight (a download cut short) are cancelled before their requests go.
  bool busy = false;
  for (const kyrusb_tx_slot& slot : usb->tx_slots) busy = busy || slot.busy;
  // Called only when a slot is busy. An attach that failed before the locks and pipes were set up
  // has no busy slot and so does not get here.
  if (busy) USB_StopTxEP(usb);
  while (usb->msgout_work_pending != 0) NdisMSleep(10000);
  kyrusb_unregister_readers(usb);
  kyrusb_free_io(usb);
  usb->pdo = usb->fdo = usb->next_do = nullptr;
  if (usb->wdf_device != nullptr) {
    // The USB target was created as a child of this device, and the framework deletes children
    // with their parent. Its handle is therefore only cleared, not deleted separately.
    WdfObjectDelete(usb->wdf_device);
    usb->wdf_device = nullptr;
    usb->usb_device = nullptr;
  }
  kyrusb_free(usb);
  sc->osdev->usb = nullptr;
}

}  // namespace

// On success the transport is started and its thread runs. On failure everything is released and
// the adapter's transport pointer is NULL again; the caller sees STATUS_UNSUCCESSFUL, with the
// framework's own status only in the debug output.
NTSTATUS kyrusb_attach(kyr_softc* sc) {
  if (sc == nullptr || sc->osdev == nullptr) return STATUS_UNSUCCESSFUL;
  PVOID block = NdisAllocateMemoryWithTagPriority(sc->osdev->adapter, sizeof(kyrusb_softc), KYRUSB_POOL_TAG,
                                                  NormalPoolPriority);
  if (block == nullptr) return STATUS_UNSUCCESSFUL;
  // The release path depends on this: it tells what was created by the handles that are not NULL.
  NdisZeroMemory(block, sizeof(kyrusb_softc));
  auto* usb = static_cast<kyrusb_softc*>(block);
  usb->sc = sc;
  // Linked this early because kyrusb_from_sc finds the record through this pointer, and the steps
  // below may be entered with the kyr_softc alone.
  sc->osdev->usb = usb;

  NdisMGetDeviceProperty(sc->osdev->adapter, &usb->pdo, &usb->fdo, &usb->next_do, nullptr, nullptr);
  NTSTATUS status =
      WdfDeviceMiniportCreate(WdfGetDriver(), WDF_NO_OBJECT_ATTRIBUTES, usb->fdo, usb->next_do, usb->pdo, &usb->wdf_device);
  if (!NT_SUCCESS(status)) {
    DbgPrint("%s: fail - fail to create miniport wdf device obj, ret = 0x%x\n", "kyrusb_attach", status);
    usb->wdf_device = nullptr;
    kyrusb_release(sc, usb);
    return STATUS_UNSUCCESSFUL;
  }
  status = WdfUsbTargetDeviceCreate(usb->wdf_device, WDF_NO_OBJECT_ATTRIBUTES, &usb->usb_device);
  if (!NT_SUCCESS(status)) {
    DbgPrint("%s: fail - fail to create USB target device obj, ret = 0x%x\n", "kyrusb_attach", status);
    kyrusb_release(sc, usb);
    return STATUS_UNSUCCESSFUL;
  }
  WdfUsbTargetDeviceGetDeviceDescriptor(usb->usb_device, &usb->device_descriptor);
  usb->vendor = usb->device_descriptor.idVendor;
  usb->product = usb->device_descriptor.idProduct;
  // Needs the vendor and product just read from the device descriptor.
  kyrusb_chip_from_ids(usb);

  NdisAllocateSpinLock(&usb->msgin_lock);
  NdisAllocateSpinLock(&usb->tx_lock);
  NdisAllocateSpinLock(&usb->rx_lock);
  // -1 turns message ordering off; a zeroed field would mean that number 0 is expected.
  usb->expected_seq = -1;
  // Before the start sequence: a removal seen there sets it.
  KeInitializeEvent(&usb->reply_event, SynchronizationEvent, FALSE);

  if (!NT_SUCCESS(kyrusb_init_io(usb))) {
    kyrusb_release(sc, usb);
    return STATUS_UNSUCCESSFUL;
  }
  status = kyrusb_chip_start(usb);
  if (!NT_SUCCESS(status)) {
    DbgPrint("%s: fail - chip 0x%x start, ret = 0x%x\n", "kyrusb_attach", usb->devid, status);
    kyrusb_release(sc, usb);
    return STATUS_UNSUCCESSFUL;
  }
  // The event releases one waiter per signal and holds it until then. One left over from the start
  // sequence would end the first exchange's wait at once, with no reply there.
  KeClearEvent(&usb->reply_event);
  // Set before the thread starts, so that its first pass already finds the transport running;
  // taken back if the thread cannot be created.
  usb->running = 1;
  usb->halting = 0;
  if (!NT_SUCCESS(kyrusb_start_thread(usb))) {
    usb->running = 0;
    kyrusb_release(sc, usb);
    return STATUS_UNSUCCESSFUL;
  }
  return STATUS_SUCCESS;
}

void kyrusb_detach(kyr_softc* sc) {
  kyrusb_softc* usb = kyrusb_from_sc(sc);
  if (usb == nullptr) return;
  // The thread ends before anything it uses is taken down. After this, its hooks and its watches
  // of the pipes no longer run.
  kyrusb_stop_thread(usb);
  usb->running = 0;
  // Deferred work still queued would run on a freed record.
  while (usb->msgout_work_pending != 0) NdisMSleep(10000);
  // A device that has left cannot take the stop message, so none is tried.
  if (!kyrusb_is_gone(usb)) kyrusb_chip_stop(usb);
  kyrusb_release(sc, usb);
}

void kyrusb_suspend(kyr_softc* sc) {
  kyrusb_softc* usb = kyrusb_from_sc(sc);
  if (usb == nullptr) return;
  // The thread goes first: its hooks' register reads would otherwise wait for replies that the
  // stopped message-in pipe no longer delivers.
  kyrusb_stop_thread(usb);
  // The hook runs while `running` is still set, because writes are dropped once the transport is
  // stopped and the chip's last messages would be lost. Without a chip layer attached there is no
  // hook, and the transport just stops.
  kyrusb_void_fn stop = usb->Stop;
  if (stop != nullptr) stop(usb->HalHandle);
  usb->halting = 1;
  usb->running = 0;
  // Deferred writes queued before the stop end now (dropped, as the transport is stopped): none
  // may wait into the wake, whose start replaces the pipes and restarts the numbering.
  while (usb->msgout_work_pending != 0) NdisMSleep(10000);
}

// Repeats the start sequence on the record kept over the suspend; slots, locks and events are not
// created again. An adapter already running is left as it is and reported as success.
NTSTATUS kyrusb_resume_status(kyr_softc* sc) {
  kyrusb_softc* usb = kyrusb_from_sc(sc);
  if (usb == nullptr) return STATUS_UNSUCCESSFUL;
  if (usb->running) return STATUS_SUCCESS;
  NTSTATUS status = kyrusb_chip_start(usb);
  if (!NT_SUCCESS(status)) {
    DbgPrint("%s: fail - chip 0x%x start, ret = 0x%x\n", "kyrusb_resume", usb->devid, status);
    return status;
  }
  // A start clears the device's counts and silence; gone stays, and so does a fault report the
  // hang check has not taken yet.
  const LONG kept = usb->health.state & (KYRUSB_HEALTH_GONE | KYRUSB_HEALTH_FAILED);
  const LONG faults = usb->health.faults;
  // Carried over the clearing because the chip layer compares this count with an earlier reading:
  // had it read 3 before the sleep, a count restarted at 0 would hide the next failures from it.
  const LONG deferred = usb->health.msgout_deferred_failed;
  NdisZeroMemory(&usb->health, sizeof usb->health);
  usb->health.state = kept;
  usb->health.faults = faults;
  usb->health.msgout_deferred_failed = deferred;
  // Must precede the Start hook, whose messages to the chip need a running transport.
  usb->running = 1;
  kyrusb_start_fn start = usb->Start;
  status = start != nullptr ? start(usb->HalHandle) : STATUS_SUCCESS;
  if (!NT_SUCCESS(status)) {
    // The chip did not start (its firmware was not told to): the wake fails, with the transport
    // left stopped as after a failed start sequence.
    DbgPrint("%s: fail - chip 0x%x start hook, ret = 0x%x\n", "kyrusb_resume", usb->devid, status);
    usb->running = 0;
    return status;
  }
  // Started after the hook succeeded, so the thread's periodic hooks do not reach a chip that has
  // not been started yet.
  status = kyrusb_start_thread(usb);
  usb->halting = 0;
  return status;
}

// For callers with no use for the result; a failed wake then shows only in the debug output and in
// the transport staying stopped.
void kyrusb_resume(kyr_softc* sc) { kyrusb_resume_status(sc); }
