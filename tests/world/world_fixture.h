// A small world for tests: one machine, one medium, access points and the world's own stations.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "world/access_point.h"
#include "world/station.h"

namespace worldtest {

using namespace sim;

inline const MacAddr kSta1{{0x02, 0x00, 0x00, 0x00, 0x02, 0x01}};
inline const MacAddr kSta2{{0x02, 0x00, 0x00, 0x00, 0x02, 0x02}};

inline Bytes WepKey(std::size_t n) {
  Bytes k(n);
  for (std::size_t i = 0; i < n; ++i) k[i] = static_cast<std::uint8_t>(0x10 + i);
  return k;
}

struct Security_ {
  const char* name;
  Security security;
  bool shared_key;
  crypto::Cipher cipher;
};
// Test names show the case's name (not its bytes, which hold addresses).
inline void PrintTo(const Security_& s, std::ostream* os) { *os << s.name; }

inline ApConfig MakeAp(const Security_& s, int channel = 6) {
  ApConfig c;
  c.ssid = std::string("net-") + s.name;
  c.channel = channel;
  c.security = s.security;
  if (s.security == Security::Wep) {
    c.wep_keys[0] = WepKey(s.cipher == crypto::Cipher::Wep40 ? 5 : 13);
    c.allow_shared_auth = s.shared_key;
    c.allow_open_auth = !s.shared_key;
  }
  if (s.security == Security::Wpa || s.security == Security::Wpa2) {
    c.passphrase = "correct horse battery";
    c.pairwise = c.group = s.cipher;
  }
  return c;
}

inline Credentials MakeCreds(const Security_& s, std::string passphrase = "correct horse battery") {
  Credentials c;
  c.security = s.security;
  c.shared_key = s.shared_key;
  if (s.security == Security::Wep) c.wep_keys[0] = WepKey(s.cipher == crypto::Cipher::Wep40 ? 5 : 13);
  c.passphrase = std::move(passphrase);
  c.pairwise = c.group = s.cipher;
  return c;
}

struct WorldFixture : ::testing::Test {
  plat::Machine machine;
  Medium medium{machine};

  std::unique_ptr<Station> NewStation(const MacAddr& addr) {
    StationConfig c;
    c.addr = addr;
    c.name = "sta:" + addr.ToString();
    c.ip = 0xc0a80164u + addr.b[5];
    return std::make_unique<Station>(medium, c);
  }

  // Scans the AP's channel and joins it; returns whether the station got connected.
  bool Join(Station& sta, AccessPoint& ap, const Credentials& creds, plat::VTime limit = 15 * plat::kSec) {
    sta.Scan({ap.config().channel}, ap.config().hidden ? ap.config().ssid : std::string{});
    machine.RunUntil([&] { return !sta.scanning(); }, plat::kSec);
    const BssInfo* bss = nullptr;
    for (const auto& r : sta.scan_results())
      if (r.bssid == ap.config().bssid) bss = &r;
    if (!bss) return false;
    sta.Connect(*bss, creds);
    machine.RunUntil([&] { return sta.connected() || sta.state() == Station::State::Failed; }, limit);
    machine.RunFor(20 * plat::kMs);  // let the last handshake frame reach the AP
    return sta.connected();
  }
};

}  // namespace worldtest
