// Fakes of the services the 802.11 foundation calls in the driver core, the miniport, the
// station and the later 802.11 modules, with the state tests inspect.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "extensible/sta_context.h"
#include "net80211/ieee80211_hw.h"
#include "net80211/ieee80211_var.h"

struct kyr_node {
  ieee80211_node* ni;
};
struct kyr_vap {
  ieee80211_vap* vap;
};

namespace fake {

struct KeyCacheEntry {
  bool valid = false;
  int type = 0;  // 0 WEP, 1 AES-OCB, 2 AES-CCM, 3 CKIP, 4 TKIP, 5 clear
  int len = 0;
  std::array<UCHAR, 16> key{};
  std::array<UCHAR, 6> mac{};
  bool has_mac = false;
};

struct World {
  // Driver core.
  ieee80211_regdomain_info reg{};
  NTSTATUS vap_create_status = STATUS_SUCCESS;
  NTSTATUS init_status = STATUS_SUCCESS;
  NTSTATUS reset_status = STATUS_SUCCESS;
  NTSTATUS set_country_status = STATUS_SUCCESS;
  std::set<int> country_channels_disallowed;  // IEEE numbers marked 0x10 by a country change
  ULONG wow_capable = 0;
  ULONG wow_events = 0;       // kyr_wow_set_events / kyr_wow_get_events
  ULONG wow_reason = 0;       // kyr_wow_get_wake_reason
  ULONG hw_radio = 1, sw_radio = 1;
  ULONG max_mpdu = 2346;
  ULONG diversity = 2;
  int node_alloc_failures = 0;  // the next n driver-core node allocations fail
  int init_calls = 0, reset_calls = 0, vap_create_calls = 0, vap_detach_calls = 0;
  std::vector<ULONG> vap_create_modes;
  std::vector<int> tuned;  // IEEE numbers handed to kyr_set_channel, in order
  std::vector<std::string> debug;
  int live_kyr_nodes = 0;
  int freed_under_table_lock = 0;  // node frees that ran with the node table write-held

  // Key cache.
  std::map<int, KeyCacheEntry> cache;
  std::set<int> used_index;
  int key_index_limit = 64;  // indices 4..limit-1 are free for key-mapping keys
  bool key_set_fails = false;
  std::function<void()> on_key_set;  // run by each key-cache write (another context meanwhile)
  int key_set_calls = 0, key_delete_calls = 0;
  std::vector<int> deleted_index;

  // Miniport.
  std::map<void*, size_t> allocations;
  int alloc_calls = 0;
  int fail_alloc_at = -1;  // the allocation with this ordinal (from 0) fails
  std::vector<std::pair<NDIS_STATUS, std::vector<UCHAR>>> indications;
  int wbuf_releases = 0;
  std::vector<MP_ADAPTER*> flushed;

  // Later 802.11 modules and the station.
  std::array<ULONG, 5> pwrsave_args{};
  int pwrsave_attach_calls = 0, pwrsave_detach_calls = 0;
  struct MicFailure {
    ULONG key_index;
    BOOLEAN default_key;
  };
  std::vector<MicFailure> mic_failures;

  // Driver-core services of the management frames.
  std::vector<LONG> beacon_syncs;  // RSSI of each kyr_beacon_sync
  int newchwidth_calls = 0;
  std::vector<std::vector<UCHAR>> quiet_elements;
  ULONGLONG rx_tsf = 0;  // what kyr_extend_rx_tsf answers
  UCHAR resync_flag = 0;
  ULONG addba_request_result = 0;
  struct Addba {
    UCHAR token;
    USHORT param, timeout, seq;
  };
  std::vector<Addba> addba_requests;
  std::vector<std::pair<USHORT, USHORT>> addba_responses;  // status, parameter set
  std::vector<std::pair<USHORT, USHORT>> delbas;            // parameter set, reason
  USHORT addba_setup_param = 0x1002, addba_setup_timeout = 0, addba_setup_seq = 0x0640;
  UCHAR addba_resp_token = 7;
  USHORT addba_resp_status = 0;
  int newassoc_calls = 0;
  int pwrsave_awake_calls = 0;
  std::vector<ULONG> updateslot_calls;


  // Power save.
  int tim_unicast = 0, tim_mcast = 0;

  // Station.
  struct AuthResponse {
    USHORT alg, seq, status;
    std::vector<UCHAR> challenge;
    bool has_challenge;
  };
  std::vector<AuthResponse> auth_responses;
  struct AssocResponse {
    USHORT capinfo, status, aid;
    std::vector<UCHAR> ies;
  };
  std::vector<AssocResponse> assoc_responses;
  // What StaAssocResponseReceived does besides recording: the station's processing of the
  // elements (unset: nothing).
  std::function<void(ieee80211_node*, const UCHAR*, ULONG)> on_assoc_response;
  std::vector<USHORT> deauths, disassocs;
  std::vector<NDIS_STATUS> join_completes;
  std::vector<ieee80211_node*> adhoc_beacons;
  std::vector<ieee80211_node*> adhoc_join_completes;
  std::vector<std::pair<USHORT, USHORT>> adhoc_auths;
  std::vector<USHORT> adhoc_left;
};

World& world();
void Reset();

// Registry group 2 at its defaults, stored at the field widths.
ieee80211_config DefaultConfig();

}  // namespace fake
