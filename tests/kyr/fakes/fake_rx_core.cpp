// For binaries that test the rest of the driver core without its receive path (kyr_core_tests):
// the receive calls, recorded in Calls() and answered from K().
#include <string>

#include "fake_services.h"
#include "kyr/kyr_core.h"
#include "kyr/kyr_recv.h"

using kyrfake::Calls;
using kyrfake::K;

ULONG kyr_calcrxfilter(kyr_softc*) { return K().rxfilter; }
NTSTATUS kyr_startrecv(kyr_softc*) {
  Calls().push_back("kyr_startrecv");
  return K().startrecv;
}
void kyr_stoprecv(kyr_softc*) { Calls().push_back("kyr_stoprecv"); }
void kyr_rx_flush(kyr_softc*) { Calls().push_back("kyr_rx_flush"); }
int kyr_rx_tasklet(kyr_softc*, int flush) {
  Calls().push_back("kyr_rx_tasklet:" + std::to_string(flush));
  return K().rx_tasklet;
}
void kyr_rx_buf_return(kyr_softc*, wbuf*) { Calls().push_back("kyr_rx_buf_return"); }
