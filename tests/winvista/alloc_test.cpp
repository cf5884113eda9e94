// The tracked allocator: guards, the driver-wide list and the sweep at unload.
#include <gtest/gtest.h>
#include <platform/faults.h>
#include <platform/machine.h>
#include <platform/verifier.h>

#include <cstring>

#include "winvista/mp_alloc.h"

namespace {

TEST(TrackedAlloc, BlocksCarryTheirHeaderAndGuards) {
  plat::Machine machine;
  machine.RunPassive("test", [] {
    auto* p = (PUCHAR)MpAllocTracked(nullptr, 10, MP_TAG_MINIPORT, MP_PRIORITY_NORMAL, "winvista\\mp_main", 145, 0);
    ASSERT_NE(p, nullptr);
    // The header lies directly in front of the pointer handed out, so stepping back one header
    // from the block reaches it.
    auto* h = (PMP_ALLOC_HEADER)p - 1;
    EXPECT_STREQ(h->File, "winvista\\mp_main");
    EXPECT_EQ(h->Line, 145u);
    EXPECT_EQ(h->Size, 10u);
    EXPECT_EQ(h->Guard, MP_ALLOC_GUARD_LIVE);
    ULONG tail;
    // The tail guard follows the last requested byte with no padding. Offset 10 is not a multiple
    // of 4, so it is read with memcpy.
    std::memcpy(&tail, p + 10, 4);
    EXPECT_EQ(tail, MP_ALLOC_GUARD_TAIL);
    // A zero-byte block points at its tail guard.
    auto* z = (PUCHAR)MpAllocTracked(nullptr, 0, MP_TAG_STATION, MP_PRIORITY_NORMAL, "x", 1, 0);
    ASSERT_NE(z, nullptr);
    std::memcpy(&tail, z, 4);
    EXPECT_EQ(tail, MP_ALLOC_GUARD_TAIL);
    // Fills the payload to its last byte, right up to the tail guard, before the block goes back.
    std::memset(p, 0x5A, 10);
    MpFreeTracked(p);
    MpFreeTracked(z);
    EXPECT_TRUE(plat::mem::LiveSinceBaseline().empty());
  });
}

TEST(TrackedAlloc, UnloadSweepsLeakedBlocksAndStartsAfresh) {
  plat::Machine machine;
  machine.RunPassive("test", [] {
    for (int i = 0; i < 3; i++) ASSERT_NE(MpAllocTracked(nullptr, 32, MP_TAG_CORE, 16, "leak", i, 0), nullptr);
    void* kept = MpAllocTracked(nullptr, 8, MP_TAG_HAL, 16, "kept", 9, 0);
    MpFreeTracked(kept);
    // Four blocks were allocated and one freed: freeing must take a block off the list, so the
    // sweep is left with the three leaked ones.
    EXPECT_EQ(plat::mem::LiveSinceBaseline().size(), 3u);
    MpFreeAllTracked();
    EXPECT_TRUE(plat::mem::LiveSinceBaseline().empty());
    MpFreeAllTracked();  // nothing left: only the set-up flag is reset
    // Allocating after a sweep shows that the list is set up anew and does not rely on state from
    // before the unload.
    void* again = MpAllocTracked(nullptr, 8, MP_TAG_MINIPORT, 16, "again", 1, 0);
    ASSERT_NE(again, nullptr);
    MpFreeTracked(again);
  });
}

TEST(TrackedAlloc, FailedAllocationLinksNothing) {
  plat::Machine machine;
  machine.RunPassive("test", [] {
    // The size is 16 below 2^32, so adding the header and tail guard would overflow a ULONG. The
    // request must fail and not return a small block.
    EXPECT_EQ(MpAllocTracked(nullptr, 0xFFFFFFF0u, MP_TAG_MINIPORT, 16, "huge", 1, 0), nullptr);
    {
      // Fails pool allocations with this tag while the rule is in scope. The inner braces end it
      // before the sweep.
      plat::faults::ScopedRule rule(plat::faults::Rule::EveryHit("pool.alloc", "KyrM"));
      EXPECT_EQ(MpAllocTracked(nullptr, 8, MP_TAG_MINIPORT, 16, "x", 1, 0), nullptr);
    }
    // The sweep would walk over anything a failed request had left on the list.
    MpFreeAllTracked();
    EXPECT_TRUE(plat::mem::LiveSinceBaseline().empty());
  });
}

}  // namespace
