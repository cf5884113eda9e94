// Ad hoc connections over the test 802.11 layer: the peers are nodes of the radio record's table,
// filled by hand as the 802.11 layer's beacon input would; joins complete when the test says so.
#include <gtest/gtest.h>
#include <platform/faults.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net80211/ieee80211_mgmt.h"
#include "net80211/ieee80211_node.h"
#include "net80211/ieee80211_hw.h"
#include "net80211/ieee80211_oids.h"
#include "station_fixture.h"

namespace {

using stafake::L;

// The delay before a hand-made beacon completes a join. It is far below the 2 s that an unanswered
// join waits, so a join answered this way completes instead of timing out.
constexpr LONGLONG kAir = 2 * plat::kMs;
// The reason expected in a DISASSOCIATION both when a peer's beacon shows another BSSID and when
// the peer deauthenticates; the 1 handed to StaAdhocPeerLeft does not show through in it.
constexpr ULONG kPeerLeft = 0x20008;
const std::vector<UCHAR> kOurAddress{0x00, 0x0b, 0x6b, 0x11, 0x22, 0x33};
// Serves both as the default network of the peers and as the desired BSSID in StartOwn, so a peer
// made with the defaults belongs to the station's own IBSS and can be associated by a beacon.
const std::vector<UCHAR> kPeerBssid{0x02, 0x00, 0x00, 0x00, 0x0a, 0x01};
// Rates 1 and 2 basic, 5.5 and 11, then extended rates.
const std::vector<UCHAR> kPeerElements{1, 4, 0x82, 0x84, 0x0b, 0x16, 50, 2, 12, 24};
// RSN: version 1, group CCMP, one pairwise CCMP, one AKM PSK, capabilities 0.
const std::vector<UCHAR> kRsn{48, 20, 1, 0, 0x00, 0x0f, 0xac, 4, 1, 0, 0x00, 0x0f, 0xac, 4,
                              1, 0, 0x00, 0x0f, 0xac, 2, 0, 0};

// A node together with the storage its ni_elems points into. The node holds a bare pointer, so the
// two must live equally long, and a Node must stay at one address because the node table links to
// it.
struct Node {
  ieee80211_node ni;
  std::vector<UCHAR> elements;
};

// An IBSS station whose neighbours are put into the node table by hand. Tests add them with Peer,
// let the station hear them with Beacon, advance simulated time with Connect or Watchdog, and read
// the outcome from the recorded calls, frames and indications.
class AdhocTest : public statest::StationTest {
 protected:
  void SetUp() override {
    StationTest::SetUp();
    ieee80211_ic* ic = &sta_->Ic;
    ic->ic_opmode = IEEE80211_OPMODE_IBSS;
    std::memcpy(ic->ic_myaddr, kOurAddress.data(), 6);
    sta_->Config.DesiredBssType = dot11_BSS_type_independent;
    SetSsid("kvadhoc");
    g_.chan_freq = 2412;
    g_.chan_ieee = 1;
    g_.chan_flags = IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_OFDM;
    ic->ic_hw11->SelectedPhyId = 1;  // ERP
    // The station's own BSS node starts with an all-zero BSSID. It is kept outside peers_ and is
    // not linked into the node table, so the peer walks of the tests do not meet it.
    bss_ = MakeNode(kOurAddress, {0, 0, 0, 0, 0, 0});
    sta_->Vap.iv_bss = &bss_->ni;
    // The hook reads joins_ when a join is made, so a test can still clear the flag after SetUp.
    // The completion is scheduled kAir later rather than called from inside the join, as a beacon
    // would arrive.
    L().on_join_ibss = [this](ieee80211_node* ni) {
      if (!joins_) return;
      machine().After(kAir, "beacon", [ni] { StaAdhocJoinComplete(ni, NDIS_STATUS_SUCCESS); });
    };
  }
  void TearDown() override {
    // The hook captures the fixture, and in some tests locals by reference, so it is dropped
    // before anything else. The reference counts are read after the base teardown: each node must
    // be back at the one reference MakeNode gave it, so 2 means a leaked reference and 0 one
    // released too often.
    L().on_join_ibss = nullptr;
    StationTest::TearDown();
    for (const auto& n : peers_) EXPECT_EQ(n->ni.ni_refcnt, 1) << int(n->ni.ni_macaddr[5]);
    EXPECT_EQ(bss_->ni.ni_refcnt, 1);
    EXPECT_TRUE(plat::verifier::Findings().empty());
  }

  // Only the length bounds the name: no terminator is written and bytes of a longer earlier name
  // stay behind it. An empty string therefore gives length 0, which the refusal test uses as "no
  // SSID".
  void SetSsid(const std::string& ssid) {
    sta_->Config.DesiredSsid.uSSIDLength = static_cast<ULONG>(ssid.size());
    std::memcpy(sta_->Config.DesiredSsid.ucSSID, ssid.data(), ssid.size());
  }

  std::unique_ptr<Node> MakeNode(const std::vector<UCHAR>& mac, const std::vector<UCHAR>& bssid) {
    auto n = std::make_unique<Node>();
    // Everything not set below is zero, including ni_list_next, which lets Peer append the node as
    // the end of the list.
    std::memset(static_cast<void*>(&n->ni), 0, sizeof(n->ni));
    n->ni.ni_ic = &sta_->Ic;
    n->ni.ni_vap = &sta_->Vap;
    // This one reference belongs to the fixture; TearDown checks that it is the only one left.
    n->ni.ni_refcnt = 1;
    n->ni.ni_assoc_state = dot11_assoc_state_unauth_unassoc;
    std::memcpy(n->ni.ni_macaddr, mac.data(), 6);
    std::memcpy(n->ni.ni_bssid, bssid.data(), 6);
    return n;
  }

  // A peer heard in the IBSS kPeerBssid (or bssid), appended to the node table.
  ieee80211_node* Peer(UCHAR last, const std::vector<UCHAR>& bssid = kPeerBssid, const std::string& ssid = "kvadhoc") {
    auto n = MakeNode({0x02, 0x00, 0x00, 0x00, 0x03, last}, bssid);
    ieee80211_node* ni = &n->ni;
    ni->ni_esslen = static_cast<UCHAR>(ssid.size());
    std::memcpy(ni->ni_essid, ssid.data(), ssid.size());
    // All peers share the one channel g_, so changing its flags changes the channel of every peer
    // made so far.
    ni->ni_chan = &g_;
    ni->ni_capinfo = IEEE80211_CAPINFO_IBSS;
    ni->ni_intval = 100;
    // Eight different bytes, so that the byte order shows: stored little-endian in the beacon body
    // they read 8, 7, 6 down to 1.
    ni->ni_tstamp = 0x0102030405060708ull;
    n->elements = kPeerElements;
    // The pointer stays valid when n is moved into peers_ below, because only the unique_ptr moves
    // and the Node stays where it is on the heap.
    ni->ni_elems = n->elements.data();
    ni->ni_elems_len = static_cast<USHORT>(n->elements.size());
    ni->ni_last_seen = OS_GET_TIME();
    ieee80211_node_table* nt = &sta_->Ic.ic_sta;
    // Appends by hand: the last next pointer (or the list head when the table is empty) gets the
    // node, then the tail moves to the node's own next pointer. The table thus keeps the order of
    // the Peer calls, which the tests of join order, candidates and deauthentications rely on.
    ni->ni_table = nt;
    *nt->nt_tail = ni;
    nt->nt_tail = &ni->ni_list_next;
    peers_.push_back(std::move(n));
    return ni;
  }
  // Replaces the elements of a node made by Peer. The pointer and the length must be set again,
  // since the moved-in vector brings its own buffer and the old one is gone. An empty vector gives
  // length 0; a node that is not in peers_ is left alone.
  void SetElements(ieee80211_node* ni, std::vector<UCHAR> elements) {
    for (auto& n : peers_) {
      if (&n->ni != ni) continue;
      n->elements = std::move(elements);
      ni->ni_elems = n->elements.data();
      ni->ni_elems_len = static_cast<USHORT>(n->elements.size());
    }
  }

  // The returned status tells only whether the request was taken; how the attempt ended is in
  // Adhoc.State and the indications. The wait ends when the request flag clears, with 60 s of
  // simulated time as the bound, and a refused request that never set the flag ends it at once.
  // Pass run = 0 to measure how long the attempt itself took.
  NDIS_STATUS Connect(LONGLONG run = 100 * plat::kMs) {
    NDIS_STATUS st = 0;
    Passive([&] { st = StaAdhocConnect(sta_); });
    machine().RunUntil([&] { return (sta_->Adhoc.State & STA_ADHOC_CONNECT_REQUESTED) == 0; }, 60 * plat::kSec);
    machine().RunFor(run);
    return st;
  }
  // Connected in a new IBSS of our own (BSSID kPeerBssid), indications cleared.
  void StartOwn() {
    // Fixing the BSSID makes the new network carry the one that Peer uses by default. Call this
    // before adding peers when a new IBSS is wanted, as an acceptable peer already in the table
    // can be joined instead. A failed ASSERT here leaves only this helper, not the test.
    sta_->Config.AcceptAnyBssid = FALSE;
    std::memcpy(sta_->Config.DesiredBssids[0], kPeerBssid.data(), 6);
    ASSERT_EQ(Connect(), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(sta_->Adhoc.State, STA_ADHOC_CONNECTED);
    // Drops what the connection itself recorded, so that later counts and Called checks see only
    // what the test causes.
    L().indications.clear();
    L().calls.clear();
  }
  // Does what the 802.11 layer's input does before it reports a beacon: the time last heard is
  // renewed and the probe count starts over, which the watchdog's judgement of silence depends on.
  // The call runs at dispatch level.
  void Beacon(ieee80211_node* ni) {
    AtDispatch([&] {
      ni->ni_last_seen = OS_GET_TIME();
      ni->ni_probe_count = 0;
      StaAdhocPeerBeacon(ni);
    });
  }

  template <class T>
  static T As(const stafake::Indication& i) {
    // Copies instead of casting, so the bytes need no alignment. An indication shorter than T
    // leaves the rest zero and a longer one is cut, so a wrong size does not show here; the tests
    // check sizes separately.
    T t;
    std::memset(static_cast<void*>(&t), 0, sizeof(t));
    std::memcpy(static_cast<void*>(&t), i.bytes.data(), std::min(sizeof(t), i.bytes.size()));
    return t;
  }
  // The status of each CONNECTION_COMPLETION in order. The tests expect 0 for success, 1 when the
  // radio could not take a desired PHY, and 5 for a cancelled attempt.
  std::vector<ULONG> Completions() {
    std::vector<ULONG> v;
    for (const auto& i : stafake::Of(NDIS_STATUS_DOT11_CONNECTION_COMPLETION))
      v.push_back(As<DOT11_CONNECTION_COMPLETION_PARAMETERS>(i).uStatus);
    return v;
  }
  // (last address byte, reason) of each DISASSOCIATION.
  std::vector<std::pair<int, ULONG>> Disassociations() {
    // A last byte of 0xFF stands for the broadcast address, with which a disconnect reports all
    // peers in one indication.
    std::vector<std::pair<int, ULONG>> v;
    for (const auto& i : stafake::Of(NDIS_STATUS_DOT11_DISASSOCIATION)) {
      const auto p = As<DOT11_DISASSOCIATION_PARAMETERS>(i);
      EXPECT_EQ(i.bytes.size(), 24u);
      v.emplace_back(p.MacAddr[5], p.uReason);
    }
    return v;
  }
  std::vector<UCHAR> StartBssid() {
    auto starts = stafake::Of(NDIS_STATUS_DOT11_CONNECTION_START);
    // With no start or more than one the result is empty, which equals no six-byte BSSID, so the
    // caller's comparison fails. Six zero bytes are a real result: an attempt that was indicated
    // but ended without a network.
    if (starts.size() != 1) return {};
    EXPECT_EQ(starts[0].bytes.size(), 52u);
    const auto p = As<DOT11_CONNECTION_START_PARAMETERS>(starts[0]);
    EXPECT_EQ(p.BSSType, dot11_BSS_type_independent);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.AdhocSSID.ucSSID), p.AdhocSSID.uSSIDLength), "kvadhoc");
    return std::vector<UCHAR>(p.AdhocBSSID, p.AdhocBSSID + 6);
  }
  // The watchdog comes every 2 s, so a run of passes times 2 s holds that many passes wherever in
  // the period it begins.
  void Watchdog(int passes) { machine().RunFor(passes * 2000 * plat::kMs); }

  ieee80211_channel g_{};
  std::unique_ptr<Node> bss_;
  std::vector<std::unique_ptr<Node>> peers_;
  bool joins_ = true;
};

// ---- connect --------------------------------------------------------------------------------

TEST_F(AdhocTest, WithoutPeersANewIbssStartsWithTheDesiredOrALocalBssid) {
  struct Case {
    bool desired;
  };
  for (Case c : {Case{true}, Case{false}}) {
    SCOPED_TRACE(c.desired);
    if (c.desired) {
      sta_->Config.AcceptAnyBssid = FALSE;
      std::memcpy(sta_->Config.DesiredBssids[0], kPeerBssid.data(), 6);
    } else {
      sta_->Config.AcceptAnyBssid = TRUE;
    }
    // StartBssid and Completions expect the record of a single attempt, so each round starts with
    // empty lists.
    L().indications.clear();
    L().ibss_started.clear();
    ASSERT_EQ(Connect(), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(L().ibss_started.size(), 1u);
    const std::vector<UCHAR> bssid = L().ibss_started[0];
    if (c.desired) {
      EXPECT_EQ(bssid, kPeerBssid);
    } else {
      // Bit 0 of the first byte marks a group address and bit 1 a locally administered one: 0x02,
      // 0x06 or 0xFE pass, 0x03 and 0x00 do not.
      EXPECT_EQ(bssid[0] & 0x03, 0x02);  // individual, locally administered
    }
    EXPECT_EQ(StartBssid(), bssid);
    EXPECT_EQ(Completions(), std::vector<ULONG>{0});
    EXPECT_EQ(sta_->Adhoc.State, STA_ADHOC_CONNECTED);
    EXPECT_EQ(sta_->Adhoc.WatchdogArmed, 1);
    EXPECT_TRUE(stafake::Called("Hw11DeleteNonStaticKeys"));
    EXPECT_TRUE(stafake::Called("Hw11StartIbss:new"));
    EXPECT_EQ(sta_->BackgroundScanTicks, 0u);
    // The active PHY follows the radio's operating PHY.
    EXPECT_EQ(sta_->Config.ActivePhyId, static_cast<ULONG>(sta_->Ic.ic_hw11->SelectedPhyId));
    // The next round needs this: StaAdhocConnect refuses a station that is not idle.
    Passive([&] { EXPECT_EQ(StaAdhocDisconnect(sta_), NDIS_STATUS_SUCCESS); });
  }
}

TEST_F(AdhocTest, ANewIbssMovesToTheFirstDesiredPhyAndFailsWhenItCannot) {
  // Operating PHY 1 (ERP) is not desired: the radio moves to the first desired one, or the
  // attempt fails with status 1 when it cannot.
  sta_->Config.DesiredPhyIds[0] = 0;
  sta_->Config.DesiredPhyCount = 1;
  ASSERT_EQ(Connect(), NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(stafake::Called("Hw11SetOperatingPhyId:0"));
  EXPECT_EQ(sta_->Config.ActivePhyId, 0u);
  EXPECT_EQ(Completions(), std::vector<ULONG>{0});
  Passive([&] { EXPECT_EQ(StaAdhocDisconnect(sta_), NDIS_STATUS_SUCCESS); });

  L().indications.clear();
  // The first attempt moved the radio to PHY 0; back on PHY 1, which is not desired, the next
  // attempt must ask for the move again and meets the injected failure.
  sta_->Ic.ic_hw11->SelectedPhyId = 1;
  L().fail["Hw11SetOperatingPhyId:0"] = NDIS_STATUS_INVALID_DATA;
  // The request is still accepted, because the PHY is changed later, in the attempt itself. The
  // failure shows only in the completion status, and the count of 1 below is the start left from
  // the first attempt.
  ASSERT_EQ(Connect(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(stafake::Count("Hw11StartIbss:new"), 1);
  EXPECT_EQ(StartBssid(), std::vector<UCHAR>(6, 0));
  EXPECT_EQ(Completions(), std::vector<ULONG>{1});
  EXPECT_EQ(sta_->Adhoc.State, STA_ADHOC_IDLE);
}

TEST_F(AdhocTest, AnAcceptablePeersIbssIsJoinedAndASilentOneTimesOutForTheNext) {
  joins_ = false;
  ieee80211_node* silent = Peer(1, {0x02, 0, 0, 0, 0x0b, 1});
  ieee80211_node* peer = Peer(2);
  // Takes the place of the fixture's hook and answers for the second peer only. The first peer
  // stands earlier in the table, so its join is tried first and has to run out.
  L().on_join_ibss = [&](ieee80211_node* ni) {
    if (ni == peer) machine().After(kAir, "beacon", [ni] { StaAdhocJoinComplete(ni, NDIS_STATUS_SUCCESS); });
  };
  const LONGLONG t0 = machine().Now();
  // No extra run after the attempt, so the elapsed time is the attempt's own: 2000 ms for the
  // silent peer plus 2 ms for the beacon of the second, inside the 2000 to 2100 ms checked below.
  ASSERT_EQ(Connect(0), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(stafake::Count("Hw11JoinIbss"), 2);
  EXPECT_EQ(stafake::Count("Hw11StartIbss:peer"), 1);
  EXPECT_FALSE(stafake::Called("Hw11StartIbss:new"));
  EXPECT_TRUE(stafake::Called("Hw11StopScan"));
  // The silent peer's join waited its 2 s, the second one answered at once.
  EXPECT_GE(machine().Now() - t0, 2000 * plat::kMs);
  EXPECT_LT(machine().Now() - t0, 2100 * plat::kMs);
  EXPECT_EQ(StartBssid(), kPeerBssid);
  EXPECT_EQ(Completions(), std::vector<ULONG>{0});
  EXPECT_EQ(sta_->Adhoc.State & STA_ADHOC_JOINING, 0u);
  (void)silent;
}

TEST_F(AdhocTest, RefusalsAndTheEndsWithoutIndication) {
  // An operating-system scan is served: refused, no work item.
  sta_->ScanFlags |= STA_SCAN_OS_REQUEST;
  Passive([&] { EXPECT_EQ(StaAdhocConnect(sta_), NDIS_STATUS_DOT11_MEDIA_IN_USE); });
  EXPECT_EQ(sta_->Adhoc.State, STA_ADHOC_IDLE);
  sta_->ScanFlags &= ~STA_SCAN_OS_REQUEST;
  // Not idle: refused.
  sta_->Adhoc.State = STA_ADHOC_CONNECTED;
  Passive([&] { EXPECT_EQ(StaAdhocConnect(sta_), STATUS_INVALID_DEVICE_STATE); });
  sta_->Adhoc.State = STA_ADHOC_IDLE;
  Passive([&] { EXPECT_EQ(StaAdhocDisconnect(sta_), STATUS_INVALID_DEVICE_STATE); });
  // No SSID, or a beacon period not above the ATIM window: nothing indicated, back to idle.
  struct Case {
    const char* ssid;
    ULONG atim;
  };
  for (Case c : {Case{"", 0}, Case{"kvadhoc", 100}}) {
    SetSsid(c.ssid);
    mibfake::M().atim = c.atim;
    // These preconditions are checked after the request has been taken, so Connect succeeds.
    // Unlike a failed or cancelled attempt, which indicates a start with a zero BSSID and a
    // completion, such an end indicates nothing at all.
    ASSERT_EQ(Connect(), NDIS_STATUS_SUCCESS);
    EXPECT_FALSE(stafake::Called("Hw11StartIbss:new"));
    EXPECT_EQ(sta_->Adhoc.State, STA_ADHOC_IDLE);
  }
  EXPECT_TRUE(L().indications.empty());
}

TEST_F(AdhocTest, JoinOnlyAloneScansAtEveryAttemptAndIsCancelledAfter200More) {
  sta_->Config.IbssJoinOnly = TRUE;
  const LONGLONG t0 = machine().Now();
  ASSERT_EQ(Connect(0), NDIS_STATUS_SUCCESS);
  // With no peer to join and no leave to start a network, the attempt keeps trying. 200 further
  // tries in 20 s come to 100 ms each; the upper bound leaves less than one more try.
  EXPECT_GE(machine().Now() - t0, 20000 * plat::kMs);
  EXPECT_LT(machine().Now() - t0, 20100 * plat::kMs);
  EXPECT_NE(sta_->ScanFlags & STA_SCAN_FORCED_WANTED, 0u);
  EXPECT_EQ(StartBssid(), std::vector<UCHAR>(6, 0));
  EXPECT_EQ(Completions(), std::vector<ULONG>{5});
  EXPECT_FALSE(stafake::Called("Hw11StartIbss:new"));
  EXPECT_EQ(sta_->Adhoc.State, STA_ADHOC_IDLE);
}

TEST_F(AdhocTest, AStopDuringTheWorkItemAbortsTheNextJoinAndCompletesCancelled) {
  // Leaves the first join unanswered, so that the stop at 500 ms falls inside its 2 s wait.
  joins_ = false;
  Peer(1);
  Peer(2);
  Passive([&] { ASSERT_EQ(StaAdhocConnect(sta_), NDIS_STATUS_SUCCESS); });
  machine().RunFor(500 * plat::kMs);  // waiting for the first peer's join
  // The checks follow without advancing the machine, so the stop must return only after the
  // attempt has ended and its completion has been indicated.
  Passive([&] { StaAdhocStop(&sta_->Vap, FALSE); });
  EXPECT_EQ(stafake::Count("Hw11JoinIbss"), 1);
  EXPECT_EQ(StartBssid(), std::vector<UCHAR>(6, 0));
  EXPECT_EQ(Completions(), std::vector<ULONG>{5});
  EXPECT_EQ(sta_->Adhoc.State, STA_ADHOC_IDLE);
  EXPECT_EQ(sta_->Adhoc.WatchdogArmed, 0);
  EXPECT_TRUE(stafake::Called("Hw11LeaveIbss"));
}

// ---- peers ----------------------------------------------------------------------------------

TEST_F(AdhocTest, PeerAcceptance) {
  struct Case {
    const char* what;
    std::function<void(ieee80211_node*)> set;
    bool accepted;
  };
  auto privateRadio = [this] { sta_->Ic.ic_flags |= IEEE80211_F_PRIVACY; };
  // Each case changes one thing from an acceptable open peer, or sets up a matching privacy first
  // so that one thing decides. In the rate case 0x80 marks a basic rate and the rest counts 500
  // kb/s: 0x82 is 1 Mb/s, but 0x90 is 16 units, 8 Mb/s, which an ERP PHY does not have.
  const Case cases[] = {
      {"plain", [](ieee80211_node*) {}, true},
      {"excluded",
       [this](ieee80211_node* ni) {
         std::memcpy(sta_->Config.ExcludedMacs[0], ni->ni_macaddr, 6);
         sta_->Config.ExcludedMacCount = 1;
       },
       false},
      {"5 GHz without an OFDM PHY", [this](ieee80211_node*) { g_.chan_flags = IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_OFDM; },
       false},
      {"11b channel", [this](ieee80211_node*) { g_.chan_flags = IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_CCK; }, true},
      {"dynamic CCK-OFDM channel", [this](ieee80211_node*) { g_.chan_flags = IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_DYN; },
       true},
      {"no channel", [](ieee80211_node* ni) { ni->ni_chan = nullptr; }, false},
      {"basic rate the PHY lacks", [this](ieee80211_node* ni) { SetElements(ni, {1, 2, 0x82, 0x90}); }, false},
      {"no rates", [this](ieee80211_node* ni) { SetElements(ni, {}); }, false},
      {"privacy, radio open", [](ieee80211_node* ni) { ni->ni_capinfo |= IEEE80211_CAPINFO_PRIVACY; }, false},
      {"open, radio private", [&](ieee80211_node*) { privateRadio(); }, false},
      {"WEP both",
       [&](ieee80211_node* ni) {
         privateRadio();
         ni->ni_capinfo |= IEEE80211_CAPINFO_PRIVACY;
       },
       true},
      {"RSNA-PSK without RSN",
       [&](ieee80211_node* ni) {
         // Privacy is on at both ends and the cipher is set, so only the absent RSN element is
         // left to refuse the peer.
         privateRadio();
         sta_->Ic.ic_hw11->AuthAlgorithm = DOT11_AUTH_ALGO_RSNA_PSK;
         sta_->Ic.ic_hw11->UnicastCipher = HW11_CIPHER_CCMP;
         ni->ni_capinfo |= IEEE80211_CAPINFO_PRIVACY;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Undoes whatever the previous case set on the station and the shared channel. Changes to a
    // node need no undoing, since each case gets a new peer with its own last address byte. A
    // count of 0 is enough to disable the old excluded address.
    sta_->Config.ExcludedMacCount = 0;
    sta_->Ic.ic_flags = 0;
    sta_->Ic.ic_hw11->AuthAlgorithm = 0;
    sta_->Ic.ic_hw11->UnicastCipher = 0;
    g_.chan_flags = IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_OFDM;
    ieee80211_node* ni = Peer(static_cast<UCHAR>(peers_.size() + 1));
    c.set(ni);
    EXPECT_EQ(StaAdhocIsPeerAcceptable(ni) != FALSE, c.accepted);
  }
}

TEST_F(AdhocTest, RsnaPeersNeedAnRsnElementTheStationAccepts) {
  sta_->Ic.ic_flags |= IEEE80211_F_PRIVACY;
  sta_->Ic.ic_hw11->AuthAlgorithm = DOT11_AUTH_ALGO_RSNA_PSK;
  sta_->Ic.ic_hw11->UnicastCipher = HW11_CIPHER_CCMP;
  sta_->Config.AuthAlgorithm = DOT11_AUTH_ALGO_RSNA_PSK;
  sta_->Config.UnicastCipher = DOT11_CIPHER_ALGO_CCMP;
  sta_->Config.MulticastCiphers[0] = DOT11_CIPHER_ALGO_CCMP;
  sta_->Config.ActiveMulticastCipher = DOT11_CIPHER_ALGO_CCMP;
  ieee80211_node* ni = Peer(1);
  ni->ni_capinfo |= IEEE80211_CAPINFO_PRIVACY;
  std::vector<UCHAR> elements = kPeerElements;
  elements.insert(elements.end(), kRsn.begin(), kRsn.end());
  SetElements(ni, elements);
  EXPECT_TRUE(StaAdhocIsPeerAcceptable(ni));
  // A truncated element does not parse.
  elements.resize(kPeerElements.size() + 2 + 3);
  // The length byte is made to agree with the cut, so the element stays within the buffer: 10
  // bytes of other elements, 2 of header, 3 of body. The body holds the version and just the first
  // of the group cipher's four bytes, so the parser itself has to notice the end.
  elements[kPeerElements.size() + 1] = 3;
  SetElements(ni, elements);
  EXPECT_FALSE(StaAdhocIsPeerAcceptable(ni));
}

TEST_F(AdhocTest, AMatchingPeerIsAssociatedWithItsBeaconAndLeavesWhenItChangesNetwork) {
  StartOwn();
  ieee80211_node* ni = Peer(7);
  // Shows up twice below: as the 1 at the end of the kyr_newassoc call and as the active QoS
  // protocol in the completion.
  ni->ni_flags |= IEEE80211_NODE_QOS;
  Beacon(ni);
  EXPECT_EQ(ni->ni_assoc_state, dot11_assoc_state_auth_assoc);
  EXPECT_TRUE(stafake::Called("kyr_newassoc:7:1"));
  auto starts = stafake::Of(NDIS_STATUS_DOT11_ASSOCIATION_START);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].bytes.size(), 56u);
  EXPECT_EQ(As<DOT11_ASSOCIATION_START_PARAMETERS>(starts[0]).MacAddr[5], 7);
  auto done = stafake::Of(NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION);
  ASSERT_EQ(done.size(), 1u);
  // A fixed part of 104 bytes followed by the peer's 10 bytes of elements, 114 in all. The beacon
  // body is 12 + 10 = 22 bytes, found through its offset.
  ASSERT_EQ(done[0].bytes.size(), 104u + kPeerElements.size());
  const auto p = As<DOT11_ASSOCIATION_COMPLETION_PARAMETERS>(done[0]);
  EXPECT_EQ(p.MacAddr[5], 7);
  EXPECT_EQ(p.uStatus, 0u);
  EXPECT_EQ(p.ucActiveQoSProtocol, 1);
  EXPECT_EQ(p.DSInfo, DOT11_DS_UNKNOWN);
  EXPECT_EQ(p.uAssocReqSize + p.uAssocRespSize, 0u);
  EXPECT_EQ(p.uActivePhyListSize, 4u);
  ASSERT_EQ(p.uBeaconSize, 12u + kPeerElements.size());
  const UCHAR* body = done[0].bytes.data() + p.uBeaconOffset;
  // The fixed fields of a beacon, little-endian: eight bytes of timestamp, the interval 100 as
  // 100, 0, and the capabilities with only the IBSS bit.
  const std::vector<UCHAR> fixed{8, 7, 6, 5, 4, 3, 2, 1, 100, 0, IEEE80211_CAPINFO_IBSS, 0};
  EXPECT_EQ(std::vector<UCHAR>(body, body + 12), fixed);
  EXPECT_EQ(std::vector<UCHAR>(body + 12, body + p.uBeaconSize), kPeerElements);
  // The link quality is indicated at once.
  EXPECT_EQ(stafake::Of(NDIS_STATUS_DOT11_LINK_QUALITY).size(), 1u);

  // Another beacon changes nothing; one of another network ends the association.
  Beacon(ni);
  EXPECT_EQ(stafake::Of(NDIS_STATUS_DOT11_ASSOCIATION_START).size(), 1u);
  // Turns the last byte 0x01 into 0xFE, so the same node now announces another network.
  ni->ni_bssid[5] ^= 0xFF;
  Beacon(ni);
  EXPECT_EQ(Disassociations(), (std::vector<std::pair<int, ULONG>>{{7, kPeerLeft}}));
  EXPECT_EQ(ni->ni_assoc_state, dot11_assoc_state_unauth_unassoc);
  EXPECT_TRUE(stafake::Called("Hw11DeleteKeysForAddress:7"));
  // Another SSID, an unacceptable peer: no association.
  ieee80211_node* other = Peer(8, kPeerBssid, "other");
  ieee80211_node* excluded = Peer(9);
  std::memcpy(sta_->Config.ExcludedMacs[0], excluded->ni_macaddr, 6);
  sta_->Config.ExcludedMacCount = 1;
  Beacon(other);
  Beacon(excluded);
  EXPECT_EQ(stafake::Of(NDIS_STATUS_DOT11_ASSOCIATION_START).size(), 1u);
}

TEST_F(AdhocTest, BeaconsBeforeTheConnectionAndAFailedCompletionBlockAssociateNobody) {
  ieee80211_node* ni = Peer(7);
  Beacon(ni);  // not connected
  EXPECT_EQ(ni->ni_assoc_state, dot11_assoc_state_unauth_unassoc);
  StartOwn();
  {
    // Fails the first pool allocation with this tag while the rule is in scope; fired() proves
    // that the beacon reached it. The start must not have been indicated by then, or the system
    // would be told of an association that gets no completion.
    plat::faults::ScopedRule rule(plat::faults::Rule::NthHit("pool.alloc", 1, "KyrM"));
    Beacon(ni);
    EXPECT_EQ(rule.fired(), 1u);
  }
  EXPECT_EQ(ni->ni_assoc_state, dot11_assoc_state_unauth_unassoc);
  EXPECT_TRUE(stafake::Of(NDIS_STATUS_DOT11_ASSOCIATION_START).empty());
  Beacon(ni);  // the next one tries again
  EXPECT_EQ(ni->ni_assoc_state, dot11_assoc_state_auth_assoc);
}

TEST_F(AdhocTest, OpenSystemRequestsAreAnsweredForAssociatedPeersOnly) {
  StartOwn();
  ieee80211_node* associated = Peer(1);
  ieee80211_node* stranger = Peer(2);
  Beacon(associated);
  // The arguments after the node are the algorithm and the sequence number. Four requests must
  // stay unanswered: from a peer not associated, with shared key, with sequence 3 instead of 1,
  // and from the station's own BSS node. The last one is valid and gets the only reply, sequence 2
  // with status 0.
  AtDispatch([&] {
    StaAdhocAuthReceived(stranger, 0, 1);
    StaAdhocAuthReceived(associated, 1, 1);  // shared key
    StaAdhocAuthReceived(associated, 0, 3);
    StaAdhocAuthReceived(&bss_->ni, 0, 1);
    StaAdhocAuthReceived(associated, 0, 1);
  });
  auto sent = stafake::SentOf("auth");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].seq, 2);
  EXPECT_EQ(sent[0].status, 0);
  EXPECT_EQ(sent[0].to[5], 1);
}

TEST_F(AdhocTest, APeerThatDeauthenticatesIsHeldOffForFiveWatchdogPasses) {
  StartOwn();
  ieee80211_node* ni = Peer(4);
  Beacon(ni);
  AtDispatch([&] { StaAdhocPeerLeft(ni, 1); });
  EXPECT_EQ(Disassociations(), (std::vector<std::pair<int, ULONG>>{{4, kPeerLeft}}));
  EXPECT_EQ(ni->ni_assoc_state, 0);
  EXPECT_TRUE(stafake::Called("Hw11DeleteKeysForAddress:4"));
  // State 0 is the hold-off and differs from unauthenticated, which is 1. Passes 1 to 4 leave it
  // at 0 and the fifth sets 1. That pass does not associate the peer; it only lets the next beacon
  // do so.
  for (int pass = 1; pass <= 5; ++pass) {
    Beacon(ni);  // ignored while held off
    EXPECT_EQ(ni->ni_assoc_state, 0) << pass;
    Watchdog(1);
    EXPECT_EQ(ni->ni_assoc_state, pass < 5 ? 0 : 1) << pass;
  }
  EXPECT_EQ(stafake::Of(NDIS_STATUS_DOT11_ASSOCIATION_START).size(), 1u);
  Beacon(ni);
  EXPECT_EQ(ni->ni_assoc_state, dot11_assoc_state_auth_assoc);
  EXPECT_EQ(stafake::Of(NDIS_STATUS_DOT11_ASSOCIATION_START).size(), 2u);
}

// ---- watchdog -------------------------------------------------------------------------------

TEST_F(AdhocTest, ASilentPeerIsProbedTwiceAndThenDisassociatedAsUnreachable) {
  sta_->Config.UnreachableThreshold = 1000;  // clamped to 5 s
  StartOwn();
  ieee80211_node* ni = Peer(5);
  ieee80211_node* talker = Peer(6);
  Beacon(ni);
  Beacon(talker);
  const LONGLONG heard = machine().Now();
  std::vector<LONGLONG> probes;
  L().on_send = [&](const stafake::Frame& f) {
    if (f.kind == "probereq") probes.push_back(f.at - heard);
  };
  // Six passes cover 12 s. The first probe falls between 5 and 7 s after the last beacon and the
  // second 2 s later, by 9 s, which leaves time for the disassociation. The talker's beacon after
  // every pass keeps its silence at 2 s, so it must be neither probed nor dropped.
  for (int i = 0; i < 6; ++i) {
    Watchdog(1);
    Beacon(talker);
  }
  // The hook refers to locals of this test, so it must not outlive them.
  L().on_send = nullptr;
  ASSERT_EQ(probes.size(), 2u);
  // The watchdog passes come every 2 s; the first past 5 s of silence probes.
  EXPECT_GT(probes[0], 5000 * plat::kMs);
  EXPECT_LE(probes[0], 7000 * plat::kMs);
  EXPECT_EQ(probes[1] - probes[0], 2000 * plat::kMs);
  auto sent = stafake::SentOf("probereq");
  EXPECT_EQ(sent[0].to[5], 5);
  // The probe request is recorded as the BSSID followed by the bare SSID, without a length or
  // terminator.
  std::vector<UCHAR> body = kPeerBssid;
  body.insert(body.end(), {'k', 'v', 'a', 'd', 'h', 'o', 'c'});
  EXPECT_EQ(sent[0].body, body);
  EXPECT_EQ(Disassociations(), (std::vector<std::pair<int, ULONG>>{{5, DOT11_ASSOC_STATUS_UNREACHABLE}}));
  EXPECT_EQ(ni->ni_assoc_state, dot11_assoc_state_unauth_unassoc);
  EXPECT_EQ(talker->ni_assoc_state, dot11_assoc_state_auth_assoc);
  EXPECT_TRUE(stafake::Called("Hw11DeleteKeysForAddress:5"));
}

TEST_F(AdhocTest, ExclusionDisassociatesOnTheNextPassAndSilenceUnlinksAfter30Seconds) {
  StartOwn();
  ieee80211_node* ni = Peer(3);
  Beacon(ni);
  std::memcpy(sta_->Config.ExcludedMacs[0], ni->ni_macaddr, 6);
  sta_->Config.ExcludedMacCount = 1;
  Watchdog(1);
  EXPECT_EQ(Disassociations(), (std::vector<std::pair<int, ULONG>>{{3, DOT11_ASSOC_STATUS_DISASSOCIATED_BY_OS}}));
  EXPECT_TRUE(stafake::Called("Hw11DeleteKeysForAddress:3"));
  EXPECT_FALSE(stafake::Called("ieee80211_node_unlink:3"));
  // With the pass above this makes 32 s since the last beacon, past the 30 s after which a silent
  // node is unlinked. The watchdog must stay armed even with the table empty.
  Watchdog(15);
  EXPECT_TRUE(stafake::Called("ieee80211_node_unlink:3"));
  EXPECT_EQ(sta_->Ic.ic_sta.nt_node, nullptr);
  EXPECT_EQ(sta_->Adhoc.WatchdogArmed, 1);
}

// ---- association information, disconnect, power -----------------------------------------------

TEST_F(AdhocTest, AssociationInfoListsAssociatedPeersAndCountsThoseWithoutRoom) {
  StartOwn();
  ieee80211_node* a = Peer(1);
  ieee80211_node* b = Peer(2);
  Peer(3);  // not associated
  Beacon(a);
  Beacon(b);
  sta_->Config.ListenInterval = 3;
  struct Case {
    ULONG room;
    NDIS_STATUS status;
    ULONG entries;
  };
  for (Case c : {Case{1, NDIS_STATUS_BUFFER_OVERFLOW, 1}, Case{2, NDIS_STATUS_SUCCESS, 2}, Case{0, NDIS_STATUS_BUFFER_OVERFLOW, 0}}) {
    // A header of 16 bytes and 328 for each entry: 344 bytes for one, 672 for two, 16 for none.
    // The buffer always has space for two and is filled with 0xEE, so a write beyond the stated
    // length lands in memory the test owns and can be seen.
    const ULONG length = 16 + 328 * c.room;
    std::vector<UCHAR> buffer(16 + 328 * 2, 0xEE);
    auto* list = reinterpret_cast<PDOT11_ASSOCIATION_INFO_LIST>(buffer.data());
    list->uNumOfEntries = 0;
    list->uTotalNumOfEntries = 0;
    NDIS_STATUS st = 0;
    Passive([&] { st = StaAdhocEnumAssociationInfo(&sta_->Vap, list, length); });
    EXPECT_EQ(st, c.status) << c.room;
    EXPECT_EQ(list->uNumOfEntries, c.entries) << c.room;
    // The total counts every associated peer, including those that did not fit, so a caller can
    // tell from it how much room to bring.
    EXPECT_EQ(list->uTotalNumOfEntries, 2u) << c.room;
    if (c.entries == 0) continue;
    DOT11_ASSOCIATION_INFO_EX e;
    std::memcpy(&e, buffer.data() + 16, sizeof(e));
    EXPECT_EQ(e.PeerMacAddress[5], 1);
    EXPECT_EQ(std::vector<UCHAR>(e.BSSID, e.BSSID + 6), kPeerBssid);
    EXPECT_EQ(e.usCapabilityInformation, IEEE80211_CAPINFO_IBSS);
    EXPECT_EQ(e.usListenInterval, 3);
    EXPECT_EQ(e.dot11AssociationState, dot11_assoc_state_auth_assoc);
    EXPECT_EQ(e.ucPeerSupportedRates[0], 0);
    // Nothing is written past the room given.
    if (c.room == 1) {
      EXPECT_EQ(buffer[length], 0xEE);
    }
  }
}

TEST_F(AdhocTest, DisconnectTellsTheOsAndDeauthenticatesEveryAssociatedPeer) {
  StartOwn();
  ieee80211_node* a = Peer(1);
  ieee80211_node* b = Peer(2);
  Peer(3);
  Beacon(a);
  Beacon(b);
  L().indications.clear();
  Passive([&] { EXPECT_EQ(StaAdhocDisconnect(sta_), NDIS_STATUS_SUCCESS); });
  // One indication to the broadcast address covers all peers for the system, while over the air
  // each associated peer gets a deauthentication of its own, in table order. The third peer was
  // never associated and gets none.
  EXPECT_EQ(Disassociations(), (std::vector<std::pair<int, ULONG>>{{0xFF, DOT11_ASSOC_STATUS_DISASSOCIATED_BY_OS}}));
  auto deauths = stafake::SentOf("deauth");
  ASSERT_EQ(deauths.size(), 2u);
  EXPECT_EQ(deauths[0].to[5], 1);
  EXPECT_EQ(deauths[1].to[5], 2);
  EXPECT_EQ(deauths[0].reason, 3);
  EXPECT_EQ(a->ni_assoc_state, dot11_assoc_state_unauth_unassoc);
  EXPECT_EQ(sta_->Adhoc.State, STA_ADHOC_IDLE);
  EXPECT_EQ(sta_->Adhoc.WatchdogArmed, 0);
  EXPECT_TRUE(stafake::Called("Hw11LeaveIbss"));
  // No watchdog pass follows.
  L().calls.clear();
  Watchdog(3);
  EXPECT_TRUE(L().calls.empty());
}

TEST_F(AdhocTest, PowerDownKeepsTheConnectionAndPowerUpReentersRun) {
  StartOwn();
  // An arbitrary mark: the power-up has to reset the timestamp to 0 before the network runs again.
  bss_->ni.ni_tstamp = 77;
  Passive([&] { StaAdhocPowerDown(sta_); });
  EXPECT_EQ(sta_->Adhoc.State, STA_ADHOC_CONNECTED);
  EXPECT_EQ(sta_->Adhoc.WatchdogArmed, 0);
  EXPECT_TRUE(stafake::Called("Hw11StopIbss"));
  Passive([&] { StaAdhocPowerUp(sta_); });
  EXPECT_EQ(bss_->ni.ni_tstamp, 0u);
  EXPECT_TRUE(stafake::Called("ieee80211_new_state:5"));
  EXPECT_EQ(sta_->Adhoc.WatchdogArmed, 1);
  // The watchdog runs again.
  ieee80211_node* ni = Peer(1);
  Beacon(ni);
  std::memcpy(sta_->Config.ExcludedMacs[0], ni->ni_macaddr, 6);
  sta_->Config.ExcludedMacCount = 1;
  Watchdog(1);
  EXPECT_EQ(Disassociations().size(), 1u);
}

// A pass that already runs when the power-down cancels (the cancel finds nothing queued) must not
// re-arm: the power-down waits for it and then returns.
TEST_F(AdhocTest, PowerDownWaitsOutAWatchdogPassThatRunsMeanwhile) {
  StartOwn();
  BOOLEAN cancelled = FALSE;
  // Cancelling the timer directly goes past the station's code, so its own record still says the
  // watchdog is armed. That is how things stand while a pass is under way.
  NdisMCancelTimer(&sta_->Adhoc.WatchdogTimer, &cancelled);  // the pass has left the queue...
  ASSERT_TRUE(cancelled);
  machine().After(300 * plat::kMs, "watchdog pass", [this] {  // ...and runs while power-down waits
    StaAdhocWatchdog(nullptr, &sta_->Ic, nullptr, nullptr);
  });
  bool returned = false;
  // The power-down blocks until the pass is over, so it runs in a thread of its own while this one
  // advances the time to the pass at 300 ms. The 10 s bound turns an endless wait into a failed
  // check.
  machine().Spawn("power-down", [&] {
    StaAdhocPowerDown(sta_);
    returned = true;
  });
  EXPECT_TRUE(machine().RunUntil([&] { return returned; }, 10 * plat::kSec));
  EXPECT_EQ(sta_->Adhoc.WatchdogArmed, 0);
  L().calls.clear();
  Watchdog(2);
  EXPECT_TRUE(L().calls.empty());  // nothing re-armed it
  Passive([&] { StaAdhocPowerUp(sta_); });
  EXPECT_EQ(sta_->Adhoc.WatchdogArmed, 1);
}

TEST_F(AdhocTest, TheLinkValueIsTheFirstNodesAverage) {
  // A recognisable value that must survive the failing call: with an empty node table nothing may
  // be written to the result.
  LONG link = 12345;
  Passive([&] { EXPECT_NE(StaAdhocGetLinkRssi(sta_, &link), STATUS_SUCCESS); });
  EXPECT_EQ(link, 12345);
  Peer(1);
  L().node_rssi = 295;
  Passive([&] { EXPECT_EQ(StaAdhocGetLinkRssi(sta_, &link), STATUS_SUCCESS); });
  EXPECT_EQ(link, 295);
}

// 33 peers: the candidates take the first 32, every one of the 33 is associated and reset.
TEST_F(AdhocTest, ThirtyThreePeers) {
  for (UCHAR i = 1; i <= 33; ++i) Peer(i);
  ieee80211_node* array[STA_MAX_CANDIDATES];
  ULONG count = 0;
  Passive([&] { StaAdhocCollectCandidates(&sta_->Ic, array, &count); });
  ASSERT_EQ(count, 32u);
  EXPECT_EQ(array[31]->ni_macaddr[5], 32);
  // Each collected candidate carries a reference that the caller must give back; without this the
  // counts checked in TearDown would stay above 1.
  for (ULONG i = 0; i < count; ++i) ieee80211_node_release(array[i]);
  sta_->Config.AcceptAnyBssid = FALSE;
  std::memcpy(sta_->Config.DesiredBssids[0], kPeerBssid.data(), 6);
  ASSERT_EQ(Connect(), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(sta_->Adhoc.State, STA_ADHOC_CONNECTED);
  // The first candidate's join is answered, so none of the others is tried although all of them
  // carry the desired BSSID.
  EXPECT_EQ(stafake::Count("Hw11JoinIbss"), 1);
  // The limit of 32 applies to the candidates for a join only. Association by beacon and the walk
  // at disconnect must reach the 33rd peer too.
  for (auto& n : peers_) Beacon(&n->ni);
  EXPECT_EQ(stafake::Of(NDIS_STATUS_DOT11_ASSOCIATION_START).size(), 33u);
  Passive([&] { EXPECT_EQ(StaAdhocDisconnect(sta_), NDIS_STATUS_SUCCESS); });
  EXPECT_EQ(stafake::SentOf("deauth").size(), 33u);
  for (auto& n : peers_) EXPECT_EQ(n->ni.ni_assoc_state, dot11_assoc_state_unauth_unassoc);
}

}  // namespace
