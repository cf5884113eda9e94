// The receive ring: buffer set-up and its unwinding, the held descriptor, passes that stop at an
// unfinished descriptor, flush, and stop/start rebuilding the hardware list.
#include <gtest/gtest.h>

#include <platform/faults.h>
#include <platform/verifier.h>

#include "kyr/kyr_tx.h"
#include "rx_fixture.h"

namespace {

using kyrfake::RxFrame;
using kyrfake::RxN;
using kyrtest::FrameFrom;
using kyrtest::kApMac;
using kyrtest::RxBed;

RxFrame DataFrom(const UCHAR* mac, size_t len = 60) {
  RxFrame f;
  f.bytes = FrameFrom(mac, len);
  return f;
}

// The owning buffer's pointer is stored directly behind the wbuf structure, so this holds only for
// frame buffers that the receive set-up has filled in.
kyr_buf* BufOf(wbuf* wb) { return *reinterpret_cast<kyr_buf**>(reinterpret_cast<UCHAR*>(wb) + sizeof(wbuf)); }

// The line size must be set before Init, which computes the buffer size from it. A line of 32
// gives 3872 = 121 * 32, and one of 64 gives 3904 = 61 * 64.
TEST(RxInit, BufferSizeIsTheBaseRoundedToTheCacheLine) {
  const struct {
    USHORT cachelsz;
    ULONG size;
  } cases[] = {{8, 3856}, {32, 3872}, {64, 3904}, {128, 3904}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cachelsz);
    RxBed b;
    b.sc->cachelsz = c.cachelsz;
    ASSERT_EQ(b.Init(4), STATUS_SUCCESS);
    EXPECT_EQ(b.sc->rxbufsize, c.size);
    EXPECT_EQ(RxN().rxbuf_allocs, 4);
    for (kyr_buf* bf = kyr_bufq_first(&b.sc->rxbuf); bf != nullptr; bf = kyr_bufq_next(bf)) {
      ASSERT_NE(bf->bf_mpdu, nullptr);
      EXPECT_EQ(bf->bf_mpdu->size, c.size);
      EXPECT_EQ(BufOf(bf->bf_mpdu), bf) << "the frame buffer points back at its buffer";
      EXPECT_EQ(bf->bf_buf_addr, bf->bf_mpdu->bus_addr);
      // The descriptor carries both addresses of the buffer: the bus address for the device and
      // the virtual one for the driver.
      EXPECT_EQ(bf->bf_desc->ds_data, bf->bf_buf_addr);
      EXPECT_EQ(bf->bf_desc->ds_vdata, bf->bf_mpdu->begin);
      EXPECT_EQ(KYR_MF(bf->bf_desc->ds_ctl1, KYR_RXC1_BUF_LEN_M, KYR_RXC1_BUF_LEN_S), c.size);
    }
    // Start linked the four descriptors in list order and named the first.
    kyr_buf* first = kyr_bufq_first(&b.sc->rxbuf);
    EXPECT_EQ(b.hal.Last("SetRxDP")->args[0], (std::uint64_t)(uintptr_t)first->bf_desc);
    int n = 0;
    // The walk ends at a NULL link, so a chain cut short or one running past the last buffer gives
    // a count other than 4.
    for (kyr_desc* ds = first->bf_desc; ds != nullptr; ds = ds->ds_next) n++;
    EXPECT_EQ(n, 4);
    EXPECT_EQ(b.hal.Count("StartReceive"), 1);
  }
}

// Six frame buffers are asked for, so failing the first, third and sixth covers an unwind with
// none, some and all but one of them already allocated.
TEST(RxInit, EachFailingAllocationUnwindsAndLeaksNothing) {
  using plat::faults::Rule;
  const struct {
    const char* name;
    const char* tag;  // pool tag of a failing block, or NULL for a frame buffer
    int nth;
  } cases[] = {
      {"descriptor block", "KVam", 1},
      {"buffer records", "KyrH", 1},
      {"first frame buffer", nullptr, 1},
      {"third frame buffer", nullptr, 3},
      {"last frame buffer", nullptr, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RxBed b;
    std::unique_ptr<plat::faults::ScopedRule> rule;
    // Pool blocks fail through a fault rule matched by tag, while frame buffers come from the fake
    // 802.11 layer, which has its own failure counter.
    if (c.tag != nullptr)
      rule = std::make_unique<plat::faults::ScopedRule>(Rule::NthHit("pool.alloc", c.nth, c.tag));
    else
      RxN().rxbuf_fail_at = c.nth;
    NTSTATUS st = STATUS_SUCCESS;
    // kyr_rx_init is called directly instead of through the bed's Init, so the state checked below
    // is what its own unwinding left.
    b.Passive([&] { st = kyr_rx_init(b.sc.get(), 6); });
    EXPECT_EQ(st, STATUS_INSUFFICIENT_RESOURCES);
    if (rule) {
      // Shows that the allocation meant to fail was really reached; the error status alone could
      // come from another one.
      EXPECT_EQ(rule->fired(), 1u);
    }
    EXPECT_EQ(RxN().rxbuf_live, 0);
    EXPECT_EQ(b.sc->rxdma.dd_desc, nullptr);
    EXPECT_EQ(b.sc->rxdma.dd_bufptr, nullptr);
    EXPECT_EQ(b.ListLength(), 0u);
    EXPECT_TRUE(plat::mem::LiveSinceBaseline().empty());
  }
}

// Fifty frames over four descriptors make twelve full turns and two more. Each frame has its own
// length, 40 to 89, so a stale or repeated buffer would show as a wrong size.
TEST(RxRing, FramesFlowThroughAnyNumberOfTurnsOfTheRing) {
  RxBed b;
  ASSERT_EQ(b.Init(4), STATUS_SUCCESS);
  b.AddPeer(kApMac);
  for (int i = 0; i < 50; i++) {
    RxFrame f = DataFrom(kApMac, 40 + i);
    ASSERT_EQ(b.Receive(f), STATUS_SUCCESS);
  }
  ASSERT_EQ(RxN().delivered.size(), 50u);
  for (int i = 0; i < 50; i++) EXPECT_EQ(RxN().delivered[i].bytes.size(), (size_t)(40 + i)) << "FCS trimmed";
  EXPECT_EQ(b.rx->overruns, 0);
  b.ExpectBuffersAccountedFor();
}

// The descriptor finished last stays on the list as the held one, even while its frame is up. A
// return in that state only sets the FREE flag, and the pass that finishes the next descriptor
// does the relinking.
TEST(RxRing, BufferReturnedWhileHeldIsRelinkedOnlyAfterTheNextDescriptor) {
  RxBed b;
  ASSERT_EQ(b.Init(3), STATUS_SUCCESS);
  b.AddPeer(kApMac);
  RxN().hold_up = true;
  ASSERT_EQ(b.Receive(DataFrom(kApMac)), STATUS_SUCCESS);
  ASSERT_EQ(RxN().up.size(), 1u);
  wbuf* first = RxN().up[0];
  kyr_buf* bf = BufOf(first);
  EXPECT_TRUE(bf->bf_status & KYR_RXBUF_HELD);

  kyrfake::ReturnUp();  // back while still held: marked, not relinked
  EXPECT_EQ(bf->bf_status, KYR_RXBUF_PROCESSED | KYR_RXBUF_HELD | KYR_RXBUF_FREE);
  EXPECT_EQ(b.ListLength(), 3u);
  const int setups = b.hal.Count("SetupRxDesc");

  ASSERT_EQ(b.Receive(DataFrom(kApMac)), STATUS_SUCCESS);  // the next descriptor releases it
  // One more set-up means that only the first buffer was relinked; the second has become the held
  // one.
  EXPECT_EQ(b.hal.Count("SetupRxDesc"), setups + 1);
  EXPECT_EQ(bf->bf_status, 0u) << "relinked";
  EXPECT_EQ(kyr_bufq_last(&b.sc->rxbuf), bf) << "at the tail";
  // rxlink names the link field of the tail, where the next relinked buffer will be attached.
  EXPECT_EQ(b.sc->rxlink, &bf->bf_desc->ds_link);
  RxN().hold_up = false;
  kyrfake::ReturnUp();
  b.ExpectBuffersAccountedFor();
}

// The lengths 30, 31 and 32 identify the frames: the third delivery being 32 bytes long shows that
// the pass resumed at the third descriptor and repeated nothing.
TEST(RxRing, NotDoneDescriptorEndsThePassAndTheNextUpcallResumes) {
  RxBed b;
  ASSERT_EQ(b.Init(4), STATUS_SUCCESS);
  b.AddPeer(kApMac);
  ASSERT_TRUE(b.rx->Fill(DataFrom(kApMac, 30)));
  ASSERT_TRUE(b.rx->Fill(DataFrom(kApMac, 31)));
  ASSERT_EQ(b.Upcall(), STATUS_SUCCESS);
  EXPECT_EQ(RxN().delivered.size(), 2u);
  ASSERT_EQ(b.Upcall(), STATUS_SUCCESS);  // nothing new
  EXPECT_EQ(RxN().delivered.size(), 2u);
  ASSERT_TRUE(b.rx->Fill(DataFrom(kApMac, 32)));
  ASSERT_EQ(b.Upcall(), STATUS_SUCCESS);
  ASSERT_EQ(RxN().delivered.size(), 3u);
  EXPECT_EQ(RxN().delivered[2].bytes.size(), 32u);
}

// The sender is a known peer and logging is on, so these frames would be delivered and logged in a
// normal pass. Only the flush keeps both counts at zero.
TEST(RxRing, FlushDropsEveryFinishedFrameAndRelinksItsBuffer) {
  RxBed b;
  ASSERT_EQ(b.Init(4), STATUS_SUCCESS);
  b.StartLog();
  b.AddPeer(kApMac);
  for (int i = 0; i < 3; i++) ASSERT_TRUE(b.rx->Fill(DataFrom(kApMac)));
  b.Passive([&] { kyr_rx_flush(b.sc.get()); });
  EXPECT_TRUE(RxN().delivered.empty());
  EXPECT_EQ(b.LogRecords(), 0u) << "a flush logs nothing";
  // Three consumed; the last stays held until the next descriptor, the others are linked again.
  ASSERT_TRUE(b.rx->Fill(DataFrom(kApMac)));
  ASSERT_EQ(b.Upcall(), STATUS_SUCCESS);
  EXPECT_EQ(RxN().delivered.size(), 1u);
  b.ExpectBuffersAccountedFor();
}

// Two of the four buffers are up across the stop, so the restart has to build its list from the
// other two, and the late returns must join the running list.
TEST(RxRing, StopAndStartRebuildTheListAndFramesUpComeBackLater) {
  RxBed b;
  ASSERT_EQ(b.Init(4), STATUS_SUCCESS);
  b.AddPeer(kApMac);
  RxN().hold_up = true;
  ASSERT_EQ(b.Receive(DataFrom(kApMac)), STATUS_SUCCESS);
  ASSERT_EQ(b.Receive(DataFrom(kApMac)), STATUS_SUCCESS);
  ASSERT_EQ(RxN().up.size(), 2u);

  b.hal.ClearCalls();
  const plat::VTime t0 = b.machine->Now();
  b.Passive([&] { kyr_stoprecv(b.sc.get()); });
  EXPECT_GE(b.machine->Now() - t0, 3000 * plat::kUs) << "the stall after stopping the receive DMA";
  // The order matters: reception stops and the filter is cleared before the DMA is stopped.
  // GetRxFilter is left out of the comparison because it only reads.
  EXPECT_EQ(b.hal.Names({"GetRxFilter"}), (std::vector<std::string>{"StopReceive", "SetRxFilter", "StopDmaReceive",
                                                                     "GetTsf64"}));
  EXPECT_EQ(b.hal.Last("SetRxFilter")->args[0], 0u);
  // With both link pointers cleared, nothing can be attached to the old chain, and the next start
  // begins from the list head.
  EXPECT_EQ(b.sc->rxlink, nullptr);
  EXPECT_EQ(b.sc->rxswlink, nullptr);

  b.Passive([&] { EXPECT_EQ(kyr_startrecv(b.sc.get()), STATUS_SUCCESS); });
  // The two buffers up are off the list; the other two are linked from the list head.
  EXPECT_EQ(b.ListLength(), 2u);
  int linked = 0;
  for (kyr_desc* ds = kyr_bufq_first(&b.sc->rxbuf)->bf_desc; ds != nullptr; ds = ds->ds_next) linked++;
  EXPECT_EQ(linked, 2);
  b.ExpectBuffersAccountedFor();

  RxN().hold_up = false;
  kyrfake::ReturnUp();
  EXPECT_EQ(b.ListLength(), 4u) << "with every frame returned the ring holds every buffer";
  // Eight frames take the ring of four round twice, so the two returned buffers are used again as
  // well. With the two from before the stop that makes 10 deliveries.
  for (int i = 0; i < 8; i++) ASSERT_EQ(b.Receive(DataFrom(kApMac)), STATUS_SUCCESS);
  EXPECT_EQ(RxN().delivered.size(), 10u);
  b.ExpectBuffersAccountedFor();
}

}  // namespace
