// The bridge below the 802.11 layer: the driver core's management send (kyr_tx_mgt_send) and its
// receive hand-off, either recording (unit tests) or over a sim::Radio on a medium (world tests).
// The internal frame buffers the senders take are the miniport's 2,500-byte blocks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "net80211/ieee80211_var.h"
#include "world/medium.h"

namespace n80test {

struct SentFrame {
  std::vector<UCHAR> bytes;  // as handed over (before the chip's encryption)
  ULONG flags = 0;           // wbuf flags
  ieee80211_node* node = nullptr;
  USHORT fc() const { return static_cast<USHORT>(bytes[0] | (bytes[1] << 8)); }
  UCHAR subtype() const { return bytes[0] & 0xF0; }
};

struct BridgeState {
  std::vector<SentFrame> sent;
  NTSTATUS tx_status = STATUS_SUCCESS;  // a failure makes kyr_tx_mgt_send fail every frame
  int free_buffers = 64;                // internal buffers the miniport has left
  int buffers_out = 0;                  // internal buffers taken and not completed
  ieee80211_ic* ic = nullptr;
  std::unique_ptr<sim::Radio> radio;    // set by Attach: frames go on the air
  int tx_rate = 2;
  std::function<void(const SentFrame&)> on_send;  // after each frame is recorded
};

BridgeState& bridge();
// Back to recording, no radio, all buffers free.
void ResetBridge();

// Puts the bridge on the medium: a radio with the interface's address on the channel; what it
// hears goes through the receive hand-off to the radio record.
void AttachBridge(sim::Medium& medium, ieee80211_ic* ic, int channel);
void DetachBridge();

// The driver core's receive hand-off, at DISPATCH_LEVEL: the node by address 2 (or the BSS node),
// then the 802.11 frame input. rssi: dB above the noise floor; rstamp: the receive time stamp (us).
// On the home channel (fake::SetOnHomeChannel) the input passes a station only frames of its BSS.
void Deliver(ieee80211_ic* ic, const std::vector<UCHAR>& frame, LONG rssi = 40, ULONG rstamp = 0);

}  // namespace n80test
