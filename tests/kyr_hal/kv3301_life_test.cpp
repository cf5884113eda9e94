// KV3301 object life on the faked transport: attach and its failures, the capability block,
// Reset onto channels, the simple operations, the Start, Stop, Tick and beacon-miss hooks.
#include <platform/faults.h>
#include <platform/verifier.h>

#include <optional>

#include "kv3301_unit.h"
#include "kyr_hal/kyr_hal_params.h"
#include "usb/kyrusb.h"

namespace kv3301test {
namespace {

// Two kinds of test share this fixture: attach tests call Attach and get a new object bound to
// `usb`, while the others work on the `ah` and `h` of Kv3301Unit and never fill `attached`.
struct Life : Kv3301Unit {
  kyrusb_softc usb{};
  FakeFirmware fw;
  // The object the destructor must still detach. A test that detaches its own object sets this to
  // null, or lets a later Attach overwrite it; otherwise the object would be detached twice.
  kyr_hal* attached = nullptr;
  HAL_STATUS status = 0xFF;

  Life() { kyrfake::Allocs().Reset(); }
  ~Life() override {
    if (attached != nullptr) Passive([&] { kv3301Detach(attached); });
    // The tunable is global and CapabilityBlockAndAnswers leaves it at 1, so it goes back to 0
    // here before another test attaches.
    kyr_hal_tunables.radioSwitch = 0;
  }
  // Attaches with the fake firmware answering.
  kyr_hal* Attach() {
    // `out` is still null while the attach exchanges messages with the firmware, so the reply
    // lambda can't use it and goes through usb.HalHandle instead.
    kyr_hal* out = nullptr;
    Passive([&] {
      // The reply hook reaches the object the attach allocates through the transport's handle.
      fw.deliver = [this](PUCHAR m, USHORT n) { return kv3301RecvMsg(usb.HalHandle, m, n); };
      // The fake firmware answers from the bytes of each sent message and passes its reply to
      // `deliver`, which leads back into kv3301RecvMsg while the attach is still running.
      usbhal::T().reply = [this](const usbhal::Sent& s) { fw.Answer(s.bytes); };
      out = kv3301Attach(0x3301, nullptr, 0, &usb, &status);
    });
    // A failed attach stores null here, which leaves the destructor nothing to detach.
    attached = out;
    return out;
  }
  // Writes the private channel table directly, which is where a reset looks its channel up. There
  // is no bounds check, so the list must fit ah_channels.
  void Channels(std::initializer_list<kyr_hal_channel_int> list) {
    ULONG n = 0;
    for (const auto& c : list) h->priv.ah_channels[n++] = c;
    h->priv.ah_nchan = n;
  }
};

// Words 1 and 64 of the fake EEPROM feed product_vendor and product_id; the second is stored as
// 0x1000 and expected as 0x1001.
TEST_F(Life, AttachRunsItsStepsInOrderAndFillsTheObject) {
  fw.eeprom[1] = 0x3E10;
  fw.eeprom[64] = 0x1000;
  fw.modes = KV3301_MODE_11B | KV3301_MODE_11G | KV3301_MODE_TURBO2;
  // Wider than 16 bits, so that the cut to 0x2345 shows in both places that keep the domain.
  fw.regdomain = 0x12345;
  kyr_hal* a = Attach();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(status, HAL_OK);
  // A command without payload is recorded with 0 as its first word, so {1, 0} means code 1 alone.
  // The expected order is the start sequence 1, 2, 5, 8, the modes query, two EEPROM reads, the
  // regulatory domain, the MAC address and the key cache reset.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> journal;  // code, first word
  for (const Cmd& c : Commands()) journal.push_back({c.code, c.words.empty() ? 0 : c.words[0]});
  EXPECT_EQ(journal, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{
                         {1, 0}, {2, 0}, {5, 16}, {8, 0}, {4, 13}, {66, 1}, {66, 64}, {4, 10}, {6, 11}, {28, 0}}));
  EXPECT_EQ(Commands()[0].seq, 1u) << "the first message after attach";
  kv3301_hal* o = KV3301(a);
  EXPECT_EQ(usb.HalHandle, a);
  EXPECT_EQ(usb.RecvMsg, kv3301RecvMsg);
  EXPECT_EQ(usb.GetTxFrame, kv3301GetTxFrame);
  EXPECT_EQ(usb.PollRadioSwitch, nullptr);
  EXPECT_NE(std::find(kyrfake::Calls().begin(), kyrfake::Calls().end(), "kyrusb_start_msgin"), kyrfake::Calls().end());
  UCHAR mac[6], mask[6];
  kv3301GetMacAddress(a, mac);
  kv3301GetBssIdMask(a, mask);
  EXPECT_EQ(Bytes(mac, mac + 6), fw.mac);
  EXPECT_EQ(Bytes(mask, mask + 6), Bytes(6, 0xff));
  EXPECT_EQ(o->product_vendor, 0x3E10);
  EXPECT_EQ(o->product_id, 0x1001);
  EXPECT_EQ(o->ee.ee_regdomain, 0x2345) << "low 16 bits";
  EXPECT_EQ(o->priv.ah_caps.eepromRegDomain, 0x2345);
  // The journal above holds just two EEPROM reads, words 1 and 64, so the version, calibration and
  // revision values checked from here on don't come from further reads.
  EXPECT_EQ(o->ee.ee_version, 0x4008);
  EXPECT_EQ(o->cal.numChannels5G, 10);
  EXPECT_EQ(o->cal.cal11g[2].calWord, 11);
  EXPECT_EQ(o->cal.calFreq11b[0], 2312);
  EXPECT_EQ(o->cal.calFreq11g[1], 2447);
  EXPECT_EQ(o->priv.ah_macFamily, 5u);
  EXPECT_EQ(o->priv.ah_macRev, 67);
  EXPECT_EQ(o->priv.ah_phyRev, 0x46);
  // -1 stands for no connection; creating one makes it 0, and a stop puts it back to -1.
  EXPECT_EQ(o->conn_id, -1);
  EXPECT_EQ(o->beacon_interval, 100u);
  EXPECT_EQ(o->bmiss_threshold, 10);
  EXPECT_EQ(a->GetNoiseAdjust, kv3301GetNoiseAdjust);
  EXPECT_EQ(kv3301GetWirelessModes(a), 0x04u | 0x28u) << "11b and 108g-capable 11g";
}

// The body runs once without and once with the radio switch, because the tunable must be set
// before the attach that reads it. Each round detaches its own object.
TEST_F(Life, CapabilityBlockAndAnswers) {
  for (int rs : {0, 1}) {
    kyr_hal_tunables.radioSwitch = static_cast<UCHAR>(rs);
    usbhal::T().sent.clear();
    kyr_hal* a = Attach();
    ASSERT_NE(a, nullptr);
    const kyr_hal_caps& c = KYR_HAL_PRIV(a)->ah_caps;
    // Bit 25 follows the radio switch and the rest is fixed: the sum is 0x13D21B without the
    // switch and 0x213D21B with it.
    ULONG expect_bits = 1u << 0 | 1u << 1 | 1u << 3 | 1u << 4 | 1u << 9 | 1u << 12 | 1u << 14 | 1u << 15 | 1u << 16 |
                        1u << 17 | 1u << 20 | (rs ? 1u << 25 : 0);
    EXPECT_EQ(c.capBits, expect_bits);
    // The 11b bit 0x04 plus the 11g bit 0x08. The default fake firmware doesn't report the 2 GHz
    // turbo mode that adds 0x20 in the test above.
    EXPECT_EQ(c.wirelessModes, 0x0Cu);
    EXPECT_EQ(c.totalQueues, 6);
    EXPECT_EQ(c.keyCacheSize, 128);
    EXPECT_EQ(c.low5GhzChan, 4915);
    EXPECT_EQ(c.high5GhzChan, 6100);
    EXPECT_EQ(c.low2GhzChan, 2312);
    EXPECT_EQ(c.high2GhzChan, 2500);
    EXPECT_EQ(c.word4, 4);
    EXPECT_EQ(c.cap36, 6);
    EXPECT_EQ(c.txPowerS16, 63);
    EXPECT_EQ(KYR_HAL_PRIV(a)->ah_rfsilentEnabled, static_cast<ULONG>(rs));
    // The KV3301 column: (type, subtype) -> answer.
    struct Q {
      ULONG type, sub;
      HAL_STATUS answer;
    };
    // Type 25 is the one whose answer depends on the switch, 0 with it and 13 without. For type 1
    // the subtype decides: 0, 2, 4, 5 and 127 answer 0, while 1 and 3 answer 13.
    const Q table[] = {{1, 0, 0},  {1, 1, 13}, {1, 2, 0},  {1, 3, 13}, {1, 4, 0},   {1, 5, 0},   {1, 127, 0},
                       {2, 0, 0},  {3, 0, 0},  {4, 0, 1},  {5, 0, 13}, {6, 0, 0},   {8, 0, 12},  {9, 0, 0},
                       {10, 0, 13}, {12, 0, 13}, {13, 0, 0}, {14, 0, 0}, {16, 0, 13}, {17, 0, 13}, {18, 0, 0},
                       {19, 0, 13}, {20, 0, 13}, {21, 0, 13}, {22, 0, 0}, {23, 0, 0},  {24, 0, 13}, {25, 3, rs ? 0u : 13u},
                       {25, 0, rs ? 0u : 13u}, {26, 0, 13}, {27, 0, 13}, {30, 0, 13}, {37, 0, 13}, {38, 0, 12}};
    for (const Q& q : table) {
      ULONG result = 0;
      EXPECT_EQ(a->ops.GetCapability(a, q.type, q.sub, &result), q.answer) << q.type << "/" << q.sub << " radioSwitch " << rs;
    }
    // Channel edges come from the EEPROM block the attach filled (11b from capability 13).
    USHORT low = 0, high = 0;
    // The 2 GHz upper edge is 2732 here although the capability block says 2500, so the two limits
    // must not be taken for one value. The 5 GHz edges agree with the block.
    EXPECT_TRUE(a->ops.GetChannelEdges(a, KYR_CHAN_2GHZ, &low, &high));
    EXPECT_EQ(low, 2312);
    EXPECT_EQ(high, 2732);
    EXPECT_TRUE(a->ops.GetChannelEdges(a, KYR_CHAN_5GHZ, &low, &high));
    EXPECT_EQ(low, 4915);
    EXPECT_EQ(high, 6100);
    // Type 6 hands its number back through the result pointer; it is the key cache size of the
    // capability block.
    ULONG keys = 0;
    a->ops.GetCapability(a, 6, 0, &keys);
    EXPECT_EQ(keys, 128u);
    EXPECT_EQ(a->ops.GpioGet(a, 0), rs ? 0u : 0xFFFFFFFFu) << "no switch: the byte stays 0";
    Passive([&] { kv3301Detach(a); });
    // The object is gone, so the destructor must not see it when the last round ends.
    attached = nullptr;
  }
}

// Each case breaks the attach at a later point than the one before, and each must leave no
// allocation, no message buffer and no hook behind.
TEST_F(Life, AttachFailuresGiveTheirStatusAndFreeEverything) {
  struct Case {
    const char* name;
    std::function<void(Life&)> arrange;
    HAL_STATUS status;
    // False where the object itself could not be allocated, since nothing was started then. In the
    // other cases the attach has to send STOP1 on its way out.
    bool stop_sent;
  };
  // The fail counters name the allocation to refuse, 1 being the first. A refused message buffer
  // is a single refusal: in StartSequence the first start command gets none, yet the STOP1 that
  // follows gets its own.
  const Case cases[] = {
      {"NoMemory", [](Life&) { kyrfake::Allocs().fail_after = 1; }, HAL_ENOMEM, false},
      {"StartSequence", [](Life&) { usbhal::T().fail_alloc_after = 1; }, HAL_EIO, true},
      {"NoModesAnswer", [](Life& t) { t.fw.answer_modes = false; }, HAL_EEBADSUM, true},
      {"MacOfFourBytes", [](Life& t) { t.fw.mac_length = 4; }, HAL_EEBADSUM, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fw = FakeFirmware();
    usbhal::T().Reset();
    kyrfake::Allocs().Reset();
    kyrfake::Calls().clear();
    // The softc starts zeroed, so a hook found after the attempt can only be one that this attach
    // left set.
    usb = kyrusb_softc{};
    // The fault is armed after the resets above, which would otherwise wipe it out.
    c.arrange(*this);
    EXPECT_EQ(Attach(), nullptr);
    EXPECT_EQ(status, c.status);
    EXPECT_TRUE(kyrfake::Allocs().live.empty()) << "object freed";
    EXPECT_EQ(usbhal::T().live_buffers, 0);
    bool stop = false;
    for (const Cmd& cmd : Commands()) stop = stop || cmd.code == KV3301_CMD_STOP1;
    EXPECT_EQ(stop, c.stop_sent);
    EXPECT_EQ(usb.HalHandle, nullptr) << "hooks cleared";
    EXPECT_EQ(usb.RecvMsg, nullptr);
  }
}

// A missing regulatory domain doesn't fail the attach. With 11 failures the eleventh query fails
// too and the domain stays 0; with 10 failures the eleventh query is answered and the domain is
// 0x10. Both runs therefore count eleven queries.
TEST_F(Life, RegulatoryQueryIsTriedElevenTimesThenZero) {
  fw.regdomain_failures = 11;
  kyr_hal* a = Attach();
  ASSERT_NE(a, nullptr);
  int asked = 0;
  for (const Cmd& c : Commands()) asked += c.code == 4 && c.words[0] == 10;
  EXPECT_EQ(asked, 11);
  EXPECT_EQ(KV3301(a)->ee.ee_regdomain, 0);
  // `attached` may keep the old pointer here, because the Attach below overwrites it before the
  // destructor runs.
  Passive([&] { kv3301Detach(a); });
  fw = FakeFirmware();
  fw.regdomain_failures = 10;
  // Without this the second count would include the eleven queries of the first attach.
  usbhal::T().sent.clear();
  a = Attach();
  asked = 0;
  for (const Cmd& c : Commands()) asked += c.code == 4 && c.words[0] == 10;
  EXPECT_EQ(asked, 11);
  EXPECT_EQ(KV3301(a)->ee.ee_regdomain, 0x10) << "the eleventh answered";
}

TEST_F(Life, DetachStopsPipesClearsHooksAndFrees) {
  kyr_hal* a = Attach();
  ASSERT_NE(a, nullptr);
  // Drops the calls recorded during the attach, because the comparison below covers the whole list
  // and its order, with the message-in pipe stopped last.
  kyrfake::Calls().clear();
  Passive([&] { kv3301Detach(a); });
  attached = nullptr;
  EXPECT_EQ(kyrfake::Calls(), (std::vector<std::string>{"kyrusb_stop_tx", "kyrusb_stop_rx", "kyrusb_stop_msgout",
                                                         "kyrusb_stop_msgin"}));
  EXPECT_EQ(usb.HalHandle, nullptr);
  EXPECT_EQ(usb.Tick, nullptr);
  EXPECT_TRUE(kyrfake::Allocs().live.empty());
}

// ---- Reset ----

constexpr kyr_hal_channel_int kCh1{2412, 0xA0, 0, 20, 30, 0, 0, 0, 0x11};
constexpr kyr_hal_channel_int kCh6g{2437, 0xC0, 0, 20, 30, 0, 0, 0, 0x12};
// The flags of kCh1 plus 0x200, which is what turns the device flags from 0x1200 into 0x1210 in
// the table below.
constexpr kyr_hal_channel_int kCh11p{2462, 0x2A0, 0, 20, 30, 0, 0, 0, 0x11};
constexpr kyr_hal_channel_int kCh36{5180, 0x140, 0, 17, 34, 0, 3, 0, 0x10};
// The flags of kCh36 plus 0x10 for turbo. That changes the device flags from 0x2400 to 0x2500 and
// drops the flush, command 16, before the reset.
constexpr kyr_hal_channel_int kCh40t{5200, 0x150, 0, 17, 34, 0, 0, 0, 0x13};
// Has 0x40 alone, with neither the 0x80 of the 2 GHz channels above nor the 0x100 of the 5 GHz
// ones, so no band can be told from it.
constexpr kyr_hal_channel_int kOfdmOnly{5240, 0x40, 0, 17, 34, 0, 0, 0, 0x10};

// Makes the public form a caller passes to a reset. It leaves out the conformance test limit, so
// the limit expected in command 53 has to come from the matching entry in ah_channels.
kyr_hal_channel Pub(const kyr_hal_channel_int& c) {
  return {c.channel, c.channelFlags, c.privFlags, c.maxRegTxPower, c.maxTxPower, c.minTxPower};
}

struct ResetCase {
  const char* name;
  kyr_hal_channel_int chan;
  std::uint32_t dev_flags;
  std::vector<std::uint32_t> codes;  // after the reset
  std::uint32_t rates;               // count of the 39 rate set
  UCHAR top_rate;
};

class ResetTable : public Life, public ::testing::WithParamInterface<ResetCase> {};

TEST_P(ResetTable, ChannelKindGivesCommand53AndTheRateSet) {
  const ResetCase& c = GetParam();
  Channels({kCh1, kCh6g, kCh11p, kCh36, kCh40t, kOfdmOnly});
  h->priv.ah_caps.eepromRegDomain = 0x10;
  // Stands for an existing connection, as kv3301WriteAssocId leaves it after command 12.
  h->conn_id = 0;
  kyr_hal_channel ch = Pub(c.chan);
  HAL_BOOL ok = 0;
  // The 1 after `ah` is the operating mode, checked at the end through ah_opmode. The 1 before the
  // null status asks for a channel change.
  Passive([&] { ok = kv3301Reset(ah, 1, &ch, 0, 0, 0, 0, 1, nullptr); });
  ASSERT_TRUE(ok);
  EXPECT_EQ(Codes(), c.codes);
  const auto cmds = Commands();
  for (const Cmd& cmd : cmds) {
    if (cmd.code == KV3301_CMD_RESET) {
      EXPECT_EQ(cmd.words, (std::vector<std::uint32_t>{c.dev_flags, c.chan.channel, (std::uint32_t)c.chan.maxTxPower,
                                                       c.chan.conformanceTestLimit, 0, 1, 0}));
    }
    if (cmd.code == KV3301_CMD_SET_RATES) {
      EXPECT_EQ(cmd.words[0], 0u);
      EXPECT_EQ(cmd.words[2], 33u);
      // The rate block is 33 bytes, a count byte and 32 rate bytes, so the count is the top byte
      // of word 3. With the rates 82 84 0b 16 that word is 0x0482840B and the shift gives 4.
      EXPECT_EQ(cmd.words[3] >> 24, c.rates);
    }
  }
  EXPECT_EQ(h->cur_chan.channel, c.chan.channel);
  EXPECT_EQ(h->top_rate, c.top_rate);
  EXPECT_EQ(h->priv.ah_opmode, 1u);
}
// The CCK channels give 4 rates with top rate 0x18. The OFDM ones give 12, or 8 under turbo, with
// top rate 0x0C.
INSTANTIATE_TEST_SUITE_P(
    Kv3301, ResetTable,
    ::testing::Values(ResetCase{"Cck", kCh1, 0x1200, {16, 53, 33, 39}, 4, 0x18},
                      ResetCase{"G", kCh6g, 0x1400, {16, 53, 33, 39}, 12, 0x0C},
                      ResetCase{"Passive", kCh11p, 0x1210, {16, 53, 33, 39}, 4, 0x18},
                      ResetCase{"A", kCh36, 0x2400, {16, 53, 33, 39}, 12, 0x0C},
                      ResetCase{"Turbo", kCh40t, 0x2500, {53, 33, 39}, 8, 0x0C}),
    [](const auto& info) { return std::string(info.param.name); });

// Two separate refusals: kCh6g isn't in the table at all, while kOfdmOnly is listed but has no
// band.
TEST_F(Life, ResetRefusesUnlistedAndBandlessChannels) {
  Channels({kCh1, kOfdmOnly});
  kyr_hal_channel unlisted = Pub(kCh6g), bandless = Pub(kOfdmOnly);
  // Each flag starts as the opposite of what is expected, so a result that was never written can't
  // pass.
  HAL_BOOL a = 1, b = 1, c = 0;
  Passive([&] {
    a = kv3301Reset(ah, 1, &unlisted, 0, 0, 0, 0, 1, nullptr);
    b = kv3301Reset(ah, 1, &bandless, 0, 0, 0, 0, 1, nullptr);
    c = kv3301Reset(ah, 1, &bandless, 0, 0, 0, 0, 0, nullptr);  // no channel change: no band needed
  });
  EXPECT_FALSE(a);
  EXPECT_FALSE(b);
  EXPECT_TRUE(c);
}

// Command 53 is built once more when its message buffer was refused: one refusal and the reset
// succeeds, two and it fails. A write the transport gave up is not sent again.
TEST_F(Life, ResetCommandIsBuiltAgainOnceAfterARefusedBuffer) {
  Channels({kCh1, kCh40t});
  // A flush would need a message buffer of its own, and the armed refusals would hit it instead of
  // command 53.
  kyr_hal_channel turbo = Pub(kCh40t);  // no transmit flush before command 53
  struct Case {
    const char* name;
    std::uint64_t refusals;
    NTSTATUS send_status;
    bool ok;
    // Counts the messages that reached the transport. A write that then fails is still counted, so
    // the last case expects 1 although the reset fails.
    std::size_t sent53;
  };
  const Case cases[] = {
      {"no fault", 0, STATUS_SUCCESS, true, 1},
      {"one refused buffer", 1, STATUS_SUCCESS, true, 1},
      {"two refused buffers", 2, STATUS_SUCCESS, false, 0},
      {"the write failed", 0, STATUS_UNSUCCESSFUL, false, 1},
  };
  for (const Case& c : cases) {
    usbhal::T().sent.clear();
    usbhal::T().send_status = c.send_status;
    // Fails pool allocations that carry the transport's tag, and the count set next limits how
    // many. With 1 the second build of the command gets its buffer; with 2 both builds are
    // refused.
    plat::faults::Rule r = plat::faults::Rule::EveryHit("pool.alloc", plat::mem::TagString(KYRUSB_POOL_TAG));
    r.count = c.refusals;
    std::optional<plat::faults::ScopedRule> rule;
    // The rule lives until the end of this round, so the refusals of one case can't reach the
    // next.
    if (c.refusals != 0) rule.emplace(r);
    HAL_BOOL ok = !c.ok;
    Passive([&] { ok = kv3301Reset(ah, 1, &turbo, 0, 0, 0, 0, 1, nullptr); });
    EXPECT_EQ(ok != 0, c.ok) << c.name;
    std::size_t sent53 = 0;
    for (const Cmd& cmd : Commands()) sent53 += cmd.code == KV3301_CMD_RESET;
    EXPECT_EQ(sent53, c.sent53) << c.name;
    if (rule) {
      // Shows that the refusals really struck, so a success after one refusal is a second build
      // and not an injection that missed.
      EXPECT_EQ(rule->fired(), c.refusals) << c.name;
    }
    usbhal::T().send_status = STATUS_SUCCESS;
  }
}

// While large_frames is set, a move between non-turbo channels changes cur_chan alone. A change
// into or out of turbo still goes to the firmware; the way out starts with the flush, 16, and the
// way in does not.
TEST_F(Life, LargeFramesHoldNonTurboChangesFromTheFirmware) {
  Channels({kCh1, kCh6g, kCh40t});
  h->conn_id = 0;
  h->large_frames = 1;
  kyr_hal_channel c1 = Pub(kCh1), c6 = Pub(kCh6g), t = Pub(kCh40t);
  Passive([&] {
    EXPECT_TRUE(kv3301Reset(ah, 1, &c1, 0, 0, 0, 0, 1, nullptr));
    EXPECT_TRUE(kv3301Reset(ah, 1, &c6, 0, 0, 0, 0, 1, nullptr));
  });
  EXPECT_TRUE(Commands().empty()) << "neither 53 nor 39";
  EXPECT_EQ(h->cur_chan.channel, 2437);
  Passive([&] { kv3301Reset(ah, 1, &t, 0, 0, 0, 0, 1, nullptr); });
  EXPECT_EQ(Codes(), (std::vector<std::uint32_t>{53, 33, 39})) << "to turbo";
  ClearSent();
  Passive([&] { kv3301Reset(ah, 1, &c1, 0, 0, 0, 0, 1, nullptr); });
  EXPECT_EQ(Codes(), (std::vector<std::uint32_t>{16, 53, 33, 39})) << "from turbo";
}

// Slot times from 6 to 2978 microseconds are accepted. Just 9 sends the word 1, short slot; the
// other accepted values send 0, and a refused value sends nothing.
TEST_F(Life, SlotTimeBounds) {
  struct Case {
    ULONG us;
    bool ok;
    int word;  // -1: nothing sent
  };
  for (Case c : {Case{5, false, -1}, Case{6, true, 0}, Case{9, true, 1}, Case{20, true, 0}, Case{2978, true, 0},
                 Case{2979, false, -1}}) {
    ClearSent();
    HAL_BOOL ok = 0;
    Passive([&] { ok = kv3301SetSlotTime(ah, c.us); });
    EXPECT_EQ(ok != 0, c.ok) << c.us;
    if (c.word < 0) {
      EXPECT_TRUE(Commands().empty()) << c.us;
    } else {
      ASSERT_EQ(Commands().size(), 1u);
      EXPECT_EQ(Commands()[0].code, 47u);
      EXPECT_EQ(Commands()[0].words[0], static_cast<std::uint32_t>(c.word)) << c.us;
    }
  }
}

// Command 34 goes out on each call, while 12, which creates the connection, needs a real BSSID and
// no connection yet. The broadcast address therefore sends 34 alone, and the second call with the
// same BSSID doesn't repeat 12.
TEST_F(Life, AssocIdCreatesTheConnectionOncePerStop) {
  const UCHAR bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, bssid[6] = {0, 0x11, 0x22, 0x33, 0x44, 0x55};
  Passive([&] { kv3301WriteAssocId(ah, bcast, 0); });
  EXPECT_EQ(Codes(), (std::vector<std::uint32_t>{34}));
  ClearSent();
  Passive([&] {
    kv3301WriteAssocId(ah, bssid, 3);
    kv3301WriteAssocId(ah, bssid, 3);
  });
  EXPECT_EQ(Codes(), (std::vector<std::uint32_t>{34, 12, 34}));
  EXPECT_EQ(h->conn_id, 0);
  EXPECT_EQ(Bytes(h->bssid, h->bssid + 6), Bytes(bssid, bssid + 6));
  ClearSent();
  Passive([&] {
    kv3301Stop(ah);
    kv3301WriteAssocId(ah, bssid, 3);
  });
  EXPECT_EQ(Codes(), (std::vector<std::uint32_t>{33, 11, 9, 34, 12})) << "LED off, stop, then a new connection";
}

TEST_F(Life, SimpleOperations) {
  HAL_STATUS st = 0;
  Passive([&] { EXPECT_TRUE(kv3301SetRegulatoryDomain(ah, 0x3a, &st)); });
  EXPECT_EQ(st, 1u);
  ASSERT_EQ(Commands().size(), 1u);
  EXPECT_EQ(Commands()[0].code, 32u);
  EXPECT_EQ(Commands()[0].words[0], 0x3au);
  // Both table entries hold one function, so a call through SetTxPowerLevel takes the same path as
  // a regulatory domain change.
  EXPECT_EQ(ah->ops.SetTxPowerLevel, ah->ops.SetRegulatoryDomain);

  EXPECT_TRUE(kv3301PhyDisable(ah));
  EXPECT_EQ(h->power_state, KV3301_POWER_RADIO_OFF);
  EXPECT_TRUE(kv3301Disable(ah));
  EXPECT_EQ(h->power_state, KV3301_POWER_RADIO_OFF | KV3301_POWER_DOWN);
  // PhyDisable sets the state to radio off alone: it drops the power-down bit that Disable has
  // just added.
  EXPECT_TRUE(kv3301PhyDisable(ah));
  EXPECT_EQ(h->power_state, KV3301_POWER_RADIO_OFF);
  EXPECT_EQ(kv3301SetInterrupts(ah, 0x40000), 0u);
  // The return value is the mask being replaced, here the 0x40000 from the call before.
  EXPECT_EQ(kv3301SetInterrupts(ah, 0x10000), 0x40000u);
  EXPECT_EQ(kv3301GetInterrupts(ah), 0x10000u);
  // The interval is the low part, 0x64 or 100; the high bit 0x800000 must not end up in it.
  kv3301BeaconInit(ah, 0, 0x800064);
  EXPECT_EQ(h->beacon_interval, 100u);
  // The state is laid out byte by byte, so offsets 8 and 26 must follow any change to the layout
  // of kyr_beacon_state.
  UCHAR bs[32] = {};
  bs[8] = 200;    // interval 200 TU
  bs[26] = 40;    // beacon-miss threshold
  kv3301SetStationBeaconTimers(ah, reinterpret_cast<const kyr_beacon_state*>(bs));
  EXPECT_EQ(h->beacon_interval, 200u);
  EXPECT_EQ(h->bmiss_threshold, 40);
  h->stats.fcs_bad = 7;
  kv3301ResetStats(ah);
  EXPECT_EQ(h->stats.fcs_bad, 0u);
  // A reset of the statistics clears the counters but puts both levels at 20, not 0.
  EXPECT_EQ(h->stats.ofdm_level, 20u);
  EXPECT_EQ(h->stats.cck_level, 20u);
  const UCHAR mac[6] = {1, 2, 3, 4, 5, 6};
  EXPECT_TRUE(kv3301SetMacAddress(ah, mac));
  EXPECT_TRUE(kv3301SetBssIdMask(ah, mac));
  EXPECT_EQ(Bytes(h->priv.ah_addr.bssid_mask, h->priv.ah_addr.bssid_mask + 6), Bytes(mac, mac + 6));
  ULONG v = 0;
  EXPECT_TRUE(kv3301SetRadioMode(ah, 2, &v));
  EXPECT_TRUE(kv3301SetPowerMode(ah, 2, 1));
  EXPECT_EQ(h->power_mode, 2u);
  EXPECT_EQ(Commands().size(), 1u) << "none of these but 32 talks to the firmware";
}

TEST_F(Life, WirelessModesAndNoise) {
  struct Modes {
    USHORT a, t5off, b, g, t2off;
    ULONG expect;
  };
  // The 5 GHz mode gives 0x01 and its turbo 0x42, 11b gives 0x04, 11g 0x08 and the 2 GHz turbo
  // 0x20. With everything on that adds up to 0x6F. The two turbo fields are disable flags, so 0
  // switches turbo on.
  for (Modes m : {Modes{1, 1, 0, 0, 1, 0x01}, Modes{1, 0, 0, 0, 1, 0x43}, Modes{0, 1, 1, 1, 1, 0x0C},
                  Modes{0, 1, 1, 1, 0, 0x2C}, Modes{1, 0, 1, 1, 0, 0x6F}}) {
    h->ee.ee_Amode = m.a;
    h->ee.ee_turbo5Disable = m.t5off;
    h->ee.ee_Bmode = m.b;
    h->ee.ee_Gmode = m.g;
    h->ee.ee_turbo2Disable = m.t2off;
    EXPECT_EQ(kv3301GetWirelessModes(ah), m.expect);
  }
  struct Noise {
    USHORT mhz;
    SHORT adjust;
  };
  // The adjustment doesn't simply rise with frequency: 5180 gives 1 but 5210 gives 0. The pair
  // 5790 and 5791 pins the exact step from 10 to 11.
  for (Noise n : {Noise{2412, 0}, Noise{2484, 0}, Noise{3001, 1}, Noise{5180, 1}, Noise{5210, 0}, Noise{5380, 2},
                  Noise{5500, 4}, Noise{5745, 10}, Noise{5791, 11}, Noise{5790, 10}}) {
    kyr_hal_channel c{n.mhz, 0, 0, 0, 0, 0};
    EXPECT_EQ(kv3301GetNoiseAdjust(ah, &c), n.adjust) << n.mhz;
  }
}

// A hundred ticks make one second. At the end of each second the flag survives if large frames
// were counted, and the count goes back to 0. With 3 counted, the first second keeps the flag and
// the second one clears it.
TEST_F(Life, TickDecaysTheLargeFrameFlagAndRefreshesTheLed) {
  h->large_frames = 1;
  h->large_count = 3;
  Passive([&] {
    for (int i = 0; i < 100; i++) kv3301Tick(ah);
  });
  EXPECT_EQ(h->large_frames, 1) << "frames were counted in that second";
  EXPECT_EQ(h->large_count, 0);
  Passive([&] {
    for (int i = 0; i < 100; i++) kv3301Tick(ah);
  });
  EXPECT_EQ(h->large_frames, 0);
  EXPECT_TRUE(Commands().empty());
  Passive([&] {
    for (int i = 0; i < 800; i++) kv3301Tick(ah);
  });
  EXPECT_EQ(Codes(), (std::vector<std::uint32_t>{33})) << "LED refresh at the 1000th tick";
}

TEST_F(Life, BeaconMissAfterTwentyQuietWindowsAndAFrameRestartsTheCount) {
  const UCHAR bssid[6] = {0, 0x11, 0x22, 0x33, 0x44, 0x55};
  std::memcpy(h->bssid, bssid, 6);
  h->priv.ah_opmode = KV3301_OPMODE_STA;
  // A beacon's first byte is 0x80, and bytes 10 to 15 hold the transmitter address, which is what
  // ties the frame to our BSS here.
  UCHAR beacon[24] = {0x80};
  std::memcpy(beacon + 10, bssid, 6);
  // Returns the tick of the first reported miss, or -1 after 1000 ticks. The frame is counted
  // before that tick's check, and -1 for frame_at never matches. Object state carries over from
  // one call to the next.
  auto ticks_to_miss = [&](int frame_at) {
    for (int t = 1; t <= 1000; t++) {
      if (t == frame_at) kv3301CountBssFrame(ah, beacon, sizeof beacon);
      if (kv3301CheckBeaconMiss(ah)) return t;
    }
    return -1;
  };
  EXPECT_EQ(ticks_to_miss(-1), 200) << "20 windows of 100 ms";
  // Tick 95 falls in the tenth window, ticks 91 to 100. The count starts again after it, and 20
  // quiet windows of 10 ticks more end at tick 300.
  EXPECT_EQ(ticks_to_miss(95), 300) << "one frame in the tenth window";
  h->bmiss_threshold = 40;
  // Threshold 40 takes 40 windows, while the threshold of 10 above still needed 20.
  EXPECT_EQ(ticks_to_miss(-1), 400);
  UCHAR other[24] = {0x80};
  h->bmiss_threshold = 10;
  h->priv.ah_opmode = 6;
  EXPECT_EQ(ticks_to_miss(-1), -1) << "outside station mode";
  h->priv.ah_opmode = KV3301_OPMODE_STA;
  // Cleared by hand so that the 200 ticks below start on a window boundary with no quiet windows
  // counted yet.
  h->bmiss_ticks = 0;
  h->bmiss_count = 0;
  for (int t = 0; t < 200; t++) {
    if (t % 10 == 0) kv3301CountBssFrame(ah, other, sizeof other);  // another BSS's beacons
    // Iterations 0 to 198 make 199 checks that must stay quiet. The last one is left to the line
    // after the loop, which makes the 200th check and must report the miss.
    if (t < 199) {
      EXPECT_FALSE(kv3301CheckBeaconMiss(ah)) << t;
    }
  }
  EXPECT_TRUE(kv3301CheckBeaconMiss(ah));
}

TEST_F(Life, StartResendsTheStartSequenceAndOneSetupPerQueue) {
  kyr_hal_txq_info be{}, vo{};
  be.subtype = 0;
  be.aifs = 3;
  be.cwmin = 15;
  be.cwmax = 1023;
  be.qwords[2] = 0;
  vo.subtype = 3;
  vo.aifs = 2;
  vo.cwmin = 3;
  vo.cwmax = 7;
  vo.qwords[2] = 1504;
  vo.qflags = 0x21;
  Passive([&] {
    // Queue numbers follow the order of setup, not the subtype: the second queue has subtype 3 and
    // still gets number 1.
    EXPECT_EQ(kv3301SetupTxQueue(ah, KYR_TXQ_DATA, &be), 0);
    EXPECT_EQ(kv3301SetupTxQueue(ah, KYR_TXQ_DATA, &vo), 1);
  });
  ClearSent();
  kyrfake::Calls().clear();
  Passive([&] { kv3301Start(ah); });
  EXPECT_EQ(kyrfake::Calls().front(), "kyrusb_start_msgin");
  auto cmds = Commands();
  ASSERT_EQ(cmds.size(), 6u);
  EXPECT_EQ(Codes(), (std::vector<std::uint32_t>{1, 2, 5, 8, 58, 58}));
  // The contention windows go out as exponents: 15 is 2^4 - 1 and gives 4, 1023 gives 10, and in
  // the next queue 3 and 7 give 2 and 3. The 28 is the byte length of the seven words that follow
  // it.
  EXPECT_EQ(cmds[4].words, (std::vector<std::uint32_t>{0, 28, 0, 3, 4, 10, 0, 1, 0}));
  // The 1504 passes through unchanged, but the flags are translated: 0x21 goes out as 0x9.
  EXPECT_EQ(cmds[5].words, (std::vector<std::uint32_t>{1, 28, 1, 2, 2, 3, 1504, 1, 0x9}));

  // The start's configuration write lost: the firmware does not run, and the start fails there.
  ClearSent();
  // The third message buffer is the one for code 5. Once it is refused, neither code 8 nor the
  // queue setups may follow.
  usbhal::T().fail_alloc_after = 3;
  NTSTATUS st = STATUS_SUCCESS;
  Passive([&] { st = kv3301Start(ah); });
  EXPECT_FALSE(NT_SUCCESS(st));
  EXPECT_EQ(Codes(), (std::vector<std::uint32_t>{1, 2}));
}

TEST_F(Life, StopSendsLedOffAndTheStopPairThenStopsThePipes) {
  h->conn_id = 0;
  h->product_vendor = 0x3E10;
  // This product pair has its LEDs driven one by one, so LED off is two commands 24 where the
  // AssocId test above sees a single 33.
  h->product_id = 0x1001;  // discrete LEDs
  Passive([&] { kv3301Stop(ah); });
  EXPECT_EQ(Codes(), (std::vector<std::uint32_t>{24, 24, 11, 9}));
  EXPECT_EQ(h->conn_id, -1);
  EXPECT_EQ(h->led_state, 0u);
  EXPECT_EQ(kyrfake::Calls(), (std::vector<std::string>{"kyrusb_stop_tx", "kyrusb_stop_rx", "kyrusb_stop_msgout",
                                                         "kyrusb_stop_msgin"}));
}

}  // namespace
}  // namespace kv3301test
