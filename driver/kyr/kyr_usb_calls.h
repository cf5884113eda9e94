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
// Deferred message writes of this adapter that failed so far (a count that only grows): their
// senders were answered STATUS_PENDING.
LONG kyrusb_deferred_write_failures(kyr_softc* sc);
// The chip did not take a step the driver core asked of it: the hang check reports it as above.
void kyrusb_set_failed(kyr_softc* sc);
// The OS's reset, at PASSIVE_LEVEL before the chip reset: a reader that gave up after its
// failures starts again with its count cleared, and a device taken as silent gets its chance.
void kyrusb_revive(kyr_softc* sc);

// The transport record starts with the adapter's identifiers and its device code.
struct kyrusb_softc_ids {
  std::uint16_t vendor;
  std::uint16_t product;
  std::uint16_t devid;  // 0x3301, 0x3302 or 0x3303
};
inline USHORT kyrusb_devid(const kyrusb_softc* usb) {
  return reinterpret_cast<const kyrusb_softc_ids*>(usb)->devid;
}
