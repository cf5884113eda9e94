#include "fakes/test_air.h"

#include <platform/ndis_core.h>

#include <cstring>

#include "fakes/test_layer.h"
#include "net80211/ieee80211_channel.h"
#include "winvista/mp_wbuf.h"

namespace stafake {
namespace {

constexpr std::size_t kHeader = 24;
constexpr std::size_t kFixed = 12;

// The SSID element of a body as the 802.11 layer hands it on: NULL when absent, truncated or
// longer than an SSID may be.
void FindSsid(const sim::Bytes& frame, const UCHAR*& ssid, ULONG& length) {
  ssid = nullptr;
  length = 0;
  std::size_t at = kHeader + kFixed;
  while (at + 2 <= frame.size()) {
    const std::size_t len = frame[at + 1];
    if (at + 2 + len > frame.size()) return;
    if (frame[at] == sim::wifi::kEidSsid) {
      if (len <= DOT11_SSID_MAX_LENGTH) {
        ssid = frame.data() + at + 2;
        length = static_cast<ULONG>(len);
      }
      return;
    }
    at += 2 + len;
  }
}

}  // namespace

Air::Air(sim::Medium& medium, PSTA_CONTEXT station, int channel, sim::MacAddr address)
    : station_(station), radio_(medium.Attach("station-air", address)) {
  radio_->OnReceive([this](const sim::Bytes& f, const sim::RxInfo& i) { OnFrame(f, i); });
  Tune(channel);
}

Air::~Air() {
  if (station_->Ic.ic_curchan == &channel_) station_->Ic.ic_curchan = nullptr;
}

void Air::Tune(int channel) {
  radio_->Tune(channel);
  channel_.chan_ieee = static_cast<UCHAR>(channel);
  channel_.chan_freq = static_cast<USHORT>(sim::ChannelFrequency(channel));
  channel_.chan_flags = sim::Is5GHzChannel(channel) ? IEEE80211_CHAN_A : IEEE80211_CHAN_G;
  station_->Ic.ic_curchan = &channel_;
  L().rx_freq = channel_.chan_freq;
}

void Air::Probe(const std::string& ssid, const sim::MacAddr& bssid) {
  sim::Bytes f = sim::MgmtHeader(sim::wifi::kProbeReq, sim::MacAddr::Broadcast(), radio_->address(), bssid);
  sim::Writer w(std::move(f));
  w.Elem(sim::wifi::kEidSsid, std::string_view{ssid});
  const std::uint8_t rates[] = {0x82, 0x84, 0x8b, 0x96, 12, 18, 24, 36};
  w.Elem(sim::wifi::kEidRates, rates);
  sim::TxParams p;
  p.rate = 2;
  radio_->Transmit(w.Take(), p);
}

void Air::OnFrame(const sim::Bytes& frame, const sim::RxInfo& info) {
  if (frame.size() < kHeader) return;
  const std::uint8_t type = (frame[0] >> 2) & 0x3;
  const std::uint8_t subtype = frame[0] >> 4;
  if (type != sim::wifi::kTypeMgmt || (subtype != sim::wifi::kBeacon && subtype != sim::wifi::kProbeResp)) return;
  if (frame.size() < kHeader + kFixed) return;
  const UCHAR* ssid = nullptr;
  ULONG ssid_length = 0;
  FindSsid(frame, ssid, ssid_length);

  sim::Bytes copy = frame;
  wbuf wb;
  std::memset(&wb, 0, sizeof(wb));
  wb.begin = wb.data = copy.data();
  wb.size = wb.len = static_cast<USHORT>(copy.size());
  wb.rssi = info.signal_dbm - info.noise_dbm;
  L().rx_freq = static_cast<ULONG>(info.freq_mhz);

  PSTA_BSS_ENTRY entry = nullptr;
  LOCK_STATE state;
  NdisAcquireReadWriteLock(&station_->BssList.Lock, TRUE, &state);
  NTSTATUS st = StaAddOrUpdateBssEntry(station_, &wb, copy.data() + kHeader, static_cast<ULONG>(copy.size() - kHeader),
                                       &entry, ssid, ssid_length);
  NdisReleaseReadWriteLock(&station_->BssList.Lock, &state);
  sim::MacAddr ta;
  std::memcpy(ta.b.data(), frame.data() + 10, 6);
  heard_.push_back({st, st == STATUS_SUCCESS ? entry : nullptr, ta, wb.rssi});
}

}  // namespace stafake
