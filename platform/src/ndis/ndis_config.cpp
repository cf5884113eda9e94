// Configuration access over an adapter's registry profile.
#include "ndis/ndis_sim.h"

#include <platform/faults.h>
#include <platform/verifier.h>

#include <cctype>
#include <deque>
#include <string>

namespace plat::ndis {
namespace {

// Per-open state behind the configuration handle. Read calls hand out raw pointers into the three
// deques, so whatever they return stays valid until NdisCloseConfiguration deletes this object,
// even if the profile value is rewritten meanwhile.
struct Config {
  Adapter* adapter = nullptr;
  // Storage that the returned parameters and addresses point into; lives until close.
  std::deque<NDIS_CONFIGURATION_PARAMETER> params;
  // A deque keeps references to existing elements valid when it grows at the end. A vector could
  // relocate its strings, and a short string stores its characters inside the object, so a Buffer
  // pointer handed out earlier would dangle.
  std::deque<std::u16string> strings;
  std::deque<std::vector<UCHAR>> bytes;
};

// Registry of open handles: NdisOpenConfigurationEx inserts, NdisCloseConfiguration erases, and
// FindConfig accepts only members.
std::set<Config*>& Configs() {
  static std::set<Config*> configs;
  return configs;
}

// Looks the handle up by pointer value without dereferencing it, so a null, foreign or already
// closed handle is reported to the verifier and yields null. Callers return at once on null.
Config* FindConfig(NDIS_HANDLE h, const char* call) {
  auto* c = static_cast<Config*>(h);
  if (Configs().count(c) == 0) {
    verifier::Fail(rule::kBadCall, call, "not an open configuration handle");
    return nullptr;
  }
  return c;
}

// Length counts bytes, hence the division by two. Code units from 0x80 up become '?', and a null
// string or buffer gives an empty result.
std::string Narrow(PNDIS_STRING s) {
  std::string out;
  if (s == nullptr || s->Buffer == nullptr) return out;
  for (USHORT i = 0; i < s->Length / 2; ++i) out += (char)(s->Buffer[i] < 0x80 ? s->Buffer[i] : '?');
  return out;
}

// Parses all of `text` as an unsigned number in `base`; false when anything else is there.
bool ParseNumber(const std::string& text, int base, ULONG* out) {
  // Empty text must not pass as zero.
  if (text.empty()) return false;
  std::size_t i = 0;
  // The prefix is skipped only when something follows it, so "0x" alone fails on the 'x'. In base
  // 16, "0x1F" gives 1 * 16 + 15 = 31; in base 10 the 'x' is rejected.
  if (base == 16 && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) i = 2;
  unsigned long long v = 0;
  for (; i < text.size(); ++i) {
    int c = std::tolower((unsigned char)text[i]);
    int d = std::isdigit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : 99;
    if (d >= base) return false;
    v = v * (unsigned)base + (unsigned)d;
    // Checking after each digit keeps v within 32 bits before the next multiplication, so the
    // 64-bit accumulator cannot wrap on long input.
    if (v > 0xFFFFFFFFull) return false;
  }
  *out = (ULONG)v;
  return true;
}

}  // namespace
}  // namespace plat::ndis

using namespace plat::ndis;

NDIS_STATUS NdisOpenConfigurationEx(PNDIS_CONFIGURATION_OBJECT object, PNDIS_HANDLE handle) {
  RequirePassive("NdisOpenConfigurationEx");
  *handle = nullptr;
  if (object == nullptr || object->Header.Type != NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT ||
      object->Header.Revision < NDIS_CONFIGURATION_OBJECT_REVISION_1 ||
      object->Header.Size < NDIS_SIZEOF_CONFIGURATION_OBJECT_REVISION_1) {
    plat::verifier::Fail(rule::kBadCall, "NdisOpenConfigurationEx", "configuration object without a valid header");
    return NDIS_STATUS_INVALID_PARAMETER;
  }
  Adapter* a = Adapter::FromHandle(object->NdisHandle);
  if (a == nullptr) {
    plat::verifier::Fail(rule::kBadCall, "NdisOpenConfigurationEx", "NdisHandle is not a miniport adapter handle");
    return NDIS_STATUS_INVALID_PARAMETER;
  }
  // Injected failure comes after the argument checks, so misuse is still reported, and before the
  // allocation, so there is nothing to undo.
  if (plat::faults::Hit("ndis.config.open")) return NDIS_STATUS_RESOURCES;
  auto* c = new Config;
  c->adapter = a;
  Configs().insert(c);
  a->ConfigOpened(c);
  *handle = c;
  return NDIS_STATUS_SUCCESS;
}

VOID NdisCloseConfiguration(NDIS_HANDLE handle) {
  RequirePassive("NdisCloseConfiguration");
  Config* c = FindConfig(handle, "NdisCloseConfiguration");
  if (c == nullptr) return;
  // The adapter is told while the object still exists, and the set entry goes before the delete so
  // that no stale pointer counts as open.
  c->adapter->ConfigClosed(c);
  Configs().erase(c);
  delete c;
}

// The stored type decides the answer, with the requested type as a hint, so callers have to check
// ParameterType. Text "12ab" requested as NdisParameterInteger fails to parse and comes back as a
// string with success status.
VOID NdisReadConfiguration(PNDIS_STATUS status, PNDIS_CONFIGURATION_PARAMETER* value, NDIS_HANDLE handle,
                           PNDIS_STRING keyword, NDIS_PARAMETER_TYPE type) {
  RequirePassive("NdisReadConfiguration");
  *status = NDIS_STATUS_FAILURE;
  *value = nullptr;
  Config* c = FindConfig(handle, "NdisReadConfiguration");
  if (c == nullptr) return;
  const RegValue* v = c->adapter->profile().Find(Narrow(keyword));
  if (v == nullptr) return;
  NDIS_CONFIGURATION_PARAMETER p{};
  bool want_integer = type == NdisParameterInteger || type == NdisParameterHexInteger;
  ULONG number = 0;
  if (v->type == RegValue::Type::Dword) {
    // A DWORD answers an integer request with the requested type, anything else as an integer.
    p.ParameterType = want_integer ? type : NdisParameterInteger;
    p.ParameterData.IntegerData = v->dword;
  } else if (v->type == RegValue::Type::String && want_integer &&
             ParseNumber(v->text, type == NdisParameterHexInteger ? 16 : 10, &number)) {
    // Text that holds a number answers an integer request (values set through property pages).
    p.ParameterType = type;
    p.ParameterData.IntegerData = number;
  } else if (v->type == RegValue::Type::String) {
    std::u16string& s = c->strings.emplace_back(v->text.begin(), v->text.end());
    p.ParameterType = type == NdisParameterMultiString ? NdisParameterMultiString : NdisParameterString;
    p.ParameterData.StringData.Length = (USHORT)(s.size() * 2);
    // Length leaves out the terminator and MaximumLength includes it: "abc" gives 6 and 8. The
    // extra two bytes exist because u16string keeps a null after its data.
    p.ParameterData.StringData.MaximumLength = (USHORT)(s.size() * 2 + 2);
    p.ParameterData.StringData.Buffer = reinterpret_cast<PWSTR>(s.data());
  } else {
    // Copies the profile's bytes into the handle's own storage.
    std::vector<UCHAR>& b = c->bytes.emplace_back(v->bytes);
    p.ParameterType = NdisParameterBinary;
    p.ParameterData.BinaryData.Length = (USHORT)b.size();
    p.ParameterData.BinaryData.Buffer = b.data();
  }
  *value = &c->params.emplace_back(p);
  *status = NDIS_STATUS_SUCCESS;
}

VOID NdisWriteConfiguration(PNDIS_STATUS status, NDIS_HANDLE handle, PNDIS_STRING keyword,
                            PNDIS_CONFIGURATION_PARAMETER value) {
  RequirePassive("NdisWriteConfiguration");
  *status = NDIS_STATUS_FAILURE;
  Config* c = FindConfig(handle, "NdisWriteConfiguration");
  if (c == nullptr || value == nullptr) return;
  std::string name = Narrow(keyword);
  // A null keyword also ends up here, since Narrow turns it into an empty name.
  if (name.empty()) return;
  switch (value->ParameterType) {
    case NdisParameterInteger:
    // Both integer types are stored as the same DWORD; the distinction is not kept, and a later
    // read reports whichever integer type it asks for.
    case NdisParameterHexInteger:
      c->adapter->profile().SetDword(name, value->ParameterData.IntegerData);
      break;
    case NdisParameterString:
    case NdisParameterMultiString:
      c->adapter->profile().SetString(name, Narrow(&value->ParameterData.StringData));
      break;
    case NdisParameterBinary: {
      auto* b = static_cast<const UCHAR*>(value->ParameterData.BinaryData.Buffer);
      c->adapter->profile().SetBinary(name, std::vector<UCHAR>(b, b + value->ParameterData.BinaryData.Length));
      break;
    }
    default:
      // Returning instead of breaking leaves the failure status set at the top.
      return;
  }
  *status = NDIS_STATUS_SUCCESS;
}

VOID NdisReadNetworkAddress(PNDIS_STATUS status, PVOID* address, PUINT length, NDIS_HANDLE handle) {
  RequirePassive("NdisReadNetworkAddress");
  *status = NDIS_STATUS_FAILURE;
  *address = nullptr;
  *length = 0;
  Config* c = FindConfig(handle, "NdisReadNetworkAddress");
  if (c == nullptr) return;
  std::optional<std::string> text = c->adapter->profile().String("NetworkAddress");
  if (!text) return;
  // Hexadecimal digit pairs, with optional '-' or ':' between bytes; at most 32 bytes.
  std::vector<UCHAR> out;
  int digits = 0;
  unsigned value = 0;
  for (char ch : *text) {
    int x = std::tolower((unsigned char)ch);
    if (x == '-' || x == ':') {
      // A separator may not split a pair: "0-21" fails, while "02-1a" yields 0x02 and 1 * 16 + 10
      // = 0x1A. Separators are otherwise optional and may repeat.
      if (digits == 1) return;
      continue;
    }
    int d = std::isdigit(x) ? x - '0' : (x >= 'a' && x <= 'f') ? x - 'a' + 10 : -1;
    if (d < 0) return;
    value = value * 16 + (unsigned)d;
    if (++digits == 2) {
      // Tested before the push, so a full-length address passes and one more complete byte rejects
      // the whole text.
      if (out.size() == NDIS_MAX_PHYS_ADDRESS_LENGTH) return;
      out.push_back((UCHAR)value);
      digits = 0;
      value = 0;
    }
  }
  // Rejects a dangling half byte, as in "021", and text with no digits at all.
  if (digits != 0 || out.empty()) return;
  // Moving the bytes into the handle's storage keeps the returned address alive after this
  // function ends.
  std::vector<UCHAR>& kept = c->bytes.emplace_back(std::move(out));
  *address = kept.data();
  *length = (UINT)kept.size();
  *status = NDIS_STATUS_SUCCESS;
}
