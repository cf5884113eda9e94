// The register chips on the air: the chip layer over the real transport and the simulated chip,
// whose radio is on a medium of the simulated world. The test plays the driver core above the
// hardware layer; world radios and an access point are the other side.
#include <cstring>
#include <deque>
#include <memory>

#include "kyr/kyr_usb_calls.h"
#include "kyr_hal/kyr_desc.h"
#include "kyr_hal/kyr_hal_params.h"
#include "regchip_fixture.h"
#include "world/access_point.h"
#include "world/crypto.h"
#include "world/frame.h"
#include "world/medium.h"
#include "fakes/fake_upper.h"

namespace regchiptest {
namespace {

using sim::crypto::Cipher;

const sim::MacAddr kMe{{0x02, 0x4B, 0x56, 0x00, 0x00, 0x42}};
const sim::MacAddr kAp{{0x02, 0x00, 0x00, 0x00, 0x01, 0x01}};
constexpr int kChannel = 6;

Bytes Seq(std::uint8_t first, std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; i++) b[i] = static_cast<std::uint8_t>(first + i);
  return b;
}

// The security header the 802.11 layer writes in front of the body.
Bytes SecurityHeader(Cipher c, std::uint64_t pn, int keyid) {
  const auto id = static_cast<std::uint8_t>(keyid << 6);
  switch (c) {
    case Cipher::Wep40:
    case Cipher::Wep104:
      return {static_cast<std::uint8_t>(pn >> 16), static_cast<std::uint8_t>(pn >> 8), static_cast<std::uint8_t>(pn), id};
    case Cipher::Tkip:
      return {static_cast<std::uint8_t>(pn >> 8), static_cast<std::uint8_t>(((pn >> 8) | 0x20) & 0x7F),
              static_cast<std::uint8_t>(pn), static_cast<std::uint8_t>(id | 0x20), static_cast<std::uint8_t>(pn >> 16),
              static_cast<std::uint8_t>(pn >> 24), static_cast<std::uint8_t>(pn >> 32), static_cast<std::uint8_t>(pn >> 40)};
    case Cipher::Ccmp:
      return {static_cast<std::uint8_t>(pn), static_cast<std::uint8_t>(pn >> 8), 0, static_cast<std::uint8_t>(id | 0x20),
              static_cast<std::uint8_t>(pn >> 16), static_cast<std::uint8_t>(pn >> 24), static_cast<std::uint8_t>(pn >> 32),
              static_cast<std::uint8_t>(pn >> 40)};
    default:
      return {};
  }
}
// Bytes behind the frame the driver core's frame length counts (ICV or MIC, and the FCS); the
// header adds TKIP's MIC to it.
ULONG Trailer(Cipher c) { return c == Cipher::None ? 4 : c == Cipher::Ccmp ? 12 : 8; }

class Air : public RegChipFixture, public ::testing::WithParamInterface<std::uint16_t> {
 protected:
  Air() : medium_(std::make_unique<sim::Medium>(machine_)) {}
  ~Air() override {
    if (device_ != nullptr) dev().DetachRadio();
    peers_.clear();
  }
  bool kv3302() const { return GetParam() == 0x3302; }

  void Start(std::uint16_t chip) {
    PlugChip(chip);
    dev().AttachRadio(*medium_);
    ASSERT_NE(AttachHal(), nullptr);
    // Onto the test's channel: the front end tunes the radio from the RF words.
    Passive([&] { rc()->rfOps.SetChannel(ah_, 0, kChannel, 1); });
    machine_.RunFor(plat::kMs);
    ASSERT_EQ(dev().tuned_channel(), kChannel);
    Passive([&] {
      ah_->ops.SetMacAddress(ah_, kMe.b.data());
      ah_->ops.WriteAssocId(ah_, kAp.b.data(), 1);
    });
    KYR_HAL_PRIV(ah_)->ah_opmode = 1;
    rc()->curChan.channelFlags = 0xC0;  // 2.4 GHz OFDM
    Settle();
  }
  void Settle() { machine_.RunFor(5 * plat::kMs); }

  sim::Radio& Peer(const sim::MacAddr& mac) {
    peers_.push_back(medium_->Attach("peer " + mac.ToString(), mac));
    peers_.back()->Tune(kChannel);
    return *peers_.back();
  }

  // Installs the cipher's key (pairwise with the AP's address, WEP as default key 0) and gives
  // the world side's key: the AP's, as the authenticator of a TKIP link.
  sim::crypto::Key Install(Cipher c) {
    sim::crypto::Key k;
    k.cipher = c;
    if (c == Cipher::None) return k;
    kyr_hal_keyval v{};
    const bool wep = c == Cipher::Wep40 || c == Cipher::Wep104;
    k.material = Seq(0x30, c == Cipher::Wep40 ? 5 : c == Cipher::Wep104 ? 13 : 16);
    v.kv_type = wep ? 0 : c == Cipher::Tkip ? 4 : 2;
    v.kv_len = static_cast<USHORT>(k.material.size());
    std::memcpy(v.kv_val, k.material.data(), k.material.size());
    if (c == Cipher::Tkip) {
      Bytes mic = Seq(0x70, 16);  // authenticator-to-supplicant, then supplicant-to-authenticator
      k.material.insert(k.material.end(), mic.begin(), mic.end());
      k.authenticator = true;
    }
    HAL_BOOL ok = FALSE;
    Passive([&] { ok = ah_->ops.SetKeyCacheEntry(ah_, wep ? 0 : 5, &v, wep ? nullptr : kAp.b.data(), 0); });
    EXPECT_TRUE(ok);
    // KV3302 turns its front end off while it writes keys; its power timer turns it on 10 ms later.
    machine_.RunFor(20 * plat::kMs);
    EXPECT_TRUE(dev().rf().front_end_on());
    keyix_ = wep ? 0 : 5;
    return k;
  }
  // The transmit Michael key of the station side of a TKIP link.
  static Bytes StaMicKey() { return Seq(0x78, 8); }

  LONG DataQueue(ULONG ac = 0) {
    kyr_hal_txq_info qi{};
    qi.subtype = ac;
    qi.aifs = 2;
    qi.cwmin = 15;
    qi.cwmax = 1023;
    LONG q = -1;
    Passive([&] { q = ah_->ops.SetupTxQueue(ah_, KYR_TXQ_DATA, &qi); });
    return q;
  }
  // Hands a frame (segments) to queue q as the driver core does. keyix 255: none; rate 0: the
  // chip's current rate (acknowledged frames); else that series rate, sent without ACK.
  kyr_desc* Send(LONG q, const std::vector<Bytes>& segs, ULONG pktlen, ULONG keyix, UCHAR rate, ULONG flags = 0,
                 ULONG type = 0) {
    kyr_desc* first = nullptr;
    kyr_desc* prev = nullptr;
    for (std::size_t i = 0; i < segs.size(); i++) {
      bufs_.push_back(segs[i]);
      kyr_desc& d = descs_.emplace_back();
      std::memset(&d, 0, sizeof d);
      d.ds_vdata = bufs_.back().data();
      d.ds_ctl1 = static_cast<std::uint32_t>(segs[i].size()) | (i + 1 < segs.size() ? KYR_TXC1_MORE : 0);
      if (prev != nullptr) prev->ds_next = &d;
      prev = &d;
      if (first == nullptr) first = &d;
    }
    Bytes mic = StaMicKey();
    if (rate != 0) flags |= 0x2;
    Passive([&] {
      const std::uint32_t seg = first->ds_ctl1;  // the set-up first, then FillTxDesc, as the driver core does
      ASSERT_TRUE(ah_->ops.SetupTxDescShort(ah_, first, pktlen, type, 20, keyix, 0, flags, mic.data()));
      ah_->ops.FillTxDesc(ah_, first, seg & KYR_TXC1_SEG_LEN_M, 1, (seg & KYR_TXC1_MORE) == 0, first);
      kyr_hal_rate_series s[4] = {{1, rate != 0 ? rate : UCHAR{0x0B}, 0, 1, 0}, {}, {}, {}};
      ASSERT_TRUE(ah_->ops.SetupTxRateSeries(ah_, first, prev, 0, 0, 0, s, 1, flags));
      const bool fresh = tail_[q] == nullptr;
      if (!fresh) tail_[q]->ds_next = first;
      tail_[q] = prev;
      if (fresh) ah_->ops.SetTxDP(ah_, static_cast<ULONG>(q), first);
      ah_->ops.StartTxDma(ah_, static_cast<ULONG>(q));
    });
    return first;
  }

  // A ring of receive descriptors as the driver core keeps it.
  static constexpr ULONG kRxBuf = 3904;
  void StartReceive(std::size_t n = 32) {
    rx_.assign(n, kyr_desc{});
    rxbufs_.assign(n, Bytes(kRxBuf, 0));
    for (std::size_t i = 0; i < n; i++) {
      rx_[i].ds_vdata = rxbufs_[i].data();
      kyr_hal_setup_rx_desc(ah_, &rx_[i], kRxBuf, 0);
      rx_[i].ds_next = &rx_[(i + 1) % n];
    }
    Passive([&] {
      ah_->ops.SetRxDP(ah_, &rx_[0]);
      ah_->ops.SetRxFilter(ah_, 0x17);
      kyrusb_start_rx(sc_.get());
    });
    Settle();
  }
  struct Rx {
    std::uint32_t s0, s1;
    Bytes frame;
  };
  std::vector<Rx> Received() {
    std::vector<Rx> out;
    while (rx_[rx_next_].ds_rxstatus1 & KYR_RXS1_DONE) {
      kyr_desc& d = rx_[rx_next_];
      const std::uint32_t len = d.ds_rxstatus0 & KYR_RXS0_DATA_LEN_M;
      out.push_back({d.ds_rxstatus0, d.ds_rxstatus1, Bytes(rxbufs_[rx_next_].begin(), rxbufs_[rx_next_].begin() + len)});
      d.ds_rxstatus1 = 0;
      rx_next_ = (rx_next_ + 1) % rx_.size();
    }
    return out;
  }

  std::unique_ptr<sim::Medium> medium_;
  std::vector<std::unique_ptr<sim::Radio>> peers_;
  std::deque<kyr_desc> descs_;
  std::deque<Bytes> bufs_;
  kyr_desc* tail_[6] = {};
  std::vector<kyr_desc> rx_;
  std::vector<Bytes> rxbufs_;
  std::size_t rx_next_ = 0;
  ULONG keyix_ = 255;
};

// ---- transmit: what a world station receives ----

struct TxCase {
  const char* name;
  Cipher cipher;
  std::size_t body;       // payload bytes after the header and security header
  UCHAR rate;             // series rate code (sent without ACK); 0: the chip's current rate
  int air_rate;           // 500 kb/s units on the air
  bool short_preamble;
  bool qos;
  std::size_t transfer;   // expected transfer length
};

TEST_P(Air, TransmitCasesReachAWorldStationAsTheirMpdus) {
  const TxCase cases[] = {
      {"clear at the current rate", Cipher::None, 40, 0, 108, false, false, 11 + 24 + 40},
      {"CCK 11 Mb/s long preamble", Cipher::None, 40, 0x18, 22, false, false, 11 + 24 + 40},
      {"CCK 5.5 Mb/s short preamble", Cipher::None, 40, 0x1D, 11, true, false, 11 + 24 + 40},
      {"OFDM 24 Mb/s", Cipher::None, 40, 0x09, 48, false, false, 11 + 24 + 40},
      {"KV3303 length bytes of a 60-byte transfer", Cipher::None, 25, 0x0B, 12, false, false, 60},
      {"WEP-40", Cipher::Wep40, 50, 0, 108, false, false, 11 + 24 + 4 + 50},
      {"WEP-104", Cipher::Wep104, 50, 0, 108, false, false, 11 + 24 + 4 + 50},
      {"TKIP 100: 11 + 92 + 8", Cipher::Tkip, 60, 0, 108, false, false, 11 + 92 + 8},
      {"CCMP 120 as 108", Cipher::Ccmp, 76, 0, 108, false, false, 11 + 108},
      {"QoS data without its pad", Cipher::None, 30, 0, 108, false, true, 11 + 26 + 30},
  };
  Start(GetParam());
  for (const TxCase& tc : cases) {
    if (tc.qos && !kv3302()) continue;  // KV3303 sends QoS frames as they come
    SCOPED_TRACE(tc.name);
    sim::crypto::Key world = Install(tc.cipher);
    std::vector<std::pair<sim::Bytes, sim::RxInfo>> heard;
    sim::Radio& ap = Peer(kAp);
    ap.OnReceive([&](const sim::Bytes& f, const sim::RxInfo& info) {
      if (f.size() >= 16 && sim::MacAddr::From(&f[10]) == kMe && (f[0] & 0x0C) == 0x08) heard.push_back({f, info});
    });
    const std::uint8_t fl = sim::wifi::kToDs | (tc.cipher == Cipher::None ? 0 : sim::wifi::kProtected);
    Bytes frame = sim::DataHeader(tc.qos ? sim::wifi::kQosData : sim::wifi::kData, fl, kAp, kMe, kAp);
    frame[2] = 0x34;  // a Duration the chip layer must clear
    frame[3] = 0x12;
    if (tc.qos) frame.insert(frame.end(), {0x05, 0x00, 0x00, 0x00});  // QoS control (TID 5), then the pad
    const Bytes iv = SecurityHeader(tc.cipher, 9, 0);
    frame.insert(frame.end(), iv.begin(), iv.end());
    const Bytes payload = Seq(0x40, tc.body);
    frame.insert(frame.end(), payload.begin(), payload.end());
    const LONG q = DataQueue();
    ASSERT_GE(q, 0);
    const std::uint64_t journal = dev().tx_journal_total();
    // The driver core's length leaves the QoS header's pad out.
    Send(q, {frame}, static_cast<ULONG>(frame.size() - (tc.qos ? 2 : 0)) + Trailer(tc.cipher),
         tc.cipher == Cipher::None ? 255 : keyix_, tc.rate);
    machine_.RunFor(30 * plat::kMs);
    ASSERT_EQ(dev().tx_journal_total(), journal + 1);
    const auto& rec = dev().tx_journal().back();
    EXPECT_EQ(rec.error, "");
    EXPECT_EQ(rec.length, tc.transfer);
    ASSERT_EQ(heard.size(), 1u);
    const auto& [air, info] = heard[0];
    EXPECT_EQ(info.rate, tc.air_rate);
    EXPECT_EQ(info.short_preamble, tc.short_preamble);
    EXPECT_EQ(air[2] | air[3] << 8, 0) << "Duration cleared";
    EXPECT_TRUE(rec.done);
    EXPECT_EQ(rec.acked, tc.rate == 0) << "acknowledged unless sent without ACK";
    sim::Bytes plain = air;
    if (tc.cipher != Cipher::None) {
      std::uint64_t pn = 0;
      ASSERT_EQ(sim::crypto::Decrypt(world, air, &plain, true, &pn), sim::crypto::RxResult::Ok)
          << sim::crypto::RxResultName(sim::crypto::Decrypt(world, air, &plain, false));
      if (tc.cipher == Cipher::Tkip || tc.cipher == Cipher::Ccmp) {
        EXPECT_EQ(pn, 9u) << "the driver's packet number";
      }
    }
    const std::size_t hdr = tc.qos ? 26 : 24;
    ASSERT_EQ(plain.size(), hdr + tc.body);
    EXPECT_EQ(Bytes(plain.begin() + hdr, plain.end()), payload);
    if (tc.qos) {
      EXPECT_EQ(plain[24], 0x05);
    }
    Passive([&] {
      ah_->ops.StopTxDma(ah_, static_cast<ULONG>(q));
      ah_->ops.ResetKeyCacheEntry(ah_, static_cast<USHORT>(keyix_ == 255 ? 0 : keyix_));
      rc()->txq[q].type = KYR_TXQ_INACTIVE;
    });
    peers_.clear();
    tail_[q] = nullptr;
  }
}

TEST_P(Air, OversizedChainStaysOffTheAirAndTheNextFrameGoes) {
  Start(GetParam());
  int heard = 0;
  Peer(kAp).OnReceive([&](const sim::Bytes& f, const sim::RxInfo&) {
    if (f.size() >= 16 && sim::MacAddr::From(&f[10]) == kMe) heard++;
  });
  const LONG q = DataQueue();
  Bytes head = sim::DataHeader(sim::wifi::kData, sim::wifi::kToDs, kAp, kMe, kAp);
  head.resize(2200, 0x11);
  kyr_desc* big = Send(q, {head, Bytes(2200, 0x22)}, 4404, 255, 0);
  Bytes small = sim::DataHeader(sim::wifi::kData, sim::wifi::kToDs, kAp, kMe, kAp);
  small.resize(60, 0x33);
  Send(q, {small}, 64, 255, 0);
  machine_.RunFor(30 * plat::kMs);
  EXPECT_EQ(heard, 1);
  EXPECT_TRUE(big->ds_txstatus1 & 1) << "completed";
  ASSERT_EQ(dev().tx_journal().size(), 1u);
  EXPECT_EQ(dev().tx_journal()[0].mpdu.size(), 60u);
}

// A frame nobody acknowledges is retried on the air; its completion comes back as a retry report
// with the count, which the chip layer counts for its rate step, and an interrupt notice.
TEST_P(Air, UnacknowledgedFrameComesBackAsARetryReport) {
  Start(GetParam());
  const sim::MacAddr nobody{{0x02, 0x00, 0x00, 0x00, 0x07, 0x07}};
  int attempts = 0;
  Peer(kAp).OnReceive([&](const sim::Bytes& f, const sim::RxInfo&) {
    if (f.size() >= 16 && sim::MacAddr::From(&f[10]) == kMe) attempts++;
  });
  const ULONG reports = rc()->rs_retries, total = rc()->msgRetryTotal, notices = rc()->msgIntr;
  const LONG q = DataQueue();
  Bytes f = sim::DataHeader(sim::wifi::kData, sim::wifi::kToDs, nobody, kMe, nobody);
  f.resize(60, 0x33);
  Send(q, {f}, 64, 255, 0);
  machine_.RunFor(100 * plat::kMs);
  ASSERT_EQ(dev().tx_journal().size(), 1u);
  EXPECT_TRUE(dev().tx_journal()[0].done);
  EXPECT_FALSE(dev().tx_journal()[0].acked);
  EXPECT_EQ(dev().tx_journal()[0].retries, 7);
  EXPECT_EQ(attempts, 8);
  EXPECT_EQ(rc()->rs_retries - reports, 1u);
  EXPECT_EQ(rc()->msgRetryTotal - total, 7u);
  EXPECT_EQ(rc()->msgIntr - notices, 1u);
}

// KV3302: a QoS data frame on the voice queue with its burst flag carries the queue's TXOP limit
// in its Duration, and the queue number in header byte 4.
TEST_P(Air, Kv3302BurstQueueWritesItsTxopIntoTheDuration) {
  if (!kv3302()) GTEST_SKIP() << "KV3302 only";
  Start(GetParam());
  std::vector<sim::Bytes> heard;
  Peer(kAp).OnReceive([&](const sim::Bytes& f, const sim::RxInfo&) {
    if (f.size() >= 16 && sim::MacAddr::From(&f[10]) == kMe && f[0] == 0x88) heard.push_back(f);
  });
  LONG q[4];
  for (ULONG ac = 0; ac < 4; ac++) {
    kyr_hal_txq_info qi{};
    qi.subtype = ac;
    qi.aifs = 2;
    qi.cwmin = 15;
    qi.cwmax = 1023;
    qi.wmeParams = 1;
    qi.qwords[2] = ac == 3 ? 1504 : 0;
    Passive([&] { q[ac] = ah_->ops.SetupTxQueue(ah_, KYR_TXQ_DATA, &qi); });
  }
  rc()->burst3 = 1;
  Bytes f = sim::DataHeader(sim::wifi::kQosData, sim::wifi::kToDs, kAp, kMe, kAp);
  f.insert(f.end(), {0x06, 0x00, 0x00, 0x00});
  f.resize(80, 0x44);
  std::vector<Bytes> transfers;
  dev().on_transmit = [&](const std::vector<std::uint8_t>& t) { transfers.push_back(t); };
  Send(q[3], {f}, 78 + 4, 255, 0);
  machine_.RunFor(30 * plat::kMs);
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0][2] | heard[0][3] << 8, 1504) << "the TXOP limit";
  ASSERT_EQ(transfers.size(), 1u);
  EXPECT_EQ(transfers[0][4] >> 6, q[3]) << "queue bits";
  EXPECT_EQ(heard[0].size(), 78u) << "the pad left out";
}

// ---- receive: world frames in the descriptors ----

TEST_P(Air, WorldFramesArriveDecryptedWithTheChipsRssiForTheLink) {
  Start(GetParam());
  StartReceive();
  sim::Radio& ap = Peer(kAp);
  medium_->SetPathLoss(ap, *dev().radio(), 90);  // 15 dBm - 90 = -75 dBm: 20 dB above the noise floor
  const int rssi = (rc()->powerControl & 3) == 1 ? (kv3302() ? 35 : 35) : 20;
  for (Cipher c : {Cipher::None, Cipher::Wep40, Cipher::Wep104, Cipher::Tkip, Cipher::Ccmp}) {
    SCOPED_TRACE(sim::crypto::CipherName(c));
    sim::crypto::Key world = Install(c);
    sim::Bytes frame = sim::DataHeader(sim::wifi::kData, sim::wifi::kFromDs, kMe, kAp, kAp);
    const Bytes payload = Seq(0x50, 64);
    frame.insert(frame.end(), payload.begin(), payload.end());
    world.tx_seq = 7;
    const sim::Bytes air = c == Cipher::None ? frame : sim::crypto::Encrypt(world, frame);
    ap.Transmit(air, sim::TxParams{});
    machine_.RunFor(20 * plat::kMs);
    auto rx = Received();
    ASSERT_EQ(rx.size(), 1u);
    EXPECT_EQ(rx[0].s1, KYR_RXS1_DONE | KYR_RXS1_FRAME_RX_OK);
    EXPECT_EQ(static_cast<int>(rx[0].s0 >> 20), rssi);
    const std::size_t iv = c == Cipher::None ? 0 : (c == Cipher::Wep40 || c == Cipher::Wep104 ? 4 : 8);
    const Bytes& got = rx[0].frame;
    ASSERT_EQ(got.size(), air.size() + 4) << "frame and FCS, security header and trailer places kept";
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 24 + iv), Bytes(air.begin(), air.begin() + 24 + iv));
    EXPECT_EQ(Bytes(got.begin() + 24 + iv, got.begin() + 24 + iv + payload.size()), payload) << "body in the clear";
    if (c != Cipher::None) Passive([&] { ah_->ops.ResetKeyCacheEntry(ah_, static_cast<USHORT>(keyix_)); });
  }
  // A frame under a key the chip does not hold: a decryption error, the frame as received.
  sim::crypto::Key other;
  other.cipher = Cipher::Ccmp;
  other.material = Seq(0x99, 16);
  Install(Cipher::Ccmp);
  sim::Bytes frame = sim::DataHeader(sim::wifi::kData, sim::wifi::kFromDs, kMe, kAp, kAp);
  frame.resize(80, 0x5A);
  const sim::Bytes air = sim::crypto::Encrypt(other, frame);
  ap.Transmit(air, sim::TxParams{});
  machine_.RunFor(20 * plat::kMs);
  auto rx = Received();
  ASSERT_EQ(rx.size(), 1u);
  EXPECT_EQ(rx[0].s1, KYR_RXS1_DONE | KYR_RXS1_DECRYPT_ERR);
  EXPECT_EQ(Bytes(rx[0].frame.begin(), rx[0].frame.end() - 4), air);
}

// KV3302's strong-signal gain (PHY 0x32C) makes the chip read the signal byte 30 lower on 2.4 GHz;
// the receive path adds the 30 back, so the RSSI for a link is the same in either gain.
TEST_P(Air, StrongSignalGainKeepsTheRssiOfTheLink) {
  if (!kv3302()) GTEST_SKIP() << "the strong-signal gain is KV3302's GainControl";
  Start(GetParam());
  StartReceive();
  sim::Radio& ap = Peer(kAp);
  medium_->SetPathLoss(ap, *dev().radio(), 80);  // 15 dBm - 80 = -65 dBm: 30 dB above the noise floor
  auto rssi_now = [&] {
    sim::Bytes frame = sim::DataHeader(sim::wifi::kData, sim::wifi::kFromDs, kMe, kAp, kAp);
    frame.resize(60, 0x11);
    ap.Transmit(frame, sim::TxParams{});
    machine_.RunFor(20 * plat::kMs);
    auto rx = Received();
    return rx.size() == 1 ? static_cast<int>(rx[0].s0 >> 20) : -1;
  };
  auto gain_control = [&](std::uint8_t avg) {
    rc()->signalAvg = avg;
    rc()->signalCount = 10;
    rc()->gainCtlCount = 30;
    Passive([&] { kv3302RfGainControl(ah_); });
  };
  const int normal = rssi_now();
  EXPECT_EQ(normal, 30);  // signal byte ceil(10 x 30 / 9) = 34, RSSI 34 x 9 / 10 = 30
  gain_control(100);
  ASSERT_EQ(rc()->powerControl & 3, 1) << "strong-signal setting";
  EXPECT_EQ(dev().Phy(0x32C), 0x0A);
  EXPECT_EQ(rssi_now(), normal);
  gain_control(10);
  ASSERT_EQ(rc()->powerControl & 3, 0);
  EXPECT_EQ(dev().Phy(0x32C), 0x06);
  EXPECT_EQ(rssi_now(), normal);
}

TEST_P(Air, FilterAndTransferFormsInStationAndMonitorMode) {
  Start(GetParam());
  StartReceive();
  sim::Radio& ap = Peer(kAp);
  const sim::MacAddr other{{0x02, 0x00, 0x00, 0x00, 0x09, 0x09}};
  auto data_to = [&](const sim::MacAddr& a1, std::size_t n) {
    sim::Bytes f = sim::DataHeader(sim::wifi::kData, sim::wifi::kFromDs, a1, kAp, kAp);
    f.resize(n, 0x61);
    return f;
  };
  // Station mode: to us, broadcast and a beacon pass; another station's frame does not.
  sim::Bytes beacon = sim::MgmtHeader(sim::wifi::kBeacon, sim::MacAddr::Broadcast(), kAp, kAp);
  beacon.resize(60, 0);
  const std::vector<sim::Bytes> frames = {data_to(kMe, 100), data_to(other, 100), data_to(sim::MacAddr::Broadcast(), 100),
                                          beacon};
  for (const auto& f : frames) {
    ap.Transmit(f, sim::TxParams{});
    machine_.RunFor(5 * plat::kMs);
  }
  machine_.RunFor(10 * plat::kMs);
  auto rx = Received();
  ASSERT_EQ(rx.size(), 3u);
  EXPECT_EQ(rx[0].frame.size(), 104u);
  EXPECT_EQ(rx[1].frame[4], 0xFF);
  EXPECT_EQ(rx[2].frame[0], 0x80);

  // Monitor mode (0x674 bit 0): everything; records packed three to a transfer, and single
  // records whose lengths would look like the first part of a split transfer.
  KYR_HAL_PRIV(ah_)->ah_opmode = 8;
  Passive([&] { ah_->ops.SetRxFilter(ah_, 0); });
  Settle();
  const auto tagged = [&] { return dev().rx_counters().tagged_transfers; };
  const auto split = [&] { return dev().rx_counters().split_transfers; };
  const std::size_t untagged = dev().rx_counters().transfers;
  EXPECT_EQ(tagged(), 0u) << "single records go untagged";
  EXPECT_EQ(untagged, 3u);
  sim::TxParams once;
  once.no_ack = true;
  once.rate = 108;
  // Three records collected into one tagged transfer.
  dev().rx_packing = {3, 20 * plat::kMs, false};
  for (std::size_t n : {200u, 300u, 400u}) ap.Transmit(data_to(other, n), once);
  machine_.RunFor(30 * plat::kMs);
  EXPECT_EQ(tagged(), 1u);
  EXPECT_EQ(split(), 0u);
  // A single record of 495 + 4 + 10 = 509 bytes would read as the first part of a split
  // transfer: it goes tagged, as a split transfer (the record, then the tail).
  dev().rx_packing = {1, 0, false};
  ap.Transmit(data_to(other, 495), once);
  machine_.RunFor(20 * plat::kMs);
  EXPECT_EQ(tagged(), 2u);
  EXPECT_EQ(split(), 1u);
  EXPECT_EQ(dev().rx_counters().transfers, untagged + 1 + 2);
  rx = Received();
  std::vector<std::size_t> sizes;
  for (const auto& r : rx) sizes.push_back(r.frame.size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{204, 304, 404, 499}));
}

// ---- beacons and beacon miss ----

TEST_P(Air, AdhocPeerHearsTheBeaconEveryIntervalWithTheDither) {
  Start(GetParam());
  std::vector<std::pair<plat::VTime, std::uint64_t>> beacons;
  Peer(kAp).OnReceive([&](const sim::Bytes& f, const sim::RxInfo&) {
    if (f.size() >= 32 && f[0] == 0x80 && sim::MacAddr::From(&f[10]) == kMe) beacons.push_back({Now(), sim::Le64(&f[24])});
  });
  KYR_HAL_PRIV(ah_)->ah_opmode = 0;
  LONG b = -1;
  Passive([&] {
    ah_->ops.BeaconInit(ah_, 0, 0x800064);
    b = ah_->ops.SetupTxQueue(ah_, KYR_TXQ_BEACON, nullptr);
  });
  ASSERT_EQ(b, kv3302() ? 5 : 3);
  Bytes beacon = sim::MgmtHeader(sim::wifi::kBeacon, sim::MacAddr::Broadcast(), kMe, kMe);
  beacon.resize(beacon.size() + 8, 0);
  beacon.insert(beacon.end(), {0x64, 0x00, 0x02, 0x00, 0x00, 0x03, 'k', 'v', '2'});
  bufs_.push_back(beacon);
  kyr_desc& d = descs_.emplace_back();
  std::memset(&d, 0, sizeof d);
  d.ds_vdata = bufs_.back().data();
  Passive([&] {
    ah_->ops.SetupTxDescShort(ah_, &d, static_cast<ULONG>(beacon.size() + 4), 0, 20, 255, 0, 0x2, nullptr);
    ah_->ops.FillTxDesc(ah_, &d, static_cast<ULONG>(beacon.size()), 1, 1, &d);
    ah_->ops.SetTxDP(ah_, static_cast<ULONG>(b), &d);
    ah_->ops.StartTxDma(ah_, static_cast<ULONG>(b));
  });
  ASSERT_TRUE(machine_.RunUntil([&] { return dev().beacon_loads() == 1; }, 500 * plat::kMs));
  EXPECT_EQ(dev().beacon(), beacon);
  const plat::VTime t0 = Now();
  machine_.RunFor(3 * plat::kSec);
  ASSERT_GE(beacons.size(), 28u);
  ASSERT_LE(beacons.size(), 31u);
  int longer = 0, shorter = 0;
  for (std::size_t i = 1; i < beacons.size(); i++) {
    const double tu = static_cast<double>(beacons[i].first - beacons[i - 1].first) / (1024.0 * plat::kUs);
    EXPECT_NEAR(tu, 100.0, 1.6) << i;
    longer += tu > 100.4;
    shorter += tu < 99.6;
    EXPECT_GT(beacons[i].second, beacons[i - 1].second) << "TSF stamped";
  }
  EXPECT_GT(longer, 0) << "interval + 1 from the dither";
  EXPECT_GT(shorter, 0) << "interval - 1 from the dither";
  EXPECT_GE(beacons.front().first, t0 - 110 * plat::kMs);
  // Station mode again: the beacon queue stops and beaconing with it.
  const std::size_t mark = dev().journal().size();
  Passive([&] { ah_->ops.StopTxDma(ah_, static_cast<ULONG>(b)); });
  EXPECT_EQ(rc()->beaconMode, 0u);
  // KV3302 leaves the 0x520 rewrite to its tick; KV3303 writes it inside StopTxDma.
  auto wrote520 = [&] {
    const auto& j = dev().journal();
    for (std::size_t i = mark; i < j.size(); i++)
      if (j[i].write && j[i].address == 0x9520 && j[i].value == 0x64) return true;
    return false;
  };
  EXPECT_EQ((rc()->beaconFlags & KH_BCN_REWRITE) != 0, kv3302());
  EXPECT_EQ(wrote520(), !kv3302());
  machine_.RunFor(50 * plat::kMs);
  EXPECT_TRUE(wrote520()) << "the interval alone, beaconing off";
  EXPECT_EQ(rc()->beaconFlags & KH_BCN_REWRITE, 0);
  const std::size_t n = beacons.size();
  machine_.RunFor(500 * plat::kMs);
  EXPECT_EQ(beacons.size(), n);
}

struct MissCase {
  const char* name;
  std::uint16_t chip;
  USHORT threshold;
  ULONG mask;
  ULONG opmode;
  int intervals;  // expected intervals of silence before the upcall; 0 = never
};

class BeaconMiss : public Air {};

TEST_P(BeaconMiss, UpcallAfterTheAccessPointFallsSilent) {
  const MissCase cases[] = {
      {"KV3302 default threshold", 0x3302, 10, 0x40000, 1, 30}, {"KV3303 default threshold", 0x3303, 10, 0x40000, 1, 50},
      {"KV3302 threshold 40", 0x3302, 40, 0x40000, 1, 40},      {"KV3303 threshold 40", 0x3303, 40, 0x40000, 1, 50},
      {"KV3302 mask without the bit", 0x3302, 10, 0, 1, 0},     {"KV3303 ad hoc mode", 0x3303, 10, 0x40000, 0, 0},
  };
  const MissCase& mc = cases[GetParam()];
  SCOPED_TRACE(mc.name);
  Start(mc.chip);
  sim::ApConfig cfg;
  cfg.bssid = kAp;
  cfg.channel = kChannel;
  sim::AccessPoint ap(*medium_, cfg);
  StartReceive();
  KYR_HAL_PRIV(ah_)->ah_opmode = mc.opmode;
  rc()->bmissThreshold = mc.threshold;
  Passive([&] { ah_->ops.SetInterrupts(ah_, mc.mask); });
  machine_.RunFor(2 * plat::kSec);
  Received();
  EXPECT_EQ(usbfake::Count("kyr_beacon_miss"), 0) << "beacons heard";
  ap.SetSilent(true);
  const plat::VTime t0 = Now();
  const bool raised = machine_.RunUntil(
      [&] {
        Received();
        return usbfake::Count("kyr_beacon_miss") == 1;
      },
      7 * plat::kSec);
  if (mc.intervals == 0) {
    EXPECT_FALSE(raised);
    return;
  }
  ASSERT_TRUE(raised);
  const double after = static_cast<double>(Now() - t0) / plat::kMs;
  EXPECT_GE(after, 100.0 * (mc.intervals - 1));
  EXPECT_LE(after, 100.0 * (mc.intervals + 1));
}

// ---- radio switch and contention registers through the system thread ----

// The switch is an input: the driver's poll sees it go off and asks the RF back-end to turn the
// front end off (SetRfPower 2); the front end then keeps the radio silent.
TEST_P(Air, SwitchOffKeepsTheRadioSilent) {
  Start(GetParam());
  int heard = 0;
  Peer(kAp).OnReceive([&](const sim::Bytes& f, const sim::RxInfo&) {
    if (f.size() >= 16 && sim::MacAddr::From(&f[10]) == kMe) heard++;
  });
  kyr_hal_params params = kyr_hal_params_default;
  params.radioSwitch = 1;
  kyr_hal_set_params(&params);
  auto poll = [&] {
    UCHAR c = 0;
    Passive([&] { c = kv3302() ? kv3302PollRadioSwitch(ah_) : kv3303PollRadioSwitch(ah_); });
    return c;
  };
  EXPECT_EQ(poll(), 1);
  dev().SetRadioSwitch(false);
  EXPECT_EQ(poll(), 1) << "one true poll";
  EXPECT_EQ(poll(), 0);
  ULONG gpio = 0;
  Passive([&] { gpio = ah_->ops.GpioGet(ah_, 0); });
  EXPECT_EQ(gpio, 1u);
  kyr_hal_set_params(&kyr_hal_params_default);
  const LONG q = DataQueue();
  Bytes f = sim::DataHeader(sim::wifi::kData, sim::wifi::kToDs, kAp, kMe, kAp);
  f.resize(60, 0x33);
  Send(q, {f}, 64, 255, 0);
  machine_.RunFor(30 * plat::kMs);
  EXPECT_EQ(heard, 0);
  ASSERT_EQ(dev().tx_journal().size(), 1u);
  EXPECT_EQ(dev().tx_journal()[0].error, "radio off");
  Passive([&] { rc()->rfOps.SetRfPower(ah_, 1); });
  machine_.RunFor(plat::kMs);
  Send(q, {f}, 64, 255, 0);
  machine_.RunFor(30 * plat::kMs);
  EXPECT_EQ(heard, 1);
}

TEST_P(Air, Kv3302ResetTxQueueProgramsContentionRegistersFromTheTick) {
  if (!kv3302()) GTEST_SKIP() << "KV3302 only";
  Start(GetParam());
  LONG q[4];
  for (ULONG ac = 0; ac < 4; ac++) {
    kyr_hal_txq_info qi{};
    qi.subtype = ac;
    qi.aifs = 1 + ac;
    qi.cwmin = (4u << ac) - 1;
    qi.cwmax = 255;
    qi.wmeParams = 1;
    Passive([&] { q[ac] = ah_->ops.SetupTxQueue(ah_, KYR_TXQ_DATA, &qi); });
    ASSERT_EQ(q[ac], static_cast<LONG>(ac));
  }
  machine_.RunFor(50 * plat::kMs);
  Passive([&] { EXPECT_TRUE(ah_->ops.ResetTxQueue(ah_, 2)); });
  EXPECT_EQ(rc()->edcaPending, 1u);
  ASSERT_TRUE(machine_.RunUntil([&] { return rc()->edcaPending == 0; }, 100 * plat::kMs)) << "the tick ran it";
  Settle();
  auto reg32 = [&](std::uint16_t r) {
    return static_cast<std::uint32_t>(dev().Reg(0x9000 + r + 2)) << 16 | dev().Reg(0x9000 + r);
  };
  for (int i = 0; i < 4; i++) EXPECT_EQ(reg32(static_cast<std::uint16_t>(0xB00 + 4 * i)), (255u << 16) + (4u << i) - 1) << i;
  EXPECT_EQ(reg32(0xB10), (10u + 9 * 2) << 16 | (10u + 9 * 1));
  EXPECT_EQ(reg32(0xB14), (10u + 9 * 4) << 16 | (10u + 9 * 3));
  EXPECT_EQ(reg32(0xB20), 0x1430824u);
}

std::string ChipParamName(const ::testing::TestParamInfo<std::uint16_t>& info) { return ChipName(info.param); }
INSTANTIATE_TEST_SUITE_P(Chips, Air, ::testing::Values(0x3302, 0x3303), ChipParamName);
std::string MissCaseName(const ::testing::TestParamInfo<std::uint16_t>& info) {
  static const char* const names[] = {"Kv3302Default", "Kv3303Default", "Kv3302Threshold40",
                                      "Kv3303Threshold40", "MaskWithoutTheBit", "AdhocMode"};
  return names[info.param];
}
INSTANTIATE_TEST_SUITE_P(Cases, BeaconMiss, ::testing::Values(0, 1, 2, 3, 4, 5), MissCaseName);

}  // namespace
}  // namespace regchiptest
