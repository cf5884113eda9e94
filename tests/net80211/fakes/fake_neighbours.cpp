/*
 * Answers calls from the state machine, scan engine and request code with results a test sets in
 * neighbours(), and records what was called. Calls whose timing matters also go through Log, which
 * stamps them with virtual time, so a test can compare one ordered list through EventsWith.
 * ResetNeighbours must run before probes are expected, as it both clears the state and installs
 * the bridge hook that decodes them. Scan completions and probes can call back into the test, and
 * the power-save fake can resume a scan later through a machine timer.
 */
#include "fakes/fake_neighbours.h"

#include "bridge.h"
#include "fakes/fake_world.h"

#include <platform/ke.h>
#include <platform/machine.h>
#include <platform/ndis_core.h>

#include <cstdio>
#include <cstring>

#include "extensible/sta_context.h"
#include "kyr/winvista/kyr_hw.h"
#include "net80211/ieee80211_oids.h"
#include "net80211/ieee80211_proto.h"
#include "net80211/ieee80211_scan.h"
#include "net80211/ieee80211_scan_entry.h"
#include "winvista/mp_main.h"
#include "winvista/mp_radio.h"
#include "winvista/mp_scan.h"
#include "winvista/mp_wbuf.h"

namespace fake {

Neighbours& neighbours() {
  static Neighbours n;
  return n;
}

void ResetNeighbours() {
  // Drops the test's callbacks and set results as well as the records.
  neighbours() = Neighbours{};
  // Probe requests the senders hand to the driver core, with the channel they go out on.
  n80test::bridge().on_send = [](const n80test::SentFrame& f) {
    // 26 bytes are the 24-byte management header plus the id and length of the SSID element, which
    // is read at offset 25 below.
    if (f.subtype() != 0x40 || f.bytes.size() < 26) return;
    ProbeSent p;
    p.ms = NowMs();
    ieee80211_ic* ic = f.node != nullptr ? f.node->ni_ic : nullptr;
    // Channel 0 means that the frame had no node or the radio no current channel.
    p.channel = ic != nullptr && ic->ic_curchan != nullptr ? ic->ic_curchan->chan_ieee : 0;
    // Address 1 is at bytes 4 to 9 and address 3 at bytes 16 to 21.
    p.da.assign(f.bytes.begin() + 4, f.bytes.begin() + 10);
    p.bssid.assign(f.bytes.begin() + 16, f.bytes.begin() + 22);
    const UCHAR len = f.bytes[25];
    p.ssid.assign(reinterpret_cast<const char*>(f.bytes.data()) + 26, len);
    // The elements behind the SSID, rates and extended rates are the request's own.
    size_t at = 26 + len;
    while (at + 2 <= f.bytes.size() && (f.bytes[at] == 1 || f.bytes[at] == 50)) at += 2 + f.bytes[at + 1];
    // With a 3-byte SSID the walk starts at 29; 8 rates move it to 39 and 4 extended rates to 45,
    // so the rest of a 60-byte frame is bytes 45 to 59. The list stays empty when nothing follows.
    if (at < f.bytes.size()) p.ies.assign(f.bytes.begin() + static_cast<std::ptrdiff_t>(at), f.bytes.end());
    neighbours().probes.push_back(p);
    Log("probe '" + p.ssid + "' ch" + std::to_string(p.channel));
    // Runs last, so the callback already finds this probe in the list and in the log.
    if (neighbours().on_probe) neighbours().on_probe();
  };
}

// Gives 0 when no machine exists, so Log also works outside a simulated run. Parts of a
// millisecond are cut off.
std::int64_t NowMs() { return plat::Machine::Exists() ? plat::Machine::Current().Now() / plat::kMs : 0; }

void Log(std::string what) { neighbours().events.push_back({NowMs(), std::move(what)}); }

// Keeps the order of recording and matches only at the start of the text.
std::vector<Event> EventsWith(std::initializer_list<const char*> prefixes) {
  std::vector<Event> out;
  for (const Event& e : neighbours().events)
    for (const char* p : prefixes)
      if (e.what.rfind(p, 0) == 0) {
        out.push_back(e);
        // An event that fits two prefixes, such as "scan" and "scan complete", is returned once.
        break;
      }
  return out;
}

namespace {

std::string Hex(ULONG v) {
  char buf[16];
  // Eight digits with leading zeros keep logged statuses the same width: 0 becomes "00000000".
  std::snprintf(buf, sizeof(buf), "%08x", static_cast<unsigned>(v));
  return buf;
}

}  // namespace
}  // namespace fake

using fake::Log;
using fake::neighbours;

// ---- driver core ----
NTSTATUS kyr_newstate(ieee80211_vap* vap, ULONG state, ULONG arg) {
  (void)vap;
  // Keeps the state as passed, while the log below shows the name of state 0 for values of 6 and
  // above, to stay inside the name table.
  neighbours().newstates.emplace_back(static_cast<LONG>(state), arg);
  Log("newstate " + std::string(ieee80211_state_name[state < 6 ? state : 0]));
  return neighbours().newstate_status;
}

// Recorded in fake::world(), so ResetNeighbours does not clear it.
void kyr_updateslot(ieee80211_ic*, ULONG now) { fake::world().updateslot_calls.push_back(now); }
void kyr_scan_start(ieee80211_ic*) { Log("scan start"); }
void kyr_scan_end(ieee80211_ic*) { Log("scan end"); }
LONG64 kyr_scan_bound_io(ieee80211_ic*, ULONG) { return 0; }
void kyr_scan_unbound_io(ieee80211_ic*, LONG64) {}
// Leaves no event when not associated, so a test can tell the two cases apart by the log.
void kyr_scan_resume_traffic(ieee80211_ic*, ULONG associated) {
  if (associated) Log("resume traffic");
}
void kyr_led_scan_start(ieee80211_ic*) { Log("led scan start"); }
void kyr_led_scan_end(ieee80211_ic*) { Log("led scan end"); }
ULONG kyr_set_macaddr(ieee80211_ic*, const UCHAR*) { return neighbours().set_macaddr_result; }

NTSTATUS kyr_set_txpower_level(ieee80211_ic*, ULONG level) {
  // Recorded even when the set status is a failure, so the list shows attempts, not successes.
  neighbours().txpower_levels.push_back(level);
  return neighbours().txpower_status;
}

NTSTATUS kyr_set_regdomain(ieee80211_ic*, ULONG value) {
  neighbours().regdomains.push_back(value);
  return neighbours().regdomain_status;
}

void kyr_hw_get_phy_stats(ieee80211_ic*, DOT11_PHY_FRAME_STATISTICS* stats, ULONG mode) {
  // The mode indexes the array directly and must be below IEEE80211_MODE_MAX. Just the four
  // counters below are written; the caller's other fields keep their values.
  const DOT11_PHY_FRAME_STATISTICS& s = neighbours().phy_stats[mode];
  stats->ullRTSSuccessCount = s.ullRTSSuccessCount;
  stats->ullRTSFailureCount = s.ullRTSFailureCount;
  stats->ullACKFailureCount = s.ullACKFailureCount;
  stats->ullFCSErrorCount = s.ullFCSErrorCount;
}

NTSTATUS kyr_reset_stats(ieee80211_ic*) {
  neighbours().reset_stats_calls++;
  return STATUS_SUCCESS;
}


// ---- miniport ----
ULONG MpGetUpTimeMs() {
  LARGE_INTEGER t;
  NdisGetSystemUpTimeEx(&t);
  // Cut to 32 bits, so the value wraps after about 49.7 days of uptime.
  return static_cast<ULONG>(t.QuadPart);
}

void MpScanComplete(PMP_ADAPTER, NDIS_STATUS status) {
  neighbours().scan_completions.push_back(status);
  Log("scan complete " + fake::Hex(static_cast<ULONG>(status)));
  // Called within the completion itself, after the record and the log entry, so the callback can
  // inspect both.
  if (neighbours().on_scan_complete) neighbours().on_scan_complete(status);
}

void MpResumeSends(PMP_ADAPTER) {
  neighbours().resume_sends++;
  Log("resume sends");
}

void MpCompletePendingOid(PMP_ADAPTER, NDIS_STATUS status) {
  neighbours().completed_oids.push_back(status);
  Log("oid complete " + fake::Hex(static_cast<ULONG>(status)));
}

// ---- station ----
BOOLEAN StaIsScanInProgress(PSTA_CONTEXT) { return neighbours().os_scan_in_progress; }


// ---- power save (weak: net80211_pwrsave_tests links the real one) ----
[[gnu::weak]] void ieee80211_pwrsave_init_state(ieee80211_vap*) { Log("ps init"); }
[[gnu::weak]] void ieee80211_pwrsave_run_enter(ieee80211_vap*) { Log("ps run enter"); }
[[gnu::weak]] void ieee80211_pwrsave_run_leave(ieee80211_vap*) { Log("ps run leave"); }

[[gnu::weak]] int ieee80211_pwrsave_scan(ieee80211_vap* vap, int start) {
  Log("ps scan " + std::to_string(start));
  // The end of a scan is only logged; the ps_scan choice applies to starts.
  if (!start) return 0;
  switch (neighbours().ps_scan) {
    case fake::Neighbours::PsScan::GoOn:
      // Tells the scan to go on at once, while 0 makes it wait for ieee80211_scan_pswait_notify.
      return -1;
    case fake::Neighbours::PsScan::NotifyAfter:
      // By default this fires 5 ms of virtual time later. It captures the raw vap pointer, so the
      // vap must live until then.
      plat::Machine::Current().After(neighbours().ps_notify_after_ms * plat::kMs, "ps-null-done", [vap] {
        Log("ps null done");
        ieee80211_scan_pswait_notify(vap, 0);
      });
      return 0;
    case fake::Neighbours::PsScan::Never:
      // No notification will come, which leaves the scan to its own handling of the wait.
      return 0;
  }
  return 0;
}

// Goes to ps_modes alone, not to the event log.
[[gnu::weak]] void ieee80211_pwrsave_set_mode(ieee80211_vap*, ULONG mode) { neighbours().ps_modes.push_back(mode); }
[[gnu::weak]] ULONG ieee80211_pwrsave_max_listen_time(ieee80211_vap*) { return neighbours().ps_max_listen; }
[[gnu::weak]] ULONG ieee80211_pwrsave_fast_listen_time(ieee80211_vap*) { return neighbours().ps_fast_listen; }
