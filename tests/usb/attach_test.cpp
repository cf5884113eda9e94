// Attach, chip start-up, firmware and microcode download, suspend, resume and detach against the
// simulated adapters.
#include <iterator>
#include <map>

#include "firmware/kyrusb_firmware.h"
#include <platform/faults.h>

#include "transport_fixture.h"

namespace usbtest {
namespace {

using kvsim::chips::Kv3301Device;
using kvsim::usb::Fault;
using kvsim::usb::FaultRule;

TEST(ChipChoice, RegistryOverrideThenTableThenDefault) {
  std::map<USHORT, int> rows;
  for (const kyrusb_id& id : kyrusb_id_table) ++rows[id.devid];
  EXPECT_EQ(rows[0x3302], 38);
  EXPECT_EQ(rows[0x3303], 10);
  EXPECT_EQ(rows[0x3301], 9);
  // The table is the simulated adapters' identity list, row for row.
  const auto& sim = kvsim::chips::IdentityTable();
  ASSERT_EQ(sim.size(), std::size(kyrusb_id_table));
  for (std::size_t i = 0; i < sim.size(); ++i) {
    EXPECT_EQ(kyrusb_id_table[i].vendor, sim[i].vendor) << i;
    EXPECT_EQ(kyrusb_id_table[i].product, sim[i].product) << i;
    EXPECT_EQ(kyrusb_id_table[i].devid, sim[i].chip) << i;
    for (std::size_t j = 0; j < i; ++j)
      EXPECT_FALSE(kyrusb_id_table[j].vendor == sim[i].vendor && kyrusb_id_table[j].product == sim[i].product)
          << "pair " << i << " repeats row " << j;
  }

  struct Case {
    const char* name;
    UCHAR chip_id;
    USHORT vendor, product;
    USHORT want;
  } cases[] = {
      {"KV3302 row", 0, 0x3E10, 0x2001, 0x3302},
      {"KV3303 row", 0, 0x3E41, 0x0202, 0x3303},
      {"KV3301 row", 0, 0x3E52, 0x7012, 0x3301},
      {"unknown pair defaults to KV3302", 0, 0x1234, 0x5678, 0x3302},
      {"chipId 3 overrides a KV3302 row", 3, 0x3E10, 0x2001, 0x3303},
      {"chipId 1 on an unknown pair", 1, 0x1234, 0x5678, 0x3301},
      {"chipId 2 overrides a KV3301 row", 2, 0x3E10, 0x1001, 0x3302},
  };
  for (const Case& c : cases) {
    kyr_cfg_derived.chipId = c.chip_id;
    kyrusb_softc usb{};
    usb.vendor = c.vendor;
    usb.product = c.product;
    kyrusb_chip_from_ids(&usb);
    EXPECT_EQ(usb.devid, c.want) << c.name;
  }
  kyr_cfg_derived = kyr_config_derived{};
}

class AttachTest : public TransportTest, public ::testing::WithParamInterface<std::uint16_t> {};

// Cold attach of every chip: KV3301 downloads its firmware and configures twice, the register
// chips upload their microcode before the one configuration; the pipes are the chip's.
TEST_P(AttachTest, ColdAttachRunsTheChipStartSequence) {
  const std::uint16_t chip = GetParam();
  Plug(chip);
  ASSERT_EQ(Attach(), STATUS_SUCCESS);
  kyrusb_softc* u = usb();
  EXPECT_EQ(u->devid, chip);
  EXPECT_EQ(u->running, 1);
  EXPECT_EQ(u->halting, 0);
  EXPECT_EQ(u->expected_seq, -1);
  EXPECT_NE(u->thread_handle, nullptr);
  const UCHAR want_index[2][4] = {{0, 1, 2, 3}, {2, 3, 1, 0}};
  for (int r = 0; r < 4; ++r) {
    EXPECT_EQ(u->pipe_index[r], want_index[chip == 0x3301 ? 0 : 1][r]);
    EXPECT_NE(u->pipes[r], nullptr);
  }
  // The transmit pipe is the chip's transmit endpoint, the receive pipe its receive endpoint.
  WDF_USB_PIPE_INFORMATION info;
  WDF_USB_PIPE_INFORMATION_INIT(&info);
  WdfUsbTargetPipeGetInformation(u->pipes[KYRUSB_PIPE_TX], &info);
  EXPECT_EQ(info.EndpointAddress, TxEndpoint(chip));
  WdfUsbTargetPipeGetInformation(u->pipes[KYRUSB_PIPE_RX], &info);
  EXPECT_EQ(info.EndpointAddress, RxEndpoint(chip));

  const auto& stats = device_->stats();
  if (chip == 0x3301) {
    EXPECT_EQ(kv3301().mode(), Kv3301Device::Mode::Firmware) << kv3301().download_error();
    EXPECT_EQ(kv3301().downloads(), 1);
    EXPECT_EQ(kv3301().announcements(), 74u);
    EXPECT_EQ(kv3301().chunks(), 74u);
    EXPECT_EQ(kv3301().received_bytes(), KYRUSB_FW_KV3301_LEN);
    EXPECT_EQ(kv3301().vendor_resets(), 2);
    EXPECT_EQ(stats.set_configuration, 2u);
    EXPECT_EQ(stats.clear_halt, 8u);
    EXPECT_TRUE(kv3301().journal().empty()) << "announcements are not commands";
  } else {
    EXPECT_TRUE(regchip().microcode_running());
    EXPECT_EQ(regchip().microcode_loads(), 1);
    EXPECT_EQ(regchip().microcode_writes(), 2);
    EXPECT_EQ(stats.set_configuration, 1u);
    EXPECT_EQ(stats.clear_halt, 0u);
  }
  // The readers wait for the chip layer to start them.
  EXPECT_EQ(device_->PendingReads(RxEndpoint(chip)), 0u);
  InstallHooks();
  Passive([&] { EXPECT_EQ(kyrusb_start_rx(sc_.get()), STATUS_SUCCESS); });
  machine_.RunFor(5 * plat::kMs);
  EXPECT_EQ(device_->PendingReads(RxEndpoint(chip)), 8u);
  EXPECT_EQ(device_->PendingReads(MsgInEndpoint(chip)), 1u);

  // Detach: the register chips are told to stop, KV3301 hears nothing; nothing of the
  // transport stays allocated.
  std::size_t commands_before = chip == 0x3301 ? kv3301().journal().size() : regchip().commands().size();
  Detach();
  EXPECT_EQ(osdev_.usb, nullptr);
  if (chip == 0x3301) {
    EXPECT_EQ(kv3301().journal().size(), commands_before);
  } else {
    ASSERT_EQ(regchip().commands().size(), commands_before + 1);
    EXPECT_EQ(regchip().commands().back(), (Bytes{0x25, 0x00}));
    EXPECT_EQ(regchip().stops(), 1);
  }
  EXPECT_EQ(TransportBlocks(), 0u);
}

// A start step that fails ends the attach with STATUS_UNSUCCESSFUL and leaves nothing behind.
TEST_P(AttachTest, MissingInterfaceOrPipeUnwindsCleanly) {
  const std::uint16_t chip = GetParam();
  for (int variant = 0; variant < 2; ++variant) {
    Plug(chip);
    if (variant == 0) device_->interfaces_override = 0;
    if (variant == 1) device_->endpoint_limit = 3;
    EXPECT_EQ(Attach(), STATUS_UNSUCCESSFUL) << "variant " << variant;
    EXPECT_EQ(osdev_.usb, nullptr);
    EXPECT_EQ(TransportBlocks(), 0u);
    EXPECT_EQ(machine_.LiveContexts(), 0u) << "no thread was left running";
  }
}

// A configuration size query that answers success skips the retrieval; the start goes on.
TEST_P(AttachTest, SizeQueryAnsweringSuccessSkipsTheRetrieval) {
  Plug(GetParam());
  {
    plat::faults::ScopedRule rule(plat::faults::Rule::EveryHit("usb.config_size_query"));
    ASSERT_EQ(Attach(), STATUS_SUCCESS);
    EXPECT_GE(rule.fired(), 1u);
  }
  EXPECT_EQ(TransportBlocks(KYRUSB_CFG_POOL_TAG), 0u) << "no descriptor memory was made";
  EXPECT_EQ(usb()->running, 1);
  Detach();
  ASSERT_EQ(Attach(), STATUS_SUCCESS);
  EXPECT_EQ(TransportBlocks(KYRUSB_CFG_POOL_TAG), 0u) << "the descriptor's memory goes once read";
}

// Suspend with power loss, then resume: the chip loses its program and gets it again; the Stop
// and Start hooks frame it; a second resume while running does nothing.
TEST_P(AttachTest, SuspendWithPowerLossAndResume) {
  const std::uint16_t chip = GetParam();
  Plug(chip);
  ASSERT_EQ(Attach(), STATUS_SUCCESS);
  InstallHooks();
  machine_.RunFor(50 * plat::kMs);
  int ticks = chip_.ticks;
  EXPECT_GE(ticks, 4);
  if (chip == 0x3301) usb()->expected_seq = 7;  // ordering on, as after the chip's start commands

  device_->set_power_loss_on_suspend(true);
  Passive([&] { kyrusb_suspend(sc_.get()); });
  EXPECT_EQ(usb()->running, 0);
  EXPECT_EQ(usb()->halting, 1);
  EXPECT_EQ(usb()->thread_handle, nullptr);
  ASSERT_EQ(chip_.events.size(), 1u);
  EXPECT_EQ(chip_.events[0].rfind("Stop@", 0), 0u);
  device_->Suspend();
  machine_.RunFor(200 * plat::kMs);
  EXPECT_EQ(chip_.ticks, ticks) << "no tick while suspended";
  device_->Resume();

  plat::VTime before = Now();
  NTSTATUS status = STATUS_PENDING;
  Passive([&] { status = kyrusb_resume_status(sc_.get()); });
  EXPECT_EQ(status, STATUS_SUCCESS);
  EXPECT_EQ(usb()->running, 1);
  EXPECT_EQ(usb()->halting, 0);
  ASSERT_EQ(chip_.events.size(), 2u);
  EXPECT_EQ(chip_.events[1].rfind("Start@", 0), 0u);
  if (chip == 0x3301) {
    EXPECT_EQ(kv3301().downloads(), 2);
    EXPECT_EQ(kv3301().mode(), Kv3301Device::Mode::Firmware);
    // The announcements carry no command number: with the ordering on they neither wait for a
    // turn nor advance it.
    EXPECT_LT(Now() - before, 2 * plat::kSec);
    EXPECT_EQ(usb()->expected_seq, 7);
  } else {
    EXPECT_EQ(regchip().microcode_loads(), 2);
    EXPECT_TRUE(regchip().microcode_running());
  }
  machine_.RunFor(50 * plat::kMs);
  EXPECT_GT(chip_.ticks, ticks) << "the thread runs again";

  Passive([&] { kyrusb_resume(sc_.get()); });
  EXPECT_EQ(chip_.events.size(), 2u) << "resume while running calls no hook";
}

// A resume whose start sequence fails leaves the transport stopped instead of running blind.
TEST_P(AttachTest, FailedResumeLeavesTheTransportStopped) {
  const std::uint16_t chip = GetParam();
  Plug(chip);
  ASSERT_EQ(Attach(), STATUS_SUCCESS);
  InstallHooks();
  Passive([&] { kyrusb_suspend(sc_.get()); });
  device_->interfaces_override = 0;
  NTSTATUS status = STATUS_SUCCESS;
  Passive([&] { status = kyrusb_resume_status(sc_.get()); });
  EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(usb()->running, 0);
  EXPECT_EQ(usb()->thread_handle, nullptr);
  EXPECT_EQ(chip_.events.size(), 1u) << "no Start hook";
  // A stopped transport refuses exchanges at once and frees their messages.
  plat::VTime before = Now();
  Passive([&] { kyrusb_send_msg_sync(sc_.get(), Message(sc_.get(), {0x22, 0x00, 0x00, 0x00, 0x00, 0x00}), 6); });
  EXPECT_EQ(Now(), before);
}

// A message deferred from DISPATCH_LEVEL whose write is still under way when the adapter halts:
// detach waits for the work item before it frees the record, and the message reaches the device.
TEST_P(AttachTest, DetachWaitsForADeferredWrite) {
  const std::uint16_t chip = GetParam();
  Plug(chip);
  ASSERT_EQ(Attach(), STATUS_SUCCESS);
  InstallHooks();
  const int msgout = MsgOutEndpoint(chip);
  device_->AddFault(FaultRule{.kind = Fault::Delay, .endpoint = msgout, .count = 1, .delay = 300 * plat::kMs});
  Bytes message = chip == 0x3301 ? Kv3301Command(20, 0) : Bytes{0x21, 0x00, 0x00, 0x90, 0x01, 0x00, 0x00, 0x00};
  plat::VTime start = Now();
  Passive([&] {
    KIRQL old = KfRaiseIrql(DISPATCH_LEVEL);
    kyrusb_send_msg_async(sc_.get(), Message(sc_.get(), message), static_cast<ULONG>(message.size()));
    KeLowerIrql(old);
    kyrusb_suspend(sc_.get());
  });
  ClearHooks();
  Passive([&] { kyrusb_detach(sc_.get()); });
  machine_.Run();
  EXPECT_GE(Now() - start, 300 * plat::kMs);
  EXPECT_EQ(osdev_.usb, nullptr);
  if (chip == 0x3301) {
    ASSERT_EQ(kv3301().journal().size(), 1u);
    EXPECT_EQ(kv3301().journal()[0].code, 20u);
  } else {
    ASSERT_EQ(regchip().commands().size(), 2u);
    EXPECT_EQ(regchip().commands()[0], message);
    EXPECT_EQ(regchip().commands()[1], (Bytes{0x25, 0x00}));
  }
  EXPECT_TRUE(plat::verifier::Findings().empty()) << plat::verifier::Findings().front().message;
  EXPECT_EQ(TransportBlocks(), 0u);
}

// Suspend while the thread's tick waits for a reply: the tick's exchange is answered and the
// suspend takes no 2 s wait.
TEST_P(AttachTest, SuspendDuringATickExchangeTakesNoTimeout) {
  const std::uint16_t chip = GetParam();
  Plug(chip);
  ASSERT_EQ(Attach(), STATUS_SUCCESS);
  InstallHooks();
  if (chip == 0x3301) {
    kv3301().reply_delay = 40 * plat::kMs;
  } else {
    regchip().reply_delay = 40 * plat::kMs;
  }
  chip_.on_msg = [chip](const Bytes& m) -> UCHAR { return IsReply(chip, m); };
  int exchanges = 0;
  chip_.on_tick = [&] {
    Bytes query = Query(chip, 0x9004);
    kyrusb_send_msg_sync(sc_.get(), Message(sc_.get(), query), static_cast<ULONG>(query.size()));
    ++exchanges;
  };
  machine_.RunFor(75 * plat::kMs);  // inside the second tick's wait
  ASSERT_EQ(exchanges, 1);
  plat::VTime start = Now();
  Passive([&] { kyrusb_suspend(sc_.get()); });
  EXPECT_LT(Now() - start, 100 * plat::kMs);
  EXPECT_EQ(exchanges, 2);
  EXPECT_EQ(chip_.messages.size(), 2u) << "both replies reached the chip layer";
}

INSTANTIATE_TEST_SUITE_P(Chips, AttachTest, ::testing::Values(0x3301, 0x3302, 0x3303),
                         [](const auto& info) { return "KV" + std::to_string(info.param - 0x3300 + 3300); });

class Kv3301Attach : public TransportTest {};

// Warm attach: a device already running its firmware, or one that cannot answer the
// other-speed descriptor, gets no download.
TEST_F(Kv3301Attach, WarmAttachDownloadsNothing) {
  Plug(0x3301);
  ASSERT_EQ(Attach(), STATUS_SUCCESS);
  Detach();
  ASSERT_EQ(Attach(), STATUS_SUCCESS);
  EXPECT_EQ(kv3301().downloads(), 1) << "firmware already running";
  Detach();
  device_->set_power_loss_on_suspend(true);
  device_->Suspend();
  device_->Resume();
  ASSERT_EQ(kv3301().mode(), Kv3301Device::Mode::BootLoader);
  device_->AddFault(FaultRule{.kind = Fault::Stall, .endpoint = 0, .request = 6, .value = 0x0700, .count = -1});
  ASSERT_EQ(Attach(), STATUS_SUCCESS);
  EXPECT_EQ(kv3301().announcements(), 74u) << "the STALLed test counts as not needed";
  EXPECT_EQ(kv3301().downloads(), 1);
}

// The start requests a device may not answer: a STALLed firmware test means "cannot answer, not
// needed" and the attach goes on without a download; an error, a time-out or an empty answer to it
// fails the attach (the device would stay in its boot loader), as does a pipe reset the device
// never answers (instead of holding the attach). Nothing stays behind; the next attach succeeds.
TEST_F(Kv3301Attach, UnansweredStartRequestsFailTheAttach) {
  const FaultRule kFirmwareTest{.endpoint = 0, .request = 6, .value = 0x0700, .count = 1};
  FaultRule pipe_reset{.kind = Fault::Timeout, .endpoint = 0, .request_type = 0x02, .request = 1, .count = 1};
  struct Case {
    const char* name;
    FaultRule rule;
    NTSTATUS want;
  };
  auto test = [&](Fault kind) {
    FaultRule r = kFirmwareTest;
    r.kind = kind;
    return r;
  };
  const Case kCases[] = {
      {"firmware test STALLed", test(Fault::Stall), STATUS_SUCCESS},
      {"firmware test error", test(Fault::Error), STATUS_UNSUCCESSFUL},
      {"firmware test time-out", test(Fault::Timeout), STATUS_UNSUCCESSFUL},
      {"firmware test empty", test(Fault::Short), STATUS_UNSUCCESSFUL},
      {"pipe reset never answered", pipe_reset, STATUS_UNSUCCESSFUL},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Plug(0x3301);
    device_->AddFault(c.rule);
    const plat::VTime start = Now();
    EXPECT_EQ(Attach(), c.want);
    EXPECT_LT(Now() - start, 10 * plat::kSec);
    EXPECT_EQ(kv3301().downloads(), 0);
    if (c.want == STATUS_SUCCESS) {
      Detach();
    } else {
      EXPECT_EQ(osdev_.usb, nullptr);
      EXPECT_EQ(TransportBlocks(), 0u);
      EXPECT_EQ(machine_.LiveContexts(), 0u);
    }
    device_->ClearFaults();
    ASSERT_EQ(Attach(), STATUS_SUCCESS);
    EXPECT_EQ(kv3301().mode(), Kv3301Device::Mode::Firmware);
    Detach();
  }
  EXPECT_TRUE(plat::verifier::Findings().empty()) << plat::verifier::Findings().front().message;
}

// The download fails when the device keeps its chunk writes (no idle slot is left for the
// 32nd chunk), and when the device stays in its boot loader after the download.
TEST_F(Kv3301Attach, DownloadFailuresFailTheAttach) {
  Plug(0x3301);
  device_->AddFault(FaultRule{.kind = Fault::Timeout, .endpoint = Kv3301Device::kTx, .count = -1});
  EXPECT_EQ(Attach(), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(kv3301().announcements(), 32u);
  EXPECT_EQ(osdev_.usb, nullptr);
  EXPECT_EQ(TransportBlocks(), 0u);
  device_->ClearFaults();
  // An announcement the device keeps refusing, its retries after the pipe reset too, ends the
  // download before its chunk.
  device_->AddFault(FaultRule{.kind = Fault::Error, .endpoint = Kv3301Device::kMsgOut, .skip = 5, .count = -1});
  std::size_t announcements = kv3301().announcements(), chunks = kv3301().chunks();
  EXPECT_EQ(Attach(), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(kv3301().announcements() - announcements, 5u) << "the sixth was refused";
  EXPECT_LE(kv3301().chunks() - chunks, 5u) << "no chunk follows it";
  EXPECT_EQ(TransportBlocks(), 0u);
  device_->ClearFaults();
  // A chunk lost on the bus: the device refuses the image and still asks for firmware. The
  // download finds the loss itself: it does not ask the device again after it.
  device_->AddFault(FaultRule{.kind = Fault::Error, .endpoint = Kv3301Device::kTx, .skip = 10, .count = 1});
  auto firmware_tests = [&] {
    int n = 0;
    for (const kvsim::usb::ControlRecord& r : device_->control_log())
      n += r.setup.request == USB_REQUEST_GET_DESCRIPTOR &&
                   r.setup.value == USB_OTHER_SPEED_CONFIGURATION_DESCRIPTOR_TYPE << 8
               ? 1
               : 0;
    return n;
  };
  const int tests = firmware_tests();
  EXPECT_EQ(Attach(), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(firmware_tests() - tests, 1) << "asked again after a lost chunk";
  EXPECT_EQ(kv3301().mode(), Kv3301Device::Mode::BootLoader);
  EXPECT_EQ(TransportBlocks(), 0u);
}

// A chunk the device stalls is not written again (no pipe reset follows it): the download fails,
// and with it the attach.
TEST_F(Kv3301Attach, AStalledChunkFailsTheDownloadWithoutASecondWrite) {
  Plug(0x3301);
  device_->AddFault(FaultRule{.kind = Fault::Stall, .endpoint = Kv3301Device::kTx, .skip = 9, .count = 1});
  EXPECT_EQ(Attach(), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(kv3301().chunks(), 9u);
  int tx_resets = 0;
  for (const kvsim::usb::ControlRecord& r : device_->control_log())
    tx_resets += r.setup.request == USB_REQUEST_CLEAR_FEATURE && r.setup.index == Kv3301Device::kTx ? 1 : 0;
  EXPECT_EQ(tx_resets, 1) << "the start sequence's own reset only";
  EXPECT_EQ(kv3301().mode(), Kv3301Device::Mode::BootLoader);
  EXPECT_EQ(osdev_.usb, nullptr);
  EXPECT_EQ(TransportBlocks(), 0u);
}

class MicrocodeTest : public TransportTest, public ::testing::WithParamInterface<std::uint16_t> {};

// Microcode answers: accepted, refused (an image for the other chip), a first write STALLed
// (no second chunk, the status is still read), a status answer without its byte.
TEST_P(MicrocodeTest, UploadResultFollowsTheDevice) {
  const std::uint16_t chip = GetParam();
  struct Case {
    const char* name;
    UCHAR chip_id;
    bool stall_first_write;
    bool empty_status;
    NTSTATUS want;
    int writes;  // microcode writes the device took
  } cases[] = {
      {"accepted", 0, false, false, STATUS_SUCCESS, 2},
      {"image of the other chip refused", static_cast<UCHAR>(chip == 0x3302 ? 3 : 2), false, false,
       STATUS_UNSUCCESSFUL, 2},
      {"first write stalled: no second chunk", 0, true, false, STATUS_UNSUCCESSFUL, 0},
      {"zero-length status", 0, false, true, STATUS_UNSUCCESSFUL, 2},
  };
  for (const Case& c : cases) {
    Plug(chip);
    kyr_cfg_derived.chipId = c.chip_id;
    if (c.stall_first_write)
      device_->AddFault(FaultRule{.kind = Fault::Stall, .endpoint = 0, .request = 0x30, .count = 1});
    if (c.empty_status)
      device_->AddFault(FaultRule{.kind = Fault::Short, .endpoint = 0, .request = 0x31, .count = 1, .short_length = 0});
    EXPECT_EQ(Attach(), c.want) << c.name;
    EXPECT_EQ(regchip().microcode_writes(), c.writes) << c.name;
    if (osdev_.usb != nullptr) Detach();
    EXPECT_EQ(TransportBlocks(), 0u) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(RegisterChips, MicrocodeTest, ::testing::Values(0x3302, 0x3303),
                         [](const auto& info) { return "KV" + std::to_string(info.param - 0x3300 + 3300); });

}  // namespace
}  // namespace usbtest
