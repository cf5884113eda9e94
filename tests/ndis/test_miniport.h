// A small NDIS 6.0 Native 802.11 miniport used to prove the NDIS services and the host.
#pragma once

#include <platform/ndis.h>

#include <string>
#include <vector>

namespace tmp {

// Behaviour a test can choose before the calls are made.
struct Knobs {
  bool complete_sends_at_once = true;  // complete in the send handler, else keep for CompleteSends
  bool pend_scan = true;               // OID_DOT11_SCAN_REQUEST pends, completed by a 10 ms timer
  bool scan_timer = true;              // false: the pended scan waits for CompletePendingOid
  bool surprise_remove_ok = true;
  NDIS_STATUS restart_status = NDIS_STATUS_SUCCESS;
  bool fail_general_attributes = false;
  bool pend_reset = false;  // reset pends until CompleteReset; one asked for meanwhile is refused
  // OID_DOT11_ENUM_BSS_LIST: these bytes (cut to the buffer) and this status.
  std::vector<UCHAR> bss_list = std::vector<UCHAR>(12, 0);
  NDIS_STATUS bss_list_status = NDIS_STATUS_SUCCESS;
};

struct State {
  NDIS_HANDLE driver = nullptr;
  NDIS_HANDLE adapter = nullptr;
  NDIS_HANDLE nbl_pool = nullptr, nb_pool = nullptr;
  std::vector<PNET_BUFFER_LIST> pending_sends;
  PNDIS_OID_REQUEST pending_oid = nullptr;
  NDIS_MINIPORT_TIMER scan_timer{};
  ULONG packet_filter = 0;
  // Registry reads at initialisation: -1 when absent or of another type.
  long long int_value = -1, hex_value = -1;
  std::string name_value;
  std::vector<UCHAR> network_address;
  ULONG loads = 0;  // "LoadCount" read and written back + 1
  // Receive lists and their state.
  static constexpr int kRx = 4;
  PNET_BUFFER_LIST rx[kRx] = {};
  bool rx_out[kRx] = {};
  UCHAR rx_data[kRx][64] = {};
  PMDL rx_mdl[kRx] = {};
  DOT11_EXTSTA_RECV_CONTEXT rx_ctx[kRx] = {};
  int returns = 0;
  int pnp_surprise = 0;
  int resets = 0;
  bool reset_pending = false;
};

Knobs& knobs();
State& state();
void ResetAll();

NTSTATUS DriverEntry(PDRIVER_OBJECT driver_object, PUNICODE_STRING registry_path);

// At DISPATCH_LEVEL: complete the kept sends with `status`.
void CompleteSends(NDIS_STATUS status);
// At DISPATCH_LEVEL: indicate `count` free receive lists (QoS priority in 802.1Q info).
int IndicateFrames(int count, bool resources, UCHAR priority = 0);
// Completes the pending OID request (any IRQL up to DISPATCH).
void CompletePendingOid(NDIS_STATUS status);
int FreeRx();
// At DISPATCH_LEVEL: completes the pended reset with NdisMResetComplete.
void CompleteReset(NDIS_STATUS status);

}  // namespace tmp
