// The simulated operating system above a miniport: loads the driver, adds adapters bound to a bus
// device and a registry profile, walks them through their life cycle, issues OID requests
// (well-formed through typed helpers, or malformed on purpose), sends 802.11 data frames and
// receives indicated ones, and records every status indication, error-log entry, OID request
// and life-cycle call as one JSON line (see README.md). It also checks the Native 802.11 contract where it shows from outside.
//
// Host calls are made from test code outside the machine's contexts: each runs its work in a
// PASSIVE_LEVEL context (raised to DISPATCH_LEVEL where asked) and runs the machine until done.
#pragma once

#include "ndis/ndis_sim.h"
#include "station_contract.h"

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kvsim::usb {
class UsbDevice;
}

namespace kvhost {

struct OidResult {
  NDIS_STATUS status = NDIS_STATUS_FAILURE;
  ULONG bytes_written = 0;  // query, method
  ULONG bytes_read = 0;     // set, method
  ULONG bytes_needed = 0;
  std::vector<UCHAR> data;  // the information buffer after the request
  bool pended = false;      // the miniport answered NDIS_STATUS_PENDING
};

// One frame the host sent. `bytes` (the backfill, then the frame, as its MDLs map them) are
// released when the send completes.
struct SentFrame {
  PNET_BUFFER_LIST nbl = nullptr;
  std::vector<UCHAR> bytes;
  bool completed = false;
  NDIS_STATUS status = NDIS_STATUS_PENDING;
};

// One frame the host received.
struct ReceivedFrame {
  std::vector<UCHAR> bytes;
  DOT11_EXTSTA_RECV_CONTEXT context{};
  bool has_context = false;
  ULONG ieee8021q = 0;
  ULONG flags = 0;
};

struct SendOptions {
  USHORT exemption_action = DOT11_EXEMPT_NO_EXEMPTION;
  ULONG phy_id = 0;
  bool at_dispatch = false;
  PVOID cancel_id = nullptr;
  ULONG backfill = 0;     // free bytes in front of the frame; default: the adapter's DataBackFillSize
  ULONG split_at = 0;     // when non-zero, the frame spans two MDLs split at this offset
  ULONG priority = 0;     // 802.1p user priority (0..7), carried in the list's WMMInfo
  bool unmapped = false;  // MDLs not built from non-paged pool: the miniport must map them
};

enum class ReturnPolicy { AtOnce, Hold };

class Host;

// The frames of one way by number, over the kept part of a history (the frames before `dropped`
// were let go). size() counts every frame of that way, so a reader that notes size() and later
// reads from there on gets exactly the frames that came after; reading a frame that was let go or
// never came ends the process with a message, never with another frame.
template <typename Frame>
class FrameLog {
 public:
  FrameLog(const std::deque<Frame>& kept, const std::uint64_t& dropped, const char* way)
      : kept_(&kept), dropped_(&dropped), way_(way) {}
  std::size_t size() const { return static_cast<std::size_t>(*dropped_ + kept_->size()); }
  bool empty() const { return size() == 0; }
  std::size_t first() const { return static_cast<std::size_t>(*dropped_); }
  const Frame& operator[](std::size_t number) const {
    if (number < *dropped_ || number >= size()) {
      std::fprintf(stderr, "host: %s frame %zu read, but only frames %zu to %zu are kept\n", way_, number, first(),
                   size() - 1);
      std::abort();
    }
    return (*kept_)[static_cast<std::size_t>(number - *dropped_)];
  }
  const Frame& back() const { return (*this)[size() - 1]; }
  typename std::deque<Frame>::const_iterator begin() const { return kept_->begin(); }
  typename std::deque<Frame>::const_iterator end() const { return kept_->end(); }

 private:
  const std::deque<Frame>* kept_;
  const std::uint64_t* dropped_;
  const char* way_;
};

class HostAdapter : public plat::ndis::Upper {
 public:
  HostAdapter(Host& host, plat::ndis::Driver& driver, plat::ndis::Profile& profile, std::string name,
              kvsim::usb::UsbDevice* device);
  ~HostAdapter() override;

  plat::ndis::Adapter& ndis() { return adapter_; }
  const std::string& name() const { return adapter_.name(); }
  const plat::ndis::Attributes& attributes() const { return adapter_.attributes(); }
  // The simulated USB device bound to this adapter (nullptr when none).
  kvsim::usb::UsbDevice* device() { return device_; }

  // Life cycle; each returns the miniport's status.
  NDIS_STATUS Initialize();
  NDIS_STATUS Restart();
  NDIS_STATUS Pause();
  // Reset and wait for its completion (NdisMResetComplete when it pended).
  NDIS_STATUS Reset();
  // The bound device leaves the bus first, then the miniport hears of it.
  void SurpriseRemove();
  // OID_PNP_SET_POWER as NDIS sends it: to a sleep state a running miniport is paused first, then
  // told, and the bound device is suspended after it; to D0 the device is resumed first, the
  // miniport told, and a miniport this call paused is restarted.
  OidResult SetPower(NDIS_DEVICE_POWER_STATE state);
  void Shutdown();
  // Pause first when running, then halt; checks that every sent frame completed. Without an
  // action, NdisHaltDeviceSurpriseRemoved after a surprise removal, else NdisHaltDeviceDisabled.
  void Halt(std::optional<NDIS_HALT_ACTION> action = std::nullopt);
  BOOLEAN CheckForHang();
  // As NDIS does, the host runs the hang check every CheckForHangTimeInSeconds the miniport
  // registered (2 s when it gave 0) while the adapter runs (from a restart to the next pause), and
  // resets it when the check answers TRUE or when a pended OID request is older than
  // kRequestTimeoutChecks periods. The periodic check is on in the testbed; a bare host turns it
  // on here (its timer keeps a machine that runs until idle from ever idling). A removal the
  // miniport asks for (NdisMRemoveMiniport) is followed by pause and halt (NdisHaltDeviceFailed)
  // once no request or reset is with it, after which the host's requests and sends no longer
  // reach it.
  void set_periodic_hang_check(bool on);
  static constexpr int kRequestTimeoutChecks = 2;
  // The adapter was halted after its removal request.
  bool removed_by_os() const { return removed_by_os_; }
  // A halt (the caller's or the removal's) is under way: from its start on, requests, resets,
  // pauses, restarts, sends and power changes no longer reach the miniport (they are refused as
  // NDIS_STATUS_ADAPTER_NOT_FOUND), as NDIS holds everything back from a miniport it halts.
  bool halting() const { return halting_; }
  // Hang checks the host ran that answered TRUE, and resets the host asked for by itself.
  std::size_t hang_reports() const { return hang_reports_; }
  std::size_t resets_by_os() const { return resets_by_os_; }

  // OID requests: issue, wait for completion (pending ones included), report.
  OidResult Query(NDIS_OID oid, ULONG buffer_size);
  OidResult Set(NDIS_OID oid, const void* data, ULONG size);
  OidResult Set(NDIS_OID oid, const std::vector<UCHAR>& data) { return Set(oid, data.data(), (ULONG)data.size()); }
  OidResult Method(NDIS_OID oid, const void* input, ULONG input_size, ULONG output_size);
  template <class T>
  OidResult SetValue(NDIS_OID oid, const T& value) { return Set(oid, &value, sizeof(T)); }
  // Starts a request and returns at once; the result arrives in `done` (machine keeps running).
  PNDIS_OID_REQUEST StartOid(NDIS_REQUEST_TYPE type, NDIS_OID oid, std::vector<UCHAR> buffer,
                             std::function<void(const OidResult&)> done, ULONG input_size = 0);
  void CancelOid(PNDIS_OID_REQUEST request);

  // Typed Native 802.11 requests with well-formed buffers.
  OidResult SetOperationMode(ULONG mode);
  OidResult SetDesiredSsid(const std::string& ssid);
  OidResult SetDesiredBssType(DOT11_BSS_TYPE type);
  OidResult SetAuthAlgorithm(DOT11_AUTH_ALGORITHM algorithm);
  OidResult SetUnicastCipher(DOT11_CIPHER_ALGORITHM cipher);
  OidResult SetMulticastCipher(DOT11_CIPHER_ALGORITHM cipher);
  OidResult SetDefaultKey(ULONG index, DOT11_CIPHER_ALGORITHM algorithm, const std::vector<UCHAR>& key);
  OidResult SetKeyMappingKey(const UCHAR peer[6], DOT11_CIPHER_ALGORITHM algorithm, const std::vector<UCHAR>& key,
                             bool remove = false);
  OidResult SetExcludeUnencrypted(bool exclude);
  OidResult SetPacketFilter(ULONG filter);
  OidResult Scan(const std::vector<std::string>& ssids, DOT11_SCAN_TYPE type = dot11_scan_type_auto);
  OidResult Connect();
  OidResult Disconnect();
  OidResult SetNicPowerState(bool on);
  // Power management and wake-up: the capabilities, the wake-up flags, and wake-up patterns in an
  // NDIS_PM_PACKET_PATTERN (the mask right behind the record, the pattern behind the mask).
  OidResult QueryPnpCapabilities();
  OidResult EnableWakeUp(ULONG flags);
  OidResult QueryWakeUp();
  OidResult AddWakePattern(const std::vector<UCHAR>& pattern, const std::vector<UCHAR>& mask);
  OidResult RemoveWakePattern(const std::vector<UCHAR>& pattern, const std::vector<UCHAR>& mask);
  static std::vector<UCHAR> WakePatternBuffer(const std::vector<UCHAR>& pattern, const std::vector<UCHAR>& mask);
  // OID_DOT11_NIC_SPECIFIC_EXTENSION: the short form (inner OID, then its input) and the long form
  // (kind 0 query, 1 set, 2 method; inner OID; 24 bytes; then the inner input).
  OidResult TunnelShort(NDIS_OID inner, const std::vector<UCHAR>& input, ULONG output_size);
  OidResult TunnelLong(ULONG kind, NDIS_OID inner, const std::vector<UCHAR>& input, ULONG output_size);
  OidResult ResetRequest(DOT11_RESET_TYPE type, bool set_default_mib);

  // Data path. A frame the host cannot build (its own allocations failed) is recorded completed
  // with NDIS_STATUS_RESOURCES and never reaches the miniport, as a stack fails such a send itself.
  SentFrame& SendFrame(const std::vector<UCHAR>& frame, const SendOptions& options = {});
  void SendChain(const std::vector<std::vector<UCHAR>>& frames, const SendOptions& options = {});
  // The lists SendChain would send, built but not sent (for senders running in contexts of their
  // own: ndis().Send(chain, ...)).
  PNET_BUFFER_LIST BuildChain(const std::vector<std::vector<UCHAR>>& frames, const SendOptions& options = {});
  // Lists per NdisMSendNetBufferListsComplete call, in order.
  const std::vector<ULONG>& send_complete_calls() const { return send_complete_calls_; }
  void CancelSend(PVOID cancel_id, bool at_dispatch = false);
  // The frames sent, by number: sent()[n] is the n-th frame sent over the adapter's life and
  // sent().size() counts them all; only the last `history()` (and every one still pending) are
  // kept, from sent_first() on. A loop over the kept ones iterates sent().
  FrameLog<SentFrame> sent() const { return {sent_, sent_dropped_, "sent"}; }
  std::uint64_t sent_first() const { return sent_dropped_; }
  std::uint64_t sent_total() const { return sent_dropped_ + sent_.size(); }
  // Sends completed with a status other than success, over the adapter's life.
  std::uint64_t send_failures() const { return send_failures_; }
  std::size_t sends_pending() const;
  void set_return_policy(ReturnPolicy policy) { return_policy_ = policy; }
  // Gives every held list back (at DISPATCH_LEVEL when asked).
  std::size_t ReturnHeld(bool at_dispatch = false);
  std::size_t held() const { return held_.size(); }
  // The frames indicated, by number as sent(): the last `history()` of them are kept, from
  // received_first() on; received_total() counts every frame indicated.
  FrameLog<ReceivedFrame> received() const { return {received_, received_dropped_, "indicated"}; }
  std::uint64_t received_first() const { return received_dropped_; }
  std::uint64_t received_total() const { return received_dropped_ + received_.size(); }
  // How many frames of each way are kept (at least 1); a long run's memory stays bounded by it.
  static constexpr std::size_t kDefaultHistory = 16384;
  std::size_t history() const { return history_; }
  void set_history(std::size_t frames);

  // Outside view of indications.
  const std::vector<NDIS_STATUS>& status_codes() const { return status_codes_; }
  std::size_t CountStatus(NDIS_STATUS code) const;
  const std::vector<std::string>& contract_violations() const { return violations_; }
  // For tests that hand-make the station's indications without a connect: from here the host's
  // station model takes the adapter to be in a new OP period, as after an accepted connect request.
  void AssumeOp();
  // Frames the adapter's radio sent or heard on the air since a fixed point; with it the host
  // bounds the statistics after a reset by the traffic since (its own sends are added).
  void SetAirTraffic(std::function<std::uint64_t()> air);
  // Answers the contract allows but a host would not expect (logged as contract_warning).
  const std::vector<std::string>& contract_warnings() const { return warnings_; }
  std::vector<std::pair<NDIS_STATUS, std::vector<UCHAR>>> indications;  // code and payload copy

  // Upper
  void OnStatus(plat::ndis::Adapter&, const NDIS_STATUS_INDICATION&) override;
  void OnSendComplete(plat::ndis::Adapter&, PNET_BUFFER_LIST) override;
  void OnSendCompleteCall(plat::ndis::Adapter&, ULONG lists) override { send_complete_calls_.push_back(lists); }
  void OnReceive(plat::ndis::Adapter&, PNET_BUFFER_LIST, ULONG count, ULONG flags) override;
  void OnOidComplete(plat::ndis::Adapter&, PNDIS_OID_REQUEST, NDIS_STATUS) override;
  void OnResetComplete(plat::ndis::Adapter&, NDIS_STATUS, BOOLEAN) override;
  void OnErrorLog(plat::ndis::Adapter&, const plat::ndis::ErrorLogEntry&) override;
  void OnRemoveRequested(plat::ndis::Adapter&) override;

  bool removal_requested() const { return adapter_.removal_requested(); }
  // The host's run ended (Host::ended): whoever runs the machine for this adapter stops.
  bool run_ended() const;

 private:
  struct PendingOid {
    std::unique_ptr<NDIS_OID_REQUEST> request;
    std::vector<UCHAR> buffer;
    std::function<void(const OidResult&)> done;
    plat::VTime issued = 0;
    bool returned = false;  // the call into the miniport has returned (a later completion pended)
  };
  OidResult Run(NDIS_REQUEST_TYPE type, NDIS_OID oid, std::vector<UCHAR> buffer, ULONG input_size);
  OidResult ResultOf(const NDIS_OID_REQUEST& r, const std::vector<UCHAR>& buffer, NDIS_STATUS status) const;
  void FreeSent(PNET_BUFFER_LIST nbl);
  PNET_BUFFER_LIST Build(const std::vector<UCHAR>* frames, std::size_t count, const SendOptions& options);
  void Send(PNET_BUFFER_LIST head, const SendOptions& options);
  void Contract(NDIS_STATUS code, const UCHAR* payload, ULONG size);
  void Violation(std::string text);
  void Warning(std::string text);
  // One JSON line of this adapter: `fields` follow the event name (each starting with a comma).
  void LogEvent(const char* event, const nlohmann::ordered_json& fields);
  void LogOid(const NDIS_OID_REQUEST& r, const PendingOid& p, const OidResult& result);

  Host& host_;
  plat::ndis::Adapter adapter_;
  kvsim::usb::UsbDevice* device_ = nullptr;
  std::map<PNDIS_OID_REQUEST, PendingOid> oids_;
  std::vector<std::unique_ptr<NDIS_OID_REQUEST>> aborted_;  // asked for after the run ended
  ULONG next_request_id_ = 1;
  std::deque<SentFrame> sent_;
  std::uint64_t sent_dropped_ = 0;  // frames let go from the front of sent_
  std::uint64_t send_failures_ = 0;
  static constexpr std::size_t kSpareBuffers = 64;
  std::vector<std::vector<UCHAR>> spare_bytes_;  // buffers of completed sends, for the next ones
  std::map<PNET_BUFFER_LIST, std::uint64_t> sent_index_;  // pending sends by their number
  std::vector<ULONG> send_complete_calls_;
  NDIS_HANDLE nbl_pool_ = nullptr;
  ReturnPolicy return_policy_ = ReturnPolicy::AtOnce;
  bool paused_for_power_ = false;  // SetPower paused the miniport for a sleep state
  bool surprise_removed_ = false;  // SurpriseRemove ran: the halt that follows says so
  std::vector<PNET_BUFFER_LIST> held_;
  std::deque<ReceivedFrame> received_;
  std::uint64_t received_dropped_ = 0;
  std::size_t history_ = kDefaultHistory;
  void TrimHistory();
  std::vector<NDIS_STATUS> status_codes_;
  std::map<NDIS_STATUS, std::size_t> status_counts_;
  std::vector<std::string> violations_;
  std::vector<std::string> warnings_;
  struct PendedReset {
    plat::VTime issued = 0;
    const char* reason = "caller";  // caller, hang_check, request_timeout
    std::uint64_t number = 0;
  };
  std::deque<PendedReset> resets_pended_;  // oldest first
  std::uint64_t resets_numbered_ = 0;
  std::map<std::uint64_t, NDIS_STATUS> reset_results_;  // completions the caller of Reset waits for
  // The host's own NDIS duties: the periodic hang check, resets it asks for, removal.
  bool periodic_hang_check_ = false;
  std::uint64_t hang_timer_ = 0;  // the queued machine event of the next check (0: none)
  plat::Machine* hang_machine_ = nullptr;  // the machine it is queued on
  plat::VTime hang_interval_ = 0;
  std::uint64_t hang_generation_ = 0;  // a new initialisation or a halt retires earlier checks
  bool hang_check_running_ = false;
  bool removal_started_ = false;
  bool removed_by_os_ = false;
  bool halting_ = false;
  bool halted_ = false;  // a halt started: nothing reaches the miniport until it is initialised again
  // Nothing more reaches the miniport: removed by the OS, or a halt under way.
  bool closed() const { return removed_by_os_ || halting_ || halted_; }
  // No pause, restart or power change once the adapter asked for its removal: the removal's own
  // pause and halt come next, and NDIS runs one pause at a time.
  bool removing() const { return closed() || removal_started_; }
  NDIS_STATUS PauseNow();
  std::size_t hang_reports_ = 0;
  std::size_t resets_by_os_ = 0;
  PNDIS_OID_REQUEST reset_for_request_ = nullptr;  // the pended request a reset was asked for
  void ArmHangCheck();
  void StopHangCheck();
  void HangCheckTick(std::uint64_t generation);
  void RunHangCheck();  // in a context of its own
  // Asks for a reset from inside a context (at DISPATCH_LEVEL); the result is logged on completion.
  void ResetFromOs(const char* reason);
  void RemoveForOs();  // in a context of its own
  void AfterHalt(NDIS_HALT_ACTION action);
  // Native 802.11 contract state
  int connection_open_ = 0;
  int association_open_ = 0;
  int roaming_open_ = 0;
  ULONG connection_bss_type_ = 0;
  // An IBSS connection completed and not yet ended by a disconnect or reset: peers associate alone.
  bool adhoc_connected_ = false;
  // From initialisation or a dot11 reset until the first scan or connect request.
  bool bss_list_must_be_empty_ = false;
  // INIT and OP, scans, time limits, radio state and INIT-only sets.
  StationContract station_;
  void TakeStationFindings();
};

class Host {
 public:
  // `log`: where the JSON lines go (nullptr: nowhere); kept in memory as well.
  explicit Host(std::FILE* log = nullptr);
  ~Host();

  // DriverEntry at PASSIVE_LEVEL with a fresh driver object and registry path.
  NTSTATUS LoadDriver(PDRIVER_INITIALIZE entry, std::string name = "kvwlan");
  // An adapter of the loaded driver over `profile` (kept by the caller across loads) and bound
  // to `device` (kept by the caller; bound to the physical device object with plat::usb::Bind,
  // so the framework finds it, until the adapter is removed).
  HostAdapter& AddAdapter(plat::ndis::Profile& profile, kvsim::usb::UsbDevice* device = nullptr,
                          std::string name = "");
  void RemoveAdapter(HostAdapter& adapter);
  // Halts what is still up, calls the miniport's unload handler, then checks that the driver
  // deregistered and that no pool block, timer, work item or list is left.
  void Unload();
  // Runs in Unload once every adapter is halted and removed, before the unload handler: what a
  // driver must have freed by then that its unload would free silently (returns how many).
  void set_unload_check(std::function<std::size_t()> check) { unload_check_ = std::move(check); }
  // Blocks the unload check found left at the last unload.
  std::size_t left_at_unload() const { return left_at_unload_; }
  bool loaded() const { return driver_ != nullptr; }
  plat::ndis::Driver* driver() { return driver_; }
  PDRIVER_OBJECT driver_object() { return &driver_object_; }

  // Runs fn in a PASSIVE_LEVEL context (raised to DISPATCH_LEVEL when asked) until it returns,
  // at most kWaitBound of virtual time: a context still not done then is a verifier finding
  // (HANDLER_DID_NOT_RETURN; DEADLOCK when nothing could ever run it) and the run ends. False
  // when fn did not finish or the run had ended already (fn is then not started).
  // From inside a machine context (an OS request made while another one is under way, see
  // WaitUntil) fn runs on that context instead, and the caller's own bound applies.
  bool RunPassive(const std::function<void()>& fn, bool at_dispatch = false, const char* name = "host");
  // Waits until done() or `limit` of virtual time passes; false on the limit. From host code it
  // runs the machine; from inside a context (spawned by a caller that issues requests which
  // overlap) it blocks that context, woken by every OID or reset completion and status
  // indication. With this the host's calls work from a context too: a caller can start one
  // request in a context of its own and issue another at an exact virtual time.
  bool WaitUntil(const std::function<bool()>& done, plat::VTime limit);
  // Wakes the contexts in WaitUntil (from a queued callback, so the caller is never switched away).
  void WakeWaiters();

  // How long the host waits for a miniport handler to return or a pended request to complete.
  static constexpr plat::VTime kWaitBound = 120 * plat::kSec;
  // Reports a finding that ends the run: from here the host calls nothing in the miniport and
  // runs the machine no more (a context that never returned may still hold the caller's data);
  // Unload drops the driver without its unload handler and the leak check.
  void EndRun(const char* rule, const std::string& call, const std::string& detail);
  bool ended() const { return !end_reason_.empty(); }
  // "RULE in call: detail" of the finding that ended the run ("" while it goes on).
  const std::string& end_reason() const { return end_reason_; }

  // The JSON log.
  void Log(const std::string& line);
  const std::vector<std::string>& log_lines() const { return lines_; }

 private:
  std::FILE* log_;
  std::vector<std::string> lines_;
  std::string driver_name_;
  std::function<std::size_t()> unload_check_;
  std::size_t left_at_unload_ = 0;
  DRIVER_OBJECT driver_object_{};
  std::u16string registry_path_;
  UNICODE_STRING registry_path_string_{};
  plat::ndis::Driver* driver_ = nullptr;
  std::vector<std::unique_ptr<HostAdapter>> adapters_;
  int next_adapter_ = 0;
  std::string end_reason_;
  struct PassiveRun;
  std::vector<std::unique_ptr<PassiveRun>> passive_spare_, passive_hung_;
  std::vector<KEVENT*> waiters_;  // contexts in WaitUntil
  bool wake_queued_ = false;
};

// Native 802.11 contract of one station indication on its own: the record's object header (type
// 0x80, revision and the size of that revision), a buffer at least the record, SCAN_CONFIRM of
// exactly 4 bytes, association status values from the defined ranges, a zero ad hoc BSSID for an
// infrastructure connection, link qualities 0..100 and MIC key indices 0..3. One text per finding.
std::vector<std::string> CheckStationIndication(NDIS_STATUS code, const void* payload, ULONG size);
// Contract of an OID_DOT11_ENUM_BSS_LIST answer: the DOT11_BYTE_ARRAY as written (`length` bytes of
// buffer), the answer's status, the number of supported PHYs, and whether the list must be empty.
std::vector<std::string> CheckEnumBssList(NDIS_STATUS status, const void* buffer, ULONG length, ULONG phy_count,
                                          bool must_be_empty);

// What the Native 802.11 OID contract checks of one answer need to know of the request.
struct OidCheck {
  NDIS_REQUEST_TYPE type = NdisRequestQueryInformation;
  NDIS_OID oid = 0;
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  const UCHAR* buffer = nullptr;  // the information buffer after the request
  ULONG input_length = 0;         // set and method: the bytes handed in
  ULONG buffer_length = 0;        // query and method: the room for the answer
  ULONG bytes_written = 0, bytes_read = 0;
  ULONG phy_count = 0;            // PHYs the adapter registered
  ULONG pmkid_cache_size = 0;     // of the extensible-station attributes (0: unknown)
  ULONG exemption_list_size = 0;  // of the extensible-station attributes (0: unknown)
};
// Contract of one OID answer: byte counts inside the buffer; queries the operating system
// issues in any state (OID_DOT11_ACTIVE_PHY_LIST, OID_DOT11_SAFE_MODE_ENABLED,
// OID_DOT11_ENUM_ASSOCIATION_INFO) never refused for the state; OID_DOT11_CURRENT_ADDRESS and
// OID_DOT11_EXCLUDE_UNENCRYPTED never not-supported; the reset method's output a
// DOT11_STATUS_INDICATION (type 4); OID_DOT11_CURRENT_PHY_ID beyond the PHY list refused with
// NDIS_STATUS_INVALID_DATA; a PMKID list above the cache size refused; an exemption list within
// the announced size (at least 1 entry) not refused for its length. Findings go to `violations`;
// other queries refused with STATUS_INVALID_DEVICE_STATE go to `warnings`.
void CheckOidAnswer(const OidCheck& c, std::vector<std::string>* violations, std::vector<std::string>* warnings);

// Decodes a status payload into a JSON object text ("{}" when unknown or too short).
std::string DecodeStatusPayload(NDIS_STATUS code, const void* buffer, ULONG size);
// Name of an error-log code ("NDIS_ERROR_CODE_HARDWARE_FAILURE"), or its hex value.
std::string ErrorCodeName(NDIS_ERROR_CODE code);
// Name of the status a request or life-cycle call ended with ("NDIS_STATUS_INVALID_LENGTH",
// "STATUS_INVALID_DEVICE_STATE"), or its hex value.
std::string ResultName(NDIS_STATUS status);

}  // namespace kvhost
