// What an access point's beacons and association responses carry when their content is set, the
// elements it writes too short, and what it keeps of each station's requests.
#include <gtest/gtest.h>

#include "world_fixture.h"

namespace {

using namespace worldtest;
using plat::kMs;

// Compares what an access point is told to send with the bytes a separate radio receives, and what
// a station sends with the records the access point keeps. Content and faults are plain settings
// on the access point: a test changes them, runs the machine for more than one beacon interval and
// reads the newest matching frame. The listener must be tuned to the access point's channel.
// Parsed elements refer to a buffer held by the test, which each new lookup overwrites.
const Security_ kOpen{"open", Security::Open, false, crypto::Cipher::None};

// Frames a listening radio hears on the channel.
struct Listener {
  std::unique_ptr<Radio> radio;
  std::vector<Bytes> frames;
  Listener(Medium& m, int channel) : radio(m.Attach("listener", MacAddr{{0x02, 0, 0, 0, 9, 9}})) {
    radio->Tune(channel);
    // The callback holds this, so a Listener must stay where it was built.
    radio->OnReceive([this](const Bytes& f, const RxInfo&) { frames.push_back(f); });
  }
  // Elements of the last frame of the subtype, after `fixed` body bytes.
  std::vector<Element> Last(std::uint8_t subtype, std::size_t fixed, Bytes* keep) {
    // Searches from the newest frame back, so frames from before a change of content don't matter
    // once a newer one has arrived.
    for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
      auto v = FrameView::Parse(*it);
      if (!v || !v->IsMgmt(subtype)) continue;
      *keep = Bytes(v->body.begin() + static_cast<long>(fixed), v->body.end());
      // The elements point into *keep, so the caller must hold that buffer as long as it uses
      // them. An empty result means either no such frame or elements that don't parse.
      auto el = ParseElements(*keep);
      return el ? *el : std::vector<Element>{};
    }
    return {};
  }
};

// A missing element yields 0xEE instead of a null access, which keeps it distinct from an element
// that is present but empty.
Bytes Data(const Element* e) { return e ? Bytes(e->data.begin(), e->data.end()) : Bytes{0xEE}; }

TEST_F(WorldFixture, BeaconContentAndShortElements) {
  AccessPoint ap(medium, MakeAp(kOpen));
  Listener l(medium, 6);
  ApContent& c = ap.content();
  c.erp = 0x06;
  c.capability_set = 0x0100;
  c.capability_clear = wifi::kCapShortSlot;
  c.wme_count = 5;
  c.wme_qosinfo = 0x80;
  c.wme_acm = 0x08;
  c.csa = std::array<std::uint8_t, 3>{1, 11, 3};
  c.quiet = std::array<std::uint8_t, 6>{1, 2, 10, 0, 4, 0};
  c.vendor_caps = 0x80;
  c.ht = ApHt{};
  c.ht->vendor = true;
  c.ht->width40 = true;
  c.ht->secondary_offset = 1;
  c.ds_channel = 9;
  c.extra = {0xDD, 0x01, 0x42};
  machine.RunFor(150 * kMs);
  Bytes body;
  auto el = l.Last(wifi::kBeacon, 0, &body);
  ASSERT_FALSE(el.empty());
  const std::uint16_t cap = Le16(&body[10]);
  // The whole body was requested so that the capability could be read at 8 + 2 = 10; the elements
  // begin two bytes later.
  el = *ParseElements(std::span(body).subspan(12));
  // The mask covers the bit that was set, 0x0100, and the short-slot bit that was cleared, 0x0400.
  EXPECT_EQ(cap & 0x0500, 0x0100);
  EXPECT_EQ(Data(FindElement(el, wifi::kEidErp)), Bytes{0x06});
  EXPECT_EQ(Data(FindElement(el, wifi::kEidDs)), Bytes{9});
  EXPECT_EQ(Data(FindElement(el, 37)), (Bytes{1, 11, 3}));
  EXPECT_EQ(Data(FindElement(el, 40)), (Bytes{1, 2, 10, 0, 4, 0}));
  const Bytes wme = Data(FindVendor(el, 0x0050f2, 2));
  ASSERT_EQ(wme.size(), 24u);
  // The count of 5 shares this byte with the QoS info: 0x80 | 5 = 0x85.
  EXPECT_EQ(wme[6], 0x85);
  // The four access category records start at 8 and take 4 bytes each, so voice, the fourth, is at
  // 8 + 3 * 4 = 20. Bit 3 of wme_acm selects it, and best effort at 8 stays clear.
  EXPECT_EQ(wme[20] & 0x10, 0x10);  // voice admission-controlled
  EXPECT_EQ(wme[8] & 0x10, 0);
  EXPECT_EQ(Data(FindVendor(el, 0x00037f, 1)), (Bytes{0x00, 0x03, 0x7F, 0x01, 0x01, 0x00, 0x80, 0x00, 0x00}));
  const Bytes vcap = Data(FindVendor(el, 0x00904c, 0x33)), vinfo = Data(FindVendor(el, 0x00904c, 0x34));
  ASSERT_EQ(vcap.size(), 30u);
  ASSERT_EQ(vinfo.size(), 26u);
  // After 4 bytes of OUI and type, the vendor form repeats the standard HT capabilities: 30 - 4 =
  // 26 bytes.
  EXPECT_EQ(Bytes(vcap.begin() + 4, vcap.end()), Data(FindElement(el, 45)));
  EXPECT_EQ(vinfo[5], 0x05);  // secondary channel above, 40 MHz
  // The MCS bitmap starts at byte 3 of the capabilities; 0xFF, 0xFF, 0x00 means MCS 0 to 15.
  EXPECT_EQ(vcap[4 + 3], 0xFF);
  EXPECT_EQ(vcap[4 + 4], 0xFF);
  EXPECT_EQ(vcap[4 + 5], 0x00);
  EXPECT_EQ(Bytes(body.end() - 3, body.end()), (Bytes{0xDD, 0x01, 0x42}));

  // Short elements take the place of their element, in the middle or last.
  ap.content() = ApContent{};
  // Each entry gives an id, the length to keep, a position (-1 for last) and the data to cut from.
  // They apply in order: DS goes to index 1, then the vendor element at 0 pushes it to 2.
  ap.faults().short_elements = {{wifi::kEidDs, 0, 1, {}}, {wifi::kEidTim, 2, -1, {0, 2, 0, 0}},
                                {221, 4, 0, {0x00, 0x03, 0x7F, 0x01, 0x01, 0x00, 0x80}}};
  machine.RunFor(150 * kMs);
  el = l.Last(wifi::kBeacon, 12, &body);
  ASSERT_GE(el.size(), 4u);
  EXPECT_EQ(el[0].id, 221);
  EXPECT_EQ(Data(&el[0]), (Bytes{0x00, 0x03, 0x7F, 0x01}));
  EXPECT_EQ(el[2].id, wifi::kEidDs);
  EXPECT_TRUE(el[2].data.empty());
  EXPECT_EQ(el.back().id, wifi::kEidTim);
  EXPECT_EQ(Data(&el.back()), (Bytes{0, 2}));
  int ds = 0;
  for (const auto& e : el) ds += e.id == wifi::kEidDs;
  // The short DS element replaces the regular one, so a second must not appear.
  EXPECT_EQ(ds, 1);
}

TEST_F(WorldFixture, KeptRequestsAndAssociationResponseContent) {
  AccessPoint ap(medium, MakeAp(kOpen));
  Listener l(medium, 6);
  std::vector<int> rates;
  // 31 rates, from 2 to 32, far more than the usual eight, must all go into the one rates element
  // without spilling into the extended one.
  for (int i = 0; i < 31; ++i) rates.push_back(2 + i);
  ap.assoc_content().rates = rates;
  ap.assoc_content().ht = ApHt{};
  ap.assoc_content().wme = false;
  auto sta = NewStation(kSta1);
  Join(*sta, ap, MakeCreds(kOpen));
  const auto probe = ap.LastProbe(kSta1);
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->subtype, wifi::kProbeReq);
  const auto auth = ap.LastAuth(kSta1);
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth->auth_algorithm, 0);
  EXPECT_EQ(auth->auth_sequence, 1);
  const auto assoc = ap.LastAssoc(kSta1);
  ASSERT_TRUE(assoc);
  EXPECT_EQ(assoc->ssid, ap.config().ssid);
  EXPECT_FALSE(assoc->rates.empty());
  EXPECT_FALSE(assoc->element_ids.empty());
  EXPECT_EQ(assoc->element_ids[0], wifi::kEidSsid);
  EXPECT_EQ(assoc->Element(wifi::kEidSsid), Bytes(ap.config().ssid.begin(), ap.config().ssid.end()));
  Bytes body;
  // Capability, status and association ID take 6 bytes before the elements.
  auto el = l.Last(wifi::kAssocResp, 6, &body);
  ASSERT_FALSE(el.empty());
  EXPECT_EQ(FindElement(el, wifi::kEidRates)->data.size(), 31u);
  EXPECT_EQ(FindElement(el, wifi::kEidExtRates), nullptr);
  EXPECT_NE(FindElement(el, 45), nullptr);
  EXPECT_NE(FindElement(el, 61), nullptr);
  EXPECT_EQ(FindVendor(el, 0x0050f2, 2), nullptr);
}

TEST_F(WorldFixture, HiddenSsidAsZerosAndTheProbeAndPowerManagementLogs) {
  ApConfig c = MakeAp(kOpen);
  c.hidden = true;
  c.hidden_as_zeros = true;
  AccessPoint ap(medium, c);
  Listener l(medium, 6);
  machine.RunFor(150 * kMs);
  Bytes body;
  const auto el = l.Last(wifi::kBeacon, 12, &body);
  ASSERT_FALSE(el.empty());
  // The zeros keep the length of the real SSID.
  EXPECT_EQ(Data(FindElement(el, wifi::kEidSsid)), Bytes(c.ssid.size(), 0));

  // Every probe is logged, answered or not: a wildcard one (a hidden AP stays silent), then the
  // directed one of the join.
  auto sta = NewStation(kSta1);
  sta->Scan({6}, {}, 30 * kMs);
  machine.RunUntil([&] { return !sta->scanning(); }, plat::kSec);
  ASSERT_TRUE(Join(*sta, ap, MakeCreds(kOpen)));
  ASSERT_GE(ap.probe_log().size(), 2u);
  EXPECT_EQ(ap.probe_log()[0].sender, kSta1);
  EXPECT_EQ(ap.probe_log()[0].ssid, std::string());
  EXPECT_EQ(ap.probe_log().back().ssid, c.ssid);
  EXPECT_EQ(ap.probe_log().back().element_ids.front(), wifi::kEidSsid);
  EXPECT_LT(ap.probe_log()[0].time, ap.probe_log().back().time);

  // Each change of the station's PM bit, once.
  const plat::VTime t0 = machine.Now();
  // Three calls but two log entries, because the repeated true changes nothing. The 20 ms after
  // each call let the frame with the bit reach the AP.
  for (bool on : {true, true, false}) {
    sta->SetPowerSave(on);
    machine.RunFor(20 * kMs);
  }
  ASSERT_EQ(ap.pm_log().size(), 2u);
  EXPECT_EQ(ap.pm_log()[0].sta, kSta1);
  EXPECT_TRUE(ap.pm_log()[0].pm);
  EXPECT_FALSE(ap.pm_log()[1].pm);
  EXPECT_GT(ap.pm_log()[0].time, t0);
}

}  // namespace
