// The three adapters' USB protocol models, driven through the framework as the driver does.
#include <gtest/gtest.h>

#include <set>

#include "chips/chip_ids.h"
#include "chips/kv3301_device.h"
#include "chips/regchip_device.h"
#include "firmware/kyrusb_firmware.h"
#include "usb_fixture.h"

namespace kvtest {
namespace {

using kvsim::chips::Kv3301Device;
using kvsim::chips::RegChipDevice;

TEST(ChipIds, TableSplitsTheChipsAndModelsCarryTheIdentity) {
  const auto& table = kvsim::chips::IdentityTable();
  std::map<std::uint16_t, int> per_chip;
  std::set<std::pair<std::uint16_t, std::uint16_t>> pairs;
  for (const auto& id : table) {
    ++per_chip[id.chip];
    pairs.insert({id.vendor, id.product});
  }
  EXPECT_EQ(per_chip[0x3302], 38);
  EXPECT_EQ(per_chip[0x3303], 10);
  EXPECT_EQ(per_chip[0x3301], 9);
  EXPECT_EQ(pairs.size(), table.size()) << "pairs are unique";
  plat::Machine machine;
  for (std::uint16_t chip : {0x3301, 0x3302, 0x3303}) {
    auto id = kvsim::chips::FirstIdentity(chip);
    auto dev = kvsim::chips::MakeDevice(id);
    USB_DEVICE_DESCRIPTOR d;
    dev->GetDeviceDescriptor(&d);
    EXPECT_EQ(d.idVendor, id.vendor);
    EXPECT_EQ(d.idProduct, id.product);
  }
}

}  // namespace
}  // namespace kvtest
