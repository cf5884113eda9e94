// Tunables hand-off, allocator, adapter handle per object and the silent print.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <string>

#include "kyr_hal/kyr_hal.h"
#include "kyr_hal/kyr_hal_params.h"
#include "kyr_hal/kyr_hal_template.h"
#include "kyr_hal/winvista/kh_osdep.h"
#include "winvista/mp_alloc.h"
#include "../kyr/fakes/fake_services.h"

namespace {

struct HalOsdep : ::testing::Test {
  void SetUp() override {
    kyrfake::Allocs().Reset();
    kyr_hal_set_params(&kyr_hal_params_default);
  }
  void TearDown() override { kyr_hal_set_params(&kyr_hal_params_default); }
};

TEST_F(HalOsdep, DefaultsTurnMonitoringOnAndTheRadioSwitchOff) {
  EXPECT_EQ(kyr_hal_get_param(nullptr), 1u);
  EXPECT_EQ(kyr_hal_tunables.radioSwitch, 0);
  EXPECT_EQ(kyr_hal_tunables.antMonitorDur1, 100);
  EXPECT_EQ(kyr_hal_disable_turbo_g, 2u);
  EXPECT_EQ(kyr_hal_ant_nice_sig_thr[0], 48);
  EXPECT_EQ(kyr_hal_ant_nice_sig_thr[1], 48);
}

TEST_F(HalOsdep, SetParamsCopiesTheBlock) {
  kyr_hal_params p = kyr_hal_params_default;
  p.enableANI = 0;
  p.radioSwitch = 1;
  p.antNiceSigThr = 72;
  p.disableTurboG = 0;
  p.cckTrigHigh = 321;
  kyr_hal_set_params(&p);
  EXPECT_EQ(kyr_hal_get_param(nullptr), 0u);
  EXPECT_EQ(kyr_hal_tunables.radioSwitch, 1);
  EXPECT_EQ(kyr_hal_tunables.cckTrigHigh, 321u);
  EXPECT_EQ(kyr_hal_ant_nice_sig_thr[0], 72);
  EXPECT_EQ(kyr_hal_ant_nice_sig_thr[1], 72);
  EXPECT_EQ(kyr_hal_disable_turbo_g, 0u);
}

TEST_F(HalOsdep, AntennaMonitorPeriodKeepsItsLowByteButNeverZero) {
  // The registry stores the key in one byte: 300 arrives as 44, 512 as 0.
  struct Case {
    UCHAR stored;
    UCHAR kept;
  } cases[] = {{44, 44}, {100, 100}, {50, 50}, {232, 232}, {0, 100}};
  for (const Case& c : cases) {
    kyr_hal_params p = kyr_hal_params_default;
    p.antMonitorDur1 = c.stored;
    kyr_hal_set_params(&p);
    EXPECT_EQ(kyr_hal_tunables.antMonitorDur1, c.kept) << int(c.stored);
  }
}

TEST_F(HalOsdep, PowerSaveCapabilityFollowsTheTunable) {
  kyr_hal_priv obj{};
  obj.ah = kyr_hal_common_template();
  for (UCHAR v : {0, 1, 2}) {
    kyr_hal_params p = kyr_hal_params_default;
    p.halPciePowerSaveEnable = v;
    kyr_hal_set_params(&p);
    EXPECT_EQ(kyr_hal_get_capability(&obj.ah, 29, 1, nullptr), v == 1 ? HAL_OK : HAL_ENOTSUPP) << int(v);
  }
}

TEST_F(HalOsdep, AllocationIsZeroedTaggedAndChargedToTheObjectsAdapter) {
  auto* const adapterA = reinterpret_cast<PVOID>(0xA000);
  auto* const adapterB = reinterpret_cast<PVOID>(0xB000);
  kyr_hal_attach_args args{0, nullptr, adapterA, nullptr};
  HAL_STATUS st = 0;
  EXPECT_EQ(kyr_hal_attach(0x3304, nullptr, &args, &st), nullptr);
  EXPECT_EQ(kyr_hal_get_osdev(nullptr), adapterA);

  // An object made during adapter A's attach keeps A's handle when adapter B attaches later.
  kyr_hal_priv objA{};
  objA.ah = kyr_hal_common_template();
  objA.ah_osdev = adapterA;
  args.adapter = adapterB;
  kyr_hal_attach(0x3304, nullptr, &args, &st);
  EXPECT_EQ(kyr_hal_get_osdev(&objA.ah), adapterA);
  EXPECT_EQ(kyr_hal_get_osdev(nullptr), adapterB);

  auto* block = static_cast<UCHAR*>(kyr_hal_malloc(&objA.ah, 64));
  ASSERT_NE(block, nullptr);
  for (int i = 0; i < 64; i++) ASSERT_EQ(block[i], 0);
  const auto& a = kyrfake::Allocs().live.back();
  EXPECT_EQ(a.handle, adapterA);
  EXPECT_EQ(a.tag, MpPoolTag("halm"));
  EXPECT_EQ(a.file, "kh_osdep");
  kyr_hal_free(block);
  EXPECT_TRUE(kyrfake::Allocs().live.empty());

  kyrfake::Allocs().fail_after = 1;
  EXPECT_EQ(kyr_hal_malloc(nullptr, 16), nullptr);
}

kyr_hal* ChipAttach(USHORT devid, kyr_softc*, ULONG, kyrusb_softc*, HAL_STATUS*) {
  auto* p = static_cast<kyr_hal_priv*>(kyr_hal_malloc(nullptr, sizeof(kyr_hal_priv)));
  p->ah = kyr_hal_common_template();
  p->ah_devid = devid;
  return &p->ah;
}

TEST_F(HalOsdep, DispatchStampsTheAttachingAdapterOnTheObject) {
  auto* const adapter = reinterpret_cast<PVOID>(0xC000);
  kyr_hal_attach_args args{0, nullptr, adapter, nullptr};
  HAL_STATUS st = 0;
  kyr_hal_attach(0x3304, nullptr, &args, &st);
  const kyr_hal_chip_row table[1] = {{0x3302, ChipAttach}};
  kyr_hal* ah = kyr_hal_dispatch(table, 1, 0x3302, nullptr, 0, nullptr, &st);
  ASSERT_NE(ah, nullptr);
  EXPECT_EQ(KYR_HAL_PRIV(ah)->ah_osdev, adapter);
  EXPECT_EQ(kyrfake::Allocs().live.back().handle, adapter);
  kyr_hal_free(ah);
}

std::string Fmt(const char* f, ...) {
  char buf[64];
  va_list ap;
  va_start(ap, f);
  kyr_hal_vformat(buf, sizeof buf, f, ap);
  va_end(ap);
  return buf;
}

TEST_F(HalOsdep, FormatterIsBoundedAndHandlesTheUsualConversions) {
  EXPECT_EQ(Fmt("%s: chan %u flags 0x%x %d%%", "kyr0", 2412u, 0xc0u, -3), "kyr0: chan 2412 flags 0xc0 -3%");
  EXPECT_EQ(Fmt("[%5d|%-4s|%04X|%c]", 42, "ab", 0xbeu, 'z'), "[   42|ab  |00BE|z]");
  EXPECT_EQ(Fmt("%lu %llx %hhu %.2s", 7ul, 0x1234567890ull, 0x1ffu, "abc"), "7 1234567890 255 ab");
  EXPECT_EQ(Fmt("%s", nullptr), "(null)");
  std::string longer(100, 'x');
  EXPECT_EQ(Fmt("%s", longer.c_str()).size(), 63u);
  // The silent print formats into its 512-byte scratch buffer and stops there.
  std::string huge(2000, 'y');
  EXPECT_EQ(kyr_hal_printf(nullptr, "%s %d %s", huge.c_str(), 1, huge.c_str()), STATUS_SUCCESS);
}

}  // namespace
