// The transport's recovery model against the simulated adapters: every transfer bounded in time
// (transmit writes too), a message-in read that never completes found and made again, silence
// judged from whole requests, an operation's deadline over its message I/O, and the OS's reset
// starting the whole transport over (readers with their restarts again, counts cleared, the KV3301
// numbering resynchronised).
#include <functional>

#include "transport_fixture.h"

namespace usbtest {
namespace {

using kvsim::usb::Fault;
using kvsim::usb::FaultRule;

class RecoveryTest : public ChipTransportTest {
 protected:
  int Busy() const {
    int n = 0;
    for (const kyrusb_tx_slot& s : usb()->tx_slots) n += s.busy;
    return n;
  }
  void Transmit(int frames) {
    for (int i = 0; i < frames; ++i) chip_.tx_frames.push_back(Bytes(100, static_cast<UCHAR>(i)));
    AtDispatch([&] { kyrusb_tx_pump(sc_.get()); });
  }
};

// A transmit write the device never takes is cancelled at its bound and its slot freed; one such
// write is not reported, a run of them is, as a transmit fault; a write taken ends the run.
TEST_P(RecoveryTest, ATransmitWriteIsBoundedAndARunOfTimeOutsIsReported) {
  const int rule = device_->AddFault(FaultRule{.kind = Fault::Timeout, .endpoint = tx_ep(), .count = 1});
  Transmit(1);
  ASSERT_EQ(Busy(), 1);
  machine_.RunFor(2 * plat::kSec + 100 * plat::kMs);
  EXPECT_EQ(Busy(), 0) << "the hung write is still out";
  EXPECT_EQ(usb()->health.tx_timeouts, 1);
  EXPECT_EQ(kyrusb_take_faults(sc_.get()), 0) << "one time-out is not a fault";
  device_->RemoveFault(rule);
  Transmit(1);
  machine_.RunFor(100 * plat::kMs);
  EXPECT_EQ(Busy(), 0);
  EXPECT_EQ(usb()->health.tx_unanswered, 0) << "a write taken ends the run";

  // Each write of the run gets its bound once the one before it is cancelled.
  device_->AddFault(FaultRule{.kind = Fault::Timeout, .endpoint = tx_ep(), .count = -1});
  Transmit(KYRUSB_SILENT_WRITES);
  machine_.RunFor(2 * plat::kSec + 100 * plat::kMs);
  EXPECT_EQ(Busy(), KYRUSB_SILENT_WRITES - 1);
  EXPECT_EQ(kyrusb_take_faults(sc_.get()), 0);
  machine_.RunFor((KYRUSB_SILENT_WRITES - 1) * 2 * plat::kSec + 100 * plat::kMs);
  EXPECT_EQ(Busy(), 0);
  EXPECT_EQ(kyrusb_take_faults(sc_.get()), KYRUSB_FAULT_TX);
}

// Every slot out behind a device that takes one write every 150 ms: the last ones wait far past
// the bound of one write, and none of them is cancelled while the pipe moves.
TEST_P(RecoveryTest, WritesQueuedBehindASlowDeviceAreNotTimedOut) {
  device_->AddFault(FaultRule{.kind = Fault::Delay, .endpoint = tx_ep(), .count = -1, .delay = 150 * plat::kMs});
  Transmit(KYRUSB_NUM_TX_SLOTS);
  EXPECT_GE(Busy(), KYRUSB_NUM_TX_SLOTS - 1);
  machine_.RunFor(KYRUSB_NUM_TX_SLOTS * 150 * plat::kMs + plat::kSec);
  EXPECT_EQ(Busy(), 0);
  EXPECT_EQ(usb()->health.tx_timeouts, 0);
  EXPECT_EQ(kyrusb_take_faults(sc_.get()), 0);
}

// One message-in read that never completes: the exchange waiting on it misses its reply, the
// reader's read is cancelled and made again, and the next exchange is answered. Nothing is
// reported and the device is not taken as silent.
TEST_P(RecoveryTest, AMessageInReadThatNeverCompletesIsMadeAgain) {
  // The read out now was submitted before the rule: the one after it hangs.
  device_->AddFault(FaultRule{.kind = Fault::Timeout, .endpoint = msgin_ep(), .count = 1});
  int missed = 0;
  for (int i = 0; i < 5; ++i) {
    const NTSTATUS status = Exchange().first;
    if (status == STATUS_IO_TIMEOUT) ++missed;
    else EXPECT_EQ(status, STATUS_SUCCESS) << i;
  }
  EXPECT_EQ(missed, 1) << "the hung read cost more than one reply";
  EXPECT_EQ(usb()->health.reader_restarts, 1);
  EXPECT_EQ(kyrusb_take_faults(sc_.get()), 0);
}

// Each pipe's good transfers show as progress of its kind, and only of its kind; a chip step's
// progress is its message exchanges'. The OS's reset keeps the counts, so that a recovery is
// judged across it.
TEST_P(RecoveryTest, EachPipesGoodTransfersShowAsProgressOfItsKind) {
  const std::uint8_t rx = rx_ep();
  Passive([&] { kyrusb_start_rx(sc_.get()); });
  machine_.RunFor(100 * plat::kMs);
  struct Case {
    const char* what;
    std::function<void()> act;
    LONG moved;  // the kinds whose progress grows
  };
  const Case cases[] = {
      {"an answered exchange", [&] { ASSERT_EQ(Exchange().first, STATUS_SUCCESS); },
       KYRUSB_FAULT_MSGOUT | KYRUSB_FAULT_MSGIN | KYRUSB_FAULT_CHIP},
      {"a transmit write taken", [&] { Transmit(1); machine_.RunFor(100 * plat::kMs); }, KYRUSB_FAULT_TX},
      {"a received frame", [&] { device_->SendIn(rx, Bytes(64, 0x11)); machine_.RunFor(100 * plat::kMs); }, KYRUSB_FAULT_RX},
      {"the OS's reset", [&] { Restart(); }, 0},
  };
  const LONG kinds[] = {KYRUSB_FAULT_MSGIN, KYRUSB_FAULT_MSGOUT, KYRUSB_FAULT_RX, KYRUSB_FAULT_TX, KYRUSB_FAULT_CHIP};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<LONG> before;
    for (LONG k : kinds) before.push_back(kyrusb_progress(sc_.get(), k));
    c.act();
    for (std::size_t i = 0; i < std::size(kinds); ++i) {
      const LONG now = kyrusb_progress(sc_.get(), kinds[i]);
      if ((c.moved & kinds[i]) != 0) EXPECT_GT(now, before[i]) << "kind 0x" << std::hex << kinds[i];
      else EXPECT_EQ(now, before[i]) << "kind 0x" << std::hex << kinds[i];
    }
  }
}

// A request's tries are judged together: lost replies inside one request that is answered in the
// end cost nothing; whole requests unanswered in a row make the device silent.
TEST_P(RecoveryTest, SilenceIsJudgedFromWholeRequests) {
  auto request = [&](int lost, int tries) {
    bool answered = false;
    Passive([&] { kyrusb_request_begin(sc_.get()); });
    for (int i = 0; i < tries && !answered; ++i) {
      SetReplies(i >= lost);
      answered = Exchange().first == STATUS_SUCCESS;
    }
    Passive([&] { kyrusb_request_end(sc_.get(), answered ? TRUE : FALSE); });
    SetReplies(true);
    return answered;
  };
  for (int round = 0; round < 3; ++round) EXPECT_TRUE(request(2, 3)) << "round " << round;
  EXPECT_EQ(Exchange().first, STATUS_SUCCESS);
  for (int i = 0; i < KYRUSB_SILENT_REQUESTS; ++i) EXPECT_FALSE(request(3, 3));
  const auto [status, took] = Exchange();
  EXPECT_EQ(status, STATUS_IO_DEVICE_ERROR) << "silent after whole requests unanswered";
  EXPECT_LT(took, plat::kMs);
  EXPECT_EQ(kyrusb_take_faults(sc_.get()), 0) << "silence alone waits for a probe";

  // Each try a request of its own inside the whole one (a query whose every ask is one request):
  // a try refused at once after a lost reply leaves the whole request unanswered.
  Restart();
  auto lost_then_refused = [&] {
    Passive([&] { kyrusb_request_begin(sc_.get()); });
    for (int i = 0; i < 2; ++i) {
      Passive([&] { kyrusb_request_begin(sc_.get()); });
      SetReplies(false);
      if (i == 1) Passive([&] { kyrusb_set_deadline(sc_.get(), 1); });
      machine_.RunFor(plat::kMs);
      const NTSTATUS status = Exchange().first;
      EXPECT_EQ(status, i == 0 ? STATUS_IO_TIMEOUT : STATUS_IO_DEVICE_ERROR) << "try " << i;
      Passive([&] {
        kyrusb_set_deadline(sc_.get(), 0);
        kyrusb_request_end(sc_.get(), FALSE);
      });
    }
    Passive([&] { kyrusb_request_end(sc_.get(), FALSE); });
    SetReplies(true);
  };
  for (int i = 0; i < KYRUSB_SILENT_REQUESTS; ++i) lost_then_refused();
  EXPECT_EQ(Exchange().first, STATUS_IO_DEVICE_ERROR) << "silent after nested requests unanswered";
}

// An operation's deadline bounds its message I/O: the wait for a reply ends at it, and message I/O
// past it fails at once; lifted, the exchange goes through. A connection attempt's bound stands
// beside it: the earlier one holds, and each writer lifts only its own.
TEST_P(RecoveryTest, ADeadlineBoundsMessageIo) {
  struct Case {
    const char* name;
    ULONG op_ms, attempt_ms;
    bool lift_op;  // else the attempt's bound is lifted
    NTSTATUS after_lift;
  };
  const Case cases[] = {
      {"operation's only, lifted", 500, 0, true, STATUS_SUCCESS},
      {"attempt's only, lifted", 0, 500, false, STATUS_SUCCESS},
      {"operation's earlier, lifted", 500, 5000, true, STATUS_SUCCESS},
      {"attempt's earlier, the operation's lifted", 5000, 500, true, STATUS_IO_DEVICE_ERROR},
      {"attempt's earlier, lifted", 5000, 500, false, STATUS_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetReplies(false);
    Passive([&] {
      kyrusb_set_deadline(sc_.get(), c.op_ms);
      kyrusb_set_attempt_deadline(sc_.get(), c.attempt_ms);
    });
    auto [status, took] = Exchange();
    EXPECT_NE(status, STATUS_SUCCESS);
    EXPECT_LT(took, 600 * plat::kMs);
    std::tie(status, took) = Exchange();
    EXPECT_EQ(status, STATUS_IO_DEVICE_ERROR);
    EXPECT_LT(took, plat::kMs);
    SetReplies(true);
    Passive([&] {
      if (c.lift_op) kyrusb_set_deadline(sc_.get(), 0);
      else kyrusb_set_attempt_deadline(sc_.get(), 0);
    });
    EXPECT_EQ(Exchange().first, c.after_lift);
    Passive([&] {
      kyrusb_set_deadline(sc_.get(), 0);
      kyrusb_set_attempt_deadline(sc_.get(), 0);
    });
    EXPECT_EQ(Exchange().first, STATUS_SUCCESS);
  }
}

// The deadline bounds control transfers and pipe resets too: with every control transfer hung,
// the one out when the deadline comes ends at it, and the ones after it fail at once.
TEST_P(RecoveryTest, ADeadlineBoundsControlTransfersAndPipeResets) {
  device_->AddFault(FaultRule{.kind = Fault::Timeout, .endpoint = 0, .count = -1});
  Passive([&] { kyrusb_set_deadline(sc_.get(), 500); });
  const plat::VTime start = machine_.Now();
  NTSTATUS control = STATUS_SUCCESS, again = STATUS_SUCCESS, reset = STATUS_SUCCESS;
  Passive([&] {
    control = kyrusb_control_transfer(usb(), 0, 2, 0, nullptr, 0, 0, 0, 0, nullptr);
    again = kyrusb_control_transfer(usb(), 0, 2, 0, nullptr, 0, 0, 0, 0, nullptr);
    reset = kyrusb_reset_pipe(usb(), KYRUSB_PIPE_TX);
  });
  EXPECT_FALSE(NT_SUCCESS(control));
  EXPECT_FALSE(NT_SUCCESS(again));
  EXPECT_FALSE(NT_SUCCESS(reset));
  EXPECT_LT(machine_.Now() - start, 600 * plat::kMs);
  Passive([&] { kyrusb_set_deadline(sc_.get(), 0); });
}

// The OS's reset starts the transport over: a message-in reader that gave up runs again with all
// its restarts (a run of failures one short of them does not stop it), the silence and the
// counts are cleared, the pending report is dropped, and a transmit pipe with a hung write works.
TEST_P(RecoveryTest, TheResetStartsTheTransportOver) {
  device_->AddFault(FaultRule{.kind = Fault::Error, .endpoint = msgin_ep(), .count = KYRUSB_READER_RESTARTS + 1});
  Exchange();
  machine_.RunFor(100 * plat::kMs);
  ASSERT_EQ(usb()->health.reader_gave_up[KYRUSB_PIPE_MSGIN], 1);
  device_->AddFault(FaultRule{.kind = Fault::Timeout, .endpoint = tx_ep(), .count = 1});
  Transmit(1);
  Restart();
  EXPECT_EQ(Busy(), 0) << "the hung write was cancelled";
  EXPECT_EQ(kyrusb_take_faults(sc_.get()), 0);
  EXPECT_EQ(usb()->health.reader_failures[KYRUSB_PIPE_MSGIN], 0);
  EXPECT_EQ(Exchange().first, STATUS_SUCCESS);
  device_->AddFault(FaultRule{.kind = Fault::Error, .endpoint = msgin_ep(), .count = KYRUSB_READER_RESTARTS});
  Exchange();
  machine_.RunFor(100 * plat::kMs);
  EXPECT_EQ(usb()->health.reader_gave_up[KYRUSB_PIPE_MSGIN], 0) << "the reader's restarts were not all given back";
  EXPECT_EQ(Exchange().first, STATUS_SUCCESS);
  std::vector<Bytes> sent;
  auto sink = [&](const std::vector<std::uint8_t>& t) { sent.push_back(t); };
  if (chip() == 0x3301) kv3301().on_transmit = sink;
  else regchip().on_transmit = sink;
  Transmit(2);
  machine_.RunFor(100 * plat::kMs);
  EXPECT_EQ(sent.size(), 2u);
}

// A pipe whose reset fails on a device still there is reported to the hang check, with its kind.
TEST_P(RecoveryTest, AFailedPipeResetOnAPresentDeviceIsReported) {
  const std::uint8_t msgout = msgout_ep();
  struct Case {
    const char* what;
    std::uint8_t endpoint;
    LONG kind;
  };
  for (const Case& c : {Case{"message-out", msgout, KYRUSB_FAULT_MSGOUT}, Case{"transmit", tx_ep(), KYRUSB_FAULT_TX}}) {
    SCOPED_TRACE(c.what);
    device_->AddFault(FaultRule{.kind = Fault::Stall, .endpoint = c.endpoint, .count = 1});
    device_->AddFault(FaultRule{.kind = Fault::Error, .endpoint = 0, .request = USB_REQUEST_CLEAR_FEATURE, .count = 1});
    if (c.kind == KYRUSB_FAULT_MSGOUT) {
      EXPECT_FALSE(NT_SUCCESS(Exchange().first));
    } else {
      Transmit(1);
      machine_.RunFor(100 * plat::kMs);
    }
    EXPECT_EQ(kyrusb_take_faults(sc_.get()), c.kind);
    EXPECT_FALSE(kyrusb_device_gone(sc_.get()));
    device_->ClearFaults();
    if (device_->halted(c.endpoint)) Restart();
  }
}

// Writes held behind a stalled transmit write never reached the device: after the pipe's reset
// each is sent once, in order, so none goes out twice on the air.
TEST_P(RecoveryTest, AStallResendsEachHeldWriteOnceInOrder) {
  std::vector<Bytes> sent;
  auto sink = [&](const std::vector<std::uint8_t>& t) { sent.push_back(t); };
  if (chip() == 0x3301) kv3301().on_transmit = sink;
  else regchip().on_transmit = sink;
  device_->AddFault(FaultRule{.kind = Fault::Stall, .endpoint = tx_ep(), .skip = 1, .count = 1});
  Transmit(8);
  machine_.RunFor(200 * plat::kMs);
  std::vector<int> tags;
  for (const Bytes& f : sent) tags.push_back(f[0]);
  EXPECT_EQ(tags, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(Busy(), 0);
}

// Every receive read hung while the device goes on taking transmit writes: the reader's reads
// are cancelled and made again, and what the device queued meanwhile is read.
TEST_P(RecoveryTest, AReceiveReaderWhoseReadsNeverCompleteIsRestarted) {
  const std::uint8_t rx = rx_ep();
  Passive([&] { kyrusb_start_rx(sc_.get()); });
  device_->AddFault(FaultRule{.kind = Fault::Timeout, .endpoint = rx, .count = KYRUSB_RX_PENDING_READS});
  // The reads out now complete with these; the ones made after them hang.
  for (int i = 0; i < KYRUSB_RX_PENDING_READS; ++i) device_->SendIn(rx, Bytes(64, static_cast<UCHAR>(i)));
  machine_.RunFor(100 * plat::kMs);
  const std::size_t before = chip_.received.size();
  device_->SendIn(rx, Bytes(64, 0xEE));
  for (int s = 0; s < 8; ++s) {
    Transmit(1);
    machine_.RunFor(plat::kSec);
  }
  EXPECT_GE(usb()->health.rx_restarts, 1);
  ASSERT_GT(chip_.received.size(), before) << "the frame queued behind the hung reads was never read";
  EXPECT_EQ(chip_.received.back(), Bytes(64, 0xEE));

  // With the other pipes quiet too nothing tells a hung read from a quiet medium: the reader is
  // left alone.
  machine_.RunFor(2 * plat::kSec);
  const LONG restarts = usb()->health.rx_restarts;
  machine_.RunFor(10 * plat::kSec);
  EXPECT_EQ(usb()->health.rx_restarts, restarts);
}

INSTANTIATE_TEST_SUITE_P(Chips, RecoveryTest, ::testing::Values(0x3301, 0x3302, 0x3303), ChipName);

// KV3301 command numbering: a command dropped before the ordering gate passes its number, and the
// OS's reset takes the next command's number as the one to follow, so no later command waits.
class Kv3301NumberingTest : public TransportTest {
 protected:
  void SetUp() override {
    Plug(0x3301);
    ASSERT_EQ(Attach(), STATUS_SUCCESS);
    InstallHooks();
  }
  // Writes a command of `seq` and returns how long it took.
  plat::VTime Command(std::uint32_t seq) {
    const plat::VTime start = Now();
    Passive([&] { kyrusb_send_msg_async(sc_.get(), Message(sc_.get(), Kv3301Command(0x20, seq)), 32); });
    return Now() - start;
  }
};

TEST_F(Kv3301NumberingTest, ADroppedCommandPassesItsNumber) {
  usb()->expected_seq = 3;
  Passive([&] { kyrusb_set_deadline(sc_.get(), 1); });
  machine_.RunFor(plat::kMs);
  Command(3);  // past the deadline: dropped before the gate
  EXPECT_EQ(usb()->expected_seq, 4);
  Passive([&] { kyrusb_set_deadline(sc_.get(), 0); });
  EXPECT_LT(Command(4), 10 * plat::kMs);
  EXPECT_EQ(usb()->expected_seq, 5);
}

TEST_F(Kv3301NumberingTest, TheResetResynchronisesTheNumbering) {
  usb()->expected_seq = 5;  // a number that never came
  Passive([&] { kyrusb_restart(sc_.get()); });
  EXPECT_LT(Command(9), 10 * plat::kMs);
  EXPECT_EQ(usb()->expected_seq, 10);
  EXPECT_LT(Command(10), 10 * plat::kMs);
}

}  // namespace
}  // namespace usbtest
