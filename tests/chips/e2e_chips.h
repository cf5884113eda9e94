// Shared pieces of the chip scenarios: the whole driver on one simulated chip in a world
// (kvhost::Testbed), worlds from JSON text, test radios on the world's medium, network-monitor
// set-up, and the closing checks.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "testbed.h"
#include "world/frame.h"
#include "world/medium.h"

namespace chips {

struct ChipName {
  std::string operator()(const ::testing::TestParamInfo<std::uint16_t>& i) const { return kvhost::ChipName(i.param); }
};

inline kvhost::TestbedOptions Options(std::uint16_t chip, const char* world_json, std::uint64_t seed = 1) {
  kvhost::TestbedOptions o;
  o.chip = chip;
  o.seed = seed;
  std::string error;
  auto w = sim::ParseWorld(world_json, &error);
  EXPECT_TRUE(w) << error;
  if (w) o.world = *w;
  return o;
}

// A plain radio of the test on the world's medium, tuned, at a path loss from the chip's radio.
inline std::unique_ptr<sim::Radio> TestRadio(kvhost::Testbed& bed, const char* mac, int channel, double loss_db) {
  auto r = bed.medium().Attach(std::string("test ") + mac, *sim::MacAddr::Parse(mac));
  r->Tune(channel);
  bed.medium().SetPathLoss(*r, *bed.radio(), loss_db);
  return r;
}

// Network-monitor mode on a channel, every raw frame asked for. The packet filter goes first: the
// chip's receive filter is computed from it when the channel is set.
inline void EnterMonitor(kvhost::Testbed& bed, ULONG channel) {
  kvhost::HostAdapter& a = *bed.adapter();
  ASSERT_EQ(a.ResetRequest(dot11_reset_type_phy_and_mac, true).status, NDIS_STATUS_SUCCESS);
  ASSERT_EQ(a.SetOperationMode(DOT11_OPERATION_MODE_NETWORK_MONITOR).status, NDIS_STATUS_SUCCESS);
  ASSERT_EQ(a.SetValue(OID_DOT11_CURRENT_PHY_ID, ULONG{1}).status, NDIS_STATUS_SUCCESS);  // ERP
  ASSERT_EQ(a.SetPacketFilter(NDIS_PACKET_TYPE_802_11_RAW_DATA | NDIS_PACKET_TYPE_802_11_RAW_MGMT |
                              NDIS_PACKET_TYPE_802_11_PROMISCUOUS_DATA | NDIS_PACKET_TYPE_802_11_PROMISCUOUS_MGMT |
                              NDIS_PACKET_TYPE_802_11_PROMISCUOUS_CTRL)
                .status,
            NDIS_STATUS_SUCCESS);
  ASSERT_EQ(a.SetValue(OID_DOT11_CURRENT_CHANNEL, channel).status, NDIS_STATUS_SUCCESS);
  bed.RunFor(20 * plat::kMs);
}

inline void DumpLog(kvhost::Testbed& bed) {
  for (const auto& l : bed.host().log_lines()) std::fprintf(stderr, "%s\n", l.c_str());
}

// Halt, unplug and unload, then the contract, the verifier and the leak check.
inline void TearDownClean(kvhost::Testbed& bed) {
  bed.TearDown();
  const kvhost::TestbedFindings f = bed.findings();
  EXPECT_TRUE(f.contract_violations.empty()) << ::testing::PrintToString(f.contract_violations);
  EXPECT_TRUE(f.verifier_findings.empty()) << ::testing::PrintToString(f.verifier_findings);
  EXPECT_EQ(f.leaked_blocks, 0u) << "pool blocks left at unload";
  if (!f.clean()) DumpLog(bed);
}

}  // namespace chips
