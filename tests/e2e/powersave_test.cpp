// Station power save on each chip, against a world access point: with a power-save level set
// through OID_DOT11_POWER_MGMT_REQUEST the station tells the AP it dozes (PM bit), the AP buffers
// what comes for it and sets its TIM bit, and the station fetches it (PS-Poll, or a frame with the
// PM bit clear); the medium's capture shows each step.
#include <algorithm>
#include <cstring>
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
    { "ssid": "kvnet", "bssid": "02:00:00:00:01:01", "channel": 6, "security": "open", "dtim_period": 2,
      "path_loss_db": 60 }
  ]
})";

// Whether a beacon's TIM element has the bit of `aid` set.
bool TimHas(const sim::Bytes& beacon, std::uint16_t aid) {
  for (std::size_t i = 36; i + 2 <= beacon.size() && i + 2 + beacon[i + 1] <= beacon.size(); i += 2 + beacon[i + 1]) {
    if (beacon[i] != sim::wifi::kEidTim || beacon[i + 1] < 4) continue;
    const std::size_t offset = beacon[i + 4] & 0xfe;  // first octet of the partial bitmap
    const std::size_t octet = aid / 8;
    if (octet < offset || octet - offset >= (std::size_t)beacon[i + 1] - 3) return false;
    return (beacon[i + 5 + octet - offset] >> (aid % 8) & 1) != 0;
  }
  return false;
}

struct OurFrame {
  plat::VTime at = 0;
  std::uint8_t fc0 = 0, fc1 = 0;
  bool pm() const { return (fc1 & 0x10) != 0; }
  bool ps_poll() const { return fc0 == 0xa4; }
  bool null_data() const { return (fc0 & 0xfc) == 0x48; }
  bool data() const { return (fc0 & 0x0c) == 0x08 && !null_data(); }
};

class PowerSave : public ::testing::TestWithParam<std::uint16_t> {
 protected:
  void SetUp() override {
    bed_ = std::make_unique<kvhost::Testbed>(e2e::Options(GetParam(), kWorld));
    ASSERT_EQ(bed_->BringUp(), NDIS_STATUS_SUCCESS);
    ap_ = bed_->world().FindAp("kvnet");
    svc_ = std::make_unique<kvhost::WlanService>(*bed_);
    auto list = svc_->Scan();
    auto profile = kvhost::ProfileFor(list, "kvnet");
    ASSERT_TRUE(profile);
    const kvhost::ConnectResult c = svc_->Connect(*profile);
    ASSERT_TRUE(c.connected) << c.error;
    us_ = svc_->own_address();
    tap_ = bed_->medium().AddTap([this](const sim::AirFrame& f) {
      const sim::Bytes& b = *f.frame;
      if (!f.collided && b.size() >= 36 && b[0] == 0x80 && AtAp() && TimHas(b, AtAp()->aid)) tim_at_.push_back(f.start);
      if (f.collided || b.size() < 16 || std::memcmp(b.data() + 10, us_.b.data(), 6) != 0) return;
      if ((b[1] & 0x08) != 0) return;  // retries: first transmissions only
      ours_.push_back({f.start, b[0], b[1]});
    });
    modes_ = std::make_unique<kvhost::Modes>(*bed_->adapter(), bed_->machine());
  }
  void TearDown() override {
    if (!bed_) return;
    if (tap_ != 0) bed_->medium().RemoveTap(tap_);
    if (HasFailure()) e2e::DumpLog(*bed_);
    svc_.reset();
    e2e::TearDownClean(*bed_);
  }

  std::optional<sim::AccessPoint::StationInfo> AtAp() const { return ap_->Station(us_); }
  std::vector<OurFrame> OursSince(plat::VTime t) const {
    std::vector<OurFrame> v;
    for (const OurFrame& f : ours_)
      if (f.at >= t) v.push_back(f);
    return v;
  }
  // UDP datagrams from the AP's own address to us, as its data service sends them.
  void ApSends(int count) {
    const std::vector<std::uint8_t> data(100, 0x33);
    for (int i = 0; i < count; ++i) {
      const sim::Bytes ip = sim::net::UdpPacket(ap_->config().ip, svc_->own_ip(), 7, (std::uint16_t)(6000 + i), data);
      ap_->SendData(us_, 0x0800, ip);
    }
  }
  std::size_t UdpIndicatedFromAp() const {
    std::size_t n = 0;
    for (const auto& r : bed_->adapter()->received()) {
      if (r.bytes.size() < 32 || (r.bytes[0] & 0x0c) != 0x08) continue;
      auto snap = sim::ParseSnap(std::span<const std::uint8_t>(r.bytes).subspan(24));
      if (!snap || snap->first != 0x0800) continue;
      auto udp = sim::net::UdpPayload(snap->second);
      if (udp && udp->size() == 100 && (*udp)[0] == 0x33) ++n;
    }
    return n;
  }

  std::unique_ptr<kvhost::Testbed> bed_;
  std::unique_ptr<kvhost::WlanService> svc_;
  std::unique_ptr<kvhost::Modes> modes_;
  sim::AccessPoint* ap_ = nullptr;
  sim::MacAddr us_;
  int tap_ = 0;
  std::vector<OurFrame> ours_;
  std::vector<plat::VTime> tim_at_;  // beacons announcing frames for us
};

TEST_P(PowerSave, TheAccessPointBuffersForTheDozingStationWhichFetchesItsFrames) {
  ASSERT_EQ(svc_->Ping(2).received, 2);
  ASSERT_EQ(modes_->SetPowerSaveLevel(DOT11_POWER_SAVING_MAX_PSP), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(modes_->PowerSaveLevel(), (ULONG)DOT11_POWER_SAVING_MAX_PSP);

  // Idle: the station tells the AP it dozes, with the PM bit of a null frame.
  const plat::VTime t0 = bed_->machine().Now();
  svc_->RunFor(1500 * plat::kMs);
  ASSERT_TRUE(AtAp());
  ASSERT_TRUE(AtAp()->power_save) << "the AP sees us dozing";
  const auto doze = OursSince(t0);
  const auto pm_null = std::find_if(doze.begin(), doze.end(), [](const OurFrame& f) { return f.null_data() && f.pm(); });
  ASSERT_NE(pm_null, doze.end()) << "a null frame with the PM bit on the air";
  // The maximum level sleeps 400 to 600 ms after the last traffic (the ping just before t0).
  EXPECT_GE(pm_null->at - t0, 400 * plat::kMs);
  EXPECT_LE(pm_null->at - t0, 650 * plat::kMs);

  // Frames for us while we doze: buffered at the AP, announced in its TIM, then fetched.
  const std::uint64_t released = ap_->counters().ps_released;
  const plat::VTime t1 = bed_->machine().Now();
  ApSends(3);
  svc_->RunFor(5 * plat::kMs);
  EXPECT_EQ(AtAp()->buffered, 3u) << "held for the dozing station";
  EXPECT_EQ(UdpIndicatedFromAp(), 0u);
  svc_->RunUntil([&] { return UdpIndicatedFromAp() == 3; }, 2 * plat::kSec);
  EXPECT_EQ(UdpIndicatedFromAp(), 3u) << "every buffered frame delivered";
  EXPECT_EQ(AtAp()->buffered, 0u);
  const auto fetch = OursSince(t1);
  const auto first = std::find_if(fetch.begin(), fetch.end(), [](const OurFrame& f) { return f.ps_poll() || !f.pm(); });
  ASSERT_NE(first, fetch.end()) << "PS-Poll or a frame with the PM bit clear";
  const bool polled = first->ps_poll();
  // The TIM honoured: the AP announced our frames in a beacon before we asked for them.
  ASSERT_FALSE(tim_at_.empty()) << "our AID in a beacon's TIM";
  EXPECT_GE(tim_at_.front(), t1);
  EXPECT_LT(tim_at_.front(), first->at);
  if (polled) {
    EXPECT_GT(ap_->counters().ps_released, released);
  }

  // Back to no power saving: PM off for good, and traffic as before.
  ASSERT_EQ(modes_->SetPowerSaveLevel(DOT11_POWER_SAVING_NO_POWER_SAVING), NDIS_STATUS_SUCCESS);
  svc_->RunFor(500 * plat::kMs);
  EXPECT_FALSE(AtAp()->power_save);
  ASSERT_FALSE(ap_->pm_log().empty());
  EXPECT_FALSE(ap_->pm_log().back().pm);
  EXPECT_EQ(svc_->Ping(3).received, 3);
}

TEST_P(PowerSave, TrafficWhileInPowerSaveIsCarried) {
  ASSERT_EQ(modes_->SetPowerSaveLevel(DOT11_POWER_SAVING_MAX_PSP), NDIS_STATUS_SUCCESS);
  svc_->RunFor(1500 * plat::kMs);
  ASSERT_TRUE(AtAp() && AtAp()->power_save);
  // A ping from a dozing station: its request wakes it, the echo comes back.
  const kvhost::PingResult p = svc_->Ping(5, 300 * plat::kMs);
  EXPECT_EQ(p.received, 5);
  const kvhost::UdpResult u = svc_->Udp(500 * plat::kMs, 1000, 2.0);
  EXPECT_EQ(u.lost(), 0u);
  for (const auto& s : bed_->adapter()->sent()) {
    EXPECT_TRUE(s.completed);
    EXPECT_EQ(s.status, NDIS_STATUS_SUCCESS);
  }
}

INSTANTIATE_TEST_SUITE_P(Chips, PowerSave, ::testing::ValuesIn(kvhost::kChips), e2e::ChipName());

}  // namespace
