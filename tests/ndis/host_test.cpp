// The simulated host: life cycle, typed OID buffers, the JSON indication log and the Native 802.11
// contract checks, over the test miniport.
#include "fixture.h"

#include <cstring>

namespace {

// Wraps the caller's payload in a revision 1 status indication and raises it from the miniport's
// side, so the host logs and checks it like one the driver made itself. The second argument of
// RunPassive, true, runs the body at DISPATCH_LEVEL.
void Indicate(kvhost::Host& host, NDIS_STATUS code, const void* payload, ULONG size) {
  host.RunPassive([&] {
    NDIS_STATUS_INDICATION s{};
    s.Header = {NDIS_OBJECT_TYPE_STATUS_INDICATION, 1, NDIS_SIZEOF_STATUS_INDICATION_REVISION_1};
    s.SourceHandle = tmp::state().adapter;
    s.StatusCode = code;
    s.StatusBuffer = const_cast<void*>(payload);
    s.StatusBufferSize = size;
    NdisMIndicateStatusEx(tmp::state().adapter, &s);
  }, true);
}

TEST_F(NdisFixture, LifeCycleResetSurpriseRemovalAndCleanUnload) {
  kvhost::HostAdapter& a = Load();
  EXPECT_EQ(a.Reset(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(tmp::state().resets, 1);
  EXPECT_FALSE(a.CheckForHang());
  // Pausing and restarting after the reset shows that the reset left the adapter in the Running
  // state's normal cycle.
  EXPECT_EQ(a.Pause(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(a.Restart(), NDIS_STATUS_SUCCESS);
  a.SurpriseRemove();
  EXPECT_TRUE(device->removed());  // the device left the bus before the miniport was told
  EXPECT_EQ(tmp::state().pnp_surprise, 1);
  // Surprise removal does not halt the adapter by itself; the separate Halt carries the reason and
  // moves the state to Halted.
  a.Halt(NdisHaltDeviceSurpriseRemoved);
  EXPECT_EQ(a.ndis().state(), plat::ndis::State::Halted);
  host->Unload();  // POOL_LEAK_AT_UNLOAD would stop the run
  EXPECT_FALSE(host->loaded());
}

TEST_F(NdisFixture, ResetAskedForWhileOnePendsLeavesItPending) {
  kvhost::HostAdapter& a = Load();
  // With this knob the miniport leaves its reset open, which gives the second Reset something to
  // collide with.
  tmp::knobs().pend_reset = true;
  NDIS_STATUS first = NDIS_STATUS_FAILURE, second = NDIS_STATUS_FAILURE;
  // Both resets are asked for in one pass, so no completion can come between them.
  host->RunPassive([&] {
    BOOLEAN addressing = FALSE;
    first = a.ndis().Reset(&addressing);
    second = a.ndis().Reset(&addressing);
  }, true);
  EXPECT_EQ(first, NDIS_STATUS_PENDING);
  EXPECT_EQ(second, NDIS_STATUS_RESET_IN_PROGRESS);
  EXPECT_TRUE(a.ndis().reset_outstanding());
  // Recording starts before the legitimate completion, so the first check proves that it leaves no
  // finding. The second completion has no outstanding reset to match, and that alone must trigger
  // the rule.
  plat::verifier::ScopedMode record(plat::verifier::Mode::Record);
  plat::verifier::ClearFindings();
  host->RunPassive([] { tmp::CompleteReset(NDIS_STATUS_SUCCESS); }, true);
  EXPECT_FALSE(plat::verifier::Recorded(plat::ndis::rule::kResetComplete));
  EXPECT_FALSE(a.ndis().reset_outstanding());
  host->RunPassive([] { tmp::CompleteReset(NDIS_STATUS_SUCCESS); }, true);
  EXPECT_TRUE(plat::verifier::Recorded(plat::ndis::rule::kResetComplete));
  plat::verifier::ClearFindings();
  host->Unload();
}

// What the driver's framework calls do with the adapter's device objects.
TEST_F(NdisFixture, FrameworkFindsTheBoundChipDevice) {
  kvhost::HostAdapter& a = Load();
  ASSERT_EQ(a.device(), device.get());
  plat::ndis::Profile other_profile;
  kvhost::HostAdapter& unbound = host->AddAdapter(other_profile, nullptr, "wlan1");
  kvsim::chips::UsbIdentity id = kvsim::chips::FirstIdentity(0x3302);
  // Declared outside the lambda so that the same pointer can be looked up both before and after
  // the unload.
  PDEVICE_OBJECT pdo = nullptr;
  host->RunPassive([&] {
    PDEVICE_OBJECT fdo = nullptr, next = nullptr;
    NdisMGetDeviceProperty(tmp::state().adapter, &pdo, &fdo, &next, nullptr, nullptr);
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, nullptr);
    // NDIS owns the dispatch table of a miniport driver, so the framework must be told not to
    // install its own handlers there.
    config.DriverInitFlags |= WdfDriverInitNoDispatchOverride;
    WDFDRIVER driver = nullptr;
    ASSERT_EQ(WdfDriverCreate(host->driver_object(), nullptr, WDF_NO_OBJECT_ATTRIBUTES, &config, &driver),
              STATUS_SUCCESS);
    WDFDEVICE wdf_device = nullptr;
    // Binds a framework device to the three device objects NDIS reported. The USB target created
    // next must lead to the simulated chip, which the vendor and product identifiers confirm.
    ASSERT_EQ(WdfDeviceMiniportCreate(driver, WDF_NO_OBJECT_ATTRIBUTES, fdo, next, pdo, &wdf_device), STATUS_SUCCESS);
    WDFUSBDEVICE usb = nullptr;
    ASSERT_EQ(WdfUsbTargetDeviceCreate(wdf_device, WDF_NO_OBJECT_ATTRIBUTES, &usb), STATUS_SUCCESS);
    USB_DEVICE_DESCRIPTOR d{};
    WdfUsbTargetDeviceGetDeviceDescriptor(usb, &d);
    EXPECT_EQ(d.idVendor, id.vendor);
    EXPECT_EQ(d.idProduct, id.product);

    // An adapter without a device gives the framework nothing to find.
    PDEVICE_OBJECT upo = unbound.ndis().physical();
    WDFDEVICE none = nullptr;
    EXPECT_EQ(WdfDeviceMiniportCreate(driver, WDF_NO_OBJECT_ATTRIBUTES, unbound.ndis().functional(),
                                      unbound.ndis().next(), upo, &none),
              STATUS_NO_SUCH_DEVICE);
    // A framework driver created without dispatch override is not cleaned up by the framework at
    // unload, so the miniport has to release it explicitly, here before the host unloads.
    WdfDriverMiniportUnload(driver);
  });
  EXPECT_EQ(plat::usb::Find(pdo), device.get());
  host->Unload();  // removing the adapter unbinds its device
  EXPECT_EQ(plat::usb::Find(pdo), nullptr);
}

TEST_F(NdisFixture, PowerTransitionsSuspendAndResumeTheDeviceAroundTheMiniport) {
  kvhost::HostAdapter& a = Load();
  // The replacement handler has to convert to a plain function pointer and so cannot capture; it
  // reaches the device and its record through statics. Statics keep their contents between runs,
  // hence the clear below.
  static kvsim::usb::UsbDevice* dev;
  static std::vector<std::pair<NDIS_DEVICE_POWER_STATE, bool>> seen;  // state, device suspended then
  dev = device.get();
  seen.clear();
  auto& chars = a.ndis().driver().chars;
  MINIPORT_OID_REQUEST_HANDLER original = chars.OidRequestHandler;
  chars.OidRequestHandler = [](NDIS_HANDLE, PNDIS_OID_REQUEST r) -> NDIS_STATUS {
    auto& s = r->DATA.SET_INFORMATION;
    // Anything but a power set request is turned away before its buffer is read as a power state.
    if (r->RequestType != NdisRequestSetInformation || s.Oid != OID_PNP_SET_POWER) return NDIS_STATUS_INVALID_OID;
    NDIS_DEVICE_POWER_STATE state;
    std::memcpy(&state, s.InformationBuffer, sizeof state);
    // Records whether the device was already suspended at the moment the miniport heard of the new
    // state, which is the ordering under test.
    seen.emplace_back(state, dev->suspended());
    s.BytesRead = sizeof state;
    return NDIS_STATUS_SUCCESS;
  };
  ASSERT_EQ(a.ndis().state(), plat::ndis::State::Running);
  EXPECT_EQ(a.SetPower(NdisDeviceStateD3).status, NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(device->suspended());
  EXPECT_EQ(a.ndis().state(), plat::ndis::State::Paused) << "paused before the sleep state";
  EXPECT_EQ(a.SetPower(NdisDeviceStateD0).status, NDIS_STATUS_SUCCESS);
  EXPECT_FALSE(device->suspended());
  EXPECT_EQ(a.ndis().state(), plat::ndis::State::Running) << "restarted after D0";
  // False in both pairs fixes the order: for D3 the miniport is told first and the device suspends
  // afterwards, and for D0 the device resumes first and the miniport is told afterwards.
  std::vector<std::pair<NDIS_DEVICE_POWER_STATE, bool>> expected = {{NdisDeviceStateD3, false},
                                                                     {NdisDeviceStateD0, false}};
  EXPECT_EQ(seen, expected);
  // The table is reached by reference, so the replacement stays in force until the original is put
  // back.
  chars.OidRequestHandler = original;
  host->Unload();
}

TEST_F(NdisFixture, UnloadReportsLeakedListsPools) {
  kvhost::HostAdapter& a = Load();
  (void)a;
  plat::verifier::ScopedMode record(plat::verifier::Mode::Record);
  plat::verifier::ClearFindings();
  // A list the miniport never freed keeps its pool from being freed and is left at unload.
  NDIS_HANDLE pool = tmp::state().nbl_pool;
  PNET_BUFFER_LIST list = nullptr;
  // One list still allocated is enough: the miniport's attempt to free its pool at unload records
  // kPoolInUse, and the surviving memory then records kLeak.
  host->RunPassive([&] { list = NdisAllocateNetBufferList(pool, 0, 0); });
  host->Unload();
  EXPECT_TRUE(plat::verifier::Recorded(plat::ndis::rule::kPoolInUse));
  EXPECT_TRUE(plat::verifier::Recorded(plat::verifier::rule::kLeak));
  plat::verifier::ClearFindings();
  // Frees what the test leaked on purpose, once the findings have been read. The list goes before
  // the pool, because a pool with a live list counts as in use.
  host->RunPassive([&] {
    NdisFreeNetBufferList(list);
    NdisFreeNetBufferListPool(pool);
  });
}

TEST_F(NdisFixture, TypedRequestsCarryWellFormedBuffers) {
  kvhost::HostAdapter& a = Load();
  static std::vector<UCHAR> seen;
  static NDIS_OID seen_oid;
  auto& chars = a.ndis().driver().chars;
  MINIPORT_OID_REQUEST_HANDLER original = chars.OidRequestHandler;
  chars.OidRequestHandler = [](NDIS_HANDLE, PNDIS_OID_REQUEST r) -> NDIS_STATUS {
    auto& s = r->DATA.SET_INFORMATION;
    seen_oid = s.Oid;
    auto* b = static_cast<UCHAR*>(s.InformationBuffer);
    // Copies the request's bytes, because the checks run after the request has finished and its
    // buffer may be gone.
    seen.assign(b, b + s.InformationBufferLength);
    s.BytesRead = s.InformationBufferLength;
    return NDIS_STATUS_SUCCESS;
  };
  a.SetDesiredSsid("home");
  EXPECT_EQ(seen_oid, OID_DOT11_DESIRED_SSID_LIST);
  // The size has to be known before the bytes are viewed as a structure, so a failure here ends
  // the test.
  ASSERT_GE(seen.size(), sizeof(DOT11_SSID_LIST));
  auto* list = reinterpret_cast<DOT11_SSID_LIST*>(seen.data());
  EXPECT_EQ(list->Header.Type, NDIS_OBJECT_TYPE_DEFAULT);
  EXPECT_EQ(list->Header.Size, sizeof(DOT11_SSID_LIST));
  EXPECT_EQ(list->uNumOfEntries, 1u);
  EXPECT_EQ(list->SSIDs[0].uSSIDLength, 4u);
  EXPECT_EQ(std::memcmp(list->SSIDs[0].ucSSID, "home", 4), 0);

  a.SetDefaultKey(1, DOT11_CIPHER_ALGO_WEP104, std::vector<UCHAR>(13, 0xAB));
  // Each request refills the vector and may move its storage, so the pointer is taken anew and
  // earlier ones must not be used any more.
  auto* key = reinterpret_cast<DOT11_CIPHER_DEFAULT_KEY_VALUE*>(seen.data());
  // The key bytes follow the fixed part directly: the request ends 13 bytes after the start of
  // ucKey, not at the padded size of the structure.
  EXPECT_EQ(seen.size(), offsetof(DOT11_CIPHER_DEFAULT_KEY_VALUE, ucKey) + 13);
  EXPECT_EQ(key->uKeyIndex, 1u);
  EXPECT_EQ(key->usKeyLength, 13);
  EXPECT_FALSE(key->bDelete);

  a.Scan({"a", "bb"});
  auto* scan = reinterpret_cast<DOT11_SCAN_REQUEST_V2*>(seen.data());
  EXPECT_EQ(scan->uNumOfdot11SSIDs, 2u);
  EXPECT_EQ(seen.size(), offsetof(DOT11_SCAN_REQUEST_V2, ucBuffer) + 2 * sizeof(DOT11_SSID));
  // Offsets count from ucBuffer. Two SSID entries of 36 bytes take 72 bytes, and the element area
  // must end exactly there, at the end of the request.
  EXPECT_EQ(scan->uIEsOffset + scan->uIEsLength, 2 * sizeof(DOT11_SSID));

  // A malformed request goes through unchanged.
  UCHAR junk[3] = {1, 2, 3};
  a.Set(OID_DOT11_DESIRED_SSID_LIST, junk, 3);
  EXPECT_EQ(seen.size(), 3u);
  chars.OidRequestHandler = original;
  host->Unload();
}

TEST_F(NdisFixture, JsonLogHasOneLinePerIndicationAndErrorLogEntry) {
  kvhost::HostAdapter& a = Load();  // restart indicates the PHY state
  // The argument after the error code is the number of values that follow, here one, so the log
  // entry carries just 113.
  host->RunPassive([] { NdisWriteErrorLogEntry(tmp::state().adapter, NDIS_ERROR_CODE_HARDWARE_FAILURE, 1, 113UL); });
  std::vector<std::string> lines;  // the life-cycle lines left out
  for (const auto& l : host->log_lines())
    if (l.find("\"event\":\"status\"") != std::string::npos || l.find("\"event\":\"error_log\"") != std::string::npos)
      lines.push_back(l);
  // One line comes from the PHY state indicated during restart and one from the error log call.
  // The assertion guards the indexing below.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("\"event\":\"status\""), std::string::npos);
  EXPECT_NE(lines[0].find("\"code\":\"NDIS_STATUS_DOT11_PHY_STATE_CHANGED\""), std::string::npos);
  EXPECT_NE(lines[0].find("\"adapter\":\"wlan0\""), std::string::npos);
  EXPECT_NE(lines[0].find("\"payload\":{\"phy_id\":\"0xFFFFFFFF\",\"hardware_on\":true,\"software_on\":true}"),
            std::string::npos);
  // Position 0, and not merely a match, is required: the line must open with its time field.
  EXPECT_EQ(lines[1].find("{\"t\":"), 0u);
  EXPECT_NE(lines[1].find("\"event\":\"error_log\",\"code\":\"NDIS_ERROR_CODE_HARDWARE_FAILURE\","
                          "\"value\":\"0xC000138A\",\"values\":[113]"),
            std::string::npos);
  ASSERT_EQ(a.ndis().error_log().size(), 1u);
  EXPECT_EQ(a.ndis().error_log()[0].values, std::vector<ULONG>{113});
  host->Unload();
}

TEST_F(NdisFixture, ContractChecksPairStartsWithCompletions) {
  kvhost::HostAdapter& a = Load();
  DOT11_CONNECTION_START_PARAMETERS start{};
  start.Header = {NDIS_OBJECT_TYPE_DEFAULT, 1, sizeof start};
  start.BSSType = dot11_BSS_type_infrastructure;
  DOT11_CONNECTION_COMPLETION_PARAMETERS done{};
  done.Header = {NDIS_OBJECT_TYPE_DEFAULT, 1, sizeof done};
  // Four bytes beyond the fixed structure make room for a beacon, so the offset and size fields
  // can be tested against a real buffer end.
  std::vector<UCHAR> assoc(sizeof(DOT11_ASSOCIATION_COMPLETION_PARAMETERS) + 4);
  auto* ac = reinterpret_cast<DOT11_ASSOCIATION_COMPLETION_PARAMETERS*>(assoc.data());
  ac->Header = {NDIS_OBJECT_TYPE_DEFAULT, 1, sizeof(DOT11_ASSOCIATION_COMPLETION_PARAMETERS)};
  DOT11_ASSOCIATION_START_PARAMETERS as{};
  as.Header = {NDIS_OBJECT_TYPE_DEFAULT, 1, sizeof as};

  // A well-formed connection: no findings (hand-made in OP, without the connect request).
  a.AssumeOp();
  Indicate(*host, NDIS_STATUS_DOT11_CONNECTION_START, &start, sizeof start);
  Indicate(*host, NDIS_STATUS_DOT11_ASSOCIATION_START, &as, sizeof as);
  ac->uBeaconOffset = sizeof(DOT11_ASSOCIATION_COMPLETION_PARAMETERS);
  // Four bytes starting at the end of the fixed part finish exactly at the end of the buffer, the
  // largest size that still fits.
  ac->uBeaconSize = 4;
  Indicate(*host, NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION, assoc.data(), (ULONG)assoc.size());
  Indicate(*host, NDIS_STATUS_DOT11_CONNECTION_COMPLETION, &done, sizeof done);
  EXPECT_TRUE(a.contract_violations().empty());

  // Two starts, an element outside the buffer and a completion without a start.
  a.AssumeOp();
  Indicate(*host, NDIS_STATUS_DOT11_CONNECTION_START, &start, sizeof start);
  // This one start breaks two rules: the connection before it has not completed, and the period
  // has already had its start.
  Indicate(*host, NDIS_STATUS_DOT11_CONNECTION_START, &start, sizeof start);
  Indicate(*host, NDIS_STATUS_DOT11_ASSOCIATION_START, &as, sizeof as);
  // Only 4 bytes lie behind the offset, so a size of 40 reaches 36 bytes past the buffer.
  ac->uBeaconSize = 40;
  Indicate(*host, NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION, assoc.data(), (ULONG)assoc.size());
  Indicate(*host, NDIS_STATUS_DOT11_CONNECTION_COMPLETION, &done, sizeof done);
  // The completion just above closes the open connection, so this one finds no start to pair with.
  Indicate(*host, NDIS_STATUS_DOT11_CONNECTION_COMPLETION, &done, sizeof done);
  std::vector<std::string> expected = {"connection start before the previous connection completed",
                                       "a second CONNECTION_START in one OP period",
                                       "beacon lies outside the indication buffer",
                                       "connection completion without a connection start"};
  EXPECT_EQ(a.contract_violations(), expected);
  // One start from the good connection and two from the bad one: an indication that breaks the
  // contract is still counted.
  EXPECT_EQ(a.CountStatus(NDIS_STATUS_DOT11_CONNECTION_START), 3u);
  host->Unload();
}

TEST_F(NdisFixture, StationIndicationsAndBssListAnswersAreCheckedAndLogged) {
  kvhost::HostAdapter& a = Load();
  DOT11_LINK_QUALITY_PARAMETERS lq{};
  lq.Header = {NDIS_OBJECT_TYPE_DEFAULT, 1, sizeof lq};
  lq.uLinkQualityListSize = 1;
  lq.uLinkQualityListOffset = sizeof lq;
  std::vector<UCHAR> b(reinterpret_cast<UCHAR*>(&lq), reinterpret_cast<UCHAR*>(&lq) + sizeof lq);
  // One list entry: six bytes of peer address and a quality of 150, above the top of the 0 to 100
  // scale.
  b.insert(b.end(), {2, 0, 0, 0, 0, 1, 150});
  a.AssumeOp();
  Indicate(*host, NDIS_STATUS_DOT11_LINK_QUALITY, b.data(), (ULONG)b.size());
  ASSERT_EQ(a.contract_violations().size(), 1u);
  EXPECT_NE(a.contract_violations()[0].find("is 150"), std::string::npos);
  // The violation is logged after the indication that caused it, which makes it the last line.
  EXPECT_NE(host->log_lines().back().find("\"event\":\"contract_violation\""), std::string::npos);

  // One 64-byte entry without elements, answered as a full list.
  std::vector<UCHAR> list(12 + 64, 0);
  // These are the low bytes of two little-endian counts, the bytes returned and the bytes
  // available. Equal values of 64 describe a complete list.
  list[4] = list[8] = 64;
  DOT11_BSS_ENTRY e{};
  e.uPhyId = 0x80000000u;  // no PHY of the adapter
  e.dot11BSSType = dot11_BSS_type_infrastructure;
  e.bInRegDomain = TRUE;
  std::memcpy(list.data() + 12, &e, 64);
  tmp::knobs().bss_list = list;
  // Room for 200 bytes is more than the 76-byte answer needs, so a short buffer cannot be the
  // cause of a finding.
  auto enumerate = [&] { a.Method(OID_DOT11_ENUM_BSS_LIST, nullptr, 0, 200); };
  enumerate();  // nothing may be listed before a scan
  // One call adds two violations to the link quality one: a listing before a scan, and a PHY index
  // the adapter does not have.
  ASSERT_EQ(a.contract_violations().size(), 3u);
  EXPECT_NE(a.contract_violations()[1].find("before any scan"), std::string::npos);
  EXPECT_NE(a.contract_violations()[2].find("not a supported index"), std::string::npos);
  a.Scan({"kvnet"});
  // With a scan done and a valid PHY index the earlier two complaints no longer apply, so the
  // count can rise by one only for the new fault.
  e.uPhyId = 0;
  std::memcpy(list.data() + 12, &e, 64);
  // 128 bytes available against 64 returned means entries were left out, which a success status
  // must not hide.
  list[8] = 128;  // a partial list answered with success
  tmp::knobs().bss_list = list;
  enumerate();
  ASSERT_EQ(a.contract_violations().size(), 4u);
  EXPECT_NE(a.contract_violations().back().find("answered with success"), std::string::npos);
  host->Unload();
}

}  // namespace

namespace {

// Counts matching lines rather than matches, so a text that appears twice in one line adds one.
std::size_t LinesWith(kvhost::Host& host, const std::string& text) {
  std::size_t n = 0;
  for (const std::string& l : host.log_lines()) n += l.find(text) != std::string::npos ? 1 : 0;
  return n;
}

}  // namespace

// As NDIS does, the host resets an adapter whose pended request outlived two hang-check periods,
// once for that request; and it pauses and halts an adapter that asked for its removal, after
// which requests no longer reach the miniport.
TEST_F(NdisFixture, TheHostResetsAStuckRequestOnceAndHonoursARemovalRequest) {
  kvhost::HostAdapter& a = Load();
  // Without the timer the scan stays pending until the test completes it by hand.
  tmp::knobs().scan_timer = false;
  bool done = false;
  a.StartOid(NdisRequestSetInformation, OID_DOT11_SCAN_REQUEST, std::vector<UCHAR>(sizeof(DOT11_SCAN_REQUEST_V2)),
             [&](const kvhost::OidResult&) { done = true; });
  // Checks at 6 and 12 s find it young enough; the one at 18 s resets; later ones leave it.
  machine->RunFor(17 * plat::kSec);
  EXPECT_EQ(tmp::state().resets, 0);
  machine->RunFor(2 * plat::kSec);
  EXPECT_EQ(tmp::state().resets, 1);
  EXPECT_EQ(LinesWith(*host, "\"reason\":\"request_timeout\""), 1u);
  // Runs on to 49 s, past the checks at 24, 30, 36, 42 and 48 s. The request is still stuck at
  // each of them, yet it must not cause another reset.
  machine->RunFor(30 * plat::kSec);
  EXPECT_EQ(tmp::state().resets, 1);
  EXPECT_EQ(a.resets_by_os(), 1u);
  // Zero here shows that the reset came from the age of the request, not from the miniport
  // reporting a hang.
  EXPECT_EQ(a.hang_reports(), 0u);
  // The reset did not finish the request, so a late completion is still valid; the short run
  // afterwards lets the callback reach the test.
  host->RunPassive([] { tmp::CompletePendingOid(NDIS_STATUS_SUCCESS); }, true);
  machine->RunFor(plat::kMs);
  EXPECT_TRUE(done);

  host->RunPassive([] { NdisMRemoveMiniport(tmp::state().adapter); });
  // The removal call is a request, and the host needs time to pause and halt the adapter in answer
  // to it.
  machine->RunFor(plat::kSec);
  EXPECT_TRUE(a.removed_by_os());
  EXPECT_EQ(a.ndis().state(), plat::ndis::State::Halted);
  EXPECT_EQ(LinesWith(*host, "\"event\":\"remove_requested\""), 1u);
  EXPECT_EQ(LinesWith(*host, "NdisHaltDeviceFailed"), 1u);
  EXPECT_EQ(a.Query(OID_GEN_CURRENT_PACKET_FILTER, 4).status, NDIS_STATUS_ADAPTER_NOT_FOUND);
  a.Halt();  // nothing more to do
  host->Unload();
}
