// A smoke run of the OID fuzz target: every set and method OID with valid headers, counts that
// wrap, offsets past the buffer and random bytes, in every buffer length up to a few records.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

TEST(OidFuzzSmoke, SetAndMethodBuffersStayInsideTheirBounds) {
  std::mt19937 rng(26);
  const std::uint32_t counts[] = {0, 1, 4, 33, 0x2AAAAAABu, 0xFFFFFFFFu};
  for (int oid = 0; oid < 40; oid++) {
    for (int kind : {0x00, 0x80, 0x40, 0x43}) {
      for (std::uint32_t count : counts) {
        for (std::size_t length : {0u, 3u, 4u, 12u, 16u, 24u, 48u, 200u}) {
          std::vector<std::uint8_t> in(2 + length);
          in[0] = static_cast<std::uint8_t>(oid);
          in[1] = static_cast<std::uint8_t>(kind);
          for (std::size_t i = 2; i < in.size(); i++) in[i] = static_cast<std::uint8_t>(rng());
          // A default header and the count (or the first field) the record is checked against.
          if (length >= 4) {
            in[2] = 0x80;
            in[3] = 1;
            in[4] = static_cast<std::uint8_t>(length >= 48 ? 48 : (length >= 16 ? 16 : length));
            in[5] = 0;
          }
          for (std::size_t i = 0; i < 4 && 6 + i < in.size(); i++) in[6 + i] = static_cast<std::uint8_t>(count >> (8 * i));
          LLVMFuzzerTestOneInput(in.data(), in.size());
        }
      }
    }
  }
}

}  // namespace
