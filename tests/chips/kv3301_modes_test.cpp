// The wireless modes a KV3301's firmware offers decide its channel table: 2.4 GHz channels for 11b
// (CCK records) and for 11g (OFDM records), 11g also without 11b, and 5 GHz for 11a; a scan then
// finds the access point on channel 6 whenever 2.4 GHz is there.
#include <gtest/gtest.h>

#include "chips/kv3301_device.h"
#include "e2e_chips.h"
#include "kyr/kyr_softc.h"
#include "kyr_hal/kv3301/kv3301.h"
#include "net80211/ieee80211_var.h"
#include "wlan_service.h"
#include "winvista/mp_main.h"

namespace {

constexpr const char* kWorld = R"({
  "medium": { "noise_stddev_db": 0 },
  "access_points": [ { "ssid": "kvnet", "bssid": "02:00:00:00:01:01", "channel": 6, "security": "open",
                       "path_loss_db": 70 } ]
})";

TEST(Kv3301Modes, ChannelTableAndScanFollowTheOfferedModes) {
  const struct {
    ULONG modes;
    bool cck, ofdm24, five;
  } rows[] = {
      {KV3301_MODE_11B | KV3301_MODE_11G, true, true, false},
      {KV3301_MODE_11G, false, true, false},
      {KV3301_MODE_11A | KV3301_MODE_11G, false, true, true},
      {KV3301_MODE_11A | KV3301_MODE_TURBO5 | KV3301_MODE_11G, false, true, true},
      {KV3301_MODE_11A, false, false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << "modes 0x" << std::hex << row.modes);
    kvhost::Testbed bed(chips::Options(0x3301, kWorld));
    static_cast<kvsim::chips::Kv3301Device&>(bed.device()).SetCapability(KV3301_CAP_MODES, row.modes);
    ASSERT_EQ(bed.BringUp(), NDIS_STATUS_SUCCESS);
    const ieee80211_ic* ic = static_cast<MP_ADAPTER*>(bed.adapter()->ndis().context())->Core->ic;
    bool cck = false, ofdm24 = false, five = false;
    for (LONG i = 0; i < ic->ic_nchans; i++) {
      const ieee80211_channel& c = ic->ic_channels[i];
      if (c.chan_freq >= 4900) five = true;
      if (c.chan_freq != 2437) continue;
      if ((c.chan_flags & 0xE0) == 0xA0) cck = true;
      if ((c.chan_flags & 0xE0) == 0xC0) ofdm24 = true;
    }
    EXPECT_EQ(cck, row.cck) << "an 11b record for channel 6";
    EXPECT_EQ(ofdm24, row.ofdm24) << "an 11g record for channel 6";
    EXPECT_EQ(five, row.five) << "5 GHz channels";
    kvhost::WlanService svc(bed);
    EXPECT_EQ(kvhost::ProfileFor(svc.Scan(), "kvnet").has_value(), row.cck || row.ofdm24);
    chips::TearDownClean(bed);
  }
}

}  // namespace
