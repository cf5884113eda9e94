// Sends at DISPATCH_LEVEL, completion passes and drains at PASSIVE_LEVEL, with the scheduler
// switching at every chance: no buffer ends on two lists, every frame completes exactly once,
// and nothing is left behind.
#include <gtest/gtest.h>

#include <platform/verifier.h>

#include "fakes/fake_medium.h"
#include "kyr/kyr_tx.h"
#include "tx_fixture.h"
#include "world/medium.h"

namespace {

using kyrfake::TxN;
using kyrtest::DataFrame;
using kyrtest::kOwnMac;
using kyrtest::kPeerMac;
using kyrtest::TxBed;

// Each seed gives the always-preempting scheduler its own interleaving. The sends are laid out 200
// us apart, so 120 of them span about 24 ms, while the drainer sleeps 3 ms before each of its six
// rounds. Its drains therefore fall among sends and completions instead of after them.
TEST(TxRace, SendsCompletionsAndPassiveDrainsInterleaved) {
  for (std::uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    TxBed b(KYR_HAL_DEVID_KV3302, plat::Preempt::Always, seed);
    ASSERT_EQ(b.Setup(16), STATUS_SUCCESS);
    sim::Medium medium(*b.machine);
    auto own = medium.Attach("kyr", sim::MacAddr::From(kOwnMac));
    auto peer = medium.Attach("peer", sim::MacAddr::From(kPeerMac));
    own->Tune(1);
    peer->Tune(1);
    medium.SetLoss(*own, *peer, 0.3);  // some frames use up their retries
    kyrfake::MediumHal air(b.hal, *own, *b.machine, b.sc.get());
    TxN().find_rate = [](kyr_node*, ULONG, kyr_txseries* s) { s[0] = {8, 2, 0}; };

    std::vector<wbuf*> frames;
    constexpr int kFrames = 120;
    for (int i = 0; i < kFrames; i++) {
      // The callback runs later, from Run, when the loop is long over, so i is captured by value;
      // b and frames are captured by reference and have to outlive that run.
      b.machine->At(b.machine->Now() + i * 200 * plat::kUs, "send", [&, i] {
        kyrtest::Frame f = DataFrame(kPeerMac, 100 + 10 * (i % 20), i % 3 ? 0x88 : 0x08);
        f.priority = (ULONG)(i % 4);
        wbuf* wb = b.MakeWbuf(f);
        frames.push_back(wb);
        kyr_tx_send(wb);
      });
    }
    b.machine->Spawn("drainer", [&] {
      for (int k = 0; k < 6; k++) {
        NdisMSleep(3000);
        kyr_tx_drain_all(b.sc.get());
        b.ExpectBuffersAccountedFor();
      }
    });
    b.machine->Run();
    // Sends can go on after the drainer's sixth round, so one more drain empties the queues before
    // anything is counted.
    b.Passive([&] { kyr_tx_drain_all(b.sc.get()); });

    ASSERT_EQ(frames.size(), (size_t)kFrames);
    for (wbuf* wb : frames) EXPECT_GE(b.CompletedStatus(wb), 0);
    // Each frame already showed a completed status above, so a total equal to the number of frames
    // rules out a second completion.
    EXPECT_EQ(TxN().completed.size(), frames.size());
    EXPECT_GT(air.tasklets, 0) << "some frames completed on the air";
    EXPECT_EQ(b.FreeTxBufs(), 64u);
    EXPECT_EQ(b.FreeInternal(), b.pool.size());
    EXPECT_EQ(b.ni.ni_refcnt, 1);
    b.ExpectBuffersAccountedFor();
    b.Cleanup();
    EXPECT_TRUE(plat::mem::LiveSinceBaseline().empty());
  }
}

}  // namespace
