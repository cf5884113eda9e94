// The receive tasklet on each chip through the whole driver, read back from the packet log through
// the private requests: each frame the chip hands up leaves exactly one receive record, with its
// status length (frame and FCS) and its frame summary (frame control 0xFFFF for 24 bytes or
// less). In network-monitor mode the shortest frames the air carries (14 bytes with the FCS) and
// longer ones are indicated as they were sent; connected, every beacon of the access point leaves
// its record with its sequence number and addresses, and the multicast hash decides which group
// frames reach the operating system.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <map>
#include <vector>

#include "e2e_chips.h"
#include "kyr/kyr_pktlog.h"
#include "kyr_hal/kyr_desc.h"
#include "wlan_service.h"

namespace {

using chips::kOidStartLog;

constexpr const char* kConnectWorld = R"({
  "medium": { "noise_stddev_db": 0 },
  "access_points": [ { "ssid": "kvnet", "bssid": "02:00:00:00:01:01", "channel": 6, "security": "open",
                       "path_loss_db": 70 } ] })";

struct RxRecord {
  USHORT fc = 0, seq = 0, bssid = 0, src = 0, dst = 0;
  ULONG length = 0;  // the receive status length
};

// The receive records of the log; any other record type is skipped.
std::vector<RxRecord> ReadRxRecords(kvhost::HostAdapter& a) {
  // The record carries descriptor words 4 on (GetDescInfo of every chip); status word 0 is one of them.
  constexpr std::size_t kStatus0 = 12 + offsetof(kyr_desc, ds_rxstatus0) - 4 * 4;
  static_assert(kStatus0 + 4 <= KYR_PKTLOG_RX_LEN);
  auto u16 = [](const UCHAR* p) { return (USHORT)(p[0] | p[1] << 8); };
  std::vector<RxRecord> out;
  for (const chips::LogRecord& l : chips::ReadLog(a)) {
    if (l.type != KYR_PKTLOG_TYPE_RX) continue;
    EXPECT_EQ(l.payload.size(), KYR_PKTLOG_RX_LEN);
    if (l.payload.size() < KYR_PKTLOG_RX_LEN) continue;
    const UCHAR* p = l.payload.data();
    RxRecord rec{u16(p), u16(p + 2), u16(p + 4), u16(p + 6), u16(p + 8), 0};
    ULONG s0;
    std::memcpy(&s0, p + kStatus0, 4);
    rec.length = KYR_MF(s0, KYR_RXS0_DATA_LEN_M, KYR_RXS0_DATA_LEN_S);
    out.push_back(rec);
  }
  return out;
}

USHORT Last2(const sim::MacAddr& a) { return (USHORT)(a.b[4] << 8 | a.b[5]); }

// From the DS: address 1 the destination, 2 the BSSID, 3 the source.
const sim::MacAddr kSource = *sim::MacAddr::Parse("02:00:00:00:07:03");
sim::Bytes Sized(const sim::MacAddr& to, const sim::MacAddr& bssid, std::size_t n) {
  sim::Bytes f = sim::DataHeader(sim::wifi::kData, sim::wifi::kFromDs, to, bssid, kSource);
  sim::SetSeq(f, (std::uint16_t)(0x100 + n));
  f.resize(n);
  for (std::size_t i = 24; i < n; ++i) f[i] = (UCHAR)i;
  return f;
}

unsigned HashBit(const sim::MacAddr& a) {
  const unsigned v0 = a.b[0] | a.b[1] << 8 | a.b[2] << 16, v1 = a.b[3] | a.b[4] << 8 | a.b[5] << 16;
  unsigned h = 0;
  for (int s = 0; s < 24; s += 6) h ^= (v0 >> s) ^ (v1 >> s);
  return h & 0x3F;
}

// A group data frame from the access point's BSS (From-DS) with an LLC/SNAP header and a body
// that tells it from the others.
sim::Bytes GroupData(const sim::MacAddr& group, const sim::MacAddr& bssid, std::uint16_t seq) {
  sim::Bytes f = sim::DataHeader(sim::wifi::kData, sim::wifi::kFromDs, group, bssid,
                                 *sim::MacAddr::Parse("02:00:00:00:07:03"));
  sim::SetSeq(f, seq);
  const UCHAR llc[] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00};
  f.insert(f.end(), std::begin(llc), std::end(llc));
  for (int i = 0; i < 40; ++i) f.push_back((UCHAR)(seq + i));  // a body of its own
  return f;
}

// Whether a frame whose last 40 bytes are those of `f` reached the operating system (as a data
// indication it comes up without the 802.11 header).
bool BodyIndicated(kvhost::Testbed& bed, const sim::Bytes& f, std::size_t from) {
  const auto& got = bed.adapter()->received();
  for (std::size_t i = from; i < got.size(); ++i)
    if (got[i].bytes.size() >= 40 && std::equal(f.end() - 40, f.end(), got[i].bytes.end() - 40)) return true;
  return false;
}

bool Indicated(kvhost::Testbed& bed, const sim::Bytes& frame, std::size_t from) {
  const auto& got = bed.adapter()->received();
  for (std::size_t i = from; i < got.size(); ++i)
    if (got[i].bytes == frame) return true;
  return false;
}

class RxLog : public ::testing::TestWithParam<std::uint16_t> {};

TEST_P(RxLog, MonitorFramesFromFourteenBytesAreIndicatedAndEachLeavesOneRecord) {
  kvhost::Testbed bed(chips::Options(GetParam(), R"({"medium": {"noise_stddev_db": 0}, "access_points": []})"));
  ASSERT_EQ(bed.BringUp(), NDIS_STATUS_SUCCESS);
  chips::EnterMonitor(bed, 6);
  auto sender = chips::TestRadio(bed, "02:00:00:00:09:01", 6, 70);
  const sim::MacAddr other = *sim::MacAddr::Parse("02:00:00:00:09:02");
  ASSERT_EQ(bed.adapter()->Query(kOidStartLog, 4).status, NDIS_STATUS_SUCCESS);

  // The medium carries nothing under 10 bytes (14 with the FCS): the runts of the tasklet's
  // network-monitor rule cannot be sent, so the fake device object injects them
  // (tests/kyr/rx_frame_test.cpp). Here: the shortest frames the air carries and the chips pass.
  sim::Bytes ack = {0xD4, 0x00, 0x00, 0x00};
  ack.insert(ack.end(), other.b.begin(), other.b.end());
  sim::Bytes rts = {0xB4, 0x00, 0x10, 0x00};
  rts.insert(rts.end(), other.b.begin(), other.b.end());
  rts.insert(rts.end(), sender->address().b.begin(), sender->address().b.end());
  std::vector<sim::Bytes> sent = {ack, rts, Sized(other, sender->address(), 24), Sized(other, sender->address(), 60)};
  // KV3301 drops receive transfers under 86 bytes (18 frame bytes with the FCS): no ACK or CTS.
  const bool kv3301 = GetParam() == 0x3301;
  if (kv3301) sent.erase(sent.begin());
  const std::size_t before = bed.adapter()->received().size();
  if (kv3301) {
    sim::TxParams p;
    p.no_ack = true;
    ASSERT_TRUE(sender->Transmit(ack, p));
    bed.RunFor(20 * plat::kMs);
    EXPECT_FALSE(Indicated(bed, ack, before)) << "an ACK indicated on KV3301";
  }
  for (const sim::Bytes& f : sent) {
    sim::TxParams p;
    p.no_ack = true;
    ASSERT_TRUE(sender->Transmit(f, p));
    bed.RunFor(20 * plat::kMs);
  }
  for (const sim::Bytes& f : sent) EXPECT_TRUE(Indicated(bed, f, before)) << f.size() << " bytes";

  const std::vector<RxRecord> recs = ReadRxRecords(*bed.adapter());
  ASSERT_EQ(recs.size(), sent.size()) << "one receive record per frame heard";
  for (std::size_t i = 0; i < recs.size(); ++i) {
    SCOPED_TRACE(sent[i].size());
    EXPECT_EQ(recs[i].length, sent[i].size() + 4) << "the status length counts the FCS";
    if (recs[i].length <= 24) {
      EXPECT_EQ(recs[i].fc, 0xFFFF);
      EXPECT_EQ(recs[i].seq | recs[i].bssid | recs[i].src | recs[i].dst, 0);
    } else {
      EXPECT_EQ(recs[i].fc, sent[i][0] | sent[i][1] << 8);
      EXPECT_EQ(recs[i].bssid, Last2(sender->address())) << "From-DS: address 2";
      EXPECT_EQ(recs[i].src, Last2(kSource)) << "From-DS: address 3";
      EXPECT_EQ(recs[i].dst, Last2(other)) << "From-DS: address 1";
      EXPECT_EQ(recs[i].seq, sent[i][22] | sent[i][23] << 8);
    }
  }
  chips::TearDownClean(bed);
}

TEST_P(RxLog, ConnectedEveryBeaconOfTheAccessPointIsRecordedOnce) {
  kvhost::Testbed bed(chips::Options(GetParam(), kConnectWorld));
  ASSERT_EQ(bed.BringUp(), NDIS_STATUS_SUCCESS);
  kvhost::WlanService svc(bed);
  auto profile = kvhost::ProfileFor(svc.Scan(), "kvnet");
  ASSERT_TRUE(profile);
  ASSERT_TRUE(svc.Connect(*profile).connected);
  sim::AccessPoint& ap = *bed.world().access_points()[0];
  const sim::MacAddr bssid = ap.config().bssid;

  std::vector<USHORT> beacons;  // sequence numbers of the access point's beacons on the air
  const int ap_id = ap.radio().id();
  const int tap = bed.medium().AddTap([&](const sim::AirFrame& f) {
    auto v = sim::FrameView::Parse(*f.frame);
    if (f.sender_id == ap_id && v && v->IsMgmt(sim::wifi::kBeacon)) beacons.push_back(v->Seq());
  });
  ASSERT_EQ(bed.adapter()->Query(kOidStartLog, 4).status, NDIS_STATUS_SUCCESS);
  svc.RunFor(plat::kSec);
  bed.medium().RemoveTap(tap);
  const std::vector<RxRecord> recs = ReadRxRecords(*bed.adapter());
  ASSERT_GE(beacons.size(), 8u);

  std::map<USHORT, int> by_seq;
  for (const RxRecord& r : recs) {
    if (r.fc == 0x0080 && r.bssid == Last2(bssid)) {
      EXPECT_EQ(r.src, Last2(bssid));
      EXPECT_EQ(r.dst, 0xFFFF) << "beacons go to the broadcast address";
      by_seq[(USHORT)(r.seq >> 4)]++;
    }
  }
  // The last beacon may still be on its way up when the log is read.
  for (std::size_t i = 0; i + 1 < beacons.size(); ++i) EXPECT_EQ(by_seq[beacons[i]], 1) << "beacon " << beacons[i];
  chips::TearDownClean(bed);
}

// The operating system's multicast list (OID_DOT11_MULTICAST_LIST, set before the connection
// programs the chip) becomes the 64-bit hash the driver core writes: a group frame of the access
// point's BSS to a listed address reaches the operating system, one to an address of another hash
// bit does not. KV3301 filters by the hash itself, so that frame stops at the chip (no receive
// record); the register chips take every group frame and the 802.11 layer drops it.
TEST_P(RxLog, GroupFramesToListedAddressesArriveAndKv3301FiltersTheOthersByTheHash) {
  kvhost::Testbed bed(chips::Options(GetParam(), kConnectWorld));
  ASSERT_EQ(bed.BringUp(), NDIS_STATUS_SUCCESS);
  const sim::MacAddr listed = *sim::MacAddr::Parse("01:00:5e:00:00:01");
  const sim::MacAddr unlisted = *sim::MacAddr::Parse("01:00:5e:00:00:02");
  ASSERT_NE(HashBit(listed), HashBit(unlisted));
  ASSERT_EQ(bed.adapter()->Set(OID_DOT11_MULTICAST_LIST, listed.b.data(), 6).status, NDIS_STATUS_SUCCESS);
  kvhost::WlanService svc(bed);
  auto profile = kvhost::ProfileFor(svc.Scan(), "kvnet");
  ASSERT_TRUE(profile);
  ASSERT_TRUE(svc.Connect(*profile).connected);
  const sim::MacAddr bssid = bed.world().access_points()[0]->config().bssid;
  auto sender = chips::TestRadio(bed, "02:00:00:00:09:01", 6, 70);
  ASSERT_EQ(bed.adapter()->Query(kOidStartLog, 4).status, NDIS_STATUS_SUCCESS);

  const std::size_t before = bed.adapter()->received().size();
  const sim::Bytes to_listed = GroupData(listed, bssid, 0x700), to_unlisted = GroupData(unlisted, bssid, 0x710);
  for (const sim::Bytes* f : {&to_listed, &to_unlisted}) {
    ASSERT_TRUE(sender->Transmit(*f, {}));
    svc.RunFor(20 * plat::kMs);
  }
  EXPECT_TRUE(BodyIndicated(bed, to_listed, before)) << "a listed group address";
  EXPECT_FALSE(BodyIndicated(bed, to_unlisted, before)) << "an address of another hash bit";
  std::map<int, int> records;  // by sequence number
  for (const RxRecord& r : ReadRxRecords(*bed.adapter())) records[r.seq >> 4]++;
  EXPECT_EQ(records[0x700], 1);
  EXPECT_EQ(records[0x710], GetParam() == 0x3301 ? 0 : 1) << "KV3301 stops it at the chip";
  chips::TearDownClean(bed);
}

INSTANTIATE_TEST_SUITE_P(Chips, RxLog, ::testing::ValuesIn(kvhost::kChips), chips::ChipName());

}  // namespace
