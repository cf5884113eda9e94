// A register-chip object in memory, without a transport: for the parts of the chip layer that
// compute from the object alone (EEPROM image, channel power, capabilities, diversity, power
// states). Register operations on it send nothing (the object has no driver-core record).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <platform/machine.h>

#include "kyr_hal/regchip/kh_regchip.h"

namespace regchiptest {

class PureChip {
 public:
  explicit PureChip(std::uint16_t chip) : mem_(sizeof(kv3302_hal) + 64, 0) {
    ah = reinterpret_cast<kyr_hal*>(mem_.data());
    *ah = chip == 0x3303 ? kv3303_template : kv3302_template;
    KYR_HAL_PRIV(ah)->ah_devid = chip;
    kh_regchip_init(ah, chip == 0x3303 ? &kh_kv3303_desc : &kh_kv3302_desc);
    std::memset(KYR_HAL_PRIV(ah)->ah_addr.bssid_mask, 0xFF, 6);
  }
  kh_regchip* rc() { return kh_rc(ah); }
  kyr_hal_eeprom* ee() { return kyr_hal_eeprom_block(ah); }
  void SetImage16(ULONG offset, std::uint16_t v) {
    rc()->eeImage[offset] = static_cast<std::uint8_t>(v);
    rc()->eeImage[offset + 1] = static_cast<std::uint8_t>(v >> 8);
  }

  kyr_hal* ah = nullptr;

 private:
  std::vector<std::uint8_t> mem_;
};

// A pure object of the chip the test is instantiated for, on a machine of its own.
class PureChipTest : public ::testing::TestWithParam<std::uint16_t> {
 protected:
  plat::Machine machine_;
  PureChip chip_{GetParam()};
  kyr_hal* ah() { return chip_.ah; }
  kh_regchip* rc() { return chip_.rc(); }
  bool kv3302() const { return GetParam() == 0x3302; }
};

// Recording RF back-end for a pure object: the calls in order, no register traffic.
struct RfRecorder {
  static std::vector<std::string>& Log() {
    static std::vector<std::string> log;
    return log;
  }
  static void Install(kyr_hal* ah, bool with_power = true, bool with_antenna = true) {
    Log().clear();
    kh_rf_ops& o = kh_rc(ah)->rfOps;
    o = kh_rf_ops{};
    o.SetChannel = [](kyr_hal* h, UCHAR band, UCHAR chan, UCHAR pass) {
      Log().push_back("SetChannel " + std::to_string(band) + " " + std::to_string(chan) + " " + std::to_string(pass) +
                      " (band before " + std::to_string(kh_rc(h)->curBand) +
                      (kh_rc(h)->inReset ? ", in reset)" : ")"));
    };
    o.ApplyTxPower = [](kyr_hal*) { Log().push_back("ApplyTxPower"); };
    if (with_power) o.SetRfPower = [](kyr_hal*, UCHAR r) { Log().push_back("SetRfPower " + std::to_string(r)); };
    if (with_antenna)
      o.SetAntenna = [](kyr_hal*, UCHAR a, UCHAR m) {
        Log().push_back("SetAntenna " + std::to_string(a) + " " + std::to_string(m));
      };
  }
};

inline std::string PureChipName(const ::testing::TestParamInfo<std::uint16_t>& info) {
  return info.param == 0x3303 ? "KV3303" : "KV3302";
}

}  // namespace regchiptest
