// Fault sweeps over the transport's attach on each chip: every control request of a clean attach
// answered with a STALL, a time-out, an error or an empty answer, and every pool allocation of the
// attach failing. Each case fails cleanly or succeeds with the chip running its program, leaves no
// block, context or verifier finding, and an attach without the fault succeeds afterwards.
#include <map>
#include <sstream>
#include <tuple>

#include <platform/faults.h>

#include "transport_fixture.h"

namespace usbtest {
namespace {

using kvsim::chips::Kv3301Device;
using kvsim::usb::Fault;
using kvsim::usb::FaultRule;
using kvsim::usb::SetupPacket;

const char* FaultName(Fault f) {
  switch (f) {
    case Fault::Stall: return "STALL";
    case Fault::Timeout: return "time-out";
    case Fault::Error: return "error";
    case Fault::Short: return "empty answer";
    case Fault::Delay: return "delay";
  }
  return "?";
}

class AttachSweep : public TransportTest, public ::testing::WithParamInterface<std::uint16_t> {
 protected:
  std::uint16_t chip() const { return GetParam(); }
  bool ChipRunning() {
    return chip() == 0x3301 ? kv3301().mode() == Kv3301Device::Mode::Firmware : regchip().microcode_running();
  }
  // The outcome of one faulted attach, then a clean attach on the same device.
  void Check(NTSTATUS status, const std::string& what, bool may_skip_program) {
    if (status == STATUS_SUCCESS) {
      EXPECT_TRUE(ChipRunning() || may_skip_program) << what << ": attach succeeded with the chip not running";
      Detach();
    } else {
      EXPECT_EQ(status, STATUS_UNSUCCESSFUL) << what;
      EXPECT_EQ(osdev_.usb, nullptr) << what;
    }
    EXPECT_EQ(TransportBlocks(), 0u) << what;
    EXPECT_EQ(machine_.LiveContexts(), 0u) << what;
    ASSERT_TRUE(plat::verifier::Findings().empty()) << what << ": " << plat::verifier::Findings().front().message;
    device_->ClearFaults();
    ASSERT_EQ(Attach(), STATUS_SUCCESS) << what << ": attach without the fault";
    EXPECT_TRUE(ChipRunning()) << what;
    Detach();
    EXPECT_EQ(TransportBlocks(), 0u) << what;
  }
};

TEST_P(AttachSweep, EveryControlRequestAnsweredBadly) {
  Plug(chip());
  ASSERT_EQ(Attach(), STATUS_SUCCESS);
  std::vector<SetupPacket> requests;
  for (const auto& r : device_->control_log()) requests.push_back(r.setup);
  Detach();
  ASSERT_FALSE(requests.empty());

  std::map<std::tuple<int, int, int>, int> seen;
  for (const SetupPacket& setup : requests) {
    const auto key = std::make_tuple(int{setup.request_type}, int{setup.request}, int{setup.value});
    const int skip = seen[key]++;
    for (Fault kind : {Fault::Stall, Fault::Timeout, Fault::Error, Fault::Short}) {
      if (kind == Fault::Short && !setup.in()) continue;
      std::ostringstream what;
      what << FaultName(kind) << " on request 0x" << std::hex << int{setup.request_type} << "/0x"
           << int{setup.request} << " value 0x" << setup.value << std::dec << " #" << skip;
      Plug(chip());  // a device in its boot state
      device_->AddFault(FaultRule{.kind = kind,
                                  .endpoint = 0,
                                  .request_type = setup.request_type,
                                  .request = setup.request,
                                  .value = setup.value,
                                  .skip = skip,
                                  .count = 1});
      const NTSTATUS status = Attach();
      // A STALLed firmware test means the device cannot answer it: it keeps its boot loader.
      const bool stalled_test = chip() == 0x3301 && kind == Fault::Stall && setup.request == 6 &&
                                setup.value == 0x0700 && skip == 0;
      Check(status, what.str(), stalled_test);
      if (HasFatalFailure()) return;
    }
  }
}

TEST_P(AttachSweep, EveryPoolAllocationFails) {
  Plug(chip());
  std::uint64_t n = 1;
  for (;; ++n) {
    ASSERT_LT(n, 200u) << "the attach never ran through";
    plat::faults::ScopedRule rule(plat::faults::Rule::NthHit("pool.alloc", n));
    const NTSTATUS status = Attach();
    const bool fired = rule.fired() != 0;
    const std::string what = "allocation " + std::to_string(n);
    if (status == STATUS_SUCCESS) {
      EXPECT_TRUE(ChipRunning()) << what << ": attach succeeded with the chip not running";
      Detach();
    } else {
      EXPECT_TRUE(fired) << what;
      EXPECT_EQ(osdev_.usb, nullptr) << what;
    }
    EXPECT_EQ(TransportBlocks(), 0u) << what;
    EXPECT_EQ(machine_.LiveContexts(), 0u) << what;
    ASSERT_TRUE(plat::verifier::Findings().empty()) << what << ": " << plat::verifier::Findings().front().message;
    if (!fired) break;
    Plug(chip());
  }
  EXPECT_GT(n, 2u);
}

INSTANTIATE_TEST_SUITE_P(Chips, AttachSweep, ::testing::Values(0x3301, 0x3302, 0x3303),
                         [](const auto& info) { return "KV" + std::to_string(info.param - 0x3300 + 3300); });

}  // namespace
}  // namespace usbtest
