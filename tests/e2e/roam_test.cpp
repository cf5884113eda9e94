// Roaming on each chip: two access points of one network; the station joins the stronger, then
// moves (the path losses change places) and roams to the other one, with the roaming indications
// the operating system expects, and its traffic resumes there.
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e.h"
#include "wlan_modes.h"
#include "wlan_service.h"

namespace {

// Both entries share the SSID, passphrase and IP address, so they form one network and differ only
// in BSSID, channel and path loss. With 60 dB against 88 dB the first entry is the stronger at the
// start. SetUp picks the access points by index, so their order here matters.
constexpr const char* kWorld = R"({
  "medium": { "path_loss_db": 60, "noise_stddev_db": 0 },
  "access_points": [
    { "ssid": "corridor", "bssid": "02:00:00:00:01:0a", "channel": 1, "security": "wpa2", "passphrase": "long corridor walk", "path_loss_db": 60,
      "ip": "192.168.1.1" },
    { "ssid": "corridor", "bssid": "02:00:00:00:01:0b", "channel": 11, "security": "wpa2", "passphrase": "long corridor walk", "path_loss_db": 88,
      "ip": "192.168.1.1" }
  ]
})";

class Roam : public ::testing::TestWithParam<std::uint16_t> {
 protected:
  void SetUp() override {
    bed_ = std::make_unique<kvhost::Testbed>(e2e::Options(GetParam(), kWorld));
    ASSERT_EQ(bed_->BringUp(), NDIS_STATUS_SUCCESS);
    a_ = bed_->world().access_points()[0].get();
    b_ = bed_->world().access_points()[1].get();
    svc_ = std::make_unique<kvhost::WlanService>(*bed_);
  }
  // The log is dumped while the testbed still exists, and the service goes before the teardown
  // because it was built on the testbed. If BringUp failed, svc_ is still null and its reset does
  // nothing.
  void TearDown() override {
    if (!bed_) return;
    if (HasFailure()) e2e::DumpLog(*bed_);
    svc_.reset();
    e2e::TearDownClean(*bed_);
  }
  void Move(double loss_a, double loss_b) {
    bed_->medium().SetPathLoss(a_->radio(), *bed_->radio(), loss_a);
    bed_->medium().SetPathLoss(b_->radio(), *bed_->radio(), loss_b);
  }
  std::size_t Count(NDIS_STATUS code) const { return bed_->adapter()->CountStatus(code); }
  // The payload of the last indication of that code.
  template <class T>
  std::optional<T> Last(NDIS_STATUS code) const {
    const auto& ind = bed_->adapter()->indications;
    // Walks from the newest indication back. A payload shorter than T is passed over, so an older
    // one of the same code may be returned.
    for (auto it = ind.rbegin(); it != ind.rend(); ++it)
      if (it->first == code && it->second.size() >= sizeof(T)) {
        T v;
        // Copied out rather than cast, since the byte buffer need not be aligned for T; T must be
        // trivially copyable.
        std::memcpy(&v, it->second.data(), sizeof v);
        return v;
      }
    return std::nullopt;
  }

  std::unique_ptr<kvhost::Testbed> bed_;
  std::unique_ptr<kvhost::WlanService> svc_;
  // Not owned: both point into the world of bed_ and are valid only as long as it is.
  sim::AccessPoint* a_ = nullptr;
  sim::AccessPoint* b_ = nullptr;
};

TEST_P(Roam, TheStationMovesToTheStrongerAccessPointAndItsTrafficResumesThere) {
  auto list = svc_->Scan();
  auto profile = kvhost::ProfileFor(list, "corridor", "long corridor walk");
  ASSERT_TRUE(profile);
  const kvhost::ConnectResult c = svc_->Connect(*profile);
  ASSERT_TRUE(c.connected) << c.error;
  EXPECT_EQ(c.bssid, a_->config().bssid.ToString()) << "the stronger of the two";
  ASSERT_TRUE(svc_->Arp());
  ASSERT_EQ(svc_->Ping(3).received, 3);
  const sim::MacAddr us = svc_->own_address();

  // The station walks away from A towards B.
  Move(100, 60);
  // The completion alone is not enough: on this WPA2 network data can flow only once the key
  // handshake with the new access point is done too.
  const bool roamed = svc_->RunUntil(
      [&] {
        return Count(NDIS_STATUS_DOT11_ROAMING_COMPLETION) > 0 && svc_->associated() && svc_->handshake_complete();
      },
      30 * plat::kSec);
  ASSERT_TRUE(roamed) << "roaming start " << Count(NDIS_STATUS_DOT11_ROAMING_START) << ", completion "
                      << Count(NDIS_STATUS_DOT11_ROAMING_COMPLETION);
  EXPECT_EQ(Count(NDIS_STATUS_DOT11_ROAMING_START), 1u);
  EXPECT_EQ(Count(NDIS_STATUS_DOT11_ROAMING_COMPLETION), 1u);
  EXPECT_EQ(Count(NDIS_STATUS_DOT11_CONNECTION_START), 1u) << "a roam, not a new connection";
  auto done = Last<DOT11_ROAMING_COMPLETION_PARAMETERS>(NDIS_STATUS_DOT11_ROAMING_COMPLETION);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->uStatus, 0u);
  // The first connect indicated an association with A, so the newest one is the one to check.
  auto assoc = Last<DOT11_ASSOCIATION_COMPLETION_PARAMETERS>(NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION);
  ASSERT_TRUE(assoc);
  EXPECT_EQ(kvhost::MacText(assoc->MacAddr), b_->config().bssid.ToString());
  EXPECT_EQ(assoc->uStatus, 0u);
  ASSERT_TRUE(b_->Station(us) && b_->Station(us)->associated);

  // Traffic on B: pings answered, UDP echoed, and it is B that takes it.
  const std::uint64_t before = b_->counters().rx_data;
  // Both access points have the same IP address, so an answered ping does not show which one took
  // it; the growth of B's counter does.
  EXPECT_EQ(svc_->Ping(3).received, 3);
  const kvhost::UdpResult u = svc_->Udp(500 * plat::kMs, 1000, 2.0);
  // Without this, a run that sent nothing would pass the loss check.
  EXPECT_GT(u.sent, 0u);
  EXPECT_EQ(u.lost(), 0u);
  EXPECT_GT(b_->counters().rx_data, before);
}

INSTANTIATE_TEST_SUITE_P(Chips, Roam, ::testing::ValuesIn(kvhost::kChips), e2e::ChipName());

}  // namespace
