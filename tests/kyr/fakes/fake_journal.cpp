// The journal and knobs shared by the driver-core fakes.
#include "fake_services.h"

namespace kyrfake {
std::vector<std::string>& Calls() {
  static std::vector<std::string> c;
  return c;
}
Knobs& K() {
  static Knobs k;
  return k;
}
}  // namespace kyrfake
