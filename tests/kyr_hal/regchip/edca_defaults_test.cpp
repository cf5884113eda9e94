// KV3302's contention registers over the transport: programmed from the queues while all four
// carry WME parameters, and back to the defaults as soon as one of them does not.
#include <gtest/gtest.h>

#include <cstdint>

#include "regchip_fixture.h"

namespace regchiptest {
namespace {

class EdcaDefaults : public RegChipFixture {
 protected:
  void SetUp() override {
    PlugChip(0x3302);
    ASSERT_NE(AttachHal(), nullptr);
    machine_.RunFor(5 * plat::kMs);
  }
  std::uint32_t Reg32(std::uint16_t r) {
    return static_cast<std::uint32_t>(dev().Reg(static_cast<std::uint16_t>(0x9000 + r + 2))) << 16 |
           dev().Reg(static_cast<std::uint16_t>(0x9000 + r));
  }
  // ResetTxQueue marks the programming; the next tick runs it.
  void ProgramFromTheTick() {
    Passive([&] { EXPECT_TRUE(ah_->ops.ResetTxQueue(ah_, 0)); });
    ASSERT_TRUE(machine_.RunUntil([&] { return rc()->edcaPending == 0; }, 100 * plat::kMs));
    machine_.RunFor(5 * plat::kMs);
  }
};

TEST_F(EdcaDefaults, AQueueWithoutWmeParametersBringsBackTheDefaults) {
  LONG q[4];
  for (ULONG ac = 0; ac < 4; ac++) {
    kyr_hal_txq_info qi{};
    qi.subtype = ac;
    qi.aifs = 2;
    qi.cwmin = 15;
    qi.cwmax = 1023;
    qi.wmeParams = 1;
    Passive([&] { q[ac] = ah_->ops.SetupTxQueue(ah_, KYR_TXQ_DATA, &qi); });
    ASSERT_GE(q[ac], 0);
  }
  ProgramFromTheTick();
  EXPECT_EQ(Reg32(0xB28), 0x3030303u);
  EXPECT_EQ(Reg32(0x6F0), 0x2400u);

  // The next association carries no WME parameters: the queues lose them.
  for (ULONG ac = 0; ac < 4; ac++) {
    kyr_hal_txq_info qi{};
    Passive([&] {
      ASSERT_TRUE(ah_->ops.GetTxQueueProps(ah_, q[ac], &qi));
      qi.wmeParams = ac == 3 ? 1 : 0;
      ASSERT_TRUE(ah_->ops.SetTxQueueProps(ah_, q[ac], &qi));
    });
  }
  ProgramFromTheTick();
  for (std::uint16_t r : {0xB00, 0xB04, 0xB08, 0xB0C}) EXPECT_EQ(Reg32(r), 0x7F003Fu) << std::hex << r;
  EXPECT_EQ(Reg32(0xB10), 0xA000Au);
  EXPECT_EQ(Reg32(0xB14), 0xA000Au);
  EXPECT_EQ(Reg32(0xB20), 0x1400824u);
  EXPECT_EQ(Reg32(0xB28), 0x2020202u);
  EXPECT_EQ(Reg32(0x6F0), 0x400u);
  EXPECT_EQ(rc()->burst2 + rc()->burst3, 0u) << "no burst without WME";
}

}  // namespace
}  // namespace regchiptest
