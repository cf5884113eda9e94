// Fakes of the services the cipher templates call: the tracked allocator, the template
// table, the MIC-failure indication; plus a frame buffer with contiguous storage.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "net80211/ieee80211_crypto.h"
#include "net80211/ieee80211_var.h"
#include "winvista/mp_wbuf.h"

namespace fakes {

struct AllocState {
  int live = 0;
  bool fail_next = false;
  int freed_nonzero = 0;  // blocks that still held non-zero bytes when freed
};
AllocState& alloc();

struct MicFailure {
  const ieee80211_vap* vap;
  std::vector<UCHAR> addr2;
  ULONG keyix;
};
std::vector<MicFailure>& mic_failures();

const ieee80211_cipher* registered(ULONG index);

// A frame buffer over its own storage with headroom in front.
struct Buf {
  wbuf wb{};
  std::vector<UCHAR> storage;
};

// One buffer holding bytes, with headroom.
std::unique_ptr<Buf> make_buf(const std::vector<UCHAR>& bytes, size_t headroom = 32);

// A chain over bytes, cut at the given offsets (ascending). Buffers own their storage.
struct Chain {
  std::vector<std::unique_ptr<Buf>> bufs;
  wbuf* head() { return &bufs.front()->wb; }
  std::vector<UCHAR> bytes() const;  // the frame bytes of the whole chain
};
Chain make_chain(const std::vector<UCHAR>& bytes, const std::vector<size_t>& cuts, size_t headroom = 32);

// A radio record and interface as the station embeds them.
struct Radio {
  std::unique_ptr<ieee80211_sta_prefix> sta = std::make_unique<ieee80211_sta_prefix>();
  ieee80211_ic* ic() { return &sta->Ic; }
  ieee80211_vap* vap() { return &sta->Vap; }
  Radio() {
    sta->Ic.ic_owner = reinterpret_cast<STA_CONTEXT*>(sta.get());
    sta->Vap.iv_ic = &sta->Ic;
  }
};

}  // namespace fakes
