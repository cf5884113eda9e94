#include "capture_keys.h"

#include <algorithm>
#include <map>

#include "world/wpa.h"

namespace kvsim {
namespace {

using sim::Bytes;
using sim::MacAddr;
namespace wpa = sim::wpa;

// Header length of a data frame: 24, 30 with four addresses, 2 more with QoS.
std::size_t DataHeaderLength(const Bytes& f) {
  std::size_t n = (f[1] & 3) == 3 ? 30 : 24;
  if (f[0] & 0x80) n += 2;
  return n;
}

struct Exchange {
  std::array<std::uint8_t, 32> anonce{};
  bool have_anonce = false;
};

}  // namespace

std::optional<Bytes> EapolPdu(const Bytes& f) {
  if (f.size() < 24 || ((f[0] >> 2) & 3) != sim::wifi::kTypeData || (f[1] & sim::wifi::kProtected)) return std::nullopt;
  const std::size_t h = DataHeaderLength(f);
  static const std::uint8_t kSnap[8] = {0xaa, 0xaa, 0x03, 0x00, 0x00, 0x00, 0x88, 0x8e};
  if (f.size() < h + 8 || !std::equal(kSnap, kSnap + 8, f.begin() + static_cast<std::ptrdiff_t>(h))) return std::nullopt;
  Bytes pdu(f.begin() + static_cast<std::ptrdiff_t>(h + 8), f.end());
  // The 802.1X header's body length; what follows it (an FCS the capture kept, padding) is not the PDU's.
  if (pdu.size() >= 4) {
    const std::size_t len = 4 + (static_cast<std::size_t>(pdu[2]) << 8 | pdu[3]);
    if (len < pdu.size()) pdu.resize(len);
  }
  return pdu;
}

std::optional<CaptureKeys> KeysFromCapture(const CaptureFile& capture, const std::string& ssid,
                                           const std::string& passphrase, std::string* error) {
  const Bytes pmk = wpa::DerivePmk(passphrase, ssid);
  std::map<std::pair<MacAddr, MacAddr>, Exchange> exchanges;  // (authenticator, supplicant)
  std::optional<CaptureKeys> found;
  Bytes ptk;
  int version = 0;
  std::size_t eapol = 0;
  bool any_m2 = false;
  for (const CaptureRecord& r : capture.records) {
    auto pdu = EapolPdu(r.frame);
    if (!pdu && found && !found->group && r.frame.size() >= 24 && (r.frame[1] & sim::wifi::kProtected) &&
        MacAddr::From(r.frame.data() + 4) == found->station && MacAddr::From(r.frame.data() + 10) == found->bssid) {
      // After the four-way handshake the group-key exchange comes encrypted with the pairwise key.
      sim::crypto::Key k = found->pairwise;
      Bytes plain;
      if (sim::crypto::Decrypt(k, r.frame, &plain, false) == sim::crypto::RxResult::Ok) pdu = EapolPdu(plain);
    }
    if (!pdu) continue;
    auto k = wpa::EapolKey::Parse(*pdu);
    if (!k) continue;
    ++eapol;
    const bool from_ap = (r.frame[1] & 3) == sim::wifi::kFromDs;
    const bool to_ap = (r.frame[1] & 3) == sim::wifi::kToDs;
    if (!from_ap && !to_ap) continue;
    const MacAddr a1 = MacAddr::From(r.frame.data() + 4), a2 = MacAddr::From(r.frame.data() + 10);
    const MacAddr aa = from_ap ? a2 : a1, spa = from_ap ? a1 : a2;
    const bool pairwise = (k->info & wpa::kInfoPairwise) != 0, ack = (k->info & wpa::kInfoAck) != 0,
               mic = (k->info & wpa::kInfoMic) != 0;
    if (k->version() != 1 && k->version() != 2) continue;
    if (!found) {
      Exchange& x = exchanges[{aa, spa}];
      if (from_ap && pairwise && ack && !mic) {  // message 1
        x.anonce = k->nonce;
        x.have_anonce = true;
      } else if (to_ap && pairwise && mic && !ack && x.have_anonce &&
                 std::any_of(k->nonce.begin(), k->nonce.end(), [](std::uint8_t b) { return b != 0; })) {  // message 2
        any_m2 = true;
        const auto cipher = k->version() == 1 ? sim::crypto::Cipher::Tkip : sim::crypto::Cipher::Ccmp;
        Bytes candidate = wpa::DerivePtk(pmk, aa, spa, x.anonce, k->nonce, wpa::PtkBits(cipher));
        if (wpa::VerifyPdu(std::span(candidate).first(16), k->version(), *pdu)) {
          ptk = std::move(candidate);
          version = k->version();
          found = CaptureKeys{};
          found->bssid = aa;
          found->station = spa;
          found->pairwise = wpa::PairwiseKey(cipher, ptk, false);
        }
      }
      continue;
    }
    // After the verified exchange: the group key, from message 3 (RSN) or the group message (WPA).
    if (!from_ap || aa != found->bssid || spa != found->station || !ack || !mic || found->group) continue;
    if (!wpa::VerifyPdu(std::span(ptk).first(16), k->version(), *pdu)) continue;
    auto plain = wpa::DecryptKeyData(std::span(ptk).subspan(16, 16), version, k->iv, k->data);
    if (!plain) continue;
    wpa::Gtk g;
    if (k->descriptor == wpa::kDescRsn) {
      auto gtk = wpa::FindGtk(*plain);
      if (!gtk) continue;
      g = *gtk;
    } else {
      if (pairwise) continue;  // WPA's message 3 carries no group key
      g.index = (k->info & wpa::kInfoIndexMask) >> 4;
      g.key.assign(plain->begin(), plain->begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(k->key_length, plain->size())));
    }
    sim::crypto::Key key;
    key.cipher = g.key.size() == 32 ? sim::crypto::Cipher::Tkip : g.key.size() == 16 ? sim::crypto::Cipher::Ccmp
                                                                                     : sim::crypto::Cipher::None;
    if (key.cipher == sim::crypto::Cipher::None) continue;
    key.material = g.key;
    key.index = g.index;
    found->group = key;
  }
  if (!found && error != nullptr)
    *error = eapol == 0 ? "the capture holds no EAPOL-Key frames"
             : !any_m2  ? "the capture holds no complete first and second handshake message"
                        : "no handshake of the capture verifies with this passphrase and SSID";
  if (found) found->handshake_frames = eapol;
  return found;
}

}  // namespace kvsim
