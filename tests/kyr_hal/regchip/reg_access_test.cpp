// Register access of both register chips over the real transport and the simulated chip: the
// messages each operation sends, bad and stray replies, concurrent register sequences, the
// message-in counters and the EEPROM read slot.
#include <algorithm>
#include <functional>
#include <string>

#include <platform/faults.h>

#include "regchip_fixture.h"

namespace regchiptest {
namespace {

using Pairs = std::vector<std::pair<std::uint16_t, std::uint16_t>>;

class RegAccess : public RegChipFixture, public ::testing::WithParamInterface<std::uint16_t> {
 protected:
  void SetUp() override {
    PlugChip(GetParam());
    ASSERT_NE(Bare(), nullptr);
  }
  std::uint16_t chip() const { return GetParam(); }
  std::uint16_t base() const { return chip() == 0x3303 ? 0xFB00 : 0xFA00; }
  std::uint16_t window() const { return chip() == 0x3303 ? 0xB00 : 0xF00; }
  ULONG ReadReg(ULONG reg) {
    ULONG v = 0xDEADBEEF;
    Passive([&] { kh_reg_read(ah_, reg, &v); });
    return v;
  }
};

struct Transcript {
  const char* name;
  std::function<void(kyr_hal*, ULONG* value)> op;
  // expected messages, from the chip's window and base
  std::function<std::vector<Bytes>(std::uint16_t window, std::uint16_t base)> messages;
  ULONG value;  // what a read gives (ignored for writes)
};

const ULONG kNoValue = 0xFFFFFFFF;

std::vector<Transcript> Transcripts() {
  auto read = [](ULONG r) { return [r](kyr_hal* ah, ULONG* v) { kh_reg_read(ah, r, v); }; };
  auto write = [](ULONG r, ULONG x) { return [r, x](kyr_hal* ah, ULONG*) { kh_reg_write(ah, r, x); }; };
  return {
      {"PhyReadOpensAndClosesTheBracket", read(0x10),
       [](std::uint16_t, std::uint16_t) {
         return std::vector<Bytes>{Read(0x9680, 0x9682), Write({{0x9682, 0}, {0x9680, 0x00}}), Read(0x9010, 0x9012),
                                   Read(0x9680, 0x9682), Write({{0x9682, 0}, {0x9680, 0x80}})};
       },
       0x5A},
      {"BracketRegisterItselfIsReadPlainly", read(0x680),
       [](std::uint16_t, std::uint16_t) { return std::vector<Bytes>{Read(0x9680, 0x9682)}; }, 0x80},
      {"MacRegisterAtTheMacWindow", read(0x610),
       [](std::uint16_t, std::uint16_t) { return std::vector<Bytes>{Read(0x9610, 0x9612)}; }, 0x12345678},
      {"DeviceAddressUsedAsIs", read(0x8540),
       [](std::uint16_t, std::uint16_t) { return std::vector<Bytes>{Read(0x8540, 0x8541)}; }, 0x00020001},
      {"EepromWindowReadsEepromWords", read(0x904),
       [](std::uint16_t, std::uint16_t) { return std::vector<Bytes>{Read(0xF819, 0xF81A)}; }, kNoValue},
      {"EepromWindowWriteGoesToTheMacWindow", write(0x904, 0xAABBCCDD),
       [](std::uint16_t, std::uint16_t) { return std::vector<Bytes>{Write({{0x9906, 0xAABB}, {0x9904, 0xCCDD}})}; },
       kNoValue},
      {"FirmwareWindowReadIsRelativeToItsBase",
       [](kyr_hal* ah, ULONG* v) { kh_reg_read(ah, kh_rc(ah)->desc->fwWindowStart + 1u, v); },
       [](std::uint16_t, std::uint16_t b) {
         return std::vector<Bytes>{Read(static_cast<std::uint16_t>(b + 1), static_cast<std::uint16_t>(b + 2))};
       },
       1},
      {"FirmwareWindowWriteIgnoresTheBase",
       [](kyr_hal* ah, ULONG*) { kh_reg_write(ah, kh_rc(ah)->desc->fwWindowStart + 1u, 0x00050006); },
       [](std::uint16_t w, std::uint16_t) {
         return std::vector<Bytes>{Write({{static_cast<std::uint16_t>(0x9000 + w + 2), 5},
                                          {static_cast<std::uint16_t>(0x9000 + w + 1), 6}})};
       },
       kNoValue},
      {"PhyWriteIsOneSixPairMessage", write(0x10, 0x1234),
       [](std::uint16_t, std::uint16_t) {
         return std::vector<Bytes>{Read(0x9680, 0x9682), Write({{0x9682, 0}, {0x9680, 0x00}, {0x9012, 0x0000},
                                                                {0x9010, 0x0034}, {0x9682, 0}, {0x9680, 0x80}})};
       },
       kNoValue},
      {"FiveQueuedRegistersGoAsEightPairsThenTwo",
       [](kyr_hal* ah, ULONG*) {
         for (ULONG i = 0; i < 5; i++) kh_reg_queue(ah, 0x700 + 4 * i, 0x11110000 + i);
         kh_reg_flush(ah);
       },
       [](std::uint16_t, std::uint16_t) {
         Pairs first;
         for (std::uint16_t i = 0; i < 4; i++) {
           first.push_back({static_cast<std::uint16_t>(0x9702 + 4 * i), 0x1111});
           first.push_back({static_cast<std::uint16_t>(0x9700 + 4 * i), i});
         }
         return std::vector<Bytes>{Write(first), Write({{0x9712, 0x1111}, {0x9710, 4}})};
       },
       kNoValue},
      {"EmptyFlushSendsTheBareCommand", [](kyr_hal* ah, ULONG*) { kh_reg_flush(ah); },
       [](std::uint16_t, std::uint16_t) { return std::vector<Bytes>{{0x21, 0x00}}; }, kNoValue},
  };
}

TEST_P(RegAccess, EachOperationSendsItsMessages) {
  dev().SetReg(0x9010, 0x5A);
  dev().SetReg(0x9610, 0x5678);
  dev().SetReg(0x9612, 0x1234);
  dev().SetReg(0x8540, 0x0001);
  dev().SetReg(0x8541, 0x0002);
  for (const Transcript& t : Transcripts()) {
    MarkCommands();
    ULONG value = kNoValue;
    Passive([&] { t.op(ah_, &value); });
    machine_.RunFor(plat::kMs);
    EXPECT_EQ(Commands(), t.messages(window(), base())) << t.name;
    if (t.value != kNoValue) {
      EXPECT_EQ(value, t.value) << t.name;
    }
  }
  // The EEPROM window read gives EEPROM words 2 and 3 (image bytes 4 to 7).
  EXPECT_EQ(ReadReg(0x904), static_cast<ULONG>(dev().EepromWord(3)) << 16 | dev().EepromWord(2));
}

// Its reply is always taken for an interrupt notice: every try waits its time out (the last the
// full 2 s), and the read reports that it got no value (0) and counts an I/O error.
TEST_P(RegAccess, ReadOfTheInterruptNoticeAddressFailsAfterItsTries) {
  dev().SetReg(0x9510, 0x4444);
  const std::uint32_t replies = rc()->msgReply;
  const LONG errors = rc()->ioErrors;
  const plat::VTime t0 = Now();
  EXPECT_EQ(ReadReg(0x510), 0u);
  EXPECT_GE(Now() - t0, (KH_READ_TRIES - 1) * KH_READ_REASK_MS * plat::kMs + 2 * plat::kSec);
  EXPECT_EQ(rc()->msgIntr, static_cast<std::uint32_t>(KH_READ_TRIES));
  EXPECT_EQ(rc()->msgReply, replies);
  EXPECT_EQ(rc()->ioErrors, errors + 1);
}

// A reply lost after the opening leaves the bracket closed; a bracket whose own read got no value
// after all its tries is not written at all (neither opened nor closed with a made-up value), and
// nothing bracketed is read. (Two replies missed in a row make the device silent: no message,
// not even the closing write, goes out then.)
TEST_P(RegAccess, PhyBracketAfterLostReplies) {
  using Fault = kvsim::chips::RegChipDevice::ReplyFault;
  const Fault pass{Fault::Kind::Pairs, 2}, drop{Fault::Kind::Drop};
  // Bit 0 set: the bracket's writes carry every bit but its own.
  dev().SetReg(0x9680, 0xA5);
  auto phy_read = [](kyr_hal* ah) {
    ULONG v = 0;
    kh_reg_read(ah, 0x10, &v);
  };
  auto phy_write = [](kyr_hal* ah) { kh_reg_write(ah, 0x10, 0x12); };
  auto phy_sequence = [](kyr_hal* ah) {
    kh_phy_open(ah);
    ULONG v = 0;
    kh_reg_read(ah, 0x610, &v);
    kh_phy_close(ah);
  };
  // Every try of the bracket's read goes out: silence is judged from whole requests.
  const std::vector<Bytes> bracket_reads(KH_READ_TRIES, Read(0x9680, 0x9682));
  struct Case {
    const char* name;
    std::function<void(kyr_hal*)> op;
    std::vector<Fault> faults;
    std::vector<Bytes> messages;  // empty: only checks the bracket
  };
  const Case cases[] = {
      {"read: the closing read's reply lost once", phy_read, {pass, pass, drop, pass}, {}},
      {"sequence: a reply lost after the opening", phy_sequence, {pass, drop, pass}, {}},
      {"read: the bracket's read fails", phy_read, {drop, drop, drop}, bracket_reads},
      {"write: the bracket's read fails", phy_write, {drop, drop, drop}, bracket_reads},
      // One unanswered read does not make the device silent: the read inside the sequence goes.
      {"sequence: the bracket's read fails", phy_sequence, {drop, drop, drop},
       [&] {
         std::vector<Bytes> m = bracket_reads;
         m.push_back(Read(0x9610, 0x9612));
         return m;
       }()},
  };
  for (const Case& c : cases) {
    for (const Fault& f : c.faults) dev().AddReplyFault(f);
    MarkCommands();
    Passive([&] { c.op(ah_); });
    machine_.RunFor(7 * plat::kSec);
    EXPECT_FALSE(dev().PhyAccessOpen()) << c.name;
    EXPECT_EQ(dev().Reg(0x9680), 0xA5) << c.name;
    if (!c.messages.empty()) {
      EXPECT_EQ(Commands(), c.messages) << c.name;
    }
    // The device is given its chance again, and a fault the case did not use goes with one
    // more read.
    Passive([&] {
      kyrusb_revive(ah_->ah_sc);
      ULONG v = 0;
      kh_reg_read(ah_, 0x680, &v);
    });
  }
}

// While the chip answers promptly a read asks again after KH_READ_REASK_MS, and waits the
// transport's full 2 s only on its last ask: a lost reply costs the read that short wait, a chip
// that starts answering late is still answered (its reply names the address of the ask in
// flight), and one that does not answer fails the read after all its asks.
TEST_P(RegAccess, ALostReplyCostsItsReadOneShortWait) {
  using Fault = kvsim::chips::RegChipDevice::ReplyFault;
  const Fault drop{Fault::Kind::Drop};
  const plat::VTime reask = KH_READ_REASK_MS * plat::kMs;
  dev().SetReg(0x9610, 0x5678);
  dev().SetReg(0x9612, 0x1234);
  struct Case {
    const char* name;
    std::vector<Fault> faults;
    plat::VTime reply_delay;  // 0: the chip's own
    ULONG value;
    std::size_t asks;
    plat::VTime took;  // the read's time, to within a millisecond
  };
  const Case cases[] = {
      {"answered", {}, 0, 0x12345678, 1, 0},
      {"one reply lost", {drop}, 0, 0x12345678, 2, reask},
      {"two replies lost", {drop, drop}, 0, 0x12345678, 3, 2 * reask},
      {"every reply 1.4 s late", {}, 1400 * plat::kMs, 0x12345678, 3, 1400 * plat::kMs},
      {"every reply lost", {drop, drop, drop}, 0, 0, 3, 2 * reask + 2 * plat::kSec},
  };
  const plat::VTime own_delay = dev().reply_delay;
  for (const Case& c : cases) {
    for (const Fault& f : c.faults) dev().AddReplyFault(f);
    dev().reply_delay = c.reply_delay > 0 ? c.reply_delay : own_delay;
    MarkCommands();
    const plat::VTime t0 = Now();
    EXPECT_EQ(ReadReg(0x610), c.value) << c.name;
    const plat::VTime took = Now() - t0;
    EXPECT_EQ(Commands(), std::vector<Bytes>(c.asks, Read(0x9610, 0x9612))) << c.name;
    EXPECT_GE(took, c.took) << c.name;
    EXPECT_LT(took, c.took + plat::kMs) << c.name;
    // The replies still to come answer no READ; the device is given its chance again, and a
    // prompt answer makes the next case's read ask early again.
    dev().reply_delay = own_delay;
    machine_.RunFor(3 * plat::kSec);
    Passive([&] { kyrusb_revive(ah_->ah_sc); });
    EXPECT_EQ(ReadReg(0x614), 0u) << c.name;
  }
}

// A chip that answers late (600 ms) is asked again early only until its first late answer: from
// then on every ask waits the full time, and the replies of the asks sent early are taken for no
// later READ, so that a read after a write gets the written value, not the one of an earlier ask.
// Its first prompt answer brings the short waits back.
TEST_P(RegAccess, AChipThatAnswersLateIsAskedOnceAndGivesNoOldValue) {
  using Fault = kvsim::chips::RegChipDevice::ReplyFault;
  dev().SetReg(0x9610, 0x1111);
  dev().SetReg(0x9612, 0x0000);
  const plat::VTime own_delay = dev().reply_delay;
  dev().reply_delay = 600 * plat::kMs;
  MarkCommands();
  EXPECT_EQ(ReadReg(0x610), 0x1111u);
  EXPECT_EQ(Commands().size(), static_cast<std::size_t>(KH_READ_TRIES));
  for (ULONG value : {0x2222u, 0x3333u}) {
    Passive([&] { kh_reg_write(ah_, 0x610, value); });
    MarkCommands();
    const plat::VTime t0 = Now();
    EXPECT_EQ(ReadReg(0x610), value);
    EXPECT_EQ(Commands(), std::vector<Bytes>{Read(0x9610, 0x9612)});
    EXPECT_GE(Now() - t0, 600 * plat::kMs);
  }
  // Late and lost: the READ is sent again only after the full wait.
  dev().AddReplyFault({Fault::Kind::Drop});
  plat::VTime t0 = Now();
  EXPECT_EQ(ReadReg(0x610), 0x3333u);
  EXPECT_GE(Now() - t0, 2 * plat::kSec + 600 * plat::kMs);
  // Prompt again.
  dev().reply_delay = own_delay;
  EXPECT_EQ(ReadReg(0x610), 0x3333u);
  dev().AddReplyFault({Fault::Kind::Drop});
  t0 = Now();
  EXPECT_EQ(ReadReg(0x610), 0x3333u);
  EXPECT_LT(Now() - t0, KH_READ_REASK_MS * plat::kMs + plat::kMs);
}

// A refused message buffer at any point of a bracketed access, on a device that answers: the
// bracket register is written only from the value it holds (opened as 0x24, closed as 0xA4) and
// ends closed; a bracket that could not be opened is not written at all, and nothing is read
// through it.
TEST_P(RegAccess, PhyBracketWithARefusedMessageBufferIsClosedAndNeverMadeUp) {
  check_bracket_ = false;  // a PHY write whose opening was refused reaches a closed bracket
  dev().SetReg(0x9680, 0xA4);
  auto phy_read = [](kyr_hal* ah) {
    ULONG v = 0;
    kh_reg_read(ah, 0x10, &v);
  };
  auto phy_write = [](kyr_hal* ah) { kh_reg_write(ah, 0x10, 0x12); };
  auto phy_sequence = [](kyr_hal* ah) {
    kh_phy_open(ah);
    kh_reg_queue(ah, 0x14, 0x34);
    kh_reg_flush(ah);
    ULONG v = 0;
    kh_reg_read(ah, 0x18, &v);
    kh_phy_close(ah);
  };
  const std::pair<const char*, std::function<void(kyr_hal*)>> ops[] = {
      {"read", phy_read}, {"write", phy_write}, {"sequence", phy_sequence}};
  for (const auto& [name, op] : ops) {
    for (std::uint64_t n = 1;; n++) {
      SCOPED_TRACE(std::string(name) + ", buffer " + std::to_string(n) + " refused");
      dev().ClearJournal();
      std::uint64_t fired = 0;
      {
        plat::faults::ScopedRule rule(plat::faults::Rule::NthHit("pool.alloc", n, "usbm"));
        Passive([&] { op(ah_); });
        machine_.RunFor(10 * plat::kMs);
        fired = rule.fired();
      }
      EXPECT_FALSE(dev().PhyAccessOpen());
      EXPECT_EQ(dev().Reg(0x9680), 0xA4);
      // A PHY register is read only while the bracket is open.
      bool open = false;
      for (const auto& a : dev().journal()) {
        if (a.write && a.address == 0x9680) {
          EXPECT_TRUE(a.value == 0x24 || a.value == 0xA4) << std::hex << a.value;
          open = (a.value & 0x80) == 0;
        }
        if (!a.write && a.address >= 0x9000 && a.address < 0x9400) {
          EXPECT_TRUE(open) << "PHY read at 0x" << std::hex << a.address << " with the bracket closed";
        }
      }
      if (fired == 0) break;
    }
  }
}

TEST_P(RegAccess, BadRepliesOverrunNothingAndGiveADefinedValue) {
  using Fault = kvsim::chips::RegChipDevice::ReplyFault;
  dev().SetReg(0x9610, 0x5678);
  dev().SetReg(0x9612, 0x1234);
  dev().SetReg(0x9614, 0xABCD);
  struct Case {
    const char* name;
    std::function<void()> arrange;
    ULONG value;
    bool asked_again;
  };
  const Case cases[] = {
      {"fifteen pairs", [&] { dev().AddReplyFault({Fault::Kind::Pairs, 15}); }, 0x12345678, false},
      {"one pair: no high half", [&] { dev().AddReplyFault({Fault::Kind::Pairs, 1}); }, 0x5678, false},
      // A reply that does not come is asked for again, so no caller gets a value the chip never
      // sent: the value is the register's, from the READ sent again.
      {"no pair at all", [&] { dev().AddReplyFault({Fault::Kind::Pairs, 0}); }, 0x12345678, true},
      {"dropped", [&] { dev().AddReplyFault({Fault::Kind::Drop}); }, 0x12345678, true},
      // comes after the READ sent again was answered, and answers no READ
      {"late", [&] { dev().AddReplyFault({Fault::Kind::Late, 2, 2 * plat::kSec + 100 * plat::kUs}); }, 0x12345678, true},
      {"unrecognised message first", [&] { dev().SendUnknownMessage({0x07, 0x01, 0x02}); }, 0x12345678, false},
      {"unsolicited reply first", [&] { dev().SendUnsolicitedReply(0x9610, 0xDEAD); }, 0x12345678, false},
  };
  for (const Case& c : cases) {
    c.arrange();
    machine_.RunFor(plat::kMs);
    const plat::VTime t0 = Now();
    EXPECT_EQ(ReadReg(0x610), c.value) << c.name;
    EXPECT_EQ(Now() - t0 >= KH_READ_REASK_MS * plat::kMs, c.asked_again) << c.name;
    // Whatever arrives late belongs to no READ: the next read gets its own reply.
    EXPECT_EQ(ReadReg(0x614), 0xABCDu) << c.name;
    EXPECT_EQ(rc()->replyLen, 0u) << c.name;
    machine_.RunFor(3 * plat::kSec);
  }
  EXPECT_EQ(rc()->msgUnknown, 1u);
}

TEST_P(RegAccess, InterleavedSequencesKeepTheirOwnValuesAndPairs) {
  dev().SetReg(0x9640, 0x0A0A);
  dev().SetReg(0x9648, 0x0B0B);
  struct Side {
    const char* name;
    ULONG read_reg, expect, first_reg;
    int wrong_values = 0;
  };
  Side sides[] = {{"tick", 0x640, 0x0A0A, 0x700}, {"oid", 0x648, 0x0B0B, 0x720}};
  int done = 0;
  MarkCommands();
  for (Side& s : sides) {
    machine_.Spawn(s.name, [&, sp = &s] {
      for (ULONG i = 0; i < 12; i++) {
        kh_seq_begin(ah_);
        kh_reg_queue(ah_, sp->first_reg, i);
        ULONG v = 0;
        kh_reg_read(ah_, sp->read_reg, &v);
        if (v != sp->expect) sp->wrong_values++;
        kh_reg_queue(ah_, sp->first_reg + 4, i);
        kh_reg_read(ah_, sp->read_reg, &v);
        if (v != sp->expect) sp->wrong_values++;
        kh_reg_queue(ah_, sp->first_reg + 8, i);
        kh_reg_flush(ah_);
        kh_seq_end(ah_);
      }
      done++;
    });
  }
  ASSERT_TRUE(machine_.RunUntil([&] { return done == 2; }, 10 * plat::kSec));
  machine_.RunFor(plat::kMs);
  for (const Side& s : sides) EXPECT_EQ(s.wrong_values, 0) << s.name;
  int writes = 0;
  for (const Bytes& m : Commands()) {
    if (m[0] != 0x21) continue;
    ++writes;
    ASSERT_EQ(m.size(), 2u + 4 * 6) << Hex(m);
    const std::uint16_t first = static_cast<std::uint16_t>(m[2] | m[3] << 8);
    const std::uint16_t owner = first & 0xFFE0;
    for (std::size_t at = 2; at < m.size(); at += 4)
      EXPECT_EQ(static_cast<std::uint16_t>(m[at] | m[at + 1] << 8) & 0xFFE0, owner) << "mixed pairs: " << Hex(m);
  }
  EXPECT_EQ(writes, 24);
}

TEST_P(RegAccess, MessageInCountersFollowTheMessageKind) {
  struct Case {
    const char* name;
    Bytes msg;
    UCHAR answer;
    std::uint32_t unknown, intr, reply, retry, retry_counted, retry_total;
  };
  const Case cases[] = {
      {"interrupt notice", {0x01, 0x90, 0x10, 0x95, 0x07, 0x00}, 0, 0, 1, 0, 0, 0, 0},
      {"reply for no READ", {0x01, 0x90, 0x10, 0x96, 0x01, 0x00, 0x12, 0x96, 0x00, 0x00}, 0, 0, 0, 1, 0, 0, 0},
      {"reply too short", {0x01, 0x90, 0x10}, 0, 0, 0, 0, 0, 0, 0},
      {"retry report without a count", {0x01, 0xA0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 0, 0, 0, 1, 0, 0},
      {"retry report with a count", {0x01, 0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 0x05, 0x00}, 0, 0, 0, 0, 1, 1, 5},
      // One retry is contention, not the rate: totalled, but not held against the rate step.
      {"retry report of one retry", {0x01, 0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x00}, 0, 0, 0, 0, 1, 0, 1},
      {"retry report of two retries", {0x01, 0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x00}, 0, 0, 0, 0, 1, 1, 2},
      {"other first byte", {0x02, 0x90, 0x10, 0x96}, 0, 1, 0, 0, 0, 0, 0},
      {"other type byte", {0x01, 0x77}, 0, 1, 0, 0, 0, 0, 0},
      {"a single byte", {0x01}, 0, 1, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    kh_regchip before = *rc();
    Bytes m = c.msg;
    EXPECT_EQ(kh_recv_msg(ah_, m.data(), static_cast<USHORT>(m.size())), c.answer) << c.name;
    EXPECT_EQ(rc()->msgUnknown - before.msgUnknown, c.unknown) << c.name;
    EXPECT_EQ(rc()->msgIntr - before.msgIntr, c.intr) << c.name;
    EXPECT_EQ(rc()->msgReply - before.msgReply, c.reply) << c.name;
    EXPECT_EQ(rc()->msgRetry - before.msgRetry, c.retry) << c.name;
    EXPECT_EQ(rc()->rs_retries - before.rs_retries, c.retry_counted) << c.name;
    EXPECT_EQ(rc()->msgRetryTotal - before.msgRetryTotal, c.retry_total) << c.name;
  }
  // A reply longer than the reply buffer is cut to it.
  Bytes big(200, 0xAB);
  big[0] = 0x01;
  big[1] = 0x90;
  big[2] = 0x10;
  big[3] = 0x96;
  rc()->replyWanted = 0x9610 + 1;
  EXPECT_EQ(kh_recv_msg(ah_, big.data(), static_cast<USHORT>(big.size())), 1);
  EXPECT_EQ(rc()->replyLen, static_cast<std::uint32_t>(KH_REPLY_BUF_LEN));
  EXPECT_EQ(rc()->replyWanted, 0);
  rc()->replyLen = 0;
}

TEST_P(RegAccess, EepromReadTakesEepromWordsByOffset) {
  struct Case {
    ULONG offset;
    USHORT value;
  };
  const Case cases[] = {{0xC1, dev().EepromWord(0xC1)}, {0xCA, dev().EepromWord(0xCA)}, {0x02, dev().EepromWord(2)},
                        {0x7E8, 0}, {0x10000, 0}};
  dev().SetEepromWord(0xC1, 0x4321);
  dev().SetEepromWord(0xCA, 0x0840);
  for (Case c : cases) {
    if (c.offset == 0xC1) c.value = 0x4321;
    if (c.offset == 0xCA) c.value = 0x0840;
    USHORT v = 0xFFFF;
    HAL_BOOL ok = FALSE;
    MarkCommands();
    Passive([&] { ok = ah_->ops.EepromRead(ah_, c.offset, &v); });
    EXPECT_TRUE(ok);
    EXPECT_EQ(v, c.value) << std::hex << c.offset;
    if (c.offset + 0xF817 > 0xFFFF) {
      EXPECT_TRUE(Commands().empty()) << "outside the device's addresses";
    }
  }
}

class Kv3302Guard : public RegChipFixture {
 protected:
  void SetUp() override {
    PlugChip(0x3302);
    ASSERT_NE(Bare(), nullptr);
  }
  ULONG ReadReg(ULONG reg) {
    ULONG v = 0xDEADBEEF;
    Passive([&] { kh_reg_read(ah_, reg, &v); });
    return v;
  }
};

TEST_F(Kv3302Guard, AfterDetachBeganRegisterOperationsSendNothing) {
  kh_guard_of(ah_)->attached = 0;
  MarkCommands();
  EXPECT_EQ(ReadReg(0x610), 0u);
  Passive([&] {
    kh_reg_write(ah_, 0x610, 1);
    kh_reg_queue(ah_, 0x610, 1);
    kh_reg_flush(ah_);
  });
  machine_.RunFor(plat::kMs);
  EXPECT_TRUE(Commands().empty());
  EXPECT_EQ(kh_guard_of(ah_)->refCount, 1) << "nothing left holding a count";
}

INSTANTIATE_TEST_SUITE_P(Chips, RegAccess, ::testing::Values(0x3302, 0x3303),
                         [](const auto& info) { return std::string(ChipName(info.param)); });

}  // namespace
}  // namespace regchiptest
