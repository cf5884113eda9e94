// The send path on the simulated host: refusal, the filters' gate, strict FIFO behind the pending
// queue, the single-runner pump, completion batching, cancel and flushes, and the send resources.
// The 802.11 transmit entry and the driver core's transmit services are faked.
#include <gtest/gtest.h>
#include <platform/faults.h>
#include <platform/machine.h>
#include <platform/verifier.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "fakes/fakes.h"
#include "host.h"
#include "winvista/mp_buffers.h"
#include "winvista/mp_main.h"
#include "winvista/mp_send.h"

namespace {

// Frames enter through the simulated host and move through the stages the tests inspect:
// PendingSendQueue while a gate is closed or no TX context is free, ReadyTxList once bound to a
// context, then the faked 802.11 transmit entry, where TxInFlight counts them.
// fake::CompleteOutstanding ends a transmit. A failed list goes back to the host at once, while a
// success waits on CompletedSendQueue until Upcall or a flush returns it. Upcall also runs the
// pump again, which is how held lists get out. Tests steer the stages with onTransmit, staCanSend
// and scanTxAllowed.
const UCHAR kBssid[6] = {0x00, 0x1A, 0x2B, 0x00, 0x00, 0x01};
const UCHAR kDest[6] = {0x00, 0x1A, 0x2B, 0x00, 0x00, 0x99};

// A data frame to the access point as the operating system builds it; its tag is byte 32.
std::vector<UCHAR> DataFrame(UCHAR tag, size_t body = 100) {
  // A 24-byte 802.11 header, 8 bytes of LLC/SNAP, then the body. The body needs at least one byte,
  // because the tag is written to its first byte, at offset 32.
  std::vector<UCHAR> f(24 + 8 + body, 0);
  f[0] = 0x08;
  // The To DS bit, which makes the addresses below the access point, this station and the final
  // destination, in that order.
  f[1] = 0x01;
  std::memcpy(&f[4], kBssid, 6);
  std::memcpy(&f[10], fake::S().mac, 6);
  std::memcpy(&f[16], kDest, 6);
  const UCHAR snap[8] = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x00};
  std::memcpy(&f[24], snap, 8);
  f[32] = tag;
  return f;
}

UCHAR TagOf(const wbuf* wb) { return wb->data[32]; }

class Send : public ::testing::Test {
 protected:
  // The machine is built from options and the context count comes from contexts, so a derived
  // fixture must change either before it calls this. Restart follows Initialize because the send
  // tests need an adapter that is running, not paused.
  void SetUp() override {
    fake::Reset();
    machine = std::make_unique<plat::Machine>(options);
    host = std::make_unique<kvhost::Host>();
    ASSERT_EQ(host->LoadDriver(DriverEntry), STATUS_SUCCESS);
    profile.SetDword("*TransmitBuffers", contexts);
    ad = &host->AddAdapter(profile);
    ASSERT_EQ(ad->Initialize(), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(ad->Restart(), NDIS_STATUS_SUCCESS);
    mp = (PMP_ADAPTER)ad->ndis().context();
  }
  // Halt comes first: it must hand back whatever a test left queued or in flight, and the check
  // after it applies to every test of the fixture. Host and machine go down in the reverse order
  // of their creation.
  void TearDown() override {
    ad->Halt();
    EXPECT_EQ(ad->sends_pending(), 0u) << "every list is back at halt";
    EXPECT_TRUE(ad->contract_violations().empty());
    host->Unload();
    EXPECT_TRUE(fake::S().violations.empty());
    host.reset();
    machine.reset();
  }
  // The transmit-done upcall, at DISPATCH_LEVEL.
  void Upcall() {
    host->RunPassive([&] { MpProcessSendCompletions(mp); }, true, "tx-done");
  }
  void Run(const std::function<void()>& fn, bool atDispatch = false) { host->RunPassive(fn, atDispatch); }
  // One entry per transmit attempt, in order. A frame that the 802.11 layer refused to take yet
  // and that is offered again appears twice.
  std::vector<UCHAR> Tags() const {
    std::vector<UCHAR> t;
    for (const auto& f : fake::S().transmittedBytes) t.push_back(f[32]);
    return t;
  }
  NDIS_STATUS StatusOf(size_t i) const { return ad->sent()[i].status; }
  ULONG ReadyCount() {
    ULONG n = 0;
    // The list is circular and ends where it returns to its head. The walk takes no lock, so call
    // it only while no send is running.
    for (PLIST_ENTRY e = mp->ReadyTxList.Head.Flink; e != &mp->ReadyTxList.Head; e = e->Flink) n++;
    return n;
  }

  plat::MachineOptions options;
  ULONG contexts = 64;
  std::unique_ptr<plat::Machine> machine;
  std::unique_ptr<kvhost::Host> host;
  plat::ndis::Profile profile;
  kvhost::HostAdapter* ad = nullptr;
  PMP_ADAPTER mp = nullptr;
};

TEST_F(Send, RefusedWhileBlockedTheWholeChainCompletesInOneCall) {
  const struct {
    ULONG flag;
    NDIS_STATUS status;
  } cases[] = {
      {MP_FLAG_PAUSED, NDIS_STATUS_PAUSED},
      {MP_FLAG_RESET_IN_PROGRESS, NDIS_STATUS_RESET_IN_PROGRESS},
      {MP_FLAG_HALTING, NDIS_STATUS_CLOSING},
      {MP_FLAG_SURPRISE_REMOVED, NDIS_STATUS_CLOSING},
      {MP_FLAG_REMOVAL_REQUESTED, NDIS_STATUS_CLOSING},
      {MP_FLAG_DEVICE_FAILED, NDIS_STATUS_DEVICE_FAILED},
      {MP_FLAG_HARDWARE_ERROR, NDIS_STATUS_FAILURE},
      {MP_FLAG_DOT11_RESET, NDIS_STATUS_FAILURE},
      {MP_FLAG_NETMON, NDIS_STATUS_FAILURE},
      {MP_FLAG_RADIO_OFF, NDIS_STATUS_FAILURE},
      {MP_FLAG_PAUSED | MP_FLAG_DEVICE_FAILED, NDIS_STATUS_PAUSED},  // the first match wins
  };
  // Each flag is set alone, except in the last row, where two are set and the status of the pause
  // must win.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag);
    const size_t first = ad->sent().size();
    const size_t calls = ad->send_complete_calls().size();
    MpSetFlag(mp, c.flag);
    // Both the PASSIVE_LEVEL and the DISPATCH_LEVEL entry are tried, giving two chains of three
    // lists per row.
    for (bool atDispatch : {false, true}) {
      kvhost::SendOptions o;
      o.at_dispatch = atDispatch;
      ad->SendChain({DataFrame(1), DataFrame(2), DataFrame(3)}, o);
    }
    MpClearFlag(mp, c.flag);
    // Two completion calls of three lists each: a refused chain goes back whole and is not split
    // into one call per list.
    EXPECT_EQ(std::vector<ULONG>(ad->send_complete_calls().begin() + (long)calls, ad->send_complete_calls().end()),
              (std::vector<ULONG>{3, 3}));
    for (size_t i = first; i < ad->sent().size(); i++) EXPECT_EQ(StatusOf(i), c.status);
  }
  EXPECT_TRUE(fake::S().transmitted.empty()) << "the pump did not run";
}

TEST_F(Send, ListsWaitInOrderBehindThePendingQueue) {
  std::vector<std::vector<UCHAR>> frames;
  // These tags run from 0 to 63, so 200 and 201 below cannot be mistaken for one of them.
  for (ULONG i = 0; i < contexts; i++) frames.push_back(DataFrame((UCHAR)i));
  ad->SendChain(frames);
  ASSERT_EQ(fake::S().transmitted.size(), contexts) << "every context is with the 802.11 layer";
  ad->SendFrame(DataFrame(200));
  EXPECT_EQ(MpQueueDepth(&mp->PendingSendQueue), 1u);
  // A context comes free, but the next list still waits behind the pending one.
  Run([&] { fake::CompleteOutstanding(1, 0); }, true);
  // Sending this frame at once would let it overtake 200, which has waited longer. It must queue
  // even though a transmit has just ended.
  ad->SendFrame(DataFrame(201));
  EXPECT_EQ(MpQueueDepth(&mp->PendingSendQueue), 2u);
  EXPECT_EQ(fake::S().transmitted.size(), contexts);
  Upcall();
  std::vector<UCHAR> tags = Tags();
  ASSERT_EQ(tags.size(), contexts + 1);
  EXPECT_EQ(tags.back(), 200) << "the pending queue drains in order";
  EXPECT_EQ(MpQueueDepth(&mp->PendingSendQueue), 1u) << "one context was free";
  Run([&] { fake::CompleteOutstanding(1, 0); }, true);
  Upcall();
  EXPECT_EQ(Tags().back(), 201);
  // 64 frames went out first, two ended and two took their places, so the count is back at 64.
  EXPECT_EQ(mp->TxInFlight, (LONG)contexts);
}

TEST_F(Send, ClosedGateHoldsListsUntilResume) {
  const struct {
    const char* gate;
    std::function<void(bool closed)> set;
  } gates[] = {
      {"scan away from home",
       [&](bool closed) {
         // The flag alone does not close the gate. It takes a running scan and a scanTxAllowed of
         // 0, so both are changed together.
         if (closed) MpSetFlag(mp, MP_FLAG_SCANNING);
         else MpClearFlag(mp, MP_FLAG_SCANNING);
         fake::S().scanTxAllowed = closed ? 0 : 1;
       }},
      {"station gate", [&](bool closed) { fake::S().staCanSend = !closed; }},
  };
  UCHAR tag = 0;
  for (const auto& g : gates) {
    SCOPED_TRACE(g.gate);
    const size_t before = fake::S().transmitted.size();
    g.set(true);
    ad->SendChain({DataFrame(++tag), DataFrame(++tag)});
    EXPECT_EQ(fake::S().transmitted.size(), before);
    EXPECT_EQ(MpQueueDepth(&mp->PendingSendQueue), 2u);
    // An upcall runs the pump, which has to look at the gate again and leave the lists where they
    // are.
    Upcall();
    EXPECT_EQ(fake::S().transmitted.size(), before) << "still closed";
    g.set(false);
    Upcall();
    EXPECT_EQ(fake::S().transmitted.size(), before + 2);
    EXPECT_TRUE(MpIsQueueEmpty(&mp->PendingSendQueue));
  }
  // A scan that keeps the radio at home lets frames through.
  MpSetFlag(mp, MP_FLAG_SCANNING);
  // scanTxAllowed is 1 again since the first gate was reopened, so only the scan flag is set here.
  ad->SendFrame(DataFrame(++tag));
  MpClearFlag(mp, MP_FLAG_SCANNING);
  EXPECT_EQ(Tags().back(), tag);
}

TEST_F(Send, SleepPendingLeavesTheContextFirstInLine) {
  bool asleep = true;
  // STATUS_PENDING means that the layer did not take the frame. The lambda reads asleep by
  // reference, so changing the variable later is enough to wake it.
  fake::S().onTransmit = [&](wbuf*) -> NTSTATUS { return asleep ? STATUS_PENDING : 0; };
  ad->SendChain({DataFrame(1), DataFrame(2)});
  EXPECT_EQ(fake::S().transmitted.size(), 1u) << "the pump stops at the held frame";
  // Both lists already own a context: the first was put back after the refusal, and the second was
  // not offered, since that would have reordered them.
  EXPECT_EQ(ReadyCount(), 2u);
  EXPECT_EQ(TagOf(&CONTAINING_RECORD(mp->ReadyTxList.Head.Flink, MP_TX_CONTEXT, Link)->Wbuf), 1) << "first in line again";
  // The refused frame must not stay counted, or a later wait for the count to reach zero would not
  // end.
  EXPECT_EQ(mp->TxInFlight, 0);
  asleep = false;
  Upcall();
  // Frame 1 is offered twice, once asleep and once awake, and still goes ahead of frame 2.
  EXPECT_EQ(Tags(), (std::vector<UCHAR>{1, 1, 2}));
  EXPECT_EQ(mp->TxInFlight, 2);
  EXPECT_EQ(ReadyCount(), 0u);
}

TEST_F(Send, CancelTakesOnlyPendingListsWithTheIdentifier) {
  PVOID id = (PVOID)0x77;
  // The closed gate keeps all four lists pending, the only stage at which a cancel can take them.
  fake::S().staCanSend = false;
  kvhost::SendOptions cancel;
  cancel.cancel_id = id;
  ad->SendFrame(DataFrame(1));
  ad->SendFrame(DataFrame(2), cancel);
  ad->SendFrame(DataFrame(3));
  ad->SendFrame(DataFrame(4), cancel);
  ad->CancelSend(id);
  // StatusOf takes the position in send order, so 1 and 3 are the frames tagged 2 and 4, which
  // carry the identifier.
  EXPECT_EQ(StatusOf(1), NDIS_STATUS_REQUEST_ABORTED);
  EXPECT_EQ(StatusOf(3), NDIS_STATUS_REQUEST_ABORTED);
  EXPECT_EQ(MpQueueDepth(&mp->PendingSendQueue), 2u);
  fake::S().staCanSend = true;
  Upcall();
  ad->SendFrame(DataFrame(5), cancel);
  EXPECT_EQ(Tags(), (std::vector<UCHAR>{1, 3, 5}));
  // Frame 5 carries the same identifier but has been handed to the 802.11 layer, so this cancel
  // must pass it by.
  ad->CancelSend(id, true);
  EXPECT_FALSE(ad->sent()[4].completed) << "a list bound to a context is not cancelled";
}

TEST_F(Send, FailuresCompleteAtOnceSuccessesOncePerUpcall) {
  ad->SendChain({DataFrame(1), DataFrame(2), DataFrame(3), DataFrame(4)});
  const size_t calls = ad->send_complete_calls().size();
  // The hook runs inside the upcall. Outstanding frames end in the order they were sent: the first
  // succeeds, the second fails, the last two succeed.
  fake::S().onTxComplete = [&] {
    fake::CompleteOutstanding(1, 0);
    fake::CompleteOutstanding(1, WBUF_STATUS_TX_FAILED | WBUF_STATUS_TX_XRETRY);
    fake::CompleteOutstanding(2, 0);
  };
  Upcall();
  // Although the first success ended before the failure, it is held for the batch, so the call
  // with one list comes first and the call with three follows.
  EXPECT_EQ(std::vector<ULONG>(ad->send_complete_calls().begin() + (long)calls, ad->send_complete_calls().end()),
            (std::vector<ULONG>{1, 3})) << "the failure at once, the three successes in one call";
  const NDIS_STATUS expected[] = {NDIS_STATUS_SUCCESS, NDIS_STATUS_FAILURE, NDIS_STATUS_SUCCESS, NDIS_STATUS_SUCCESS};
  for (size_t i = 0; i < 4; i++) EXPECT_EQ(StatusOf(i), expected[i]) << i;
  EXPECT_EQ(mp->TxInFlight, 0);
  EXPECT_EQ(mp->TxCompletedCount, 4u);

  // The 802.11 layer failing a frame it took completes it at once too.
  fake::S().onTransmit = [](wbuf* wb) -> NTSTATUS {
    wb->status |= WBUF_STATUS_TX_FAILED;
    wbuf_complete(wb);
    return STATUS_UNSUCCESSFUL;
  };
  ad->SendFrame(DataFrame(5));
  // No upcall is made here: the status is already set when SendFrame returns.
  EXPECT_EQ(StatusOf(4), NDIS_STATUS_FAILURE);
  EXPECT_EQ(mp->TxInFlight, 0);
}

TEST_F(Send, FrameLayoutsFromAbove) {
  const struct {
    const char* layout;
    kvhost::SendOptions options;
    const char* fault;
    bool handedOver;
  } cases[] = {
      {"one MDL", {}, nullptr, true},
      {"two MDLs split in the body", [] { kvhost::SendOptions o; o.split_at = 60; return o; }(), nullptr, true},
      {"header split across MDLs", [] { kvhost::SendOptions o; o.split_at = 20; return o; }(), nullptr, false},
      {"MDLs to map", [] { kvhost::SendOptions o; o.unmapped = true; return o; }(), nullptr, true},
      {"MDL that cannot be mapped", [] { kvhost::SendOptions o; o.unmapped = true; return o; }(), "mdl.map", false},
  };
  UCHAR tag = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layout);
    fake::S().dma.clear();
    const size_t before = fake::S().transmitted.size();
    const std::vector<UCHAR> frame = DataFrame(++tag, 300);
    const size_t index = ad->sent().size();
    {
      std::unique_ptr<plat::faults::ScopedRule> rule;
      if (c.fault != nullptr) rule = std::make_unique<plat::faults::ScopedRule>(plat::faults::Rule::EveryHit(c.fault));
      ad->SendFrame(frame, c.options);
    }
    EXPECT_EQ(fake::S().transmitted.size(), before + (c.handedOver ? 1 : 0));
    if (!c.handedOver) {
      EXPECT_TRUE(ad->sent()[index].completed);
      EXPECT_EQ(StatusOf(index), NDIS_STATUS_FAILURE);
      continue;
    }
    wbuf* wb = fake::S().transmitted.back();
    EXPECT_EQ(wb->len, frame.size());
    EXPECT_EQ(wbuf_headroom(wb), 12u) << "the backfill is the room in front";
    EXPECT_EQ(MpWbufGetExemptionAction(wb), 0u);
    // The driver core maps the frame: the fragments are the whole frame.
    Run([&] { wb->ops->map(wb); }, true);
    ASSERT_EQ(fake::S().dma.size(), 1u);
    std::vector<UCHAR> got;
    for (const auto& f : fake::S().dma[0].frags) got.insert(got.end(), f.begin(), f.end());
    EXPECT_EQ(got, frame);
    // One fragment per MDL: the split frame gives 60 and 272 bytes, the others a single piece of
    // 332.
    EXPECT_EQ(fake::S().dma[0].frags.size(), c.options.split_at != 0 ? 2u : 1u);
  }
  // Two rows fail, the split header and the MDL that cannot be mapped. The three frames handed
  // over are still outstanding and do not count yet.
  EXPECT_EQ(mp->TxCompletedCount, 2u) << "each failed frame completed once";
}

TEST_F(Send, PriorityAndExemptionReachTheFrameBuffer) {
  kvhost::SendOptions o;
  o.priority = 6;
  o.exemption_action = DOT11_EXEMPT_ON_KEY_MAPPING_KEY_UNAVAILABLE;
  ad->SendFrame(DataFrame(1), o);
  ASSERT_EQ(fake::S().transmitted.size(), 1u);
  // The priority sits in the low three bits of the WMM information, so the mask keeps anything
  // above them out of the comparison.
  EXPECT_EQ(MpWbufGetWmmInfo(fake::S().transmitted[0]) & 7, 6u);
  EXPECT_EQ(MpWbufGetExemptionAction(fake::S().transmitted[0]), 2u);
}

TEST_F(Send, FlushStepsEmptyTheQueuesAndKeepTheInFlightCount) {
  ad->SendFrame(DataFrame(1));  // with the 802.11 layer
  bool asleep = true;
  fake::S().onTransmit = [&](wbuf*) -> NTSTATUS { return asleep ? STATUS_PENDING : 0; };
  // The pump stops at frame 2, so both lists stay on the ready list, each with its context.
  ad->SendChain({DataFrame(2), DataFrame(3)});  // ready
  fake::S().staCanSend = false;
  ad->SendFrame(DataFrame(4));  // pending
  EXPECT_EQ(mp->TxInFlight, 1);
  Run([&] {
    MpFailReadySends(mp);
    MpFailPendingSends(mp);
  });
  EXPECT_EQ(ReadyCount(), 0u);
  EXPECT_TRUE(MpIsQueueEmpty(&mp->PendingSendQueue));
  // Only frame 1 was ever counted as in flight. The ready and pending lists were not, so failing
  // them must not lower the count.
  EXPECT_EQ(mp->TxInFlight, 1);
  for (size_t i : {1u, 2u, 3u}) EXPECT_EQ(StatusOf(i), NDIS_STATUS_FAILURE) << i;
  EXPECT_FALSE(ad->sent()[0].completed);
}

TEST_F(Send, PauseWithFramesAtEveryStageLeavesNoListBehind) {
  ad->SendChain({DataFrame(1), DataFrame(2)});  // with the 802.11 layer
  bool asleep = true;
  fake::S().onTransmit = [&](wbuf*) -> NTSTATUS { return asleep ? STATUS_PENDING : 0; };
  ad->SendFrame(DataFrame(3));  // ready
  fake::S().staCanSend = false;
  ad->SendFrame(DataFrame(4));  // pending
  // A success completed outside an upcall (as a fast frame's sources are): none follows for it.
  Run([&] { fake::CompleteOutstanding(1, 0); }, true);
  // The completed frame still belongs to the host's count: its list sits on the completed queue
  // and has not been returned.
  ASSERT_EQ(ad->sends_pending(), 4u);
  EXPECT_EQ(MpQueueDepth(&mp->CompletedSendQueue), 1u);
  // Pause has four stages to empty: one frame completed, one still with the 802.11 layer, one
  // ready and one pending.
  ASSERT_EQ(ad->Pause(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(ad->sends_pending(), 0u) << "pause returns every list";
  EXPECT_EQ(StatusOf(0), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(mp->TxInFlight, 0);
  ASSERT_EQ(ad->Restart(), NDIS_STATUS_SUCCESS);
  fake::S().staCanSend = true;
  // Both the gate and the sleeping layer have to be opened again, or the frame after the restart
  // would be held as well.
  asleep = false;
  ad->SendFrame(DataFrame(5));
  EXPECT_EQ(Tags().back(), 5) << "sending works after restart";
}

// Halt straight from running, with a list at each stage: with the 802.11 layer, ready, pending and
// completed outside an upcall; every one is back when halt returns, each completed once.
TEST_F(Send, HaltWithFramesAtEveryStageLeavesNoListBehind) {
  ad->SendFrame(DataFrame(1));  // with the 802.11 layer
  ad->SendFrame(DataFrame(2));  // completed outside an upcall below
  fake::S().onTransmit = [&](wbuf*) -> NTSTATUS { return STATUS_PENDING; };
  ad->SendFrame(DataFrame(3));  // ready
  fake::S().staCanSend = false;
  ad->SendFrame(DataFrame(4));  // pending
  // Outstanding frames end in the order they were sent, so this completes frame 1, and index 0 is
  // the one that must report success below.
  Run([&] { fake::CompleteOutstanding(1, 0); }, true);
  ASSERT_EQ(MpQueueDepth(&mp->CompletedSendQueue), 1u);
  ASSERT_EQ(ad->sends_pending(), 4u);
  // There is no pause before this, so halt itself has to drain all the stages.
  ad->Halt();
  EXPECT_EQ(ad->sends_pending(), 0u) << "halt returns every list";
  EXPECT_EQ(StatusOf(0), NDIS_STATUS_SUCCESS) << "the success completed before halt";
  for (size_t i = 0; i < ad->sent().size(); i++) EXPECT_TRUE(ad->sent()[i].completed) << i;
  EXPECT_TRUE(ad->contract_violations().empty());
}

// Two senders at once: a frame queued while the other's pump winds down is still sent. The second
// sender starts while the first hands over its last frame; preemption at random points lets it
// queue and find the pump busy at every possible moment of the first pump's end.
class ConcurrentSend : public Send {
 protected:
  // The machine takes its options when Send::SetUp creates it, so preemption has to be chosen
  // first.
  void SetUp() override {
    options.preempt = plat::Preempt::BySeed;
    options.preempt_one_in = 2;
    Send::SetUp();
  }
};

TEST_F(ConcurrentSend, NoFrameIsLeftOnTheReadyList) {
  size_t sent = 0;
  for (int round = 0; round < 40; round++) {
    SCOPED_TRACE(round);
    // The second sender's list is built in advance, so its thread does nothing but the send that
    // has to meet the first pump.
    PNET_BUFFER_LIST b = ad->BuildChain({DataFrame(100)});
    bool started = false;
    fake::S().onTransmit = [&](wbuf*) -> NTSTATUS {
      // The hook also runs for the second sender's own frame; the flag keeps it from spawning
      // another thread there.
      if (!started) {
        started = true;
        machine->Spawn("sender-b", [&] { ad->ndis().Send(b, 0, 0); });
      }
      return 0;
    };
    ad->SendFrame(DataFrame((UCHAR)round));
    // The spawned sender may still be unfinished when SendFrame returns. Its frame can be counted
    // only after the machine has run to the end.
    machine->Run();
    sent += 2;
    ASSERT_EQ(fake::S().transmitted.size(), sent) << "a frame stayed on the ready list";
    // A pump that ended without releasing this mark would make later senders queue their frames
    // and leave them for a runner that no longer exists.
    EXPECT_EQ(mp->SendPumpBusy, 0);
    // Each round uses two of the 64 contexts. Without giving them back, they would run out after
    // 32 of the 40 rounds and frames would wait for that reason instead.
    Run([&] { fake::CompleteOutstanding(2, 0); }, true);
    Upcall();
  }
}

// Builds its own host and adapters because the resource counts and the failures under test arise
// during Initialize, which the fixture would already have run.
TEST(SendResources, CountsAndFailuresOfTheResources) {
  fake::Reset();
  plat::Machine machine;
  kvhost::Host host;
  ASSERT_EQ(host.LoadDriver(DriverEntry), STATUS_SUCCESS);
  plat::ndis::Profile profile;
  profile.SetDword("*TransmitBuffers", 512);
  fake::S().txCoalescing = 1;
  kvhost::HostAdapter& ad = host.AddAdapter(profile);
  ASSERT_EQ(ad.Initialize(), NDIS_STATUS_SUCCESS);
  PMP_ADAPTER mp = (PMP_ADAPTER)ad.ndis().context();
  EXPECT_EQ(mp->InternalBufferCount, 544u) << "32 plus one per context with coalescing";
  // One frame per context plus one per internal buffer: 512 and 544 make 1056.
  EXPECT_EQ(fake::S().txFrames, 512u + 544u);
  ad.Halt();
  host.RemoveAdapter(ad);

  // The pool and the two arrays log out of resources; a missing data block does not.
  const struct {
    const char* rule;
    bool logged;
  } cases[] = {
      {"pool.alloc key=Tryk", true},
      {"pool.alloc key=KHmt", false},
      {"pool.alloc key=Kyra", true},
      {"pool.alloc key=Kyrb", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    fake::S().txCoalescing = 0;
    kvhost::HostAdapter& a = host.AddAdapter(profile);
    auto rule = plat::faults::Parse(c.rule);
    ASSERT_TRUE(rule.has_value());
    NDIS_STATUS st;
    {
      // The allocation fails only while the adapter initializes, so adding and removing it are not
      // affected.
      plat::faults::ScopedRule scoped(*rule);
      st = a.Initialize();
    }
    EXPECT_EQ(st, STATUS_INSUFFICIENT_RESOURCES);
    std::vector<ULONG> codes;
    for (const auto& e : a.ndis().error_log()) codes.push_back(e.code);
    // Comparing the whole list also catches a second log entry, or an entry in the row that should
    // log nothing.
    EXPECT_EQ(codes, c.logged ? std::vector<ULONG>{0xC0001389u} : std::vector<ULONG>{});
    host.RemoveAdapter(a);
  }
  host.Unload();
  // Checked after the unload, so it covers what the failed initializations did as well as the one
  // that succeeded.
  EXPECT_TRUE(fake::S().violations.empty());
}

}  // namespace
