// `kvsim replay`: the frames of a capture go on the air of an empty world, one after another, as
// if a station were sending them next to the adapter; the driver's receive side hears them
// through the simulated chip, and what it indicates is printed.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "args.h"
#include "capture_file.h"
#include "capture_keys.h"
#include "command.h"
#include "report.h"
#include "testbed.h"
#include "wlan_service.h"
#include "world/medium.h"

namespace kvsim {
namespace {

const Usage kUsage{
    "replay",
    "CAPTURE --chip kv3301|kv3302|kv3303 (--monitor | --ssid S --passphrase P) [--channel N]\n"
    "       [--seed N] [--log FILE]",
    "Sends the frames of CAPTURE (pcap: plain 802.11, radiotap, Prism or AVS headers) on the air\n"
    "next to the adapter, as if heard, and prints what the driver indicates.\n"
    "With --monitor the driver is put in network monitor mode the way the operating system does\n"
    "it (OID_DOT11_CURRENT_OPERATION_MODE, the 802.11 packet filters, OID_DOT11_CURRENT_PHY_ID,\n"
    "OID_DOT11_CURRENT_CHANNEL); every frame goes out and every frame indicated is printed with\n"
    "its receive data (flags, PHY, frequency, RSSI, rate, MPDUs).\n"
    "Without it (station mode) the adapter takes the address of the station of the capture's\n"
    "WPA/WPA2-PSK handshake, joins an access point standing in for the capture's BSS, installs\n"
    "the keys derived from the passphrase and the capture's own handshake, and is sent the BSS's\n"
    "data frames for the station and its group; those the driver decrypts and indicates are\n"
    "printed. The channel is the capture's own (its radio headers or first beacon) unless given.\n"
    "With --networks, first a scan by the adapter in station mode hears the capture's beacons and\n"
    "probe responses (each on its own channel, probe responses addressed to it), and what the\n"
    "driver took of each network (SSID, BSSID, channel, rates, ERP, WME, HT, country) is printed\n"
    "from its BSS list.",
    {{"chip", "C", "kv3301, kv3302 or kv3303", Opt::Required},
     {"monitor", "", "network monitor mode: every frame the driver indicates"},
     {"networks", "", "first the networks the driver takes from the capture's beacons and probe responses"},
     {"channel", "N", "the channel to listen on, 1 to 14"},
     {"seed", "N", "seed of the simulated machine (default 1)"},
     {"log", "FILE", "the host's JSON log (indications, error-log entries, contract findings) to FILE"},
     {"ssid", "S", "station mode: the capture's SSID"},
     {"passphrase", "P", "station mode: the capture's passphrase"}},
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

// The frames go on the air from a station next to the adapter (and out of the access point's
// hearing), one after another, each once; `each` runs after every frame.
class Replayer {
 public:
  Replayer(kvhost::Testbed& bed, sim::AccessPoint* deaf) : bed_(bed) {
    sender_ = bed.medium().Attach("replay", sim::MacAddr{{0x02, 0, 0, 0, 0x0f, 0x0f}});
    bed.medium().SetPathLoss(*sender_, *bed.radio(), kPathLossDb);
    if (deaf != nullptr) bed.medium().SetPathLoss(*sender_, deaf->radio(), 250);
  }
  // False when the radio could not send it (off, untuned).
  bool Send(const CaptureRecord& r, const std::function<void(plat::VTime)>& run_for) {
    sim::Radio* chip_radio = bed_.radio();
    if (chip_radio->channel() != 0) sender_->Tune(chip_radio->channel());
    sim::TxParams p;
    p.rate = IsBgRate(r.rate) ? r.rate : 2;
    p.power_dbm = kTxPowerDbm;
    p.no_ack = true;
    p.retry_limit = 0;
    bool done = false;
    if (!sender_->Transmit(r.frame, p, [&](const sim::TxStatus&) { done = true; })) return false;
    for (int i = 0; i < 100 && !done; ++i) run_for(plat::kMs);
    run_for(plat::kMs);
    return true;
  }

 private:
  kvhost::Testbed& bed_;
  std::unique_ptr<sim::Radio> sender_;
};

void PrintHeader(std::FILE* out) {
  std::fprintf(out, "  %5s  %10s  %5s  %-17s  %3s  %4s  %4s  %4s  %5s  %s\n", "#", "time s", "bytes", "flags", "phy",
               "MHz", "rssi", "Mb/s", "mpdus", "frame");
}

struct Common {
  std::uint16_t chip;
  std::uint64_t seed;
  std::string path;
  CaptureFile capture;
  int channel;
  std::FILE* log;
};

void PrintTotals(const Io& io, const CaptureFile& c, std::size_t sent, std::size_t indicated, const char* what) {
  const std::size_t all = c.records.size() + c.unreadable;
  std::fprintf(io.out, "\n%zu frame%s in the capture (%zu unreadable%s), %zu sent, %zu %s\n", all, all == 1 ? "" : "s",
               c.unreadable, c.truncated ? ", the file ends inside a record" : "", sent, indicated, what);
}

// The networks of a capture as the driver takes them: the adapter scans in station mode while
// the capture's beacons and probe responses are heard, each whenever the adapter's radio is on the
// channel the frame names (else the capture's); then its BSS list, for the capture's BSSIDs.
struct NetworkFacts {
  std::string ssid, rates, erp = "-", country = "-";
  int channel = 0;
  bool wme = false, ht = false;
};

NetworkFacts FactsOf(const std::vector<UCHAR>& ies) {
  NetworkFacts n;
  for (std::size_t i = 0; i + 2 <= ies.size();) {
    const UCHAR id = ies[i], len = ies[i + 1];
    if (i + 2 + len > ies.size()) break;
    const UCHAR* v = ies.data() + i + 2;
    if (id == 0) n.ssid.assign(reinterpret_cast<const char*>(v), len);
    if (id == 1 || id == 50) {
      for (UCHAR k = 0; k < len; ++k) {
        if (!n.rates.empty()) n.rates += ' ';
        n.rates += RateText(v[k] & 0x7F) + ((v[k] & 0x80) ? "*" : "");
      }
    }
    if (id == 3 && len >= 1) n.channel = v[0];
    if (id == 7 && len >= 2) n.country.assign(reinterpret_cast<const char*>(v), 2);
    if (id == 42 && len >= 1) {
      char b[8];
      std::snprintf(b, sizeof b, "0x%02X", v[0]);
      n.erp = b;
    }
    if (id == 45) n.ht = true;
    if (id == 221 && len >= 4 && v[0] == 0x00 && v[1] == 0x50 && v[2] == 0xF2 && v[3] == 2) n.wme = true;
    i += 2 + len;
  }
  return n;
}

// The channel a beacon or probe response names in its DS parameter set; 0 when none.
int NamedChannel(const sim::Bytes& f) {
  for (std::size_t i = 36; i + 2 <= f.size();) {
    const std::size_t len = f[i + 1];
    if (i + 2 + len > f.size()) break;
    if (f[i] == 3 && len >= 1) return f[i + 2];
    i += 2 + len;
  }
  return 0;
}

bool PrintNetworks(const Common& c, const Io& io) {
  struct Heard {
    const CaptureRecord* record;
    int channel;
  };
  std::vector<Heard> heard;
  std::vector<sim::MacAddr> bssids;
  for (const CaptureRecord& r : c.capture.records) {
    const auto& f = r.frame;
    if (f.size() < 36 || (f[0] & 0x0C) != 0 || ((f[0] >> 4) != 8 && (f[0] >> 4) != 5)) continue;
    const int named = NamedChannel(f);
    heard.push_back({&r, named != 0 ? named : c.channel});
    const sim::MacAddr bssid = sim::MacAddr::From(f.data() + 16);
    if (std::find(bssids.begin(), bssids.end(), bssid) == bssids.end()) bssids.push_back(bssid);
  }
  std::fprintf(io.out, "networks of %s: %zu beacon and probe response frame%s from %zu BSSID%s\n", c.path.c_str(),
               heard.size(), heard.size() == 1 ? "" : "s", bssids.size(), bssids.size() == 1 ? "" : "s");
  if (heard.empty()) {
    std::fprintf(io.out, "\n");
    return true;
  }
  kvhost::TestbedOptions o;
  o.chip = c.chip;
  o.seed = c.seed;
  o.log = c.log;
  kvhost::Testbed bed(o);
  bool ok = true;
  if (NDIS_STATUS up = bed.BringUp(); up != NDIS_STATUS_SUCCESS) {
    std::fprintf(io.err, "kvsim replay: the adapter did not start: %s\n", StatusText(up).c_str());
    ok = false;
  } else {
    std::unique_ptr<sim::Radio> sender = bed.medium().Attach("replay", sim::MacAddr{{0x02, 0, 0, 0, 0x0f, 0x0e}});
    bed.medium().SetPathLoss(*sender, *bed.radio(), kPathLossDb);
    // Every millisecond, unless one is still on the air, the next frame named for the channel the
    // adapter is on goes out.
    std::size_t next = 0;
    bool scanning = true, on_air = false;
    plat::EventId pending = 0;
    std::function<void()> offer = [&] {
      pending = 0;
      if (!scanning) return;
      const int on = bed.radio()->channel();
      for (std::size_t k = 0; k < heard.size() && !on_air; ++k) {
        const Heard& h = heard[(next + k) % heard.size()];
        if (h.channel != on) continue;
        next = (next + k + 1) % heard.size();
        sender->Tune(on);
        sim::TxParams p;
        p.rate = 22;
        p.power_dbm = kTxPowerDbm;
        p.no_ack = true;
        p.retry_limit = 0;
        // A probe response is addressed to the adapter, as if it had asked.
        sim::Bytes frame = h.record->frame;
        if ((frame[0] >> 4) == 5) std::memcpy(frame.data() + 4, bed.radio()->address().b.data(), 6);
        on_air = sender->Transmit(frame, p, [&](const sim::TxStatus&) { on_air = false; });
      }
      pending = bed.machine().After(plat::kMs, "replay networks", offer);
    };
    pending = bed.machine().After(0, "replay networks", offer);
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    auto list = kvhost::ScanBssList(*bed.adapter(), bed.machine(), {}, 5 * plat::kSec, &status);
    scanning = false;
    if (pending != 0) bed.machine().Cancel(pending);
    bed.RunFor(10 * plat::kMs);
    if (status != NDIS_STATUS_SUCCESS) {
      std::fprintf(io.err, "kvsim replay: the scan failed: %s\n", StatusText(status).c_str());
      ok = false;
    }
    std::fprintf(io.out, "  %-17s  %-24s  %3s  %-4s  %3s  %2s  %-7s  %s\n", "BSSID", "SSID", "ch", "ERP", "WME", "HT",
                 "country", "rates (Mb/s, * basic)");
    std::size_t taken = 0;
    for (const sim::MacAddr& bssid : bssids) {
      const std::string text = bssid.ToString();
      auto e = std::find_if(list.begin(), list.end(), [&](const kvhost::BssInfo& b) { return b.bssid == text; });
      if (e == list.end()) {
        std::fprintf(io.out, "  %-17s  (not taken)\n", text.c_str());
        continue;
      }
      ++taken;
      const NetworkFacts n = FactsOf(e->ies);
      std::fprintf(io.out, "  %-17s  %-24s  %3d  %-4s  %3s  %2s  %-7s  %s\n", text.c_str(),
                   n.ssid.empty() ? "(hidden)" : Printable(n.ssid).c_str(), n.channel, n.erp.c_str(),
                   n.wme ? "yes" : "no", n.ht ? "yes" : "no", n.country.c_str(), n.rates.c_str());
    }
    std::fprintf(io.out, "%zu of %zu network%s taken\n\n", taken, bssids.size(), bssids.size() == 1 ? "" : "s");
  }
  bed.TearDown();
  if (!PrintFindings(bed.findings(), io)) ok = false;
  return ok;
}

int RunMonitor(const Common& c, const Io& io) {
  kvhost::TestbedOptions o;
  o.chip = c.chip;
  o.seed = c.seed;
  o.log = c.log;
  kvhost::Testbed bed(o);
  int rc = kExitOk;
  int channel = c.channel;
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
    else if (auto ch = ad.SetValue(OID_DOT11_CURRENT_CHANNEL, static_cast<ULONG>(channel)); ch.status != NDIS_STATUS_SUCCESS)
      refused = ch.status;  // the frames go on whatever channel the adapter listens on
  }
  if (rc == kExitOk) {
    kvhost::HostAdapter& ad = *bed.adapter();
    bed.RunFor(10 * plat::kMs);
    if (refused != NDIS_STATUS_SUCCESS) {
      std::fprintf(io.err, "kvsim replay: OID_DOT11_CURRENT_CHANNEL %d refused: %s\n", channel, StatusText(refused).c_str());
      channel = bed.radio()->channel();
    }
    std::fprintf(io.out, "%s replays %s: %zu frame%s, link type %d, monitor mode on channel %d\n\n",
                 kvhost::ChipName(c.chip).c_str(), c.path.c_str(), c.capture.records.size(),
                 c.capture.records.size() == 1 ? "" : "s", c.capture.link_type, channel);
    PrintHeader(io.out);
    Replayer replayer(bed, nullptr);
    std::uint64_t shown = ad.received_total();
    auto show_new = [&] {
      for (shown = std::max(shown, ad.received_first()); shown < ad.received_total(); ++shown)
        PrintIndicated(io.out, ++indicated, bed.machine().Now(), ad.received()[static_cast<std::size_t>(shown)]);
    };
    for (const CaptureRecord& r : c.capture.records) {
      if (replayer.Send(r, [&](plat::VTime t) { bed.RunFor(t); })) ++sent;
      show_new();
    }
    bed.RunFor(50 * plat::kMs);
    show_new();
  }
  bed.TearDown();
  PrintTotals(io, c.capture, sent, indicated, "indicated");
  if (!PrintFindings(bed.findings(), io)) rc = kExitFailed;
  return rc;
}

// An indicated data frame's payload in a few words: its EtherType and, for IPv4, the addresses
// and protocol.
std::string Payload(const std::vector<UCHAR>& f) {
  if (f.size() < 24 + 8 || ((f[0] >> 2) & 3) != 2) return "";
  const std::size_t h = (f[1] & 3) == 3 ? 30 : 24;
  if (f.size() < h + 8 || f[h] != 0xaa || f[h + 1] != 0xaa) return "";
  const unsigned type = f[h + 6] << 8 | f[h + 7];
  char b[96];
  const UCHAR* ip = f.data() + h + 8;
  if (type == 0x888e) {
    std::snprintf(b, sizeof b, "EAPOL");
  } else if (type == 0x0800 && f.size() >= h + 8 + 20) {
    std::snprintf(b, sizeof b, "IPv4 %u.%u.%u.%u -> %u.%u.%u.%u protocol %u", ip[12], ip[13], ip[14], ip[15], ip[16],
                  ip[17], ip[18], ip[19], ip[9]);
  } else {
    std::snprintf(b, sizeof b, "EtherType 0x%04X", type);
  }
  return b;
}

int RunStation(const Common& c, const std::string& ssid, const std::string& passphrase, const Io& io) {
  std::string error;
  auto keys = KeysFromCapture(c.capture, ssid, passphrase, &error);
  if (!keys) {
    std::fprintf(io.err, "kvsim replay: %s: %s\n", c.path.c_str(), error.c_str());
    return kExitFailed;
  }
  // A world with the capture's access point, so that the station can join its BSS; the
  // adapter takes the capture's station address, so that the frames are addressed to it.
  sim::WorldDesc world;
  sim::WorldDesc::Ap ap;
  ap.config.ssid = ssid;
  ap.config.bssid = keys->bssid;
  ap.config.channel = c.channel;
  ap.config.passphrase = passphrase;
  const sim::crypto::Cipher cipher = keys->handshakes.front().pairwise.cipher;
  ap.config.security = cipher == sim::crypto::Cipher::Ccmp ? sim::Security::Wpa2 : sim::Security::Wpa;
  if (ap.config.security == sim::Security::Wpa) ap.config.pairwise = ap.config.group = sim::crypto::Cipher::Tkip;
  ap.path_loss_db = kPathLossDb;
  world.access_points.push_back(ap);
  kvhost::TestbedOptions o;
  o.chip = c.chip;
  o.seed = c.seed;
  o.log = c.log;
  o.world = world;
  kvhost::Testbed bed(o);
  char mac[13];
  std::snprintf(mac, sizeof mac, "%02x%02x%02x%02x%02x%02x", keys->station.b[0], keys->station.b[1], keys->station.b[2],
                keys->station.b[3], keys->station.b[4], keys->station.b[5]);
  bed.profile().SetString("NetworkAddress", mac);
  int rc = kExitOk;
  std::size_t sent = 0, decrypted = 0, candidates = 0;
  if (NDIS_STATUS up = bed.BringUp(); up != NDIS_STATUS_SUCCESS) {
    std::fprintf(io.err, "kvsim replay: the adapter did not start: %s\n", StatusText(up).c_str());
    rc = kExitFailed;
  } else {
    kvhost::WlanService svc(bed);
    auto list = svc.Scan();
    auto profile = kvhost::ProfileFor(list, ssid, passphrase, {}, false, &error);
    kvhost::ConnectResult joined;
    if (profile) joined = svc.Connect(*profile);
    if (!profile || !joined.connected) {
      std::fprintf(io.err, "kvsim replay: could not join %s: %s\n", keys->bssid.ToString().c_str(),
                   (profile ? joined.error : error).c_str());
      // KV3301's firmware keeps answering to its own address whatever address the driver takes.
      if (bed.radio()->address() != keys->station)
        std::fprintf(io.err, "kvsim replay: %s answers on the air to %s, not to the capture's station %s\n",
                     kvhost::ChipName(c.chip).c_str(), bed.radio()->address().ToString().c_str(),
                     keys->station.ToString().c_str());
      rc = kExitFailed;
    } else if (svc.own_address() != keys->station) {
      std::fprintf(io.err, "kvsim replay: the adapter did not take the capture's address %s\n",
                   keys->station.ToString().c_str());
      rc = kExitFailed;
    } else {
      std::fprintf(io.out, "%s replays %s: %zu frame%s, station %s joined to %s on channel %d\n",
                   kvhost::ChipName(c.chip).c_str(), c.path.c_str(), c.capture.records.size(),
                   c.capture.records.size() == 1 ? "" : "s", keys->station.ToString().c_str(),
                   keys->bssid.ToString().c_str(), c.channel);
      std::fprintf(io.out, "keys from the capture: %zu handshake%s, pairwise %s\n\n", keys->handshakes.size(),
                   keys->handshakes.size() == 1 ? "" : "s", cipher == sim::crypto::Cipher::Ccmp ? "CCMP" : "TKIP");
      kvhost::HostAdapter& ad = *bed.adapter();
      Replayer replayer(bed, bed.world().access_points().front().get());
      std::uint64_t shown = ad.received_total();
      std::fprintf(io.out, "  %5s  %10s  %5s  %4s  %s\n", "#", "time s", "bytes", "rssi", "frame");
      // The capture's own keys replace the ones of our handshake as the capture reaches them.
      struct Install {
        std::size_t at;
        const sim::crypto::Key* key;
        bool pairwise;
      };
      std::vector<Install> installs;
      for (const CaptureHandshake& h : keys->handshakes) {
        installs.push_back({h.pairwise_at, &h.pairwise, true});
        for (const CaptureGroupKey& g : h.groups) installs.push_back({g.at, &g.key, false});
      }
      std::stable_sort(installs.begin(), installs.end(), [](const Install& x, const Install& y) { return x.at < y.at; });
      std::size_t next_install = 0;
      std::uint64_t last_us = 0;
      for (std::size_t index = 0; index < c.capture.records.size(); ++index) {
        const CaptureRecord& r = c.capture.records[index];
        const auto& f = r.frame;
        for (; next_install < installs.size() && installs[next_install].at < index; ++next_install)
          svc.InstallKey(*installs[next_install].key, installs[next_install].pairwise);
        // The capture's own pace, every gap up to 100 ms.
        if (last_us != 0 && r.time_us > last_us)
          svc.RunFor(static_cast<plat::VTime>(std::min<std::uint64_t>(r.time_us - last_us, 100'000)) * plat::kUs);
        last_us = r.time_us;
        // The BSS's data frames towards the station or a group (the handshakes in the clear aside).
        if (f.size() < 24 || ((f[0] >> 2) & 3) != 2 || (f[1] & 3) != sim::wifi::kFromDs) continue;
        if (sim::MacAddr::From(f.data() + 10) != keys->bssid) continue;
        const sim::MacAddr to = sim::MacAddr::From(f.data() + 4);
        if (to != keys->station && !to.IsGroup()) continue;
        if (EapolPdu(f)) continue;
        if (f[1] & sim::wifi::kProtected) ++candidates;
        if (replayer.Send(r, [&](plat::VTime t) { svc.RunFor(t); })) ++sent;
        for (shown = std::max(shown, ad.received_first()); shown < ad.received_total(); ++shown) {
          const auto& got = ad.received()[static_cast<std::size_t>(shown)];
          if (got.bytes.size() < 24 || ((got.bytes[0] >> 2) & 3) != 2) continue;
          ++decrypted;
          std::fprintf(io.out, "  %5zu  %10.6f  %5zu  %4d  %s  %s\n", decrypted,
                       static_cast<double>(bed.machine().Now()) / plat::kSec, got.bytes.size(),
                       got.has_context ? static_cast<int>(got.context.lRSSI) : 0, DescribeFrame(got.bytes).c_str(),
                       Payload(got.bytes).c_str());
        }
      }
      std::fprintf(io.out, "\n%zu protected data frame%s for the station or its group, %zu sent, %zu indicated in the clear\n",
                   candidates, candidates == 1 ? "" : "s", sent, decrypted);
      svc.Disconnect();
    }
  }
  bed.TearDown();
  if (!PrintFindings(bed.findings(), io)) rc = kExitFailed;
  return rc;
}

int Run(const std::vector<std::string>& argv, const Io& io) {
  Args a;
  if (int rc = 0; !Parse(kUsage, argv, io, &a, &rc)) return rc;
  auto chip_seed = ChipAndSeedArgs(kUsage, a, io);
  if (!chip_seed) return kExitUsage;
  const bool monitor = a.Has("monitor");
  if (monitor && (a.Has("passphrase") || a.Has("ssid")))
    return UsageError(kUsage, io, "--passphrase and --ssid are for station mode (without --monitor)");
  if (!monitor && (!a.Has("passphrase") || !a.Has("ssid")))
    return UsageError(kUsage, io, "station mode needs --ssid and --passphrase (or --monitor)");
  const std::string passphrase = a.Get("passphrase"), ssid = a.Get("ssid");
  if (!monitor && (passphrase.size() < 8 || passphrase.size() > 63))
    return UsageError(kUsage, io, "--passphrase: 8 to 63 characters");
  if (!monitor && (ssid.empty() || ssid.size() > 32)) return UsageError(kUsage, io, "--ssid: 1 to 32 bytes");
  int channel = 0;
  if (a.Has("channel")) {
    auto ch = ParseNumber(a.Get("channel"), 1, 14);
    if (!ch) return UsageError(kUsage, io, "--channel: 1 to 14");
    channel = static_cast<int>(*ch);
  }
  Common c{chip_seed->chip, chip_seed->seed, a.operands()[0], {}, 0, nullptr};
  std::string error;
  auto capture = ReadCapture(c.path, &error);
  if (!capture) {
    std::fprintf(io.err, "kvsim replay: %s: %s\n", c.path.c_str(), error.c_str());
    return kExitFailed;
  }
  c.capture = std::move(*capture);
  c.channel = channel != 0 ? channel : CaptureChannel(c.capture);
  if (c.channel == 0) c.channel = 1;
  LogFile log;
  if (a.Has("log") && !log.Open(a.Get("log"), kUsage, io)) return kExitFailed;
  c.log = log.get();
  int rc = kExitOk;
  if (a.Has("networks") && !PrintNetworks(c, io)) rc = kExitFailed;
  if (rc == kExitOk) rc = monitor ? RunMonitor(c, io) : RunStation(c, ssid, passphrase, io);
  // A damaged capture is replayed as far as it reads; the exit status says it was damaged.
  if (c.capture.unreadable != 0 || c.capture.truncated) {
    std::string what;
    if (c.capture.unreadable != 0)
      what = std::to_string(c.capture.unreadable) + " unreadable record" + (c.capture.unreadable == 1 ? "" : "s");
    if (c.capture.truncated) what += std::string(what.empty() ? "" : " and ") + "the file ends inside a record";
    std::fprintf(io.err, "kvsim replay: %s: the capture is damaged (%s); the %zu readable record%s used\n",
                 c.path.c_str(), what.c_str(), c.capture.records.size(), c.capture.records.size() == 1 ? " was" : "s were");
    if (rc == kExitOk) rc = kExitDamaged;
  }
  return rc;
}

const Registration reg{"replay", "plays a capture's frames to one chip and prints what the driver indicates", Run};

}  // namespace
}  // namespace kvsim
