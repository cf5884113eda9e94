// The ad hoc merge's time-stamp rule: a peer network's beacon is merged into when its time stamp is
// at least our receive time, equal included.
#include <platform/ndis.h>

#include "mgmt_fixture.h"
#include "net80211/ieee80211_proto.h"

using namespace n80test;

namespace {

constexpr USHORT kIbssCap = 0x0002;
const sim::MacAddr kNeighbour{{0x02, 0x00, 0x00, 0x00, 0x07, 0x01}};
const sim::MacAddr kTheirBssid{{0x02, 0x00, 0x00, 0x00, 0x07, 0x07}};

class MergeSteps : public MgmtTest {
 protected:
  void SetUp() override {
    MgmtTest::SetUp();
    StartAdhocNetwork();
  }
  Bytes TheirBeacon(std::uint64_t tsf) {
    return BeaconFrame(kNeighbour, kTheirBssid, kIbssCap,
                       Cat({Ssid("kvadhoc"), Rates({0x82, 0x84, 11, 22}), Ds(6), Elem(6, {0, 0})}), tsf);
  }
  bool Merged() const {
    return std::memcmp(vap->iv_bss->ni_bssid, kTheirBssid.b.data(), 6) == 0;
  }
};

TEST_F(MergeSteps, ATimeStampEqualToOurReceiveTimeMerges) {
  fake::world().rx_tsf = 5000;
  Rx(TheirBeacon(4999));
  EXPECT_FALSE(Merged()) << "one microsecond behind: a neighbour only";
  Rx(TheirBeacon(5000));
  EXPECT_TRUE(Merged());
  EXPECT_EQ(vap->iv_bss->ni_tstamp, 5000u);
}

}  // namespace
