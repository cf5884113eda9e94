// A fuzz target of the whole driver in every build: its committed crash reproducers, then its
// seed corpus, each file in name order (libFuzzer drives the target in the clang build). The
// target aborts on a finding.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

// A target without committed reproducers has no directory for them.
std::vector<std::filesystem::path> Files(const char* dir) {
  std::vector<std::filesystem::path> v;
  if (!std::filesystem::exists(dir)) return v;
  for (const auto& e : std::filesystem::directory_iterator(dir)) v.push_back(e.path());
  std::sort(v.begin(), v.end());
  return v;
}

void Replay(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  const std::vector<std::uint8_t> data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  SCOPED_TRACE(p.string());
  ASSERT_EQ(LLVMFuzzerTestOneInput(data.data(), data.size()), 0);
}

TEST(FuzzTarget, RegressionsThenSeeds) {
  const auto seeds = Files(KV_FUZZ_CORPUS);
  ASSERT_FALSE(seeds.empty()) << KV_FUZZ_CORPUS;
  for (const auto& p : Files(KV_FUZZ_REGRESSIONS)) Replay(p);
  for (const auto& p : seeds) Replay(p);
}

}  // namespace
