// None of the chips reports the HT capability, so aggregation, receive reordering and the width
// manager never run. Towards an access point that offers HT, the whole driver on each chip joins
// without HT (20 MHz), agrees no block ack when asked, hands each received QoS data frame up as it
// arrives, and sends no ADDBA request, BlockAckReq or width notification of its own.
#include <gtest/gtest.h>

#include <algorithm>

#include "e2e_chips.h"
#include "wlan_service.h"

namespace {

constexpr char kBssidText[] = "02:00:00:00:02:0b";
constexpr const char* kWorld = R"({
  "medium": { "noise_stddev_db": 0 },
  "access_points": [ { "ssid": "kvnet", "bssid": "02:00:00:00:02:0b", "channel": 6, "security": "open",
                       "path_loss_db": 60 } ]
})";

// What the chip's radio sent that only an HT station would.
struct HtOnAir {
  int addba_requests = 0, addba_accepts = 0, addba_responses = 0, delbas = 0, bars = 0, widths = 0;
};

// A QoS data frame from the access point's address to the station, tagged with its sequence
// number in the payload.
sim::Bytes QosFrame(const sim::MacAddr& sta, const sim::MacAddr& bssid, std::uint16_t seq) {
  sim::Bytes f = sim::DataHeader(sim::wifi::kQosData, sim::wifi::kFromDs, sta, bssid, bssid);
  f.push_back(0);  // QoS control: TID 0
  f.push_back(0);
  sim::SetSeq(f, seq);
  sim::AppendSnap(f, 0x88b5);  // a local experimental EtherType: nothing in the host answers it
  const char tag[] = "kv-ht-off";
  f.insert(f.end(), tag, tag + sizeof tag);
  f.push_back((std::uint8_t)seq);
  f.push_back((std::uint8_t)(seq >> 8));
  return f;
}

// The tagged sequence numbers the host got, in order.
std::vector<int> TaggedIndications(kvhost::Testbed& bed) {
  const std::string tag = "kv-ht-off";
  std::vector<int> seqs;
  for (const auto& r : bed.adapter()->received()) {
    auto at = std::search(r.bytes.begin(), r.bytes.end(), tag.begin(), tag.end());
    if (at == r.bytes.end()) continue;
    const std::size_t i = (std::size_t)(at - r.bytes.begin()) + tag.size() + 1;
    if (i + 2 <= r.bytes.size()) seqs.push_back(r.bytes[i] | (r.bytes[i + 1] << 8));
  }
  return seqs;
}

class HtOff : public ::testing::TestWithParam<std::uint16_t> {};

TEST_P(HtOff, AnHtAccessPointGetsAPlainTwentyMegahertzStation) {
  kvhost::Testbed bed(chips::Options(GetParam(), kWorld));
  ASSERT_EQ(bed.BringUp(), NDIS_STATUS_SUCCESS);
  sim::AccessPoint& ap = *bed.world().FindAp("kvnet");
  ap.content().ht = sim::ApHt{};
  ap.assoc_content().ht = sim::ApHt{};
  const sim::MacAddr bssid = *sim::MacAddr::Parse(kBssidText);
  const sim::MacAddr sta = bed.radio()->address();

  HtOnAir air;
  const int own = bed.radio()->id();
  const int tap = bed.medium().AddTap([&](const sim::AirFrame& f) {
    if (f.sender_id != own) return;
    auto v = sim::FrameView::Parse(*f.frame);
    if (!v) return;
    air.addba_requests += sim::ParseAddbaRequest(*v).has_value();
    if (auto r = sim::ParseAddbaResponse(*v)) {
      air.addba_responses++;
      air.addba_accepts += r->status == sim::wifi::kStatusSuccess;
    }
    air.delbas += sim::ParseDelba(*v).has_value();
    air.bars += sim::ParseBlockAckReq(*v).has_value();
    air.widths += sim::ParseWidthNotification(*v).has_value();
  });

  kvhost::WlanService svc(bed);
  auto profile = kvhost::ProfileFor(svc.Scan(), "kvnet");
  ASSERT_TRUE(profile);
  ASSERT_TRUE(svc.Connect(*profile).connected);
  auto assoc = ap.LastAssoc(sta);
  ASSERT_TRUE(assoc);
  EXPECT_FALSE(assoc->Element(45)) << "no HT capability in the association request";

  // The access point asks for a block-ack agreement on TID 0 starting at 100.
  auto spoof = chips::TestRadio(bed, kBssidText, 6, 60);
  sim::Bytes addba = sim::MgmtHeader(sim::wifi::kAction, sta, bssid, bssid);
  const sim::Bytes body = sim::AddbaRequestBody({5, (std::uint16_t)(64 << 6 | 0 << 2 | 0x02), 0, 100 << 4});
  addba.insert(addba.end(), body.begin(), body.end());
  spoof->Transmit(addba, sim::TxParams{});
  bed.RunFor(50 * plat::kMs);

  // Then 100 and 102: 102 goes up at once, without waiting for 101 (no reordering hold).
  for (std::uint16_t seq : {100, 102}) spoof->Transmit(QosFrame(sta, bssid, seq), sim::TxParams{});
  bed.RunFor(10 * plat::kMs);
  EXPECT_EQ(TaggedIndications(bed), (std::vector<int>{100, 102}));
  spoof->Transmit(QosFrame(sta, bssid, 101), sim::TxParams{});
  bed.RunFor(10 * plat::kMs);
  EXPECT_EQ(TaggedIndications(bed), (std::vector<int>{100, 102, 101})) << "as they arrived";

  // Traffic of its own starts no agreement.
  kvhost::UdpResult u = svc.Udp(100 * plat::kMs, 600, 10.0);
  EXPECT_EQ(u.ap_received, u.sent);
  bed.medium().RemoveTap(tap);

  EXPECT_EQ(air.addba_accepts, 0);
  EXPECT_EQ(air.addba_responses, 0) << "the request of a peer joined without HT is not answered";
  EXPECT_EQ(air.addba_requests, 0);
  EXPECT_EQ(air.delbas, 0);
  EXPECT_EQ(air.bars, 0);
  EXPECT_EQ(air.widths, 0);
  spoof.reset();
  chips::TearDownClean(bed);
}

INSTANTIATE_TEST_SUITE_P(Chips, HtOff, ::testing::ValuesIn(kvhost::kChips), chips::ChipName());

}  // namespace
