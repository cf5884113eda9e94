#include "chips/kv3301_device.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include <platform/faults.h>

#include "firmware/kyrusb_fwimage.h"
#include "world/medium.h"

namespace kvsim::chips {

namespace {

std::uint32_t Be32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}
std::uint32_t Le32(const std::uint8_t* p) {
  return p[0] | static_cast<std::uint32_t>(p[1]) << 8 | static_cast<std::uint32_t>(p[2]) << 16 |
         static_cast<std::uint32_t>(p[3]) << 24;
}
void PutBe32(std::vector<std::uint8_t>& v, std::uint32_t x) {
  for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<std::uint8_t>(x >> s));
}

constexpr std::uint32_t kQueryCapability = 4, kQueryStatus = 6, kQueryEeprom = 66, kStart1 = 1;

}  // namespace

Kv3301Device::Kv3301Device(std::uint16_t vendor, std::uint16_t product)
    : usb::UsbDevice("kv3301"), vendor_(vendor), product_(product) {
  // Defaults: regulatory domain 0x10, 11b and 11g, a locally administered station address.
  capability_words_[10] = 0x10;
  capability_words_[13] = 0x0C;
  capability_words_[17] = 0;
  capability_words_[18] = 0;
  const std::uint8_t mac[6] = {0x02, 0x3E, 0x10, 0x33, 0x01, 0x01};
  SetMacAddress(mac);
  // The product words the driver reads to choose its LED commands: the USB identity.
  eeprom_[1] = vendor;
  eeprom_[64] = static_cast<std::uint16_t>(product - 1);
  keys_.resize(kKeyEntries);
}

Kv3301Device::~Kv3301Device() {
  if (beacon_event_ != 0) CancelLater(beacon_event_);
  // Completions of frames still queued report while radio_ is already empty.
  std::unique_ptr<sim::Radio> r = std::move(radio_);
  r.reset();
}

USB_DEVICE_DESCRIPTOR Kv3301Device::DeviceDescriptor() const {
  USB_DEVICE_DESCRIPTOR d{};
  d.bLength = 18;
  d.bDescriptorType = USB_DEVICE_DESCRIPTOR_TYPE;
  d.bcdUSB = 0x0200;
  d.bDeviceClass = 0xFF;
  d.bMaxPacketSize0 = 64;
  d.idVendor = vendor_;
  d.idProduct = product_;
  d.bcdDevice = 0x0001;
  d.bNumConfigurations = 1;
  return d;
}

std::vector<usb::EndpointConfig> Kv3301Device::Endpoints() const {
  return {{kMsgIn, USB_ENDPOINT_TYPE_BULK, 512, 0},
          {kMsgOut, USB_ENDPOINT_TYPE_BULK, 512, 0},
          {kRx, USB_ENDPOINT_TYPE_BULK, 512, 0},
          {kTx, USB_ENDPOINT_TYPE_BULK, 512, 0}};
}

std::uint8_t Kv3301Device::ConfigAttributes(bool other_speed) const {
  if (other_speed && mode_ == Mode::BootLoader) return USB_CONFIG_RESERVED_ONE;
  return USB_CONFIG_RESERVED_ONE | USB_CONFIG_REMOTE_WAKEUP;
}

usb::ControlAnswer Kv3301Device::OnControl(const usb::SetupPacket& s, const usb::Bytes&, usb::Bytes&) {
  if ((s.request_type & 0x60) != USB_TYPE_VENDOR) return usb::ControlAnswer::NotHandled;
  if (s.request_type == 0x40 && s.request == kVendorReset && s.value == 1 && s.length == 0) {
    ++vendor_resets_;
    // Drops a half-parsed download and the command numbering; the personality stays.
    pending_ann_.clear();
    pending_chunks_.clear();
    last_sequence_ = -1;
    return usb::ControlAnswer::Ack;
  }
  return usb::ControlAnswer::Stall;
}

void Kv3301Device::OnOut(std::uint8_t endpoint, const usb::Bytes& data) {
  if (mode_ == Mode::BootLoader) {
    if (endpoint == kMsgOut) {
      if (data.size() < 16) return;
      ++announcements_;
      bool zero_tail = std::all_of(data.begin() + 16, data.end(), [](std::uint8_t b) { return b == 0; });
      pending_ann_.push_back({Be32(&data[0]), Be32(&data[4]), Be32(&data[8]), Be32(&data[12]), data.size(), zero_tail});
    } else if (endpoint == kTx) {
      ++chunks_;
      pending_chunks_.push_back(data);
    }
    Pair();
    return;
  }
  if (endpoint == kMsgOut) {
    HandleCommand(data);
  } else if (endpoint == kTx) {
    HandleTransmit(data);
  }
}

void Kv3301Device::RefuseDownload(const std::string& why) {
  refused_ = true;
  download_error_ = why;
  TraceNote("firmware download refused: " + why);
}

void Kv3301Device::Pair() {
  while (!pending_ann_.empty() && !pending_chunks_.empty()) {
    Announcement a = pending_ann_.front();
    pending_ann_.erase(pending_ann_.begin());
    usb::Bytes chunk = std::move(pending_chunks_.front());
    pending_chunks_.erase(pending_chunks_.begin());
    // A first chunk starts a new download, also after a refused one.
    if (a.magic == 0x10 && a.total == kImageLength && a.chunk <= kImageLength && a.remaining == kImageLength - a.chunk) {
      image_.assign(kImageLength, 0);
      offset_ = 0;
      refused_ = false;
      download_error_.clear();
    }
    if (refused_ || image_.empty()) continue;
    if (a.size != 512 || !a.zero_tail) {
      RefuseDownload("announcement of " + std::to_string(a.size) + " bytes" + (a.zero_tail ? "" : " with data after its words"));
    } else if (a.magic != 0x10) {
      RefuseDownload("announcement word 0 is not 0x10");
    } else if (a.total != kImageLength) {
      RefuseDownload("announced total " + std::to_string(a.total));
    } else if (a.chunk != chunk.size()) {
      RefuseDownload("chunk of " + std::to_string(chunk.size()) + " bytes announced as " + std::to_string(a.chunk));
    } else if (a.chunk > kImageLength - offset_ || a.remaining != kImageLength - offset_ - a.chunk) {
      RefuseDownload("remaining " + std::to_string(a.remaining) + " does not follow offset " + std::to_string(offset_));
    }
    if (refused_) continue;
    std::memcpy(&image_[offset_], chunk.data(), chunk.size());
    offset_ += a.chunk;
    if (a.remaining != 0) continue;
    int bad = kyrusb_img_check(image_.data(), image_.size(), KYRUSB_IMG_MAGIC_FIRMWARE, 0x3301);
    if (bad != 0) {
      static const char* const kWhy[] = {"", "short image", "bad magic", "image for another chip", "bad length", "bad checksum"};
      RefuseDownload(kWhy[bad]);
      continue;
    }
    ++downloads_;
    TraceNote("firmware image accepted");
    switch_event_ = Later(switch_delay, "kv3301 boot", [this] {
      switch_event_ = 0;
      mode_ = Mode::Firmware;
      ResetFirmwareState();
      TraceNote("firmware running");
    });
  }
}

// ---- firmware ----------------------------------------------------------------------------------

namespace {

// The firmware's command codes, by the names its documentation gives them.
struct CodeName {
  std::uint32_t code;
  const char* name;
};
constexpr CodeName kCodeNames[] = {
    {1, "START1"},           {2, "START2"},          {4, "GET_CAPABILITY"}, {5, "SET_CONFIG"},
    {6, "GET_STATUS"},       {8, "START3"},          {9, "STOP2"},          {11, "STOP1"},
    {12, "CREATE_CONN"},     {16, "FLUSH"},          {24, "SET_LED"},       {25, "BLINK_LED"},
    {26, "SET_BEACON"},      {27, "START_BEACONS"},  {28, "RESET_KEY_CACHE"}, {29, "RESET_KEY"},
    {30, "SET_KEY"},         {32, "SET_REGDOMAIN"},  {33, "SET_LED_STATE"}, {34, "SET_BSSID"},
    {38, "ADHOC_PREPARE"},   {39, "SET_RATES"},      {47, "SET_SHORT_SLOT"}, {50, "SET_MCAST_FILTER"},
    {51, "SET_RX_FILTER"},   {53, "RESET"},          {57, "RESET_TXQ"},     {58, "SETUP_TXQ"},
    {59, "RELEASE_TXQ"},     {66, "READ_EEPROM"},
};

// Device receive-filter bits.
constexpr std::uint32_t kFilterUnicast = 0x1, kFilterMulticast = 0x2, kFilterBroadcast = 0x4, kFilterControl = 0x8,
                        kFilterBeacon = 0x10, kFilterAll = 0x20, kFilterProbeReq = 0x800;
// Device channel flags of command 53.
constexpr std::uint32_t kDevCck = 0x200, kDev2Ghz = 0x1000, kDev5Ghz = 0x2000;
// Firmware key types.
constexpr std::uint16_t kKeyWep = 0, kKeyCcm = 3, kKeyTkip = 0x10, kKeyClear = 7;

std::vector<std::uint32_t> Words(const std::vector<std::uint8_t>& p) {
  std::vector<std::uint32_t> w;
  for (std::size_t at = 0; at + 4 <= p.size(); at += 4) w.push_back(Be32(&p[at]));
  return w;
}

// A blob at `at`: its count and bytes; false when it runs past the payload.
bool Blob(const std::vector<std::uint8_t>& p, std::size_t at, std::vector<std::uint8_t>* out) {
  if (at + 4 > p.size()) return false;
  std::uint32_t n = Be32(&p[at]);
  std::size_t padded = (static_cast<std::size_t>(n) + 3) & ~std::size_t{3};
  if (n > 512 || at + 4 + padded != p.size()) return false;
  out->assign(p.begin() + static_cast<std::ptrdiff_t>(at + 4), p.begin() + static_cast<std::ptrdiff_t>(at + 4 + n));
  return true;
}

int ChannelOf(std::uint32_t mhz) {
  for (int c : sim::AllChannels())
    if (static_cast<std::uint32_t>(sim::ChannelFrequency(c)) == mhz) return c;
  return 0;
}

void PutLe32(std::vector<std::uint8_t>& v, std::uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
}

// Bit of the 64-bit multicast hash: the XOR of the eight 6-bit groups of the address.
int McastBit(const sim::MacAddr& a) {
  std::uint32_t lo = a.b[0] | a.b[1] << 8 | a.b[2] << 16, hi = a.b[3] | a.b[4] << 8 | a.b[5] << 16;
  std::uint32_t h = 0;
  for (int s = 0; s < 24; s += 6) h ^= ((lo >> s) & 0x3f) ^ ((hi >> s) & 0x3f);
  return static_cast<int>(h);
}

// The firmware's rate code of a received frame (status word 5): CCK 1, 2, 5.5, 11 Mb/s 0x1B, 0x1A,
// 0x19, 0x18 (| 0x04 with a short preamble), OFDM 6 ... 54 Mb/s 0x0B, 0x0F, 0x0A, 0x0E, 0x09, 0x0D,
// 0x08, 0x0C; 0 for any other rate.
std::uint32_t RateCode(int rate, bool short_preamble) {
  struct Row {
    int rate;
    std::uint32_t code;
  };
  static constexpr Row kRows[] = {{2, 0x1B},  {4, 0x1A},  {11, 0x19}, {22, 0x18}, {12, 0x0B}, {18, 0x0F},
                                  {24, 0x0A}, {36, 0x0E}, {48, 0x09}, {72, 0x0D}, {96, 0x08}, {108, 0x0C}};
  for (const Row& r : kRows)
    if (r.rate == rate) return r.code | (short_preamble && r.code >= 0x18 && r.rate != 2 ? 0x04u : 0u);
  return 0;
}

std::size_t IvLength(std::uint16_t type) { return type == kKeyWep ? 4 : 8; }

// The packet number a security header carries.
std::uint64_t HeaderPn(std::uint16_t type, const std::uint8_t* iv) {
  if (type == kKeyWep) return std::uint64_t{iv[0]} << 16 | std::uint64_t{iv[1]} << 8 | iv[2];
  std::uint64_t pn = type == kKeyTkip ? (std::uint64_t{iv[0]} << 8 | iv[2]) : (std::uint64_t{iv[1]} << 8 | iv[0]);
  for (int i = 2; i < 6; ++i) pn |= std::uint64_t{iv[4 + i - 2]} << (8 * i);
  return pn;
}

}  // namespace

const char* Kv3301Device::CommandName(std::uint32_t code) {
  for (const CodeName& c : kCodeNames)
    if (c.code == code) return c.name;
  return "UNKNOWN";
}

void Kv3301Device::ResetFirmwareState() {
  last_sequence_ = -1;
  start_stage_ = 0;
  StopBeacons();
  state_ = State();
  for (auto& k : keys_) k.reset();
  if (radio_) radio_->SetEnabled(false);
}

void Kv3301Device::AttachRadio(sim::Medium& medium) {
  radio_ = medium.Attach("kv3301 " + mac_.ToString(), mac_);
  radio_->SetEnabled(state_.running);
  radio_->OnReceive([this](const sim::Bytes& f, const sim::RxInfo& info) { Heard(f, info); });
  if (state_.channel != 0) radio_->Tune(state_.channel);
  radio_->SetMonitor((state_.rx_filter & kFilterAll) != 0);
}

void Kv3301Device::DetachRadio() {
  StopBeacons();
  radio_.reset();
}

void Kv3301Device::SetRunning(bool on) {
  if (state_.running == on) return;
  state_.running = on;
  TraceNote(on ? "firmware started" : "firmware stopped");
  if (!on) StopBeacons();
  if (radio_) {
    radio_->SetAddress(mac_);
    radio_->SetEnabled(on);
  }
}

void Kv3301Device::HandleCommand(const usb::Bytes& data) {
  Command c;
  c.time = plat::Machine::Current().Now();
  c.wire_length = data.size();
  if (data.size() < 32) {
    c.framing_ok = false;
    c.payload_ok = false;
    ++counters_.malformed;
    journal_.push_back(c);
    return;
  }
  c.length = Be32(&data[0]);
  c.code = Be32(&data[4]);
  c.sequence = Le32(&data[8]);
  c.reply_wanted = Be32(&data[12]);
  bool padded = c.length % 512 == 0 && data.size() == c.length + 1 && data.back() == 0;
  c.framing_ok = c.length >= 32 && c.length <= 512 && c.length % 4 == 0 && (data.size() == c.length || padded);
  std::size_t end = std::min<std::size_t>(c.length, data.size());
  if (end > 32) c.payload.assign(data.begin() + 32, data.begin() + static_cast<std::ptrdiff_t>(end));
  if (c.code == kStart1 && c.sequence == 1) {
    c.in_order = true;
  } else if (last_sequence_ >= 0) {
    c.in_order = c.sequence == static_cast<std::uint32_t>((last_sequence_ + 1) % 30);
  }
  if (!c.in_order) ++sequence_errors_;
  last_sequence_ = static_cast<int>(c.sequence % 30);
  c.payload_ok = c.framing_ok && Apply(c);
  if (!c.payload_ok) ++counters_.malformed;
  journal_.push_back(c);
  if (on_command) on_command(c);
  if (c.payload_ok && (c.code == kQueryCapability || c.code == kQueryStatus || c.code == kQueryEeprom)) Reply(c);
}

bool Kv3301Device::Apply(Command& c) {
  const std::vector<std::uint32_t> w = Words(c.payload);
  const std::size_t n = c.payload.size();
  const bool wants = c.reply_wanted == 1;
  auto words = [&](std::size_t k) { return n == 4 * k; };
  State& s = state_;
  switch (c.code) {
    case 1:
      if (n != 0 || wants) return false;
      SetRunning(false);
      start_stage_ = 1;
      return true;
    case 2:
      if (n != 0 || wants) return false;
      start_stage_ = start_stage_ == 1 ? 2 : 0;
      return true;
    case 5: {
      if (n < 4) return false;
      std::uint32_t id = w[0];
      if ((id >= 1 && id <= 18) || (id >= 22 && id <= 34)) {
        if (!words(3)) return false;
        s.config[id] = w[2];
        if (id == 16 && w[2] == 1 && start_stage_ == 2) start_stage_ = 3;
        return true;
      }
      if (id == 19) {
        std::vector<std::uint8_t> blob;
        return Blob(c.payload, 4, &blob) && blob.size() <= 472;
      }
      return words(1);
    }
    case 8:
      if (n != 0 || wants) return false;
      if (start_stage_ == 3) SetRunning(true);
      start_stage_ = 0;
      return true;
    case 9:
    case 11:
      if (n != 0 || wants) return false;
      SetRunning(false);
      start_stage_ = 0;
      return true;
    case 12:
      if (n != 56 || w[2] != 44 || w[13] != 1) return false;
      ++s.connections;
      return true;
    case 16:
      if (n != 0 || wants) return false;
      ++s.flushes;
      if (radio_) radio_->Flush();
      return true;
    case 24:
      if (!words(2)) return false;
      s.leds[w[0]] = w[1] != 0;
      return true;
    case 25:
      if (!words(4)) return false;
      std::copy(w.begin(), w.end(), s.blink.begin());
      ++s.blinks;
      return true;
    case 26: {
      std::vector<std::uint8_t> frame;
      if (n < 4 || w[0] != 0 || !Blob(c.payload, 4, &frame)) return false;
      s.beacon = frame;
      return true;
    }
    case 27:
      if (!words(1)) return false;
      s.beacon_interval = w[0];
      StartBeacons();
      return true;
    case 28:
      if (n != 0) return false;
      for (auto& k : keys_) k.reset();
      return true;
    case 29:
      if (!words(1) || w[0] >= kKeyEntries) return false;
      keys_[w[0]].reset();
      return true;
    case 30: {
      std::vector<std::uint8_t> e;
      if (n < 8 || w[0] >= kKeyEntries || !Blob(c.payload, 8, &e) || e.size() != kKeyEntryLength) return false;
      KeyEntry k;
      k.mac = sim::MacAddr::From(&e[0]);
      k.bits = sim::Be16(&e[18]);
      k.type = sim::Be16(&e[20]);
      std::size_t len = std::min<std::size_t>(k.bits / 8, 16);
      k.key.assign(e.begin() + 28, e.begin() + 28 + static_cast<std::ptrdiff_t>(len));
      std::copy(e.begin() + 78, e.begin() + 86, k.tx_mic.begin());
      std::copy(e.begin() + 86, e.begin() + 94, k.rx_mic.begin());
      k.xor_flag = w[1];
      keys_[w[0]] = k;
      return true;
    }
    case 32:
      if (!words(1)) return false;
      s.regdomain = static_cast<std::uint16_t>(w[0]);
      return true;
    case 33:
      if (!words(1)) return false;
      s.led_mode = w[0];
      return true;
    case 34: {
      std::vector<std::uint8_t> b;
      if (n < 16 || !Blob(c.payload, 16, &b) || b.size() != 6) return false;
      s.aid = static_cast<std::uint16_t>(w[1]);
      s.bssid = sim::MacAddr::From(b.data());
      s.bssid_set = w[3] != 0;
      return true;
    }
    case 38:
      if (n != 0) return false;
      s.adhoc = true;
      return true;
    case 39: {
      std::vector<std::uint8_t> b;
      if (n < 8 || !Blob(c.payload, 8, &b) || b.size() != 33 || b[0] > 32) return false;
      s.rate_conn = static_cast<std::int32_t>(w[0]);
      s.rates.assign(b.begin() + 1, b.begin() + 1 + b[0]);
      return true;
    }
    case 47:
      if (!words(1)) return false;
      s.short_slot = w[0] != 0;
      return true;
    case 50:
      if (!words(2)) return false;
      s.mcast = {w[0], w[1]};
      return true;
    case 51:
      if (!words(2)) return false;
      s.rx_filter = w[0];
      // Receiving everything includes the ACKs other stations send.
      if (radio_) radio_->SetMonitor((s.rx_filter & kFilterAll) != 0);
      return true;
    case 53:
      if (!words(7)) return false;
      s.max_power = static_cast<std::int16_t>(w[2]);
      s.ctl = w[3] & 0xff;
      s.antenna_reduction = static_cast<std::int8_t>(w[4]);
      Tune(w[0], w[1]);
      ++s.resets;
      return true;
    case 57:
      if (!words(6)) return false;
      s.queues[w[0]] = Queue{w[1], w[2], w[3], w[4], s.queues[w[0]].type, w[5]};
      return true;
    case 58: {
      std::vector<std::uint8_t> b;
      if (n < 4 || !Blob(c.payload, 4, &b) || b.size() != 28) return false;
      auto q = Words(b);
      if (q[0] != w[0]) return false;
      s.queues[w[0]] = Queue{q[1], q[2], q[3], q[4], q[5], q[6]};
      return true;
    }
    case 59:
      if (!words(1)) return false;
      s.queues.erase(w[0]);
      return true;
    case kQueryCapability:
    case kQueryStatus:
    case kQueryEeprom:
      return words(1) && wants;
    default:
      return false;
  }
}

void Kv3301Device::Tune(std::uint32_t flags, std::uint32_t mhz) {
  int channel = ChannelOf(mhz);
  const bool two = (flags & kDev2Ghz) != 0, five = (flags & kDev5Ghz) != 0;
  // The band flags must name the band of the frequency (exactly one of them).
  if (channel == 0 || two == five || two != !sim::Is5GHzChannel(channel)) {
    ++counters_.malformed;
    TraceNote("channel " + std::to_string(mhz) + " MHz with flags " + std::to_string(flags) + " refused");
    return;
  }
  state_.dev_flags = flags;
  state_.mhz = mhz;
  state_.channel = channel;
  if (radio_) radio_->Tune(channel);
}

std::vector<std::uint8_t> Kv3301Device::BuildReply(std::uint32_t code, std::uint32_t sequence,
                                                   const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> r;
  PutBe32(r, static_cast<std::uint32_t>(32 + payload.size()));
  PutBe32(r, code);
  for (int i = 0; i < 4; ++i) r.push_back(static_cast<std::uint8_t>(sequence >> (8 * i)));
  PutBe32(r, 0);
  r.resize(32, 0);
  r.insert(r.end(), payload.begin(), payload.end());
  return r;
}

void Kv3301Device::Reply(const Command& c) {
  if (!replies_enabled || plat::faults::Hit("usb.reply", "kv3301")) return;
  if (faults.drop_replies > 0) {
    --faults.drop_replies;
    return;
  }
  std::uint32_t id = Be32(c.payload.data());
  std::vector<std::uint8_t> payload;
  if (c.code == kQueryEeprom) {
    auto it = eeprom_.find(static_cast<std::uint16_t>(id));
    PutBe32(payload, it == eeprom_.end() ? 0 : it->second);
  } else {
    auto& bytes = c.code == kQueryCapability ? capability_bytes_ : status_bytes_;
    auto& words = c.code == kQueryCapability ? capability_words_ : status_words_;
    if (auto b = bytes.find(id); b != bytes.end()) {
      PutBe32(payload, faults.reply_value_length >= 0 ? static_cast<std::uint32_t>(faults.reply_value_length)
                                                      : static_cast<std::uint32_t>(b->second.size()));
      payload.insert(payload.end(), b->second.begin(), b->second.end());
      while (payload.size() % 4 != 0) payload.push_back(0);
    } else {
      auto w = words.find(id);
      PutBe32(payload, faults.reply_value_length >= 0 ? static_cast<std::uint32_t>(faults.reply_value_length) : 0);
      PutBe32(payload, w == words.end() ? 0 : w->second);
    }
  }
  std::uint32_t code = c.code;
  if (faults.wrong_reply_code > 0) {
    --faults.wrong_reply_code;
    code ^= 0x80;
  }
  SendMessage(BuildReply(code, c.sequence, payload));
}

void Kv3301Device::SendMessage(std::vector<std::uint8_t> bytes) {
  Later(reply_delay, "kv3301 reply", [this, bytes = std::move(bytes)]() mutable { SendIn(kMsgIn, std::move(bytes)); });
}

void Kv3301Device::SetCapability(std::uint32_t id, std::uint32_t value) {
  capability_bytes_.erase(id);
  capability_words_[id] = value;
}
void Kv3301Device::SetCapabilityBytes(std::uint32_t id, std::vector<std::uint8_t> value) {
  capability_bytes_[id] = std::move(value);
}
void Kv3301Device::SetStatus(std::uint32_t id, std::uint32_t value) {
  status_bytes_.erase(id);
  status_words_[id] = value;
}
void Kv3301Device::SetStatusBytes(std::uint32_t id, std::vector<std::uint8_t> value) { status_bytes_[id] = std::move(value); }
void Kv3301Device::SetMacAddress(const std::uint8_t mac[6]) {
  status_bytes_[11].assign(mac, mac + 6);
  mac_ = sim::MacAddr::From(mac);
  if (radio_) radio_->SetAddress(mac_);
}
void Kv3301Device::SetEepromWord(std::uint16_t address, std::uint32_t value) { eeprom_[address] = value; }

void Kv3301Device::OnPowerLoss() {
  if (switch_event_ != 0) CancelLater(switch_event_);
  switch_event_ = 0;
  mode_ = Mode::BootLoader;
  pending_ann_.clear();
  pending_chunks_.clear();
  image_.clear();
  offset_ = 0;
  refused_ = false;
  ResetFirmwareState();
}

// ---- transmit -----------------------------------------------------------------------------------

int Kv3301Device::RateFor(const sim::Bytes& frame) const {
  const bool group = frame.size() < 10 || (frame[4] & 1) != 0;
  const bool data = frame.size() >= 1 && ((frame[0] >> 2) & 3) == sim::wifi::kTypeData;
  int best = 0, lowest_basic = 0, lowest = 0;
  for (std::uint8_t r : state_.rates) {
    int v = r & 0x7f;
    if (!sim::IsValidRate(v)) continue;
    best = std::max(best, v);
    if (lowest == 0 || v < lowest) lowest = v;
    if ((r & 0x80) && (lowest_basic == 0 || v < lowest_basic)) lowest_basic = v;
  }
  if (best == 0) return (state_.dev_flags & kDevCck) || !(state_.dev_flags & kDev5Ghz) ? 2 : 12;
  if (data && !group) return best;
  return lowest_basic != 0 ? lowest_basic : lowest;
}

void Kv3301Device::HandleTransmit(const usb::Bytes& data) {
  ++transmit_transfers_;
  if (on_transmit) on_transmit(data);
  if (data.size() < 32) {
    ++counters_.malformed;
    return;
  }
  const std::uint32_t cmd = Be32(&data[12]);
  const std::uint32_t n = Be32(&data[28]);
  const std::size_t total = static_cast<std::size_t>(n) + 32;
  const bool length_ok = data.size() == total || (total % 512 == 0 && data.size() == total + 1 && data.back() == 0);
  const bool head_ok = data[0] == 0 && data[1] == 1 && sim::Be16(&data[2]) == n + 28 && Be32(&data[24]) == 0;
  if (cmd == 16) {
    // A flush: header only, its length word 28.
    if (n != 0 || !length_ok || !head_ok || Be32(&data[4]) != 28 || Be32(&data[16]) != 0 || Be32(&data[20]) != 0) {
      ++counters_.malformed;
      return;
    }
    ++state_.flush_transfers;
    if (radio_) radio_->Flush();
    return;
  }
  const std::uint32_t queue = Be32(&data[16]), special = Be32(&data[20]);
  // The frame length word counts what the firmware appends to a protected frame (ICV, MIC) too.
  const std::uint32_t length_word = Be32(&data[4]);
  // The large-frame bit goes with the frame as it leaves (the length word's, with its FCS), not
  // with the bytes transferred: a protected frame whose trailer takes it past 2,346 bytes is large.
  const bool large = length_word >= 32 && length_word - 32 + 4 > 2346;
  const bool is_protected = n >= 2 && (data[33] & sim::wifi::kProtected) != 0;
  const bool length_word_ok = length_word == n + 32 || (is_protected && length_word >= n + 32 && length_word <= n + 44);
  if (cmd != 15 || !length_ok || !head_ok || !length_word_ok || (queue & ~0x2Fu) != 0 || ((queue & 0x20) != 0) != large ||
      (special != 0 && special != 0xFFFFFFFFu) || n < 10) {
    ++counters_.malformed;
    return;
  }
  sim::Bytes frame = radio_ ? radio_->SpareBuffer() : sim::Bytes{};  // a buffer the medium is done with
  frame.assign(data.begin() + 32, data.begin() + 32 + n);
  if (!state_.running || state_.channel == 0 || !radio_) {
    ++counters_.tx_dropped;
    return;
  }
  auto v = sim::FrameView::Parse(frame);
  if (v && v->Protected()) {
    const KeyEntry* e = FindKey(*v, v->a1);
    if (e == nullptr || v->body.size() < IvLength(e->type)) {
      ++counters_.tx_dropped;
      return;
    }
    if (e->type != kKeyClear) {
      const std::uint8_t* iv = v->body.data();
      auto key = WorldKey(*e, iv[3] >> 6);
      if (!key) {
        ++counters_.tx_dropped;
        return;
      }
      key->tx_seq = HeaderPn(e->type, iv);
      // The length word ends where the trailer the firmware appends (ICV, MIC) begins; transfer
      // bytes beyond that are room the driver left for the trailer, not frame.
      const std::size_t trailer = e->type == kKeyWep ? 4 : e->type == kKeyCcm ? 8 : 12;
      std::size_t body_end = v->body.size();
      if (length_word >= 32 + trailer) {
        const std::size_t frame_end = length_word - 32 - trailer;
        if (frame_end < frame.size() && frame_end >= v->header_len + IvLength(e->type))
          body_end = frame_end - v->header_len;
      }
      sim::Bytes plain(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(v->header_len));
      plain[1] &= static_cast<std::uint8_t>(~sim::wifi::kProtected);
      plain.insert(plain.end(), v->body.begin() + static_cast<std::ptrdiff_t>(IvLength(e->type)),
                   v->body.begin() + static_cast<std::ptrdiff_t>(body_end));
      frame = sim::crypto::Encrypt(*key, plain);
      ++counters_.tx_encrypted;
    }
  }
  SendFrame(std::move(frame));
}

void Kv3301Device::SendFrame(sim::Bytes frame) {
  sim::TxParams p;
  p.rate = RateFor(frame);
  p.power_dbm = tx_power_dbm;
  p.retry_limit = 7;
  const bool mgmt = ((frame[0] >> 2) & 3) == sim::wifi::kTypeMgmt;
  const std::uint8_t sub = frame[0] >> 4;
  p.stamp_tsf = mgmt && (sub == sim::wifi::kBeacon || sub == sim::wifi::kProbeResp) && frame.size() >= 32;
  if (radio_->Transmit(std::move(frame), p, [this](const sim::TxStatus&) {
        if (radio_) OutReady(kTx);
      }))
    ++counters_.tx_frames;
}

bool Kv3301Device::AcceptsOut(std::uint8_t endpoint) const {
  // The firmware download and frames a stopped firmware drops are taken at once.
  return endpoint != kTx || !state_.running || !radio_ || radio_->pending() < kTxFifoFrames;
}

void Kv3301Device::StartBeacons() {
  StopBeacons();
  if (!state_.running || state_.beacon.size() < 32 || state_.beacon_interval == 0) return;
  BeaconTick();
}

void Kv3301Device::BeaconTick() {
  beacon_event_ = 0;
  if (!state_.running || !radio_ || state_.channel == 0 || state_.beacon_interval == 0) return;
  SendFrame(state_.beacon);
  ++counters_.beacons;
  const plat::VTime period = static_cast<plat::VTime>(state_.beacon_interval) * 1024 * plat::kUs;
  beacon_event_ = Later(period, "kv3301 beacon", [this] { BeaconTick(); });
}

void Kv3301Device::StopBeacons() {
  if (beacon_event_ != 0) CancelLater(beacon_event_);
  beacon_event_ = 0;
}

// ---- receive -------------------------------------------------------------------------------------

const Kv3301Device::KeyEntry* Kv3301Device::FindKey(const sim::FrameView& v, const sim::MacAddr& peer) const {
  // A unicast frame takes the entry with the peer's address; anything else the entry of the key
  // id in its security header.
  if (!v.a1.IsGroup()) {
    for (const auto& k : keys_)
      if (k && !k->mac.IsZero() && k->mac == peer) return &*k;
  }
  if (v.body.size() < 4) return nullptr;
  const auto& k = keys_[v.body[3] >> 6];
  return k ? &*k : nullptr;
}

std::optional<sim::crypto::Key> Kv3301Device::WorldKey(const KeyEntry& e, int key_index) const {
  sim::crypto::Key k;
  k.index = key_index;
  switch (e.type) {
    case kKeyWep:
      if (e.key.size() != 5 && e.key.size() != 13) return std::nullopt;
      k.cipher = e.key.size() == 5 ? sim::crypto::Cipher::Wep40 : sim::crypto::Cipher::Wep104;
      k.material = e.key;
      return k;
    case kKeyCcm:
      if (e.key.size() != 16) return std::nullopt;
      k.cipher = sim::crypto::Cipher::Ccmp;
      k.material = e.key;
      return k;
    case kKeyTkip: {
      if (e.key.size() != 16) return std::nullopt;
      k.cipher = sim::crypto::Cipher::Tkip;
      // The station's side: it receives with the first MIC key and sends with the second; an
      // entry without a held transmit key sends with its own.
      const bool held = std::any_of(e.tx_mic.begin(), e.tx_mic.end(), [](std::uint8_t b) { return b != 0; });
      k.material = e.key;
      k.material.insert(k.material.end(), e.rx_mic.begin(), e.rx_mic.end());
      k.material.insert(k.material.end(), held ? e.tx_mic.begin() : e.rx_mic.begin(), held ? e.tx_mic.end() : e.rx_mic.end());
      k.authenticator = false;
      return k;
    }
    default:
      return std::nullopt;  // AES-OCB and CKIP: not in the world's ciphers
  }
}

bool Kv3301Device::Passes(const sim::FrameView& v) const {
  const std::uint32_t f = state_.rx_filter;
  if (f & kFilterAll) return true;
  if (v.type == sim::wifi::kTypeMgmt && v.subtype == sim::wifi::kBeacon) return (f & kFilterBeacon) != 0;
  if (v.type == sim::wifi::kTypeMgmt && v.subtype == sim::wifi::kProbeReq) return (f & kFilterProbeReq) != 0;
  if (v.type == sim::wifi::kTypeCtl) return (f & kFilterControl) != 0 && v.a1 == mac_;
  if (v.a1 == mac_) return (f & kFilterUnicast) != 0;
  if (v.a1.IsBroadcast()) return (f & kFilterBroadcast) != 0;
  if (v.a1.IsGroup()) {
    const int bit = McastBit(v.a1);
    return (f & kFilterMulticast) != 0 && ((state_.mcast[bit / 32] >> (bit % 32)) & 1) != 0;
  }
  return false;
}

std::vector<std::uint8_t> Kv3301Device::ReceiveTransfer(const std::vector<std::uint8_t>& frame, std::uint32_t result,
                                                        std::uint32_t decrypt, std::uint32_t signal,
                                                        std::uint32_t rate_code) const {
  std::vector<std::uint8_t> block;
  for (int word = 0; word < 16; ++word) {
    std::uint32_t v = 0;
    if (word == 3) v = result;
    if (word == 6) v = static_cast<std::uint32_t>(static_cast<int>(frame.size()) + faults.rx_word6_delta);
    if (word == 5) v = rate_code;
    if (word == 9) v = signal;
    if (word == 13) v = decrypt;
    PutBe32(block, v);
  }
  const int l = static_cast<int>(frame.size() + 64) + faults.rx_length_delta;
  std::vector<std::uint8_t> t = {0, static_cast<std::uint8_t>(faults.rx_status_first ? 3 : 1),
                                 static_cast<std::uint8_t>(l >> 8), static_cast<std::uint8_t>(l)};
  if (faults.rx_status_first) {
    t.insert(t.end(), block.begin(), block.end());
    t.insert(t.end(), frame.begin(), frame.end());
  } else {
    t.insert(t.end(), frame.begin(), frame.end());
    t.insert(t.end(), block.begin(), block.end());
  }
  return t;
}

void Kv3301Device::Heard(const sim::Bytes& frame, const sim::RxInfo& info) {
  if (!state_.running || mode_ != Mode::Firmware) return;
  ++counters_.rx_heard;
  auto v = sim::FrameView::Parse(frame);
  if (!v || !Passes(*v)) {
    ++counters_.rx_filtered;
    return;
  }
  std::uint32_t result = 0, decrypt = 0;
  sim::Bytes out = frame;
  if (v->Protected()) {
    const KeyEntry* e = FindKey(*v, v->a2);
    std::optional<sim::crypto::Key> key;
    if (e != nullptr && e->type != kKeyClear && v->body.size() >= 4) key = WorldKey(*e, v->body[3] >> 6);
    if (e != nullptr && e->type == kKeyClear) {
      // a clear entry: the frame passes as it was received
    } else if (!key) {
      result = 4;
    } else if (key->cipher == sim::crypto::Cipher::Tkip) {
      // Decrypted here rather than by Decrypt so that a frame failing its Michael check is still
      // delivered in the clear, with the MIC verdict.
      std::span<const std::uint8_t> body = v->body;
      if (body.size() < 8 + 12 || !(body[3] & 0x20)) {
        result = 4;
      } else {
        const std::uint64_t tsc = HeaderPn(kKeyTkip, body.data());
        auto rc4key = sim::crypto::TkipMixKey(std::span(key->material).first(16), v->a2, tsc);
        sim::Bytes p = sim::crypto::Rc4(rc4key, body.subspan(8));
        const std::uint32_t icv = sim::Le32(&p[p.size() - 4]);
        p.resize(p.size() - 4);
        if (sim::crypto::Crc32(p) != icv) {
          result = 4;
        } else {
          std::span<const std::uint8_t> msdu = std::span<const std::uint8_t>(p).first(p.size() - 8);
          auto mic = sim::crypto::Michael(std::span(key->material).subspan(16, 8), v->Da(), v->Sa(), v->Tid(), msdu);
          if (!std::equal(mic.begin(), mic.end(), p.end() - 8)) decrypt = 2;
          out.assign(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(v->header_len + 8));
          out.insert(out.end(), p.begin(), p.end());  // plaintext and its MIC
          out.insert(out.end(), 4, 0);                // the ICV's place
        }
      }
    } else {
      sim::Bytes plain;
      const sim::crypto::RxResult r = sim::crypto::Decrypt(*key, frame, &plain, false);
      if (r != sim::crypto::RxResult::Ok) {
        result = 4;
      } else {
        // Delivered as the hardware leaves it: security header kept, body in the clear, the
        // trailer's place kept.
        const std::size_t iv = key->cipher == sim::crypto::Cipher::Ccmp ? 8 : 4;
        out.assign(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(v->header_len + iv));
        out.insert(out.end(), plain.begin() + static_cast<std::ptrdiff_t>(v->header_len), plain.end());
        out.insert(out.end(), iv == 8 ? 8 : 4, 0);
      }
    }
    if (result == 4) ++counters_.rx_decrypt_errors;
    else if (decrypt == 2) ++counters_.rx_mic_errors;
    else if (e != nullptr && e->type != kKeyClear) ++counters_.rx_decrypted;
  }
  PutLe32(out, sim::crypto::Crc32(out));
  // Signal in the firmware's units: 8/5 of the dB above the noise floor.
  const int snr = std::max(0, info.signal_dbm - info.noise_dbm);
  const auto signal = static_cast<std::uint32_t>(std::min(snr * 8 / 5, 127));
  std::vector<std::uint8_t> t = ReceiveTransfer(out, result, decrypt, signal, RateCode(info.rate, info.short_preamble));
  if (t.size() > 4200) {
    ++counters_.rx_filtered;
    return;
  }
  if (PendingReads(kRx) == 0) {
    ++counters_.rx_overflow;
    return;
  }
  ++counters_.rx_delivered;
  SendIn(kRx, std::move(t));
}

}  // namespace kvsim::chips
