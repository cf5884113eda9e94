// KV3301 on USB: a boot loader that takes the firmware download, then the firmware's command
// protocol. Pipes in order: message-in, message-out, receive, transmit.
//
// Boot loader: the other-speed configuration's bmAttributes is 0x80 (the driver's sign that a
// download is needed); each 512-byte announcement on message-out {BE 0x10, chunk length,
// total 151,544, bytes remaining} is paired, by order, with the next transfer on the transmit
// pipe. The announcement's size (512, zero after its words), the chunk length, the count and
// the image header and CRC are checked; a bad download leaves the boot loader waiting for a
// new first chunk. A good one switches to the firmware `switch_delay` after the last chunk,
// with the same identity and endpoints (bmAttributes then 0xA0).
//
// Firmware: commands on message-out (32-byte header, big-endian but for the sequence word),
// each journalled with whether its sequence followed the previous one (START1 with sequence 1
// restarts the count); replies on message-in for queries 4, 6 and 66 from values a test sets.
// Transmit transfers and received transfers are handed to hooks for the radio models.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "usb/usb_device.h"

namespace kvsim::chips {

class Kv3301Device : public usb::UsbDevice {
 public:
  static constexpr std::uint8_t kMsgIn = 0x81, kMsgOut = 0x01, kRx = 0x82, kTx = 0x02;
  static constexpr std::uint32_t kImageLength = 151544;
  static constexpr std::uint8_t kVendorReset = 0x00;

  enum class Mode { BootLoader, Firmware };

  struct Command {
    plat::VTime time = 0;
    std::uint32_t length = 0;        // header length field
    std::uint32_t code = 0;
    std::uint32_t sequence = 0;
    std::uint32_t reply_wanted = 0;
    std::vector<std::uint8_t> payload;
    std::size_t wire_length = 0;     // bytes of the transfer
    bool framing_ok = true;          // length fits the transfer (one zero pad byte at 512 multiples)
    bool in_order = true;            // sequence = previous + 1 (mod 30), or START1 with 1
  };

  Kv3301Device(std::uint16_t vendor, std::uint16_t product);

  Mode mode() const { return mode_; }
  std::uint16_t vendor() const { return vendor_; }
  std::uint16_t product() const { return product_; }

  // Boot loader.
  plat::VTime switch_delay = 100 * plat::kMs;
  std::size_t announcements() const { return announcements_; }
  std::size_t chunks() const { return chunks_; }
  std::uint32_t received_bytes() const { return offset_; }
  // Why the last download was refused (empty when none was).
  const std::string& download_error() const { return download_error_; }
  int downloads() const { return downloads_; }
  int vendor_resets() const { return vendor_resets_; }

  // Firmware.
  plat::VTime reply_delay = 200 * plat::kUs;
  bool replies_enabled = true;
  const std::vector<Command>& journal() const { return journal_; }
  void ClearJournal() { journal_.clear(); }
  std::size_t sequence_errors() const { return sequence_errors_; }
  // Capability (query 4) and status (query 6) answers: a single word, or value bytes.
  void SetCapability(std::uint32_t id, std::uint32_t value);
  void SetCapabilityBytes(std::uint32_t id, std::vector<std::uint8_t> value);
  void SetStatus(std::uint32_t id, std::uint32_t value);
  void SetStatusBytes(std::uint32_t id, std::vector<std::uint8_t> value);
  void SetMacAddress(const std::uint8_t mac[6]);
  void SetEepromWord(std::uint16_t address, std::uint32_t value);
  // Sends a message on message-in as the firmware would (a test's late or stray reply).
  void SendMessage(std::vector<std::uint8_t> bytes);
  // Builds a reply header for `code` and `sequence` followed by `payload`.
  static std::vector<std::uint8_t> BuildReply(std::uint32_t code, std::uint32_t sequence,
                                              const std::vector<std::uint8_t>& payload);

  // Data pipes (firmware): every transmit transfer, and a received transfer to deliver.
  std::function<void(const std::vector<std::uint8_t>&)> on_transmit;
  std::function<void(const Command&)> on_command;
  std::size_t transmit_transfers() const { return transmit_transfers_; }
  void DeliverReceive(std::vector<std::uint8_t> transfer) { SendIn(kRx, std::move(transfer)); }

 protected:
  USB_DEVICE_DESCRIPTOR DeviceDescriptor() const override;
  std::vector<usb::EndpointConfig> Endpoints() const override;
  std::uint8_t ConfigAttributes(bool other_speed) const override;
  usb::ControlAnswer OnControl(const usb::SetupPacket& setup, const usb::Bytes& out, usb::Bytes& in) override;
  void OnOut(std::uint8_t endpoint, const usb::Bytes& data) override;
  void OnPowerLoss() override;

 private:
  struct Announcement {
    std::uint32_t magic, chunk, total, remaining;
    std::size_t size;  // bytes of the transfer: 512, zero after the four words
    bool zero_tail;
  };
  void Pair();
  void RefuseDownload(const std::string& why);
  void HandleCommand(const usb::Bytes& data);
  void Reply(const Command& c);
  void ResetFirmwareState();

  std::uint16_t vendor_, product_;
  Mode mode_ = Mode::BootLoader;
  // Download.
  std::vector<Announcement> pending_ann_;
  std::vector<usb::Bytes> pending_chunks_;
  std::vector<std::uint8_t> image_;
  std::uint32_t offset_ = 0;
  bool refused_ = false;
  std::string download_error_;
  std::size_t announcements_ = 0, chunks_ = 0;
  int downloads_ = 0;
  int vendor_resets_ = 0;
  plat::EventId switch_event_ = 0;
  // Firmware.
  std::vector<Command> journal_;
  int last_sequence_ = -1;
  std::size_t sequence_errors_ = 0;
  std::size_t transmit_transfers_ = 0;
  std::map<std::uint32_t, std::vector<std::uint8_t>> capability_bytes_, status_bytes_;
  std::map<std::uint32_t, std::uint32_t> capability_words_, status_words_;
  std::map<std::uint16_t, std::uint32_t> eeprom_;
};

}  // namespace kvsim::chips
