// Initialisation failing at each of its steps, the radio start-up settings, and halt.
#include <platform/faults.h>

#include <cstring>

#include "harness.h"
#include "winvista/mp_init.h"
#include "winvista/mp_pnp.h"

namespace spine {
namespace {

// Runs adapter initialisation with one fault or setting at a time and checks what is returned,
// logged, undone and left on. A test puts its registry values and fake faults in place first, then
// calls Load and Initialize, because initialisation acts on them. The fakes record calls by name,
// and the tests read that record for order and absence. Delayed radio start-up runs on the
// machine's virtual clock, so RunFor moves timers and work items without real waiting. The halt
// tests then check that work still running is waited for and that removed hardware is not touched.
class Init : public Harness {};

// One step that fails, what initialisation returns and the error log it leaves.
struct FailCase {
  // Used both as the key into the fake's failure table and as the trace label, so it must match
  // the fake's call name exactly.
  const char* step;
  // The expected codes in order; an empty list means that nothing may be logged.
  std::vector<ULONG> log;
  bool coreAttached;  // the failing step came after the core was attached
};

TEST_F(Init, FailureAtEachStepUnwindsCleanly) {
  const FailCase cases[] = {
      {"kyr_hw_alloc", {}, false},
      {"StaAllocate", {}, false},
      {"StaInitialize", {}, false},
      {"kyr_hw_preattach", {0xC0000123u}, false},
      {"kyr_hw_attach", {0xC000138Bu}, false},
      {"Hw11QueryPhyAttributes", {}, true},
      {"StaBuildExtStaAttributes", {}, true},
      {"kyr_tx_setup", {}, true},
      {"kyr_rx_init", {}, true},
      {"kyrusb_return_zero", {}, true},
      {"kyr_hw_start", {}, true},
      {"kyr_hal_stub_zero", {}, true},
      {"StaStart", {}, true},
  };
  const NTSTATUS kFail = (NTSTATUS)0xC0000183;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    // The framework has already run SetUp once, so each case first tears that state down and
    // builds a fresh one; the framework's own TearDown then pairs with the last SetUp.
    TearDown();
    SetUp();
    fake::S().fail[c.step] = kFail;
    // This step reports its own error code and value, so both are planted here and must come out
    // in the log entry.
    if (std::string(c.step) == "kyr_hw_preattach") {
      fake::S().preattachErrorCode = 0xC0000123u;
      fake::S().preattachErrorValue = 77;
    }
    Load();
    EXPECT_EQ(Initialize(), kFail);
    EXPECT_EQ(ErrorCodes(), c.log);
    if (!adapter->error_log().empty() && c.log[0] == 0xC0000123u) {
      ASSERT_EQ(adapter->error_log()[0].values.size(), 1u);
      EXPECT_EQ(adapter->error_log()[0].values[0], 77u);
    }
    EXPECT_TRUE(fake::S().violations.empty()) << fake::S().violations[0];
    // Checked in both directions: detach must happen once the core is attached, and must not
    // happen before that.
    EXPECT_EQ(fake::Called("kyr_hw_detach"), c.coreAttached);
    EXPECT_FALSE(fake::S().sendCreated);
    EXPECT_FALSE(fake::S().recvCreated);
    EXPECT_FALSE(fake::S().started) << "a started core is stopped before it is detached";
    // False is passed where initialisation failed or the test has already halted the adapter
    // itself.
    HaltAndUnload(false);
  }
}

TEST_F(Init, AllocationFailuresOfTheAdapterRecordAndWorkItems) {
  // The adapter record, then each of the two work items of the adapter.
  for (std::uint64_t nth : {1u, 2u, 3u}) {
    SCOPED_TRACE(nth);
    TearDown();
    SetUp();
    Load();
    NDIS_STATUS st = NDIS_STATUS_SUCCESS;
    Passive([&] {
      // Created after Load and dropped when the lambda ends, so the failing allocation falls
      // within Initialize alone.
      plat::faults::ScopedRule rule(plat::faults::Rule::NthHit("pool.alloc", nth));
      st = adapter->Initialize();
    });
    EXPECT_EQ(st, NDIS_STATUS_RESOURCES);
    EXPECT_TRUE(adapter->error_log().empty());
    HaltAndUnload(false);
  }
}

TEST_F(Init, RadioOffByRegistry) {
  profile.SetDword("radioEnable", 0);
  Load();
  ASSERT_EQ(Initialize(), NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(MpTestFlag(Mp(), MP_FLAG_RADIO_OFF));
  EXPECT_TRUE(fake::Called("kyr_radio_disable"));
  EXPECT_FALSE(fake::Called("StaStart"));
  EXPECT_EQ(Mp()->RadioOn, 0);
  // The constant is a mask of several reasons to refuse sends, so one matching bit is enough.
  EXPECT_NE((ULONG)Mp()->Flags & MP_FLAGS_SEND_BLOCKING, 0u) << "sends are refused";
  HaltAndUnload();
}

TEST_F(Init, HardwareSwitchOffKeepsTheRadioOff) {
  fake::S().hwRadio = 0;
  Load();
  ASSERT_EQ(Initialize(), NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(MpTestFlag(Mp(), MP_FLAG_RADIO_OFF));
  // The radio-off flag is set although the software side is on, since either switch being off is
  // enough to keep the radio off.
  EXPECT_EQ(fake::S().swRadio, 1u) << "the software radio follows radioEnable";
  HaltAndUnload();
}

TEST_F(Init, RegistrationAndGeneralAttributesFollowTheRegistry) {
  profile.SetDword("bSurpriseRemoveOK", 1);
  profile.SetDword("bDTMTestMode", 1);
  Load();
  ASSERT_EQ(Initialize(), NDIS_STATUS_SUCCESS);
  const auto& attrs = adapter->attributes();
  EXPECT_EQ(attrs.registration->AttributeFlags, 6u);
  ASSERT_TRUE(attrs.power_capabilities.has_value());
  EXPECT_EQ(attrs.power_capabilities->Flags, 0x5Au);
  EXPECT_EQ(Mp()->DtmTestMode, 1u);
  HaltAndUnload();
}

TEST_F(Init, RadioEnableTimerTurnsTheRadioOnLater) {
  profile.SetDword("radioEnableInterval", 5);
  Load();
  ASSERT_EQ(Initialize(), NDIS_STATUS_SUCCESS);
  PMP_ADAPTER a = Mp();
  EXPECT_TRUE(MpTestFlag(a, MP_FLAG_RADIO_OFF)) << "the radio starts off while the timer runs";
  EXPECT_EQ(a->RadioEnable, 0u);
  EXPECT_EQ(fake::S().swRadio, 0u);
  plat::VTime start = machine->Now();
  // Stops one millisecond short of the 5 second interval; the next 2 ms carry the clock to 5001
  // ms, past the timer.
  machine->RunFor(4999 * plat::kMs);
  EXPECT_FALSE(fake::Called("kyr_radio_enable"));
  machine->RunFor(2 * plat::kMs);
  EXPECT_TRUE(fake::Called("kyr_radio_enable"));
  EXPECT_EQ(fake::S().swRadio, 1u);
  EXPECT_EQ(a->RadioOn, 1);
  EXPECT_EQ(a->RadioEnable, 1u);
  EXPECT_GE(machine->Now() - start, 5000 * plat::kMs);
  HaltAndUnload();
}

TEST_F(Init, RadioEnableTimerWithTheSwitchOffOnlyIndicates) {
  profile.SetDword("radioEnableInterval", 5);
  fake::S().hwRadio = 0;
  Load();
  ASSERT_EQ(Initialize(), NDIS_STATUS_SUCCESS);
  machine->RunFor(6 * plat::kSec);
  EXPECT_FALSE(fake::Called("kyr_radio_enable"));
  EXPECT_EQ(fake::S().swRadio, 1u);
  // With the hardware switch off the timer still records the software radio as on, and tells the
  // layer above through a single status indication, but does not enable the chip.
  ASSERT_EQ(upper.statuses.size(), 1u);
  EXPECT_EQ(upper.statuses[0].StatusCode, (NDIS_STATUS)0x4003000B);
  EXPECT_EQ(upper.statusBuffers[0][8], 0) << "hardware off";
  EXPECT_EQ(upper.statusBuffers[0][9], 1) << "software on";
  HaltAndUnload();
}

TEST_F(Init, RadioEnableIntervalWithoutRadioEnableMeansNoTimer) {
  profile.SetDword("radioEnableInterval", 5);
  profile.SetDword("radioEnable", 0);
  Load();
  ASSERT_EQ(Initialize(), NDIS_STATUS_SUCCESS);
  // The interval is zeroed when the radio is disabled, so the 10 second run, twice the configured
  // time, must pass without an enable.
  EXPECT_EQ(Mp()->RadioEnableInterval, 0u);
  machine->RunFor(10 * plat::kSec);
  EXPECT_FALSE(fake::Called("kyr_radio_enable"));
  HaltAndUnload();
}

TEST_F(Init, RadioTimerWithoutAWorkItemLeavesTheRadioRecordedOff) {
  profile.SetDword("radioEnableInterval", 1);
  Load();
  ASSERT_EQ(Initialize(), NDIS_STATUS_SUCCESS);
  PMP_ADAPTER a = Mp();
  {
    // The timer needs a pool allocation for its work item. The rule covers only the time in which
    // the timer fires and is gone again before halt.
    plat::faults::ScopedRule rule(plat::faults::Rule::EveryHit("pool.alloc"));
    machine->RunFor(2 * plat::kSec);
  }
  EXPECT_FALSE(fake::Called("kyr_radio_enable"));
  EXPECT_EQ(a->RadioOn, 0) << "state matches the radio that is still off";
  EXPECT_EQ(a->RadioEnable, 0u);
  EXPECT_EQ(fake::S().swRadio, 0u);
  EXPECT_TRUE(MpTestFlag(a, MP_FLAG_RADIO_OFF));
  HaltAndUnload();
}

TEST_F(Init, HaltWaitsForAQueuedRadioWorkItem) {
  profile.SetDword("radioEnableInterval", 1);
  Load();
  ASSERT_EQ(Initialize(), NDIS_STATUS_SUCCESS);
  // The radio work item is still at work (it sleeps) when halt begins.
  bool inside = false, done = false;
  // The callback captures locals by reference, so the work item has to finish before this test
  // returns. The sleep is in microseconds: 500 * 1000 is half a second.
  fake::S().onRadioEnable = [&] {
    inside = true;
    NdisMSleep(500 * 1000);
    done = true;
  };
  machine->RunUntil([&] { return inside; }, 2 * plat::kSec);
  ASSERT_TRUE(inside);
  Passive([&] {
    adapter->Halt(NdisHaltDeviceDisabled);
    EXPECT_TRUE(done) << "halt returned while the work item was still running";
  });
  // The work item's hardware access must come before shutdown, or it would run on a chip already
  // stopped.
  EXPECT_LT(fake::IndexOf("kyr_radio_enable"), fake::IndexOf("kyr_hw_shutdown"));
  HaltAndUnload(false);
}

TEST_F(Init, HaltAfterSurpriseRemovalLeavesTheHardwareAlone) {
  Load();
  ASSERT_EQ(Initialize(), NDIS_STATUS_SUCCESS);
  Passive([&] { adapter->Restart(); });
  Passive([&] { adapter->PnPEvent(NdisDevicePnPEventSurpriseRemoved); });
  EXPECT_TRUE(MpTestFlag(Mp(), MP_FLAG_SURPRISE_REMOVED));
  EXPECT_TRUE(fake::Called("kyr_hw_set_invalid"));
  EXPECT_TRUE(fake::Called("StaHandleSurpriseRemoval"));
  EXPECT_EQ(MpGetFlagsStatus(Mp()), NDIS_STATUS_CLOSING);
  Passive([&] { adapter->Pause(); });
  // Drops what start, removal and pause recorded, so the checks below see only the calls of Halt.
  fake::S().calls.clear();
  Passive([&] { adapter->Halt(NdisHaltDeviceSurpriseRemoved); });
  EXPECT_FALSE(fake::Called("Hw11LeaveIbss"));
  EXPECT_FALSE(fake::Called("kyr_hw_stop"));
  EXPECT_FALSE(fake::Called("kyr_hw_shutdown"));
  // The core's software state still has to be released, though the hardware is gone.
  EXPECT_TRUE(fake::Called("kyr_hw_detach"));
  HaltAndUnload(false);
}

}  // namespace
}  // namespace spine
