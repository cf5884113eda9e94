// Wake on wireless on a wake-capable fake device: stored patterns, programming at suspend, the
// configuration-space writes and the wake reason at resume; the programmed patterns against
// frames an access point sends.
#include <gtest/gtest.h>

#include <cstring>

#include "core_fixture.h"
#include "fakes/fake_hal_wow.h"
#include "net80211/ieee80211_crypto.h"
#include "net80211/ieee80211_hw.h"
#include "net80211/ieee80211_node.h"
#include "world/frame.h"
#include "world/net.h"

namespace {

using kyrfake::WowDevice;
using Bytes = std::vector<UCHAR>;

const UCHAR kBssid[6] = {0x02, 0xAA, 0x00, 0x00, 0x00, 0x01};
const UCHAR kOurs[6] = {0x02, 0x00, 0x4b, 0x56, 0x33, 0x02};

// One mask bit stands for one pattern byte, lowest bit first, with the size rounded up: 20 bytes
// give 3 mask bytes, FF FF 0F.
Bytes FullMask(size_t n) {
  Bytes m((n + 7) / 8, 0);
  for (size_t i = 0; i < n; i++) m[i / 8] |= (UCHAR)(1u << (i % 8));
  return m;
}

// An 802.11 frame as the access point sends it: header, optional security header, body.
Bytes Frame(UCHAR fc0, UCHAR fc1, const UCHAR* a1, const Bytes& body) {
  // The header is 24 bytes: frame control at 0, then the three addresses at 4, 10 and 16. The
  // receiver varies with the caller, while transmitter and BSSID are both the access point. The
  // body starts at 24.
  Bytes f(24, 0);
  f[0] = fc0;
  f[1] = fc1;
  std::memcpy(&f[4], a1, 6);
  std::memcpy(&f[10], kBssid, 6);
  std::memcpy(&f[16], kBssid, 6);
  f[22] = 0x30;
  f.insert(f.end(), body.begin(), body.end());
  return f;
}
// The AP's data frame to us carrying an Ethernet payload behind LLC/SNAP, with h bytes of
// security header when protected.
Bytes DataFrame(USHORT ethertype, const Bytes& payload, ULONG h) {
  // The security header is mere filler of h bytes, but it moves what follows: the EtherType lands
  // at 24 + h + 6, so at 30 in the open and at 38 behind an 8-byte header.
  Bytes body(h, 0x5A);
  const UCHAR snap[6] = {0xAA, 0xAA, 0x03, 0, 0, 0};
  body.insert(body.end(), snap, snap + 6);
  body.push_back((UCHAR)(ethertype >> 8));
  body.push_back((UCHAR)ethertype);
  body.insert(body.end(), payload.begin(), payload.end());
  // 0x02 marks a frame coming from the distribution system and 0x40 a protected one, so a
  // protected frame carries 0x42.
  return Frame(0x08, (UCHAR)(0x02 | (h ? 0x40 : 0)), kOurs, body);
}
// The Ethernet form of the same ARP request, as the host writes its wake-up pattern.
Bytes EthArp(const Bytes& arp) {
  // Destination, source and type make 14 bytes ahead of the ARP body. No LLC/SNAP and no security
  // header is present; the driver has to account for both when it turns the pattern into an 802.11
  // one.
  Bytes e(kOurs, kOurs + 6);
  e.insert(e.end(), kBssid, kBssid + 6);
  e.push_back(0x08);
  e.push_back(0x06);
  e.insert(e.end(), arp.begin(), arp.end());
  return e;
}

struct Wow : CoreTest {
  WowDevice dev;
  ieee80211_node bss{};
  ieee80211_cipher tkip{}, wep{};

  void SetUp() override {
    CoreTest::SetUp();
    // The wake-capable device has to be in place before Bring, because the wake record is created
    // only for a chip that reports the capability.
    kyrfake::UseWow(*hal, dev);
    Bring();
    ASSERT_NE(sc->wow, nullptr) << "capability 37 gives the record";
    sta->Core = sc;
    CreateVap(IEEE80211_OPMODE_STATION);
    ic->ic_vaps = vap;
    // The node is a member of the fixture and not an allocation, so TearDown unhooks it before the
    // base class takes the vap apart.
    vap->iv_bss = &bss;
    tkip.cip_index = IEEE80211_CIPHER_TKIP;
    wep.cip_index = IEEE80211_CIPHER_WEP;
    std::memcpy(sc->curbssid, kBssid, 6);
  }
  void TearDown() override {
    vap->iv_bss = nullptr;  // the test's node is not the node table's
    CoreTest::TearDown();
  }
  ULONG Add(const Bytes& p, const Bytes& m) {
    // The trailing 1 ends up as the entry's convert mark, which is read back in the first test.
    return kyr_wow_add_pattern(sc, p.data(), (ULONG)p.size(), m.data(), (ULONG)m.size(), 1);
  }
  ULONG Remove(const Bytes& p, const Bytes& m) {
    return kyr_wow_remove_pattern(sc, p.data(), (ULONG)p.size(), m.data(), (ULONG)m.size());
  }
  int InUse() {
    int n = 0;
    for (const kyr_wow_pattern& e : sc->wow->patterns) n += e.in_use ? 1 : 0;
    return n;
  }
  NTSTATUS Enable() {
    NTSTATUS st = 0;
    Passive([&] { st = kyr_wow_enable(sc); });
    return st;
  }
  LONG Wakeup() {
    LONG r = 0;
    Passive([&] { r = kyr_wow_wakeup(sc); });
    return r;
  }
};

// The patterns differ only in their fill byte, 0x10 to 0x16, so the first byte of an entry tells
// which of them it holds.
TEST_F(Wow, AddAndRemoveKeepSixDistinctPatterns) {
  const Bytes m = FullMask(16);
  std::vector<Bytes> pats;
  for (int i = 0; i < 7; i++) pats.push_back(Bytes(16, (UCHAR)(0x10 + i)));
  EXPECT_EQ(Add(pats[0], m), 0u);
  EXPECT_EQ(Add(pats[0], m), 0u) << "a duplicate is accepted once";
  EXPECT_EQ(InUse(), 1);
  for (int i = 1; i < 6; i++) EXPECT_EQ(Add(pats[i], m), 0u);
  EXPECT_EQ(Add(pats[6], m), (ULONG)-1) << "a seventh is refused";
  EXPECT_EQ(Remove(pats[2], m), 0u);
  EXPECT_EQ(Remove(pats[2], m), (ULONG)-1) << "not found";
  EXPECT_EQ(Add(pats[6], m), 0u) << "removal freed an entry";
  // 0x16 is the seventh pattern, so the new one went into the entry that the removal had freed,
  // and the others kept their places.
  EXPECT_EQ(sc->wow->patterns[2].pattern[0], 0x16);
  EXPECT_EQ(sc->wow->patterns[2].convert, 1u);

  // Lengths above 256 are refused for add and remove; a prefix of a stored pattern is another one.
  ASSERT_EQ(Remove(pats[6], m), 0u);
  const Bytes big_mask(257, 0xFF);
  // The pattern itself is short here, so the refusal can only be due to the mask. One entry is
  // free at this point, which excludes a full table as the cause.
  EXPECT_EQ(Add(Bytes(8, 1), big_mask), (ULONG)-1) << "257-byte mask";
  EXPECT_EQ(Add(Bytes(257, 1), m), (ULONG)-1);
  EXPECT_EQ(Remove(Bytes(8, 1), big_mask), (ULONG)-1);
  const Bytes prefix(pats[0].begin(), pats[0].begin() + 8);
  EXPECT_EQ(Add(prefix, FullMask(8)), 0u);
  EXPECT_EQ(InUse(), 6) << "the prefix is stored on its own";
  EXPECT_EQ(Remove(prefix, FullMask(8)), 0u);
  EXPECT_EQ(sc->wow->patterns[0].in_use, 1u) << "removing the prefix keeps the longer pattern";
}

// With the event mask at 2 a stored pattern is present but stays out of the device, while the
// enable call and the two-byte configuration write still take place.
TEST_F(Wow, MagicPacketOnlyProgramsNothingAndArmsWaking) {
  sc->wow->events = 2;
  ASSERT_EQ(Add(Bytes(20, 1), FullMask(20)), 0u);
  EXPECT_EQ(Enable(), 0);
  EXPECT_TRUE(dev.numbers.empty()) << "not even the fixed patterns";
  EXPECT_EQ(dev.events, 2u);
  ASSERT_EQ(adapter->bus_writes().size(), 1u);
  EXPECT_EQ(adapter->bus_writes()[0].offset, 0x44u);
  EXPECT_EQ(adapter->bus_writes()[0].bytes, (Bytes{0x03, 0x01}));
  EXPECT_EQ(sc->pwr_count, 0u);
}

// Numbers 0 and 1 go to the fixed patterns, so stored ones start at 2. Two usable patterns take 2
// and 3 when a single header length applies. With WEP for the group and TKIP for the pairwise key
// the lengths are 4 and 8, so both are programmed twice and reach number 5.
TEST_F(Wow, PatternsAreProgrammedOnceOrTwiceByHeaderLengths) {
  struct Case {
    const char* name;
    bool privacy;
    const ieee80211_cipher* def;  // installed default key
    const ieee80211_cipher* uni;  // unicast slot
    std::vector<ULONG> numbers;
    ULONG first_h;
  };
  const Case cases[] = {
      {"open", false, nullptr, nullptr, {0, 1, 2, 3}, 0},
      {"TKIP both", true, &tkip, &tkip, {0, 1, 2, 3}, 8},
      {"WEP group, TKIP pairwise", true, &wep, &tkip, {0, 1, 2, 3, 4, 5}, 8},
  };
  const Bytes arp = EthArp(sim::net::ArpRequest(sim::MacAddr{}, 0xc0a80101, 0xc0a80164));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one fixture, so the device's record, the stored patterns and the key slots
    // are emptied before each.
    dev.Forget();
    for (kyr_wow_pattern& e : sc->wow->patterns) e.in_use = 0;
    ic->ic_flags = c.privacy ? (ULONG)IEEE80211_F_PRIVACY : 0u;
    std::memset(vap->iv_nw_keys, 0, sizeof(vap->iv_nw_keys));
    if (c.def) {
      vap->iv_nw_keys[1].wk_cipher = c.def;
      vap->iv_nw_keys[1].wk_installed = 1;
    }
    // In the open row the slot still names a WEP cipher. The expected header length is 0 all the
    // same, so it is the privacy flag that decides whether a security header is allowed for.
    bss.ni_ucastkey.wk_cipher = c.uni ? c.uni : &wep;
    sc->wow->events = 3;
    ASSERT_EQ(Add(arp, FullMask(arp.size())), 0u);
    // Skipping this one must not use up a number: the pattern added after it gets 3, directly
    // behind the ARP at 2.
    ASSERT_EQ(Add(Bytes(240, 7), FullMask(240)), 0u) << "too long for any header: skipped";
    ASSERT_EQ(Add(Bytes(20, 9), FullMask(20)), 0u);
    EXPECT_EQ(Enable(), 0);
    EXPECT_EQ(dev.numbers, c.numbers);
    // The fixed patterns: disassociation and deauthentication from the BSSID.
    for (ULONG n : {0u, 1u}) {
      const kyrfake::WowPattern& p = dev.patterns[n];
      EXPECT_EQ(p.frame[0], n == 0 ? 0xA0 : 0xC0);
      EXPECT_EQ(0, std::memcmp(&p.frame[10], kBssid, 6));
      EXPECT_EQ(0, std::memcmp(&p.frame[16], kBssid, 6));
      // Read lowest bit first, the clear bits in the first four bytes are 4 and 14 to 25. Taken
      // four lower they are frame byte 0 and bytes 10 to 21, the frame type and the two addresses
      // compared above; set bits mean the byte is ignored.
      EXPECT_EQ((Bytes{p.ignore[0], p.ignore[1], p.ignore[2], p.ignore[3], p.ignore[4], p.ignore[31], p.ignore[32]}),
                (Bytes{0xEF, 0x3F, 0x00, 0xFC, 0xFF, 0xFF, 0x00}));
    }
    // Pattern 2 is the ARP with the unicast key's header: the EtherType at 30 + h.
    EXPECT_EQ(dev.patterns[2].frame[30 + c.first_h], 0x08);
    EXPECT_EQ(dev.patterns[2].frame[31 + c.first_h], 0x06);
    EXPECT_EQ(dev.patterns[2].frame[1], c.privacy ? 0x42 : 0x02);
  }
}

// Runs one full cycle through the same start and stop calls the driver uses: store, suspend, let
// the sleeping device hear frames, resume, read the reason. TKIP gives the unicast header 8 bytes,
// so only an ARP with that gap can match.
TEST_F(Wow, SuspendAndResumeRecordTheWakeReason) {
  sc->wow->events = 3;
  ic->ic_wow_configured = 1;
  ic->ic_flags = IEEE80211_F_PRIVACY;
  bss.ni_ucastkey.wk_cipher = &tkip;
  const Bytes arp = sim::net::ArpRequest(sim::MacAddr{}, 0xc0a80101, 0xc0a80164);
  ASSERT_EQ(Add(EthArp(arp), FullMask(EthArp(arp).size())), 0u);
  adapter->config_space()[0x44] = 0;
  Passive([&] { kyr_hw_stop(sc, TRUE); });  // the suspend path
  ASSERT_TRUE(dev.asleep);
  EXPECT_EQ(hal->Count("Disable"), 0) << "a wake-armed suspend keeps the chip running";

  struct Heard {
    const char* name;
    Bytes frame;
    bool wakes;
    ULONG number;
  };
  const UCHAR bcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const Heard frames[] = {
      {"other data", DataFrame(0x0800, Bytes(40, 1), 8), false, 0},
      {"ARP without privacy (no header gap)", DataFrame(0x0806, arp, 0), false, 0},
      {"ARP to another station", [&] {
         Bytes f = DataFrame(0x0806, arp, 8);
         // Byte 9 is the last of the receiver address, so the frame differs from the waking one by
         // a single bit.
         f[9] ^= 1;
         return f;
       }(), false, 0},
      {"beacon", Frame(0x80, 0, bcast, Bytes(20, 0)), false, 0},
      {"ARP with privacy", DataFrame(0x0806, arp, 8), true, 2},
      {"deauthentication", Frame(0xC0, 0, kOurs, Bytes{7, 0}), true, 1},
      {"disassociation", Frame(0xA0, 0, kOurs, Bytes{8, 0}), true, 0},
  };
  for (const Heard& h : frames) {
    SCOPED_TRACE(h.name);
    // The status is cleared before each frame, so a number left by an earlier wake cannot pass for
    // this one.
    dev.status = 0;
    EXPECT_EQ(dev.Hear(h.frame), h.wakes);
    if (h.wakes) {
      EXPECT_EQ(dev.status & 0xFF, h.number);
    }
  }
  // The last wake: a disassociation. Resume through the glue.
  ASSERT_TRUE(dev.Hear(frames[6].frame));
  Passive([&] { EXPECT_EQ(kyr_hw_start(sc, TRUE), STATUS_SUCCESS); });
  const auto& w = adapter->bus_writes();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].bytes, (Bytes{0x03, 0x01}));
  EXPECT_EQ(w[1].offset, 0x44u);
  EXPECT_EQ(w[1].bytes, (Bytes{0x00, 0x80}));
  EXPECT_EQ(sc->wow->wake_status, (WowDevice::kWakeMatch | 0) & 0xFFF) << "low 12 bits only";
  EXPECT_EQ(Hw11QueryWakeUpReason(ic), WowDevice::kWakeMatch);
  // wakes counts resumes that went through, and wakes_reason counts those that found a status. The
  // second resume below finds none, so the first counter moves to 2 and the other stays at 1.
  EXPECT_EQ(sc->wow->wakes, 1u);
  EXPECT_EQ(sc->wow->wakes_reason, 1u);
  EXPECT_EQ(Wakeup(), 0) << "a resume without a wake";
  EXPECT_EQ(sc->wow->wake_status, 0u);
  EXPECT_EQ(sc->wow->wakes, 2u);
  EXPECT_EQ(sc->wow->wakes_reason, 1u);
}

TEST_F(Wow, FailuresReturnMinusOneAndReleaseThePowerHold) {
  sc->wow->events = 2;
  struct Case {
    const char* name;
    ULONG enable_answer;
    std::optional<ULONG> limit;
    bool wake;  // the failing step is the resume
  };
  const Case cases[] = {
      {"WowEnable fails", 0xFFFFFFFFu, std::nullopt, false},
      {"short write at suspend", 0, 1, false},
      {"nothing written at suspend", 0, 0, false},
      {"short write at resume", 0, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dev.enable_answer = c.enable_answer;
    // In the resume row the suspend has to succeed first, so the limit is lifted for Enable and
    // put in place just before Wakeup. The write is two bytes long, so a limit of 1 cuts it short.
    adapter->SetBusWriteLimit(c.wake ? std::nullopt : c.limit);
    const NTSTATUS st = Enable();
    if (!c.wake) {
      EXPECT_EQ(st, (NTSTATUS)-1);
    } else {
      EXPECT_EQ(st, 0);
      adapter->SetBusWriteLimit(c.limit);
      const ULONG wakes = sc->wow->wakes;
      EXPECT_EQ(Wakeup(), -1);
      EXPECT_EQ(sc->wow->wakes, wakes) << "no wake counted";
    }
    EXPECT_EQ(sc->pwr_count, 0u) << "the hold is given back";
    // A hold left behind would keep the chip from reaching full sleep, so this checks the release
    // by its effect. The chip is then woken again for the next row.
    Passive([&] { kyr_pwrsave_full_sleep(sc); });
    EXPECT_EQ(sc->pwr_mode, (ULONG)KYR_PWR_FULL_SLEEP) << "the chip can sleep again";
    Passive([&] { kyr_pwrsave_awake(sc); });
    adapter->SetBusWriteLimit(std::nullopt);
  }
  kyr_hw_set_invalid(sc);
  // The last row left the device answering normally and the write limit is lifted, so the invalid
  // mark alone causes this refusal. It has a status of its own, different from the -1 above.
  EXPECT_EQ(Enable(), STATUS_UNSUCCESSFUL) << "invalid device";
  // The mark is removed again so that the fixture is taken down with a valid device.
  sc->state &= ~KYR_ST_INVALID;
}

}  // namespace
