// The operating system's model of a Native 802.11 station over time, as the host checks it: the
// INIT and OP states, what may be indicated in each, the order of the connection family, the
// scan confirmations, the time limits, the radio and the INIT-only sets. The adapter feeds it every
// OID request, completion and status indication; `Take` hands over what it found.
#pragma once

#include <platform/machine.h>

#include "ndis/ndis_sim.h"

#include <array>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kvhost {

class StationContract {
 public:
  // Limits the operating system applies.
  static constexpr plat::VTime kStartLimit = 10 * plat::kSec;       // accepted connect to CONNECTION_START
  static constexpr plat::VTime kAttemptLimit = 10 * plat::kSec;     // each connection, roam, association
  static constexpr plat::VTime kScanLimit = 15 * plat::kSec;        // accepted scan to SCAN_CONFIRM
  static constexpr plat::VTime kLinkQualityLimit = 15 * plat::kSec; // successful association to LINK_QUALITY
  static constexpr plat::VTime kPhyStateLimit = 2 * plat::kSec;     // software radio change to PHY_STATE_CHANGED

  void OidIssued(NDIS_REQUEST_TYPE type, NDIS_OID oid, plat::VTime now);
  // `buffer`: the request's input (sets, methods) or its answer (queries), `length` bytes of it.
  void OidCompleted(NDIS_REQUEST_TYPE type, NDIS_OID oid, NDIS_STATUS status, const UCHAR* buffer, ULONG length,
                    plat::VTime now);
  void Indication(NDIS_STATUS code, const UCHAR* payload, ULONG size, plat::VTime now);
  void Initialized(plat::VTime now);
  void ResetCompleted(NDIS_STATUS status, plat::VTime now);  // MiniportResetEx
  void Halted(plat::VTime now);
  // A new OP period as after an accepted connect request (for hand-made stories), with no
  // CONNECTION_START owed.
  void AssumeOp(plat::VTime now);
  // The deadlines passed by `now`.
  void Poll(plat::VTime now);

  // Findings since the last call.
  std::vector<std::string> Take();
  bool op() const { return op_; }

 private:
  using Mac = std::array<UCHAR, 6>;
  void Find(std::string text) { findings_.push_back(std::move(text)); }
  void ToInit(const char* why, bool check_open, plat::VTime now);
  void CheckNothingOpen(const char* when);
  bool infrastructure() const { return bss_type_ == dot11_BSS_type_infrastructure; }

  std::vector<std::string> findings_;
  bool op_ = false;
  int connects_in_flight_ = 0;
  bool start_in_connect_ = false;     // a CONNECTION_START arrived while the connect request ran
  int starts_this_period_ = 0;
  bool completed_this_period_ = false;
  ULONG bss_type_ = 0;                // of the current OP period's connection
  std::optional<plat::VTime> start_due_;       // CONNECTION_START owed by then
  std::optional<plat::VTime> connection_since_, roam_since_, association_since_;
  bool association_ok_in_attempt_ = false;
  std::set<Mac> associated_;
  std::optional<plat::VTime> link_quality_due_;
  // Scans: requests running, accepted and not confirmed (with their acceptance time).
  int scans_in_flight_ = 0;
  int confirms_early_ = 0;            // confirmations that came before their request completed
  std::deque<plat::VTime> scans_accepted_;
  // Radio: the software state the host last set and the last indicated one, a PHY_STATE_CHANGED owed.
  std::optional<bool> software_on_, software_indicated_;
  int power_sets_in_flight_ = 0;
  std::optional<plat::VTime> phy_state_due_;
  std::optional<bool> hardware_indicated_;
  std::optional<ULONG> operation_mode_;
};

}  // namespace kvhost
