/*
 * Simulates one station of an ad hoc (IBSS) network on the simulated medium. A timer aligned to
 * the radio's TSF queues a beacon each interval. Received frames either adjust the shared clock
 * and BSSID, draw a probe response, or are decrypted and unpacked into MSDUs that may be answered
 * through the sending path. Clock, timer and BSSID belong together: code that changes the TSF must
 * also cancel and reschedule the beacon event. Once the peer has left, received frames are ignored
 * and beacons stop.
 */
#include "world/adhoc_peer.h"

#include <algorithm>

#include "world/wpa.h"

namespace sim {

using namespace wifi;

AdhocPeer::AdhocPeer(Medium& medium, AdhocConfig config)
    : medium_(medium), machine_(medium.machine()), config_(std::move(config)) {
  bssid_ = config_.bssid;
  privacy_ = config_.security != Security::Open;
  if (bssid_.IsZero()) {
    bssid_ = config_.addr;
    // Clears the group bit and sets the locally administered bit; flipping the top bit of the last
    // byte then keeps the BSSID distinct from the station address. For example, 00:11:22:33:44:55
    // gives 02:11:22:33:44:d5.
    bssid_.b[0] = static_cast<std::uint8_t>((bssid_.b[0] & 0xfe) | 0x02);
    bssid_.b[5] ^= 0x80;
  }
  for (int i = 0; i < 4; ++i) {
    const Bytes& k = config_.wep_keys[i];
    // Keys of other lengths are skipped, leaving that slot at its default.
    if (k.size() == 5 || k.size() == 13) {
      wep_[i].cipher = k.size() == 5 ? crypto::Cipher::Wep40 : crypto::Cipher::Wep104;
      wep_[i].material = k;
      wep_[i].index = i;
    }
  }
  radio_ = medium_.Attach("ibss:" + config_.addr.ToString(), config_.addr);
  radio_->Tune(config_.channel);
  radio_->OnReceive([this](const Bytes& f, const RxInfo& i) { Receive(f, i); });
  // Must come after the radio is attached, because the wait is computed from its TSF.
  ScheduleTbtt();
}

// The pending event captures this, so it must not outlive the object.
AdhocPeer::~AdhocPeer() { machine_.Cancel(tbtt_event_); }

namespace {
// Matches the first frame-control byte, with the subtype in the high nibble and type and version
// zero. Queued probe responses and data therefore survive CancelIf.
bool IsBeacon(const Bytes& f) { return f.size() >= 24 && f[0] == (wifi::kBeacon << 4); }
}  // namespace

void AdhocPeer::SetPeerKey(const MacAddr& peer, crypto::Key key) { peer_keys_[peer] = std::move(key); }

void AdhocPeer::Leave() {
  left_ = true;
  machine_.Cancel(tbtt_event_);
  radio_->SetEnabled(false);
}

void AdhocPeer::NotePeer(const MacAddr& a) {
  if (std::find(peers_.begin(), peers_.end(), a) == peers_.end()) peers_.push_back(a);
}

void AdhocPeer::ScheduleTbtt() {
  std::uint64_t period = std::uint64_t{config_.beacon_interval_tu} * 1024;
  std::uint64_t tsf = radio_->Tsf();
  // The wait runs from 1 to a full period, so a call exactly on a boundary does not fire again at
  // once. With 100 TU the period is 102400 us; at TSF 250000 the remainder is 45200 and the wait
  // 57200. The interval must not be zero, as it is the divisor.
  std::uint64_t wait = period - tsf % period;
  tbtt_event_ = machine_.After(static_cast<plat::VTime>(wait) * plat::kUs, "ibss.tbtt", [this] { Tbtt(); });
}

void AdhocPeer::Tbtt() {
  ScheduleTbtt();
  if (left_) return;
  radio_->CancelIf(IsBeacon);  // one still waiting from the last interval
  Bytes f = MgmtHeader(kBeacon, MacAddr::Broadcast(), config_.addr, bssid_);
  Bytes body = BeaconBody();
  f.insert(f.end(), body.begin(), body.end());
  // Counted when queued; Receive takes it back if another station's beacon arrives before it goes
  // out.
  counters_.beacons_sent++;
  Send(std::move(f), config_.mgmt_rate, true);
}

Bytes AdhocPeer::BeaconBody() {
  Writer w;
  // The timestamp is a zero placeholder; callers pass stamp as true to Send so that the radio
  // fills it in.
  w.U64(0).U16(config_.beacon_interval_tu);
  std::uint16_t cap = kCapIbss;
  if (privacy_) cap |= kCapPrivacy;
  w.U16(cap);
  w.Elem(kEidSsid, config_.ssid);
  Bytes rates;
  // Rates 2 and 4 carry the basic-rate bit, so 2 is written as 0x82. The first eight go in this
  // element and the rest in the extended one.
  for (int r : config_.rates) rates.push_back(static_cast<std::uint8_t>(r | ((r == 2 || r == 4) ? 0x80 : 0)));
  w.Elem(kEidRates, std::span(rates).first(std::min<std::size_t>(8, rates.size())));
  std::uint8_t ds = static_cast<std::uint8_t>(config_.channel);
  w.Elem(kEidDs, std::span(&ds, 1));
  std::uint8_t ibss[2] = {static_cast<std::uint8_t>(config_.atim_window), static_cast<std::uint8_t>(config_.atim_window >> 8)};
  w.Elem(kEidIbss, ibss);
  if (rsn_) w.Raw(wpa::BuildIe(wpa::SecurityIe{}));
  if (rates.size() > 8) w.Elem(kEidExtRates, std::span(rates).subspan(8));
  if (config_.fast_frames) {
    const std::uint8_t vc[] = {0x00, 0x03, 0x7f, 0x01, 0x01, 0x00, kVcapFastFrames, 0x00, 0x00};
    w.Elem(kEidVendor, vc);
  }
  return w.Take();
}

void AdhocPeer::Send(Bytes frame, int rate, bool stamp) {
  if (left_) return;
  SetSeq(frame, seq_++);
  TxParams p;
  p.rate = rate;
  p.power_dbm = config_.tx_power_dbm;
  p.stamp_tsf = stamp;
  radio_->Transmit(std::move(frame), p);
}

// A peer's own key wins over the WEP slots. On receive its index must also match: with a peer key
// at index 0, a frame marked index 2 falls through to WEP slot 2. Sending ignores the index
// argument for both kinds, and group addresses use only WEP slots.
crypto::Key* AdhocPeer::KeyFor(const MacAddr& peer, int index, bool tx) {
  if (!peer.IsGroup()) {
    auto it = peer_keys_.find(peer);
    if (it != peer_keys_.end() && it->second.valid() && (tx || it->second.index == index)) return &it->second;
  }
  int i = tx ? config_.wep_tx_index : index;
  if (i < 0 || i > 3 || !wep_[i].valid()) return nullptr;
  return &wep_[i];
}

void AdhocPeer::SendData(const MacAddr& da, std::uint16_t ethertype, std::span<const std::uint8_t> payload) {
  Bytes f = DataHeader(kData, 0, da, config_.addr, bssid_);
  AppendSnap(f, ethertype);
  f.insert(f.end(), payload.begin(), payload.end());
  // The number goes in before encryption, and the frame bypasses Send, which would overwrite it
  // with a second number.
  SetSeq(f, seq_++);
  if (config_.security != Security::Open || peer_keys_.count(da)) {
    crypto::Key* k = KeyFor(da, 0, true);
    // Without a usable key the data is dropped rather than sent in the clear.
    if (!k) return;
    f = crypto::Encrypt(*k, f);
  }
  TxParams p;
  p.rate = config_.data_rate;
  p.power_dbm = config_.tx_power_dbm;
  radio_->Transmit(std::move(f), p);
}

// A null SSID omits the element, while an empty string sends a zero-length one, which Receive
// treats as matching any network. Rates beyond the eighth are not sent.
void AdhocPeer::SendProbeRequest(std::optional<std::string> ssid, const MacAddr& da, const MacAddr& bssid) {
  Writer w(MgmtHeader(kProbeReq, da, config_.addr, bssid));
  if (ssid) w.Elem(kEidSsid, *ssid);
  Bytes rates;
  for (int r : config_.rates) rates.push_back(static_cast<std::uint8_t>(r));
  w.Elem(kEidRates, std::span(rates).first(std::min<std::size_t>(8, rates.size())));
  Send(w.Take(), config_.mgmt_rate, false);
}

void AdhocPeer::SendOpenAuth(const MacAddr& to) {
  Writer w(MgmtHeader(kAuth, to, config_.addr, bssid_));
  w.U16(0).U16(1).U16(kStatusSuccess);
  Send(w.Take(), config_.mgmt_rate, false);
}

void AdhocPeer::SendDeauth(const MacAddr& to, std::uint16_t reason) {
  Writer w(MgmtHeader(kDeauth, to, config_.addr, bssid_));
  w.U16(reason);
  Send(w.Take(), config_.mgmt_rate, false);
}

void AdhocPeer::AdjustTsf(std::int64_t delta_us) {
  radio_->SetTsf(static_cast<std::uint64_t>(static_cast<std::int64_t>(radio_->Tsf()) + delta_us));
  // The pending event was timed from the old TSF, so it has to be recomputed.
  machine_.Cancel(tbtt_event_);
  ScheduleTbtt();
}

void AdhocPeer::Receive(const Bytes& frame, const RxInfo& info) {
  if (left_) return;
  auto v = FrameView::Parse(frame);
  if (!v) return;
  if (v->type == kTypeMgmt && v->subtype == kBeacon) {
    // The twelve fixed bytes are timestamp (8), interval (2) and capability (2); the IBSS bit must
    // be set.
    if (v->body.size() < 12 || !(Le16(&v->body[10]) & kCapIbss)) return;
    auto el = ParseElements(v->body.subspan(12));
    const Element* s = el ? FindElement(*el, kEidSsid) : nullptr;
    if (!s || std::string_view(reinterpret_cast<const char*>(s->data.data()), s->data.size()) != config_.ssid) return;
    std::uint64_t ts = Le64(v->body.data());
    // The timestamp was taken at the first bit; our TSF then was info.tsf.
    if (ts > info.tsf) {
      if (v->a3 != bssid_) bssid_ = v->a3;  // merge into the older IBSS
      // Adds the difference instead of storing ts, since time has passed since the first bit. With
      // ts 5000, info.tsf 4200 and a current TSF of 4900, the result is 5700. Only a later
      // timestamp is adopted, so beacons never move the clock back.
      radio_->SetTsf(radio_->Tsf() + (ts - info.tsf));
      counters_.tsf_adoptions++;
      machine_.Cancel(tbtt_event_);
      ScheduleTbtt();
    }
    // Tested after a possible merge, so a beacon that has just brought this peer into its network
    // also withdraws the one waiting here.
    if (v->a3 == bssid_) {
      NotePeer(v->a2);
      if (std::size_t n = radio_->CancelIf(IsBeacon)) {
        counters_.beacons_suppressed += n;
        counters_.beacons_sent -= n;
      }
    }
    return;
  }
  if (v->type == kTypeMgmt && v->subtype == kProbeReq) {
    auto el = ParseElements(v->body);
    const Element* s = el ? FindElement(*el, kEidSsid) : nullptr;
    if (!s) return;
    bool match = s->data.empty() ||
                 std::string_view(reinterpret_cast<const char*>(s->data.data()), s->data.size()) == config_.ssid;
    // The request must address either the broadcast BSSID or this network's.
    if (!match || (!v->a3.IsBroadcast() && v->a3 != bssid_)) return;
    Bytes f = MgmtHeader(kProbeResp, v->a2, config_.addr, bssid_);
    Bytes body = BeaconBody();
    f.insert(f.end(), body.begin(), body.end());
    counters_.probe_responses++;
    Send(std::move(f), config_.mgmt_rate, true);
    return;
  }
  // Data within an IBSS has both DS bits clear: address 1 is the destination, 2 the sender and 3
  // the BSSID.
  if (!v->IsData() || v->ToDs() || v->FromDs() || v->a3 != bssid_) return;
  if (v->a1 != config_.addr && !v->a1.IsGroup()) return;
  NotePeer(v->a2);
  if (v->subtype == kNull || v->subtype == kQosNull) return;
  // Declared outside the decryption branch because body refers to the decrypted frame until the
  // end of the function.
  Bytes plain;
  std::span<const std::uint8_t> body = v->body;
  std::optional<FrameView> pv;
  if (v->Protected()) {
    // Group frames are looked up by destination, which leads to the WEP slots; unicast frames by
    // sender.
    crypto::Key* k = KeyFor(v->a1.IsGroup() ? v->a1 : v->a2, crypto::FrameKeyIndex(frame), false);
    if (!k) {
      counters_.decrypt_errors++;
      return;
    }
    auto r = crypto::Decrypt(*k, frame, &plain);
    if (r == crypto::RxResult::Replay) {
      counters_.replays++;
      return;
    }
    if (r != crypto::RxResult::Ok) {
      counters_.decrypt_errors++;
      return;
    }
    pv = FrameView::Parse(plain);
    if (!pv) return;
    body = pv->body;
  } else if (config_.security != Security::Open || peer_keys_.count(v->a2)) {
    counters_.decrypt_errors++;
    return;
  }
  auto snap = ParseSnap(body);
  if (!snap) return;
  if (snap->first != kEtherFastFrame) {
    OnMsdu(v->a2, snap->first, snap->second);
    return;
  }
  auto ff = ParseFastFrame(body);
  if (!ff || !ff->kind_ok()) {
    counters_.fast_refused++;
    return;
  }
  counters_.fast_frames++;
  for (const FastSubframe& sub : ff->subframes) {
    auto inner = ParseSnap(sub.msdu);
    // Each subframe has its own addresses, so those for other stations are skipped individually.
    // Nested fast frames are skipped too, which keeps unpacking to one level.
    if (!inner || inner->first == kEtherFastFrame || (sub.da != config_.addr && !sub.da.IsGroup())) continue;
    counters_.fast_subframes++;
    OnMsdu(sub.sa, inner->first, inner->second);
  }
}

void AdhocPeer::OnMsdu(const MacAddr& from, std::uint16_t ethertype, std::span<const std::uint8_t> payload) {
  // Counts MSDUs, not frames: a fast frame with two accepted subframes adds two.
  counters_.rx_data++;
  if (auto ans = net::Answer(ethertype, payload, config_.addr, config_.ip, config_.echo)) {
    counters_.echoed++;
    SendData(from, ans->ethertype, ans->payload);
  }
}

}  // namespace sim
