// The medium: air time, hearing and signal, acknowledgements and retries, TSF, and DCF goodput.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "world/medium.h"

namespace {

using namespace sim;
using plat::kMs;
using plat::kSec;
using plat::kUs;

const MacAddr kA{{0x02, 0, 0, 0, 0, 0x0a}};
const MacAddr kB{{0x02, 0, 0, 0, 0, 0x0b}};
const MacAddr kC{{0x02, 0, 0, 0, 0, 0x0c}};

Bytes Data(const MacAddr& to, const MacAddr& from, std::size_t payload) {
  Bytes f = DataHeader(wifi::kData, 0, to, from, from);
  AppendSnap(f, wifi::kEtherIpv4);
  f.resize(f.size() + payload, 0x5a);
  return f;
}

TEST(AirTime, MatchesPhyTiming) {
  struct Row {
    std::size_t length;
    int rate;
    bool short_preamble, five_ghz;
    int us;
  };
  const Row rows[] = {
      {1532, 108, false, false, 254},  // 57 OFDM symbols + preamble/SIGNAL 20 + extension 6
      {10, 48, false, false, 34},      // ACK at 24 Mb/s: 2 symbols
      {10, 12, false, true, 44},       // 6 Mb/s in 5 GHz, no signal extension
      {10, 2, false, false, 304},      // 1 Mb/s long preamble: 192 + 14 bytes
      {100, 22, true, false, 172},     // 11 Mb/s short preamble: 96 + ceil(832 / 11)
      {100, 2, true, false, 1024},     // 1 Mb/s always uses the long preamble
  };
  for (const auto& r : rows)
    EXPECT_EQ(Medium::AirTime(r.length, r.rate, r.short_preamble, r.five_ghz), r.us * kUs)
        << r.length << " bytes at " << r.rate;
  EXPECT_EQ(Medium::AckRate(108), 48);
  EXPECT_EQ(Medium::AckRate(36), 24);
  EXPECT_EQ(Medium::AckRate(22), 4);
  EXPECT_EQ(Medium::AckRate(2), 2);
}

struct Rx {
  Bytes frame;
  RxInfo info;
};

struct MediumTest : ::testing::Test {
  plat::Machine machine;
  Medium medium{machine};
  std::unique_ptr<Radio> a = medium.Attach("a", kA), b = medium.Attach("b", kB), c = medium.Attach("c", kC);
  std::vector<Rx> at_b, at_c;
  void SetUp() override {
    b->OnReceive([this](const Bytes& f, const RxInfo& i) { at_b.push_back({f, i}); });
    c->OnReceive([this](const Bytes& f, const RxInfo& i) { at_c.push_back({f, i}); });
    a->Tune(6);
    b->Tune(6);
    c->Tune(6);
  }
};

TEST_F(MediumTest, UnicastIsHeardOnTheChannelAndAcknowledged) {
  medium.SetPathLoss(*a, *b, 60);
  c->Tune(11);
  std::optional<TxStatus> st;
  TxParams p;
  p.rate = 108;
  p.power_dbm = 17;
  ASSERT_TRUE(a->Transmit(Data(kB, kA, 100), p, [&](const TxStatus& s) { st = s; }));
  machine.RunFor(10 * kMs);
  ASSERT_EQ(at_b.size(), 1u);
  EXPECT_EQ(at_b[0].info.signal_dbm, 17 - 60);
  EXPECT_EQ(at_b[0].info.rate, 108);
  EXPECT_EQ(at_b[0].info.channel, 6);
  EXPECT_EQ(at_b[0].info.freq_mhz, 2437);
  EXPECT_TRUE(at_c.empty()) << "a radio on another channel hears nothing";
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->ok && st->acked);
  EXPECT_EQ(st->retries, 0);
  EXPECT_EQ(st->ack_signal_dbm, medium.options().ack_power_dbm - 60);
  EXPECT_EQ(b->counters().acks_sent, 1u);
}

TEST_F(MediumTest, LostFramesAreRetriedUpToTheLimit) {
  struct Row {
    double loss;
    bool receiver_on;
    bool acked;
    int retries;
    std::size_t heard;
  };
  const Row rows[] = {
      {1.0, true, false, 4, 0},   // never heard: first attempt plus four retries
      {0.0, false, false, 4, 0},  // receiver off
      {0.0, true, true, 0, 1},
  };
  for (const auto& r : rows) {
    at_b.clear();
    medium.SetLoss(*a, *b, r.loss);
    b->SetEnabled(r.receiver_on);
    std::optional<TxStatus> st;
    TxParams p;
    p.rate = 22;
    p.retry_limit = 4;
    a->Transmit(Data(kB, kA, 50), p, [&](const TxStatus& s) { st = s; });
    machine.RunFor(100 * kMs);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->acked, r.acked);
    EXPECT_EQ(st->retries, r.retries);
    EXPECT_EQ(at_b.size(), r.heard);
  }
  // Retransmissions carry the retry bit; a group frame is sent once and never acknowledged.
  medium.SetLoss(*a, *b, 0);
  b->SetEnabled(true);
  at_b.clear();
  at_c.clear();
  std::optional<TxStatus> st;
  a->Transmit(Data(MacAddr::Broadcast(), kA, 20), TxParams{}, [&](const TxStatus& s) { st = s; });
  machine.RunFor(10 * kMs);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->ok);
  EXPECT_FALSE(st->acked);
  EXPECT_EQ(at_b.size(), 1u);
  EXPECT_EQ(at_c.size(), 1u);
}

TEST_F(MediumTest, CollidedGroupFramesAreSentOnce) {
  // Nothing answers a group frame, so its sender cannot notice a collision and never resends.
  int on_air = 0, collided = 0, sent = 0;
  medium.AddTap([&](const AirFrame& f) {
    ++on_air;
    collided += f.collided;
  });
  const int rounds = 200;
  for (int i = 0; i < rounds; ++i) {
    for (Radio* r : {a.get(), c.get()})
      r->Transmit(Data(MacAddr::Broadcast(), r->address(), 20), TxParams{}, [&](const TxStatus& s) {
        sent += s.ok && !s.acked && s.retries == 0;
      });
    machine.RunFor(5 * kMs);
  }
  EXPECT_EQ(on_air, 2 * rounds);
  EXPECT_EQ(sent, 2 * rounds);
  EXPECT_GT(collided, 0);
  EXPECT_EQ(static_cast<int>(at_b.size()), 2 * rounds - collided);
}

TEST_F(MediumTest, RetuningWhileOnTheAirFinishesThereAndGoesOnElsewhere) {
  TxParams p;
  p.rate = 2;
  p.retry_limit = 0;
  a->Transmit(Data(kB, kA, 200), p);
  a->Transmit(Data(kC, kA, 200), p);
  machine.RunFor(300 * kUs);  // the first frame is on the air now (DIFS + backoff < 300 us)
  c->Tune(11);
  a->Tune(11);
  machine.RunFor(20 * kMs);
  ASSERT_EQ(at_b.size(), 1u);
  ASSERT_EQ(at_c.size(), 1u);
  EXPECT_EQ(at_c[0].info.channel, 11);
  EXPECT_EQ(a->pending(), 0u);
}

TEST_F(MediumTest, WeakSignalIsNotHeard) {
  medium.SetPathLoss(*a, *b, 120);
  std::optional<TxStatus> st;
  TxParams p;
  p.retry_limit = 1;
  a->Transmit(Data(kB, kA, 20), p, [&](const TxStatus& s) { st = s; });
  machine.RunFor(20 * kMs);
  EXPECT_TRUE(at_b.empty());
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->acked);
}

// With reception by rate a -70 dBm link carries 36 Mb/s but not 48 or 54, and a -92 dBm link only
// 1 Mb/s; without it (the default) every rate is heard down to the sensitivity (-90 dBm).
TEST(RateSensitivity, FasterRatesNeedAStrongerSignal) {
  struct Row {
    bool on;
    double loss;  // from 15 dBm
    int rate;
    bool heard;
  };
  const Row rows[] = {{true, 85, 108, false}, {true, 85, 96, false}, {true, 85, 72, true}, {true, 85, 22, true},
                      {true, 107, 2, true},   {true, 107, 4, false}, {false, 85, 108, true}, {false, 85, 72, true},
                      {false, 107, 2, false}};
  for (const Row& r : rows) {
    plat::Machine machine;
    MediumOptions o;
    o.rate_sensitivity = r.on;
    Medium medium{machine, o};
    auto a = medium.Attach("a", kA), b = medium.Attach("b", kB);
    a->Tune(6);
    b->Tune(6);
    medium.SetPathLoss(*a, *b, r.loss);
    int heard = 0;
    b->OnReceive([&](const Bytes&, const RxInfo&) { heard++; });
    std::optional<TxStatus> st;
    TxParams p;
    p.rate = r.rate;
    p.retry_limit = 0;
    a->Transmit(Data(kB, kA, 100), p, [&](const TxStatus& s) { st = s; });
    machine.RunFor(20 * kMs);
    SCOPED_TRACE(testing::Message() << "rate " << r.rate << " at " << 15 - r.loss << " dBm" << (r.on ? " by rate" : " plain"));
    EXPECT_EQ(heard, r.heard ? 1 : 0);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->acked, r.heard) << "the ACK at its own lower rate comes back";
  }
  // Each rate of the mixed 11g order (the register chips' rate ladder) needs more signal than the
  // one below it, so stepping down always reaches a rate that a weaker link still carries.
  const int ladder[] = {2, 4, 11, 22, 12, 18, 24, 36, 48, 72, 96, 108};
  for (std::size_t i = 1; i < std::size(ladder); ++i)
    EXPECT_GT(Medium::MinSignal(ladder[i]), Medium::MinSignal(ladder[i - 1])) << ladder[i];
  EXPECT_EQ(Medium::MinSignal(2), -94);
  EXPECT_EQ(Medium::MinSignal(108), -65);
}

TEST_F(MediumTest, TsfRunsWithTheClockAndStampsBeacons) {
  a->SetTsf(1'000'000);
  machine.RunFor(5 * kMs);
  EXPECT_EQ(a->Tsf(), 1'005'000u);
  Bytes beacon = MgmtHeader(wifi::kBeacon, MacAddr::Broadcast(), kA, kA);
  beacon.resize(24 + 12, 0);
  TxParams p;
  p.stamp_tsf = true;
  a->Transmit(beacon, p);
  machine.RunFor(5 * kMs);
  ASSERT_EQ(at_b.size(), 1u);
  const RxInfo& i = at_b[0].info;
  std::uint64_t stamped = Le64(&at_b[0].frame[24]);
  // The stamp is the sender's TSF at the first bit; the receiver's TSF then is its own clock.
  EXPECT_EQ(stamped, 1'000'000u + static_cast<std::uint64_t>(i.start / kUs));
  EXPECT_EQ(i.tsf, static_cast<std::uint64_t>(i.start / kUs));
}

TEST_F(MediumTest, ContendersShareTheChannelAndSometimesCollide) {
  int done_a = 0, done_c = 0;
  std::function<void(Radio&, int&)> pump = [&](Radio& r, int& count) {
    TxParams p;
    p.rate = 108;
    r.Transmit(Data(kB, r.address(), 1000), p, [&](const TxStatus& s) {
      if (s.ok) ++count;
      if (machine.Now() < 500 * kMs) pump(r, count);
    });
  };
  pump(*a, done_a);
  pump(*c, done_c);
  machine.RunFor(600 * kMs);
  EXPECT_GT(done_a, 300);
  EXPECT_GT(done_c, 300);
  EXPECT_NEAR(static_cast<double>(done_a) / done_c, 1.0, 0.15);
  EXPECT_GT(a->counters().collisions + c->counters().collisions, 0u);
  EXPECT_EQ(a->counters().tx_failed + c->counters().tx_failed, 0u);
}

// Saturated traffic from one station to another at 54 Mb/s reaches what the 802.11g DCF allows:
// per frame DIFS + mean backoff (CWmin / 2 slots) + DATA + SIFS + ACK.
TEST_F(MediumTest, SaturatedGoodputAt54MbpsMatchesDcfTiming) {
  const std::size_t kPayload = 1500;  // an IP datagram after LLC/SNAP
  const double slot = 9, sifs = 10, difs = sifs + 2 * slot, backoff = 15 / 2.0 * slot;
  const std::size_t mpdu = 24 + 8 + kPayload + 4;                         // header, SNAP, payload, FCS
  const double data_us = 16 + 4 + 4 * std::ceil((16 + 8.0 * mpdu + 6) / 216) + 6;  // 54 Mb/s: 216 bits/symbol
  const double ack_us = 16 + 4 + 4 * std::ceil((16 + 8.0 * 14 + 6) / 96) + 6;      // ACK at 24 Mb/s
  const double expected_mbps = 8.0 * kPayload / (difs + backoff + data_us + sifs + ack_us);

  std::uint64_t bytes = 0;
  b->OnReceive([&](const Bytes& f, const RxInfo&) { bytes += f.size() - 32; });
  std::function<void()> pump = [&] {
    TxParams p;
    p.rate = 108;
    a->Transmit(Data(kB, kA, kPayload), p, [&](const TxStatus&) { pump(); });
  };
  for (int i = 0; i < 4; ++i) pump();  // keep the queue full
  const plat::VTime span = 2 * kSec;
  machine.RunFor(span);
  double mbps = 8.0 * static_cast<double>(bytes) / (static_cast<double>(span) / kUs);
  EXPECT_NEAR(mbps, expected_mbps, expected_mbps * 0.03) << "expected " << expected_mbps << " Mb/s";
  EXPECT_GT(mbps, 25.0);
}

}  // namespace
