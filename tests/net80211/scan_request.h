// Builds DOT11_SCAN_REQUEST_V2 buffers the way the operating system lays them out: the fixed
// part, then in ucBuffer the SSID entries, the extra elements and one PHY-type entry.
#pragma once

#include <platform/dot11.h>

#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace n80test {

// Turns a plan with usable defaults into one contiguous scan request, so that a caller sets just
// the fields it cares about. ScanRequest first gathers the variable part, noting the offset of
// each section, then puts the fixed part in front and fills in offsets and counts. The offsets
// count from ucBuffer, not from the start of the request.
struct PhyInfo {
  ULONG probe_delay = 0;
  ULONG min_time = 20, max_time = 60;
  ULONG description = 1;  // 1 logical channel numbers, else centre frequencies
  std::vector<ULONG> channels;
  BOOLEAN use_parameters = TRUE;
};

struct ScanRequestPlan {
  ULONG type = 1;  // active
  BOOLEAN restricted = FALSE;
  // One zero-length SSID entry by default, which is not the same as an empty list.
  std::vector<std::string> ssids = {""};
  std::vector<UCHAR> ies;
  std::optional<PhyInfo> phy;
  UCHAR bssid[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
};

class ScanRequest {
 public:
  explicit ScanRequest(const ScanRequestPlan& s) {
    const ULONG fixed = offsetof(DOT11_SCAN_REQUEST_V2, ucBuffer);
    std::vector<UCHAR> var;
    const ULONG ssid_off = 0;
    for (const std::string& n : s.ssids) {
      DOT11_SSID e{};
      e.uSSIDLength = static_cast<ULONG>(n.size());
      // The copy stops at the 32 bytes the field holds, but uSSIDLength keeps the full size: a
      // 33-byte name gives length 33.
      std::memcpy(e.ucSSID, n.data(), n.size() > 32 ? 32 : n.size());
      const auto* b = reinterpret_cast<const UCHAR*>(&e);
      var.insert(var.end(), b, b + sizeof(e));
    }
    const ULONG ie_off = static_cast<ULONG>(var.size());
    var.insert(var.end(), s.ies.begin(), s.ies.end());
    while (var.size() % 4) var.push_back(0);
    // Padded to a multiple of 4. One SSID entry (36 bytes) and 5 element bytes end at 41, so this
    // becomes 44, while uIEsLength stays 5.
    const ULONG phy_off = static_cast<ULONG>(var.size());
    if (s.phy) {
      DOT11_PHY_TYPE_INFO p{};
      p.dot11PhyType = static_cast<DOT11_PHY_TYPE>(6);
      p.bUseParameters = s.phy->use_parameters;
      p.uProbeDelay = s.phy->probe_delay;
      p.uMinChannelTime = s.phy->min_time;
      p.uMaxChannelTime = s.phy->max_time;
      p.ChDescriptionType = static_cast<CH_DESCRIPTION_TYPE>(s.phy->description);
      // In bytes, not channels: three channels give 12.
      p.uChannelListSize = static_cast<ULONG>(s.phy->channels.size() * 4);
      const auto* b = reinterpret_cast<const UCHAR*>(&p);
      // Stops where the channel list begins, so the numbers appended next land in
      // ucChannelListBuffer.
      var.insert(var.end(), b, b + offsetof(DOT11_PHY_TYPE_INFO, ucChannelListBuffer));
      for (ULONG c : s.phy->channels) {
        const auto* cb = reinterpret_cast<const UCHAR*>(&c);
        var.insert(var.end(), cb, cb + 4);
      }
    }
    bytes_.assign(fixed, 0);
    bytes_.insert(bytes_.end(), var.begin(), var.end());
    // A short variable part could leave the buffer smaller than the structure that get() casts it
    // to.
    if (bytes_.size() < sizeof(DOT11_SCAN_REQUEST_V2)) bytes_.resize(sizeof(DOT11_SCAN_REQUEST_V2));
    DOT11_SCAN_REQUEST_V2* r = get();
    r->dot11BSSType = static_cast<DOT11_BSS_TYPE>(3);
    std::memcpy(r->dot11BSSID, s.bssid, 6);
    r->dot11ScanType = static_cast<DOT11_SCAN_TYPE>(s.type);
    r->bRestrictedScan = s.restricted;
    r->udot11SSIDsOffset = ssid_off;
    r->uNumOfdot11SSIDs = static_cast<ULONG>(s.ssids.size());
    r->uIEsOffset = ie_off;
    r->uIEsLength = static_cast<ULONG>(s.ies.size());
    r->uPhyTypeInfosOffset = phy_off;
    r->uNumOfPhyTypeInfos = s.phy ? 1 : 0;
  }
  // Points into bytes_, so it is valid only as long as this object.
  DOT11_SCAN_REQUEST_V2* get() { return reinterpret_cast<DOT11_SCAN_REQUEST_V2*>(bytes_.data()); }
  ULONG length() const { return static_cast<ULONG>(bytes_.size()); }

 private:
  std::vector<UCHAR> bytes_;
};

}  // namespace n80test
