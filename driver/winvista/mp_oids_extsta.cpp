// Handlers of the extensible-station OIDs: buffer, header and state checks in front of the
// station (and of the 802.11 layer for the QoS and country OIDs). Queries write the record's
// header and zero its counts before the owner fills it; sets require the exact header.
#include "winvista/mp_oids_extsta.h"

#include <platform/dot11.h>

#include <cstring>

#include "extensible/sta_api.h"
#include "net80211/ieee80211_hw.h"
#include "net80211/ieee80211_oids.h"

namespace {

// Returned for a buffer that is too short, for sets as well as queries, normally with the required
// size in needed.
constexpr NDIS_STATUS kBO = NDIS_STATUS_BUFFER_OVERFLOW;
// Marks a record whose content is wrong, such as a header mismatch or a forbidden zero count, as
// opposed to one that is just too short.
constexpr NDIS_STATUS kID = NDIS_STATUS_INVALID_DATA;
// Refuses a request because of the adapter's state; the buffer's content plays no part in it.
constexpr NDIS_STATUS kIDS = STATUS_INVALID_DEVICE_STATE;
// Bytes in front of the first entry of a list record: a 4-byte object header and two ULONG counts,
// 4 + 4 + 4 = 12.
constexpr ULONG kListHead = 12;

PSTA_CONTEXT Sta(PMP_ADAPTER a) { return a->Station; }
// The 802.11 layer objects are fetched through the station on each call and not cached here, so
// the station must exist before a handler uses them.
ieee80211_ic* Ic(PMP_ADAPTER a) { return StaGetIc(a->Station); }
ieee80211_vap* Vap(PMP_ADAPTER a) { return StaGetVap(a->Station); }

// Gate for the sets that may change configuration only while the adapter is in the init state.
// Those handlers test it before the length, so a short buffer in the wrong state gets the state
// error and needed stays untouched.
BOOLEAN InInit(PMP_ADAPTER a) { return a->Dot11State == MP_DOT11_STATE_INIT ? TRUE : FALSE; }
BOOLEAN RadioOff(PMP_ADAPTER a) { return MpTestFlag(a, MP_FLAG_RADIO_OFF); }

// Stores the required size and hands back the status in one expression. The written or read count
// is not touched on this path.
NDIS_STATUS Short(PULONG needed, ULONG n, NDIS_STATUS status) {
  *needed = n;
  return status;
}

// Saturates a 64-bit size to what a ULONG can report. A plain cast would wrap, turning 0x100000002
// into 2 and telling the caller that a tiny buffer is enough.
ULONG Clamp(ULONGLONG v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(v); }

// Copying bytes avoids any demand on the alignment or declared type of the caller's buffer. The
// caller must have checked that 4 bytes are there.
ULONG GetUlong(const void* p) {
  ULONG v;
  std::memcpy(&v, p, 4);
  return v;
}

void PutUlong(PVOID b, ULONG v, PULONG written) {
  std::memcpy(b, &v, 4);
  *written = 4;
}

// The size stored is that of the record type with its one built-in entry, not the length of the
// answer. An SSID list with three entries still carries 48, though it fills 12 + 3 * 36 = 120
// bytes.
void WriteHeader(PVOID b, USHORT size) {
  auto* h = static_cast<PNDIS_OBJECT_HEADER>(b);
  h->Type = NDIS_OBJECT_TYPE_DEFAULT;
  h->Revision = 1;
  h->Size = size;
}

// Header plus zeroed counts of a list record.
void WriteListHead(PVOID b, USHORT size) {
  WriteHeader(b, size);
  // Bytes 4 to 11 hold the entries returned and the entries available. ListSizes reads both back
  // after the owner ran, so an owner that fails without writing them must leave zeros there, not
  // the caller's old bytes.
  std::memset(static_cast<PUCHAR>(b) + 4, 0, 8);
}

// Type, revision and size must all match exactly; a larger size is refused too. The caller must
// have made sure that the 4 header bytes are present.
BOOLEAN HeaderIs(const void* b, USHORT size) {
  NDIS_OBJECT_HEADER h;
  std::memcpy(&h, b, sizeof(h));
  return h.Type == NDIS_OBJECT_TYPE_DEFAULT && h.Revision == 1 && h.Size == size ? TRUE : FALSE;
}

// W and N of a list answer from its counts, whatever the owner's status.
void ListSizes(const void* b, ULONG head, ULONG entrySize, PULONG written, PULONG needed) {
  // Offset 4 gives the entries present and offset 8 the total available. With 1 of 3 SSIDs
  // returned, written is 1 * 36 + 12 = 48 and needed is 3 * 36 + 12 = 120, so the caller can retry
  // with the right size. The products are formed in 64 bits before clamping.
  const PUCHAR p = static_cast<PUCHAR>(const_cast<void*>(b));
  *written = Clamp(static_cast<ULONGLONG>(GetUlong(p + 4)) * entrySize + head);
  *needed = Clamp(static_cast<ULONGLONG>(GetUlong(p + 8)) * entrySize + head);
}

// A list set's checks after the state, radio and minimum size: header, count, implied size.
NDIS_STATUS CheckListSet(const void* b, ULONG length, USHORT headerSize, BOOLEAN countNeeded, ULONG entrySize,
                         PULONG needed) {
  // The header is judged before the count is trusted for arithmetic. On this refusal, and on a
  // zero count, needed is not written.
  if (!HeaderIs(b, headerSize)) return kID;
  const ULONG count = GetUlong(static_cast<const UCHAR*>(b) + 4);
  if (count == 0 && countNeeded) return kID;
  // An empty list that the caller allows needs no entry space, so the minimum size already tested
  // by the handler is enough.
  if (count == 0) return NDIS_STATUS_SUCCESS;
  // The count comes from the caller, so the product must not wrap. With 6-byte entries, 0x2AAAAAAB
  // * 6 is 2 in 32 bits and would pass the length test; in 64 bits it is 0x100000002 and fails it.
  // Three entries give 3 * 6 + 12 = 30.
  const ULONGLONG size = static_cast<ULONGLONG>(count) * entrySize + kListHead;
  *needed = Clamp(size);
  // Compares with the unclamped size. Needed already holds the requirement, and it keeps that
  // value on success as well.
  if (length < size) return kBO;
  return NDIS_STATUS_SUCCESS;
}

// Signature shared by the station's list queries: context, record, buffer length in bytes. Passing
// the owner as a template argument binds record type and function together at compile time.
template <typename Record>
using ListQuery = NDIS_STATUS (*)(PSTA_CONTEXT, Record*, ULONG);

// Common path of the list queries: length test, blank head, owner, then sizes from the counts.
// Minimum is the length tested and MinimumNeeded the length reported on refusal; they are separate
// because some lists accept the bare 12-byte head yet ask for room for one entry. HeaderSize goes
// into the header, and EntrySize scales the counts.
template <typename Record, ListQuery<Record> Owner, ULONG Minimum, ULONG MinimumNeeded, USHORT HeaderSize,
          ULONG EntrySize>
NDIS_STATUS QueryList(PMP_ADAPTER a, PVOID b, ULONG l, PULONG w, PULONG n) {
  if (l < Minimum) return Short(n, MinimumNeeded, kBO);
  WriteListHead(b, HeaderSize);
  const NDIS_STATUS status = Owner(Sta(a), static_cast<Record*>(b), l);
  // Runs before the status is looked at, so a partial answer with an overflow status still reports
  // both sizes.
  ListSizes(b, kListHead, EntrySize, w, n);
  return status;
}

// Set counterpart of ListQuery: the record is const, and the owner gets the pointer for the bytes
// read instead of a length. The length must therefore be proven by CheckListSet first.
template <typename Record>
using ListSet = NDIS_STATUS (*)(PSTA_CONTEXT, const Record*, PULONG);

}  // namespace

// ---- queries ------------------------------------------------------------------------------------

NDIS_STATUS MpQueryPowerMgmtRequest(PMP_ADAPTER a, PVOID b, ULONG l, PULONG w, PULONG n) {
  if (l < 4) return Short(n, 4, kBO);
  PutUlong(b, StaQueryPowerMgmtRequest(Sta(a)), w);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpQueryDesiredSsidList(PMP_ADAPTER a, PVOID b, ULONG l, PULONG w, PULONG n) {
  // 48 is the 12-byte head plus one 36-byte SSID, made of a 4-byte length and 32 characters.
  return QueryList<DOT11_SSID_LIST, StaQueryDesiredSsidList, 48, 48, 48, sizeof(DOT11_SSID)>(a, b, l, w, n);
}

NDIS_STATUS MpQueryExcludedMacAddressList(PMP_ADAPTER a, PVOID b, ULONG l, PULONG w, PULONG n) {
  // One address ends at 12 + 6 = 18, and alignment pads the record to 20. Further entries count 6
  // bytes each, so two addresses take 24.
  return QueryList<DOT11_MAC_ADDRESS_LIST, StaQueryExcludedMacAddressList, 20, 20, 20, 6>(a, b, l, w, n);
}

NDIS_STATUS MpQueryDesiredBssidList(PMP_ADAPTER a, PVOID b, ULONG l, PULONG w, PULONG n) {
  // A 12-byte buffer is accepted and can carry just the counts, which lets a caller learn the
  // total. Anything shorter is told 20, the size with one entry.
  return QueryList<DOT11_BSSID_LIST, StaQueryDesiredBssidList, 12, 12, 20, 6>(a, b, l, w, n);
}

NDIS_STATUS MpQueryDesiredBssType(PMP_ADAPTER a, PVOID b, ULONG l, PULONG w, PULONG n) {
  if (l < 4) return Short(n, 4, kBO);
  PutUlong(b, StaQueryDesiredBssType(Sta(a)), w);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpQueryExcludeUnencrypted(PMP_ADAPTER a, PVOID b, ULONG l, PULONG w, PULONG n) {
  if (l < 1) return Short(n, 1, kBO);
  *static_cast<PUCHAR>(b) = StaQueryExcludeUnencrypted(Sta(a));
  *w = 1;
  *n = 1;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpQueryPrivacyExemptionList(PMP_ADAPTER a, PVOID b, ULONG l, PULONG w, PULONG n) {
  if (l < kListHead) return Short(n, kListHead, kBO);
  WriteHeader(b, 20);
  // The owner receives written and needed itself, so ListSizes is not used on this path.
  return StaQueryPrivacyExemptionList(Sta(a), static_cast<PDOT11_PRIVACY_EXEMPTION_LIST>(b), l, w, n);
}

NDIS_STATUS MpQueryEnabledAuthenticationAlgorithm(PMP_ADAPTER a, PVOID b, ULONG l, PULONG w, PULONG n) {
  return QueryList<DOT11_AUTH_ALGORITHM_LIST, StaQueryEnabledAuthenticationAlgorithm, 16, 16, 16, 4>(a, b, l, w, n);
}

NDIS_STATUS MpQuerySupportedUnicastAlgorithmPair(PMP_ADAPTER a, PVOID b, ULONG l, PULONG w, PULONG n) {
  // An entry is a pair of two ULONGs, authentication and cipher algorithm: 12 + 8 = 20 for the
  // record. The bare head is again enough to ask for the counts.
  return QueryList<DOT11_AUTH_CIPHER_PAIR_LIST, StaQuerySupportedUnicastAlgorithmPairs, 12, 12, 20, 8>(a, b, l, w,
                                                                                                       n);
}

NDIS_STATUS MpQuerySupportedMulticastAlgorithmPair(PMP_ADAPTER a, PVOID b, ULONG l, PULONG w, PULONG n) {
  return QueryList<DOT11_AUTH_CIPHER_PAIR_LIST, StaQuerySupportedMulticastAlgorithmPairs, 12, 12, 20, 8>(a, b, l, w,
                                                                                                         n);
}

NDIS_STATUS MpQueryEnabledUnicastCipherAlgorithm(PMP_ADAPTER a, PVOID b, ULONG l, PULONG w, PULONG n) {
  return QueryList<DOT11_CIPHER_ALGORITHM_LIST, StaQueryEnabledUnicastCipherAlgorithm, 16, 20, 16, 4>(a, b, l, w, n);
}

NDIS_STATUS MpQueryEnabledMulticastCipherAlgorithm(PMP_ADAPTER a, PVOID b, ULONG l, PULONG w, PULONG n) {
  return QueryList<DOT11_CIPHER_ALGORITHM_LIST, StaQueryEnabledMulticastCipherAlgorithm, 16, 16, 16, 4>(a, b, l, w,
                                                                                                         n);
}

NDIS_STATUS MpQueryCipherDefaultKeyId(PMP_ADAPTER a, PVOID b, ULONG l, PULONG w, PULONG n) {
  if (l < 4) return Short(n, 4, kBO);
  PutUlong(b, StaQueryCipherDefaultKeyId(Sta(a)), w);
  *n = 4;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpQueryEnumAssociationInfo(PMP_ADAPTER a, PVOID b, ULONG l, PULONG w, PULONG n) {
  // Entries start at 16 here, not at 12, because the association record holds 8-byte members and
  // the compiler aligns it. Using kListHead would make both reported sizes 4 bytes too small.
  constexpr ULONG kHead = 16, kEntry = sizeof(DOT11_ASSOCIATION_INFO_EX), kSize = kHead + kEntry;
  if (l < kSize) return Short(n, kSize, kBO);
  // The zeroed counts are themselves the answer when neither branch below runs: written and needed
  // both become 0 * kEntry + 16 = 16, with success.
  WriteListHead(b, kSize);
  auto* list = static_cast<PDOT11_ASSOCIATION_INFO_LIST>(b);
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  // Without a connection kind the answer is the empty list: the query is not refused for the state.
  if (a->BssKind == MP_BSS_INFRA) status = StaEnumAssociationInfo(Sta(a), list, l);
  else if (a->BssKind == MP_BSS_ADHOC) status = StaAdhocEnumAssociationInfo(Vap(a), list, l);
  ListSizes(b, kHead, kEntry, w, n);
  return status;
}

NDIS_STATUS MpQueryDesiredPhyList(PMP_ADAPTER a, PVOID b, ULONG l, PULONG w, PULONG n) {
  return QueryList<DOT11_PHY_ID_LIST, StaQueryDesiredPhyList, 16, 16, 16, 4>(a, b, l, w, n);
}

NDIS_STATUS MpQueryCurrentPhyId(PMP_ADAPTER a, PVOID b, ULONG l, PULONG w, PULONG n) {
  *n = 4;
  if (l < 4) return kBO;
  PutUlong(b, StaQueryCurrentPhyId(Sta(a)), w);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpQueryPmkidList(PMP_ADAPTER a, PVOID b, ULONG l, PULONG w, PULONG n) {
  // 40 is the 12-byte head plus one 28-byte entry: a 6-byte BSSID and a 16-byte PMKID, padded to
  // 24, then a 4-byte flags word.
  return QueryList<DOT11_PMKID_LIST, StaQueryPmkidList, 12, 12, 40, sizeof(DOT11_PMKID_ENTRY)>(a, b, l, w, n);
}

namespace {
// One-byte answers. Needed is set before the length test, so it is 1 on success as well as on
// refusal, while written is set just on success.
template <BOOLEAN (*Owner)(PSTA_CONTEXT)>
NDIS_STATUS QueryByte(PMP_ADAPTER a, PVOID b, ULONG l, PULONG w, PULONG n) {
  *n = 1;
  if (l < 1) return kBO;
  *static_cast<PUCHAR>(b) = Owner(Sta(a));
  *w = 1;
  return NDIS_STATUS_SUCCESS;
}
// Same order as QueryByte for 4-byte answers. The owner returns the value directly and has no way
// to report a failure.
template <ULONG (*Owner)(PSTA_CONTEXT)>
NDIS_STATUS QueryWord(PMP_ADAPTER a, PVOID b, ULONG l, PULONG w, PULONG n) {
  *n = 4;
  if (l < 4) return kBO;
  PutUlong(b, Owner(Sta(a)), w);
  return NDIS_STATUS_SUCCESS;
}
}  // namespace

NDIS_STATUS MpQueryMediaStreamingEnabled(PMP_ADAPTER a, PVOID b, ULONG l, PULONG w, PULONG n) {
  return QueryByte<StaQueryMediaStreamingEnabled>(a, b, l, w, n);
}
NDIS_STATUS MpQueryUnicastUseGroupEnabled(PMP_ADAPTER a, PVOID b, ULONG l, PULONG w, PULONG n) {
  return QueryByte<StaQueryUnicastUseGroupEnabled>(a, b, l, w, n);
}
NDIS_STATUS MpQueryAutoConfigEnabled(PMP_ADAPTER a, PVOID b, ULONG l, PULONG w, PULONG n) {
  return QueryWord<StaQueryAutoConfigEnabled>(a, b, l, w, n);
}
NDIS_STATUS MpQueryUnreachableDetectionThreshold(PMP_ADAPTER a, PVOID b, ULONG l, PULONG w, PULONG n) {
  return QueryWord<StaQueryUnreachableDetectionThreshold>(a, b, l, w, n);
}
// The query is answered in every state: the host reads the active PHY whenever it likes.
NDIS_STATUS MpQueryActivePhyList(PMP_ADAPTER a, PVOID b, ULONG l, PULONG w, PULONG n) {
  return QueryList<DOT11_PHY_ID_LIST, StaQueryActivePhyList, 16, 16, 16, 4>(a, b, l, w, n);
}
// Answered in every state (only its set could matter to the state).
NDIS_STATUS MpQuerySafeModeEnabled(PMP_ADAPTER a, PVOID b, ULONG l, PULONG w, PULONG n) {
  return QueryByte<StaQuerySafeModeEnabled>(a, b, l, w, n);
}

NDIS_STATUS MpQueryExtStaCapability(PMP_ADAPTER a, PVOID b, ULONG l, PULONG w, PULONG n) {
  if (l < sizeof(DOT11_EXTSTA_CAPABILITY)) return Short(n, sizeof(DOT11_EXTSTA_CAPABILITY), kBO);
  // A fixed-size record without counts: the header goes in first, then the owner fills the rest.
  // The owner's result is not used, so a long enough buffer yields success.
  WriteHeader(b, sizeof(DOT11_EXTSTA_CAPABILITY));
  StaQueryExtStaCapability(Sta(a), static_cast<PDOT11_EXTSTA_CAPABILITY>(b));
  *w = sizeof(DOT11_EXTSTA_CAPABILITY);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpQueryDataRateMappingTable(PMP_ADAPTER a, PVOID b, ULONG l, PULONG w, PULONG n) {
  if (l < sizeof(DOT11_DATA_RATE_MAPPING_TABLE)) return Short(n, sizeof(DOT11_DATA_RATE_MAPPING_TABLE), kBO);
  WriteHeader(b, sizeof(DOT11_DATA_RATE_MAPPING_TABLE));
  auto* table = static_cast<PDOT11_DATA_RATE_MAPPING_TABLE>(b);
  // The length is cleared before the call because it is read back afterwards whatever the status.
  // An owner that stores nothing thus gives 8, the header and length field alone; 12 mappings give
  // 12 * 4 + 8 = 56. The buffer must still have room for the whole table.
  table->uDataRateMappingLength = 0;
  const NDIS_STATUS status = StaQueryDataRateMappingTable(Sta(a), table, l);
  *w = *n = Clamp(static_cast<ULONGLONG>(table->uDataRateMappingLength) * 4 + 8);
  return status;
}

NDIS_STATUS MpQuerySupportedCountryOrRegionString(PMP_ADAPTER a, PVOID b, ULONG l, PULONG w, PULONG n) {
  UNREFERENCED_PARAMETER(w);
  if (l < kListHead) return Short(n, kListHead, kBO);
  // The record is 12 + 3 bytes for one country string, padded to 16. The list comes from the
  // 802.11 layer, not from the station.
  WriteListHead(b, 16);
  return Hw11QuerySupportedCountryOrRegionString(Ic(a), b, l);
}

NDIS_STATUS MpQueryDesiredCountryOrRegionString(PMP_ADAPTER a, PVOID b, ULONG l, PULONG w, PULONG n) {
  *n = 3;
  if (l < 3) return kBO;
  // Exactly three characters are exchanged, without a terminator. Written becomes 3 even when the
  // layer returns an error, so callers must look at the status.
  const NDIS_STATUS status = Hw11QueryCountryString(Ic(a), static_cast<PUCHAR>(b));
  *w = 3;
  return status;
}

NDIS_STATUS MpQueryIbssParams(PMP_ADAPTER a, PVOID b, ULONG l, PULONG w, PULONG n) {
  if (l < sizeof(DOT11_IBSS_PARAMS)) return Short(n, sizeof(DOT11_IBSS_PARAMS), kBO);
  WriteHeader(b, sizeof(DOT11_IBSS_PARAMS));
  return StaQueryIbssParams(Sta(a), static_cast<PDOT11_IBSS_PARAMS>(b), l, w, n);
}

NDIS_STATUS MpQueryHiddenNetworkEnabled(PMP_ADAPTER a, PVOID b, ULONG l, PULONG w, PULONG n) {
  if (l < 1) return Short(n, 1, kBO);
  *static_cast<PUCHAR>(b) = StaQueryHiddenNetworkEnabled(Sta(a));
  *w = 1;
  *n = 1;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpQueryStatistics(PMP_ADAPTER a, PVOID b, ULONG l, PULONG w, PULONG n) {
  constexpr ULONG kSize = 400;  // one PHY's counters
  if (l < kSize) return Short(n, kSize, kBO);
  // Clears the caller's whole length, not just the first 400 bytes, so space beyond the first PHY
  // holds no old data. It has to come before WriteHeader, which it would otherwise erase.
  std::memset(b, 0, l);
  WriteHeader(b, kSize);
  return StaQueryStatistics(Sta(a), static_cast<PDOT11_STATISTICS>(b), l, w, n);
}

NDIS_STATUS MpQueryQosParams(PMP_ADAPTER a, PVOID b, ULONG l, PULONG w, PULONG n) {
  if (l < sizeof(DOT11_QOS_PARAMS)) return Short(n, sizeof(DOT11_QOS_PARAMS), kBO);
  // Clearing must come before the header is written; fields the owner leaves alone then read as
  // zero.
  std::memset(b, 0, l);
  WriteHeader(b, sizeof(DOT11_QOS_PARAMS));
  const NDIS_STATUS status = Hw11QueryQosEnabled(Vap(a), static_cast<PDOT11_QOS_PARAMS>(b));
  *w = sizeof(DOT11_QOS_PARAMS);
  return status;
}

// ---- sets ---------------------------------------------------------------------------------------

NDIS_STATUS MpSetFlushBssList(PMP_ADAPTER a, PVOID, ULONG, PULONG, PULONG) { return StaFlushBssList(Sta(a)); }

NDIS_STATUS MpSetPowerMgmtRequest(PMP_ADAPTER a, PVOID b, ULONG l, PULONG r, PULONG n) {
  if (l < 4) return Short(n, 4, kBO);
  // Length is tested before the radio here, so a short buffer is reported as short even with the
  // radio off. SetAlgorithmList uses the opposite order.
  if (RadioOff(a)) return STATUS_NDIS_DOT11_POWER_STATE_INVALID;
  *r = 4;
  return StaSetPowerMgmtRequest(Sta(a), GetUlong(b));
}

NDIS_STATUS MpSetDesiredSsidList(PMP_ADAPTER a, PVOID b, ULONG l, PULONG r, PULONG n) {
  if (!InInit(a)) return kIDS;
  if (l < 48) return Short(n, 48, kBO);
  // TRUE refuses a list without entries: this set requires at least one SSID.
  NDIS_STATUS status = CheckListSet(b, l, 48, TRUE, sizeof(DOT11_SSID), n);
  if (status != NDIS_STATUS_SUCCESS) return status;
  return StaSetDesiredSsidList(Sta(a), static_cast<const DOT11_SSID_LIST*>(b), r);
}

NDIS_STATUS MpSetExcludedMacAddressList(PMP_ADAPTER a, PVOID b, ULONG l, PULONG r, PULONG n) {
  if (l < 20) return Short(n, 20, kBO);
  // Unlike the desired-SSID set, this one has no state test and accepts a zero count, which the
  // station receives as an empty list. Even that empty list must come in a 20-byte buffer.
  NDIS_STATUS status = CheckListSet(b, l, 20, FALSE, 6, n);
  if (status != NDIS_STATUS_SUCCESS) return status;
  return StaSetExcludedMacAddressList(Sta(a), static_cast<const DOT11_MAC_ADDRESS_LIST*>(b), r);
}

NDIS_STATUS MpSetDesiredBssidList(PMP_ADAPTER a, PVOID b, ULONG l, PULONG r, PULONG n) {
  if (!InInit(a)) return kIDS;
  // 12 bytes are enough because a list with no entries is valid here. The header must still state
  // 20, the size of the record type; with two BSSIDs the buffer needs 2 * 6 + 12 = 24.
  if (l < kListHead) return Short(n, kListHead, kBO);
  NDIS_STATUS status = CheckListSet(b, l, 20, FALSE, 6, n);
  if (status != NDIS_STATUS_SUCCESS) return status;
  return StaSetDesiredBssidList(Sta(a), static_cast<const DOT11_BSSID_LIST*>(b), r);
}

NDIS_STATUS MpSetExcludeUnencrypted(PMP_ADAPTER a, PVOID b, ULONG l, PULONG r, PULONG n) {
  if (!InInit(a)) return kIDS;
  if (l < 1) return Short(n, 1, kBO);
  *r = 1;
  return StaSetExcludeUnencrypted(Sta(a), *static_cast<const UCHAR*>(b));
}

NDIS_STATUS MpSetPrivacyExemptionList(PMP_ADAPTER a, PVOID b, ULONG l, PULONG r, PULONG n) {
  if (!InInit(a)) return kIDS;
  if (l < kListHead) return Short(n, kListHead, kBO);
  // An empty exemption list is accepted, which is why the bare head passes the length test above.
  NDIS_STATUS status = CheckListSet(b, l, 20, FALSE, sizeof(DOT11_PRIVACY_EXEMPTION), n);
  if (status != NDIS_STATUS_SUCCESS) return status;
  return StaSetPrivacyExemptionList(Sta(a), static_cast<const DOT11_PRIVACY_EXEMPTION_LIST*>(b), r);
}

namespace {
// Shared by the authentication and cipher sets, whose entries are 4-byte algorithm numbers. State
// comes first, then radio, then size and content, so the first failing test decides the status. At
// least one algorithm is required: two need 2 * 4 + 12 = 20 bytes.
template <typename Record, ListSet<Record> Owner, ULONG MinimumNeeded>
NDIS_STATUS SetAlgorithmList(PMP_ADAPTER a, PVOID b, ULONG l, PULONG r, PULONG n) {
  if (!InInit(a)) return kIDS;
  if (RadioOff(a)) return STATUS_NDIS_DOT11_POWER_STATE_INVALID;
  if (l < 16) return Short(n, MinimumNeeded, kBO);
  NDIS_STATUS status = CheckListSet(b, l, 16, TRUE, 4, n);
  if (status != NDIS_STATUS_SUCCESS) return status;
  return Owner(Sta(a), static_cast<const Record*>(b), r);
}
}  // namespace

NDIS_STATUS MpSetEnabledAuthenticationAlgorithm(PMP_ADAPTER a, PVOID b, ULONG l, PULONG r, PULONG n) {
  return SetAlgorithmList<DOT11_AUTH_ALGORITHM_LIST, StaSetEnabledAuthenticationAlgorithm, 16>(a, b, l, r, n);
}
NDIS_STATUS MpSetEnabledUnicastCipherAlgorithm(PMP_ADAPTER a, PVOID b, ULONG l, PULONG r, PULONG n) {
  return SetAlgorithmList<DOT11_CIPHER_ALGORITHM_LIST, StaSetEnabledUnicastCipherAlgorithm, 20>(a, b, l, r, n);
}
NDIS_STATUS MpSetEnabledMulticastCipherAlgorithm(PMP_ADAPTER a, PVOID b, ULONG l, PULONG r, PULONG n) {
  return SetAlgorithmList<DOT11_CIPHER_ALGORITHM_LIST, StaSetEnabledMulticastCipherAlgorithm, 20>(a, b, l, r, n);
}

NDIS_STATUS MpSetCipherDefaultKeyId(PMP_ADAPTER a, PVOID b, ULONG l, PULONG r, PULONG n) {
  if (l < 4) return Short(n, 4, kBO);
  *r = 4;
  // Read was set to 4 before this call, so it says how much input was consumed, not whether the
  // station accepted the value.
  return StaSetCipherDefaultKeyId(Sta(a), GetUlong(b));
}

NDIS_STATUS MpSetCipherDefaultKey(PMP_ADAPTER a, PVOID b, ULONG l, PULONG r, PULONG n) {
  // Key bytes start at ucKey inside the record, so the real requirement is this offset plus the
  // key length, not sizeof plus the key length.
  constexpr ULONG kKeyOffset = offsetof(DOT11_CIPHER_DEFAULT_KEY_VALUE, ucKey);
  if (l < sizeof(DOT11_CIPHER_DEFAULT_KEY_VALUE)) return Short(n, sizeof(DOT11_CIPHER_DEFAULT_KEY_VALUE), kBO);
  // The fields may be read directly because the whole fixed record is known to be present. Needed
  // gets its value before the header is checked, so an invalid header also leaves it filled.
  const auto* key = static_cast<const DOT11_CIPHER_DEFAULT_KEY_VALUE*>(b);
  *n = key->usKeyLength + kKeyOffset;
  if (!HeaderIs(b, sizeof(DOT11_CIPHER_DEFAULT_KEY_VALUE))) return kID;
  if (l < *n) return kBO;
  const NDIS_STATUS status = StaSetCipherDefaultKey(Sta(a), key);
  // Installing key 0 also selects it as the default key. Deleting key 0, installing another index
  // or a failed install leaves the selection alone. The result of this second call is dropped; the
  // caller sees the status of the key itself.
  if (status == NDIS_STATUS_SUCCESS && key->uKeyIndex == 0 && !key->bDelete) StaSetCipherDefaultKeyId(Sta(a), 0);
  *r = *n;
  return status;
}

NDIS_STATUS MpSetCipherKeyMappingKey(PMP_ADAPTER a, PVOID b, ULONG l, PULONG r, PULONG n) {
  constexpr ULONG kMinimum = 16;  // the DOT11_BYTE_ARRAY record
  *n = kMinimum;
  if (l < kMinimum) return kBO;
  // This count is in bytes, not entries, so no entry size is applied: 40 bytes of mappings need 40
  // + 12 = 52. The 64-bit sum keeps a count close to the ULONG limit from wrapping to a small
  // size.
  const ULONG bytes = GetUlong(static_cast<const UCHAR*>(b) + 4);
  const ULONGLONG size = static_cast<ULONGLONG>(bytes) + kListHead;
  *n = Clamp(size);
  if (!HeaderIs(b, kMinimum)) return kID;
  if (l < size) return kBO;
  // The station gets the bytes behind the 12-byte head and their count, not the record, so it
  // depends on the length test above.
  const NDIS_STATUS status = StaSetCipherKeyMappingKey(Sta(a), static_cast<const UCHAR*>(b) + kListHead, bytes);
  *r = *n;
  return status;
}

NDIS_STATUS MpSetUnicastUseGroupEnabled(PMP_ADAPTER a, PVOID b, ULONG l, PULONG r, PULONG n) {
  *n = 1;
  if (l < 1) return kBO;
  *r = 1;
  return StaSetUnicastUseGroupEnabled(Sta(a), *static_cast<const UCHAR*>(b));
}

NDIS_STATUS MpSetDesiredPhyList(PMP_ADAPTER a, PVOID b, ULONG l, PULONG r, PULONG n) {
  if (!InInit(a)) return kIDS;
  if (l < 16) return Short(n, 16, kBO);
  // At least one PHY id is required; ids are 4 bytes, so three need 3 * 4 + 12 = 24.
  NDIS_STATUS status = CheckListSet(b, l, 16, TRUE, 4, n);
  if (status != NDIS_STATUS_SUCCESS) return status;
  return StaSetDesiredPhyList(Sta(a), static_cast<const DOT11_PHY_ID_LIST*>(b), r);
}

NDIS_STATUS MpSetCurrentPhyId(PMP_ADAPTER a, PVOID b, ULONG l, PULONG r, PULONG n) {
  // No state test here, unlike the desired PHY list, which can be set in the init state alone.
  if (l < 4) return Short(n, 4, kBO);
  *r = 4;
  return StaSetCurrentPhyId(Sta(a), GetUlong(b));
}

NDIS_STATUS MpSetMediaStreamingEnabled(PMP_ADAPTER a, PVOID b, ULONG l, PULONG r, PULONG n) {
  *n = 1;
  if (l < 1) return kBO;
  *r = 1;
  return StaSetMediaStreamingEnabled(Sta(a), *static_cast<const UCHAR*>(b));
}

NDIS_STATUS MpSetUnreachableDetectionThreshold(PMP_ADAPTER a, PVOID b, ULONG l, PULONG r, PULONG n) {
  if (l < 4) return Short(n, 4, kBO);
  *r = 4;
  return StaSetUnreachableDetectionThreshold(Sta(a), GetUlong(b));
}

NDIS_STATUS MpSetDesiredCountryOrRegionString(PMP_ADAPTER a, PVOID b, ULONG l, PULONG r, PULONG n) {
  *n = 3;
  if (l < 3) return kBO;
  // The local copy has room for three characters and no terminator, so it must not be handled as a
  // C string.
  char country[3];
  std::memcpy(country, b, 3);
  *r = 3;
  return Hw11SetCountryString(Ic(a), country);
}

NDIS_STATUS MpSetIbssParams(PMP_ADAPTER a, PVOID b, ULONG l, PULONG r, PULONG n) {
  if (l < sizeof(DOT11_IBSS_PARAMS)) return Short(n, sizeof(DOT11_IBSS_PARAMS), kBO);
  if (!HeaderIs(b, sizeof(DOT11_IBSS_PARAMS))) return kID;
  const auto* params = static_cast<const DOT11_IBSS_PARAMS*>(b);
  // The information elements lie at a caller-supplied offset, so their end is the sum of two
  // caller values. In 32 bits, offset 0xFFFFFFF0 plus length 0x20 would wrap to 0x10 and pass; in
  // 64 bits it exceeds any buffer length.
  const ULONGLONG end = static_cast<ULONGLONG>(params->uIEsOffset) + params->uIEsLength;
  if (l < end) return Short(n, Clamp(end), kBO);
  return StaSetIbssParams(Sta(a), params, l, r);
}

NDIS_STATUS MpSetSafeModeEnabled(PMP_ADAPTER a, PVOID b, ULONG l, PULONG r, PULONG n) {
  *n = 1;
  if (l < 1) return kBO;
  *r = 1;
  return StaSetSafeModeEnabled(Sta(a), *static_cast<const UCHAR*>(b));
}

NDIS_STATUS MpSetHiddenNetworkEnabled(PMP_ADAPTER a, PVOID b, ULONG l, PULONG r, PULONG n) {
  if (!InInit(a)) return kIDS;
  if (l < 1) return Short(n, 1, kBO);
  *r = 1;
  return StaSetHiddenNetworkEnabled(Sta(a), *static_cast<const UCHAR*>(b));
}

NDIS_STATUS MpSetAutoConfigEnabled(PMP_ADAPTER a, PVOID b, ULONG l, PULONG r, PULONG n) {
  *n = 4;
  if (l < 4) return kBO;
  *r = 4;
  return StaSetAutoConfigEnabled(Sta(a), GetUlong(b));
}

NDIS_STATUS MpSetPmkidList(PMP_ADAPTER a, PVOID b, ULONG l, PULONG r, PULONG n) {
  if (l < 40) return Short(n, 40, kBO);
  // Zero entries are refused. Two entries need 2 * 28 + 12 = 68 bytes; unlike the SSID and BSSID
  // lists, the set is not tied to the init state.
  NDIS_STATUS status = CheckListSet(b, l, 40, TRUE, sizeof(DOT11_PMKID_ENTRY), n);
  if (status != NDIS_STATUS_SUCCESS) return status;
  return StaSetPmkidList(Sta(a), static_cast<const DOT11_PMKID_LIST*>(b), r);
}

NDIS_STATUS MpSetPortStateNotification(PMP_ADAPTER a, PVOID b, ULONG l, PULONG r, PULONG n) {
  UNREFERENCED_PARAMETER(r);
  // The reverse of the InInit gate: a port notification is accepted in the operating state alone.
  if (a->Dot11State != MP_DOT11_STATE_OP) return kIDS;
  if (l < 10) return Short(n, 10, kBO);
  if (!HeaderIs(b, sizeof(DOT11_PORT_STATE_NOTIFICATION))) return kID;
  *n = offsetof(DOT11_PORT_STATE_NOTIFICATION, bOpen) + 1;
  // Covers the bOpen byte itself, the last one this handler reads, so trailing padding of the
  // record need not be supplied.
  if (l < *n) return kBO;
  return StaSetPortStateNotification(Sta(a), static_cast<const DOT11_PORT_STATE_NOTIFICATION*>(b)->bOpen);
}

NDIS_STATUS MpSetQosParams(PMP_ADAPTER a, PVOID b, ULONG l, PULONG r, PULONG n) {
  if (!InInit(a)) return kIDS;
  if (l < sizeof(DOT11_QOS_PARAMS)) return Short(n, sizeof(DOT11_QOS_PARAMS), kBO);
  if (!HeaderIs(b, sizeof(DOT11_QOS_PARAMS))) return kID;
  *r = sizeof(DOT11_QOS_PARAMS);
  // QoS settings go to the 802.11 layer through the vap, as in the matching query. Read already
  // holds the full record size, whatever status comes back.
  return Hw11SetQosEnabled(Vap(a), static_cast<const DOT11_QOS_PARAMS*>(b));
}

// ---- method -------------------------------------------------------------------------------------

NDIS_STATUS MpEnumBssList(PMP_ADAPTER a, PVOID b, ULONG in, ULONG out, PULONG w, PULONG r, PULONG n) {
  UNREFERENCED_PARAMETER(in);
  UNREFERENCED_PARAMETER(r);
  // The head alone is enough to ask for the sizes; a shorter buffer is told 16, the size of the
  // byte-array record.
  if (out < kListHead) return Short(n, 16, kBO);
  WriteListHead(b, 16);
  // Both counts are bytes, since BSS entries vary in length, so they need the head added but no
  // multiplication. They are read after the call whatever its status: 500 bytes stored of 900
  // available give written 512 and needed 912.
  auto* array = static_cast<PDOT11_BYTE_ARRAY>(b);
  const NDIS_STATUS status = StaEnumBssList(Sta(a), array, out);
  *w = Clamp(static_cast<ULONGLONG>(array->uNumOfBytes) + kListHead);
  *n = Clamp(static_cast<ULONGLONG>(array->uTotalNumOfBytes) + kListHead);
  return status;
}
