// Connect through the real stack on each chip as the operating system's wireless service does, with
// every security the chips carry, then traffic both ways and a disconnect: the indication sequence
// the operating system expects, nothing lost on a clean medium, and a clean teardown.
#include <algorithm>
#include <string>
#include <vector>

#include "e2e.h"
#include "wlan_service.h"
#include "world/access_point.h"

namespace {

constexpr const char* kWorld = e2e::kSecuredWorld;

struct Case {
  const char* name;
  const char* ssid;
  const char* passphrase;
  std::vector<UCHAR> wep_key;
  bool shared_key;
  ULONG auth, unicast, multicast;  // as the association completion reports them
};

std::vector<Case> Cases() {
  const std::vector<UCHAR> k40{1, 2, 3, 4, 5}, k104{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
  return {
      {"Open", "open", "", {}, false, DOT11_AUTH_ALGO_80211_OPEN, DOT11_CIPHER_ALGO_NONE, DOT11_CIPHER_ALGO_NONE},
      // The service enables WEP of either length; the key's length picks WEP-40 or WEP-104.
      {"Wep40Open", "wep40", "", k40, false, DOT11_AUTH_ALGO_80211_OPEN, DOT11_CIPHER_ALGO_WEP, DOT11_CIPHER_ALGO_WEP},
      {"Wep40Shared", "wep40", "", k40, true, DOT11_AUTH_ALGO_80211_SHARED_KEY, DOT11_CIPHER_ALGO_WEP,
       DOT11_CIPHER_ALGO_WEP},
      {"Wep104Open", "wep104", "", k104, false, DOT11_AUTH_ALGO_80211_OPEN, DOT11_CIPHER_ALGO_WEP,
       DOT11_CIPHER_ALGO_WEP},
      {"Wep104Shared", "wep104", "", k104, true, DOT11_AUTH_ALGO_80211_SHARED_KEY, DOT11_CIPHER_ALGO_WEP,
       DOT11_CIPHER_ALGO_WEP},
      {"WpaPskTkip", "wpa", "correct horse battery", {}, false, DOT11_AUTH_ALGO_WPA_PSK, DOT11_CIPHER_ALGO_TKIP,
       DOT11_CIPHER_ALGO_TKIP},
      {"Wpa2PskCcmp", "wpa2", "correct horse battery", {}, false, DOT11_AUTH_ALGO_RSNA_PSK, DOT11_CIPHER_ALGO_CCMP,
       DOT11_CIPHER_ALGO_CCMP},
  };
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

using Param = std::tuple<std::uint16_t, Case>;

class Connect : public ::testing::TestWithParam<Param> {};

// The codes of the indications made since `from`, leaving out the ones that come at any time.
std::vector<NDIS_STATUS> Codes(const kvhost::HostAdapter& a, std::size_t from) {
  std::vector<NDIS_STATUS> out;
  for (std::size_t i = from; i < a.indications.size(); ++i) {
    const NDIS_STATUS c = a.indications[i].first;
    if (c == NDIS_STATUS_DOT11_SCAN_CONFIRM || c == NDIS_STATUS_DOT11_PHY_STATE_CHANGED ||
        c == NDIS_STATUS_DOT11_PMKID_CANDIDATE_LIST)
      continue;
    out.push_back(c);
  }
  return out;
}

std::vector<NDIS_STATUS> Without(std::vector<NDIS_STATUS> v, std::initializer_list<NDIS_STATUS> drop) {
  std::erase_if(v, [&](NDIS_STATUS c) { return std::find(drop.begin(), drop.end(), c) != drop.end(); });
  return v;
}

TEST_P(Connect, JoinsCarriesTrafficBothWaysAndDisconnects) {
  const auto& [chip, c] = GetParam();
  kvhost::Testbed bed(e2e::Options(chip, kWorld));
  ASSERT_EQ(bed.BringUp(), NDIS_STATUS_SUCCESS);
  kvhost::WlanService svc(bed);
  auto list = svc.Scan();
  std::string error;
  auto profile = kvhost::ProfileFor(list, c.ssid, c.passphrase, c.wep_key, c.shared_key, &error);
  ASSERT_TRUE(profile) << error;

  const std::size_t from = bed.adapter()->indications.size();
  kvhost::ConnectResult r = svc.Connect(*profile);
  auto timeline = [&] {
    std::string t;
    for (const auto& l : svc.TimelineText()) t += l + "\n";
    return t;
  };
  ASSERT_TRUE(r.connected) << r.error << "\n" << timeline();
  EXPECT_EQ(r.association_status, DOT11_ASSOC_STATUS_SUCCESS);
  EXPECT_EQ(r.auth, c.auth);
  EXPECT_EQ(r.unicast_cipher, c.unicast);
  EXPECT_EQ(r.multicast_cipher, c.multicast);
  const bool rsn = c.passphrase[0] != 0;
  EXPECT_EQ(r.pairwise_key, rsn);
  EXPECT_EQ(r.group_key, rsn);

  // Connection start, association start and completion, connection completion; the link goes up
  // once and its quality follows the association.
  const auto codes = Codes(*bed.adapter(), from);
  const std::vector<NDIS_STATUS> want{NDIS_STATUS_DOT11_CONNECTION_START, NDIS_STATUS_DOT11_ASSOCIATION_START,
                                      NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION,
                                      NDIS_STATUS_DOT11_CONNECTION_COMPLETION};
  EXPECT_EQ(Without(codes, {NDIS_STATUS_LINK_STATE, NDIS_STATUS_DOT11_LINK_QUALITY}), want) << timeline();
  EXPECT_EQ(std::count(codes.begin(), codes.end(), NDIS_STATUS_LINK_STATE), 1);
  const auto assoc = std::find(codes.begin(), codes.end(), NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION);
  EXPECT_NE(std::find(assoc, codes.end(), NDIS_STATUS_DOT11_LINK_QUALITY), codes.end());
  EXPECT_TRUE(svc.link_up());
  // The association completion carries the frames of the exchange: the beacon, the request (with
  // the security element for WPA/WPA2) and the response, inside its buffer.
  for (const auto& [code, payload] : bed.adapter()->indications) {
    if (code != NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION) continue;
    ASSERT_GE(payload.size(), sizeof(DOT11_ASSOCIATION_COMPLETION_PARAMETERS));
    auto* a = reinterpret_cast<const DOT11_ASSOCIATION_COMPLETION_PARAMETERS*>(payload.data());
    EXPECT_GT(a->uBeaconSize, 12u);
    EXPECT_GT(a->uAssocReqSize, 4u);
    EXPECT_GT(a->uAssocRespSize, 6u);
    EXPECT_EQ(a->uActivePhyListSize, sizeof(ULONG));
    if (a->uAssocReqOffset + a->uAssocReqSize <= payload.size() && a->uAssocReqSize > 4) {
      auto els = sim::ParseElements(std::span<const UCHAR>(payload).subspan(a->uAssocReqOffset + 4, a->uAssocReqSize - 4));
      ASSERT_TRUE(els) << "the request's elements parse";
      const bool has_security = sim::FindElement(*els, 48) != nullptr || sim::FindVendor(*els, 0x0050f2, 1) != nullptr;
      EXPECT_EQ(has_security, rsn);
    }
  }

  EXPECT_TRUE(svc.Arp());
  kvhost::PingResult p = svc.Ping(5);
  EXPECT_EQ(p.sent, 5);
  EXPECT_EQ(p.received, 5) << timeline();
  kvhost::UdpResult u = svc.Udp(300 * plat::kMs, 1000, 8.0);
  EXPECT_GT(u.sent, 250u);
  EXPECT_EQ(u.ap_received, u.sent) << "nothing lost upstream";
  EXPECT_EQ(u.received, u.sent) << "nothing lost downstream";
  EXPECT_GT(u.up_mbps, 4.0);
  EXPECT_GT(u.down_mbps, 4.0);

  EXPECT_EQ(svc.Disconnect(), NDIS_STATUS_SUCCESS);
  EXPECT_FALSE(svc.link_up());
  e2e::TearDownClean(bed);
  if (HasFailure()) std::fprintf(stderr, "%s", timeline().c_str());
}

// An administered address (the NetworkAddress keyword) is the station's on the air, and the
// service's dot11 resets around a connection leave nothing behind at unload.
// (KV3301's firmware reports its address but takes none, so it is left out.)
class ConnectWithNetworkAddress : public ::testing::TestWithParam<std::uint16_t> {};

// A dot11 reset on every chip with the keyword set, without a connection, leaves no leak either.
TEST(NetworkAddress, Dot11ResetsLeaveNoLeakOnEveryChip) {
  for (std::uint16_t chip : kvhost::kChips) {
    SCOPED_TRACE(kvhost::ChipName(chip));
    kvhost::Testbed bed(e2e::Options(chip, kWorld));
    ASSERT_EQ(bed.Load(), STATUS_SUCCESS);
    bed.profile().SetString("NetworkAddress", "02-4B-56-00-00-42");
    bed.Plug();
    ASSERT_EQ(bed.Initialize(), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(bed.Restart(), NDIS_STATUS_SUCCESS);
    for (int i = 0; i < 2; ++i)
      EXPECT_EQ(bed.adapter()->ResetRequest(dot11_reset_type_phy_and_mac, true).status, NDIS_STATUS_SUCCESS);
    e2e::TearDownClean(bed);
  }
}

TEST_P(ConnectWithNetworkAddress, UsesTheAddressAndLeavesNoLeakAfterResets) {
  kvhost::Testbed bed(e2e::Options(GetParam(), kWorld));
  ASSERT_EQ(bed.Load(), STATUS_SUCCESS);
  bed.profile().SetString("NetworkAddress", "02-4B-56-00-00-42");
  bed.Plug();
  ASSERT_EQ(bed.Initialize(), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(bed.Restart(), NDIS_STATUS_SUCCESS);
  kvhost::WlanService svc(bed);
  EXPECT_EQ(svc.own_address().ToString(), "02:4b:56:00:00:42");
  auto profile = kvhost::ProfileFor(svc.Scan(), "wpa2", "correct horse battery");
  ASSERT_TRUE(profile);
  for (int round = 0; round < 2; ++round) {
    kvhost::ConnectResult r = svc.Connect(*profile);  // each connect starts with a dot11 reset
    ASSERT_TRUE(r.connected) << r.error;
    sim::AccessPoint* ap = bed.world().FindAp("wpa2");
    EXPECT_TRUE(ap->Station(svc.own_address()).value_or(sim::AccessPoint::StationInfo{}).associated);
    EXPECT_TRUE(svc.Arp());
    EXPECT_EQ(svc.Ping(2).received, 2);
    EXPECT_EQ(svc.Disconnect(), NDIS_STATUS_SUCCESS);
  }
  EXPECT_EQ(bed.adapter()->ResetRequest(dot11_reset_type_phy_and_mac, true).status, NDIS_STATUS_SUCCESS);
  e2e::TearDownClean(bed);
}

INSTANTIATE_TEST_SUITE_P(Chips, ConnectWithNetworkAddress, ::testing::Values(std::uint16_t{0x3302}, std::uint16_t{0x3303}),
                         e2e::ChipName());

std::string Name(const ::testing::TestParamInfo<Param>& i) {
  return kvhost::ChipName(std::get<0>(i.param)) + "_" + std::get<1>(i.param).name;
}

INSTANTIATE_TEST_SUITE_P(Chips, Connect, ::testing::Combine(::testing::ValuesIn(kvhost::kChips), ::testing::ValuesIn(Cases())),
                         Name);

}  // namespace
