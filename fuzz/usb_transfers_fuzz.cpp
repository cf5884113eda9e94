// Transfers from the device on the message-in and receive pipes of each chip, through the real
// transport over the simulated adapter: any lengths (empty, fitting, oversize), with STALLs and
// errors on the reads. Each input attaches a fresh adapter, starts both readers, delivers, and
// detaches. Oracle: every transfer that fits its read reaches the chip layer's hook intact and in
// order (a failed read costs no data: the reader restarts), and after detach no block, context or
// verifier finding is left.
//
// Input: byte 0 the chip (% 3); byte 1 the fault: bits 0-1 none / STALL / error, bit 2 on the
// receive pipe (else message-in), bits 3-7 reads that pass first. Then records of 3 bytes: bit 7
// of the first the pipe (receive, else message-in), the next two the length (13 bits, LE); the
// contents are a pattern of the record's number.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <platform/verifier.h>

#include "fuzz_stats.h"
#include "transport_fixture.h"

namespace {

using kvsim::usb::Fault;
using kvsim::usb::FaultRule;

class Bed : public usbtest::TransportTest {
 public:
  void TestBody() override {}
  using TransportTest::Attach;
  using TransportTest::chip_;
  using TransportTest::Detach;
  using TransportTest::device_;
  using TransportTest::InstallHooks;
  using TransportTest::machine_;
  using TransportTest::Passive;
  using TransportTest::Plug;
  using TransportTest::sc_;
  using TransportTest::TransportBlocks;
};

fuzzstats::Counter g_msgs("message-in transfers delivered"), g_rx("receive transfers delivered"),
    g_empty("empty transfers delivered"), g_faults("reads failed by a fault");

[[noreturn]] void Fail(const char* what, std::uint16_t chip) {
  std::fprintf(stderr, "KV%x: %s\n", chip, what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > 2 + 3 * 32) return 0;
  const std::uint16_t chips[] = {0x3301, 0x3302, 0x3303};
  const std::uint16_t chip = chips[data[0] % 3];
  const bool kv3301 = chip == 0x3301;
  const std::uint8_t msgin = kv3301 ? kvsim::chips::Kv3301Device::kMsgIn : kvsim::chips::RegChipDevice::kMsgIn;
  const std::uint8_t rx = kv3301 ? kvsim::chips::Kv3301Device::kRx : kvsim::chips::RegChipDevice::kRx;
  const std::size_t msgin_room = kv3301 ? 512 : 64;

  Bed bed;
  bed.Plug(chip);
  if (bed.Attach() != STATUS_SUCCESS) Fail("attach", chip);
  bed.InstallHooks();
  bed.Passive([&] {
    if (kyrusb_start_rx(bed.sc_.get()) != STATUS_SUCCESS) Fail("receive start", chip);
  });
  bed.machine_.RunFor(1 * plat::kMs);
  bed.chip_.messages.clear();
  bed.chip_.received.clear();

  const int kind = data[1] & 3;
  if (kind == 1 || kind == 2) {
    bed.device_->AddFault(FaultRule{.kind = kind == 1 ? Fault::Stall : Fault::Error,
                                    .endpoint = (data[1] & 4) ? rx : msgin,
                                    .skip = data[1] >> 3,
                                    .count = 1});
  }

  std::vector<std::vector<UCHAR>> want_msgs, want_rx;
  for (std::size_t at = 2, n = 0; at + 3 <= size; at += 3, ++n) {
    const bool to_rx = (data[at] & 0x80) != 0;
    const std::size_t length = (data[at + 1] | std::size_t{data[at + 2]} << 8) & 0x1FFF;
    std::vector<UCHAR> t(length);
    for (std::size_t i = 0; i < length; ++i) t[i] = static_cast<UCHAR>(n * 31 + i);
    if (to_rx) {
      if (length <= KYRUSB_RX_XFER_LEN) want_rx.push_back(t);
    } else if (length <= msgin_room) {
      want_msgs.push_back(t);
    }
    if (length == 0) ++g_empty;
    bed.device_->SendIn(to_rx ? rx : msgin, std::move(t));
    bed.machine_.RunFor(200 * plat::kUs * (data[at] & 7));
  }
  bed.machine_.RunFor(200 * plat::kMs);
  if (bed.chip_.messages != want_msgs) Fail("message-in transfers lost, changed or out of order", chip);
  if (bed.chip_.received != want_rx) Fail("receive transfers lost, changed or out of order", chip);
  for (std::size_t i = 0; i < want_msgs.size(); ++i) ++g_msgs;
  for (std::size_t i = 0; i < want_rx.size(); ++i) ++g_rx;
  if (bed.device_->stats().stalls + bed.device_->stats().errors != 0) ++g_faults;

  bed.Detach();
  if (bed.TransportBlocks() != 0) Fail("transport blocks left after detach", chip);
  if (bed.machine_.LiveContexts() != 0) Fail("contexts left after detach", chip);
  if (!plat::verifier::Findings().empty()) {
    std::fprintf(stderr, "%s\n", plat::verifier::Findings().front().message.c_str());
    Fail("verifier finding", chip);
  }
  return 0;
}
