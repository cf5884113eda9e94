// Fakes of the RF back-end installers and their operations.
#include <algorithm>

#include "regchip_fakes.h"

namespace regchipfake {
std::vector<Call>& Calls() {
  static std::vector<Call> calls;
  return calls;
}
int Count(const std::string& name) {
  return static_cast<int>(std::count_if(Calls().begin(), Calls().end(), [&](const Call& c) { return c.name == name; }));
}
std::vector<Call> Of(const std::string& name) {
  std::vector<Call> out;
  for (const Call& c : Calls())
    if (c.name == name) out.push_back(c);
  return out;
}
int ticks = 0;
int bmiss_checks = 0;
bool no_set_rf_power = false;
bool no_set_antenna = false;
void Reset() {
  Calls().clear();
  ticks = 0;
  bmiss_checks = 0;
  no_set_rf_power = false;
  no_set_antenna = false;
}
void Record(const char* name, unsigned long a, unsigned long b, unsigned long c) {
  Calls().push_back({name, a, b, c});
}
}  // namespace regchipfake

namespace {

using regchipfake::Record;

void SetChannel(kyr_hal* ah, UCHAR band, UCHAR chan, UCHAR pass) {
  Record("SetChannel", band, chan, pass);
  kh_phy_open(ah);
  kh_reg_queue(ah, 0x3D0, chan);
  kh_reg_queue(ah, 0x3CC, band);
  kh_reg_queue(ah, 0x3C8, pass);
  kh_reg_flush(ah);
  kh_phy_close(ah);
}
void ApplyTxPower(kyr_hal* ah) {
  Record("ApplyTxPower", kh_rc(ah)->chanPower[0], kh_rc(ah)->chanPower[1]);
  kh_phy_open(ah);
  kh_reg_queue(ah, 0x07C, kh_rc(ah)->chanPower[0]);
  kh_reg_flush(ah);
  kh_phy_close(ah);
}
void TxPowerControl(kyr_hal*) { Record("TxPowerControl"); }
void GainControl(kyr_hal*) { Record("GainControl"); }
void SetRfPower(kyr_hal* ah, UCHAR request) {
  Record("SetRfPower", request);
  kh_reg_write(ah, KH_REG_RF_POWER, request == 1 ? 0x7F : 0x2F);
}
void SetAntenna(kyr_hal* ah, UCHAR antenna, UCHAR mode) {
  Record("SetAntenna", antenna, mode);
  kh_phy_open(ah);
  kh_reg_queue(ah, 0x028, antenna ? 0x8B : 0x89);
  kh_reg_flush(ah);
  kh_phy_close(ah);
}
void TxPowerTrack(kyr_hal*) { Record("TxPowerTrack"); }

void Install(kyr_hal* ah, const char* name, UCHAR type, bool kv3303) {
  Record(name, type);
  kh_rf_ops& o = kh_rc(ah)->rfOps;
  o = kh_rf_ops{};
  o.SetChannel = SetChannel;
  o.ApplyTxPower = ApplyTxPower;
  o.TxPowerControl = TxPowerControl;
  o.GainControl = GainControl;
  o.SetRfPower = regchipfake::no_set_rf_power ? nullptr : SetRfPower;
  o.SetAntenna = regchipfake::no_set_antenna ? nullptr : SetAntenna;
  if (kv3303) o.TxPowerTrack = TxPowerTrack;
}

}  // namespace

void kv3302RfAttachType4(kyr_hal* ah) { Install(ah, "kv3302RfAttachType4", 4, false); }
void kv3302RfAttachType5(kyr_hal* ah) { Install(ah, "kv3302RfAttachType5", 5, false); }
void kv3302RfAttachType8(kyr_hal* ah) { Install(ah, "kv3302RfAttachType8", 8, false); }
void kv3302RfAttachType9(kyr_hal* ah) { Install(ah, "kv3302RfAttachType9", 9, false); }
void kv3302RfAttachType10(kyr_hal* ah) { Install(ah, "kv3302RfAttachType10", 10, false); }
void kv3303RfAttachType4(kyr_hal* ah) { Install(ah, "kv3303RfAttachType4", 4, true); }
void kv3303RfAttachType5(kyr_hal* ah) { Install(ah, "kv3303RfAttachType5", 5, true); }
void kv3303RfAttachType10(kyr_hal* ah) { Install(ah, "kv3303RfAttachType10", 10, true); }
void kv3303RfAttachType13(kyr_hal* ah) { Install(ah, "kv3303RfAttachType13", 13, true); }
