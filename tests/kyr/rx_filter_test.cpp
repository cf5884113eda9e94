// Receive filter by operating mode, promiscuous filter and scanning; the operating-mode set-up
// with the BSSID mask, the MAC address and the multicast hash filter.
#include <gtest/gtest.h>

#include "rx_fixture.h"

namespace {

using kyrfake::RxN;
using kyrtest::RxBed;

// The rows differ by single bits. Promiscuity adds 0x20 and takes away 0x01 for a station (0x17 to
// 0x36) and a monitor (0x87 to 0xA6), but leaves the access point alone. IBSS adds 0x80 to the
// station's value, and scanning gives the access point the 0x10 it otherwise lacks.
TEST(RxFilter, BitsByModePromiscuityAndScanning) {
  const struct {
    const char* name;
    ULONG opmode;
    bool promisc;
    bool scanning;
    ULONG current;  // what the hardware layer reports now
    ULONG bits;
  } cases[] = {
      {"station", IEEE80211_OPMODE_STATION, false, false, 0, 0x17},
      {"station keeps 0x300 of the current filter only", IEEE80211_OPMODE_STATION, false, false, 0xFFFF, 0x317},
      {"station promiscuous", IEEE80211_OPMODE_STATION, true, false, 0, 0x36},
      {"IBSS", IEEE80211_OPMODE_IBSS, false, false, 0, 0x97},
      {"access point ignores promiscuity", IEEE80211_OPMODE_AP, true, false, 0, 0x87},
      {"access point scanning", IEEE80211_OPMODE_AP, false, true, 0, 0x97},
      {"monitor", IEEE80211_OPMODE_MONITOR, false, false, 0, 0x87},
      {"monitor promiscuous", IEEE80211_OPMODE_MONITOR, true, false, 0, 0xA6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RxBed b(KYR_HAL_DEVID_KV3302, c.opmode);
    RxN().promisc = c.promisc;
    if (c.scanning) b.sc->state |= KYR_ST_SCANNING;
    // Replaces the hardware layer's answer, so the value to be merged comes from the table row.
    b.hal.On(&kyr_hal_ops::GetRxFilter, [&](kyr_hal*) -> ULONG { return c.current; });
    EXPECT_EQ(kyr_calcrxfilter(b.sc.get()), c.bits);
  }
}

// The hash as a 48-bit little-endian number of the address cut into eight 6-bit groups.
unsigned Hash(const std::vector<UCHAR>& a) {
  // Going from the last byte down leaves a[0] in the lowest eight bits. For 01:00:5E:00:00:01 the
  // non-zero groups are 1, 32, 23 and 16, and their XOR is 38.
  std::uint64_t v = 0;
  for (int i = 5; i >= 0; i--) v = v << 8 | a[i];
  unsigned h = 0;
  for (int g = 0; g < 8; g++) h ^= (unsigned)(v >> (6 * g)) & 0x3F;
  return h;
}

TEST(RxFilter, OpmodeInitProgramsMaskAddressAndMulticastHash) {
  const std::vector<std::vector<UCHAR>> lists[] = {
      {{0x01, 0x00, 0x5E, 0x00, 0x00, 0x01}},
      {{0x01, 0x00, 0x5E, 0x7F, 0xFF, 0xFA}, {0x33, 0x33, 0x00, 0x00, 0x00, 0x01}, {0x01, 0x80, 0xC2, 0x00, 0x00, 0x0E}},
      {},
  };
  for (const auto& list : lists) {
    SCOPED_TRACE(list.size());
    RxBed b;
    // Without this flag no mask is programmed, as the bed at the end of the test checks.
    b.sc->state |= KYR_ST_BSSIDMASK;
    std::memcpy(b.sc->bssidmask, "\xff\xff\xff\xff\xff\xf0", 6);
    RxN().mcast = list;
    b.Passive([&] { kyr_opmode_init(b.sc.get()); });
    std::uint64_t expect = 0;
    // The filter has one bit per hash value, 0 to 63, so the shift needs 64 bits. Addresses with
    // equal hashes share a bit.
    for (const auto& a : list) expect |= 1ull << Hash(a);
    const kyrfake::HalCall* m = b.hal.Last("SetMulticastFilter");
    ASSERT_NE(m, nullptr);
    // The first argument carries hash bits 0 to 31, the second bits 32 to 63.
    EXPECT_EQ(m->args[0] | m->args[1] << 32, expect);
    // Comparing the whole list pins the order of the calls as well as their presence.
    EXPECT_EQ(b.hal.Names({"GetRxFilter"}), (std::vector<std::string>{"SetRxFilter", "SetBssIdMask", "SetOperatingMode",
                                                                       "SetMacAddress", "SetMulticastFilter"}));
    // The first mask byte is the most significant one here, so the final f0 ends up lowest.
    EXPECT_EQ(b.hal.Last("SetBssIdMask")->args[0], 0xFFFFFFFFFFF0u);
    EXPECT_EQ(b.hal.Last("SetMacAddress")->args[0], kyrfake::MacWord(kyrtest::kOwnMac));
    EXPECT_EQ(b.hal.Last("SetRxFilter")->args[0], 0x17u);
  }
  // 01:00:5E:00:00:01 sets exactly one bit.
  RxBed b;
  RxN().mcast = {{0x01, 0x00, 0x5E, 0x00, 0x00, 0x01}};
  b.Passive([&] { kyr_opmode_init(b.sc.get()); });
  const kyrfake::HalCall* m = b.hal.Last("SetMulticastFilter");
  // Hash 38 lands in the second word, so both words must be joined before counting.
  EXPECT_EQ(__builtin_popcountll(m->args[0] | m->args[1] << 32), 1);
  EXPECT_EQ(b.hal.Count("SetBssIdMask"), 0) << "no mask without the capability";
}

TEST(RxFilter, AllMulticastWritesAllOnesTwiceAndLongListsAreBounded) {
  RxBed b;
  RxN().allmulti = true;
  RxN().mcast = {{0x01, 0, 0x5E, 0, 0, 1}};
  b.Passive([&] { kyr_opmode_init(b.sc.get()); });
  // The address list is still set but has no effect: both words are all ones.
  EXPECT_EQ(b.hal.Last("SetMulticastFilter")->args, (std::vector<std::uint64_t>{0xFFFFFFFFu, 0xFFFFFFFFu}));

  // The same bed is programmed again, and Last picks up the newer call.
  RxN().allmulti = false;
  RxN().mcast.clear();
  // Only the last byte differs. Entries 0 to 31 hash to values with bit 3 clear, while 32 to 39
  // would set it (entry 32 gives 62), so reading even one entry too many changes the filter.
  for (int i = 0; i < 40; i++) RxN().mcast.push_back({0x01, 0x00, 0x5E, 0x00, 0x00, (UCHAR)i});
  b.Passive([&] { kyr_opmode_init(b.sc.get()); });  // only the first 32 entries are read
  std::uint64_t expect = 0;
  for (int i = 0; i < 32; i++) expect |= 1ull << Hash(RxN().mcast[i]);
  const kyrfake::HalCall* m = b.hal.Last("SetMulticastFilter");
  EXPECT_EQ(m->args[0] | m->args[1] << 32, expect);
}

}  // namespace
