// The operating system's model of a Native 802.11 station over time, as the host checks it: the
// INIT and OP states, what may be indicated in each, the order of the connection family, the
// scan confirmations, the time limits, the radio, the INIT-only sets, and the station's
// configuration defaults and zero statistics after a reset. The adapter feeds it every OID
// request, completion and status indication; `Take` hands over what it found.
#pragma once

#include <platform/machine.h>

#include "ndis/ndis_sim.h"

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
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

  // The extensible station's configuration objects: the first answer of each after initialisation
  // (before any of them is set) is its default, which the first answer after a dot11 reset with
  // the default MIB must repeat. OID_DOT11_CURRENT_PHY_ID's default is 0 in any case. The enabled
  // authentication algorithm and ciphers, which this miniport sets by BSS type in a reset, are
  // only warned about.
  static const std::vector<NDIS_OID>& ConfigurationOids();

  // Frames the adapter sent or heard since some fixed point (the host's sends, the radio's frames
  // on the air); nullopt where the host cannot tell. The first statistics answer after
  // initialisation or a dot11 reset counts no more than the traffic since it.
  using Traffic = std::function<std::optional<std::uint64_t>()>;
  void SetTraffic(Traffic traffic) { traffic_ = std::move(traffic); }

  // `input`: a set's or method's input buffer, `length` bytes of it (the reset request's).
  void OidIssued(NDIS_REQUEST_TYPE type, NDIS_OID oid, plat::VTime now, const UCHAR* input = nullptr,
                 ULONG length = 0);
  // `buffer`: the request's input (sets, methods) or its answer (queries), `length` bytes of it.
  void OidCompleted(NDIS_REQUEST_TYPE type, NDIS_OID oid, NDIS_STATUS status, const UCHAR* buffer, ULONG length,
                    plat::VTime now);
  void Indication(NDIS_STATUS code, const UCHAR* payload, ULONG size, plat::VTime now);
  void Initializing();  // MiniportInitializeEx is about to be called
  void Initialized(plat::VTime now);
  void ResetCompleted(NDIS_STATUS status, plat::VTime now);  // MiniportResetEx
  void Halted(plat::VTime now);
  // A new OP period as after an accepted connect request (for hand-made stories), with no
  // CONNECTION_START owed.
  void AssumeOp(plat::VTime now);
  // The deadlines passed by `now`.
  void Poll(plat::VTime now);

  // Findings since the last call, and the warnings (answers a host would not expect).
  std::vector<std::string> Take();
  std::vector<std::string> TakeWarnings();
  bool op() const { return op_; }

 private:
  using Mac = std::array<UCHAR, 6>;
  void Find(std::string text) { findings_.push_back(std::move(text)); }
  void Warn(std::string text) { warnings_.push_back(std::move(text)); }
  void ToInit(const char* why, bool check_open, plat::VTime now);
  void CheckNothingOpen(const char* when);
  void CheckNothingLeft(const char* when);  // nothing open and nothing associated
  bool infrastructure() const { return bss_type_ == dot11_BSS_type_infrastructure; }
  void ConfigurationChanged();
  void CheckDefault(NDIS_OID oid, const UCHAR* answer, ULONG length);
  void CheckStatistics(const UCHAR* answer, ULONG length);

  std::vector<std::string> findings_, warnings_;
  bool op_ = false;
  int connects_in_flight_ = 0;
  bool start_in_connect_ = false;     // a CONNECTION_START arrived while the connect request ran
  int starts_this_period_ = 0;
  bool completed_this_period_ = false;
  ULONG bss_type_ = 0;                // of the current OP period's connection
  std::optional<plat::VTime> start_due_;       // CONNECTION_START owed by then
  std::optional<plat::VTime> connection_since_, roam_since_, association_since_;
  std::optional<Mac> association_peer_;  // of the ASSOCIATION_START not completed yet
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
  // Defaults: the answers recorded since initialisation, whether they are still being recorded,
  // and the objects whose next answer must be the default.
  std::map<NDIS_OID, std::vector<UCHAR>> defaults_;
  bool recording_defaults_ = false;
  std::set<NDIS_OID> defaults_owed_;
  bool reset_default_mib_ = false;  // of the reset request running
  // Statistics: the traffic when the running initialisation or reset began, and when the last
  // one that succeeded began while its first statistics answer is still owed.
  Traffic traffic_;
  std::optional<std::uint64_t> traffic_at_start_, traffic_at_reset_;
};

}  // namespace kvhost
