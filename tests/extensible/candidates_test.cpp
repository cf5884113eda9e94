// Candidate selection: the tests an entry must pass in order, the scores from the throughput
// curves, the sort, the limit of 32 and the age cut-offs.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "station_fixture.h"
#include "host.h"
#include "world/wpa.h"

namespace {

using statest::BssFrame;
using statest::GNetwork;
using statest::StationTest;

// The G curve, as the scores of the ERP PHY follow it.
constexpr LONG kG[][2] = {{100, 28000}, {21, 27450}, {20, 25650}, {15, 21330}, {11, 15930}, {8, 12690},
                          {7, 9090},    {6, 6400},   {4, 4300},   {3, 1800},   {2, 900},    {0, 1}};

// Points are listed from high x to low. For 14, between 11 and 15: 15930 + 3 * 5400 / 4 = 19980.
// For 18, between 15 and 20: 21330 + 3 * 4320 / 5 = 23922. Values beyond the ends take the end's
// score, so 295 gives 28000 and -20 gives 1.
TEST(Curves, IntegerInterpolationBetweenPoints) {
  struct Row {
    LONG x, score;
  };
  for (Row r : {Row{14, 19980}, Row{18, 23922}, Row{100, 28000}, Row{295, 28000}, Row{15, 21330}, Row{0, 1},
                Row{-20, 1}, Row{5, 5350}})
    EXPECT_EQ(StaInterpolateCurve(r.x, kG, 12), r.score) << r.x;
}

class CandidateTest : public StationTest {
 protected:
  void SetUp() override {
    StationTest::SetUp();
    sta_->Config.AuthAlgorithm = DOT11_AUTH_ALGO_80211_OPEN;
  }
  // The candidate array holds a reference on each entry in it; they are given back before the base
  // fixture takes the station down.
  void TearDown() override {
    DropCandidates();
    StationTest::TearDown();
  }
  // Fills the station's candidate array and leaves the references in place until DropCandidates or
  // the next build. `fresh` selects the stricter cut-offs used after a scan.
  ULONG Build(BOOLEAN fresh = FALSE) {
    Passive([&] { StaBuildCandidateList(sta_, fresh); });
    return sta_->CandidateCount;
  }
  ULONG CountOnly(BOOLEAN fresh = FALSE) {
    ULONG n = 0;
    Passive([&] { n = StaCountCandidates(sta_, fresh); });
    return n;
  }
  // Releases one reference for each slot and then clears the count, so a second call, such as the
  // one in TearDown, releases nothing twice.
  void DropCandidates() {
    for (ULONG i = 0; i < sta_->CandidateCount; ++i) StaReleaseBssEntry(sta_->Candidates[i]);
    sta_->CandidateCount = 0;
  }
  std::vector<PSTA_BSS_ENTRY> Listed() {
    return std::vector<PSTA_BSS_ENTRY>(sta_->Candidates, sta_->Candidates + sta_->CandidateCount);
  }
};

// A link of 20 dB is looked up at x = 14, giving 19980. The bonus of 4 for the AP in use moves it
// to 18 and 23922. An entry without a link value gets the top of the curve.
TEST_F(CandidateTest, ScoreFollowsTheCurveOfThePhyWithTheBonusOfTheApInUse) {
  PSTA_BSS_ENTRY e = Add(GNetwork("kvnet").Build(), 20);
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(e->PhyType, 6u);
  ASSERT_EQ(Build(), 1u);
  EXPECT_EQ(e->Score, 19980);
  DropCandidates();

  sta_->CurrentAp = e;  // bonus at 20 dB: (5 x 5 + 3 x 5) / 10 = 4
  Build();
  EXPECT_EQ(e->Score, 23922);
  DropCandidates();
  // The test set CurrentAp without taking a reference, so it is cleared again instead of released.
  sta_->CurrentAp = nullptr;

  e->LinkValue = STA_LINK_NONE;
  Build();
  EXPECT_EQ(e->Score, 28000);
}

TEST_F(CandidateTest, EachPhyTypeHasItsCurveAndTypesWithoutOneKeepTheirScore) {
  PSTA_BSS_ENTRY e = Add(GNetwork("kvnet").Build(), 20);
  struct Row {
    ULONG phyType;
    LONG score;  // at x = 14
  };
  for (Row r : {Row{4, 22200}, Row{5, 6407}, Row{6, 19980}, Row{0x80000000u, 41000}, Row{0x80000001u, 36900},
                Row{0x80000002u, 22200}, Row{0x80000003u, 19980}, Row{0x80000004u, 22200}, Row{0x80000005u, 22200},
                Row{0x80000006u, 19980}, Row{0x80000007u, 19980}, Row{2, -7}, Row{0x80000008u, -7}}) {
    e->PhyType = r.phyType;
    // A marker that the listed curves do not give: types 2 and 0x80000008 must leave it untouched,
    // and the others must overwrite it.
    e->Score = -7;
    StaScoreCandidate(sta_, e, nullptr);
    EXPECT_EQ(e->Score, r.score) << std::hex << r.phyType;
  }
}

// Each test of the walk refuses an entry that passes all the others.
struct Refusal {
  const char* name;
  std::function<void(PSTA_CONTEXT, PSTA_BSS_ENTRY)> spoil;
};

class Refusals : public CandidateTest, public ::testing::WithParamInterface<Refusal> {};

// The entry is counted once before it is spoiled, which proves that the one change causes the
// refusal. Counting and building must agree on it.
TEST_P(Refusals, OneFailingTestRejectsTheEntry) {
  BssFrame f = GNetwork("kvnet");
  PSTA_BSS_ENTRY e = Add(f.Build(), 30);
  ASSERT_NE(e, nullptr);
  sta_->Config.DesiredSsid.uSSIDLength = 5;
  std::memcpy(sta_->Config.DesiredSsid.ucSSID, "kvnet", 5);
  EXPECT_EQ(CountOnly(), 1u);
  GetParam().spoil(sta_, e);
  EXPECT_EQ(CountOnly(), 0u);
  EXPECT_EQ(Build(), 0u);
  // One case sets the count to 0; this restores the list's own reference before teardown.
  e->RefCount = 1;
}

const Refusal kRefusals[] = {
    {"Older", [](PSTA_CONTEXT, PSTA_BSS_ENTRY e) { e->HostTimestamp -= STA_BSS_MAX_AGE + 1; }},
    {"Unreferenced", [](PSTA_CONTEXT, PSTA_BSS_ENTRY e) { e->RefCount = 0; }},
    {"OtherBssType", [](PSTA_CONTEXT, PSTA_BSS_ENTRY e) { e->BssType = 2; }},
    {"OtherSsid", [](PSTA_CONTEXT, PSTA_BSS_ENTRY e) { e->Ssid[0] = 'X'; }},
    {"HiddenSsid", [](PSTA_CONTEXT, PSTA_BSS_ENTRY e) { e->SsidLength = 0; }},
    {"ExcludeAll", [](PSTA_CONTEXT s, PSTA_BSS_ENTRY) { s->Config.ExcludeAll = TRUE; }},
    {"ExcludedTransmitter",
     [](PSTA_CONTEXT s, PSTA_BSS_ENTRY e) {
       // The match is in the second slot, so looking at the first alone would not find it.
       s->Config.ExcludedMacCount = 2;
       std::memcpy(s->Config.ExcludedMacs[1], e->TransmitterAddress, 6);
     }},
    {"NotADesiredBssid",
     [](PSTA_CONTEXT s, PSTA_BSS_ENTRY) {
       s->Config.AcceptAnyBssid = FALSE;
       std::memset(s->Config.DesiredBssids[0], 0x44, 6);
     }},
    {"NoDesiredBssidAtAll",
     [](PSTA_CONTEXT s, PSTA_BSS_ENTRY) {
       // With any BSSID no longer accepted, an empty list of desired ones matches nothing.
       s->Config.AcceptAnyBssid = FALSE;
       s->Config.DesiredBssidCount = 0;
     }},
    {"NotADesiredPhy",
     [](PSTA_CONTEXT s, PSTA_BSS_ENTRY) {
       s->Config.DesiredPhyIds[0] = 0;  // HR/DSSS only; the entry is ERP (id 1)
     }},
    {"BasicRatesNotOperational",
     [](PSTA_CONTEXT, PSTA_BSS_ENTRY) {
       stafake::L().validate_rates = [](ULONG, const UCHAR*, ULONG) { return NDIS_STATUS_INVALID_DATA; };
     }},
    {"NoSupportedRatesElement",
     [](PSTA_CONTEXT, PSTA_BSS_ENTRY e) {
       // The SSID element comes first, so Ies[1] is its length and the next element's id is at
       // length + 2: for "kvnet" that is 5 + 2 = 7.
       e->Ies[e->Ies[1] + 2] = 221;  // the Supported Rates element becomes a vendor element
     }},
    {"PrivacyWithoutCipher", [](PSTA_CONTEXT, PSTA_BSS_ENTRY e) { e->CapabilityInformation |= 0x10; }},
    {"CipherWithoutPrivacy", [](PSTA_CONTEXT s, PSTA_BSS_ENTRY) { s->Config.UnicastCipher = DOT11_CIPHER_ALGO_WEP; }},
    {"RsnWithoutElement",
     [](PSTA_CONTEXT s, PSTA_BSS_ENTRY e) {
       // Setting the privacy bit and a cipher gets the entry past the two privacy tests above,
       // leaving the absent RSN element as the reason for refusal.
       e->CapabilityInformation |= 0x10;
       s->Config.UnicastCipher = DOT11_CIPHER_ALGO_CCMP;
       s->Config.AuthAlgorithm = DOT11_AUTH_ALGO_RSNA_PSK;
     }},
    {"WpaWithoutElement",
     [](PSTA_CONTEXT s, PSTA_BSS_ENTRY e) {
       e->CapabilityInformation |= 0x10;
       s->Config.UnicastCipher = DOT11_CIPHER_ALGO_TKIP;
       s->Config.AuthAlgorithm = DOT11_AUTH_ALGO_WPA_PSK;
     }},
};
INSTANTIATE_TEST_SUITE_P(Walk, Refusals, ::testing::ValuesIn(kRefusals),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(CandidateTest, ProtectedNetworksPassWithAMatchingElement) {
  // Makes a protected network with TKIP for group traffic and CCMP for pairwise, described by
  // either an RSN or a WPA element.
  auto secured = [](sim::wpa::Proto proto, std::uint8_t last) {
    sim::wpa::SecurityIe ie;
    ie.proto = proto;
    ie.group = sim::crypto::Cipher::Tkip;
    ie.pairwise = {sim::crypto::Cipher::Ccmp};
    BssFrame f = GNetwork("kvnet", last);
    f.capability |= sim::wifi::kCapPrivacy;
    f.Raw(sim::wpa::BuildIe(ie));
    return f;
  };
  PSTA_BSS_ENTRY rsn = Add(secured(sim::wpa::Proto::Rsn, 1).Build());
  PSTA_BSS_ENTRY wpa = Add(secured(sim::wpa::Proto::Wpa, 2).Build());
  ASSERT_TRUE(rsn && wpa);
  STA_CONFIG& c = sta_->Config;
  c.UnicastCipher = DOT11_CIPHER_ALGO_CCMP;
  c.MulticastCiphers[0] = DOT11_CIPHER_ALGO_TKIP;
  c.MulticastCipherCount = 1;
  c.AuthAlgorithm = DOT11_AUTH_ALGO_RSNA_PSK;
  // Both networks have the same name and ciphers, so the count of one shows that the
  // authentication algorithm decides which element is accepted.
  EXPECT_EQ(CountOnly(), 1u);
  c.AuthAlgorithm = DOT11_AUTH_ALGO_WPA_PSK;
  EXPECT_EQ(CountOnly(), 1u);
  // The group cipher of both networks is TKIP, so allowing only CCMP for multicast refuses them
  // even though the pairwise cipher fits.
  c.MulticastCiphers[0] = DOT11_CIPHER_ALGO_CCMP;
  EXPECT_EQ(CountOnly(), 0u);
}

TEST_F(CandidateTest, OnlyTheBasicRatesAreValidated) {
  Add(GNetwork("kvnet").Build(), 30);
  Build();
  ASSERT_EQ(stafake::L().validated.size(), 1u);
  // The high bit marks a basic rate: 0x82 is 1 Mb/s and 0x96 is 11 Mb/s. Only rates with that bit
  // are handed over for validation.
  EXPECT_EQ(stafake::L().validated[0], (std::vector<UCHAR>{0x82, 0x84, 0x8b, 0x96}));
}

TEST_F(CandidateTest, TheFirstThirtyTwoAcceptableEntriesCountBestFirst) {
  std::vector<PSTA_BSS_ENTRY> all;
  // Links run from 5 to 11 dB in a repeating pattern, so the list is unsorted and has many equal
  // scores.
  for (int i = 0; i < 40; ++i) all.push_back(Add(GNetwork("kvnet", (std::uint8_t)i).Build(), 5 + (i % 7)));
  all[39]->LinkValue = 60 * 128;  // the best, but beyond the first 32
  EXPECT_EQ(Build(), 32u);
  auto listed = Listed();
  // The limit applies in list order before sorting, so a strong entry beyond the first 32
  // acceptable ones does not displace a weaker one.
  EXPECT_EQ(std::count(listed.begin(), listed.end(), all[39]), 0);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(std::count(listed.begin(), listed.end(), all[i]), 1) << i;
  for (size_t i = 1; i < listed.size(); ++i) EXPECT_GE(listed[i - 1]->Score, listed[i]->Score) << i;
  // Among equal scores the exchanges leave this order.
  EXPECT_EQ(CountOnly(), 32u);  // the count takes no references
  // A listed entry has the list's reference and the candidate array's, an unlisted one only the
  // former.
  for (PSTA_BSS_ENTRY e : all) EXPECT_EQ(e->RefCount, std::count(listed.begin(), listed.end(), e) ? 2 : 1);
}

TEST_F(CandidateTest, ExchangeSortKeepsTheOrderItsSwapsLeave) {
  // Scores 10, 30, 10, 30 in list order.
  PSTA_BSS_ENTRY e[4];
  for (int i = 0; i < 4; ++i) e[i] = Add(GNetwork("kvnet", (std::uint8_t)i).Build());
  for (int i = 0; i < 4; ++i) e[i]->Score = (i % 2) ? 30 : 10;
  PSTA_BSS_ENTRY a[4] = {e[0], e[1], e[2], e[3]};
  // The sort is not stable: e0 stood before e2 with the same score and ends behind it. Only a
  // strictly higher score causes a swap.
  StaSortCandidates(sta_, a, 4);
  // i=0: swaps with e1 (10<30); then e3 not above 30. i=1: e0 vs e2 equal; vs e3 swap. i=2: e2 vs e0.
  EXPECT_EQ(std::vector<PSTA_BSS_ENTRY>(a, a + 4), (std::vector<PSTA_BSS_ENTRY>{e[1], e[3], e[2], e[0]}));
}

TEST_F(CandidateTest, ConnectListsTakeThirtySecondsFreshListsOnlySinceTheScanStarted) {
  PSTA_BSS_ENTRY old = Add(GNetwork("kvnet", 1).Build());
  machine().RunFor(10 * plat::kSec);
  LARGE_INTEGER t;
  KeQuerySystemTime(&t);
  // Scan start and host timestamps are compared on the same system clock, so the time is taken
  // between the two additions.
  stafake::L().last_scan_start = (ULONGLONG)t.QuadPart;
  machine().RunFor(1 * plat::kSec);
  PSTA_BSS_ENTRY recent = Add(GNetwork("kvnet", 2).Build());
  EXPECT_EQ(CountOnly(FALSE), 2u);
  EXPECT_EQ(CountOnly(TRUE), 1u);
  Build(TRUE);
  EXPECT_EQ(Listed(), (std::vector<PSTA_BSS_ENTRY>{recent}));
  machine().RunFor(20500 * plat::kMs);  // `old` now 31.5 s
  EXPECT_EQ(CountOnly(FALSE), 1u);
  // No scan yet: a fresh list takes only what is updated from now on.
  stafake::L().last_scan_start = 0;
  EXPECT_EQ(CountOnly(TRUE), 0u);
  (void)old;
}

TEST_F(CandidateTest, RepeatedFailuresKeepAnApOutOfFreshListsOnly) {
  PSTA_BSS_ENTRY e = Add(GNetwork("kvnet").Build());
  // The limit itself still passes: 10 failures are accepted and 11 are not, and only for a fresh
  // list.
  e->FailureCount = 10;
  EXPECT_EQ(CountOnly(TRUE), 1u);
  e->FailureCount = 11;
  EXPECT_EQ(CountOnly(TRUE), 0u);
  EXPECT_EQ(CountOnly(FALSE), 1u);
}

// The second build runs without a drop in between. If it did not release the first list, the count
// would be 3 and not 2.
TEST_F(CandidateTest, ARebuildGivesBackTheReferencesOfTheEarlierList) {
  PSTA_BSS_ENTRY e = Add(GNetwork("kvnet").Build());
  Build();
  Build();
  EXPECT_EQ(sta_->CandidateCount, 1u);
  EXPECT_EQ(e->RefCount, 2);
}

// The Refusals case with a hidden SSID fails only because a name is asked for there; without one,
// hidden networks are acceptable.
TEST_F(CandidateTest, AnEmptyDesiredSsidAcceptsEveryNetworkIncludingHidden) {
  Add(GNetwork("kvnet", 1).Build());
  Add(GNetwork("", 2).Build());
  EXPECT_EQ(CountOnly(), 2u);
}

// RSNA: after a scan the three best RSN networks go to the operating system as PMKID candidates,
// a list at most every 120 s and only when it changed.
TEST_F(CandidateTest, PmkidCandidatesAreTheBestThreeListedAtMostEveryTwoMinutes) {
  auto rsn = [](std::uint8_t last, std::uint16_t capabilities) {
    sim::wpa::SecurityIe ie;
    ie.akm = {1};
    ie.capabilities = capabilities;
    BssFrame f = GNetwork("kvnet", last);
    f.capability |= sim::wifi::kCapPrivacy;
    f.Raw(sim::wpa::BuildIe(ie));
    return f.Build();
  };
  STA_CONFIG& c = sta_->Config;
  c.AuthAlgorithm = DOT11_AUTH_ALGO_RSNA;
  c.UnicastCipher = DOT11_CIPHER_ALGO_CCMP;
  c.MulticastCiphers[0] = DOT11_CIPHER_ALGO_CCMP;
  c.MulticastCipherCount = 1;
  sta_->ConnectionState = STA_CONN_CONNECTED;
  sta_->SubState = STA_SUB_ASSOCIATED;
  LARGE_INTEGER t;
  KeQuerySystemTime(&t);
  // Placed before the entries are added, so that they count as heard since the scan started.
  stafake::L().last_scan_start = (ULONGLONG)t.QuadPart;
  machine().RunFor(plat::kSec);
  std::vector<PSTA_BSS_ENTRY> e;
  // Only entry 2 sets capability bit 0, preauthentication, which must come back as the flag of its
  // candidate.
  for (std::uint8_t i = 0; i < 4; ++i) e.push_back(Add(rsn(i, i == 2 ? 1 : 0)));
  for (std::uint8_t i = 0; i < 4; ++i) e[i]->LinkValue = (10 + 10 * i) * 128;  // e[3] best
  // The BSSIDs of the list indicated since the last call (empty: none).
  auto indicated = [&]() -> std::vector<std::pair<std::uint8_t, ULONG>> {
    Passive([&] { StaCheckPmkidCandidates(sta_); });
    auto all = stafake::L().indications;
    // Cleared after copying, so each call sees only what it caused itself.
    stafake::L().indications.clear();
    std::vector<std::pair<std::uint8_t, ULONG>> v;
    if (all.empty()) return v;
    EXPECT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].code, NDIS_STATUS_DOT11_PMKID_CANDIDATE_LIST);
    auto findings = kvhost::CheckStationIndication(all[0].code, all[0].bytes.data(), (ULONG)all[0].bytes.size());
    EXPECT_TRUE(findings.empty()) << findings[0];
    ULONG n = 0;
    std::memcpy(&n, all[0].bytes.data() + 4, 4);
    // A 12-byte head and 12 bytes for each candidate: three candidates make 48. Within a candidate
    // the BSSID comes first, its last byte at offset 5, and the flags are at offset 8.
    EXPECT_EQ(all[0].bytes.size(), 12 + 12 * n);
    for (ULONG i = 0; i < n; ++i) {
      ULONG flags = 0;
      std::memcpy(&flags, all[0].bytes.data() + 12 + 12 * i + 8, 4);
      v.emplace_back(all[0].bytes[12 + 12 * i + 5], flags);
    }
    return v;
  };
  using List = std::vector<std::pair<std::uint8_t, ULONG>>;
  const ULONG pre = DOT11_PMKID_CANDIDATE_PREAUTH_ENABLED;
  // Links are 10, 20, 30 and 40 dB, so entries 3, 2 and 1 are listed best first and entry 0 is
  // left out.
  EXPECT_EQ(indicated(), (List{{3, 0}, {2, pre}, {1, 0}}));
  EXPECT_EQ(sta_->PmkidCandidateCount, 3u);
  // A better network 60 s later waits for the period; at 120 s the changed list goes.
  machine().RunFor(60 * plat::kSec);
  e[0]->LinkValue = 90 * 128;
  EXPECT_EQ(indicated(), List{});
  // No frame has refreshed the entries for two minutes, yet they are still listed: the cut-off
  // here is the scan start and not the 30 s age.
  machine().RunFor(60 * plat::kSec);
  EXPECT_EQ(indicated(), (List{{0, 0}, {3, 0}, {2, pre}}));
  // An unchanged list is not indicated again, and nothing goes while not associated.
  machine().RunFor(121 * plat::kSec);
  EXPECT_EQ(indicated(), List{});
  machine().RunFor(121 * plat::kSec);
  // The period has passed and the order has changed, so the substate is the only thing left that
  // holds the indication back.
  e[1]->LinkValue = 95 * 128;
  sta_->SubState = STA_SUB_AUTHENTICATING;
  EXPECT_EQ(indicated(), List{});
}

}  // namespace
