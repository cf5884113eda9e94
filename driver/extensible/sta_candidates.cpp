// Candidate selection and scoring: the BSS list turned into at most 32 referenced candidates that
// match the configuration, scored by a throughput curve of their PHY type, best first.
#include <platform/dot11.h>
#include <platform/ke.h>
#include <platform/ndis_core.h>

#include <cstring>

#include "extensible/sta_api.h"
#include "extensible/sta_context.h"
#include "kyr/winvista/kyr_hw.h"
#include "net80211/ieee80211_hw.h"
#include "net80211/ieee80211_oids.h"
#include "winvista/mp_ie.h"

namespace {

// Walks the BSS list under its shared lock, puts each entry through a chain of filters under the
// entry's own lock, and writes a score into those that pass. StaBuildCandidateList keeps the
// result in the station as referenced entries, and gives back the references of the previous list
// first. StaCountCandidates takes the same walk without an array, so it holds no references, yet
// it still refreshes scores. The settings tested here are the ones in station->Config.
constexpr UCHAR kElementRsn = STA_RSN_ELEMENT_ID;

// Curves: (signal in dB, score), by falling signal.
constexpr LONG kCurveA[][2] = {{100, 30600}, {21, 30500}, {20, 28500}, {15, 23700}, {11, 17700},
                               {8, 14100},   {6, 10100},  {4, 7800},   {3, 5400},   {1, 0}};
constexpr LONG kCurveB[][2] = {{100, 6500}, {7, 6400}, {4, 4300}, {3, 1800}, {2, 900}, {0, 1}};
constexpr LONG kCurveG[][2] = {{100, 28000}, {21, 27450}, {20, 25650}, {15, 21330}, {11, 15930}, {8, 12690},
                               {7, 9090},    {6, 6400},   {4, 4300},   {3, 1800},   {2, 900},    {0, 1}};
constexpr LONG kCurveT[][2] = {{100, 55000}, {21, 54800}, {20, 51500}, {15, 43600}, {11, 33200},
                               {8, 26800},   {7, 19400},  {6, 15100},  {4, 10600},  {2, 0}};
constexpr LONG kCurveT2[][2] = {{100, 50000}, {21, 49320}, {20, 46350}, {15, 39240}, {11, 29880},
                                {8, 24120},   {7, 17460},  {6, 13590},  {4, 9540},   {2, 0}};
// Read by link strength rather than by the adjusted signal. At 30 dB the bonus is (7 * 5 + 5 * 5)
// / 10 = 6; below 5 dB it stays at 2.
constexpr LONG kCurveBonus[][2] = {{35, 7}, {25, 5}, {15, 3}, {10, 2}, {5, 2}};

struct Curve {
  const LONG (*points)[2];
  ULONG count;
};
template <size_t N>
constexpr Curve C(const LONG (&p)[N][2]) {
  return {p, N};
}
constexpr Curve kNone = {nullptr, 0};

// Standard PHY types 0..6 by type, vendor types 0x80000000 + n by n.
constexpr Curve kStandardCurves[] = {kNone, kNone, kNone, kNone, C(kCurveA), C(kCurveB), C(kCurveG)};
constexpr Curve kVendorCurves[] = {C(kCurveT), C(kCurveT2), C(kCurveA), C(kCurveG),
                                   C(kCurveA), C(kCurveA),  C(kCurveG), C(kCurveG)};

// Types without a curve, and types outside both tables, give kNone, whose null points the caller
// must test for. 0x80000003 gives n = 3 and so kCurveG.
Curve CurveOf(ULONG phyType) {
  if (phyType < sizeof(kStandardCurves) / sizeof(kStandardCurves[0])) return kStandardCurves[phyType];
  const ULONG n = phyType - 0x80000000u;
  if (phyType >= 0x80000000u && n < sizeof(kVendorCurves) / sizeof(kVendorCurves[0])) return kVendorCurves[n];
  return kNone;
}

// The count is cut to the array's capacity, so a count that is too large cannot make the loop read
// past the list.
bool AddressIn(const UCHAR* address, const DOT11_MAC_ADDRESS* list, ULONG count, ULONG capacity) {
  if (count > capacity) count = capacity;
  for (ULONG i = 0; i < count; ++i)
    if (std::memcmp(address, list[i], sizeof(DOT11_MAC_ADDRESS)) == 0) return true;
  return false;
}

// A missing element counts as a mismatch. The status is tested first because body and length mean
// something only when the element was found.
BOOLEAN ElementAccepted(PSTA_CONTEXT station, NTSTATUS found, const UCHAR* body, UCHAR length, ULONG oui) {
  if (found != STATUS_SUCCESS) return FALSE;
  STA_RSN_ELEMENT parsed;
  if (StaParseRsnElement(body, oui, length, &parsed) != NDIS_STATUS_SUCCESS) return FALSE;
  return StaCheckRsnElement(station, &parsed);
}

}  // namespace

// Needs at least one point, with signals strictly falling, or the division could be by zero.
// Outside the curve the end scores hold. For x = 18 on kCurveA the neighbours are 20 and 15:
// (28500 * 3 + 23700 * 2) / 5 = 26580.
LONG StaInterpolateCurve(LONG x, const LONG (*points)[2], ULONG count) {
  if (x >= points[0][0]) return points[0][1];
  for (ULONG i = 1; i < count; ++i) {
    // The first point at or below x closes the interval; the point before it is above x, or an
    // earlier pass would have returned.
    if (points[i][0] <= x) {
      return (points[i - 1][1] * (x - points[i][0]) + points[i][1] * (points[i - 1][0] - x)) /
             (points[i - 1][0] - points[i][0]);
    }
  }
  return points[count - 1][1];
}

// The access point in use gets a few dB extra, so that a slightly stronger rival does not outrank
// it. With PHY type 4, a link of 20 dB and no offset, the bonus is 4 and the score is 30503
// instead of 28500. Without a curve the entry's score is left as it was.
void StaScoreCandidate(PSTA_CONTEXT station, PSTA_BSS_ENTRY entry, PSTA_BSS_ENTRY currentAp) {
  const LONG link = StaLinkToDb(entry->LinkValue);
  LONG bonus = 0;
  if (entry == currentAp) bonus = StaInterpolateCurve(link, kCurveBonus, 5);
  const LONG x = link - static_cast<LONG>(station->Config.RssiOffset) + bonus;
  const Curve curve = CurveOf(entry->PhyType);
  if (curve.points != nullptr) entry->Score = StaInterpolateCurve(x, curve.points, curve.count);
}

BOOLEAN StaIsPhyIdDesired(PSTA_CONTEXT station, ULONG phyId) {
  const STA_CONFIG* c = &station->Config;
  // The wildcard is looked for in the first slot alone; StaSetDesiredPhyList stores it there
  // whatever its place in the request.
  if (c->DesiredPhyIds[0] == DOT11_PHY_ID_ANY) return TRUE;
  const ULONG n = c->DesiredPhyCount < STA_MAX_DESIRED_PHYS ? c->DesiredPhyCount : STA_MAX_DESIRED_PHYS;
  for (ULONG i = 0; i < n; ++i)
    if (c->DesiredPhyIds[i] == phyId) return TRUE;
  return FALSE;
}

BOOLEAN StaHasSupportedBasicRates(PSTA_BSS_ENTRY entry, PSTA_CONTEXT station) {
  STA_RATE_SET rates;
  if (StaGetElementRates(entry->Ies, entry->IesLength, TRUE, &rates) != STATUS_SUCCESS) return FALSE;
  return Hw11ValidateOperationalRates(&station->Ic, entry->PhyId, rates.Rates, rates.Count) == NDIS_STATUS_SUCCESS;
}

BOOLEAN StaMatchesPrivacy(PSTA_BSS_ENTRY entry, PSTA_CONTEXT station) {
  const STA_CONFIG* c = &station->Config;
  const bool privacy = (entry->CapabilityInformation & DOT11_CAPABILITY_INFO_PRIVACY) != 0;
  // The privacy bit has to agree in both directions: a setup without a cipher also refuses a BSS
  // that demands privacy.
  if ((c->UnicastCipher != DOT11_CIPHER_ALGO_NONE) != privacy) return FALSE;
  UCHAR length = 0;
  const UCHAR* body = nullptr;
  switch (c->AuthAlgorithm) {
    case DOT11_AUTH_ALGO_RSNA:
    case DOT11_AUTH_ALGO_RSNA_PSK: {
      const NTSTATUS found = MpIeFindElement(entry->Ies, entry->IesLength, kElementRsn, &length, &body);
      return ElementAccepted(station, found, body, length, STA_OUI_RSN);
    }
    case DOT11_AUTH_ALGO_WPA:
    case DOT11_AUTH_ALGO_WPA_PSK: {
      const NTSTATUS found = MpIeFindWpaElement(entry->Ies, entry->IesLength, &length, &body);
      return ElementAccepted(station, found, body, length, STA_OUI_WPA);
    }
    default:
      // For the other algorithms the privacy bit compared above decides alone.
      return TRUE;
  }
}

// StaCollectCandidates calls this with the entry's spin lock held. The simple field comparisons
// come first and the parsing of information elements last, so most of the work is spent on entries
// that already fit.
BOOLEAN StaIsCandidate(PSTA_CONTEXT station, PSTA_BSS_ENTRY entry, BOOLEAN fresh, ULONGLONG cutoff) {
  const STA_CONFIG* c = &station->Config;
  if (entry->HostTimestamp < cutoff) return FALSE;
  // Repeated failures count against an entry in a fresh selection alone: 10 still pass, 11 do not.
  if (fresh && entry->FailureCount > 10) return FALSE;
  // An entry without a reference must not be revived by the increment in StaCollectCandidates.
  if (entry->RefCount < 1) return FALSE;
  if (entry->BssType != c->DesiredBssType) return FALSE;
  // An empty desired SSID matches every network. Otherwise the lengths must be equal before the
  // bytes are compared.
  if (c->DesiredSsid.uSSIDLength != 0 &&
      (entry->SsidLength != c->DesiredSsid.uSSIDLength ||
       std::memcmp(entry->Ssid, c->DesiredSsid.ucSSID, entry->SsidLength) != 0))
    return FALSE;
  if (c->ExcludeAll) return FALSE;
  // Exclusion goes by the sender's address and the desired list by the BSSID; in an ad hoc network
  // the two differ.
  if (AddressIn(entry->TransmitterAddress, c->ExcludedMacs, c->ExcludedMacCount, STA_MAX_EXCLUDED_MACS)) return FALSE;
  if (!c->AcceptAnyBssid && !AddressIn(entry->Bssid, c->DesiredBssids, c->DesiredBssidCount, STA_MAX_DESIRED_BSSIDS))
    return FALSE;
  if (!StaIsPhyIdDesired(station, entry->PhyId)) return FALSE;
  if (!StaHasSupportedBasicRates(entry, station)) return FALSE;
  if (!StaMatchesPrivacy(entry, station)) return FALSE;
  StaScoreCandidate(station, entry, station->CurrentAp);
  return TRUE;
}

// Sorts in place by exchange, highest score first; 32 entries need at most 496 comparisons. Equal
// scores may change their order: 5a, 5b, 7 becomes 7, 5b, 5a.
void StaSortCandidates(PSTA_CONTEXT station, PSTA_BSS_ENTRY* array, ULONG count) {
  UNREFERENCED_PARAMETER(station);
  for (ULONG i = 0; i + 1 < count; ++i) {
    for (ULONG j = i + 1; j < count; ++j) {
      if (array[i]->Score - array[j]->Score < 0) {
        PSTA_BSS_ENTRY t = array[i];
        array[i] = array[j];
        array[j] = t;
      }
    }
  }
}

ULONG StaCollectCandidates(PSTA_CONTEXT station, BOOLEAN fresh, PSTA_BSS_LIST list, PSTA_BSS_ENTRY* array,
                           ULONG* count) {
  const ULONGLONG now = OS_GET_TIME();
  ULONGLONG cutoff;
  if (fresh) {
    cutoff = Hw11GetLastScanStartTime(&station->Ic);
    // Without a recorded scan start, entries stamped before this moment are not taken as fresh.
    if (cutoff == 0) cutoff = now;
  } else {
    cutoff = now < STA_BSS_MAX_AGE ? now : now - STA_BSS_MAX_AGE;
  }
  ULONG accepted = 0;
  LOCK_STATE state;
  NdisAcquireReadWriteLock(&list->Lock, FALSE, &state);
  // The limit keeps writes inside the candidate array. Matches are taken in list order, so once it
  // is reached, later entries are not looked at, however well they would score.
  for (PLIST_ENTRY l = list->ListHead.Flink; l != &list->ListHead && accepted < STA_MAX_CANDIDATES; l = l->Flink) {
    PSTA_BSS_ENTRY e = CONTAINING_RECORD(l, STA_BSS_ENTRY, ListEntry);
    KeAcquireSpinLock(&e->Lock, &e->LockIrql);
    if (StaIsCandidate(station, e, fresh, cutoff)) {
      if (array != nullptr) {
        // Taken while the entry is still locked, so that the pointer stays valid after both locks
        // are released. Whoever owns the array must give it back with StaReleaseBssEntry.
        InterlockedIncrement(&e->RefCount);
        array[accepted] = e;
      }
      accepted++;
    }
    KeReleaseSpinLock(&e->Lock, e->LockIrql);
  }
  if (count != nullptr) *count = accepted;
  if (array != nullptr && accepted > 0) StaSortCandidates(station, array, accepted);
  NdisReleaseReadWriteLock(&list->Lock, &state);
  return accepted;
}

NDIS_STATUS StaBuildCandidateList(PSTA_CONTEXT station, BOOLEAN fresh) {
  // References still listed from an earlier list are given back before it is overwritten.
  const ULONG listed = station->CandidateCount < STA_MAX_CANDIDATES ? station->CandidateCount : STA_MAX_CANDIDATES;
  for (ULONG i = 0; i < listed; ++i) {
    if (station->Candidates[i] != nullptr) StaReleaseBssEntry(station->Candidates[i]);
    station->Candidates[i] = nullptr;
  }
  station->CandidateCount = 0;
  StaCollectCandidates(station, fresh, &station->BssList, station->Candidates, &station->CandidateCount);
  // An empty result is a success too; the caller has to look at CandidateCount.
  return NDIS_STATUS_SUCCESS;
}

ULONG StaCountCandidates(PSTA_CONTEXT station, BOOLEAN fresh) {
  return StaCollectCandidates(station, fresh, &station->BssList, nullptr, nullptr);
}
