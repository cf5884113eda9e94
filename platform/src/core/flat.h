// Allocation-free containers for the machine's per-event bookkeeping: a hash map on non-zero
// 64-bit keys (pointers, serials) held in one array, and the queue of timed events.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace plat::core {

// Open addressing with linear probing; erasing shifts the run back, so there are no tombstones.
// Key 0 marks an empty slot and is never stored. Iteration order follows the slots, not insertion.
template <class V>
class FlatMap {
 public:
  FlatMap() { Rehash(16); }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  V* Find(std::uint64_t key) {
    for (std::size_t i = Home(key);; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.key == key) return &s.value;
      if (s.key == 0) return nullptr;
    }
  }
  const V* Find(std::uint64_t key) const { return const_cast<FlatMap*>(this)->Find(key); }

  // The value of `key`, value-initialised when it was not there.
  V& operator[](std::uint64_t key) {
    if ((size_ + 1) * 2 > slots_.size()) Rehash(slots_.size() * 2);
    for (std::size_t i = Home(key);; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.key == key) return s.value;
      if (s.key == 0) {
        s.key = key;
        s.value = V{};
        ++size_;
        return s.value;
      }
    }
  }

  bool Erase(std::uint64_t key) {
    std::size_t i = Home(key);
    for (;; i = (i + 1) & mask_) {
      if (slots_[i].key == key) break;
      if (slots_[i].key == 0) return false;
    }
    // Backward shift: move later members of the run into the hole when their home allows it.
    for (std::size_t j = (i + 1) & mask_;; j = (j + 1) & mask_) {
      Slot& s = slots_[j];
      if (s.key == 0) break;
      const std::size_t home = Home(s.key);
      if (((j - home) & mask_) >= ((j - i) & mask_)) {
        slots_[i] = std::move(s);
        s.key = 0;
        i = j;
      }
    }
    slots_[i].key = 0;
    slots_[i].value = V{};
    --size_;
    return true;
  }

  void Clear() {
    for (Slot& s : slots_) s = Slot{};
    size_ = 0;
  }

  template <class F>
  void ForEach(F&& f) const {
    for (const Slot& s : slots_)
      if (s.key != 0) f(s.key, s.value);
  }

 private:
  struct Slot {
    std::uint64_t key = 0;
    [[no_unique_address]] V value{};
  };

  std::size_t Home(std::uint64_t key) const {
    return static_cast<std::size_t>((key * 0x9e3779b97f4a7c15ull) >> shift_);
  }

  void Rehash(std::size_t capacity) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(capacity, Slot{});
    mask_ = capacity - 1;
    shift_ = 64;
    for (std::size_t c = capacity; c > 1; c >>= 1) --shift_;
    size_ = 0;
    for (Slot& s : old)
      if (s.key != 0) (*this)[s.key] = std::move(s.value);
  }

  std::vector<Slot> slots_;
  std::size_t size_ = 0;
  std::size_t mask_ = 0;
  unsigned shift_ = 64;
};

// FlatMap<Unit> is a set of keys, eight bytes each.
struct Unit {};

// Timed events in (time, id) order. Records live in reused slots; a binary heap orders the slots
// and each slot knows its place in the heap, so a cancelled event leaves at once. Event is
// default-constructible and swappable, and its Vacate() drops what it holds but keeps its room.
template <class Event>
class EventQueue {
 public:
  bool empty() const { return heap_.empty(); }
  std::size_t size() const { return heap_.size(); }
  // Time of the first event; the queue must not be empty.
  std::int64_t NextTime() const { return slots_[heap_.front()].at; }

  // fill(Event&) writes the event into its slot's record, whose room (a name's, say) it may reuse.
  template <class Fill>
  void Push(std::int64_t at, std::uint64_t id, Fill&& fill) {
    std::uint32_t slot;
    if (!free_.empty()) {
      slot = free_.back();
      free_.pop_back();
    } else {
      slot = static_cast<std::uint32_t>(slots_.size());
      slots_.emplace_back();
    }
    Slot& s = slots_[slot];
    s.at = at;
    s.id = id;
    fill(s.ev);
    s.pos = heap_.size();
    heap_.push_back(slot);
    Up(s.pos);
    by_id_[id] = slot + 1;
  }

  // Takes the first event out into *out, whose former record (vacated) the freed slot keeps for
  // its room; returns the event's id.
  std::uint64_t Pop(Event* out) {
    const std::uint32_t slot = heap_.front();
    const std::uint64_t id = slots_[slot].id;
    out->Vacate();
    using std::swap;
    swap(*out, slots_[slot].ev);
    RemoveAt(0);
    by_id_.Erase(id);
    Release(slot);
    return id;
  }

  bool Remove(std::uint64_t id) {
    const std::uint32_t* found = by_id_.Find(id);
    if (found == nullptr) return false;
    const std::uint32_t slot = *found - 1;
    by_id_.Erase(id);
    RemoveAt(slots_[slot].pos);
    slots_[slot].ev.Vacate();
    Release(slot);
    return true;
  }

 private:
  struct Slot {
    std::int64_t at = 0;
    std::uint64_t id = 0;
    std::size_t pos = 0;
    Event ev{};
  };

  bool Less(std::uint32_t a, std::uint32_t b) const {
    const Slot& x = slots_[a];
    const Slot& y = slots_[b];
    return x.at != y.at ? x.at < y.at : x.id < y.id;
  }
  void Place(std::size_t pos, std::uint32_t slot) {
    heap_[pos] = slot;
    slots_[slot].pos = pos;
  }
  void Up(std::size_t pos) {
    const std::uint32_t slot = heap_[pos];
    while (pos > 0) {
      const std::size_t parent = (pos - 1) / 2;
      if (!Less(slot, heap_[parent])) break;
      Place(pos, heap_[parent]);
      pos = parent;
    }
    Place(pos, slot);
  }
  void Down(std::size_t pos) {
    const std::uint32_t slot = heap_[pos];
    const std::size_t n = heap_.size();
    for (;;) {
      std::size_t child = 2 * pos + 1;
      if (child >= n) break;
      if (child + 1 < n && Less(heap_[child + 1], heap_[child])) ++child;
      if (!Less(heap_[child], slot)) break;
      Place(pos, heap_[child]);
      pos = child;
    }
    Place(pos, slot);
  }
  void RemoveAt(std::size_t pos) {
    const std::uint32_t last = heap_.back();
    heap_.pop_back();
    if (pos == heap_.size()) return;
    Place(pos, last);
    if (pos > 0 && Less(last, heap_[(pos - 1) / 2]))
      Up(pos);
    else
      Down(pos);
  }
  void Release(std::uint32_t slot) { free_.push_back(slot); }

  std::vector<Slot> slots_;
  std::vector<std::uint32_t> free_;
  std::vector<std::uint32_t> heap_;
  FlatMap<std::uint32_t> by_id_;  // id -> slot + 1
};

}  // namespace plat::core
