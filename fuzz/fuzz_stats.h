// Counters a fuzz target keeps of the paths its inputs reached (decryptions, handlers, deliveries);
// printed to stderr when the process ends, so a run shows that the success paths ran.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

namespace fuzzstats {

class Counter;

inline std::vector<Counter*>& Registry() {
  static auto* r = new std::vector<Counter*>;  // outlives the printer at exit
  return *r;
}

class Counter {
 public:
  explicit Counter(const char* name) : name_(name) { Registry().push_back(this); }
  Counter& operator++() {
    ++value_;
    return *this;
  }
  const char* name() const { return name_; }
  std::uint64_t value() const { return value_; }

 private:
  const char* name_;
  std::uint64_t value_ = 0;
};

// Prints every counter once, at exit.
struct Printer {
  ~Printer() {
    for (const Counter* c : Registry()) std::fprintf(stderr, "paths: %s %llu\n", c->name(), (unsigned long long)c->value());
  }
};
inline Printer g_printer;

}  // namespace fuzzstats
