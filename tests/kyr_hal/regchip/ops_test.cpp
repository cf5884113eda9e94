// The register chips' answers and small operations: capabilities, channel edges, wireless
// modes, noise adjustment, antenna diversity, and the address and antenna operations.
#include "kyr_hal/kv3301/kv3301.h"
#include "kyr_hal/kyr_hal_params.h"
#include "pure_chip.h"
#include "regchip_fixture.h"

namespace regchiptest {
namespace {

// Sets tunables for a scope and restores the defaults.
class Tunables {
 public:
  // The edit runs on a fresh copy of the defaults, so a test names just the tunables it changes
  // and takes nothing over from an earlier scope.
  explicit Tunables(void (*edit)(kyr_hal_params&)) {
    kyr_hal_params p = kyr_hal_params_default;
    edit(p);
    kyr_hal_set_params(&p);
  }
  // This puts back the defaults, not the values in force before the scope. Ending an inner
  // Tunables would therefore also undo the edits of one still alive around it.
  ~Tunables() { kyr_hal_set_params(&kyr_hal_params_default); }
};

class Ops : public PureChipTest {
 protected:
  void SetUp() override {
    kyr_hal_eeprom* ee = chip_.ee();
    ee->ee_version = KYR_HAL_EEPROM_VERSION_DEFAULT;
    kyr_hal_eeprom_set_defaults(ah(), ee);
  }
};

// Runs the whole table twice, with radioSwitch 0 and 1. The two status columns differ only for
// type 25, subtypes 0, 1 and 3, which answer 13 with the switch off and 0 with it on.
TEST_P(Ops, CapabilityAnswers) {
  struct Row {
    ULONG type, subtype;
    HAL_STATUS off, on;  // radioSwitch 0, 1
    ULONG value;         // result when answered 0 (kNone: not checked)
  };
  constexpr ULONG kNone = 0xFFFFFFFF;
  const ULONG queues = kv3302() ? 6 : 4;
  const Row rows[] = {
      {0, 0, 0, 0, 0x8000 | 840}, {1, 0, 0, 0, kNone},  {1, 1, 13, 13, kNone}, {1, 2, 0, 0, kNone},
      {1, 3, 13, 13, kNone},      {1, 4, 0, 0, kNone},  {1, 5, 0, 0, kNone},   {1, 127, 13, 13, kNone},
      {2, 0, 13, 13, kNone},      {3, 0, 13, 13, kNone}, {4, 0, 1, 1, kNone},  {5, 0, 13, 13, kNone},
      {6, 0, 0, 0, 40},           {7, 0, 0, 0, queues}, {8, 0, 12, 12, kNone}, {9, 0, 0, 0, kNone},
      {10, 0, 13, 13, kNone},     {11, 0, 0, 0, 0},     {12, 0, 13, 13, kNone}, {13, 0, 13, 13, kNone},
      {14, 0, 13, 13, kNone},     {15, 0, 0, 0, kNone}, {15, 1, 0, 0, 63},     {15, 3, 0, 0, 0},
      {15, 4, 13, 13, kNone},     {16, 0, 13, 13, kNone}, {17, 0, 13, 13, kNone}, {18, 0, 0, 0, kNone},
      {19, 0, 13, 13, kNone},     {20, 0, 13, 13, kNone}, {21, 0, 13, 13, kNone}, {22, 0, 13, 13, kNone},
      {23, 0, 0, 0, kNone},       {24, 0, 13, 13, kNone}, {25, 0, 13, 0, kNone}, {25, 1, 13, 0, kNone},
      {25, 3, 13, 0, kNone},      {25, 4, 13, 13, kNone}, {26, 0, 13, 13, kNone}, {27, 0, 13, 13, kNone},
      {28, 0, 0, 0, kNone},       {29, 0, 13, 13, kNone}, {29, 1, 13, 13, kNone}, {30, 0, 13, 13, kNone},
      {31, 0, 13, 13, kNone},     {32, 0, 13, 13, kNone}, {33, 0, 0, 0, 0},      {34, 0, 0, 0, 0},
      {35, 0, 0, 0, 0},           {36, 0, 0, 0, 6},     {37, 0, 13, 13, kNone}, {38, 0, 12, 12, kNone},
      {200, 0, 12, 12, kNone},
  };
  for (int rs : {0, 1}) {
    // The tunables must be in place before the capabilities are filled, since the fill takes
    // radioSwitch over into ah_rfsilentEnabled. The unary plus turns each lambda into a plain
    // function pointer, so both arms have the type the constructor takes.
    Tunables t(rs ? +[](kyr_hal_params& p) { p.radioSwitch = 1; } : +[](kyr_hal_params&) {});
    KYR_HAL_PRIV(ah())->ah_rfsilentEnabled = 0;
    // These two inputs come back through the table: the domain as the value of type 0, the power
    // as that of type 15, subtype 1.
    KYR_HAL_PRIV(ah())->ah_caps.eepromRegDomain = 0x8000 | 840;
    KYR_HAL_PRIV(ah())->ah_caps.txPowerS16 = 63;
    kv3302() ? kv3302FillCapabilities(ah()) : kv3303FillCapabilities(ah());
    EXPECT_EQ(KYR_HAL_PRIV(ah())->ah_rfsilentEnabled, static_cast<ULONG>(rs));
    for (const Row& r : rows) {
      // A marker that no row expects: an operation that answers 0 without storing a result leaves
      // 0xABCD and fails the value check.
      ULONG value = 0xABCD;
      EXPECT_EQ(ah()->ops.GetCapability(ah(), r.type, r.subtype, &value), rs ? r.on : r.off)
          << "type " << r.type << " subtype " << r.subtype << " radioSwitch " << rs;
      if (r.value != kNone && (rs ? r.on : r.off) == 0) {
        EXPECT_EQ(value, r.value) << "type " << r.type;
      }
    }
  }
  const kyr_hal_caps& c = KYR_HAL_PRIV(ah())->ah_caps;
  EXPECT_EQ(c.wirelessModes, 0x0Du);
  EXPECT_EQ(std::vector<int>({c.low5GhzChan, c.high5GhzChan, c.low2GhzChan, c.high2GhzChan, c.word4}),
            (std::vector<int>{4915, 6100, 2312, 2500, 4}));
}

TEST_P(Ops, ChannelEdgesWirelessModesAndNoise) {
  struct Edge {
    USHORT flags;
    bool bmode;
    HAL_BOOL ok;
    USHORT low, high;
  };
  // The 5 GHz edges do not depend on ee_Bmode, while 2 GHz is refused without it. Flags naming no
  // band are refused even with ee_Bmode set. For a refusal the edges are not compared, so the
  // zeros in those rows are only fillers.
  for (Edge e : {Edge{KYR_CHAN_5GHZ, true, TRUE, 4915, 6100}, Edge{KYR_CHAN_5GHZ, false, TRUE, 4915, 6100},
                 Edge{KYR_CHAN_2GHZ, true, TRUE, 2312, 2732}, Edge{KYR_CHAN_2GHZ, false, FALSE, 0, 0},
                 Edge{0, true, FALSE, 0, 0}}) {
    chip_.ee()->ee_Bmode = e.bmode;
    USHORT low = 0, high = 0;
    EXPECT_EQ(ah()->ops.GetChannelEdges(ah(), e.flags, &low, &high), e.ok) << e.flags << " " << e.bmode;
    if (e.ok) {
      EXPECT_EQ(low, e.low);
      EXPECT_EQ(high, e.high);
    }
  }
  kv3302() ? kv3302FillCapabilities(ah()) : kv3303FillCapabilities(ah());
  EXPECT_EQ(KYR_HAL_PRIV(ah())->ah_caps.high2GhzChan, 2500) << "the capability record keeps its own edges";

  struct Mode {
    UCHAR type;
    ULONG kv3302, kv3303;
  };
  // Types 8 and 9 have modes on KV3302 only and type 13 on KV3303 only. The zeros for KV3303 under
  // 8 and 9 are never compared, as the loop skips those rows.
  for (Mode m : {Mode{4, 0x0C, 0x0C}, Mode{5, 0x0D, 0x0D}, Mode{8, 0x0C, 0}, Mode{9, 0x0C, 0}, Mode{10, 0x0C, 0x0C},
                 Mode{13, 0, 0x0C}, Mode{6, 0, 0}, Mode{7, 0, 0}, Mode{0, 0, 0}}) {
    rc()->rfType = m.type;
    if (!kv3302() && (m.type == 8 || m.type == 9)) continue;  // types KV3303 never attaches
    EXPECT_EQ(ah()->ops.GetWirelessModes(ah()), kv3302() ? m.kv3302 : m.kv3303) << int(m.type);
  }

  struct Noise {
    USHORT mhz;
    SHORT adjust;
  };
  // Pairs of neighbouring frequencies pin the steps: 3000 gives 0 and 3001 gives 1, 5209 still
  // gives 1 and 5210 gives 0 again, 5790 gives 10 and 5791 gives 11. The adjustment therefore does
  // not simply rise with frequency.
  for (Noise n : {Noise{2412, 0}, Noise{2484, 0}, Noise{3000, 0}, Noise{3001, 1}, Noise{5180, 1}, Noise{5209, 1},
                  Noise{5210, 0}, Noise{5240, 0}, Noise{5380, 2}, Noise{5500, 4}, Noise{5745, 10}, Noise{5790, 10},
                  Noise{5791, 11}, Noise{5825, 11}}) {
    kyr_hal_channel ch{n.mhz, 0, 0, 0, 0, 0};
    EXPECT_EQ((kv3302() ? kv3302GetNoiseAdjust : kv3303GetNoiseAdjust)(ah(), &ch), n.adjust) << n.mhz;
  }
}

// Only ee_Bmode in this object's own block changes between the two calls, so the changed answer
// shows that the KV3303 function finds the EEPROM block inside a kv3301_hal too. The zeroed buffer
// stands for an object that was never attached.
TEST(Kv3301Object, SharesTheChannelEdgesThroughItsEepromBlock) {
  std::vector<UCHAR> mem(sizeof(kv3301_hal), 0);
  auto* h = reinterpret_cast<kv3301_hal*>(mem.data());
  h->priv.ah_devid = KYR_HAL_DEVID_KV3301;
  USHORT low = 0, high = 0;
  h->ee.ee_Bmode = 0;
  EXPECT_FALSE(kv3303GetChannelEdges(&h->priv.ah, KYR_CHAN_2GHZ, &low, &high));
  h->ee.ee_Bmode = 1;
  EXPECT_TRUE(kv3303GetChannelEdges(&h->priv.ah, KYR_CHAN_2GHZ, &low, &high));
  EXPECT_EQ(high, 2732);
}

// Drives the two phases by hand, with the tick count as argument: divPhase 0 measures and decides
// at multiples of 100, divPhase 1 tries the other antenna for at most 3 ticks. Starting values are
// set before each case because phase, antenna and groups persist in the chip object.
TEST_P(Ops, AntennaDiversityOnTickCounts) {
  Tunables t(+[](kyr_hal_params& p) {
    p.antMonitorDur1 = 100;
    p.antMonitorDur2 = 3;
    p.antNiceSigThr = 48;
  });
  RfRecorder::Install(ah());
  rc()->antennaMode = 1;
  rc()->divMinSamples = 2;
  auto diversity = [&](ULONG n) { (kv3302() ? kv3302AntennaDiversity : kv3303AntennaDiversity)(ah(), n); };
  // Adds to the sum and count so that the group's mean is the given level: 5 samples of 40 add 200
  // to the sum and 5 to the count.
  auto samples = [&](int group, int count, int each) {
    rc()->divGroup[group].sum += static_cast<std::uint32_t>(count * each);
    rc()->divGroup[group].count += static_cast<std::uint32_t>(count);
  };

  // Measuring phase: when to try the other antenna.
  struct Measure {
    int a1, a2;
    bool switches;
  };
  // Group 0 decides when it has samples: 40 is below the threshold of 48 and switches although
  // group 1 holds 60, while 50 and exactly 48 stay. With group 0 empty, group 1 decides, so 30
  // switches and 60 stays. With no samples at all the other antenna is tried.
  for (Measure m : {Measure{0, 0, true}, Measure{40, 60, true}, Measure{0, 30, true}, Measure{0, 60, false},
                    Measure{50, 10, false}, Measure{48, 0, false}}) {
    rc()->divPhase = 0;
    rc()->rxAntenna = 0;
    RfRecorder::Log().clear();
    if (m.a1) samples(0, 5, m.a1);
    if (m.a2) samples(1, 5, m.a2);
    for (ULONG n = 1; n < 100; n++) diversity(n);
    EXPECT_TRUE(RfRecorder::Log().empty()) << "nothing between multiples of the period";
    diversity(100);
    EXPECT_EQ(rc()->divPhase, m.switches ? 1 : 0) << m.a1 << "/" << m.a2;
    EXPECT_EQ(RfRecorder::Log(), m.switches ? std::vector<std::string>{"SetAntenna 1 1"} : std::vector<std::string>{});
    // Samples left over from measuring would mix with those of the trial and spoil its comparison.
    EXPECT_EQ(rc()->divGroup[0].count + rc()->divGroup[1].count, 0u) << "groups cleared";
  }

  // Trial phase after a1 = 40, a2 = 60: a worse t1 switches back, a better one stays.
  struct Trial {
    int t1;
    bool back;
  };
  // The bar is a1 = 40, not a2 or the threshold: 45 stays although it is below both 60 and 48.
  for (Trial tr : {Trial{35, true}, Trial{45, false}}) {
    rc()->divPhase = 0;
    rc()->rxAntenna = 0;
    samples(0, 5, 40);
    samples(1, 5, 60);
    diversity(200);
    // Drops the switch that began the trial, so that the log shows only what the trial's end does.
    RfRecorder::Log().clear();
    samples(0, 3, tr.t1);
    // Tick 201 is no multiple of 100: a running trial is looked at between periods too, and three
    // samples exceed divMinSamples = 2, so it ends at its first tick.
    diversity(201);
    EXPECT_EQ(rc()->divPhase, 0);
    EXPECT_EQ(RfRecorder::Log(), tr.back ? std::vector<std::string>{"SetAntenna 0 1"} : std::vector<std::string>{})
        << "t1 " << tr.t1;
  }

  // Fewer than three samples in both groups: the trial lasts exactly D = 3 ticks.
  rc()->divPhase = 0;
  samples(0, 5, 40);
  diversity(300);
  ASSERT_EQ(rc()->divPhase, 1);
  // Two samples do not exceed divMinSamples, so only the tick limit can end this trial: begun at
  // 300, it still runs at 302 and is over at 303.
  samples(0, 2, 45);
  diversity(301);
  diversity(302);
  EXPECT_EQ(rc()->divPhase, 1);
  diversity(303);
  EXPECT_EQ(rc()->divPhase, 0);

  // Without a SetAntenna operation nothing switches.
  RfRecorder::Install(ah(), true, false);
  rc()->divPhase = 0;
  rc()->rxAntenna = 0;
  // A multiple of the period with no good signal recorded, which would switch if the operation
  // were there. The antenna on record must not change when the chip's cannot.
  diversity(400);
  EXPECT_EQ(rc()->rxAntenna, 0);
}

INSTANTIATE_TEST_SUITE_P(Chips, Ops, ::testing::Values(0x3302, 0x3303), PureChipName);

// Address and antenna operations, as the simulated chip receives them.
class AddressOps : public RegChipFixture, public ::testing::WithParamInterface<std::uint16_t> {
 protected:
  void SetUp() override {
    PlugChip(GetParam());
    ASSERT_NE(Bare(), nullptr);
    // The type 4 front end is attached by hand here, and the PHY values expected in the radio mode
    // test hold for that type.
    GetParam() == 0x3303 ? kv3303RfAttachType4(ah_) : kv3302RfAttachType4(ah_);
    rc()->antennaMode = 1;
  }
};

TEST_P(AddressOps, AddressesGoOutAsOneQueuedWriteAndMasksStayInTheObject) {
  const UCHAR mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  const UCHAR bssid[6] = {0x00, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E};
  MarkCommands();
  Passive([&] {
    EXPECT_TRUE(ah_->ops.SetMacAddress(ah_, mac));
    ah_->ops.WriteAssocId(ah_, bssid, 5);
  });
  machine_.RunFor(plat::kMs);
  // Each address goes out as little-endian 16-bit words, the upper half of each 32-bit register
  // first: bytes 02 11 22 33 become 0x3322 at 0x9612, then 0x1102 at 0x9610. The last two bytes
  // fill a lower half and the upper half is written as 0. The association id 5 appears in neither
  // write.
  EXPECT_EQ(Commands(), (std::vector<Bytes>{Write({{0x9612, 0x3322}, {0x9610, 0x1102}, {0x9616, 0}, {0x9614, 0x5544}}),
                                            Write({{0x961A, 0x0C0B}, {0x9618, 0x0A00}, {0x961E, 0}, {0x961C, 0x0E0D}})}));
  UCHAR out[6];
  ah_->ops.GetMacAddress(ah_, out);
  EXPECT_TRUE(std::equal(out, out + 6, mac));
  EXPECT_TRUE(std::equal(rc()->bssid, rc()->bssid + 6, bssid));

  ah_->ops.GetBssIdMask(ah_, out);
  EXPECT_EQ(std::vector<UCHAR>(out, out + 6), std::vector<UCHAR>(6, 0xFF));
  const UCHAR mask[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xF0, 0x00};
  MarkCommands();
  EXPECT_TRUE(ah_->ops.SetBssIdMask(ah_, mask));
  ah_->ops.GetBssIdMask(ah_, out);
  EXPECT_TRUE(std::equal(out, out + 6, mask));
  // Gives a write that was merely queued or deferred time to reach the chip before the absence of
  // commands is checked.
  machine_.RunFor(plat::kMs);
  EXPECT_TRUE(Commands().empty()) << "the mask is not a register";
}

TEST_P(AddressOps, RadioModeAndRegisterWrite) {
  const bool kv3302 = GetParam() == 0x3302;
  // Modes 1 and 2 select antenna 0 and 1 on KV3302 (type 4: 0x028 := 0x89 or 0x8B).
  for (ULONG mode : {0u, 1u, 2u, 3u, 1u}) {
    // The marker is set again for every mode, so a mode that writes nothing leaves 0x55, and the
    // second pass through mode 1 must write 0x89 anew after mode 2.
    dev().SetReg(0x9000 + 0x028, 0x55);
    ULONG value = 0;
    Passive([&] { EXPECT_TRUE(ah_->ops.SetRadioMode(ah_, mode, &value)); });
    machine_.RunFor(plat::kMs);
    const std::uint8_t want = !kv3302 || mode == 0 || mode == 3 ? 0x55 : (mode == 1 ? 0x89 : 0x8B);
    EXPECT_EQ(dev().Phy(0x028), want) << "mode " << mode;
  }
  // KV3302 queues the register until the next flush; KV3303 ignores it.
  MarkCommands();
  Passive([&] { EXPECT_TRUE(ah_->ops.WriteRegister(ah_, 0x6A0, 0x00070008)); });
  machine_.RunFor(plat::kMs);
  EXPECT_TRUE(Commands().empty());
  Passive([&] { kh_reg_flush(ah_); });
  machine_.RunFor(plat::kMs);
  // The 32-bit value is split into 7 for the upper half at 0x96A2 and 8 for the lower at 0x96A0.
  // On KV3303 nothing was queued, yet the flush still sends a message, one that carries no
  // register pair.
  EXPECT_EQ(Commands(), (std::vector<Bytes>{kv3302 ? Write({{0x96A2, 7}, {0x96A0, 8}}) : Bytes{0x21, 0x00}}));
}

INSTANTIATE_TEST_SUITE_P(Chips, AddressOps, ::testing::Values(0x3302, 0x3303),
                         [](const auto& info) { return std::string(ChipName(info.param)); });

}  // namespace
}  // namespace regchiptest
