// Ad hoc connections with the simulated world's IBSS peers: the test 802.11 layer's radio keeps
// the node table from the beacons it hears and puts the station's frames on the air; a second
// radio on the medium watches what the station sends.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fakes/test_air.h"
#include "station_fixture.h"
#include "world/adhoc_peer.h"
#include "world/medium.h"

namespace {

using stafake::L;

// The station's own address. SetUp gives it to the 802.11 layer, the BSS node and the simulated
// radio, and the sniffer filter matches on it, so all of them have to agree.
const sim::MacAddr kUs{{0x00, 0x0b, 0x6b, 0x11, 0x22, 0x33}};

// Peers differ only in the last address octet and share one BSSID, so several of them form a
// single IBSS. That octet is also how the tests tell peers apart in the indications.
sim::AdhocConfig PeerConfig(std::uint8_t last) {
  sim::AdhocConfig c;
  c.addr.b[5] = last;
  c.bssid = sim::MacAddr{{0x02, 0x00, 0x00, 0x00, 0x0a, 0x01}};
  return c;
}

// Puts the station in IBSS mode on channel 1 of a simulated medium. Tests add peers, advance
// simulated time, then check two records: the status indications the station raised and the frames
// the sniffer heard from it.
class AdhocWorldTest : public statest::StationTest {
 protected:
  void SetUp() override {
    StationTest::SetUp();
    ieee80211_ic* ic = &sta_->Ic;
    ic->ic_opmode = IEEE80211_OPMODE_IBSS;
    std::memcpy(ic->ic_myaddr, kUs.b.data(), 6);
    ic->ic_hw11->SelectedPhyId = 1;  // ERP
    sta_->Config.DesiredBssType = dot11_BSS_type_independent;
    sta_->Config.DesiredSsid.uSSIDLength = 7;
    std::memcpy(sta_->Config.DesiredSsid.ucSSID, "kvadhoc", 7);
    std::memset(static_cast<void*>(&bss_), 0, sizeof(bss_));
    bss_.ni_ic = ic;
    bss_.ni_vap = &sta_->Vap;
    bss_.ni_refcnt = 1;
    std::memcpy(bss_.ni_macaddr, kUs.b.data(), 6);
    sta_->Vap.iv_bss = &bss_;
    // The medium comes first because the station's radio, the sniffer and the peers are all built
    // on it.
    medium_ = std::make_unique<sim::Medium>(machine());
    air_ = std::make_unique<stafake::Air>(*medium_, sta_, 1, kUs);
    air_->EnableIbss();
    sniffer_ = medium_->Attach("sniffer", sim::MacAddr{{0x02, 0xee, 0, 0, 0, 1}});
    sniffer_->Tune(1);
    sniffer_->OnReceive([this](const sim::Bytes& f, const sim::RxInfo&) {
      // 24 bytes is the length of a management header, and offset 10 holds the transmitter
      // address. The size test comes first so that a short control frame is never read past its
      // end.
      if (f.size() >= 24 && std::memcmp(f.data() + 10, kUs.b.data(), 6) == 0) ours_.push_back(f);
    });
  }
  // Reverse order of construction: everything attached to the medium goes before the medium, and
  // the medium goes before the base fixture. The verifier is read last so that findings raised
  // during teardown count too.
  void TearDown() override {
    peers_.clear();
    sniffer_.reset();
    air_.reset();
    medium_.reset();
    StationTest::TearDown();
    EXPECT_TRUE(plat::verifier::Findings().empty());
  }

  // The reference stays valid when more peers are added, because the vector moves the pointers and
  // not the peers. It ends when TearDown clears the list.
  sim::AdhocPeer& Peer(std::uint8_t last) {
    peers_.push_back(std::make_unique<sim::AdhocPeer>(*medium_, PeerConfig(last)));
    return *peers_.back();
  }
  // Runs simulated time until the connect request flag clears, for at most 60 seconds. The
  // returned status is only that of the call itself; the outcome of the connection comes from
  // CompletionStatus.
  NDIS_STATUS Connect() {
    NDIS_STATUS st = 0;
    Passive([&] { st = StaAdhocConnect(sta_); });
    machine().RunUntil([&] { return (sta_->Adhoc.State & STA_ADHOC_CONNECT_REQUESTED) == 0; }, 60 * plat::kSec);
    return st;
  }
  std::vector<UCHAR> StartBssid() {
    auto starts = stafake::Of(NDIS_STATUS_DOT11_CONNECTION_START);
    // Anything but exactly one start indication gives an empty vector, so a missing or duplicate
    // one fails the caller's comparison.
    if (starts.size() != 1) return {};
    DOT11_CONNECTION_START_PARAMETERS p;
    std::memcpy(&p, starts[0].bytes.data(), sizeof(p));
    return std::vector<UCHAR>(p.AdhocBSSID, p.AdhocBSSID + 6);
  }
  ULONG CompletionStatus() {
    auto c = stafake::Of(NDIS_STATUS_DOT11_CONNECTION_COMPLETION);
    // The all-ones value stands for a missing or repeated completion, so it can't pass for the
    // success value 0.
    if (c.size() != 1) return 0xFFFFFFFF;
    DOT11_CONNECTION_COMPLETION_PARAMETERS p;
    std::memcpy(&p, c[0].bytes.data(), sizeof(p));
    return p.uStatus;
  }
  // Pairs the last octet of the address with the reason, in the order indicated.
  std::vector<std::pair<int, ULONG>> Disassociations() {
    std::vector<std::pair<int, ULONG>> v;
    for (const auto& i : stafake::Of(NDIS_STATUS_DOT11_DISASSOCIATION)) {
      DOT11_DISASSOCIATION_PARAMETERS p;
      std::memcpy(&p, i.bytes.data(), sizeof(p));
      v.emplace_back(p.MacAddr[5], p.uReason);
    }
    return v;
  }
  // Our frames of that subtype on the air (first transmissions only).
  std::vector<sim::Bytes> Ours(std::uint8_t subtype) {
    std::vector<sim::Bytes> v;
    // The first frame control byte holds the type in bits 2-3 and the subtype in bits 4-7: 0xC0
    // gives type 0 and subtype 12. Skipping retries keeps one frame sent twice from counting as
    // two.
    for (const auto& f : ours_)
      if ((f[0] >> 2 & 3) == sim::wifi::kTypeMgmt && f[0] >> 4 == subtype && (f[1] & sim::wifi::kRetry) == 0)
        v.push_back(f);
    return v;
  }
  size_t Associations() { return stafake::Of(NDIS_STATUS_DOT11_ASSOCIATION_START).size(); }

  ieee80211_node bss_;
  std::unique_ptr<sim::Medium> medium_;
  std::unique_ptr<stafake::Air> air_;
  std::unique_ptr<sim::Radio> sniffer_;
  // Never emptied during a test, so counts taken from it are cumulative.
  std::vector<sim::Bytes> ours_;
  std::vector<std::unique_ptr<sim::AdhocPeer>> peers_;
};

TEST_F(AdhocWorldTest, AWorldIbssIsJoinedWithinTwoSecondsAndItsPeerAssociated) {
  sim::AdhocPeer& peer = Peer(1);
  // Gives the peer time to send beacons, so the node table already knows it when the connect
  // starts.
  machine().RunFor(300 * plat::kMs);
  const LONGLONG t0 = machine().Now();
  ASSERT_EQ(Connect(), NDIS_STATUS_SUCCESS);
  EXPECT_LT(machine().Now() - t0, 2000 * plat::kMs);
  EXPECT_EQ(StartBssid(), std::vector<UCHAR>(peer.bssid().b.begin(), peer.bssid().b.end()));
  EXPECT_EQ(CompletionStatus(), 0u);
  EXPECT_TRUE(stafake::Called("Hw11StartIbss:peer"));
  machine().RunFor(300 * plat::kMs);
  ASSERT_EQ(Associations(), 1u);
  auto done = stafake::Of(NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION);
  ASSERT_EQ(done.size(), 1u);
  DOT11_ASSOCIATION_COMPLETION_PARAMETERS p;
  std::memcpy(&p, done[0].bytes.data(), sizeof(p));
  EXPECT_EQ(p.MacAddr[5], 1);
  // The beacon body: interval 100 and the IBSS bit after the time stamp, then the SSID element.
  const UCHAR* body = done[0].bytes.data() + p.uBeaconOffset;
  EXPECT_EQ(body[8], 100);
  EXPECT_NE(body[10] & sim::wifi::kCapIbss, 0);
  EXPECT_EQ(body[12], sim::wifi::kEidSsid);
  // An SSID element has no terminator, so the length byte at 13 bounds the string that starts at
  // 14.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(body + 14), body[13]), "kvadhoc");
}

TEST_F(AdhocWorldTest, AnotherSsidIsNotJoinedAndJoinOnlyEndsCancelled) {
  sim::AdhocConfig c = PeerConfig(1);
  c.ssid = "other";
  peers_.push_back(std::make_unique<sim::AdhocPeer>(*medium_, c));
  // Keeps the station from starting its own network when none matches. The call still succeeds,
  // and the failure shows only in the completion status.
  sta_->Config.IbssJoinOnly = TRUE;
  machine().RunFor(300 * plat::kMs);
  ASSERT_EQ(Connect(), NDIS_STATUS_SUCCESS);
  EXPECT_FALSE(stafake::Called("Hw11JoinIbss"));
  EXPECT_EQ(CompletionStatus(), 5u);
}

TEST_F(AdhocWorldTest, OpenSystemRequestsAndDeauthenticationFromAPeer) {
  sim::AdhocPeer& peer = Peer(2);
  machine().RunFor(300 * plat::kMs);
  ASSERT_EQ(Connect(), NDIS_STATUS_SUCCESS);
  machine().RunFor(300 * plat::kMs);
  ASSERT_EQ(Associations(), 1u);
  peer.SendOpenAuth(kUs);
  machine().RunFor(50 * plat::kMs);
  auto auths = Ours(sim::wifi::kAuth);
  ASSERT_EQ(auths.size(), 1u);
  // The body follows the 24-byte header: algorithm at 24, sequence at 26, status at 28.
  EXPECT_EQ(sim::Le16(auths[0].data() + 26), 2);  // sequence 2
  EXPECT_EQ(sim::Le16(auths[0].data() + 28), 0);  // success
  EXPECT_EQ(std::memcmp(auths[0].data() + 4, peer.config().addr.b.data(), 6), 0);

  peer.SendDeauth(kUs, sim::wifi::kReasonLeaving);
  machine().RunFor(50 * plat::kMs);
  EXPECT_EQ(Disassociations(), (std::vector<std::pair<int, ULONG>>{{2, 0x20008}}));
  // Held off: its beacons associate it again only after five watchdog passes, and its requests
  // get no answer meanwhile.
  peer.SendOpenAuth(kUs);
  machine().RunFor(5000 * plat::kMs);
  // Still the one answer from before the deauthentication, as the count is cumulative.
  EXPECT_EQ(Ours(sim::wifi::kAuth).size(), 1u);
  EXPECT_EQ(Associations(), 1u);
  machine().RunFor(6000 * plat::kMs);
  EXPECT_EQ(Associations(), 2u);
}

TEST_F(AdhocWorldTest, APeerThatLeavesIsProbedTwiceThenDisassociatedAsUnreachable) {
  sta_->Config.UnreachableThreshold = 1000;
  sim::AdhocPeer& peer = Peer(3);
  machine().RunFor(300 * plat::kMs);
  ASSERT_EQ(Connect(), NDIS_STATUS_SUCCESS);
  machine().RunFor(300 * plat::kMs);
  ASSERT_EQ(Associations(), 1u);
  peer.Leave();
  machine().RunFor(12000 * plat::kMs);
  auto probes = Ours(sim::wifi::kProbeReq);
  ASSERT_EQ(probes.size(), 2u);
  // Offset 4 is the receiver address: the probe goes to the silent peer itself, not to broadcast.
  EXPECT_EQ(std::memcmp(probes[0].data() + 4, peer.config().addr.b.data(), 6), 0);
  EXPECT_EQ(Disassociations(), (std::vector<std::pair<int, ULONG>>{{3, DOT11_ASSOC_STATUS_UNREACHABLE}}));
}

TEST_F(AdhocWorldTest, ThirtyThreePeersAreAssociatedListedAndDeauthenticatedOnDisconnect) {
  for (std::uint8_t i = 1; i <= 33; ++i) Peer(i);
  machine().RunFor(1000 * plat::kMs);
  ASSERT_EQ(Connect(), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(CompletionStatus(), 0u);
  machine().RunFor(20000 * plat::kMs);
  EXPECT_EQ(Associations(), 33u);
  EXPECT_TRUE(Disassociations().empty());

  // These 344 bytes hold the list header and one entry, so the call has to report overflow while
  // still returning one entry and the full total of 33.
  std::vector<UCHAR> buffer(16 + 328, 0);
  auto* list = reinterpret_cast<PDOT11_ASSOCIATION_INFO_LIST>(buffer.data());
  NDIS_STATUS st = 0;
  Passive([&] { st = StaAdhocEnumAssociationInfo(&sta_->Vap, list, static_cast<ULONG>(buffer.size())); });
  EXPECT_EQ(st, NDIS_STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(list->uNumOfEntries, 1u);
  EXPECT_EQ(list->uTotalNumOfEntries, 33u);

  Passive([&] { EXPECT_EQ(StaAdhocDisconnect(sta_), NDIS_STATUS_SUCCESS); });
  machine().RunFor(500 * plat::kMs);
  // The system gets a single indication with a last octet of 0xFF in place of 33 separate ones,
  // while on the air 33 deauthentication frames go out.
  EXPECT_EQ(Disassociations(), (std::vector<std::pair<int, ULONG>>{{0xFF, DOT11_ASSOC_STATUS_DISASSOCIATED_BY_OS}}));
  EXPECT_EQ(Ours(sim::wifi::kDeauth).size(), 33u);
}

}  // namespace
