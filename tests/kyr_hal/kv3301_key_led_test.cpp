// KV3301 key cache, GPIO and LEDs as command transcripts, and the rate tables row by row.
#include <array>

#include "kv3301_unit.h"
#include "kyr_hal/kyr_hal_params.h"

namespace kv3301test {
namespace {

using Keys = Kv3301Unit;

// Checks the KV3301 key, LED and rate-table code by what it sends or returns. The key and LED
// tests make their calls inside Passive, then compare the commands from Commands() with the
// expected codes and words; Entry and At cut key fields out of the raw message. Key fills the
// value and the Michael key with rising bytes from a chosen start, so a shifted or swapped field
// shows up. At most 16 value bytes are filled, whatever the length says.
kyr_hal_keyval Key(UCHAR type, USHORT len, UCHAR fill, UCHAR mic = 0) {
  kyr_hal_keyval k{};
  k.kv_type = type;
  k.kv_len = len;
  for (USHORT i = 0; i < len && i < 16; i++) k.kv_val[i] = static_cast<UCHAR>(fill + i);
  for (int i = 0; i < 8; i++) k.kv_mic[i] = static_cast<UCHAR>(mic + i);
  return k;
}

// The 368-byte entry of the n-th sent command 30.
Bytes Entry(std::size_t n) {
  // The entry starts 44 bytes into the message, so message n must have at least 412 bytes. n
  // counts every recorded send, not only key commands, so ClearSent() has to come before the calls
  // under test.
  const Bytes& b = usbhal::T().sent.at(n).bytes;
  return Bytes(b.begin() + 44, b.begin() + 44 + KV3301_KEY_ENTRY_LEN);
}
Bytes At(const Bytes& e, std::size_t off, std::size_t n) { return Bytes(e.begin() + off, e.begin() + off + n); }
// Gives the same rising bytes as Key(): Seq(0x10, 16) is 0x10 to 0x1F.
Bytes Seq(UCHAR from, std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; i++) b[i] = static_cast<UCHAR>(from + i);
  return b;
}

// A 13-byte WEP key sits in a 16-byte field, so its expected value ends in three zeros.
Bytes Padded(Bytes b, std::size_t n) {
  b.resize(n, 0);
  return b;
}

const UCHAR kPeer[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

TEST_F(Keys, SplitTkipPairGoesToIndexFourWithBothMichaelKeys) {
  kyr_hal_keyval tx = Key(4, 16, 0x10, 0xA0), rx = Key(4, 16, 0x10, 0xB0);
  Passive([&] {
    // With no address this is the transmit half. Its Michael key is kept in the hal until the
    // receive half arrives.
    EXPECT_TRUE(kv3301SetKeyCacheEntry(ah, 10, &tx, nullptr, 0));
    EXPECT_TRUE(Commands().empty()) << "the transmit half is held";
    // Index 42 is 10 + 32, the receive half of the same pair; it sets off the single command for
    // both.
    EXPECT_TRUE(kv3301SetKeyCacheEntry(ah, 42, &rx, kPeer, 0));
  });
  auto cmds = Commands();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0].code, 30u);
  EXPECT_EQ(cmds[0].words[0], 4u) << "firmware index";
  EXPECT_EQ(cmds[0].words[2], KV3301_KEY_ENTRY_LEN);
  Bytes e = Entry(0);
  EXPECT_EQ(At(e, 0, 6), Bytes(kPeer, kPeer + 6));
  EXPECT_EQ(At(e, 18, 4), Hex("0080 0010")) << "128 bits, TKIP";
  EXPECT_EQ(At(e, 28, 16), Seq(0x10, 16));
  // The transmit Michael key fills bytes 78 to 85 and the receive one 86 to 93. The different
  // starts, 0xA0 and 0xB0, would reveal a swap.
  EXPECT_EQ(At(e, 78, 8), Seq(0xA0, 8)) << "held transmit Michael key";
  EXPECT_EQ(At(e, 86, 8), Seq(0xB0, 8));
  // The held half must be used up, or a later key could pick up a stale Michael key.
  EXPECT_EQ(h->held_mic_valid, 0);
}

// A key whose command did not reach the firmware (no message buffer, or its write failed) is not
// reported as set, whichever of a WEP key's two commands it was.
TEST_F(Keys, AKeyCommandThatWasNotSentFailsTheKeySet) {
  kyr_hal_keyval ccm = Key(2, 16, 0x10), wep = Key(0, 13, 0x30);
  struct Case {
    const char* name;
    const kyr_hal_keyval* key;
    const UCHAR* mac;
    int fail_alloc_after;
    NTSTATUS send_status;
  };
  // The countdown picks the command that fails. A WEP key sends two, so 1 stops the copy at index
  // 4 and 2 stops the one at its own index; a pairwise key sends only one.
  const Case cases[] = {
      {"pairwise: no buffer", &ccm, kPeer, 1, STATUS_SUCCESS},
      {"pairwise: write failed", &ccm, kPeer, 0, STATUS_UNSUCCESSFUL},
      {"WEP: no buffer for the copy at index 4", &wep, nullptr, 1, STATUS_SUCCESS},
      {"WEP: no buffer for its own index", &wep, nullptr, 2, STATUS_SUCCESS},
  };
  for (const Case& c : cases) {
    usbhal::T().fail_alloc_after = c.fail_alloc_after;
    usbhal::T().send_status = c.send_status;
    // Starts as TRUE so that only an answer from the call itself can satisfy the check for
    // failure.
    HAL_BOOL ok = TRUE;
    Passive([&] { ok = kv3301SetKeyCacheEntry(ah, 5, c.key, c.mac, 0); });
    EXPECT_FALSE(ok) << c.name;
    // send_status stays in force until it is cleared, so both faults are removed before the same
    // key is set again, which must then succeed.
    usbhal::T().fail_alloc_after = 0;
    usbhal::T().send_status = STATUS_SUCCESS;
    Passive([&] { ok = kv3301SetKeyCacheEntry(ah, 5, c.key, c.mac, 0); });
    EXPECT_TRUE(ok) << c.name << ": without the fault";
  }
}

TEST_F(Keys, WepDefaultKeyGoesToIndexFourThenItsOwn) {
  kyr_hal_keyval wep = Key(0, 13, 0x30);
  Passive([&] { EXPECT_TRUE(kv3301SetKeyCacheEntry(ah, 1, &wep, nullptr, 1)); });
  auto cmds = Commands();
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(cmds[0].words[0], 4u);
  EXPECT_EQ(cmds[1].words[0], 1u);
  EXPECT_EQ(cmds[1].words[1], 1u) << "xor flag";
  for (int i = 0; i < 2; i++) {
    Bytes e = Entry(i);
    EXPECT_EQ(At(e, 0, 6), Bytes(6, 0));
    // 13 bytes are 104 bits, 0x0068, followed by type 0 for WEP.
    EXPECT_EQ(At(e, 18, 4), Hex("0068 0000"));
    EXPECT_EQ(At(e, 28, 16), Padded(Seq(0x30, 13), 16));
  }
}

TEST_F(Keys, CipherLayoutsAndRefusals) {
  struct Case {
    const char* name;
    kyr_hal_keyval key;
    bool ok;
    const char* type;  // bits and type at 18
    bool second_copy;
  };
  // The bit count comes from the key length: 16 bytes give 0x0080, 13 give 0x0068 and none gives
  // 0. An empty Clear key is still sent, while a 4-byte WEP key and type 6 are refused.
  const Case cases[] = {
      {"Ccmp", Key(2, 16, 0x40), true, "0080 0003", true},
      {"Ocb", Key(1, 16, 0x40), true, "0080 0002", true},
      {"Ckip", Key(3, 13, 0x40), true, "0068 0020", false},
      {"Clear", Key(5, 0, 0), true, "0000 0007", false},
      {"ShortWep", Key(0, 4, 0x40), false, "", false},
      {"UnknownType", Key(6, 16, 0x40), false, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so earlier commands must go before this case's are counted.
    ClearSent();
    HAL_BOOL ok = 0;
    Passive([&] { ok = kv3301SetKeyCacheEntry(ah, 5, &c.key, kPeer, 0); });
    EXPECT_EQ(ok != 0, c.ok);
    // A refusal must send nothing at all, so there is no entry to look at.
    if (!c.ok) {
      EXPECT_TRUE(Commands().empty());
      continue;
    }
    ASSERT_EQ(Commands().size(), 1u);
    EXPECT_EQ(Commands()[0].words[0], 4u);
    Bytes e = Entry(0);
    EXPECT_EQ(At(e, 18, 4), Hex(c.type));
    // Ccmp and Ocb carry the key twice. The second copy has its bit count at 60 and its value at
    // 62 to 77, ending just before the Michael keys at 78.
    if (c.second_copy) {
      EXPECT_EQ(At(e, 60, 2), Hex("0080"));
      EXPECT_EQ(At(e, 62, 16), At(e, 28, 16));
    } else {
      EXPECT_EQ(At(e, 60, 18), Bytes(18, 0));
    }
  }
}

TEST_F(Keys, PairwiseKeysAreRemovedWhereTheFirmwareHoldsThem) {
  kyr_hal_keyval a = Key(2, 16, 0x50), b = Key(2, 16, 0x60), group = Key(2, 16, 0x70);
  Passive([&] {
    kv3301SetKeyCacheEntry(ah, 4, &a, kPeer, 0);
    // Both pairwise keys land at firmware index 4, so this one replaces the key set through index
    // 4.
    kv3301SetKeyCacheEntry(ah, 5, &b, kPeer, 0);  // rekey: both at the firmware's index 4
    kv3301SetKeyCacheEntry(ah, 1, &group, nullptr, 0);
  });
  ClearSent();
  Passive([&] { kv3301ResetKeyCacheEntry(ah, 4); });
  EXPECT_TRUE(Commands().empty()) << "the old key's removal leaves the new key in place";
  // The driver's index is 5, but the removal must name index 4, where the firmware holds the key.
  Passive([&] { kv3301ResetKeyCacheEntry(ah, 5); });
  ASSERT_EQ(Commands().size(), 1u);
  EXPECT_EQ(Commands()[0].code, 29u);
  EXPECT_EQ(Commands()[0].words[0], 4u) << "the new key is removed from index 4";
  ClearSent();
  // With the pairwise key gone, index 4 no longer stands for a newer key, so resetting it sends a
  // removal again.
  Passive([&] {
    kv3301ResetKeyCacheEntry(ah, 1);
    kv3301ResetKeyCacheEntry(ah, 4);
  });
  auto cmds = Commands();
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(cmds[0].words[0], 1u);
  EXPECT_EQ(cmds[1].words[0], 4u) << "nothing pairwise left: by index";
}

// ---- GPIO and LEDs ----

using Leds = Kv3301Unit;

// Two steps are equal only if the code, the number of words and each word match, so an extra word
// fails the comparison too.
struct Step {
  std::uint32_t code;
  std::vector<std::uint32_t> words;
  bool operator==(const Step& o) const { return code == o.code && words == o.words; }
};
std::vector<Step> Transcript(const std::vector<Cmd>& cmds) {
  std::vector<Step> out;
  for (const Cmd& c : cmds) out.push_back({c.code, c.words});
  return out;
}

TEST_F(Leds, FirmwareModeFollowsTheLinkStates) {
  h->product_vendor = 0x1234;
  h->product_id = 0x0001;
  Passive([&] {
    for (ULONG s = 0; s <= 6; s++) kv3301SetLedState(ah, s);
  });
  std::vector<std::uint32_t> words;
  for (const Cmd& c : Commands()) {
    EXPECT_EQ(c.code, 33u);
    words.push_back(c.words[0]);
  }
  // States 0 to 4 give word 0, and states 5 and 6 give word 1.
  EXPECT_EQ(words, (std::vector<std::uint32_t>{0, 0, 0, 0, 0, 1, 1}));
  ClearSent();
  // The refresh sends the last state again; the loop ended at 6, hence a single word 1.
  Passive([&] { kv3301LedRefresh(ah); });
  EXPECT_EQ(Transcript(Commands()), (std::vector<Step>{{33, {1}}}));
}

TEST_F(Leds, DiscreteLedsShowPowerAndLink) {
  h->product_vendor = 0x3E10;
  h->product_id = 0x1001;
  Passive([&] { kv3301SetLedState(ah, 6); });
  // In command 24 the first word picks the LED and the second its level. LED 0 is 1 in states 6
  // and 3 and 0 in state 0; LED 1 is run by command 25 in state 6 and held at 0 in the other two.
  EXPECT_EQ(Transcript(Commands()), (std::vector<Step>{{24, {0, 1}}, {33, {1}}, {25, {1, 1, 2, 0}}}));
  ClearSent();
  Passive([&] {
    kv3301SetLedState(ah, 3);
    kv3301SetLedState(ah, 0);
  });
  EXPECT_EQ(Transcript(Commands()), (std::vector<Step>{{24, {0, 1}}, {24, {1, 0}}, {24, {0, 0}}, {24, {1, 0}}}));
  ClearSent();
  // The last call left state 0, so 6 is put in directly. The refresh then repeats commands 33 and
  // 25 but not the power LED's 24.
  h->led_state = 6;
  Passive([&] { kv3301LedRefresh(ah); });
  EXPECT_EQ(Transcript(Commands()), (std::vector<Step>{{33, {1}}, {25, {1, 1, 2, 0}}}));
}

TEST_F(Leds, OtherProductsOfTheListedVendorsHaveNoLed) {
  h->product_vendor = 0x3E52;
  h->product_id = 0x7777;
  Passive([&] {
    kv3301SetLedState(ah, 6);
    kv3301LedRefresh(ah);
  });
  EXPECT_TRUE(Commands().empty());
  // The state is still stored even though no command goes out.
  EXPECT_EQ(h->led_state, 6u);
  // Vendor and product decide together: product 0x0300 is discrete under 0x3E41 but
  // firmware-driven under 0x3E53, and 0x0301 under 0x3E41 has no LED.
  EXPECT_EQ(kv3301LedMethod(0x3E41, 0x0300), KV3301_LED_DISCRETE);
  EXPECT_EQ(kv3301LedMethod(0x3E41, 0x0301), KV3301_LED_NONE);
  EXPECT_EQ(kv3301LedMethod(0x3E53, 0x0300), KV3301_LED_FIRMWARE);
}

TEST_F(Leds, NoRadioSwitch) {
  kyr_hal_tunables.radioSwitch = 0;
  // All ones means the pin has no switch to read. With the tunable on, pin 0 reads 0 while pin 1
  // still reads all ones.
  EXPECT_EQ(kv3301GpioGet(ah, 0), 0xFFFFFFFFu);
  kyr_hal_tunables.radioSwitch = 1;
  EXPECT_EQ(kv3301GpioGet(ah, 0), 0u);
  EXPECT_EQ(kv3301GpioGet(ah, 1), 0xFFFFFFFFu);
  EXPECT_FALSE(kyr_hal_rfkill_asserted(ah)) << "KV3301 never asserts";
  // The tunable is global, so it is set back to 0 for the tests that follow.
  kyr_hal_tunables.radioSwitch = 0;
  EXPECT_TRUE(kv3301GpioCfgOutput(ah, 0));
  EXPECT_TRUE(Commands().empty());
}

// ---- rate tables ----

struct TableCase {
  const char* name;
  ULONG mode;
  UCHAR phy0;
  // rows as kb/s, code, 802.11 rate, control row
  std::vector<std::array<ULONG, 4>> rows;
};

std::vector<TableCase> TableCases() {
  // The 802.11 rate counts units of 500 kb/s, with 0x80 marking a basic rate: 6000 is 12, or 0x8C
  // with the mark, and 54000 is 108, or 0x6C. The last column is a row number in the same table,
  // so the 54000 row points to row 4, 24000.
  const std::vector<std::array<ULONG, 4>> a = {{6000, 0x0B, 0x8C, 0}, {9000, 0x0F, 0x12, 0},  {12000, 0x0A, 0x98, 2},
                                               {18000, 0x0E, 0x24, 2}, {24000, 0x09, 0xB0, 4}, {36000, 0x0D, 0x48, 4},
                                               {48000, 0x08, 0x60, 4}, {54000, 0x0C, 0x6C, 4}};
  // A rate code means a speed only within its own table: 0x0B is 6000 in A, 3000 in Half and 1500
  // in Quarter.
  return {
      {"A", 0x1, KYR_PHY_OFDM, a},
      {"Turbo", 0x2, KYR_PHY_TURBO, a},
      {"B", 0x4, KYR_PHY_CCK, {{1000, 0x1B, 0x82, 0}, {2000, 0x1A, 0x84, 1}, {5500, 0x19, 0x8B, 1}, {11000, 0x18, 0x96, 1}}},
      {"G",
       0x8,
       KYR_PHY_CCK,
       {{1000, 0x1B, 0x82, 0}, {2000, 0x1A, 0x84, 1}, {5500, 0x19, 0x8B, 2}, {11000, 0x18, 0x96, 3},
        {6000, 0x0B, 0x0C, 4}, {9000, 0x0F, 0x12, 4}, {12000, 0x0A, 0x18, 6}, {18000, 0x0E, 0x24, 6},
        {24000, 0x09, 0x30, 8}, {36000, 0x0D, 0x48, 8}, {48000, 0x08, 0x60, 8}, {54000, 0x0C, 0x6C, 8}}},
      {"G108",
       0x20,
       KYR_PHY_TURBO,
       {{6000, 0x0B, 0x8C, 0}, {12000, 0x0A, 0x98, 2}, {18000, 0x0E, 0x24, 2}, {24000, 0x09, 0xB0, 3},
        {36000, 0x0D, 0x48, 3}, {48000, 0x08, 0x60, 3}, {54000, 0x0C, 0x6C, 3}}},
      {"Xr",
       0x100,
       KYR_PHY_XR,
       {{250, 0x03, 0x81, 0}, {500, 0x07, 0x81, 0}, {1000, 0x02, 0x82, 1}, {2000, 0x06, 0x84, 2}, {3000, 0x01, 0x86, 3},
        {6000, 0x0B, 0x8C, 4}, {9000, 0x0F, 0x12, 4}, {12000, 0x0A, 0x98, 6}, {18000, 0x0E, 0x24, 6},
        {24000, 0x09, 0xB0, 8}, {36000, 0x0D, 0x48, 8}, {48000, 0x08, 0x60, 8}, {54000, 0x0C, 0x6C, 8}}},
      {"Half",
       0x200,
       KYR_PHY_OFDM,
       {{3000, 0x0B, 0x86, 0}, {4500, 0x0F, 0x09, 0}, {6000, 0x0A, 0x8C, 2}, {9000, 0x0E, 0x12, 2},
        {12000, 0x09, 0x98, 4}, {18000, 0x0D, 0x24, 4}, {24000, 0x08, 0x30, 4}, {27000, 0x0C, 0x36, 4}}},
      {"Quarter",
       0x400,
       KYR_PHY_OFDM,
       {{1500, 0x0B, 0x83, 0}, {2250, 0x0F, 0x04, 0}, {3000, 0x0A, 0x86, 2}, {4500, 0x0E, 0x09, 2},
        {6000, 0x09, 0x8C, 4}, {9000, 0x0D, 0x12, 4}, {12000, 0x08, 0x18, 4}, {13500, 0x0C, 0x1B, 4}}},
  };
}

class RateTables : public Kv3301Unit, public ::testing::WithParamInterface<TableCase> {};

TEST_P(RateTables, EveryRow) {
  const TableCase& c = GetParam();
  kyr_rate_table* t = kv3301GetRateTable(ah, c.mode);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->rateCount, c.rows.size());
  EXPECT_EQ(t->info[0].phy, c.phy0);
  for (std::size_t i = 0; i < c.rows.size(); i++) {
    const kyr_rate_table_entry& e = t->info[i];
    EXPECT_EQ(e.valid, 1) << i;
    EXPECT_EQ(e.rateKbps, c.rows[i][0]) << i;
    EXPECT_EQ(e.rateCode, c.rows[i][1]) << i;
    EXPECT_EQ(e.dot11Rate, c.rows[i][2]) << i;
    EXPECT_EQ(e.controlRate, c.rows[i][3]) << i;
    const bool cck = e.phy == KYR_PHY_CCK;
    // Only CCK rates above 1 Mb/s have a short-preamble form. Adding 0x04 to the code gives it:
    // 0x1A for 2 Mb/s becomes 0x1E.
    EXPECT_EQ(e.shortPreamble, cck && e.rateKbps > 1000 ? 0x04 : 0) << i;
    // The map must lead each code back to its own row.
    EXPECT_EQ(t->rateCodeToIndex[e.rateCode], i) << "map of " << i;
    EXPECT_NE(e.lpAckDuration, 0) << i;
  }
  // A second call must return the same table, not a new copy.
  EXPECT_EQ(kv3301GetRateTable(ah, c.mode), t);
}
INSTANTIATE_TEST_SUITE_P(Kv3301, RateTables, ::testing::ValuesIn(TableCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Kv3301Unit, RateMapIsBuiltOnceAndOtherModesHaveNoTable) {
  kyr_rate_table* b = kv3301GetRateTable(ah, 0x4);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->rateCodeToIndex[0x1B], 0);
  EXPECT_EQ(b->rateCodeToIndex[0x1E], 1) << "short-preamble code of 2 Mb/s";
  // 255 marks a code with no row in this table; 0x0B is an OFDM code and B has only CCK rows.
  EXPECT_EQ(b->rateCodeToIndex[0x0B], 255);
  // 14 bytes are 112 bits, or 112 us at 1 Mb/s; with the 192 us long preamble and header and the
  // 10 us SIFS that makes 314.
  EXPECT_EQ(b->info[0].lpAckDuration, 314) << "14 bytes at 1 Mb/s";
  b->rateCodeToIndex[0x0B] = 7;  // the map is not rebuilt
  EXPECT_EQ(kv3301GetRateTable(ah, 0x4)->rateCodeToIndex[0x0B], 7);
  // The table outlives this test, so the changed entry is put back.
  b->rateCodeToIndex[0x0B] = 255;
  // The mode must match one table exactly: 0x3 joins the bits of A and Turbo and still gets null.
  for (ULONG mode : {0x0u, 0x10u, 0x40u, 0x80u, 0x800u, 0x3u}) EXPECT_EQ(kv3301GetRateTable(ah, mode), nullptr) << mode;
}

}  // namespace
}  // namespace kv3301test
