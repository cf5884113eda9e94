// Fakes of the station's services that the management frames call: the receive callbacks of the
// connection and ad hoc code (the security-element writers are the station's own).
#include "extensible/sta_api.h"
#include "fakes/fake_world.h"

using fake::world;

void StaJoinComplete(PSTA_CONTEXT, NDIS_STATUS status) { world().join_completes.push_back(status); }

void StaAuthResponseReceived(ieee80211_node*, USHORT algorithm, USHORT sequence, USHORT status,
                             const UCHAR* challenge, ULONG challengeLength) {
  // The challenge starts empty and has_challenge comes from the pointer, so a null challenge stays
  // distinct from a present one of zero length.
  fake::World::AuthResponse r{algorithm, sequence, status, {}, challenge != nullptr};
  if (challenge != nullptr) r.challenge.assign(challenge, challenge + challengeLength);
  world().auth_responses.push_back(std::move(r));
}

void StaAssocResponseReceived(ieee80211_node* node, USHORT capability, USHORT status, USHORT aid,
                              const UCHAR* elements, ULONG elementsLength, wbuf*) {
  // The elements are copied into the record, so a test can still compare them after the received
  // frame's buffer is gone.
  world().assoc_responses.push_back({capability, status, aid, {elements, elements + elementsLength}});
  // The response is recorded before the hook runs, so the hook finds its own response as the last
  // entry. It runs inside the caller's call, so changes it makes to the node are in place when
  // this returns.
  if (world().on_assoc_response) world().on_assoc_response(node, elements, elementsLength);
}

void StaDeauthReceived(PSTA_CONTEXT, USHORT reason) { world().deauths.push_back(reason); }
void StaDisassocReceived(ieee80211_node*, USHORT reason) { world().disassocs.push_back(reason); }

// Just the pointer is kept and no reference is taken, so compare it by identity rather than
// reading through it later.
void StaAdhocPeerBeacon(ieee80211_node* node) { world().adhoc_beacons.push_back(node); }
void StaAdhocJoinComplete(ieee80211_node* node, NDIS_STATUS) { world().adhoc_join_completes.push_back(node); }
void StaAdhocAuthReceived(ieee80211_node*, USHORT algorithm, USHORT sequence) {
  world().adhoc_auths.emplace_back(algorithm, sequence);
}
void StaAdhocPeerLeft(ieee80211_node*, USHORT reason) { world().adhoc_left.push_back(reason); }
