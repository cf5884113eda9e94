// What the register chips hold after the operating system's key steps: deleting the group key
// clears its enable bit in the key-enable register (the pairwise key's stays), and the disconnect
// clears the pairwise key's.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "chips/regchip_device.h"
#include "e2e_chips.h"
#include "wlan_service.h"

namespace {

constexpr const char* kWorld = R"({
  "medium": { "path_loss_db": 60, "noise_stddev_db": 0 },
  "access_points": [
    { "ssid": "wpa2", "bssid": "02:00:00:00:02:05", "channel": 9, "security": "wpa2",
      "passphrase": "correct horse battery", "path_loss_db": 60 }
  ]
})";

// A 32-bit MAC register as the chip holds it (two 16-bit device registers from 0x9000).
std::uint32_t Reg32(kvhost::Testbed& bed, std::uint16_t r) {
  auto& dev = static_cast<kvsim::chips::RegChipDevice&>(bed.device());
  return static_cast<std::uint32_t>(dev.Reg(static_cast<std::uint16_t>(0x9000 + r + 2))) << 16 |
         dev.Reg(static_cast<std::uint16_t>(0x9000 + r));
}

class RegChipState : public ::testing::TestWithParam<std::uint16_t> {};

TEST_P(RegChipState, DeletingTheGroupKeyClearsItsEnableBit) {
  kvhost::Testbed bed(chips::Options(GetParam(), kWorld));
  ASSERT_EQ(bed.BringUp(), NDIS_STATUS_SUCCESS);
  kvhost::WlanService svc(bed);
  auto profile = kvhost::ProfileFor(svc.Scan(), "wpa2", "correct horse battery");
  ASSERT_TRUE(profile);
  const kvhost::ConnectResult r = svc.Connect(*profile);
  ASSERT_TRUE(r.connected) << r.error;
  bed.RunFor(50 * plat::kMs);
  ASSERT_EQ(Reg32(bed, 0x704) & 0x101u, 0x101u) << "pairwise and group key enabled";

  // The operating system deletes the group key (index 1, as the access point gave it).
  std::vector<UCHAR> b(sizeof(DOT11_CIPHER_DEFAULT_KEY_VALUE), 0);
  auto* d = reinterpret_cast<DOT11_CIPHER_DEFAULT_KEY_VALUE*>(b.data());
  d->Header = {NDIS_OBJECT_TYPE_DEFAULT, DOT11_CIPHER_DEFAULT_KEY_VALUE_REVISION_1,
               (USHORT)sizeof(DOT11_CIPHER_DEFAULT_KEY_VALUE)};
  d->uKeyIndex = 1;
  d->AlgorithmId = DOT11_CIPHER_ALGO_CCMP;
  d->bDelete = TRUE;
  ASSERT_EQ(bed.adapter()->Set(OID_DOT11_CIPHER_DEFAULT_KEY, b).status, NDIS_STATUS_SUCCESS);
  bed.RunFor(50 * plat::kMs);
  EXPECT_EQ(Reg32(bed, 0x704) & 0x101u, 0x001u) << "the group key's bit is cleared, the pairwise key's kept";
  EXPECT_EQ(svc.Disconnect(), NDIS_STATUS_SUCCESS);
  bed.RunFor(50 * plat::kMs);
  EXPECT_EQ(Reg32(bed, 0x704) & 0x101u, 0u);
  chips::TearDownClean(bed);
}

INSTANTIATE_TEST_SUITE_P(Chips, RegChipState, ::testing::Values(0x3302, 0x3303),
                         chips::ChipName());

}  // namespace
