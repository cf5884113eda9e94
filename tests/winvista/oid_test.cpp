// OID request dispatch: the inline general and 802.3 answers with exact and short buffers, request
// sorting, the supported list and the wake-pattern buffer checks.
#include <cstring>
#include <set>

#include "harness.h"
#include "winvista/mp_oids.h"
#include "winvista/mp_pnp.h"

namespace spine {
namespace {

// Sends raw OID requests through the adapter's dispatcher and checks the status, the byte counts
// and the bytes around the answer. SetUp brings up a default adapter, and Request fills one shared
// request record, runs it at passive level and leaves it in place for the test to read the counts.
// The tables cover answers given inline, the supported list, OIDs without a route, and sets. One
// test follows a request that stays pending until a work item completes it.
class Oids : public Harness {
 protected:
  void SetUp() override {
    Harness::SetUp();
    Load();
    ASSERT_EQ(Initialize(), NDIS_STATUS_SUCCESS);
    a = Mp();
  }
  void TearDown() override {
    // Guards against a SetUp that ended before an adapter existed.
    if (adapter) HaltAndUnload();
    Harness::TearDown();
  }
  // The length is the input length for method requests and the whole buffer length otherwise;
  // outLength counts only for methods. The counts start at 99, so a handler that does not write
  // them cannot pass for one that answered 0.
  NDIS_STATUS Request(NDIS_REQUEST_TYPE type, NDIS_OID oid, void* buffer, ULONG length, ULONG outLength = 0) {
    std::memset(&req, 0, sizeof(req));
    req.Header.Type = NDIS_OBJECT_TYPE_OID_REQUEST;
    req.Header.Revision = NDIS_OID_REQUEST_REVISION_1;
    req.Header.Size = NDIS_SIZEOF_OID_REQUEST_REVISION_1;
    req.RequestType = type;
    if (type == NdisRequestMethod) {
      req.DATA.METHOD_INFORMATION.Oid = oid;
      req.DATA.METHOD_INFORMATION.InformationBuffer = buffer;
      req.DATA.METHOD_INFORMATION.InputBufferLength = length;
      req.DATA.METHOD_INFORMATION.OutputBufferLength = outLength;
      req.DATA.METHOD_INFORMATION.BytesWritten = 99;
      req.DATA.METHOD_INFORMATION.BytesRead = 99;
    } else {
      // Query and set share the layout of their first fields.
      req.DATA.QUERY_INFORMATION.Oid = oid;
      req.DATA.QUERY_INFORMATION.InformationBuffer = buffer;
      req.DATA.QUERY_INFORMATION.InformationBufferLength = length;
      req.DATA.QUERY_INFORMATION.BytesWritten = 99;
      req.DATA.QUERY_INFORMATION.BytesNeeded = 99;
    }
    NDIS_STATUS st = NDIS_STATUS_FAILURE;
    Passive([&] { st = adapter->Oid(&req); });
    return st;
  }
  // A member and not a local of Request, because a pended request is completed after Request has
  // returned and its memory must still be there.
  NDIS_OID_REQUEST req{};
  PMP_ADAPTER a = nullptr;
};

TEST_F(Oids, InlineQueryAnswersWithExactAndShortBuffers) {
  // Builds the four bytes as they lie in memory, so that a numeric answer is compared bytewise
  // like the address and text ones.
  auto u32 = [](ULONG v) {
    std::vector<UCHAR> b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
  };
  const std::vector<UCHAR> mac(fake::S().mac, fake::S().mac + 6);
  // Faked so that the transmit queue length has something other than zero to report; it is set
  // back below, as no send is really in flight.
  a->TxInFlight = 2;
  struct Case {
    NDIS_OID oid;
    std::vector<UCHAR> answer;
  } cases[] = {
      {OID_GEN_HARDWARE_STATUS, u32(0)},
      {OID_GEN_MEDIA_SUPPORTED, u32(16)},
      {OID_GEN_MEDIA_IN_USE, u32(16)},
      {OID_GEN_PHYSICAL_MEDIUM, u32(9)},
      {OID_GEN_MAXIMUM_LOOKAHEAD, u32(220)},
      {OID_GEN_CURRENT_LOOKAHEAD, u32(220)},
      {OID_GEN_MAXIMUM_FRAME_SIZE, u32(2318)},
      {OID_GEN_TRANSMIT_BUFFER_SPACE, u32(512 * 2342)},
      {OID_GEN_RECEIVE_BUFFER_SPACE, u32(256 * 2342)},
      {OID_GEN_TRANSMIT_BLOCK_SIZE, u32(2342)},
      {OID_GEN_RECEIVE_BLOCK_SIZE, u32(2342)},
      {OID_GEN_MAXIMUM_TOTAL_SIZE, u32(2342)},
      {OID_GEN_VENDOR_ID, u32(0xFFFFFF)},
      {OID_GEN_VENDOR_DRIVER_VERSION, u32(0xFFFFFF)},
      {OID_GEN_VENDOR_DESCRIPTION, {'K', 'y', 'r', 'm', 'o', 'n', 't', 0}},
      {OID_GEN_DRIVER_VERSION, {0x00, 0x06}},
      {OID_GEN_MAC_OPTIONS, u32(0x4D)},
      {OID_GEN_MEDIA_CONNECT_STATUS, u32(0)},
      {OID_GEN_TRANSMIT_QUEUE_LENGTH, u32(2)},
      {OID_802_3_PERMANENT_ADDRESS, mac},
      {OID_DOT11_PERMANENT_ADDRESS, mac},
      {OID_802_3_CURRENT_ADDRESS, mac},
      {OID_DOT11_CURRENT_ADDRESS, mac},
      {OID_DOT11_MAC_ADDRESS, mac},
      {OID_802_3_MAXIMUM_LIST_SIZE, u32(32)},
      {OID_DOT11_MAXIMUM_LIST_SIZE, u32(32)},
      {OID_DOT11_RF_USAGE, u32(10)},
      {OID_DOT11_MAX_MAC_ADDRESS_STATES, u32(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(plat::ndis::OidName(c.oid));
    const ULONG size = (ULONG)c.answer.size();
    // Four spare bytes follow the answer, so a write past the stated length changes a known 0xEE
    // instead of going unseen.
    std::vector<UCHAR> buf(size + 4, 0xEE);
    // Exact buffer.
    for (NDIS_REQUEST_TYPE type : {NdisRequestQueryInformation, NdisRequestQueryStatistics}) {
      std::fill(buf.begin(), buf.end(), 0xEE);
      ASSERT_EQ(Request(type, c.oid, buf.data(), size), NDIS_STATUS_SUCCESS);
      EXPECT_EQ(req.DATA.QUERY_INFORMATION.BytesWritten, size);
      EXPECT_EQ(req.DATA.QUERY_INFORMATION.BytesNeeded, 0u);
      // For example, the transmit buffer space without a registry value is 512 * 2342 = 1199104,
      // and the driver version is the two bytes 00 06, which is 0x0600 in little-endian order.
      EXPECT_EQ(std::vector<UCHAR>(buf.begin(), buf.begin() + size), c.answer);
      EXPECT_EQ(buf[size], 0xEE);
    }
    // One byte short: nothing copied, the size needed.
    std::fill(buf.begin(), buf.end(), 0xEE);
    ASSERT_EQ(Request(NdisRequestQueryInformation, c.oid, buf.data(), size - 1), NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(req.DATA.QUERY_INFORMATION.BytesWritten, 0u);
    // A caller can retry with this size; the written count must drop to 0 so that nobody reads a
    // partial answer.
    EXPECT_EQ(req.DATA.QUERY_INFORMATION.BytesNeeded, size);
    EXPECT_EQ(buf[0], 0xEE);
  }
  a->TxInFlight = 0;
}

TEST_F(Oids, SupportedListHoldsThePrivateOidsThenTheNameTable) {
  // 152 OIDs of four bytes each make 608 bytes, so 607 below is the largest length that must be
  // refused.
  std::vector<NDIS_OID> list(152);
  ASSERT_EQ(Request(NdisRequestQueryInformation, OID_GEN_SUPPORTED_LIST, list.data(), 608), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(req.DATA.QUERY_INFORMATION.BytesWritten, 608u);
  std::vector<NDIS_OID> shortList(152, 0xEEEEEEEEu);
  EXPECT_EQ(Request(NdisRequestQueryInformation, OID_GEN_SUPPORTED_LIST, shortList.data(), 607),
            NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(req.DATA.QUERY_INFORMATION.BytesNeeded, 608u);
  EXPECT_EQ(req.DATA.QUERY_INFORMATION.BytesWritten, 0u);
  // The list is refused as a whole: even the entries that would have fitted are not copied.
  EXPECT_EQ(shortList[0], 0xEEEEEEEEu);
  EXPECT_EQ(std::set<NDIS_OID>(list.begin(), list.end()).size(), 152u) << "no OID twice";
  const NDIS_OID privates[] = {0xFF500000, 0xFF500001, 0xFF500002, 0xFF220000, 0xFF500004, 0xFF00001F,
                               0xFF000022, 0xFF00001C, 0xFF000003, 0xFF00000A, 0xFF210004, 0xFF000052,
                               0xFF000051, 0xFF100018, 0xFF210000, 0xFF000009, 0xFD020202};
  // The order is checked as well as the content: the 17 private OIDs come first, and the remaining
  // 152 - 17 = 135 follow from index 17.
  EXPECT_EQ(std::vector<NDIS_OID>(list.begin(), list.begin() + 17), std::vector<NDIS_OID>(privates, privates + 17));
  EXPECT_EQ(list[17], (NDIS_OID)OID_GEN_SUPPORTED_LIST);
  EXPECT_EQ(list[151], (NDIS_OID)OID_DOT11_HIDDEN_NETWORK_ENABLED);
  // Each OID after the private ones needs a name entry. The null second argument shows that the
  // trace output is optional.
  for (size_t i = 17; i < list.size(); i++) EXPECT_NE(MpGetOidName(list[i], nullptr), nullptr) << i;
  UCHAR trace = 9;
  EXPECT_STREQ(MpGetOidName(OID_GEN_STATISTICS, &trace), "OID_GEN_STATISTICS");
  // Started at 9, so 0 must have been written by the lookup and is not left over.
  EXPECT_EQ(trace, 0);
  MpGetOidName(OID_GEN_LINK_SPEED, &trace);
  EXPECT_EQ(trace, 1);
  EXPECT_EQ(adapter->attributes().supported_oids, list) << "the general attributes announce the same list";
}

TEST_F(Oids, RequestSortingAndRoutesWithoutAHandler) {
  ULONG v = 0;
  EXPECT_EQ(Request(NdisRequestQueryInformation, OID_GEN_PROTOCOL_OPTIONS, &v, 4), NDIS_STATUS_INVALID_OID);
  EXPECT_EQ(Request(NdisRequestQueryInformation, OID_802_3_MULTICAST_LIST, &v, 4), NDIS_STATUS_INVALID_OID);
  EXPECT_EQ(Request(NdisRequestQueryInformation, 0x12345678, &v, 4), NDIS_STATUS_INVALID_OID);
  // The same OID can be queried, so the dispatcher has to look at the direction of the request as
  // well as the OID.
  EXPECT_EQ(Request(NdisRequestSetInformation, OID_GEN_MAXIMUM_LOOKAHEAD, &v, 4), NDIS_STATUS_INVALID_OID);
  // An unknown request type gets a status of its own, different from the one for a known type with
  // an unrouted OID.
  EXPECT_EQ(Request((NDIS_REQUEST_TYPE)7, OID_GEN_HARDWARE_STATUS, &v, 4), NDIS_STATUS_NOT_SUPPORTED);
  // OIDs whose answers come from layers that add their rows later go through the same table and
  // answer as any OID without a route.
  for (NDIS_OID oid : {OID_GEN_LINK_SPEED, OID_GEN_XMIT_OK, OID_GEN_SUPPORTED_GUIDS,
                       OID_DOT11_SHORT_PREAMBLE_OPTION_IMPLEMENTED}) {
    EXPECT_EQ(MpFindOidHandler(oid), nullptr);
    EXPECT_EQ(Request(NdisRequestQueryInformation, oid, &v, 4), NDIS_STATUS_INVALID_OID);
  }
  // A method request with any OID but the four routed ones.
  EXPECT_EQ(Request(NdisRequestMethod, OID_GEN_HARDWARE_STATUS, &v, 4, 4), NDIS_STATUS_INVALID_OID);
  // The counts were 99 before the call, so a refused method request still has them cleared.
  EXPECT_EQ(req.DATA.METHOD_INFORMATION.BytesWritten, 0u);
  EXPECT_EQ(req.DATA.METHOD_INFORMATION.BytesRead, 0u);
  EXPECT_EQ(a->PendingOidRequest, nullptr) << "only a pending answer keeps the request";
}

// A handler that answers NDIS_STATUS_PENDING (a radio change with the switch on) leaves the request
// in the adapter's record: its work item completes that request, once, and clears the record.
TEST_F(Oids, APendingAnswerKeepsTheRequestForItsCompletion) {
  // Both radio switches start on, so asking for off is a real change that needs the work item; the
  // answer is then pending, not immediate.
  fake::S().hwRadio = 1;
  fake::S().swRadio = 1;
  upper.oidCompletions.clear();
  ULONG off = 0;
  ASSERT_EQ(Request(NdisRequestSetInformation, OID_DOT11_NIC_POWER_STATE, &off, 4), NDIS_STATUS_PENDING);
  // Runs the queued work item to its end; until then the adapter still holds the request.
  machine->Run();
  ASSERT_EQ(upper.oidCompletions.size(), 1u) << "the pended request is completed";
  // The very same request record must come back, as the layer above identifies its request by
  // address.
  EXPECT_EQ(upper.oidCompletions[0].first, &req);
  EXPECT_EQ(upper.oidCompletions[0].second, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(a->PendingOidRequest, nullptr);
  EXPECT_EQ(fake::S().swRadio, 0u);
}

TEST_F(Oids, InlineSets) {
  ULONG v = 1500;
  EXPECT_EQ(Request(NdisRequestSetInformation, OID_GEN_CURRENT_LOOKAHEAD, &v, 3), NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(req.DATA.SET_INFORMATION.BytesNeeded, 4u);
  EXPECT_EQ(Request(NdisRequestSetInformation, OID_GEN_CURRENT_LOOKAHEAD, &v, 8), NDIS_STATUS_SUCCESS);
  // A longer buffer is accepted, but only the four bytes of the value are consumed and reported.
  EXPECT_EQ(req.DATA.SET_INFORMATION.BytesRead, 4u);
  // The set value is stored in the adapter, but the query does not return it.
  EXPECT_EQ(a->CurrentLookahead, 1500u);
  ULONG q = 0;
  EXPECT_EQ(Request(NdisRequestQueryInformation, OID_GEN_CURRENT_LOOKAHEAD, &q, 4), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(q, 220u) << "queries keep answering 220";
  // This set has an answer of its own, not the invalid-OID status that a missing route gives.
  EXPECT_EQ(Request(NdisRequestSetInformation, OID_DOT11_COUNTRY_STRING, &v, 4), NDIS_STATUS_NOT_SUPPORTED);
}

TEST_F(Oids, SurpriseRemovedAdapterFailsEveryRequest) {
  Passive([&] { adapter->PnPEvent(NdisDevicePnPEventSurpriseRemoved); });
  ULONG v = 0;
  EXPECT_EQ(Request(NdisRequestQueryInformation, OID_GEN_HARDWARE_STATUS, &v, 4), NDIS_STATUS_FAILURE);
  // The check for removal comes before any field is cleared, so the 99 planted by Request is still
  // there.
  EXPECT_EQ(req.DATA.QUERY_INFORMATION.BytesWritten, 99u) << "the request is not touched";
}

}  // namespace
}  // namespace spine
