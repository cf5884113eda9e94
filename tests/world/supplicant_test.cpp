// The supplicant against an access point's authenticator, and against frames that must be refused.
#include <gtest/gtest.h>

#include "world/net.h"
#include "world_fixture.h"

namespace {

using namespace worldtest;
using plat::kMs;

// Plays a recorded WPA2 handshake back into standalone supplicants, and sends malformed frames at
// a live link. A real station first joins an access point while a tap collects the key PDUs of
// each side. Supplicants built with the nonce taken from message 2 then have to give the same
// replies byte for byte, which makes the recorded message 3 usable for replay and forgery. The
// second test puts truncated and overlong frames on the air from another radio and then checks
// that the joined pair can still exchange a ping.
struct Handshake {
  std::vector<Bytes> from_ap, from_sta;  // EAPOL PDUs in order
};

// Joins a station and records the EAPOL-Key PDUs each side sent.
Handshake Record(WorldFixture& w, AccessPoint& ap, Station& sta, const Credentials& creds) {
  Handshake h;
  w.medium.AddTap([&](const AirFrame& f) {
    auto v = FrameView::Parse(*f.frame);
    // The body of a protected frame is ciphertext, so looking for a SNAP header in it would mean
    // nothing; the initial handshake travels in the clear.
    if (!v || !v->IsData() || v->Protected()) return;
    auto snap = ParseSnap(v->body);
    // Byte 1 of the frame holds the flags. Retransmissions are skipped so that each PDU is stored
    // once and an index names a fixed handshake message.
    if (!snap || snap->first != wifi::kEtherEapol || (f.frame->at(1) & wifi::kRetry)) return;
    (v->FromDs() ? h.from_ap : h.from_sta).emplace_back(snap->second.begin(), snap->second.end());
  });
  EXPECT_TRUE(w.Join(sta, ap, creds));
  return h;
}

TEST_F(WorldFixture, SupplicantRefusesReplayedAndForgedMessage3) {
  const Security_ s{"wpa2", Security::Wpa2, false, crypto::Cipher::Ccmp};
  AccessPoint ap(medium, MakeAp(s));
  auto sta = NewStation(kSta1);
  Handshake h = Record(*this, ap, *sta, MakeCreds(s));
  // Messages 1 and 3 come from the access point, 2 and 4 from the station, so from_ap[1] is
  // message 3 everywhere below.
  ASSERT_EQ(h.from_ap.size(), 2u);
  ASSERT_EQ(h.from_sta.size(), 2u);
  auto msg2 = wpa::EapolKey::Parse(h.from_sta[0]);
  ASSERT_TRUE(msg2);
  // A second supplicant with the same SNonce reproduces the exchange exactly.
  auto fresh = [&] {
    SupplicantConfig sc;
    sc.ssid = ap.config().ssid;
    sc.passphrase = "correct horse battery";
    sc.own = kSta1;
    sc.authenticator = ap.config().bssid;
    sc.ap_ie = ap.SecurityElement();
    // Both nonces and both addresses go into the pairwise key. Repeating the SNonce, with the
    // ANonce arriving in the recorded message 1, gives the same key again.
    auto snonce = msg2->nonce;
    // The whole nonce is copied whatever the length of the span, so a request must be at least as
    // long as the nonce.
    sc.random = [snonce](std::span<std::uint8_t> out) { std::copy(snonce.begin(), snonce.end(), out.begin()); };
    return std::make_unique<Supplicant>(sc);
  };
  auto sup = fresh();
  auto r2 = sup->Receive(h.from_ap[0]);
  ASSERT_TRUE(r2);
  // Message 2 carries a MIC made with the derived key, so equal bytes also show that the derived
  // key is equal.
  EXPECT_EQ(*r2, h.from_sta[0]);
  auto r4 = sup->Receive(h.from_ap[1]);
  ASSERT_TRUE(r4);
  EXPECT_EQ(*r4, h.from_sta[1]);
  EXPECT_TRUE(sup->pairwise_ready() && sup->group_ready());
  EXPECT_EQ(sup->pairwise_key().material, sta->supplicant()->pairwise_key().material);
  EXPECT_EQ(sup->group_key().material, sta->supplicant()->group_key().material);

  // The second copy has the same replay counter as the one just accepted, so a valid MIC is not
  // enough to get it through.
  EXPECT_FALSE(sup->Receive(h.from_ap[1])) << "replayed message 3";
  EXPECT_EQ(sup->last_error(), "replay counter not increasing");

  struct Forgery {
    const char* what;
    // Byte offset into the message 3 PDU at which one bit is flipped.
    std::size_t at;
    const char* error;
  };
  // Offsets count from the EAPOL header. The nonce fills bytes 17 to 48, so 20 is inside it; the
  // key data length is at 97 and 98, so a flip of 0x40 at 97 changes it by 16384. A changed ANonce
  // would spoil the MIC too, so its row also fixes the order of the checks: the nonce is compared
  // first.
  const Forgery forgeries[] = {
      {"key data", h.from_ap[1].size() - 3, "message 3 MIC check failed"},
      {"MIC", wpa::kMicOffset, "message 3 MIC check failed"},
      {"ANonce", 20, "message 3 ANonce differs"},
      {"key data length", 97, "malformed EAPOL-Key frame"},
  };
  for (const auto& f : forgeries) {
    // Each forgery gets its own supplicant that has seen message 1, so the replay counter and the
    // error text of an earlier case cannot decide the result.
    auto s2 = fresh();
    ASSERT_TRUE(s2->Receive(h.from_ap[0]));
    Bytes forged = h.from_ap[1];
    forged[f.at] ^= 0x40;
    EXPECT_FALSE(s2->Receive(forged)) << f.what;
    EXPECT_EQ(s2->last_error(), f.error) << f.what;
    EXPECT_FALSE(s2->pairwise_ready()) << f.what;
  }
}

// Frames from the air that are cut short or lie about their lengths are dropped without harm.
TEST_F(WorldFixture, AccessPointAndStationSurviveMalformedFrames) {
  const Security_ s{"wpa2", Security::Wpa2, false, crypto::Cipher::Ccmp};
  AccessPoint ap(medium, MakeAp(s));
  auto sta = NewStation(kSta1);
  ASSERT_TRUE(Join(*sta, ap, MakeCreds(s)));
  auto evil = medium.Attach("evil", kSta2);
  evil->Tune(ap.config().channel);
  const MacAddr bss = ap.config().bssid;
  std::vector<Bytes> frames;
  // The BSSID is fixed to that of the access point; the callers vary the subtype, the destination
  // and the claimed sender.
  auto mgmt = [&](std::uint8_t st, const MacAddr& da, const MacAddr& sa, Bytes body) {
    Bytes f = MgmtHeader(st, da, sa, bss);
    f.insert(f.end(), body.begin(), body.end());
    return f;
  };
  frames.push_back(mgmt(wifi::kAuth, bss, kSta2, {0, 0}));                             // short auth
  frames.push_back(mgmt(wifi::kAuth, bss, kSta2, {1, 0, 3, 0, 0, 0, 16, 200, 1}));     // challenge overruns
  frames.push_back(mgmt(wifi::kAssocReq, bss, kSta2, {1, 0}));                         // short assoc
  frames.push_back(mgmt(wifi::kProbeReq, MacAddr::Broadcast(), kSta2, {0, 40, 'x'}));  // SSID overruns
  frames.push_back(mgmt(wifi::kBeacon, MacAddr::Broadcast(), bss, {1, 2, 3}));         // spoofed, short
  frames.push_back(mgmt(wifi::kAssocResp, kSta1, bss, {0}));
  frames.push_back(mgmt(wifi::kDeauth, kSta1, kSta2, {}));                             // not from our AP
  // The last two bytes are the association ID, 0xc001, which is ID 1 with the two top bits set.
  // With the BSSID added the frame is 10 bytes long and ends where the transmitter address would
  // start.
  Bytes pspoll{0xa4, 0x10, 0x01, 0xc0};
  pspoll.insert(pspoll.end(), bss.b.begin(), bss.b.end());
  frames.push_back(pspoll);                                                            // PS-Poll without TA
  for (std::uint8_t flags : {std::uint8_t(wifi::kToDs | wifi::kProtected), std::uint8_t(wifi::kFromDs | wifi::kProtected)}) {
    const bool up = flags & wifi::kToDs;
    // Towards the access point the addresses are BSSID, station, BSSID; the other way they are
    // station, BSSID, BSSID. Each receiver thus sees its real peer as the sender.
    Bytes d = DataHeader(wifi::kData, flags, up ? bss : kSta1, up ? kSta1 : bss, bss);
    // The 0x20 bit in the fourth byte announces an extended IV of four more bytes, and the frame
    // ends before them.
    d.insert(d.end(), {1, 2, 3, 0x20});                                                // header, no payload
    frames.push_back(d);
    Bytes q = DataHeader(wifi::kQosData, flags, up ? bss : kSta1, up ? kSta1 : bss, bss);
    frames.push_back(q);                                                               // QoS without its field
  }
  // EAPOL-Key whose key data length runs past the frame, in the clear, both ways.
  wpa::EapolKey k;
  k.info = wpa::kInfoPairwise | wpa::kInfoAck | wpa::kInfoMic | 2;
  k.replay = 99;
  Bytes pdu = k.Serialize();
  // Byte 98 is the low byte of the key data length, so the PDU claims 255 bytes of key data
  // although none was set.
  pdu[98] = 0xff;
  for (bool up : {true, false}) {
    Bytes e = DataHeader(wifi::kData, up ? wifi::kToDs : wifi::kFromDs, up ? bss : kSta1, up ? kSta1 : bss, bss);
    Bytes body = wpa::SnapEapol(pdu);
    e.insert(e.end(), body.begin(), body.end());
    frames.push_back(e);
  }
  for (auto& f : frames) {
    TxParams p;
    p.no_ack = true;
    evil->Transmit(f, p);
  }
  machine.RunFor(200 * kMs);
  // The spoofed frames include a deauthentication sent from another station's address, so both
  // ends are checked for having kept the link.
  EXPECT_TRUE(sta->connected());
  EXPECT_TRUE(ap.Station(kSta1)->port_open);
  // The link still works.
  sta->SendData(bss, wifi::kEtherIpv4, net::IcmpEcho(sta->config().ip, ap.config().ip, 1, 1, Bytes(8, 0)));
  machine.RunFor(50 * kMs);
  ASSERT_FALSE(sta->received().empty());
  EXPECT_TRUE(net::IsIcmpEchoReply(sta->received().back().payload));
}

}  // namespace
