// USB identities of the adapters built on the three chips (vendor, product, chip), as the
// driver's chip table lists them: 38 pairs KV3302, 10 KV3303, 9 KV3301.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

namespace kvsim::usb {
class UsbDevice;
}

namespace kvsim::chips {

struct UsbIdentity {
  std::uint16_t vendor;
  std::uint16_t product;
  std::uint16_t chip;  // 0x3301, 0x3302 or 0x3303
};

inline constexpr std::size_t kIdentityCount = 57;
const std::array<UsbIdentity, kIdentityCount>& IdentityTable();
// The first identity of a chip.
UsbIdentity FirstIdentity(std::uint16_t chip);
// A device model for the identity's chip.
std::unique_ptr<usb::UsbDevice> MakeDevice(const UsbIdentity& identity);

}  // namespace kvsim::chips
