/*
 * Plays the operating system's wireless service and the protocols above it for one adapter: it
 * scans, connects with open, WEP, WPA or WPA2 security, and measures traffic. Requests go down as
 * OIDs and frames; what comes back is picked up by Service, which hands new indications to
 * OnIndication and new frames to OnFrame. Those two keep member state such as associated_,
 * link_up_ and the echo counters, and carry the key handshake, while Connect, Arp, Ping and the
 * UDP runs wait in RunUntil until that state shows their goal. Steps and results are also written
 * to the timeline.
 */
#include "wlan_service.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "world/access_point.h"
#include "world/supplicant.h"
#include "world/wpa.h"

namespace kvhost {

namespace {

NDIS_OBJECT_HEADER Header(UCHAR revision, USHORT size) { return {NDIS_OBJECT_TYPE_DEFAULT, revision, size}; }

// Builds a counted list for an OID: header, the two counts, then the entries as raw bytes. The
// buffer is never smaller than the structure, which already declares one entry, so an empty list
// can still be filled in through the cast pointer. Header.Size gives the structure's size, not the
// buffer's length; the counts tell how many entries follow.
template <class List, class Entry>
std::vector<UCHAR> CountedList(const std::vector<Entry>& entries, std::size_t entries_offset, UCHAR revision) {
  std::vector<UCHAR> b(std::max(sizeof(List), entries_offset + entries.size() * sizeof(Entry)));
  auto* l = reinterpret_cast<List*>(b.data());
  l->Header = Header(revision, sizeof(List));
  l->uNumOfEntries = (ULONG)entries.size();
  l->uTotalNumOfEntries = (ULONG)entries.size();
  if (!entries.empty()) std::memcpy(b.data() + entries_offset, entries.data(), entries.size() * sizeof(Entry));
  return b;
}

bool IsRsnAuth(ULONG auth) {
  return auth == DOT11_AUTH_ALGO_WPA_PSK || auth == DOT11_AUTH_ALGO_RSNA_PSK || auth == DOT11_AUTH_ALGO_WPA ||
         auth == DOT11_AUTH_ALGO_RSNA;
}

bool IsWepCipher(ULONG c) {
  return c == DOT11_CIPHER_ALGO_WEP || c == DOT11_CIPHER_ALGO_WEP40 || c == DOT11_CIPHER_ALGO_WEP104;
}

sim::crypto::Cipher SimCipher(ULONG c) {
  switch (c) {
    case DOT11_CIPHER_ALGO_TKIP: return sim::crypto::Cipher::Tkip;
    case DOT11_CIPHER_ALGO_CCMP: return sim::crypto::Cipher::Ccmp;
    case DOT11_CIPHER_ALGO_WEP40: return sim::crypto::Cipher::Wep40;
    case DOT11_CIPHER_ALGO_WEP104: return sim::crypto::Cipher::Wep104;
    default: return sim::crypto::Cipher::None;
  }
}

DOT11_CIPHER_ALGORITHM Dot11Cipher(sim::crypto::Cipher c) {
  switch (c) {
    case sim::crypto::Cipher::Tkip: return DOT11_CIPHER_ALGO_TKIP;
    case sim::crypto::Cipher::Ccmp: return DOT11_CIPHER_ALGO_CCMP;
    case sim::crypto::Cipher::Wep40: return DOT11_CIPHER_ALGO_WEP40;
    case sim::crypto::Cipher::Wep104: return DOT11_CIPHER_ALGO_WEP104;
    default: return DOT11_CIPHER_ALGO_NONE;
  }
}

std::string Hex32(ULONG v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", (unsigned)v);
  return b;
}

// Splits a status into a class and a code under DOT11_ASSOC_STATUS_REASON_CODE_MASK: the
// peer-deauthenticated class with code 15 ends in "reason 15". A value without such a class
// indexes the table, so 5 gives "cancelled", and one past its end is printed in hex.
std::string StatusText(ULONG s) {
  if (s == DOT11_ASSOC_STATUS_SUCCESS) return "success";
  const ULONG code = s & DOT11_ASSOC_STATUS_REASON_CODE_MASK;
  switch (s & ~DOT11_ASSOC_STATUS_REASON_CODE_MASK) {
    case DOT11_ASSOC_STATUS_PEER_DEAUTHENTICATED: return "deauthenticated by the peer, reason " + std::to_string(code);
    case DOT11_ASSOC_STATUS_PEER_DISASSOCIATED: return "disassociated by the peer, reason " + std::to_string(code);
    case DOT11_ASSOC_STATUS_ASSOCIATION_RESPONSE: return "refused by the access point, status " + std::to_string(code);
    default: break;
  }
  // The position is the status value, so an entry may not be inserted or moved.
  static const char* const names[] = {"success", "failure", "unreachable", "radio off", "PHY disabled", "cancelled",
                                      "candidate list exhausted", "disassociated by the OS",
                                      "disassociated by roaming", "disassociated by reset", "system error",
                                      "roaming: better AP found", "roaming: association lost", "roaming: ad hoc"};
  if (s < std::size(names)) return names[s];
  return Hex32(s);
}

std::string MacText(const UCHAR* m) { return sim::MacAddr::From(m).ToString(); }

// Elements of a management frame body after `fixed` bytes.
std::optional<std::vector<sim::Element>> Elements(std::span<const UCHAR> body, std::size_t fixed) {
  if (body.size() < fixed) return std::nullopt;
  return sim::ParseElements(body.subspan(fixed));
}

// The complete RSN (48) or WPA (221 00:50:f2 type 1) element of a body, id and length included.
sim::Bytes SecurityElementOf(std::span<const UCHAR> body, std::size_t fixed, bool rsn) {
  auto els = Elements(body, fixed);
  if (!els) return {};
  const sim::Element* e = rsn ? sim::FindElement(*els, 48) : sim::FindVendor(*els, 0x0050f2, 1);
  if (e == nullptr) return {};
  // Id and length are held apart from the data, so both are put back in front: 20 bytes of RSN
  // data give 22 bytes starting 48, 20.
  sim::Bytes out{e->id, (std::uint8_t)e->data.size()};
  out.insert(out.end(), e->data.begin(), e->data.end());
  return out;
}

}  // namespace

std::string AuthName(ULONG auth) {
  switch (auth) {
    case DOT11_AUTH_ALGO_80211_OPEN: return "open";
    case DOT11_AUTH_ALGO_80211_SHARED_KEY: return "shared_key";
    case DOT11_AUTH_ALGO_WPA: return "wpa";
    case DOT11_AUTH_ALGO_WPA_PSK: return "wpa_psk";
    case DOT11_AUTH_ALGO_WPA_NONE: return "wpa_none";
    case DOT11_AUTH_ALGO_RSNA: return "rsna";
    case DOT11_AUTH_ALGO_RSNA_PSK: return "rsna_psk";
    default: return Hex32(auth);
  }
}

std::string CipherName(ULONG cipher) {
  switch (cipher) {
    case DOT11_CIPHER_ALGO_NONE: return "none";
    case DOT11_CIPHER_ALGO_WEP40: return "wep40";
    case DOT11_CIPHER_ALGO_TKIP: return "tkip";
    case DOT11_CIPHER_ALGO_CCMP: return "ccmp";
    case DOT11_CIPHER_ALGO_WEP104: return "wep104";
    case DOT11_CIPHER_ALGO_WEP: return "wep";
    case DOT11_CIPHER_ALGO_WPA_USE_GROUP: return "use_group";
    default: return Hex32(cipher);
  }
}

std::string IndicationName(NDIS_STATUS code) { return plat::ndis::StatusName(code); }

// Turns a scan result and the user's secret into a profile, or into nullopt with the reason in
// error when error is not null. The first entry with the SSID decides for the whole network, so
// with several access points of one name the security is that of the one listed first. With
// neither passphrase nor key the profile keeps its default algorithms, which is accepted only for
// a BSS without the privacy bit.
std::optional<ConnectionProfile> ProfileFor(const std::vector<BssInfo>& list, const std::string& ssid,
                                            const std::string& passphrase, const std::vector<UCHAR>& wep_key,
                                            bool shared_key, std::string* error) {
  auto fail = [&](std::string why) -> std::optional<ConnectionProfile> {
    if (error != nullptr) *error = std::move(why);
    return std::nullopt;
  };
  auto it = std::find_if(list.begin(), list.end(), [&](const BssInfo& b) { return b.ssid == ssid; });
  if (it == list.end()) return fail("no BSS with SSID \"" + ssid + "\" in the scan");
  ConnectionProfile p;
  p.ssid = ssid;
  p.bss_type = it->bss_type == 2 ? dot11_BSS_type_independent : dot11_BSS_type_infrastructure;
  if (!passphrase.empty() && !wep_key.empty()) return fail("a passphrase and a WEP key are exclusive");
  if (!passphrase.empty()) {
    if (passphrase.size() < 8 || passphrase.size() > 63) return fail("a passphrase has 8 to 63 characters");
    if (!it->rsn && !it->wpa) return fail("\"" + ssid + "\" does not announce WPA or WPA2");
    p.passphrase = passphrase;
    // A BSS that announces both WPA2 and WPA is taken as WPA2 with CCMP for unicast and multicast;
    // TKIP is chosen only when the RSN element is absent.
    if (it->rsn) {
      p.auth = DOT11_AUTH_ALGO_RSNA_PSK;
      p.unicast_cipher = p.multicast_cipher = DOT11_CIPHER_ALGO_CCMP;
    } else {
      p.auth = DOT11_AUTH_ALGO_WPA_PSK;
      p.unicast_cipher = p.multicast_cipher = DOT11_CIPHER_ALGO_TKIP;
    }
  } else if (!wep_key.empty()) {
    if (wep_key.size() != 5 && wep_key.size() != 13) return fail("a WEP key has 5 or 13 bytes");
    // The privacy bit alone does not mean WEP, since WPA and WPA2 networks set it too; WEP is what
    // remains when neither element is present.
    if (!it->privacy || it->rsn || it->wpa) return fail("\"" + ssid + "\" does not announce WEP");
    p.wep_key = wep_key;
    p.shared_key = shared_key;
    p.auth = shared_key ? DOT11_AUTH_ALGO_80211_SHARED_KEY : DOT11_AUTH_ALGO_80211_OPEN;
    p.unicast_cipher = p.multicast_cipher = DOT11_CIPHER_ALGO_WEP;
  } else if (it->privacy) {
    return fail("\"" + ssid + "\" is secured: give a passphrase or a WEP key");
  }
  return p;
}

// Needs a plugged adapter, because bed.adapter() is dereferenced at once. The two seen_ counters
// start at the adapter's present totals, so indications and frames from before the service existed
// are not replayed. When the address query fails, own_ keeps its default value.
WlanService::WlanService(Testbed& bed) : bed_(bed), adapter_(*bed.adapter()) {
  seen_indications_ = adapter_.indications.size();
  seen_frames_ = adapter_.received_total();
  OidResult r = adapter_.Query(OID_DOT11_CURRENT_ADDRESS, 6);
  if (r.status == NDIS_STATUS_SUCCESS && r.data.size() >= 6) own_ = sim::MacAddr::From(r.data.data());
  // What a bound protocol asks for: its own frames, multicast and broadcast.
  r = adapter_.SetPacketFilter(NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_MULTICAST | NDIS_PACKET_TYPE_BROADCAST);
  Note("oid", "set OID_GEN_CURRENT_PACKET_FILTER -> " + plat::ndis::StatusName(r.status));
}

WlanService::~WlanService() = default;

int WlanService::handshake_rejected() const { return supplicant_ ? supplicant_->rejected() : 0; }

void WlanService::Note(std::string kind, std::string text) {
  timeline_.push_back({bed_.machine().Now(), std::move(kind), std::move(text)});
}

// Time is held in 100 ns units and printed in seconds: 12345678 becomes 1.234568. The text is
// appended outside the fixed buffer, so only the kind can be cut short. at() throws for an index
// past the end.
std::string WlanService::TimelineLine(std::size_t i) const {
  const TimelineEvent& e = timeline_.at(i);
  char head[48];
  std::snprintf(head, sizeof head, "%11.6f s  %-10s ", (double)e.t / plat::kSec, e.kind.c_str());
  return head + e.text;
}

std::vector<std::string> WlanService::TimelineText() const {
  std::vector<std::string> out;
  out.reserve(timeline_.size());
  for (std::size_t i = 0; i < timeline_.size(); ++i) out.push_back(TimelineLine(i));
  return out;
}

OidResult WlanService::SetNoted(const char* name, NDIS_OID oid, const std::vector<UCHAR>& data) {
  OidResult r = adapter_.Set(oid, data);
  Note("oid", std::string("set ") + name + " -> " + plat::ndis::StatusName(r.status));
  return r;
}

// ---- servicing ----------------------------------------------------------------------------------

bool WlanService::RunUntil(const std::function<bool()>& done, plat::VTime limit) {
  // Service comes before the test of done, and done before the test of the deadline, so an event
  // that arrives exactly at the deadline still counts. False means the time ran out or the run
  // ended. The inner run stops for an unseen indication or frame as well as for done, because a
  // flag such as arp_answered_ changes only when Service handles one.
  plat::Machine& m = bed_.machine();
  const plat::VTime deadline = m.Now() + limit;
  for (;;) {
    Service();
    if (done()) return true;
    const plat::VTime now = m.Now();
    if (now >= deadline || adapter_.run_ended()) return false;
    m.RunUntil([&] {
      return adapter_.indications.size() > seen_indications_ || adapter_.received_total() > seen_frames_ || done();
    }, deadline - now);
  }
}

void WlanService::RunFor(plat::VTime span) {
  RunUntil([] { return false; }, span);
}

// Hands out what has arrived since the last call, indications before frames, and goes round again
// until neither is left. The order matters for a handshake: the association completion creates the
// supplicant, and an EAPOL frame handled before it would be dropped.
void WlanService::Service() {
  // Indications and frames may arrive while servicing (an OID or a send runs the machine).
  while (seen_indications_ < adapter_.indications.size() || seen_frames_ < adapter_.received_total()) {
    while (seen_indications_ < adapter_.indications.size()) {
      // Copied and counted before the call: the handler may issue requests that add indications,
      // which could move the stored entry, and this one must not be seen as new again.
      auto ind = adapter_.indications[seen_indications_++];
      OnIndication(ind.first, ind.second);
    }
    while (seen_frames_ < adapter_.received_total()) {
      // Frames beyond the adapter's history are gone (the machine ran that long unserviced).
      seen_frames_ = std::max(seen_frames_, adapter_.received_first());
      ReceivedFrame f = adapter_.received()[static_cast<std::size_t>(seen_frames_++)];
      OnFrame(f);
    }
  }
}

// Updates the connection state from one indication and adds a line to the timeline. A payload is
// checked against its structure before a field is read; a short one still gets its line, and still
// makes a state change that the code alone implies, such as connection_done_ for a connection
// completion.
void WlanService::OnIndication(NDIS_STATUS code, const std::vector<UCHAR>& p) {
  std::string text = IndicationName(code);
  switch (code) {
    case NDIS_STATUS_DOT11_CONNECTION_START:
      if (p.size() >= sizeof(DOT11_CONNECTION_START_PARAMETERS)) {
        auto* s = reinterpret_cast<const DOT11_CONNECTION_START_PARAMETERS*>(p.data());
        text += s->BSSType == dot11_BSS_type_independent ? " (independent)" : " (infrastructure)";
      }
      connection_open_ = true;
      break;
    case NDIS_STATUS_DOT11_CONNECTION_COMPLETION:
      if (p.size() >= sizeof(DOT11_CONNECTION_COMPLETION_PARAMETERS)) {
        connection_status_ = reinterpret_cast<const DOT11_CONNECTION_COMPLETION_PARAMETERS*>(p.data())->uStatus;
        text += ": " + StatusText(connection_status_);
      }
      connection_open_ = false;
      connection_done_ = true;
      break;
    case NDIS_STATUS_DOT11_ASSOCIATION_START:
      if (p.size() >= sizeof(DOT11_ASSOCIATION_START_PARAMETERS)) {
        auto* s = reinterpret_cast<const DOT11_ASSOCIATION_START_PARAMETERS*>(p.data());
        const ULONG n = std::min<ULONG>(s->SSID.uSSIDLength, DOT11_SSID_MAX_LENGTH);
        text += ": " + MacText(s->MacAddr) + " \"" + std::string((const char*)s->SSID.ucSSID, n) + "\"";
      }
      break;
    case NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION:
      if (p.size() >= sizeof(DOT11_ASSOCIATION_COMPLETION_PARAMETERS)) {
        auto* c = reinterpret_cast<const DOT11_ASSOCIATION_COMPLETION_PARAMETERS*>(p.data());
        last_assoc_status_ = c->uStatus;
        text += ": " + MacText(c->MacAddr) + " " + StatusText(c->uStatus);
        if (c->uStatus == DOT11_ASSOC_STATUS_SUCCESS) {
          associated_ = true;
          bssid_ = sim::MacAddr::From(c->MacAddr);
          assoc_auth_ = (ULONG)c->AuthAlgo;
          assoc_unicast_ = (ULONG)c->UnicastCipher;
          assoc_multicast_ = (ULONG)c->MulticastCipher;
          text += " (auth " + AuthName(assoc_auth_) + ", unicast " + CipherName(assoc_unicast_) + ", multicast " +
                  CipherName(assoc_multicast_) + ")";
          // Noted here rather than at the end so that this line stands before the handshake's own
          // line; the return then prevents a second one.
          Note("indication", text);
          if (IsRsnAuth(assoc_auth_)) StartHandshake(p);
          return;
        }
      }
      break;
    case NDIS_STATUS_DOT11_DISASSOCIATION:
      if (p.size() >= sizeof(DOT11_DISASSOCIATION_PARAMETERS)) {
        auto* d = reinterpret_cast<const DOT11_DISASSOCIATION_PARAMETERS*>(p.data());
        last_disassoc_reason_ = d->uReason;
        text += ": " + MacText(d->MacAddr) + " " + StatusText(d->uReason);
      }
      // Counted rather than flagged: Connect compares the count with the one it took at its start,
      // which tells a new disassociation from an old one.
      disassociations_++;
      associated_ = false;
      link_up_ = false;
      // The keys of the association go with it.
      pairwise_installed_.clear();
      group_installed_.clear();
      supplicant_.reset();
      handshake_done_ = false;
      break;
    case NDIS_STATUS_DOT11_ROAMING_START:
      if (p.size() >= sizeof(DOT11_ROAMING_START_PARAMETERS))
        text += ": " + StatusText(reinterpret_cast<const DOT11_ROAMING_START_PARAMETERS*>(p.data())->uRoamingReason);
      break;
    case NDIS_STATUS_DOT11_ROAMING_COMPLETION:
      if (p.size() >= sizeof(DOT11_ROAMING_COMPLETION_PARAMETERS))
        text += ": " + StatusText(reinterpret_cast<const DOT11_ROAMING_COMPLETION_PARAMETERS*>(p.data())->uStatus);
      break;
    case NDIS_STATUS_LINK_STATE:
      if (p.size() >= offsetof(NDIS_LINK_STATE, RcvLinkSpeed) + 8) {
        auto* l = reinterpret_cast<const NDIS_LINK_STATE*>(p.data());
        link_up_ = l->MediaConnectState == MediaConnectStateConnected;
        text += link_up_ ? ": connected, " + std::to_string(l->XmitLinkSpeed / 1000000) + " Mb/s" : ": disconnected";
      }
      break;
    case NDIS_STATUS_DOT11_LINK_QUALITY:
      if (p.size() >= sizeof(DOT11_LINK_QUALITY_PARAMETERS) + sizeof(DOT11_LINK_QUALITY_ENTRY)) {
        auto* q = reinterpret_cast<const DOT11_LINK_QUALITY_PARAMETERS*>(p.data());
        if (q->uLinkQualityListSize >= 1 && q->uLinkQualityListOffset + sizeof(DOT11_LINK_QUALITY_ENTRY) <= p.size()) {
          auto* e = reinterpret_cast<const DOT11_LINK_QUALITY_ENTRY*>(p.data() + q->uLinkQualityListOffset);
          text += ": " + std::to_string(e->ucLinkQuality);
        }
      }
      break;
    default:
      break;
  }
  Note("indication", text);
}

// Creates the supplicant for the association just reported. The passphrase comes from the profile
// Connect stored and the peer from bssid_, so both must be set first; frames from the access point
// then drive it through OnFrame. A supplicant left from an earlier association is replaced, with
// handshake_done_ cleared for the new run.
void WlanService::StartHandshake(const std::vector<UCHAR>& completion) {
  auto* c = reinterpret_cast<const DOT11_ASSOCIATION_COMPLETION_PARAMETERS*>(completion.data());
  auto part = [&](ULONG offset, ULONG size) -> std::span<const UCHAR> {
    // Subtracting avoids a sum that wraps: offset 0xFFFFFFF0 plus size 0x20 would be 0x10 in 32
    // bits and seem to fit. A part that does not fit becomes empty, and so does the element taken
    // from it.
    if (size == 0 || offset > completion.size() || size > completion.size() - offset) return {};
    return std::span<const UCHAR>(completion.data() + offset, size);
  };
  const bool rsn = assoc_auth_ == DOT11_AUTH_ALGO_RSNA_PSK || assoc_auth_ == DOT11_AUTH_ALGO_RSNA;
  sim::SupplicantConfig cfg;
  cfg.ssid = profile_.ssid;
  cfg.passphrase = profile_.passphrase;
  cfg.own = own_;
  cfg.authenticator = bssid_;
  cfg.proto = rsn ? sim::wpa::Proto::Rsn : sim::wpa::Proto::Wpa;
  cfg.pairwise = SimCipher(assoc_unicast_);
  cfg.group = SimCipher(assoc_multicast_);
  // The elements the driver sent in its association request and the access point announces.
  cfg.own_ie = SecurityElementOf(part(c->uAssocReqOffset, c->uAssocReqSize), 4, rsn);
  // A beacon has 12 bytes of fixed fields before its elements (timestamp 8, interval 2, capability
  // 2), against 4 in the association request above (capability, listen interval).
  cfg.ap_ie = SecurityElementOf(part(c->uBeaconOffset, c->uBeaconSize), 12, rsn);
  supplicant_ = std::make_unique<sim::Supplicant>(cfg);
  handshake_done_ = false;
  Note("handshake", std::string(rsn ? "WPA2" : "WPA") + " four-way handshake with " + bssid_.ToString());
}

// Takes data frames apart as a protocol stack would: EAPOL goes to the supplicant, while ARP, ICMP
// echo and UDP replies set what Arp, Ping and Udp wait for. Bits 2 and 3 of the first byte hold
// the frame type, 0x08 being data, and bit 7 marks a QoS frame, whose header is 26 bytes instead
// of 24.
void WlanService::OnFrame(const ReceivedFrame& f) {
  const auto& b = f.bytes;
  if (b.size() < 24 || (b[0] & 0x0C) != 0x08) return;
  frames_received_++;
  const std::size_t hlen = (b[0] & 0x80) ? 26 : 24;
  if (b.size() < hlen) return;
  auto snap = sim::ParseSnap(std::span<const UCHAR>(b).subspan(hlen));
  if (!snap) return;
  const auto [ethertype, payload] = *snap;
  if (ethertype == sim::wifi::kEtherEapol) {
    if (!supplicant_) {
      Note("handshake", "EAPOL frame outside a handshake dropped");
      return;
    }
    std::vector<std::pair<sim::crypto::Key, bool>> keys;
    // Keys handed out while Receive runs are only collected here and installed after the reply has
    // been sent, in the order they came.
    supplicant_->OnKey([&](const sim::crypto::Key& k, bool pairwise) { keys.emplace_back(k, pairwise); });
    const int rejected = supplicant_->rejected();
    std::optional<sim::Bytes> reply = supplicant_->Receive(payload);
    if (supplicant_->rejected() > rejected) Note("handshake", "EAPOL-Key frame rejected: " + supplicant_->last_error());
    if (reply) {
      if (step_hook) step_hook("eapol reply", true);
      SendMsdu(bssid_, sim::wifi::kEtherEapol, *reply, true);
      // The reply leaves before the keys it confirms are installed, so it goes out as the peer expects it.
      const std::uint64_t reply = adapter_.sent_total() - 1;
      // Sent frames are numbered from the start, so the last one is total - 1. The wait ends when
      // it completes, when it has left the sent history, or after 200 ms. The machine is run
      // directly, not through RunUntil of this class, so no further indication or frame is handled
      // in the middle of this one.
      if (!adapter_.run_ended())
        bed_.machine().RunUntil([&] {
          return reply < adapter_.sent_first() ||
                 adapter_.sent()[static_cast<std::size_t>(reply)].completed;
        }, 200 * plat::kMs);
      if (step_hook) step_hook("eapol reply", false);
    }
    for (auto& [k, pairwise] : keys) InstallKey(k, pairwise);
    if (supplicant_ && supplicant_->state() == sim::Supplicant::State::Complete && supplicant_->group_ready() &&
        !handshake_done_) {
      handshake_done_ = true;
      Note("handshake", "complete: pairwise and group keys installed");
    }
    return;
  }
  if (ethertype == sim::wifi::kEtherArp) {
    if (sim::net::IsArpReply(payload, peer_ip_)) arp_answered_ = true;
    return;
  }
  if (ethertype != sim::wifi::kEtherIpv4 || payload.size() < 20) return;
  if (sim::net::IsIcmpEchoReply(payload)) {
    // The low four bits of the first byte count 32-bit words: 0x45 gives 5 * 4 = 20, so the
    // sequence number lies in bytes 26 and 27 and 28 bytes are needed.
    const std::size_t ihl = (payload[0] & 0x0F) * 4;
    if (payload.size() >= ihl + 8) {
      const std::uint16_t seq = (std::uint16_t)((payload[ihl + 6] << 8) | payload[ihl + 7]);
      echo_replies_.emplace(seq, bed_.machine().Now());
    }
    return;
  }
  // Counts a UDP datagram without looking at its ports or the number it carries.
  if (auto udp = sim::net::UdpPayload(payload)) udp_echoes_++;
}

// Sends one key down, as a key mapping key for the peer when pairwise and as a default key under
// its index otherwise. Without peer_in the peer is the current access point. The key is recorded
// as installed only when the driver accepted it; the first refusal is kept in key_refused_, which
// makes a waiting Connect fail.
bool WlanService::InstallKey(const sim::crypto::Key& k, bool pairwise, const sim::MacAddr* peer_in) {
  const sim::MacAddr peer = peer_in != nullptr ? *peer_in : bssid_;
  const DOT11_CIPHER_ALGORITHM cipher = Dot11Cipher(k.cipher);
  // TKIP and CCMP keys go down in their records: the 48-bit receive counter, the lengths, the key
  // (TKIP: then the receive and the transmit MIC keys, as the temporal key's second half holds them).
  const std::uint64_t rsc = pairwise ? 0 : k.rx_seq[0];
  // A new pairwise key starts with receive counter 0, while a group key may be in use already and
  // continues from rx_seq[0]. With a 32-byte temporal key the TKIP record is 8 + 4 + 4 + 32 = 48
  // bytes, and with 16 bytes the CCMP record is 8 + 4 + 16 = 28. A WEP key goes down without a
  // record.
  std::vector<UCHAR> material;
  auto put32 = [&](ULONG v) {
    for (int i = 0; i < 4; ++i) material.push_back((UCHAR)(v >> (8 * i)));
  };
  if (cipher == DOT11_CIPHER_ALGO_TKIP || cipher == DOT11_CIPHER_ALGO_CCMP) {
    for (int i = 0; i < 6; ++i) material.push_back((UCHAR)(rsc >> (8 * i)));
    material.resize(8, 0);  // the record's alignment
    if (cipher == DOT11_CIPHER_ALGO_TKIP) {
      put32(16);
      put32((ULONG)(k.material.size() > 16 ? k.material.size() - 16 : 0));
    } else {
      put32((ULONG)k.material.size());
    }
  }
  material.insert(material.end(), k.material.begin(), k.material.end());
  OidResult r;
  const char* step = pairwise ? "pairwise key" : "group key";
  if (step_hook) step_hook(step, true);
  if (pairwise) {
    r = adapter_.SetKeyMappingKey(peer.b.data(), cipher, material);
    Note("key", "pairwise " + CipherName(cipher) + " key for " + peer.ToString() + " -> " +
                    plat::ndis::StatusName(r.status));
    if (r.status == NDIS_STATUS_SUCCESS) pairwise_installed_[peer] = cipher;
  } else {
    std::vector<UCHAR> b(offsetof(DOT11_CIPHER_DEFAULT_KEY_VALUE, ucKey) + material.size());
    // The structure ends in a one-byte key array and may be padded behind it, so a short key can
    // need less than sizeof; the buffer is raised to that size before the cast.
    b.resize(std::max(b.size(), sizeof(DOT11_CIPHER_DEFAULT_KEY_VALUE)));
    auto* d = reinterpret_cast<DOT11_CIPHER_DEFAULT_KEY_VALUE*>(b.data());
    d->Header = Header(DOT11_CIPHER_DEFAULT_KEY_VALUE_REVISION_1, sizeof(DOT11_CIPHER_DEFAULT_KEY_VALUE));
    d->uKeyIndex = (ULONG)k.index;
    d->AlgorithmId = cipher;
    d->bDelete = FALSE;
    d->bStatic = FALSE;
    d->usKeyLength = (USHORT)material.size();
    std::memcpy(b.data() + offsetof(DOT11_CIPHER_DEFAULT_KEY_VALUE, ucKey), material.data(), material.size());
    r = adapter_.Set(OID_DOT11_CIPHER_DEFAULT_KEY, b);
    Note("key", "group " + CipherName(cipher) + " key, index " + std::to_string(k.index) + " -> " +
                    plat::ndis::StatusName(r.status));
    if (r.status == NDIS_STATUS_SUCCESS) group_installed_[(ULONG)k.index] = cipher;
  }
  if (step_hook) step_hook(step, false);
  if (r.status != NDIS_STATUS_SUCCESS && key_refused_.empty())
    key_refused_ = std::string(step) + " refused: " + plat::ndis::StatusName(r.status);
  return r.status == NDIS_STATUS_SUCCESS;
}

// Wraps a payload in a data frame to the access point: bssid_ receives it, own_ sends it and da is
// the final destination, so a broadcast also goes up addressed to the access point. Nothing is
// returned about the outcome; callers watch the adapter's pending and failure counts or wait for
// an answer.
void WlanService::SendMsdu(const sim::MacAddr& da, std::uint16_t ethertype, const sim::Bytes& payload, bool eapol) {
  // Built in the buffer of the last send (a send made while this one runs has one of its own).
  sim::Bytes f = std::move(send_buffer_);
  const sim::Bytes header = sim::DataHeader(sim::wifi::kData, sim::wifi::kToDs, bssid_, own_, da);
  f.assign(header.begin(), header.end());
  sim::AppendSnap(f, ethertype);
  f.insert(f.end(), payload.begin(), payload.end());
  SendOptions o;
  // Lets a handshake frame go out in the clear while no pairwise key is mapped, and encrypted once
  // one is, as in a later rekey.
  if (eapol) o.exemption_action = DOT11_EXEMPT_ON_KEY_MAPPING_KEY_UNAVAILABLE;
  adapter_.SendFrame(f, o);
  frames_sent_++;
  send_buffer_ = std::move(f);
}

// ---- scan, connect, disconnect ------------------------------------------------------------------

std::vector<BssInfo> WlanService::Scan(const std::vector<std::string>& ssids, NDIS_STATUS* status) {
  NDIS_STATUS st = NDIS_STATUS_SUCCESS;
  Service();
  auto list = ScanBssList(adapter_, bed_.machine(), ssids, 5 * plat::kSec, &st);
  // ScanBssList runs the machine without servicing, so events that arrive during the scan are
  // handled only now and carry this time in the timeline.
  Service();
  Note("service", "scan -> " + plat::ndis::StatusName(st) + ", " + std::to_string(list.size()) + " BSS");
  if (status != nullptr) *status = st;
  return list;
}

// Goes through reset, settings, connect request and wait, and gives up at the first step that
// fails. Success needs the connection completion, a link and, for WPA or WPA2, the finished
// handshake. The profile is stored in profile_ because StartHandshake takes the SSID and
// passphrase from it while the wait is running.
ConnectResult WlanService::Connect(const ConnectionProfile& profile, plat::VTime timeout) {
  ConnectResult out;
  profile_ = profile;
  // Handles leftover events first; a completion from an earlier attempt would otherwise set
  // connection_done_ after it is cleared below.
  Service();
  connection_done_ = false;
  // 0xFFFFFFFF stands for not reported yet; the failure text below leaves out the association
  // status while it still has this value.
  connection_status_ = last_assoc_status_ = 0xFFFFFFFF;
  associated_ = false;
  handshake_done_ = false;
  supplicant_.reset();
  key_refused_.clear();
  pairwise_installed_.clear();
  group_installed_.clear();
  const std::size_t disassoc_before = disassociations_;
  const bool rsn = IsRsnAuth(profile.auth);
  const bool wep = IsWepCipher(profile.unicast_cipher) || !profile.wep_key.empty();
  Note("service", "connect to \"" + profile.ssid + "\" (" + AuthName(profile.auth) + ", " +
                      CipherName(profile.unicast_cipher) + "/" + CipherName(profile.multicast_cipher) + ")");

  auto fail = [&](std::string why) {
    out.error = std::move(why);
    Note("service", "connect failed: " + out.error);
    return out;
  };

  // The reset names the station's current address, as the service passes it.
  DOT11_RESET_REQUEST reset{};
  reset.dot11ResetType = dot11_reset_type_phy_and_mac;
  std::memcpy(reset.dot11MacAddress, own_.b.data(), 6);
  reset.bSetDefaultMIB = TRUE;
  OidResult r = adapter_.Method(OID_DOT11_RESET_REQUEST, &reset, sizeof reset,
                                (ULONG)std::max(sizeof(DOT11_STATUS_INDICATION), sizeof reset));
  Note("oid", "method OID_DOT11_RESET_REQUEST -> " + plat::ndis::StatusName(r.status));
  if (r.status != NDIS_STATUS_SUCCESS) return fail("reset refused");

  struct Step {
    const char* name;
    NDIS_OID oid;
    std::vector<UCHAR> data;
  };
  // The settings are built as a list before the first is sent, so a MAC address that does not
  // parse fails the attempt with none of them set. The loop below sends them in this order.
  std::vector<Step> steps;
  {
    DOT11_BSS_TYPE t = profile.bss_type;
    std::vector<UCHAR> b(sizeof t);
    std::memcpy(b.data(), &t, sizeof t);
    steps.push_back({"OID_DOT11_DESIRED_BSS_TYPE", OID_DOT11_DESIRED_BSS_TYPE, b});
  }
  {
    DOT11_SSID s{};
    s.uSSIDLength = (ULONG)std::min<std::size_t>(profile.ssid.size(), DOT11_SSID_MAX_LENGTH);
    std::memcpy(s.ucSSID, profile.ssid.data(), s.uSSIDLength);
    steps.push_back({"OID_DOT11_DESIRED_SSID_LIST", OID_DOT11_DESIRED_SSID_LIST,
                     CountedList<DOT11_SSID_LIST>(std::vector<DOT11_SSID>{s}, offsetof(DOT11_SSID_LIST, SSIDs),
                                                  DOT11_SSID_LIST_REVISION_1)});
  }
  steps.push_back({"OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM", OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM,
                   CountedList<DOT11_AUTH_ALGORITHM_LIST>(std::vector<DOT11_AUTH_ALGORITHM>{profile.auth},
                                                          offsetof(DOT11_AUTH_ALGORITHM_LIST, AlgorithmIds),
                                                          DOT11_AUTH_ALGORITHM_LIST_REVISION_1)});
  steps.push_back({"OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM", OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM,
                   CountedList<DOT11_CIPHER_ALGORITHM_LIST>(std::vector<DOT11_CIPHER_ALGORITHM>{profile.unicast_cipher},
                                                            offsetof(DOT11_CIPHER_ALGORITHM_LIST, AlgorithmIds),
                                                            DOT11_CIPHER_ALGORITHM_LIST_REVISION_1)});
  steps.push_back({"OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM", OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM,
                   CountedList<DOT11_CIPHER_ALGORITHM_LIST>(std::vector<DOT11_CIPHER_ALGORITHM>{profile.multicast_cipher},
                                                            offsetof(DOT11_CIPHER_ALGORITHM_LIST, AlgorithmIds),
                                                            DOT11_CIPHER_ALGORITHM_LIST_REVISION_1)});
  {
    std::vector<sim::MacAddr> macs;
    for (const auto& text : profile.excluded_macs) {
      auto m = sim::MacAddr::Parse(text);
      if (!m) return fail("bad excluded MAC " + text);
      macs.push_back(*m);
    }
    std::vector<UCHAR> b(std::max(sizeof(DOT11_MAC_ADDRESS_LIST),
                                  offsetof(DOT11_MAC_ADDRESS_LIST, MacAddrs) + macs.size() * sizeof(DOT11_MAC_ADDRESS)));
    auto* l = reinterpret_cast<DOT11_MAC_ADDRESS_LIST*>(b.data());
    l->Header = Header(DOT11_MAC_ADDRESS_LIST_REVISION_1, sizeof(DOT11_MAC_ADDRESS_LIST));
    l->uNumOfEntries = l->uTotalNumOfEntries = (ULONG)macs.size();
    for (std::size_t i = 0; i < macs.size(); ++i)
      std::memcpy(b.data() + offsetof(DOT11_MAC_ADDRESS_LIST, MacAddrs) + i * 6, macs[i].b.data(), 6);
    steps.push_back({"OID_DOT11_EXCLUDED_MAC_ADDRESS_LIST", OID_DOT11_EXCLUDED_MAC_ADDRESS_LIST, b});
  }
  {
    std::vector<sim::MacAddr> bssids;
    for (const auto& text : profile.desired_bssids) {
      auto m = sim::MacAddr::Parse(text);
      if (!m) return fail("bad desired BSSID " + text);
      bssids.push_back(*m);
    }
    if (bssids.empty()) bssids.push_back(sim::MacAddr::Broadcast());  // any BSSID
    std::vector<UCHAR> b(std::max(sizeof(DOT11_BSSID_LIST),
                                  offsetof(DOT11_BSSID_LIST, BSSIDs) + bssids.size() * sizeof(DOT11_MAC_ADDRESS)));
    auto* l = reinterpret_cast<DOT11_BSSID_LIST*>(b.data());
    l->Header = Header(DOT11_BSSID_LIST_REVISION_1, sizeof(DOT11_BSSID_LIST));
    l->uNumOfEntries = l->uTotalNumOfEntries = (ULONG)bssids.size();
    for (std::size_t i = 0; i < bssids.size(); ++i)
      std::memcpy(b.data() + offsetof(DOT11_BSSID_LIST, BSSIDs) + i * 6, bssids[i].b.data(), 6);
    steps.push_back({"OID_DOT11_DESIRED_BSSID_LIST", OID_DOT11_DESIRED_BSSID_LIST, b});
  }
  if (wep) {
    // Unlike a TKIP or CCMP key from the handshake, this one goes down bare, without counter or
    // length record. The length picks the cipher: 13 bytes give WEP104, any other length WEP40.
    const DOT11_CIPHER_ALGORITHM alg = profile.wep_key.size() == 13 ? DOT11_CIPHER_ALGO_WEP104 : DOT11_CIPHER_ALGO_WEP40;
    std::vector<UCHAR> b(offsetof(DOT11_CIPHER_DEFAULT_KEY_VALUE, ucKey) + profile.wep_key.size());
    b.resize(std::max(b.size(), sizeof(DOT11_CIPHER_DEFAULT_KEY_VALUE)));
    auto* d = reinterpret_cast<DOT11_CIPHER_DEFAULT_KEY_VALUE*>(b.data());
    d->Header = Header(DOT11_CIPHER_DEFAULT_KEY_VALUE_REVISION_1, sizeof(DOT11_CIPHER_DEFAULT_KEY_VALUE));
    d->uKeyIndex = profile.wep_key_index;
    d->AlgorithmId = alg;
    d->bDelete = FALSE;
    d->bStatic = TRUE;
    d->usKeyLength = (USHORT)profile.wep_key.size();
    if (!profile.wep_key.empty())
      std::memcpy(b.data() + offsetof(DOT11_CIPHER_DEFAULT_KEY_VALUE, ucKey), profile.wep_key.data(),
                  profile.wep_key.size());
    steps.push_back({"OID_DOT11_CIPHER_DEFAULT_KEY", OID_DOT11_CIPHER_DEFAULT_KEY, b});
    std::vector<UCHAR> id(4);
    std::memcpy(id.data(), &profile.wep_key_index, 4);
    steps.push_back({"OID_DOT11_CIPHER_DEFAULT_KEY_ID", OID_DOT11_CIPHER_DEFAULT_KEY_ID, id});
  }
  if (rsn || wep) {
    // Has unencrypted frames dropped on receive. For WPA and WPA2 the exemption added next lets
    // EAPOL frames through, which have to arrive before a pairwise key exists.
    steps.push_back({"OID_DOT11_EXCLUDE_UNENCRYPTED", OID_DOT11_EXCLUDE_UNENCRYPTED, std::vector<UCHAR>{1}});
  }
  if (rsn) {
    DOT11_PRIVACY_EXEMPTION e{};
    e.usEtherType = 0x8E88;  // 0x888e in network order
    e.usExemptionActionType = DOT11_EXEMPT_ON_KEY_MAPPING_KEY_UNAVAILABLE;
    e.usExemptionPacketType = DOT11_EXEMPT_BOTH;
    steps.push_back({"OID_DOT11_PRIVACY_EXEMPTION_LIST", OID_DOT11_PRIVACY_EXEMPTION_LIST,
                     CountedList<DOT11_PRIVACY_EXEMPTION_LIST>(
                         std::vector<DOT11_PRIVACY_EXEMPTION>{e},
                         offsetof(DOT11_PRIVACY_EXEMPTION_LIST, PrivacyExemptionEntries),
                         DOT11_PRIVACY_EXEMPTION_LIST_REVISION_1)});
  }
  for (const Step& s : steps) {
    const bool keyed = s.oid == OID_DOT11_CIPHER_DEFAULT_KEY;
    if (keyed && step_hook) step_hook("static key", true);
    OidResult sr = SetNoted(s.name, s.oid, s.data);
    if (keyed && step_hook) step_hook("static key", false);
    if (sr.status != NDIS_STATUS_SUCCESS) return fail(std::string(s.name) + " refused: " + plat::ndis::StatusName(sr.status));
  }

  r = SetNoted("OID_DOT11_CONNECT_REQUEST", OID_DOT11_CONNECT_REQUEST, {});
  out.request_status = r.status;
  if (r.status != NDIS_STATUS_SUCCESS) return fail("connect request refused: " + plat::ndis::StatusName(r.status));

  // A higher count alone is not a loss: a disassociation from a previous connection may be handled
  // during this wait, and the new association then sets associated_ again.
  auto lost = [&] { return disassociations_ > disassoc_before && !associated_; };
  auto settled = [&] {
    // Nothing is judged before the completion arrives. After it, a failed status, a loss or a
    // refused key ends the wait early instead of letting the full timeout pass. Open and WEP
    // connections need only the link.
    if (!connection_done_) return false;
    if (connection_status_ != DOT11_ASSOC_STATUS_SUCCESS || lost() || !key_refused_.empty()) return true;
    return link_up_ && (!rsn || handshake_done_);
  };
  const bool in_time = RunUntil(settled, timeout);

  out.association_status = last_assoc_status_;
  out.connection_status = connection_status_;
  out.auth = assoc_auth_;
  out.unicast_cipher = assoc_unicast_;
  out.multicast_cipher = assoc_multicast_;
  out.pairwise_key = !pairwise_installed_.empty();
  out.group_key = !group_installed_.empty();
  if (associated_) out.bssid = bssid_.ToString();
  if (!in_time) return fail(connection_done_ ? "no link within the time allowed" : "no connection completion");
  if (connection_status_ != DOT11_ASSOC_STATUS_SUCCESS)
    return fail("connection completed with " + StatusText(connection_status_) +
                (last_assoc_status_ != 0xFFFFFFFF ? ", association " + StatusText(last_assoc_status_) : ""));
  if (lost()) return fail("disassociated: " + StatusText(last_disassoc_reason_));
  // The OS tears a connection down when a key it installs is refused.
  if (!key_refused_.empty()) return fail(key_refused_);
  out.connected = true;
  Note("service", "connected to " + bssid_.ToString());
  return out;
}

NDIS_STATUS WlanService::Disconnect() {
  Service();
  OidResult r = SetNoted("OID_DOT11_DISCONNECT_REQUEST", OID_DOT11_DISCONNECT_REQUEST, {});
  // Gives the driver 10 ms to report the disassociation and the link going down; the members are
  // then cleared even when no indication came or the request was refused.
  RunFor(10 * plat::kMs);
  associated_ = false;
  link_up_ = false;
  pairwise_installed_.clear();
  group_installed_.clear();
  supplicant_.reset();
  handshake_done_ = false;
  return r.status;
}

// ---- data service -------------------------------------------------------------------------------

bool WlanService::Arp(plat::VTime timeout, int tries) {
  // The timeout applies to each request, so three tries of one second wait at most three seconds.
  // The flag is cleared once before the loop, so a late answer to an earlier request ends the wait
  // too. A tries value below 1 still sends one request.
  arp_answered_ = false;
  int sent = 0;
  bool ok = false;
  while (!ok && sent < std::max(tries, 1)) {
    SendMsdu(sim::MacAddr::Broadcast(), sim::wifi::kEtherArp, sim::net::ArpRequest(own_, own_ip_, peer_ip_));
    sent++;
    ok = RunUntil([&] { return arp_answered_; }, timeout);
  }
  Note("traffic", "ARP for the access point: " + std::string(ok ? "answered" : "no answer") + " after " +
                      std::to_string(sent) + (sent == 1 ? " request" : " requests"));
  return ok;
}

// Sends echoes numbered from 1 at a fixed pace and pairs the answers with them by sequence number.
// The wait for an answer ends early when it comes, and RunFor then fills up the interval: with 100
// ms and an answer after 3 ms it runs another 97 ms. The last echo is not padded; the final wait
// gives the missing answers one timeout together.
PingResult WlanService::Ping(int count, plat::VTime interval, plat::VTime timeout) {
  PingResult out;
  echo_replies_.clear();
  std::map<std::uint16_t, plat::VTime> sent_at;
  const sim::Bytes data(56, 0x5a);
  for (int i = 0; i < count; ++i) {
    const std::uint16_t seq = (std::uint16_t)(i + 1);
    sent_at[seq] = bed_.machine().Now();
    SendMsdu(bssid_, sim::wifi::kEtherIpv4, sim::net::IcmpEcho(own_ip_, peer_ip_, 0x4b56, seq, data));
    out.sent++;
    RunUntil([&] { return echo_replies_.count(seq) != 0; }, interval);
    if (i + 1 < count) {
      const plat::VTime next = sent_at[seq] + interval;
      if (bed_.machine().Now() < next) RunFor(next - bed_.machine().Now());
    }
  }
  RunUntil([&] { return echo_replies_.size() >= sent_at.size(); }, timeout);
  for (const auto& [seq, t] : echo_replies_) {
    auto it = sent_at.find(seq);
    if (it == sent_at.end()) continue;
    out.received++;
    out.rtt.push_back(t - it->second);
  }
  Note("traffic", "ping: " + std::to_string(out.sent) + " sent, " + std::to_string(out.received) + " answered");
  return out;
}

// Sends datagrams at a steady rate and counts them twice: at the access point from the change in
// its rx_data counter, and back at the adapter as echoes. When no access point of the world has
// bssid_, the echo count is used for both.
UdpResult WlanService::Udp(plat::VTime span, std::size_t payload, double offered_mbps, plat::VTime drain) {
  UdpResult out;
  out.payload = payload;
  sim::AccessPoint* ap = nullptr;
  for (auto& a : bed_.world().access_points())
    if (a->config().bssid == bssid_) ap = a.get();
  const std::uint64_t ap_before = ap != nullptr ? ap->counters().rx_data : 0;
  udp_echoes_ = 0;
  plat::Machine& m = bed_.machine();
  const plat::VTime start = m.Now(), end = start + span;
  // One datagram per interval at the offered rate (at least 1 us apart).
  const double mbps = offered_mbps > 0 ? offered_mbps : 1.0;
  // Bits divided by Mb/s give microseconds: 1000 bytes at 8 Mb/s are 8000 / 8 = 1000 us apart. A
  // rate of zero or less counts as 1 Mb/s, which also keeps the division defined.
  const plat::VTime interval = std::max<plat::VTime>(plat::kUs, (plat::VTime)((double)payload * 8 / mbps * plat::kUs));
  sim::Bytes data(payload, 0);
  plat::VTime next = start;
  while (next < end) {
    const std::uint64_t n = out.sent;
    for (int i = 0; i < 8 && i < (int)data.size(); ++i) data[i] = (std::uint8_t)(n >> (8 * i));
    SendMsdu(bssid_, sim::wifi::kEtherIpv4, sim::net::UdpPacket(own_ip_, peer_ip_, 40000, 9, data));
    out.sent++;
    // Advances from the planned time and not from the present one, so a send that took long is
    // made up for and the average rate holds.
    next += interval;
    if (m.Now() < next) RunFor(next - m.Now());
  }
  // What is still in flight finishes.
  const plat::VTime sent_end = m.Now();
  // Ends early when the echoes match the datagrams sent and no send is pending; after a loss the
  // whole drain passes. That time counts in span, so it lowers both rates.
  RunUntil([&] { return udp_echoes_ >= out.sent && adapter_.sends_pending() == 0; }, drain);
  out.received = udp_echoes_;
  out.ap_received = ap != nullptr ? ap->counters().rx_data - ap_before : out.received;
  out.span = std::max(sent_end, m.Now()) - start;
  const double seconds = (double)out.span / plat::kSec;
  if (seconds > 0) {
    out.up_mbps = (double)out.ap_received * payload * 8 / seconds / 1e6;
    out.down_mbps = (double)out.received * payload * 8 / seconds / 1e6;
  }
  char text[160];
  std::snprintf(text, sizeof text, "UDP: %llu sent, %llu at the access point, %llu echoed back; %.2f Mb/s up, %.2f Mb/s down",
                (unsigned long long)out.sent, (unsigned long long)out.ap_received, (unsigned long long)out.received,
                out.up_mbps, out.down_mbps);
  Note("traffic", text);
  return out;
}

// Keeps up to window sends pending for warmup plus span and measures what the access point takes
// during span alone. hold, when given, pauses sending while it returns true. sent and failed also
// cover the warm-up, whereas delivered and goodput_mbps do not.
SaturatedUdpResult WlanService::UdpSaturated(plat::VTime span, std::size_t payload, std::size_t window,
                                             plat::VTime warmup, sim::net::Ipv4 dst,
                                             const std::function<bool()>& hold) {
  SaturatedUdpResult out;
  out.payload = payload;
  sim::AccessPoint* ap = nullptr;
  for (auto& a : bed_.world().access_points())
    if (a->config().bssid == bssid_) ap = a.get();
  if (!associated_ || ap == nullptr || window == 0) {
    Note("traffic", "saturated UDP: not associated with an access point of the world");
    return out;
  }
  // The far host sits behind the access point's distribution system: the access point takes each
  // datagram (its counters) and has no station to relay it to.
  const sim::MacAddr far{{0x02, 0x00, 0x00, 0x00, 0x0f, 0x01}};
  plat::Machine& m = bed_.machine();
  const std::uint64_t failed_before = adapter_.send_failures();
  sim::Bytes data(payload, 0);
  std::uint64_t ap_at_start = 0;
  const plat::VTime start = m.Now(), measure_from = start + warmup, end = measure_from + span;
  bool measuring = warmup <= 0;
  if (measuring) ap_at_start = ap->counters().rx_data;
  plat::VTime instant = -1;
  std::size_t sent_at_instant = 0;
  sim::Bytes packet;
  while (m.Now() < end) {
    if (m.Now() != instant) instant = m.Now(), sent_at_instant = 0;
    auto may_send = [&] { return adapter_.sends_pending() < window && !(hold && hold()); };
    // Sends can complete within the same instant, so the pending count alone does not limit this
    // loop; with a window of 8 it stops after 32 sends at one time.
    while (may_send() && sent_at_instant < 4 * window) {
      for (int i = 0; i < 8 && i < (int)data.size(); ++i) data[i] = (std::uint8_t)(out.sent >> (8 * i));
      sim::net::UdpPacketInto(packet, own_ip_, dst, 40000, 9, data);
      SendMsdu(far, sim::wifi::kEtherIpv4, packet);
      out.sent++;
      sent_at_instant++;
    }
    // During the warm-up the waits are bounded by measure_from, so that the counter's starting
    // value is read when the measurement begins.
    const plat::VTime until = measuring ? end : measure_from;
    // A driver that completes every send at once (failing them) would otherwise hold the clock.
    if (sent_at_instant >= 4 * window) RunFor(std::min<plat::VTime>(10 * plat::kUs, until - m.Now()));
    else RunUntil([&may_send] { return may_send(); }, until - m.Now());  // one reference: no allocation
    if (!measuring && m.Now() >= measure_from) {
      measuring = true;
      ap_at_start = ap->counters().rx_data;
    }
  }
  // Read before the remaining sends drain, so frames taken during that wait do not count. 1000
  // datagrams of 1500 bytes in one second give 12 Mb/s.
  out.delivered = ap->counters().rx_data - ap_at_start;
  out.span = span;
  if (span > 0) out.goodput_mbps = (double)out.delivered * payload * 8 / ((double)span / plat::kSec) / 1e6;
  // What is still outstanding completes before the result is read.
  RunUntil([&] { return adapter_.sends_pending() == 0; }, 2 * plat::kSec);
  out.failed = adapter_.send_failures() - failed_before;
  char text[200];
  std::snprintf(text, sizeof text, "saturated UDP: %llu sent (%llu failed), %llu taken by the access point in %.3f s; %.2f Mb/s",
                (unsigned long long)out.sent, (unsigned long long)out.failed, (unsigned long long)out.delivered,
                (double)span / plat::kSec, out.goodput_mbps);
  Note("traffic", text);
  return out;
}

}  // namespace kvhost
