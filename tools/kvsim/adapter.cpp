// `kvsim adapter`: brings one adapter up through the miniport and the driver core and prints what
// the driver core made of its chip (capability word, channel table, rate sets), then turns the
// radio off and on and prints those steps as the host's JSON log recorded them.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "args.h"
#include "command.h"
#include "kyr/kyr_softc.h"
#include "net80211/ieee80211_var.h"
#include "report.h"
#include "testbed.h"
#include "winvista/mp_main.h"

namespace kvsim {
namespace {

const Usage kUsage{
    "adapter",
    "--world FILE --chip kv3301|kv3302|kv3303 [--seed N] [--log FILE]",
    "Loads the driver, plugs in the chosen adapter in the world of FILE and starts it; prints\n"
    "the driver core's capability word (with the names of its bits), its channel table (IEEE\n"
    "number, MHz, band and modulation, maximum power) and the rate sets of 11b and 11g; then\n"
    "turns the radio off and on (OID_DOT11_NIC_POWER_STATE) and prints the host's JSON log of\n"
    "those two steps. Then unplugs and unloads; any contract violation, verifier finding or\n"
    "leak is reported and makes the exit status 1.",
    {{"world", "FILE", "world description (JSON, see sim/world/scenario.h)", Opt::Required},
     {"chip", "C", "kv3301, kv3302 or kv3303", Opt::Required},
     {"seed", "N", "seed of the simulated machine (default 1)"},
     {"log", "FILE", "the host's whole JSON log to FILE"}},
    0,
    0,
    "kvsim adapter --world sim/world/demo-world.json --chip kv3302"};

// Bits of the capability word, by name (the 802.11 layer's meaning).
struct CapName {
  ULONG bit;
  const char* name;
};
constexpr CapName kCapNames[] = {
    {IEEE80211_C_WEP, "WEP"},         {IEEE80211_C_TKIP, "TKIP"},       {IEEE80211_C_AES, "AES-OCB"},
    {IEEE80211_C_AES_CCM, "AES-CCM"}, {IEEE80211_C_CKIP, "CKIP"},       {IEEE80211_C_TKIPMIC, "TKIP-MIC"},
    {IEEE80211_C_WME_TKIPMIC, "TKIP-MIC-with-WME"}, {IEEE80211_C_HT, "HT"}, {IEEE80211_C_PMGT, "power-save"},
    {IEEE80211_C_SHSLOT, "short-slot"}, {IEEE80211_C_SHPREAMBLE, "short-preamble"}, {IEEE80211_C_WME, "WME"},
};

std::string CapText(ULONG caps) {
  std::string s;
  for (const CapName& c : kCapNames)
    if (caps & c.bit) s += std::string(s.empty() ? "" : " ") + c.name;
  return s;
}

std::string Mode(ULONG flags) {
  if ((flags & 0xC0) == 0xC0) return "2.4 GHz OFDM (11g)";
  if ((flags & 0xA0) == 0xA0) return "2.4 GHz CCK (11b)";
  if ((flags & 0x140) == 0x140) return "5 GHz OFDM (11a)";
  return "other";
}

std::string Rates(const ieee80211_rateset& rs) {
  std::string s;
  for (int i = 0; i < rs.rs_nrates; i++) {
    const unsigned r = rs.rs_rates[i] & 0x7F;
    char b[16];
    std::snprintf(b, sizeof b, r % 2 ? "%s%u.5" : "%s%u", s.empty() ? "" : " ", r / 2);
    s += b;
    if (rs.rs_rates[i] & 0x80) s += "*";
  }
  return s;
}

int Run(const std::vector<std::string>& argv, const Io& io) {
  Args a;
  if (int rc = 0; !Parse(kUsage, argv, io, &a, &rc)) return rc;
  LogFile log;
  int rc = kExitOk;
  std::unique_ptr<kvhost::Testbed> started = StartTestbed(kUsage, a, io, &log, &rc);
  if (started == nullptr) return rc;
  kvhost::Testbed& bed = *started;
  const std::string chip = kvhost::ChipName(bed.chip());
  kyr_softc* sc = static_cast<MP_ADAPTER*>(bed.adapter()->ndis().context())->Core;
  const ieee80211_ic* ic = sc->ic;

  std::fprintf(io.out, "%s: started through the miniport and the driver core\n", chip.c_str());
  std::fprintf(io.out, "  address       %02x:%02x:%02x:%02x:%02x:%02x\n", ic->ic_myaddr[0], ic->ic_myaddr[1],
               ic->ic_myaddr[2], ic->ic_myaddr[3], ic->ic_myaddr[4], ic->ic_myaddr[5]);
  std::fprintf(io.out, "  capabilities  0x%08X  %s\n", static_cast<unsigned>(ic->ic_caps), CapText(ic->ic_caps).c_str());
  std::fprintf(io.out, "  key cache     %u entries\n", static_cast<unsigned>(sc->keymax));
  std::fprintf(io.out, "  rates 11b     %s\n", Rates(ic->ic_sup_rates[2]).c_str());
  std::fprintf(io.out, "  rates 11g     %s  (* basic)\n", Rates(ic->ic_sup_rates[3]).c_str());
  std::fprintf(io.out, "  channels      %d\n\n", static_cast<int>(ic->ic_nchans));
  std::fprintf(io.out, "    %-4s  %-5s  %-20s  %s\n", "chan", "MHz", "mode", "max power");
  for (LONG i = 0; i < ic->ic_nchans; i++) {
    const ieee80211_channel& c = ic->ic_channels[i];
    std::fprintf(io.out, "    %-4u  %-5u  %-20s  %d\n", static_cast<unsigned>(c.chan_ieee),
                 static_cast<unsigned>(c.chan_freq), Mode(c.chan_flags).c_str(), static_cast<int>(c.chan_maxpower));
  }

  std::fprintf(io.out, "\n  radio off and on (the host's JSON log):\n");
  for (bool on : {false, true}) {
    const std::size_t from = bed.host().log_lines().size();
    const NDIS_STATUS st = bed.adapter()->SetNicPowerState(on).status;
    bed.RunFor(100 * plat::kMs);
    for (std::size_t i = from; i < bed.host().log_lines().size(); i++)
      std::fprintf(io.out, "    %s\n", bed.host().log_lines()[i].c_str());
    if (st != NDIS_STATUS_SUCCESS) {
      std::fprintf(io.err, "kvsim adapter: radio %s failed: %s\n", on ? "on" : "off", StatusText(st).c_str());
      rc = kExitFailed;
    }
  }
  bed.TearDown();
  if (!PrintFindings(bed.findings(), io)) rc = kExitFailed;
  return rc;
}

const Registration reg{"adapter", "starts one adapter and prints its capabilities, channels and rates", Run};

}  // namespace
}  // namespace kvsim
