// The miniport's element finders and validator over arbitrary element runs, each answer checked
// against a plain reference walk written here. Input: byte 0 bit 0 the HT duplicate-element flag, bits 1-7 one more id to find,
// byte 1 the validator's start offset; the rest is the run, in an allocation of exactly its
// length (AddressSanitizer sees any read past it).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "fuzz_stats.h"
#include "winvista/mp_ie.h"

namespace {

// What the validator must return for a start beyond the run or an element longer than what is
// left; kInvalidLength is the DS channel finder's answer to a payload that is not one byte.
constexpr NTSTATUS kNotAccepted = (NTSTATUS)0x00010003L;
constexpr NTSTATUS kInvalidLength = (NTSTATUS)0xC0010014L;

struct Found {
  std::size_t offset;  // of the payload in the run
  std::size_t length;
};

// Elements of the run in order, up to the first one that does not fit.
std::vector<std::pair<std::size_t, std::size_t>> Walk(const std::uint8_t* run, std::size_t n) {
  std::vector<std::pair<std::size_t, std::size_t>> elements;  // header offset, payload length
  std::size_t at = 0;
  // The subtraction cannot wrap, since at moves only over elements that fit. For 01 02 AA BB 03 05
  // the walk yields (0, 2) and stops at offset 4, where 5 + 2 exceeds the 2 bytes left.
  while (n - at >= 2 && run[at + 1] + 2u <= n - at) {
    elements.emplace_back(at, run[at + 1]);
    at += 2u + run[at + 1];
  }
  return elements;
}

// The first match in run order wins, so later duplicates are ignored, and nothing behind an
// overrunning element is found.
std::optional<Found> Element(const std::uint8_t* run, std::size_t n, std::uint8_t id) {
  for (auto [at, len] : Walk(run, n))
    if (run[at] == id) return Found{at + 2, len};
  return std::nullopt;
}

// Matches the first four payload bytes, read big-endian, against oui_type and leaves them out of
// the result: an element at offset 0 with length 6 gives offset 6, length 2. Elements too short or
// of another type are skipped and the search goes on.
std::optional<Found> Vendor(const std::uint8_t* run, std::size_t n, std::uint32_t oui_type, std::size_t min_payload) {
  for (auto [at, len] : Walk(run, n)) {
    if (run[at] != 221 || len < 4) continue;
    const std::uint32_t w = std::uint32_t{run[at + 2]} << 24 | std::uint32_t{run[at + 3]} << 16 |
                            std::uint32_t{run[at + 4]} << 8 | run[at + 5];
    if (w == oui_type && len - 4 >= min_payload) return Found{at + 6, len - 4};
  }
  return std::nullopt;
}

std::optional<Found> Ht(bool dup, std::uint8_t id, std::uint32_t oui_type, const std::uint8_t* run, std::size_t n) {
  if (dup) {
    auto e = Element(run, n, id);
    // Only the first element with this id counts: if it is too short, the vendor form is tried,
    // even when a longer duplicate follows.
    if (e && e->length >= MP_IE_HT_MIN_PAYLOAD) return e;
  }
  return Vendor(run, n, oui_type, MP_IE_HT_MIN_PAYLOAD);
}

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "element finder disagrees with the reference: %s\n", what);
  std::abort();
}

void Check(const char* what, NTSTATUS status, UCHAR len, const UCHAR* payload, const std::uint8_t* run,
           const std::optional<Found>& want) {
  if (!want) {
    // A miss must also null the payload pointer; the length is left unchecked.
    if (status != STATUS_UNSUCCESSFUL || payload != nullptr) Fail(what);
    return;
  }
  if (status != STATUS_SUCCESS || payload != run + want->offset || len != want->length) Fail(what);
}

fuzzstats::Counter g_found("elements found"), g_vendor("vendor elements found"), g_overrun("overrunning runs");

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > 2400) return 0;
  const bool dup = data[0] & 1;
  const ULONG n = static_cast<ULONG>(size - 2);
  std::unique_ptr<UCHAR[]> run(new UCHAR[n]);
  if (n != 0) std::memcpy(run.get(), data + 2, n);
  const UCHAR* r = run.get();

  // Validator: the reference walk over the run from the start offset.
  const ULONG start = data[1];
  ULONG good = 0xFFFFFFFF;
  const NTSTATUS v = MpIeValidateList(r, n, start, &good);
  if (start > n) {
    if (v != kNotAccepted || good != 0) Fail("validator start past the run");
  } else {
    // Both count from start, not from the beginning of the run, and so does the offset the
    // validator reports.
    std::size_t at = 0, rest = n - start;
    NTSTATUS want = STATUS_SUCCESS;
    while (rest >= 2) {
      const std::size_t len = r[start + at + 1];
      // The header is consumed before the length is tested, so an overrun reports the offset just
      // after it: 00 05 AA from start 0 gives 2. A single trailing byte ends the loop with success
      // and is not counted.
      rest -= 2;
      at += 2;
      if (len > rest) {
        want = kNotAccepted;
        break;
      }
      rest -= len;
      at += len;
    }
    if (v != want || good != at) Fail("validator");
    if (want == kNotAccepted) ++g_overrun;
  }

  const std::uint8_t ids[] = {0, 1, MP_IE_DS_PARAMS, MP_IE_HT_CAP, 48, MP_IE_HT_INFO, MP_IE_VENDOR,
                              static_cast<std::uint8_t>(data[0] >> 1)};
  for (std::uint8_t id : ids) {
    UCHAR len = 0xEE;
    // Preset to a non-null pointer, even for an empty run, so a miss passes only if the finder
    // clears it.
    const UCHAR* payload = r;
    const NTSTATUS s = MpIeFindElement(r, n, id, &len, &payload);
    const auto want = Element(r, n, id);
    Check("element", s, len, payload, r, want);
    if (want) ++g_found;
  }

  UCHAR channel = 0xEE;
  const NTSTATUS ds = MpIeGetDsChannel(r, n, &channel);
  const auto dse = Element(r, n, MP_IE_DS_PARAMS);
  // Three outcomes: no element, a first element of the wrong length, or success with the channel
  // equal to its one payload byte.
  if (!dse ? ds != STATUS_UNSUCCESSFUL
           : dse->length != 1 ? ds != kInvalidLength : ds != STATUS_SUCCESS || channel != r[dse->offset])
    Fail("DS channel");

  UCHAR len = 0;
  const UCHAR* payload = nullptr;
  // len and payload are reused by the calls below, so a miss after a hit must null the pointer
  // again.
  NTSTATUS s = MpIeFindWpaElement(r, n, &len, &payload);
  const auto wpa = Vendor(r, n, 0x0050F201u, 0);
  Check("WPA", s, len, payload, r, wpa);
  if (wpa) ++g_vendor;
  s = MpIeFindVendorHtCapability(r, n, &len, &payload);
  Check("vendor HT capability", s, len, payload, r, Vendor(r, n, 0x00904C33u, MP_IE_HT_MIN_PAYLOAD));
  s = MpIeFindVendorHtInformation(r, n, &len, &payload);
  Check("vendor HT information", s, len, payload, r, Vendor(r, n, 0x00904C34u, MP_IE_HT_MIN_PAYLOAD));
  // With dup clear, the reference accepts only the vendor form, whatever plain HT elements the run
  // holds.
  s = MpIeFindHtCapabilityEx(dup, r, n, &len, &payload);
  Check("HT capability", s, len, payload, r, Ht(dup, MP_IE_HT_CAP, 0x00904C33u, r, n));
  s = MpIeFindHtInformationEx(dup, r, n, &len, &payload);
  Check("HT information", s, len, payload, r, Ht(dup, MP_IE_HT_INFO, 0x00904C34u, r, n));
  return 0;
}
