// Fakes of the services the miniport calls below and beside it: the driver core, the hardware
// layer's stubs, the USB start hook, the 802.11 layer, the station, and the send and receive
// paths. Each fake records its call and can be told to fail.
#pragma once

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

struct _STA_CONTEXT {
  ieee80211_ic ic;
  ieee80211_vap vap;
  PMP_ADAPTER adapter;
};

namespace fake {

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
  ULONG swRadio = 0;
  UCHAR mac[6] = {0x00, 0x0B, 0x6B, 0x11, 0x22, 0x33};
  ULONG preattachErrorCode = 0;
  ULONG preattachErrorValue = 0;
  NTSTATUS restartAnswer = 0;
  // Statuses handed out by successive Hw11Reset calls (then success).
  std::vector<NTSTATUS> resetStatuses;
  PMP_ADAPTER adapter = nullptr;  // the adapter the station belongs to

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
  std::vector<PMP_TX_CONTEXT> txCompleted;

  std::function<void()> onRadioWorkItem;
  std::function<void()> onHw11Reset;
  std::function<void()> onStopScan;
};

State& S();
void Reset();
bool Called(const std::string& name);
// Index of the first call with that name, or -1.
int IndexOf(const std::string& name);

}  // namespace fake
