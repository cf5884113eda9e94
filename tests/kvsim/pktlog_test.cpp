// `kvsim pktlog` over the real stack: the log started and read through the private requests
// around a run, each record decoded on its own line, and the counts matching what the run did:
// one rate choice and one update per unicast data frame, a transmit-control and a transmit-status
// record per frame sent, receive records for what the access point sent.
#include <cstdio>
#include <string>

#include "kvsim_test.h"
#include "testbed.h"

namespace {

using kvsimtest::Kvsim;

constexpr const char* kWorld = R"({
  "medium": { "path_loss_db": 60, "noise_stddev_db": 0 },
  "access_points": [
    { "ssid": "kvhome", "bssid": "02:00:00:00:01:01", "channel": 6, "security": "wpa2",
      "passphrase": "correct horse battery", "path_loss_db": 60 }
  ]
})";

struct Counts {
  int txctl = -1, txstatus = -1, rx = -1, find = -1, update = -1;
};

Counts CountsOf(const std::string& out) {
  Counts c;
  const auto at = out.find("records: ");
  if (at != std::string::npos)
    std::sscanf(out.c_str() + at, "records: %d tx-control, %d tx-status, %d rx, %d rate-find, %d rate-update", &c.txctl,
                &c.txstatus, &c.rx, &c.find, &c.update);
  return c;
}

int Lines(const std::string& out, const std::string& record) {
  int n = 0;
  for (std::size_t at = 0; (at = out.find("  " + record + " ", at)) != std::string::npos; ++at) n++;
  return n;
}

class Pktlog : public ::testing::TestWithParam<std::uint16_t> {
 protected:
  std::string world_ = kvsimtest::WriteTemp("pktlog-world.json", kWorld);
  std::string chip_ = kvhost::ChipName(GetParam());
};

TEST_P(Pktlog, PrintsEveryRecordOfTheRunDecodedWithCountsThatMatchTheTraffic) {
  auto r = Kvsim({"pktlog", "--world", world_, "--chip", chip_, "--ssid", "kvhome", "--passphrase",
                  "correct horse battery", "--traffic", "ping:3"});
  ASSERT_EQ(r.rc, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("packet log: magic 7735225, version 10008"), std::string::npos) << r.out;
  const Counts c = CountsOf(r.out);
  EXPECT_EQ(c.find, 3) << "one choice per echo request\n" << r.out;
  EXPECT_EQ(c.update, c.find) << "one update per completion";
  EXPECT_EQ(c.txctl, c.txstatus);
  EXPECT_GE(c.txctl, 3);
  EXPECT_GE(c.rx, 3) << "the echo replies at least";
  EXPECT_EQ(Lines(r.out, "rate-find"), c.find);
  EXPECT_EQ(Lines(r.out, "rate-update"), c.update);
  EXPECT_EQ(Lines(r.out, "tx-control"), c.txctl);
  EXPECT_EQ(Lines(r.out, "rx"), c.rx);
  EXPECT_EQ(r.out.find("record shorter than its type"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("unknown record type"), std::string::npos) << r.out;
  // The requests to the access point and their completions, decoded.
  EXPECT_NE(r.out.find("dst ..01:01"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("rate index 0 success, retries 0, ack rssi 0"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("driver checks: clean"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Chips, Pktlog, ::testing::ValuesIn(kvhost::kChips),
                         [](const auto& info) { return kvhost::ChipName(info.param); });

TEST(PktlogCounts, OnlyTheCountsAndUsageErrorsExitTwo) {
  const std::string world = kvsimtest::WriteTemp("pktlog-world.json", kWorld);
  auto r = Kvsim({"pktlog", "--world", world, "--chip", "kv3301", "--ssid", "kvhome", "--passphrase",
                  "correct horse battery", "--counts"});
  ASSERT_EQ(r.rc, 0) << r.out << r.err;
  EXPECT_EQ(CountsOf(r.out).find, 4) << "ping:4 when no traffic is given\n" << r.out;
  EXPECT_EQ(Lines(r.out, "rate-find"), 0) << "no record lines";
  auto bad = Kvsim({"pktlog", "--world", world, "--chip", "kv3301", "--ssid", "kvhome", "--traffic", "ping"});
  EXPECT_EQ(bad.rc, 2);
  EXPECT_NE(bad.err.find("--traffic"), std::string::npos) << bad.err;
}

}  // namespace
