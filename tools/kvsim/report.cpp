/*
 * Turns what the testbed gathers into text: status values, scan results, raw 802.11 frames and
 * driver checks. The functions that describe one thing return a string, while the table and the
 * checks go to the stream they are given. PrintBssTable keeps the order of its list, so a caller
 * who wants the sorted order passes it through SortedAsShown first. StartTestbed reads the
 * arguments, opens the caller's LogFile and brings the adapter up. The testbed receives that
 * LogFile's raw pointer, so the LogFile must live as long as the testbed uses it.
 */
#include "report.h"

#include <algorithm>
#include <tuple>

#include "fault_args.h"
#include "ndis/ndis_sim.h"

namespace kvsim {

LogFile::~LogFile() {
  // Null when Open was never called or failed; fclose must not be given a null pointer.
  if (file_ != nullptr) std::fclose(file_);
}

bool LogFile::Open(const std::string& path, const Usage& usage, const Io& io) {
  // Binary mode writes the bytes unchanged, and an existing file is emptied.
  file_ = std::fopen(path.c_str(), "wb");
  if (file_ == nullptr) std::fprintf(io.err, "kvsim %s: cannot write %s\n", usage.command.c_str(), path.c_str());
  return file_ != nullptr;
}

std::string StatusText(NDIS_STATUS status) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(status));
  const std::string name = plat::ndis::StatusName(status);
  // With position 0, rfind can match only at the start, so this is a prefix test: a name that is
  // already hexadecimal is not followed by its number again.
  return name.rfind("0x", 0) == 0 ? name : name + " (" + hex + ")";
}

std::string SecurityText(const kvhost::BssInfo& b) {
  // Both flags must be tested together before either alone; the privacy flag decides only when
  // neither is set.
  if (b.rsn && b.wpa) return "WPA/WPA2";
  if (b.rsn) return "WPA2";
  if (b.wpa) return "WPA";
  return b.privacy ? "WEP" : "open";
}

std::vector<kvhost::BssInfo> SortedAsShown(std::vector<kvhost::BssInfo> list) {
  std::stable_sort(list.begin(), list.end(), [](const kvhost::BssInfo& x, const kvhost::BssInfo& y) {
    // Negating turns ascending order into strongest first, and widening beforehand keeps an
    // unsigned value from wrapping. Two networks of quality 80 tie on -80; then -60 dBm becomes 60
    // and sorts before -70 dBm, which becomes 70.
    return std::make_tuple(-static_cast<long long>(x.link_quality), -static_cast<long long>(x.rssi), x.ssid, x.bssid) <
           std::make_tuple(-static_cast<long long>(y.link_quality), -static_cast<long long>(y.rssi), y.ssid, y.bssid);
  });
  return list;
}

void PrintBssTable(const std::vector<kvhost::BssInfo>& list, std::FILE* out) {
  std::vector<std::string> ssids;
  // Starts at the length of the heading "SSID", so the column is never narrower than its title.
  std::size_t width = 4;
  for (const auto& b : list) {
    ssids.push_back(b.ssid.empty() ? "(hidden)" : Printable(b.ssid));
    width = std::max(width, ssids.back().size());
  }
  const int w = static_cast<int>(width);
  std::fprintf(out, "  %-17s  %-*s  %7s  %-13s  %-8s  %s\n", "BSSID", w, "SSID", "CHANNEL", "SIGNAL", "SECURITY", "TYPE");
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& b = list[i];
    char signal[32];
    // Both numbers go into one string so that they pad as one column: "-100 dBm 100%" fills its 13
    // characters exactly.
    std::snprintf(signal, sizeof signal, "%d dBm %3u%%", static_cast<int>(b.rssi), static_cast<unsigned>(b.link_quality));
    std::fprintf(out, "  %-17s  %-*s  %7u  %-13s  %-8s  %s\n", b.bssid.c_str(), w, ssids[i].c_str(),
                 static_cast<unsigned>(b.channel), signal, SecurityText(b).c_str(),
                 b.bss_type == 2 ? "ad hoc" : "infrastructure");
  }
}

namespace {

// Reads six bytes from p, so callers check the frame's length first; 17 characters and the
// terminating null fill b.
std::string Mac(const unsigned char* p) {
  char b[18];
  std::snprintf(b, sizeof b, "%02x:%02x:%02x:%02x:%02x:%02x", p[0], p[1], p[2], p[3], p[4], p[5]);
  return b;
}

const char* SubtypeName(unsigned type, unsigned subtype) {
  static const char* const kMgmt[16] = {"association request", "association response", "reassociation request",
                                        "reassociation response", "probe request", "probe response", "timing advert",
                                        "management 7", "beacon", "ATIM", "disassociation", "authentication",
                                        "deauthentication", "action", "action no-ack", "management 15"};
  static const char* const kCtl[16] = {"control 0", "control 1", "trigger", "TACK", "beamforming poll", "NDP announce",
                                       "control 6", "control wrapper", "block ack request", "block ack", "PS-Poll",
                                       "RTS", "CTS", "ACK", "CF-End", "CF-End+ack"};
  static const char* const kData[16] = {"data", "data+CF-ack", "data+CF-poll", "data+CF-ack+poll", "null",
                                        "CF-ack", "CF-poll", "CF-ack+poll", "QoS data", "QoS data+CF-ack",
                                        "QoS data+CF-poll", "QoS data+CF-ack+poll", "QoS null", "data 13",
                                        "QoS CF-poll", "QoS CF-ack+poll"};
  // The subtype comes from the upper four bits of a byte, so its range of 0 to 15 matches the 16
  // entries of each table.
  if (type == 0) return kMgmt[subtype];
  if (type == 1) return kCtl[subtype];
  if (type == 2) return kData[subtype];
  return "extension";
}

}  // namespace

std::string DescribeFrame(const std::vector<unsigned char>& f) {
  if (f.size() < 2) return "(" + std::to_string(f.size()) + " bytes: too short for a frame)";
  // For a first byte of 0x88, bits 2 and 3 give type 2 and the upper four bits give subtype 8,
  // which is "QoS data".
  const unsigned type = (f[0] >> 2) & 3, subtype = f[0] >> 4, flags = f[1];
  std::string s = SubtypeName(type, subtype);
  if ((f[0] & 3) != 0) s += " (version " + std::to_string(f[0] & 3) + ")";
  // Addresses: the receiver always; the transmitter for all but CTS and ACK.
  const bool one_address = type == 1 && (subtype == 12 || subtype == 13);
  if (f.size() >= 10) {
    // The transmitter takes bytes 10 to 15, so a frame cut off within them shows its receiver
    // alone.
    if (!one_address && f.size() >= 16) s += " " + Mac(f.data() + 10) + " ->";
    s += " " + Mac(f.data() + 4);
  } else {
    s += " (truncated)";
  }
  if (type == 2 && f.size() >= 24) {
    const unsigned ds = flags & 3;
    static const char* const kDs[4] = {"", " to-DS", " from-DS", " WDS"};
    s += kDs[ds];
  }
  if (type == 0 && (subtype == 8 || subtype == 5) && f.size() >= 38 && f[36] == 0) {
    // In these two frames a 24-byte header and 12 bytes of fixed fields come before the first
    // element, whose length is at 37. That length is cut to the bytes present: 32 claimed in a
    // 50-byte frame reads 12.
    const std::size_t len = std::min<std::size_t>(f[37], f.size() - 38);
    s += " ssid \"" + Printable(std::string(reinterpret_cast<const char*>(f.data() + 38), len)) + "\"";
  }
  if (flags & 0x08) s += " retry";
  if (flags & 0x10) s += " pm";
  if (flags & 0x40) s += " protected";
  return s;
}

bool PrintFindings(const kvhost::TestbedFindings& f, const Io& io) {
  if (f.clean()) {
    std::fprintf(io.out, "driver checks: clean (no contract violation, verifier finding or leak)\n");
    return true;
  }
  std::fprintf(io.err, "driver checks: %zu contract violation(s), %zu verifier finding(s), %zu leaked block(s)\n",
               f.contract_violations.size(), f.verifier_findings.size(), f.leaked_blocks);
  for (const auto& v : f.contract_violations) std::fprintf(io.err, "  contract: %s\n", v.c_str());
  for (const auto& v : f.verifier_findings) std::fprintf(io.err, "  verifier: %s\n", v.c_str());
  return false;
}

std::unique_ptr<kvhost::Testbed> StartTestbed(const Usage& usage, const Args& a, const Io& io, LogFile* log, int* rc) {
  *rc = kExitFailed;
  auto chip_seed = ChipAndSeedArgs(usage, a, io);
  if (!chip_seed) {
    *rc = kExitUsage;
    return nullptr;
  }
  auto faults = FaultArgs(usage, a, io);
  if (!faults) {
    *rc = kExitUsage;
    return nullptr;
  }
  auto world = WorldArg(usage, a, io);
  // A world or log that cannot be used leaves *rc at kExitFailed, unlike the argument errors
  // above.
  if (!world) return nullptr;
  if (a.Has("log") && !log->Open(a.Get("log"), usage, io)) return nullptr;
  kvhost::TestbedOptions o;
  o.chip = chip_seed->chip;
  o.seed = chip_seed->seed;
  o.world = std::move(*world);
  o.log = log->get();
  o.faults = std::move(*faults);
  auto bed = std::make_unique<kvhost::Testbed>(o);
  const NDIS_STATUS up = bed->BringUp();
  if (up != NDIS_STATUS_SUCCESS) {
    std::fprintf(io.err, "kvsim %s: the adapter did not start: %s\n", usage.command.c_str(), StatusText(up).c_str());
    // The adapter is torn down before the findings are read, so they are not taken from a
    // half-started driver.
    bed->TearDown();
    PrintFaultCounts(*bed, io);
    PrintFindings(bed->findings(), io);
    return nullptr;
  }
  *rc = kExitOk;
  return bed;
}

}  // namespace kvsim
