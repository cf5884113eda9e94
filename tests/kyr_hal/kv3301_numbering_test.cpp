// KV3301 command numbering and the wake through the real transport and the firmware model: lost
// messages, the wake's start, and deferred writes across a sleep.
#include <platform/faults.h>
#include <platform/verifier.h>

#include <string>

#include "kv3301_world.h"

namespace kv3301world {
namespace {

using plat::faults::Rule;
using plat::faults::ScopedRule;

class Numbering : public World {
 protected:
  // A plain command at PASSIVE_LEVEL (written at once); how long it took.
  plat::VTime TimedCommand() {
    const plat::VTime t0 = Now();
    Passive([&] { kv3301CmdSetLed(hal_, 0, 1); });
    return Now() - t0;
  }
  // Messages after this one wait for no number: each is written at once.
  void ExpectInStep(const char* what) {
    const std::size_t written = kv3301().journal().size();
    for (int i = 0; i < 5; ++i) EXPECT_LT(TimedCommand(), 20 * plat::kMs) << what << ", command " << i;
    EXPECT_EQ(kv3301().journal().size(), written + 5) << what << ": each reached the device";
    EXPECT_EQ(usb()->expected_seq, (h()->cmd_seq + 1) % 30) << what;
  }
  void Sleep(bool power_loss) {
    device_->set_power_loss_on_suspend(power_loss);
    Passive([&] { kyrusb_suspend(sc_.get()); });
    device_->Suspend();
    machine_.RunFor(100 * plat::kMs);
    device_->Resume();
  }
  NTSTATUS Wake() {
    NTSTATUS status = STATUS_PENDING;
    Passive([&] { status = kyrusb_resume_status(sc_.get()); });
    return status;
  }
  // The commands after the last START1 of the journal, and whether each was in order.
  std::vector<std::uint32_t> SinceStart(bool* in_order) {
    const auto& j = kv3301().journal();
    std::size_t first = j.size();
    for (std::size_t i = 0; i < j.size(); ++i)
      if (j[i].code == KV3301_CMD_START1) first = i;
    std::vector<std::uint32_t> codes;
    *in_order = first < j.size() && j[first].sequence == 1;
    for (std::size_t i = first; i < j.size(); ++i) {
      codes.push_back(j[i].code);
      *in_order = *in_order && j[i].in_order;
    }
    return codes;
  }
};

// A numbered message dropped before its write gives its number up: the messages after it are not
// held for 100 ms each for the rest of the load.
TEST_F(Numbering, MessageDroppedAfterItsNumberHoldsNothingUp) {
  Start();
  ASSERT_NE(hal_, nullptr);
  {
    SCOPED_TRACE("two hung writes, then messages refused while the device is silent");
    {
      ScopedRule hang(*plat::faults::Parse("usb.hang key=ep01 count=2"));
      for (int i = 0; i < 2; ++i) Passive([&] { kv3301CmdSetLed(hal_, 0, 1); });
      ASSERT_EQ(hang.fired(), 2u);
    }
    for (int i = 0; i < 3; ++i) EXPECT_LT(TimedCommand(), 5 * plat::kMs) << "refused at once while silent";
    machine_.RunFor(6 * plat::kSec);  // the next message goes out as a probe and is taken
    ExpectInStep("after the silence");
  }
  {
    SCOPED_TRACE("a deferred send whose work record is refused");
    ScopedRule refuse(Rule::NthHit("pool.alloc", 2, "usbm"));  // the message, then its work record
    AtDispatch([&] { EXPECT_EQ(kv3301CmdSetLed(hal_, 0, 1), 0u); });
    ASSERT_EQ(refuse.fired(), 1u);
    ExpectInStep("after the refused deferral");
  }
}

// The transport's restart puts the ordering on the chip's next number; with the ordering off it
// stays off.
TEST_F(Numbering, ResyncPutsTheOrderingOnTheChipsNextNumber) {
  Start();
  ASSERT_NE(hal_, nullptr);
  ASSERT_NE(usb()->Restart, nullptr);
  usb()->expected_seq = (h()->cmd_seq + 10) % 30;
  EXPECT_GE(TimedCommand(), 100 * plat::kMs) << "out of step, as a test of the fixture";
  Passive([&] { usb()->Restart(hal_); });
  ExpectInStep("after the resync");
  usb()->expected_seq = -1;
  Passive([&] { usb()->Restart(hal_); });
  EXPECT_EQ(usb()->expected_seq, -1);
}

// A wake with power loss downloads the firmware again outside the numbering and starts it with
// START1 carrying 1: the download waits for no turn, and no command after it does either.
TEST_F(Numbering, WakeWithPowerLossRestartsTheNumberingWithTheFirmware) {
  Start();
  ASSERT_NE(hal_, nullptr);
  ASSERT_EQ(DataQueue(0), 0);
  for (int i = 0; i < 7; ++i) TimedCommand();  // a number well inside the range
  Sleep(true);
  kv3301().ClearJournal();
  const plat::VTime t0 = Now();
  ASSERT_EQ(Wake(), STATUS_SUCCESS);
  EXPECT_LT(Now() - t0, 2 * plat::kSec) << "74 announcements without a wait each";
  EXPECT_EQ(kv3301().downloads(), 2);
  bool in_order = false;
  EXPECT_EQ(SinceStart(&in_order), (std::vector<std::uint32_t>{1, 2, 5, 8, 58}));
  EXPECT_TRUE(in_order);
  ExpectInStep("after the wake");
}

// A wake whose firmware start did not reach the device fails, with the transport left stopped;
// the next wake starts it.
TEST_F(Numbering, WakeFailsWhenTheFirmwareStartDoesNotReachTheDevice) {
  struct Case {
    const char* name;
    const char* rule;  // on START1, the wake's first message
  };
  const Case cases[] = {
      {"hung write", "usb.hang key=ep01 nth=1 count=1"},
      {"four write errors", "usb.transfer key=ep01 count=4"},
      {"no message buffer", "pool.alloc key=usbm nth=2"},  // after the firmware test's buffer
  };
  Start();
  ASSERT_NE(hal_, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sleep(false);
    {
      ScopedRule fault(*plat::faults::Parse(c.rule));
      EXPECT_FALSE(NT_SUCCESS(Wake()));
      EXPECT_GE(fault.fired(), 1u);
    }
    EXPECT_EQ(usb()->running, 0);
    EXPECT_EQ(usb()->thread_handle, nullptr);
    EXPECT_FALSE(kv3301().state().running);

    Sleep(false);
    ASSERT_EQ(Wake(), STATUS_SUCCESS);
    EXPECT_TRUE(kv3301().state().running);
    bool in_order = false;
    EXPECT_EQ(SinceStart(&in_order), (std::vector<std::uint32_t>{1, 2, 5, 8}));
    EXPECT_TRUE(in_order);
  }
}

// Deferred writes queued before a sleep end with it: none waits in the ordering into the wake and
// is then written on the pipes of the new selection (with a number from before the sleep) or, when
// the wake's configuration failed, on none.
class DeferredAcrossSleep : public Numbering {
 protected:
  NTSTATUS SleepWithDeferredWrites(bool removed) {
    Start();
    EXPECT_NE(hal_, nullptr);
    plat::verifier::ClearFindings();
    // A message numbered and still being built: the deferred ones behind it wait their turn.
    PUCHAR held = nullptr;
    Passive([&] { held = kv3301MsgNew(hal_, KV3301_CMD_SET_LED); });
    AtDispatch([&] {
      for (int i = 0; i < 3; ++i) kv3301CmdSetLed(hal_, 1, 1);
    });
    machine_.RunFor(20 * plat::kMs);  // the first of them waits in the ordering
    if (removed) device_->SurpriseRemove();
    Passive([&] { kyrusb_suspend(sc_.get()); });
    EXPECT_EQ(usb()->msgout_work_pending, 0) << "the sleep waits for its deferred writes";
    device_->Suspend();
    machine_.RunFor(10 * plat::kMs);  // a short sleep: the wake comes within a turn's wait
    device_->Resume();
    const NTSTATUS status = Wake();
    machine_.RunFor(2 * plat::kSec);
    kyrusb_free(held);
    EXPECT_FALSE(plat::verifier::Recorded("WDF_BAD_HANDLE"));
    return status;
  }
  plat::verifier::ScopedMode record_{plat::verifier::Mode::Record};
};

TEST_F(DeferredAcrossSleep, WakeThatStartsWritesNoneOfThem) {
  ASSERT_EQ(SleepWithDeferredWrites(false), STATUS_SUCCESS);
  bool in_order = false;
  EXPECT_EQ(SinceStart(&in_order), (std::vector<std::uint32_t>{1, 2, 5, 8}));
  EXPECT_TRUE(in_order);
}

TEST_F(DeferredAcrossSleep, WakeAfterRemovalFailsAndWritesOnNoPipe) {
  EXPECT_FALSE(NT_SUCCESS(SleepWithDeferredWrites(true)));
  EXPECT_EQ(usb()->pipes[KYRUSB_PIPE_MSGOUT], nullptr);
}

}  // namespace
}  // namespace kv3301world
