// KV3301 attach, queries, failures, resume and Reset through the real transport and the firmware
// model.
#include <platform/faults.h>

#include "kv3301_world.h"

namespace kv3301world {
namespace {

using Kv3301Attach = World;

// The capabilities are set before Start because attach reads them from the firmware, and the
// object must hold these values. The journal begins with the start sequence 1, 2, 5, 8, followed
// by the queries and setup of the attach.
TEST_F(Kv3301Attach, JournalInOrderAndTheObjectFromTheFirmwaresAnswers) {
  kv3301().SetCapability(13, 0x0D);  // 11a, 11b, 11g
  kv3301().SetCapability(10, 0x3A);
  Start();
  ASSERT_NE(hal_, nullptr);
  EXPECT_EQ(status_, HAL_OK);
  const auto& j = kv3301().journal();
  EXPECT_EQ(Codes(j), (std::vector<std::uint32_t>{1, 2, 5, 8, 4, 66, 66, 4, 6, 28}));
  for (const auto& c : j) {
    EXPECT_TRUE(c.in_order) << kvsim::chips::Kv3301Device::CommandName(c.code);
    EXPECT_TRUE(c.framing_ok && c.payload_ok) << kvsim::chips::Kv3301Device::CommandName(c.code);
  }
  // The numbering starts at 1 with the first command; in_order above checks the others against it.
  EXPECT_EQ(j[0].sequence, 1u);
  EXPECT_EQ(kv3301().sequence_errors(), 0u);
  EXPECT_EQ(kv3301().counters().malformed, 0u);
  EXPECT_TRUE(kv3301().state().running);
  EXPECT_EQ(KYR_HAL_PRIV(hal_)->ah_caps.wirelessModes, 0x0Du);
  EXPECT_EQ(KYR_HAL_PRIV(hal_)->ah_caps.eepromRegDomain, 0x3A);
  UCHAR mac[6];
  hal_->ops.GetMacAddress(hal_, mac);
  EXPECT_EQ(sim::MacAddr::From(mac), kv3301().mac_address());
  EXPECT_EQ(h()->product_vendor, kv3301().vendor());
  EXPECT_EQ(h()->product_id, kv3301().product());
  EXPECT_EQ(usb()->HalHandle, hal_);
}

// Each case breaks the attach at a different point and expects the same end state: object freed,
// message buffers returned, transport no longer pointing at the object, firmware stopped. The
// cases share one transport, so anything left over from one would spoil the next.
TEST_F(Kv3301Attach, FailuresUnwindWithoutALeak) {
  struct Case {
    const char* name;
    std::function<void(kvsim::chips::Kv3301Device&)> arrange;
    std::string fault;  // a platform rule
    HAL_STATUS status;
  };
  const Case cases[] = {
      {"ObjectAllocation", [](auto&) { kyrfake::Allocs().fail_after = 1; }, "", HAL_ENOMEM},
      {"StartSequenceBuffer", [](auto&) {}, "pool.alloc#1:usbm", HAL_EIO},
      // Every try of the query: one lost reply is asked for again.
      {"ModesReplyLost", [](auto& d) { d.faults.drop_replies = 3; }, "", HAL_EEBADSUM},
      {"ModesReplyOfAnotherCode", [](auto& d) { d.faults.wrong_reply_code = 3; }, "", HAL_EEBADSUM},
      {"ModesWithAValueLength", [](auto& d) { d.faults.reply_value_length = 4; }, "", HAL_EEBADSUM},
      {"MacOfFourBytes", [](auto& d) { d.SetStatusBytes(11, {1, 2, 3, 4}); }, "", HAL_EEBADSUM},
  };
  kv3301().AttachRadio(*medium_);
  ASSERT_EQ(Attach(), STATUS_SUCCESS);
  // Taken with the transport up but no HAL object, so it is the level each failed attach has to
  // come back to.
  const std::size_t blocks = TransportBlocks();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kyrfake::Allocs().Reset();
    kv3301().faults = {};
    // Writes the full address back over whatever status bytes a case has set, such as the
    // four-byte MAC.
    kv3301().SetMacAddress(kv3301().mac_address().b.data());
    kv3301().ClearJournal();
    c.arrange(kv3301());
    std::unique_ptr<plat::faults::ScopedRule> rule;
    if (!c.fault.empty()) {
      // Fails the transport's next message buffer: the first command.
      rule = std::make_unique<plat::faults::ScopedRule>(plat::faults::Rule::NthHit("pool.alloc", 1, "usbm"));
    }
    EXPECT_EQ(AttachHal(), nullptr);
    // The rule has to live through AttachHal only; it ends here so that it cannot hit a later
    // allocation.
    rule.reset();
    // Gives work still in flight time to finish before the blocks are counted.
    machine_.RunFor(100 * plat::kMs);
    EXPECT_EQ(status_, c.status);
    EXPECT_TRUE(kyrfake::Allocs().live.empty()) << "the object is freed";
    EXPECT_EQ(TransportBlocks(), blocks) << "every message buffer is back";
    EXPECT_EQ(usb()->HalHandle, nullptr);
    EXPECT_EQ(usb()->RecvMsg, nullptr);
    // When the object itself cannot be allocated, no command has been sent yet, so there is
    // nothing to stop. The other failures must end in STOP1, even the one whose first command got
    // no buffer.
    if (c.status != HAL_ENOMEM) {
      ASSERT_FALSE(kv3301().journal().empty());
      EXPECT_EQ(kv3301().journal().back().code, 11u) << "STOP1 last";
      EXPECT_FALSE(kv3301().state().running);
    }
    // The transport is fine for the next attempt.
    Passive([&] { kyrusb_start_msgin(sc_.get()); });
  }
  // The last case leaves its short MAC in the model, and the loop restores it only at the start of
  // a round.
  kv3301().faults = {};
  kv3301().SetMacAddress(kv3301().mac_address().b.data());
  EXPECT_NE(AttachHal(), nullptr) << "a clean attach after the failures";
}

// Losing every answer about the regulatory domain does not fail the attach, unlike the modes
// query: the domain is left at 0 and the attach goes on.
TEST_F(Kv3301Attach, RegulatoryQueryTriedElevenTimes) {
  kv3301().AttachRadio(*medium_);
  ASSERT_EQ(Attach(), STATUS_SUCCESS);
  int regdomain_queries = 0;
  kv3301().on_command = [&](const kvsim::chips::Kv3301Device::Command& c) {
    // Counts only code 4 queries whose last payload byte is 10, and loses the reply to each of the
    // first eleven. A twelfth try would be answered, and the count below would then be 12.
    if (c.code == 4 && c.payload.size() == 4 && c.payload[3] == 10 && ++regdomain_queries <= 11)
      kv3301().faults.drop_replies = 1;
  };
  const plat::VTime t0 = Now();
  ASSERT_NE(AttachHal(), nullptr);
  EXPECT_EQ(regdomain_queries, 11);
  EXPECT_EQ(KYR_HAL_PRIV(hal_)->ah_caps.eepromRegDomain, 0);
  // Eleven tries at 2 s each make the 22 s.
  EXPECT_GE(Now() - t0, 22 * plat::kSec) << "each unanswered query waits 2 s";
}

// A reply later than the wait: each try times out and its late reply, carrying the try's own
// number, is not taken for the next try's nor for the next query's.
TEST_F(Kv3301Attach, LateReplyTimesOutAndIsNotTakenForTheNextQuery) {
  Start();
  ASSERT_NE(hal_, nullptr);
  kv3301().SetEepromWord(0xC1, 0x1111);
  kv3301().SetEepromWord(0xCA, 0x2222);
  // Tries start at about 0, 2 and 4 s, so the replies to the first two come at 3 and 5 s, while a
  // later try is waiting. If one were accepted, the read would succeed instead of failing after 6
  // s.
  kv3301().reply_delay = 3 * plat::kSec;
  USHORT v = 0;
  HAL_BOOL ok = 1;
  const plat::VTime t0 = Now();
  Passive([&] { ok = hal_->ops.EepromRead(hal_, 0xC1, &v); });
  EXPECT_FALSE(ok);
  EXPECT_GE(Now() - t0, 6 * plat::kSec) << "three tries of 2 s";
  EXPECT_LT(Now() - t0, 7 * plat::kSec);
  kv3301().reply_delay = 200 * plat::kUs;
  Passive([&] { ok = hal_->ops.EepromRead(hal_, 0xCA, &v); });  // the late 0xC1 answer lands meanwhile
  EXPECT_TRUE(ok);
  // The two words differ so that an old answer taken for this query would show as 0x1111.
  EXPECT_EQ(v, 0x2222);
}

// The journal is cleared after the queues are set up and not again before the check, so it holds
// the suspend and the resume as one run. One command 58 for each of the two queues shows that the
// resume sets them up again from what the driver kept.
TEST_F(Kv3301Attach, ResumeResendsTheStartSequenceAndOneSetupPerQueue) {
  Start();
  ASSERT_NE(hal_, nullptr);
  LONG q0 = DataQueue(0), q1 = DataQueue(2);
  ASSERT_EQ(q0, 0);
  ASSERT_EQ(q1, 1);
  kv3301().ClearJournal();
  Passive([&] { kyrusb_suspend(sc_.get()); });
  EXPECT_FALSE(kv3301().state().running);
  Passive([&] { ASSERT_EQ(kyrusb_resume_status(sc_.get()), STATUS_SUCCESS); });
  // Lets writes still under way reach the model before the journal is read.
  machine_.RunFor(50 * plat::kMs);
  // Discrete-LED product: LED 0 and the link LED off, then the stop pair; after resume the start
  // sequence and the two queues.
  EXPECT_EQ(Codes(kv3301().journal()), (std::vector<std::uint32_t>{24, 24, 11, 9, 1, 2, 5, 8, 58, 58}));
  EXPECT_TRUE(kv3301().state().running);
  // These are exponents: 4 and 10 stand for contention windows of 15 and 1023 slots.
  EXPECT_EQ(kv3301().state().queues.at(0).cwmin_exp, 4u);
  EXPECT_EQ(kv3301().state().queues.at(0).cwmax_exp, 10u);
  EXPECT_EQ(kv3301().state().queues.at(1).type, 1u);
  EXPECT_EQ(kv3301().sequence_errors(), 0u);
}

// Three resets in a row on one association. Each must carry its own frequency, flags, rates, power
// and limit to the firmware, with nothing kept from the channel before.
TEST_F(Kv3301Attach, ResetTunesTheModelOnTheMedium) {
  Start();
  ASSERT_NE(hal_, nullptr);
  Channels({kCh1, kCh6, kCh36});
  const UCHAR bssid[6] = {0x02, 0, 0, 0, 1, 1};
  Passive([&] { hal_->ops.WriteAssocId(hal_, bssid, 1); });
  struct Case {
    kyr_hal_channel_int chan;
    int channel;
    std::uint32_t dev_flags;
    std::size_t rates;
  };
  // The order makes every reset a real change of channel, and the last one also a change of band.
  for (Case c : {Case{kCh6, 6, 0x1400, 12}, Case{kCh1, 1, 0x1200, 4}, Case{kCh36, 36, 0x2400, 12}}) {
    ASSERT_TRUE(ResetTo(c.chan));
    const auto& s = kv3301().state();
    // The HAL channel's own field is the frequency in MHz, while the case's channel is the number
    // the firmware and the radio should end up on.
    EXPECT_EQ(s.mhz, c.chan.channel);
    EXPECT_EQ(s.channel, c.channel);
    EXPECT_EQ(kv3301().radio()->channel(), c.channel);
    EXPECT_EQ(s.dev_flags, c.dev_flags);
    EXPECT_EQ(s.rates.size(), c.rates);
    EXPECT_EQ(s.max_power, c.chan.maxTxPower);
    EXPECT_EQ(s.ctl, c.chan.conformanceTestLimit);
  }
  // The association was written once, before the first reset, and three resets must not add
  // connections.
  EXPECT_EQ(kv3301().state().connections, 1);
  EXPECT_EQ(kv3301().counters().malformed, 0u);
  EXPECT_EQ(kv3301().state().flushes, 3);
  EXPECT_EQ(kv3301().state().flush_transfers, 3) << "one flush transfer before each command 53";
}

}  // namespace
}  // namespace kv3301world
