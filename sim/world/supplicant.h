// The operating system's side of WPA/WPA2-PSK: derives the PMK from the passphrase, answers the
// four-way and group-key handshakes over the EAPOL-Key PDUs it is handed, and produces the keys the
// host installs. It works on plain bytes so that it can run over any transport.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "world/wpa.h"

namespace sim {

struct SupplicantConfig {
  std::string ssid;
  std::string passphrase;
  Bytes pmk;                    // used instead of the passphrase when set (32 bytes)
  MacAddr own;                  // supplicant address (SPA)
  MacAddr authenticator;        // AP address (AA)
  wpa::Proto proto = wpa::Proto::Rsn;
  crypto::Cipher pairwise = crypto::Cipher::Ccmp;
  crypto::Cipher group = crypto::Cipher::Ccmp;
  // The element the station sent in its association request; 0-length: built from the fields above.
  Bytes own_ie;
  // The element the AP advertised; when set, message 3's element must match it.
  Bytes ap_ie;
  // Fills nonces; by default the machine's seeded random stream.
  std::function<void(std::span<std::uint8_t>)> random;
};

class Supplicant {
 public:
  enum class State { WaitMsg1, WaitMsg3, Complete, Failed };

  explicit Supplicant(SupplicantConfig config);

  // Handles one EAPOL PDU from the authenticator (802.1X header first). Returns the PDU to send
  // back, if any. Frames that fail their checks are dropped and counted.
  std::optional<Bytes> Receive(std::span<const std::uint8_t> pdu);

  State state() const { return state_; }
  bool pairwise_ready() const { return ptk_installed_; }
  bool group_ready() const { return gtk_installed_; }
  const Bytes& pmk() const { return pmk_; }
  const Bytes& ptk() const { return ptk_; }
  crypto::Key pairwise_key() const;
  crypto::Key group_key() const;
  // Number of frames dropped because of a bad MIC, replay counter or content.
  int rejected() const { return rejected_; }
  const std::string& last_error() const { return last_error_; }

  // Called when a key is ready to install (pairwise = true for the PTK).
  void OnKey(std::function<void(const crypto::Key&, bool pairwise)> cb) { on_key_ = std::move(cb); }
  // Starts over for a new association (keeps the PMK).
  void Reset();

  // The element this supplicant puts into its association request and message 2.
  const Bytes& own_ie() const { return config_.own_ie; }

 private:
  std::optional<Bytes> Pairwise1(const wpa::EapolKey& k);
  std::optional<Bytes> Pairwise3(const wpa::EapolKey& k, std::span<const std::uint8_t> pdu);
  std::optional<Bytes> Group1(const wpa::EapolKey& k, std::span<const std::uint8_t> pdu);
  Bytes Reply(std::uint16_t info, std::uint64_t replay, std::span<const std::uint8_t> nonce,
              std::span<const std::uint8_t> data, std::uint8_t descriptor);
  bool InstallGtk(const wpa::Gtk& g, const std::array<std::uint8_t, 8>& rsc);
  std::nullopt_t Reject(std::string why);

  SupplicantConfig config_;
  State state_ = State::WaitMsg1;
  Bytes pmk_, ptk_;
  std::array<std::uint8_t, 32> anonce_{}, snonce_{};
  std::uint64_t last_replay_ = 0;
  bool replay_seen_ = false;
  bool ptk_installed_ = false, gtk_installed_ = false;
  crypto::Key gtk_;
  int rejected_ = 0;
  std::string last_error_;
  std::function<void(const crypto::Key&, bool)> on_key_;
};

}  // namespace sim
