// How far a fault escalates, judged through the host (which runs the hang check, resets and
// removes the adapter as the operating system does) on each chip: (h) one transient fault of each
// kind during a scan while connected asks for no reset, and the link keeps answering, and two
// replies lost in a row cost nothing; (i) a fault on any of the four pipes that every reset leaves
// in place ends within 60 s in the removal the adapter asks for after its count of failed
// recoveries, with one error-log entry, and a clean halt; (j) bursts of faults that each recover
// never add up to a removal. One or two message writes left untaken after a connect cost nothing.
#include <platform/faults.h>

#include <optional>
#include <string>
#include <vector>

#include "e2e.h"
#include "wlan_service.h"

namespace e2e {
namespace {

constexpr plat::VTime kHangPeriod = 6 * plat::kSec;

// The endpoint of a pipe as the fault key: KV3301 first, then the register chips.
std::string Endpoint(std::uint16_t chip, const char* kv3301, const char* regchip) {
  return chip == 0x3301 ? kv3301 : regchip;
}

// Lines of the host's log with this event, and the virtual time of the first one (-1: none).
std::size_t Events(kvhost::Testbed& bed, const std::string& event, plat::VTime* first = nullptr) {
  std::size_t n = 0;
  const std::string tag = "\"event\":\"" + event + "\"";
  for (const std::string& line : bed.host().log_lines()) {
    if (line.find(tag) == std::string::npos) continue;
    if (n++ == 0 && first != nullptr) *first = std::stoll(line.substr(5, line.find(',') - 5));
  }
  if (n == 0 && first != nullptr) *first = -1;
  return n;
}

class EscalationMatrix : public ::testing::TestWithParam<std::uint16_t> {
 protected:
  std::string Chip() const { return kvhost::ChipName(GetParam()); }
};

// (h) One refused message buffer, one transfer error or one stall of a message write, or one lost
// reply, at points through an OS scan while connected: the scan confirms, the hang checks of the
// two periods after it report nothing, no reset is asked for, and ping still answers.
TEST_P(EscalationMatrix, OneTransientFaultDuringAScanWhileConnectedAsksForNoReset) {
  const std::uint16_t chip = GetParam();
  const struct {
    const char* kind;
    const char* point;
    std::string key;
  } kinds[] = {
      {"refused message buffer", "pool.alloc", "usbm"},
      {"message-out transfer error", "usb.transfer", Endpoint(chip, "ep01", "ep02")},
      {"message-out stall", "usb.stall", Endpoint(chip, "ep01", "ep02")},
      {"lost reply", "usb.reply", Chip()},
  };
  for (const auto& k : kinds) {
    // The KV3301 answers none of the commands a scan sends: no reply to lose.
    if (chip == 0x3301 && std::string(k.point) == "usb.reply") continue;
    std::uint64_t fired_cells = 0;
    for (std::uint64_t n : {1, 4, 16, 64}) {
      const std::string what = Chip() + ": " + k.kind + " at hit " + std::to_string(n) + " of the scan";
      kvhost::TestbedOptions o = Options(chip, kMatrixWorld);
      o.keep_trace = std::getenv("KV_DEBUG_LOG") != nullptr;
      kvhost::Testbed bed(o);
      ASSERT_EQ(bed.BringUp(), NDIS_STATUS_SUCCESS) << what;
      kvhost::WlanService svc(bed);
      std::string error;
      auto profile = kvhost::ProfileFor(svc.Scan(), "kvnet", "correct horse battery", {}, false, &error);
      ASSERT_TRUE(profile) << what << ": " << error;
      ASSERT_TRUE(svc.Connect(*profile).connected) << what;
      NDIS_STATUS scan = NDIS_STATUS_FAILURE;
      std::uint64_t fired = 0;
      {
        plat::faults::ScopedRule fault(plat::faults::Rule::NthHit(k.point, n, k.key));
        svc.Scan({}, &scan);
        fired = fault.fired();
      }
      EXPECT_EQ(scan, NDIS_STATUS_SUCCESS) << what;
      svc.RunFor(2 * kHangPeriod + plat::kSec);
      EXPECT_EQ(bed.adapter()->hang_reports(), 0u) << what;
      EXPECT_EQ(bed.adapter()->resets_by_os(), 0u) << what;
      EXPECT_FALSE(bed.adapter()->removal_requested()) << what;
      const kvhost::PingResult ping = svc.Ping(3);
      EXPECT_EQ(ping.received, ping.sent) << what;
      if (HasFailure() && std::getenv("KV_DEBUG_LOG") != nullptr) {
        const auto& t = bed.machine().Trace();
        for (std::size_t i = 0; i < t.size(); ++i)
          if (t[i].find("fault ") != std::string::npos)
            for (std::size_t j = i > 40 ? i - 40 : 0; j < std::min(t.size(), i + 40); ++j) std::fprintf(stderr, "T %s\n", t[j].c_str());
      }
      bed.TearDown();
      EXPECT_EQ(MatrixFindings(bed.findings()), "") << what;
      fired_cells += fired;
      if (HasFailure()) {
        DumpLog(bed);
        break;  // the next kind still runs
      }
      if (fired == 0) break;  // the scan has fewer hits: later points reach nothing either
    }
    EXPECT_GE(fired_cells, 1u) << Chip() << ": no " << k.kind << " was ever injected";
  }
}

// (i) A fault from a connection on that the transport gives up on: the hang check reports, and
// each reset either fails or leaves the fault as it found it. The adapter asks for its removal
// once its count of failed recoveries is spent (error log 113 once), the host pauses and halts
// it, and the halt is quick and clean. Empty when all of that held.
std::string EndsInRemoval(std::uint16_t chip, const char* point, const std::string& key) {
  std::string out;
  auto expect = [&](bool ok, const std::string& text) {
    if (!ok) out += text + "\n";
  };
  kvhost::Testbed bed(Options(chip, kMatrixWorld));
  if (bed.BringUp() != NDIS_STATUS_SUCCESS) return "bring-up failed";
  kvhost::HostAdapter& adapter = *bed.adapter();
  kvhost::WlanService svc(bed);
  std::string error;
  auto profile = kvhost::ProfileFor(svc.Scan(), "kvnet", "correct horse battery", {}, false, &error);
  if (!profile) return "scan: " + error;
  if (!svc.Connect(*profile).connected) return "not connected";
  const plat::VTime fault_from = bed.machine().Now();
  {
    // Connected, then disconnected by each reset: the wireless service keeps looking for its
    // network, so the adapter keeps receiving and sending (and the fault keeps showing).
    plat::faults::ScopedRule fault(plat::faults::Rule::EveryHit(point, key));
    for (int i = 0; i < 30 && !adapter.removed_by_os() && !bed.host().ended(); ++i) {
      svc.Scan();
      svc.RunUntil([&] { return adapter.removed_by_os(); }, kHangPeriod);
    }
    expect(fault.fired() > 0, "the fault never fired");
  }
  expect(adapter.removal_requested(), "no removal asked for");
  expect(adapter.removed_by_os(), "not removed by the host");
  // Five failed recoveries are counted and the sixth asks for removal: at least six reports.
  expect(adapter.hang_reports() >= 6, std::to_string(adapter.hang_reports()) + " hang reports");
  expect(Events(bed, "remove_requested") == 1, std::to_string(Events(bed, "remove_requested")) + " removal requests logged");
  std::size_t removals_logged = 0;
  for (const auto& e : adapter.ndis().error_log())
    if (e.code == NDIS_ERROR_CODE_HARDWARE_FAILURE && e.values == std::vector<ULONG>{113}) removals_logged++;
  expect(removals_logged == 1, std::to_string(removals_logged) + " hardware-failure entries (113) logged");
  plat::VTime asked = -1, halted = -1;
  Events(bed, "remove_requested", &asked);
  Events(bed, "halt", &halted);
  expect(asked >= 0 && halted >= asked && halted - asked < 5 * plat::kSec,
         "halt " + std::to_string((halted - asked) / plat::kMs) + " ms after the removal request");
  ::testing::Test::RecordProperty(kvhost::ChipName(chip) + "_" + point + "_" + key + "_removal_ms",
                                  std::to_string(asked >= 0 ? (asked - fault_from) / plat::kMs : -1));
  expect(asked >= 0 && asked - fault_from < 60 * plat::kSec,
         "removal asked " + std::to_string((asked - fault_from) / plat::kMs) + " ms after the fault began");
  bed.TearDown();
  out += MatrixFindings(bed.findings());
  if (!out.empty()) DumpLog(bed);
  return out;
}

// Every transmit transfer stalling or never completing, every receive transfer failing, or every
// message-out transfer stalling.
TEST_P(EscalationMatrix, AFaultEveryResetLeavesInPlaceEndsInRemoval) {
  const std::uint16_t chip = GetParam();
  EXPECT_EQ(EndsInRemoval(chip, "usb.stall", Endpoint(chip, "ep02", "ep01")), "") << Chip() << ": transmit stalls";
  EXPECT_EQ(EndsInRemoval(chip, "usb.hang", Endpoint(chip, "ep02", "ep01")), "") << Chip() << ": transmit hangs";
  EXPECT_EQ(EndsInRemoval(chip, "usb.transfer", Endpoint(chip, "ep82", "ep81")), "") << Chip() << ": receive errors";
  EXPECT_EQ(EndsInRemoval(chip, "usb.stall", Endpoint(chip, "ep01", "ep02")), "") << Chip() << ": message-out stalls";
}

// Two replies lost in a row, during initialise and while connected: no step fails, the hang check
// reports nothing, no reset, and the link works. (The KV3301 asks for replies only while it
// initialises.)
TEST_P(EscalationMatrix, TwoLostRepliesInARowCostNothing) {
  const std::uint16_t chip = GetParam();
  for (const bool at_init : {true, false}) {
    if (!at_init && chip == 0x3301) continue;
    const std::string what = Chip() + (at_init ? ": during initialise" : ": while connected");
    kvhost::Testbed bed(Options(chip, kMatrixWorld));
    plat::faults::Rule two = plat::faults::Rule::EveryHit("usb.reply", Chip());
    two.count = 2;
    std::uint64_t fired = 0;
    {
      std::optional<plat::faults::ScopedRule> early;
      if (at_init) early.emplace(two);
      ASSERT_EQ(bed.BringUp(), NDIS_STATUS_SUCCESS) << what;
      kvhost::WlanService svc(bed);
      std::string error;
      auto profile = kvhost::ProfileFor(svc.Scan(), "kvnet", "correct horse battery", {}, false, &error);
      ASSERT_TRUE(profile) << what << ": " << error;
      ASSERT_TRUE(svc.Connect(*profile).connected) << what;
      std::optional<plat::faults::ScopedRule> late;
      if (!at_init) late.emplace(two);
      svc.RunFor(2 * kHangPeriod + plat::kSec);
      fired = at_init ? early->fired() : late->fired();
      EXPECT_EQ(bed.adapter()->hang_reports(), 0u) << what;
      EXPECT_EQ(bed.adapter()->resets_by_os(), 0u) << what;
      const kvhost::PingResult ping = svc.Ping(3);
      EXPECT_EQ(ping.received, ping.sent) << what;
    }
    EXPECT_EQ(fired, 2u) << what;
    bed.TearDown();
    EXPECT_EQ(MatrixFindings(bed.findings()), "") << what;
    if (HasFailure()) {
      DumpLog(bed);
      return;
    }
  }
}

// One or two message-out writes the device leaves untaken right after the connect, on an open
// and a WPA2 network: the writes deferred from the association go out again, so the hang check
// reports nothing, no reset ends the link, and ping answers.
TEST_P(EscalationMatrix, OneOrTwoUntakenMessageWritesAfterTheConnectCostNothing) {
  const std::uint16_t chip = GetParam();
  for (const bool open : {true, false}) {
    for (const std::uint64_t hung : {1u, 2u}) {
      const std::string what = Chip() + (open ? ", open" : ", WPA2") + ", " + std::to_string(hung) + " hung";
      kvhost::Testbed bed(Options(chip, open ? kOpenWorld : kMatrixWorld));
      ASSERT_EQ(bed.BringUp(), NDIS_STATUS_SUCCESS) << what;
      kvhost::WlanService svc(bed);
      std::string error;
      auto profile = kvhost::ProfileFor(svc.Scan(), "kvnet", open ? "" : "correct horse battery", {}, false, &error);
      ASSERT_TRUE(profile) << what << ": " << error;
      ASSERT_TRUE(svc.Connect(*profile).connected) << what;
      plat::faults::Rule rule = plat::faults::Rule::EveryHit("usb.hang", Endpoint(chip, "ep01", "ep02"));
      rule.count = hung;
      std::uint64_t fired = 0;
      {
        plat::faults::ScopedRule fault(rule);
        svc.RunFor(3 * kHangPeriod);
        fired = fault.fired();
      }
      EXPECT_EQ(fired, hung) << what;
      EXPECT_EQ(bed.adapter()->hang_reports(), 0u) << what;
      EXPECT_EQ(bed.adapter()->resets_by_os(), 0u) << what;
      EXPECT_EQ(svc.disassociations(), 0u) << what;
      const kvhost::PingResult ping = svc.Ping(4);
      EXPECT_EQ(ping.received, ping.sent) << what;
      bed.TearDown();
      EXPECT_EQ(MatrixFindings(bed.findings()), "") << what;
      if (HasFailure()) {
        DumpLog(bed);
        return;
      }
    }
  }
}

// (j) A burst of faults every 20 s (two message-out writes that never complete, then four errors
// on message-out writes), each followed by a scan, a connect and a ping that work: whatever
// resets the bursts cost, they never add up to a removal.
TEST_P(EscalationMatrix, BurstsThatEachRecoverNeverAskForRemoval) {
  const std::uint16_t chip = GetParam();
  kvhost::Testbed bed(Options(chip, kMatrixWorld));
  ASSERT_EQ(bed.BringUp(), NDIS_STATUS_SUCCESS);
  const std::string msgout = Endpoint(chip, "ep01", "ep02");
  int recovered = 0;
  for (int burst = 0; burst < 8 && !bed.adapter()->removal_requested(); ++burst) {
    plat::faults::Rule rule = plat::faults::Rule::EveryHit(burst % 2 == 0 ? "usb.hang" : "usb.transfer", msgout);
    rule.count = burst % 2 == 0 ? 2 : 4;
    {
      kvhost::WlanService svc(bed);
      MatrixConnect(svc);
      plat::faults::ScopedRule fault(rule);
      svc.Scan({});
      svc.RunFor(10 * plat::kSec);
    }
    if (MatrixScanConnectPing(bed, 3).empty()) recovered++;
  }
  RecordProperty("resets", std::to_string(bed.adapter()->resets_by_os()));
  EXPECT_FALSE(bed.adapter()->removal_requested()) << Chip() << " after " << bed.adapter()->resets_by_os() << " resets";
  EXPECT_GE(recovered, 6) << Chip() << ": the link did not come back after the bursts";
  bed.TearDown();
  EXPECT_EQ(MatrixFindings(bed.findings()), "") << Chip();
}

// Every message-in transfer failing: the reader the reset restarts gives up again. (The register
// chips' message-in carries every register read's reply; the KV3301 reads it only around the
// commands that answer, too seldom for the reader to give up here.)
TEST_P(EscalationMatrix, AMessageInReaderFailingAfterEveryResetEndsInRemoval) {
  const std::uint16_t chip = GetParam();
  if (chip == 0x3301) GTEST_SKIP() << "the KV3301's message-in reader is not kept busy by a connection";
  EXPECT_EQ(EndsInRemoval(chip, "usb.transfer", Endpoint(chip, "ep81", "ep82")), "") << Chip();
}

// Connected, the device leaves, then the OS resets the adapter: the OS heard of the lost
// association (one disassociation), the reset succeeds at once, and nothing is left associated
// when it completes.
TEST_P(EscalationMatrix, AResetAfterSurpriseRemovalLeavesNothingAssociated) {
  kvhost::Testbed bed(Options(GetParam(), kMatrixWorld));
  ASSERT_EQ(bed.BringUp(), NDIS_STATUS_SUCCESS);
  {
    kvhost::WlanService svc(bed);
    std::string error;
    auto profile = kvhost::ProfileFor(svc.Scan(), "kvnet", "correct horse battery", {}, false, &error);
    ASSERT_TRUE(profile) << error;
    ASSERT_TRUE(svc.Connect(*profile).connected);
  }
  const std::size_t before = bed.adapter()->CountStatus(NDIS_STATUS_DOT11_DISASSOCIATION);
  bed.adapter()->SurpriseRemove();
  EXPECT_EQ(bed.adapter()->CountStatus(NDIS_STATUS_DOT11_DISASSOCIATION), before + 1) << Chip();
  const plat::VTime start = bed.machine().Now();
  EXPECT_EQ(bed.adapter()->Reset(), NDIS_STATUS_SUCCESS) << Chip();
  EXPECT_LT(bed.machine().Now() - start, plat::kSec) << Chip();
  bed.TearDown();
  EXPECT_EQ(MatrixFindings(bed.findings()), "") << Chip();
}

INSTANTIATE_TEST_SUITE_P(Chips, EscalationMatrix, ::testing::ValuesIn(kvhost::kChips), ChipName());

}  // namespace
}  // namespace e2e
