// KV3301 transmit path on the faked transport: queue records and their commands, descriptor
// set-up, the EDCA scheduler, the transfer and flush bytes, beacons.
#include <deque>

#include "kv3301_unit.h"
#include "kyr_hal/kyr_desc.h"

namespace kv3301test {
namespace {

// Frames as the driver core hands them over: a chain of descriptors over owned buffers.
struct Frames {
  // Deques, because appending never moves existing elements: the ds_next links, head, tail and the
  // descriptor pointers given to the chip object stay valid as later frames are added. Vectors
  // would leave them dangling on growth.
  std::deque<kyr_desc> descs;
  std::deque<Bytes> bufs;
  kyr_desc* head = nullptr;
  kyr_desc* tail = nullptr;

  // Appends one frame of `segments` (bytes each) and sets it up as the driver core would;
  // `qos` makes it a QoS data frame, `rate` the first series' rate code (6 Mb/s: 0x0B).
  kyr_desc* Add(kyr_hal* ah, std::vector<ULONG> segments, bool qos = false, ULONG type = 0, UCHAR fill = 0x42,
                ULONG rate = 0x0B) {
    // The frame length set on the descriptor is this sum plus 4 for the FCS. The buffers
    // themselves hold no FCS, so {10, 6} gives 16 bytes of data and a length of 20.
    ULONG total = 0;
    for (ULONG s : segments) total += s;
    kyr_desc* first = nullptr;
    for (std::size_t i = 0; i < segments.size(); i++) {
      descs.emplace_back();
      kyr_desc* d = &descs.back();
      std::memset(d, 0, sizeof *d);
      bufs.emplace_back(segments[i], fill);
      // The first byte is the low byte of the 802.11 frame control: 0x88 is QoS data, 0x08 plain
      // data. An empty first segment has no byte to write, hence the check.
      if (i == 0 && !bufs.back().empty()) bufs.back()[0] = qos ? 0x88 : 0x08;
      d->ds_vdata = bufs.back().data();
      if (first == nullptr) {
        first = d;
        // Just the frame's first descriptor is set up, and before the fill calls, each of which is
        // given that first descriptor. Key index 255 stands for no key: DescriptorSetUpWords
        // expects no key bits for it.
        kv3301SetupTxDescShort(ah, d, total + 4, type, 20, 255, 0, 0, nullptr);
      }
      kyr_hal_fill_tx_desc(ah, d, segments[i], i == 0, i + 1 == segments.size(), first);
      // The link also runs from one frame's last descriptor to the next frame's first, so several
      // Add calls build one chain that a single SetTxDP can hand over.
      if (tail != nullptr) tail->ds_next = d;
      tail = d;
      if (head == nullptr) head = d;
    }
    kyr_hal_rate_series series[4] = {{1, rate, 0, 1, 0}, {}, {}, {}};
    // Runs after the loop because tail is now this frame's last descriptor, and the series words
    // are wanted there too. `segments` must hold at least one entry, otherwise first is still null
    // here.
    kv3301SetupTxRateSeries(ah, first, tail, 0, 0, 0, series, 4, 0x2);
    return first;
  }
};

struct Tx : Kv3301Unit {
  // Indexed by the queue number that the set-up returned, so Start(q) finds the chain that belongs
  // to q.
  Frames frames[KV3301_NUM_TXQ];

  // A data queue for access category `ac`; returns its number.
  LONG DataQueue(ULONG ac, ULONG aifs = 2, ULONG cwmin = 15, ULONG cwmax = 1023, ULONG burst = 0, ULONG acm = 0) {
    kyr_hal_txq_info qi{};
    qi.subtype = ac;
    qi.aifs = aifs;
    qi.cwmin = cwmin;
    qi.cwmax = cwmax;
    // The third of the queue's extra words carries the burst limit in microseconds; 0 means no
    // burst.
    qi.qwords[2] = burst;
    qi.acm = acm;
    LONG q = -1;
    Passive([&] { q = kv3301SetupTxQueue(ah, KYR_TXQ_DATA, &qi); });
    return q;
  }
  void Start(LONG q) {
    Passive([&] {
      // The chain has to be in place before the start, because starting a queue pumps the transmit
      // side at once. For the beacon queue the start itself sends the frame, taken from this
      // chain.
      kv3301SetTxDP(ah, q, frames[q].head);
      kv3301StartTxDma(ah, q);
    });
  }
  // One GetTxFrame: the transfer, or empty.
  Bytes Take() {
    Bytes buf(KV3301_XFER_MAX, 0);
    USHORT len = 0;
    UCHAR ok = 0;
    Passive([&] { ok = kv3301GetTxFrame(ah, buf.data(), &len); });
    // A refused call must also report length 0, so a caller that looks at just the length never
    // sends stale buffer contents. Since a transfer is never empty, the tests can use an empty
    // result as "nothing to send".
    if (!ok) {
      EXPECT_EQ(len, 0);
      return {};
    }
    buf.resize(len);
    return buf;
  }
};

TEST_F(Tx, QueuePicksDefaultsAndCommands) {
  LONG q0 = -1, q1 = -1, b = -1, b2 = 0, cab = -1, u = -1, u2 = 0, bad = 0;
  Passive([&] {
    q0 = kv3301SetupTxQueue(ah, KYR_TXQ_DATA, nullptr);
    q1 = kv3301SetupTxQueue(ah, KYR_TXQ_DATA, nullptr);
    b = kv3301SetupTxQueue(ah, KYR_TXQ_BEACON, nullptr);
    b2 = kv3301SetupTxQueue(ah, KYR_TXQ_BEACON, nullptr);
    cab = kv3301SetupTxQueue(ah, KYR_TXQ_CAB, nullptr);
    u = kv3301SetupTxQueue(ah, KYR_TXQ_UAPSD, nullptr);
    u2 = kv3301SetupTxQueue(ah, KYR_TXQ_UAPSD, nullptr);
    bad = kv3301SetupTxQueue(ah, 7, nullptr);
  });
  // Data queues are numbered upwards from 0, while the beacon, CAB and UAPSD queues have the fixed
  // numbers 5, 4 and 3. A second beacon or UAPSD queue and the unknown type 7 get -1.
  EXPECT_EQ(std::vector<LONG>({q0, q1, b, b2, cab, u, u2, bad}), std::vector<LONG>({0, 1, 5, -1, 4, 3, -1, -1}));
  const kyr_hal_txq& r = h->txq[0];
  EXPECT_EQ(r.qflags, 11u);
  EXPECT_EQ(r.aifs, 2u);
  EXPECT_EQ(r.cwmin, 0xFFFFFFFFu);
  EXPECT_EQ(r.cwmax, 1023u);
  EXPECT_EQ(r.shretry, 10);
  auto cmds = Commands();
  // One command for each of the five successful set-ups; the three refused ones send nothing.
  ASSERT_EQ(cmds.size(), 5u);
  // {queue, blob 28: queue, aifs, cwmin exponent, cwmax exponent, burst, type, flag bits (11 -> 0x3)}
  EXPECT_EQ(cmds[0].words, (std::vector<std::uint32_t>{0, 28, 0, 2, 0, 10, 0, 1, 0x3}));
  EXPECT_EQ(cmds[2].words, (std::vector<std::uint32_t>{5, 28, 5, 2, 0, 10, 0, 2, 0x3}));
  ClearSent();
  Passive([&] {
    // Reset and release treat a free record differently: resetting free queue 2 succeeds without a
    // command, while releasing queue 1 a second time fails. Number 6 is refused by both. That
    // leaves two commands, the reset of 0 and the release of 1.
    EXPECT_TRUE(kv3301ResetTxQueue(ah, 0));
    EXPECT_TRUE(kv3301ResetTxQueue(ah, 2)) << "a free record: true, nothing sent";
    EXPECT_FALSE(kv3301ResetTxQueue(ah, 6));
    EXPECT_TRUE(kv3301ReleaseTxQueue(ah, 1));
    EXPECT_FALSE(kv3301ReleaseTxQueue(ah, 1));
    EXPECT_FALSE(kv3301ReleaseTxQueue(ah, 6));
  });
  cmds = Commands();
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(cmds[0].code, 57u);
  // The words are queue, aifs, cwmin exponent, cwmax exponent, burst and flag bits. The set-up
  // command above sent exponent 0 for the same cwmin of -1; the reset first resolves it to 15,
  // which gives 4.
  EXPECT_EQ(cmds[0].words, (std::vector<std::uint32_t>{0, 2, 4, 10, 0, 0x3})) << "cwmin -1 counts as 15";
  EXPECT_EQ(cmds[1].code, 59u);
  EXPECT_EQ(cmds[1].words, (std::vector<std::uint32_t>{1}));
  // The scheduler's own window for the category holds the resolved value, not the -1 kept in the
  // record.
  EXPECT_EQ(h->ac_cw[0], 15);
  kyr_hal_txq_info qi{};
  EXPECT_FALSE(kv3301GetTxQueueProps(ah, 6, &qi));
  EXPECT_FALSE(kv3301SetTxQueueProps(ah, 6, &qi));
  EXPECT_TRUE(kv3301GetTxQueueProps(ah, 0, &qi));
  EXPECT_EQ(qi.cwmax, 1023u);
}

TEST_F(Tx, QueueWordsOfTheCommands) {
  struct Exp {
    LONG window;
    ULONG exponent;
  };
  // The exponent is the smallest e with 2^e at least the window, limited to 10: 15 and 16 give 4,
  // 17 gives 5, and 2047 would need 11 but stays at 10. Windows of 1, 0 and -1 give 0.
  for (Exp e : {Exp{-1, 0}, Exp{0, 0}, Exp{1, 0}, Exp{2, 1}, Exp{3, 2}, Exp{15, 4}, Exp{16, 4}, Exp{17, 5},
                Exp{1023, 10}, Exp{2047, 10}}) {
    EXPECT_EQ(kv3301WindowExponent(e.window), e.exponent) << e.window;
  }
  struct Flags {
    ULONG qflags, bits;
  };
  // Driver bits 0, 1 and 4 to 7 are packed into bits 0 to 5. Bits 2, 3 and those above 7 have no
  // counterpart and are dropped, so 0xFF becomes 0x3F and 0x0C becomes 0.
  for (Flags f : {Flags{0x1, 0x1}, Flags{0x2, 0x2}, Flags{0x10, 0x4}, Flags{0x20, 0x8}, Flags{0x40, 0x10},
                  Flags{0x80, 0x20}, Flags{0x0C, 0}, Flags{0xFF, 0x3F}, Flags{0x100, 0}}) {
    EXPECT_EQ(kv3301QueueFlagBits(f.qflags), f.bits) << f.qflags;
  }
}

TEST_F(Tx, DescriptorSetUpWords) {
  kyr_desc d{};
  kv3301SetupTxDescShort(ah, &d, 0x123, 4, 70, 5, 0, 0x01 | 0x02 | 0x10 | 0x20, nullptr);
  // The power of 70 is held at 63, the largest value that fits between bit 16 and the RTS bit at
  // 22. Unlimited, it would spill into that bit and ask for RTS.
  EXPECT_EQ(d.ds_ctl0, 0x123u | 63u << 16 | 1u << 23 | 1u << 24 | 1u << 29 | 1u << 30);
  EXPECT_EQ(d.ds_ctl1, 5u << 13 | 4u << 20 | 1u << 24);
  EXPECT_EQ(d.ds_frameclass, 0x3u);
  kyr_desc n{};
  kv3301SetupTxDescShort(ah, &n, 100, 0, 10, 255, 0, 0, nullptr);
  EXPECT_EQ(n.ds_ctl0, 100u | 10u << 16);
  EXPECT_EQ(n.ds_ctl1, 0u);
  EXPECT_EQ(n.ds_frameclass, 0u);
  for (ULONG type : {1u, 3u, 7u}) {
    kv3301SetupTxDescShort(ah, &n, 100, type, 10, 255, 0, 0, nullptr);
    EXPECT_EQ(n.ds_frameclass, 0x1u) << type;
  }
  // Rate series: tries at 16 + 4n, rates at 5n, RTS sets bit 22 and takes duration and rate.
  kyr_desc last{};
  kyr_hal_rate_series s[4] = {{2, 0x0C, 0, 1, 0}, {3, 0x09, 0, 1, 0}, {4, 0x0B, 0, 1, 0}, {0, 0, 0, 0, 0}};
  // Bit 31 is set by hand so that the next call, with flag 0x4, is seen to clear it while setting
  // bit 22. The later call with 0x8 does the reverse. A descriptor that is reused must not keep
  // the protection chosen for its previous frame.
  n.ds_ctl0 |= 1u << 31;
  kv3301SetupTxRateSeries(ah, &n, &last, 1, 0x1B, 0x1234, s, 4, 0x4);
  EXPECT_EQ(n.ds_ctl2, 0x8000u | 0x1234u | 2u << 16 | 3u << 20 | 4u << 24);
  EXPECT_EQ(n.ds_ctl3, 0x0Cu | 0x09u << 5 | 0x0Bu << 10 | 0x1Bu << 20);
  EXPECT_TRUE(n.ds_ctl0 & (1u << 22));
  EXPECT_FALSE(n.ds_ctl0 & (1u << 31));
  // The last descriptor gets copies of the tries and rates. The second call below passes the same
  // descriptor as first and last, which is the case of a frame in one segment.
  EXPECT_EQ(last.ds_ctl2, n.ds_ctl2);
  EXPECT_EQ(last.ds_ctl3, n.ds_ctl3);
  kv3301SetupTxRateSeries(ah, &n, &n, 0, 0x1B, 0x10, s, 4, 0x8);
  EXPECT_TRUE(n.ds_ctl0 & (1u << 31));
  EXPECT_FALSE(n.ds_ctl0 & (1u << 22));
}

TEST_F(Tx, TransferCarriesTheHeaderAndTheWholeChain) {
  LONG q = DataQueue(2);
  kyr_desc* first = frames[q].Add(ah, {10, 6});
  Start(q);
  Bytes t = Take();
  // The cookie is the low 32 bits of the first descriptor's address. It stands in the header low
  // byte first, unlike the big-endian words around it, so it is printed byte by byte.
  const ULONG cookie = static_cast<ULONG>(reinterpret_cast<uintptr_t>(first));
  char head[160];
  // For the 16 frame bytes, the low half of the first word is 16 + 28 = 0x2c, the second word is
  // 16 + 32 = 0x30, and the last word is the frame length 0x10. The fifth word carries the queue
  // number.
  std::snprintf(head, sizeof head, "0001002c 00000030 %02x%02x%02x%02x 0000000f %08x 00000000 00000000 00000010",
                cookie & 0xff, (cookie >> 8) & 0xff, (cookie >> 16) & 0xff, cookie >> 24, static_cast<unsigned>(q));
  Bytes expect = Hex(head);
  Bytes body(16, 0x42);
  body[0] = 0x08;
  expect.insert(expect.end(), body.begin(), body.end());
  EXPECT_EQ(t, expect);
  // Descriptors are completed when the frame is copied into the transfer, without waiting for the
  // air. Both status bits are set on the whole chain: done in status 1, transmitted in status 0.
  for (kyr_desc* d = first; d != nullptr; d = d->ds_next) {
    EXPECT_EQ(d->ds_txstatus0 & 1, 1u);
    EXPECT_EQ(d->ds_txstatus1 & 1, 1u);
  }
  EXPECT_EQ(h->txdp[q], first->ds_next) << "advanced to the last descriptor handed over";
  // The mask goes in as the queues asked about and comes back as those with completions. Reading
  // clears them, so a second read gives 0.
  ULONG mask = 0xFF;
  kv3301GetTxIntrQueue(ah, &mask);
  EXPECT_EQ(mask, 1u << q);
  mask = 0xFF;
  kv3301GetTxIntrQueue(ah, &mask);
  EXPECT_EQ(mask, 0u) << "cleared once read";
  EXPECT_TRUE(Take().empty()) << "nothing more pending";
}

TEST_F(Tx, SizeRulesOfTheTransfer) {
  struct Case {
    ULONG bytes;
    std::size_t wire;
    bool large;
  };
  // With the 32-byte header, 480 bytes make 512, and one byte is added because a USB bulk transfer
  // of whole 512-byte packets has no short packet to end it. 479 bytes make 511 and stay as they
  // are. The large mark starts between 2342 and 2343 frame bytes.
  for (Case c : {Case{480, 513, false}, Case{479, 511, false}, Case{2342, 2374, false}, Case{2343, 2375, true}}) {
    // Freeing record 0 lets the set-up return queue 0 again in each pass. The descriptor pointers
    // are cleared as well, because the frames they point into are replaced just below.
    h->txq[0] = {};
    std::memset(h->txdp, 0, sizeof h->txdp);
    h->large_frames = 0;
    h->large_count = 0;
    frames[0] = Frames();
    LONG q = DataQueue(0);
    ASSERT_EQ(q, 0);
    frames[q].Add(ah, {c.bytes});
    Start(q);
    Bytes x = Take();
    ASSERT_EQ(x.size(), c.wire) << c.bytes;
    if (c.wire % 512 == 1) {
      EXPECT_EQ(x.back(), 0);
    }
    // The added byte is not counted: for 480 bytes this word says 512 although 513 go over the
    // wire.
    EXPECT_EQ(Be32(x, 4), c.bytes + 32) << "frame length less the FCS, plus 32";
    EXPECT_EQ(Be32(x, 16), c.large ? 0x20u : 0u) << c.bytes;
    EXPECT_EQ(h->large_frames != 0, c.large);
  }
}

TEST_F(Tx, SpecialFramesWithoutKeyAreMarked) {
  LONG q = DataQueue(0);
  frames[q].Add(ah, {24}, false, 1);
  Start(q);
  Bytes x = Take();
  // Type 1 together with key index 255 fills the sixth header word with ones; the plain data frame
  // in the test above leaves it 0.
  EXPECT_EQ(Be32(x, 20), 0xFFFFFFFFu);
}

TEST_F(Tx, FrameTooLargeForOneTransferCompletesAsFailedAndTheNextGoes) {
  LONG q = DataQueue(0);
  kyr_desc* big = frames[q].Add(ah, {3000, 1200});  // 4200 + 32 does not fit the slot
  frames[q].Add(ah, {100}, false, 0, 0x77);
  Start(q);
  Bytes x = Take();
  // 100 + 32: the one call passed over the frame that does not fit and returned the next. Byte 32
  // is the frame control, so byte 33 is the first that shows the fill.
  ASSERT_EQ(x.size(), 132u);
  EXPECT_EQ(x[33], 0x77);
  EXPECT_EQ(big->ds_txstatus1 & 1, 1u);
  EXPECT_EQ(big->ds_txstatus0 & 1, 0u) << "not transmitted";
  EXPECT_EQ(big->ds_next->ds_txstatus1 & 1, 1u);
}

// ---- the scheduler ----

TEST_F(Tx, OnlyCategoryZeroWinsEachTimeWithItsBackoffFromCwmin) {
  LONG q = DataQueue(0, 2, 7);
  for (int i = 0; i < 5; i++) frames[q].Add(ah, {40});
  Start(q);
  for (int i = 0; i < 5; i++) {
    ASSERT_FALSE(Take().empty()) << i;
    EXPECT_EQ(h->edca_queue, static_cast<ULONG>(q));
    EXPECT_EQ(h->ac_cw[0], 7);
    // A backoff is a whole number of 9 us slots, from 0 to window - 1. With a window of 7 the
    // largest is 6 x 9 = 54.
    EXPECT_EQ(h->ac_backoff[0] % 9, 0);
    EXPECT_LT(h->ac_backoff[0], 7 * 9);
  }
  EXPECT_TRUE(Take().empty());
  EXPECT_EQ(h->edca_queue, KV3301_EDCA_NONE);
}

TEST_F(Tx, CategoryThreeKeepsNoBackoff) {
  LONG q = DataQueue(3, 2, 3, 7);
  for (int i = 0; i < 3; i++) frames[q].Add(ah, {40});
  Start(q);
  for (int i = 0; i < 3; i++) {
    ASSERT_FALSE(Take().empty());
    EXPECT_EQ(h->ac_backoff[3], 0);
  }
}

struct SchedCase {
  const char* name;
  // per category: ready, aifs, backoff before, cw before, cwmin, cwmax
  struct Cat {
    bool ready;
    ULONG aifs;
    USHORT backoff, cw;
    ULONG cwmin, cwmax;
  } cats[4];
  ULONG winner;                  // category
  int backoff_after[4];          // -1: redrawn (checked against the window)
  USHORT cw_after[4];
};

// In the first case both waits are 0 + 10 + 18 = 28; category 2 wins and category 1 redraws from 2
// x 15 + 1 = 31. In the second, category 3 wins with 28 against 73 and 137: category 1 counts down
// from 100 to 72 and keeps its window, while category 0 had no backoff left and doubles. In the
// third, doubling 1023 is cut back to cwmax.
std::vector<SchedCase> SchedCases() {
  // wait = backoff + SIFS (10 in 2.4 GHz) + 9 x aifs
  return {
      {"EqualWaitsGoToTheHigherCategoryAndTheLowerDoubles",
       {{false, 2, 0, 15, 15, 1023}, {true, 2, 0, 15, 15, 1023}, {true, 2, 0, 15, 15, 1023}, {false, 2, 0, 3, 3, 7}},
       2, {0, -1, -1, 0}, {15, 31, 15, 3}},
      {"SmallerWaitWinsAndTheLoserCountsDown",
       {{true, 7, 0, 15, 15, 1023}, {true, 3, 100, 15, 15, 1023}, {false, 2, 0, 7, 7, 15}, {true, 2, 0, 3, 3, 7}},
       3, {-1, 72, 0, 0}, {31, 15, 7, 3}},
      {"DoublingStopsAtCwmax",
       {{true, 2, 0, 1023, 15, 1023}, {false, 2, 0, 15, 15, 1023}, {false, 2, 0, 7, 7, 15}, {true, 2, 0, 3, 3, 7}},
       3, {-1, 0, 0, 0}, {1023, 15, 7, 3}},
  };
}

class Scheduler : public Tx, public ::testing::WithParamInterface<SchedCase> {};

TEST_P(Scheduler, OnePass) {
  const SchedCase& c = GetParam();
  h->cur_chan.channelFlags = KYR_CHAN_2GHZ | KYR_CHAN_OFDM;
  for (ULONG i = 0; i < 4; i++) {
    const auto& k = c.cats[i];
    LONG q = DataQueue(i, k.aifs, k.cwmin, k.cwmax);
    ASSERT_EQ(q, static_cast<LONG>(i));
    if (k.ready) {
      frames[q].Add(ah, {40});
      Start(q);
    }
  }
  // Set after the queues are made and started, so that nothing done there can overwrite the state
  // the case begins with.
  for (ULONG i = 0; i < 4; i++) {
    h->ac_backoff[i] = c.cats[i].backoff;
    h->ac_cw[i] = c.cats[i].cw;
  }
  Passive([&] { kv3301EdcaSchedule(ah); });
  EXPECT_EQ(h->edca_queue, c.winner);
  for (ULONG i = 0; i < 4; i++) {
    EXPECT_EQ(h->ac_cw[i], c.cw_after[i]) << "cw of " << i;
    if (c.backoff_after[i] >= 0) {
      EXPECT_EQ(h->ac_backoff[i], c.backoff_after[i]) << "backoff of " << i;
    } else {
      EXPECT_EQ(h->ac_backoff[i] % 9, 0) << i;
      EXPECT_LE(h->ac_backoff[i], (c.cw_after[i] - 1) * 9) << i;
    }
  }
}
INSTANTIATE_TEST_SUITE_P(Kv3301, Scheduler, ::testing::ValuesIn(SchedCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Tx, ZeroWindowGivesZeroBackoff) {
  LONG q = DataQueue(0);
  // Written straight into the record, past the set-up. A window of 0 must not reach the random
  // draw as a range of window - 1.
  h->txq[q].cwmin = 0;  // an access point's CWmin of 0, as the queue keeps it
  frames[q].Add(ah, {40});
  Start(q);
  ASSERT_FALSE(Take().empty());
  EXPECT_EQ(h->ac_cw[0], 0);
  EXPECT_EQ(h->ac_backoff[0], 0);
}

TEST_F(Tx, BurstTakesTheSameQueueWhileItsTimeLasts) {
  h->cur_chan.channelFlags = KYR_CHAN_2GHZ | KYR_CHAN_OFDM;
  LONG q0 = DataQueue(0, 7, 15, 1023);
  // With cwmin and cwmax of 1 the only possible backoff is 0, so queue 1 waits 28 at every
  // contention and the result does not depend on random numbers.
  LONG q1 = DataQueue(1, 2, 1, 1, 3008);
  frames[q0].Add(ah, {750});
  for (int i = 0; i < 5; i++) frames[q1].Add(ah, {746}, true);  // 750 bytes with FCS: 1,000 us at 6 Mb/s
  Start(q0);
  Start(q1);
  h->ac_backoff[0] = 500;
  std::vector<ULONG> queues;
  std::vector<SHORT> txop;
  for (int i = 0; i < 5; i++) {
    ASSERT_FALSE(Take().empty());
    queues.push_back(h->edca_queue);
    txop.push_back(h->txop_left);
    // Queue 0 lost 28 at the first contention, 500 to 472, and must stay there while queue 1 sends
    // within its burst.
    if (i >= 1 && i <= 3) {
      EXPECT_EQ(h->ac_backoff[0], 500 - 28) << "no contention inside the burst";
    }
  }
  EXPECT_EQ(queues, (std::vector<ULONG>{1, 1, 1, 1, 1}));
  // Winning sets the full 3008, and the following three frames take 1,000 each. The 8 us left
  // cannot hold the fifth frame, so it has to contend and gets a new 3008.
  EXPECT_EQ(txop, (std::vector<SHORT>{3008, 2008, 1008, 8, 3008})) << "contention again after three more frames";
}

TEST_F(Tx, CabFramesAreNeverTaken) {
  LONG cab = -1;
  Passive([&] { cab = kv3301SetupTxQueue(ah, KYR_TXQ_CAB, nullptr); });
  frames[cab].Add(ah, {40});
  Start(cab);
  EXPECT_TRUE(Take().empty());
  EXPECT_EQ(kv3301NumTxPending(ah, cab), 1u);
}

TEST_F(Tx, AdmissionControlOrAnOverlongFrameDoesNotStallTheQueue) {
  LONG q = DataQueue(2, 2, 1, 1, 500, 1);  // ACM set, burst 500 us
  frames[q].Add(ah, {746}, true);           // 1,000 us
  frames[q].Add(ah, {746}, true);
  Start(q);
  // The 1,000 us frame is longer than the 500 us burst. It must still go out, or it would block
  // the queue's head for good.
  EXPECT_FALSE(Take().empty());
  EXPECT_EQ(h->txop_left, 0) << "sent alone, no burst";
  EXPECT_FALSE(Take().empty());
  EXPECT_EQ(kv3301NumTxPending(ah, q), 0u);
}

TEST_F(Tx, StoppedQueueAndPendingCount) {
  LONG q = DataQueue(0);
  frames[q].Add(ah, {40, 40});
  frames[q].Add(ah, {40});
  Passive([&] { kv3301SetTxDP(ah, q, frames[q].head); });
  EXPECT_EQ(kv3301NumTxPending(ah, q), 2u) << "frames, not descriptors";
  EXPECT_TRUE(Take().empty()) << "not started";
  Start(q);
  Passive([&] { kv3301StopTxDma(ah, q); });
  EXPECT_TRUE(Take().empty()) << "stopped";
  Passive([&] { kv3301StartTxDma(ah, q); });
  // One start is inside Start, the other follows the stop.
  EXPECT_EQ(std::count(kyrfake::Calls().begin(), kyrfake::Calls().end(), "kyrusb_tx_pump"), 2) << "each start pumps";
  EXPECT_FALSE(Take().empty());
  EXPECT_EQ(kv3301NumTxPending(ah, q), 1u);
}

// ---- flush and beacons ----

TEST_F(Tx, FlushTwiceQueuesTwoFlushTransfersAndTwoCommands) {
  Passive([&] {
    kv3301FlushTx(ah);
    kv3301FlushTx(ah);
  });
  EXPECT_EQ(Codes(), (std::vector<std::uint32_t>{16, 16}));
  EXPECT_EQ(std::count(kyrfake::Calls().begin(), kyrfake::Calls().end(), "kyrusb_tx_pump_once"), 2);
  // Filled with 0xEE so that the zero words of the header are seen to be written, not left over.
  Bytes buf(64, 0xEE);
  for (int i = 0; i < 2; i++) {
    USHORT len = 0;
    EXPECT_EQ(kv3301GetTxFlushFrame(ah, buf.data(), &len), 1);
    ASSERT_EQ(len, 32);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 32),
              Hex("0001001c 0000001c 00000000 00000010 00000000 00000000 00000000 00000000"));
  }
  // Starts at 9 to show that the refused call writes 0 itself.
  USHORT len = 9;
  EXPECT_EQ(kv3301GetTxFlushFrame(ah, buf.data(), &len), 0);
  EXPECT_EQ(len, 0);
}

TEST_F(Tx, BeaconStartSendsTheFrameAndTheInterval) {
  for (ULONG opmode : {0u, 6u}) {
    ClearSent();
    kyrfake::Calls().clear();
    h->priv.ah_opmode = opmode;
    h->beacon_interval = 200;
    // Frees the beacon record for the second pass; while it is in use, another beacon set-up
    // returns -1.
    h->txq[5] = {};
    LONG b = -1;
    Passive([&] { b = kv3301SetupTxQueue(ah, KYR_TXQ_BEACON, nullptr); });
    frames[b] = Frames();
    frames[b].Add(ah, {60}, false, 0, 0x55);
    ClearSent();
    Start(b);
    auto cmds = Commands();
    if (opmode == 0) {
      ASSERT_EQ(Codes(), (std::vector<std::uint32_t>{38, 26, 27}));
      // In opmode 0 command 38 comes first. Dropping it leaves the frame (26) and the interval
      // (27) at the same places for both modes.
      cmds.erase(cmds.begin());
    } else {
      ASSERT_EQ(Codes(), (std::vector<std::uint32_t>{26, 27}));
    }
    EXPECT_EQ(cmds[0].words[1], 60u) << "the frame without its FCS";
    EXPECT_EQ(cmds[1].words[0], 200u);
    EXPECT_EQ(std::count(kyrfake::Calls().begin(), kyrfake::Calls().end(), "kyrusb_request_resync"), 1);
    ULONG mask = 1u << 5;
    kv3301GetTxIntrQueue(ah, &mask);
    EXPECT_EQ(mask, 1u << 5);
  }
}

TEST_F(Tx, BeaconTooLargeForACommandIsRefusedWhole) {
  LONG b = -1;
  Passive([&] { b = kv3301SetupTxQueue(ah, KYR_TXQ_BEACON, nullptr); });
  frames[b].Add(ah, {KV3301_BEACON_MAX + 1});  // one byte more than a command holds
  ClearSent();
  Start(b);
  // The size is checked before anything is sent: even command 38, first in opmode 0 as here, must
  // not go out. The buffer count shows that no command buffer is kept either.
  EXPECT_TRUE(Commands().empty());
  EXPECT_EQ(usbhal::T().live_buffers, 0);
}

}  // namespace
}  // namespace kv3301test
