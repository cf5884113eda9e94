// The head of the data transmit path on each chip, the whole driver in the world. Fast frames:
// towards an access point that advertises them, KV3301 joins bursts of datagrams two to a frame on
// the air and the access point takes every datagram once, in the order sent; towards one that does
// not, and on KV3302/KV3303 (no vendor feature), every data frame goes on its own. Coalescing:
// sends spread over two buffers reach the access point intact with the copy on.
#include <gtest/gtest.h>

#include <map>

#include "e2e_chips.h"
#include "wlan_service.h"
#include "world/scenario.h"

namespace {

constexpr char kBssid[] = "02:00:00:00:02:07";

constexpr char kPassphrase[] = "fast frames passphrase";

std::string World(bool fast_frames, const char* security) {
  return std::string(R"({"medium": {"noise_stddev_db": 0}, "access_points": [
    { "ssid": "kvnet", "bssid": ")") +
         kBssid + R"(", "channel": 6, "security": ")" + security + R"(", "passphrase": ")" + kPassphrase +
         R"(", "path_loss_db": 60, "fast_frames": )" + (fast_frames ? "true" : "false") + " } ]}";
}

// What went on the air from the chip to the access point.
struct Air {
  int data = 0;        // unicast data frames (first transmissions)
  int joined = 0;      // of those, fast frames
  int subframes = 0;   // MSDUs carried in fast frames
  bool malformed = false;
};

struct FastFrameCase {
  const char* name;
  bool ap_advertises;
  const char* security;
  std::size_t payload;  // UDP payload bytes; 1,200 joins two into a frame longer than 2,346 bytes
  double offered_mbps;  // above what the air carries, so the queue stays deep enough to stage
};

class FastFrames : public ::testing::TestWithParam<std::tuple<std::uint16_t, FastFrameCase>> {};

TEST_P(FastFrames, BurstsLeaveJoinedOnlyOnKv3301TowardsAnAccessPointThatAdvertisesThem) {
  const auto [chip, c] = GetParam();
  const std::string world = World(c.ap_advertises, c.security);
  kvhost::Testbed bed(chips::Options(chip, world.c_str()));
  ASSERT_EQ(bed.BringUp(), NDIS_STATUS_SUCCESS);
  kvhost::WlanService svc(bed);
  auto profile = kvhost::ProfileFor(svc.Scan(), "kvnet", std::string(c.security) == "open" ? "" : kPassphrase);
  ASSERT_TRUE(profile);
  ASSERT_TRUE(svc.Connect(*profile).connected);
  sim::AccessPoint& ap = *bed.world().FindAp("kvnet");
  const sim::MacAddr bssid = *sim::MacAddr::Parse(kBssid);

  Air air;
  std::map<std::uint16_t, int> seen;  // sequence numbers already counted (retries)
  const int tap = bed.medium().AddTap([&](const sim::AirFrame& f) {
    auto v = sim::FrameView::Parse(*f.frame);
    if (!v || !v->IsData() || v->a1 != bssid || v->body.empty()) return;
    if (seen[v->Seq()]++ != 0) return;
    air.data++;
    if (v->Protected()) {
      // Ciphertext: a frame longer than one datagram with its LLC/SNAP and CCMP framing is joined.
      if (v->body.size() > 8 + 20 + 8 + c.payload + 16) air.joined++, air.subframes += 2;
    } else if (auto ff = sim::ParseFastFrame(v->body)) {
      air.joined++;
      air.subframes += (int)ff->subframes.size();
      air.malformed |= ff->truncated || !ff->kind_ok() || ff->subframes.size() != 2;
    }
  });

  const std::size_t before = ap.msdu_log().size();
  kvhost::UdpResult u = svc.Udp(100 * plat::kMs, c.payload, c.offered_mbps, 3 * plat::kSec);
  bed.medium().RemoveTap(tap);
  ASSERT_GT(u.sent, 150u);
  EXPECT_EQ(u.ap_received, u.sent);
  EXPECT_EQ(u.received, u.sent);
  for (const auto& s : bed.adapter()->sent()) EXPECT_TRUE(s.completed);

  // Every datagram at the access point once, in the order sent (the number in its first bytes).
  std::uint64_t next = 0;
  int from_fast = 0;
  const auto& log = ap.msdu_log();
  for (std::size_t i = before; i < log.size(); ++i) {
    const auto& m = log[i];
    if (m.ethertype != sim::wifi::kEtherIpv4 || m.payload.size() != 20 + 8 + c.payload) continue;
    std::uint64_t n = 0;
    for (int b = 0; b < 8; ++b) n |= (std::uint64_t)m.payload[28 + b] << (8 * b);
    EXPECT_EQ(n, next) << "datagram " << n << " out of order";
    next = n + 1;
    from_fast += m.from_fast_frame ? 1 : 0;
  }
  EXPECT_EQ(next, u.sent);

  const bool joins = chip == kvhost::kChips[0] && c.ap_advertises;
  EXPECT_FALSE(air.malformed);
  EXPECT_EQ(ap.counters().fast_refused, 0u);
  if (joins) {
    // Most of the burst goes two to a frame; what the access point split is what was joined.
    EXPECT_GT(air.joined * 2 * 2, (int)u.sent)
        << air.joined << " fast frames of " << air.data << " data frames for " << u.sent << " datagrams";
    EXPECT_EQ(air.subframes, from_fast);
    EXPECT_EQ(ap.counters().fast_subframes, (std::uint64_t)from_fast);
  } else {
    EXPECT_EQ(air.joined, 0);
    EXPECT_EQ(from_fast, 0);
    EXPECT_EQ(ap.counters().fast_frames, 0u);
  }
  // The link carries plain traffic afterwards, and nothing is left staged at teardown.
  EXPECT_EQ(svc.Ping(3).received, 3);
  chips::TearDownClean(bed);
}

const FastFrameCase kCases[] = {
    {"Advertised", true, "open", 400, 20.0},
    {"AdvertisedWpa2Long", true, "wpa2", 1200, 50.0},
    {"NotAdvertised", false, "open", 400, 20.0},
    {"NotAdvertisedWpa2Long", false, "wpa2", 1200, 50.0},
};

INSTANTIATE_TEST_SUITE_P(Chips, FastFrames,
                         ::testing::Combine(::testing::ValuesIn(kvhost::kChips), ::testing::ValuesIn(kCases)),
                         [](const auto& i) {
                           return kvhost::ChipName(std::get<0>(i.param)) + "_" + std::get<1>(i.param).name;
                         });

// A halt while a frame waits in the stage for its partner completes it with the halt's drain:
// no send is left behind and nothing leaks.
TEST(FastFramesKv3301, HaltWithAFrameStagedCompletesEverySend) {
  kvhost::Testbed bed(chips::Options(kvhost::kChips[0], World(true, "open").c_str()));
  ASSERT_EQ(bed.BringUp(), NDIS_STATUS_SUCCESS);
  kvhost::WlanService svc(bed);
  auto profile = kvhost::ProfileFor(svc.Scan(), "kvnet");
  ASSERT_TRUE(profile);
  ASSERT_TRUE(svc.Connect(*profile).connected);
  const sim::MacAddr bssid = *sim::MacAddr::Parse(kBssid);
  const std::size_t first = bed.adapter()->sent().size();
  // Two fill the hardware queue, then pairs; the seventh waits alone.
  for (int i = 0; i < 7; ++i) {
    sim::Bytes f = sim::DataHeader(sim::wifi::kData, sim::wifi::kToDs, bssid, bed.radio()->address(), bssid);
    sim::AppendSnap(f, 0x88b5);
    f.resize(f.size() + 300, (std::uint8_t)i);
    bed.adapter()->SendFrame(std::vector<UCHAR>(f.begin(), f.end()));
  }
  bed.Halt();
  const auto& sent = bed.adapter()->sent();
  for (std::size_t i = first; i < sent.size(); ++i) EXPECT_TRUE(sent[i].completed) << "send " << i - first;
  chips::TearDownClean(bed);
}

// Coalescing mode 2 (registry txCoalescingEnable) copies every send of more than one buffer into
// one internal buffer before it is encapsulated, mode 0 never: frames up to the longest MSDU, clear
// and under CCMP (whose MIC the copy must leave room for), arrive whole and in order either way.
class Coalescing : public ::testing::TestWithParam<std::tuple<std::uint16_t, const char*, ULONG>> {};

TEST_P(Coalescing, SendsOfTwoBuffersArriveIntact) {
  const auto [chip, security, mode] = GetParam();
  kvhost::TestbedOptions o = chips::Options(chip, World(false, security).c_str());
  o.registry.push_back({"txCoalescingEnable", mode});
  kvhost::Testbed bed(std::move(o));
  ASSERT_EQ(bed.BringUp(), NDIS_STATUS_SUCCESS);
  kvhost::WlanService svc(bed);
  auto profile = kvhost::ProfileFor(svc.Scan(), "kvnet", std::string(security) == "open" ? "" : kPassphrase);
  ASSERT_TRUE(profile);
  ASSERT_TRUE(svc.Connect(*profile).connected);
  sim::AccessPoint& ap = *bed.world().FindAp("kvnet");
  const sim::MacAddr bssid = *sim::MacAddr::Parse(kBssid);
  const sim::MacAddr own = bed.radio()->address();

  constexpr std::uint16_t kEther = 0x88b5;
  const std::size_t sizes[] = {1, 100, 1500, 2296, 700};  // 2,296: the longest MSDU with its LLC/SNAP
  std::vector<sim::Bytes> payloads;
  const std::size_t before = ap.msdu_log().size();
  const std::size_t sent_before = bed.adapter()->sent().size();
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    sim::Bytes payload(sizes[i]);
    for (std::size_t b = 0; b < payload.size(); ++b) payload[b] = (std::uint8_t)(i * 31 + b * 7);
    sim::Bytes f = sim::DataHeader(sim::wifi::kData, sim::wifi::kToDs, bssid, own, bssid);
    sim::AppendSnap(f, kEther);
    f.insert(f.end(), payload.begin(), payload.end());
    kvhost::SendOptions so;
    so.split_at = 24 + 8 + (ULONG)sizes[i] / 2;  // the header and half the payload in the first buffer
    const kvhost::SentFrame& s = bed.adapter()->SendFrame(std::vector<UCHAR>(f.begin(), f.end()), so);
    // The copy completes the original at once; without it the send completes with its transfer.
    EXPECT_EQ(s.completed, mode == 2) << sizes[i] << " bytes";
    payloads.push_back(payload);
    bed.RunFor(5 * plat::kMs);
  }
  bed.RunFor(100 * plat::kMs);
  const auto& sent = bed.adapter()->sent();
  for (std::size_t i = sent_before; i < sent.size(); ++i) {
    EXPECT_TRUE(sent[i].completed);
    EXPECT_EQ(sent[i].status, NDIS_STATUS_SUCCESS);
  }
  std::vector<sim::Bytes> got;
  const auto& log = ap.msdu_log();
  for (std::size_t i = before; i < log.size(); ++i)
    if (log[i].ethertype == kEther) got.push_back(log[i].payload);
  EXPECT_EQ(got, payloads);
  chips::TearDownClean(bed);
}

INSTANTIATE_TEST_SUITE_P(Chips, Coalescing,
                         ::testing::Combine(::testing::ValuesIn(kvhost::kChips), ::testing::Values("open", "wpa2"),
                                            ::testing::Values(0ul, 2ul)),
                         [](const auto& i) {
                           return kvhost::ChipName(std::get<0>(i.param)) + "_" + std::get<1>(i.param) + "_mode" +
                                  std::to_string(std::get<2>(i.param));
                         });

}  // namespace
