/*
 * Simulates shared radio channels as events on the machine's clock. Transmit puts a frame in its
 * radio's queue and kicks the channel; Schedule then sets one access event at the earliest
 * contention start, and Access turns the winners into a Flight. Delivered hands the frames to taps
 * and receivers at the end of their air time, and Complete settles the senders, at once or after
 * the ACK, and schedules the channel again. The head request stays queued while its copy is on the
 * air, so a retry can reuse it. Handlers may change radios as they run, so state is settled or
 * looked up again around those calls.
 */
#include "world/medium.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

namespace sim {

using plat::kUs;
using plat::VTime;

Radio::Radio(Medium* medium, int id, std::string name, const MacAddr& address)
    : medium_(medium), id_(id), name_(std::move(name)), address_(address), cw_(medium->options().cw_min) {}

// medium_ is null here when the medium was destroyed first, and there is then nothing to detach
// from.
Radio::~Radio() {
  if (medium_) medium_->Detach(this);
}

// The queue survives a retune, but the backoff is drawn afresh for the new channel. The old
// channel is kicked as well because its access event may have been timed for this radio. A frame
// already on the air finishes on the old channel, and Complete then kicks the new one.
bool Radio::Tune(int channel) {
  if (ChannelFrequency(channel) == 0) return false;
  int old = channel_;
  channel_ = channel;
  backoff_ = -1;
  if (medium_) {
    ready_at_ = medium_->machine().Now();
    if (old != 0 && old != channel) medium_->Kick(old);
    medium_->Kick(channel);
  }
  return true;
}

void Radio::SetEnabled(bool on) {
  if (!on) Flush();
  enabled_ = on;
  // The kick serves both directions: switched off, the radio leaves the contenders; switched on,
  // it waits from now.
  if (medium_ && channel_ != 0) {
    ready_at_ = medium_->machine().Now();
    medium_->Kick(channel_);
  }
}

// A false return drops the frame without calling `done`. Ten bytes is the least accepted, the
// length of an ACK without FCS.
bool Radio::Transmit(Bytes frame, const TxParams& params, TxDone done) {
  if (!medium_ || !enabled_ || channel_ == 0 || frame.size() < 10) return false;
  // Only a frame that becomes the head starts a new wait. Behind another frame, it must not
  // disturb the backoff or retry count of the one already contending.
  if (queue_.empty()) {
    ready_at_ = medium_->machine().Now();
    backoff_ = -1;
    retries_ = 0;
  }
  queue_.push_back(Request{std::move(frame), params, std::move(done)});
  medium_->Kick(channel_);
  return true;
}

void Radio::Flush() {
  std::vector<TxDone> dropped;
  // The head of the queue is the frame on the air, and Complete still needs its request for the
  // retry or the report, so it is kept.
  std::size_t keep = on_air_ ? 1 : 0;
  while (queue_.size() > keep) {
    if (queue_.back().done) dropped.push_back(std::move(queue_.back().done));
    queue_.pop_back();
  }
  if (!on_air_) {
    backoff_ = -1;
    retries_ = 0;
  }
  TxStatus st;
  st.dropped = true;
  // Requests were taken from the back, so walking the callbacks in reverse reports them in queue
  // order. They run after the queue is settled, since a callback may queue new frames.
  for (auto it = dropped.rbegin(); it != dropped.rend(); ++it) (*it)(st);
}

std::size_t Radio::CancelIf(const std::function<bool(const Bytes&)>& match) {
  std::vector<TxDone> dropped;
  std::size_t removed = 0;
  for (std::size_t i = on_air_ ? 1 : 0; i < queue_.size();) {
    if (!match(queue_[i].frame)) {
      ++i;
      continue;
    }
    if (queue_[i].done) dropped.push_back(std::move(queue_[i].done));
    queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(i));
    ++removed;
    // The head can only be removed when it is not on the air. Its successor starts with a new
    // backoff, no retries and a wait counted from now.
    if (i == 0) {
      backoff_ = -1;
      retries_ = 0;
      if (medium_) ready_at_ = medium_->machine().Now();
    }
  }
  TxStatus st;
  st.dropped = true;
  for (auto& d : dropped) d(st);
  if (removed && medium_ && channel_ != 0) medium_->Kick(channel_);
  return removed;
}

std::uint64_t Radio::Tsf() const {
  VTime now = medium_ ? medium_->machine().Now() : 0;
  return static_cast<std::uint64_t>(now / kUs + tsf_offset_us_);
}

// Stores the distance from the virtual clock, which may be negative: setting 1000 at 5000 us
// stores -4000, and at 6000 us Tsf gives 2000.
void Radio::SetTsf(std::uint64_t tsf) {
  VTime now = medium_ ? medium_->machine().Now() : 0;
  tsf_offset_us_ = static_cast<std::int64_t>(tsf) - now / kUs;
}

int Radio::AddTap(RxHandler tap) { return taps_.Add(std::move(tap)); }

void Radio::RemoveTap(int id) { taps_.Remove(id); }

Medium::Medium(plat::Machine& machine, MediumOptions options) : machine_(machine), options_(options) {}

// Queued events capture this medium and its flights, so they are cancelled before either goes
// away. Clearing medium_ lets a remaining radio's own methods see that the medium is gone.
Medium::~Medium() {
  for (auto& [ch, cs] : channels_)
    if (cs.event_queued) machine_.Cancel(cs.event);
  for (auto& f : flights_)
    if (f->event != 0) machine_.Cancel(f->event);
  for (auto& [id, r] : radios_) r->medium_ = nullptr;
}

std::unique_ptr<Radio> Medium::Attach(std::string name, const MacAddr& address) {
  // Ids start at 1 and are not reused, so a flight may hold the id of a destroyed radio without
  // finding another one, and 0 can mean that no radio answered.
  int id = next_id_++;
  std::unique_ptr<Radio> r(new Radio(this, id, std::move(name), address));
  radios_[id] = r.get();
  return r;
}

void Medium::Detach(Radio* r) {
  // Erased before the kick, so that the rescheduling no longer counts this radio as a contender.
  radios_.erase(r->id());
  if (r->channel_ != 0) Kick(r->channel_);
}

Radio* Medium::Find(int id) const {
  auto it = radios_.find(id);
  return it == radios_.end() ? nullptr : it->second;
}

void Medium::SetPathLoss(const Radio& a, const Radio& b, double db) {
  // The smaller id goes first, so both directions of a link share one entry. SetLoss keeps the
  // order of its ids instead and so covers one direction.
  path_loss_[{std::min(a.id(), b.id()), std::max(a.id(), b.id())}] = db;
}

double Medium::PathLoss(int a, int b) const {
  auto it = path_loss_.find({std::min(a, b), std::max(a, b)});
  return it == path_loss_.end() ? options_.default_path_loss_db : it->second;
}

double Medium::PathLoss(const Radio& a, const Radio& b) const { return PathLoss(a.id(), b.id()); }

void Medium::SetLoss(const Radio& from, const Radio& to, double probability) {
  loss_[{from.id(), to.id()}] = probability;
}

int Medium::AddTap(Tap tap) { return taps_.Add(std::move(tap)); }

void Medium::RemoveTap(int id) { taps_.Remove(id); }

VTime Medium::AirTime(std::size_t length, int rate, bool short_preamble, bool five_ghz) {
  std::size_t bits = 8 * (length + 4);  // with FCS
  if (IsOfdmRate(rate)) {
    std::size_t per_symbol = static_cast<std::size_t>(rate) * 2;  // data bits per 4 us symbol
    // Adds 16 service and 6 tail bits and rounds up to whole symbols. A 10-byte ACK at rate 12 has
    // 112 bits with FCS: (134 + 23) / 24 gives 6 symbols, so 20 + 24 + 6 = 50 us in 2.4 GHz and 44
    // us in 5 GHz.
    std::size_t symbols = (16 + bits + 6 + per_symbol - 1) / per_symbol;
    VTime us = 20 + 4 * static_cast<VTime>(symbols) + (five_ghz ? 0 : 6);
    return us * kUs;
  }
  if (rate <= 0) rate = 2;
  // 1 Mb/s exists only with the long preamble, so the short one is ignored at rate 2.
  VTime preamble = (short_preamble && rate != 2) ? 96 : 192;
  // Rates count 500 kb/s, so twice the bits over the rate is microseconds, rounded up: 112 bits at
  // rate 11 take 21 us.
  VTime payload = static_cast<VTime>((bits * 2 + static_cast<std::size_t>(rate) - 1) / static_cast<std::size_t>(rate));
  return (preamble + payload) * kUs;
}

int Medium::AckRate(int rate) {
  // Takes the highest of 24, 12 and 6 Mb/s that is not above the frame's rate: 108 gives 48, 36
  // gives 24, 18 gives 12. The OFDM test comes first because the numbers interleave: 22 is CCK and
  // gets 4.
  if (IsOfdmRate(rate)) return rate >= 48 ? 48 : rate >= 24 ? 24 : 12;
  return rate >= 4 ? 4 : 2;
}

VTime Medium::Sifs(int channel) const { return (Is5GHzChannel(channel) ? 16 : 10) * kUs; }

VTime Medium::Slot(int channel) const {
  return ((Is5GHzChannel(channel) || options_.short_slot) ? 9 : 20) * kUs;
}

double Medium::Gaussian() {
  // Box-Muller transform of two uniform draws into one normal value; the lower bound keeps log
  // away from zero.
  double u1 = std::max(machine_.RandomUnit(), 1e-12), u2 = machine_.RandomUnit();
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(2 * 3.14159265358979323846 * u2);
}

double Medium::MinSignal(int rate) {
  // Typical 802.11b/g receiver sensitivities: DSSS/CCK gains from its spreading and coding, so each
  // rate of the mixed 11g order 1, 2, 5.5, 11, 6, 9 ... 54 Mb/s needs a stronger signal than the one
  // below it. OFDM: the 802.11a/g minimum input levels.
  switch (rate) {
    case 2: return -94;     // DSSS 1 Mb/s
    case 4: return -91;     // DSSS 2 Mb/s
    case 11: return -89;    // CCK 5.5 Mb/s
    case 22: return -86;    // CCK 11 Mb/s
    case 12: return -82;    // OFDM 6 Mb/s
    case 18: return -81;
    case 24: return -79;
    case 36: return -77;
    case 48: return -74;
    case 72: return -70;
    case 96: return -66;
    case 108: return -65;
    // Marks a rate without a level of its own; Hears compares against this value to fall back to
    // the flat floor.
    default: return -1000;
  }
}

bool Medium::Hears(int from, int to, int power_dbm, int* signal_dbm, int rate) {
  // At 15 dBm over a 50 dB path the signal is -35 dBm. The rounded value is stored even when the
  // frame is then not heard, while the floor is compared with the unrounded one.
  double s = power_dbm - PathLoss(from, to);
  if (options_.noise_stddev_db > 0) s += options_.noise_stddev_db * Gaussian();
  *signal_dbm = static_cast<int>(std::lround(s));
  // By rate, the rate's own level decides; otherwise (and for a rate without one) the flat floor.
  const double floor = options_.rate_sensitivity && MinSignal(rate) > -1000 ? MinSignal(rate) : options_.sensitivity_dbm;
  if (s < floor) return false;
  auto it = loss_.find({from, to});
  // A random number is drawn only for links with a positive loss, so a link without one leaves the
  // machine's random sequence alone.
  if (it != loss_.end() && it->second > 0 && machine_.RandomUnit() < it->second) return false;
  return true;
}

void Medium::Kick(int channel) {
  if (channel != 0) Schedule(channel);
}

VTime Medium::ContentionStart(const Radio& r, const ChannelState& cs, int channel) const {
  // Needs a backoff already drawn, since -1 would shorten the wait. With 9 us slots in 2.4 GHz,
  // DIFS is 10 + 2 * 9 = 28 us, so a backoff of 5 starts 28 + 45 = 73 us after the later of
  // channel idle and frame ready.
  return std::max(cs.idle_since, r.ready_at_) + Difs(channel) + r.backoff_ * Slot(channel);
}

namespace {

// A short list kept in place, spilling to the heap only past N.
template <class T, std::size_t N>
class SmallList {
 public:
  void push_back(T v) {
    if (n_ < N) {
      fixed_[n_++] = std::move(v);
    } else {
      // On the first element past N the in-place ones move to the vector, so the elements stay
      // contiguous and begin() can switch storage by count alone. Pointers taken earlier no longer
      // refer to the list's elements.
      if (more_.empty()) more_.assign(std::make_move_iterator(fixed_), std::make_move_iterator(fixed_ + N));
      more_.push_back(std::move(v));
      ++n_;
    }
  }
  std::size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  T* begin() { return n_ <= N ? fixed_ : more_.data(); }
  T* end() { return begin() + n_; }

 private:
  T fixed_[N]{};
  std::vector<T> more_;
  std::size_t n_ = 0;
};

}  // namespace

template <class Out>
void Medium::Contenders(int channel, Out& out) {
  for (auto& [id, r] : radios_)
    if (r->channel_ == channel && r->enabled_ && !r->queue_.empty() && !r->on_air_) out.push_back(r);
}

// Calls f(id, radio) for the radios attached when it starts, in id order, skipping any that
// detach meanwhile.
template <class F>
void Medium::ForEachRadio(F&& f) {
  // The ids are copied first because f may run handlers that attach or destroy radios, which would
  // upset iteration over the map.
  SmallList<int, 16> ids;
  for (auto& [id, r] : radios_) ids.push_back(id);
  for (int id : ids)
    if (Radio* r = Find(id)) f(id, r);
}

void Medium::Recycle(Bytes frame) {
  // At most 16 buffers are kept, and one without capacity would save nothing.
  if (spare_frames_.size() < 16 && frame.capacity() != 0) spare_frames_.push_back(std::move(frame));
}

Bytes Medium::Spare() {
  if (spare_frames_.empty()) return {};
  Bytes b = std::move(spare_frames_.back());
  spare_frames_.pop_back();
  b.clear();
  return b;
}

Bytes Radio::SpareBuffer() { return medium_ ? medium_->Spare() : Bytes{}; }

Medium::Flight* Medium::NewFlight() {
  std::unique_ptr<Flight> f;
  if (!spare_flights_.empty()) {
    f = std::move(spare_flights_.back());
    spare_flights_.pop_back();
  } else {
    f = std::make_unique<Flight>();
  }
  // Events capture the returned pointer. It stays valid as flights_ grows or shrinks, because the
  // vector moves the owning pointers and not the flights.
  flights_.push_back(std::move(f));
  return flights_.back().get();
}

// The flight's records and frame buffers serve the next flights.
void Medium::EndFlight(Flight* f) {
  auto it = std::find_if(flights_.begin(), flights_.end(), [f](const auto& p) { return p.get() == f; });
  if (it == flights_.end()) return;
  std::unique_ptr<Flight> done = std::move(*it);
  flights_.erase(it);
  for (auto& tx : done->txs) Recycle(std::move(tx.frame));
  if (spare_flights_.size() < 4) {
    // The vector is set aside while the other fields return to their defaults, so its capacity
    // survives but no ACK result leaks into the next flight.
    std::vector<Flight::Tx> txs = std::move(done->txs);
    txs.clear();
    *done = Flight{};
    done->txs = std::move(txs);
    spare_flights_.push_back(std::move(done));
  }
}

void Medium::Schedule(int channel) {
  auto& cs = channels_[channel];
  // A channel has at most one access event. Any change among its contenders replaces it, as the
  // earliest start may have moved.
  if (cs.event_queued) {
    machine_.Cancel(cs.event);
    cs.event_queued = false;
  }
  // Nothing is timed during a flight; Complete clears busy and calls Schedule again.
  if (cs.busy) return;
  VTime best = std::numeric_limits<VTime>::max();
  SmallList<Radio*, 8> contenders;
  Contenders(channel, contenders);
  for (Radio* r : contenders) {
    // Drawn only when unset, so a countdown frozen by another radio's frame resumes with its
    // remaining slots.
    if (r->backoff_ < 0) r->backoff_ = static_cast<int>(machine_.RandomBelow(static_cast<std::uint64_t>(r->cw_) + 1));
    best = std::min(best, ContentionStart(*r, cs, channel));
  }
  if (best == std::numeric_limits<VTime>::max()) return;
  best = std::max(best, machine_.Now());
  cs.event = machine_.At(best, "medium.access", [this, channel] {
    // Cleared first, because Access may call Schedule, which would otherwise cancel the event now
    // running.
    channels_[channel].event_queued = false;
    Access(channel);
  });
  cs.event_queued = true;
}

void Medium::Access(int channel) {
  auto& cs = channels_[channel];
  VTime now = machine_.Now();
  SmallList<Radio*, 8> winners, contenders;
  Contenders(channel, contenders);
  for (Radio* r : contenders) {
    if (r->backoff_ < 0) continue;
    VTime start = ContentionStart(*r, cs, channel);
    if (start <= now) {
      winners.push_back(r);
    } else {
      // Freeze: count the slots that passed since this radio's DIFS ended.
      VTime base = std::max(cs.idle_since, r->ready_at_) + Difs(channel);
      // Only whole slots count: with a backoff of 7 and 9 us slots, 27 us past the base leave 4.
      // After the winners' flight the radio waits DIFS again and then these remaining slots.
      if (now > base) r->backoff_ = std::max(0, r->backoff_ - static_cast<int>((now - base) / Slot(channel)));
      r->ready_at_ = std::max(r->ready_at_, cs.idle_since);
    }
  }
  if (winners.empty()) {
    Schedule(channel);
    return;
  }
  cs.busy = true;
  bool collided = winners.size() > 1;
  bool five = Is5GHzChannel(channel);
  Flight* flight = NewFlight();
  flight->channel = channel;
  flight->collided = collided;
  VTime end = now;
  for (Radio* r : winners) {
    auto& req = r->queue_.front();
    // From here Flush and CancelIf leave the head request alone and Contenders skips this radio,
    // until Complete clears the flag.
    r->on_air_ = true;
    r->counters_.tx_attempts++;
    // Stamped at access and not when queued, so the time includes the wait for the channel, and a
    // retry gets a new stamp. The lowest byte goes first, at offset 24.
    if (req.params.stamp_tsf && req.frame.size() >= 32) {
      std::uint64_t tsf = r->Tsf();
      for (int i = 0; i < 8; ++i) req.frame[24 + i] = static_cast<std::uint8_t>(tsf >> (8 * i));
    }
    Flight::Tx tx;
    tx.sender = r->id();
    // The flight sends its own copy, since the queued frame must remain for a retry.
    tx.frame = Spare();
    tx.frame.assign(req.frame.begin(), req.frame.end());
    tx.params = req.params;
    tx.tsf = r->Tsf();
    auto v = FrameView::Parse(tx.frame);
    // Control frames other than PS-Poll get no ACK, nor does a frame that does not parse.
    bool unicast = v && !v->a1.IsGroup() && !req.params.no_ack &&
                   (v->type != wifi::kTypeCtl || v->subtype == wifi::kPsPoll);
    tx.needs_ack = unicast;
    if (v) tx.ra = v->a1;
    // Colliding frames can differ in length; the channel stays taken until the longest one ends.
    end = std::max(end, now + AirTime(tx.frame.size(), req.params.rate, req.params.short_preamble, five));
    flight->txs.push_back(std::move(tx));
  }
  flight->start = now;
  flight->end = end;
  bool any_ack = false;
  for (auto& tx : flight->txs) any_ack |= tx.needs_ack;
  // The wait is added even if no ACK will come, since the sender must wait that long to notice. In
  // 2.4 GHz, a frame at rate 108 is answered at rate 48: 10 us SIFS plus 34 us of ACK.
  VTime ack_air = AirTime(10, AckRate(flight->txs.front().params.rate), false, five);
  flight->done = any_ack ? end + Sifs(channel) + ack_air : end;
  flight->event = machine_.At(end, "medium.deliver", [this, flight] { Delivered(flight); });
}

void Medium::Delivered(Flight* f) {
  // The event has fired, so the destructor must not cancel it.
  f->event = 0;
  Deliver(*f);
  if (f->done == f->end) {
    Complete(*f);
    EndFlight(f);
    return;
  }
  f->event = machine_.At(f->done, "medium.ack", [this, f] {
    f->event = 0;
    Complete(*f);
    EndFlight(f);
  });
}

void Medium::Deliver(Flight& f) {
  for (auto& tx : f.txs) {
    AirFrame af;
    af.frame = &tx.frame;
    af.channel = f.channel;
    af.rate = tx.params.rate;
    af.power_dbm = tx.params.power_dbm;
    af.tsf = tx.tsf;
    af.start = f.start;
    af.short_preamble = tx.params.short_preamble;
    af.collided = f.collided;
    af.sender_id = tx.sender;
    if (auto taps = taps_.Snapshot())
      for (auto& [tid, tap] : *taps) (*tap)(af);
  }
  // Taps have seen the collided frames, but no radio receives them. Past this point the flight
  // holds exactly one frame.
  if (f.collided) return;
  auto& tx = f.txs.front();
  ForEachRadio([&](int id, Radio* r) {
    if (id == tx.sender || r->channel_ != f.channel || !r->enabled_) return;
    int signal = 0;
    if (!Hears(tx.sender, id, tx.params.power_dbm, &signal, tx.params.rate)) return;
    RxInfo info;
    info.channel = f.channel;
    info.freq_mhz = ChannelFrequency(f.channel);
    info.rate = tx.params.rate;
    info.signal_dbm = signal;
    info.noise_dbm = static_cast<int>(options_.noise_floor_dbm);
    info.start = f.start;
    // The clock is read at the end of the frame, so the air time is taken off to give the first
    // bit.
    info.tsf = r->Tsf() - static_cast<std::uint64_t>((f.end - f.start) / kUs);
    info.short_preamble = tx.params.short_preamble;
    r->counters_.rx_frames++;
    // The first match in id order answers, so two radios sharing an address do not both send an
    // ACK. This is settled before the receive handler runs, which could retune or destroy the
    // radio.
    if (tx.needs_ack && !f.ack_from && r->address_ == tx.ra) {
      f.ack_from = id;
      r->counters_.acks_sent++;
      int ack_signal = 0;
      // The ACK crosses the link the other way, with its own power, rate and loss, so a frame can
      // be received and still be retried.
      if (Hears(id, tx.sender, options_.ack_power_dbm, &ack_signal, AckRate(tx.params.rate))) {
        f.acked = true;
        f.ack_signal = ack_signal;
      }
    }
    if (auto handler = r->rx_) (*handler)(tx.frame, info);
    // The handler may have destroyed this radio, so it is looked up again before its taps are
    // read.
    if ((r = Find(id)) != nullptr)
      if (auto taps = r->taps_.Snapshot())
        for (auto& [tid, tap] : *taps) (*tap)(tx.frame, info);
  });
}

void Medium::Complete(Flight& f) {
  bool five = Is5GHzChannel(f.channel);
  if (f.ack_from) {
    // The ACK itself, for taps and monitoring radios.
    auto& tx = f.txs.front();
    auto v = FrameView::Parse(tx.frame);
    const MacAddr ra = v && v->addr_count >= 2 ? v->a2 : MacAddr{};
    Bytes& ack = ack_;  // Complete never runs inside another: one buffer serves every ACK
    // Frame control and a zero duration, then the receiver address: ten bytes, the length the air
    // time was computed for.
    ack.assign({0xd4, 0, 0, 0});
    ack.insert(ack.end(), ra.b.begin(), ra.b.end());
    int rate = AckRate(tx.params.rate);
    // Counted back from the flight's end with the same rate as in Access, which puts the start one
    // SIFS after the frame.
    VTime ack_start = f.done - AirTime(10, rate, false, five);
    AirFrame af;
    af.frame = &ack;
    af.channel = f.channel;
    af.rate = rate;
    af.power_dbm = options_.ack_power_dbm;
    af.start = ack_start;
    af.sender_id = f.ack_from;
    if (Radio* ar = Find(f.ack_from)) af.tsf = ar->Tsf() - static_cast<std::uint64_t>((f.done - ack_start) / kUs);
    if (auto taps = taps_.Snapshot())
      for (auto& [tid, tap] : *taps) (*tap)(af);
    ForEachRadio([&](int id, Radio* r) {
      if (id == f.ack_from || r->channel_ != f.channel || !r->enabled_) return;
      bool to_sender = id == tx.sender;
      if (!to_sender && !r->monitor_) return;
      // Skipped before Hears, so a radio with no listener costs no random draws.
      if (!to_sender && r->taps_.empty() && !r->rx_) return;
      int signal = to_sender ? f.ack_signal : 0;
      // For the sender the outcome was decided in Deliver and is reused; a second draw could
      // contradict the retry decision. Other monitoring radios are tested here.
      if (to_sender ? !f.acked : !Hears(f.ack_from, id, options_.ack_power_dbm, &signal, rate)) return;
      RxInfo info;
      info.channel = f.channel;
      info.freq_mhz = ChannelFrequency(f.channel);
      info.rate = rate;
      info.signal_dbm = signal;
      info.noise_dbm = static_cast<int>(options_.noise_floor_dbm);
      info.start = ack_start;
      info.tsf = r->Tsf() - static_cast<std::uint64_t>((f.done - ack_start) / kUs);
      // A sender not in monitor mode gets the ACK through its taps only.
      if (r->monitor_ && r->rx_) {
        auto handler = r->rx_;
        (*handler)(ack, info);
      }
      if ((r = Find(id)) != nullptr)
        if (auto rtaps = r->taps_.Snapshot())
          for (auto& [tid, tap] : *rtaps) (*tap)(ack, info);
    });
  }

  // Callbacks are collected and run once the senders and the channel are settled, because they may
  // transmit again or destroy a radio.
  SmallList<std::pair<Radio::TxDone, TxStatus>, 2> reports;
  for (auto& tx : f.txs) {
    Radio* r = Find(tx.sender);
    // A sender destroyed during the flight took its queue and callback with it, so there is
    // nothing to report.
    if (!r) continue;
    r->on_air_ = false;
    if (r->queue_.empty()) continue;
    if (f.collided) r->counters_.collisions++;
    // Without an ACK to wait for, the sender cannot tell a collision from success: a group or
    // no-ACK frame is sent once.
    bool ok = !tx.needs_ack || f.acked;
    TxStatus st;
    st.retries = r->retries_;
    if (ok) {
      st.ok = true;
      st.acked = tx.needs_ack;
      st.ack_signal_dbm = tx.needs_ack ? f.ack_signal : 0;
    } else if (r->retries_ < tx.params.retry_limit) {
      // The request stays at the head for another attempt: a limit of 7 allows 8 in all. The
      // window grows 15, 31, 63 and so on up to cw_max, and the retry flag is set on the queued
      // frame, from which the next copy is made.
      r->retries_++;
      r->cw_ = std::min(2 * r->cw_ + 1, options_.cw_max);
      r->backoff_ = -1;
      r->ready_at_ = f.done;
      SetFlag(r->queue_.front().frame, wifi::kRetry, true);
      continue;
    } else {
      r->counters_.tx_failed++;
    }
    if (ok) r->counters_.tx_frames++;
    // The callback and buffer are moved out before the pop destroys the request.
    auto done = std::move(r->queue_.front().done);
    Recycle(std::move(r->queue_.front().frame));
    r->queue_.pop_front();
    r->cw_ = options_.cw_min;
    r->backoff_ = -1;
    r->retries_ = 0;
    r->ready_at_ = f.done;
    if (done) reports.push_back({std::move(done), st});
  }
  auto& cs = channels_[f.channel];
  // Freed before the callbacks, so that a Transmit made in one of them can schedule an access.
  cs.busy = false;
  cs.idle_since = f.done;
  for (auto& [done, st] : reports) done(st);
  // Runs after the callbacks, so retries, waiting radios and newly queued frames contend together.
  Schedule(f.channel);
  // A sender that retuned while its frame was on the air contends on its new channel.
  for (auto& tx : f.txs)
    if (Radio* r = Find(tx.sender); r && r->channel_ != f.channel) Kick(r->channel_);
}

}  // namespace sim
