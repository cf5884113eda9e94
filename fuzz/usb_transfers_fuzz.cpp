// Transfers from the device on the message-in and receive pipes of each chip, through the real
// transport over the simulated adapter: any lengths (empty, fitting, oversize), with STALLs and
// errors on the reads. Oracle: every transfer that fits its read reaches the chip layer's hook
// intact and in order (a failed read costs no data: the reader restarts) until the reader gives
// up, which it does only after more than KYRUSB_READER_RESTARTS failed reads in a row (oversize
// transfers, and the input's fault when it is on that pipe: a reader restarted after every failure
// would spin for ever on a device that only fails, so the transport stops it and the hang check
// reports it); after detach no block, context or verifier finding is left.
//
// The adapter is attached and its readers started once per chip and kept over inputs: each input
// starts where the first one would, with the fault switches off, both pipes idle with the same
// reads posted, the pool holding the same blocks and the machine the same contexts, its random
// streams reseeded and its clock on the same phase of the second after the attach. Reader
// failures not yet followed by a good read are cleared by one (an empty transfer). An input that
// leaves anything else (a halted pipe, a queued transfer, other blocks or contexts, a pipe given
// up) ends with a detach and its leak check, as does every 1000th input; the next input attaches
// anew (and a change of chip detaches first).
//
// Input: byte 0 the chip (% 3); byte 1 the fault: bits 0-1 none / STALL / error, bit 2 on the
// receive pipe (else message-in), bits 3-7 reads that pass first. Then records of 3 bytes: bit 7
// of the first the pipe (receive, else message-in), the next two the length (13 bits, LE); the
// contents are a pattern of the record's number.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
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
  using TransportTest::usb;
};

fuzzstats::Counter g_msgs("message-in transfers delivered"), g_rx("receive transfers delivered"),
    g_empty("empty transfers delivered"), g_faults("reads failed by a fault"), g_attaches("attaches"),
    g_given_up("readers that gave up after failures in a row");

[[noreturn]] void Fail(const char* what, std::uint16_t chip) {
  std::fprintf(stderr, "KV%x: %s\n", chip, what);
  std::abort();
}

void CheckVerifier(std::uint16_t chip) {
  if (!plat::verifier::Findings().empty()) {
    std::fprintf(stderr, "%s\n", plat::verifier::Findings().front().message.c_str());
    Fail("verifier finding", chip);
  }
}

std::uint8_t MsgInPipe(std::uint16_t chip) {
  return chip == 0x3301 ? kvsim::chips::Kv3301Device::kMsgIn : kvsim::chips::RegChipDevice::kMsgIn;
}
std::uint8_t RxPipe(std::uint16_t chip) {
  return chip == 0x3301 ? kvsim::chips::Kv3301Device::kRx : kvsim::chips::RegChipDevice::kRx;
}

// What one pipe must deliver: its fitting transfers in order, cut where the reader may give up.
struct PipeModel {
  bool fault = false;  // the input's fault fails one read of this pipe
  std::size_t run = 0;  // oversize transfers since the last fitting one
  bool stopped = false;
  std::vector<std::vector<UCHAR>> want;
  std::vector<std::size_t> cuts;  // lengths of `want` the reader may stop at, besides all of it

  void Add(std::vector<UCHAR> t, bool fits) {
    if (stopped) return;
    if (!fits) {
      ++run;
      return;
    }
    // The failures of the run before this transfer: the oversize ones, and perhaps the fault.
    if (run > KYRUSB_READER_RESTARTS) {
      stopped = true;
      return;
    }
    if (fault && run == KYRUSB_READER_RESTARTS) cuts.push_back(want.size());
    run = 0;
    want.push_back(std::move(t));
  }
  bool Holds(const std::vector<std::vector<UCHAR>>& got) const {
    if (got == want) return true;
    for (std::size_t cut : cuts)
      if (got.size() == cut && std::equal(got.begin(), got.end(), want.begin())) return true;
    return false;
  }
};

// The attached adapter and what an input must find when it starts.
struct Env {
  std::unique_ptr<Bed> bed;
  std::uint16_t chip = 0;
  plat::VTime started = 0;  // end of the bring-up: inputs start on whole seconds after it
  std::size_t blocks = 0, bytes = 0, contexts = 0, msgin_reads = 0, rx_reads = 0;
  unsigned inputs = 0;

  void Up(std::uint16_t c) {
    ++g_attaches;
    chip = c;
    bed = std::make_unique<Bed>();
    bed->Plug(chip);
    if (bed->Attach() != STATUS_SUCCESS) Fail("attach", chip);
    bed->InstallHooks();
    bed->Passive([&] {
      if (kyrusb_start_rx(bed->sc_.get()) != STATUS_SUCCESS) Fail("receive start", chip);
    });
    bed->machine_.RunFor(1 * plat::kMs);
    started = bed->machine_.Now();
    blocks = plat::mem::LiveCount();  // every pool block, not only the transport's: cheaper
    bytes = plat::mem::LiveBytes();
    contexts = bed->machine_.LiveContexts();
    msgin_reads = bed->device_->PendingReads(MsgInPipe(chip));
    rx_reads = bed->device_->PendingReads(RxPipe(chip));
    CheckVerifier(chip);
  }
  void Down() {
    bed->Detach();
    if (bed->TransportBlocks() != 0) Fail("transport blocks left after detach", chip);
    if (bed->machine_.LiveContexts() != 0) Fail("contexts left after detach", chip);
    CheckVerifier(chip);
    bed.reset();
  }
  // Brings the kept adapter back to where Up left it; false when it cannot tell it is there.
  bool Restore() {
    kvsim::usb::UsbDevice& d = *bed->device_;
    d.ClearFaults();
    const std::uint8_t pipes[] = {MsgInPipe(chip), RxPipe(chip)};
    for (std::uint8_t p : pipes)
      if (d.halted(p) || d.QueuedIn(p) != 0) return false;
    // Reader failures since the last good read count towards the transport giving up: a good
    // read on that pipe (an empty transfer, which every read takes) clears them as it would.
    const kyrusb_softc* u = bed->usb();
    if ((u->health.state & (KYRUSB_HEALTH_GONE | KYRUSB_HEALTH_FAILED)) != 0) return false;
    if (u->health.reader_failures[KYRUSB_PIPE_MSGIN] != 0) d.SendIn(pipes[0], {});
    if (u->health.reader_failures[KYRUSB_PIPE_RX] != 0) d.SendIn(pipes[1], {});
    if (u->health.reader_failures[KYRUSB_PIPE_MSGIN] != 0 || u->health.reader_failures[KYRUSB_PIPE_RX] != 0) bed->machine_.RunFor(10 * plat::kMs);
    bed->chip_.messages.clear();
    bed->chip_.received.clear();
    if (u->health.reader_failures[KYRUSB_PIPE_MSGIN] != 0 || u->health.reader_failures[KYRUSB_PIPE_RX] != 0 || d.QueuedIn(pipes[0]) + d.QueuedIn(pipes[1]) != 0) return false;
    if (d.PendingReads(pipes[0]) != msgin_reads || d.PendingReads(pipes[1]) != rx_reads) return false;
    if (plat::mem::LiveCount() != blocks || plat::mem::LiveBytes() != bytes) return false;
    if (bed->machine_.LiveContexts() != contexts) return false;
    plat::Machine& m = bed->machine_;
    const plat::VTime phase = (m.Now() - started) % plat::kSec;
    if (phase != 0) m.RunFor(plat::kSec - phase);
    return true;
  }
};

Env& TheEnv() {
  static Env* env = new Env;  // kept to the end of the process, like the adapter
  return *env;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > 2 + 3 * 32) return 0;
  const std::uint16_t chips[] = {0x3301, 0x3302, 0x3303};
  const std::uint16_t chip = chips[data[0] % 3];
  const std::uint8_t msgin = MsgInPipe(chip);
  const std::uint8_t rx = RxPipe(chip);
  const std::size_t msgin_room = chip == 0x3301 ? 512 : 64;

  Env& e = TheEnv();
  if (e.bed && e.chip != chip) e.Down();
  if (!e.bed) e.Up(chip);
  Bed& bed = *e.bed;
  bed.machine_.Reseed(bed.machine_.options().seed);
  const kvsim::usb::UsbDevice::Stats before = bed.device_->stats();

  const int kind = data[1] & 3;
  if (kind == 1 || kind == 2) {
    bed.device_->AddFault(FaultRule{.kind = kind == 1 ? Fault::Stall : Fault::Error,
                                    .endpoint = (data[1] & 4) ? rx : msgin,
                                    .skip = data[1] >> 3,
                                    .count = 1});
  }

  PipeModel msgs, rxs;
  ((data[1] & 4) ? rxs : msgs).fault = kind == 1 || kind == 2;
  for (std::size_t at = 2, n = 0; at + 3 <= size; at += 3, ++n) {
    const bool to_rx = (data[at] & 0x80) != 0;
    const std::size_t length = (data[at + 1] | std::size_t{data[at + 2]} << 8) & 0x1FFF;
    std::vector<UCHAR> t(length);
    for (std::size_t i = 0; i < length; ++i) t[i] = static_cast<UCHAR>(n * 31 + i);
    if (to_rx) rxs.Add(t, length <= KYRUSB_RX_XFER_LEN);
    else msgs.Add(t, length <= msgin_room);
    if (length == 0) ++g_empty;
    bed.device_->SendIn(to_rx ? rx : msgin, std::move(t));
    bed.machine_.RunFor(200 * plat::kUs * (data[at] & 7));
  }
  bed.machine_.RunFor(200 * plat::kMs);
  if (!msgs.Holds(bed.chip_.messages)) Fail("message-in transfers lost, changed or out of order", chip);
  if (!rxs.Holds(bed.chip_.received)) Fail("receive transfers lost, changed or out of order", chip);
  if (bed.chip_.messages.size() < msgs.want.size() || bed.chip_.received.size() < rxs.want.size()) {
    if ((bed.usb()->health.state & KYRUSB_HEALTH_FAILED) == 0) Fail("a reader stopped short without giving up", chip);
    ++g_given_up;
  }
  for (std::size_t i = 0; i < bed.chip_.messages.size(); ++i) ++g_msgs;
  for (std::size_t i = 0; i < bed.chip_.received.size(); ++i) ++g_rx;
  const kvsim::usb::UsbDevice::Stats& after = bed.device_->stats();
  if (after.stalls + after.errors != before.stalls + before.errors) ++g_faults;
  CheckVerifier(chip);

  // Restored here, not by the next input, so that what this input left is charged to it.
  if (++e.inputs % 1000 == 0 || !e.Restore()) e.Down();
  return 0;
}
