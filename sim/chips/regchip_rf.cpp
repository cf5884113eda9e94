/*
 * Follows writes to the PHY registers and derives from them the tuned channel, the on/off state of
 * the front end and the answers to some reads. OnWrite gathers three bytes into a word and hands
 * it to Latch, which compares the latest words with rows computed by the same builders that
 * ChannelRows exposes. Recompute derives the on/off state, and OnRead overrides values from what
 * the writes left behind. The register file must hold the new value before OnWrite runs, because
 * the decisions read it back through Phy.
 */
#include "chips/regchip_rf.h"

#include <algorithm>
#include <map>
#include <set>

namespace kvsim::chips {

namespace {

constexpr std::uint16_t kPhy = 0x9000;
constexpr std::uint16_t PhyAddr(std::uint16_t r) { return static_cast<std::uint16_t>(kPhy + r); }

using Row = std::vector<std::uint32_t>;

Row Type4Row(int ch) {
  // Channel 14 is off the linear rule, which would give 0x09F300 as its first word. Channel 6
  // follows it: 0x09EFC0 + 5 * 0x40 = 0x09F100.
  if (ch == 14) return {0x03E7C0, 0x866660, 0xB00000};
  return {0x09EFC0u + (ch - 1) * 0x40u, 0x8CCCC0u + (ch - 1) * 0x10u, 0xB00000};
}
Row Type5Row2g(int ch) { return {0x09EC00u + (ch - 1) * 0x40u, 0x8CCCC8u + (ch - 1) * 0x10u}; }
// Words 0, 1 and 3 of a 5 GHz row (word 2 is 0x47F8A2 in every row).
Row Type5Row5g(int r) {
  // The arithmetic stays signed until the cast because rows below 12 subtract: row 0 starts with
  // 0x01AFF0 - 0x300 = 0x01ACF0.
  return {static_cast<std::uint32_t>(0x01AFF0 + (r - 12) * 0x40), static_cast<std::uint32_t>(0x8AAAA8 + (r - 12) * 0x10),
          static_cast<std::uint32_t>(0x21EBFE + (r - 12) * 0x100)};
}
Row SetRow(int type, int set, int ch, bool cck) {
  const std::uint32_t w0 = 0xE20008u + set * 0x200u + (ch - 1) * 0x10u;
  const std::uint32_t w1 = 0x999004u + (ch - 1) * 0x100u;
  const std::uint32_t hi = set == 11 ? 0x46u : 0xB2u - set;
  // The low part reaches 0x732C at channel 14, so it stays within 16 bits and the OR cannot
  // disturb the set's byte above it.
  std::uint32_t w2 = hi << 16 | (0x662Cu + (ch - 1) * 0x100u);
  // Returning here keeps the type 9 channel bit 0x10 out of the CCK form.
  if (cck) return {w0, w1, w2 | 0x02};
  if (type == 9 && (ch == 3 || ch == 4 || ch == 7 || ch == 8 || ch == 11 || ch == 12)) w2 |= 0x10;
  return {w0, w1, w2};
}
Row Type13Row(int ch) { return {0x9E9818u + (ch - 1) * 0x40u, 0x666678u + (ch - 1) * 0x10u}; }
std::uint32_t PowerWord(int type, int key) {
  if (type == 9) return 0xFFFFCEu - (18 - key) * 0x31160u;
  // Key 0 is off the step rule, which would give 0xFBFE16. Key 17 follows it: 0xFFFFCE - 0x38FC =
  // 0xFFC6D2.
  return key == 0 ? 0xFBFE0Eu : 0xFFFFCEu - (18 - key) * 0x38FCu;
}

// Builds the set of words a type accepts on first use and keeps it. The returned reference stays
// valid because inserting into a std::map does not move its other elements. A type without a case
// gets an empty set, so all its words count as unknown.
const std::set<std::uint32_t>& Vocabulary(int type) {
  static std::map<int, std::set<std::uint32_t>> all;
  auto it = all.find(type);
  if (it != all.end()) return it->second;
  std::set<std::uint32_t> v;
  auto add = [&](std::initializer_list<std::uint32_t> l) { v.insert(l.begin(), l.end()); };
  auto addRow = [&](const Row& r) { v.insert(r.begin(), r.end()); };
  switch (type) {
    case 4:
    case 10:
      for (int ch = 1; ch <= 14; ++ch) addRow(Type4Row(ch));
      add({0x8CCCD0, 0x481DC0, 0xCFFF00, 0xB00000, 0xF01A00, 0xF01B00, 0xF01E00});
      for (std::uint32_t k = 1; k <= 7; ++k) v.insert(0x1E0000u + k * 0x1111u);
      if (type == 4)
        add({0x25A000, 0xA3B2F0});
      else
        add({0x241000, 0xA3B220});
      break;
    case 5:
      for (int ch = 1; ch <= 14; ++ch) addRow(Type5Row2g(ch));
      for (int r = 0; r < 49; ++r) addRow(Type5Row5g(r));
      add({0x4FF821, 0xC5FBFC, 0x21EBFE, 0xAFD401, 0x6CF56A, 0xE04073, 0x190D76, 0x9DD844, 0x500007, 0xD8C010,
           0x03C900, 0x3C9000, 0xBFFFFF, 0x700000, 0xF15D58, 0xF15D59, 0xF15D5C});
      add({0x47F8A2, 0xC5FBFA, 0xAFFCA1, 0x190D36, 0x500607, 0x3C2800, 0x3E2800, 0xF35D48});
      break;
    case 8:
    case 9:
      for (int s = 0; s < 12; ++s)
        for (int ch = 1; ch <= 14; ++ch) {
          addRow(SetRow(type, s, ch, false));
          // The CCK rows are accepted here but Latch matches the other form, so writing one
          // neither tunes nor untunes.
          addRow(SetRow(type, s, ch, true));
        }
      for (int k = 0; k <= 18; ++k) v.insert(PowerWord(type, k));
      add({0xD40002, 0xF2798A, 0xB581F6, 0x7FFFCE, 0x39FA40, 0xE20008, 0x999004, 0x406E0C, 0xC6062C, 0x19FA40,
           0x59FA40, 0x29FA40, 0x2BFE40, 0x09FA40});
      break;
    case 13:
      for (int ch = 1; ch <= 14; ++ch) addRow(Type13Row(ch));
      add({0xE00000, 0xC2BBE0, 0x9A9010, 0xF0781C, 0xF01836, 0xF00000});
      for (std::uint32_t k = 1; k <= 11; ++k) v.insert(0x2A0000u + k * 0x101u);
      break;
    default:
      break;
  }
  return all.emplace(type, std::move(v)).first->second;
}

// The size test must come first: with fewer words than the row, the iterator would start before
// the beginning of recent.
bool EndsWith(const std::vector<std::uint32_t>& recent, const Row& row) {
  return recent.size() >= row.size() && std::equal(row.begin(), row.end(), recent.end() - static_cast<std::ptrdiff_t>(row.size()));
}

bool IsCck(int rate) { return rate == 2 || rate == 4 || rate == 11 || rate == 22; }

}  // namespace

std::vector<std::vector<std::uint32_t>> RegChipRf::ChannelRows(int rf_type, int band, int set) {
  std::vector<Row> rows;
  if (band == 1) {
    if (rf_type == 5)
      for (int r = 0; r < 49; ++r) rows.push_back(Type5Row5g(r));
    return rows;
  }
  // The empty row makes the index equal the channel number. The 5 GHz list above is indexed by row
  // number instead.
  rows.push_back({});  // channel 0
  for (int ch = 1; ch <= 14; ++ch) {
    switch (rf_type) {
      case 4:
      case 10: rows.push_back(Type4Row(ch)); break;
      case 5: rows.push_back(Type5Row2g(ch)); break;
      case 8:
      case 9: rows.push_back(SetRow(rf_type, set, ch, false)); break;
      case 13: rows.push_back(Type13Row(ch)); break;
      default: rows.push_back({}); break;
    }
  }
  return rows;
}

// The channel a 5 GHz row stands for: channels of the row rule (channel / 2 - 13 for 34 to 48,
// else channel / 4 - 1), the usual 5 GHz channels first.
int RegChipRf::Channel5gOfRow(int row) {
  // emplace keeps the first channel stored for a row, so the order of the loops decides ties: 149
  // and 148 both give row 36, and 149 wins. Row 0 gets no channel and is answered with 0.
  static const std::map<int, int> of = [] {
    std::map<int, int> m;
    auto put = [&](int ch) {
      const int r = (ch >= 34 && ch <= 48) ? ch / 2 - 13 : ch / 4 - 1;
      m.emplace(r, ch);
    };
    for (int ch : {36, 40, 44, 48, 52, 56, 60, 64, 100, 104, 108, 112, 116, 120, 124, 128, 132, 136, 140, 144, 149,
                   153, 157, 161, 165})
      put(ch);
    for (int ch = 34; ch <= 46; ch += 4) put(ch);
    for (int ch : {8, 12, 16}) put(ch);
    for (int ch = 68; ch <= 196; ch += 4) put(ch);
    return m;
  }();
  auto it = of.find(row);
  return it == of.end() ? 0 : it->second;
}

RegChipRf::RegChipRf(std::uint16_t chip, std::function<int()> rf_type, std::function<std::uint16_t(std::uint16_t)> reg)
    : chip_(chip), rf_type_(std::move(rf_type)), reg_(std::move(reg)) {}

// Clears the tuning state but keeps the journals, the antenna offsets, lock_set and the detector.
// The front end stays off until a write to one of its switch registers runs Recompute. The
// callback comes last, so it sees the cleared state.
void RegChipRf::Reset() {
  hi_ = mid_ = 0;
  recent_.clear();
  set_ = -1;
  power_set_ = -1;
  const bool changed = channel_ != 0 || on_;
  channel_ = 0;
  band_ = 0;
  on_ = false;
  if (changed && on_change) on_change();
}

bool RegChipRf::Known(int type, std::uint32_t w) { return Vocabulary(type).count(w) != 0; }

std::size_t RegChipRf::unknown_words() const {
  return static_cast<std::size_t>(std::count_if(events_.begin(), events_.end(), [](const Event& e) { return e.what == "unknown"; }));
}

// Read from the register at call time; switching the antenna alone does not call on_change.
int RegChipRf::rx_antenna() const {
  const int bit = (Phy(0x028) >> 1) & 1;
  return rf_type_() == 5 ? bit ^ 1 : bit;
}

int RegChipRf::tx_power_dbm(int rate) const {
  static constexpr std::uint16_t kSetA[5] = {0x07C, 0x104, 0x108, 0x10C, 0x110};
  static constexpr std::uint16_t kSetB[5] = {0x07C, 0x0DC, 0x0E0, 0x0E4, 0x0E8};
  int i = 0;
  // Rates are in 500 kb/s units, so 36 is 18 Mb/s and 72 is 36 Mb/s. Index 0 is 0x07C in both
  // tables, which makes CCK independent of the set.
  if (!IsCck(rate)) i = rate <= 36 ? 1 : rate <= 72 ? 2 : rate <= 96 ? 3 : 4;
  const std::uint16_t r = power_set_ == 0 ? kSetA[i] : power_set_ == 1 ? kSetB[i] : 0x07C;
  return Phy(r) / 2;
}

// Journals the word, then looks for a channel row that ends with it. A known word that completes
// no row leaves the current channel alone.
void RegChipRf::Latch(std::uint32_t w) {
  words_.push_back(w);
  const int type = rf_type_();
  const int old_channel = channel_;
  if (!Known(type, w)) {
    events_.push_back({w, "unknown"});
    // Dropping the history keeps a row from being completed across an unknown word. The set and
    // band of the last row remain.
    recent_.clear();
    channel_ = 0;
    if (old_channel != 0 && on_change) on_change();
    return;
  }
  recent_.push_back(w);
  // Three words is the longest row, so older ones can never matter.
  if (recent_.size() > 3) recent_.erase(recent_.begin());
  int ch = 0, band = 0;
  switch (type) {
    case 4:
    case 10:
      for (int c = 1; c <= 14 && ch == 0; ++c)
        if (EndsWith(recent_, Type4Row(c))) ch = c;
      break;
    case 5:
      for (int c = 1; c <= 14 && ch == 0; ++c)
        if (EndsWith(recent_, Type5Row2g(c))) ch = c;
      // The three words must arrive back to back; another word between them prevents the match.
      for (int r = 0; r < 49 && ch == 0; ++r)
        if (EndsWith(recent_, Type5Row5g(r))) {
          ch = Channel5gOfRow(r);
          band = 1;
        }
      break;
    case 8:
    case 9:
      for (int s = 0; s < 12 && ch == 0; ++s)
        for (int c = 1; c <= 14 && ch == 0; ++c)
          if (EndsWith(recent_, SetRow(type, s, c, false))) {
            ch = c;
            set_ = s;
          }
      break;
    case 13:
      for (int c = 1; c <= 14 && ch == 0; ++c)
        if (EndsWith(recent_, Type13Row(c))) ch = c;
      break;
    default:
      break;
  }
  if (ch == 0) return;
  // A word that completed one row cannot also serve in the next. Tuning again to the same channel
  // is journalled but does not call on_change.
  recent_.clear();
  events_.push_back({w, "tuned " + std::to_string(ch)});
  channel_ = ch;
  band_ = band;
  if (channel_ != old_channel && on_change) on_change();
}

void RegChipRf::Recompute() {
  const int type = rf_type_();
  bool on = (Phy(0x02C) & 0x04) == 0;
  on = on && (type == 13 ? (Phy(0x028) & 0x08) != 0 : (Phy(0x3EC) & 0x10) != 0);
  // Rewriting a switch register without changing the outcome stays silent.
  if (on == on_) return;
  on_ = on;
  if (on_change) on_change();
}

void RegChipRf::OnWrite(std::uint16_t address, std::uint16_t value) {
  if (address < kPhy || address > kPhy + 0x3FC || (address - kPhy) % 4 != 0) return;
  const std::uint16_t r = static_cast<std::uint16_t>(address - kPhy);
  const std::uint8_t v = static_cast<std::uint8_t>(value);
  switch (r) {
    // The upper bytes persist between words, so they must be in place before 0x3C8 is written. For
    // example 0x09, 0xF1, then 0x00 latches 0x09F100, the first type 4 word of channel 6.
    case 0x3D0: hi_ = v; break;
    case 0x3CC: mid_ = v; break;
    case 0x3C8: {
      const std::uint32_t w = static_cast<std::uint32_t>(hi_) << 16 | static_cast<std::uint32_t>(mid_) << 8 | v;
      if (Phy(0x3C0) == 0x57)
        Latch(w);
      else
        events_.push_back({w, "outside RF programming"});
      break;
    }
    case 0x02C:
    case 0x028:
    case 0x3EC: Recompute(); break;
    case 0x104:
    case 0x108:
    case 0x10C:
    case 0x110:
      // The last set written wins. On the other chip power_set_ stays -1 and tx_power_dbm uses
      // 0x07C for all rates.
      if (chip_ == 0x3302) power_set_ = 0;
      break;
    case 0x0DC:
    case 0x0E0:
    case 0x0E4:
    case 0x0E8:
      if (chip_ == 0x3302) power_set_ = 1;
      break;
    default: break;
  }
}

// Receives the value about to be answered and replaces it in place; addresses not handled here
// pass through unchanged.
void RegChipRf::OnRead(std::uint16_t address, std::uint16_t& value) {
  const int type = rf_type_();
  if (type == 8 || type == 9) {
    // The sign test is needed because set_ is also -1 before any row is written, which would
    // otherwise equal a lock_set of -1.
    const std::uint16_t locked = (lock_set >= 0 && set_ == lock_set) ? 0x00 : 0x0F;
    // 0x85C1 is also the high half of the GPIO register 0x85C0: it answers the lock only after
    // the lock check's write of 0x0F.
    if (address == 0x85C1 && reg_(0x85C1) == 0x0F) value = locked;
    if (address == 0x8405) value = (reg_(0x8540) & 0x08) ? locked : 0x0F;
    if (address == 0x8401) value = 0x0F;
  }
  if (chip_ != 0x3303) return;
  // With 250 in 0x07C, an offset of 10 reads as 255, and an offset of -251 as 0.
  auto reading = [&](int offset) { return static_cast<std::uint16_t>(std::clamp(Phy(0x07C) + offset, 0, 255)); };
  // Bits 0 and 2 of 0x644 are the detector's (the LED drive owns bits 8 and 9).
  if (address == PhyAddr(0x644))
    value = static_cast<std::uint16_t>((value & ~0x05u) | (detector.ready && on_ ? 0x01 : 0) | (detector.kind_b ? 0x04 : 0));
  if (address == PhyAddr(0x210)) value = detector.class_code;
  if (address == PhyAddr(0x0E8)) value = reading(detector.offset_a);
  if (address == PhyAddr(0x0E4)) value = reading(detector.offset_b);
}

}  // namespace kvsim::chips
