// Fake of the transport's receive pipe calls used by the common receive bodies.
#include "kyr/kyr_usb_calls.h"
#include "../kyr/fakes/fake_services.h"

NTSTATUS kyrusb_start_rx(kyr_softc*) {
  kyrfake::Calls().push_back("kyrusb_start_rx");
  return kyrfake::K().start_rx;
}
NTSTATUS kyrusb_stop_rx(kyr_softc*) {
  kyrfake::Calls().push_back("kyrusb_stop_rx");
  return 0;
}
