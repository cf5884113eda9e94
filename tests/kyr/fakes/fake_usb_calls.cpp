// Fakes of the USB transport for the driver-core tests on the fake device object: the calls the
// glue makes, and the message and pipe calls the chip layers in the hardware library reach (on the
// fake device object no chip layer runs, so these only record). Binaries that run the real
// transport leave this file out.
#include <string>

#include "fake_services.h"
#include "kyr/kyr_softc.h"
#include "kyr/kyr_usb_calls.h"
#include "usb/kyrusb.h"

using kyrfake::Calls;
using kyrfake::K;

// ---- USB transport ----
namespace {
// One static record stands behind every soft context in the binary, so a later attach overwrites
// the device code of an earlier one, and detach has nothing to free.
kyrusb_softc_ids g_usb;
}
NTSTATUS kyrusb_attach(kyr_softc* sc) {
  // Recorded ahead of the failure check, so a refused attach still shows in the journal, as the
  // glue test expects.
  Calls().push_back("kyrusb_attach");
  // A configured failure returns before the record or osdev->usb is written, so the caller finds
  // no transport handle from this call.
  if (K().usb_attach != 0) return K().usb_attach;
  g_usb.devid = K().devid;
  // Just the fields of kyrusb_softc_ids exist behind this pointer. Code under test that read
  // further into a kyrusb_softc would run past the object.
  sc->osdev->usb = reinterpret_cast<kyrusb_softc*>(&g_usb);
  return 0;
}
void kyrusb_detach(kyr_softc*) { Calls().push_back("kyrusb_detach"); }
void kyrusb_suspend(kyr_softc*) { Calls().push_back("kyrusb_suspend"); }
NTSTATUS kyrusb_resume_status(kyr_softc*) {
  // The journal entry lacks the _status ending; the expected sequences in the tests match on this
  // shorter text.
  Calls().push_back("kyrusb_resume");
  return K().usb_resume;
}
NTSTATUS kyrusb_start_rx(kyr_softc*) { return K().start_rx; }
NTSTATUS kyrusb_stop_rx(kyr_softc*) { return 0; }
PUCHAR kyrusb_alloc_msg(kyr_softc*, ULONG) {
  Calls().push_back("kyrusb_alloc_msg");
  return nullptr;
}
NTSTATUS kyrusb_send_msg_sync(kyr_softc*, PUCHAR, ULONG) {
  Calls().push_back("kyrusb_send_msg_sync");
  return 0;
}
// Goes through the synchronous fake, so a waiting send appears in the journal as
// kyrusb_send_msg_sync and its last argument has no effect.
NTSTATUS kyrusb_send_msg_wait(kyr_softc* sc, PUCHAR msg, ULONG length, ULONG) {
  return kyrusb_send_msg_sync(sc, msg, length);
}
NTSTATUS kyrusb_send_msg_async(kyr_softc*, PUCHAR, ULONG) {
  Calls().push_back("kyrusb_send_msg_async");
  return 0;
}
void kyrusb_free(PVOID) {}
void kyrusb_set_gone(kyr_softc*) {}
// Fixed answer, not linked to kyrusb_set_gone: a test cannot make the device vanish through these
// fakes.
BOOLEAN kyrusb_device_gone(kyr_softc*) { return FALSE; }
BOOLEAN kyrusb_take_failure(kyr_softc*) { return FALSE; }
LONG kyrusb_deferred_write_failures(kyr_softc*) { return 0; }
void kyrusb_set_failed(kyr_softc*) { Calls().push_back("kyrusb_set_failed"); }
void kyrusb_revive(kyr_softc*) {}
void kyrusb_restart(kyr_softc*) {}
void kyrusb_set_deadline(kyr_softc*, ULONG) {}
LONG64 kyrusb_begin_step_deadline(kyr_softc*, ULONG) { return 0; }
void kyrusb_end_step_deadline(kyr_softc*, LONG64) {}
void kyrusb_set_attempt_deadline(kyr_softc*, ULONG) {}
void kyrusb_request_begin(kyr_softc*) {}
void kyrusb_request_end(kyr_softc*, BOOLEAN) {}
void kyrusb_wait_hooks_idle(kyrusb_softc*) {}
// Stays 0 even between kyrusb_request_begin and kyrusb_request_end, since neither keeps a count.
LONG kyrusb_request_depth(kyr_softc*) { return 0; }
void kyrusb_resync_seq(kyr_softc*, LONG) {}
LONG kyrusb_take_faults(kyr_softc*) { return 0; }
LONG kyrusb_progress(kyr_softc*, LONG) { return 0; }
void kyrusb_chip_attach(kyr_softc*, BOOLEAN) {}
void kyrusb_start_msgin(kyr_softc*) { Calls().push_back("kyrusb_start_msgin"); }
void kyrusb_stop_msgin(kyr_softc*) { Calls().push_back("kyrusb_stop_msgin"); }
void kyrusb_stop_msgin_ep(kyr_softc*) { Calls().push_back("kyrusb_stop_msgin_ep"); }
void kyrusb_stop_msgout(kyr_softc*) { Calls().push_back("kyrusb_stop_msgout"); }
void kyrusb_stop_msgout_ep(kyr_softc*) { Calls().push_back("kyrusb_stop_msgout_ep"); }
NTSTATUS kyrusb_stop_rx_ep(kyr_softc*) { return 0; }
void kyrusb_tx_pump(kyr_softc*) { Calls().push_back("kyrusb_tx_pump"); }
void kyrusb_tx_pump_once(kyr_softc*) { Calls().push_back("kyrusb_tx_pump_once"); }
LONG kyrusb_tx_in_flight(kyr_softc*) { return 0; }
NTSTATUS kyrusb_stop_tx(kyr_softc*) { return 0; }
NTSTATUS kyrusb_stop_tx_ep(kyr_softc*) { return 0; }
void kyrusb_request_resync(kyr_softc*) { Calls().push_back("kyrusb_request_resync"); }
void kyrusb_stop_thread(kyrusb_softc*) {}
