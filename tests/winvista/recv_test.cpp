// The receive path on the simulated host: indications without copies from the driver core's ring,
// the low-resources queue, the receive context, raw indications, the flush and its gate, fragment
// ageing, returns and the wrappers. The driver core's tasklet is faked: it fills ring buffers and
// hands them to the indication as the 802.11 input does.
#include <gtest/gtest.h>
#include <platform/machine.h>
#include <platform/verifier.h>

#include <cstring>
#include <memory>
#include <numeric>

#include "fakes/fakes.h"
#include "host.h"
#include "kyr/kyr_ieee80211.h"
#include "winvista/mp_buffers.h"
#include "winvista/mp_main.h"
#include "winvista/mp_recv.h"

namespace {

// A data frame from the access point, 24-byte header; `tag` at byte 24.
std::vector<UCHAR> Frame(size_t length, UCHAR tag = 0) {
  // Bytes count up modulo 256, so a lost, doubled or swapped stretch changes the comparison: in a
  // 1500-byte frame, byte 600 holds 600 mod 256 = 88. The length must be at least 2 for the header
  // writes. The tag lands only in frames longer than 24 bytes, so Frame(14, 7) would carry none.
  std::vector<UCHAR> f(length);
  std::iota(f.begin(), f.end(), (UCHAR)0);
  f[0] = 0x08;
  f[1] = 0x02;
  if (length > 24) f[24] = tag;
  return f;
}

// Fixture that brings an adapter up to the running state with 64 receive buffers, so tests can
// call the receive functions directly on mp. Setup order matters: the fakes are reset first, the
// machine exists before the host, and mp is read from the adapter only after Initialize has
// succeeded.
class Recv : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::Reset();
    machine = std::make_unique<plat::Machine>();
    host = std::make_unique<kvhost::Host>();
    ASSERT_EQ(host->LoadDriver(DriverEntry), STATUS_SUCCESS);
    profile.SetDword("*ReceiveBuffers", 64);
    profile.SetDword("*TransmitBuffers", 64);
    ad = &host->AddAdapter(profile);
    ASSERT_EQ(ad->Initialize(), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(ad->Restart(), NDIS_STATUS_SUCCESS);
    mp = (PMP_ADAPTER)ad->ndis().context();
  }
  // Held lists go back before Halt, because their buffers are part of the ring count checked next.
  // A test that changes adapter state by hand, such as the bias or the power state, has to restore
  // it before this runs.
  void TearDown() override {
    ad->ReturnHeld();
    ad->Halt();
    EXPECT_EQ(fake::S().ringFree.size(), fake::S().ring.size()) << "every buffer is back in the ring";
    // The index into the violation list is evaluated only when the expectation fails, which means
    // the list has at least one element by then.
    EXPECT_TRUE(ad->contract_violations().empty()) << ad->contract_violations()[0];
    host->Unload();
    EXPECT_TRUE(fake::S().violations.empty());
    host.reset();
    machine.reset();
  }
  // One receive-done upcall whose tasklet runs `tasklet` (at DISPATCH_LEVEL).
  void Upcall(std::function<void()> tasklet = {}) {
    // The callback is installed only for this one flush and cleared afterwards. Otherwise a later
    // Upcall from outside could rerun a lambda whose captured locals are gone.
    fake::S().onRxProcess = std::move(tasklet);
    host->RunPassive([&] { MpFlushReceiveIndications(mp); }, true, "rx-done");
    fake::S().onRxProcess = {};
  }
  // A tasklet that indicates these frames, one buffer each.
  std::function<void()> Deliver(std::vector<std::vector<UCHAR>> frames) {
    // The frames are captured by value because the lambda outlives the call to Deliver. The ASSERT
    // inside leaves only the lambda: the remaining frames are not delivered, and the test body
    // goes on.
    return [this, frames] {
      for (const auto& f : frames) {
        wbuf* wb = fake::TakeRxBuffer(f);
        ASSERT_NE(wb, nullptr);
        EXPECT_EQ(MpIndicateReceive(mp, wb), NDIS_STATUS_SUCCESS);
      }
    };
  }

  std::unique_ptr<plat::Machine> machine;
  std::unique_ptr<kvhost::Host> host;
  plat::ndis::Profile profile;
  kvhost::HostAdapter* ad = nullptr;
  PMP_ADAPTER mp = nullptr;
};

TEST_F(Recv, IndicatesTheFrameBytesWithItsReceiveContext) {
  Upcall([&] {
    // The two numbers are signal strength and data rate. Strength is reported relative to -95, so
    // 40 must arrive as 40 - 95 = -55, while the rate of 22 passes through unchanged.
    wbuf* wb = fake::TakeRxBuffer(Frame(100, 7), 40, 22);
    EXPECT_EQ(MpIndicateReceive(mp, wb), NDIS_STATUS_SUCCESS);
  });
  ASSERT_EQ(ad->received().size(), 1u);
  const kvhost::ReceivedFrame& r = ad->received()[0];
  EXPECT_EQ(r.bytes, Frame(100, 7));
  EXPECT_EQ(r.flags, (ULONG)NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL);
  EXPECT_EQ(r.context.usNumberOfMPDUsReceived, 1);
  EXPECT_EQ(r.context.uReceiveFlags, 0u);
  EXPECT_EQ(r.context.lRSSI, 40 - 95);
  EXPECT_EQ(r.context.ucDataRate, 22);
  EXPECT_EQ(r.ieee8021q, 0u);
  EXPECT_EQ(fake::S().rxReturned.size(), 1u) << "returned at once by the host: back to the ring";
  EXPECT_EQ(mp->NblsOutstanding, 1) << "only the bias";
}

TEST_F(Recv, ReassembledChainIsOneNetBufferOfItsFragments) {
  Upcall([&] {
    // The 1500 bytes are split 600 + 600 + 300. Since the expected result is the same ramp in one
    // piece, a header left in the middle or fragments joined in the wrong order would break the
    // byte comparison.
    std::vector<UCHAR> whole = Frame(24 + 1476, 1);
    wbuf* a = fake::TakeRxBuffer(std::vector<UCHAR>(whole.begin(), whole.begin() + 600), 30, 2);
    // Fragments after the first come without their header: received with it, then pulled.
    std::vector<UCHAR> second(24, 0);
    second.insert(second.end(), whole.begin() + 600, whole.begin() + 1200);
    wbuf* b = fake::TakeRxBuffer(second, 31, 4);
    // Pulling 24 bytes moves the data start past the filler header, leaving 600 payload bytes. It
    // has to happen before the indication, or those zeros would be indicated as frame data.
    wbuf_call_pull(b, 24);
    std::vector<UCHAR> third(24, 0);
    third.insert(third.end(), whole.begin() + 1200, whole.end());
    wbuf* c = fake::TakeRxBuffer(third, 33, 11);
    wbuf_call_pull(c, 24);
    wbuf_append(a, b);
    wbuf_append(a, c);
    EXPECT_EQ(MpIndicateReceive(mp, a), NDIS_STATUS_SUCCESS);
  });
  ASSERT_EQ(ad->received().size(), 1u);
  const kvhost::ReceivedFrame& r = ad->received()[0];
  EXPECT_EQ(r.bytes.size(), 1500u);
  EXPECT_EQ(r.bytes, Frame(24 + 1476, 1));
  EXPECT_EQ(r.context.usNumberOfMPDUsReceived, 3);
  EXPECT_EQ(r.context.lRSSI, 33 - 95) << "from the last fragment";
  EXPECT_EQ(r.context.ucDataRate, 11);
  EXPECT_EQ(fake::S().rxReturned.size(), 3u) << "all three buffers return";
}

TEST_F(Recv, QosTidGoesUpAndARecycledListCarriesNoStaleTid) {
  // The TID travels in the upper half of the 802.1Q value: 6 << 16 = 0x00060000. The host returns
  // this list at once, so the second upcall can reuse its wrapper and would show a TID that was
  // not cleared.
  Upcall([&] {
    wbuf* wb = fake::TakeRxBuffer(Frame(60));
    wbuf_set_qos(wb);
    wbuf_set_tid(wb, 6);
    MpIndicateReceive(mp, wb);
  });
  Upcall(Deliver({Frame(60)}));
  ASSERT_EQ(ad->received().size(), 2u);
  EXPECT_EQ(ad->received()[0].ieee8021q, 0x00060000u);
  EXPECT_EQ(ad->received()[1].ieee8021q, 0u) << "the same wrapper, now for a non-QoS frame";
}

TEST_F(Recv, LowResourcesIndicationsAreRecycledBeforeTheCallReturns) {
  // 64 wrappers; the host keeps 31 lists, leaving 33 free.
  ad->set_return_policy(kvhost::ReturnPolicy::Hold);
  std::vector<std::vector<UCHAR>> frames(31, Frame(40));
  Upcall(Deliver(frames));
  ASSERT_EQ(ad->held(), 31u);
  EXPECT_EQ(mp->FreeRxContextCount, 33);
  // Taking a wrapper for the first frame brings the free count from 33 to 32, which is still a
  // normal indication. The second brings it to 31 and gets the resources flag, so the limit lies
  // between 32 and 31 left.
  Upcall(Deliver({Frame(40, 1), Frame(40, 2)}));
  ASSERT_EQ(ad->received().size(), 33u);
  EXPECT_EQ(ad->received()[31].flags, (ULONG)NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL) << "32 left free: normal";
  EXPECT_EQ(ad->received()[32].flags, (ULONG)(NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL | NDIS_RECEIVE_FLAGS_RESOURCES));
  EXPECT_EQ(ad->held(), 32u) << "the low-resources list is not kept";
  // The list flagged for low resources adds nothing lasting to the count, as the host does not
  // return it later. Counting it would leave the total above the bias after ReturnHeld.
  EXPECT_EQ(mp->NblsOutstanding, 1 + 32) << "the bias and the normal lists";
  EXPECT_EQ(mp->FreeRxContextCount, 32) << "the low-resources wrapper is free again";
  ad->ReturnHeld(true);
  EXPECT_EQ(mp->NblsOutstanding, 1);
  EXPECT_EQ(mp->FreeRxContextCount, 64);
}

TEST_F(Recv, RefusedOutsideD0) {
  mp->DevicePowerState = 4;
  Upcall([&] {
    wbuf* wb = fake::TakeRxBuffer(Frame(60));
    // A refused frame is still consumed: its buffer goes back to the ring inside the call. A
    // caller that released it again after the failure status would return it twice.
    EXPECT_EQ(MpIndicateReceive(mp, wb), NDIS_STATUS_FAILURE);
    wbuf* raw = fake::TakeRxBuffer(Frame(60));
    MpIndicateRawReceive(mp, raw, 1234);
  });
  // The power state is put back before the checks, so that teardown halts the adapter in the state
  // it was started in.
  mp->DevicePowerState = 1;
  EXPECT_TRUE(ad->received().empty());
  EXPECT_EQ(fake::S().rxReturned.size(), 2u) << "released at once";
  EXPECT_EQ(mp->FreeRxContextCount, 64);
}

TEST_F(Recv, RawIndicationsCarryFlagsAndTimeStamp) {
  const struct {
    ULONG status;
    // A CRC error adds bit 0x2 to the flags of a good frame, turning 0x5 into 0x7. A decryption
    // error is not reported in the flags and leaves 0x5.
    ULONG flags;
  } cases[] = {{0, 0x5}, {WBUF_STATUS_RX_CRC, 0x7}, {WBUF_STATUS_RX_DECRYPT, 0x5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Received frames pile up over the three cases, so each pass checks for exactly one more than
    // before and looks at the last one.
    const size_t before = ad->received().size();
    Upcall([&] {
      wbuf* wb = fake::TakeRxBuffer(Frame(14), 20, 2, c.status);
      MpIndicateRawReceive(mp, wb, 0x1122334455667788ull);
    });
    ASSERT_EQ(ad->received().size(), before + 1);
    const kvhost::ReceivedFrame& r = ad->received().back();
    EXPECT_EQ(r.context.uReceiveFlags, c.flags);
    EXPECT_EQ(r.context.ullTimestamp, 0x1122334455667788ull);
    EXPECT_EQ(r.context.usNumberOfMPDUsReceived, 1);
    EXPECT_EQ(r.bytes, Frame(14));
  }
}

TEST_F(Recv, NothingRunsWhilePausedAndQueuedListsGoBackWithoutTheBias) {
  ASSERT_EQ(ad->Pause(), NDIS_STATUS_SUCCESS);
  // The delivery lambda is not run here, since a paused adapter does not reach the receive
  // processing. No buffer is taken, which is why only the two later frames count as returned.
  Upcall(Deliver({Frame(40)}));
  EXPECT_FALSE(fake::Called("kyr_hw_rx_process")) << "the frames wait in the ring";
  ASSERT_EQ(ad->Restart(), NDIS_STATUS_SUCCESS);
  // Lists queued by a tasklet that ends after pause dropped the outstanding bias.
  Upcall([&] {
    Deliver({Frame(40), Frame(41)})();
    // Dropping the bias inside the tasklet imitates a pause arriving after frames were queued but
    // before the flush hands them up. The flush must then give buffers and wrappers back itself.
    InterlockedDecrement(&mp->NblsOutstanding);
  });
  // Restores the bias that was removed by hand, so that the count is balanced again for teardown.
  InterlockedIncrement(&mp->NblsOutstanding);
  EXPECT_TRUE(ad->received().empty()) << "nothing reached NDIS";
  EXPECT_EQ(fake::S().rxReturned.size(), 2u);
  EXPECT_EQ(mp->FreeRxContextCount, 64);
}

TEST_F(Recv, FragmentsAgeOnEvery251stFlush) {
  // Flushes without frames count too. The 251st triggers the ageing and the count starts over, so
  // the next one comes at flush 502 and not at 500.
  for (int i = 0; i < 250; i++) Upcall();
  EXPECT_TRUE(fake::S().ageings.empty());
  Upcall();
  ASSERT_EQ(fake::S().ageings, (std::vector<ULONGLONG>{512}));
  for (int i = 0; i < 250; i++) Upcall();
  EXPECT_EQ(fake::S().ageings.size(), 1u);
  Upcall();
  EXPECT_EQ(fake::S().ageings.size(), 2u);
}

TEST_F(Recv, SplitBuffersFreeTheirWrapperOnReturn) {
  EXPECT_EQ(MpAllocSplitBuffer(mp, MP_OWN_BUFFER_SIZE + 1), nullptr) << "longer than a split buffer";
  // Baseline for the wrappers made at initialization. Split buffers add to the total while in use,
  // whereas ring frames borrow from the existing set.
  const LONG contexts = mp->RxContextCount;
  Upcall([&] {
    for (int i = 0; i < 2; i++) {
      wbuf* sb = MpWbufAlloc(mp, WBUF_KIND_RECV_SPLIT, 80);
      ASSERT_NE(sb, nullptr);
      wbuf_call_init(sb, 80);
      std::vector<UCHAR> f = Frame(80, (UCHAR)i);
      std::memcpy(sb->data, f.data(), f.size());
      EXPECT_EQ(MpIndicateReceive(mp, sb), NDIS_STATUS_SUCCESS);
    }
    // Checked inside the tasklet because the lists are still queued here. Once the flush has
    // indicated them and the host has returned them, the extra wrappers are gone.
    EXPECT_EQ(mp->RxContextCount, contexts + 2) << "each split buffer brings a wrapper";
  });
  ASSERT_EQ(ad->received().size(), 2u);
  EXPECT_EQ(ad->received()[1].bytes, Frame(80, 1));
  EXPECT_EQ(mp->RxContextCount, contexts) << "freed, not recycled";
  EXPECT_EQ(mp->FreeRxContextCount, contexts);
  // A chain of split buffers released together frees both.
  host->RunPassive([&] {
    wbuf* a = MpWbufAlloc(mp, WBUF_KIND_RECV_SPLIT, 40);
    wbuf* b = MpWbufAlloc(mp, WBUF_KIND_RECV_SPLIT, 40);
    wbuf_set_next(a, b);
    wbuf_release(a);
  });
}

TEST_F(Recv, SteadyStateAllocatesNothingPerFrame) {
  Upcall(Deliver({Frame(100)}));  // the first pass sets up nothing either, but runs once
  // Measures pool activity with an allocation of its own: the block's serial is looked up while it
  // is still live, then the block is freed. Two probes with nothing allocated between them differ
  // by exactly 1.
  auto serial = [] {
    PVOID p = ExAllocatePoolWithTag(NonPagedPool, 8, MpPoolTag("Test"));
    std::uint64_t s = 0;
    for (const auto& b : plat::mem::LiveBlocks())
      if (b.address == p) s = b.serial;
    ExFreePoolWithTag(p, MpPoolTag("Test"));
    return s;
  };
  const std::uint64_t before = serial();
  // Twenty rounds of three frames plus the first one make the 61 received frames checked below.
  // The lengths vary so that an allocation depending on frame size would show as well.
  for (int i = 0; i < 20; i++) Upcall(Deliver({Frame(200), Frame(1500), Frame(60)}));
  const std::uint64_t after = serial();
  EXPECT_EQ(after - before, 1u) << "only the probe itself";
  EXPECT_EQ(ad->received().size(), 61u);
}

}  // namespace
