// Network-monitor mode on each chip through the whole driver: what the operating system gets is
// each frame exactly as the medium carried it (no FCS, no alignment pad), the rate it came at, its
// signal, and the ACKs other stations send (on the register chips; KV3301 drops transfers that
// short).
#include <gtest/gtest.h>

#include <optional>

#include "e2e_chips.h"

namespace {

// Drives a whole simulated driver and chip in monitor mode and checks what reaches the host
// adapter. Both tests bring the bed up, enter monitor mode on channel 6 and only then add two
// extra radios. One radio transmits, simulated time is run forward, and the adapter's received
// list is searched for the same bytes. The list keeps growing over a test, so its size is noted
// before a frame is sent and only later entries count. The test parameter is the chip's id.
class MonitorRx : public ::testing::TestWithParam<std::uint16_t> {};

// Zero noise makes the signal exactly transmit power minus path loss, and with no access points no
// beacons mix with the test's frames.
constexpr const char* kQuietWorld = R"({"medium": {"noise_stddev_db": 0}, "access_points": []})";

// The two QoS control bytes make the header 26 bytes, not a multiple of four, so a pad left in
// after it would break the byte comparison.
sim::Bytes QosData(const sim::Radio& to, const sim::Radio& from, std::size_t body) {
  sim::Bytes f = sim::DataHeader(sim::wifi::kQosData, sim::wifi::kFromDs, to.address(), from.address(), from.address());
  f.push_back(0x05);  // TID 5
  f.push_back(0x00);
  for (std::size_t i = 0; i < body; ++i) f.push_back(static_cast<std::uint8_t>(0xA0 + i));
  return f;
}

sim::Bytes PlainData(const sim::Radio& to, const sim::Radio& from, std::size_t body) {
  sim::Bytes f = sim::DataHeader(sim::wifi::kData, sim::wifi::kFromDs, to.address(), from.address(), from.address());
  for (std::size_t i = 0; i < body; ++i) f.push_back(static_cast<std::uint8_t>(i));
  return f;
}

// 24 header bytes plus a 7-byte SSID element give 31, or 35 with the FCS. KV3301's transfer is
// then 4 + 35 + 64 = 103 bytes, above its 86-byte limit.
sim::Bytes Mgmt(const sim::Radio& from) {
  sim::Bytes f = sim::MgmtHeader(sim::wifi::kProbeReq, sim::MacAddr::Broadcast(), from.address(), sim::MacAddr::Broadcast());
  sim::Writer w;
  w.Elem(sim::wifi::kEidSsid, std::string_view("probe"));
  const sim::Bytes& e = w.bytes();
  f.insert(f.end(), e.begin(), e.end());
  return f;
}

// The indication of a frame, found by its bytes; nullopt when it was not indicated.
std::optional<kvhost::ReceivedFrame> Indicated(kvhost::Testbed& bed, const sim::Bytes& frame, std::size_t from) {
  // Only an exact match in length and content counts, so a leftover FCS or pad shows up as a
  // missing frame.
  const auto& got = bed.adapter()->received();
  for (std::size_t i = from; i < got.size(); ++i)
    if (got[i].bytes == frame) return got[i];
  return std::nullopt;
}

TEST_P(MonitorRx, EachFrameIsIndicatedAsTheMediumCarriedItWithItsRateAndSignal) {
  kvhost::Testbed bed(chips::Options(GetParam(), kQuietWorld));
  ASSERT_EQ(bed.BringUp(), NDIS_STATUS_SUCCESS);
  chips::EnterMonitor(bed, 6);
  auto sender = chips::TestRadio(bed, "02:00:00:00:09:01", 6, 80);
  auto peer = chips::TestRadio(bed, "02:00:00:00:09:02", 6, 80);

  struct Case {
    const char* what;
    sim::Bytes frame;
    int rate;  // 500 kb/s
    bool short_preamble;
    double loss_db;
  };
  const Case cases[] = {
      {"QoS data at 1 Mb/s", QosData(*peer, *sender, 40), 2, false, 80},
      {"QoS data at 54 Mb/s", QosData(*peer, *sender, 301), 108, false, 90},
      {"QoS data, odd body, 11 Mb/s short", QosData(*peer, *sender, 7), 22, true, 80},
      {"plain data at 5.5 Mb/s", PlainData(*peer, *sender, 100), 11, false, 90},
      {"plain data at 24 Mb/s", PlainData(*peer, *sender, 1500), 48, false, 80},
      {"probe request at 2 Mb/s", Mgmt(*sender), 4, false, 90},
      {"probe request at 6 Mb/s", Mgmt(*sender), 12, false, 80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // At 15 dBm, a loss of 80 dB must read as -65 and 90 dB as -75. Changing the loss between
    // cases also exposes a signal value left over from the frame before.
    bed.medium().SetPathLoss(*sender, *bed.radio(), c.loss_db);
    // Both probe request cases send identical bytes. Without this mark the 6 Mb/s case would find
    // the 2 Mb/s indication and fail on its rate.
    const std::size_t before = bed.adapter()->received().size();
    sim::TxParams p;
    p.rate = c.rate;
    p.short_preamble = c.short_preamble;
    p.no_ack = true;
    p.power_dbm = 15;
    ASSERT_TRUE(sender->Transmit(c.frame, p));
    bed.RunFor(20 * plat::kMs);
    auto got = Indicated(bed, c.frame, before);
    ASSERT_TRUE(got) << "frame of " << c.frame.size() << " bytes not indicated as it was sent; "
                     << bed.adapter()->received().size() - before << " indications";
    EXPECT_EQ(got->context.ucDataRate, c.rate);
    EXPECT_EQ(got->context.lRSSI, static_cast<LONG>(15 - c.loss_db)) << "below every chip's ceiling";
    EXPECT_TRUE(got->context.uReceiveFlags & DOT11_RECV_FLAG_RAW_PACKET);
  }
  chips::TearDownClean(bed);
}

TEST_P(MonitorRx, AcknowledgementsOfOtherStationsAreIndicatedOnTheRegisterChips) {
  kvhost::Testbed bed(chips::Options(GetParam(), kQuietWorld));
  ASSERT_EQ(bed.BringUp(), NDIS_STATUS_SUCCESS);
  chips::EnterMonitor(bed, 6);
  auto sender = chips::TestRadio(bed, "02:00:00:00:09:01", 6, 70);
  auto peer = chips::TestRadio(bed, "02:00:00:00:09:02", 6, 70);
  // The peer has to hear the sender well, as its ACK is the frame under test.
  bed.medium().SetPathLoss(*sender, *peer, 50);

  const std::size_t before = bed.adapter()->received().size();
  bool acked = false;
  sim::TxParams p;
  p.rate = 22;
  // The callback writes to a local by reference, so it has to run within the RunFor below.
  sender->Transmit(PlainData(*peer, *sender, 64), p, [&](const sim::TxStatus& s) { acked = s.acked; });
  bed.RunFor(20 * plat::kMs);
  // Proves an ACK was sent; otherwise the KV3301 branch, which expects no indication, could pass
  // with nothing on the air.
  ASSERT_TRUE(acked);
  // ACK: frame control D4 00, duration 0, receiver = the data frame's transmitter.
  sim::Bytes ack = {0xD4, 0x00, 0x00, 0x00};
  ack.insert(ack.end(), sender->address().b.begin(), sender->address().b.end());
  auto got = Indicated(bed, ack, before);
  if (GetParam() == 0x3301) {
    // KV3301 drops receive transfers under 86 bytes: an ACK's (4 + 14 + 64) is one of them.
    EXPECT_FALSE(got) << "an ACK indicated on KV3301";
    chips::TearDownClean(bed);
    return;
  }
  ASSERT_TRUE(got) << "no 10-byte ACK to " << sender->address().ToString() << " among "
                   << bed.adapter()->received().size() - before << " indications";
  EXPECT_EQ(got->context.ucDataRate, 4) << "ACK of an 11 Mb/s frame at 2 Mb/s";
  chips::TearDownClean(bed);
}

INSTANTIATE_TEST_SUITE_P(Chips, MonitorRx, ::testing::ValuesIn(kvhost::kChips), chips::ChipName());

}  // namespace
