// A radio for the management-frame tests: attached as the driver core would, the bridge in
// recording mode, frames built with the simulated world's own encoder.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <vector>

#include "bridge.h"
#include "fakes/fake_data.h"
#include "net80211/ieee80211_hw.h"
#include "net80211/ieee80211_ie.h"
#include "net80211/ieee80211_mgmt.h"
#include "net80211/ieee80211_node.h"
#include "net80211/ieee80211_var.h"
#include "radio_fixture.h"
#include "world/frame.h"

namespace n80test {

using Bytes = std::vector<UCHAR>;

inline const sim::MacAddr kOwn = sim::MacAddr::From(kOwnMac);
inline const sim::MacAddr kAp{{0x02, 0x00, 0x00, 0x00, 0x01, 0x01}};
inline const sim::MacAddr kPeer{{0x02, 0x00, 0x00, 0x00, 0x03, 0x01}};
inline const sim::MacAddr kOther{{0x02, 0x00, 0x00, 0x00, 0x04, 0x01}};

// An element: its ID, length and body, written into a buffer of its final size.
inline Bytes Elem(UCHAR id, const UCHAR* body, std::size_t length) {
  Bytes e(2 + length);
  e[0] = id;
  e[1] = static_cast<UCHAR>(length);
  if (length != 0) std::memcpy(e.data() + 2, body, length);
  return e;
}
inline Bytes Elem(UCHAR id, std::initializer_list<UCHAR> body) { return Elem(id, body.begin(), body.size()); }
inline Bytes Elem(UCHAR id, const Bytes& body) { return Elem(id, body.data(), body.size()); }
inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline Bytes Ssid(const char* s) { return Elem(0, Bytes(s, s + std::strlen(s))); }
inline Bytes Ds(UCHAR chan) { return Elem(3, {chan}); }
inline Bytes Rates(std::initializer_list<UCHAR> r) { return Elem(1, r); }

// An HT capability body (26 bytes) with the MCS of [first, last] and A-MPDU parameters.
inline Bytes HtCapBody(USHORT cap, UCHAR ampdu, int first_mcs, int last_mcs) {
  Bytes b(26, 0);
  b[0] = static_cast<UCHAR>(cap);
  b[1] = static_cast<UCHAR>(cap >> 8);
  b[2] = ampdu;
  for (int m = first_mcs; m <= last_mcs; ++m) b[3 + m / 8] |= static_cast<UCHAR>(1u << (m % 8));
  return b;
}
// An HT information body (22 bytes): primary channel, byte 1, basic MCS of [first, last].
inline Bytes HtInfoBody(UCHAR chan, UCHAR b1, int first_basic = -1, int last_basic = -1) {
  Bytes b(22, 0);
  b[0] = chan;
  b[1] = b1;
  for (int m = first_basic; m >= 0 && m <= last_basic; ++m) b[6 + m / 8] |= static_cast<UCHAR>(1u << (m % 8));
  return b;
}
inline Bytes VendorHt(UCHAR type, const Bytes& body) {
  Bytes b{0x00, 0x90, 0x4C, type};
  b.insert(b.end(), body.begin(), body.end());
  return Elem(221, b);
}
// WME parameter element with a parameter-set count and per-AC ACM bits (BE, BK, VI, VO).
inline Bytes WmeParam(UCHAR qosinfo, UCHAR acm_mask = 0) {
  Bytes b{0x00, 0x50, 0xF2, 0x02, 0x01, 0x01, qosinfo, 0x00};
  for (int i = 0; i < 4; ++i) {
    b.push_back(static_cast<UCHAR>((i << 5) | ((acm_mask >> i & 1) << 4) | (2 + i)));
    b.push_back(static_cast<UCHAR>((10 - i) << 4 | (4 - i)));
    b.push_back(static_cast<UCHAR>(i * 10));
    b.push_back(0);
  }
  return Elem(221, b);
}
// Vendor capability element (version 1) with its capability byte.
inline Bytes VendorCaps(UCHAR cap) { return Elem(221, {0x00, 0x03, 0x7F, 0x01, 0x01, 0x00, cap, 0x00, 0x00}); }

// A beacon or probe response (subtype 8 or 5) from `from`, BSSID `bssid`, with the elements given.
inline Bytes BeaconFrame(const sim::MacAddr& from, const sim::MacAddr& bssid, USHORT capinfo, const Bytes& ies,
                         std::uint64_t tsf = 1000, UCHAR subtype = sim::wifi::kBeacon,
                         const sim::MacAddr& to = sim::MacAddr::Broadcast()) {
  sim::Writer w(sim::MgmtHeader(subtype, to, from, bssid));
  w.U64(tsf).U16(100).U16(capinfo).Raw(ies);
  return w.Take();
}

// A management frame from `from` to us with BSSID `bssid` and the body given.
inline Bytes MgmtFrame(UCHAR subtype, const sim::MacAddr& from, const sim::MacAddr& bssid, const Bytes& body,
                       const sim::MacAddr& to = kOwn) {
  sim::Writer w(sim::MgmtHeader(subtype, to, from, bssid));
  w.Raw(body);
  return w.Take();
}

class MgmtTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetBridge();
    ASSERT_EQ(r.Attach(Channels()), STATUS_SUCCESS);
    ic = r.ic();
    vap = r.vap();
    TuneTo(6, IEEE80211_CHAN_G);
    // As during a scan: the frame input hands every management frame to its handler.
    fake::SetOnHomeChannel(ic, false);
  }
  void TearDown() override {
    // Every internal buffer the senders took came back.
    EXPECT_EQ(bridge().buffers_out, 0);
    // Every scan entry handed out came back: only the list holds them.
    for (STA_BSS_ENTRY* e : fake::BssEntries(r.sta())) EXPECT_EQ(e->RefCount, 1);
  }
  virtual std::vector<ChanDef> Channels() { return BgChannels(); }

  // Current and BSS channel: the channel of that number and flags.
  void TuneTo(int ieee, ULONG flags) {
    ieee80211_channel* c = nullptr;
    for (int i = 0; i < ic->ic_nchans; ++i)
      if (ic->ic_channels[i].chan_ieee == ieee && ic->ic_channels[i].chan_flags == flags) c = &ic->ic_channels[i];
    ASSERT_NE(c, nullptr);
    ic->ic_curchan = ic->ic_bsschan = c;
  }

  template <class F>
  void P(F f) {
    r.Passive(f);
  }

  // An ad hoc network "kvadhoc" of our own running on channel 6 (BSSID 02:00:00:00:05:05), and the
  // same SSID desired.
  void StartAdhocNetwork() {
    NTSTATUS st;
    P([&] { st = ieee80211_switch_opmode(ic, IEEE80211_OPMODE_IBSS); });
    ASSERT_EQ(st, STATUS_SUCCESS);
    TuneTo(6, IEEE80211_CHAN_G);
    const UCHAR bssid[6] = {0x02, 0x00, 0x00, 0x00, 0x05, 0x05};
    P([&] { st = ieee80211_create_ibss(vap, bssid, reinterpret_cast<const UCHAR*>("kvadhoc"), 7); });
    ASSERT_EQ(st, STATUS_SUCCESS);
    ieee80211_node_set_chan(ic, vap->iv_bss);
    vap->iv_state = IEEE80211_STATE_RUN;
    DOT11_SSID& want = r.sta()->Config.DesiredSsid;
    want.uSSIDLength = 7;
    std::memcpy(want.ucSSID, "kvadhoc", 7);
  }
  void Rx(const Bytes& frame, LONG rssi = 40, ULONG rstamp = 0) { Deliver(ic, frame, rssi, rstamp); }

  const SentFrame& LastSent() {
    EXPECT_FALSE(bridge().sent.empty());
    return bridge().sent.back();
  }

  Radio r;
  ieee80211_ic* ic = nullptr;
  ieee80211_vap* vap = nullptr;
};

}  // namespace n80test
