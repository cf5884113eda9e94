// A rate-control bed: an adapter record with a hardware object header, rate control's records
// for one interface and one peer, synthetic completions, the packet log read back, and the
// machine's virtual clock.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include <platform/machine.h>

#include "kyr/kyr_pktlog.h"
#include "kyr/kyr_softc.h"
#include "kyr/kyr_tx.h"
#include "kyr_hal/kyr_desc.h"
#include "net80211/ieee80211_channel.h"
#include "rate_control/kyr_rate.h"
#include "winvista/mp_main.h"

namespace ratetest {

// One completion as the hardware layer decodes it.
struct Completion {
  UCHAR code;               // final rate code
  bool failed = false;      // retries exhausted
  UCHAR longretry = 0;
  signed char rssi = 0;     // ACK RSSI
  UCHAR antenna = 0;
  // Final rate from a later series: the final series index and the programmed series 0..2.
  ULONG final_series = 0;
  std::array<UCHAR, 3> codes{};
  std::array<UCHAR, 3> tries{};
};

// A decoded packet-log record.
struct Record {
  ULONG flags;
  USHORT type;
  ULONG time;
  std::vector<UCHAR> payload;
};

struct RateBed {
  // Mode and channel flags of the interface's first state change.
  explicit RateBed(ULONG mode = IEEE80211_MODE_11G, ULONG chanFlags = 0);
  ~RateBed();

  std::unique_ptr<plat::Machine> machine;
  kyr_osdev osdev{};
  kyr_hal hal{};
  std::unique_ptr<kyr_softc> sc;
  kyr_rate_vap* rv = nullptr;
  kyr_rate_node* rn = nullptr;
  kyr_node an{};
  std::vector<ULONG> defant;  // setdefantenna calls

  const kyr_rate_ctl_table* table() const { return rv->table; }
  void Dpc(const std::function<void()>& f) { machine->RunAsDpc("dpc", f); }
  // Moves the virtual clock by ms.
  void Advance(ULONG ms) { machine->RunFor((plat::VTime)ms * plat::kMs); }
  ULONG Now() { return MpGetUpTimeMs(); }

  void Select(ULONG mode, ULONG chanFlags, LONG fixrix = -1);
  ULONG Assoc(const std::vector<UCHAR>& rates);
  std::array<kyr_txseries, 4> Find(ULONG len = 1500, bool shortPreamble = false);
  void Complete(const Completion& c, ULONG opmode = 1);

  // Packet log: start, then every record read so far.
  void StartLog();
  std::vector<Record> Log();
};

}  // namespace ratetest
