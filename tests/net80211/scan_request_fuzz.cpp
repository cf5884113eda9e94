// Fuzz target over the scan request as the operating system hands it to the scan gate: the bytes
// are the request (fixed part, SSID entries, extra elements, PHY-type entries) in a buffer of
// exactly their length. An accepted scan runs on the virtual clock for at most two seconds and is
// then stopped; its channel list must come back and the engine must be idle again.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bridge.h"
#include "net80211/ieee80211_oids.h"
#include "net80211/ieee80211_scan.h"
#include "radio_fixture.h"

namespace {

n80test::Radio& TheRadio() {
  static n80test::Radio* radio = [] {
    // One radio serves every input: its trace lines would grow with each (the hash is kept).
    plat::MachineOptions mo;
    mo.keep_trace = false;
    auto* r = new n80test::Radio(mo);
    if (r->Attach(n80test::WideChannels()) != STATUS_SUCCESS) std::abort();
    return r;
  }();
  return *radio;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 8192) return 0;
  n80test::Radio& r = TheRadio();
  ieee80211_ic* ic = r.ic();
  std::vector<UCHAR> buffer(data, data + size);
  const size_t allocations = fake::world().allocations.size();
  const ULONG state = ic->ic_hw11->Scan.ss_state;  // START until the first scan has run
  NDIS_STATUS st = NDIS_STATUS_FAILURE;
  r.machine().RunAsDpc("scan gate", [&] {
    st = Hw11StartScan(ic, reinterpret_cast<PDOT11_SCAN_REQUEST_V2>(buffer.data()), static_cast<ULONG>(size));
  });
  if (st == NDIS_STATUS_SUCCESS) {
    r.machine().RunUntil([] { return !fake::neighbours().scan_completions.empty(); }, 2 * plat::kSec);
    r.Passive([&] { Hw11StopScan(ic); });
    r.machine().RunFor(plat::kSec);
    if (fake::neighbours().scan_completions.size() != 1) std::abort();
  } else if (!fake::neighbours().scan_completions.empty()) {
    std::abort();  // a refused request reports nothing
  }
  // A scan leaves the engine idle; a refused request leaves it as it was.
  const ULONG idle = st == NDIS_STATUS_SUCCESS ? static_cast<ULONG>(IEEE80211_SCAN_STATE_IDLE) : state;
  if (ic->ic_hw11->Scan.ss_state != idle || ic->ic_hw11->Scan.ss_chans != nullptr ||
      fake::world().allocations.size() != allocations)
    std::abort();
  fake::neighbours().scan_completions.clear();
  fake::neighbours().events.clear();
  fake::neighbours().probes.clear();
  n80test::bridge().sent.clear();
  return 0;
}
