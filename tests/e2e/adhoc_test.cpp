// Ad hoc networks on each chip, through the host's OIDs: the world's IBSS joined, and one of our
// own started; beacons shared with the world's peer; echoed UDP with the peer both ways; leaving.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "e2e.h"
#include "wlan_modes.h"
#include "world/capture.h"
#include "world/net.h"

namespace {

// Runs the same ad hoc tests once per chip on a simulated medium. Start brings up a testbed, reads
// the adapter's address and taps the medium; the tap sorts what it hears into beacons_ and
// deauths_, which the tests then query by sender and time. Virtual time passes in RunFor, so each
// step needs enough of it before its results are checked. What the host saw is read from the
// adapter's indications, received frames and sent frames. TearDown undoes the tap and the late
// peer before the bed goes down.
constexpr const char* kPartyWorld = R"({
  "medium": { "path_loss_db": 60, "noise_stddev_db": 0 },
  "adhoc_peers": [ { "ssid": "party", "addr": "02:00:00:00:03:01", "channel": 3, "path_loss_db": 60 } ]
})";
constexpr const char* kEmptyWorld = R"({ "medium": { "path_loss_db": 60, "noise_stddev_db": 0 } })";

constexpr sim::net::Ipv4 kOurIp = 0xc0a8020a;  // 192.168.2.10

// A beacon as the medium carried it.
struct Beacon {
  sim::MacAddr sender, bssid;
  // Start of the frame in virtual time, so it compares directly with machine().Now().
  plat::VTime at = 0;
  std::uint16_t interval = 0, capability = 0;
  std::string ssid;
  // Stays 0 when the beacon has no one-byte DS parameter set.
  int channel = 0;
  bool ibss_params = false, tim = false;
  bool well_formed = false;  // the elements end exactly with the frame
};

// Takes frames whose first byte is 0x80 (version 0, management, beacon) and that hold the whole
// fixed part: 24 bytes of header, 8 of timestamp, 2 of interval and 2 of capability, 36 in all.
// Other frames give nullopt. A beacon with broken elements is still returned, with what was read
// up to the break.
std::optional<Beacon> ParseBeacon(const sim::AirFrame& f) {
  const sim::Bytes& b = *f.frame;
  if (b.size() < 36 || b[0] != 0x80) return std::nullopt;
  Beacon out;
  std::memcpy(out.sender.b.data(), b.data() + 10, 6);
  std::memcpy(out.bssid.b.data(), b.data() + 16, 6);
  out.at = f.start;
  out.interval = sim::Le16(b.data() + 32);
  out.capability = sim::Le16(b.data() + 34);
  std::size_t i = 36;
  // Both the two-byte element head and the length it claims must fit before anything is read. The
  // SSID "party" at 36 takes 2 + 5 bytes, so the next element starts at 43. An element running
  // past the end stops the walk with i short of the size, which leaves well_formed false.
  for (; i + 2 <= b.size() && i + 2 + b[i + 1] <= b.size(); i += 2 + b[i + 1]) {
    const std::uint8_t id = b[i], len = b[i + 1];
    if (id == 0) out.ssid.assign(reinterpret_cast<const char*>(b.data() + i + 2), len);
    if (id == 3 && len == 1) out.channel = b[i + 2];
    if (id == 5) out.tim = true;
    if (id == 6) out.ibss_params = true;
  }
  out.well_formed = i == b.size();
  return out;
}

// Output lines of a tshark run over a capture, or -1 without tshark.
int TsharkLines(const std::string& file, const std::string& filter) {
  // A capture without matches gives 0, so -1 keeps "could not be read" apart from "nothing found".
  if (!std::filesystem::exists(KV_TSHARK)) return -1;
  const std::string cmd = std::string(KV_TSHARK) + " -r '" + file + "' -Y '" + filter + "' 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  int lines = 0;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) ++lines;
  // A tshark that exits with an error also gives -1, whatever it printed, so a rejected filter or
  // unreadable file cannot pass for a count.
  return pclose(p) == 0 ? lines : -1;
}

kvhost::AdhocProfile Named(std::string ssid) {
  kvhost::AdhocProfile p;
  p.ssid = std::move(ssid);
  return p;
}

class Adhoc : public ::testing::TestWithParam<std::uint16_t> {
 protected:
  // The order matters: the address exists only after bring-up, and the tap compares senders with
  // us_, so it is added last. Frames sent during bring-up are therefore not recorded.
  void Start(const char* world) {
    bed_ = std::make_unique<kvhost::Testbed>(e2e::Options(GetParam(), world));
    ASSERT_EQ(bed_->BringUp(), NDIS_STATUS_SUCCESS);
    const kvhost::OidResult a = bed_->adapter()->Query(OID_DOT11_CURRENT_ADDRESS, 6);
    ASSERT_EQ(a.status, NDIS_STATUS_SUCCESS);
    std::memcpy(us_.b.data(), a.data.data(), 6);
    tap_ = bed_->medium().AddTap([this](const sim::AirFrame& f) {
      // Collided frames are left out, so the beacon counts below are of frames that were not lost
      // to a collision.
      if (f.collided) return;
      if (auto b = ParseBeacon(f)) beacons_.push_back(*b);
      // 0xc0 is a deauthentication frame; the transmitter address is at offset 10 of the 24-byte
      // header. Only our own are kept, so a peer's deauthentication does not count.
      if (f.frame->size() >= 24 && ((*f.frame)[0] == 0xc0) && std::memcmp(f.frame->data() + 10, us_.b.data(), 6) == 0)
        deauths_.push_back(*f.frame);
    });
    modes_ = std::make_unique<kvhost::Modes>(*bed_->adapter(), bed_->machine());
  }
  void TearDown() override {
    if (!bed_) return;
    // The tap's lambda holds this and the late peer is attached to the bed's medium, so both go
    // while the bed still exists. The log is dumped before the teardown for the same reason.
    bed_->medium().RemoveTap(tap_);
    late_peer_.reset();
    if (HasFailure()) e2e::DumpLog(*bed_);
    e2e::TearDownClean(*bed_);
  }

  std::vector<Beacon> BeaconsOf(const sim::MacAddr& sender, plat::VTime since) const {
    std::vector<Beacon> v;
    for (const Beacon& b : beacons_)
      if (b.sender == sender && b.at >= since) v.push_back(b);
    return v;
  }
  std::size_t Count(NDIS_STATUS code) const { return bed_->adapter()->CountStatus(code); }
  // Lists peer address and reason in the order indicated, over the whole life of the bed and not
  // just since the last step. The payload is copied into a struct because its bytes need not be
  // aligned for one.
  std::vector<std::pair<std::string, ULONG>> Disassociations() const {
    std::vector<std::pair<std::string, ULONG>> v;
    for (const auto& [code, payload] : bed_->adapter()->indications) {
      if (code != NDIS_STATUS_DOT11_DISASSOCIATION || payload.size() < sizeof(DOT11_DISASSOCIATION_PARAMETERS)) continue;
      DOT11_DISASSOCIATION_PARAMETERS p;
      std::memcpy(&p, payload.data(), sizeof p);
      v.emplace_back(kvhost::MacText(p.MacAddr), p.uReason);
    }
    return v;
  }
  // A UDP datagram from us to the peer, as the host sends it: 802.11 header, LLC/SNAP, IPv4.
  void SendUdp(const sim::AdhocPeer& peer, const sim::MacAddr& bssid, std::uint16_t port, std::size_t size) {
    // Flags 0 means neither To DS nor From DS, as an IBSS requires: receiver, transmitter, then
    // BSSID.
    sim::Bytes f = sim::DataHeader(sim::wifi::kData, 0, peer.config().addr, us_, bssid);
    sim::AppendSnap(f, 0x0800);
    // Each payload byte is the low byte of the port, so port 5000 (0x1388) fills the datagram with
    // 0x88 and 5001 with 0x89.
    const std::vector<std::uint8_t> data(size, (std::uint8_t)port);
    const sim::Bytes ip = sim::net::UdpPacket(kOurIp, peer.config().ip, port, 7, data);
    f.insert(f.end(), ip.begin(), ip.end());
    bed_->adapter()->SendFrame(std::vector<UCHAR>(f.begin(), f.end()));
  }
  // Echoed datagrams indicated to us from the peer, plain 802.11 data frames.
  std::size_t EchoesFrom(const sim::AdhocPeer& peer) const {
    std::size_t n = 0;
    for (const auto& r : bed_->adapter()->received()) {
      // 32 bytes are the 24-byte header plus 8 of LLC/SNAP; the mask picks the type bits, where
      // 0x08 is data.
      if (r.bytes.size() < 32 || (r.bytes[0] & 0x0c) != 0x08) continue;
      if (std::memcmp(r.bytes.data() + 10, peer.config().addr.b.data(), 6) != 0) continue;
      auto snap = sim::ParseSnap(std::span<const std::uint8_t>(r.bytes).subspan(24));
      if (snap && snap->first == 0x0800 && sim::net::UdpPayload(snap->second)) ++n;
    }
    return n;
  }
  // Covers every send since bring-up, so call it only after enough time has run for the last one
  // to complete.
  void ExpectSendsCompleted() const {
    for (const auto& s : bed_->adapter()->sent()) {
      EXPECT_TRUE(s.completed);
      EXPECT_EQ(s.status, NDIS_STATUS_SUCCESS);
    }
  }

  std::unique_ptr<kvhost::Testbed> bed_;
  std::unique_ptr<kvhost::Modes> modes_;
  // Declared after bed_, so it is also destroyed before the medium it is attached to.
  std::unique_ptr<sim::AdhocPeer> late_peer_;
  sim::MacAddr us_;
  int tap_ = 0;
  std::vector<Beacon> beacons_;
  std::vector<sim::Bytes> deauths_;
};

TEST_P(Adhoc, JoinsTheWorldsIbssSharesBeaconsAndCarriesDataBothWays) {
  Start(kPartyWorld);
  sim::AdhocPeer& peer = *bed_->world().adhoc_peers()[0];
  bed_->RunFor(300 * plat::kMs);
  const plat::VTime t0 = bed_->machine().Now();
  kvhost::AdhocResult r = modes_->StartAdhoc(Named("party"));
  ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
  ASSERT_TRUE(r.completed);
  EXPECT_EQ(r.completion_status, 0u);
  EXPECT_EQ(r.bssid, peer.bssid().ToString());
  EXPECT_LT(bed_->machine().Now() - t0, 2 * plat::kSec) << "joined within 2 s";

  bed_->RunFor(500 * plat::kMs);
  EXPECT_EQ(Count(NDIS_STATUS_DOT11_ASSOCIATION_START), 1u);
  EXPECT_EQ(Count(NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION), 1u);

  // Beacons shared: over 3 s our beacon is on the air about every interval beside the peer's
  // (the chips do not take up the peer's TSF, so the two do not cancel each other), and the peer
  // lists us from them.
  const plat::VTime b0 = bed_->machine().Now();
  bed_->RunFor(3 * plat::kSec);
  const auto ours = BeaconsOf(us_, b0);
  const auto theirs = BeaconsOf(peer.config().addr, b0);
  // An interval of 100 time units of 1.024 ms is 102.4 ms, so 3 s hold about 29.3 beacons; the
  // tolerance accepts 28 to 31.
  EXPECT_NEAR((double)ours.size(), 3000.0 / 102.4, 2.0);
  EXPECT_NEAR((double)theirs.size(), 3000.0 / 102.4, 2.0);
  for (const Beacon& b : ours) {
    EXPECT_EQ(b.bssid, peer.bssid());
    EXPECT_EQ(b.ssid, "party");
    EXPECT_EQ(b.channel, 3);
    EXPECT_NE(b.capability & sim::wifi::kCapIbss, 0);
    EXPECT_TRUE(b.well_formed) << "no bytes behind the last element";
  }
  EXPECT_NE(std::find(peer.peers().begin(), peer.peers().end(), us_), peer.peers().end());

  // Data both ways: the peer echoes our datagrams.
  for (int i = 0; i < 10; ++i) {
    SendUdp(peer, peer.bssid(), (std::uint16_t)(5000 + i), 300);
    bed_->RunFor(30 * plat::kMs);
  }
  bed_->RunFor(200 * plat::kMs);
  // Both counts are exact: a lost datagram fails the test, and so does one delivered twice.
  EXPECT_EQ(peer.counters().rx_data, 10u);
  EXPECT_EQ(EchoesFrom(peer), 10u);
  ExpectSendsCompleted();

  // Leaving: the peer is disassociated by the OS, told so on the air, and our beacons stop.
  ASSERT_EQ(modes_->LeaveAdhoc(), NDIS_STATUS_SUCCESS);
  // One indication for all the IBSS's peers.
  EXPECT_EQ(Disassociations(), (std::vector<std::pair<std::string, ULONG>>{
                                   {"ff:ff:ff:ff:ff:ff", DOT11_ASSOC_STATUS_DISASSOCIATED_BY_OS}}));
  const plat::VTime l0 = bed_->machine().Now();
  bed_->RunFor(1 * plat::kSec);
  EXPECT_EQ(deauths_.size(), 1u);
  // Beacons in the first 50 ms after leaving are tolerated. The other 950 ms would hold about nine
  // if beaconing went on.
  EXPECT_TRUE(BeaconsOf(us_, l0 + 50 * plat::kMs).empty());
}

TEST_P(Adhoc, StartsItsOwnIbssWhoseBeaconsALaterPeerAdopts) {
  Start(kEmptyWorld);
  kvhost::AdhocResult r = modes_->StartAdhoc(Named("ours"));
  ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
  ASSERT_TRUE(r.completed);
  EXPECT_EQ(r.completion_status, 0u);
  auto bssid = sim::MacAddr::Parse(r.bssid);
  ASSERT_TRUE(bssid);
  // Bit 0 of the first byte marks a group address and bit 1 a locally administered one, so 0x02
  // and 0x06 pass while 0x00 and 0x03 fail.
  EXPECT_EQ(bssid->b[0] & 0x03, 0x02) << "a locally administered unicast BSSID";

  // Alone: our beacon on the air every interval.
  const plat::VTime b0 = bed_->machine().Now() + 200 * plat::kMs;
  bed_->RunFor(200 * plat::kMs + 2048 * plat::kMs);
  const auto ours = BeaconsOf(us_, b0);
  ASSERT_GE(ours.size(), 19u);
  EXPECT_LE(ours.size(), 21u);
  for (std::size_t i = 1; i < ours.size(); ++i) {
    // A single missed beacon shows here as a gap of about 205 ms, even where the total would still
    // pass.
    EXPECT_NEAR((double)(ours[i].at - ours[i - 1].at) / plat::kMs, 102.4, 5.0) << "beacon " << i;
    EXPECT_TRUE(ours[i].well_formed) << "beacon " << i << ": no bytes behind the last element";
  }
  const Beacon& b = ours.front();
  EXPECT_EQ(b.bssid, *bssid);
  EXPECT_EQ(b.ssid, "ours");
  EXPECT_EQ(b.interval, 100);
  EXPECT_NE(b.capability & sim::wifi::kCapIbss, 0);
  EXPECT_TRUE(b.ibss_params) << "IBSS parameter set";
  EXPECT_FALSE(b.tim) << "no TIM in an IBSS beacon";
  // The late peer is tuned to this channel, so a beacon without one must end the test here.
  ASSERT_GE(b.channel, 1);

  // A peer started later on that channel hears us, adopts our BSSID, and is associated.
  sim::AdhocConfig c;
  c.ssid = "ours";
  c.addr = *sim::MacAddr::Parse("02:00:00:00:03:09");
  c.channel = b.channel;
  late_peer_ = std::make_unique<sim::AdhocPeer>(bed_->medium(), c);
  bed_->medium().SetPathLoss(late_peer_->radio(), *bed_->radio(), 60);
  // Stations of an IBSS adopt the cell with the larger TSF, so a peer starting at 0 takes over our
  // BSSID and not the reverse.
  late_peer_->AdjustTsf(-(std::int64_t)late_peer_->radio().Tsf());  // just powered up: its TSF starts at 0
  bed_->RunFor(1 * plat::kSec);
  EXPECT_EQ(late_peer_->bssid(), *bssid);
  bed_->RunFor(1 * plat::kSec);
  // Counted since bring-up, so this also shows that starting alone completed no association.
  EXPECT_EQ(Count(NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION), 1u);
  SendUdp(*late_peer_, *bssid, 6000, 100);
  bed_->RunFor(200 * plat::kMs);
  EXPECT_EQ(EchoesFrom(*late_peer_), 1u);
  ExpectSendsCompleted();
  ASSERT_EQ(modes_->LeaveAdhoc(), NDIS_STATUS_SUCCESS);
}

TEST_P(Adhoc, PeersAreListedAndLeaveByDeauthenticationOrSilence) {
  Start(kPartyWorld);
  sim::AdhocPeer& first = *bed_->world().adhoc_peers()[0];
  // The copy keeps the first peer's SSID and channel; with its BSSID set too, both peers are in
  // one IBSS from the start.
  sim::AdhocConfig c = first.config();
  c.addr = *sim::MacAddr::Parse("02:00:00:00:03:02");
  c.bssid = first.bssid();
  late_peer_ = std::make_unique<sim::AdhocPeer>(bed_->medium(), c);
  bed_->medium().SetPathLoss(late_peer_->radio(), *bed_->radio(), 60);
  const ULONG threshold_ms = 1000;
  ASSERT_EQ(bed_->adapter()->SetValue(OID_DOT11_UNREACHABLE_DETECTION_THRESHOLD, threshold_ms).status,
            NDIS_STATUS_SUCCESS);
  bed_->RunFor(300 * plat::kMs);
  ASSERT_TRUE(modes_->StartAdhoc(Named("party")).completed);
  bed_->RunFor(1 * plat::kSec);
  ASSERT_EQ(Count(NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION), 2u);

  // Both peers in the association information, from offset 16.
  const kvhost::OidResult info = bed_->adapter()->Query(OID_DOT11_ENUM_ASSOCIATION_INFO, 4096);
  ASSERT_EQ(info.status, NDIS_STATUS_SUCCESS);
  ASSERT_GE(info.data.size(), 16u);
  DOT11_ASSOCIATION_INFO_LIST head;
  // Only the 12-byte head is copied: the 4-byte object header and the two counts.
  std::memcpy(&head, info.data.data(), 12);
  EXPECT_EQ(head.uNumOfEntries, 2u);
  EXPECT_EQ(head.uTotalNumOfEntries, 2u);
  std::vector<std::string> listed;
  // The reported count is not trusted alone: an entry is read only if it lies wholly inside the
  // returned data. Each begins with the peer's address.
  for (ULONG i = 0; i < head.uNumOfEntries && 16 + (i + 1) * sizeof(DOT11_ASSOCIATION_INFO_EX) <= info.data.size(); ++i)
    listed.push_back(kvhost::MacText(info.data.data() + 16 + i * sizeof(DOT11_ASSOCIATION_INFO_EX)));
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"02:00:00:00:03:01", "02:00:00:00:03:02"}));

  // One peer deauthenticates us, the other goes silent: the peer-deauthenticated status (0x20008,
  // whatever reason the frame gives), then UNREACHABLE once the silent one missed its probes.
  first.SendDeauth(us_, sim::wifi::kReasonLeaving);
  bed_->RunFor(100 * plat::kMs);
  late_peer_->Leave();
  bed_->RunFor(12 * plat::kSec);
  EXPECT_EQ(Disassociations(), (std::vector<std::pair<std::string, ULONG>>{
                                   {"02:00:00:00:03:01", DOT11_ASSOC_STATUS_PEER_DISASSOCIATED | 8},
                                   {"02:00:00:00:03:02", DOT11_ASSOC_STATUS_UNREACHABLE}}));
  ASSERT_EQ(modes_->LeaveAdhoc(), NDIS_STATUS_SUCCESS);
}

TEST_P(Adhoc, TsharkReadsOurBeaconsAsIbssBeacons) {
  Start(kEmptyWorld);
  // Chip name and process id keep runs in parallel from writing to the same file.
  const std::string path = ::testing::TempDir() + "adhoc_" + kvhost::ChipName(GetParam()) + "_" + std::to_string(getpid()) + ".pcap";
  auto capture = sim::Capture::OpenMedium(path, bed_->medium());
  ASSERT_TRUE(capture);
  ASSERT_TRUE(modes_->StartAdhoc(Named("ours")).completed);
  bed_->RunFor(1 * plat::kSec);
  ASSERT_EQ(modes_->LeaveAdhoc(), NDIS_STATUS_SUCCESS);
  // Closed before tshark opens the file, so that the capture is complete on disk.
  capture->Close();
  const std::string ours = "wlan.fc.type_subtype == 8 && wlan.sa == " + us_.ToString();
  const int beacons = TsharkLines(path, ours);
  if (beacons < 0) GTEST_SKIP() << "tshark not installed";
  // One second holds 9.8 intervals of 102.4 ms.
  EXPECT_GE(beacons, 9);
  // The stricter filter must match as many frames as the plain one, so every one of our beacons
  // has the IBSS bit, element 6, no TIM and the right SSID.
  EXPECT_EQ(TsharkLines(path, ours + " && wlan.fixed.capabilities.ibss == 1 && wlan.tag.number == 6 && "
                                     "!(wlan.tag.number == 5) && wlan.ssid == \"ours\""),
            beacons);
  // Applies to the whole capture, not just our beacons; a failed run gives -1 and does not pass as
  // 0.
  EXPECT_EQ(TsharkLines(path, "_ws.malformed || _ws.expert.severity == \"error\""), 0);
  std::filesystem::remove(path);
}

INSTANTIATE_TEST_SUITE_P(Chips, Adhoc, ::testing::ValuesIn(kvhost::kChips), e2e::ChipName());

}  // namespace
