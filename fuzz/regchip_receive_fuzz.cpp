// libFuzzer entry of the register chips' receive hook (body: recvdata_fuzz_body.cpp).
#include <cstddef>
#include <cstdint>

int RegchipRecvDataFuzz(const std::uint8_t* data, std::size_t size);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return RegchipRecvDataFuzz(data, size);
}
