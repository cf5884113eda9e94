// Reads the 802.11 frames of a capture file (plain 802.11 or radiotap link types) for tests.
#pragma once

#include <pcap/pcap.h>

#include <string>
#include <vector>

#include "world/frame.h"

namespace worldtest {

struct CapturedFrame {
  sim::Bytes frame;  // 802.11 header onwards
  int link = 0;
};

// skipped: records with no 802.11 frame in them (another link type, a link header past the end).
inline bool ReadFrames(const std::string& path, std::vector<CapturedFrame>* out, int* skipped = nullptr) {
  char err[PCAP_ERRBUF_SIZE];
  pcap_t* p = pcap_open_offline(path.c_str(), err);
  if (!p) return false;
  int link = pcap_datalink(p);
  pcap_pkthdr* h;
  const u_char* data;
  while (pcap_next_ex(p, &h, &data) == 1) {
    std::size_t skip = 0;
    if (link == DLT_IEEE802_11_RADIO) {
      if (h->caplen < 4) {
        if (skipped != nullptr) ++*skipped;
        continue;
      }
      skip = sim::Le16(data + 2);
    } else if (link == DLT_PRISM_HEADER) {
      skip = 144;
    } else if (link != DLT_IEEE802_11) {
      if (skipped != nullptr) ++*skipped;
      continue;
    }
    if (skip > h->caplen) {
      if (skipped != nullptr) ++*skipped;
      continue;
    }
    out->push_back({sim::Bytes(data + skip, data + h->caplen), link});
  }
  pcap_close(p);
  return true;
}

}  // namespace worldtest
