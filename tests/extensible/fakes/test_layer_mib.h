// The 802.11 layer's MIB requests (PHY and MAC objects, keys, statistics) as the station and the
// miniport's OID handlers see them: each records its call ("Name" or "Name:argument"), answers
// with a knob, and the keys, power modes and sets handed down are kept for the tests. It stands
// below both the real station (tests/extensible) and the miniport with a fake station
// (tests/winvista), so it keeps its own record.
#pragma once

#include <platform/dot11.h>
#include <platform/ndis.h>

#include <map>
#include <string>
#include <vector>

#include "net80211/ieee80211_hw.h"
#include "net80211/ieee80211_oids.h"

namespace mibfake {

struct Key {
  std::vector<UCHAR> mac;
  ULONG index = 0;      // default keys: the index; key-mapping keys: the direction
  BOOLEAN is_static = FALSE;
  ULONG cipher = 0;
  ULONG length = 0;
  std::vector<UCHAR> material;
};

struct Mib {
  std::vector<std::string> calls;
  // Name of a faked call -> the status it answers instead of its usual one.
  std::map<std::string, NDIS_STATUS> fail;
  // PHY list where the radio record has no Hw11 context (a fake station).
  std::vector<ULONG> phy_types{HW11_PHY_TYPE_HRDSSS, HW11_PHY_TYPE_ERP};
  ULONG current_phy_id = 0;
  ULONG channel = 6;
  ULONG frequency = 2437;
  UCHAR multi_domain_implemented = 0;
  UCHAR multi_domain_enabled = 0;
  UCHAR country[3] = {'U', 'S', ' '};
  std::vector<UCHAR> multicast;  // 6-byte addresses
  std::vector<UCHAR> additional_ie;
  BOOLEAN qos_implemented = TRUE;
  ULONG recv_sensitivity_entries = 3;  // entries in total of the list
  ULONG reg_domains = 2;
  ULONG statistics_phys = 1;
  std::vector<Key> default_keys;
  std::vector<Key> mapping_keys;
  std::vector<DOT11_POWER_MGMT_MODE> power_modes;
  std::vector<std::vector<UCHAR>> mac_addresses;
  ULONG auth_algorithm = 0;
  ULONG default_key_id = 0;
  ULONG rts = 2346, frag = 2346, beacon = 100, atim = 0, packet_filter = 0;
  ULONG stats_resets = 0;
};

Mib& M();
void Reset();
bool Called(const std::string& name);
int Count(const std::string& name);

}  // namespace mibfake
