// The descriptor slots every chip shares (fill, decode, receive set-up) and the PLCP length, driven
// through the common template. The status and control words are built here from the documented
// bit layout, independently of the driver's constants.
#include <gtest/gtest.h>

#include <cstring>

#include "kyr_hal/kyr_desc.h"
#include "kyr_hal/kyr_hal_template.h"

namespace {

// Transmit status word 0: ok bit 0, excessive retries 1, underrun 2, filtered 3, short retries
// 4-7, long retries 8-11, virtual collisions 12-15, time stamp 16-31.
struct TxS0 {
  bool ok = false, xretry = false, underrun = false, filtered = false;
  uint32_t shortr = 0, longr = 0, vcol = 0, tstamp = 0;
  // The fields are shifted without masking, so a value wider than its field would spill into the
  // next one; the tests keep retry counts within 4 bits.
  uint32_t word() const {
    return (ok ? 1u : 0) | (xretry ? 2u : 0) | (underrun ? 4u : 0) | (filtered ? 8u : 0) | shortr << 4 | longr << 8 |
           vcol << 12 | tstamp << 16;
  }
};
// Transmit status word 1: done bit 0, sequence 1-12, ACK RSSI 13-20, final series 21-22, antenna 24.
uint32_t TxS1(bool done, uint32_t seq, uint8_t rssi, uint32_t series, bool ant2) {
  // The signal strength is passed as a raw byte holding a two's complement number: 0xec here has
  // to decode to -20.
  return (done ? 1u : 0) | seq << 1 | uint32_t(rssi) << 13 | series << 21 | (ant2 ? 1u << 24 : 0);
}
// Control word 2: tries of series n at 16 + 4n. Control word 3: rate of series n at 5n.
uint32_t Tries(uint32_t t0, uint32_t t1, uint32_t t2, uint32_t t3) { return t0 << 16 | t1 << 20 | t2 << 24 | t3 << 28; }
uint32_t Rates(uint32_t r0, uint32_t r1, uint32_t r2, uint32_t r3) { return r0 | r1 << 5 | r2 << 10 | r3 << 15; }

struct Desc : ::testing::Test {
  kyr_hal_priv obj{};
  kyr_hal* ah = &obj.ah;
  // The template is copied into the private object that ah already points into, so the pointer
  // remains valid and each test starts with fresh slots.
  void SetUp() override { obj.ah = kyr_hal_common_template(); }
  static kyr_desc Filled() {
    kyr_desc d;
    // A fill that is not zero makes both kinds of mistake visible: a field that should have been
    // cleared and one that should have been left alone.
    std::memset(&d, 0xAB, sizeof d);
    return d;
  }
};

TEST_F(Desc, CommonTemplateCarriesTheDescriptorSlots) {
  EXPECT_EQ(ah->ops.FillTxDesc, &kyr_hal_fill_tx_desc);
  EXPECT_EQ(ah->ops.ClearTxDescStatus, &kyr_hal_clear_tx_desc_status);
  EXPECT_EQ(ah->ops.ProcTxDesc, &kyr_hal_proc_tx_desc);
  EXPECT_EQ(ah->ops.IntrReqTxDesc, &kyr_hal_intr_req_tx_desc);
  EXPECT_EQ(ah->ops.SetupRxDesc, &kyr_hal_setup_rx_desc);
  EXPECT_EQ(ah->ops.ProcRxDesc, &kyr_hal_proc_rx_desc);
}

// Word 0 already says the frame was sent and word 1 is complete but for the done bit. That bit
// alone must hold the decoder back, because a descriptor still in progress can change.
TEST_F(Desc, TransmitStatusNotDoneLeavesTheDecodedFieldsAlone) {
  kyr_desc d = Filled();
  TxS0 s0;
  s0.ok = true;
  d.ds_txstatus0 = s0.word();
  d.ds_txstatus1 = TxS1(false, 5, 40, 1, true);
  kyr_desc before = d;
  EXPECT_EQ(ah->ops.ProcTxDesc(ah, &d), HAL_EINPROGRESS);
  EXPECT_EQ(0, std::memcmp(&d, &before, sizeof d));
}

struct TxCase {
  const char* name;
  TxS0 s0;
  uint32_t s1, c2, c3;
  // expected
  uint8_t status, rate, shortr, longr, vcol, ant;
  int8_t rssi;
  uint16_t seq;
  uint32_t tstamp;
};

// Earlier series count as used up, so their tries are added to the long retries: final series 3
// gives 1 + 4 + 3 + 2 = 10. The rate comes from the final series' five bits in control word 3,
// with 0x80 added when that series is not the first.
TEST_F(Desc, TransmitStatusDecodesAgainstTheRateWords) {
  const uint32_t c2 = Tries(4, 3, 2, 1);
  const uint32_t c3 = Rates(0x1b, 0x0b, 0x1a, 0x19);
  auto s0 = [](bool ok, bool xr, bool un, bool fi, uint32_t sr, uint32_t lr, uint32_t vc, uint32_t ts) {
    TxS0 w;
    w.ok = ok, w.xretry = xr, w.underrun = un, w.filtered = fi, w.shortr = sr, w.longr = lr, w.vcol = vc,
    w.tstamp = ts;
    return w;
  };
  const TxCase cases[] = {
      {"sent on series 0", s0(true, false, false, false, 2, 1, 3, 0x1234), TxS1(true, 0x123, 40, 0, false), c2, c3,
       0, 0x1b, 2, 1, 3, 1, 40, 0x123, 0x1234},
      // Series 2 after series 0 (4 tries) and 1 (3 tries) were used up: 1 + 4 + 3 long retries.
      {"final series 2", s0(true, false, false, false, 0, 1, 0, 0), TxS1(true, 7, 30, 2, true), c2, c3, 0,
       0x1a | 0x80, 0, 8, 0, 2, 30, 7, 0},
      {"final series 3", s0(false, true, false, false, 0, 1, 0, 0xffff), TxS1(true, 0xfff, 0xec, 3, false), c2,
       c3, 0x01, 0x19 | 0x80, 0, 1 + 4 + 3 + 2, 0, 1, -20, 0xfff, 0xffff},
      {"filtered and underrun", s0(false, false, true, true, 0, 0, 0, 0), TxS1(true, 0, 0, 0, false), c2, c3,
       0x02 | 0x04, 0x1b, 0, 0, 0, 1, 0, 0, 0},
      {"error bits ignored once sent", s0(true, true, true, true, 0, 0, 0, 0), TxS1(true, 0, 0, 1, false), c2, c3,
       0, 0x0b | 0x80, 0, 4, 0, 1, 0, 0, 0},
      // What the register chips write: bit 0 of both words.
      {"register-chip hand-over", s0(true, false, false, false, 0, 0, 0, 0), 1, c2, c3, 0, 0x1b, 0, 0, 0, 1, 0, 0,
       0},
  };
  for (const TxCase& c : cases) {
    SCOPED_TRACE(c.name);
    kyr_desc d = Filled();
    d.ds_txstatus0 = c.s0.word();
    d.ds_txstatus1 = c.s1;
    d.ds_ctl2 = c.c2;
    d.ds_ctl3 = c.c3;
    // Saved before decoding, as it lies in the same descriptor and has to come through untouched.
    const kyr_desc_txext ext = d.ds_txext;
    ASSERT_EQ(ah->ops.ProcTxDesc(ah, &d), HAL_OK);
    EXPECT_EQ(d.ds_us.ts_status, c.status);
    EXPECT_EQ(d.ds_us.ts_rate, c.rate);
    EXPECT_EQ(d.ds_us.ts_shortretry, c.shortr);
    EXPECT_EQ(d.ds_us.ts_longretry, c.longr);
    EXPECT_EQ(d.ds_us.ts_virtcol, c.vcol);
    EXPECT_EQ(d.ds_us.ts_antenna, c.ant);
    EXPECT_EQ(d.ds_us.ts_rssi, c.rssi);
    EXPECT_EQ(d.ds_us.ts_seqnum, c.seq);
    EXPECT_EQ(d.ds_us.ds_tstamp, c.tstamp);
    EXPECT_EQ(0, std::memcmp(&d.ds_txext, &ext, sizeof ext)) << "aggregation status is not the decoder's";
  }
}

// First and last segment at once: the length joins the frame type already in control word 1, and
// nothing is copied, since the descriptor is its own first one. The status words must lose the
// fill, or old bits could read as done.
TEST_F(Desc, FillOneSegmentFrame) {
  kyr_desc d = Filled();
  d.ds_ctl1 = 0x00f00000;  // frame type written by the set-up
  d.ds_ctl0 = 0x12345678;
  EXPECT_EQ(ah->ops.FillTxDesc(ah, &d, 1500, 1, 1, &d), 1u);
  EXPECT_EQ(d.ds_ctl1, 0x00f00000u | 1500) << "length, no more-segments bit";
  EXPECT_EQ(d.ds_ctl0, 0x12345678u) << "the set-up's words stay";
  EXPECT_EQ(d.ds_txstatus0, 0u);
  EXPECT_EQ(d.ds_txstatus1, 0u);
}

// The first descriptor keeps the set-up's words. Later ones are built from it: both take over the
// interrupt request, and the last also takes the tries and rates, because the status of a frame is
// read from its last descriptor.
TEST_F(Desc, FillThreeSegmentFrame) {
  kyr_desc d[3] = {Filled(), Filled(), Filled()};
  d[0].ds_ctl0 = 0x20000000u | 0x4c0123;  // interrupt request among the set-up's bits
  d[0].ds_ctl1 = 0x00100000;
  d[0].ds_ctl2 = Tries(13, 0, 0, 0);
  d[0].ds_ctl3 = Rates(0x1b, 0, 0, 0);
  ah->ops.FillTxDesc(ah, &d[0], 24, 1, 0, &d[0]);
  ah->ops.FillTxDesc(ah, &d[1], 100, 0, 0, &d[0]);
  ah->ops.FillTxDesc(ah, &d[2], 4, 0, 1, &d[0]);
  EXPECT_EQ(d[0].ds_ctl1, 0x00100000u | 24 | 1u << 12);
  // Bit 29 is the only part of the first descriptor's control word 0 to be carried over; the
  // 0x4c0123 beside it stays behind.
  EXPECT_EQ(d[1].ds_ctl0, 1u << 29);
  EXPECT_EQ(d[1].ds_ctl1, 100u | 1u << 12);
  EXPECT_EQ(d[1].ds_ctl2, 0u);
  EXPECT_EQ(d[1].ds_ctl3, 0u);
  EXPECT_EQ(d[2].ds_ctl0, 1u << 29);
  EXPECT_EQ(d[2].ds_ctl1, 4u);
  EXPECT_EQ(d[2].ds_ctl2, d[0].ds_ctl2);
  EXPECT_EQ(d[2].ds_ctl3, d[0].ds_ctl3);
  for (const kyr_desc& x : d) {
    EXPECT_EQ(x.ds_txstatus0, 0u);
    EXPECT_EQ(x.ds_txstatus1, 0u);
  }
  // The last descriptor decodes against the first's rate words.
  d[2].ds_txstatus0 = 1;
  d[2].ds_txstatus1 = 1;
  ASSERT_EQ(ah->ops.ProcTxDesc(ah, &d[2]), HAL_OK);
  // Without the copied words this would read rate 0, as the last descriptor never went through a
  // set-up of its own.
  EXPECT_EQ(d[2].ds_us.ts_rate, 0x1b);
}

TEST_F(Desc, InterruptRequestAndStatusClear) {
  kyr_desc d = Filled();
  d.ds_ctl0 = 0x10;
  // The call returns the updated word, and the bits already present, 0x10 here, remain set.
  EXPECT_EQ(ah->ops.IntrReqTxDesc(ah, &d), 0x10u | 1u << 29);
  EXPECT_EQ(d.ds_ctl0, 0x10u | 1u << 29);
  ah->ops.ClearTxDescStatus(ah, &d);
  EXPECT_EQ(d.ds_txstatus0, 0u);
  EXPECT_EQ(d.ds_txstatus1, 0u);
  EXPECT_EQ(d.ds_ctl0, 0x10u | 1u << 29);
}

TEST_F(Desc, ReceiveSetup) {
  kyr_desc d = Filled();
  // 3852 is 0xf0c and fits the 12-bit size field; the flag 0x20 turns into the interrupt request
  // at bit 13.
  EXPECT_EQ(ah->ops.SetupRxDesc(ah, &d, 3852, 0x20), 1u);
  EXPECT_EQ(d.ds_ctl0, 0u);
  EXPECT_EQ(d.ds_ctl1, (3852u & 0xfff) | 1u << 13);
  EXPECT_EQ(d.ds_ctl2, 0u) << "receive status 0";
  EXPECT_EQ(d.ds_ctl3, 0u) << "receive status 1";
  // The same descriptor is used again on purpose: bit 13 has to disappear, so the word is written
  // anew and not merged with the old one. Of 0x1234 the low 12 bits remain, 0x234.
  ah->ops.SetupRxDesc(ah, &d, 0x1234, 0);
  EXPECT_EQ(d.ds_ctl1, 0x234u) << "buffer size keeps its 12 bits, no interrupt request";
}

// Receive status 0: length 0-11, more 12, rate 15-19, RSSI 20-27, antenna 28-31. Status 1: done 0,
// ok 1, CRC 2, decrypt 3, PHY 4, MIC 5, key valid 8, PHY code 8-15, key index 9-15, stamp 16-30.
uint32_t RxS0(uint32_t len, bool more, uint32_t rate, uint8_t rssi, uint32_t ant) {
  return len | (more ? 1u << 12 : 0) | rate << 15 | uint32_t(rssi) << 20 | ant << 28;
}
// One raw pair of status words and the three results that depend on the error bits; the other
// decoded fields are the same for all rows and are checked in the loop.
struct RxCase {
  const char* name;
  uint32_t r0, r1;
  uint8_t status, keyix, phyerr;  // phyerr 0xAB: left as it was
};

// One error is reported per frame: CRC wins over PHY, and decryption over MIC. The PHY code is
// stored only when the PHY error is the one reported. That code and the key index share bits 8 to
// 15; 0x3e has its lowest bit clear, so the key-valid bit reads 0 and the index becomes 255.
TEST_F(Desc, ReceiveStatusRecordsTheFirstError) {
  const uint32_t r0 = RxS0(1536, true, 0x0b, 0xd8, 2);
  const uint32_t stamp = 0x7abc << 16;
  const RxCase cases[] = {
      {"received with key", r0, 1 | 2 | 1u << 8 | 5u << 9 | stamp, 0, 5, 0xAB},
      {"no key-valid bit", r0, 1 | 2 | 5u << 9 | stamp, 0, 255, 0xAB},
      {"CRC and PHY error", r0, 1 | 4 | 16 | 0x3e << 8 | stamp, 0x01, 255, 0xAB},
      {"PHY error", r0, 1 | 16 | 0x3e << 8 | stamp, 0x02, 255, 0x3e},
      {"decryption and MIC error", r0, 1 | 8 | 32 | stamp, 0x08, 255, 0xAB},
      {"MIC error", r0, 1 | 32 | 1u << 8 | 3u << 9 | stamp, 0x10, 3, 0xAB},
      {"error bits ignored when ok", r0, 1 | 2 | 4 | 16 | stamp, 0, 255, 0xAB},
  };
  for (const RxCase& c : cases) {
    SCOPED_TRACE(c.name);
    kyr_desc d = Filled();
    d.ds_ctl2 = c.r0;
    d.ds_ctl3 = c.r1;
    ASSERT_EQ(ah->ops.ProcRxDesc(ah, &d, 0, nullptr), HAL_OK);
    EXPECT_EQ(d.ds_us.rs_status, c.status);
    EXPECT_EQ(d.ds_us.rs_keyix, c.keyix);
    EXPECT_EQ(d.ds_us.rs_phyerr, c.phyerr);
    EXPECT_EQ(d.ds_us.rs_datalen, 1536);
    EXPECT_EQ(d.ds_us.rs_more, 1);
    EXPECT_EQ(d.ds_us.rs_rate, 0x0b);
    // The raw byte 0xd8 is a signed number: 216 - 256 = -40.
    EXPECT_EQ(d.ds_us.rs_rssi, -40);
    EXPECT_EQ(d.ds_us.rs_antenna, 2);
    EXPECT_EQ(d.ds_us.ds_tstamp, 0x7abcu);
  }
  kyr_desc d = Filled();
  d.ds_ctl2 = r0;
  // The ok bit is set without the done bit, so again only done may release the decoder.
  d.ds_ctl3 = 2;  // not done
  const kyr_desc before = d;
  EXPECT_EQ(ah->ops.ProcRxDesc(ah, &d, 0, nullptr), HAL_EINPROGRESS);
  EXPECT_EQ(0, std::memcmp(&d, &before, sizeof d));
}

struct PlcpCase {
  UCHAR type;
  USHORT len;
  USHORT plcp;
  UCHAR service;
};

// Types 0 to 3 give the air time in microseconds at 1, 2, 5.5 and 11 Mb/s. The results for types 8
// to 15 equal 800 bits divided by 48, 24, 12, 6, 54, 36, 18 and 9, rounded down: 800 / 48 gives
// 16. Types outside these ranges yield 0.
TEST(Plcp, LengthAndServiceByRateType) {
  const PlcpCase cases[] = {
      // 11 Mb/s: 8L/11 rounded up; remainders 1 to 3 mark the length extension.
      {3, 100, 73, 0},    // 800 = 72 * 11 + 8
      {3, 20, 15, 0},     // 160 = 14 * 11 + 6
      {3, 4, 3, 0},       // 32 = 2 * 11 + 10
      {3, 7, 6, 0x80},    // 56 = 5 * 11 + 1
      {3, 3, 3, 0x80},    // 24 = 2 * 11 + 2
      {3, 10, 8, 0x80},   // 80 = 7 * 11 + 3
      {3, 6, 5, 0},       // 48 = 4 * 11 + 4
      {3, 11, 8, 0},      // 88 = 8 * 11
      {0, 100, 800, 0},   {1, 100, 400, 0},   {2, 100, 146, 0},  // 1600 = 145 * 11 + 5
      {2, 11, 16, 0},     // 176 = 16 * 11
      {8, 100, 16, 0},    {9, 100, 33, 0},    {10, 100, 66, 0},  {11, 100, 133, 0},
      {12, 100, 14, 0},   {13, 100, 22, 0},   {14, 100, 44, 0},  {15, 100, 88, 0},
      {4, 100, 0, 0},     {7, 100, 0, 0},     {16, 100, 0, 0},   {255, 100, 0, 0},
      {0, 65535, 0xfff8, 0},  // 524280 cut to 16 bits
  };
  for (const PlcpCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << int(c.type) << " len " << c.len);
    // Neither start value occurs among the expected results, so a row expecting 0 also proves that
    // both outputs were written.
    USHORT plcp = 0xeeee;
    UCHAR service = 0xee;
    kyr_hal_plcp_length(c.type, c.len, &plcp, &service);
    EXPECT_EQ(plcp, c.plcp);
    EXPECT_EQ(service, c.service);
  }
}

}  // namespace
