#include "chips/regchip_device.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include <platform/faults.h>

#include "firmware/kyrusb_fwimage.h"

namespace kvsim::chips {

namespace {
std::uint16_t Le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
void PutLe16(std::vector<std::uint8_t>& v, std::uint16_t x) {
  v.push_back(static_cast<std::uint8_t>(x));
  v.push_back(static_cast<std::uint8_t>(x >> 8));
}
}  // namespace

RegChipDevice::RegChipDevice(std::uint16_t chip, std::uint16_t vendor, std::uint16_t product)
    : usb::UsbDevice(chip == 0x3303 ? "kv3303" : "kv3302"), chip_(chip), vendor_(vendor), product_(product) {
  store_.assign(kUcodeLength, 0);
  written_.assign(kUcodeLength, false);
  ResetRegisters();
}

void RegChipDevice::ResetRegisters() {
  regs_.assign(0x10000, 0);
  // Firmware window base (HAL register 0xEE1D) and the USB-speed byte behind it (1 = high speed).
  const std::uint16_t base = chip_ == 0x3303 ? 0xFB00 : 0xFA00;
  regs_[0xEE1D] = base;
  regs_[base + 1] = 1;
}

USB_DEVICE_DESCRIPTOR RegChipDevice::DeviceDescriptor() const {
  USB_DEVICE_DESCRIPTOR d{};
  d.bLength = 18;
  d.bDescriptorType = USB_DEVICE_DESCRIPTOR_TYPE;
  d.bcdUSB = 0x0200;
  d.bDeviceClass = 0xFF;
  d.bMaxPacketSize0 = 64;
  d.idVendor = vendor_;
  d.idProduct = product_;
  d.bcdDevice = chip_ == 0x3303 ? 0x0003 : 0x0002;
  d.bNumConfigurations = 1;
  return d;
}

std::vector<usb::EndpointConfig> RegChipDevice::Endpoints() const {
  return {{kTx, USB_ENDPOINT_TYPE_BULK, 512, 0},
          {kRx, USB_ENDPOINT_TYPE_BULK, 512, 0},
          {kMsgIn, USB_ENDPOINT_TYPE_INTERRUPT, 64, 1},
          {kMsgOut, USB_ENDPOINT_TYPE_BULK, 64, 0}};
}

usb::ControlAnswer RegChipDevice::OnControl(const usb::SetupPacket& s, const usb::Bytes& out, usb::Bytes& in) {
  if ((s.request_type & 0x60) != USB_TYPE_VENDOR) return usb::ControlAnswer::NotHandled;
  if (s.request_type == 0x40 && s.request == kUcodeWrite) {
    if (s.value < kUcodeBase) return usb::ControlAnswer::Stall;
    std::size_t offset = static_cast<std::size_t>(s.value - kUcodeBase) * 2;
    if (offset + out.size() > kUcodeLength) return usb::ControlAnswer::Stall;
    ++ucode_writes_;
    if (s.value == kUcodeBase) std::fill(written_.begin(), written_.end(), false);  // a new upload
    running_ = false;
    std::copy(out.begin(), out.end(), store_.begin() + static_cast<std::ptrdiff_t>(offset));
    std::fill(written_.begin() + static_cast<std::ptrdiff_t>(offset),
              written_.begin() + static_cast<std::ptrdiff_t>(offset + out.size()), true);
    return usb::ControlAnswer::Ack;
  }
  if (s.request_type == 0xC0 && s.request == kUcodeStatus) {
    bool complete = std::all_of(written_.begin(), written_.end(), [](bool w) { return w; });
    bool ok = complete && kyrusb_img_check(store_.data(), store_.size(), KYRUSB_IMG_MAGIC_MICROCODE, chip_) == 0;
    if (ok && !running_) {
      running_ = true;
      ++loads_;
      TraceNote("microcode running");
    }
    in = {static_cast<std::uint8_t>(ok ? 0x00 : 0x80)};
    return usb::ControlAnswer::Ack;
  }
  return usb::ControlAnswer::Stall;
}

int RegChipDevice::microcode_requests() const {
  const auto& log = control_log();
  return static_cast<int>(std::count_if(log.begin(), log.end(), [](const usb::ControlRecord& r) {
    return r.setup.request_type == 0x40 && r.setup.request == kUcodeWrite;
  }));
}

void RegChipDevice::OnOut(std::uint8_t endpoint, const usb::Bytes& data) {
  if (endpoint == kMsgOut) {
    Command(data);
  } else if (endpoint == kTx && running_) {
    ++transmit_transfers_;
    if (on_transmit) on_transmit(data);
  }
}

void RegChipDevice::Command(const usb::Bytes& data) {
  commands_.push_back(data);
  if (!running_ || data.size() < 2) return;
  const plat::VTime now = plat::Machine::Current().Now();
  switch (Le16(data.data())) {
    case kCmdWrite:
      for (std::size_t i = 2; i + 4 <= data.size(); i += 4) {
        std::uint16_t a = Le16(&data[i]), v = Le16(&data[i + 2]);
        regs_[a] = v;
        journal_.push_back({now, true, a, v});
        if (on_write) on_write(a, v);
      }
      break;
    case kCmdRead: {
      if (data.size() < 6) break;
      std::vector<std::uint8_t> reply = {0x01, 0x90};
      for (std::size_t i = 2; i < 6; i += 2) {
        std::uint16_t a = Le16(&data[i]);
        std::uint16_t v = regs_[a];
        if (on_read) on_read(a, v);
        journal_.push_back({now, false, a, v});
        PutLe16(reply, a);
        PutLe16(reply, v);
      }
      if (replies_enabled && !plat::faults::Hit("usb.reply", name())) SendMessage(std::move(reply));
      break;
    }
    case kCmdStop:
      ++stops_;
      TraceNote("stop command");
      break;
    default:
      break;
  }
}

void RegChipDevice::SendMessage(std::vector<std::uint8_t> bytes) {
  auto shared = std::make_shared<std::vector<std::uint8_t>>(std::move(bytes));
  Later(reply_delay, name() + " message", [this, shared] { SendIn(kMsgIn, std::move(*shared)); });
}

void RegChipDevice::RaiseInterruptNotice(std::uint16_t value) {
  std::vector<std::uint8_t> m = {0x01, 0x90};
  PutLe16(m, 0x9510);
  PutLe16(m, value);
  SendMessage(std::move(m));
}

void RegChipDevice::RaiseRetryReport(std::uint16_t retries) {
  std::vector<std::uint8_t> m(12, 0);
  m[0] = 0x01;
  m[1] = 0xA0;
  m[10] = static_cast<std::uint8_t>(retries);
  m[11] = static_cast<std::uint8_t>(retries >> 8);
  SendMessage(std::move(m));
}

void RegChipDevice::OnPowerLoss() {
  running_ = false;
  std::fill(store_.begin(), store_.end(), 0);
  std::fill(written_.begin(), written_.end(), false);
  ResetRegisters();
}

}  // namespace kvsim::chips
