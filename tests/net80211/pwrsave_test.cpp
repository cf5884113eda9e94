// Station power save: the transition table with its driver calls, the inactivity sleep, wake-ups,
// the scan's sleep away from home, failed null frames and the check timer's life.
#include <platform/ndis.h>

#include "fakes/fake_pwrsave_core.h"
#include "kyr/winvista/kyr_hw.h"
#include "mgmt_fixture.h"
#include "net80211/ieee80211_proto.h"

using namespace n80test;

namespace {

using fake::pscore;

enum : ULONG { kInit = 0, kAwake = 1, kFull = 2, kNet = 3, kScan = 4 };

class Pwrsave : public MgmtTest {
 protected:
  void SetUp() override {
    MgmtTest::SetUp();
    pscore() = fake::PwrsaveCore{};
    ps = &vap->iv_pwrsave;
    ic->ic_opmode = IEEE80211_OPMODE_STATION;
    bss = vap->iv_bss;
  }
  ULONG State() { return ieee80211_pwrsave_get_state(vap); }
  // Into RUN as a station would be, with the mode given.
  void EnterRun(ULONG mode) {
    P([&] { ieee80211_pwrsave_set_mode(vap, mode); });
    vap->iv_state = IEEE80211_STATE_RUN;
    ps->ips_last_activity = static_cast<ULONG>(OS_GET_TIME() / 10000);
    P([&] { ieee80211_pwrsave_run_enter(vap); });
  }
  void Run(ULONG ms) { r.machine().RunFor(ms * plat::kMs); }
  // Null frames sent since the mark, as their PM bits.
  std::vector<int> Nulls(size_t from = 0) {
    std::vector<int> pm;
    for (size_t i = from; i < bridge().sent.size(); ++i) {
      const Bytes& f = bridge().sent[i].bytes;
      if (f.size() >= 2 && f[0] == 0x48) pm.push_back((f[1] & 0x10) ? 1 : 0);
    }
    return pm;
  }
  struct Calls {
    int awake, full, net;
    bool operator==(const Calls&) const = default;
  };
  Calls Driver() { return {fake::world().pwrsave_awake_calls, pscore().full_sleeps, pscore().network_sleeps}; }

  ieee80211_pwrsave_state* ps = nullptr;
  ieee80211_node* bss = nullptr;
};

TEST_F(Pwrsave, TransitionTableWithDriverCalls) {
  // Cell: 'r' refused, '-' same state, 'a' driver awake, 'n' driver network sleep, '0' no call,
  // 'f' driver full sleep when full sleep is allowed, 'F' the same and only outside RUN.
  const char* const kTable[5] = {
      // to: INIT AWAKE FULL NET SCAN
      "-afrr",  // from INIT
      "r-Fn0",  // from AWAKE
      "ra-rr",  // from FULL_SLEEP
      "raf-a",  // from NETWORK_SLEEP
      "rafr-",  // from SCAN_SLEEP
  };
  for (ULONG allowed : {0u, 1u}) {
    for (ULONG run : {0u, 1u}) {
      for (ULONG from = 0; from < 5; ++from) {
        for (ULONG to = 0; to < 5; ++to) {
          SCOPED_TRACE(testing::Message() << "allowed " << allowed << " run " << run << " " << from << "->" << to);
          const char cell = kTable[from][to];
          ps->ips_full_sleep_allowed = allowed;
          ps->ips_run = run;
          ps->ips_state = from;
          fake::world().debug.clear();
          const Calls before = Driver();
          int result = 0;
          P([&] {
            NdisAcquireSpinLock(&ps->ips_lock);
            result = ieee80211_pwrsave_set_state(vap, to);
            NdisReleaseSpinLock(&ps->ips_lock);
          });
          Calls want = before;
          if (cell == 'a') want.awake++;
          if (cell == 'n') want.net++;
          if ((cell == 'f' && allowed) || (cell == 'F' && allowed && !run)) want.full++;
          EXPECT_EQ(Driver(), want);
          if (cell == 'r') {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(State(), from);
            ASSERT_EQ(fake::world().debug.size(), 1u);
            EXPECT_EQ(fake::world().debug[0], "ieee80211_pwrsave_set_state: wrong state transition from " +
                                                  std::to_string(from) + " to " + std::to_string(to) + "\n");
          } else {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(State(), to);
            EXPECT_TRUE(fake::world().debug.empty());
          }
        }
      }
    }
  }
}

TEST_F(Pwrsave, MaxModeSleepsBetween400And600MsAfterTheLastTraffic) {
  EnterRun(IEEE80211_PWRSAVE_MODE_MAX);
  EXPECT_EQ(ps->ips_inact_timeout, 400u);
  Run(130);  // somewhere inside the check period
  P([&] { ieee80211_pwrsave_wakeup(vap, IEEE80211_PWRSAVE_WAKEUP_SEND); });
  ps->ips_last_activity = static_cast<ULONG>(OS_GET_TIME() / 10000);
  const ULONGLONG last = OS_GET_TIME();
  // While the PM = 1 frame is on its way, data sends are held.
  BOOLEAN held = FALSE;
  ULONGLONG sent_at = 0;
  bridge().on_send = [&](const SentFrame& f) {
    if (f.bytes[0] == 0x48 && (f.bytes[1] & 0x10)) {
      held = ieee80211_pwrsave_sleep_pending(vap);
      sent_at = OS_GET_TIME();
    }
  };
  Run(700);
  bridge().on_send = nullptr;
  ASSERT_NE(sent_at, 0u);
  const ULONGLONG ms = (sent_at - last) / 10000;
  EXPECT_GE(ms, 400u);
  EXPECT_LE(ms, 600u);
  EXPECT_TRUE(held);
  EXPECT_EQ(State(), kNet);
  EXPECT_FALSE(ieee80211_pwrsave_sleep_pending(vap));
  EXPECT_EQ(pscore().network_sleeps, 1);
  EXPECT_EQ(Nulls(), (std::vector<int>{1})) << "one PM = 1 frame, no second while asleep";
}

TEST_F(Pwrsave, NoSleepWhileUsersAreActiveOrFramesQueued) {
  EnterRun(IEEE80211_PWRSAVE_MODE_FAST);
  pscore().active_users = TRUE;
  Run(1000);
  EXPECT_TRUE(Nulls().empty());
  EXPECT_EQ(State(), kAwake);
  // Frames queued: the decision waits for the queues to drain.
  pscore().active_users = FALSE;
  pscore().tx_pending = 2;
  Run(250);
  EXPECT_TRUE(Nulls().empty());
  EXPECT_TRUE(ieee80211_pwrsave_sleep_pending(vap));
  pscore().tx_pending = 0;
  P([&] { ieee80211_pwrsave_txq_drained(ic); });
  EXPECT_EQ(Nulls(), (std::vector<int>{1}));
  EXPECT_EQ(State(), kNet);
}

TEST_F(Pwrsave, WakeUpsBySendAndByTim) {
  EnterRun(IEEE80211_PWRSAVE_MODE_MAX);
  Run(700);
  ASSERT_EQ(State(), kNet);
  const size_t mark = bridge().sent.size();
  // A send wakes us without telling the access point.
  P([&] { ieee80211_pwrsave_wakeup(vap, IEEE80211_PWRSAVE_WAKEUP_SEND); });
  EXPECT_EQ(State(), kAwake);
  EXPECT_TRUE(Nulls(mark).empty());
  // Asleep again; our TIM bit wakes us with a PM = 0 frame.
  Run(700);
  ASSERT_EQ(State(), kNet);
  const size_t mark2 = bridge().sent.size();
  P([&] { ieee80211_pwrsave_tim_unicast(ic); });
  EXPECT_EQ(State(), kAwake);
  EXPECT_EQ(Nulls(mark2), (std::vector<int>{0}));
  // Group traffic: the chip wakes, the state stays; the last group frame puts it back to sleep.
  Run(700);
  ASSERT_EQ(State(), kNet);
  const Calls before = Driver();
  P([&] { ieee80211_pwrsave_tim_mcast(ic); });
  P([&] { ieee80211_pwrsave_resleep(vap); });
  EXPECT_EQ(State(), kNet);
  EXPECT_EQ(Driver(), (Calls{before.awake + 1, before.full, before.net + 1}));
}

TEST_F(Pwrsave, FailedNullFrameKeepsUsAwake) {
  EnterRun(IEEE80211_PWRSAVE_MODE_MAX);
  bridge().tx_status = STATUS_UNSUCCESSFUL;
  Run(700);
  EXPECT_GE(Nulls().size(), 1u) << "tried";
  EXPECT_EQ(State(), kAwake);
  EXPECT_FALSE(ieee80211_pwrsave_sleep_pending(vap));
  // It tries again at later checks and sleeps once a frame gets through.
  bridge().tx_status = STATUS_SUCCESS;
  Run(700);
  EXPECT_EQ(State(), kNet);
}

TEST_F(Pwrsave, ScanSleepAndReturnAsStation) {
  EnterRun(IEEE80211_PWRSAVE_MODE_OFF);
  int r = 1;
  P([&] { r = ieee80211_pwrsave_scan(vap, 1); });
  EXPECT_EQ(r, 0);
  EXPECT_EQ(pscore().flushes, 1);
  EXPECT_EQ(State(), kScan);
  EXPECT_EQ(Nulls(), (std::vector<int>{1}));
  EXPECT_EQ(ps->ips_scan_wait, 0u) << "the completion ended the wait";
  EXPECT_TRUE(ieee80211_pwrsave_sleep_pending(vap)) << "sends are held away from home";
  // Sends during the scan change nothing; the return home wakes us with PM = 0.
  P([&] { ieee80211_pwrsave_wakeup(vap, IEEE80211_PWRSAVE_WAKEUP_SEND); });
  EXPECT_EQ(State(), kScan);
  P([&] { ieee80211_pwrsave_wakeup(vap, IEEE80211_PWRSAVE_WAKEUP_SCAN_END); });
  EXPECT_EQ(State(), kAwake);
  EXPECT_EQ(Nulls(), (std::vector<int>{1, 0}));
  P([&] { r = ieee80211_pwrsave_scan(vap, 0); });
  EXPECT_EQ(r, 0);
  EXPECT_EQ(State(), kAwake);

  // Frames still queued: the PM = 1 frame follows the drain.
  pscore().tx_pending = 1;
  P([&] { r = ieee80211_pwrsave_scan(vap, 1); });
  EXPECT_EQ(r, 0);
  EXPECT_EQ(Nulls().size(), 2u);
  EXPECT_EQ(ps->ips_scan_wait, 1u);
  P([&] { ieee80211_pwrsave_txq_drained(ic); });
  EXPECT_EQ(Nulls(), (std::vector<int>{1, 0, 1}));
  EXPECT_EQ(ps->ips_scan_wait, 0u);

  // A null frame that can't go: awake, the scan goes on at once.
  P([&] { ieee80211_pwrsave_wakeup(vap, IEEE80211_PWRSAVE_WAKEUP_SCAN_END); });
  pscore().tx_pending = 0;
  bridge().free_buffers = 0;
  P([&] { r = ieee80211_pwrsave_scan(vap, 1); });
  EXPECT_EQ(r, -1);
  EXPECT_EQ(State(), kAwake);
  EXPECT_EQ(ps->ips_scan_wait, 0u);
}

TEST_F(Pwrsave, ScanOutsideRunAndInIbss) {
  int r = 0;
  P([&] { r = ieee80211_pwrsave_scan(vap, 1); });
  EXPECT_EQ(r, -1) << "not in RUN";
  P([&] { r = ieee80211_pwrsave_scan(vap, 0); });
  EXPECT_EQ(State(), kFull);

  ic->ic_opmode = IEEE80211_OPMODE_IBSS;
  vap->iv_state = IEEE80211_STATE_RUN;
  P([&] { ieee80211_pwrsave_run_enter(vap); });
  P([&] { r = ieee80211_pwrsave_scan(vap, 1); });
  EXPECT_EQ(r, 0);
  EXPECT_EQ(State(), kScan);
  EXPECT_TRUE(Nulls().empty()) << "an IBSS scan sends nothing";
}

TEST_F(Pwrsave, ModeChangesAndTheCheckTimer) {
  EnterRun(IEEE80211_PWRSAVE_MODE_OFF);
  EXPECT_EQ(ps->ips_timer_runs, 0) << "no check without a mode";
  // From OFF in RUN: the check starts at once.
  P([&] { ieee80211_pwrsave_set_mode(vap, IEEE80211_PWRSAVE_MODE_FAST); });
  EXPECT_EQ(ps->ips_timer_runs, 1);
  EXPECT_EQ(pscore().beacon_reconfigs, 1);
  // FAST to MAX: only the timeout and the beacon timers.
  ps->ips_fast_timeout = 50;
  ps->ips_max_timeout = 900;
  P([&] { ieee80211_pwrsave_set_mode(vap, IEEE80211_PWRSAVE_MODE_MAX); });
  EXPECT_EQ(ps->ips_inact_timeout, 900u);
  EXPECT_EQ(ps->ips_timer_runs, 1);
  EXPECT_EQ(pscore().beacon_reconfigs, 2);
  // Invalid modes and other operating modes are ignored.
  P([&] { ieee80211_pwrsave_set_mode(vap, 3); });
  EXPECT_EQ(ps->ips_mode, IEEE80211_PWRSAVE_MODE_MAX);
  // OFF: the timer stops at its next pass.
  P([&] { ieee80211_pwrsave_set_mode(vap, IEEE80211_PWRSAVE_MODE_OFF); });
  Run(250);
  EXPECT_EQ(ps->ips_timer_runs, 0);
  EXPECT_EQ(State(), kAwake);
}

TEST_F(Pwrsave, DetachReturnsAfterAnOffToFastToggle) {
  EnterRun(IEEE80211_PWRSAVE_MODE_FAST);
  Run(50);
  // OFF and back within one check period: one arming, counted once.
  P([&] { ieee80211_pwrsave_set_mode(vap, IEEE80211_PWRSAVE_MODE_OFF); });
  P([&] { ieee80211_pwrsave_set_mode(vap, IEEE80211_PWRSAVE_MODE_FAST); });
  EXPECT_EQ(ps->ips_timer_runs, 1);
  Run(450);
  EXPECT_EQ(ps->ips_timer_runs, 1);
  bool returned = false;
  P([&] {
    ieee80211_pwrsave_detach(ic);
    returned = true;
  });
  EXPECT_TRUE(returned);
  EXPECT_EQ(ps->ips_timer_runs, 0);
  Run(500);
  EXPECT_EQ(ps->ips_timer_runs, 0) << "nothing re-armed after detach";
}

TEST_F(Pwrsave, LeavingRunSleepsFullyOnlyWhenAllowed) {
  for (ULONG allowed : {0u, 1u}) {
    SCOPED_TRACE(allowed);
    ps->ips_full_sleep_allowed = allowed;
    EnterRun(IEEE80211_PWRSAVE_MODE_FAST);
    const int full = pscore().full_sleeps;
    P([&] { ieee80211_pwrsave_run_leave(vap); });
    EXPECT_EQ(State(), kFull);
    EXPECT_EQ(pscore().full_sleeps, full + (allowed ? 1 : 0));
    EXPECT_EQ(ps->ips_timer_runs, 0) << "the check is cancelled";
    P([&] { ieee80211_pwrsave_set_mode(vap, IEEE80211_PWRSAVE_MODE_OFF); });
  }
}

}  // namespace
