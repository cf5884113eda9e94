// Rate control behind the real transmit path and packet log: on the three chips' device objects
// (completions as the chips report them: sent, no retries, ACK RSSI 0), and through the medium
// bridge, where a simulated link with rate-dependent reception answers every frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "fakes/fake_hal_tx.h"
#include "fakes/fake_medium.h"
#include "fakes/fake_tx_neighbours.h"
#include "kyr/kyr_pktlog.h"
#include "kyr/kyr_tx.h"
#include "kyr/winvista/kyr_hw.h"
#include "rate_control/kyr_rate.h"
#include "tx_fixture.h"
#include "world/medium.h"

namespace {

using kyrtest::DataFrame;
using kyrtest::kOwnMac;
using kyrtest::kPeerMac;
using kyrtest::TxBed;

const UCHAR k11gRates[] = {0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24, 0x30, 0x48, 0x60, 0x6C};

// A transmit bed whose peer has real rate-control records, associated in 11g.
struct RateTxBed : TxBed {
  explicit RateTxBed(USHORT devid) : TxBed(devid) {
    kyr_rate_module_init();
    sc->rate = kyr_rate_attach(hal.ah());
    kvap.rate = kyr_rate_create_vap(sc->rate);
    an.ratenode = kyr_rate_create_node(kvap.rate);
    kyr_rate_node_init(an.ratenode);
    sc->state |= KYR_ST_MRRETRY;
    kyr_rate_select_table(kvap.rate, 0, hal.ah(), &sc->curchan, IEEE80211_MODE_11G, -1);
    ni.ni_rates.rs_nrates = sizeof k11gRates;
    std::memcpy(ni.ni_rates.rs_rates, k11gRates, sizeof k11gRates);
    Dpc([&] { kyr_rate_node_assoc(sc.get(), &an, 1, &ni.ni_rates, 0); });
    kyr_pktlog_init();
  }
  ~RateTxBed() {
    if (setup_done) {
      Passive([&] { kyr_tx_drain_all(sc.get()); });
      Cleanup();
    }
    kyr_rate_free_node(an.ratenode);
    kyr_rate_free_vap(kvap.rate);
    kyr_rate_detach(sc->rate);
    kyr_pktlog_free();
  }
  // Record types of the log, counted.
  std::map<USHORT, int> LogTypes() {
    std::vector<UCHAR> buf(KYR_PKTLOG_RING_SIZE + 8);
    ULONG w = 0, need = 0;
    NTSTATUS st = -1;
    Passive([&] { st = kyr_pktlog_read_all(sc.get(), buf.data(), (ULONG)buf.size(), &w, &need); });
    EXPECT_EQ(st, 0);
    std::map<USHORT, int> n;
    for (ULONG off = 8; off + KYR_PKTLOG_HDR_SIZE <= w;) {
      kyr_pktlog_hdr h;
      std::memcpy(&h, buf.data() + off, sizeof h);
      n[h.log_type]++;
      off += KYR_PKTLOG_HDR_SIZE + h.size;
    }
    return n;
  }
};

class ChipCompletions : public testing::TestWithParam<USHORT> {};

// The chips mark a frame done when they hand it to USB: success, no retries, ACK RSSI 0. No rate
// floor above 0 is reached, so every frame goes at the peer's lowest rate; each unicast data frame
// gets one choice and each completion one update, and the log holds them beside the transmit
// records.
TEST_P(ChipCompletions, OneChoiceAndOneUpdatePerFrameAtTheLowestRate) {
  RateTxBed b(GetParam());
  kyrfake::WriteDescriptorWords(b.hal);
  ASSERT_EQ(b.Setup(8), STATUS_SUCCESS);
  NTSTATUS st = -1;
  b.Passive([&] { st = kyr_pktlog_start(b.sc.get()); });
  ASSERT_EQ(st, 0);
  constexpr int kFrames = 40;
  for (int i = 0; i < kFrames; i++) {
    wbuf* wb = nullptr;
    ASSERT_EQ(b.SendData(DataFrame(kPeerMac, 200 + 30 * i), &wb), STATUS_SUCCESS);
    kyr_buf* bf = b.FirstBufOf(wb);
    ASSERT_NE(bf, nullptr);
    EXPECT_EQ(bf->bf_state.bfs_rcs[0].rix, 0) << "frame " << i;
    b.Finish(wb);
    b.Tasklet();
    EXPECT_EQ(b.CompletedStatus(wb), 0);
  }
  // A group frame and a management frame take no choice.
  ASSERT_EQ(b.SendData(DataFrame(kyrtest::kGroupMac, 100)), STATUS_SUCCESS);
  auto n = b.LogTypes();
  EXPECT_EQ(n[KYR_PKTLOG_TYPE_RCFIND], kFrames);
  EXPECT_EQ(n[KYR_PKTLOG_TYPE_RCUPDATE], kFrames);
  EXPECT_EQ(n[KYR_PKTLOG_TYPE_TXSTATUS], kFrames);
  EXPECT_GE(n[KYR_PKTLOG_TYPE_TXCTL], kFrames);
  EXPECT_EQ(b.an.ratenode->rssi, 0);
  // The turbo rows carry the same rate bytes as the base rows, so every row of the table is usable.
  EXPECT_EQ(b.an.ratenode->rate_count, 19);
}

INSTANTIATE_TEST_SUITE_P(Chips, ChipCompletions, testing::Values(KYR_HAL_DEVID_KV3301, 0x3302, 0x3303),
                         [](const testing::TestParamInfo<USHORT>& i) { return std::string(kyrtest::ChipName(i.param)); });

// Through the medium bridge with rate-dependent reception: the link's ACKs carry the signal, and
// the retries and failures reach rate control as the medium reports them.
struct OverTheAir : testing::TestWithParam<USHORT> {
  RateTxBed b{GetParam()};
  sim::Medium medium{*b.machine, [] {
                       sim::MediumOptions o;
                       o.rate_sensitivity = true;
                       return o;
                     }()};
  std::unique_ptr<sim::Radio> own = medium.Attach("kyr", sim::MacAddr::From(kOwnMac));
  std::unique_ptr<sim::Radio> peer = medium.Attach("peer", sim::MacAddr::From(kPeerMac));
  std::unique_ptr<kyrfake::MediumHal> air;

  void SetUp() override {
    ASSERT_EQ(b.Setup(8), STATUS_SUCCESS);
    own->Tune(1);
    peer->Tune(1);
    air = std::make_unique<kyrfake::MediumHal>(b.hal, *own, *b.machine, b.sc.get());
  }
  void TearDown() override {
    b.Passive([&] { kyr_tx_drain_all(b.sc.get()); });
    b.machine->Run();
    air.reset();
  }
  // Sends frames one after the other for ms of virtual time at path loss db; the share of the
  // last half's frames sent at each rate (500 kb/s units).
  std::map<int, double> Run(double db, ULONG ms) {
    medium.SetPathLoss(*own, *peer, db);
    const size_t from = air->sent().size();
    const plat::VTime end = b.machine->Now() + (plat::VTime)ms * plat::kMs;
    while (b.machine->Now() < end) {
      // Frame buffers come back to the pool, so a completion is counted, not looked up by buffer.
      const size_t done = kyrfake::TxN().completed.size();
      EXPECT_EQ(b.SendData(DataFrame(kPeerMac, 1000)), STATUS_SUCCESS);
      b.machine->RunUntil([&] { return kyrfake::TxN().completed.size() > done; }, 100 * plat::kMs);
      b.machine->RunFor(plat::kMs);
    }
    std::map<int, double> share;
    const auto& s = air->sent();
    const size_t half = from + (s.size() - from) / 2;
    for (size_t i = half; i < s.size(); i++) share[s[i]->params.rate] += 1.0 / double(s.size() - half);
    return share;
  }
};

TEST_P(OverTheAir, SettlesAtTheFastestRateTheLinkCarriesAndFollowsThePathLoss) {
  // -35 dBm: every rate is heard.
  auto near = Run(50, 1500);
  EXPECT_GT(near[108], 0.8) << "54 Mb/s";
  // -69 dBm: 36 Mb/s is the fastest rate heard (48 needs -66).
  auto far = Run(84, 3000);
  EXPECT_GT(far[72], 0.6) << "36 Mb/s";
  EXPECT_LT(far[108] + far[96], 0.2) << "only probes above it";
  // Back near: probes climb back up.
  auto back = Run(50, 3000);
  EXPECT_GT(back[108], 0.8) << "54 Mb/s again";
}

// The run's packet log on a link that carries 36 Mb/s at most: one choice per frame, whose rate
// is the frame's on the air, and one update per completion with what the medium reported (kind 0
// when acknowledged, 1 when the retries ran out; the retries used, capped at 9).
TEST_P(OverTheAir, TheLogHoldsEachFramesChoiceAndTheMediumsOutcomeInItsUpdate) {
  NTSTATUS st = -1;
  b.Passive([&] { st = kyr_pktlog_start(b.sc.get()); });
  ASSERT_EQ(st, 0);
  Run(84, 1000);
  std::vector<UCHAR> buf(KYR_PKTLOG_RING_SIZE + 8);
  ULONG w = 0, need = 0;
  b.Passive([&] { st = kyr_pktlog_read_all(b.sc.get(), buf.data(), (ULONG)buf.size(), &w, &need); });
  ASSERT_EQ(st, 0);
  std::vector<const UCHAR*> finds, updates;
  for (ULONG off = 8; off + KYR_PKTLOG_HDR_SIZE <= w;) {
    kyr_pktlog_hdr h;
    std::memcpy(&h, buf.data() + off, sizeof h);
    if (h.log_type == KYR_PKTLOG_TYPE_RCFIND) finds.push_back(buf.data() + off + KYR_PKTLOG_HDR_SIZE);
    if (h.log_type == KYR_PKTLOG_TYPE_RCUPDATE) updates.push_back(buf.data() + off + KYR_PKTLOG_HDR_SIZE);
    off += KYR_PKTLOG_HDR_SIZE + h.size;
  }
  const auto& sent = air->sent();
  ASSERT_GT(sent.size(), 20u);
  ASSERT_EQ(finds.size(), sent.size()) << "one choice per frame";
  ASSERT_EQ(updates.size(), sent.size()) << "one update per completion (only series 0 goes on the air)";
  int failures = 0, retried = 0;
  for (size_t i = 0; i < sent.size(); i++) {
    SCOPED_TRACE(i);
    const kyr_rate_ctl_row& row = kyr_rate_11g_table.rows[finds[i][0]];
    EXPECT_EQ(row.dot11rate & 0x7F, sent[i]->params.rate) << "the rate chosen is the rate on the air";
    ASSERT_TRUE(sent[i]->finished);
    EXPECT_EQ(updates[i][0], finds[i][0]) << "the update is for the row the frame went at";
    EXPECT_EQ(updates[i][3], sent[i]->status.acked ? 0 : 1) << "kind";
    EXPECT_EQ(updates[i][4], std::min(sent[i]->status.retries, 9)) << "retries";
    failures += !sent[i]->status.acked;
    retried += sent[i]->status.retries > 0;
  }
  EXPECT_GT(failures + retried, 0) << "the link made rate control learn";
}

INSTANTIATE_TEST_SUITE_P(Chips, OverTheAir, testing::Values(KYR_HAL_DEVID_KV3301, 0x3302, 0x3303),
                         [](const testing::TestParamInfo<USHORT>& i) { return std::string(kyrtest::ChipName(i.param)); });

}  // namespace
