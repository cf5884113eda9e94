// A simulated access point: beacons, probe responses, authentication, association, the WPA/WPA2-PSK
// authenticator, WEP/TKIP/CCMP, power-save buffering and a small data service (ARP, ICMP echo,
// UDP echo, counters).
#pragma once

#include <array>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "world/medium.h"
#include "world/net.h"
#include "world/wpa.h"

namespace sim {

enum class Security { Open, Wep, Wpa, Wpa2 };
const char* SecurityName(Security s);

struct ApConfig {
  std::string ssid = "kvnet";
  MacAddr bssid{{0x02, 0x00, 0x00, 0x00, 0x01, 0x01}};
  int channel = 6;
  bool hidden = false;
  // A hidden SSID is written as that many zero bytes instead of an empty element.
  bool hidden_as_zeros = false;
  std::uint16_t beacon_interval_tu = 100;
  std::uint8_t dtim_period = 2;
  // Supported rates (500 kb/s units); those in `basic_rates` are flagged basic.
  std::vector<int> rates{2, 4, 11, 22, 12, 18, 24, 36, 48, 72, 96, 108};
  std::vector<int> basic_rates{2, 4, 11, 22};
  std::string country = "US";
  Security security = Security::Open;
  bool allow_open_auth = true;
  bool allow_shared_auth = false;      // needs WEP keys
  std::array<Bytes, 4> wep_keys{};     // 5 or 13 bytes
  int wep_tx_index = 0;
  std::string passphrase;
  crypto::Cipher pairwise = crypto::Cipher::Ccmp;  // WPA: TKIP
  crypto::Cipher group = crypto::Cipher::Ccmp;
  bool wme = true;
  int tx_power_dbm = 15;
  int mgmt_rate = 2;
  int data_rate = 108;
  net::Ipv4 ip = 0xc0a80101;
  bool echo = true;                    // UDP datagrams to the AP's address come back
  std::size_t max_stations = 32;
  plat::VTime eapol_timeout = plat::kSec;
  int eapol_retries = 3;
  std::size_t ps_queue_limit = 64;
  // Advertises fast frames (vendor capability bit 0x04 in beacons and probe responses, and in the
  // association response to a station whose request has it). Received fast frames are split either way.
  bool fast_frames = false;
  std::size_t msdu_log_limit = 1024;   // the last MSDUs kept in msdu_log()
};

// HT elements the AP announces.
struct ApHt {
  bool standard = true;                // elements 45 and 61
  bool vendor = false;                 // 221 00:90:4C type 0x33 and 0x34
  std::uint16_t capability = 0x016E;   // HT capability information
  std::uint8_t ampdu_params = 0x1B;    // A-MPDU length exponent and density
  int mcs_count = 16;                  // MCS 0..n-1 supported (at most 128)
  int basic_mcs_count = 0;             // MCS 0..n-1 basic
  std::uint8_t secondary_offset = 0;   // 1 above, 3 below
  bool width40 = false;                // recommended transmission width (HT information byte 1, bit 2)
};

// What beacons and probe responses carry beyond the configuration; fields may change between beacons.
struct ApContent {
  std::optional<std::uint8_t> erp;                   // ERP byte (2.4 GHz default 0)
  std::uint16_t capability_set = 0, capability_clear = 0;
  std::uint8_t wme_count = 0;                        // parameter-set count of the WME parameter element
  std::uint8_t wme_qosinfo = 0;                      // further QoS-info bits (0x80 U-APSD)
  std::uint8_t wme_acm = 0;                          // admission control per AC: bit 0 BE, 1 BK, 2 VI, 3 VO
  std::optional<std::array<std::uint8_t, 3>> csa;    // channel switch: mode, new channel, count
  std::optional<std::array<std::uint8_t, 6>> quiet;  // count, period, duration (2), offset (2)
  std::optional<std::uint8_t> vendor_caps;           // vendor capability element (00:03:7F type 1) byte; 0x80 turbo
  std::optional<ApHt> ht;
  std::optional<int> ds_channel;                     // the DS channel written (default the AP's)
  Bytes extra;                                       // raw elements appended as they are
};

// An element written shorter than its content: the first `length` bytes of `body` (zero-filled
// when shorter), at element position `position` (from 0; -1 last). It takes the place of the
// element with that id, when there is one (vendor elements are added).
struct ShortElement {
  std::uint8_t id = 0;
  std::uint8_t length = 0;
  int position = -1;
  Bytes body;
};

// What association responses carry.
struct ApAssocContent {
  std::optional<std::vector<int>> rates;  // rate bytes (basic bit included), all in one Supported Rates element
  std::optional<bool> wme;                // default: when the station sent a WME element
  std::optional<ApHt> ht;
  Bytes extra;
};

// What the AP parsed of a station's last request of a kind.
struct ParsedRequest {
  std::uint8_t subtype = 0;
  bool is_protected = false;
  std::uint16_t capability = 0, listen_interval = 0;  // (re)association requests
  MacAddr current_ap;                                // reassociation requests
  std::uint16_t auth_algorithm = 0, auth_sequence = 0;
  std::optional<std::string> ssid;
  std::vector<std::uint8_t> rates;                   // Supported, then Extended Supported Rates
  std::vector<std::uint8_t> element_ids;             // in the order sent
  Bytes body;                                        // as received (authentication: decrypted)
  // The body of the first element with that id (vendor: with that OUI and type), or nullopt.
  std::optional<Bytes> Element(std::uint8_t id) const;
  std::optional<Bytes> Vendor(std::uint32_t oui, std::uint8_t type) const;
};

// A probe request the AP heard (answered or not).
struct HeardProbe {
  plat::VTime time = 0;
  MacAddr sender;
  std::optional<std::string> ssid;        // nullopt: no SSID element
  std::vector<std::uint8_t> element_ids;  // in the order sent
};

// An MSDU the data service took from an associated station (EAPOL excluded).
struct ReceivedMsdu {
  plat::VTime time = 0;
  MacAddr sa, da;
  std::uint16_t ethertype = 0;
  Bytes payload;
  bool from_fast_frame = false;
};

// A change of a station's power-management bit, as the AP saw it.
struct PmChange {
  plat::VTime time = 0;
  MacAddr sta;
  bool pm = false;
};

// Settable misbehaviour.
struct ApFaults {
  bool malformed_elements = false;     // beacons and probe responses carry an element that overruns
  std::vector<ShortElement> short_elements;  // ... or elements written too short
  std::optional<std::uint16_t> auth_status;
  std::optional<std::uint16_t> assoc_status;
  bool ignore_probes = false;
  bool ignore_auth = false;
  bool ignore_assoc = false;
  bool ignore_eapol = false;
  bool wrong_ie_in_msg3 = false;
};

class AccessPoint {
 public:
  AccessPoint(Medium& medium, ApConfig config);
  ~AccessPoint();
  AccessPoint(const AccessPoint&) = delete;
  AccessPoint& operator=(const AccessPoint&) = delete;

  const ApConfig& config() const { return config_; }
  ApFaults& faults() { return faults_; }
  ApContent& content() { return content_; }
  ApAssocContent& assoc_content() { return assoc_content_; }
  // The station's last probe request, authentication and (re)association request, as parsed.
  std::optional<ParsedRequest> LastProbe(const MacAddr& sta) const;
  std::optional<ParsedRequest> LastAuth(const MacAddr& sta) const;
  std::optional<ParsedRequest> LastAssoc(const MacAddr& sta) const;
  Radio& radio() { return *radio_; }
  // Every probe request heard, and every PM-bit change of an associated station, in order.
  const std::vector<HeardProbe>& probe_log() const { return probe_log_; }
  const std::vector<PmChange>& pm_log() const { return pm_log_; }
  // The MSDUs received from stations, oldest first (at most msdu_log_limit).
  const std::deque<ReceivedMsdu>& msdu_log() const { return msdu_log_; }

  // Stops (true) or resumes beacons and every answer; the radio goes off.
  void SetSilent(bool silent);
  bool silent() const { return silent_; }
  void Deauthenticate(const MacAddr& sta, std::uint16_t reason);
  void Disassociate(const MacAddr& sta, std::uint16_t reason);
  // Starts a group-key handshake with every station that completed its four-way handshake.
  void RekeyGroup();
  // Data from the AP's own address (EtherType + payload) to one station or to all.
  void SendData(const MacAddr& to, std::uint16_t ethertype, std::span<const std::uint8_t> payload);

  struct StationInfo {
    MacAddr addr;
    bool authenticated = false;
    bool associated = false;
    std::uint16_t aid = 0;
    bool power_save = false;
    bool port_open = false;  // keys in place (always true for open and WEP)
    std::size_t buffered = 0;
    std::uint64_t rx_frames = 0, rx_bytes = 0;
  };
  std::optional<StationInfo> Station(const MacAddr& addr) const;
  std::size_t associated_count() const;

  struct Counters {
    std::uint64_t beacons = 0, probe_responses = 0, rx_data = 0, rx_bytes = 0, echoed = 0, forwarded = 0,
                  replays = 0, decrypt_errors = 0, mic_failures = 0, handshakes_completed = 0,
                  handshake_failures = 0, group_rekeys = 0, ps_released = 0, group_released = 0,
                  fast_frames = 0, fast_subframes = 0, fast_refused = 0;
  };
  const Counters& counters() const { return counters_; }
  // Human-readable events (association, handshake, deauthentication...), for test diagnostics.
  const std::vector<std::string>& log() const { return log_; }

  // Element bodies the AP advertises.
  Bytes SecurityElement() const;

 private:
  struct Sta;
  void ScheduleBeacon();
  void Beacon();
  Bytes BeaconBody(bool probe_response);
  void KeepRequest(std::map<MacAddr, ParsedRequest>& where, const FrameView& v, std::span<const std::uint8_t> body,
                   std::size_t fixed);
  void Receive(const Bytes& frame, const RxInfo& info);
  void OnMgmt(const FrameView& v, const Bytes& frame);
  void OnAuth(const FrameView& v, const Bytes& frame);
  void OnAssoc(const FrameView& v, bool reassoc);
  void OnData(const FrameView& v, const Bytes& frame);
  void OnPsPoll(const FrameView& v);
  void OnMsdu(Sta& sta, const MacAddr& da, const MacAddr& sa, std::uint16_t ethertype,
              std::span<const std::uint8_t> payload, bool fast = false);
  void OnFastFrame(Sta& sta, std::span<const std::uint8_t> body);
  void OnEapol(Sta& sta, std::span<const std::uint8_t> pdu);
  void SetPowerSave(Sta& sta, bool ps);
  void SendMgmt(std::uint8_t subtype, const MacAddr& da, const Bytes& body);
  void SendToSta(Sta& sta, const MacAddr& sa, std::uint16_t ethertype, std::span<const std::uint8_t> payload,
                 bool force_plain = false);
  void SendGroup(const MacAddr& sa, std::uint16_t ethertype, std::span<const std::uint8_t> payload);
  void Transmit(Bytes frame, int rate);
  void ProtectAndSend(Sta* sta, Bytes frame, bool force_plain);
  void StartHandshake(Sta& sta);
  void SendMsg1(Sta& sta);
  void SendMsg3(Sta& sta);
  void SendGroupMsg1(Sta& sta);
  void ArmEapolTimer(Sta& sta);
  void EapolTimeout(const MacAddr& addr);
  void SendEapol(Sta& sta, const wpa::EapolKey& k);
  void DropSta(const MacAddr& addr);
  void Log(std::string text);
  crypto::Key* WepKey(int index);
  bool Rsnish() const { return config_.security == Security::Wpa || config_.security == Security::Wpa2; }
  int Version() const { return wpa::DescriptorVersion(config_.pairwise); }
  std::uint8_t Descriptor() const { return config_.security == Security::Wpa ? wpa::kDescWpa : wpa::kDescRsn; }
  void NewGtk();

  Medium& medium_;
  plat::Machine& machine_;
  ApConfig config_;
  ApFaults faults_;
  ApContent content_;
  ApAssocContent assoc_content_;
  std::map<MacAddr, ParsedRequest> last_probe_, last_auth_, last_assoc_;
  std::vector<HeardProbe> probe_log_;
  std::vector<PmChange> pm_log_;
  std::deque<ReceivedMsdu> msdu_log_;
  std::unique_ptr<Radio> radio_;
  bool silent_ = false;
  plat::EventId beacon_event_ = 0;
  std::uint8_t dtim_count_ = 0;
  std::uint16_t seq_ = 0;
  std::map<MacAddr, std::unique_ptr<Sta>> stas_;
  std::deque<Bytes> group_buffer_;
  Bytes pmk_;
  crypto::Key gtk_, next_gtk_;
  bool rekeying_ = false;
  std::array<crypto::Key, 4> wep_{};
  Counters counters_;
  std::vector<std::string> log_;
};

}  // namespace sim
