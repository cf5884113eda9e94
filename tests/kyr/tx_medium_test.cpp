// The transmit path with the fake device object in medium mode: frames go on the air of a
// simulated medium, a world station acknowledges them or not, and the completions come back
// through the transmit tasklet.
#include <gtest/gtest.h>

#include <cstring>

#include "fakes/fake_medium.h"
#include "kyr/kyr_tx.h"
#include "tx_fixture.h"
#include "world/medium.h"

namespace {

using kyrfake::MediumHal;
using kyrfake::TxN;
using kyrtest::DataFrame;
using kyrtest::Frame;
using kyrtest::kGroupMac;
using kyrtest::kOwnMac;
using kyrtest::kPeerMac;
using kyrtest::TxBed;

struct OnAir : testing::TestWithParam<USHORT> {
  TxBed b{GetParam()};
  sim::Medium medium{*b.machine};
  std::unique_ptr<sim::Radio> own = medium.Attach("kyr", sim::MacAddr::From(kOwnMac));
  std::unique_ptr<sim::Radio> peer = medium.Attach("peer", sim::MacAddr::From(kPeerMac));
  std::unique_ptr<MediumHal> air;
  std::vector<sim::Bytes> heard;

  void SetUp() override {
    ASSERT_EQ(b.Setup(8), STATUS_SUCCESS);
    own->Tune(1);
    peer->Tune(1);
    peer->OnReceive([this](const sim::Bytes& f, const sim::RxInfo&) { heard.push_back(f); });
    air = std::make_unique<MediumHal>(b.hal, *own, *b.machine, b.sc.get());
    // Rate control answers 24 Mb/s with 4 tries.
    TxN().find_rate = [](kyr_node*, ULONG, kyr_txseries* s) { s[0] = {8, 4, 0}; };
  }
  void TearDown() override {
    b.Passive([&] { kyr_tx_drain_all(b.sc.get()); });
    b.machine->Run();
    air.reset();
  }
  wbuf* Send(const Frame& f) {
    wbuf* wb = nullptr;
    EXPECT_EQ(b.SendData(f, &wb), STATUS_SUCCESS);
    return wb;
  }
};

TEST_P(OnAir, AcknowledgedFramesCompleteAsSent) {
  const Frame f = DataFrame(kPeerMac, 200);
  wbuf* a = Send(f);
  wbuf* c = Send(f);
  b.machine->Run();
  EXPECT_EQ(b.CompletedStatus(a), 0);
  EXPECT_EQ(b.CompletedStatus(c), 0);
  ASSERT_EQ(heard.size(), 2u);
  // What the peer heard is the frame as set up: the header with the Duration of one ACK at
  // 24 Mb/s, then the body.
  const USHORT dur = b.rates.info[8].lpAckDuration;
  sim::Bytes want(f.bytes.begin(), f.bytes.end());
  want[2] = (UCHAR)dur;
  want[3] = (UCHAR)(dur >> 8);
  EXPECT_EQ(heard[0], want);
  ASSERT_EQ(air->sent().size(), 2u);
  EXPECT_EQ(air->sent()[0]->params.rate, 48) << "series 0's rate";
  EXPECT_EQ(air->sent()[0]->params.retry_limit, 3) << "series 0's tries";
  ASSERT_EQ(TxN().rate_completions.size(), 2u);
  EXPECT_EQ(TxN().rate_completions[0].ts.ts_status, 0);
  EXPECT_GT(b.an.avgtxrssi, 0u);
  EXPECT_NE(b.an.avgtxrssi, 295u);
  EXPECT_EQ(b.an.avgtxrate, 48u * 128);
  EXPECT_EQ(kyr_tx_pending(b.sc.get()), 0u);
  EXPECT_EQ(TxN().txdrained.back(), 0u);
}

TEST_P(OnAir, PeerOutOfRangeExhaustsTheRetries) {
  peer->Tune(11);
  wbuf* wb = Send(DataFrame(kPeerMac, 200));
  b.machine->Run();
  EXPECT_EQ(b.CompletedStatus(wb), 0x1 | 0x2);
  EXPECT_EQ(own->counters().tx_attempts, 4u);
  ASSERT_EQ(TxN().rate_completions.size(), 1u) << "rate control learns of the failure";
  EXPECT_EQ(TxN().rate_completions[0].ts.ts_status, 0x01);
  EXPECT_EQ(TxN().rate_completions[0].ts.ts_longretry, 3);
  EXPECT_EQ(TxN().completed.back().retries, 3u);
  EXPECT_EQ(b.sc->txstats.tx_xretries, 1u);
}

TEST_P(OnAir, GroupFramesGoOnceUnreported) {
  peer->Tune(11);  // nobody to answer, and nobody needs to
  wbuf* wb = Send(DataFrame(kGroupMac, 60, 0x08, 0x02));
  b.machine->Run();
  EXPECT_EQ(b.CompletedStatus(wb), 0);
  EXPECT_EQ(own->counters().tx_attempts, 1u);
  EXPECT_EQ(air->sent().at(0)->params.rate, 2) << "the multicast rate, 1 Mb/s";
  EXPECT_TRUE(TxN().rate_completions.empty());
}

TEST_P(OnAir, DrainWhileFramesAreOnTheirWayCompletesEachOnce) {
  std::vector<wbuf*> frames;
  for (int i = 0; i < 6; i++) frames.push_back(Send(DataFrame(kPeerMac, 400)));
  // Let the first frame finish, then drain before the rest are through.
  b.machine->RunUntil([&] { return !TxN().completed.empty(); }, 100 * plat::kMs);
  b.Passive([&] { kyr_tx_drain_all(b.sc.get()); });
  b.machine->Run();
  for (wbuf* wb : frames) EXPECT_GE(b.CompletedStatus(wb), 0);
  EXPECT_EQ(TxN().completed.size(), frames.size());
  EXPECT_EQ(b.FreeTxBufs(), 32u);
  b.ExpectBuffersAccountedFor();
}

INSTANTIATE_TEST_SUITE_P(Chips, OnAir, testing::Values(0x3301, 0x3302, 0x3303), kyrtest::ChipParamName);

}  // namespace
