// libFuzzer target over the management input (seed corpus: frames of the shared captures).
#include <cstdlib>
#include <memory>

#include "mgmt_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A fresh radio now and then, so that nodes made by the inputs do not pile up.
  static std::unique_ptr<n80test::Radio> radio;
  static int inputs = 0;
  if (!radio || ++inputs % 1000 == 0) {
    radio.reset();
    n80test::ResetBridge();
    radio = std::make_unique<n80test::Radio>();
    if (radio->Attach() != STATUS_SUCCESS) return 0;
    // Taken down before the fakes' own state goes at exit.
    static const bool registered = [] { return std::atexit([] { radio.reset(); }) == 0; }();
    (void)registered;
  }
  n80test::FuzzMgmtInput(*radio, data, size);
  return 0;
}
