// Fakes of the services the miniport calls below and beside it: the driver core, the hardware
// layer's stubs, the USB start hook, the 802.11 layer, the station (fake_station.cpp, left out
// where the real station is linked), and the send and receive paths. Each fake records its call
// and can be told to fail.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "extensible/sta_api.h"
#include "kyr/winvista/kyr_hw.h"
#include "kyr_hal/kyr_hal_api.h"
#include "net80211/ieee80211_config.h"
#include "net80211/ieee80211_var.h"
#include "winvista/mp_main.h"
#include "winvista/mp_registry.h"

namespace fake {

// Size of the receive buffers the faked driver core asks for (3,852 rounded up to a cache line).
constexpr ULONG kRxBufferSize = 3904;

struct State {
  std::vector<std::string> calls;
  // Name of a faked call -> status it returns instead of success.
  std::map<std::string, NTSTATUS> fail;
  // Violations of the lower layers' contracts seen by the fakes.
  std::vector<std::string> violations;

  bool attached = false;
  bool started = false;
  bool sendCreated = false;
  bool recvCreated = false;
  ULONG hwRadio = 1;
  BOOLEAN startFlag = FALSE, stopFlag = FALSE;  // last kyr_hw_start / kyr_hw_stop flags
  ULONG pnpFlagsSeen = 0xFFFFFFFFu;  // the flags word Hw11QueryPnpCapabilities was handed
  ULONG swRadio = 0;
  UCHAR mac[6] = {0x00, 0x0B, 0x6B, 0x11, 0x22, 0x33};
  ULONG preattachErrorCode = 0;
  ULONG preattachErrorValue = 0;
  NTSTATUS restartAnswer = 0;
  // Statuses handed out by successive Hw11Reset calls (then success).
  std::vector<NTSTATUS> resetStatuses;
  // The transport's good transfers (kyr_hw_device_progress), and its fault kinds for the next
  // hang check (kyr_hw_take_device_faults, taken once).
  ULONG deviceProgress = 0;
  ULONG deviceFaults = 0;
  PMP_ADAPTER adapter = nullptr;  // the adapter the station belongs to
  // Scan gate and connection requests: scans handed to the 802.11 layer (and what to do when
  // one starts), request ids and length the station got, device register writes.
  std::vector<std::vector<UCHAR>> scanRequests;
  std::function<void()> onStartScan;
  std::vector<PVOID> staScanIds;
  ULONG staScanLength = 0;
  std::vector<std::pair<ULONG, ULONG>> regWrites;

  // Copies the registry groups received.
  MP_ADAPTER_CONFIG group0{};
  STA_REG_PARAMS group1{};
  ieee80211_config group2{};
  kyr_config group3{};
  kyr_hal_params group4{};

  // Fragments handed to kyr_tx_start_dma.
  struct Dma {
    wbuf* wb;
    std::vector<std::vector<UCHAR>> frags;
  };
  std::vector<Dma> dma;
  NTSTATUS dmaStatus = 0;
  std::vector<std::pair<wbuf*, ULONG>> completed;  // ieee80211_complete_wbuf: buffer, status
  std::vector<wbuf*> rxReturned;
  std::vector<ieee80211_node*> nodesReleased;

  // Driver core and 802.11 data path.
  UCHAR txCoalescing = 0;
  ULONG txFrames = 0;                       // frame count given to kyr_tx_setup
  std::vector<wbuf*> ring;                   // the receive buffers of kyr_rx_init
  std::deque<wbuf*> ringFree;                // of those, the ones the driver core may fill
  std::vector<wbuf*> transmitted;            // buffers handed to ieee80211_vap_transmit
  std::vector<std::vector<UCHAR>> transmittedBytes;  // their frames when handed over
  std::deque<wbuf*> outstanding;             // of those, taken (answer 0) and not yet completed
  std::function<NTSTATUS(wbuf*)> onTransmit;  // its answer (default: taken, 0)
  std::function<void()> onTxComplete;        // kyr_hw_tx_complete
  std::function<void()> onRxProcess;         // kyr_hw_rx_process
  ULONG scanTxAllowed = 1;
  bool staCanSend = true;
  NDIS_STATUS staSendFilter = NDIS_STATUS_NOT_RECOGNIZED;
  std::vector<ULONGLONG> ageings;  // ieee80211_defrag_age

  std::function<void()> onRadioEnable;  // inside kyr_radio_enable (the radio work item)
  ULONG antennas = 2;                    // entries of the driver core's antenna lists
  ULONG staValue = 0;                    // what the fake station's scalar queries answer
  std::function<void()> onHw11Reset;
  std::function<void()> onSurpriseRemoval;  // inside StaHandleSurpriseRemoval
  std::function<void()> onStopScan;
};

State& S();
void Reset();
bool Called(const std::string& name);
// Records the call; the configured failure status, or success.
NTSTATUS Call(const std::string& name);
// Index of the first call with that name, or -1.
int IndexOf(const std::string& name);
// The driver core completes the n oldest outstanding frames with the status bits (0: sent).
void CompleteOutstanding(size_t n, ULONG status);
// The driver core fills a free buffer of its ring with a received frame (NULL when none is free).
wbuf* TakeRxBuffer(const std::vector<UCHAR>& frame, LONG rssi = 40, ULONG rate = 108, ULONG status = 0);

}  // namespace fake
