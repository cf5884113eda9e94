// USB faults through the host on each chip, each cell judged from outside: the device leaving at
// points inside initialise (initialise fails within a few virtual seconds), one stall on each
// endpoint the chip uses (the scan confirms, the connection and a ping work after the recovery),
// one lost reply (the request that read it fails or is retried: the adapter never runs on a value
// nobody read), and halt after surprise removal (no transfer, well under a virtual second). Every
// cell ends with nothing leaked and no verifier finding or contract violation.
#include <platform/faults.h>
#include <platform/wdf.h>

#include <string>
#include <vector>

#include "e2e.h"
#include "usb/usb_device.h"
#include "wlan_service.h"

namespace e2e {
namespace {

// The endpoints of the four pipes (message in and out, receive, transmit) as the fault key.
struct Endpoint {
  const char* role;
  const char* kv3301;
  const char* regchip;
};
constexpr Endpoint kEndpoints[] = {
    {"message-in", "ep81", "ep82"},
    {"message-out", "ep01", "ep02"},
    {"receive", "ep82", "ep81"},
    {"transmit", "ep02", "ep01"},
};

std::string Key(const Endpoint& e, std::uint16_t chip) { return chip == 0x3301 ? e.kv3301 : e.regchip; }

// Scan, WPA2 connect with both handshakes, ping; an empty string when all worked.
std::string ScanConnectPing(kvhost::Testbed& bed) { return MatrixScanConnectPing(bed, 4); }

// The device as the framework sees it, counting the transfers submitted to it.
class CountingBus : public plat::usb::Device {
 public:
  explicit CountingBus(plat::usb::Device& device) : device_(device) {}
  VOID GetDeviceDescriptor(USB_DEVICE_DESCRIPTOR* descriptor) override { device_.GetDeviceDescriptor(descriptor); }
  ULONG GetConfigDescriptor(PUCHAR buffer, ULONG room) override { return device_.GetConfigDescriptor(buffer, room); }
  VOID Submit(plat::usb::Transfer* transfer) override {
    ++submitted;
    device_.Submit(transfer);
  }
  VOID Cancel(plat::usb::Transfer* transfer) override { device_.Cancel(transfer); }
  std::uint64_t submitted = 0;

 private:
  plat::usb::Device& device_;
};

class UsbFaultMatrix : public ::testing::TestWithParam<std::uint16_t> {
 protected:
  std::string Chip() const { return kvhost::ChipName(GetParam()); }

  // Transfers submitted to the device through load, plug and initialise without a fault.
  std::uint64_t InitialiseTransfers() {
    kvhost::Testbed bed(Options(GetParam(), kMatrixWorld));
    EXPECT_EQ(bed.Load(), STATUS_SUCCESS);
    bed.Plug();
    const std::uint64_t before = plat::faults::Hits("usb.remove");
    EXPECT_EQ(bed.Initialize(), NDIS_STATUS_SUCCESS);
    return plat::faults::Hits("usb.remove") - before;
  }
};

// (b) The device leaves as the n-th transfer of initialise reaches it, for points spread from the
// first transfer through nine tenths of them (the last few come from the station's start, after
// the chip is up; a removal there is the surprise removal that follows): initialise fails within a
// few virtual seconds and cleans up.
TEST_P(UsbFaultMatrix, DeviceLeavingInsideInitialiseFailsItPromptly) {
  const std::uint64_t total = InitialiseTransfers();
  ASSERT_GT(total, 20u);
  std::vector<std::uint64_t> points = {1, 2, 5, total / 10, total / 4, total / 2, 3 * total / 4, 9 * total / 10};
  for (std::uint64_t n : points) {
    const std::string what = Chip() + ": removal at transfer " + std::to_string(n) + " of " + std::to_string(total);
    kvhost::Testbed bed(Options(GetParam(), kMatrixWorld));
    ASSERT_EQ(bed.Load(), STATUS_SUCCESS);
    bed.Plug();
    NDIS_STATUS status;
    plat::VTime took;
    {
      plat::faults::ScopedRule remove(plat::faults::Rule::NthHit("usb.remove", n, Chip()));
      const plat::VTime start = bed.machine().Now();
      status = bed.Initialize();
      took = bed.machine().Now() - start;
      EXPECT_EQ(remove.fired(), 1u) << what;
    }
    EXPECT_NE(status, NDIS_STATUS_SUCCESS) << what;
    EXPECT_LT(took, 3 * plat::kSec) << what << ": initialise took " << took / plat::kMs << " ms";
    bed.TearDown();
    EXPECT_EQ(MatrixFindings(bed.findings()), "") << what;
    if (HasFailure()) return;
  }
}

// (c) One stall on each endpoint the chip uses, during the bring-up and after it: the transport
// clears the halt and goes on, so the scan confirms and the connection and ping work (but for the
// KV3301's firmware download, whose stall fails the start cleanly). (A stall hits
// a transfer as it is submitted; a pipe with nothing submitted in a phase is not stalled there, but
// each pipe is in one of the two.)
TEST_P(UsbFaultMatrix, OneStallOnEachEndpointIsRecovered) {
  for (const Endpoint& e : kEndpoints) {
    std::uint64_t stalls = 0;
    for (bool during_bring_up : {true, false}) {
      // The KV3301 firmware download is not resumed after a stall of one of its chunks: that
      // start fails, cleanly (a failure status, nothing leaked, no finding).
      const bool start_fails = during_bring_up && GetParam() == 0x3301 && std::string(e.role) == "transmit";
      const std::string what =
          Chip() + ": one stall on the " + e.role + " pipe " + (during_bring_up ? "during bring-up" : "after bring-up");
      kvhost::Testbed bed(Options(GetParam(), kMatrixWorld));
      std::string outcome;
      std::uint64_t fired = 0;
      if (during_bring_up) {
        plat::faults::ScopedRule stall(plat::faults::Rule::NthHit("usb.stall", 1, Key(e, GetParam())));
        const NDIS_STATUS up = bed.BringUp();
        fired = stall.fired();
        if (start_fails) {
          EXPECT_EQ(fired, 1u) << what;
          EXPECT_NE(up, NDIS_STATUS_SUCCESS) << what;
          EXPECT_NE(up, NDIS_STATUS_PENDING) << what;
        } else {
          outcome = up == NDIS_STATUS_SUCCESS ? ScanConnectPing(bed) : "bring-up: " + std::to_string(up);
        }
      } else {
        ASSERT_EQ(bed.BringUp(), NDIS_STATUS_SUCCESS) << what;
        plat::faults::ScopedRule stall(plat::faults::Rule::NthHit("usb.stall", 1, Key(e, GetParam())));
        outcome = ScanConnectPing(bed);
        fired = stall.fired();
      }
      EXPECT_LE(fired, 1u) << what;
      stalls += fired;
      EXPECT_EQ(outcome, "") << what;
      const plat::VTime start = bed.machine().Now();
      bed.Halt();
      EXPECT_LT(bed.machine().Now() - start, 2 * plat::kSec) << what << ": halt";
      bed.TearDown();
      EXPECT_EQ(MatrixFindings(bed.findings()), "") << what;
      if (HasFailure()) {
        bed.machine().DumpDebugLog(stderr);
        return;
      }
    }
    EXPECT_GE(stalls, 1u) << Chip() << ": the " << e.role << " pipe never stalled";
  }
}

// (d) One reply lost at points through initialise: the read that missed it is asked again (or its
// request fails), so the adapter either fails to start cleanly or starts with the chip's own
// address and works; never with a value made up for the lost reply.
TEST_P(UsbFaultMatrix, OneLostReplyIsRetriedOrFailsItsRequest) {
  std::vector<UCHAR> address;
  std::uint64_t replies = 0;
  {
    kvhost::Testbed bed(Options(GetParam(), kMatrixWorld));
    const std::uint64_t before = plat::faults::Hits("usb.reply");
    ASSERT_EQ(bed.BringUp(), NDIS_STATUS_SUCCESS);
    replies = plat::faults::Hits("usb.reply") - before;
    address = bed.adapter()->Query(OID_DOT11_CURRENT_ADDRESS, 6).data;
  }
  ASSERT_GT(replies, 2u);
  for (std::uint64_t n : {std::uint64_t{1}, std::uint64_t{2}, replies / 4, replies / 2, replies - 1}) {
    const std::string what = Chip() + ": reply " + std::to_string(n) + " of " + std::to_string(replies) + " lost";
    kvhost::Testbed bed(Options(GetParam(), kMatrixWorld));
    NDIS_STATUS status;
    {
      plat::faults::ScopedRule lose(plat::faults::Rule::NthHit("usb.reply", n, Chip()));
      status = bed.BringUp();
      EXPECT_EQ(lose.fired(), 1u) << what;
    }
    if (status == NDIS_STATUS_SUCCESS) {
      EXPECT_EQ(bed.adapter()->Query(OID_DOT11_CURRENT_ADDRESS, 6).data, address) << what;
      EXPECT_EQ(ScanConnectPing(bed), "") << what;
    }
    bed.TearDown();
    EXPECT_EQ(MatrixFindings(bed.findings()), "") << what;
    if (HasFailure()) return;
  }
}

// A channel change the chip never took (every message buffer refused while the scan hops) is not
// left for the scan or the link to find missing: the hang check asks the OS for a reset.
TEST_P(UsbFaultMatrix, AChannelChangeTheChipNeverTookIsReportedByTheHangCheck) {
  kvhost::Testbed bed(Options(GetParam(), kMatrixWorld));
  ASSERT_EQ(bed.BringUp(), NDIS_STATUS_SUCCESS);
  EXPECT_FALSE(bed.adapter()->CheckForHang());
  {
    plat::faults::ScopedRule refuse(plat::faults::Rule::EveryHit("pool.alloc", "usbm"));
    kvhost::WlanService svc(bed);
    NDIS_STATUS scan = NDIS_STATUS_FAILURE;
    svc.Scan({}, &scan);
    EXPECT_GT(refuse.fired(), 0u);
  }
  EXPECT_TRUE(bed.adapter()->CheckForHang()) << Chip();
  bed.Halt();
  bed.TearDown();
  EXPECT_EQ(MatrixFindings(bed.findings()), "") << Chip();
}

// Halt after surprise removal submits nothing to the device and takes well under a virtual second,
// idle and connected.
TEST_P(UsbFaultMatrix, HaltAfterSurpriseRemovalIsQuick) {
  for (bool connected : {false, true}) {
    const std::string what = Chip() + (connected ? ": connected" : ": idle");
    kvhost::Testbed bed(Options(GetParam(), kMatrixWorld));
    ASSERT_EQ(bed.Load(), STATUS_SUCCESS);
    // The framework takes its device when the miniport creates it in initialise.
    CountingBus bus(bed.device());
    plat::usb::Bind(bed.Plug().ndis().physical(), &bus);
    ASSERT_EQ(bed.Initialize(), NDIS_STATUS_SUCCESS) << what;
    ASSERT_EQ(bed.Restart(), NDIS_STATUS_SUCCESS) << what;
    ASSERT_GT(bus.submitted, 0u) << what << ": the transfers are not counted";
    if (connected) {
      ASSERT_EQ(ScanConnectPing(bed), "") << what;
    }
    bed.adapter()->SurpriseRemove();
    const std::uint64_t before = bus.submitted;
    const plat::VTime start = bed.machine().Now();
    bed.Halt();
    const plat::VTime took = bed.machine().Now() - start;
    EXPECT_EQ(bus.submitted - before, 0u) << what << ": transfers submitted during halt";
    EXPECT_LT(took, 200 * plat::kMs) << what << ": halt took " << took / plat::kMs << " ms";
    bed.TearDown();
    EXPECT_EQ(MatrixFindings(bed.findings()), "") << what;
    if (HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Chips, UsbFaultMatrix, ::testing::ValuesIn(kvhost::kChips), ChipName());

}  // namespace
}  // namespace e2e
