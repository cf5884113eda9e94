// Operations bounded over their message I/O on a device that answers slowly or partly, on each
// chip: a power set (the wake's retries included) ends within 10 virtual seconds, and an
// accepted scan is confirmed within the OS's 15 s, whatever its status; a connected scan with a
// share of the replies lost completes. Each case ends with no verifier finding, contract
// violation or leak.
#include <platform/faults.h>

#include <cstring>
#include <optional>
#include <string>

#include "chips/kv3301_device.h"
#include "chips/regchip_device.h"
#include "e2e.h"
#include "wlan_service.h"

namespace e2e {
namespace {

std::string MsgOut(std::uint16_t chip) { return chip == 0x3301 ? "ep01" : "ep02"; }

void SetReplyDelay(kvhost::Testbed& bed, plat::VTime delay) {
  if (bed.chip() == 0x3301)
    static_cast<kvsim::chips::Kv3301Device&>(bed.device()).reply_delay = delay;
  else
    static_cast<kvsim::chips::RegChipDevice&>(bed.device()).reply_delay = delay;
}

struct Fault {
  const char* what;
  const char* point;  // empty: no rule, replies late instead
  std::string (*key)(std::uint16_t chip);
  plat::faults::Mode mode;
  std::uint64_t n;
  double p;
};
constexpr plat::VTime kLateReply = 1400 * plat::kMs;  // within the 2 s reply wait

plat::faults::Rule RuleOf(const Fault& f, std::uint16_t chip) {
  plat::faults::Rule rule;
  rule.point = f.point;
  rule.key = f.key(chip);
  rule.mode = f.mode;
  rule.n = f.n;
  rule.probability = f.p;
  return rule;
}

const Fault kPowerFaults[] = {
    {"every second message-out write hung", "usb.hang", MsgOut, plat::faults::Mode::Every, 2, 1},
    {"every fifth reply lost", "usb.reply", kvhost::ChipName, plat::faults::Mode::Every, 5, 1},
    {"every reply lost", "usb.reply", kvhost::ChipName, plat::faults::Mode::Every, 1, 1},
};

// D3 and D0, each with the fault in force, while connected and not.
TEST(OperationDeadline, APowerSetEndsWithinTenSeconds) {
  for (std::uint16_t chip : kvhost::kChips) {
    for (const Fault& f : kPowerFaults) {
      for (bool connected : {false, true}) {
        const std::string what = kvhost::ChipName(chip) + ": " + f.what + (connected ? ", connected" : "");
        kvhost::Testbed bed(Options(chip, kMatrixWorld));
        ASSERT_EQ(bed.BringUp(), NDIS_STATUS_SUCCESS) << what;
        {
          kvhost::WlanService svc(bed);
          if (connected) {
            ASSERT_EQ(MatrixConnect(svc), "") << what;
          }
          plat::faults::ScopedRule rule(RuleOf(f, chip));
          for (NDIS_DEVICE_POWER_STATE state : {NdisDeviceStateD3, NdisDeviceStateD0}) {
            const plat::VTime start = bed.machine().Now();
            bed.adapter()->SetPower(state);
            const plat::VTime took = bed.machine().Now() - start;
            EXPECT_LT(took, 10 * plat::kSec)
                << what << ": D" << (state == NdisDeviceStateD3 ? 3 : 0) << " took " << took / plat::kMs << " ms";
          }
        }
        bed.TearDown();
        EXPECT_EQ(MatrixFindings(bed.findings()), "") << what;
      }
    }
  }
}

// A scan while connected, replies late or sporadically lost: confirmed within 15 s, and the link
// works once the replies come again.
TEST(OperationDeadline, AScanIsConfirmedWithinFifteenSeconds) {
  const Fault faults[] = {
      {"every reply 1.4 s late", "", nullptr, plat::faults::Mode::Every, 1, 1},
      {"5 % of replies lost", "usb.reply", kvhost::ChipName, plat::faults::Mode::Probability, 1, 0.05},
      {"30 % of replies lost", "usb.reply", kvhost::ChipName, plat::faults::Mode::Probability, 1, 0.3},
  };
  for (std::uint16_t chip : kvhost::kChips) {
    for (const Fault& f : faults) {
      const std::string what = kvhost::ChipName(chip) + ": " + f.what;
      kvhost::Testbed bed(Options(chip, kMatrixWorld));
      ASSERT_EQ(bed.BringUp(), NDIS_STATUS_SUCCESS) << what;
      {
        kvhost::WlanService svc(bed);
        ASSERT_EQ(MatrixConnect(svc), "") << what;
        std::optional<plat::faults::ScopedRule> rule;
        const bool rule_of_loss = *f.point != '\0';
        if (rule_of_loss) {
          rule.emplace(RuleOf(f, chip));
        } else {
          SetReplyDelay(bed, kLateReply);
        }
        // The confirmation is waited for past the OS's bound, to measure how late it comes.
        const std::size_t confirms = bed.adapter()->CountStatus(NDIS_STATUS_DOT11_SCAN_CONFIRM);
        const plat::VTime start = bed.machine().Now();
        ASSERT_EQ(bed.adapter()->Scan({""}).status, NDIS_STATUS_SUCCESS) << what;
        bed.machine().RunUntil(
            [&] { return bed.adapter()->CountStatus(NDIS_STATUS_DOT11_SCAN_CONFIRM) > confirms; }, 60 * plat::kSec);
        const plat::VTime took = bed.machine().Now() - start;
        RecordProperty(kvhost::ChipName(chip) + "_" + std::to_string(&f - faults) + "_ms",
                       std::to_string(took / plat::kMs));
        EXPECT_LT(took, 15 * plat::kSec) << what << ": confirmed after " << took / plat::kMs << " ms";
        // With replies lost the link survives the scan; a device whose every reply is late may
        // not get back to the link within the way home's bound.
        rule.reset();
        SetReplyDelay(bed, 0);
        if (rule_of_loss) {
          svc.RunFor(2 * plat::kSec);
          const kvhost::PingResult ping = svc.Ping(3);
          EXPECT_EQ(ping.received, ping.sent) << what << ": ping after the scan";
        }
      }
      bed.TearDown();
      EXPECT_EQ(MatrixFindings(bed.findings()), "") << what;
    }
  }
}

// The status the last scan confirmation carried (NDIS_STATUS_PENDING: none came).
NDIS_STATUS LastScanStatus(const kvhost::HostAdapter& a) {
  NDIS_STATUS st = NDIS_STATUS_PENDING;
  for (const auto& [code, payload] : a.indications)
    if (code == NDIS_STATUS_DOT11_SCAN_CONFIRM && payload.size() == sizeof st) std::memcpy(&st, payload.data(), sizeof st);
  return st;
}

// A lost reply here and there costs its read a retry, not the scan: scans while connected with
// 5 % of the replies lost each complete (not aborted) with the network in their results, on every
// chip. The scan's message I/O has a bound of its own that a 2 s wait per lost reply overran.
TEST(OperationDeadline, AConnectedScanUnderSporadicReplyLossCompletes) {
  for (std::uint16_t chip : kvhost::kChips) {
    const std::string what = kvhost::ChipName(chip) + ": 5 % of replies lost";
    kvhost::Testbed bed(Options(chip, kMatrixWorld));
    ASSERT_EQ(bed.BringUp(), NDIS_STATUS_SUCCESS) << what;
    {
      kvhost::WlanService svc(bed);
      ASSERT_EQ(MatrixConnect(svc), "") << what;
      plat::faults::ScopedRule rule(plat::faults::Rule::WithProbability("usb.reply", 0.05, kvhost::ChipName(chip)));
      for (int scan = 0; scan < 3; ++scan) {
        const plat::VTime start = bed.machine().Now();
        NDIS_STATUS st = NDIS_STATUS_FAILURE;
        // Waited for up to the OS's bound on the confirmation.
        const auto list = kvhost::ScanBssList(*bed.adapter(), bed.machine(), {}, 15 * plat::kSec, &st);
        const plat::VTime took = bed.machine().Now() - start;
        RecordProperty(kvhost::ChipName(chip) + "_scan" + std::to_string(scan) + "_ms", std::to_string(took / plat::kMs));
        EXPECT_EQ(st, NDIS_STATUS_SUCCESS) << what << ": scan " << scan << " after " << took / plat::kMs << " ms";
        EXPECT_EQ(LastScanStatus(*bed.adapter()), NDIS_STATUS_SUCCESS)
            << what << ": scan " << scan << " confirmed after " << took / plat::kMs << " ms";
        EXPECT_TRUE(kvhost::ProfileFor(list, "kvnet", "correct horse battery").has_value()) << what << ": scan " << scan;
      }
      // The register chips read registers through the scan, so the rule must have hit there.
      if (chip != 0x3301) {
        EXPECT_GT(rule.fired(), 0u) << what << ": no reply was lost";
      }
      const kvhost::PingResult ping = svc.Ping(3);
      EXPECT_EQ(ping.received, ping.sent) << what << ": ping after the scans";
    }
    bed.TearDown();
    EXPECT_EQ(MatrixFindings(bed.findings()), "") << what;
  }
}

}  // namespace
}  // namespace e2e
