// The simulated operating system's own bounds and refusals, over the test miniport with one of its
// handlers replaced by a hand-made fault: a handler that never returns, a request that never
// completes, the host's send path with its allocations failing, and calls to an adapter whose
// initialisation failed. Each is a finding that ends the run, or a send failed cleanly, never a
// clock that runs for ever or a call into freed memory.
#include <platform/faults.h>
#include <platform/machine.h>
#include <platform/ndis.h>
#include <platform/verifier.h>
#include <platform/wdf.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "chips/chip_ids.h"
#include "host.h"
#include "test_miniport.h"
#include "usb/usb_device.h"

namespace {

namespace rule = plat::ndis::rule;

// How often the miniport's handlers were called, through counting trampolines over the test
// miniport's own.
struct Calls {
  int pause = 0, oid = 0, send = 0, pnp = 0, hang = 0, reset = 0, halt = 0, shutdown = 0, ret = 0, cancel_send = 0;
};
Calls g_calls;
NDIS_MINIPORT_DRIVER_CHARACTERISTICS g_real;

NDIS_STATUS CountPause(NDIS_HANDLE c, PNDIS_MINIPORT_PAUSE_PARAMETERS p) { return ++g_calls.pause, g_real.PauseHandler(c, p); }
NDIS_STATUS CountOid(NDIS_HANDLE c, PNDIS_OID_REQUEST r) { return ++g_calls.oid, g_real.OidRequestHandler(c, r); }
VOID CountSend(NDIS_HANDLE c, PNET_BUFFER_LIST l, NDIS_PORT_NUMBER n, ULONG f) {
  ++g_calls.send;
  g_real.SendNetBufferListsHandler(c, l, n, f);
}
VOID CountPnp(NDIS_HANDLE c, PNET_DEVICE_PNP_EVENT e) { ++g_calls.pnp, g_real.DevicePnPEventNotifyHandler(c, e); }
BOOLEAN CountHang(NDIS_HANDLE c) { return ++g_calls.hang, g_real.CheckForHangHandlerEx(c); }
NDIS_STATUS CountReset(NDIS_HANDLE c, PBOOLEAN a) { return ++g_calls.reset, g_real.ResetHandlerEx(c, a); }
VOID CountHalt(NDIS_HANDLE c, NDIS_HALT_ACTION a) { ++g_calls.halt, g_real.HaltHandlerEx(c, a); }
VOID CountShutdown(NDIS_HANDLE c, NDIS_SHUTDOWN_ACTION a) { ++g_calls.shutdown, g_real.ShutdownHandlerEx(c, a); }
VOID CountReturn(NDIS_HANDLE c, PNET_BUFFER_LIST l, ULONG f) { ++g_calls.ret, g_real.ReturnNetBufferListsHandler(c, l, f); }
VOID CountCancelSend(NDIS_HANDLE c, PVOID id) { ++g_calls.cancel_send, g_real.CancelSendHandler(c, id); }

// Initialisation that frees what it made and then fails, so that the context it registered is gone.
NDIS_STATUS InitializeAndFail(NDIS_HANDLE adapter, NDIS_HANDLE driver, PNDIS_MINIPORT_INIT_PARAMETERS p) {
  if (g_real.InitializeHandlerEx(adapter, driver, p) == NDIS_STATUS_SUCCESS)
    g_real.HaltHandlerEx(&tmp::state(), NdisHaltDeviceInitializationFailed);
  return NDIS_STATUS_FAILURE;
}

// Pause that polls for something that never comes, as a driver waiting on a drained count does.
NDIS_STATUS PauseForEver(NDIS_HANDLE, PNDIS_MINIPORT_PAUSE_PARAMETERS) {
  ++g_calls.pause;
  for (;;) NdisMSleep(10 * 1000);
}
// Pause that takes long, but returns.
NDIS_STATUS PauseSlowly(NDIS_HANDLE, PNDIS_MINIPORT_PAUSE_PARAMETERS) {
  ++g_calls.pause;
  for (int i = 0; i < 1000; ++i) NdisMSleep(100 * 1000);  // 100 s
  return NDIS_STATUS_SUCCESS;
}
// Pause that waits on an event nobody sets, with nothing else queued.
NDIS_STATUS PauseStuck(NDIS_HANDLE, PNDIS_MINIPORT_PAUSE_PARAMETERS) {
  ++g_calls.pause;
  KEVENT never;
  KeInitializeEvent(&never, NotificationEvent, FALSE);
  KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr);
  return NDIS_STATUS_SUCCESS;
}

// Halt that sleeps before it frees, as a driver waiting for its transfers does.
VOID HaltSlowly(NDIS_HANDLE c, NDIS_HALT_ACTION a) {
  ++g_calls.halt;
  NdisMSleep(500 * 1000);
  g_real.HaltHandlerEx(c, a);
}

class HostBounds : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp::ResetAll();
    g_calls = {};
    plat::verifier::ClearFindings();
    machine = std::make_unique<plat::Machine>();
    host = std::make_unique<kvhost::Host>();
    device = kvsim::chips::MakeDevice(kvsim::chips::FirstIdentity(0x3302));
    ASSERT_EQ(host->LoadDriver(tmp::DriverEntry), STATUS_SUCCESS);
    NDIS_MINIPORT_DRIVER_CHARACTERISTICS& c = host->driver()->chars;
    g_real = c;
    c.PauseHandler = CountPause;
    c.OidRequestHandler = CountOid;
    c.SendNetBufferListsHandler = CountSend;
    c.DevicePnPEventNotifyHandler = CountPnp;
    c.CheckForHangHandlerEx = CountHang;
    c.ResetHandlerEx = CountReset;
    c.HaltHandlerEx = CountHalt;
    c.ShutdownHandlerEx = CountShutdown;
    c.ReturnNetBufferListsHandler = CountReturn;
    c.CancelSendHandler = CountCancelSend;
    adapter = &host->AddAdapter(profile, device.get(), "wlan0");
  }
  void TearDown() override {
    host->Unload();
    host.reset();
    plat::usb::ResetFramework();
    device.reset();
    machine.reset();  // a context the run left blocked is a finding of its own
    plat::verifier::ClearFindings();
  }
  void Up() {
    ASSERT_EQ(adapter->Initialize(), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(adapter->Restart(), NDIS_STATUS_SUCCESS);
  }
  // The findings recorded, as "RULE in call" lines.
  static std::string Findings() {
    std::string s;
    for (const auto& f : plat::verifier::Findings()) s += f.rule + " in " + f.call + "\n";
    return s;
  }
  // After a run ended: the host calls the miniport no more and gives the driver up at unload.
  void ExpectRunEnded(const char* rule_name) {
    EXPECT_TRUE(host->ended());
    EXPECT_NE(host->end_reason().find(rule_name), std::string::npos) << host->end_reason();
    const Calls before = g_calls;
    const plat::VTime now = machine->Now();
    EXPECT_EQ(adapter->Query(OID_GEN_VENDOR_DESCRIPTION, 64).status, NDIS_STATUS_REQUEST_ABORTED);
    EXPECT_EQ(adapter->SendFrame(std::vector<UCHAR>(24, 0x08)).status, NDIS_STATUS_REQUEST_ABORTED);
    adapter->SurpriseRemove();
    adapter->Halt();
    host->Unload();
    EXPECT_EQ(g_calls.oid, before.oid);
    EXPECT_EQ(g_calls.send, before.send);
    EXPECT_EQ(g_calls.pnp, before.pnp);
    EXPECT_EQ(g_calls.halt, before.halt);
    EXPECT_EQ(machine->Now(), now);  // nothing ran
    EXPECT_EQ(plat::ndis::FindDriver(host->driver_object()), nullptr);
  }

  plat::verifier::ScopedMode record{plat::verifier::Mode::Record};
  std::unique_ptr<plat::Machine> machine;
  std::unique_ptr<kvhost::Host> host;
  std::unique_ptr<kvsim::usb::UsbDevice> device;
  plat::ndis::Profile profile;
  kvhost::HostAdapter* adapter = nullptr;
};

TEST_F(HostBounds, AHandlerThatNeverReturnsIsAFindingAndEndsTheRun) {
  Up();
  host->driver()->chars.PauseHandler = PauseForEver;
  const plat::VTime start = machine->Now();
  EXPECT_EQ(adapter->Pause(), NDIS_STATUS_FAILURE);
  EXPECT_EQ(Findings(), "HANDLER_DID_NOT_RETURN in MiniportPause\n");
  const plat::VTime waited = machine->Now() - start;
  EXPECT_GT(waited, kvhost::Host::kWaitBound);
  EXPECT_LT(waited, kvhost::Host::kWaitBound + plat::kSec);
  ExpectRunEnded(rule::kHandlerHung);
}

TEST_F(HostBounds, AHandlerWaitingWithNothingQueuedIsADeadlockAndEndsTheRun) {
  Up();
  host->driver()->chars.PauseHandler = PauseStuck;
  adapter->Pause();
  EXPECT_EQ(Findings(), "DEADLOCK in MiniportPause\n");
  ExpectRunEnded(plat::verifier::rule::kDeadlock);
}

TEST_F(HostBounds, AHandlerThatTakesLongButReturnsIsNoFinding) {
  Up();
  host->driver()->chars.PauseHandler = PauseSlowly;
  EXPECT_EQ(adapter->Pause(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(adapter->Restart(), NDIS_STATUS_SUCCESS);
  EXPECT_FALSE(host->ended());
  adapter->Halt();
  EXPECT_EQ(Findings(), "");
}

TEST_F(HostBounds, AnOidThatNeverCompletesIsAFindingAndItsLateCompletionReachesNoOne) {
  Up();
  tmp::knobs().scan_timer = false;  // the scan pends until CompletePendingOid, which never comes
  const plat::VTime start = machine->Now();
  const kvhost::OidResult r = adapter->Scan({""});
  EXPECT_EQ(r.status, NDIS_STATUS_PENDING);
  EXPECT_GE(machine->Now() - start, kvhost::Host::kWaitBound);
  EXPECT_EQ(Findings(), "REQUEST_NOT_COMPLETED in MiniportOidRequest\n");
  // Completed after all: the answer has nowhere to go (ASan would see a write to the old frame).
  machine->RunAsDpc("late", [] { tmp::CompletePendingOid(NDIS_STATUS_SUCCESS); });
  ExpectRunEnded(rule::kRequestHung);
}

TEST_F(HostBounds, AResetThatNeverCompletesIsAFinding) {
  Up();
  tmp::knobs().pend_reset = true;  // pends until CompleteReset, which never comes
  EXPECT_EQ(adapter->Reset(), NDIS_STATUS_PENDING);
  EXPECT_EQ(Findings(), "REQUEST_NOT_COMPLETED in MiniportResetEx\n");
  ExpectRunEnded(rule::kRequestHung);
}

// The host's own allocations for a send (its list pool, the MDLs, the list, the send context)
// failing one at a time, and all at once: the frame fails with NDIS_STATUS_RESOURCES without
// reaching the miniport, or goes and completes; nothing is left allocated.
TEST_F(HostBounds, TheHostsSendPathSurvivesItsAllocationsFailing) {
  Up();
  kvhost::SendOptions split;
  split.split_at = 10;
  std::size_t failed = 0, sent = 0;
  for (std::uint64_t n = 1; n <= 12; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    const int before = g_calls.send;
    {
      plat::faults::ScopedRule r(plat::faults::Rule::NthHit("pool.alloc", n));
      adapter->SendChain({std::vector<UCHAR>(40, 0x08), std::vector<UCHAR>(60, 0x08)}, split);
    }
    const auto& s = adapter->sent();
    for (std::size_t i = s.size() - 2; i < s.size(); ++i) {
      EXPECT_TRUE(s[i].completed);
      EXPECT_TRUE(s[i].status == NDIS_STATUS_SUCCESS || s[i].status == NDIS_STATUS_RESOURCES) << s[i].status;
      (s[i].status == NDIS_STATUS_RESOURCES ? failed : sent)++;
    }
    if (s[s.size() - 1].status == NDIS_STATUS_RESOURCES && s[s.size() - 2].status == NDIS_STATUS_RESOURCES) {
      EXPECT_EQ(g_calls.send, before);  // an empty chain is not sent
    }
  }
  EXPECT_GT(failed, 0u);
  EXPECT_GT(sent, 0u);
  {
    plat::faults::ScopedRule all(plat::faults::Rule::EveryHit("pool.alloc"));  // no key: every allocation
    EXPECT_EQ(adapter->SendFrame(std::vector<UCHAR>(40, 0x08)).status, NDIS_STATUS_RESOURCES);
  }
  EXPECT_EQ(adapter->sends_pending(), 0u);
  adapter->Halt();
  host->Unload();
  EXPECT_EQ(Findings(), "");  // no leak at unload, no finding
  EXPECT_FALSE(host->ended());
}

// After a failed initialisation the miniport's context is gone: the platform refuses every call
// into it as NDIS_BAD_CALL and calls nothing.
TEST_F(HostBounds, CallsToAnAdapterWhoseInitialiseFailedAreRefused) {
  host->driver()->chars.InitializeHandlerEx = InitializeAndFail;
  ASSERT_EQ(adapter->Initialize(), NDIS_STATUS_FAILURE);
  EXPECT_EQ(Findings(), "");
  plat::verifier::ClearFindings();
  plat::ndis::Adapter& nd = adapter->ndis();
  struct Case {
    const char* call;
    std::function<void()> make;
  };
  NDIS_OID_REQUEST oid{};
  oid.Header = {NDIS_OBJECT_TYPE_OID_REQUEST, NDIS_OID_REQUEST_REVISION_1, NDIS_SIZEOF_OID_REQUEST_REVISION_1};
  oid.RequestType = NdisRequestQueryInformation;
  oid.DATA.QUERY_INFORMATION.Oid = OID_GEN_VENDOR_DESCRIPTION;
  const Case cases[] = {
      {"MiniportDevicePnPEventNotify", [&] { adapter->SurpriseRemove(); }},
      {"MiniportCheckForHangEx", [&] { EXPECT_FALSE(adapter->CheckForHang()); }},
      {"MiniportResetEx", [&] { EXPECT_EQ(adapter->Reset(), NDIS_STATUS_FAILURE); }},
      {"MiniportOidRequest", [&] { host->RunPassive([&] { EXPECT_EQ(nd.Oid(&oid), NDIS_STATUS_FAILURE); }); }},
      {"MiniportCancelOidRequest", [&] { host->RunPassive([&] { nd.CancelOid(&oid); }); }},
      {"MiniportSendNetBufferLists",
       [&] { EXPECT_EQ(adapter->SendFrame(std::vector<UCHAR>(24, 0x08)).status, (NDIS_STATUS)STATUS_NDIS_ADAPTER_NOT_READY); }},
      {"MiniportCancelSend", [&] { adapter->CancelSend(nullptr); }},
      {"MiniportShutdownEx", [&] { adapter->Shutdown(); }},
      {"MiniportHaltEx", [&] { host->RunPassive([&] { nd.Halt(NdisHaltDeviceInitializationFailed); }); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    c.make();
    EXPECT_EQ(Findings(), std::string("NDIS_BAD_CALL in ") + c.call + "\n");
    EXPECT_NE(plat::verifier::Findings().back().detail.find("failed its initialisation"), std::string::npos);
    plat::verifier::ClearFindings();
  }
  EXPECT_EQ(g_calls.pnp + g_calls.hang + g_calls.reset + g_calls.oid + g_calls.send + g_calls.cancel_send +
                g_calls.shutdown + g_calls.halt,
            0);
  EXPECT_EQ(adapter->sends_pending(), 0u);
  EXPECT_FALSE(host->ended());
  host->Unload();
  EXPECT_EQ(Findings(), "");  // nothing left of the failed initialisation
}

// From the moment a halt starts nothing reaches the miniport but the halt: the host refuses what
// its callers ask meanwhile (the removal's halt and its caller's alike), and the platform names a
// call that gets through as NDIS_BAD_CALL without calling the miniport.
TEST_F(HostBounds, NothingReachesTheMiniportWhileItsHaltRuns) {
  Up();
  host->driver()->chars.HaltHandlerEx = HaltSlowly;
  host->RunPassive([] { NdisMRemoveMiniport(tmp::state().adapter); });
  ASSERT_TRUE(machine->RunUntil([&] { return g_calls.halt == 1; }, plat::kSec));
  ASSERT_TRUE(adapter->halting());
  const Calls before = g_calls;
  const plat::VTime now = machine->Now();
  EXPECT_EQ(adapter->SetPower(NdisDeviceStateD3).status, NDIS_STATUS_ADAPTER_NOT_FOUND);
  EXPECT_FALSE(device->suspended()) << "the device is powered down under its halt";
  EXPECT_EQ(adapter->Query(OID_GEN_VENDOR_DESCRIPTION, 64).status, NDIS_STATUS_ADAPTER_NOT_FOUND);
  EXPECT_EQ(adapter->Reset(), NDIS_STATUS_ADAPTER_NOT_FOUND);
  EXPECT_EQ(adapter->Restart(), NDIS_STATUS_ADAPTER_NOT_FOUND);
  EXPECT_FALSE(adapter->CheckForHang());
  EXPECT_EQ(adapter->SendFrame(std::vector<UCHAR>(24, 0x08)).status, NDIS_STATUS_ADAPTER_NOT_FOUND);
  EXPECT_EQ(g_calls.oid + g_calls.reset + g_calls.hang + g_calls.send + g_calls.pause,
            before.oid + before.reset + before.hang + before.send + before.pause);
  EXPECT_EQ(Findings(), "");
  EXPECT_LT(machine->Now() - now, 100 * plat::kMs) << "refused at once";

  // A call that bypasses the host is a finding, and the handler is not called.
  NDIS_OID_REQUEST oid{};
  oid.Header = {NDIS_OBJECT_TYPE_OID_REQUEST, NDIS_OID_REQUEST_REVISION_1, NDIS_SIZEOF_OID_REQUEST_REVISION_1};
  oid.RequestType = NdisRequestQueryInformation;
  oid.DATA.QUERY_INFORMATION.Oid = OID_GEN_VENDOR_DESCRIPTION;
  plat::ndis::Adapter& nd = adapter->ndis();
  host->RunPassive([&] { EXPECT_EQ(nd.Oid(&oid), NDIS_STATUS_FAILURE); });
  host->RunPassive([&] { EXPECT_EQ(nd.Restart(), NDIS_STATUS_FAILURE); });
  EXPECT_EQ(Findings(), "NDIS_BAD_CALL in MiniportOidRequest\nNDIS_BAD_CALL in MiniportRestart\n");
  EXPECT_NE(plat::verifier::Findings().front().detail.find("being halted"), std::string::npos);
  EXPECT_EQ(g_calls.oid, before.oid);
  plat::verifier::ClearFindings();

  // The caller's halt is the one under way: it returns when that one has.
  adapter->Halt();
  EXPECT_EQ(g_calls.halt, 1);
  EXPECT_TRUE(adapter->removed_by_os());
  EXPECT_FALSE(adapter->halting());
  EXPECT_EQ(adapter->ndis().state(), plat::ndis::State::Halted);

  // The caller's own halt closes the adapter the same way from its start.
  ASSERT_EQ(adapter->Initialize(), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(adapter->Restart(), NDIS_STATUS_SUCCESS);
  kvhost::OidResult during;
  during.status = NDIS_STATUS_PENDING;
  machine->Spawn("os", [&] {
    NdisMSleep(100 * 1000);
    during = adapter->Query(OID_GEN_VENDOR_DESCRIPTION, 64);
  });
  const int oids = g_calls.oid;
  adapter->Halt();
  EXPECT_EQ(g_calls.halt, 2);
  EXPECT_EQ(during.status, NDIS_STATUS_ADAPTER_NOT_FOUND);
  EXPECT_EQ(g_calls.oid, oids);
  EXPECT_EQ(Findings(), "");
}

}  // namespace
