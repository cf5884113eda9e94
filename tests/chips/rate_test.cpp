// Transmit rates on each chip through the whole driver, connected to a world access point over a
// medium that hears each rate down to its own sensitivity (a longer link loses the fast rates
// first), with the station sending a steady UDP stream the access point does not echo.
//
// What sets the air rate of a data frame differs by chip:
// - KV3302 and KV3303: the rate step of the hardware layer, every 200 ms from the frames handed to
//   the bus and the retry reports of the adapter: three bad windows step the rate down one place
//   of the 11g ladder (1 ... 11 Mb/s CCK, 6 ... 54 Mb/s OFDM), five good ones up, and a bad window
//   right after a step up takes it back at once. Rate control's choice goes only to frames without
//   ACK and to the special frames.
// - KV3301: the firmware sends each unicast data frame at the top of the connection's rate set; the
//   driver takes no steps (its transfer carries no rate).
// Rate control still runs on every chip: one choice per unicast data frame, one update per
// completion, read back from the packet log through the private requests.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "e2e_chips.h"
#include "kyr/kyr_pktlog.h"
#include "wlan_service.h"

namespace {

// Clean: 15 dBm over 60 dB. Long: -75 dBm at the chip for the access point's 15 dBm ACKs, so the
// 24 Mb/s ACKs of frames at 24 to 54 Mb/s are lost and 18 Mb/s (ACKed at 12 Mb/s, heard down to
// -79 dBm) is the fastest rate the link carries; the register chips send at 22 dBm or more, which
// the access point hears at every rate up to there. (KV3301 sends at 15 dBm, at 54 Mb/s: on the
// long link neither its frames nor their ACKs get through.)
constexpr double kClean = 60, kLong = 90;
constexpr int k54 = 108, k24 = 48, k18 = 36;  // 500 kb/s units

constexpr const char* kWorld = R"({
  "medium": { "noise_stddev_db": 0, "rate_sensitivity": true },
  "access_points": [ { "ssid": "kvnet", "bssid": "02:00:00:00:01:01", "channel": 6, "security": "open",
                       "echo": false, "path_loss_db": 60 } ]
})";

// 50 datagrams a second: a frame that exhausts its retries holds the radio some 15 ms (its backoff
// window doubles with each retry), so no backlog builds while frames fail. The register chips'
// rate step judges a window once it holds 20 frames and retry reports: every 200 ms while frames
// fail, every 400 ms while they do not.
constexpr std::size_t kPayload = 200;
constexpr int kPerSecond = 50;
constexpr double kMbps = kPayload * 8 * kPerSecond / 1e6;

struct Link {
  kvhost::Testbed bed;
  kvhost::WlanService svc;
  sim::AccessPoint& ap;
  explicit Link(std::uint16_t chip)
      : bed(chips::Options(chip, kWorld)), svc((bed.BringUp(), bed)), ap(*bed.world().access_points()[0]) {}
  bool Connect() {
    auto profile = kvhost::ProfileFor(svc.Scan(), "kvnet");
    return profile && svc.Connect(*profile).connected;
  }
  void SetLoss(double db) { bed.medium().SetPathLoss(*bed.radio(), ap.radio(), db); }
  // The stream, then 200 ms for the last frames to leave the radio (nothing is echoed, so the
  // service waits that long): what the access point counts belongs to this stream.
  kvhost::UdpResult Stream(plat::VTime span) { return svc.Udp(span, kPayload, kMbps, 200 * plat::kMs); }
};

// Unicast data frames the chip's radio sent to the access point, first attempts only, by rate.
struct DataOnAir {
  DataOnAir(kvhost::Testbed& bed, const sim::MacAddr& bssid) : medium(bed.medium()) {
    const int id = bed.radio()->id();
    tap = medium.AddTap([this, id, bssid](const sim::AirFrame& f) {
      auto v = sim::FrameView::Parse(*f.frame);
      if (f.sender_id != id || !v || !v->IsData() || v->a1 != bssid || (v->flags & sim::wifi::kRetry)) return;
      rates.push_back(f.rate);
    });
  }
  ~DataOnAir() { medium.RemoveTap(tap); }
  DataOnAir(const DataOnAir&) = delete;
  DataOnAir& operator=(const DataOnAir&) = delete;
  // Frames from index `from` on, by rate.
  std::map<int, std::size_t> Counts(std::size_t from) const {
    std::map<int, std::size_t> n;
    for (std::size_t i = from; i < rates.size(); ++i) n[rates[i]]++;
    return n;
  }
  // The frames from index `from` on as runs of one rate: {rate, frames}.
  std::vector<std::pair<int, std::size_t>> Runs(std::size_t from) const {
    std::vector<std::pair<int, std::size_t>> r;
    for (std::size_t i = from; i < rates.size(); ++i)
      if (!r.empty() && r.back().first == rates[i])
        r.back().second++;
      else
        r.push_back({rates[i], 1});
    return r;
  }
  sim::Medium& medium;
  int tap = 0;
  std::vector<int> rates;
};

class RateOnAir : public ::testing::TestWithParam<std::uint16_t> {};

TEST_P(RateOnAir, SettlesAtTheFastestRateTheLinkCarriesAndFollowsThePathLoss) {
  const bool steps = GetParam() != 0x3301;
  Link l(GetParam());
  ASSERT_TRUE(l.Connect());
  DataOnAir air(l.bed, l.ap.config().bssid);

  // Clean link: 54 Mb/s from the first frame on (the rate step starts at the top of the 11g
  // ladder and good windows keep it there).
  kvhost::UdpResult u = l.Stream(2 * plat::kSec);
  EXPECT_EQ(u.ap_received, u.sent);
  ASSERT_GE(air.rates.size(), u.sent);
  EXPECT_EQ(air.Counts(0)[k54], air.rates.size()) << "every frame at 54 Mb/s";

  // Long link. The register chips step down through the rates whose ACKs are lost (three bad
  // windows a place) to 18 Mb/s. From there they probe 24 Mb/s after five good windows (at least
  // 20 frames each), and the probe's first window, bad, takes them back at once: runs of 18 Mb/s of
  // 100 frames or more (95: the frames in flight when the rate changes), probes of one window (20
  // frames and retry reports, so at most 20 frames).
  l.SetLoss(kLong);
  (void)l.Stream(4 * plat::kSec);
  std::size_t from = air.rates.size();
  u = l.Stream(4 * plat::kSec);
  const auto far = air.Runs(from);
  if (steps) {
    int probes = 0;
    for (std::size_t i = 0; i < far.size(); ++i) {
      const auto [rate, frames] = far[i];
      SCOPED_TRACE(testing::Message() << "run " << i << ": " << frames << " frames at " << rate / 2.0 << " Mb/s");
      ASSERT_TRUE(rate == k18 || rate == k24) << "nothing but 18 Mb/s and its probes at 24 Mb/s";
      if (rate == k24) {
        probes++;
        EXPECT_LE(frames, 20u) << "a probe lasts one window";
      } else if (i > 0 && i + 1 < far.size()) {
        EXPECT_GE(frames, 95u) << "five good windows between probes";
      }
    }
    EXPECT_GE(probes, 1);
    // The access point hears every frame, the probes too (their ACKs are what gets lost).
    EXPECT_EQ(u.ap_received, u.sent);
  } else {
    ASSERT_EQ(far.size(), 1u);
    EXPECT_EQ(far[0].first, k54) << "KV3301 stays at the top of its rate set";
  }

  // Back to the clean link: the rate climbs a place for every five good windows, from 18 Mb/s to
  // 54 Mb/s in four places.
  l.SetLoss(kClean);
  from = air.rates.size();
  u = l.Stream(12 * plat::kSec);
  EXPECT_EQ(u.ap_received, u.sent);
  ASSERT_GT(air.rates.size(), from + 2 * kPerSecond);
  if (steps) {
    // From 18 Mb/s on (a probe caught by the move may be judged bad first): each place of the
    // ladder in turn, five good windows each, up to 54 Mb/s.
    auto back = air.Runs(from);
    while (!back.empty() && back.front().first != k18) back.erase(back.begin());
    const int ladder[] = {k18, k24, 72, 96, k54};
    ASSERT_EQ(back.size(), std::size(ladder));
    for (std::size_t i = 0; i < back.size(); ++i) {
      EXPECT_EQ(back[i].first, ladder[i]) << "place " << i;
      if (i > 0 && i + 1 < back.size()) {
        EXPECT_GE(back[i].second, 95u) << "five good windows at " << ladder[i];
      }
    }
  }
  EXPECT_EQ(air.Counts(air.rates.size() - kPerSecond)[k54], std::size_t(kPerSecond)) << "the last second at 54 Mb/s";
  chips::TearDownClean(l.bed);
}

INSTANTIATE_TEST_SUITE_P(Chips, RateOnAir, ::testing::ValuesIn(kvhost::kChips), chips::ChipName());

using chips::kOidStartLog;
using chips::LogRecord;
using chips::ReadLog;

// Rate control through the whole driver on each chip, read back from the packet log: the chips
// complete a frame when it reaches the bus (success, no retries, ACK RSSI 0), so no rate's RSSI
// floor above 0 is ever reached and every choice is the peer's lowest usable rate.
class RateControl : public ::testing::TestWithParam<std::uint16_t> {};

TEST_P(RateControl, OneChoicePerUnicastDataFrameAndOneUpdatePerCompletion) {
  Link l(GetParam());
  ASSERT_TRUE(l.Connect());
  DataOnAir air(l.bed, l.ap.config().bssid);
  ASSERT_EQ(l.bed.adapter()->Query(kOidStartLog, 4).status, NDIS_STATUS_SUCCESS);
  kvhost::UdpResult u = l.Stream(plat::kSec);
  l.svc.RunFor(200 * plat::kMs);  // every completion in
  ASSERT_GE(u.sent, 40u);
  ASSERT_EQ(air.rates.size(), u.sent);
  ASSERT_EQ(l.bed.adapter()->sends_pending(), 0u);
  int finds = 0, updates = 0;
  for (const LogRecord& r : ReadLog(*l.bed.adapter())) {
    if (r.type == KYR_PKTLOG_TYPE_RCFIND) {
      ASSERT_GE(r.payload.size(), KYR_PKTLOG_RCFIND_LEN);
      finds++;
      EXPECT_EQ(r.payload[0], 0) << "choice " << finds << ": the lowest rate";
      EXPECT_EQ(r.payload[7], 0) << "no probe";
    } else if (r.type == KYR_PKTLOG_TYPE_RCUPDATE) {
      ASSERT_GE(r.payload.size(), KYR_PKTLOG_RCUPDATE_LEN);
      updates++;
      EXPECT_EQ(r.payload[0], 0) << "update " << updates << " of the rate chosen";
      EXPECT_EQ(r.payload[3], 0) << "a success";
      EXPECT_EQ(r.payload[4], 0) << "without retries";
      EXPECT_EQ(r.payload[2], 0) << "ACK RSSI";
    }
  }
  EXPECT_EQ(std::size_t(finds), air.rates.size()) << "one choice per unicast data frame";
  EXPECT_EQ(updates, finds) << "one update per completion";
  chips::TearDownClean(l.bed);
}

INSTANTIATE_TEST_SUITE_P(Chips, RateControl, ::testing::ValuesIn(kvhost::kChips), chips::ChipName());

}  // namespace
