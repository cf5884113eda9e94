// The message exchange and the KV3301 message ordering against the simulated adapters.
#include "transport_fixture.h"

namespace usbtest {
namespace {

using kvsim::chips::Kv3301Device;

// The 2 s wait, after the write's few microseconds on the bus.
bool TwoSeconds(plat::VTime took) { return took >= 2 * plat::kSec && took < 2 * plat::kSec + plat::kMs; }

class ExchangeTest : public ChipTransportTest {
 protected:
  void SetValue(std::uint16_t id, std::uint16_t value) {
    if (chip() == 0x3301) {
      kv3301().SetCapability(id, value);
    } else {
      regchip().SetReg(id, value);
    }
  }
  void SetReplies(bool on, plat::VTime delay) {
    if (chip() == 0x3301) {
      kv3301().replies_enabled = on;
      kv3301().reply_delay = delay;
    } else {
      regchip().replies_enabled = on;
      regchip().reply_delay = delay;
    }
  }
  // The value a reply carries: KV3301's capability word, a register reply's first pair.
  std::uint32_t ValueOf(const Bytes& m) const {
    if (chip() == 0x3301) return std::uint32_t{m[36]} << 24 | m[37] << 16 | m[38] << 8 | m[39];
    return m[4] | m[5] << 8;
  }
  // One synchronous exchange; returns how long it took.
  plat::VTime Exchange(std::uint16_t id, std::uint32_t sequence = 0) {
    plat::VTime start = Now();
    plat::VTime took = 0;
    Bytes query = Query(chip(), id, sequence);
    Passive([&] {
      kyrusb_send_msg_sync(sc_.get(), Message(sc_.get(), query), static_cast<ULONG>(query.size()));
      took = Now() - start;
    });
    return took;
  }
};

// Answered, unanswered and not recognised: the wait ends with the reply or after 2 s.
TEST_P(ExchangeTest, SynchronousExchangeWaitsForTheReplyOrTwoSeconds) {
  struct Case {
    const char* name;
    bool device_replies;
    bool hook_recognises;
    bool want_timeout;
  } cases[] = {
      {"answered", true, true, false},
      {"unanswered", false, true, true},
      {"reply not recognised by the chip layer", true, false, true},
  };
  for (const Case& c : cases) {
    SetReplies(c.device_replies, 200 * plat::kUs);
    if (!c.hook_recognises) chip_.on_msg = [](const Bytes&) -> UCHAR { return 0; };
    chip_.messages.clear();
    plat::VTime took = Exchange(0x9004);
    if (c.want_timeout) {
      EXPECT_TRUE(TwoSeconds(took)) << c.name << ": " << took;
    } else {
      EXPECT_LT(took, 5 * plat::kMs) << c.name;
    }
    EXPECT_EQ(chip_.messages.size(), c.device_replies ? 1u : 0u) << c.name;
  }
  EXPECT_EQ(TransportBlocks(KYRUSB_POOL_TAG), 1u) << "only the record is left: every message was freed";
}

// A reply later than 2 s is taken by the next exchange.
TEST_P(ExchangeTest, LateReplyIsTakenByTheNextExchange) {
  SetValue(0x9004, 0x1111);
  SetValue(0x9008, 0x2222);
  SetReplies(true, 2500 * plat::kMs);
  EXPECT_TRUE(TwoSeconds(Exchange(0x9004, 3)));
  EXPECT_TRUE(chip_.messages.empty());
  plat::VTime took = Exchange(0x9008, 4);
  EXPECT_GT(took, 400 * plat::kMs);
  EXPECT_LT(took, 600 * plat::kMs);
  ASSERT_EQ(chip_.messages.size(), 1u);
  EXPECT_EQ(ValueOf(chip_.messages[0]), 0x1111u) << "the first query's reply";
  if (chip() == 0x3301) {
    EXPECT_EQ(chip_.messages[0][8], 3) << "its sequence";
  }
}

// The register chips only (KV3301 messages are numbered).
class RegChipExchangeTest : public ExchangeTest {};

// Register chips' messages never wait for or touch the command numbering.
TEST_P(RegChipExchangeTest, MessagesIgnoreTheNumbering) {
  usb()->expected_seq = 5;
  Bytes write = {0x21, 0x00, 0x00, 0x90, 0x01, 0x00, 0x00, 0x00, 0x09, 0x00};
  plat::VTime start = Now();
  Passive([&] { kyrusb_send_msg_async(sc_.get(), Message(sc_.get(), write), static_cast<ULONG>(write.size())); });
  EXPECT_LT(Now() - start, 5 * plat::kMs);
  EXPECT_EQ(usb()->expected_seq, 5);
}

INSTANTIATE_TEST_SUITE_P(Chips, ExchangeTest, ::testing::Values(0x3301, 0x3302, 0x3303), ChipName);
INSTANTIATE_TEST_SUITE_P(RegisterChips, RegChipExchangeTest, ::testing::Values(0x3302, 0x3303), ChipName);

class OrderingTest : public TransportTest {
 protected:
  void SetUp() override {
    Plug(0x3301);
    ASSERT_EQ(Attach(), STATUS_SUCCESS);
    InstallHooks();
  }
  void Send(std::uint32_t code, std::uint32_t seq) {
    kyrusb_send_msg_async(sc_.get(), Message(sc_.get(), Kv3301Command(code, seq)), 32);
  }
  std::vector<std::uint32_t> Sequences() {
    std::vector<std::uint32_t> s;
    for (const auto& c : kv3301().journal()) s.push_back(c.sequence);
    return s;
  }
};

// A message deferred from DISPATCH_LEVEL is put back in its place by the numbering.
TEST_F(OrderingTest, DeferredWriteIsReorderedBySequence) {
  plat::VTime took = 0;
  Passive([&] {
    Send(1, 1);  // START1 with 1 switches ordering on before its own wait
    EXPECT_EQ(usb()->expected_seq, 2);
    plat::VTime start = Now();
    KIRQL old = KfRaiseIrql(DISPATCH_LEVEL);
    Send(20, 2);  // deferred to a work item
    KeLowerIrql(old);
    Send(20, 3);  // written at once, after its predecessor
    took = Now() - start;
  });
  machine_.RunFor(10 * plat::kMs);
  EXPECT_EQ(Sequences(), (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(kv3301().sequence_errors(), 0u);
  EXPECT_LT(took, 100 * plat::kMs);
  EXPECT_EQ(usb()->expected_seq, 4);
}

// A message written late sets the numbering after its own number: after a number that is never
// written the next message waits its 100 ms and the ones after it are written at once; START1
// with 1 restarts the numbering. 29 wraps to 0; a stray old number is written late and the
// numbering follows it, up to the wrap.
TEST_F(OrderingTest, ALostNumberCostsOneWait) {
  std::vector<plat::VTime> took;
  auto timed = [&](std::uint32_t code, std::uint32_t seq) {
    plat::VTime start = Now();
    Send(code, seq);
    took.push_back(Now() - start);
  };
  Passive([&] {
    Send(1, 1);
    Send(20, 2);
    Send(20, 3);
    for (std::uint32_t seq : {5u, 6u, 7u}) timed(20, seq);  // 4 was lost
    timed(1, 1);
    timed(20, 2);
  });
  ASSERT_EQ(took.size(), 5u);
  EXPECT_GE(took[0], 100 * plat::kMs);
  EXPECT_LT(took[0], 120 * plat::kMs);
  for (int i = 1; i < 5; ++i) EXPECT_LT(took[i], 5 * plat::kMs) << i;
  EXPECT_EQ(usb()->expected_seq, 3);
  EXPECT_EQ(Sequences(), (std::vector<std::uint32_t>{1, 2, 3, 5, 6, 7, 1, 2}));

  usb()->expected_seq = 29;
  plat::VTime start = Now();
  Passive([&] {
    Send(20, 29);
    Send(20, 0);
  });
  EXPECT_LT(Now() - start, 5 * plat::kMs);
  EXPECT_EQ(usb()->expected_seq, 1);

  Passive([&] {
    Send(20, 25);
    Send(20, 26);
  });
  EXPECT_EQ(usb()->expected_seq, 27);
  // Written late at the last number before the wrap (27 never came): the numbering follows it
  // to 29, then wraps.
  Passive([&] { Send(20, 28); });
  EXPECT_EQ(usb()->expected_seq, 29);
  start = Now();
  Passive([&] { Send(20, 29); });
  EXPECT_LT(Now() - start, 5 * plat::kMs);
  EXPECT_EQ(usb()->expected_seq, 0);
}

}  // namespace
}  // namespace usbtest
