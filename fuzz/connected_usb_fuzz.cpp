// Transfers from the device and pipe faults into a station connected to an open access point, the
// whole driver below the simulated host on one of the three chips: receive and message-in
// transfers of any contents and length (on KV3301 also receive transfers built around a frame
// with any status words), STALLs, errors, time-outs, short answers and delays on any of the four
// pipes, the chips' message faults (lost, late, wrong or made-up replies), with the host's
// sends, hang checks and resets between them.
// Oracle: no verifier finding and no host contract violation after each input; an input that
// only fed transfers (no fault) leaves a station that is still associated able to reach its
// access point (an ARP answered); every halt completes every send and leaves no pool block.
//
// The adapter is kept connected over inputs. An input that added a fault, left the station
// unassociated or asked for it (byte 0 bit 7) ends with a halt and an unload, as does every
// 200th; the next input brings a fresh adapter up and connects it.
//
// Input: byte 0: bits 0-1 the chip (KV3301, KV3302, KV3303, KV3302), bit 7 a halt at the end;
// then records, op byte first (bits 0-2 the kind, bits 3-7 its argument a):
//   0 receive transfer: length (2 bytes LE, % 4097), its bytes (what the input lacks is zero);
//   1 message-in transfer: length (2 bytes LE, % 1025), its bytes;
//   2 pipe fault: pipe (a & 3: message-in, message-out, receive, transmit), kind (byte % 5:
//     STALL, time-out, error, short, delay), skip (byte & 15), then count 1 + (a >> 2 & 3);
//     a short answer keeps (skip byte) bytes, a delay is (skip byte) ms;
//   3 KV3301: a receive transfer of a frame: result, decrypt, rate code (a byte each), length
//     (1 byte), the frame bytes; on the register chips a receive transfer as kind 0;
//   4 a send: a data frame to the access point with a payload of (a * 40) bytes;
//   5 a run of (a * 8) ms;
//   6 a message fault: KV3301 (a % 4): lost replies, wrong reply codes, the replies' value
//     length, receive transfers with a length delta, (byte) of it; register chips (a % 4): a
//     dropped, late, short-of-pairs reply, or a reply no READ asked for (byte as the value);
//   7 a hang check, then (a & 1) a reset.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chips/kv3301_device.h"
#include "chips/regchip_device.h"
#include "fuzz_coverage.h"
#include "fuzz_stats.h"
#include "testbed.h"
#include "usb/usb_device.h"
#include "wlan_service.h"
#include "world/access_point.h"

namespace {

using kvsim::chips::Kv3301Device;
using kvsim::chips::RegChipDevice;
using kvsim::usb::Fault;
using kvsim::usb::FaultRule;

constexpr const char* kWorld = R"({
  "medium": { "path_loss_db": 60, "noise_stddev_db": 0 },
  "access_points": [
    { "ssid": "kvnet", "bssid": "02:00:00:00:0c:01", "channel": 6, "security": "open", "path_loss_db": 60 }
  ]
})";

fuzzstats::Counter g_rx("receive transfers"), g_msgs("message-in transfers"), g_faults("pipe faults"),
    g_fired("inputs whose STALLs or errors fired"),
    g_msg_faults("message faults"), g_sends("sends"), g_resets("resets"), g_arps("ARPs answered after transfers"),
    g_lost("inputs that left the station unassociated"), g_halts("halts and unloads without a leak");

[[noreturn]] void Fail(std::uint16_t chip, const std::string& what) {
  std::fprintf(stderr, "connected USB target, KV%x: %s\n", chip, what.c_str());
  std::abort();
}

struct Env {
  std::unique_ptr<kvhost::Testbed> bed;
  std::unique_ptr<kvhost::WlanService> svc;
  std::optional<kvhost::ConnectionProfile> profile;
  sim::MacAddr ap, me;
  unsigned chips_up = 0;

  bool Up(std::uint16_t chip) {
    const unsigned bit = 1u << (chip & 0xF);
    const bool first = (chips_up & bit) == 0;
    chips_up |= bit;
    kvhost::TestbedOptions o;
    o.chip = chip;
    o.registry = kvhost::kSmallRings;
    std::string error;
    auto w = sim::ParseWorld(kWorld, &error);
    if (!w) Fail(chip, "world");
    o.world = *w;
    bed = std::make_unique<kvhost::Testbed>(o);
    if (bed->BringUp() != NDIS_STATUS_SUCCESS) Fail(chip, "bring-up");
    svc = std::make_unique<kvhost::WlanService>(*bed);
    if (!profile) profile = kvhost::ProfileFor(svc->Scan(), "kvnet");
    if (!profile || !svc->Connect(*profile).connected) Fail(chip, "connect");
    ap = bed->world().FindAp("kvnet")->config().bssid;
    me = svc->own_address();
    return first;
  }
  void Down() {
    const std::uint16_t chip = bed->chip();
    bed->Halt();
    Check();
    svc.reset();
    bed->TearDown();
    Check();
    if (bed->findings().leaked_blocks != 0) Fail(chip, "pool blocks left at unload");
    bed.reset();
    ++g_halts;
  }
  void Check() {
    const kvhost::TestbedFindings f = bed->findings();
    if (!f.verifier_findings.empty()) Fail(bed->chip(), "verifier finding: " + f.verifier_findings.front());
    if (!f.contract_violations.empty()) Fail(bed->chip(), "host contract violation: " + f.contract_violations.front());
  }
  // A data frame to the access point (To DS), LLC/SNAP with an IPv4 ethertype, `payload` bytes.
  std::vector<UCHAR> DataFrame(std::size_t payload) const {
    std::vector<UCHAR> f(24 + 8 + payload, 0);
    f[0] = 0x08;
    f[1] = 0x01;
    std::memcpy(&f[4], ap.b.data(), 6);
    std::memcpy(&f[10], me.b.data(), 6);
    std::memset(&f[16], 0xFF, 6);
    const UCHAR snap[8] = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x00};
    std::memcpy(&f[24], snap, 8);
    for (std::size_t i = 0; i < payload; ++i) f[32 + i] = static_cast<UCHAR>(i);
    return f;
  }
};

Env& TheEnv() {
  static Env* env = new Env;
  return *env;
}

std::vector<std::uint8_t> Take(const std::uint8_t* data, std::size_t size, std::size_t& at, std::size_t length) {
  std::vector<std::uint8_t> b(length, 0);
  const std::size_t take = std::min(length, size - at);
  if (take != 0) std::memcpy(b.data(), data + at, take);
  at += take;
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 8192) return 0;
  static const std::uint16_t kChip[4] = {0x3301, 0x3302, 0x3303, 0x3302};
  const std::uint16_t chip = kChip[data[0] & 3];
  Env& e = TheEnv();
  if (e.bed && e.bed->chip() != chip) e.Down();
  if (!e.bed && !e.Up(chip)) fuzzstats::ForgetCoverage();
  kvhost::Testbed& bed = *e.bed;
  bed.machine().Reseed(bed.options().seed);
  kvsim::usb::UsbDevice& dev = bed.device();
  const bool kv3301 = chip == 0x3301;
  const std::uint8_t msgin = kv3301 ? Kv3301Device::kMsgIn : RegChipDevice::kMsgIn;
  const std::uint8_t rx = kv3301 ? Kv3301Device::kRx : RegChipDevice::kRx;
  const std::uint8_t pipes[4] = {msgin, kv3301 ? Kv3301Device::kMsgOut : RegChipDevice::kMsgOut, rx,
                                 kv3301 ? Kv3301Device::kTx : RegChipDevice::kTx};
  kvhost::HostAdapter& a = *bed.adapter();
  const kvsim::usb::UsbDevice::Stats before = dev.stats();
  bool faulted = false;
  std::size_t at = 1;
  for (int records = 0; records < 24 && at < size; ++records) {
    const std::uint8_t op = data[at++];
    const unsigned arg = op >> 3;
    auto byte = [&]() -> std::uint8_t { return at < size ? data[at++] : 0; };
    switch (op & 7) {
      case 0:
      case 1: {
        const bool to_rx = (op & 7) == 0;
        const std::size_t length = (byte() | std::size_t{byte()} << 8) % (to_rx ? 4097 : 1025);
        dev.SendIn(to_rx ? rx : msgin, Take(data, size, at, length));
        ++(to_rx ? g_rx : g_msgs);
        break;
      }
      case 2: {
        FaultRule r;
        r.endpoint = pipes[arg & 3];
        const std::uint8_t kind = byte(), skip = byte();
        static const Fault kKinds[5] = {Fault::Stall, Fault::Timeout, Fault::Error, Fault::Short, Fault::Delay};
        r.kind = kKinds[kind % 5];
        r.skip = skip & 15;
        r.count = 1 + static_cast<int>(arg >> 2 & 3);
        r.short_length = skip;
        r.delay = skip * plat::kMs;
        dev.AddFault(r);
        faulted = true;
        ++g_faults;
        break;
      }
      case 3: {
        const std::uint8_t result = byte(), decrypt = byte(), rate = byte();
        const std::size_t length = byte();
        std::vector<std::uint8_t> frame = Take(data, size, at, length);
        if (kv3301) {
          auto& d = static_cast<Kv3301Device&>(dev);
          d.DeliverReceive(d.ReceiveTransfer(frame, result, decrypt, 40, rate));
        } else {
          dev.SendIn(rx, std::move(frame));
        }
        ++g_rx;
        break;
      }
      case 4:
        a.SendFrame(e.DataFrame(arg * 40));
        ++g_sends;
        break;
      case 5:
        bed.RunFor(arg * 8 * plat::kMs);
        break;
      case 6: {
        const std::uint8_t v = byte();
        if (kv3301) {
          auto& d = static_cast<Kv3301Device&>(dev);
          switch (arg % 4) {
            case 0: d.faults.drop_replies = 1 + v % 4; break;
            case 1: d.faults.wrong_reply_code = 1 + v % 4; break;
            case 2: d.faults.reply_value_length = v; break;
            default: d.faults.rx_length_delta = static_cast<std::int8_t>(v); break;
          }
        } else {
          auto& d = static_cast<RegChipDevice&>(dev);
          using K = RegChipDevice::ReplyFault::Kind;
          switch (arg % 4) {
            case 0: d.AddReplyFault({K::Drop, 2, 0}); break;
            case 1: d.AddReplyFault({K::Late, 2, (v % 40) * 100 * plat::kMs}); break;
            case 2: d.AddReplyFault({K::Pairs, v % 16, 0}); break;
            default: d.SendUnsolicitedReply(static_cast<std::uint16_t>(0x9000 + v * 4), v); break;
          }
        }
        faulted = true;
        ++g_msg_faults;
        break;
      }
      default:
        a.CheckForHang();
        if ((arg & 1) != 0) {
          a.Reset();
          ++g_resets;
        }
        break;
    }
    bed.RunFor(2 * plat::kMs);
    e.Check();
  }
  e.svc->RunFor(300 * plat::kMs);
  e.Check();
  if (dev.stats().stalls + dev.stats().errors != before.stalls + before.errors) ++g_fired;
  if (!faulted && e.svc->associated() && !a.removal_requested()) {
    if (!e.svc->Arp()) Fail(chip, "associated after transfers only, but no ARP answer");
    ++g_arps;
    e.Check();
  }
  if (!e.svc->associated()) ++g_lost;
  static unsigned inputs = 0;
  if (faulted || !e.svc->associated() || a.removal_requested() || (data[0] & 0x80) != 0 || ++inputs % 200 == 0) e.Down();
  return 0;
}
