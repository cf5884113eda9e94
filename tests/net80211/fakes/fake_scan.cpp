// Fakes of the scan engine's hooks, the scan entries over the BSS list and the protocol utilities
// of the interface state machine, as the management frames call them.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "fakes/fake_world.h"
#include "net80211/ieee80211_hw.h"
#include "net80211/ieee80211_ie.h"
#include "net80211/ieee80211_proto.h"
#include "net80211/ieee80211_scan.h"
#include "net80211/ieee80211_scan_entry.h"
#include "winvista/mp_wbuf.h"

using fake::world;

namespace {

fake::ScanEntry* entry_of(STA_BSS_ENTRY* se) { return reinterpret_cast<fake::ScanEntry*>(se); }

bool well_formed(const UCHAR* p, const UCHAR* end) {
  while (end - p >= 2) {
    if (p + 2 + p[1] > end) return false;
    p += 2 + p[1];
  }
  return true;
}

const UCHAR* find(STA_BSS_ENTRY* se, UCHAR id, const UCHAR* oui = nullptr, UCHAR type = 0, int min_len = 0) {
  const UCHAR* p = se->Ies;
  const UCHAR* end = p + se->IesLength;
  while (end - p >= 2 && p + 2 + p[1] <= end) {
    const bool vendor_ok = oui == nullptr || (p[1] >= 4 && std::memcmp(p + 2, oui, 3) == 0 && p[5] == type);
    if (p[0] == id && vendor_ok && p[1] >= min_len) return p;
    p += 2 + p[1];
  }
  return nullptr;
}

ULONGLONG le64(const UCHAR* p) {
  ULONGLONG v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

// ---- protocol utilities ----
void ieee80211_sort_rates(ieee80211_rateset* rs) {
  std::stable_sort(rs->rs_rates, rs->rs_rates + rs->rs_nrates,
                   [](UCHAR a, UCHAR b) { return (a & IEEE80211_RATE_VAL) < (b & IEEE80211_RATE_VAL); });
}

void ieee80211_intersect_rates(const ieee80211_rateset* a, const ieee80211_rateset* b, ieee80211_rateset* out) {
  ieee80211_rateset r{};
  for (int i = 0; i < a->rs_nrates; ++i)
    for (int j = 0; j < b->rs_nrates; ++j)
      if ((a->rs_rates[i] & IEEE80211_RATE_VAL) == (b->rs_rates[j] & IEEE80211_RATE_VAL)) {
        r.rs_rates[r.rs_nrates++] = a->rs_rates[i];
        break;
      }
  *out = r;
}

int ieee80211_check_basic_rates(const ieee80211_rateset* rs, const ieee80211_rateset* peer) {
  for (int i = 0; i < rs->rs_nrates; ++i) {
    if (!(rs->rs_rates[i] & IEEE80211_RATE_BASIC)) continue;
    bool found = false;
    for (int j = 0; j < peer->rs_nrates; ++j)
      if ((peer->rs_rates[j] & IEEE80211_RATE_VAL) == (rs->rs_rates[i] & IEEE80211_RATE_VAL)) found = true;
    if (!found) return 0;
  }
  return 1;
}

int ieee80211_rate_check_stub(ieee80211_node*, void*) { return 1; }

void ieee80211_set_shortslot(ieee80211_ic* ic, int on) {
  world().shortslot_calls.push_back(on);
  if (on)
    ic->ic_flags |= IEEE80211_F_SHSLOT;
  else
    ic->ic_flags &= ~static_cast<ULONG>(IEEE80211_F_SHSLOT);
}

void ieee80211_wme_update_if_enabled(ieee80211_vap*) { world().wme_updates++; }

const char* ieee80211_macaddr_string(const UCHAR* m) {
  static char buf[18];
  std::snprintf(buf, sizeof(buf), "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
  return buf;
}

// ---- scan engine ----
ULONG ieee80211_scan_tx_allowed(ieee80211_ic*) { return world().scan_tx_allowed; }
void ieee80211_scan_beacon_hook(ieee80211_ic*, ULONG count_beacon) { world().beacon_hooks.push_back(count_beacon); }

// ---- scan entries: one entry per transmitter, refreshed by each frame ----
int ieee80211_find_update_matched_scan_entry(ieee80211_vap* vap, wbuf* wb, STA_BSS_ENTRY** out) {
  (void)vap;
  *out = nullptr;
  const UCHAR* wh = wb->data;
  const ULONG len = wb->len;
  if (len < 36 || world().scan_update_fails || !well_formed(wh + 36, wh + len)) return 0;
  fake::ScanEntry* fe = nullptr;
  for (auto& e : world().scan_entries)
    if (std::memcmp(e->e.TransmitterAddress, wh + 10, 6) == 0) fe = e.get();
  if (fe == nullptr) {
    world().scan_entries.push_back(std::make_unique<fake::ScanEntry>());
    fe = world().scan_entries.back().get();
  }
  STA_BSS_ENTRY* se = &fe->e;
  fe->body = std::vector<UCHAR>(wh + 24, wh + len);  // a fresh block of exactly the body: reads past it are caught
  std::memcpy(se->TransmitterAddress, wh + 10, 6);
  std::memcpy(se->Bssid, wh + 16, 6);
  se->Timestamp = le64(fe->body.data());
  se->BeaconPeriod = static_cast<USHORT>(fe->body[8] | (fe->body[9] << 8));
  se->CapabilityInformation = static_cast<USHORT>(fe->body[10] | (fe->body[11] << 8));
  se->Buffer = fe->body.data();
  se->BodyLength = static_cast<ULONG>(fe->body.size());
  se->Ies = fe->body.data() + 12;
  se->IesLength = static_cast<ULONG>(fe->body.size() - 12);
  se->Channel = 0;
  se->PhyType = find(se, IEEE80211_ELEMID_ERP) != nullptr ? 6 : 5;
  const UCHAR* ssid = find(se, IEEE80211_ELEMID_SSID);
  const bool empty = ssid == nullptr || ssid[1] == 0 || ssid[1] > 32;
  if (!empty) {
    se->SsidLength = ssid[1];
    std::memcpy(se->Ssid, ssid + 2, ssid[1]);
  }
  if (se->SsidLength == 0) return 1;
  fe->refs++;
  world().scan_entry_refs++;
  *out = se;
  return 1;
}

void ieee80211_release_scan_entry(STA_BSS_ENTRY* se) {
  entry_of(se)->refs--;
  world().scan_entry_refs--;
}

const UCHAR* ieee80211_scan_entry_macaddr(STA_BSS_ENTRY* se) { return se->TransmitterAddress; }
const UCHAR* ieee80211_scan_entry_bssid(STA_BSS_ENTRY* se) { return se->Bssid; }
USHORT ieee80211_scan_entry_capinfo(STA_BSS_ENTRY* se) { return se->CapabilityInformation; }
USHORT ieee80211_scan_entry_intval(STA_BSS_ENTRY* se) { return se->BeaconPeriod; }
ULONGLONG ieee80211_scan_entry_tstamp(STA_BSS_ENTRY* se) { return se->Timestamp; }
const UCHAR* ieee80211_scan_entry_ies(STA_BSS_ENTRY* se) { return se->Ies; }
USHORT ieee80211_scan_entry_ielen(STA_BSS_ENTRY* se) { return static_cast<USHORT>(se->IesLength); }

void ieee80211_scan_entry_ssid(STA_BSS_ENTRY* se, UCHAR* ssid, UCHAR* len) {
  if (se->SsidLength == 0) return;
  std::memcpy(ssid, se->Ssid, se->SsidLength);
  *len = static_cast<UCHAR>(se->SsidLength);
}

ieee80211_channel* ieee80211_scan_entry_channel(ieee80211_ic* ic, STA_BSS_ENTRY* se) {
  int n = se->Channel;
  if (n == 0) {
    const UCHAR* ds = find(se, IEEE80211_ELEMID_DSPARMS);
    n = (ds != nullptr && ds[1] == 1) ? ds[2] : ic->ic_curchan->chan_ieee;
  }
  if (n == 0) return nullptr;
  const bool ht = find(se, IEEE80211_ELEMID_HTCAP) != nullptr ||
                  find(se, IEEE80211_ELEMID_VENDOR, IEEE80211_HTVENDOR_OUI, IEEE80211_HTVENDOR_CAP_TYPE) != nullptr;
  const ULONG modes[] = {ht ? ULONG{IEEE80211_MODE_11NG_HT20} : ULONG{IEEE80211_MODE_AUTO},
                         se->PhyType == 6 ? ULONG{IEEE80211_MODE_11G} : ULONG{IEEE80211_MODE_AUTO}, IEEE80211_MODE_AUTO};
  for (ULONG m : modes) {
    if (m != IEEE80211_MODE_AUTO && !(ic->ic_modecaps & (1u << m))) continue;
    if (ieee80211_channel* c = Hw11FindChannelByMode(ic, n, m)) return c;
  }
  return nullptr;
}

UCHAR ieee80211_scan_entry_erp(STA_BSS_ENTRY* se) {
  const UCHAR* erp = find(se, IEEE80211_ELEMID_ERP, nullptr, 0, 1);
  return (se->PhyType == 6 && erp != nullptr) ? erp[2] : 0;
}

const UCHAR* ieee80211_scan_entry_rates(STA_BSS_ENTRY* se) {
  const UCHAR* r = find(se, IEEE80211_ELEMID_RATES);
  return (r != nullptr && r[1] <= IEEE80211_RATE_MAXSIZE) ? r : nullptr;
}
const UCHAR* ieee80211_scan_entry_xrates(STA_BSS_ENTRY* se) { return find(se, IEEE80211_ELEMID_XRATES); }
const UCHAR* ieee80211_scan_entry_country(STA_BSS_ENTRY* se) { return find(se, IEEE80211_ELEMID_COUNTRY, nullptr, 0, 3); }
const UCHAR* ieee80211_scan_entry_quiet(STA_BSS_ENTRY* se) { return find(se, IEEE80211_ELEMID_QUIET); }
const UCHAR* ieee80211_scan_entry_csa(STA_BSS_ENTRY* se) { return find(se, IEEE80211_ELEMID_CHANSWITCHANN); }
const UCHAR* ieee80211_scan_entry_tim(STA_BSS_ENTRY* se) { return find(se, IEEE80211_ELEMID_TIM); }

const UCHAR* ieee80211_scan_entry_vendor_caps(STA_BSS_ENTRY* se) {
  const UCHAR* p = se->Ies;
  const UCHAR* end = p + se->IesLength;
  while (end - p >= 2 && p + 2 + p[1] <= end) {
    if (p[0] == IEEE80211_ELEMID_VENDOR && ieee80211_is_vendor_caps_ie(p)) return p;
    p += 2 + p[1];
  }
  return nullptr;
}

const UCHAR* ieee80211_scan_entry_wme(STA_BSS_ENTRY* se) {
  return find(se, IEEE80211_ELEMID_VENDOR, IEEE80211_WME_OUI, IEEE80211_WME_OUI_TYPE);
}

const UCHAR* ieee80211_scan_entry_htcap_body(ieee80211_vap* vap, STA_BSS_ENTRY* se) {
  if (vap->iv_ht_dup_ie)
    if (const UCHAR* e = find(se, IEEE80211_ELEMID_HTCAP, nullptr, 0, IEEE80211_HTCAP_BODY_LEN)) return e + 2;
  const UCHAR* v = find(se, IEEE80211_ELEMID_VENDOR, IEEE80211_HTVENDOR_OUI, IEEE80211_HTVENDOR_CAP_TYPE,
                        IEEE80211_HTCAP_BODY_LEN + 4);
  return v != nullptr ? v + 6 : nullptr;
}

const UCHAR* ieee80211_scan_entry_htinfo_body(ieee80211_vap* vap, STA_BSS_ENTRY* se) {
  if (vap->iv_ht_dup_ie)
    if (const UCHAR* e = find(se, IEEE80211_ELEMID_HTINFO, nullptr, 0, IEEE80211_HTINFO_BODY_LEN)) return e + 2;
  const UCHAR* v = find(se, IEEE80211_ELEMID_VENDOR, IEEE80211_HTVENDOR_OUI, IEEE80211_HTVENDOR_INFO_TYPE,
                        IEEE80211_HTINFO_BODY_LEN + 4);
  return v != nullptr ? v + 6 : nullptr;
}

// ---- power save ----
void ieee80211_pwrsave_tim_unicast(ieee80211_ic*) { world().tim_unicast++; }
void ieee80211_pwrsave_tim_mcast(ieee80211_ic*) { world().tim_mcast++; }
