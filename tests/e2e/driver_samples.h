// CPU-time samples of the program counter (the kernel's task clock through perf_event_open, in
// user space and in the kernel), sorted into driver code and the rest. Driver code is every function the driver's
// libraries define: local functions by the object they come from, the others by name, from the
// list the build writes (`F source` and `S symbol` lines). A sample in a C library function that
// driver code called directly (a copy, fill or compare the compiler did not inline) is the
// driver's too, as the inlined ones are; samples in the platform's services and the pool are not.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace e2e {

class DriverSampler {
 public:
  // `symbols`: the build's list. error() tells why sampling is not possible ("" when it is). A
  // virtual machine's timer may not sample faster than about every 100 us of CPU time, whatever
  // the period asks.
  DriverSampler(const std::string& symbols, std::uint64_t period_ns = 100000);
  ~DriverSampler();
  DriverSampler(const DriverSampler&) = delete;
  DriverSampler& operator=(const DriverSampler&) = delete;

  const std::string& error() const { return error_; }
  void Start();  // clears the counts
  void Stop();

  std::uint64_t samples() const { return samples_; }
  std::uint64_t driver_samples() const { return driver_samples_; }
  // Of those, the ones in C library functions the driver called.
  std::uint64_t library_samples() const { return library_samples_; }
  std::uint64_t lost() const { return lost_; }
  // The calling thread's CPU time between Start and Stop, in ns.
  std::uint64_t cpu_ns() const { return cpu_ns_; }
  double driver_share() const { return samples_ ? (double)driver_samples_ / samples_ : 0; }
  // The CPU time in driver code: cpu_ns() times the driver's share of the samples. (Not samples
  // times the period: the kernel may deliver fewer samples than the period asks for.)
  double driver_ns() const { return (double)cpu_ns_ * driver_share(); }
  // True when the kernel's own time could not be sampled: the share is then of user-space samples,
  // and the thread's kernel time counts in proportion.
  bool user_only() const { return user_only_; }
  std::size_t driver_functions() const { return ranges_.size(); }

 private:
  bool InDriver(std::uint64_t ip) const;
  void Drain();

  std::string error_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges_;   // [begin, end), sorted
  std::vector<std::pair<std::uint64_t, std::uint64_t>> library_;  // the C library and the PLT
  int fd_ = -1;
  void* ring_ = nullptr;
  std::size_t ring_bytes_ = 0, page_ = 0;
  bool user_only_ = false;
  std::uint64_t samples_ = 0, driver_samples_ = 0, library_samples_ = 0, lost_ = 0, cpu_ns_ = 0, cpu_start_ = 0;
};

}  // namespace e2e
