#include "capture_file.h"

#include <pcap/pcap.h>

#include "world/crypto.h"

namespace kvsim {
namespace {

std::uint16_t Le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t Le32(const std::uint8_t* p) { return Le16(p) | static_cast<std::uint32_t>(Le16(p + 2)) << 16; }
std::uint32_t Be32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 | p[2] << 8 | p[3];
}

int FreqOfChannel(std::uint32_t channel) {
  if (channel >= 1 && channel <= 13) return 2407 + 5 * static_cast<int>(channel);
  if (channel == 14) return 2484;
  if (channel >= 32 && channel <= 177) return 5000 + 5 * static_cast<int>(channel);
  return 0;
}

// Radiotap: the header's own length; of its fields those of the first namespace up to the
// antenna signal (TSFT, flags, rate, channel, FHSS, dBm signal), each at its alignment.
bool Radiotap(const std::uint8_t* d, std::size_t n, CaptureRecord* r, std::size_t* header) {
  if (n < 8 || d[0] != 0) return false;
  const std::size_t len = Le16(d + 2);
  if (len < 8 || len > n) return false;
  *header = len;
  std::size_t at = 4;
  const std::uint32_t present = Le32(d + 4);
  for (std::uint32_t word = present; word & 0x80000000u;) {  // extended bitmaps
    at += 4;
    if (at + 4 > len) return true;
    word = Le32(d + at);
  }
  at += 4;
  struct Field {
    std::size_t align, size;
  };
  static constexpr Field kFields[] = {{8, 8}, {1, 1}, {1, 1}, {2, 4}, {1, 2}, {1, 1}};
  std::uint8_t flags = 0;
  for (int bit = 0; bit < 6; ++bit) {
    if (!(present & (1u << bit))) continue;
    at = (at + kFields[bit].align - 1) / kFields[bit].align * kFields[bit].align;
    if (at + kFields[bit].size > len) break;
    const std::uint8_t* f = d + at;
    if (bit == 1) flags = f[0];
    if (bit == 2) r->rate = f[0];
    if (bit == 3) r->freq_mhz = Le16(f);
    if (bit == 5) {
      r->has_signal = true;
      r->signal_dbm = static_cast<std::int8_t>(f[0]);
    }
    at += kFields[bit].size;
  }
  r->fcs_removed = (flags & 0x10) != 0;
  r->bad_fcs = (flags & 0x40) != 0;
  return true;
}

// Prism: message code, message length (the header's size), device name, then ten items of
// {did, status, length, data}; channel, signal and rate among them.
bool Prism(const std::uint8_t* d, std::size_t n, CaptureRecord* r, std::size_t* header) {
  if (n < 8) return false;
  const std::size_t len = Le32(d + 4);
  if (len < 8 || len > n) return false;
  *header = len;
  if (len == 144) {
    if (Le16(d + 48 + 4) == 0) r->freq_mhz = FreqOfChannel(Le32(d + 48 + 8));
    if (Le16(d + 84 + 4) == 0) {
      r->has_signal = true;
      r->signal_dbm = static_cast<std::int32_t>(Le32(d + 84 + 8));
    }
    if (Le16(d + 108 + 4) == 0 && Le32(d + 108 + 8) <= 255) r->rate = static_cast<int>(Le32(d + 108 + 8));
  }
  return true;
}

// AVS: version, header length (big-endian), then its fields; only the length is used.
bool Avs(const std::uint8_t* d, std::size_t n, std::size_t* header) {
  if (n < 8) return false;
  const std::size_t len = Be32(d + 4);
  if (len < 8 || len > n) return false;
  *header = len;
  return true;
}

}  // namespace

std::optional<CaptureRecord> FromLinkLayer(int link_type, const std::uint8_t* data, std::size_t length) {
  CaptureRecord r;
  std::size_t header = 0;
  bool ok = false;
  switch (link_type) {
    case kLinkIeee80211: ok = true; break;
    case kLinkRadiotap: ok = Radiotap(data, length, &r, &header); break;
    case kLinkPrism: ok = Prism(data, length, &r, &header); break;
    case kLinkAvs: ok = Avs(data, length, &header); break;
    default: break;
  }
  if (!ok) return std::nullopt;
  std::size_t end = length;
  if (r.fcs_removed) {
    if (end - header < 4) return std::nullopt;
    end -= 4;
  } else if (link_type != kLinkRadiotap && end - header >= 14) {
    // Headers that do not say: a frame whose last four bytes are the CRC-32 of the rest kept its FCS.
    const std::uint32_t crc = sim::crypto::Crc32(std::span(data + header, end - header - 4));
    if (crc == Le32(data + end - 4)) {
      end -= 4;
      r.fcs_removed = true;
    }
  }
  r.frame.assign(data + header, data + end);
  return r;
}

std::optional<CaptureFile> ReadCapture(const std::string& path, std::string* error) {
  char err[PCAP_ERRBUF_SIZE] = {};
  pcap_t* p = pcap_open_offline(path.c_str(), err);
  if (p == nullptr) {
    if (error != nullptr) *error = err;
    return std::nullopt;
  }
  CaptureFile file;
  file.link_type = pcap_datalink(p);
  if (file.link_type != kLinkIeee80211 && file.link_type != kLinkRadiotap && file.link_type != kLinkPrism &&
      file.link_type != kLinkAvs) {
    if (error != nullptr) *error = "link type " + std::to_string(file.link_type) + " holds no 802.11 frames";
    pcap_close(p);
    return std::nullopt;
  }
  pcap_pkthdr* h = nullptr;
  const u_char* data = nullptr;
  int got = 0;
  while ((got = pcap_next_ex(p, &h, &data)) == 1) {
    auto r = FromLinkLayer(file.link_type, data, h->caplen);
    if (!r) {
      ++file.unreadable;
      continue;
    }
    r->time_us = static_cast<std::uint64_t>(h->ts.tv_sec) * 1000000u + static_cast<std::uint64_t>(h->ts.tv_usec);
    file.records.push_back(std::move(*r));
  }
  file.truncated = got == PCAP_ERROR;
  pcap_close(p);
  return file;
}

}  // namespace kvsim
