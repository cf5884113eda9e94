// The radio medium: radios attach, tune, transmit and hear each other with per-link signal and loss.
//
// Timing follows the 802.11 DCF on the machine's virtual clock: a radio with a queued frame waits
// for the channel to be idle for DIFS plus a random backoff of slots drawn from its contention window,
// sends the frame for its air time at the given rate, and (for a unicast frame) the addressed radio
// answers with an ACK after SIFS. A missing ACK doubles the contention window and retries the frame
// up to the retry limit. Radios whose backoff ends in the same slot collide and no one hears them;
// a group or no-ACK frame is sent once, collided or not, since its sender cannot tell.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <platform/machine.h>

#include "world/frame.h"

namespace sim {

struct TxParams {
  int rate = 2;             // 500 kb/s units
  int power_dbm = 15;
  int retry_limit = 7;      // retransmissions after the first attempt
  bool short_preamble = false;
  bool no_ack = false;      // send a unicast frame without waiting for an ACK
  bool stamp_tsf = false;   // write the sender's TSF into bytes 24..31 when the frame goes on air
};

struct TxStatus {
  bool ok = false;          // acknowledged (unicast) or sent (group / no_ack)
  bool acked = false;
  int retries = 0;          // retransmissions used
  int ack_signal_dbm = 0;   // signal of the ACK at the sender, when acked
  bool dropped = false;     // never sent: flushed, radio off or detached
};

struct RxInfo {
  int channel = 0;
  int freq_mhz = 0;
  int rate = 0;             // 500 kb/s units
  int signal_dbm = 0;
  int noise_dbm = 0;
  std::uint64_t tsf = 0;    // receiver's TSF (us) when the first bit arrived
  plat::VTime start = 0;    // virtual time of the first bit
  bool short_preamble = false;
};

// A frame as it went on the air, for taps.
struct AirFrame {
  const Bytes* frame = nullptr;
  int channel = 0;
  int rate = 0;
  int power_dbm = 0;
  std::uint64_t tsf = 0;    // sender's TSF at the first bit
  plat::VTime start = 0;
  bool short_preamble = false;
  bool collided = false;
  int sender_id = 0;
};

struct MediumOptions {
  double default_path_loss_db = 50;
  double noise_floor_dbm = -95;
  double noise_stddev_db = 0;     // Gaussian spread added to every link's signal
  double sensitivity_dbm = -90;   // frames weaker than this are not heard
  // Reception by rate: a frame or ACK is heard down to the sensitivity of its rate
  // (Medium::MinSignal, -94 dBm at 1 Mb/s up to -65 dBm at 54 Mb/s) instead of sensitivity_dbm,
  // so a longer link loses the fast rates first; off: every rate is heard down to sensitivity_dbm.
  bool rate_sensitivity = false;
  bool short_slot = true;         // 9 us slots in 2.4 GHz (20 us otherwise); 5 GHz always 9 us
  int cw_min = 15;
  int cw_max = 1023;
  int ack_power_dbm = 15;
};

class Medium;

// Handlers by id, in the order they were added. Copy on write: a snapshot taken before calling
// them stays whole while a handler adds or removes others.
template <class F>
class HandlerList {
 public:
  using List = std::vector<std::pair<int, std::shared_ptr<const F>>>;
  int Add(F f) {
    auto next = std::make_shared<List>(list_ ? *list_ : List{});
    next->emplace_back(next_id_, std::make_shared<const F>(std::move(f)));
    list_ = std::move(next);
    return next_id_++;
  }
  void Remove(int id) {
    if (!list_) return;
    auto next = std::make_shared<List>(*list_);
    std::erase_if(*next, [id](const auto& e) { return e.first == id; });
    list_ = next->empty() ? nullptr : std::move(next);
  }
  bool empty() const { return list_ == nullptr; }
  std::shared_ptr<const List> Snapshot() const { return list_; }

 private:
  std::shared_ptr<const List> list_;
  int next_id_ = 1;
};

class Radio {
 public:
  using RxHandler = std::function<void(const Bytes& frame, const RxInfo& info)>;
  using TxDone = std::function<void(const TxStatus& status)>;

  ~Radio();
  Radio(const Radio&) = delete;
  Radio& operator=(const Radio&) = delete;

  int id() const { return id_; }
  const std::string& name() const { return name_; }

  // Tunes to a channel (2.4 GHz 1..14 or a 5 GHz channel); false and unchanged when it does not exist.
  bool Tune(int channel);
  int channel() const { return channel_; }
  // The radio acknowledges unicast frames addressed to this address.
  void SetAddress(const MacAddr& address) { address_ = address; }
  const MacAddr& address() const { return address_; }
  // A radio that is off neither hears nor sends; its queue is dropped.
  void SetEnabled(bool on);
  bool enabled() const { return enabled_; }
  // Also deliver ACKs (frames addressed to anyone are always delivered).
  void SetMonitor(bool on) { monitor_ = on; }

  void OnReceive(RxHandler handler) {
    rx_ = handler ? std::make_shared<const RxHandler>(std::move(handler)) : nullptr;
  }
  // Queues a frame (header and body, no FCS). False when the radio is off or not tuned.
  bool Transmit(Bytes frame, const TxParams& params, TxDone done = {});
  std::size_t pending() const { return queue_.size(); }
  // An empty buffer, with the capacity of a frame this medium has finished with when it has one:
  // a frame built in it and handed to Transmit spares an allocation.
  Bytes SpareBuffer();
  // Drops every queued frame that is not on the air yet (their TxDone reports dropped).
  void Flush();
  // Drops the queued frames (not on the air yet) that match; returns how many.
  std::size_t CancelIf(const std::function<bool(const Bytes& frame)>& match);

  // 64-bit TSF in microseconds, running with the virtual clock.
  std::uint64_t Tsf() const;
  void SetTsf(std::uint64_t tsf);

  struct Counters {
    std::uint64_t tx_frames = 0, tx_attempts = 0, tx_failed = 0, rx_frames = 0, acks_sent = 0, collisions = 0;
  };
  const Counters& counters() const { return counters_; }

  // Every frame this radio hears (including ACKs), after its receive handler; for capture taps.
  int AddTap(RxHandler tap);
  void RemoveTap(int id);

 private:
  friend class Medium;
  Radio(Medium* medium, int id, std::string name, const MacAddr& address);

  struct Request {
    Bytes frame;
    TxParams params;
    TxDone done;
  };

  Medium* medium_;
  int id_;
  std::string name_;
  MacAddr address_;
  int channel_ = 0;
  bool enabled_ = true;
  bool monitor_ = false;
  std::shared_ptr<const RxHandler> rx_;  // shared: a handler replaced while it runs lives on
  HandlerList<RxHandler> taps_;
  std::deque<Request> queue_;
  bool on_air_ = false;
  int cw_;
  int backoff_ = -1;        // slots left; -1 when not drawn yet
  int retries_ = 0;
  plat::VTime ready_at_ = 0;  // when the head frame became eligible
  std::int64_t tsf_offset_us_ = 0;
  Counters counters_;
};

class Medium {
 public:
  explicit Medium(plat::Machine& machine, MediumOptions options = {});
  ~Medium();
  Medium(const Medium&) = delete;
  Medium& operator=(const Medium&) = delete;

  // Attaches a radio (untuned until Tune). The radio detaches when destroyed; it must not outlive
  // the medium.
  std::unique_ptr<Radio> Attach(std::string name, const MacAddr& address);

  // Path loss in dB between two radios (both directions).
  void SetPathLoss(const Radio& a, const Radio& b, double db);
  double PathLoss(const Radio& a, const Radio& b) const;
  // Probability that a frame from `from` is not heard by `to` (one direction).
  void SetLoss(const Radio& from, const Radio& to, double probability);

  using Tap = std::function<void(const AirFrame&)>;
  // Every frame on the medium (all channels), including ACKs.
  int AddTap(Tap tap);
  void RemoveTap(int id);

  const MediumOptions& options() const { return options_; }
  plat::Machine& machine() { return machine_; }

  // Air time of an MPDU of `length` bytes without FCS at a rate (500 kb/s units).
  static plat::VTime AirTime(std::size_t length, int rate, bool short_preamble, bool five_ghz);
  // Rate of the ACK answering a frame sent at `rate`.
  static int AckRate(int rate);
  // Sensitivity (dBm) of a rate (500 kb/s units) with reception by rate: typical DSSS/CCK
  // receiver levels and the OFDM minimum input levels; rates outside them have none (-1000).
  static double MinSignal(int rate);
  plat::VTime Sifs(int channel) const;
  plat::VTime Slot(int channel) const;
  plat::VTime Difs(int channel) const { return Sifs(channel) + 2 * Slot(channel); }

 private:
  friend class Radio;
  struct ChannelState {
    bool busy = false;
    plat::VTime idle_since = 0;
    plat::EventId event = 0;
    bool event_queued = false;
  };

  // One access of the channel: the frames that went on the air together.
  struct Flight {
    struct Tx {
      int sender = 0;
      Bytes frame;
      TxParams params;
      std::uint64_t tsf = 0;
      bool needs_ack = false;
      MacAddr ra;
    };
    int channel = 0;
    bool collided = false;
    std::vector<Tx> txs;
    plat::VTime start = 0, end = 0, done = 0;
    int ack_from = 0;
    bool acked = false;
    int ack_signal = 0;
    plat::EventId event = 0;  // the delivery or the ACK's end, while queued
  };

  void Detach(Radio* r);
  void Kick(int channel);
  void Schedule(int channel);
  void Access(int channel);
  void Deliver(Flight& f);
  void Complete(Flight& f);
  void Delivered(Flight* f);
  Flight* NewFlight();
  void EndFlight(Flight* f);
  template <class F>
  void ForEachRadio(F&& f);
  template <class Out>
  void Contenders(int channel, Out& out);
  plat::VTime ContentionStart(const Radio& r, const ChannelState& cs, int channel) const;
  double PathLoss(int a, int b) const;
  bool Hears(int from, int to, int power_dbm, int* signal_dbm, int rate = 0);
  double Gaussian();
  Radio* Find(int id) const;

  plat::Machine& machine_;
  MediumOptions options_;
  int next_id_ = 1;
  std::map<int, Radio*> radios_;
  std::map<int, ChannelState> channels_;
  std::map<std::pair<int, int>, double> path_loss_;
  std::map<std::pair<int, int>, double> loss_;
  HandlerList<Tap> taps_;
  std::vector<std::unique_ptr<Flight>> flights_;  // on the air or waiting for their ACK
  std::vector<std::unique_ptr<Flight>> spare_flights_;
  std::vector<Bytes> spare_frames_;  // buffers of frames done with, for the next copies
  void Recycle(Bytes frame);
  Bytes Spare();
  Bytes ack_;
};

}  // namespace sim
