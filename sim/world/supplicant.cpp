/*
 * Runs the client half of the WPA and RSN key handshakes, driven by incoming PDUs. Receive parses
 * and filters a frame, then passes it to Pairwise1, Pairwise3 or Group1, which return a signed
 * reply or a rejection. They share ptk_, whose first 16 bytes sign and verify MICs and whose next
 * 16 decrypt key data. Message 1 has to come first because it derives ptk_, and a group message is
 * refused until message 3 has installed the pairwise key.
 */
#include "world/supplicant.h"

#include <algorithm>

#include <platform/machine.h>

namespace sim {

using namespace wpa;

// A pmk of any length but 32 is ignored and the key comes from passphrase and SSID, so those must
// then be filled in.
Supplicant::Supplicant(SupplicantConfig config) : config_(std::move(config)) {
  pmk_ = config_.pmk.size() == 32 ? config_.pmk : DerivePmk(config_.passphrase, config_.ssid);
  if (config_.own_ie.empty()) {
    SecurityIe ie;
    ie.proto = config_.proto;
    ie.group = config_.group;
    ie.pairwise = {config_.pairwise};
    config_.own_ie = BuildIe(ie);
  }
  if (!config_.random) {
    // With no machine the bytes come from a counter that starts at zero, so the sequence is
    // repeatable: 0x9e, then 0x3c.
    config_.random = [counter = std::uint64_t{0}](std::span<std::uint8_t> out) mutable {
      for (auto& b : out) {
        if (plat::Machine::Exists())
          b = static_cast<std::uint8_t>(plat::Machine::Current().Random());
        else
          b = static_cast<std::uint8_t>((++counter * 0x9e3779b97f4a7c15ull) >> 56);
      }
    };
  }
}

// Clearing ptk_ is what makes message 3 wait for a new message 1. The rejection count, last error
// and key callback survive.
void Supplicant::Reset() {
  state_ = State::WaitMsg1;
  ptk_.clear();
  replay_seen_ = false;
  last_replay_ = 0;
  ptk_installed_ = gtk_installed_ = false;
  gtk_ = {};
}

std::nullopt_t Supplicant::Reject(std::string why) {
  ++rejected_;
  last_error_ = std::move(why);
  return std::nullopt;
}

crypto::Key Supplicant::pairwise_key() const {
  if (!ptk_installed_) return {};
  return PairwiseKey(config_.pairwise, ptk_, false);
}

crypto::Key Supplicant::group_key() const { return gtk_installed_ ? gtk_ : crypto::Key{}; }

std::optional<Bytes> Supplicant::Receive(std::span<const std::uint8_t> pdu) {
  auto k = EapolKey::Parse(pdu);
  if (!k) return Reject("malformed EAPOL-Key frame");
  if (k->descriptor != kDescRsn && k->descriptor != kDescWpa) return Reject("unknown key descriptor");
  if (!(k->info & kInfoAck) || (k->info & kInfoRequest)) return Reject("not from an authenticator");
  // Frames with a MIC need a strictly higher counter: after message 1 with counter 1, message 3
  // needs at least 2. Message 1 has no MIC and sets the baseline itself.
  if (replay_seen_ && k->replay <= last_replay_ && (k->info & kInfoMic)) return Reject("replay counter not increasing");
  if (k->info & kInfoPairwise) {
    if (!(k->info & kInfoMic)) return Pairwise1(*k);
    return Pairwise3(*k, pdu);
  }
  return Group1(*k, pdu);
}

Bytes Supplicant::Reply(std::uint16_t info, std::uint64_t replay, std::span<const std::uint8_t> nonce,
                        std::span<const std::uint8_t> data, std::uint8_t descriptor) {
  EapolKey r;
  r.eapol_version = 1;
  r.descriptor = descriptor;
  r.info = info;
  r.replay = replay;
  if (!nonce.empty()) std::copy(nonce.begin(), nonce.end(), r.nonce.begin());
  r.data.assign(data.begin(), data.end());
  Bytes out = r.Serialize();
  // Signing comes last because the MIC covers the finished PDU; ptk_ must be derived by then.
  SignPdu(std::span(ptk_).first(16), info & kInfoVersionMask, out);
  return out;
}

std::optional<Bytes> Supplicant::Pairwise1(const EapolKey& k) {
  // A new message 1 restarts the handshake (the authenticator may retry with a new ANonce).
  std::copy(k.nonce.begin(), k.nonce.end(), anonce_.begin());
  config_.random(snonce_);
  ptk_ = DerivePtk(pmk_, config_.authenticator, config_.own, anonce_, snonce_, PtkBits(config_.pairwise));
  last_replay_ = k.replay;
  replay_seen_ = true;
  state_ = State::WaitMsg3;
  std::uint16_t info = static_cast<std::uint16_t>(k.version() | kInfoPairwise | kInfoMic);
  return Reply(info, k.replay, snonce_, config_.own_ie, k.descriptor);
}

std::optional<Bytes> Supplicant::Pairwise3(const EapolKey& k, std::span<const std::uint8_t> pdu) {
  // Receive does not consult state_, so a non-empty ptk_ is the evidence that message 1 was seen.
  if (ptk_.empty()) return Reject("message 3 before message 1");
  if (!std::equal(k.nonce.begin(), k.nonce.end(), anonce_.begin())) return Reject("message 3 ANonce differs");
  if (!VerifyPdu(std::span(ptk_).first(16), k.version(), pdu)) {
    state_ = State::Failed;
    return Reject("message 3 MIC check failed");
  }
  Bytes data = k.data;
  std::span<const std::uint8_t> kek = std::span(ptk_).subspan(16, 16);
  if (k.descriptor == kDescRsn && (k.info & kInfoEncrypted)) {
    auto plain = DecryptKeyData(kek, k.version(), k.iv, k.data);
    if (!plain) return Reject("message 3 key data does not unwrap");
    data = *plain;
  }
  auto ie = FindIeInKeyData(data);
  // Beacons are unprotected, but this copy of the element is covered by the MIC, so a
  // byte-for-byte comparison exposes a forged advertisement.
  if (!config_.ap_ie.empty() && (!ie || *ie != config_.ap_ie)) {
    state_ = State::Failed;
    return Reject("message 3 element differs from the advertised one");
  }
  std::optional<Gtk> gtk;
  // Under the WPA descriptor the group key arrives later through Group1, so only RSN must deliver
  // it here.
  if (k.descriptor == kDescRsn) {
    gtk = FindGtk(data);
    if (!gtk) return Reject("message 3 without GTK");
  }
  // The counter moves only after the checks above, so a rejected message 3 does not use up its
  // replay value.
  last_replay_ = k.replay;
  std::uint16_t info = static_cast<std::uint16_t>(k.version() | kInfoPairwise | kInfoMic);
  if (k.descriptor == kDescRsn) info |= kInfoSecure;
  Bytes reply = Reply(info, k.replay, {}, {}, k.descriptor);
  state_ = State::Complete;
  if (k.info & kInfoInstall) {
    ptk_installed_ = true;
    // The callback runs before the reply is returned, so the host holds the key before it can send
    // message 4.
    if (on_key_) on_key_(pairwise_key(), true);
  }
  if (gtk) InstallGtk(*gtk, k.rsc);
  return reply;
}

std::optional<Bytes> Supplicant::Group1(const EapolKey& k, std::span<const std::uint8_t> pdu) {
  if (!ptk_installed_) return Reject("group key before the pairwise key");
  if (!(k.info & kInfoMic) || !VerifyPdu(std::span(ptk_).first(16), k.version(), pdu))
    return Reject("group message MIC check failed");
  std::span<const std::uint8_t> kek = std::span(ptk_).subspan(16, 16);
  auto plain = DecryptKeyData(kek, k.version(), k.iv, k.data);
  if (!plain) return Reject("group key data does not decrypt");
  Gtk g;
  if (k.descriptor == kDescRsn) {
    auto found = FindGtk(*plain);
    if (!found) return Reject("group message without GTK");
    g = *found;
  } else {
    // WPA sends the bare key without a KDE: the index sits in the info field (0x20 gives 2) and
    // key_length trims any padding after the key.
    g.index = (k.info & kInfoIndexMask) >> 4;
    std::size_t len = std::min<std::size_t>(k.key_length, plain->size());
    g.key.assign(plain->begin(), plain->begin() + static_cast<std::ptrdiff_t>(len));
  }
  last_replay_ = k.replay;
  if (!InstallGtk(g, k.rsc)) return Reject("group key of the wrong length");
  std::uint16_t info = static_cast<std::uint16_t>(k.version() | kInfoMic | kInfoSecure);
  if (k.descriptor == kDescWpa) info |= static_cast<std::uint16_t>(k.info & kInfoIndexMask);
  return Reply(info, k.replay, {}, {}, k.descriptor);
}

bool Supplicant::InstallGtk(const Gtk& g, const std::array<std::uint8_t, 8>& rsc) {
  crypto::Key key;
  // The cipher follows from the key length alone, not from config_.group. Other lengths return
  // false and leave the previous group key in place.
  key.cipher = g.key.size() == 32 ? crypto::Cipher::Tkip : g.key.size() == 16 ? crypto::Cipher::Ccmp : crypto::Cipher::None;
  if (key.cipher == crypto::Cipher::None) return false;
  key.material = g.key;
  key.index = g.index;
  key.authenticator = false;
  std::uint64_t seq = 0;
  // The receive counter is 48 bits, lowest byte first: bytes 05 01 00 00 00 00 give 0x105.
  for (int i = 0; i < 6; ++i) seq |= std::uint64_t{rsc[i]} << (8 * i);
  key.SetReplay(seq);
  gtk_ = key;
  gtk_installed_ = true;
  if (on_key_) on_key_(gtk_, false);
  return true;
}

}  // namespace sim
