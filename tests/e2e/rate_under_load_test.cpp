// Two-way UDP through the access point's echo service on each chip: a load the link carries, and
// a load interrupted for two seconds by a message-out or transmit write left untaken for its whole
// time-out. Sharing the air with the echoes costs retries at every rate; the rate must not walk
// down for them, so every datagram comes back, nothing stays queued, and a ping answers at once.
#include <platform/faults.h>

#include <tuple>

#include "e2e.h"
#include "wlan_service.h"

namespace e2e {
namespace {

enum class Stall { None, MessageWrite, TransmitWrite };
struct Load {
  const char* id;
  double mbps;      // offered each way
  Stall stall;
  plat::VTime at;   // the stalled write: the first of its pipe from this long after the connect
  std::uint64_t lost;  // datagrams the case may lose (the cancelled transmit write's)
};
constexpr Load kLoads[] = {
    {"Clean12Mbps", 12, Stall::None, 0, 0},
    {"MessageWriteTimedOut", 8, Stall::MessageWrite, 0, 0},
    {"TransmitWriteTimedOut", 8, Stall::TransmitWrite, 3 * plat::kSec, 1},
};

using Cell = std::tuple<std::uint16_t, int>;
class RateUnderLoad : public ::testing::TestWithParam<Cell> {};

TEST_P(RateUnderLoad, EveryDatagramComesBackAndThePingAnswers) {
  const auto [chip, load_index] = GetParam();
  const Load& load = kLoads[load_index];
  kvhost::Testbed bed(Options(chip, kMatrixWorld));
  ASSERT_EQ(bed.BringUp(), NDIS_STATUS_SUCCESS);
  kvhost::WlanService svc(bed);
  ASSERT_EQ(MatrixConnect(svc), "");
  if (load.stall != Stall::None) {
    // KV3301's message-out endpoint is 0x01 and its data endpoint 0x02; the register chips the other way.
    const bool msg = load.stall == Stall::MessageWrite;
    const char* ep = (chip == 0x3301) == msg ? "ep01" : "ep02";
    plat::faults::Rule r = plat::faults::Rule::NthHit("usb.hang", 1, ep);
    r.from = bed.machine().Now() + load.at;
    r.count = 1;
    plat::faults::Add(r);
  }
  const kvhost::UdpResult u = svc.Udp(18 * plat::kSec, 1200, load.mbps);
  EXPECT_LE(u.lost(), load.lost) << u.sent << " sent, " << u.ap_received << " at the access point, " << u.received
                                 << " back";
  EXPECT_EQ(bed.adapter()->sends_pending(), 0u);
  EXPECT_EQ(svc.Ping(3).received, 3);
  EXPECT_TRUE(svc.link_up());
  TearDownClean(bed);
}

INSTANTIATE_TEST_SUITE_P(Chips, RateUnderLoad,
                         ::testing::Combine(::testing::ValuesIn(kvhost::kChips), ::testing::Range(0, 3)),
                         [](const ::testing::TestParamInfo<Cell>& i) {
                           return kvhost::ChipName(std::get<0>(i.param)) + "_" + kLoads[std::get<1>(i.param)].id;
                         });

}  // namespace
}  // namespace e2e
