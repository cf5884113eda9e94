// Pool tracking, lookaside lists, the leak report and allocation-failure injection.
#include <gtest/gtest.h>
#include <platform/faults.h>
#include <platform/machine.h>
#include <platform/ndis_core.h>
#include <platform/verifier.h>

#include <string>

namespace {

using plat::kMs;
using plat::Machine;
namespace faults = plat::faults;

// Packs four characters with the first in the lowest byte, so "AAAA" gives 0x41414141 and "Blk1"
// gives 0x316B6C42. The array type admits only literals of exactly four characters plus the
// terminator, and the UCHAR casts keep a negative char from spreading its sign into the upper
// bytes.
constexpr ULONG Tag(const char (&s)[5]) {
  return ULONG(UCHAR(s[0])) | ULONG(UCHAR(s[1])) << 8 | ULONG(UCHAR(s[2])) << 16 | ULONG(UCHAR(s[3])) << 24;
}

TEST(Pool, BlocksAreNotZeroedAndAreTrackedWithWhere) {
  Machine m;
  auto* p = static_cast<UCHAR*>(NdisAllocateMemoryWithTagPriority(nullptr, 24, Tag("Blk1"), NormalPoolPriority));
  // This has to stay directly below the allocation, as it works out that line's number for the
  // comparison with the recorded place.
  const int line = __LINE__ - 1;
  ASSERT_NE(p, nullptr);
  // Fresh blocks carry a fill pattern, so driver code that counts on zeroed memory shows itself.
  for (int i = 0; i < 24; ++i) EXPECT_EQ(p[i], 0xCD);
  auto live = plat::mem::LiveSinceBaseline();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].size, 24u);
  EXPECT_EQ(plat::mem::TagString(live[0].tag), "Blk1");
  EXPECT_EQ(live[0].where, "pool_test.cpp:" + std::to_string(line));
  EXPECT_EQ(live[0].call, "NdisAllocateMemoryWithTagPriority");
  // The allocation was made by host code outside any context, which is recorded under the
  // scheduler's name.
  EXPECT_EQ(live[0].context, "scheduler");
  NdisFreeMemory(p, 24, 0);
  EXPECT_TRUE(plat::mem::CheckNoLeaks());
}

TEST(Pool, BaselineLimitsTheLeakCheck) {
  Machine m;
  PVOID old = ExAllocatePoolWithTag(NonPagedPool, 8, Tag("Old1"));
  // Blocks that are live at this point are left out of later leak checks, which is why "Old1" must
  // not appear in the report.
  plat::mem::MarkBaseline();
  PVOID fresh = nullptr;
  m.RunPassive("alloc", [&] { ASSERT_EQ(NdisAllocateMemoryWithTag(&fresh, 40, Tag("New1")), NDIS_STATUS_SUCCESS); });
  // In this mode findings are collected, so the leak made on purpose can be examined as a message.
  plat::verifier::ScopedMode record(plat::verifier::Mode::Record);
  plat::verifier::ClearFindings();
  EXPECT_FALSE(plat::mem::CheckNoLeaks("unload"));
  ASSERT_EQ(plat::verifier::Findings().size(), 1u);
  // The reference points into the recorded findings, so it must not be used after they are cleared
  // at the end.
  const std::string& msg = plat::verifier::Findings()[0].message;
  EXPECT_NE(msg.find("'New1' 40 bytes at pool_test.cpp:"), std::string::npos) << msg;
  EXPECT_NE(msg.find("context 'alloc'"), std::string::npos) << msg;
  EXPECT_EQ(msg.find("Old1"), std::string::npos) << msg;
  ExFreePoolWithTag(fresh, Tag("New1"));
  ExFreePool(old);
  EXPECT_TRUE(plat::mem::CheckNoLeaks());
  plat::verifier::ClearFindings();
}

TEST(Lookaside, BlocksComeFromTheTrackedPoolWithTheListTag) {
  Machine m;
  NPAGED_LOOKASIDE_LIST l;
  NdisInitializeNPagedLookasideList(&l, nullptr, nullptr, 0, 64, Tag("Look"), 0);
  PVOID a = NdisAllocateFromNPagedLookasideList(&l);
  // The Ndis and Ex calls work on the same list, so blocks from either family count together and
  // can be freed through either.
  PVOID b = ExAllocateFromNPagedLookasideList(&l);
  ASSERT_NE(a, nullptr);
  auto live = plat::mem::LiveSinceBaseline();
  ASSERT_EQ(live.size(), 2u);
  EXPECT_EQ(live[1].size, 64u);
  EXPECT_EQ(plat::mem::TagString(live[1].tag), "Look");
  NdisFreeToNPagedLookasideList(&l, a);
  ExFreeToNPagedLookasideList(&l, b);
  NdisDeleteNPagedLookasideList(&l);
  // The counter lives in the caller's structure and is still readable after the delete. It counts
  // both allocations, one from each family.
  EXPECT_EQ(l.TotalAllocates, 2u);
  EXPECT_TRUE(plat::mem::CheckNoLeaks());
}

struct FaultCase {
  const char* rule;        // text form
  const char* tags;        // one tag letter per allocation: A -> "AAAA", B -> "BBBB"
  const char* failures;    // 'x' where the allocation must fail
  plat::VTime step = 0;    // virtual time between allocations
};

TEST(FaultInjection, AllocationFailureRules) {
  // Each string has one character per allocation. With "key=BBBB nth=2" only the B blocks count,
  // and the second of them is the fourth allocation, hence "...x..". With "from=3ms" and steps of
  // 1 ms the allocations fall at 0 to 5 ms, so the last three fail. The "usb.transfer" rule names
  // another point and never fires here.
  const FaultCase cases[] = {
      {"pool.alloc nth=3", "AAAAAA", "..x..."},
      {"pool.alloc every=2", "AAAAAA", ".x.x.x"},
      {"pool.alloc key=BBBB", "ABABAB", ".x.x.x"},
      {"pool.alloc key=BBBB nth=2", "ABABAB", "...x.."},
      {"pool.alloc count=2", "AAAAAA", "xx...."},
      {"pool.alloc from=3ms", "AAAAAA", "...xxx", kMs},
      {"pool.alloc p=0", "AAAAAA", "......"},
      {"pool.alloc p=1 count=1", "AAAAAA", "x....."},
      {"usb.transfer", "AAAAAA", "......"},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.rule);
    Machine m;
    auto rule = faults::Parse(c.rule);
    ASSERT_TRUE(rule.has_value());
    faults::ScopedRule scoped(*rule);
    std::string got;
    m.RunPassive("alloc", [&] {
      for (const char* t = c.tags; *t; ++t) {
        ULONG tag = *t == 'A' ? Tag("AAAA") : Tag("BBBB");
        PVOID p = nullptr;
        NDIS_STATUS s = NdisAllocateMemoryWithTag(&p, 8, tag);
        got += s == NDIS_STATUS_SUCCESS ? '.' : 'x';
        // Status and pointer must agree: an injected failure leaves the pointer null and a success
        // never does.
        EXPECT_EQ(p == nullptr, s != NDIS_STATUS_SUCCESS);
        if (p != nullptr) NdisFreeMemory(p, 8, 0);
        // The step is held in virtual time units while NdisMSleep takes microseconds, so 1 ms
        // becomes 1000.
        if (c.step != 0) NdisMSleep(static_cast<ULONG>(c.step / plat::kUs));
      }
    });
    EXPECT_EQ(got, c.failures);
    // The rule's own count has to match the failures that the caller saw, so no firing is lost or
    // counted twice.
    EXPECT_EQ(scoped.fired(), static_cast<std::uint64_t>(std::count(got.begin(), got.end(), 'x')));
  }
}

TEST(FaultInjection, ProbabilityFollowsTheSeed) {
  auto pattern = [](std::uint64_t seed) {
    Machine m({.seed = seed});
    faults::Add(faults::Rule::WithProbability("pool.alloc", 0.5));
    std::string got;
    // With 64 draws at one half, two seeds agree by chance, or a pattern lacks one of the
    // outcomes, with negligible probability.
    for (int i = 0; i < 64; ++i) {
      PVOID p = ExAllocatePoolWithTag(NonPagedPool, 4, Tag("Prob"));
      got += p != nullptr ? '.' : 'x';
      if (p != nullptr) ExFreePoolWithTag(p, Tag("Prob"));
    }
    return got;  // the machine's end clears the rule
  };
  std::string a = pattern(21);
  EXPECT_EQ(a, pattern(21));
  EXPECT_NE(a, pattern(22));
  EXPECT_NE(a.find('x'), std::string::npos);
  EXPECT_NE(a.find('.'), std::string::npos);
  Machine m;
  EXPECT_EQ(faults::Hits("pool.alloc"), 0u);
}

TEST(FaultInjection, ParseRejectsMalformedRules) {
  // The list covers a missing point, a zero or non-numeric count, a probability above 1, a
  // negative time, an unknown key and a key without a value.
  for (const char* bad : {"", "nth=3", "pool.alloc nth=0", "pool.alloc nth=x", "pool.alloc p=2", "pool.alloc from=-1ms",
                          "pool.alloc bogus=1", "pool.alloc nth"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(faults::Parse(bad).has_value());
  }
  auto r = faults::Parse("usb.reply key=ep2 p=0.25 from=2s count=5");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->point, "usb.reply");
  EXPECT_EQ(r->key, "ep2");
  EXPECT_EQ(r->mode, faults::Mode::Probability);
  EXPECT_DOUBLE_EQ(r->probability, 0.25);
  EXPECT_EQ(r->from, 2 * plat::kSec);
  EXPECT_EQ(r->count, 5u);
  // The text form prints the start time in raw 100 ns units, so "2s" comes back as 20000000.
  EXPECT_EQ(faults::Describe(*r), "usb.reply key=ep2 p=0.25 from=20000000 count=5");
}

}  // namespace
