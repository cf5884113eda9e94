// The radio front end of the simulated register chips (KV3302, KV3303), behind the PHY registers.
//
// RF words: a 24-bit word is put together from PHY 0x3D0 (bits 23-16), 0x3CC (15-8) and 0x3C8
// (7-0); the write of 0x3C8 latches it. Words count only while RF programming is open (PHY
// 0x3C0 last written 0x57; 0x80 ends it); the three bytes may come in different WRITE messages.
// Each RF type knows its own words (the channel words by the rules in README.md, the fixed, band,
// power and switch words of its programming). A complete channel row (types 4, 10: three words;
// type 5: two on 2.4 GHz, words 0, 1 and 3 of its 5 GHz row; types 8, 9: the three words of any
// set; type 13: two) tunes the front end to that channel; a word the type does not know leaves it
// untuned and is journalled.
//
// Front end on: PHY 0x02C bit 2 clear and, types other than 13, PHY 0x3EC bit 4 set (0x7F, 0x3F;
// off 0x2F); type 13 instead PHY 0x028 bit 3 set (0x89 on, 0x81 off).
//
// Transmit power (dBm) = the power register / 2: CCK rates PHY 0x07C; OFDM 6-18 Mb/s, 24-36,
// 48 and 54 the second to fifth register of the set written last (0x104-0x110 or 0x0DC-0x0E8), or
// 0x07C when neither set was written (KV3303).
//
// Receive antenna: bit 1 of PHY 0x028 (type 5 inverted, its ports are wired the other way); each
// antenna has a signal offset in dB that the world sets.
//
// Synthesizer lock (types 8, 9): the lock detector locks when the last channel row written came
// from the set `lock_set` (-1: never). Method A: while 0x85C1 holds 0x0F (the lock check's write;
// it is also the high half of the GPIO register 0x85C0) a read of it answers 0x00 locked, 0x0F not. Method B: with bit 3 of 0x8540 set a read of 0x8405 answers the same;
// with it clear 0x0F. Reads of 0x8401 answer 0x0F.
//
// Power detector (KV3303): register 0x644 answers in its read-only bits bit 0 (a sample is ready, while the
// front end is on) and bit 2 (the sample is of kind B); PHY 0x210 the kind-B class code; PHY
// 0x0E8 (kind A) and 0x0E4 (kind B) the detector reading, P0 (PHY 0x07C) plus the detector's
// offset, held within 0..255.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kvsim::chips {

class RegChipRf {
 public:
  struct Detector {
    bool ready = true;             // bit 0 of 0x644
    bool kind_b = false;           // bit 2 of 0x644
    std::uint8_t class_code = 0;   // PHY 0x210: 12, 8 or anything else
    int offset_a = 0, offset_b = 0;
  };
  struct Event {
    std::uint32_t word = 0;
    std::string what;  // "tuned 6", "unknown", "outside RF programming"
  };

  // chip 0x3302 or 0x3303; the RF type is asked for on every decision (the product may change).
  // reg answers the register file at a device address.
  RegChipRf(std::uint16_t chip, std::function<int()> rf_type, std::function<std::uint16_t(std::uint16_t)> reg);

  // After the register file took a write (device address, 16-bit value), and for a read.
  void OnWrite(std::uint16_t address, std::uint16_t value);
  void OnRead(std::uint16_t address, std::uint16_t& value);
  void Reset();

  int channel() const { return channel_; }   // 0: untuned
  int band() const { return band_; }         // 0: 2.4 GHz, 1: 5 GHz
  bool front_end_on() const { return on_; }
  int rx_antenna() const;
  int rx_offset_db() const { return antenna_offset_[rx_antenna() & 1]; }
  void SetAntennaOffset(int antenna, int db) { antenna_offset_.at(antenna & 1) = db; }
  int tx_power_dbm(int rate = 2) const;  // rate in 500 kb/s units
  int synth_set() const { return set_; }  // set of the last row (types 8, 9), -1 none

  int lock_set = 0;
  Detector detector;

  const std::vector<std::uint32_t>& words() const { return words_; }
  const std::vector<Event>& events() const { return events_; }
  std::size_t unknown_words() const;
  // Called whenever the channel or the front end's state changes.
  std::function<void()> on_change;

  // The model's own channel words (rules of README.md) and row lookup; public for tests.
  static std::vector<std::vector<std::uint32_t>> ChannelRows(int rf_type, int band, int set = 0);
  static int Channel5gOfRow(int row);

 private:
  static bool Known(int type, std::uint32_t w);
  void Latch(std::uint32_t w);
  void Recompute();

  std::uint16_t chip_;
  std::function<int()> rf_type_;
  std::function<std::uint16_t(std::uint16_t)> reg_;
  std::uint8_t Phy(std::uint16_t r) const { return static_cast<std::uint8_t>(reg_(static_cast<std::uint16_t>(0x9000 + r))); }
  std::uint8_t hi_ = 0, mid_ = 0;
  std::vector<std::uint32_t> words_, recent_;
  std::vector<Event> events_;
  int channel_ = 0, band_ = 0, set_ = -1;
  bool on_ = false;
  int power_set_ = -1;  // 0: 0x104-0x110, 1: 0x0DC-0x0E8
  std::array<int, 2> antenna_offset_{};
};

}  // namespace kvsim::chips
