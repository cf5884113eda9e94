// What the operating system's wireless service does with a Native 802.11 miniport: connects from a
// profile (the OIDs in the order the service sets them), follows the connection's indications,
// runs the WPA/WPA2-PSK handshakes with the world's supplicant over the EAPOL frames the driver
// indicates and sends, installs the keys through the key OIDs, disconnects, and carries IPv4
// traffic (ARP, ICMP echo, UDP) through the driver's send and receive paths. Everything it sees
// and does is kept as a timeline for the command line to print.
//
//   kvhost::Testbed bed(options);
//   bed.BringUp();
//   kvhost::WlanService svc(bed);
//   auto list = svc.Scan();
//   auto profile = kvhost::ProfileFor(list, "kvnet", "passphrase");
//   kvhost::ConnectResult c = svc.Connect(*profile);
//   kvhost::PingResult p = svc.Ping(4);
//   kvhost::UdpResult u = svc.Udp(2 * plat::kSec);
//   svc.Disconnect();
//   for (const auto& line : svc.TimelineText()) std::puts(line.c_str());
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testbed.h"
#include "world/crypto.h"
#include "world/frame.h"
#include "world/net.h"

namespace sim {
class Supplicant;
}

namespace kvhost {

// A connection profile as the service keeps it.
struct ConnectionProfile {
  std::string ssid;
  DOT11_BSS_TYPE bss_type = dot11_BSS_type_infrastructure;
  DOT11_AUTH_ALGORITHM auth = DOT11_AUTH_ALGO_80211_OPEN;
  DOT11_CIPHER_ALGORITHM unicast_cipher = DOT11_CIPHER_ALGO_NONE;
  DOT11_CIPHER_ALGORITHM multicast_cipher = DOT11_CIPHER_ALGO_NONE;
  std::vector<std::string> desired_bssids;  // aa:bb:cc:dd:ee:ff; empty: any BSSID
  std::vector<std::string> excluded_macs;   // never joined
  std::string passphrase;                   // WPA-PSK / WPA2-PSK
  std::vector<UCHAR> wep_key;               // 5 (WEP-40) or 13 (WEP-104) bytes
  ULONG wep_key_index = 0;
  bool shared_key = false;                  // WEP with shared-key authentication
};

// A profile for `ssid` from the scan's view of it: with a passphrase WPA2-PSK/CCMP when the BSS
// carries an RSN element, else WPA-PSK/TKIP; with a WEP key WEP-40 or WEP-104 (open or shared-key
// authentication); otherwise open. nullopt (and `error`) when the SSID is not in the list, the
// key does not fit, or the security does not match what the BSS announces.
std::optional<ConnectionProfile> ProfileFor(const std::vector<BssInfo>& list, const std::string& ssid,
                                            const std::string& passphrase = "",
                                            const std::vector<UCHAR>& wep_key = {}, bool shared_key = false,
                                            std::string* error = nullptr);

// Names as the command line prints them ("open", "shared_key", "wpa_psk", "rsna_psk"; "none",
// "wep40", "wep104", "wep", "tkip", "ccmp").
std::string AuthName(ULONG auth);
std::string CipherName(ULONG cipher);
// NDIS_STATUS_DOT11_... and NDIS_STATUS_LINK_STATE by name, else 0x%08X.
std::string IndicationName(NDIS_STATUS code);

// One entry of the timeline.
struct TimelineEvent {
  plat::VTime t = 0;
  std::string kind;    // "oid", "indication", "key", "handshake", "traffic", "service"
  std::string text;    // readable
};

struct ConnectResult {
  bool connected = false;            // associated, and for WPA/WPA2 both keys installed
  NDIS_STATUS request_status = NDIS_STATUS_FAILURE;  // OID_DOT11_CONNECT_REQUEST
  ULONG association_status = 0xFFFFFFFF;             // of the last association completion (0: success)
  ULONG connection_status = 0xFFFFFFFF;              // of the connection completion
  std::string bssid;                 // the BSS joined ("" when none)
  ULONG auth = 0, unicast_cipher = 0, multicast_cipher = 0;  // from the association completion
  bool pairwise_key = false, group_key = false;      // installed through the key OIDs
  std::string error;                 // why it failed ("" when connected)
};

struct PingResult {
  int sent = 0, received = 0;
  std::vector<plat::VTime> rtt;      // per answered echo
};

struct UdpResult {
  std::uint64_t sent = 0;            // datagrams handed to the driver
  std::uint64_t ap_received = 0;     // of those, taken by the access point
  std::uint64_t received = 0;        // echoes indicated back
  std::size_t payload = 0;           // bytes per datagram
  plat::VTime span = 0;
  double up_mbps = 0, down_mbps = 0; // UDP payload goodput each way
  std::uint64_t lost() const { return sent - received; }
};

struct SaturatedUdpResult {
  std::uint64_t sent = 0;            // datagrams handed to the driver (warm-up included)
  std::uint64_t failed = 0;          // of those, completed with an error status
  std::uint64_t delivered = 0;       // datagrams the access point took during the measured span
  std::size_t payload = 0;           // UDP payload bytes per datagram
  plat::VTime span = 0;              // the measured span (after the warm-up)
  double goodput_mbps = 0;           // UDP payload the access point took, per second of `span`
};

class WlanService {
 public:
  // Over a testbed that is brought up (the adapter Running).
  explicit WlanService(Testbed& bed);
  ~WlanService();
  WlanService(const WlanService&) = delete;
  WlanService& operator=(const WlanService&) = delete;

  // OID_DOT11_SCAN_REQUEST, the confirmation, then the BSS list.
  std::vector<BssInfo> Scan(const std::vector<std::string>& ssids = {}, NDIS_STATUS* status = nullptr);

  // Reset to defaults, desired BSS type, SSID list, authentication algorithm, unicast and multicast
  // ciphers, excluded MACs, desired BSSIDs, (WEP) default keys, exclude-unencrypted and the EAPOL
  // exemption, then OID_DOT11_CONNECT_REQUEST; follows the indications and the handshakes until
  // connected, failed or `timeout` of virtual time.
  ConnectResult Connect(const ConnectionProfile& profile, plat::VTime timeout = 10 * plat::kSec);
  // OID_DOT11_DISCONNECT_REQUEST; the keys the service installed go with it.
  NDIS_STATUS Disconnect();

  // Runs the machine for a span while answering EAPOL frames and following indications.
  void RunFor(plat::VTime span);
  // Runs until `done` or `limit` (the same servicing); false on the limit.
  bool RunUntil(const std::function<bool()>& done, plat::VTime limit);

  // ARP for the access point's address, a request per `timeout`, at most `tries` requests (as an
  // IP stack retries); true when answered.
  bool Arp(plat::VTime timeout = plat::kSec, int tries = 3);
  // `count` ICMP echo requests to the access point's address, one per `interval`.
  PingResult Ping(int count, plat::VTime interval = 100 * plat::kMs, plat::VTime timeout = plat::kSec);
  // UDP datagrams of `payload` bytes to the access point's echo service for `span`, offered at
  // `offered_mbps` of UDP payload (the echoes are the other way, at the same rate); then up to
  // `drain` for what is still in flight.
  UdpResult Udp(plat::VTime span, std::size_t payload = 1200, double offered_mbps = 8.0,
                plat::VTime drain = 2 * plat::kSec);

  // Saturated UDP to `dst`, a host beyond the access point that answers nothing: a datagram of
  // `payload` bytes is handed to the driver whenever fewer than `window` sends are outstanding (a
  // stack with a send window), for `warmup` and then `span` of virtual time. Goodput counts the
  // datagrams the access point took during `span`. While `hold` answers true no datagram is handed
  // over (a sender paced from outside the host, e.g. by the chip's queue in an experiment).
  SaturatedUdpResult UdpSaturated(plat::VTime span, std::size_t payload = 1472, std::size_t window = 32,
                                  plat::VTime warmup = 200 * plat::kMs, sim::net::Ipv4 dst = 0xc0a80102,
                                  const std::function<bool()>& hold = {});

  // Installs a key as the handshake does: pairwise through OID_DOT11_CIPHER_KEY_MAPPING_KEY for
  // `peer` (default: the BSS joined), group through OID_DOT11_CIPHER_DEFAULT_KEY at the key's
  // index; TKIP/CCMP keys in their records with the key's receive counter. True when accepted.
  bool InstallKey(const sim::crypto::Key& k, bool pairwise, const sim::MacAddr* peer = nullptr);

  // Called before and after each step a fault test aims at: "pairwise key" and "group key" (the
  // key OIDs), "static key" (a WEP default key of the connect), "eapol reply" (an EAPOL-Key reply
  // handed to the driver, until its send completes or 200 ms pass).
  std::function<void(const char* step, bool before)> step_hook;

  // State as the service sees it.
  bool associated() const { return associated_; }
  bool link_up() const { return link_up_; }
  const sim::MacAddr& own_address() const { return own_; }
  const sim::MacAddr& bssid() const { return bssid_; }
  // Keys the service installed and has not removed (pairwise by peer, group by index).
  std::size_t keys_installed() const { return pairwise_installed_.size() + group_installed_.size(); }
  // The last disassociation reason (0xFFFFFFFF: none seen), and how many were seen.
  ULONG last_disassociation_reason() const { return last_disassoc_reason_; }
  std::size_t disassociations() const { return disassociations_; }
  // Handshake outcome of the current/last association.
  bool handshake_complete() const { return handshake_done_; }
  int handshake_rejected() const;

  // Our address and the access point's on the IPv4 side.
  sim::net::Ipv4 own_ip() const { return own_ip_; }
  sim::net::Ipv4 peer_ip() const { return peer_ip_; }
  void set_ips(sim::net::Ipv4 own, sim::net::Ipv4 peer) { own_ip_ = own; peer_ip_ = peer; }

  const std::vector<TimelineEvent>& timeline() const { return timeline_; }
  // "  0.123456 s  indication  NDIS_STATUS_DOT11_CONNECTION_START (infrastructure)" lines.
  std::vector<std::string> TimelineText() const;
  // Entry i of the timeline as TimelineText writes it.
  std::string TimelineLine(std::size_t i) const;

  // Frames of the data service through the driver (sent and indicated), EAPOL included.
  std::uint64_t frames_sent() const { return frames_sent_; }
  std::uint64_t frames_received() const { return frames_received_; }

 private:
  void Note(std::string kind, std::string text);
  void Service();  // new indications and received frames
  void OnIndication(NDIS_STATUS code, const std::vector<UCHAR>& payload);
  void OnFrame(const ReceivedFrame& f);
  void StartHandshake(const std::vector<UCHAR>& completion);
  void SendMsdu(const sim::MacAddr& da, std::uint16_t ethertype, const sim::Bytes& payload, bool eapol = false);
  void RemoveKeys();
  OidResult SetNoted(const char* name, NDIS_OID oid, const std::vector<UCHAR>& data);

  Testbed& bed_;
  HostAdapter& adapter_;
  ConnectionProfile profile_;
  sim::MacAddr own_, bssid_;
  sim::net::Ipv4 own_ip_ = 0xc0a80164, peer_ip_ = 0xc0a80101;  // 192.168.1.100, .1
  std::size_t seen_indications_ = 0;
  std::uint64_t seen_frames_ = 0;  // frames of the adapter's received_total() taken
  bool associated_ = false, link_up_ = false, connection_open_ = false, connection_done_ = false;
  ULONG last_assoc_status_ = 0xFFFFFFFF, connection_status_ = 0xFFFFFFFF;
  ULONG assoc_auth_ = 0, assoc_unicast_ = 0, assoc_multicast_ = 0;
  ULONG last_disassoc_reason_ = 0xFFFFFFFF;
  std::size_t disassociations_ = 0;
  std::unique_ptr<sim::Supplicant> supplicant_;
  bool handshake_done_ = false;
  std::string key_refused_;  // the first key OID of this connect that failed ("" when none)
  std::map<sim::MacAddr, ULONG> pairwise_installed_;  // peer, cipher
  std::map<ULONG, ULONG> group_installed_;            // index, cipher
  std::vector<TimelineEvent> timeline_;
  std::uint64_t frames_sent_ = 0, frames_received_ = 0;
  sim::Bytes send_buffer_;  // SendMsdu's frame, kept for the next
  // Data-service replies, consumed by Arp/Ping/Udp.
  bool arp_answered_ = false;
  std::map<std::uint16_t, plat::VTime> echo_replies_;  // sequence, time
  std::uint64_t udp_echoes_ = 0;
};

}  // namespace kvhost
