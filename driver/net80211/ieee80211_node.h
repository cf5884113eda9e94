// Peer records (nodes) and the node table of the radio record.
#pragma once

#include <platform/ndis_core.h>
#include <platform/nt.h>

#include "net80211/ieee80211_channel.h"
#include "net80211/ieee80211_crypto.h"

struct wbuf;
struct kyr_node;
struct kyr_vap;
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
  ULONG ni_maxampdu;  // bytes: 1 << (13 + exponent), up to 65,536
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
  ULONG ni_txrate;      // transmit rate index
  ULONG ni_txratecode;  // current transmit rate code, kept by the driver core
  LONG ni_assoc_state;  // DOT11_ASSOCIATION_STATE
  USHORT ni_vendor_capword;  // capability word of the vendor capability element we send for it
  LONG ni_rssi;              // RSSI of the last management frame heard from the peer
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
// A node of the interface whose driver-core part is kv: the one the interface will have when kv is
// not its own yet (the BSS node of an interface being made).
ieee80211_node* ieee80211_node_alloc_for(ieee80211_vap* vap, const UCHAR* mac, kyr_vap* kv);
// The radio's present beacon period, BSS channel and rates, transmit power and channel width.
void ieee80211_node_take_radio_defaults(ieee80211_node* ni);
ieee80211_node* ieee80211_node_create(ieee80211_node_table* nt, ieee80211_vap* vap, const UCHAR* mac);
ieee80211_node* ieee80211_ref_node(ieee80211_node* ni);
BOOLEAN ieee80211_node_decref(volatile LONG* refcnt);
void ieee80211_node_release(ieee80211_node* ni);
// Write lock held: the table's reference goes and the node leaves the table. Returns the node
// when that was its last reference: the caller frees it (ieee80211_node_reclaim) once the lock
// is released. NULL otherwise.
[[nodiscard]] ieee80211_node* ieee80211_node_unlink(ieee80211_node_table* nt, ieee80211_node* ni);
void ieee80211_node_reclaim(ieee80211_node* ni);
void ieee80211_node_free(ieee80211_node* ni);
ieee80211_node* ieee80211_node_cleanup(ieee80211_node* ni);
void ieee80211_node_leave(ieee80211_node* ni);
void ieee80211_node_table_free_nodes(ieee80211_node_table* nt, ieee80211_vap* vap);
void ieee80211_node_table_free_all(ieee80211_node_table* nt);
void ieee80211_vap_free_nodes(ieee80211_vap* vap);
// Gives back the partly reassembled frame every node of the radio record holds (the table's
// nodes and each interface's BSS node), so that none outlives the receive buffers it came from.
void ieee80211_node_release_rxfrags(ieee80211_ic* ic);

// Lookup and iteration.
ieee80211_node* ieee80211_find_node_locked(ieee80211_node_table* nt, const UCHAR* mac);
ieee80211_node* ieee80211_find_node(ieee80211_node_table* nt, const UCHAR* mac);
ieee80211_node* ieee80211_find_txnode(ieee80211_vap* vap, const UCHAR* dest);
ieee80211_node* ieee80211_find_rxnode(ieee80211_ic* ic, const UCHAR* wh);
typedef void (*ieee80211_iter_func)(void* arg, ieee80211_node* ni);
void ieee80211_iterate_nodes(ieee80211_ic* ic, ieee80211_iter_func f, void* arg);
USHORT ieee80211_node_intval(const ieee80211_node* ni);

// Node set-up from scan entries, join, ad hoc start and merge, neighbours and peers.
typedef struct _STA_BSS_ENTRY STA_BSS_ENTRY, *PSTA_BSS_ENTRY;

constexpr USHORT IEEE80211_BINTVAL_MIN = 25;
constexpr USHORT IEEE80211_BINTVAL_MAX = 500;

void ieee80211_node_set_chan(ieee80211_ic* ic, ieee80211_node* ni);
void ieee80211_copy_node_state(ieee80211_node* dst, const ieee80211_node* src);
// 0, STATUS_UNSUCCESSFUL (the entry has no usable channel) or STATUS_INSUFFICIENT_RESOURCES.
NTSTATUS ieee80211_node_from_scan_entry(ieee80211_node* ni, STA_BSS_ENTRY* se);
// The node becomes its interface's BSS node, taking over the caller's reference.
NTSTATUS ieee80211_set_bss_node(ieee80211_node* ni);
NTSTATUS ieee80211_sta_join(ieee80211_vap* vap, STA_BSS_ENTRY* se);
NTSTATUS ieee80211_create_ibss(ieee80211_vap* vap, const UCHAR* bssid, const UCHAR* ssid, ULONG ssid_len);
NTSTATUS ieee80211_ibss_merge_node(ieee80211_vap* vap, ieee80211_node* other);
BOOLEAN ieee80211_match_ibss(ieee80211_vap* vap, const ieee80211_node* ni);
int ieee80211_ibss_merge(ieee80211_node* ni);
// The refreshed node of the entry's transmitter, or NULL; the caller gets no reference.
ieee80211_node* ieee80211_add_neighbor(ieee80211_node* ni, STA_BSS_ENTRY* se);
// A new peer in the table, or NULL; the caller gets no reference.
ieee80211_node* ieee80211_add_ibss_peer(ieee80211_vap* vap, const UCHAR* mac);
// A node outside the table with one reference for the caller, or NULL.
ieee80211_node* ieee80211_tmp_node(ieee80211_vap* vap, const UCHAR* mac);
NTSTATUS ieee80211_reset_bss(ieee80211_vap* vap);
NTSTATUS ieee80211_vap_create_bss(ieee80211_vap* vap);

inline int IEEE80211_IS_MULTICAST(const UCHAR* addr) { return addr[0] & 0x01; }
inline int IEEE80211_ADDR_EQ(const UCHAR* a, const UCHAR* b) {
  for (int i = 0; i < IEEE80211_ADDR_LEN; ++i)
    if (a[i] != b[i]) return 0;
  return 1;
}
