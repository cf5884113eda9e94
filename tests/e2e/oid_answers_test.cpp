// OID answers to empty and short information buffers through the host on the whole driver: a
// short answer names the length it needs (BytesNeeded above the buffer), an empty buffer comes as
// a NULL pointer and is never read or written, and nothing the host, the verifier or the
// sanitizers check fires.
#include <cstring>
#include <string>
#include <vector>

#include "e2e.h"

namespace {

constexpr const char* kWorld = R"({"channel": 6, "access_points": []})";

class OidAnswers : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(bed_.BringUp(), NDIS_STATUS_SUCCESS); }
  void TearDown() override { e2e::TearDownClean(bed_); }
  kvhost::HostAdapter& a() { return *bed_.adapter(); }
  kvhost::Testbed bed_{e2e::Options(0x3302, kWorld)};
};

// A short power query is told the 4 bytes of the device state, as every other short query is told
// what it needs, so that the caller can ask again with a buffer that fits.
TEST_F(OidAnswers, QueryPowerShortOfFourBytesNamesFour) {
  for (ULONG length = 0; length < 4; length++) {
    const kvhost::OidResult r = a().Query(OID_PNP_QUERY_POWER, length);
    EXPECT_EQ(r.status, NDIS_STATUS_INVALID_LENGTH) << length << " bytes";
    EXPECT_EQ(r.bytes_needed, 4u) << length << " bytes";
  }
  EXPECT_EQ(a().Query(OID_PNP_QUERY_POWER, 4).bytes_needed, 0u) << "a whole buffer needs nothing more";
}

TEST_F(OidAnswers, MulticastListEmptyAndShort) {
  // The empty list: sets and queries without a buffer.
  for (NDIS_OID oid : {OID_DOT11_MULTICAST_LIST, OID_802_3_MULTICAST_LIST}) {
    const kvhost::OidResult s = a().Set(oid, nullptr, 0);
    EXPECT_EQ(s.status, NDIS_STATUS_SUCCESS) << std::hex << oid;
    EXPECT_EQ(s.bytes_read, 0u);
  }
  kvhost::OidResult q = a().Query(OID_DOT11_MULTICAST_LIST, 0);
  EXPECT_EQ(q.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(q.bytes_written, 0u);

  // Two addresses: a buffer of none or one address is told the 12 bytes the list needs.
  const std::vector<UCHAR> two = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01, 0x01, 0x00, 0x5e, 0x00, 0x00, 0xfb};
  ASSERT_EQ(a().Set(OID_DOT11_MULTICAST_LIST, two).status, NDIS_STATUS_SUCCESS);
  for (ULONG length : {0u, 6u}) {
    q = a().Query(OID_DOT11_MULTICAST_LIST, length);
    EXPECT_EQ(q.status, NDIS_STATUS_BUFFER_OVERFLOW) << length << " bytes";
    EXPECT_EQ(q.bytes_needed, 12u) << length << " bytes";
    EXPECT_EQ(q.bytes_written, 0u);
  }
  q = a().Query(OID_DOT11_MULTICAST_LIST, 18);
  ASSERT_EQ(q.status, NDIS_STATUS_SUCCESS);
  ASSERT_EQ(q.bytes_written, 12u);
  EXPECT_EQ(std::vector<UCHAR>(q.data.begin(), q.data.begin() + 12), two);
  // Emptied again by a set without a buffer.
  ASSERT_EQ(a().Set(OID_802_3_MULTICAST_LIST, nullptr, 0).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(a().Query(OID_DOT11_MULTICAST_LIST, 0).status, NDIS_STATUS_SUCCESS);
}

// A PHY id the adapter lacks is refused without an answer: the entry counts the caller left in
// the buffer are not taken for the list's, so nothing is written past the buffer.
TEST_F(OidAnswers, RecvSensitivityListForAPhyIdOutOfRangeWritesNothing) {
  for (ULONG phy : {16u, 0x6274696du}) {
    std::vector<UCHAR> in(24, 0);
    const ULONG counts[2] = {0x65666675u, 7u};
    std::memcpy(in.data(), &phy, 4);
    std::memcpy(in.data() + 4, counts, sizeof counts);
    const kvhost::OidResult r = a().Method(OID_DOT11_RECV_SENSITIVITY_LIST, in.data(), 24, 101);
    EXPECT_EQ(r.status, (NDIS_STATUS)0xC0001114) << phy;
    EXPECT_EQ(r.bytes_written, 0u) << phy;
    EXPECT_EQ(r.bytes_needed, 0u) << phy;
  }
  // PHY 0 answers its list as before: written what fit, needed the whole list.
  std::vector<UCHAR> in(24, 0);
  const kvhost::OidResult r = a().Method(OID_DOT11_RECV_SENSITIVITY_LIST, in.data(), 24, 101);
  EXPECT_TRUE(r.status == NDIS_STATUS_SUCCESS || r.status == NDIS_STATUS_INVALID_LENGTH) << std::hex << r.status;
  EXPECT_GT(r.bytes_written, 12u);
  EXPECT_LE(r.bytes_written, 101u);
  EXPECT_GE(r.bytes_needed, r.bytes_written);
}

// Every OID of the supported list as a query and a method with no buffer and with 1 to 3 bytes,
// and as a set with no buffer: a short answer names more than it was given.
TEST_F(OidAnswers, EverySupportedOidWithAnEmptyOrTinyBuffer) {
  const kvhost::OidResult list = a().Query(OID_GEN_SUPPORTED_LIST, 4096);
  ASSERT_EQ(list.status, NDIS_STATUS_SUCCESS);
  std::vector<NDIS_OID> oids;
  for (ULONG i = 0; i + 4 <= list.bytes_written; i += 4) {
    NDIS_OID oid;
    std::memcpy(&oid, list.data.data() + i, 4);
    oids.push_back(oid);
  }
  ASSERT_GT(oids.size(), 100u);
  auto is_short = [](NDIS_STATUS s) { return s == NDIS_STATUS_INVALID_LENGTH || s == NDIS_STATUS_BUFFER_OVERFLOW; };
  for (NDIS_OID oid : oids) {
    // Sent by NDIS through its own path, or a request that changes the connection.
    if (oid == OID_PNP_SET_POWER || oid == OID_DOT11_CONNECT_REQUEST || oid == OID_DOT11_DISCONNECT_REQUEST) continue;
    // A multicast list query of a length that is no whole number of addresses is refused for its
    // shape, not its size.
    const bool list_oid = oid == OID_DOT11_MULTICAST_LIST || oid == OID_802_3_MULTICAST_LIST;
    for (ULONG length = 0; length < 4; length++) {
      const kvhost::OidResult q = a().Query(oid, length);
      if (is_short(q.status) && !(list_oid && length % 6 != 0)) {
        EXPECT_GT(q.bytes_needed, length) << "query of 0x" << std::hex << oid << std::dec << " with " << length
                                          << " bytes: status 0x" << std::hex << q.status;
      }
      EXPECT_LE(q.bytes_written, length);
      const kvhost::OidResult m = a().Method(oid, nullptr, 0, length);
      if (is_short(m.status)) {
        EXPECT_GT(m.bytes_needed, length) << "method 0x" << std::hex << oid << std::dec << " with " << length
                                          << " bytes: status 0x" << std::hex << m.status;
      }
      EXPECT_LE(m.bytes_written, length);
    }
    const kvhost::OidResult s = a().Set(oid, nullptr, 0);
    EXPECT_EQ(s.bytes_read, 0u) << "set of 0x" << std::hex << oid;
  }
}

}  // namespace
