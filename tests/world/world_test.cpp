// The world on its own: access points and the world's own stations, no driver.
#include <gtest/gtest.h>

#include <set>

#include "world/net.h"
#include "world_fixture.h"

namespace {

using namespace worldtest;
using plat::kMs;
using plat::kSec;

// Runs simulated access points and stations against each other in virtual time, covering scanning,
// joining, data, power save, rekeying, roaming and failures. The constants here are security
// setups from which the fixture builds matching access point settings and credentials. A test
// usually joins a station, lets the machine run for a while, and then compares counters, received
// payloads or frames caught by a tap on the medium. Nothing moves until the machine runs, so each
// send is followed by a run before its effect is checked. The last test builds its own machines
// from seeds and compares whole recordings.
const Security_ kOpen{"open", Security::Open, false, crypto::Cipher::None};
const Security_ kWepOpen{"wep", Security::Wep, false, crypto::Cipher::Wep104};
// The true flag makes MakeAp allow shared-key authentication and forbid open authentication, so a
// join has to pass the challenge. Wep40 selects a 5-byte key, where Wep104 in the row above gives
// 13 bytes.
const Security_ kWepShared{"wepshared", Security::Wep, true, crypto::Cipher::Wep40};
const Security_ kWpaTkip{"wpa", Security::Wpa, false, crypto::Cipher::Tkip};
const Security_ kWpa2Ccmp{"wpa2", Security::Wpa2, false, crypto::Cipher::Ccmp};

TEST_F(WorldFixture, ScanOnEveryChannelFindsExactlyTheConfiguredAccessPoints) {
  std::vector<std::unique_ptr<AccessPoint>> aps;
  struct Want {
    int channel;
    Security_ sec;
    bool hidden;
  };
  // The order matters: the hidden network has index 2, and the directed probe at the end refers to
  // it as aps[2] on channel 11.
  const Want wants[] = {{1, kOpen, false}, {6, kWpa2Ccmp, false}, {11, kWpaTkip, true}, {14, kWepOpen, false},
                        {36, kOpen, false}, {165, kWpa2Ccmp, false}};
  std::uint8_t n = 1;
  for (const auto& w : wants) {
    ApConfig c = MakeAp(w.sec, w.channel);
    // Two setups occur twice, so the channel is added to the name: net-wpa2-6 and net-wpa2-165.
    c.ssid += "-" + std::to_string(w.channel);
    // MakeAp leaves the BSSID at its default. The last byte is set to 1 to 6 here because the
    // results are matched to access points by BSSID.
    c.bssid.b[5] = n++;
    c.hidden = w.hidden;
    aps.push_back(std::make_unique<AccessPoint>(medium, c));
  }
  auto sta = NewStation(kSta1);
  // Beacons are 100 TU apart, which is 102.4 ms, so a stay of 120 ms on a channel spans at least
  // one.
  sta->Scan(AllChannels(), {}, 120 * kMs);  // long enough to hear a hidden AP's beacon too
  ASSERT_TRUE(machine.RunUntil([&] { return !sta->scanning(); }, 10 * kSec));
  std::set<MacAddr> found;
  for (const auto& r : sta->scan_results()) {
    found.insert(r.bssid);
    auto it = std::find_if(aps.begin(), aps.end(), [&](auto& ap) { return ap->config().bssid == r.bssid; });
    // This rules out extra networks; the size comparison after the loop rules out lost ones.
    // Together they make the match exact.
    ASSERT_NE(it, aps.end()) << "unexpected BSS " << r.bssid.ToString();
    const ApConfig& c = (*it)->config();
    EXPECT_EQ(r.channel, c.channel);
    // A hidden network is still listed from its beacon, but with an empty name.
    EXPECT_EQ(r.ssid, c.hidden ? "" : c.ssid);
    EXPECT_EQ((r.capability & wifi::kCapPrivacy) != 0, c.security != Security::Open);
    EXPECT_EQ(!r.rsn_ie.empty(), c.security == Security::Wpa2);
    EXPECT_EQ(!r.wpa_ie.empty(), c.security == Security::Wpa);
    EXPECT_FALSE(r.malformed);
  }
  EXPECT_EQ(found.size(), aps.size());
  // A directed probe brings the hidden network's name.
  sta->Scan({11}, aps[2]->config().ssid);
  machine.RunUntil([&] { return !sta->scanning(); }, kSec);
  // The single entry also shows that results of the scan over all channels do not linger.
  ASSERT_EQ(sta->scan_results().size(), 1u);
  EXPECT_EQ(sta->scan_results()[0].ssid, aps[2]->config().ssid);
  EXPECT_TRUE(sta->scan_results()[0].from_probe_response);
}

// Joins the world fixture to a parameter, so that one test body runs once for each security setup
// listed in the instantiation below.
class Association : public WorldFixture, public ::testing::WithParamInterface<Security_> {};

TEST_P(Association, CompletesAndDataFlowsBothWaysUnderTheCipher) {
  const Security_& s = GetParam();
  AccessPoint ap(medium, MakeAp(s));
  auto sta = NewStation(kSta1);
  // Every data frame after the handshake is protected on the air.
  int plain_data = 0, protected_data = 0;
  // The tap is added before the join, so it sees the handshake as well; that is why unprotected
  // EAPOL is left out of the count.
  medium.AddTap([&](const AirFrame& f) {
    auto v = FrameView::Parse(*f.frame);
    // Null frames carry no payload to protect and would otherwise be counted as plain data.
    if (!v || !v->IsData() || v->subtype == wifi::kNull) return;
    auto snap = ParseSnap(v->body);
    if (v->Protected())
      ++protected_data;
    else if (!snap || snap->first != wifi::kEtherEapol)
      ++plain_data;
  });
  // On failure the message shows the station's reason next to the last line of the access point's
  // log.
  ASSERT_TRUE(Join(*sta, ap, MakeCreds(s))) << sta->failure() << " / " << (ap.log().empty() ? "" : ap.log().back());
  auto info = ap.Station(kSta1);
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->associated && info->port_open);
  EXPECT_EQ(info->aid, sta->aid());

  // Station to AP: ping and ARP are answered.
  Bytes ping = net::IcmpEcho(sta->config().ip, ap.config().ip, 7, 1, Bytes(64, 0xab));
  sta->SendData(ap.config().bssid, wifi::kEtherIpv4, ping);
  Bytes arp = net::ArpRequest(kSta1, sta->config().ip, ap.config().ip);
  sta->SendData(MacAddr::Broadcast(), wifi::kEtherArp, arp);
  machine.RunFor(50 * kMs);
  // AP to station: unicast and broadcast (on a quiet channel: a group frame that collides is lost).
  const Bytes hello{'h', 'e', 'l', 'l', 'o'};
  // 0x88b5 is an EtherType set aside for local experiments, so these payloads cannot be mistaken
  // for the ping or ARP replies.
  ap.SendData(kSta1, 0x88b5, hello);
  ap.SendData(MacAddr::Broadcast(), 0x88b5, hello);
  machine.RunFor(200 * kMs);

  bool echo = false, arp_reply = false, unicast = false, broadcast = false;
  // The flags gather over all received frames, so the order of arrival does not matter and
  // unrelated frames do no harm.
  for (const auto& r : sta->received()) {
    echo |= r.ethertype == wifi::kEtherIpv4 && net::IsIcmpEchoReply(r.payload);
    arp_reply |= r.ethertype == wifi::kEtherArp && net::IsArpReply(r.payload, ap.config().ip);
    unicast |= r.ethertype == 0x88b5 && !r.group && r.payload == hello;
    broadcast |= r.ethertype == 0x88b5 && r.group && r.payload == hello;
  }
  EXPECT_TRUE(echo);
  EXPECT_TRUE(arp_reply);
  EXPECT_TRUE(unicast);
  EXPECT_TRUE(broadcast);
  // The ping and the ARP request make two; the station's handshake messages are not part of this
  // counter.
  EXPECT_EQ(ap.counters().rx_data, 2u);
  EXPECT_EQ(ap.counters().decrypt_errors, 0u);
  EXPECT_EQ(sta->counters().decrypt_errors, 0u);
  if (s.security == Security::Open) {
    EXPECT_EQ(protected_data, 0);
  } else {
    EXPECT_EQ(plain_data, 0);
    // The exchange puts at least six protected frames on the air: ping, ARP request, their two
    // replies, and the unicast and broadcast greetings. The bound of five leaves a little room.
    EXPECT_GE(protected_data, 5);
  }
}

// GoogleTest accepts only letters, digits and underscores in these names, so the name of a setup
// must keep to them and be unique within the list.
INSTANTIATE_TEST_SUITE_P(Security, Association, ::testing::Values(kOpen, kWepOpen, kWepShared, kWpaTkip, kWpa2Ccmp),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WorldFixture, WrongSecretsFail) {
  struct Row {
    Security_ sec;
    Credentials creds;
    // A status of 0 means that the status is not checked. The reason is compared even when it is
    // 0.
    std::uint16_t status, reason;
  };
  Credentials wrong_wep = MakeCreds(kWepShared);
  // One bit changes the first key byte from 0x10 to 0x11. The length stays right, so it is the
  // challenge that fails and not the setup.
  wrong_wep.wep_keys[0][0] ^= 1;
  const Row rows[] = {
      {kWpa2Ccmp, MakeCreds(kWpa2Ccmp, "incorrect horse"), 0, wifi::kReason4WayTimeout},
      {kWpaTkip, MakeCreds(kWpaTkip, "incorrect horse"), 0, wifi::kReason4WayTimeout},
      {kWepShared, wrong_wep, wifi::kStatusChallengeFail, 0},
  };
  // The access point and the station live for one row, so the next row starts without the previous
  // network.
  for (const auto& r : rows) {
    AccessPoint ap(medium, MakeAp(r.sec));
    auto sta = NewStation(kSta1);
    EXPECT_FALSE(Join(*sta, ap, r.creds)) << r.sec.name;
    EXPECT_EQ(sta->state(), Station::State::Failed) << r.sec.name;
    EXPECT_EQ(sta->last_reason(), r.reason) << r.sec.name << ": " << sta->failure();
    if (r.status) {
      EXPECT_EQ(sta->last_status(), r.status) << r.sec.name;
    }
    // A wrong passphrase does not stop association. It shows when the handshake runs out of time,
    // so these rows expect a reason and a count at the access point instead of a status.
    if (r.reason) {
      EXPECT_GE(ap.counters().handshake_failures, 1u);
    }
    EXPECT_FALSE(ap.Station(kSta1) && ap.Station(kSta1)->port_open);
    // The station may have no supplicant, so the key check applies only where one exists.
    if (sta->supplicant()) {
      EXPECT_FALSE(sta->supplicant()->pairwise_ready());
    }
  }
}

// Runs the tampering test once per cipher; the WEP case takes separate branches because WEP has no
// replay counter.
class Tampering : public WorldFixture, public ::testing::WithParamInterface<Security_> {};

// A protected frame seen on the air, sent again unchanged or with one bit flipped, is refused.
TEST_P(Tampering, ReplayedAndCorruptedFramesAreRejected) {
  const Security_& s = GetParam();
  AccessPoint ap(medium, MakeAp(s));
  auto sta = NewStation(kSta1);
  ASSERT_TRUE(Join(*sta, ap, MakeCreds(s)));
  // Filled only after the join, so the first entry of each list comes from the ping exchange
  // below: the request towards the access point and the reply towards the station.
  std::vector<Bytes> to_ap, to_sta;
  medium.AddTap([&](const AirFrame& f) {
    auto v = FrameView::Parse(*f.frame);
    if (!v || !v->IsData() || !v->Protected()) return;
    (v->ToDs() ? to_ap : to_sta).push_back(*f.frame);
  });
  Bytes ping = net::IcmpEcho(sta->config().ip, ap.config().ip, 1, 1, Bytes(32, 1));
  sta->SendData(ap.config().bssid, wifi::kEtherIpv4, ping);
  machine.RunFor(50 * kMs);
  ASSERT_FALSE(to_ap.empty());
  ASSERT_FALSE(to_sta.empty());
  // Taken after the genuine ping has been counted, so a later rise can come only from the injected
  // copies.
  const auto rx_before = ap.counters().rx_data;
  const auto sta_rx_before = sta->counters().rx_data;

  auto attacker = medium.Attach("attacker", MacAddr{{0x02, 0xee, 0, 0, 0, 1}});
  attacker->Tune(ap.config().channel);
  const bool wep = s.security == Security::Wep;
  // A corrupted copy gets a fresh sequence counter so that it passes the replay check.
  auto inject = [&](Bytes f, bool flip) {
    // A receiver may discard a retry with a known sequence number as a duplicate. Clearing the bit
    // lets the copy reach the replay check being tested.
    SetFlag(f, wifi::kRetry, false);
    if (flip) {
      // The tenth byte from the end is encrypted under each of the three ciphers. For TKIP it
      // falls in the 8-byte MIC before the 4-byte ICV; for CCMP and WEP it is payload.
      f[f.size() - 10] ^= 0x04;
      // This relies on a 24-byte header without a QoS field. Byte 7 after it is the highest byte
      // of the 48-bit packet counter, so adding 1 moves the counter on by 2 to the power of 40.
      // WEP is left out because its IV header has four bytes and this position would be
      // ciphertext.
      if (!wep) f[24 + 7] += 1;  // TSC5 / PN5
    }
    attacker->Transmit(std::move(f), TxParams{});
    machine.RunFor(20 * kMs);
  };
  inject(to_ap.front(), false);
  // WEP cannot tell a replay from a new frame, so the unchanged copy is not expected to count as
  // one.
  if (!wep) {
    EXPECT_EQ(ap.counters().replays, 1u);
  }
  inject(to_ap.front(), true);
  EXPECT_EQ(ap.counters().decrypt_errors, 1u);
  inject(to_sta.front(), false);
  if (!wep) {
    EXPECT_EQ(sta->counters().replays, 1u);
  }
  inject(to_sta.front(), true);
  EXPECT_GE(sta->counters().decrypt_errors, 1u);
  // WEP is excluded because its unchanged copy decrypts properly and may raise the receive
  // counters.
  if (!wep) {
    // Neither side accepted anything the attacker sent.
    EXPECT_EQ(ap.counters().rx_data, rx_before);
    EXPECT_EQ(sta->counters().rx_data, sta_rx_before);
  }
  if (s.cipher == crypto::Cipher::Tkip) {
    // The error count is already known to be 1, so this demands zero MIC failures. The changed
    // counter also alters the per-packet key, and the ICV rejects the frame before the MIC is
    // looked at.
    EXPECT_EQ(ap.counters().mic_failures + ap.counters().decrypt_errors, 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Ciphers, Tampering, ::testing::Values(kWepOpen, kWpaTkip, kWpa2Ccmp),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WorldFixture, SilentAccessPointStopsBeaconing) {
  AccessPoint ap(medium, MakeAp(kOpen));
  auto sta = NewStation(kSta1);
  ASSERT_TRUE(Join(*sta, ap, MakeCreds(kOpen)));
  int beacons = 0;
  medium.AddTap([&](const AirFrame& f) {
    auto v = FrameView::Parse(*f.frame);
    if (v && v->IsMgmt(wifi::kBeacon) && v->a2 == ap.config().bssid) ++beacons;
  });
  machine.RunFor(kSec);
  // One second divided by 102.4 ms is about 9.8, so 9 or 10 beacons fit, depending on where the
  // second starts.
  EXPECT_NEAR(beacons, 10, 1);  // 100 TU interval
  ap.SetSilent(true);
  const auto last = sta->counters().last_beacon;
  // Reset after the silence begins, so the same variable first proves that no beacon is sent and
  // later counts those after the return.
  beacons = 0;
  machine.RunFor(2 * kSec);
  EXPECT_EQ(beacons, 0);
  EXPECT_EQ(sta->counters().last_beacon, last);
  // A silent AP does not answer probes either.
  sta->Scan({ap.config().channel});
  machine.RunUntil([&] { return !sta->scanning(); }, kSec);
  // An empty list also shows that the entry found by the scan before the join was dropped.
  EXPECT_TRUE(sta->scan_results().empty());
  ap.SetSilent(false);
  machine.RunFor(kSec);
  EXPECT_GE(beacons, 9);
}

TEST_F(WorldFixture, PowerSaveBuffersUntilPsPollAndDtim) {
  ApConfig c = MakeAp(kWpa2Ccmp);
  // With a period of 3, two of every three beacons are not DTIMs, so a broadcast released at an
  // ordinary beacon would be noticed.
  c.dtim_period = 3;
  AccessPoint ap(medium, c);
  auto sta = NewStation(kSta1);
  ASSERT_TRUE(Join(*sta, ap, MakeCreds(kWpa2Ccmp)));
  std::vector<plat::VTime> beacons, dtims;
  medium.AddTap([&](const AirFrame& f) {
    auto v = FrameView::Parse(*f.frame);
    if (!v || !v->IsMgmt(wifi::kBeacon) || v->a2 != c.bssid) return;
    beacons.push_back(f.start);
    // Skips the fixed part of the beacon body: 8 bytes of timestamp, 2 of interval and 2 of
    // capability.
    auto el = ParseElements(v->body.subspan(12));
    const Element* tim = el ? FindElement(*el, wifi::kEidTim) : nullptr;
    // The first TIM byte counts down to the next DTIM; 0 marks the DTIM beacon itself.
    if (tim && tim->data[0] == 0) dtims.push_back(f.start);
  });
  sta->SetPowerSave(true);
  // The access point learns of the change from a frame, so it needs a moment of virtual time.
  machine.RunFor(5 * kMs);
  ASSERT_TRUE(ap.Station(kSta1)->power_save);

  // Unicast: held until a beacon's TIM names the station and it polls.
  const Bytes data{1, 2, 3};
  const plat::VTime sent = machine.Now();
  for (int i = 0; i < 3; ++i) ap.SendData(kSta1, 0x88b5, data);
  // Checked before the machine runs again, so no beacon or poll can have released anything yet.
  EXPECT_EQ(ap.Station(kSta1)->buffered, 3u);
  machine.RunUntil([&] { return sta->received().size() >= 3; }, kSec);
  ASSERT_EQ(sta->received().size(), 3u);
  auto first_beacon = std::find_if(beacons.begin(), beacons.end(), [&](auto t) { return t > sent; });
  ASSERT_NE(first_beacon, beacons.end());
  // The first beacon after the send is the earliest that could announce the frames, so a delivery
  // before it would mean they were not held.
  for (const auto& r : sta->received()) EXPECT_GT(r.at, *first_beacon);
  // Each poll fetches a single frame, so three frames take three polls.
  EXPECT_EQ(sta->counters().ps_polls, 3u);
  EXPECT_EQ(ap.Station(kSta1)->buffered, 0u);

  // Broadcast: held until the next DTIM beacon.
  machine.RunFor(3 * kMs);
  const plat::VTime bsent = machine.Now();
  ap.SendData(MacAddr::Broadcast(), 0x88b5, data);
  // The received list keeps growing, so the broadcast is entry 4 after the three unicast frames.
  // DTIMs are about 307 ms apart, well within the 2-second limit.
  machine.RunUntil([&] { return sta->received().size() >= 4; }, 2 * kSec);
  ASSERT_EQ(sta->received().size(), 4u);
  auto dtim = std::find_if(dtims.begin(), dtims.end(), [&](auto t) { return t > bsent; });
  ASSERT_NE(dtim, dtims.end());
  EXPECT_TRUE(sta->received().back().group);
  EXPECT_GT(sta->received().back().at, *dtim);
  // The upper bound is far below the 102.4 ms beacon interval, which ties the delivery to this
  // DTIM and not to a later beacon.
  EXPECT_LT(sta->received().back().at, *dtim + 20 * kMs);
  EXPECT_EQ(ap.counters().group_released, 1u);

  // Leaving power save releases at once.
  ap.SendData(kSta1, 0x88b5, data);
  sta->SetPowerSave(false);
  // 10 ms is a small part of a beacon interval, so the frame should arrive without waiting for the
  // next TIM.
  machine.RunFor(10 * kMs);
  EXPECT_EQ(sta->received().size(), 5u);
}

TEST_F(WorldFixture, GroupRekeyMovesBroadcastToTheNewKey) {
  AccessPoint ap(medium, MakeAp(kWpa2Ccmp));
  auto sta = NewStation(kSta1);
  ASSERT_TRUE(Join(*sta, ap, MakeCreds(kWpa2Ccmp)));
  // Kept as a plain number, since the supplicant's group key is replaced by the rekey.
  const int old_index = sta->supplicant()->group_key().index;
  ap.RekeyGroup();
  machine.RunFor(100 * kMs);
  const int new_index = sta->supplicant()->group_key().index;
  EXPECT_NE(new_index, old_index);
  // No key has index -1, so the comparison fails if the tap sees no protected group frame.
  int index_on_air = -1;
  medium.AddTap([&](const AirFrame& f) {
    auto v = FrameView::Parse(*f.frame);
    if (v && v->IsData() && v->a1.IsGroup() && v->Protected()) index_on_air = crypto::FrameKeyIndex(*f.frame);
  });
  ap.SendData(MacAddr::Broadcast(), 0x88b5, Bytes{9});
  machine.RunFor(20 * kMs);
  EXPECT_EQ(index_on_air, new_index);
  ASSERT_FALSE(sta->received().empty());
  // Receiving the broadcast shows that the station can decrypt with the new key, not just that the
  // index on the air changed.
  EXPECT_TRUE(sta->received().back().group);
}

TEST_F(WorldFixture, MisbehavingAccessPoint) {
  struct Row {
    const char* name;
    // Switches on one fault of the access point, so a failure can be put down to that fault alone.
    std::function<void(ApFaults&)> set;
    Station::State state;
    // Stays 0 where the access point gives no refusing status, as when it does not answer at all.
    std::uint16_t status;
  };
  const Row rows[] = {
      {"assoc status", [](ApFaults& f) { f.assoc_status = wifi::kStatusTooManyStations; }, Station::State::Failed,
       wifi::kStatusTooManyStations},
      {"auth status", [](ApFaults& f) { f.auth_status = wifi::kStatusUnspecified; }, Station::State::Failed,
       wifi::kStatusUnspecified},
      {"no auth answer", [](ApFaults& f) { f.ignore_auth = true; }, Station::State::Failed, 0},
      {"no assoc answer", [](ApFaults& f) { f.ignore_assoc = true; }, Station::State::Failed, 0},
      {"no eapol", [](ApFaults& f) { f.ignore_eapol = true; }, Station::State::Failed, 0},
      {"wrong element in message 3", [](ApFaults& f) { f.wrong_ie_in_msg3 = true; }, Station::State::Failed, 0},
  };
  for (const auto& r : rows) {
    AccessPoint ap(medium, MakeAp(kWpa2Ccmp));
    // Set before the join, because the faults concern authentication, association and the
    // handshake.
    r.set(ap.faults());
    auto sta = NewStation(kSta1);
    EXPECT_FALSE(Join(*sta, ap, MakeCreds(kWpa2Ccmp))) << r.name;
    // Join also returns false when its time limit runs out. Checking the state shows that the
    // station gave up by itself.
    EXPECT_EQ(sta->state(), r.state) << r.name;
    EXPECT_EQ(sta->last_status(), r.status) << r.name;
  }
  // Malformed elements: the scan marks the entry instead of trusting it.
  AccessPoint bad(medium, MakeAp(kOpen, 3));
  bad.faults().malformed_elements = true;
  auto sta = NewStation(kSta2);
  sta->Scan({3});
  machine.RunUntil([&] { return !sta->scanning(); }, kSec);
  // The damaged entry must still be listed; dropping it would fail here.
  ASSERT_EQ(sta->scan_results().size(), 1u);
  EXPECT_TRUE(sta->scan_results()[0].malformed);
}

TEST_F(WorldFixture, DeauthenticationAndDisassociationOnCommand) {
  // Both ways of removing a station must give the same result, so one body covers them.
  for (bool deauth : {true, false}) {
    AccessPoint ap(medium, MakeAp(kWpa2Ccmp));
    auto sta = NewStation(kSta1);
    auto other = NewStation(kSta2);
    ASSERT_TRUE(Join(*sta, ap, MakeCreds(kWpa2Ccmp)));
    ASSERT_TRUE(Join(*other, ap, MakeCreds(kWpa2Ccmp)));
    // The association ID tells stations of one access point apart, so two joined stations must not
    // share it.
    EXPECT_NE(sta->aid(), other->aid());
    if (deauth)
      ap.Deauthenticate(kSta1, wifi::kReasonInactivity);
    else
      ap.Disassociate(kSta1, wifi::kReasonInactivity);
    machine.RunFor(20 * kMs);
    EXPECT_EQ(sta->state(), Station::State::Failed);
    EXPECT_EQ(sta->last_reason(), wifi::kReasonInactivity);
    // The access point may forget the station or keep it as not associated; either is accepted.
    EXPECT_FALSE(ap.Station(kSta1) && ap.Station(kSta1)->associated);
    EXPECT_TRUE(other->connected());
    // The AP refuses data from a station it no longer has.
    const auto rx = ap.counters().rx_data;
    other->SendData(ap.config().bssid, 0x88b5, Bytes{1});
    machine.RunFor(20 * kMs);
    // The sender is the station that stayed associated, so its one frame must raise the count by
    // exactly one.
    EXPECT_EQ(ap.counters().rx_data, rx + 1);
  }
}

TEST_F(WorldFixture, TwoStationsTalkThroughTheAccessPoint) {
  AccessPoint ap(medium, MakeAp(kWpaTkip));
  auto a = NewStation(kSta1), b = NewStation(kSta2);
  ASSERT_TRUE(Join(*a, ap, MakeCreds(kWpaTkip)));
  ASSERT_TRUE(Join(*b, ap, MakeCreds(kWpaTkip)));
  Bytes ping = net::IcmpEcho(a->config().ip, b->config().ip, 3, 9, Bytes(100, 7));
  a->SendData(kSta2, wifi::kEtherIpv4, ping);
  machine.RunFor(100 * kMs);
  ASSERT_FALSE(b->received().empty());
  // The source is the first station, not the access point that sent the frame on.
  EXPECT_EQ(b->received()[0].sa, kSta1);
  ASSERT_FALSE(a->received().empty());
  EXPECT_TRUE(net::IsIcmpEchoReply(a->received()[0].payload));
  EXPECT_EQ(a->received()[0].sa, kSta2);
  // One is the request and one the reply. Each station has its own pairwise key, so the access
  // point decrypts a frame and encrypts it again for the other side.
  EXPECT_EQ(ap.counters().forwarded, 2u);
}

}  // namespace

namespace {

TEST_F(WorldFixture, RoamingReassociatesWithTheNextAccessPoint) {
  // Both get the name net-wpa2 from MakeAp and the same passphrase, so one set of credentials fits
  // either; the channel and the BSSID differ.
  ApConfig c1 = MakeAp(kWpa2Ccmp, 1), c2 = MakeAp(kWpa2Ccmp, 11);
  c2.bssid.b[5] = 0x02;
  AccessPoint ap1(medium, c1), ap2(medium, c2);
  auto sta = NewStation(kSta1);
  ASSERT_TRUE(Join(*sta, ap1, MakeCreds(kWpa2Ccmp)));
  // Only the second access point is on channel 11, so the single result has to be that one.
  sta->Scan({11});
  machine.RunUntil([&] { return !sta->scanning(); }, kSec);
  ASSERT_EQ(sta->scan_results().size(), 1u);
  // Scanning left the link; the station comes back as a reassociation.
  sta->Connect(sta->scan_results()[0], MakeCreds(kWpa2Ccmp), true);
  machine.RunUntil([&] { return sta->connected() || sta->state() == Station::State::Failed; }, 5 * kSec);
  ASSERT_TRUE(sta->connected()) << sta->failure();
  machine.RunFor(20 * kMs);
  // The rfind call with position 0 tests for a prefix. The log shows that the station came in by
  // reassociation, which a connected state alone would not.
  EXPECT_NE(std::find_if(ap2.log().begin(), ap2.log().end(),
                         [](const std::string& l) { return l.rfind("reassociated", 0) == 0; }),
            ap2.log().end());
  EXPECT_TRUE(ap2.Station(kSta1)->port_open);
  sta->SendData(c2.bssid, wifi::kEtherIpv4, net::IcmpEcho(sta->config().ip, c2.ip, 1, 1, Bytes(8, 0)));
  machine.RunFor(50 * kMs);
  ASSERT_FALSE(sta->received().empty());
  EXPECT_TRUE(net::IsIcmpEchoReply(sta->received().back().payload));
}

}  // namespace

namespace {

// The same seed gives the same air, frame for frame; another seed gives another.
TEST(WorldDeterminism, AirTrafficIsReproducibleFromTheSeed) {
  // Builds a complete world from the seed and returns each frame with its start time. Machine,
  // medium and stations are local, so runs share no state.
  auto run = [](std::uint64_t seed) {
    plat::Machine machine({.seed = seed});
    Medium medium(machine);
    std::vector<std::pair<plat::VTime, Bytes>> air;
    // Added before the access point exists, so the recording covers its traffic from the start.
    medium.AddTap([&](const AirFrame& f) { air.emplace_back(f.start, *f.frame); });
    AccessPoint ap(medium, MakeAp(kWpa2Ccmp));
    StationConfig c1, c2;
    c2.addr = kSta2;
    Station a(medium, c1), b(medium, c2);
    for (Station* s : {&a, &b}) {
      s->Scan({6});
      machine.RunUntil([&] { return !s->scanning(); }, kSec);
      // A failed scan returns a short recording, which the size check below turns into a test
      // failure.
      if (s->scan_results().empty()) return air;
      s->Connect(s->scan_results()[0], MakeCreds(kWpa2Ccmp));
    }
    machine.RunFor(500 * kMs);
    // Both stations queue frames at the same moment and so compete for the channel, which brings
    // timing into the comparison as well as content.
    for (int i = 0; i < 20; ++i) {
      a.SendData(kSta2, 0x88b5, Bytes(300, static_cast<std::uint8_t>(i)));
      b.SendData(kSta1, 0x88b5, Bytes(300, static_cast<std::uint8_t>(i)));
    }
    machine.RunFor(200 * kMs);
    return air;
  };
  auto first = run(7), again = run(7), other = run(8);
  // Two empty or very short recordings would be equal too, so enough traffic is required first.
  ASSERT_GT(first.size(), 100u);
  EXPECT_EQ(first, again);
  EXPECT_NE(first, other);
}

}  // namespace
