// Frames the host sends, through the whole driver on each chip, as the medium carries them: the
// header and Duration the transmit set-up wrote, group data sent once at the multicast rate and
// kept from rate control, unicast data reported to it, every send completed once.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "e2e_chips.h"
#include "kyr/kyr_pktlog.h"
#include "wlan_modes.h"
#include "wlan_service.h"

namespace {

constexpr const char* kPartyWorld = R"({
  "medium": { "path_loss_db": 60, "noise_stddev_db": 0 },
  "adhoc_peers": [ { "ssid": "party", "addr": "02:00:00:00:03:01", "channel": 3, "path_loss_db": 60 } ]
})";
constexpr const char* kApWorld = R"({
  "medium": { "noise_stddev_db": 0 },
  "access_points": [ { "ssid": "kvnet", "bssid": "02:00:00:00:01:01", "channel": 6, "security": "open",
                       "path_loss_db": 60 } ]
})";

constexpr NDIS_OID kOidStartLog = 0xFF500000u, kOidReadLog = 0xFF500002u;
constexpr std::uint16_t kEtherType = 0x88b5;  // local experimental: nobody answers it

// Record types of the packet log, counted.
std::vector<int> LogCounts(kvhost::HostAdapter& a) {
  kvhost::OidResult r = a.Query(kOidReadLog, KYR_PKTLOG_RING_SIZE);
  EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
  std::vector<int> n(16, 0);
  for (std::size_t off = 0; off + KYR_PKTLOG_HDR_SIZE <= r.bytes_written;) {
    kyr_pktlog_hdr h;
    std::memcpy(&h, r.data.data() + off, sizeof h);
    off += KYR_PKTLOG_HDR_SIZE + h.size;
    if (h.log_type < n.size()) n[h.log_type]++;
  }
  return n;
}

// Data frames of our radio on the air, every attempt.
struct OwnData {
  struct Frame {
    sim::Bytes bytes;
    int rate;
    bool retry;
  };
  OwnData(kvhost::Testbed& bed) : medium(bed.medium()) {
    const int id = bed.radio()->id();
    tap = medium.AddTap([this, id](const sim::AirFrame& f) {
      auto v = sim::FrameView::Parse(*f.frame);
      if (f.sender_id != id || !v || !v->IsData() || v->subtype != 0) return;
      frames.push_back({*f.frame, f.rate, (v->flags & sim::wifi::kRetry) != 0});
    });
  }
  ~OwnData() { medium.RemoveTap(tap); }
  OwnData(const OwnData&) = delete;
  OwnData& operator=(const OwnData&) = delete;
  sim::Medium& medium;
  int tap = 0;
  std::vector<Frame> frames;
};

sim::Bytes DataFrame(std::uint8_t flags, const sim::MacAddr& a1, const sim::MacAddr& a2, const sim::MacAddr& a3,
                     std::size_t body) {
  sim::Bytes f = sim::DataHeader(sim::wifi::kData, flags, a1, a2, a3);
  sim::AppendSnap(f, kEtherType);
  for (std::size_t i = 0; i < body; ++i) f.push_back((std::uint8_t)i);
  return f;
}

sim::MacAddr OwnAddress(kvhost::HostAdapter& a) {
  const kvhost::OidResult r = a.Query(OID_DOT11_CURRENT_ADDRESS, 6);
  EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
  sim::MacAddr m;
  std::memcpy(m.b.data(), r.data.data(), 6);
  return m;
}

class TxFrames : public ::testing::TestWithParam<std::uint16_t> {};

TEST_P(TxFrames, GroupDataGoesOnceAtTheMulticastRateAndRateControlNeverHearsOfIt) {
  kvhost::Testbed bed(chips::Options(GetParam(), kPartyWorld));
  ASSERT_EQ(bed.BringUp(), NDIS_STATUS_SUCCESS);
  kvhost::Modes modes(*bed.adapter(), bed.machine());
  sim::AdhocPeer& peer = *bed.world().adhoc_peers()[0];
  bed.RunFor(300 * plat::kMs);
  kvhost::AdhocProfile p;
  p.ssid = "party";
  ASSERT_EQ(modes.StartAdhoc(p).status, NDIS_STATUS_SUCCESS);
  bed.RunFor(500 * plat::kMs);
  const sim::MacAddr us = OwnAddress(*bed.adapter());

  ASSERT_EQ(bed.adapter()->Query(kOidStartLog, 4).status, NDIS_STATUS_SUCCESS);
  OwnData air(bed);
  const std::size_t sent_before = bed.adapter()->sent().size();
  constexpr int kFrames = 5;
  std::vector<sim::Bytes> frames;
  for (int i = 0; i < kFrames; ++i) {
    frames.push_back(DataFrame(0, sim::MacAddr::Broadcast(), us, peer.bssid(), 100 + 10 * i));
    bed.adapter()->SendFrame(std::vector<UCHAR>(frames.back().begin(), frames.back().end()));
    bed.RunFor(20 * plat::kMs);
  }
  bed.RunFor(200 * plat::kMs);

  ASSERT_EQ(air.frames.size(), (std::size_t)kFrames) << "each once, never retried";
  for (int i = 0; i < kFrames; ++i) {
    SCOPED_TRACE(i);
    const OwnData::Frame& f = air.frames[i];
    EXPECT_FALSE(f.retry);
    EXPECT_EQ(f.rate, 2) << "the multicast rate, 1 Mb/s";
    auto v = sim::FrameView::Parse(f.bytes);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->duration, 0) << "no Duration for a frame nobody acknowledges";
    EXPECT_EQ(v->a1, sim::MacAddr::Broadcast());
    EXPECT_EQ(v->a2, us);
    EXPECT_EQ(v->a3, peer.bssid());
    EXPECT_EQ(sim::Bytes(v->body.begin(), v->body.end()), sim::Bytes(frames[i].begin() + 24, frames[i].end()));
  }
  const auto& sent = bed.adapter()->sent();
  ASSERT_EQ(sent.size() - sent_before, (std::size_t)kFrames);
  for (std::size_t i = sent_before; i < sent.size(); ++i) {
    EXPECT_TRUE(sent[i].completed);
    EXPECT_EQ(sent[i].status, NDIS_STATUS_SUCCESS);
  }
  const std::vector<int> log = LogCounts(*bed.adapter());
  EXPECT_EQ(log[KYR_PKTLOG_TYPE_RCFIND], 0) << "the multicast rate is not rate control's choice";
  EXPECT_EQ(log[KYR_PKTLOG_TYPE_RCUPDATE], 0) << "group frames are not reported";
  EXPECT_GE(log[KYR_PKTLOG_TYPE_TXSTATUS], kFrames) << "yet each completed through the completion pass";
  ASSERT_EQ(modes.LeaveAdhoc(), NDIS_STATUS_SUCCESS);
  chips::TearDownClean(bed);
}

TEST_P(TxFrames, UnicastDataCarriesTheHeaderAndTheDurationOfItsAck) {
  kvhost::Testbed bed(chips::Options(GetParam(), kApWorld));
  kvhost::WlanService svc((bed.BringUp(), bed));
  auto profile = kvhost::ProfileFor(svc.Scan(), "kvnet");
  ASSERT_TRUE(profile);
  ASSERT_TRUE(svc.Connect(*profile).connected);
  ASSERT_EQ(bed.adapter()->Query(kOidStartLog, 4).status, NDIS_STATUS_SUCCESS);
  OwnData air(bed);
  const sim::MacAddr peer = *sim::MacAddr::Parse("02:00:00:00:09:09");
  constexpr int kFrames = 5;
  std::vector<sim::Bytes> frames;
  for (int i = 0; i < kFrames; ++i) {
    frames.push_back(DataFrame(sim::wifi::kToDs, svc.bssid(), svc.own_address(), peer, 200 + 10 * i));
    bed.adapter()->SendFrame(std::vector<UCHAR>(frames.back().begin(), frames.back().end()));
    svc.RunFor(20 * plat::kMs);
  }
  svc.RunFor(200 * plat::kMs);

  ASSERT_EQ(air.frames.size(), (std::size_t)kFrames) << "each acknowledged at its first attempt";
  // KV3301 carries the set-up's Duration: one ACK at the control rate of rate control's choice,
  // 1 Mb/s on these chips (SIFS 10 us, long preamble 192 us, 14 bytes in 112 us). The register
  // chips clear the field as they build the transfer.
  const std::uint16_t duration = GetParam() == 0x3301 ? 10 + 192 + 112 : 0;
  for (int i = 0; i < kFrames; ++i) {
    SCOPED_TRACE(i);
    auto v = sim::FrameView::Parse(air.frames[i].bytes);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->duration, duration);
    EXPECT_EQ(v->a1, svc.bssid());
    EXPECT_EQ(v->a2, svc.own_address());
    EXPECT_EQ(v->a3, peer);
    EXPECT_TRUE(v->ToDs());
    EXPECT_EQ(sim::Bytes(v->body.begin(), v->body.end()), sim::Bytes(frames[i].begin() + 24, frames[i].end()));
  }
  const std::vector<int> log = LogCounts(*bed.adapter());
  EXPECT_EQ(log[KYR_PKTLOG_TYPE_RCFIND], kFrames) << "each one rate control's choice";
  EXPECT_EQ(log[KYR_PKTLOG_TYPE_RCUPDATE], kFrames) << "and reported to it";
  for (const auto& s : bed.adapter()->sent()) {
    EXPECT_TRUE(s.completed);
    EXPECT_EQ(s.status, NDIS_STATUS_SUCCESS);
  }
  chips::TearDownClean(bed);
}

// In IBSS the chip's own beacons take places in its transmit FIFO. With a short beacon period and
// a station hogging the channel, beacons pile up there while a long chain of group frames waits
// for room; once the channel is free every list completes, also when the last frames to leave the
// FIFO were beacons.
TEST_P(TxFrames, GroupFramesHeldBehindPiledUpBeaconsAllComplete) {
  kvhost::Testbed bed(chips::Options(GetParam(), kPartyWorld));
  ASSERT_EQ(bed.BringUp(), NDIS_STATUS_SUCCESS);
  kvhost::Modes modes(*bed.adapter(), bed.machine());
  bed.RunFor(300 * plat::kMs);
  ASSERT_EQ(bed.adapter()->SetValue(OID_DOT11_BEACON_PERIOD, ULONG{1}).status, NDIS_STATUS_SUCCESS);
  kvhost::AdhocProfile p;
  p.ssid = "solo";
  ASSERT_EQ(modes.StartAdhoc(p).status, NDIS_STATUS_SUCCESS);
  bed.RunFor(500 * plat::kMs);
  const sim::MacAddr us = OwnAddress(*bed.adapter());

  // About 4 s of 1 Mb/s frames queued on the chip's channel.
  const char* kHog = "02:00:00:00:0e:01";
  std::unique_ptr<sim::Radio> hog = chips::TestRadio(bed, kHog, bed.radio()->channel(), 60);
  for (int i = 0; i < 200; ++i)
    hog->Transmit(DataFrame(0, sim::MacAddr::Broadcast(), *sim::MacAddr::Parse(kHog), us, 2200), sim::TxParams{});
  std::vector<std::vector<UCHAR>> chain;
  for (int i = 0; i < 80; ++i) {
    const sim::Bytes f = DataFrame(0, sim::MacAddr::Broadcast(), us, us, 1000 + static_cast<std::size_t>(i));
    chain.emplace_back(f.begin(), f.end());
  }
  const std::size_t before = bed.adapter()->sent().size();
  bed.adapter()->SendChain(chain);
  bed.RunFor(6 * plat::kSec);
  ASSERT_EQ(hog->pending(), 0u);
  bed.RunFor(plat::kSec);
  int pending = 0;
  for (std::size_t i = before; i < bed.adapter()->sent().size(); ++i) pending += !bed.adapter()->sent()[i].completed;
  EXPECT_EQ(pending, 0) << "lists held while only beacons left the FIFO";
  hog.reset();
  ASSERT_EQ(modes.LeaveAdhoc(), NDIS_STATUS_SUCCESS);
  chips::TearDownClean(bed);
}

INSTANTIATE_TEST_SUITE_P(Chips, TxFrames, ::testing::ValuesIn(kvhost::kChips), chips::ChipName());

}  // namespace
