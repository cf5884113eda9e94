// KV3302 and KV3303 on USB: the microcode upload by vendor requests, then register commands.
// Pipes in order: transmit, receive, message-in, message-out.
//
// Microcode: request 0x30 (host to device, vendor) writes its data at word address wValue into
// the code store at 0xEE00..0xF7FF (outside: STALL); request 0x31 (device to host) answers one
// status byte, 0x00 when the whole store holds a valid image for this chip (the microcode then
// runs), 0x80 otherwise.
//
// Register commands on message-out (16-bit little-endian fields), served while the microcode
// runs: READ {0x0022, low address, high address} answered on message-in with
// {0x01, 0x90, low address, value, high address, value}; WRITE {0x0021, (address, value) x n};
// STOP {0x25, 0x00}. Registers are a 16-bit file with a journal of every access. Tests and
// radio models raise interrupt notices and retry reports on message-in.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "usb/usb_device.h"

namespace kvsim::chips {

class RegChipDevice : public usb::UsbDevice {
 public:
  static constexpr std::uint8_t kTx = 0x01, kRx = 0x81, kMsgIn = 0x82, kMsgOut = 0x02;
  static constexpr std::uint8_t kUcodeWrite = 0x30, kUcodeStatus = 0x31;
  static constexpr std::uint16_t kUcodeBase = 0xEE00;
  static constexpr std::uint32_t kUcodeLength = 5120;
  static constexpr std::uint16_t kCmdWrite = 0x0021, kCmdRead = 0x0022, kCmdStop = 0x0025;

  struct Access {
    plat::VTime time = 0;
    bool write = false;
    std::uint16_t address = 0;
    std::uint16_t value = 0;
  };

  // chip: 0x3302 or 0x3303.
  RegChipDevice(std::uint16_t chip, std::uint16_t vendor, std::uint16_t product);

  std::uint16_t chip() const { return chip_; }
  std::uint16_t vendor() const { return vendor_; }
  std::uint16_t product() const { return product_; }

  bool microcode_running() const { return running_; }
  int microcode_loads() const { return loads_; }
  // Microcode writes taken into the code store, and write requests that reached the device
  // (also those it answered with STALL, a fault switch's included).
  int microcode_writes() const { return ucode_writes_; }
  int microcode_requests() const;
  const std::vector<std::uint8_t>& code_store() const { return store_; }

  // The register file (without journal entries) and its journal.
  std::uint16_t Reg(std::uint16_t address) const { return regs_[address]; }
  void SetReg(std::uint16_t address, std::uint16_t value) { regs_[address] = value; }
  const std::vector<Access>& journal() const { return journal_; }
  void ClearJournal() { journal_.clear(); }
  // Register commands received (whole messages), and STOP commands among them.
  const std::vector<std::vector<std::uint8_t>>& commands() const { return commands_; }
  int stops() const { return stops_; }

  // Hooks for radio models: a write after it is stored; a read may change the value answered.
  std::function<void(std::uint16_t address, std::uint16_t value)> on_write;
  std::function<void(std::uint16_t address, std::uint16_t& value)> on_read;

  plat::VTime reply_delay = 150 * plat::kUs;
  bool replies_enabled = true;
  // Message-in notices: {0x01, 0x90, 0x9510, value} and {0x01, 0xA0, 0 x 8, retry count}.
  void RaiseInterruptNotice(std::uint16_t value = 0);
  void RaiseRetryReport(std::uint16_t retries);
  void SendMessage(std::vector<std::uint8_t> bytes);

  std::function<void(const std::vector<std::uint8_t>&)> on_transmit;
  std::size_t transmit_transfers() const { return transmit_transfers_; }
  void DeliverReceive(std::vector<std::uint8_t> transfer) { SendIn(kRx, std::move(transfer)); }

 protected:
  USB_DEVICE_DESCRIPTOR DeviceDescriptor() const override;
  std::vector<usb::EndpointConfig> Endpoints() const override;
  usb::ControlAnswer OnControl(const usb::SetupPacket& setup, const usb::Bytes& out, usb::Bytes& in) override;
  void OnOut(std::uint8_t endpoint, const usb::Bytes& data) override;
  void OnPowerLoss() override;

 private:
  void Command(const usb::Bytes& data);
  void ResetRegisters();

  std::uint16_t chip_, vendor_, product_;
  std::vector<std::uint8_t> store_;
  std::vector<bool> written_;
  bool running_ = false;
  int loads_ = 0;
  int ucode_writes_ = 0;
  std::vector<std::uint16_t> regs_;
  std::vector<Access> journal_;
  std::vector<std::vector<std::uint8_t>> commands_;
  int stops_ = 0;
  std::size_t transmit_transfers_ = 0;
};

}  // namespace kvsim::chips
