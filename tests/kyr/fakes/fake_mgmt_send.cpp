// The 802.11 layer's action and BlockAckReq senders (see fake_mgmt_send.h).
#include "fake_mgmt_send.h"

#include "kyr/kyr_softc.h"
#include "kyr/winvista/kyr_hw.h"
#include "net80211/ieee80211_mgmt.h"
#include "net80211/ieee80211_node.h"
#include "net80211/ieee80211_var.h"

namespace kyrfake {
// The list lives as long as the process, so a test has to clear what earlier ones left.
std::vector<SentAction>& Actions() {
  static std::vector<SentAction> v;
  return v;
}
std::vector<SentBar>& Bars() {
  static std::vector<SentBar> v;
  return v;
}
}  // namespace kyrfake

NTSTATUS ieee80211_send_action(ieee80211_node* ni, const ieee80211_action_req* req) {
  kyrfake::SentAction a{req->category, req->action, req->tid, 0, 0, 0, ni->ni_ic->ic_cwm_width};
  // Only an ADDBA request asks the driver core for param, timeout and seqctl; for other actions
  // they are recorded as 0.
  if (req->category == IEEE80211_ACTION_CAT_BA && req->action == IEEE80211_ACTION_BA_ADDBA_REQUEST)
    kyr_addba_request_setup(ieee80211_ic_to_softc(ni->ni_ic), ni, (UCHAR)req->tid, &a.param, &a.timeout, &a.seqctl);
  kyrfake::Actions().push_back(a);
  return STATUS_SUCCESS;
}

// The node is not recorded, so requests to different peers differ only by tid and start.
NTSTATUS ieee80211_send_bar(ieee80211_node*, UCHAR tid, USHORT start) {
  kyrfake::Bars().push_back({tid, start});
  return STATUS_SUCCESS;
}
