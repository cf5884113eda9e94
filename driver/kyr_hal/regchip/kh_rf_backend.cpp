// RF back-ends of KV3302 (types 4, 5, 8, 9, 10) and KV3303 (types 4, 5, 10, 13): channel
// programming, transmit power, power control, gain control and ladders, the synthesizer bank
// switch, front-end switches, antennas, power tracking and the KV3303 tick routines.
#include "kyr_hal/regchip/kh_rf.h"

namespace {

constexpr ULONG kRfCtl = 0x3C0;
constexpr UCHAR kRfOpen = 0x57, kRfClose = 0x80;

bool Is3303(kyr_hal* ah) { return !kh_is_kv3302(ah); }
// Adds to the pending-write list, which kh_reg_flush sends. kh_reg_write acts at once, so flush
// first wherever a queued write has to land before an immediate one.
void Q(kyr_hal* ah, ULONG reg, ULONG v) { kh_reg_queue(ah, reg, v); }
// Sends a 24-bit RF word as three byte registers, high byte first: 0x4FF821 becomes 0x4F to 0x3D0,
// 0xF8 to 0x3CC and 0x21 to 0x3C8. Keep the order.
void Word(kyr_hal* ah, ULONG w) {
  Q(ah, 0x3D0, (w >> 16) & 0xFF);
  Q(ah, 0x3CC, (w >> 8) & 0xFF);
  Q(ah, 0x3C8, w & 0xFF);
}
void Words(kyr_hal* ah, const std::uint32_t* w, unsigned n) {
  for (unsigned i = 0; i < n; i++) Word(ah, w[i]);
}
void List(kyr_hal* ah, const kh_reg_value* l, unsigned n) {
  for (unsigned i = 0; i < n; i++) Q(ah, l[i].reg, l[i].value);
}
std::uint16_t RfFlags(kyr_hal* ah) { return kh_ee16(kh_rc(ah), KH_EE_RFFLAGS); }
std::uint16_t RfWord(kyr_hal* ah) { return kh_ee16(kh_rc(ah), KH_EE_RFWORD); }
// Keeps the index inside the 15-row tables: channel 6 gives row 6, and 36 gives row 14.
unsigned Row(UCHAR chan) { return chan > 14 ? 14 : chan; }
UCHAR FrontOn(kyr_hal* ah) { return Is3303(ah) ? 0x3F : 0x7F; }
// Puts the state fields back to 2 after a channel change. In the gain field 2 means undecided, so
// the next StrongSignal evaluation may go either way; in fields A and B it is the state
// TxPowerControl leaves once the signal rises above the threshold.
void SetPcFields(kh_regchip* rc, bool stateA) {
  UCHAR pc = rc->powerControl;
  pc = (UCHAR)((pc & ~KH_PC_GAIN_STATE_M) | (2 << KH_PC_GAIN_STATE_S));
  pc = (UCHAR)((pc & ~KH_PC_STATE_B_M) | (2 << KH_PC_STATE_B_S));
  if (stateA) pc = (UCHAR)((pc & ~KH_PC_STATE_A_M) | (2 << KH_PC_STATE_A_S));
  rc->powerControl = pc;
}
// Channel 14 sets bit 6 of PHY register 0x010, any other channel clears it.
void Chan14Bit(kyr_hal* ah, UCHAR chan) {
  ULONG v = 0;
  // The read, the change and the write stay inside one sequence pair. The write is immediate,
  // because this runs after the channel code has flushed its queue and closed the bracket.
  kh_seq_begin(ah);
  kh_reg_read(ah, 0x010, &v);
  v = chan == 14 ? (v | 0x40) : (v & ~0x40ul);
  kh_reg_write(ah, 0x010, v & 0xFF);
  kh_seq_end(ah);
}
// Receive-antenna value of 0x024 (types 4, 10, 13: antenna 0 -> 0xE0; type 5 reversed).
UCHAR Ant024(kyr_hal* ah, bool reversed) {
  const bool one = kh_rc(ah)->rxAntenna == 1;
  return (one != reversed) ? 0xE4 : 0xE0;
}
UCHAR Ant028(kyr_hal* ah, bool reversed) {
  const bool one = kh_rc(ah)->rxAntenna == 1;
  return (one != reversed) ? 0x8B : 0x89;
}

void TailRegs(kyr_hal* ah) {
  Q(ah, 0x140, 0x30);
  Q(ah, 0x144, 0x30);
  Q(ah, 0x13C, 0x58);
  Q(ah, 0x030, 0xF0);
  Q(ah, 0x134, 0x1B);
  Q(ah, 0x138, 0x58);
}
// Applies only with flag 0x40. Channels 1 and 11 get 0x10 in both registers. Other channels write
// 0x14 and 0x12 explicitly, so that moving from channel 1 to 6 undoes the edge values.
void Tail200(kyr_hal* ah, UCHAR chan) {
  if (!(RfFlags(ah) & 0x40)) return;
  const bool edge = chan == 1 || chan == 11;
  Q(ah, 0x200, edge ? 0x10 : 0x14);
  Q(ah, 0x204, edge ? 0x10 : 0x12);
}

// The channel tail of types 4, 5 and 10; the PHY bracket is open on entry and closed here.
void ChannelTail(kyr_hal* ah, UCHAR band, UCHAR chan, bool reversed, bool type5) {
  if (type5) {
    TailRegs(ah);
    Tail200(ah, chan);
    Q(ah, 0x32C, 0x04);
  } else {
    Tail200(ah, chan);
    TailRegs(ah);
  }
  // Ends RF word programming. It is queued behind the words, so it reaches the chip after them.
  Q(ah, kRfCtl, kRfClose);
  // Has to follow the earlier 0x024 write, since it repeats that value with bit 0 added: 0xE0
  // becomes 0xE1.
  if (RfFlags(ah) & 0x8000) Q(ah, 0x024, Ant024(ah, reversed) | 0x01);
  Q(ah, 0x32C, type5 ? 0x04 : 0x06);
  // The flush comes before the close; otherwise the queued writes would go out with the PHY
  // bracket already shut.
  kh_reg_flush(ah);
  kh_phy_close(ah);
  SetPcFields(kh_rc(ah), true);
  // Type 5 on 5 GHz leaves register 0x010 as it was; types 4 and 10 update it on each channel
  // change.
  if (!type5 || band == 0) Chan14Bit(ah, chan);
}

// ---- types 4 and 10 ----

void SetChannel4or10(kyr_hal* ah, UCHAR band, UCHAR chan, UCHAR pass, bool type10) {
  // Both types share the three-words-per-channel layout, so only the tables and the fixed words
  // differ.
  const std::uint32_t(*table)[3] = type10 ? kh_rf_chan_type10 : kh_rf_chan_type4;
  const bool kv3303 = Is3303(ah);
  kh_phy_open(ah);
  Q(ah, kRfCtl, kRfOpen);
  Q(ah, 0x024, Ant024(ah, false));
  // Pass 0 is the full bring-up: baseband list, channel words, fixed words, then the front-end
  // step. Any other pass assumes that was done and sends just the three channel words.
  if (pass == 0) {
    Q(ah, 0x028, Ant028(ah, false));
    if (kv3303)
      type10 ? List(ah, kh_bb_kv3303_type10, 44) : List(ah, kh_bb_kv3303_type4, 41);
    else
      type10 ? List(ah, kh_bb_kv3302_type10, 64) : List(ah, kh_bb_kv3302_type4, 61);
    Words(ah, table[Row(chan)], 3);
    static const std::uint32_t kFixed4[14] = {0x8CCCD0, 0x481DC0, 0xCFFF00, 0x25A000, 0xA3B2F0, 0x1E1111, 0x1E2222,
                                              0x1E3333, 0x1E4444, 0x1E5555, 0x1E6666, 0x1E7777, 0xB00000, 0xF01A00};
    static const std::uint32_t kFixed10[14] = {0x8CCCD0, 0x481DC0, 0xCFFF00, 0x241000, 0xA3B220, 0x1E1111, 0x1E2222,
                                               0x1E3333, 0x1E4444, 0x1E5555, 0x1E6666, 0x1E7777, 0xB00000, 0xF01A00};
    Words(ah, type10 ? kFixed10 : kFixed4, 14);
    // Drops the front end to 0x2F and raises it again after the fixed words. From 0x2F, 0x3F
    // raises bit 4 on KV3303, and 0x7F raises bits 4 and 6 on KV3302.
    Q(ah, KH_REG_RF_POWER, 0x2F);
    Q(ah, KH_REG_RF_POWER, FrontOn(ah));
    static const std::uint32_t kAfter[3] = {0xF01B00, 0xF01E00, 0xF01A00};
    Words(ah, kAfter, 3);
  } else {
    Words(ah, table[Row(chan)], 3);
  }
  ChannelTail(ah, band, chan, false, false);
}

// ---- type 5 ----

const std::uint32_t kBand2gWords[12] = {0x4FF821, 0xC5FBFC, 0x21EBFE, 0xAFD401, 0x6CF56A, 0xE04073,
                                        0x190D76, 0x9DD844, 0x500007, 0xD8C010, 0x3C9000, 0xF15D58};
// Sent on a band change only. 0x190D36 is left out because SetChannel5 sends it just before, on
// each 5 GHz retune.
const std::uint32_t kBand5gWords[9] = {0x47F8A2, 0xC5FBFA, 0xAFFCA1, 0x6CF56A, 0xE04073,
                                       0x9DD844, 0x500607, 0xD8C010, 0xF35D48};
// Values that depend on the band alone. The channel tail runs later and may overwrite 0x200 and
// 0x204 through Tail200, so this must stay ahead of it.
void BandRegs(kyr_hal* ah, UCHAR band) {
  if (band == 0) {
    Q(ah, 0x200, 0x14); Q(ah, 0x204, 0x12); Q(ah, 0x208, 0x10); Q(ah, 0x098, 0x38); Q(ah, 0x220, 0xDF);
  } else {
    Q(ah, 0x200, 0x12); Q(ah, 0x204, 0x10); Q(ah, 0x208, 0x10); Q(ah, 0x098, 0x7F); Q(ah, 0x220, 0x5F);
  }
}
void Words5g(kyr_hal* ah, UCHAR chan) {
  // A row past the table uses the last one, 48. This also catches channels 0 to 3, where chan / 4
  // - 1 wraps to a huge unsigned number.
  const std::uint32_t* r = kh_rf_chan_type5_5g[kh_rf_row_5g(chan) < 49 ? kh_rf_row_5g(chan) : 48];
  Word(ah, r[0]);
  Word(ah, r[1]);
  Word(ah, r[3]);
}
// Channels 49 to 183 take the first word, the ones below and above take the second: 149 gives
// 0x3C2800, 36 and 184 give 0x3E2800.
ULONG Word5gLo(UCHAR chan) { return (chan > 48 && chan < 184) ? 0x3C2800 : 0x3E2800; }

// Pass 0 programs everything for the band. Later passes resend the band words only when band
// differs from rc->curBand, so the caller must leave curBand at the old band until this returns;
// updating it earlier would skip the band switch.
void SetChannel5(kyr_hal* ah, UCHAR band, UCHAR chan, UCHAR pass) {
  kh_regchip* rc = kh_rc(ah);
  const bool kv3303 = Is3303(ah);
  kh_phy_open(ah);
  Q(ah, kRfCtl, kRfOpen);
  Q(ah, 0x024, Ant024(ah, true));
  if (pass == 0) {
    Q(ah, 0x028, Ant028(ah, true));
    if (kv3303) {
      List(ah, kh_bb_kv3303_type5, 47);
    } else {
      const bool b15 = RfFlags(ah) & 0x8000;
      for (const kh_reg_value& r : kh_bb_kv3302_type5) {
        // Seven registers take their value from flag 0x8000 instead of the table: 0x1AC gets 0x28
        // with the flag and 0x24 without. The loop still follows the table, so the write order
        // stays the same.
        static const struct { USHORT reg; UCHAR set, clear; } kVar[] = {
            {0x1AC, 0x28, 0x24}, {0x1B8, 0x1F, 0x13}, {0x1BC, 0x1F, 0x13}, {0x1D0, 0x2A, 0x24},
            {0x1D8, 0xFA, 0xFC}, {0x1DC, 0x12, 0x11}, {0x1E4, 0x6C, 0x6A}};
        ULONG v = r.value;
        for (const auto& k : kVar)
          if (k.reg == r.reg) v = b15 ? k.set : k.clear;
        Q(ah, r.reg, v);
      }
    }
    // The front end is held at 0x2F while the words are queued and is raised only after them. The
    // retune paths below do the same.
    Q(ah, KH_REG_RF_POWER, 0x2F);
    if (band == 0) {
      Words(ah, kh_rf_chan_type5_2g[Row(chan)], 2);
      static const std::uint32_t kFixed[14] = {0x4FF821, 0xC5FBFC, 0x21EBFE, 0xAFD401, 0x6CF56A, 0xE04073, 0x190D76,
                                               0x9DD844, 0x500007, 0xD8C010, 0x03C900, 0xBFFFFF, 0x700000, 0xF15D58};
      Words(ah, kFixed, 14);
    } else {
      Words5g(ah, chan);
      static const std::uint32_t kFixed5g[9] = {0x47F8A2, 0xC5FBFA, 0xAFFCA1, 0x6CF56A, 0xE04073,
                                                0x190D36, 0x9DD844, 0x500607, 0xD8C010};
      Words(ah, kFixed5g, 9);
      Word(ah, Word5gLo(chan));
      static const std::uint32_t kEnd[3] = {0xBFFFFF, 0x700000, 0xF35D48};
      Words(ah, kEnd, 3);
    }
    Q(ah, KH_REG_RF_POWER, FrontOn(ah));
    BandRegs(ah, band);
    // With the front end up, the last control word is stepped through two values and ends on the
    // band's resting value, the one that closed the word list above.
    Word(ah, 0xF15D59);
    Word(ah, 0xF15D5C);
    Word(ah, band == 0 ? 0xF15D58 : 0xF35D48);
  } else if (band == 0) {
    Q(ah, KH_REG_RF_POWER, 0x2F);
    // A retune inside the band skips the band words and registers, which still hold from the last
    // switch.
    if (band != rc->curBand) {
      Words(ah, kBand2gWords, 12);
      BandRegs(ah, 0);
    }
    Words(ah, kh_rf_chan_type5_2g[Row(chan)], 2);
    Word(ah, 0x3C9000);
    Q(ah, KH_REG_RF_POWER, FrontOn(ah));
  } else {
    Q(ah, KH_REG_RF_POWER, 0x2F);
    Word(ah, 0x190D36);
    if (band != rc->curBand) {
      Words(ah, kBand5gWords, 9);
      BandRegs(ah, 1);
    }
    Word(ah, Word5gLo(chan));
    Words5g(ah, chan);
    Q(ah, KH_REG_RF_POWER, FrontOn(ah));
  }
  ChannelTail(ah, band, chan, true, true);
}

}  // namespace

namespace {

// ---- types 8 and 9 ----

struct Synth {
  // Indexed as sets[set][row][word], with 12 sets, 15 rows and 3 words.
  const std::uint32_t (*sets)[15][3];
  const kh_rf_power_word* power;
};
Synth SynthOf(kyr_hal* ah) {
  return kh_rc(ah)->rfType == 8 ? Synth{kh_rf_sets_type8, kh_rf_power_type8} : Synth{kh_rf_sets_type9, kh_rf_power_type9};
}

// 0x024 by the antenna map: the channel's bit, inverted when the second antenna byte is 1.
UCHAR MapAnt(kyr_hal* ah, UCHAR chan) {
  kh_regchip* rc = kh_rc(ah);
  // Channel 6 reads antMap[5]. A channel outside 1 to 14 counts as bit 0, so the index stays
  // inside the map.
  UCHAR bit = (chan >= 1 && chan <= 14) ? (rc->antMap[chan - 1] & 1) : 0;
  if (rc->antenna2 == 1) bit ^= 1;
  return bit ? 0xE4 : 0xE0;
}

// Tries sets 0..9 on channel 1 until the synthesizer locks; the set after the first that locks
// (11 when none does) is kept.
void SetSearch(kyr_hal* ah, const Synth& s) {
  kh_regchip* rc = kh_rc(ah);
  const UCHAR opt = rc->eeImage[KH_EE_RFOPTION];
  // Picks how lock is read: method A when the low four bits and bit 7 of the option byte are all
  // clear, otherwise the method that needs bit 3 of KH_REG_STOP_CTRL set during the search.
  const bool methodA = (opt & 0x0F) == 0 && !(opt & 0x80);
  ULONG saved = 0;
  if (!methodA) {
    kh_reg_read(ah, KH_REG_STOP_CTRL, &saved);
    kh_reg_write(ah, KH_REG_STOP_CTRL, saved | 0x08);
  }
  rc->synthSet = 0;
  bool locked = false;
  for (UCHAR i = 0; i <= 9 && !locked; i++) {
    Words(ah, s.sets[i][1], 3);
    // The set must reach the chip before the status is read, or the test would judge the previous
    // set.
    kh_reg_flush(ah);
    ULONG v = 0;
    if (methodA) {
      kh_reg_write(ah, 0x85C1, 0x0F);
      kh_reg_read(ah, 0x85C1, &v);
    } else {
      // The 30 values read here are discarded, since the read of 0x8405 overwrites v; the loop
      // only passes time before the status is taken.
      for (int k = 0; k < 30; k++) kh_reg_read(ah, 0x8401, &v);
      kh_reg_read(ah, 0x8405, &v);
    }
    // A zero low nibble counts as locked, in both methods.
    if ((v & 0x0F) == 0) {
      // The set after the locking one is kept: a lock on set 0 stores 1, a lock on set 9 stores
      // 10. With 11 for no lock, the result stays between 1 and 11, inside the 12 sets.
      rc->synthSet = (UCHAR)(i + 1);
      locked = true;
    }
  }
  if (!methodA) kh_reg_write(ah, KH_REG_STOP_CTRL, (saved | 0x08) & 0xFFF7);
  if (!locked) rc->synthSet = 11;
  // Leaves the chip on the kept set's channel 1 words, not on the set that was last tried.
  Words(ah, s.sets[rc->synthSet][1], 3);
}

// Pass 0 loads the baseband and finds a synthesizer set, ending on channel 1 words; the requested
// channel's own words go out only in a later pass. Each pass also sets the edge registers, picks
// the power word and marks bank 2 as loaded.
void SetChannel89(kyr_hal* ah, UCHAR band, UCHAR chan, UCHAR pass) {
  (void)band;
  kh_regchip* rc = kh_rc(ah);
  const Synth s = SynthOf(ah);
  const UCHAR row = (UCHAR)Row(chan);
  const bool map = rc->antMapOn == 1 && rc->antMapUsed == 1;
  kh_phy_open(ah);
  if (map) Q(ah, 0x024, MapAnt(ah, chan));
  Q(ah, kRfCtl, kRfOpen);
  // Type 8 starts each call from set 11, so its later passes use that set whatever the search
  // found. Type 9 keeps the search result between calls.
  if (rc->rfType == 8) rc->synthSet = 11;
  if (pass == 0) {
    Q(ah, 0x028, Ant028(ah, false));
    List(ah, kh_bb_kv3302_type89, 50);
    static const std::uint32_t kFixed[13] = {0xD40002, 0xF2798A, 0xB581F6, 0x7FFFCE, 0x39FA40, 0xE20008, 0x999004,
                                             0x406E0C, 0xC6062C, 0x19FA40, 0x59FA40, 0x29FA40, 0x2BFE40};
    Words(ah, kFixed, 13);
    kh_reg_flush(ah);
    SetSearch(ah, s);
  } else {
    Words(ah, s.sets[rc->synthSet < 12 ? rc->synthSet : 11][row], 3);
    static const std::uint32_t kAfter[4] = {0x19FA40, 0x59FA40, 0x29FA40, 0x2BFE40};
    Words(ah, kAfter, 4);
    kh_reg_flush(ah);
  }
  // Three cases: with the map in use, its value plus bit 0; with the map off, the receive
  // antenna's value plus bit 0; with the map on but not marked used, 0x024 stays untouched.
  if (RfFlags(ah) & 0x8000) {
    if (map)
      Q(ah, 0x024, MapAnt(ah, chan) | 0x01);
    else if (rc->antMapOn == 0)
      Q(ah, 0x024, rc->rxAntenna == 1 ? 0xE5 : 0xE1);
  }
  if (RfFlags(ah) & 0x40) {
    if (chan == 1 || chan == 11) {
      const UCHAR v = (RfFlags(ah) & 0x80) ? 0x12 : 0x10;
      Q(ah, 0x200, v);
      Q(ah, 0x204, v);
    } else {
      Q(ah, 0x200, 0x14);
      Q(ah, 0x204, 0x12);
    }
  }
  TailRegs(ah);
  // The EEPROM holds one byte per channel from channel 1, so row 14 reads offset 13. Row 0 shares
  // the byte of channel 1.
  const UCHAR key = rc->eeImage[KH_EE_P0_2G + (row >= 1 ? row - 1 : 0)];
  for (int i = 0; i < 19; i++) {
    // When no entry matches the byte, the power levels and the chip's power word keep their former
    // values.
    if (s.power[i].key != key) continue;
    rc->powerLevel = rc->basePowerLevel = key;
    Word(ah, s.power[i].word);
    break;
  }
  Q(ah, kRfCtl, kRfClose);
  Q(ah, 0x32C, 0x06);
  kh_reg_flush(ah);
  kh_phy_close(ah);
  SetPcFields(rc, true);
  // The sets tables hold the words of bank 2, so this must be recorded here for BankSwitch to know
  // that a CCK rate needs a swap.
  rc->synthBank = 2;
  Chan14Bit(ah, chan);
}

// ---- type 13 (KV3303) ----

void SetChannel13(kyr_hal* ah, UCHAR band, UCHAR chan, UCHAR pass) {
  (void)band;
  kh_regchip* rc = kh_rc(ah);
  const std::uint16_t w = RfWord(ah);
  kh_phy_open(ah);
  Q(ah, kRfCtl, kRfOpen);
  Q(ah, 0x024, Ant024(ah, false));
  // As with types 8 and 9, pass 0 sends no channel words; the two words for chan need a later
  // pass.
  if (pass == 0) {
    Q(ah, 0x028, Ant028(ah, false));
    for (const kh_reg_value& r : kh_bb_kv3303_type13) {
      ULONG v = r.value;
      // Two registers take their value from bit 9 of the RF option word instead of the table, and
      // 0x224 is written only when bit 11 is set.
      if (r.reg == 0x060) v = (w & KH_RFWORD_BIT9) ? 0x14 : 0x20;
      if (r.reg == 0x1A8) v = (w & KH_RFWORD_BIT9) ? 0x1A : 0x22;
      if (r.reg == 0x224 && !(w & KH_RFWORD_BIT11)) continue;
      Q(ah, r.reg, v);
    }
    static const std::uint32_t kFixed[16] = {0xE00000, 0xC2BBE0, 0x9A9010, 0x2A0101, 0x2A0202, 0x2A0303,
                                             0x2A0404, 0x2A0505, 0x2A0606, 0x2A0707, 0x2A0808, 0x2A0909,
                                             0x2A0A0A, 0x2A0B0B, 0xF0781C, 0xF01836};
    Words(ah, kFixed, 16);
  } else {
    Words(ah, kh_rf_chan_type13[Row(chan)], 2);
  }
  kh_reg_flush(ah);
  kh_phy_close(ah);
  // State A is left alone: this type uses register set 0, for which TxPowerControl works on state
  // B.
  SetPcFields(rc, false);
}

// ---- shared operations ----

void ApplyTxPower(kyr_hal* ah) {
  kh_regchip* rc = kh_rc(ah);
  // Sends what chanPower holds, so the powers for the channel must be filled in first. The fifth
  // entry goes out on 2.4 GHz only.
  const UCHAR* p = rc->chanPower;
  const bool g24 = rc->curChan.channelFlags & KYR_CHAN_2GHZ;
  kh_phy_open(ah);
  if (rc->powerRegSet == 1) {
    Q(ah, 0x07C, p[0]);
    Q(ah, 0x104, p[1]);
    Q(ah, 0x108, p[2]);
    Q(ah, 0x10C, p[3]);
    if (g24) Q(ah, 0x110, p[4]);
    // Set 1 writes 0x114 last, stepping from 0x28 to 0x2A so that bit 1 rises after the new
    // powers. Set 0 on KV3302 writes 0x28 before them.
    Q(ah, 0x114, 0x28);
    Q(ah, 0x114, 0x2A);
  } else if (!Is3303(ah)) {
    Q(ah, 0x114, 0x28);
    Q(ah, 0x07C, p[0]);
    Q(ah, 0x0DC, p[1]);
    Q(ah, 0x0E0, p[2]);
    Q(ah, 0x0E4, p[3]);
    if (g24) Q(ah, 0x0E8, p[4]);
  } else {
    // KV3303 gets only P0 in a register here; Track uses the other four entries as targets and
    // moves P0 itself.
    Q(ah, 0x07C, p[0]);
  }
  kh_reg_flush(ah);
  kh_phy_close(ah);
}

// Switches between two power states by average signal. It acts on every 30th call with register
// set 1 and every 5th with set 0, and only in station or ad hoc mode. With the threshold of 40, an
// average of 41 moves state 2 to 1, and 40 moves it back.
void TxPowerControl(kyr_hal* ah) {
  kh_regchip* rc = kh_rc(ah);
  rc->powerCtlCount++;
  const bool setA = rc->powerRegSet == 1;
  if (rc->powerCtlCount % (setA ? 30 : 5) != 0) return;
  const ULONG opmode = KYR_HAL_PRIV(ah)->ah_opmode;
  if (opmode != 1 /* station */ && opmode != 0 /* ad hoc */) return;
  const UCHAR mask = setA ? KH_PC_STATE_A_M : KH_PC_STATE_B_M;
  const UCHAR shift = setA ? KH_PC_STATE_A_S : KH_PC_STATE_B_S;
  const UCHAR state = (UCHAR)((rc->powerControl & mask) >> shift);
  UCHAR next = state;
  if (rc->signalAvg > rc->powerThreshold && state == 2) next = 1;
  if (rc->signalAvg <= rc->powerThreshold && state == 1) next = 2;
  // Without a change of state nothing is recomputed or written, which spares the chip a register
  // burst on each evaluation.
  if (next == state) return;
  // The new state is stored before kyr_hal_chan_power runs; ApplyTxPower then sends whatever
  // chanPower holds.
  rc->powerControl = (UCHAR)((rc->powerControl & ~mask) | (next << shift));
  kyr_hal_chan_power(ah, rc->curBand, rc->curChanNum);
  ApplyTxPower(ah);
}

void StrongSignal(kyr_hal* ah) {
  kh_regchip* rc = kh_rc(ah);
  // Thirty calls only count; the 31st evaluates and starts over.
  if (rc->gainCtlCount < 30) {
    rc->gainCtlCount++;
    return;
  }
  rc->gainCtlCount = 0;
  rc->gainThreshold = rc->curBand == 0 ? 72 : 58;
  // The field is compared and stored without a shift, so it must sit at bit 0 of powerControl,
  // unlike the fields TxPowerControl handles.
  const UCHAR gs = rc->powerControl & KH_PC_GAIN_STATE_M;
  auto setGain = [&](UCHAR g) { rc->powerControl = (UCHAR)((rc->powerControl & ~KH_PC_GAIN_STATE_M) | g); };
  // State 2 may go either way, while 0 and 1 only flip. On 2.4 GHz an average of 75 writes 0x0A
  // and stores 1; a later 70 writes 0x06 and stores 0. Fewer than two samples also end state 1,
  // even when the old average is still high.
  if (rc->signalAvg >= rc->gainThreshold && (gs == 0 || gs == 2)) {
    kh_reg_write(ah, 0x32C, rc->curBand == 0 ? 0x0A : 0x0E);
    setGain(1);
  } else if ((rc->signalAvg < rc->gainThreshold || rc->signalCount < 2) && (gs == 1 || gs == 2)) {
    kh_reg_write(ah, 0x32C, 0x06);
    setGain(0);
    if (rc->signalCount < 2) rc->signalSum = 0;
    rc->signalCount = 0;
  }
}

}  // namespace

namespace {

// ---- front-end switches ----

void SwitchA(kyr_hal* ah, UCHAR request) {
  kh_phy_open(ah);
  // Request 1 turns the front end on and 2 turns it off. Any other value opens and closes the
  // bracket without a write.
  if (request == 1) {
    kh_reg_write(ah, 0x02C, 0x00);
    kh_reg_write(ah, KH_REG_RF_POWER, 0x7F);
  } else if (request == 2) {
    kh_reg_write(ah, 0x02C, 0x14);
    kh_reg_write(ah, KH_REG_RF_POWER, 0x2F);
  }
  kh_phy_close(ah);
}

// Clears only the closed bit and keeps the rest of the access register as read.
void ReopenBracket(kyr_hal* ah) {
  ULONG w = 0;
  kh_reg_read(ah, KH_REG_PHY_ACCESS, &w);
  kh_reg_write(ah, KH_REG_PHY_ACCESS, w & ~static_cast<ULONG>(KH_PHY_ACCESS_CLOSED));
}

void SwitchB(kyr_hal* ah, UCHAR request) {
  kh_phy_open(ah);
  if (request == 1 || request == 2) {
    Q(ah, kRfCtl, kRfOpen);
    Word(ah, request == 1 ? 0x29FA40 : 0x09FA40);
    // Sends the RF word now, so that it lands before the immediate switch writes below.
    kh_reg_flush(ah);
    kh_reg_write(ah, 0x02C, request == 1 ? 0x00 : 0x04);
    kh_reg_write(ah, KH_REG_RF_POWER, request == 1 ? 0x7F : 0x2F);
    // An immediate PHY write closes the bracket behind it: open it again for the queued end of
    // RF programming, which would otherwise reach the chip unbracketed.
    ReopenBracket(ah);
    Q(ah, kRfCtl, kRfClose);
    kh_reg_flush(ah);
  }
  kh_phy_close(ah);
}

// Type 13: the RF word stays queued until the next flush of the pending-write list.
void SwitchC(kyr_hal* ah, UCHAR request) {
  kh_phy_open(ah);
  // Request 2 walks back through the same three steps in reverse. 0xE00000 is also the first fixed
  // word of this type's pass 0.
  if (request == 1) {
    Word(ah, 0xE00000);
    kh_reg_write(ah, 0x028, 0x89);
    kh_reg_write(ah, 0x02C, 0x00);
  } else if (request == 2) {
    kh_reg_write(ah, 0x02C, 0x15);
    kh_reg_write(ah, 0x028, 0x81);
    Word(ah, 0xF00000);
  }
  kh_phy_close(ah);
}

// ---- antennas ----

void AntennaAB(kyr_hal* ah, UCHAR antenna, UCHAR mode, bool reversed, bool only028) {
  // Type 5 is wired the other way round, so antenna 1 there gives the values that antenna 0 gives
  // elsewhere.
  const bool one = (antenna == 1) != reversed;
  kh_phy_open(ah);
  Q(ah, 0x028, one ? 0x8B : 0x89);
  // 0x024 changes only in mode 1, and not when the caller keeps it for the antenna map.
  if (mode == 1 && !only028) Q(ah, 0x024, one ? 0xE4 : 0xE0);
  kh_reg_flush(ah);
  kh_phy_close(ah);
}
void AntennaA(kyr_hal* ah, UCHAR antenna, UCHAR mode) { AntennaAB(ah, antenna, mode, false, false); }
void AntennaB(kyr_hal* ah, UCHAR antenna, UCHAR mode) { AntennaAB(ah, antenna, mode, true, false); }
void AntennaC(kyr_hal* ah, UCHAR antenna, UCHAR mode) {
  kh_regchip* rc = kh_rc(ah);
  // With the map in use, SetChannel89 derives 0x024 from the channel, so a plain antenna request
  // must not overwrite it.
  AntennaAB(ah, antenna, mode, false, rc->antMapOn == 1 && rc->antMapUsed == 1);
}

// ---- synthesizer bank switch (types 8, 9) ----

void BankSwitch(kyr_hal* ah) {
  kh_regchip* rc = kh_rc(ah);
  const UCHAR code = rc->rate_cur;
  const bool cck = code >= 24 && code <= 30;
  const bool ofdm = code >= 8 && code <= 15;
  // Continues only when the rate family no longer matches the loaded bank. After a channel change
  // the bank is 2, so codes 8 to 15 return here and 24 to 30 switch to bank 1. Other codes change
  // nothing.
  if (!(cck && rc->synthBank == 2) && !(ofdm && rc->synthBank == 1)) return;
  const UCHAR set = rc->synthSet < 12 ? rc->synthSet : 11;
  const unsigned row = Row(rc->curChanNum);
  // The banks are swapped by the third word alone; set and row must be those of the current
  // channel, since the first two words stay loaded.
  const std::uint32_t w = cck ? kh_rf_sets_cck[set][row][2] : SynthOf(ah).sets[set][row][2];
  kh_phy_open(ah);
  Word(ah, w);
  kh_reg_flush(ah);
  kh_phy_close(ah);
  rc->synthBank = cck ? 1 : 2;
}

// Fills the gain slot of back-ends without gain control, so the pointer stays callable.
void Nothing(kyr_hal*) {}

// ---- KV3303 gain ladders ----

UCHAR Level4(UCHAR s) { return s <= 20 ? 1 : s <= 25 ? 2 : s <= 31 ? 3 : 4; }

// Maps the average signal to levels 1 to 4: up to 20, 25, 31 and above. It runs once
// kv3303RfTick20 has counted five ticks, and queues registers only when the level has changed.
// Without full, 0x050 and 0x1E8 are left alone.
void Ladder(kyr_hal* ah, bool full) {
  kh_regchip* rc = kh_rc(ah);
  if (rc->ladderTicks < 5) return;
  rc->ladderTicks = 0;
  const UCHAR level = Level4(rc->signalAvg);
  kh_phy_open(ah);
  if (level != rc->ladderLevel) {
    rc->ladderLevel = level;
    // Indexed by level; entry 0 is filler, as Level4 returns 1 to 4.
    static const UCHAR k1E8[5] = {0, 0xFE, 0xF0, 0xF0, 0xF0};
    static const UCHAR k258[5] = {0, 0x0E, 0x16, 0x1A, 0x1A};
    if (full) {
      const UCHAR v050 = level == 4 ? 0x14 : (level == 3 && rc->curChanNum == 1) ? 0x12 : 0x10;
      Q(ah, 0x050, v050);
      Q(ah, 0x1E8, k1E8[level]);
    }
    Q(ah, 0x258, k258[level]);
  }
  kh_reg_flush(ah);
  kh_phy_close(ah);
}
void LadderAB(kyr_hal* ah) { Ladder(ah, true); }
void LadderB(kyr_hal* ah) {
  Ladder(ah, false);
  // Runs on each call, also when the ladder returned early, because StrongSignal keeps its own
  // call count.
  StrongSignal(ah);
}
void LadderC(kyr_hal* ah) {
  kh_regchip* rc = kh_rc(ah);
  if (rc->ladderTicks < 5) return;
  rc->ladderTicks = 0;
  // Two levels only, split at 20. An unchanged level returns before the PHY bracket is opened.
  const UCHAR level = rc->signalAvg <= 20 ? 1 : 2;
  if (level == rc->ladderLevel) return;
  rc->ladderLevel = level;
  kh_phy_open(ah);
  Q(ah, 0x258, 0x0E);
  kh_reg_flush(ah);
  kh_phy_close(ah);
}

// ---- KV3303 power tracking ----

struct Bounds {
  UCHAR step;
  // Limits of P0, one pair for corrections from the sumA average and one for those from sumB.
  ULONG upA, lowA, upB, lowB;
};

// P0 moves toward the detector's target; the register is queued also when a bound stops it.
void Correct(kyr_hal* ah, ULONG avg, ULONG target, UCHAR step, ULONG up, ULONG low) {
  kh_regchip* rc = kh_rc(ah);
  // No calibrated target (P4 is 0 on 5 GHz): nothing to track against. The test is signed: a
  // target below 4 must not make every average look too low.
  if (target == 0) return;
  // Averages from target - 4 up to target change nothing, which keeps P0 from hunting. For a
  // target of 50, 45 raises P0, 46 to 50 hold it and 51 lowers it.
  if ((LONG)avg < (LONG)target - 4) {
    // Stops at the bound instead of stepping over it: P0 at 125 with step 2 and bound 126 becomes
    // 126.
    if (rc->chanPower[0] < up) rc->chanPower[0] = (UCHAR)(rc->chanPower[0] + step > up ? up : rc->chanPower[0] + step);
    Q(ah, 0x07C, rc->chanPower[0]);
  } else if (avg > target) {
    // Comparing with low + step avoids a subtraction below zero: P0 at 2 with step 2 and bound 1
    // becomes 1.
    if (rc->chanPower[0] > low) rc->chanPower[0] = (UCHAR)(rc->chanPower[0] < low + step ? low : rc->chanPower[0] - step);
    Q(ah, 0x07C, rc->chanPower[0]);
  }
}

void Track(kyr_hal* ah, const Bounds& b) {
  kh_regchip* rc = kh_rc(ah);
  kh_phy_open(ah);
  // Eleven calls take samples, the twelfth evaluates them and restarts the count. A call whose
  // status bit 0 is clear still counts but adds no sample, so an average may rest on fewer than
  // eleven, or be skipped when there are none.
  if (rc->trackCount <= 10) {
    rc->trackCount++;
    ULONG st = 0;
    kh_reg_read(ah, 0x644, &st);
    if (st & 0x01) {
      ULONG v = 0;
      if (st & 0x04) {
        kh_reg_read(ah, 0x210, &v);
        // Only the class of the newest sample is kept, and the whole sumB average is judged
        // against that class's target: 12 in the register leads to P1, 8 to P2, anything else to
        // P3.
        rc->sampleClass = (v & 0xFF) == 12 ? 4 : (v & 0xFF) == 8 ? 3 : 2;
        kh_reg_read(ah, 0x0E4, &v);
        rc->sumB += v & 0xFF;
        rc->countB++;
      } else {
        kh_reg_read(ah, 0x0E8, &v);
        rc->sumA += v & 0xFF;
        rc->countA++;
      }
    }
  } else {
    rc->trackCount = 0;
    if (rc->countA != 0) {
      Correct(ah, rc->sumA / rc->countA, rc->chanPower[4], b.step, b.upA, b.lowA);
      rc->sumA = 0;
      rc->countA = 0;
    }
    // Runs after the sumA correction and starts from the P0 that left behind. When both queue
    // 0x07C, the later value stands.
    if (rc->countB != 0) {
      const UCHAR* p = rc->chanPower;
      const ULONG target = rc->sampleClass == 4 ? p[1] : rc->sampleClass == 3 ? p[2] : p[3];
      Correct(ah, rc->sumB / rc->countB, target, b.step, b.upB, b.lowB);
      rc->sumB = 0;
      rc->countB = 0;
    }
  }
  kh_reg_flush(ah);
  kh_phy_close(ah);
}

// ---- installers ----

struct Install {
  void (*setChannel)(kyr_hal*, UCHAR, UCHAR, UCHAR);
  void (*gain)(kyr_hal*);
  void (*rfTick)(kyr_hal*);
  void (*power)(kyr_hal*, UCHAR);
  void (*antenna)(kyr_hal*, UCHAR, UCHAR);
  void (*track)(kyr_hal*);
  // Selects the power registers, the state field and the call interval of TxPowerControl.
  UCHAR powerRegSet;
  // Become flag bits in powerControl; kv3303RfTick10 checks them before calling the power and gain
  // slots.
  bool tickPower, tickGain;
};

void InstallBackEnd(kyr_hal* ah, const Install& in) {
  kh_regchip* rc = kh_rc(ah);
  kh_rf_ops& o = rc->rfOps;
  // Clears the whole table first, so no pointer from an earlier back-end survives and unset slots
  // are null.
  o = kh_rf_ops{};
  o.SetChannel = in.setChannel;
  o.ApplyTxPower = kh_is_kv3302(ah) ? kv3302RfApplyTxPower : kv3303RfApplyTxPower;
  o.TxPowerControl = kh_is_kv3302(ah) ? kv3302RfTxPowerControl : kv3303RfTxPowerControl;
  o.GainControl = in.gain;
  o.RfTick = in.rfTick;
  o.SetRfPower = in.power;
  o.SetAntenna = in.antenna;
  o.TxPowerTrack = in.track;
  rc->powerRegSet = in.powerRegSet;
  // All three state fields start at 2, the same value a channel change restores.
  UCHAR pc = (UCHAR)((2 << KH_PC_GAIN_STATE_S) | (2 << KH_PC_STATE_B_S) | (2 << KH_PC_STATE_A_S));
  if (in.tickPower) pc |= KH_PC_TICK_POWER;
  if (in.tickGain) pc |= KH_PC_TICK_GAIN;
  rc->powerControl = pc;
  rc->powerThreshold = 40;
  // A starting value; StrongSignal replaces it with 72 or 58 by band at each evaluation.
  rc->gainThreshold = 58;
  if (!kh_is_kv3302(ah)) {
    rc->trackEnable = 1;
    rc->trackCount = 0;
    rc->sumA = 0;
    rc->ladderTicks = 0;
  }
}

void DecodeAntennaMap(kyr_hal* ah) {
  kh_regchip* rc = kh_rc(ah);
  const std::uint16_t m = kh_ee16(rc, KH_EE_ANTMAP);
  // Bits 15 and 14 are the two switches, bits 0 to 13 the antennas of channels 1 to 14. 0xC020
  // sets both switches and the bit of channel 6.
  rc->antMapOn = (m >> 15) & 1;
  rc->antMapUsed = (m >> 14) & 1;
  for (int i = 0; i < 14; i++) rc->antMap[i] = (m >> i) & 1;
}

}  // namespace

// From here on, named entry points per chip and type wrap the shared code above; the attach
// functions place them in rfOps.
void kv3302RfSetChannelType4(kyr_hal* ah, UCHAR band, UCHAR chan, UCHAR pass) { SetChannel4or10(ah, band, chan, pass, false); }
void kv3302RfSetChannelType10(kyr_hal* ah, UCHAR band, UCHAR chan, UCHAR pass) { SetChannel4or10(ah, band, chan, pass, true); }
void kv3302RfSetChannelType5(kyr_hal* ah, UCHAR band, UCHAR chan, UCHAR pass) { SetChannel5(ah, band, chan, pass); }
void kv3302RfSetChannelType8(kyr_hal* ah, UCHAR band, UCHAR chan, UCHAR pass) { SetChannel89(ah, band, chan, pass); }
void kv3302RfSetChannelType9(kyr_hal* ah, UCHAR band, UCHAR chan, UCHAR pass) { SetChannel89(ah, band, chan, pass); }
void kv3302RfApplyTxPower(kyr_hal* ah) { ApplyTxPower(ah); }
void kv3302RfTxPowerControl(kyr_hal* ah) { TxPowerControl(ah); }
void kv3302RfGainControl(kyr_hal* ah) { StrongSignal(ah); }
void kv3302RfSynthBankSwitch(kyr_hal* ah) { BankSwitch(ah); }
void kv3302RfPowerA(kyr_hal* ah, UCHAR request) { SwitchA(ah, request); }
void kv3302RfPowerB(kyr_hal* ah, UCHAR request) { SwitchB(ah, request); }
void kv3302RfAntennaA(kyr_hal* ah, UCHAR antenna, UCHAR mode) { AntennaA(ah, antenna, mode); }
void kv3302RfAntennaB(kyr_hal* ah, UCHAR antenna, UCHAR mode) { AntennaB(ah, antenna, mode); }
void kv3302RfAntennaC(kyr_hal* ah, UCHAR antenna, UCHAR mode) { AntennaC(ah, antenna, mode); }

void kv3303RfSetChannelType4(kyr_hal* ah, UCHAR band, UCHAR chan, UCHAR pass) { SetChannel4or10(ah, band, chan, pass, false); }
void kv3303RfSetChannelType10(kyr_hal* ah, UCHAR band, UCHAR chan, UCHAR pass) { SetChannel4or10(ah, band, chan, pass, true); }
void kv3303RfSetChannelType5(kyr_hal* ah, UCHAR band, UCHAR chan, UCHAR pass) { SetChannel5(ah, band, chan, pass); }
void kv3303RfSetChannelType13(kyr_hal* ah, UCHAR band, UCHAR chan, UCHAR pass) { SetChannel13(ah, band, chan, pass); }
void kv3303RfApplyTxPower(kyr_hal* ah) { ApplyTxPower(ah); }
void kv3303RfTxPowerControl(kyr_hal* ah) { TxPowerControl(ah); }
void kv3303RfGainLadderAB(kyr_hal* ah) { LadderAB(ah); }
void kv3303RfGainLadderB(kyr_hal* ah) { LadderB(ah); }
void kv3303RfGainLadderC(kyr_hal* ah) { LadderC(ah); }
void kv3303RfPowerA(kyr_hal* ah, UCHAR request) { SwitchA(ah, request); }
void kv3303RfPowerC(kyr_hal* ah, UCHAR request) { SwitchC(ah, request); }
void kv3303RfAntennaA(kyr_hal* ah, UCHAR antenna, UCHAR mode) { AntennaA(ah, antenna, mode); }
void kv3303RfAntennaB(kyr_hal* ah, UCHAR antenna, UCHAR mode) { AntennaB(ah, antenna, mode); }
// Moves P0 by 2 per correction, between 1 and 126 for both averages.
void kv3303RfPowerTrack(kyr_hal* ah) { Track(ah, Bounds{2, 126, 1, 126, 1}); }
// Moves P0 by 1, with a range of 96 to 240 for the sumB average.
void kv3303RfPowerTrackFine(kyr_hal* ah) { Track(ah, Bounds{1, 126, 1, 240, 96}); }

// Both the flag and a non-null slot are needed. Type 10 on this chip is installed with both flags
// off, so nothing runs for it here.
void kv3303RfTick10(kyr_hal* ah) {
  kh_regchip* rc = kh_rc(ah);
  if ((rc->powerControl & KH_PC_TICK_POWER) && rc->rfOps.TxPowerControl != nullptr) rc->rfOps.TxPowerControl(ah);
  if ((rc->powerControl & KH_PC_TICK_GAIN) && rc->rfOps.GainControl != nullptr) rc->rfOps.GainControl(ah);
}
void kv3303RfTick20(kyr_hal* ah) {
  kh_regchip* rc = kh_rc(ah);
  if (rc->rate_flags & KH_RATE_STEP_ON) kv3303RateStep(ah);
  // Counted whether or not rate stepping is on, since the gain ladders wait for five of these
  // ticks.
  rc->ladderTicks++;
}
void kv3303RfTick64(kyr_hal* ah) {
  kh_regchip* rc = kh_rc(ah);
  // The slot can be null, so it is tested along with the enable flag that InstallBackEnd sets.
  if (rc->trackEnable == 1 && rc->rfOps.TxPowerTrack != nullptr) rc->rfOps.TxPowerTrack(ah);
}

void kv3302RfAttachType4(kyr_hal* ah) {
  InstallBackEnd(ah, {kv3302RfSetChannelType4, Nothing, nullptr, kv3302RfPowerA, kv3302RfAntennaA, nullptr, 1, true, true});
}
void kv3302RfAttachType10(kyr_hal* ah) {
  InstallBackEnd(ah, {kv3302RfSetChannelType10, Nothing, nullptr, kv3302RfPowerA, kv3302RfAntennaA, nullptr, 1, true, true});
}
// The one KV3302 type here with real gain control in its slot; its antenna handler is the reversed
// one.
void kv3302RfAttachType5(kyr_hal* ah) {
  InstallBackEnd(ah, {kv3302RfSetChannelType5, kv3302RfGainControl, nullptr, kv3302RfPowerA, kv3302RfAntennaB, nullptr, 1,
                      true, true});
}
void kv3302RfAttachType8(kyr_hal* ah) {
  InstallBackEnd(ah, {kv3302RfSetChannelType8, Nothing, kv3302RfSynthBankSwitch, kv3302RfPowerB, kv3302RfAntennaC, nullptr,
                      0, false, false});
  // Needs the EEPROM image in place, as the map is decoded once here and then used on each channel
  // change.
  DecodeAntennaMap(ah);
}
void kv3302RfAttachType9(kyr_hal* ah) {
  InstallBackEnd(ah, {kv3302RfSetChannelType9, Nothing, kv3302RfSynthBankSwitch, kv3302RfPowerB, kv3302RfAntennaC, nullptr,
                      0, false, false});
  DecodeAntennaMap(ah);
}
void kv3303RfAttachType4(kyr_hal* ah) {
  InstallBackEnd(ah, {kv3303RfSetChannelType4, kv3303RfGainLadderAB, nullptr, kv3303RfPowerA, kv3303RfAntennaA,
                      kv3303RfPowerTrack, 0, false, true});
}
// Uses the reduced ladder followed by StrongSignal, and has both tick flags on.
void kv3303RfAttachType5(kyr_hal* ah) {
  InstallBackEnd(ah, {kv3303RfSetChannelType5, kv3303RfGainLadderB, nullptr, kv3303RfPowerA, kv3303RfAntennaB,
                      kv3303RfPowerTrack, 0, true, true});
}
void kv3303RfAttachType10(kyr_hal* ah) {
  InstallBackEnd(ah, {kv3303RfSetChannelType10, kv3303RfGainLadderAB, nullptr, kv3303RfPowerA, kv3303RfAntennaA,
                      kv3303RfPowerTrack, 0, false, false});
}
// Combines the two-level ladder, the queued-word power switch and the fine tracking bounds.
void kv3303RfAttachType13(kyr_hal* ah) {
  InstallBackEnd(ah, {kv3303RfSetChannelType13, kv3303RfGainLadderC, nullptr, kv3303RfPowerC, kv3303RfAntennaA,
                      kv3303RfPowerTrackFine, 0, false, true});
}
