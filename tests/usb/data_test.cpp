// Transmit slots and pump, receive reader, system thread and upcalls.
#include "transport_fixture.h"

namespace usbtest {
namespace {

using kvsim::usb::Fault;
using kvsim::usb::FaultRule;

Bytes Frame(UCHAR tag, std::size_t size = 100) {
  Bytes f(size, 0);
  f[0] = tag;
  return f;
}

int Busy(kyrusb_softc* u) {
  int n = 0;
  for (const kyrusb_tx_slot& s : u->tx_slots) n += s.busy;
  return n;
}

std::vector<int> Tags(const std::vector<std::vector<std::uint8_t>>& sent) {
  std::vector<int> tags;
  for (const auto& t : sent) tags.push_back(t[0]);
  return tags;
}

class DataTest : public TransportTest, public ::testing::WithParamInterface<std::uint16_t> {
 protected:
  void SetUp() override {
    Plug(GetParam());
    ASSERT_EQ(Attach(), STATUS_SUCCESS);
    InstallHooks();
    auto sink = [this](const std::vector<std::uint8_t>& t) { sent_.push_back(t); };
    if (GetParam() == 0x3301) {
      kv3301().on_transmit = sink;
    } else {
      regchip().on_transmit = sink;
    }
  }
  std::uint8_t tx_ep() const { return TxEndpoint(GetParam()); }
  std::uint8_t rx_ep() const { return RxEndpoint(GetParam()); }
  void Deliver(Bytes t) { device_->SendIn(rx_ep(), std::move(t)); }
  void Pump() { AtDispatch([&] { kyrusb_tx_pump(sc_.get()); }); }
  std::vector<std::vector<std::uint8_t>> sent_;
};

// 31 pumped writes in flight fill slots 1 to 31; the flush frame still goes out in slot 0; every
// completion raises the transmit-done upcall and pumps the rest.
TEST_P(DataTest, PumpFillsThirtyOneSlotsAndCompletionsPumpTheRest) {
  device_->AddFault(FaultRule{.kind = Fault::Delay, .endpoint = tx_ep(), .count = -1, .delay = 20 * plat::kMs});
  for (int i = 0; i < 40; ++i) chip_.tx_frames.push_back(Frame(static_cast<UCHAR>(i)));
  Pump();
  EXPECT_EQ(Busy(usb()), 31);
  EXPECT_EQ(usb()->tx_slots[0].busy, 0);
  EXPECT_EQ(chip_.tx_busy_seen.size(), 31u) << "no hook call once slots 1 to 31 are busy";
  EXPECT_EQ(chip_.tx_frames.size(), 9u);
  chip_.flush_frames.push_back(Frame(0xFF, 32));
  AtDispatch([&] { kyrusb_tx_pump_once(sc_.get()); });
  EXPECT_EQ(usb()->tx_slots[0].busy, 1);

  machine_.RunFor(2 * plat::kSec);
  EXPECT_EQ(sent_.size(), 41u);
  EXPECT_EQ(Busy(usb()), 0);
  EXPECT_EQ(usbfake::Count("MpProcessSendCompletions"), 40) << "the flush frame raises none";
  for (const usbfake::Call& c : usbfake::Calls()) EXPECT_EQ(c.irql, DISPATCH_LEVEL) << c.name;
  // A completion's pump sees its own slot still busy.
  EXPECT_GE(chip_.tx_busy_seen.back(), 1);
  std::vector<int> tags;
  for (const auto& t : sent_) tags.push_back(t[0]);
  std::sort(tags.begin(), tags.end());
  EXPECT_EQ(tags.front(), 0);
  EXPECT_EQ(tags[39], 39);
  EXPECT_EQ(tags[40], 0xFF);
}

// All 31 slots' writes fail for good (the device answers none, nor any resend) while nine frames
// wait behind them: the failed completions still reap and pump, so the waiting frames go out. Were
// a failed write to call no completion, nothing would pump again and the nine frames (and their
// sends) would wait forever.
TEST_P(DataTest, FailedWritesStillPumpTheFramesWaiting) {
  device_->AddFault(FaultRule{.kind = Fault::Error, .endpoint = tx_ep(), .count = 31 * (1 + KYRUSB_XFER_RETRIES)});
  for (int i = 0; i < 40; ++i) chip_.tx_frames.push_back(Frame(static_cast<UCHAR>(i)));
  Pump();
  EXPECT_EQ(chip_.tx_frames.size(), 9u);
  machine_.RunFor(1 * plat::kSec);
  EXPECT_TRUE(chip_.tx_frames.empty()) << "frames left waiting";
  ASSERT_EQ(sent_.size(), 9u);
  for (std::size_t i = 0; i < sent_.size(); ++i) EXPECT_EQ(sent_[i][0], 31 + i);
  EXPECT_EQ(usbfake::Count("MpProcessSendCompletions"), 40) << "every write, failed or not, is reaped";
  EXPECT_EQ(Busy(usb()), 0);
}

// A failed write is reaped once and pumps on (a transfer error is sent again after the pipe's
// reset, in the order placed); a hook answer of 0 ends the pump; a transfer longer than the slot
// buffer is refused and the next frame goes out.
TEST_P(DataTest, ErrorCompletionRefusedLengthAndEmptyHook) {
  Pump();
  EXPECT_EQ(chip_.tx_busy_seen.size(), 1u);
  EXPECT_EQ(Busy(usb()), 0);

  device_->AddFault(FaultRule{.kind = Fault::Error, .endpoint = tx_ep(), .skip = 1, .count = 1});
  chip_.tx_frames = {Frame(1), Frame(2), Frame(3, KYRUSB_TX_BUF_LEN + 800), Frame(4, KYRUSB_TX_BUF_LEN)};
  Pump();
  machine_.RunFor(100 * plat::kMs);
  EXPECT_EQ(Tags(sent_), (std::vector<int>{1, 2, 4}));
  ASSERT_EQ(sent_.size(), 3u);
  EXPECT_EQ(sent_[2].size(), KYRUSB_TX_BUF_LEN);
  EXPECT_EQ(usbfake::Count("MpProcessSendCompletions"), 3) << "the failed write is reaped as well";
  EXPECT_TRUE(Logged("write request return fail"));
  EXPECT_TRUE(Logged("does not fit the slot"));
  EXPECT_EQ(Busy(usb()), 0);
}

// Stop cancels what is in flight: at PASSIVE_LEVEL it waits for the slots, at DISPATCH_LEVEL it
// returns at once; a slot that never goes idle times the wait out after 2 s.
TEST_P(DataTest, StopWaitsCancelsOrTimesOut) {
  device_->AddFault(FaultRule{.kind = Fault::Timeout, .endpoint = tx_ep(), .count = -1});
  for (int i = 0; i < 3; ++i) chip_.tx_frames.push_back(Frame(static_cast<UCHAR>(i)));
  Pump();
  ASSERT_EQ(Busy(usb()), 3);
  NTSTATUS status = STATUS_PENDING;
  AtDispatch([&] { status = kyrusb_stop_tx(sc_.get()); });
  EXPECT_EQ(status, STATUS_SUCCESS);
  machine_.RunFor(10 * plat::kMs);
  EXPECT_EQ(Busy(usb()), 0);

  chip_.tx_frames = {Frame(7), Frame(8)};
  Pump();
  ASSERT_EQ(Busy(usb()), 2);
  plat::VTime start = Now();
  Passive([&] { status = kyrusb_stop_tx(sc_.get()); });
  EXPECT_EQ(status, STATUS_SUCCESS);
  EXPECT_LT(Now() - start, 10 * plat::kMs);
  EXPECT_EQ(Busy(usb()), 0);
  EXPECT_EQ(usbfake::Count("MpProcessSendCompletions"), 0) << "cancelled writes do not pump again";
  Passive([&] { status = kyrusb_stop_tx(sc_.get()); });
  EXPECT_EQ(status, STATUS_SUCCESS) << "a second stop with nothing busy";

  // A slot held busy by nobody's write: the wait gives up after 2 s.
  kyrusb_tx_slot& held = usb()->tx_slots[5];
  KeClearEvent(&held.event);
  held.busy = 1;
  start = Now();
  Passive([&] { status = kyrusb_stop_tx(sc_.get()); });
  EXPECT_EQ(status, STATUS_TIMEOUT);
  EXPECT_EQ(Now() - start, 2 * plat::kSec);
  KeSetEvent(&held.event, IO_NO_INCREMENT, FALSE);
  held.busy = 0;
}

// A released slot turns idle only once its event is set: a pump that takes it at once must not
// find the event left to be signalled behind it, or the slot is busy with its event set and a
// stop returns with that write in flight. The release and a pump race at PASSIVE_LEVEL, as the
// seed interleaves them, round after round.
TEST_P(DataTest, ASlotTakenAsItIsReleasedKeepsItsEventCleared) {
  device_->AddFault(FaultRule{.kind = Fault::Delay, .endpoint = tx_ep(), .count = -1, .delay = 20 * plat::kMs});
  kyrusb_tx_slot& released = usb()->tx_slots[1];
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    KeClearEvent(&released.event);  // slot 1's write has just completed
    released.busy = 1;
    chip_.tx_frames.push_back(Frame(static_cast<UCHAR>(round)));
    machine_.Spawn("release", [&] { USB_FreeTxEPResource(&released); });
    machine_.Spawn("pump", [&] { kyrusb_tx_pump(sc_.get()); });
    machine_.RunFor(1 * plat::kMs);
    ASSERT_EQ(Busy(usb()), 1) << "the pumped write is in flight";
    for (int i = 0; i < KYRUSB_NUM_TX_SLOTS; ++i)
      ASSERT_EQ(KeReadStateEvent(&usb()->tx_slots[i].event), usb()->tx_slots[i].busy ? 0 : 1) << "slot " << i;
    NTSTATUS status = STATUS_PENDING;
    Passive([&] { status = kyrusb_stop_tx(sc_.get()); });
    ASSERT_EQ(status, STATUS_SUCCESS);
    ASSERT_EQ(Busy(usb()), 0) << "the stop returned with a write in flight";
  }
}

// The search for an idle slot takes the lowest idle one from its first slot up, across the eight-
// slot groups it reads at a time; a slot busy by its own byte alone is passed over too.
TEST_P(DataTest, IdleSlotSearchTakesTheLowestIdleSlot) {
  struct Case {
    const char* name;
    std::vector<int> busy;         // marked busy through the transport
    std::vector<int> byte_only;    // busy byte set, the transport not told
    int first;
    int want;                      // -1: none
  };
  auto range = [](int from, int to) {
    std::vector<int> v;
    for (int i = from; i <= to; ++i) v.push_back(i);
    return v;
  };
  const Case cases[] = {
      {"all idle, pump", {}, {}, 1, 1},
      {"all idle, flush", {}, {}, 0, 0},
      {"first group busy", range(1, 7), {}, 1, 8},
      {"into the second group", range(1, 8), {}, 1, 9},
      {"a gap in the third group", [&] { auto v = range(1, 23); v.erase(v.begin() + 18); return v; }(), {}, 1, 19},
      {"only the last", range(0, 30), {}, 0, 31},
      {"pump slots all busy", range(1, 31), {}, 1, -1},
      {"flush takes slot 0", range(1, 31), {}, 0, 0},
      {"busy by its byte alone", {}, {1, 2}, 1, 3},
      {"mixed", range(1, 4), {5}, 1, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i : c.busy) kyrusb_slot_set_busy(usb(), &usb()->tx_slots[i]);
    for (int i : c.byte_only) usb()->tx_slots[i].busy = 1;
    kyrusb_tx_slot* got = kyrusb_idle_slot(usb(), c.first);
    EXPECT_EQ(got == nullptr ? -1 : static_cast<int>(got - usb()->tx_slots), c.want);
    for (kyrusb_tx_slot& s : usb()->tx_slots) kyrusb_slot_set_idle(usb(), &s);
  }
  EXPECT_EQ(Busy(usb()), 0);
}

// Every received transfer goes to RecvData and raises one receive upcall; with receive stopping
// set it is dropped; a reader error resets the pipe and reading goes on.
TEST_P(DataTest, ReceiveReaderDeliversDropsAndRecovers) {
  Passive([&] { EXPECT_EQ(kyrusb_start_rx(sc_.get()), STATUS_SUCCESS); });
  machine_.RunFor(1 * plat::kMs);
  EXPECT_EQ(device_->PendingReads(rx_ep()), 8u);
  for (UCHAR i = 1; i <= 3; ++i) Deliver(Frame(i, 60 + i));
  machine_.RunFor(10 * plat::kMs);
  ASSERT_EQ(chip_.received.size(), 3u);
  EXPECT_EQ(chip_.received[2].size(), 63u);
  EXPECT_EQ(usbfake::Count("MpFlushReceiveIndications"), 3);
  for (const usbfake::Call& c : usbfake::Calls()) EXPECT_EQ(c.irql, DISPATCH_LEVEL);

  usb()->rx_stopping = 1;
  Deliver(Frame(9));
  machine_.RunFor(10 * plat::kMs);
  EXPECT_EQ(chip_.received.size(), 3u);
  EXPECT_EQ(usbfake::Count("MpFlushReceiveIndications"), 3);

  usb()->rx_stopping = 0;
  Deliver(Bytes(KYRUSB_RX_XFER_LEN + 100, 0xEE));  // longer than a read: the reader fails
  machine_.RunFor(50 * plat::kMs);
  EXPECT_TRUE(Logged("Rx continuous reader fail"));
  Deliver(Frame(4));
  machine_.RunFor(50 * plat::kMs);
  ASSERT_EQ(chip_.received.size(), 4u);
  EXPECT_EQ(chip_.received[3][0], 4);

  Passive([&] { kyrusb_stop_rx(sc_.get()); });
  EXPECT_EQ(device_->PendingReads(rx_ep()), 0u);
}

// Empty receive transfers reach the hook as zero bytes with their upcall, between frames; the
// receive lock is free after each (the next transfer is taken, the verifier stays quiet).
TEST_P(DataTest, EmptyReceiveTransfersLeaveTheLockFree) {
  Passive([&] { EXPECT_EQ(kyrusb_start_rx(sc_.get()), STATUS_SUCCESS); });
  machine_.RunFor(1 * plat::kMs);
  Deliver(Bytes{});
  Deliver(Frame(1, 70));
  Deliver(Bytes{});
  Deliver(Bytes{});
  Deliver(Frame(2, 80));
  machine_.RunFor(10 * plat::kMs);
  ASSERT_EQ(chip_.received.size(), 5u);
  const std::size_t sizes[] = {0, 70, 0, 0, 80};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(chip_.received[i].size(), sizes[i]) << i;
  EXPECT_EQ(usbfake::Count("MpFlushReceiveIndications"), 5);
  AtDispatch([&] {
    NdisAcquireSpinLock(&usb()->rx_lock);
    NdisReleaseSpinLock(&usb()->rx_lock);
  });
  EXPECT_TRUE(plat::verifier::Findings().empty()) << plat::verifier::Findings().front().message;
  Passive([&] { kyrusb_stop_rx(sc_.get()); });
}

// ---- transmit pipe faults ------------------------------------------------------------------

// A FaultRule on the CLEAR_FEATURE(ENDPOINT_HALT) that resets a pipe.
FaultRule PipeResetRule(Fault kind, plat::VTime delay = 0) {
  return FaultRule{.kind = kind, .endpoint = 0, .request_type = 0x02, .request = 1, .count = 1, .delay = delay};
}

std::vector<int> Range(int n) {
  std::vector<int> v(n);
  for (int i = 0; i < n; ++i) v[i] = i;
  return v;
}

// One stall while other slots' writes are out: the pipe is reset stopped with nothing out (the
// writes out are cancelled and held), then every frame goes out once, in the order it was placed,
// and each is reaped.
TEST_P(DataTest, AStallWithWritesOutResetsAStoppedPipeAndSendsEveryFrameOnceInOrder) {
  plat::verifier::ScopedMode record(plat::verifier::Mode::Record);
  plat::verifier::ClearFindings();
  device_->AddFault(FaultRule{.kind = Fault::Delay, .endpoint = tx_ep(), .count = -1, .delay = 2 * plat::kMs});
  device_->AddFault(FaultRule{.kind = Fault::Stall, .endpoint = tx_ep(), .skip = 3, .count = 1});
  const auto resets = device_->stats().clear_halt;
  for (int i = 0; i < 20; ++i) chip_.tx_frames.push_back(Frame(static_cast<UCHAR>(i)));
  Pump();
  machine_.RunFor(500 * plat::kMs);
  EXPECT_EQ(Tags(sent_), Range(20));
  EXPECT_EQ(usbfake::Count("MpProcessSendCompletions"), 20);
  EXPECT_EQ(device_->stats().clear_halt - resets, 1u);
  EXPECT_EQ(Busy(usb()), 0);
  EXPECT_FALSE(kyrusb_take_failure(sc_.get()));
  for (const auto& f : plat::verifier::Findings()) ADD_FAILURE() << f.message;
}

// Stalls: a transfer that stalls every time is written 1 + KYRUSB_XFER_RETRIES times, then reaped,
// and the failure is reported once; the count belongs to the transfer (the next one in the slot
// is retried again); a reset that fails sends nothing again but still reaps every held frame, and
// the next stall's reset recovers the pipe.
TEST_P(DataTest, StalledWritesAreBoundedCountedPerTransferAndReapedWhenTheResetFails) {
  plat::verifier::ScopedMode record(plat::verifier::Mode::Record);
  plat::verifier::ClearFindings();
  auto stalls = device_->stats().stalls;
  device_->AddFault(FaultRule{.kind = Fault::Stall, .endpoint = tx_ep(), .count = -1});
  for (int i = 0; i < 3; ++i) chip_.tx_frames.push_back(Frame(static_cast<UCHAR>(i)));
  Pump();
  machine_.RunFor(1 * plat::kSec);
  EXPECT_EQ(device_->stats().stalls - stalls, 3u * (1 + KYRUSB_XFER_RETRIES));
  EXPECT_TRUE(sent_.empty());
  EXPECT_EQ(usbfake::Count("MpProcessSendCompletions"), 3);
  EXPECT_TRUE(kyrusb_take_failure(sc_.get()));
  EXPECT_FALSE(kyrusb_take_failure(sc_.get()));
  EXPECT_EQ(Busy(usb()), 0);

  device_->ClearFaults();
  device_->AddFault(FaultRule{.kind = Fault::Stall, .endpoint = tx_ep(), .count = KYRUSB_XFER_RETRIES});
  chip_.tx_frames.push_back(Frame(10));
  Pump();
  machine_.RunFor(200 * plat::kMs);
  device_->AddFault(FaultRule{.kind = Fault::Stall, .endpoint = tx_ep(), .count = 1});
  chip_.tx_frames.push_back(Frame(11));
  Pump();
  machine_.RunFor(200 * plat::kMs);
  EXPECT_EQ(Tags(sent_), (std::vector<int>{10, 11})) << "the second transfer in the slot is retried too";
  EXPECT_FALSE(kyrusb_take_failure(sc_.get()));

  sent_.clear();
  usbfake::Calls().clear();
  device_->ClearFaults();
  device_->AddFault(FaultRule{.kind = Fault::Stall, .endpoint = tx_ep(), .count = 1});
  device_->AddFault(PipeResetRule(Fault::Error));
  for (int i = 20; i < 23; ++i) chip_.tx_frames.push_back(Frame(static_cast<UCHAR>(i)));
  Pump();
  machine_.RunFor(200 * plat::kMs);
  EXPECT_TRUE(sent_.empty()) << "nothing is sent again on a pipe that could not be cleared";
  EXPECT_EQ(usbfake::Count("MpProcessSendCompletions"), 3) << "every held frame is reaped";
  EXPECT_TRUE(kyrusb_take_failure(sc_.get()));
  EXPECT_EQ(Busy(usb()), 0);
  chip_.tx_frames.push_back(Frame(30));
  Pump();
  machine_.RunFor(200 * plat::kMs);
  EXPECT_EQ(Tags(sent_), (std::vector<int>{30})) << "the still halted pipe is reset again";
  for (const auto& f : plat::verifier::Findings()) ADD_FAILURE() << f.message;
}

// A write the device failed with a transfer error never reached the chip: like a stall, it is
// held, the pipe reset, and the frame sent again, once and in order, with no failure reported. An
// error on every write is bounded as a stall is: written 1 + KYRUSB_XFER_RETRIES times, reaped,
// and the failure reported once.
TEST_P(DataTest, AWriteFailedByATransferErrorIsSentAgainAfterThePipeReset) {
  plat::verifier::ScopedMode record(plat::verifier::Mode::Record);
  plat::verifier::ClearFindings();
  device_->AddFault(FaultRule{.kind = Fault::Delay, .endpoint = tx_ep(), .count = -1, .delay = 2 * plat::kMs});
  device_->AddFault(FaultRule{.kind = Fault::Error, .endpoint = tx_ep(), .skip = 2, .count = 1});
  const auto resets = device_->stats().clear_halt;
  for (int i = 0; i < 6; ++i) chip_.tx_frames.push_back(Frame(static_cast<UCHAR>(i)));
  Pump();
  machine_.RunFor(500 * plat::kMs);
  EXPECT_EQ(Tags(sent_), Range(6));
  EXPECT_EQ(usbfake::Count("MpProcessSendCompletions"), 6);
  EXPECT_EQ(device_->stats().clear_halt - resets, 1u);
  EXPECT_FALSE(kyrusb_take_failure(sc_.get()));
  EXPECT_EQ(Busy(usb()), 0);

  sent_.clear();
  usbfake::Calls().clear();
  device_->ClearFaults();
  device_->AddFault(FaultRule{.kind = Fault::Error, .endpoint = tx_ep(), .count = -1});
  chip_.tx_frames.push_back(Frame(7));
  const auto errors = device_->stats().errors;
  Pump();
  machine_.RunFor(500 * plat::kMs);
  EXPECT_TRUE(sent_.empty());
  EXPECT_EQ(device_->stats().errors - errors, 1u + KYRUSB_XFER_RETRIES);
  EXPECT_EQ(usbfake::Count("MpProcessSendCompletions"), 1) << "the write is reaped once";
  EXPECT_TRUE(kyrusb_take_failure(sc_.get()));
  EXPECT_FALSE(kyrusb_take_failure(sc_.get()));
  EXPECT_EQ(Busy(usb()), 0);
  for (const auto& f : plat::verifier::Findings()) ADD_FAILURE() << f.message;
}

// While the pipe is reset nothing is sent: frames placed meanwhile wait in their slots and go out
// after it, in order. A stop during a reset releases what is held: nothing is sent after it.
TEST_P(DataTest, FramesPlacedDuringTheResetWaitAndAStopReleasesThem) {
  plat::verifier::ScopedMode record(plat::verifier::Mode::Record);
  plat::verifier::ClearFindings();
  device_->AddFault(FaultRule{.kind = Fault::Stall, .endpoint = tx_ep(), .count = 1});
  device_->AddFault(PipeResetRule(Fault::Delay, 100 * plat::kMs));
  chip_.tx_frames = {Frame(0), Frame(1)};
  Pump();
  machine_.RunFor(10 * plat::kMs);
  chip_.tx_frames = {Frame(2), Frame(3)};
  Pump();
  machine_.RunFor(10 * plat::kMs);
  EXPECT_TRUE(sent_.empty());
  EXPECT_EQ(Busy(usb()), 4);
  machine_.RunFor(200 * plat::kMs);
  EXPECT_EQ(Tags(sent_), Range(4));
  EXPECT_EQ(usbfake::Count("MpProcessSendCompletions"), 4);

  sent_.clear();
  device_->AddFault(FaultRule{.kind = Fault::Stall, .endpoint = tx_ep(), .count = 1});
  device_->AddFault(PipeResetRule(Fault::Delay, 100 * plat::kMs));
  chip_.tx_frames = {Frame(5), Frame(6)};
  Pump();
  machine_.RunFor(10 * plat::kMs);
  NTSTATUS status = STATUS_PENDING;
  Passive([&] { status = kyrusb_stop_tx(sc_.get()); });
  EXPECT_EQ(status, STATUS_SUCCESS);
  EXPECT_EQ(Busy(usb()), 0);
  machine_.RunFor(300 * plat::kMs);
  EXPECT_TRUE(sent_.empty()) << "a frame was sent after the stop released it";
  EXPECT_EQ(Busy(usb()), 0);
  for (const auto& f : plat::verifier::Findings()) ADD_FAILURE() << f.message;
}

INSTANTIATE_TEST_SUITE_P(Chips, DataTest, ::testing::Values(0x3301, 0x3302, 0x3303),
                         [](const auto& info) { return "KV" + std::to_string(info.param - 0x3300 + 3300); });

class ThreadTest : public TransportTest, public ::testing::WithParamInterface<std::uint16_t> {
 protected:
  void SetUp() override {
    Plug(GetParam());
    ASSERT_EQ(Attach(), STATUS_SUCCESS);
    InstallHooks();
  }
  // Radio-switch polls: the register chips have a switch, KV3301 installs no poll.
  int Polls(int register_chip_polls) const { return GetParam() == 0x3301 ? 0 : register_chip_polls; }
};

// Every 10 ms pass ticks and checks for beacon misses; every 100th polls the radio switch,
// which reports "on" exactly when RF-kill is not asserted and only while the switch is in use.
TEST_P(ThreadTest, PassesTickAndPollTheRadioEveryHundredth) {
  chip_.bmiss_answer = 1;
  chip_.radio_answer = 1;
  int ticks0 = chip_.ticks;
  machine_.RunFor(1000 * plat::kMs);
  int passes = chip_.ticks - ticks0;
  EXPECT_GE(passes, 98);
  EXPECT_LE(passes, 100);
  EXPECT_EQ(usbfake::Count("kyr_beacon_miss"), passes);
  EXPECT_EQ(sc_->counters.bmiss, static_cast<std::int8_t>(passes));
  EXPECT_EQ(reinterpret_cast<const std::int8_t*>(&sc_->counters)[0], static_cast<std::int8_t>(passes))
      << "the beacon-miss count is value 0 of the block the counter OID reports";
  ASSERT_EQ(usbfake::Count("kyr_hw_set_radio_state"), Polls(1));

  usbfake::rfkill_asserted = true;
  machine_.RunFor(1000 * plat::kMs);
  chip_.capability_answer = 13;
  machine_.RunFor(1000 * plat::kMs);
  std::vector<unsigned long> states;
  for (const usbfake::Call& c : usbfake::Calls()) {
    if (c.name == "kyr_hw_set_radio_state") states.push_back(c.arg);
    EXPECT_EQ(c.irql, DISPATCH_LEVEL) << c.name;
  }
  if (GetParam() != 0x3301) {
    EXPECT_EQ(states, (std::vector<unsigned long>{1, 0})) << "no change while the switch is not in use";
  }
  int polls = 0;
  for (const std::string& e : chip_.events) polls += e.rfind("PollRadioSwitch", 0) == 0 ? 1 : 0;
  EXPECT_EQ(polls, Polls(3));
}

// Stopping the thread waits for its pass to end and closes its handle; with no thread it
// returns at once; a new thread polls the radio first on its 100th pass.
TEST_P(ThreadTest, StopAndRestart) {
  std::size_t live = machine_.LiveContexts();
  Passive([&] { kyrusb_stop_thread(usb()); });
  EXPECT_EQ(usb()->thread_handle, nullptr);
  EXPECT_EQ(machine_.LiveContexts(), live - 1);
  plat::VTime start = Now();
  Passive([&] { kyrusb_stop_thread(usb()); });
  EXPECT_EQ(Now(), start);
  int ticks = chip_.ticks;
  machine_.RunFor(100 * plat::kMs);
  EXPECT_EQ(chip_.ticks, ticks);

  chip_.events.clear();
  Passive([&] { EXPECT_EQ(kyrusb_start_thread(usb()), STATUS_SUCCESS); });
  machine_.RunFor(995 * plat::kMs);
  EXPECT_TRUE(chip_.events.empty());
  EXPECT_GE(chip_.ticks - ticks, 98);
  machine_.RunFor(30 * plat::kMs);
  EXPECT_EQ(chip_.events.size(), static_cast<std::size_t>(Polls(1)));
}

// A chip layer that clears its hooks waits for the thread's pass under way; called from that
// pass's own hook it returns at once.
TEST_P(ThreadTest, WaitingForTheHooksWaitsForAnotherThreadsPassOnly) {
  bool in_tick = false, armed = true;
  plat::VTime own_wait = -1;
  chip_.on_tick = [&] {
    if (!armed) return;
    armed = false;
    in_tick = true;
    const plat::VTime start = Now();
    kyrusb_wait_hooks_idle(usb());
    own_wait = Now() - start;
    NdisMSleep(50000);
    in_tick = false;
  };
  machine_.RunFor(15 * plat::kMs);
  ASSERT_TRUE(in_tick);
  bool waited_for_tick = false;
  Passive([&] {
    kyrusb_wait_hooks_idle(usb());
    waited_for_tick = !in_tick;
  });
  EXPECT_TRUE(waited_for_tick);
  EXPECT_EQ(own_wait, 0);
}

INSTANTIATE_TEST_SUITE_P(Chips, ThreadTest, ::testing::Values(0x3301, 0x3302, 0x3303),
                         [](const auto& info) { return "KV" + std::to_string(info.param - 0x3300 + 3300); });

// The dispatcher raises a PASSIVE_LEVEL caller to DISPATCH_LEVEL and returns it to PASSIVE_LEVEL.
TEST(Upcall, EveryTypeRunsAtDispatchAndReturnsToTheCallersLevel) {
  plat::Machine machine;
  usbfake::Calls().clear();
  kyr_osdev osdev{};
  int marker = 0;
  osdev.mp = reinterpret_cast<MP_ADAPTER*>(&marker);
  auto sc = std::make_unique<kyr_softc>();
  sc->osdev = &osdev;
  kyrusb_softc usb{};
  usb.sc = sc.get();
  osdev.usb = &usb;
  struct Case {
    UCHAR type;
    const char* call;
  } cases[] = {{KYRUSB_UPCALL_TX_DONE, "MpProcessSendCompletions"},
               {KYRUSB_UPCALL_RX, "MpFlushReceiveIndications"},
               {KYRUSB_UPCALL_BMISS, "kyr_beacon_miss"},
               {KYRUSB_UPCALL_RESYNC, nullptr},
               {9, nullptr}};
  for (const Case& c : cases) {
    usbfake::Calls().clear();
    int after = -1;
    machine.RunPassive("caller", [&] {
      kyrusb_upcall(&usb, c.type);
      after = KeGetCurrentIrql();
    });
    EXPECT_EQ(after, PASSIVE_LEVEL);
    if (c.call != nullptr) {
      ASSERT_EQ(usbfake::Calls().size(), 1u);
      EXPECT_EQ(usbfake::Calls()[0].name, c.call);
      EXPECT_EQ(usbfake::Calls()[0].irql, DISPATCH_LEVEL);
    } else {
      EXPECT_TRUE(usbfake::Calls().empty());
    }
  }
  EXPECT_EQ(sc->counters.bmiss, 1);
  EXPECT_EQ(sc->resync, 1);
  sc->resync = 0;
  machine.RunPassive("chip", [&] { kyrusb_request_resync(sc.get()); });
  EXPECT_EQ(sc->resync, 1);
  // At DISPATCH_LEVEL the caller's level is kept.
  machine.RunAsDpc("dpc", [&] {
    kyrusb_upcall(&usb, KYRUSB_UPCALL_RX);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  });
}

}  // namespace
}  // namespace usbtest
