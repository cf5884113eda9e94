// A whole scripted run per chip against the log, summary and capture recorded from an earlier
// build: the JSON the host and kvsim write (field order, escapes, numbers) and the frames on the
// air stay byte for byte the same for the same seed. The world's second network has an SSID with
// quotes, a backslash, control characters, DEL and a non-ASCII letter.
// A change of what the run does (the driver's requests, the frames it sends) moves these files
// too: KV_UPDATE_GOLDEN=1 writes the run's files over them, to be read in the diff and committed
// with the change.
#include <openssl/evp.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "kvsim_test.h"
#include "testbed.h"

namespace {

const std::string kGolden = KV_SOURCE_DIR "/tests/kvsim/golden/";

std::string Sha256Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", digest[i]);
    hex += b;
  }
  return hex;
}

// The one field that measures the machine running the simulation, not the run.
std::string WithoutPeakRss(std::string summary) {
  const auto at = summary.find("\"peak_rss_mb\":");
  if (at != std::string::npos) summary.erase(at, summary.find('}', at) - at);
  return summary;
}

class Golden : public ::testing::TestWithParam<std::uint16_t> {};

TEST_P(Golden, RunWritesTheRecordedLogSummaryAndCapture) {
  const std::string chip = kvhost::ChipName(GetParam());
  const std::string base = kvsimtest::TempPath("golden_" + chip);
  auto r = kvsimtest::Kvsim({"run", kGolden + "run.json", "--chip", chip, "--log", base + ".log", "--pcap",
                             base + ".pcap", "--summary", base + ".json", "--brief"});
  ASSERT_EQ(r.rc, 0) << r.out << r.err;
  if (std::getenv("KV_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(kGolden + chip + ".log", std::ios::binary) << kvsimtest::ReadFile(base + ".log");
    std::ofstream(kGolden + chip + ".summary.json", std::ios::binary) << kvsimtest::ReadFile(base + ".json");
    std::ofstream(kGolden + chip + ".pcap.sha256", std::ios::binary) << Sha256Hex(kvsimtest::ReadFile(base + ".pcap")) << "\n";
  }
  EXPECT_EQ(kvsimtest::ReadFile(base + ".log"), kvsimtest::ReadFile(kGolden + chip + ".log"));
  const std::string summary = kvsimtest::ReadFile(base + ".json");
  EXPECT_NE(summary.find("\"peak_rss_mb\":"), std::string::npos) << summary;
  EXPECT_EQ(WithoutPeakRss(summary), WithoutPeakRss(kvsimtest::ReadFile(kGolden + chip + ".summary.json")));
  std::string pcap_hash = kvsimtest::ReadFile(kGolden + chip + ".pcap.sha256");
  pcap_hash.erase(pcap_hash.find_last_not_of("\n") + 1);
  EXPECT_EQ(Sha256Hex(kvsimtest::ReadFile(base + ".pcap")), pcap_hash);
}

INSTANTIATE_TEST_SUITE_P(Chips, Golden, ::testing::ValuesIn(kvhost::kChips),
                         [](const auto& i) { return kvhost::ChipName(i.param); });

}  // namespace
