#include "fakes/fake_upper.h"

#include <algorithm>

#include "kyr/kyr_softc.h"
#include "kyr/winvista/kyr_hw.h"
#include "kyr_hal/kyr_hal.h"
#include "winvista/mp_recv.h"
#include "winvista/mp_send.h"

namespace usbfake {
std::vector<Call>& Calls() {
  static std::vector<Call> calls;
  // Returned by reference, so a caller can clear it; counts otherwise add up across calls.
  return calls;
}
int Count(const std::string& name) {
  return static_cast<int>(std::count_if(Calls().begin(), Calls().end(), [&](const Call& c) { return c.name == name; }));
}
bool rfkill_asserted = false;
void Record(const char* name, unsigned long arg) { Calls().push_back({name, KeGetCurrentIrql(), arg}); }
}  // namespace usbfake

kyr_config_derived kyr_cfg_derived;

void MpProcessSendCompletions(PMP_ADAPTER) { usbfake::Record("MpProcessSendCompletions"); }
void MpFlushReceiveIndications(PMP_ADAPTER) { usbfake::Record("MpFlushReceiveIndications"); }
void kyr_beacon_miss(kyr_softc*) { usbfake::Record("kyr_beacon_miss"); }
// `on` is kept as the record's arg; the fakes above leave it 0.
void kyr_hw_set_radio_state(kyr_softc*, ULONG on) { usbfake::Record("kyr_hw_set_radio_state", on); }
