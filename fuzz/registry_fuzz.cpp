// Registry profiles with random values and types for the driver's 136 keys and NetworkAddress,
// then a whole adapter initialisation through the simulated host on one of the three chips,
// everything real below.
// Oracle: each integer field holds the value when it lies inside the key's bounds (read from a
// DWORD, or from text holding a number), else the key's default, stored at the field's width (the
// truncation to a 16- or 8-bit field kept); the country code holds the first three characters;
// NetworkAddress's field takes the bytes that came back and only a six-byte individual address
// other than the placeholders and all zeros becomes the current address. The adapter halts and unloads
// without a leak, a contract violation or a verifier finding.
//
// Input: byte 0: bits 0-1 the chip (KV3301, KV3302, KV3303, KV3302); then records of 6 bytes:
// the key (index % 137, 136 = NetworkAddress, as is its own entry), the type (% 5: DWORD, text of
// the number, text that is no number, binary, text of 1-8 address bytes), four value bytes.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fuzz_stats.h"
#include "testbed.h"
#include "winvista/mp_main.h"
#include "winvista/mp_registry.h"

namespace {

std::string KeyOf(const MP_REG_ENTRY& e) { return std::string(e.Key, e.Key + e.KeyLength / 2); }

ULONG Mask(ULONG width) { return width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1; }

ULONG Stored(const MP_REG_GROUP& g, const MP_REG_ENTRY& e) {
  ULONG v = 0;
  std::memcpy(&v, static_cast<const UCHAR*>(g.Structure) + e.FieldOffset, e.Width < 4 ? e.Width : 4);
  return v & Mask(e.Width);
}

struct Value {
  int type;  // 0 DWORD, 1 number text, 2 other text, 3 binary, 4 address text
  ULONG v;
  std::vector<UCHAR> address;
  std::string text;  // what a text value holds
};

// The whole text as an unsigned number in `base` (hex may start with 0x), as the registry's
// integer reads parse it: a one-byte address text such as "04" is a number too.
bool ParsesAs(const std::string& text, int base, ULONG* out) {
  if (text.empty()) return false;
  std::size_t i = base == 16 && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') ? 2 : 0;
  unsigned long long v = 0;
  for (; i < text.size(); ++i) {
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
    const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : 99;
    if (d >= base) return false;
    v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    if (v > 0xFFFFFFFFull) return false;
  }
  *out = static_cast<ULONG>(v);
  return true;
}

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "registry target: %s\n", what.c_str());
  std::abort();
}

fuzzstats::Counter g_inits("initialisations"), g_in_range("values in range kept"),
    g_defaults("values out of range or of the wrong type defaulted"), g_overrides("address overrides");

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 1 + 6 * 40) return 0;
  static const std::uint16_t kChip[4] = {0x3301, 0x3302, 0x3303, 0x3302};
  const std::uint16_t chip = kChip[data[0] & 3];
  ++data;
  --size;
  std::vector<const MP_REG_ENTRY*> entries;
  std::vector<const MP_REG_GROUP*> groups;
  for (const MP_REG_GROUP& g : MpRegistryGroups)
    for (ULONG i = 0; i < g.Count; ++i) {
      entries.push_back(&g.Entries[i]);
      groups.push_back(&g);
    }
  if (entries.size() != 136) Fail("the tables no longer hold 136 keys");

  kvhost::TestbedOptions o;
  o.chip = chip;
  o.registry = kvhost::kSmallRings;
  kvhost::Testbed bed(o);
  std::map<std::string, Value> set;  // the last value of each key wins
  for (const auto& [key, value] : o.registry) set[key] = Value{0, value, {}, {}};
  for (std::size_t at = 0; at + 6 <= size; at += 6) {
    const std::size_t index = data[at] % 137;
    Value val{data[at + 1] % 5, ULONG{data[at + 2]} | ULONG{data[at + 3]} << 8 | ULONG{data[at + 4]} << 16 |
                                    ULONG{data[at + 5]} << 24, {}, {}};
    const std::string key = index == 136 ? "NetworkAddress" : KeyOf(*entries[index]);
    // Its number text is address text, whether the key comes by 136 or by its own table entry.
    const bool address_key = index == 136 || entries[index]->Type == MP_REG_NETADDR;
    if (address_key && val.type == 1) val.type = 4;
    const bool hex = index < 136 && entries[index]->Type == MP_REG_HEX;
    char text[16];
    switch (val.type) {
      case 0:
        bed.profile().SetDword(key, val.v);
        break;
      case 1:
        std::snprintf(text, sizeof text, hex ? "%x" : "%u", val.v);
        val.text = text;
        bed.profile().SetString(key, text);
        break;
      case 2:
        val.text = std::string(1, static_cast<char>('g' + data[at + 2] % 20)) + "?";
        bed.profile().SetString(key, val.text);
        break;
      case 3:
        bed.profile().SetBinary(key, {data[at + 2], data[at + 3]});
        break;
      default: {
        // 1 to 8 address bytes as hex pairs with '-' between.
        std::string a;
        const int n = 1 + data[at + 2] % 8;
        for (int i = 0; i < n; ++i) {
          const UCHAR b = static_cast<UCHAR>(i < 3 ? data[at + 3 + i] : data[at + 5] * (i + 1));
          val.address.push_back(b);
          std::snprintf(text, sizeof text, "%s%02X", i ? "-" : "", b);
          a += text;
        }
        val.text = a;
        bed.profile().SetString(key, a);
        break;
      }
    }
    set[key] = val;
  }

  if (bed.Load() != STATUS_SUCCESS) Fail("load");
  bed.Plug();
  const NDIS_STATUS init = bed.Initialize();
  if (init == NDIS_STATUS_SUCCESS) {
    ++g_inits;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const MP_REG_ENTRY& e = *entries[i];
      const std::string key = KeyOf(e);
      auto it = set.find(key);
      if (e.Type == MP_REG_INT || e.Type == MP_REG_HEX) {
        ULONG want = e.Default;
        ULONG read = 0;
        const bool number = it != set.end() && (it->second.type == 0 ? (read = it->second.v, true)
                                                : it->second.type != 3 &&
                                                      ParsesAs(it->second.text, e.Type == MP_REG_HEX ? 16 : 10, &read));
        if (number && read >= e.Minimum && read <= e.Maximum) {
          want = read;
          ++g_in_range;
        } else if (it != set.end()) {
          ++g_defaults;
        }
        if (Stored(*groups[i], e) != (want & Mask(e.Width)))
          Fail(key + " holds " + std::to_string(Stored(*groups[i], e)) + ", not " + std::to_string(want & Mask(e.Width)));
      } else if (e.Type == MP_REG_ANSI) {
        std::string want;
        if (it != set.end() && it->second.type != 0 && it->second.type != 3) want = it->second.text.substr(0, e.Width - 1);
        const char* field = static_cast<const char*>(groups[i]->Structure) + e.FieldOffset;
        if (std::string(field, strnlen(field, e.Width)) != want) Fail(key + " text");
      } else if (e.Type == MP_REG_NETADDR) {
        const UCHAR* field = static_cast<const UCHAR*>(groups[i]->Structure) + e.FieldOffset;
        auto* mp = static_cast<MP_ADAPTER*>(bed.adapter()->ndis().context());
        std::vector<UCHAR> addr;
        if (it != set.end() && it->second.type == 4) addr = it->second.address;
        if (addr.empty()) {
          if (std::memcmp(field, "\0\0\0\0\0\0", 6) != 0) Fail("NetworkAddress field without an address");
        } else if (std::memcmp(field, addr.data(), std::min<std::size_t>(6, addr.size())) != 0) {
          Fail("NetworkAddress field");
        }
        // An all-zero address reads as no override: the adapter then takes its permanent one.
        const bool individual = addr.size() == 6 && (addr[0] & 1) == 0 &&
                                addr != std::vector<UCHAR>{0x00, 0x02, 0x04, 0x06, 0x08, 0x0A} &&
                                addr != std::vector<UCHAR>(6, 0);
        if (individual) {
          ++g_overrides;
          if (std::memcmp(mp->CurrentAddress, addr.data(), 6) != 0) Fail("address override not current");
        } else if (std::memcmp(mp->CurrentAddress, mp->PermanentAddress, 6) != 0) {
          Fail("current address changed without a six-byte individual override");
        }
      }
    }
  }
  bed.TearDown();
  const kvhost::TestbedFindings f = bed.findings();
  if (f.leaked_blocks != 0) Fail("pool blocks left at unload");
  if (!f.verifier_findings.empty()) Fail(f.verifier_findings.front());
  if (!f.contract_violations.empty()) Fail(f.contract_violations.front());
  return 0;
}
