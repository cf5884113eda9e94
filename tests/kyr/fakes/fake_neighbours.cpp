// Fakes of the driver-core services that other issues build. Each records "name" or "name:args"
// in Calls(). (Rate control and the packet log: fake_rate_life.cpp; the channel-width manager and
// the node state of A-MPDU and reordering: fake_aggr_life.cpp; the receive path: fake_rx_core.cpp;
// beacons: fake_beacon.cpp; the LED block and wake on wireless: fake_led_wow.cpp.)
// A file section goes when its owner lands.
#include <cstdio>
#include <string>

#include "fake_services.h"
#include "kyr/kyr_ampdu.h"
#include "kyr/kyr_core.h"
#include "kyr/kyr_cwm.h"
#include "kyr/kyr_led.h"
#include "kyr/kyr_reorder.h"
#include "kyr/kyr_softc.h"
#include "kyr/kyr_tx.h"
#include "kyr/winvista/kyr_hw.h"

using kyrfake::Calls;
using kyrfake::K;

namespace {
void Call(const char* name, long a) { Calls().push_back(std::string(name) + ":" + std::to_string(a)); }
void Call(const char* name) { Calls().push_back(name); }
}  // namespace

