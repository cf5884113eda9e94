// The 802.11 frames of a capture file: plain 802.11, radiotap, Prism or AVS link headers
// removed, with what the header told of the channel, rate and signal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "world/frame.h"

namespace kvsim {

struct CaptureRecord {
  sim::Bytes frame;          // 802.11 header onwards, without FCS
  std::uint64_t time_us = 0; // the record's time stamp
  int freq_mhz = 0;          // 0 when the link header does not say
  int rate = 0;              // 500 kb/s units; 0 when unknown
  bool has_signal = false;
  int signal_dbm = 0;
  bool fcs_removed = false;  // marked by the link header, or found to match the frame's CRC-32
  bool bad_fcs = false;      // the capture marks the frame as failing its FCS
};

struct CaptureFile {
  int link_type = 0;
  std::vector<CaptureRecord> records;
  std::size_t unreadable = 0;  // records whose link header does not fit them
  bool truncated = false;      // the file ends inside a record
};

// Link types read (the pcap numbers).
inline constexpr int kLinkIeee80211 = 105, kLinkPrism = 119, kLinkRadiotap = 127, kLinkAvs = 163;

// nullopt (and *error set) when the file cannot be opened, is not a capture, or holds another
// link type.
std::optional<CaptureFile> ReadCapture(const std::string& path, std::string* error);
// One record with its link header removed; nullopt when the header does not fit the record.
std::optional<CaptureRecord> FromLinkLayer(int link_type, const std::uint8_t* data, std::size_t length);

}  // namespace kvsim
