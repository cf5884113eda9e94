// The demo attaches every adapter and prints its bus exchange.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace kvsim::tools {
// Declared here rather than through a header, so a changed parameter list shows up only when
// linking.
int UsbDemo(std::FILE* out);
}

TEST(UsbDemo, PrintsEachAdaptersDownloadTimeline) {
  char* text = nullptr;
  std::size_t size = 0;
  // The stream allocates and grows the buffer itself; text and size are dependable only after a
  // flush or close, hence the fclose before the copy, and the caller frees the buffer.
  std::FILE* out = open_memstream(&text, &size);
  EXPECT_EQ(kvsim::tools::UsbDemo(out), 0);
  std::fclose(out);
  std::string s(text, size);
  std::free(text);
  EXPECT_NE(s.find("firmware: 74 announcements, 74 chunks, 151544 bytes, device in firmware mode"), std::string::npos) << s;
  EXPECT_NE(s.find("ep01 out 512 bytes: ok  (x74"), std::string::npos) << s;
  // One full chunk fewer than the 74 announced: 73 x 2048 = 149504, which leaves 2040 of the
  // 151544 bytes for the last.
  EXPECT_NE(s.find("ep02 out 2048 bytes: ok  (x73"), std::string::npos) << s;
  EXPECT_NE(s.find("control 40 30 value EE00 index 0000, 4096 bytes: ok"), std::string::npos) << s;
  // F600 is EE00 + 0x800, half of 4096, which fits an address counted in two-byte words.
  EXPECT_NE(s.find("control 40 30 value F600 index 0000, 1024 bytes: ok"), std::string::npos) << s;
  EXPECT_NE(s.find("ep02 out 2 bytes: ok"), std::string::npos) << "the register chips' stop message\n" << s;
  std::size_t first = s.find("microcode: 2 writes, running");
  ASSERT_NE(first, std::string::npos) << s;
  // A last match at another position than the first proves the line was printed at least twice.
  EXPECT_NE(s.rfind("microcode: 2 writes, running"), first) << "both register chips\n" << s;
  // The register chips' layer attaches after the microcode, with the EEPROM's address and RF type.
  EXPECT_NE(s.find("chip layer: attached in"), std::string::npos) << s;
  EXPECT_NE(s.find("MAC 02:4b:56:02:00:04, RF type 4"), std::string::npos) << s;
  EXPECT_NE(s.find("MAC 02:4b:56:03:00:04, RF type 4"), std::string::npos) << s;
  // KV3301: its commands by name and the firmware's state after a Reset.
  EXPECT_NE(s.find("commands: START1, START2, SET_CONFIG, START3, GET_CAPABILITY, READ_EEPROM x2, GET_CAPABILITY, "
                   "GET_STATUS, RESET_KEY_CACHE"),
            std::string::npos)
      << s;
  EXPECT_NE(s.find("commands: SET_BSSID, CREATE_CONN, FLUSH, RESET, SET_LED, SET_RATES, SETUP_TXQ, SET_RX_FILTER"),
            std::string::npos)
      << s;
  // Channel 6 lies at 2407 + 5 x 6 = 2437 MHz.
  EXPECT_NE(s.find("firmware state: running, channel 6 (2437 MHz, device flags 0x1400)"), std::string::npos) << s;
}
