// Fakes of the 802.11 layer's action and BlockAckReq senders for the driver-core tests of
// aggregation and the channel-width manager: each records what it was asked to send. An ADDBA
// request gets its parameters from the driver core as the 802.11 layer's sender does.
#pragma once

#include <platform/nt.h>

#include <vector>

namespace kyrfake {

struct SentAction {
  UCHAR category, action;
  ULONG tid;
  USHORT param, timeout, seqctl;  // of an ADDBA request
  ULONG width;                     // of a channel-width notification: the radio's width then
};
struct SentBar {
  UCHAR tid;
  USHORT start;
};
std::vector<SentAction>& Actions();
std::vector<SentBar>& Bars();

}  // namespace kyrfake
