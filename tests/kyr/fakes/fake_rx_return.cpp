// The receive kind's release, for binaries that leave the glue out: the transmit tests make no
// receive buffer.
#include <cstdlib>

#include "kyr/winvista/kyr_hw.h"

void kyr_hw_rx_return(kyr_softc*, wbuf*) { std::abort(); }
