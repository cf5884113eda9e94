// The scan engine on the virtual clock: scenarios -> what happens when (tunes, probes, the
// power-save departure and return, held sends, the end of the scan).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "net80211/ieee80211_oids.h"
#include "net80211/ieee80211_scan.h"
#include "radio_fixture.h"
#include "scan_request.h"

using namespace n80test;

namespace {

// Every expected time in these tests is an absolute virtual time in ms. Start() runs the clock to
// exactly this value before it issues the request, so a scan's first step falls at 1000 and a
// limit of 60 s falls at 61000.
constexpr std::int64_t kStart = 1000;  // ms: well after attach, so no traffic counts yet
constexpr NDIS_STATUS kOk = NDIS_STATUS_SUCCESS;

std::string Line(const fake::Event& e) { return std::to_string(e.ms) + " " + e.what; }

// Keeps only the events named in the filter, so the wakeup frames ("ps wakeup 4") and "resume
// traffic" never show up here; tests that care about those use Count.
std::vector<std::string> Trace() {
  std::vector<std::string> v;
  for (const fake::Event& e : fake::EventsWith({"tune", "probe", "scan start", "scan end", "ps scan 1", "ps null",
                                                "resume sends", "scan complete"}))
    v.push_back(Line(e));
  return v;
}

// Compares the whole event text, unlike Count, which takes a prefix. The bound is inclusive, and
// -1 means the event did not happen, so a test can expect -1 to assert absence.
std::int64_t FirstAt(const std::string& what, std::int64_t after = 0) {
  for (const fake::Event& e : fake::neighbours().events)
    if (e.what == what && e.ms >= after) return e.ms;
  return -1;
}

int Count(const std::string& prefix) { return static_cast<int>(fake::EventsWith({prefix.c_str()}).size()); }

// A radio on the b/g channel table, home on channel 1.
struct Scan {
  Radio r;
  ScanRequestPlan plan;
  std::unique_ptr<ScanRequest> req;
  size_t allocations_before = 0;

  Scan() {
    EXPECT_EQ(r.Attach(), STATUS_SUCCESS);
    plan.ssids = {"home"};
    // The dwell comes from the 20 and 60, halfway between them. With the probe delay in front, an
    // active channel takes 10 + 40 = 50 ms.
    plan.phy = PhyInfo{10, 20, 60, 1, {1, 6, 11}};  // probe delay 10, dwell 40
  }
  ieee80211_ic* ic() { return r.ic(); }
  // Puts the interface straight into RUN, without any join. The power-save fake then reports its
  // null frame 5 ms after it is asked, which is the gap between "ps scan 1" at 1000 and "ps null
  // done" at 1005. A test that needs another power-save answer must set ps_scan after this call.
  void Associate() {
    r.vap()->iv_state = IEEE80211_STATE_RUN;
    fake::neighbours().ps_scan = fake::Neighbours::PsScan::NotifyAfter;
  }
  // Calls fn every period ms from `from` until `until` (exclusive).
  void Every(std::int64_t from, std::int64_t period, std::int64_t until, std::function<void()> fn) {
    // Times that are not later than the present are skipped, so a series may start at 0 even when
    // the clock has already moved. The whole series is queued at once and fn is copied into each
    // entry.
    const std::int64_t now = r.machine().Now() / plat::kMs;
    for (std::int64_t t = from; t < until; t += period)
      if (t > now) r.machine().At(t * plat::kMs, "periodic", [fn] { fn(); });
  }
  // The hook's 1 marks a beacon of our own BSS; the passive-channel tests pass 0. With the
  // defaults, beacons fall at 1030, 1130, 1230 and so on.
  void Beacons(std::int64_t from = kStart + 30, std::int64_t until = 70000) {
    Every(from, 100, until, [this] { ieee80211_scan_beacon_hook(ic(), 1); });
  }
  // A note every 10 ms never leaves the 200 ms pause that lets an associated scan depart. Traffic
  // until 1505 has its last note at 1500, so the earliest departure is 1700.
  void Traffic(std::int64_t from, std::int64_t until) {
    Every(from, 10, until, [this] { ieee80211_scan_note_activity(ic()); });
  }
  // The request is built from plan here, so changes to plan must come before this call. The event
  // log and the tune lists are cleared only after the clock has reached kStart, which keeps
  // attach-time events out of the expectations. The allocation count is taken at the same point,
  // so it already includes what attaching allocated.
  NDIS_STATUS Start() {
    r.machine().RunFor(kStart * plat::kMs - r.machine().Now());
    allocations_before = fake::world().allocations.size();
    fake::neighbours().events.clear();
    fake::neighbours().tunes_by_ic.clear();
    req = std::make_unique<ScanRequest>(plan);
    // Starts as a failure so that a callback that never ran cannot pass for a started scan.
    NDIS_STATUS st = NDIS_STATUS_FAILURE;
    r.machine().RunAsDpc("scan gate", [&] { st = Hw11StartScan(ic(), req->get(), req->length()); });
    return st;
  }
  // Waits for the first completion, with 70 s leaving room for the scan's own 60 s limit, then
  // runs what is still queued. A second completion or a late step would therefore show up in the
  // checks that follow. The list of completions is not cleared by Start().
  void RunToEnd() {
    r.machine().RunUntil([] { return !fake::neighbours().scan_completions.empty(); }, 70 * plat::kSec);
    r.machine().Run();
  }
};

TEST(ScanEngine, NotAssociatedVisitsEachChannelOnce) {
  Scan s;
  ASSERT_EQ(s.Start(), kOk);
  s.RunToEnd();
  // Three channels of 50 ms each run from 1000 to 1150. The return to channel 1 and the completion
  // share the last channel's end time.
  EXPECT_EQ(Trace(), (std::vector<std::string>{
                         "1000 scan start", "1000 tune 1", "1010 probe 'home' ch1", "1050 tune 6",
                         "1060 probe 'home' ch6", "1100 tune 11", "1110 probe 'home' ch11", "1150 scan end",
                         "1150 tune 1", "1150 scan complete 00000000"}));
  EXPECT_EQ(Count("ps scan 1"), 0);  // no power-save frames, no returns home
  EXPECT_EQ(fake::neighbours().resume_sends, 0);
  EXPECT_EQ(s.ic()->ic_hw11->Scan.ss_state, IEEE80211_SCAN_STATE_IDLE);
  EXPECT_EQ(ieee80211_scan_tx_allowed(s.ic()), 1u);
  EXPECT_EQ(ieee80211_scan_on_home_channel(s.ic()), 1u);
  EXPECT_EQ(s.r.vap()->iv_state, IEEE80211_STATE_SCAN);  // the scan moved the idle interface out of INIT
  EXPECT_EQ(s.ic()->ic_hw11->Scan.ss_chans, nullptr);
  EXPECT_EQ(fake::world().allocations.size(), s.allocations_before);  // the channel list went back
}

TEST(ScanEngine, AssociatedReturnsHomeBetweenChannels) {
  Scan s;
  s.Associate();
  s.Beacons();
  ASSERT_EQ(s.Start(), kOk);
  s.RunToEnd();
  // A departure costs 5 ms for the null frame and 50 ms on the channel, so the radio is home at
  // 1055. The home step at 1105 has seen no beacon yet; the one at 1130 lets the step at 1155
  // leave. After the return at 1210 the beacon at 1230 is in time for the very next step, at 1260.
  EXPECT_EQ(Trace(), (std::vector<std::string>{
                         // power save tells the AP we sleep, then the radio leaves
                         "1000 ps scan 1", "1005 ps null done", "1005 scan start", "1005 tune 1",
                         "1015 probe 'home' ch1",
                         // back home: at least 50 ms and a beacon of our BSS before the next departure
                         "1055 scan end", "1055 tune 1", "1055 resume sends", "1155 ps scan 1", "1160 ps null done",
                         "1160 scan start", "1160 tune 6", "1170 probe 'home' ch6", "1210 scan end", "1210 tune 1",
                         "1210 resume sends", "1260 ps scan 1", "1265 ps null done", "1265 scan start",
                         "1265 tune 11", "1275 probe 'home' ch11", "1315 scan end", "1315 tune 1",
                         "1315 scan complete 00000000"}));
  // Every return home wakes the station with a PM = 0 frame and resumes the driver core's traffic.
  EXPECT_EQ(Count("ps wakeup 4"), 3);
  // Counts one more than the "resume sends" events in the trace, because the last return ends in
  // the completion instead.
  EXPECT_EQ(Count("resume traffic"), 3);
}

struct TimingCase {
  const char* name;
  // Runs before Start(), so it may change the plan, the fakes and the interface, and may queue
  // events for later times.
  std::function<void(Scan&)> setup;
  struct First {
    std::string what;
    std::int64_t at;             // first time of the event at or after `after`, -1 never
    std::int64_t after = kStart;
  };
  std::vector<First> first;
  NDIS_STATUS result;
  // A negative value skips the check. The loop looks for the text of a successful completion, so
  // only a case whose result is kOk can give a time.
  std::int64_t ends_at;
};

TEST(ScanEngine, LeaveRules) {
  const TimingCase kCases[] = {
      {"traffic holds the radio at home until it pauses for 200 ms",
       [](Scan& s) {
         s.Associate();
         s.Traffic(0, 1505);
       },
       {{"ps scan 1", 1700}}, kOk, -1},
      {"continuous traffic: the 60 s limit ends the scan with success",
       [](Scan& s) {
         s.Associate();
         // Traffic outlasts the limit at 61000, so no pause can open a way out before it.
         s.Traffic(0, 62000);
       },
       {{"ps scan 1", -1}, {"tune 6", -1}}, kOk, kStart + 60000},
      {"forced: leaves after 5 s despite traffic, and after 500 ms at home",
       [](Scan& s) {
         s.Associate();
         s.plan.type |= IEEE80211_SCAN_TYPE_FORCED;
         // Departure at 1000 + 5000 = 6000, then 5 ms for the null frame and 50 ms on channel 1,
         // which gives the return at 6055.
         s.Traffic(0, 62000);
       },
       {{"ps scan 1", 6000}, {"resume sends", 6055}}, kOk, -1},
      {"a scan forced while it runs leaves after 5 s",
       [](Scan& s) {
         s.Associate();
         s.Traffic(0, 62000);
         // The 5 s count from the start of the scan at 1000, not from this request at 3000, so the
         // radio still leaves at 6000.
         s.r.machine().At(3000 * plat::kMs, "second request", [&s] { ieee80211_scan_set_forced(s.ic(), 1); });
       },
       {{"ps scan 1", 6000}}, kOk, -1},
      {"no null-frame report: the 1,000 ms fallback ends the wait",
       [](Scan& s) {
         s.Associate();
         fake::neighbours().ps_scan = fake::Neighbours::PsScan::Never;
       },
       {{"ps scan 1", 1000}, {"scan start", 2000}}, kOk, -1},
      {"power save has nothing to wait for: the radio leaves at once",
       [](Scan& s) {
         s.Associate();
         fake::neighbours().ps_scan = fake::Neighbours::PsScan::GoOn;
       },
       {{"ps scan 1", 1000}, {"scan start", 1000}}, kOk, -1},
      {"a scan for a lost beacon behaves as not associated",
       [](Scan& s) {
         s.Associate();
         // The timing is that of an idle interface, 50 ms per channel, although iv_state is RUN.
         s.r.sta()->RoamForBeaconLoss = 1;
       },
       {{"ps scan 1", -1}, {"resume sends", -1}, {"tune 6", 1050}}, kOk, 1150},
      {"test harness with a wanted connection: finishes without leaving",
       [](Scan& s) {
         s.Associate();
         s.ic()->ic_dtm_test_mode = 1;
         s.ic()->ic_packet_filter = 1;
         // The scan still goes through the power-save wait, which is why it finishes at 1005 and
         // not at 1000.
         s.r.sta()->ConnectionState = STA_CONN_CONNECTING;
       },
       {{"scan start", -1}, {"tune 1", -1}}, kOk, 1005},
      {"ad hoc: waits at home for three beacons",
       [](Scan& s) {
         s.Associate();
         // Home steps come every 50 ms from 1055, so the first one after the third beacon at 1330
         // is 1355. Searching from 1056 skips the first departure at 1000.
         s.ic()->ic_opmode = IEEE80211_OPMODE_IBSS;
         s.Beacons();
       },
       // home at 1055; beacons at 1130, 1230, 1330; the HOME step at 1355 leaves
       {{"resume sends", 1055}, {"ps scan 1", 1355, 1056}}, kOk, -1},
  };
  for (const TimingCase& c : kCases) {
    Scan s;
    c.setup(s);
    ASSERT_EQ(s.Start(), kOk) << c.name;
    s.RunToEnd();
    for (const auto& f : c.first) EXPECT_EQ(FirstAt(f.what, f.after), f.at) << c.name << ": " << f.what;
    // Exactly one completion, even after RunToEnd has run everything left in the queue.
    ASSERT_EQ(fake::neighbours().scan_completions.size(), 1u) << c.name;
    EXPECT_EQ(fake::neighbours().scan_completions[0], c.result) << c.name;
    if (c.ends_at >= 0) {
      EXPECT_EQ(FirstAt("scan complete 00000000"), c.ends_at) << c.name;
    }
  }
}

TEST(ScanEngine, LeaveHomeEveryHomeDwellWithoutBeaconsAfterOneSecond) {
  Scan s;
  s.Associate();  // no beacons from the AP at all
  ASSERT_EQ(s.Start(), kOk);
  s.RunToEnd();
  // home at 1055: the HOME step leaves once 1,000 ms have passed there
  EXPECT_EQ(FirstAt("ps scan 1", 1056), 2055);
}

TEST(ScanEngine, PassiveChannelIsProbedOnlyAfterABeacon) {
  Scan s;
  // Channel 1 stays active and shows the contrast: it is probed at once, without a beacon.
  for (int i = 0; i < s.ic()->ic_nchans; ++i)
    if (s.ic()->ic_channels[i].chan_ieee == 6 || s.ic()->ic_channels[i].chan_ieee == 11)
      s.ic()->ic_channels[i].chan_flags |= IEEE80211_CHAN_PASSIVE;
  s.plan.phy->probe_delay = 0;
  // A beacon heard on channel 6 while its dwell (1040..1080) is pending; none on channel 11.
  s.r.machine().At(1060 * plat::kMs, "beacon", [&s] { ieee80211_scan_beacon_hook(s.ic(), 0); });
  ASSERT_EQ(s.Start(), kOk);
  s.RunToEnd();
  // The beacon at 1060 brings the probe and also keeps the radio on channel 6 past 1080, until
  // 1165. Channel 11 hears nothing, so it is left after its plain 40 ms dwell without a probe.
  EXPECT_EQ(Trace(), (std::vector<std::string>{"1000 scan start", "1000 tune 1", "1000 probe 'home' ch1", "1040 tune 6",
                                               "1060 probe 'home' ch6", "1165 tune 11", "1205 scan end",
                                               "1205 tune 1", "1205 scan complete 00000000"}));
}

TEST(ScanEngine, PassiveScanSendsNoProbes) {
  Scan s;
  s.plan.type = IEEE80211_SCAN_TYPE_PASSIVE;
  // If the delay counted, channel 6 would come at 1065; the expected 1040 is the dwell alone.
  s.plan.phy->probe_delay = 25;  // a passive scan has no probe step
  ASSERT_EQ(s.Start(), kOk);
  // Falls inside channel 1's dwell of 1000 to 1040. It must neither trigger a probe nor lengthen
  // the stay.
  s.r.machine().At(1020 * plat::kMs, "beacon", [&s] { ieee80211_scan_beacon_hook(s.ic(), 0); });
  s.RunToEnd();
  EXPECT_TRUE(fake::neighbours().probes.empty());
  EXPECT_EQ(FirstAt("tune 6"), 1040);
}

TEST(ScanEngine, StopDuringThePowerSaveWaitEndsWhenTheWaitEnds) {
  Scan s;
  s.Associate();
  fake::neighbours().ps_scan = fake::Neighbours::PsScan::Never;
  ASSERT_EQ(s.Start(), kOk);
  std::int64_t stopped_at = -1;
  s.r.machine().RunFor(300 * plat::kMs);
  // The stop is called at 1300 and blocks while virtual time goes on, so the time is read inside
  // the callback, right after it returns.
  s.r.Passive([&] {
    Hw11StopScan(s.ic());
    stopped_at = fake::NowMs();
  });
  EXPECT_GE(stopped_at, 2000);  // the wait ended at 2000; the stop polls every 20 ms
  EXPECT_LE(stopped_at, 2020);
  ASSERT_EQ(fake::neighbours().scan_completions.size(), 1u);
  EXPECT_EQ(fake::neighbours().scan_completions[0], NDIS_STATUS_REQUEST_ABORTED);
  EXPECT_EQ(FirstAt("scan start"), -1);  // the radio never left
  EXPECT_EQ(Count("ps scan 0"), 1);      // power save's end of scan
  EXPECT_EQ(Count("led scan end"), 1);
}

TEST(ScanEngine, OperatingSystemScanLightsTheLed) {
  Scan s;
  fake::neighbours().os_scan_in_progress = TRUE;
  ASSERT_EQ(s.Start(), kOk);
  s.RunToEnd();
  EXPECT_EQ(FirstAt("led scan start"), 1000);
  EXPECT_EQ(FirstAt("led scan end"), 1150);
}

TEST(ScanEngine, TwoAdaptersScanAtOnce) {
  Scan s;
  // Shares the first radio's machine, so both scans run on one clock and interleave their events.
  Radio second(s.r);
  ASSERT_EQ(second.Attach(), STATUS_SUCCESS);
  ScanRequestPlan plan2 = s.plan;
  plan2.phy->channels = {3, 9};
  ScanRequest req2(plan2);
  // This must come before the second scan is started, because Start() clears the per-adapter tune
  // lists that are compared below.
  ASSERT_EQ(s.Start(), kOk);
  NDIS_STATUS st = NDIS_STATUS_FAILURE;
  s.r.machine().RunAsDpc("scan gate 2", [&] { st = Hw11StartScan(second.ic(), req2.get(), req2.length()); });
  ASSERT_EQ(st, kOk);
  s.r.machine().RunUntil([] { return fake::neighbours().scan_completions.size() == 2; }, 10 * plat::kSec);
  EXPECT_EQ(fake::neighbours().scan_completions, (std::vector<NDIS_STATUS>{kOk, kOk}));
  EXPECT_EQ(fake::neighbours().tunes_by_ic[s.ic()], (std::vector<int>{1, 6, 11, 1}));
  EXPECT_EQ(fake::neighbours().tunes_by_ic[second.ic()], (std::vector<int>{3, 9, 1}));
}

TEST(ScanEngine, AdapterAttachingDuringAStepLeavesTheSharedMutexAlone) {
  Scan s;
  std::unique_ptr<Radio> second;
  bool attached = false;
  // The first probe runs inside a step of the first adapter, which holds the module's mutex.
  fake::neighbours().on_probe = [&] {
    // The hook runs for each probe of the scan, but the second adapter may attach only once.
    if (attached) return;
    attached = true;
    second = std::make_unique<Radio>(s.r);
    second->SetChannels(BgChannels());
    second->SetDriverCoreFields();
    ASSERT_EQ(second->Allocate(), STATUS_SUCCESS);
    ASSERT_EQ(ieee80211_ic_attach(second->ic()), STATUS_SUCCESS);
  };
  ASSERT_EQ(s.Start(), kOk);
  s.RunToEnd();
  EXPECT_TRUE(attached);
  EXPECT_EQ(fake::neighbours().scan_completions, std::vector<NDIS_STATUS>{kOk});
  // The second adapter was attached step by step in the hook, so it is detached by hand here,
  // before its Radio is destroyed at the end of the test.
  s.r.Passive([&] { ieee80211_ic_detach(second->ic()); });
}

}  // namespace
