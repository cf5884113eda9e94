// Fake of the per-node A-MPDU set-up and release, for binaries that do not build the real one.
// Each records "name" or "name:args" in Calls().
#include <string>

#include "fake_services.h"
#include "kyr/kyr_ampdu.h"
#include "kyr/kyr_softc.h"

using kyrfake::Calls;

namespace {
void Call(const char* name) { Calls().push_back(name); }
}  // namespace

// ---- A-MPDU node state (the transmit queues and drains are in fake_tx_core.cpp) ----
void kyr_tx_node_init(kyr_node*) { Call("kyr_tx_node_init"); }
void kyr_tx_node_cleanup(kyr_node*) { Call("kyr_tx_node_cleanup"); }
