// libFuzzer target over the management input (seed corpus: frames of the shared captures), in
// station and IBSS mode, in and out of our BSS. Oracle: after each frame (and the millisecond that
// follows it) the received buffer and every management frame the input sent back have been given
// back, held fragments come back when aged, and no fake below reported a broken expectation.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "fakes/fake_data.h"
#include "mgmt_fuzz.h"
#include "net80211/ieee80211_input.h"

namespace {

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "mgmt_input: %s\n", what);
  std::abort();
}

}  // namespace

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
  fake::data().ticks += 1000;
  radio->machine().RunAsDpc("age", [&] { ieee80211_defrag_age(radio->vap(), 512); });
  Check(fake::data().rx_out == 0 && fake::data().split_out == 0, "a received buffer was not given back");
  Check(n80test::bridge().buffers_out == 0, "a management frame sent was not completed");
  Check(!::testing::UnitTest::GetInstance()->ad_hoc_test_result().Failed(), "a fake's expectation failed");
  n80test::bridge().sent.clear();
  fake::data().indications.clear();
  return 0;
}
