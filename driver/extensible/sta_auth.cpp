// Authentication, cipher and key settings: the pairs the adapter supports, what the operating
// system enables, the defaults by BSS type and algorithm, keys, the PMKID list, safe mode, the
// capability and the extensible-station attributes registered at initialisation.
#include <platform/dot11.h>
#include <platform/ndis.h>

#include <cstring>

#include "extensible/sta_api.h"
#include "extensible/sta_context.h"
#include "kyr/winvista/kyr_hw.h"
#include "net80211/ieee80211_oids.h"
#include "net80211/ieee80211_var.h"
#include "winvista/mp_alloc.h"

namespace {

// Bytes before the first entry of the OID lists: a 4-byte object header, uNumOfEntries at offset 4
// and uTotalNumOfEntries at 8. The setters add the size of the entries to it to report what they
// read.
constexpr ULONG kListHead = 12;
constexpr ULONG kKeyMappingHead = 20;  // DOT11_CIPHER_KEY_MAPPING_KEY_VALUE up to ucKey
constexpr ULONG kPairScratch = 20;     // a pair list with room for one pair

enum : ULONG {
  kOpen = DOT11_AUTH_ALGO_80211_OPEN,
  kShared = DOT11_AUTH_ALGO_80211_SHARED_KEY,
  kWpa = DOT11_AUTH_ALGO_WPA,
  kWpaPsk = DOT11_AUTH_ALGO_WPA_PSK,
  kWpaNone = DOT11_AUTH_ALGO_WPA_NONE,
  kRsna = DOT11_AUTH_ALGO_RSNA,
  kRsnaPsk = DOT11_AUTH_ALGO_RSNA_PSK,
};
enum : ULONG {
  kNone = DOT11_CIPHER_ALGO_NONE,
  kWep40 = DOT11_CIPHER_ALGO_WEP40,
  kTkip = DOT11_CIPHER_ALGO_TKIP,
  kCcmp = DOT11_CIPHER_ALGO_CCMP,
  kWep104 = DOT11_CIPHER_ALGO_WEP104,
  kWep = DOT11_CIPHER_ALGO_WEP,
};

struct Probes {
  BOOLEAN wep40, wep104, tkip, ccmp;
};

Probes ProbesOf(PSTA_CONTEXT station) {
  Probes p;
  p.wep40 = kyr_wep40_supported(station->Core);
  p.wep104 = kyr_wep104_supported(station->Core);
  p.tkip = kyr_tkip_supported(station->Core);
  p.ccmp = kyr_ccmp_supported(station->Core);
  return p;
}

// Reads the type from the configuration, which StaBuildExtStaAttributes changes for a time to get
// the lists of both BSS types.
BOOLEAN Infrastructure(PSTA_CONTEXT station) {
  return station->Config.DesiredBssType == dot11_BSS_type_infrastructure ? TRUE : FALSE;
}

BOOLEAN SafeMode(PSTA_CONTEXT station) {
  return ieee80211_ic_test_flags_ext(&station->Ic, IEEE80211_FEXT_SAFEMODE) ? TRUE : FALSE;
}

// Collects pairs up to the list's capacity and counts them all.
struct PairList {
  // The array must hold the largest list BuildPairs can make: 1 for open without a cipher, 6 for
  // each of two WEP sizes, 2 for generic WEP and 4 each for TKIP and CCMP, 23 in all. Count again
  // before adding pairs.
  DOT11_AUTH_CIPHER_PAIR pairs[32];
  ULONG count = 0;
  void Add(ULONG auth, ULONG cipher) {
    pairs[count].AuthAlgoId = static_cast<DOT11_AUTH_ALGORITHM>(auth);
    pairs[count].CipherAlgoId = static_cast<DOT11_CIPHER_ALGORITHM>(cipher);
    count++;
  }
  void AddRsnFamily(ULONG cipher) {
    Add(kWpa, cipher);
    Add(kWpaPsk, cipher);
    Add(kRsna, cipher);
    Add(kRsnaPsk, cipher);
  }
};

// Ad hoc gets open authentication alone, with no cipher or WEP. In infrastructure the multicast
// list also pairs WEP with the WPA and RSNA algorithms, for networks whose group cipher is WEP;
// that needs TKIP or CCMP for the unicast side. An adapter with just WEP40 and CCMP gets 9 unicast
// pairs and 13 multicast ones.
void BuildPairs(PSTA_CONTEXT station, BOOLEAN multicast, PairList* out) {
  const Probes p = ProbesOf(station);
  const BOOLEAN infra = Infrastructure(station);
  const BOOLEAN rsn = p.tkip || p.ccmp;
  out->Add(kOpen, kNone);
  const ULONG weps[2] = {kWep40, kWep104};
  const BOOLEAN have[2] = {p.wep40, p.wep104};
  for (int i = 0; i < 2; i++) {
    if (!have[i]) continue;
    out->Add(kOpen, weps[i]);
    if (infra) {
      out->Add(kShared, weps[i]);
      if (multicast && rsn) out->AddRsnFamily(weps[i]);
    }
  }
  if (p.wep40 || p.wep104) {
    out->Add(kOpen, kWep);
    if (infra) out->Add(kShared, kWep);
  }
  if (infra && p.tkip) out->AddRsnFamily(kTkip);
  if (infra && p.ccmp) out->AddRsnFamily(kCcmp);
}

// Generic WEP names no key size, so support for either size is enough.
BOOLEAN WepAllowed(const Probes& p, ULONG cipher) {
  switch (cipher) {
    case kWep40: return p.wep40;
    case kWep104: return p.wep104;
    case kWep: return p.wep40 || p.wep104;
    default: return FALSE;
  }
}

// Under WPA and RSNA the two WEP sizes pass only as multicast ciphers, and generic WEP is refused.
// WPA-None falls to the default and gets no cipher. The BSS type is not looked at here;
// StaSetEnabledAuthenticationAlgorithm tests it when the algorithm is set.
BOOLEAN CipherAllowed(PSTA_CONTEXT station, ULONG algorithm, ULONG cipher, BOOLEAN multicast) {
  const Probes p = ProbesOf(station);
  switch (algorithm) {
    case kOpen: return cipher == kNone || WepAllowed(p, cipher);
    case kShared: return WepAllowed(p, cipher);
    case kWpa:
    case kWpaPsk:
    case kRsna:
    case kRsnaPsk:
      if (cipher == kTkip) return p.tkip;
      if (cipher == kCcmp) return p.ccmp;
      if (multicast && cipher == kWep104) return p.wep104;
      if (multicast && cipher == kWep40) return p.wep40;
      return FALSE;
    default: return FALSE;
  }
}

// The algorithm check of both key OIDs.
BOOLEAN KeyAllowed(PSTA_CONTEXT station, ULONG cipher, ULONG keyLength) {
  // WEP40 and WEP104 keys have exactly 5 and 13 bytes; for the other ciphers only support is
  // tested. The callers pass the length from the request even for a delete, so deleting a WEP40
  // key must also give 5.
  const Probes p = ProbesOf(station);
  switch (cipher) {
    case kWep40: return p.wep40 && keyLength == 5;
    case kWep104: return p.wep104 && keyLength == 13;
    case kWep: return p.wep40 || p.wep104;
    case kTkip: return p.tkip;
    case kCcmp: return p.ccmp;
    default: return FALSE;
  }
}

void PushCiphers(PSTA_CONTEXT station) {
  Hw11SetCipherAlgorithm(&station->Vap, TRUE, station->Config.UnicastCipher);
  Hw11SetCipherAlgorithm(&station->Vap, FALSE, station->Config.ActiveMulticastCipher);
}

}  // namespace

// ---- supported pairs and allowed ciphers -----------------------------------------------------------

NDIS_STATUS StaQuerySupportedUnicastAlgorithmPairs(PSTA_CONTEXT station, PDOT11_AUTH_CIPHER_PAIR_LIST list,
                                                   ULONG length) {
  // The full list is built on the stack and StaAnswerList fits it to the caller's buffer.
  // StaBuildAlgorithmPairArray counts on the total being reported even when the pairs do not fit.
  PairList pairs;
  BuildPairs(station, FALSE, &pairs);
  return StaAnswerList(list, length, pairs.pairs, pairs.count, sizeof(DOT11_AUTH_CIPHER_PAIR));
}

NDIS_STATUS StaQuerySupportedMulticastAlgorithmPairs(PSTA_CONTEXT station, PDOT11_AUTH_CIPHER_PAIR_LIST list,
                                                     ULONG length) {
  PairList pairs;
  BuildPairs(station, TRUE, &pairs);
  return StaAnswerList(list, length, pairs.pairs, pairs.count, sizeof(DOT11_AUTH_CIPHER_PAIR));
}

BOOLEAN StaIsUnicastCipherAllowed(PSTA_CONTEXT station, ULONG algorithm, ULONG cipher) {
  return CipherAllowed(station, algorithm, cipher, FALSE);
}

BOOLEAN StaIsMulticastCipherAllowed(PSTA_CONTEXT station, ULONG algorithm, ULONG cipher) {
  return CipherAllowed(station, algorithm, cipher, TRUE);
}

// ---- enabled algorithms and ciphers ----------------------------------------------------------------

NDIS_STATUS StaSetEnabledAuthenticationAlgorithm(PSTA_CONTEXT station, const DOT11_AUTH_ALGORITHM_LIST* list,
                                                 PULONG read) {
  if (list->uNumOfEntries != 1) {
    *read = kListHead;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  *read = kListHead + sizeof(ULONG);
  const ULONG algorithm = static_cast<ULONG>(list->AlgorithmIds[0]);
  const Probes p = ProbesOf(station);
  const BOOLEAN infra = Infrastructure(station);
  BOOLEAN allowed;
  switch (algorithm) {
    case kOpen: allowed = TRUE; break;
    case kShared: allowed = infra && (p.wep40 || p.wep104); break;
    case kWpa:
    case kWpaPsk:
    case kRsna: allowed = infra && (p.tkip || p.ccmp); break;
    // Ad hoc RSNA-PSK needs CCMP; in infrastructure TKIP alone is enough.
    case kRsnaPsk: allowed = infra ? (p.tkip || p.ccmp) : p.ccmp; break;
    default: allowed = FALSE; break;
  }
  if (!allowed) return NDIS_STATUS_INVALID_DATA;
  STA_CONFIG* c = &station->Config;
  // A change of algorithm resets the ciphers to its defaults, while setting the same one again
  // keeps those chosen since, so ciphers have to be set after the algorithm. In safe mode the
  // request is checked as usual, then open takes its place and the ciphers are reset each time.
  if (SafeMode(station)) {
    c->AuthAlgorithm = kOpen;
    StaSetDefaultCipherAlgorithms(station);
  } else if (algorithm != c->AuthAlgorithm) {
    c->AuthAlgorithm = algorithm;
    StaSetDefaultCipherAlgorithms(station);
  }
  Hw11SetAuthAlgorithm(&station->Vap, c->AuthAlgorithm);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS StaQueryEnabledAuthenticationAlgorithm(PSTA_CONTEXT station, PDOT11_AUTH_ALGORITHM_LIST list,
                                                   ULONG length) {
  return StaAnswerList(list, length, &station->Config.AuthAlgorithm, 1, sizeof(ULONG));
}

NDIS_STATUS StaSetEnabledUnicastCipherAlgorithm(PSTA_CONTEXT station, const DOT11_CIPHER_ALGORITHM_LIST* list,
                                                PULONG read) {
  if (list->uNumOfEntries != 1) {
    *read = kListHead;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  *read = kListHead + sizeof(ULONG);
  const ULONG cipher = static_cast<ULONG>(list->AlgorithmIds[0]);
  const BOOLEAN safe = SafeMode(station);
  if (!safe && !StaIsUnicastCipherAllowed(station, station->Config.AuthAlgorithm, cipher))
    return NDIS_STATUS_INVALID_DATA;
  // In safe mode the support check is skipped and the hardware is given no cipher, yet the
  // requested one is stored and is what the query returns.
  Hw11SetCipherAlgorithm(&station->Vap, TRUE, safe ? static_cast<ULONG>(kNone) : cipher);
  station->Config.UnicastCipher = cipher;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS StaQueryEnabledUnicastCipherAlgorithm(PSTA_CONTEXT station, PDOT11_CIPHER_ALGORITHM_LIST list,
                                                  ULONG length) {
  return StaAnswerList(list, length, &station->Config.UnicastCipher, 1, sizeof(ULONG));
}

NDIS_STATUS StaSetEnabledMulticastCipherAlgorithm(PSTA_CONTEXT station, const DOT11_CIPHER_ALGORITHM_LIST* list,
                                                  PULONG read) {
  const ULONG count = list->uNumOfEntries;
  // An empty list is accepted here, unlike in the unicast setter. Three ciphers make 12 + 3 * 4 =
  // 24 bytes read.
  if (count > STA_MAX_MULTICAST_CIPHERS) {
    *read = kListHead;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  *read = kListHead + count * sizeof(ULONG);
  const BOOLEAN safe = SafeMode(station);
  STA_CONFIG* c = &station->Config;
  // All entries are checked before the configuration changes, so one bad cipher leaves the old
  // list whole.
  if (!safe) {
    for (ULONG i = 0; i < count; i++)
      if (!StaIsMulticastCipherAllowed(station, c->AuthAlgorithm, static_cast<ULONG>(list->AlgorithmIds[i])))
        return NDIS_STATUS_INVALID_DATA;
  }
  // Only a list of one settles the cipher at once: CCMP alone makes CCMP active, while CCMP with
  // TKIP gives none for now, and StaAssocResponseReceived pushes the active cipher again after the
  // AP accepts. An empty list or safe mode also gives none.
  c->ActiveMulticastCipher = (count == 1 && !safe) ? static_cast<ULONG>(list->AlgorithmIds[0]) : kNone;
  Hw11SetCipherAlgorithm(&station->Vap, FALSE, c->ActiveMulticastCipher);
  for (ULONG i = 0; i < count; i++) c->MulticastCiphers[i] = static_cast<ULONG>(list->AlgorithmIds[i]);
  c->MulticastCipherCount = count;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS StaQueryEnabledMulticastCipherAlgorithm(PSTA_CONTEXT station, PDOT11_CIPHER_ALGORITHM_LIST list,
                                                    ULONG length) {
  return StaAnswerList(list, length, station->Config.MulticastCiphers, station->Config.MulticastCipherCount,
                       sizeof(ULONG));
}

// ---- defaults --------------------------------------------------------------------------------------

void StaSetDefaultAuthAlgorithm(PSTA_CONTEXT station) {
  // Infrastructure prefers RSNA when TKIP or CCMP is there; ad hoc takes RSNA-PSK only with CCMP,
  // the same condition StaSetEnabledAuthenticationAlgorithm applies. The ciphers follow from the
  // algorithm, so they are set after it.
  const Probes p = ProbesOf(station);
  STA_CONFIG* c = &station->Config;
  if (Infrastructure(station)) c->AuthAlgorithm = (p.tkip || p.ccmp) ? kRsna : kOpen;
  else c->AuthAlgorithm = p.ccmp ? kRsnaPsk : kOpen;
  StaSetDefaultCipherAlgorithms(station);
}

// Derives the unicast cipher and the multicast list from AuthAlgorithm, which must be set first,
// and pushes the result to the hardware.
void StaSetDefaultCipherAlgorithms(PSTA_CONTEXT station) {
  const Probes p = ProbesOf(station);
  STA_CONFIG* c = &station->Config;
  const BOOLEAN anyWep = p.wep40 || p.wep104;
  // No case adds more than four entries: open with both WEP sizes gives WEP, WEP104, WEP40 and
  // none. The array must not become smaller than that.
  ULONG list[STA_MAX_MULTICAST_CIPHERS];
  ULONG n = 0;
  switch (c->AuthAlgorithm) {
    case kOpen:
      c->UnicastCipher = anyWep ? kWep : kNone;
      if (anyWep) list[n++] = kWep;
      if (p.wep104) list[n++] = kWep104;
      if (p.wep40) list[n++] = kWep40;
      list[n++] = kNone;
      break;
    case kShared:
      c->UnicastCipher = kWep;
      list[n++] = kWep;
      if (p.wep104) list[n++] = kWep104;
      if (p.wep40) list[n++] = kWep40;
      break;
    case kWpa:
    case kWpaPsk:
    case kRsna:
    case kRsnaPsk:
      c->UnicastCipher = p.ccmp ? kCcmp : kTkip;
      if (p.ccmp) list[n++] = kCcmp;
      // Ad hoc lists CCMP or nothing; the weaker group ciphers are for an AP that also serves
      // stations without CCMP.
      if (Infrastructure(station)) {
        if (p.tkip) list[n++] = kTkip;
        if (p.wep104) list[n++] = kWep104;
        if (p.wep40) list[n++] = kWep40;
      }
      break;
    default:
      return;  // WPA-None and unknown algorithms keep the ciphers
  }
  std::memcpy(c->MulticastCiphers, list, n * sizeof(ULONG));
  c->MulticastCipherCount = n;
  // A single entry is the active cipher, such as CCMP in ad hoc. With several the choice stays
  // open as none, and an empty list gives none too.
  c->ActiveMulticastCipher = n <= 1 ? (n == 1 ? list[0] : static_cast<ULONG>(kNone)) : static_cast<ULONG>(kNone);
  PushCiphers(station);
}

// ---- keys ------------------------------------------------------------------------------------------

ULONG StaQueryCipherDefaultKeyId(PSTA_CONTEXT station) { return Hw11QueryDefaultKeyId(&station->Vap); }

NDIS_STATUS StaSetCipherDefaultKeyId(PSTA_CONTEXT station, ULONG index) {
  if (index >= kyr_get_default_key_count(station->Core)) return NDIS_STATUS_INVALID_DATA;
  Hw11SetDefaultKeyId(&station->Vap, index);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS StaSetCipherDefaultKey(PSTA_CONTEXT station, const DOT11_CIPHER_DEFAULT_KEY_VALUE* key) {
  if (key->uKeyIndex >= kyr_get_default_key_count(station->Core)) return NDIS_STATUS_INVALID_DATA;
  if (SafeMode(station)) return STATUS_INVALID_DEVICE_STATE;
  const ULONG cipher = static_cast<ULONG>(key->AlgorithmId);
  if (!KeyAllowed(station, cipher, key->usKeyLength)) return NDIS_STATUS_INVALID_DATA;
  // A delete takes the same path as a set, with length 0 in place of the key's own; the checks
  // above apply to it as well.
  return Hw11SetDefaultKey(&station->Vap, key->MacAddr, key->uKeyIndex, key->bStatic, cipher,
                           key->bDelete ? 0 : key->usKeyLength, key->ucKey);
}

// Walks records packed end to end, each a 20-byte head and its key, so a 16-byte key makes a
// record of 36 bytes. Keys are installed as the walk goes: a bad record fails the request but
// leaves the earlier keys in place.
NDIS_STATUS StaSetCipherKeyMappingKey(PSTA_CONTEXT station, const UCHAR* data, ULONG length) {
  if (length == 0) return NDIS_STATUS_INVALID_DATA;
  if (SafeMode(station)) return STATUS_INVALID_DEVICE_STATE;
  ULONG left = length;
  const UCHAR* p = data;
  while (left >= kKeyMappingHead) {
    ULONG cipher, direction;
    USHORT keyLength;
    // Copied out because a record can start at an odd address: after a 5-byte WEP key the next one
    // begins at offset 25, where a direct ULONG read would be misaligned.
    std::memcpy(&cipher, p + 8, 4);
    std::memcpy(&direction, p + 12, 4);
    const BOOLEAN isDelete = p[16];
    const BOOLEAN isStatic = p[17];
    std::memcpy(&keyLength, p + 18, 2);
    const ULONG size = kKeyMappingHead + keyLength;
    // Must come before the key is used, or the key could run past the end of the data. The sum
    // cannot overflow, as keyLength has 16 bits.
    if (left < size) return NDIS_STATUS_INVALID_DATA;
    if (!KeyAllowed(station, cipher, keyLength)) return NDIS_STATUS_INVALID_DATA;
    // What the 802.11 layer refuses (directions other than both, records it cannot take) leaves
    // the walk going on; a key it could not put in place (no resources, the hardware did not take
    // it) fails the request, so that the OS does not take the link for protected.
    const NDIS_STATUS installed = Hw11SetKeyMappingKey(&station->Vap, p, direction, isStatic, cipher,
                                                       isDelete ? 0 : keyLength, p + kKeyMappingHead);
    if (installed != NDIS_STATUS_SUCCESS && installed != STATUS_NOT_SUPPORTED && installed != NDIS_STATUS_INVALID_DATA)
      return installed;
    p += size;
    left -= size;
  }
  // Leftover bytes too few for a head make the request invalid: 46 bytes with one 16-byte key
  // leave 10, though that key is already installed.
  return left == 0 ? NDIS_STATUS_SUCCESS : NDIS_STATUS_INVALID_DATA;
}

// ---- PMKIDs and safe mode --------------------------------------------------------------------------

NDIS_STATUS StaQueryPmkidList(PSTA_CONTEXT station, PDOT11_PMKID_LIST list, ULONG length) {
  return StaAnswerList(list, length, station->Config.Pmkids, station->Config.PmkidCount, sizeof(DOT11_PMKID_ENTRY));
}

// Replaces the stored list, then drops entries whose BSSID is not desired, unless any BSSID is
// accepted. The filter uses the desired list as it stands now, so that list has to be set first to
// count. An empty list is refused and leaves the old one.
NDIS_STATUS StaSetPmkidList(PSTA_CONTEXT station, const DOT11_PMKID_LIST* list, PULONG read) {
  const ULONG count = list->uNumOfEntries;
  if (count == 0 || count > STA_MAX_PMKIDS) {
    *read = kListHead;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  *read = kListHead + count * sizeof(DOT11_PMKID_ENTRY);
  STA_CONFIG* c = &station->Config;
  std::memcpy(c->Pmkids, list->PMKIDs, count * sizeof(DOT11_PMKID_ENTRY));
  c->PmkidCount = count;
  if (c->AcceptAnyBssid) return NDIS_STATUS_SUCCESS;
  ULONG i = 0;
  while (i < c->PmkidCount) {
    BOOLEAN desired = FALSE;
    for (ULONG d = 0; d < c->DesiredBssidCount && !desired; d++)
      if (std::memcmp(c->Pmkids[i].BSSID, c->DesiredBssids[d], 6) == 0) desired = TRUE;
    if (desired) {
      i++;
      continue;
    }
    // The last entry fills the gap and i stays put, because the moved entry has not been tested
    // yet. With A, B, C stored and only C desired, C replaces A and is kept, then B is dropped as
    // the last. The order is not preserved.
    const ULONG last = c->PmkidCount - 1;
    if (i != last) c->Pmkids[i] = c->Pmkids[last];
    c->PmkidCount = last;
  }
  return NDIS_STATUS_SUCCESS;
}

BOOLEAN StaQuerySafeModeEnabled(PSTA_CONTEXT station) { return SafeMode(station); }

// Changes only the flag. The setters for algorithm and ciphers read it, so ciphers already in the
// hardware are not touched by this call.
NDIS_STATUS StaSetSafeModeEnabled(PSTA_CONTEXT station, BOOLEAN enabled) {
  if (enabled) ieee80211_ic_set_flags_ext(&station->Ic, IEEE80211_FEXT_SAFEMODE);
  else ieee80211_ic_clear_flags_ext(&station->Ic, IEEE80211_FEXT_SAFEMODE);
  return NDIS_STATUS_SUCCESS;
}

// ---- capability and attributes ---------------------------------------------------------------------

void StaQueryExtStaCapability(PSTA_CONTEXT station, PDOT11_EXTSTA_CAPABILITY cap) {
  const Probes p = ProbesOf(station);
  cap->uScanSSIDListSize = 4;
  cap->uDesiredBSSIDListSize = STA_MAX_DESIRED_BSSIDS;
  cap->uDesiredSSIDListSize = 1;
  cap->uExcludedMacAddressListSize = STA_MAX_EXCLUDED_MACS;
  cap->uPrivacyExemptionListSize = 32;
  cap->uKeyMappingTableSize = kyr_get_keymapping_key_count(station->Core);
  cap->uDefaultKeyTableSize = kyr_get_default_key_count(station->Core);
  // In bytes, the same lengths KeyAllowed demands: 13 with WEP104, 5 with WEP40 alone, 0 without
  // WEP.
  cap->uWEPKeyValueMaxLength = p.wep104 ? 13 : (p.wep40 ? 5 : 0);
  cap->uPMKIDCacheSize = STA_MAX_PMKIDS;
  cap->uMaxNumPerSTADefaultKeyTables = Hw11QueryMaxPerStaDefaultKeyTables(&station->Ic);
}

// Calls the builder twice: first with room for one pair, to learn the total, then with a block of
// the right size. Nine pairs need 12 + 9 * 8 = 84 bytes. On failure the array is nullptr and the
// count 0, so the caller has nothing to free.
NDIS_STATUS StaBuildAlgorithmPairArray(PSTA_CONTEXT station, STA_PAIR_LIST_BUILDER builder,
                                       PDOT11_AUTH_CIPHER_PAIR* array, PULONG count) {
  *array = nullptr;
  *count = 0;
  union {
    DOT11_AUTH_CIPHER_PAIR_LIST list;
    UCHAR bytes[kPairScratch];
  } scratch;
  std::memset(&scratch, 0, sizeof(scratch));
  NDIS_STATUS status = builder(station, &scratch.list, kPairScratch);
  // Overflow is expected here: more pairs exist than the one that fits.
  if (status != NDIS_STATUS_SUCCESS && status != NDIS_STATUS_BUFFER_OVERFLOW) return status;
  const ULONG total = scratch.list.uTotalNumOfEntries;
  const ULONG size = kListHead + total * sizeof(DOT11_AUTH_CIPHER_PAIR);
  auto* block = static_cast<PUCHAR>(MpAllocTracked(station->AdapterHandle, size, MP_TAG_STATION, MP_PRIORITY_NORMAL,
                                                   "extensible\\sta_auth", __LINE__, 0));
  if (block == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  status = builder(station, reinterpret_cast<PDOT11_AUTH_CIPHER_PAIR_LIST>(block), size);
  if (status != NDIS_STATUS_SUCCESS) {
    MpFreeTracked(block);
    return status;
  }
  ULONG n;
  std::memcpy(&n, block + 4, 4);
  // Shifts the pairs over the list head so that the array starts at the address the allocator
  // gave, which StaFreeExtStaAttributes passes to MpFreeTracked. Source and target can overlap,
  // hence memmove.
  std::memmove(block, block + kListHead, n * sizeof(DOT11_AUTH_CIPHER_PAIR));
  *array = reinterpret_cast<PDOT11_AUTH_CIPHER_PAIR>(block);
  *count = n;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS StaBuildExtStaAttributes(PSTA_CONTEXT station, PNDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES attr) {
  auto* ext = static_cast<PDOT11_EXTSTA_ATTRIBUTES>(MpAllocTracked(station->AdapterHandle,
                                                                   sizeof(DOT11_EXTSTA_ATTRIBUTES), MP_TAG_STATION,
                                                                   MP_PRIORITY_NORMAL, "extensible\\sta_auth",
                                                                   __LINE__, 0));
  attr->ExtSTAAttributes = ext;
  if (ext == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  // Zeroing matters for the cleanup: an array that was not built stays nullptr, so
  // StaFreeExtStaAttributes can take a partly filled structure. On a later failure the structure
  // stays attached to attr for that call.
  std::memset(ext, 0, sizeof(*ext));
  DOT11_EXTSTA_CAPABILITY cap;
  std::memset(&cap, 0, sizeof(cap));
  StaQueryExtStaCapability(station, &cap);
  ext->Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
  ext->Header.Revision = DOT11_EXTSTA_ATTRIBUTES_REVISION_1;
  ext->Header.Size = sizeof(DOT11_EXTSTA_ATTRIBUTES);
  ext->uScanSSIDListSize = cap.uScanSSIDListSize;
  ext->uDesiredBSSIDListSize = cap.uDesiredBSSIDListSize;
  ext->uDesiredSSIDListSize = cap.uDesiredSSIDListSize;
  ext->uExcludedMacAddressListSize = cap.uExcludedMacAddressListSize;
  ext->uPrivacyExemptionListSize = cap.uPrivacyExemptionListSize;
  ext->uKeyMappingTableSize = cap.uKeyMappingTableSize;
  ext->uDefaultKeyTableSize = cap.uDefaultKeyTableSize;
  ext->uWEPKeyValueMaxLength = cap.uWEPKeyValueMaxLength;
  ext->uPMKIDCacheSize = cap.uPMKIDCacheSize;
  ext->uMaxNumPerSTADefaultKeyTables = cap.uMaxNumPerSTADefaultKeyTables;
  ext->bStrictlyOrderedServiceClassImplemented = FALSE;
  ext->ucSupportedQoSProtocolFlags = Hw11QueryQosImplemented(&station->Vap) ? 1 : 0;
  ext->bSafeModeImplemented = TRUE;

  // The pair lists depend on Config.DesiredBssType, so it is set to each BSS type in turn and put
  // back at the end. A failed step skips the later ones instead of returning, so that the restore
  // is still reached. Code reading the field meanwhile sees the temporary value.
  const ULONG saved = station->Config.DesiredBssType;
  station->Config.DesiredBssType = dot11_BSS_type_infrastructure;
  NDIS_STATUS status = StaBuildAlgorithmPairArray(station, StaQuerySupportedUnicastAlgorithmPairs,
                                                  &ext->pInfraSupportedUcastAlgoPairs,
                                                  &ext->uInfraNumSupportedUcastAlgoPairs);
  if (status == NDIS_STATUS_SUCCESS)
    status = StaBuildAlgorithmPairArray(station, StaQuerySupportedMulticastAlgorithmPairs,
                                        &ext->pInfraSupportedMcastAlgoPairs, &ext->uInfraNumSupportedMcastAlgoPairs);
  station->Config.DesiredBssType = dot11_BSS_type_independent;
  if (status == NDIS_STATUS_SUCCESS)
    status = StaBuildAlgorithmPairArray(station, StaQuerySupportedUnicastAlgorithmPairs,
                                        &ext->pAdhocSupportedUcastAlgoPairs, &ext->uAdhocNumSupportedUcastAlgoPairs);
  if (status == NDIS_STATUS_SUCCESS)
    status = StaBuildAlgorithmPairArray(station, StaQuerySupportedMulticastAlgorithmPairs,
                                        &ext->pAdhocSupportedMcastAlgoPairs, &ext->uAdhocNumSupportedMcastAlgoPairs);
  station->Config.DesiredBssType = saved;
  return status;
}

// Accepts a missing or partly filled structure, and clears the pointer at the end so that a second
// call finds nothing to free.
void StaFreeExtStaAttributes(PSTA_CONTEXT station, PNDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES attr) {
  UNREFERENCED_PARAMETER(station);
  PDOT11_EXTSTA_ATTRIBUTES ext = attr->ExtSTAAttributes;
  if (ext == nullptr) return;
  if (ext->pSupportedCountryOrRegionStrings != nullptr) MpFreeTracked(ext->pSupportedCountryOrRegionStrings);
  PDOT11_AUTH_CIPHER_PAIR arrays[4] = {ext->pInfraSupportedUcastAlgoPairs, ext->pInfraSupportedMcastAlgoPairs,
                                       ext->pAdhocSupportedUcastAlgoPairs, ext->pAdhocSupportedMcastAlgoPairs};
  for (PDOT11_AUTH_CIPHER_PAIR a : arrays)
    if (a != nullptr) MpFreeTracked(a);
  MpFreeTracked(ext);
  attr->ExtSTAAttributes = nullptr;
}
