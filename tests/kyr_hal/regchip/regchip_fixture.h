// A register-chip adapter on the real USB transport and the simulated chip, with the chip layer
// attached (Attach) or only created with its message-in hook (Bare), so that tests see every
// register message the layer sends. Teardown runs the halt order (suspend, chip detach,
// transport detach) and checks that no PHY write reached the chip outside the PHY access bracket.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "chips/regchip_device.h"
#include "kyr_hal/regchip/kh_regchip.h"
#include "transport_fixture.h"

namespace regchiptest {

using Bytes = std::vector<std::uint8_t>;
using Product = kvsim::chips::RegChipDevice::Product;

inline const char* ChipName(std::uint16_t chip) { return chip == 0x3303 ? "KV3303" : "KV3302"; }

class RegChipFixture : public usbtest::TransportTest {
 protected:
  RegChipFixture();
  ~RegChipFixture() override;

  // Plugs in the chip's adapter with the product's EEPROM and attaches the transport.
  void PlugChip(std::uint16_t chip, const Product& product);
  void PlugChip(std::uint16_t chip) { PlugChip(chip, kvsim::chips::RegChipDevice::Preset(chip, 4)); }
  // The whole chip attach (kyr_hal_attach); the object or nullptr with the status.
  kyr_hal* AttachHal(HAL_STATUS* status = nullptr);
  // Only the object, its message-in hook and the firmware window base: register access alone.
  kyr_hal* Bare();
  void DetachHal();

  kvsim::chips::RegChipDevice& dev() { return regchip(); }
  kh_regchip* rc() { return kh_rc(ah_); }
  // Register messages the chip received since the mark (MarkCommands).
  void MarkCommands() { mark_ = dev().commands().size(); }
  std::vector<Bytes> Commands() const;
  // Live blocks of the hardware layer's tag.
  std::size_t HalBlocks() const;

  std::uint16_t chip_id_ = 0;
  kyr_hal* ah_ = nullptr;
  bool bare_ = false;
  bool check_bracket_ = true;
  std::size_t mark_ = 0;
};

// Message builders in the wire format, written from the register protocol.
Bytes Read(std::uint16_t lo, std::uint16_t hi);
Bytes Write(std::vector<std::pair<std::uint16_t, std::uint16_t>> pairs);
std::string Hex(const Bytes& b);

}  // namespace regchiptest
