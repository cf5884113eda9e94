// The radio record (ieee80211_ic) and the virtual interface (ieee80211_vap).
#pragma once

#include <platform/ndis_core.h>
#include <platform/nt.h>

#include "net80211/ieee80211_channel.h"
#include "net80211/ieee80211_config.h"
#include "net80211/ieee80211_crypto.h"
#include "net80211/ieee80211_node.h"

struct kyr_softc;
struct kyr_vap;
struct hw11_context;
typedef struct _STA_CONTEXT STA_CONTEXT, *PSTA_CONTEXT;
typedef struct _MP_ADAPTER MP_ADAPTER, *PMP_ADAPTER;

// Operating modes.
enum : ULONG {
  IEEE80211_OPMODE_IBSS = 0,
  IEEE80211_OPMODE_STATION = 1,
  IEEE80211_OPMODE_AP = 6,
  IEEE80211_OPMODE_MONITOR = 8,
};

// Interface states.
enum : LONG {
  IEEE80211_STATE_INIT = 0,
  IEEE80211_STATE_SCAN = 1,
  IEEE80211_STATE_JOIN = 2,
  IEEE80211_STATE_AUTH = 3,
  IEEE80211_STATE_ASSOC = 4,
  IEEE80211_STATE_RUN = 5,
};

// Radio flags (ic_flags).
enum : ULONG {
  IEEE80211_F_PRIVACY = 0x00000010,
  IEEE80211_F_SHSLOT = 0x00000400,
  IEEE80211_F_PMGTON = 0x00000800,
  IEEE80211_F_WME = 0x00002000,
  IEEE80211_F_SHPREAMBLE = 0x00040000,
  IEEE80211_F_DATAPAD = 0x00080000,
  IEEE80211_F_USEPROT = 0x00100000,
  IEEE80211_F_USEBARKER = 0x00200000,
  IEEE80211_F_HIDESSID = 0x08000000,
  IEEE80211_F_WMEUPDATE = 0x20000000,
  IEEE80211_F_DOTH = 0x40000000,
  IEEE80211_F_CHANSWITCH = 0x80000000,
};

// Extended radio flags (ic_flags_ext).
enum : ULONG {
  IEEE80211_FEXT_COUNTRYIE = 0x00000002,
  IEEE80211_FEXT_SAFEMODE = 0x00001000,
  IEEE80211_FEXT_REGCLASS = 0x00002000,  // country set by request
  IEEE80211_FEXT_COUNTRY_AP = 0x00008000,  // country element in force (adopted from the AP)
  IEEE80211_FEXT_CSA_PENDING = 0x00010000,
  IEEE80211_FEXT_HTCAP = 0x00020000,
  IEEE80211_FEXT_HTPROT = 0x00080000,
};

// Capabilities (ic_caps); bit (1 << cipher) marks a cipher in hardware.
enum : ULONG {
  IEEE80211_C_WEP = 0x00000001,
  IEEE80211_C_TKIP = 0x00000002,
  IEEE80211_C_AES = 0x00000004,
  IEEE80211_C_AES_CCM = 0x00000008,
  IEEE80211_C_HT = 0x00000010,
  IEEE80211_C_CKIP = 0x00000020,
  IEEE80211_C_PMGT = 0x00000200,
  IEEE80211_C_SHSLOT = 0x00004000,
  IEEE80211_C_SHPREAMBLE = 0x00008000,
  IEEE80211_C_TKIPMIC = 0x00020000,
  IEEE80211_C_WME = 0x04000000,
  IEEE80211_C_WME_TKIPMIC = 0x10000000,
};

// Interface flag words kept for the tests other code makes of them; nothing sets them.
enum : ULONG {
  IEEE80211_VAP_F_COUNTERM = 0x04000000,  // TKIP countermeasures (iv_flags)
  IEEE80211_VAP_FEXT_UAPSD = 0x00000010,  // U-APSD (iv_flags_ext)
};

// Reset kinds of Hw11Reset.
enum : ULONG {
  HW11_RESET_ADAPTER = 4096,
  HW11_RESET_RADIO = 8192,
};

constexpr int IEEE80211_CHAN_BYTES = IEEE80211_CHAN_MAX / 8;
constexpr int IEEE80211_COUNTRY_IE_MAX = 254;
constexpr int IEEE80211_REGCLASSIDS_MAX = 10;
constexpr int IEEE80211_MODE_COUNTERS = 14;
constexpr int IEEE80211_WME_NUM_AC = 4;

// Per-mode frame counters (ic_mode_stats[mode][...]).
enum : int {
  IEEE80211_MSTAT_TX_FRAMES = 0,
  IEEE80211_MSTAT_TX_MCAST_FRAMES,
  IEEE80211_MSTAT_TX_FRAGMENTS,
  IEEE80211_MSTAT_TX_FAILED,
  IEEE80211_MSTAT_TX_RETRY,
  IEEE80211_MSTAT_TX_MULTI_RETRY,
  IEEE80211_MSTAT_TX_LIFETIME_EXCEEDED,
  IEEE80211_MSTAT_RX_FRAMES,
  IEEE80211_MSTAT_RX_MCAST_FRAMES,
  IEEE80211_MSTAT_RX_FRAGMENTS,
  IEEE80211_MSTAT_RX_LIFETIME_EXCEEDED,
  IEEE80211_MSTAT_RX_DUPLICATES,
  IEEE80211_MSTAT_RX_PROMISC_FRAMES,
  IEEE80211_MSTAT_RX_PROMISC_FRAGMENTS,
};

// Regulatory information the driver core reports (kyr_get_country_info).
struct ieee80211_regdomain_info {
  SHORT regdomain;      // of the hardware
  USHORT cur_regdomain;
  SHORT value2;
  SHORT value3;
  UCHAR is_11d;         // 802.11d capable
  char country[3];      // third letter 'O' outdoor or 'I' indoor
};

struct ieee80211_wme_acparams {
  UCHAR acp_aifsn;
  UCHAR acp_logcwmin;
  UCHAR acp_logcwmax;
  USHORT acp_txop;
  UCHAR acp_acm;
  UCHAR acp_noack;  // frames of this category are sent without acknowledgement
};

// WME state of the radio record. wme_params: the parameters the access point announced (records
// 0 best effort, 1 background, 2 video, 3 voice), wme_param_count the parameter-set count of the
// element they came from (IEEE80211_WME_COUNT_NONE before the first). wme_qosinfo and
// wme_adv_params: the set this radio advertises.
struct ieee80211_wme_state {
  ieee80211_wme_acparams wme_params[IEEE80211_WME_NUM_AC];
  UCHAR wme_qosinfo;
  ULONG wme_enabled;
  ULONG wme_update_count;
  UCHAR wme_param_count;
  ieee80211_wme_acparams wme_adv_params[IEEE80211_WME_NUM_AC];
  UCHAR wme_params_received;  // set with new parameters, cleared by the driver core's update
  UCHAR wme_band;             // 1 when the BSS channel is in the 5 GHz band
  ULONG wme_hw11;             // copy of a word of the Hw11 block
  ULONG wme_hipri_traffic;  // video and voice frames received and sent since the last beacon update
  ULONG wme_flags;          // IEEE80211_WME_F_*
  ULONG wme_hipri_switch_thresh;
  ULONG wme_hipri_switch_hysteresis;
};
constexpr ULONG IEEE80211_WME_F_AGGRMODE = 0x1;  // aggressive mode (beacon update's decision)
constexpr UCHAR IEEE80211_WME_COUNT_NONE = 0xFF;

struct ieee80211_ic {
  ULONG ic_dtm_test_mode;
  STA_CONTEXT* ic_owner;  // the station record that embeds this record
  hw11_context* ic_hw11;
  ieee80211_vap* ic_vaps;
  ieee80211_vap** ic_vaps_tail;
  ULONG ic_bcn_chan_check;
  ULONG ic_opmode;  // IEEE80211_OPMODE_*
  UCHAR ic_myaddr[IEEE80211_ADDR_LEN];
  ULONG ic_flags;
  ULONG ic_flags_ext;
  ULONG ic_caps;
  UCHAR ic_vendor_features;
  ieee80211_rateset ic_sup_rates[IEEE80211_MODE_MAX];
  ieee80211_rateset ic_op_rates[IEEE80211_MODE_MAX];
  ieee80211_rateset ic_ht_rates[IEEE80211_MODE_MAX];
  ieee80211_rateset ic_half_rates;     // half-rate (10 MHz) channels
  ieee80211_rateset ic_quarter_rates;  // quarter-rate (5 MHz) channels
  USHORT ic_modecaps;  // bit n: mode n has a channel; bit 0 always
  USHORT ic_curmode;
  USHORT ic_intval;      // beacon period, TU
  USHORT ic_lintval;     // listen interval, beacons
  USHORT ic_bmisstimeout;  // ms
  USHORT ic_txpowlimit;
  USHORT ic_htflags;
  USHORT ic_htcap;
  USHORT ic_htextcap;
  UCHAR ic_maxampdu;
  UCHAR ic_mpdudensity;
  ULONG ic_cwm_mode;
  UCHAR ic_cwm_extoffset;  // 1 above, 255 below, other none
  ULONG ic_cwm_extprotmode;
  ULONG ic_cwm_extprotspacing;
  ULONG ic_cwm_enable;
  ULONG ic_cwm_extbusythreshold;
  ULONG ic_cwm_width;  // 1 = 40 MHz
  ULONG ic_aggr_limit;
  ULONG ic_aggr_subframes;
  UCHAR ic_tx_chainmask;
  UCHAR ic_rx_chainmask;
  char ic_country[3];  // empty (all 0) when none
  USHORT ic_country_ie_band;  // IEEE80211_CHAN_2GHZ or IEEE80211_CHAN_5GHZ
  UCHAR ic_country_ie[IEEE80211_COUNTRY_IE_MAX];
  UCHAR ic_multi_domain_enabled;  // 802.11d
  ieee80211_regdomain_info ic_reg_info;
  LONG ic_nchans;
  ieee80211_channel ic_channels[IEEE80211_CHAN_MAX];
  UCHAR ic_chan_avail[IEEE80211_CHAN_BYTES];   // bit = IEEE number present
  UCHAR ic_chan_active[IEEE80211_CHAN_BYTES];  // copy of ic_chan_avail
  ieee80211_channel* ic_curchan;
  ieee80211_channel* ic_bsschan;
  ieee80211_channel* ic_prevchan;  // the channel the last turbo switch left
  ULONG ic_nregclass;
  UCHAR ic_regclassids[IEEE80211_REGCLASSIDS_MAX];
  ieee80211_node_table ic_sta;
  ieee80211_wme_state ic_wme;
  UCHAR ic_assoc_wme;
  UCHAR ic_assoc_5ghz;
  ULONG ic_assoc_ucast_cipher;
  USHORT ic_nonerpsta;
  USHORT ic_longslotsta;
  UCHAR ic_power_ref;
  UCHAR ic_chan_notify;  // value the driver core hands the hardware layer with a channel set
  UCHAR ic_chanswitch_count;
  UCHAR ic_chanswitch_ieee;
  ULONGLONG ic_mode_stats[IEEE80211_MODE_MAX][IEEE80211_MODE_COUNTERS];
  ULONG ic_packet_filter;
  UCHAR ic_wow_configured;
  ULONG ic_protmode;  // 1 CTS-to-self, 2 RTS/CTS
};

// Interface counters (plain increments).
struct ieee80211_vap_stats {
  // receive
  ULONG is_rx_badversion;
  ULONG is_rx_tooshort;
  ULONG is_rx_wrongbss;
  ULONG is_rx_dup;
  ULONG is_rx_wrongdir;
  ULONG is_rx_mcastecho;
  ULONG is_rx_notassoc;
  ULONG is_rx_noprivacy;
  ULONG is_rx_unencrypted;
  ULONG is_rx_wepfail;
  ULONG is_rx_decap;
  ULONG is_rx_mgtdiscard;
  ULONG is_rx_ctl;
  ULONG is_rx_beacon;
  ULONG is_rx_elem_missing;
  ULONG is_rx_elem_toobig;
  ULONG is_rx_elem_toosmall;
  ULONG is_rx_badchan;
  ULONG is_rx_nodealloc;
  ULONG is_rx_defrag;
  ULONG is_rx_demicfail;
  ULONG is_rx_decryptcrc;
  ULONG is_rx_ff;         // fast frames received
  ULONG is_rx_ff_badhdr;  // fast frames refused for a fast-frame header of another kind
  // transmit
  ULONG is_tx_nobuf;
  ULONG is_tx_nonode;
  ULONG is_tx_unknownmgt;
  ULONG is_tx_badcipher;
  ULONG is_tx_nodefkey;     // no default transmit key
  ULONG is_tx_noheadroom;   // headroom below the template's header
  ULONG is_tx_fragframes;
  ULONG is_tx_frags;
  // key framework
  ULONG is_crypto_nocipher;    // NONE-cipher transmit attempts
  ULONG is_crypto_setkey_cipher;  // key set refused by the template
  ULONG is_crypto_setkey_nokey;   // key set without a key-cache index
  ULONG is_crypto_delkey;      // key-cache delete failed
  ULONG is_crypto_badcipher;   // cipher index out of range
  ULONG is_crypto_nocipher_reg;  // cipher not registered
  ULONG is_crypto_attachfail;  // template attach failed
  ULONG is_crypto_swfallback;  // key-cache allocation failed, software fallback
  ULONG is_crypto_keyfail;     // key-cache allocation failed for a software key
  // cipher templates
  ULONG is_crypto_ctx_nomem;   // cipher-context allocation failed
  ULONG is_crypto_ccmp_sw;     // software CCMP operations
  ULONG is_crypto_tkipcm;      // TKIP countermeasures invoked
  // management input
  ULONG is_rx_ssidmismatch;    // probe request for another SSID
  ULONG is_rx_action;          // action frames received
  ULONG is_rx_auth_fail;       // malformed authentication frames
  ULONG is_rx_rstoobig;        // peer rate set cut at 30 rates
  ULONG is_ibss_nomerge;       // ad hoc merges refused
};

// Unicast or multicast MAC counters of the interface (128 bytes, 16 counters in this order).
struct ieee80211_mac_stats {
  ULONGLONG ms_tx_frames;
  ULONGLONG ms_rx_frames;
  ULONGLONG ms_reserved2;
  ULONGLONG ms_wep_undecryptable;
  ULONGLONG ms_decrypt_success;
  ULONGLONG ms_decrypt_failure;
  ULONGLONG ms_wep_icv_errors;
  ULONGLONG ms_tkip_replays;
  ULONGLONG ms_tkip_noextiv;  // not reported
  ULONGLONG ms_tkip_local_mic_failures;
  ULONGLONG ms_tkip_icv_errors;
  ULONGLONG ms_ccmp_replays;
  ULONGLONG ms_ccmp_noextiv;  // not reported
  ULONGLONG ms_ccmp_decrypt_errors;
  ULONGLONG ms_tx_failures;
  ULONGLONG ms_rx_failures;
};
static_assert(sizeof(ieee80211_mac_stats) == 128);

enum : int { IEEE80211_MAC_STATS_UCAST = 0, IEEE80211_MAC_STATS_MCAST = 1 };

struct ieee80211_ssid {
  ULONG len;
  UCHAR ssid[IEEE80211_NWID_LEN];
};

// Station power-save block of the interface.
struct ieee80211_pwrsave_state {
  ULONG ips_mode;
  ULONG ips_state;
  ULONG ips_sleep_pending;
  ULONG ips_run;
  ULONG ips_scan_wait;
  ULONG ips_full_sleep_allowed;
  NDIS_MINIPORT_TIMER ips_timer;
  volatile LONG ips_timer_runs;
  ULONG ips_inact_timeout;
  NDIS_SPIN_LOCK ips_lock;
  KIRQL ips_lock_irql;
  ULONG ips_max_listen_time;
  ULONG ips_fast_listen_time;
  ULONG ips_max_timeout;
  ULONG ips_fast_timeout;
  ULONG ips_last_activity;
};

struct ieee80211_vap {
  kyr_vap* iv_kyr;
  ieee80211_vap* iv_next;
  ieee80211_vap** iv_prevp;  // the link that points at this vap
  ieee80211_ic* iv_ic;
  ULONG iv_caps;
  UCHAR iv_features;
  LONG iv_state;  // IEEE80211_STATE_*
  ULONG iv_flags;      // never written; see IEEE80211_VAP_F_*
  ULONG iv_flags_ext;  // never written; see IEEE80211_VAP_FEXT_*
  ieee80211_vap_stats iv_stats;
  ieee80211_mac_stats iv_mac_stats[2];  // IEEE80211_MAC_STATS_UCAST / _MCAST
  UCHAR iv_dtim_period;
  UCHAR iv_atim_window;
  ieee80211_node* iv_bss;
  ULONG iv_tx_rateset;
  ULONG iv_tx_retryset;
  USHORT iv_rtsthreshold;
  USHORT iv_fragthreshold;
  ULONG iv_fixed_rate;  // low byte: fixed transmit rate (500 kb/s units), 0xFF none
  ULONG iv_mcast_rate;  // kb/s
  UCHAR* iv_app_ie;
  USHORT iv_app_ie_len;
  USHORT iv_def_txkey;  // 0..3, IEEE80211_KEYIX_NONE when none
  ieee80211_key iv_nw_keys[IEEE80211_WEP_NKID];
  ULONG iv_des_mode;
  ieee80211_channel* iv_des_chan[IEEE80211_MODE_MAX];  // mode 0 holds ieee80211_chan_any()
  UCHAR iv_des_ibss_chan;
  UCHAR iv_rate_ctrl;
  ULONG iv_des_nssid;
  ieee80211_ssid iv_des_ssid[1];
  ULONG iv_bmiss_count;
  ULONGLONG iv_bmiss_time;  // last beacon of the BSS (system time)
  ieee80211_pwrsave_state iv_pwrsave;
  UCHAR iv_ht_dup_ie;
  UCHAR iv_ht_vendor_ie;
  UCHAR iv_qosinfo;  // QoS-info byte of our WME information element (station)
  UCHAR iv_chanchange_count;  // beacons sent since a channel switch was scheduled in ours
};

// Attach, detach and configuration.
NTSTATUS ieee80211_ic_attach(ieee80211_ic* ic);
void ieee80211_ic_detach(ieee80211_ic* ic);
int ieee80211_vap_setup(ieee80211_ic* ic, ieee80211_vap* vap, ULONG opmode);
typedef void (*ieee80211_vap_callback)(void);
void ieee80211_null_callback(void);
NTSTATUS ieee80211_vap_attach(ieee80211_vap* vap, kyr_vap* kv, ieee80211_vap_callback cb1,
                              ieee80211_vap_callback cb2);
void ieee80211_vap_detach(ieee80211_vap* vap);
NTSTATUS ieee80211_switch_opmode(ieee80211_ic* ic, ULONG opmode);
void ieee80211_stop_all_vaps(ieee80211_ic* ic);
int ieee80211_vap_stop(ieee80211_vap* vap);
void ieee80211_flush_pending_sends(ieee80211_ic* ic);
int ieee80211_set_current_mode(ieee80211_ic* ic, ULONG mode);

// Accessors: plain read-modify-write, no lock.
inline void ieee80211_ic_set_flags(ieee80211_ic* ic, ULONG b) { ic->ic_flags |= b; }
inline void ieee80211_ic_clear_flags(ieee80211_ic* ic, ULONG b) { ic->ic_flags &= ~b; }
inline int ieee80211_ic_test_flags(const ieee80211_ic* ic, ULONG b) { return (ic->ic_flags & b) != 0; }
inline void ieee80211_ic_set_flags_ext(ieee80211_ic* ic, ULONG b) { ic->ic_flags_ext |= b; }
inline void ieee80211_ic_clear_flags_ext(ieee80211_ic* ic, ULONG b) { ic->ic_flags_ext &= ~b; }
inline int ieee80211_ic_test_flags_ext(const ieee80211_ic* ic, ULONG b) {
  return (ic->ic_flags_ext & b) != 0;
}
inline void ieee80211_ic_set_caps(ieee80211_ic* ic, ULONG b) { ic->ic_caps |= b; }
inline int ieee80211_ic_test_caps(const ieee80211_ic* ic, ULONG b) { return (ic->ic_caps & b) != 0; }
inline void ieee80211_vap_set_flags(ieee80211_vap* vap, ULONG b) { vap->iv_ic->ic_flags |= b; }
inline void ieee80211_vap_clear_flags(ieee80211_vap* vap, ULONG b) { vap->iv_ic->ic_flags &= ~b; }
inline int ieee80211_vap_test_ic_flags(const ieee80211_vap* vap, ULONG b) {
  return (vap->iv_ic->ic_flags & b) != 0;
}
inline void ieee80211_vap_set_flags_ext(ieee80211_vap* vap, ULONG b) { vap->iv_ic->ic_flags_ext |= b; }
inline int ieee80211_vap_test_caps(const ieee80211_vap* vap, ULONG b) {
  return (vap->iv_ic->ic_caps & b) != 0;
}
inline int ieee80211_vap_test_features(const ieee80211_vap* vap, UCHAR b) {
  return (vap->iv_ic->ic_vendor_features & b) != 0;
}
inline void ieee80211_vap_clear_features(ieee80211_vap* vap, UCHAR b) {
  vap->iv_ic->ic_vendor_features &= static_cast<UCHAR>(~b);
}
inline ULONG ieee80211_ic_get_opmode(const ieee80211_ic* ic) { return ic->ic_opmode; }
inline ULONG ieee80211_vap_get_opmode(const ieee80211_vap* vap) { return vap->iv_ic->ic_opmode; }
inline ieee80211_node* ieee80211_vap_get_bss_node(ieee80211_vap* vap) { return vap->iv_bss; }
inline ULONGLONG ieee80211_rate_to_bps(UCHAR rate) { return static_cast<ULONGLONG>(rate) * 500000ull; }

// The start of the station record that embeds the radio record and the interface; the
// station record begins with exactly these fields.
struct ieee80211_sta_prefix {
  MP_ADAPTER* Adapter;
  NDIS_HANDLE AdapterHandle;
  kyr_softc* Core;
  ieee80211_ic Ic;
  ieee80211_vap Vap;
};
inline ieee80211_sta_prefix* ieee80211_sta_prefix_of(STA_CONTEXT* sta) {
  return reinterpret_cast<ieee80211_sta_prefix*>(sta);
}
inline ieee80211_sta_prefix* ieee80211_ic_owner(const ieee80211_ic* ic) {
  return reinterpret_cast<ieee80211_sta_prefix*>(ic->ic_owner);
}
inline ieee80211_vap* ieee80211_ic_embedded_vap(const ieee80211_ic* ic) { return &ieee80211_ic_owner(ic)->Vap; }
inline kyr_softc* ieee80211_ic_to_softc(const ieee80211_ic* ic) { return ieee80211_ic_owner(ic)->Core; }
inline MP_ADAPTER* ieee80211_ic_to_adapter(const ieee80211_ic* ic) {
  return ieee80211_ic_owner(ic)->Adapter;
}
inline NDIS_HANDLE ieee80211_ic_to_handle(const ieee80211_ic* ic) {
  return ieee80211_ic_owner(ic)->AdapterHandle;
}
