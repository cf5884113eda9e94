// Connections that fail or end from the far side, on each chip: a wrong passphrase, a refused
// association, an excluded BSSID, an access point that deauthenticates or goes silent. Each ends
// with what the operating system must see (the indication and its reason, no keys left) and a
// clean teardown.
#include <algorithm>
#include <string>
#include <vector>

#include "e2e.h"
#include "wlan_service.h"
#include "world/access_point.h"

namespace {

constexpr const char* kWorld = R"({
  "medium": { "path_loss_db": 60, "noise_stddev_db": 0 },
  "access_points": [
    { "ssid": "home", "bssid": "02:00:00:00:03:01", "channel": 6, "security": "wpa2",
      "passphrase": "correct horse battery", "path_loss_db": 60 },
    { "ssid": "cafe", "bssid": "02:00:00:00:03:02", "channel": 1, "security": "open", "path_loss_db": 60 },
    { "ssid": "cafe", "bssid": "02:00:00:00:03:03", "channel": 11, "security": "open", "path_loss_db": 70 }
  ]
})";

const char* const kHome = "02:00:00:00:03:01";
const char* const kCafeNear = "02:00:00:00:03:02";
const char* const kCafeFar = "02:00:00:00:03:03";

class Failure : public ::testing::TestWithParam<std::uint16_t> {
 protected:
  void SetUp() override {
    bed_ = std::make_unique<kvhost::Testbed>(e2e::Options(GetParam(), kWorld));
    ASSERT_EQ(bed_->BringUp(), NDIS_STATUS_SUCCESS);
    svc_ = std::make_unique<kvhost::WlanService>(*bed_);
    list_ = svc_->Scan();
  }
  void TearDown() override {
    if (HasFailure() && svc_)
      for (const auto& l : svc_->TimelineText()) std::fprintf(stderr, "%s\n", l.c_str());
    svc_.reset();
    if (bed_) e2e::TearDownClean(*bed_);
  }
  kvhost::ConnectionProfile Profile(const char* ssid, const char* passphrase = "") {
    std::string error;
    auto p = kvhost::ProfileFor(list_, ssid, passphrase, {}, false, &error);
    EXPECT_TRUE(p) << error;
    return p ? *p : kvhost::ConnectionProfile{};
  }
  sim::AccessPoint& Ap(const char* bssid) {
    for (auto& a : bed_->world().access_points())
      if (a->config().bssid.ToString() == bssid) return *a;
    ADD_FAILURE() << bssid;
    return *bed_->world().access_points().front();
  }
  std::size_t Count(NDIS_STATUS code, std::size_t from = 0) const {
    const auto& ind = bed_->adapter()->indications;
    return (std::size_t)std::count_if(ind.begin() + (std::ptrdiff_t)from, ind.end(),
                                      [&](const auto& i) { return i.first == code; });
  }

  std::unique_ptr<kvhost::Testbed> bed_;
  std::unique_ptr<kvhost::WlanService> svc_;
  std::vector<kvhost::BssInfo> list_;
};

TEST_P(Failure, WrongPassphraseFailsTheHandshakeAndLeavesNoKeys) {
  kvhost::ConnectResult r = svc_->Connect(Profile("home", "not the passphrase"));
  EXPECT_FALSE(r.connected);
  EXPECT_EQ(r.association_status, DOT11_ASSOC_STATUS_SUCCESS) << "the association itself succeeds";
  EXPECT_FALSE(svc_->handshake_complete());
  EXPECT_GT(Ap(kHome).counters().handshake_failures, 0u);
  // The access point gives up on the four-way handshake (reason 15) and says so.
  EXPECT_EQ(svc_->last_disassociation_reason(), DOT11_ASSOC_STATUS_PEER_DEAUTHENTICATED | 15u);
  EXPECT_EQ(svc_->keys_installed(), 0u);
  EXPECT_FALSE(r.pairwise_key);
  EXPECT_FALSE(r.group_key);
  EXPECT_EQ(svc_->Disconnect(), NDIS_STATUS_SUCCESS);
}

TEST_P(Failure, DeauthenticationByTheAccessPointIsIndicatedWithItsReason) {
  ASSERT_TRUE(svc_->Connect(Profile("home", "correct horse battery")).connected);
  const std::size_t from = bed_->adapter()->indications.size();
  Ap(kHome).Deauthenticate(svc_->own_address(), 3);
  ASSERT_TRUE(svc_->RunUntil([&] { return svc_->disassociations() > 0; }, plat::kSec));
  EXPECT_EQ(svc_->last_disassociation_reason(), DOT11_ASSOC_STATUS_PEER_DEAUTHENTICATED | 3u);
  EXPECT_EQ(Count(NDIS_STATUS_DOT11_DISASSOCIATION, from), 1u);
  EXPECT_EQ(svc_->keys_installed(), 0u) << "the keys went with the association";
  EXPECT_EQ(svc_->Disconnect(), NDIS_STATUS_SUCCESS);
}

TEST_P(Failure, RefusedAssociationCompletesTheConnectionWithTheStatusCode) {
  Ap(kHome).faults().assoc_status = 17;  // the access point is full
  kvhost::ConnectResult r = svc_->Connect(Profile("home", "correct horse battery"));
  EXPECT_FALSE(r.connected);
  EXPECT_EQ(r.association_status, DOT11_ASSOC_STATUS_ASSOCIATION_RESPONSE | 17u);
  EXPECT_NE(r.connection_status, DOT11_ASSOC_STATUS_SUCCESS);
  EXPECT_FALSE(Ap(kHome).Station(svc_->own_address()).value_or(sim::AccessPoint::StationInfo{}).associated);
  EXPECT_EQ(svc_->keys_installed(), 0u);
  EXPECT_EQ(svc_->Disconnect(), NDIS_STATUS_SUCCESS);
}

TEST_P(Failure, ExcludedBssidIsNeverJoined) {
  // The stronger of two access points of one SSID is excluded: the weaker one is joined.
  kvhost::ConnectionProfile p = Profile("cafe");
  p.excluded_macs = {kCafeNear};
  kvhost::ConnectResult r = svc_->Connect(p);
  ASSERT_TRUE(r.connected) << r.error;
  EXPECT_EQ(r.bssid, kCafeFar);
  svc_->RunFor(2 * plat::kSec);
  EXPECT_FALSE(Ap(kCafeNear).LastAuth(svc_->own_address())) << "not even an authentication";
  EXPECT_FALSE(Ap(kCafeNear).LastAssoc(svc_->own_address()));
  EXPECT_EQ(svc_->Disconnect(), NDIS_STATUS_SUCCESS);

  // Both excluded: nothing is joined and the connection says the candidates ran out.
  p.excluded_macs = {kCafeNear, kCafeFar};
  r = svc_->Connect(p);
  EXPECT_FALSE(r.connected);
  EXPECT_EQ(r.connection_status, DOT11_ASSOC_STATUS_CANDIDATE_LIST_EXHAUSTED);
  EXPECT_FALSE(Ap(kCafeNear).LastAssoc(svc_->own_address()));
  EXPECT_EQ(svc_->Disconnect(), NDIS_STATUS_SUCCESS);
}

TEST_P(Failure, SilentAccessPointLeadsToDisassociationAndANewScan) {
  // Silent a while after the connection (its beacons heard), or from the connection on, before a
  // beacon of the access point reached the station after its association: RUN sets the beacon-miss
  // interrupt bit at once, so the register chips find that access point lost too.
  for (const bool at_once : {false, true}) {
    SCOPED_TRACE(at_once ? "silent from the connection on" : "silent after a second");
    kvhost::ConnectionProfile p = Profile("cafe");
    p.desired_bssids = {kCafeNear};
    Ap(kCafeNear).SetSilent(false);
    ASSERT_TRUE(svc_->Connect(p).connected);
    if (!at_once) {
      EXPECT_EQ(svc_->Ping(3).received, 3);
      svc_->RunFor(plat::kSec);
    }
    const std::size_t from = bed_->adapter()->indications.size();
    const std::size_t lost = svc_->disassociations();
    const std::size_t probes = Ap(kCafeFar).probe_log().size();
    Ap(kCafeNear).SetSilent(true);
    // The chips wait 10 to 50 beacon intervals before the 802.11 layer's own probing (about 6 s on
    // KV3301, 8 s on KV3302, 12 s on KV3303).
    ASSERT_TRUE(svc_->RunUntil([&] { return svc_->disassociations() > lost; }, 20 * plat::kSec));
    EXPECT_EQ(Count(NDIS_STATUS_DOT11_DISASSOCIATION, from), 1u);
    EXPECT_FALSE(svc_->link_up());
    // The station looks for its network again: the other access point hears its probe requests.
    svc_->RunFor(3 * plat::kSec);
    EXPECT_GT(Ap(kCafeFar).probe_log().size(), probes);
    EXPECT_EQ(svc_->Disconnect(), NDIS_STATUS_SUCCESS);
  }
}

// An NDIS reset while connected tears the connection down but leaves the adapter in OP: the
// disconnect after it is accepted, and the host's contract agrees (checked at tear-down).
TEST_P(Failure, AnNdisResetWhileConnectedLeavesTheAdapterInOpUntilTheDisconnect) {
  kvhost::ConnectionProfile p = Profile("cafe");
  p.desired_bssids = {kCafeNear};
  ASSERT_TRUE(svc_->Connect(p).connected);
  EXPECT_EQ(bed_->adapter()->Reset(), NDIS_STATUS_SUCCESS);
  svc_->RunFor(plat::kSec);
  EXPECT_EQ(svc_->Disconnect(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(bed_->findings().contract_violations, std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Chips, Failure, ::testing::ValuesIn(kvhost::kChips), e2e::ChipName());

}  // namespace
