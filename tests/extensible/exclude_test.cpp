// Excluding the access point in use, at each step of a connection attempt and once associated:
// the AP is dropped at once, the attempt closed with its completions before the request returns,
// the AP gets the frames of as far as the attempt went, and nothing of the attempt goes on.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "net80211/ieee80211_node.h"
#include "station_fixture.h"

namespace {

using stafake::L;

constexpr LONGLONG kAir = 2 * plat::kMs;

struct Step {
  const char* name;
  bool joins, answersAuth, answersAssoc;
  LONGLONG after;        // time from the connect request to the exclusion
  ULONG subState;        // where the attempt stands then
  const char* frames;    // what the AP gets when it is left
};

class Exclude : public statest::StationTest, public ::testing::WithParamInterface<Step> {
 protected:
  void SetUp() override {
    StationTest::SetUp();
    UseOpenNetwork();
    const Step& s = GetParam();
    // The AP: its beacon completes the join, it answers as the step says.
    L().on_join = [this, s](STA_BSS_ENTRY*) {
      if (s.joins)
        machine().After(kAir, "beacon", [this] { StaJoinComplete(sta_, NDIS_STATUS_SUCCESS); });
      else
        machine().After(1024 * plat::kMs, "join timer", [this] { StaJoinComplete(sta_, STATUS_UNSUCCESSFUL); });
    };
    L().on_send = [this, s](const stafake::Frame& f) {
      if (f.kind == "auth" && f.seq == 1 && s.answersAuth)
        machine().After(kAir, "auth", [this] { StaAuthResponseReceived(bss_node_.get(), 0, 2, 0, nullptr, 0); });
      if (f.kind == "assocreq" && s.answersAssoc) machine().After(kAir, "assocresp", [this] { AssocResponse(); });
    };
  }
  void TearDown() override {
    L().on_join = nullptr;
    L().on_send = nullptr;
    StationTest::TearDown();
    EXPECT_EQ(bss_node_->ni_refcnt, 1);
  }
  void AssocResponse() {
    std::vector<UCHAR> frame(24, 0);
    frame[0] = 0x10;
    const UCHAR fixed[] = {0x01, 0x00, 0, 0, 1, 0, 1, 4, 0x82, 0x84, 0x8b, 0x96};
    frame.insert(frame.end(), fixed, fixed + sizeof(fixed));
    wbuf wb;
    std::memset(&wb, 0, sizeof(wb));
    wb.begin = wb.data = frame.data();
    wb.len = static_cast<USHORT>(frame.size());
    StaAssocResponseReceived(bss_node_.get(), 1, 0, 1, frame.data() + 30, 6, &wb);
  }
  NDIS_STATUS ExcludeList(std::vector<std::vector<UCHAR>> macs) {
    std::vector<UCHAR> b(12 + 6 * macs.size());
    const ULONG n = static_cast<ULONG>(macs.size());
    std::memcpy(b.data() + 4, &n, 4);
    std::memcpy(b.data() + 8, &n, 4);
    for (size_t i = 0; i < macs.size(); ++i) std::memcpy(b.data() + 12 + 6 * i, macs[i].data(), 6);
    ULONG read = 0;
    NDIS_STATUS st = 0;
    Passive([&] { st = StaSetExcludedMacAddressList(sta_, reinterpret_cast<PDOT11_MAC_ADDRESS_LIST>(b.data()), &read); });
    return st;
  }
  std::vector<NDIS_STATUS> Codes() {
    std::vector<NDIS_STATUS> v;
    for (const auto& i : L().indications)
      if (i.code != NDIS_STATUS_DOT11_LINK_QUALITY) v.push_back(i.code);
    return v;
  }
  std::string Frames() {
    std::string s;
    for (const auto& f : L().sent) s += (s.empty() ? "" : " ") + f.kind + std::to_string(f.reason);
    return s;
  }

};

TEST_P(Exclude, TheApInUseIsDroppedAtOnceAndTheAttemptEndsWithIt) {
  const Step& s = GetParam();
  PSTA_BSS_ENTRY ap = Add(statest::GNetwork("kvnet", 1).Build());
  ASSERT_NE(ap, nullptr);
  Passive([&] { ASSERT_EQ(StaConnect(sta_), NDIS_STATUS_SUCCESS); });
  machine().RunFor(s.after);
  ASSERT_EQ(sta_->SubState, s.subState) << s.name;
  ASSERT_EQ(sta_->CurrentAp, ap);
  L().sent.clear();
  const size_t before = Codes().size();

  const std::vector<UCHAR> other(6, 0x42);
  EXPECT_EQ(ExcludeList({other, std::vector<UCHAR>(ap->Bssid, ap->Bssid + 6)}), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(sta_->Config.ExcludedMacCount, 2u);
  EXPECT_EQ(sta_->CurrentAp, nullptr);
  EXPECT_EQ(sta_->ConnectionState, STA_CONN_IDLE);
  EXPECT_EQ(sta_->SubState, STA_SUB_IDLE);
  EXPECT_EQ(sta_->RunningOperations, 0) << "nothing of the attempt still runs";
  EXPECT_EQ(ap->AssocState, STA_ASSOC_STATE_UNAUTHENTICATED);
  EXPECT_EQ(ap->RefCount, 1) << "the station's references went";
  EXPECT_EQ(Frames(), s.frames);
  // What the operating system saw opened is closed before the request returns.
  const std::vector<NDIS_STATUS> codes = Codes();
  const std::vector<NDIS_STATUS> closing(codes.begin() + static_cast<long>(before), codes.end());
  if (s.subState == STA_SUB_ASSOCIATED) {
    EXPECT_EQ(closing, (std::vector<NDIS_STATUS>{NDIS_STATUS_DOT11_DISASSOCIATION}));
  } else {
    EXPECT_EQ(closing, (std::vector<NDIS_STATUS>{NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION,
                                                 NDIS_STATUS_DOT11_CONNECTION_COMPLETION}));
  }

  // Nothing of the attempt goes on afterwards: no retransmission, no join, no indication.
  const size_t indicated = L().indications.size();
  L().sent.clear();
  machine().RunFor(5 * plat::kSec);
  EXPECT_EQ(Frames(), "");
  EXPECT_EQ(L().indications.size(), indicated);
  EXPECT_EQ(sta_->ConnectionState, STA_CONN_IDLE);
  // Again: nothing is left to drop.
  EXPECT_EQ(ExcludeList({std::vector<UCHAR>(ap->Bssid, ap->Bssid + 6)}), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(L().indications.size(), indicated);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, Exclude,
    ::testing::Values(Step{"Joining", false, true, true, 100 * plat::kMs, STA_SUB_JOINING, ""},
                      Step{"Authenticating", true, false, true, 500 * plat::kMs, STA_SUB_AUTHENTICATING, ""},
                      Step{"Associating", true, true, false, 100 * plat::kMs, STA_SUB_ASSOCIATING, "deauth3"},
                      Step{"Associated", true, true, true, 100 * plat::kMs, STA_SUB_ASSOCIATED, "disassoc8 deauth3"}),
    [](const ::testing::TestParamInfo<Step>& i) { return std::string(i.param.name); });

}  // namespace
