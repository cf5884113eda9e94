// Fakes of the portable driver core, the USB transport, the station and the miniport services
// that the Windows glue forwards to.
#include <cstdio>
#include <string>

#include "extensible/sta_api.h"
#include "kyr/kyr_core.h"
#include "kyr/kyr_softc.h"
#include "kyr/kyr_usb_calls.h"
#include "winvista/mp_pnp.h"
#include "winvista/mp_wbuf.h"
#include "fake_services.h"

using kyrfake::Calls;
using kyrfake::K;

namespace {
// Stands in for the layers under the Windows glue. Most entries log their name in Calls(), and
// those whose outcome matters return a status scripted in K(). kyrusb_attach publishes the address
// of this record as the USB object, and kyr_attach later logs whether it was handed that same
// pointer, so the USB attach has to come first.
kyrusb_softc_ids g_usb;
}

NTSTATUS kyrusb_attach(kyr_softc* sc) {
  Calls().push_back("kyrusb_attach");
  // A scripted failure leaves the osdev's USB pointer as it was.
  if (K().usb_attach != 0) return K().usb_attach;
  // The id is copied here, so a test has to set K().devid before the attach.
  g_usb.devid = K().devid;
  sc->osdev->usb = reinterpret_cast<kyrusb_softc*>(&g_usb);
  return 0;
}
void kyrusb_detach(kyr_softc*) { Calls().push_back("kyrusb_detach"); }
void kyrusb_suspend(kyr_softc*) { Calls().push_back("kyrusb_suspend"); }
NTSTATUS kyrusb_resume_status(kyr_softc*) {
  Calls().push_back("kyrusb_resume");
  return K().usb_resume;
}
NTSTATUS kyrusb_start_rx(kyr_softc*) { return 0; }
NTSTATUS kyrusb_stop_rx(kyr_softc*) { return 0; }

NTSTATUS kyr_attach(USHORT devid, kyrusb_softc* usb, kyr_softc*, ieee80211_ic* ic) {
  char buf[80];
  // With devid 0x3301 the entry begins "kyr_attach:3301:usb:", and a foreign USB pointer shows as
  // "?".
  std::snprintf(buf, sizeof buf, "kyr_attach:%x:%s:%p", devid,
                usb == reinterpret_cast<kyrusb_softc*>(&g_usb) ? "usb" : "?", (void*)ic);
  Calls().push_back(buf);
  return K().core_attach;
}
NTSTATUS kyr_detach(kyr_softc*) {
  Calls().push_back("kyr_detach");
  return 0;
}
void kyr_hw_suspend(kyr_softc* sc) {
  Calls().push_back("kyr_hw_suspend");
  // The flag is set as well as logged, so code that tests for an invalid device after a suspend
  // sees it.
  sc->state |= KYR_ST_INVALID;
}
NTSTATUS kyr_wow_enable(kyr_softc*) {
  Calls().push_back("kyr_wow_enable");
  return 0;
}
LONG kyr_wow_wakeup(kyr_softc*) {
  Calls().push_back("kyr_wow_wakeup");
  return 0;
}
int kyr_rx_tasklet(kyr_softc*, int flush) {
  Calls().push_back("kyr_rx_tasklet:" + std::to_string(flush));
  return K().rx_tasklet;
}
void kyr_rx_buf_return(kyr_softc*, wbuf*) { Calls().push_back("kyr_rx_buf_return"); }
void kyr_tx_tasklet(kyr_softc*) { Calls().push_back("kyr_tx_tasklet"); }
NTSTATUS kyr_init(ieee80211_ic*, ULONG activate) {
  Calls().push_back("kyr_init:" + std::to_string(activate));
  return K().core_init;
}

ieee80211_ic* StaGetIc(PSTA_CONTEXT station) {
  // Only an address computation: the station is not read, and a test can predict the result from
  // the pointer it passed.
  return reinterpret_cast<ieee80211_ic*>(reinterpret_cast<char*>(station) + 0x10);
}

wbuf_t MpWbufAlloc(PMP_ADAPTER, ULONG kind, ULONG size) {
  Calls().push_back("MpWbufAlloc:" + std::to_string(kind) + ":" + std::to_string(size));
  // There is never a buffer, so callers take their allocation-failure path.
  return nullptr;
}
void MpWbufFreeRecv(PVOID, PVOID, wbuf_t) { Calls().push_back("MpWbufFreeRecv"); }
void MpQueueInternalReset(PMP_ADAPTER) { Calls().push_back("MpQueueInternalReset"); }
