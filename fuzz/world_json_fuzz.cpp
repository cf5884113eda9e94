// The JSON reader of world files and kvsim scripts over any text, then the world's checks on what
// it took; and the writer over the same bytes as a string.
// Oracle: the reader takes exactly what the library takes without its checks, less the texts that
// name a member twice in one object or nest past 64 levels (each refused with that reason); what
// it takes is the library's own value. A world description read from it is within its ranges. The
// writer's text of the input as a string reads back as one code point per byte.
#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_stats.h"
#include "world/json.h"
#include "world/scenario.h"

namespace {

fuzzstats::Counter taken("taken"), duplicate("duplicate_key"), deep("too_deep"), malformed("malformed"),
    worlds("world_read");

[[noreturn]] void Die(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

// Deepest level of a value (the value itself is level 1), counted up to `limit`.
int Depth(const sim::json::Value& v, int limit) {
  int deepest = 0;
  if (v.is_structured() && limit > 1)
    for (const auto& m : v) deepest = std::max(deepest, Depth(m, limit - 1));
  return deepest + 1;
}

// The bytes a string of code points up to U+00FF stands for.
std::string Latin1(const std::string& utf8) {
  std::string bytes;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      bytes += static_cast<char>(c);
    } else {
      if (c >= 0xc4 || i + 1 == utf8.size()) Die("a code point above U+00FF", utf8);
      bytes += static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3f));
    }
  }
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string error;
  const auto checked = sim::json::Parse(text, &error);
  const auto plain = sim::json::Value::parse(text, nullptr, false);
  if (checked) {
    ++taken;
    if (plain.is_discarded() || *checked != plain) Die("the reader's value is not the library's", error);
    if (Depth(*checked, sim::json::kMaxDepth + 1) > sim::json::kMaxDepth) Die("taken past the depth limit", "");
    if (auto world = sim::ReadWorld(*checked, &error)) {
      ++worlds;
      for (const auto& ap : world->access_points)
        if (ap.config.ssid.size() > 32 || ap.path_loss_db < 0 || ap.path_loss_db > 200) Die("access point out of range", ap.config.ssid);
    }
  } else if (error.find("duplicate key") != std::string::npos) {
    ++duplicate;  // (the text may go wrong after the repeat too)
  } else if (error.find("nested deeper than") != std::string::npos) {
    ++deep;
    if (!plain.is_discarded() && Depth(plain, sim::json::kMaxDepth + 1) <= sim::json::kMaxDepth)
      Die("refused as too deep within the limit", error);
  } else {
    ++malformed;
    if (!plain.is_discarded()) Die("refused what the library takes", error);
    if (error.empty()) Die("refused without a reason", "");
  }

  // The input's bytes as a string, written and read back.
  const std::string written = sim::json::Dump(sim::json::Record{{"s", sim::json::Text(text)}});
  for (char c : written)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) Die("not printable ASCII", written);
  const auto back = sim::json::Parse(written, &error);
  if (!back) Die("the writer's text does not read", error);
  if (Latin1((*back)["s"].get<std::string>()) != text) Die("the string read back differs", written);
  return 0;
}
