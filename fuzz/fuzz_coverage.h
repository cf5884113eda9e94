// What a target's harness does for itself inside an input - bringing an adapter up again before the
// input runs, or down from where an earlier input left it - is not the input's: libFuzzer would
// keep the input in the corpus for that work's coverage, and its mutations would ask for the same
// work again. ForgetCoverage() clears the coverage the input has gathered so far.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// The inline 8-bit counters of -fsanitize=fuzzer-no-link; the linker defines the section's bounds.
extern "C" {
extern std::uint8_t __start___sancov_cntrs[] __attribute__((weak));
extern std::uint8_t __stop___sancov_cntrs[] __attribute__((weak));
}

namespace fuzzstats {

inline void ForgetCoverage() {
  std::uint8_t* const begin = __start___sancov_cntrs;
  std::uint8_t* const end = __stop___sancov_cntrs;
  if (begin != nullptr && end > begin) std::memset(begin, 0, static_cast<std::size_t>(end - begin));
}

}  // namespace fuzzstats
