/*
 * Stands in for the driver services that the cipher code calls, so that it can run in a plain test
 * program. Buffers built here carry a small table of operations working on ordinary vectors. The
 * allocator, the MIC failure report and the cipher registry record what they are told in
 * process-wide state, which tests read through the accessors. That state outlives a single test,
 * so one that counts should compare with a starting value or reset it.
 */
#include "crypto_fakes.h"

#include <cstdlib>
#include <cstring>

#include "net80211/ieee80211_hw.h"
#include "winvista/mp_alloc.h"

namespace fakes {

namespace {

const ieee80211_cipher* g_table[IEEE80211_CIPHER_MAX];

// Sits directly before the memory handed out, so that MpFreeTracked can step back from the pointer
// and learn the size.
struct Header {
  ULONG size;
  ULONG tag;
};

// Without enough headroom it returns null and leaves the buffer as it was.
PUCHAR fake_push(wbuf_t wb, USHORT n) {
  if (wbuf_headroom(wb) < n) return nullptr;
  wb->data -= n;
  wb->len = static_cast<USHORT>(wb->len + n);
  return wb->data;
}

PUCHAR fake_pull(wbuf_t wb, USHORT n) {
  if (n > wb->len) std::abort();  // a caller error the templates must never make
  wb->data += n;
  wb->len = static_cast<USHORT>(wb->len - n);
  return wb->data;
}

void fake_trim(wbuf_t wb, USHORT n) {
  if (n > wb->len) std::abort();
  wb->len = static_cast<USHORT>(wb->len - n);
}

// Filled by position, so the order must follow wbuf_ops. Calling an operation left null here
// crashes the test.
const wbuf_ops kFakeOps = {nullptr, nullptr, nullptr, nullptr, nullptr, fake_push, fake_pull, nullptr, fake_trim,
                           nullptr, nullptr};

}  // namespace

AllocState& alloc() {
  static AllocState s;
  return s;
}

std::vector<MicFailure>& mic_failures() {
  static std::vector<MicFailure> v;
  return v;
}

const ieee80211_cipher* registered(ULONG index) { return index < IEEE80211_CIPHER_MAX ? g_table[index] : nullptr; }

// With 8 bytes of headroom and 100 of data, storage is 124 bytes and data starts at offset 8; the
// last 16 lie beyond len. The wbuf points into storage, which must therefore not be resized.
std::unique_ptr<Buf> make_buf(const std::vector<UCHAR>& bytes, size_t headroom) {
  auto b = std::make_unique<Buf>();
  b->storage.assign(headroom + bytes.size() + 16, 0xEE);
  std::memcpy(b->storage.data() + headroom, bytes.data(), bytes.size());
  b->wb.ops = &kFakeOps;
  b->wb.begin = b->storage.data();
  b->wb.data = b->storage.data() + headroom;
  b->wb.len = static_cast<USHORT>(bytes.size());
  b->wb.size = static_cast<USHORT>(b->storage.size());
  return b;
}

// Cuts are ascending offsets into the whole, not lengths: 100 bytes cut at 40 and 60 give pieces
// of 40, 20 and 40. Only the first piece gets headroom.
Chain make_chain(const std::vector<UCHAR>& bytes, const std::vector<size_t>& cuts, size_t headroom) {
  Chain c;
  size_t start = 0;
  std::vector<size_t> ends = cuts;
  ends.push_back(bytes.size());
  for (size_t end : ends) {
    std::vector<UCHAR> piece(bytes.begin() + static_cast<long>(start), bytes.begin() + static_cast<long>(end));
    c.bufs.push_back(make_buf(piece, c.bufs.empty() ? headroom : 0));
    start = end;
  }
  for (size_t i = 0; i + 1 < c.bufs.size(); i++) c.bufs[i]->wb.next = &c.bufs[i + 1]->wb;
  return c;
}

std::vector<UCHAR> Chain::bytes() const {
  std::vector<UCHAR> out;
  for (const auto& b : bufs) out.insert(out.end(), b->wb.data, b->wb.data + b->wb.len);
  return out;
}

}  // namespace fakes

// ---- the services ----------------------------------------------------------------------

PVOID MpAllocTracked(PVOID handle, ULONG size, ULONG tag, ULONG priority, PCSTR file, ULONG line, ULONG flags) {
  (void)handle;
  (void)priority;
  (void)file;
  (void)line;
  (void)flags;
  auto& s = fakes::alloc();
  // Fails one allocation, then clears itself; the failed call does not count as live.
  if (s.fail_next) {
    s.fail_next = false;
    return nullptr;
  }
  auto* h = static_cast<fakes::Header*>(std::malloc(sizeof(fakes::Header) + size));
  h->size = size;
  h->tag = tag;
  std::memset(h + 1, 0xCD, size);  // not zeroed, as the real allocator
  s.live++;
  return h + 1;
}

void MpFreeTracked(PVOID p) {
  auto* h = static_cast<fakes::Header*>(p) - 1;
  const UCHAR* bytes = static_cast<const UCHAR*>(p);
  // Counts blocks, not bytes: one nonzero byte is enough, and a block wiped before its release
  // adds nothing.
  for (ULONG i = 0; i < h->size; i++) {
    if (bytes[i] != 0) {
      fakes::alloc().freed_nonzero++;
      break;
    }
  }
  fakes::alloc().live--;
  std::free(h);
}

void Hw11IndicateMicFailure(ieee80211_vap* vap, const UCHAR* wh, ULONG keyix) {
  // Bytes 10 to 15 are the transmitter address, copied so the record does not depend on the
  // frame's memory.
  fakes::mic_failures().push_back({vap, std::vector<UCHAR>(wh + 10, wh + 16), keyix});
}

void ieee80211_crypto_register(const ieee80211_cipher* cip) { fakes::g_table[cip->cip_index] = cip; }
void ieee80211_crypto_unregister(const ieee80211_cipher* cip) { fakes::g_table[cip->cip_index] = nullptr; }

// The driver core's debug print (the header-size code reports control frames through it).
void kyr_debug_print(const char*, ...) {}
