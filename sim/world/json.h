// A small JSON reader for world descriptions.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim::json {

struct Value {
  enum class Type { Null, Bool, Number, String, Array, Object } type = Type::Null;
  bool boolean = false;
  double number = 0;
  std::string string;
  std::vector<Value> array;
  std::map<std::string, Value> object;

  bool is(Type t) const { return type == t; }
  // Member of an object, or nullptr.
  const Value* Get(std::string_view key) const;
  std::string StringOr(std::string_view key, std::string fallback) const;
  double NumberOr(std::string_view key, double fallback) const;
  bool BoolOr(std::string_view key, bool fallback) const;
};

// nullopt (and *error set) when the text is not valid JSON or an object names a member twice.
std::optional<Value> Parse(std::string_view text, std::string* error = nullptr);

}  // namespace sim::json
