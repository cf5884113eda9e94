// `kvsim adapter` over the real stack on each chip: the capability word the driver core built from
// the chip, its channel table (channels 1-11, an 11b and an 11g record each) and the 11b/11g rate
// sets; then radio off and on as the host's JSON log recorded them: each request answered, and the
// PHY-state indication telling the software radio off, then on.
#include "kvsim_test.h"
#include "testbed.h"

namespace {

using kvsimtest::Kvsim;

constexpr const char* kWorld = R"({
  "medium": { "path_loss_db": 60, "noise_stddev_db": 0 },
  "access_points": [ { "ssid": "home", "bssid": "02:00:00:00:01:01", "channel": 6, "security": "open" } ]
})";

bool IsChannelRow(const std::string& line) { return line.size() > 4 && line.rfind("    ", 0) == 0 && std::isdigit(line[4]); }

std::string LineWith(const std::string& out, const std::string& start) {
  const auto at = out.find(start);
  if (at == std::string::npos) return "";
  return out.substr(at, out.find('\n', at) - at);
}

class Adapter : public ::testing::TestWithParam<std::uint16_t> {
 protected:
  std::string world_ = kvsimtest::WriteTemp("adapter-world.json", kWorld);
  std::string chip_ = kvhost::ChipName(GetParam());
};

TEST_P(Adapter, PrintsCapabilitiesChannelsRatesAndTheRadioOffAndOn) {
  auto r = Kvsim({"adapter", "--world", world_, "--chip", chip_});
  ASSERT_EQ(r.rc, 0) << r.out << r.err;
  // Every chip: WEP, TKIP and AES-CCM in hardware; TKIP's MIC only on KV3301.
  const std::string caps = LineWith(r.out, "capabilities");
  for (const char* name : {"WEP", "TKIP", "AES-CCM", "power-save"}) EXPECT_NE(caps.find(name), std::string::npos) << caps;
  EXPECT_EQ(caps.find("TKIP-MIC") != std::string::npos, GetParam() == 0x3301) << caps;
  EXPECT_EQ(caps.find("CKIP"), std::string::npos) << caps;
  EXPECT_EQ(LineWith(r.out, "rates 11b"), "rates 11b     1* 2* 5.5* 11*") << r.out;
  EXPECT_NE(LineWith(r.out, "rates 11g").find("54"), std::string::npos) << r.out;

  auto rows = kvsimtest::Rows(r.out, IsChannelRow);
  ASSERT_EQ(rows.size(), 22u) << r.out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(std::stoi(rows[i][0]), static_cast<int>(i / 2 + 1)) << r.out;
    EXPECT_EQ(std::stoi(rows[i][1]), static_cast<int>(2412 + 5 * (i / 2)));
  }

  // Radio off, then on: the request and the indication of each, in the JSON log.
  const auto off = r.out.find("radio off and on");
  ASSERT_NE(off, std::string::npos) << r.out;
  const std::string log = r.out.substr(off);
  const auto first = log.find("\"oid\":\"OID_DOT11_NIC_POWER_STATE\"");
  ASSERT_NE(first, std::string::npos) << log;
  const auto second = log.find("\"oid\":\"OID_DOT11_NIC_POWER_STATE\"", first + 1);
  ASSERT_NE(second, std::string::npos) << log;
  const auto sw_off = log.find("\"software_on\":false");
  const auto sw_on = log.find("\"software_on\":true", first);
  ASSERT_NE(sw_off, std::string::npos) << log;
  EXPECT_LT(sw_off, second) << "off is indicated before the radio is turned on again";
  EXPECT_NE(sw_on, std::string::npos) << log;
  EXPECT_GT(sw_on, second);
  EXPECT_NE(r.out.find("driver checks: clean"), std::string::npos) << r.out << r.err;
}

INSTANTIATE_TEST_SUITE_P(Chips, Adapter, ::testing::ValuesIn(kvhost::kChips),
                         [](const auto& i) { return kvhost::ChipName(i.param); });

}  // namespace
