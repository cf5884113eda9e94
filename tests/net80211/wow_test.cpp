// Wake on wireless in the 802.11 layer: enable flags, capabilities, key header lengths and the
// conversion of Ethernet wake-up patterns to 802.11 form.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "net80211/ieee80211_crypto.h"
#include "net80211/ieee80211_hw.h"
#include "net80211/ieee80211_node.h"
#include "net80211/ieee80211_var.h"
#include "net80211/ieee80211_wow.h"
#include "radio_fixture.h"

using namespace n80test;

namespace {

using Bytes = std::array<UCHAR, 256>;

// NDIS bit mask selecting the given pattern bytes.
std::vector<UCHAR> MaskOf(std::initializer_list<int> bytes) {
  // Thirty-two bytes hold 256 bits, one per pattern byte, lowest bit first, so an index must stay
  // below 256. MaskOf({12, 13}) sets bits 4 and 5 of byte 1, which gives 0x30 there.
  std::vector<UCHAR> m(32, 0);
  for (int b : bytes) m[b / 8] |= (UCHAR)(1u << (b % 8));
  return m;
}
// Selects the first n bytes: AllMask(20) gives FF FF 0F and zeros after it. n may be at most 256.
std::vector<UCHAR> AllMask(int n) {
  std::vector<UCHAR> m(32, 0);
  for (int b = 0; b < n; b++) m[b / 8] |= (UCHAR)(1u << (b % 8));
  return m;
}
// Byte i holds 0x30 + i modulo 256, so no two filler bytes of a frame up to 256 long are equal and
// a misplaced one shows. The type is written only when both of its bytes fit; a 9-byte frame has
// none.
std::vector<UCHAR> Eth(int n, UCHAR type_hi = 0x08, UCHAR type_lo = 0x00) {
  std::vector<UCHAR> e(n);
  for (int i = 0; i < n; i++) e[i] = (UCHAR)(0x30 + i);
  if (n > 13) {
    e[12] = type_hi;
    e[13] = type_lo;
  }
  return e;
}

// The 802.11 pattern and packed ignore mask built straight from the layout: frame control, the
// ARP bytes, address 1, address 3, the EtherType behind the security header and LLC/SNAP, the
// payload; every position not compared sets bit 4 + p.
struct Golden {
  Bytes pat{}, mask{};
  // Starts all false, so a position that Build never puts counts as ignored.
  std::array<bool, 256> cmp{};
  // A byte that is not compared is expected as 0, so the converter has to clear it and not just
  // mask it out.
  void Put(int pos, UCHAR v, bool compared) {
    pat[pos] = compared ? v : 0;
    cmp[pos] = compared;
  }
  void Pack() {
    mask = {};
    // The low four bits are set in each mask, since position 0 starts at bit 4. Position 34 is bit
    // 38, byte 4 bit 6; position 255 is bit 259, so the mask ends inside byte 32 and the bytes
    // after it stay 0.
    mask[0] = 0x0F;
    for (int p = 0; p < 256; p++)
      if (!cmp[p]) mask[(p + 4) / 8] |= (UCHAR)(1u << ((p + 4) % 8));
  }
};
Golden Build(const std::vector<UCHAR>& eth, const std::vector<UCHAR>& ndis_mask, ULONG h, bool wme, bool privacy) {
  Golden g;
  auto sel = [&](int i) { return (ndis_mask[i / 8] >> (i % 8)) & 1; };
  const int n = (int)eth.size();
  // Both type bytes must be selected as well as match: an ARP type that the mask leaves out makes
  // the pattern an ordinary data pattern.
  const bool arp = n > 13 && sel(12) && sel(13) && eth[12] == 0x08 && eth[13] == 0x06;
  // ARP wins over WME, so such a pattern expects plain data (0x08) even when QoS data (0x88) is in
  // use.
  g.Put(0, arp ? 0x08 : (wme ? 0x88 : 0x08), true);
  if (arp) {
    g.Put(1, privacy ? 0x42 : 0x02, true);
    g.Put(2, 0, true);
    g.Put(3, 0, true);
  }
  for (int i = 0; i < n; i++) {
    // The 30 is a 24-byte header plus 6 bytes of LLC/SNAP. With h = 8, byte 0 lands at 4, byte 6
    // at 16, byte 12 at 38 and byte 14 at 40. Positions 10 to 15 and 22 up to the EtherType are
    // never put, so they stay ignored.
    int pos = i < 6 ? 4 + i : i < 12 ? 16 + (i - 6) : i < 14 ? 30 + (int)h + (i - 12) : 18 + (int)h + i;
    g.Put(pos, eth[i], sel(i));
  }
  g.Pack();
  return g;
}

struct Converted {
  LONG r;
  Bytes pat, mask;
};
Converted Convert(ieee80211_ic* ic, const std::vector<UCHAR>& eth, const std::vector<UCHAR>& mask, ULONG h,
                  ULONG convert = 1) {
  Converted c{};
  // The outputs start as junk, so a byte the converter fails to write shows up as 0xEE in the
  // comparison with the expected arrays.
  c.pat.fill(0xEE);
  c.mask.fill(0xEE);
  c.r = ieee80211_wow_convert_pattern(ic, eth.data(), (ULONG)eth.size(), mask.data(), c.pat.data(), c.mask.data(), h,
                                      convert);
  return c;
}

TEST(WowConvert, PatternsMatchTheFrameLayout) {
  struct Case {
    const char* name;
    int len;
    UCHAR t0, t1;
    std::vector<UCHAR> mask;
    ULONG h;
    ULONG flags;
  };
  // The sparse mask selects type byte 13 but not 12, and the 9-byte pattern ends inside address 3.
  // The largest case puts its last byte, 229, at 18 + 8 + 229 = 255, the final position.
  const Case cases[] = {
      {"20 bytes, TKIP header", 20, 0x08, 0x00, AllMask(20), 8, 0},
      {"QoS data with WME", 40, 0x08, 0x00, AllMask(40), 4, IEEE80211_F_WME},
      {"ARP with privacy", 42, 0x08, 0x06, AllMask(42), 8, IEEE80211_F_PRIVACY | IEEE80211_F_WME},
      {"ARP without privacy", 42, 0x08, 0x06, AllMask(42), 0, 0},
      {"EtherType only", 20, 0x08, 0x00, MaskOf({12, 13}), 4, 0},
      {"sparse mask", 60, 0x86, 0xDD, MaskOf({0, 5, 7, 11, 13, 14, 40, 59}), 8, 0},
      {"shorter than the addresses", 9, 0, 0, AllMask(9), 0, 0},
      {"230 bytes, H 8 (the largest)", 230, 0x08, 0x00, AllMask(230), 8, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ieee80211_ic ic{};
    ic.ic_flags = c.flags;
    const std::vector<UCHAR> eth = Eth(c.len, c.t0, c.t1);
    const Golden g = Build(eth, c.mask, c.h, c.flags & IEEE80211_F_WME, c.flags & IEEE80211_F_PRIVACY);
    const Converted out = Convert(&ic, eth, c.mask, c.h);
    ASSERT_EQ(out.r, 0);
    EXPECT_EQ(out.pat, g.pat);
    EXPECT_EQ(out.mask, g.mask);
  }
}

TEST(WowConvert, ArpAndEtherTypeOnlyBytes) {
  ieee80211_ic ic{};
  ic.ic_flags = IEEE80211_F_PRIVACY | IEEE80211_F_WME;
  Converted arp = Convert(&ic, Eth(42, 0x08, 0x06), AllMask(42), 8);
  EXPECT_EQ((std::vector<UCHAR>{arp.pat[0], arp.pat[1], arp.pat[2], arp.pat[3]}),
            (std::vector<UCHAR>{0x08, 0x42, 0x00, 0x00}));
  // Positions 0 to 3 are bits 4 to 7 of the first mask byte; clear means compared.
  EXPECT_EQ(arp.mask[0] & 0xF0, 0) << "bytes 0..3 compared";

  ic.ic_flags = 0;
  Converted et = Convert(&ic, Eth(20), MaskOf({12, 13}), 4);
  EXPECT_EQ(et.mask[0] & 0x0F, 0x0F);
  EXPECT_EQ(et.mask[0] & 0x10, 0) << "frame control compared";
  // With a 4-byte security header the EtherType sits at 30 + 4 = 34 and 35.
  for (int p : {34, 35}) EXPECT_EQ((et.mask[(p + 4) / 8] >> ((p + 4) % 8)) & 1, 0) << p;
  // 33 and 36 are the direct neighbours of the EtherType, so a result shifted by one byte fails
  // here.
  for (int p : {1, 4, 16, 33, 36, 255}) EXPECT_EQ((et.mask[(p + 4) / 8] >> ((p + 4) % 8)) & 1, 1) << p;
}

TEST(WowConvert, SizeLimitAndPlainExpansion) {
  ieee80211_ic ic{};
  // A pattern fits while 18 + h + len is at most 256: 230 with h = 8 and 238 with h = 0 reach
  // exactly 256, and one byte more is refused.
  struct {
    int len;
    ULONG h;
    LONG r;
  } const limits[] = {{20, 8, 0}, {230, 8, 0}, {231, 8, -1}, {238, 0, 0}, {239, 0, -1}, {256, 0, -1}};
  for (const auto& l : limits) {
    Converted c = Convert(&ic, Eth(l.len), AllMask(l.len), l.h);
    EXPECT_EQ(c.r, l.r) << l.len << " + " << l.h;
    if (c.r != 0) {
      EXPECT_EQ(c.pat, Bytes{}) << "outputs cleared";
      EXPECT_EQ(c.mask, Bytes{});
    }
  }
  // Longer than the outputs: refused without reading past 256 bytes.
  std::vector<UCHAR> big(300, 0x11), bigmask(64, 0xFF);
  EXPECT_EQ(Convert(&ic, big, bigmask, 0, 0).r, -1);

  const std::vector<UCHAR> eth = Eth(16);
  const std::vector<UCHAR> mask = MaskOf({0, 3, 15});
  // With convert 0 the bytes keep their index and the header length of 8 has no effect. The mask
  // then has one byte per position, where 1 means compare, the opposite sense of the packed ignore
  // bits.
  Converted plain = Convert(&ic, eth, mask, 8, 0);
  ASSERT_EQ(plain.r, 0);
  Bytes pat{}, sel{};
  for (int i : {0, 3, 15}) {
    pat[i] = eth[i];
    sel[i] = 1;
  }
  EXPECT_EQ(plain.pat, pat);
  EXPECT_EQ(plain.mask, sel);
}

TEST(WowKeys, HeaderLengthsOfKeysAndSlots) {
  ieee80211_cipher wep{}, tkip{}, ocb{}, ccm{}, none{};
  wep.cip_index = IEEE80211_CIPHER_WEP;
  tkip.cip_index = IEEE80211_CIPHER_TKIP;
  ocb.cip_index = IEEE80211_CIPHER_AES_OCB;
  ccm.cip_index = IEEE80211_CIPHER_AES_CCM;
  none.cip_index = IEEE80211_CIPHER_NONE;
  ieee80211_key k{};
  EXPECT_EQ(ieee80211_key_hdrlen(nullptr), 0u);
  // A key with the NONE cipher still counts 4 bytes; only a null key gives 0.
  for (auto [c, len] : {std::pair{&wep, 4u}, {&tkip, 8u}, {&ocb, 8u}, {&ccm, 8u}, {&none, 4u}}) {
    k.wk_cipher = c;
    EXPECT_EQ(ieee80211_key_hdrlen(&k), len) << c->cip_index;
  }

  Radio r;
  ASSERT_EQ(r.Attach(), STATUS_SUCCESS);
  ieee80211_ic* ic = r.ic();
  ieee80211_vap* vap = ic->ic_vaps;
  ASSERT_NE(vap, nullptr);
  ASSERT_NE(vap->iv_bss, nullptr);
  // Both start at 9 so that a 0 afterwards proves the call wrote it.
  ULONG d = 9, u = 9;
  ieee80211_wow_get_crypto_hdrlen(ic, &d, &u);
  EXPECT_EQ(d, 0u);
  EXPECT_EQ(u, 0u) << "no privacy";
  ic->ic_flags |= IEEE80211_F_PRIVACY;
  ieee80211_wow_get_crypto_hdrlen(ic, &d, &u);
  EXPECT_EQ(d, 0u) << "no default key installed";
  EXPECT_EQ(u, 4u) << "the unicast slot holds the NONE template";
  // Whole keys are saved because the lines below point the slots at ciphers on this test's stack.
  const ieee80211_key kept2 = vap->iv_nw_keys[2], kept3 = vap->iv_nw_keys[3];
  // Slots 2 and 3 get different lengths, 8 and 4, so the result tells which slot was taken.
  vap->iv_nw_keys[2].wk_cipher = &ccm;
  vap->iv_nw_keys[2].wk_installed = 1;
  vap->iv_nw_keys[3].wk_cipher = &wep;
  vap->iv_nw_keys[3].wk_installed = 1;
  ieee80211_wow_crypto_hdrlen(ic, &d, &u);
  EXPECT_EQ(d, 8u) << "the first installed default key";
  // The detach gives the keys' cipher states back: the real ones, not the stand-ins.
  vap->iv_nw_keys[2] = kept2;
  vap->iv_nw_keys[3] = kept3;
}

TEST(WowHw11, EnableFlagsAndCapabilities) {
  Radio r;
  ASSERT_EQ(r.Attach(), STATUS_SUCCESS);
  ieee80211_ic* ic = r.ic();
  fake::world().wow_capable = 0;
  Hw11SetWakeUpEnable(ic, 0x3);
  EXPECT_EQ(fake::world().wow_events, 0u) << "nothing without the capability";
  EXPECT_EQ(Hw11QueryWakeUpEnable(ic), 0u);
  NDIS_PNP_CAPABILITIES caps{};
  Hw11QueryPnpCapabilities(ic, &caps);
  EXPECT_EQ(caps.WakeUpCapabilities.MinMagicPacketWakeUp, 0);
  EXPECT_FALSE(Hw11IsWakeUpSupported(ic));

  fake::world().wow_capable = 1;
  // The readback is no echo of the flags: 0x2 alone reads back as 0x3, and 0x0 as 0x1. Event 0x2
  // is on in each row, and flag 0x2 is what adds event 0x1.
  struct {
    ULONG flags, events, readback;
  } const cases[] = {{0x1, 0x2, 0x1}, {0x2, 0x3, 0x3}, {0x3, 0x3, 0x3}, {0x0, 0x2, 0x1}};
  for (const auto& c : cases) {
    Hw11SetWakeUpEnable(ic, c.flags);
    EXPECT_EQ(fake::world().wow_events, c.events) << c.flags;
    EXPECT_EQ(Hw11QueryWakeUpEnable(ic), c.readback) << c.flags;
  }
  EXPECT_FALSE(Hw11IsWakeUpSupported(ic)) << "capable but not configured";
  // Support needs both the hardware capability and this setting; the check just above had only the
  // first.
  ic->ic_wow_configured = 1;
  EXPECT_TRUE(Hw11IsWakeUpSupported(ic));
  Hw11QueryPnpCapabilities(ic, &caps);
  // In the NDIS power state numbering 4 is D3 and 0 is unspecified, so link change offers no
  // wake-up.
  EXPECT_EQ(caps.WakeUpCapabilities.MinMagicPacketWakeUp, 4);
  EXPECT_EQ(caps.WakeUpCapabilities.MinPatternWakeUp, 4);
  EXPECT_EQ(caps.WakeUpCapabilities.MinLinkChangeWakeUp, 0);
  fake::world().wow_reason = 0x123;
  EXPECT_EQ(Hw11QueryWakeUpReason(ic), 0x123u);
}

}  // namespace
