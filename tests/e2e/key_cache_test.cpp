// The keys the operating system installs through the key OIDs, as KV3301's firmware keeps them
// (its key cache is readable entry by entry; the register chips' key RAM is shown through their
// traffic): after a WPA or WPA2 connection exactly two entries of the cipher in use, the pairwise
// key under the access point's address and the group key; the pairwise one goes at the
// disconnect, the group one at the next reset.
#include <set>
#include <string>

#include "e2e.h"
#include "chips/kv3301_device.h"
#include "wlan_service.h"

namespace {

struct Case {
  const char* name;
  const char* ssid;
  const char* passphrase;
  std::uint16_t type;                 // the firmware's key type
  std::size_t bytes;                  // key length
};

const Case kCases[] = {
    {"WpaTkip", "wpa", "correct horse battery", 0x10, 16},
    {"Wpa2Ccmp", "wpa2", "correct horse battery", 3, 16},
};

class Kv3301KeyCache : public ::testing::TestWithParam<Case> {};

TEST_P(Kv3301KeyCache, HoldsExactlyTheInstalledKeysUntilTheyAreDeleted) {
  const Case& c = GetParam();
  kvhost::Testbed bed(e2e::Options(0x3301, e2e::kSecuredWorld));
  ASSERT_EQ(bed.BringUp(), NDIS_STATUS_SUCCESS);
  auto& chip = static_cast<kvsim::chips::Kv3301Device&>(bed.device());
  kvhost::WlanService svc(bed);
  auto profile = kvhost::ProfileFor(svc.Scan(), c.ssid, c.passphrase);
  ASSERT_TRUE(profile);
  const kvhost::ConnectResult r = svc.Connect(*profile);
  ASSERT_TRUE(r.connected) << r.error;
  ASSERT_EQ(svc.Ping(2).received, 2) << "traffic through the chip's keys";

  auto entries = [&] {
    std::vector<kvsim::chips::Kv3301Device::KeyEntry> out;
    for (std::size_t i = 0; i < kvsim::chips::Kv3301Device::kKeyEntries; i++)
      if (chip.key(i)) out.push_back(*chip.key(i));
    return out;
  };
  // Addresses of the entries: the pairwise key under the access point's, the group key under none.
  auto addresses = [&] {
    std::multiset<std::string> out;
    for (const auto& e : entries()) {
      EXPECT_EQ(e.type, c.type);
      EXPECT_EQ(e.key.size(), c.bytes);
      out.insert(e.mac.ToString());
    }
    return out;
  };
  const std::string none = sim::MacAddr{}.ToString();
  EXPECT_EQ(addresses(), (std::multiset<std::string>{svc.bssid().ToString(), none}));

  // The disconnect cleans up the access point's node and so its key; the group key lives on
  // until a reset (or a cipher change) deletes it.
  EXPECT_EQ(svc.Disconnect(), NDIS_STATUS_SUCCESS);
  bed.RunFor(100 * plat::kMs);
  EXPECT_EQ(addresses(), std::multiset<std::string>{none});
  ASSERT_EQ(bed.adapter()->ResetRequest(dot11_reset_type_phy_and_mac, true).status, NDIS_STATUS_SUCCESS);
  bed.RunFor(100 * plat::kMs);
  EXPECT_TRUE(entries().empty());
  e2e::TearDownClean(bed);
}

INSTANTIATE_TEST_SUITE_P(Securities, Kv3301KeyCache, ::testing::ValuesIn(kCases),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
