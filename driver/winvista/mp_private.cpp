// Private OIDs: link figures, channel-width and driver-core counters, the channel list, the
// regulatory domain, the radio mode, the packet log and the NIC-specific extension tunnel.
#include "winvista/mp_private.h"

#include <platform/dot11.h>

#include <cstring>

#include "extensible/sta_api.h"
#include "kyr/winvista/kyr_hw.h"
#include "net80211/ieee80211_hw.h"
#include "net80211/ieee80211_oids.h"
#include "net80211/ieee80211_var.h"
#include "winvista/mp_oids.h"

namespace {

// Answers the adapter's private OIDs and unwraps requests tunnelled inside another request.
// MpPrivateOidHandlers maps an OID to its query, set or method handler; a handler checks the
// buffer length, reads or changes state through the 802.11 layer (Ic, Vap, the station) or the
// driver core, and reports bytes through written, read and needed. The tunnel handlers go through
// MpNicSpecificExtension, which strips a header and sends the inner OID back to the general query,
// set and method dispatchers, so a tunnelled request can reach this table a second time. Input and
// output share one buffer, so input has to be consumed before an answer is written.
constexpr LONG kNoRssi = 295;
constexpr ULONG kLongHeader = 32;
constexpr ULONG kShortHeader = 4;
constexpr ULONG kListHead = 12;  // {NDIS_OBJECT_HEADER, bytes written, bytes needed or in total}
constexpr ULONG kKindQuery = 0, kKindSet = 1, kKindMethod = 2;
constexpr NDIS_OID kOidStartLog = 0xFF500000u, kOidReadLogHeader = 0xFF500001u, kOidReadLog = 0xFF500002u;
constexpr NDIS_OID kOidRegOverride = 0xFF500003u, kOidRadioMode = 0xFF500005u;
constexpr NDIS_OID kOidTunnelQuery = 0xFF220000u;

ieee80211_ic* Ic(PMP_ADAPTER a) { return StaGetIc(a->Station); }
ieee80211_vap* Vap(PMP_ADAPTER a) { return StaGetVap(a->Station); }

// Copies bytes instead of dereferencing a ULONG pointer, so the offset needs no alignment. The
// caller must already have checked that offset + 4 lies inside the buffer.
void PutUlong(PVOID buffer, ULONG offset, ULONG v) { std::memcpy((PUCHAR)buffer + offset, &v, 4); }
ULONG GetUlong(const void* buffer, ULONG offset) {
  ULONG v;
  std::memcpy(&v, (const UCHAR*)buffer + offset, 4);
  return v;
}

// Sets needed only when the buffer is too short and otherwise leaves it alone. The caller picks
// the failure status because the OIDs here differ: some report NDIS_STATUS_BUFFER_OVERFLOW, others
// NDIS_STATUS_INVALID_LENGTH.
NDIS_STATUS Need(ULONG length, ULONG size, PULONG needed, NDIS_STATUS shortStatus) {
  if (length >= size) return NDIS_STATUS_SUCCESS;
  *needed = size;
  return shortStatus;
}

NDIS_STATUS AnswerLong(PVOID buffer, ULONG length, LONG v, PULONG written, PULONG needed) {
  return MpOidAnswer(buffer, length, &v, 4, written, needed);
}

// The list head {0x80/1/16, a, b}.
void PutListHead(PVOID buffer, ULONG a, ULONG b) {
  // The object header takes 4 bytes (type, revision, size), which is why the two counts follow at
  // offsets 4 and 8 and the entries start at kListHead, 12.
  NDIS_OBJECT_HEADER h{NDIS_OBJECT_TYPE_DEFAULT, 1, 16};
  std::memcpy(buffer, &h, sizeof(h));
  PutUlong(buffer, 4, a);
  PutUlong(buffer, 8, b);
}

// ---- queries ----

NDIS_STATUS QueryAckRssi(PMP_ADAPTER a, PVOID buffer, ULONG length, PULONG written, PULONG needed) {
  return AnswerLong(buffer, length, kyr_get_bss_ack_rssi(Vap(a)), written, needed);
}

// Answers 0 without an association. Rates of 1000 kbps and more are given in whole Mbps, rounded
// down: 54000 gives 54 and 5500 gives 5. Lower rates stay in kbps with the top bit set as a
// marker, so 500 gives 0x800001F4.
NDIS_STATUS QueryTxRate(PMP_ADAPTER a, PVOID buffer, ULONG length, PULONG written, PULONG needed) {
  ULONG v = 0;
  if (StaIsAssociated(a->Station)) {
    const ULONG kbps = kyr_get_bss_tx_rate(Vap(a));
    v = kbps < 1000 ? (kbps | 0x80000000u) : kbps / 1000;
  }
  return MpOidAnswer(buffer, length, &v, 4, written, needed);
}

// Without a BSS node the answer is kNoRssi, 295, and the query still succeeds. QueryRssi passes
// that number on unchanged, so a reader has to recognise it.
LONG BssRssi(PMP_ADAPTER a) {
  ieee80211_node* ni = StaGetBssNode(a->Station);
  return ni != nullptr ? kyr_node_get_rssi(ni) : kNoRssi;
}

NDIS_STATUS QueryRssi(PMP_ADAPTER a, PVOID buffer, ULONG length, PULONG written, PULONG needed) {
  return AnswerLong(buffer, length, BssRssi(a), written, needed);
}

// Subtracts 95 from the relative value: an RSSI of 40 becomes -55. The no-node value goes through
// the same subtraction and comes out as 200, a positive number that still stands apart from a real
// level.
NDIS_STATUS QueryRssiDbm(PMP_ADAPTER a, PVOID buffer, ULONG length, PULONG written, PULONG needed) {
  return AnswerLong(buffer, length, BssRssi(a) - 95, written, needed);
}

// Succeeds without an association too; the six bytes are then zero, because the local array starts
// cleared and is filled only when the station is associated.
NDIS_STATUS QueryBssid(PMP_ADAPTER a, PVOID buffer, ULONG length, PULONG written, PULONG needed) {
  NDIS_STATUS st = Need(length, 6, needed, NDIS_STATUS_BUFFER_OVERFLOW);
  if (st != NDIS_STATUS_SUCCESS) return st;
  UCHAR bssid[6] = {};
  if (StaIsAssociated(a->Station)) StaGetCurrentBssid(a->Station, bssid);
  std::memcpy(buffer, bssid, 6);
  *written = 6;
  return NDIS_STATUS_SUCCESS;
}

// The answer is a fixed record of ten words. Words 5, 6 and 9 are not assigned and stay zero from
// the initialiser, so the caller gets no stack contents.
NDIS_STATUS QueryChannelWidth(PMP_ADAPTER a, PVOID buffer, ULONG length, PULONG written, PULONG needed) {
  NDIS_STATUS st = Need(length, 40, needed, NDIS_STATUS_BUFFER_OVERFLOW);
  if (st != NDIS_STATUS_SUCCESS) return st;
  const ieee80211_ic* ic = Ic(a);
  ULONG r[10] = {};
  r[0] = ic->ic_cwm_mode;
  // Widened through signed char, so that a negative offset keeps its sign in the 32-bit word: -1
  // is reported as 0xFFFFFFFF and not as 255.
  r[1] = (ULONG)(LONG)(signed char)ic->ic_cwm_extoffset;
  r[2] = ic->ic_cwm_extprotmode;
  r[3] = ic->ic_cwm_extprotspacing;
  r[4] = ic->ic_cwm_width;
  r[7] = ic->ic_cwm_enable;
  r[8] = ic->ic_cwm_extbusythreshold;
  std::memcpy(buffer, r, sizeof(r));
  *written = 40;
  return NDIS_STATUS_SUCCESS;
}

// Answer words of the statistics record and the driver statistics word each carries.
struct StatPlace {
  // word indexes the 47-word answer and source the driver core's statistics array. A new row must
  // keep word below 47, since QueryStatistics writes through it without a range check.
  UCHAR word, source;
};
// The pair {2, 54} puts statistics word 54 into answer word 2, at byte offset 8. The largest
// source is 60, so the array from kyr_hw_get_stats must hold at least 61 words.
const StatPlace kStatPlaces[14] = {{2, 54},  {4, 53},  {7, 60},  {10, 50}, {11, 44}, {12, 49}, {13, 59},
                                   {21, 5},  {22, 16}, {24, 14}, {30, 0},  {39, 22}, {40, 2},  {41, 23}};

// Fills 14 of the 47 words from kStatPlaces; the others are zero. The record is built locally and
// copied out whole, so its size stays 47 * 4 = 188 bytes however many places are listed.
NDIS_STATUS QueryStatistics(PMP_ADAPTER a, PVOID buffer, ULONG length, PULONG written, PULONG needed) {
  NDIS_STATUS st = Need(length, 188, needed, NDIS_STATUS_BUFFER_OVERFLOW);
  if (st != NDIS_STATUS_SUCCESS) return st;
  const ULONG* stats = kyr_hw_get_stats(a->Core);
  ULONG r[47] = {};
  for (const StatPlace& p : kStatPlaces) r[p.word] = stats[p.source];
  std::memcpy(buffer, r, sizeof(r));
  *written = 188;
  return NDIS_STATUS_SUCCESS;
}

// Entry i names the counter that goes into answer word i, and each of the 14 counters appears
// once. Counter 0 lands in word 3 and counter 7 in word 10.
const UCHAR kCounterOrder[14] = {1, 2, 3, 0, 4, 5, 6, 8, 9, 10, 7, 11, 12, 13};

NDIS_STATUS QueryCounters(PMP_ADAPTER a, PVOID buffer, ULONG length, PULONG written, PULONG needed) {
  NDIS_STATUS st = Need(length, 56, needed, NDIS_STATUS_BUFFER_OVERFLOW);
  if (st != NDIS_STATUS_SUCCESS) return st;
  const signed char* c = kyr_hw_get_counters(a->Core);
  LONG r[14];
  // The counters are signed bytes and are sign-extended here, so -1 reaches the caller as a LONG
  // of -1.
  for (ULONG i = 0; i < 14; i++) r[i] = c[kCounterOrder[i]];
  std::memcpy(buffer, r, sizeof(r));
  *written = 56;
  return NDIS_STATUS_SUCCESS;
}

// The length is tested before the hardware's support, so a short buffer gets
// NDIS_STATUS_INVALID_LENGTH even where wake-up is not supported.
NDIS_STATUS QueryWakeReason(PMP_ADAPTER a, PVOID buffer, ULONG length, PULONG written, PULONG needed) {
  NDIS_STATUS st = Need(length, 4, needed, NDIS_STATUS_INVALID_LENGTH);
  if (st != NDIS_STATUS_SUCCESS) return st;
  if (!Hw11IsWakeUpSupported(Ic(a))) return STATUS_NOT_SUPPORTED;
  const ULONG reason = Hw11QueryWakeUpReason(Ic(a));
  return MpOidAnswer(buffer, length, &reason, 4, written, needed);
}

NDIS_STATUS QueryRegDomain(PMP_ADAPTER a, PVOID buffer, ULONG length, PULONG written, PULONG needed) {
  NDIS_STATUS st = Need(length, 4, needed, NDIS_STATUS_BUFFER_OVERFLOW);
  if (st != NDIS_STATUS_SUCCESS) return st;
  const ULONG v = Hw11QueryCurrentRegDomain(Ic(a));
  return MpOidAnswer(buffer, length, &v, 4, written, needed);
}

// Unlike handlers that go through Need, this one sets needed to 4 on success as well. When the
// lookup fails, the caller's buffer is left untouched.
NDIS_STATUS QueryCountry(PMP_ADAPTER a, PVOID buffer, ULONG length, PULONG written, PULONG needed) {
  *needed = 4;
  if (length < 4) return NDIS_STATUS_BUFFER_OVERFLOW;
  UCHAR country[4] = {};
  const NDIS_STATUS st = Hw11QueryCountryString(Ic(a), country);
  if (st != NDIS_STATUS_SUCCESS) return st;
  // The last byte is forced to zero, so the answer is a terminated string of at most three
  // characters whatever the lookup wrote there.
  country[3] = 0;
  std::memcpy(buffer, country, 4);
  *written = 4;
  return NDIS_STATUS_SUCCESS;
}

// A query with a side effect: it starts the packet log and returns only a status, using neither
// the buffer nor the counts.
NDIS_STATUS QueryStartLog(PMP_ADAPTER a, PVOID, ULONG, PULONG, PULONG) { return kyr_pktlog_start(a->Core); }

NDIS_STATUS QueryLogHeader(PMP_ADAPTER a, PVOID buffer, ULONG length, PULONG written, PULONG needed) {
  return kyr_pktlog_read_header(a->Core, buffer, length, written, needed);
}

NDIS_STATUS QueryLog(PMP_ADAPTER a, PVOID buffer, ULONG length, PULONG written, PULONG needed) {
  return kyr_pktlog_read(a->Core, buffer, length, written, needed);
}

// Requires 16 bytes, the 12-byte head and at least one more word, so length - kListHead cannot
// wrap. The entries are written first at offset 12 and the head afterwards, because its two counts
// are known only then.
NDIS_STATUS QueryChannelList(PMP_ADAPTER a, PVOID buffer, ULONG length, PULONG written, PULONG needed) {
  NDIS_STATUS st = Need(length, 16, needed, NDIS_STATUS_INVALID_LENGTH);
  if (st != NDIS_STATUS_SUCCESS) return st;
  ULONG w = 0, n = 0;
  st = Hw11QueryChannelList(Ic(a), (PUCHAR)buffer + kListHead, length - kListHead, &w, &n);
  PutListHead(buffer, w, n);
  *written = w + kListHead;
  // A partial list counts as success: the caller sees from the head and from needed that more
  // exists. With n = 120 the length for a full answer is 132.
  if (st == NDIS_STATUS_BUFFER_OVERFLOW) {
    *needed = n + kListHead;
    return NDIS_STATUS_SUCCESS;
  }
  // A list longer than the buffer: the caller learns the length that holds it.
  if (st == NDIS_STATUS_INVALID_LENGTH) *needed = n + kListHead;
  return st;
}

NDIS_STATUS QueryTunnel(PMP_ADAPTER a, PVOID buffer, ULONG length, PULONG written, PULONG needed) {
  // The query form carries a long header whatever its buffer holds: the kind and the inner OID
  // must be there before they are read, and a query runs only inner queries.
  if (length < 8) {
    *needed = 8;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  // Only the query kind passes. That matters because the next call claims a 32-byte input even for
  // a shorter buffer; for a query just the first 8 bytes are read as input, and those were checked
  // above.
  if (GetUlong(buffer, 0) != kKindQuery) return STATUS_NOT_SUPPORTED;
  ULONG read = 0;
  const NDIS_STATUS st = MpNicSpecificExtension(a, buffer, kLongHeader, length, written, &read, needed);
  if (*written > length) *written = length;
  return st;
}

// ---- sets ----

NDIS_STATUS SetRegOverride(PMP_ADAPTER a, PVOID buffer, ULONG length, PULONG read, PULONG needed) {
  if (a->Dot11State != MP_DOT11_STATE_INIT) return STATUS_INVALID_DEVICE_STATE;
  NDIS_STATUS st = Need(length, 4, needed, NDIS_STATUS_INVALID_LENGTH);
  if (st != NDIS_STATUS_SUCCESS) return st;
  *read = 4;
  return Hw11SetRegulatoryDomainOverride(Ic(a), GetUlong(buffer, 0));
}

// The caller must supply the whole 520-byte record although only the word at offset 496 is used.
// All 520 bytes are reported as read.
NDIS_STATUS SetTxPower(PMP_ADAPTER a, PVOID buffer, ULONG length, PULONG read, PULONG needed) {
  NDIS_STATUS st = Need(length, 520, needed, NDIS_STATUS_INVALID_LENGTH);
  if (st != NDIS_STATUS_SUCCESS) return st;
  *read = 520;
  return Hw11SetTxPowerLevel(Ic(a), GetUlong(buffer, 496));
}

NDIS_STATUS SetRadioMode(PMP_ADAPTER a, PVOID buffer, ULONG length, PULONG read, PULONG needed) {
  NDIS_STATUS st = Need(length, 4, needed, NDIS_STATUS_INVALID_LENGTH);
  if (st != NDIS_STATUS_SUCCESS) return st;
  *read = 4;
  const ULONG mode = GetUlong(buffer, 0);
  // Modes 0 to 2 go on to the driver core. A larger value is refused after read was set, so the
  // caller sees 4 bytes consumed together with the failure.
  if (mode > 2) return NDIS_STATUS_NOT_ACCEPTED;
  return kyr_set_radio_mode(a->Core, mode);
}

// ---- the tunnel ----

NDIS_STATUS TunnelReadLog(PMP_ADAPTER a, PVOID buffer, ULONG outputLength, PULONG written, PULONG needed) {
  if (outputLength < 16) {
    *needed = 16;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  ULONG w = 0, total = 0;
  const NDIS_STATUS st = kyr_pktlog_read_all(a->Core, (PUCHAR)buffer + kListHead, outputLength - kListHead, &w, &total);
  PutListHead(buffer, w, total);
  *written = w + kListHead;
  if (st == NDIS_STATUS_BUFFER_OVERFLOW) {
    *needed = total + kListHead;
    return NDIS_STATUS_SUCCESS;
  }
  return st;
}

NDIS_STATUS MethodTunnel(PMP_ADAPTER a, PVOID buffer, ULONG inputLength, ULONG outputLength, PULONG written,
                         PULONG read, PULONG needed) {
  return MpNicSpecificExtension(a, buffer, inputLength, outputLength, written, read, needed);
}

}  // namespace

// Two input forms are told apart by length alone: 32 bytes or more is the long form with an
// explicit kind, 4 to 31 bytes the short form that starts with the inner OID. A short request must
// therefore stay below 32 bytes, payload included.
NDIS_STATUS MpNicSpecificExtension(PMP_ADAPTER a, PVOID buffer, ULONG inputLength, ULONG outputLength,
                                   PULONG written, PULONG read, PULONG needed) {
  *read = 0;
  *written = 0;
  *needed = 0;
  if (inputLength < 4) return STATUS_INVALID_PARAMETER;
  PUCHAR bytes = (PUCHAR)buffer;
  ULONG kind, header;
  NDIS_OID inner;
  PVOID innerInput = buffer;
  ULONG innerLength = inputLength;
  if (inputLength >= kLongHeader) {
    kind = GetUlong(buffer, 0);
    inner = GetUlong(buffer, 4);
    header = kLongHeader;
    if (kind == kKindSet) {
      innerLength = inputLength - kLongHeader;
      // A set without payload passes a null pointer with length 0, so the inner handler has to
      // test its length before it reads.
      innerInput = innerLength != 0 ? bytes + kLongHeader : nullptr;
    } else if (kind == kKindMethod) {
      innerLength = inputLength - kLongHeader;
      // A method uses one buffer for input and output, so its payload moves to the front, where
      // the inner handler expects it. The ranges can overlap, hence memmove. The kind and inner
      // OID were read earlier because this overwrites them.
      std::memmove(bytes, bytes + kLongHeader, innerLength);
    }
  } else {
    inner = GetUlong(buffer, 0);
    header = kShortHeader;
    innerLength = inputLength - kShortHeader;
    std::memmove(bytes, bytes + kShortHeader, innerLength);
    // The short form has no kind field, so it follows from the OID: these two are sets and
    // everything else is a query. For a radio mode the 8 input bytes are the OID and the mode,
    // which now lies at offset 0.
    kind = (inner == kOidRegOverride || inner == kOidRadioMode) ? kKindSet : kKindQuery;
  }
  // Tunnels do not nest: neither tunnel runs inside one (the query form would recurse for good).
  if (inner == OID_DOT11_NIC_SPECIFIC_EXTENSION || inner == kOidTunnelQuery) return STATUS_INVALID_PARAMETER;

  NDIS_STATUS st;
  if (inner == kOidReadLogHeader) {
    st = kyr_pktlog_start(a->Core);
  } else if (inner == kOidReadLog) {
    st = TunnelReadLog(a, buffer, outputLength, written, needed);
  } else {
    switch (kind) {
      case kKindQuery:
        st = MpQueryInformation(a, inner, buffer, outputLength, written, needed);
        break;
      case kKindSet:
        st = MpSetInformation(a, inner, innerInput, innerLength, read, needed);
        break;
      case kKindMethod:
        st = MpMethodRequest(a, inner, buffer, innerLength, outputLength, 0, written, read, needed);
        break;
      default:
        return STATUS_NOT_SUPPORTED;
    }
    if (kind == kKindSet || kind == kKindMethod) {
      *read += header;
      // The inner handler counts only its own payload, so the header is added back to match the
      // caller's buffer: an inner need of 4 becomes 36 in the long form and 8 in the short one.
      // Zero stays zero, as it means that nothing more is needed.
      if (*needed != 0) *needed += header;
    }
  }
  if (inner == OID_DOT11_ENUM_BSS_LIST) {
    // A BSS list cut short is still a success if the buffer holds more than the 12-byte head. With
    // 12 bytes or fewer the overflow status and needed stay as they are.
    if (st == NDIS_STATUS_BUFFER_OVERFLOW && outputLength > kListHead) {
      st = NDIS_STATUS_SUCCESS;
    } else if (st != NDIS_STATUS_BUFFER_OVERFLOW) {
      // The list's uTotalNumOfBytes, only inside the buffer.
      if (outputLength >= kListHead) PutUlong(buffer, 8, 0);
      *needed = 0;
    }
  }
  if (*written > outputLength) *written = outputLength;
  return st;
}

// Rows of the private OIDs and the tunnel method (joined to the dispatcher's table).
extern const MP_OID_HANDLER MpPrivateOidHandlers[] = {
    {0xFF000003u, QueryAckRssi, nullptr, nullptr},
    {0xFF000009u, QueryTxRate, nullptr, nullptr},
    {0xFF00000Au, QueryRssi, nullptr, nullptr},
    {0xFF210004u, QueryRssiDbm, nullptr, nullptr},
    {0xFF210000u, QueryBssid, nullptr, nullptr},
    {0xFF000051u, QueryChannelWidth, nullptr, nullptr},
    {0xFF000052u, QueryStatistics, nullptr, nullptr},
    {0xFF100018u, QueryCounters, nullptr, nullptr},
    {0xFD020202u, QueryWakeReason, nullptr, nullptr},
    {0xFF00001Cu, QueryRegDomain, SetRegOverride, nullptr},
    {0xFF000022u, QueryRegDomain, SetRegOverride, nullptr},
    {0xFF00001Fu, QueryCountry, nullptr, nullptr},
    {kOidStartLog, QueryStartLog, nullptr, nullptr},
    {kOidReadLogHeader, QueryLogHeader, nullptr, nullptr},
    {kOidReadLog, QueryLog, nullptr, nullptr},
    {0xFF500004u, QueryChannelList, nullptr, nullptr},
    {kOidTunnelQuery, QueryTunnel, nullptr, nullptr},
    {kOidRegOverride, nullptr, SetRegOverride, nullptr},
    {0xFF300001u, nullptr, SetTxPower, nullptr},
    {kOidRadioMode, nullptr, SetRadioMode, nullptr},
    {OID_DOT11_NIC_SPECIFIC_EXTENSION, nullptr, nullptr, MethodTunnel},
};
// Computed beside the table because only here is the array's size known. The extern on both
// definitions is required: a const at namespace scope would otherwise have internal linkage and
// the dispatcher could not link to it.
extern const ULONG MpPrivateOidHandlerCount = ARRAYSIZE(MpPrivateOidHandlers);
