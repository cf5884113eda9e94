// Frame set-up and start: one table of frames through the management and data entries, with the
// transmit control, the header's Duration and sequence, and what the hardware layer is told.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "kyr/kyr_tx.h"
#include "net80211/ieee80211_crypto.h"
#include "net80211/ieee80211_hw.h"
#include "tx_fixture.h"

// Table rows leave the trailing fields they do not need at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using kyrfake::TxN;
using kyrtest::CtlFrame;
using kyrtest::DataFrame;
using kyrtest::Frame;
using kyrtest::kGroupMac;
using kyrtest::kPeerMac;
using kyrtest::MgmtFrame;
using kyrtest::TxBed;

// What the hardware layer was given for the frame's descriptors.
struct RateSeriesCall {
  // The hook copies the whole array whatever count it was given, so the caller must pass at least
  // four entries; the test checks separately that nseries is 4.
  std::array<kyr_hal_rate_series, 4> series{};
  ULONG rtsrate = 0, rtsdur = 0, flags = 0, durflag = 0, nseries = 0;
  kyr_desc* first = nullptr;
  kyr_desc* last = nullptr;
  int calls = 0;
};

// Installs a hook on the fake hardware layer that writes into out by reference, so out has to
// outlive every send made through this bed. Calls are counted without limit, but only the first
// one leaves its arguments behind.
void CaptureRateSeries(TxBed& b, RateSeriesCall& out) {
  b.hal.On(&kyr_hal_ops::SetupTxRateSeries,
           [&out](kyr_hal*, kyr_desc* ds, kyr_desc* last, ULONG durflag, ULONG rtsrate, ULONG rtsdur,
                  const kyr_hal_rate_series* series, ULONG n, ULONG flags) -> HAL_BOOL {
             // A chain of two fragments makes two calls. Keeping the first means the checks look
             // at the head frame, while calls still reaches 2 for the caller to verify.
             if (out.calls++ > 0) return 1;  // the first fragment's
             std::memcpy(out.series.data(), series, sizeof(out.series));
             out.first = ds;
             out.last = last;
             out.durflag = durflag;
             out.rtsrate = rtsrate;
             out.rtsdur = rtsdur;
             out.nseries = n;
             out.flags = flags;
             return 1;
           });
}

// 802.11 header fields are little-endian: bytes 0xF0, 0xFF read as 0xFFF0. Reading byte by byte
// also needs no alignment.
USHORT Le16(const UCHAR* p) { return (USHORT)(p[0] | p[1] << 8); }

// Long-preamble ACK time only; the short-preamble test reads spAckDuration from the table itself.
ULONG Ack(const TxBed& b, UCHAR rix) { return b.rates.info[rix].lpAckDuration; }
UCHAR Code(const TxBed& b, UCHAR rix) { return b.rates.info[rix].rateCode; }
// The last argument 0 asks for the long preamble. The length is taken as given, so callers add the
// 4-byte FCS themselves where the expected value includes it.
ULONG AirTime(TxBed& b, ULONG len, UCHAR rix) { return kyr_hal_frame_duration(b.hal.ah(), &b.rates, len, rix, 0); }

// Four series from rate control: 54, 36, 12 and 1 Mb/s, 3 tries each.
void FourSeries(TxBed&) {
  // Replaces rate control's answer through the fakes' shared state, not through the bed; the
  // unused parameter only gives the function the signature of an arrange step. The first number of
  // each entry is an index into the rate table, not a rate.
  TxN().find_rate = [](kyr_node*, ULONG, kyr_txseries* s) {
    s[0] = {11, 3, 0};
    s[1] = {9, 3, 0};
    s[2] = {6, 3, 0};
    s[3] = {0, 3, 0};
  };
}

// Fills the eight bytes at the transmit MIC offset with 0xA0 to 0xA7. The frame test compares the
// address of these bytes, not their values, to learn which key was handed down.
void SetKey(ieee80211_key& k, const ieee80211_cipher* cip, USHORT keyix, UCHAR flags = 0) {
  k.wk_cipher = cip;
  k.wk_keyix = keyix;
  k.wk_flags = flags;
  for (int i = 0; i < 8; i++) k.wk_key[IEEE80211_KEY_TXMIC_OFFSET + i] = (UCHAR)(0xA0 + i);
}

// Durations are 16-bit values carried in an int, so -1 cannot collide with a real one.
constexpr int kNoDuration = -1;

// One row of the frame table. Frames and expectations that depend on the bed are functions,
// because each row runs on a bed of its own that does not exist yet when the table is built.
struct FrameCase {
  const char* name;
  std::function<Frame()> frame;
  bool data;                            // kyr_tx_send, else kyr_tx_mgt_send
  std::function<void(TxBed&)> arrange;  // before the send
  // Zero means a single frame. Otherwise the test builds the second fragment from the first one's
  // second frame control byte and links it behind.
  ULONG next_fragment = 0;              // a second fragment of this body length follows
  // expected
  ULONG kind, atype, flags;
  // Signed, because -1 stands for a frame sent without a key index.
  LONG keyix;
  ULONG keytype;
  // For example, CCMP adds 8 + 8 + 4 = 20 bytes. A QoS frame adds only 4 - 2 = 2: its 26-byte
  // header was padded to 28, and the two pad bytes are taken out again.
  ULONG extra_len;  // the frame length grows by this (security header, trailer, MIC, FCS; less the pad)
  // What the transmit control should hold. Series beyond the end of this list are expected to have
  // zero tries.
  std::vector<std::pair<UCHAR, UCHAR>> series;  // rate index and tries
  ULONG ac;                                     // queue by access category
  // Evaluated after the send, against the rate table of that row's bed.
  std::function<int(TxBed&)> duration;          // kNoDuration: the field is left as it was
  int seq = -1;                                 // HT sequence number written, or -1
  // the rate set-up
  ULONG hal_flags = 0;  // protection given to SetupTxRateSeries (RTS 0x04, CTS-to-self 0x08)
  // Called only when hal_flags is not zero, so rows without protection leave it empty.
  std::function<std::pair<ULONG, ULONG>(TxBed&)> rts;  // RTS/CTS rate and duration, when protected
};

std::vector<FrameCase> Cases() {
  auto ack0 = [](TxBed& b) { return (int)Ack(b, 0); };
  const ULONG base = 0x01 | 0x10;  // every frame carries 0x01 and, with an interrupt period of 0, 0x10
  return {
      {"beacon", [] { return MgmtFrame(0x80, kGroupMac, 40); }, false, nullptr, 0, 0x08 | 0x02, 3, base | 0x02, -1, 0,
       4, {{0, 13}}, KYR_WME_AC_BE, [](TxBed&) { return kNoDuration; }},
      {"probe response at the node's lowest rate", [] { return MgmtFrame(0x50, kPeerMac, 60); }, false,
       [](TxBed& b) {
         // The next two rows make this same arrangement but expect index 0. Together they show
         // that the node's lowest rate applies to the probe response and not to probe requests or
         // ATIM frames.
         b.ni.ni_minrate = 0x84;
         TxN().code_to_index = 1;
       },
       0, 0x08, 4, base, -1, 0, 4, {{1, 13}}, KYR_WME_AC_BE, [](TxBed& b) { return (int)Ack(b, 1); }},
      {"probe request at the lowest rate", [] { return MgmtFrame(0x40, kPeerMac, 20); }, false,
       [](TxBed& b) {
         // Set so that using the node's lowest rate would give index 1; the expected index 0
         // proves it was not used.
         b.ni.ni_minrate = 0x84;
         TxN().code_to_index = 1;
       },
       0, 0x08, 7, base, -1, 0, 4, {{0, 13}}, KYR_WME_AC_BE, ack0},
      {"ATIM in ad hoc mode", [] { return MgmtFrame(0x90, kPeerMac, 0); }, false,
       [](TxBed& b) {
         // As for the probe request, index 1 would show up here if the node's lowest rate were
         // taken.
         b.ic->ic_opmode = IEEE80211_OPMODE_IBSS;
         b.ni.ni_minrate = 0x84;
         TxN().code_to_index = 1;
       },
       0, 0x08, 1, base, -1, 0, 4, {{0, 13}}, KYR_WME_AC_BE, ack0},
      {"authentication to a QoS peer", [] { return MgmtFrame(0xB0, kPeerMac, 6); }, false,
       [](TxBed& b) { b.ni.ni_flags |= IEEE80211_NODE_QOS; }, 0, 0x08, 7, base, -1, 0, 4, {{0, 13}}, KYR_WME_AC_VO,
       ack0},
      {"PS-Poll", [] { return CtlFrame(0xA0, 16); }, false, nullptr, 0, 0, 2, base, -1, 0, 4, {{0, 13}},
       KYR_WME_AC_BE, [](TxBed&) { return kNoDuration; }},
      {"group data at the multicast rate", [] { return DataFrame(kGroupMac, 100, 0x08, 0x02); }, true,
       [](TxBed& b) { b.vap->iv_mcast_rate = 11000; }, 0, 0x10 | 0x02, 0, base | 0x02, -1, 0, 4, {{3, 13}},
       KYR_WME_AC_BE, [](TxBed&) { return kNoDuration; }},
      {"unicast data with four series", [] { return DataFrame(kPeerMac, 100); }, true, FourSeries, 0, 0x10, 0, base,
       -1, 0, 4, {{11, 3}, {9, 3}, {6, 3}, {0, 3}}, KYR_WME_AC_BE, [](TxBed& b) { return (int)Ack(b, 11); }},
      {"no choice of rate control falls back to the last rate", [] { return DataFrame(kPeerMac, 100); }, true,
       [](TxBed& b) {
         // A value other than 0, so that the fallback cannot be mistaken for the lowest rate.
         b.an.lastrix = 6;
         TxN().find_rate = [](kyr_node*, ULONG, kyr_txseries* s) { s[0] = {KYR_RIX_NONE, 13, 0}; };
       },
       0, 0x10, 0, base, -1, 0, 4, {{6, 13}}, KYR_WME_AC_BE, [](TxBed& b) { return (int)Ack(b, 6); }},
      {"QoS data of a no-ACK category", [] {
         // 0x88 is the data type with the QoS subtype bit, which makes the header two bytes
         // longer.
         Frame f = DataFrame(kPeerMac, 100, 0x88);
         // The queue is expected to follow this access category, and the no-ACK setting below is
         // made for the same category.
         f.priority = KYR_WME_AC_VI;
         return f;
       },
       true, [](TxBed& b) { b.ic->ic_wme.wme_params[KYR_WME_AC_VI].acp_noack = 1; }, 0, 0x10 | 0x20, 0, base | 0x02,
       -1, 0, 4 - 2, {{0, 13}}, KYR_WME_AC_VI, [](TxBed&) { return kNoDuration; }},
      {"QoS data to an HT peer at the end of the sequence space", [] {
         Frame f = DataFrame(kPeerMac, 100, 0x88);
         f.priority = KYR_WME_AC_VI;
         return f;
       },
       true,
       [](TxBed& b) {
         // With the HT flag the transmit path is expected to write the sequence number itself;
         // data rows without an expected number require the field to stay as it was.
         b.ni.ni_flags |= IEEE80211_NODE_HT;
         // Sequence numbers have 12 bits, so 4095 is the last one. The frame must carry it, and
         // the counter must then wrap to 0.
         b.an.tid[5].seq_next = 4095;
       },
       0, 0x10 | 0x20, 0, base, -1, 0, 4 - 2, {{0, 13}}, KYR_WME_AC_VI, ack0, 4095},
      {"WEP", [] { return DataFrame(kPeerMac, 100, 0x08, 0x41); }, true,
       [](TxBed& b) { SetKey(b.ni.ni_ucastkey, &kyrfake::kCipherWep, 2); }, 0, 0x10 | 0x01, 0, base, 2, 1, 4 + 4 + 4,
       {{0, 13}}, KYR_WME_AC_BE, ack0},
      {"TKIP", [] { return DataFrame(kPeerMac, 100, 0x08, 0x41); }, true,
       [](TxBed& b) { SetKey(b.ni.ni_ucastkey, &kyrfake::kCipherTkip, 3); }, 0, 0x10 | 0x01, 0, base, 3, 3,
       8 + 4 + 8 + 4, {{0, 13}}, KYR_WME_AC_BE, ack0},
      {"TKIP fragment carries no MIC of its own", [] { return DataFrame(kPeerMac, 100, 0x08, 0x41 | 0x04); }, true,
       [](TxBed& b) {
         // The 8-byte TKIP MIC covers the whole unfragmented frame, so this fragment grows by 8 +
         // 4 + 4 = 16 bytes where the unfragmented TKIP row grows by 24.
         SetKey(b.ni.ni_ucastkey, &kyrfake::kCipherTkip, 3);
         // Rate control offers four series, yet the row expects one, index 11 with 13 tries: a
         // fragment keeps the first rate only. Its Duration covers two ACKs and the next
         // fragment's 24 + 60 bytes.
         FourSeries(b);
       },
       60, 0x10 | 0x01 | 0x04, 0, base, 3, 3, 8 + 4 + 4, {{11, 13}}, KYR_WME_AC_BE,
       [](TxBed& b) { return (int)(2 * Ack(b, 11) + AirTime(b, 24 + 60, 11)); }},
      {"TKIP key with software MIC", [] { return DataFrame(kPeerMac, 100, 0x08, 0x41); }, true,
       [](TxBed& b) { SetKey(b.ni.ni_ucastkey, &kyrfake::kCipherTkip, 3, IEEE80211_KEY_SWMIC); }, 0, 0x10 | 0x01, 0,
       base, 3, 3, 8 + 4 + 4, {{0, 13}}, KYR_WME_AC_BE, ack0},
      {"CCMP", [] { return DataFrame(kPeerMac, 100, 0x08, 0x41); }, true,
       [](TxBed& b) { SetKey(b.ni.ni_ucastkey, &kyrfake::kCipherCcmp, 4); }, 0, 0x10 | 0x01, 0, base, 4, 2,
       8 + 8 + 4, {{0, 13}}, KYR_WME_AC_BE, ack0},
      {"group data under the default WEP key", [] { return DataFrame(kGroupMac, 100, 0x08, 0x42); }, true,
       [](TxBed& b) {
         // Selects slot 1 of the network keys, which is the slot filled on the next line.
         b.vap->iv_def_txkey = 1;
         SetKey(b.vap->iv_nw_keys[1], &kyrfake::kCipherWep, 1);
         // A decoy: were the unicast key used for this group frame, the key index and key type
         // would both come out as 3 instead of 1.
         SetKey(b.ni.ni_ucastkey, &kyrfake::kCipherTkip, 3);
       },
       0, 0x10 | 0x02 | 0x01, 0, base | 0x02, 1, 1, 4 + 4 + 4, {{0, 13}}, KYR_WME_AC_BE,
       [](TxBed&) { return kNoDuration; }},
      {"clear frame with a NONE unicast key in the key cache", [] { return DataFrame(kPeerMac, 100); }, true,
       [](TxBed& b) { b.ni.ni_ucastkey.wk_keyix = 5; }, 0, 0x10, 0, base, 5, 0, 4, {{0, 13}}, KYR_WME_AC_BE, ack0},
      {"longer than the RTS threshold", [] { return DataFrame(kPeerMac, 300); }, true,
       [](TxBed& b) {
         // The frame has 24 + 300 bytes before the FCS, well over this threshold.
         b.vap->iv_rtsthreshold = 200;
         FourSeries(b);
       },
       0, 0x10, 0, base | 0x04, -1, 0, 4, {{11, 3}, {9, 3}, {6, 3}, {0, 3}}, KYR_WME_AC_BE,
       [](TxBed& b) { return (int)Ack(b, 11); }, -1, 0x04,
       [](TxBed& b) {
         // The RTS goes out at the control rate that belongs to series 0's rate, index 11, not at
         // that of the protection rate used by the two rows further down.
         const UCHAR cix = b.rates.info[11].controlRate;
         // Header, body and FCS: 328 bytes, the length that is timed on the air.
         const ULONG len = 24 + 300 + 4;
         // RTS: its CTS, the frame at series 0's rate, the ACK of the last series with tries.
         return std::make_pair((ULONG)Code(b, cix), Ack(b, cix) + AirTime(b, len, 11) + Ack(b, 0));
       }},
      {"longer than the RTS threshold to a peer sharing the vendor bit", [] { return DataFrame(kPeerMac, 300); }, true,
       [](TxBed& b) {
         // The threshold is exceeded just as in the previous row, but with bit 0x04 set on both
         // the radio and the node no RTS is expected, neither in the control's flags nor in the
         // hardware flags.
         b.vap->iv_rtsthreshold = 200;
         b.ic->ic_vendor_features |= 0x04;
         b.ni.ni_vendor_cap |= 0x04;
       },
       0, 0x10, 0, base, -1, 0, 4, {{0, 13}}, KYR_WME_AC_BE, ack0},
      {"CTS-to-self on an OFDM rate", [] { return DataFrame(kPeerMac, 100); }, true,
       [](TxBed& b) {
         b.ic->ic_flags |= IEEE80211_F_USEPROT;
         // Mode 1 yields CTS-to-self, which appears only in the flags given to the hardware layer
         // (0x08); the transmit control's own flags stay at the base value.
         b.ic->ic_protmode = 1;
         FourSeries(b);
       },
       0, 0x10, 0, base, -1, 0, 4, {{11, 3}, {9, 3}, {6, 3}, {0, 3}}, KYR_WME_AC_BE,
       [](TxBed& b) { return (int)Ack(b, 11); }, -1, 0x08,
       [](TxBed& b) {
         // Here the control rate comes from the configured protection rate, not from the frame's
         // own rate. The duration has no CTS term, since the station sends the CTS itself: only
         // the frame and the last series' ACK remain.
         const UCHAR cix = b.rates.info[b.sc->protrix].controlRate;
         return std::make_pair((ULONG)Code(b, cix), AirTime(b, 24 + 100 + 4, 11) + Ack(b, 0));
       }},
      {"protection leaves a CCK rate alone", [] { return DataFrame(kPeerMac, 100); }, true,
       [](TxBed& b) {
         b.ic->ic_flags |= IEEE80211_F_USEPROT;
         // Protection is switched on, but the frame goes at index 0, a CCK rate, so no protection
         // flag is expected.
         b.ic->ic_protmode = 2;
       },
       0, 0x10, 0, base, -1, 0, 4, {{0, 13}}, KYR_WME_AC_BE, ack0},
      {"RTS at a rate whose control rate is not set up", [] { return DataFrame(kPeerMac, 300); }, true,
       [](TxBed& b) {
         b.vap->iv_rtsthreshold = 200;
         // The RTS flag is still expected, but with no control rate to look up the rate stays at
         // 24 and the duration at 0, the same pair that unprotected frames are checked for.
         b.rates.info[0].controlRate = KYR_RIX_NONE;
       },
       0, 0x10, 0, base | 0x04, -1, 0, 4, {{0, 13}}, KYR_WME_AC_BE, ack0, -1, 0x04,
       [](TxBed&) { return std::make_pair(24ul, 0ul); }},
      {"aggregate protection", [] { return DataFrame(kPeerMac, 100); }, true,
       [](TxBed&) { kyr_cfg_derived.aggrProtEnable = 1; }, 0, 0x10, 0, base, -1, 0, 4, {{0, 13}}, KYR_WME_AC_BE, ack0,
       -1, 0x04, [](TxBed& b) {
         // Like CTS-to-self this uses the protection rate's control rate, but being an RTS
         // exchange its duration also counts the CTS.
         const UCHAR cix = b.rates.info[b.sc->protrix].controlRate;
         return std::make_pair((ULONG)Code(b, cix), Ack(b, cix) + AirTime(b, 24 + 100 + 4, 0) + Ack(b, 0));
       }},
  };
}

// Puts the global switch set by the aggregate protection row back to 0. As a destructor it also
// runs when a fatal assertion leaves the test early, so later tests do not inherit the setting.
struct Restore {
  ~Restore() { kyr_cfg_derived.aggrProtEnable = 0; }
};

TEST(TxFrames, SetUpControlDurationSequenceAndHardwareCalls) {
  for (const FrameCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop and before the bed, so the switch is reset after every row, once
    // that row's bed is gone.
    Restore restore;
    TxBed b;
    ASSERT_EQ(b.Setup(4), STATUS_SUCCESS);
    if (c.arrange) c.arrange(b);
    RateSeriesCall rs;
    CaptureRateSeries(b, rs);
    // Drops the calls recorded during set-up, so that the first entry of each kind found below
    // belongs to this send.
    b.hal.ClearCalls();

    Frame f = c.frame();
    // The send rewrites header fields in the buffer; this copy supplies the values for fields that
    // must stay untouched, and the original length.
    const std::vector<UCHAR> before = f.bytes;
    wbuf* wb = b.MakeWbuf(f);
    wbuf* second = nullptr;
    if (c.next_fragment) {
      // Clears the More Fragments bit (0x04) so the chain ends here, and keeps the rest: 0x45
      // becomes 0x41, still protected.
      Frame g = DataFrame(kPeerMac, c.next_fragment, 0x08, (UCHAR)(f.bytes[1] & ~0x04));
      // The low four bits of byte 22 are the fragment number.
      g.bytes[22] = 1;  // fragment number 1
      second = b.MakeWbuf(g);
      // The link has to be in place before the send, which is given the head of the chain only.
      wbuf_set_next(wb, second);
    }
    NTSTATUS st = STATUS_UNSUCCESSFUL;
    b.Dpc([&] { st = c.data ? kyr_tx_send(wb) : kyr_tx_mgt_send(wb); });
    ASSERT_EQ(st, STATUS_SUCCESS);
    // Fatal, because everything below reads the control and header of a buffer that must still be
    // queued.
    ASSERT_TRUE(TxN().completed.empty()) << "nothing completes before the chip is done";

    const kyr_tx_control* tc = KYR_TX_CONTROL(wb);
    EXPECT_EQ(tc->kind, c.kind);
    EXPECT_EQ(tc->atype, c.atype);
    EXPECT_EQ(tc->flags, c.flags);
    EXPECT_EQ(tc->keyix, c.keyix);
    EXPECT_EQ(tc->keytype, c.keytype);
    EXPECT_EQ(tc->txq, b.sc->ac2q[c.ac]);
    EXPECT_EQ(wbuf_get_pktlen(wb), before.size() + c.extra_len) << "frame length";
    for (size_t i = 0; i < 4; i++) {
      // A series with no tries is unused, so its rate index is not compared.
      const std::pair<UCHAR, UCHAR> want = i < c.series.size() ? c.series[i] : std::pair<UCHAR, UCHAR>{0, 0};
      EXPECT_EQ(tc->series[i].tries, want.second) << "series " << i;
      if (want.second) {
        EXPECT_EQ(tc->series[i].rix, want.first) << "series " << i;
      }
    }
    const UCHAR* wh = wb->data;
    const int dur = c.duration(b);
    EXPECT_EQ(Le16(wh + 2), dur == kNoDuration ? Le16(&before[2]) : (USHORT)dur) << "Duration";
    if (c.seq >= 0) {
      // The sequence number sits above the four fragment bits: 4095 becomes 0xFFF0.
      EXPECT_EQ(Le16(wh + 22), (USHORT)(c.seq << 4));
      EXPECT_EQ(tc->seqno, c.seq);
      EXPECT_EQ(b.an.tid[tc->tidno].seq_next, (c.seq + 1) % 4096) << "advanced modulo 4,096";
    } else if (c.kind & 0x10) {
      // Checked for data frames only (kind bit 0x10); management and control rows make no claim
      // about the field.
      EXPECT_EQ(Le16(wh + 22), Le16(&before[22])) << "sequence left to the 802.11 layer";
    }

    // One descriptor, set up and filled as the whole frame; the Michael key of the key used.
    const kyrfake::HalCall* sh = b.hal.All("SetupTxDescShort").empty() ? nullptr : b.hal.All("SetupTxDescShort").front();
    ASSERT_NE(sh, nullptr);
    EXPECT_EQ(sh->args[1], wbuf_get_pktlen(wb));
    EXPECT_EQ(sh->args[2], c.atype);
    EXPECT_EQ(sh->args[3], 60u) << "power capped at 60";
    // The recorded arguments are unsigned; the cast brings back -1 for frames without a key.
    EXPECT_EQ((LONG)sh->args[4], c.keyix);
    EXPECT_EQ(sh->args[5], c.keytype);
    EXPECT_EQ(sh->args[6], c.flags);
    // A frame without a key leaves the control's key null, and the hardware layer is then expected
    // to be given the node's unicast key.
    const ieee80211_key* used = tc->key != nullptr ? tc->key : &b.ni.ni_ucastkey;
    // Compares addresses, which tells the default group key from the unicast key even though
    // SetKey writes the same bytes into both.
    EXPECT_EQ(sh->args[7], (std::uint64_t)(uintptr_t)&used->wk_key[IEEE80211_KEY_TXMIC_OFFSET]);
    const kyrfake::HalCall* fill = b.hal.All("FillTxDesc").front();
    EXPECT_EQ(fill->args[2], 1u);
    EXPECT_EQ(fill->args[3], 1u);

    // Rate series and protection.
    ASSERT_EQ(rs.calls, c.next_fragment ? 2 : 1);
    EXPECT_EQ(rs.nseries, 4u);
    EXPECT_EQ(rs.durflag, 1u);
    // The control's no-ACK bit 0x02 is passed on next to the protection flag, so group frames
    // arrive with 0x02 even when unprotected.
    EXPECT_EQ(rs.flags, c.hal_flags | (c.flags & 0x02)) << "protection, and the no-ACK flag along";
    const bool protectedFrame = c.hal_flags != 0;
    for (size_t i = 0; i < 4; i++) {
      SCOPED_TRACE(testing::Message() << "series " << i);
      // Under protection only series 0 reaches the hardware layer with tries. The RTS row still
      // has four series in the transmit control, but three of them must arrive here empty.
      const bool present = i < c.series.size() && c.series[i].second && (!protectedFrame || i == 0);
      EXPECT_EQ(rs.series[i].Tries, present ? c.series[i].second : 0u);
      if (!present) continue;
      EXPECT_EQ(rs.series[i].Rate, Code(b, c.series[i].first));
      EXPECT_EQ(rs.series[i].ChSel, 1u) << "legacy chain mask";
      EXPECT_EQ(rs.series[i].RateFlags, protectedFrame ? 0x01u : 0u);
      // Timed over the length after set-up, so security fields and FCS count: a plain frame of 24
      // + 100 bytes is timed as 128.
      EXPECT_EQ(rs.series[i].PktDuration, AirTime(b, wbuf_get_pktlen(wb), c.series[i].first));
    }
    if (protectedFrame) {
      const auto want = c.rts(b);
      EXPECT_EQ(rs.rtsrate, want.first);
      EXPECT_EQ(rs.rtsdur, want.second);
    } else {
      EXPECT_EQ(rs.rtsrate, 24u) << "no RTS/CTS rate computed";
      EXPECT_EQ(rs.rtsdur, 0u);
    }
    EXPECT_EQ(b.hal.Count("SetTxDescOption"), kyr_cfg_derived.aggrProtEnable ? 1 : 0);
    if (kyr_cfg_derived.aggrProtEnable) {
      EXPECT_EQ(b.hal.Last("SetTxDescOption")->args[1], 8192u);
    }
  }
}

TEST(TxFrames, ShortPreambleTakesTheShortCodeAndAckDuration) {
  TxBed b;
  ASSERT_EQ(b.Setup(4), STATUS_SUCCESS);
  // Short preamble takes both sides: this flag on the radio and the short preamble bit (0x20) in
  // the peer's capabilities.
  b.ic->ic_flags |= IEEE80211_F_SHPREAMBLE;
  b.ni.ni_capinfo |= 0x20;
  TxN().find_rate = [](kyr_node*, ULONG, kyr_txseries* s) { s[0] = {3, 13, 0}; };  // 11 Mb/s CCK
  RateSeriesCall rs;
  CaptureRateSeries(b, rs);
  wbuf* wb = nullptr;
  ASSERT_EQ(b.SendData(DataFrame(kPeerMac, 100), &wb), STATUS_SUCCESS);
  const kyr_rate_table_entry& e = b.rates.info[3];
  EXPECT_EQ(KYR_TX_CONTROL(wb)->shortPreamble, 1u);
  EXPECT_EQ(Le16(wb->data + 2), e.spAckDuration);
  // The short code is the rate code with the table's short-preamble bits added.
  EXPECT_EQ(rs.series[0].Rate, (ULONG)(e.rateCode | e.shortPreamble));
  EXPECT_EQ(rs.series[0].PktDuration, kyr_hal_frame_duration(b.hal.ah(), &b.rates, wbuf_get_pktlen(wb), 3, 1));
  EXPECT_EQ(b.ni.ni_txratecode, (ULONG)(e.rateCode | e.shortPreamble));
  EXPECT_EQ(b.sc->txstats.tx_shortpre, 1u);
  // The long-preamble mark of the radio record turns it off.
  b.ic->ic_flags |= IEEE80211_F_USEBARKER;
  // The capture hook keeps only the first send's values, so for this second frame the test looks
  // at the transmit control alone.
  ASSERT_EQ(b.SendData(DataFrame(kPeerMac, 100), &wb), STATUS_SUCCESS);
  EXPECT_EQ(KYR_TX_CONTROL(wb)->shortPreamble, 0u);
}

struct FailureCase {
  const char* name;
  std::vector<Frame> chain;  // a frame and the fragments behind it
  bool data;
  std::function<void(TxBed&)> arrange;
  // One entry per buffer of the chain, in order; 0x1 is the failed status.
  std::vector<long> status;  // of each buffer: -1 not completed (still queued)
};

TEST(TxFrames, FailedSetUpCompletesTheRestOfTheChainOnce) {
  // Both type bits of the frame control byte are set (0x0C), which is neither management, control
  // nor data.
  Frame bogus = DataFrame(kPeerMac, 50, 0x0C);
  Frame frag1 = DataFrame(kPeerMac, 50, 0x08, 0x05);
  Frame frag2 = DataFrame(kPeerMac, 50, 0x08, 0x05);
  frag2.bytes[22] = 1;
  Frame frag3 = DataFrame(kPeerMac, 50, 0x08, 0x01);
  frag3.bytes[22] = 2;
  // Copied after the fragment number was set, so it differs from the good second fragment only in
  // its frame type.
  Frame bogus2 = frag2;
  bogus2.bytes[0] = 0x0C;
  const FailureCase cases[] = {
      {"frame type of no kind", {bogus}, false, nullptr, {0x1}},
      {"protected frame without a key", {DataFrame(kPeerMac, 50, 0x08, 0x41)}, true, nullptr, {0x1}},
      {"second of three fragments fails", {frag1, bogus2, frag3}, true, nullptr, {-1, 0x1, 0x1}},
      {"encapsulation refuses the frame and completes it", {DataFrame(kPeerMac, 50)}, true,
       [](TxBed&) {
         TxN().encap = [](ieee80211_node*, wbuf* wb) -> wbuf* {
           wb->status |= WBUF_STATUS_TX_FAILED;
           ieee80211_complete_wbuf(wb);
           return nullptr;
         };
       },
       {0x1}},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    TxBed b;
    ASSERT_EQ(b.Setup(4), STATUS_SUCCESS);
    if (c.arrange) c.arrange(b);
    const size_t free_before = b.FreeTxBufs();
    std::vector<wbuf*> wbs;
    for (const Frame& f : c.chain) {
      wbs.push_back(b.MakeWbuf(f));
      // Links each buffer behind the one before it, giving the send the same order as the expected
      // statuses.
      if (wbs.size() > 1) wbuf_set_next(wbs[wbs.size() - 2], wbs.back());
    }
    NTSTATUS st = STATUS_SUCCESS;
    b.Dpc([&] { st = c.data ? kyr_tx_send(wbs[0]) : kyr_tx_mgt_send(wbs[0]); });
    // The chain reports failure even when its first fragment was queued, as in the three-fragment
    // row.
    EXPECT_EQ(st, STATUS_UNSUCCESSFUL);
    size_t sent = 0;
    for (size_t i = 0; i < wbs.size(); i++) {
      EXPECT_EQ(b.CompletedStatus(wbs[i]), c.status[i]) << "buffer " << i;
      // Adds one for each buffer that is still queued. In the three-fragment row sent ends as 1:
      // one transmit buffer is in use and the node count is 1 + 1 = 2.
      sent += c.status[i] == -1;
    }
    EXPECT_EQ(b.FreeTxBufs(), free_before - sent) << "a failed set-up takes no buffer";
    EXPECT_EQ(b.ni.ni_refcnt, 1 + (LONG)sent) << "each completed buffer gave its node reference back";
  }
}

TEST(TxFrames, PacketDurationOfLegacyAndHtRates) {
  TxBed b;
  ASSERT_EQ(b.Setup(4), STATUS_SUCCESS);
  // HT rows: MCS 0, 7, 8 and 15 (rate code 0x80 | MCS), then one legacy row.
  kyr_rate_table ht = kyrfake::MakeRateTable({{KYR_PHY_OFDM, 6500, 0x80, 0, 0, 0},
                                              {KYR_PHY_OFDM, 65000, 0x87, 0, 0, 0},
                                              {KYR_PHY_OFDM, 13000, 0x88, 0, 0, 0},
                                              {KYR_PHY_OFDM, 130000, 0x8F, 0, 0, 0},
                                              {KYR_PHY_OFDM, 54000, 0x0c, 0, 108, 0}});
  // Points the table slot at a local object, which is why the slot is set back before the test
  // ends: the bed outlives this table.
  b.sc->rates[13] = &ht;
  struct Row {
    UCHAR rix;
    // A half guard interval symbol lasts 18/5 us, and the total is rounded up in integers: 15
    // symbols give (270 + 4) / 5 = 54 us, plus 36 us of preamble and training makes 90.
    ULONG is40, halfgi;
    USHORT al;  // aggregate length, or 0 for the frame buffer's own length (1,000 bytes)
    ULONG us;
  };
  // symbols = ceil((8 L + 22) / bits per symbol); 4 us a symbol (3.6 with the half guard
  // interval); 32 us of preamble and 4 us of training per stream.
  const Row rows[] = {
      {0, 0, 0, 0, 309 * 4 + 32 + 4},            // 26 bits: 8022 / 26 = 308.5
      {1, 1, 1, 0, (18 * 15 + 4) / 5 + 32 + 4},  // 540 bits: 8022 / 540 = 14.9
      {2, 1, 0, 0, 75 * 4 + 32 + 8},             // two streams, 108 bits: 8022 / 108 = 74.3
      {3, 0, 0, 0, 16 * 4 + 32 + 8},             // 520 bits: 8022 / 520 = 15.4
      {0, 0, 0, 3000, 924 * 4 + 32 + 4},         // an aggregate: 24022 / 26 = 923.9
  };
  // The 24 header bytes are taken off so that the whole buffer is 1,000 bytes, the length all the
  // rows without an aggregate rest on.
  wbuf* wb = b.MakeWbuf(DataFrame(kPeerMac, 1000 - 24));
  ASSERT_EQ(wbuf_get_pktlen(wb), 1000u);
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "rix " << int(r.rix) << " al " << r.al);
    kyr_buf bf{};
    bf.bf_mpdu = wb;
    if (r.al != 0) {
      // The aggregate length goes with this flag. Rows with al 0 leave both clear, and the
      // buffer's own 1,000 bytes are timed instead.
      bf.bf_state.bfs_flags = KYR_BUF_AGGR;
      bf.bf_state.bfs_al = r.al;
    }
    EXPECT_EQ(kyr_pkt_duration(b.sc.get(), r.rix, &bf, r.is40, r.halfgi, 0), r.us);
  }
  kyr_buf bf{};
  bf.bf_mpdu = wb;
  EXPECT_EQ(kyr_pkt_duration(b.sc.get(), 4, &bf, 0, 0, 0), kyr_hal_frame_duration(b.hal.ah(), &ht, 1000, 4, 0))
      << "a legacy rate is timed by the hardware layer";
  // This buffer was never sent, so nothing else completes it; finishing it by hand gives back the
  // node reference that MakeWbuf took.
  b.Dpc([&] {
    wb->status |= WBUF_STATUS_TX_FAILED;
    ieee80211_complete_wbuf(wb);
  });
  b.sc->rates[13] = &b.rates;

  // The multicast rate by kb/s: the first row that has it, row 0 when none does.
  const kyr_rate_table twice =
      kyrfake::MakeRateTable({{KYR_PHY_CCK, 1000, 0x1b, 0, 2, 0}, {KYR_PHY_OFDM, 6000, 0x0b, 0, 12, 0},
                              {KYR_PHY_OFDM, 6000, 0x0b, 0, 12, 0}});
  // Rows 1 and 2 both carry 6,000 kb/s, and the lower index must win.
  EXPECT_EQ(kyr_rate_kbps_to_index(&twice, 6000), 1);
  // No row has 2,000 kb/s, so the answer is row 0 rather than the nearest rate.
  EXPECT_EQ(kyr_rate_kbps_to_index(&twice, 2000), 0);
}

}  // namespace
