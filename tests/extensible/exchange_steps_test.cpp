// The authentication exchange's sequence rule, shared key's last frame, the silent AP's completion
// time, the AP's deauthentication and disassociation in every connect sub-state, and the roam
// threshold of each channel kind.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "net80211/ieee80211_node.h"
#include "net80211/ieee80211_var.h"
#include "station_fixture.h"

namespace {

using stafake::L;

// Drives the station's connect sequence against a scripted access point. The exchange tests
// install an answer for the station's authentication frames or leave the AP silent, start a
// connect, advance the simulated clock, and then read back the recorded frames, indications and
// sub-state. The last two tests skip the exchange and write station fields directly. Hooks and
// records live in the shared L() object, so they must be cleared between table rows and before
// teardown.
constexpr LONGLONG kAir = 2 * plat::kMs;

class ExchangeSteps : public statest::StationTest {
 protected:
  // The join hook schedules StaJoinComplete instead of calling it, so the station gets the result
  // from a later event and not from inside its own join request.
  void SetUp() override {
    StationTest::SetUp();
    UseOpenNetwork();
    sta_->Config.UnicastCipher = DOT11_CIPHER_ALGO_NONE;
    L().on_join = [this](STA_BSS_ENTRY*) {
      machine().After(kAir, "beacon", [this] { StaJoinComplete(sta_, NDIS_STATUS_SUCCESS); });
    };
    ap_ = Add(statest::GNetwork("kvnet").Build());
    ASSERT_NE(ap_, nullptr);
  }
  // The hooks go first because an answer may refer to locals of a test body that has already
  // returned. A count of 1 afterwards shows that the station gave back each node reference it
  // took.
  void TearDown() override {
    L().on_join = nullptr;
    L().on_send = nullptr;
    StationTest::TearDown();
    EXPECT_EQ(bss_node_->ni_refcnt, 1);
    sta_ = nullptr;
  }
  // The AP answers each authentication frame of the station's with `answer` (run after kAir).
  void AnswerAuth(std::function<void(const stafake::Frame&)> answer) {
    // Both the answer and the frame are captured by copy, since the scheduled event runs after
    // this callback has returned.
    L().on_send = [this, answer](const stafake::Frame& f) {
      if (f.kind == "auth") machine().After(kAir, "auth", [answer, f] { answer(f); });
    };
  }
  void Auth(USHORT algorithm, USHORT seq, USHORT status, const std::vector<UCHAR>& challenge = {}) {
    StaAuthResponseReceived(bss_node_.get(), algorithm, seq, status, challenge.empty() ? nullptr : challenge.data(),
                            static_cast<ULONG>(challenge.size()));
  }
  void Connect() {
    NDIS_STATUS st = 0;
    Passive([&] { st = StaConnect(sta_); });
    ASSERT_EQ(st, NDIS_STATUS_SUCCESS);
  }
  // The records are cleared after StaDisconnect, so that whatever the disconnect itself sends or
  // indicates is not counted in the next table row.
  void Disconnect() {
    Passive([&] { StaDisconnect(sta_); });
    L().indications.clear();
    L().sent.clear();
  }
  std::vector<ULONG> AssocCompletions() {
    std::vector<ULONG> v;
    for (const auto& i : stafake::Of(NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION)) {
      ULONG s = 0;
      // The status is copied out with memcpy because the indication is kept as plain bytes, with
      // no alignment promised for a ULONG at that offset.
      std::memcpy(&s, i.bytes.data() + offsetof(DOT11_ASSOCIATION_COMPLETION_PARAMETERS, uStatus), 4);
      v.push_back(s);
    }
    return v;
  }
  std::vector<USHORT> AuthSequences() {
    std::vector<USHORT> v;
    for (const auto& f : stafake::SentOf("auth")) v.push_back(f.seq);
    return v;
  }

  PSTA_BSS_ENTRY ap_ = nullptr;
};

TEST_F(ExchangeSteps, OnlyTheExpectedTransactionNumberMovesOpenSystemOn) {
  // The wrong numbers come first and 2 last, so the pass that succeeds also shows that the dropped
  // frames left nothing behind to block a later connect.
  for (USHORT seq : {1, 3, 4, 2}) {
    SCOPED_TRACE(seq);
    AnswerAuth([this, seq](const stafake::Frame&) { Auth(0, seq, 0); });
    Connect();
    machine().RunFor(100 * plat::kMs);
    if (seq == 2) {
      EXPECT_EQ(stafake::SentOf("assocreq").size(), 1u);
      EXPECT_EQ(sta_->SubState, STA_SUB_ASSOCIATING);
    } else {
      EXPECT_TRUE(stafake::SentOf("assocreq").empty()) << "the frame is dropped";
      EXPECT_EQ(sta_->SubState, STA_SUB_AUTHENTICATING);
      EXPECT_EQ(ap_->AssocState, STA_ASSOC_STATE_UNAUTHENTICATED);
    }
    Disconnect();
  }
}

TEST_F(ExchangeSteps, SharedKeyEndsWithTheStatusOfTheFourthFrame) {
  sta_->Config.AuthAlgorithm = DOT11_AUTH_ALGO_80211_SHARED_KEY;
  const std::vector<UCHAR> challenge(128, 0x5A);
  // A refusal is reported as 0x30000 plus the frame's status: 15 gives 0x3000F and 1 gives
  // 0x30001. Status 0 gives no completion here, because the association request that follows is
  // never answered.
  const struct {
    USHORT status4;
    std::vector<ULONG> completions;
    size_t assocRequests;
  } rows[] = {{0, {}, 1}, {15, {0x3000F}, 0}, {1, {0x30001}, 0}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.status4);
    AnswerAuth([this, &challenge, &row](const stafake::Frame& f) {
      if (f.seq == 1) Auth(1, 2, 0, challenge);
      if (f.seq == 3) Auth(1, 4, row.status4);
    });
    Connect();
    machine().RunFor(100 * plat::kMs);
    const auto auth = stafake::SentOf("auth");
    // Must be an ASSERT: the next lines index auth[1].
    ASSERT_GE(auth.size(), 2u);
    EXPECT_EQ(auth[1].seq, 3);
    EXPECT_EQ(auth[1].body, challenge) << "the challenge goes back as received";
    EXPECT_EQ(AssocCompletions(), row.completions);
    EXPECT_EQ(stafake::SentOf("assocreq").size(), row.assocRequests);
    Disconnect();
  }
}

TEST_F(ExchangeSteps, AMissingFourthFrameRestartsTheExchangeUntilTheAttemptFails) {
  sta_->Config.AuthAlgorithm = DOT11_AUTH_ALGO_80211_SHARED_KEY;
  const std::vector<UCHAR> challenge(128, 0x33);
  AnswerAuth([this, &challenge](const stafake::Frame& f) {
    if (f.seq == 1) Auth(1, 2, 0, challenge);
    // A second sequence-2 frame while sequence 4 is awaited is not answered again.
    if (f.seq == 3) Auth(1, 2, 0, challenge);
  });
  Connect();
  // Half a second is still inside the first round, so a third frame here would mean the repeated
  // sequence 2 had been answered.
  machine().RunFor(500 * plat::kMs);
  EXPECT_EQ(AuthSequences(), (std::vector<USHORT>{1, 3}));
  machine().RunFor(6 * plat::kSec);
  // Four rounds of sequence 1 and 3 make up the whole attempt; only then does the single
  // completion arrive.
  EXPECT_EQ(AuthSequences(), (std::vector<USHORT>{1, 3, 1, 3, 1, 3, 1, 3}));
  EXPECT_EQ(AssocCompletions(), (std::vector<ULONG>{DOT11_ASSOC_STATUS_UNREACHABLE}));
  EXPECT_TRUE(stafake::SentOf("assocreq").empty());
}

TEST_F(ExchangeSteps, ASilentApEndsTheTryFourSecondsAfterTheFirstFrame) {
  Connect();
  ASSERT_TRUE(machine().RunUntil([] { return !stafake::Of(NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION).empty(); },
                                 10 * plat::kSec));
  const auto auth = stafake::SentOf("auth");
  ASSERT_EQ(auth.size(), 4u);
  // RunUntil stops at the completion, so Now() is its time. Counting from the first authentication
  // frame leaves out the join, which takes kAir before it.
  EXPECT_EQ(machine().Now() - auth[0].at, 4000 * plat::kMs);
  EXPECT_EQ(AssocCompletions(), (std::vector<ULONG>{DOT11_ASSOC_STATUS_UNREACHABLE}));
}

// Frames from the AP in each sub-state short of an association (the associated case drops the link,
// see the connection tests): the sub-state they leave and no frame or indication.
TEST_F(ExchangeSteps, DeauthenticationAndDisassociationInEachSubState) {
  // Deauthentication takes each sub-state from authenticated onward back to deauthenticated, while
  // disassociation changes only the accepted association. Earlier sub-states ignore both frames.
  const struct {
    ULONG sub;
    ULONG afterDeauth, afterDisassoc;
  } rows[] = {
      {STA_SUB_IDLE, STA_SUB_IDLE, STA_SUB_IDLE},
      {STA_SUB_JOINING, STA_SUB_JOINING, STA_SUB_JOINING},
      {STA_SUB_JOINED, STA_SUB_JOINED, STA_SUB_JOINED},
      {STA_SUB_DEAUTHENTICATED, STA_SUB_DEAUTHENTICATED, STA_SUB_DEAUTHENTICATED},
      {STA_SUB_AUTHENTICATING, STA_SUB_AUTHENTICATING, STA_SUB_AUTHENTICATING},
      {STA_SUB_AUTHENTICATED, STA_SUB_DEAUTHENTICATED, STA_SUB_AUTHENTICATED},
      {STA_SUB_DISASSOCIATED, STA_SUB_DEAUTHENTICATED, STA_SUB_DISASSOCIATED},
      {STA_SUB_ASSOCIATING, STA_SUB_DEAUTHENTICATED, STA_SUB_ASSOCIATING},
      {STA_SUB_ASSOC_ACCEPTED, STA_SUB_DEAUTHENTICATED, STA_SUB_DISASSOCIATED},
  };
  for (ULONG conn : {STA_CONN_CONNECTING, STA_CONN_CONNECTED, STA_CONN_IDLE}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(testing::Message() << "connection " << conn << " sub-state " << row.sub);
      for (bool deauth : {true, false}) {
        sta_->ConnectionState = conn;
        sta_->SubState = row.sub;
        // Reset on each pass, so a 6 left by an earlier deauthentication cannot satisfy the check
        // below.
        sta_->PeerDeauthReason = 0;
        AtDispatch([&] {
          if (deauth) StaDeauthReceived(sta_, 6);
          else StaDisassocReceived(bss_node_.get(), 4);
        });
        // Below STA_CONN_CONNECTING the frame must leave the sub-state as it was; from there on
        // the table decides.
        const ULONG expect = conn < STA_CONN_CONNECTING ? row.sub : deauth ? row.afterDeauth : row.afterDisassoc;
        EXPECT_EQ(sta_->SubState, expect) << (deauth ? "deauthentication" : "disassociation");
        // The reason is checked only where this frame caused the move, which leaves out the row
        // that already starts deauthenticated.
        if (deauth && expect == STA_SUB_DEAUTHENTICATED && row.sub != STA_SUB_DEAUTHENTICATED) {
          EXPECT_EQ(sta_->PeerDeauthReason, 6);
        }
        EXPECT_TRUE(L().sent.empty());
        EXPECT_TRUE(L().indications.empty());
        EXPECT_EQ(sta_->RunningOperations, 0);
      }
    }
  }
  // These states were written, not reached, so idle is put back before teardown runs on the
  // station.
  sta_->ConnectionState = STA_CONN_IDLE;
  sta_->SubState = STA_SUB_IDLE;
}

TEST_F(ExchangeSteps, TheRoamThresholdFollowsTheBssChannelKind) {
  // Three different values, so the threshold that takes effect shows which setting was chosen.
  sta_->RoamRssiA = 30;
  sta_->RoamRssiB = 20;
  sta_->RoamRssiBOnly = 10;
  // Rows with mixed flags fix the precedence. 0x1E0 combines 0x140 (5 GHz OFDM) with 0xA0 (2.4 GHz
  // CCK) and must use RoamRssiA, 30; 0xE0 combines 0xA0 with 0xC0 (2.4 GHz OFDM) and must use
  // RoamRssiBOnly, 10.
  const struct {
    const char* name;
    ULONG flags;
    LONG threshold;
  } rows[] = {
      {"5 GHz OFDM", 0x140, 30},
      {"5 GHz static turbo", 0x150, 30},
      {"5 GHz OFDM before 2.4 GHz CCK", 0x1E0, 30},
      {"2.4 GHz CCK", 0xA0, 10},
      {"2.4 GHz CCK before OFDM", 0xE0, 10},
      {"2.4 GHz OFDM", 0xC0, 20},
      {"2.4 GHz dynamic CCK-OFDM", 0x480, 20},
      {"5 GHz HT", 0x10100, 30},
      {"2.4 GHz HT", 0x40080, 20},
      {"2.4 GHz without a modulation", 0x80, STA_LINK_NONE},
      {"5 GHz without a modulation", 0x100, STA_LINK_NONE},
  };
  ieee80211_channel chan{};
  sta_->Ic.ic_bsschan = &chan;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    chan.chan_flags = row.flags;
    L().bss_beacon_db = row.threshold - 1;
    EXPECT_FALSE(StaIsLinkAboveRoamThreshold(sta_)) << "one below";
    L().bss_beacon_db = row.threshold;
    EXPECT_TRUE(StaIsLinkAboveRoamThreshold(sta_)) << "at the threshold";
  }
  chan.chan_flags = 0x140;
  // A beacon strength of STA_LINK_NONE must pass even against a threshold of 400.
  L().bss_beacon_db = STA_LINK_NONE;
  sta_->RoamRssiA = 400;
  EXPECT_TRUE(StaIsLinkAboveRoamThreshold(sta_)) << "no link value yet";
  // The channel is a local of this test, so the station must not keep pointing at it.
  sta_->Ic.ic_bsschan = nullptr;
}

}  // namespace
