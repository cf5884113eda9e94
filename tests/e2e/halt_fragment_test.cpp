// Halt on each chip while the station's access point node holds the first fragment of a frame
// from the air: the fragment goes back to the receive ring before the ring is freed, once, and
// teardown finds no leak (the sanitizers catch a release into freed memory). The station may also
// be surprise-removed first, or the fragment may be completed by its last fragment before halt.
#include <memory>
#include <string>
#include <vector>

#include "e2e.h"
#include "wlan_service.h"
#include "world/access_point.h"
#include "world/frame.h"

namespace {

constexpr const char* kWorld = R"({
  "medium": { "path_loss_db": 60, "noise_stddev_db": 0 },
  "access_points": [
    { "ssid": "kvnet", "bssid": "02:00:00:00:0b:01", "channel": 6, "security": "open", "path_loss_db": 60 }
  ]
})";

enum class Then { Halt, RemoveThenHalt, CompleteThenHalt };

struct Case {
  std::uint16_t chip;
  Then then;
  const char* name;
};

std::vector<Case> Cases() {
  std::vector<Case> v;
  for (std::uint16_t chip : kvhost::kChips) {
    v.push_back({chip, Then::Halt, "Halt"});
    v.push_back({chip, Then::RemoveThenHalt, "RemoveThenHalt"});
    v.push_back({chip, Then::CompleteThenHalt, "CompleteThenHalt"});
  }
  return v;
}

class HaltWithFragment : public ::testing::TestWithParam<Case> {};

TEST_P(HaltWithFragment, TheHeldFragmentGoesBackOnceBeforeTheRingIsFreed) {
  kvhost::Testbed bed(e2e::Options(GetParam().chip, kWorld));
  ASSERT_EQ(bed.BringUp(), NDIS_STATUS_SUCCESS);
  auto svc = std::make_unique<kvhost::WlanService>(bed);
  auto profile = kvhost::ProfileFor(svc->Scan(), "kvnet");
  ASSERT_TRUE(profile);
  ASSERT_TRUE(svc->Connect(*profile).connected);
  const sim::MacAddr ap = bed.world().FindAp("kvnet")->config().bssid, me = svc->own_address();
  const sim::MacAddr far = *sim::MacAddr::Parse("02:00:00:00:0b:99");
  // A sender in the access point's name: From DS, to us.
  auto raw = bed.medium().Attach("raw sender", *sim::MacAddr::Parse("02:00:00:00:0b:02"));
  raw->Tune(6);
  auto fragment = [&](std::uint16_t seq, std::uint8_t number, bool more) {
    sim::Bytes f = sim::DataHeader(sim::wifi::kData, more ? 0x06 : 0x02, me, ap, far);
    if (number == 0) sim::AppendSnap(f, 0x0800);
    f.insert(f.end(), 200, (std::uint8_t)(0x40 + number));
    const std::uint16_t sc = (std::uint16_t)(seq << 4 | number);
    f[22] = (std::uint8_t)sc;
    f[23] = (std::uint8_t)(sc >> 8);
    sim::TxParams p;
    p.rate = 24;
    p.no_ack = true;
    raw->Transmit(f, p);
    bed.RunFor(20 * plat::kMs);
  };
  const std::size_t heard = bed.adapter()->received().size();
  fragment(0x321, 0, true);
  EXPECT_EQ(bed.adapter()->received().size(), heard) << "the first fragment is held, not indicated";
  if (GetParam().then == Then::CompleteThenHalt) {
    fragment(0x321, 1, false);
    EXPECT_EQ(bed.adapter()->received().size(), heard + 1) << "the reassembled frame goes up";
    fragment(0x322, 0, true);  // and one more held
  }
  if (GetParam().then == Then::RemoveThenHalt) bed.adapter()->SurpriseRemove();
  raw.reset();
  bed.Halt();
  svc.reset();
  e2e::TearDownClean(bed);
}

INSTANTIATE_TEST_SUITE_P(Chips, HaltWithFragment, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& i) {
                           return std::string(i.param.name) + "_" + kvhost::ChipName(i.param.chip);
                         });

}  // namespace
