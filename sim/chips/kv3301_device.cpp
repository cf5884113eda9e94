#include "chips/kv3301_device.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include <platform/faults.h>

#include "firmware/kyrusb_fwimage.h"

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
    ++transmit_transfers_;
    if (on_transmit) on_transmit(data);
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

void Kv3301Device::ResetFirmwareState() {
  last_sequence_ = -1;
}

void Kv3301Device::HandleCommand(const usb::Bytes& data) {
  Command c;
  c.time = plat::Machine::Current().Now();
  c.wire_length = data.size();
  if (data.size() < 32) {
    c.framing_ok = false;
    journal_.push_back(c);
    return;
  }
  c.length = Be32(&data[0]);
  c.code = Be32(&data[4]);
  c.sequence = Le32(&data[8]);
  c.reply_wanted = Be32(&data[12]);
  bool padded = c.length % 512 == 0 && data.size() == c.length + 1 && data.back() == 0;
  c.framing_ok = c.length >= 32 && c.length <= 512 && (data.size() == c.length || padded);
  std::size_t end = std::min<std::size_t>(c.length, data.size());
  if (end > 32) c.payload.assign(data.begin() + 32, data.begin() + static_cast<std::ptrdiff_t>(end));
  if (c.code == kStart1 && c.sequence == 1) {
    c.in_order = true;
  } else if (last_sequence_ >= 0) {
    c.in_order = c.sequence == static_cast<std::uint32_t>((last_sequence_ + 1) % 30);
  }
  if (!c.in_order) ++sequence_errors_;
  last_sequence_ = static_cast<int>(c.sequence % 30);
  journal_.push_back(c);
  if (on_command) on_command(c);
  if (c.framing_ok && (c.code == kQueryCapability || c.code == kQueryStatus || c.code == kQueryEeprom)) Reply(c);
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
  std::uint32_t id = c.payload.size() >= 4 ? Be32(c.payload.data()) : 0;
  std::vector<std::uint8_t> payload;
  if (c.code == kQueryEeprom) {
    auto it = eeprom_.find(static_cast<std::uint16_t>(id));
    PutBe32(payload, it == eeprom_.end() ? 0 : it->second);
  } else {
    auto& bytes = c.code == kQueryCapability ? capability_bytes_ : status_bytes_;
    auto& words = c.code == kQueryCapability ? capability_words_ : status_words_;
    if (auto b = bytes.find(id); b != bytes.end()) {
      PutBe32(payload, static_cast<std::uint32_t>(b->second.size()));
      payload.insert(payload.end(), b->second.begin(), b->second.end());
      while (payload.size() % 4 != 0) payload.push_back(0);
    } else {
      auto w = words.find(id);
      PutBe32(payload, 0);
      PutBe32(payload, w == words.end() ? 0 : w->second);
    }
  }
  SendMessage(BuildReply(c.code, c.sequence, payload));
}

void Kv3301Device::SendMessage(std::vector<std::uint8_t> bytes) {
  auto shared = std::make_shared<std::vector<std::uint8_t>>(std::move(bytes));
  Later(reply_delay, "kv3301 reply", [this, shared] { SendIn(kMsgIn, std::move(*shared)); });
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
void Kv3301Device::SetMacAddress(const std::uint8_t mac[6]) { status_bytes_[11].assign(mac, mac + 6); }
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

}  // namespace kvsim::chips
