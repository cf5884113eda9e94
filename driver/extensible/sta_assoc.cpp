// Authentication and association exchanges with the AP of the current try, their timers, and the
// station's answer to the AP's deauthentication and disassociation frames.
#include <platform/dot11.h>
#include <platform/ke.h>
#include <platform/ndis.h>

#include <cstring>

#include "extensible/sta_api.h"
#include "extensible/sta_context.h"
#include "kyr/winvista/kyr_hw.h"
#include "net80211/ieee80211_mgmt.h"
#include "net80211/ieee80211_node.h"
#include "net80211/ieee80211_oids.h"
#include "net80211/ieee80211_var.h"
#include "winvista/mp_alloc.h"
#include "winvista/mp_wbuf.h"

namespace {

constexpr ULONG kAssocRequestSize = 2334;
constexpr ULONG kAssocPeriodMs = 1000;
// Counts resends, not sends: StaAuthTimeout raises AuthAttempts first and gives up once it exceeds
// 3, so a silent AP gets the first request and three more.
constexpr ULONG kAuthRetries = 3;
constexpr USHORT kLargestAid = 2007;
constexpr ULONG kRefused = DOT11_ASSOC_STATUS_ASSOCIATION_RESPONSE;

PSTA_CONTEXT StationOf(ieee80211_node* node) { return node->ni_ic->ic_owner; }

BOOLEAN ConnectionWanted(PSTA_CONTEXT station) { return station->ConnectionState >= STA_CONN_CONNECTING; }

// The algorithm number the AP's authentication frames must carry; -1 for none.
int ExpectedAlgorithm(ULONG authAlgorithm) {
  // WPA and RSNA prove their keys only after association, so here they use the open system
  // exchange, number 0. The -1 can equal no received number, so StaAuthResponseReceived ignores
  // the responses for an unlisted algorithm.
  switch (authAlgorithm) {
    case DOT11_AUTH_ALGO_80211_OPEN:
    case DOT11_AUTH_ALGO_WPA:
    case DOT11_AUTH_ALGO_WPA_PSK:
    case DOT11_AUTH_ALGO_RSNA:
    case DOT11_AUTH_ALGO_RSNA_PSK:
      return 0;
    case DOT11_AUTH_ALGO_80211_SHARED_KEY:
      return 1;
    default:
      return -1;
  }
}

// An armed authentication or association timer holds one count in RunningOperations. If the cancel
// succeeds, the handler will not run and its count is dropped here; otherwise the handler drops
// it, and dropping it here as well would count it twice.
void CancelTimerDroppingCount(PSTA_CONTEXT station, NDIS_MINIPORT_TIMER* timer) {
  BOOLEAN cancelled = FALSE;
  NdisMCancelTimer(timer, &cancelled);
  if (cancelled) InterlockedDecrement(&station->RunningOperations);
}

// The AP dropped an associated station: it is told, and the scheduler looks for an AP again.
// ConnectionLock held on entry, released on return.
void LoseAssociation(PSTA_CONTEXT station, ULONG indication, ieee80211_node* deauthTo) {
  // Clearing CurrentAp under the lock makes this call the one that releases the entry. A second
  // frame handled before SubState changes finds nullptr and skips the steps that need an entry.
  PSTA_BSS_ENTRY entry = station->CurrentAp;
  station->CurrentAp = nullptr;
  if (entry != nullptr) entry->AssocState = STA_ASSOC_STATE_UNAUTHENTICATED;
  StaUnlockConnection(station);
  if (deauthTo != nullptr) ieee80211_send_deauth(deauthTo, 1);
  Hw11CompleteAssociation(&station->Vap, STATUS_UNSUCCESSFUL);
  if (entry != nullptr) StaIndicateDisassociation(station, entry, indication);
  StaLockConnection(station);
  // The state may have changed while the lock was free, so it is tested again; otherwise a station
  // told to disconnect would start a new scan.
  if (ConnectionWanted(station)) {
    station->SubState = STA_SUB_IDLE;
    StaRequestScan(station);
  }
  StaUnlockConnection(station);
  if (entry != nullptr) {
    KeAcquireSpinLock(&entry->Lock, &entry->LockIrql);
    entry->FailureCount += 2;
    KeReleaseSpinLock(&entry->Lock, entry->LockIrql);
    StaReleaseBssEntry(entry);
  }
}

}  // namespace

// ---- authentication ---------------------------------------------------------------------------

NTSTATUS StaStartAuthentication(PSTA_CONTEXT station, PSTA_BSS_ENTRY entry, ULONG period) {
  // Cleared here and not in StaSendAuthRequest, which StaAuthTimeout also calls; clearing it there
  // would let a silent AP be asked without end.
  station->AuthAttempts = 0;
  return StaSendAuthRequest(station, entry, period);
}

// Sends the first frame and arms the resend timer. When no connection is wanted the attempt ends
// here and success is still returned, so StaAuthTimeout does not go on to StaAuthFailed; a failed
// send ends the attempt too, but returns the error.
NTSTATUS StaSendAuthRequest(PSTA_CONTEXT station, PSTA_BSS_ENTRY entry, ULONG period) {
  UNREFERENCED_PARAMETER(entry);
  StaLockConnection(station);
  if (!ConnectionWanted(station)) {
    StaUnlockConnection(station);
    StaAuthenticationDone(station, DOT11_ASSOC_STATUS_SYSTEM_ERROR);
    return STATUS_SUCCESS;
  }
  // Set before the frame leaves, because StaAuthResponseReceived ignores a reply that finds
  // another sub-state or expected sequence.
  station->SubState = STA_SUB_AUTHENTICATING;
  station->AuthExpectedSequence = 2;
  StaUnlockConnection(station);
  const NTSTATUS status = ieee80211_send_auth(StaGetBssNode(station), 1, 0, nullptr, 0);
  if (status != STATUS_SUCCESS) {
    StaLockConnection(station);
    if (station->SubState == STA_SUB_AUTHENTICATING) station->SubState = STA_SUB_CANDIDATE;
    StaUnlockConnection(station);
    StaAuthenticationDone(station, DOT11_ASSOC_STATUS_SYSTEM_ERROR);
    return status;
  }
  InterlockedIncrement(&station->RunningOperations);
  StaLockConnection(station);
  station->AuthTimerPeriod = period;
  StaUnlockConnection(station);
  NdisMSetTimer(&station->AuthTimer, period);
  return STATUS_SUCCESS;
}

VOID StaAuthTimeout(PVOID, PVOID context, PVOID, PVOID) {
  auto* station = static_cast<PSTA_CONTEXT>(context);
  StaLockConnection(station);
  // The response may have won the race with the expiry: the exchange has moved on then.
  if (station->SubState != STA_SUB_AUTHENTICATING) {
    StaUnlockConnection(station);
    InterlockedDecrement(&station->RunningOperations);
    return;
  }
  station->AuthAttempts++;
  // Expiries one to three resend, the fourth gives up. SubState is left at STA_SUB_AUTHENTICATING
  // because StaAuthFailed reports the failure only when it finds that value; it also drops this
  // timer's count.
  if (station->AuthAttempts > kAuthRetries || station->AttemptOverdue || !ConnectionWanted(station)) {
    StaUnlockConnection(station);
    StaAuthFailed(station);
    return;
  }
  // Until StaSendAuthRequest sets the sub-state again, a late reply to the old request is ignored.
  station->SubState = STA_SUB_JOINED;
  PSTA_BSS_ENTRY entry = station->CurrentAp;
  const ULONG period = station->AuthTimerPeriod;
  StaUnlockConnection(station);
  InterlockedDecrement(&station->RunningOperations);
  if (StaSendAuthRequest(station, entry, period) != STATUS_SUCCESS) {
    // The failed send already ended the try; the count it takes back is the one given here.
    InterlockedIncrement(&station->RunningOperations);
    StaAuthFailed(station);
  }
}

// Entered with the timer's count still held and gives it back at the end. After a resend that
// already ended the attempt the sub-state is no longer authenticating, so the end is not reported
// twice.
void StaAuthFailed(PSTA_CONTEXT station) {
  StaLockConnection(station);
  station->AuthAttempts = 0;
  const BOOLEAN authenticating = station->SubState == STA_SUB_AUTHENTICATING;
  if (authenticating) station->SubState = STA_SUB_CANDIDATE;
  StaUnlockConnection(station);
  if (authenticating) StaAuthenticationDone(station, DOT11_ASSOC_STATUS_UNREACHABLE);
  InterlockedDecrement(&station->RunningOperations);
}

void StaAuthResponseReceived(ieee80211_node* node, USHORT algorithm, USHORT sequence, USHORT status,
                             const UCHAR* challenge, ULONG challengeLength) {
  PSTA_CONTEXT station = StationOf(node);
  InterlockedIncrement(&station->RunningOperations);
  StaLockConnection(station);
  BOOLEAN done = FALSE;
  BOOLEAN answerChallenge = FALSE;
  ULONG outcome = 0;
  // A late or repeated reply, or one with the wrong algorithm, fails a test here and changes
  // nothing. Open system ends with sequence 2. Shared key takes 2, then expects 4 and ends with
  // it, so a repeated 2 no longer matches.
  if (station->SubState == STA_SUB_AUTHENTICATING && ConnectionWanted(station) &&
      ExpectedAlgorithm(station->Config.AuthAlgorithm) == static_cast<int>(algorithm) &&
      sequence == station->AuthExpectedSequence) {
    if (status != 0) {
      station->SubState = STA_SUB_CANDIDATE;
      outcome = kRefused + status;
      done = TRUE;
    } else if (algorithm == 1 && sequence == 2) {
      station->AuthExpectedSequence = 4;
      answerChallenge = TRUE;
    } else {
      station->SubState = STA_SUB_AUTHENTICATED;
      done = TRUE;
    }
  }
  StaUnlockConnection(station);
  // The timer is not restarted, so one period covers both halves of the shared key exchange. If it
  // expires before sequence 4 arrives, the resend starts over at 1.
  if (answerChallenge) ieee80211_send_auth(node, 3, 0, challenge, challengeLength);
  if (done) {
    // SubState has already changed under the lock, so a handler that escapes the cancel sees the
    // exchange as over and only drops its count.
    CancelTimerDroppingCount(station, &station->AuthTimer);
    StaAuthenticationDone(station, outcome);
  }
  InterlockedDecrement(&station->RunningOperations);
}

void StaAuthenticationDone(PSTA_CONTEXT station, ULONG status) {
  if (status != 0) {
    StaEndAttempt(station, status);
    return;
  }
  StaLockConnection(station);
  PSTA_BSS_ENTRY entry = station->CurrentAp;
  if (entry != nullptr) entry->AssocState = STA_ASSOC_STATE_AUTHENTICATED;
  StaUnlockConnection(station);
  StaStartAssociation(station, entry, kAssocPeriodMs);
}

// ---- association ------------------------------------------------------------------------------

NTSTATUS StaBuildAssocRequest(PSTA_CONTEXT station, ieee80211_node* bss, PUCHAR* out, ULONG* length) {
  auto* buffer = static_cast<PUCHAR>(MpAllocTracked(station->AdapterHandle, kAssocRequestSize, MP_TAG_STATION,
                                                    MP_PRIORITY_NORMAL, "extensible\\sta_assoc", __LINE__, 0));
  *out = buffer;
  *length = 0;
  if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(buffer, 0, kAssocRequestSize);
  *length = ieee80211_build_assocreq(bss, buffer, FALSE);  // never a reassociation, also when roaming
  return STATUS_SUCCESS;
}

// The request is built before the lock is taken, so the state is tested afterwards: a
// deauthentication in between has changed the sub-state and stops the request. That end returns
// STATUS_SUCCESS, as StaAssociationDone has closed the attempt.
NTSTATUS StaStartAssociation(PSTA_CONTEXT station, PSTA_BSS_ENTRY entry, ULONG period) {
  ieee80211_node* bss = StaGetBssNode(station);
  PUCHAR request = nullptr;
  ULONG length = 0;
  if (StaBuildAssocRequest(station, bss, &request, &length) != STATUS_SUCCESS) {
    StaLockConnection(station);
    if (station->SubState == STA_SUB_AUTHENTICATED) station->SubState = STA_SUB_CANDIDATE;
    StaUnlockConnection(station);
    StaAssociationDone(station, DOT11_ASSOC_STATUS_SYSTEM_ERROR);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  StaLockConnection(station);
  if (!ConnectionWanted(station) || station->SubState != STA_SUB_AUTHENTICATED || entry == nullptr) {
    StaUnlockConnection(station);
    MpFreeTracked(request);
    StaAssociationDone(station, DOT11_ASSOC_STATUS_SYSTEM_ERROR);
    return STATUS_SUCCESS;
  }
  station->SubState = STA_SUB_ASSOCIATING;
  // The entry lock is taken inside ConnectionLock, as in StaAssocResponseReceived; reversing the
  // order in one place could deadlock. The entry takes over the buffer, so the request of an
  // earlier attempt is freed first.
  KeAcquireSpinLock(&entry->Lock, &entry->LockIrql);
  if (entry->AssocRequest != nullptr) MpFreeTracked(entry->AssocRequest);
  entry->AssocRequest = request;
  entry->AssocRequestLength = static_cast<USHORT>(length);
  KeReleaseSpinLock(&entry->Lock, entry->LockIrql);
  StaUnlockConnection(station);
  // The send copies the frame and owns the node reference.
  const NTSTATUS status = ieee80211_send_rawframe(ieee80211_ref_node(bss), request, length);
  if (status != STATUS_SUCCESS) {
    StaAssociationDone(station, DOT11_ASSOC_STATUS_SYSTEM_ERROR);
    return status;
  }
  InterlockedIncrement(&station->RunningOperations);
  NdisMSetTimer(&station->AssocTimer, period);
  return STATUS_SUCCESS;
}

// Ends the exchange if no answer came, or if the AP deauthenticated the station meanwhile and
// StaDeauthReceived left the ending to this timer. In other sub-states only the timer's count is
// given back.
VOID StaAssocTimeout(PVOID, PVOID context, PVOID, PVOID) {
  auto* station = static_cast<PSTA_CONTEXT>(context);
  StaLockConnection(station);
  ULONG outcome = 0;
  BOOLEAN done = FALSE;
  if (station->SubState == STA_SUB_ASSOCIATING) {
    station->SubState = STA_SUB_CANDIDATE;
    outcome = DOT11_ASSOC_STATUS_UNREACHABLE;
    done = TRUE;
  } else if (station->SubState == STA_SUB_DEAUTHENTICATED) {
    station->SubState = STA_SUB_CANDIDATE;
    outcome = DOT11_ASSOC_STATUS_PEER_DEAUTHENTICATED + station->PeerDeauthReason;
    done = TRUE;
  }
  StaUnlockConnection(station);
  if (done) StaAssociationDone(station, outcome);
  InterlockedDecrement(&station->RunningOperations);
}

void StaAssociationDone(PSTA_CONTEXT station, ULONG status) { StaEndAttempt(station, status); }

void StaAssocResponseReceived(ieee80211_node* node, USHORT capability, USHORT status, USHORT aid,
                              const UCHAR* elements, ULONG elementsLength, wbuf* frame) {
  UNREFERENCED_PARAMETER(capability);
  PSTA_CONTEXT station = StationOf(node);
  const USHORT frameLength = wbuf_get_pktlen(frame);
  InterlockedIncrement(&station->RunningOperations);
  StaLockConnection(station);
  PSTA_BSS_ENTRY entry = station->CurrentAp;
  if (station->SubState != STA_SUB_ASSOCIATING || !ConnectionWanted(station) || entry == nullptr) {
    StaUnlockConnection(station);
    InterlockedDecrement(&station->RunningOperations);
    return;
  }
  ULONG outcome = 0;
  // The two top bits of the AID field are not part of the number: 0xC005 becomes 5.
  const USHORT id = static_cast<USHORT>(aid & 0x3FFF);
  if (status != 0) {
    station->SubState = STA_SUB_CANDIDATE;
    outcome = kRefused + status;
  } else if (id > kLargestAid || ieee80211_process_asresp_elements(node, elements, elementsLength) != STATUS_SUCCESS) {
    station->SubState = STA_SUB_CANDIDATE;
    // The AP accepted but its answer is unusable, so it is reported like a refusal with 802.11
    // status 1, unspecified failure.
    outcome = kRefused + 1;
  } else {
    station->SubState = STA_SUB_ASSOC_ACCEPTED;
    station->Config.AssociationId = id;
    Hw11DeleteNonStaticKeys(&station->Vap);
    station->Config.ActivePhyId = entry->PhyId;
    // With one enabled cipher the hardware got the active value when the list was set. With
    // several, that value was none, so the active cipher is pushed here.
    if (station->Config.MulticastCipherCount > 1)
      Hw11SetCipherAlgorithm(&station->Vap, FALSE, station->Config.ActiveMulticastCipher);
  }
  KeAcquireSpinLock(&entry->Lock, &entry->LockIrql);
  if (entry->AssocResponse != nullptr) MpFreeTracked(entry->AssocResponse);
  entry->AssocResponse = static_cast<PUCHAR>(MpAllocTracked(station->AdapterHandle, frameLength, MP_TAG_STATION,
                                                            MP_PRIORITY_NORMAL, "extensible\\sta_assoc", __LINE__, 0));
  // A failed allocation costs only the stored copy; the attempt goes on with length 0.
  if (entry->AssocResponse != nullptr) {
    std::memcpy(entry->AssocResponse, frame->data, frameLength);
    entry->AssocResponseLength = frameLength;
  } else {
    entry->AssocResponseLength = 0;
  }
  entry->AssociationId = id;
  entry->AssociationTime = OS_GET_TIME();
  entry->AssocState = STA_ASSOC_STATE_ASSOCIATED;
  KeReleaseSpinLock(&entry->Lock, entry->LockIrql);
  StaUnlockConnection(station);
  CancelTimerDroppingCount(station, &station->AssocTimer);
  StaAssociationDone(station, outcome);
  InterlockedDecrement(&station->RunningOperations);
}

// ---- the AP drops the station -----------------------------------------------------------------

void StaDeauthReceived(PSTA_CONTEXT station, USHORT reason) {
  InterlockedIncrement(&station->RunningOperations);
  StaLockConnection(station);
  // Relies on the order of the STA_SUB_ values: below STA_SUB_AUTHENTICATED the frame is ignored
  // and the authentication timer stays in charge.
  if (!ConnectionWanted(station) || station->SubState < STA_SUB_AUTHENTICATED) {
    StaUnlockConnection(station);
  } else if (station->SubState == STA_SUB_ASSOCIATED) {
    // LoseAssociation releases the lock, so this branch must not.
    LoseAssociation(station, DOT11_ASSOC_STATUS_PEER_DEAUTHENTICATED + reason, nullptr);
  } else {
    // Authenticated, associating or accepted: the association timer (or the end of the accepted
    // attempt) ends the try with the reason.
    station->SubState = STA_SUB_DEAUTHENTICATED;
    station->PeerDeauthReason = reason;
    StaUnlockConnection(station);
  }
  InterlockedDecrement(&station->RunningOperations);
}

void StaDisassocReceived(ieee80211_node* node, USHORT reason) {
  PSTA_CONTEXT station = StationOf(node);
  InterlockedIncrement(&station->RunningOperations);
  StaLockConnection(station);
  // The bar is higher than for deauthentication: before the AP's acceptance is taken there is no
  // association to end.
  if (!ConnectionWanted(station) || station->SubState < STA_SUB_ASSOC_ACCEPTED) {
    StaUnlockConnection(station);
  } else if (station->SubState == STA_SUB_ASSOCIATED) {
    // Passing the node makes LoseAssociation send a deauthentication, because a disassociation
    // alone leaves the station authenticated at the AP.
    LoseAssociation(station, DOT11_ASSOC_STATUS_PEER_DISASSOCIATED + reason, node);
  } else {
    station->SubState = STA_SUB_DISASSOCIATED;  // the completing attempt still ends as associated
    StaUnlockConnection(station);
  }
  InterlockedDecrement(&station->RunningOperations);
}
