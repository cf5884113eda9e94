// KV3301 frames on the air: the driver's frames encrypted by the firmware model and decrypted by a
// world peer with the world's own ciphers, the world's frames decrypted with verdicts into the
// receive descriptors, the receive filter, beacon-miss detection and ad hoc beacons.
#include <platform/faults.h>

#include "kv3301_world.h"
#include "kyr/kyr_usb_calls.h"
#include "world/access_point.h"

namespace kv3301world {
namespace {

using sim::crypto::Cipher;
// Both the BSSID the driver is associated with and the address of the peer radio, so frames the
// peer sends pass as the access point's.
const sim::MacAddr kAp{{0x02, 0x00, 0x00, 0x00, 0x01, 0x01}};
// Has to match kCh6, the channel the fixture resets onto; a peer tuned elsewhere would not share
// the driver's channel.
constexpr int kChannel = 6;

struct Air : World {
  sim::MacAddr me;
  // The order matters: the attach creates hal_, which the later calls use, the channel list must
  // be there before the reset onto one of its entries, and the BSSID and association id 1 are
  // written before that reset.
  Air() {
    Start();
    me = kv3301().mac_address();
    Channels({kCh1, kCh6, kCh36});
    Passive([&] { hal_->ops.WriteAssocId(hal_, kAp.b.data(), 1); });
    EXPECT_TRUE(ResetTo(kCh6));
  }
  Bytes Payload() const {
    // A SNAP header for IPv4 and 40 bytes of a pattern that wraps at 256 (the last is 39 x 7 =
    // 273, stored as 17), so a shifted or cut body does not compare equal.
    Bytes p;
    sim::AppendSnap(p, 0x0800);
    for (int i = 0; i < 40; i++) p.push_back(static_cast<UCHAR>(i * 7));
    return p;
  }
};

// What the firmware appends to a frame of the cipher: the ICV, and TKIP's and CCMP's MIC.
ULONG Trailer(Cipher c) {
  // TKIP's 12 are the 8-byte MIC and the 4-byte ICV. The value is added to the frame length given
  // to the hardware layer, not to the bytes handed over.
  switch (c) {
    case Cipher::Wep40:
    case Cipher::Wep104: return 4;
    case Cipher::Tkip: return 12;
    case Cipher::Ccmp: return 8;
    default: return 0;
  }
}

// The security header the 802.11 layer writes before handing the frame down.
Bytes SecurityHeader(Cipher c, std::uint64_t pn, int keyid) {
  // The key id sits in the top two bits of the header's fourth byte; TKIP and CCMP also set 0x20
  // there, which announces the extended, 8-byte form.
  const auto id = static_cast<UCHAR>(keyid << 6);
  switch (c) {
    case Cipher::Wep40:
    case Cipher::Wep104:
      return {static_cast<UCHAR>(pn >> 16), static_cast<UCHAR>(pn >> 8), static_cast<UCHAR>(pn), id};
    case Cipher::Tkip:
      // TKIP puts the second-lowest byte of the counter first, then a byte derived from it that
      // avoids weak RC4 keys, then the lowest byte. Packet number 1 with key id 0 gives 00 20 01
      // 20 and four zero bytes.
      return {static_cast<UCHAR>(pn >> 8), static_cast<UCHAR>(((pn >> 8) | 0x20) & 0x7f), static_cast<UCHAR>(pn),
              static_cast<UCHAR>(id | 0x20), static_cast<UCHAR>(pn >> 16), static_cast<UCHAR>(pn >> 24),
              static_cast<UCHAR>(pn >> 32), static_cast<UCHAR>(pn >> 40)};
    case Cipher::Ccmp:
      // CCMP writes the packet number low byte first around the reserved byte and the key id byte:
      // number 1 gives 01 00 00 20 and four zero bytes.
      return {static_cast<UCHAR>(pn), static_cast<UCHAR>(pn >> 8), 0, static_cast<UCHAR>(id | 0x20),
              static_cast<UCHAR>(pn >> 16), static_cast<UCHAR>(pn >> 24), static_cast<UCHAR>(pn >> 32),
              static_cast<UCHAR>(pn >> 40)};
    default:
      return {};
  }
}

Bytes Seq(UCHAR from, std::size_t n) {
  // A run of counting bytes used as key material. The start values differ between the ciphers and
  // the MIC keys, so a key taken from the wrong place fails to decrypt or verify.
  Bytes b(n);
  for (std::size_t i = 0; i < n; i++) b[i] = static_cast<UCHAR>(from + i);
  return b;
}

// A cipher case: how the driver core installs the key, and the world peer's key.
struct CipherCase {
  // Becomes the last part of the test's name, so it must consist of characters gtest accepts
  // there.
  const char* name;
  Cipher cipher;
};

class Ciphers : public Air, public ::testing::WithParamInterface<CipherCase> {
 protected:
  // Installs the key through the chip's slots as the driver core does; returns the peer's key.
  sim::crypto::Key Install(Cipher c) {
    // For Cipher::None the switch installs nothing, and the returned key only records that cipher.
    sim::crypto::Key k;
    k.cipher = c;
    k.index = 0;
    kyr_hal_keyval v{};
    Passive([&] {
      switch (c) {
        case Cipher::Wep104:
          v.kv_type = 0;
          v.kv_len = 13;
          std::memcpy(v.kv_val, Seq(0x20, 13).data(), 13);
          k.material = Seq(0x20, 13);
          // Slot 0 without an address makes this the default key for key id 0, the id
          // SecurityHeader is given in these tests.
          hal_->ops.SetKeyCacheEntry(hal_, 0, &v, nullptr, 0);
          break;
        case Cipher::Tkip: {
          // The split pair: the transmit half without address, then the receive half with it.
          v.kv_type = 4;
          v.kv_len = 16;
          std::memcpy(v.kv_val, Seq(0x40, 16).data(), 16);
          std::memcpy(v.kv_mic, Seq(0x90, 8).data(), 8);  // supplicant to authenticator
          // The two halves sit 32 slots apart, 10 and 42. They share the cipher key but not the
          // MIC key, since TKIP uses a separate one for each direction.
          hal_->ops.SetKeyCacheEntry(hal_, 10, &v, nullptr, 0);
          std::memcpy(v.kv_mic, Seq(0x80, 8).data(), 8);  // authenticator to supplicant
          hal_->ops.SetKeyCacheEntry(hal_, 42, &v, kAp.b.data(), 0);
          k.material = Seq(0x40, 16);
          Bytes mics = Seq(0x80, 8), tx = Seq(0x90, 8);
          // The peer's key is laid out as cipher key, authenticator's MIC key, supplicant's MIC
          // key. The peer is the authenticator, so it signs with 0x80.. and checks the driver's
          // frames with 0x90.., the mirror image of the two slots above.
          k.material.insert(k.material.end(), mics.begin(), mics.end());
          k.material.insert(k.material.end(), tx.begin(), tx.end());
          k.authenticator = true;
          break;
        }
        case Cipher::Ccmp:
          v.kv_type = 2;
          v.kv_len = 16;
          std::memcpy(v.kv_val, Seq(0x60, 16).data(), 16);
          k.material = Seq(0x60, 16);
          hal_->ops.SetKeyCacheEntry(hal_, 5, &v, kAp.b.data(), 0);
          break;
        default:
          break;
      }
    });
    // Lets the key commands reach the firmware model before a frame depends on them.
    machine_.RunFor(10 * plat::kMs);
    return k;
  }
};

TEST_P(Ciphers, DriverFramesAreDecryptedByTheWorldsOwnCode) {
  const Cipher c = GetParam().cipher;
  sim::crypto::Key peer_key = Install(c);
  std::vector<std::pair<sim::Bytes, sim::RxInfo>> heard;
  sim::Radio& ap = Peer(kAp, kChannel);
  ap.OnReceive([&](const sim::Bytes& f, const sim::RxInfo& info) {
    // Bytes 10 to 15 are the transmitter address, which is why 16 bytes are required first. The
    // filter keeps out whatever other stations send.
    if (f.size() >= 16 && sim::MacAddr::From(&f[10]) == me) heard.push_back({f, info});
  });
  LONG q = DataQueue(0);
  for (std::uint64_t pn = 1; pn <= 3; pn++) {
    // The protected flag is what asks the firmware to encrypt. The body is handed down in the
    // clear behind the security header, and just the length tells of the trailer to come.
    Bytes frame = sim::DataHeader(sim::wifi::kData, sim::wifi::kToDs | (c == Cipher::None ? 0 : sim::wifi::kProtected),
                                  kAp, me, kAp);
    Bytes iv = SecurityHeader(c, pn, 0);
    frame.insert(frame.end(), iv.begin(), iv.end());
    Bytes p = Payload();
    frame.insert(frame.end(), p.begin(), p.end());
    Send(q, frame, 0, Trailer(c));
  }
  machine_.RunFor(50 * plat::kMs);
  ASSERT_EQ(heard.size(), 3u);
  for (std::size_t i = 0; i < heard.size(); i++) {
    const auto& [f, info] = heard[i];
    // Send asks for rate code 0x0B in the descriptor, yet the frame leaves at the rate the
    // firmware picks.
    EXPECT_EQ(info.rate, 108) << "the firmware's top rate of the connection's set";
    Bytes body;
    if (c == Cipher::None) {
      body.assign(f.begin() + 24, f.end());
    } else {
      sim::Bytes plain;
      std::uint64_t seq = 0;
      // The driver's own encryption layer plays no part here: the peer's separate cipher code has
      // to accept the key, the header and the trailer the firmware made.
      ASSERT_EQ(sim::crypto::Decrypt(peer_key, f, &plain, true, &seq), sim::crypto::RxResult::Ok)
          << sim::crypto::RxResultName(sim::crypto::Decrypt(peer_key, f, &plain, false));
      // The sequence comparison is left out for WEP, whose IV is no replay counter. For TKIP and
      // CCMP the firmware must use the number in the header, 1 to 3, and not one of its own.
      if (c != Cipher::Wep104) {
        EXPECT_EQ(seq, i + 1) << "the packet number the driver wrote";
      }
      // Decrypt returns the frame with its 24-byte header but without the security header and
      // trailer.
      body.assign(plain.begin() + 24, plain.end());
    }
    EXPECT_EQ(body, Payload());
  }
  // Guards against a frame that passes by going out in the clear: three encryptions are counted
  // with a key, none without.
  EXPECT_EQ(kv3301().counters().tx_encrypted, c == Cipher::None ? 0u : 3u);
}
INSTANTIATE_TEST_SUITE_P(Kv3301, Ciphers,
                         ::testing::Values(CipherCase{"Clear", Cipher::None}, CipherCase{"Wep", Cipher::Wep104},
                                           CipherCase{"Tkip", Cipher::Tkip}, CipherCase{"Ccmp", Cipher::Ccmp}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(Ciphers, WorldFramesArriveDecryptedInTheDescriptors) {
  const Cipher c = GetParam().cipher;
  sim::crypto::Key peer_key = Install(c);
  StartReceive(0x17);
  sim::Radio& ap = Peer(kAp, kChannel);
  sim::Bytes frame = sim::DataHeader(sim::wifi::kData, sim::wifi::kFromDs, me, kAp, kAp);
  Bytes p = Payload();
  frame.insert(frame.end(), p.begin(), p.end());
  // Any start other than 0 will do; it makes the security header compared below hold more than
  // zeros.
  peer_key.tx_seq = 7;
  sim::Bytes air = c == Cipher::None ? frame : sim::crypto::Encrypt(peer_key, frame);
  ap.Transmit(air, sim::TxParams{});
  machine_.RunFor(50 * plat::kMs);
  auto rx = Received();
  ASSERT_EQ(rx.size(), 1u);
  EXPECT_EQ(rx[0].s1, KYR_RXS1_DONE | KYR_RXS1_FRAME_RX_OK);
  // WEP has a 4-byte security header, TKIP and CCMP one of 8.
  const std::size_t iv = c == Cipher::None ? 0 : (c == Cipher::Wep104 ? 4 : 8);
  const std::size_t trailer = c == Cipher::None ? 0 : (c == Cipher::Wep104 ? 4 : (c == Cipher::Tkip ? 12 : 8));
  const Bytes& got = rx[0].frame;
  // Decryption does not shorten the frame: with CCMP it is 24 + 8 + body + 8, then 4 of FCS. The
  // layer above therefore finds the body behind the security header and has to strip both ends
  // itself.
  ASSERT_EQ(got.size(), air.size() + 4) << "frame with its FCS, the security header and trailer kept";
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 24 + iv), Bytes(air.begin(), air.begin() + 24 + iv));
  EXPECT_EQ(Bytes(got.begin() + 24 + iv, got.begin() + 24 + iv + p.size()), p) << "the body in the clear";
  // The FCS is right for the delivered bytes. As the body was decrypted in between, it cannot be
  // the one that was on the air.
  EXPECT_EQ(sim::Le32(&got[got.size() - 4]), sim::crypto::Crc32(std::span(got).first(got.size() - 4)));
  (void)trailer;
  // Bits 20 to 27 of the first status word hold the signal strength, expected here between 1 and
  // 45.
  const std::uint32_t rssi = (rx[0].s0 >> 20) & 0xff;
  EXPECT_GT(rssi, 0u);
  EXPECT_LE(rssi, 45u);
}

TEST_F(Air, ReceiveVerdicts) {
  StartReceive(0x17);
  sim::Radio& ap = Peer(kAp, kChannel);
  // TKIP pairwise installed, WEP default key 1 with another key than the peer's, a clear entry at 2.
  kyr_hal_keyval t{};
  t.kv_type = 4;
  t.kv_len = 16;
  std::memcpy(t.kv_val, Seq(0x40, 16).data(), 16);
  std::memcpy(t.kv_mic, Seq(0x80, 8).data(), 8);
  kyr_hal_keyval w{};
  w.kv_type = 0;
  w.kv_len = 5;
  std::memcpy(w.kv_val, Seq(0x11, 5).data(), 5);
  kyr_hal_keyval clear{};
  clear.kv_type = 5;
  Passive([&] {
    hal_->ops.SetKeyCacheEntry(hal_, 1, &w, nullptr, 0);  // also copied to index 4, so before the pairwise key
    hal_->ops.SetKeyCacheEntry(hal_, 42, &t, kAp.b.data(), 0);
    hal_->ops.SetKeyCacheEntry(hal_, 2, &clear, nullptr, 0);
  });
  machine_.RunFor(10 * plat::kMs);
  sim::Bytes frame = sim::DataHeader(sim::wifi::kData, sim::wifi::kFromDs, me, kAp, kAp);
  Bytes p = Payload();
  frame.insert(frame.end(), p.begin(), p.end());
  sim::Bytes group = sim::DataHeader(sim::wifi::kData, sim::wifi::kFromDs, sim::MacAddr::Broadcast(), kAp, kAp);
  group.insert(group.end(), p.begin(), p.end());

  // Same cipher key as slot 42 but MIC key 0xF0.. in place of 0x80..: the frame decrypts, and the
  // MIC check alone fails.
  sim::crypto::Key bad_mic{Cipher::Tkip, Seq(0x40, 16), 0, true};
  Bytes wrong = Seq(0xF0, 8), tx = Seq(0x90, 8);
  bad_mic.material.insert(bad_mic.material.end(), wrong.begin(), wrong.end());
  bad_mic.material.insert(bad_mic.material.end(), tx.begin(), tx.end());
  // The three group frames go to the broadcast address and are told apart by key id: 1 has a WEP
  // key of other bytes (0x11.. against 0x22..), 2 a clear entry, 3 no entry. None of them can fall
  // back on the pairwise key.
  sim::crypto::Key other_wep{Cipher::Wep40, Seq(0x22, 5), 1};
  sim::crypto::Key some_wep{Cipher::Wep40, Seq(0x33, 5), 2};
  sim::crypto::Key ccmp{Cipher::Ccmp, Seq(0x60, 16), 3};
  const sim::Bytes mic_failure = sim::crypto::Encrypt(bad_mic, frame);
  const sim::Bytes icv_failure = sim::crypto::Encrypt(other_wep, group);
  const sim::Bytes clear_entry = sim::crypto::Encrypt(some_wep, group);
  const sim::Bytes no_key = sim::crypto::Encrypt(ccmp, group);
  for (const sim::Bytes& f : {mic_failure, icv_failure, clear_entry, no_key}) {
    ap.Transmit(f, sim::TxParams{});
    machine_.RunFor(10 * plat::kMs);
  }
  auto rx = Received();
  ASSERT_EQ(rx.size(), 4u);
  EXPECT_EQ(rx[0].s1, KYR_RXS1_DONE | KYR_RXS1_MIC_ERR) << "MIC failure: delivered in the clear with the verdict";
  // The body starts at 32, after the 24-byte header and TKIP's 8 bytes. It must be readable in
  // spite of the error, so the layer above can still examine the frame whose MIC failed.
  EXPECT_EQ(Bytes(rx[0].frame.begin() + 32, rx[0].frame.begin() + 32 + p.size()), p);
  EXPECT_EQ(rx[1].s1, KYR_RXS1_DONE | KYR_RXS1_DECRYPT_ERR);
  EXPECT_EQ(rx[2].s1, KYR_RXS1_DONE | KYR_RXS1_FRAME_RX_OK) << "a clear entry passes the frame as received";
  // Still encrypted: a clear entry means no decryption is tried, so the good status says nothing
  // about the contents.
  EXPECT_EQ(Bytes(rx[2].frame.begin(), rx[2].frame.end() - 4), clear_entry);
  EXPECT_EQ(rx[3].s1, KYR_RXS1_DONE | KYR_RXS1_DECRYPT_ERR) << "no entry for the key id";
  EXPECT_EQ(kv3301().counters().rx_mic_errors, 1u);
  // Two, for the wrong WEP key and the missing entry; the MIC failure is counted apart from them.
  EXPECT_EQ(kv3301().counters().rx_decrypt_errors, 2u);
}

// A frame the driver built itself (a management frame) carries room for the trailer in its
// transfer; the firmware ends the frame where the length word puts the trailer.
TEST_P(Ciphers, RoomLeftForTheTrailerIsNotEncryptedIntoTheFrame) {
  const Cipher c = GetParam().cipher;
  if (c == Cipher::None) GTEST_SKIP() << "no trailer in the clear";
  sim::crypto::Key peer_key = Install(c);
  std::vector<sim::Bytes> heard;
  Peer(kAp, kChannel).OnReceive([&](const sim::Bytes& f, const sim::RxInfo&) {
    if (f.size() >= 16 && sim::MacAddr::From(&f[10]) == me) heard.push_back(f);
  });
  Bytes frame = sim::DataHeader(sim::wifi::kData, sim::wifi::kToDs | sim::wifi::kProtected, kAp, me, kAp);
  Bytes iv = SecurityHeader(c, 1, 0);
  frame.insert(frame.end(), iv.begin(), iv.end());
  Bytes p = Payload();
  frame.insert(frame.end(), p.begin(), p.end());
  // Here the trailer's bytes are part of the buffer, so Send gets a trailer of 0 and the length
  // word is the same as for a frame whose trailer is only counted. Adding it in both places would
  // count it twice.
  frame.resize(frame.size() + Trailer(c), 0xEE);  // the room, counted in the frame length once
  Send(DataQueue(0), frame, 0, 0);
  machine_.RunFor(50 * plat::kMs);
  ASSERT_EQ(heard.size(), 1u);
  sim::Bytes plain;
  ASSERT_EQ(sim::crypto::Decrypt(peer_key, heard[0], &plain, false), sim::crypto::RxResult::Ok);
  // An exact match also shows that none of the 0xEE filling was encrypted as if it were body.
  EXPECT_EQ(Bytes(plain.begin() + 24, plain.end()), p);
}

TEST_F(Air, ProtectedFrameWithoutAKeyStaysOffTheAir) {
  int heard = 0;
  Peer(kAp, kChannel).OnReceive([&](const sim::Bytes& f, const sim::RxInfo&) {
    if (f.size() >= 16 && sim::MacAddr::From(&f[10]) == me) heard++;
  });
  LONG q = DataQueue(0);
  Bytes frame = sim::DataHeader(sim::wifi::kData, sim::wifi::kToDs | sim::wifi::kProtected, kAp, me, kAp);
  Bytes iv = SecurityHeader(Cipher::Ccmp, 1, 0);
  frame.insert(frame.end(), iv.begin(), iv.end());
  // The Ciphers fixture is not used and no key is installed, so the protected flag has nothing to
  // go with.
  frame.resize(frame.size() + 20, 0xAB);
  Send(q, frame);
  machine_.RunFor(50 * plat::kMs);
  EXPECT_EQ(heard, 0);
  EXPECT_EQ(kv3301().counters().tx_dropped, 1u);
  // The drop happens in the firmware, after the transfer was built, and the descriptor was
  // completed by then. Its buffer can be reused although nothing was sent.
  EXPECT_EQ(h()->txdp[q]->ds_txstatus1 & 1, 1u) << "the driver core still reaps it";
}

// Flushes asked for while every transmit slot is held up (a hung pipe, a scan's channel changes)
// stay owed; the OS's reset cancels the writes they were to follow, and owes none after it: the
// frames written after the reset reach the air, none discarded by a stale flush behind it.
TEST_F(Air, FlushesOwedWhileThePipeIsHeldUpDiscardNoFrameAfterTheOsReset) {
  int heard = 0;
  Peer(kAp, kChannel).OnReceive([&](const sim::Bytes& f, const sim::RxInfo&) {
    if (f.size() >= 16 && sim::MacAddr::From(&f[10]) == me) heard++;
  });
  LONG q = DataQueue(0);
  auto frame = [&](UCHAR tag) {
    Bytes f = sim::DataHeader(sim::wifi::kData, sim::wifi::kToDs, kAp, me, kAp);
    Bytes p = Payload();
    // Gives each frame a different last byte; without the protected flag they need no key.
    p.back() = tag;
    f.insert(f.end(), p.begin(), p.end());
    return f;
  };
  {
    plat::faults::ScopedRule hang(*plat::faults::Parse("usb.hang key=ep02"));
    // The frames take every slot but one and the first of the four flushes takes that one, so
    // three flushes stay in flush_count.
    for (int i = 0; i < KYRUSB_NUM_TX_SLOTS - 1; ++i) Send(q, frame(static_cast<UCHAR>(i)));
    for (int i = 0; i < 4; ++i) Passive([&] { hal_->ops.FlushTx(hal_); });
    machine_.RunFor(10 * plat::kMs);
    ASSERT_EQ(hang.fired(), static_cast<std::uint64_t>(KYRUSB_NUM_TX_SLOTS)) << "every slot held up, the first flush too";
    ASSERT_EQ(h()->flush_count, 3) << "as a test of the fixture: three flushes owed";
  }
  // The hang rule ended with the block above, so writes from here on go through. The restart has
  // to cancel what was held up and forget the three flushes before new frames are queued.
  Passive([&] { kyrusb_restart(sc_.get()); });
  ASSERT_TRUE(ResetTo(kCh6));
  EXPECT_EQ(h()->flush_count, 0);
  // Counts from here, so a frame from before the restart cannot make up for one that is lost after
  // it.
  heard = 0;
  for (int i = 0; i < 3; ++i) Send(q, frame(static_cast<UCHAR>(0x80 + i)));
  machine_.RunFor(50 * plat::kMs);
  EXPECT_EQ(heard, 3) << "every frame after the reset on the air";
}

TEST_F(Air, DeviceTransferShapesTheDriverMustSurvive) {
  StartReceive(0x17);
  sim::Radio& ap = Peer(kAp, kChannel);
  sim::Bytes frame = sim::DataHeader(sim::wifi::kData, sim::wifi::kFromDs, me, kAp, kAp);
  Bytes p = Payload();
  frame.insert(frame.end(), p.begin(), p.end());
  struct Case {
    const char* name;
    bool status_first;
    // l_delta is added to the length of the device's block, word6_delta to the frame length inside
    // it; each is wrong on its own, so each needs its own check in the driver.
    int l_delta, word6_delta;
    std::uint32_t s1;
    std::size_t length;  // frame bytes in the descriptor
  };
  // The second case claims 600 bytes more than arrived, the third subtracts more than the whole
  // frame with its FCS. The fourth is off by a single byte, the smallest error the bounds check
  // has to catch.
  const std::size_t with_fcs = frame.size() + 4;
  const Case cases[] = {
      {"StatusBlockFirst", true, 0, 0, KYR_RXS1_DONE | KYR_RXS1_FRAME_RX_OK, with_fcs},
      {"LengthPastTheTransfer", false, 600, 0, KYR_RXS1_DONE | KYR_RXS1_CRC_ERR, 0},
      {"LengthShorterThanTheBlock", false, -static_cast<int>(with_fcs) - 10, 0, KYR_RXS1_DONE | KYR_RXS1_CRC_ERR, 0},
      {"FrameLengthPastTheFrame", false, 0, 1, KYR_RXS1_DONE | KYR_RXS1_CRC_ERR, 0},
      {"FrameLengthHuge", false, 0, 100000, KYR_RXS1_DONE | KYR_RXS1_CRC_ERR, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All three settings are written in every pass, so no case inherits a fault from the one
    // before.
    kv3301().faults.rx_status_first = c.status_first;
    kv3301().faults.rx_length_delta = c.l_delta;
    kv3301().faults.rx_word6_delta = c.word6_delta;
    ap.Transmit(frame, sim::TxParams{});
    machine_.RunFor(10 * plat::kMs);
    auto rx = Received();
    // A malformed transfer still uses up exactly one descriptor, marked as a CRC error with length
    // 0. The ring keeps moving and no bytes from outside the frame are handed up.
    ASSERT_EQ(rx.size(), 1u);
    EXPECT_EQ(rx[0].s1, c.s1);
    ASSERT_EQ(rx[0].frame.size(), c.length);
    if (c.length != 0) {
      EXPECT_EQ(Bytes(rx[0].frame.begin(), rx[0].frame.end() - 4), frame) << "the frame, not the block";
    }
  }
}

// ---- the receive filter ----

struct FilterCase {
  const char* name;
  ULONG filter;  // the driver's bits
  bool mcast_hashed;
  // In ascending order, since the frames are sent one at a time in the order of their index.
  std::vector<int> delivered;  // indexes into the frames below
};

class Filters : public Air, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(Filters, DeviceBitsDecideWhatIsDelivered) {
  const FilterCase& c = GetParam();
  const sim::MacAddr other{{0x02, 0x55, 0x55, 0x55, 0x55, 0x55}};
  const sim::MacAddr mcast{{0x01, 0x00, 0x5E, 0x00, 0x00, 0x01}};
  StartReceive(c.filter);
  ULONG f0 = 0, f1 = 0;
  if (c.mcast_hashed) {
    // Bit of 01:00:5E:00:00:01 as the driver core computes it.
    const std::uint32_t lo = 0x5E0001, hi = 0x010000;
    std::uint32_t b = 0;
    for (int s = 0; s < 24; s += 6) b ^= ((lo >> s) & 0x3f) ^ ((hi >> s) & 0x3f);
    (b < 32 ? f0 : f1) |= 1u << (b % 32);
  }
  // Called in the unhashed cases too, with both words 0, so the multicast frame is then refused by
  // the hash and not by a missing call.
  Passive([&] { hal_->ops.SetMulticastFilter(hal_, f0, f1); });
  sim::Radio& ap = Peer(kAp, kChannel);
  // By index: unicast to the driver, unicast to another station, broadcast data, multicast data, a
  // beacon, a probe request. The last two are broadcast as well, yet 0x07 delivers neither: a
  // beacon needs 0x10 and a probe request 0x80, unless 0x20 lets everything in.
  std::vector<sim::Bytes> frames = {
      sim::DataHeader(sim::wifi::kData, sim::wifi::kFromDs, me, kAp, kAp),
      sim::DataHeader(sim::wifi::kData, sim::wifi::kFromDs, other, kAp, kAp),
      sim::DataHeader(sim::wifi::kData, sim::wifi::kFromDs, sim::MacAddr::Broadcast(), kAp, kAp),
      sim::DataHeader(sim::wifi::kData, sim::wifi::kFromDs, mcast, kAp, kAp),
      sim::MgmtHeader(sim::wifi::kBeacon, sim::MacAddr::Broadcast(), kAp, kAp),
      sim::MgmtHeader(sim::wifi::kProbeReq, sim::MacAddr::Broadcast(), other, sim::MacAddr::Broadcast()),
  };
  sim::TxParams once;
  once.no_ack = true;  // nobody answers for the other station
  for (std::size_t i = 0; i < frames.size(); i++) {
    frames[i].resize(frames[i].size() + 16, static_cast<UCHAR>(i));
    ap.Transmit(frames[i], once);
    machine_.RunFor(10 * plat::kMs);
  }
  std::vector<int> got;
  // The bodies are filled with their index, so the byte just before the 4-byte FCS tells which
  // frame arrived.
  for (const Rx& r : Received()) got.push_back(r.frame[r.frame.size() - 5]);
  EXPECT_EQ(got, c.delivered);
}
INSTANTIATE_TEST_SUITE_P(
    Kv3301, Filters,
    ::testing::Values(FilterCase{"Station", 0x17, true, {0, 2, 3, 4}},
                      FilterCase{"UnicastOnly", 0x01, true, {0}},
                      FilterCase{"MulticastNotInTheHash", 0x07, false, {0, 2}},
                      FilterCase{"ProbeRequests", 0x87, true, {0, 2, 3, 5}},
                      FilterCase{"Promiscuous", 0x20, false, {0, 1, 2, 3, 4, 5}},
                      FilterCase{"Nothing", 0x00, true, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- beacon miss and ad hoc beacons ----

TEST_F(Air, BeaconMissTwoSecondsAfterTheAccessPointFallsSilent) {
  sim::ApConfig cfg;
  cfg.bssid = kAp;
  cfg.channel = kChannel;
  sim::AccessPoint ap(*medium_, cfg);
  StartReceive(0x17);
  // Longer than the two seconds a miss takes, so a timer that beacons fail to restart would
  // already show up here.
  machine_.RunFor(3 * plat::kSec);
  EXPECT_EQ(usbfake::Count("kyr_beacon_miss"), 0) << "beacons heard";
  ap.SetSilent(true);
  const plat::VTime t0 = Now();
  ASSERT_TRUE(machine_.RunUntil([] { return usbfake::Count("kyr_beacon_miss") == 1; }, 5 * plat::kSec));
  const plat::VTime after = Now() - t0;
  // The time runs from the last beacon heard, which can lie some way before the moment the access
  // point falls silent. That is why less than two full seconds is accepted.
  EXPECT_GE(after, 1900 * plat::kMs);
  EXPECT_LE(after, 2150 * plat::kMs);

  // One frame from the BSS in every 100 ms window holds the next one off.
  sim::Radio& bss = Peer(kAp, kChannel);
  sim::Bytes data = sim::DataHeader(sim::wifi::kData, sim::wifi::kFromDs, sim::MacAddr::Broadcast(), kAp, kAp);
  data.resize(data.size() + 20, 0);
  // 50 x 95 ms is 4.75 s, more than two miss periods. The frames are data, not beacons, so any
  // frame from the BSS has to count as a sign of life.
  for (int i = 0; i < 50; i++) {
    bss.Transmit(data, sim::TxParams{});
    machine_.RunFor(95 * plat::kMs);
  }
  EXPECT_EQ(usbfake::Count("kyr_beacon_miss"), 1);
}

TEST_F(Air, AdhocBeaconsGoOutEachIntervalWithTheTsf) {
  std::vector<std::pair<plat::VTime, std::uint64_t>> beacons;
  Peer(kAp, kChannel).OnReceive([&](const sim::Bytes& f, const sim::RxInfo&) {
    // 32 bytes are needed because the timestamp, a little-endian 64-bit number, occupies bytes 24
    // to 31. 0x80 is the frame control of a beacon.
    if (f.size() >= 32 && f[0] == 0x80 && sim::MacAddr::From(&f[10]) == me) beacons.push_back({Now(), sim::Le64(&f[24])});
  });
  ASSERT_TRUE(ResetTo(kCh6, 0));
  LONG b = -1;
  Passive([&] {
    // The low byte 0x64 is the interval of 100 TU, the same value the beacon body below announces.
    hal_->ops.BeaconInit(hal_, 0, 0x800064);
    b = hal_->ops.SetupTxQueue(hal_, KYR_TXQ_BEACON, nullptr);
  });
  ASSERT_EQ(b, 5);
  sim::Bytes beacon = sim::MgmtHeader(sim::wifi::kBeacon, sim::MacAddr::Broadcast(), me, me);
  // Left zero by the driver: the timestamp is filled in on the way to the air, which the growing
  // values checked at the end show.
  beacon.resize(beacon.size() + 8, 0);                                    // timestamp
  beacon.insert(beacon.end(), {0x64, 0x00, 0x02, 0x00, 0x00, 0x03, 'k', 'v', '1'});  // interval, IBSS, SSID
  // Clears the commands of the reset and the queue set-up, so the journal holds just what starting
  // the beacon queue sends.
  kv3301().ClearJournal();
  Send(b, beacon);
  EXPECT_EQ(Codes(kv3301().journal()), (std::vector<std::uint32_t>{38, 26, 27}));
  EXPECT_EQ(sc_->resync, 1);
  // The firmware holds the frame without an FCS and, from this one hand-over, goes on sending it
  // each interval by itself.
  EXPECT_EQ(kv3301().state().beacon, beacon);
  machine_.RunFor(1024 * plat::kMs);
  // 1,024 ms are ten intervals of 102.4 ms; the eleventh beacon depends on where the first falls.
  ASSERT_GE(beacons.size(), 10u);
  ASSERT_LE(beacons.size(), 11u);
  for (std::size_t i = 1; i < beacons.size(); i++) {
    const plat::VTime gap = beacons[i].first - beacons[i - 1].first;
    EXPECT_NEAR(static_cast<double>(gap), 100.0 * 1024 * plat::kUs, 2000.0) << "one interval of 100 TU, " << i;
    EXPECT_GT(beacons[i].second, beacons[i - 1].second) << "TSF stamped";
  }
}

}  // namespace
}  // namespace kv3301world
