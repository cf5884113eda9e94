// Fakes of what the 802.11 data path calls beside and below it: the miniport's frame buffers of the
// receive, split receive, own-NBL and NDIS send kinds (storage of their own with the kinds'
// operations), the miniport's indications, the driver core's data transmit and LED hook, the scan
// engine's home-channel and activity calls, the key lookup and the power-save calls of the data
// path. The state is what tests inspect; fake::Reset clears it too.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <vector>

#include <platform/dot11.h>

#include "net80211/ieee80211_var.h"
#include "winvista/mp_wbuf.h"

namespace fake {

// One frame the 802.11 layer indicated.
struct Indication {
  std::vector<UCHAR> bytes;  // the whole chain
  bool raw = false;
  ULONGLONG tstamp = 0;
  int buffers = 0;  // buffers in the chain
  bool qos = false;
  ULONG tid = 0;
  LONG rssi = 0;
  ULONG rate = 0;
  ULONG kind = 0;  // WBUF_KIND_RECV or WBUF_KIND_RECV_SPLIT of the first buffer
};

// One data frame the driver core's data transmit took, as encapsulated.
struct DataSend {
  std::vector<UCHAR> bytes;
  ULONG priority = 0;
  ULONG flags = 0;
  ieee80211_node* node = nullptr;
};

struct DataWorld {
  // Power save.
  BOOLEAN sleep_pending = FALSE;
  std::vector<ULONG> wakeups;
  int txq_drained = 0;
  std::vector<ULONG> null_completes;
  int resleeps = 0;
  // Driver core.
  std::vector<ULONG> led_bytes;
  ULONGLONG ticks = 1000;
  std::vector<DataSend> data_sent;
  NTSTATUS tx_send_status = STATUS_SUCCESS;  // a failure makes kyr_tx_send fail the frame
  ULONG tx_status = 0;                       // status bits the completion reports
  ULONG tx_retries = 0;
  bool hold_data = false;                    // keep taken frames in `held` instead of completing
  bool on_air = false;                       // taken frames go on the bridge's radio (completed by the medium)
  std::vector<wbuf*> held;
  // Miniport.
  std::vector<Indication> indications;
  int own_nbl_limit = 1 << 30;  // own-NBL buffers that can still be allocated
  int split_limit = 1 << 30;    // split buffers that can still be allocated
  int rx_out = 0, split_out = 0, own_out = 0, send_out = 0;  // buffers not yet given back
  struct Completed {
    std::vector<UCHAR> bytes;
    ULONG status;
  };
  std::vector<Completed> send_completed;  // NDIS send kind frames completed towards the send path
};

DataWorld& data();
void ResetData();

// The peer's key-mapping key counts as installed (the node is made when missing), as the key
// requests leave it; ClearMappingKeys undoes every one.
void SetMappingKey(ieee80211_vap* vap, const UCHAR* mac);
void ClearMappingKeys(ieee80211_vap* vap);
// The scan engine's view of the radio (home channel) and its last noted data activity.
void SetOnHomeChannel(ieee80211_ic* ic, bool home);
LONG ScanActivity(ieee80211_ic* ic);

// A receive-kind buffer of the driver core's ring holding `frame`.
wbuf* RxFrame(const std::vector<UCHAR>& frame, LONG rssi = 40, ULONG rate = 108, ULONG status = 0);
// An NDIS-send-kind frame from the operating system with `headroom` bytes of backfill.
wbuf* TxFrame(const std::vector<UCHAR>& frame, ULONG user_priority = 0, ULONG exemption = 0, ULONG headroom = 12);
// The miniport's split receive and own-NBL buffers (MpWbufAlloc of those kinds); NULL for others,
// above 3,852 bytes or past the limits.
wbuf* AllocDataBuffer(ULONG kind, ULONG size);
// Hands a received buffer to the frame input as the driver core's receive tasklet does: with the
// node of address 2 (a reference held for the call), else through the BSS node. At DISPATCH_LEVEL.
void TaskletInput(ieee80211_ic* ic, wbuf* wb);
// Bytes of a buffer chain.
std::vector<UCHAR> ChainBytes(const wbuf* wb);

}  // namespace fake
