// The scan-request fuzz target over mutated requests of every shape, so that it runs with every
// compiler (libFuzzer drives it in the clang build).
#include <gtest/gtest.h>

#include <random>

#include "scan_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

using n80test::PhyInfo;
using n80test::ScanRequest;
using n80test::ScanRequestPlan;

TEST(ScanRequestFuzzTarget, MutatedRequestsOfEveryShape) {
  std::vector<std::vector<UCHAR>> seeds;
  auto add = [&](auto edit) {
    ScanRequestPlan s;
    edit(s);
    ScanRequest req(s);
    const auto* b = reinterpret_cast<const UCHAR*>(req.get());
    seeds.emplace_back(b, b + req.length());
  };
  add([](ScanRequestPlan&) {});
  add([](ScanRequestPlan& s) { s.type = 2; });
  add([](ScanRequestPlan& s) { s.restricted = TRUE; });
  add([](ScanRequestPlan& s) { s.ssids = {"a", "bb", std::string(32, 'c')}; s.ies = {221, 3, 1, 2, 3}; });
  add([](ScanRequestPlan& s) { s.phy = PhyInfo{10, 20, 60, 1, {1, 6, 11}}; });
  add([](ScanRequestPlan& s) { s.phy = PhyInfo{0, 20, 60, 0, {2412, 5180}}; });
  add([](ScanRequestPlan& s) { s.phy = PhyInfo{0, 60, 20, 1, {36}}; });
  std::mt19937 rng(11);
  for (int i = 0; i < 1500; i++) {
    std::vector<UCHAR> f = seeds[rng() % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; e++) {
      switch (rng() % 4) {
        case 0:
          if (!f.empty()) f[rng() % f.size()] = static_cast<UCHAR>(rng());
          break;
        case 1:
          f.resize(rng() % (f.size() + 1));
          break;
        case 2:
          f.insert(f.begin() + static_cast<long>(rng() % (f.size() + 1)), rng() % 40, static_cast<UCHAR>(rng()));
          break;
        default:
          // One of the offsets, counts or lengths of the fixed part (bytes 8..56).
          if (f.size() > 56) f[8 + rng() % 48] = static_cast<UCHAR>(rng() % 4 == 0 ? 0xFF : rng() % 64);
          break;
      }
    }
    ASSERT_EQ(LLVMFuzzerTestOneInput(f.data(), f.size()), 0);
  }
}

}  // namespace
