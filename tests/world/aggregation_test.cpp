// Fast frames in the world (advertising, splitting at the access point and the ad hoc peer) and the
// block-ack and channel-width frames the world decodes.
#include <gtest/gtest.h>

#include <map>

#include "world/adhoc_peer.h"
#include "world/net.h"
#include "world_fixture.h"

namespace {

using namespace worldtest;
using plat::kMs;
using plat::kSec;

// Follows fast frames from the beacon that advertises them, through the functions that join and
// parse their bodies, to the receivers that split them, and then checks the block-ack and width
// decoders. The format tests work on byte buffers alone, while the fixture tests need the machine
// to run before anything can be read. Bodies are joined by FastFrameBody in every case, but reach
// the receiver in two ways: through a joined station's data path to the access point, and as a
// hand-built frame from a bare radio to the ad hoc peer.
const MacAddr kPeerSta{{0x02, 0, 0, 0, 0x02, 0x09}};

// An MSDU as a fast-frame subframe carries it: LLC/SNAP and the packet.
Bytes Msdu(std::uint16_t ethertype, std::span<const std::uint8_t> packet) {
  // No addresses go in here: FastFrameBody takes the destination and source of each subframe
  // beside its MSDU.
  Bytes m;
  AppendSnap(m, ethertype);
  m.insert(m.end(), packet.begin(), packet.end());
  return m;
}

TEST_F(WorldFixture, FastFramesAreAdvertisedInTheVendorCapabilityByte) {
  // The vendor capability byte of the first beacon heard from each sender (nullopt: no element).
  std::map<MacAddr, std::optional<std::uint8_t>> seen;
  medium.AddTap([&](const AirFrame& f) {
    auto v = FrameView::Parse(*f.frame);
    // Only the first beacon of a sender is kept, so content must be set before the machine runs.
    // Timestamp, interval and capability take 12 body bytes before the elements, and a shorter
    // body has none to parse.
    if (!v || !v->IsMgmt(wifi::kBeacon) || seen.count(v->a2) || v->body.size() < 12) return;
    auto el = ParseElements(v->body.subspan(12));
    const Element* vc = el ? FindVendor(*el, wifi::kOuiVendorCaps, 1) : nullptr;
    // Element byte 8 is data byte 6 (after OUI, type, version and a reserved byte).
    seen[v->a2] = vc && vc->data.size() >= 7 ? std::optional<std::uint8_t>(vc->data[6]) : std::nullopt;
  });
  struct Case {
    const char* name;
    bool fast;
    // This goes into the AP's content, and fast frames add their own bit to it: 0x80 | 0x04 =
    // 0x84. An expected nullopt means that no element is sent, which is not the same as a zero
    // byte.
    std::optional<std::uint8_t> other_caps;
    std::optional<std::uint8_t> byte;
  };
  const Case cases[] = {
      {"plain AP: no element", false, std::nullopt, std::nullopt},
      {"fast frames", true, std::nullopt, 0x04},
      {"fast frames beside turbo", true, 0x80, 0x84},
      {"turbo alone", false, 0x80, 0x80},
  };
  std::vector<std::unique_ptr<AccessPoint>> aps;
  for (std::uint8_t i = 0; i < std::size(cases); ++i) {
    ApConfig cfg;
    // The last byte runs from 0x10 to 0x13, clear of the peers' 0x21 and 0x22, because the map
    // tells senders apart by address alone.
    cfg.bssid.b[5] = static_cast<std::uint8_t>(0x10 + i);
    // Gives channels 1, 6, 11 and 1 again for the four cases; the tap hears them all.
    cfg.channel = 1 + 5 * (i % 3);
    cfg.fast_frames = cases[i].fast;
    aps.push_back(std::make_unique<AccessPoint>(medium, cfg));
    aps.back()->content().vendor_caps = cases[i].other_caps;
  }
  AdhocConfig plain, fast;
  plain.addr.b[5] = 0x21;
  fast.addr.b[5] = 0x22;
  fast.fast_frames = true;
  fast.channel = 11;
  AdhocPeer p1(medium, plain), p2(medium, fast);
  machine.RunFor(300 * kMs);
  for (std::uint8_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    // Without this check a silent sender would pass as one without the element, since operator[]
    // creates a missing entry as nullopt.
    ASSERT_TRUE(seen.count(aps[i]->config().bssid));
    EXPECT_EQ(seen[aps[i]->config().bssid], cases[i].byte);
  }
  ASSERT_TRUE(seen.count(plain.addr) && seen.count(fast.addr));
  EXPECT_EQ(seen[plain.addr], std::nullopt) << "ad hoc peer without fast frames";
  EXPECT_EQ(seen[fast.addr], std::optional<std::uint8_t>(0x04)) << "ad hoc peer with fast frames";
}

TEST(FastFrameFormat, JoinedFramesParseBackAndBrokenOnesStop) {
  // Two 100-byte bodies: 24 + 8 + 6 + 14 + 100 + 2 (fill) + 14 + 100 = 268 bytes of frame.
  Bytes one(100, 0x11), two(100, 0x22);
  const MacAddr da = MacAddr::Broadcast(), sa = kSta1;
  // The first subframe is 14 + 100 = 114 bytes and gets 2 of fill to reach a multiple of four; the
  // last one gets none.
  Bytes body = FastFrameBody({{kSta2, sa, one}, {da, sa, two}});
  EXPECT_EQ(24 + body.size(), 268u);
  // The ether type is the last two bytes of the 8-byte LLC/SNAP header, in big-endian order.
  EXPECT_EQ(Be16(&body[6]), wifi::kEtherFastFrame);
  auto ff = ParseFastFrame(body);
  ASSERT_TRUE(ff);
  EXPECT_TRUE(ff->kind_ok());
  EXPECT_FALSE(ff->truncated);
  ASSERT_EQ(ff->subframes.size(), 2u);
  EXPECT_EQ(ff->subframes[0].da, kSta2);
  EXPECT_EQ(Bytes(ff->subframes[0].msdu.begin(), ff->subframes[0].msdu.end()), one);
  EXPECT_EQ(ff->subframes[1].da, da);
  EXPECT_EQ(Bytes(ff->subframes[1].msdu.begin(), ff->subframes[1].msdu.end()), two);

  Bytes cut = body;
  // The second subframe still announces 100 bytes but has 90 left. The parser keeps the whole
  // first one, drops the partial one and reports the cut.
  cut.resize(cut.size() - 10);  // the second subframe runs past the end
  ff = ParseFastFrame(cut);
  ASSERT_TRUE(ff);
  EXPECT_TRUE(ff->truncated);
  EXPECT_EQ(ff->subframes.size(), 1u);

  Bytes other_kind = body;
  // The header word follows 8 bytes of LLC/SNAP and is little-endian, so bits 24 to 31 are in its
  // fourth byte and bit 26 is 1 << 2 = 0x04 there.
  other_kind[8 + 3] = 0x04;  // bit 26 of the header's first word
  ASSERT_TRUE(ParseFastFrame(other_kind));
  // The parser still returns a result for another kind, so a caller has to ask kind_ok() before
  // using the subframes.
  EXPECT_FALSE(ParseFastFrame(other_kind)->kind_ok());

  Bytes ipv4 = body;
  // Turns 0x88BD into 0x8800.
  ipv4[7] = 0x00;  // another ether type: not a fast frame
  EXPECT_FALSE(ParseFastFrame(ipv4));
  EXPECT_FALSE(ParseFastFrame(std::span(body).first(12))) << "shorter than the fast-frame header";
}

// The parameter picks the AP's security and the matching credentials, so splitting is tested on
// clear frames and on frames that must first be decrypted.
struct FastFrameAp : WorldFixture, ::testing::WithParamInterface<Security_> {};

TEST_P(FastFrameAp, SplitsReceivedFastFramesIntoItsDataServiceInOrder) {
  ApConfig cfg = MakeAp(GetParam());
  cfg.fast_frames = true;
  AccessPoint ap(medium, cfg);
  auto sta = NewStation(kSta1);
  auto other = NewStation(kSta2);
  ASSERT_TRUE(Join(*sta, ap, MakeCreds(GetParam())));
  ASSERT_TRUE(Join(*other, ap, MakeCreds(GetParam())));
  int echoes = 0;
  sta->OnData([&](const Station::Received& r) { echoes += r.ethertype == wifi::kEtherIpv4; });
  int relayed = 0;
  other->OnData([&](const Station::Received& r) { relayed += r.ethertype == wifi::kEtherIpv4; });

  // Three MSDUs: two UDP datagrams to the AP (echoed) and one for the other station (relayed).
  const std::uint8_t d1[] = {1, 2, 3}, d2[] = {4, 5, 6, 7, 8}, d3[] = {9};
  // Port 7 is the UDP echo port, which brings the replies counted below. Data of 3 and 5 bytes
  // makes subframes of 53 and 55 bytes, so the splitter must skip fill of 3 and then 1.
  Bytes p1 = net::UdpPacket(0xc0a80165, cfg.ip, 4000, 7, d1);
  Bytes p2 = net::UdpPacket(0xc0a80165, cfg.ip, 4001, 7, d2);
  Bytes p3 = net::UdpPacket(0xc0a80165, 0xc0a80166, 4002, 9, d3);
  Bytes m1 = Msdu(wifi::kEtherIpv4, p1), m2 = Msdu(wifi::kEtherIpv4, p2), m3 = Msdu(wifi::kEtherIpv4, p3);
  Bytes body = FastFrameBody({{cfg.bssid, kSta1, m1}, {cfg.bssid, kSta1, m2}, {kSta2, kSta1, m3}});
  // The log may already hold entries, so the new ones are found relative to this size.
  const std::size_t before = ap.msdu_log().size();
  // The station's data path adds the outer LLC/SNAP with ether type 0x88BD (and protects the frame).
  sta->SendData(cfg.bssid, wifi::kEtherFastFrame, std::span(body).subspan(8));
  machine.RunFor(100 * kMs);

  EXPECT_EQ(ap.counters().fast_frames, 1u);
  EXPECT_EQ(ap.counters().fast_subframes, 3u);
  ASSERT_EQ(ap.msdu_log().size(), before + 3);
  const Bytes* want[] = {&p1, &p2, &p3};
  for (std::size_t i = 0; i < 3; ++i) {
    const ReceivedMsdu& r = ap.msdu_log()[before + i];
    // The log holds the packet without its LLC/SNAP header, so it is compared with p1 to p3 and
    // not with m1 to m3.
    EXPECT_EQ(r.payload, *want[i]) << "MSDU " << i << " in order";
    EXPECT_TRUE(r.from_fast_frame);
    EXPECT_EQ(r.sa, kSta1);
  }
  EXPECT_EQ(echoes, 2);
  EXPECT_EQ(relayed, 1);

  // A fast frame of another kind is refused whole.
  body[8 + 3] = 0x80;
  sta->SendData(cfg.bssid, wifi::kEtherFastFrame, std::span(body).subspan(8));
  machine.RunFor(100 * kMs);
  EXPECT_EQ(ap.counters().fast_refused, 1u);
  // The three subframes inside are still well formed, yet none of them is taken.
  EXPECT_EQ(ap.msdu_log().size(), before + 3);
}

const Security_ kFastFrameSecurities[] = {
    {"open", Security::Open, false, crypto::Cipher::None},
    {"wpa2", Security::Wpa2, false, crypto::Cipher::Ccmp},
};
// The row's name becomes part of the test name, so it must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Security, FastFrameAp, ::testing::ValuesIn(kFastFrameSecurities),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WorldFixture, AdhocPeerSplitsFastFramesForItself) {
  AdhocConfig cfg;
  cfg.fast_frames = true;
  AdhocPeer peer(medium, cfg);
  auto me = medium.Attach("me", kPeerSta);
  me->Tune(cfg.channel);
  int replies = 0;
  me->OnReceive([&](const Bytes& f, const RxInfo&) {
    auto v = FrameView::Parse(f);
    // The radio also hears the peer's beacons, so only data frames addressed to it are parsed
    // further.
    auto snap = v && v->IsData() && v->a1 == kPeerSta ? ParseSnap(v->body) : std::nullopt;
    replies += snap && snap->first == wifi::kEtherIpv4 && net::UdpPayload(snap->second).has_value();
  });
  machine.RunFor(300 * kMs);  // the peer's first beacons fix its BSSID

  const std::uint8_t d[] = {7, 7};
  Bytes to_peer = Msdu(wifi::kEtherIpv4, net::UdpPacket(0xc0a80209, cfg.ip, 5000, 7, d));
  Bytes elsewhere = Msdu(wifi::kEtherIpv4, net::UdpPacket(0xc0a80209, 0xc0a80299, 5001, 7, d));
  // Built after the run because the BSSID is read here. Without a distribution system the
  // addresses are receiver, sender, BSSID.
  Bytes f = DataHeader(wifi::kData, 0, cfg.addr, kPeerSta, peer.bssid());
  // The outer address is the peer's for both subframes, so the peer has to check each inner
  // destination. Unlike the AP, which counted a relayed subframe too, it counts just the one it
  // takes.
  Bytes body = FastFrameBody({{cfg.addr, kPeerSta, to_peer}, {kSta2, kPeerSta, elsewhere}});
  f.insert(f.end(), body.begin(), body.end());
  TxParams p;
  p.rate = 22;
  me->Transmit(f, p);
  machine.RunFor(100 * kMs);
  EXPECT_EQ(peer.counters().fast_frames, 1u);
  EXPECT_EQ(peer.counters().fast_subframes, 1u) << "the subframe for another station is not taken";
  EXPECT_EQ(replies, 1);
}

TEST(BlockAckFrames, DecodersReadTheFieldsAndRefuseOtherOrShortFrames) {
  const MacAddr ap{{0x02, 0, 0, 0, 1, 1}};
  auto action = [&](Bytes body) {
    Bytes f = MgmtHeader(wifi::kAction, kSta1, ap, ap);
    f.insert(f.end(), body.begin(), body.end());
    return f;
  };
  // Request: TID 5, immediate policy, 64 buffers, sequence 100.
  Bytes req = action(AddbaRequestBody({6, static_cast<std::uint16_t>(0x2 | (5 << 2) | (64 << 6)), 0, 100 << 4}));
  // The parameter word is 0x0002 | 0x0014 | 0x1000 = 0x1016, with the A-MSDU bit 0 clear. The
  // sequence number sits above a 4-bit fragment number, so 100 travels as 1600.
  auto r = ParseAddbaRequest(*FrameView::Parse(req));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->token, 6);
  EXPECT_EQ(r->policy(), 1);
  EXPECT_EQ(r->tid(), 5);
  EXPECT_EQ(r->buffer_size(), 64);
  EXPECT_EQ(r->start_seq(), 100);
  EXPECT_FALSE(r->amsdu());

  Bytes resp = action(AddbaResponseBody({6, wifi::kStatusRequestDeclined, static_cast<std::uint16_t>(5 << 2), 0}));
  auto a = ParseAddbaResponse(*FrameView::Parse(resp));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, wifi::kStatusRequestDeclined);
  EXPECT_EQ(a->tid(), 5);
  EXPECT_EQ(a->buffer_size(), 0);

  // DELBA keeps the TID in the top four bits, not in bits 2 to 5 as ADDBA does: 0x0800 | 0x3000 =
  // 0x3800.
  Bytes delba = action(DelbaBody({static_cast<std::uint16_t>((1 << 11) | (3 << 12)), 37}));
  auto d = ParseDelba(*FrameView::Parse(delba));
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->initiator());
  EXPECT_EQ(d->tid(), 3);
  EXPECT_EQ(d->reason, 37);

  Bytes width = action({wifi::kCatHt, wifi::kActHtWidth, 1});
  auto w = ParseWidthNotification(*FrameView::Parse(width));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->width, 1);

  // BlockAckReq: frame control 0x84 0x00, RA, TA, control TID << 12 | 0x0004, sequence << 4.
  Writer bar;
  // TID 7 gives a control word of 0x7004, and 4095, the largest sequence number, gives 0xFFF0. The
  // frame is 20 bytes long.
  bar.U8(0x84).U8(0).U16(0).Addr(ap).Addr(kSta1).U16((7 << 12) | 0x0004).U16(4095 << 4);
  auto b = ParseBlockAckReq(*FrameView::Parse(bar.bytes()));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->ra, ap);
  EXPECT_EQ(b->ta, kSta1);
  EXPECT_EQ(b->tid(), 7);
  EXPECT_EQ(b->start_seq(), 4095);

  // Each decoder takes only its own frame, and none reads past a short one.
  const Bytes* all[] = {&req, &resp, &delba, &width};
  for (const Bytes* f : all) {
    auto v = *FrameView::Parse(*f);
    int hits = ParseAddbaRequest(v).has_value() + ParseAddbaResponse(v).has_value() + ParseDelba(v).has_value() +
               ParseWidthNotification(v).has_value() + ParseBlockAckReq(v).has_value();
    EXPECT_EQ(hits, 1);
    // Each body is exactly as long as its decoder needs, so losing one byte must be enough for a
    // refusal.
    Bytes shorter(f->begin(), f->end() - 1);
    auto s = *FrameView::Parse(shorter);
    EXPECT_FALSE(ParseAddbaRequest(s) || ParseAddbaResponse(s) || ParseDelba(s) || ParseWidthNotification(s));
  }
  Bytes short_bar = bar.bytes();
  // One byte less than the full 20 cuts the sequence field in half.
  short_bar.resize(19);
  EXPECT_FALSE(ParseBlockAckReq(*FrameView::Parse(short_bar)));
}

}  // namespace
