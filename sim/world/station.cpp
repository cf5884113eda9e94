/*
 * Simulates a Wi-Fi client: it scans, authenticates, associates, runs the WPA handshake through a
 * Supplicant and then exchanges data frames. Connect starts a chain in which each received answer
 * moves state_ on and sends the next request, from SendAuth through OnAuth and SendAssoc to
 * OnAssocResp. A single timer serves scan dwell, response timeouts and the handshake limit, so it
 * must be disarmed before it is reused. Incoming frames enter at Receive, which sorts them by
 * type; SyncKeys copies finished keys from the supplicant into the ones that TxKey and OnDataFrame
 * use.
 */
#include "world/station.h"

#include <algorithm>

namespace sim {

using namespace wifi;

// The receive callback captures `this`, so the object must stay at its address while the radio can
// deliver frames.
Station::Station(Medium& medium, StationConfig config)
    : medium_(medium), machine_(medium.machine()), config_(std::move(config)) {
  radio_ = medium_.Attach(config_.name, config_.addr);
  radio_->OnReceive([this](const Bytes& f, const RxInfo& i) { Receive(f, i); });
  data_params_.rate = config_.data_rate;
  data_params_.power_dbm = config_.tx_power_dbm;
}

// A pending timer holds `this` and would otherwise fire on a destroyed station.
Station::~Station() { Disarm(); }

// The 5 GHz band has no DSSS or CCK rates, so a configured rate that is not OFDM is replaced by 12
// there. It depends on the current channel and is therefore asked anew for each frame.
int Station::MgmtRate() const {
  return Is5GHzChannel(radio_->channel()) && !IsOfdmRate(config_.mgmt_rate) ? 12 : config_.mgmt_rate;
}

// Replaces the pending timer, if there is one, with a response timeout.
void Station::Arm(std::function<void()> on_timeout) {
  Disarm();
  timer_ = machine_.After(config_.response_timeout, "sta.timeout", [this, on_timeout] {
    // Cleared before the handler runs, because the handler often sends again and arms a new timer.
    // Clearing it afterwards would mark that new timer as not armed, and Disarm would then fail to
    // cancel it.
    timer_armed_ = false;
    on_timeout();
  });
  timer_armed_ = true;
}

void Station::Disarm() {
  if (timer_armed_) machine_.Cancel(timer_);
  timer_armed_ = false;
}

// Ends an attempt: no retry fires later, and the pairwise and group keys are forgotten. bss_
// stays, so a later Connect can still name this access point when reassociating.
void Station::Fail(std::string why) {
  Disarm();
  state_ = State::Failed;
  failure_ = std::move(why);
  ptk_ = {};
  group_keys_.clear();
}

void Station::SendRaw(Bytes frame, const TxParams& params) {
  SetSeq(frame, seq_++);
  radio_->Transmit(std::move(frame), params);
}

void Station::SendMgmt(std::uint8_t subtype, Bytes body, bool protect) {
  // Probe requests go to everyone; other management frames go to the chosen access point, so bss_
  // must be set before they are sent.
  const MacAddr da = subtype == kProbeReq ? MacAddr::Broadcast() : bss_.bssid;
  Bytes f = MgmtHeader(subtype, da, config_.addr, subtype == kProbeReq ? MacAddr::Broadcast() : bss_.bssid);
  if (power_save_) f[1] |= kPwrMgt;
  f.insert(f.end(), body.begin(), body.end());
  if (protect) {
    // This path numbers the frame itself before encrypting and transmits directly; going through
    // SendRaw would use up a second sequence number.
    SetSeq(f, seq_++);
    if (crypto::Key* k = TxKey()) f = crypto::Encrypt(*k, f);
    TxParams p;
    p.rate = MgmtRate();
    p.power_dbm = config_.tx_power_dbm;
    radio_->Transmit(std::move(f), p);
    return;
  }
  TxParams p;
  p.rate = MgmtRate();
  p.power_dbm = config_.tx_power_dbm;
  SendRaw(std::move(f), p);
}

// --- scanning ---

void Station::Scan(std::vector<int> channels, std::string ssid, plat::VTime dwell) {
  // A timer left from a connection attempt would otherwise fire in the middle of the scan.
  Disarm();
  results_.clear();
  scan_channels_ = std::move(channels);
  scan_index_ = 0;
  scan_ssid_ = std::move(ssid);
  dwell_ = dwell;
  state_ = State::Scanning;
  ScanStep();
}

// Handles one channel per call and is called again by its own timer after the dwell time. Running
// past the last channel ends the scan, so an empty list returns to Idle at once. It sets the timer
// directly because Arm would use the response timeout, and it relies on no timer being armed on
// entry.
void Station::ScanStep() {
  if (scan_index_ >= scan_channels_.size()) {
    state_ = State::Idle;
    return;
  }
  int ch = scan_channels_[scan_index_++];
  radio_->Flush();
  radio_->Tune(ch);
  Writer w;
  w.Elem(kEidSsid, scan_ssid_);
  Bytes rates;
  for (int r : config_.rates) rates.push_back(static_cast<std::uint8_t>(r));
  // The rates element holds at most eight entries and the rest go into the extended one: twelve
  // rates are split into 8 and 4.
  w.Elem(kEidRates, std::span(rates).first(std::min<std::size_t>(8, rates.size())));
  if (rates.size() > 8) w.Elem(kEidExtRates, std::span(rates).subspan(8));
  Bytes f = MgmtHeader(kProbeReq, MacAddr::Broadcast(), config_.addr, MacAddr::Broadcast());
  Bytes body = w.Take();
  f.insert(f.end(), body.begin(), body.end());
  TxParams p;
  p.rate = MgmtRate();
  p.power_dbm = config_.tx_power_dbm;
  SendRaw(std::move(f), p);
  timer_ = machine_.After(dwell_, "sta.scan", [this] {
    timer_armed_ = false;
    ScanStep();
  });
  timer_armed_ = true;
}

// Serves three purposes: counting beacons of the joined network, polling for buffered frames in
// power save, and collecting scan results. The 12 bytes required are the fixed part: timestamp 8,
// interval 2, capability 2.
void Station::OnBeaconOrProbe(const FrameView& v, const RxInfo& info) {
  if (v.body.size() < 12) return;
  bool is_beacon = v.subtype == kBeacon;
  if (is_beacon && state_ != State::Scanning && v.a3 == bss_.bssid) {
    counters_.beacons++;
    counters_.last_beacon = machine_.Now();
  }
  BssInfo b;
  b.bssid = v.a3;
  b.channel = info.channel;
  b.signal_dbm = info.signal_dbm;
  b.tsf = Le64(v.body.data());
  b.beacon_interval = Le16(&v.body[8]);
  b.capability = Le16(&v.body[10]);
  b.from_probe_response = !is_beacon;
  auto el = ParseElements(v.body.subspan(12));
  // A frame whose elements do not parse is still listed, with its fixed fields and this mark.
  b.malformed = !el;
  if (el) {
    if (const Element* s = FindElement(*el, kEidSsid)) b.ssid.assign(s->data.begin(), s->data.end());
    // A name of zero bytes hides it as an empty one does.
    if (std::all_of(b.ssid.begin(), b.ssid.end(), [](char ch) { return ch == 0; })) b.ssid.clear();
    // The channel the sender names replaces the one the radio was on. The two are compared further
    // down to drop frames that leaked in from a neighbouring channel.
    if (const Element* d = FindElement(*el, kEidDs); d && d->data.size() == 1) b.channel = d->data[0];
    // Puts the id and length bytes back in front, since Connect hands the supplicant the complete
    // element.
    auto whole = [](const Element& e) {
      Bytes out{e.id, static_cast<std::uint8_t>(e.data.size())};
      out.insert(out.end(), e.data.begin(), e.data.end());
      return out;
    };
    if (const Element* r = FindElement(*el, kEidRsn)) b.rsn_ie = whole(*r);
    if (const Element* w = FindVendor(*el, 0x0050f2, 1)) b.wpa_ie = whole(*w);
    // Power save: our bit in the TIM asks for a PS-Poll.
    if (is_beacon && power_save_ && state_ == State::Connected && v.a3 == bss_.bssid) {
      if (const Element* t = FindElement(*el, kEidTim); t && t->data.size() >= 4) {
        // The bitmap is sent in part, starting at the octet given by the upper seven bits of
        // data[2]. For aid 35 the octet is 4 and the bit 3; with data[2] = 0x04 the offset is 4,
        // so data[3] is tested against 0x08. The bitmap is size - 3 bytes long, and the check for
        // at least 4 above keeps that from wrapping.
        std::size_t offset = (t->data[2] & 0xfe);
        std::size_t octet = aid_ / 8;
        if (octet >= offset && octet - offset < t->data.size() - 3 &&
            (t->data[3 + octet - offset] & (1 << (aid_ % 8)))) {
          Writer w;
          // The association id travels with its two top bits set, so 5 is sent as 0xc005. A
          // PS-Poll has no sequence field, which is why it does not go through SendRaw.
          w.U8(static_cast<std::uint8_t>((kPsPoll << 4) | (kTypeCtl << 2))).U8(kPwrMgt).U16(static_cast<std::uint16_t>(aid_ | 0xc000));
          w.Addr(bss_.bssid).Addr(config_.addr);
          TxParams p;
          p.rate = MgmtRate();
          counters_.ps_polls++;
          radio_->Transmit(w.Take(), p);
        }
      }
    }
  }
  if (state_ != State::Scanning) return;
  if (b.channel != info.channel) return;  // heard on a neighbouring channel's description
  for (auto& r : results_)
    if (r.bssid == b.bssid) {
      // A newer report replaces the older one, except that a nameless beacon does not erase a name
      // already learned, for instance from the probe response of a hidden network.
      if (!b.ssid.empty() || r.ssid.empty()) r = b;
      return;
    }
  results_.push_back(b);
}

// --- joining ---

void Station::Connect(const BssInfo& bss, const Credentials& creds, bool reassociate) {
  // Resets what belonged to the previous connection before starting the new one, so leftover keys,
  // status codes or duplicate records cannot affect it.
  Disarm();
  // This and the next line read the old bss_ and must stay ahead of its replacement. Without an
  // earlier network there is nothing to reassociate from, so a plain association is made.
  reassociate_ = reassociate && !bss_.bssid.IsZero();
  current_ap_ = bss_.bssid;
  bss_ = bss;
  creds_ = creds;
  ptk_ = {};
  group_keys_.clear();
  failure_.clear();
  last_status_ = last_reason_ = 0;
  aid_ = 0;
  power_save_ = false;
  rx_seq_seen_ = false;
  for (int i = 0; i < 4; ++i) {
    wep_[i] = {};
    const Bytes& k = creds.wep_keys[i];
    // Keys of another length leave the slot reset, so TxKey and OnDataFrame treat it as having no
    // key. Starting counters differ by slot: 0x100 for index 0, 0x400 for index 3.
    if (k.size() == 5 || k.size() == 13) {
      wep_[i].cipher = k.size() == 5 ? crypto::Cipher::Wep40 : crypto::Cipher::Wep104;
      wep_[i].material = k;
      wep_[i].index = i;
      wep_[i].tx_seq = 0x100u * static_cast<unsigned>(i + 1);
    }
  }
  supplicant_.reset();
  if (Rsnish()) {
    SupplicantConfig sc;
    sc.ssid = bss.ssid;
    sc.passphrase = creds.passphrase;
    sc.own = config_.addr;
    sc.authenticator = bss.bssid;
    sc.proto = creds.security == Security::Wpa ? wpa::Proto::Wpa : wpa::Proto::Rsn;
    sc.pairwise = creds.pairwise;
    sc.group = creds.group;
    sc.ap_ie = creds.security == Security::Wpa ? bss.wpa_ie : bss.rsn_ie;
    supplicant_ = std::make_unique<Supplicant>(sc);
  }
  radio_->Flush();
  radio_->Tune(bss.channel);
  state_ = State::Authenticating;
  tries_ = 0;
  // Algorithm 1 is shared key, 0 is open system; both begin with sequence 1.
  SendAuth(creds.shared_key ? 1 : 0, 1);
}

// Sends one authentication step and repeats it on timeout. Sequence 3, the answer to a shared-key
// challenge, goes out encrypted. With retries at 3, an unanswered frame is sent four times in all
// and the fourth timeout fails the attempt.
void Station::SendAuth(std::uint16_t alg, std::uint16_t seq, std::span<const std::uint8_t> challenge) {
  Writer w;
  w.U16(alg).U16(seq).U16(0);
  if (!challenge.empty()) w.Elem(kEidChallenge, challenge);
  SendMgmt(kAuth, w.Take(), seq == 3);
  // The challenge is copied because the span points into a received frame that may be gone when
  // the timer fires.
  Arm([this, alg, seq, c = Bytes(challenge.begin(), challenge.end())] {
    if (++tries_ > config_.retries) {
      Fail("no authentication response");
      return;
    }
    if (seq == 3)
      SendAuth(alg, 1);  // start over
    else
      SendAuth(alg, seq, c);
  });
}

void Station::SendAssoc() {
  Writer w;
  w.U16(static_cast<std::uint16_t>(kCapEss | kCapShortPreamble | kCapShortSlot |
                                   (creds_.security != Security::Open ? kCapPrivacy : 0)));
  w.U16(10);
  // The standard places this address between the listen interval and the first element, and only
  // in a reassociation request.
  if (reassociate_) w.Addr(current_ap_);
  w.Elem(kEidSsid, bss_.ssid);
  Bytes rates;
  for (int r : config_.rates) rates.push_back(static_cast<std::uint8_t>(r));
  w.Elem(kEidRates, std::span(rates).first(std::min<std::size_t>(8, rates.size())));
  if (rates.size() > 8) w.Elem(kEidExtRates, std::span(rates).subspan(8));
  if (supplicant_) w.Raw(supplicant_->own_ie());
  if (config_.wme) {
    const std::uint8_t wme[] = {0x00, 0x50, 0xf2, 0x02, 0x00, 0x01, 0x00};
    w.Elem(kEidVendor, wme);
  }
  SendMgmt(reassociate_ ? kReassocReq : kAssocReq, w.Take());
  // tries_ was zeroed on entering the Associating state, so association has its own retry
  // allowance.
  Arm([this] {
    if (++tries_ > config_.retries) {
      Fail("no association response");
      return;
    }
    SendAssoc();
  });
}

// Open system ends with sequence 2. Shared key runs 1, 2 with the challenge, 3 encrypted, and 4.
// Other combinations are ignored and leave the timer running, so the pending step is repeated.
void Station::OnAuth(const FrameView& v) {
  if (state_ != State::Authenticating || v.a2 != bss_.bssid || v.body.size() < 6) return;
  std::uint16_t alg = Le16(&v.body[0]), seq = Le16(&v.body[2]), status = Le16(&v.body[4]);
  last_status_ = status;
  if (status != kStatusSuccess) {
    Fail("authentication refused, status " + std::to_string(status));
    return;
  }
  if (alg == 1 && seq == 2) {
    auto el = ParseElements(v.body.subspan(6));
    const Element* ch = el ? FindElement(*el, kEidChallenge) : nullptr;
    if (!ch) {
      Fail("shared-key challenge missing");
      return;
    }
    tries_ = 0;
    SendAuth(1, 3, ch->data);
    return;
  }
  if ((alg == 0 && seq == 2) || (alg == 1 && seq == 4)) {
    state_ = State::Associating;
    tries_ = 0;
    SendAssoc();
  }
}

void Station::OnAssocResp(const FrameView& v) {
  if (state_ != State::Associating || v.a2 != bss_.bssid || v.body.size() < 6) return;
  std::uint16_t status = Le16(&v.body[2]);
  last_status_ = status;
  if (status != kStatusSuccess) {
    Fail("association refused, status " + std::to_string(status));
    return;
  }
  Disarm();
  // The two top bits are set on the wire and not part of the number: 0xc001 is association id 1.
  aid_ = Le16(&v.body[4]) & 0x3fff;
  // With WPA or WPA2, association alone is not enough: state_ becomes Connected in SyncKeys once
  // the keys exist.
  if (Rsnish()) {
    state_ = State::Handshake;
    // The authenticator has a whole handshake to run; allow it its retries.
    timer_ = machine_.After(10 * plat::kSec, "sta.handshake", [this] {
      timer_armed_ = false;
      if (state_ == State::Handshake) Fail("four-way handshake did not complete");
    });
    timer_armed_ = true;
  } else {
    state_ = State::Connected;
  }
}

void Station::Disconnect() {
  // Says goodbye only once authentication has succeeded, and before state and keys are dropped.
  if (state_ == State::Connected || state_ == State::Handshake || state_ == State::Associating) {
    Writer w;
    w.U16(kReasonLeaving);
    SendMgmt(kDeauth, w.Take());
  }
  Disarm();
  state_ = State::Idle;
  ptk_ = {};
  group_keys_.clear();
}

// --- data ---

crypto::Key* Station::TxKey() {
  // Returns a pointer to the stored key so that Encrypt works on it and not on a copy. Null means
  // there is no usable key; the mask keeps the WEP index within the four slots.
  if (creds_.security == Security::Wep) {
    crypto::Key& k = wep_[creds_.wep_tx_index & 3];
    return k.valid() ? &k : nullptr;
  }
  return ptk_.valid() ? &ptk_ : nullptr;
}

// Frames are dropped silently outside the Connected state, except EAPOL during the handshake,
// which is needed to reach it.
void Station::SendData(const MacAddr& da, std::uint16_t ethertype, std::span<const std::uint8_t> payload) {
  if (state_ != State::Connected && !(state_ == State::Handshake && ethertype == kEtherEapol)) return;
  Bytes f = DataHeader(kData, static_cast<std::uint8_t>(kToDs | (power_save_ ? kPwrMgt : 0)), bss_.bssid, config_.addr, da,
                       8 + payload.size());
  AppendSnap(f, ethertype);
  f.insert(f.end(), payload.begin(), payload.end());
  SetSeq(f, seq_++);
  // Without a key, a frame leaves in the clear only on an open network or when it is EAPOL. The
  // first handshake messages depend on this, as no pairwise key exists yet.
  if (crypto::Key* k = TxKey()) f = crypto::Encrypt(*k, f);
  else if (creds_.security != Security::Open && ethertype != kEtherEapol) return;
  counters_.tx_data++;
  radio_->Transmit(std::move(f), data_params_);
}

void Station::SendUdp(net::Ipv4 dst, std::uint16_t sport, std::uint16_t dport, std::span<const std::uint8_t> data,
                      const MacAddr& da) {
  Bytes p = net::UdpPacket(config_.ip, dst, sport, dport, data);
  SendData(da, kEtherIpv4, p);
}

// When connected, a null data frame carries the new power-management bit to the access point at
// once. Otherwise the flag is just stored, and Connect clears it again.
void Station::SetPowerSave(bool on) {
  power_save_ = on;
  if (state_ != State::Connected) return;
  Bytes f = DataHeader(kNull, static_cast<std::uint8_t>(kToDs | (on ? kPwrMgt : 0)), bss_.bssid, config_.addr, bss_.bssid);
  TxParams p = data_params_;
  SendRaw(std::move(f), p);
}

// Takes over keys from the supplicant when they are ready. The pairwise key is copied only while
// ptk_ is invalid, and a group key only when its material is new: copying the same key again would
// also overwrite its counters, such as tx_seq.
void Station::SyncKeys() {
  if (!supplicant_) return;
  if (supplicant_->pairwise_ready() && !ptk_.valid()) ptk_ = supplicant_->pairwise_key();
  if (supplicant_->group_ready()) {
    crypto::Key g = supplicant_->group_key();
    auto it = group_keys_.find(g.index);
    if (it == group_keys_.end() || it->second.material != g.material) group_keys_[g.index] = g;
  }
  // One pairwise and at least one group key are needed, as group frames could not be decrypted
  // otherwise.
  bool ready = ptk_.valid() && !group_keys_.empty();
  if (state_ == State::Handshake && ready) {
    Disarm();
    state_ = State::Connected;
  }
}

// Filters, deduplicates, decrypts and then delivers a frame sent by the access point. Each check
// drops the frame by returning, and the counters record decryption failures and replays.
void Station::OnDataFrame(const FrameView& v, const Bytes& frame) {
  if (!v.FromDs() || v.ToDs() || v.a2 != bss_.bssid) return;
  if (v.a1 != config_.addr && !v.a1.IsGroup()) return;
  if (v.a1.IsGroup() && v.Sa() == config_.addr) return;  // our own broadcast, relayed by the AP
  if (state_ != State::Connected && state_ != State::Handshake) return;
  if (!v.a1.IsGroup()) {
    // A retry with the sequence control of the previous unicast frame means our acknowledgement
    // was lost, so it is a duplicate. Group frames are not acknowledged or retried and are left
    // out, so they do not disturb the record.
    if ((v.flags & kRetry) && rx_seq_seen_ && last_rx_seq_ == v.seq_ctl) return;
    last_rx_seq_ = v.seq_ctl;
    rx_seq_seen_ = true;
  }
  if (v.subtype == kNull || v.subtype == kQosNull) return;
  // Declared out here because `body` points into it after decryption and is used until the end of
  // the method.
  Bytes plain;
  std::span<const std::uint8_t> body = v.body;
  std::optional<FrameView> pv;
  if (v.Protected()) {
    int idx = crypto::FrameKeyIndex(frame);
    crypto::Key* key = nullptr;
    if (creds_.security == Security::Wep) {
      if (idx >= 0 && wep_[idx].valid()) key = &wep_[idx];
    } else if (!v.a1.IsGroup()) {
      key = ptk_.valid() ? &ptk_ : nullptr;
    } else {
      auto it = group_keys_.find(idx);
      if (it != group_keys_.end()) key = &it->second;
    }
    if (!key) {
      counters_.decrypt_errors++;
      return;
    }
    auto r = crypto::Decrypt(*key, frame, &plain);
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
  } else if (creds_.security != Security::Open) {
    // On a protected network only EAPOL may arrive unencrypted, since the handshake starts before
    // there are keys. Other clear frames count as decryption errors.
    auto snap = ParseSnap(body);
    if (!snap || snap->first != kEtherEapol) {
      counters_.decrypt_errors++;
      return;
    }
  }
  auto snap = ParseSnap(body);
  if (!snap) return;
  // The access point is holding more frames for us; each poll fetches one, so every such frame
  // asks for the next.
  if (v.flags & kMoreData && power_save_ && !v.a1.IsGroup()) {
    Writer w;
    w.U8(static_cast<std::uint8_t>((kPsPoll << 4) | (kTypeCtl << 2))).U8(kPwrMgt).U16(static_cast<std::uint16_t>(aid_ | 0xc000));
    w.Addr(bss_.bssid).Addr(config_.addr);
    TxParams p;
    p.rate = MgmtRate();
    counters_.ps_polls++;
    radio_->Transmit(w.Take(), p);
  }
  if (snap->first == kEtherEapol) {
    if (!supplicant_) return;
    auto reply = supplicant_->Receive(snap->second);
    // The reply goes out before SyncKeys installs the new key. In the other order SendData would
    // encrypt the last handshake message with a key the access point may not be using yet.
    if (reply) SendData(bss_.bssid, kEtherEapol, *reply);
    SyncKeys();
    return;
  }
  // During the handshake, data other than EAPOL ends here.
  if (state_ != State::Connected) return;
  counters_.rx_data++;
  Received r;
  r.sa = v.Sa();
  r.ethertype = snap->first;
  r.payload.assign(snap->second.begin(), snap->second.end());
  r.group = v.a1.IsGroup();
  r.at = machine_.Now();
  // Answer ARP and ping for our own address.
  if (auto ans = net::Answer(r.ethertype, r.payload, config_.addr, config_.ip, false))
    SendData(r.sa, ans->ethertype, ans->payload);
  received_.push_back(r);
  if (on_data_) on_data_(received_.back());
}

// Beacons are taken whatever their destination, while probe responses and other management frames
// must be addressed to this station.
void Station::Receive(const Bytes& frame, const RxInfo& info) {
  auto v = FrameView::Parse(frame);
  if (!v) return;
  if (v->type == kTypeMgmt) {
    if (v->subtype == kBeacon || (v->subtype == kProbeResp && v->a1 == config_.addr)) {
      OnBeaconOrProbe(*v, info);
      return;
    }
    if (v->a1 != config_.addr) return;
    switch (v->subtype) {
      case kAuth: OnAuth(*v); break;
      case kAssocResp:
      case kReassocResp: OnAssocResp(*v); break;
      case kDeauth:
      case kDisassoc:
        // Counts only from our own access point, and not while idle or scanning, when Fail would
        // wrongly end a scan. A body too short for a reason code is reported as reason 0.
        if (v->a2 == bss_.bssid && state_ != State::Idle && state_ != State::Scanning) {
          last_reason_ = v->body.size() >= 2 ? Le16(v->body.data()) : 0;
          Fail((v->subtype == kDeauth ? "deauthenticated, reason " : "disassociated, reason ") +
               std::to_string(last_reason_));
        }
        break;
      default: break;
    }
    return;
  }
  if (v->IsData()) OnDataFrame(*v, frame);
}

}  // namespace sim
