// Resets, pauses and restarts after a surprise removal: a reset completes at once without touching
// the 802.11 layer, and the users the removal drained are never waited for again, whatever the
// order of the requests that follow.
#include <platform/verifier.h>

#include <string>
#include <vector>

#include "harness.h"
#include "winvista/mp_pnp.h"

namespace spine {
namespace {

class Removal : public Harness {
 protected:
  void Running() {
    Load();
    ASSERT_EQ(Initialize(), NDIS_STATUS_SUCCESS);
    Passive([&] { ASSERT_EQ(adapter->Restart(), NDIS_STATUS_SUCCESS); });
    a = Mp();
  }
  void Remove() { Passive([&] { adapter->PnPEvent(NdisDevicePnPEventSurpriseRemoved); }); }
  NDIS_STATUS Reset() {
    BOOLEAN addressing = TRUE;
    const NDIS_STATUS st = StartReset(&addressing);
    EXPECT_FALSE(addressing);
    return st;
  }
  PMP_ADAPTER a = nullptr;
};

// Each sequence after the removal ends paused, then halts; a pause that waited on the drained
// users would never return.
class RemovalThen : public Removal, public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(RemovalThen, RequestsNeverWaitForDrainedUsers) {
  std::string what;
  for (const auto& s : GetParam()) what += s + " ";
  Running();
  Remove();
  fake::S().calls.clear();
  for (const auto& s : GetParam()) {
    if (s == "reset") {
      EXPECT_EQ(Reset(), NDIS_STATUS_SUCCESS) << what << ": the reset of a removed adapter completes at once";
      EXPECT_FALSE(MpTestFlag(a, MP_FLAG_RESET_IN_PROGRESS)) << what;
    } else if (s == "pause") {
      Passive([&] { EXPECT_EQ(adapter->Pause(), NDIS_STATUS_SUCCESS); });
      EXPECT_EQ(a->State, MP_STATE_PAUSED) << what;
    } else {
      Passive([&] { EXPECT_EQ(adapter->Restart(), NDIS_STATUS_SUCCESS); });
    }
    EXPECT_GE(a->ActiveUsers, 0) << what << "after " << s;
  }
  machine->Run();
  EXPECT_FALSE(fake::Called("Hw11Reset")) << what << ": nothing reset below the miniport";
  EXPECT_FALSE(fake::Called("StaResetStart")) << what;
  EXPECT_TRUE(upper.resetCompletions.empty()) << what << ": no reset pended";
  EXPECT_EQ(a->HaltRefs, 1) << what;
  HaltAndUnload();
  EXPECT_TRUE(plat::verifier::Findings().empty()) << what;
}

INSTANTIATE_TEST_SUITE_P(Sequences, RemovalThen,
                         ::testing::Values(std::vector<std::string>{"reset", "pause"},
                                           std::vector<std::string>{"reset", "reset", "pause", "restart", "pause"},
                                           std::vector<std::string>{"pause", "reset", "restart", "pause"},
                                           std::vector<std::string>{"pause", "restart", "reset", "pause"}));

// A reset queued before the removal runs after it: it leaves the gone device alone and completes.
TEST_F(Removal, AResetQueuedBeforeTheRemovalCompletesWithoutTheDevice) {
  Running();
  BOOLEAN addressing = FALSE;
  Passive([&] {
    KIRQL old = KeRaiseIrqlToDpcLevel();
    EXPECT_EQ(adapter->Reset(&addressing), NDIS_STATUS_PENDING);
    KeLowerIrql(old);
    // The removal lands before the work item runs.
    adapter->PnPEvent(NdisDevicePnPEventSurpriseRemoved);
  });
  machine->Run();
  ASSERT_EQ(upper.resetCompletions.size(), 1u);
  EXPECT_EQ(upper.resetCompletions[0], NDIS_STATUS_SUCCESS);
  EXPECT_FALSE(fake::Called("Hw11Reset"));
  EXPECT_FALSE(MpTestFlag(a, MP_FLAG_RESET_IN_PROGRESS));
  Passive([&] { EXPECT_EQ(adapter->Pause(), NDIS_STATUS_SUCCESS); });
  HaltAndUnload();
}

// A reset that runs while the removal still indicates its disassociation completes only after
// that indication.
TEST_F(Removal, AResetDuringTheRemovalsIndicationCompletesAfterIt) {
  Running();
  std::size_t completed_meanwhile = 0;
  fake::S().onSurpriseRemoval = [&] {
    NdisMSleep(20000);  // the reset's work item runs meanwhile
    completed_meanwhile = upper.resetCompletions.size();
  };
  Passive([&] {
    BOOLEAN addressing = FALSE;
    KIRQL old = KeRaiseIrqlToDpcLevel();
    EXPECT_EQ(adapter->Reset(&addressing), NDIS_STATUS_PENDING);
    KeLowerIrql(old);
    adapter->PnPEvent(NdisDevicePnPEventSurpriseRemoved);
  });
  machine->Run();
  EXPECT_EQ(completed_meanwhile, 0u) << "the reset completed before the removal's disassociation";
  ASSERT_EQ(upper.resetCompletions.size(), 1u);
  EXPECT_EQ(upper.resetCompletions[0], NDIS_STATUS_SUCCESS);
  EXPECT_FALSE(fake::Called("Hw11Reset"));
  Passive([&] { EXPECT_EQ(adapter->Pause(), NDIS_STATUS_SUCCESS); });
  HaltAndUnload();
}

}  // namespace
}  // namespace spine
