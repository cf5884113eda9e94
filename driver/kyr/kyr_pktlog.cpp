// Packet log: the driver-wide ring, its writers and its readers.
//
// Records are reserved and filled under the ring lock, and the readers copy under it, so a reader
// never sees a record half written, never follows offsets a writer is moving, and never copies
// more than the ring holds (which the readers demand room for). The ring belongs to every
// attached adapter and is freed when the last one detaches.
#include "kyr/kyr_pktlog.h"

#include <platform/ndis_core.h>

#include <cstring>

#include "kyr/kyr_softc.h"
#include "kyr/winvista/kyr_hw.h"
#include "kyr/winvista/kyr_osdep.h"
#include "kyr_hal/kyr_desc.h"
#include "rate_control/kyr_rate.h"
#include "winvista/mp_main.h"

kyr_pktlog_ring kyr_pktlog = {KYR_PKTLOG_RING_SIZE, {KYR_PKTLOG_MAGIC, KYR_PKTLOG_VERSION}, -1, -1, 0, 0, nullptr, 0, 0, 0};

namespace {

constexpr ULONG kMaxExtraWords = 15;
constexpr ULONG kDescWords = sizeof(kyr_desc) / sizeof(std::uint32_t);

struct DescInfo {
  UCHAR txctl_first, txctl_count, txstatus_first, txstatus_count, rxctl_first, rxctl_count, rxstatus_first,
      rxstatus_count;
};
static_assert(sizeof(DescInfo) == 8);

DescInfo GetDescInfo(kyr_softc* sc) {
  DescInfo di{};
  if (sc->hal != nullptr && sc->hal->ops.GetDescInfo != nullptr) sc->hal->ops.GetDescInfo(sc->hal, (UCHAR*)&di);
  return di;
}

void Put16(UCHAR* p, ULONG v) {
  p[0] = (UCHAR)v;
  p[1] = (UCHAR)(v >> 8);
}
void Put32(UCHAR* p, ULONG v) {
  Put16(p, v);
  Put16(p + 2, v >> 16);
}
ULONG Get16(const UCHAR* p) { return (ULONG)p[0] | ((ULONG)p[1] << 8); }

// Offset of the record after the one at off with a payload of len bytes.
std::int32_t NextRecord(std::int32_t off, ULONG len) {
  const ULONG size = kyr_pktlog.size;
  ULONG next = (ULONG)off + KYR_PKTLOG_HDR_SIZE + len;
  if (next > size) next = len;  // its payload wrapped to the start
  if (size - next < KYR_PKTLOG_HDR_SIZE) next = 0;
  return (std::int32_t)next;
}

ULONG PayloadLen(std::int32_t off) { return Get16(kyr_pktlog.buf + off + 6); }

// The oldest record is overwritten.
void DropOldest() {
  kyr_pktlog_ring& r = kyr_pktlog;
  r.rd_offset = NextRecord(r.rd_offset, PayloadLen(r.rd_offset));
  r.count--;
}
bool Unread() { return kyr_pktlog.records_read < kyr_pktlog.count; }

// Reserves a record (ring lock held, ring ready) and returns its payload area.
UCHAR* kyr_pktlog_getbuf(USHORT type, USHORT len, ULONG flags) {
  kyr_pktlog_ring& r = kyr_pktlog;
  ULONG d = (ULONG)r.wr_offset;
  // Empty, or every record already read: the ring starts again at the write offset (the read offset
  // must stay on a record boundary).
  if (r.rd_offset < 0 || !Unread()) {
    r.rd_offset = (std::int32_t)d;
  } else if ((ULONG)r.rd_offset >= d && (ULONG)r.rd_offset < d + KYR_PKTLOG_HDR_SIZE) {
    DropOldest();
  }
  const ULONG hdr = d;
  UCHAR* h = r.buf + d;
  Put32(h, KYR_PKTLOG_FLAGS_TOP | flags);
  Put16(h + 4, type);
  Put16(h + 6, len);
  Put32(h + 8, MpGetUpTimeMs());

  d += KYR_PKTLOG_HDR_SIZE;
  if (r.size - d < len) {
    while (Unread() && (ULONG)r.rd_offset >= d && (ULONG)r.rd_offset < r.size) DropOldest();
    d = 0;
  }
  while (Unread() && (ULONG)r.rd_offset >= d && (ULONG)r.rd_offset < d + len) DropOldest();
  if (!Unread()) r.rd_offset = (std::int32_t)hdr;  // nothing older survives

  UCHAR* payload = r.buf + d;
  ULONG wr = d + len;
  if (r.size - wr < KYR_PKTLOG_HDR_SIZE) wr = 0;
  r.wr_offset = (std::int32_t)wr;
  r.count++;
  return payload;
}

// Writer prologue: with logging on and a ring ready, takes the ring lock and reserves the
// record; returns NULL (lock not held) otherwise.
UCHAR* Begin(kyr_softc* sc, USHORT type, USHORT base, ULONG n) {
  kyr_pktlog_ring& r = kyr_pktlog;
  KeAcquireSpinLock(&r.lock, &r.irql);
  if (r.wr_offset < 0) kyr_pktlog_reset(sc);
  if (r.wr_offset < 0) {
    KeReleaseSpinLock(&r.lock, r.irql);
    return nullptr;
  }
  const ULONG mac = sc->hal != nullptr ? sc->hal->ah_macVersion : 0;
  const ULONG flags = (n & 0xF) | ((mac * 16) & 0xFF0);
  return kyr_pktlog_getbuf(type, (USHORT)(base + 4 * (n & 0xF)), flags);
}
void End() { KeReleaseSpinLock(&kyr_pktlog.lock, kyr_pktlog.irql); }

void PutExtra(UCHAR* p, const ULONG* misc, ULONG n) {
  n &= kMaxExtraWords;
  for (ULONG i = 0; misc != nullptr && i < n; i++) Put32(p + 4 * i, misc[i]);
}

// Descriptor words [first, first + count) of the record as it lies in memory, at most room words.
void PutDescWords(UCHAR* p, const kyr_desc* ds, ULONG first, ULONG count, ULONG room) {
  if (ds == nullptr) return;
  if (count > room) count = room;
  if (first >= kDescWords) return;
  if (count > kDescWords - first) count = kDescWords - first;
  const auto* w = reinterpret_cast<const UCHAR*>(ds) + 4 * first;
  for (ULONG i = 0; i < count; i++) {
    std::uint32_t v;
    std::memcpy(&v, w + 4 * i, 4);
    Put32(p + 4 * i, v);
  }
}

ULONG Last2(const UCHAR* a) { return (ULONG)a[4] * 256 + a[5]; }

// Frame control, sequence control and the last two octets of BSSID, source and destination.
void PutSummary(UCHAR* p, const UCHAR* wh) {
  Put16(p, Get16(wh));
  Put16(p + 2, Get16(wh + 22));
  const UCHAR* a1 = wh + 4;
  const UCHAR* a2 = wh + 10;
  const UCHAR* a3 = wh + 16;
  const UCHAR *bssid, *src, *dst;
  switch (wh[1] & 0x03) {
    case 0x01:  // to the DS
      bssid = a1, src = a2, dst = a3;
      break;
    case 0x02:  // from the DS
      bssid = a2, src = a3, dst = a1;
      break;
    default:
      bssid = a3, src = a2, dst = a1;
      break;
  }
  Put16(p + 4, Last2(bssid));
  Put16(p + 6, Last2(src));
  Put16(p + 8, Last2(dst));
}

// Copies every unread record (ring lock held); returns the bytes written, never more than room.
ULONG CopyRecords(UCHAR* out, ULONG room) {
  kyr_pktlog_ring& r = kyr_pktlog;
  ULONG done = 0;
  while (Unread() && r.rd_offset >= 0) {
    const std::int32_t off = r.rd_offset;
    const ULONG len = PayloadLen(off);
    if (room - done < KYR_PKTLOG_HDR_SIZE + len) break;
    std::memcpy(out + done, r.buf + off, KYR_PKTLOG_HDR_SIZE);
    r.records_read++;
    const ULONG src = (r.size - (ULONG)off < len + KYR_PKTLOG_HDR_SIZE) ? 0 : (ULONG)off + KYR_PKTLOG_HDR_SIZE;
    std::memcpy(out + done + KYR_PKTLOG_HDR_SIZE, r.buf + src, len);
    done += KYR_PKTLOG_HDR_SIZE + len;
    r.rd_offset = NextRecord(off, len);
  }
  return done;
}

void SetOut(PULONG p, ULONG v) {
  if (p != nullptr) *p = v;
}

}  // namespace

// ---- life cycle ----

void kyr_pktlog_init() {
  kyr_pktlog_ring& r = kyr_pktlog;
  if (InterlockedIncrement((volatile LONG*)&r.users) != 1) return;  // another adapter's ring stays
  KeInitializeSpinLock(&r.lock);
  r.buf = nullptr;
  r.wr_offset = -1;
  r.rd_offset = -1;
}

void kyr_pktlog_free() {
  kyr_pktlog_ring& r = kyr_pktlog;
  PVOID buf = nullptr;
  KeAcquireSpinLock(&r.lock, &r.irql);
  if (r.users > 0) r.users--;
  if (r.users == 0) {
    buf = r.buf;
    r.buf = nullptr;
    r.wr_offset = -1;
    r.rd_offset = -1;
  }
  KeReleaseSpinLock(&r.lock, r.irql);
  kyr_os_free(buf);
}

void kyr_pktlog_reset(kyr_softc* sc) {
  kyr_pktlog_ring& r = kyr_pktlog;
  if (r.buf == nullptr) {
    r.buf = (std::uint8_t*)kyr_os_malloc(sc->osdev, r.size, NormalPoolPriority);
    if (r.buf == nullptr) {
      r.wr_offset = -1;
      return;
    }
  }
  std::memset(r.buf, 0, r.size);
  r.wr_offset = 0;
  r.rd_offset = -1;
  r.records_read = 0;
  r.count = 0;
}

// ---- control and reading ----

NTSTATUS kyr_pktlog_start(kyr_softc* sc) {
  kyr_pktlog_ring& r = kyr_pktlog;
  KeAcquireSpinLock(&r.lock, &r.irql);
  kyr_pktlog_reset(sc);
  const bool ready = r.buf != nullptr;
  KeReleaseSpinLock(&r.lock, r.irql);
  if (!ready) return STATUS_UNSUCCESSFUL;
  sc->pktlog = 1;
  return 0;
}

NTSTATUS kyr_pktlog_read_header(kyr_softc* sc, PVOID buf, ULONG len, PULONG written, PULONG needed) {
  sc->pktlog = 0;
  if (len < sizeof(kyr_pktlog_info)) {
    SetOut(needed, sizeof(kyr_pktlog_info));
    return NDIS_STATUS_INVALID_LENGTH;
  }
  std::memcpy(buf, &kyr_pktlog.info, sizeof(kyr_pktlog_info));
  SetOut(written, sizeof(kyr_pktlog_info));
  return 0;
}

NTSTATUS kyr_pktlog_read(kyr_softc*, PVOID buf, ULONG len, PULONG written, PULONG needed) {
  kyr_pktlog_ring& r = kyr_pktlog;
  if (len < r.size) {
    SetOut(needed, r.size);
    return NDIS_STATUS_INVALID_LENGTH;
  }
  KeAcquireSpinLock(&r.lock, &r.irql);
  if (r.buf == nullptr) {
    KeReleaseSpinLock(&r.lock, r.irql);
    return STATUS_UNSUCCESSFUL;
  }
  ULONG done = 0;
  if (r.rd_offset >= 0 && r.count != 0) done = CopyRecords((UCHAR*)buf, len);
  KeReleaseSpinLock(&r.lock, r.irql);
  SetOut(written, done);
  return 0;
}

NTSTATUS kyr_pktlog_read_all(kyr_softc* sc, PVOID buf, ULONG len, PULONG written, PULONG needed) {
  kyr_pktlog_ring& r = kyr_pktlog;
  sc->pktlog = 0;
  SetOut(written, 0);
  if (len < r.size + sizeof(kyr_pktlog_info)) {
    SetOut(needed, r.size + sizeof(kyr_pktlog_info));
    return NDIS_STATUS_BUFFER_OVERFLOW;
  }
  KeAcquireSpinLock(&r.lock, &r.irql);
  if (r.buf == nullptr) {
    KeReleaseSpinLock(&r.lock, r.irql);
    SetOut(needed, 0);
    return STATUS_UNSUCCESSFUL;
  }
  if (r.rd_offset < 0 || r.count == 0) {
    KeReleaseSpinLock(&r.lock, r.irql);
    SetOut(needed, 0);
    return 0;
  }
  std::memcpy(buf, &r.info, sizeof(kyr_pktlog_info));
  const ULONG done = CopyRecords((UCHAR*)buf + sizeof(kyr_pktlog_info), len - sizeof(kyr_pktlog_info));
  KeReleaseSpinLock(&r.lock, r.irql);
  SetOut(written, sizeof(kyr_pktlog_info) + done);
  return 0;
}

// ---- writers ----

void kyr_pktlog_txctl(kyr_softc* sc, const kyr_log_txinfo* info, const UCHAR* wh, ULONG n) {
  if (sc->pktlog == 0) return;
  const DescInfo di = GetDescInfo(sc);
  UCHAR* p = Begin(sc, KYR_PKTLOG_TYPE_TXCTL, KYR_PKTLOG_TXCTL_LEN, n);
  if (p == nullptr) return;
  if (wh != nullptr) PutSummary(p, wh);
  PutDescWords(p + 12, info->ds, di.txctl_first, di.txctl_count, 13);
  PutExtra(p + KYR_PKTLOG_TXCTL_LEN, info->misc, n);
  End();
}

void kyr_pktlog_txstatus(kyr_softc* sc, const kyr_log_txinfo* info, ULONG n) {
  if (sc->pktlog == 0) return;
  const DescInfo di = GetDescInfo(sc);
  UCHAR* p = Begin(sc, KYR_PKTLOG_TYPE_TXSTATUS, KYR_PKTLOG_TXSTATUS_LEN, n);
  if (p == nullptr) return;
  PutDescWords(p, info->ds, di.txstatus_first, di.txstatus_count, 10);
  PutExtra(p + KYR_PKTLOG_TXSTATUS_LEN, info->misc, n);
  End();
}

void kyr_pktlog_rx(kyr_softc* sc, const kyr_log_rxinfo* info, const UCHAR* wh, ULONG n) {
  if (sc->pktlog == 0) return;
  const DescInfo di = GetDescInfo(sc);
  const kyr_desc_status* rs = info->rs != nullptr ? info->rs : (info->ds != nullptr ? &info->ds->ds_us : nullptr);
  const ULONG datalen = rs != nullptr ? rs->rs_datalen : 0;
  UCHAR* p = Begin(sc, KYR_PKTLOG_TYPE_RX, KYR_PKTLOG_RX_LEN, n);
  if (p == nullptr) return;
  if (datalen <= 24 || wh == nullptr) {
    Put16(p, 0xFFFF);
    std::memset(p + 2, 0, 8);
  } else {
    PutSummary(p, wh);
  }
  PutDescWords(p + 12, info->ds, di.rxstatus_first, di.rxstatus_count, 10);
  PutExtra(p + KYR_PKTLOG_RX_LEN, info->misc, n);
  End();
}

void kyr_pktlog_rcfind(kyr_softc* sc, const kyr_log_rcinfo* info, ULONG n) {
  if (sc->pktlog == 0) return;
  UCHAR* p = Begin(sc, KYR_PKTLOG_TYPE_RCFIND, KYR_PKTLOG_RCFIND_LEN, n);
  if (p == nullptr) return;
  const kyr_rate_node* rn = info->rn;
  p[0] = info->a;
  p[1] = info->b;
  p[2] = (UCHAR)rn->rssi;
  p[3] = (UCHAR)rn->rssi2;
  p[4] = (UCHAR)rn->rssi3;
  p[5] = info->c;
  p[6] = rn->probe_rate;
  p[7] = info->d;
  p[8] = info->e;
  p[9] = info->f;
  p[10] = rn->valid_count;
  End();
}

void kyr_pktlog_rcupdate(kyr_softc* sc, const kyr_log_rcinfo* info, ULONG n) {
  if (sc->pktlog == 0) return;
  UCHAR* p = Begin(sc, KYR_PKTLOG_TYPE_RCUPDATE, KYR_PKTLOG_RCUPDATE_LEN, n);
  if (p == nullptr) return;
  const kyr_rate_node* rn = info->rn;
  p[0] = info->c;
  p[1] = info->d;
  p[2] = info->g;
  p[3] = info->e;
  p[4] = info->f;
  p[5] = (UCHAR)rn->rssi;
  p[6] = (UCHAR)rn->rssi_use;
  p[7] = (UCHAR)rn->rssi2;
  p[8] = (UCHAR)rn->rssi3;
  p[9] = rn->probe_rate;
  p[10] = rn->ceiling;
  p[11] = info->b;
  p[12] = info->a;
  p[13] = rn->last_adjusted;
  for (ULONG i = 0; i < KYR_RATE_NUM_PAIRS; i++) {
    p[17 + i] = (UCHAR)rn->state[i].rssi_thres;
    p[81 + i] = rn->state[i].per;
  }
  End();
}
