// Node table: reference-counted peer records in a list and 32 hash buckets under an NDIS
// read-write lock.
#include "net80211/ieee80211_node.h"

#include <cstring>

#include "kyr/winvista/kyr_hw.h"
#include "net80211/ieee80211_var.h"
#include "winvista/mp_alloc.h"
#include "winvista/mp_wbuf.h"

namespace {

class TableLock {
 public:
  TableLock(ieee80211_node_table* nt, bool write) : nt_(nt) {
    NdisAcquireReadWriteLock(&nt_->nt_lock, write ? TRUE : FALSE, &state_);
  }
  ~TableLock() { NdisReleaseReadWriteLock(&nt_->nt_lock, &state_); }
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;

 private:
  ieee80211_node_table* nt_;
  LOCK_STATE state_;
};

// Takes the node out of the table's list and its bucket. Write lock held.
void node_unlink_lists(ieee80211_node_table* nt, ieee80211_node* ni) {
  if (ni->ni_list_next != nullptr)
    ni->ni_list_next->ni_list_prev = ni->ni_list_prev;
  else
    nt->nt_tail = ni->ni_list_prev;
  *ni->ni_list_prev = ni->ni_list_next;

  if (ni->ni_hash_next != nullptr) ni->ni_hash_next->ni_hash_prev = ni->ni_hash_prev;
  *ni->ni_hash_prev = ni->ni_hash_next;

  ni->ni_list_next = nullptr;
  ni->ni_list_prev = nullptr;
  ni->ni_hash_next = nullptr;
  ni->ni_hash_prev = nullptr;
  ni->ni_table = nullptr;
}

// Drops the table's reference and takes the node out of the table. Write lock held. True when
// that was the last reference: the caller frees the node (after releasing the lock if it can).
bool node_unlink_keep(ieee80211_node_table* nt, ieee80211_node* ni) {
  if (ni->ni_table != nt) return false;
  const bool last = ieee80211_node_decref(&ni->ni_refcnt);
  node_unlink_lists(nt, ni);
  return last;
}

}  // namespace

ieee80211_node_table* ieee80211_node_table_init(ieee80211_ic* ic, ieee80211_node_table* nt) {
  nt->nt_ic = ic;
  NdisInitializeReadWriteLock(&nt->nt_lock);
  nt->nt_node = nullptr;
  nt->nt_tail = &nt->nt_node;
  std::memset(nt->nt_hash, 0, sizeof(nt->nt_hash));
  return nt;
}

ieee80211_node_table* ieee80211_node_attach(ieee80211_ic* ic) { return ieee80211_node_table_init(ic, &ic->ic_sta); }

void ieee80211_node_detach(ieee80211_ic* ic) { ieee80211_node_table_free_all(&ic->ic_sta); }

void ieee80211_node_take_radio_defaults(ieee80211_node* ni) {
  ieee80211_ic* ic = ni->ni_ic;
  ni->ni_intval = ic->ic_intval;
  ieee80211_node_set_chan(ic, ni);
  ni->ni_txpower = ic->ic_txpowlimit;
  ni->ni_chwidth = ic->ic_cwm_width;
}

ieee80211_node* ieee80211_node_alloc_for(ieee80211_vap* vap, const UCHAR* mac, kyr_vap* kv) {
  ieee80211_ic* ic = vap->iv_ic;
  auto* ni = static_cast<ieee80211_node*>(MpAllocTracked(ieee80211_ic_to_handle(ic), sizeof(ieee80211_node),
                                                          MP_TAG_NET80211, MP_PRIORITY_NORMAL,
                                                          "net80211\\ieee80211_node", __LINE__, 0));
  if (ni == nullptr) {
    kyr_debug_print("Can't create an node\n");
    return nullptr;
  }
  std::memset(ni, 0, sizeof(*ni));
  ni->ni_vap = vap;
  ni->ni_ic = ic;
  std::memcpy(ni->ni_macaddr, mac, IEEE80211_ADDR_LEN);
  ieee80211_node_take_radio_defaults(ni);
  ieee80211_key_reset(vap, &ni->ni_ucastkey, IEEE80211_KEYIX_NONE);
  ieee80211_key_reset(vap, &ni->ni_ucastkey2, IEEE80211_KEYIX_NONE);
  for (ieee80211_key& k : ni->ni_persta_keys) ieee80211_key_reset(vap, &k, IEEE80211_KEYIX_NONE);
  ni->ni_assoc_state = 1;  // unauthenticated and unassociated

  ni->ni_kyr = kyr_node_alloc_for(ni, kv);
  if (ni->ni_kyr == nullptr) {
    kyr_debug_print("Can't create an underlying node\n");
    MpFreeTracked(ni);
    return nullptr;
  }
  return ni;
}

ieee80211_node* ieee80211_node_alloc(ieee80211_vap* vap, const UCHAR* mac) {
  return ieee80211_node_alloc_for(vap, mac, vap->iv_kyr);
}

ieee80211_node* ieee80211_node_create(ieee80211_node_table* nt, ieee80211_vap* vap, const UCHAR* mac) {
  ieee80211_node* ni = ieee80211_node_alloc(vap, mac);
  if (ni == nullptr) return nullptr;
  InterlockedIncrement(&ni->ni_refcnt);  // the table's reference

  TableLock lock(nt, true);
  ni->ni_list_next = nullptr;
  ni->ni_list_prev = nt->nt_tail;
  *nt->nt_tail = ni;
  nt->nt_tail = &ni->ni_list_next;

  ieee80211_node** bucket = &nt->nt_hash[IEEE80211_NODE_HASH(ni->ni_macaddr)];
  ni->ni_hash_next = *bucket;
  if (*bucket != nullptr) (*bucket)->ni_hash_prev = &ni->ni_hash_next;
  *bucket = ni;
  ni->ni_hash_prev = bucket;
  ni->ni_table = nt;
  return ni;
}

ieee80211_node* ieee80211_ref_node(ieee80211_node* ni) {
  InterlockedIncrement(&ni->ni_refcnt);
  return ni;
}

BOOLEAN ieee80211_node_decref(volatile LONG* refcnt) { return InterlockedDecrement(refcnt) == 0 ? TRUE : FALSE; }

void ieee80211_node_release(ieee80211_node* ni) {
  ieee80211_node_table* nt = ni->ni_table;
  if (nt != nullptr) {
    bool last;
    {
      TableLock lock(nt, true);
      last = ieee80211_node_decref(&ni->ni_refcnt);
      // The node may have left the table between the test above and the lock.
      if (last && ni->ni_table == nt) node_unlink_lists(nt, ni);
    }
    if (last) ieee80211_node_reclaim(ni);
    return;
  }
  if (ieee80211_node_decref(&ni->ni_refcnt)) ieee80211_node_reclaim(ni);
}

ieee80211_node* ieee80211_node_unlink(ieee80211_node_table* nt, ieee80211_node* ni) {
  // The driver core's node free must not run under the table lock: the caller frees it.
  return node_unlink_keep(nt, ni) ? ni : nullptr;
}

void ieee80211_node_reclaim(ieee80211_node* ni) {
  // A node still in a table is taken out first; the caller holds that table's write lock.
  if (ni->ni_table != nullptr) node_unlink_lists(ni->ni_table, ni);
  kyr_node_free(ni);
}

void ieee80211_node_free(ieee80211_node* ni) {
  kyr_node_cleanup(ni);
  if (ni->ni_rxfrag != nullptr) {
    MpWbufRelease(ni->ni_rxfrag);
    ni->ni_rxfrag = nullptr;
  }
  if (ni->ni_elems != nullptr) {
    MpFreeTracked(ni->ni_elems);
    ni->ni_elems = nullptr;
  }
  MpFreeTracked(ni);
}

ieee80211_node* ieee80211_node_cleanup(ieee80211_node* ni) {
  ieee80211_vap* vap = ni->ni_vap;
  if (ni->ni_ucastkey.wk_installed) ieee80211_crypto_key_delete(vap, &ni->ni_ucastkey, ni);
  if (ni->ni_ucastkey2.wk_installed) ieee80211_crypto_key_delete(vap, &ni->ni_ucastkey2, ni);
  for (ieee80211_key& k : ni->ni_persta_keys)
    if (k.wk_installed) ieee80211_crypto_key_delete(vap, &k, ni);
  ni->ni_associd = 0;
  return ni;
}

void ieee80211_node_leave(ieee80211_node* ni) {
  ieee80211_ic* ic = ni->ni_ic;
  if (ieee80211_ic_test_flags_ext(ic, IEEE80211_FEXT_COUNTRY_AP)) ieee80211_set_country(ic, nullptr);
  ieee80211_node_table* nt = ni->ni_table;
  if (nt != nullptr) {
    // Out of the table before its keys go, with a reference of ours over the cleanup: a key
    // install that ends meanwhile finds the node gone and takes its key back.
    InterlockedIncrement(&ni->ni_refcnt);
    TableLock lock(nt, true);
    node_unlink_keep(nt, ni);  // drops the table's reference; nothing when another path took it out
  }
  kyr_node_cleanup(ni);
  ieee80211_node_release(ni);  // ours, or the caller's for a node already out of the table
}

void ieee80211_node_table_free_nodes(ieee80211_node_table* nt, ieee80211_vap* vap) {
  // Nodes whose last reference went are chained through their (now unused) list link and
  // freed once the lock is released, so the driver core's node free runs without it.
  ieee80211_node* dead = nullptr;
  {
    TableLock lock(nt, true);
    ieee80211_node* next;
    for (ieee80211_node* ni = nt->nt_node; ni != nullptr; ni = next) {
      next = ni->ni_list_next;
      if ((vap == nullptr || ni->ni_vap == vap) && node_unlink_keep(nt, ni)) {
        ni->ni_list_next = dead;
        dead = ni;
      }
    }
  }
  while (dead != nullptr) {
    ieee80211_node* ni = dead;
    dead = ni->ni_list_next;
    ni->ni_list_next = nullptr;
    ieee80211_node_reclaim(ni);
  }
}

void ieee80211_node_table_free_all(ieee80211_node_table* nt) { ieee80211_node_table_free_nodes(nt, nullptr); }

void ieee80211_vap_free_nodes(ieee80211_vap* vap) {
  ieee80211_node_table_free_nodes(&vap->iv_ic->ic_sta, vap);
  ieee80211_node* bss = vap->iv_bss;
  vap->iv_bss = nullptr;
  if (bss != nullptr) ieee80211_node_release(bss);
}

void ieee80211_node_release_rxfrags(ieee80211_ic* ic) {
  ieee80211_node_table* nt = &ic->ic_sta;
  // One chain at a time is taken off under the write lock and given back after it.
  for (;;) {
    wbuf* held = nullptr;
    {
      TableLock lock(nt, true);
      for (ieee80211_node* ni = nt->nt_node; ni != nullptr && held == nullptr; ni = ni->ni_list_next) {
        held = ni->ni_rxfrag;
        ni->ni_rxfrag = nullptr;
      }
      for (ieee80211_vap* vap = ic->ic_vaps; vap != nullptr && held == nullptr; vap = vap->iv_next) {
        if (vap->iv_bss == nullptr) continue;
        held = vap->iv_bss->ni_rxfrag;
        vap->iv_bss->ni_rxfrag = nullptr;
      }
    }
    if (held == nullptr) return;
    MpWbufRelease(held);
  }
}

ieee80211_node* ieee80211_find_node_locked(ieee80211_node_table* nt, const UCHAR* mac) {
  for (ieee80211_node* ni = nt->nt_hash[IEEE80211_NODE_HASH(mac)]; ni != nullptr; ni = ni->ni_hash_next) {
    if (IEEE80211_ADDR_EQ(ni->ni_macaddr, mac)) return ieee80211_ref_node(ni);
  }
  return nullptr;
}

ieee80211_node* ieee80211_find_node(ieee80211_node_table* nt, const UCHAR* mac) {
  TableLock lock(nt, false);
  return ieee80211_find_node_locked(nt, mac);
}

ieee80211_node* ieee80211_find_txnode(ieee80211_vap* vap, const UCHAR* dest) {
  ieee80211_ic* ic = vap->iv_ic;
  ieee80211_node_table* nt = &ic->ic_sta;
  TableLock lock(nt, false);
  if (ic->ic_opmode == IEEE80211_OPMODE_STATION || IEEE80211_IS_MULTICAST(dest))
    return vap->iv_bss != nullptr ? ieee80211_ref_node(vap->iv_bss) : nullptr;
  if (ic->ic_opmode == IEEE80211_OPMODE_IBSS) return ieee80211_find_node_locked(nt, dest);
  return nullptr;
}

ieee80211_node* ieee80211_find_rxnode(ieee80211_ic* ic, const UCHAR* wh) {
  constexpr UCHAR kTypeMask = 0x0C, kTypeCtl = 0x04, kSubtypeMask = 0xF0, kSubtypePsPoll = 0xA0;
  const bool ctl = (wh[0] & kTypeMask) == kTypeCtl;
  const UCHAR* addr = (ctl && (wh[0] & kSubtypeMask) != kSubtypePsPoll) ? wh + 4 : wh + 10;
  ieee80211_node_table* nt = &ic->ic_sta;
  TableLock lock(nt, false);
  return ieee80211_find_node_locked(nt, addr);
}

void ieee80211_iterate_nodes(ieee80211_ic* ic, ieee80211_iter_func f, void* arg) {
  ieee80211_node_table* nt = &ic->ic_sta;
  TableLock lock(nt, false);
  for (ieee80211_node* ni = nt->nt_node; ni != nullptr; ni = ni->ni_list_next) f(arg, ni);
}

USHORT ieee80211_node_intval(const ieee80211_node* ni) { return ni->ni_intval; }
