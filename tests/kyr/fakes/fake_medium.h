// Medium mode of the shared fake device object: the transmit queues go on a sim::Radio.
//
//   sim::Medium medium(machine);
//   auto radio = medium.Attach("kyr", own_mac);
//   radio->Tune(1);
//   kyrfake::MediumHal air(hal, *radio, machine, sc);   // sc: the adapter record
//
// StartTxDma hands every frame of the queue's descriptor chain that is neither done nor already
// on its way to the radio: its segments in order (the 802.11 layer's header pad left out), at
// series 0's rate (the rate code mapped through the adapter's current rate table) with series
// 0's tries, without ACK when the descriptor says so. When the medium reports the frame's fate,
// the status words of its last descriptor are written as a chip layer writes them (sent, or
// excessive retries; the retries used; the ACK's signal above the noise floor as RSSI), the
// queue's done bit is raised for GetTxIntrQueue, the queue's list head moves to that descriptor,
// and the transmit tasklet runs as the transmit-done upcall would. StopTxDma forgets the frames
// of the queue still in flight (the drain completes them). NumTxPending counts the frames on
// their way. The control words come from WriteDescriptorWords (installed here too).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include <platform/machine.h>

#include "fake_hal.h"
#include "world/medium.h"

struct kyr_softc;
struct kyr_desc;

namespace kyrfake {

class MediumHal {
 public:
  MediumHal(FakeHal& hal, sim::Radio& radio, plat::Machine& machine, kyr_softc* sc);
  ~MediumHal();

  struct Sent {
    sim::Bytes frame;
    sim::TxParams params;
    sim::TxStatus status;
    bool finished = false;
  };
  // Every frame handed to the radio, in order.
  const std::vector<std::shared_ptr<Sent>>& sent() const { return sent_; }
  // Whether the tasklet runs after each completion (a test may run it itself).
  bool run_tasklet = true;
  int tasklets = 0;

 private:
  struct InFlight {
    ULONG queue;
    kyr_desc* first;
    kyr_desc* last;
    std::shared_ptr<Sent> record;
    bool cancelled = false;
  };
  void Pump(ULONG q);
  void Done(const std::shared_ptr<InFlight>& f, const sim::TxStatus& st);

  FakeHal& hal_;
  sim::Radio& radio_;
  plat::Machine& machine_;
  kyr_softc* sc_;
  std::array<kyr_desc*, 10> txdp_{};
  ULONG done_mask_ = 0;
  std::vector<std::shared_ptr<InFlight>> inflight_;
  std::vector<std::shared_ptr<Sent>> sent_;
  std::shared_ptr<bool> alive_;
};

}  // namespace kyrfake
