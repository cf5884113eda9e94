// The MAC/PHY and extensible-station rows of the OID table through the real dispatcher, with the
// real station below the miniport and the test 802.11 layer below it: every row's exact, short
// and empty buffers, headers, counts whose sizes wrap, and the state, radio and scan conditions,
// with status, BytesWritten, BytesRead and BytesNeeded as the host sees them.
#include <gtest/gtest.h>
#include <platform/machine.h>

#include <cstring>
#include <vector>

#include "extensible/sta_context.h"
#include "fakes/fakes.h"
#include "fakes/test_layer.h"
#include "fakes/test_layer_mib.h"
#include "host.h"
#include "winvista/mp_main.h"
#include "winvista/mp_radio.h"

namespace {

// kIL and kBO both answer a short buffer and are not interchangeable: a 3-byte query gets kIL for
// OID_GEN_CURRENT_PACKET_FILTER but kBO for OID_DOT11_BEACON_PERIOD. kBO also marks a list that
// was filled only in part, where bytes are written and the full size is reported as needed.
constexpr NDIS_STATUS kOk = NDIS_STATUS_SUCCESS, kIL = NDIS_STATUS_INVALID_LENGTH, kBO = NDIS_STATUS_BUFFER_OVERFLOW,
                      kID = NDIS_STATUS_INVALID_DATA, kNS = NDIS_STATUS_NOT_SUPPORTED,
                      kIDS = STATUS_INVALID_DEVICE_STATE, kPSI = STATUS_NDIS_DOT11_POWER_STATE_INVALID,
                      kMIU = NDIS_STATUS_DOT11_MEDIA_IN_USE;

using Bytes = std::vector<UCHAR>;

// A size above 4 pads with zeros and one below 4 cuts the value, so U32(1, 5) is a valid value in
// a buffer one byte too long.
Bytes U32(ULONG v, size_t size = 4) {
  Bytes b(size);
  std::memcpy(b.data(), &v, std::min<size_t>(4, size));
  return b;
}

// A record with an NDIS object header (type 0x80, revision 1, headerSize), its first two 32-bit
// fields after the header, and size bytes in all.
Bytes Record(USHORT headerSize, size_t size, ULONG first = 0, ULONG second = 0, UCHAR type = 0x80) {
  // headerSize and size are independent, so a record can claim a wrong size in its header while
  // its buffer is long enough, as Record(20, 48, 1) does.
  Bytes b(size);
  // Each field is written only when it fits whole. A 10-byte record therefore has its header and
  // first field, and zeros in place of the second.
  if (size >= 4) {
    b[0] = type;
    b[1] = 1;
    std::memcpy(b.data() + 2, &headerSize, 2);
  }
  if (size >= 8) std::memcpy(b.data() + 4, &first, 4);
  if (size >= 12) std::memcpy(b.data() + 8, &second, 4);
  return b;
}

// Every test gets a fresh machine, host and initialised adapter, while the rows inside one test
// share them, so a set or flag stays in force for the rows after it.
class OidTable : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fakes hold global state, so they are reset before the driver is loaded and can call into
    // them.
    fake::Reset();
    stafake::Reset();
    mibfake::Reset();
    machine_ = std::make_unique<plat::Machine>();
    host_ = std::make_unique<kvhost::Host>();
    ASSERT_EQ(host_->LoadDriver(DriverEntry), STATUS_SUCCESS);
    adapter_ = &host_->AddAdapter(profile_);
    ASSERT_EQ(adapter_->Initialize(), NDIS_STATUS_SUCCESS);
    // Reached through the adapter's context and its station, so it has to follow the asserted
    // Initialize.
    Station()->Ic.ic_opmode = IEEE80211_OPMODE_STATION;
  }
  // Runs even when an assertion in SetUp failed, which is why it asks whether a driver is loaded
  // before unloading it.
  void TearDown() override {
    if (host_->loaded()) host_->Unload();
    // Read after Unload, so that violations recorded during the unload fail the test as well.
    EXPECT_TRUE(fake::S().violations.empty());
    // The host goes before the machine, the reverse of their creation in SetUp.
    host_.reset();
    machine_.reset();
  }
  PMP_ADAPTER Mp() { return static_cast<PMP_ADAPTER>(adapter_->ndis().context()); }
  PSTA_CONTEXT Station() { return Mp()->Station; }

  // length is the buffer the host offers; written and needed are the counts it must get back.
  // needed can be nonzero on success too, since list queries report their full size either way.
  struct Query {
    NDIS_OID oid;
    ULONG length;
    NDIS_STATUS status;
    ULONG written, needed;
  };
  // Uses EXPECT, so one wrong row does not stop the table. The OID in hex and the length in
  // decimal identify the row that failed.
  void Check(const Query& q) {
    const kvhost::OidResult r = adapter_->Query(q.oid, q.length);
    EXPECT_EQ(r.status, q.status) << std::hex << q.oid << std::dec << " length " << q.length;
    EXPECT_EQ(r.bytes_written, q.written) << std::hex << q.oid << std::dec << " length " << q.length;
    EXPECT_EQ(r.bytes_needed, q.needed) << std::hex << q.oid << std::dec << " length " << q.length;
  }
  // The size of data is the length passed to the set, so a short buffer is written simply as a
  // short Bytes.
  struct Set {
    NDIS_OID oid;
    Bytes data;
    NDIS_STATUS status;
    ULONG read, needed;
  };
  // Compares bytes read where the query overload compares bytes written. A refused set may still
  // count its input as read, as the 4 bytes of packet filter 0x10 are.
  void Check(const Set& s) {
    const kvhost::OidResult r = adapter_->Set(s.oid, s.data);
    EXPECT_EQ(r.status, s.status) << std::hex << s.oid << std::dec << " size " << s.data.size();
    EXPECT_EQ(r.bytes_read, s.read) << std::hex << s.oid << std::dec << " size " << s.data.size();
    EXPECT_EQ(r.bytes_needed, s.needed) << std::hex << s.oid << std::dec << " size " << s.data.size();
  }

  plat::ndis::Profile profile_;
  std::unique_ptr<plat::Machine> machine_;
  std::unique_ptr<kvhost::Host> host_;
  // Points at the adapter that AddAdapter returned; the fixture does not delete it.
  kvhost::HostAdapter* adapter_ = nullptr;
};

TEST_F(OidTable, MacAndPhyQueriesAnswerExactShortAndEmptyBuffers) {
  // Fixed-size records are tried one byte short and exact: 23 bytes of
  // OID_DOT11_OPERATION_MODE_CAPABILITY are refused with 24 needed, and 24 are filled with 0
  // needed. Lists add a middle step: for OID_DOT11_REG_DOMAINS_SUPPORT_VALUE 4 bytes get nothing,
  // 16 get part of the list with 24 needed, and 24 get all of it with 24 still reported.
  const ULONG stats = sizeof(NDIS_STATISTICS_INFO);
  // A short query is told what it needs (the power query its 4 bytes too), so the caller can ask again.
  const Query cases[] = {
      {OID_GEN_CURRENT_PACKET_FILTER, 4, kOk, 4, 0},   {OID_GEN_CURRENT_PACKET_FILTER, 3, kIL, 0, 4},
      {OID_GEN_STATISTICS, stats, kOk, stats, 0},      {OID_GEN_STATISTICS, stats - 1, kBO, 0, stats},
      {OID_PNP_QUERY_POWER, 3, kIL, 0, 4},             {OID_DOT11_MULTICAST_LIST, 5, kIL, 0, 0},
      {OID_DOT11_MULTICAST_LIST, 0, kOk, 0, 0},        {OID_DOT11_MPDU_MAX_LENGTH, 3, kIL, 0, 4},
      {OID_DOT11_MPDU_MAX_LENGTH, 4, kOk, 4, 0},       {OID_DOT11_OPERATION_MODE_CAPABILITY, 24, kOk, 24, 0},
      {OID_DOT11_OPERATION_MODE_CAPABILITY, 23, kIL, 0, 24},
      {OID_DOT11_CURRENT_OPERATION_MODE, 8, kOk, 8, 0}, {OID_DOT11_CURRENT_OPERATION_MODE, 7, kBO, 0, 8},
      {OID_DOT11_ATIM_WINDOW, 3, kIL, 0, 4},           {OID_DOT11_NIC_POWER_STATE, 0, kBO, 0, 1},
      {OID_DOT11_NIC_POWER_STATE, 1, kOk, 1, 0},       {OID_DOT11_OPTIONAL_CAPABILITY, 7, kIL, 0, 8},
      {OID_DOT11_CURRENT_OPTIONAL_CAPABILITY, 8, kOk, 8, 0}, {OID_DOT11_STATION_ID, 5, kIL, 0, 6},
      {OID_DOT11_STATION_ID, 6, kOk, 6, 0},            {OID_DOT11_CF_POLLABLE, 3, kIL, 0, 4},
      {OID_DOT11_OPERATIONAL_RATE_SET, 131, kBO, 0, 132}, {OID_DOT11_OPERATIONAL_RATE_SET, 132, kOk, 132, 0},
      {OID_DOT11_BEACON_PERIOD, 3, kBO, 0, 4},         {OID_DOT11_RTS_THRESHOLD, 3, kBO, 0, 4},
      {OID_DOT11_SHORT_RETRY_LIMIT, 3, kIL, 0, 4},     {OID_DOT11_LONG_RETRY_LIMIT, 4, kOk, 4, 0},
      {OID_DOT11_FRAGMENTATION_THRESHOLD, 3, kBO, 0, 4}, {OID_DOT11_MAX_TRANSMIT_MSDU_LIFETIME, 3, kIL, 0, 4},
      {OID_DOT11_MAX_RECEIVE_LIFETIME, 4, kOk, 4, 0},
      // Two PHYs: one fits in 12 bytes, the list rule reports both as needed.
      {OID_DOT11_SUPPORTED_PHY_TYPES, 7, kIL, 0, 8},   {OID_DOT11_SUPPORTED_PHY_TYPES, 12, kBO, 12, 16},
      {OID_DOT11_SUPPORTED_PHY_TYPES, 16, kOk, 16, 16},
      {OID_DOT11_CURRENT_REG_DOMAIN, 3, kBO, 0, 4},    {OID_DOT11_TEMP_TYPE, 3, kIL, 0, 4},
      {OID_DOT11_DIVERSITY_SUPPORT, 4, kOk, 4, 0},     {OID_DOT11_SUPPORTED_POWER_LEVELS, 35, kIL, 0, 36},
      {OID_DOT11_SUPPORTED_POWER_LEVELS, 36, kOk, 36, 0}, {OID_DOT11_CURRENT_TX_POWER_LEVEL, 3, kIL, 0, 4},
      {OID_DOT11_CURRENT_CHANNEL, 3, kBO, 0, 4},       {OID_DOT11_CURRENT_CHANNEL, 4, kOk, 4, 0},
      {OID_DOT11_CCA_MODE_SUPPORTED, 3, kIL, 0, 4},    {OID_DOT11_CURRENT_CCA_MODE, 4, kOk, 4, 0},
      {OID_DOT11_ED_THRESHOLD, 3, kIL, 0, 4},
      {OID_DOT11_REG_DOMAINS_SUPPORT_VALUE, 4, kBO, 0, 16}, {OID_DOT11_REG_DOMAINS_SUPPORT_VALUE, 16, kBO, 16, 24},
      {OID_DOT11_REG_DOMAINS_SUPPORT_VALUE, 24, kOk, 24, 24},
      {OID_DOT11_SUPPORTED_TX_ANTENNA, 7, kIL, 0, 16}, {OID_DOT11_SUPPORTED_RX_ANTENNA, 16, kBO, 16, 24},
      {OID_DOT11_DIVERSITY_SELECTION_RX, 24, kOk, 24, 24},
      {OID_DOT11_CURRENT_FREQUENCY, 3, kBO, 0, 4},     {OID_DOT11_FREQUENCY_BANDS_SUPPORTED, 3, kIL, 0, 4},
      {OID_DOT11_SUPPORTED_DATA_RATES_VALUE, 16, kIL, 0, 510},
      {OID_DOT11_SUPPORTED_DATA_RATES_VALUE, 510, kOk, 510, 0},
      {OID_DOT11_MULTI_DOMAIN_CAPABILITY_ENABLED, 0, kBO, 0, 1},
      {OID_DOT11_MULTI_DOMAIN_CAPABILITY_ENABLED, 1, HW11_STATUS_11D_NOT_IMPLEMENTED, 0, 0},
      {OID_DOT11_COUNTRY_STRING, 2, kBO, 0, 3},        {OID_DOT11_COUNTRY_STRING, 3, HW11_STATUS_11D_NOT_IMPLEMENTED, 0, 3},
  };
  // Runs before the 802.11d fake is switched on below, because the last rows expect
  // HW11_STATUS_11D_NOT_IMPLEMENTED.
  for (const Query& q : cases) Check(q);
  // With 802.11d on, the country string is answered except while a scan runs.
  mibfake::M().multi_domain_implemented = 1;
  // Implemented but not yet enabled: the answer is invalid data, and the 3 bytes needed are
  // reported all the same.
  Check({OID_DOT11_COUNTRY_STRING, 3, kID, 0, 3});
  mibfake::M().multi_domain_enabled = 1;
  Check({OID_DOT11_COUNTRY_STRING, 3, kOk, 3, 3});
  MpSetFlag(Mp(), MP_FLAG_SCANNING);
  Check({OID_DOT11_COUNTRY_STRING, 3, kMIU, 0, 3});
  // The query refused during the scan also has to leave this call in the fake's log.
  EXPECT_TRUE(fake::Called("ieee80211_scan_set_forced:1"));
  MpClearFlag(Mp(), MP_FLAG_SCANNING);
  // The same 1-byte query failed in the table above; only the fake's 802.11d settings have changed
  // since.
  Check({OID_DOT11_MULTI_DOMAIN_CAPABILITY_ENABLED, 1, kOk, 1, 0});

  // The device power state of OID_PNP_QUERY_POWER must be D0..D3 (the host's buffer reads 0).
  Check({OID_PNP_QUERY_POWER, 4, kID, 0, 0});
  EXPECT_EQ(adapter_->Set(OID_PNP_QUERY_POWER, U32(1)).status, NDIS_STATUS_INVALID_OID) << "a query-only row";
}

TEST_F(OidTable, ExtensibleStationQueriesWriteHeadersAndFollowTheListRule) {
  // The adapter reports one PHY entry here, so the expected length is the fixed part plus a single
  // entry.
  const ULONG stats = offsetof(DOT11_STATISTICS, PhyCounters) + sizeof(DOT11_PHY_FRAME_STATISTICS);
  // The query demands a 400-byte buffer but writes only stats bytes. The row for 400 makes sense
  // only while that record fits.
  ASSERT_LE(stats, 400u);
  // The smallest accepted buffer can be larger than the answer: the association list demands 344
  // bytes and writes a 16-byte head when empty, and the rate mapping table demands 512 and writes
  // 76. The cipher pair lists have a 12-byte head and 8 bytes per pair, so 15 pairs take 12 + 15 *
  // 8 = 132 bytes.
  const Query cases[] = {
      {OID_DOT11_POWER_MGMT_REQUEST, 3, kBO, 0, 4},    {OID_DOT11_POWER_MGMT_REQUEST, 4, kOk, 4, 0},
      {OID_DOT11_DESIRED_SSID_LIST, 47, kBO, 0, 48},   {OID_DOT11_DESIRED_SSID_LIST, 48, kOk, 48, 48},
      {OID_DOT11_EXCLUDED_MAC_ADDRESS_LIST, 19, kBO, 0, 20}, {OID_DOT11_EXCLUDED_MAC_ADDRESS_LIST, 20, kOk, 12, 12},
      // One desired BSSID (broadcast): 18 bytes; 12 hold the head only.
      {OID_DOT11_DESIRED_BSSID_LIST, 11, kBO, 0, 12},  {OID_DOT11_DESIRED_BSSID_LIST, 12, kBO, 12, 18},
      {OID_DOT11_DESIRED_BSSID_LIST, 18, kOk, 18, 18},
      {OID_DOT11_DESIRED_BSS_TYPE, 3, kBO, 0, 4},      {OID_DOT11_DESIRED_BSS_TYPE, 4, kOk, 4, 0},
      {OID_DOT11_EXCLUDE_UNENCRYPTED, 0, kBO, 0, 1},   {OID_DOT11_EXCLUDE_UNENCRYPTED, 1, kOk, 1, 1},
      {OID_DOT11_PRIVACY_EXEMPTION_LIST, 11, kBO, 0, 12}, {OID_DOT11_PRIVACY_EXEMPTION_LIST, 12, kOk, 12, 12},
      {OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM, 15, kBO, 0, 16},
      {OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM, 16, kOk, 16, 16},
      {OID_DOT11_SUPPORTED_UNICAST_ALGORITHM_PAIR, 11, kBO, 0, 12},
      {OID_DOT11_SUPPORTED_UNICAST_ALGORITHM_PAIR, 12, kBO, 12, 12 + 15 * 8},
      {OID_DOT11_SUPPORTED_UNICAST_ALGORITHM_PAIR, 12 + 15 * 8, kOk, 132, 132},
      {OID_DOT11_SUPPORTED_MULTICAST_ALGORITHM_PAIR, 12 + 23 * 8, kOk, 196, 196},
      {OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM, 15, kBO, 0, 20},
      {OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM, 16, kOk, 16, 16},
      {OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM, 15, kBO, 0, 16},
      {OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM, 16, kOk, 16, 16},
      {OID_DOT11_CIPHER_DEFAULT_KEY_ID, 3, kBO, 0, 4}, {OID_DOT11_CIPHER_DEFAULT_KEY_ID, 4, kOk, 4, 4},
      {OID_DOT11_ENUM_ASSOCIATION_INFO, 343, kBO, 0, 344},
      // Before any connection the list is empty (not refused).
      {OID_DOT11_ENUM_ASSOCIATION_INFO, 344, kOk, 16, 16},
      {OID_DOT11_HARDWARE_PHY_STATE, 0, kBO, 0, 1},    {OID_DOT11_HARDWARE_PHY_STATE, 1, kOk, 1, 1},
      {OID_DOT11_DESIRED_PHY_LIST, 15, kBO, 0, 16},    {OID_DOT11_DESIRED_PHY_LIST, 16, kOk, 16, 16},
      {OID_DOT11_CURRENT_PHY_ID, 3, kBO, 0, 4},        {OID_DOT11_CURRENT_PHY_ID, 4, kOk, 4, 4},
      {OID_DOT11_PMKID_LIST, 11, kBO, 0, 12},          {OID_DOT11_PMKID_LIST, 12, kOk, 12, 12},
      {OID_DOT11_MEDIA_STREAMING_ENABLED, 0, kBO, 0, 1}, {OID_DOT11_UNICAST_USE_GROUP_ENABLED, 1, kOk, 1, 1},
      {OID_DOT11_AUTO_CONFIG_ENABLED, 3, kBO, 0, 4},   {OID_DOT11_UNREACHABLE_DETECTION_THRESHOLD, 4, kOk, 4, 4},
      // Answered in INIT too.
      {OID_DOT11_ACTIVE_PHY_LIST, 15, kBO, 0, 16},     {OID_DOT11_ACTIVE_PHY_LIST, 16, kOk, 16, 16},
      {OID_DOT11_EXTSTA_CAPABILITY, 43, kBO, 0, 44},   {OID_DOT11_EXTSTA_CAPABILITY, 44, kOk, 44, 0},
      {OID_DOT11_DATA_RATE_MAPPING_TABLE, 511, kBO, 0, 512}, {OID_DOT11_DATA_RATE_MAPPING_TABLE, 512, kOk, 76, 76},
      {OID_DOT11_SUPPORTED_COUNTRY_OR_REGION_STRING, 11, kBO, 0, 12},
      {OID_DOT11_SUPPORTED_COUNTRY_OR_REGION_STRING, 12, kNS, 0, 0},
      {OID_DOT11_DESIRED_COUNTRY_OR_REGION_STRING, 2, kBO, 0, 3},
      {OID_DOT11_DESIRED_COUNTRY_OR_REGION_STRING, 3, kOk, 3, 3},
      {OID_DOT11_IBSS_PARAMS, 15, kBO, 0, 16},         {OID_DOT11_IBSS_PARAMS, 16, kOk, 16, 16},
      {OID_DOT11_SAFE_MODE_ENABLED, 0, kBO, 0, 1},     {OID_DOT11_SAFE_MODE_ENABLED, 1, kOk, 1, 1},
      {OID_DOT11_HIDDEN_NETWORK_ENABLED, 0, kBO, 0, 1}, {OID_DOT11_HIDDEN_NETWORK_ENABLED, 1, kOk, 1, 1},
      {OID_DOT11_STATISTICS, 399, kBO, 0, 400},        {OID_DOT11_STATISTICS, 400, kOk, stats, stats},
      {OID_DOT11_QOS_PARAMS, 5, kBO, 0, 6},            {OID_DOT11_QOS_PARAMS, 6, kOk, 6, 0},
  };
  for (const Query& q : cases) Check(q);
  // The header the host gets back: type 0x80, revision 1, the record's size.
  const kvhost::OidResult r = adapter_->Query(OID_DOT11_SUPPORTED_UNICAST_ALGORITHM_PAIR, 132);
  // The size in the header is 20, the 12-byte head plus one 8-byte pair, and not the 132 bytes of
  // the whole answer. It is a 16-bit field with its low byte first.
  EXPECT_EQ(Bytes(r.data.begin(), r.data.begin() + 4), (Bytes{0x80, 1, 20, 0}));
  // In OP the same queries are answered, the safe-mode query included.
  Mp()->Dot11State = MP_DOT11_STATE_OP;
  Check({OID_DOT11_SAFE_MODE_ENABLED, 1, kOk, 1, 1});
  Check({OID_DOT11_ACTIVE_PHY_LIST, 16, kOk, 16, 16});
  Mp()->Dot11State = MP_DOT11_STATE_INIT;
}

TEST_F(OidTable, MacAndPhySetsCheckSizeStateAndRange) {
  // A count of 4 followed by four rate bytes, 8 bytes in all. The row U32(4, 7) has the same count
  // with one rate byte missing and is told that it needs 8.
  Bytes rates = U32(4, 8);
  rates[4] = 2, rates[5] = 4, rates[6] = 11, rates[7] = 22;
  // Limits are tried on both sides: RTS threshold 2347 passes and 2348 fails, fragmentation
  // threshold 256 passes while 255 and 2347 fail. A rate count of 127 is refused although its 4 +
  // 127 = 131 bytes fit in the 140 given, so the count itself is checked. For multicast, 198 bytes
  // are 33 addresses of 6 bytes, and the answer names 192, which is 32 of them.
  const Set cases[] = {
      {OID_GEN_CURRENT_PACKET_FILTER, U32(1, 5), kIL, 0, 4}, {OID_GEN_CURRENT_PACKET_FILTER, U32(0x10), kNS, 4, 0},
      {OID_GEN_CURRENT_PACKET_FILTER, U32(0x2F), kOk, 4, 0},
      {OID_DOT11_MULTICAST_LIST, Bytes(7), kIL, 0, 6}, {OID_802_3_MULTICAST_LIST, Bytes(198), NDIS_STATUS_MULTICAST_FULL, 0, 192},
      {OID_DOT11_MULTICAST_LIST, Bytes(12), kOk, 12, 6},
      {OID_DOT11_ATIM_WINDOW, U32(2), kIDS, 0, 0},
      {OID_DOT11_OPERATIONAL_RATE_SET, Bytes(3), kIL, 0, 4}, {OID_DOT11_OPERATIONAL_RATE_SET, U32(0, 8), kID, 0, 4},
      {OID_DOT11_OPERATIONAL_RATE_SET, U32(127, 140), kID, 0, 4}, {OID_DOT11_OPERATIONAL_RATE_SET, U32(4, 7), kIL, 0, 8},
      {OID_DOT11_OPERATIONAL_RATE_SET, rates, kOk, 8, 0},
      {OID_DOT11_BEACON_PERIOD, Bytes(3), kIL, 0, 4},  {OID_DOT11_BEACON_PERIOD, U32(0), kID, 0, 0},
      {OID_DOT11_BEACON_PERIOD, U32(65536), kID, 0, 0}, {OID_DOT11_BEACON_PERIOD, U32(100), kOk, 4, 0},
      {OID_DOT11_RTS_THRESHOLD, U32(2348), kID, 0, 0}, {OID_DOT11_RTS_THRESHOLD, U32(2347), kOk, 4, 0},
      {OID_DOT11_FRAGMENTATION_THRESHOLD, U32(255), kID, 0, 0}, {OID_DOT11_FRAGMENTATION_THRESHOLD, U32(256), kOk, 4, 0},
      {OID_DOT11_FRAGMENTATION_THRESHOLD, U32(2347), kID, 0, 0},
      {OID_DOT11_CURRENT_REG_DOMAIN, Bytes(3), kIL, 0, 4}, {OID_DOT11_CURRENT_REG_DOMAIN, U32(0x10), kNS, 4, 0},
      {OID_DOT11_CURRENT_CHANNEL, Bytes(3), kIL, 0, 4}, {OID_DOT11_CURRENT_CHANNEL, U32(15), kID, 0, 4},
      {OID_DOT11_CURRENT_CHANNEL, U32(0), kID, 0, 4},  {OID_DOT11_CURRENT_FREQUENCY, U32(201), kID, 0, 4},
      {OID_DOT11_MULTI_DOMAIN_CAPABILITY_ENABLED, Bytes(), kBO, 0, 1},
      {OID_DOT11_MULTI_DOMAIN_CAPABILITY_ENABLED, Bytes{1}, kOk, 1, 0},
      {OID_DOT11_COUNTRY_STRING, Bytes(3), kNS, 0, 0},
      {OID_DOT11_DESIRED_COUNTRY_OR_REGION_STRING, Bytes(2), kBO, 0, 3},
      {OID_DOT11_DESIRED_COUNTRY_OR_REGION_STRING, Bytes{'D', 'E', ' '}, kOk, 3, 3},
  };
  for (const Set& s : cases) Check(s);
  EXPECT_EQ(Mp()->PacketFilter, 0x2Fu) << "the refused filter left the filter as it was";
  // An accepted value must reach the 802.11 layer, while the refused channel 15 must be stopped
  // above it.
  EXPECT_TRUE(mibfake::Called("Hw11SetRtsThreshold:2347"));
  EXPECT_FALSE(mibfake::Called("Hw11SetCurrentChannel:15"));

  // In OP, with the radio off and during a scan, in that order.
  Mp()->Dot11State = MP_DOT11_STATE_OP;
  // Four bytes with a count of 6 are too short for a rate set, yet the state error comes back with
  // nothing needed, so the state is checked before the length.
  for (NDIS_OID oid : {OID_DOT11_OPERATIONAL_RATE_SET, OID_DOT11_BEACON_PERIOD, OID_DOT11_CURRENT_REG_DOMAIN,
                       OID_DOT11_CURRENT_CHANNEL, OID_DOT11_CURRENT_FREQUENCY})
    Check({oid, U32(6), kIDS, 0, 0});
  Mp()->Dot11State = MP_DOT11_STATE_INIT;
  // The 2-byte buffer is wrong as well, so three refusals compete. Clearing one flag at a time
  // shows their order: radio first, then scan, and the length after both, since neither answer
  // reports the 4 bytes needed.
  MpSetFlag(Mp(), MP_FLAG_RADIO_OFF | MP_FLAG_SCANNING);
  Check({OID_DOT11_CURRENT_CHANNEL, Bytes(2), kPSI, 0, 0});
  MpClearFlag(Mp(), MP_FLAG_RADIO_OFF);
  Check({OID_DOT11_CURRENT_CHANNEL, Bytes(2), kMIU, 0, 0});
  // This set counts its byte as read even when the scan refuses it, unlike the channel set above.
  Check({OID_DOT11_MULTI_DOMAIN_CAPABILITY_ENABLED, Bytes{0}, kMIU, 1, 0});
  MpClearFlag(Mp(), MP_FLAG_SCANNING);
  MpSetFlag(Mp(), MP_FLAG_SCAN_FULL);
  // The full-scan flag alone is enough to block a frequency set.
  Check({OID_DOT11_CURRENT_FREQUENCY, U32(7), kMIU, 0, 0});
  Check({OID_DOT11_MULTI_DOMAIN_CAPABILITY_ENABLED, Bytes{0}, kOk, 1, 0});  // only the running-scan bit counts
  MpClearFlag(Mp(), MP_FLAG_SCAN_FULL);
}

TEST_F(OidTable, AChannelSetStaysPendingUntilTheLayerCompletesIt) {
  // The callback writes to these two by reference, so they must live until the request has
  // completed.
  bool done = false;
  kvhost::OidResult result;
  // Channel 14 passes the range check that refuses 15, so the request gets as far as the layer.
  adapter_->StartOid(NdisRequestSetInformation, OID_DOT11_CURRENT_CHANNEL, U32(14), [&](const kvhost::OidResult& r) {
    result = r;
    done = true;
  });
  // Gives the request time to get through the dispatcher. Without this run, done being false would
  // not show that the set is pending.
  machine_->RunFor(10 * plat::kMs);
  EXPECT_FALSE(done);
  EXPECT_TRUE(mibfake::Called("Hw11SetCurrentChannel:14"));
  EXPECT_NE(Mp()->PendingOidRequest, nullptr);
  // Plays the layer's part. The completion ends the stored request, and the run after it gives the
  // callback up to a second to arrive.
  host_->RunPassive([&] { MpCompletePendingOid(Mp(), NDIS_STATUS_SUCCESS); }, false, "layer");
  machine_->RunUntil([&] { return done; }, plat::kSec);
  ASSERT_TRUE(done);
  EXPECT_EQ(result.status, kOk);
  // The length read is reported with the late completion just as it is for a set that finishes at
  // once.
  EXPECT_EQ(result.bytes_read, 4u);
  // Completion must also clear the stored request, not only call back.
  EXPECT_EQ(Mp()->PendingOidRequest, nullptr);
}

TEST_F(OidTable, ExtensibleStationSetsCheckStateHeaderCountsAndWrappingSizes) {
  // One SSID entry after the 12-byte head: its length at offset 12, its text at 16. An entry takes
  // 36 bytes, so one fills 48, and a count of 2 in the same buffer is told 12 + 2 * 36 = 84.
  Bytes ssid = Record(48, 48, 1, 1);
  ssid[12] = 4;
  std::memcpy(ssid.data() + 16, "home", 4);
  // The key length sits at offset 20 and the key bytes start at 22, so a 13-byte key ends at 35.
  // Dropping the last byte must give kBO with 35 needed. The header says 24, and the row that says
  // 20 is refused as invalid.
  Bytes key = Record(24, 35);
  key[8] = DOT11_CIPHER_ALGO_WEP104;
  key[20] = 13;
  // Both fields after the header count bytes here, not entries: 33 is a 20-byte fixed part plus a
  // 13-byte key, which with the 12-byte head makes 45.
  Bytes mapping = Record(16, 12 + 33, 33, 33);
  // Offsets are written as the 12-byte head plus the position inside the entry: algorithm at 8,
  // direction at 12, key length at 18.
  mapping[12 + 8] = DOT11_CIPHER_ALGO_WEP104;
  mapping[12 + 12] = DOT11_DIR_BOTH;
  mapping[12 + 18] = 13;
  Bytes ibss = Record(16, 16, 0, 16);  // bJoinOnly 0, uIEsOffset 16
  Bytes ibssWrap = ibss;
  // Added to the offset of 16, this length wraps to 8 in 32 bits, which would seem to fit the
  // 16-byte buffer. The set must refuse it and report 0xFFFFFFFF as needed.
  const ULONG huge = 0xFFFFFFF8u;
  std::memcpy(ibssWrap.data() + 12, &huge, 4);
  // Rows whose size wraps expect needed to stop at 0xFFFFFFFF. In the multicast cipher row,
  // 0x40000001 entries of 4 bytes wrap to 4, and with the 12-byte head that is 16, exactly the
  // buffer given, so a plain 32-bit sum would let it through. Counts that are only too large get
  // their true size: three MAC addresses need 12 + 3 * 6 = 30.
  const Set cases[] = {
      {OID_DOT11_FLUSH_BSS_LIST, Bytes(), kOk, 0, 0},
      {OID_DOT11_POWER_MGMT_REQUEST, Bytes(3), kBO, 0, 4}, {OID_DOT11_POWER_MGMT_REQUEST, U32(0), kOk, 4, 0},
      {OID_DOT11_DESIRED_SSID_LIST, Bytes(47), kBO, 0, 48}, {OID_DOT11_DESIRED_SSID_LIST, Record(20, 48, 1), kID, 0, 0},
      {OID_DOT11_DESIRED_SSID_LIST, Record(48, 48, 0), kID, 0, 0},
      {OID_DOT11_DESIRED_SSID_LIST, Record(48, 48, 2), kBO, 0, 84}, {OID_DOT11_DESIRED_SSID_LIST, ssid, kOk, 48, 48},
      {OID_DOT11_EXCLUDED_MAC_ADDRESS_LIST, Bytes(19), kBO, 0, 20},
      {OID_DOT11_EXCLUDED_MAC_ADDRESS_LIST, Record(20, 20, 1, 1, 0x81), kID, 0, 0},
      {OID_DOT11_EXCLUDED_MAC_ADDRESS_LIST, Record(20, 20, 3), kBO, 0, 30},
      {OID_DOT11_EXCLUDED_MAC_ADDRESS_LIST, Record(20, 20, 1), kOk, 18, 18},
      {OID_DOT11_DESIRED_BSSID_LIST, Bytes(11), kBO, 0, 12}, {OID_DOT11_DESIRED_BSSID_LIST, Record(20, 12, 0), kOk, 12, 0},
      {OID_DOT11_EXCLUDE_UNENCRYPTED, Bytes(), kBO, 0, 1}, {OID_DOT11_EXCLUDE_UNENCRYPTED, Bytes{1}, kOk, 1, 0},
      {OID_DOT11_PRIVACY_EXEMPTION_LIST, Bytes(11), kBO, 0, 12},
      // 0x2AAAAAAB entries of 6 bytes wrap to 14 bytes in 32 bits.
      {OID_DOT11_PRIVACY_EXEMPTION_LIST, Record(20, 20, 0x2AAAAAABu), kBO, 0, 0xFFFFFFFFu},
      {OID_DOT11_PRIVACY_EXEMPTION_LIST, Record(20, 18, 1), kOk, 18, 18},
      {OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM, Bytes(15), kBO, 0, 16},
      {OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM, Record(16, 16, 0), kID, 0, 0},
      {OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM, Record(16, 16, 2), kBO, 0, 20},
      {OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM, Record(16, 16, 1, 1), kID, 16, 16} /* algorithm 0 */,
      {OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM, Bytes(15), kBO, 0, 20},
      {OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM, Record(16, 16, 1, 1), kOk, 16, 16} /* none, open */,
      {OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM, Bytes(15), kBO, 0, 20},
      {OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM, Record(16, 16, 0x40000001u), kBO, 0, 0xFFFFFFFFu},
      {OID_DOT11_CIPHER_DEFAULT_KEY_ID, Bytes(3), kBO, 0, 4}, {OID_DOT11_CIPHER_DEFAULT_KEY_ID, U32(4), kID, 4, 0},
      {OID_DOT11_CIPHER_DEFAULT_KEY, Bytes(23), kBO, 0, 24},
      {OID_DOT11_CIPHER_DEFAULT_KEY, Record(20, 35, 0, DOT11_CIPHER_ALGO_WEP104), kID, 0, 22},
      {OID_DOT11_CIPHER_DEFAULT_KEY, Bytes(key.begin(), key.end() - 1), kBO, 0, 35},
      {OID_DOT11_CIPHER_DEFAULT_KEY, key, kOk, 35, 35},
      {OID_DOT11_CIPHER_KEY_MAPPING_KEY, Bytes(15), kBO, 0, 16},
      {OID_DOT11_CIPHER_KEY_MAPPING_KEY, Record(16, 16, 0xFFFFFFFFu), kBO, 0, 0xFFFFFFFFu},
      {OID_DOT11_CIPHER_KEY_MAPPING_KEY, Record(12, 16, 4), kID, 0, 16},
      {OID_DOT11_CIPHER_KEY_MAPPING_KEY, mapping, kOk, 45, 45},
      {OID_DOT11_UNICAST_USE_GROUP_ENABLED, Bytes(), kBO, 0, 1},
      {OID_DOT11_DESIRED_PHY_LIST, Bytes(15), kBO, 0, 16}, {OID_DOT11_DESIRED_PHY_LIST, Record(16, 16, 0), kID, 0, 0},
      {OID_DOT11_DESIRED_PHY_LIST, Record(16, 16, 1, 1), kOk, 16, 16},
      {OID_DOT11_CURRENT_PHY_ID, Bytes(3), kBO, 0, 4}, {OID_DOT11_CURRENT_PHY_ID, U32(2), kID, 4, 0},
      {OID_DOT11_MEDIA_STREAMING_ENABLED, Bytes{1}, kOk, 1, 1},
      {OID_DOT11_UNREACHABLE_DETECTION_THRESHOLD, Bytes(3), kBO, 0, 4},
      {OID_DOT11_IBSS_PARAMS, Bytes(15), kBO, 0, 16}, {OID_DOT11_IBSS_PARAMS, ibssWrap, kBO, 0, 0xFFFFFFFFu},
      {OID_DOT11_IBSS_PARAMS, ibss, kOk, 16, 0},
      {OID_DOT11_SAFE_MODE_ENABLED, Bytes(), kBO, 0, 1},
      {OID_DOT11_HIDDEN_NETWORK_ENABLED, Bytes{1}, kOk, 1, 0},
      {OID_DOT11_AUTO_CONFIG_ENABLED, U32(4), kID, 4, 4},
      {OID_DOT11_PMKID_LIST, Bytes(39), kBO, 0, 40}, {OID_DOT11_PMKID_LIST, Record(40, 40, 0), kID, 0, 0},
      {OID_DOT11_PMKID_LIST, Record(40, 40, 1), kOk, 40, 40},
      {OID_DOT11_PORT_STATE_NOTIFICATION, Record(12, 12), kIDS, 0, 0},
      {OID_DOT11_QOS_PARAMS, Bytes(5), kBO, 0, 6}, {OID_DOT11_QOS_PARAMS, Record(8, 6), kID, 0, 0},
      {OID_DOT11_QOS_PARAMS, Record(6, 6), kOk, 6, 0},
  };
  // Rows run in order on one adapter, and the checks below rely on the key rows having run.
  for (const Set& s : cases) Check(s);
  // A default key of index 0 becomes the default key id.
  EXPECT_TRUE(mibfake::Called("Hw11SetDefaultKeyId:0"));
  // Of the four key mapping rows only the last is valid; the three refused ones must not have
  // handed a key to the layer.
  ASSERT_EQ(mibfake::M().mapping_keys.size(), 1u);

  // The INIT-only sets in OP; the radio-gated ones with the radio off.
  Mp()->Dot11State = MP_DOT11_STATE_OP;
  // 64 zero bytes are long enough for each of these OIDs, so length cannot be the cause. A zero
  // count gives kID for an SSID list in INIT; here the state error has to come first.
  for (NDIS_OID oid : {OID_DOT11_DESIRED_SSID_LIST, OID_DOT11_DESIRED_BSSID_LIST, OID_DOT11_EXCLUDE_UNENCRYPTED,
                       OID_DOT11_PRIVACY_EXEMPTION_LIST, OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM,
                       OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM, OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM,
                       OID_DOT11_DESIRED_PHY_LIST, OID_DOT11_HIDDEN_NETWORK_ENABLED, OID_DOT11_QOS_PARAMS})
    Check({oid, Bytes(64), kIDS, 0, 0});
  // Safe mode is not bound to INIT and can still be set in OP.
  Check({OID_DOT11_SAFE_MODE_ENABLED, Bytes{0}, kOk, 1, 1});
  // Length is checked in two steps: 10 bytes are needed before the record is looked at, then 11
  // for the whole of it. The table above got kIDS for the same OID in INIT. The accepted set
  // reports 0 bytes read and 11 needed.
  Check({OID_DOT11_PORT_STATE_NOTIFICATION, Bytes(9), kBO, 0, 10});
  Check({OID_DOT11_PORT_STATE_NOTIFICATION, Record(12, 10), kBO, 0, 11});
  Check({OID_DOT11_PORT_STATE_NOTIFICATION, Record(12, 11), kOk, 0, 11});
  // Back to INIT first, because in OP the three algorithm sets below would be refused for the
  // state and the radio check would not show.
  Mp()->Dot11State = MP_DOT11_STATE_INIT;
  MpSetFlag(Mp(), MP_FLAG_RADIO_OFF);
  // Four bytes are too short for these lists, but the radio is checked before the length, so
  // nothing is reported as needed.
  for (NDIS_OID oid : {OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM, OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM,
                       OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM})
    Check({oid, Bytes(4), kPSI, 0, 0});
  // With the radio on, the table above sets this OID successfully; the radio flag is what refuses
  // it here.
  Check({OID_DOT11_POWER_MGMT_REQUEST, U32(8), kPSI, 0, 0});
  MpClearFlag(Mp(), MP_FLAG_RADIO_OFF);
}

TEST_F(OidTable, MethodsCheckBothLengths) {
  // Input and output lengths are passed separately, so each can be made short on its own. The
  // input is a copy that lives only for the call.
  auto method = [&](NDIS_OID oid, Bytes in, ULONG out) {
    return adapter_->Method(oid, in.data(), static_cast<ULONG>(in.size()), out);
  };
  // Both lengths are short here, and the 8 reported is the output size, so the output is checked
  // first. With 8 bytes of output, the next call gets as far as the input check and is told 12.
  kvhost::OidResult r = method(OID_DOT11_RESET_REQUEST, Bytes(7), 7);
  EXPECT_EQ(r.status, kIL);
  EXPECT_EQ(r.bytes_needed, 8u);
  r = method(OID_DOT11_RESET_REQUEST, Bytes(11), 8);
  EXPECT_EQ(r.status, kIL);
  EXPECT_EQ(r.bytes_needed, 12u);
  // Both lengths are right, so the refusal rests on the type value alone, and nothing counts as
  // read.
  for (ULONG type : {0u, 4u}) {
    r = method(OID_DOT11_RESET_REQUEST, U32(type, 12), 12);
    EXPECT_EQ(r.status, kID) << type;
    EXPECT_EQ(r.bytes_read, 0u);
  }
  r = method(OID_DOT11_RECV_SENSITIVITY_LIST, Bytes(23), 23);
  EXPECT_EQ(r.status, kIL);
  EXPECT_EQ(r.bytes_needed, 24u);
  // One entry fits; the list holds three.
  r = method(OID_DOT11_RECV_SENSITIVITY_LIST, U32(1, 24), 24);
  // The head takes 12 bytes and each entry another 12: one entry fills the 24 given, and all three
  // need 12 + 3 * 12 = 48.
  EXPECT_EQ(r.status, kBO);
  EXPECT_EQ(r.bytes_written, 24u);
  EXPECT_EQ(r.bytes_needed, 48u);
  EXPECT_TRUE(mibfake::Called("Hw11QueryRecvSensitivityList:1")) << "the PHY id came in";
  // Too short a buffer is told 16, the size of a record with its first entry field, although the
  // 12 bytes of the next call are enough for an empty list.
  r = method(OID_DOT11_ENUM_BSS_LIST, Bytes(8), 8);
  EXPECT_EQ(r.status, kBO);
  EXPECT_EQ(r.bytes_needed, 16u);
  r = method(OID_DOT11_ENUM_BSS_LIST, Bytes(12), 12);
  EXPECT_EQ(r.status, kOk);
  EXPECT_EQ(r.bytes_written, 12u);
  EXPECT_EQ(r.bytes_needed, 12u);
  // The header gives 16 as its size even though only the 12-byte head was written, so a reader
  // must go by bytes_written for the length of the answer.
  EXPECT_EQ(Bytes(r.data.begin(), r.data.begin() + 4), (Bytes{0x80, 1, 16, 0}));
}

}  // namespace
