// Channel look-ups, number and frequency conversion, the mode mask and the country rules.
#include <gtest/gtest.h>

#include "radio_fixture.h"

using namespace n80test;

namespace {

// The band bit in the flags picks the formula, and without one the number itself decides. Channel
// 14 gives 2484 with 0x80 or 0, but 5000 + 5 * 14 = 5070 with 0x100. From 15 to 26 the step is 20
// MHz, so 20 gives 2512 + 5 * 20 = 2612, and with no band bit 27 is already 5 GHz: 5000 + 135 =
// 5135.
TEST(Channel, NumberToFrequency) {
  struct {
    ULONG chan, flags, mhz;
  } const kCases[] = {
      {1, 0x80, 2412},  {13, 0x80, 2472}, {14, 0x80, 2484}, {15, 0x80, 2512}, {20, 0, 2612},   {26, 0, 2732},
      {27, 0, 5135},    {36, 0, 5180},    {14, 0x100, 5070}, {165, 0x100, 5825}, {6, 0, 2437}, {14, 0, 2484},
  };
  for (const auto& c : kCases) EXPECT_EQ(ieee80211_ieee2mhz(c.chan, c.flags), c.mhz) << c.chan << "/" << c.flags;
}

// Several flag words share a mode, and some bits outrank others. 0xC0 and 0x480 both give 3;
// 0x10080 gives 8, but adding 0x40 to it (0x100C0) gives 3 again. 0x2150 maps like 0x150, so the
// 0x2000 bit has no say.
TEST(Channel, ModeOfChannel) {
  struct {
    ULONG flags, mode;
  } const kCases[] = {
      {0xA0, 2},     {0xC0, 3},     {0x480, 3},    {0x140, 1},     {0x150, 5},     {0xD0, 6},      {0x880, 4},
      {0x10080, 8},  {0x10100, 7},  {0x20100, 9},  {0x40100, 10},  {0x20080, 11},  {0x40080, 12},  {0x100C0, 3},
      {0x2150, 5},
  };
  for (const auto& c : kCases) {
    ieee80211_channel ch{};
    ch.chan_flags = c.flags;
    EXPECT_EQ(ieee80211_chan2mode(&ch), c.mode) << std::hex << c.flags;
  }
  Radio r;
  ieee80211_channel odd{};
  odd.chan_freq = 2412;
  // The 2 GHz bit alone, without the 0x20 that makes 0xA0 an 11b channel, fits no mode: the answer
  // falls back to 11b and a debug line records the channel.
  odd.chan_flags = 0x80;
  EXPECT_EQ(ieee80211_chan2mode(&odd), IEEE80211_MODE_11B);
  ASSERT_FALSE(fake::world().debug.empty());
  EXPECT_EQ(fake::world().debug.back(), "ieee80211_chan2mode: cannot map channel to mode; freq 2412 flags 0x80\n");

  // The "any" channel and a null pointer have different answers, 0xFFFF and 0, and the null case
  // also logs. The message check must follow the null call directly, because it reads the newest
  // debug line.
  EXPECT_EQ(ieee80211_chan2ieee(r.ic(), ieee80211_chan_any()), 0xFFFF);
  EXPECT_EQ(ieee80211_chan2ieee(r.ic(), nullptr), 0);
  EXPECT_EQ(fake::world().debug.back(), "invalid channel (NULL)\n");
}

TEST(Channel, EveryTwoGigahertzChannel) {
  Radio r;
  ASSERT_EQ(r.Attach(), STATUS_SUCCESS);
  ieee80211_ic* ic = r.ic();
  for (int n = 1; n <= 13; ++n) {
    SCOPED_TRACE(n);
    const int f = 2407 + 5 * n;
    // The default table holds an 11b and an 11g entry for each number, in that order: channel 6
    // (2437 MHz) sits at indexes 10 and 11.
    ieee80211_channel* b = &ic->ic_channels[2 * (n - 1)];
    ieee80211_channel* g = &ic->ic_channels[2 * (n - 1) + 1];
    EXPECT_EQ(ieee80211_find_channel(ic, f, IEEE80211_CHAN_B), b);
    EXPECT_EQ(ieee80211_find_channel(ic, f, IEEE80211_CHAN_G), g);
    EXPECT_EQ(ieee80211_find_channel(ic, f, IEEE80211_CHAN_G | IEEE80211_CHAN_PASSIVE), g);  // not compared
    // Turbo, unlike passive, is part of the comparison, so a plain 11g entry does not satisfy a
    // turbo request.
    EXPECT_EQ(ieee80211_find_channel(ic, f, IEEE80211_CHAN_G | IEEE80211_CHAN_TURBO), nullptr);
    // Both entries carry the 2 GHz bit and the first in the table wins, hence 11b; the OFDM bit
    // passes over it to the 11g entry.
    EXPECT_EQ(Hw11FindChannelByFlags(ic, f, IEEE80211_CHAN_2GHZ), b);
    EXPECT_EQ(Hw11FindChannelByFlags(ic, f, IEEE80211_CHAN_OFDM), g);
    EXPECT_EQ(Hw11FindChannelByMode(ic, n, IEEE80211_MODE_11B), b);
    EXPECT_EQ(Hw11FindChannelByMode(ic, n, IEEE80211_MODE_11G), g);
    // AUTO does not simply take the first entry of that number: 11g is preferred although 11b
    // stands before it.
    EXPECT_EQ(Hw11FindChannelByMode(ic, n, IEEE80211_MODE_AUTO), g);
    EXPECT_EQ(Hw11FindChannelByMode(ic, n, IEEE80211_MODE_11A), nullptr);
    EXPECT_EQ(ieee80211_mhz2ieee(ic, f, IEEE80211_CHAN_2GHZ), n);
    EXPECT_EQ(ieee80211_chan2ieee(ic, g), n);

    // A number alone is ambiguous here, so the look-up by number follows the mode of the current
    // BSS channel: the same n gives the 11g or the 11b entry.
    ic->ic_bsschan = g;
    EXPECT_EQ(ieee80211_find_channel_byieee(r.vap(), n), g);
    ic->ic_bsschan = b;
    EXPECT_EQ(ieee80211_find_channel_byieee(r.vap(), n), b);
  }
  EXPECT_EQ(ieee80211_find_channel(ic, 2484, IEEE80211_CHAN_B), nullptr);
  EXPECT_EQ(Hw11FindChannelByMode(ic, 14, IEEE80211_MODE_AUTO), nullptr);
  EXPECT_EQ(ieee80211_find_channel_byieee(r.vap(), 14), nullptr);

  // The channel a turbo switch left is tried first; finding does not change it.
  ieee80211_channel twin = ic->ic_channels[1];
  // The twin equals table entry 1 but has its own address, so comparing pointers shows which of
  // the two was returned. An 11b request does not match its flags and falls through to the table.
  ic->ic_prevchan = &twin;
  EXPECT_EQ(ieee80211_find_channel(ic, 2412, IEEE80211_CHAN_G), &twin);
  EXPECT_EQ(ieee80211_find_channel(ic, 2412, IEEE80211_CHAN_B), &ic->ic_channels[0]);
  EXPECT_EQ(ic->ic_prevchan, &twin);
  // The twin is destroyed before the radio, which was declared earlier, so the pointer to it must
  // be cleared first.
  ic->ic_prevchan = nullptr;
}

TEST(Channel, FiveGigahertzAndBestVariants) {
  Radio r;
  ASSERT_EQ(r.Attach(WideChannels()), STATUS_SUCCESS);
  ieee80211_ic* ic = r.ic();
  // Each mode contributes the bit 1 << mode, numbered as in ModeOfChannel: turbo A is mode 5,
  // hence 0x20, and the HT20 modes 7 and 8 give 0x80 and 0x100. Bit 0 stands for AUTO.
  EXPECT_EQ(ic->ic_modecaps, 0x1 | 0x2 | 0x4 | 0x8 | 0x20 | 0x80 | 0x100);
  for (int n = 36; n <= 48; n += 4) {
    SCOPED_TRACE(n);
    const int f = 5000 + 5 * n;
    ieee80211_channel* a = ieee80211_find_channel(ic, f, IEEE80211_CHAN_A);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->chan_ieee, n);
    ieee80211_channel* ht = ieee80211_find_channel(ic, f, IEEE80211_CHAN_11NA_HT20 | IEEE80211_CHAN_OFDM);
    ASSERT_NE(ht, nullptr);
    EXPECT_EQ(Hw11FindChannelByMode(ic, n, IEEE80211_MODE_11A), a);
    EXPECT_EQ(Hw11FindChannelByMode(ic, n, IEEE80211_MODE_11NA_HT20), ht);
    EXPECT_EQ(Hw11FindChannelByMode(ic, n, IEEE80211_MODE_AUTO), ht);  // HT20 first in station mode
    ic->ic_opmode = IEEE80211_OPMODE_IBSS;
    EXPECT_EQ(Hw11FindChannelByMode(ic, n, IEEE80211_MODE_AUTO), a);  // not in IBSS
    // Station mode has to be back before the next pass, whose AUTO look-up expects HT20 again.
    ic->ic_opmode = IEEE80211_OPMODE_STATION;
    // With an 11a BSS channel the look-up by number returns the 11a entry, even though AUTO would
    // choose HT20.
    ic->ic_bsschan = a;
    EXPECT_EQ(ieee80211_find_channel_byieee(r.vap(), n), a);
    EXPECT_EQ(ieee80211_mhz2ieee(ic, f, IEEE80211_CHAN_5GHZ), n);
  }
  // Turbo channels are skipped by the mode-0 walk; turbo A is found by its mode.
  EXPECT_EQ(Hw11FindChannelByMode(ic, 42, IEEE80211_MODE_AUTO), nullptr);
  ASSERT_NE(Hw11FindChannelByMode(ic, 42, IEEE80211_MODE_TURBO_A), nullptr);
  // Channel 6 has an HT20 variant: best in station mode, 11g in IBSS.
  EXPECT_EQ(Hw11FindChannelByMode(ic, 6, IEEE80211_MODE_AUTO)->chan_flags, IEEE80211_CHAN_11NG_HT20 | IEEE80211_CHAN_OFDM);
  ic->ic_opmode = IEEE80211_OPMODE_IBSS;
  EXPECT_EQ(Hw11FindChannelByMode(ic, 6, IEEE80211_MODE_AUTO)->chan_flags, IEEE80211_CHAN_G);
  ic->ic_opmode = IEEE80211_OPMODE_STATION;
  // The first channel of any number wins when no number is given.
  EXPECT_EQ(Hw11FindChannelByMode(ic, 0, IEEE80211_MODE_11A)->chan_ieee, 36);
}

TEST(Country, ModeMaskAfterCountryChange) {
  Radio r;
  // 11b and dynamic CCK-OFDM channels only, plus one 11a channel.
  std::vector<ChanDef> chans = {{2412, IEEE80211_CHAN_B, 1},
                                {2412, IEEE80211_CHAN_PUREG, 1},
                                {2472, IEEE80211_CHAN_B, 13},
                                {5180, IEEE80211_CHAN_A, 36}};
  ASSERT_EQ(r.Attach(chans), STATUS_SUCCESS);
  ieee80211_ic* ic = r.ic();
  EXPECT_EQ(ic->ic_modecaps, 0x1 | 0x2 | 0x4 | 0x8);
  ic->ic_modecaps |= 0x4000;  // bits 13..15 survive a recomputation

  // Set after the attach, so the mask above still counts both channels and the country change is
  // what removes them. Channel 36 is the sole 11a entry, so 11a goes with it; 11b survives the
  // loss of 13 through channel 1.
  fake::world().country_channels_disallowed = {13, 36};
  NTSTATUS st;
  r.Passive([&] { st = ieee80211_set_country(ic, "JP "); });
  ASSERT_EQ(st, STATUS_SUCCESS);
  EXPECT_EQ(ic->ic_modecaps, 0x4000 | 0x1 | 0x4);  // 0x480 no longer counts for 11g; 11a gone
  // The bitmaps hold channel n in byte n / 8, bit n % 8: 13 is byte 1 bit 5, and 36 is byte 4 bit
  // 4.
  EXPECT_TRUE(ic->ic_chan_avail[0] & (1 << 1));
  EXPECT_FALSE(ic->ic_chan_avail[1] & (1 << 5));  // channel 13
  EXPECT_FALSE(ic->ic_chan_avail[4] & (1 << 4));  // channel 36
  EXPECT_EQ(std::memcmp(ic->ic_chan_avail, ic->ic_chan_active, sizeof(ic->ic_chan_avail)), 0);
  EXPECT_EQ(std::memcmp(ic->ic_country, "JP ", 3), 0);
  EXPECT_TRUE(ieee80211_ic_test_flags_ext(ic, IEEE80211_FEXT_COUNTRYIE));
  EXPECT_TRUE(ieee80211_ic_test_flags_ext(ic, IEEE80211_FEXT_COUNTRY_AP));
}

TEST(Country, SetCountry) {
  Radio r;
  ASSERT_EQ(r.Attach(), STATUS_SUCCESS);
  ieee80211_ic* ic = r.ic();
  NTSTATUS st;
  // Withdrawing with no AP country in force does nothing.
  r.Passive([&] { st = ieee80211_set_country(ic, nullptr); });
  EXPECT_EQ(st, STATUS_SUCCESS);
  // Byte 1 of the element is its length, so zero means that none was built; the country letters
  // start at byte 2.
  EXPECT_EQ(ic->ic_country_ie[1], 0);

  r.Passive([&] { st = ieee80211_set_country(ic, "DE "); });
  EXPECT_EQ(st, STATUS_SUCCESS);
  EXPECT_EQ(std::memcmp(ic->ic_country_ie + 2, "DE ", 3), 0);
  // The same country again: nothing to do, the element is not rebuilt.
  ic->ic_country_ie[2] = 'X';
  r.Passive([&] { st = ieee80211_set_country(ic, "DE "); });
  EXPECT_EQ(ic->ic_country_ie[2], 'X');
  ic->ic_country_ie[2] = 'D';

  fake::world().set_country_status = STATUS_INVALID_PARAMETER;
  r.Passive([&] { st = ieee80211_set_country(ic, "FR "); });
  EXPECT_EQ(st, STATUS_INVALID_PARAMETER);
  // A refused change clears the AP-country flag but leaves the former letters in ic_country, so
  // the letters alone do not tell whether an AP's country is in force.
  EXPECT_FALSE(ieee80211_ic_test_flags_ext(ic, IEEE80211_FEXT_COUNTRY_AP));
  EXPECT_EQ(std::memcmp(ic->ic_country, "DE ", 3), 0);
}

TEST(Country, CheckAfterJoin) {
  // One join: what the AP announces, how our side is set up, and the state expected afterwards.
  // Bit 0x0100 of capinfo is spectrum management, the difference between 0x0001 and 0x0101. In the
  // matching case the AP sends "DEI" against our "DE ", so the third character does not count and
  // our own letters stay.
  struct Case {
    const char* name;
    USHORT capinfo;
    const char* ap_cc;
    UCHAR is_11d;
    bool by_request;  // our country set by request ("DE ")
    UCHAR ignore11d;
    NTSTATUS set_status;
    bool doth;
    bool country_ap;
    const char* country;  // active country afterwards
  };
  const Case kCases[] = {
      {"no spectrum management", 0x0001, "FR ", 1, false, 0, STATUS_SUCCESS, false, false, ""},
      {"no country letters", 0x0101, "", 1, false, 0, STATUS_SUCCESS, false, false, ""},
      {"11d adopts the AP's country", 0x0101, "FR ", 1, false, 0, STATUS_SUCCESS, true, true, "FR "},
      {"11d, requested country matches", 0x0101, "DEI", 1, true, 0, STATUS_SUCCESS, true, true, "DE "},
      {"11d, beacons ignored", 0x0101, "FR ", 1, false, 1, STATUS_SUCCESS, false, false, ""},
      {"11d, adoption fails", 0x0101, "FR ", 1, false, 0, STATUS_INVALID_PARAMETER, false, false, ""},
      {"no 11d: own country element", 0x0101, "FR ", 0, false, 0, STATUS_SUCCESS, true, false, "USO"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new radio for each case, so that no flag or country carries over from the one before.
    Radio r;
    std::memcpy(fake::world().reg.country, "USO", 3);
    fake::world().reg.is_11d = c.is_11d;
    // Starting from the defaults each time keeps an earlier case's ignore11dBeacon out of this
    // one. Registry and configuration are both in place before the attach.
    ieee80211_config cfg = fake::DefaultConfig();
    cfg.ignore11dBeacon = c.ignore11d;
    ieee80211_set_config(cfg);
    ASSERT_EQ(r.Attach(), STATUS_SUCCESS);
    ieee80211_ic* ic = r.ic();
    if (c.by_request) {
      // The requested country is written straight into the fields, without ieee80211_set_country,
      // so the check itself has to deal with the AP's country.
      std::memcpy(ic->ic_country, "DE ", 3);
      ieee80211_ic_set_flags_ext(ic, IEEE80211_FEXT_REGCLASS);
    }
    ieee80211_node* bss = r.vap()->iv_bss;
    bss->ni_capinfo = c.capinfo;
    // Clearing first makes an empty ap_cc three zero bytes, which is how an AP without country
    // letters looks.
    std::memset(bss->ni_cc, 0, 3);
    std::memcpy(bss->ni_cc, c.ap_cc, std::strlen(c.ap_cc));
    fake::world().set_country_status = c.set_status;
    r.Passive([&] { ieee80211_check_country(ic, r.vap()); });
    EXPECT_EQ(ieee80211_ic_test_flags(ic, IEEE80211_F_DOTH) != 0, c.doth);
    EXPECT_EQ(ieee80211_ic_test_flags_ext(ic, IEEE80211_FEXT_COUNTRY_AP) != 0, c.country_ap);
    // Country codes are three bytes without a terminator. The zero fill lets an empty expectation
    // mean that no country is active.
    char want[3] = {0, 0, 0};
    std::memcpy(want, c.country, std::strlen(c.country));
    EXPECT_EQ(std::memcmp(ic->ic_country, want, 3), 0) << std::string(ic->ic_country, 3);
  }
}

}  // namespace
