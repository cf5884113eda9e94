// JSON through nlohmann-json: the checks the reader of world files and scripts adds to the
// library's, and the compact form the host's log and kvsim's summary are written in.
#pragma once

#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace sim::json {

// What Parse gives: an object's members in name order.
using Value = nlohmann::json;
// What the writers build: members in the order they are set.
using Record = nlohmann::ordered_json;

// Values nest at most this deep (the outermost one is level 1).
inline constexpr int kMaxDepth = 64;

namespace detail {

// Where a value sits in the document: "access_points[1].ssid", "" for the outermost one.
struct Level {
  bool array = false;
  std::size_t items = 0;  // members begun so far, in an array
  std::string name;       // the member last named, in an object
  bool named = false;     // its name is read, its value not begun
  std::set<std::string> names;
};

// The innermost level's current member (name or index) is left out unless `of_member`.
inline std::string PathOf(const std::vector<Level>& open, bool of_member) {
  std::string path;
  for (std::size_t i = 0; i < open.size(); ++i) {
    const Level& l = open[i];
    if (i + 1 == open.size() && !of_member) break;
    if (l.array) path += "[" + std::to_string(l.items == 0 ? 0 : l.items - 1) + "]";
    else path += (path.empty() ? "" : ".") + l.name;
  }
  return path;
}

struct Refusal {
  std::string why;
};

}  // namespace detail

// nullopt (and *error set) when the text is not one JSON value, nests past kMaxDepth or names a
// member twice in one object (one of its values would go unread); the message names the place.
inline std::optional<Value> Parse(std::string_view text, std::string* error = nullptr) {
  std::vector<detail::Level> open;
  auto placed = [&](const std::string& why, bool of_member) {
    const std::string at = detail::PathOf(open, of_member);
    return at.empty() ? why : at + ": " + why;
  };
  auto refuse = [&](const std::string& why, bool of_member = true) { throw detail::Refusal{placed(why, of_member)}; };
  // A new value starts: a member of the array it is in counts.
  auto begin_value = [&](int depth) {
    if (!open.empty() && open.back().array) ++open.back().items;
    if (!open.empty()) open.back().named = false;
    if (depth + 1 > kMaxDepth) refuse("values nested deeper than " + std::to_string(kMaxDepth) + " levels");
  };
  Value::parser_callback_t check = [&](int depth, nlohmann::json::parse_event_t event, Value& parsed) {
    using E = nlohmann::json::parse_event_t;
    switch (event) {
      case E::object_start:
      case E::array_start:
        begin_value(depth);
        open.push_back(detail::Level{event == E::array_start, 0, {}, false, {}});
        break;
      case E::object_end:
      case E::array_end:
        open.pop_back();
        break;
      case E::key: {
        std::string name = parsed.get<std::string>();
        if (!open.back().names.insert(name).second) refuse("duplicate key \"" + name + "\"", false);
        open.back().name = std::move(name);
        open.back().named = true;
        break;
      }
      case E::value:
        begin_value(depth);
        break;
    }
    return true;
  };
  try {
    return Value::parse(text, check);
  } catch (const detail::Refusal& r) {
    if (error) *error = r.why;
  } catch (const nlohmann::json::exception& e) {
    // "[json.exception.parse_error.101] parse error at line 1, column 9: ...": the library's
    // own tag dropped, led by the object member whose value it was reading, or else the
    // innermost object or array.
    std::string why = e.what();
    if (why.rfind("[json.exception.", 0) == 0 && why.find("] ") != std::string::npos) why.erase(0, why.find("] ") + 2);
    if (error) *error = placed(why, !open.empty() && open.back().named);
  }
  return std::nullopt;
}

// Member of an object, or nullptr.
inline const Value* Get(const Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

inline std::string StringOr(const Value& v, std::string_view key, std::string fallback) {
  const Value* m = Get(v, key);
  return m && m->is_string() ? m->get<std::string>() : fallback;
}

inline double NumberOr(const Value& v, std::string_view key, double fallback) {
  const Value* m = Get(v, key);
  return m && m->is_number() ? m->get<double>() : fallback;
}

inline bool BoolOr(const Value& v, std::string_view key, bool fallback) {
  const Value* m = Get(v, key);
  return m && m->is_boolean() ? m->get<bool>() : fallback;
}

// ---- writing --------------------------------------------------------------------------------

// A byte string (an SSID, a name, a finding) as a JSON string: each byte is the code point of its
// value, so any bytes are written, those outside printable ASCII as "\u00XX".
inline Record Text(std::string_view bytes) {
  std::string utf8;
  utf8.reserve(bytes.size());
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      utf8 += static_cast<char>(c);
    } else {
      utf8 += static_cast<char>(0xc0 | (c >> 6));
      utf8 += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  return utf8;
}

namespace detail {
// Leads the placeholder Fixed leaves for Dump; Text never writes it (its code points end at U+00FF).
inline constexpr char kFixedMark[] = "\xee\x80\x80";  // U+E000
inline constexpr char kFixedMarkEscaped[] = "\"\\ue000";
}  // namespace detail

// A number written with `decimals` digits after the point ("5.000"), which the library's shortest
// form would not keep.
inline Record Fixed(double v, int decimals) {
  const int n = std::snprintf(nullptr, 0, "%.*f", decimals, v);
  std::string digits(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  std::snprintf(digits.data(), digits.size() + 1, "%.*f", decimals, v);
  return std::string(detail::kFixedMark) + digits;
}

// One line of compact JSON. Every character outside printable ASCII is written as "\u00XX" (the
// library would write \b \t \n \f \r in their short forms and DEL as it is), and Fixed numbers as
// their digits.
inline std::string Dump(const Record& r) {
  const std::string s = r.dump(-1, ' ', true);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"' && s.compare(i, sizeof detail::kFixedMarkEscaped - 1, detail::kFixedMarkEscaped) == 0) {
      const std::size_t from = i + sizeof detail::kFixedMarkEscaped - 1, to = s.find('"', from);
      out.append(s, from, to - from);
      i = to;
    } else if (c == '\\' && i + 1 < s.size()) {
      const char e = s[++i];
      switch (e) {
        case 'b': out += "\\u0008"; break;
        case 't': out += "\\u0009"; break;
        case 'n': out += "\\u000a"; break;
        case 'f': out += "\\u000c"; break;
        case 'r': out += "\\u000d"; break;
        default: out += c; out += e; break;
      }
    } else if (c == '\x7f') {
      out += "\\u007f";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace sim::json
