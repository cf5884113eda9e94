// Receive reordering on a node of the driver core, on the deterministic machine's virtual clock,
// with the 802.11 input faked: what it receives, in which order, and what is released unseen.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "kyr/kyr_reorder.h"
#include "kyr/kyr_softc.h"
#include "kyr/winvista/kyr_hw.h"
#include "reorder_bed.h"

namespace {

using kyrtest::Bar;
using kyrtest::kInputResult;
using kyrtest::QosData;
using RxBed = kyrtest::ReorderBed;
using V = std::vector<int>;

V Delivered() { return kyrtest::DeliveredSeqs(); }

TEST(Reorder, FirstFrameSetsTheWindowAndGoesUpAtOnce) {
  RxBed b;
  ASSERT_EQ(b.Addba(100, 64), 0u);
  b.Data({500, 501, 503});
  EXPECT_EQ(Delivered(), (V{500, 501}));
  EXPECT_EQ(b.WindowStart(), 502);
  b.Data({502});
  EXPECT_EQ(Delivered(), (V{500, 501, 502, 503}));
}

// Sequences fed after the first frame (which syncs the window), against the frames the 802.11
// input gets and those released unseen.
TEST(Reorder, SequenceTable) {
  struct Case {
    const char* name;
    V seqs;
    V delivered;
    int released;
  } cases[] = {
      {"wrap from 4095 to 0", {4094, 4095, 0, 1}, {4094, 4095, 0, 1}, 0},
      {"out of order inside the window", {10, 13, 12, 11}, {10, 11, 12, 13}, 0},
      {"duplicate of a held frame", {10, 12, 12, 11}, {10, 11, 12}, 1},
      {"duplicate of a delivered frame", {10, 11, 11}, {10, 11}, 1},
      {"1 behind", {100, 101, 101}, {100, 101}, 1},
      {"255 behind", {300, 301, 302 - 255}, {300, 301}, 1},
      {"256 behind slides the window", {300, 301, 302 - 256}, {300, 301}, 0},
      {"64 ahead slides past a gap", {10, 12, 11 + 64}, {10, 12}, 0},
      // The window emptied by a slide keeps its tail with its head: later frames are in order.
      {"slide of an empty window", {4095, 64, 65, 66, 67, 68, 69}, {4095}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RxBed b;
    ASSERT_EQ(b.Addba(0, 64), 0u);
    b.Data(c.seqs);
    EXPECT_EQ(Delivered(), c.delivered);
    EXPECT_EQ(b.Released(), c.released);
  }
}

TEST(Reorder, SlideOfAnEmptyWindowLosesNothingOnceTheTimerRuns) {
  RxBed b;
  ASSERT_EQ(b.Addba(0, 64), 0u);
  b.Data({4095, 64, 65, 66, 67, 68, 69});
  b.machine->RunFor(100 * plat::kMs);
  EXPECT_EQ(Delivered(), (V{4095, 64, 65, 66, 67, 68, 69}));
  EXPECT_EQ(b.WindowStart(), 70);
  b.Data({70});
  EXPECT_EQ(Delivered().back(), 70) << "the next frame is in order, not behind the window";
}

TEST(Reorder, GapIsGivenUpAfterFortyToEightyMilliseconds) {
  RxBed b;
  ASSERT_EQ(b.Addba(0, 64), 0u);
  b.Data({10, 12, 13});
  b.machine->RunFor(39 * plat::kMs);
  EXPECT_EQ(Delivered(), (V{10})) << "held while younger than 40 ms";
  b.machine->RunFor(41 * plat::kMs);
  EXPECT_EQ(Delivered(), (V{10, 12, 13}));
  EXPECT_EQ(b.sc->reorder.rx_gap_skipped, 1u);
  EXPECT_EQ(b.WindowStart(), 14);
  EXPECT_FALSE(OS_TIMER_IS_ARMED(&b.an.rxtid[0].timer)) << "an empty window stops the timer";
  b.Data({11});
  EXPECT_EQ(b.Released(), 1) << "the late frame is behind the window";
}

TEST(Reorder, FramesThatAreNeverHeld) {
  RxBed b;
  ASSERT_EQ(b.Addba(0, 64), 0u);
  b.Data({10, 12});
  // A group-addressed QoS frame, non-QoS data, a QoS frame too short for its QoS control and a
  // frame of another (inactive) TID all go straight up.
  EXPECT_EQ(b.In(QosData(20, 0, true)), kInputResult);
  std::vector<UCHAR> plain = QosData(30);
  plain[0] = 0x08;
  EXPECT_EQ(b.In(plain), kInputResult);
  std::vector<UCHAR> shortq = QosData(40);
  shortq.resize(25);
  EXPECT_EQ(b.In(shortq), kInputResult);
  EXPECT_EQ(b.In(QosData(50, 3)), kInputResult);
  EXPECT_EQ(Delivered(), (V{10, 20, 30, 40, 50}));
  std::vector<UCHAR> v1 = QosData(11);
  v1[0] |= 0x01;
  EXPECT_EQ(b.In(v1), -1) << "protocol version 1";
  EXPECT_EQ(b.Released(), 1);
}

TEST(Reorder, BarTable) {
  struct Case {
    const char* name;
    V before;  // after the syncing frame 10
    int ssn;
    V delivered;  // after the BAR
    V after;      // frames fed after the BAR
    V delivered_after;
  } cases[] = {
      {"moves past a gap", {12, 13}, 12, {10, 12, 13}, {}, {10, 12, 13}},
      {"delivers what it passes", {12, 14}, 14, {10, 12, 14}, {}, {10, 12, 14}},
      {"stale", {12}, 5, {10}, {11}, {10, 11, 12}},
      {"nothing held: the window starts at the BAR", {}, 20, {10}, {20}, {10, 20}},
      {"200 ahead", {12}, 211, {10, 12}, {211}, {10, 12, 211}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RxBed b;
    ASSERT_EQ(b.Addba(0, 64), 0u);
    b.Data({10});
    b.Data(c.before);
    EXPECT_EQ(b.In(Bar(c.ssn)), 4);
    EXPECT_EQ(Delivered(), c.delivered);
    b.Data(c.after);
    EXPECT_EQ(Delivered(), c.delivered_after);
    EXPECT_EQ(b.Released(), 1) << "only the BAR itself";
  }
}

TEST(Reorder, AddbaWindowAndResponse) {
  RxBed b;
  ASSERT_EQ(b.Addba(5, 0, 2, 9), 0u);
  UCHAR token = 0;
  USHORT status = 1, param = 0, timeout = 1;
  kyr_addba_response_setup(b.sc.get(), &b.ni, 2, &token, &status, &param, &timeout);
  EXPECT_EQ(token, 9);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(param, (USHORT)(64 << 6 | 2 << 2 | 0x02)) << "size 0 keeps 64";
  EXPECT_EQ(timeout, 0);
  EXPECT_EQ(b.WindowStart(2), 5);
  ASSERT_EQ(b.Addba(5, 16, 2), 0u);
  ASSERT_EQ(b.Addba(5, 64, 2), 0u);
  kyr_addba_response_setup(b.sc.get(), &b.ni, 2, &token, &status, &param, &timeout);
  EXPECT_EQ(param >> 6, 16) << "a lowered window stays lowered";
  // Window 16: 64 behind now counts as beyond the window.
  EXPECT_EQ(b.an.rxtid[2].baw_size, 16);
}

TEST(Reorder, DelbaEndsHoldingAndTheTimerReleasesWhatWasHeld) {
  RxBed b;
  ASSERT_EQ(b.Addba(0, 64), 0u);
  b.Data({10, 12});
  kyr_delba_process(b.sc.get(), &b.ni, 0 << 12, 1);
  EXPECT_EQ(b.In(QosData(15)), kInputResult) << "straight up once inactive";
  b.machine->RunFor(100 * plat::kMs);
  EXPECT_EQ(Delivered(), (V{10, 15, 12}));
}

TEST(Reorder, NodeCleanupReleasesHeldFramesUnseen) {
  RxBed b;
  ASSERT_EQ(b.Addba(0, 64), 0u);
  b.Data({10, 12, 13});
  b.Cleanup();
  EXPECT_EQ(Delivered(), (V{10}));
  EXPECT_EQ(b.Released(), 2);
  b.machine->RunFor(100 * plat::kMs);
  EXPECT_EQ(Delivered(), (V{10})) << "the timer was cancelled";
}

TEST(Reorder, OffRefusesAgreements) {
  RxBed b(false);
  EXPECT_EQ(b.Addba(0, 64), (ULONG)STATUS_INVALID_PARAMETER);
}

// Random sequences of frames, BARs, agreements and pauses (the fuzz target's input format): every
// frame reaches the 802.11 input or is released, exactly once, and ASan sees no read past a frame.
TEST(Reorder, RandomSequencesHandEachFrameOnExactlyOnce) {
  std::mt19937 rng(29);
  for (int run = 0; run < 60; run++) {
    std::vector<std::uint8_t> input(1 + 3 * (20 + rng() % 100));
    for (auto& byte : input) byte = (std::uint8_t)rng();
    input[0] = (std::uint8_t)(1 + rng() % 64);
    ASSERT_TRUE(kyrtest::RunReorderSequence(input.data(), input.size())) << "run " << run;
  }
}

}  // namespace
