// KV3301 on USB: a boot loader that takes the firmware download, then the firmware: its command
// protocol, its own state, a radio on the world's medium, its key cache and ciphers (the world's,
// never the driver's), its receive filter, beacons and the transfer formats of both data pipes.
// Pipes in order: message-in, message-out, receive, transmit.
//
// Boot loader: the other-speed configuration's bmAttributes is 0x80 (the driver's sign that a
// download is needed); each 512-byte announcement on message-out {BE 0x10, chunk length,
// total 151,544, bytes remaining} is paired, by order, with the next transfer on the transmit
// pipe. The announcement's size (512, zero after its words), the chunk length, the count and
// the image header and CRC are checked; a bad download leaves the boot loader waiting for a
// new first chunk. A good one switches to the firmware `switch_delay` after the last chunk,
// with the same identity and endpoints (bmAttributes then 0xA0).
//
// Firmware: see sim/chips/README.md for what each command does, the rate choice, the filter
// and the transfer formats. Nothing is sent unasked except received frames: replies only to the
// queries 4, 6 and 66; no transmit status.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "usb/usb_device.h"
#include "world/crypto.h"
#include "world/frame.h"

namespace sim {
class Medium;
class Radio;
struct RxInfo;
}  // namespace sim

namespace kvsim::chips {

class Kv3301Device : public usb::UsbDevice {
 public:
  static constexpr std::uint8_t kMsgIn = 0x81, kMsgOut = 0x01, kRx = 0x82, kTx = 0x02;
  // Frames the firmware holds for the air (the one on the air included) before it takes no more.
  static constexpr std::size_t kTxFifoFrames = 4;
  static constexpr std::uint32_t kImageLength = 151544;
  static constexpr std::uint8_t kVendorReset = 0x00;
  static constexpr std::size_t kKeyEntries = 128, kKeyEntryLength = 368;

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
    bool payload_ok = true;          // the payload has the code's layout
  };

  // One key-cache entry as the firmware keeps it (from the 368-byte layout of command 30).
  struct KeyEntry {
    sim::MacAddr mac;                // zero for a key without address
    std::uint16_t bits = 0;
    std::uint16_t type = 0;          // 0 WEP, 2 AES-OCB, 3 AES-CCM, 0x10 TKIP, 0x20 CKIP, 7 clear
    std::vector<std::uint8_t> key;   // bits / 8 bytes
    std::array<std::uint8_t, 8> tx_mic{}, rx_mic{};  // entry offsets 78 and 86
    std::uint32_t xor_flag = 0;
  };

  struct Queue {
    std::uint32_t aifs = 0, cwmin_exp = 0, cwmax_exp = 0, burst_us = 0, type = 0, flags = 0;
  };

  // What the firmware keeps, for tests and the demo.
  struct State {
    bool running = false;
    std::uint32_t dev_flags = 0;     // command 53 word 0
    std::uint32_t mhz = 0;
    int channel = 0;                 // of the medium, 0 while untuned
    std::int32_t max_power = 0, antenna_reduction = 0;
    std::uint32_t ctl = 0;
    std::uint32_t resets = 0;        // commands 53 taken
    std::vector<std::uint8_t> rates;  // command 39 (802.11 rate bytes)
    std::int32_t rate_conn = -1;
    sim::MacAddr bssid;
    std::uint16_t aid = 0;
    bool bssid_set = false;
    int connections = 0;             // commands 12
    bool short_slot = false;
    std::uint16_t regdomain = 0;     // command 32
    std::uint32_t rx_filter = 0;     // command 51, device bits
    std::array<std::uint32_t, 2> mcast{};
    std::map<std::uint32_t, Queue> queues;
    std::map<std::uint32_t, std::uint32_t> config;  // command 5 words
    std::vector<std::uint8_t> beacon;
    std::uint32_t beacon_interval = 0;  // TU, 0: not beaconing
    bool adhoc = false;
    std::map<std::uint32_t, bool> leds;  // command 24
    std::array<std::uint32_t, 4> blink{};
    int blinks = 0;
    std::uint32_t led_mode = 0;      // command 33
    int flushes = 0;                 // commands 16
    int flush_transfers = 0;
  };

  struct Counters {
    std::size_t malformed = 0;       // commands and transfers that did not parse
    std::size_t tx_frames = 0;       // frames put on the air
    std::size_t tx_dropped = 0;      // well-formed frames not sent (not running, untuned, no key)
    std::size_t tx_encrypted = 0;
    std::size_t beacons = 0;
    std::size_t rx_heard = 0;
    std::size_t rx_filtered = 0;
    std::size_t rx_delivered = 0;
    std::size_t rx_overflow = 0;     // no read pending on the receive pipe
    std::size_t rx_decrypted = 0;
    std::size_t rx_decrypt_errors = 0;
    std::size_t rx_mic_errors = 0;
  };

  // Fault switches.
  struct Faults {
    int drop_replies = 0;             // the next N replies are not sent
    int wrong_reply_code = 0;         // the next N replies carry another code
    int reply_value_length = -1;      // >= 0: the L word of replies to 4 and 6
    bool rx_status_first = false;     // receive transfers with the status block first
    int rx_length_delta = 0;          // added to L of receive transfers
    int rx_word6_delta = 0;           // added to word 6 (frame length)
  };

  Kv3301Device(std::uint16_t vendor, std::uint16_t product);
  ~Kv3301Device() override;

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
  Faults faults;
  const std::vector<Command>& journal() const { return journal_; }
  void ClearJournal() { journal_.clear(); }
  std::size_t sequence_errors() const { return sequence_errors_; }
  const State& state() const { return state_; }
  const Counters& counters() const { return counters_; }
  const std::optional<KeyEntry>& key(std::size_t index) const { return keys_.at(index); }
  static const char* CommandName(std::uint32_t code);
  // Capability (query 4) and status (query 6) answers: a single word, or value bytes.
  void SetCapability(std::uint32_t id, std::uint32_t value);
  void SetCapabilityBytes(std::uint32_t id, std::vector<std::uint8_t> value);
  void SetStatus(std::uint32_t id, std::uint32_t value);
  void SetStatusBytes(std::uint32_t id, std::vector<std::uint8_t> value);
  void SetMacAddress(const std::uint8_t mac[6]);
  sim::MacAddr mac_address() const { return mac_; }
  void SetEepromWord(std::uint16_t address, std::uint32_t value);
  // Sends a message on message-in as the firmware would (a test's late or stray reply).
  void SendMessage(std::vector<std::uint8_t> bytes);
  // Builds a reply header for `code` and `sequence` followed by `payload`.
  static std::vector<std::uint8_t> BuildReply(std::uint32_t code, std::uint32_t sequence,
                                              const std::vector<std::uint8_t>& payload);

  // The radio: attached to a medium (it detaches with the device or with DetachRadio).
  void AttachRadio(sim::Medium& medium);
  void DetachRadio();
  sim::Radio* radio() { return radio_.get(); }
  // Transmit power used for every frame, dBm.
  int tx_power_dbm = 15;

  // Data pipes (firmware): every transmit transfer, and a received transfer to deliver.
  std::function<void(const std::vector<std::uint8_t>&)> on_transmit;
  std::function<void(const Command&)> on_command;
  std::size_t transmit_transfers() const { return transmit_transfers_; }
  void DeliverReceive(std::vector<std::uint8_t> transfer) { SendIn(kRx, std::move(transfer)); }
  // A received frame (with FCS) in the receive transfer format, with a status block.
  std::vector<std::uint8_t> ReceiveTransfer(const std::vector<std::uint8_t>& frame_with_fcs, std::uint32_t result,
                                            std::uint32_t decrypt, std::uint32_t signal,
                                            std::uint32_t rate_code = 0) const;
  // The rate (500 kb/s units) the firmware sends a frame at.
  int RateFor(const sim::Bytes& frame) const;

 protected:
  USB_DEVICE_DESCRIPTOR DeviceDescriptor() const override;
  std::vector<usb::EndpointConfig> Endpoints() const override;
  std::uint8_t ConfigAttributes(bool other_speed) const override;
  usb::ControlAnswer OnControl(const usb::SetupPacket& setup, const usb::Bytes& out, usb::Bytes& in) override;
  void OnOut(std::uint8_t endpoint, const usb::Bytes& data) override;
  // The transmit FIFO: while the radio holds kTxFifoFrames frames, transmit transfers wait.
  bool AcceptsOut(std::uint8_t endpoint) const override;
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
  bool Apply(Command& c);
  void Reply(const Command& c);
  void ResetFirmwareState();
  void SetRunning(bool on);
  void Tune(std::uint32_t flags, std::uint32_t mhz);
  void HandleTransmit(const usb::Bytes& data);
  void SendFrame(sim::Bytes frame);
  void StartBeacons();
  void BeaconTick();
  void StopBeacons();
  void Heard(const sim::Bytes& frame, const sim::RxInfo& info);
  bool Passes(const sim::FrameView& v) const;
  const KeyEntry* FindKey(const sim::FrameView& v, const sim::MacAddr& peer) const;
  std::optional<sim::crypto::Key> WorldKey(const KeyEntry& e, int key_index) const;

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
  int start_stage_ = 0;
  std::size_t sequence_errors_ = 0;
  std::size_t transmit_transfers_ = 0;
  std::map<std::uint32_t, std::vector<std::uint8_t>> capability_bytes_, status_bytes_;
  std::map<std::uint32_t, std::uint32_t> capability_words_, status_words_;
  std::map<std::uint16_t, std::uint32_t> eeprom_;
  sim::MacAddr mac_;
  State state_;
  Counters counters_;
  std::vector<std::optional<KeyEntry>> keys_;
  std::unique_ptr<sim::Radio> radio_;
  plat::EventId beacon_event_ = 0;
};

}  // namespace kvsim::chips
