/*
 * Parses JSON text into a tree of values by recursive descent and offers typed lookups on the
 * result. A single cursor moves forward through the text, and each parsing step either consumes
 * its part and returns true or records an error and returns false, which unwinds the whole parse.
 * The lookups replace a missing or wrongly typed member with the caller's fallback, so callers
 * need no checks of their own.
 */
#include "world/json.h"

#include <cstdlib>

namespace sim::json {
namespace {

// State of one parse. After a failure the cursor and depth are left as they were, so an instance
// serves for a single text only.
struct Parser {
  std::string_view s;
  std::size_t i = 0;
  std::string error;
  int depth = 0;

  void Ws() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  }
  // Keeps the first message only, since that is nearest the cause. Returning false lets callers
  // fail and leave in one statement. The offset is the cursor's, which may already be past the
  // offending character.
  bool Fail(std::string why) {
    if (error.empty()) error = why + " at offset " + std::to_string(i);
    return false;
  }
  // Does not check what follows the word: in "truex" the x is left for the caller, which rejects
  // it as a missing separator or trailing text.
  bool Lit(std::string_view word) {
    if (s.substr(i, word.size()) != word) return Fail("unexpected token");
    i += word.size();
    return true;
  }
  // Expects the cursor on the opening quote and leaves it after the closing one. Decoded text is
  // appended to out, so out should start empty.
  bool Str(std::string* out) {
    if (i >= s.size() || s[i] != '"') return Fail("expected string");
    ++i;
    while (i < s.size() && s[i] != '"') {
      char c = s[i++];
      // Without the cast, bytes of 0x80 and above would be negative where char is signed, and
      // UTF-8 text would be refused as control characters.
      if (static_cast<unsigned char>(c) < 0x20) return Fail("control character in string");
      if (c != '\\') {
        out->push_back(c);
        continue;
      }
      if (i >= s.size()) return Fail("unterminated escape");
      char e = s[i++];
      switch (e) {
        case '"': case '\\': case '/': out->push_back(e); break;
        case 'b': out->push_back('\b'); break;
        case 'f': out->push_back('\f'); break;
        case 'n': out->push_back('\n'); break;
        case 'r': out->push_back('\r'); break;
        case 't': out->push_back('\t'); break;
        case 'u': {
          if (i + 4 > s.size()) return Fail("short \\u escape");
          unsigned cp = 0;
          for (int k = 0; k < 4; ++k) {
            char h = s[i++];
            cp <<= 4;
            if (h >= '0' && h <= '9') cp |= static_cast<unsigned>(h - '0');
            else if (h >= 'a' && h <= 'f') cp |= static_cast<unsigned>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F') cp |= static_cast<unsigned>(h - 'A' + 10);
            else return Fail("bad \\u escape");
          }
          if (cp < 0x80) {
            out->push_back(static_cast<char>(cp));
          } else if (cp < 0x800) {
            out->push_back(static_cast<char>(0xc0 | (cp >> 6)));
            out->push_back(static_cast<char>(0x80 | (cp & 0x3f)));
          } else {
            out->push_back(static_cast<char>(0xe0 | (cp >> 12)));
            out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
            out->push_back(static_cast<char>(0x80 | (cp & 0x3f)));
          }
          break;
        }
        default: return Fail("bad escape");
      }
    }
    if (i >= s.size()) return Fail("unterminated string");
    ++i;
    return true;
  }
  bool Val(Value* v) {
    // Bounds the recursion so that deep input cannot exhaust the stack. Scalars count as a level
    // too: 64 nested arrays pass, but a number inside the innermost one fails.
    if (++depth > 64) return Fail("nesting too deep");
    Ws();
    if (i >= s.size()) return Fail("unexpected end");
    char c = s[i];
    bool ok = true;
    if (c == '{') {
      v->type = Value::Type::Object;
      ++i;
      Ws();
      if (i < s.size() && s[i] == '}') {
        ++i;
      } else {
        for (;;) {
          Ws();
          std::string key;
          // A key is required after each comma, so {"a":1,} fails here with "expected string".
          if (!Str(&key)) return false;
          Ws();
          if (i >= s.size() || s[i] != ':') return Fail("expected ':'");
          ++i;
          // A name given twice would leave one of its values unread.
          if (v->object.count(key) != 0) return Fail("duplicate key \"" + key + "\"");
          Value member;
          if (!Val(&member)) return false;
          v->object[key] = std::move(member);
          Ws();
          if (i < s.size() && s[i] == ',') { ++i; continue; }
          if (i < s.size() && s[i] == '}') { ++i; break; }
          return Fail("expected ',' or '}'");
        }
      }
    } else if (c == '[') {
      v->type = Value::Type::Array;
      ++i;
      Ws();
      if (i < s.size() && s[i] == ']') {
        ++i;
      } else {
        for (;;) {
          Value item;
          // After a comma another value is required, so in [1,] the bracket reaches the number
          // branch and fails as an unexpected character.
          if (!Val(&item)) return false;
          v->array.push_back(std::move(item));
          Ws();
          if (i < s.size() && s[i] == ',') { ++i; continue; }
          if (i < s.size() && s[i] == ']') { ++i; break; }
          return Fail("expected ',' or ']'");
        }
      }
    } else if (c == '"') {
      v->type = Value::Type::String;
      ok = Str(&v->string);
    } else if (c == 't') {
      v->type = Value::Type::Bool;
      v->boolean = true;
      ok = Lit("true");
    } else if (c == 'f') {
      v->type = Value::Type::Bool;
      ok = Lit("false");
    } else if (c == 'n') {
      // No type is assigned: callers pass a freshly constructed Value, and null leaves it as it
      // is.
      ok = Lit("null");
    } else {
      // Gathers characters that can occur in a number and leaves the judgement to strtod. Anything
      // that starts no value also lands here and gives an empty run.
      std::size_t start = i;
      if (i < s.size() && s[i] == '-') ++i;
      while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.' || s[i] == 'e' || s[i] == 'E' ||
                              s[i] == '+' || s[i] == '-'))
        ++i;
      // strtod needs a terminated string, which a string_view does not promise.
      std::string num(s.substr(start, i - start));
      if (num.empty() || num == "-") return Fail("unexpected character");
      char* end = nullptr;
      v->type = Value::Type::Number;
      v->number = std::strtod(num.c_str(), &end);
      // strtod must have consumed the whole run: in 1.2.3 it stops at the second dot, so the
      // number is refused.
      if (!end || *end) return Fail("bad number");
    }
    --depth;
    return ok;
  }
};

}  // namespace

// Returns null both for a missing key and for a value that is not an object. The pointer refers
// into this value's own storage.
const Value* Value::Get(std::string_view key) const {
  if (type != Type::Object) return nullptr;
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &it->second;
}

// No conversion takes place: a member holding the number 5 yields the fallback, not "5".
std::string Value::StringOr(std::string_view key, std::string fallback) const {
  const Value* v = Get(key);
  return v && v->is(Type::String) ? v->string : fallback;
}

double Value::NumberOr(std::string_view key, double fallback) const {
  const Value* v = Get(key);
  return v && v->is(Type::Number) ? v->number : fallback;
}

bool Value::BoolOr(std::string_view key, bool fallback) const {
  const Value* v = Get(key);
  return v && v->is(Type::Bool) ? v->boolean : fallback;
}

std::optional<Value> Parse(std::string_view text, std::string* error) {
  Parser p;
  p.s = text;
  Value v;
  bool ok = p.Val(&v);
  if (ok) {
    p.Ws();
    // A complete value must be followed by nothing but whitespace, so "1 2" fails at offset 2.
    if (p.i != text.size()) ok = p.Fail("trailing characters");
  }
  if (!ok) {
    // Written only on failure, so a caller's string keeps its old content after a successful
    // parse.
    if (error) *error = p.error;
    return std::nullopt;
  }
  return v;
}

}  // namespace sim::json
