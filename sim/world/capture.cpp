/*
 * Records 802.11 frames in a pcap file, each behind a radiotap header. An opener creates the file
 * first and only then hooks a tap on a medium or a radio; the tap's callback hands frames to
 * Write, which builds the header and appends one record. Close undoes this in reverse, and the
 * destructor calls it.
 */
#include "world/capture.h"

#include <pcap/pcap.h>

namespace sim {

Bytes Capture::RadiotapHeader(std::uint64_t tsf, int rate, int channel, int signal_dbm, int noise_dbm,
                              bool short_preamble) {
  // Present: TSFT(0) Flags(1) Rate(2) Channel(3) dBm signal(5) dBm noise(6).
  std::uint16_t chan_flags = Is5GHzChannel(channel) ? 0x0100 : 0x0080;
  chan_flags |= IsOfdmRate(rate) ? 0x0040 : 0x0020;
  std::uint8_t flags = (short_preamble && !IsOfdmRate(rate)) ? 0x02 : 0x00;
  Writer w;
  // The length 24 is 8 fixed bytes plus 8 (TSF), 1 + 1 (flags, rate), 2 + 2 (channel) and 1 + 1
  // (levels). Radiotap fields must follow in present-bit order, so a new field changes both the
  // mask and the length.
  w.U8(0).U8(0).U16(24).U32(0x6f);
  w.U64(tsf).U8(flags).U8(static_cast<std::uint8_t>(rate));
  w.U16(static_cast<std::uint16_t>(ChannelFrequency(channel))).U16(chan_flags);
  w.U8(static_cast<std::uint8_t>(static_cast<std::int8_t>(signal_dbm)));
  w.U8(static_cast<std::uint8_t>(static_cast<std::int8_t>(noise_dbm)));
  return w.Take();
}

Capture::~Capture() { Close(); }

bool Capture::Open(const std::string& path) {
  pcap_t* p = pcap_open_dead(DLT_IEEE802_11_RADIO, 65535);
  if (!p) return false;
  pcap_dumper_t* d = pcap_dump_open(p, path.c_str());
  if (!d) {
    pcap_close(p);
    return false;
  }
  pcap_ = p;
  dumper_ = d;
  return true;
}

std::unique_ptr<Capture> Capture::OpenMedium(const std::string& path, Medium& medium) {
  std::unique_ptr<Capture> c(new Capture);
  if (!c->Open(path)) return nullptr;
  c->medium_ = &medium;
  // The raw pointer stays valid when the unique_ptr is moved, because the object itself stays put
  // on the heap.
  Capture* self = c.get();
  c->medium_tap_ = medium.AddTap([self, &medium](const AirFrame& f) {
    self->Write(*f.frame, f.start, f.tsf, f.rate, f.channel, static_cast<int>(f.power_dbm),
                static_cast<int>(medium.options().noise_floor_dbm), f.short_preamble);
  });
  return c;
}

std::unique_ptr<Capture> Capture::OpenRadio(const std::string& path, Radio& radio) {
  std::unique_ptr<Capture> c(new Capture);
  if (!c->Open(path)) return nullptr;
  c->radio_ = &radio;
  Capture* self = c.get();
  c->radio_tap_ = radio.AddTap([self](const Bytes& frame, const RxInfo& info) {
    self->Write(frame, info.start, info.tsf, info.rate, info.channel, info.signal_dbm, info.noise_dbm,
                info.short_preamble);
  });
  return c;
}

void Capture::Write(const Bytes& frame, plat::VTime at, std::uint64_t tsf, int rate, int channel, int signal,
                    int noise, bool short_preamble) {
  if (!dumper_) return;
  Bytes rec = RadiotapHeader(tsf, rate, channel, signal, noise, short_preamble);
  rec.insert(rec.end(), frame.begin(), frame.end());
  pcap_pkthdr h{};
  // Splits the time into whole seconds and leftover microseconds: 1.5 s becomes 1 and 500000.
  h.ts.tv_sec = static_cast<decltype(h.ts.tv_sec)>(at / plat::kSec);
  h.ts.tv_usec = static_cast<decltype(h.ts.tv_usec)>((at % plat::kSec) / plat::kUs);
  h.caplen = h.len = static_cast<bpf_u_int32>(rec.size());
  pcap_dump(static_cast<u_char*>(dumper_), &h, rec.data());
  ++frames_;
}

void Capture::Close() {
  // Taps are removed before the dumper closes, and the pointers are nulled so that a second call
  // does nothing.
  if (medium_) medium_->RemoveTap(medium_tap_);
  if (radio_) radio_->RemoveTap(radio_tap_);
  medium_ = nullptr;
  radio_ = nullptr;
  if (dumper_) pcap_dump_close(static_cast<pcap_dumper_t*>(dumper_));
  if (pcap_) pcap_close(static_cast<pcap_t*>(pcap_));
  dumper_ = pcap_ = nullptr;
}

}  // namespace sim
