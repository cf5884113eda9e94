// The station's exchanges through the whole driver on each chip, where only the real layers show
// them: a hidden network found by a directed probe, plain unicast frames dropped and counted
// while unencrypted frames are excluded, the scan gate, the radio going off mid-scan, dot11 resets
// of each kind (defaults and statistics as the host checks them), disconnects and resets that cut
// a connection attempt short (its completion indicated before the request returns), and the
// operation mode kept by both kinds of reset.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>

#include "e2e.h"
#include "wlan_modes.h"
#include "wlan_service.h"
#include "world/access_point.h"

namespace {

constexpr const char* kWorld = R"({
  "medium": { "path_loss_db": 60, "noise_stddev_db": 0 },
  "access_points": [
    { "ssid": "secret", "bssid": "02:00:00:00:05:01", "channel": 1, "security": "open", "hidden": true,
      "path_loss_db": 60 },
    { "ssid": "open", "bssid": "02:00:00:00:05:02", "channel": 6, "security": "open", "path_loss_db": 60 },
    { "ssid": "home", "bssid": "02:00:00:00:05:03", "channel": 11, "security": "wpa2",
      "passphrase": "correct horse battery", "path_loss_db": 60 }
  ]
})";

class Station : public ::testing::TestWithParam<std::uint16_t> {
 protected:
  void SetUp() override {
    bed_ = std::make_unique<kvhost::Testbed>(e2e::Options(GetParam(), kWorld));
    ASSERT_EQ(bed_->BringUp(), NDIS_STATUS_SUCCESS);
    svc_ = std::make_unique<kvhost::WlanService>(*bed_);
  }
  void TearDown() override {
    if (HasFailure() && svc_)
      for (const auto& l : svc_->TimelineText()) std::fprintf(stderr, "%s\n", l.c_str());
    spoof_.reset();
    svc_.reset();
    if (bed_) e2e::TearDownClean(*bed_);
  }
  sim::AccessPoint& Ap(const char* ssid) {
    sim::AccessPoint* ap = bed_->world().FindAp(ssid);
    EXPECT_NE(ap, nullptr) << ssid;
    return ap != nullptr ? *ap : *bed_->world().access_points().front();
  }
  kvhost::ConnectionProfile Profile(const std::vector<kvhost::BssInfo>& list, const char* ssid,
                                    const char* passphrase = "") {
    std::string error;
    auto p = kvhost::ProfileFor(list, ssid, passphrase, {}, false, &error);
    EXPECT_TRUE(p) << error;
    return p ? *p : kvhost::ConnectionProfile{};
  }
  std::size_t Count(NDIS_STATUS code) const { return bed_->adapter()->CountStatus(code); }
  // Every connection start answered by its completion.
  void ExpectNothingOpen(const char* when) {
    EXPECT_EQ(Count(NDIS_STATUS_DOT11_CONNECTION_START), Count(NDIS_STATUS_DOT11_CONNECTION_COMPLETION)) << when;
    EXPECT_EQ(Count(NDIS_STATUS_DOT11_ASSOCIATION_START), Count(NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION)) << when;
  }
  ULONGLONG UnicastExcluded() {
    const kvhost::OidResult r = bed_->adapter()->Query(OID_DOT11_STATISTICS, 4096);
    EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
    if (r.data.size() < sizeof(DOT11_STATISTICS)) return ~0ull;
    DOT11_STATISTICS s;
    std::memcpy(&s, r.data.data(), sizeof s);
    return s.MacUcastCounters.ullWEPExcludedCount;
  }

  std::unique_ptr<kvhost::Testbed> bed_;
  std::unique_ptr<kvhost::WlanService> svc_;
  std::unique_ptr<sim::Radio> spoof_;
};

TEST_P(Station, AHiddenNetworkIsFoundByADirectedProbeAndJoined) {
  const auto named = [](const std::vector<kvhost::BssInfo>& list) {
    return std::count_if(list.begin(), list.end(), [](const kvhost::BssInfo& b) { return b.ssid == "secret"; });
  };
  const std::string bssid = Ap("secret").config().bssid.ToString();
  const std::vector<kvhost::BssInfo> wild = svc_->Scan({""});
  EXPECT_EQ(named(wild), 0) << "the beacon carries no SSID and a wildcard probe gets no answer";
  EXPECT_TRUE(std::any_of(wild.begin(), wild.end(), [&](const kvhost::BssInfo& b) { return b.bssid == bssid; }))
      << "the hidden beacon is listed without its name";

  const std::vector<kvhost::BssInfo> directed = svc_->Scan({"secret"});
  ASSERT_EQ(named(directed), 1);
  std::optional<sim::ParsedRequest> probe = Ap("secret").LastProbe(svc_->own_address());
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->ssid.value_or(""), "secret");
  const kvhost::ConnectResult c = svc_->Connect(Profile(directed, "secret"));
  ASSERT_TRUE(c.connected) << c.error;
  EXPECT_EQ(c.bssid, bssid);
  EXPECT_EQ(svc_->Ping(2).received, 2);
  // Halt while connected: the teardown checks that nothing is left open.
}

// The same plain unicast data frame from the access point's address: indicated on the open
// network, dropped and counted on the WPA2 one, whose own protected frames still come up.
TEST_P(Station, PlainUnicastFramesAreDroppedAndCountedOnlyWhereUnencryptedFramesAreExcluded) {
  const std::vector<kvhost::BssInfo> list = svc_->Scan({""});
  struct Net {
    const char* ssid;
    const char* passphrase;
    bool indicated;
  };
  ULONGLONG excluded_before = 0;
  for (const Net& n : {Net{"open", "", true}, Net{"home", "correct horse battery", false}}) {
    SCOPED_TRACE(n.ssid);
    const kvhost::ConnectResult c = svc_->Connect(Profile(list, n.ssid, n.passphrase));
    ASSERT_TRUE(c.connected) << c.error;
    ASSERT_TRUE(svc_->Arp());
    EXPECT_EQ(svc_->Ping(2).received, 2) << "protected or not, the network's own frames come up";

    sim::AccessPoint& ap = Ap(n.ssid);
    spoof_ = bed_->medium().Attach("plain sender", ap.config().bssid);
    spoof_->Tune(ap.config().channel);
    bed_->medium().SetPathLoss(*spoof_, *bed_->radio(), 60);
    const std::vector<std::uint8_t> marker(64, 0xC3);
    sim::Bytes f = sim::DataHeader(sim::wifi::kData, 0x02, svc_->own_address(), ap.config().bssid, ap.config().bssid);
    sim::AppendSnap(f, 0x0800);
    const sim::Bytes ip = sim::net::UdpPacket(svc_->peer_ip(), svc_->own_ip(), 7, 9000, marker);
    f.insert(f.end(), ip.begin(), ip.end());
    const auto heard = [&] {
      const auto& rx = bed_->adapter()->received();
      return std::count_if(rx.begin(), rx.end(), [&](const kvhost::ReceivedFrame& r) {
        return std::search(r.bytes.begin(), r.bytes.end(), marker.begin(), marker.end()) != r.bytes.end();
      });
    };
    const auto before = heard();
    sim::TxParams p;
    p.rate = 22;
    ASSERT_TRUE(spoof_->Transmit(f, p));
    svc_->RunFor(200 * plat::kMs);
    EXPECT_EQ(heard() - before, n.indicated ? 1 : 0);
    EXPECT_EQ(UnicastExcluded() - excluded_before, n.indicated ? 0u : 1u);
    excluded_before = UnicastExcluded();
    spoof_.reset();
    EXPECT_EQ(svc_->Disconnect(), NDIS_STATUS_SUCCESS);
  }
}

// One scan at a time; none with the radio off; one confirmation per accepted scan.
TEST_P(Station, TheScanGateLetsOneScanRunAndConfirmsEachAcceptedOne) {
  kvhost::HostAdapter& a = *bed_->adapter();
  const std::size_t confirms = Count(NDIS_STATUS_DOT11_SCAN_CONFIRM);
  ASSERT_EQ(a.Scan({""}).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(a.Scan({""}).status, NDIS_STATUS_DOT11_MEDIA_IN_USE) << "a second scan while the first runs";
  ASSERT_TRUE(svc_->RunUntil([&] { return Count(NDIS_STATUS_DOT11_SCAN_CONFIRM) > confirms; }, 15 * plat::kSec));
  svc_->RunFor(2 * plat::kSec);
  EXPECT_EQ(Count(NDIS_STATUS_DOT11_SCAN_CONFIRM), confirms + 1);

  kvhost::Modes modes(a, bed_->machine());
  ASSERT_EQ(modes.SetRadio(false), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(a.Scan({""}).status, STATUS_NDIS_DOT11_POWER_STATE_INVALID);
  ASSERT_EQ(modes.SetRadio(true), NDIS_STATUS_SUCCESS);
  svc_->RunFor(2 * plat::kSec);
  EXPECT_EQ(Count(NDIS_STATUS_DOT11_SCAN_CONFIRM), confirms + 1) << "none for a refused scan";
}

// The radio going off while an associated station scans away from home with sends held: the
// scan is confirmed before the PHY state changes and every send held for the scan completes once,
// failed.
TEST_P(Station, TheRadioGoingOffDuringAScanEndsItFirstAndFailsTheHeldSends) {
  kvhost::HostAdapter& a = *bed_->adapter();
  const std::vector<kvhost::BssInfo> list = svc_->Scan({""});
  ASSERT_TRUE(svc_->Connect(Profile(list, "open")).connected);
  sim::AccessPoint& ap = Ap("open");
  ASSERT_EQ(a.Scan({""}).status, NDIS_STATUS_SUCCESS);
  ASSERT_TRUE(svc_->RunUntil([&] { return bed_->radio()->channel() != ap.config().channel; }, 2 * plat::kSec))
      << "the scan leaves the home channel";
  std::vector<std::vector<UCHAR>> chain;
  for (int i = 0; i < 20; ++i) {
    sim::Bytes f = sim::DataHeader(sim::wifi::kData, 0x01, ap.config().bssid, svc_->own_address(), ap.config().bssid);
    sim::AppendSnap(f, 0x0800);
    f.insert(f.end(), 200, (std::uint8_t)i);
    chain.emplace_back(f.begin(), f.end());
  }
  const std::size_t first = a.sent().size();
  a.SendChain(chain);
  ASSERT_GT(a.sends_pending(), 0u) << "the sends wait for the scan";
  const std::size_t confirms = Count(NDIS_STATUS_DOT11_SCAN_CONFIRM);
  const std::size_t codes = a.status_codes().size();

  kvhost::Modes modes(a, bed_->machine());
  ASSERT_EQ(modes.SetRadio(false), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Count(NDIS_STATUS_DOT11_SCAN_CONFIRM), confirms + 1);
  const auto& seen = a.status_codes();
  const auto confirm = std::find(seen.begin() + (std::ptrdiff_t)codes, seen.end(), NDIS_STATUS_DOT11_SCAN_CONFIRM);
  const auto phy = std::find(seen.begin() + (std::ptrdiff_t)codes, seen.end(), NDIS_STATUS_DOT11_PHY_STATE_CHANGED);
  EXPECT_LT(confirm, phy) << "the scan ends before the radio goes";
  EXPECT_EQ(a.sends_pending(), 0u);
  ASSERT_EQ(a.sent().size(), first + chain.size());
  for (std::size_t i = first; i < a.sent().size(); ++i) {
    EXPECT_TRUE(a.sent()[i].completed) << i;
    EXPECT_EQ(a.sent()[i].status, NDIS_STATUS_FAILURE) << "held send " << i - first << " fails";
  }
  ASSERT_EQ(modes.SetRadio(true), NDIS_STATUS_SUCCESS);
  ExpectNothingOpen("with the radio on again");
}

// Dot11 resets of each type, with and without the default MIB, idle, connected, mid-attempt and
// with the radio off. The host records each configuration object's first answer after
// initialisation: a default-MIB reset brings every one back, any reset zeroes the statistics
// (the host bounds them by the frames on the air since) and clears safe mode. Nothing is left
// open and the host's checks stay clean.
struct ResetCase {
  const char* name;
  DOT11_RESET_TYPE type;
  bool default_mib;
  enum { kIdle, kConnected, kMidAttempt, kRadioOff } state;
};
const ResetCase kResets[] = {
    {"PhyAndMacDefaultConnected", dot11_reset_type_phy_and_mac, true, ResetCase::kConnected},
    {"PhyAndMacConnected", dot11_reset_type_phy_and_mac, false, ResetCase::kConnected},
    {"PhyAndMacDefaultMidAttempt", dot11_reset_type_phy_and_mac, true, ResetCase::kMidAttempt},
    {"MacDefaultIdle", dot11_reset_type_mac, true, ResetCase::kIdle},
    {"MacDefaultConnected", dot11_reset_type_mac, true, ResetCase::kConnected},
    {"MacRadioOff", dot11_reset_type_mac, false, ResetCase::kRadioOff},
    {"PhyDefaultRadioOff", dot11_reset_type_phy, true, ResetCase::kRadioOff},
    {"PhyIdle", dot11_reset_type_phy, false, ResetCase::kIdle},
    {"PhyMidAttempt", dot11_reset_type_phy, false, ResetCase::kMidAttempt},
};

TEST_P(Station, Dot11ResetsRestoreTheDefaultsAndZeroTheStatistics) {
  kvhost::HostAdapter& a = *bed_->adapter();
  const auto answers = [&] {
    std::vector<std::vector<UCHAR>> v;
    for (NDIS_OID oid : kvhost::StationContract::ConfigurationOids()) {
      const kvhost::OidResult r = a.Query(oid, 4096);
      EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS) << std::hex << oid;
      v.push_back(r.data);
    }
    return v;
  };
  const std::vector<std::vector<UCHAR>> defaults = answers();
  const std::vector<kvhost::BssInfo> list = svc_->Scan({""});
  kvhost::Modes modes(a, bed_->machine());
  sim::AccessPoint& ap = Ap("open");
  for (const ResetCase& c : kResets) {
    SCOPED_TRACE(c.name);
    if (c.state == ResetCase::kConnected) {
      ASSERT_TRUE(svc_->Connect(Profile(list, "open")).connected);
      ASSERT_TRUE(svc_->Arp());
      EXPECT_EQ(svc_->Ping(3).received, 3);
    } else if (c.state == ResetCase::kMidAttempt) {
      ap.faults().ignore_auth = true;
      EXPECT_FALSE(svc_->Connect(Profile(list, "open"), 1500 * plat::kMs).connected);
    } else {
      // The radio going off resets the station itself: the settings come after it.
      if (c.state == ResetCase::kRadioOff) {
        ASSERT_EQ(modes.SetRadio(false), NDIS_STATUS_SUCCESS);
      }
      const BOOLEAN on = TRUE;
      ASSERT_EQ(a.SetValue(OID_DOT11_SAFE_MODE_ENABLED, on).status, NDIS_STATUS_SUCCESS);
      ASSERT_EQ(a.SetValue(OID_DOT11_HIDDEN_NETWORK_ENABLED, on).status, NDIS_STATUS_SUCCESS);
    }
    const kvhost::OidResult r = a.ResetRequest(c.type, c.default_mib);
    ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
    DOT11_STATUS_INDICATION confirm{};
    ASSERT_GE(r.data.size(), sizeof confirm);
    std::memcpy(&confirm, r.data.data(), sizeof confirm);
    EXPECT_EQ(confirm.ndisStatus, NDIS_STATUS_SUCCESS);
    ExpectNothingOpen("when the reset returns");
    ASSERT_EQ(a.Query(OID_DOT11_STATISTICS, 4096).status, NDIS_STATUS_SUCCESS);
    const kvhost::OidResult safe = a.Query(OID_DOT11_SAFE_MODE_ENABLED, 4);
    ASSERT_EQ(safe.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(safe.data.at(0), 0) << "safe mode cleared";
    if (c.default_mib) {
      const std::vector<std::vector<UCHAR>> now = answers();
      const std::vector<NDIS_OID>& oids = kvhost::StationContract::ConfigurationOids();
      for (std::size_t i = 0; i < oids.size() && i < now.size(); ++i) {
        if (oids[i] == OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM) {
          // After a reset the default follows the BSS type (initialisation leaves open system).
          ASSERT_GE(now[i].size(), 16u);
          EXPECT_EQ(now[i][12], DOT11_AUTH_ALGO_RSNA);
        } else if (oids[i] != OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM &&
                   oids[i] != OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM) {
          EXPECT_EQ(now[i], defaults[i]) << std::hex << oids[i] << " at its default";
        }
      }
    }
    EXPECT_EQ(a.contract_violations(), std::vector<std::string>{});
    ap.faults().ignore_auth = false;
    if (c.state == ResetCase::kRadioOff) {
      ASSERT_EQ(modes.SetRadio(true), NDIS_STATUS_SUCCESS);
    }
    // Back at the defaults for the next case.
    ASSERT_EQ(a.ResetRequest(dot11_reset_type_phy_and_mac, true).status, NDIS_STATUS_SUCCESS);
  }
}

// A disconnect or a dot11 reset arriving during the join, the authentication or the association:
// the attempt's completion is indicated before the request returns, and the adapter connects
// afterwards as if nothing had happened.
struct Cut {
  const char* name;
  bool ignore_auth, ignore_assoc;
  plat::VTime after;  // from the connect request
  bool reset;         // a dot11 reset rather than a disconnect
};
const Cut kCuts[] = {
    {"DisconnectAtOnce", false, false, 0, false},
    {"DisconnectDuringAuthentication", true, false, 1500 * plat::kMs, false},
    {"DisconnectDuringAssociation", false, true, 1500 * plat::kMs, false},
    {"ResetDuringAuthentication", true, false, 1500 * plat::kMs, true},
    {"ResetDuringAssociation", false, true, 1500 * plat::kMs, true},
    {"ResetWhileConnected", false, false, 0, true},
};

TEST_P(Station, ARequestThatCutsAnAttemptShortReturnsAfterItsCompletion) {
  const std::vector<kvhost::BssInfo> list = svc_->Scan({""});
  for (const Cut& cut : kCuts) {
    SCOPED_TRACE(cut.name);
    sim::AccessPoint& ap = Ap("open");
    ap.faults().ignore_auth = cut.ignore_auth;
    ap.faults().ignore_assoc = cut.ignore_assoc;
    const std::size_t starts = Count(NDIS_STATUS_DOT11_CONNECTION_START);
    const bool finish = !cut.ignore_auth && !cut.ignore_assoc && cut.reset;
    const kvhost::ConnectResult c = svc_->Connect(Profile(list, "open"), finish ? 10 * plat::kSec : cut.after + 1);
    EXPECT_EQ(c.request_status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Count(NDIS_STATUS_DOT11_CONNECTION_START), starts + 1);
    if (finish) ASSERT_TRUE(c.connected) << c.error;
    else EXPECT_FALSE(c.connected);
    if (cut.reset) {
      const kvhost::OidResult r = bed_->adapter()->ResetRequest(dot11_reset_type_phy_and_mac, true);
      EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
      ExpectNothingOpen("when the reset returns");
    } else {
      EXPECT_EQ(svc_->Disconnect(), NDIS_STATUS_SUCCESS);
      ExpectNothingOpen("when the disconnect returns");
    }
    svc_->RunFor(2 * plat::kSec);
    EXPECT_EQ(Count(NDIS_STATUS_DOT11_CONNECTION_START), starts + 1) << "no attempt after the request";
    ExpectNothingOpen("later");
    ap.faults().ignore_auth = ap.faults().ignore_assoc = false;
    const kvhost::ConnectResult again = svc_->Connect(Profile(list, "open"));
    ASSERT_TRUE(again.connected) << again.error;
    EXPECT_EQ(svc_->Disconnect(), NDIS_STATUS_SUCCESS);
  }
}

// The operation mode the host set survives the dot11 reset, the NDIS reset and the radio going
// off and on (each resets the station and the 802.11 layer).
TEST_P(Station, TheOperationModeSurvivesBothResets) {
  kvhost::Modes modes(*bed_->adapter(), bed_->machine());
  ASSERT_EQ(modes.EnterMonitor(6), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(modes.OperationMode(), DOT11_OPERATION_MODE_NETWORK_MONITOR);
  ASSERT_EQ(bed_->adapter()->ResetRequest(dot11_reset_type_mac, false).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(modes.OperationMode(), DOT11_OPERATION_MODE_NETWORK_MONITOR) << "after the dot11 reset";
  ASSERT_EQ(bed_->adapter()->Reset(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(modes.OperationMode(), DOT11_OPERATION_MODE_NETWORK_MONITOR) << "after the NDIS reset";
  ASSERT_EQ(modes.SetRadio(false), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(modes.OperationMode(), DOT11_OPERATION_MODE_NETWORK_MONITOR) << "with the radio off";
  ASSERT_EQ(modes.SetRadio(true), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(modes.OperationMode(), DOT11_OPERATION_MODE_NETWORK_MONITOR) << "with the radio on again";
  ASSERT_EQ(modes.LeaveMonitor(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(modes.OperationMode(), DOT11_OPERATION_MODE_EXTENSIBLE_STATION);
  ASSERT_EQ(bed_->adapter()->Reset(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(modes.OperationMode(), DOT11_OPERATION_MODE_EXTENSIBLE_STATION);
  EXPECT_FALSE(svc_->Scan({""}).empty()) << "a station again";
}

// The access point goes silent: beacon loss, DISASSOCIATION (unreachable), a roam for a better AP
// (11) that ends with the candidates exhausted while it stays silent; once it is back, a roam for
// the lost association (12) succeeds and traffic resumes.
TEST_P(Station, ASilentAccessPointIsRoamedAwayFromAndBackToWhenItReturns) {
  const std::vector<kvhost::BssInfo> list = svc_->Scan({""});
  const kvhost::ConnectResult c = svc_->Connect(Profile(list, "open"));
  ASSERT_TRUE(c.connected) << c.error;
  ASSERT_TRUE(svc_->Arp());
  svc_->RunFor(plat::kSec);
  sim::AccessPoint& ap = Ap("open");
  const auto& ind = bed_->adapter()->indications;
  const std::size_t from = ind.size();
  // Roaming starts (reason) and completions (status) since `from`.
  const auto reasons = [&](NDIS_STATUS code) {
    std::vector<ULONG> v;
    for (std::size_t i = from; i < ind.size(); ++i) {
      if (ind[i].first != code) continue;
      if (code == NDIS_STATUS_DOT11_ROAMING_START && ind[i].second.size() >= sizeof(DOT11_ROAMING_START_PARAMETERS)) {
        DOT11_ROAMING_START_PARAMETERS p;
        std::memcpy(&p, ind[i].second.data(), sizeof p);
        v.push_back(p.uRoamingReason);
      } else if (ind[i].second.size() >= sizeof(DOT11_ROAMING_COMPLETION_PARAMETERS)) {
        DOT11_ROAMING_COMPLETION_PARAMETERS p;
        std::memcpy(&p, ind[i].second.data(), sizeof p);
        v.push_back(p.uStatus);
      }
    }
    return v;
  };
  ap.SetSilent(true);
  ASSERT_TRUE(svc_->RunUntil([&] { return svc_->disassociations() > 0; }, 20 * plat::kSec));
  EXPECT_EQ(svc_->last_disassociation_reason(), DOT11_ASSOC_STATUS_UNREACHABLE);
  ASSERT_TRUE(svc_->RunUntil([&] { return !reasons(NDIS_STATUS_DOT11_ROAMING_COMPLETION).empty(); }, 10 * plat::kSec));
  EXPECT_EQ(reasons(NDIS_STATUS_DOT11_ROAMING_START).front(), DOT11_ASSOC_STATUS_ROAMING_BETTER_AP_FOUND);
  EXPECT_EQ(reasons(NDIS_STATUS_DOT11_ROAMING_COMPLETION).front(), DOT11_ASSOC_STATUS_CANDIDATE_LIST_EXHAUSTED);

  ap.SetSilent(false);
  ASSERT_TRUE(svc_->RunUntil(
      [&] {
        const auto done = reasons(NDIS_STATUS_DOT11_ROAMING_COMPLETION);
        return !done.empty() && done.back() == DOT11_ASSOC_STATUS_SUCCESS && svc_->associated();
      },
      60 * plat::kSec));
  const auto starts = reasons(NDIS_STATUS_DOT11_ROAMING_START);
  EXPECT_EQ(starts.back(), DOT11_ASSOC_STATUS_ROAMING_ASSOCIATION_LOST);
  const auto done = reasons(NDIS_STATUS_DOT11_ROAMING_COMPLETION);
  for (std::size_t i = 0; i + 1 < done.size(); ++i) EXPECT_EQ(done[i], DOT11_ASSOC_STATUS_CANDIDATE_LIST_EXHAUSTED) << i;
  EXPECT_EQ(Count(NDIS_STATUS_DOT11_CONNECTION_START), 1u) << "roams only, no new connection";
  EXPECT_EQ(svc_->Ping(2).received, 2);
  EXPECT_EQ(svc_->Disconnect(), NDIS_STATUS_SUCCESS);
}

// Excluding the access point in use while associated: it is left once (DISASSOCIATION, the AP no
// longer holds the station) and not joined again while excluded.
TEST_P(Station, ExcludingTheCurrentAccessPointLeavesItOnce) {
  const std::vector<kvhost::BssInfo> list = svc_->Scan({""});
  ASSERT_TRUE(svc_->Connect(Profile(list, "open")).connected);
  sim::AccessPoint& ap = Ap("open");
  const sim::MacAddr us = svc_->own_address();
  ASSERT_TRUE(ap.Station(us) && ap.Station(us)->associated);
  std::vector<UCHAR> b(std::max(sizeof(DOT11_MAC_ADDRESS_LIST), offsetof(DOT11_MAC_ADDRESS_LIST, MacAddrs) + 6));
  auto* l = reinterpret_cast<DOT11_MAC_ADDRESS_LIST*>(b.data());
  l->Header = {NDIS_OBJECT_TYPE_DEFAULT, DOT11_MAC_ADDRESS_LIST_REVISION_1, (USHORT)sizeof(DOT11_MAC_ADDRESS_LIST)};
  l->uNumOfEntries = l->uTotalNumOfEntries = 1;
  std::memcpy(l->MacAddrs[0], ap.config().bssid.b.data(), 6);
  const std::size_t disassociations = Count(NDIS_STATUS_DOT11_DISASSOCIATION);
  ASSERT_EQ(bed_->adapter()->Set(OID_DOT11_EXCLUDED_MAC_ADDRESS_LIST, b.data(), (ULONG)b.size()).status,
            NDIS_STATUS_SUCCESS);
  svc_->RunFor(3 * plat::kSec);
  EXPECT_EQ(Count(NDIS_STATUS_DOT11_DISASSOCIATION), disassociations + 1);
  EXPECT_FALSE(ap.Station(us) && ap.Station(us)->associated) << "the access point was told";
  EXPECT_FALSE(svc_->associated());
  ExpectNothingOpen("after the exclusion");
  EXPECT_EQ(svc_->Disconnect(), NDIS_STATUS_SUCCESS);
}

// The access point of an attempt still authenticating is excluded: the attempt ends with its
// completions before the request returns and no frame or attempt follows. The station no longer
// connects while the adapter stays in OP; the disconnect that follows takes the adapter to INIT
// and answers success (the station's own "not connected" would tell the host the adapter stayed
// in OP while it went to INIT).
TEST_P(Station, ExcludingTheAccessPointOfAnAttemptEndsItAtOnce) {
  const std::vector<kvhost::BssInfo> list = svc_->Scan({""});
  sim::AccessPoint& ap = Ap("open");
  ap.faults().ignore_auth = true;
  const std::size_t starts = Count(NDIS_STATUS_DOT11_CONNECTION_START);
  EXPECT_FALSE(svc_->Connect(Profile(list, "open"), 1500 * plat::kMs).connected);
  ASSERT_EQ(Count(NDIS_STATUS_DOT11_CONNECTION_START), starts + 1);
  ASSERT_EQ(Count(NDIS_STATUS_DOT11_CONNECTION_COMPLETION), Count(NDIS_STATUS_DOT11_CONNECTION_START) - 1)
      << "the attempt is still authenticating";
  std::vector<UCHAR> b(std::max(sizeof(DOT11_MAC_ADDRESS_LIST), offsetof(DOT11_MAC_ADDRESS_LIST, MacAddrs) + 6));
  auto* l = reinterpret_cast<DOT11_MAC_ADDRESS_LIST*>(b.data());
  l->Header = {NDIS_OBJECT_TYPE_DEFAULT, DOT11_MAC_ADDRESS_LIST_REVISION_1, (USHORT)sizeof(DOT11_MAC_ADDRESS_LIST)};
  l->uNumOfEntries = l->uTotalNumOfEntries = 1;
  std::memcpy(l->MacAddrs[0], ap.config().bssid.b.data(), 6);
  ASSERT_EQ(bed_->adapter()->Set(OID_DOT11_EXCLUDED_MAC_ADDRESS_LIST, b.data(), (ULONG)b.size()).status,
            NDIS_STATUS_SUCCESS);
  ExpectNothingOpen("when the exclusion returns");
  const std::size_t indications = bed_->adapter()->indications.size();
  svc_->RunFor(5 * plat::kSec);
  EXPECT_EQ(Count(NDIS_STATUS_DOT11_CONNECTION_START), starts + 1) << "no attempt after the exclusion";
  EXPECT_EQ(Count(NDIS_STATUS_DOT11_ASSOCIATION_START), Count(NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION));
  EXPECT_LE(bed_->adapter()->indications.size(), indications + 1) << "at most a link-quality report";
  EXPECT_EQ(svc_->Disconnect(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(bed_->adapter()->contract_violations(), std::vector<std::string>{});
  // With the list emptied the AP is joined again.
  ap.faults().ignore_auth = false;
  l->uNumOfEntries = l->uTotalNumOfEntries = 0;
  ASSERT_EQ(bed_->adapter()->Set(OID_DOT11_EXCLUDED_MAC_ADDRESS_LIST, b.data(), (ULONG)b.size()).status,
            NDIS_STATUS_SUCCESS);
  const kvhost::ConnectResult again = svc_->Connect(Profile(list, "open"));
  ASSERT_TRUE(again.connected) << again.error;
  EXPECT_EQ(svc_->Disconnect(), NDIS_STATUS_SUCCESS);
}

// OID_DOT11_ENUM_BSS_LIST after a scan of the world: the exact buffer gets every entry, a buffer
// one byte short all but the last, one entry's room that entry, the bare head none; the total is
// always the whole list (the host checks each answer's walk as well).
TEST_P(Station, TheBssListAnswersExactShortAndOneEntryBuffers) {
  ASSERT_FALSE(svc_->Scan({""}).empty());
  kvhost::HostAdapter& a = *bed_->adapter();
  const auto head = [](const kvhost::OidResult& r) {
    DOT11_BYTE_ARRAY h{};
    if (r.data.size() >= offsetof(DOT11_BYTE_ARRAY, ucBuffer)) std::memcpy(&h, r.data.data(), offsetof(DOT11_BYTE_ARRAY, ucBuffer));
    return h;
  };
  const ULONG kHead = offsetof(DOT11_BYTE_ARRAY, ucBuffer);
  const kvhost::OidResult full = a.Method(OID_DOT11_ENUM_BSS_LIST, nullptr, 0, 8192);
  ASSERT_EQ(full.status, NDIS_STATUS_SUCCESS);
  const ULONG total = head(full).uTotalNumOfBytes;
  ASSERT_EQ(head(full).uNumOfBytes, total);
  std::vector<ULONG> sizes;
  for (ULONG at = kHead; at + offsetof(DOT11_BSS_ENTRY, ucBuffer) <= kHead + total;) {
    DOT11_BSS_ENTRY e;
    std::memcpy(&e, full.data.data() + at, offsetof(DOT11_BSS_ENTRY, ucBuffer));
    sizes.push_back((ULONG)offsetof(DOT11_BSS_ENTRY, ucBuffer) + e.uBufferLength);
    at += sizes.back();
  }
  ASSERT_EQ(sizes.size(), 3u) << "the world's three access points";
  struct Case {
    ULONG length;
    NDIS_STATUS status;
    ULONG written;
  };
  for (const Case c : {Case{kHead + total, NDIS_STATUS_SUCCESS, total},
                       Case{kHead + total - 1, NDIS_STATUS_BUFFER_OVERFLOW, total - sizes.back()},
                       Case{kHead + sizes[0], NDIS_STATUS_BUFFER_OVERFLOW, sizes[0]},
                       Case{kHead, NDIS_STATUS_BUFFER_OVERFLOW, 0}}) {
    const kvhost::OidResult r = a.Method(OID_DOT11_ENUM_BSS_LIST, nullptr, 0, c.length);
    EXPECT_EQ(r.status, c.status) << c.length;
    EXPECT_EQ(head(r).uNumOfBytes, c.written) << c.length;
    EXPECT_EQ(head(r).uTotalNumOfBytes, total) << c.length;
  }
}

INSTANTIATE_TEST_SUITE_P(Chips, Station, ::testing::ValuesIn(kvhost::kChips), e2e::ChipName());

// The PHY each BSS list entry names, from the elements and the band the chips hear: an 11b-only
// network is HR/DSSS, an 11g one without extended rates and one with HT elements (which these
// chips cannot use) are ERP.
class StationPhys : public ::testing::TestWithParam<std::uint16_t> {};

TEST_P(StationPhys, EachEntryNamesThePhyOfItsElementsAndBand) {
  kvhost::TestbedOptions o = e2e::Options(GetParam(), R"({
    "medium": { "path_loss_db": 60, "noise_stddev_db": 0 },
    "access_points": [
      { "ssid": "b", "bssid": "02:00:00:00:06:01", "channel": 1, "path_loss_db": 60 },
      { "ssid": "g", "bssid": "02:00:00:00:06:02", "channel": 6, "path_loss_db": 60 },
      { "ssid": "ht", "bssid": "02:00:00:00:06:03", "channel": 11, "path_loss_db": 60 }
    ]
  })");
  ASSERT_EQ(o.world.access_points.size(), 3u);
  o.world.access_points[0].config.rates = {2, 4, 11, 22};
  o.world.access_points[1].config.rates = {2, 4, 11, 22, 12, 18, 24, 36};
  kvhost::Testbed bed(o);
  ASSERT_EQ(bed.BringUp(), NDIS_STATUS_SUCCESS);
  bed.world().FindAp("ht")->content().ht = sim::ApHt{};
  {
    kvhost::WlanService svc(bed);
    const std::vector<kvhost::BssInfo> list = svc.Scan({""});
    const auto& phys = bed.adapter()->ndis().attributes().phys;
    const auto type_of = [&](const char* ssid) -> LONG {
      for (const kvhost::BssInfo& b : list)
        if (b.ssid == ssid) return b.phy_id < phys.size() ? (LONG)phys[b.phy_id].PhyType : -1;
      return -2;
    };
    EXPECT_EQ(type_of("b"), (LONG)dot11_phy_type_hrdsss);
    EXPECT_EQ(type_of("g"), (LONG)dot11_phy_type_erp);
    EXPECT_EQ(type_of("ht"), (LONG)dot11_phy_type_erp);
  }
  e2e::TearDownClean(bed);
}

INSTANTIATE_TEST_SUITE_P(Chips, StationPhys, ::testing::ValuesIn(kvhost::kChips), e2e::ChipName());

}  // namespace
