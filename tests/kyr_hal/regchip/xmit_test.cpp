// The register chips' transmit side on objects in memory: queue picks and resets, the device
// transmit header, the transfers the transport's pump takes, and KV3302's contention scheduler.
#include <platform/machine.h>

#include <array>
#include <cstring>
#include <deque>

#include "kyr_hal/kyr_desc.h"
#include "pure_chip.h"

// Declared by hand here, so the signature must stay equal to the definition's. The TKIP case
// recomputes the expected MIC with it and reads the two words of out low byte first.
ULONG kyr_michael_mic(const UCHAR* data, UCHAR priority, const UCHAR* da, const UCHAR* sa, const ULONG key[2],
                      ULONG len, ULONG out[2]);

namespace regchiptest {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Descriptors and frame buffers that outlive the calls.
struct Frames {
  // Descriptors point at each other and at the buffers, so both containers are deques: adding at
  // the end of a deque leaves the existing elements where they are, while a growing vector would
  // leave those pointers dangling.
  std::deque<kyr_desc> ds;
  std::deque<Bytes> bufs;
  // One frame of `segs` segments chained after `prev` (or a new chain).
  kyr_desc* Add(const std::vector<Bytes>& segs, kyr_desc* prev = nullptr) {
    // Each segment gets its own descriptor and a copy of its bytes. To chain a frame after
    // another, the caller passes the last descriptor of the earlier frame, which for a two-segment
    // frame is its ds_next. An empty list adds nothing and returns null.
    kyr_desc* first = nullptr;
    for (std::size_t i = 0; i < segs.size(); i++) {
      bufs.push_back(segs[i]);
      kyr_desc& d = ds.emplace_back();
      std::memset(&d, 0, sizeof d);
      d.ds_vdata = bufs.back().data();
      // The length and the MORE flag are parked in the control word here; ShortPlain and
      // SetupFrame read them back to call FillTxDesc. MORE is set on all segments of a frame but
      // the last.
      d.ds_ctl1 = static_cast<std::uint32_t>(segs[i].size()) | (i + 1 < segs.size() ? KYR_TXC1_MORE : 0);
      if (prev != nullptr) prev->ds_next = &d;
      prev = &d;
      if (first == nullptr) first = &d;
    }
    return first;
  }
};

// A frame of n bytes: frame control fc, addresses 2 and 3 recognisable, the rest a pattern.
Bytes Frame(std::size_t n, std::uint8_t fc = 0x08) {
  Bytes f(n);
  // The pattern makes bytes 2 and 3 nonzero (15 and 22), so a test can see that the Duration field
  // was cleared. It repeats after 256 bytes.
  for (std::size_t i = 0; i < n; i++) f[i] = static_cast<std::uint8_t>(i * 7 + 1);
  if (n > 0) f[0] = fc;
  if (n > 1) f[1] = 0x01;
  return f;
}

// SetupTxDescShort without a key, then the first segment's length, in the driver core's order.
void ShortPlain(kyr_hal* ah, kyr_desc* ds, ULONG pktlen) {
  // Read before the set-up runs, so that the segment length and MORE flag left by Add do not
  // depend on what the set-up writes into the same word.
  const std::uint32_t seg = ds->ds_ctl1;
  ah->ops.SetupTxDescShort(ah, ds, pktlen, 0, 20, 255, 0, 0, nullptr);
  ah->ops.FillTxDesc(ah, ds, seg & KYR_TXC1_SEG_LEN_M, 1, (seg & KYR_TXC1_MORE) == 0, ds);
}

class Xmit : public PureChipTest {
 protected:
  Frames frames_;

  // A data queue for access category ac (its number).
  ULONG DataQueue(ULONG ac, ULONG aifs = 2, ULONG cwmin = 15, ULONG cwmax = 1023) {
    // Queue numbers are handed out from the lowest free one, so a queue's number need not equal
    // its access category. A function that returns a value cannot use ASSERT, so a refusal is
    // recorded as a failure and the cast of -1 is still returned.
    kyr_hal_txq_info info{};
    info.subtype = ac;
    info.aifs = aifs;
    info.cwmin = cwmin;
    info.cwmax = cwmax;
    const LONG q = ah()->ops.SetupTxQueue(ah(), KYR_TXQ_DATA, &info);
    EXPECT_GE(q, 0);
    return static_cast<ULONG>(q);
  }
  // Sets up the frame's header: key index (255 none), set-up flags, rate code.
  void SetupFrame(kyr_desc* ds, ULONG pktlen, ULONG keyix, ULONG flags = 0, ULONG rate = 0x0B, ULONG type = 0,
             const std::uint8_t* mic = nullptr) {
    // As the driver core does: the set-up first, then the first segment's length (FillTxDesc).
    const std::uint32_t seg = ds->ds_ctl1;
    // ASSERT leaves this helper only; the calling test goes on after a failure here.
    ASSERT_TRUE(ah()->ops.SetupTxDescShort(ah(), ds, pktlen, type, 20, keyix, 0, flags,
                                           const_cast<std::uint8_t*>(mic)));
    ah()->ops.FillTxDesc(ah(), ds, seg & KYR_TXC1_SEG_LEN_M, 1, (seg & KYR_TXC1_MORE) == 0, ds);
    // Two series are given, but the header takes the rate of the first. The 0x2 (no ACK) added to
    // the flags is what makes that rate count: without it an ordinary frame would go out at the
    // chip's current rate, and the expected header bytes would no longer follow from the rate
    // argument.
    kyr_hal_rate_series series[4] = {{4, rate, 0, 1, 0}, {2, 0x1B, 0, 1, 0}};
    ASSERT_TRUE(ah()->ops.SetupTxRateSeries(ah(), ds, ds, 0, 0, 0, series, 2, flags | 0x2));
  }
  void Queue(ULONG q, kyr_desc* first) {
    // The chain has to be set and the queue started before the pump takes anything; either one
    // alone leaves the queue not ready.
    ah()->ops.SetTxDP(ah(), q, first);
    ah()->ops.StartTxDma(ah(), q);
  }
  Bytes Take() {
    std::array<std::uint8_t, KH_SPLIT_BUF_LEN> buf{};
    // Starts at a value no transfer has, so the check below shows that a refusal writes 0 into the
    // length and does not just leave it alone.
    USHORT len = 0xFFFF;
    const UCHAR got = kv3302() ? kv3302GetTxFrame(ah(), buf.data(), &len) : kv3303GetTxFrame(ah(), buf.data(), &len);
    if (!got) {
      EXPECT_EQ(len, 0);
      return {};
    }
    return Bytes(buf.begin(), buf.begin() + len);
  }
};

TEST_P(Xmit, QueuePicksByTypeAndRefusals) {
  // KV3302 has six queues and KV3303 four. Beacon, CAB and UAPSD take fixed numbers from the top
  // (5, 4, 3 or 3, 2, 1), and data queues fill what is left from 0. With all three special queues
  // taken, KV3302 has three data queues left and KV3303 has one.
  const LONG n = kv3302() ? 6 : 4;
  EXPECT_EQ(ah()->ops.SetupTxQueue(ah(), KYR_TXQ_BEACON, nullptr), n - 1);
  EXPECT_EQ(ah()->ops.SetupTxQueue(ah(), KYR_TXQ_CAB, nullptr), n - 2);
  EXPECT_EQ(ah()->ops.SetupTxQueue(ah(), KYR_TXQ_UAPSD, nullptr), n - 3);
  EXPECT_EQ(ah()->ops.SetupTxQueue(ah(), KYR_TXQ_BEACON, nullptr), -1) << "already in use";
  EXPECT_EQ(ah()->ops.SetupTxQueue(ah(), 5, nullptr), -1);
  EXPECT_EQ(ah()->ops.SetupTxQueue(ah(), KYR_TXQ_INACTIVE, nullptr), -1);
  for (LONG q = 0; q < n - 3; q++) EXPECT_EQ(ah()->ops.SetupTxQueue(ah(), KYR_TXQ_DATA, nullptr), q);
  EXPECT_EQ(ah()->ops.SetupTxQueue(ah(), KYR_TXQ_DATA, nullptr), -1) << "every queue taken";
  // Defaults without information.
  kyr_hal_txq_info info{};
  ASSERT_TRUE(ah()->ops.GetTxQueueProps(ah(), 0, &info));
  // A CW min of all ones is no window size: it leaves the choice to ResetTxQueue, which derives it
  // from the channel.
  EXPECT_EQ(std::vector<ULONG>({info.qflags, info.aifs, info.cwmin, info.cwmax, info.shretry, info.lgretry}),
            (std::vector<ULONG>{11, 2, 0xFFFFFFFF, 1023, 10, 10}));
  EXPECT_FALSE(ah()->ops.GetTxQueueProps(ah(), static_cast<ULONG>(n), &info));
  EXPECT_FALSE(ah()->ops.SetTxQueueProps(ah(), static_cast<ULONG>(n), &info));
}

TEST_P(Xmit, ResetTxQueueDerivesTheWindowFromTheChannel) {
  if (!kv3302()) GTEST_SKIP() << "KV3302 only";
  struct Row {
    // With CW min all ones, the window follows the channel flags: 31 for 0xA0, 15 for 0xC0 and
    // 0x140. An explicit 7 stands, even on the 0xA0 channel that would give 31.
    ULONG flags, cwmin, cw;
  } rows[] = {{0xA0, 0xFFFFFFFF, 31}, {0xC0, 0xFFFFFFFF, 15}, {0x140, 0xFFFFFFFF, 15}, {0xA0, 7, 7}};
  for (const Row& r : rows) {
    PureChip chip(0x3302);
    kh_rc(chip.ah)->curChan.channelFlags = r.flags;
    kyr_hal_txq_info info{};
    info.subtype = 1;
    info.aifs = 2;
    info.cwmin = r.cwmin;
    info.cwmax = 1023;
    const LONG q = chip.ah->ops.SetupTxQueue(chip.ah, KYR_TXQ_DATA, &info);
    // The window and backoff are indexed by access category, 1 here, and not by queue number,
    // which is 0 for the first data queue of a fresh chip. The 77 is there so that the reset to 0
    // can be seen.
    kh_rc(chip.ah)->backoff[1] = 77;
    EXPECT_TRUE(chip.ah->ops.ResetTxQueue(chip.ah, static_cast<ULONG>(q)));
    EXPECT_EQ(kh_rc(chip.ah)->cw[1], r.cw) << "flags " << r.flags;
    EXPECT_EQ(kh_rc(chip.ah)->backoff[1], 0);
    EXPECT_EQ(kh_rc(chip.ah)->edcaPending, 1u);
    EXPECT_FALSE(chip.ah->ops.ResetTxQueue(chip.ah, 6));
    EXPECT_TRUE(chip.ah->ops.ResetTxQueue(chip.ah, 4)) << "a free queue";
  }
}

struct TxCase {
  const char* name;
  int keytype;          // -1: no key
  // The set-up length is larger than the bytes supplied by the trailer of the cipher: 64 - 60 = 4
  // in the clear, 72 - 64 = 8 for WEP, 100 - 92 = 8 for TKIP and 120 - 108 = 12 for CCMP. A
  // transfer puts 11 header bytes in front, and TKIP adds 8 bytes of MIC at the end.
  std::size_t pktlen;   // frame length given to the set-up
  std::size_t seg;      // bytes the chain supplies
  std::size_t length;   // transfer length
  std::uint8_t cipher;  // header byte 4 (KV3302)
};

TEST_P(Xmit, TransfersByCipher) {
  const TxCase cases[] = {
      {"clear", -1, 64, 60, 11 + 60, 0x15},
      {"WEP", 0, 72, 64, 11 + 64, 0x11},
      {"TKIP", 4, 100, 92, 11 + 92 + 8, 0x11},
      {"CCMP", 2, 120, 108, 11 + 108, 0x0D},
  };
  const std::uint8_t mickey[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  for (const TxCase& c : cases) {
    SCOPED_TRACE(c.name);
    PureChip chip(GetParam());
    // Swapping puts the fresh chip into the fixture, so ah(), rc() and the helpers reach it and no
    // queue, key or counter is left over from the case before. The swap at the end of the loop
    // body puts the fixture's own chip back.
    std::swap(chip_, chip);
    const ULONG q = DataQueue(0);
    ULONG keyix = 255;
    if (c.keytype >= 0) {
      keyix = 7;
      rc()->keyType[keyix] = static_cast<std::uint8_t>(c.keytype);
      rc()->pairType = static_cast<std::uint8_t>(c.keytype);
    }
    const Bytes f = Frame(c.seg);
    kyr_desc* ds = frames_.Add({f});
    SetupFrame(ds, c.pktlen, keyix, 0, 0x0B, 0, mickey);
    Queue(q, ds);
    EXPECT_EQ(ah()->ops.NumTxPending(ah(), q), 1u);
    const Bytes t = Take();
    ASSERT_EQ(t.size(), c.length);
    // The length in the header counts the MIC for TKIP: 100 + 8 = 108. The transfer is counted
    // apart from it, as 11 + 92 + 8 = 111 bytes.
    const std::size_t hdrlen = c.pktlen + (c.keytype == 4 ? 8 : 0);
    EXPECT_EQ(t[1] | t[2] << 8, static_cast<int>(hdrlen));
    EXPECT_EQ(t[3], (c.keytype >= 0 ? 0x41 : 0x01) | 0x02) << "always, encrypt, no-ACK (the set-up asked for it)";
    if (kv3302()) {
      EXPECT_EQ(t[4], c.cipher);
    } else {
      EXPECT_EQ(t[4] | t[5] << 8, static_cast<int>(c.length + 14)) << "KV3303: length + 14";
    }
    EXPECT_EQ(t[0], 0x1B) << "OFDM 6 Mb/s code | 0x10";
    // The frame follows with its Duration zeroed.
    Bytes expect(f.begin(), f.end());
    // Duration is bytes 2 and 3 of the frame, so bytes 13 and 14 of the transfer. The chip's own
    // copy must be cleared there, not the bytes of the caller's frame.
    expect[2] = expect[3] = 0;
    EXPECT_TRUE(std::equal(expect.begin(), expect.end(), t.begin() + 11));
    if (c.keytype == 4) {
      ULONG key[2], mic[2];
      std::memcpy(key, mickey, 8);
      // The MIC covers the frame from byte 32, after the 24-byte header and the 8 bytes of TKIP
      // IV, which leaves 92 - 32 = 60 bytes. Addresses 3 and 2 are read at offsets 16 and 10. The
      // frame's own bytes serve as input, since the zeroed Duration lies outside that range.
      kyr_michael_mic(f.data() + 32, 0, f.data() + 16, f.data() + 10, key, 92 - 32, mic);
      Bytes m(8);
      for (int i = 0; i < 4; i++) {
        m[i] = static_cast<std::uint8_t>(mic[0] >> (8 * i));
        m[4 + i] = static_cast<std::uint8_t>(mic[1] >> (8 * i));
      }
      EXPECT_EQ(Bytes(t.end() - 8, t.end()), m) << "MIC over frame bytes 32..91";
    }
    // Done, counted, and reported for the queue.
    EXPECT_EQ(ds->ds_txstatus0 & KYR_TXS0_FRM_XMIT_OK, KYR_TXS0_FRM_XMIT_OK);
    EXPECT_EQ(ds->ds_txstatus1 & KYR_TXS1_DONE, KYR_TXS1_DONE);
    EXPECT_EQ(ah()->ops.NumTxPending(ah(), q), 0u);
    EXPECT_EQ(rc()->rs_frames, 1u);
    EXPECT_EQ(rc()->txActivity, 1u) << "and for the LED";
    // Preset to ones, so the test sees the call replace the mask and not merely add bits to it.
    ULONG mask = 0xFF;
    ah()->ops.GetTxIntrQueue(ah(), &mask);
    EXPECT_EQ(mask, 1u << q);
    mask = 0xFF;
    ah()->ops.GetTxIntrQueue(ah(), &mask);
    EXPECT_EQ(mask, 0u) << "read and cleared";
    EXPECT_TRUE(Take().empty()) << "nothing more";
    std::swap(chip_, chip);
  }
}

// The trailer t of e = length - t: for special packet types 8 when encrypted, else 4, whatever
// the key; for other frames by the key type (WEP 8, AES-CCM 12, TKIP 16).
TEST_P(Xmit, FrameBytesByPacketTypeAndKey) {
  struct Row {
    ULONG type;
    int keytype;  // -1 none
    std::size_t e;
  } rows[] = {{1, 2, 100 - 8}, {3, 4, 100 + 8 - 8}, {7, -1, 100 - 4}, {4, 0, 100 - 8},
              {0, 2, 100 - 12}, {0, 0, 100 - 8}, {2, 2, 100 - 12}};
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "type " << r.type << " key " << r.keytype);
    PureChip chip(GetParam());
    std::swap(chip_, chip);
    const ULONG q = DataQueue(0);
    ULONG keyix = 255;
    if (r.keytype >= 0) {
      keyix = 9;
      rc()->keyType[keyix] = static_cast<std::uint8_t>(r.keytype);
    }
    // The buffer is longer than any expected size, so the length computed from the trailer decides
    // how much is sent and the chain does not run out first.
    kyr_desc* ds = frames_.Add({Frame(120)});
    SetupFrame(ds, 100, keyix, 0, 0x0B, r.type);
    Queue(q, ds);
    EXPECT_EQ(Take().size(), 11 + r.e) << "no MIC: the pairwise type is not TKIP";
    std::swap(chip_, chip);
  }
}

TEST_P(Xmit, HeaderRateAndProtectionBytes) {
  struct Row {
    ULONG rate, flags;
    // In byte 0, codes 0x0B and 0x0C gain 0x10, and rates 28 to 30 repeat the low digits of 24 to
    // 26 with 0x20 added. In byte 3, flag 0x4 adds 0x20 and flag 0x8 adds 0x80. With both flags
    // set 0x4 wins, and 0x80 stays clear.
    std::uint8_t byte0, byte3;
  } rows[] = {
      {27, 0x2, 0x00, 0x03}, {26, 0x2, 0x01, 0x03}, {25, 0x2, 0x02, 0x03}, {24, 0x2, 0x03, 0x03},
      {30, 0x2, 0x21, 0x03}, {29, 0x2, 0x22, 0x03}, {28, 0x2, 0x23, 0x03}, {0x0C, 0x2, 0x1C, 0x03},
      {0x0B, 0x2 | 0x4, 0x1B, 0x23}, {0x0B, 0x2 | 0x8, 0x1B, 0x83}, {0x0B, 0x2 | 0x4 | 0x8, 0x1B, 0x23},
  };
  for (const Row& r : rows) {
    kyr_desc* ds = frames_.Add({Frame(40)});
    SetupFrame(ds, 44, 255, r.flags, r.rate);
    EXPECT_EQ(ds->ds_chip[0], r.byte0) << "rate " << r.rate;
    EXPECT_EQ(ds->ds_chip[3], r.byte3) << "flags " << r.flags;
    EXPECT_EQ((ds->ds_ctl1 & KYR_TXC1_NOACK) != 0, true);
    USHORT plcp;
    UCHAR service;
    // The low four bits of byte 0 are the rate code that the PLCP length is computed from, so the
    // expected value is recomputed from the row's byte and not from the descriptor.
    kyr_hal_plcp_length(static_cast<UCHAR>(r.byte0 & 0x0F), 44, &plcp, &service);
    EXPECT_EQ(ds->ds_chip[6] | ds->ds_chip[7] << 8, plcp);
  }
  // Without no-ACK an ordinary data frame takes the chip's current rate, not series 0's.
  kyr_desc* ds = frames_.Add({Frame(40)});
  ShortPlain(ah(), ds, 44);
  kyr_hal_rate_series series[4] = {{4, 0x1B, 0, 1, 0}};
  ah()->ops.SetupTxRateSeries(ah(), ds, ds, 0, 0, 0, series, 1, 0);
  // The current rate is asked of the chip and turned into a header byte by a second frame set up
  // with that rate and no ACK, so the test compares two header bytes and needs no rate table of
  // its own.
  const ULONG current = kv3302() ? kv3302CurrentRate(ah()) : kv3303CurrentRate(ah());
  kyr_desc* given = frames_.Add({Frame(40)});
  SetupFrame(given, 44, 255, 0, current);
  EXPECT_EQ(ds->ds_chip[0], given->ds_chip[0]) << "current rate code " << current;
  EXPECT_NE(ds->ds_chip[0], 0x00) << "not series 0's 1 Mb/s";
  EXPECT_EQ(ds->ds_chip[3], 0x01);
}

// The full set-up (slot 31): one rate and tries pair; the rate rule of the rate-series set-up
// (the given rate only without ACK or for a special packet type); PLCP over the header length.
TEST_P(Xmit, FullSetupTakesTheRateRuleAndOnePair) {
  rc()->keyType[7] = 4;  // TKIP: the header length counts the MIC
  const ULONG current = kv3302() ? kv3302CurrentRate(ah()) : kv3303CurrentRate(ah());
  // The rows rely on this: the given rate yields 0x1B and the current one 0x1C, so the byte tells
  // which of the two was used. With equal rates the rule could not be seen.
  ASSERT_EQ(current, 0x0Cu) << "54 Mb/s on a channel without flags";
  struct Row {
    const char* what;
    ULONG type, keyix, flags;
    std::uint8_t byte0, byte3;
    ULONG hdrlen;
  } rows[] = {
      {"no ACK: the given rate", 0, 255, 0x2, 0x1B, 0x03, 44},
      {"special packet type: the given rate", 1, 255, 0, 0x1B, 0x01, 44},
      {"ordinary frame: the current rate", 0, 255, 0, 0x1C, 0x01, 44},
      {"RTS", 1, 255, 0x4, 0x1B, 0x21, 44},
      {"CTS-to-self, TKIP", 1, 7, 0x8, 0x1B, 0xC1, 52},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    kyr_desc* ds = frames_.Add({Frame(40)});
    // The rate and tries pair (0x0B, 3) goes into the control words checked below, whichever rate
    // the header byte ends up with.
    ASSERT_TRUE(ah()->ops.SetupTxDesc(ah(), ds, 44, 44, r.type, 20, 0x0B, 3, r.keyix, 1, r.flags, 0x1B, 300));
    EXPECT_EQ(ds->ds_chip[0], r.byte0);
    EXPECT_EQ(ds->ds_chip[3], r.byte3);
    EXPECT_EQ(ds->ds_chip[1] | ds->ds_chip[2] << 8, static_cast<int>(r.hdrlen));
    USHORT plcp = 0;
    UCHAR service = 0;
    kyr_hal_plcp_length(static_cast<UCHAR>(ds->ds_chip[0] & 0x0F), static_cast<USHORT>(r.hdrlen), &plcp, &service);
    EXPECT_EQ(ds->ds_chip[6] | ds->ds_chip[7] << 8, plcp);
    EXPECT_EQ(KYR_MF(ds->ds_ctl2, KYR_TXC2_TRIES0_M, KYR_TXC2_TRIES0_S), 3u);
    EXPECT_EQ(KYR_MF(ds->ds_ctl3, KYR_TXC3_RATE0_M, KYR_TXC3_RATE0_S), 0x0Bu);
  }
}

TEST_P(Xmit, QosFramesPadDurationAndQueueBits) {
  // A QoS data frame as the driver core hands it: 26-byte header, 2 pad bytes, 40 payload bytes.
  Bytes f = Frame(26 + 2 + 40, 0x88);
  f[24] = 0x05;  // TID 5
  f[26] = f[27] = 0xEE;
  kyr_hal_txq_info info{};
  info.subtype = 2;
  info.aifs = 2;
  info.cwmin = 15;
  info.cwmax = 1023;
  info.qwords[2] = 1500;
  info.wmeParams = 1;
  const ULONG q = static_cast<ULONG>(ah()->ops.SetupTxQueue(ah(), KYR_TXQ_DATA, &info));
  rc()->burst2 = 1;
  kyr_desc* ds = frames_.Add({f});
  // The set-up length leaves out the two pad bytes: 26 + 40 + 4 = 70, so 66 bytes follow the
  // 11-byte header although the buffer holds 68. On KV3302 the payload therefore starts at byte 28
  // of the buffer and at byte 26 of the sent frame.
  SetupFrame(ds, 26 + 40 + 4, 255);
  Queue(q, ds);
  const Bytes t = Take();
  ASSERT_EQ(t.size(), 11u + 26 + 40);
  if (kv3302()) {
    EXPECT_EQ(t[4] >> 6, static_cast<int>(q)) << "queue number in byte 4";
    EXPECT_EQ(t[13] | t[14] << 8, 1500) << "TXOP limit in Duration";
    EXPECT_TRUE(std::equal(f.begin() + 28, f.end(), t.begin() + 11 + 26)) << "pad removed";
  } else {
    EXPECT_EQ(t[13] | t[14] << 8, 0);
    EXPECT_TRUE(std::equal(f.begin() + 4, f.begin() + 66, t.begin() + 15)) << "copied as it is";
  }
}

TEST_P(Xmit, ChainBeyondTheTransferIsRefusedAndTheNextFrameSent) {
  const ULONG q = DataQueue(0);
  // 4,182 bytes of segments: with the header and no MIC 4,193 would fit, so make it larger.
  kyr_desc* big = frames_.Add({Frame(2100), Frame(2100)});
  SetupFrame(big, 4204, 255);
  // big->ds_next is the last segment of the big frame, so the next frame is chained behind the
  // whole of it.
  kyr_desc* next = frames_.Add({Frame(50)}, big->ds_next);
  SetupFrame(next, 54, 255);
  Queue(q, big);
  const Bytes t = Take();
  ASSERT_EQ(t.size(), 11u + 50) << "the oversized frame is skipped";
  // The outcome is in the first descriptor and the done flag in the last one of the frame. A frame
  // of a single segment has both in the same descriptor, as in the tests above.
  EXPECT_EQ(big->ds_txstatus0, KYR_TXS0_FILTERED);
  EXPECT_EQ(big->ds_next->ds_txstatus1 & KYR_TXS1_DONE, KYR_TXS1_DONE);
  EXPECT_EQ(ah()->ops.NumTxPending(ah(), q), 0u);
}

// Frames, not segments, that are not yet sent; on data and CAB queues only.
TEST_P(Xmit, NumTxPendingCountsUnsentFramesOfDataAndCabQueues) {
  const ULONG data = DataQueue(0);
  const ULONG cab = static_cast<ULONG>(ah()->ops.SetupTxQueue(ah(), KYR_TXQ_CAB, nullptr));
  const ULONG beacon = static_cast<ULONG>(ah()->ops.SetupTxQueue(ah(), KYR_TXQ_BEACON, nullptr));
  auto chain = [&] {
    kyr_desc* a = frames_.Add({Frame(30), Frame(20)});
    SetupFrame(a, 54, 255);
    kyr_desc* b = frames_.Add({Frame(40)}, a->ds_next);
    SetupFrame(b, 44, 255);
    return a;
  };
  // The CAB and beacon chains are set but not started. That is enough to count them on CAB, and it
  // keeps the pump from taking them when the data queue is sent below.
  ah()->ops.SetTxDP(ah(), cab, chain());
  ah()->ops.SetTxDP(ah(), beacon, chain());
  EXPECT_EQ(ah()->ops.NumTxPending(ah(), cab), 2u) << "two frames of three segments";
  EXPECT_EQ(ah()->ops.NumTxPending(ah(), beacon), 0u);
  EXPECT_EQ(ah()->ops.NumTxPending(ah(), data), 0u) << "no chain";
  kyr_desc* first = chain();
  EXPECT_EQ(ah()->ops.GetTxDP(ah(), data), nullptr);
  Queue(data, first);
  EXPECT_EQ(ah()->ops.GetTxDP(ah(), data), first);
  EXPECT_EQ(ah()->ops.NumTxPending(ah(), data), 2u);
  EXPECT_EQ(Take().size(), 11u + 50);
  EXPECT_EQ(ah()->ops.NumTxPending(ah(), data), 1u);
  // The pointer rests on the sent frame's last segment, whose ds_next leads to the second frame.
  // That second frame is all that is still counted as pending.
  EXPECT_EQ(ah()->ops.GetTxDP(ah(), data), first->ds_next) << "TxDP at the frame's last segment";
  EXPECT_EQ(Take().size(), 11u + 40);
  EXPECT_EQ(ah()->ops.NumTxPending(ah(), data), 0u);
}

TEST_P(Xmit, InactiveOrEmptyQueuesGiveNothing) {
  const ULONG q = DataQueue(0);
  kyr_desc* ds = frames_.Add({Frame(50)});
  SetupFrame(ds, 54, 255);
  ah()->ops.SetTxDP(ah(), q, ds);
  EXPECT_TRUE(Take().empty()) << "not started";
  ah()->ops.StartTxDma(ah(), q);
  ah()->ops.StopTxDma(ah(), q);
  EXPECT_TRUE(Take().empty()) << "stopped";
  // Stopping does not drop the chain: starting again sends the same frame without another SetTxDP.
  ah()->ops.StartTxDma(ah(), q);
  EXPECT_EQ(Take().size(), 61u);
}

// KV3303 has no scheduler: the lowest-numbered ready data queue goes first.
TEST_P(Xmit, Kv3303TakesTheLowestReadyDataQueue) {
  if (kv3302()) GTEST_SKIP() << "KV3302 runs its contention scheduler (Scheduler.*)";
  const ULONG q0 = DataQueue(0), q1 = DataQueue(1), q2 = DataQueue(2);
  kyr_desc* a = frames_.Add({Frame(30)});
  SetupFrame(a, 34, 255);
  kyr_desc* b = frames_.Add({Frame(40)});
  SetupFrame(b, 44, 255);
  kyr_desc* c = frames_.Add({Frame(50)});
  SetupFrame(c, 54, 255);
  Queue(q2, c);
  Queue(q1, b);
  ah()->ops.SetTxDP(ah(), q0, a);  // not started: not ready
  EXPECT_EQ(Take().size(), 11u + 40) << "queue 1 before queue 2";
  ah()->ops.StartTxDma(ah(), q0);
  EXPECT_EQ(Take().size(), 11u + 30) << "queue 0 once started";
  EXPECT_EQ(Take().size(), 11u + 50);
  ULONG mask = 0xFF;
  ah()->ops.GetTxIntrQueue(ah(), &mask);
  // Each sent frame adds the bit of its queue, and the bits gather until they are read.
  EXPECT_EQ(mask, (1u << q0) | (1u << q1) | (1u << q2));
  EXPECT_TRUE(Take().empty());
}

INSTANTIATE_TEST_SUITE_P(Chips, Xmit, ::testing::Values(0x3302, 0x3303), PureChipName);

// ---- KV3302's contention scheduler -------------------------------------------------------------

class Scheduler : public ::testing::Test {
 protected:
  plat::Machine machine_;
  PureChip chip_{0x3302};
  Frames frames_;
  kyr_hal* ah() { return chip_.ah; }
  kh_regchip* rc() { return chip_.rc(); }
  // Maps an access category to the number of its queue. The txq entries are indexed by that
  // number, while backoff and cw are indexed by the category itself.
  ULONG q_[4] = {};

  void SetUp() override {
    rc()->curChan.channelFlags = 0xC0;  // 2 GHz OFDM: SIFS 10
    for (ULONG ac = 0; ac < 4; ac++) {
      kyr_hal_txq_info info{};
      info.subtype = ac;
      info.aifs = 2;
      info.cwmin = 15;
      info.cwmax = 1023;
      q_[ac] = static_cast<ULONG>(ah()->ops.SetupTxQueue(ah(), KYR_TXQ_DATA, &info));
      // The reset is what loads the window with CW min (15) and clears the backoff, which the
      // contention table relies on as its starting point.
      ah()->ops.ResetTxQueue(ah(), q_[ac]);
    }
  }
  kyr_desc* Ready(ULONG ac, std::uint8_t fc = 0x08, std::size_t len = 60) {
    kyr_desc* ds = frames_.Add({Frame(len, fc)});
    ShortPlain(ah(), ds, static_cast<ULONG>(len) + 4);
    // No ACK and a fixed OFDM rate, so the length of the frame on air does not change with the
    // chip's current rate.
    kyr_hal_rate_series series[4] = {{4, 0x0B, 0, 1, 0}};
    ah()->ops.SetupTxRateSeries(ah(), ds, ds, 0, 0, 0, series, 1, 0x2);
    ah()->ops.SetTxDP(ah(), q_[ac], ds);
    ah()->ops.StartTxDma(ah(), q_[ac]);
    return ds;
  }
};

TEST_F(Scheduler, ContentionTable) {
  struct Row {
    const char* name;
    std::vector<ULONG> ready;
    std::array<ULONG, 4> aifs;
    std::array<std::uint16_t, 4> backoff;
    int winner;  // access category
  } rows[] = {
      {"equal AIFS, zero backoffs: the higher category", {0, 2}, {2, 2, 2, 2}, {0, 0, 0, 0}, 2},
      {"smaller AIFS wins", {1, 3}, {2, 1, 2, 7}, {0, 0, 0, 0}, 1},
      {"backoff decides", {0, 3}, {2, 2, 2, 2}, {0, 0, 0, 50}, 0},
      {"tie keeps the higher category", {1, 2}, {2, 3, 2, 2}, {0, 0, 9, 0}, 2},
      {"a lone ready category", {3}, {2, 2, 2, 2}, {0, 0, 0, 0}, 3},
      {"stale backoffs of the idle and of a winning voice category go", {3}, {2, 2, 2, 2}, {0, 40, 0, 20}, 3},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    PureChip fresh(0x3302);
    std::swap(chip_, fresh);
    // The swapped-in chip has no queues yet, so the fixture's set-up runs again for it. The row's
    // AIFS and backoff values must come after it, since ResetTxQueue clears the backoffs.
    SetUp();
    for (ULONG ac = 0; ac < 4; ac++) {
      rc()->txq[q_[ac]].aifs = r.aifs[ac];
      rc()->backoff[ac] = r.backoff[ac];
    }
    for (ULONG ac : r.ready) Ready(ac);
    // Copies, because the selection below rewrites both arrays and the expectations are computed
    // from the old values.
    const auto before = std::to_array(rc()->backoff);
    const auto cw_before = std::to_array(rc()->cw);
    kv3302SelectTxQueue(ah());
    ASSERT_EQ(rc()->chosenQueue, q_[r.winner]);
    // A category's wait is its backoff, a SIFS of 10 and its AIFS in slots of 9. In the row where
    // the backoff decides, category 0 waits 0 + 10 + 18 = 28 and category 3 waits 50 + 28 = 78. In
    // the tie row category 1 has 10 + 27 = 37 and category 2 has 9 + 10 + 18 = 37, and the higher
    // one wins.
    const ULONG best = before[r.winner] + 10 + 9 * r.aifs[r.winner];
    for (ULONG ac = 0; ac < 4; ac++) {
      const bool ready = std::find(r.ready.begin(), r.ready.end(), ac) != r.ready.end();
      if (ready && static_cast<int>(ac) != r.winner) {
        // A loser's backoff is compared with the winner's whole wait: 50 is more than 28, so 22 is
        // left. A backoff that does not exceed the wait counts as a collision: the window goes
        // from 15 to 31 and a new backoff is drawn, a multiple of 9 below 9 x 31 = 279.
        if (before[ac] > best) {
          EXPECT_EQ(rc()->backoff[ac], before[ac] - best) << "loser " << ac << " counts down";
        } else {
          EXPECT_EQ(rc()->cw[ac], 2 * cw_before[ac] + 1) << "loser " << ac << " doubles";
          EXPECT_EQ(rc()->backoff[ac] % 9, 0);
          EXPECT_LT(rc()->backoff[ac], 9 * rc()->cw[ac]);
        }
      } else {
        EXPECT_EQ(rc()->cw[ac], 15) << "category " << ac << " back to CW min";
        // A winner below category 3 draws a new backoff under 9 x 15 = 135 for its next turn. A
        // winning category 3 and the categories with nothing to send end at 0, whatever they held
        // before.
        if (static_cast<int>(ac) == r.winner && ac != 3) {
          EXPECT_LT(rc()->backoff[ac], 9 * 15);
          EXPECT_EQ(rc()->backoff[ac] % 9, 0);
        } else {
          EXPECT_EQ(rc()->backoff[ac], 0) << "category " << ac;
        }
      }
    }
    std::swap(chip_, fresh);
  }
}

TEST_F(Scheduler, NothingReadyChoosesNone) {
  kv3302SelectTxQueue(ah());
  EXPECT_EQ(rc()->chosenQueue, 255u);
  std::array<std::uint8_t, 64> buf{};
  USHORT len = 1;
  EXPECT_EQ(kv3302GetTxFrame(ah(), buf.data(), &len), 0);
  EXPECT_EQ(len, 0);
}

TEST_F(Scheduler, TxopBurstContinuesOnTheChosenQueue) {
  rc()->txq[q_[1]].qwords[2] = 3000;
  kyr_desc* a = Ready(1, 0x88);
  // Chained behind the first frame before anything is sent, so the queue still has a frame when
  // the burst is due to continue.
  kyr_desc* b = frames_.Add({Frame(60, 0x88)}, a);
  ShortPlain(ah(), b, 64);
  kyr_hal_rate_series series[4] = {{4, 0x0B, 0, 1, 0}};
  ah()->ops.SetupTxRateSeries(ah(), b, b, 0, 0, 0, series, 1, 0x2);
  std::array<std::uint8_t, KH_SPLIT_BUF_LEN> buf{};
  USHORT len = 0;
  ASSERT_EQ(kv3302GetTxFrame(ah(), buf.data(), &len), 1);
  // The first frame opens the burst with the full limit; its own time is not taken off. The second
  // one takes off its PLCP length, read from bytes 6 and 7 of the device header in the descriptor.
  EXPECT_EQ(rc()->txopRemaining, 3000);
  Ready(3);  // a higher category becomes ready: the burst still goes on
  const USHORT plcp = static_cast<USHORT>(b->ds_chip[6] | b->ds_chip[7] << 8);
  ASSERT_EQ(kv3302GetTxFrame(ah(), buf.data(), &len), 1);
  EXPECT_EQ(rc()->chosenQueue, q_[1]);
  EXPECT_EQ(rc()->txopRemaining, 3000 - plcp);
  EXPECT_EQ(buf[0], 0x1B | 0x80) << "burst frame marked";
  // Bit 0x01, set in the ordinary headers of the other tests, is cleared in a burst frame, and so
  // is the CTS-to-self bit 0x80.
  EXPECT_EQ(buf[3] & 0x81, 0);
}

TEST_F(Scheduler, FramesHeldByAdmissionOrTxopAreStillSentAlone) {
  // ACM on category 1; a frame longer than category 2's TXOP limit.
  rc()->txq[q_[1]].acm = 1;
  rc()->txq[q_[2]].qwords[2] = 20;
  Ready(1, 0x88);
  Ready(2, 0x88, 400);
  std::array<std::uint8_t, KH_SPLIT_BUF_LEN> buf{};
  USHORT len = 0;
  int sent = 0;
  // Each call sends one frame and the loop ends when both queues are empty. If a held queue were
  // skipped for good, the count below would stay under 2.
  while (kv3302GetTxFrame(ah(), buf.data(), &len)) {
    sent++;
    EXPECT_EQ(rc()->txopRemaining, 0) << "no burst starts";
  }
  EXPECT_EQ(sent, 2) << "neither queue stalls";
}

TEST_F(Scheduler, ContentionRegistersFromTheQueuesOrTheDefaults) {
  // Without QoS on all four queues: the defaults; the pending flag clears.
  rc()->edcaPending = 1;
  // Set beforehand so that the default path has something to clear.
  rc()->burst3 = 1;
  kv3302ProgramEdca(ah());
  EXPECT_EQ(rc()->edcaPending, 0u);
  EXPECT_EQ(rc()->burst3, 0u);
  struct Row {
    ULONG profile;
    bool equal_cw;
    int burst;  // 2 or 3, 0 none
  } rows[] = {{1, false, 0}, {0x101, false, 0}, {2, false, 2}, {4, false, 2}, {0, false, 3}, {0, true, 2}};
  for (const Row& r : rows) {
    for (ULONG ac = 0; ac < 4; ac++) {
      rc()->txq[q_[ac]].wmeParams = 1;
      rc()->txq[q_[ac]].cwmin = r.equal_cw ? 15 : 3 + ac;
    }
    rc()->txq[q_[0]].hw11 = r.profile;
    kv3302ProgramEdca(ah());
    EXPECT_EQ(rc()->burst2, r.burst == 2 ? 1u : 0u) << "profile " << r.profile;
    EXPECT_EQ(rc()->burst3, r.burst == 3 ? 1u : 0u) << "profile " << r.profile;
  }
}

}  // namespace
}  // namespace regchiptest
