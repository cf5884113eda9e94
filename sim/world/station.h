// A simulated client station of the world's own: scans, authenticates (open or shared key),
// associates, runs the supplicant, sends and receives data, and uses power save with PS-Poll.
// Tests use it to exercise access points without any driver.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "world/access_point.h"
#include "world/supplicant.h"

namespace sim {

struct StationConfig {
  std::string name = "sta";
  MacAddr addr{{0x02, 0x00, 0x00, 0x00, 0x02, 0x01}};
  std::vector<int> rates{2, 4, 11, 22, 12, 18, 24, 36, 48, 72, 96, 108};
  int tx_power_dbm = 15;
  int mgmt_rate = 2;
  int data_rate = 108;
  net::Ipv4 ip = 0xc0a80164;
  bool wme = false;
  plat::VTime response_timeout = 100 * plat::kMs;
  int retries = 3;
};

struct Credentials {
  Security security = Security::Open;
  bool shared_key = false;          // WEP shared-key authentication
  std::array<Bytes, 4> wep_keys{};
  int wep_tx_index = 0;
  std::string passphrase;
  crypto::Cipher pairwise = crypto::Cipher::Ccmp;
  crypto::Cipher group = crypto::Cipher::Ccmp;
};

struct BssInfo {
  MacAddr bssid;
  std::string ssid;
  int channel = 0;                  // from the DS parameter set (else where it was heard)
  int signal_dbm = 0;
  std::uint16_t capability = 0;
  std::uint16_t beacon_interval = 0;
  std::uint64_t tsf = 0;
  Bytes rsn_ie, wpa_ie;             // complete elements when present
  bool from_probe_response = false;
  bool malformed = false;           // its elements did not parse
};

class Station {
 public:
  enum class State { Idle, Scanning, Authenticating, Associating, Handshake, Connected, Failed };

  Station(Medium& medium, StationConfig config);
  ~Station();
  Station(const Station&) = delete;
  Station& operator=(const Station&) = delete;

  Radio& radio() { return *radio_; }
  const StationConfig& config() const { return config_; }

  // Probes every channel in turn (wildcard SSID unless one is given), listening `dwell` on each.
  void Scan(std::vector<int> channels, std::string ssid = {}, plat::VTime dwell = 30 * plat::kMs);
  bool scanning() const { return state_ == State::Scanning; }
  const std::vector<BssInfo>& scan_results() const { return results_; }

  // Joins a BSS (tunes to its channel); the outcome is state() Connected or Failed. With
  // `reassociate`, the request is a reassociation naming the current AP (roaming in the ESS).
  void Connect(const BssInfo& bss, const Credentials& creds, bool reassociate = false);
  void Disconnect();
  State state() const { return state_; }
  bool connected() const { return state_ == State::Connected; }
  std::uint16_t last_status() const { return last_status_; }
  std::uint16_t last_reason() const { return last_reason_; }
  std::uint16_t aid() const { return aid_; }
  const std::string& failure() const { return failure_; }
  Supplicant* supplicant() { return supplicant_.get(); }

  // Data to the BSS (DA any address; the AP's own address for its data service).
  void SendData(const MacAddr& da, std::uint16_t ethertype, std::span<const std::uint8_t> payload);
  void SendUdp(net::Ipv4 dst, std::uint16_t sport, std::uint16_t dport, std::span<const std::uint8_t> data,
               const MacAddr& da);
  // Enters or leaves power save (a null frame carries the new power-management bit).
  void SetPowerSave(bool on);
  bool power_save() const { return power_save_; }

  struct Received {
    MacAddr sa;
    std::uint16_t ethertype = 0;
    Bytes payload;
    bool group = false;
    plat::VTime at = 0;
  };
  const std::vector<Received>& received() const { return received_; }
  void OnData(std::function<void(const Received&)> cb) { on_data_ = std::move(cb); }

  struct Counters {
    std::uint64_t beacons = 0, ps_polls = 0, rx_data = 0, decrypt_errors = 0, replays = 0, tx_data = 0;
    plat::VTime last_beacon = -1;
  };
  const Counters& counters() const { return counters_; }
  // Transmit rate and retry limit for data frames.
  TxParams& data_params() { return data_params_; }

 private:
  void Receive(const Bytes& frame, const RxInfo& info);
  void OnBeaconOrProbe(const FrameView& v, const RxInfo& info);
  void OnAuth(const FrameView& v);
  void OnAssocResp(const FrameView& v);
  void OnDataFrame(const FrameView& v, const Bytes& frame);
  void ScanStep();
  void SendAuth(std::uint16_t alg, std::uint16_t seq, std::span<const std::uint8_t> challenge = {});
  void SendAssoc();
  void SendMgmt(std::uint8_t subtype, Bytes body, bool protect = false);
  void SendRaw(Bytes frame, const TxParams& params);
  void Arm(std::function<void()> on_timeout);
  void Disarm();
  void Fail(std::string why);
  void SyncKeys();
  crypto::Key* TxKey();
  int MgmtRate() const;
  bool Rsnish() const { return creds_.security == Security::Wpa || creds_.security == Security::Wpa2; }

  Medium& medium_;
  plat::Machine& machine_;
  StationConfig config_;
  std::unique_ptr<Radio> radio_;
  State state_ = State::Idle;
  std::vector<int> scan_channels_;
  std::size_t scan_index_ = 0;
  std::string scan_ssid_;
  plat::VTime dwell_ = 0;
  std::vector<BssInfo> results_;
  BssInfo bss_;
  Credentials creds_;
  bool reassociate_ = false;
  MacAddr current_ap_;
  std::uint16_t seq_ = 0;
  std::uint16_t aid_ = 0;
  std::uint16_t last_status_ = 0, last_reason_ = 0;
  std::string failure_;
  int tries_ = 0;
  plat::EventId timer_ = 0;
  bool timer_armed_ = false;
  std::unique_ptr<Supplicant> supplicant_;
  crypto::Key ptk_;
  std::map<int, crypto::Key> group_keys_;
  std::array<crypto::Key, 4> wep_{};
  bool power_save_ = false;
  std::uint16_t last_rx_seq_ = 0;
  bool rx_seq_seen_ = false;
  TxParams data_params_;
  std::vector<Received> received_;
  std::function<void(const Received&)> on_data_;
  Counters counters_;
};

}  // namespace sim
