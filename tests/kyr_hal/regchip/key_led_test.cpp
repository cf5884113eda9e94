// The register chips' key RAM, beacon registers and upload, radio switch and LED wirings, as the
// simulated chip receives them over the real transport.
#include <ndis/ndis_sim.h>

#include <cstring>

#include "kyr_hal/kyr_hal_params.h"
#include "regchip_fixture.h"

namespace regchiptest {
namespace {

// Sets tunables for a scope and restores the defaults.
class Tunables {
 public:
  // Starts from the defaults, not from the values in force, so two of these do not add up. The
  // plain function pointer takes only lambdas without captures.
  explicit Tunables(void (*edit)(kyr_hal_params&)) {
    kyr_hal_params p = kyr_hal_params_default;
    edit(p);
    kyr_hal_set_params(&p);
  }
  // Runs also when a failed ASSERT leaves the test early, so a changed tunable does not reach the
  // next test.
  ~Tunables() { kyr_hal_set_params(&kyr_hal_params_default); }
};

// Fills the value with consecutive bytes from first, at most 16, but stores len as given, so keys
// with a wrong length can be made for the refusal test.
kyr_hal_keyval Key(std::uint8_t type, std::size_t len, std::uint8_t first = 0x10) {
  kyr_hal_keyval k{};
  k.kv_type = type;
  k.kv_len = static_cast<std::uint16_t>(len);
  for (std::size_t i = 0; i < len && i < 16; i++) k.kv_val[i] = static_cast<std::uint8_t>(first + i);
  return k;
}
// Word i as the key RAM is expected to hold it: little-endian, with zeros past the key's length. A
// 5-byte key from 0x10 gives 0x13121110 and then 0x14.
std::uint32_t Word(const kyr_hal_keyval& k, int i) {
  std::uint8_t b[16] = {};
  std::memcpy(b, k.kv_val, k.kv_len < 16 ? k.kv_len : 16);
  return b[4 * i] | b[4 * i + 1] << 8 | b[4 * i + 2] << 16 | static_cast<std::uint32_t>(b[4 * i + 3]) << 24;
}

// Tests attach the HAL themselves, because one of them has to set its tunables first, and each
// runs on both chips.
class RegChipOps : public RegChipFixture, public ::testing::WithParamInterface<std::uint16_t> {
 protected:
  void Attach(const Product& product) {
    PlugChip(GetParam(), product);
    ASSERT_NE(AttachHal(), nullptr);
    Settle();
  }
  void Attach() { Attach(kvsim::chips::RegChipDevice::Preset(GetParam(), 4)); }
  // Gives the transport 5 ms of simulated time to carry out what was queued; looking at a register
  // earlier could show its old value.
  void Settle() { machine_.RunFor(5 * plat::kMs); }
  bool kv3302() const { return GetParam() == 0x3302; }
  std::uint32_t Reg32(std::uint16_t r) const {
    return static_cast<std::uint32_t>(const_cast<RegChipOps*>(this)->dev().Reg(0x9000 + r + 2)) << 16 |
           const_cast<RegChipOps*>(this)->dev().Reg(0x9000 + r);
  }
  // Settles before returning, so callers can look at the key RAM at once; the result is the hook's
  // own answer.
  HAL_BOOL SetKey(USHORT index, const kyr_hal_keyval& k, const UCHAR* mac) {
    HAL_BOOL ok = FALSE;
    Passive([&] { ok = ah_->ops.SetKeyCacheEntry(ah_, index, &k, mac, 0); });
    Settle();
    return ok;
  }
  void ResetKey(USHORT index) {
    Passive([&] { EXPECT_TRUE(ah_->ops.ResetKeyCacheEntry(ah_, index)); });
    Settle();
  }
};

// Index and MAC choose the place. An index below 4 without a MAC is a default key at 0x182 + 8 *
// index, so index 2 lands at 0x192 with its cipher code at 0x41. Index 5 with a MAC is the
// pairwise key (code at 0x3C, key at 0x42), index 6 without one the group key (code at 0x3D, key
// at 0x82).
TEST_P(RegChipOps, KeyRamPlacesOfDefaultPairwiseAndGroupKeys) {
  Attach();
  const kyr_hal_keyval wep40 = Key(0, 5);
  ASSERT_TRUE(SetKey(2, wep40, nullptr));
  EXPECT_EQ(dev().KeyRam(0x41), 1u);
  EXPECT_EQ(dev().KeyRam(0x192), Word(wep40, 0));
  EXPECT_EQ(dev().KeyRam(0x193), Word(wep40, 1));
  EXPECT_EQ(Reg32(0x700), 2u) << "sequence closed";

  const UCHAR mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  const kyr_hal_keyval ccmp = Key(2, 16, 0x40);
  ASSERT_TRUE(SetKey(5, ccmp, mac));
  EXPECT_EQ(dev().KeyRam(0x3C), 4u);
  for (int i = 0; i < 6; i++) EXPECT_EQ(dev().KeyRam(static_cast<std::uint16_t>(i)), mac[i]);
  for (int i = 0; i < 4; i++) EXPECT_EQ(dev().KeyRam(static_cast<std::uint16_t>(0x42 + i)), Word(ccmp, i));
  // Register 0x704 holds the enable bits: bit 0 for the pairwise key and bit 8 for the group key,
  // hence 0x101 with both and 0x100 once the pairwise key is reset.
  EXPECT_EQ(Reg32(0x704) & 0x1, 0x1u);

  const kyr_hal_keyval tkip = Key(4, 16, 0x80);
  ASSERT_TRUE(SetKey(6, tkip, nullptr));
  EXPECT_EQ(dev().KeyRam(0x3D), 2u);
  for (int i = 12; i < 18; i++) EXPECT_EQ(dev().KeyRam(static_cast<std::uint16_t>(i)), 0xFFu);
  for (int i = 0; i < 4; i++) EXPECT_EQ(dev().KeyRam(static_cast<std::uint16_t>(0x82 + i)), Word(tkip, i));
  EXPECT_EQ(Reg32(0x704), 0x101u);

  ResetKey(5);
  EXPECT_EQ(Reg32(0x704), 0x100u) << "pairwise key gone";
  EXPECT_EQ(rc()->pairIndex, 0xFF);
  ResetKey(6);
  EXPECT_EQ(Reg32(0x704), 0u) << "group key gone";
  EXPECT_EQ(rc()->groupIndex, 0xFF);
  EXPECT_EQ(rc()->groupType, 5) << "no group cipher left";
}

// The four default keys share one cipher code at 0x41, so it may be cleared only with the last of
// them; clearing it earlier would leave the remaining keys without a cipher.
TEST_P(RegChipOps, RemovingTheLastDefaultKeyClearsItsCipherCode) {
  Attach();
  const kyr_hal_keyval wep104 = Key(0, 13);
  for (USHORT i = 0; i < 4; i++) ASSERT_TRUE(SetKey(i, wep104, nullptr));
  EXPECT_EQ(dev().KeyRam(0x41), 5u);
  // Slot 3 is at 0x182 + 24 = 0x19A. The 13-byte key fills three words and one byte of the fourth,
  // which is 0x1C with zeros above.
  for (int i = 0; i < 4; i++) EXPECT_EQ(dev().KeyRam(static_cast<std::uint16_t>(0x182 + 8 * 3 + i)), Word(wep104, i));
  for (USHORT i = 0; i < 3; i++) ResetKey(i);
  EXPECT_EQ(dev().KeyRam(0x41), 5u) << "one default key left";
  ResetKey(3);
  EXPECT_EQ(dev().KeyRam(0x41), 0u);
  for (int i = 0; i < 4; i++) EXPECT_EQ(dev().KeyRam(static_cast<std::uint16_t>(0x182 + 8 * 3 + i)), 0u);
  EXPECT_EQ(rc()->groupType, 5);
  EXPECT_EQ(rc()->pairType, 5) << "the pairwise type the default keys lent goes with them";
}

// The last default key's removal keeps a pairwise key that is in the key RAM: removing that key
// later still clears its enable bit.
TEST_P(RegChipOps, RemovingTheDefaultKeysKeepsAnInstalledPairwiseKey) {
  Attach();
  const UCHAR mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  ASSERT_TRUE(SetKey(0, Key(0, 5), nullptr));
  // The pairwise type is now this key's 2, no longer one lent by the WEP key, so the reset of
  // index 0 has to leave it.
  ASSERT_TRUE(SetKey(8, Key(2, 16), mac));
  EXPECT_EQ(Reg32(0x704) & 1, 1u);
  ResetKey(0);
  EXPECT_EQ(dev().KeyRam(0x41), 0u);
  EXPECT_EQ(rc()->pairType, 2);
  ResetKey(8);
  EXPECT_EQ(Reg32(0x704) & 1, 0u);
}

// Each row is refused for its cipher, its length, its index or as a WEP key without MAC above the
// default slots. A refusal must come before the key RAM is touched, which the unchanged write
// count shows.
TEST_P(RegChipOps, RefusedKeysLeaveTheirIndexEmpty) {
  Attach();
  const UCHAR mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  struct Row {
    const char* name;
    USHORT index;
    kyr_hal_keyval key;
    bool with_mac;
  } rows[] = {
      {"clear", 10, Key(5, 0), true},           {"AES-OCB", 11, Key(1, 16), true},
      {"CKIP", 12, Key(3, 16), true},           {"WEP of 4 bytes", 1, Key(0, 4), false},
      {"WEP at index 4 without MAC", 4, Key(0, 5), false},
      {"WEP of 16 bytes", 2, Key(0, 16), false}, {"index 40", 40, Key(2, 16), true},
      {"index 127", 127, Key(4, 16), false},
  };
  for (const Row& r : rows) {
    const int writes = dev().key_ram_writes();
    EXPECT_FALSE(SetKey(r.index, r.key, r.with_mac ? mac : nullptr)) << r.name;
    EXPECT_EQ(dev().key_ram_writes(), writes) << r.name << ": nothing written";
    // Keeps the rows with a large index from reading past the end of keyType.
    if (r.index < KH_KEYCACHE_SIZE) {
      EXPECT_EQ(rc()->keyType[r.index], 0xFF) << r.name;
    }
  }
  EXPECT_EQ(rc()->pairIndex, 0xFF);
  EXPECT_EQ(rc()->groupIndex, 0xFF);
  // A key set before is removed by a refused one at its index.
  ASSERT_TRUE(SetKey(7, Key(2, 16), mac));
  // Key type 3 is refused, yet the type 2 key stored at index 7 before goes too, along with its
  // enable bit.
  EXPECT_FALSE(SetKey(7, Key(3, 16), mac));
  EXPECT_EQ(rc()->keyType[7], 0xFF);
  EXPECT_EQ(Reg32(0x704) & 1, 0u);
}

TEST_P(RegChipOps, Kv3302TurnsItsRadioOffWhileWritingKeys) {
  Attach();
  ASSERT_TRUE(dev().rf().front_end_on());
  const std::size_t mark = dev().journal().size();
  ASSERT_TRUE(SetKey(5, Key(2, 16), nullptr));
  Settle();
  // KV3303 is expected to keep its radio on while keys are written, so the rest of the test is for
  // KV3302 alone.
  if (!kv3302()) {
    EXPECT_TRUE(dev().rf().front_end_on());
    return;
  }
  EXPECT_FALSE(dev().rf().front_end_on());
  // The front end goes off (0x3EC := 0x2F) before the first key RAM write.
  const auto& j = dev().journal();
  // 0 means not found yet, which works because the scan starts at a mark taken after the attach.
  std::size_t off = 0, key = 0;
  for (std::size_t i = mark; i < j.size(); i++) {
    if (j[i].write && j[i].address == 0x93EC && j[i].value == 0x2F && off == 0) off = i;
    if (j[i].write && j[i].address == 0x970C && key == 0) key = i;
  }
  ASSERT_NE(off, 0u);
  ASSERT_NE(key, 0u);
  EXPECT_LT(off, key);
  // The key write leaves the front end off on return; it comes back later without another call, so
  // the test only lets time pass.
  machine_.RunFor(20 * plat::kMs);
  EXPECT_TRUE(dev().rf().front_end_on()) << "on again by the power timer";
  // Also after a refused key.
  EXPECT_FALSE(SetKey(6, Key(5, 0), nullptr));
  machine_.RunFor(20 * plat::kMs);
  EXPECT_EQ(rc()->powerState & KH_PS_RF_OFF, 0);
}

// Writes of HAL register 0x520 since a journal mark (high half, then low half).
std::vector<std::uint32_t> BeaconWrites(kvsim::chips::RegChipDevice& dev, std::size_t mark) {
  // Pairs a write of 0x9522 with the write of 0x9520 right after it: 0x0200 and 0x0064 give
  // 0x2000064.
  std::vector<std::uint32_t> out;
  const auto& j = dev.journal();
  for (std::size_t i = mark; i + 1 < j.size(); i++)
    if (j[i].write && j[i].address == 0x9522 && j[i + 1].write && j[i + 1].address == 0x9520)
      out.push_back(static_cast<std::uint32_t>(j[i].value) << 16 | j[i + 1].value);
  return out;
}

TEST_P(RegChipOps, BeaconIntervalRegisterByModeAndTheUploadTranscript) {
  Attach();
  // Station: no write, beaconing stays off.
  KYR_HAL_PRIV(ah_)->ah_opmode = 1;
  std::size_t mark = dev().journal().size();
  Passive([&] { ah_->ops.BeaconInit(ah_, 0, 0x800064); });
  Settle();
  EXPECT_TRUE(BeaconWrites(dev(), mark).empty());
  EXPECT_EQ(rc()->beaconMode, 0u);
  // The same call in mode 0 does write: the low 16 bits of the argument, 0x64, stay as the
  // interval and 0x2000000 is added for beaconing.
  KYR_HAL_PRIV(ah_)->ah_opmode = 0;
  Passive([&] { ah_->ops.BeaconInit(ah_, 0, 0x800064); });
  Settle();
  EXPECT_EQ(Reg32(0x520), 0x2000064u);

  // A 200-byte beacon on a 2 GHz CCK channel, uploaded by the transport's tick.
  rc()->curChan.channelFlags = 0xA0;
  std::vector<UCHAR> beacon(260);
  // Different byte values show up a shifted or repeated byte in the upload; the 60 bytes past the
  // given length must not go out.
  for (std::size_t i = 0; i < beacon.size(); i++) beacon[i] = static_cast<UCHAR>(i);
  mark = dev().journal().size();
  Passive([&] { kv3302() ? kv3302CopyBeacon(ah_, beacon.data(), 200) : kv3303CopyBeacon(ah_, beacon.data(), 200); });
  machine_.RunUntil([&] { return dev().beacon_loads() == 1; }, 500 * plat::kMs);
  Settle();
  // The upper half is the length in bits, 200 * 8 = 1600 = 0x640, above the rate word 0x400.
  // Register 0x664 gets the length less one.
  EXPECT_EQ(Reg32(0x620), 0x6400400u);
  EXPECT_EQ(Reg32(0x664), 199u);
  EXPECT_EQ(dev().beacon_fifo_writes(), 201);
  EXPECT_EQ(dev().beacon(), std::vector<std::uint8_t>(beacon.begin(), beacon.begin() + 200));
  EXPECT_EQ(dev().beacon_loads(), 1);
  EXPECT_EQ(Reg32(0x520), 0x2000064u) << "beaconing on after the upload";
  if (!kv3302()) {
    const auto w = BeaconWrites(dev(), mark);
    ASSERT_GE(w.size(), 2u);
    EXPECT_EQ(w[0], 0x64u) << "KV3303 stops beaconing for the upload";
    EXPECT_EQ(w[1], 0x2000064u);
  }
  // A beacon longer than the buffer is cut to 384 bytes.
  std::vector<UCHAR> big(500, 0xAB);
  // The cut is checked on the stored length only. KV3303 uploads in any mode, so the pending flags
  // are cleared before beaconMode is put back, or the long beacon could still go out.
  Passive([&] {
    rc()->beaconMode = 0;  // no upload of it
    kv3302() ? kv3302CopyBeacon(ah_, big.data(), 500) : kv3303CopyBeacon(ah_, big.data(), 500);
    EXPECT_EQ(rc()->beaconLen, KH_BEACON_BUF_LEN);
    rc()->beaconFlags = 0;
    rc()->beaconMode = 0x2000000;
  });

  // The dither: interval + 1, then - 1, once a second.
  mark = dev().journal().size();
  // Slightly over two seconds holds at least two steps. From interval 0x64 they alternate between
  // 0x65 and 0x63, and beaconing stays on in both.
  machine_.RunFor(2100 * plat::kMs);
  const auto w = BeaconWrites(dev(), mark);
  ASSERT_GE(w.size(), 2u);
  for (std::size_t i = 1; i < w.size(); i++) EXPECT_NE(w[i], w[i - 1]);
  for (std::uint32_t v : w) EXPECT_TRUE(v == 0x2000065u || v == 0x2000063u) << std::hex << v;
}

// The 0x620 word of the upload by the current channel's flags: 5 GHz OFDM takes the length in
// bytes and rate 0x3B, the others the length in bits with 0x400 or 0x1B.
TEST_P(RegChipOps, BeaconLengthAndRateWordByChannel) {
  Attach();
  KYR_HAL_PRIV(ah_)->ah_opmode = 0;
  Passive([&] { ah_->ops.BeaconInit(ah_, 0, 0x800064); });
  Settle();
  // For 100 bytes the length field is 100 in the two rows with 0x3B and 800 in the others, which
  // count bits.
  struct Row {
    ULONG flags;
    std::uint32_t word;
  } rows[] = {{0x140, 100u << 16 | 0x3B},  {0x10100, 100u << 16 | 0x3B}, {0xA0, 800u << 16 | 0x400},
              {0xC0, 800u << 16 | 0x400},  {0x10080, 800u << 16 | 0x400}, {0xD0, 800u << 16 | 0x1B},
              {0x80, 800u << 16 | 0x400}};
  std::vector<UCHAR> beacon(100, 0x5A);
  // Each row waits for one more load than before, so its word is read after its own upload and not
  // after the previous one.
  int loads = dev().beacon_loads();
  for (const Row& r : rows) {
    rc()->curChan.channelFlags = r.flags;
    Passive([&] { kv3302() ? kv3302CopyBeacon(ah_, beacon.data(), 100) : kv3303CopyBeacon(ah_, beacon.data(), 100); });
    ASSERT_TRUE(machine_.RunUntil([&] { return dev().beacon_loads() == loads + 1; }, 500 * plat::kMs)) << std::hex << r.flags;
    loads++;
    Settle();
    EXPECT_EQ(Reg32(0x620), r.word) << "flags " << std::hex << r.flags;
  }
}

// SetStationBeaconTimers writes 0x520 = interval (beaconing off) only when something changes.
TEST_P(RegChipOps, StationBeaconTimersWriteOnAChangeOnly) {
  Attach();
  // Returns just the writes caused by this call, since the mark is taken afresh each time; the
  // interval, threshold and mode kept by the HAL carry over from call to call.
  auto apply = [&](std::uint32_t interval, std::uint16_t threshold) {
    UCHAR bs[32] = {};  // the driver core's beacon state: interval word at 8, threshold at 26
    std::memcpy(bs + 8, &interval, 4);
    std::memcpy(bs + 26, &threshold, 2);
    const std::size_t mark = dev().journal().size();
    Passive([&] { ah_->ops.SetStationBeaconTimers(ah_, reinterpret_cast<const kyr_beacon_state*>(bs)); });
    Settle();
    return BeaconWrites(dev(), mark);
  };
  using V = std::vector<std::uint32_t>;
  EXPECT_EQ(apply(100, 10), V{}) << "the attach's interval and threshold";
  EXPECT_EQ(apply(0x30000 | 200, 10), V{200}) << "the interval is the low 16 bits";
  EXPECT_EQ(rc()->beaconInterval, 200u);
  EXPECT_EQ(apply(200, 10), V{});
  EXPECT_EQ(apply(200, 40), V{200}) << "a new threshold";
  EXPECT_EQ(rc()->bmissThreshold, 40);
  // BeaconInit is given interval 0xC8 = 200 and turns beaconing on. The next call repeats interval
  // and threshold, but still has to write 200, because the mode changes.
  KYR_HAL_PRIV(ah_)->ah_opmode = 0;
  Passive([&] { ah_->ops.BeaconInit(ah_, 0, 0x8000C8); });
  Settle();
  EXPECT_EQ(rc()->beaconMode, 0x2000000u);
  EXPECT_EQ(apply(200, 40), V{200}) << "beaconing stops";
  EXPECT_EQ(rc()->beaconMode, 0u);
}

// KV3302 uploads a beacon only while beaconing ad hoc (the pending bit is taken anyway); KV3303
// in any mode.
TEST_P(RegChipOps, BeaconUploadByMode) {
  Attach();
  std::vector<UCHAR> beacon(60, 0x33);
  // KV3302 loads only in the last of the three modes; KV3303 loads in all three. The pending bit
  // must go in each, or a beacon held back here could still be uploaded under a later mode.
  for (ULONG mode : {0x1000000u, 0u, 0x2000000u}) {
    SCOPED_TRACE(mode);
    rc()->beaconMode = mode;
    const int loads = dev().beacon_loads();
    Passive([&] { kv3302() ? kv3302CopyBeacon(ah_, beacon.data(), 60) : kv3303CopyBeacon(ah_, beacon.data(), 60); });
    machine_.RunFor(100 * plat::kMs);
    EXPECT_EQ(rc()->beaconFlags & KH_BCN_PENDING, 0) << "taken by the tick";
    EXPECT_EQ(dev().beacon_loads(), loads + ((!kv3302() || mode == 0x2000000) ? 1 : 0));
  }
}

// KV3302 waits for the FIFO's bit 1 at most 301 sleeps of 1 ms, then uploads regardless.
TEST_P(RegChipOps, Kv3302BeaconWaitGivesUpAfter301Sleeps) {
  if (!kv3302()) GTEST_SKIP() << "KV3303 does not poll 0x694";
  Attach();
  rc()->beaconMode = 0x2000000;
  int reads = 0;
  // Forces bit 1 on in each read of 0x694, so the wait sees a FIFO that stays busy, and counts the
  // reads.
  dev().on_read = [&](std::uint16_t address, std::uint16_t& value) {
    if (address != 0x9694) return;
    reads++;
    value |= 0x2;  // never empties
  };
  std::vector<UCHAR> beacon(60, 0x44);
  const int loads = dev().beacon_loads();
  Passive([&] { kv3302CopyBeacon(ah_, beacon.data(), 60); });
  const plat::VTime t0 = machine_.Now();
  ASSERT_TRUE(machine_.RunUntil([&] { return dev().beacon_loads() == loads + 1; }, 2 * plat::kSec));
  const plat::VTime took = machine_.Now() - t0;
  // The hook refers to locals of this test, so it is taken off before they go away.
  dev().on_read = nullptr;
  // 301 sleeps of 1 ms set the lower bound; the upper one leaves room for the reads and the upload
  // itself.
  EXPECT_GE(took, 301 * plat::kMs);
  EXPECT_LT(took, 400 * plat::kMs);
  EXPECT_GE(reads, 302) << "a read before each of the 301 sleeps and after the last";
  EXPECT_LE(reads, 304);
  EXPECT_EQ(dev().beacon(), std::vector<std::uint8_t>(beacon.begin(), beacon.end())) << "uploaded regardless";
}

// Mode 8 sets bit 0 even with no filter bits; mode 1 sets it only with 0x20, which the 0x1F row
// shows by having the five bits below it. Bit 16 is added when the chip is not at high speed, so
// mode 8 there gives 0x10001.
TEST_P(RegChipOps, ReceiveFilterRegister) {
  Attach();
  struct Row {
    ULONG opmode, bits;
    std::uint8_t usb2;
    std::uint32_t value;
  } rows[] = {{8, 0, 0, 0x10001}, {8, 0, 1, 1}, {1, 0x20, 1, 1}, {1, 0x1F, 1, 0}, {1, 0, 0, 0x10000}};
  for (const Row& r : rows) {
    KYR_HAL_PRIV(ah_)->ah_opmode = r.opmode;
    rc()->kh_IsUSB2_0 = r.usb2;
    Passive([&] { ah_->ops.SetRxFilter(ah_, r.bits); });
    Settle();
    EXPECT_EQ(Reg32(0x674), r.value) << "mode " << r.opmode << " bits " << r.bits;
  }
}

TEST_P(RegChipOps, RadioSwitchPollsTurnTheRadioAndLedOff) {
  Attach();
  ULONG got = 0;
  // Starts at 1 so that the 0 below has to come from the poll.
  UCHAR changed = 1;
  Passive([&] {
    got = ah_->ops.GpioGet(ah_, 0);
    changed = kv3302() ? kv3302PollRadioSwitch(ah_) : kv3303PollRadioSwitch(ah_);
  });
  EXPECT_EQ(got, 0xFFFFFFFFu) << "radioSwitch 0";
  EXPECT_EQ(changed, 0);

  Tunables t(+[](kyr_hal_params& p) { p.radioSwitch = 1; });
  auto poll = [&] {
    UCHAR c = 0;
    Passive([&] { c = kv3302() ? kv3302PollRadioSwitch(ah_) : kv3303PollRadioSwitch(ah_); });
    return c;
  };
  EXPECT_EQ(poll(), 1) << "the first poll reads the switch on and stores it";
  EXPECT_EQ(poll(), 0);
  Passive([&] { ah_->ops.SetLedState(ah_, 6); });
  dev().SetRadioSwitch(false);
  EXPECT_EQ(poll(), 1);
  EXPECT_EQ(poll(), 0);
  Settle();
  EXPECT_FALSE(dev().rf().front_end_on()) << "the switch turned the front end off";
  Passive([&] { got = ah_->ops.GpioGet(ah_, 0); });
  // GpioGet is 1 with the radio switched off and 0 with it on, the reverse of the input bit in
  // 0x85C0.
  EXPECT_EQ(got, 1u);
  const std::size_t leds = dev().led_timeline().size();
  Passive([&] { kv3302() ? kv3302LedDrive(ah_) : kv3303LedDrive(ah_); });
  Settle();
  ASSERT_GT(dev().led_timeline().size(), leds);
  EXPECT_EQ(dev().led_timeline().back().address, 0x9644);
  EXPECT_EQ(dev().led_timeline().back().value, 0) << "LED dark";
  EXPECT_EQ(dev().Reg(0x85C0) & 1, 0) << "LED writes leave the switch input alone";
  dev().SetRadioSwitch(true);
  EXPECT_EQ(poll(), 1);
  Settle();
  EXPECT_TRUE(dev().rf().front_end_on()) << "and on again";
  Passive([&] { got = ah_->ops.GpioGet(ah_, 0); });
  EXPECT_EQ(got, 0u);
}

// Pin 0: GpioCfgOutput clears bit 8 of 0x85C0 and keeps the rest; other pins are left alone,
// read 0 through ReadSwitch and 0xFFFFFFFF through GpioGet; no poll inside a Reset.
TEST_P(RegChipOps, GpioPinsAndNoPollInsideAReset) {
  Tunables t(+[](kyr_hal_params& p) { p.radioSwitch = 1; });
  Attach();
  dev().SetReg(0x85C0, 0x0301);
  HAL_BOOL ok = FALSE;
  Passive([&] { ok = ah_->ops.GpioCfgOutput(ah_, 0); });
  Settle();
  EXPECT_TRUE(ok);
  EXPECT_EQ(dev().Reg(0x85C0), 0x0201) << "bit 8 cleared";
  const std::size_t mark = dev().journal().size();
  Passive([&] { ok = ah_->ops.GpioCfgOutput(ah_, 1); });
  Settle();
  EXPECT_TRUE(ok);
  EXPECT_EQ(dev().journal().size(), mark) << "pin 1: nothing";
  UCHAR pin0 = 9, pin1 = 9;
  ULONG get1 = 0;
  Passive([&] {
    pin0 = kv3302() ? kv3302ReadSwitch(ah_, 0) : kv3303ReadSwitch(ah_, 0);
    pin1 = kv3302() ? kv3302ReadSwitch(ah_, 1) : kv3303ReadSwitch(ah_, 1);
    get1 = ah_->ops.GpioGet(ah_, 1);
  });
  EXPECT_EQ(pin0, 1);
  EXPECT_EQ(pin1, 0);
  EXPECT_EQ(get1, 0xFFFFFFFFu);
  // The switch moves to off while the chip is inside its Reset: no poll answers until it is out.
  auto poll = [&] {
    UCHAR c = 0;
    Passive([&] { c = kv3302() ? kv3302PollRadioSwitch(ah_) : kv3303PollRadioSwitch(ah_); });
    return c;
  };
  EXPECT_EQ(poll(), 1) << "first poll stores the input";
  dev().SetRadioSwitch(false);
  // While inReset is set the poll reports no change and leaves radioOff alone, so the change is
  // not lost: the first poll afterwards finds it.
  rc()->inReset = 1;
  EXPECT_EQ(poll(), 0);
  EXPECT_EQ(rc()->radioOff, 0);
  rc()->inReset = 0;
  EXPECT_EQ(poll(), 1);
  EXPECT_EQ(rc()->radioOff, 1);
}

// LED outputs after SetLedState(state) and drives - 1 more drive calls, as {address, value}
// (0x9644 method A, 0x85C0 method C) and bytes to port 0x44C4 (method B).
struct LedCase {
  const char* name;
  // Vendor and product words pick the wiring, and rf_flags also decides for method C: 0x10 has
  // bits 4-5 = 1, while 0x20 has 2 there and falls back to A.
  std::uint16_t vendor, product, rf_flags;
  ULONG state;
  int drives;
  bool radio_off_after;  // then the switch turns the radio off and `drives` more calls follow
  std::vector<std::pair<std::uint16_t, std::uint16_t>> writes;
  std::vector<std::uint8_t> port;
};

TEST_P(RegChipOps, LedMethodsAsTables) {
  using W = std::vector<std::pair<std::uint16_t, std::uint16_t>>;
  // In the link case SetLedState is call 1 and writes 0x300, calls 2 to 10 find the LED lit and
  // write nothing, call 11 writes 0 and call 12 lights it again.
  const LedCase cases[] = {
      {"A, link: ten lit calls, one dark", 0, 0, 0, 3, 12, false, W{{0x9644, 0x300}, {0x9644, 0}, {0x9644, 0x300}}, {}},
      {"A, activity without frames: lit on the first even pass", 0, 0, 0, 6, 6, false, W{{0x9644, 0x300}}, {}},
      {"A, state 7 is off", 0, 0, 0, 7, 3, false, W{{0x9644, 0}, {0x9644, 0}, {0x9644, 0}}, {}},
      {"A, radio off: dark on every call", 0, 0, 0, 6, 2, true, W{{0x9644, 0x300}, {0x9644, 0}, {0x9644, 0}}, {}},
      {"B, steady", 0x3E10, 0x2010, 0, 6, 5, true, W{}, {0x05, 0x04}},
      {"B, state 7", 0x3E10, 0x2010, 0, 7, 3, false, W{}, {}},
      {"C, steady: written once per change", 0x3E41, 0x0211, 0x10, 6, 5, true, W{{0x85C0, 0x100}, {0x85C0, 0x101}}, {}},
      {"C needs RF flags bits 4-5 = 1, else A", 0x3E41, 0x0210, 0x20, 1, 1, false, W{{0x9644, 0x300}}, {}},
  };
  Tunables t(+[](kyr_hal_params& p) { p.radioSwitch = 1; });
  Attach();
  auto poll = [&] { Passive([&] { kv3302() ? kv3302PollRadioSwitch(ah_) : kv3303PollRadioSwitch(ah_); }); };
  auto drive = [&](int n) {
    for (int i = 0; i < n; i++) {
      Passive([&] { kv3302() ? kv3302LedDrive(ah_) : kv3303LedDrive(ah_); });
      Settle();
    }
  };
  auto set16 = [&](ULONG off, std::uint16_t v) {
    rc()->eeImage[off] = static_cast<std::uint8_t>(v);
    rc()->eeImage[off + 1] = static_cast<std::uint8_t>(v >> 8);
  };
  for (const LedCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The adapter's wiring from its EEPROM's USB words and RF flags; the LED dark and counts clear.
    set16(KH_EE_USB_VENDOR, c.vendor);
    set16(KH_EE_USB_PRODUCT, c.product);
    set16(KH_EE_RFFLAGS, c.rf_flags);
    // The case before may have left the radio off, so the switch goes on and is polled before the
    // LED fields are cleared and the output counts are marked.
    dev().SetRadioSwitch(true);
    poll();
    rc()->ledOn = 0;
    rc()->ledBlinkCount = 0;
    // Method A tells even passes from odd ones, so a case must start from 0 to give the listed
    // writes.
    rc()->ledPassCount = 0;
    rc()->txActivity = 0;
    const std::size_t leds = dev().led_timeline().size();
    const std::size_t ports = adapter_->port_writes().size();
    Passive([&] { ah_->ops.SetLedState(ah_, c.state); });
    Settle();
    // SetLedState drives the LED once itself, hence one call less here.
    drive(c.drives - 1);
    if (c.radio_off_after) {
      dev().SetRadioSwitch(false);
      poll();
      drive(c.drives);
    }
    W got;
    for (std::size_t i = leds; i < dev().led_timeline().size(); i++)
      got.push_back({dev().led_timeline()[i].address, dev().led_timeline()[i].value});
    EXPECT_EQ(got, c.writes);
    std::vector<std::uint8_t> port;
    for (std::size_t i = ports; i < adapter_->port_writes().size(); i++)
      if (adapter_->port_writes()[i].port == 0x44C4) port.push_back(adapter_->port_writes()[i].value);
    EXPECT_EQ(port, c.port);
  }
}

// Method A in the activity state: lit on even passes, dark on an odd pass after frames went out.
TEST_P(RegChipOps, LedActivityBlinkFollowsTheTransmittedFrames) {
  Attach();
  rc()->ledOn = 0;
  rc()->ledPassCount = 0;
  rc()->txActivity = 0;
  const std::size_t leds = dev().led_timeline().size();
  // Adds the frames before the call, as if they had gone out since the last one. An odd pass that
  // finds some turns the LED dark, and the counter is expected back at 0 at the end.
  auto drive = [&](ULONG frames) {
    rc()->txActivity += frames;
    Passive([&] { kv3302() ? kv3302LedDrive(ah_) : kv3303LedDrive(ah_); });
    Settle();
  };
  Passive([&] { ah_->ops.SetLedState(ah_, 6); });  // pass 1, odd, no frames: nothing
  Settle();
  drive(0);  // 2: lit
  drive(2);  // 3: frames: dark
  drive(0);  // 4: lit
  drive(0);  // 5: no frames: stays lit
  drive(0);  // 6: already lit
  std::vector<std::uint16_t> got;
  for (std::size_t i = leds; i < dev().led_timeline().size(); i++) got.push_back(dev().led_timeline()[i].value);
  EXPECT_EQ(got, (std::vector<std::uint16_t>{0x300, 0, 0x300}));
  EXPECT_EQ(rc()->txActivity, 0u);
}

INSTANTIATE_TEST_SUITE_P(Chips, RegChipOps, ::testing::Values(0x3302, 0x3303),
                         [](const ::testing::TestParamInfo<std::uint16_t>& i) { return std::string(ChipName(i.param)); });

}  // namespace
}  // namespace regchiptest
