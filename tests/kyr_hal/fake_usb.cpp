// Fake of the transport calls used by the hardware layer (see fake_usb.h).
#include "fake_usb.h"

#include <platform/faults.h>
#include <platform/verifier.h>

#include <cstdlib>
#include <cstring>

#include "kyr/kyr_usb_calls.h"
#include "usb/kyrusb.h"
#include "../kyr/fakes/fake_services.h"

namespace usbhal {
// Stands in for the USB transport, keeping its state in one static Transport that lasts for the
// whole process, so a test must Reset() it to start from zero. A buffer from kyrusb_alloc_msg
// raises live_buffers, and either a send or kyrusb_free lowers it again. All the sends go through
// Send, which records the bytes and, for a synchronous send, may then run the reply hook. Pipe and
// pump calls only log their names.
Transport& T() {
  static Transport t;
  return t;
}
}  // namespace usbhal

namespace {
void Record(const char* name) { kyrfake::Calls().push_back(name); }

// Records the message; false when a synchronous send lost its reply.
bool Send(PUCHAR msg, ULONG length, bool sync) {
  // The bytes are copied before msg is freed. A send consumes the buffer whatever status it
  // returns, so a caller that frees it after a failed send would free it twice.
  usbhal::Sent s;
  s.bytes.assign(msg, msg + length);
  s.sync = sync;
  std::free(msg);
  usbhal::T().live_buffers--;
  usbhal::T().sent.push_back(s);
  if (sync && usbhal::T().lose_replies > 0) {
    usbhal::T().lose_replies--;
    return false;
  }
  if (sync && usbhal::T().reply) usbhal::T().reply(usbhal::T().sent.back());
  return true;
}
}  // namespace

NTSTATUS kyrusb_start_rx(kyr_softc*) {
  Record("kyrusb_start_rx");
  return kyrfake::K().start_rx;
}
NTSTATUS kyrusb_stop_rx(kyr_softc*) {
  Record("kyrusb_stop_rx");
  return 0;
}
NTSTATUS kyrusb_stop_tx(kyr_softc*) {
  Record("kyrusb_stop_tx");
  return 0;
}
void kyrusb_stop_msgout(kyr_softc*) { Record("kyrusb_stop_msgout"); }
void kyrusb_stop_msgin(kyr_softc*) { Record("kyrusb_stop_msgin"); }
void kyrusb_start_msgin(kyr_softc*) { Record("kyrusb_start_msgin"); }
void kyrusb_chip_attach(kyr_softc*, BOOLEAN) {}
void kyrusb_request_begin(kyr_softc*) {}
void kyrusb_request_end(kyr_softc*, BOOLEAN) {}
void kyrusb_wait_hooks_idle(kyrusb_softc*) {}
LONG kyrusb_request_depth(kyr_softc*) { return 0; }
void kyrusb_resync_seq(kyr_softc*, LONG) {}
// The entry names KV3302's detach uses for the same stops.
NTSTATUS kyrusb_stop_tx_ep(kyr_softc* sc) { return kyrusb_stop_tx(sc); }
NTSTATUS kyrusb_stop_rx_ep(kyr_softc* sc) { return kyrusb_stop_rx(sc); }
void kyrusb_stop_msgout_ep(kyr_softc* sc) { kyrusb_stop_msgout(sc); }
void kyrusb_stop_msgin_ep(kyr_softc* sc) { kyrusb_stop_msgin(sc); }
void kyrusb_tx_pump(kyr_softc*) { Record("kyrusb_tx_pump"); }
void kyrusb_set_failed(kyr_softc*) { Record("kyrusb_set_failed"); }
void kyrusb_tx_pump_once(kyr_softc*) { Record("kyrusb_tx_pump_once"); }
LONG kyrusb_tx_in_flight(kyr_softc*) { return 0; }
void kyrusb_request_resync(kyr_softc*) { Record("kyrusb_request_resync"); }
void kyrusb_stop_thread(kyrusb_softc*) {}

PUCHAR kyrusb_alloc_msg(kyr_softc*, ULONG) {
  auto& t = usbhal::T();
  // Counts down and fires once: 1 fails the next allocation, 2 lets one through first, and the
  // count then rests at 0.
  if (t.fail_alloc_after > 0 && --t.fail_alloc_after == 0) return nullptr;
  // The platform's allocation fault rules reach the chip layers through this stand-in too.
  if (plat::faults::Hit("pool.alloc", plat::mem::TagString(KYRUSB_POOL_TAG))) return nullptr;
  t.live_buffers++;
  // The requested length is ignored: each buffer is zeroed and has the full KYRUSB_MSG_BUF_LEN.
  return static_cast<PUCHAR>(std::calloc(1, KYRUSB_MSG_BUF_LEN));
}
void kyrusb_free(PVOID block) {
  if (block == nullptr) return;
  std::free(block);
  usbhal::T().live_buffers--;
}
NTSTATUS kyrusb_send_msg_async(kyr_softc*, PUCHAR msg, ULONG length) {
  Send(msg, length, false);
  return usbhal::T().send_status;
}
LONG kyrusb_deferred_write_failures(kyr_softc*) { return 0; }
NTSTATUS kyrusb_send_msg_sync(kyr_softc*, PUCHAR msg, ULONG length) {
  // A lost reply hides send_status, though the message has been recorded and freed.
  if (!Send(msg, length, true)) return STATUS_IO_TIMEOUT;
  return usbhal::T().send_status;
}
// The last argument is ignored, so a lost reply is reported at once.
NTSTATUS kyrusb_send_msg_wait(kyr_softc* sc, PUCHAR msg, ULONG length, ULONG) {
  return kyrusb_send_msg_sync(sc, msg, length);
}
