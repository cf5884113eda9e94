// `kvsim replay`: the frames of a capture go on the air of an empty world, one after another, as
// if a station were sending them next to the adapter; the driver's receive side hears them
// through the simulated chip, and what it indicates is printed.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "args.h"
#include "capture_file.h"
#include "command.h"
#include "report.h"
#include "testbed.h"
#include "world/medium.h"

namespace kvsim {
namespace {

const Usage kUsage{
    "replay",
    "CAPTURE --chip kv3301|kv3302|kv3303 --monitor [--channel N] [--seed N] [--log FILE]",
    "Loads the driver on the chosen adapter, puts it in network monitor mode the way the\n"
    "operating system does (OID_DOT11_CURRENT_OPERATION_MODE, the 802.11 packet filters,\n"
    "OID_DOT11_CURRENT_CHANNEL), then sends every frame of CAPTURE (pcap: plain 802.11,\n"
    "radiotap, Prism or AVS headers) on that channel as if heard on the air, and prints every\n"
    "frame the driver indicates with its receive data (flags, PHY, frequency, RSSI, rate).\n"
    "The channel is the capture's own (its radio headers or first beacon) unless given.",
    {{"chip", "C", "kv3301, kv3302 or kv3303", Opt::Required},
     {"monitor", "", "network monitor mode: every frame the driver indicates"},
     {"channel", "N", "the channel to listen on, 1 to 14"},
     {"seed", "N", "seed of the simulated machine (default 1)"},
     {"log", "FILE", "the host's JSON log to FILE"},
     {"passphrase", "P", "station mode: the network's passphrase"},
     {"ssid", "S", "station mode: the network's SSID"}},
    1,
    1,
    "kvsim replay ../shared/captures/wpa2-psk-linksys.cap --chip kv3301 --monitor"};

constexpr int kTxPowerDbm = 15;
constexpr double kPathLossDb = 60;  // the replaying station to the adapter: -45 dBm

int ChannelOfFreq(int mhz) {
  if (mhz == 2484) return 14;
  if (mhz >= 2412 && mhz <= 2472 && (mhz - 2407) % 5 == 0) return (mhz - 2407) / 5;
  return 0;
}

// The capture's channel: the first 2.4 GHz frequency its headers name, else the DS parameter set
// of its first beacon or probe response; 0 when neither.
int CaptureChannel(const CaptureFile& c) {
  for (const auto& r : c.records)
    if (int ch = ChannelOfFreq(r.freq_mhz); ch != 0) return ch;
  for (const auto& r : c.records) {
    const auto& f = r.frame;
    if (f.size() < 36 || (f[0] & 0x0C) != 0 || ((f[0] >> 4) != sim::wifi::kBeacon && (f[0] >> 4) != sim::wifi::kProbeResp))
      continue;
    for (std::size_t i = 36; i + 2 <= f.size() && i + 2 + f[i + 1] <= f.size(); i += 2 + f[i + 1])
      if (f[i] == sim::wifi::kEidDs && f[i + 1] >= 1 && f[i + 2] >= 1 && f[i + 2] <= 14) return f[i + 2];
    return 0;
  }
  return 0;
}

bool IsBgRate(int rate) {
  for (int r : {2, 4, 11, 22, 12, 18, 24, 36, 48, 72, 96, 108})
    if (r == rate) return true;
  return false;
}

std::string RateText(unsigned rate) {
  char b[16];
  std::snprintf(b, sizeof b, rate % 2 ? "%u.5" : "%u", rate / 2);
  return b;
}

std::string RecvFlags(ULONG flags) {
  std::string s;
  auto add = [&](ULONG bit, const char* name) {
    if (flags & bit) s += (s.empty() ? "" : "|") + std::string(name);
  };
  add(DOT11_RECV_FLAG_RAW_PACKET, "raw");
  add(DOT11_RECV_FLAG_RAW_PACKET_FCS_FAILURE, "fcs-failure");
  add(DOT11_RECV_FLAG_RAW_PACKET_TIMESTAMP, "timestamp");
  if (ULONG other = flags & ~(DOT11_RECV_FLAG_RAW_PACKET | DOT11_RECV_FLAG_RAW_PACKET_FCS_FAILURE |
                              DOT11_RECV_FLAG_RAW_PACKET_TIMESTAMP)) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%X", static_cast<unsigned>(other));
    add(other, b);
  }
  return s.empty() ? "-" : s;
}

void PrintIndicated(std::FILE* out, std::size_t n, plat::VTime at, const kvhost::ReceivedFrame& r) {
  std::fprintf(out, "  %5zu  %10.6f  %5zu  ", n, static_cast<double>(at) / plat::kSec, r.bytes.size());
  if (r.has_context) {
    const auto& c = r.context;
    std::fprintf(out, "%-17s  %3u  %4u  %4d  %4s  %5u  ", RecvFlags(c.uReceiveFlags).c_str(),
                 static_cast<unsigned>(c.uPhyId), static_cast<unsigned>(c.uChCenterFrequency),
                 static_cast<int>(c.lRSSI), RateText(c.ucDataRate).c_str(), static_cast<unsigned>(c.usNumberOfMPDUsReceived));
  } else {
    std::fprintf(out, "%-17s  %3s  %4s  %4s  %4s  %5s  ", "(no context)", "", "", "", "", "");
  }
  std::fprintf(out, "%s\n", DescribeFrame(r.bytes).c_str());
}

// The index of the ERP PHY (802.11g) among the adapter's PHYs, else of HR/DSSS (802.11b), else 0.
ULONG ErpPhyId(kvhost::HostAdapter& ad) {
  kvhost::OidResult r = ad.Query(OID_DOT11_SUPPORTED_PHY_TYPES, 64);
  if (r.status != NDIS_STATUS_SUCCESS || r.bytes_written < 8) return 0;
  ULONG n = 0;
  std::memcpy(&n, r.data.data(), 4);
  n = std::min<ULONG>(n, (r.bytes_written - 8) / 4);
  ULONG best = 0;
  int rank = 0;
  for (ULONG i = 0; i < n; ++i) {
    ULONG type = 0;
    std::memcpy(&type, r.data.data() + 8 + 4 * i, 4);
    const int this_rank = type == dot11_phy_type_erp ? 2 : type == dot11_phy_type_hrdsss ? 1 : 0;
    if (this_rank > rank) {
      rank = this_rank;
      best = i;
    }
  }
  return best;
}

int Run(const std::vector<std::string>& argv, const Io& io) {
  Args a;
  if (int rc = 0; !Parse(kUsage, argv, io, &a, &rc)) return rc;
  auto chip = ChipArg(kUsage, a, io);
  if (!chip) return kExitUsage;
  auto seed = SeedArg(kUsage, a, io);
  if (!seed) return kExitUsage;
  if (!a.Has("monitor"))
    return UsageError(kUsage, io, "station mode (without --monitor) is not available yet: use --monitor");
  int channel = 0;
  if (a.Has("channel")) {
    auto c = ParseNumber(a.Get("channel"), 1, 14);
    if (!c) return UsageError(kUsage, io, "--channel: 1 to 14");
    channel = static_cast<int>(*c);
  }
  const std::string path = a.operands()[0];
  std::string error;
  auto capture = ReadCapture(path, &error);
  if (!capture) {
    std::fprintf(io.err, "kvsim replay: %s: %s\n", path.c_str(), error.c_str());
    return kExitFailed;
  }
  if (channel == 0) channel = CaptureChannel(*capture);
  if (channel == 0) channel = 1;
  LogFile log;
  if (a.Has("log") && !log.Open(a.Get("log"), kUsage, io)) return kExitFailed;

  kvhost::TestbedOptions o;
  o.chip = *chip;
  o.seed = *seed;
  o.log = log.get();
  kvhost::Testbed bed(o);
  int rc = kExitOk;
  auto fail = [&](const char* what, NDIS_STATUS st) {
    std::fprintf(io.err, "kvsim replay: %s: %s\n", what, StatusText(st).c_str());
    rc = kExitFailed;
  };
  std::size_t indicated = 0, sent = 0;
  NDIS_STATUS refused = NDIS_STATUS_SUCCESS;
  if (NDIS_STATUS up = bed.BringUp(); up != NDIS_STATUS_SUCCESS) {
    fail("the adapter did not start", up);
  } else {
    kvhost::HostAdapter& ad = *bed.adapter();
    // As the operating system enters network monitor mode: the mode, every 802.11 filter, the channel.
    if (auto r = ad.SetOperationMode(DOT11_OPERATION_MODE_NETWORK_MONITOR); r.status != NDIS_STATUS_SUCCESS)
      fail("OID_DOT11_CURRENT_OPERATION_MODE (network monitor)", r.status);
    else if (auto f = ad.SetPacketFilter(NDIS_PACKET_TYPE_ALL_802_11_FILTERS); f.status != NDIS_STATUS_SUCCESS)
      fail("OID_GEN_CURRENT_PACKET_FILTER", f.status);
    else if (auto p = ad.SetValue(OID_DOT11_CURRENT_PHY_ID, ErpPhyId(ad)); p.status != NDIS_STATUS_SUCCESS)
      fail("OID_DOT11_CURRENT_PHY_ID", p.status);
    else if (auto c = ad.SetValue(OID_DOT11_CURRENT_CHANNEL, static_cast<ULONG>(channel)); c.status != NDIS_STATUS_SUCCESS)
      refused = c.status;  // the frames go on whatever channel the adapter listens on
  }
  if (rc == kExitOk) {
    kvhost::HostAdapter& ad = *bed.adapter();
    bed.RunFor(10 * plat::kMs);
    sim::Radio* chip_radio = bed.radio();
    std::unique_ptr<sim::Radio> sender = bed.medium().Attach("replay", sim::MacAddr{{0x02, 0, 0, 0, 0x0f, 0x0f}});
    bed.medium().SetPathLoss(*sender, *chip_radio, kPathLossDb);
    if (refused != NDIS_STATUS_SUCCESS) {
      std::fprintf(io.err, "kvsim replay: OID_DOT11_CURRENT_CHANNEL %d refused: %s\n", channel, StatusText(refused).c_str());
      channel = chip_radio->channel();
    }
    std::fprintf(io.out, "%s replays %s: %zu frame%s, link type %d, monitor mode on channel %d\n\n",
                 kvhost::ChipName(*chip).c_str(), path.c_str(), capture->records.size(),
                 capture->records.size() == 1 ? "" : "s", capture->link_type, channel);
    std::fprintf(io.out, "  %5s  %10s  %5s  %-17s  %3s  %4s  %4s  %4s  %5s  %s\n", "#", "time s", "bytes", "flags", "phy",
                 "MHz", "rssi", "Mb/s", "mpdus", "frame");
    std::size_t shown = ad.received().size();
    auto show_new = [&] {
      for (; shown < ad.received().size(); ++shown) PrintIndicated(io.out, ++indicated, bed.machine().Now(), ad.received()[shown]);
    };
    for (const CaptureRecord& r : capture->records) {
      if (chip_radio->channel() != 0) sender->Tune(chip_radio->channel());
      sim::TxParams p;
      p.rate = IsBgRate(r.rate) ? r.rate : 2;
      p.power_dbm = kTxPowerDbm;
      p.no_ack = true;
      p.retry_limit = 0;
      bool done = false;
      if (sender->Transmit(r.frame, p, [&](const sim::TxStatus&) { done = true; })) {
        ++sent;
        bed.machine().RunUntil([&] { return done; }, 100 * plat::kMs);
      }
      bed.RunFor(1 * plat::kMs);
      show_new();
    }
    bed.RunFor(50 * plat::kMs);
    show_new();
    sender.reset();
  }
  bed.TearDown();
  std::fprintf(io.out, "\n%zu frame%s in the capture (%zu unreadable%s), %zu sent, %zu indicated\n",
               capture->records.size() + capture->unreadable, capture->records.size() + capture->unreadable == 1 ? "" : "s",
               capture->unreadable, capture->truncated ? ", the file ends inside a record" : "", sent, indicated);
  if (!PrintFindings(bed.findings(), io)) rc = kExitFailed;
  return rc;
}

const Registration reg{"replay", "plays a capture's frames to one chip and prints what the driver indicates", Run};

}  // namespace
}  // namespace kvsim
