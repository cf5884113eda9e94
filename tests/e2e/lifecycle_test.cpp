// The adapter's life cycle under load on each chip: with a burst of sends still in the driver,
// the host pauses and restarts it, resets it, sends it to D3 and back, switches the radio off and
// on, or the device is pulled out. Every send completes exactly once, traffic resumes where the
// adapter stays, nothing is indicated after halt, and unload finds no leak and no verifier finding.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "e2e.h"
#include "wlan_modes.h"
#include "wlan_service.h"

namespace {

constexpr const char* kWorld = R"({
  "medium": { "path_loss_db": 60, "noise_stddev_db": 0 },
  "access_points": [
    { "ssid": "kvnet", "bssid": "02:00:00:00:01:01", "channel": 6, "security": "wpa2",
      "passphrase": "correct horse battery", "path_loss_db": 60 }
  ]
})";

struct Step {
  const char* name;
  // What the host does while the burst is in flight.
  std::function<void(kvhost::Testbed&, kvhost::Modes&)> run;
  bool adapter_stays = true;
};

const Step kSteps[] = {
    {"PauseRestart",
     [](kvhost::Testbed& bed, kvhost::Modes&) {
       EXPECT_EQ(bed.adapter()->Pause(), NDIS_STATUS_SUCCESS);
       EXPECT_EQ(bed.adapter()->Restart(), NDIS_STATUS_SUCCESS);
     }},
    {"Reset", [](kvhost::Testbed& bed, kvhost::Modes&) { EXPECT_EQ(bed.adapter()->Reset(), NDIS_STATUS_SUCCESS); }},
    {"SleepAndWake",
     [](kvhost::Testbed& bed, kvhost::Modes&) {
       EXPECT_EQ(bed.adapter()->SetPower(NdisDeviceStateD3).status, NDIS_STATUS_SUCCESS);
       const std::size_t heard = bed.adapter()->received().size();
       bed.RunFor(500 * plat::kMs);
       EXPECT_EQ(bed.adapter()->received().size(), heard) << "nothing indicated in D3";
       EXPECT_EQ(bed.adapter()->SetPower(NdisDeviceStateD0).status, NDIS_STATUS_SUCCESS);
     }},
    {"RadioOffOn",
     [](kvhost::Testbed& bed, kvhost::Modes& modes) {
       EXPECT_EQ(modes.SetRadio(false), NDIS_STATUS_SUCCESS);
       EXPECT_EQ(modes.RadioOn(), false);
       const std::size_t heard = bed.adapter()->received().size();
       bed.RunFor(500 * plat::kMs);
       EXPECT_EQ(bed.adapter()->received().size(), heard) << "nothing heard with the radio off";
       EXPECT_GE(bed.adapter()->CountStatus(NDIS_STATUS_DOT11_DISASSOCIATION), 1u) << "the link went with the radio";
       EXPECT_EQ(modes.SetRadio(true), NDIS_STATUS_SUCCESS);
       EXPECT_EQ(modes.RadioOn(), true);
     }},
    {"SurpriseRemoval", [](kvhost::Testbed& bed, kvhost::Modes&) { bed.adapter()->SurpriseRemove(); }, false},
};

struct Case {
  std::uint16_t chip;
  const Step* step;
};
std::vector<Case> Cases() {
  std::vector<Case> v;
  for (const Step& s : kSteps)
    for (std::uint16_t c : kvhost::kChips) v.push_back({c, &s});
  return v;
}

class LifeCycle : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    bed_ = std::make_unique<kvhost::Testbed>(e2e::Options(GetParam().chip, kWorld));
    ASSERT_EQ(bed_->BringUp(), NDIS_STATUS_SUCCESS);
    svc_ = std::make_unique<kvhost::WlanService>(*bed_);
    modes_ = std::make_unique<kvhost::Modes>(*bed_->adapter(), bed_->machine());
  }
  void TearDown() override {
    if (!bed_) return;
    if (HasFailure()) e2e::DumpLog(*bed_);
    svc_.reset();
    e2e::TearDownClean(*bed_);
  }
  bool Connect() {
    auto profile = kvhost::ProfileFor(svc_->Scan(), "kvnet", "correct horse battery");
    if (!profile) return false;
    const kvhost::ConnectResult c = svc_->Connect(*profile);
    EXPECT_TRUE(c.connected) << c.error;
    // The IP stack resolves the access point first, retrying as it does.
    return c.connected && svc_->Arp();
  }
  // Echo requests to the access point's UDP service, handed to the driver in one chain.
  void Burst(int frames) {
    std::vector<std::vector<UCHAR>> chain;
    const std::vector<std::uint8_t> data(1000, 0x44);
    for (int i = 0; i < frames; ++i) {
      sim::Bytes f = sim::DataHeader(sim::wifi::kData, 0x01, svc_->bssid(), svc_->own_address(), svc_->bssid());
      sim::AppendSnap(f, 0x0800);
      const sim::Bytes ip = sim::net::UdpPacket(svc_->own_ip(), svc_->peer_ip(), (std::uint16_t)(7000 + i), 7, data);
      f.insert(f.end(), ip.begin(), ip.end());
      chain.emplace_back(f.begin(), f.end());
    }
    bed_->adapter()->SendChain(chain);
  }

  std::unique_ptr<kvhost::Testbed> bed_;
  std::unique_ptr<kvhost::WlanService> svc_;
  std::unique_ptr<kvhost::Modes> modes_;
};

TEST_P(LifeCycle, EverySendCompletesOnceAndTheAdapterCarriesOnOrGoesClean) {
  ASSERT_TRUE(Connect());
  ASSERT_EQ(svc_->Ping(2).received, 2);

  Burst(40);
  ASSERT_GT(bed_->adapter()->sends_pending(), 0u) << "the burst is still in the driver";
  GetParam().step->run(*bed_, *modes_);
  svc_->RunFor(2 * plat::kSec);
  EXPECT_EQ(bed_->adapter()->sends_pending(), 0u);
  for (const auto& s : bed_->adapter()->sent()) {
    EXPECT_TRUE(s.completed);
    EXPECT_NE(s.status, NDIS_STATUS_PENDING);
  }

  if (GetParam().step->adapter_stays) {
    // The OS connects again if the link went; traffic resumes.
    if (!svc_->associated()) {
      ASSERT_TRUE(Connect());
    }
    EXPECT_EQ(svc_->Ping(3).received, 3);
    const kvhost::UdpResult u = svc_->Udp(500 * plat::kMs, 1000, 4.0);
    EXPECT_GT(u.sent, 0u);
    EXPECT_EQ(u.lost(), 0u);
    for (const auto& s : bed_->adapter()->sent()) EXPECT_TRUE(s.completed);
  }

  // Nothing comes up after halt.
  bed_->Halt();
  const std::size_t indications = bed_->adapter()->indications.size();
  const std::size_t received = bed_->adapter()->received().size();
  bed_->RunFor(2 * plat::kSec);
  EXPECT_EQ(bed_->adapter()->indications.size(), indications);
  EXPECT_EQ(bed_->adapter()->received().size(), received);
}

INSTANTIATE_TEST_SUITE_P(Steps, LifeCycle, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& i) {
                           return std::string(i.param.step->name) + "_" + kvhost::ChipName(i.param.chip);
                         });

}  // namespace
