// Capture tap: frames on the medium (or heard by one radio) to a pcap file with radiotap headers.
#pragma once

#include <cstdint>
#include <string>

#include "world/medium.h"

namespace sim {

class Capture {
 public:
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // Every frame on the medium, all channels, ACKs included. nullptr when the file cannot be written.
  static std::unique_ptr<Capture> OpenMedium(const std::string& path, Medium& medium);
  // Every frame the radio hears, with its own signal and TSF.
  static std::unique_ptr<Capture> OpenRadio(const std::string& path, Radio& radio);

  std::uint64_t frames() const { return frames_; }
  void Close();

  // The radiotap header used for a frame (TSFT, flags, rate, channel, antenna signal and noise).
  static Bytes RadiotapHeader(std::uint64_t tsf, int rate, int channel, int signal_dbm, int noise_dbm,
                              bool short_preamble);

 private:
  Capture() = default;
  bool Open(const std::string& path);
  void Write(const Bytes& frame, plat::VTime at, std::uint64_t tsf, int rate, int channel, int signal, int noise,
             bool short_preamble);

  void* pcap_ = nullptr;
  void* dumper_ = nullptr;
  Medium* medium_ = nullptr;
  int medium_tap_ = 0;
  Radio* radio_ = nullptr;
  int radio_tap_ = 0;
  std::uint64_t frames_ = 0;
};

}  // namespace sim
