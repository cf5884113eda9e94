// An adapter record over the shared fake device object with its receive side (fake_hal_rx.h),
// the 802.11 records and peers, and the receive path's neighbours faked (fake_rx_neighbours.h).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <platform/machine.h>

#include "fakes/fake_hal.h"
#include "fakes/fake_hal_rx.h"
#include "fakes/fake_rx_neighbours.h"
#include "fakes/fake_services.h"
#include "kyr/kyr_core.h"
#include "kyr/kyr_pktlog.h"
#include "kyr/kyr_recv.h"
#include "kyr/kyr_softc.h"
#include "net80211/ieee80211_crypto.h"
#include "net80211/ieee80211_node.h"
#include "net80211/ieee80211_var.h"

namespace kyrtest {

inline const char* ChipName(USHORT devid) {
  return devid == 0x3301 ? "KV3301" : devid == 0x3302 ? "KV3302" : "KV3303";
}
inline std::string ChipParamName(const testing::TestParamInfo<USHORT>& info) { return ChipName(info.param); }

inline const UCHAR kOwnMac[6] = {0x02, 0x00, 0x4b, 0x56, 0x33, 0x02};
inline const UCHAR kApMac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
inline const UCHAR kPeerMac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x66};
inline const UCHAR kStrangerMac[6] = {0x00, 0x77, 0x77, 0x77, 0x77, 0x77};

// A frame of `len` bytes (without FCS): header with fc0, addr1 own, addr2 from, addr3 from.
std::vector<UCHAR> FrameFrom(const UCHAR* from, size_t len, UCHAR fc0 = 0x08);

// Cipher templates as the 802.11 layer registers them (index and lengths; no operations).
extern const ieee80211_cipher kWep, kTkip, kCcmp, kNone;

inline kyrfake::RxFrame Rx(std::vector<UCHAR> bytes) {
  kyrfake::RxFrame f;
  f.bytes = std::move(bytes);
  return f;
}

// A peer known to the node lookup, with its driver-core record.
struct Peer {
  ieee80211_node ni{};
  kyr_node an{};
};

struct RxBed {
  explicit RxBed(USHORT devid = KYR_HAL_DEVID_KV3302, ULONG opmode = IEEE80211_OPMODE_STATION,
                 plat::Preempt preempt = plat::Preempt::Never, std::uint64_t seed = 1);
  ~RxBed();

  std::unique_ptr<plat::Machine> machine;
  kyrfake::FakeHal hal;
  std::unique_ptr<kyrfake::RxHal> rx;
  std::unique_ptr<kyr_softc> sc;
  kyr_osdev osdev{};
  ieee80211_sta_prefix sta{};
  ieee80211_ic* ic = &sta.Ic;
  ieee80211_vap* vap = &sta.Vap;
  kyr_vap kvap{};
  std::vector<std::unique_ptr<Peer>> peers;
  bool init_done = false;
  bool log_started = false;

  void Passive(const std::function<void()>& f) { machine->RunPassive("test", f); }
  void Dpc(const std::function<void()>& f) { machine->RunAsDpc("dpc", f); }

  // kyr_rx_init with this many buffers, then kyr_startrecv.
  NTSTATUS Init(ULONG count = 8);
  // Packet logging on over the driver-wide ring; the records written since.
  void StartLog();
  ULONG LogRecords() const;
  // A peer the node lookup finds by its address (one reference: the table's).
  Peer& AddPeer(const UCHAR* mac);
  // Fill one descriptor and run the receive upcall; the tasklet's result.
  NTSTATUS Receive(const kyrfake::RxFrame& f);
  NTSTATUS Upcall();
  // Every buffer: on the list once, or up with the fake 802.11 layer; none lost.
  void ExpectBuffersAccountedFor() const;
  size_t ListLength() const;
  std::uint64_t Stat(int index) const { return sc->modestats[sc->curmode][index]; }
};

}  // namespace kyrtest
