// Bad frames from the air on each chip, through the chip's receive path, the driver core and the
// frame input, while connected: frames in our access point's name cut to every length from 16 to
// 40 bytes for each header kind, other versions, type 3, Protected without a key, and A-MSDU and
// fast-frame subframes whose lengths run past the frame. None of them disturbs the link, every
// indicated frame has a plain header (the host checks it), and teardown finds no leak and no
// verifier finding.
#include <memory>
#include <vector>

#include "e2e.h"
#include "wlan_service.h"
#include "world/access_point.h"
#include "world/frame.h"

namespace {

constexpr const char* kWorld = R"({
  "medium": { "path_loss_db": 60, "noise_stddev_db": 0 },
  "access_points": [
    { "ssid": "kvnet", "bssid": "02:00:00:00:06:01", "channel": 6, "security": "open", "path_loss_db": 60 }
  ]
})";

class BadFrames : public ::testing::TestWithParam<std::uint16_t> {};

TEST_P(BadFrames, NoneDisturbsTheLinkOrLeavesAnythingBehind) {
  kvhost::Testbed bed(e2e::Options(GetParam(), kWorld));
  ASSERT_EQ(bed.BringUp(), NDIS_STATUS_SUCCESS);
  auto svc = std::make_unique<kvhost::WlanService>(bed);
  auto profile = kvhost::ProfileFor(svc->Scan(), "kvnet");
  ASSERT_TRUE(profile);
  ASSERT_TRUE(svc->Connect(*profile).connected);
  const sim::MacAddr ap = bed.world().FindAp("kvnet")->config().bssid, me = svc->own_address();
  const sim::MacAddr far = *sim::MacAddr::Parse("02:00:00:00:06:99");
  auto raw = bed.medium().Attach("raw sender", *sim::MacAddr::Parse("02:00:00:00:06:02"));
  raw->Tune(6);

  // Whole frames of each kind in the access point's name (From DS, to us), cut below.
  auto data = [&](std::uint8_t subtype, std::uint8_t flags, int qos, std::uint16_t ether, std::size_t body) {
    sim::Bytes f = sim::DataHeader(subtype, flags, me, ap, far);
    if ((flags & 0x03) == 0x03) f.insert(f.end(), far.b.begin(), far.b.end());
    if (qos >= 0) {
      f.push_back((std::uint8_t)qos);
      f.push_back(0);
    }
    sim::AppendSnap(f, ether);
    f.insert(f.end(), body, 0x5a);
    return f;
  };
  // An A-MSDU or fast-frame body whose last subframe claims `claim` bytes.
  auto subframes = [&](sim::Bytes f, std::uint16_t claim) {
    const std::uint8_t sub[14] = {me.b[0], me.b[1], me.b[2], me.b[3], me.b[4], me.b[5],
                                  far.b[0], far.b[1], far.b[2], far.b[3], far.b[4], far.b[5],
                                  (std::uint8_t)(claim >> 8), (std::uint8_t)claim};
    f.insert(f.end(), sub, sub + 14);
    f.insert(f.end(), 30, 0x33);
    return f;
  };
  std::vector<sim::Bytes> kinds = {
      data(sim::wifi::kData, 0x02, -1, 0x0800, 60),
      data(sim::wifi::kQosData, 0x02, 3, 0x0800, 60),
      data(sim::wifi::kQosData, 0x03, 5, 0x0800, 60),  // four addresses
      data(sim::wifi::kData, 0x42, -1, 0x0800, 60),     // Protected, no key
      data(sim::wifi::kData, 0x06, -1, 0x0800, 60),     // more fragments
  };
  std::vector<sim::Bytes> whole;
  for (std::uint16_t claim : {std::uint16_t{31}, std::uint16_t{3000}, std::uint16_t{60000}}) {
    sim::Bytes amsdu = sim::DataHeader(sim::wifi::kQosData, 0x02, me, ap, far);
    amsdu.push_back(0x80);  // A-MSDU present
    amsdu.push_back(0);
    whole.push_back(subframes(amsdu, claim));
    // Fast frame: LLC/SNAP with 0x88BD, the 4-byte header word and the 2-byte field, then subframes.
    sim::Bytes ff = data(sim::wifi::kData, 0x02, -1, 0x88BD, 0);
    ff.insert(ff.end(), {0x01, 0x00, 0x00, 0x00, 0x00, 0x00});
    whole.push_back(subframes(ff, claim));
  }
  kinds.insert(kinds.end(), whole.begin(), whole.end());
  std::vector<sim::Bytes> frames = whole;
  std::uint16_t seq = 0x100;
  for (const sim::Bytes& k : kinds) {
    for (std::size_t len = 16; len <= 40 && len <= k.size(); len++) {
      sim::Bytes f(k.begin(), k.begin() + (long)len);
      frames.push_back(f);
    }
  }
  for (std::uint8_t version : {1, 2, 3}) {
    sim::Bytes f = kinds[0];
    f[0] |= version;
    frames.push_back(f);
  }
  sim::Bytes type3 = kinds[0];
  type3[0] = 0x0C;
  frames.push_back(type3);

  const std::size_t indicated_before = bed.adapter()->received().size();
  for (sim::Bytes& f : frames) {
    if (f.size() >= 24) {
      f[22] = (std::uint8_t)(seq << 4);
      f[23] = (std::uint8_t)(seq >> 4);
    }
    seq++;
    sim::TxParams p;
    p.rate = 24;
    p.no_ack = true;
    raw->Transmit(f, p);
    bed.RunFor(2 * plat::kMs);
  }
  bed.RunFor(100 * plat::kMs);
  // The cuts that still hold a whole header and LLC/SNAP go up (so the frames did reach the input).
  std::size_t cuts_indicated = 0;
  const auto& got = bed.adapter()->received();
  for (std::size_t i = indicated_before; i < got.size(); i++)
    if (got[i].bytes.size() <= 40 && (got[i].bytes[0] & 0x0C) == 0x08) cuts_indicated++;
  EXPECT_GT(cuts_indicated, 0u);
  EXPECT_TRUE(svc->link_up());
  EXPECT_EQ(svc->Ping(3).received, 3) << "the link still carries traffic";
  EXPECT_EQ(svc->Disconnect(), NDIS_STATUS_SUCCESS);
  svc.reset();
  raw.reset();
  e2e::TearDownClean(bed);
}

INSTANTIATE_TEST_SUITE_P(Chips, BadFrames, ::testing::ValuesIn(kvhost::kChips), e2e::ChipName());

}  // namespace
