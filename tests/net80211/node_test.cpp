// Node table: buckets and list, references, unlink and leave, look-ups, and concurrent use.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include <platform/ke.h>

#include "radio_fixture.h"

using namespace n80test;

namespace {

struct Mac {
  UCHAR b[6];
};
// Only the last two bytes vary. The tests rely on 0x05, 0x25 and 0x45 sharing bucket 5: they
// differ by 0x20 in the last byte, so they collide in the hash while staying distinct addresses.
Mac M(UCHAR last, UCHAR fifth = 0) { return Mac{{0x02, 0x00, 0x00, 0x00, fifth, last}}; }

// Checks list, buckets, tail and owning-table fields; returns the nodes in list order.
std::vector<ieee80211_node*> CheckTable(ieee80211_node_table* nt) {
  // Takes no lock, so call it only while nothing else is changing the table. The checks are
  // non-fatal, and the walk goes on after a mismatch.
  std::vector<ieee80211_node*> order;
  // The back pointers hold the address of the pointer that leads to a node, not the previous node.
  // `link` tracks that address: &nt->nt_node for the first node, then &ni->ni_list_next of the one
  // before.
  ieee80211_node** link = &nt->nt_node;
  for (ieee80211_node* ni = nt->nt_node; ni != nullptr; ni = ni->ni_list_next) {
    EXPECT_EQ(ni->ni_list_prev, link);
    EXPECT_EQ(ni->ni_table, nt);
    EXPECT_GE(ni->ni_refcnt, 1);
    link = &ni->ni_list_next;
    order.push_back(ni);
  }
  // After the walk `link` is the slot where the next node would be appended. For an empty table
  // that is &nt->nt_node itself.
  EXPECT_EQ(nt->nt_tail, link);
  size_t in_buckets = 0;
  for (int h = 0; h < IEEE80211_NODE_HASHSIZE; ++h) {
    ieee80211_node** hl = &nt->nt_hash[h];
    for (ieee80211_node* ni = nt->nt_hash[h]; ni != nullptr; ni = ni->ni_hash_next) {
      EXPECT_EQ(ni->ni_hash_prev, hl);
      EXPECT_EQ(IEEE80211_NODE_HASH(ni->ni_macaddr), h);
      EXPECT_NE(std::find(order.begin(), order.end(), ni), order.end());
      hl = &ni->ni_hash_next;
      ++in_buckets;
    }
  }
  // Each bucket entry was found in the list above, so equal counts also rule out a listed node
  // that is missing from its bucket.
  EXPECT_EQ(in_buckets, order.size());
  return order;
}

class NodeTable : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes gtest skip the test body, so the tests can use `nt` without
    // checking it.
    ASSERT_EQ(r.Attach(), STATUS_SUCCESS);
    nt = &r.ic()->ic_sta;
  }
  // Returns null when creation fails. The pointer comes without a reference for the caller: a new
  // node's count of 1 belongs to the table, so it stays valid only while the node is in the table
  // or the test holds a reference from a look-up.
  ieee80211_node* Create(const Mac& m) {
    ieee80211_node* ni = nullptr;
    r.Passive([&] { ni = ieee80211_node_create(nt, r.vap(), m.b); });
    return ni;
  }
  template <class F>
  void P(F f) {
    r.Passive(f);
  }

  Radio r;
  ieee80211_node_table* nt = nullptr;
};

TEST_F(NodeTable, BucketsListAndFinds) {
  ieee80211_node* a = Create(M(0x05));
  ieee80211_node* b = Create(M(0x25));  // same bucket as a
  ieee80211_node* c = Create(M(0x06));
  ASSERT_TRUE(a && b && c);
  // The list keeps creation order because nodes are added at the tail, while a bucket takes new
  // nodes at its head, so bucket 5 reads b, then a.
  EXPECT_EQ(CheckTable(nt), (std::vector<ieee80211_node*>{a, b, c}));
  EXPECT_EQ(nt->nt_hash[5], b);  // newer at the head
  EXPECT_EQ(b->ni_hash_next, a);
  for (ieee80211_node* ni : {a, b, c}) {
    EXPECT_EQ(ni->ni_refcnt, 1);
    EXPECT_EQ(ni->ni_intval, 100);
    EXPECT_EQ(ni->ni_txpower, 100);
    EXPECT_EQ(ni->ni_assoc_state, 1);
    EXPECT_EQ(ni->ni_ucastkey.wk_cipher, &ieee80211_cipher_none);
    EXPECT_EQ(ni->ni_persta_keys[3].wk_keyix, IEEE80211_KEYIX_NONE);
    EXPECT_NE(ni->ni_kyr, nullptr);
  }

  P([&] {
    ieee80211_node* f = ieee80211_find_node(nt, M(0x25).b);
    EXPECT_EQ(f, b);
    // A successful look-up adds a reference, 1 to 2 here, which the caller has to release.
    EXPECT_EQ(b->ni_refcnt, 2);
    ieee80211_node_release(f);
    EXPECT_EQ(ieee80211_find_node(nt, M(0x45, 1).b), nullptr);  // same bucket, other address
    f = ieee80211_find_node(nt, M(0x05).b);
    EXPECT_EQ(f, a);
    ieee80211_node_release(f);
  });
  EXPECT_EQ(a->ni_refcnt, 1);
  EXPECT_EQ(b->ni_refcnt, 1);

  std::vector<ieee80211_node*> seen;
  P([&] {
    ieee80211_iterate_nodes(
        r.ic(), [](void* arg, ieee80211_node* ni) { static_cast<std::vector<ieee80211_node*>*>(arg)->push_back(ni); },
        &seen);
  });
  EXPECT_EQ(seen, (std::vector<ieee80211_node*>{a, b, c}));
}

TEST_F(NodeTable, LastReleaseInTableFixesListBucketAndTail) {
  ieee80211_node* a = Create(M(0x05));
  ieee80211_node* b = Create(M(0x25));
  ieee80211_node* c = Create(M(0x45));
  // Taken after the three creations, so each node freed below lowers the count by exactly one.
  const int live = fake::world().live_kyr_nodes;
  // No look-up came first, so this drops the count from 1 to 0 and the release itself has to take
  // the node out of the table.
  P([&] { ieee80211_node_release(c); });  // the table's reference, tail and bucket head
  EXPECT_EQ(CheckTable(nt), (std::vector<ieee80211_node*>{a, b}));
  // The tail has to move back into b; left pointing into c, the next append would write to freed
  // memory.
  EXPECT_EQ(nt->nt_tail, &b->ni_list_next);
  EXPECT_EQ(nt->nt_hash[5], b);
  P([&] { ieee80211_node_release(a); });  // list head, bucket tail
  EXPECT_EQ(CheckTable(nt), (std::vector<ieee80211_node*>{b}));
  EXPECT_EQ(nt->nt_node, b);
  EXPECT_EQ(fake::world().live_kyr_nodes, live - 2);
}

TEST_F(NodeTable, LeaveWhileHeldKeepsTheNodeUsable) {
  ieee80211_node* a = Create(M(0x01));
  ieee80211_node* b = Create(M(0x02));
  ieee80211_node* c = Create(M(0x03));
  const int live = fake::world().live_kyr_nodes;
  ieee80211_node* held = nullptr;
  P([&] {
    // The look-up must precede the leave. It raises b to 2 and the leave gives up the table's
    // share, leaving 1; without it b would be freed and the reads below would touch dead memory.
    held = ieee80211_find_node(nt, M(0x02).b);
    ieee80211_node_leave(b);
  });
  ASSERT_EQ(held, b);
  EXPECT_EQ(b->ni_table, nullptr);
  EXPECT_EQ(b->ni_refcnt, 1);
  EXPECT_EQ(b->ni_macaddr[5], 0x02);
  EXPECT_EQ(CheckTable(nt), (std::vector<ieee80211_node*>{a, c}));
  EXPECT_EQ(fake::world().live_kyr_nodes, live);

  // A second leave of the same node finds it out of the table: nothing happens to the table.
  P([&] { ieee80211_node* again = ieee80211_find_node(nt, M(0x02).b); EXPECT_EQ(again, nullptr); });

  // The node has no table any more, so this last release frees it and must leave the list of a and
  // c as it was.
  P([&] { ieee80211_node_release(held); });
  EXPECT_EQ(fake::world().live_kyr_nodes, live - 1);
  EXPECT_EQ(CheckTable(nt), (std::vector<ieee80211_node*>{a, c}));

  // Unlink of a node nobody else holds hands it back, and it is freed after the lock is released.
  P([&] {
    LOCK_STATE ls;
    // TRUE asks for write access, needed because unlinking rewrites list and bucket pointers.
    NdisAcquireReadWriteLock(&nt->nt_lock, TRUE, &ls);
    ieee80211_node* dead = ieee80211_node_unlink(nt, a);
    EXPECT_EQ(dead, a);
    // Reading `a` again is valid only because it has not been reclaimed yet.
    EXPECT_EQ(ieee80211_node_unlink(nt, a), nullptr);  // already out: nothing more
    NdisReleaseReadWriteLock(&nt->nt_lock, &ls);
    ieee80211_node_reclaim(dead);
  });
  EXPECT_EQ(CheckTable(nt), (std::vector<ieee80211_node*>{c}));
  EXPECT_EQ(fake::world().live_kyr_nodes, live - 2);
  EXPECT_EQ(fake::world().freed_under_table_lock, 0);
}

TEST_F(NodeTable, TransmitAndReceiveLookups) {
  ieee80211_node* peer = Create(M(0x10));
  ieee80211_vap* vap = r.vap();
  ieee80211_node* bss = vap->iv_bss;
  const Mac group = {{0x01, 0x00, 0x5E, 0x00, 0x00, 0x01}};
  // In station mode the BSS node is expected even for 0x10, which has its own node. In IBSS mode a
  // group address gives the BSS node, and a unicast one is looked up and may give null.
  struct {
    ULONG opmode;
    Mac dest;
    ieee80211_node* want;
  } const kTx[] = {
      {IEEE80211_OPMODE_STATION, M(0x10), bss}, {IEEE80211_OPMODE_STATION, group, bss},
      {IEEE80211_OPMODE_IBSS, group, bss},      {IEEE80211_OPMODE_IBSS, M(0x10), peer},
      {IEEE80211_OPMODE_IBSS, M(0x11), nullptr}, {IEEE80211_OPMODE_MONITOR, M(0x10), nullptr},
  };
  for (const auto& c : kTx) {
    r.ic()->ic_opmode = c.opmode;
    // The count is compared with its earlier value because the BSS node already carries references
    // from outside this test.
    const LONG before = c.want ? c.want->ni_refcnt : 0;
    ieee80211_node* got = nullptr;
    P([&] { got = ieee80211_find_txnode(vap, c.dest.b); });
    EXPECT_EQ(got, c.want) << c.opmode;
    if (got != nullptr) {
      EXPECT_EQ(got->ni_refcnt, before + 1);
      P([&] { ieee80211_node_release(got); });
    }
  }
  r.ic()->ic_opmode = IEEE80211_OPMODE_STATION;

  // Control frames other than PS-Poll are matched by address 1, all others by address 2.
  struct {
    UCHAR fc0;
    bool by_addr1;
  } const kRx[] = {{0xD4, true}, {0xC4, true}, {0xB4, true}, {0xA4, false}, {0x08, false}, {0x80, false}};
  for (const auto& c : kRx) {
    UCHAR wh[24] = {};
    wh[0] = c.fc0;
    // Address 1 starts at byte 4 of the header and address 2 at byte 10. The other one stays zero,
    // so matching on the wrong field would not find the peer.
    std::memcpy(c.by_addr1 ? wh + 4 : wh + 10, M(0x10).b, 6);
    ieee80211_node* got = nullptr;
    P([&] { got = ieee80211_find_rxnode(r.ic(), wh); });
    EXPECT_EQ(got, peer) << std::hex << int(c.fc0);
    if (got != nullptr) P([&] { ieee80211_node_release(got); });
  }
  EXPECT_EQ(peer->ni_refcnt, 1);
}

TEST_F(NodeTable, AllocationFailuresLeaveNothingBehind) {
  const size_t allocs = fake::world().allocations.size();
  const int live = fake::world().live_kyr_nodes;
  // Two separate failures are forced: first the underlying node, then a memory allocation. The
  // debug text tells which path was taken.
  fake::world().node_alloc_failures = 1;
  EXPECT_EQ(Create(M(0x20)), nullptr);
  EXPECT_EQ(fake::world().debug.back(), "Can't create an underlying node\n");
  // Set from the current call count just before Create, so that the very next allocation is the
  // one that fails.
  fake::world().fail_alloc_at = fake::world().alloc_calls;
  EXPECT_EQ(Create(M(0x20)), nullptr);
  EXPECT_EQ(fake::world().debug.back(), "Can't create an node\n");
  EXPECT_EQ(fake::world().allocations.size(), allocs);
  EXPECT_EQ(fake::world().live_kyr_nodes, live);
  EXPECT_EQ(CheckTable(nt).size(), 0u);
}

TEST_F(NodeTable, FreeNodesOfOneInterfaceOrAll) {
  // A local interface with only iv_ic filled in. Node b is created for it, so the table has to be
  // emptied before this test returns.
  ieee80211_vap other{};
  other.iv_ic = r.ic();
  ieee80211_node* a = Create(M(0x01));
  ieee80211_node* b = nullptr;
  P([&] { b = ieee80211_node_create(nt, &other, M(0x02).b); });
  ieee80211_node* c = Create(M(0x03));
  ieee80211_node* held = nullptr;
  P([&] { held = ieee80211_find_node(nt, M(0x03).b); });
  // Removes a and c, which belong to r.vap(), and skips b. Only a is freed, since `held` keeps c
  // alive.
  P([&] { ieee80211_node_table_free_nodes(nt, r.vap()); });
  EXPECT_EQ(CheckTable(nt), (std::vector<ieee80211_node*>{b}));
  EXPECT_EQ(held, c);
  EXPECT_EQ(c->ni_table, nullptr);  // out of the table, still held
  (void)a;
  P([&] {
    // c is no longer in the table, so freeing all table nodes would not reach it; the held
    // reference has to be released separately.
    ieee80211_node_release(held);
    ieee80211_node_table_free_all(nt);
  });
  EXPECT_EQ(CheckTable(nt).size(), 0u);
  EXPECT_EQ(fake::world().live_kyr_nodes, 1);  // the BSS node
  EXPECT_EQ(fake::world().freed_under_table_lock, 0);
}

// Workers find, walk, release, create and leave nodes of a few addresses (several per bucket)
// while the scheduler switches between them at every preemption point.
void RunConcurrent(plat::MachineOptions mo) {
  Radio r(mo);
  ASSERT_EQ(r.Attach(), STATUS_SUCCESS);
  ieee80211_node_table* nt = &r.ic()->ic_sta;
  ieee80211_vap* vap = r.vap();
  const std::vector<Mac> macs = {M(0x01), M(0x21), M(0x41), M(0x02), M(0x22), M(0x03)};
  // Shared by the workers without a lock, as are the two counters; this relies on switches
  // happening only at preemption points.
  std::map<ieee80211_node*, int> holds;  // references the workers hold right now
  int created = 0, left = 0;

  auto worker = [&](int id) {
    for (int round = 0; round < 40; ++round) {
      // With six addresses each worker alternates between two: worker 0 uses indexes 0 and 3,
      // worker 1 uses 1 and 4, worker 2 uses 2 and 5, and worker 3 uses 3 and 0. Workers 0 and 3
      // therefore compete for the same nodes, while the others meet them only in the buckets.
      const Mac& m = macs[(id * 7 + round * 3) % macs.size()];
      ieee80211_node* ni = ieee80211_find_node(nt, m.b);
      if (ni == nullptr) {
        // The new pointer is only tested for null, never kept: it carries no reference, and
        // another worker may make the node leave at once.
        if (ieee80211_node_create(nt, vap, m.b) != nullptr) created++;
        continue;
      }
      holds[ni]++;
      ieee80211_iterate_nodes(
          r.ic(), [](void* arg, ieee80211_node* n) { EXPECT_GE(n->ni_refcnt, 1) << arg; }, nullptr);
      LARGE_INTEGER pause;
      pause.QuadPart = -10;  // 1 us, relative
      // Sleeping with the reference held gives the others time to find the same node or make it
      // leave.
      KeDelayExecutionThread(0, FALSE, &pause);
      // True for at most 8 of a worker's 40 rounds, such as 0, 5, 10 for worker 0. ni_table is
      // null if another holder has already taken the node out.
      if ((round + id) % 5 == 0 && ni->ni_table != nullptr) {
        ieee80211_node_leave(ni);
        left++;
      }
      // Counted down before the release, because afterwards the memory may be freed and the same
      // pointer may name a new node.
      holds[ni]--;
      ieee80211_node_release(ni);
    }
  };
  // `id` is captured by value since the loop variable is gone by the time Run executes the
  // workers.
  for (int id = 0; id < 4; ++id) r.machine().Spawn("worker" + std::to_string(id), [&, id] { worker(id); });
  r.machine().Run();
  const auto& trace = r.machine().Trace();
  // Guards against a run that passes merely because the workers hardly interleaved.
  EXPECT_GT(std::count_if(trace.begin(), trace.end(),
                          [](const std::string& l) { return l.find("preempt ") != std::string::npos; }),
            10);

  // Quiescent: every node in the table holds exactly the table's reference.
  std::vector<ieee80211_node*> order = CheckTable(nt);
  for (ieee80211_node* ni : order) EXPECT_EQ(ni->ni_refcnt, 1);
  // Some keys may be nodes already freed, so they must not be dereferenced here.
  for (const auto& [ni, n] : holds) EXPECT_EQ(n, 0);
  EXPECT_EQ(fake::world().live_kyr_nodes, static_cast<int>(order.size()) + 1);  // + the BSS node
  EXPECT_GT(created, 0);
  EXPECT_GT(left, 0);
  EXPECT_EQ(fake::world().freed_under_table_lock, 0);
  r.Detach();
  EXPECT_EQ(fake::world().live_kyr_nodes, 0);
  EXPECT_EQ(fake::world().allocations.size(), 1u);  // the Hw11 context only
}

TEST(NodeTableConcurrent, ForcedSwitchAtEveryPoint) {
  plat::MachineOptions mo;
  mo.preempt = plat::Preempt::Always;
  RunConcurrent(mo);
}

TEST(NodeTableConcurrent, SeededInterleavings) {
  for (std::uint64_t seed = 1; seed <= 12; ++seed) {
    // Adds the seed to failure messages, so a failing interleaving can be run again by itself.
    SCOPED_TRACE(seed);
    plat::MachineOptions mo;
    mo.seed = seed;
    mo.preempt = plat::Preempt::BySeed;
    mo.preempt_one_in = 2;
    RunConcurrent(mo);
  }
}

}  // namespace
