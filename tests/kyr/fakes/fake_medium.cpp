/*
 * Carries frames from the driver's transmit queues to a simulated radio and feeds each outcome
 * back through the descriptors. StartTxDma schedules Pump, Pump walks the queue's chain and hands
 * frames over, and Done writes the status, moves the queue head, raises the done bit and may run
 * the tasklet. An InFlight record ties a frame's descriptors to its Sent record until Done or
 * StopTxDma removes it. Deferred callbacks check a weak pointer to alive_, so they may fire after
 * the object is gone.
 */
#include "fake_medium.h"

#include <algorithm>

#include "fake_hal_tx.h"
#include "kyr/kyr_core.h"
#include "kyr/kyr_softc.h"
#include "kyr_hal/kyr_desc.h"

namespace kyrfake {

namespace {

constexpr int kNoiseFloorDbm = -95;

bool IsDone(const kyr_desc* ds) { return (ds->ds_txstatus1 & KYR_TXS1_DONE) != 0; }

// 802.11 header length, for the pad the 802.11 layer leaves behind it.
size_t HeaderLength(const sim::Bytes& f) {
  if (f.size() < 2) return f.size();
  // Control frames have short headers: 10 bytes for CTS (0xC0) and ACK (0xD0), 16 for the others.
  if ((f[0] & 0x0C) == 0x04) return (f[0] & 0xF0) == 0xC0 || (f[0] & 0xF0) == 0xD0 ? 10 : 16;
  size_t h = 24;
  // Both DS bits mean a fourth address, and QoS data adds a 2-byte field: bytes 0x88, 0x03 give 24
  // + 6 + 2 = 32.
  if ((f[1] & 3) == 3) h += 6;
  if ((f[0] & 0x8C) == 0x88) h += 2;
  return h;
}

}  // namespace

MediumHal::MediumHal(FakeHal& hal, sim::Radio& radio, plat::Machine& machine, kyr_softc* sc)
    : hal_(hal), radio_(radio), machine_(machine), sc_(sc), alive_(std::make_shared<bool>(true)) {
  WriteDescriptorWords(hal);
  hal.On(&kyr_hal_ops::SetTxDP, [this](kyr_hal*, ULONG q, kyr_desc* ds) -> HAL_BOOL {
    if (q >= txdp_.size()) return 0;
    txdp_[q] = ds;
    return 1;
  });
  hal.On(&kyr_hal_ops::GetTxDP, [this](kyr_hal*, ULONG q) -> kyr_desc* { return q < txdp_.size() ? txdp_[q] : nullptr; });
  hal.On(&kyr_hal_ops::StartTxDma, [this](kyr_hal*, ULONG q) -> HAL_BOOL {
    std::weak_ptr<bool> alive = alive_;
    // Queued on the machine instead of called here, so completions and the tasklet do not run
    // inside the driver's own StartTxDma call.
    machine_.At(machine_.Now(), "medium pump", [this, alive, q] {
      if (!alive.expired()) Pump(q);
    });
    return 1;
  });
  hal.On(&kyr_hal_ops::StopTxDma, [this](kyr_hal*, ULONG q) -> HAL_BOOL {
    // The radio's callback still holds the record after it leaves the list, so the flag is what
    // tells Done to leave the descriptors alone.
    for (auto& f : inflight_)
      if (f->queue == q) f->cancelled = true;
    inflight_.erase(std::remove_if(inflight_.begin(), inflight_.end(), [](auto& f) { return f->cancelled; }),
                    inflight_.end());
    if (q < txdp_.size()) txdp_[q] = nullptr;
    return 1;
  });
  hal.On(&kyr_hal_ops::NumTxPending, [this](kyr_hal*, ULONG q) -> ULONG {
    ULONG n = 0;
    for (auto& f : inflight_) n += f->queue == q;
    return n;
  });
  // mask is both input and output, and reported bits are cleared: with done bits 0x5 and mask 0x4
  // the caller gets 0x4, and 0x1 stays for later.
  hal.On(&kyr_hal_ops::GetTxIntrQueue, [this](kyr_hal*, ULONG* mask) {
    *mask &= done_mask_;
    done_mask_ &= ~*mask;
  });
}

MediumHal::~MediumHal() {
  *alive_ = false;
  alive_.reset();
  // The handlers from WriteDescriptorWords stay installed; they capture nothing and do not depend
  // on this object.
  hal_.Off(&kyr_hal_ops::SetTxDP);
  hal_.Off(&kyr_hal_ops::GetTxDP);
  hal_.Off(&kyr_hal_ops::StartTxDma);
  hal_.Off(&kyr_hal_ops::StopTxDma);
  hal_.Off(&kyr_hal_ops::NumTxPending);
  hal_.Off(&kyr_hal_ops::GetTxIntrQueue);
}

void MediumHal::Pump(ULONG q) {
  if (q >= txdp_.size()) return;
  const kyr_rate_table* rt = sc_->rates[13];
  for (kyr_desc* ds = txdp_[q]; ds != nullptr;) {
    kyr_desc* last = LastOfFrame(ds);
    // A second StartTxDma walks the same chain again, so frames still on their way must be skipped
    // or they would be sent twice.
    const bool handed = std::any_of(inflight_.begin(), inflight_.end(), [ds](auto& f) { return f->first == ds; });
    if (!IsDone(last) && !handed) {
      auto rec = std::make_shared<Sent>();
      for (kyr_desc* s = ds;; s = s->ds_next) {
        const std::uint8_t* p = static_cast<const std::uint8_t*>(s->ds_vdata);
        rec->frame.insert(rec->frame.end(), p, p + (s->ds_ctl1 & KYR_TXC1_SEG_LEN_M));
        if (s == last) break;
      }
      const size_t h = HeaderLength(rec->frame);
      // The pad rounds the header up to 4 bytes. Header lengths here are even, so h & 3 is the pad
      // itself: 26 gives 2, 24 gives 0.
      const size_t pad = h & 3;
      if (pad != 0 && rec->frame.size() >= h + pad) rec->frame.erase(rec->frame.begin() + h, rec->frame.begin() + h + pad);
      const ULONG code = KYR_MF(ds->ds_ctl3, KYR_TXC3_RATE_M(0), KYR_TXC3_RATE_S(0));
      for (ULONG i = 0; rt != nullptr && i < rt->rateCount; i++) {
        const kyr_rate_table_entry& e = rt->info[i];
        // The code may carry the preamble bits: for an entry 0x18 with shortPreamble 0x04, both
        // 0x18 and 0x1C match, but only 0x1C selects the short preamble.
        if (e.rateCode == code || (ULONG)(e.rateCode | e.shortPreamble) == code) {
          rec->params.rate = e.dot11Rate & 0x7f;
          rec->params.short_preamble = e.shortPreamble != 0 && (ULONG)(e.rateCode | e.shortPreamble) == code;
          break;
        }
      }
      const ULONG tries = KYR_MF(ds->ds_ctl2, KYR_TXC2_TRIES_M(0), KYR_TXC2_TRIES_S(0));
      // Tries include the first attempt, so 4 tries allow 3 retries.
      rec->params.retry_limit = tries > 0 ? (int)tries - 1 : 0;
      rec->params.no_ack = (ds->ds_ctl1 & KYR_TXC1_NOACK) != 0;
      auto f = std::make_shared<InFlight>(InFlight{q, ds, last, rec});
      // Listed before Transmit, so that Done can remove it even if the report comes at once.
      inflight_.push_back(f);
      sent_.push_back(rec);
      std::weak_ptr<bool> alive = alive_;
      const bool queued = radio_.Transmit(rec->frame, rec->params, [this, alive, f](const sim::TxStatus& st) {
        if (!alive.expired()) Done(f, st);
      });
      if (!queued) {
        sim::TxStatus st;
        st.dropped = true;
        Done(f, st);
      }
    }
    ds = last->ds_next;
  }
}

void MediumHal::Done(const std::shared_ptr<InFlight>& f, const sim::TxStatus& st) {
  f->record->status = st;
  f->record->finished = true;
  // The Sent record is completed for a cancelled frame too, but the queue and descriptors no
  // longer belong to it.
  if (f->cancelled) return;
  inflight_.erase(std::remove(inflight_.begin(), inflight_.end(), f), inflight_.end());
  TxDone d;
  d.ok = st.ok;
  d.xretry = !st.ok;
  d.longretries = (std::uint32_t)std::min(st.retries, 15);
  // An ACK at -60 dBm gives 35; one below the noise floor gives 0.
  if (st.acked) d.rssi = (std::int8_t)std::clamp(st.ack_signal_dbm - kNoiseFloorDbm, 0, 127);
  FinishFrame(f->first, d);
  // The head rests on the finished descriptor, not past it, so frames linked behind it later are
  // still found; Pump skips it because it is done.
  txdp_[f->queue] = f->last;
  done_mask_ |= 1u << f->queue;
  if (run_tasklet) {
    tasklets++;
    kyr_tx_tasklet(sc_);  // the medium's callbacks run at DISPATCH_LEVEL, as the upcall does
  }
}

}  // namespace kyrfake
