// Network monitor mode on each chip: the host puts the adapter in monitor mode on a channel where
// an access point, one of the world's stations and a raw sender (QoS data) carry traffic; every
// frame the medium carried on that channel comes up as a raw indication, byte for byte and in
// order, with its receive data.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "e2e.h"
#include "wlan_modes.h"
#include "world/station.h"

namespace {

constexpr const char* kWorld = R"({
  "medium": { "path_loss_db": 60, "noise_stddev_db": 0 },
  "access_points": [
    { "ssid": "watched", "bssid": "02:00:00:00:01:01", "channel": 6, "security": "open", "path_loss_db": 80 },
    { "ssid": "elsewhere", "bssid": "02:00:00:00:01:02", "channel": 1, "security": "open", "path_loss_db": 80 }
  ]
})";

// Every sender below -60 dBm at our adapter, where the chips' RSSI follows the signal (KV3302's
// reading saturates at -60 dBm, the others' at -50 dBm).
constexpr double kApLossDb = 80;
constexpr double kStationLossDb = 90;  // from the world's station to our adapter
constexpr double kRawLossDb = 85;      // from the raw sender

struct Air {
  sim::Bytes bytes;
  int channel = 0;
  int rate = 0;
  double signal_dbm = 0;  // at our adapter
};

bool IsAck(const sim::Bytes& f) { return !f.empty() && f[0] == 0xd4; }
bool IsQos(const sim::Bytes& f) { return !f.empty() && (f[0] & 0x8c) == 0x88; }

std::string Describe(const sim::Bytes& f) {
  char s[64];
  std::snprintf(s, sizeof s, "fc %02x%02x, %zu bytes", f.size() > 0 ? f[0] : 0, f.size() > 1 ? f[1] : 0, f.size());
  return s;
}

class Monitor : public ::testing::TestWithParam<std::uint16_t> {
 protected:
  void SetUp() override {
    bed_ = std::make_unique<kvhost::Testbed>(e2e::Options(GetParam(), kWorld));
    ASSERT_EQ(bed_->BringUp(), NDIS_STATUS_SUCCESS);
    ours_ = bed_->radio()->id();
    ap_ = bed_->world().FindAp("watched");
    station_ = std::make_unique<sim::Station>(bed_->medium(), sim::StationConfig{});
    bed_->world().Place(station_->radio());
    bed_->medium().SetPathLoss(station_->radio(), *bed_->radio(), kStationLossDb);
    raw_ = bed_->medium().Attach("raw sender", *sim::MacAddr::Parse("02:00:00:00:09:01"));
    raw_->Tune(6);
    bed_->medium().SetPathLoss(*raw_, *bed_->radio(), kRawLossDb);
    tap_ = bed_->medium().AddTap([this](const sim::AirFrame& f) {
      if (!recording_ || f.collided || f.sender_id == ours_) return;
      double loss = 60;
      if (f.sender_id == station_->radio().id()) loss = kStationLossDb;
      else if (f.sender_id == raw_->id()) loss = kRawLossDb;
      else if (f.sender_id == ap_->radio().id() || f.sender_id == bed_->world().FindAp("elsewhere")->radio().id())
        loss = kApLossDb;
      air_.push_back({*f.frame, f.channel, f.rate, f.power_dbm - loss});
    });
  }
  void TearDown() override {
    if (tap_ != 0) bed_->medium().RemoveTap(tap_);
    station_.reset();
    raw_.reset();
    if (HasFailure()) e2e::DumpLog(*bed_);
    e2e::TearDownClean(*bed_);
  }

  // Monitor mode on channel 6, then the world's station joins the watched network and exchanges
  // echoed UDP with its AP while the raw sender puts group-addressed QoS data on the air; the air
  // goes quiet before the end so that everything heard is indicated.
  void Watch(int datagrams) {
    kvhost::Modes modes(*bed_->adapter(), bed_->machine());
    ASSERT_EQ(modes.EnterMonitor(6), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(modes.OperationMode(), DOT11_OPERATION_MODE_NETWORK_MONITOR);
    bed_->RunFor(100 * plat::kMs);  // what was on the air before is indicated by now
    first_ = bed_->adapter()->received().size();
    recording_ = true;
    station_->Scan({6}, "watched");
    bed_->RunFor(200 * plat::kMs);
    ASSERT_FALSE(station_->scan_results().empty());
    station_->Connect(station_->scan_results()[0], {});
    bed_->RunFor(300 * plat::kMs);
    ASSERT_TRUE(station_->connected()) << station_->failure();
    const std::vector<std::uint8_t> payload(200, 0x5a);
    for (int i = 0; i < datagrams; ++i) {
      station_->SendUdp(ap_->config().ip, 4000, 7, payload, ap_->config().bssid);
      sim::Bytes q = sim::DataHeader(sim::wifi::kQosData, 0, sim::MacAddr::Broadcast(), raw_->address(),
                                     *sim::MacAddr::Parse("02:00:00:00:09:00"));
      q.push_back((std::uint8_t)(i & 7));  // QoS control: TID
      q.push_back(0);
      sim::AppendSnap(q, 0x0800);
      q.insert(q.end(), 40 + i, (std::uint8_t)i);
      sim::TxParams p;
      p.rate = 24;
      raw_->Transmit(q, p);
      bed_->RunFor(20 * plat::kMs);
    }
    ap_->SetSilent(true);
    bed_->world().FindAp("elsewhere")->SetSilent(true);
    bed_->RunFor(300 * plat::kMs);
    recording_ = false;
  }

  // The frames on channel 6 as the medium carried them (ACKs when asked).
  std::vector<Air> OnAir(bool acks) const {
    std::vector<Air> v;
    for (const Air& a : air_)
      if (a.channel == 6 && (acks || !IsAck(a.bytes))) v.push_back(a);
    return v;
  }
  std::vector<kvhost::ReceivedFrame> Indicated(bool acks) const {
    const auto& r = bed_->adapter()->received();
    std::vector<kvhost::ReceivedFrame> v;
    for (std::size_t i = first_; i < r.size(); ++i)
      if (acks || !IsAck(r[i].bytes)) v.push_back(r[i]);
    return v;
  }
  std::unique_ptr<kvhost::Testbed> bed_;
  std::unique_ptr<sim::Station> station_;
  std::unique_ptr<sim::Radio> raw_;
  sim::AccessPoint* ap_ = nullptr;
  int ours_ = 0;
  int tap_ = 0;
  bool recording_ = false;
  std::size_t first_ = 0;
  std::vector<Air> air_;
};

TEST_P(Monitor, EveryFrameOnTheChannelIsIndicatedInOrder) {
  Watch(25);
  const auto want = OnAir(false);
  const auto got = Indicated(false);
  ASSERT_GE(want.size(), 70u) << "beacons, the join, 25 echoed datagrams and 25 QoS frames";
  EXPECT_GE(std::count_if(want.begin(), want.end(), [](const Air& a) { return IsQos(a.bytes); }), 20)
      << "QoS data on the air (a few may collide)";
  std::size_t mismatches = 0;
  for (std::size_t i = 0; i < std::max(want.size(), got.size()) && mismatches < 5; ++i) {
    if (i < want.size() && i < got.size() && sim::Bytes(got[i].bytes.begin(), got[i].bytes.end()) == want[i].bytes) continue;
    ++mismatches;
    ADD_FAILURE() << "frame " << i << ": on air " << (i < want.size() ? Describe(want[i].bytes) : "none")
                  << ", indicated " << (i < got.size() ? Describe(got[i].bytes) : "none");
  }
  EXPECT_EQ(got.size(), want.size()) << "nothing from channel 1, nothing missing";
  for (const auto& r : got) {
    ASSERT_TRUE(r.has_context);
    EXPECT_EQ(r.context.uReceiveFlags & ~(DOT11_RECV_FLAG_RAW_PACKET | DOT11_RECV_FLAG_RAW_PACKET_TIMESTAMP), 0u);
    EXPECT_NE(r.context.uReceiveFlags & DOT11_RECV_FLAG_RAW_PACKET, 0u) << "every frame raw";
    EXPECT_EQ(r.context.uChCenterFrequency, 2437u);
    EXPECT_EQ(r.context.usNumberOfMPDUsReceived, 1u);
  }
  kvhost::Modes modes(*bed_->adapter(), bed_->machine());
  ASSERT_EQ(modes.LeaveMonitor(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(modes.OperationMode(), DOT11_OPERATION_MODE_EXTENSIBLE_STATION);
}

TEST_P(Monitor, AcksOfOtherStationsAreIndicatedInPlace) {
  Watch(10);
  const auto on_air = OnAir(true);
  ASSERT_GE(std::count_if(on_air.begin(), on_air.end(), [](const Air& a) { return IsAck(a.bytes); }), 10);
  // KV3301 drops receive transfers under 86 bytes, an ACK's among them: there every other frame
  // comes up in place and no ACK.
  const bool kv3301 = GetParam() == 0x3301;
  const auto want = OnAir(!kv3301);
  const auto got = Indicated(true);
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i)
    ASSERT_EQ(sim::Bytes(got[i].bytes.begin(), got[i].bytes.end()), want[i].bytes) << "frame " << i;
}

TEST_P(Monitor, EachFrameCarriesItsRate) {
  Watch(10);
  const auto want = OnAir(false);
  const auto got = Indicated(false);
  ASSERT_EQ(got.size(), want.size());
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (got[i].context.ucDataRate == want[i].rate) continue;
    if (wrong++ == 0)
      ADD_FAILURE() << Describe(want[i].bytes) << ": rate " << (int)got[i].context.ucDataRate << " for " << want[i].rate;
  }
  EXPECT_EQ(wrong, 0u);
}

TEST_P(Monitor, EachFrameCarriesItsSignal) {
  Watch(10);
  const auto want = OnAir(false);
  const auto got = Indicated(false);
  ASSERT_EQ(got.size(), want.size());
  // Senders 5 and 10 dB apart: the indicated signal follows the medium's.
  double sum[3] = {}, n[3] = {};
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < want.size(); ++i) {
    const LONG rssi = got[i].context.lRSSI;
    if (std::abs(rssi - want[i].signal_dbm) > 3.0 && wrong++ == 0)
      ADD_FAILURE() << Describe(want[i].bytes) << ": RSSI " << rssi << " for " << want[i].signal_dbm;
    const int k = want[i].signal_dbm > -68 ? 0 : want[i].signal_dbm > -72 ? 1 : 2;
    sum[k] += rssi;
    n[k] += 1;
  }
  EXPECT_EQ(wrong, 0u);
  ASSERT_TRUE(n[0] > 0 && n[1] > 0 && n[2] > 0);
  EXPECT_GT(sum[0] / n[0], sum[1] / n[1] + 3);
  EXPECT_GT(sum[1] / n[1], sum[2] / n[2] + 3);
}

TEST_P(Monitor, AnotherChannelAndBackToStationMode) {
  kvhost::Modes modes(*bed_->adapter(), bed_->machine());
  ASSERT_EQ(modes.EnterMonitor(6), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(modes.SetChannel(1), NDIS_STATUS_SUCCESS);
  bed_->RunFor(100 * plat::kMs);
  std::size_t first = bed_->adapter()->received().size();
  bed_->RunFor(500 * plat::kMs);
  const auto& all = bed_->adapter()->received();
  ASSERT_GE(all.size() - first, 4u) << "beacons of the channel 1 access point";
  for (std::size_t i = first; i < all.size(); ++i) {
    EXPECT_EQ(all[i].context.uChCenterFrequency, 2412u);
    ASSERT_GE(all[i].bytes.size(), 16u);
    EXPECT_EQ(kvhost::MacText(all[i].bytes.data() + 10), "02:00:00:00:01:02");
  }

  // Back in the extensible station mode: no raw frame any more, and a scan finds both networks.
  ASSERT_EQ(modes.LeaveMonitor(), NDIS_STATUS_SUCCESS);
  first = bed_->adapter()->received().size();
  EXPECT_EQ(kvhost::ScanBssList(*bed_->adapter(), bed_->machine()).size(), 2u);
  bed_->RunFor(300 * plat::kMs);
  for (std::size_t i = first; i < all.size(); ++i) EXPECT_EQ(all[i].context.uReceiveFlags & DOT11_RECV_FLAG_RAW_PACKET, 0u);
}

// A minute on, when an idle station would scan in the background, the monitor keeps the channel
// it was given and sends nothing, and the host's request to leave the mode is taken then.
TEST_P(Monitor, TheChannelIsKeptPastTheBackgroundScanAndTheModeCanBeLeft) {
  kvhost::Modes modes(*bed_->adapter(), bed_->machine());
  ASSERT_EQ(modes.EnterMonitor(6), NDIS_STATUS_SUCCESS);
  const std::uint64_t sent = bed_->radio()->counters().tx_frames;
  int away = 0;
  for (plat::VTime t = 0; t < 63 * plat::kSec; t += 20 * plat::kMs) {
    bed_->RunFor(20 * plat::kMs);
    if (bed_->radio()->channel() != 6) ++away;
  }
  EXPECT_EQ(away, 0) << "20 ms polls that found the radio off channel 6";
  EXPECT_EQ(bed_->radio()->counters().tx_frames, sent) << "frames sent while monitoring";
  ASSERT_EQ(modes.LeaveMonitor(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(modes.OperationMode(), DOT11_OPERATION_MODE_EXTENSIBLE_STATION);
  EXPECT_EQ(kvhost::ScanBssList(*bed_->adapter(), bed_->machine()).size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Chips, Monitor, ::testing::ValuesIn(kvhost::kChips), e2e::ChipName());

}  // namespace
