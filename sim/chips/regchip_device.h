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
//
// The EEPROM is 256 16-bit words at device addresses 0xF817 upward, built from a product
// description and kept across power loss (writes to it are kept too). PHY registers are bytes
// at 0x9000 + r (r = 0x000..0x3FC); a write there while bit 7 of 0x9680 (the PHY access bracket)
// is set counts as a bracket violation.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chips/regchip_rf.h"
#include "usb/usb_device.h"
#include "world/frame.h"

namespace sim {
class Medium;
class Radio;
struct RxInfo;
}  // namespace sim

namespace kvsim::chips {

class RegChipDevice : public usb::UsbDevice {
 public:
  static constexpr std::uint8_t kTx = 0x01, kRx = 0x81, kMsgIn = 0x82, kMsgOut = 0x02;
  // Frames the chip holds for the air (the one on the air included) before it takes no more.
  static constexpr std::size_t kTxFifoFrames = 4;
  static constexpr std::uint8_t kUcodeWrite = 0x30, kUcodeStatus = 0x31;
  static constexpr std::uint16_t kUcodeBase = 0xEE00;
  static constexpr std::uint32_t kUcodeLength = 5120;
  static constexpr std::uint16_t kCmdWrite = 0x0021, kCmdRead = 0x0022, kCmdStop = 0x0025;

  static constexpr std::uint16_t kEepromBase = 0xF817;
  static constexpr std::size_t kEepromWords = 256;
  static constexpr std::uint16_t kPhyFirst = 0x9000, kPhyLast = 0x93FF, kPhyAccess = 0x9680;
  static constexpr std::uint16_t kPhyClosed = 0x80;

  // What the EEPROM says about the adapter (image byte offsets in the comments).
  struct Product {
    std::uint16_t regcode = 16;             // 2-3 regulatory code
    std::uint8_t rf_type = 4;               // 4-5 RF word: low nibble ...
    bool rf_bit7 = false;                   // ... bit 7 (type 4 with it is type 10), 9, 11, 13
    bool rf_bit9 = false;
    bool rf_bit11 = false;
    bool rf_bit13 = false;
    std::uint16_t rf_flags = 0;             // 6-7 RF flags word
    std::array<std::uint8_t, 6> mac{};      // 8-13
    std::uint8_t option = 0;                // 15 RF option byte
    // 2.4 GHz power values per channel 1..14: P0 at 32, P1 at 144, P2 at 112, P3 at 80, P4 at 16.
    std::array<std::array<std::uint8_t, 14>, 5> power2g{};
    // 5 GHz calibration points 0..14: P0 at 96, P1/P2 at 160, P3 at 128.
    std::array<std::uint8_t, 15> cal5_p0{}, cal5_p12{}, cal5_p3{};
    std::uint16_t usb_vendor = 0;           // 60-61
    std::uint16_t usb_product = 0;          // 62-63
    std::uint8_t byte75 = 0;                // 75
    std::uint16_t antenna_map = 0;          // 78-79
    std::uint16_t eeprom_version = 0x5003;  // word 0xC1
    std::uint16_t regcap = 0;               // word 0xCA, regulatory capability word
  };
  // RF types the chip's adapters are built with: KV3302 4, 5, 8, 9, 10; KV3303 4, 5, 10, 13.
  static std::vector<std::uint8_t> RfTypes(std::uint16_t chip);
  // A product of that chip and RF type (10: nibble 4 with bit 7), with its own MAC address.
  static Product Preset(std::uint16_t chip, std::uint8_t rf_type);
  static std::vector<std::uint16_t> EepromOf(const Product& product);

  // Fault switches for the register replies, taken one per reply in order.
  struct ReplyFault {
    enum class Kind { Drop, Late, Pairs } kind = Kind::Drop;
    int pairs = 2;                           // Pairs: 0..15 pairs in the reply
    plat::VTime delay = 3 * plat::kSec;      // Late: sent this long after the READ
  };

  struct Access {
    plat::VTime time = 0;
    bool write = false;
    std::uint16_t address = 0;
    std::uint16_t value = 0;
  };

  // chip: 0x3302 or 0x3303.
  RegChipDevice(std::uint16_t chip, std::uint16_t vendor, std::uint16_t product);
  ~RegChipDevice() override;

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
  std::uint16_t Reg(std::uint16_t address) const;
  void SetReg(std::uint16_t address, std::uint16_t value);
  // PHY register r (0x000..0x3FC) as the chip holds it.
  std::uint8_t Phy(std::uint16_t r) const { return static_cast<std::uint8_t>(Reg(static_cast<std::uint16_t>(kPhyFirst + r))); }
  bool PhyAccessOpen() const { return (Reg(kPhyAccess) & kPhyClosed) == 0; }
  // PHY writes taken while the bracket was closed, with their device addresses.
  int bracket_violations() const { return static_cast<int>(violations_.size()); }
  const std::vector<std::uint16_t>& violation_addresses() const { return violations_; }

  // The EEPROM (survives power loss).
  void SetProduct(const Product& product);
  const Product& product_description() const { return product_desc_; }
  std::uint16_t EepromWord(std::size_t index) const { return eeprom_.at(index); }
  void SetEepromWord(std::size_t index, std::uint16_t value) { eeprom_.at(index) = value; }
  // Image byte i as the driver reads it (byte 2i = low byte of word i).
  std::uint8_t EepromByte(std::size_t i) const {
    return static_cast<std::uint8_t>(eeprom_.at(i / 2) >> (8 * (i % 2)));
  }
  int eeprom_writes() const { return eeprom_writes_; }

  void AddReplyFault(ReplyFault fault) { reply_faults_.push_back(fault); }
  std::size_t replies_sent() const { return replies_sent_; }
  // A register reply no READ asked for, and a message of an unknown type.
  void SendUnsolicitedReply(std::uint16_t address, std::uint16_t value);
  void SendUnknownMessage(std::vector<std::uint8_t> bytes) { SendMessage(std::move(bytes)); }
  const std::vector<Access>& journal() const { return journal_; }
  void ClearJournal() { journal_.clear(); }
  // Register commands received (whole messages), and STOP commands among them.
  const std::vector<std::vector<std::uint8_t>>& commands() const { return commands_; }
  void ClearCommands() { commands_.clear(); }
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

  // Radio switch: an input at 0x85C0 bit 0 (1 = radio allowed, the default) that writes of the
  // register leave alone.
  static constexpr std::uint16_t kGpio = 0x85C0;
  void SetRadioSwitch(bool allowed);
  bool radio_switch() const { return switch_allowed_; }

  // LED outputs as written: 0x9644 (0x300 lit, 0 dark) and 0x85C0 (0x100 lit, 0x101 dark), with
  // the time of each write.
  struct LedWrite {
    plat::VTime time = 0;
    std::uint16_t address = 0;
    std::uint16_t value = 0;
  };
  const std::vector<LedWrite>& led_timeline() const { return led_timeline_; }

  // Beacon FIFO: 0x9694 := 0 empties it and clears bit 1; the first 0x9670 write after that is the
  // length - 1, each further one a beacon byte; 0x9694 := 1 loads the FIFO and sets bit 1.
  static constexpr std::uint16_t kBeaconUpload = 0x9694, kBeaconFifo = 0x9670;
  const std::vector<std::uint8_t>& beacon() const { return beacon_; }
  int beacon_loads() const { return beacon_loads_; }
  int beacon_fifo_writes() const { return fifo_writes_; }

  // Key RAM: 0x9710/0x9712 hold the data word, 0x970C/0x970E := address | 0x80000000 stores it.
  static constexpr std::uint16_t kKeyData = 0x9710, kKeyAddr = 0x970C;
  std::uint32_t KeyRam(std::uint16_t address) const;
  int key_ram_writes() const { return key_ram_writes_; }

  // The radio front end behind the PHY registers (regchip_rf.h): the channel the RF words tuned,
  // the front end's switch, transmit power, receive antenna, lock and power detectors.
  RegChipRf& rf() { return rf_; }
  const RegChipRf& rf() const { return rf_; }
  // RF type of the product (the RF word's low nibble; 4 with bit 7 is 10).
  int rf_type() const { return product_desc_.rf_type == 4 && product_desc_.rf_bit7 ? 10 : product_desc_.rf_type & 0x0F; }
  // For frames put on the medium, and added to the signal of frames heard.
  int tx_power_dbm(int rate = 2) const { return rf_.tx_power_dbm(rate); }
  int rx_offset_db() const { return rf_.rx_offset_db(); }

  std::function<void(const std::vector<std::uint8_t>&)> on_transmit;
  std::size_t transmit_transfers() const { return transmit_transfers_; }
  void DeliverReceive(std::vector<std::uint8_t> transfer) { SendIn(kRx, std::move(transfer)); }

  // ---- The chip on the air (regchip_air.cpp) ----
  // The radio, named "kv3302 <mac>" / "kv3303 <mac>", on the world's medium; it detaches with the
  // device or with DetachRadio. It is on while the microcode runs, it is tuned and the front end
  // is on (the radio switch is only an input the driver reads), and it answers (ACKs) the
  // station address in 0x9610..0x9614.
  void AttachRadio(sim::Medium& medium);
  void DetachRadio();
  sim::Radio* radio() { return radio_.get(); }
  // Tunes the radio to a channel (0: untuned); the RF front end calls it from the RF words.
  void TuneRadio(int channel);
  int tuned_channel() const { return channel_; }
  // The front end's power switch.
  void SetFrontEnd(bool on);
  bool radio_on() const;

  // The transmit transfers, parsed: the header fields, the MPDU put on the air (encrypted), or
  // why the transfer was dropped; the completion fills retries and acked.
  struct TxRecord {
    plat::VTime time = 0;
    std::size_t length = 0;
    std::string error;  // empty: sent
    int rate = 0;       // 500 kb/s units
    bool short_preamble = false, no_ack = false, encrypted = false;
    sim::Bytes mpdu;
    bool done = false, acked = false;
    int retries = 0;
  };
  // The last records in a ring, oldest first; total() counts every record. A new record takes
  // the slot of the one it lets go, and with it that record's MPDU buffer.
  class TxJournal {
   public:
    class const_iterator {
     public:
      using iterator_category = std::forward_iterator_tag;
      using value_type = TxRecord;
      using difference_type = std::ptrdiff_t;
      using pointer = const TxRecord*;
      using reference = const TxRecord&;
      const_iterator() = default;
      const_iterator(const TxJournal* j, std::size_t i) : j_(j), i_(i) {}
      reference operator*() const { return (*j_)[i_]; }
      pointer operator->() const { return &(*j_)[i_]; }
      const_iterator& operator++() {
        ++i_;
        return *this;
      }
      const_iterator operator++(int) {
        const_iterator t = *this;
        ++i_;
        return t;
      }
      bool operator==(const const_iterator& o) const { return i_ == o.i_; }

     private:
      const TxJournal* j_ = nullptr;
      std::size_t i_ = 0;
    };

    explicit TxJournal(std::size_t capacity) : slots_(capacity == 0 ? 1 : capacity) {}
    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    std::size_t capacity() const { return slots_.size(); }
    std::uint64_t total() const { return dropped_ + count_; }
    const TxRecord& operator[](std::size_t i) const { return slots_[(head_ + i) % slots_.size()]; }
    const TxRecord& front() const { return (*this)[0]; }
    const TxRecord& back() const { return (*this)[count_ - 1]; }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, count_}; }
    // Record `number` (counted from the first), or null once it has been let go.
    TxRecord* Find(std::uint64_t number) {
      if (number < dropped_ || number >= total()) return nullptr;
      return &slots_[(head_ + static_cast<std::size_t>(number - dropped_)) % slots_.size()];
    }
    // The MPDU buffer of the record the next one lets go (empty while the ring has room).
    sim::Bytes TakeSpare() { return count_ == slots_.size() ? std::move(slots_[head_].mpdu) : sim::Bytes{}; }
    // Appends a record; returns its number.
    std::uint64_t Push(TxRecord&& rec);
    // Keeps the last `capacity` records from now on (the newest of those held stay).
    void Resize(std::size_t capacity);

   private:
    std::vector<TxRecord> slots_;
    std::size_t head_ = 0, count_ = 0;
    std::uint64_t dropped_ = 0;  // records let go from the front
  };
  static constexpr std::size_t kTxJournalLength = 256;
  const TxJournal& tx_journal() const { return tx_journal_; }
  std::uint64_t tx_journal_total() const { return tx_journal_.total(); }
  // Keeps the last `records` transmit records instead (a test reading more of a long run).
  void set_tx_journal_length(std::size_t records) { tx_journal_.Resize(records); }

  // How heard frames are packed into receive transfers: up to `records` per transfer (1..3),
  // collected for `window` after the first; `tag_single` sends a single record tagged too.
  struct RxPacking {
    int records = 1;
    plat::VTime window = 0;
    bool tag_single = false;
  };
  RxPacking rx_packing;
  // Frame status bit 0 of every record (the antenna the frame came in on).
  bool rx_antenna_bit = true;
  struct RxCounters {
    std::size_t heard = 0, filtered = 0, decrypted = 0, decrypt_errors = 0, records = 0, transfers = 0,
                split_transfers = 0, tagged_transfers = 0, overflow = 0;
  };
  const RxCounters& rx_counters() const { return rx_counters_; }
  // Beacons the beacon engine put on the air.
  int beacons_sent() const { return beacons_sent_; }

 protected:
  USB_DEVICE_DESCRIPTOR DeviceDescriptor() const override;
  std::vector<usb::EndpointConfig> Endpoints() const override;
  usb::ControlAnswer OnControl(const usb::SetupPacket& setup, const usb::Bytes& out, usb::Bytes& in) override;
  void OnOut(std::uint8_t endpoint, const usb::Bytes& data) override;
  // The transmit FIFO: while the radio holds kTxFifoFrames frames, transmit transfers wait.
  bool AcceptsOut(std::uint8_t endpoint) const override;
  void OnPowerLoss() override;

 private:
  void Command(const usb::Bytes& data);
  void ResetRegisters();
  std::uint16_t ReadWord(std::uint16_t address);
  void WriteWord(std::uint16_t address, std::uint16_t value);
  void Reply(std::vector<std::uint8_t> reply, std::uint16_t lo, std::uint16_t hi);
  static bool InEeprom(std::uint16_t address) {
    return address >= kEepromBase && address < kEepromBase + kEepromWords;
  }

  std::uint16_t chip_, vendor_, product_;
  Product product_desc_;
  std::vector<std::uint16_t> eeprom_;
  int eeprom_writes_ = 0;
  std::vector<std::uint16_t> violations_;
  std::deque<ReplyFault> reply_faults_;
  std::size_t replies_sent_ = 0;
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
  bool switch_allowed_ = true;
  std::vector<LedWrite> led_timeline_;
  std::vector<std::uint8_t> fifo_, beacon_;
  bool fifo_len_seen_ = false;
  int fifo_writes_ = 0;
  int beacon_loads_ = 0;
  std::vector<std::uint32_t> key_ram_ = std::vector<std::uint32_t>(0x200, 0);
  int key_ram_writes_ = 0;

  // The air side.
  struct RamKey {
    int code = 0;  // 1 WEP-40, 5 WEP-104, 2 TKIP, 4 AES-CCM
    sim::Bytes key;
  };
  void UpdateRadio();
  void UpdateAddress();
  void UpdateMonitor();  // 0x9674 bit 0: the radio also hears other stations' ACKs
  sim::MacAddr StationAddress() const;
  std::optional<RamKey> KeyFor(bool group, int key_id) const;
  void Transmit(const usb::Bytes& data);
  void Heard(const sim::Bytes& frame, const sim::RxInfo& info);
  bool Passes(const sim::Bytes& frame) const;
  sim::Bytes Record(const sim::Bytes& frame, const sim::RxInfo& info, std::uint8_t signal, std::uint8_t status) const;
  void FlushRecords();
  void BeaconControl();
  void BeaconTick();
  void StopBeacons();

  std::unique_ptr<sim::Radio> radio_;
  int channel_ = 0;
  bool front_end_ = true;
  TxJournal tx_journal_{kTxJournalLength};
  std::vector<sim::Bytes> rx_records_;
  plat::EventId rx_flush_ = 0;
  RxCounters rx_counters_;
  plat::EventId beacon_event_ = 0;
  int beacons_sent_ = 0;
  RegChipRf rf_{chip_, [this] { return rf_type(); }, [this](std::uint16_t a) { return Reg(a); }};
};

}  // namespace kvsim::chips
