// The management frames against the simulated world: a real access point and ad hoc peer on a
// medium, the driver's frames through the bridge's radio.
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <platform/dot11.h>
#include <platform/ndis.h>

#include "mgmt_fixture.h"
#include "world/access_point.h"
#include "world/adhoc_peer.h"
#include "world/capture.h"
#include "world/net.h"
#include "kyr/winvista/kyr_hw.h"

using namespace n80test;

namespace {

// Counts the lines tshark prints for a capture, one per packet that passes the display filter in
// args. It returns -1 if the binary is not at the configured path, cannot be started or exits with
// an error, so a caller can tell "no matches" (0) from "no answer". The arguments go through a
// shell, so filters need their own quotes.
int TsharkLines(const std::string& file, const std::string& args) {
  if (!std::filesystem::exists(KV_TSHARK)) return -1;
  const std::string cmd = std::string(KV_TSHARK) + " -r '" + file + "' " + args + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  int lines = 0;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) ++lines;
  return pclose(p) == 0 ? lines : -1;
}

// Tests give these five bytes to the access point and to our key slot 0 alike; shared key
// authentication depends on both sides holding the same key.
const Bytes kWep40 = {0x10, 0x11, 0x12, 0x13, 0x14};

// Puts the driver of the base fixture on a simulated medium. A test first sets the driver's flags
// and keys, starts an access point with StartAp and calls Connect, which plays the station's part
// of the handshake. It then changes what the access point sends, lets time pass with Run and
// checks both the driver's state and what the access point recorded. Frames move only while the
// virtual clock runs.
class WorldMgmt : public MgmtTest {
 protected:
  void SetUp() override {
    // The base comes first because the medium is built on its machine and the bridge on its ic.
    MgmtTest::SetUp();
    medium = std::make_unique<sim::Medium>(r.machine());
    // Channel 6 is also the one StartAp forces, so the two hear each other without a tune.
    AttachBridge(*medium, ic, 6);
    vap->iv_des_nssid = 1;
    vap->iv_des_ssid[0].len = 5;
    std::memcpy(vap->iv_des_ssid[0].ssid, "kvnet", 5);
    // The station hands each accepted association response's elements to the 802.11 layer.
    fake::world().on_assoc_response = [](ieee80211_node* ni, const UCHAR* ies, ULONG len) {
      ieee80211_process_asresp_elements(ni, ies, len);
    };
  }
  void TearDown() override {
    // The medium, the bridge and the stations must all still exist while these frames finish.
    // After that the stations go before the medium they were built on, and the medium goes before
    // the base takes down the machine.
    r.machine().RunFor(100 * plat::kMs);  // frames in flight complete
    peer.reset();
    ap.reset();
    DetachBridge();
    medium.reset();
    MgmtTest::TearDown();
  }
  // Overwrites the SSID and channel of the given configuration so that they match SetUp and
  // Connect. A new call replaces the previous access point, so references from an earlier call
  // become invalid.
  sim::AccessPoint& StartAp(sim::ApConfig c = {}) {
    c.ssid = "kvnet";
    c.channel = 6;
    ap = std::make_unique<sim::AccessPoint>(*medium, c);
    return *ap;
  }
  void Run(plat::VTime t) { r.machine().RunFor(t); }

  // Probe, join the entry, authenticate and associate; returns whether the AP associated us.
  bool Connect() {
    DOT11_SSID ssid{};
    ssid.uSSIDLength = 5;
    std::memcpy(ssid.ucSSID, "kvnet", 5);
    const UCHAR bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    // Scanning: the input hands the management frames of every network to their handlers.
    fake::SetOnHomeChannel(ic, false);
    P([&] { ieee80211_send_probereq_bcast(vap, bcast, &ssid, nullptr, 0); });
    Run(30 * plat::kMs);
    fake::SetOnHomeChannel(ic, true);
    // The entry exists only if a beacon or probe response of this access point was heard in the 30
    // ms above; without one there is nothing to join.
    STA_BSS_ENTRY* se = fake::BssEntryOf(r.sta(), ap->config().bssid.b.data());
    if (se == nullptr) return false;
    NTSTATUS st;
    P([&] { st = ieee80211_sta_join(vap, se); });
    if (st != STATUS_SUCCESS) return false;
    ieee80211_node* bss = vap->iv_bss;
    // The value 2 selects shared key here. That exchange has four messages: our 1, a response with
    // the challenge, our 3 carrying the challenge back, and the final response. Open system needs
    // only our 1 and one response, so both branches end by waiting for the last response below.
    if (ic->ic_hw11->AuthAlgorithm == 2) {
      P([&] { ieee80211_send_auth(bss, 1, 0, nullptr, 0); });
      Run(30 * plat::kMs);
      if (fake::world().auth_responses.empty()) return false;
      // Copied out of the log, so it does not depend on an entry in a list that grows with the
      // next response.
      const Bytes challenge = fake::world().auth_responses.back().challenge;
      P([&] { ieee80211_send_auth(bss, 3, 0, challenge.data(), static_cast<ULONG>(challenge.size())); });
    } else {
      P([&] { ieee80211_send_auth(bss, 1, 0, nullptr, 0); });
    }
    Run(30 * plat::kMs);
    // Looks at the newest response only, which is the second message for open system and the
    // fourth for shared key. Responses left over from an earlier connection would satisfy this, so
    // a test that connects twice must clear the list first.
    if (fake::world().auth_responses.empty() || fake::world().auth_responses.back().status != 0) return false;
    UCHAR req[IEEE80211_ASSOCREQ_MAX];
    P([&] {
      const ULONG n = ieee80211_build_assocreq(bss, req, FALSE);
      // The frame gets a node reference of its own, taken for this send.
      ieee80211_send_rawframe(ieee80211_ref_node(bss), req, n);
    });
    Run(30 * plat::kMs);
    if (fake::world().assoc_responses.empty() || fake::world().assoc_responses.back().status != 0) return false;
    bss->ni_associd = fake::world().assoc_responses.back().aid;  // the station's completion of the association
    // Set directly, since no station state machine runs here to do it.
    vap->iv_state = IEEE80211_STATE_RUN;
    // Success is judged from the other end as well: the access point must have recorded our
    // address as associated.
    const auto info = ap->Station(kOwn);
    return info && info->associated;
  }

  // Declared before the stations that are built on it, so it would outlive them in destruction
  // order too.
  std::unique_ptr<sim::Medium> medium;
  std::unique_ptr<sim::AccessPoint> ap;
  std::unique_ptr<sim::AdhocPeer> peer;
};

TEST_F(WorldMgmt, OpenSystemConnectionOnOurSsidAndRates) {
  StartAp();
  ASSERT_TRUE(Connect());
  // The AP answered our probe and parsed what we sent.
  const auto probe = ap->LastProbe(kOwn);
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->ssid, "kvnet");
  // Rates are in units of 500 kb/s and the top bit marks a basic rate: 0x82 is basic 1 Mb/s and
  // 108 is 54 Mb/s.
  EXPECT_EQ(probe->rates, (std::vector<std::uint8_t>{0x82, 0x84, 0x8B, 0x96, 12, 18, 24, 36, 48, 72, 96, 108}));
  const auto auth = ap->LastAuth(kOwn);
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth->auth_algorithm, 0);
  EXPECT_EQ(auth->auth_sequence, 1);
  const auto assoc = ap->LastAssoc(kOwn);
  ASSERT_TRUE(assoc);
  EXPECT_EQ(assoc->ssid, "kvnet");
  EXPECT_EQ(assoc->capability & 0x0001, 0x0001);
  EXPECT_EQ(assoc->listen_interval, ic->ic_lintval);
  EXPECT_EQ(assoc->rates, (std::vector<std::uint8_t>{0x82, 0x84, 0x8B, 0x96, 12, 18, 24, 36, 48, 72, 96, 108}));
  // The SSID, the rates and the extended rates. The rates element holds at most eight, so the
  // twelve rates spill over into element 50.
  EXPECT_EQ(assoc->element_ids, (std::vector<std::uint8_t>{0, 1, 50}));
  // The association response's elements: our rates with the AP's, the legacy link speed.
  EXPECT_EQ(vap->iv_bss->ni_rates.rs_nrates, 12);
  ASSERT_FALSE(fake::world().indications.empty());
  EXPECT_EQ(fake::world().indications.back().first, NDIS_STATUS_LINK_STATE);
}

// Fast frames with an access point that advertises them: the node takes the capability from the
// beacon and the association response, our request announces it back, and a pair the driver core
// joins leaves as one fast frame that the AP splits into its two MSDUs, in order.
TEST_F(WorldMgmt, FastFramesTowardsAnAccessPointThatAdvertisesThem) {
  ic->ic_vendor_features = 0x24;  // what KV3301's driver core offers
  vap->iv_features = IEEE80211_VCAP_FF;
  sim::ApConfig c;
  c.fast_frames = true;
  c.wme = false;
  StartAp(c);
  ASSERT_TRUE(Connect());
  ieee80211_node* bss = vap->iv_bss;
  EXPECT_TRUE(bss->ni_vendor_cap & IEEE80211_VCAP_FF) << "the node's capability, which the driver core admits by";
  const auto assoc = ap->LastAssoc(kOwn);
  ASSERT_TRUE(assoc);
  const auto vc = assoc->Vendor(sim::wifi::kOuiVendorCaps, 1);
  ASSERT_TRUE(vc) << "our request announces what both sides have";
  EXPECT_EQ((*vc)[6], IEEE80211_VCAP_FF);

  // Two UDP datagrams to the AP's echo service, paired as the driver core pairs them.
  const sim::net::Ipv4 own_ip = 0xc0a80164;
  const std::uint8_t d1[] = {1, 2, 3, 4}, d2[] = {5, 6, 7};
  const Bytes p1 = sim::net::UdpPacket(own_ip, c.ip, 4000, 7, d1), p2 = sim::net::UdpPacket(own_ip, c.ip, 4001, 7, d2);
  // Builds a frame towards the distribution system, where the first address is the BSSID, the
  // second the source and the third the final destination. The access point is both first and
  // third because its own echo service is the target.
  auto frame = [&](const Bytes& packet) {
    Bytes f = sim::DataHeader(sim::wifi::kData, sim::wifi::kToDs, kAp, kOwn, kAp);
    sim::AppendSnap(f, sim::wifi::kEtherIpv4);
    f.insert(f.end(), packet.begin(), packet.end());
    return f;
  };
  wbuf* first = fake::TxFrame(frame(p1));
  wbuf* second = fake::TxFrame(frame(p2));
  // Only the first frame carries the flag; the second is found through the next link. Each of the
  // two still needs its own node reference.
  first->flags |= WBUF_FLAG_FASTFRAME;
  wbuf_set_next(first, second);
  wbuf_set_node(first, ieee80211_ref_node(bss));
  wbuf_set_node(second, ieee80211_ref_node(bss));
  fake::data().on_air = true;
  ic->ic_packet_filter = NDIS_PACKET_TYPE_DIRECTED;
  // Connecting may already have indicated frames, so the check below counts from here.
  const std::size_t indicated = fake::data().indications.size();
  NTSTATUS st = STATUS_UNSUCCESSFUL;
  P([&] { st = kyr_tx_send(first); });
  EXPECT_EQ(st, STATUS_SUCCESS);
  Run(50 * plat::kMs);
  fake::data().on_air = false;

  EXPECT_EQ(ap->counters().fast_frames, 1u);
  ASSERT_EQ(ap->msdu_log().size(), 2u);
  EXPECT_EQ(ap->msdu_log()[0].payload, p1);
  EXPECT_EQ(ap->msdu_log()[1].payload, p2);
  EXPECT_TRUE(ap->msdu_log()[0].from_fast_frame && ap->msdu_log()[1].from_fast_frame);
  EXPECT_EQ(ap->msdu_log()[0].sa, kOwn);
  EXPECT_EQ(ap->counters().echoed, 2u);
  EXPECT_EQ(fake::data().indications.size(), indicated + 2) << "both echoes come back through the input";
}

// The driver offers the same as in the test before; only the access point's side is missing, and
// that alone must keep the capability off the node and out of our request.
TEST_F(WorldMgmt, NoFastFrameCapabilityTowardsAnAccessPointWithout) {
  ic->ic_vendor_features = 0x24;
  vap->iv_features = IEEE80211_VCAP_FF;
  sim::ApConfig c;
  c.wme = false;
  StartAp(c);
  ASSERT_TRUE(Connect());
  EXPECT_FALSE(vap->iv_bss->ni_vendor_cap & IEEE80211_VCAP_FF) << "so the driver core never stages for it";
  const auto assoc = ap->LastAssoc(kOwn);
  ASSERT_TRUE(assoc);
  EXPECT_FALSE(assoc->Vendor(sim::wifi::kOuiVendorCaps, 1));
}

TEST_F(WorldMgmt, SharedKeyAuthenticationWithTheChipsEncryption) {
  sim::ApConfig c;
  c.security = sim::Security::Wep;
  c.allow_shared_auth = true;
  // With open system refused, Connect can succeed only through the shared key exchange.
  c.allow_open_auth = false;
  c.wep_keys[0] = kWep40;
  StartAp(c);
  ic->ic_hw11->AuthAlgorithm = 2;
  ic->ic_flags |= IEEE80211_F_PRIVACY;
  ieee80211_key& k = vap->iv_nw_keys[0];
  // A length in bytes. The key goes into slot 0 to match the access point's slot 0 and the default
  // transmit key set below.
  k.wk_keylen = 5;
  std::memcpy(k.wk_key, kWep40.data(), 5);
  vap->iv_def_txkey = 0;
  ASSERT_TRUE(Connect());
  const auto auth = ap->LastAuth(kOwn);
  ASSERT_TRUE(auth);
  // On the air shared key is algorithm 1, although the driver's setting for it is 2.
  EXPECT_EQ(auth->auth_algorithm, 1);
  EXPECT_EQ(auth->auth_sequence, 3);
  EXPECT_TRUE(auth->is_protected);
  ASSERT_GE(fake::world().auth_responses.size(), 2u);
  EXPECT_EQ(fake::world().auth_responses[0].challenge.size(), 128u);
  // The access point's messages are numbers 2 and 4; the 4 shows that it decrypted our third
  // message and found its challenge in it.
  EXPECT_EQ(fake::world().auth_responses.back().seq, 4);
  EXPECT_EQ(ap->LastAssoc(kOwn)->capability & 0x0010, 0x0010);
}

TEST_F(WorldMgmt, WmeInformationOnlyTowardsAnAccessPointWithWme) {
  for (bool wme : {true, false}) {
    SCOPED_TRACE(wme);
    ResetBridge();
    fake::FreeBssList(r.sta());
    // Connect reads the newest entry of these lists, so answers from the first round must not be
    // left to stand in for those of the second.
    fake::world().auth_responses.clear();
    fake::world().assoc_responses.clear();
    ap.reset();
    AttachBridge(*medium, ic, 6);
    sim::ApConfig c;
    c.wme = wme;
    // A different address per round, so the second round cannot pick up a node or entry of the
    // first access point.
    c.bssid.b[5] = wme ? 1 : 2;
    StartAp(c);
    // Our side wants WME in both rounds; what is announced must follow the access point alone.
    ic->ic_flags |= IEEE80211_F_WME;
    ASSERT_TRUE(Connect());
    EXPECT_EQ(ap->LastAssoc(kOwn)->Vendor(0x0050f2, 2).has_value(), wme);
    EXPECT_EQ((vap->iv_bss->ni_flags & IEEE80211_NODE_QOS) != 0, wme);
  }
}

TEST_F(WorldMgmt, BeaconContentDrivesOurState) {
  StartAp();
  ASSERT_TRUE(Connect());
  ic->ic_bcn_chan_check = 2;
  const ULONG both = IEEE80211_F_USEPROT | IEEE80211_F_USEBARKER;
  // Bit 1 asks for protection and bit 2 for long (Barker) preambles, so 0x06 sets both driver
  // flags and 0x00 must clear both again.
  ap->content().erp = 0x06;
  // Long enough for at least two beacons at the usual interval of 100 TU, about 102 ms.
  Run(250 * plat::kMs);
  EXPECT_EQ(ic->ic_flags & both, both);
  ap->content().erp = 0x00;
  Run(250 * plat::kMs);
  EXPECT_EQ(ic->ic_flags & both, 0u);
  // A wrong DS channel: the beacons no longer count.
  const size_t syncs = fake::world().beacon_syncs.size();
  ap->content().ds_channel = 11;
  Run(250 * plat::kMs);
  EXPECT_EQ(fake::world().beacon_syncs.size(), syncs);
  ap->content().ds_channel.reset();
  Run(250 * plat::kMs);
  EXPECT_GT(fake::world().beacon_syncs.size(), syncs);
  // Spectrum management with a channel switch and a Quiet element.
  ap->content().capability_set = 0x0100;
  // In the order of the 802.11 element: switch mode 1, new channel 11, count 5.
  ap->content().csa = std::array<std::uint8_t, 3>{1, 11, 5};
  Run(250 * plat::kMs);
  EXPECT_EQ(ic->ic_bsschan->chan_ieee, 11);
  EXPECT_FALSE(ic->ic_flags_ext & IEEE80211_FEXT_CSA_PENDING);
  ap->content().csa.reset();
  // Count 2, period 1, then duration 10 and offset 5 as little-endian 16-bit values. The driver is
  // expected to pass on the whole element, so the check below has the same six bytes behind the ID
  // 40 and the length 6.
  ap->content().quiet = std::array<std::uint8_t, 6>{2, 1, 10, 0, 5, 0};
  ic->ic_bcn_chan_check = 1;  // we stay where the switch took us; the AP's beacons still count
  ic->ic_bsschan = ic->ic_curchan;
  bridge().radio->Tune(6);  // the switch retuned our radio to 11; the simulated AP stays on 6
  Run(250 * plat::kMs);
  ASSERT_FALSE(fake::world().quiet_elements.empty());
  EXPECT_EQ(fake::world().quiet_elements.back(), (Bytes{40, 6, 2, 1, 10, 0, 5, 0}));
}

TEST_F(WorldMgmt, ShortElementsOfAMisbehavingAccessPoint) {
  StartAp();
  ASSERT_TRUE(Connect());
  // The whole flag word is compared afterwards, so an element that changed any bit of it would be
  // noticed.
  const ULONG flags = ic->ic_flags;
  // Announces spectrum management, so the channel switch and Quiet elements below are not passed
  // over merely because that bit is missing.
  ap->content().capability_set = 0x0100;
  // The lengths are too small for their elements: an ERP element of 0 bytes, a TIM of 2, a Quiet
  // element of 3. The channel switch claims 1 byte but is followed by 11 and 1, so code reading
  // past the stated length would find a believable switch to channel 11.
  ap->faults().short_elements = {{3, 0, 1, {}},  {42, 0, -1, {}}, {5, 2, -1, {0, 2}}, {37, 1, -1, {1, 11, 1}},
                                 {40, 3, 2, {}}, {221, 4, -1, {0x00, 0x03, 0x7F, 0x01}}};
  Run(350 * plat::kMs);
  EXPECT_EQ(ic->ic_flags, flags);
  EXPECT_FALSE(ic->ic_flags_ext & IEEE80211_FEXT_CSA_PENDING);
  EXPECT_TRUE(fake::world().quiet_elements.empty());
  EXPECT_EQ(fake::world().tim_unicast + fake::world().tim_mcast, 0);
}

TEST_F(WorldMgmt, AssociationResponseContent) {
  StartAp();
  Bytes r31;
  // Gives the 31 values 2 to 32.
  for (int i = 0; i < 31; ++i) r31.push_back(static_cast<UCHAR>(2 + i));
  std::vector<int> rates(r31.begin(), r31.end());
  ap->assoc_content().rates = rates;
  // Starts as success, so the test fails if the handler below is never called. That handler
  // replaces the one from SetUp in order to keep the returned status.
  NTSTATUS processed = STATUS_SUCCESS;
  fake::world().on_assoc_response = [&](ieee80211_node* ni, const UCHAR* ies, ULONG len) {
    processed = ieee80211_process_asresp_elements(ni, ies, len);
  };
  // The result is not used; what counts is the status the elements were given on the way.
  Connect();
  EXPECT_EQ(processed, STATUS_INVALID_PARAMETER);
}

TEST_F(WorldMgmt, AdhocPeerProbesAuthenticatesAndLeaves) {
  NTSTATUS st;
  P([&] { st = ieee80211_switch_opmode(ic, IEEE80211_OPMODE_IBSS); });
  ASSERT_EQ(st, STATUS_SUCCESS);
  TuneTo(6, IEEE80211_CHAN_G);
  sim::AdhocConfig pc;
  pc.channel = 6;
  pc.ssid = "kvadhoc";
  peer = std::make_unique<sim::AdhocPeer>(*medium, pc);
  // Our network is created under the peer's own BSSID, so both are in one network from the start.
  const UCHAR* bssid = peer->bssid().b.data();
  P([&] { st = ieee80211_create_ibss(vap, bssid, reinterpret_cast<const UCHAR*>("kvadhoc"), 7); });
  ieee80211_node_set_chan(ic, vap->iv_bss);
  vap->iv_state = IEEE80211_STATE_RUN;
  DOT11_SSID& want = r.sta()->Config.DesiredSsid;
  want.uSSIDLength = 7;
  std::memcpy(want.ucSSID, "kvadhoc", 7);
  Run(300 * plat::kMs);
  EXPECT_FALSE(fake::world().adhoc_beacons.empty());
  // A directed probe request is answered; a broadcast one without SSID is not (no resync).
  peer->SendProbeRequest(std::string("kvadhoc"), kOwn, peer->bssid());
  peer->SendProbeRequest(std::nullopt);
  Run(50 * plat::kMs);
  int answers = 0;
  // 0x50 is a probe response. Two requests went out, and only the directed one may be answered.
  for (const auto& f : bridge().sent) answers += f.subtype() == 0x50;
  EXPECT_EQ(answers, 1);
  peer->SendOpenAuth(kOwn);
  peer->SendDeauth(kOwn, 3);
  Run(50 * plat::kMs);
  // One authentication with algorithm 0 and sequence 1, that is, the opening message of open
  // system.
  EXPECT_EQ(fake::world().adhoc_auths, (std::vector<std::pair<USHORT, USHORT>>{{0, 1}}));
  EXPECT_EQ(fake::world().adhoc_left, (std::vector<USHORT>{3}));
  // A peer whose TSF runs ahead makes its network the older one: we merge into it.
  peer->AdjustTsf(5'000'000);
  Run(300 * plat::kMs);
  EXPECT_EQ(std::memcmp(vap->iv_bss->ni_bssid, peer->bssid().b.data(), 6), 0);
}

TEST_F(WorldMgmt, CaptureOfOurFramesReadsWithoutErrors) {
  // The process ID keeps test processes that run at the same time from writing to one file. The
  // capture is opened before the access point starts, so it holds the whole connection.
  const std::string path = ::testing::TempDir() + "mgmt-capture-" + std::to_string(getpid()) + ".pcap";
  auto cap = sim::Capture::OpenMedium(path, *medium);
  ASSERT_TRUE(cap);
  sim::ApConfig c;
  c.security = sim::Security::Wep;
  c.allow_shared_auth = true;
  c.allow_open_auth = false;
  c.wep_keys[0] = kWep40;
  StartAp(c);
  ic->ic_hw11->AuthAlgorithm = 2;
  ic->ic_flags |= IEEE80211_F_PRIVACY;
  vap->iv_nw_keys[0].wk_keylen = 5;
  std::memcpy(vap->iv_nw_keys[0].wk_key, kWep40.data(), 5);
  vap->iv_def_txkey = 0;
  ASSERT_TRUE(Connect());
  // Category 3 and action 2 are a DELBA, for TID 5 as initiator with reason 39. TID 5 in the top
  // four bits gives 0x5000 and the initiator bit 0x0800, hence the 0x5800 searched for below.
  ieee80211_action_req delba{3, 2, 5, 1, 39};
  P([&] {
    ieee80211_send_action(vap->iv_bss, &delba);
    // TID 3 and starting sequence 100. The control field is 0x3000 for the TID plus 0x0004 for the
    // compressed form, and 100 shifted left by the four fragment bits is 0x0640.
    ieee80211_send_bar(vap->iv_bss, 3, 100);
    ieee80211_send_nulldata(vap->iv_bss, 1);
    ieee80211_send_disassoc(vap->iv_bss, 8);
    ieee80211_send_deauth(vap->iv_bss, 3);
  });
  Run(100 * plat::kMs);
  // Closed before tshark opens the file, so the reader gets a finished capture.
  cap->Close();
  const int malformed = TsharkLines(path, "-Y '_ws.malformed || _ws.expert.severity == \"error\"'");
  if (malformed < 0) GTEST_SKIP() << "tshark not installed";
  EXPECT_EQ(malformed, 0);
  EXPECT_EQ(TsharkLines(path, "-Y 'wlan.fc.type_subtype == 0 && wlan.ssid == \"kvnet\" && wlan.sa == 00:11:22:33:44:55'"), 1);
  // Of our two authentication frames and the two answers, only our third message of the exchange
  // is encrypted.
  EXPECT_EQ(TsharkLines(path, "-Y 'wlan.fc.type_subtype == 0x0b && wlan.fc.protected == 1'"), 1);
  EXPECT_EQ(TsharkLines(path, "-Y 'wlan.fc.type_subtype == 0x18 && wlan.ba.control == 0x3004 && wlan.fixed.ssc == 0x0640'"), 1);
  EXPECT_EQ(TsharkLines(path, "-Y 'wlan.fixed.delba.param == 0x5800'"), 1);
  // After a failed check the capture stays on disk so that it can be examined.
  if (!::testing::Test::HasFailure()) std::remove(path.c_str());
}

}  // namespace
