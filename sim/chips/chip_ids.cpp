#include "chips/chip_ids.h"

#include "chips/kv3301_device.h"
#include "chips/regchip_device.h"

namespace kvsim::chips {

namespace {

constexpr std::array<UsbIdentity, kIdentityCount> MakeTable() {
  std::array<UsbIdentity, kIdentityCount> t{};
  std::size_t n = 0;
  // KV3302: 30 products of the chip's own vendor, 8 of two board makers.
  for (std::uint16_t i = 0; i < 30; ++i) t[n++] = {0x3E10, static_cast<std::uint16_t>(0x2001 + i), 0x3302};
  for (std::uint16_t i = 0; i < 5; ++i) t[n++] = {0x3E41, static_cast<std::uint16_t>(0x0100 + i), 0x3302};
  for (std::uint16_t i = 0; i < 3; ++i) t[n++] = {0x3E52, static_cast<std::uint16_t>(0x7020 + i), 0x3302};
  // KV3303
  for (std::uint16_t i = 0; i < 7; ++i) t[n++] = {0x3E10, static_cast<std::uint16_t>(0x3001 + i), 0x3303};
  for (std::uint16_t i = 0; i < 3; ++i) t[n++] = {0x3E41, static_cast<std::uint16_t>(0x0200 + i), 0x3303};
  // KV3301
  for (std::uint16_t i = 0; i < 6; ++i) t[n++] = {0x3E10, static_cast<std::uint16_t>(0x1001 + i), 0x3301};
  for (std::uint16_t i = 0; i < 3; ++i) t[n++] = {0x3E52, static_cast<std::uint16_t>(0x7010 + i), 0x3301};
  return t;
}

constexpr std::array<UsbIdentity, kIdentityCount> kTable = MakeTable();

}  // namespace

const std::array<UsbIdentity, kIdentityCount>& IdentityTable() { return kTable; }

UsbIdentity FirstIdentity(std::uint16_t chip) {
  for (const UsbIdentity& id : kTable)
    if (id.chip == chip) return id;
  return kTable[0];
}

std::unique_ptr<usb::UsbDevice> MakeDevice(const UsbIdentity& identity) {
  if (identity.chip == 0x3301) return std::make_unique<Kv3301Device>(identity.vendor, identity.product);
  return std::make_unique<RegChipDevice>(identity.chip, identity.vendor, identity.product);
}

}  // namespace kvsim::chips
