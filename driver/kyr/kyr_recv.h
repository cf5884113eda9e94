// Receive path: the calls the rest of the driver core makes.
#pragma once

#include <platform/nt.h>

struct kyr_softc;

ULONG kyr_calcrxfilter(kyr_softc* sc);
void kyr_opmode_init(kyr_softc* sc);
// 0, or the failure of the hardware layer's receive start.
NTSTATUS kyr_startrecv(kyr_softc* sc);
void kyr_stoprecv(kyr_softc* sc);
// Consumes every finished descriptor and drops its frame.
void kyr_rx_flush(kyr_softc* sc);
