// CPU-time samples of the program counter (the kernel's task clock through perf_event_open, user
// space only), sorted into driver code and the rest. Driver code is every function the driver's
// libraries define: local functions by the object they come from, the others by name, from the
// list the build writes (`F source` and `S symbol` lines). Samples in functions the driver calls
// (the platform, libc's memcpy, the pool) are not the driver's.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace e2e {

class DriverSampler {
 public:
  // `symbols`: the build's list. error() tells why sampling is not possible ("" when it is).
  DriverSampler(const std::string& symbols, std::uint64_t period_ns = 20000);
  ~DriverSampler();
  DriverSampler(const DriverSampler&) = delete;
  DriverSampler& operator=(const DriverSampler&) = delete;

  const std::string& error() const { return error_; }
  void Start();  // clears the counts
  void Stop();

  std::uint64_t samples() const { return samples_; }
  std::uint64_t driver_samples() const { return driver_samples_; }
  std::uint64_t lost() const { return lost_; }
  // The calling thread's CPU time between Start and Stop, in ns.
  std::uint64_t cpu_ns() const { return cpu_ns_; }
  double driver_share() const { return samples_ ? (double)driver_samples_ / samples_ : 0; }
  std::size_t driver_functions() const { return ranges_.size(); }

 private:
  bool InDriver(std::uint64_t ip) const;
  void Drain();

  std::string error_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges_;  // [begin, end), sorted
  int fd_ = -1;
  void* ring_ = nullptr;
  std::size_t ring_bytes_ = 0, page_ = 0;
  std::uint64_t samples_ = 0, driver_samples_ = 0, lost_ = 0, cpu_ns_ = 0, cpu_start_ = 0;
};

}  // namespace e2e
