// Pause, restart, resets and the hang check on a running adapter.
#include <platform/faults.h>
#include <platform/verifier.h>

#include <cstring>

#include "harness.h"
#include "kyr/winvista/kyr_hw.h"
#include "winvista/mp_pnp.h"

namespace spine {
namespace {

class Pnp : public Harness {
 protected:
  void Running() {
    Load();
    ASSERT_EQ(Initialize(), NDIS_STATUS_SUCCESS);
    Passive([&] { ASSERT_EQ(adapter->Restart(), NDIS_STATUS_SUCCESS); });
    a = Mp();
  }
  void Finish() {
    Passive([&] { adapter->Pause(); });
    HaltAndUnload();
  }
  PMP_ADAPTER a = nullptr;
};

TEST_F(Pnp, HangCheckReportsAStallAndTheResetClearsIt) {
  Running();
  a->TxInFlight = 3;
  a->TxCompletedCount = 17;
  std::vector<BOOLEAN> seen;
  for (int i = 0; i < 6; i++) Passive([&] { seen.push_back(adapter->CheckForHang()); });
  EXPECT_EQ(seen, (std::vector<BOOLEAN>{FALSE, FALSE, FALSE, FALSE, FALSE, TRUE}));
  EXPECT_EQ(a->HangSnapshot, 17u);
  EXPECT_EQ(ResetOnce(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(a->HangSnapshot, 0u);
  EXPECT_EQ(a->HangCount, 0u);
  Passive([&] { EXPECT_FALSE(adapter->CheckForHang()); });
  // Progress between checks restarts the count.
  Passive([&] { adapter->CheckForHang(); });
  a->TxCompletedCount++;
  Passive([&] { EXPECT_FALSE(adapter->CheckForHang()); });
  EXPECT_EQ(a->HangSnapshot, 0u);
  a->TxInFlight = 0;
  Finish();
}

TEST_F(Pnp, HangCheckIdleAndDeviceFlags) {
  Running();
  Passive([&] { EXPECT_FALSE(adapter->CheckForHang()); });
  EXPECT_EQ(a->HangSnapshot, 0u) << "no sends outstanding, no snapshot";
  // A stall before any completion was ever counted: the snapshot stays 0 and no hang is seen.
  a->TxInFlight = 1;
  for (int i = 0; i < 10; i++) Passive([&] { EXPECT_FALSE(adapter->CheckForHang()); });
  a->TxInFlight = 0;
  MpSetFlag(a, MP_FLAG_HARDWARE_ERROR);
  Passive([&] { EXPECT_TRUE(adapter->CheckForHang()); });
  // A reset with the hardware error flagged asks for removal at once.
  EXPECT_EQ(ResetOnce(), NDIS_STATUS_HARD_ERRORS);
  EXPECT_EQ(upper.removals, 1);
  EXPECT_EQ(ErrorCodes(), (std::vector<ULONG>{0xC000138Au}));
  EXPECT_FALSE(MpTestFlag(a, MP_FLAG_RESET_IN_PROGRESS));
  MpClearFlag(a, MP_FLAG_HARDWARE_ERROR);
  Finish();
}

TEST_F(Pnp, SixFailedResetsAskForRemovalOnce) {
  Running();
  const NDIS_STATUS kFail = NDIS_STATUS_FAILURE;
  fake::S().resetStatuses = {kFail, kFail, kFail, kFail, kFail, kFail, kFail};
  for (int i = 1; i <= 7; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ResetOnce(), kFail);
    EXPECT_EQ(a->ResetFailures, (ULONG)std::min(i, 5));
    EXPECT_EQ(upper.removals, i >= 6 ? 1 : 0);
  }
  ASSERT_EQ(adapter->error_log().size(), 1u);
  EXPECT_EQ(adapter->error_log()[0].code, 0xC000138Au);
  EXPECT_EQ(adapter->error_log()[0].values, (std::vector<ULONG>{113}));
  EXPECT_TRUE(MpTestFlag(a, MP_FLAG_REMOVAL_REQUESTED));
  EXPECT_EQ(MpGetFlagsStatus(a), NDIS_STATUS_CLOSING);
  Finish();
}

// A device fault that every successful reset leaves in place (the same kind reported again before
// its pipes were seen working) counts as a failed reset: five are counted, the sixth asks for
// removal once. Any idle time in between changes nothing; the adapter seen working, or a fault
// of another kind, ends the count. Sends that stall after every reset end in removal too.
TEST_F(Pnp, AFaultThatOutlivesEachResetEndsInRemoval) {
  Running();
  auto reportedAndReset = [&](ULONG faults) {
    fake::S().deviceFaults = faults;
    BOOLEAN hang = FALSE;
    Passive([&] { hang = adapter->CheckForHang(); });
    EXPECT_TRUE(hang);
    EXPECT_EQ(ResetOnce(), NDIS_STATUS_SUCCESS);
  };
  auto idleChecks = [&](int n) {
    for (int i = 0; i < n; i++) Passive([&] { EXPECT_FALSE(adapter->CheckForHang()); });
  };
  // The first reset mends the fault as far as it knows: nothing counted.
  reportedAndReset(KYR_HW_FAULT_MSGIN);
  EXPECT_EQ(a->ResetFailures, 0u);
  // Back with nothing moved, however many idle checks between: the recovery failed, each time.
  for (ULONG i = 1; i <= 3; i++) {
    idleChecks(static_cast<int>(4 * i));
    reportedAndReset(KYR_HW_FAULT_MSGIN);
    EXPECT_EQ(a->ResetFailures, i);
  }
  // The adapter seen working: the next fault is a new one, and the count starts over.
  fake::S().deviceProgress++;
  idleChecks(1);
  reportedAndReset(KYR_HW_FAULT_MSGIN);
  EXPECT_EQ(a->ResetFailures, 0u);
  // A fault of another kind is not the last one come back.
  reportedAndReset(KYR_HW_FAULT_TX);
  EXPECT_EQ(a->ResetFailures, 0u);
  // Sends that never complete after each reset: a transmit fault that outlives them all.
  for (int i = 1; i <= 7; i++) {
    SCOPED_TRACE(i);
    a->TxInFlight = 1;
    a->TxCompletedCount = 5;
    BOOLEAN hang = FALSE;
    for (int check = 0; check < 10 && !hang; check++) Passive([&] { hang = adapter->CheckForHang(); });
    EXPECT_TRUE(hang);
    EXPECT_EQ(ResetOnce(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(a->ResetFailures, (ULONG)std::min(i, 5));
    EXPECT_EQ(upper.removals, i >= 6 ? 1 : 0);
  }
  a->TxInFlight = 0;
  EXPECT_EQ(ErrorCodes(), (std::vector<ULONG>{0xC000138Au}));
  Finish();
}

TEST_F(Pnp, SoftErrorsCountAsSuccess) {
  Running();
  fake::S().resetStatuses = {NDIS_STATUS_FAILURE, NDIS_STATUS_SOFT_ERRORS};
  EXPECT_EQ(ResetOnce(), NDIS_STATUS_FAILURE);
  EXPECT_EQ(a->ResetFailures, 1u);
  MpSetFlag(a, MP_FLAG_DEVICE_FAILED);
  EXPECT_EQ(ResetOnce(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(a->ResetFailures, 0u);
  EXPECT_FALSE(MpTestFlag(a, MP_FLAG_DEVICE_FAILED));
  Finish();
}

TEST_F(Pnp, ResetWaitsForSendersInside) {
  Running();
  // Two threads inside the send entry, as the send path counts them; they leave 30 ms apart.
  InterlockedIncrement(&a->ActiveSenders);
  InterlockedIncrement(&a->ActiveSenders);
  a->TxInFlight = 2;
  plat::VTime left = 0;
  auto sender = [&](ULONG ms) {
    machine->Spawn("sender", [&, ms] {
      NdisMSleep(ms * 1000);
      if (InterlockedDecrement(&a->ActiveSenders) == 0) NdisSetEvent(&a->SendersIdleEvent);
      left = machine->Now();
    });
  };
  sender(30);
  sender(60);
  // A receive flush in progress as well; the quiescer polls until it has left.
  InterlockedIncrement(&a->ActiveRecvFlushers);
  plat::VTime flushed = 0;
  machine->Spawn("flush", [&] {
    NdisMSleep(80 * 1000);
    InterlockedDecrement(&a->ActiveRecvFlushers);
    flushed = machine->Now();
  });
  fake::S().onHw11Reset = [&] {
    EXPECT_EQ(a->ActiveSenders, 0) << "the 802.11 reset ran with senders inside";
    EXPECT_EQ(a->ActiveRecvFlushers, 0) << "the 802.11 reset ran with a flush inside";
    EXPECT_GE(machine->Now(), left);
    EXPECT_GE(machine->Now(), flushed);
  };
  EXPECT_EQ(ResetOnce(), NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(fake::Called("Hw11Reset"));
  EXPECT_EQ(a->ActiveSenders, 1) << "bias restored after the reset";
  EXPECT_EQ(a->ActiveRecvFlushers, 1);
  EXPECT_GE(flushed, 80 * plat::kMs);
  EXPECT_GE(left, 60 * plat::kMs);
  a->TxInFlight = 0;
  Finish();
}

TEST_F(Pnp, PauseWaitsForIndicatedListsAndStopsAScan) {
  Running();
  // Two received lists are still with NDIS; they come back 10 and 20 ms later.
  InterlockedIncrement(&a->NblsOutstanding);
  InterlockedIncrement(&a->NblsOutstanding);
  for (ULONG ms : {10u, 20u}) {
    machine->Spawn("return", [&, ms] {
      NdisMSleep(ms * 1000);
      if (InterlockedDecrement(&a->NblsOutstanding) == 0) NdisSetEvent(&a->NblsOutEvent);
    });
  }
  MpSetFlag(a, MP_FLAG_SCANNING);
  fake::S().onStopScan = [&] {
    EXPECT_EQ(a->QuiesceCount, 0) << "scan stopped before the gate closes";
    MpClearFlag(a, MP_FLAG_SCANNING);
  };
  plat::VTime start = machine->Now();
  Passive([&] { EXPECT_EQ(adapter->Pause(), NDIS_STATUS_SUCCESS); });
  EXPECT_GE(machine->Now() - start, 20 * plat::kMs);
  EXPECT_TRUE(fake::Called("Hw11StopScan"));
  EXPECT_EQ(a->NblsOutstanding, 0);
  EXPECT_EQ(a->State, MP_STATE_PAUSED);
  HaltAndUnload();
}

// Halt while a reset is in progress: the halt waits for the reset's work item, the reset
// completes once, and the adapter is freed only after it (nothing left, no verifier finding).
TEST_F(Pnp, HaltWhileAResetIsInProgressWaitsForIt) {
  Running();
  plat::VTime reset_done = 0;
  fake::S().onHw11Reset = [&] {
    NdisMSleep(100 * 1000);
    reset_done = machine->Now();
  };
  const size_t before = upper.resetCompletions.size();
  BOOLEAN addressing = FALSE;
  ASSERT_EQ(StartReset(&addressing), NDIS_STATUS_PENDING);
  Finish();
  EXPECT_GT(reset_done, 0);
  ASSERT_EQ(upper.resetCompletions.size(), before + 1) << "the reset completed before the adapter went";
  EXPECT_TRUE(plat::verifier::Findings().empty()) << plat::verifier::Findings().front().message;
}

TEST_F(Pnp, ResetDuringPauseKeepsTheGateClosed) {
  Running();
  Passive([&] { adapter->Pause(); });
  EXPECT_EQ(ResetOnce(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(a->QuiesceCount, 1);
  EXPECT_EQ(a->ActiveSenders, 0);
  EXPECT_EQ(a->ActiveUsers, 0);
  EXPECT_EQ(a->ActiveRecvFlushers, 0);
  HaltAndUnload();
}

TEST_F(Pnp, InternalResetRunsUnderTheMutexWithoutStationReset) {
  Running();
  Passive([&] { MpQueueInternalReset(a); });
  machine->Run();
  EXPECT_TRUE(fake::Called("Hw11Reset"));
  EXPECT_FALSE(fake::Called("StaResetStart"));
  EXPECT_EQ(a->ResetReason, 0x2000u);
  EXPECT_EQ(a->QuiesceCount, 0);
  EXPECT_EQ(a->HaltRefs, 1) << "the work item gave its reference back";
  EXPECT_FALSE(MpTestFlag(a, MP_FLAG_RESET_IN_PROGRESS));
  Finish();
}

TEST_F(Pnp, InternalResetRequestsThatCannotRunAreDropped) {
  Running();
  // No work item to be had: the request is dropped and holds nothing.
  Passive([&] {
    plat::faults::ScopedRule rule(plat::faults::Rule::EveryHit("pool.alloc"));
    MpQueueInternalReset(a);
  });
  machine->Run();
  EXPECT_FALSE(fake::Called("Hw11Reset"));
  EXPECT_EQ(a->HaltRefs, 1);
  // Once halt has begun, nothing more is queued.
  MpSetFlag(a, MP_FLAG_HALTING);
  Passive([&] { MpQueueInternalReset(a); });
  machine->Run();
  EXPECT_FALSE(fake::Called("Hw11Reset"));
  EXPECT_EQ(a->HaltRefs, 1);
  MpClearFlag(a, MP_FLAG_HALTING);
  Finish();
}

TEST_F(Pnp, RadioOffResetSkipsThe80211Reset) {
  profile.SetDword("radioEnable", 0);
  Running();
  EXPECT_EQ(ResetOnce(), NDIS_STATUS_SUCCESS);
  EXPECT_FALSE(fake::Called("Hw11Reset"));
  EXPECT_FALSE(fake::Called("StaResetStart"));
  Passive([&] { adapter->Pause(); });
  EXPECT_FALSE(fake::Called("kyr_hw_drain_tx")) << "pause skips the transmit drain with the radio off";
  HaltAndUnload();
}

TEST_F(Pnp, FlagsStatusPrecedence) {
  Running();
  struct Case {
    ULONG flags;
    NDIS_STATUS status;
  } cases[] = {
      {MP_FLAG_PAUSED | MP_FLAG_RESET_IN_PROGRESS | MP_FLAG_HALTING, NDIS_STATUS_PAUSED},
      {MP_FLAG_RESET_IN_PROGRESS | MP_FLAG_SURPRISE_REMOVED, NDIS_STATUS_RESET_IN_PROGRESS},
      {MP_FLAG_HALTING | MP_FLAG_DEVICE_FAILED, NDIS_STATUS_CLOSING},
      {MP_FLAG_SURPRISE_REMOVED, NDIS_STATUS_CLOSING},
      {MP_FLAG_REMOVAL_REQUESTED, NDIS_STATUS_CLOSING},
      {MP_FLAG_DEVICE_FAILED | MP_FLAG_RADIO_OFF, NDIS_STATUS_DEVICE_FAILED},
      {MP_FLAG_RADIO_OFF, NDIS_STATUS_FAILURE},
  };
  LONG saved = a->Flags;
  for (const auto& c : cases) {
    a->Flags = (LONG)c.flags;
    EXPECT_EQ(MpGetFlagsStatus(a), c.status) << std::hex << c.flags;
  }
  a->Flags = saved;
  Finish();
}

TEST_F(Pnp, ResetWhileHaltingSucceedsAtOnce) {
  Running();
  MpSetFlag(a, MP_FLAG_HALTING);
  BOOLEAN addressing = TRUE;
  Passive([&] { EXPECT_EQ(MpReset(a, &addressing), NDIS_STATUS_SUCCESS); });
  EXPECT_FALSE(MpTestFlag(a, MP_FLAG_RESET_IN_PROGRESS));
  MpClearFlag(a, MP_FLAG_HALTING);
  Finish();
}

}  // namespace
}  // namespace spine
