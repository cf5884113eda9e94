// Fake of the per-node reordering set-up and release, for binaries that do not build the real one.
// Each records "name" or "name:args" in Calls().
#include <string>

#include "fake_services.h"
#include "kyr/kyr_reorder.h"
#include "kyr/kyr_softc.h"

using kyrfake::Calls;

namespace {
void Call(const char* name) { Calls().push_back(name); }
}  // namespace

// ---- receive reordering node state ----
void kyr_rx_node_init(kyr_node*) { Call("kyr_rx_node_init"); }
void kyr_rx_node_cleanup(kyr_node*) { Call("kyr_rx_node_cleanup"); }
