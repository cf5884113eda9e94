// The simulated host's OID contract checks, each shown to fire on a hand-made bad answer and to
// stay quiet on the good one.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "host.h"

namespace {

using kvhost::CheckOidAnswer;
using kvhost::OidCheck;

// Answer builds a request with its reply, Check runs the checker over it, and the two lists
// collected here keep contract violations apart from mere warnings, so a case can demand one kind
// and the absence of the other.
struct Findings {
  std::vector<std::string> violations, warnings;
};

// Starts from empty lists on each call, so the counts belong to this one answer.
Findings Check(const OidCheck& c) {
  Findings f;
  CheckOidAnswer(c, &f.violations, &f.warnings);
  return f;
}

// The check borrows the vector's memory and does not copy it. The vector must outlive the check
// and keep its size, and bytes changed after this call are what the checker sees.
OidCheck Answer(NDIS_REQUEST_TYPE type, NDIS_OID oid, NDIS_STATUS status, std::vector<UCHAR>* buffer) {
  OidCheck c;
  c.type = type;
  c.oid = oid;
  c.status = status;
  c.buffer = buffer->data();
  c.input_length = c.buffer_length = static_cast<ULONG>(buffer->size());
  // These limits decide several cases below: PHY id 2 is the first one past two PHYs, four PMKIDs
  // exceed a cache of three, and two exemptions are well within 32.
  c.phy_count = 2;
  c.pmkid_cache_size = 3;
  c.exemption_list_size = 32;
  return c;
}

// The count goes in after a 4-byte header that stays zero, so size must be at least 8.
std::vector<UCHAR> Counted(ULONG count, size_t size) {
  std::vector<UCHAR> b(size);
  std::memcpy(b.data() + 4, &count, 4);
  return b;
}

TEST(OidContract, EachCheckFiresOnABadAnswerOnly) {
  // Sizes match the counts, which leaves the count as the only thing wrong: 12 + 4 * 28 = 124
  // bytes for four PMKIDs, 12 + 2 * 6 = 24 for two exemptions, and room for two PHY entries in the
  // statistics.
  std::vector<UCHAR> four(4), reset(12), pmkids = Counted(4, 12 + 4 * 28), exemptions = Counted(2, 24),
      stats(offsetof(DOT11_STATISTICS, PhyCounters) + 2 * sizeof(DOT11_PHY_FRAME_STATISTICS));
  ULONG phy = 2;
  std::memcpy(four.data(), &phy, 4);
  DOT11_STATUS_INDICATION confirm{DOT11_STATUS_RESET_CONFIRM, NDIS_STATUS_SUCCESS};
  struct Case {
    const char* what;
    // Both answers are built before the loop starts, and cases share buffers, so a buffer's
    // content at the time of Check counts, not its content at construction.
    OidCheck bad, good;
    bool warning = false;
  } cases[] = {
      {"written past the buffer",
       [&] { auto c = Answer(NdisRequestQueryInformation, OID_DOT11_BEACON_PERIOD, 0, &four); c.bytes_written = 5; return c; }(),
       [&] { auto c = Answer(NdisRequestQueryInformation, OID_DOT11_BEACON_PERIOD, 0, &four); c.bytes_written = 4; return c; }()},
      {"read past the buffer",
       [&] { auto c = Answer(NdisRequestSetInformation, OID_DOT11_RTS_THRESHOLD, 0, &four); c.bytes_read = 8; return c; }(),
       Answer(NdisRequestSetInformation, OID_DOT11_RTS_THRESHOLD, 0, &four)},
      {"active PHY list refused for the state",
       Answer(NdisRequestQueryInformation, OID_DOT11_ACTIVE_PHY_LIST, STATUS_INVALID_DEVICE_STATE, &four),
       Answer(NdisRequestQueryInformation, OID_DOT11_ACTIVE_PHY_LIST, NDIS_STATUS_BUFFER_OVERFLOW, &four)},
      {"association information refused for the state",
       Answer(NdisRequestQueryInformation, OID_DOT11_ENUM_ASSOCIATION_INFO, STATUS_INVALID_DEVICE_STATE, &four),
       Answer(NdisRequestQueryInformation, OID_DOT11_ENUM_ASSOCIATION_INFO, 0, &four)},
      {"current address not supported",
       Answer(NdisRequestQueryInformation, OID_DOT11_CURRENT_ADDRESS, NDIS_STATUS_NOT_SUPPORTED, &four),
       Answer(NdisRequestQueryInformation, OID_DOT11_CURRENT_ADDRESS, NDIS_STATUS_INVALID_LENGTH, &four)},
      {"exclude-unencrypted not supported",
       Answer(NdisRequestSetInformation, OID_DOT11_EXCLUDE_UNENCRYPTED, NDIS_STATUS_NOT_SUPPORTED, &four),
       Answer(NdisRequestSetInformation, OID_DOT11_EXCLUDE_UNENCRYPTED, STATUS_INVALID_DEVICE_STATE, &four)},
      {"reset without its status indication",
       [&] { auto c = Answer(NdisRequestMethod, OID_DOT11_RESET_REQUEST, 0, &reset); c.bytes_written = 0; return c; }(),
       [&] {
         // Runs while the array is being initialised, so from then on the bad reset answer points
         // at a valid confirmation too.
         std::memcpy(reset.data(), &confirm, sizeof(confirm));
         auto c = Answer(NdisRequestMethod, OID_DOT11_RESET_REQUEST, 0, &reset);
         c.bytes_written = 8;
         return c;
       }()},
      {"PHY id beyond the list accepted",
       Answer(NdisRequestSetInformation, OID_DOT11_CURRENT_PHY_ID, 0, &four),
       Answer(NdisRequestSetInformation, OID_DOT11_CURRENT_PHY_ID, NDIS_STATUS_INVALID_DATA, &four)},
      {"PMKID list above the cache accepted", Answer(NdisRequestSetInformation, OID_DOT11_PMKID_LIST, 0, &pmkids),
       Answer(NdisRequestSetInformation, OID_DOT11_PMKID_LIST, NDIS_STATUS_INVALID_LENGTH, &pmkids)},
      {"exemption list within the size refused",
       Answer(NdisRequestSetInformation, OID_DOT11_PRIVACY_EXEMPTION_LIST, NDIS_STATUS_INVALID_LENGTH, &exemptions),
       Answer(NdisRequestSetInformation, OID_DOT11_PRIVACY_EXEMPTION_LIST, STATUS_INVALID_DEVICE_STATE, &exemptions)},
      {"statistics without one PHY entry per PHY",
       [&] {
         auto c = Answer(NdisRequestQueryInformation, OID_DOT11_STATISTICS, 0, &stats);
         // One PHY entry is reported written while phy_count is 2. The buffer itself has room for
         // both.
         c.bytes_written = offsetof(DOT11_STATISTICS, PhyCounters) + sizeof(DOT11_PHY_FRAME_STATISTICS);
         return c;
       }(),
       [&] {
         auto c = Answer(NdisRequestQueryInformation, OID_DOT11_STATISTICS, 0, &stats);
         c.bytes_written = (ULONG)stats.size();
         return c;
       }()},
      {"another query refused for the state (a warning)",
       Answer(NdisRequestQueryInformation, OID_DOT11_DESIRED_SSID_LIST, STATUS_INVALID_DEVICE_STATE, &four),
       Answer(NdisRequestQueryInformation, OID_DOT11_DESIRED_SSID_LIST, 0, &four), true},
  };
  for (Case& c : cases) {
    // Clears the confirmation that building the good answer left in the shared buffer; without
    // this the bad answer would differ only in bytes_written. The case is found by its text, so a
    // new wording must be changed here, below and in the table.
    if (std::string(c.what) == "reset without its status indication") std::memset(reset.data(), 0, reset.size());
    const Findings bad = Check(c.bad);
    // The exact count also fails a bad answer that trips a second check besides its own.
    EXPECT_EQ(bad.violations.size(), c.warning ? 0u : 1u) << c.what;
    EXPECT_EQ(bad.warnings.size(), c.warning ? 1u : 0u) << c.what;
    if (std::string(c.what) == "reset without its status indication")
      std::memcpy(reset.data(), &confirm, sizeof(confirm));
    const Findings good = Check(c.good);
    EXPECT_TRUE(good.violations.empty()) << c.what << ": " << (good.violations.empty() ? "" : good.violations[0]);
    EXPECT_TRUE(good.warnings.empty()) << c.what;
  }
  // A reset whose indication has the wrong type.
  DOT11_STATUS_INDICATION other{3, 0};
  // Eight bytes are reported written, as in the good case, so the type alone can cause the
  // violation.
  std::memcpy(reset.data(), &other, sizeof(other));
  auto c = Answer(NdisRequestMethod, OID_DOT11_RESET_REQUEST, 0, &reset);
  c.bytes_written = 8;
  EXPECT_EQ(Check(c).violations.size(), 1u);
}

}  // namespace
