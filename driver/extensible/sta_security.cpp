// Security elements and rate utilities: the AP's RSN or WPA element parsed and checked against the
// station's settings, the suite maps, the station's own RSN and WPA elements, rate collection,
// PHY ids, the ad hoc BSSID and the node flag test.
#include <platform/dot11.h>

#include <cstring>

#include "extensible/sta_api.h"
#include "extensible/sta_context.h"
#include "kyr/kyr_softc.h"
#include "kyr/winvista/kyr_hw.h"
#include "kyr_hal/kyr_hal_api.h"
#include "net80211/ieee80211_hw.h"
#include "net80211/ieee80211_node.h"
#include "net80211/ieee80211_var.h"
#include "winvista/mp_ie.h"

namespace {

constexpr UCHAR kElementRates = 1;
constexpr UCHAR kElementExtendedRates = 50;
constexpr UCHAR kElementVendor = 221;
// A suite is three OUI bytes followed by one type byte.
constexpr ULONG kSuiteLength = 4;
constexpr ULONG kPmkidLength = 16;
constexpr ULONG kWpaOuiType = 0x01F25000u;  // 00-50-F2-01 read as a little-endian word

// Reading byte by byte works at any address, which matters because element fields are not aligned.
USHORT ReadLe16(const UCHAR* p) { return static_cast<USHORT>(p[0] | (p[1] << 8)); }
ULONG ReadLe32(const UCHAR* p) {
  return static_cast<ULONG>(p[0]) | (static_cast<ULONG>(p[1]) << 8) | (static_cast<ULONG>(p[2]) << 16) |
         (static_cast<ULONG>(p[3]) << 24);
}
// Both writers return the position after the written bytes, so the element builders can chain
// them.
UCHAR* PutLe16(UCHAR* p, USHORT v) {
  p[0] = static_cast<UCHAR>(v);
  p[1] = static_cast<UCHAR>(v >> 8);
  return p + 2;
}
UCHAR* PutLe32(UCHAR* p, ULONG v) {
  // Lowest byte first: kWpaOuiType goes out as 00 50 F2 01.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<UCHAR>(v >> (8 * i));
  return p + 4;
}

// The hardware layer's RSN capabilities.
USHORT RsnCapabilities(PSTA_CONTEXT station) {
  return kyr_hal_stub_zero16(station->Core != nullptr ? station->Core->hal : nullptr);
}

bool IsRsnAlgorithm(ULONG algorithm) {
  return algorithm == DOT11_AUTH_ALGO_RSNA || algorithm == DOT11_AUTH_ALGO_RSNA_PSK;
}

// Reads a counted suite list; false when the count needs more bytes than remain.
bool TakeList(const UCHAR*& p, ULONG& remaining, USHORT& count, const UCHAR*& list) {
  if (remaining < 2) return false;
  count = ReadLe16(p);
  p += 2;
  remaining -= 2;
  // Widened before multiplying: the largest count, 65535, needs 262140 bytes, which would not fit
  // in 16 bits.
  const ULONG bytes = static_cast<ULONG>(count) * kSuiteLength;
  if (remaining < bytes) return false;
  list = p;
  p += bytes;
  remaining -= bytes;
  return true;
}

// Finds and parses the AP's element for the station's algorithm.
NDIS_STATUS FindApElement(PSTA_CONTEXT station, const UCHAR* elements, ULONG length, PSTA_RSN_ELEMENT parsed) {
  UCHAR bodyLength = 0;
  const UCHAR* body = nullptr;
  if (IsRsnAlgorithm(station->Config.AuthAlgorithm)) {
    NDIS_STATUS status = MpIeFindElement(elements, length, STA_RSN_ELEMENT_ID, &bodyLength, &body);
    if (status != STATUS_SUCCESS) return status;
    return StaParseRsnElement(body, STA_OUI_RSN, bodyLength, parsed);
  }
  NDIS_STATUS status = MpIeFindWpaElement(elements, length, &bodyLength, &body);
  if (status != STATUS_SUCCESS) return status;
  return StaParseRsnElement(body, STA_OUI_WPA, bodyLength, parsed);
}

// Appends the rate bytes of one element; false when the set would overflow.
bool AppendRates(const UCHAR* rates, UCHAR count, BOOLEAN basicOnly, PSTA_RATE_SET set) {
  for (UCHAR i = 0; i < count; ++i) {
    if (basicOnly && !(rates[i] & IEEE80211_RATE_BASIC)) continue;
    if (set->Count >= STA_RATE_SET_MAX) return false;
    set->Rates[set->Count++] = rates[i];
  }
  return true;
}

}  // namespace

// ---- parsing and checking ---------------------------------------------------------------------

NDIS_STATUS StaParseRsnElement(const UCHAR* body, ULONG oui, ULONG length, PSTA_RSN_ELEMENT out) {
  std::memset(out, 0, sizeof(*out));
  out->Oui = oui;
  const UCHAR* p = body;
  ULONG remaining = length;
  if (remaining < 2) return NDIS_STATUS_INVALID_DATA;
  out->Version = ReadLe16(p);
  p += 2;
  remaining -= 2;

  if (remaining == 0) return NDIS_STATUS_SUCCESS;
  if (remaining < kSuiteLength) return NDIS_STATUS_INVALID_DATA;
  out->GroupSuite = p;
  out->GroupPresent = 1;
  p += kSuiteLength;
  remaining -= kSuiteLength;

  if (remaining == 0) return NDIS_STATUS_SUCCESS;
  if (!TakeList(p, remaining, out->PairwiseCount, out->PairwiseSuites)) return NDIS_STATUS_INVALID_DATA;
  if (remaining == 0) return NDIS_STATUS_SUCCESS;
  if (!TakeList(p, remaining, out->AkmCount, out->AkmSuites)) return NDIS_STATUS_INVALID_DATA;

  if (remaining == 0) return NDIS_STATUS_SUCCESS;
  if (remaining < 2) return NDIS_STATUS_INVALID_DATA;
  out->Capabilities = ReadLe16(p);
  p += 2;
  remaining -= 2;

  if (remaining == 0) return NDIS_STATUS_SUCCESS;
  if (remaining < 2) return NDIS_STATUS_INVALID_DATA;
  out->PmkidCount = ReadLe16(p);
  p += 2;
  remaining -= 2;
  // The PMKIDs must fill the rest exactly: a count of 2 needs 32 bytes, and extra bytes at the end
  // are refused like missing ones.
  if (remaining != static_cast<ULONG>(out->PmkidCount) * kPmkidLength) return NDIS_STATUS_INVALID_DATA;
  out->Pmkids = p;
  return NDIS_STATUS_SUCCESS;
}

// Accepts an element if its group cipher is among the configured multicast ciphers and its lists
// contain the configured unicast cipher and algorithm. Empty lists therefore fail.
BOOLEAN StaCheckRsnElement(PSTA_CONTEXT station, const STA_RSN_ELEMENT* parsed) {
  const STA_CONFIG* c = &station->Config;
  if (parsed->Version != 1) return FALSE;
  // An ad hoc peer must state one pairwise suite, one key management suite, no PMKIDs and the
  // station's own capabilities; an access point may offer several suites.
  if (c->DesiredBssType == dot11_BSS_type_independent &&
      (parsed->PairwiseCount != 1 || parsed->AkmCount != 1 || parsed->Capabilities != RsnCapabilities(station) ||
       parsed->PmkidCount != 0))
    return FALSE;
  if (!parsed->GroupPresent) return FALSE;
  const ULONG group = StaRsnGroupCipher(parsed);
  // The configured count is capped at the array size, so the loop stays inside MulticastCiphers.
  const ULONG multicastCount =
      c->MulticastCipherCount < STA_MAX_MULTICAST_CIPHERS ? c->MulticastCipherCount : STA_MAX_MULTICAST_CIPHERS;
  BOOLEAN found = FALSE;
  for (ULONG i = 0; i < multicastCount && !found; ++i) found = c->MulticastCiphers[i] == group;
  if (!found) return FALSE;
  found = FALSE;
  for (ULONG i = 0; i < parsed->PairwiseCount && !found; ++i)
    found = StaRsnPairwiseCipher(parsed, i) == c->UnicastCipher;
  if (!found) return FALSE;
  for (ULONG i = 0; i < parsed->AkmCount; ++i)
    if (StaRsnAkmAuth(parsed, i) == c->AuthAlgorithm) return TRUE;
  return FALSE;
}

ULONG StaRsnGroupCipher(const STA_RSN_ELEMENT* parsed) {
  return parsed->GroupPresent ? StaCipherFromSuite(parsed->Oui, ReadLe32(parsed->GroupSuite)) : 0;
}

ULONG StaRsnPairwiseCipher(const STA_RSN_ELEMENT* parsed, ULONG index) {
  // The index check protects the read: past the count there may be no more bytes, and with no list
  // at all the pointer is null.
  if (index >= parsed->PairwiseCount) return 0;
  return StaCipherFromSuite(parsed->Oui, ReadLe32(parsed->PairwiseSuites + index * kSuiteLength));
}

ULONG StaRsnAkmAuth(const STA_RSN_ELEMENT* parsed, ULONG index) {
  if (index >= parsed->AkmCount) return 0;
  return StaAuthFromAkmSuite(ReadLe32(parsed->AkmSuites + index * kSuiteLength));
}

// ---- suite maps -------------------------------------------------------------------------------

ULONG StaCipherFromSuite(ULONG oui, ULONG suite) {
  // The suite was read lowest byte first, so the OUI fills the low three bytes and the type the
  // top one. 00-0F-AC-04 becomes 0x04AC0F00, whose type 4 is CCMP. A suite under another OUI gives
  // no cipher, even if its type number is known.
  if ((suite & 0x00FFFFFFu) != oui) return DOT11_CIPHER_ALGO_NONE;
  switch (suite >> 24) {
    case 1: return DOT11_CIPHER_ALGO_WEP40;
    case 2: return DOT11_CIPHER_ALGO_TKIP;
    case 4: return DOT11_CIPHER_ALGO_CCMP;
    case 5: return DOT11_CIPHER_ALGO_WEP104;
    default: return DOT11_CIPHER_ALGO_NONE;
  }
}

ULONG StaSuiteFromCipher(ULONG oui, ULONG cipher) {
  switch (cipher) {
    case DOT11_CIPHER_ALGO_WEP40: return STA_SUITE(oui, 1);
    case DOT11_CIPHER_ALGO_TKIP: return STA_SUITE(oui, 2);
    case DOT11_CIPHER_ALGO_WEP104: return STA_SUITE(oui, 5);
    // Not an exact inverse of StaCipherFromSuite: any cipher not listed above,
    // DOT11_CIPHER_ALGO_NONE included, is written as CCMP.
    default: return STA_SUITE(oui, 4);
  }
}

ULONG StaAuthFromAkmSuite(ULONG suite) {
  // The whole word is compared, OUI included, so type 1 means RSNA under one OUI and WPA under the
  // other. Unknown suites come back as open authentication.
  switch (suite) {
    case STA_SUITE(STA_OUI_RSN, 1): return DOT11_AUTH_ALGO_RSNA;
    case STA_SUITE(STA_OUI_RSN, 2): return DOT11_AUTH_ALGO_RSNA_PSK;
    case STA_SUITE(STA_OUI_WPA, 1): return DOT11_AUTH_ALGO_WPA;
    case STA_SUITE(STA_OUI_WPA, 2): return DOT11_AUTH_ALGO_WPA_PSK;
    default: return DOT11_AUTH_ALGO_80211_OPEN;
  }
}

ULONG StaAkmSuiteFromAuth(ULONG algorithm) {
  switch (algorithm) {
    case DOT11_AUTH_ALGO_WPA: return STA_SUITE(STA_OUI_WPA, 1);
    case DOT11_AUTH_ALGO_WPA_PSK: return STA_SUITE(STA_OUI_WPA, 2);
    case DOT11_AUTH_ALGO_RSNA_PSK: return STA_SUITE(STA_OUI_RSN, 2);
    default: return STA_SUITE(STA_OUI_RSN, 1);
  }
}

// ---- the station's elements -------------------------------------------------------------------

// The element is at most 24 + 3 x 16 = 72 bytes; the frame builders reserve room for it.
NDIS_STATUS StaAppendRsnElement(PSTA_CONTEXT station, const UCHAR* apElements, ULONG apLength, UCHAR** cursor,
                                ULONG* remaining) {
  STA_CONFIG* c = &station->Config;
  STA_RSN_ELEMENT ap;
  NDIS_STATUS status = FindApElement(station, apElements, apLength, &ap);
  if (status != NDIS_STATUS_SUCCESS) return status;
  // The group suite is copied from the AP's element: without one there is nothing to answer.
  if (!ap.GroupPresent) return NDIS_STATUS_INVALID_DATA;

  const bool rsn = IsRsnAlgorithm(c->AuthAlgorithm);
  const ULONG pmkids = c->PmkidCount < STA_MAX_PMKIDS ? c->PmkidCount : STA_MAX_PMKIDS;
  // PMKIDs are sent for RSNA alone; the pre-shared key variant leaves them out even when some are
  // configured.
  const bool withPmkids = rsn && c->AuthAlgorithm == DOT11_AUTH_ALGO_RSNA && pmkids > 0;
  ULONG size = STA_WPA_ELEMENT_SIZE;
  // The size is fixed before writing and must equal the bytes written below. Without PMKIDs the
  // RSN fields add up to 22 bytes, and the OUI word makes it 26 for WPA. A PMKID list adds 2 for
  // its count and 16 for each entry, so one PMKID gives 40 bytes and a length byte of 38.
  if (rsn) size = withPmkids ? 24 + kPmkidLength * pmkids : STA_RSN_ELEMENT_SIZE;
  if (size > *remaining) return NDIS_STATUS_BUFFER_OVERFLOW;  // nothing written

  UCHAR* p = *cursor;
  const ULONG oui = rsn ? STA_OUI_RSN : STA_OUI_WPA;
  *p++ = rsn ? STA_RSN_ELEMENT_ID : kElementVendor;
  *p++ = static_cast<UCHAR>(size - 2);
  if (!rsn) p = PutLe32(p, kWpaOuiType);
  p = PutLe16(p, 1);
  std::memcpy(p, ap.GroupSuite, kSuiteLength);
  p += kSuiteLength;
  p = PutLe16(p, 1);
  p = PutLe32(p, StaSuiteFromCipher(oui, c->UnicastCipher));
  p = PutLe16(p, 1);
  p = PutLe32(p, StaAkmSuiteFromAuth(c->AuthAlgorithm));
  p = PutLe16(p, RsnCapabilities(station));
  if (withPmkids) {
    p = PutLe16(p, static_cast<USHORT>(pmkids));
    for (ULONG i = 0; i < pmkids; ++i) {
      std::memcpy(p, c->Pmkids[i].PMKID, kPmkidLength);
      p += kPmkidLength;
    }
  }
  // Recorded after the checks, so a refused element leaves the previous cipher in place.
  c->ActiveMulticastCipher = StaRsnGroupCipher(&ap);
  *cursor = p;
  *remaining -= size;
  return NDIS_STATUS_SUCCESS;
}

// Builds an RSN element from the hardware layer's configured ciphers and algorithm, with no access
// point element to answer. Capabilities are written as 0 and there is no PMKID list, which makes
// 22 bytes in total, the figure STA_RSN_ELEMENT_SIZE has to match. Without enough room nothing is
// written.
NDIS_STATUS StaAppendConfiguredRsnElement(PSTA_CONTEXT station, UCHAR** cursor, ULONG* remaining) {
  const hw11_context* hw = station->Ic.ic_hw11;
  if (*remaining < STA_RSN_ELEMENT_SIZE) return NDIS_STATUS_BUFFER_OVERFLOW;
  UCHAR* p = *cursor;
  *p++ = STA_RSN_ELEMENT_ID;
  *p++ = STA_RSN_ELEMENT_SIZE - 2;
  p = PutLe16(p, 1);
  p = PutLe32(p, StaSuiteFromCipher(STA_OUI_RSN, hw->MulticastCipher));
  p = PutLe16(p, 1);
  p = PutLe32(p, StaSuiteFromCipher(STA_OUI_RSN, hw->UnicastCipher));
  p = PutLe16(p, 1);
  p = PutLe32(p, StaAkmSuiteFromAuth(hw->AuthAlgorithm));
  p = PutLe16(p, 0);
  *cursor = p;
  *remaining -= STA_RSN_ELEMENT_SIZE;
  return NDIS_STATUS_SUCCESS;
}

// ---- rates and PHY ids ------------------------------------------------------------------------

NTSTATUS StaGetElementRates(const UCHAR* elements, ULONG length, BOOLEAN basicOnly, PSTA_RATE_SET set) {
  set->Count = 0;
  UCHAR count = 0;
  const UCHAR* rates = nullptr;
  NTSTATUS status = MpIeFindElement(elements, length, kElementRates, &count, &rates);
  if (status != STATUS_SUCCESS) return status;
  bool fits = AppendRates(rates, count, basicOnly, set);
  if (fits && MpIeFindElement(elements, length, kElementExtendedRates, &count, &rates) == STATUS_SUCCESS)
    fits = AppendRates(rates, count, basicOnly, set);
  if (!fits) {
    // More rates than any PHY has: the set is refused rather than cut.
    set->Count = 0;
    return NDIS_STATUS_INVALID_DATA;
  }
  return STATUS_SUCCESS;
}

// A PHY id is the position of the type in the hardware layer's list, so the first match is
// returned, or STA_PHY_ID_NONE if the type is not supported.
ULONG StaGetPhyIdForType(ieee80211_ic* ic, ULONG phyType) {
  struct {
    DOT11_SUPPORTED_PHY_TYPES list;
    // The list type ends in an array of one entry; this member provides the space for the others
    // that the query may write.
    DOT11_PHY_TYPE more[STA_MAX_DESIRED_PHYS - 1];
  } types;
  std::memset(&types, 0, sizeof(types));
  Hw11QuerySupportedPhyTypes(ic, STA_MAX_DESIRED_PHYS, &types.list);
  // Capped so that a larger reported count cannot carry the search past the local array.
  const ULONG n = types.list.uNumOfEntries < STA_MAX_DESIRED_PHYS ? types.list.uNumOfEntries : STA_MAX_DESIRED_PHYS;
  const DOT11_PHY_TYPE* entries = types.list.dot11PHYType;
  for (ULONG i = 0; i < n; ++i)
    if (static_cast<ULONG>(entries[i]) == phyType) return i;
  return STA_PHY_ID_NONE;
}

// Turbo and 802.11n modes are reported under the id of their base mode, 11A or 11G. Other ids, the
// wildcard included, come back unchanged.
ULONG StaReportedPhyId(PSTA_CONTEXT station, ULONG phyId) {
  if (phyId == DOT11_PHY_ID_ANY) return phyId;
  ieee80211_ic* ic = &station->Ic;
  switch (Hw11PhyIdToMode(ic, phyId)) {
    case IEEE80211_MODE_TURBO_A:
    case IEEE80211_MODE_11NA_HT20:
    case IEEE80211_MODE_11NA_HT40PLUS:
    case IEEE80211_MODE_11NA_HT40MINUS:
      return Hw11ModeToPhyId(ic, IEEE80211_MODE_11A);
    case IEEE80211_MODE_TURBO_G:
    case IEEE80211_MODE_11NG_HT20:
    case IEEE80211_MODE_11NG_HT40PLUS:
    case IEEE80211_MODE_11NG_HT40MINUS:
      return Hw11ModeToPhyId(ic, IEEE80211_MODE_11G);
    default:
      return phyId;
  }
}

// ---- ad hoc BSSID and node flags --------------------------------------------------------------

void StaMakeAdhocBssid(const UCHAR* mac, UCHAR* bssid) {
  const ULONG v = static_cast<ULONG>(OS_GET_TIME() / 100000);  // 10 ms units
  std::memcpy(bssid, mac, sizeof(DOT11_MAC_ADDRESS));
  // The two lowest bits are overwritten after the mix: an address byte of 0x00 with a time byte of
  // 0x05 gives 0x06. The time therefore alters the BSSID in steps of four units, or 40 ms.
  bssid[0] = static_cast<UCHAR>(((bssid[0] ^ v) & ~0x01u) | 0x02u);  // individual, locally administered
  bssid[1] = static_cast<UCHAR>(bssid[1] ^ (v >> 8));
  bssid[2] = static_cast<UCHAR>(bssid[2] ^ (v >> 16));
  bssid[3] = static_cast<UCHAR>(bssid[3] ^ (v >> 24));
}

// With several bits in the mask, one of them being set is enough for a result of 1.
ULONG StaNodeHasFlag(const ieee80211_node* node, USHORT mask) { return (node->ni_flags & mask) != 0 ? 1 : 0; }
