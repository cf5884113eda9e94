// Frame buffers: allocation, the accessors and header sizes, and the operations of each kind with
// the MDLs kept exactly on the frame bytes.
#include <gtest/gtest.h>
#include <platform/faults.h>
#include <platform/machine.h>
#include <platform/verifier.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <vector>

#include "fakes/fakes.h"
#include "net80211/ieee80211_input.h"
#include "winvista/mp_buffers.h"
#include "winvista/mp_send.h"
#include "winvista/mp_wbuf.h"

namespace {

// Each test gets a fresh machine and a zeroed adapter holding just the locks, lists and lookasides
// that the buffer operations use. A test builds its own buffers, binds each to its wbuf with
// MpWbufBind and then drives it through the wbuf calls. What it allocates has to be given back by
// the end of TearDown, where the leak check runs.
class Wbuf : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::Reset();
    machine = std::make_unique<plat::Machine>();
    adapter = std::make_unique<MP_ADAPTER>();
    // Fields that SetUp does not fill stay zero. SendNblPool and SendBufferLookaside are among
    // them, so a test that sends from its own buffers must create both first.
    std::memset((void*)adapter.get(), 0, sizeof(MP_ADAPTER));
    // Core points at a plain int, so code reached from these tests may pass the pointer on but
    // must not read a kyr_softc through it.
    adapter->Core = (kyr_softc*)&coreDummy;
    Passive([&] {
      KeInitializeSpinLock(&adapter->FreeInternalList.Lock);
      InitializeListHead(&adapter->FreeInternalList.Head);
      KeInitializeSpinLock(&adapter->FreeTxList.Lock);
      KeInitializeSpinLock(&adapter->SendLock);
      InitializeListHead(&adapter->FreeTxList.Head);
      NdisInitializeNPagedLookasideList(&adapter->SendNbRecordLookaside, nullptr, nullptr, 0,
                                        sizeof(MP_SEND_NB_RECORD), MP_TAG_MINIPORT, 0);
      NdisInitializeNPagedLookasideList(&adapter->TrailerLookaside, nullptr, nullptr, 0, MP_TRAILER_SIZE,
                                        MP_TAG_MINIPORT, 0);
    });
  }
  void TearDown() override {
    Passive([&] {
      // Cleanup runs here and not in the test body, so receive buffers are freed even when a
      // failed ASSERT leaves the body early. It comes before the leak check, which would otherwise
      // count their MDLs.
      for (auto& f : cleanup) f();
      NdisDeleteNPagedLookasideList(&adapter->SendNbRecordLookaside);
      NdisDeleteNPagedLookasideList(&adapter->TrailerLookaside);
    });
    // The lookaside lists are deleted first because they may hold freed entries for reuse, and
    // those would show up as live memory.
    EXPECT_TRUE(plat::mem::LiveSinceBaseline().empty());
    machine.reset();
  }
  // A failed ASSERT inside the body returns from the lambda only; code after the Passive call in
  // the same test still runs.
  void Passive(const std::function<void()>& body) { machine->RunPassive("test", body); }

  // A receive buffer over its own block, as the receive path builds it.
  struct Recv {
    // Lives on the heap because the wbuf, the MDL and the cleanup entry keep pointers into it;
    // moving it would break them.
    std::vector<UCHAR> block;
    MP_RECV_BUFFER rb{};
  };
  // Fills the block so that each byte equals its own offset modulo 256, which lets a test tell
  // from a copied byte where it came from. The fixture owns the result and frees it in TearDown;
  // callers must not delete it.
  Recv* NewRecv(ULONG size) {
    auto* r = new Recv;
    r->block.resize(size);
    std::iota(r->block.begin(), r->block.end(), (UCHAR)0);
    r->rb.Data = r->block.data();
    r->rb.Adapter = adapter.get();
    r->rb.Mdl = IoAllocateMdl(r->rb.Data, size, FALSE, FALSE, nullptr);
    MmBuildMdlForNonPagedPool(r->rb.Mdl);
    // Remembers the MDL's extent over the whole block. Frame operations shrink and shift the MDL,
    // and release has to bring it back to these two values.
    r->rb.MdlByteOffset = r->rb.Mdl->ByteOffset;
    r->rb.MdlByteCount = r->rb.Mdl->ByteCount;
    MpWbufBind(&r->rb.Wbuf, WBUF_KIND_RECV, size, &r->rb);
    cleanup.push_back([r] {
      IoFreeMdl(r->rb.Mdl);
      delete r;
    });
    return r;
  }
  // The MDL describes exactly the frame of the buffer.
  static void ExpectMdlOnFrame(const Recv* r) {
    const wbuf& wb = r->rb.Wbuf;
    PMDL m = r->rb.Mdl;
    EXPECT_EQ(m->ByteCount, wb.len);
    // The offset is counted from the saved one: after a pull of 24 bytes, data is begin + 24 and
    // the MDL must start 24 bytes further in as well.
    EXPECT_EQ(m->ByteOffset, r->rb.MdlByteOffset + (ULONG)(wb.data - wb.begin));
    // The mapped address has to move with ByteOffset; a stale one would make readers of the
    // mapping start at the old frame start.
    EXPECT_EQ(m->MappedSystemVa, (PVOID)((PUCHAR)m->StartVa + m->ByteOffset));
    EXPECT_EQ(MmGetMdlVirtualAddress(m), (PVOID)wb.data);
  }

  std::unique_ptr<plat::Machine> machine;
  std::unique_ptr<MP_ADAPTER> adapter;
  int coreDummy = 0;
  std::vector<std::function<void()>> cleanup;
};

TEST_F(Wbuf, ReceiveResetPullTrimKeepTheMdlOnTheFrame) {
  Passive([&] {
    Recv* r = NewRecv(3852);
    wbuf_t wb = &r->rb.Wbuf;
    // Reset makes the first 100 bytes of the 3852-byte block the frame, so the MDL must shrink
    // from the whole block to 100 bytes.
    wbuf_reset(wb, 100);
    EXPECT_EQ(wb->data, wb->begin);
    ExpectMdlOnFrame(r);
    PUCHAR p = wbuf_pull(wb, 24);
    EXPECT_EQ(p, wb->begin + 24);
    EXPECT_EQ(wbuf_get_pktlen(wb), 76);
    EXPECT_EQ(r->rb.Mdl->ByteCount, 76u);
    ExpectMdlOnFrame(r);
    // Trim takes bytes off the tail: 76 - 6 = 70. The start does not move, so the headroom stays
    // at the 24 bytes pulled before.
    wbuf_trim(wb, 6);
    EXPECT_EQ(wbuf_get_pktlen(wb), 70);
    ExpectMdlOnFrame(r);
    EXPECT_EQ(wbuf_headroom(wb), 24u);
  });
}

TEST_F(Wbuf, ReceiveChainAppendCopyAndRelease) {
  Passive([&] {
    Recv* r1 = NewRecv(200);
    Recv* r2 = NewRecv(200);
    wbuf_t a = &r1->rb.Wbuf;
    wbuf_t b = &r2->rb.Wbuf;
    wbuf_reset(a, 100);
    wbuf_pull(a, 24);  // 76 bytes: block[24..100)
    wbuf_reset(b, 50);  // 50 bytes: block[0..50)
    // Marks the frame as group addressed so that the check after release can show the mark does
    // not survive into the buffer's next use.
    wbuf_set_group(a);
    wbuf_append(a, b);
    EXPECT_EQ(wbuf_next(a), b);
    EXPECT_EQ(r1->rb.Mdl->Next, r2->rb.Mdl) << "the first buffer's MDL chain covers both frames";
    EXPECT_EQ(r2->rb.Mdl->Next, nullptr);

    // Copy across the boundary: 10 bytes from offset 70 = 6 of the first + 4 of the second.
    UCHAR out[10] = {};
    // The receive kind answers with a status, while the send kind answers with the number of bytes
    // copied; callers cannot treat the two alike.
    EXPECT_EQ(wbuf_copy_data(a, 70, 10, out), (ULONG)STATUS_SUCCESS);
    // Offset 70 of the first frame is block byte 24 + 70 = 94. Six bytes, 94 to 99, reach its end,
    // and the copy goes on at byte 0 of the second block.
    const UCHAR want[10] = {94, 95, 96, 97, 98, 99, 0, 1, 2, 3};
    EXPECT_EQ(std::memcmp(out, want, 10), 0);
    // The chain holds 76 + 50 = 126 bytes. Offset 126 is the last one accepted, and only with
    // length 0; a copy that would run past the end is refused as a whole, not shortened.
    struct Case {
      USHORT offset, length;
      ULONG status;
    } cases[] = {
        {126, 0, STATUS_SUCCESS},                    // total length, nothing to copy
        {126, 1, (ULONG)STATUS_INVALID_PARAMETER},   // total length, something to copy
        {127, 0, (ULONG)STATUS_INVALID_PARAMETER},   // beyond the chain
        {120, 7, (ULONG)STATUS_INVALID_PARAMETER},   // runs off the end
        {0, 126, STATUS_SUCCESS},
    };
    std::vector<UCHAR> big(200);
    for (const auto& c : cases) EXPECT_EQ(wbuf_copy_data(a, c.offset, c.length, big.data()), c.status) << c.offset;

    // Release returns both to the driver core's ring with their MDLs back on the whole block.
    MpWbufRelease(a);
    // Releasing the head gives back the whole chain, in chain order; the caller must not release
    // the second buffer itself.
    EXPECT_EQ(fake::S().rxReturned, (std::vector<wbuf*>{a, b}));
    for (Recv* r : {r1, r2}) {
      // A link left in the MDL would make the next frame in this buffer run on into the other
      // buffer's memory.
      EXPECT_EQ(r->rb.Mdl->Next, nullptr);
      EXPECT_EQ(r->rb.Mdl->ByteCount, r->rb.MdlByteCount);
      EXPECT_EQ(r->rb.Mdl->ByteOffset, r->rb.MdlByteOffset);
      EXPECT_EQ(r->rb.Wbuf.next, nullptr);
      EXPECT_EQ(r->rb.Wbuf.data, nullptr);
      EXPECT_EQ(r->rb.Wbuf.len, 0);
    }
    EXPECT_FALSE(wbuf_is_mcast(a)) << "cleared for reuse";
    EXPECT_EQ(a->begin, r1->rb.Data) << "binding kept";
  });
}

// An NDIS send frame in two MDLs with backfill room in front, as a protocol hands it down.
struct SendFrame {
  // Keeps the list, its NET_BUFFER and the send context together, since they point at each other.
  // There is no destructor for the MDLs: the test that allocates them frees them after the frame
  // is done.
  std::vector<UCHAR> first, second;
  MDL* m1 = nullptr;
  MDL* m2 = nullptr;
  NET_BUFFER nb{};
  NET_BUFFER_LIST nbl{};
  MP_TX_CONTEXT tx{};
};

TEST_F(Wbuf, SendPushCopyMapAndCompleteRestoreTheList) {
  Passive([&] {
    auto f = std::make_unique<SendFrame>();
    const ULONG backfill = 12;
    f->first.resize(backfill + 1000);
    f->second.resize(500);
    // Each byte holds its frame offset modulo 256, across both MDLs, so a copy from offset 24 must
    // begin with 24 and its byte 1475 must be that of offset 1499.
    for (ULONG i = 0; i < 1000; i++) f->first[backfill + i] = (UCHAR)i;
    for (ULONG i = 0; i < 500; i++) f->second[i] = (UCHAR)(1000 + i);
    f->m1 = NdisAllocateMdl(nullptr, f->first.data(), (UINT)f->first.size());
    f->m2 = NdisAllocateMdl(nullptr, f->second.data(), (UINT)f->second.size());
    f->m1->Next = f->m2;
    f->nb.MdlChain = f->m1;
    f->nb.CurrentMdl = f->m1;
    f->nb.CurrentMdlOffset = backfill;
    f->nb.DataOffset = backfill;
    f->nb.DataLength = 1500;
    f->nbl.FirstNetBuffer = &f->nb;
    f->tx.Adapter = adapter.get();
    f->tx.Nbl = &f->nbl;
    MpWbufBind(&f->tx.Wbuf, WBUF_KIND_NDIS_SEND, 2500, &f->tx);
    wbuf_t wb = &f->tx.Wbuf;
    // data and len describe the same frame as DataOffset and DataLength in the NET_BUFFER. A push
    // moves both pairs, so they have to agree at the start.
    wb->data = f->first.data() + backfill;
    wb->len = 1500;

    std::vector<UCHAR> out(1500);
    EXPECT_EQ(wbuf_copy_data(wb, 24, 1476, out.data()), 1476u);
    EXPECT_EQ(out[0], 24);
    EXPECT_EQ(out[1475], (UCHAR)(1499));
    // Only 1500 - 1400 = 100 bytes remain, and the send kind copies those and reports the short
    // count instead of failing.
    EXPECT_EQ(wbuf_copy_data(wb, 1400, 200, out.data()), 100u) << "short count at the end of the chain";

    ASSERT_NE(wbuf_push(wb, 2), nullptr);
    ASSERT_NE(wbuf_push(wb, 8), nullptr);
    // The two pushes use 10 of the 12 backfill bytes, which leaves data at offset 2 of the first
    // MDL.
    EXPECT_EQ(wb->data, f->first.data() + 2);
    EXPECT_EQ(wb->len, 1510);
    auto* rec = (PMP_SEND_NB_RECORD)f->nb.MiniportReserved[0];
    ASSERT_NE(rec, nullptr);
    // One record adds up both pushes, 2 + 8 = 10; this is how much completion has to take back off
    // the front of the frame.
    EXPECT_EQ(rec->BytesPushed, 10u);
    EXPECT_EQ(f->nb.DataLength, 1510u);
    // Marks the pushed header bytes, so that fragment byte 0 shows the header and byte 10 shows
    // the first byte of the original frame.
    std::memset(wb->data, 0xA5, 10);

    // Map: the fragments are exactly the frame, header bytes included.
    wb->ops->map(wb);
    ASSERT_EQ(fake::S().dma.size(), 1u);
    const auto& frags = fake::S().dma[0].frags;
    ASSERT_EQ(frags.size(), 2u);
    // 10 pushed bytes plus the 1000 of the first MDL; the 2 unused backfill bytes in front stay
    // out of the fragment.
    EXPECT_EQ(frags[0].size(), 1010u);
    EXPECT_EQ(frags[1].size(), 500u);
    EXPECT_EQ(frags[0][0], 0xA5);
    EXPECT_EQ(frags[0][10], 0);
    EXPECT_TRUE(fake::S().completed.empty());

    // Completion must undo the pushes before the list goes back, because the protocol that sent it
    // expects its offsets and lengths unchanged.
    wbuf_complete(wb);
    EXPECT_EQ(f->nb.DataOffset, backfill) << "NDIS gets the list back as it was sent";
    EXPECT_EQ(f->nb.DataLength, 1500u);
    EXPECT_EQ(f->nb.CurrentMdl, f->m1);
    EXPECT_EQ(f->nb.CurrentMdlOffset, backfill);
    EXPECT_EQ(f->nb.MiniportReserved[0], nullptr);
    EXPECT_EQ(adapter->CompletedSendQueue.Head, &f->nbl) << "a success waits for the completion batch";
    EXPECT_EQ(f->nbl.Status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(adapter->TxCompletedCount, 1u);
    EXPECT_EQ(adapter->FreeTxList.Head.Flink, &f->tx.Link) << "back on the free list";
    NdisFreeMdl(f->m1);
    NdisFreeMdl(f->m2);
  });
}

TEST_F(Wbuf, SendMapClipsToTheFrameAndFailedHandOffCompletesOnce) {
  Passive([&] {
    auto f = std::make_unique<SendFrame>();
    f->first.assign(64, 0x11);
    f->second.assign(64, 0x22);  // the frame ends 10 bytes into this MDL
    f->m1 = NdisAllocateMdl(nullptr, f->first.data(), 64);
    f->m2 = NdisAllocateMdl(nullptr, f->second.data(), 64);
    f->m1->Next = f->m2;
    f->nb.MdlChain = f->nb.CurrentMdl = f->m1;
    // 74 bytes are the whole first MDL, 64, and 10 of the second, although the second MDL
    // describes 64.
    f->nb.DataLength = 74;
    f->nbl.FirstNetBuffer = &f->nb;
    f->tx.Adapter = adapter.get();
    f->tx.Nbl = &f->nbl;
    MpWbufBind(&f->tx.Wbuf, WBUF_KIND_NDIS_SEND, 2500, &f->tx);
    wbuf_t wb = &f->tx.Wbuf;
    wb->ops->map(wb);
    ASSERT_EQ(fake::S().dma.size(), 1u);
    ASSERT_EQ(fake::S().dma[0].frags.size(), 2u);
    EXPECT_EQ(fake::S().dma[0].frags[1].size(), 10u) << "bytes past the frame are not handed on";

    fake::S().dmaStatus = STATUS_INSUFFICIENT_RESOURCES;
    // Map reports a failed hand-off by completing the frame as failed. Exactly one completion may
    // come of it, as a second would give the same frame back twice.
    wb->ops->map(wb);
    ASSERT_EQ(fake::S().completed.size(), 1u);
    EXPECT_EQ(fake::S().completed[0].first, wb);
    EXPECT_EQ(fake::S().completed[0].second, WBUF_STATUS_TX_FAILED);
    NdisFreeMdl(f->m1);
    NdisFreeMdl(f->m2);
  });
}

// The fragment list of a frame of a few MDLs needs no pool: a failed allocation costs only a frame
// of a long chain, which it completes as failed.
TEST_F(Wbuf, SendMapListsAShortChainWithoutPoolAndFailsALongOneWhenPoolIsRefused) {
  struct Case {
    ULONG mdls;
    bool refuse;
    bool handedOn;
  };
  // Eight MDLs still map with pool refused and nine do not, so eight is the longest chain listed
  // without pool. The last case shows that nine fail because of the refusal and not because of
  // their number.
  const Case cases[] = {{1, true, true}, {8, true, true}, {9, true, false}, {9, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mdls << " MDLs" << (c.refuse ? ", pool refused" : ""));
    // The recorded hand-offs and completions would otherwise add up over the cases and spoil the
    // counts below.
    fake::Reset();
    Passive([&] {
      std::vector<std::vector<UCHAR>> pieces(c.mdls, std::vector<UCHAR>(40, 0x5A));
      std::vector<PMDL> mdls;
      for (auto& p : pieces) mdls.push_back(NdisAllocateMdl(nullptr, p.data(), (UINT)p.size()));
      for (size_t i = 1; i < mdls.size(); i++) mdls[i - 1]->Next = mdls[i];
      auto f = std::make_unique<SendFrame>();
      f->nb.MdlChain = f->nb.CurrentMdl = mdls[0];
      f->nb.DataLength = 40 * c.mdls;
      f->nbl.FirstNetBuffer = &f->nb;
      f->tx.Adapter = adapter.get();
      f->tx.Nbl = &f->nbl;
      MpWbufBind(&f->tx.Wbuf, WBUF_KIND_NDIS_SEND, 2500, &f->tx);
      wbuf_t wb = &f->tx.Wbuf;
      {
        // The rule covers the map call alone; the MDLs are allocated before it starts and must not
        // be refused.
        std::optional<plat::faults::ScopedRule> rule;
        if (c.refuse) rule.emplace(plat::faults::Rule::EveryHit("pool.alloc"));
        wb->ops->map(wb);
      }
      const auto& dma = fake::S().dma;
      const auto& completed = fake::S().completed;
      EXPECT_EQ(dma.size(), c.handedOn ? 1u : 0u);
      if (!dma.empty()) {
        EXPECT_EQ(dma[0].frags.size(), c.mdls);
      }
      EXPECT_EQ(completed.size(), c.handedOn ? 0u : 1u);
      if (!completed.empty()) {
        EXPECT_EQ(completed[0].second, WBUF_STATUS_TX_FAILED);
      }
      for (PMDL m : mdls) NdisFreeMdl(m);
    });
  }
}

TEST_F(Wbuf, SendPushWithoutBackfillRoomRefusesTheFrame) {
  Passive([&] {
    auto f = std::make_unique<SendFrame>();
    f->first.assign(100, 0x33);
    f->m1 = NdisAllocateMdl(nullptr, f->first.data(), 100);
    f->nb.MdlChain = f->nb.CurrentMdl = f->m1;
    f->nb.CurrentMdlOffset = 4;
    f->nb.DataOffset = 4;
    f->nb.DataLength = 96;
    f->nbl.FirstNetBuffer = &f->nb;
    f->tx.Adapter = adapter.get();
    f->tx.Nbl = &f->nbl;
    MpWbufBind(&f->tx.Wbuf, WBUF_KIND_NDIS_SEND, 2500, &f->tx);
    wbuf_t wb = &f->tx.Wbuf;
    wb->data = f->first.data() + 4;
    wb->len = 96;
    ASSERT_NE(wbuf_push(wb, 4), nullptr) << "four bytes of room";
    EXPECT_EQ(wb->data, f->first.data());
    // NDIS can answer a lack of backfill by putting a new MDL in front of the chain. The push must
    // instead return null and leave the frame, its lengths and the chain as they were.
    EXPECT_EQ(wbuf_push(wb, 8), nullptr) << "no room left in front of the frame";
    EXPECT_EQ(wb->data, f->first.data());
    EXPECT_EQ(wb->len, 100);
    EXPECT_EQ(f->nb.MdlChain, f->m1) << "nothing put in front of the chain";
    EXPECT_EQ(f->nb.DataLength, 100u);
    EXPECT_EQ(f->nb.DataOffset, 0u);
    // Only the push that succeeded is undone: 4 bytes come off, and the refused 8 must not be
    // counted.
    wbuf_complete(wb);
    EXPECT_EQ(f->nb.DataOffset, 4u);
    EXPECT_EQ(f->nb.DataLength, 96u);
    NdisFreeMdl(f->m1);
  });
}

TEST_F(Wbuf, SendTrailerIsAddedAndRemoved) {
  Passive([&] {
    auto f = std::make_unique<SendFrame>();
    f->first.assign(100, 0);
    f->m1 = NdisAllocateMdl(nullptr, f->first.data(), 100);
    f->nb.MdlChain = f->nb.CurrentMdl = f->m1;
    f->nb.DataLength = 100;
    f->nbl.FirstNetBuffer = &f->nb;
    f->tx.Adapter = adapter.get();
    f->tx.Nbl = &f->nbl;
    MpWbufBind(&f->tx.Wbuf, WBUF_KIND_NDIS_SEND, 2500, &f->tx);
    wbuf_t wb = &f->tx.Wbuf;
    // The trailer is an MDL of its own, linked behind the last one, so the frame grows from 100 to
    // 108 bytes without touching the sender's buffer. Completion must unlink it, as the sender's
    // MDL goes back to its owner.
    ASSERT_EQ(wb->ops->append_trailer(wb), STATUS_SUCCESS);
    EXPECT_EQ(f->nb.DataLength, 108u);
    ASSERT_NE(f->m1->Next, nullptr);
    EXPECT_EQ(f->m1->Next->ByteCount, 8u);
    wbuf_complete(wb);
    EXPECT_EQ(f->nb.DataLength, 100u);
    EXPECT_EQ(f->m1->Next, nullptr);
    NdisFreeMdl(f->m1);
  });
}

TEST_F(Wbuf, InternalBuffersFromTheFreeList) {
  Passive([&] {
    std::vector<UCHAR> block(MP_INTERNAL_BLOCK_SIZE);
    MP_INTERNAL_BUFFER ib{};
    ib.Adapter = adapter.get();
    ib.Data = block.data();
    ib.BlockSize = MP_INTERNAL_BLOCK_SIZE;
    MpWbufBind(&ib.Wbuf, WBUF_KIND_INTERNAL, MP_INTERNAL_BLOCK_SIZE, &ib);
    // This is the only buffer on the list. The three refused requests below must leave it there,
    // or the allocation after them would find nothing.
    ExInterlockedInsertTailList(&adapter->FreeInternalList.Head, &ib.Link, &adapter->FreeInternalList.Lock);

    EXPECT_EQ(MpWbufAlloc(adapter.get(), WBUF_KIND_NDIS_SEND, 100), nullptr);
    EXPECT_EQ(MpWbufAlloc(adapter.get(), 6, 100), nullptr);
    EXPECT_EQ(MpWbufAlloc(adapter.get(), WBUF_KIND_INTERNAL, 2489), nullptr) << "more than fits behind the headroom";
    // The largest request that passes: 2488 bytes behind 12 bytes of headroom. The buffer was
    // bound as internal, and allocating it as a beacon switches its operations to that kind.
    wbuf_t wb = MpWbufAlloc(adapter.get(), WBUF_KIND_BEACON, 2488);
    ASSERT_EQ(wb, &ib.Wbuf);
    EXPECT_EQ(wb->ops, MpWbufOpsForKind(WBUF_KIND_BEACON));
    EXPECT_EQ(wb->data, block.data() + 12);
    EXPECT_EQ(wb->len, 0);
    EXPECT_EQ(MpWbufAlloc(adapter.get(), WBUF_KIND_INTERNAL, 10), nullptr) << "free list empty";
    wb->ops->complete(wb);

    wb = MpWbufAlloc(adapter.get(), WBUF_KIND_INTERNAL, 40);
    ASSERT_EQ(wb, &ib.Wbuf);
    // A management frame written at data: 24-byte header, 16 bytes of body, and its length counts
    // 4 bytes of FCS that the fragment leaves out.
    std::memset(wb->data, 0, 44);
    wb->data[0] = 0x40;
    wbuf_set_pktlen(wb, 44);
    PUCHAR h = wbuf_push(wb, 4);
    // The push takes its 4 bytes from the 12 of headroom: 12 - 4 = 8.
    EXPECT_EQ(h, block.data() + 8);
    EXPECT_EQ(wbuf_get_pktlen(wb), 48);
    std::memset(h, 0, 4);
    h[0] = 0x40;  // probe request: 24-byte header
    wb->ops->map(wb);
    ASSERT_EQ(fake::S().dma.size(), 1u);
    // The length is now 48, and leaving out the 4 bytes of FCS gives a fragment of 44.
    EXPECT_EQ(fake::S().dma[0].frags[0].size(), 44u);
    EXPECT_EQ(fake::S().dma[0].frags[0].data()[0], 0x40);
    // The address belongs to the frame start, offset 8 in the block after the push, and not to the
    // start of the block.
    EXPECT_EQ(wb->bus_addr, (ULONG)(wb->data - wb->begin));
    wbuf_set_node(wb, (ieee80211_node*)&coreDummy);
    wbuf_set_tid(wb, 5);
    // Release gives up the node reference, clears the pointer and puts the buffer back on the free
    // list, so a reused buffer cannot release the same node again.
    ieee80211_release_wbuf(wb);
    EXPECT_EQ(fake::S().nodesReleased, (std::vector<ieee80211_node*>{(ieee80211_node*)&coreDummy}));
    EXPECT_EQ(wb->node, nullptr);
    EXPECT_EQ(wb->priority, 5u) << "internal completion keeps the priority";
    EXPECT_EQ(adapter->FreeInternalList.Head.Flink, &ib.Link);
    // The buffer and its block are locals of this body, so they must leave the adapter's list
    // before they go out of scope.
    PLIST_ENTRY e = ExInterlockedRemoveHeadList(&adapter->FreeInternalList.Head, &adapter->FreeInternalList.Lock);
    EXPECT_EQ(e, &ib.Link);
  });
}

TEST_F(Wbuf, OwnNblBuildsBackwardsAndReturnsItsContext) {
  Passive([&] {
    // The lookaside and the list pool are made for this test alone and must be freed at its end,
    // before TearDown checks for live memory.
    NdisInitializeNPagedLookasideList(&adapter->SendBufferLookaside, nullptr, nullptr, 0, MP_OWN_BUFFER_SIZE,
                                      MP_TAG_MINIPORT, 0);
    NET_BUFFER_LIST_POOL_PARAMETERS p{};
    p.Header = {NDIS_OBJECT_TYPE_DEFAULT, NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1, sizeof(p)};
    p.fAllocateNetBuffer = TRUE;
    p.PoolTag = MP_TAG_SEND_NBL_POOL;
    adapter->SendNblPool = NdisAllocateNetBufferListPool(nullptr, &p);
    auto tx = std::make_unique<MP_TX_CONTEXT>();
    tx->Adapter = adapter.get();
    MpWbufBind(&tx->Wbuf, WBUF_KIND_NDIS_SEND, 2500, tx.get());
    EXPECT_EQ(MpAllocOwnNblSend(adapter.get(), 64), nullptr) << "no free context";
    ExInterlockedInsertTailList(&adapter->FreeTxList.Head, &tx->Link, &adapter->FreeTxList.Lock);
    // A refused size must leave the context on the free list; the next call expects to get it.
    EXPECT_EQ(MpAllocOwnNblSend(adapter.get(), MP_OWN_BUFFER_SIZE + 1), nullptr) << "larger than its buffer";
    wbuf_t wb = MpAllocOwnNblSend(adapter.get(), 64);
    ASSERT_EQ(wb, &tx->Wbuf);
    EXPECT_TRUE(IsListEmpty(&adapter->FreeTxList.Head));
    // For this kind, reset puts data at the end of the 64 bytes with an empty frame, and headers
    // are then pushed towards the front. A receive buffer does the opposite and starts at begin
    // with its full length.
    wbuf_reset(wb, 64);
    EXPECT_EQ(wb->data, tx->OwnBuffer + 64);
    EXPECT_EQ(tx->OwnMdl->ByteCount, 0u);
    wbuf_push(wb, 40);
    wbuf_push(wb, 24);
    // 40 + 24 = 64 uses up all the room, so the frame now starts at the first byte of the own
    // buffer.
    EXPECT_EQ(wb->data, wb->begin);
    EXPECT_EQ(wb->len, 64);
    EXPECT_EQ(tx->OwnMdl->ByteCount, 64u);
    EXPECT_EQ(MmGetMdlVirtualAddress(tx->OwnMdl), (PVOID)tx->OwnBuffer);
    EXPECT_EQ(NET_BUFFER_LIST_INFO(tx->Nbl, MediaSpecificInformation), (PVOID)tx->OwnSendContext);
    wbuf_complete(wb);
    EXPECT_EQ(adapter->FreeTxList.Head.Flink, &tx->Link) << "the context is free again";
    EXPECT_EQ(wb->ops, MpWbufOpsForKind(WBUF_KIND_NDIS_SEND)) << "bound as a send context again";
    EXPECT_EQ(tx->Nbl, nullptr);
    // The context is freed with this body, so it must not stay on the adapter's list.
    ExInterlockedRemoveHeadList(&adapter->FreeTxList.Head, &adapter->FreeTxList.Lock);
    NdisFreeNetBufferListPool(adapter->SendNblPool);
    NdisDeleteNPagedLookasideList(&adapter->SendBufferLookaside);
  });
}

TEST(WbufHeaders, HeaderSizes) {
  struct Case {
    // The size has to come from the two frame control bytes alone, as the array passed holds no
    // more. For 0x88 0x03 both direction bits are set, which adds a 6-byte fourth address, and QoS
    // adds 2 bytes: 24 + 6 + 2 = 32.
    UCHAR fc0, fc1;
    ULONG size;
  } cases[] = {
      {0xC4, 0x00, 10},  // CTS
      {0xD4, 0x00, 10},  // ACK
      {0xB4, 0x00, 16},  // RTS
      {0xA4, 0x00, 16},  // PS-Poll
      {0x88, 0x03, 32},  // four-address QoS data
      {0x08, 0x01, 24},  // three-address data
      {0x80, 0x00, 24},  // beacon
  };
  for (const auto& c : cases) {
    UCHAR h[2] = {c.fc0, c.fc1};
    EXPECT_EQ(MpAnyHeaderSize(h), c.size) << std::hex << (int)c.fc0;
  }
  UCHAR cts[2] = {0xC4, 0};
  // The same CTS gives 10 from MpAnyHeaderSize and 24 here, so code that may meet control frames
  // must use MpAnyHeaderSize.
  EXPECT_EQ(ieee80211_hdrsize(cts), 24u) << "control frames still get the data computation";
  EXPECT_EQ(ieee80211_swap16(0x8E88), 0x888E);
}

}  // namespace
