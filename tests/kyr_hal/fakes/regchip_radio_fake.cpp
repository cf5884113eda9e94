// Call records of the register-chip neighbour fakes (regchip_fakes.h).
#include <algorithm>

#include "regchip_fakes.h"

namespace regchipfake {
// Keeps one process-wide log in call order, which Record appends to and Count and Of filter by
// exact name. Reset empties the log and zeroes both counters, so calling it between tests stops
// earlier calls from being counted.
std::vector<Call>& Calls() {
  static std::vector<Call> calls;
  return calls;
}
int Count(const std::string& name) {
  return static_cast<int>(std::count_if(Calls().begin(), Calls().end(), [&](const Call& c) { return c.name == name; }));
}
std::vector<Call> Of(const std::string& name) {
  std::vector<Call> out;
  for (const Call& c : Calls())
    if (c.name == name) out.push_back(c);
  return out;
}
int ticks = 0;
int bmiss_checks = 0;
void Reset() {
  Calls().clear();
  ticks = 0;
  bmiss_checks = 0;
}
void Record(const char* name, unsigned long a, unsigned long b, unsigned long c) {
  Calls().push_back({name, a, b, c});
}
}  // namespace regchipfake
