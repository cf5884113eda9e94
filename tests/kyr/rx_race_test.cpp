// Key deletion at PASSIVE_LEVEL against the receive tasklet at DISPATCH_LEVEL, the scheduler
// switching at every chance: the node map never keeps a node under an index its key gave up, and
// node references balance.
#include <gtest/gtest.h>

#include "rx_fixture.h"

namespace {

using kyrtest::kApMac;
using kyrtest::RxBed;

TEST(RxRace, KeyDeletionAndTheTaskletShareTheNodeMap) {
  for (std::uint64_t seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(seed);
    RxBed b(KYR_HAL_DEVID_KV3302, IEEE80211_OPMODE_STATION, plat::Preempt::Always, seed);
    ASSERT_EQ(b.Init(8), STATUS_SUCCESS);
    kyrtest::Peer& ap = b.AddPeer(kApMac);
    ieee80211_key& key = ap.ni.ni_ucastkey;
    key.wk_cipher = &kyrtest::kCcmp;
    key.wk_flags = IEEE80211_KEY_XMIT | IEEE80211_KEY_RECV;
    key.wk_keylen = 16;
    int stale = 0;
    b.machine->Spawn("keys", [&] {
      for (int round = 0; round < 40; round++) {
        const USHORT i = kyr_key_alloc(b.vap, &key);
        key.wk_keyix = i;
        kyr_key_set(b.vap, &key, kApMac, &ap.ni);
        NdisMSleep(150);
        kyr_key_delete(b.vap, &key, &ap.ni);
        key.wk_keyix = IEEE80211_KEYIX_NONE;  // as the key framework leaves a deleted key
        NdisMSleep(100);
      }
    });
    for (int k = 0; k < 400; k++) {
      b.machine->At(b.machine->Now() + k * 20 * plat::kUs, "rx", [&, k] {
        kyrfake::RxFrame f = kyrtest::Rx(kyrtest::FrameFrom(kApMac, 60));
        f.keyix = k % 3 == 0 ? -1 : 4;
        if (b.rx->Fill(f)) kyr_hw_rx_process(b.sc.get());
        for (int i = 0; i < KYR_KEYMAX; i++)
          if (b.sc->keynodes[i] != nullptr && key.wk_keyix != i) stale++;
      });
    }
    b.machine->Run();
    EXPECT_EQ(stale, 0) << "a node stayed cached under an index its key no longer has";
    for (ieee80211_node* n : b.sc->keynodes) EXPECT_EQ(n, nullptr);
    EXPECT_EQ(ap.ni.ni_refcnt, 1);
    EXPECT_GT(kyrfake::RxN().delivered.size(), 100u);
  }
}

}  // namespace
