/*
 * Simulates a Wi-Fi access point on a shared medium: it beacons, answers probes, authenticates and
 * associates stations, runs the WPA and WPA2 key handshakes and relays data. Received frames pass
 * a duplicate and power-save check, then go to management or data handling; outgoing ones end in
 * Transmit, data frames by way of ProtectAndSend, which picks the key. The record per station in
 * stas_ carries the progress: authenticated, associated and, with WPA, keyed before the port
 * opens. Frames for sleeping stations wait unencrypted until a poll, a wake-up or, for group
 * frames, a DTIM beacon.
 */
#include "world/access_point.h"

#include <algorithm>

namespace sim {

using namespace wifi;
using crypto::Cipher;
using wpa::EapolKey;

const char* SecurityName(Security s) {
  switch (s) {
    case Security::Open: return "open";
    case Security::Wep: return "wep";
    case Security::Wpa: return "wpa";
    case Security::Wpa2: return "wpa2";
  }
  return "?";
}

// State of one station, created by its first authentication frame and erased by DropSta.
// Disassociation keeps the record and its authenticated flag, so the station can associate again
// without a new authentication.
struct AccessPoint::Sta {
  MacAddr addr;
  bool authenticated = false;
  bool associated = false;
  std::uint16_t aid = 0;
  bool power_save = false;
  // Until this is set, OnData lets only EAPOL through. Open and WEP stations get it on
  // association, the others when message 4 of the handshake has been verified.
  bool port_open = false;
  bool wme = false;
  std::deque<Bytes> ps_queue;  // plain frames
  Bytes challenge;
  // Sequence control of the last frame handled, meaningful only once seq_seen is set; without that
  // flag a first frame numbered 0 could pass for a repeat.
  std::uint16_t last_seq = 0;
  bool seq_seen = false;
  std::uint64_t rx_frames = 0, rx_bytes = 0;
  // Kept with its id and length octets, because OnEapol compares it byte for byte with the element
  // in message 2.
  Bytes ie;  // security element of the association request
  // Authenticator state.
  enum class Hs { None, Msg1, Msg3, Done, Group } hs = Hs::None;
  std::array<std::uint8_t, 32> anonce{};
  // The first 16 bytes sign and verify EAPOL-Key messages, the next 16 encrypt their key data;
  // PairwiseKey derives the data key from the whole.
  Bytes ptk;
  // Number of the last EAPOL-Key message sent. It is raised before each send, resends included,
  // and is not reset by a new handshake, so an answer to an earlier message no longer matches.
  std::uint64_t replay = 0;
  // Time-outs of the current handshake step; set back to 0 when the next step begins, so each step
  // has its full number of retries.
  int tries = 0;
  plat::EventId timer = 0;
  // The timer id means something only while this is true; whoever cancels the timer or lets it
  // fire must clear the flag.
  bool timer_armed = false;
  crypto::Key key;
  // Starts as true so that a station which was never sent a group key message does not hold back
  // the switch to a new group key.
  bool group_acked = true;
};

// The order matters: rates are settled before the first beacon can be built, and the radio exists
// before ScheduleBeacon reads its TSF. Rates are in units of 500 kb/s, so the 5 GHz fallbacks 12
// and 108 mean 6 and 54 Mb/s.
AccessPoint::AccessPoint(Medium& medium, ApConfig config)
    : medium_(medium), machine_(medium.machine()), config_(std::move(config)) {
  if (Is5GHzChannel(config_.channel)) {
    // No DSSS/CCK in 5 GHz.
    std::erase_if(config_.rates, [](int r) { return !IsOfdmRate(r); });
    std::erase_if(config_.basic_rates, [](int r) { return !IsOfdmRate(r); });
    if (config_.basic_rates.empty()) config_.basic_rates = {12, 24, 48};
    if (!IsOfdmRate(config_.mgmt_rate)) config_.mgmt_rate = 12;
    if (!IsOfdmRate(config_.data_rate)) config_.data_rate = 108;
  }
  config_.max_stations = std::min<std::size_t>(config_.max_stations, 2007);  // AIDs fit the TIM
  radio_ = medium_.Attach("ap:" + config_.ssid, config_.bssid);
  radio_->Tune(config_.channel);
  radio_->OnReceive([this](const Bytes& f, const RxInfo& i) { Receive(f, i); });
  for (int i = 0; i < 4; ++i) {
    const Bytes& k = config_.wep_keys[i];
    // Only 5-byte (WEP-40) and 13-byte (WEP-104) keys fill a slot. A key of another length leaves
    // the slot as it was, and WepKey then returns null for it unless it is valid.
    if (k.size() == 5 || k.size() == 13) {
      wep_[i].cipher = k.size() == 5 ? Cipher::Wep40 : Cipher::Wep104;
      wep_[i].material = k;
      wep_[i].index = i;
      // The slots start their counters apart: slot 0 at 0x010000, slot 3 at 0x040000.
      wep_[i].tx_seq = 0x010000u * static_cast<unsigned>(i + 1);
    }
  }
  if (Rsnish()) {
    // The PMK depends only on passphrase and SSID, so it is derived once here and shared by the
    // handshakes of all stations.
    pmk_ = wpa::DerivePmk(config_.passphrase, config_.ssid);
    // gtk_ is not yet valid at this point, so the first group key gets index 1 and is put in use
    // at once, without a rekey.
    NewGtk();
    gtk_ = next_gtk_;
  }
  dtim_count_ = 0;
  ScheduleBeacon();
}

// The beacon and EAPOL events hold a pointer to this object, so those still queued must be
// cancelled before it goes.
AccessPoint::~AccessPoint() {
  machine_.Cancel(beacon_event_);
  for (auto& [a, s] : stas_)
    if (s->timer_armed) machine_.Cancel(s->timer);
}

void AccessPoint::Log(std::string text) { log_.push_back(std::move(text)); }

// Prepares the next group key but leaves gtk_, the one in use, alone; the caller decides when to
// switch.
void AccessPoint::NewGtk() {
  next_gtk_ = {};
  next_gtk_.cipher = config_.group;
  next_gtk_.material.resize(wpa::KeyLength(config_.group));
  for (auto& b : next_gtk_.material) b = static_cast<std::uint8_t>(machine_.Random());
  // The index alternates between 1 and 2, so old and new key can be told apart while both are
  // around: with index 1 in use the next is 2, then 1 again. It follows gtk_, so a second call
  // before the switch gives the same index with new material.
  next_gtk_.index = gtk_.valid() ? (gtk_.index == 1 ? 2 : 1) : 1;
  next_gtk_.authenticator = true;
}

// Returns null for an index outside 0 to 3 and for an empty slot, so callers can pass the index
// taken from a received frame directly.
crypto::Key* AccessPoint::WepKey(int index) {
  if (index < 0 || index > 3 || !wep_[index].valid()) return nullptr;
  return &wep_[index];
}

Bytes AccessPoint::SecurityElement() const {
  if (!Rsnish()) return {};
  wpa::SecurityIe ie;
  ie.proto = config_.security == Security::Wpa ? wpa::Proto::Wpa : wpa::Proto::Rsn;
  ie.group = config_.group;
  ie.pairwise = {config_.pairwise};
  return wpa::BuildIe(ie);
}

std::optional<AccessPoint::StationInfo> AccessPoint::Station(const MacAddr& addr) const {
  auto it = stas_.find(addr);
  if (it == stas_.end()) return std::nullopt;
  const Sta& s = *it->second;
  StationInfo i;
  i.addr = s.addr;
  i.authenticated = s.authenticated;
  i.associated = s.associated;
  i.aid = s.aid;
  i.power_save = s.power_save;
  i.port_open = s.port_open;
  i.buffered = s.ps_queue.size();
  i.rx_frames = s.rx_frames;
  i.rx_bytes = s.rx_bytes;
  return i;
}

std::size_t AccessPoint::associated_count() const {
  return static_cast<std::size_t>(std::count_if(stas_.begin(), stas_.end(), [](auto& p) { return p.second->associated; }));
}

// Besides switching the radio off, the flag makes Transmit and Receive drop frames. Beacon events
// keep running, so beacons resume on their old schedule when silence ends; station records stay as
// they are.
void AccessPoint::SetSilent(bool silent) {
  silent_ = silent;
  radio_->SetEnabled(!silent);
  Log(silent ? "silent" : "speaking");
}

void AccessPoint::Transmit(Bytes frame, int rate) {
  if (silent_) return;
  // One counter numbers management and data frames alike. It advances only for frames that really
  // go out, since the silent case has returned before.
  SetSeq(frame, seq_++);
  TxParams p;
  p.rate = rate;
  p.power_dbm = config_.tx_power_dbm;
  auto v = FrameView::Parse(frame);
  // BeaconBody leaves the timestamp at zero; this flag asks the radio to fill it in for the two
  // frame types that carry one.
  p.stamp_tsf = v && (v->IsMgmt(kBeacon) || v->IsMgmt(kProbeResp));
  radio_->Transmit(std::move(frame), p);
}

void AccessPoint::SendMgmt(std::uint8_t subtype, const MacAddr& da, const Bytes& body) {
  Bytes f = MgmtHeader(subtype, da, config_.bssid, config_.bssid);
  f.insert(f.end(), body.begin(), body.end());
  Transmit(std::move(f), config_.mgmt_rate);
}

namespace {

// The length is a single octet, so the body must not exceed 255 bytes.
Bytes El(std::uint8_t id, std::span<const std::uint8_t> body) {
  Bytes e{id, static_cast<std::uint8_t>(body.size())};
  e.insert(e.end(), body.begin(), body.end());
  return e;
}

// The OUI goes out high byte first, followed by the type: 0x00904c with type 0x33 starts 00 90 4c
// 33. These four bytes count towards the element's length, so a 26-byte body gives length 30.
Bytes VendorEl(std::uint32_t oui, std::uint8_t type, std::span<const std::uint8_t> body) {
  Bytes b{static_cast<std::uint8_t>(oui >> 16), static_cast<std::uint8_t>(oui >> 8), static_cast<std::uint8_t>(oui), type};
  b.insert(b.end(), body.begin(), body.end());
  return El(kEidVendor, b);
}

constexpr std::uint8_t kEidHtCap = 45, kEidHtInfo = 61, kEidCsa = 37, kEidQuiet = 40;

// HT capability and HT information elements in the forms asked for.
std::vector<Bytes> HtElements(const ApHt& ht, int channel) {
  Bytes cap(26, 0);
  cap[0] = static_cast<std::uint8_t>(ht.capability);
  cap[1] = static_cast<std::uint8_t>(ht.capability >> 8);
  cap[2] = ht.ampdu_params;
  // One bit per MCS, from octet 3 on: MCS 9 sets bit 1 of cap[4]. The limit of 128 keeps the last
  // index at 18, inside the 26 bytes; the same limit below ends at info[21], the last of 22.
  for (int m = 0; m < std::min(ht.mcs_count, 128); ++m) cap[3 + m / 8] |= static_cast<std::uint8_t>(1 << (m % 8));
  Bytes info(22, 0);
  info[0] = static_cast<std::uint8_t>(channel);
  info[1] = static_cast<std::uint8_t>((ht.secondary_offset & 3) | (ht.width40 ? 0x04 : 0));
  for (int m = 0; m < std::min(ht.basic_mcs_count, 128); ++m) info[6 + m / 8] |= static_cast<std::uint8_t>(1 << (m % 8));
  std::vector<Bytes> out;
  if (ht.vendor) {
    out.push_back(VendorEl(0x00904c, 0x33, cap));
    out.push_back(VendorEl(0x00904c, 0x34, info));
  }
  if (ht.standard) {
    out.push_back(El(kEidHtCap, cap));
    out.push_back(El(kEidHtInfo, info));
  }
  return out;
}

// WME parameter element body: QoS info with the parameter-set count, four AC records.
Bytes WmeParamBody(const ApContent& c) {
  Bytes b{0x00, 0x50, 0xf2, 0x02, 0x01, 0x01, static_cast<std::uint8_t>((c.wme_count & 0x0f) | c.wme_qosinfo), 0x00,
          0x03, 0xa4, 0x00, 0x00, 0x27, 0xa4, 0x00, 0x00, 0x42, 0x43, 0x5e, 0x00, 0x62, 0x32, 0x2f, 0x00};
  // Each AC record is four bytes long and starts at offset 8; bit 4 of its first byte is the
  // admission control flag. Bit 2 of wme_acm thus turns b[16] from 0x42 into 0x52.
  for (int ac = 0; ac < 4; ++ac)
    if (c.wme_acm & (1 << ac)) b[8 + 4 * ac] |= 0x10;
  return b;
}

Bytes Join(const std::vector<Bytes>& elements) {
  Bytes out;
  for (const Bytes& e : elements) out.insert(out.end(), e.begin(), e.end());
  return out;
}

// Takes in as much as it can: the raw body is kept even when it is shorter than its fixed fields
// or its elements don't parse, and then only the element-derived fields stay empty.
ParsedRequest Parse(std::uint8_t subtype, bool is_protected, std::span<const std::uint8_t> body, std::size_t fixed) {
  ParsedRequest r;
  r.subtype = subtype;
  r.is_protected = is_protected;
  r.body.assign(body.begin(), body.end());
  if (body.size() < fixed) return r;
  auto el = ParseElements(body.subspan(fixed));
  if (!el) return r;
  for (const auto& e : *el) {
    r.element_ids.push_back(e.id);
    // With several SSID elements the first one counts, while the rates of both rate elements are
    // appended in frame order, basic-rate bit included.
    if (e.id == kEidSsid && !r.ssid) r.ssid = std::string(e.data.begin(), e.data.end());
    if (e.id == kEidRates || e.id == kEidExtRates) r.rates.insert(r.rates.end(), e.data.begin(), e.data.end());
  }
  return r;
}

}  // namespace

std::optional<Bytes> ParsedRequest::Element(std::uint8_t id) const {
  // Elements start after the fixed fields, whose size depends on the subtype: 4 bytes for an
  // association request, 10 for a reassociation request (it adds the current AP's address), 6 for
  // authentication, none for a probe request.
  const std::size_t fixed = subtype == kAssocReq ? 4 : subtype == kReassocReq ? 10 : subtype == kAuth ? 6 : 0;
  if (body.size() < fixed) return std::nullopt;
  auto el = ParseElements(std::span(body).subspan(fixed));
  if (!el) return std::nullopt;
  // The type needs its namespace here because the member function of the same name hides it.
  const sim::Element* e = FindElement(*el, id);
  if (!e) return std::nullopt;
  return Bytes(e->data.begin(), e->data.end());
}

std::optional<Bytes> ParsedRequest::Vendor(std::uint32_t oui, std::uint8_t type) const {
  const std::size_t fixed = subtype == kAssocReq ? 4 : subtype == kReassocReq ? 10 : 0;
  if (body.size() < fixed) return std::nullopt;
  auto el = ParseElements(std::span(body).subspan(fixed));
  if (!el) return std::nullopt;
  const sim::Element* e = FindVendor(*el, oui, type);
  if (!e) return std::nullopt;
  return Bytes(e->data.begin(), e->data.end());
}

// Replaces the sender's earlier record in the given map. The fixed fields are read separately from
// Parse and only as far as the body reaches, so a cut-off request still leaves a record.
void AccessPoint::KeepRequest(std::map<MacAddr, ParsedRequest>& where, const FrameView& v,
                              std::span<const std::uint8_t> body, std::size_t fixed) {
  ParsedRequest r = Parse(v.subtype, v.Protected(), body, fixed);
  if (v.subtype == kAssocReq || v.subtype == kReassocReq) {
    if (body.size() >= 4) {
      r.capability = Le16(&body[0]);
      r.listen_interval = Le16(&body[2]);
    }
    if (v.subtype == kReassocReq && body.size() >= 10) r.current_ap = MacAddr::From(&body[4]);
  }
  if (v.subtype == kAuth && body.size() >= 4) {
    r.auth_algorithm = Le16(&body[0]);
    r.auth_sequence = Le16(&body[2]);
  }
  where[v.a2] = std::move(r);
}

namespace {
std::optional<ParsedRequest> Lookup(const std::map<MacAddr, ParsedRequest>& m, const MacAddr& a) {
  auto it = m.find(a);
  if (it == m.end()) return std::nullopt;
  return it->second;
}
}  // namespace

std::optional<ParsedRequest> AccessPoint::LastProbe(const MacAddr& sta) const { return Lookup(last_probe_, sta); }
std::optional<ParsedRequest> AccessPoint::LastAuth(const MacAddr& sta) const { return Lookup(last_auth_, sta); }
std::optional<ParsedRequest> AccessPoint::LastAssoc(const MacAddr& sta) const { return Lookup(last_assoc_, sta); }

// Builds the body shared by beacons and probe responses. A probe response shows the real SSID even
// on a hidden network and has no TIM. The configured faults are applied last, on the finished list
// of elements.
Bytes AccessPoint::BeaconBody(bool probe_response) {
  Writer w;
  w.U64(0).U16(config_.beacon_interval_tu);
  std::uint16_t cap = kCapEss | kCapShortPreamble | kCapShortSlot;
  if (config_.security != Security::Open) cap |= kCapPrivacy;
  // Clearing comes after setting, so a bit present in both masks ends up clear.
  cap = static_cast<std::uint16_t>((cap | content_.capability_set) & ~content_.capability_clear);
  w.U16(cap);

  std::vector<Bytes> els;
  const bool hide = config_.hidden && !probe_response;
  const std::string zeros(config_.ssid.size(), '\0');
  // A hidden SSID is sent either as zero bytes of the true length or as an empty element. The
  // zeros string must live as long as this view, which is why it is built outside the expression.
  const std::string_view ssid = !hide ? std::string_view{config_.ssid}
                                : config_.hidden_as_zeros ? std::string_view{zeros}
                                                          : std::string_view{};
  els.push_back(El(kEidSsid, std::span(reinterpret_cast<const std::uint8_t*>(ssid.data()), ssid.size())));
  Bytes rates;
  for (int r : config_.rates) {
    bool basic = std::find(config_.basic_rates.begin(), config_.basic_rates.end(), r) != config_.basic_rates.end();
    // The top bit marks a basic rate: 12 (6 Mb/s) goes out as 0x8c when basic and as 0x0c
    // otherwise. The first eight rates fit the rates element, the rest go to the extended one
    // further down.
    rates.push_back(static_cast<std::uint8_t>(r | (basic ? 0x80 : 0)));
  }
  els.push_back(El(kEidRates, std::span(rates).first(std::min<std::size_t>(8, rates.size()))));
  std::uint8_t ds = static_cast<std::uint8_t>(content_.ds_channel.value_or(config_.channel));
  els.push_back(El(kEidDs, std::span(&ds, 1)));
  if (!probe_response) {
    // TIM: DTIM count, period, bitmap control (group bit), partial virtual bitmap from octet 0.
    std::array<std::uint8_t, 251> bitmap{};
    int last = 0;
    for (auto& [a, s] : stas_)
      if (s->associated && !s->ps_queue.empty()) {
        // One bit per association ID: ID 10 sets bit 2 of octet 1. The highest ID allowed, 2007,
        // lands in octet 250, the last of the array.
        bitmap[s->aid / 8] |= static_cast<std::uint8_t>(1 << (s->aid % 8));
        last = std::max(last, s->aid / 8);
      }
    // The group bit is announced only in a DTIM beacon with group frames waiting, which are the
    // ones Beacon sends right after it.
    Bytes tim{dtim_count_, config_.dtim_period,
              static_cast<std::uint8_t>((dtim_count_ == 0 && !group_buffer_.empty()) ? 1 : 0)};
    // Only octets up to the last one in use are sent, and at least one, so an empty map still
    // gives a bitmap of one zero octet.
    tim.insert(tim.end(), bitmap.begin(), bitmap.begin() + last + 1);
    els.push_back(El(kEidTim, tim));
  }
  if (!config_.country.empty() && config_.channel <= 14) {
    Bytes c(config_.country.begin(), config_.country.end());
    c.resize(2);
    c.push_back(' ');
    // First channel 1, 13 channels, at most 20 dBm.
    c.insert(c.end(), {1, 13, 20});
    els.push_back(El(kEidCountry, c));
  }
  if (content_.csa) els.push_back(El(kEidCsa, *content_.csa));
  if (content_.quiet) els.push_back(El(kEidQuiet, *content_.quiet));
  if (config_.channel <= 14) {
    std::uint8_t erp = content_.erp.value_or(0);
    els.push_back(El(kEidErp, std::span(&erp, 1)));
  }
  if (rates.size() > 8) els.push_back(El(kEidExtRates, std::span(rates).subspan(8)));
  Bytes sec = SecurityElement();
  if (!sec.empty()) els.push_back(sec);
  if (config_.wme) els.push_back(El(kEidVendor, WmeParamBody(content_)));
  if (content_.ht)
    for (Bytes& e : HtElements(*content_.ht, config_.channel)) els.push_back(std::move(e));
  if (content_.vendor_caps || config_.fast_frames) {
    const std::uint8_t caps = content_.vendor_caps.value_or(0) | (config_.fast_frames ? kVcapFastFrames : 0);
    const std::uint8_t vc[] = {0x01, 0x00, caps, 0x00, 0x00};
    els.push_back(VendorEl(0x00037f, 0x01, vc));
  }
  for (const ShortElement& se : faults_.short_elements) {
    // The faulty element takes the place of the regular ones with its id. Vendor elements share
    // one id, so they are left in and the faulty one is added to them.
    if (se.id != kEidVendor)
      std::erase_if(els, [&](const Bytes& e) { return e[0] == se.id; });
    Bytes body = se.body;
    // Cuts the body or pads it with zeros to the wanted length, so the length octet still agrees
    // with what follows.
    body.resize(se.length, 0);
    Bytes e = El(se.id, body);
    // Positions count the elements left after the removal above; a negative or too large one
    // appends. Several faults are applied in turn, so a later one can shift an earlier one.
    if (se.position < 0 || static_cast<std::size_t>(se.position) >= els.size())
      els.push_back(std::move(e));
    else
      els.insert(els.begin() + se.position, std::move(e));
  }
  w.Raw(Join(els));
  w.Raw(content_.extra);
  if (faults_.malformed_elements) w.U8(kEidVendor).U8(40).U8(0x00).U8(0x11);  // runs past the end
  return w.Take();
}

void AccessPoint::ScheduleBeacon() {
  // Target beacon times are the multiples of the interval on the AP's TSF.
  std::uint64_t period = std::uint64_t{config_.beacon_interval_tu} * 1024;
  // Lies between 1 and a full period, never 0: with an interval of 100 TU (102400 us) and a TSF of
  // 250000 the wait is 57200, which leads to 307200, three periods. The interval is a divisor and
  // must not be zero.
  std::uint64_t wait = period - radio_->Tsf() % period;
  beacon_event_ = machine_.After(static_cast<plat::VTime>(wait) * plat::kUs, "ap.beacon", [this] { Beacon(); });
}

void AccessPoint::Beacon() {
  // Scheduled before the silence check, so the chain of beacon events does not break while the AP
  // is silent.
  ScheduleBeacon();
  if (silent_) return;
  // The body must be built before the group buffer is emptied and the count moves on, as the TIM
  // reports both.
  Bytes body = BeaconBody(false);
  bool dtim = dtim_count_ == 0;
  Bytes f = MgmtHeader(kBeacon, MacAddr::Broadcast(), config_.bssid, config_.bssid);
  f.insert(f.end(), body.begin(), body.end());
  Transmit(std::move(f), config_.mgmt_rate);
  counters_.beacons++;
  if (dtim) {
    while (!group_buffer_.empty()) {
      Bytes g = std::move(group_buffer_.front());
      group_buffer_.pop_front();
      // Set after the frame has left the queue, so the flag tells whether others follow: three
      // frames go out with 1, 1 and 0, and the last one lets stations sleep again.
      SetFlag(g, kMoreData, !group_buffer_.empty());
      counters_.group_released++;
      ProtectAndSend(nullptr, std::move(g), false);
    }
  }
  // Counts down to the next DTIM beacon: a period of 3 gives 0, 2, 1, 0.
  dtim_count_ = dtim_count_ == 0 ? static_cast<std::uint8_t>(config_.dtim_period - 1) : dtim_count_ - 1;
}

void AccessPoint::Receive(const Bytes& frame, const RxInfo&) {
  if (silent_) return;
  auto v = FrameView::Parse(frame);
  if (!v) return;
  if (v->type == kTypeCtl) {
    // PS-Poll is dealt with before the power-save update below, so a poll does not change the
    // station's recorded state.
    if (v->subtype == kPsPoll && v->a1 == config_.bssid) OnPsPoll(*v);
    return;
  }
  // Only frames to this BSS (probe requests may be broadcast with a wildcard BSSID).
  bool to_us = v->a1 == config_.bssid || (v->a1.IsGroup() && v->type == kTypeMgmt);
  if (!to_us) return;
  auto it = stas_.find(v->a2);
  if (it != stas_.end()) {
    Sta& s = *it->second;
    // A repeat needs both the retry flag and the same sequence control as the last frame; a new
    // frame that merely has the flag set gets through. Without this check a repeated data frame
    // would be delivered and forwarded twice.
    if (v->flags & kRetry && s.seq_seen && s.last_seq == v->seq_ctl) return;  // duplicate
    s.last_seq = v->seq_ctl;
    s.seq_seen = true;
    // Done before the frame is handled, so that answers to it already follow the new state: sent
    // at once to a station that woke up, queued for one that now sleeps.
    if (s.associated && (v->IsData() || v->type == kTypeMgmt)) SetPowerSave(s, (v->flags & kPwrMgt) != 0);
  }
  if (v->type == kTypeMgmt)
    OnMgmt(*v, frame);
  else if (v->IsData())
    OnData(*v, frame);
}

void AccessPoint::OnMgmt(const FrameView& v, const Bytes& frame) {
  switch (v.subtype) {
    case kProbeReq: {
      // Recorded and logged before the fault and match checks, so probes that get no answer show
      // up as well.
      KeepRequest(last_probe_, v, v.body, 0);
      {
        const ParsedRequest& p = last_probe_[v.a2];
        probe_log_.push_back({machine_.Now(), v.a2, p.ssid, p.element_ids});
      }
      if (faults_.ignore_probes) return;
      auto el = ParseElements(v.body);
      if (!el) return;
      const Element* ssid = FindElement(*el, kEidSsid);
      if (!ssid) return;
      bool wildcard = ssid->data.empty();
      bool match = std::string_view(reinterpret_cast<const char*>(ssid->data.data()), ssid->data.size()) == config_.ssid;
      // A hidden network answers only a probe that names it; an open one also answers the
      // wildcard, which is an empty SSID.
      if ((wildcard && config_.hidden) || (!wildcard && !match)) return;
      if (!v.a3.IsBroadcast() && v.a3 != config_.bssid) return;
      counters_.probe_responses++;
      SendMgmt(kProbeResp, v.a2, BeaconBody(true));
      return;
    }
    case kAuth: OnAuth(v, frame); return;
    case kAssocReq: OnAssoc(v, false); return;
    case kReassocReq: OnAssoc(v, true); return;
    case kDeauth:
      if (stas_.count(v.a2)) {
        Log("deauthenticated by " + v.a2.ToString());
        DropSta(v.a2);
      }
      return;
    case kDisassoc: {
      auto it = stas_.find(v.a2);
      if (it != stas_.end()) {
        Log("disassociated by " + v.a2.ToString());
        it->second->associated = false;
        it->second->port_open = false;
        it->second->hs = Sta::Hs::None;
      }
      return;
    }
    default: return;
  }
}

void AccessPoint::OnAuth(const FrameView& v, const Bytes& frame) {
  if (faults_.ignore_auth) return;
  Bytes plain;
  const FrameView* view = &v;
  std::optional<FrameView> decrypted;
  if (v.Protected()) {
    // Third frame of shared-key authentication.
    int idx = crypto::FrameKeyIndex(frame);
    crypto::Key* k = WepKey(idx);
    // If the frame can't be decrypted, the sender is refused with a fixed sequence number of 4,
    // since the real one can't be read, and the request is not recorded.
    if (!k || crypto::Decrypt(*k, frame, &plain) != crypto::RxResult::Ok) {
      Writer w;
      w.U16(1).U16(4).U16(kStatusChallengeFail);
      SendMgmt(kAuth, v.a2, w.Take());
      return;
    }
    decrypted = FrameView::Parse(plain);
    if (!decrypted) return;
    view = &*decrypted;
  }
  auto body = view->body;
  // The header comes from the frame as received and the body from the decrypted one, so the record
  // says "protected" but its elements are readable.
  KeepRequest(last_auth_, v, body, 6);
  if (body.size() < 6) return;
  std::uint16_t alg = Le16(&body[0]), seq = Le16(&body[2]);
  auto reply = [&](std::uint16_t rseq, std::uint16_t status, std::span<const std::uint8_t> challenge = {}) {
    // The fault replaces a success only in the frame that ends an exchange: the second for open
    // authentication, the fourth for shared key. The caller must use the returned status, as it is
    // the one the station saw.
    if (faults_.auth_status && status == kStatusSuccess && ((rseq == 2 && alg == 0) || rseq == 4))
      status = *faults_.auth_status;
    Writer w;
    w.U16(alg).U16(rseq).U16(status);
    if (!challenge.empty()) w.Elem(kEidChallenge, challenge);
    SendMgmt(kAuth, v.a2, w.Take());
    return status;
  };
  auto& slot = stas_[v.a2];
  if (!slot) {
    slot = std::make_unique<Sta>();
    slot->addr = v.a2;
  }
  Sta& s = *slot;
  if (alg == 0) {
    if (seq != 1) return;
    if (!config_.allow_open_auth) {
      reply(2, kStatusAlgUnsupported);
      return;
    }
    // A new open authentication ends an existing association; the station has to associate again
    // before its data is accepted.
    s.associated = false;
    s.port_open = false;
    s.authenticated = reply(2, kStatusSuccess) == kStatusSuccess;
    Log("open authentication " + v.a2.ToString());
    return;
  }
  if (alg == 1 && config_.allow_shared_auth && WepKey(config_.wep_tx_index)) {
    if (seq == 1) {
      s.challenge.resize(128);
      for (auto& b : s.challenge) b = static_cast<std::uint8_t>(machine_.Random());
      s.authenticated = false;
      // A configured status ends the shared-key exchange here, before a challenge is sent. The
      // rule inside reply does not cover this step.
      if (faults_.auth_status) {
        reply(2, *faults_.auth_status);
        return;
      }
      reply(2, kStatusSuccess, s.challenge);
      return;
    }
    if (seq == 3) {
      auto el = ParseElements(body.subspan(6));
      const Element* ch = el ? FindElement(*el, kEidChallenge) : nullptr;
      // Success requires that the frame came encrypted and that it repeats the stored challenge,
      // which proves the station has the key. A third frame without a first finds no challenge and
      // fails.
      bool ok = v.Protected() && !s.challenge.empty() && ch && std::equal(ch->data.begin(), ch->data.end(),
                                                                           s.challenge.begin(), s.challenge.end());
      // A challenge serves one attempt, whether it succeeds or not.
      s.challenge.clear();
      s.authenticated = reply(4, ok ? kStatusSuccess : kStatusChallengeFail) == kStatusSuccess;
      Log(std::string("shared-key authentication ") + (s.authenticated ? "ok " : "failed ") + v.a2.ToString());
      return;
    }
    reply(static_cast<std::uint16_t>(seq + 1), kStatusAuthSeq);
    return;
  }
  reply(static_cast<std::uint16_t>(seq + 1), kStatusAlgUnsupported);
}

// Checks the request step by step and answers the first mismatch with its own status. Everything
// the success response contains (association ID, WME) must be set in the record before send is
// called, and the station counts as associated only after that.
void AccessPoint::OnAssoc(const FrameView& v, bool reassoc) {
  KeepRequest(last_assoc_, v, v.body, reassoc ? 10 : 4);
  if (faults_.ignore_assoc) return;
  auto it = stas_.find(v.a2);
  std::uint8_t resp = reassoc ? kReassocResp : kAssocResp;
  if (it == stas_.end() || !it->second->authenticated) {
    Writer w;
    w.U16(kReasonNotAuthed);
    SendMgmt(kDeauth, v.a2, w.Take());
    return;
  }
  Sta& s = *it->second;
  std::size_t fixed = reassoc ? 10 : 4;
  auto send = [&](std::uint16_t status) {
    // A configured status replaces whatever the checks came to. The result goes back to the caller
    // so that a forced refusal also stops the association.
    if (faults_.assoc_status) status = *faults_.assoc_status;
    Writer w;
    std::uint16_t cap = kCapEss | kCapShortPreamble | kCapShortSlot;
    if (config_.security != Security::Open) cap |= kCapPrivacy;
    // The two top bits of the ID field are set on the air: ID 5 is sent as 0xc005. A refusal
    // carries 0.
    w.U16(cap).U16(status).U16(status == kStatusSuccess ? static_cast<std::uint16_t>(s.aid | 0xc000) : 0);
    const ApAssocContent& ac = assoc_content_;
    if (ac.rates) {
      Bytes chosen;
      for (int r : *ac.rates) chosen.push_back(static_cast<std::uint8_t>(r));
      w.Elem(kEidRates, chosen);
    } else {
      Bytes rates;
      for (int r : config_.rates) {
        bool basic = std::find(config_.basic_rates.begin(), config_.basic_rates.end(), r) != config_.basic_rates.end();
        rates.push_back(static_cast<std::uint8_t>(r | (basic ? 0x80 : 0)));
      }
      w.Elem(kEidRates, std::span(rates).first(std::min<std::size_t>(8, rates.size())));
      if (rates.size() > 8) w.Elem(kEidExtRates, std::span(rates).subspan(8));
    }
    if (status == kStatusSuccess && ac.wme.value_or(s.wme)) w.Elem(kEidVendor, WmeParamBody(content_));
    if (ac.ht)
      for (const Bytes& e : HtElements(*ac.ht, config_.channel)) w.Raw(e);
    // Fast frames are agreed when the station's request carries the capability too.
    if (status == kStatusSuccess && config_.fast_frames && v.body.size() >= fixed) {
      auto req = ParseElements(v.body.subspan(fixed));
      const Element* vc = req ? FindVendor(*req, kOuiVendorCaps, 1) : nullptr;
      // The element's data still includes OUI and type, four bytes, and the capability octet is
      // the third after them, hence index 6 and at least 7 bytes.
      if (vc && vc->data.size() >= 7 && (vc->data[6] & kVcapFastFrames)) {
        const std::uint8_t body[] = {0x01, 0x00, kVcapFastFrames, 0x00, 0x00};
        w.Raw(VendorEl(kOuiVendorCaps, 0x01, body));
      }
    }
    w.Raw(ac.extra);
    SendMgmt(resp, v.a2, w.Take());
    return status;
  };
  if (v.body.size() < fixed) return;
  auto el = ParseElements(v.body.subspan(fixed));
  if (!el) {
    send(kStatusInvalidIe);
    return;
  }
  const Element* ssid = FindElement(*el, kEidSsid);
  if (!ssid || std::string_view(reinterpret_cast<const char*>(ssid->data.data()), ssid->data.size()) != config_.ssid) {
    send(kStatusUnspecified);
    return;
  }
  // At least one rate in common and every basic rate supported.
  std::vector<int> theirs;
  for (std::uint8_t id : {kEidRates, kEidExtRates})
    for (const auto& e : *el)
      if (e.id == id)
        for (auto r : e.data) theirs.push_back(r & 0x7f);
  bool basics = std::all_of(config_.basic_rates.begin(), config_.basic_rates.end(), [&](int b) {
    return std::find(theirs.begin(), theirs.end(), b) != theirs.end();
  });
  if (theirs.empty() || !basics) {
    send(kStatusRatesUnsupported);
    return;
  }
  s.ie.clear();
  if (Rsnish()) {
    const Element* e = config_.security == Security::Wpa2 ? FindElement(*el, kEidRsn) : FindVendor(*el, 0x0050f2, 1);
    if (!e) {
      send(kStatusInvalidIe);
      return;
    }
    // Puts the id and length octets back in front of the data: ParseIe gets a whole element, and
    // the later comparison with message 2 needs one.
    Bytes ie{e->id, static_cast<std::uint8_t>(e->data.size())};
    ie.insert(ie.end(), e->data.begin(), e->data.end());
    auto parsed = wpa::ParseIe(ie);
    if (!parsed) {
      send(kStatusInvalidIe);
      return;
    }
    // The station must pick exactly one pairwise cipher, the one configured, and name the same
    // group cipher.
    if (parsed->pairwise.size() != 1 || parsed->pairwise[0] != config_.pairwise || parsed->group != config_.group) {
      send(kStatusInvalidPairwise);
      return;
    }
    s.ie = ie;
  }
  // A station that is still associated keeps its ID and is not counted against the limit again.
  if (!s.associated) {
    if (associated_count() >= config_.max_stations) {
      send(kStatusTooManyStations);
      return;
    }
    std::uint16_t aid = 1;
    // Finds the lowest free ID: with 1 and 3 in use it gives 2. The limit checked above leaves
    // fewer than max_stations IDs in use, so the search ends at or below that number.
    while (std::any_of(stas_.begin(), stas_.end(), [&](auto& p) { return p.second->associated && p.second->aid == aid; }))
      ++aid;
    s.aid = aid;
  }
  s.wme = config_.wme && FindVendor(*el, 0x0050f2, 2) != nullptr;
  // On a forced refusal the record stays unassociated; the ID just chosen is then free again,
  // because the search looks only at associated stations.
  if (send(kStatusSuccess) != kStatusSuccess) return;
  s.associated = true;
  s.power_save = false;
  // The old key must go before the handshake starts: while it is valid, OnData refuses EAPOL in
  // the clear, which is how the handshake messages arrive.
  s.key = {};
  s.port_open = !Rsnish();
  Log(std::string(reassoc ? "reassociated " : "associated ") + v.a2.ToString() + " aid " + std::to_string(s.aid));
  if (Rsnish()) StartHandshake(s);
}

void AccessPoint::SetPowerSave(Sta& s, bool ps) {
  if (s.power_save == ps) return;
  s.power_save = ps;
  pm_log_.push_back({machine_.Now(), s.addr, ps});
  // On waking, the whole queue is sent in order. The state has already changed, and ProtectAndSend
  // does not look at it, so the frames are not queued again.
  if (!ps) {
    while (!s.ps_queue.empty()) {
      Bytes f = std::move(s.ps_queue.front());
      s.ps_queue.pop_front();
      counters_.ps_released++;
      ProtectAndSend(&s, std::move(f), false);
    }
  }
}

void AccessPoint::OnPsPoll(const FrameView& v) {
  auto it = stas_.find(v.a2);
  if (it == stas_.end() || !it->second->associated) return;
  Sta& s = *it->second;
  // In a PS-Poll the duration field holds the association ID with its two top bits set: 0xc005
  // masks to 5. A poll with another ID, or with nothing waiting, gets no answer.
  if ((v.duration & 0x3fff) != s.aid || s.ps_queue.empty()) return;
  Bytes f = std::move(s.ps_queue.front());
  s.ps_queue.pop_front();
  // Tells the station whether to poll again; each poll releases one frame.
  SetFlag(f, kMoreData, !s.ps_queue.empty());
  counters_.ps_released++;
  ProtectAndSend(&s, std::move(f), false);
}

// Takes a station's frame through the association check, decryption, the port check and then
// delivery. Each stage drops what it refuses, so the receive counters of the station hold only
// accepted frames.
void AccessPoint::OnData(const FrameView& v, const Bytes& frame) {
  auto it = stas_.find(v.a2);
  if (!v.ToDs() || v.FromDs()) return;
  if (it == stas_.end() || !it->second->associated) {
    Writer w;
    w.U16(kReasonNotAssoced);
    SendMgmt(kDeauth, v.a2, w.Take());
    return;
  }
  Sta& s = *it->second;
  // Null frames carry no payload. Their power-management bit, the reason they are sent, was
  // handled in Receive.
  if (v.subtype == kNull || v.subtype == kQosNull) return;
  Bytes plain;
  std::span<const std::uint8_t> body = v.body;
  std::optional<FrameView> pv;
  if (v.Protected()) {
    crypto::Key* key = nullptr;
    if (Rsnish())
      key = s.key.valid() ? &s.key : nullptr;
    else if (config_.security == Security::Wep)
      key = WepKey(crypto::FrameKeyIndex(frame));
    // Covers a WEP index without a key, a station whose handshake is not finished, and a protected
    // frame on an open network.
    if (!key) {
      counters_.decrypt_errors++;
      return;
    }
    auto r = crypto::Decrypt(*key, frame, &plain);
    if (r == crypto::RxResult::Replay) {
      counters_.replays++;
      return;
    }
    if (r == crypto::RxResult::BadMic && key->cipher == Cipher::Tkip) counters_.mic_failures++;
    if (r != crypto::RxResult::Ok) {
      counters_.decrypt_errors++;
      Log(std::string("rx ") + crypto::RxResultName(r) + " from " + v.a2.ToString());
      return;
    }
    pv = FrameView::Parse(plain);
    if (!pv) return;
    body = pv->body;
  } else if (config_.security != Security::Open) {
    // Only EAPOL travels in the clear, and only until the keys are in place.
    auto snap = ParseSnap(body);
    if (!snap || snap->first != kEtherEapol || s.key.valid()) {
      counters_.decrypt_errors++;
      return;
    }
  }
  auto snap = ParseSnap(body);
  if (!snap) return;
  // With the port closed the station can finish its handshake and nothing else.
  if (snap->first != kEtherEapol && !s.port_open) return;
  s.rx_frames++;
  s.rx_bytes += body.size();
  if (snap->first == kEtherFastFrame)
    OnFastFrame(s, body);
  else
    OnMsdu(s, v.Da(), v.Sa(), snap->first, snap->second);
}

// Splits an aggregate and delivers each subframe as if it had come alone, with the addresses from
// its own header.
void AccessPoint::OnFastFrame(Sta& s, std::span<const std::uint8_t> body) {
  auto ff = ParseFastFrame(body);
  if (!ff || !ff->kind_ok()) {
    counters_.fast_refused++;
    return;
  }
  counters_.fast_frames++;
  if (ff->truncated) Log("fast frame from " + s.addr.ToString() + " cut short");
  for (const FastSubframe& sub : ff->subframes) {
    auto snap = ParseSnap(sub.msdu);
    // An aggregate inside an aggregate is skipped, as is a subframe without a readable SNAP
    // header; the others are still delivered.
    if (!snap || snap->first == kEtherFastFrame) continue;
    counters_.fast_subframes++;
    OnMsdu(s, sub.da, sub.sa, snap->first, snap->second, true);
  }
}

void AccessPoint::OnMsdu(Sta& s, const MacAddr& da, const MacAddr& sa, std::uint16_t ethertype,
                         std::span<const std::uint8_t> payload, bool fast) {
  if (ethertype == kEtherEapol) {
    // EAPOL concerns the AP and its station only: it is not logged, counted as data or forwarded,
    // whatever its destination.
    if (da == config_.bssid) OnEapol(s, payload);
    return;
  }
  if (config_.msdu_log_limit > 0) {
    Bytes kept;  // the oldest record's buffer, when one goes, holds the new payload
    if (msdu_log_.size() >= config_.msdu_log_limit) {
      kept = std::move(msdu_log_.front().payload);
      msdu_log_.pop_front();
    }
    kept.assign(payload.begin(), payload.end());
    msdu_log_.push_back({machine_.Now(), sa, da, ethertype, std::move(kept), fast});
  }
  counters_.rx_data++;
  counters_.rx_bytes += payload.size();
  // The AP itself answers requests sent to it or to a group, and the answer goes to the sender
  // alone. A group request is forwarded below as well, so it also reaches the other stations.
  if (da == config_.bssid || da.IsGroup()) {
    if (auto ans = net::Answer(ethertype, payload, config_.bssid, config_.ip, config_.echo)) {
      counters_.echoed++;
      SendToSta(s, config_.bssid, ans->ethertype, ans->payload);
    }
  }
  if (da.IsGroup()) {
    counters_.forwarded++;
    SendGroup(sa, ethertype, payload);
  } else if (da != config_.bssid) {
    // A frame for an address that is not an associated station ends here, having been logged and
    // counted as received but not as forwarded.
    auto it = stas_.find(da);
    if (it != stas_.end() && it->second->associated) {
      counters_.forwarded++;
      SendToSta(*it->second, sa, ethertype, payload);
    }
  }
}

void AccessPoint::SendData(const MacAddr& to, std::uint16_t ethertype, std::span<const std::uint8_t> payload) {
  if (to.IsGroup()) {
    SendGroup(config_.bssid, ethertype, payload);
    return;
  }
  auto it = stas_.find(to);
  if (it != stas_.end() && it->second->associated) SendToSta(*it->second, config_.bssid, ethertype, payload);
}

// With force_plain the frame skips both the power-save queue and encryption, which the four-way
// handshake relies on.
void AccessPoint::SendToSta(Sta& s, const MacAddr& sa, std::uint16_t ethertype, std::span<const std::uint8_t> payload,
                            bool force_plain) {
  Bytes f = DataHeader(kData, kFromDs, s.addr, config_.bssid, sa, 8 + payload.size());
  AppendSnap(f, ethertype);
  f.insert(f.end(), payload.begin(), payload.end());
  if (s.power_save && !force_plain) {
    // A full queue gives up its oldest frame for the new one.
    if (s.ps_queue.size() >= config_.ps_queue_limit) s.ps_queue.pop_front();
    s.ps_queue.push_back(std::move(f));
    return;
  }
  ProtectAndSend(&s, std::move(f), force_plain);
}

void AccessPoint::SendGroup(const MacAddr& sa, std::uint16_t ethertype, std::span<const std::uint8_t> payload) {
  Bytes f = DataHeader(kData, kFromDs, MacAddr::Broadcast(), config_.bssid, sa, 8 + payload.size());
  AppendSnap(f, ethertype);
  f.insert(f.end(), payload.begin(), payload.end());
  bool any_ps = std::any_of(stas_.begin(), stas_.end(), [](auto& p) { return p.second->associated && p.second->power_save; });
  // One sleeping station is enough to hold group frames back for all, since they are sent once for
  // everyone; Beacon releases them after the next DTIM beacon.
  if (any_ps) {
    if (group_buffer_.size() >= config_.ps_queue_limit) group_buffer_.pop_front();
    group_buffer_.push_back(std::move(f));
    return;
  }
  ProtectAndSend(nullptr, std::move(f), false);
}

// Queued frames pass through here only when released, so they are encrypted with the key valid at
// that moment and numbered in the order they are sent. A null station selects the group key.
void AccessPoint::ProtectAndSend(Sta* s, Bytes frame, bool force_plain) {
  if (!force_plain) {
    crypto::Key* key = nullptr;
    if (config_.security == Security::Wep)
      key = WepKey(config_.wep_tx_index);
    else if (Rsnish())
      key = s ? (s->key.valid() ? &s->key : nullptr) : (gtk_.valid() ? &gtk_ : nullptr);
    if (key)
      frame = crypto::Encrypt(*key, frame);
    else if (config_.security != Security::Open) {
      auto v = FrameView::Parse(frame);
      auto snap = v ? ParseSnap(v->body) : std::nullopt;
      if (!snap || snap->first != kEtherEapol) return;  // never send data in the clear on a protected BSS
    }
  }
  Transmit(std::move(frame), config_.data_rate);
}

void AccessPoint::DropSta(const MacAddr& addr) {
  // Cancels the timer before erasing. References to the station's record are invalid afterwards,
  // so callers must not use them again.
  auto it = stas_.find(addr);
  if (it == stas_.end()) return;
  if (it->second->timer_armed) machine_.Cancel(it->second->timer);
  stas_.erase(it);
}

void AccessPoint::Deauthenticate(const MacAddr& sta, std::uint16_t reason) {
  Writer w;
  w.U16(reason);
  SendMgmt(kDeauth, sta, w.Take());
  Log("deauthenticate " + sta.ToString() + " reason " + std::to_string(reason));
  if (sta.IsBroadcast()) {
    // The addresses are collected first because DropSta erases from the map, which would break a
    // loop running over it.
    std::vector<MacAddr> all;
    for (auto& [a, s] : stas_) all.push_back(a);
    for (auto& a : all) DropSta(a);
  } else {
    DropSta(sta);
  }
}

void AccessPoint::Disassociate(const MacAddr& sta, std::uint16_t reason) {
  Writer w;
  w.U16(reason);
  SendMgmt(kDisassoc, sta, w.Take());
  Log("disassociate " + sta.ToString() + " reason " + std::to_string(reason));
  // The records stay in the map and authenticated, unlike in Deauthenticate; association, keys and
  // waiting frames go.
  for (auto& [a, s] : stas_)
    if (a == sta || sta.IsBroadcast()) {
      s->associated = false;
      s->port_open = false;
      s->hs = Sta::Hs::None;
      s->ps_queue.clear();
      s->key = {};
    }
}

// --- authenticator ---

void AccessPoint::StartHandshake(Sta& s) {
  s.hs = Sta::Hs::Msg1;
  s.tries = 0;
  for (auto& b : s.anonce) b = static_cast<std::uint8_t>(machine_.Random());
  SendMsg1(s);
}

// The MIC is computed over the serialized message, so every field must be filled in before the
// call. It is added only when the message's info asks for it.
void AccessPoint::SendEapol(Sta& s, const EapolKey& k) {
  Bytes pdu = k.Serialize();
  if (k.info & wpa::kInfoMic) wpa::SignPdu(std::span(s.ptk).first(16), k.version(), pdu);
  // Group-key messages travel under the pairwise key; the four-way handshake does not.
  SendToSta(s, config_.bssid, kEtherEapol, pdu, !s.key.valid());
}

void AccessPoint::ArmEapolTimer(Sta& s) {
  if (s.timer_armed) machine_.Cancel(s.timer);
  // The event carries the address and not a reference, as the record may be replaced in the
  // meantime; EapolTimeout looks it up again.
  MacAddr a = s.addr;
  s.timer = machine_.After(config_.eapol_timeout, "ap.eapol", [this, a] { EapolTimeout(a); });
  s.timer_armed = true;
}

void AccessPoint::EapolTimeout(const MacAddr& addr) {
  auto it = stas_.find(addr);
  if (it == stas_.end()) return;
  Sta& s = *it->second;
  s.timer_armed = false;
  // With eapol_retries at 3, the first three time-outs each send the message again and the fourth
  // gives up, so a step sends at most four messages.
  if (++s.tries > config_.eapol_retries) {
    counters_.handshake_failures++;
    Log("handshake timed out " + addr.ToString());
    Deauthenticate(addr, s.hs == Sta::Hs::Group ? kReasonUnspecified : kReason4WayTimeout);
    return;
  }
  if (s.hs == Sta::Hs::Msg1)
    SendMsg1(s);
  else if (s.hs == Sta::Hs::Msg3)
    SendMsg3(s);
  else if (s.hs == Sta::Hs::Group)
    SendGroupMsg1(s);
}

void AccessPoint::SendMsg1(Sta& s) {
  // Returns before the timer is armed, so under this fault the handshake neither proceeds nor
  // times out: the station stays associated with its port closed.
  if (faults_.ignore_eapol) return;
  EapolKey k;
  k.descriptor = Descriptor();
  k.eapol_version = config_.security == Security::Wpa2 ? 2 : 1;
  k.info = static_cast<std::uint16_t>(Version() | wpa::kInfoPairwise | wpa::kInfoAck);
  k.key_length = static_cast<std::uint16_t>(wpa::KeyLength(config_.pairwise));
  k.replay = ++s.replay;
  k.nonce = s.anonce;
  Bytes pdu = k.Serialize();
  SendToSta(s, config_.bssid, kEtherEapol, pdu, true);
  ArmEapolTimer(s);
}

// Sends the security element for the station to check against the beacon and, with WPA2, the group
// key along with it. The message goes out unencrypted because the pairwise key is installed only
// after message 4; its key data is protected separately.
void AccessPoint::SendMsg3(Sta& s) {
  EapolKey k;
  k.descriptor = Descriptor();
  k.eapol_version = config_.security == Security::Wpa2 ? 2 : 1;
  k.info = static_cast<std::uint16_t>(Version() | wpa::kInfoPairwise | wpa::kInfoAck | wpa::kInfoMic | wpa::kInfoInstall);
  k.key_length = static_cast<std::uint16_t>(wpa::KeyLength(config_.pairwise));
  k.replay = ++s.replay;
  k.nonce = s.anonce;
  Bytes ie = SecurityElement();
  if (faults_.wrong_ie_in_msg3) {
    wpa::SecurityIe other;
    other.proto = config_.security == Security::Wpa ? wpa::Proto::Wpa : wpa::Proto::Rsn;
    other.group = Cipher::Tkip;
    other.pairwise = {Cipher::Tkip};
    ie = wpa::BuildIe(other);
  }
  if (config_.security == Security::Wpa2) {
    k.info |= wpa::kInfoSecure | wpa::kInfoEncrypted;
    // The receive counter tells the station where the group key's numbering stands. It goes out
    // low byte first: a tx_seq of 0x0103 gives 0x0102, sent as 02 01 00 00 00 00.
    std::uint64_t rsc = gtk_.tx_seq - 1;
    for (int i = 0; i < 6; ++i) k.rsc[i] = static_cast<std::uint8_t>(rsc >> (8 * i));
    Bytes data = ie;
    Bytes kde = wpa::GtkKde(gtk_.index, gtk_.material);
    data.insert(data.end(), kde.begin(), kde.end());
    for (auto& b : k.iv) b = 0;
    auto enc = wpa::EncryptKeyData(std::span(s.ptk).subspan(16, 16), Version(), k.iv, data);
    // Nothing is sent and the timer of the previous message keeps running; when it fires,
    // EapolTimeout tries message 3 again.
    if (!enc) return;
    k.data = *enc;
  } else {
    k.data = ie;
  }
  Bytes pdu = k.Serialize();
  wpa::SignPdu(std::span(s.ptk).first(16), Version(), pdu);
  SendToSta(s, config_.bssid, kEtherEapol, pdu, true);
  ArmEapolTimer(s);
}

void AccessPoint::SendGroupMsg1(Sta& s) {
  // During a rekey stations are given the coming key, while group traffic still uses the old one.
  const crypto::Key& g = rekeying_ ? next_gtk_ : gtk_;
  EapolKey k;
  k.descriptor = Descriptor();
  k.eapol_version = config_.security == Security::Wpa2 ? 2 : 1;
  k.info = static_cast<std::uint16_t>(Version() | wpa::kInfoAck | wpa::kInfoMic | wpa::kInfoSecure);
  k.key_length = static_cast<std::uint16_t>(wpa::KeyLength(config_.group));
  k.replay = ++s.replay;
  std::uint64_t rsc = g.tx_seq - 1;
  for (int i = 0; i < 6; ++i) k.rsc[i] = static_cast<std::uint8_t>(rsc >> (8 * i));
  Bytes data;
  if (config_.security == Security::Wpa2) {
    k.info |= wpa::kInfoEncrypted;
    data = wpa::GtkKde(g.index, g.material);
  } else {
    // WPA sends the bare key as data and puts its index in bits 4 and 5 of info, so index 2
    // becomes 0x20; WPA2 packs both into a KDE.
    k.info |= static_cast<std::uint16_t>((g.index & 3) << 4);
    data = g.material;
    for (auto& b : k.iv) b = static_cast<std::uint8_t>(machine_.Random());
  }
  if (Version() == 2) k.iv.fill(0);
  auto enc = wpa::EncryptKeyData(std::span(s.ptk).subspan(16, 16), Version(), k.iv, data);
  if (!enc) return;
  k.data = *enc;
  // The state changes only once the key data has been encrypted. Clearing the acknowledgement then
  // holds back the switch to the new key until this station answers.
  s.hs = Sta::Hs::Group;
  s.group_acked = false;
  SendEapol(s, k);
  ArmEapolTimer(s);
}

// Hands the new key to each keyed station and keeps sending with the old one until all have
// confirmed, so a station that has not got the new key yet can still read group frames. OnEapol
// makes the switch.
void AccessPoint::RekeyGroup() {
  if (!Rsnish()) return;
  NewGtk();
  // Must be set before the loop, since SendGroupMsg1 chooses the key by it.
  rekeying_ = true;
  counters_.group_rekeys++;
  bool any = false;
  // Stations in the middle of the four-way handshake are left out here; OnEapol sends them the new
  // key when they finish. One still busy with an earlier group message starts over with the newest
  // key.
  for (auto& [a, s] : stas_)
    if (s->associated && s->key.valid() && (s->hs == Sta::Hs::Done || s->hs == Sta::Hs::Group)) {
      s->tries = 0;
      SendGroupMsg1(*s);
      any = true;
    }
  // With nobody to wait for, the new key comes into use at once.
  if (!any) {
    gtk_ = next_gtk_;
    rekeying_ = false;
  }
}

void AccessPoint::OnEapol(Sta& s, std::span<const std::uint8_t> pdu) {
  if (faults_.ignore_eapol) return;
  auto k = EapolKey::Parse(pdu);
  // Only a signed answer to the latest message counts; an answer to an earlier copy of it has a
  // lower replay number and is ignored.
  if (!k || !(k->info & wpa::kInfoMic) || k->replay != s.replay) return;
  if (k->info & wpa::kInfoPairwise) {
    if (s.hs == Sta::Hs::Msg1) {
      // Kept in a local until MIC and element have been checked, so a bad message 2 leaves the
      // record unchanged. After a wrong MIC the timer is still running and message 1 is sent
      // again.
      Bytes ptk = wpa::DerivePtk(pmk_, config_.bssid, s.addr, s.anonce, k->nonce, wpa::PtkBits(config_.pairwise));
      if (!wpa::VerifyPdu(std::span(ptk).first(16), k->version(), pdu)) {
        counters_.handshake_failures++;
        Log("message 2 MIC check failed " + s.addr.ToString());
        return;
      }
      auto ie = wpa::FindIeInKeyData(k->data);
      if (!ie || *ie != s.ie) {
        Log("message 2 element differs from the association request " + s.addr.ToString());
        // This erases the record s refers to, so the function has to return without touching it.
        Deauthenticate(s.addr, kReasonIeMismatch);
        return;
      }
      s.ptk = ptk;
      s.hs = Sta::Hs::Msg3;
      s.tries = 0;
      SendMsg3(s);
      return;
    }
    if (s.hs == Sta::Hs::Msg3) {
      if (!wpa::VerifyPdu(std::span(s.ptk).first(16), k->version(), pdu)) return;
      if (s.timer_armed) {
        machine_.Cancel(s.timer);
        s.timer_armed = false;
      }
      // Installed before the group message below, because SendEapol encrypts as soon as this key
      // is valid and the station has installed it by then too.
      s.key = wpa::PairwiseKey(config_.pairwise, s.ptk, true);
      counters_.handshakes_completed++;
      Log("four-way handshake complete " + s.addr.ToString());
      s.port_open = true;
      // WPA delivers the group key separately; so does a rekey that started during this handshake.
      if (config_.security == Security::Wpa || rekeying_) {
        s.tries = 0;
        SendGroupMsg1(s);
      } else {
        s.hs = Sta::Hs::Done;
      }
    }
    return;
  }
  if (s.hs == Sta::Hs::Group) {
    if (!wpa::VerifyPdu(std::span(s.ptk).first(16), k->version(), pdu)) return;
    if (s.timer_armed) {
      machine_.Cancel(s.timer);
      s.timer_armed = false;
    }
    s.hs = Sta::Hs::Done;
    s.group_acked = true;
    Log("group key handshake complete " + s.addr.ToString());
    // The last confirmation makes the switch. Stations that were not sent the new key don't count,
    // as their flag is still true.
    if (rekeying_ && std::all_of(stas_.begin(), stas_.end(), [](auto& p) { return p.second->group_acked; })) {
      gtk_ = next_gtk_;
      rekeying_ = false;
    }
  }
}

}  // namespace sim
