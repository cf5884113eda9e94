// What the device reports at bring-up, the whole driver below the simulated host on one of the
// three chips: the register chips' EEPROM words (regulatory code, RF word, station address, power
// tables, anything else), the KV3301's capability answers (the wireless modes of 13, the
// regulatory domain of 10, any other), its EEPROM words and station address. Then a bring-up, and
// when it succeeds a scan for an open 802.11g access point on channel 6 (basic rates 1 to 11 Mb/s)
// and a connect.
// Oracle: a bring-up that fails leaves no pool block, verifier finding or host contract
// violation; one that succeeds answers the station address the device reported as its permanent
// and current address; it reports the access point only when the device offers 2.4 GHz (the
// KV3301's 11b or 11g mode), and it must when the device offers it with the reports that decide
// the channel list untouched (the register chips' regulatory code and RF word, the KV3301's
// regulatory domain); an access point it reports it joins and reaches (an ARP answered); the
// halt and unload leave nothing behind.
//
// Input: byte 0: the chip (% 3: KV3301, KV3302, KV3303); then records of 8 bytes: op, id, six
// value bytes (v = the first four, LE). Op % 4: 0 EEPROM word id := v (16 bits on the register
// chips); 1 the station address := the six bytes; 2 KV3301: capability id := v, register chips:
// the regulatory code := v & 0xFF; 3 KV3301: the modes (capability 13) := v & 0x1F, register
// chips: the EEPROM of the chip's RF type id (% its types) first, the records before it gone.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "chips/kv3301_device.h"
#include "chips/regchip_device.h"
#include "fuzz_stats.h"
#include "testbed.h"
#include "wlan_service.h"
#include "world/access_point.h"

namespace {

constexpr const char* kWorld = R"({
  "medium": { "path_loss_db": 60, "noise_stddev_db": 0 },
  "access_points": [
    { "ssid": "kvnet", "bssid": "02:00:00:00:0c:01", "channel": 6, "security": "open", "path_loss_db": 60 }
  ]
})";

fuzzstats::Counter g_up("bring-ups"), g_refused("bring-ups that failed cleanly"), g_found("scans that found the AP"),
    g_joined("connects and ARPs answered"), g_no24("adapters without 2.4 GHz");

[[noreturn]] void Fail(std::uint16_t chip, const std::string& what) {
  std::fprintf(stderr, "device reports target, KV%x: %s\n", chip, what.c_str());
  std::abort();
}

void CheckClean(kvhost::Testbed& bed) {
  const kvhost::TestbedFindings f = bed.findings();
  if (!f.verifier_findings.empty()) Fail(bed.chip(), "verifier finding: " + f.verifier_findings.front());
  if (!f.contract_violations.empty()) Fail(bed.chip(), "host contract violation: " + f.contract_violations.front());
}

// Image bytes the channel list does not depend on: the station address and the power tables.
bool PowerOrAddressWord(std::size_t word) {
  const std::size_t b = 2 * word;
  return (b >= 8 && b < 14) || (b >= 16 && b < 30) || (b >= 32 && b < 46) || (b >= 80 && b < 94) ||
         (b >= 96 && b < 111) || (b >= 112 && b < 126) || (b >= 128 && b < 143) || (b >= 144 && b < 158) ||
         (b >= 160 && b < 175);
}

std::string Mac(const UCHAR* m) {
  char s[18];
  std::snprintf(s, sizeof s, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 1 + 8 * 24) return 0;
  static const std::uint16_t kChip[3] = {0x3301, 0x3302, 0x3303};
  const std::uint16_t chip = kChip[data[0] % 3];
  kvhost::TestbedOptions o;
  o.chip = chip;
  o.registry = kvhost::kSmallRings;
  std::string error;
  auto w = sim::ParseWorld(kWorld, &error);
  if (!w) Fail(chip, "world");
  o.world = *w;
  kvhost::Testbed bed(o);

  // What the device will report, and whether the input left the channel list's inputs alone.
  bool offers_24 = true, list_inputs_kept = true;
  UCHAR mac[6];
  if (chip == 0x3301) {
    auto& d = static_cast<kvsim::chips::Kv3301Device&>(bed.device());
    std::uint32_t modes = 0x0C;
    const sim::MacAddr m = d.mac_address();
    std::memcpy(mac, m.b.data(), 6);
    for (std::size_t at = 1; at + 8 <= size; at += 8) {
      const std::uint8_t op = data[at] & 3, id = data[at + 1];
      std::uint32_t v;
      std::memcpy(&v, data + at + 2, 4);
      switch (op) {
        case 0:
          d.SetEepromWord(id, v);
          break;
        case 1:
          std::memcpy(mac, data + at + 2, 6);
          d.SetMacAddress(mac);
          break;
        case 2:
          if (id == 11) break;  // the status query, not a capability: the address is op 1's
          d.SetCapability(id, v);
          if (id == 13) modes = v;
          if (id == 10) list_inputs_kept = false;
          break;
        default:
          modes = v & 0x1F;
          d.SetCapability(13, modes);
          break;
      }
    }
    offers_24 = (modes & 0x0C) != 0;
  } else {
    auto& d = static_cast<kvsim::chips::RegChipDevice&>(bed.device());
    for (std::size_t at = 1; at + 8 <= size; at += 8) {
      const std::uint8_t op = data[at] & 3, id = data[at + 1];
      const std::uint16_t v = static_cast<std::uint16_t>(data[at + 2] | data[at + 3] << 8);
      switch (op) {
        case 0:
          d.SetEepromWord(id, v);
          if (!PowerOrAddressWord(id)) list_inputs_kept = false;
          break;
        case 1:
          for (int i = 0; i < 3; ++i) d.SetEepromWord(4 + i, static_cast<std::uint16_t>(data[at + 2 + 2 * i] | data[at + 3 + 2 * i] << 8));
          break;
        case 2:
          d.SetEepromWord(1, v & 0xFF);
          list_inputs_kept = false;
          break;
        default: {
          const auto types = kvsim::chips::RegChipDevice::RfTypes(chip);
          d.SetProduct(kvsim::chips::RegChipDevice::Preset(chip, types[id % types.size()]));
          list_inputs_kept = true;
          break;
        }
      }
    }
    for (int i = 0; i < 6; ++i) mac[i] = d.EepromByte(8 + i);
  }

  ++g_up;
  const NDIS_STATUS up = bed.BringUp();
  if (up != NDIS_STATUS_SUCCESS) {
    bed.TearDown();
    CheckClean(bed);
    if (bed.findings().leaked_blocks != 0) Fail(chip, "pool blocks left after a failed bring-up");
    ++g_refused;
    return 0;
  }
  kvhost::HostAdapter& a = *bed.adapter();
  for (NDIS_OID oid : {OID_802_3_PERMANENT_ADDRESS, OID_802_3_CURRENT_ADDRESS}) {
    const kvhost::OidResult r = a.Query(oid, 6);
    if (r.status != NDIS_STATUS_SUCCESS || r.bytes_written != 6)
      Fail(chip, "address query " + std::to_string(oid) + " answered " + std::to_string(r.status));
    if (std::memcmp(r.data.data(), mac, 6) != 0)
      Fail(chip, "address query answered " + Mac(r.data.data()) + ", the device reported " + Mac(mac));
  }
  {
    auto svc = std::make_unique<kvhost::WlanService>(bed);
    const std::vector<kvhost::BssInfo> list = svc->Scan();
    const auto profile = kvhost::ProfileFor(list, "kvnet");
    if (!offers_24) ++g_no24;
    if (profile && !offers_24) Fail(chip, "the AP on channel 6 reported by an adapter without 2.4 GHz");
    if (!profile && offers_24 && list_inputs_kept) Fail(chip, "the AP on channel 6 not found");
    if (profile) {
      ++g_found;
      const kvhost::ConnectResult c = svc->Connect(*profile);
      if (!c.connected) Fail(chip, "no connect to the AP the scan reported: " + c.error);
      if (!svc->Arp()) Fail(chip, "connected, but no ARP answer");
      ++g_joined;
    }
    CheckClean(bed);
    bed.Halt();
  }
  bed.TearDown();
  CheckClean(bed);
  if (bed.findings().leaked_blocks != 0) Fail(chip, "pool blocks left at unload");
  return 0;
}
