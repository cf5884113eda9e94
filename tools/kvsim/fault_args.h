// --fault RULE on the commands that run the driver: the platform's text form of a fault rule,
// checked against the fault points the simulated system has, in force from the driver's load on.
#pragma once

#include <platform/faults.h>

#include <optional>
#include <string>
#include <vector>

#include "args.h"
#include "command.h"
#include "testbed.h"

namespace kvsim {

// One fault point: its name and what its key is.
struct FaultPoint {
  const char* name;
  const char* key;
};
// Every point a layer of the simulated system asks (plat::faults::Hit).
const std::vector<FaultPoint>& FaultPoints();

// The rule of `text`, or nullopt with `error` saying why: malformed (naming the field) or a
// point nothing hits.
std::optional<plat::faults::Rule> ParseFaultRule(const std::string& text, std::string* error);

// The option's entry for a Usage, and a paragraph for its description listing the points.
OptionRule FaultOption();
std::string FaultHelp();

// Every --fault of `a`; nullopt after a usage error naming the rule and what is wrong.
std::optional<std::vector<plat::faults::Rule>> FaultArgs(const Usage& usage, const Args& a, const Io& io);

// "fault rule usb.stall key=ep02 nth=1: fired 1 time" on io.out for each rule of the bed's
// options, when it has any.
void PrintFaultCounts(const kvhost::Testbed& bed, const Io& io);

}  // namespace kvsim
