// Adapter life cycle through the NDIS model: initialisation to Paused, restart, pause, reset and
// halt, with the lower layers faked and the pool checked for leaks.
#include <cstring>

#include "harness.h"
#include "winvista/mp_indicate.h"
#include "winvista/mp_init.h"
#include "winvista/mp_pnp.h"

namespace spine {
namespace {

// Both life-cycle fixtures run the same Life() body. The preempted one derives from this class and
// changes only the harness options, so a failure seen there alone points at timing and not at a
// different sequence.
class AdapterLife : public Harness {
 protected:
  // The named calls happened, each first call after the one before.
  static void ExpectInOrder(const std::vector<std::string>& names) {
    // Starting at -1 lets the first name sit at index 0. The comparison is strict, so a name
    // listed twice would find the same index again and fail.
    int last = -1;
    for (const auto& n : names) {
      int i = fake::IndexOf(n);
      EXPECT_GT(i, last) << n;
      // EXPECT does not stop the loop, so after a misplaced call the next names are compared with
      // its position, and one wrong call can report several failures.
      last = i;
    }
  }
  // Initialisation to Paused, restart, pause, restart, reset, pause and halt.
  void Life() {
    // The blocks below share one adapter and build on each other: the counters each one expects
    // are those left by the step before, so steps cannot be reordered or dropped alone.
    Load();
    EXPECT_EQ(driver->chars.MajorNdisVersion, 6);
    EXPECT_EQ(driver->chars.MinorNdisVersion, 0);
    EXPECT_EQ(driver->chars.MajorDriverVersion, 1);
    EXPECT_EQ(driver->chars.MinorDriverVersion, 9);
    ASSERT_EQ(Initialize(), NDIS_STATUS_SUCCESS);
    // The names form a subsequence, not the full call list: indices 0, 1 and 4 pass as well as 0,
    // 1 and 2, so a new call between two of them breaks nothing.
    ExpectInOrder({"StaAllocate", "kyr_hw_alloc", "StaInitialize", "ieee80211_set_config", "kyr_hw_set_config",
                   "kyr_hal_set_params", "StaLoadRegistryParameters", "kyr_hw_preattach", "kyr_hw_attach",
                   "Hw11QueryPhyAttributes", "StaBuildExtStaAttributes", "Hw11FreePhyAttributes",
                   "StaFreeExtStaAttributes", "kyr_tx_setup", "kyr_rx_init", "kyrusb_return_zero",
                   "kyr_hw_start", "Hw11ResetConfiguration", "Hw11SetDefaultPhy", "kyr_hal_stub_zero",
                   "kyr_hw_set_sw_radio", "StaStart"});
    PMP_ADAPTER a = Mp();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(adapter->state(), plat::ndis::State::Paused);
    EXPECT_EQ(a->State, MP_STATE_PAUSED);
    // Being paused counts as one quiesce. Restart takes the count to 0, the pause brings it back
    // to 1, and the reset must leave it at 0 again.
    EXPECT_EQ(a->QuiesceCount, 1);
    EXPECT_EQ(a->HaltRefs, 1);
    EXPECT_EQ(a->ActiveSenders, 0);
    EXPECT_EQ(a->NblsOutstanding, 0);
    EXPECT_EQ(std::memcmp(a->PermanentAddress, fake::S().mac, 6), 0);
    EXPECT_EQ(std::memcmp(a->CurrentAddress, a->PermanentAddress, 6), 0) << "no NetworkAddress override";
    EXPECT_EQ(a->TxContextCount, 512u);
    EXPECT_EQ(a->RxBufferCount, 256u);
    EXPECT_FALSE(MpTestFlag(a, MP_FLAG_RADIO_OFF));
    EXPECT_TRUE(fake::Called("StaStart"));
    // The attributes NDIS saw.
    const auto& attrs = adapter->attributes();
    // Both optionals are dereferenced below, so ASSERT leaves Life() here if either was not set.
    ASSERT_TRUE(attrs.registration && attrs.general);
    EXPECT_EQ(attrs.registration->AttributeFlags, 2u);
    EXPECT_EQ(attrs.registration->CheckForHangTimeInSeconds, 6u);
    EXPECT_EQ(attrs.general->MtuSize, 2318u);
    EXPECT_EQ(attrs.general->DataBackFillSize, 12u);
    EXPECT_EQ(attrs.general->MacOptions, 0x4Du);
    EXPECT_EQ(attrs.supported_oids.size(), 152u);
    EXPECT_FALSE(attrs.power_capabilities.has_value());

    // NDIS calls a miniport's restart and pause handlers at PASSIVE_LEVEL, hence the Passive
    // wrapper around each of them.
    Passive([&] { EXPECT_EQ(adapter->Restart(), NDIS_STATUS_SUCCESS); });
    EXPECT_EQ(a->State, MP_STATE_RUNNING);
    EXPECT_EQ(a->QuiesceCount, 0);
    // Nothing is in flight here, yet each of the four counters reads 1, and 0 once paused. The
    // running state itself therefore holds one reference in each, and pause has to drop it.
    EXPECT_EQ(a->ActiveSenders, 1);
    EXPECT_EQ(a->ActiveUsers, 1);
    EXPECT_EQ(a->ActiveRecvFlushers, 1);
    EXPECT_EQ(a->NblsOutstanding, 1);
    EXPECT_FALSE(MpTestFlag(a, MP_FLAG_PAUSED));
    // ASSERT, because the lines below index the first status and its buffer.
    ASSERT_EQ(upper.statuses.size(), 1u) << "restart indicates the PHY state";
    EXPECT_EQ(upper.statuses[0].StatusCode, (NDIS_STATUS)0x4003000B);
    // The checks read a ULONG at offset 4 and single bytes at 8 and 9. Those fields end at byte
    // 10, which ULONG alignment rounds up to 12.
    ASSERT_EQ(upper.statusBuffers[0].size(), 12u);
    ULONG phyId;
    // The status buffer is kept as plain bytes, so the value is copied out and not read through a
    // cast pointer.
    std::memcpy(&phyId, upper.statusBuffers[0].data() + 4, 4);
    EXPECT_EQ(phyId, 0xFFFFFFFFu);
    EXPECT_EQ(upper.statusBuffers[0][8], 1) << "hardware radio on";
    EXPECT_EQ(upper.statusBuffers[0][9], 1) << "software radio on";

    Passive([&] { EXPECT_EQ(adapter->Pause(), NDIS_STATUS_SUCCESS); });
    EXPECT_EQ(a->State, MP_STATE_PAUSED);
    EXPECT_EQ(a->QuiesceCount, 1);
    EXPECT_EQ(a->ActiveSenders, 0);
    EXPECT_EQ(a->ActiveUsers, 0);
    EXPECT_EQ(a->ActiveRecvFlushers, 0);
    EXPECT_EQ(a->NblsOutstanding, 0);
    EXPECT_EQ(MpGetFlagsStatus(a), NDIS_STATUS_PAUSED);
    EXPECT_TRUE(fake::Called("kyr_hw_drain_tx"));

    // The reset has to meet a running adapter: the check further down that QuiesceCount is back at
    // 0 depends on this restart.
    Passive([&] { EXPECT_EQ(adapter->Restart(), NDIS_STATUS_SUCCESS); });
    // Starts as TRUE so that the later FALSE proves the miniport wrote the answer.
    BOOLEAN addressing = TRUE;
    Passive([&] {
      // At DISPATCH_LEVEL this thread is not switched out on its processor between the two
      // requests, so the second arrives while the first is still pending.
      KIRQL old = KeRaiseIrqlToDpcLevel();
      EXPECT_EQ(adapter->Reset(&addressing), NDIS_STATUS_PENDING);
      // A separate variable keeps the refused request from touching the answer of the first one,
      // which is checked later.
      BOOLEAN again = TRUE;
      // NDIS itself never asks twice; the miniport still refuses a second reset while one runs.
      EXPECT_EQ(MpReset(a, &again), NDIS_STATUS_RESET_IN_PROGRESS);
      KeLowerIrql(old);
    });
    // The reset has only pended so far. Running the machine lets it finish, so its completion, the
    // flags and the call order can be checked only after this.
    machine->Run();
    EXPECT_FALSE(addressing);
    ASSERT_EQ(upper.resetCompletions.size(), 1u);
    EXPECT_EQ(upper.resetCompletions[0], NDIS_STATUS_SUCCESS);
    EXPECT_EQ(a->QuiesceCount, 0) << "the reset resumed the running adapter";
    EXPECT_EQ(a->ActiveSenders, 1);
    EXPECT_FALSE(MpTestFlag(a, MP_FLAG_RESET_IN_PROGRESS));
    // The hardware reset must fall between the station's start and end notices; the two
    // comparisons together pin all three positions.
    EXPECT_LT(fake::IndexOf("StaResetStart"), fake::IndexOf("Hw11Reset"));
    EXPECT_LT(fake::IndexOf("Hw11Reset"), fake::IndexOf("StaResetEnd"));
    EXPECT_EQ(a->ResetReason, 0x1000u);

    // NDIS halts a miniport from the Paused state, so the adapter is paused again first.
    Passive([&] { EXPECT_EQ(adapter->Pause(), NDIS_STATUS_SUCCESS); });
    // Without this the search would find first calls made in earlier phases, and the order below
    // would not describe the halt.
    fake::S().calls.clear();
    HaltAndUnload();
    // Teardown mirrors the set-up: receive is cleaned up before transmit, and the station and
    // hardware records, allocated first, are freed last.
    ExpectInOrder({"kyr_hw_shutdown", "Hw11LeaveIbss", "ieee80211_defrag_age", "kyr_null_op", "StaHalt", "kyr_hw_stop",
                   "ieee80211_node_release_rxfrags", "kyr_rx_cleanup", "kyr_tx_cleanup", "kyr_hw_detach", "StaFree", "kyr_hw_free"});
    // GoogleTest evaluates the streamed message only when the check fails, so element 0 is not
    // read from an empty list.
    EXPECT_TRUE(fake::S().violations.empty()) << fake::S().violations[0];
    // The harness no longer has an adapter here. The local pointer a belongs to the halted one, so
    // nothing after the halt may read through it.
    EXPECT_TRUE(adapter == nullptr);
  }
};

// The same life under forced preemption at every platform call, with several seeds.
class AdapterLifePreempted : public AdapterLife, public ::testing::WithParamInterface<std::uint64_t> {
 protected:
  void SetUp() override {
    // Seed and preemption mode go in before the base SetUp so that they are in place when it runs.
    options.seed = GetParam();
    options.preempt = plat::Preempt::Always;
    AdapterLife::SetUp();
  }
};

TEST_F(AdapterLife, InitialiseRestartPauseResetHalt) { Life(); }

TEST_P(AdapterLifePreempted, InitialiseRestartPauseResetHalt) { Life(); }
// Each seed becomes a test case of its own, so a failing one can be run again alone with the same
// parameter.
INSTANTIATE_TEST_SUITE_P(Seeds, AdapterLifePreempted, ::testing::Values(1, 2, 3, 4, 5));

TEST_F(AdapterLife, FrameworkFailureLeavesNdisAlone) {
  Load();
  DRIVER_OBJECT second{};
  // Counted after Load, so the first driver is included and the failed entry must leave the number
  // unchanged.
  size_t before = plat::ndis::RegisteredDrivers();
  // The framework keeps one driver object: a second entry fails in the framework.
  Passive([&] { EXPECT_EQ(DriverEntry(&second, &registryPath), STATUS_UNSUCCESSFUL); });
  EXPECT_EQ(plat::ndis::RegisteredDrivers(), before);
  EXPECT_EQ(plat::ndis::FindDriver(&second), nullptr);
  // No adapter was initialised in this test, unlike in the others, which call this without an
  // argument.
  HaltAndUnload(false);
}

TEST_F(AdapterLife, IndicationsPassTheCallersRecord) {
  Load();
  ASSERT_EQ(Initialize(), NDIS_STATUS_SUCCESS);
  // Restart is left out on purpose: it indicates a PHY state itself, as Life() checks, and the
  // count below would then be 2.
  Passive([&] { MpIndicateStatus(Mp(), NDIS_STATUS_MEDIA_CONNECT, nullptr, nullptr, 0); });
  ASSERT_EQ(upper.statuses.size(), 1u);
  const NDIS_STATUS_INDICATION& s = upper.statuses[0];
  EXPECT_EQ(s.Header.Type, 0x98);
  // 112 bytes is the size of the NDIS record with 8-byte pointers, so this expectation belongs to
  // a 64-bit build.
  EXPECT_EQ(s.Header.Size, 112);
  EXPECT_EQ(s.SourceHandle, adapter->handle());
  EXPECT_EQ(s.StatusCode, NDIS_STATUS_MEDIA_CONNECT);
  EXPECT_EQ(s.StatusBuffer, nullptr);
  EXPECT_EQ(s.StatusBufferSize, 0u);
  HaltAndUnload();
}

TEST(AdapterFlags, SetClearBitsReturnsTheOldWord) {
  volatile LONG word = 0x21;
  // (0x21 | 0x4) & ~0x1 gives 0x24, while the return value is the word as it was before, 0x21.
  EXPECT_EQ(MpInterlockedSetClearBits(&word, 0x4, 0x1), 0x21u);
  EXPECT_EQ(word, 0x24);
  EXPECT_EQ(MpInterlockedSetClearBits(&word, 0x4, 0x0), 0x24u) << "no change";
  EXPECT_EQ(word, 0x24);
  // Setting first and clearing second gives (0x24 | 0x1) & ~0x1 = 0x24. The opposite order would
  // leave 0x25.
  EXPECT_EQ(MpInterlockedSetClearBits(&word, 0x1, 0x1), 0x24u) << "clear wins over set";
  EXPECT_EQ(word, 0x24);
}

}  // namespace
}  // namespace spine
