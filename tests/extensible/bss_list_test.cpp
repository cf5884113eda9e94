// The BSS list: entries made and refreshed from what access points and peers on the medium send
// (through the receive side of the test 802.11 layer), their PHY types, the capacity and the
// recycling of old entries, the link of the AP in use, the OS's BSS list and the flush.
#include <gtest/gtest.h>
#include <platform/faults.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "fakes/test_air.h"
#include "host.h"
#include "station_fixture.h"
#include "world/access_point.h"
#include "winvista/mp_ie.h"
#include "world/adhoc_peer.h"

namespace {

using statest::BssFrame;
using statest::GNetwork;
using statest::StationTest;

// Walks the circular list from the head's Flink until it comes back to the head, so an empty list,
// whose Flink is the head itself, gives an empty vector. The vector keeps list order, which the
// tests use to tell first from last. It takes no references: a pointer in it is good only while
// the entry stays on the list.
std::vector<PSTA_BSS_ENTRY> Entries(PSTA_CONTEXT sta) {
  std::vector<PSTA_BSS_ENTRY> v;
  for (PLIST_ENTRY l = sta->BssList.ListHead.Flink; l != &sta->BssList.ListHead; l = l->Flink)
    v.push_back(CONTAINING_RECORD(l, STA_BSS_ENTRY, ListEntry));
  return v;
}

// Builds the string from SsidLength, since Ssid is a counted array and not a terminated string; a
// hidden entry with length 0 gives "".
std::string SsidOf(PSTA_BSS_ENTRY e) { return std::string(reinterpret_cast<const char*>(e->Ssid), e->SsidLength); }

// Searches the entry's elements (Ies), not the whole body. The tests use it with the TIM element,
// which beacons carry and probe responses do not, to tell which kind of frame the stored body came
// from.
bool HasElement(PSTA_BSS_ENTRY e, UCHAR id) {
  UCHAR len = 0;
  const UCHAR* body = nullptr;
  return MpIeFindElement(e->Ies, e->IesLength, id, &len, &body) == STATUS_SUCCESS;
}

// A station with a radio on the medium.
class AirTest : public StationTest {
 protected:
  // The order matters: the medium is built on the fixture's machine, and the receive side needs
  // both the medium and the station that StationTest::SetUp made. It listens on channel 6 until a
  // test tunes it elsewhere.
  void SetUp() override {
    StationTest::SetUp();
    medium_ = std::make_unique<sim::Medium>(machine());
    air_ = std::make_unique<stafake::Air>(*medium_, sta_, 6);
  }
  // Tears down in reverse: access points and peers were built on *medium_, so they must go before
  // it, and the medium goes before the fixture whose machine it was built on.
  void TearDown() override {
    aps_.clear();
    peers_.clear();
    air_.reset();
    medium_.reset();
    StationTest::TearDown();
  }
  // The returned reference stays valid when later calls make the vector grow, because the vector
  // holds pointers and the access points themselves do not move.
  sim::AccessPoint& Ap(sim::ApConfig c) {
    aps_.push_back(std::make_unique<sim::AccessPoint>(*medium_, std::move(c)));
    return *aps_.back();
  }
  // Uses EXPECT because a gtest ASSERT cannot be used in a function that returns a value. It
  // returns null for an empty list, so callers must check the result before using it.
  PSTA_BSS_ENTRY Only() {
    auto e = Entries(sta_);
    EXPECT_EQ(e.size(), 1u);
    return e.empty() ? nullptr : e[0];
  }

  std::unique_ptr<sim::Medium> medium_;
  std::unique_ptr<stafake::Air> air_;
  std::vector<std::unique_ptr<sim::AccessPoint>> aps_;
  std::vector<std::unique_ptr<sim::AdhocPeer>> peers_;
};

// One transmitter gets two entries here because the SSID is part of what identifies an entry: the
// beacon hides the name and the directed probe response reveals it. Bodies stay apart, while signs
// of life from the shared transmitter refresh both.
TEST_F(AirTest, HiddenBeaconAndNamedProbeResponseGiveTwoEntriesThatCrossOnlyInTimingAndLink) {
  sim::ApConfig c;
  c.ssid = "backroom";
  c.hidden = true;
  sim::AccessPoint& ap = Ap(c);
  machine().RunFor(250 * plat::kMs);
  PSTA_BSS_ENTRY hidden = Only();
  ASSERT_NE(hidden, nullptr);
  EXPECT_EQ(hidden->SsidLength, 0u);
  EXPECT_TRUE(HasElement(hidden, sim::wifi::kEidTim));  // a beacon body

  // A probe that names the network makes the hidden access point answer with its SSID, which its
  // beacons leave out.
  air_->Probe("backroom");
  machine().RunFor(20 * plat::kMs);
  auto entries = Entries(sta_);
  ASSERT_EQ(entries.size(), 2u);
  // New entries join at the tail, so the named entry follows the hidden one that the beacons made
  // first.
  PSTA_BSS_ENTRY named = entries[1];
  EXPECT_EQ(SsidOf(named), "backroom");
  EXPECT_FALSE(HasElement(named, sim::wifi::kEidTim));  // a probe-response body
  EXPECT_EQ(std::memcmp(named->TransmitterAddress, hidden->TransmitterAddress, 6), 0);
  // Taken as a copy, because an entry is updated in place and a pointer into its buffer would show
  // the new bytes and prove nothing.
  const std::vector<UCHAR> probeBody(named->Buffer, named->Buffer + named->BodyLength);
  const std::vector<UCHAR> beaconIes(hidden->Ies, hidden->Ies + hidden->IesLength);

  // Beacons only, weaker now: the named entry keeps its body but follows timing and link.
  medium_->SetPathLoss(ap.radio(), air_->radio(), 70);
  const ULONGLONG before = named->HostTimestamp;
  machine().RunFor(350 * plat::kMs);
  EXPECT_GT(named->HostTimestamp, before);
  // LinkValue is in 1/128 dB: a frame heard at 25 dB gives 25 * 128 = 3200. After the new path
  // loss both entries must show the value of the last beacon heard.
  EXPECT_EQ(named->LinkValue, air_->heard().back().signal_db * 128);
  EXPECT_EQ(named->LinkValue, hidden->LinkValue);
  EXPECT_EQ(std::vector<UCHAR>(named->Buffer, named->Buffer + named->BodyLength), probeBody);
  // The timestamp lies in the fixed part of a frame, but the named entry takes it from the beacon
  // without taking the beacon's body, so both entries now agree on it.
  EXPECT_EQ(named->Timestamp, hidden->Timestamp);

  // A named probe response: the hidden entry keeps its beacon elements.
  const ULONGLONG hiddenBefore = hidden->HostTimestamp;
  // The same check in the other direction: the probe response refreshes the hidden entry's host
  // time, but its TIM element must survive. The count of two shows that the second response found
  // the named entry again.
  air_->Probe("backroom");
  machine().RunFor(20 * plat::kMs);
  EXPECT_GT(hidden->HostTimestamp, hiddenBefore);
  EXPECT_TRUE(HasElement(hidden, sim::wifi::kEidTim));
  EXPECT_EQ(Entries(sta_).size(), 2u);
}

// ---- PHY types --------------------------------------------------------------------------------

struct PhyCase {
  // Becomes the suffix of the generated test name, so it must be unique in the table and made of
  // characters gtest allows there.
  const char* name;
  int channel;
  // Rates in units of 500 kb/s: 2 is 1 Mb/s, 11 is 5.5 Mb/s and 108 is 54 Mb/s. The first one must
  // exist, as the test makes it the only basic rate.
  std::vector<int> rates;
  // Without a value the access point sends no HT elements.
  std::optional<sim::ApHt> ht;
  bool truncated;      // the HT elements are written one byte long
  bool dupIe;          // the interface takes the standard HT elements
  // Mode numbers the radio supports; each becomes the bit 1 << mode in ic_modecaps. The expected
  // type depends on these as well as on what the access point announces.
  std::vector<ULONG> modes;
  // Expected type: 4 is OFDM, 5 HR/DSSS and 6 ERP. The values from 0x80000000 up are HT types that
  // also tell the band and the channel width, for example 0x80000003 for 20 MHz on channel 6.
  ULONG phyType;
};

class PhyTypes : public AirTest, public ::testing::WithParamInterface<PhyCase> {};

// The radio's modes and the HT source are set before the access point exists, so that the first
// beacon is already judged by them. One entry must result, with type, channel and centre frequency
// derived from the beacon.
TEST_P(PhyTypes, FromTheElementsAndTheBandHeard) {
  const PhyCase& p = GetParam();
  sta_->Ic.ic_modecaps = 1;
  // Bit 0 stays set from the line above, and the modes are added to it. The cast is needed because
  // the field is narrower than the shifted value.
  for (ULONG m : p.modes) sta_->Ic.ic_modecaps |= static_cast<USHORT>(1u << m);
  sta_->Vap.iv_ht_dup_ie = p.dupIe;
  air_->Tune(p.channel);
  sim::ApConfig c;
  c.channel = p.channel;
  c.rates = p.rates;
  c.basic_rates = {p.rates[0]};
  sim::AccessPoint& ap = Ap(c);
  // The HT content is set on the access point after it is built but before the machine runs, so no
  // beacon goes out without it.
  ap.content().ht = p.ht;
  if (p.truncated) {
    // Elements 45 (HT Capabilities) and 61 (HT Operation) are cut to a single byte, too short for
    // the fields that an HT type would be read from.
    for (std::uint8_t id : {45, 61}) ap.faults().short_elements.push_back({id, 1, -1, {0x02}});
  }
  machine().RunFor(250 * plat::kMs);
  PSTA_BSS_ENTRY e = Only();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->PhyType, p.phyType);
  EXPECT_EQ(e->Channel, p.channel);
  EXPECT_EQ(e->ChCenterFrequency, (ULONG)sim::ChannelFrequency(p.channel));
}

const std::vector<int> kB{2, 4, 11, 22};
// Eight rates fit into the Supported Rates element, so no Extended Supported Rates element is
// needed. This checks that an OFDM rate in the first element is enough for ERP.
const std::vector<int> kG8{2, 4, 11, 22, 12, 18, 24, 36};  // no extended rates
const std::vector<int> kG{2, 4, 11, 22, 12, 18, 24, 36, 48, 72, 96, 108};
const std::vector<int> kA{12, 18, 24, 36, 48, 72, 96, 108};
const std::vector<ULONG> kBg{IEEE80211_MODE_11B, IEEE80211_MODE_11G};
const std::vector<ULONG> kBgHt{IEEE80211_MODE_11B, IEEE80211_MODE_11G, IEEE80211_MODE_11NG_HT20,
                               IEEE80211_MODE_11NG_HT40PLUS, IEEE80211_MODE_11NG_HT40MINUS};
// No 40 MHz modes, so a 40 MHz access point has to fall back to the 20 MHz type.
const std::vector<ULONG> kBgHt20{IEEE80211_MODE_11B, IEEE80211_MODE_11G, IEEE80211_MODE_11NG_HT20};
// Has 40 MHz with the secondary channel above but not below, which the last row of the table
// relies on.
const std::vector<ULONG> kAHt{IEEE80211_MODE_11A, IEEE80211_MODE_11NA_HT20, IEEE80211_MODE_11NA_HT40PLUS};

// Describes an access point's HT elements. The offset is 1 for a secondary channel above, 3 for
// one below and 0 for none. Ht(true, 3) gives capability 0x016E, offset 3 and width40 set;
// Ht(false, 0) gives 0x016C and a plain 20 MHz network. The last two arguments choose the standard
// elements, the vendor copies or both.
sim::ApHt Ht(bool wide, int offset, bool standard = true, bool vendor = false) {
  sim::ApHt h;
  h.capability = wide ? 0x016E : 0x016C;  // bit 0x0002: 20/40 MHz
  h.secondary_offset = static_cast<std::uint8_t>(offset);
  h.width40 = wide && offset != 0;
  h.standard = standard;
  h.vendor = vendor;
  return h;
}

// Neighbouring rows differ in one condition, so a failure points at one rule. Ht(true, 1) gives
// 0x80000006 on a radio with 40 MHz modes, 0x80000003 on one with only HT20 and 6 on one without
// HT. With iv_ht_dup_ie off, the same standard elements that gave 0x80000007 give 6 unless the
// vendor copy is there too.
const PhyCase kPhyCases[] = {
    {"ElevenBOnly", 6, kB, std::nullopt, false, false, kBg, 5},
    {"ElevenGWithoutExtendedRates", 6, kG8, std::nullopt, false, false, kBg, 6},
    {"SixMegabitsAmongTheSupportedRates", 6, {2, 4, 12}, std::nullopt, false, false, kBg, 6},
    {"ElevenGWithExtendedRates", 6, kG, std::nullopt, false, false, kBg, 6},
    {"ElevenGOnAnElevenBRadio", 6, kG, std::nullopt, false, false, {IEEE80211_MODE_11B}, 5},
    {"ElevenGWithoutExtendedRatesOnAnElevenBRadio", 6, kG8, std::nullopt, false, false, {IEEE80211_MODE_11B}, 5},
    {"Ht20", 6, kG, Ht(false, 0), false, true, kBgHt, 0x80000003u},
    {"Ht40Above", 6, kG, Ht(true, 1), false, true, kBgHt, 0x80000006u},
    {"Ht40Below", 6, kG, Ht(true, 3), false, true, kBgHt, 0x80000007u},
    {"Ht40AboveOnAnHt20Radio", 6, kG, Ht(true, 1), false, true, kBgHt20, 0x80000003u},
    {"HtOnARadioWithoutHt", 6, kG, Ht(true, 1), false, true, kBg, 6},
    {"VendorHtWhenDuplicatesAreOff", 6, kG, Ht(true, 3, true, true), false, false, kBgHt, 0x80000007u},
    {"StandardHtIgnoredWhenDuplicatesAreOff", 6, kG, Ht(true, 3), false, false, kBgHt, 6},
    {"TruncatedHtElementsAreNoHt", 6, kG8, Ht(true, 1), true, true, kBgHt, 6},
    {"FiveGigahertzOfdm", 36, kA, std::nullopt, false, false, kAHt, 4},
    {"FiveGigahertzHt20", 36, kA, Ht(false, 0), false, true, kAHt, 0x80000002u},
    {"FiveGigahertzHt40Above", 36, kA, Ht(true, 1), false, true, kAHt, 0x80000004u},
    {"FiveGigahertzHt40BelowWithoutThatMode", 36, kA, Ht(true, 3), false, true, kAHt, 0x80000002u},
};
INSTANTIATE_TEST_SUITE_P(Air, PhyTypes, ::testing::ValuesIn(kPhyCases),
                         [](const auto& i) { return std::string(i.param.name); });

// In an IBSS the BSSID belongs to the network and not to the station that sends, so the entry must
// keep the two addresses apart; with an access point they are the same.
TEST_F(AirTest, IbssPeerGivesAnIndependentEntryWithItsBssid) {
  sim::AdhocConfig c;
  c.channel = 6;
  peers_.push_back(std::make_unique<sim::AdhocPeer>(*medium_, c));
  machine().RunFor(300 * plat::kMs);
  PSTA_BSS_ENTRY e = Only();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->BssType, 2u);
  EXPECT_EQ(SsidOf(e), "kvadhoc");
  EXPECT_EQ(e->PhyType, 5u);
  EXPECT_NE(std::memcmp(e->Bssid, e->TransmitterAddress, 6), 0);  // address 3, the IBSS's BSSID
  // Masks the two flag bits of the first address byte: 0x02, locally administered, must be set and
  // 0x01, group address, must be clear, as for a BSSID made up by a station.
  EXPECT_EQ(e->Bssid[0] & 0x03, 0x02);
}

// A frame with broken elements must be refused as a whole: neither the body nor the host time of
// the known entry may move, so such frames cannot keep an entry young.
TEST_F(AirTest, MalformedElementsChangeNothing) {
  sim::ApConfig c;
  Ap(c);
  machine().RunFor(150 * plat::kMs);
  PSTA_BSS_ENTRY e = Only();
  ASSERT_NE(e, nullptr);
  const std::vector<UCHAR> body(e->Buffer, e->Buffer + e->BodyLength);
  const ULONGLONG at = e->HostTimestamp;
  aps_[0]->faults().malformed_elements = true;
  machine().RunFor(300 * plat::kMs);
  // Shows that frames did arrive and were refused. Without it the unchanged entry could just mean
  // that nothing was heard.
  EXPECT_EQ(air_->heard().back().status, NDIS_STATUS_NOT_ACCEPTED);
  EXPECT_EQ(e->HostTimestamp, at);
  EXPECT_EQ(std::vector<UCHAR>(e->Buffer, e->Buffer + e->BodyLength), body);
}

TEST_F(AirTest, TheApInUseTakesItsLinkFromTheBssNode) {
  sim::ApConfig a;
  Ap(a);
  sim::ApConfig b;
  b.ssid = "other";
  // A different last byte makes this a second BSS beside the one with the default address.
  b.bssid.b[5] = 2;
  Ap(b);
  machine().RunFor(150 * plat::kMs);
  auto entries = Entries(sta_);
  ASSERT_EQ(entries.size(), 2u);
  sta_->CurrentAp = entries[0];
  // Stands for the reference that goes with being the current AP. The release at the end of the
  // test pairs with it, after CurrentAp has been cleared.
  InterlockedIncrement(&entries[0]->RefCount);
  // 20 * 128 + 17 = 2577 is no multiple of 128, so it cannot come from a frame's signal_db * 128.
  // Finding it in the entry proves that the value was taken from the node.
  stafake::L().bss_rssi_raw = 20 * 128 + 17;
  machine().RunFor(110 * plat::kMs);
  EXPECT_EQ(entries[0]->LinkValue, 20 * 128 + 17);
  // The entry that is not in use still follows the strength of the frames.
  EXPECT_EQ(entries[1]->LinkValue, air_->heard().back().signal_db * 128);
  sta_->CurrentAp = nullptr;
  StaReleaseBssEntry(entries[0]);
}

// ---- capacity and recycling -------------------------------------------------------------------

TEST_F(AirTest, TheTwoHundredFiftySeventhIsNotRecordedUntilAnOldEntryIsThirtySecondsIdle) {
  // 257 access points whose beacons are spread over the interval, so that each is heard.
  for (int i = 0; i < 257; ++i) {
    sim::ApConfig c;
    c.ssid = "net" + std::to_string(i);
    // The index is split over two bytes, because one byte would give number 256 the address of
    // number 0.
    c.bssid = sim::MacAddr{{0x02, 0x10, 0x00, 0x00, (std::uint8_t)(i >> 8), (std::uint8_t)i}};
    // 2000 time units are 2.048 s, long enough to hold 257 beacons without crowding.
    c.beacon_interval_tu = 2000;
    c.wme = false;
    // Shifts each clock by 7.9 ms against the one before. The last offset is 256 * 7900 =
    // 2,022,400 microseconds, still inside the interval of 2,048,000, so the beacons spread over
    // it without wrapping round.
    Ap(c).radio().SetTsf(static_cast<std::uint64_t>(i) * 7900);
  }
  // Covers two full beacon intervals, so each access point gets its turn; whichever finds the list
  // full is refused with STATUS_INSUFFICIENT_RESOURCES.
  machine().RunFor(5 * plat::kSec);
  EXPECT_EQ(sta_->BssList.Count, 256u);
  EXPECT_TRUE(std::any_of(air_->heard().begin(), air_->heard().end(),
                          [](const auto& h) { return h.status == STATUS_INSUFFICIENT_RESOURCES; }));
  auto entries = Entries(sta_);
  // The head of the list has been there longest and is the first choice for recycling. The second
  // is noted because it must be taken once the first is held.
  PSTA_BSS_ENTRY oldest = entries[0], second = entries[1];
  const std::string oldestSsid = SsidOf(oldest), secondSsid = SsidOf(second);
  InterlockedIncrement(&oldest->RefCount);  // in use: not recyclable

  for (auto& ap : aps_) ap->SetSilent(true);
  // With all access points silent, 31 s takes the entries past the 30 s idle limit.
  machine().RunFor(31 * plat::kSec);
  sim::ApConfig late;
  late.ssid = "late";
  late.bssid = sim::MacAddr{{0x02, 0x20, 0, 0, 0, 1}};
  Ap(late);
  machine().RunFor(150 * plat::kMs);
  EXPECT_EQ(air_->heard().back().status, STATUS_SUCCESS);
  entries = Entries(sta_);
  EXPECT_EQ(entries.size(), 256u);
  EXPECT_EQ(SsidOf(entries.back()), "late");
  // Comparing pointers shows that recycling reuses the record instead of allocating one, and moves
  // it to the tail. The held entry keeps its place at the head.
  EXPECT_EQ(second, entries.back());  // the same record, reused
  EXPECT_EQ(SsidOf(entries[0]), oldestSsid);
  for (auto* e : entries) EXPECT_NE(SsidOf(e), secondSsid);
  StaReleaseBssEntry(oldest);
}

TEST_F(StationTest, AFullListOfRecentEntriesRefusesANewOne) {
  // The last address byte runs from 0 to 255, giving 256 distinct networks, exactly the capacity.
  for (int i = 0; i < 256; ++i) ASSERT_NE(Add(GNetwork("n" + std::to_string(i), (std::uint8_t)i).Build()), nullptr);
  NTSTATUS st = 0;
  BssFrame f = GNetwork("n256", 0);
  // GNetwork with 0 would repeat the address of "n0"; setting byte 4 in both transmitter and BSSID
  // makes this a 257th transmitter.
  f.ta.b[4] = f.bssid.b[4] = 1;
  EXPECT_EQ(Add(f.Build(), 40, &st), nullptr);
  EXPECT_EQ(st, STATUS_INSUFFICIENT_RESOURCES);
  // Brackets the limit: after 29 s the entries are still too young to give up, and 2 s later, at
  // 31 s, one is recycled. The count stays at 256 because the new network replaces an old one.
  machine().RunFor(29 * plat::kSec);
  EXPECT_EQ(Add(f.Build(), 40, &st), nullptr);
  machine().RunFor(2 * plat::kSec);
  EXPECT_NE(Add(f.Build(), 40, &st), nullptr);
  EXPECT_EQ(sta_->BssList.Count, 256u);
}

// ---- updates ------------------------------------------------------------------------------------

TEST_F(StationTest, KnownEntryIsUpdatedInPlaceAndItsBufferOnlyGrows) {
  BssFrame f = GNetwork("kvnet");
  PSTA_BSS_ENTRY e = Add(f.Build());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->RefCount, 1);
  EXPECT_EQ(e->LinkValue, 40 * 128);
  EXPECT_EQ(e->BeaconPeriod, 100u);
  EXPECT_EQ(e->Timestamp, 0x1122334455667788ull);
  EXPECT_EQ(e->BssType, 1u);
  EXPECT_EQ(e->PhyId, 1u);  // ERP in the test radio's list {HR/DSSS, ERP}
  const PUCHAR buffer = e->Buffer;
  const ULONG capacity = e->BufferCapacity;

  // Adds 42 bytes, the 2-byte element header and 40 of content, to outgrow the first buffer. The
  // same entry must come back with a larger capacity.
  f.Element(sim::wifi::kEidVendor, std::vector<std::uint8_t>(40, 0x11));
  f.interval = 200;
  EXPECT_EQ(Add(f.Build(), 30), e);
  EXPECT_GT(e->BufferCapacity, capacity);
  EXPECT_EQ(e->BeaconPeriod, 200u);
  EXPECT_EQ(e->LinkValue, 30 * 128);
  const ULONG grown = e->BufferCapacity;

  BssFrame small = GNetwork("kvnet");
  const PUCHAR grownBuffer = e->Buffer;
  // The smaller body goes into the grown buffer: capacity and pointer stay, and only BodyLength
  // shrinks. Code that reads the body must therefore go by BodyLength and not by BufferCapacity.
  EXPECT_EQ(Add(small.Build()), e);
  EXPECT_EQ(e->BufferCapacity, grown);
  EXPECT_EQ(e->Buffer, grownBuffer);
  // The stored body starts after the 24-byte management header.
  EXPECT_EQ(e->BodyLength, (ULONG)small.Build().size() - 24);
  EXPECT_NE(buffer, nullptr);
  EXPECT_EQ(sta_->BssList.Count, 1u);
}

TEST_F(StationTest, ALargerBodyWithoutMemoryKeepsTheOldBodyAndRefreshesTheRest) {
  BssFrame f = GNetwork("kvnet");
  PSTA_BSS_ENTRY e = Add(f.Build());
  ASSERT_NE(e, nullptr);
  const std::vector<UCHAR> body(e->Buffer, e->Buffer + e->BodyLength);
  machine().RunFor(5 * plat::kSec);
  f.Element(sim::wifi::kEidVendor, std::vector<std::uint8_t>(60, 0x22));
  f.timestamp = 7;
  NTSTATUS st = 0;
  {
    // Makes each pool allocation fail until the scope closes, so the larger buffer this frame
    // needs cannot be had.
    plat::faults::ScopedRule rule(plat::faults::Rule::EveryHit("pool.alloc"));
    // Null here reports the failed update; it does not mean that the entry is gone. It stays
    // listed with its old body, while the timestamp and link of the new frame are already in
    // place.
    EXPECT_EQ(Add(f.Build(), 12, &st), nullptr);
  }
  EXPECT_EQ(st, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(e->Timestamp, 7u);
  EXPECT_EQ(e->LinkValue, 12 * 128);
  EXPECT_EQ(std::vector<UCHAR>(e->Buffer, e->Buffer + e->BodyLength), body);
  // A new BSS without memory is not recorded.
  {
    plat::faults::ScopedRule rule(plat::faults::Rule::EveryHit("pool.alloc"));
    // An unknown network needs an allocation for its entry, so nothing is left on the list when
    // that fails.
    EXPECT_EQ(Add(GNetwork("new", 9).Build(), 40, &st), nullptr);
  }
  EXPECT_EQ(sta_->BssList.Count, 1u);
}

TEST_F(StationTest, TruncatedAndOversizedFieldsAreReadWithinTheBody) {
  struct Case {
    const char* what;
    BssFrame frame;
    ULONG phyType;
  };
  BssFrame cutRates = GNetwork("a", 1);
  // The element claims 8 bytes and only 2 follow. The walk must stop there, and the type still
  // comes out as ERP from the complete elements before it.
  cutRates.Raw({sim::wifi::kEidRates, 8, 12, 18});  // a run that ends inside an element
  BssFrame shortHt = GNetwork("b", 2);
  shortHt.Raw({45, 1, 0x02, 61, 1, 0x01});
  sta_->Vap.iv_ht_dup_ie = TRUE;
  // The HT modes and the standard elements are switched on so that an HT type would be possible; a
  // result of 6 then shows that the one-byte elements were not used.
  sta_->Ic.ic_modecaps |= (1u << IEEE80211_MODE_11NG_HT20) | (1u << IEEE80211_MODE_11NG_HT40PLUS);
  BssFrame longSsid;
  longSsid.ta.b[5] = longSsid.bssid.b[5] = 3;
  // An SSID may have at most 32 bytes, so 33 is one too many. The single rate 0x82 is 1 Mb/s with
  // the basic bit set, which leads to HR/DSSS.
  longSsid.Element(0, std::vector<std::uint8_t>(33, 'x')).Element(sim::wifi::kEidRates, {0x82});
  const Case cases[] = {{"element cut short", cutRates, 6}, {"HT elements of one byte", shortHt, 6},
                        {"33-byte SSID", longSsid, 5}};
  for (const Case& c : cases) {
    PSTA_BSS_ENTRY e = Add(c.frame.Build());
    ASSERT_NE(e, nullptr) << c.what;
    EXPECT_EQ(e->PhyType, c.phyType) << c.what;
  }
  EXPECT_EQ(Entries(sta_).back()->SsidLength, 0u);  // treated as hidden

  // A body without its 12 fixed bytes is refused.
  std::vector<UCHAR> frame = sim::MgmtHeader(sim::wifi::kBeacon, sim::MacAddr::Broadcast(), {}, {});
  // A 24-byte header and 11 bytes of body, one short of the fixed fields: 8 for the timestamp, 2
  // for the beacon interval and 2 for the capabilities.
  frame.resize(24 + 11);
  NTSTATUS st = 0;
  EXPECT_EQ(Add(frame, 40, &st), nullptr);
  EXPECT_EQ(st, NDIS_STATUS_INVALID_DATA);
}

// An SSID counts as hidden when it has no bytes or only zero bytes, and the two forms match each
// other. Named ones must agree in length as well as in content, so "abc" does not match its own
// prefix "ab".
TEST(Ssids, HiddenMatchesHiddenOnly) {
  const UCHAR zeros[4] = {};
  const UCHAR abc[3] = {'a', 'b', 'c'};
  EXPECT_TRUE(StaIsSsidEmpty(nullptr, 0));
  EXPECT_TRUE(StaIsSsidEmpty(nullptr, 40));  // no bytes handed over
  EXPECT_TRUE(StaIsSsidEmpty(zeros, 4));
  EXPECT_FALSE(StaIsSsidEmpty(abc, 3));
  EXPECT_TRUE(StaSsidMatches(nullptr, 0, zeros, 4));
  EXPECT_FALSE(StaSsidMatches(abc, 3, zeros, 4));
  EXPECT_FALSE(StaSsidMatches(abc, 3, abc, 2));
  EXPECT_TRUE(StaSsidMatches(abc, 3, abc, 3));
}

// ---- walks by address ---------------------------------------------------------------------------

TEST_F(StationTest, WalkByAddressResumesAndSurvivesRemovalOfItsPlace) {
  // The list will be e1, other, eh, e2. Three entries share a transmitter address under different
  // names, and the one between them has another address and must be skipped.
  BssFrame a = GNetwork("one", 1), b = GNetwork("two", 1), other = GNetwork("else", 2);
  BssFrame hidden = GNetwork("", 1);
  PSTA_BSS_ENTRY e1 = Add(a.Build());
  Add(other.Build());
  PSTA_BSS_ENTRY eh = Add(hidden.Build());
  PSTA_BSS_ENTRY e2 = Add(b.Build());
  ASSERT_TRUE(e1 && eh && e2);
  PSTA_BSS_LIST list = &sta_->BssList;
  const UCHAR* ta = e1->TransmitterAddress;
  const UCHAR two[] = {'t', 'w', 'o'};
  // Neither TRUE nor FALSE, so the checks below can pass only if the call wrote the value.
  BOOLEAN match = 2;
  EXPECT_EQ(StaFindNextBssEntryByAddress(list, ta, &match, FALSE, nullptr, 0), nullptr);  // never started
  // TRUE starts at the head and FALSE goes on from the place the last call left. The walk returns
  // each entry with the address, and uses `match` to say whether the SSID fits too, so "two" gives
  // false, false, true.
  EXPECT_EQ(StaFindNextBssEntryByAddress(list, ta, &match, TRUE, two, 3), e1);
  EXPECT_FALSE(match);
  EXPECT_EQ(StaFindNextBssEntryByAddress(list, ta, &match, FALSE, two, 3), eh);
  EXPECT_FALSE(match);
  EXPECT_EQ(StaFindNextBssEntryByAddress(list, ta, &match, FALSE, two, 3), e2);
  EXPECT_TRUE(match);
  EXPECT_EQ(StaFindNextBssEntryByAddress(list, ta, &match, FALSE, two, 3), nullptr);
  EXPECT_EQ(StaFindNextBssEntryByAddress(list, ta, &match, TRUE, nullptr, 0), e1);
  EXPECT_EQ(StaFindNextBssEntryByAddress(list, ta, &match, FALSE, nullptr, 0), eh);
  EXPECT_TRUE(match);  // a hidden frame matches the hidden entry

  // The walk stands on e2; a flush that frees it (nobody holds it) ends the walk cleanly.
  InterlockedIncrement(&e1->RefCount);
  // The extra reference keeps e1 through the flush, and with it the address bytes that `ta` points
  // to; the other entries are held by the list alone and go.
  Passive([&] { StaFlushBssList(sta_); });
  EXPECT_EQ(StaFindNextBssEntryByAddress(list, ta, &match, FALSE, nullptr, 0), nullptr);
  // A restart still works after the flush and finds the entry that was kept.
  EXPECT_EQ(StaFindNextBssEntryByAddress(list, ta, &match, TRUE, nullptr, 0), e1);
  StaReleaseBssEntry(e1);
}

TEST_F(StationTest, WalkByAddressGoesOnPastARecycledEntry) {
  PSTA_BSS_ENTRY first = Add(GNetwork("one", 1).Build());
  PSTA_BSS_ENTRY second = Add(GNetwork("two", 1).Build());
  // Ages the first two entries past the limit before the third arrives, so that only those two
  // could be recycled.
  machine().RunFor(31 * plat::kSec);
  PSTA_BSS_ENTRY third = Add(GNetwork("three", 1).Build());
  ASSERT_TRUE(first && second && third);
  // Makes the list full at three entries, so the next new network has to recycle.
  sta_->BssList.MaxEntries = 3;
  InterlockedIncrement(&first->RefCount);  // in use: the recycle passes over it
  BOOLEAN match;
  const UCHAR* ta = first->TransmitterAddress;
  EXPECT_EQ(StaFindNextBssEntryByAddress(&sta_->BssList, ta, &match, TRUE, nullptr, 0), first);
  // The walk stands on `second`, which a new BSS now takes over.
  EXPECT_EQ(Add(GNetwork("four", 9).Build()), second);
  // The recycled record moved to the tail under another address. The walk must go on from where it
  // used to stand: following the record to its new place would miss `third`.
  EXPECT_EQ(StaFindNextBssEntryByAddress(&sta_->BssList, ta, &match, FALSE, nullptr, 0), third);
  EXPECT_EQ(StaFindNextBssEntryByAddress(&sta_->BssList, ta, &match, FALSE, nullptr, 0), nullptr);
  StaReleaseBssEntry(first);
}

// ---- the OS's BSS list ----------------------------------------------------------------------------

struct Enumerated {
  NDIS_STATUS status;
  std::vector<UCHAR> buffer;
  // A copy of the 12-byte head, so tests can read the counts without casting into the buffer.
  DOT11_BYTE_ARRAY head;
  std::vector<std::string> findings;
};

class EnumTest : public StationTest {
 protected:
  // Runs the enumeration into a buffer of exactly `length` bytes and passes the answer to the
  // shared checker with two PHYs. `length` must be at least 12, as the head is copied out whatever
  // the status.
  Enumerated Enum(ULONG length) {
    Enumerated r;
    // The fill byte makes anything written past the reported end visible.
    r.buffer.assign(length, 0xEE);
    auto* a = reinterpret_cast<PDOT11_BYTE_ARRAY>(r.buffer.data());
    Passive([&] { r.status = StaEnumBssList(sta_, a, length); });
    std::memcpy(&r.head, r.buffer.data(), offsetof(DOT11_BYTE_ARRAY, ucBuffer));
    r.findings = kvhost::CheckEnumBssList(r.status, r.buffer.data(), length, 2, false);
    return r;
  }
  // Bytes one entry takes in the answer: the 64-byte fixed part followed by its elements.
  static ULONG Need(PSTA_BSS_ENTRY e) { return 64 + e->IesLength; }
};

TEST_F(EnumTest, EntriesGoBackToBackWithTheirFixedPartAndElements) {
  BssFrame a = GNetwork("alpha", 1);
  a.capability |= sim::wifi::kCapPrivacy;
  PSTA_BSS_ENTRY ea = Add(a.Build(), 30);
  PSTA_BSS_ENTRY eb = Add(GNetwork("bravo", 2).Build(), 50);
  PSTA_BSS_ENTRY ec = Add(GNetwork("charlie", 3).Build(), 44);
  // Link values are rounded to whole dB: 2624 / 128 is 20.5 and becomes 21, while 44 * 128 + 63
  // stays just below the half and becomes 44.
  ea->LinkValue = 20 * 128 + 64;  // rounds up
  eb->LinkValue = STA_LINK_NONE;  // no value yet
  ec->LinkValue = 44 * 128 + 63;  // rounds down
  const ULONG total = Need(ea) + Need(eb) + Need(ec);

  // The buffer fits exactly, the 12-byte head and the three entries, so an off-by-one in the size
  // check would show up as an overflow.
  Enumerated r = Enum(12 + total);
  EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(r.head.uNumOfBytes, total);
  EXPECT_EQ(r.head.uTotalNumOfBytes, total);
  EXPECT_TRUE(r.findings.empty()) << r.findings[0];
  struct Expect {
    PSTA_BSS_ENTRY e;
    LONG rssi;
    ULONG quality;
  };
  ULONG at = 12;
  // The expected numbers fit RSSI = dB - 95 and quality = 2 * dB + 10: 21 dB gives -74 and 52, and
  // 44 dB gives -51 and 98. An entry without a link value counts as 0 dB, which gives -95 and 10.
  for (Expect x : {Expect{ea, 21 - 95, 52}, Expect{eb, -95, 10}, Expect{ec, 44 - 95, 98}}) {
    DOT11_BSS_ENTRY f;
    // Copied out because entries follow each other without padding, so one after elements of odd
    // length may not be aligned for the structure.
    std::memcpy(&f, r.buffer.data() + at, 64);
    EXPECT_EQ(f.uPhyId, x.e->PhyId);
    EXPECT_EQ(f.PhySpecificInfo.uChCenterFrequency, x.e->ChCenterFrequency);
    EXPECT_EQ(std::memcmp(f.dot11BSSID, x.e->Bssid, 6), 0);
    EXPECT_EQ((ULONG)f.dot11BSSType, 1u);
    EXPECT_EQ(f.lRSSI, x.rssi);
    EXPECT_EQ(f.uLinkQuality, x.quality);
    EXPECT_TRUE(f.bInRegDomain);
    EXPECT_EQ(f.usBeaconPeriod, 100);
    EXPECT_EQ(f.ullTimestamp, 0x1122334455667788ull);
    EXPECT_EQ(f.ullHostTimestamp, x.e->HostTimestamp);
    EXPECT_EQ(f.usCapabilityInformation, x.e->CapabilityInformation);
    EXPECT_EQ(f.uBufferLength, x.e->IesLength);
    EXPECT_EQ(std::memcmp(r.buffer.data() + at + 64, x.e->Ies, x.e->IesLength), 0);
    at += Need(x.e);
  }
  EXPECT_EQ(ea->CapabilityInformation & sim::wifi::kCapPrivacy, sim::wifi::kCapPrivacy);
}

TEST_F(EnumTest, AShortBufferGetsTheEntriesThatFitAndTheFullTotal) {
  PSTA_BSS_ENTRY ea = Add(GNetwork("alpha", 1).Build());
  PSTA_BSS_ENTRY eb = Add(GNetwork("bravo-is-longer", 2).Build());
  const ULONG total = Need(ea) + Need(eb);
  struct Case {
    ULONG length;
    ULONG written;
  };
  // Both sides of each boundary: one byte short of both entries leaves the first, exact room for
  // the first writes it, one byte less writes nothing, and a bare head still gets the total. An
  // entry is written whole or not at all.
  for (Case c : {Case{12 + total - 1, Need(ea)}, Case{12 + Need(ea), Need(ea)}, Case{12 + Need(ea) - 1, 0},
                 Case{12, 0}}) {
    Enumerated r = Enum(c.length);
    EXPECT_EQ(r.status, NDIS_STATUS_BUFFER_OVERFLOW) << c.length;
    EXPECT_EQ(r.head.uNumOfBytes, c.written) << c.length;
    EXPECT_EQ(r.head.uTotalNumOfBytes, total) << c.length;
    EXPECT_TRUE(r.findings.empty()) << c.length;
    // Nothing beyond what was written.
    EXPECT_TRUE(std::all_of(r.buffer.begin() + 12 + c.written, r.buffer.end(), [](UCHAR b) { return b == 0xEE; }));
  }
}

TEST_F(EnumTest, EntriesIdleForThirtySecondsAreLeftOut) {
  Add(GNetwork("old", 1).Build());
  machine().RunFor(31 * plat::kSec);
  PSTA_BSS_ENTRY fresh = Add(GNetwork("fresh", 2).Build());
  Enumerated r = Enum(4096);
  EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(r.head.uTotalNumOfBytes, Need(fresh));
  EXPECT_EQ(sta_->BssList.Count, 2u);  // never removed for age alone
  // A head-only query, as a caller makes to learn the size, must leave out the idle entry too, or
  // the size would not match the later answer.
  EXPECT_EQ(Enum(12).head.uTotalNumOfBytes, Need(fresh));
}

TEST(EnumChecks, EachFindingFiresOnAHandMadeAnswer) {
  // Builds an answer byte by byte: head, then each entry with uBufferLength zero bytes, then extra
  // zeros. The two counts are written as given and not computed, so a test can state wrong ones.
  auto answer = [](ULONG num, ULONG total, std::vector<DOT11_BSS_ENTRY> entries, ULONG extraBytes = 0) {
    std::vector<UCHAR> b(12);
    DOT11_BYTE_ARRAY a{};
    a.uNumOfBytes = num;
    a.uTotalNumOfBytes = total;
    std::memcpy(b.data(), &a, 12);
    for (auto& e : entries) {
      b.insert(b.end(), reinterpret_cast<UCHAR*>(&e), reinterpret_cast<UCHAR*>(&e) + 64);
      b.insert(b.end(), e.uBufferLength, 0);
    }
    b.insert(b.end(), extraBytes, 0);
    return b;
  };
  // A faultless entry of 64 + 4 = 68 bytes. Each bad case below changes one thing about it or
  // about the counts.
  DOT11_BSS_ENTRY good{};
  good.uPhyId = 1;
  good.dot11BSSType = dot11_BSS_type_infrastructure;
  good.bInRegDomain = TRUE;
  good.uLinkQuality = 60;
  good.uBufferLength = 4;
  // The 2 is the number of PHYs, so ids 0 and 1 are valid.
  auto check = [](NDIS_STATUS st, const std::vector<UCHAR>& b, bool empty = false) {
    return kvhost::CheckEnumBssList(st, b.data(), (ULONG)b.size(), 2, empty);
  };
  EXPECT_TRUE(check(NDIS_STATUS_SUCCESS, answer(68, 68, {good})).empty());
  EXPECT_TRUE(check(NDIS_STATUS_INVALID_LENGTH, answer(99, 1, {})).empty());  // failures are not lists
  // A buffer too short for the array's head is refused with BUFFER_OVERFLOW; success there is not.
  for (ULONG length : {0u, 3u, 11u}) {
    const std::vector<UCHAR> tiny(length, 0);
    const UCHAR* at = length == 0 ? nullptr : tiny.data();
    EXPECT_TRUE(kvhost::CheckEnumBssList(NDIS_STATUS_BUFFER_OVERFLOW, at, length, 2, false).empty()) << length;
    const auto f = kvhost::CheckEnumBssList(NDIS_STATUS_SUCCESS, at, length, 2, false);
    ASSERT_EQ(f.size(), 1u) << length;
    EXPECT_NE(f[0].find("answered in a buffer of " + std::to_string(length) + " bytes"), std::string::npos);
  }

  // Requires exactly one finding, so a defect must not set off other checks as well.
  auto one = [&](NDIS_STATUS st, const std::vector<UCHAR>& b, bool empty = false) {
    auto f = check(st, b, empty);
    EXPECT_EQ(f.size(), 1u);
    return f.empty() ? std::string() : f[0];
  };
  EXPECT_NE(one(NDIS_STATUS_BUFFER_OVERFLOW, answer(68, 10, {good})).find("exceeds uTotalNumOfBytes"), std::string::npos);
  EXPECT_NE(one(NDIS_STATUS_SUCCESS, answer(68, 140, {good})).find("answered with success"), std::string::npos);
  // The entry ends at byte 68 while the head says 66.
  EXPECT_NE(one(NDIS_STATUS_SUCCESS, answer(66, 66, {good})).find("not at uNumOfBytes"), std::string::npos);
  // 30 bytes are counted and present, but they cannot hold a 64-byte fixed part.
  EXPECT_NE(one(NDIS_STATUS_SUCCESS, answer(30, 30, {}, 30)).find("cut off"), std::string::npos);
  // The head claims 200 bytes where only 68 follow.
  EXPECT_NE(one(NDIS_STATUS_SUCCESS, answer(200, 200, {good})).find("runs past the buffer"), std::string::npos);
  EXPECT_NE(one(NDIS_STATUS_SUCCESS, answer(68, 68, {good}), true).find("before any scan"), std::string::npos);
  // Each case starts again from the good entry, so the defects do not add up.
  DOT11_BSS_ENTRY bad = good;
  bad.uLinkQuality = 101;
  EXPECT_NE(one(NDIS_STATUS_SUCCESS, answer(68, 68, {bad})).find("link quality 101"), std::string::npos);
  bad = good;
  bad.bInRegDomain = FALSE;
  EXPECT_NE(one(NDIS_STATUS_SUCCESS, answer(68, 68, {bad})).find("regulatory domain"), std::string::npos);
  bad = good;
  bad.uPhyId = 2;
  EXPECT_NE(one(NDIS_STATUS_SUCCESS, answer(68, 68, {bad})).find("not a supported index"), std::string::npos);
  bad = good;
  bad.dot11BSSType = dot11_BSS_type_any;
  EXPECT_NE(one(NDIS_STATUS_SUCCESS, answer(68, 68, {bad})).find("BSS type 3"), std::string::npos);
}

// ---- flush --------------------------------------------------------------------------------------

TEST_F(StationTest, FlushKeepsReferencedEntriesAndAsksForAScan) {
  PSTA_BSS_ENTRY a = Add(GNetwork("a", 1).Build());
  PSTA_BSS_ENTRY b = Add(GNetwork("b", 2).Build());
  PSTA_BSS_ENTRY c = Add(GNetwork("c", 3).Build());
  PSTA_BSS_ENTRY d = Add(GNetwork("d", 4).Build());
  sta_->CurrentAp = c;
  InterlockedIncrement(&c->RefCount);
  // Both a and c now stand at two references, the list's own and the one added here; b and d have
  // only the list's and may be freed.
  InterlockedIncrement(&a->RefCount);
  (void)b;
  (void)d;
  NDIS_STATUS st = NDIS_STATUS_FAILURE;
  Passive([&] { st = StaFlushBssList(sta_); });
  EXPECT_EQ(st, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(sta_->BssList.Count, 2u);
  EXPECT_EQ(Entries(sta_), (std::vector<PSTA_BSS_ENTRY>{a, c}));  // in their order
  EXPECT_EQ(a->RefCount, 2);
  EXPECT_EQ(c->RefCount, 2);
  EXPECT_EQ(sta_->ScanFlags & STA_SCAN_LIST_FLUSHED, STA_SCAN_LIST_FLUSHED);
  sta_->CurrentAp = nullptr;
  StaReleaseBssEntry(c);
  StaReleaseBssEntry(a);
  // With the extra references given back, the same call empties the list, which shows that it was
  // the count alone that kept the two entries.
  Passive([&] { StaFlushBssList(sta_); });
  EXPECT_EQ(sta_->BssList.Count, 0u);
}

}  // namespace
