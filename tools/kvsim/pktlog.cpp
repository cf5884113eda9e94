// `kvsim pktlog`: the driver's packet log around a run. Connects as `connect` does, starts the log
// through the private request, runs the traffic, reads the read header (which stops logging) and
// every record through the private requests, and prints them decoded: one line a record with its
// up-time and what it says, then the counts by type.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "args.h"
#include "command.h"
#include "kyr/kyr_pktlog.h"
#include "kyr_hal/kyr_desc.h"
#include "report.h"
#include "session.h"

namespace kvsim {
namespace {

constexpr NDIS_OID kOidStart = 0xFF500000u, kOidReadHeader = 0xFF500001u, kOidRead = 0xFF500002u;

const Usage kUsage{
    "pktlog",
    "--world FILE --chip C --ssid S [--passphrase P | --wep-key HEX] [--traffic ping:N | udp:SECONDS]...\n"
    "       [--seed N] [--counts]",
    "Loads the driver, plugs in the adapter in the world of FILE, connects to the network named S\n"
    "(as `connect` does), starts the driver's packet log (private request 0xFF500000), runs the\n"
    "traffic (ping:4 when none is given), then reads the log's header (0xFF500001, which stops\n"
    "logging) and its records (0xFF500002) and prints them decoded, oldest first: transmit\n"
    "control and receive records with their frame summary, transmit status words, and the rate\n"
    "choices and updates of rate control. The exit status is 1 when the connection, the traffic\n"
    "or a read fails or the checks find anything.",
    {{"world", "FILE", "world description (JSON, see sim/world/scenario.h)", Opt::Required},
     {"chip", "C", "kv3301, kv3302 or kv3303", Opt::Required},
     {"ssid", "S", "the network to join", Opt::Required},
     {"passphrase", "P", "WPA-PSK / WPA2-PSK passphrase, 8 to 63 characters"},
     {"wep-key", "HEX", "WEP key: 10 hex digits (WEP-40) or 26 (WEP-104)"},
     {"traffic", "T", "ping:N (N echo requests) or udp:SECONDS (UDP echo both ways)", Opt::Repeated},
     {"seed", "N", "seed of the simulated machine (default 1)"},
     {"counts", "", "print only the counts by record type, not each record"}},
    0,
    0,
    "kvsim pktlog --world sim/world/demo-world.json --chip kv3302 --ssid kvhome \\\n"
    "      --passphrase 'correct horse battery' --traffic ping:2"};

const char* const kTypeNames[] = {"tx-control", "tx-status", "rx", "rate-find", "rate-update"};

unsigned U16(const UCHAR* p) { return (unsigned)(p[0] | p[1] << 8); }
std::uint32_t U32(const UCHAR* p) { return (std::uint32_t)U16(p) | (std::uint32_t)U16(p + 2) << 16; }

// Frame control, sequence number and the last two octets of BSSID, source and destination.
std::string Summary(const UCHAR* p) {
  char t[96];
  if (U16(p) == 0xFFFF) return "frame of 24 bytes or less";
  std::snprintf(t, sizeof t, "fc 0x%04x seq %-4u bssid ..%02x:%02x src ..%02x:%02x dst ..%02x:%02x", U16(p),
                U16(p + 2) >> 4, p[5], p[4], p[7], p[6], p[9], p[8]);
  return t;
}

// The descriptor words a record carries start at these words (GetDescInfo of every chip).
constexpr std::size_t kRxFirstWord = 4, kTxStatusFirstWord = 10;

std::string Decode(USHORT type, const UCHAR* p, std::size_t n) {
  char t[160];
  switch (type) {
    case KYR_PKTLOG_TYPE_TXCTL:
      if (n < KYR_PKTLOG_TXCTL_LEN) break;
      return Summary(p);
    case KYR_PKTLOG_TYPE_TXSTATUS: {
      if (n < KYR_PKTLOG_TXSTATUS_LEN) break;
      const std::size_t at = offsetof(kyr_desc, ds_txstatus0) - 4 * kTxStatusFirstWord;
      const std::uint32_t s0 = U32(p + at);
      std::snprintf(t, sizeof t, "%s, long retries %u (status words %08x %08x)",
                    (s0 & KYR_TXS0_FRM_XMIT_OK) ? "sent" : (s0 & KYR_TXS0_EXCESSIVE_RETRIES) ? "retries exhausted" : "not sent",
                    (unsigned)KYR_MF(s0, KYR_TXS0_LONG_RETRY_M, KYR_TXS0_LONG_RETRY_S), s0, U32(p + at + 4));
      return t;
    }
    case KYR_PKTLOG_TYPE_RX: {
      if (n < KYR_PKTLOG_RX_LEN) break;
      const std::size_t at = 12 + offsetof(kyr_desc, ds_rxstatus0) - 4 * kRxFirstWord;
      const std::uint32_t r0 = U32(p + at);
      std::snprintf(t, sizeof t, "%s; %u bytes, rate code 0x%02x, rssi %d", Summary(p).c_str(),
                    (unsigned)KYR_MF(r0, KYR_RXS0_DATA_LEN_M, KYR_RXS0_DATA_LEN_S),
                    (unsigned)KYR_MF(r0, KYR_RXS0_RATE_M, KYR_RXS0_RATE_S),
                    (int)(std::int8_t)KYR_MF(r0, KYR_RXS0_RSSI_M, KYR_RXS0_RSSI_S));
      return t;
    }
    case KYR_PKTLOG_TYPE_RCFIND:
      if (n < KYR_PKTLOG_RCFIND_LEN) break;
      std::snprintf(t, sizeof t, "rate index %u%s, penalty %u, rssi %d/%d/%d, %u usable rates", p[0],
                    p[7] ? " (probe)" : "", p[5], (std::int8_t)p[2], (std::int8_t)p[3], (std::int8_t)p[4], p[10]);
      return t;
    case KYR_PKTLOG_TYPE_RCUPDATE: {
      if (n < KYR_PKTLOG_RCUPDATE_LEN) break;
      static const char* const kinds[] = {"success", "failure", "earlier series"};
      std::snprintf(t, sizeof t, "rate index %u %s, retries %u, ack rssi %d, ceiling %u, threshold %d, per %u%%", p[0],
                    p[3] < 3 ? kinds[p[3]] : "?", p[4], (std::int8_t)p[2], p[10], (std::int8_t)p[17 + p[0] % 64],
                    p[81 + p[0] % 64]);
      return t;
    }
    default:
      return "unknown record type";
  }
  return "record shorter than its type";
}

// Reads the header and the records through the private requests and prints them; false after
// saying what failed.
bool PrintLog(Session& s, bool counts_only) {
  kvhost::HostAdapter& a = *s.bed().adapter();
  const Io& io = s.io();
  kvhost::OidResult h = a.Query(kOidReadHeader, sizeof(kyr_pktlog_info));
  if (h.status != NDIS_STATUS_SUCCESS || h.data.size() < sizeof(kyr_pktlog_info)) {
    std::fprintf(io.err, "kvsim pktlog: reading the log's header failed: %s\n", StatusText(h.status).c_str());
    return false;
  }
  kvhost::OidResult r = a.Query(kOidRead, KYR_PKTLOG_RING_SIZE);
  if (r.status != NDIS_STATUS_SUCCESS) {
    std::fprintf(io.err, "kvsim pktlog: reading the log failed: %s\n", StatusText(r.status).c_str());
    return false;
  }
  r.data.resize(std::min<std::size_t>(r.data.size(), r.bytes_written));  // the records written
  std::fprintf(io.out, "\npacket log: magic %u, version %u, %zu bytes of records\n", U32(h.data.data()),
               U32(h.data.data() + 4), r.data.size());
  if (!counts_only) std::fprintf(io.out, "  %10s  %-11s  %s\n", "up-time ms", "record", "what it says");
  std::size_t count[5] = {};
  bool ok = true;
  for (std::size_t off = 0; off < r.data.size();) {
    if (r.data.size() - off < KYR_PKTLOG_HDR_SIZE) {
      std::fprintf(io.err, "kvsim pktlog: %zu bytes after the last record\n", r.data.size() - off);
      ok = false;
      break;
    }
    const UCHAR* hp = r.data.data() + off;
    const USHORT type = (USHORT)U16(hp + 4);
    const std::size_t size = U16(hp + 6);
    off += KYR_PKTLOG_HDR_SIZE;
    if (r.data.size() - off < size) {
      std::fprintf(io.err, "kvsim pktlog: record at byte %zu cut short\n", off - KYR_PKTLOG_HDR_SIZE);
      ok = false;
      break;
    }
    if (type < 5) count[type]++;
    if (!counts_only)
      std::fprintf(io.out, "  %10u  %-11s  %s\n", U32(hp + 8), type < 5 ? kTypeNames[type] : "?",
                   Decode(type, r.data.data() + off, size).c_str());
    off += size;
  }
  std::fprintf(io.out, "records: %zu tx-control, %zu tx-status, %zu rx, %zu rate-find, %zu rate-update\n\n", count[0],
               count[1], count[2], count[3], count[4]);
  return ok;
}

int Run(const std::vector<std::string>& argv, const Io& io) {
  Args a;
  if (int rc = 0; !Parse(kUsage, argv, io, &a, &rc)) return rc;
  auto chip_seed = ChipAndSeedArgs(kUsage, a, io);
  if (!chip_seed) return kExitUsage;
  auto net = NetworkArgsOf(kUsage, a, io);
  if (!net) return kExitUsage;
  if (net->traffic.empty()) net->traffic.push_back(*ParseTraffic("ping:4"));
  auto world = WorldArg(kUsage, a, io);
  if (!world) return kExitFailed;

  Session s(kUsage, io);
  SessionOptions o;
  o.chip = chip_seed->chip;
  o.seed = chip_seed->seed;
  o.world = std::move(*world);
  o.brief = true;
  if (!s.Start(std::move(o))) return s.Finish(true);
  bool ok = s.Scan() && s.Connect(net->ssid, net->passphrase, net->wep, false, false);
  if (ok) {
    s.Say("start the packet log");
    const kvhost::OidResult st = s.bed().adapter()->Query(kOidStart, 4);
    if (st.status != NDIS_STATUS_SUCCESS) {
      std::fprintf(io.err, "kvsim pktlog: starting the log failed: %s\n", StatusText(st.status).c_str());
      ok = false;
    }
  }
  if (ok) {
    for (const Traffic& t : net->traffic) ok = s.RunTraffic(t) && ok;
    s.Say("read the packet log");
    ok = PrintLog(s, a.Has("counts")) && ok;
  }
  if (s.connected()) ok = s.Disconnect() && ok;
  return s.Finish(!ok);
}

const Registration reg{"pktlog", "connects, runs traffic and prints the driver's packet log, decoded", Run};

}  // namespace
}  // namespace kvsim
