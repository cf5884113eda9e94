// The JSON reader's own refusals on top of the library's, and the compact form the log and the
// summary are written in.
#include <gtest/gtest.h>

#include <string>

#include "world/json.h"

namespace {

using sim::json::Dump;
using sim::json::Fixed;
using sim::json::Parse;
using sim::json::Record;
using sim::json::Text;

std::string Nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(JsonReader, RefusalsNameThePlace) {
  const struct {
    std::string text;
    // Matched as a substring, so one input can have two rows: Nested(65) is checked once for the
    // place and once for the reason.
    const char* error;
  } rows[] = {
      {R"({"a": 1, "a": 2})", "duplicate key \"a\""},
      {R"({"access_points": [{}, {"ssid": "x", "channel": 1, "ssid": "y"}]})", "access_points[1]: duplicate key \"ssid\""},
      {R"({"steps": [{"action": "scan", "action": "pause"}]})", "steps[0]: duplicate key \"action\""},
      {R"({"a": {"b": [0, [1, {"c": 1, "c": 1}]]}})", "a.b[1][1]: duplicate key \"c\""},
      {Nested(65), "[0][0]"},
      {Nested(65), "nested deeper than 64"},
      {std::string(64, '[') + "1" + std::string(64, ']'), "nested deeper than 64"},
      {R"({"a": 1} x)", "line 1, column 10"},
      {"{\"a\":\n [1,\n 2", "line 3, column 3"},
      {R"({"a": "\u12"})", "'\\u' must be followed by 4 hex digits"},
      {"{\"a\": \"tab\there\"}", "control character"},
      {R"({"a": 01})", "line 1, column 8"},
      {R"({"medium": {"path_loss_db": 1e400}})", "medium.path_loss_db: number overflow parsing '1e400'"},
      {R"({"access_points": [{}, {"ssid": "x",]})", "access_points[1]: parse error at line 1, column 37"},
      {R"({"steps": [1, 2 3]})", "steps: parse error at line 1, column 17"},
      {"", "unexpected end of input"},
  };
  for (const auto& r : rows) {
    std::string error;
    EXPECT_FALSE(Parse(r.text, &error)) << r.text;
    EXPECT_NE(error.find(r.error), std::string::npos) << r.text << " -> " << error;
    // The library puts its own exception name in front of its messages; the reader must have taken
    // it off.
    EXPECT_EQ(error.find("json.exception"), std::string::npos) << error;
  }
}

TEST(JsonReader, TakesWhatItDoesNotRefuse) {
  // A scalar takes up a level too: 64 arrays pass, and so do 63 arrays around a number, while 64
  // arrays around a number are refused in the table above.
  EXPECT_TRUE(Parse(Nested(64))) << "64 levels are the limit, not past it";
  EXPECT_TRUE(Parse(std::string(63, '[') + "1" + std::string(63, ']'))) << "a number on level 64";
  // The same name in two objects, and in an object and its member, is no repeat.
  auto v = Parse(R"({"a": {"a": 1}, "b": [{"a": 2}, {"a": 3}]})");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["b"][1]["a"], 3);
  auto s = Parse(R"(["\u00e9\ud83d\ude00", 9007199254740993, -0.5])");
  ASSERT_TRUE(s);
  // The escapes become UTF-8: U+00E9 gives two bytes, and the surrogate pair joins into one code
  // point, 0x10000 + (0x3d << 10) + 0x200 = 0x1f600, which gives four.
  EXPECT_EQ((*s)[0], "\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(sim::json::NumberOr(*Parse(R"({"n": 3})"), "n", -1), 3);
  EXPECT_EQ(sim::json::NumberOr(*Parse(R"({"n": "3"})"), "n", -1), -1) << "a string is no number";
}

// Text is taken as bytes, not as UTF-8: the two bytes of an accented letter come out as two
// separate escapes, and a lone 0xff can still be written. Quote and backslash take the short
// escapes, a newline does not.
TEST(JsonWriter, CompactFieldsInOrderBytesAsCodePointsFixedDecimals) {
  const struct {
    Record record;
    // Compared whole, so order and digits count: z stays before a as inserted, and Fixed rounds
    // 111.56 to 111.6, pads 8 to 8.000 and keeps the sign of -0.000.
    const char* text;
  } rows[] = {
      {{{"z", 1}, {"a", true}, {"m", nullptr}}, R"({"z":1,"a":true,"m":null})"},
      {{{"s", Text("q\"b\\s/")}}, R"({"s":"q\"b\\s/"})"},
      {{{"s", Text(std::string("\x00\x01\b\t\n\f\r\x1f\x7f", 9))}},
       R"({"s":"\u0000\u0001\u0008\u0009\u000a\u000c\u000d\u001f\u007f"})"},
      {{{"s", Text("caf\xc3\xa9\xff")}}, R"({"s":"caf\u00c3\u00a9\u00ff"})"},
      {{{"s", Text("\\n")}}, R"({"s":"\\n"})"},
      {{{"u", 18446744073709551615ull}, {"i", -2147483648ll}}, R"({"u":18446744073709551615,"i":-2147483648})"},
      {{{"g", Fixed(8, 3)}, {"r", Fixed(111.56, 1)}, {"n", Fixed(-0.0004, 3)}}, R"({"g":8.000,"r":111.6,"n":-0.000})"},
      {{{"a", Record::array({Fixed(1.5, 2), Text("x")})}, {"o", Record::object()}}, R"({"a":[1.50,"x"],"o":{}})"},
  };
  for (const auto& r : rows) EXPECT_EQ(Dump(r.record), r.text);
}

}  // namespace
