// The KV3301 chip layer through the real transport and the firmware model, whose radio is on a
// medium of the simulated world: a test plays the driver core above the hardware layer (it calls
// the object's operations as the core would) and a world peer on the air.
#pragma once

#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "transport_fixture.h"
#include "kyr_hal/kv3301/kv3301.h"
#include "kyr_hal/kyr_desc.h"
#include "world/crypto.h"
#include "world/frame.h"
#include "world/medium.h"
#include "../kyr/fakes/fake_services.h"

namespace kv3301world {

using Bytes = std::vector<UCHAR>;

inline std::vector<std::uint32_t> Codes(const std::vector<kvsim::chips::Kv3301Device::Command>& journal) {
  std::vector<std::uint32_t> out;
  for (const auto& c : journal) out.push_back(c.code);
  return out;
}

class World : public usbtest::TransportTest {
 protected:
  World() {
    kyrfake::Allocs().Reset();
    medium_ = std::make_unique<sim::Medium>(machine_);
    Plug(0x3301);
  }
  ~World() override {
    if (hal_ != nullptr) Passive([&] { kyr_hal_detach(hal_); });
    hal_ = nullptr;
    sc_->hal = &chip_.hal;
    kv3301().DetachRadio();
    peers_.clear();
  }

  // The transport's attach (firmware download included), then the chip's.
  void Start(bool with_radio = true) {
    if (with_radio) kv3301().AttachRadio(*medium_);
    ASSERT_EQ(Attach(), STATUS_SUCCESS);
    AttachHal();
  }
  kyr_hal* AttachHal() {
    status_ = 0xFF;
    Passive([&] { hal_ = kyr_hal_attach_chip(0x3301, sc_.get(), 0, usb(), &status_); });
    if (hal_ != nullptr) sc_->hal = hal_;
    return hal_;
  }
  kv3301_hal* h() { return KV3301(hal_); }

  // A channel list as the regulatory code would build it (sorted by frequency).
  void Channels(std::initializer_list<kyr_hal_channel_int> list) {
    ULONG n = 0;
    for (const auto& c : list) KYR_HAL_PRIV(hal_)->ah_channels[n++] = c;
    KYR_HAL_PRIV(hal_)->ah_nchan = n;
  }
  // Reset onto a listed channel in a mode (1 station, 0 ad hoc), as the driver core's start does.
  bool ResetTo(const kyr_hal_channel_int& c, ULONG opmode = 1) {
    kyr_hal_channel pub{c.channel, c.channelFlags, c.privFlags, c.maxRegTxPower, c.maxTxPower, c.minTxPower};
    HAL_BOOL ok = 0;
    Passive([&] { ok = hal_->ops.Reset(hal_, opmode, &pub, 0, 0, 0, 0, 1, nullptr); });
    machine_.RunFor(10 * plat::kMs);
    return ok != 0;
  }

  // A radio of the world on the medium.
  sim::Radio& Peer(const sim::MacAddr& mac, int channel) {
    peers_.push_back(medium_->Attach("peer " + mac.ToString(), mac));
    peers_.back()->Tune(channel);
    return *peers_.back();
  }

  // ---- the driver core's side of transmit ----
  struct TxFrames {
    std::deque<kyr_desc> descs;
    std::deque<Bytes> bufs;
    kyr_desc* head = nullptr;
    kyr_desc* tail = nullptr;
  };
  LONG DataQueue(ULONG ac) {
    kyr_hal_txq_info qi{};
    qi.subtype = ac;
    qi.aifs = 2;
    qi.cwmin = 15;
    qi.cwmax = 1023;
    LONG q = -1;
    Passive([&] { q = hal_->ops.SetupTxQueue(hal_, KYR_TXQ_DATA, &qi); });
    return q;
  }
  // Hands a frame (header and body, no FCS) to queue q and starts it. `trailer`: what the firmware
  // appends to a protected frame (ICV, MIC), counted in the frame length as the driver core does.
  void Send(LONG q, const Bytes& frame, ULONG type = 0, ULONG trailer = 0) {
    TxFrames& t = tx_[q];
    t.bufs.push_back(frame);
    t.descs.emplace_back();
    kyr_desc* d = &t.descs.back();
    std::memset(d, 0, sizeof *d);
    d->ds_vdata = t.bufs.back().data();
    Passive([&] {
      hal_->ops.SetupTxDescShort(hal_, d, static_cast<ULONG>(frame.size() + trailer + 4), type, 20, 255, 0, 0, nullptr);
      hal_->ops.FillTxDesc(hal_, d, static_cast<ULONG>(frame.size()), 1, 1, d);
      kyr_hal_rate_series s[4] = {{1, 0x0B, 0, 1, 0}, {}, {}, {}};
      hal_->ops.SetupTxRateSeries(hal_, d, d, 0, 0, 0, s, 4, 0);
      if (t.tail != nullptr) t.tail->ds_next = d;
      t.tail = d;
      if (t.head == nullptr) {
        t.head = d;
        hal_->ops.SetTxDP(hal_, q, d);
      }
      hal_->ops.StartTxDma(hal_, q);
    });
  }

  // ---- the driver core's side of receive: a ring of descriptors that keeps moving ----
  static constexpr ULONG kRxBuf = 3904;
  std::vector<kyr_desc> rx_;
  std::vector<Bytes> rxbufs_;
  void StartReceive(ULONG filter, std::size_t n = 16) {
    rx_.assign(n, kyr_desc{});
    rxbufs_.assign(n, Bytes(kRxBuf, 0));
    for (std::size_t i = 0; i < n; i++) {
      rx_[i].ds_vdata = rxbufs_[i].data();
      kyr_hal_setup_rx_desc(hal_, &rx_[i], kRxBuf, 0);
      rx_[i].ds_next = &rx_[(i + 1) % n];
    }
    Passive([&] {
      hal_->ops.SetRxDP(hal_, &rx_[0]);
      hal_->ops.SetRxFilter(hal_, filter);
      hal_->ops.StartReceive(hal_);
    });
  }
  // Descriptors filled since the last call, in order (status words and the frame).
  struct Rx {
    std::uint32_t s0, s1;
    Bytes frame;
  };
  std::vector<Rx> Received() {
    std::vector<Rx> out;
    while (rx_next_ < rx_.size() && (rx_[rx_next_].ds_rxstatus1 & KYR_RXS1_DONE)) {
      kyr_desc& d = rx_[rx_next_];
      const std::uint32_t len = d.ds_rxstatus0 & KYR_RXS0_DATA_LEN_M;
      out.push_back({d.ds_rxstatus0, d.ds_rxstatus1, Bytes(rxbufs_[rx_next_].begin(), rxbufs_[rx_next_].begin() + len)});
      d.ds_rxstatus1 = 0;
      rx_next_ = (rx_next_ + 1) % rx_.size();
    }
    return out;
  }

  std::unique_ptr<sim::Medium> medium_;
  std::vector<std::unique_ptr<sim::Radio>> peers_;
  kyr_hal* hal_ = nullptr;
  HAL_STATUS status_ = 0xFF;
  TxFrames tx_[KV3301_NUM_TXQ];
  std::size_t rx_next_ = 0;
};

// Channels of the tests' lists.
constexpr kyr_hal_channel_int kCh1{2412, 0xA0, 0, 20, 30, 0, 0, 0, 0x11};
constexpr kyr_hal_channel_int kCh6{2437, 0xC0, 0, 20, 30, 0, 0, 0, 0x12};
constexpr kyr_hal_channel_int kCh36{5180, 0x140, 0, 17, 34, 0, 0, 0, 0x10};

}  // namespace kv3301world
