// NDIS services over the test miniport: registration, attributes, OID requests, the data path,
// data-start moves across MDLs, configuration, device and bus access, and the verifier rules.
#include "fixture.h"

#include <cstring>

using plat::ndis::rule::kBadCall;

namespace {

TEST_F(NdisFixture, RegistrationCapturesAttributes) {
  kvhost::HostAdapter& a = Load();
  EXPECT_EQ(plat::ndis::RegisteredDrivers(), 1u);
  const plat::ndis::Attributes& at = a.attributes();
  // The optional parts are dereferenced below, so a missing one has to end the test here.
  ASSERT_TRUE(at.registration && at.general && at.native && at.extsta);
  EXPECT_EQ(at.registration->AttributeFlags, 6u);
  EXPECT_EQ(at.registration->CheckForHangTimeInSeconds, 6u);
  EXPECT_EQ(at.general->MediaType, NdisMediumNative802_11);
  EXPECT_EQ(at.general->PhysicalMediumType, NdisPhysicalMediumNative802_11);
  EXPECT_EQ(at.general->MacOptions, 0x4Du);
  EXPECT_EQ(at.general->LookaheadSize, 220u);
  EXPECT_EQ(at.general->MaxXmitLinkSpeed, 54000000u);
  EXPECT_EQ(at.supported_oids.size(), 4u);
  EXPECT_TRUE(at.power_capabilities.has_value());
  EXPECT_EQ(at.native->OpModeCapability, 0x80000004u);
  // Asserted rather than expected, since the next line indexes the list; the other lists are
  // guarded in the same way.
  ASSERT_EQ(at.phys.size(), 1u);
  EXPECT_EQ(at.phys[0].PhyType, dot11_phy_type_erp);
  ASSERT_EQ(at.countries.size(), 1u);
  EXPECT_EQ(at.countries[0][0], 'U');
  ASSERT_EQ(at.infra_ucast.size(), 2u);
  EXPECT_EQ(at.infra_ucast[1].CipherAlgoId, DOT11_CIPHER_ALGO_CCMP);
  EXPECT_EQ(a.ndis().state(), plat::ndis::State::Running);
  // The single PHY state indication comes from the restart inside Load.
  EXPECT_EQ(a.CountStatus(NDIS_STATUS_DOT11_PHY_STATE_CHANGED), 1u);
  host->Unload();
  EXPECT_EQ(plat::ndis::RegisteredDrivers(), 0u);
}

// Each case takes a table known to register, changes one aspect of it and expects that change
// alone to decide the status. The lambdas capture nothing, so they convert to the plain function
// pointer in Case.
TEST_F(NdisFixture, RegistrationRejectsBadCharacteristics) {
  struct Case {
    const char* what;
    void (*spoil)(NDIS_MINIPORT_DRIVER_CHARACTERISTICS&);
    NDIS_STATUS expected;
  } cases[] = {
      {"header type", [](auto& c) { c.Header.Type = 0x80; }, NDIS_STATUS_BAD_CHARACTERISTICS},
      {"short size", [](auto& c) { c.Header.Size = 0x80; }, NDIS_STATUS_BAD_CHARACTERISTICS},
      {"version 5.1", [](auto& c) { c.MajorNdisVersion = 5; c.MinorNdisVersion = 1; }, NDIS_STATUS_BAD_VERSION},
      {"no send handler", [](auto& c) { c.SendNetBufferListsHandler = nullptr; }, NDIS_STATUS_BAD_CHARACTERISTICS},
  };
  for (const Case& k : cases) {
    DRIVER_OBJECT object{};
    NDIS_MINIPORT_DRIVER_CHARACTERISTICS c{};
    // Take a good table from the test miniport's registration, then spoil one thing.
    host->RunPassive([&] {
      DRIVER_OBJECT probe{};
      ASSERT_EQ(tmp::DriverEntry(&probe, nullptr), NDIS_STATUS_SUCCESS);
      // The table is copied by value while the probe's registration still exists. Deregistering
      // right after it keeps the probe from standing in the way of the registration under test.
      c = plat::ndis::FindDriver(&probe)->chars;
      NdisMDeregisterMiniportDriver(tmp::state().driver);
      k.spoil(c);
      // Starting from a non-null value makes the later null check meaningful: a failed
      // registration must clear the handle, not merely leave it alone.
      NDIS_HANDLE h = reinterpret_cast<NDIS_HANDLE>(1);
      EXPECT_EQ(NdisMRegisterMiniportDriver(&object, nullptr, nullptr, &c, &h), k.expected) << k.what;
      EXPECT_EQ(h, nullptr) << k.what;
    });
  }
}

TEST_F(NdisFixture, OidQuerySetAndMethodReportLengths) {
  kvhost::HostAdapter& a = Load();
  // The text has seven characters and a terminator, so it needs 8 bytes. With room for 3, the
  // request fails, reports the 8 and writes nothing, not even a shortened text.
  kvhost::OidResult r = a.Query(OID_GEN_VENDOR_DESCRIPTION, 3);
  EXPECT_EQ(r.status, NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(r.bytes_needed, 8u);
  EXPECT_EQ(r.bytes_written, 0u);
  // A larger buffer is not filled up: the count reports the 8 bytes of the text and not the 16
  // offered.
  r = a.Query(OID_GEN_VENDOR_DESCRIPTION, 16);
  ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(r.bytes_written, 8u);
  EXPECT_STREQ(reinterpret_cast<const char*>(r.data.data()), "Kyrmont");

  UCHAR two[2] = {};
  // The filter is a ULONG, so a set of 2 bytes is refused with 4 as the size needed.
  r = a.Set(OID_GEN_CURRENT_PACKET_FILTER, two, 2);
  EXPECT_EQ(r.status, NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(r.bytes_needed, 4u);
  r = a.SetPacketFilter(0xB);
  EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(r.bytes_read, 4u);
  // Reading the filter back shows that the accepted set was stored and that the refused one left
  // no trace.
  r = a.Query(OID_GEN_CURRENT_PACKET_FILTER, 4);
  ULONG filter;
  std::memcpy(&filter, r.data.data(), 4);
  EXPECT_EQ(filter, 0xBu);

  // A method request uses one buffer in both directions, so it reports the request structure as
  // read and the status structure as written.
  r = a.ResetRequest(dot11_reset_type_phy_and_mac, true);
  ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(r.bytes_read, sizeof(DOT11_RESET_REQUEST));
  EXPECT_EQ(r.bytes_written, sizeof(DOT11_STATUS_INDICATION));
  DOT11_RESET_REQUEST tiny{};
  // The input is too short here, so bytes_needed names the size of the request and not that of the
  // answer.
  r = a.Method(OID_DOT11_RESET_REQUEST, &tiny, 4, 4);
  EXPECT_EQ(r.status, NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(r.bytes_needed, sizeof(DOT11_RESET_REQUEST));
  host->Unload();
}

TEST_F(NdisFixture, PendingOidCompletesLaterAndSerialisesTheNext) {
  kvhost::HostAdapter& a = Load();
  plat::VTime before = machine->Now();
  kvhost::OidResult r = a.Scan({"net"});
  EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(r.pended);
  // Scan returned only after the pended request had completed, and the simulated clock moved by at
  // least the 10 ms this took.
  EXPECT_GE(machine->Now() - before, 10 * plat::kMs);

  // A second request made while the scan is outstanding waits for it.
  tmp::knobs().scan_timer = false;
  std::vector<UCHAR> scan(sizeof(DOT11_SCAN_REQUEST_V2));
  kvhost::OidResult first, second;
  // A shared counter gives each callback its place, so the order of completion can be checked and
  // not just the fact of it.
  int order = 0, first_at = 0, second_at = 0;
  a.StartOid(NdisRequestSetInformation, OID_DOT11_SCAN_REQUEST, scan, [&](const kvhost::OidResult& x) {
    first = x;
    first_at = ++order;
  });
  a.StartOid(NdisRequestQueryInformation, OID_GEN_CURRENT_PACKET_FILTER, std::vector<UCHAR>(4),
             [&](const kvhost::OidResult& x) {
               second = x;
               second_at = ++order;
             });
  machine->RunFor(50 * plat::kMs);
  // After 50 ms, well beyond what the timed scan above needed, neither callback has run. The query
  // does not pend by itself, so it is the outstanding scan that holds it back.
  EXPECT_EQ(order, 0);
  EXPECT_TRUE(a.ndis().oid_outstanding());
  // Completing the scan releases the queue; the short run after it lets the query be sent and both
  // callbacks fire.
  host->RunPassive([] { tmp::CompletePendingOid(NDIS_STATUS_SUCCESS); }, true);
  machine->RunFor(plat::kMs);
  EXPECT_EQ(first_at, 1);
  EXPECT_EQ(second_at, 2);
  EXPECT_EQ(second.status, NDIS_STATUS_SUCCESS);
  host->Unload();
}

TEST_F(NdisFixture, CancelledOidCompletesAborted) {
  kvhost::HostAdapter& a = Load();
  // With the scan timer off nothing else completes the request, so the aborted status can come
  // only from the cancel.
  tmp::knobs().scan_timer = false;
  kvhost::OidResult result;
  bool done = false;
  PNDIS_OID_REQUEST r = a.StartOid(NdisRequestSetInformation, OID_DOT11_SCAN_REQUEST,
                                   std::vector<UCHAR>(sizeof(DOT11_SCAN_REQUEST_V2)), [&](const kvhost::OidResult& x) {
                                     result = x;
                                     done = true;
                                   });
  EXPECT_FALSE(done);
  a.CancelOid(r);
  // The completion reaches the callback once the machine runs, not necessarily inside CancelOid.
  machine->RunFor(plat::kMs);
  ASSERT_TRUE(done);
  EXPECT_EQ(result.status, NDIS_STATUS_REQUEST_ABORTED);
  host->Unload();
}

TEST_F(NdisFixture, SendsCompleteOnceAtOnceOrLater) {
  kvhost::HostAdapter& a = Load();
  // Two lists in one chain count as two sends, so with the single frame below three records are
  // expected.
  a.SendChain({{1, 2, 3}, {4, 5}}, {});
  kvhost::SendOptions at_dispatch;
  at_dispatch.at_dispatch = true;
  a.SendFrame({6}, at_dispatch);
  ASSERT_EQ(a.sent().size(), 3u);
  for (const auto& f : a.sent()) {
    EXPECT_TRUE(f.completed);
    EXPECT_EQ(f.status, NDIS_STATUS_SUCCESS);
  }
  tmp::knobs().complete_sends_at_once = false;
  kvhost::SendOptions cancellable;
  // The cancel identifier is separate from the payload: the frame filled with sevens carries no
  // identifier and must outlive the cancel.
  cancellable.cancel_id = reinterpret_cast<PVOID>(7);
  a.SendFrame({7, 7});
  a.SendFrame({8}, cancellable);
  EXPECT_EQ(a.sends_pending(), 2u);
  a.CancelSend(reinterpret_cast<PVOID>(7));
  // Of the two pending sends the cancel ends just the tagged one, which was sent last.
  EXPECT_EQ(a.sent().back().status, NDIS_STATUS_REQUEST_ABORTED);
  host->RunPassive([] { tmp::CompleteSends(NDIS_STATUS_FAILURE); }, true);
  EXPECT_EQ(a.sends_pending(), 0u);
  // Index 3 is the untagged frame, after the three that completed at once. It was still pending,
  // so it takes the failure status of the late completion.
  EXPECT_EQ(a.sent()[3].status, NDIS_STATUS_FAILURE);
  host->Unload();
}

TEST_F(NdisFixture, ReceiveReturnAtOnceLaterOrWithResourcesFlag) {
  kvhost::HostAdapter& a = Load();
  host->RunPassive([] { EXPECT_EQ(tmp::IndicateFrames(2, false, 6), 2); }, true);
  EXPECT_EQ(tmp::state().returns, 2);
  ASSERT_EQ(a.received().size(), 2u);
  EXPECT_EQ(a.received()[0].bytes.size(), 24u);
  // The priority of 6 passed to IndicateFrames sits above the low 16 bits: 6 shifted left by 16 is
  // 0x00060000.
  EXPECT_EQ(a.received()[0].ieee8021q, 0x00060000u);
  EXPECT_EQ(a.received()[0].context.lRSSI, -40);

  a.set_return_policy(kvhost::ReturnPolicy::Hold);
  host->RunPassive([] { tmp::IndicateFrames(3, false); }, true);
  EXPECT_EQ(a.held(), 3u);
  // The miniport has four receive lists; with three held by the host one is left, and all four are
  // free again after the return.
  EXPECT_EQ(tmp::FreeRx(), 1);
  EXPECT_EQ(a.ReturnHeld(true), 3u);
  EXPECT_EQ(tmp::FreeRx(), 4);

  host->RunPassive([] { tmp::IndicateFrames(2, true); }, true);
  // The Hold policy is still set, but lists indicated with the resources flag belong to the
  // miniport again as soon as the call returns, so the host cannot keep them.
  EXPECT_EQ(a.held(), 0u);
  EXPECT_EQ(a.received().back().flags, NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL | NDIS_RECEIVE_FLAGS_RESOURCES);
  // Two returns from the first batch and three from the held one make 5, although seven frames
  // were indicated.
  EXPECT_EQ(tmp::state().returns, 5);  // the resources lists are not returned through the handler
  host->Unload();
}

// Retreat and advance the data start across MDL boundaries, with and without an allocate-MDL
// handler.
struct DataStart : NdisFixture {
  // The MDL handlers are plain functions without a context argument, so their counters and memory
  // have to be static.
  static inline int allocated = 0, freed = 0;
  static inline UCHAR handler_space[64];
  // Stands in for a driver's allocate-MDL handler. It may provide more than was asked for and
  // reports the real size through the pointer, here 64 bytes whatever the request.
  static PMDL Alloc(PULONG size) {
    ++allocated;
    *size = 64;
    PMDL m = IoAllocateMdl(handler_space, 64, FALSE, FALSE, nullptr);
    MmBuildMdlForNonPagedPool(m);
    return m;
  }
  static VOID Free(PMDL m) {
    ++freed;
    IoFreeMdl(m);
  }
};

TEST_F(DataStart, RetreatAndAdvanceAcrossMdls) {
  host->RunPassive([] {
    NET_BUFFER_POOL_PARAMETERS p{};
    p.Header = {NDIS_OBJECT_TYPE_DEFAULT, 1, sizeof p};
    p.PoolTag = 0x74736554;
    NDIS_HANDLE pool = NdisAllocateNetBufferPool(nullptr, &p);
    UCHAR a[10], b[20];
    PMDL m1 = IoAllocateMdl(a, 10, FALSE, FALSE, nullptr);
    PMDL m2 = IoAllocateMdl(b, 20, FALSE, FALSE, nullptr);
    m1->Next = m2;
    // The chain holds 10 + 20 = 30 bytes. An offset of 14 uses up the 10 of m1 and 4 of m2, and
    // the 16 bytes of data fill the rest.
    PNET_BUFFER nb = NdisAllocateNetBuffer(pool, m1, 14, 16);  // data starts 4 bytes into m2
    EXPECT_EQ(NET_BUFFER_CURRENT_MDL(nb), m2);
    EXPECT_EQ(NET_BUFFER_CURRENT_MDL_OFFSET(nb), 4u);

    // Offset and length must add up to 30 after each step, as no step changes the chain. Starting
    // from 14 and 16, a retreat of 4 gives 10 and 20, a further 3 gives 7 and 23, and an advance
    // of 5 gives 12 and 18.
    struct Step {
      bool retreat;
      ULONG delta;
      PMDL mdl;
      ULONG offset, data_offset, length;
    } steps[] = {
        {true, 4, m2, 0, 10, 20},   // to the start of m2
        {true, 3, m1, 7, 7, 23},    // back into m1
        {false, 5, m2, 2, 12, 18},  // forward into m2 again
    };
    for (const Step& s : steps) {
      if (s.retreat) {
        EXPECT_EQ(NdisRetreatNetBufferDataStart(nb, s.delta, 0, nullptr), NDIS_STATUS_SUCCESS);
      } else {
        NdisAdvanceNetBufferDataStart(nb, s.delta, FALSE, nullptr);
      }
      EXPECT_EQ(NET_BUFFER_CURRENT_MDL(nb), s.mdl);
      EXPECT_EQ(NET_BUFFER_CURRENT_MDL_OFFSET(nb), s.offset);
      EXPECT_EQ(NET_BUFFER_DATA_OFFSET(nb), s.data_offset);
      EXPECT_EQ(NET_BUFFER_DATA_LENGTH(nb), s.length);
    }
    // Beyond the unused space: NDIS puts a new MDL in front, then frees it on the way back.
    EXPECT_EQ(NdisRetreatNetBufferDataStart(nb, 20, 4, nullptr), NDIS_STATUS_SUCCESS);
    EXPECT_NE(NET_BUFFER_FIRST_MDL(nb), m1);
    EXPECT_EQ(NET_BUFFER_CURRENT_MDL(nb), NET_BUFFER_FIRST_MDL(nb));
    EXPECT_EQ(NET_BUFFER_CURRENT_MDL_OFFSET(nb), 4u);
    EXPECT_EQ(NET_BUFFER_DATA_LENGTH(nb), 38u);
    // TRUE lets NDIS free the MDL that the advance leaves behind; the chain then starts at m1
    // again with the old offset of 12.
    NdisAdvanceNetBufferDataStart(nb, 20, TRUE, nullptr);
    EXPECT_EQ(NET_BUFFER_FIRST_MDL(nb), m1);
    EXPECT_EQ(NET_BUFFER_DATA_OFFSET(nb), 12u);
    // With a handler: its MDL, freed through the free handler.
    EXPECT_EQ(NdisRetreatNetBufferDataStart(nb, 30, 0, Alloc), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(allocated, 1);
    // An MDL from a driver's own allocate handler has to go back through the matching free
    // handler, as NDIS did not allocate it.
    NdisAdvanceNetBufferDataStart(nb, 30, TRUE, Free);
    EXPECT_EQ(freed, 1);
    EXPECT_EQ(NET_BUFFER_FIRST_MDL(nb), m1);
    // The net buffer goes first because it refers to the chain, and the pool last because the
    // buffer came from it.
    NdisFreeNetBuffer(nb);
    IoFreeMdl(m1);
    IoFreeMdl(m2);
    NdisFreeNetBufferPool(pool);
  });
  EXPECT_TRUE(plat::mem::CheckNoLeaks("test"));
}

TEST_F(NdisFixture, RegistryReadsDefaultsAndWriteBack) {
  // In the expected values -1 and the empty string mean that the miniport kept its default.
  struct Case {
    const char* what;
    void (*setup)(plat::ndis::Profile&);
    long long int_value, hex_value;
    const char* name;
  } cases[] = {
      {"missing", [](plat::ndis::Profile&) {}, -1, -1, ""},
      {"dwords and text", [](plat::ndis::Profile& p) {
         p.SetDword("intvalue", 42);  // names are case-insensitive
         p.SetDword("HexValue", 0x1234);
         p.SetString("Name", "abc");
       }, 42, 0x1234, "abc"},
      {"numeric text", [](plat::ndis::Profile& p) {
         // The same kind of text is read in two bases: "300" as decimal gives 300, and "ff" as
         // hexadecimal gives 0xFF.
         p.SetString("IntValue", "300");
         p.SetString("HexValue", "ff");
       }, 300, 0xFF, ""},
      {"wrong types", [](plat::ndis::Profile& p) {
         // Text that is not a number and a number where text is wanted both leave the defaults,
         // and the adapter still initializes.
         p.SetString("IntValue", "twelve");
         p.SetDword("Name", 5);
       }, -1, -1, ""},
  };
  ASSERT_EQ(host->LoadDriver(tmp::DriverEntry), STATUS_SUCCESS);
  ULONG loads = 0;
  for (const Case& c : cases) {
    plat::ndis::Profile p;
    // Seeds a different count for each case, so that the value written back, one higher, must come
    // from this adapter's run.
    p.SetDword("LoadCount", loads);
    c.setup(p);
    kvhost::HostAdapter& a = host->AddAdapter(p);
    ASSERT_EQ(a.Initialize(), NDIS_STATUS_SUCCESS) << c.what;
    EXPECT_EQ(tmp::state().int_value, c.int_value) << c.what;
    EXPECT_EQ(tmp::state().hex_value, c.hex_value) << c.what;
    EXPECT_EQ(tmp::state().name_value, c.name) << c.what;
    EXPECT_EQ(p.Dword("LoadCount"), loads + 1) << c.what;  // the write-back reaches the profile
    ++loads;
    // The profile ends with this iteration, so the adapter that uses it is removed first.
    host->RemoveAdapter(a);
  }
  host->Unload();

  // The written value survives a reload of the driver.
  profile.SetString("NetworkAddress", "00-11-22-33-44-55");
  // Each pass uses a new host and driver load but the same profile member, so the count can reach
  // 2 only if the first pass stored its value there.
  for (ULONG expected = 1; expected <= 2; ++expected) {
    kvhost::Host h;
    ASSERT_EQ(h.LoadDriver(tmp::DriverEntry), STATUS_SUCCESS);
    kvhost::HostAdapter& a = h.AddAdapter(profile);
    ASSERT_EQ(a.Initialize(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(tmp::state().loads, expected);
    // The address is stored as text with dashes and must arrive as six raw bytes.
    EXPECT_EQ(tmp::state().network_address, (std::vector<UCHAR>{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}));
    h.Unload();
  }
}

TEST_F(NdisFixture, DevicePropertyBusDataAndPortWrites) {
  kvhost::HostAdapter& a = Load();
  host->RunPassive([&] {
    PDEVICE_OBJECT pdo = nullptr, fdo = nullptr, next = nullptr;
    NdisMGetDeviceProperty(tmp::state().adapter, &pdo, &fdo, &next, nullptr, nullptr);
    ASSERT_NE(pdo, nullptr);
    EXPECT_NE(fdo, nullptr);
    EXPECT_NE(next, nullptr);
    // The physical object and the next lower one both have to lead to the same simulated device.
    EXPECT_EQ(plat::ndis::BoundDevice(pdo), device.get());
    EXPECT_EQ(plat::ndis::BoundDevice(next), device.get());
    USHORT w = 0x8103;
    // The value is stored low byte first: 0x03 lands at 0x44 and 0x81 at 0x45, which the one-byte
    // read below picks out.
    EXPECT_EQ(NdisMSetBusData(tmp::state().adapter, PCI_WHICHSPACE_CONFIG, 0x44, &w, 2), 2u);
    UCHAR b = 0;
    EXPECT_EQ(NdisMGetBusData(tmp::state().adapter, PCI_WHICHSPACE_CONFIG, 0x45, &b, 1), 1u);
    EXPECT_EQ(b, 0x81);
    UCHAR big[8];
    // Configuration space ends at 256, so a read of 8 bytes from 252 is cut to the 4 that exist.
    EXPECT_EQ(NdisMGetBusData(tmp::state().adapter, PCI_WHICHSPACE_CONFIG, 252, big, 8), 4u);
    NdisRawWritePortUchar(0x44C4, 0x05);
  });
  ASSERT_EQ(a.ndis().port_writes().size(), 1u);
  EXPECT_EQ(a.ndis().port_writes()[0].port, 0x44C4u);
  EXPECT_EQ(a.ndis().port_writes()[0].value, 0x05);
  host->Unload();
}

// ---- verifier rules -----------------------------------------------------------------------------

struct Misuse {
  const char* rule;
  void (*act)(NdisFixture&, kvhost::HostAdapter&);
};

class VerifierRules : public NdisFixture, public ::testing::WithParamInterface<Misuse> {};

TEST_P(VerifierRules, Fire) {
  kvhost::HostAdapter& a = Load();
  {
    plat::verifier::ScopedMode record(plat::verifier::Mode::Record);
    // Drops anything recorded before the action, so that a finding can be put down to the action
    // itself.
    plat::verifier::ClearFindings();
    GetParam().act(*this, a);
    EXPECT_TRUE(plat::verifier::Recorded(GetParam().rule)) << GetParam().rule;
    // Expected findings are removed before the recording scope ends; the unload is left to
    // TearDown, which tolerates what the misuse left behind.
    plat::verifier::ClearFindings();
  }
}

// Makes the miniport hold on to a send and returns its list. The knob stays changed until the next
// SetUp resets it, and whoever completes the list by hand must also take it off pending_sends.
PNET_BUFFER_LIST KeptSend(NdisFixture&, kvhost::HostAdapter& a) {
  tmp::knobs().complete_sends_at_once = false;
  a.SendFrame({1, 2});
  return tmp::state().pending_sends.back();
}

// Raises an indication whose outer header type can be spoiled. The default is the valid type, so a
// case that leaves it alone tests the payload's own header.
void IndicateIndication(NdisFixture& f, NDIS_STATUS code, void* buffer, ULONG size, UCHAR header_type = 0x98) {
  f.host->RunPassive([&] {
    NDIS_STATUS_INDICATION s{};
    s.Header = {header_type, 1, NDIS_SIZEOF_STATUS_INDICATION_REVISION_1};
    s.SourceHandle = tmp::state().adapter;
    s.StatusCode = code;
    s.StatusBuffer = buffer;
    s.StatusBufferSize = size;
    NdisMIndicateStatusEx(tmp::state().adapter, &s);
  });
}

INSTANTIATE_TEST_SUITE_P(
    Ndis, VerifierRules,
    ::testing::Values(
        Misuse{plat::ndis::rule::kNblCompletedTwice, [](NdisFixture& f, kvhost::HostAdapter& a) {
                 tmp::knobs().complete_sends_at_once = false;
                 a.SendFrame({2});
                 PNET_BUFFER_LIST n = tmp::state().pending_sends.back();
                 f.host->RunPassive([&] {
                   NdisMSendNetBufferListsComplete(tmp::state().adapter, n, NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL);
                   NdisMSendNetBufferListsComplete(tmp::state().adapter, n, NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL);
                 }, true);
                 // The list has already been completed by hand, so the miniport must forget it
                 // before teardown.
                 tmp::state().pending_sends.clear();
               }},
        Misuse{plat::ndis::rule::kNblNotSent, [](NdisFixture& f, kvhost::HostAdapter&) {
                 // This is a receive list of the miniport, one that was never handed to it for
                 // sending.
                 f.host->RunPassive([] { NdisMSendNetBufferListsComplete(tmp::state().adapter, tmp::state().rx[0], 0); });
               }},
        Misuse{plat::ndis::rule::kNblNotCompleted, [](NdisFixture& f, kvhost::HostAdapter& a) {
                 KeptSend(f, a);
                 // The pause ends with a send still outstanding, which is the breach. Completing
                 // the send afterwards only gives the list back.
                 a.Pause();
                 f.host->RunPassive([] { tmp::CompleteSends(NDIS_STATUS_SUCCESS); }, true);
               }},
        Misuse{plat::ndis::rule::kNblReturnedTwice, [](NdisFixture& f, kvhost::HostAdapter& a) {
                 // Under the default return policy the frame has already come back by the end of
                 // this call, so the explicit Return below is the second one.
                 f.host->RunPassive([] { tmp::IndicateFrames(1, false); }, true);
                 f.host->RunPassive([&] { a.ndis().Return(tmp::state().rx[0], 0); });
               }},
        Misuse{plat::ndis::rule::kNblNotIndicated, [](NdisFixture& f, kvhost::HostAdapter& a) {
                 // No frame has been indicated in this case, so the host has nothing to return.
                 f.host->RunPassive([&] { a.ndis().Return(tmp::state().rx[3], 0); });
               }},
        Misuse{plat::ndis::rule::kOidCompletedTwice, [](NdisFixture& f, kvhost::HostAdapter& a) {
                 a.Scan({});
                 PNDIS_OID_REQUEST stale = nullptr;
                 tmp::knobs().scan_timer = false;
                 a.StartOid(NdisRequestSetInformation, OID_DOT11_SCAN_REQUEST, std::vector<UCHAR>(60), nullptr);
                 // Keeps the request's pointer so that the same request can be completed twice,
                 // past the miniport's own bookkeeping.
                 stale = tmp::state().pending_oid;
                 f.host->RunPassive([&] {
                   NdisMOidRequestComplete(tmp::state().adapter, stale, NDIS_STATUS_SUCCESS);
                   NdisMOidRequestComplete(tmp::state().adapter, stale, NDIS_STATUS_SUCCESS);
                 });
                 // The miniport would otherwise still regard the finished request as pending.
                 tmp::state().pending_oid = nullptr;
               }},
        Misuse{plat::ndis::rule::kOidSyncAfterPending, [](NdisFixture&, kvhost::HostAdapter& a) {
                 // A handler that completes the request itself and also answers synchronously.
                 tmp::knobs().pend_scan = true;
                 // With the timer off, the completion made inside the replaced handler is the only
                 // one.
                 tmp::knobs().scan_timer = false;
                 auto& chars = a.ndis().driver().chars;
                 static MINIPORT_OID_REQUEST_HANDLER original;
                 original = chars.OidRequestHandler;
                 chars.OidRequestHandler = [](NDIS_HANDLE c, PNDIS_OID_REQUEST r) -> NDIS_STATUS {
                   // The original handler pends the scan and its status is dropped. The request is
                   // then completed, and the success returned below answers it a second time.
                   original(c, r);
                   tmp::CompletePendingOid(NDIS_STATUS_SUCCESS);
                   return NDIS_STATUS_SUCCESS;
                 };
                 a.Scan({});
                 chars.OidRequestHandler = original;
               }},
        Misuse{plat::ndis::rule::kIndicationHeader, [](NdisFixture& f, kvhost::HostAdapter&) {
                 DOT11_PHY_STATE_PARAMETERS p{};
                 p.Header = {NDIS_OBJECT_TYPE_DEFAULT, 1, 4};  // wrong size
                 IndicateIndication(f, NDIS_STATUS_DOT11_PHY_STATE_CHANGED, &p, sizeof p);
               }},
        Misuse{plat::ndis::rule::kIndicationHeader, [](NdisFixture& f, kvhost::HostAdapter&) {
                 DOT11_CONNECTION_COMPLETION_PARAMETERS p{};
                 // The payload and its header are well formed here; the fault lies in the outer
                 // header type, passed as 0x80.
                 p.Header = {NDIS_OBJECT_TYPE_DEFAULT, 1, sizeof p};
                 IndicateIndication(f, NDIS_STATUS_DOT11_CONNECTION_COMPLETION, &p, sizeof p, 0x80);
               }},
        Misuse{plat::verifier::rule::kIrqlTooHigh, [](NdisFixture& f, kvhost::HostAdapter&) {
                 // Opening the configuration is allowed only at PASSIVE_LEVEL, and the true
                 // argument raises the body above that. The handle is closed if the call succeeds
                 // all the same, so nothing leaks.
                 f.host->RunPassive([] {
                   NDIS_CONFIGURATION_OBJECT co{};
                   co.Header = {NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT, 1, sizeof co};
                   co.NdisHandle = tmp::state().adapter;
                   NDIS_HANDLE h = nullptr;
                   if (NdisOpenConfigurationEx(&co, &h) == NDIS_STATUS_SUCCESS) NdisCloseConfiguration(h);
                 }, true);
               }},
        Misuse{plat::ndis::rule::kFlagIrql, [](NdisFixture& f, kvhost::HostAdapter& a) {
                 PNET_BUFFER_LIST n = KeptSend(f, a);
                 // The list is taken off the miniport's books before it is completed by hand, so
                 // that it cannot be completed again later.
                 tmp::state().pending_sends.clear();
                 // The body runs at DISPATCH_LEVEL but the flags are 0, so they do not tell NDIS
                 // the level the call is made at.
                 f.host->RunPassive([&] { NdisMSendNetBufferListsComplete(tmp::state().adapter, n, 0); }, true);
               }}));

}  // namespace
