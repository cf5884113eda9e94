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
};

// Settable misbehaviour.
struct ApFaults {
  bool malformed_elements = false;     // beacons and probe responses carry an element that overruns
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
  Radio& radio() { return *radio_; }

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
                  handshake_failures = 0, group_rekeys = 0, ps_released = 0, group_released = 0;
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
  void Receive(const Bytes& frame, const RxInfo& info);
  void OnMgmt(const FrameView& v, const Bytes& frame);
  void OnAuth(const FrameView& v, const Bytes& frame);
  void OnAssoc(const FrameView& v, bool reassoc);
  void OnData(const FrameView& v, const Bytes& frame);
  void OnPsPoll(const FrameView& v);
  void OnMsdu(Sta& sta, const MacAddr& da, const MacAddr& sa, std::uint16_t ethertype,
              std::span<const std::uint8_t> payload);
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
