// USB transport: the adapter's four pipes, the message exchange, the firmware and microcode
// download, the receive reader and transmit slots, the system thread and the upcalls.
#pragma once

#include <platform/ke.h>
#include <platform/ndis_core.h>
#include <platform/nt.h>
#include <platform/usbspec.h>
#include <platform/wdf.h>

#include <cstddef>
#include <cstdint>

#include "kyr/kyr_usb_calls.h"

struct kyr_softc;
struct kyr_hal;

// The transport's start hook as adapter initialisation calls it: does nothing, returns 0.
ULONG kyrusb_return_zero(PVOID any);

#define KYRUSB_POOL_TAG 0x6D627375u      // 'usbm'
#define KYRUSB_CFG_POOL_TAG 0x69627375u  // 'usbi'
#define KYRUSB_TXP_POOL_TAG 0x70787475u  // 'utxp'

#define KYRUSB_NUM_TX_SLOTS 32
#define KYRUSB_TX_BUF_LEN 4200u
#define KYRUSB_RX_XFER_LEN 4200u
#define KYRUSB_RX_PENDING_READS 8
#define KYRUSB_MSG_BUF_LEN 520u
#define KYRUSB_SEQ_MOD 30
// A transfer that fails (a stall or an error, not a removal) is retried after a pipe reset this
// many times; a reader is restarted this many times without a good read in between, and the next
// failure leaves it stopped until the OS's reset or the next start.
#define KYRUSB_XFER_RETRIES 3
#define KYRUSB_READER_RESTARTS 10
// Message writes left untaken, or replies missed, in a row after which the device is taken as
// silent: message I/O then fails at once with STATUS_IO_DEVICE_ERROR until it answers again. Two
// of either bound a halt on a device that stopped answering to about 4 s; a register read's
// third ask for a lost reply then fails at once. While silent, one message every
// KYRUSB_SILENT_PROBE_MS is let through as a probe, so that a device that answers again is found
// answering without the OS's reset, at a cost of at most one time-out per interval.
#define KYRUSB_SILENT_WRITES 2
#define KYRUSB_SILENT_REQUESTS 2
#define KYRUSB_SILENT_PROBE_MS 5000
// An exchange waits this long for its reply; the chip's attach has this bound over all its I/O.
#define KYRUSB_REPLY_WAIT_MS 2000
#define KYRUSB_CHIP_ATTACH_MS 30000
// The framework's bound of a configuration selection (which takes no send options): an operation
// may run this far past its deadline.
#define KYRUSB_SELECT_CONFIG_MS 5000
// System-thread passes (10 ms each) over which a receive reader that read nothing, while the
// device completed other transfers, is taken as holding reads that never complete.
#define KYRUSB_RX_WATCH_PASSES 500
// System-thread passes over which the transmit pipe took no write while writes were out: the
// oldest one, the write the device holds the pipe on, is cancelled as timed out.
#define KYRUSB_TX_WATCH_PASSES 200
#ifndef STATUS_IO_DEVICE_ERROR
#define STATUS_IO_DEVICE_ERROR ((NTSTATUS)0xC0000185L)
#endif

// Pipe roles, in the order of the record's pipe arrays.
enum : UCHAR { KYRUSB_PIPE_MSGIN = 0, KYRUSB_PIPE_MSGOUT = 1, KYRUSB_PIPE_RX = 2, KYRUSB_PIPE_TX = 3 };

// Upcall types.
enum : UCHAR {
  KYRUSB_UPCALL_TX_DONE = 1,
  KYRUSB_UPCALL_RX = 2,
  KYRUSB_UPCALL_BMISS = 3,
  KYRUSB_UPCALL_RADIO_SWITCH = 4,
  KYRUSB_UPCALL_RESYNC = 5,
};

struct kyrusb_softc;

typedef void (*kyrusb_consumer_fn)(kyrusb_softc* owner, PUCHAR bytes, ULONG count);

struct kyrusb_reader_ctx {
  kyrusb_softc* owner;
  kyrusb_consumer_fn consumer;  // none while the reader drops what it reads
};

struct kyrusb_tx_slot {
  kyrusb_softc* owner;
  WDFREQUEST request;
  WDFMEMORY memory;
  SIZE_T write_offset;  // always 0
  SIZE_T write_length;  // bytes to send; 0 while idle
  PUCHAR buffer;
  UCHAR busy;
  KEVENT event;  // notification event, signalled while idle
  void (*completion)(kyrusb_softc* owner);
  // Under the transmit lock while the slot is busy:
  UCHAR retries;        // resubmissions of the transfer now in the slot
  UCHAR retry_pending;  // held (failed, cancelled by the reset, or placed during it); the reset
                        // work sends it again or completes it
  UCHAR cancel;         // a stop asked for the write to end: it is released, never sent again
  UCHAR timed_out;      // the thread's watch cancelled the write at its bound
  ULONG order;          // when the transfer was placed, to send held ones in their order
};

// Chip-layer hooks; all take the chip layer's HAL object first.
typedef UCHAR (*kyrusb_get_tx_fn)(kyr_hal* hal, PUCHAR buffer, USHORT* length);
typedef void (*kyrusb_recv_data_fn)(kyr_hal* hal, PUCHAR bytes, USHORT count);
typedef UCHAR (*kyrusb_recv_msg_fn)(kyr_hal* hal, PUCHAR bytes, USHORT count);
typedef void (*kyrusb_void_fn)(kyr_hal* hal);
typedef UCHAR (*kyrusb_check_fn)(kyr_hal* hal);
// The chip's start after a wake: its failure fails the wake.
typedef NTSTATUS (*kyrusb_start_fn)(kyr_hal* hal);

// The device's health, one record per adapter: what every fault path writes and the hang check
// reads. Each field names its one writer. Nothing else keeps a view of these faults; the OS's
// reset (kyrusb_restart) and a start clear them, except `gone`, which is for good.
enum : LONG {
  KYRUSB_HEALTH_GONE = 0x1,       // the bus or the OS said the device left (kyrusb_mark_gone)
  KYRUSB_HEALTH_SILENT = 0x2,     // requests went unanswered in a row (kyrusb_note_unanswered)
  KYRUSB_HEALTH_FAILED = 0x4,     // a fault waits for the hang check (kyrusb_mark_fault)
  KYRUSB_HEALTH_RESETTING = 0x8,  // the OS's reset starts the transport over (kyrusb_restart)
};
// Kinds of fault, by where it was seen; the hang check takes them with the failure, and judges a
// reset by whether the same kind comes back before its pipe was seen working.
enum : LONG {
  KYRUSB_FAULT_MSGIN = 1 << KYRUSB_PIPE_MSGIN,
  KYRUSB_FAULT_MSGOUT = 1 << KYRUSB_PIPE_MSGOUT,
  KYRUSB_FAULT_RX = 1 << KYRUSB_PIPE_RX,
  KYRUSB_FAULT_TX = 1 << KYRUSB_PIPE_TX,
  KYRUSB_FAULT_CHIP = 0x10,  // a step the chip did not take (kyrusb_set_failed)
};
struct kyrusb_health {
  volatile LONG state;   // KYRUSB_HEALTH_* bits
  volatile LONG faults;  // KYRUSB_FAULT_* reported since the hang check last took them
  // Good transfers per pipe (each pipe's completion path): the adapter seen working.
  volatile LONG good[4];
  // Runs, each ended by an answer: writes left untaken or failed after their retries (the
  // message-out writer), whole requests unanswered (kyrusb_note_unanswered).
  volatile LONG writes_unanswered;
  volatile LONG writes_failed;
  volatile LONG requests_unanswered;
  // Interrupt time from which a silent device's next probe may go out (kyrusb_take_probe).
  volatile LONG64 silent_probe_at;
  // Reader failures since its last good read (the receive reader's: or its last start), and a
  // reader left stopped after them (kyrusb_reader_failed); restarts of a reader whose read never
  // completed (the exchange).
  volatile LONG reader_failures[4];
  volatile LONG reader_gave_up[4];
  volatile LONG reader_restarts;
  // Restarts of the receive reader that read nothing while the device answered elsewhere (the
  // system thread's watch).
  volatile LONG rx_restarts;
  // Pipe resets after failed transfers (kyrusb_reset_pipe and the readers' restarts).
  volatile LONG pipe_resets;
  // Transmit writes cancelled at their bound, all of them and the run of them with no write
  // taken between (the transmit completion).
  volatile LONG tx_timeouts;
  volatile LONG tx_unanswered;
  // Deferred message writes that failed (kyrusb_msgout_work): their senders got STATUS_PENDING,
  // so the chip layer reads this count, which only grows, to charge them to its next operation.
  volatile LONG msgout_deferred_failed;
};

struct kyrusb_softc {
  USHORT vendor;
  USHORT product;
  USHORT devid;  // 0x3301, 0x3302 or 0x3303
  kyr_softc* sc;
  PDEVICE_OBJECT pdo;
  PDEVICE_OBJECT fdo;
  PDEVICE_OBJECT next_do;
  WDFDEVICE wdf_device;
  WDFUSBDEVICE usb_device;
  USB_DEVICE_DESCRIPTOR device_descriptor;
  WDFUSBINTERFACE iface;
  UCHAR running;
  UCHAR halting;
  UCHAR rx_stopping;
  UCHAR msgin_stopping;
  UCHAR pipe_index[4];
  WDFUSBPIPE pipes[4];
  WDF_REQUEST_SEND_OPTIONS send_options;
  kyrusb_reader_ctx msgin_ctx;
  kyrusb_tx_slot tx_slots[KYRUSB_NUM_TX_SLOTS];
  // Mirror of the slots' busy bytes in one cache line, so that the search for an idle slot reads
  // one line instead of one per slot. Set with busy, cleared just before it; a slot the mirror
  // shows idle is still checked against its own byte.
  UCHAR tx_busy[KYRUSB_NUM_TX_SLOTS];
  kyrusb_reader_ctx rx_ctx;
  KWAIT_BLOCK wait_blocks[KYRUSB_NUM_TX_SLOTS];
  KEVENT reply_event;  // synchronization event
  NDIS_SPIN_LOCK msgin_lock;
  NDIS_SPIN_LOCK tx_lock;
  NDIS_SPIN_LOCK rx_lock;
  volatile LONG expected_seq;  // KV3301 message ordering: 0..29, -1 off
  volatile LONG seq_resync;    // the next command's number restarts the ordering (the OS's reset)
  HANDLE thread_handle;
  volatile UCHAR stop_flag;
  HANDLE thread_id;           // the system thread's id, while it runs
  volatile LONG hooks_busy;   // the system thread is inside the chip layer's hooks
  kyr_hal* HalHandle;
  kyrusb_get_tx_fn GetTxFrame;
  kyrusb_get_tx_fn GetTxFlushFrame;
  kyrusb_recv_data_fn RecvData;
  kyrusb_recv_msg_fn RecvMsg;
  kyrusb_void_fn Tick;
  kyrusb_start_fn Start;
  kyrusb_void_fn Stop;
  // Called by the OS's reset once the pipes are started over: the chip restarts what it keeps in
  // step with the transport (the KV3301's command numbering, through kyrusb_resync_seq).
  kyrusb_void_fn Restart;
  kyrusb_check_fn CheckBeaconMiss;
  kyrusb_check_fn PollRadioSwitch;
  // Firmware download bookkeeping: set while chunks are in flight, and their failed writes.
  UCHAR fw_loading;
  volatile LONG fw_errors;
  // Deferred work (message-out writes, the transmit pipe's reset) queued or running; detach waits
  // for it to end.
  volatile LONG msgout_work_pending;
  // Transmit pipe reset, under the transmit lock: the work item is queued or running; the pipe is
  // held (nothing is sent, writes cancelled or placed meanwhile wait for the reset). tx_sending
  // counts sends under way outside the lock, which the reset lets end before it stops the pipe.
  volatile LONG tx_reset_queued;
  UCHAR tx_resetting;
  volatile LONG tx_sending;
  ULONG tx_order;
  // Message-out writes out now, and a reset of that pipe holding new writers back.
  volatile LONG msgout_writers;
  volatile LONG msgout_resetting;
  // Multi-try requests open now (kyrusb_request_begin): their tries' missed replies are judged
  // with the request, not one by one.
  volatile LONG requests_open;
  volatile LONG request_missed;  // a try of the open request went out and got no reply
  // The system thread's watch of the receive reader: the reader's good reads and the device's
  // other good transfers when it last looked, and the pass it looked at.
  LONG rx_watch_reads;
  LONG rx_watch_others;
  ULONG rx_watch_pass;
  // Every transmit write completion, and the thread's watch of them: the count when it last saw
  // the pipe move (or idle), and that pass.
  volatile LONG tx_completions;
  LONG tx_watch_done;
  ULONG tx_watch_pass;
  // Interrupt time past which the operation under way does no more message I/O (0: none).
  volatile LONG64 deadline_at;
  // The same for the connection attempt open (its one writer); the earlier of the two holds.
  volatile LONG64 attempt_deadline_at;
  kyrusb_health health;
  // The list of records whose readers' failure callbacks find them by their pipe.
  kyrusb_softc* reader_next;
  UCHAR reader_listed;
};

static_assert(offsetof(kyrusb_softc, vendor) == offsetof(kyrusb_softc_ids, vendor));
static_assert(offsetof(kyrusb_softc, product) == offsetof(kyrusb_softc_ids, product));
static_assert(offsetof(kyrusb_softc, devid) == offsetof(kyrusb_softc_ids, devid));

// Slot busy transitions, kept in step with the record's mirror.
inline void kyrusb_slot_set_busy(kyrusb_softc* usb, kyrusb_tx_slot* slot) {
  usb->tx_busy[slot - usb->tx_slots] = 1;
  slot->cancel = 0;
  slot->order = ++usb->tx_order;
  slot->busy = 1;
}
inline void kyrusb_slot_set_idle(kyrusb_softc* usb, kyrusb_tx_slot* slot) {
  if (usb != nullptr) usb->tx_busy[slot - usb->tx_slots] = 0;
  slot->busy = 0;
}
// The lowest-numbered idle slot from `first` up, or NULL.
kyrusb_tx_slot* kyrusb_idle_slot(kyrusb_softc* usb, int first);

// Chip choice: the table of known adapters.
struct kyrusb_id {
  USHORT vendor;
  USHORT product;
  USHORT devid;
};
#define KYRUSB_NUM_IDS 57
extern const kyrusb_id kyrusb_id_table[KYRUSB_NUM_IDS];

// ---- attach, start-up and power: declared in kyr/kyr_usb_calls.h (a failed kyrusb_resume_status
// leaves the transport stopped: no Start hook, no thread) ----

PVOID kyrusb_alloc(kyrusb_softc* usb, ULONG length);
void kyrusb_free(PVOID block);
// Recipient 0 = device; type 0 standard, 1 class, 2 vendor; direction 0 out, 1 in. `transferred`
// (may be NULL) receives the bytes moved in the data stage.
NTSTATUS kyrusb_control_transfer(kyrusb_softc* usb, UCHAR recipient, UCHAR type, UCHAR direction, PVOID buffer,
                                 ULONG length, UCHAR request, USHORT value, USHORT index,
                                 ULONG* transferred = nullptr);
void kyrusb_chip_from_ids(kyrusb_softc* usb);
NTSTATUS kyrusb_chip_start(kyrusb_softc* usb);
void kyrusb_chip_stop(kyrusb_softc* usb);
NTSTATUS kyrusb_init_io(kyrusb_softc* usb);
void kyrusb_free_io(kyrusb_softc* usb);
kyrusb_softc* kyrusb_from_sc(kyr_softc* sc);

// ---- device and pipe health ----
// True for the statuses with which the bus reports that the device has left.
BOOLEAN kyrusb_status_gone(NTSTATUS status, USBD_STATUS usbd_status);
// Records that the device is gone; wakes an exchange waiting for its reply.
void kyrusb_mark_gone(kyrusb_softc* usb);
BOOLEAN kyrusb_is_gone(const kyrusb_softc* usb);
// Records a fault of `kind` (KYRUSB_FAULT_*) that could not be mended here, for the hang check.
void kyrusb_mark_fault(kyrusb_softc* usb, LONG kind);
// Resets (clears the halt of) a pipe after a failed transfer; PASSIVE_LEVEL.
NTSTATUS kyrusb_reset_pipe(kyrusb_softc* usb, UCHAR role);
// The send options of a synchronous transfer: the record's time-out, never past the operation's
// deadline (kyrusb_set_deadline); false once the deadline has passed (nothing is sent).
bool kyrusb_bounded_options(const kyrusb_softc* usb, WDF_REQUEST_SEND_OPTIONS* options);

// ---- message pipes ----
PUCHAR kyrusb_alloc_msg(kyr_softc* sc, ULONG length);
// The exchange: STATUS_SUCCESS when the reply event came, STATUS_IO_TIMEOUT when it did not within
// 2 s, or the failure of the write at once (without waiting).
NTSTATUS kyrusb_send_msg_sync(kyr_softc* sc, PUCHAR msg, ULONG length);
// The same exchange with a shorter wait for the reply: `wait_ms`, at most KYRUSB_REPLY_WAIT_MS.
// For a caller that asks again when the reply does not come and gives its last ask the full wait.
NTSTATUS kyrusb_send_msg_wait(kyr_softc* sc, PUCHAR msg, ULONG length, ULONG wait_ms);
// The status of the write made now (PASSIVE_LEVEL), STATUS_PENDING when it was deferred, or the
// failure that dropped the message.
NTSTATUS kyrusb_send_msg_async(kyr_softc* sc, PUCHAR msg, ULONG length);
void kyrusb_start_msgin(kyr_softc* sc);
// Brackets the chip's attach (on, then off): its I/O is bounded by KYRUSB_CHIP_ATTACH_MS.
void kyrusb_chip_attach(kyr_softc* sc, BOOLEAN on);
void kyrusb_stop_msgin(kyr_softc* sc);
void kyrusb_stop_msgin_ep(kyr_softc* sc);
void kyrusb_stop_msgout(kyr_softc* sc);
void kyrusb_stop_msgout_ep(kyr_softc* sc);

NTSTATUS USB_StartMsgOutEP(kyrusb_softc* usb, PUCHAR msg, ULONG length);
// The same write outside the KV3301 numbering: it neither waits for a turn nor advances it.
NTSTATUS kyrusb_write_unnumbered(kyrusb_softc* usb, PUCHAR msg, ULONG length);
NTSTATUS USB_InitMsgInEP(kyrusb_softc* usb, ULONG transfer_length);
NTSTATUS USB_StartMsgInEP(kyrusb_softc* usb);
void USB_StopMsgInEP(kyrusb_softc* usb);
void USB_StopMsgOutEP(kyrusb_softc* usb);
BOOLEAN USB_RcvFromMsgInEP_Fail(WDFUSBPIPE pipe, NTSTATUS status, USBD_STATUS usbd_status);
void kyrusb_reader_complete(WDFUSBPIPE pipe, WDFMEMORY buffer, SIZE_T count, WDFCONTEXT context);
void kyrusb_msgin_consumer(kyrusb_softc* usb, PUCHAR bytes, ULONG count);
// Lists the record for its readers' failure callbacks (any number of adapters); dropped at detach.
void kyrusb_register_reader(kyrusb_softc* usb);
void kyrusb_unregister_readers(kyrusb_softc* usb);
// The listed record whose message-in or receive reader reads `pipe`, with that pipe's role in
// `role`; NULL when no listed record has it. Any IRQL up to DISPATCH_LEVEL.
kyrusb_softc* kyrusb_reader_owner_of(WDFUSBPIPE pipe, UCHAR* role);
// A new run of tries for the reader of `role` (a start, or a restart of the message-in reader):
// its failures forgotten. TRUE when it had given up, so that its target, which the framework
// still counts as started, must be stopped before it starts again.
bool kyrusb_reader_new_run(kyrusb_softc* usb, UCHAR role);

// ---- data pipes ----
NTSTATUS kyrusb_stop_rx_ep(kyr_softc* sc);
void kyrusb_tx_pump(kyr_softc* sc);
// Transmit transfers handed to the bus and not completed yet.
LONG kyrusb_tx_in_flight(kyr_softc* sc);
void kyrusb_tx_pump_once(kyr_softc* sc);
NTSTATUS kyrusb_stop_tx(kyr_softc* sc);
NTSTATUS kyrusb_stop_tx_ep(kyr_softc* sc);

NTSTATUS USB_InitRxEP(kyrusb_softc* usb, ULONG transfer_length);
NTSTATUS USB_StartRxEP(kyrusb_softc* usb);
void USB_StopRxEP(kyrusb_softc* usb);
BOOLEAN USB_RcvFromRxEP_Fail(WDFUSBPIPE pipe, NTSTATUS status, USBD_STATUS usbd_status);
void kyrusb_rx_consumer(kyrusb_softc* usb, PUCHAR bytes, ULONG count);
NTSTATUS USB_StartTxEP(kyrusb_softc* usb, kyrusb_tx_slot* slot);
void USB_SendToTxEP_Complete(WDFREQUEST request, WDFIOTARGET target, PWDF_REQUEST_COMPLETION_PARAMS params,
                             WDFCONTEXT context);
void USB_FreeTxEPResource(kyrusb_tx_slot* slot);
void kyrusb_tx_done(kyrusb_softc* usb);
NTSTATUS USB_StopTxEP(kyrusb_softc* usb);
// The work item that resets the transmit pipe (stopped, with nothing out) and sends the held
// slots again, or completes them when the reset failed.
void kyrusb_tx_reset_work(PVOID context, NDIS_HANDLE work_item);

// ---- firmware and microcode ----
NTSTATUS kyrusb_firmware_needed(kyrusb_softc* usb, BOOLEAN* needed);
NTSTATUS kyrusb_load_firmware(kyrusb_softc* usb);
NTSTATUS kyrusb_load_microcode(kyrusb_softc* usb, const UCHAR* image, ULONG length, USHORT first_word);

// ---- system thread and upcalls ----
void kyrusb_upcall(kyrusb_softc* usb, UCHAR type);
void kyrusb_request_resync(kyr_softc* sc);
NTSTATUS kyrusb_start_thread(kyrusb_softc* usb);
void kyrusb_stop_thread(kyrusb_softc* usb);
void kyrusb_thread(PVOID context);
// After the chip layer cleared its hooks: returns once the system thread is out of them (at once
// from the thread itself), so that what they use may be freed. PASSIVE_LEVEL.
void kyrusb_wait_hooks_idle(kyrusb_softc* usb);
