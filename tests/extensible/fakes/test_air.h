// Receive side of the test 802.11 layer: a radio on the medium that hands every beacon and probe
// response it hears to the station's BSS list, as the 802.11 layer's scan entries do (list lock
// held for writing around StaAddOrUpdateBssEntry). It can also send a probe request, built here
// from the world's own frame helpers.
//
// In IBSS mode it also keeps the radio record's node table as the 802.11 layer's beacon input
// does: every beacon or probe response with the IBSS bit refreshes (or adds) its transmitter's
// node, reaches StaAdhocPeerBeacon and completes a pending join of that IBSS; authentication and
// deauthentication frames to the radio reach the station; and the frames the station sends
// through the test layer (deauthentication, authentication, probe requests) go on the air.
#pragma once

#include <deque>
#include <vector>

#include "extensible/sta_context.h"
#include "fakes/test_layer.h"
#include "net80211/ieee80211_node.h"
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
  void EnableIbss();
  // The node of a transmitter heard in IBSS mode, or NULL.
  ieee80211_node* NodeOf(const sim::MacAddr& address);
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
  struct IbssNode {
    ieee80211_node ni;
    std::vector<UCHAR> elements;
  };
  void OnFrame(const sim::Bytes& frame, const sim::RxInfo& info);
  void OnIbssFrame(const std::vector<UCHAR>& frame, int signal_db);
  void SendOnAir(const Frame& f);

  PSTA_CONTEXT station_;
  std::unique_ptr<sim::Radio> radio_;
  ieee80211_channel channel_{};
  std::vector<Heard> heard_;
  bool ibss_ = false;
  bool join_pending_ = false;
  std::deque<IbssNode> nodes_;
};

}  // namespace stafake
