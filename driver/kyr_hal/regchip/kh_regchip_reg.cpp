// Register access of the register chips over USB: READ and WRITE commands on the message pipes,
// the address mappings, the PHY access bracket, the pending-write list and the message-in hook.
#include <cstring>

#include "kyr_hal/regchip/kh_regchip.h"
#include "usb/kyrusb.h"

namespace {

void Put16(PUCHAR p, ULONG at, ULONG v) {
  p[at] = static_cast<UCHAR>(v);
  p[at + 1] = static_cast<UCHAR>(v >> 8);
}
USHORT Get16(const UCHAR* p, ULONG at) { return static_cast<USHORT>(p[at] | p[at + 1] << 8); }

bool IsPhy(ULONG reg) { return reg <= KH_PHY_REG_MAX; }
bool InFwWindow(const kh_regchip* rc, ULONG reg) {
  return reg >= rc->desc->fwWindowStart && reg <= rc->desc->fwWindowStart + 0xFFu;
}

// Device addresses of the low and high half for a read.
void ReadAddresses(const kh_regchip* rc, ULONG reg, USHORT* lo, USHORT* hi) {
  if (reg >= KH_DEV_ADDR_MIN) {
    *lo = static_cast<USHORT>(reg);
    *hi = static_cast<USHORT>(reg + 1);
  } else if (InFwWindow(rc, reg)) {
    *lo = static_cast<USHORT>(rc->fwWindowBase + (reg - rc->desc->fwWindowStart));
    *hi = static_cast<USHORT>(*lo + 1);
  } else if (reg >= KH_EEPROM_WINDOW && reg <= KH_EEPROM_WINDOW_END) {
    *lo = static_cast<USHORT>(KH_EEPROM_DEV_BASE + (reg - KH_EEPROM_WINDOW) / 2);
    *hi = static_cast<USHORT>(KH_EEPROM_DEV_BASE + 1 + (reg - KH_EEPROM_WINDOW) / 2);
  } else {
    *lo = static_cast<USHORT>(KH_MAC_BASE + reg);
    *hi = static_cast<USHORT>(KH_MAC_BASE + reg + 2);
  }
}

// Device addresses for a write: the windows are not applied.
void WriteAddresses(const kh_regchip* rc, ULONG reg, USHORT* lo, USHORT* hi) {
  if (reg >= KH_DEV_ADDR_MIN) {
    *lo = static_cast<USHORT>(reg);
    *hi = static_cast<USHORT>(reg + 1);
  } else if (InFwWindow(rc, reg)) {
    *lo = static_cast<USHORT>(KH_MAC_BASE + reg);
    *hi = static_cast<USHORT>(KH_MAC_BASE + reg + 1);
  } else {
    *lo = static_cast<USHORT>(KH_MAC_BASE + reg);
    *hi = static_cast<USHORT>(KH_MAC_BASE + reg + 2);
  }
}

ULONG LowValue(ULONG reg, ULONG v) { return IsPhy(reg) ? (v & 0xFF) : (v & 0xFFFF); }

// The sequence lock is a kernel mutex, so one context may nest sequences; at DISPATCH_LEVEL
// nothing is taken (only the list operations run there, under the list's spin lock).
bool SeqEnter(kh_regchip* rc) {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) return false;
  KeWaitForSingleObject(&rc->seqLock, Executive, KernelMode, FALSE, nullptr);
  return true;
}
void SeqLeave(kh_regchip* rc, bool held) {
  if (held) KeReleaseMutex(&rc->seqLock, FALSE);
}

// Counted for the adapter and, when this context runs an operation, for that operation only. A
// context is its thread at its IRQL: at PASSIVE_LEVEL the thread that holds the sequence lock;
// above it the thread the processor runs (nothing else runs on that processor until the IRQL
// drops), so a DPC that interrupted an operation's thread is not taken for the operation.
void CountError(kh_regchip* rc) {
  InterlockedIncrement(&rc->ioErrors);
  const HANDLE me = PsGetCurrentThreadId();
  if (KeGetCurrentIrql() == PASSIVE_LEVEL) {
    if (rc->opOwner != nullptr && rc->opOwner == me) rc->op->failed++;
    return;
  }
  KIRQL old;
  KeAcquireSpinLock(&rc->opLock, &old);
  for (kh_op* op = rc->dispatchOps; op != nullptr; op = op->next)
    if (op->owner == me) {
      op->failed++;
      break;
    }
  KeReleaseSpinLock(&rc->opLock, old);
}

// A WRITE handed to the transport; a send that failed (or was dropped) counts an error.
bool SendWrite(kyr_hal* ah, PUCHAR msg, ULONG length) {
  if (NT_SUCCESS(kyrusb_send_msg_async(ah->ah_sc, msg, length))) return true;
  CountError(kh_rc(ah));
  return false;
}

// A WRITE of one register that is not a PHY register, in a message buffer the caller has;
// false when it did not go out.
bool SendOne(kyr_hal* ah, PUCHAR msg, ULONG reg, ULONG value) {
  USHORT lo, hi;
  WriteAddresses(kh_rc(ah), reg, &lo, &hi);
  Put16(msg, 0, KH_CMD_WRITE);
  Put16(msg, 2, hi);
  Put16(msg, 4, value >> 16);
  Put16(msg, 6, lo);
  Put16(msg, 8, value & 0xFFFF);
  return SendWrite(ah, msg, 10);
}

// The same with a buffer of its own; no buffer counts an error.
bool WriteOne(kyr_hal* ah, ULONG reg, ULONG value) {
  PUCHAR msg = kyrusb_alloc_msg(ah->ah_sc, 10);
  if (msg == nullptr) {
    CountError(kh_rc(ah));
    return false;
  }
  return SendOne(ah, msg, reg, value);
}

// The bracket's closing WRITE, in the buffer taken when it was opened.
void CloseBracket(kyr_hal* ah, PUCHAR msg, ULONG value) {
  if (!kh_ref_take(ah, TRUE)) {
    kyrusb_free(msg);
    return;
  }
  SendOne(ah, msg, KH_REG_PHY_ACCESS, value | KH_PHY_ACCESS_CLOSED);
  kh_ref_drop(ah);
}

// Sends the list (at most KH_PEND_MAX pairs) as one WRITE; the list is kept when there is no
// message buffer.
void FlushList(kyr_hal* ah, kh_regchip* rc) {
  PUCHAR msg = kyrusb_alloc_msg(ah->ah_sc, KYRUSB_MSG_BUF_LEN);
  if (msg == nullptr) {
    CountError(rc);
    return;
  }
  KIRQL old;
  KeAcquireSpinLock(&rc->pendLock, &old);
  const ULONG count = rc->pendCount;
  Put16(msg, 0, KH_CMD_WRITE);
  for (ULONG i = 0; i < count; i++) {
    Put16(msg, 2 + 4 * i, rc->pendAddr[i]);
    Put16(msg, 4 + 4 * i, rc->pendVal[i]);
  }
  rc->pendCount = 0;
  KeReleaseSpinLock(&rc->pendLock, old);
  SendWrite(ah, msg, 2 + 4 * count);
}

// A reply for `lo` that an earlier ask of an answered read still owed; the count runs out, or
// lapses at the full reply wait after that read's last ask.
bool TakeStray(kh_regchip* rc, USHORT lo) {
  for (;;) {
    const LONG n = rc->strays;
    if (n <= 0 || rc->strayLo != lo) return false;
    if (static_cast<LONG64>(KeQueryInterruptTime()) >= rc->strayUntil) {
      InterlockedCompareExchange(&rc->strays, 0, n);
      return false;
    }
    if (InterlockedCompareExchange(&rc->strays, n - 1, n) == n) return true;
  }
}

// The READ in flight is answered: how soon after its last ask decides the next reads' waits. An
// answer that came late after a READ sent again early was most likely an earlier ask's reply:
// the replies of the asks after that one may still come, and must answer no later READ.
void NoteAnswer(kh_regchip* rc, USHORT lo) {
  const LONG64 now = static_cast<LONG64>(KeQueryInterruptTime());
  const bool late = now - rc->askAt > static_cast<LONG64>(KH_READ_PROMPT_MS) * 10000;
  rc->replySlow = late ? 1 : 0;
  if (!late || rc->askEarly == 0 || rc->askCount < 2) return;
  rc->strayLo = lo;
  rc->strayUntil = rc->askAt + static_cast<LONG64>(KYRUSB_REPLY_WAIT_MS) * 10000;
  InterlockedExchange(&rc->strays, rc->askCount - 1);
}

}  // namespace

void kh_regchip_init(kyr_hal* ah, const kh_regchip_desc* desc) {
  kh_regchip* rc = kh_rc(ah);
  rc->desc = desc;
  KeInitializeMutex(&rc->seqLock, 0);
  KeInitializeSpinLock(&rc->pendLock);
  KeInitializeSpinLock(&rc->opLock);
  rc->dispatchOps = nullptr;
  rc->replyWanted = 0;
  rc->replySlow = 0;
  rc->strays = 0;
  // Failures of deferred writes made before this attach are not this object's.
  rc->deferredSeen = ah->ah_sc != nullptr ? kyrusb_deferred_write_failures(ah->ah_sc) : 0;
}

BOOLEAN kh_ref_take(kyr_hal* ah, BOOLEAN need_attached) {
  kh_guard* g = kh_guard_of(ah);
  if (g == nullptr) return TRUE;
  InterlockedIncrement(&g->refCount);
  if (need_attached && g->attached == 0) {
    InterlockedDecrement(&g->refCount);
    return FALSE;
  }
  return TRUE;
}

void kh_ref_drop(kyr_hal* ah) {
  kh_guard* g = kh_guard_of(ah);
  if (g != nullptr) InterlockedDecrement(&g->refCount);
}

void kh_seq_begin(kyr_hal* ah) { SeqEnter(kh_rc(ah)); }
void kh_seq_end(kyr_hal* ah) { SeqLeave(kh_rc(ah), KeGetCurrentIrql() == PASSIVE_LEVEL); }

void kh_op_begin(kyr_hal* ah, kh_op* op) {
  kh_regchip* rc = kh_rc(ah);
  kh_seq_begin(ah);
  op->failed = 0;
  op->outer = nullptr;
  op->next = nullptr;
  op->owner = PsGetCurrentThreadId();
  op->registered = KeGetCurrentIrql() == PASSIVE_LEVEL;
  if (op->registered) {
    op->outer = rc->opOwner != nullptr ? rc->op : nullptr;
    rc->op = op;
    rc->opOwner = op->owner;
    return;
  }
  // Above PASSIVE_LEVEL no sequence lock is held: the operation is found by its thread.
  KIRQL old;
  KeAcquireSpinLock(&rc->opLock, &old);
  op->next = rc->dispatchOps;
  rc->dispatchOps = op;
  KeReleaseSpinLock(&rc->opLock, old);
}

HAL_BOOL kh_op_end(kyr_hal* ah, kh_op* op) {
  kh_regchip* rc = kh_rc(ah);
  // A deferred write (one made above PASSIVE_LEVEL) fails after its sender went on; the transport
  // reports it to the hang check. It counts for the adapter, not for whichever operation ends
  // next: that one's own writes reached the chip.
  const LONG deferred = kyrusb_deferred_write_failures(ah->ah_sc);
  const LONG late = deferred - InterlockedExchange(&rc->deferredSeen, deferred);
  if (late > 0) InterlockedExchangeAdd(&rc->ioErrors, late);
  if (!op->registered) {
    KIRQL old;
    KeAcquireSpinLock(&rc->opLock, &old);
    for (kh_op** at = &rc->dispatchOps; *at != nullptr; at = &(*at)->next)
      if (*at == op) {
        *at = op->next;
        break;
      }
    // An enclosing operation of the same context (begun before, so further down) takes them too.
    for (kh_op* outer = op->next; outer != nullptr; outer = outer->next)
      if (outer->owner == op->owner) {
        outer->failed += op->failed;
        break;
      }
    KeReleaseSpinLock(&rc->opLock, old);
  } else if (op->outer != nullptr) {
    op->outer->failed += op->failed;
    rc->op = op->outer;
  } else {
    rc->opOwner = nullptr;
    rc->op = nullptr;
  }
  kh_seq_end(ah);
  return op->failed == 0 ? TRUE : FALSE;
}

// The bracket register is written only from the value read when the bracket was opened: a
// failed read leaves it alone, and the close needs no read of its own (which could be lost and
// leave the bracket open). The close's message buffer is taken before the bracket is opened, so
// that a bracket opened is closed also when no buffer is left by then; without one it is not
// opened. Nested brackets close with the outermost.
void kh_phy_open(kyr_hal* ah) {
  kh_regchip* rc = kh_rc(ah);
  kh_seq_begin(ah);
  if (rc->phyOpenDepth++ != 0) return;
  rc->phyOpenValid = 0;
  if (!kh_ref_take(ah, TRUE)) return;
  PUCHAR close = kyrusb_alloc_msg(ah->ah_sc, 10);
  ULONG w = 0;
  if (close == nullptr) {
    CountError(rc);
  } else if (!kh_reg_read(ah, KH_REG_PHY_ACCESS, &w)) {
    kyrusb_free(close);
  } else {
    rc->phyOpen = w;
    rc->phyClose = close;
    rc->phyOpenValid = 1;
    WriteOne(ah, KH_REG_PHY_ACCESS, w & ~static_cast<ULONG>(KH_PHY_ACCESS_CLOSED));
  }
  kh_ref_drop(ah);
}

void kh_phy_close(kyr_hal* ah) {
  kh_regchip* rc = kh_rc(ah);
  if (rc->phyOpenDepth != 0 && --rc->phyOpenDepth == 0 && rc->phyOpenValid) {
    rc->phyOpenValid = 0;
    PUCHAR close = rc->phyClose;
    rc->phyClose = nullptr;
    CloseBracket(ah, close, rc->phyOpen);
  }
  kh_seq_end(ah);
}

HAL_BOOL kh_reg_read(kyr_hal* ah, ULONG reg, ULONG* value) {
  *value = 0;
  if (!kh_ref_take(ah, TRUE)) return FALSE;
  kh_regchip* rc = kh_rc(ah);
  PUCHAR msg = kyrusb_alloc_msg(ah->ah_sc, 6);
  if (msg == nullptr) {
    CountError(rc);
    kh_ref_drop(ah);
    return FALSE;
  }
  const bool held = SeqEnter(rc);
  USHORT lo, hi;
  ReadAddresses(rc, reg, &lo, &hi);
  bool answered = false;
  ULONG v = 0;
  ULONG w = 0;
  // A PHY register is read inside the bracket: without the bracket's value, or with the bracket
  // not opened, nothing is read. The closing write's buffer is taken first (see kh_phy_open).
  const bool bracketed = IsPhy(reg);
  bool go = true, opened = false;
  PUCHAR close = nullptr;
  if (bracketed) {
    close = kyrusb_alloc_msg(ah->ah_sc, 10);
    opened = close != nullptr && kh_reg_read(ah, KH_REG_PHY_ACCESS, &w) != FALSE;
    go = opened && WriteOne(ah, KH_REG_PHY_ACCESS, w & ~static_cast<ULONG>(KH_PHY_ACCESS_CLOSED));
  }
  // A reply that does not come (lost on the way) is asked for again; a READ that could not be
  // sent, or a device that is gone, ends the read at once. The tries are one request to the
  // transport, which judges the device's silence from the whole read. While the chip answers
  // promptly, each ask but the last waits only KH_READ_REASK_MS (see KH_READ_TRIES).
  const bool early = rc->replySlow == 0;
  if (go) kyrusb_request_begin(ah->ah_sc);
  for (ULONG attempt = 0; go && attempt < KH_READ_TRIES && !answered; attempt++) {
    if (msg == nullptr) msg = kyrusb_alloc_msg(ah->ah_sc, 6);
    if (msg == nullptr) break;
    Put16(msg, 0, KH_CMD_READ);
    Put16(msg, 2, lo);
    Put16(msg, 4, hi);
    rc->replyLen = 0;
    rc->askAt = static_cast<LONG64>(KeQueryInterruptTime());
    rc->askCount = static_cast<std::uint8_t>(attempt + 1);
    rc->askEarly = early ? 1 : 0;
    // Only a reply whose first pair names this READ's low address answers it.
    InterlockedExchange(&rc->replyWanted, static_cast<LONG>(lo) + 1);
    const ULONG wait_ms = early && attempt + 1 < KH_READ_TRIES ? KH_READ_REASK_MS : KYRUSB_REPLY_WAIT_MS;
    const NTSTATUS status = kyrusb_send_msg_wait(ah->ah_sc, msg, 6, wait_ms);
    msg = nullptr;  // the transport owns it now
    InterlockedExchange(&rc->replyWanted, 0);
    if (rc->replyLen >= 6) {
      // Two pairs are all a READ asks for; a reply with one pair gives 0 for the high half.
      const ULONG pairs = (rc->replyLen - 2) / 4;
      const ULONG low = Get16(rc->replyBuf, 4);
      const ULONG high = pairs >= 2 ? Get16(rc->replyBuf, 8) : 0;
      v = high << 16 | low;
      answered = true;
    } else if (status != STATUS_IO_TIMEOUT) {
      break;
    }
  }
  if (go) kyrusb_request_end(ah->ah_sc, answered ? TRUE : FALSE);
  kyrusb_free(msg);  // not sent: the bracket could not be opened
  if (!answered) CountError(rc);
  // Closed from the bracket's current value; when that read gets none, from the value read at
  // the opening, so a lost reply does not leave the bracket open. An opening write that failed
  // may still have reached the chip: it is closed as well.
  if (opened) {
    ULONG now = 0;
    if (kh_reg_read(ah, KH_REG_PHY_ACCESS, &now)) w = now;
    SendOne(ah, close, KH_REG_PHY_ACCESS, w | KH_PHY_ACCESS_CLOSED);
  } else {
    kyrusb_free(close);
  }
  std::memset(rc->replyBuf, 0, sizeof rc->replyBuf);
  rc->replyLen = 0;
  SeqLeave(rc, held);
  kh_ref_drop(ah);
  *value = v;
  return answered ? TRUE : FALSE;
}

void kh_reg_write(kyr_hal* ah, ULONG reg, ULONG value) {
  if (!kh_ref_take(ah, TRUE)) return;
  kh_regchip* rc = kh_rc(ah);
  USHORT lo, hi;
  WriteAddresses(rc, reg, &lo, &hi);
  if (IsPhy(reg)) {
    // One message: bracket open, the register, bracket closed.
    const bool held = SeqEnter(rc);
    ULONG w = 0;
    // Without the bracket's value the write would put a made-up one into it (the failed read
    // counted the error).
    if (kh_reg_read(ah, KH_REG_PHY_ACCESS, &w)) {
      PUCHAR msg = kyrusb_alloc_msg(ah->ah_sc, 26);
      if (msg == nullptr) {
        CountError(rc);
      } else {
        Put16(msg, 0, KH_CMD_WRITE);
        const ULONG open = w & ~static_cast<ULONG>(KH_PHY_ACCESS_CLOSED), closed = w | KH_PHY_ACCESS_CLOSED;
        USHORT alo, ahi;
        WriteAddresses(rc, KH_REG_PHY_ACCESS, &alo, &ahi);
        const USHORT addr[6] = {ahi, alo, hi, lo, ahi, alo};
        const ULONG val[6] = {open >> 16, open & 0xFFFF, value >> 16, LowValue(reg, value), closed >> 16, closed & 0xFFFF};
        for (ULONG i = 0; i < 6; i++) {
          Put16(msg, 2 + 4 * i, addr[i]);
          Put16(msg, 4 + 4 * i, val[i]);
        }
        SendWrite(ah, msg, 26);
      }
    }
    SeqLeave(rc, held);
  } else {
    PUCHAR msg = kyrusb_alloc_msg(ah->ah_sc, 10);
    if (msg == nullptr) {
      CountError(rc);
    } else {
      Put16(msg, 0, KH_CMD_WRITE);
      Put16(msg, 2, hi);
      Put16(msg, 4, value >> 16);
      Put16(msg, 6, lo);
      Put16(msg, 8, value & 0xFFFF);
      SendWrite(ah, msg, 10);
    }
  }
  kh_ref_drop(ah);
}

void kh_reg_queue(kyr_hal* ah, ULONG reg, ULONG value) {
  if (!kh_ref_take(ah, TRUE)) return;
  kh_regchip* rc = kh_rc(ah);
  const bool held = SeqEnter(rc);
  if (rc->pendCount + 2 > KH_PEND_FLUSH_AT) FlushList(ah, rc);
  USHORT lo, hi;
  WriteAddresses(rc, reg, &lo, &hi);
  KIRQL old;
  KeAcquireSpinLock(&rc->pendLock, &old);
  // A list that could not be flushed (no message buffer) grows up to its room; past that the
  // write is lost, as an immediate write without a buffer is (counted once the lock is left, at
  // the caller's IRQL, so that it is the caller's operation's).
  const bool room = rc->pendCount + 2 <= KH_PEND_MAX;
  if (room) {
    rc->pendAddr[rc->pendCount] = hi;
    rc->pendVal[rc->pendCount] = static_cast<USHORT>(value >> 16);
    rc->pendAddr[rc->pendCount + 1] = lo;
    rc->pendVal[rc->pendCount + 1] = static_cast<USHORT>(LowValue(reg, value));
    rc->pendCount += 2;
  }
  KeReleaseSpinLock(&rc->pendLock, old);
  if (!room) CountError(rc);
  SeqLeave(rc, held);
  kh_ref_drop(ah);
}

void kh_reg_flush(kyr_hal* ah) {
  if (!kh_ref_take(ah, TRUE)) return;
  kh_regchip* rc = kh_rc(ah);
  const bool held = SeqEnter(rc);
  FlushList(ah, rc);
  SeqLeave(rc, held);
  kh_ref_drop(ah);
}

UCHAR kh_recv_msg(kyr_hal* ah, PUCHAR msg, USHORT length) {
  kh_ref_take(ah, FALSE);
  kh_regchip* rc = kh_rc(ah);
  UCHAR answer = 0;
  if (length < 2 || msg[0] != KH_MSG_TYPE) {
    rc->msgUnknown++;
  } else if (msg[1] == KH_MSG_REPLY) {
    if (length >= 4) {
      const USHORT first = Get16(msg, 2);
      if (first == KH_REG_INTR_NOTICE) {
        rc->msgIntr++;
        // A frame the chip is done with (a notice of another kind only shortens a key write's wait).
        for (LONG n = rc->txOnChip; n > 0; n = rc->txOnChip)
          if (InterlockedCompareExchange(&rc->txOnChip, n - 1, n) == n) break;
      } else {
        rc->msgReply++;
        const LONG wanted = static_cast<LONG>(first) + 1;
        // A reply for no READ in flight (late, or unsolicited) is dropped, and so is the reply of
        // an earlier ask of a read already answered (the chip answers in order, so those come
        // before the reply of a later READ of the same register).
        if (!TakeStray(rc, first) && InterlockedCompareExchange(&rc->replyWanted, 0, wanted) == wanted) {
          const ULONG n = length < KH_REPLY_BUF_LEN ? length : KH_REPLY_BUF_LEN;
          std::memcpy(rc->replyBuf, msg, n);
          rc->replyLen = n;
          if (n >= 6) NoteAnswer(rc, first);
          answer = 1;
        }
      }
    }
  } else if (msg[1] == KH_MSG_RETRY) {
    rc->msgRetry++;
    if (length >= 12) {
      const USHORT count = Get16(msg, 10);
      // One retry is what sharing the air costs: a collision's retry goes out with a doubled
      // contention window and rarely collides again, while a frame sent faster than the link
      // carries fails its retries too. Only the second kind tells the rate step to go down.
      if (count >= KH_RATE_STEP_MIN_RETRIES) rc->rs_retries++;
      rc->msgRetryTotal += count;
    }
  } else {
    rc->msgUnknown++;
  }
  kh_ref_drop(ah);
  return answer;
}

void kv3302RegRead(kyr_hal* ah, ULONG reg, ULONG* value) { (void)kh_reg_read(ah, reg, value); }
void kv3302RegWrite(kyr_hal* ah, ULONG reg, ULONG value) { kh_reg_write(ah, reg, value); }
void kv3302RegQueue(kyr_hal* ah, ULONG reg, ULONG value) { kh_reg_queue(ah, reg, value); }
void kv3302RegFlush(kyr_hal* ah) { kh_reg_flush(ah); }
UCHAR kv3302RecvMsg(kyr_hal* ah, PUCHAR msg, USHORT length) { return kh_recv_msg(ah, msg, length); }
void kv3303RegRead(kyr_hal* ah, ULONG reg, ULONG* value) { (void)kh_reg_read(ah, reg, value); }
void kv3303RegWrite(kyr_hal* ah, ULONG reg, ULONG value) { kh_reg_write(ah, reg, value); }
void kv3303RegQueue(kyr_hal* ah, ULONG reg, ULONG value) { kh_reg_queue(ah, reg, value); }
void kv3303RegFlush(kyr_hal* ah) { kh_reg_flush(ah); }
UCHAR kv3303RecvMsg(kyr_hal* ah, PUCHAR msg, USHORT length) { return kh_recv_msg(ah, msg, length); }
