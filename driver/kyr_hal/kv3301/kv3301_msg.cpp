// KV3301 command messages: the builder, one command per firmware code, the three queries and
// the reply hook.
#include <cstring>

#include "kyr_hal/kv3301/kv3301.h"
#include "usb/kyrusb.h"

namespace {

inline ULONG GetHost(const UCHAR* p) {
  ULONG v;
  std::memcpy(&v, p, 4);
  return v;
}
inline void PutHost(UCHAR* p, ULONG v) { std::memcpy(p, &v, 4); }
inline ULONG MsgLength(const UCHAR* msg) { return GetHost(msg + KV3301_MSG_OFF_LENGTH); }
inline ULONG Round4(ULONG n) { return (n + 3u) & ~3u; }

// Codes the builder marks as wanting a reply; the flush and the plain builder clear it again.
bool WantsReply(ULONG code) {
  switch (code) {
    case KV3301_CMD_GET_CAPABILITY:
    case KV3301_CMD_GET_STATUS:
    case KV3301_CMD_FLUSH:
    case 36:
    case 41:
    case KV3301_CMD_READ_EEPROM:
      return true;
    default:
      return false;
  }
}

// Next sequence number, 1..29 then 0; safe against builders on two threads.
LONG NextSeq(kv3301_hal* h) {
  for (;;) {
    LONG old = h->cmd_seq;
    LONG next = old + 1 >= (LONG)KV3301_SEQ_MOD ? 0 : old + 1;
    if (InterlockedCompareExchange(&h->cmd_seq, next, old) == old) return next;
  }
}

inline void ClearReplyWanted(PUCHAR msg) { PutHost(msg + KV3301_MSG_OFF_REPLY, 0); }

// A message with words only (already in host order) sent without waiting.
ULONG SendWords(kyr_hal* ah, ULONG code, const ULONG* words, ULONG count) {
  PUCHAR msg = kv3301MsgNew(ah, code);
  if (msg == nullptr) return 0;
  for (ULONG i = 0; i < count; i++) kv3301MsgPutWord(msg, kv3301Be32(words[i]));
  return kv3301MsgSend(ah, msg);
}

// One query: build with the id word, send, wait, check the code; the reply buffer is left for the
// caller and cleared by Finish. A write that failed ends the wait at once; a reply that does not
// come leaves the buffer cleared, so the query fails.
// A reply that did not come is asked for again, each try under a new number, as one request.
constexpr ULONG kAskTries = 3;
ULONG Prepare(PUCHAR msg);

bool Ask(kv3301_hal* h, ULONG code, ULONG id) {
  kyr_hal* ah = &h->priv.ah;
  bool answered = false;
  // Inside a request that makes its own tries (the regulatory query's), one try each.
  const ULONG tries = kyrusb_request_depth(ah->ah_sc) != 0 ? 1 : kAskTries;
  kyrusb_request_begin(ah->ah_sc);
  for (ULONG attempt = 0; attempt < tries && !answered; attempt++) {
    PUCHAR msg = kv3301MsgNew(ah, code);
    if (msg == nullptr) break;
    kv3301MsgPutWord(msg, kv3301Be32(id));
    // A duplicate of an earlier reply may have landed since the last clearing; the new number is
    // taken, so nothing older can be accepted from here on.
    std::memset(h->reply_buf, 0, sizeof h->reply_buf);
    h->reply_len = 0;
    const ULONG wire = Prepare(msg);
    const NTSTATUS status = kyrusb_send_msg_sync(ah->ah_sc, msg, wire);
    kv3301SwapWords(h->reply_buf, 8);
    answered = GetHost(h->reply_buf + KV3301_MSG_OFF_CODE) == code;
    // Only a written query whose reply did not come is asked again.
    if (!answered && status != STATUS_IO_TIMEOUT) break;
  }
  kyrusb_request_end(ah->ah_sc, answered ? TRUE : FALSE);
  return answered;
}

void Finish(kv3301_hal* h) {
  std::memset(h->reply_buf, 0, sizeof h->reply_buf);
  h->reply_len = 0;
}

void Lock(kv3301_hal* h) { KeWaitForSingleObject(&h->query_gate, Executive, KernelMode, FALSE, nullptr); }
void Unlock(kv3301_hal* h) { KeSetEvent(&h->query_gate, IO_NO_INCREMENT, FALSE); }

// Queries 4 and 6: value length L at 32, a word at 36 for L = 0, else L bytes at 36.
void AskValue(kyr_hal* ah, ULONG code, ULONG id, ULONG* length, PVOID value, ULONG value_size, ULONG* ok) {
  kv3301_hal* h = KV3301(ah);
  *ok = 0;
  *length = 0;
  Lock(h);
  if (Ask(h, code, id)) {
    ULONG off = 0, l = 0;
    kv3301ReplyGetWord(h->reply_buf, &off, &l);
    if (l == 0) {
      ULONG word = 0;
      kv3301ReplyGetWord(h->reply_buf, &off, &word);
      if (value_size >= 4) {
        std::memcpy(value, &word, 4);
        *length = 4;
        *ok = 1;
      }
    } else {
      bool fixed = (code == KV3301_CMD_GET_STATUS && id == KV3301_STATUS_MAC)
                       ? l == 6
                       : !(code == KV3301_CMD_GET_CAPABILITY && (id == 10 || id == 13 || id == 17 || id == 18));
      // The value must lie inside the reply that arrived and fit the caller's buffer.
      if (fixed && l <= KV3301_REPLY_VALUE_MAX && 36 + l <= h->reply_len && l <= value_size) {
        PUCHAR p = nullptr;
        kv3301ReplyGetPtr(h->reply_buf, &off, &p);
        std::memcpy(value, p, l);
        *length = l;
        *ok = 1;
      }
    }
  }
  Finish(h);
  Unlock(h);
}

}  // namespace

// ---- builder --------------------------------------------------------------------------------------

PUCHAR kv3301MsgNew(kyr_hal* ah, ULONG code) {
  kv3301_hal* h = KV3301(ah);
  PUCHAR msg = kyrusb_alloc_msg(ah->ah_sc, KV3301_MSG_MAX);
  if (msg == nullptr) return nullptr;
  PutHost(msg + KV3301_MSG_OFF_LENGTH, KV3301_MSG_HDR_LEN);
  PutHost(msg + KV3301_MSG_OFF_CODE, code);
  PutHost(msg + KV3301_MSG_OFF_REPLY, WantsReply(code) ? 1 : 0);
  LONG seq = NextSeq(h);
  for (int i = 0; i < 4; i++) msg[KV3301_MSG_OFF_SEQ + i] = (UCHAR)((ULONG)seq >> (8 * i));
  InterlockedExchange(&h->cmd_code, (LONG)code);
  return msg;
}

void kv3301MsgPutWord(PUCHAR msg, ULONG word) {
  ULONG len = MsgLength(msg);
  if (len + 4 > KV3301_MSG_MAX) return;
  PutHost(msg + len, word);
  PutHost(msg + KV3301_MSG_OFF_LENGTH, len + 4);
}

HAL_BOOL kv3301MsgPutBlob(PUCHAR msg, ULONG count, const void* data) {
  ULONG len = MsgLength(msg);
  if (count > KV3301_MSG_MAX || len + 4 + Round4(count) > KV3301_MSG_MAX) return FALSE;
  PutHost(msg + len, kv3301Be32(count));
  if (count != 0) std::memcpy(msg + len + 4, data, count);
  PutHost(msg + KV3301_MSG_OFF_LENGTH, len + 4 + Round4(count));
  return TRUE;
}

void kv3301MsgTail(PUCHAR msg, PUCHAR* tail, ULONG* room) {
  ULONG len = MsgLength(msg);
  *tail = msg + len;
  *room = len < KV3301_MSG_MAX ? KV3301_MSG_MAX - len : 0;
}

void kv3301MsgAdvance(PUCHAR msg, ULONG count) {
  ULONG len = MsgLength(msg);
  ULONG n = Round4(count);
  if (count > KV3301_MSG_MAX || len + n > KV3301_MSG_MAX) n = KV3301_MSG_MAX - len;
  PutHost(msg + KV3301_MSG_OFF_LENGTH, len + n);
}

void kv3301SwapWords(PVOID words, ULONG count) {
  auto* p = static_cast<UCHAR*>(words);
  for (ULONG i = 0; i + 4 <= count; i += 4) PutHost(p + i, kv3301Be32(GetHost(p + i)));
}

ULONG kv3301WireLength(ULONG length) { return length % 512u == 0 ? length + 1 : length; }

namespace {
ULONG Prepare(PUCHAR msg) {
  ULONG length = MsgLength(msg);
  PutHost(msg + KV3301_MSG_OFF_LENGTH, kv3301Be32(length));
  PutHost(msg + KV3301_MSG_OFF_CODE, kv3301Be32(GetHost(msg + KV3301_MSG_OFF_CODE)));
  PutHost(msg + KV3301_MSG_OFF_REPLY, kv3301Be32(GetHost(msg + KV3301_MSG_OFF_REPLY)));
  return kv3301WireLength(length);
}
}  // namespace

// 0 when the command did not reach the device (its write failed, or it could not be queued), so
// that an operation built on it (the start, a reset, a key) does not report a firmware it never
// told. Above PASSIVE_LEVEL the write is deferred and 1 means handed over: the transport reports
// a write it gives up to the hang check.
ULONG kv3301MsgSend(kyr_hal* ah, PUCHAR msg) {
  ULONG wire = Prepare(msg);
  return NT_SUCCESS(kyrusb_send_msg_async(ah->ah_sc, msg, wire)) ? 1 : 0;
}

ULONG kv3301MsgSendWait(kyr_hal* ah, PUCHAR msg) {
  ULONG wire = Prepare(msg);
  return NT_SUCCESS(kyrusb_send_msg_sync(ah->ah_sc, msg, wire)) ? 1 : 0;
}

void kv3301ReplyGetWord(const UCHAR* reply, ULONG* offset, ULONG* value) {
  ULONG at = KV3301_MSG_HDR_LEN + *offset;
  *value = at + 4 <= KV3301_MSG_MAX ? kv3301Be32(GetHost(reply + at)) : 0;
  *offset += 4;
}

void kv3301ReplyGetPtr(UCHAR* reply, ULONG* offset, PUCHAR* pointer) {
  *pointer = reply + KV3301_MSG_HDR_LEN + *offset;
}

// ---- commands -------------------------------------------------------------------------------------

ULONG kv3301CmdSimple(kyr_hal* ah, ULONG code) {
  PUCHAR msg = kv3301MsgNew(ah, code);
  if (msg == nullptr) return 0;
  ClearReplyWanted(msg);
  return kv3301MsgSend(ah, msg);
}

// The firmware runs only after all four: a start whose configuration write was lost has not
// started it, and fails.
HAL_BOOL kv3301StartTarget(kyr_hal* ah) {
  if (!kv3301CmdSimple(ah, KV3301_CMD_START1)) return FALSE;
  if (!kv3301CmdSimple(ah, KV3301_CMD_START2)) return FALSE;
  if (!kv3301CmdSetConfig(ah, KV3301_CONFIG_START, 1, nullptr, 0)) return FALSE;
  return kv3301CmdSimple(ah, KV3301_CMD_START3) ? TRUE : FALSE;
}

ULONG kv3301CmdFlush(kyr_hal* ah) {
  PUCHAR msg = kv3301MsgNew(ah, KV3301_CMD_FLUSH);
  if (msg == nullptr) return 0;
  ClearReplyWanted(msg);
  return kv3301MsgSend(ah, msg);
}

// A refused message buffer is asked for once more (no number is taken without one): a channel
// change the firmware misses leaves it on another channel than the driver believes. A write the
// transport gave up after its own tries is not sent again.
ULONG kv3301CmdReset(kyr_hal* ah, const ULONG words[7]) {
  PUCHAR msg = kv3301MsgNew(ah, KV3301_CMD_RESET);
  if (msg == nullptr) msg = kv3301MsgNew(ah, KV3301_CMD_RESET);
  if (msg == nullptr) return 0;
  for (ULONG i = 0; i < 7; i++) kv3301MsgPutWord(msg, kv3301Be32(words[i]));
  return kv3301MsgSend(ah, msg);
}

ULONG kv3301CmdSetupTxq(kyr_hal* ah, ULONG queue, const ULONG words[7]) {
  PUCHAR msg = kv3301MsgNew(ah, KV3301_CMD_SETUP_TXQ);
  if (msg == nullptr) return 0;
  kv3301MsgPutWord(msg, kv3301Be32(queue));
  ULONG be[7];
  for (int i = 0; i < 7; i++) be[i] = kv3301Be32(words[i]);
  kv3301MsgPutBlob(msg, sizeof be, be);
  return kv3301MsgSend(ah, msg);
}

ULONG kv3301CmdResetTxq(kyr_hal* ah, const ULONG words[6]) { return SendWords(ah, KV3301_CMD_RESET_TXQ, words, 6); }

ULONG kv3301CmdReleaseTxq(kyr_hal* ah, ULONG queue) { return SendWords(ah, KV3301_CMD_RELEASE_TXQ, &queue, 1); }

ULONG kv3301CmdResetKey(kyr_hal* ah, USHORT index) {
  ULONG w = index;
  return SendWords(ah, KV3301_CMD_RESET_KEY, &w, 1);
}

ULONG kv3301CmdResetKeyCache(kyr_hal* ah) { return SendWords(ah, KV3301_CMD_RESET_KEY_CACHE, nullptr, 0); }

ULONG kv3301CmdSetKey(kyr_hal* ah, USHORT fw_index, ULONG xor_flag, const UCHAR entry[KV3301_KEY_ENTRY_LEN]) {
  PUCHAR msg = kv3301MsgNew(ah, KV3301_CMD_SET_KEY);
  if (msg == nullptr) return 0;
  kv3301MsgPutWord(msg, kv3301Be32(fw_index));
  kv3301MsgPutWord(msg, kv3301Be32(xor_flag));
  kv3301MsgPutBlob(msg, KV3301_KEY_ENTRY_LEN, entry);
  return kv3301MsgSend(ah, msg);
}

ULONG kv3301CmdSetRxFilter(kyr_hal* ah, ULONG bits) {
  const ULONG w[2] = {bits, 0};
  return SendWords(ah, KV3301_CMD_SET_RX_FILTER, w, 2);
}

ULONG kv3301CmdSetMcastFilter(kyr_hal* ah, ULONG filter0, ULONG filter1) {
  const ULONG w[2] = {filter0, filter1};
  return SendWords(ah, KV3301_CMD_SET_MCAST_FILTER, w, 2);
}

ULONG kv3301CmdSetLed(kyr_hal* ah, ULONG led, ULONG on) {
  const ULONG w[2] = {led, on};
  return SendWords(ah, KV3301_CMD_SET_LED, w, 2);
}

ULONG kv3301CmdBlinkLed(kyr_hal* ah, ULONG a, ULONG b, ULONG c, ULONG d) {
  const ULONG w[4] = {a, b, c, d};
  return SendWords(ah, KV3301_CMD_BLINK_LED, w, 4);
}

ULONG kv3301CmdSetLedState(kyr_hal* ah, ULONG on) { return SendWords(ah, KV3301_CMD_SET_LED_STATE, &on, 1); }

ULONG kv3301CmdSetBeacon(kyr_hal* ah, const UCHAR* frame, ULONG length) {
  // Checked before a number is taken: a message dropped after its number would hold up every
  // later one in the transport's ordering.
  if (length > KV3301_BEACON_MAX) return 0;
  PUCHAR msg = kv3301MsgNew(ah, KV3301_CMD_SET_BEACON);
  if (msg == nullptr) return 0;
  kv3301MsgPutWord(msg, 0);
  kv3301MsgPutBlob(msg, length, frame);
  return kv3301MsgSend(ah, msg);
}

ULONG kv3301CmdStartBeacons(kyr_hal* ah, ULONG interval) {
  return SendWords(ah, KV3301_CMD_START_BEACONS, &interval, 1);
}

ULONG kv3301CmdAdhocPrepare(kyr_hal* ah) { return SendWords(ah, KV3301_CMD_ADHOC_PREPARE, nullptr, 0); }

ULONG kv3301CmdCreateConn(kyr_hal* ah) {
  PUCHAR msg = kv3301MsgNew(ah, KV3301_CMD_CREATE_CONN);
  if (msg == nullptr) return 0;
  kv3301MsgPutWord(msg, 0);
  kv3301MsgPutWord(msg, 0);
  ULONG blob[11] = {};
  blob[10] = kv3301Be32(1);
  kv3301MsgPutBlob(msg, KV3301_CONN_BLOB_LEN, blob);
  return kv3301MsgSend(ah, msg);
}

ULONG kv3301CmdSetRates(kyr_hal* ah, LONG conn, const UCHAR* rates, ULONG count) {
  PUCHAR msg = kv3301MsgNew(ah, KV3301_CMD_SET_RATES);
  if (msg == nullptr) return 0;
  kv3301MsgPutWord(msg, kv3301Be32((ULONG)conn));
  kv3301MsgPutWord(msg, 0);
  UCHAR blob[KV3301_RATESET_BLOB_LEN] = {};
  if (count > KV3301_RATESET_BLOB_LEN - 1) count = KV3301_RATESET_BLOB_LEN - 1;
  blob[0] = (UCHAR)count;
  if (count != 0) std::memcpy(blob + 1, rates, count);
  kv3301MsgPutBlob(msg, sizeof blob, blob);
  return kv3301MsgSend(ah, msg);
}

ULONG kv3301CmdSetBssid(kyr_hal* ah, USHORT aid, const UCHAR bssid[6]) {
  static const UCHAR kBroadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  PUCHAR msg = kv3301MsgNew(ah, KV3301_CMD_SET_BSSID);
  if (msg == nullptr) return 0;
  kv3301MsgPutWord(msg, 0);
  kv3301MsgPutWord(msg, kv3301Be32(aid));
  kv3301MsgPutWord(msg, 0);
  kv3301MsgPutWord(msg, kv3301Be32(std::memcmp(bssid, kBroadcast, 6) == 0 ? 0 : 1));
  kv3301MsgPutBlob(msg, 6, bssid);
  return kv3301MsgSend(ah, msg);
}

ULONG kv3301CmdSetShortSlot(kyr_hal* ah, ULONG on) { return SendWords(ah, KV3301_CMD_SET_SHORT_SLOT, &on, 1); }

ULONG kv3301CmdSetRegdomain(kyr_hal* ah, USHORT value) {
  ULONG w = value;
  return SendWords(ah, KV3301_CMD_SET_REGDOMAIN, &w, 1);
}

ULONG kv3301CmdSetConfig(kyr_hal* ah, ULONG id, ULONG value, const UCHAR* blob, ULONG blob_len) {
  if (id == KV3301_CONFIG_BLOB && blob_len > KV3301_CONFIG_BLOB_MAX) return 0;
  PUCHAR msg = kv3301MsgNew(ah, KV3301_CMD_SET_CONFIG);
  if (msg == nullptr) return 0;
  kv3301MsgPutWord(msg, kv3301Be32(id));
  if ((id >= 1 && id <= 18) || (id >= 22 && id <= 34)) {
    kv3301MsgPutWord(msg, 0);
    kv3301MsgPutWord(msg, kv3301Be32(value));
  } else if (id == KV3301_CONFIG_BLOB) {
    PUCHAR tail = nullptr;
    ULONG room = 0;
    kv3301MsgPutWord(msg, kv3301Be32(blob_len));
    kv3301MsgTail(msg, &tail, &room);
    if (blob_len != 0) std::memcpy(tail, blob, blob_len);
    kv3301MsgAdvance(msg, blob_len);
  }
  return kv3301MsgSend(ah, msg);
}

// ---- queries and replies --------------------------------------------------------------------------

void kv3301QueryCapability(kyr_hal* ah, ULONG id, ULONG* length, PVOID value, ULONG value_size, ULONG* ok) {
  AskValue(ah, KV3301_CMD_GET_CAPABILITY, id, length, value, value_size, ok);
}

void kv3301QueryStatus(kyr_hal* ah, ULONG id, ULONG* length, PVOID value, ULONG value_size, ULONG* ok) {
  AskValue(ah, KV3301_CMD_GET_STATUS, id, length, value, value_size, ok);
}

void kv3301QueryEeprom(kyr_hal* ah, USHORT address, ULONG* value, ULONG* ok) {
  kv3301_hal* h = KV3301(ah);
  *ok = 0;
  *value = 0;
  Lock(h);
  if (Ask(h, KV3301_CMD_READ_EEPROM, address)) {
    ULONG off = 0;
    kv3301ReplyGetWord(h->reply_buf, &off, value);
    *ok = 1;
  }
  Finish(h);
  Unlock(h);
}

UCHAR kv3301RecvMsg(kyr_hal* ah, PUCHAR msg, USHORT length) {
  kv3301_hal* h = KV3301(ah);
  if (h == nullptr || msg == nullptr || length < KV3301_MSG_OFF_REPLY) return 0;
  ULONG seq = (ULONG)msg[8] | (ULONG)msg[9] << 8 | (ULONG)msg[10] << 16 | (ULONG)msg[11] << 24;
  ULONG code = kv3301Be32(GetHost(msg + KV3301_MSG_OFF_CODE));
  if (seq != (ULONG)h->cmd_seq || code != (ULONG)h->cmd_code) return 0;
  ULONG n = length < KV3301_MSG_MAX ? length : KV3301_MSG_MAX;
  std::memcpy(h->reply_buf, msg, n);
  h->reply_len = n;
  return 1;
}
