// Receive reordering on a node of the driver core, on the deterministic machine's virtual clock,
// with the 802.11 input faked: what it receives, in which order, and what is released unseen.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kyr/kyr_reorder.h"
#include "kyr/kyr_softc.h"
#include "kyr/winvista/kyr_hw.h"
#include "net80211/ieee80211_input.h"
#include "tx_fixture.h"

namespace {

// What the 802.11 input received: sequence numbers of QoS data, in order.
std::vector<int>& Delivered() {
  static std::vector<int> v;
  return v;
}
constexpr int kInputResult = 42;

// A received frame: header bytes behind a frame buffer with the receive private area.
struct RxFrame {
  wbuf wb{};
  unsigned char priv[MP_RX_PRIVATE_SIZE]{};
  std::vector<UCHAR> bytes;
  int releases = 0;

  static void Release(wbuf_t wb) { reinterpret_cast<RxFrame*>(wb)->releases++; }
  static constexpr wbuf_ops kOps = {nullptr, Release, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, nullptr, nullptr, nullptr};
  explicit RxFrame(std::vector<UCHAR> b) : bytes(std::move(b)) {
    wb.ops = &kOps;
    wb.begin = wb.data = bytes.data();
    wb.len = (USHORT)bytes.size();
  }
};

std::vector<UCHAR> QosData(int seq, int tid = 0, bool group = false) {
  std::vector<UCHAR> h(26 + 8, 0);
  h[0] = 0x88;
  h[1] = 0x02;
  h[4] = group ? 0x01 : 0x02;
  const USHORT sc = (USHORT)(seq << 4);
  h[22] = (UCHAR)sc;
  h[23] = (UCHAR)(sc >> 8);
  h[24] = (UCHAR)tid;
  return h;
}

std::vector<UCHAR> Bar(int ssn, int tid = 0) {
  std::vector<UCHAR> h(24, 0);
  h[0] = 0x84;
  const USHORT ctl = (USHORT)(tid << 12 | 0x0004);
  h[16] = (UCHAR)ctl;
  h[17] = (UCHAR)(ctl >> 8);
  const USHORT s = (USHORT)(ssn << 4);
  h[18] = (UCHAR)s;
  h[19] = (UCHAR)(s >> 8);
  return h;
}

struct RxBed : kyrtest::TxBed {
  std::vector<std::unique_ptr<RxFrame>> frames;
  bool cleaned = false;

  explicit RxBed(bool on = true) {
    Delivered().clear();
    if (on) sc->state |= KYR_ST_RX_AGGR;
    Passive([&] { kyr_rx_node_init(&an); });
  }
  ~RxBed() { Cleanup(); }
  void Cleanup() {
    if (!cleaned) Passive([&] { kyr_rx_node_cleanup(&an); });
    cleaned = true;
  }
  ULONG Addba(int ssn, int size, int tid = 0, UCHAR token = 7) {
    USHORT param = (USHORT)(size << 6 | tid << 2 | 0x02);
    ULONG r = 0;
    Dpc([&] { r = kyr_addba_request_process(sc.get(), &ni, token, &param, 0, (USHORT)(ssn << 4)); });
    return r;
  }
  RxFrame* Make(std::vector<UCHAR> bytes) {
    frames.push_back(std::make_unique<RxFrame>(std::move(bytes)));
    return frames.back().get();
  }
  int In(std::vector<UCHAR> bytes) {
    RxFrame* f = Make(std::move(bytes));
    int r = 0;
    Dpc([&] { r = kyr_rx_reorder(sc.get(), &ni, &f->wb); });
    return r;
  }
  void Data(const std::vector<int>& seqs) {
    for (int s : seqs) EXPECT_EQ(In(QosData(s)), 8) << "seq " << s;
  }
  int Released() const {
    int n = 0;
    for (const auto& f : frames) n += f->releases;
    return n;
  }
  USHORT WindowStart(int tid = 0) const { return an.rxtid[tid].seq_next; }
};

}  // namespace

int ieee80211_input(ieee80211_node*, wbuf* wb) {
  const UCHAR* h = wb->data;
  Delivered().push_back((h[22] | h[23] << 8) >> 4);
  return kInputResult;
}

namespace {

using V = std::vector<int>;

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

}  // namespace
