// The three adapters' USB protocol models, driven through the framework as the driver does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include <platform/faults.h>

#include "chips/chip_ids.h"
#include "chips/kv3301_device.h"
#include "chips/regchip_device.h"
#include "firmware/kyrusb_firmware.h"
#include "usb_fixture.h"

namespace kvtest {
namespace {

using kvsim::chips::Kv3301Device;
using kvsim::chips::RegChipDevice;
using kvsim::usb::Fault;
using kvsim::usb::FaultRule;
using Bytes = std::vector<UCHAR>;

// Pool tags are stored low byte first, so the constant spells its four letters backwards: 0x75 is
// 'u' and 0x70 is 'p'.
constexpr ULONG kTagUtxp = 0x70787475;  // "utxp"

TEST(ChipIds, TableSplitsTheChipsAndModelsCarryTheIdentity) {
  const auto& table = kvsim::chips::IdentityTable();
  std::map<std::uint16_t, int> per_chip;
  std::set<std::pair<std::uint16_t, std::uint16_t>> pairs;
  for (const auto& id : table) {
    // Indexing the map creates a zero count for a chip not seen before, so a chip absent from the
    // table fails the count checks below with 0 instead of being skipped.
    ++per_chip[id.chip];
    pairs.insert({id.vendor, id.product});
  }
  EXPECT_EQ(per_chip[0x3302], 38);
  EXPECT_EQ(per_chip[0x3303], 10);
  EXPECT_EQ(per_chip[0x3301], 9);
  EXPECT_EQ(pairs.size(), table.size()) << "pairs are unique";
  plat::Machine machine;
  for (std::uint16_t chip : {0x3301, 0x3302, 0x3303}) {
    // The model is built from the first table row of its chip, and the descriptor it reports must
    // carry that row's vendor and product.
    auto id = kvsim::chips::FirstIdentity(chip);
    auto dev = kvsim::chips::MakeDevice(id);
    USB_DEVICE_DESCRIPTOR d;
    dev->GetDeviceDescriptor(&d);
    EXPECT_EQ(d.idVendor, id.vendor);
    EXPECT_EQ(d.idProduct, id.product);
  }
}

TEST(FirmwareImages, HeadersNameTheirChipAndCheck) {
  // The generator writes the CRC with the same function: pin it to the standard check value.
  const std::uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(kyrusb_img_crc32(check, sizeof check), 0xCBF43926u);
  EXPECT_EQ(kyrusb_img_check(kyrusb_fw_kv3301, KYRUSB_FW_KV3301_LEN, KYRUSB_IMG_MAGIC_FIRMWARE, 0x3301), 0);
  EXPECT_EQ(kyrusb_img_check(kyrusb_ucode_kv3302, KYRUSB_UCODE_LEN, KYRUSB_IMG_MAGIC_MICROCODE, 0x3302), 0);
  EXPECT_EQ(kyrusb_img_check(kyrusb_ucode_kv3303, KYRUSB_UCODE_LEN, KYRUSB_IMG_MAGIC_MICROCODE, 0x3303), 0);
  // The same image passes above with 0x3302, so the result 3 comes from the chip number alone.
  EXPECT_EQ(kyrusb_img_check(kyrusb_ucode_kv3302, KYRUSB_UCODE_LEN, KYRUSB_IMG_MAGIC_MICROCODE, 0x3303), 3);
  // Comparing from byte 32 on means that a difference in the first 32 bytes, such as the chip
  // number, is not enough to pass.
  EXPECT_NE(std::memcmp(kyrusb_ucode_kv3302 + 32, kyrusb_ucode_kv3303 + 32, 64), 0) << "the two microcodes differ";
}

// Collects every message of a continuous reader.
struct Inbox {
  // Messages stay in arrival order, and the tests index them by the order of the queries they
  // sent.
  std::vector<Bytes> messages;
};
// The bytes are copied because the reader owns the buffer and takes it back after the callback.
// Only `count` bytes are valid, which may be fewer than the reader's length.
VOID OnMessage(WDFUSBPIPE, WDFMEMORY buffer, SIZE_T count, WDFCONTEXT context) {
  auto* bytes = static_cast<UCHAR*>(WdfMemoryGetBuffer(buffer, nullptr));
  static_cast<Inbox*>(context)->messages.emplace_back(bytes, bytes + count);
}

// The test framework builds a new fixture for each test, so the inbox starts empty. StartInbox
// uses pipes_, so a configuration has to be selected before it is called.
class ChipTest : public UsbFixture {
 protected:
  // Message-in reader of `length` bytes on pipe `index`, started.
  void StartInbox(std::size_t index, SIZE_T length) {
    Passive([&] {
      // The framework otherwise refuses read lengths that are not a multiple of the pipe's maximum
      // packet size, and callers here pass lengths as small as 64.
      WdfUsbTargetPipeSetNoMaximumPacketSizeCheck(pipes_[index]);
      WDF_USB_CONTINUOUS_READER_CONFIG config;
      WDF_USB_CONTINUOUS_READER_CONFIG_INIT(&config, OnMessage, &inbox_, length);
      // With a single read outstanding, messages reach the inbox one after another in the order
      // the device sent them.
      config.NumPendingReads = 1;
      // The reader has to be configured while the pipe's target is not started; starting the
      // target is what submits the first read.
      ASSERT_EQ(WdfUsbTargetPipeConfigContinuousReader(pipes_[index], &config), STATUS_SUCCESS);
      ASSERT_EQ(WdfIoTargetStart(WdfUsbTargetPipeGetIoTarget(pipes_[index])), STATUS_SUCCESS);
    });
  }
  Inbox inbox_;
};

// ---- KV3301 --------------------------------------------------------------------------------------

void PutBe(Bytes& b, std::size_t off, std::uint32_t v) {
  // The shifts run 24, 16, 8, 0, so the most significant byte lands at `off`: 0x1234 becomes 00 00
  // 12 34. The buffer must already hold off + 4 bytes.
  for (int i = 0; i < 4; ++i) b[off + i] = static_cast<UCHAR>(v >> (24 - 8 * i));
}

// A reusable transmit slot. `buffer` points into `memory`, and `busy` is true from just before the
// send until OnChunkDone has made the request reusable.
struct TxSlot {
  WDFREQUEST request;
  WDFMEMORY memory;
  PUCHAR buffer;
  bool busy;
};
// Reuse resets the completed request so that it can be formatted and sent again. The slot is
// marked idle last, because an idle slot may be picked for the next chunk at once. The completion
// status is ignored here; tests judge a download by the chip's own error text and mode.
VOID OnChunkDone(WDFREQUEST request, WDFIOTARGET, PWDF_REQUEST_COMPLETION_PARAMS, WDFCONTEXT context) {
  WDF_REQUEST_REUSE_PARAMS reuse;
  WDF_REQUEST_REUSE_PARAMS_INIT(&reuse, WDF_REQUEST_REUSE_NO_FLAGS, STATUS_SUCCESS);
  WdfRequestReuse(request, &reuse);
  static_cast<TxSlot*>(context)->busy = false;
}

// Each test starts with the chip in its boot loader and the configuration selected. Tests that
// need commands or transmit transfers call Download first to reach the firmware.
class Kv3301Test : public ChipTest {
 protected:
  // Indexes follow the order of the endpoints in the interface, 0x81, 0x01, 0x82, 0x02, which the
  // first download test checks.
  [[maybe_unused]] static constexpr std::size_t kMsgIn = 0, kMsgOut = 1, kRx = 2, kTx = 3;
  void SetUp() override {
    auto dev = std::make_unique<Kv3301Device>(0x3E10, 0x1001);
    // Ownership moves to Attach on the next line; this plain pointer lets the tests look into the
    // model and must not outlive the attached device.
    chip_ = dev.get();
    Attach(std::move(dev));
    ASSERT_EQ(SelectConfig(), STATUS_SUCCESS);
    // A private copy lets a test damage the header without touching the shared array. Download
    // takes its lengths from the constant, so the copy must keep the full image size.
    image_.assign(kyrusb_fw_kv3301, kyrusb_fw_kv3301 + KYRUSB_FW_KV3301_LEN);
  }

  // Reads the other-speed configuration descriptor, type 7 in the high byte of the request value,
  // and returns its attributes at byte 7. The tests use the result as a host-side sign of the
  // mode: 0x80 for the boot loader, 0xA0 for the firmware.
  UCHAR OtherSpeedAttributes() {
    UCHAR d[9] = {};
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    Passive([&] { status = Control(0x80, USB_REQUEST_GET_DESCRIPTOR, 0x0700, 0, d, 9); });
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(d[1], USB_OTHER_SPEED_CONFIGURATION_DESCRIPTOR_TYPE);
    return d[7];
  }

  // The download as the transport runs it: announcement on message-out (synchronous), chunk on
  // the transmit pipe from the lowest idle of 31 slots (asynchronous). `edit` may change a
  // round's announcement and chunk.
  void Download(const std::function<void(int round, Bytes& announcement, Bytes& chunk)>& edit = nullptr) {
    Passive([&] {
      ASSERT_EQ(Control(0x40, Kv3301Device::kVendorReset, 1, 0, nullptr, 0), STATUS_SUCCESS);
      // The completion routine receives a slot's address as context, so the slots need storage
      // that outlives the loop. Each call clears the flags and creates fresh framework objects.
      static TxSlot slots[31];
      for (TxSlot& s : slots) {
        s.busy = false;
        ASSERT_EQ(WdfRequestCreate(WDF_NO_OBJECT_ATTRIBUTES, nullptr, &s.request), STATUS_SUCCESS);
        PVOID buffer;
        ASSERT_EQ(WdfMemoryCreate(WDF_NO_OBJECT_ATTRIBUTES, NonPagedPool, kTagUtxp, 4200, &s.memory, &buffer),
                  STATUS_SUCCESS);
        s.buffer = static_cast<PUCHAR>(buffer);
      }
      // The image is cut into pieces of 2048 bytes with a shorter last one if needed. The 74
      // rounds expected by the first test mean an image of 149,505 to 151,552 bytes.
      std::uint32_t remaining = KYRUSB_FW_KV3301_LEN, offset = 0;
      for (int round = 0; remaining != 0; ++round) {
        std::uint32_t chunk = std::min<std::uint32_t>(2048, remaining);
        // Lowered before the announcement is built, because its fourth word tells what is left
        // after this chunk. The last round therefore announces 0, while `offset` still points at
        // the current chunk until the end of the round.
        remaining -= chunk;
        // The announcement has a fixed size of 512 bytes with four words filled in. The rest must
        // stay zero, or the chip refuses the download.
        Bytes a(512, 0);
        PutBe(a, 0, 0x10);
        PutBe(a, 4, chunk);
        PutBe(a, 8, KYRUSB_FW_KV3301_LEN);
        PutBe(a, 12, remaining);
        Bytes c(image_.begin() + offset, image_.begin() + offset + chunk);
        // The hook gets this round's copies, so a change affects one round and leaves image_ as it
        // was for a later download.
        if (edit) edit(round, a, c);
        // This write completes before the chunk is sent, so the chip knows the announced size by
        // the time the data arrives.
        EXPECT_EQ(Write(pipes_[kMsgOut], a), STATUS_SUCCESS);
        TxSlot* slot = nullptr;
        for (TxSlot& s : slots)
          if (!s.busy) {
            slot = &s;
            break;
          }
        // Fails when all 31 slots are still in flight, which would mean that chunk completions are
        // not coming back.
        ASSERT_NE(slot, nullptr);
        std::memcpy(slot->buffer, c.data(), c.size());
        // The range limits the transfer to the chunk inside the 4200-byte buffer. It uses c.size()
        // and not `chunk`, so a chunk shortened by the hook really goes out as 2047 bytes against
        // an announced 2048.
        WDFMEMORY_OFFSET range{0, c.size()};
        ASSERT_EQ(WdfUsbTargetPipeFormatRequestForWrite(pipes_[kTx], slot->request, slot->memory, &range), STATUS_SUCCESS);
        WdfRequestSetCompletionRoutine(slot->request, OnChunkDone, slot);
        // Set before the send, because the completion routine may run before WdfRequestSend
        // returns. Set afterwards, it could overwrite the routine's `false` and leave the slot
        // busy for good.
        slot->busy = true;
        ASSERT_TRUE(WdfRequestSend(slot->request, WdfUsbTargetPipeGetIoTarget(pipes_[kTx]), WDF_NO_SEND_OPTIONS));
        offset += chunk;
      }
      LARGE_INTEGER settle;
      // A negative value is a delay relative to now. The wait also gives the last chunks time to
      // complete before their requests and buffers are deleted.
      settle.QuadPart = -500 * plat::kMs;
      KeDelayExecutionThread(KernelMode, FALSE, &settle);
      for (TxSlot& s : slots) {
        WdfObjectDelete(s.request);
        WdfObjectDelete(s.memory);
      }
    });
  }

  // A command message: 32-byte header and big-endian payload words.
  static Bytes Command(std::uint32_t code, std::uint32_t seq, std::vector<std::uint32_t> words = {}) {
    // The length word counts the header too: Command(4, 3, {13}) is 32 + 4 = 36 bytes long.
    Bytes m(32 + 4 * words.size(), 0);
    PutBe(m, 0, static_cast<std::uint32_t>(m.size()));
    PutBe(m, 4, code);
    // The sequence number is the one little-endian field of the header, which is why it does not
    // go through PutBe. Replies carry it back in the same place and order.
    for (int i = 0; i < 4; ++i) m[8 + i] = static_cast<UCHAR>(seq >> (8 * i));
    // Codes 4, 6 and 66 are the queries; their header asks for a reply, and the chip journals this
    // word as reply_wanted.
    PutBe(m, 12, (code == 4 || code == 6 || code == 66) ? 1 : 0);
    for (std::size_t i = 0; i < words.size(); ++i) PutBe(m, 32 + 4 * i, words[i]);
    return m;
  }

  static std::uint32_t Be(const Bytes& b, std::size_t off) {
    // The top byte is widened to unsigned first, since shifting a promoted int by 24 could reach
    // its sign bit. The other shifts stay within an int.
    return static_cast<std::uint32_t>(b[off]) << 24 | b[off + 1] << 16 | b[off + 2] << 8 | b[off + 3];
  }

  Kv3301Device* chip_ = nullptr;
  Bytes image_;
};

TEST_F(Kv3301Test, FullDownloadSwitchesToTheFirmwareWithTheSameIdentity) {
  EXPECT_EQ(OtherSpeedAttributes(), 0x80) << "the boot loader asks for the firmware";
  // Started before the download so that an unexpected message from the boot loader would be
  // caught.
  StartInbox(kMsgIn, 512);
  Download();
  EXPECT_EQ(chip_->announcements(), 74u);
  EXPECT_EQ(chip_->chunks(), 74u);
  EXPECT_EQ(chip_->download_error(), "");
  EXPECT_EQ(chip_->mode(), Kv3301Device::Mode::Firmware) << "running within the 500 ms settle";
  EXPECT_EQ(OtherSpeedAttributes(), 0xA0);
  EXPECT_TRUE(inbox_.messages.empty()) << "the boot loader sends nothing during the download";
  // Same identity and endpoint layout: the second selection finds the same four pipes.
  Passive([&] { WdfIoTargetStop(WdfUsbTargetPipeGetIoTarget(pipes_[kMsgIn]), WdfIoTargetCancelSentIo); });
  // The reader was stopped and its outstanding read cancelled before this, so that nothing is
  // pending on the old pipe while the configuration is selected again.
  ASSERT_EQ(SelectConfig(), STATUS_SUCCESS);
  ASSERT_EQ(pipes_.size(), 4u);
  Passive([&] {
    USB_DEVICE_DESCRIPTOR d;
    WdfUsbTargetDeviceGetDeviceDescriptor(usb_, &d);
    EXPECT_EQ(d.idProduct, 0x1001);
    const UCHAR addresses[] = {0x81, 0x01, 0x82, 0x02};
    for (UCHAR i = 0; i < 4; ++i) {
      WDF_USB_PIPE_INFORMATION info;
      WdfUsbTargetPipeGetInformation(pipes_[i], &info);
      EXPECT_EQ(info.EndpointAddress, addresses[i]);
    }
  });
  // Power loss on suspend brings the boot loader back; a plain suspend does not.
  chip_->Suspend();
  chip_->Resume();
  EXPECT_EQ(chip_->mode(), Kv3301Device::Mode::Firmware);
  // From here a suspend loses the loaded firmware, so the resume ends in the boot loader and
  // another download would be needed.
  chip_->set_power_loss_on_suspend(true);
  chip_->Suspend();
  chip_->Resume();
  EXPECT_EQ(chip_->mode(), Kv3301Device::Mode::BootLoader);
  EXPECT_EQ(OtherSpeedAttributes(), 0x80);
}

TEST_F(Kv3301Test, BadDownloadsAreRefusedAndTheBootLoaderStays) {
  struct Case {
    const char* error;
    std::function<void(int, Bytes&, Bytes&)> edit;
  };
  // Rounds count from 0, so in round 3 three chunks of 2048 bytes have gone before, which gives
  // the offset 6144 in the expected text. The bit flipped in round 40 is in image byte 40 * 2048 +
  // 100 = 82,020. Byte 16 is the first one after the announcement's four words.
  const Case cases[] = {
      {"bad checksum", [](int round, Bytes&, Bytes& c) { if (round == 40) c[100] ^= 0x01; }},
      {"chunk of 2047 bytes announced as 2048", [](int round, Bytes&, Bytes& c) { if (round == 10) c.pop_back(); }},
      {"remaining 1 does not follow offset 6144", [](int round, Bytes& a, Bytes&) { if (round == 3) PutBe(a, 12, 1); }},
      {"announcement of 513 bytes", [](int round, Bytes& a, Bytes&) { if (round == 5) a.push_back(0); }},
      {"announcement of 512 bytes with data after its words", [](int round, Bytes& a, Bytes&) { if (round == 7) a[16] = 1; }},
  };
  // The cases share one device, so each also shows that a refused download does not stop the next
  // one from being judged on its own error.
  for (const Case& c : cases) {
    Download(c.edit);
    EXPECT_EQ(chip_->download_error(), c.error);
    // A second beyond the settle time, so that a late switch to the firmware would still be
    // noticed.
    machine_.RunFor(plat::kSec);
    EXPECT_EQ(chip_->mode(), Kv3301Device::Mode::BootLoader) << c.error;
  }
  // A wrong image with a valid checksum: header for another chip.
  image_[4] = 0x02;
  // The expected text shows that the refusal comes from the chip number in the header and not from
  // the checksum.
  Download();
  EXPECT_EQ(chip_->download_error(), "image for another chip");
  EXPECT_EQ(OtherSpeedAttributes(), 0x80);
  // A good download after the refusals is taken.
  image_.assign(kyrusb_fw_kv3301, kyrusb_fw_kv3301 + KYRUSB_FW_KV3301_LEN);
  Download();
  EXPECT_EQ(chip_->mode(), Kv3301Device::Mode::Firmware);
  // Six refused downloads came before, so the counter covers accepted ones only.
  EXPECT_EQ(chip_->downloads(), 1);
}

TEST_F(Kv3301Test, CommandsAreJournalledWithTheirSequenceAndQueriesAnswered) {
  Download();
  ASSERT_EQ(chip_->mode(), Kv3301Device::Mode::Firmware);
  StartInbox(kMsgIn, 512);
  // Planted values, so that the replies to the queries for word 64 and capability 10 can be told
  // from default content.
  chip_->SetEepromWord(64, 0x00001234);
  chip_->SetCapability(10, 0x3A);
  Passive([&] {
    EXPECT_EQ(Write(pipes_[kMsgOut], Command(1, 1)), STATUS_SUCCESS);
    EXPECT_EQ(Write(pipes_[kMsgOut], Command(2, 2)), STATUS_SUCCESS);
    EXPECT_EQ(Write(pipes_[kMsgOut], Command(4, 3, {13})), STATUS_SUCCESS);
    EXPECT_EQ(Write(pipes_[kMsgOut], Command(4, 4, {10})), STATUS_SUCCESS);
    EXPECT_EQ(Write(pipes_[kMsgOut], Command(6, 5, {11})), STATUS_SUCCESS);
    EXPECT_EQ(Write(pipes_[kMsgOut], Command(66, 6, {64})), STATUS_SUCCESS);
    EXPECT_EQ(Write(pipes_[kMsgOut], Command(28, 8)), STATUS_SUCCESS);  // 7 is missing
    EXPECT_EQ(Write(pipes_[kMsgOut], Command(1, 1)), STATUS_SUCCESS);   // START1 restarts at 1
  });
  machine_.Run();
  const auto& j = chip_->journal();
  ASSERT_EQ(j.size(), 8u);
  EXPECT_EQ(j[2].code, 4u);
  EXPECT_EQ(j[2].reply_wanted, 1u);
  EXPECT_EQ(j[2].payload, (std::vector<std::uint8_t>{0, 0, 0, 13}));
  // Index 6 is command 28, sent with 8 where 7 was due. The command after it is in order again
  // because code 1 restarts the count.
  for (std::size_t i = 0; i < j.size(); ++i) EXPECT_EQ(j[i].in_order, i != 6) << "command " << i;
  EXPECT_EQ(chip_->sequence_errors(), 1u);

  ASSERT_EQ(inbox_.messages.size(), 4u) << "replies only for queries 4, 6 and 66";
  const Bytes& modes = inbox_.messages[0];
  // 40 bytes are the 32-byte header, the length word at 32 and one value word at 36.
  EXPECT_EQ(Be(modes, 0), 40u);
  EXPECT_EQ(Be(modes, 4), 4u);
  EXPECT_EQ(modes[8], 3) << "the reply carries the query's sequence (little-endian)";
  EXPECT_EQ(Be(modes, 32), 0u) << "value length 0: one word follows";
  EXPECT_EQ(Be(modes, 36), 0x0Cu) << "11b and 11g";
  EXPECT_EQ(Be(inbox_.messages[1], 36), 0x3Au);
  const Bytes& mac = inbox_.messages[2];
  // Here the length word is not 0: it gives the six bytes of the address, which start at offset
  // 36.
  EXPECT_EQ(Be(mac, 32), 6u);
  EXPECT_EQ(mac[36], 0x02);
  EXPECT_EQ(Be(inbox_.messages[3], 4), 66u);
  EXPECT_EQ(Be(inbox_.messages[3], 32), 0x1234u) << "EEPROM value at offset 32, no length word";
}

TEST_F(Kv3301Test, SequenceWrapsAtThirtyAndFramingIsChecked) {
  Download();
  Passive([&] {
    EXPECT_EQ(Write(pipes_[kMsgOut], Command(1, 1)), STATUS_SUCCESS);
    // n runs from 2 to 32 and is sent modulo 30, so the numbers go 2 to 29, then 0, 1, 2. The two
    // framing messages below continue with 3 and 4.
    for (std::uint32_t n = 2; n < 33; ++n) EXPECT_EQ(Write(pipes_[kMsgOut], Command(24, n % 30, {0, 1})), STATUS_SUCCESS);
    Bytes full = Command(26, 3, std::vector<std::uint32_t>(120, 0));  // 512 bytes
    // The length word still says 512, so the extra byte is padding outside the message. The chip
    // accepts this framing and journals the 513 bytes seen on the wire.
    full.push_back(0);                                                 // written as 513
    EXPECT_EQ(Write(pipes_[kMsgOut], full), STATUS_SUCCESS);
    Bytes lying = Command(26, 4, {1, 2});
    PutBe(lying, 0, 100);  // the length field says more than the transfer holds
    EXPECT_EQ(Write(pipes_[kMsgOut], lying), STATUS_SUCCESS);
  });
  const auto& j = chip_->journal();
  // 1 + 31 + 2 commands: the one with the false length is journalled as well, and its sequence
  // number still counts as in order.
  ASSERT_EQ(j.size(), 34u);
  EXPECT_EQ(chip_->sequence_errors(), 0u) << "29 is followed by 0";
  // Entry 0 is the start command and n = 2 is entry 1, so entry 29 is n = 30, sent as 0.
  EXPECT_EQ(j[29].sequence, 0u);
  EXPECT_TRUE(j[32].framing_ok);
  EXPECT_EQ(j[32].wire_length, 513u);
  EXPECT_FALSE(j[33].framing_ok);
}

TEST_F(Kv3301Test, MissingReplyFaultDropsOneReply) {
  Download();
  StartInbox(kMsgIn, 512);
  // Armed after the download and before the first query, so the first hit is the reply to sequence
  // 1. The rule ends with this object's scope.
  plat::faults::ScopedRule drop(plat::faults::Rule::NthHit("usb.reply", 1, "kv3301"));
  Passive([&] {
    EXPECT_EQ(Write(pipes_[kMsgOut], Command(4, 1, {13})), STATUS_SUCCESS);
    EXPECT_EQ(Write(pipes_[kMsgOut], Command(4, 2, {13})), STATUS_SUCCESS);
  });
  machine_.Run();
  ASSERT_EQ(inbox_.messages.size(), 1u);
  EXPECT_EQ(inbox_.messages[0][8], 2) << "only the second query is answered";
  EXPECT_EQ(drop.fired(), 1u);
}

// A command with raw payload bytes.
Bytes RawCommand(std::uint32_t code, std::uint32_t seq, const Bytes& payload) {
  // Unlike Command, this writes just the low byte of the sequence number and leaves the reply word
  // 0, so it suits numbers below 256 and codes that are not queries.
  Bytes m(32 + payload.size(), 0);
  PutBe(m, 0, static_cast<std::uint32_t>(m.size()));
  PutBe(m, 4, code);
  m[8] = static_cast<UCHAR>(seq);
  std::copy(payload.begin(), payload.end(), m.begin() + 32);
  return m;
}

TEST_F(Kv3301Test, RunsOnlyBetweenTheStartSequenceAndAStop) {
  Download();
  struct Case {
    std::vector<Bytes> commands;
    bool running;
  };
  // The running state needs codes 1, 2, 5 and 8, with a nonzero last word in code 5. The false
  // rows each break this in one way: code 11 or 9 sent afterwards, 2 and 5 left out, the last word
  // zero, or code 1 left out.
  const Case cases[] = {
      {{Command(1, 1), Command(2, 2), Command(5, 3, {16, 0, 1}), Command(8, 4)}, true},
      {{Command(1, 1), Command(2, 2), Command(5, 3, {16, 0, 1}), Command(8, 4), Command(11, 5)}, false},
      {{Command(1, 1), Command(2, 2), Command(5, 3, {16, 0, 1}), Command(8, 4), Command(9, 5)}, false},
      {{Command(1, 1), Command(8, 2)}, false},
      {{Command(1, 1), Command(2, 2), Command(5, 3, {16, 0, 0}), Command(8, 4)}, false},
      {{Command(2, 1), Command(5, 2, {16, 0, 1}), Command(8, 3)}, false},
  };
  for (const Case& c : cases) {
    Passive([&] {
      // Code 11 first, so that a case does not inherit the running state of the one before it.
      EXPECT_EQ(Write(pipes_[kMsgOut], Command(11, 0)), STATUS_SUCCESS);
      for (const Bytes& m : c.commands) EXPECT_EQ(Write(pipes_[kMsgOut], m), STATUS_SUCCESS);
    });
    EXPECT_EQ(chip_->state().running, c.running) << chip_->journal().size();
  }
}

TEST_F(Kv3301Test, ChannelSetUpNeedsTheBandOfItsFrequency) {
  Download();
  struct Case {
    std::uint32_t flags, mhz;
    int channel;  // 0: refused, state unchanged
  };
  // The accepted rows pair 0x1400 with 2437 MHz and 0x2400 with 5180 MHz. The usual numbering
  // gives (2437 - 2407) / 5 = 6 and (5180 - 5000) / 5 = 36.
  const Case cases[] = {{0x1400, 2437, 6}, {0x1000, 5180, 0}, {0x2000, 2412, 0}, {0x3000, 2412, 0},
                        {0x0400, 2412, 0}, {0x1000, 2415, 0},  {0x2400, 5180, 36}};
  int expect = 0;
  std::size_t refused = 0;
  for (const Case& c : cases) {
    Passive([&] { EXPECT_EQ(Write(pipes_[kMsgOut], Command(53, 1, {c.flags, c.mhz, 30, 0x10, 0, 1, 0})), STATUS_SUCCESS); });
    // `expect` keeps the last accepted channel, so 6 must survive the five refused rows until the
    // last row sets 36.
    if (c.channel != 0) expect = c.channel; else ++refused;
    EXPECT_EQ(chip_->state().channel, expect) << c.mhz << " " << c.flags;
  }
  EXPECT_EQ(chip_->counters().malformed, refused);
  // All seven commands count as a reset, the five refused ones included.
  EXPECT_EQ(chip_->state().resets, 7u);
}

TEST_F(Kv3301Test, MalformedInputIsCountedNeverFatal) {
  Download();
  StartInbox(kMsgIn, 512);
  // Three big-endian words: index 4, then 0, then an entry length of 100 with no entry bytes
  // behind it.
  Bytes short_blob = {0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 100};
  Bytes rates(48, 0);
  // The count is the big-endian word at offset 8, so its low byte 33 is one above the limit.
  rates[11] = 33;
  rates[12] = 40;  // more than 32 rates
  // Each entry must raise the malformed counter exactly once, since the total is compared with the
  // number of entries.
  const std::vector<Bytes> commands = {
      Command(53, 1, {0x1400, 2437, 30, 0, 0, 1}),  // six words
      RawCommand(30, 2, short_blob),                 // a key entry of 100 bytes claimed, none given
      Command(29, 3, {200}),                          // index past the cache
      Command(99, 4),                                 // no such command
      RawCommand(39, 5, rates),
      Bytes{0, 0, 0, 32, 0},                          // shorter than a header
      Command(4, 6),                                  // a query without its id
  };
  Passive([&] {
    for (const Bytes& m : commands) EXPECT_EQ(Write(pipes_[kMsgOut], m), STATUS_SUCCESS);
  });
  // Transmit transfers with a wrong word each.
  auto frame = [](std::uint32_t n) {
    // Builds a consistent transfer. For n = 40 it is 72 bytes long: bytes 2-3 hold 68, the word at
    // 4 holds 72 and the word at 28 holds 40.
    Bytes t(32 + n, 0);
    t[1] = 1;
    t[2] = static_cast<UCHAR>((n + 28) >> 8);
    t[3] = static_cast<UCHAR>(n + 28);
    PutBe(t, 4, n + 32);
    PutBe(t, 12, 15);
    PutBe(t, 28, n);
    return t;
  };
  // Five equal copies of the consistent transfer, each then damaged in one place, so a miscount
  // points to a single check.
  std::vector<Bytes> transfers(5, frame(40));
  transfers[0][3] ^= 1;               // frame bytes + 28
  PutBe(transfers[1], 28, 41);        // frame bytes
  PutBe(transfers[2], 16, 0x20);      // large-frame bit on a small frame
  PutBe(transfers[3], 12, 17);        // neither frame nor flush
  transfers[4].resize(20);            // shorter than a header
  Passive([&] {
    for (const Bytes& t : transfers) EXPECT_EQ(Write(pipes_[kTx], t), STATUS_SUCCESS);
    // A valid query after all the bad input. Its reply shows that the chip still works, and it
    // must not add to the malformed count.
    EXPECT_EQ(Write(pipes_[kMsgOut], Command(4, 7, {13})), STATUS_SUCCESS);
  });
  machine_.Run();
  // Seven commands and five transfers make 12, with both pipes feeding the same counter.
  EXPECT_EQ(chip_->counters().malformed, commands.size() + transfers.size());
  EXPECT_EQ(chip_->counters().tx_frames, 0u);
  ASSERT_EQ(inbox_.messages.size(), 1u) << "still answering";
  EXPECT_EQ(Be(inbox_.messages[0], 36), 0x0Cu);
}

TEST_F(Kv3301Test, KeyCacheKeepsTheEntriesOfTheLayout) {
  Download();
  Bytes entry(368, 0);
  for (int i = 0; i < 6; ++i) entry[i] = static_cast<UCHAR>(0x10 + i);
  entry[18] = 0;
  // Bytes 18-19 are the key length in bits, big-endian: 128 bits give the 16 key bytes checked
  // below, which start at offset 28.
  entry[19] = 128;
  entry[21] = 0x10;  // TKIP
  for (int i = 0; i < 16; ++i) entry[28 + i] = static_cast<UCHAR>(i);
  // Two 8-byte MIC keys follow each other: transmit from offset 78, receive from 86. The last
  // receive byte is therefore 0xB7.
  for (int i = 0; i < 8; ++i) {
    entry[78 + i] = static_cast<UCHAR>(0xA0 + i);
    entry[86 + i] = static_cast<UCHAR>(0xB0 + i);
  }
  // Cache index 4, the word that comes back as xor_flag, and the entry length 0x170 = 368, which
  // must match the bytes appended next.
  Bytes payload = {0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0x01, 0x70};
  payload.insert(payload.end(), entry.begin(), entry.end());
  Passive([&] {
    EXPECT_EQ(Write(pipes_[kMsgOut], RawCommand(30, 1, payload)), STATUS_SUCCESS);
    // The same entry goes to index 9 as well, so that deleting one entry can be told from clearing
    // the cache.
    payload[3] = 9;
    EXPECT_EQ(Write(pipes_[kMsgOut], RawCommand(30, 2, payload)), STATUS_SUCCESS);
  });
  ASSERT_TRUE(chip_->key(4).has_value());
  const Kv3301Device::KeyEntry& k = *chip_->key(4);
  EXPECT_EQ(k.mac.ToString(), "10:11:12:13:14:15");
  EXPECT_EQ(k.type, 0x10);
  EXPECT_EQ(k.key.size(), 16u);
  EXPECT_EQ(k.tx_mic[0], 0xA0);
  EXPECT_EQ(k.rx_mic[7], 0xB7);
  EXPECT_EQ(k.xor_flag, 1u);
  // Code 29 removes the entry at the given index and leaves index 9 alone; code 28 below has no
  // payload and removes what is left.
  Passive([&] { EXPECT_EQ(Write(pipes_[kMsgOut], Command(29, 3, {4})), STATUS_SUCCESS); });
  EXPECT_FALSE(chip_->key(4).has_value());
  EXPECT_TRUE(chip_->key(9).has_value());
  Passive([&] { EXPECT_EQ(Write(pipes_[kMsgOut], Command(28, 4)), STATUS_SUCCESS); });
  EXPECT_FALSE(chip_->key(9).has_value());
}

// ---- KV3302 and KV3303 ---------------------------------------------------------------------------

class RegChipTest : public ChipTest {
 protected:
  // The data pipes come first here and the message pipes after them, the reverse of the KV3301.
  [[maybe_unused]] static constexpr std::size_t kTx = 0, kRx = 1, kMsgIn = 2, kMsgOut = 3;
  // Not part of SetUp, because each test picks its chip and some build several in a row. The
  // configuration is left unselected: the upload uses control transfers and needs no pipes.
  void Make(std::uint16_t chip) {
    auto dev = std::make_unique<RegChipDevice>(chip, 0x3E10, chip == 0x3302 ? 0x2001 : 0x3001);
    chip_ = dev.get();
    Attach(std::move(dev));
  }
  // The upload as the transport runs it: 4,096-byte chunks from word address 0xEE00, then
  // the status byte. Returns the status byte (0xFF when the status read failed).
  UCHAR Upload(const UCHAR* image, std::size_t length) {
    UCHAR status = 0xFF;
    Passive([&] {
      USHORT address = 0xEE00;
      for (std::size_t off = 0; off < length; off += 4096) {
        std::size_t chunk = std::min<std::size_t>(4096, length - off);
        if (Control(0x40, RegChipDevice::kUcodeWrite, address, 0, const_cast<UCHAR*>(image + off),
                    static_cast<ULONG>(chunk)) != STATUS_SUCCESS)
          break;
        // Addresses count 16-bit words, so a chunk of 4096 bytes moves on by 2048: 0xEE00 is
        // followed by 0xF600. After a failed chunk the loop ends, but the status byte is still
        // read and shows the incomplete image.
        address = static_cast<USHORT>(address + chunk / 2);
      }
      UCHAR byte = 0;
      if (Control(0xC0, RegChipDevice::kUcodeStatus, 0, 0, &byte, 1) == STATUS_SUCCESS) status = byte;
    });
    return status;
  }
  static Bytes Le(std::initializer_list<std::uint16_t> words) {
    // Low byte first, the opposite of PutBe: 0x9612 becomes 12 96.
    Bytes b;
    for (std::uint16_t w : words) {
      b.push_back(static_cast<UCHAR>(w));
      b.push_back(static_cast<UCHAR>(w >> 8));
    }
    return b;
  }
  RegChipDevice* chip_ = nullptr;
};

struct UcodeCase {
  std::uint16_t chip;
  const UCHAR* image;
  std::size_t length;
  UCHAR status;
};

TEST_F(RegChipTest, MicrocodeIsTakenOnlyWhenWholeAndForThisChip) {
  // Status 0x00 stands for running microcode and 0x80 for an image not taken. The last row sends
  // just the first chunk of the right image.
  const UcodeCase cases[] = {
      {0x3302, kyrusb_ucode_kv3302, KYRUSB_UCODE_LEN, 0x00},
      {0x3303, kyrusb_ucode_kv3303, KYRUSB_UCODE_LEN, 0x00},
      {0x3302, kyrusb_ucode_kv3303, KYRUSB_UCODE_LEN, 0x80},
      {0x3303, kyrusb_ucode_kv3302, KYRUSB_UCODE_LEN, 0x80},
      {0x3302, kyrusb_ucode_kv3302, 4096, 0x80},
  };
  for (const UcodeCase& c : cases) {
    Make(c.chip);
    EXPECT_EQ(Upload(c.image, c.length), c.status) << std::hex << c.chip << " " << c.length;
    EXPECT_EQ(chip_->microcode_running(), c.status == 0);
    // A wrong chip's image still has both chunks accepted as writes; it is turned down by the
    // final status.
    EXPECT_EQ(chip_->microcode_writes(), c.length > 4096 ? 2 : 1);
    // Called by hand to detach this device before the next Make. The framework's own call at the
    // end of the test handles the device made after the loop.
    TearDown();
  }
  Make(0x3302);
  Passive([&] {
    UCHAR data[4] = {};
    // Four bytes are two words, at 0xF7FF and 0xF800, and the second is already outside the store.
    EXPECT_EQ(Control(0x40, RegChipDevice::kUcodeWrite, 0xF7FF, 0, data, 4), STATUS_UNSUCCESSFUL)
        << "a write past the code store stalls";
  });
  // Requests count what reached the device, writes what it accepted, so a stalled write raises the
  // first counter only.
  EXPECT_EQ(chip_->microcode_requests(), 1);
  EXPECT_EQ(chip_->microcode_writes(), 0);
}

// A first write answered STALL by the fault switch reaches the device but is not taken: the
// upload stops there and the status byte reports the incomplete image.
TEST_F(RegChipTest, StalledMicrocodeWriteReachesTheDeviceButIsNotTaken) {
  Make(0x3303);
  // The count of 1 uses the fault up on the first microcode write, which lets the fresh upload at
  // the end go through.
  device_->AddFault(FaultRule{.kind = Fault::Stall, .endpoint = 0, .request = RegChipDevice::kUcodeWrite, .count = 1});
  EXPECT_EQ(Upload(kyrusb_ucode_kv3303, KYRUSB_UCODE_LEN), 0x80);
  EXPECT_EQ(chip_->microcode_requests(), 1) << "no second chunk after the stalled one";
  EXPECT_EQ(chip_->microcode_writes(), 0);
  EXPECT_FALSE(chip_->microcode_running());
  const auto& log = device_->control_log();
  // Exactly the stalled write and the status read, which shows that the upload gave up before a
  // second chunk.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].setup.value, 0xEE00);
  EXPECT_TRUE(log[0].injected);
  EXPECT_EQ(log[1].setup.request, RegChipDevice::kUcodeStatus);
  // A fresh upload afterwards is accepted.
  EXPECT_EQ(Upload(kyrusb_ucode_kv3303, KYRUSB_UCODE_LEN), 0x00);
  // One stalled request plus the two chunks of the fresh upload.
  EXPECT_EQ(chip_->microcode_requests(), 3);
  EXPECT_EQ(chip_->microcode_writes(), 2);
}

TEST_F(RegChipTest, RegisterWritesAndReadsRoundTripWithTheirJournal) {
  Make(0x3303);
  ASSERT_EQ(Upload(kyrusb_ucode_kv3303, KYRUSB_UCODE_LEN), 0x00);
  ASSERT_EQ(SelectConfig(), STATUS_SUCCESS);
  StartInbox(kMsgIn, 64);
  Passive([&] {
    // Code 0x21 carries address and value pairs; code 0x22 below carries addresses only and is
    // answered.
    EXPECT_EQ(Write(pipes_[kMsgOut], Le({0x21, 0x9612, 0x0000, 0x9610, 0x1234})), STATUS_SUCCESS);
    EXPECT_EQ(Write(pipes_[kMsgOut], Le({0x22, 0x9610, 0x9612})), STATUS_SUCCESS);
    EXPECT_EQ(Write(pipes_[kMsgOut], Le({0x22, 0xEE1D, 0xEE1E})), STATUS_SUCCESS);
    EXPECT_EQ(Write(pipes_[kMsgOut], Le({0x21})), STATUS_SUCCESS);  // an empty flush
    EXPECT_EQ(Write(pipes_[kMsgOut], {0x25, 0x00}), STATUS_SUCCESS);
  });
  machine_.Run();
  // One reply for each of the two read commands; writes, the empty flush and the stop command send
  // nothing back.
  ASSERT_EQ(inbox_.messages.size(), 2u);
  // Two leading bytes, then address and value pairs, low byte first, in the order asked: 0x9610 =
  // 0x1234, then 0x9612 = 0.
  EXPECT_EQ(inbox_.messages[0], (Bytes{0x01, 0x90, 0x10, 0x96, 0x34, 0x12, 0x12, 0x96, 0x00, 0x00}));
  EXPECT_EQ(inbox_.messages[1], (Bytes{0x01, 0x90, 0x1D, 0xEE, 0x00, 0xFB, 0x1E, 0xEE, 0x00, 0x00}))
      << "the firmware window base";
  const auto& j = chip_->journal();
  // One entry for each register touched: two written and four read. The empty flush adds none, yet
  // it is among the five commands counted below.
  ASSERT_EQ(j.size(), 6u);
  EXPECT_TRUE(j[0].write);
  EXPECT_EQ(j[0].address, 0x9612);
  EXPECT_EQ(j[1].address, 0x9610);
  EXPECT_EQ(j[1].value, 0x1234);
  EXPECT_FALSE(j[2].write);
  EXPECT_EQ(j[2].value, 0x1234);
  EXPECT_EQ(chip_->Reg(0x9610), 0x1234);
  EXPECT_EQ(chip_->stops(), 1);
  EXPECT_EQ(chip_->commands().size(), 5u);

  chip_->RaiseInterruptNotice(7);
  chip_->RaiseRetryReport(3);
  machine_.Run();
  ASSERT_EQ(inbox_.messages.size(), 4u);
  // Sent without a query but shaped like a read reply: address 0x9510 with value 7. The retry
  // report differs in its second byte, 0xA0 in place of 0x90, and has its count at byte 10.
  EXPECT_EQ(inbox_.messages[2], (Bytes{0x01, 0x90, 0x10, 0x95, 0x07, 0x00}));
  EXPECT_EQ(inbox_.messages[3].size(), 12u);
  EXPECT_EQ(inbox_.messages[3][1], 0xA0);
  EXPECT_EQ(inbox_.messages[3][10], 3);
}

// Transmit transfers the chip cannot take are journalled with the reason and never reach the
// radio; a well-formed one gets past the parse (here to the missing radio).
TEST_F(RegChipTest, MalformedTransmitTransfersAreJournalledAndDropped) {
  // Header (rate byte, length, flags, cipher) and a 24-byte data frame with `body` bytes.
  auto transfer = [](UCHAR rate, std::size_t length, UCHAR flags, std::size_t body) {
    // `length` is a separate argument from the real frame size so that a case can state a wrong
    // one. With a body of 20 the transfer is 11 + 44 = 55 bytes long.
    Bytes t = {rate, static_cast<UCHAR>(length), static_cast<UCHAR>(length >> 8), flags, 0x15, 0, 0, 0, 0, 0, 0};
    Bytes frame(24 + body, 0x5A);
    frame[0] = 0x08;
    frame[1] = 0x01;
    t.insert(t.end(), frame.begin(), frame.end());
    return t;
  };
  auto kv3303 = [](Bytes t) {  // bytes 4-5: transfer length + 14
    // For a 55-byte transfer this stores 69. The last case skips this step and keeps 0x15 = 21
    // there, which the KV3303 refuses.
    t[4] = static_cast<UCHAR>(t.size() + 14);
    t[5] = static_cast<UCHAR>((t.size() + 14) >> 8);
    return t;
  };
  struct Case {
    std::uint16_t chip;
    Bytes data;
    const char* error;
  };
  // "radio off" marks the rows that pass the parse. The right length for these frames is 24 + 20 +
  // 4 = 48, so 49, 47 and 2 are all refused.
  const Case cases[] = {
      {0x3302, transfer(0x03, 24 + 20 + 4, 0x01, 20), "radio off"},
      {0x3302, transfer(0x1B, 24 + 20 + 4, 0x03, 20), "radio off"},  // OFDM 0x0B | 0x10, no ACK
      {0x3302, Bytes(20, 0x01), "short transfer"},
      {0x3302, transfer(0x40, 24 + 20 + 4, 0x01, 20), "unknown rate byte"},
      {0x3302, transfer(0x03, 24 + 20 + 4, 0x00, 20), "flags without bit 0"},
      {0x3302, transfer(0x03, 24 + 20 + 4 + 1, 0x01, 20), "length check"},
      {0x3302, transfer(0x03, 24 + 20 + 3, 0x01, 20), "length check"},
      {0x3302, transfer(0x03, 2, 0x01, 20), "length check"},
      {0x3302, transfer(0x03, 24 + 20 + 4, 0x41, 20), "encrypt without a key"},
      {0x3303, kv3303(transfer(0x03, 24 + 20 + 4, 0x01, 20)), "radio off"},
      {0x3303, transfer(0x03, 24 + 20 + 4, 0x01, 20), "length bytes 4-5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.chip << " " << c.error);
    Make(c.chip);
    ASSERT_EQ(Upload(c.chip == 0x3302 ? kyrusb_ucode_kv3302 : kyrusb_ucode_kv3303, KYRUSB_UCODE_LEN), 0x00);
    ASSERT_EQ(SelectConfig(), STATUS_SUCCESS);
    Passive([&] {
      // The write succeeds for malformed data too: the host sees no error, and the drop shows up
      // only in the journal.
      EXPECT_EQ(Write(pipes_[kTx], c.data), STATUS_SUCCESS);
    });
    machine_.Run();
    ASSERT_EQ(chip_->tx_journal().size(), 1u);
    EXPECT_EQ(chip_->tx_journal()[0].error, c.error);
    EXPECT_EQ(chip_->tx_journal()[0].length, c.data.size());
    EXPECT_TRUE(chip_->tx_journal()[0].mpdu.empty()) << "nothing for the air";
    // Detaches this case's device, so each journal holds a single record. After the last case the
    // framework calls TearDown once more, so it has to bear a second call.
    TearDown();
  }
}

// The transmit journal keeps the newest records; a completion for a record let go finds nothing,
// and a new record reuses the MPDU buffer of the one it lets go.
TEST(RegChipTxJournal, KeepsTheNewestRecordsAndReusesTheirBuffers) {
  using Journal = kvsim::chips::RegChipDevice::TxJournal;
  using Record = kvsim::chips::RegChipDevice::TxRecord;
  // Room for three records, so the five pushes below let go of records 0 and 1.
  Journal j(3);
  const unsigned char* reused = nullptr;
  for (int i = 0; i < 5; ++i) {
    Record r;
    r.length = static_cast<std::size_t>(i);
    // Taken before the push, as a user of the journal must do it. At i = 3 the journal is full
    // with 0, 1 and 2, and the oldest one's buffer is handed out.
    r.mpdu = j.TakeSpare();
    if (i == 3) {
      EXPECT_EQ(r.mpdu.data(), reused) << "record 3 takes record 0's buffer";
    }
    // Filling 100 bytes again fits the capacity of a reused buffer, so nothing is reallocated.
    // Moving the record into the journal keeps the address as well, which makes the pointer
    // comparison valid.
    r.mpdu.assign(100, static_cast<unsigned char>(i));
    if (i == 0) reused = r.mpdu.data();
    // Push returns the record's number, counted from 0 over the journal's life. This number is
    // what Find takes, not a position in the journal.
    EXPECT_EQ(j.Push(std::move(r)), static_cast<std::uint64_t>(i));
  }
  auto lengths = [&] {
    std::vector<std::size_t> v;
    for (const Record& r : j) v.push_back(r.length);
    return v;
  };
  // The total counts pushes and not the records held, so it stays at 5 with three left.
  EXPECT_EQ(j.total(), 5u);
  EXPECT_EQ(lengths(), (std::vector<std::size_t>{2, 3, 4}));
  // Record 1 has been let go and record 5 further down has not been pushed yet; Find answers both
  // with null.
  EXPECT_EQ(j.Find(1), nullptr);
  ASSERT_NE(j.Find(3), nullptr);
  EXPECT_EQ(j.Find(3)->mpdu, Bytes(100, 3));
  EXPECT_EQ(j.Find(5), nullptr);
  // A dropped transfer carries no MPDU.
  Record dropped;
  dropped.length = 5;
  dropped.error = "short transfer";
  j.Push(std::move(dropped));
  EXPECT_TRUE(j.back().mpdu.empty());
  EXPECT_EQ(lengths(), (std::vector<std::size_t>{3, 4, 5}));
  // Growing keeps all; shrinking keeps the newest.
  j.Resize(8);
  EXPECT_EQ(lengths(), (std::vector<std::size_t>{3, 4, 5}));
  j.Resize(2);
  EXPECT_EQ(lengths(), (std::vector<std::size_t>{4, 5}));
  EXPECT_EQ(j.total(), 6u);
  // Record numbers survive a resize: 4 still finds its record although that is now the first of
  // two.
  EXPECT_EQ(j.Find(4)->length, 4u);
}

TEST_F(RegChipTest, NoMicrocodeNoRegisterReplies) {
  Make(0x3302);
  ASSERT_EQ(SelectConfig(), STATUS_SUCCESS);
  StartInbox(kMsgIn, 64);
  // The write itself succeeds without microcode, but the read is neither answered nor entered in
  // the register journal.
  Passive([&] { EXPECT_EQ(Write(pipes_[kMsgOut], Le({0x22, 0x9010, 0x9012})), STATUS_SUCCESS); });
  // Two seconds of simulated time, so that a delayed reply would still be caught.
  machine_.RunFor(2 * plat::kSec);
  EXPECT_TRUE(inbox_.messages.empty());
  EXPECT_TRUE(chip_->journal().empty());
}

}  // namespace
}  // namespace kvtest
