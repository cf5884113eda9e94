// Transport faults against the simulated adapters: a device that is gone fails every access at
// once; a stalled message-out or transmit write is retried after a pipe reset; a pipe that keeps
// failing is reported once to the hang check; a device that stops answering has its message I/O
// fail at once until the OS's reset; a reader gives up after its restarts and the reset brings it
// back.
#include "transport_fixture.h"

namespace usbtest {
namespace {

using kvsim::usb::Fault;
using kvsim::usb::FaultRule;

class FaultTest : public ChipTransportTest {};

// After the device left, the exchange fails at once (not after the 2 s wait), the gone flag is
// set, and later sends do not reach the bus; every message is freed.
TEST_P(FaultTest, GoneDeviceFailsEveryAccessAtOnce) {
  ASSERT_EQ(Exchange().first, STATUS_SUCCESS);
  device_->SurpriseRemove();
  auto [status, took] = Exchange();
  EXPECT_EQ(status, STATUS_NO_SUCH_DEVICE);
  EXPECT_LT(took, 5 * plat::kMs);
  EXPECT_TRUE(kyrusb_device_gone(sc_.get()));
  const auto errors = device_->stats().errors;
  Bytes write = Query(chip(), 0x9008);
  NTSTATUS async = STATUS_PENDING;
  Passive([&] { async = kyrusb_send_msg_async(sc_.get(), Message(sc_.get(), write), static_cast<ULONG>(write.size())); });
  EXPECT_EQ(async, STATUS_NO_SUCH_DEVICE);
  EXPECT_EQ(Exchange().first, STATUS_NO_SUCH_DEVICE);
  EXPECT_EQ(device_->stats().errors, errors) << "nothing more was sent to the gone device";
  EXPECT_FALSE(kyrusb_take_failure(sc_.get())) << "a removal is not a failure to reset for";
  EXPECT_EQ(TransportBlocks(KYRUSB_POOL_TAG), 1u) << "only the record is left";
}

// A write deferred from DISPATCH_LEVEL answers STATUS_PENDING. One the device leaves untaken for
// its whole time-out goes out again and fails nothing; when the second try is left untaken too
// (the device is not yet taken as silent) the adapter counts the write for the chip layer and the
// hang check hears of it. One that fails because the device left is counted too, but a removal
// is no failure to reset for.
TEST_P(FaultTest, ADeferredWriteThatFailsIsCountedAndReported) {
  Bytes write = Query(chip(), 0x9008);
  auto defer = [&] {
    NTSTATUS status = STATUS_SUCCESS;
    AtDispatch([&] { status = kyrusb_send_msg_async(sc_.get(), Message(sc_.get(), write), static_cast<ULONG>(write.size())); });
    return status;
  };
  EXPECT_EQ(defer(), STATUS_PENDING);
  machine_.RunFor(100 * plat::kMs);
  EXPECT_EQ(kyrusb_deferred_write_failures(sc_.get()), 0);
  EXPECT_FALSE(kyrusb_take_failure(sc_.get()));

  device_->AddFault(FaultRule{.kind = Fault::Timeout, .endpoint = msgout_ep(), .count = 1});
  EXPECT_EQ(defer(), STATUS_PENDING);
  machine_.RunFor(3 * plat::kSec);
  EXPECT_EQ(kyrusb_deferred_write_failures(sc_.get()), 0) << "the second try went through";
  EXPECT_FALSE(kyrusb_take_failure(sc_.get()));

  device_->AddFault(FaultRule{.kind = Fault::Timeout, .endpoint = msgout_ep(), .count = 2});
  EXPECT_EQ(defer(), STATUS_PENDING);
  machine_.RunFor(5 * plat::kSec);
  EXPECT_EQ(kyrusb_deferred_write_failures(sc_.get()), 1);
  EXPECT_TRUE(kyrusb_take_failure(sc_.get()));
  EXPECT_EQ(Exchange().first, STATUS_SUCCESS) << "one time-out leaves the device usable";

  device_->SurpriseRemove();
  EXPECT_EQ(defer(), STATUS_PENDING);
  machine_.RunFor(100 * plat::kMs);
  EXPECT_EQ(kyrusb_deferred_write_failures(sc_.get()), 2);
  EXPECT_TRUE(kyrusb_device_gone(sc_.get()));
  EXPECT_FALSE(kyrusb_take_failure(sc_.get()));
}

// The OS's word (surprise removal) sets the flag without any transfer failing first.
TEST_P(FaultTest, SetGoneStopsDeviceIo) {
  const auto out = device_->stats().out;
  Passive([&] { kyrusb_set_gone(sc_.get()); });
  auto [status, took] = Exchange();
  EXPECT_EQ(status, STATUS_NO_SUCH_DEVICE);
  EXPECT_LT(took, plat::kMs);
  EXPECT_EQ(device_->stats().out, out);
}

// One stall on the message-out pipe: the halt is cleared and the write goes again, so the
// exchange is answered and no register command is lost to a stall the pipe recovers from; a pipe
// that stalls every time fails each write after the bounded retries, and a run of such writes is
// reported once to the hang check.
TEST_P(FaultTest, StalledMessageWriteIsRetriedAfterAPipeReset) {
  const auto resets = device_->stats().clear_halt;  // KV3301's start resets every pipe
  device_->AddFault(FaultRule{.kind = Fault::Stall, .endpoint = msgout_ep(), .count = 1});
  auto [status, took] = Exchange();
  EXPECT_EQ(status, STATUS_SUCCESS);
  EXPECT_LT(took, 10 * plat::kMs);
  EXPECT_EQ(device_->stats().clear_halt - resets, 1u);
  EXPECT_FALSE(device_->halted(msgout_ep()));
  EXPECT_FALSE(kyrusb_take_failure(sc_.get()));

  device_->AddFault(FaultRule{.kind = Fault::Stall, .endpoint = msgout_ep(), .count = -1});
  const auto before = device_->stats().stalls;
  std::tie(status, took) = Exchange();
  EXPECT_FALSE(NT_SUCCESS(status));
  EXPECT_LT(took, 50 * plat::kMs) << "no wait for a reply to a write that failed";
  EXPECT_EQ(device_->stats().stalls - before, KYRUSB_XFER_RETRIES + 1u);
  EXPECT_FALSE(kyrusb_take_failure(sc_.get())) << "one failed write is its sender's to handle";
  for (int i = 1; i < KYRUSB_SILENT_WRITES; ++i) EXPECT_FALSE(NT_SUCCESS(Exchange().first));
  EXPECT_EQ(kyrusb_take_faults(sc_.get()), KYRUSB_FAULT_MSGOUT) << "a run of failed writes is the hang check's";
  EXPECT_FALSE(kyrusb_take_failure(sc_.get())) << "taken once";
  Passive([&] { kyrusb_set_failed(sc_.get()); });
  EXPECT_EQ(kyrusb_take_faults(sc_.get()), KYRUSB_FAULT_CHIP) << "only what was reported since";
  EXPECT_FALSE(kyrusb_device_gone(sc_.get()));
}

// A stalled frame on the transmit pipe is sent again after the reset, in its slot; every slot
// ends idle.
TEST_P(FaultTest, StalledTransmitWriteIsSentAgain) {
  std::vector<Bytes> sent;
  auto sink = [&](const std::vector<std::uint8_t>& t) { sent.push_back(t); };
  if (chip() == 0x3301) {
    kv3301().on_transmit = sink;
  } else {
    regchip().on_transmit = sink;
  }
  const auto resets = device_->stats().clear_halt;
  device_->AddFault(FaultRule{.kind = Fault::Stall, .endpoint = tx_ep(), .count = 1});
  for (UCHAR i = 0; i < 3; ++i) {
    Bytes f(100, 0);
    f[0] = i;
    chip_.tx_frames.push_back(f);
  }
  AtDispatch([&] { kyrusb_tx_pump(sc_.get()); });
  machine_.RunFor(200 * plat::kMs);
  ASSERT_EQ(sent.size(), 3u) << "the stalled frame was lost";
  EXPECT_EQ(device_->stats().clear_halt - resets, 1u);
  int busy = 0;
  for (const kyrusb_tx_slot& s : usb()->tx_slots) busy += s.busy;
  EXPECT_EQ(busy, 0);
  EXPECT_FALSE(kyrusb_take_failure(sc_.get()));
}

// A write the device never takes is not sent again (one time-out, no pipe reset) and is not taken
// for a lost reply; a reply that does not come is. After a run of either the device is
// silent: the next exchange fails at once without reaching the bus (the hang check is not told
// yet: a probe may find it answering), and the OS's reset lets the next exchange through again.
TEST_P(FaultTest, ASilentDeviceFailsMessagesAtOnceUntilTheReset) {
  struct Case {
    const char* what;
    bool hang_writes;  // else: the replies are lost
  };
  for (const Case& c : {Case{"writes never taken", true}, Case{"replies lost", false}}) {
    SCOPED_TRACE(c.what);
    const auto resets = device_->stats().clear_halt;
    int rule = 0;
    if (c.hang_writes) rule = device_->AddFault(FaultRule{.kind = Fault::Timeout, .endpoint = msgout_ep(), .count = -1});
    else SetReplies(false);
    const NTSTATUS expected = c.hang_writes ? STATUS_IO_DEVICE_ERROR : STATUS_IO_TIMEOUT;
    for (int i = 0; i < (c.hang_writes ? KYRUSB_SILENT_WRITES : KYRUSB_SILENT_REQUESTS); ++i) {
      auto [status, took] = Exchange();
      EXPECT_EQ(status, expected) << "exchange " << i;
      EXPECT_GE(took, 2 * plat::kSec) << "exchange " << i;
      EXPECT_LT(took, 2 * plat::kSec + 50 * plat::kMs) << "one wait, no second write";
    }
    EXPECT_EQ(device_->stats().clear_halt, resets) << "no pipe reset for a time-out";
    EXPECT_FALSE(kyrusb_take_failure(sc_.get())) << "silence alone is not reported";
    const auto out = device_->stats().out;
    auto [status, took] = Exchange();
    EXPECT_EQ(status, STATUS_IO_DEVICE_ERROR);
    EXPECT_LT(took, plat::kMs);
    EXPECT_EQ(device_->stats().out, out) << "nothing written to a silent device";
    EXPECT_FALSE(kyrusb_device_gone(sc_.get()));
    if (c.hang_writes) device_->RemoveFault(rule);
    else SetReplies(true);
    Restart();
    EXPECT_EQ(Exchange().first, STATUS_SUCCESS);
  }
  EXPECT_EQ(TransportBlocks(KYRUSB_POOL_TAG), 1u) << "every message freed";
}

// A silent device is probed once per interval without the OS's reset: a probe that finds it still
// silent costs one wait, is reported to the hang check (once), and the messages around it fail at
// once; once it answers again, the next probe is answered and the messages after it go through.
TEST_P(FaultTest, ASilentDeviceThatAnswersAgainIsFoundByAProbe) {
  struct Case {
    const char* what;
    bool hang_writes;
  };
  for (const Case& c : {Case{"writes never taken", true}, Case{"replies lost", false}}) {
    SCOPED_TRACE(c.what);
    int rule = 0;
    if (c.hang_writes) rule = device_->AddFault(FaultRule{.kind = Fault::Timeout, .endpoint = msgout_ep(), .count = -1});
    else SetReplies(false);
    for (int i = 0; i < (c.hang_writes ? KYRUSB_SILENT_WRITES : KYRUSB_SILENT_REQUESTS); ++i) Exchange();
    EXPECT_FALSE(kyrusb_take_failure(sc_.get()));
    machine_.RunFor(KYRUSB_SILENT_PROBE_MS * plat::kMs);
    auto out = device_->stats().out;
    auto [probe, probe_took] = Exchange();
    EXPECT_NE(probe, STATUS_SUCCESS);
    EXPECT_GE(probe_took, 2 * plat::kSec) << "the probe went out and waited";
    if (!c.hang_writes) {
      EXPECT_EQ(device_->stats().out - out, 1u);
    }
    EXPECT_TRUE(kyrusb_take_failure(sc_.get())) << "the silence outlasted a probe";
    auto [status, took] = Exchange();
    EXPECT_EQ(status, STATUS_IO_DEVICE_ERROR) << "one probe per interval";
    EXPECT_LT(took, plat::kMs);
    if (c.hang_writes) device_->RemoveFault(rule);
    else SetReplies(true);
    EXPECT_EQ(Exchange().first, STATUS_IO_DEVICE_ERROR) << "before the next probe is due";
    machine_.RunFor(KYRUSB_SILENT_PROBE_MS * plat::kMs);
    EXPECT_EQ(Exchange().first, STATUS_SUCCESS) << "the probe is answered";
    out = device_->stats().out;
    EXPECT_EQ(Exchange().first, STATUS_SUCCESS) << "silence ended";
    EXPECT_EQ(device_->stats().out - out, 1u);
    EXPECT_FALSE(kyrusb_take_failure(sc_.get())) << "told once";
    EXPECT_FALSE(kyrusb_device_gone(sc_.get()));
  }
}

// A reply missed now and then, with answered exchanges in between, never makes the device silent.
TEST_P(FaultTest, AnAnsweredExchangeEndsARunOfMissedReplies) {
  for (int i = 0; i < 2 * KYRUSB_SILENT_REQUESTS; ++i) {
    // Runs one short of the limit, each ended by an answer.
    const bool answered = i % KYRUSB_SILENT_REQUESTS == KYRUSB_SILENT_REQUESTS - 1;
    SetReplies(answered);
    EXPECT_EQ(Exchange().first, answered ? STATUS_SUCCESS : STATUS_IO_TIMEOUT) << i;
  }
  EXPECT_FALSE(kyrusb_take_failure(sc_.get()));
}

// The message-in reader is restarted after each of KYRUSB_READER_RESTARTS failures in a row and
// left stopped at the next one (the hang check is told; exchanges fail at once, with no further
// pipe reset or read, and one waiting then is woken); a good read in between ends the run. The
// OS's reset starts it again.
TEST_P(FaultTest, AReaderGivesUpAfterItsRestartsAndTheResetBringsItBack) {
  struct Case {
    int failures;
    bool gives_up;
  };
  for (const Case& c : {Case{KYRUSB_READER_RESTARTS, false}, Case{KYRUSB_READER_RESTARTS + 1, true}}) {
    SCOPED_TRACE(c.failures);
    const auto resets = device_->stats().clear_halt;
    // The read out now was submitted before the rule; its reply brings the failures.
    device_->AddFault(FaultRule{.kind = Fault::Error, .endpoint = msgin_ep(), .count = c.failures});
    Exchange();
    machine_.RunFor(100 * plat::kMs);
    EXPECT_EQ(device_->stats().clear_halt - resets, static_cast<std::uint64_t>(KYRUSB_READER_RESTARTS));
    EXPECT_EQ(kyrusb_take_failure(sc_.get()), c.gives_up);
    const auto in = device_->stats().in;
    auto [status, took] = Exchange();
    if (!c.gives_up) {
      EXPECT_EQ(status, STATUS_SUCCESS);
      continue;
    }
    EXPECT_EQ(status, STATUS_IO_DEVICE_ERROR);
    EXPECT_LT(took, plat::kMs);
    machine_.RunFor(plat::kSec);
    EXPECT_EQ(device_->stats().clear_halt - resets, static_cast<std::uint64_t>(KYRUSB_READER_RESTARTS));
    EXPECT_EQ(device_->stats().in, in) << "a reader that gave up reads nothing";
    Restart();
    EXPECT_EQ(Exchange().first, STATUS_SUCCESS);
  }
  // An exchange waiting for its reply when the reader gives up learns it then, not at its
  // time-out.
  SetReplies(false);
  machine_.After(100 * plat::kMs, "reader fails", [&] {
    device_->AddFault(FaultRule{.kind = Fault::Error, .endpoint = msgin_ep(), .count = KYRUSB_READER_RESTARTS + 1});
    device_->SendIn(msgin_ep(), Bytes(8, 0));
  });
  auto [status, took] = Exchange();
  EXPECT_EQ(status, STATUS_IO_DEVICE_ERROR);
  EXPECT_LT(took, 200 * plat::kMs);
}

// Failures spread out, each run shorter than the restarts, never stop the reader.
TEST_P(FaultTest, AGoodReadEndsARunOfReaderFailures) {
  for (int run = 0; run < 3; ++run) {
    device_->AddFault(FaultRule{.kind = Fault::Error, .endpoint = msgin_ep(), .count = KYRUSB_READER_RESTARTS - 1});
    Exchange();
    machine_.RunFor(100 * plat::kMs);
    ASSERT_EQ(Exchange().first, STATUS_SUCCESS) << run;
  }
  EXPECT_FALSE(kyrusb_take_failure(sc_.get()));
}

// The receive reader gives up after its restarts under a lasting stall and leaves the endpoint
// halted. Its next start (a channel change) is a new run: while the stall lasts it gives up again
// after as many pipe resets and says so; once the stall is gone one pipe reset clears the halt and
// frames are read again, without the OS's reset.
TEST_P(FaultTest, AReceiveReaderThatGaveUpClearsTheHaltAtItsNextStart) {
  const std::uint8_t rx = rx_ep();
  auto restart_rx = [&] {
    Passive([&] {
      kyrusb_stop_rx(sc_.get());
      EXPECT_EQ(kyrusb_start_rx(sc_.get()), STATUS_SUCCESS);
    });
    machine_.RunFor(100 * plat::kMs);
  };
  const int stall = device_->AddFault(FaultRule{.kind = Fault::Stall, .endpoint = rx, .count = 1000});
  restart_rx();
  ASSERT_TRUE(kyrusb_take_failure(sc_.get())) << "gave up, and said so";
  ASSERT_TRUE(device_->halted(rx));
  struct Case {
    const char* name;
    bool stall_lasts;
  };
  for (const Case& c : {Case{"the stall lasts", true}, Case{"the stall is gone", false}}) {
    SCOPED_TRACE(c.name);
    if (!c.stall_lasts) device_->RemoveFault(stall);
    const auto resets = device_->stats().clear_halt;
    restart_rx();
    EXPECT_EQ(device_->stats().clear_halt - resets, c.stall_lasts ? static_cast<std::uint64_t>(KYRUSB_READER_RESTARTS) : 1u);
    EXPECT_EQ(kyrusb_take_failure(sc_.get()), c.stall_lasts);
    EXPECT_EQ(device_->PendingReads(rx), c.stall_lasts ? 0u : static_cast<std::size_t>(KYRUSB_RX_PENDING_READS));
  }
  device_->SendIn(rx, Bytes(60, 0x5A));
  machine_.RunFor(10 * plat::kMs);
  ASSERT_EQ(chip_.received.size(), 1u) << "read again";
  EXPECT_EQ(chip_.received[0], Bytes(60, 0x5A));
  Passive([&] { kyrusb_stop_rx(sc_.get()); });
}

// A removal wakes an exchange waiting for its reply at once, and the readers stay stopped: no pipe
// reset and no read after it.
TEST_P(FaultTest, ARemovalWakesTheWaitingExchangeAndStopsTheReaders) {
  chip_.on_msg = [](const Bytes&) -> UCHAR { return 0; };  // no reply ever
  const LONG resets = usb()->health.pipe_resets;
  std::size_t pending = 0;
  std::uint64_t errors = 0;
  machine_.After(100 * plat::kMs, "remove", [&] {
    pending = device_->PendingReads(msgin_ep()) + device_->PendingReads(rx_ep());
    errors = device_->stats().errors;
    device_->SurpriseRemove();
  });
  auto [status, took] = Exchange();
  EXPECT_EQ(status, STATUS_NO_SUCH_DEVICE);
  EXPECT_LT(took, 150 * plat::kMs);
  machine_.RunFor(2 * plat::kSec);
  EXPECT_EQ(usb()->health.pipe_resets, resets) << "no reader restarted after the removal";
  EXPECT_EQ(device_->stats().errors - errors, pending) << "only the reads out at the removal failed";
  EXPECT_EQ(device_->PendingReads(msgin_ep()), 0u);
}

// A delay rule removed while the transfer it delays is on the bus: the transfer ends normally.
TEST_P(FaultTest, AFaultRuleRemovedMidTransfer) {
  for (bool clear_all : {false, true}) {
    const int rule = device_->AddFault(FaultRule{.kind = Fault::Delay, .endpoint = msgin_ep(), .count = 1, .delay = 200 * plat::kMs});
    machine_.After(100 * plat::kMs, "drop rule", [this, rule, clear_all] {
      if (clear_all) device_->ClearFaults();
      else device_->RemoveFault(rule);
    });
    auto [status, took] = Exchange();
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_GE(took, 200 * plat::kMs);
  }
}

INSTANTIATE_TEST_SUITE_P(Chips, FaultTest, ::testing::Values(0x3301, 0x3302, 0x3303), ChipName);

}  // namespace
}  // namespace usbtest
