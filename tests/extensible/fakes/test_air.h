// Receive side of the test 802.11 layer: a radio on the medium that hands every beacon and probe
// response it hears to the station's BSS list, as the 802.11 layer's scan entries do (list lock
// held for writing around StaAddOrUpdateBssEntry). It can also send a probe request, built here
// from the world's own frame helpers.
#pragma once

#include <vector>

#include "extensible/sta_context.h"
#include "world/frame.h"
#include "world/medium.h"

namespace stafake {

class Air {
 public:
  Air(sim::Medium& medium, PSTA_CONTEXT station, int channel,
      sim::MacAddr address = sim::MacAddr{{0x00, 0x0b, 0x6b, 0x11, 0x22, 0x33}});
  ~Air();

  // Tunes the radio and points the radio record's current channel at a matching channel.
  void Tune(int channel);
  // A probe request from the radio; an empty SSID is the wildcard.
  void Probe(const std::string& ssid, const sim::MacAddr& bssid = sim::MacAddr::Broadcast());
  sim::Radio& radio() { return *radio_; }
  ieee80211_channel& channel() { return channel_; }

  struct Heard {
    NTSTATUS status;
    PSTA_BSS_ENTRY entry;
    sim::MacAddr transmitter;
    int signal_db;  // above the noise floor
  };
  const std::vector<Heard>& heard() const { return heard_; }

 private:
  void OnFrame(const sim::Bytes& frame, const sim::RxInfo& info);

  PSTA_CONTEXT station_;
  std::unique_ptr<sim::Radio> radio_;
  ieee80211_channel channel_{};
  std::vector<Heard> heard_;
};

}  // namespace stafake
