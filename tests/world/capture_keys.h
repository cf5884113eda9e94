// Keys of the WPA/WPA2-PSK handshakes in a capture, derived as each completes: the world's
// supplicant runs over each captured message 1 with the station's captured SNonce, its PTK is
// checked against the captured message 2's MIC, and the group key is unwrapped from message 3
// (RSN) or the group message (WPA). Frames are fed in capture order.
#pragma once

#include <map>
#include <optional>
#include <vector>

#include "world/supplicant.h"

namespace worldtest {

struct HandshakeKey {
  sim::MacAddr aa, spa;  // authenticator and supplicant
  bool pairwise = false;
  sim::crypto::Key key;  // the world's form (TKIP material: TK, AA->SPA MIC key, SPA->AA MIC key)
};

class HandshakeKeys {
 public:
  HandshakeKeys(const char* ssid, const char* passphrase, sim::crypto::Cipher cipher)
      : ssid_(ssid), passphrase_(passphrase), cipher_(cipher), pmk_(sim::wpa::DerivePmk(passphrase, ssid)) {}

  const sim::Bytes& pmk() const { return pmk_; }
  int msg2_seen() const { return msg2_seen_; }
  int msg2_verified() const { return msg2_verified_; }
  // Every supplicant run derived the PMK the passphrase gives.
  bool pmk_matches() const { return pmk_matches_; }
  // Keys derived so far, in order.
  const std::vector<HandshakeKey>& keys() const { return keys_; }

  // Feeds one captured frame; the keys it completes. Protected frames are decrypted with the keys
  // derived so far (group-key messages travel under the pairwise key); *plain gets the decrypted
  // frame when one of them opens it.
  std::vector<HandshakeKey> Feed(const sim::Bytes& frame, sim::Bytes* plain = nullptr) {
    using namespace sim;
    std::vector<HandshakeKey> found;
    auto v = FrameView::Parse(frame);
    if (!v || !v->IsData()) return found;
    Bytes opened;
    if (v->Protected()) {
      for (auto k : keys_) {
        k.key.authenticator = !v->FromDs();
        if (k.key.index != crypto::FrameKeyIndex(frame)) continue;
        if (crypto::Decrypt(k.key, frame, &opened, false) == crypto::RxResult::Ok) break;
        opened.clear();
      }
      if (plain != nullptr) *plain = opened;
      if (opened.empty() || !(v = FrameView::Parse(opened))) return found;
    }
    auto snap = ParseSnap(v->body);
    if (!snap || snap->first != wifi::kEtherEapol) return found;
    auto k = wpa::EapolKey::Parse(snap->second);
    if (!k) return found;
    MacAddr aa = v->FromDs() ? v->a2 : v->a1, spa = v->FromDs() ? v->a1 : v->a2;
    Bytes pdu(snap->second.begin(), snap->second.end());
    pdu.resize(4 + Be16(&pdu[2]));
    bool pairwise = k->info & wpa::kInfoPairwise, ack = k->info & wpa::kInfoAck, mic = k->info & wpa::kInfoMic;
    if (pairwise && ack && !mic) {
      msg1_[{aa, spa}] = pdu;
    } else if (pairwise && !ack && mic && !k->data.empty()) {
      ++msg2_seen_;
      auto m1 = msg1_.find({aa, spa});
      if (m1 == msg1_.end()) return found;
      SupplicantConfig sc;
      sc.ssid = ssid_;
      sc.passphrase = passphrase_;
      sc.own = spa;
      sc.authenticator = aa;
      sc.proto = k->descriptor == wpa::kDescWpa ? wpa::Proto::Wpa : wpa::Proto::Rsn;
      sc.pairwise = sc.group = cipher_;
      sc.own_ie = k->data;
      auto snonce = k->nonce;
      sc.random = [snonce](std::span<std::uint8_t> out) { std::copy(snonce.begin(), snonce.end(), out.begin()); };
      Supplicant sup(sc);
      pmk_matches_ = pmk_matches_ && sup.pmk() == pmk_;
      if (!sup.Receive(m1->second)) return found;
      // The captured message 2 carries the MIC our PTK gives.
      if (wpa::VerifyPdu(std::span(sup.ptk()).first(16), k->version(), pdu)) {
        ++msg2_verified_;
        ptks_[{aa, spa}] = sup.ptk();
        found.push_back({aa, spa, true, wpa::PairwiseKey(cipher_, sup.ptk(), false)});
      }
    } else if (ack && mic) {
      auto ptk = ptks_.find({aa, spa});
      if (ptk == ptks_.end() || !wpa::VerifyPdu(std::span(ptk->second).first(16), k->version(), pdu)) return found;
      auto kek = std::span(ptk->second).subspan(16, 16);
      std::optional<wpa::Gtk> gtk;
      if (k->descriptor == wpa::kDescRsn && (k->info & wpa::kInfoEncrypted)) {
        auto unwrapped = wpa::DecryptKeyData(kek, k->version(), k->iv, k->data);
        if (unwrapped) gtk = wpa::FindGtk(*unwrapped);
      } else if (!pairwise) {
        auto unwrapped = wpa::DecryptKeyData(kek, k->version(), k->iv, k->data);
        if (unwrapped && unwrapped->size() >= k->key_length) {
          gtk = wpa::Gtk{(k->info & wpa::kInfoIndexMask) >> 4,
                         Bytes(unwrapped->begin(), unwrapped->begin() + k->key_length)};
        }
      }
      if (gtk) {
        crypto::Key g;
        g.cipher = gtk->key.size() == 32 ? crypto::Cipher::Tkip : crypto::Cipher::Ccmp;
        g.material = gtk->key;
        g.index = gtk->index;
        found.push_back({aa, spa, false, g});
      }
    }
    keys_.insert(keys_.end(), found.begin(), found.end());
    return found;
  }

 private:
  const char* ssid_;
  const char* passphrase_;
  sim::crypto::Cipher cipher_;
  sim::Bytes pmk_;
  int msg2_seen_ = 0, msg2_verified_ = 0;
  bool pmk_matches_ = true;
  std::map<std::pair<sim::MacAddr, sim::MacAddr>, sim::Bytes> msg1_;
  std::map<std::pair<sim::MacAddr, sim::MacAddr>, sim::Bytes> ptks_;
  std::vector<HandshakeKey> keys_;
};

}  // namespace worldtest
