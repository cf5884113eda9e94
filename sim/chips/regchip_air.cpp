// KV3302 and KV3303 on the air: transmit transfers onto the medium, heard frames into receive
// transfers, and the beacon engine. The ciphers are the world's own (world/crypto.h).
#include <algorithm>
#include <memory>
#include <span>

#include "chips/regchip_device.h"
#include "world/crypto.h"
#include "world/medium.h"

namespace kvsim::chips {

namespace {

constexpr std::uint16_t kStaId = 0x9610, kRxFilter = 0x9674, kBeaconCtl = 0x9520, kKeyEnable = 0x9704;
constexpr std::size_t kHeader = 11, kMaxTransfer = 4200;
constexpr std::uint16_t kTag = 0x697E;
// Receive gain (PHY register): 0x06 normal, 0x0A / 0x0E the strong-signal setting of 2.4 / 5 GHz.
constexpr std::uint16_t kGainSetting = 0x32C;
constexpr std::uint8_t kGainStrong2g = 0x0A, kGainStrong5g = 0x0E;

// Rate byte of the device transmit header -> rate (500 kb/s units) and preamble; 0 when unknown.
int RateOf(std::uint8_t b, bool* short_preamble) {
  b &= 0x7F;  // the scheduler's burst mark
  *short_preamble = false;
  static constexpr int kCck[4] = {2, 4, 11, 22};
  if (b <= 3) return kCck[b];
  if (b >= 0x21 && b <= 0x23) {
    *short_preamble = true;
    return kCck[b - 0x20];
  }
  switch (b) {
    case 0x1B: return 12;
    case 0x1F: return 18;
    case 0x1A: return 24;
    case 0x1E: return 36;
    case 0x19: return 48;
    case 0x1D: return 72;
    case 0x18: return 96;
    case 0x1C: return 108;
    default: return 0;
  }
}

// Rate (500 kb/s units) and preamble -> the rate byte of the device transmit header, which the
// receive record's first byte carries too; 0xFF when the chip has no such rate.
std::uint8_t RateByteOf(int rate, bool short_preamble) {
  static constexpr int kCck[4] = {2, 4, 11, 22};
  for (std::uint8_t i = 0; i < 4; ++i)
    if (kCck[i] == rate) return short_preamble && i > 0 ? static_cast<std::uint8_t>(0x20 + i) : i;
  for (std::uint8_t b = 0x18; b <= 0x1F; ++b) {
    bool sp = false;
    if (RateOf(b, &sp) == rate) return b;
  }
  return 0xFF;
}

// Trailer bytes behind the frame the header length counts: ICV/MIC and the FCS.
std::size_t TrailerOf(int code) {
  switch (code) {
    case 1:
    case 5: return 8;
    case 2: return 16;
    case 4: return 12;
    default: return 4;
  }
}

void PutLe16(sim::Bytes& v, std::size_t at, std::uint16_t x) {
  v[at] = static_cast<std::uint8_t>(x);
  v[at + 1] = static_cast<std::uint8_t>(x >> 8);
}

std::uint64_t TkipTsc(const std::uint8_t* iv) {
  std::uint64_t tsc = std::uint64_t{iv[0]} << 8 | iv[2];
  for (int i = 2; i < 6; ++i) tsc |= std::uint64_t{iv[4 + i - 2]} << (8 * i);
  return tsc;
}
std::uint64_t CcmpPn(const std::uint8_t* iv) {
  std::uint64_t pn = std::uint64_t{iv[1]} << 8 | iv[0];
  for (int i = 2; i < 6; ++i) pn |= std::uint64_t{iv[4 + i - 2]} << (8 * i);
  return pn;
}

sim::crypto::Key WorldKey(int code, const sim::Bytes& material, int index) {
  sim::crypto::Key k;
  k.index = index;
  k.material = material;
  k.cipher = code == 1 ? sim::crypto::Cipher::Wep40
             : code == 5 ? sim::crypto::Cipher::Wep104
             : code == 4 ? sim::crypto::Cipher::Ccmp
                         : sim::crypto::Cipher::Tkip;
  return k;
}

}  // namespace

void RegChipDevice::AttachRadio(sim::Medium& medium) {
  radio_ = medium.Attach(name() + " " + StationAddress().ToString(), StationAddress());
  radio_->OnReceive([this](const sim::Bytes& f, const sim::RxInfo& info) { Heard(f, info); });
  if (channel_ != 0) radio_->Tune(channel_);
  UpdateMonitor();
  UpdateRadio();
}

void RegChipDevice::DetachRadio() {
  StopBeacons();
  // Completions of frames still queued report while radio_ is already empty.
  std::unique_ptr<sim::Radio> r = std::move(radio_);
  r.reset();
}

void RegChipDevice::TuneRadio(int channel) {
  channel_ = channel;
  if (radio_ && channel != 0 && !radio_->Tune(channel)) channel_ = 0;
  UpdateRadio();
}

void RegChipDevice::SetFrontEnd(bool on) {
  front_end_ = on;
  UpdateRadio();
}

bool RegChipDevice::radio_on() const { return running_ && front_end_ && channel_ != 0; }

void RegChipDevice::UpdateRadio() {
  if (radio_) radio_->SetEnabled(radio_on());
  if (!radio_on()) StopBeacons();
  BeaconControl();
}

sim::MacAddr RegChipDevice::StationAddress() const {
  std::uint8_t b[6];
  for (int i = 0; i < 3; ++i) {
    const std::uint16_t w = Reg(static_cast<std::uint16_t>(kStaId + 2 * i));
    b[2 * i] = static_cast<std::uint8_t>(w);
    b[2 * i + 1] = static_cast<std::uint8_t>(w >> 8);
  }
  return sim::MacAddr::From(b);
}

void RegChipDevice::UpdateAddress() {
  if (radio_) radio_->SetAddress(StationAddress());
}

void RegChipDevice::UpdateMonitor() {
  if (radio_) radio_->SetMonitor((Reg(kRxFilter) & 1) != 0);
}

// The key RAM's key for a frame: the pairwise key (enable bit 0) for a unicast frame, the group
// key (enable bit 8) for a group frame, else the default WEP key of the frame's key id.
std::optional<RegChipDevice::RamKey> RegChipDevice::KeyFor(bool group, int key_id) const {
  const std::uint16_t enable = Reg(kKeyEnable);
  std::uint16_t code_at = 0x41, key_at = static_cast<std::uint16_t>(0x182 + 8 * (key_id & 3));
  if (!group && (enable & 0x001)) {
    code_at = 0x3C;
    key_at = 0x42;
  } else if (group && (enable & 0x100)) {
    code_at = 0x3D;
    key_at = 0x82;
  }
  RamKey k;
  k.code = static_cast<int>(KeyRam(code_at));
  std::size_t len = k.code == 1 ? 5 : k.code == 5 ? 13 : (k.code == 2 || k.code == 4) ? 16 : 0;
  if (len == 0) return std::nullopt;
  for (std::size_t i = 0; i < len; ++i)
    k.key.push_back(static_cast<std::uint8_t>(KeyRam(static_cast<std::uint16_t>(key_at + i / 4)) >> (8 * (i % 4))));
  return k;
}

// ---- transmit ------------------------------------------------------------------------------------

std::uint64_t RegChipDevice::TxJournal::Push(TxRecord&& rec) {
  TxRecord* slot;
  if (count_ == slots_.size()) {
    slot = &slots_[head_];
    head_ = (head_ + 1) % slots_.size();
    dropped_++;
  } else {
    slot = &slots_[(head_ + count_) % slots_.size()];
    count_++;
  }
  if (rec.mpdu.empty()) {  // a dropped transfer: the slot keeps its buffer for a later MPDU
    rec.mpdu.swap(slot->mpdu);
    rec.mpdu.clear();
  }
  *slot = std::move(rec);
  return total() - 1;
}

void RegChipDevice::TxJournal::Resize(std::size_t capacity) {
  if (capacity == 0) capacity = 1;
  std::vector<TxRecord> slots(capacity);
  const std::size_t keep = std::min(count_, capacity);
  for (std::size_t i = 0; i < keep; ++i) slots[i] = std::move(slots_[(head_ + count_ - keep + i) % slots_.size()]);
  dropped_ += count_ - keep;
  slots_ = std::move(slots);
  head_ = 0;
  count_ = keep;
}

void RegChipDevice::Transmit(const usb::Bytes& data) {
  TxRecord rec;
  rec.time = plat::Machine::Current().Now();
  rec.length = data.size();
  auto drop = [&](const char* why) {
    rec.error = why;
    tx_journal_.Push(std::move(rec));
  };
  if (data.size() < kHeader + 10) return drop("short transfer");
  rec.rate = RateOf(data[0], &rec.short_preamble);
  if (rec.rate == 0) return drop("unknown rate byte");
  const std::uint8_t flags = data[3];
  if (!(flags & 0x01)) return drop("flags without bit 0");
  rec.no_ack = (flags & 0x02) != 0;
  rec.encrypted = (flags & 0x40) != 0;
  if (chip_ == 0x3303 && static_cast<std::size_t>(data[4] | data[5] << 8) != data.size() + 14) return drop("length bytes 4-5");
  const std::span<const std::uint8_t> head(data.data() + kHeader, data.size() - kHeader);
  const bool group = (head[4] & 1) != 0;
  std::optional<RamKey> key;
  std::size_t ivlen = 0;
  if (rec.encrypted) {
    if (head.size() < 24 + 8) return drop("no room for a security header");
    const int key_id = head[24 + 3] >> 6;
    key = KeyFor(group, key_id);
    if (!key) return drop("encrypt without a key");
    ivlen = key->code == 1 || key->code == 5 ? 4 : 8;
  }
  // The header length (bytes 1-2) counts the trailer the chip adds, and for TKIP also the MIC
  // the driver sends behind the frame.
  const std::size_t l = data[1] | data[2] << 8;
  const bool tkip = key && key->code == 2;
  const std::size_t t = TrailerOf(key ? key->code : 0);
  if (l < t || kHeader + (l - t) + (tkip ? 8 : 0) != data.size()) return drop("length check");
  const std::size_t e = l - t;
  sim::Bytes frame = radio_ ? radio_->SpareBuffer() : sim::Bytes{};
  frame.assign(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(e));
  auto v = sim::FrameView::Parse(frame);
  if (!v) return drop("frame too short for its type");
  if (key) {
    if (!v->Protected() || v->body.size() < ivlen) return drop("security header missing");
    const std::uint8_t* iv = v->body.data();
    sim::Bytes plain(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(v->header_len));
    plain[1] &= static_cast<std::uint8_t>(~sim::wifi::kProtected);
    plain.insert(plain.end(), v->body.begin() + static_cast<std::ptrdiff_t>(ivlen), v->body.end());
    sim::crypto::Key wk = WorldKey(key->code, key->key, iv[3] >> 6);
    if (key->code == 2) {
      // The MIC is the driver's (behind the frame); the chip adds the ICV and the RC4 layer.
      sim::Bytes p(v->body.begin() + 8, v->body.end());
      p.insert(p.end(), data.end() - 8, data.end());
      const std::uint32_t icv = sim::crypto::Crc32(p);
      for (int i = 0; i < 4; ++i) p.push_back(static_cast<std::uint8_t>(icv >> (8 * i)));
      auto rc4key = sim::crypto::TkipMixKey(key->key, v->a2, TkipTsc(iv));
      sim::Bytes c = sim::crypto::Rc4(rc4key, p);
      sim::Bytes out(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(v->header_len + 8));
      out.insert(out.end(), c.begin(), c.end());
      frame = std::move(out);
    } else {
      wk.tx_seq = key->code == 4 ? CcmpPn(iv) : (std::uint64_t{iv[0]} << 16 | std::uint64_t{iv[1]} << 8 | iv[2]);
      frame = sim::crypto::Encrypt(wk, plain);
    }
  }
  if (!radio_ || !radio_on()) return drop("radio off");
  sim::TxParams p;
  p.rate = rec.rate;
  p.short_preamble = rec.short_preamble;
  p.no_ack = rec.no_ack;
  p.power_dbm = tx_power_dbm(rec.rate);
  p.retry_limit = 7;
  p.stamp_tsf = v->IsMgmt(sim::wifi::kBeacon) || v->IsMgmt(sim::wifi::kProbeResp);
  rec.mpdu = tx_journal_.TakeSpare();  // the buffer of the record this one lets go, if any
  rec.mpdu.assign(frame.begin(), frame.end());
  const std::uint64_t at = tx_journal_.Push(std::move(rec));
  const bool queued = radio_->Transmit(std::move(frame), p, [this, at](const sim::TxStatus& s) {
    if (!radio_) return;
    if (TxRecord* r = tx_journal_.Find(at)) {
      r->done = true;
      r->acked = s.acked;
      r->retries = s.retries;
    }
    if (s.retries > 0) RaiseRetryReport(static_cast<std::uint16_t>(s.retries));
    RaiseInterruptNotice();
    OutReady(kTx);
  });
  if (!queued)
    if (TxRecord* r = tx_journal_.Find(at)) r->error = "radio refused the frame";
}

// ---- receive -------------------------------------------------------------------------------------

// Bit 0 of 0x674: everything; else frames to the station address, group frames, beacons and
// probe responses.
bool RegChipDevice::Passes(const sim::Bytes& frame) const {
  if (Reg(kRxFilter) & 1) return true;
  auto v = sim::FrameView::Parse(frame);
  if (!v) return false;
  if (v->type == sim::wifi::kTypeCtl) return v->a1 == StationAddress();
  return v->a1 == StationAddress() || v->a1.IsGroup() || v->IsMgmt(sim::wifi::kBeacon) ||
         v->IsMgmt(sim::wifi::kProbeResp);
}

sim::Bytes RegChipDevice::Record(const sim::Bytes& frame, const sim::RxInfo& info, std::uint8_t signal,
                                 std::uint8_t status) const {
  sim::Bytes r(5, 0);
  r[0] = RateByteOf(info.rate, info.short_preamble);
  r.insert(r.end(), frame.begin(), frame.end());
  const std::uint32_t fcs = sim::crypto::Crc32(frame);
  for (int i = 0; i < 4; ++i) r.push_back(static_cast<std::uint8_t>(fcs >> (8 * i)));
  r.push_back(0);
  r.push_back(signal);
  r.push_back(0);
  r.push_back(0);
  r.push_back(status);
  return r;
}

void RegChipDevice::Heard(const sim::Bytes& frame, const sim::RxInfo& info) {
  if (!radio_on()) return;
  ++rx_counters_.heard;
  if (!Passes(frame)) {
    ++rx_counters_.filtered;
    return;
  }
  std::uint8_t status = rx_antenna_bit ? 0x01 : 0x00;
  sim::Bytes out = frame;
  auto v = sim::FrameView::Parse(frame);
  if (v && v->Protected() && (v->a1 == StationAddress() || v->a1.IsGroup())) {
    bool ok = false;
    std::optional<RamKey> key = v->body.size() >= 4 ? KeyFor(v->a1.IsGroup(), v->body[3] >> 6) : std::nullopt;
    if (key) {
      sim::crypto::Key wk = WorldKey(key->code, key->key, v->body[3] >> 6);
      const std::size_t ivlen = key->code == 1 || key->code == 5 ? 4 : 8;
      if (key->code == 2) {
        // TKIP without the MIC check (the driver checks Michael): RC4 and ICV only.
        std::span<const std::uint8_t> body = v->body;
        if (body.size() >= 8 + 12 && (body[3] & 0x20)) {
          auto rc4key = sim::crypto::TkipMixKey(key->key, v->a2, TkipTsc(body.data()));
          sim::Bytes p = sim::crypto::Rc4(rc4key, body.subspan(8));
          const std::uint32_t icv = sim::Le32(&p[p.size() - 4]);
          p.resize(p.size() - 4);
          if (sim::crypto::Crc32(p) == icv) {
            ok = true;
            out.assign(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(v->header_len + 8));
            out.insert(out.end(), p.begin(), p.end());  // plaintext and its MIC
            out.insert(out.end(), 4, 0);                // the ICV's place
          }
        }
      } else {
        sim::Bytes plain;
        if (sim::crypto::Decrypt(wk, frame, &plain, false) == sim::crypto::RxResult::Ok) {
          ok = true;
          // Security header kept, body in the clear, the trailer's place kept.
          out.assign(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(v->header_len + ivlen));
          out.insert(out.end(), plain.begin() + static_cast<std::ptrdiff_t>(v->header_len), plain.end());
          out.insert(out.end(), key->code == 4 ? 8 : 4, 0);
        }
      }
    }
    if (ok) {
      ++rx_counters_.decrypted;
    } else {
      ++rx_counters_.decrypt_errors;
      status |= 0x08;
      out = frame;
    }
  }
  // The signal byte the chip's own formula turns into the dB above the noise floor.
  const int snr = std::max(0, info.signal_dbm + rx_offset_db() - info.noise_dbm);
  int s = chip_ == 0x3303 ? std::max(0, 2 * snr - 10) : (10 * snr + 8) / 9;
  // The strong-signal gain setting (PHY 0x32C) reads the byte lower: 30 on 2.4 GHz, 10 on 5 GHz.
  if (Phy(kGainSetting) == kGainStrong2g) s = std::max(0, s - 30);
  if (Phy(kGainSetting) == kGainStrong5g) s = std::max(0, s - 10);
  sim::Bytes rec = Record(out, info, static_cast<std::uint8_t>(std::min(s, 255)), status);
  if (rec.size() + 8 > kMaxTransfer) {
    ++rx_counters_.filtered;
    return;
  }
  ++rx_counters_.records;
  rx_records_.push_back(std::move(rec));
  const int per = std::clamp(rx_packing.records, 1, 3);
  if (static_cast<int>(rx_records_.size()) >= per) {
    if (rx_flush_ != 0) CancelLater(rx_flush_);
    rx_flush_ = 0;
    FlushRecords();
  } else if (rx_flush_ == 0) {
    rx_flush_ = Later(rx_packing.window, name() + " receive", [this] {
      rx_flush_ = 0;
      FlushRecords();
    });
  }
}

// Packs the collected records: one untagged record, or up to three records behind each other
// (4-aligned) with the tail {lengths, 0x697E}; a tagged body whose length modulo 512 is 509-511
// goes as two transfers (the body, then the tail). A transfer that would look like such a first
// part without being one is padded out of it.
void RegChipDevice::FlushRecords() {
  const int per = std::clamp(rx_packing.records, 1, 3);
  while (!rx_records_.empty()) {
    std::vector<sim::Bytes> batch;
    std::size_t body = 0;
    while (!rx_records_.empty() && static_cast<int>(batch.size()) < per) {
      const std::size_t start = (body + 3) & ~std::size_t{3};
      if (!batch.empty() && start + rx_records_.front().size() + 8 + 3 > kMaxTransfer) break;
      body = start + rx_records_.front().size();
      batch.push_back(std::move(rx_records_.front()));
      rx_records_.erase(rx_records_.begin());
    }
    std::vector<sim::Bytes> transfers;
    const bool tagged = batch.size() > 1 || rx_packing.tag_single || batch[0].size() % 512 > 508 || batch[0].size() < 28;
    if (!tagged) {
      transfers.push_back(std::move(batch[0]));
    } else {
      sim::Bytes t;
      sim::Bytes tail(8, 0);
      for (std::size_t i = 0; i < batch.size(); ++i) {
        t.resize((t.size() + 3) & ~std::size_t{3}, 0);
        PutLe16(tail, 2 * i, static_cast<std::uint16_t>(batch[i].size()));
        t.insert(t.end(), batch[i].begin(), batch[i].end());
      }
      PutLe16(tail, 6, kTag);
      if (t.size() % 512 > 508) {
        transfers.push_back(std::move(t));
        transfers.push_back(std::move(tail));
        ++rx_counters_.split_transfers;
      } else {
        if ((t.size() + 8) % 512 > 508) t.resize(t.size() + 3, 0);
        t.insert(t.end(), tail.begin(), tail.end());
        transfers.push_back(std::move(t));
      }
      ++rx_counters_.tagged_transfers;
    }
    if (PendingReads(kRx) < transfers.size()) {
      ++rx_counters_.overflow;
      continue;
    }
    for (sim::Bytes& t : transfers) {
      ++rx_counters_.transfers;
      SendIn(kRx, std::move(t));
    }
  }
}

// ---- beacons -------------------------------------------------------------------------------------

// 0x520: mode word (0x2000000 ad hoc, 0x1000000 access point) | interval (TU). While a beaconing
// mode is set, the radio is on and a beacon is loaded, the FIFO's beacon goes out every interval,
// TSF-stamped; a new interval takes effect from the next beacon.
void RegChipDevice::BeaconControl() {
  const std::uint32_t v = static_cast<std::uint32_t>(Reg(kBeaconCtl + 2)) << 16 | Reg(kBeaconCtl);
  const bool on = (v & 0x3000000) != 0 && (v & 0xFFFF) != 0 && radio_ && radio_on() && beacon_.size() >= 24;
  if (!on) {
    StopBeacons();
    return;
  }
  if (beacon_event_ == 0)
    beacon_event_ = Later(static_cast<plat::VTime>(v & 0xFFFF) * 1024 * plat::kUs, name() + " beacon", [this] { BeaconTick(); });
}

void RegChipDevice::BeaconTick() {
  beacon_event_ = 0;
  const std::uint32_t v = static_cast<std::uint32_t>(Reg(kBeaconCtl + 2)) << 16 | Reg(kBeaconCtl);
  if ((v & 0x3000000) == 0 || (v & 0xFFFF) == 0 || !radio_ || !radio_on() || beacon_.size() < 24) return;
  sim::TxParams p;
  p.rate = (Reg(0x9620) & 0xFF) == 0x3B ? 12 : 2;
  p.power_dbm = tx_power_dbm(p.rate);
  p.stamp_tsf = beacon_.size() >= 32;
  // A beacon holds a FIFO place until it leaves, like a data frame: its leaving lets a held
  // transmit transfer in.
  if (radio_->Transmit(beacon_, p, [this](const sim::TxStatus&) {
        if (radio_) OutReady(kTx);
      }))
    ++beacons_sent_;
  beacon_event_ = Later(static_cast<plat::VTime>(v & 0xFFFF) * 1024 * plat::kUs, name() + " beacon", [this] { BeaconTick(); });
}

void RegChipDevice::StopBeacons() {
  if (beacon_event_ != 0) CancelLater(beacon_event_);
  beacon_event_ = 0;
}

}  // namespace kvsim::chips
