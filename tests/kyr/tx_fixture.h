// An adapter record over the shared fake device object, with the 802.11 records, a rate table
// and a pool of the miniport's internal frame buffers, for the transmit tests.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <platform/machine.h>

#include "fakes/fake_hal.h"
#include "fakes/fake_hal_tx.h"
#include "fakes/fake_services.h"
#include "fakes/fake_tx_neighbours.h"
#include "kyr/kyr_core.h"
#include "kyr/kyr_softc.h"
#include "kyr/kyr_tx.h"
#include "net80211/ieee80211_crypto.h"
#include "net80211/ieee80211_var.h"
#include "winvista/mp_buffers.h"
#include "winvista/mp_main.h"
#include "winvista/mp_wbuf.h"

namespace kyrtest {

inline const char* ChipName(USHORT devid) {
  return devid == 0x3301 ? "KV3301" : devid == 0x3302 ? "KV3302" : "KV3303";
}
inline std::string ChipParamName(const testing::TestParamInfo<USHORT>& info) { return ChipName(info.param); }

// 802.11 header bytes of a frame (frame control first), padded with a body.
struct Frame {
  std::vector<UCHAR> bytes;
  ULONG priority = 0;
};

// Addresses of the test's own station and peer.
inline const UCHAR kOwnMac[6] = {0x02, 0x00, 0x4b, 0x56, 0x33, 0x02};
inline const UCHAR kPeerMac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
inline const UCHAR kGroupMac[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// A data frame header (type 0x08, subtype in fc0 bits 4-7) to addr1 and a body of body bytes.
Frame DataFrame(const UCHAR* addr1, ULONG body, UCHAR fc0 = 0x08, UCHAR fc1 = 0x01);
Frame MgmtFrame(UCHAR subtype, const UCHAR* addr1, ULONG body);
Frame CtlFrame(UCHAR subtype, ULONG len);

struct TxBed {
  explicit TxBed(USHORT devid = KYR_HAL_DEVID_KV3302, plat::Preempt preempt = plat::Preempt::Never,
                 std::uint64_t seed = 1);
  ~TxBed();

  std::unique_ptr<plat::Machine> machine;
  kyrfake::FakeHal hal;
  std::unique_ptr<kyr_softc> sc;
  kyr_osdev osdev{};
  ieee80211_sta_prefix sta{};
  ieee80211_ic* ic = &sta.Ic;
  ieee80211_vap* vap = &sta.Vap;
  kyr_vap kvap{};
  ieee80211_node ni{};
  kyr_node an{};
  kyr_rate_table rates{};
  std::unique_ptr<MP_ADAPTER> mp;
  std::vector<std::unique_ptr<MP_INTERNAL_BUFFER>> pool;
  std::vector<std::vector<UCHAR>> blocks;
  bool setup_done = false;

  void Passive(const std::function<void()>& f) { machine->RunPassive("test", f); }
  void Dpc(const std::function<void()>& f) { machine->RunAsDpc("dpc", f); }

  // kyr_tx_setup with this many frame buffers, at PASSIVE_LEVEL.
  NTSTATUS Setup(ULONG frames = 8);
  void Cleanup();

  // An internal frame buffer holding the frame, carrying a reference on the node.
  wbuf* MakeWbuf(const Frame& f);
  // kyr_tx_mgt_send / kyr_tx_send of a fresh buffer at DISPATCH_LEVEL.
  NTSTATUS SendMgt(const Frame& f, wbuf** out = nullptr);
  NTSTATUS SendData(const Frame& f, wbuf** out = nullptr);
  // The completion pass at DISPATCH_LEVEL, with every queue reported done.
  void Tasklet();
  // The first buffer of a frame still on a queue (not the held one), or NULL.
  kyr_buf* FirstBufOf(wbuf* wb) const;
  // The chip layer's status words on the frame's last descriptor.
  void Finish(wbuf* wb, const kyrfake::TxDone& done = {});
  // Status of the frame buffer's completion: -1 when it did not complete, and fails the test when
  // it completed more than once.
  long CompletedStatus(wbuf* wb) const;

  // Free transmit buffers and internal buffers back in their pools.
  size_t FreeTxBufs() const;
  size_t FreeInternal() const;
  // Every transmit buffer on exactly one list (free list or a queue), none twice.
  void ExpectBuffersAccountedFor() const;
};

}  // namespace kyrtest
