// A simulated ad hoc (IBSS) station: at each target beacon time it queues a beacon (TSF, ATIM
// window) that contends for the channel like any frame and is withdrawn when another member's
// beacon is heard first; it adopts later TSFs (merging into the older network), answers probes,
// carries data with per-peer or default keys, runs a small data service, and can leave.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "world/access_point.h"

namespace sim {

struct AdhocConfig {
  std::string ssid = "kvadhoc";
  MacAddr addr{{0x02, 0x00, 0x00, 0x00, 0x03, 0x01}};
  MacAddr bssid;                       // zero: derived from addr (locally administered, unicast)
  int channel = 1;
  std::uint16_t beacon_interval_tu = 100;
  std::uint16_t atim_window = 0;
  std::vector<int> rates{2, 4, 11, 22};
  Security security = Security::Open;  // Open or Wep
  std::array<Bytes, 4> wep_keys{};
  int wep_tx_index = 0;
  net::Ipv4 ip = 0xc0a80202;
  bool echo = true;
  int tx_power_dbm = 15;
  int mgmt_rate = 2;
  int data_rate = 22;
  // Advertises fast frames in a vendor capability element (bit 0x04); received ones are split either way.
  bool fast_frames = false;
};

class AdhocPeer {
 public:
  AdhocPeer(Medium& medium, AdhocConfig config);
  ~AdhocPeer();
  AdhocPeer(const AdhocPeer&) = delete;
  AdhocPeer& operator=(const AdhocPeer&) = delete;

  const AdhocConfig& config() const { return config_; }
  Radio& radio() { return *radio_; }
  const MacAddr& bssid() const { return bssid_; }

  // A key used for unicast frames to and from one peer (key-mapping key), instead of the default keys.
  void SetPeerKey(const MacAddr& peer, crypto::Key key);
  // Stops beaconing and answering, and turns the radio off.
  void Leave();
  bool left() const { return left_; }

  void SendData(const MacAddr& da, std::uint16_t ethertype, std::span<const std::uint8_t> payload);
  // Management frames on command: a probe request (no SSID element when ssid is nullopt; an empty
  // string is the wildcard), open-system authentication (sequence 1) and deauthentication.
  void SendProbeRequest(std::optional<std::string> ssid, const MacAddr& da = MacAddr::Broadcast(),
                        const MacAddr& bssid = MacAddr::Broadcast());
  void SendOpenAuth(const MacAddr& to);
  void SendDeauth(const MacAddr& to, std::uint16_t reason);
  // Moves the TSF the beacons carry by delta microseconds (a later TSF makes an older network).
  void AdjustTsf(std::int64_t delta_us);
  // Beacon (and probe response) content, changeable at any time: the next beacon carries it.
  void SetBssid(const MacAddr& bssid) { bssid_ = bssid; }
  void SetSsid(std::string ssid) { config_.ssid = std::move(ssid); }
  void SetPrivacy(bool on) { privacy_ = on; }
  // An RSN element (group and pairwise CCMP, PSK) behind the IBSS parameter set.
  void SetRsn(bool on) { rsn_ = on; }

  struct Counters {
    std::uint64_t beacons_sent = 0, beacons_suppressed = 0, probe_responses = 0, rx_data = 0, echoed = 0,
                  decrypt_errors = 0, replays = 0, tsf_adoptions = 0, fast_frames = 0, fast_subframes = 0,
                  fast_refused = 0;
  };
  const Counters& counters() const { return counters_; }
  // Addresses heard in data frames or beacons of this IBSS.
  const std::vector<MacAddr>& peers() const { return peers_; }

 private:
  void ScheduleTbtt();
  void Tbtt();
  Bytes BeaconBody();
  void Receive(const Bytes& frame, const RxInfo& info);
  void Send(Bytes frame, int rate, bool stamp);
  crypto::Key* KeyFor(const MacAddr& peer, int index, bool tx);
  void NotePeer(const MacAddr& a);
  void OnMsdu(const MacAddr& from, std::uint16_t ethertype, std::span<const std::uint8_t> payload);

  Medium& medium_;
  plat::Machine& machine_;
  AdhocConfig config_;
  MacAddr bssid_;
  std::unique_ptr<Radio> radio_;
  bool left_ = false;
  bool privacy_ = false;
  bool rsn_ = false;
  plat::EventId tbtt_event_ = 0;
  std::uint16_t seq_ = 0;
  std::array<crypto::Key, 4> wep_{};
  std::map<MacAddr, crypto::Key> peer_keys_;
  std::vector<MacAddr> peers_;
  Counters counters_;
};

}  // namespace sim
