/*
 * Models a USB radio adapter whose driver uploads microcode and then works through 16-bit
 * registers. OnControl fills the code store and sets running_ once a complete image checks out;
 * until then Command only logs messages and OnOut drops transmit data. Register commands go
 * through WriteWord and ReadWord, which sit on Reg and SetReg and pass accesses on to the RF model
 * and the air side. Answers leave through Reply and SendMessage after a simulated delay. Power
 * loss clears the code store and registers, so the driver must upload again, while the EEPROM
 * stays.
 */
#include "chips/regchip_device.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include <platform/faults.h>

#include "firmware/kyrusb_fwimage.h"
#include "world/medium.h"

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
  SetProduct(Preset(chip_, RfTypes(chip_).front()));
  // regs_ is empty until this call, and Reg and SetReg index it without a bounds check.
  ResetRegisters();
  // The RF front end tunes the radio and switches it.
  rf_.on_change = [this] {
    front_end_ = rf_.front_end_on();
    TuneRadio(rf_.channel());
  };
}

RegChipDevice::~RegChipDevice() { DetachRadio(); }

std::vector<std::uint8_t> RegChipDevice::RfTypes(std::uint16_t chip) {
  if (chip == 0x3303) return {4, 5, 10, 13};
  return {4, 5, 8, 9, 10};
}

RegChipDevice::Product RegChipDevice::Preset(std::uint16_t chip, std::uint8_t rf_type) {
  Product p;
  p.regcode = 16;  // United States
  // rf_type() turns nibble 4 with bit 7 back into 10, so the two mappings must change together.
  p.rf_type = rf_type == 10 ? 4 : rf_type;
  p.rf_bit7 = rf_type == 10;
  p.rf_bit13 = true;
  p.mac = {0x02, 0x4B, 0x56, static_cast<std::uint8_t>(chip & 0xFF), 0x00, rf_type};
  p.option = (rf_type == 8 || rf_type == 9) ? 0x81 : 0x00;
  // The values run from 40 to 69, and on a given channel neighbouring sets differ by 4, so a
  // mixed-up set shows.
  for (int k = 0; k < 5; ++k)
    for (int ch = 0; ch < 14; ++ch) p.power2g[k][ch] = static_cast<std::uint8_t>(40 + 4 * k + ch);
  for (int i = 0; i < 15; ++i) {
    p.cal5_p0[i] = static_cast<std::uint8_t>(30 + 2 * i);
    p.cal5_p12[i] = static_cast<std::uint8_t>(50 + 3 * i);
    p.cal5_p3[i] = static_cast<std::uint8_t>(60 + i);
  }
  p.byte75 = 0x5A;
  p.usb_vendor = 0x1B3A;
  // Uses the requested type, not the nibble stored above: type 10 gives 0x330A.
  p.usb_product = static_cast<std::uint16_t>(0x3300 | rf_type);
  p.antenna_map = (rf_type == 8 || rf_type == 9) ? 0xC155 : 0;
  return p;
}

// Fields are placed by byte offset and packed into little-endian words at the end, so byte 2i is
// the low half of word i. Bytes no field covers stay 0.
std::vector<std::uint16_t> RegChipDevice::EepromOf(const Product& p) {
  std::vector<std::uint8_t> bytes(kEepromWords * 2, 0);
  auto put16 = [&](std::size_t at, std::uint16_t v) {
    bytes[at] = static_cast<std::uint8_t>(v);
    bytes[at + 1] = static_cast<std::uint8_t>(v >> 8);
  };
  put16(2, p.regcode);
  // The type 10 preset gives 0x0004 | 0x0080 | 0x2000 = 0x2084.
  put16(4, static_cast<std::uint16_t>((p.rf_type & 0x0F) | (p.rf_bit7 ? 0x80 : 0) | (p.rf_bit9 ? 0x200 : 0) |
                                      (p.rf_bit11 ? 0x800 : 0) | (p.rf_bit13 ? 0x2000 : 0)));
  put16(6, p.rf_flags);
  for (int i = 0; i < 6; ++i) bytes[8 + i] = p.mac[i];
  bytes[15] = p.option;
  // Indexed by power set P0 to P4, which do not lie in ascending order. Each table of 14 or 15
  // bytes has a 16-byte slot to itself.
  static constexpr std::size_t kPowerAt[5] = {32, 144, 112, 80, 16};
  for (int k = 0; k < 5; ++k)
    for (int ch = 0; ch < 14; ++ch) bytes[kPowerAt[k] + ch] = p.power2g[k][ch];
  for (int i = 0; i < 15; ++i) {
    bytes[96 + i] = p.cal5_p0[i];
    bytes[160 + i] = p.cal5_p12[i];
    bytes[128 + i] = p.cal5_p3[i];
  }
  put16(60, p.usb_vendor);
  put16(62, p.usb_product);
  bytes[75] = p.byte75;
  put16(78, p.antenna_map);
  // 0xC1 and 0xCA are word indices, hence the doubling to byte offsets.
  put16(2 * 0xC1, p.eeprom_version);
  put16(2 * 0xCA, p.regcap);
  std::vector<std::uint16_t> words(kEepromWords);
  for (std::size_t i = 0; i < kEepromWords; ++i) words[i] = Le16(&bytes[2 * i]);
  return words;
}

// Replaces the whole EEPROM, dropping words written earlier. Later EEPROM writes do not flow back
// into product_desc_, which rf_type() reads.
void RegChipDevice::SetProduct(const Product& product) {
  product_desc_ = product;
  eeprom_ = EepromOf(product);
}

// Addresses 0xF817 to 0xF916 come from eeprom_, which hides the same range of regs_. This lookup
// skips the RF model's read hook, the journal and on_read.
std::uint16_t RegChipDevice::Reg(std::uint16_t address) const {
  return InEeprom(address) ? eeprom_[address - kEepromBase] : regs_[address];
}

void RegChipDevice::SetReg(std::uint16_t address, std::uint16_t value) {
  if (InEeprom(address))
    eeprom_[address - kEepromBase] = value;
  else
    regs_[address] = value;
}

std::uint16_t RegChipDevice::ReadWord(std::uint16_t address) {
  std::uint16_t v = Reg(address);
  rf_.OnRead(address, v);
  return v;
}

void RegChipDevice::WriteWord(std::uint16_t address, std::uint16_t value) {
  // Judged by the bracket state before this write. A violating write is recorded but still stored.
  if (address >= kPhyFirst && address <= kPhyLast && !PhyAccessOpen()) violations_.push_back(address);
  if (InEeprom(address)) ++eeprom_writes_;
  // PHY registers hold a byte.
  SetReg(address, address >= kPhyFirst && address <= kPhyLast ? static_cast<std::uint16_t>(value & 0xFF) : value);
  const plat::VTime now = plat::Machine::Exists() ? plat::Machine::Current().Now() : 0;
  // The value is already stored here, because the update functions take no arguments and have to
  // find it in the registers.
  switch (address) {
    case kGpio:
      led_timeline_.push_back({now, address, value});
      // Bit 0 reads back as the switch, not as written: with the radio allowed, writing 0x100
      // leaves 0x101. The LED timeline keeps the raw value.
      SetReg(address, static_cast<std::uint16_t>((value & ~1u) | (switch_allowed_ ? 1 : 0)));
      break;
    case 0x9644:
      led_timeline_.push_back({now, address, value});
      break;
    case kBeaconUpload:
      if (value == 0) {
        fifo_.clear();
        fifo_len_seen_ = false;
        SetReg(address, 0);
      } else if (value & 1) {
        // The FIFO is copied, not emptied; only writing 0 clears it.
        beacon_ = fifo_;
        ++beacon_loads_;
        SetReg(address, 0x3);
        BeaconControl();
      }
      break;
    case kBeaconFifo:
      ++fifo_writes_;
      // The length is skipped, since the FIFO's own size serves. A 3-byte beacon takes four
      // writes: 2, then the three bytes.
      if (!fifo_len_seen_)
        fifo_len_seen_ = true;
      else
        fifo_.push_back(static_cast<std::uint8_t>(value));
      break;
    case 0x9610:
    case 0x9612:
    case 0x9614:
      UpdateAddress();
      break;
    case 0x9520:
    case 0x9522:
      BeaconControl();
      break;
    case 0x9674:
      UpdateMonitor();
      break;
    case kKeyAddr:
      // The address's low half comes last: the strobe bit is in the high half written before it.
      if (Reg(kKeyAddr + 2) & 0x8000) {
        // With 0x1234 in the low data register and 0xABCD in the high one, this stores 0xABCD1234.
        // The index wraps at 0x200 entries, so at() cannot throw.
        key_ram_.at(value % key_ram_.size()) = static_cast<std::uint32_t>(Reg(kKeyData + 2)) << 16 | Reg(kKeyData);
        ++key_ram_writes_;
      }
      break;
    default:
      break;
  }
  // Runs last, so the RF model finds the registers as the cases above left them. It is given the
  // value as sent, not the masked PHY byte.
  rf_.OnWrite(address, value);
}

// Goes through SetReg, so a switch change adds no LED entry. The flag is kept apart from the
// register so that ResetRegisters can restore the bit.
void RegChipDevice::SetRadioSwitch(bool allowed) {
  switch_allowed_ = allowed;
  SetReg(kGpio, static_cast<std::uint16_t>((Reg(kGpio) & ~1u) | (allowed ? 1 : 0)));
  UpdateRadio();
}

std::uint32_t RegChipDevice::KeyRam(std::uint16_t address) const { return key_ram_.at(address % key_ram_.size()); }

void RegChipDevice::ResetRegisters() {
  regs_.assign(0x10000, 0);
  // Firmware window base (HAL register 0xEE1D) and the USB-speed byte behind it (1 = high speed).
  const std::uint16_t base = chip_ == 0x3303 ? 0xFB00 : 0xFA00;
  regs_[0xEE1D] = base;
  regs_[base + 1] = 1;
  // The bracket starts closed: PHY writes count as violations until the driver clears bit 7.
  regs_[kPhyAccess] = kPhyClosed;
  regs_[kGpio] = switch_allowed_ ? 1 : 0;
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
    // wValue counts 16-bit words, so 0xEE40 is byte offset 128. The last word, 0xF7FF, is offset
    // 5118 and leaves room for two bytes.
    std::size_t offset = static_cast<std::size_t>(s.value - kUcodeBase) * 2;
    if (offset + out.size() > kUcodeLength) return usb::ControlAnswer::Stall;
    ++ucode_writes_;
    // An upload has to begin with the chunk at the base address, as that chunk forgets everything
    // marked before it.
    if (s.value == kUcodeBase) std::fill(written_.begin(), written_.end(), false);  // a new upload
    // Every accepted chunk stops the microcode; only a later status request can start it again.
    running_ = false;
    UpdateRadio();
    std::copy(out.begin(), out.end(), store_.begin() + static_cast<std::ptrdiff_t>(offset));
    std::fill(written_.begin() + static_cast<std::ptrdiff_t>(offset),
              written_.begin() + static_cast<std::ptrdiff_t>(offset + out.size()), true);
    return usb::ControlAnswer::Ack;
  }
  if (s.request_type == 0xC0 && s.request == kUcodeStatus) {
    // The store keeps bytes of the previous image, so without this map a partial upload over a
    // valid one could pass the check.
    bool complete = std::all_of(written_.begin(), written_.end(), [](bool w) { return w; });
    bool ok = complete && kyrusb_img_check(store_.data(), store_.size(), KYRUSB_IMG_MAGIC_MICROCODE, chip_) == 0;
    // Repeated status polls must not count as further loads.
    if (ok && !running_) {
      running_ = true;
      ++loads_;
      TraceNote("microcode running");
      UpdateRadio();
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
    Transmit(data);
  }
}

// Only the transmit pipe is ever held back. The null test on radio_ must stay ahead of pending().
bool RegChipDevice::AcceptsOut(std::uint8_t endpoint) const {
  // Frames a stopped chip or a radio that is off would drop are taken at once.
  return endpoint != kTx || !running_ || !radio_ || !radio_on() || radio_->pending() < kTxFifoFrames;
}

void RegChipDevice::Command(const usb::Bytes& data) {
  commands_.push_back(data);
  if (!running_ || data.size() < 2) return;
  const plat::VTime now = plat::Machine::Current().Now();
  switch (Le16(data.data())) {
    case kCmdWrite:
      // Takes whole address and value pairs only: a 12-byte message yields the pairs at 2 and 6,
      // and its last two bytes are ignored.
      for (std::size_t i = 2; i + 4 <= data.size(); i += 4) {
        std::uint16_t a = Le16(&data[i]), v = Le16(&data[i + 2]);
        WriteWord(a, v);
        journal_.push_back({now, true, a, v});
        if (on_write) on_write(a, v);
      }
      break;
    case kCmdRead: {
      if (data.size() < 6) break;
      std::vector<std::uint8_t> reply = {0x01, 0x90};
      for (std::size_t i = 2; i < 6; i += 2) {
        std::uint16_t a = Le16(&data[i]);
        std::uint16_t v = ReadWord(a);
        // The hook may change v, so it comes before the journal and the reply. The stored register
        // keeps its own value.
        if (on_read) on_read(a, v);
        journal_.push_back({now, false, a, v});
        PutLe16(reply, a);
        PutLe16(reply, v);
      }
      // Suppressing the reply here leaves the reads done and journaled, and uses up no entry of
      // reply_faults_.
      if (replies_enabled && !plat::faults::Hit("usb.reply", name())) Reply(std::move(reply), Le16(&data[2]), Le16(&data[4]));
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

void RegChipDevice::Reply(std::vector<std::uint8_t> reply, std::uint16_t lo, std::uint16_t hi) {
  (void)hi;
  if (reply_faults_.empty()) {
    ++replies_sent_;
    SendMessage(std::move(reply));
    return;
  }
  ReplyFault f = reply_faults_.front();
  reply_faults_.pop_front();
  switch (f.kind) {
    case ReplyFault::Kind::Drop:
      TraceNote("reply dropped");
      return;
    case ReplyFault::Kind::Late: {
      ++replies_sent_;
      auto shared = std::make_shared<std::vector<std::uint8_t>>(std::move(reply));
      // Uses the fault's own delay in place of reply_delay.
      Later(f.delay, name() + " late reply", [this, shared] { SendIn(kMsgIn, std::move(*shared)); });
      return;
    }
    case ReplyFault::Kind::Pairs: {
      // The READ's pairs first, then further pairs of made-up addresses.
      int pairs = std::clamp(f.pairs, 0, 15);
      // Two header bytes plus four per pair. With 5 pairs, the two real ones are followed by lo +
      // 0x102 to lo + 0x104; the limit of 15 makes 62 bytes, which fits the 64-byte endpoint.
      reply.resize(2 + 4 * std::min(pairs, 2));
      for (int k = 2; k < pairs; ++k) {
        PutLe16(reply, static_cast<std::uint16_t>(lo + 0x100 + k));
        PutLe16(reply, 0xEEEE);
      }
      ++replies_sent_;
      SendMessage(std::move(reply));
      return;
    }
  }
}

// Has the two-pair shape of a READ answer, but takes no reply fault and is not counted in
// replies_sent_.
void RegChipDevice::SendUnsolicitedReply(std::uint16_t address, std::uint16_t value) {
  std::vector<std::uint8_t> m = {0x01, 0x90};
  PutLe16(m, address);
  PutLe16(m, value);
  PutLe16(m, static_cast<std::uint16_t>(address + 1));
  PutLe16(m, 0);
  SendMessage(std::move(m));
}

void RegChipDevice::SendMessage(std::vector<std::uint8_t> bytes) {
  // reply_delay is read when the message is queued, so changing it does not move messages already
  // waiting.
  Later(reply_delay, name() + " message", [this, bytes = std::move(bytes)]() mutable { SendIn(kMsgIn, std::move(bytes)); });
}

void RegChipDevice::RaiseInterruptNotice(std::uint16_t value) {
  std::vector<std::uint8_t> m = {0x01, 0x90};
  // Shares its header with register replies; the address 0x9510 and the single pair set it apart.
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
  // Must come before UpdateAddress and UpdateMonitor, which work from the register contents.
  ResetRegisters();
  StopBeacons();
  rx_records_.clear();
  UpdateAddress();
  UpdateMonitor();
  rf_.Reset();
  // Comes last, once the microcode, registers and RF model are all in their reset state.
  UpdateRadio();
}

}  // namespace kvsim::chips
