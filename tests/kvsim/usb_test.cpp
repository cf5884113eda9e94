// `kvsim usb`: each register chip's simulated radio tunes where the chip layer programmed it.
#include <regex>

#include "kvsim_test.h"

namespace {

TEST(Usb, TheRegisterChipsRadioShowsTheChannelItWasTunedTo) {
  const kvsimtest::Result r = kvsimtest::Kvsim({"usb"});
  ASSERT_EQ(r.rc, 0) << r.err;
  auto count = [&](const std::string& re) {
    const std::regex e(re);
    return std::distance(std::sregex_iterator(r.out.begin(), r.out.end(), e), std::sregex_iterator());
  };
  EXPECT_EQ(count(R"(radio after attach: channel 1 \(2\.4 GHz\), front end on)"), 2) << r.out;
  EXPECT_EQ(count(R"(reset to 2437 MHz: ok\n\s*radio after the reset: channel 6 \(2\.4 GHz\), front end on, \d+ dBm, receive antenna \d, \d+ RF words \(0 unknown\))"), 2)
      << r.out;
}

}  // namespace
