// Fakes of the services the state machine, the scan engine, the scan entries and the Native
// 802.11 requests call in neighbours that have not landed yet (driver core, scan gate and
// pending-OID completion of the miniport, station scheduling and connection, power save, probe
// senders and join of the management frames), with one timed event log tests compare against.
#pragma once

#include <platform/dot11.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "net80211/ieee80211_var.h"

namespace fake {

// One observable act of the code under test, stamped with the virtual time in ms.
struct Event {
  std::int64_t ms;
  std::string what;
  bool operator==(const Event& o) const { return ms == o.ms && what == o.what; }
};

struct ProbeSent {
  std::int64_t ms;
  int channel;
  std::string ssid;
  std::vector<UCHAR> ies;
  std::vector<UCHAR> da, bssid;
};

struct Neighbours {
  std::vector<Event> events;
  bool log_tunes = true;
  std::map<ieee80211_ic*, std::vector<int>> tunes_by_ic;

  // Driver core.
  NTSTATUS newstate_status = STATUS_SUCCESS;
  std::vector<std::pair<LONG, ULONG>> newstates;  // (state, argument)
  ULONG set_macaddr_result = 0;
  NTSTATUS txpower_status = STATUS_SUCCESS, regdomain_status = STATUS_SUCCESS;
  std::vector<ULONG> txpower_levels, regdomains;
  DOT11_PHY_FRAME_STATISTICS phy_stats[IEEE80211_MODE_MAX]{};  // what kyr_hw_get_phy_stats fills
  int reset_stats_calls = 0;

  // Miniport.
  std::vector<NDIS_STATUS> scan_completions;
  std::function<void(NDIS_STATUS)> on_scan_complete;
  int resume_sends = 0;
  std::vector<NDIS_STATUS> completed_oids;

  // Station.
  BOOLEAN os_scan_in_progress = FALSE;

  // Power save.
  enum class PsScan { GoOn, NotifyAfter, Never };
  PsScan ps_scan = PsScan::GoOn;
  std::int64_t ps_notify_after_ms = 5;
  ULONG ps_max_listen = 1000, ps_fast_listen = 100;
  std::vector<ULONG> ps_modes;

  // Probe requests handed to the driver core (through the bridge).
  std::vector<ProbeSent> probes;
  std::function<void()> on_probe;  // runs after each probe is recorded
};

Neighbours& neighbours();
void ResetNeighbours();
std::int64_t NowMs();
void Log(std::string what);
// The events whose text starts with one of the prefixes.
std::vector<Event> EventsWith(std::initializer_list<const char*> prefixes);

}  // namespace fake
