// Peer records (nodes) and the node table of the radio record.
#pragma once

#include <platform/ndis_core.h>
#include <platform/nt.h>

#include "net80211/ieee80211_channel.h"
#include "net80211/ieee80211_crypto.h"

struct wbuf;
struct kyr_node;
struct ieee80211_ic;
struct ieee80211_vap;
struct ieee80211_node_table;

constexpr int IEEE80211_ADDR_LEN = 6;
constexpr int IEEE80211_NWID_LEN = 32;
constexpr int IEEE80211_NODE_HASHSIZE = 32;
constexpr int IEEE80211_NUM_TID = 16;
constexpr int IEEE80211_RXSEQ_SLOTS = 18;  // 16 TIDs, non-QoS data, management

inline int IEEE80211_NODE_HASH(const UCHAR* mac) { return mac[5] & (IEEE80211_NODE_HASHSIZE - 1); }

// Node flags.
enum : USHORT {
  IEEE80211_NODE_QOS = 0x0002,
  IEEE80211_NODE_HT = 0x0008,
  IEEE80211_NODE_UAPSD = 0x0040,
};

// Element flags.
enum : USHORT {
  IEEE80211_NODE_ELEM_WME = 0x0002,
};

struct ieee80211_node {
  ieee80211_node* ni_list_next;
  ieee80211_node** ni_list_prev;  // the pointer that points at this node in the list
  ieee80211_node* ni_hash_next;
  ieee80211_node** ni_hash_prev;  // the pointer that points at this node in its bucket
  kyr_node* ni_kyr;               // driver-core extension; never NULL in a live node
  ieee80211_node_table* ni_table;  // owning table, NULL outside any table
  ieee80211_vap* ni_vap;
  ieee80211_ic* ni_ic;
  volatile LONG ni_refcnt;
  USHORT ni_flags;  // IEEE80211_NODE_*
  UCHAR ni_vendor_cap;
  USHORT ni_associd;
  USHORT ni_txpower;
  UCHAR ni_cc[3];  // country string of the peer's Country element
  UCHAR* ni_elems;  // private copy of the peer's elements, NULL when none
  USHORT ni_elems_len;
  USHORT ni_txseqs[IEEE80211_NUM_TID];
  USHORT ni_txseq;
  USHORT ni_rxseqs[IEEE80211_RXSEQ_SLOTS];
  ULONGLONG ni_rxfragstamp;
  wbuf* ni_rxfrag;
  ieee80211_key ni_ucastkey;
  ieee80211_key ni_ucastkey2;
  ieee80211_key ni_persta_keys[IEEE80211_WEP_NKID];
  USHORT ni_htcap;
  USHORT ni_maxampdu;
  UCHAR ni_mpdudensity;
  ULONG ni_chwidth;  // 0 = 20 MHz, 1 = 40 MHz
  ULONGLONG ni_last_seen;  // system time
  ULONG ni_probe_count;
  UCHAR ni_macaddr[IEEE80211_ADDR_LEN];
  UCHAR ni_bssid[IEEE80211_ADDR_LEN];
  ULONGLONG ni_tstamp;
  USHORT ni_intval;
  USHORT ni_capinfo;
  USHORT ni_elem_flags;  // IEEE80211_NODE_ELEM_*
  UCHAR ni_esslen;
  UCHAR ni_essid[IEEE80211_NWID_LEN];
  ieee80211_rateset ni_rates;
  ieee80211_rateset ni_htrates;
  ieee80211_channel* ni_chan;
  UCHAR ni_erp;
  ULONG ni_holdoff;
  UCHAR ni_dtim_period;
  UCHAR ni_dtim_count;
  USHORT ni_lintval;
  UCHAR ni_minrate;
  LONG ni_assoc_state;  // DOT11_ASSOCIATION_STATE
};

struct ieee80211_node_table {
  ieee80211_ic* nt_ic;
  NDIS_RW_LOCK nt_lock;  // list, buckets and every member's ni_table
  ieee80211_node* nt_node;   // list head
  ieee80211_node** nt_tail;  // last node's ni_list_next, or &nt_node when empty
  ieee80211_node* nt_hash[IEEE80211_NODE_HASHSIZE];
};

// Table and life.
ieee80211_node_table* ieee80211_node_attach(ieee80211_ic* ic);
ieee80211_node_table* ieee80211_node_table_init(ieee80211_ic* ic, ieee80211_node_table* nt);
void ieee80211_node_detach(ieee80211_ic* ic);
ieee80211_node* ieee80211_node_alloc(ieee80211_vap* vap, const UCHAR* mac);
ieee80211_node* ieee80211_node_create(ieee80211_node_table* nt, ieee80211_vap* vap, const UCHAR* mac);
ieee80211_node* ieee80211_ref_node(ieee80211_node* ni);
BOOLEAN ieee80211_node_decref(volatile LONG* refcnt);
void ieee80211_node_release(ieee80211_node* ni);
void ieee80211_node_unlink(ieee80211_node_table* nt, ieee80211_node* ni);  // write lock held
void ieee80211_node_reclaim(ieee80211_node* ni);
void ieee80211_node_free(ieee80211_node* ni);
ieee80211_node* ieee80211_node_cleanup(ieee80211_node* ni);
void ieee80211_node_leave(ieee80211_node* ni);
void ieee80211_node_table_free_nodes(ieee80211_node_table* nt, ieee80211_vap* vap);
void ieee80211_node_table_free_all(ieee80211_node_table* nt);
void ieee80211_vap_free_nodes(ieee80211_vap* vap);

// Lookup and iteration.
ieee80211_node* ieee80211_find_node_locked(ieee80211_node_table* nt, const UCHAR* mac);
ieee80211_node* ieee80211_find_node(ieee80211_node_table* nt, const UCHAR* mac);
ieee80211_node* ieee80211_find_txnode(ieee80211_vap* vap, const UCHAR* dest);
ieee80211_node* ieee80211_find_rxnode(ieee80211_ic* ic, const UCHAR* wh);
typedef void (*ieee80211_iter_func)(void* arg, ieee80211_node* ni);
void ieee80211_iterate_nodes(ieee80211_ic* ic, ieee80211_iter_func f, void* arg);
USHORT ieee80211_node_intval(const ieee80211_node* ni);

// Node set-up, join and merge (built with the join code).
void ieee80211_node_set_chan(ieee80211_ic* ic, ieee80211_node* ni);
NTSTATUS ieee80211_vap_create_bss(ieee80211_vap* vap);
NTSTATUS ieee80211_reset_bss(ieee80211_vap* vap);

inline int IEEE80211_IS_MULTICAST(const UCHAR* addr) { return addr[0] & 0x01; }
inline int IEEE80211_ADDR_EQ(const UCHAR* a, const UCHAR* b) {
  for (int i = 0; i < IEEE80211_ADDR_LEN; ++i)
    if (a[i] != b[i]) return 0;
  return 1;
}
