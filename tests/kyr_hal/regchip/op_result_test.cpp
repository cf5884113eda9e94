// What the register chips' operations (key set, reset, attach, the front end's power) answer when
// their own register traffic did not reach the chip, that another context's failure is not
// theirs, and what is written after a read that got no value.
#include <algorithm>
#include <cstdint>
#include <platform/faults.h>

#include <optional>

#include "regchip_fixture.h"

namespace regchiptest {
namespace {

using Device = kvsim::chips::RegChipDevice;
using ReplyFault = Device::ReplyFault;

kyr_hal_keyval CcmKey() {
  kyr_hal_keyval k{};
  k.kv_type = 2;
  k.kv_len = 16;
  for (int i = 0; i < 16; i++) k.kv_val[i] = static_cast<std::uint8_t>(0x30 + i);
  return k;
}

kyr_hal_channel Channel(USHORT mhz) { return kyr_hal_channel{mhz, KYR_CHAN_2GHZ | KYR_CHAN_OFDM, 0, 0, 0, 0}; }

class OpResult : public RegChipFixture, public ::testing::WithParamInterface<std::uint16_t> {
 protected:
  void AttachChip(const Product& product) {
    PlugChip(GetParam(), product);
    ASSERT_NE(AttachHal(), nullptr);
    machine_.RunFor(5 * plat::kMs);
  }
  void AttachChip() { AttachChip(Device::Preset(GetParam(), 4)); }
  bool kv3302() const { return GetParam() == 0x3302; }
  // Each operation starts 1 ms late, after a context spawned just before it has begun.
  HAL_BOOL SetKey(USHORT index) {
    const kyr_hal_keyval k = CcmKey();
    HAL_BOOL ok = FALSE;
    Passive([&] {
      NdisMSleep(1000);
      ok = ah_->ops.SetKeyCacheEntry(ah_, index, &k, nullptr, 0);
    });
    return ok;
  }
  HAL_BOOL DoReset(USHORT mhz, HAL_STATUS* st) {
    kyr_hal_channel ch = Channel(mhz);
    HAL_BOOL ok = FALSE;
    Passive([&] {
      NdisMSleep(1000);
      ok = ah_->ops.Reset(ah_, 1, &ch, 0, 0, 0, 0, 1, st);
    });
    return ok;
  }
  // Every message-out transfer fails from now on: each write is tried and given up.
  void FailEveryWrite() {
    dev().AddFault(kvsim::usb::FaultRule{.kind = kvsim::usb::Fault::Error, .endpoint = Device::kMsgOut, .count = 1 << 20});
  }
  // Another context whose register read fails after all its tries (the interrupt-notice
  // address is never answered), started just before the operation on this one.
  void FailingReadElsewhere() {
    kyr_hal* ah = ah_;
    machine_.Spawn("other", [ah] {
      ULONG v = 0;
      EXPECT_FALSE(kh_reg_read(ah, 0x510, &v));
    });
  }
};

// A failure of another context, counted while the operation waited for the register sequence, is
// not the operation's.
TEST_P(OpResult, AnotherContextsFailedReadFailsNoKeySetAndNoReset) {
  AttachChip();
  const LONG errors = rc()->ioErrors;
  FailingReadElsewhere();
  EXPECT_TRUE(SetKey(10));
  EXPECT_EQ(rc()->ioErrors, errors + 1) << "the other read failed meanwhile";
  machine_.RunFor(20 * plat::kMs);
  FailingReadElsewhere();
  HAL_STATUS st = 0x77;
  EXPECT_TRUE(DoReset(2437, &st));
  EXPECT_EQ(st, 0x77u);
  EXPECT_EQ(rc()->ioErrors, errors + 2);
}

// A write that fails for good (the transport gave it up) fails the operation it belongs to; the
// reset says so in its status, which a refused channel record leaves as the caller set it.
TEST_P(OpResult, AWriteFailedForGoodFailsTheKeySetAndTheReset) {
  AttachChip();
  FailEveryWrite();
  EXPECT_FALSE(SetKey(10));
  HAL_STATUS st = 0x77;
  EXPECT_FALSE(DoReset(2437, &st));
  EXPECT_EQ(st, HAL_EIO);
  device_->ClearFaults();
  machine_.RunFor(20 * plat::kMs);
  // The device answers again (as after the hang check's reset).
  Passive([&] { kyrusb_revive(ah_->ah_sc); });
  st = 0x77;
  kyr_hal_channel bandless{2437, KYR_CHAN_OFDM, 0, 0, 0, 0};
  HAL_BOOL ok = TRUE;
  Passive([&] { ok = ah_->ops.Reset(ah_, 1, &bandless, 0, 0, 0, 0, 1, &st); });
  EXPECT_FALSE(ok);
  EXPECT_EQ(st, 0x77u);
  EXPECT_TRUE(SetKey(10));
  EXPECT_TRUE(DoReset(2437, &st));
}

// Above PASSIVE_LEVEL (KV3303's key set needs no read) the writes are deferred and no sequence
// lock is held: a message buffer refused meanwhile still fails the key set.
TEST_F(RegChipFixture, Kv3303KeySetAtDispatchFailsOnARefusedBuffer) {
  PlugChip(0x3303);
  ASSERT_NE(AttachHal(), nullptr);
  machine_.RunFor(5 * plat::kMs);
  const kyr_hal_keyval k = CcmKey();
  for (bool refuse : {true, false}) {
    std::optional<plat::faults::ScopedRule> rule;
    if (refuse) rule.emplace(plat::faults::Rule::NthHit("pool.alloc", 1, "usbm"));
    HAL_BOOL ok = !refuse;
    AtDispatch([&] { ok = ah_->ops.SetKeyCacheEntry(ah_, 10, &k, nullptr, 0); });
    machine_.RunFor(5 * plat::kMs);
    EXPECT_EQ(ok != FALSE, !refuse);
  }
}

// A register write made at DISPATCH_LEVEL is deferred and its caller goes on before it is made.
// When it then fails (untaken for its whole time-out at both its tries, or refused at every try)
// the adapter counts it and the hang check hears of it; an operation of another context that ends
// after it got its own writes through and answers so.
TEST_P(OpResult, DeferredWritesThatFailLaterReachTheHangCheckAndFailNoOtherOperation) {
  AttachChip();
  // One failed write only: the device is not taken as silent, so nothing else fails. The filter's
  // deferred writes are out together, and each goes out again after its time-out: three writes
  // left untaken fail one of them at its second try.
  const std::pair<kvsim::usb::Fault, int> cases[] = {{kvsim::usb::Fault::Timeout, 3},
                                                      {kvsim::usb::Fault::Error, 1 + KYRUSB_XFER_RETRIES}};
  for (const auto& [kind, count] : cases) {
    SCOPED_TRACE(kind == kvsim::usb::Fault::Timeout ? "time-out" : "error");
    const LONG errors = rc()->ioErrors;
    EXPECT_FALSE(kyrusb_take_failure(ah_->ah_sc));
    dev().AddFault(kvsim::usb::FaultRule{.kind = kind, .endpoint = Device::kMsgOut, .count = count});
    AtDispatch([&] { ah_->ops.SetRxFilter(ah_, 0x17); });
    machine_.RunFor(5 * plat::kSec);
    device_->ClearFaults();
    EXPECT_TRUE(kyrusb_take_failure(ah_->ah_sc));
    HAL_STATUS st = 0x77;
    EXPECT_TRUE(DoReset(2437, &st)) << "another context's deferred write failed the reset";
    EXPECT_EQ(st, 0x77u);
    EXPECT_GT(rc()->ioErrors, errors);
    Passive([&] { kyrusb_revive(ah_->ah_sc); });
    machine_.RunFor(20 * plat::kMs);
  }
}

// Another context's register write at DISPATCH_LEVEL, deferred and failing (its transfer untaken
// until the time-out at both its tries; the key set begins during the second) while a key set
// runs, is not the key set's: the key set's own writes got through, queued behind it.
TEST_P(OpResult, AnotherContextsFailureAtDispatchDuringAKeySetIsNotCharged) {
  AttachChip();
  for (bool key_set_at_dispatch : {false, true}) {
    // KV3302's key set switches the front end, which reads: only at PASSIVE_LEVEL.
    if (key_set_at_dispatch && kv3302()) continue;
    SCOPED_TRACE(key_set_at_dispatch ? "key set at DISPATCH_LEVEL" : "key set at PASSIVE_LEVEL");
    const LONG errors = rc()->ioErrors;
    dev().AddFault(kvsim::usb::FaultRule{.kind = kvsim::usb::Fault::Timeout, .endpoint = Device::kMsgOut, .count = 3});
    AtDispatch([&] { ah_->ops.SetRxFilter(ah_, 0x17); });
    const kyr_hal_keyval k = CcmKey();
    HAL_BOOL ok = FALSE;
    // The key set begins while a deferred write is out at its second try, the one that fails.
    machine_.RunFor(2500 * plat::kMs);
    if (key_set_at_dispatch) {
      // Ended once the deferred write's failure is counted.
      AtDispatch([&] { ok = ah_->ops.SetKeyCacheEntry(ah_, 10, &k, nullptr, 0); });
      machine_.RunFor(5 * plat::kSec);
      EXPECT_GT(kyrusb_deferred_write_failures(ah_->ah_sc), 0);
      AtDispatch([&] { ok = ah_->ops.SetKeyCacheEntry(ah_, 10, &k, nullptr, 0) && ok; });
    } else {
      ok = SetKey(10);
    }
    machine_.RunFor(3 * plat::kSec);
    device_->ClearFaults();
    EXPECT_TRUE(ok);
    EXPECT_GT(dev().key_ram_writes(), 0);
    EXPECT_GT(rc()->ioErrors, errors) << "the other context's write failed meanwhile";
    EXPECT_TRUE(kyrusb_take_failure(ah_->ah_sc)) << "and the hang check heard of it";
    Passive([&] { kyrusb_revive(ah_->ah_sc); });
    machine_.RunFor(20 * plat::kMs);
  }
}

// A failure at DISPATCH_LEVEL on the thread of an operation at PASSIVE_LEVEL (a DPC that
// interrupted it) is not the operation's; the operation's own failure is.
TEST_P(OpResult, AFailureAtDispatchOnTheOperationsThreadIsNotItsOwn) {
  AttachChip();
  for (bool own : {false, true}) {
    SCOPED_TRACE(own ? "its own write" : "a DPC's write");
    HAL_BOOL ok = FALSE;
    Passive([&] {
      kh_op op;
      kh_op_begin(ah_, &op);
      {
        plat::faults::ScopedRule no_buffer(plat::faults::Rule::NthHit("pool.alloc", 1, "usbm"));
        if (own) {
          kh_reg_write(ah_, KH_REG_BEACON_CTRL, 100);
        } else {
          KIRQL old = KfRaiseIrql(DISPATCH_LEVEL);
          kh_reg_write(ah_, KH_REG_BEACON_CTRL, 100);
          KeLowerIrql(old);
        }
        EXPECT_EQ(no_buffer.fired(), 1u);
      }
      kh_reg_write(ah_, KH_REG_BEACON_CTRL, 100);
      ok = kh_op_end(ah_, &op);
    });
    EXPECT_EQ(ok != FALSE, !own);
  }
}

// Nested operations above PASSIVE_LEVEL: the inner one's failure is also that of the enclosing
// operation of its own context, not of another processor's operation begun between the two.
TEST_P(OpResult, ANestedFailureAtDispatchGoesToTheEnclosingOperationOfItsContext) {
  AttachChip();
  kh_op other{};
  other.owner = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(0x5A5A));
  HAL_BOOL inner_ok = TRUE, outer_ok = TRUE;
  AtDispatch([&] {
    kh_regchip* rc = kh_rc(ah_);
    kh_op outer, inner;
    kh_op_begin(ah_, &outer);
    KIRQL old;
    KeAcquireSpinLock(&rc->opLock, &old);
    other.next = rc->dispatchOps;
    rc->dispatchOps = &other;
    KeReleaseSpinLock(&rc->opLock, old);
    kh_op_begin(ah_, &inner);
    {
      plat::faults::ScopedRule no_buffer(plat::faults::Rule::NthHit("pool.alloc", 1, "usbm"));
      kh_reg_write(ah_, KH_REG_BEACON_CTRL, 100);
      EXPECT_EQ(no_buffer.fired(), 1u);
    }
    inner_ok = kh_op_end(ah_, &inner);
    KeAcquireSpinLock(&rc->opLock, &old);
    ASSERT_EQ(rc->dispatchOps, &other);
    rc->dispatchOps = other.next;
    KeReleaseSpinLock(&rc->opLock, old);
    outer_ok = kh_op_end(ah_, &outer);
  });
  EXPECT_FALSE(inner_ok);
  EXPECT_FALSE(outer_ok) << "the nested failure was not the enclosing operation's";
  EXPECT_EQ(other.failed, 0) << "charged to another context";
}

// A WRITE of the attach that fails for good (every try of its transfer) fails the attach.
TEST_P(OpResult, AttachFailsWhenOneOfItsWritesFailsForGood) {
  PlugChip(GetParam());
  check_bracket_ = false;
  MarkCommands();
  ASSERT_NE(AttachHal(), nullptr);
  const std::vector<Bytes> commands = Commands();
  DetachHal();
  // The attach's last WRITE and one from its middle, by their place among the messages out.
  std::vector<int> writes;
  for (std::size_t i = 0; i < commands.size(); i++)
    if (commands[i].size() > 2 && commands[i][0] == 0x21) writes.push_back(static_cast<int>(i));
  ASSERT_GT(writes.size(), 10u);
  for (int at : {writes.back(), writes[writes.size() / 2]}) {
    SCOPED_TRACE(at);
    dev().AddFault(kvsim::usb::FaultRule{
        .kind = kvsim::usb::Fault::Error, .endpoint = Device::kMsgOut, .skip = at, .count = KYRUSB_XFER_RETRIES + 1});
    HAL_STATUS st = HAL_OK;
    EXPECT_EQ(AttachHal(&st), nullptr);
    EXPECT_EQ(st, HAL_EIO);
    if (ah_ != nullptr) DetachHal();
    device_->ClearFaults();
  }
}

// A read that got no value after all its tries writes nothing: not the PHY bracket (a made-up
// value would go into it), not the KV3302 EEPROM option word.
TEST_F(RegChipFixture, Kv3302OptionWordIsNotWrittenWhenItsReadFails) {
  Device::Product p = Device::Preset(0x3302, 4);
  p.option = 0x81;
  PlugChip(0x3302, p);
  ASSERT_NE(AttachHal(), nullptr);
  const std::size_t replies = dev().replies_sent();
  DetachHal();
  ASSERT_GT(replies, 1u);
  // Unplug and plug the same product again: every reply but the last (the option word's) as usual.
  dev().SetProduct(p);
  PlugChip(0x3302, p);
  const std::size_t before = dev().replies_sent();
  for (std::size_t i = 0; i + 1 < replies - before; i++) dev().AddReplyFault({ReplyFault::Kind::Pairs, 2});
  for (int i = 0; i < KH_READ_TRIES; i++) dev().AddReplyFault({ReplyFault::Kind::Drop});
  const int eeprom_writes = dev().eeprom_writes();
  dev().ClearJournal();
  HAL_STATUS st = HAL_OK;
  EXPECT_EQ(AttachHal(&st), nullptr);
  EXPECT_EQ(st, HAL_EIO);
  EXPECT_EQ(dev().eeprom_writes(), eeprom_writes);
  int option_reads = 0;
  for (const auto& a : dev().journal()) {
    EXPECT_FALSE(a.write && (a.address == 0xF81D || a.address == 0xF81E)) << "option word written";
    option_reads += !a.write && a.address == 0xF81D;
  }
  // Inside the chip attach missed replies do not make the device silent: every try goes out.
  EXPECT_EQ(option_reads, 1 + KH_READ_TRIES)
      << "the image's word 3, then the option word's tries";
}

// KV3302 switches its front end off for a key write and on again from the power timer. When the
// front end cannot be switched on (no message buffer) it is tried again; when it never comes on
// the hang check is told, and the reset that follows switches it on and lets the frames go.
TEST_F(RegChipFixture, Kv3302FrontEndComesBackOnAfterAFailedWake) {
  PlugChip(0x3302);
  ASSERT_NE(AttachHal(), nullptr);
  machine_.RunFor(5 * plat::kMs);
  const kyr_hal_keyval k = CcmKey();
  struct Case {
    const char* name;
    std::uint64_t failing;  // buffers refused from the first wake on
    bool reported;
  };
  for (Case c : {Case{"one refused buffer", 1, false}, Case{"every buffer refused", 1 << 20, true}}) {
    SCOPED_TRACE(c.name);
    HAL_BOOL ok = FALSE;
    Passive([&] { ok = ah_->ops.SetKeyCacheEntry(ah_, 10, &k, nullptr, 0); });
    ASSERT_TRUE(ok);
    ASSERT_FALSE(dev().rf().front_end_on());
    {
      std::optional<plat::faults::ScopedRule> rule;
      rule.emplace(c.failing == 1 ? plat::faults::Rule::NthHit("pool.alloc", 1, "usbm")
                                  : plat::faults::Rule::EveryHit("pool.alloc", "usbm"));
      machine_.RunFor(200 * plat::kMs);
      EXPECT_GE(rule->fired(), 1u);
    }
    EXPECT_EQ((usb()->health.state & KYRUSB_HEALTH_FAILED) != 0, c.reported);
    if (c.reported) {
      EXPECT_FALSE(dev().rf().front_end_on());
      EXPECT_NE(rc()->powerState & KH_PS_RF_OFF, 0) << "still known to be off";
      HAL_STATUS st = 0;
      kyr_hal_channel ch = Channel(2412);
      Passive([&] { ok = ah_->ops.Reset(ah_, 1, &ch, 0, 0, 0, 0, 1, &st); });
      EXPECT_TRUE(ok);
      kyrusb_take_faults(ah_->ah_sc);
    }
    EXPECT_TRUE(dev().rf().front_end_on());
    EXPECT_EQ(rc()->powerState & KH_PS_RF_OFF, 0);
    EXPECT_EQ(rc()->keyWriteRfOff, 0) << "the transmit side no longer waits";
  }
}

// The device plugged again after an attach that failed on a message-out write: the transport
// before is detached first, and the new device attaches.
TEST_P(OpResult, ReplugAfterAnAttachFailedOnAWrite) {
  PlugChip(GetParam());
  check_bracket_ = false;
  dev().AddFault(kvsim::usb::FaultRule{
      .kind = kvsim::usb::Fault::Error, .endpoint = Device::kMsgOut, .skip = 20, .count = KYRUSB_XFER_RETRIES + 1});
  HAL_STATUS st = HAL_OK;
  EXPECT_EQ(AttachHal(&st), nullptr);
  EXPECT_EQ(st, HAL_EIO);
  EXPECT_EQ(usb()->msgout_work_pending, 0);
  EXPECT_EQ(usb()->msgout_writers, 0);
  PlugChip(GetParam());
  EXPECT_NE(AttachHal(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Chips, OpResult, ::testing::Values(0x3302, 0x3303),
                         [](const auto& info) { return std::string(ChipName(info.param)); });

}  // namespace
}  // namespace regchiptest
