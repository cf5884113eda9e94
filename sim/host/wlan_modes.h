// The operating system's ways into the adapter's other modes, through the OIDs it issues and in
// the order its rules give: network monitor mode on a channel, ad hoc networks (start or join,
// leave), the power-save level, and the radio's software switch.
//
//   kvhost::Modes modes(*bed.adapter(), bed.machine());
//   modes.EnterMonitor(6);                          // reset to INIT, monitor mode, channel, filter
//   ...                                             // bed.adapter()->received(): raw frames
//   modes.LeaveMonitor();                           // extensible station again, after a reset
//   kvhost::AdhocResult r = modes.StartAdhoc({.ssid = "party"});   // joins or starts the IBSS
//   modes.LeaveAdhoc();                             // disconnect
//   modes.SetPowerSaveLevel(DOT11_POWER_SAVING_MAX_PSP);
//   modes.SetRadio(false);                          // software radio off, PHY state indicated
//
// Every call returns the final status of the request that decided it (the first one refused),
// and leaves the rest undone.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <platform/machine.h>

#include "host.h"

namespace kvhost {

// The packet filter a capture program sets in monitor mode: every data, management and control
// frame, raw.
inline constexpr ULONG kMonitorPacketFilter =
    NDIS_PACKET_TYPE_802_11_RAW_DATA | NDIS_PACKET_TYPE_802_11_RAW_MGMT | NDIS_PACKET_TYPE_802_11_PROMISCUOUS_DATA |
    NDIS_PACKET_TYPE_802_11_PROMISCUOUS_MGMT | NDIS_PACKET_TYPE_802_11_PROMISCUOUS_CTRL |
    NDIS_PACKET_TYPE_802_11_DIRECTED_DATA | NDIS_PACKET_TYPE_802_11_BROADCAST_DATA |
    NDIS_PACKET_TYPE_802_11_MULTICAST_DATA | NDIS_PACKET_TYPE_802_11_DIRECTED_MGMT |
    NDIS_PACKET_TYPE_802_11_BROADCAST_MGMT | NDIS_PACKET_TYPE_802_11_MULTICAST_MGMT |
    NDIS_PACKET_TYPE_802_11_DIRECTED_CTRL | NDIS_PACKET_TYPE_802_11_BROADCAST_CTRL;

// The filter of a connected station: its own, broadcast and multicast data and management frames.
inline constexpr ULONG kStationPacketFilter = NDIS_PACKET_TYPE_802_11_DIRECTED_DATA |
                                              NDIS_PACKET_TYPE_802_11_BROADCAST_DATA |
                                              NDIS_PACKET_TYPE_802_11_MULTICAST_DATA;

struct AdhocProfile {
  std::string ssid;
  // The IBSS to join (empty: any with the SSID, or a new one).
  std::vector<std::string> bssids;  // aa:bb:cc:dd:ee:ff
  ULONG packet_filter = kStationPacketFilter;
  // Longest wait for the connection's completion.
  plat::VTime timeout = 10 * plat::kSec;
};

struct AdhocResult {
  NDIS_STATUS status = NDIS_STATUS_FAILURE;  // of the request that decided it
  bool completed = false;                    // CONNECTION_COMPLETION seen
  ULONG completion_status = 0xFFFFFFFFu;     // its uStatus (0 success)
  std::string bssid;                         // CONNECTION_START's ad hoc BSSID
};

class Modes {
 public:
  Modes(HostAdapter& adapter, plat::Machine& machine) : adapter_(adapter), machine_(machine) {}

  // Back to INIT (disconnect when connected, then a PHY and MAC reset with the default MIB), the
  // monitor operation mode, the channel and the raw packet filter.
  NDIS_STATUS EnterMonitor(ULONG channel, ULONG packet_filter = kMonitorPacketFilter);
  // The extensible station mode again, then the reset that puts its defaults in place.
  NDIS_STATUS LeaveMonitor();
  // Moves a monitor on to another channel.
  NDIS_STATUS SetChannel(ULONG channel);

  // Desired BSS type independent, the SSID (and BSSIDs), open authentication, no cipher, the
  // packet filter, then the connect request; waits for the connection's completion.
  AdhocResult StartAdhoc(const AdhocProfile& profile);
  // The disconnect request, then the BSS type back to infrastructure.
  NDIS_STATUS LeaveAdhoc();

  // OID_DOT11_POWER_MGMT_REQUEST: DOT11_POWER_SAVING_NO_POWER_SAVING, _FAST_PSP, _MAX_PSP,
  // _MAXIMUM_LEVEL.
  NDIS_STATUS SetPowerSaveLevel(ULONG level);
  std::optional<ULONG> PowerSaveLevel();

  // OID_DOT11_NIC_POWER_STATE, then waits for the PHY state change that reports it.
  NDIS_STATUS SetRadio(bool on, plat::VTime timeout = 2 * plat::kSec);
  // Whether the PHY is powered: msDot11NICPowerState and msDot11HardwarePHYState both on.
  std::optional<bool> RadioOn();

  std::optional<ULONG> OperationMode();
  // The dot11 reset the operating system issues before a mode change (PHY and MAC, default MIB).
  NDIS_STATUS Reset();

 private:
  // Runs the machine until pred holds or timeout of virtual time passed.
  bool WaitFor(const std::function<bool()>& pred, plat::VTime timeout);
  bool connected_ = false;  // a connect request of ours was accepted and not yet followed by a disconnect
  HostAdapter& adapter_;
  plat::Machine& machine_;
};

// "aa:bb:cc:dd:ee:ff" from six bytes.
std::string MacText(const UCHAR* mac);

}  // namespace kvhost
