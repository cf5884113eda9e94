// Native 802.11 requests: scan start, stop and completion; join and association; desired SSID;
// ad hoc start, stop, leave and join; cipher settings.
#include <gtest/gtest.h>

#include <platform/machine.h>

#include <cstring>
#include <string>
#include <vector>

#include "net80211/ieee80211_oids.h"
#include "net80211/ieee80211_scan.h"
#include "radio_fixture.h"
#include "scan_request.h"

using namespace n80test;

namespace {

// Reads the scan's own list, so call it while the scan is outstanding: the list is gone once a
// scan has ended or been refused. Entries keep the order in which the scan holds them, and a count
// of zero gives an empty vector.
std::vector<int> ListedChannels(ieee80211_ic* ic) {
  const ieee80211_scan_state& ss = ic->ic_hw11->Scan;
  std::vector<int> v;
  for (ULONG i = 0; i < ss.ss_nchans; ++i) v.push_back(ss.ss_chans[i]->chan_ieee);
  return v;
}

// One request and its expected outcome. A null adjust leaves the default plan as it is and a null
// corrupt leaves the built request intact. The channels, dwell and probe_delay are compared only
// when the status is success, so the refused rows carry empty and zero values there.
struct StartCase {
  const char* name;
  std::function<void(ScanRequestPlan&)> adjust;
  // The length comes by reference so that a row can shorten what the callee is told while the
  // buffer keeps its real size.
  std::function<void(DOT11_SCAN_REQUEST_V2*, ULONG&)> corrupt;  // after building
  NDIS_STATUS status;
  std::vector<int> channels;
  // With PHY information the dwell is the midpoint of the two times: 20 and 60 give (20 + 60) / 2
  // = 40. Two times near 0xFFFFFFFF would overflow a 32-bit sum, and that row expects the bound of
  // 60000 for both values. Without usable PHY information the rows expect 105 for an active scan
  // and 130 for a passive one.
  ULONG dwell, probe_delay;
};

// The full b/g list in ascending order, which is also the order of the channel table that
// BgChannels builds.
std::vector<int> All13() {
  std::vector<int> v;
  for (int n = 1; n <= 13; ++n) v.push_back(n);
  return v;
}

// Each row runs on a fresh radio with reset fakes, so completions, probes and allocations counted
// at the end of a row belong to that row alone.
TEST(ScanStart, Requests) {
  const StartCase kCases[] = {
      {"restricted passive", [](ScanRequestPlan& s) { s.restricted = TRUE; s.type = 2; }, nullptr, NDIS_STATUS_SUCCESS,
       {4}, 130, 0},
      {"restricted forced passive",
       [](ScanRequestPlan& s) { s.restricted = TRUE; s.type = 0x80000002u; }, nullptr, NDIS_STATUS_SUCCESS, {4}, 130, 0},
      {"restricted active", [](ScanRequestPlan& s) { s.restricted = TRUE; }, nullptr, NDIS_STATUS_SUCCESS, {4}, 105, 0},
      {"restricted, PHY information not used",
       [](ScanRequestPlan& s) { s.restricted = TRUE; s.phy = PhyInfo{7, 20, 60, 1, {1, 6, 11}}; }, nullptr,
       NDIS_STATUS_SUCCESS, {4}, 105, 0},
      {"PHY information: middle of 20 and 60, three channels",
       [](ScanRequestPlan& s) { s.phy = PhyInfo{7, 20, 60, 1, {1, 6, 11}}; }, nullptr, NDIS_STATUS_SUCCESS, {1, 6, 11},
       40, 7},
      {"PHY information with the maximum below the minimum: the minimum",
       [](ScanRequestPlan& s) { s.phy = PhyInfo{0, 60, 20, 1, {6}}; }, nullptr, NDIS_STATUS_SUCCESS, {6}, 60, 0},
      {"PHY information with times longer than a whole scan: bounded by it",
       [](ScanRequestPlan& s) { s.phy = PhyInfo{0xFFFFFFF0u, 0xFFFFFFF0u, 0xFFFFFFFFu, 1, {6}}; }, nullptr,
       NDIS_STATUS_SUCCESS, {6}, 60000, 60000},
      {"PHY information by centre frequency",
       [](ScanRequestPlan& s) { s.phy = PhyInfo{0, 10, 30, 2, {2412, 2437, 2472}}; }, nullptr, NDIS_STATUS_SUCCESS,
       {1, 6, 13}, 20, 0},
      {"PHY information without parameters: every channel",
       [](ScanRequestPlan& s) { s.phy = PhyInfo{7, 20, 60, 1, {1}, FALSE}; }, nullptr, NDIS_STATUS_SUCCESS, All13(),
       105, 0},
      {"every channel, passive", [](ScanRequestPlan& s) { s.type = 2; }, nullptr, NDIS_STATUS_SUCCESS, All13(), 130,
       0},
      {"unknown channel", [](ScanRequestPlan& s) { s.phy = PhyInfo{0, 20, 60, 1, {1, 14}}; }, nullptr,
       NDIS_STATUS_INVALID_DATA, {}, 0, 0},
      {"empty channel list", [](ScanRequestPlan& s) { s.phy = PhyInfo{0, 20, 60, 1, {}}; }, nullptr,
       NDIS_STATUS_INVALID_DATA, {}, 0, 0},
      {"SSID entries beyond the request", nullptr,
       [](DOT11_SCAN_REQUEST_V2* r, ULONG&) { r->uNumOfdot11SSIDs = 2; }, NDIS_STATUS_INVALID_DATA, {}, 0, 0},
      {"SSID offset beyond the request", nullptr,
       [](DOT11_SCAN_REQUEST_V2* r, ULONG&) { r->udot11SSIDsOffset = 0xFFFFFFF0u; }, NDIS_STATUS_INVALID_DATA, {}, 0,
       0},
      {"33-byte SSID", nullptr,
       [](DOT11_SCAN_REQUEST_V2* r, ULONG&) {
         // One more than the 32 bytes an SSID may have. The length is the first field of the SSID
         // entry, and memcpy writes it because the entry sits at a byte offset inside the buffer.
         ULONG len = 33;
         std::memcpy(r->ucBuffer + r->udot11SSIDsOffset, &len, 4);
       },
       NDIS_STATUS_INVALID_LENGTH, {}, 0, 0},
      {"extra elements beyond the request", [](ScanRequestPlan& s) { s.ies = {221, 3, 0, 1, 2}; },
       [](DOT11_SCAN_REQUEST_V2* r, ULONG&) { r->uIEsLength = 300; }, NDIS_STATUS_INVALID_DATA, {}, 0, 0},
      {"PHY-type entry beyond the request", [](ScanRequestPlan& s) { s.phy = PhyInfo{0, 20, 60, 1, {1}}; },
       [](DOT11_SCAN_REQUEST_V2* r, ULONG&) { r->uPhyTypeInfosOffset = 1000; }, NDIS_STATUS_INVALID_DATA, {}, 0, 0},
      {"channel list beyond the request", [](ScanRequestPlan& s) { s.phy = PhyInfo{0, 20, 60, 1, {1, 6}}; },
       [](DOT11_SCAN_REQUEST_V2*, ULONG& length) { length -= 4; }, NDIS_STATUS_INVALID_DATA, {}, 0, 0},
      {"shorter than the fixed request", nullptr, [](DOT11_SCAN_REQUEST_V2*, ULONG& length) { length = 59; },
       NDIS_STATUS_INVALID_LENGTH, {}, 0, 0},
  };
  for (const StartCase& c : kCases) {
    Radio r;
    ASSERT_EQ(r.Attach(), STATUS_SUCCESS);
    ieee80211_ic* ic = r.ic();
    // BgChannels stores two entries per channel, 11b first, so channel 4 in its 11g form is at 2 *
    // (4 - 1) + 1 = 7. The restricted rows expect {4} because they stay on this current channel.
    ic->ic_curchan = &ic->ic_channels[7];  // channel 4, 11g
    // Taken after the attach and before the scan, so the comparison at the end of the loop sees
    // only what the scan itself allocated.
    const size_t blocks = fake::world().allocations.size();
    ScanRequestPlan plan;
    if (c.adjust) c.adjust(plan);
    ScanRequest req(plan);
    // Kept apart from the request because corrupt may change the length alone, as the row with a
    // channel list cut by 4 bytes does.
    ULONG length = req.length();
    if (c.corrupt) c.corrupt(req.get(), length);
    // A status that no row expects, so a start that never ran can't pass for a success or for one
    // of the refusals.
    NDIS_STATUS st = NDIS_STATUS_FAILURE;
    r.machine().RunAsDpc("scan gate", [&] { st = Hw11StartScan(ic, req.get(), length); });
    EXPECT_EQ(st, c.status) << c.name;
    const ieee80211_scan_state& ss = ic->ic_hw11->Scan;
    if (st == NDIS_STATUS_SUCCESS) {
      EXPECT_EQ(ListedChannels(ic), c.channels) << c.name;
      EXPECT_EQ(ss.ss_dwell, c.dwell) << c.name;
      EXPECT_EQ(ss.ss_probe_delay, c.probe_delay) << c.name;
      // The scan keeps the caller's pointer, not a copy. The request therefore has to outlive the
      // scan, which is why the scan is stopped below before req goes out of scope.
      EXPECT_EQ(ss.ss_request, req.get()) << c.name;
      EXPECT_EQ(ss.ss_done, 0) << c.name;
      EXPECT_EQ(ss.ss_running, 1u) << c.name;
      for (ULONG i = 0; i < ss.ss_nchans; ++i)  // each frequency as its best (11g) variant
        EXPECT_EQ(ss.ss_chans[i]->chan_flags, static_cast<ULONG>(IEEE80211_CHAN_G)) << c.name;
      // Short scans finish by themselves within this time. For those the stop that follows finds
      // nothing to abort and must not report a second completion; for the long ones it supplies
      // the single completion.
      r.machine().RunUntil([] { return !fake::neighbours().scan_completions.empty(); }, 10 * plat::kSec);
      r.Passive([&] { Hw11StopScan(ic); });  // a scan with long steps is still running
      EXPECT_EQ(fake::neighbours().scan_completions.size(), 1u) << c.name;
    } else {
      // A refusal must look like no scan at all: no list, no request held, and ss_done at 1 so
      // that a later stop has nothing to wait for.
      EXPECT_EQ(ss.ss_chans, nullptr) << c.name;
      EXPECT_EQ(ss.ss_request, nullptr) << c.name;
      EXPECT_EQ(ss.ss_done, 1) << c.name;
      EXPECT_TRUE(fake::neighbours().probes.empty()) << c.name;
    }
    EXPECT_EQ(fake::world().allocations.size(), blocks) << c.name;  // no list left behind
  }
}

// When a frequency has several table entries, the scan lists it once, at the table position of the
// variant that wins. Entries marked as disallowed do not take part.
TEST(ScanStart, BestVariantPerFrequencyAndUsableChannels) {
  Radio r;
  ASSERT_EQ(r.Attach(WideChannels()), STATUS_SUCCESS);
  ieee80211_ic* ic = r.ic();
  // The mark goes on both the 11b and the 11g entry of channel 13; with only one marked, the other
  // could still put the channel on the list.
  for (int i = 0; i < ic->ic_nchans; ++i)  // channel 13 is not usable under the current country
    if (ic->ic_channels[i].chan_ieee == 13) ic->ic_channels[i].chan_flagext |= IEEE80211_CHAN_DISALLOWED;
  ScanRequest req(ScanRequestPlan{});
  NDIS_STATUS st = NDIS_STATUS_FAILURE;
  r.machine().RunAsDpc("scan gate", [&] { st = Hw11StartScan(ic, req.get(), req.length()); });
  ASSERT_EQ(st, NDIS_STATUS_SUCCESS);
  const ieee80211_scan_state& ss = ic->ic_hw11->Scan;
  std::vector<std::pair<int, ULONG>> listed;
  for (ULONG i = 0; i < ss.ss_nchans; ++i) listed.emplace_back(ss.ss_chans[i]->chan_ieee, ss.ss_chans[i]->chan_flags);
  // In table order: channel 6 as its HT20 variant (further down the table), 13 left out, the
  // 5 GHz channels as HT20, and the turbo-only frequency, whose channel also passes as 11a.
  std::vector<std::pair<int, ULONG>> want;
  // The b/g entries fill indexes 0 to 25 and the HT20 entry of channel 6 is at 26, so channel 6 is
  // expected after channel 12 and not between 5 and 7.
  for (int n = 1; n <= 12; ++n)
    if (n != 6) want.emplace_back(n, IEEE80211_CHAN_G);
  want.emplace_back(6, IEEE80211_CHAN_11NG_HT20 | IEEE80211_CHAN_OFDM);
  for (int n = 36; n <= 48; n += 4) want.emplace_back(n, IEEE80211_CHAN_11NA_HT20 | IEEE80211_CHAN_OFDM);
  want.emplace_back(42, IEEE80211_CHAN_T);
  EXPECT_EQ(listed, want);
  // The scan still refers to req, a local, so it has to end before the test returns.
  r.Passive([&] { Hw11StopScan(ic); });
}

TEST(ScanStop, ReturnsAtOnceWithoutAScanAndAbortsARunningOne) {
  Radio r;
  ASSERT_EQ(r.Attach(), STATUS_SUCCESS);
  ieee80211_ic* ic = r.ic();
  plat::VTime t0 = 0, t1 = 0;
  r.Passive([&] {
    // The clock is virtual and moves only when something waits, so equal times before and after
    // show that the stop did not wait.
    t0 = r.machine().Now();
    Hw11StopScan(ic);
    t1 = r.machine().Now();
  });
  EXPECT_EQ(t0, t1);

  ScanRequestPlan plan;
  // Equal times of 200 give a dwell of 200 on each of three channels, so the stop after 50 ms
  // lands inside the first step, well before the scan could finish by itself.
  plan.phy = PhyInfo{0, 200, 200, 1, {1, 6, 11}};
  ScanRequest req(plan);
  r.machine().RunAsDpc("scan gate", [&] { EXPECT_EQ(Hw11StartScan(ic, req.get(), req.length()), NDIS_STATUS_SUCCESS); });
  r.machine().RunFor(50 * plat::kMs);
  r.Passive([&] { Hw11StopScan(ic); });
  ASSERT_EQ(fake::neighbours().scan_completions, std::vector<NDIS_STATUS>{NDIS_STATUS_REQUEST_ABORTED});
  EXPECT_EQ(fake::world().tuned.back(), 1);  // back on the BSS channel
  EXPECT_EQ(Hw11GetLastScanStartTime(ic), ieee80211_scan_start_time(ic));
}

// The report of a finished scan may start the next one; that scan stays outstanding, so a stop
// waits for it instead of returning while it runs.
TEST(ScanComplete, ANewScanStartedDuringTheReportStaysOutstanding) {
  // The second scan is started once directly inside the completion callback and once from another
  // context that cuts in while the callback's caller is still finishing.
  for (bool other_context : {false, true}) {
    plat::MachineOptions mo;
    // Forces a switch at every opportunity, so the spawned context gets to run before the first
    // completion has returned.
    mo.preempt = plat::Preempt::Always;
    Radio r(mo);
    ASSERT_EQ(r.Attach(), STATUS_SUCCESS);
    ieee80211_ic* ic = r.ic();
    ScanRequestPlan plan;
    plan.phy = PhyInfo{0, 20, 20, 1, {1}};
    // Two request objects with the same content, so that the pointer in ss_request tells which
    // scan is outstanding.
    ScanRequest first(plan), second(plan);
    bool started = false;
    fake::neighbours().on_scan_complete = [&](NDIS_STATUS) {
      // The second scan reports through this same callback when it is stopped; without the flag
      // that report would start a third scan.
      if (started) return;
      started = true;
      auto start = [&] { EXPECT_EQ(Hw11StartScan(ic, second.get(), second.length()), NDIS_STATUS_SUCCESS); };
      if (other_context)
        r.machine().Spawn("os scan", start);  // runs at the next switch inside the completion
      else
        start();
    };
    r.machine().RunAsDpc("scan gate", [&] { ASSERT_EQ(Hw11StartScan(ic, first.get(), first.length()), NDIS_STATUS_SUCCESS); });
    r.machine().RunUntil([&] { return started && ic->ic_hw11->Scan.ss_request == second.get(); }, plat::kSec);
    r.machine().RunFor(2 * plat::kMs);  // the first completion has returned by now
    // Starting the second scan cleared ss_done. If the end of the first completion set it again, a
    // stop would return while the second scan still ran. The dwell of 20 keeps that scan going
    // well past the 2 ms waited above.
    EXPECT_EQ(ic->ic_hw11->Scan.ss_done, 0) << other_context;
    EXPECT_EQ(ic->ic_hw11->Scan.ss_running, 1u) << other_context;
    r.Passive([&] { Hw11StopScan(ic); });
    // One report for the first scan, which ended by itself, and one for the second, which the stop
    // ended.
    EXPECT_EQ(fake::neighbours().scan_completions.size(), 2u) << other_context;
    EXPECT_EQ(ic->ic_hw11->Scan.ss_done, 1) << other_context;
    EXPECT_EQ(ic->ic_hw11->Scan.ss_running, 0u) << other_context;
  }
}

// An access point on channel 6 known from a scan entry.
class Join : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(r.Attach(), STATUS_SUCCESS);
    std::memcpy(entry.TransmitterAddress, kAp, 6);
    std::memcpy(entry.Bssid, kAp, 6);
    // Four bytes without a terminator; SsidLength alone says where the name ends.
    std::memcpy(entry.Ssid, "home", 4);
    entry.SsidLength = 4;
    entry.BeaconPeriod = 100;
    entry.Channel = 6;
    entry.PhyType = 6;
  }
  // NDIS_STATUS_PENDING means the outcome arrives later in join_completes. Any other status is the
  // final answer, and no completion follows it.
  NDIS_STATUS JoinNow(ULONG beacons) {
    NDIS_STATUS st = NDIS_STATUS_FAILURE;
    r.machine().RunAsDpc("join", [&] { st = Hw11JoinBss(r.vap(), &entry, beacons); });
    return st;
  }
  // What the beacon input does with the first beacon of the BSS.
  void BeaconArrives() {
    hw11_context* hw = r.ic()->ic_hw11;
    // JoinPending is the claim on the join: whoever swaps it from 1 to 0 has to complete it, and
    // everyone else leaves it alone. The swap must be atomic because the join timer competes for
    // the same join. Before the channel is set the value is not yet 1, so a beacon then does
    // nothing.
    if (InterlockedCompareExchange(&hw->JoinPending, 0, 1) == 1) {
      BOOLEAN c;
      // Comes after the claim, so the answer in c doesn't matter: ownership of the join is already
      // settled even if the timer has just expired.
      NdisMCancelTimer(&hw->JoinTimer, &c);
      StaJoinComplete(r.sta(), NDIS_STATUS_SUCCESS);
    }
  }
  static constexpr UCHAR kAp[6] = {0x02, 0xAA, 0, 0, 0, 6};
  Radio r;
  STA_BSS_ENTRY entry{};
};

TEST_F(Join, SilentApTimesOutAfterTheBeaconCount) {
  EXPECT_EQ(JoinNow(10), NDIS_STATUS_PENDING);
  EXPECT_EQ(r.vap()->iv_state, IEEE80211_STATE_JOIN);
  r.machine().RunUntil([] { return !fake::world().join_completes.empty(); }, 5 * plat::kSec);
  // Read before the machine runs on, since the run below moves the clock. That run also gives a
  // second probe or completion the chance to show up in the checks.
  const std::int64_t done_ms = fake::NowMs();
  r.machine().Run();
  ASSERT_EQ(fake::neighbours().probes.size(), 1u);  // directed probe on the BSS channel
  const fake::ProbeSent& probe = fake::neighbours().probes[0];
  EXPECT_EQ(probe.channel, 6);
  EXPECT_EQ(probe.ssid, "home");
  EXPECT_EQ(probe.da, std::vector<UCHAR>(kAp, kAp + 6));
  EXPECT_EQ(probe.bssid, std::vector<UCHAR>(kAp, kAp + 6));
  ASSERT_EQ(fake::world().join_completes, std::vector<NDIS_STATUS>{STATUS_UNSUCCESSFUL});
  // 10 beacons x 100 TU x 1024 / 1000 = 1,024 ms after the channel change
  EXPECT_EQ(done_ms - probe.ms, 1024);
  EXPECT_EQ(r.ic()->ic_hw11->JoinPending, 0);
  EXPECT_EQ(r.ic()->ic_hw11->ChannelChangeComplete, nullptr);
}

TEST_F(Join, BeaconAgainstTimerCompletesOnce) {
  // The delays count from the moment the join is armed. 0 and 500 put the beacon ahead of the
  // timer; 1024 puts both at the same instant, as 10 beacons of 100 TU last 1,024 ms. The test
  // accepts either winner but only one completion.
  for (std::int64_t beacon_after_ms : {0, 500, 1024}) {
    fake::world().join_completes.clear();
    fake::neighbours().events.clear();
    EXPECT_EQ(JoinNow(10), NDIS_STATUS_PENDING);
    r.machine().RunUntil([&] { return r.ic()->ic_hw11->JoinPending == 1; }, plat::kSec);
    r.machine().After(beacon_after_ms * plat::kMs, "beacon", [&] { BeaconArrives(); });
    r.machine().Run();
    ASSERT_EQ(fake::world().join_completes.size(), 1u) << beacon_after_ms;
  }
}

// A join taken while its channel is set, or while it waits for the AP, is the taker's to complete:
// nothing arms, probes or completes it afterwards, and it is taken once.
TEST_F(Join, ATakenJoinIsNeitherArmedNorCompletedAgain) {
  // False takes the join straight after the request, while the channel is still being set. True
  // takes it once it is armed and its timer is running.
  for (bool tuned : {false, true}) {
    fake::world().join_completes.clear();
    fake::neighbours().probes.clear();
    ASSERT_EQ(JoinNow(10), NDIS_STATUS_PENDING);
    if (tuned) r.machine().RunUntil([&] { return r.ic()->ic_hw11->JoinPending == 1; }, plat::kSec);
    // The armed case may already have sent its probe, so the later check compares with this count
    // and not with zero.
    const std::size_t probes = fake::neighbours().probes.size();
    EXPECT_TRUE(Hw11TakePendingJoin(r.ic())) << tuned;
    EXPECT_FALSE(Hw11TakePendingJoin(r.ic())) << tuned;
    // Runs past the channel change and the join timeout, the two points at which a join that was
    // not properly taken would probe or complete.
    r.machine().Run();
    EXPECT_EQ(fake::neighbours().probes.size(), probes) << tuned;
    EXPECT_TRUE(fake::world().join_completes.empty()) << tuned;
    EXPECT_EQ(r.ic()->ic_hw11->JoinPending, 0) << tuned;
  }
}

TEST_F(Join, FailedJoinChangesNothing) {
  entry.Channel = 14;  // no such channel: the join has no node to make
  // Set by hand so that a join which moved the state before finding that it has no channel would
  // show.
  r.vap()->iv_state = IEEE80211_STATE_SCAN;
  EXPECT_EQ(JoinNow(10), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(r.vap()->iv_state, IEEE80211_STATE_SCAN);
  r.machine().Run();
  EXPECT_TRUE(fake::neighbours().probes.empty());
  EXPECT_TRUE(fake::world().join_completes.empty());
}

TEST_F(Join, AssociationOutcome) {
  ASSERT_EQ(JoinNow(10), NDIS_STATUS_PENDING);
  r.machine().RunUntil([&] { return r.ic()->ic_hw11->JoinPending == 1; }, plat::kSec);
  BeaconArrives();
  // An association ID as it appears in the frame, with the two top bits set around the number 5.
  // The node is expected to keep the whole value, so nothing masks it on the way.
  r.sta()->Config.AssociationId = 0xC005;
  r.sta()->BeaconLost = 1;
  r.Passive([&] { Hw11CompleteAssociation(r.vap(), STATUS_SUCCESS); });
  EXPECT_EQ(r.vap()->iv_state, IEEE80211_STATE_RUN);
  EXPECT_EQ(r.vap()->iv_bss->ni_associd, 0xC005);
  EXPECT_EQ(r.sta()->BeaconLost, 0);

  // Saved before the failure is reported, because iv_bss need not point to the access point's node
  // afterwards.
  ieee80211_node* ap = r.vap()->iv_bss;
  ASSERT_NE(ap->ni_table, nullptr);
  r.Passive([&] { Hw11CompleteAssociation(r.vap(), STATUS_UNSUCCESSFUL); });
  EXPECT_EQ(r.vap()->iv_state, IEEE80211_STATE_SCAN);
  EXPECT_EQ(ap->ni_table, nullptr);  // the access point's node left the table
  EXPECT_EQ(ieee80211_find_node(&r.ic()->ic_sta, kAp), nullptr);
}

TEST(DesiredSsid, OneSsidOfAtMost32Bytes) {
  Radio r;
  ASSERT_EQ(r.Attach(), STATUS_SUCCESS);
  // DOT11_SSID_LIST already has room for one entry, and the extra DOT11_SSID makes it two. The
  // list with uNumOfEntries at 2 is thus really backed by memory and is refused for its count
  // alone.
  alignas(8) UCHAR buf[sizeof(DOT11_SSID_LIST) + sizeof(DOT11_SSID)] = {};
  auto* list = reinterpret_cast<DOT11_SSID_LIST*>(buf);
  list->uNumOfEntries = 1;
  list->SSIDs[0].uSSIDLength = 4;
  std::memcpy(list->SSIDs[0].ucSSID, "home", 4);
  EXPECT_EQ(Hw11SetDesiredSsidList(r.vap(), list), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(r.vap()->iv_des_nssid, 1u);
  EXPECT_EQ(r.vap()->iv_des_ssid[0].len, 4u);
  EXPECT_EQ(std::memcmp(r.vap()->iv_des_ssid[0].ssid, "home", 4), 0);

  list->SSIDs[0].uSSIDLength = 33;
  EXPECT_EQ(Hw11SetDesiredSsidList(r.vap(), list), NDIS_STATUS_INVALID_LENGTH);
  // Back to a valid length first, so that the next refusal can come only from the number of
  // entries.
  list->SSIDs[0].uSSIDLength = 4;
  list->uNumOfEntries = 2;
  EXPECT_EQ(Hw11SetDesiredSsidList(r.vap(), list), NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(r.vap()->iv_des_ssid[0].len, 4u);  // unchanged by the refusals
  // An empty list is valid and clears the desired SSID, unlike a refused list, which leaves the
  // earlier one in place.
  list->uNumOfEntries = 0;
  EXPECT_EQ(Hw11SetDesiredSsidList(r.vap(), list), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(r.vap()->iv_des_nssid, 0u);
}

TEST(Ibss, StartStopLeaveAndJoin) {
  Radio r;
  ASSERT_EQ(r.Attach(), STATUS_SUCCESS);
  ieee80211_ic* ic = r.ic();
  ieee80211_vap* vap = r.vap();
  r.Passive([&] { Hw11SetBssType(ic, 2); });
  std::memcpy(r.sta()->Config.DesiredSsid.ucSSID, "adhoc", 5);
  r.sta()->Config.DesiredSsid.uSSIDLength = 5;
  const UCHAR bssid[6] = {0x02, 0xB0, 0, 0, 0, 1};

  vap->iv_des_ibss_chan = 14;  // no such 11b channel
  NDIS_STATUS st = NDIS_STATUS_FAILURE;
  // The channel has to be checked before a new BSS node is made: after the refusal iv_bss must
  // still be this node.
  ieee80211_node* before = vap->iv_bss;
  r.Passive([&] { st = Hw11StartIbss(vap, nullptr, bssid); });
  EXPECT_EQ(st, NDIS_STATUS_INVALID_DATA);
  EXPECT_EQ(vap->iv_bss, before);

  vap->iv_des_ibss_chan = 7;
  r.Passive([&] { st = Hw11StartIbss(vap, nullptr, bssid); });
  EXPECT_EQ(st, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(vap->iv_state, IEEE80211_STATE_RUN);
  EXPECT_EQ(ic->ic_bsschan->chan_ieee, 7);
  // Channel 7 is in the table as 11b and as 11g; the ad hoc network takes the 11b entry, which
  // also fixes its rate set.
  EXPECT_EQ(ic->ic_bsschan->chan_flags, static_cast<ULONG>(IEEE80211_CHAN_B));
  EXPECT_EQ(ic->ic_curchan, ic->ic_bsschan);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(vap->iv_bss->ni_essid), vap->iv_bss->ni_esslen), "adhoc");
  ASSERT_FALSE(fake::world().indications.empty());
  NDIS_LINK_STATE ls;
  // The indication is stored as raw bytes, so the link state is copied out instead of being read
  // through a cast pointer.
  std::memcpy(&ls, fake::world().indications.back().second.data(), sizeof(ls));
  // Rates are in units of 500 kbit/s: the highest 11b entry is 22, and 22 * 500,000 = 11,000,000
  // bit/s.
  EXPECT_EQ(ls.XmitLinkSpeed, 11000000u);  // the 11b set's top rate

  // Re-announcing the existing network creates nothing.
  ieee80211_node* own = vap->iv_bss;
  r.Passive([&] { st = Hw11StartIbss(vap, own, bssid); });
  EXPECT_EQ(vap->iv_bss, own);

  r.Passive([&] { Hw11LeaveIbss(vap); });
  EXPECT_EQ(vap->iv_state, IEEE80211_STATE_INIT);
  EXPECT_EQ(own->ni_table, nullptr);

  // Join another network: merged, JOIN, tuned to its channel, join pending.
  ieee80211_node* peer = ieee80211_node_create(&ic->ic_sta, vap, bssid);
  peer->ni_chan = &ic->ic_channels[20];  // channel 11, 11b
  std::memcpy(peer->ni_bssid, bssid, 6);
  r.Passive([&] { st = Hw11JoinIbss(peer); });
  EXPECT_EQ(st, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(vap->iv_state, IEEE80211_STATE_JOIN);
  EXPECT_EQ(ic->ic_curchan, peer->ni_chan);
  EXPECT_EQ(ic->ic_hw11->JoinPending, 1);
  r.Passive([&] { st = Hw11StopIbss(vap); });
  EXPECT_EQ(vap->iv_state, IEEE80211_STATE_INIT);

  // Makes the next node allocation fail. The join needs a node of its own besides peer, so it must
  // give up before it changes the state.
  fake::world().node_alloc_failures = 1;  // no node for the merge
  r.Passive([&] { st = Hw11JoinIbss(peer); });
  EXPECT_EQ(st, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(vap->iv_state, IEEE80211_STATE_INIT);

  // Leaving is for ad hoc only.
  r.Passive([&] { Hw11SetBssType(ic, 1); });
  // Put into RUN by hand, because INIT is what a leave would produce and the check needs a state
  // that it would visibly change.
  vap->iv_state = IEEE80211_STATE_RUN;
  r.Passive([&] { Hw11LeaveIbss(vap); });
  EXPECT_EQ(vap->iv_state, IEEE80211_STATE_RUN);
}

TEST(Ciphers, UnicastCipherDeletesKeysAndSetsPrivacy) {
  Radio r;
  ASSERT_EQ(r.Attach(), STATUS_SUCCESS);
  ieee80211_vap* vap = r.vap();
  hw11_context* hw = r.ic()->ic_hw11;
  Hw11SetAuthAlgorithm(vap, 4);
  EXPECT_EQ(hw->AuthAlgorithm, 4u);
  // The cipher goes in before the key, since setting the unicast cipher deletes the installed
  // keys; the other way round the key would be lost.
  Hw11SetCipherAlgorithm(vap, TRUE, HW11_CIPHER_WEP);
  const UCHAR key[5] = {1, 2, 3, 4, 5};
  ASSERT_EQ(Hw11SetDefaultKey(vap, nullptr, 1, FALSE, HW11_CIPHER_WEP, 5, key), NDIS_STATUS_SUCCESS);
  ASSERT_TRUE(vap->iv_nw_keys[1].wk_installed);
  EXPECT_TRUE(r.ic()->ic_flags & IEEE80211_F_PRIVACY);

  // FALSE selects the multicast cipher. This path must not touch the keys, or a change of group
  // cipher would drop the WEP key installed above.
  Hw11SetCipherAlgorithm(vap, FALSE, HW11_CIPHER_TKIP);  // the multicast cipher only
  EXPECT_EQ(hw->MulticastCipher, HW11_CIPHER_TKIP);
  EXPECT_TRUE(vap->iv_nw_keys[1].wk_installed);

  Hw11SetCipherAlgorithm(vap, TRUE, HW11_CIPHER_NONE);
  EXPECT_FALSE(vap->iv_nw_keys[1].wk_installed);
  EXPECT_FALSE(r.ic()->ic_flags & IEEE80211_F_PRIVACY);
  EXPECT_EQ(hw->UnicastCipher, HW11_CIPHER_NONE);
}

}  // namespace
