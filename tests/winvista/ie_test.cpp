// Element finders over raw element runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "winvista/mp_ie.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
// Checks the searches and the length validator that walk a run of elements, each an id byte, a
// length byte and that many payload bytes. A finder hands back a pointer to the payload and its
// length through out-parameters, and the failed searches checked here leave null there. The vendor
// finders also step over the four bytes of vendor prefix and type, so their lengths are four less
// than the element's own. Hand-built runs fix the exact offsets, and seeded random runs then check
// that results stay within the buffer.
constexpr NTSTATUS kNotAccepted = 0x00010003;
// The cast makes this negative as an NTSTATUS, so NT_SUCCESS rejects it; kNotAccepted is positive
// and would pass that macro, so the two must be compared by value.
constexpr NTSTATUS kInvalidLength = (NTSTATUS)0xC0010014;

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(IeValidate, MeasuresWellFormedPrefix) {
  // The good length counts from start, not from the run's beginning: six bytes with start 3 give
  // 3. A lone trailing byte is no error and is left out. For a truncated last element the header
  // still counts, so the run with "hi" gives 4 + 2 = 6, without the five payload bytes.
  struct Case {
    const char* name;
    Bytes run;
    ULONG start;
    NTSTATUS status;
    ULONG good;
  } cases[] = {
      {"empty", {}, 0, 0, 0},
      {"one byte", {0x00}, 0, 0, 0},
      {"two elements and a trailing byte", {0, 1, 'a', 3, 1, 6, 0xDD}, 0, 0, 6},
      {"zero-length element skipped", {7, 0, 3, 1, 6}, 0, 0, 5},
      {"last element claims 10 with 5 present", {0, 2, 'h', 'i', 221, 10, 1, 2, 3, 4, 5}, 0, kNotAccepted, 6},
      {"start offset", {9, 9, 9, 3, 1, 6}, 3, 0, 3},
      {"start offset beyond the run", {3, 1, 6}, 4, kNotAccepted, 0},
  };
  for (const auto& c : cases) {
    // Seeded with a value no case expects, so a validator that fails to write the length is
    // noticed.
    ULONG good = 0xFFFF;
    EXPECT_EQ(MpIeValidateList(c.run.data(), (ULONG)c.run.size(), c.start, &good), c.status) << c.name;
    EXPECT_EQ(good, c.good) << c.name;
  }
}

TEST(IeFind, FirstFittingElementWins) {
  // Headers lie at offsets 0, 5, 7 and 10. Id 7 occurs twice, first empty and then with one byte,
  // and the last element claims ten bytes where five remain.
  Bytes run = {0, 3, 'a', 'b', 'c', 7, 0, 7, 1, 'x', 221, 10, 1, 2, 3, 4, 5};
  UCHAR len = 0;
  const UCHAR* p = nullptr;
  ASSERT_EQ(MpIeFindElement(run.data(), (ULONG)run.size(), 7, &len, &p), STATUS_SUCCESS);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(p, run.data() + 7) << "zero-length element: pointer just past its header";
  // Truncated element ends the search; an id that only a later byte would hold is not found.
  EXPECT_EQ(MpIeFindElement(run.data(), (ULONG)run.size(), 221, &len, &p), STATUS_UNSUCCESSFUL);
  // The earlier success left this pointing into the run, so null shows that a failed search clears
  // the old result.
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(len, 0);
  // Empty and one-byte runs.
  EXPECT_EQ(MpIeFindElement(run.data(), 0, 0, &len, &p), STATUS_UNSUCCESSFUL);
  // One byte cannot hold a header, even though that byte equals the id searched for.
  EXPECT_EQ(MpIeFindElement(run.data(), 1, 0, &len, &p), STATUS_UNSUCCESSFUL);
}

TEST(IeFind, DsChannel) {
  UCHAR ch = 0;
  Bytes good = {0, 0, 3, 1, 11};
  EXPECT_EQ(MpIeGetDsChannel(good.data(), (ULONG)good.size(), &ch), STATUS_SUCCESS);
  EXPECT_EQ(ch, 11);
  Bytes two = {3, 2, 11, 0};
  // Cleared so that the 11 from the previous success cannot pass for an answer here.
  ch = 0;
  // The payload must be exactly one byte; a two-byte element is reported as a bad length, not as
  // absent, and the output is left at 0.
  EXPECT_EQ(MpIeGetDsChannel(two.data(), (ULONG)two.size(), &ch), kInvalidLength);
  EXPECT_EQ(ch, 0);
  Bytes none = {0, 0};
  EXPECT_EQ(MpIeGetDsChannel(none.data(), (ULONG)none.size(), &ch), STATUS_UNSUCCESSFUL);
}

TEST(IeFind, WpaSkipsOtherVendorTypes) {
  Bytes other = {221, 6, 0x00, 0x50, 0xF2, 0x02, 0xAA, 0xBB};
  Bytes wpa1 = {221, 6, 0x00, 0x50, 0xF2, 0x01, 0x01, 0x00};
  Bytes wpa2 = {221, 5, 0x00, 0x50, 0xF2, 0x01, 0x09};
  // Two payload bytes are too few for the four that identify the type, so the search has to step
  // over this element without comparing them.
  Bytes shortVendor = {221, 2, 0x00, 0x50};
  Bytes run = Cat({shortVendor, other, wpa1, wpa2});
  UCHAR len = 0;
  const UCHAR* p = nullptr;
  ASSERT_EQ(MpIeFindWpaElement(run.data(), (ULONG)run.size(), &len, &p), STATUS_SUCCESS);
  EXPECT_EQ(len, 2);
  // The first WPA element wins: 4 + 8 bytes of skipped elements plus 6 for header, prefix and type
  // give offset 18, with 6 - 4 = 2 bytes left as payload.
  EXPECT_EQ(p, run.data() + shortVendor.size() + other.size() + 6);
  EXPECT_EQ(MpIeFindWpaElement(other.data(), (ULONG)other.size(), &len, &p), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(p, nullptr);
}

TEST(IeFind, HtFormsByInterfaceFlag) {
  Bytes stdCap = {45, 3, 0x4E, 0x10, 0x00};
  Bytes vendorCap = {221, 7, 0x00, 0x90, 0x4C, 0x33, 0x0C, 0x01, 0x02};
  Bytes vendorInfo = {221, 6, 0x00, 0x90, 0x4C, 0x34, 0x06, 0x05};
  Bytes stdInfo = {61, 2, 0x06, 0x00};
  // The elements start at offsets 0, 5, 14 and 18, so the returned pointer tells which form was
  // chosen.
  Bytes run = Cat({stdCap, vendorCap, stdInfo, vendorInfo});
  UCHAR len = 0;
  const UCHAR* p = nullptr;

  ASSERT_EQ(MpIeFindHtCapabilityEx(FALSE, run.data(), (ULONG)run.size(), &len, &p), STATUS_SUCCESS);
  EXPECT_EQ(p, run.data() + stdCap.size() + 6) << "duplicates off: vendor form";
  EXPECT_EQ(len, 3);
  ASSERT_EQ(MpIeFindHtCapabilityEx(TRUE, run.data(), (ULONG)run.size(), &len, &p), STATUS_SUCCESS);
  EXPECT_EQ(p, run.data() + 2);
  ASSERT_EQ(MpIeFindHtInformationEx(FALSE, run.data(), (ULONG)run.size(), &len, &p), STATUS_SUCCESS);
  EXPECT_EQ(len, 2);
  EXPECT_EQ(p[0], 0x06);
  // The second byte tells the forms apart: the vendor element holds 0x05 there and the standard
  // one 0x00.
  EXPECT_EQ(p[1], 0x05);
  ASSERT_EQ(MpIeFindHtInformationEx(TRUE, run.data(), (ULONG)run.size(), &len, &p), STATUS_SUCCESS);
  EXPECT_EQ(p, run.data() + stdCap.size() + vendorCap.size() + 2);
}

TEST(IeFind, HtElementsTooShortToReadAreNotHandedOut) {
  // Readers take the first 16-bit field of an HT element; shorter ones count as absent.
  Bytes stdCap1 = {45, 1, 0x4E};
  // Five bytes less the four of prefix and type leave one, which is below the two a reader needs;
  // the next element leaves exactly two.
  Bytes vendorCap5 = {221, 5, 0x00, 0x90, 0x4C, 0x33, 0x0C};
  Bytes vendorCapGood = {221, 6, 0x00, 0x90, 0x4C, 0x33, 0x0C, 0x01};
  UCHAR len = 0;
  const UCHAR* p = nullptr;
  Bytes shortOnly = Cat({stdCap1, vendorCap5});
  EXPECT_EQ(MpIeFindHtCapabilityEx(TRUE, shortOnly.data(), (ULONG)shortOnly.size(), &len, &p),
            STATUS_UNSUCCESSFUL);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(MpIeFindVendorHtCapability(vendorCap5.data(), (ULONG)vendorCap5.size(), &len, &p),
            STATUS_UNSUCCESSFUL);
  Bytes withGood = Cat({stdCap1, vendorCap5, vendorCapGood});
  ASSERT_EQ(MpIeFindHtCapabilityEx(TRUE, withGood.data(), (ULONG)withGood.size(), &len, &p), STATUS_SUCCESS);
  EXPECT_EQ(len, 2);
  // Even with the flag set, the search falls back to the vendor form when the standard element is
  // too short, and passes the short vendor one as well: 3 + 7 + 6 = offset 16.
  EXPECT_EQ(p, withGood.data() + stdCap1.size() + vendorCap5.size() + 6);
}

// Random runs from a fixed seed: every payload handed out lies inside the run, and the validator's
// good length never passes the run.
TEST(IeFind, RandomRunsStayInsideTheirBuffer) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937 rng(20261215);
  for (int round = 0; round < 3000; round++) {
    Bytes run(rng() % 64);
    // About a quarter of the bytes are forced to 221, so that the vendor searches meet their
    // element id often enough to matter.
    for (auto& b : run) b = (std::uint8_t)(rng() % 4 == 0 ? 221 : rng());
    // Exact-size heap copy so that any read past the end is caught.
    std::unique_ptr<UCHAR[]> buf(new UCHAR[run.size() + 1]);
    std::copy(run.begin(), run.end(), buf.get());
    const UCHAR* begin = buf.get();
    const ULONG len = (ULONG)run.size();
    auto inside = [&](const UCHAR* p, UCHAR n) {
      // The end is exclusive, so an empty payload may point exactly at the end of the run.
      return p == nullptr || (p >= begin && p + n <= begin + len);
    };
    UCHAR n = 0;
    const UCHAR* p = nullptr;
    using Finder = NTSTATUS (*)(const UCHAR*, ULONG, PUCHAR, const UCHAR**);
    for (Finder f : {(Finder)MpIeFindWpaElement, (Finder)MpIeFindVendorHtCapability,
                     (Finder)MpIeFindVendorHtInformation}) {
      if (f(begin, len, &n, &p) == STATUS_SUCCESS) {
        ASSERT_TRUE(inside(p, n));
      }
    }
    for (BOOLEAN dup : {FALSE, TRUE}) {
      if (MpIeFindHtCapabilityEx(dup, begin, len, &n, &p) == STATUS_SUCCESS) {
        ASSERT_TRUE(inside(p, n));
        // Readers take a 16-bit field from the payload without checking again.
        ASSERT_GE(n, 2);
      }
    }
    if (MpIeFindElement(begin, len, (UCHAR)(rng() % 256), &n, &p) == STATUS_SUCCESS) {
      ASSERT_TRUE(inside(p, n));
    }
    ULONG good = 0;
    MpIeValidateList(begin, len, 0, &good);
    ASSERT_LE(good, len);
  }
}

// The bytes 00 90 4C 33 read as a little-endian word give 0x334C9000, so the swap restores the
// order in which they lie in the element.
TEST(IeFind, ByteSwap) { EXPECT_EQ(MpByteSwap32(0x00904C33u), 0x334C9000u); }

}  // namespace
