// The simulated bus: transfer timing and every fault switch, seen through the framework.
#include <gtest/gtest.h>

#include <platform/faults.h>

#include "loop_device.h"
#include "usb_fixture.h"

namespace kvtest {
namespace {

using kvsim::usb::Fault;
using kvsim::usb::FaultRule;

// Starts each test with a configured LoopDevice. The tests rely on the pipe order: pipes_[0] is IN
// endpoint 0x81, pipes_[1] OUT 0x01, pipes_[2] IN 0x82 and pipes_[3] OUT 0x02.
class BusTest : public UsbFixture {
 protected:
  void SetUp() override {
    auto dev = std::make_unique<LoopDevice>();
    // Taken before the move hands the device over; loop_ only borrows it, to reach what the
    // general device type does not offer, such as outs.
    loop_ = dev.get();
    Attach(std::move(dev));
    ASSERT_EQ(SelectConfig(), STATUS_SUCCESS);
  }
  LoopDevice* loop_ = nullptr;
};

// One fault and its exact outcome. short_length matters only to the Short case and delay only to
// the Delay case; the others leave them 0.
struct ControlCase {
  const char* name;
  Fault kind;
  std::uint32_t short_length;
  plat::VTime delay;
  NTSTATUS status;
  ULONG bytes;
  plat::VTime elapsed;
  bool reached;  // the device took the setup stage (its control log shows the request)
};

TEST_F(BusTest, ControlFaultSwitches) {
  // A control transfer takes the 250 us overhead plus its data stage (wLength 16 at 40 MB/s).
  const plat::VTime normal = 250 * plat::kUs + 4;
  // Time is counted in units of 100 ns, so 16 bytes at 40 MB/s take 0.4 us, or 4 units. A stall or
  // an error ends after the overhead with no data stage. The short and delayed transfers are still
  // charged for the full wLength of 16, although only 3 and 8 bytes come back.
  const ControlCase cases[] = {
      {"stall", Fault::Stall, 0, 0, STATUS_UNSUCCESSFUL, 0, 250 * plat::kUs, true},
      {"error", Fault::Error, 0, 0, STATUS_UNSUCCESSFUL, 0, 250 * plat::kUs, false},
      {"time-out", Fault::Timeout, 0, 0, STATUS_IO_TIMEOUT, 0, 2 * plat::kSec, false},
      {"short", Fault::Short, 3, 0, STATUS_SUCCESS, 3, normal, true},
      {"delay", Fault::Delay, 0, 300 * plat::kMs, STATUS_SUCCESS, 8, normal + 300 * plat::kMs, true},
  };
  for (const ControlCase& c : cases) {
    // Drops the previous case's rule, so that just one fault is in force for each row.
    device_->ClearFaults();
    FaultRule rule;
    rule.kind = c.kind;
    rule.endpoint = 0;
    rule.request_type = 0xC0;
    rule.request = 0x10;
    rule.short_length = c.short_length;
    rule.delay = c.delay;
    device_->AddFault(rule);
    Passive([&] {
      UCHAR in[16] = {};
      // Starts at a value no case expects, so a count of 0 shows that the call really wrote it.
      ULONG n = 99;
      plat::VTime start = machine_.Now();
      // The log grows over all the cases, so each one checks the difference and not the total.
      const std::size_t logged = device_->control_log().size();
      EXPECT_EQ(Control(0xC0, 0x10, 0, 0, in, sizeof in, &n), c.status) << c.name;
      EXPECT_EQ(n, c.bytes) << c.name;
      EXPECT_EQ(machine_.Now() - start, c.elapsed) << c.name;
      // An ASSERT because back() below needs the new record; it leaves only the lambda, and the
      // loop goes on to the next case.
      ASSERT_EQ(device_->control_log().size(), logged + (c.reached ? 1 : 0)) << c.name;
      if (c.reached) {
        const kvsim::usb::ControlRecord& r = device_->control_log().back();
        EXPECT_EQ(r.setup.request, 0x10) << c.name;
        EXPECT_EQ(r.answer == kvsim::usb::ControlAnswer::Stall, c.kind == Fault::Stall) << c.name;
        EXPECT_EQ(r.injected, c.kind == Fault::Stall) << c.name;
      }
      // The rule matched this request only and fired once.
      EXPECT_EQ(Control(0x40, 0x11, 0, 0, in, 1), STATUS_SUCCESS) << c.name;
      // The same request that met the fault now succeeds, which shows that the rule is used up.
      EXPECT_EQ(Control(0xC0, 0x10, 0, 0, in, sizeof in, &n), STATUS_SUCCESS) << c.name;
    });
  }
}

// The rule fires once, on the second write. The third fails because the endpoint is halted, not
// because of the rule, and only the pipe reset ends that state.
TEST_F(BusTest, EndpointStallHaltsUntilThePipeIsReset) {
  FaultRule rule;
  rule.kind = Fault::Stall;
  rule.endpoint = 0x01;
  rule.skip = 1;
  device_->AddFault(rule);
  Passive([&] {
    EXPECT_EQ(Write(pipes_[1], {1}), STATUS_SUCCESS) << "the first write passes (skip 1)";
    EXPECT_EQ(Write(pipes_[1], {2}), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(device_->halted(0x01));
    EXPECT_EQ(Write(pipes_[1], {3}), STATUS_UNSUCCESSFUL) << "a halted endpoint keeps stalling";
    EXPECT_EQ(WdfUsbTargetPipeResetSynchronously(pipes_[1], WDF_NO_HANDLE, WDF_NO_SEND_OPTIONS), STATUS_SUCCESS);
    EXPECT_EQ(Write(pipes_[1], {4}), STATUS_SUCCESS);
  });
  // Just the writes of 1 and 4 reached the device; neither the stalled write nor the one refused
  // by the halt left data behind.
  ASSERT_EQ(loop_->outs.size(), 2u);
  EXPECT_EQ(loop_->outs[1].second[0], 4);
}

// The two delays lie on either side of the 2 s write time-out: 1.5 s is only slow, 2.5 s fails.
TEST_F(BusTest, DelayedAcceptanceHoldsLaterWritesBehindIt) {
  FaultRule rule;
  rule.kind = Fault::Delay;
  rule.endpoint = 0x02;
  rule.delay = 1500 * plat::kMs;
  device_->AddFault(rule);
  Passive([&] {
    plat::VTime start = machine_.Now();
    EXPECT_EQ(Write(pipes_[3], {1}), STATUS_SUCCESS);
    // A lower bound, because the transfer's own bus time comes on top of the delay.
    EXPECT_GE(machine_.Now() - start, 1500 * plat::kMs);
    rule.delay = 2500 * plat::kMs;
    device_->AddFault(rule);
    EXPECT_EQ(Write(pipes_[3], {2}), STATUS_IO_TIMEOUT) << "accepted after the 2 s time-out";
  });
  // Only the first write is delivered; the one that timed out leaves no data at the device.
  EXPECT_EQ(loop_->outs.size(), 1u);
}

TEST_F(BusTest, SeededPlatformRulesFailTransfers) {
  // Hits are counted per endpoint: the write of 1 is the first on ep01 and passes, the write of 2
  // is the second and stalls. The rule for ep02 fires on its first transfer.
  plat::faults::ScopedRule stall(plat::faults::Rule::NthHit("usb.stall", 2, "ep01"));
  plat::faults::ScopedRule error(plat::faults::Rule::NthHit("usb.transfer", 1, "ep02"));
  Passive([&] {
    EXPECT_EQ(Write(pipes_[1], {1}), STATUS_SUCCESS);
    EXPECT_EQ(Write(pipes_[1], {2}), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(device_->halted(0x01));
    EXPECT_EQ(Write(pipes_[3], {3}), STATUS_UNSUCCESSFUL);
    EXPECT_FALSE(device_->halted(0x02)) << "an error does not halt";
  });
  EXPECT_EQ(stall.fired(), 1u);
  EXPECT_EQ(error.fired(), 1u);
}

VOID CountRead(WDFUSBPIPE, WDFMEMORY, SIZE_T, WDFCONTEXT context) { ++*static_cast<int*>(context); }
// Globals, because the readers-failed callback has no context argument. They keep their values
// between tests, so a test that checks g_failures zeroes it first.
NTSTATUS g_failed_status;
int g_failures;
BOOLEAN RestartFailed(WDFUSBPIPE, NTSTATUS status, USBD_STATUS) {
  g_failed_status = status;
  ++g_failures;
  // TRUE asks the framework to reset the pipe and restart the reader.
  return TRUE;
}

TEST_F(BusTest, SurpriseRemovalFailsAllIo) {
  int reads = 0;
  Passive([&] {
    WDF_USB_CONTINUOUS_READER_CONFIG config;
    WDF_USB_CONTINUOUS_READER_CONFIG_INIT(&config, CountRead, &reads, 512);
    config.EvtUsbTargetPipeReadersFailed = RestartFailed;
    ASSERT_EQ(WdfUsbTargetPipeConfigContinuousReader(pipes_[0], &config), STATUS_SUCCESS);
    ASSERT_EQ(WdfIoTargetStart(WdfUsbTargetPipeGetIoTarget(pipes_[0])), STATUS_SUCCESS);
  });
  // Zeroed once the reader is running, so that only failures caused by the removal are counted.
  g_failures = 0;
  device_->SurpriseRemove();
  // Runs the machine until it is idle, so the failed reads and the attempted restart are over
  // before the checks.
  machine_.Run();
  EXPECT_EQ(g_failed_status, STATUS_NO_SUCH_DEVICE) << "pending reads fail";
  EXPECT_EQ(g_failures, 1) << "the pipe reset fails, so the reader is not restarted";
  EXPECT_EQ(reads, 0);
  Passive([&] {
    EXPECT_EQ(Write(pipes_[1], {1}), STATUS_NO_SUCH_DEVICE);
    UCHAR in[8];
    EXPECT_EQ(Control(0xC0, 0x10, 0, 0, in, sizeof in), STATUS_NO_SUCH_DEVICE);
  });
  device_->SendIn(0x81, {1, 2});
  EXPECT_EQ(device_->QueuedIn(0x81), 0u) << "a removed device sends nothing";
}

// ---- I/O target state and pipe resets ------------------------------------------------------

struct SentWrite {
  WDFREQUEST request = nullptr;
  NTSTATUS status = STATUS_PENDING;
  // A count and not a flag, so that a request completed twice would show.
  int completions = 0;
};

// The context is the caller's SentWrite, which therefore has to outlive the request.
VOID OnWriteDone(WDFREQUEST request, WDFIOTARGET, PWDF_REQUEST_COMPLETION_PARAMS, WDFCONTEXT context) {
  auto* w = static_cast<SentWrite*>(context);
  w->status = WdfRequestGetStatus(request);
  ++w->completions;
}

// Sends one 16-byte write on `pipe` (PASSIVE_LEVEL context); true when it is pending.
bool SendWrite(WDFUSBPIPE pipe, SentWrite* w) {
  WDFMEMORY memory;
  if (WdfRequestCreate(WDF_NO_OBJECT_ATTRIBUTES, nullptr, &w->request) != STATUS_SUCCESS) return false;
  // Only the length of 16 bytes matters; the buffer is sent without being filled.
  if (WdfMemoryCreate(WDF_NO_OBJECT_ATTRIBUTES, NonPagedPool, 0x74736554u, 16, &memory, nullptr) != STATUS_SUCCESS)
    return false;
  if (WdfUsbTargetPipeFormatRequestForWrite(pipe, w->request, memory, nullptr) != STATUS_SUCCESS) return false;
  WdfRequestSetCompletionRoutine(w->request, OnWriteDone, w);
  // FALSE means that the target did not take the request, so OnWriteDone does not run and the
  // caller reads the reason from w->request.
  return WdfRequestSend(w->request, WdfUsbTargetPipeGetIoTarget(pipe), WDF_NO_SEND_OPTIONS) != FALSE;
}

BOOLEAN CountFailure(WDFUSBPIPE, NTSTATUS, USBD_STATUS) {
  ++g_failures;
  return TRUE;
}

// A pipe reset wants its target stopped with nothing out: one with transfers out on a target not
// stopped is a finding. Either way what the pipe still has out (a request, another context's
// synchronous write, a reader's reads, also when a stop left them pending) completes
// STATUS_CANCELLED, with no readers-failed callback.
TEST_F(BusTest, PipeResetCancelsWhatIsOutAndWantsAStoppedTarget) {
  // Record mode lets each case look up its finding by name after the reset.
  plat::verifier::ScopedMode record(plat::verifier::Mode::Record);
  enum class Out { Nothing, Request, Synchronous, Reads };
  constexpr int kNoStop = -1;
  struct Case {
    const char* name;
    Out out;
    int stop;  // the stop before the reset, or kNoStop
    bool finding;
  };
  const Case cases[] = {
      {"started, nothing out", Out::Nothing, kNoStop, false},
      {"started, a request out", Out::Request, kNoStop, true},
      {"started, a synchronous write out", Out::Synchronous, kNoStop, true},
      {"started reader", Out::Reads, kNoStop, true},
      {"a request left pending by the stop", Out::Request, WdfIoTargetLeaveSentIoPending, false},
      {"reads left pending by the stop", Out::Reads, WdfIoTargetLeaveSentIoPending, false},
      {"stopped with its request cancelled", Out::Request, WdfIoTargetCancelSentIo, false},
  };
  int reads = 0;
  Passive([&] {
    WDF_USB_CONTINUOUS_READER_CONFIG config;
    WDF_USB_CONTINUOUS_READER_CONFIG_INIT(&config, CountRead, &reads, 512);
    config.NumPendingReads = 8;
    config.EvtUsbTargetPipeReadersFailed = CountFailure;
    // Configured once, ahead of the loop: the pipe keeps its reader, and each case that uses it
    // only starts and stops the target.
    ASSERT_EQ(WdfUsbTargetPipeConfigContinuousReader(pipes_[0], &config), STATUS_SUCCESS);
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plat::verifier::ClearFindings();
    g_failures = 0;
    device_->ClearFaults();
    // Keeps a write on 0x01 out for longer than the 1 ms waits below, so STATUS_CANCELLED can only
    // come from the stop or the reset.
    device_->AddFault(FaultRule{.kind = Fault::Timeout, .endpoint = 0x01, .count = -1});
    WDFUSBPIPE pipe = c.out == Out::Reads ? pipes_[0] : pipes_[1];
    WDFIOTARGET target = WdfUsbTargetPipeGetIoTarget(pipe);
    SentWrite request;
    NTSTATUS sync = STATUS_PENDING;
    Passive([&] {
      ASSERT_EQ(WdfIoTargetStart(target), STATUS_SUCCESS);
      if (c.out == Out::Request) {
        ASSERT_TRUE(SendWrite(pipe, &request));
      }
      // A synchronous write blocks its caller, so it needs a thread of its own while this one
      // resets the pipe.
      if (c.out == Out::Synchronous) machine_.Spawn("writer", [&] { sync = Write(pipe, {7}); });
      // 1,000 us, enough for the writer thread to run and get its transfer out before the reset.
      NdisMSleep(1000);
      if (c.out == Out::Reads) {
        ASSERT_EQ(device_->PendingReads(0x81), 8u);
      }
      if (c.stop != kNoStop) WdfIoTargetStop(target, static_cast<WDF_IO_TARGET_SENT_IO_ACTION>(c.stop));
      EXPECT_EQ(WdfUsbTargetPipeResetSynchronously(pipe, WDF_NO_HANDLE, WDF_NO_SEND_OPTIONS), STATUS_SUCCESS);
      // Gives the cancelled transfers and the writer thread time to finish before their results
      // are checked.
      NdisMSleep(1000);
    });
    EXPECT_EQ(plat::verifier::Recorded("WDF_PIPE_RESET_ON_STARTED_TARGET"), c.finding);
    if (c.out == Out::Request) {
      EXPECT_EQ(request.completions, 1);
      EXPECT_EQ(request.status, STATUS_CANCELLED);
    }
    if (c.out == Out::Synchronous) {
      EXPECT_EQ(sync, STATUS_CANCELLED);
    }
    if (c.out == Out::Reads) {
      // The reset cancels the eight reads and does not post them again.
      EXPECT_EQ(device_->PendingReads(0x81), 0u);
    }
    EXPECT_EQ(g_failures, 0);
    // Leaves the target stopped whatever the case did, so the next one begins from the same state.
    Passive([&] { WdfIoTargetStop(target, WdfIoTargetCancelSentIo); });
  }
  EXPECT_EQ(reads, 0);
}

// A stopped target refuses requests and synchronous transfers until it is started again; a start of
// a started target does nothing (its reader keeps its eight reads). The stop's action decides what
// becomes of what was sent: waited for, left pending (completing later as the device answers), or
// cancelled, another context's synchronous write included.
TEST_F(BusTest, TargetStopAndStartFollowTheirActions) {
  const WDFIOTARGET out = WdfUsbTargetPipeGetIoTarget(pipes_[1]);
  // Good for one transfer each time it is added, so it is added again before the second delayed
  // write.
  const FaultRule delayed{.kind = Fault::Delay, .endpoint = 0x01, .count = 1, .delay = 300 * plat::kMs};
  Passive([&] {
    device_->AddFault(delayed);
    SentWrite waited;
    ASSERT_TRUE(SendWrite(pipes_[1], &waited));
    plat::VTime start = machine_.Now();
    WdfIoTargetStop(out, WdfIoTargetWaitForSentIoToComplete);
    EXPECT_EQ(waited.status, STATUS_SUCCESS);
    EXPECT_GE(machine_.Now() - start, 300 * plat::kMs);

    SentWrite refused;
    // The send is refused but the request was created, so its status can still be read.
    EXPECT_FALSE(SendWrite(pipes_[1], &refused));
    EXPECT_EQ(WdfRequestGetStatus(refused.request), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(Write(pipes_[1], {2}), STATUS_INVALID_DEVICE_STATE);

    ASSERT_EQ(WdfIoTargetStart(out), STATUS_SUCCESS);
    device_->AddFault(delayed);
    SentWrite left;
    ASSERT_TRUE(SendWrite(pipes_[1], &left));
    start = machine_.Now();
    WdfIoTargetStop(out, WdfIoTargetLeaveSentIoPending);
    // Simulated time has not moved: this stop returns at once, while the write still has 300 ms to
    // go.
    EXPECT_EQ(machine_.Now(), start);
    EXPECT_EQ(left.completions, 0);
    // 400 ms, past the 300 ms delay: the write completes although its target is still stopped.
    NdisMSleep(400000);
    EXPECT_EQ(left.status, STATUS_SUCCESS);

    ASSERT_EQ(WdfIoTargetStart(out), STATUS_SUCCESS);
    // Left alone, this write would end only at its time-out, so a stop that takes less than 1 ms
    // must have cancelled it.
    device_->AddFault(FaultRule{.kind = Fault::Timeout, .endpoint = 0x01, .count = 1});
    NTSTATUS sync = STATUS_PENDING;
    machine_.Spawn("writer", [&] { sync = Write(pipes_[1], {3}); });
    NdisMSleep(1000);
    start = machine_.Now();
    WdfIoTargetStop(out, WdfIoTargetCancelSentIo);
    EXPECT_LT(machine_.Now() - start, plat::kMs) << "the stop cancels the synchronous write, not waits for it";
    NdisMSleep(1000);
    EXPECT_EQ(sync, STATUS_CANCELLED);

    int reads = 0;
    WDF_USB_CONTINUOUS_READER_CONFIG config;
    WDF_USB_CONTINUOUS_READER_CONFIG_INIT(&config, CountRead, &reads, 512);
    config.NumPendingReads = 8;
    ASSERT_EQ(WdfUsbTargetPipeConfigContinuousReader(pipes_[0], &config), STATUS_SUCCESS);
    const WDFIOTARGET in = WdfUsbTargetPipeGetIoTarget(pipes_[0]);
    ASSERT_EQ(WdfIoTargetStart(in), STATUS_SUCCESS);
    EXPECT_EQ(WdfIoTargetStart(in), STATUS_SUCCESS);
    // A second start that posted reads again would show 16 here.
    EXPECT_EQ(device_->PendingReads(0x81), 8u);
    WdfIoTargetStop(in, WdfIoTargetCancelSentIo);
  });
  // The writes that were waited for and left pending arrived; the two refused ones and the
  // cancelled one did not.
  EXPECT_EQ(loop_->outs.size(), 2u);
}

TEST_F(BusTest, PowerLossOnSuspendReturnsToTheBootState) {
  device_->Suspend();
  device_->Resume();
  EXPECT_EQ(device_->configuration(), 1) << "no power loss: the configuration stays";
  device_->set_power_loss_on_suspend(true);
  device_->Suspend();
  device_->Resume();
  // Configuration 0 is the unconfigured state, so a driver would have to select its configuration
  // again.
  EXPECT_EQ(device_->configuration(), 0);
}

TEST_F(BusTest, TransfersShareTheBusInOrder) {
  device_->timing().transfer_overhead = 100 * plat::kUs;
  device_->timing().bytes_per_second = 10'000'000;
  Passive([&] {
    plat::VTime start = machine_.Now();
    EXPECT_EQ(Write(pipes_[1], std::vector<UCHAR>(1000, 0)), STATUS_SUCCESS);
    EXPECT_EQ(machine_.Now() - start, 100 * plat::kUs + 100 * plat::kUs) << "overhead + 1,000 bytes at 10 MB/s";
  });
  // Data queued on two IN endpoints completes one transfer after the other.
  device_->SendIn(0x81, std::vector<std::uint8_t>(1000, 1));
  // Both endpoints have data queued before either is read, so the second transfer has to wait for
  // the bus.
  device_->SendIn(0x82, std::vector<std::uint8_t>(10, 2));
  UCHAR a[1024], b[64];
  Passive([&] {
    WDF_MEMORY_DESCRIPTOR da, db;
    WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&da, a, sizeof a);
    WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&db, b, sizeof b);
    ULONG na = 0, nb = 0;
    plat::VTime start = machine_.Now();
    EXPECT_EQ(WdfUsbTargetPipeReadSynchronously(pipes_[0], WDF_NO_HANDLE, WDF_NO_SEND_OPTIONS, &da, &na), STATUS_SUCCESS);
    EXPECT_EQ(WdfUsbTargetPipeReadSynchronously(pipes_[2], WDF_NO_HANDLE, WDF_NO_SEND_OPTIONS, &db, &nb), STATUS_SUCCESS);
    EXPECT_EQ(na, 1000u);
    EXPECT_EQ(nb, 10u);
    // Two overheads of 100 us, 100 us for the 1,000 bytes and 1 us, or 10 units of 100 ns, for the
    // 10 bytes: 301 us in all.
    EXPECT_EQ(machine_.Now() - start, 200 * plat::kUs + 100 * plat::kUs + 10);
  });
}

}  // namespace
}  // namespace kvtest
