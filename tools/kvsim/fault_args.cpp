#include "fault_args.h"

namespace kvsim {

const std::vector<FaultPoint>& FaultPoints() {
  static const std::vector<FaultPoint> points = {
      {"pool.alloc", "the pool tag (\"Kyr1\"); every pool, NDIS memory, lookaside and list allocation"},
      {"mdl.map", "none; mapping an MDL to a system address"},
      {"ndis.config.open", "none; opening the adapter's registry configuration"},
      {"usb.config_size_query", "none; the framework's query of the configuration descriptor's size"},
      {"usb.transfer", "the endpoint (\"ep02\", \"ep81\"); the transfer fails"},
      {"usb.stall", "the endpoint (\"ep02\", \"ep81\"); the endpoint stalls"},
      {"usb.hang", "the endpoint (\"ep02\", \"ep81\"); the transfer never completes until cancelled"},
      {"usb.reply", "the chip (\"kv3301\", \"kv3302\", \"kv3303\"); the chip's reply to a message is lost"},
  };
  return points;
}

std::optional<plat::faults::Rule> ParseFaultRule(const std::string& text, std::string* error) {
  auto rule = plat::faults::Parse(text, error);
  if (!rule) return std::nullopt;
  for (const FaultPoint& p : FaultPoints())
    if (rule->point == p.name) return rule;
  *error = "no fault point '" + Printable(rule->point) + "' (--help lists the points)";
  return std::nullopt;
}

OptionRule FaultOption() {
  return {"fault", "RULE", "a fault rule in force from the driver's load on (see above)", Opt::Repeated};
}

std::string FaultHelp() {
  std::string s =
      "--fault RULE: \"POINT [key=K] [nth=N | every=N | p=X] [from=T] [count=N]\" (T in us, ms or s):\n"
      "the n-th matching hit, every n-th, or each with probability X, from virtual time T on, at\n"
      "most N times. Points and their keys:";
  for (const FaultPoint& p : FaultPoints()) {
    char line[160];
    std::snprintf(line, sizeof line, "\n  %-22s %s", p.name, p.key);
    s += line;
  }
  return s;
}

std::optional<std::vector<plat::faults::Rule>> FaultArgs(const Usage& usage, const Args& a, const Io& io) {
  std::vector<plat::faults::Rule> rules;
  for (const std::string& text : a.All("fault")) {
    std::string error;
    auto rule = ParseFaultRule(text, &error);
    if (!rule) {
      UsageError(usage, io, "--fault '" + Printable(text) + "': " + error);
      return std::nullopt;
    }
    rules.push_back(std::move(*rule));
  }
  return rules;
}

void PrintFaultCounts(const kvhost::Testbed& bed, const Io& io) {
  const auto& ids = bed.fault_rules();
  for (std::size_t i = 0; i < ids.size() && i < bed.options().faults.size(); ++i) {
    const std::uint64_t n = plat::faults::Fired(ids[i]);
    std::fprintf(io.out, "fault rule %s: fired %llu time%s\n", plat::faults::Describe(bed.options().faults[i]).c_str(),
                 static_cast<unsigned long long>(n), n == 1 ? "" : "s");
  }
}

}  // namespace kvsim
