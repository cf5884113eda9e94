// Shared pieces of the chip scenarios: the whole driver on one simulated chip in a world
// (kvhost::Testbed), worlds from JSON text, test radios on the world's medium, network-monitor
// set-up, and the closing checks.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../e2e/e2e.h"
#include "kyr/kyr_pktlog.h"
#include "testbed.h"
#include "world/frame.h"
#include "world/medium.h"

namespace chips {

// The packet log's private requests: start it, read every unread record.
constexpr NDIS_OID kOidStartLog = 0xFF500000u, kOidReadLog = 0xFF500002u;

struct LogRecord {
  USHORT type;
  std::vector<UCHAR> payload;
};

// Every unread record of the packet log, in order.
inline std::vector<LogRecord> ReadLog(kvhost::HostAdapter& a) {
  kvhost::OidResult r = a.Query(kOidReadLog, KYR_PKTLOG_RING_SIZE);
  EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
  r.data.resize(std::min<std::size_t>(r.data.size(), r.bytes_written));
  std::vector<LogRecord> out;
  for (std::size_t off = 0; off + KYR_PKTLOG_HDR_SIZE <= r.data.size();) {
    kyr_pktlog_hdr h;
    std::memcpy(&h, r.data.data() + off, sizeof h);
    off += KYR_PKTLOG_HDR_SIZE;
    if (off + h.size > r.data.size()) {
      ADD_FAILURE() << "record cut at " << off;
      break;
    }
    out.push_back({h.log_type, std::vector<UCHAR>(r.data.begin() + (std::ptrdiff_t)off, r.data.begin() + (std::ptrdiff_t)(off + h.size))});
    off += h.size;
  }
  return out;
}

using e2e::ChipName;
using e2e::DumpLog;
using e2e::Options;
using e2e::TearDownClean;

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

}  // namespace chips
