// Infrastructure connections, their exchanges and teardowns over the test 802.11 layer: the
// access points answer the station's frames on the machine's clock.
#include <gtest/gtest.h>
#include <platform/faults.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "net80211/ieee80211_input.h"
#include "net80211/ieee80211_node.h"
#include "station_fixture.h"

namespace {

using stafake::L;

// A complete open exchange waits for three answers: beacon, authentication and association. They
// add about 6 ms of machine time, so the 100 ms most tests run after Connect leave ample room.
constexpr LONGLONG kAir = 2 * plat::kMs;  // an answer's delay

// What an access point of the test does with the station's frames.
struct ApScript {
  // Ties the script to its BSS entry: Ap builds the network with this byte, and OnJoin looks the
  // script up by Bssid[5].
  std::uint8_t last = 1;     // last byte of its address
  bool joins = true;         // its beacon arrives (else the join times out after 1,024 ms)
  LONGLONG beaconAfter = 0;  // when it arrives (0: after kAir); < 0: the join waits until expired
  bool answersAuth = true;
  USHORT authStatus = 0;
  // Algorithm number put in the authentication response. The station asks for open authentication
  // (0), and the WrongAlgorithm row shows that a response with 1 counts as no answer at all.
  USHORT authAlgorithm = 0;
  bool answersAssoc = true;
  USHORT assocStatus = 0;
  // Sent as given, including the two top bits, so that a test can check how the station masks the
  // field and limits its range.
  USHORT aid = 1;
};

// The fixture plays the access points. The fake layer reports a join to OnJoin, which picks the
// AP's script and schedules the join's completion; each frame sent goes to OnSend, which schedules
// the scripted response. Answers are posted with machine().After, so they reach the station after
// its own call has returned and while the test advances the clock. A test describes its APs with
// Ap, starts with Connect, runs the machine and reads the indications through Story and Statuses.
class ConnectTest : public statest::StationTest {
 protected:
  // The base set-up comes first, and the hooks are installed on top of it. Both capture this,
  // which is why TearDown clears them before the fixture goes away.
  void SetUp() override {
    StationTest::SetUp();
    UseOpenNetwork();
    L().on_join = [this](STA_BSS_ENTRY* e) { OnJoin(e->Bssid[5]); };
    L().on_send = [this](const stafake::Frame& f) { OnSend(f); };
  }
  // The hooks go first, so that frames or joins caused by the base teardown are not answered. The
  // node's count is read after that teardown and must be back at 1: any reference the station took
  // during a test has to be returned by then.
  void TearDown() override {
    L().on_join = nullptr;
    L().on_send = nullptr;
    StationTest::TearDown();
    EXPECT_EQ(bss_node_->ni_refcnt, 1);
    sta_ = nullptr;
  }

  // Registers the script and adds the matching BSS entry. Script returns the first match, so a
  // second AP with the same last byte would be answered by the earlier script; tests that loop
  // over cases clear scripts_ before they call this again.
  PSTA_BSS_ENTRY Ap(const ApScript& s, LONG rssi = 40) {
    scripts_.push_back(s);
    return Add(statest::GNetwork("kvnet", s.last).Build(), rssi);
  }
  // The pointer refers into scripts_ and is valid until the vector grows or is cleared. Use it
  // within the same callback and copy the script for anything that runs later.
  const ApScript* Script(std::uint8_t last) {
    for (const ApScript& s : scripts_)
      if (s.last == last) return &s;
    return nullptr;
  }

  // A join ends in one of three ways: held until the layer expires it, completed by a beacon after
  // a delay, or failed by the 1,024 ms timer. An AP without a script takes the last way, so
  // clearing scripts_ makes a known AP fall silent.
  void OnJoin(std::uint8_t last) {
    joined_ = last;
    const ApScript* s = Script(last);
    if (s != nullptr && s->joins && s->beaconAfter < 0) {
      // No timer is armed here: the join stays open until the layer expires it, which lets a test
      // see whether the station itself cuts the wait short.
      L().on_expire_join = [this] { StaJoinComplete(sta_, STATUS_UNSUCCESSFUL); };
    } else if (s != nullptr && s->joins) {
      machine().After(s->beaconAfter != 0 ? s->beaconAfter : kAir, "beacon",
                      [this] { StaJoinComplete(sta_, NDIS_STATUS_SUCCESS); });
    } else {
      machine().After(1024 * plat::kMs, "join timer", [this] { StaJoinComplete(sta_, STATUS_UNSUCCESSFUL); });
    }
  }
  // The AP is taken from the last join, not from the frame's addresses, so a frame is answered as
  // the AP joined most recently would answer it. Without a script there is no answer.
  void OnSend(const stafake::Frame& f) {
    const ApScript* s = Script(joined_);
    if (s == nullptr) return;
    if (f.kind == "auth" && f.seq == 1 && s->answersAuth) {
      // Copied by value because the answer runs 2 ms later, when the test may have cleared or
      // extended scripts_ and left the pointer dangling.
      const ApScript copy = *s;
      machine().After(kAir, "auth", [this, copy] {
        // The 2 is the transaction number of the response to the station's frame 1.
        StaAuthResponseReceived(bss_node_.get(), copy.authAlgorithm, 2, copy.authStatus, nullptr, 0);
      });
    } else if (f.kind == "assocreq" && s->answersAssoc) {
      const ApScript copy = *s;
      machine().After(kAir, "assocresp", [this, copy] { AssocResponse(copy.assocStatus, copy.aid); });
    }
  }
  // An association response from the AP: header, capability, status, AID, rates.
  void AssocResponse(USHORT status, USHORT aid) {
    // The 24 zero bytes stand for the management header; of these, just the first is filled in,
    // with the type and subtype of an association response.
    std::vector<UCHAR> frame(24, 0);
    frame[0] = 0x10;
    // The 16-bit fields are little-endian: status 17 becomes 0x11 0x00, and AID 0xC7D7 becomes
    // 0xD7 0xC7. The last six bytes are the supported rates element: id 1, length 4 and four
    // rates.
    const UCHAR fixed[] = {0x01, 0x00, static_cast<UCHAR>(status), static_cast<UCHAR>(status >> 8),
                           static_cast<UCHAR>(aid), static_cast<UCHAR>(aid >> 8), 1, 4, 0x82, 0x84, 0x8b, 0x96};
    frame.insert(frame.end(), fixed, fixed + sizeof(fixed));
    wbuf wb;
    std::memset(&wb, 0, sizeof(wb));
    // The wbuf borrows the vector's storage, which is gone when this function returns, so the
    // station has to finish with the frame inside the call below.
    wb.begin = wb.data = frame.data();
    wb.len = static_cast<USHORT>(frame.size());
    // The elements start at 30: 24 bytes of header and 2 each for capability, status and AID.
    // Their length is 6, the whole rates element. Status and AID are also passed as arguments and
    // must agree with the bytes in the frame.
    StaAssocResponseReceived(bss_node_.get(), 1, status, aid, frame.data() + 30, 6, &wb);
  }

  // The result tells whether the request was accepted, not whether the station got connected. The
  // outcome arrives later through the indications, once the test has run the machine.
  NDIS_STATUS Connect() {
    NDIS_STATUS st = 0;
    Passive([&] { st = StaConnect(sta_); });
    return st;
  }
  // Status words of the indications with that code (the word after the header, or after the
  // address for the association completion).
  std::vector<ULONG> Statuses(NDIS_STATUS code) {
    std::vector<ULONG> v;
    // The roaming start and disassociation indications carry a reason where the others have a
    // status, so each has its own offset. A code not named here is read right after the object
    // header.
    const size_t at = code == NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION
                          ? offsetof(DOT11_ASSOCIATION_COMPLETION_PARAMETERS, uStatus)
                      : code == NDIS_STATUS_DOT11_ROAMING_START ? offsetof(DOT11_ROAMING_START_PARAMETERS, uRoamingReason)
                      : code == NDIS_STATUS_DOT11_DISASSOCIATION ? offsetof(DOT11_DISASSOCIATION_PARAMETERS, uReason)
                                                                 : sizeof(NDIS_OBJECT_HEADER);
    for (const auto& i : stafake::Of(code)) {
      ULONG s = 0;
      // A payload too short for the word is entered as 0, which keeps one entry per indication.
      // The copy avoids any assumption about the alignment of the byte buffer.
      if (i.bytes.size() >= at + 4) std::memcpy(&s, i.bytes.data() + at, 4);
      v.push_back(s);
    }
    return v;
  }
  // The indications in order, by short name.
  std::vector<std::string> Story() {
    // An indication without a short name is entered as its hex code, so an unexpected one breaks
    // an exact comparison instead of passing unnoticed.
    std::vector<std::string> v;
    for (const auto& i : L().indications) {
      switch (i.code) {
        case NDIS_STATUS_DOT11_CONNECTION_START: v.push_back("CONNECTION_START"); break;
        case NDIS_STATUS_DOT11_CONNECTION_COMPLETION: v.push_back("CONNECTION_COMPLETION"); break;
        case NDIS_STATUS_DOT11_ASSOCIATION_START: v.push_back("ASSOCIATION_START"); break;
        case NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION: v.push_back("ASSOCIATION_COMPLETION"); break;
        case NDIS_STATUS_DOT11_ROAMING_START: v.push_back("ROAMING_START"); break;
        case NDIS_STATUS_DOT11_ROAMING_COMPLETION: v.push_back("ROAMING_COMPLETION"); break;
        case NDIS_STATUS_DOT11_DISASSOCIATION: v.push_back("DISASSOCIATION"); break;
        case NDIS_STATUS_DOT11_LINK_QUALITY: v.push_back("LINK_QUALITY"); break;
        case NDIS_STATUS_DOT11_SCAN_CONFIRM: v.push_back("SCAN_CONFIRM"); break;
        default: v.push_back(stafake::Hex(i.code));
      }
    }
    return v;
  }

  // Scripts of the APs that currently answer. Clearing it silences them without removing their BSS
  // entries from the station.
  std::vector<ApScript> scripts_;
  // Last address byte of the AP joined most recently; OnSend chooses the answering script by it.
  std::uint8_t joined_ = 0;
};

TEST_F(ConnectTest, AnOpenNetworkConnectsWithOneExchangeOfEachKind) {
  // The AID goes out as 0xC7D7, with both top bits set. Masking them off leaves 0x07D7, which is
  // 2007, the highest association id 802.11 allows.
  PSTA_BSS_ENTRY ap = Ap({.aid = 0xC000 | 2007});
  ASSERT_NE(ap, nullptr);
  EXPECT_EQ(Connect(), NDIS_STATUS_SUCCESS);
  machine().RunFor(100 * plat::kMs);
  // An exact match of the whole list: it fixes the order and also rules out repeated or additional
  // indications, and the link quality has to come after the connection's completion.
  EXPECT_EQ(Story(), (std::vector<std::string>{"CONNECTION_START", "ASSOCIATION_START", "ASSOCIATION_COMPLETION",
                                               "CONNECTION_COMPLETION", "LINK_QUALITY"}));
  EXPECT_EQ(Statuses(NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION), (std::vector<ULONG>{0}));
  EXPECT_EQ(Statuses(NDIS_STATUS_DOT11_CONNECTION_COMPLETION), (std::vector<ULONG>{0}));
  EXPECT_EQ(sta_->ConnectionState, STA_CONN_CONNECTED);
  EXPECT_EQ(sta_->SubState, STA_SUB_ASSOCIATED);
  EXPECT_EQ(sta_->CurrentAp, ap);
  EXPECT_EQ(sta_->Config.AssociationId, 2007);  // the top bits of the field are cleared
  EXPECT_EQ(ap->AssocState, STA_ASSOC_STATE_ASSOCIATED);
  EXPECT_FALSE(L().built_reassoc);
  EXPECT_EQ(stafake::SentOf("auth").size(), 1u);
  EXPECT_EQ(stafake::SentOf("assocreq").size(), 1u);
  EXPECT_EQ(sta_->RunningOperations, 0);
  EXPECT_TRUE(stafake::Called("Hw11JoinBss:10"));
  EXPECT_TRUE(stafake::Called("Hw11CompleteAssociation:0x0"));
  EXPECT_TRUE(stafake::Called("Hw11DeleteNonStaticKeys"));

  // Disconnect: disassociation 8 and deauthentication 3 on the air, DISASSOCIATION 7.
  L().indications.clear();
  // Cleared so that indexes 0 and 1 below are the frames of the disconnect and not those of the
  // connect.
  L().sent.clear();
  NDIS_STATUS st = 0;
  Passive([&] { st = StaDisconnect(sta_); });
  EXPECT_EQ(st, NDIS_STATUS_SUCCESS);
  ASSERT_EQ(L().sent.size(), 2u);
  EXPECT_EQ(L().sent[0].kind + std::to_string(L().sent[0].reason), "disassoc8");
  EXPECT_EQ(L().sent[1].kind + std::to_string(L().sent[1].reason), "deauth3");
  EXPECT_EQ(Statuses(NDIS_STATUS_DOT11_DISASSOCIATION), (std::vector<ULONG>{DOT11_ASSOC_STATUS_DISASSOCIATED_BY_OS}));
  EXPECT_EQ(sta_->ConnectionState, STA_CONN_IDLE);
  EXPECT_EQ(sta_->CurrentAp, nullptr);
  // The entry outlives the connection, but the station must not keep a reference from its time as
  // the current AP.
  EXPECT_EQ(ap->RefCount, 1);
}

// Association information: an empty list without an access point, the AP while associated.
TEST_F(ConnectTest, AssociationInfoListsTheApOnlyWhileAssociated) {
  // Room for the list's 16 bytes before the first entry and for exactly one entry. The alignment
  // makes the casts below valid for the structures' wider fields.
  alignas(8) UCHAR buf[16 + sizeof(DOT11_ASSOCIATION_INFO_EX)];
  auto* list = reinterpret_cast<DOT11_ASSOCIATION_INFO_LIST*>(buf);
  const auto* info = reinterpret_cast<const DOT11_ASSOCIATION_INFO_EX*>(buf + 16);
  const auto query = [&] {
    // Filled with a non-zero pattern before each query, so a count of 0 proves that the call wrote
    // it, and values left by an earlier query cannot satisfy the checks.
    std::memset(buf, 0xAB, sizeof buf);
    return StaEnumAssociationInfo(sta_, list, sizeof buf);
  };
  ASSERT_EQ(query(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(list->uNumOfEntries, 0u);
  EXPECT_EQ(list->uTotalNumOfEntries, 0u);

  PSTA_BSS_ENTRY ap = Ap({.aid = 5});
  ASSERT_NE(ap, nullptr);
  ASSERT_EQ(Connect(), NDIS_STATUS_SUCCESS);
  machine().RunFor(100 * plat::kMs);
  ASSERT_EQ(sta_->SubState, STA_SUB_ASSOCIATED);
  ASSERT_EQ(query(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(list->uNumOfEntries, 1u);
  EXPECT_EQ(list->uTotalNumOfEntries, 1u);
  EXPECT_EQ(std::memcmp(info->BSSID, ap->Bssid, 6), 0);
  EXPECT_EQ(std::memcmp(info->PeerMacAddress, ap->TransmitterAddress, 6), 0);
  EXPECT_EQ(info->usAssociationID, 5);
  EXPECT_EQ(info->dot11AssociationState, dot11_assoc_state_auth_assoc);

  // After the disconnect the same query must again succeed with an empty list: having no AP is a
  // normal answer and not an error.
  Passive([&] { StaDisconnect(sta_); });
  ASSERT_EQ(query(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(list->uNumOfEntries, 0u);
  EXPECT_EQ(ap->RefCount, 1);
}

// One try per row: the first AP fails as the row says, the second connects.
struct Attempt {
  const char* name;
  ApScript first;
  ULONG status;        // the first's ASSOCIATION_COMPLETION
  size_t authFrames;   // authentication frames sent to the first
};

// ConnectTest is already a gtest fixture, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class AttemptTable : public ConnectTest, public ::testing::WithParamInterface<Attempt> {};

TEST_P(AttemptTable, TheFirstCandidateFailsWithItsStatusAndTheSecondConnects) {
  const Attempt& a = GetParam();
  // The row is const, so its script is copied, and the address byte is fixed to 1 to keep it apart
  // from the second AP's 2.
  ApScript first = a.first;
  first.last = 1;
  PSTA_BSS_ENTRY one = Ap(first, 60);  // stronger: tried first
  PSTA_BSS_ENTRY two = Ap({.last = 2}, 30);
  ASSERT_NE(one, nullptr);
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(Connect(), NDIS_STATUS_SUCCESS);
  // Long enough for the rows that end by timeouts, such as four authentication frames one second
  // apart, and for the second AP's exchange after them.
  machine().RunFor(7 * plat::kSec);
  // The order matters: the first AP's failure, then the second's success. The connection itself
  // reports one completion with 0, because a failed candidate does not fail the attempt while
  // another is left.
  EXPECT_EQ(Statuses(NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION), (std::vector<ULONG>{a.status, 0}));
  EXPECT_EQ(Statuses(NDIS_STATUS_DOT11_CONNECTION_COMPLETION), (std::vector<ULONG>{0}));
  EXPECT_EQ(sta_->CurrentAp, two);
  // One failed try raises the count by 2, not by 1; losing an established association does the
  // same in a later test.
  EXPECT_EQ(one->FailureCount, 2);
  EXPECT_EQ(one->AssocState, STA_ASSOC_STATE_UNAUTHENTICATED);
  EXPECT_EQ(one->RefCount, 1);
  // Authentication frames of the first try; the second AP answered its first frame.
  EXPECT_EQ(stafake::SentOf("auth").size(), a.authFrames + 1) << a.name;
  EXPECT_EQ(sta_->RunningOperations, 0);
}

// A refusal by the AP is reported as 0x30000 plus its status: 13 gives 0x3000D and 17 gives
// 0x30011. AID 2008 is one above the limit, so the station rejects a response whose own status is
// 0 and reports 0x30001. A response with the wrong algorithm is ignored, hence the same four
// frames and status as with silence. A join that times out ends the try before any authentication
// frame, hence 0.
INSTANTIATE_TEST_SUITE_P(
    Tries, AttemptTable,
    ::testing::Values(Attempt{"AuthRefused", {.authStatus = 13}, 0x3000D, 1},
                      Attempt{"AuthSilent", {.answersAuth = false}, DOT11_ASSOC_STATUS_UNREACHABLE, 4},
                      Attempt{"WrongAlgorithm", {.authAlgorithm = 1}, DOT11_ASSOC_STATUS_UNREACHABLE, 4},
                      Attempt{"AssocRefused", {.assocStatus = 17}, 0x30011, 1},
                      Attempt{"AssocSilent", {.answersAssoc = false}, DOT11_ASSOC_STATUS_UNREACHABLE, 1},
                      Attempt{"Aid2008", {.aid = 2008}, 0x30001, 1},
                      Attempt{"JoinTimesOut", {.joins = false}, DOT11_ASSOC_STATUS_SYSTEM_ERROR, 0}),
    [](const ::testing::TestParamInfo<Attempt>& i) { return std::string(i.param.name); });

TEST_F(ConnectTest, SilentAuthenticationSendsFourFramesOneSecondApart) {
  Ap({.answersAuth = false});
  Connect();
  machine().RunFor(6 * plat::kSec);
  auto auth = stafake::SentOf("auth");
  // The first frame and three repeats. With a single candidate, its failure also exhausts the
  // list, which is the completion expected below.
  ASSERT_EQ(auth.size(), 4u);
  for (size_t i = 1; i < auth.size(); ++i) EXPECT_EQ(auth[i].at - auth[i - 1].at, 1000 * plat::kMs);
  EXPECT_EQ(Statuses(NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION), (std::vector<ULONG>{DOT11_ASSOC_STATUS_UNREACHABLE}));
  EXPECT_EQ(Statuses(NDIS_STATUS_DOT11_CONNECTION_COMPLETION),
            (std::vector<ULONG>{DOT11_ASSOC_STATUS_CANDIDATE_LIST_EXHAUSTED}));
  EXPECT_EQ(sta_->ConnectionState, STA_CONN_IDLE);
}

TEST_F(ConnectTest, ThreeApsIgnoringAuthenticationEndTheAttemptWithinTenSeconds) {
  // Signal values 59, 58 and 57 give the three candidates distinct strengths. Each of them joins
  // normally and then ignores authentication, so a try costs about four seconds.
  for (std::uint8_t i = 1; i <= 3; ++i) Ap({.last = i, .answersAuth = false}, 60 - i);
  const LONGLONG start = machine().Now();
  Connect();
  ASSERT_TRUE(machine().RunUntil([] { return !stafake::Of(NDIS_STATUS_DOT11_CONNECTION_COMPLETION).empty(); },
                                 20 * plat::kSec));
  EXPECT_LE(machine().Now() - start, 10 * plat::kSec);
  EXPECT_EQ(Statuses(NDIS_STATUS_DOT11_CONNECTION_COMPLETION),
            (std::vector<ULONG>{DOT11_ASSOC_STATUS_CANDIDATE_LIST_EXHAUSTED}));
  // Two tries fitted; the third could not have finished.
  EXPECT_EQ(stafake::Of(NDIS_STATUS_DOT11_ASSOCIATION_START).size(), 2u);
  // Running on past the completion gives leftover timers time to expire; each must have given back
  // its count on RunningOperations.
  machine().RunFor(5 * plat::kSec);
  EXPECT_EQ(sta_->RunningOperations, 0);
}

// A try that would outlast the attempt (its join held up, or a beacon so late that the
// authentication's retries run past the 10th second) has its wait expired, and the attempt
// completes before its 10th second; its bound on the I/O is in force only while it runs.
TEST_F(ConnectTest, ATryOutlastingTheAttemptIsEndedBeforeItsTenthSecond) {
  struct Case {
    const char* name;
    ApScript ap;
    ULONG assocStatus;
  };
  const Case cases[] = {
      {"join held", {.beaconAfter = -1}, DOT11_ASSOC_STATUS_SYSTEM_ERROR},
      {"late beacon, authentication ignored", {.beaconAfter = 7 * plat::kSec, .answersAuth = false},
       DOT11_ASSOC_STATUS_UNREACHABLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts afresh. Both APs have last byte 1, so the old script would be found first
    // if it stayed, and a zero CandidateCount drops the previous case's candidate.
    scripts_.clear();
    L().indications.clear();
    L().calls.clear();
    sta_->CandidateCount = 0;
    Ap(c.ap);
    const LONGLONG start = machine().Now();
    ASSERT_EQ(Connect(), NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(machine().RunUntil([] { return !stafake::Of(NDIS_STATUS_DOT11_CONNECTION_COMPLETION).empty(); },
                                   20 * plat::kSec));
    // With the beacon at 7 s, four frames a second apart would go out at about 7, 8, 9 and 10 s.
    // Completion before 9 s therefore shows that the retries were cut short and did not run out by
    // themselves.
    EXPECT_LT(machine().Now() - start, 9 * plat::kSec);
    EXPECT_EQ(Statuses(NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION), (std::vector<ULONG>{c.assocStatus}));
    EXPECT_EQ(Statuses(NDIS_STATUS_DOT11_CONNECTION_COMPLETION),
              (std::vector<ULONG>{DOT11_ASSOC_STATUS_CANDIDATE_LIST_EXHAUSTED}));
    std::vector<std::string> bounds;
    for (const std::string& call : L().calls)
      if (call.rfind("kyr_attempt_bound_io:", 0) == 0) bounds.push_back(call);
    // Exactly one pair is expected: 9000 puts the bound in force when the attempt begins and 0
    // lifts it at the end. A missing 0 would leave the bound on I/O that does not belong to the
    // attempt.
    EXPECT_EQ(bounds, (std::vector<std::string>{"kyr_attempt_bound_io:9000", "kyr_attempt_bound_io:0"}));
    // Time for answers and timers still pending after the end. None of them may produce a second
    // completion or leave an operation counted.
    machine().RunFor(5 * plat::kSec);
    EXPECT_EQ(sta_->RunningOperations, 0);
    EXPECT_EQ(stafake::Of(NDIS_STATUS_DOT11_CONNECTION_COMPLETION).size(), 1u);
    // The next case needs an idle station, since a connect during or after another connection is
    // not the situation under test.
    Passive([&] { StaDisconnect(sta_); });
  }
}

TEST_F(ConnectTest, ADeauthenticationAfterTheAcceptedResponseEndsTheTryWithItsReason) {
  Ap({});
  // The AP accepts and deauthenticates (reason 6) at once.
  L().on_send = [this](const stafake::Frame& f) {
    if (f.kind == "auth" && f.seq == 1)
      machine().After(kAir, "auth", [this] { StaAuthResponseReceived(bss_node_.get(), 0, 2, 0, nullptr, 0); });
    if (f.kind == "assocreq")
      machine().After(kAir, "assocresp", [this] {
        sta_->Vap.iv_bss = bss_node_.get();
        // Both events come in one callback, the deauthentication ahead of the accepting response,
        // so no time passes between them. The response must not carry the try through to an
        // association.
        StaDeauthReceived(sta_, 6);
        AssocResponse(0, 1);
      });
  };
  Connect();
  machine().RunFor(3 * plat::kSec);
  // The reason sent by the AP is reported as 0x10000 plus its value: 6 gives 0x10006.
  EXPECT_EQ(Statuses(NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION), (std::vector<ULONG>{0x10006}));
  EXPECT_NE(sta_->SubState, STA_SUB_ASSOCIATED);
  EXPECT_EQ(sta_->RunningOperations, 0);
}

TEST_F(ConnectTest, DeauthenticationAndDisassociationWhileAssociatedLeaveTheStationLookingForAnAp) {
  struct Case {
    bool deauth;
    // The base differs by the frame received: deauthentication reason 1 gives 0x10001,
    // disassociation reason 4 gives 0x20004.
    ULONG indicated;
    size_t framesBack;
  };
  for (const Case c : {Case{true, 0x10001, 0}, Case{false, 0x20004, 1}}) {
    L().indications.clear();
    L().sent.clear();
    // The disconnect at the end of the first case leaves the station idle, so the second connects
    // again. The AP and its script are added once and serve both cases.
    if (sta_->ConnectionState == STA_CONN_IDLE) {
      if (scripts_.empty()) Ap({});
      Connect();
    }
    machine().RunFor(100 * plat::kMs);
    ASSERT_EQ(sta_->SubState, STA_SUB_ASSOCIATED);
    PSTA_BSS_ENTRY ap = sta_->CurrentAp;
    // Read before the loss because the count may carry over from the previous case; what is
    // checked is the increase.
    const LONG failures = ap->FailureCount;
    L().sent.clear();
    AtDispatch([&] {
      if (c.deauth) StaDeauthReceived(sta_, 1);
      else StaDisassocReceived(bss_node_.get(), 4);
    });
    EXPECT_EQ(Statuses(NDIS_STATUS_DOT11_DISASSOCIATION), (std::vector<ULONG>{c.indicated}));
    EXPECT_EQ(L().sent.size(), c.framesBack);  // a disassociation is answered with deauthentication 1
    // Losing the AP ends the association but not the connection: the state stays CONNECTED with an
    // idle sub-state, the combination from which a roam can start.
    EXPECT_EQ(sta_->ConnectionState, STA_CONN_CONNECTED);
    EXPECT_EQ(sta_->SubState, STA_SUB_IDLE);
    EXPECT_EQ(sta_->CurrentAp, nullptr);
    EXPECT_EQ(ap->FailureCount, failures + 2);
    Passive([&] { StaDisconnect(sta_); });
  }
}

TEST_F(ConnectTest, ADisconnectDuringEachStepClosesTheAttemptBeforeItReturns) {
  struct Case {
    const char* step;
    ApScript ap;
    // Each delay falls inside the step it names: 100 ms is well short of the 1,024 ms join timer,
    // and 500 ms lies between the first authentication frame and its repeat at one second. The
    // assertion on CONNECTING confirms it.
    LONGLONG after;
  };
  const Case cases[] = {{"join", {.joins = false}, 100 * plat::kMs},
                        {"authentication", {.answersAuth = false}, 500 * plat::kMs},
                        {"association", {.answersAssoc = false}, 100 * plat::kMs}};
  for (const Case& c : cases) {
    scripts_.clear();
    L().indications.clear();
    sta_->CandidateCount = 0;
    Ap(c.ap);
    ASSERT_EQ(Connect(), NDIS_STATUS_SUCCESS) << c.step;
    machine().RunFor(c.after);
    ASSERT_EQ(sta_->ConnectionState, STA_CONN_CONNECTING) << c.step;
    std::vector<std::string> atReturn;
    // The story is taken inside the same call, right after the disconnect returns. Read any later,
    // it could include a completion that came too late and would hide the fault.
    Passive([&] {
      StaDisconnect(sta_);
      atReturn = Story();
    });
    // The start indicated is closed with its completion (cancelled) before the request returns.
    ASSERT_FALSE(atReturn.empty()) << c.step;
    EXPECT_EQ(atReturn.back(), "CONNECTION_COMPLETION") << c.step;
    EXPECT_EQ(Statuses(NDIS_STATUS_DOT11_CONNECTION_COMPLETION), (std::vector<ULONG>{DOT11_ASSOC_STATUS_CANCELLED}))
        << c.step;
    EXPECT_EQ(sta_->ConnectionState, STA_CONN_IDLE) << c.step;
    EXPECT_EQ(sta_->RunningOperations, 0) << c.step;
    EXPECT_EQ(sta_->CurrentAp, nullptr) << c.step;
    // The fixture's own timers are not cancelled by the disconnect: in the join case the 1,024 ms
    // timer still reports a failed join. A late event like that must not complete the attempt
    // again.
    machine().RunFor(3 * plat::kSec);
    EXPECT_EQ(stafake::Of(NDIS_STATUS_DOT11_CONNECTION_COMPLETION).size(), 1u) << c.step;
  }
}

TEST_F(ConnectTest, ConnectRefusalsAndAConnectWithoutCandidatesThatScansFirst) {
  // The flag stands in for an OS scan in progress, which makes the station refuse a connect. It is
  // cleared by hand because no scan exists to end it.
  sta_->ScanFlags |= STA_SCAN_OS_REQUEST;
  EXPECT_EQ(Connect(), NDIS_STATUS_DOT11_MEDIA_IN_USE);
  sta_->ScanFlags = 0;

  // No candidate: success without a start; the forced scan comes at the next pass.
  Passive([&] { StaStartPeriodicTimer(sta_); });
  L().on_scan = [this] { machine().After(50 * plat::kMs, "scan", [this] { StaScanComplete(sta_, 0); }); };
  EXPECT_EQ(Connect(), NDIS_STATUS_SUCCESS);
  // The accepted connect stays unannounced while it waits for the scan; CONNECTION_START appears
  // once the scan has ended, followed at once by the completion if no candidate was found.
  EXPECT_TRUE(L().indications.empty());
  EXPECT_EQ(Connect(), NDIS_STATUS_RESET_IN_PROGRESS);  // a second connect while connecting
  machine().RunFor(200 * plat::kMs);
  ASSERT_FALSE(L().scans.empty());
  // Copied out of the recorded bytes, so the structure can be read without relying on their
  // alignment.
  DOT11_SCAN_REQUEST_V2 r;
  std::memcpy(&r, L().scans[0].data(), sizeof(r));
  EXPECT_EQ(static_cast<ULONG>(r.dot11ScanType), 0x80000003u);  // auto and forced
  EXPECT_EQ(Story(), (std::vector<std::string>{"CONNECTION_START", "CONNECTION_COMPLETION"}));
  EXPECT_EQ(Statuses(NDIS_STATUS_DOT11_CONNECTION_COMPLETION),
            (std::vector<ULONG>{DOT11_ASSOC_STATUS_CANDIDATE_LIST_EXHAUSTED}));
  EXPECT_EQ(sta_->ConnectionState, STA_CONN_IDLE);
  Passive([&] { StaStopPeriodicTimer(sta_); });
}

// A connect accepted to wait for a scan whose scans fail (a device gone silent, reset by the hang
// check) is still started and completed, as cancelled, by the teardown; once.
TEST_F(ConnectTest, AConnectWaitingForItsScanIsStartedAndCompletedByTheTeardown) {
  Passive([&] { StaStartPeriodicTimer(sta_); });
  // The failed scan is what separates this case from the previous one: a successful scan without
  // candidates completes the attempt, while this failure leaves the connect waiting.
  L().on_scan = [this] {
    machine().After(50 * plat::kMs, "scan", [this] { StaScanComplete(sta_, NDIS_STATUS_DEVICE_FAILED); });
  };
  EXPECT_EQ(Connect(), NDIS_STATUS_SUCCESS);
  machine().RunFor(200 * plat::kMs);
  EXPECT_TRUE(L().indications.empty());
  Passive([&] { StaResetStart(sta_, 0); });
  EXPECT_EQ(Story(), (std::vector<std::string>{"CONNECTION_START", "CONNECTION_COMPLETION"}));
  EXPECT_EQ(Statuses(NDIS_STATUS_DOT11_CONNECTION_COMPLETION), (std::vector<ULONG>{DOT11_ASSOC_STATUS_CANCELLED}));
  EXPECT_EQ(sta_->ConnectionState, STA_CONN_IDLE);
  // A second teardown finds nothing left to close, so the story must stay at two entries.
  Passive([&] { StaDisconnectInternal(sta_, TRUE); });
  EXPECT_EQ(Story().size(), 2u);
  Passive([&] { StaStopPeriodicTimer(sta_); });
}

TEST_F(ConnectTest, ABeaconLossWithTheApSilentRoamsAndEndsSix) {
  Ap({});
  Connect();
  machine().RunFor(100 * plat::kMs);
  ASSERT_EQ(sta_->SubState, STA_SUB_ASSOCIATED);
  L().indications.clear();
  L().sent.clear();
  scripts_.clear();  // the AP is gone: no join completes
  // Set by hand in place of the periodic check, so the roam starts here without waiting for
  // beacons to be missed.
  sta_->RoamForBeaconLoss = 1;
  sta_->RoamWanted = 1;
  Passive([&] { StaRoam(sta_); });
  // Covers the 1,024 ms after which the join to the silent AP fails.
  machine().RunFor(3 * plat::kSec);
  EXPECT_EQ(L().sent.front().kind + std::to_string(L().sent.front().reason), "deauth1");
  const auto story = Story();
  ASSERT_GE(story.size(), 3u);
  EXPECT_EQ(story[0], "DISASSOCIATION");
  EXPECT_EQ(story[1], "ROAMING_START");
  EXPECT_EQ(story.back(), "ROAMING_COMPLETION");
  EXPECT_EQ(Statuses(NDIS_STATUS_DOT11_DISASSOCIATION), (std::vector<ULONG>{DOT11_ASSOC_STATUS_UNREACHABLE}));
  // The roam starts while the station is still associated, and the reason shows it: even after a
  // beacon loss it is not the association-lost reason, which the roam from the idle sub-state
  // below reports.
  EXPECT_EQ(Statuses(NDIS_STATUS_DOT11_ROAMING_START), (std::vector<ULONG>{DOT11_ASSOC_STATUS_ROAMING_BETTER_AP_FOUND}));
  EXPECT_EQ(Statuses(NDIS_STATUS_DOT11_ROAMING_COMPLETION),
            (std::vector<ULONG>{DOT11_ASSOC_STATUS_CANDIDATE_LIST_EXHAUSTED}));
  EXPECT_EQ(sta_->ConnectionState, STA_CONN_CONNECTED);
  EXPECT_EQ(sta_->SubState, STA_SUB_IDLE);

  // Back again: the roam from IDLE carries reason 12 and succeeds.
  L().indications.clear();
  // A default script has last byte 1, the same as the entry added at the start, so that AP answers
  // again without being added anew.
  scripts_.push_back({});
  Passive([&] { StaRoam(sta_); });
  machine().RunFor(100 * plat::kMs);
  EXPECT_EQ(Statuses(NDIS_STATUS_DOT11_ROAMING_START),
            (std::vector<ULONG>{DOT11_ASSOC_STATUS_ROAMING_ASSOCIATION_LOST}));
  EXPECT_EQ(Statuses(NDIS_STATUS_DOT11_ROAMING_COMPLETION), (std::vector<ULONG>{0}));
  EXPECT_EQ(sta_->SubState, STA_SUB_ASSOCIATED);
}

TEST_F(ConnectTest, SendGateAndFilter) {
  EXPECT_TRUE(StaCanSend(sta_));
  // A scan alone does not close the gate: while one is running, the layer's scan_tx_allowed
  // decides, so the same flag gives both results below.
  sta_->ScanFlags |= STA_SCAN_INTERNAL_STARTED;
  L().scan_tx_allowed = 0;
  EXPECT_FALSE(StaCanSend(sta_));
  L().scan_tx_allowed = 1;
  EXPECT_TRUE(StaCanSend(sta_));
  sta_->ScanFlags = 0;
  sta_->Ic.ic_flags_ext |= 0x10000;  // channel switch pending
  EXPECT_FALSE(StaCanSend(sta_));
  sta_->Ic.ic_flags_ext = 0;
  EXPECT_EQ(StaSendFilter(sta_, nullptr, 0, nullptr), NDIS_STATUS_NOT_RECOGNIZED);
}

// ---- scheduling -----------------------------------------------------------------------------------

TEST(ScanBackoff, DoublesUpToSixtyFourThenStartsAgain) {
  // The backoff needs no connection, so a bare station record without the fixture is enough.
  statest::BareStation sta;
  sta->ScanBackoff = 1;
  std::vector<ULONG> seen;
  for (int i = 0; i < 8; ++i) {
    // Set again in each round, to show that every update clears the flag whether it doubles the
    // backoff or starts it again. After 64 the next value is 1, not 128.
    sta->BeaconLost = 1;
    StaUpdateScanBackoff(sta.get(), TRUE);
    EXPECT_EQ(sta->BeaconLost, 0);
    seen.push_back(sta->ScanBackoff);
  }
  EXPECT_EQ(seen, (std::vector<ULONG>{2, 4, 8, 16, 32, 64, 1, 2}));
}

TEST_F(ConnectTest, LinkQualityIsIndicatedOnlyWhenItLeavesItsBand) {
  Ap({});
  Connect();
  machine().RunFor(100 * plat::kMs);
  ASSERT_EQ(sta_->SubState, STA_SUB_ASSOCIATED);
  struct Step {
    LONG db;
    bool indicated;
  };
  // The quality scale is the 802.11 layer's: the first link in the 60s band, the last below 80
  // and the first at 80 or more.
  LONG q61 = -1, q79 = -1, q80 = -1;
  for (LONG db = 0; db < 120; ++db) {
    const ULONG q = ieee80211_rssi_to_quality(db);
    if (q >= 60 && q < 80 && q61 < 0) q61 = db;
    if (q >= 60 && q < 80) q79 = db;
    if (q >= 80 && q80 < 0) q80 = db;
  }
  ASSERT_GE(q61, 0);
  ASSERT_GT(q79, q61);
  ASSERT_GE(q80, 0);
  // LinkValue holds the signal in units of 1/128 dB, so whole decibels are multiplied by 128.
  sta_->CurrentAp->LinkValue = q61 * 128;
  // The forced call indicates regardless of the band and sets the level that later calls compare
  // with. The step to the top of the same band must then stay silent, and the step to 80 or more
  // must indicate once.
  Passive([&] { StaCheckLinkQuality(sta_, TRUE); });
  for (const Step s : {Step{q79, false}, Step{q80, true}}) {
    L().indications.clear();
    sta_->CurrentAp->LinkValue = s.db * 128;
    Passive([&] { StaCheckLinkQuality(sta_, FALSE); });
    EXPECT_EQ(stafake::Of(NDIS_STATUS_DOT11_LINK_QUALITY).size(), s.indicated ? 1u : 0u) << s.db;
  }
}

// The association's link quality, when its indication could not be made (its block not
// allocated), is still made by the next periodic pass, well within the OS's 15 s; then the
// band rule holds again.
TEST_F(ConnectTest, ALinkQualityIndicationThatFailedIsMadeByTheNextPass) {
  Ap({});
  Connect();
  machine().RunFor(100 * plat::kMs);
  ASSERT_EQ(sta_->SubState, STA_SUB_ASSOCIATED);
  // The forced indication the association makes, with its block refused.
  L().indications.clear();
  {
    // The rule lasts for this block alone: the forced indication fails to get its memory, and the
    // periodic pass further down can allocate again.
    plat::faults::ScopedRule rule(plat::faults::Rule::EveryHit("pool.alloc", "RtlS"));
    Passive([&] { StaCheckLinkQuality(sta_, TRUE); });
  }
  EXPECT_TRUE(stafake::Of(NDIS_STATUS_DOT11_LINK_QUALITY).empty());
  Passive([&] { StaStartPeriodicTimer(sta_); });
  // Passes come a second apart, so 1,100 ms include one. The following three seconds include more,
  // and none of them may repeat an indication that has been made.
  machine().RunFor(1100 * plat::kMs);
  EXPECT_EQ(stafake::Of(NDIS_STATUS_DOT11_LINK_QUALITY).size(), 1u);
  machine().RunFor(3 * plat::kSec);
  EXPECT_EQ(stafake::Of(NDIS_STATUS_DOT11_LINK_QUALITY).size(), 1u);
  Passive([&] { StaStopPeriodicTimer(sta_); });
}

TEST_F(ConnectTest, BackgroundScanComesOnTheSixtyFirstPassAndAnOsScanRestartsTheCount) {
  Ap({});
  Connect();
  machine().RunFor(100 * plat::kMs);
  ASSERT_EQ(sta_->SubState, STA_SUB_ASSOCIATED);
  sta_->Config.BackgroundScan = TRUE;
  // The periodic passes count this down, so with 60 the first 60 passes must not scan.
  sta_->ScanTimeValid = 60;
  L().scans.clear();
  L().on_scan = [this] { machine().After(50 * plat::kMs, "scan", [this] { StaScanComplete(sta_, 0); }); };
  Passive([&] { StaStartPeriodicTimer(sta_); });
  // Sixty passes fit into 60.5 s. The extra half second keeps the check midway between two passes,
  // and the next second brings exactly the 61st.
  machine().RunFor(60 * plat::kSec + 500 * plat::kMs);
  EXPECT_TRUE(L().scans.empty());
  machine().RunFor(plat::kSec);
  EXPECT_EQ(L().scans.size(), 1u);
  Passive([&] { StaStopPeriodicTimer(sta_); });
}

TEST_F(ConnectTest, AScanRequestAnsweredWithoutScanningIsConfirmedAfterItReturns) {
  Ap({});
  Connect();
  machine().RunFor(100 * plat::kMs);
  ASSERT_EQ(sta_->SubState, STA_SUB_ASSOCIATED);
  // Associated and with background scans off, the station answers the request itself, so the layer
  // must see no scan.
  sta_->Config.BackgroundScan = FALSE;
  L().indications.clear();
  // Zero-filled with space for one SSID behind the request, so the single SSID listed has length
  // 0.
  std::vector<UCHAR> request(sizeof(DOT11_SCAN_REQUEST_V2) + sizeof(DOT11_SSID), 0);
  auto* r = reinterpret_cast<PDOT11_SCAN_REQUEST_V2>(request.data());
  r->dot11BSSType = dot11_BSS_type_infrastructure;
  r->dot11ScanType = dot11_scan_type_auto;
  r->uNumOfdot11SSIDs = 1;
  PVOID id = reinterpret_cast<PVOID>(0x77);
  // The initial values, 1 here and 9 for the confirm count, differ from the expected results, so
  // the checks fail if the call never ran.
  NDIS_STATUS st = 1;
  size_t confirmsAtReturn = 9;
  Passive([&] {
    st = StaScanRequest(sta_, id, r, static_cast<ULONG>(request.size()));
    // Counted before Passive ends, because a confirm that arrived inside the request would
    // otherwise look the same as one made afterwards.
    confirmsAtReturn = stafake::Of(NDIS_STATUS_DOT11_SCAN_CONFIRM).size();
  });
  EXPECT_EQ(st, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(confirmsAtReturn, 0u);
  EXPECT_TRUE(L().scans.empty());
  machine().RunFor(10 * plat::kMs);
  auto confirms = stafake::Of(NDIS_STATUS_DOT11_SCAN_CONFIRM);
  ASSERT_EQ(confirms.size(), 1u);
  EXPECT_EQ(confirms[0].request_id, id);
  // Both flags have to be cleared with the confirm; a leftover OS request flag would make later
  // connects fail with MEDIA_IN_USE.
  EXPECT_EQ(sta_->ScanFlags & (STA_SCAN_OS_REQUEST | STA_SCAN_OS_HANDED_OVER), 0u);
}

// Halt while a periodic pass is still scanning: it asks the layer to stop and returns only once
// the pass is over, so nothing of the pass runs on the record afterwards.
TEST_F(ConnectTest, HaltWaitsForAPeriodicPassStillScanning) {
  Ap({});
  Connect();
  machine().RunFor(100 * plat::kMs);
  ASSERT_EQ(sta_->SubState, STA_SUB_ASSOCIATED);
  sta_->Config.BackgroundScan = TRUE;
  // One pass away from a scan, so the test does not have to sit through the usual countdown.
  sta_->ScanTimeValid = 1;
  L().scans.clear();
  // Written by the scan's callback while StaHalt is waiting. It stays 0 if the halt returns first,
  // which the check below would catch.
  LONGLONG completed = 0;
  L().on_scan = [this, &completed] {
    machine().After(300 * plat::kMs, "scan", [this, &completed] {
      completed = machine().Now();
      StaScanComplete(sta_, 0);
    });
  };
  Passive([&] { StaStartPeriodicTimer(sta_); });
  ASSERT_TRUE(machine().RunUntil([&] { return !L().scans.empty(); }, 5 * plat::kSec));
  ASSERT_NE(sta_->ScanFlags & STA_SCAN_PASS_RUNNING, 0u);
  L().calls.clear();
  LONGLONG returned = 0;
  Passive([&] {
    StaHalt(sta_, 0);
    returned = machine().Now();
  });
  EXPECT_NE(completed, 0);
  // Halting starts with the scan's completion still pending up to 300 ms ahead, so the clock must
  // move on inside StaHalt for this to hold.
  EXPECT_GE(returned, completed);
  EXPECT_EQ(sta_->ScanFlags & STA_SCAN_PASS_RUNNING, 0u);
  EXPECT_NE(std::find(L().calls.begin(), L().calls.end(), "Hw11StopScan"), L().calls.end());
  L().scans.clear();
  Passive([&] { StaFree(sta_); });
  // The record has been freed, so the pointer is cleared before the clock runs again. A periodic
  // timer left armed would show up in these three seconds as another scan.
  sta_ = nullptr;
  machine().RunFor(3 * plat::kSec);
  EXPECT_TRUE(L().scans.empty());
}

// An authentication timer whose cancel lost the race with the response: its late expiry finds the
// exchange moved on and does nothing (no frame, no sub-state change, its count given back).
TEST_F(ConnectTest, ALateAuthenticationTimerLeavesAnExchangeThatMovedOnAlone) {
  Ap({});
  Connect();
  machine().RunFor(100 * plat::kMs);
  ASSERT_EQ(sta_->SubState, STA_SUB_ASSOCIATED);
  // The sub-states that follow a successful authentication response are set by hand, one after the
  // other, since the race itself is hard to stage.
  for (ULONG sub : {STA_SUB_AUTHENTICATED, STA_SUB_ASSOCIATING, STA_SUB_ASSOCIATED}) {
    const ULONG kept = sta_->SubState;
    sta_->SubState = sub;
    L().sent.clear();
    // Taken before the increment, so equality afterwards means that the timeout returned its count
    // even though it had nothing else to do.
    const LONG running = sta_->RunningOperations;
    AtDispatch([&] {
      InterlockedIncrement(&sta_->RunningOperations);  // the count an armed timer holds
      StaAuthTimeout(nullptr, sta_, nullptr, nullptr);
    });
    EXPECT_TRUE(L().sent.empty()) << sub;
    EXPECT_EQ(sta_->SubState, sub);
    EXPECT_EQ(sta_->RunningOperations, running) << sub;
    // Put back so that the next round and the teardown find the sub-state of the real association.
    sta_->SubState = kept;
  }
}

}  // namespace
