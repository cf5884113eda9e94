// The flat containers against the standard ones: random operations on keys that crowd a few home
// slots, that look like pointers, or that spread wide; the timed-event queue with ties and removals.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/flat.h"

namespace {

using plat::core::EventQueue;
using plat::core::FlatMap;

struct Keys {
  const char* name;
  std::uint64_t (*make)(std::mt19937_64&);
};

const Keys kKeys[] = {
    // Few keys, long probe runs that wrap around the table and shift back on erase.
    {"crowded", [](std::mt19937_64& r) { return std::uint64_t{1} + r() % 48; }},
    // Heap addresses: 16-byte aligned, close together.
    {"pointers", [](std::mt19937_64& r) { return std::uint64_t{0x602000001000} + 16 * (r() % 700); }},
    {"wide", [](std::mt19937_64& r) { return r() | 1; }},
};

void ExpectSame(const FlatMap<std::string>& flat, const std::unordered_map<std::uint64_t, std::string>& want) {
  ASSERT_EQ(flat.size(), want.size());
  ASSERT_EQ(flat.empty(), want.empty());
  std::size_t seen = 0;
  flat.ForEach([&](std::uint64_t key, const std::string& value) {
    ++seen;
    auto it = want.find(key);
    ASSERT_NE(it, want.end()) << "key " << key << " not stored";
    EXPECT_EQ(value, it->second) << "key " << key;
  });
  EXPECT_EQ(seen, want.size()) << "each key once";
  for (const auto& [key, value] : want) {
    const std::string* found = flat.Find(key);
    ASSERT_NE(found, nullptr) << "key " << key;
    EXPECT_EQ(*found, value);
  }
}

TEST(FlatMap, RandomOperationsMatchTheStandardMap) {
  for (const Keys& keys : kKeys) {
    for (std::uint64_t seed = 1; seed <= 4; ++seed) {
      SCOPED_TRACE(std::string(keys.name) + " seed " + std::to_string(seed));
      std::mt19937_64 rng(seed);
      FlatMap<std::string> flat;
      std::unordered_map<std::uint64_t, std::string> want;
      for (int step = 0; step < 20000; ++step) {
        const std::uint64_t key = keys.make(rng);
        const int op = static_cast<int>(rng() % 100);
        if (op < 45) {
          const std::string value = std::to_string(rng() % 1000);
          flat[key] = value;
          want[key] = value;
        } else if (op < 50) {
          // operator[] on a missing key value-initialises it; on a present one keeps the value.
          EXPECT_EQ(flat[key], want[key]);
        } else if (op < 85) {
          ASSERT_EQ(flat.Erase(key), want.erase(key) == 1) << "erase " << key;
        } else if (op < 99) {
          const std::string* found = flat.Find(key);
          auto it = want.find(key);
          ASSERT_EQ(found != nullptr, it != want.end()) << "find " << key;
          if (found != nullptr) {
            EXPECT_EQ(*found, it->second);
          }
        } else if (rng() % 20 == 0) {
          flat.Clear();
          want.clear();
        }
        ASSERT_EQ(flat.size(), want.size()) << "step " << step;
        if (step % 1000 == 0) ExpectSame(flat, want);
      }
      ExpectSame(flat, want);
      // Emptied key by key, the map is as new: every key erased once, none found after.
      std::vector<std::uint64_t> left;
      for (const auto& kv : want) left.push_back(kv.first);
      for (std::uint64_t key : left) ASSERT_TRUE(flat.Erase(key));
      EXPECT_TRUE(flat.empty());
      for (std::uint64_t key : left) EXPECT_EQ(flat.Find(key), nullptr);
    }
  }
}

TEST(FlatMap, SetOfKeysGrowsAndShrinksLikeTheStandardSet) {
  std::mt19937_64 rng(7);
  FlatMap<plat::core::Unit> flat;
  std::set<std::uint64_t> want;
  // Grows through many rehashes, then shrinks to nothing, twice.
  for (int round = 0; round < 2; ++round) {
    while (want.size() < 5000) {
      const std::uint64_t key = 0x7f0000000000ull + 64 * (rng() % 20000);
      flat[key];
      want.insert(key);
      ASSERT_EQ(flat.size(), want.size());
    }
    while (!want.empty()) {
      auto it = want.begin();
      std::advance(it, static_cast<long>(rng() % want.size()));
      ASSERT_TRUE(flat.Erase(*it));
      ASSERT_FALSE(flat.Erase(*it)) << "erased twice";
      want.erase(it);
      ASSERT_EQ(flat.size(), want.size());
    }
    std::size_t seen = 0;
    flat.ForEach([&](std::uint64_t, plat::core::Unit) { ++seen; });
    EXPECT_EQ(seen, 0u);
  }
}

struct Event {
  std::string name;
  void Vacate() { name.clear(); }
  friend void swap(Event& a, Event& b) noexcept { a.name.swap(b.name); }
};

// Times from a narrow range, so many events share one; removals of queued, taken and unknown ids.
TEST(EventQueue, RandomPushPopRemoveMatchTheStandardOrder) {
  for (std::uint64_t seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    EventQueue<Event> queue;
    std::map<std::pair<std::int64_t, std::uint64_t>, std::string> want;
    std::map<std::uint64_t, std::int64_t> time_of;
    std::uint64_t next_id = 1;
    std::int64_t now = 0;
    for (int step = 0; step < 20000; ++step) {
      const int op = static_cast<int>(rng() % 100);
      if (op < 50) {
        const std::int64_t at = now + static_cast<std::int64_t>(rng() % 16);
        const std::uint64_t id = next_id++;
        const std::string name = "e" + std::to_string(id);
        queue.Push(at, id, [&](Event& e) { e.name = name; });
        want[{at, id}] = name;
        time_of[id] = at;
      } else if (op < 80) {
        if (want.empty()) {
          ASSERT_TRUE(queue.empty());
          continue;
        }
        ASSERT_EQ(queue.NextTime(), want.begin()->first.first);
        Event out{"left over"};
        const std::uint64_t id = queue.Pop(&out);
        ASSERT_EQ(id, want.begin()->first.second) << "(time, id) order";
        EXPECT_EQ(out.name, want.begin()->second);
        now = want.begin()->first.first;
        want.erase(want.begin());
        time_of.erase(id);
      } else {
        // An id queued now, one taken or removed before, or one never given.
        const std::uint64_t id = 1 + rng() % (next_id + 2);
        auto t = time_of.find(id);
        ASSERT_EQ(queue.Remove(id), t != time_of.end()) << "remove " << id;
        if (t != time_of.end()) {
          want.erase({t->second, id});
          time_of.erase(t);
        }
      }
      ASSERT_EQ(queue.size(), want.size()) << "step " << step;
    }
    while (!want.empty()) {
      Event out;
      ASSERT_EQ(queue.Pop(&out), want.begin()->first.second);
      EXPECT_EQ(out.name, want.begin()->second);
      want.erase(want.begin());
    }
    EXPECT_TRUE(queue.empty());
  }
}

}  // namespace
