// For binaries that leave the driver core's transmit code out (kyr_core_tests): the transmit
// drains and completion pass the life-cycle code calls, recorded in Calls(). The queue
// initialisation is in fake_txq_init.cpp (binaries that link the descriptor-block code have it).
#include <string>

#include "fake_services.h"
#include "kyr/kyr_core.h"
#include "kyr/kyr_softc.h"
#include "kyr/kyr_tx.h"

using kyrfake::Calls;

void kyr_tx_draintxq(kyr_softc*, kyr_txq*) { Calls().push_back("kyr_tx_draintxq"); }
void kyr_draintxq(kyr_softc*) { Calls().push_back("kyr_draintxq"); }
void kyr_tx_tasklet(kyr_softc*) { Calls().push_back("kyr_tx_tasklet"); }
