// The shared fake device object: chip profiles, recording, handlers and the hand-off to attach.
#include <gtest/gtest.h>

#include "chip_caps.h"
#include "fakes/fake_hal.h"
#include "fakes/fake_services.h"

namespace {

using kyrfake::FakeHal;

// Checks the scripted device object through the slots driver code calls. Each chip profile is
// compared with a table of expected capability answers. The remaining tests cover the order in
// which an answer is chosen, the recorded text of a call, the rate tables, and the one-shot
// hand-off to attach. A fake keeps its state from call to call, so the order of calls within a
// test matters.
class FakeHalChips : public ::testing::TestWithParam<USHORT> {};

TEST_P(FakeHalChips, ChipProfileAnswersEveryCapabilityLikeTheChip) {
  FakeHal hal(GetParam());
  const int chip = ChipIndex(GetParam());
  for (const ChipCapRow& r : ChipCapTable()) {
    SCOPED_TRACE(testing::Message() << "capability " << r.type << "/" << r.subtype);
    ULONG v = 0xDEAD;
    EXPECT_EQ(hal.ah()->ops.GetCapability(hal.ah(), r.type, r.subtype, &v), r.status[chip]);
    if (r.has_value) {
      EXPECT_EQ(v, r.value[chip]);
    }
  }
  // No default handler exists for this slot, so the number comes from the common template's
  // routine working on the fake's own object.
  EXPECT_EQ(hal.ah()->ops.GetKeyCacheSize(hal.ah()), GetParam() == 0x3301 ? 128 : 40);
  hal.radio_switch_tunable = true;
  // The switch turns this one answer from HAL_ENOTSUPP to HAL_OK. The null result is never
  // touched, as the fake answers before reaching the common routine.
  EXPECT_EQ(hal.ah()->ops.GetCapability(hal.ah(), 25, 3, nullptr), HAL_OK);
}

// The suffix is the device number read as decimal digits: 0x3301 - 0x3300 + 3300 gives KV3301.
INSTANTIATE_TEST_SUITE_P(Chips, FakeHalChips, ::testing::Values(0x3301, 0x3302, 0x3303),
                         [](const auto& info) { return "KV" + std::to_string(info.param - 0x3300 + 3300); });

TEST(FakeHal, RecordsCallsAndAnswersByHandlerTemplateOrDefault) {
  FakeHal hal;
  kyr_hal* ah = hal.ah();
  kyrfake::Calls().clear();
  kyr_hal_channel ch{2412, 0xA0, 0, 0, 0, 0};
  HAL_STATUS st = 0;
  // One scripted result, failure with status 7. The first Reset consumes it and the second finds
  // the queue empty.
  hal.reset_results.push_back({0, 7});
  EXPECT_EQ(ah->ops.Reset(ah, 1, &ch, 0, 1, 1, 0, 1, &st), 0u);
  EXPECT_EQ(st, 7u);
  EXPECT_EQ(ah->ops.Reset(ah, 0, &ch, 0, 1, 1, 0, 0, &st), 1u) << "answers used up: success";
  EXPECT_EQ(hal.opmode, 0u);
  // The channel pointer becomes two entries, 2412 as 0x96c and its flags 0xa0, while the status
  // pointer is an out argument and leaves none.
  EXPECT_EQ(hal.calls()[0].Text(), "Reset(1,0x96c,0xa0,0,1,1,0,1)");
  EXPECT_EQ(kyrfake::Calls().front(), "hal.Reset(1,0x96c,0xa0,0,1,1,0,1)");

  EXPECT_EQ(ah->ops.GetSlotTime(ah), 9u) << "the template's stub";
  UCHAR done = 0;
  EXPECT_EQ(ah->ops.Calibrate(ah, &ch, &done), 1u);
  hal.On(&kyr_hal_ops::Calibrate, [](kyr_hal*, kyr_hal_channel*, UCHAR* d) -> HAL_BOOL {
    *d = 1;
    return 0;
  });
  EXPECT_EQ(ah->ops.Calibrate(ah, &ch, &done), 0u);
  EXPECT_EQ(done, 1);
  hal.Off(&kyr_hal_ops::Calibrate);
  // Calibrate has no default, so with the handler gone the template's answer of 1 is back.
  EXPECT_EQ(ah->ops.Calibrate(ah, &ch, &done), 1u);

  const UCHAR bssid[6] = {0, 0x11, 0x22, 0x33, 0x44, 0x55};
  ah->ops.WriteAssocId(ah, bssid, 3);
  EXPECT_EQ(hal.Last("WriteAssocId")->args, (std::vector<std::uint64_t>{0x001122334455ull, 3}));
  EXPECT_EQ(hal.aid, 3);
  EXPECT_EQ(ah->ops.SetInterrupts(ah, 0x81000000), 0u);
  EXPECT_EQ(ah->ops.SetInterrupts(ah, 0), 0x81000000u) << "previous mask";
  EXPECT_EQ(hal.Count("SetInterrupts"), 2);

  hal.gpio[0] = 1;
  KYR_HAL_PRIV(ah)->ah_rfsilentEnabled = 1;
  EXPECT_TRUE(kyr_hal_rfkill_asserted(ah)) << "common helpers read the fake like a chip";
  EXPECT_EQ(ah->ops.Reserved125, nullptr);
}

TEST(FakeHal, RateTablesAreScriptedPerModeBitAndMapped) {
  FakeHal hal;
  kyr_rate_table* g = hal.ah()->ops.GetRateTable(hal.ah(), 0x8);
  ASSERT_NE(g, nullptr);
  // Four CCK rows followed by eight OFDM rows, which puts code 0x18, the fourth CCK row, at index
  // 3.
  EXPECT_EQ(g->rateCount, 12u);
  EXPECT_EQ(g->rateCodeToIndex[0x18], 3) << "the rate map is built on first use";
  EXPECT_EQ(hal.ah()->ops.GetRateTable(hal.ah(), 0x20), nullptr);
  hal.RemoveRateTable(0x4);
  EXPECT_EQ(hal.ah()->ops.GetRateTable(hal.ah(), 0x4), nullptr);
}

TEST(FakeHal, AttachHandsOutTheInstalledObjectOrTheScriptedFailure) {
  FakeHal hal(0x3303);
  // Made-up addresses will do, because the fake's attach path stores these pointers without
  // following them.
  kyr_hal_attach_args args{0, reinterpret_cast<kyrusb_softc*>(0x40), reinterpret_cast<PVOID>(0x80), nullptr};
  auto* sc = reinterpret_cast<kyr_softc*>(0x100);
  HAL_STATUS st = 0;
  FakeHal::Install(&hal);
  EXPECT_EQ(kyr_hal_attach(0x3303, sc, &args, &st), hal.ah());
  EXPECT_EQ(hal.ah()->ah_sc, sc);
  EXPECT_EQ(hal.attach_args.adapter, args.adapter);
  EXPECT_EQ(hal.ah()->ah_devid, 0x3303);
  kyr_hal_detach(hal.ah());
  EXPECT_TRUE(hal.detached);
  // Like an installed object, the failure is used up by the next attach.
  FakeHal::InstallFailure(HAL_EIO);
  EXPECT_EQ(kyr_hal_attach(0x3303, sc, &args, &st), nullptr);
  EXPECT_EQ(st, HAL_EIO);
}

}  // namespace
