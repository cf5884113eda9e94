/*
 * Follows one station through its OID requests, their completions and its status indications, and
 * turns each departure from the expected order or timing into a line of text. Every event that
 * carries a time runs Poll first, so an expired deadline is reported before the event can clear
 * it. A request is seen at issue and again at completion, and the in-flight counts explain
 * indications that arrive in between. An accepted connect opens an OP period and ToInit ends it,
 * clearing what belongs to that period; radio, scan and default-configuration state outlive it.
 * Queries are then compared with what the earlier events established.
 */
#include "station_contract.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <utility>

#include "host_text.h"

namespace kvhost {
namespace {

// Keeps three decimals, so a limit of 10 * kSec reads "10.000 s" and an overrun of a few
// milliseconds still shows.
std::string Seconds(plat::VTime t) {
  char b[32];
  std::snprintf(b, sizeof b, "%.3f s", (double)t / (double)plat::kSec);
  return b;
}

// The null result carries meaning: Indication reports a code in INIT only if it has a name here.
// Scan confirmations and PHY state changes have none and so may arrive in INIT. Adding a case
// therefore widens that check too.
const char* Name(NDIS_STATUS code) {
  switch (code) {
    case NDIS_STATUS_DOT11_CONNECTION_START: return "CONNECTION_START";
    case NDIS_STATUS_DOT11_CONNECTION_COMPLETION: return "CONNECTION_COMPLETION";
    case NDIS_STATUS_DOT11_ROAMING_START: return "ROAMING_START";
    case NDIS_STATUS_DOT11_ROAMING_COMPLETION: return "ROAMING_COMPLETION";
    case NDIS_STATUS_DOT11_ASSOCIATION_START: return "ASSOCIATION_START";
    case NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION: return "ASSOCIATION_COMPLETION";
    case NDIS_STATUS_DOT11_DISASSOCIATION: return "DISASSOCIATION";
    case NDIS_STATUS_DOT11_LINK_QUALITY: return "LINK_QUALITY";
    case NDIS_STATUS_DOT11_PMKID_CANDIDATE_LIST: return "PMKID_CANDIDATE_LIST";
    case NDIS_STATUS_DOT11_TKIPMIC_FAILURE: return "TKIPMIC_FAILURE";
    default: return nullptr;
  }
}

// Sets the operating system issues in INIT only; in OP the miniport refuses them.
bool InitOnlySet(NDIS_OID oid) {
  // A set missing from this list, such as the default key ID or the PMKID list, may be accepted in
  // OP without a finding.
  switch (oid) {
    case OID_DOT11_DESIRED_BSS_TYPE:
    case OID_DOT11_DESIRED_SSID_LIST:
    case OID_DOT11_DESIRED_BSSID_LIST:
    case OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM:
    case OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM:
    case OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM:
    case OID_DOT11_EXCLUDE_UNENCRYPTED:
    case OID_DOT11_PRIVACY_EXEMPTION_LIST:
    case OID_DOT11_IBSS_PARAMS:
    case OID_DOT11_DESIRED_PHY_LIST:
    case OID_DOT11_HIDDEN_NETWORK_ENABLED:
    case OID_DOT11_QOS_PARAMS:
      return true;
    default:
      return false;
  }
}

bool ConfigurationOid(NDIS_OID oid) {
  const std::vector<NDIS_OID>& v = StationContract::ConfigurationOids();
  return std::find(v.begin(), v.end(), oid) != v.end();
}

// Shows at most 24 bytes, to keep a finding readable: 30 bytes give 48 hex digits and "...". An
// empty answer reads "nothing", so the sentence around it stays whole.
std::string Bytes(const std::vector<UCHAR>& b) {
  std::string s;
  char h[4];
  for (std::size_t i = 0; i < b.size() && i < 24; ++i) {
    std::snprintf(h, sizeof h, "%02X", b[i]);
    s += h;
  }
  if (b.size() > 24) s += "...";
  return s.empty() ? "nothing" : s;
}

// "unicast MAC counter 3" for the counter at `offset` of a DOT11_STATISTICS answer.
std::string CounterName(ULONG offset) {
  // The tests below run in ascending order of offset, so each one needs only the upper end of its
  // region.
  constexpr ULONG kMac = offsetof(DOT11_STATISTICS, MacUcastCounters);
  constexpr ULONG kMcast = offsetof(DOT11_STATISTICS, MacMcastCounters);
  constexpr ULONG kPhy = offsetof(DOT11_STATISTICS, PhyCounters);
  // Offset 8 is counter 0 of the head and 16 is counter 1. An offset below 8 would wrap, as ULONG
  // is unsigned; CheckStatistics starts at the first counter.
  if (offset < kMac) return "counter " + std::to_string((offset - 8) / 8) + " of the head";
  if (offset < kMcast) return "unicast MAC counter " + std::to_string((offset - kMac) / 8);
  if (offset < kPhy) return "multicast MAC counter " + std::to_string((offset - kMcast) / 8);
  // Whole blocks give the PHY and the remainder gives the counter: one block plus 16 bytes past
  // kPhy is "PHY 1 counter 2".
  const ULONG phy = (offset - kPhy) / sizeof(DOT11_PHY_FRAME_STATISTICS);
  return "PHY " + std::to_string(phy) + " counter " +
         std::to_string((offset - kPhy - phy * sizeof(DOT11_PHY_FRAME_STATISTICS)) / 8);
}

// Copies the bytes out, so the buffer needs no alignment for T. A null or short buffer gives
// nullopt, and callers then skip whatever depends on the record. Only sizeof(T) bytes are copied:
// entries of a trailing array beyond those T declares are not in the result.
template <class T>
std::optional<T> Record(const UCHAR* p, ULONG size) {
  if (p == nullptr || size < sizeof(T)) return std::nullopt;
  T r;
  std::memcpy(&r, p, sizeof r);
  return r;
}

}  // namespace

// Membership decides two things: whose query answers go through CheckDefault, and which accepted
// sets end the recording of defaults. The order of the entries has no effect.
const std::vector<NDIS_OID>& StationContract::ConfigurationOids() {
  static const std::vector<NDIS_OID> kOids = {
      OID_DOT11_DESIRED_BSS_TYPE,
      OID_DOT11_DESIRED_SSID_LIST,
      OID_DOT11_DESIRED_BSSID_LIST,
      OID_DOT11_EXCLUDED_MAC_ADDRESS_LIST,
      OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM,
      OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM,
      OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM,
      OID_DOT11_CIPHER_DEFAULT_KEY_ID,
      OID_DOT11_EXCLUDE_UNENCRYPTED,
      OID_DOT11_PRIVACY_EXEMPTION_LIST,
      OID_DOT11_IBSS_PARAMS,
      OID_DOT11_DESIRED_PHY_LIST,
      OID_DOT11_CURRENT_PHY_ID,
      OID_DOT11_PMKID_LIST,
      OID_DOT11_POWER_MGMT_REQUEST,
      OID_DOT11_MEDIA_STREAMING_ENABLED,
      OID_DOT11_UNICAST_USE_GROUP_ENABLED,
      OID_DOT11_AUTO_CONFIG_ENABLED,
      OID_DOT11_UNREACHABLE_DETECTION_THRESHOLD,
      OID_DOT11_SAFE_MODE_ENABLED,
      OID_DOT11_HIDDEN_NETWORK_ENABLED,
  };
  return kOids;
}

// The swap leaves the member empty, so each finding is handed out once.
std::vector<std::string> StationContract::Take() {
  std::vector<std::string> v;
  v.swap(findings_);
  return v;
}

std::vector<std::string> StationContract::TakeWarnings() {
  std::vector<std::string> v;
  v.swap(warnings_);
  return v;
}

// Only reports; the open attempts stay set, and clearing them is left to the caller. `when` ends
// the sentence of each finding.
void StationContract::CheckNothingOpen(const char* when) {
  if (connection_since_) Find(std::string("a connection still open ") + when);
  if (roam_since_) Find(std::string("a roam still open ") + when);
  if (association_since_) Find(std::string("an association still open ") + when);
}

void StationContract::CheckNothingLeft(const char* when) {
  CheckNothingOpen(when);
  for (const Mac& m : associated_) Find("still associated with " + MacText(m.data()) + " " + when);
}

// Poll comes first because it reports and clears overdue attempts; the open check after it then
// doesn't name the same attempt again. `why` is used only with check_open. Scans, radio state,
// operation mode and recorded defaults are left alone, since none of them ends with an OP period.
void StationContract::ToInit(const char* why, bool check_open, plat::VTime now) {
  Poll(now);
  if (check_open) CheckNothingLeft(why);
  op_ = false;
  starts_this_period_ = 0;
  completed_this_period_ = false;
  start_in_connect_ = false;
  bss_type_ = 0;
  start_due_.reset();
  connection_since_.reset();
  roam_since_.reset();
  association_since_.reset();
  association_peer_.reset();
  associated_.clear();
  link_quality_due_.reset();
}

// op_ must be set after ToInit, which clears it. start_due_ stays empty, so Poll won't ask for a
// CONNECTION_START.
void StationContract::AssumeOp(plat::VTime now) {
  ToInit("", false, now);
  op_ = true;
}

// Sampled before the miniport runs, so frames sent or heard during initialisation count as traffic
// since the reset and may show in its counters.
void StationContract::Initializing() { traffic_at_start_ = traffic_ ? traffic_() : std::nullopt; }

// Starts the model afresh for a new initialisation. The software radio state and the operation
// mode are kept, because the host set them and later queries are still compared with them.
void StationContract::Initialized(plat::VTime now) {
  ToInit("", false, now);
  scans_in_flight_ = 0;
  scans_accepted_.clear();
  confirms_early_ = 0;
  hardware_indicated_.reset();
  phy_state_due_.reset();
  defaults_.clear();
  // Seeded here and owed at once, so even the first answer for the PHY ID is compared with 0. The
  // other objects have no known default until their first answer is recorded.
  defaults_[OID_DOT11_CURRENT_PHY_ID] = {0, 0, 0, 0};
  recording_defaults_ = true;
  defaults_owed_ = {OID_DOT11_CURRENT_PHY_ID};
  traffic_at_reset_ = traffic_at_start_;
}

// After an accepted set an answer may show the host's choice, so nothing more is recorded or
// compared. The defaults already recorded stay, for the next reset with the default MIB.
void StationContract::ConfigurationChanged() {
  recording_defaults_ = false;
  defaults_owed_.clear();
}

// Compares an owed answer with the recorded default and, while recording is on, stores the first
// answer seen. A null answer counts as zero bytes.
void StationContract::CheckDefault(NDIS_OID oid, const UCHAR* answer, ULONG length) {
  std::vector<UCHAR> a;
  if (answer != nullptr) a.assign(answer, answer + length);
  // The erase settles the debt whether or not the answer matches, so one reset leads to at most
  // one comparison per object.
  if (defaults_owed_.erase(oid) > 0) {
    auto d = defaults_.find(oid);
    if (d != defaults_.end() && d->second != a) {
      std::string text = "OID " + Hex32(oid) + " answered " + Bytes(a) +
                         " after initialisation or a default-MIB reset, where its default is " + Bytes(d->second);
      const bool by_bss_type = oid == OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM ||
                               oid == OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM ||
                               oid == OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM;
      if (by_bss_type) Warn(std::move(text));
      else Find(std::move(text));
    }
  }
  // emplace doesn't replace an existing entry: if an object answers 1 and later 2, its default
  // remains 1. The move must stay last, as the comparison above still reads `a`.
  if (recording_defaults_) defaults_.emplace(oid, std::move(a));
}

void StationContract::CheckStatistics(const UCHAR* answer, ULONG length) {
  // The sample is used up even when the check below can't be made, so only the first statistics
  // answer after a reset is judged.
  const std::optional<std::uint64_t> at_reset = std::exchange(traffic_at_reset_, std::nullopt);
  const std::optional<std::uint64_t> now = traffic_ ? traffic_() : std::nullopt;
  if (!at_reset || !now || answer == nullptr) return;
  // With 1000 frames at the reset and 1040 now, `since` is 40: a counter at 40 passes and one at
  // 41 is a finding.
  const std::uint64_t since = *now - *at_reset;
  // Walks the answer in 8-byte steps and stops before a counter that `length` would cut short, so
  // a shorter answer is checked as far as it goes.
  for (ULONG at = offsetof(DOT11_STATISTICS, ullFourWayHandshakeFailures); at + 8 <= length; at += 8) {
    ULONGLONG v;
    std::memcpy(&v, answer + at, 8);
    if (v > since) {
      Find("statistics " + CounterName(at) + " is " + std::to_string(v) + " in the first answer after the reset, with " +
           std::to_string(since) + " frames sent or heard since");
      // Counters that were not zeroed tend to be wrong together, so the first one stands for the
      // whole answer.
      return;
    }
  }
}

// An NDIS reset leaves the 802.11 state as it was (only a dot11 reset or a disconnect ends OP); the
// station's teardown inside it leaves nothing open.
void StationContract::ResetCompleted(NDIS_STATUS status, plat::VTime now) {
  Poll(now);
  // Only a successful reset is held to having torn everything down; after a failed one, open
  // attempts merely stay subject to their time limits.
  if (status != NDIS_STATUS_SUCCESS) return;
  CheckNothingLeft("when the reset completed");
}

// An association may remain at halt, so only open attempts are reported. Nothing is cleared here;
// Initialized does that for the next run.
void StationContract::Halted(plat::VTime now) {
  Poll(now);
  CheckNothingOpen("at halt");
}

// Each expired deadline is cleared as it is reported, so later polls don't repeat it. The
// comparisons are strict: an event exactly at its limit is still in time.
void StationContract::Poll(plat::VTime now) {
  if (start_due_ && now > *start_due_) {
    Find("no CONNECTION_START within " + Seconds(kStartLimit) + " of the accepted connect");
    start_due_.reset();
  }
  // The limit applies to infrastructure connections only. In any other BSS type, or before one is
  // known, an attempt may stay open without a finding.
  const auto overdue = [&](std::optional<plat::VTime>& since, const char* what) {
    if (since && infrastructure() && now - *since > kAttemptLimit) {
      Find(std::string(what) + " open for more than " + Seconds(kAttemptLimit));
      since.reset();
    }
  };
  overdue(connection_since_, "a connection");
  overdue(roam_since_, "a roam");
  overdue(association_since_, "an association");
  // Acceptance times are queued in order, so the front is the oldest. With scans accepted at 1 s
  // and 9 s, a poll at 20 s reports the first (19 s) and keeps the second (11 s).
  while (!scans_accepted_.empty() && now - scans_accepted_.front() > kScanLimit) {
    Find("an accepted scan not confirmed within " + Seconds(kScanLimit));
    scans_accepted_.pop_front();
  }
  if (link_quality_due_ && now > *link_quality_due_) {
    Find("no LINK_QUALITY within " + Seconds(kLinkQualityLimit) + " of the successful association");
    link_quality_due_.reset();
  }
  if (phy_state_due_ && now > *phy_state_due_) {
    Find("no PHY_STATE_CHANGED after the software radio change");
    phy_state_due_.reset();
  }
}

// Notes what is running, so Indication can tell an early indication from an unexpected one.
// OidCompleted lowers the same counts.
void StationContract::OidIssued(NDIS_REQUEST_TYPE type, NDIS_OID oid, plat::VTime now, const UCHAR* input,
                                ULONG length) {
  Poll(now);
  if (type == NdisRequestMethod && oid == OID_DOT11_RESET_REQUEST) {
    const auto r = Record<DOT11_RESET_REQUEST>(input, length);
    // Kept from the issue, since the completion handler reads its buffer as the status record. An
    // input too short to read counts as no default MIB.
    reset_default_mib_ = r && r->bSetDefaultMIB != 0;
    traffic_at_start_ = traffic_ ? traffic_() : std::nullopt;
  }
  if (type != NdisRequestSetInformation) return;
  if (oid == OID_DOT11_CONNECT_REQUEST) {
    connects_in_flight_++;
    start_in_connect_ = false;
  } else if (oid == OID_DOT11_SCAN_REQUEST) {
    scans_in_flight_++;
  } else if (oid == OID_DOT11_NIC_POWER_STATE) {
    power_sets_in_flight_++;
  }
}

void StationContract::OidCompleted(NDIS_REQUEST_TYPE type, NDIS_OID oid, NDIS_STATUS status, const UCHAR* buffer,
                                   ULONG length, plat::VTime now) {
  Poll(now);
  const bool ok = status == NDIS_STATUS_SUCCESS;
  if (type == NdisRequestMethod) {
    // A refused reset changes nothing in the model, and no other method request is followed here.
    if (oid != OID_DOT11_RESET_REQUEST || !ok) return;
    ToInit("when the dot11 reset completed", true, now);
    // Whatever its type, a reset that succeeded zeroes the statistics; one with the default MIB
    // puts the configuration at its defaults.
    const auto confirm = Record<DOT11_STATUS_INDICATION>(buffer, length);
    // The request can succeed while the status inside its answer reports a failure. The station is
    // then in INIT all the same, but neither zero statistics nor defaults are expected of it.
    if (!confirm || confirm->ndisStatus != NDIS_STATUS_SUCCESS) return;
    traffic_at_reset_ = traffic_at_start_;
    // Only objects with a recorded default become owed; without one there is nothing to compare.
    if (reset_default_mib_)
      for (const auto& d : defaults_) defaults_owed_.insert(d.first);
    return;
  }
  if (type == NdisRequestQueryInformation) {
    if (!ok) return;
    if (ConfigurationOid(oid)) CheckDefault(oid, buffer, length);
    if (oid == OID_DOT11_STATISTICS) CheckStatistics(buffer, length);
    // Compared only once a PHY_STATE_CHANGED has been seen since initialisation; until then there
    // is no hardware state to hold the answer to.
    if (oid == OID_DOT11_HARDWARE_PHY_STATE && length >= 1 && hardware_indicated_ &&
        (buffer[0] != 0) != *hardware_indicated_)
      Find(std::string("hardware PHY state ") + (buffer[0] ? "on" : "off") + " where the last PHY_STATE_CHANGED said " +
           (*hardware_indicated_ ? "on" : "off"));
    // The software radio state stays what the host set, over resets, halt and initialisation.
    if (oid == OID_DOT11_NIC_POWER_STATE && length >= 1 && software_on_ && (buffer[0] != 0) != *software_on_)
      Find(std::string("NIC power state ") + (buffer[0] ? "on" : "off") + " where the host set it " +
           (*software_on_ ? "on" : "off"));
    // In an independent BSS the number of entries isn't compared with associated_.
    if (oid == OID_DOT11_ENUM_ASSOCIATION_INFO && bss_type_ != dot11_BSS_type_independent) {
      if (auto list = Record<DOT11_ASSOCIATION_INFO_LIST>(buffer, length); list && list->uNumOfEntries != associated_.size()) {
        // Between ASSOCIATION_START and its completion the answer may be the candidate being tried.
        const bool candidate = association_peer_ && associated_.empty() && list->uNumOfEntries == 1 &&
                               std::memcmp(list->dot11AssocInfo[0].PeerMacAddress, association_peer_->data(), 6) == 0;
        if (!candidate)
          Find("association information of " + std::to_string(list->uNumOfEntries) + " entries while associated with " +
               std::to_string(associated_.size()) +
               (association_peer_ ? " and trying " + MacText(association_peer_->data()) : std::string()));
      }
    }
    // operation_mode_ is empty until the host has set a mode, so a mode the host never chose isn't
    // judged.
    if (oid == OID_DOT11_CURRENT_OPERATION_MODE && operation_mode_) {
      if (auto m = Record<DOT11_CURRENT_OPERATION_MODE>(buffer, length); m && m->uCurrentOpMode != *operation_mode_)
        Find("operation mode " + Hex32(m->uCurrentOpMode) + " where the host set " + Hex32(*operation_mode_));
    }
    return;
  }
  if (type != NdisRequestSetInformation) return;
  // Must come before the switch, which can change op_: the set is judged by the state it was
  // accepted in.
  if (ok && op_ && InitOnlySet(oid)) Find("INIT-only set of OID " + Hex32(oid) + " accepted in OP");
  // An accepted connect or operation-mode set ends default recording as well, although neither is
  // a configuration object.
  if (ok && (ConfigurationOid(oid) || oid == OID_DOT11_CURRENT_OPERATION_MODE || oid == OID_DOT11_CONNECT_REQUEST))
    ConfigurationChanged();
  switch (oid) {
    case OID_DOT11_CONNECT_REQUEST:
      if (connects_in_flight_ > 0) connects_in_flight_--;
      if (!ok) {
        if (start_in_connect_) Find("connect request refused after its CONNECTION_START");
        start_in_connect_ = false;
        break;
      }
      // A radio the host never set counts as on.
      if (!software_on_.value_or(true)) Find("connect accepted with the software radio off");
      if (!op_) {
        op_ = true;
        // A CONNECTION_START may have come while the request was running; then none is owed.
        // Otherwise a connect accepted at 3 s must see one by 13 s.
        if (starts_this_period_ == 0) start_due_ = now + kStartLimit;
      }
      start_in_connect_ = false;
      break;
    case OID_DOT11_DISCONNECT_REQUEST:
      if (!ok) break;
      // Checked before ToInit, which clears op_.
      if (!op_) Find("disconnect accepted in INIT");
      ToInit("when the disconnect completed", true, now);
      break;
    case OID_DOT11_CURRENT_OPERATION_MODE:
      if (!ok) break;
      // NDIS hands the miniport one request at a time: a scan request still in flight here waits
      // behind this set, and the miniport has not seen it yet.
      if (!scans_accepted_.empty()) Find("operation-mode set accepted during a scan");
      // A buffer too short to read leaves the mode noted earlier in place.
      if (auto m = Record<DOT11_CURRENT_OPERATION_MODE>(buffer, length)) operation_mode_ = m->uCurrentOpMode;
      ToInit("when the operation mode was set", true, now);
      break;
    case OID_DOT11_SCAN_REQUEST:
      if (scans_in_flight_ > 0) scans_in_flight_--;
      if (ok) {
        // The confirmation overtook this completion and Indication counted it, so the two cancel
        // out and no time limit starts.
        if (confirms_early_ > 0) confirms_early_--;
        else scans_accepted_.push_back(now);
      } else if (confirms_early_ > 0) {
        Find("SCAN_CONFIRM for a refused scan");
        confirms_early_--;
      }
      break;
    case OID_DOT11_NIC_POWER_STATE:
      if (power_sets_in_flight_ > 0) power_sets_in_flight_--;
      if (ok && length >= 1) {
        // The value the miniport takes: the first four bytes as one number (any byte of it set
        // is on), not only the first byte.
        ULONG value = 0;
        // `value` starts at zero, so bytes missing from a shorter buffer count as zero.
        std::memcpy(&value, buffer, std::min<ULONG>(length, sizeof value));
        const bool on = value != 0;
        // A PHY_STATE_CHANGED is owed only for a real change not yet indicated. With no earlier
        // set, value_or(!on) makes the first one count as a change. If the indication came while
        // the set was running, software_indicated_ already equals `on` and nothing is owed.
        if (on != software_on_.value_or(!on) && software_indicated_ != on) phy_state_due_ = now + kPhyStateLimit;
        software_on_ = on;
      }
      break;
    default:
      break;
  }
}

void StationContract::Indication(NDIS_STATUS code, const UCHAR* payload, ULONG size, plat::VTime now) {
  Poll(now);
  // A connect still running excuses these codes, because op_ is set only when that request
  // completes.
  if (const char* name = Name(code); name != nullptr && !op_ && connects_in_flight_ == 0)
    Find(std::string(name) + " indicated in INIT");
  switch (code) {
    case NDIS_STATUS_DOT11_CONNECTION_START:
      if (starts_this_period_ > 0) Find("a second CONNECTION_START in one OP period");
      starts_this_period_++;
      if (connects_in_flight_ > 0) start_in_connect_ = true;
      start_due_.reset();
      // An unreadable payload leaves the type as it was; after ToInit that is 0, which switches
      // the infrastructure checks off.
      if (auto r = Record<DOT11_CONNECTION_START_PARAMETERS>(payload, size)) bss_type_ = (ULONG)r->BSSType;
      connection_since_ = now;
      association_ok_in_attempt_ = false;
      break;
    case NDIS_STATUS_DOT11_CONNECTION_COMPLETION:
    case NDIS_STATUS_DOT11_ROAMING_COMPLETION: {
      const bool roam = code == NDIS_STATUS_DOT11_ROAMING_COMPLETION;
      // Both completions carry the same record, so they share this path and differ only in which
      // attempt they close.
      std::optional<plat::VTime>& since = roam ? roam_since_ : connection_since_;
      if (since && infrastructure() && now - *since > kAttemptLimit)
        Find(std::string(roam ? "a roam" : "a connection") + " took " + Seconds(now - *since));
      since.reset();
      auto r = Record<DOT11_CONNECTION_COMPLETION_PARAMETERS>(payload, size);
      // The flag is cleared at each CONNECTION_START and ROAMING_START, so an association from an
      // earlier attempt can't vouch for this one.
      if (r && r->uStatus == DOT11_ASSOC_STATUS_SUCCESS && infrastructure() && !association_ok_in_attempt_)
        Find(std::string(Name(code)) + " success without a successful association");
      // Set for any status, and only by a connection; ROAMING_START depends on it.
      if (!roam) completed_this_period_ = true;
      break;
    }
    case NDIS_STATUS_DOT11_ROAMING_START:
      if (!completed_this_period_) Find("ROAMING_START before the connection completed");
      roam_since_ = now;
      association_ok_in_attempt_ = false;
      break;
    case NDIS_STATUS_DOT11_ASSOCIATION_START:
      association_since_ = now;
      // Reset first, so that an unreadable payload doesn't leave the previous candidate standing.
      association_peer_.reset();
      if (auto r = Record<DOT11_ASSOCIATION_START_PARAMETERS>(payload, size)) {
        association_peer_.emplace();
        std::memcpy(association_peer_->data(), r->MacAddr, 6);
      }
      break;
    case NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION: {
      if (association_since_ && infrastructure() && now - *association_since_ > kAttemptLimit)
        Find("an association took " + Seconds(now - *association_since_));
      association_since_.reset();
      association_peer_.reset();
      auto r = Record<DOT11_ASSOCIATION_COMPLETION_PARAMETERS>(payload, size);
      // A failed association ends the attempt but adds no peer and starts no link-quality limit.
      if (!r || r->uStatus != DOT11_ASSOC_STATUS_SUCCESS) break;
      association_ok_in_attempt_ = true;
      Mac peer;
      std::memcpy(peer.data(), r->MacAddr, 6);
      // Infrastructure allows one peer at a time: a new one needs a DISASSOCIATION of the old one
      // first, while associating again with the same peer is accepted.
      if (infrastructure())
        for (const Mac& m : associated_)
          if (m != peer) Find("associated with " + MacText(peer.data()) + " while still associated with " + MacText(m.data()));
      associated_.insert(peer);
      if (infrastructure()) link_quality_due_ = now + kLinkQualityLimit;
      break;
    }
    case NDIS_STATUS_DOT11_DISASSOCIATION: {
      auto r = Record<DOT11_DISASSOCIATION_PARAMETERS>(payload, size);
      if (!r) break;
      Mac peer;
      std::memcpy(peer.data(), r->MacAddr, 6);
      static const Mac kAll = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
      // The all-ones address ends every association at once and is accepted even when there is
      // none; any other address must be in the set.
      if (peer == kAll) associated_.clear();
      else if (associated_.erase(peer) == 0)
        Find("DISASSOCIATION of " + MacText(peer.data()) + ", which is not associated");
      // While another peer remains, its LINK_QUALITY is still owed.
      if (associated_.empty()) link_quality_due_.reset();
      break;
    }
    case NDIS_STATUS_DOT11_LINK_QUALITY:
      link_quality_due_.reset();
      break;
    case NDIS_STATUS_DOT11_SCAN_CONFIRM:
      // A confirmation goes to the oldest accepted scan, else to a request still running. With two
      // running and none accepted, two confirmations count as early and a third is a finding.
      if (!scans_accepted_.empty()) {
        scans_accepted_.pop_front();
      } else if (scans_in_flight_ > confirms_early_) {
        confirms_early_++;
      } else {
        Find("SCAN_CONFIRM without an accepted scan");
      }
      break;
    case NDIS_STATUS_DOT11_PHY_STATE_CHANGED: {
      auto r = Record<DOT11_PHY_STATE_PARAMETERS>(payload, size);
      if (!r) break;
      const bool soft = r->bSoftwarePhyState != 0;
      hardware_indicated_ = r->bHardwarePhyState != 0;
      // While a power-state set is running, software_on_ still holds the old value, so a differing
      // indication is expected then.
      if (software_on_ && soft != *software_on_ && power_sets_in_flight_ == 0)
        Find(std::string("software PHY state ") + (soft ? "on" : "off") + " indicated without a NIC power-state set");
      // Only an indication of the state the host set meets the deadline; one that still shows the
      // old state leaves it running.
      if (software_on_ && soft == *software_on_) phy_state_due_.reset();
      software_indicated_ = soft;
      break;
    }
    default:
      break;
  }
}

}  // namespace kvhost
