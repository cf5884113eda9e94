// USB transport entry points that the driver core and the hardware layer call.
// (The transport record and its own header come with the transport; these are the calls only.)
#pragma once

#include <platform/nt.h>

#include <cstdint>

struct kyr_softc;
struct kyrusb_softc;

NTSTATUS kyrusb_attach(kyr_softc* sc);
void kyrusb_detach(kyr_softc* sc);
void kyrusb_suspend(kyr_softc* sc);
void kyrusb_resume(kyr_softc* sc);
// As kyrusb_resume, with the result of the chip start sequence.
NTSTATUS kyrusb_resume_status(kyr_softc* sc);
NTSTATUS kyrusb_start_rx(kyr_softc* sc);
NTSTATUS kyrusb_stop_rx(kyr_softc* sc);
// The device is known gone (surprise removal): from now on the transport does no device I/O.
void kyrusb_set_gone(kyr_softc* sc);
BOOLEAN kyrusb_device_gone(kyr_softc* sc);
// True once after a pipe could not be recovered (read and cleared by the hang check).
BOOLEAN kyrusb_take_failure(kyr_softc* sc);
// As kyrusb_take_failure, with the kinds of the faults (KYRUSB_FAULT_*; 0: none).
LONG kyrusb_take_faults(kyr_softc* sc);
// Good transfers so far on the pipes of these fault kinds: the adapter seen working.
LONG kyrusb_progress(kyr_softc* sc, LONG kinds);
// Deferred message writes of this adapter that failed so far (a count that only grows): their
// senders were answered STATUS_PENDING.
LONG kyrusb_deferred_write_failures(kyr_softc* sc);
// The chip did not take a step the driver core asked of it: the hang check reports it as above.
void kyrusb_set_failed(kyr_softc* sc);
// The OS's reset, at PASSIVE_LEVEL before the chip reset, starts the transport over: every
// pipe stopped with its transfers cancelled, reset and started, the message-in reader running,
// the chip's Restart hook called, every count and pending fault cleared (gone stays). The chip's
// other resets do not call it.
void kyrusb_restart(kyr_softc* sc);
// The former name of kyrusb_restart.
void kyrusb_revive(kyr_softc* sc);
// Bounds the message I/O of the operation under way: from `ms` milliseconds on, exchanges and
// message writes fail at once and no reply is waited for past it; 0 lifts the bound.
void kyrusb_set_deadline(kyr_softc* sc, ULONG ms);
// Bounds the message I/O of one step of a longer operation (a scan's) by `ms` milliseconds from
// now, unless another operation's bound is in force; returns what kyrusb_end_step_deadline takes
// (0: nothing was set).
LONG64 kyrusb_begin_step_deadline(kyr_softc* sc, ULONG ms);
void kyrusb_end_step_deadline(kyr_softc* sc, LONG64 token);
// Bounds the message I/O while a connection attempt is open, beside any operation's bound (the
// earlier holds): from `ms` milliseconds on it fails at once; 0 lifts the bound.
void kyrusb_set_attempt_deadline(kyr_softc* sc, ULONG ms);
// A request of several tries (each a kyrusb_send_msg_sync): its missed replies are not counted
// one by one; a request that ends unanswered counts once towards the device's silence.
void kyrusb_request_begin(kyr_softc* sc);
void kyrusb_request_end(kyr_softc* sc, BOOLEAN answered);
// Requests open now (0: none).
LONG kyrusb_request_depth(kyr_softc* sc);
// The KV3301 chip's command numbering restarted: the next command it writes carries `next`.
void kyrusb_resync_seq(kyr_softc* sc, LONG next);

// The transport record starts with the adapter's identifiers and its device code.
struct kyrusb_softc_ids {
  std::uint16_t vendor;
  std::uint16_t product;
  std::uint16_t devid;  // 0x3301, 0x3302 or 0x3303
};
inline USHORT kyrusb_devid(const kyrusb_softc* usb) {
  return reinterpret_cast<const kyrusb_softc_ids*>(usb)->devid;
}
