// KV3301 command messages: every builder against the exact bytes it hands the transport, the
// 512-byte rule, sequence numbers, blob padding, the queries' reply rules and the reply hook.
#include "kv3301_unit.h"

namespace kv3301test {
namespace {

// In the hex text spaces separate groups, and "0*16" stands for 16 zero bytes. The first group is
// the length of the whole message, header included.
struct WireCase {
  const char* name;
  std::function<void(kyr_hal*)> build;
  const char* hex;  // header and payload
};

// Header: BE length, BE code, LE sequence (1: first message), BE reply wanted, 16 zero bytes.
std::vector<WireCase> WireCases() {
  // These arrays are static because the builders run after this function has returned and use them
  // without a capture. The plain ULONG arrays below are captured by value instead.
  static const UCHAR kBssid[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  // The fourth payload word of command 34 depends on the address: 0 for broadcast, 1 for a real
  // BSSID.
  static const UCHAR kBroadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  // The rate block has a fixed size of 33 bytes whatever the number of rates: count 4, four rates
  // and 28 zeros. Three bytes of padding then bring the message to 80, or 0x50.
  static const UCHAR kCck[4] = {0x82, 0x84, 0x0B, 0x16};
  static const UCHAR kBeacon[6] = {0x80, 0x00, 0x00, 0x00, 0xff, 0xff};
  // Five bytes need padding: 32 for the header, 4 for the id, 4 for the count, 5 of data and 3
  // zeros make 48, or 0x30. The count word still says 5.
  static const UCHAR kBlob5[5] = {'a', 'b', 'c', 'd', 'e'};
  const ULONG reset[7] = {0x1400, 2412, 88, 0x10, 0, 1, 0};
  const ULONG txq[7] = {2, 3, 4, 10, 3008, 1, 0x3};
  // The values of `txq` without its sixth word. Command 57 also sends no queue number and byte
  // length in front, so it is 32 + 24 = 56 bytes, or 0x38.
  const ULONG rtxq[6] = {2, 3, 4, 10, 3008, 0x3};
  return {
      {"Start1", [](kyr_hal* a) { kv3301CmdSimple(a, KV3301_CMD_START1); }, "00000020 00000001 01000000 00000000 0*16"},
      {"Start2", [](kyr_hal* a) { kv3301CmdSimple(a, KV3301_CMD_START2); }, "00000020 00000002 01000000 00000000 0*16"},
      {"Start3", [](kyr_hal* a) { kv3301CmdSimple(a, KV3301_CMD_START3); }, "00000020 00000008 01000000 00000000 0*16"},
      {"Stop1", [](kyr_hal* a) { kv3301CmdSimple(a, KV3301_CMD_STOP1); }, "00000020 0000000b 01000000 00000000 0*16"},
      {"Stop2", [](kyr_hal* a) { kv3301CmdSimple(a, KV3301_CMD_STOP2); }, "00000020 00000009 01000000 00000000 0*16"},
      {"ConfigWord", [](kyr_hal* a) { kv3301CmdSetConfig(a, 16, 1, nullptr, 0); },
       "0000002c 00000005 01000000 00000000 0*16 00000010 00000000 00000001"},
      {"ConfigBlob", [](kyr_hal* a) { kv3301CmdSetConfig(a, 19, 0, kBlob5, 5); },
       "00000030 00000005 01000000 00000000 0*16 00000013 00000005 6162636465 000000"},
      {"ConfigIdOnly", [](kyr_hal* a) { kv3301CmdSetConfig(a, 20, 7, nullptr, 0); },
       "00000024 00000005 01000000 00000000 0*16 00000014"},
      {"Flush", [](kyr_hal* a) { kv3301CmdFlush(a); }, "00000020 00000010 01000000 00000000 0*16"},
      {"Reset", [reset](kyr_hal* a) { kv3301CmdReset(a, reset); },
       "0000003c 00000035 01000000 00000000 0*16 00001400 0000096c 00000058 00000010 00000000 00000001 00000000"},
      {"SetupTxq", [txq](kyr_hal* a) { kv3301CmdSetupTxq(a, 2, txq); },
       "00000044 0000003a 01000000 00000000 0*16 00000002 0000001c 00000002 00000003 00000004 0000000a 00000bc0 "
       "00000001 00000003"},
      {"ResetTxq", [rtxq](kyr_hal* a) { kv3301CmdResetTxq(a, rtxq); },
       "00000038 00000039 01000000 00000000 0*16 00000002 00000003 00000004 0000000a 00000bc0 00000003"},
      {"ReleaseTxq", [](kyr_hal* a) { kv3301CmdReleaseTxq(a, 3); }, "00000024 0000003b 01000000 00000000 0*16 00000003"},
      {"ResetKey", [](kyr_hal* a) { kv3301CmdResetKey(a, 0x1234); }, "00000024 0000001d 01000000 00000000 0*16 00001234"},
      {"ResetKeyCache", [](kyr_hal* a) { kv3301CmdResetKeyCache(a); }, "00000020 0000001c 01000000 00000000 0*16"},
      {"SetRxFilter", [](kyr_hal* a) { kv3301CmdSetRxFilter(a, 0xC7); },
       "00000028 00000033 01000000 00000000 0*16 000000c7 00000000"},
      {"SetMcastFilter", [](kyr_hal* a) { kv3301CmdSetMcastFilter(a, 0x80000001, 0x2); },
       "00000028 00000032 01000000 00000000 0*16 80000001 00000002"},
      {"SetLed", [](kyr_hal* a) { kv3301CmdSetLed(a, 1, 1); }, "00000028 00000018 01000000 00000000 0*16 00000001 00000001"},
      {"BlinkLed", [](kyr_hal* a) { kv3301CmdBlinkLed(a, 1, 1, 2, 0); },
       "00000030 00000019 01000000 00000000 0*16 00000001 00000001 00000002 00000000"},
      {"SetLedState", [](kyr_hal* a) { kv3301CmdSetLedState(a, 1); }, "00000024 00000021 01000000 00000000 0*16 00000001"},
      {"SetBeacon", [](kyr_hal* a) { kv3301CmdSetBeacon(a, kBeacon, 6); },
       "00000030 0000001a 01000000 00000000 0*16 00000000 00000006 80000000ffff 0000"},
      {"StartBeacons", [](kyr_hal* a) { kv3301CmdStartBeacons(a, 100); },
       "00000024 0000001b 01000000 00000000 0*16 00000064"},
      {"AdhocPrepare", [](kyr_hal* a) { kv3301CmdAdhocPrepare(a); }, "00000020 00000026 01000000 00000000 0*16"},
      {"CreateConn", [](kyr_hal* a) { kv3301CmdCreateConn(a); },
       "00000058 0000000c 01000000 00000000 0*16 00000000 00000000 0000002c 0*40 00000001"},
      {"SetRates", [](kyr_hal* a) { kv3301CmdSetRates(a, 0, kCck, 4); },
       "00000050 00000027 01000000 00000000 0*16 00000000 00000000 00000021 04 82840b16 0*28 000000"},
      {"SetBssid", [](kyr_hal* a) { kv3301CmdSetBssid(a, 0xC005, kBssid); },
       "0000003c 00000022 01000000 00000000 0*16 00000000 0000c005 00000000 00000001 00000006 001122334455 0000"},
      {"SetBssidBroadcast", [](kyr_hal* a) { kv3301CmdSetBssid(a, 0, kBroadcast); },
       "0000003c 00000022 01000000 00000000 0*16 00000000 00000000 00000000 00000000 00000006 ffffffffffff 0000"},
      {"SetShortSlot", [](kyr_hal* a) { kv3301CmdSetShortSlot(a, 1); }, "00000024 0000002f 01000000 00000000 0*16 00000001"},
      {"SetRegdomain", [](kyr_hal* a) { kv3301CmdSetRegdomain(a, 0x8348); },
       "00000024 00000020 01000000 00000000 0*16 00008348"},
      {"QueryCapability", [](kyr_hal* a) { ULONG l, v, ok; kv3301QueryCapability(a, 13, &l, &v, 4, &ok); },
       "00000024 00000004 01000000 00000001 0*16 0000000d"},
      {"QueryStatus", [](kyr_hal* a) { ULONG l, ok; UCHAR m[6]; kv3301QueryStatus(a, 11, &l, m, 6, &ok); },
       "00000024 00000006 01000000 00000001 0*16 0000000b"},
      {"QueryEeprom", [](kyr_hal* a) { ULONG v, ok; kv3301QueryEeprom(a, 0xC1, &v, &ok); },
       "00000024 00000042 01000000 00000001 0*16 000000c1"},
  };
}

class WireFormat : public Kv3301Unit, public ::testing::WithParamInterface<WireCase> {};

// Each case has a fixture of its own, so its message is the first one and carries sequence 1. For
// the three queries just the request is checked here, not their results.
TEST_P(WireFormat, BuilderWritesExactBytes) {
  Passive([&] { GetParam().build(ah); });
  ASSERT_EQ(usbhal::T().sent.size(), 1u);
  EXPECT_EQ(usbhal::T().sent[0].bytes, Hex(GetParam().hex));
  // The builder must not leave its message buffer allocated after the hand-over.
  EXPECT_EQ(usbhal::T().live_buffers, 0);
}
INSTANTIATE_TEST_SUITE_P(Kv3301, WireFormat, ::testing::ValuesIn(WireCases()),
                         [](const auto& info) { return std::string(info.param.name); });

using Messages = Kv3301Unit;

// A transfer whose length is a multiple of 512 doesn't end in a short packet on high-speed USB.
// One more zero byte goes out for that, while the length in the header stays at 512.
TEST_F(Messages, KeyEntryIs412BytesAndA512ByteMessageGoesOutWithOneZeroMore) {
  UCHAR entry[KV3301_KEY_ENTRY_LEN];
  std::memset(entry, 0x5A, sizeof entry);
  UCHAR blob[KV3301_CONFIG_BLOB_MAX];
  std::memset(blob, 0x33, sizeof blob);
  Passive([&] {
    kv3301CmdSetKey(ah, 4, 0, entry);
    kv3301CmdSetConfig(ah, 19, 0, blob, sizeof blob);      // 32 + 4 + 4 + 472 = 512
    kv3301CmdSetBeacon(ah, blob, KV3301_BEACON_MAX);         // 32 + 4 + 4 + 472 = 512
  });
  const auto& s = usbhal::T().sent;
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(Be32(s[0].bytes, 0), 412u);
  EXPECT_EQ(s[0].bytes.size(), 412u);
  EXPECT_EQ(Be32(s[0].bytes, 32), 4u);
  // The entry's byte count is at offset 40, after two words, and the entry starts at 44. The
  // remaining 368 bytes of the 412 are the entry and its padding.
  EXPECT_EQ(Be32(s[0].bytes, 40), KV3301_KEY_ENTRY_LEN);
  for (int i = 1; i < 3; i++) {
    EXPECT_EQ(Be32(s[i].bytes, 0), 512u);
    ASSERT_EQ(s[i].bytes.size(), 513u);
    EXPECT_EQ(s[i].bytes[512], 0);
    // The last blob byte is still at 511, so the zero is added behind the message and doesn't
    // replace its last byte.
    EXPECT_EQ(s[i].bytes[511], 0x33);
  }
  EXPECT_EQ(kv3301WireLength(511), 511u);
  EXPECT_EQ(kv3301WireLength(412), 412u);
  // The rule holds for larger multiples of 512 as well, not just for 512 itself.
  EXPECT_EQ(kv3301WireLength(1024), 1025u);
}

TEST_F(Messages, OversizedBlobsAreRefusedBeforeANumberIsTaken) {
  // One byte over the limit, the smallest size that must be refused.
  UCHAR big[KV3301_CONFIG_BLOB_MAX + 1] = {};
  ULONG r1 = 1, r2 = 1;
  Passive([&] {
    r1 = kv3301CmdSetConfig(ah, 19, 0, big, sizeof big);
    r2 = kv3301CmdSetBeacon(ah, big, KV3301_BEACON_MAX + 1);
    // A plain command sent last shows which sequence number comes next. It would be 2 or 3 if a
    // refused message had used one up.
    kv3301CmdSimple(ah, KV3301_CMD_START1);
  });
  EXPECT_EQ(r1, 0u);
  EXPECT_EQ(r2, 0u);
  ASSERT_EQ(Commands().size(), 1u);
  EXPECT_EQ(Commands()[0].seq, 1u) << "no sequence number lost to a refused message";
}

// Numbers run modulo 30 and start at 1, so 0 first appears with the 30th message. The loop sends
// 31 to see the step after the wrap too.
TEST_F(Messages, SequenceRunsOneToTwentyNineThenWrapsToZero) {
  Passive([&] {
    for (int i = 0; i < 31; i++) kv3301CmdSimple(ah, KV3301_CMD_START2);
  });
  auto cmds = Commands();
  ASSERT_EQ(cmds.size(), 31u);
  EXPECT_EQ(cmds[0].seq, 1u);
  EXPECT_EQ(cmds[28].seq, 29u);
  EXPECT_EQ(cmds[29].seq, 0u) << "the 30th message";
  EXPECT_EQ(cmds[30].seq, 1u) << "the 31st message";
}

TEST_F(Messages, BlobsArePaddedToFour) {
  struct Case {
    ULONG count, grows;
  };
  // `grows` is the 4-byte count word plus the data rounded up to a multiple of 4. So 33 bytes take
  // 4 + 36, and an empty blob still takes its count word.
  for (Case c : {Case{33, 4 + 36}, Case{6, 4 + 8}, Case{0, 4}, Case{4, 8}}) {
    UCHAR msg[520] = {};
    // While a message is being built, its first word holds the current length in host order, not
    // the big-endian form that goes out. kv3301MsgPutBlob appends at that length and moves it
    // forward.
    ULONG len = 32;
    std::memcpy(msg, &len, 4);
    UCHAR data[40];
    std::memset(data, 0xEE, sizeof data);
    ASSERT_TRUE(kv3301MsgPutBlob(msg, c.count, data));
    ULONG after;
    std::memcpy(&after, msg, 4);
    EXPECT_EQ(after - 32, c.grows) << c.count;
    // The padding starts after the 32-byte header, the 4-byte count and the data; none of the 0xEE
    // source bytes may leak into it.
    for (ULONG i = 32 + 4 + c.count; i < after; i++) EXPECT_EQ(msg[i], 0) << "padding of " << c.count;
  }
}

TEST_F(Messages, NoBufferMeansNothingSentAndQueriesFail) {
  usbhal::T().fail_alloc_after = 1;
  ULONG r = 1, ok = 1, l = 9, v = 9;
  Passive([&] { r = kv3301CmdSetLed(ah, 0, 1); });
  // Armed again because the command above has already used up the one refusal.
  usbhal::T().fail_alloc_after = 1;
  Passive([&] { kv3301QueryCapability(ah, 13, &l, &v, 4, &ok); });
  EXPECT_EQ(r, 0u);
  EXPECT_EQ(ok, 0u);
  EXPECT_TRUE(usbhal::T().sent.empty());
}

// A builder answers what became of the hand-over: a write that failed is not a command sent, and
// a start whose last command (code 8) did not reach the firmware fails. A write deferred to a
// work item (STATUS_PENDING) counts as handed over.
TEST_F(Messages, BuildersAnswerTheHandOver) {
  // STATUS_PENDING is a success code to NT_SUCCESS, so it falls on the same side as
  // STATUS_SUCCESS; the two error codes give 0 from both calls.
  for (NTSTATUS st : {STATUS_SUCCESS, STATUS_PENDING, STATUS_UNSUCCESSFUL, STATUS_INVALID_DEVICE_STATE}) {
    usbhal::T().send_status = st;
    ULONG r = 9;
    HAL_BOOL started = 9;
    Passive([&] {
      r = kv3301CmdSetLed(ah, 0, 1);
      started = kv3301StartTarget(ah);
    });
    EXPECT_EQ(r, NT_SUCCESS(st) ? 1u : 0u) << std::hex << st;
    EXPECT_EQ(started != 0, NT_SUCCESS(st)) << std::hex << st;
  }
  usbhal::T().send_status = STATUS_SUCCESS;
}

// ---- queries ----

// A reply to the query just sent, with its sequence, the given code and payload.
Bytes Reply(const Bytes& query, std::uint32_t code, const Bytes& payload) {
  // Length and code are written big-endian: a length of 40 becomes 00 00 00 28. The four sequence
  // bytes are copied as they stand, so they keep the query's little-endian order.
  Bytes r(32, 0);
  std::uint32_t len = 32 + payload.size();
  for (int i = 0; i < 4; i++) {
    r[i] = static_cast<UCHAR>(len >> (24 - 8 * i));
    r[4 + i] = static_cast<UCHAR>(code >> (24 - 8 * i));
    r[8 + i] = query[8 + i];
  }
  r.insert(r.end(), payload.begin(), payload.end());
  return r;
}

struct QueryCase {
  const char* name;
  ULONG code, id;  // query
  int reply_code;  // -1: no reply; 0: the query's code
  bool old_sequence;
  const char* payload;
  ULONG value_size;
  bool ok;
  // The length reported to the caller, which must be 0 after a failed query.
  ULONG length;
  const char* value;  // expected value bytes (host order for a word)
};

// Ids 13 and 10 return a word and need a value length of 0 in front of it. The others state their
// byte count: a MAC address must have exactly 6, and a count above the caller's size or above what
// arrived is refused. 0x1dc is 476, which fits the 512-byte caller buffer but not the 4 bytes
// received.
std::vector<QueryCase> QueryCases() {
  return {
      {"ModesWord", 4, 13, 0, false, "00000000 0000000c", 4, true, 4, "0c000000"},
      {"ModesWithValueLength", 4, 13, 0, false, "00000004 0000000c", 4, false, 0, ""},
      {"RegdomainWithValueLength", 4, 10, 0, false, "00000002 1234 0000", 4, false, 0, ""},
      {"MacAddress", 6, 11, 0, false, "00000006 023e10330101 0000", 6, true, 6, "023e10330101"},
      {"MacAddressOfFourBytes", 6, 11, 0, false, "00000004 023e1033", 6, false, 0, ""},
      {"OtherIdBytes", 4, 20, 0, false, "00000008 0102030405060708", 8, true, 8, "0102030405060708"},
      {"OtherIdLongerThanTheCallersBuffer", 4, 20, 0, false, "00000008 0102030405060708", 6, false, 0, ""},
      {"OtherIdLongerThanTheReply", 4, 20, 0, false, "000001dc 01020304", 512, false, 0, ""},
      {"WrongCode", 4, 13, 6, false, "00000000 0000000c", 4, false, 0, ""},
      {"OldSequence", 4, 13, 0, true, "00000000 0000000c", 4, false, 0, ""},
      {"NoReply", 6, 11, -1, false, "", 6, false, 0, ""},
  };
}

class Queries : public Kv3301Unit, public ::testing::WithParamInterface<QueryCase> {};

TEST_P(Queries, ReplyRules) {
  const QueryCase& c = GetParam();
  std::vector<UCHAR> accepted;
  // Runs from within the send, so the reply is already stored when the query comes to look for it.
  usbhal::T().reply = [&](const usbhal::Sent& s) {
    if (c.reply_code < 0) return;
    Bytes q = s.bytes;
    // Adding 29 modulo 30 steps back by one, so the reply carries the number of the message
    // before: query 1 is answered with 0.
    if (c.old_sequence) q[8] = static_cast<UCHAR>((q[8] + 29) % 30);
    Bytes r = Reply(q, c.reply_code == 0 ? c.code : static_cast<ULONG>(c.reply_code), Hex(c.payload));
    accepted.push_back(kv3301RecvMsg(ah, r.data(), static_cast<USHORT>(r.size())));
  };
  ULONG ok = 9, length = 9;
  // Eight bytes beyond the size the query is told about, set to 0xCC so that a write past the end
  // shows, in the failing cases as well.
  std::vector<UCHAR> value(c.value_size + 8, 0xCC);  // guard bytes after the caller's size
  Passive([&] {
    if (c.code == 4)
      kv3301QueryCapability(ah, c.id, &length, value.data(), c.value_size, &ok);
    else
      kv3301QueryStatus(ah, c.id, &length, value.data(), c.value_size, &ok);
  });
  EXPECT_EQ(ok, c.ok ? 1u : 0u);
  EXPECT_EQ(length, c.length);
  if (c.ok) {
    EXPECT_EQ(Bytes(value.begin(), value.begin() + c.length), Hex(c.value));
  }
  for (std::size_t i = c.value_size; i < value.size(); i++) EXPECT_EQ(value[i], 0xCC) << "written past the buffer";
  if (c.old_sequence) {
    ASSERT_EQ(accepted.size(), 1u);
    EXPECT_EQ(accepted[0], 0) << "an old sequence is not accepted";
  }
  // Holds after failed queries too, so bytes of one reply can't be read as the answer to the next
  // query.
  EXPECT_EQ(h->reply_len, 0u) << "cleared after every query";
  for (UCHAR b : h->reply_buf) ASSERT_EQ(b, 0);
}
INSTANTIATE_TEST_SUITE_P(Kv3301, Queries, ::testing::ValuesIn(QueryCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// An EEPROM reply has no value length: its word follows the 32-byte header directly. Of 0x0000ABCD
// the caller gets the low 16 bits.
TEST_F(Messages, EepromReplyCarriesTheWordAtOffset32) {
  usbhal::T().reply = [&](const usbhal::Sent& s) {
    Bytes r = Reply(s.bytes, 66, Hex("0000abcd"));
    kv3301RecvMsg(ah, r.data(), static_cast<USHORT>(r.size()));
  };
  USHORT word = 0;
  HAL_BOOL ok = 0;
  Passive([&] { ok = kv3301EepromRead(ah, 0xCA, &word); });
  EXPECT_TRUE(ok);
  EXPECT_EQ(word, 0xABCD);
  // With no reply the read fails. `word` still holds 0xABCD from the first read, so the 0 checked
  // below must be written by the failing call.
  usbhal::T().reply = nullptr;
  Passive([&] { ok = kv3301EepromRead(ah, 0xCA, &word); });
  EXPECT_FALSE(ok);
  EXPECT_EQ(word, 0) << "a failed read gives 0";
}

TEST_F(Messages, ReplyHookAcceptsOnlyTheLastMessagesSequenceAndCode) {
  Passive([&] { kv3301CmdSetLed(ah, 0, 1); });  // sequence 1, code 24
  // Code 0x18 is the 24 just sent, and the sequence is 1 in little-endian order. Twelve bytes and
  // 20 zeros make a bare 32-byte header.
  Bytes m = Hex("00000020 00000018 01000000 0*20");
  EXPECT_EQ(kv3301RecvMsg(ah, m.data(), static_cast<USHORT>(m.size())), 1);
  EXPECT_EQ(h->reply_len, 32u);
  Bytes wrong_code = Hex("00000020 00000019 01000000 0*20");
  Bytes wrong_seq = Hex("00000020 00000018 02000000 0*20");
  // Ten bytes, which end in the middle of the sequence field, so there is no full number to
  // compare.
  Bytes short_msg = Hex("00000020 00000018 0100");
  EXPECT_EQ(kv3301RecvMsg(ah, wrong_code.data(), static_cast<USHORT>(wrong_code.size())), 0);
  EXPECT_EQ(kv3301RecvMsg(ah, wrong_seq.data(), static_cast<USHORT>(wrong_seq.size())), 0);
  EXPECT_EQ(kv3301RecvMsg(ah, short_msg.data(), static_cast<USHORT>(short_msg.size())), 0);
  Bytes big(600, 0);
  // Twelve bytes cover length, code and sequence, so this message matches as `m` did. The header
  // still says 32, yet 512 is stored: the length comes from the bytes received, with that upper
  // limit.
  std::memcpy(big.data(), m.data(), 12);
  EXPECT_EQ(kv3301RecvMsg(ah, big.data(), static_cast<USHORT>(big.size())), 1);
  EXPECT_EQ(h->reply_len, 512u) << "at most a message-in read";
}

}  // namespace
}  // namespace kv3301test
